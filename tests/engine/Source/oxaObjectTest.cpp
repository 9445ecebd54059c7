/*
 * Tests how an OXAObject finds and guards its properties. An id is searched through a list of row
 * tables, the most derived class first; the first row with that id decides, and its access flags,
 * the object's state and the value type settle whether the read or write goes through. Small test
 * classes supply tables that shadow or restrict rows, and the tests compare result codes and
 * stored values. Later tests cover state changes, diagnostic options, construction messages and
 * the masking of secrets in dumps.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "oxaNames.h"
#include "oxaObject.h"
#include "tests/support/log_capture.h"

namespace {

using mivtest::DebugKey;
using mivtest::LogCapture;

constexpr std::uint32_t kShared = 0x84FE0001u;    // integer in the base, text only in the top class
constexpr std::uint32_t kName = 0x24FE0002u;
constexpr std::uint32_t kReadClosed = 0x84FE0010u;
constexpr std::uint32_t kReadOpen = 0x84FE0011u;
constexpr std::uint32_t kWriteClosed = 0x84FE0012u;
constexpr std::uint32_t kWriteOpen = 0x84FE0013u;
constexpr std::uint32_t kWide = 0x84FE0014u;
constexpr std::uint32_t kRecord = 0x44FE0020u;

struct Record {
    std::uint32_t a;
    std::uint8_t b[12];
};

// Three classes: each puts its own table in front of its base's.
class Base : public OXAObject {
public:
    Base() : OXAObject(0x04FE0000u) {}
    // Virtual, so a lookup starts with the table of the object's real class; a subclass that
    // doesn't override it would not have its own rows searched.
    OXAPropertyHierarchy GetPropertySearchHierarchy() const override { return ClassSearchHierarchy(); }
    // The list is built once, on the first call, and joins this class's rows to the base's list,
    // which the nested call builds first. As a function static it outlives the call, so the
    // returned hierarchy stays usable.
    static OXAPropertyHierarchy ClassSearchHierarchy() {
        static const OXAPropertyTableList t(kTable, OXAObject::ClassSearchHierarchy());
        return t.Tables();
    }
    std::uint32_t shared = 7;
    char name[OXAPropertyStringSize] = "base";
    static const OXAPropertyRow kTable[];
};
const OXAPropertyRow Base::kTable[] = {
    OxaIntegerProperty<&Base::shared>(kShared, OXAAccess_Always),
    OxaStringProperty<&Base::name>(kName, OXAAccess_Always),
    OxaEndOfProperties,
};

class Middle : public Base {
public:
    OXAPropertyHierarchy GetPropertySearchHierarchy() const override { return ClassSearchHierarchy(); }
    static OXAPropertyHierarchy ClassSearchHierarchy() {
        static const OXAPropertyTableList t(kTable, Base::ClassSearchHierarchy());
        return t.Tables();
    }
    // These five members differ in type, from bool and atomic to pointer-sized, yet all go through
    // OxaIntegerProperty, which has to convert each to and from OxaInt.
    std::int32_t readClosed = -1;
    std::uint16_t readOpen = 2;
    std::atomic<std::uint32_t> writeClosed{3};
    bool writeOpen = false;
    OxaInt wide = 0;
    static const OXAPropertyRow kTable[];
};
const OXAPropertyRow Middle::kTable[] = {
    OxaIntegerProperty<&Middle::readClosed>(kReadClosed, OXAAccess_ReadClosed),
    OxaIntegerProperty<&Middle::readOpen>(kReadOpen, OXAAccess_ReadOpen),
    OxaIntegerProperty<&Middle::writeClosed>(kWriteClosed, OXAAccess_WriteClosed),
    OxaIntegerProperty<&Middle::writeOpen>(kWriteOpen, OXAAccess_WriteOpen),
    OxaIntegerProperty<&Middle::wide>(kWide, OXAAccess_Always),
    OxaEndOfProperties,
};

class Top : public Middle {
public:
    OXAPropertyHierarchy GetPropertySearchHierarchy() const override { return ClassSearchHierarchy(); }
    static OXAPropertyHierarchy ClassSearchHierarchy() {
        static const OXAPropertyTableList t(kTable, Middle::ClassSearchHierarchy());
        return t.Tables();
    }
    char sharedText[OXAPropertyStringSize] = "shadow";
    Record record{};
    static const OXAPropertyRow kTable[];
};
// The first row reuses kShared as text, which hides Base's integer row. The kRecord row has no
// integer accessor but both a string and a complex one; a write with a size lands in sharedText.
const OXAPropertyRow Top::kTable[] = {
    OxaStringProperty<&Top::sharedText>(kShared, OXAAccess_Always),
    {kRecord, OXAAccess_Always, {}, OxaStringMember<&Top::sharedText>(), OxaComplexMember<&Top::record>()},
    OxaEndOfProperties,
};

// Returns null instead of a list, so even standard properties such as ObjectId can't be found.
class NoHierarchy : public OXAObject {
public:
    NoHierarchy() : OXAObject(0x04FE0000u) {}
    OXAPropertyHierarchy GetPropertySearchHierarchy() const override { return nullptr; }
};

struct Settable : OXAObject {
    Settable() : OXAObject(0x04FE0000u) {}
    // Passing false drops an earlier Broken flag, so the object ends up in exactly the given
    // state.
    void Force(std::uint32_t state) { SetState(state, false); }
};

// Without an explicit id the object's own address serves as one, so the id must be as wide as a
// pointer.
TEST(Object, IdIsTheAddressUnlessGiven) {
    Base object;
    OxaInt id = 0;
    ASSERT_EQ(object.GetProperty(OXAProperty_ObjectId, &id), OXAResult_NoError);
    EXPECT_EQ(id, reinterpret_cast<OxaInt>(&object));

    OXAObject named(0x02000000u, 0x1122334455667788u);
    ASSERT_EQ(named.GetProperty(OXAProperty_ObjectId, &id), OXAResult_NoError);
    EXPECT_EQ(id, 0x1122334455667788u);
    EXPECT_EQ(named.GetState(), OXAObjectState_Closed);
}

// Id and type stay writable in each listed state, even Open, while the state can be read but
// refuses writes; changing it takes SetState.
TEST(Object, ObjectPropertiesInEveryState) {
    const std::uint32_t states[] = {OXAObjectState_Closed, OXAObjectState_Opening, OXAObjectState_Closing,
                                    OXAObjectState_Open, OXAObjectState_Open | OXAObjectState_Broken};
    for (std::uint32_t state : states) {
        SCOPED_TRACE(state);
        Settable object;
        object.Force(state);
        EXPECT_EQ(object.SetProperty(OXAProperty_ObjectId, static_cast<OxaInt>(42)), OXAResult_NoError);
        EXPECT_EQ(object.GetId(), 42u);
        EXPECT_EQ(object.SetProperty(OXAProperty_ObjectType, 0x04100000u), OXAResult_NoError);
        EXPECT_EQ(object.GetType(), 0x04100000u);
        EXPECT_EQ(object.SetProperty(OXAProperty_ObjectState, 1), OXAResult_PropertyNotSettable);
        EXPECT_EQ(object.GetState(), state);
        std::uint32_t read = 0;
        EXPECT_EQ(object.GetProperty(OXAProperty_ObjectState, &read), OXAResult_NoError);
        EXPECT_EQ(read, state);
    }
}

TEST(Object, FirstMatchingRowDecidesEvenWhenItDoesNotSuit) {
    Top top;
    Base base;
    OxaInt value = 0;
    // The search stops at Top's text row instead of going on to Base's integer row, so both calls
    // fail on type and the integer stays 7.
    EXPECT_EQ(top.GetProperty(kShared, &value), OXAResult_PropertyTypeMismatch);
    EXPECT_EQ(top.SetProperty(kShared, 9), OXAResult_PropertyTypeMismatch);
    EXPECT_EQ(top.shared, 7u);
    EXPECT_EQ(base.GetProperty(kShared, &value), OXAResult_NoError);
    EXPECT_EQ(value, 7u);

    OXAPropertyString text;
    ASSERT_EQ(top.GetProperty(kShared, text), OXAResult_NoError);
    EXPECT_STREQ(text, "shadow");
    EXPECT_EQ(base.GetProperty(kShared, text), OXAResult_PropertyTypeMismatch);
    // Rows further down still serve the top class.
    ASSERT_EQ(top.GetProperty(kName, text), OXAResult_NoError);
    EXPECT_STREQ(text, "base");
    // No table has this id, so the search runs out and reports an unknown property, not a
    // mismatch.
    EXPECT_EQ(top.GetProperty(0x84FE00FFu, &value), OXAResult_UnknownProperty);
}

TEST(Object, AccessFlagsAgainstStates) {
    struct Case {
        std::uint32_t state;
        bool open;
    };
    // Opening, Closing and CloseRequested follow the closed permissions, and adding Broken to
    // Closed or Open changes nothing.
    const Case states[] = {{OXAObjectState_Closed, false},
                           {OXAObjectState_Opening, false},
                           {OXAObjectState_Closing, false},
                           {OXAObjectState_CloseRequested, false},
                           {OXAObjectState_Closed | OXAObjectState_Broken, false},
                           {OXAObjectState_Open, true},
                           {OXAObjectState_Open | OXAObjectState_Broken, true}};
    struct Row {
        std::uint32_t id;
        bool readClosed, readOpen, writeClosed, writeOpen;
    };
    // Each id grants one right in one condition. For kReadOpen, a read works in the two Open
    // states and fails with PropertyNotGettable in the other five, and a write fails in all seven.
    const Row rows[] = {{kReadClosed, true, false, false, false},
                        {kReadOpen, false, true, false, false},
                        {kWriteClosed, false, false, true, false},
                        {kWriteOpen, false, false, false, true}};
    for (const Case& c : states) {
        for (const Row& r : rows) {
            SCOPED_TRACE(testing::Message() << std::hex << "state 0x" << c.state << " id 0x" << r.id);
            Middle object;
            object.SetState(c.state, false);
            OxaInt value = 0;
            const bool readable = c.open ? r.readOpen : r.readClosed;
            const bool writable = c.open ? r.writeOpen : r.writeClosed;
            EXPECT_EQ(object.GetProperty(r.id, &value),
                      readable ? OXAResult_NoError : OXAResult_PropertyNotGettable);
            EXPECT_EQ(object.SetProperty(r.id, 1), writable ? OXAResult_NoError : OXAResult_PropertyNotSettable);
        }
    }
}

TEST(Object, IntegerValuesArePointerSized) {
    Middle object;
    // Setting the top four bits makes a cut to 32 bits show up in the comparison.
    const OxaInt pointerLike = reinterpret_cast<OxaInt>(&object) | 0xF000000000000000u;
    ASSERT_EQ(object.SetProperty(kWide, pointerLike), OXAResult_NoError);
    OxaInt value = 0;
    ASSERT_EQ(object.GetProperty(kWide, &value), OXAResult_NoError);
    EXPECT_EQ(value, pointerLike);
    // A narrower member keeps what fits.
    object.SetState(OXAObjectState_Open, false);
    ASSERT_EQ(object.GetProperty(kReadOpen, &value), OXAResult_NoError);
    EXPECT_EQ(value, 2u);
}

TEST(Object, StringsAreCutAt255Characters) {
    struct Case {
        std::size_t length;
        std::size_t stored;
    };
    // A property string has 256 bytes including its terminating zero, so lengths 256 and 300 both
    // store the first 255 characters, and the write still reports no error.
    const Case cases[] = {{0, 0}, {1, 1}, {255, 255}, {256, 255}, {300, 255}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        Base object;
        std::string text(c.length, 'x');
        for (std::size_t i = 0; i < c.length; ++i) text[i] = static_cast<char>('a' + i % 26);
        ASSERT_EQ(object.SetProperty(kName, text.c_str()), OXAResult_NoError);
        OXAPropertyString read;
        // Filling with Z first shows whether the read really writes the zeros after the text.
        std::memset(read, 'Z', sizeof read);
        ASSERT_EQ(object.GetProperty(kName, read), OXAResult_NoError);
        EXPECT_EQ(std::string(read), text.substr(0, c.stored));
        // The rest of the 256 bytes is zero.
        for (std::size_t i = c.stored; i < sizeof read; ++i) ASSERT_EQ(read[i], '\0') << i;
    }
}

TEST(Object, ComplexReadNeverOverrunsTheCallersRecord) {
    Base object;
    ASSERT_EQ(object.SetProperty(kName, std::string(200, 'q').c_str()), OXAResult_NoError);
    // An exact-size heap block, so that the address sanitizer sees any overrun.
    for (std::uint32_t size : {1u, 16u, 255u, 256u}) {
        SCOPED_TRACE(size);
        std::unique_ptr<char[]> record(new char[size]);
        // GetProperty takes the address of the buffer pointer, so the pointer needs a variable of
        // its own.
        void* buffer = record.get();
        ASSERT_EQ(object.GetProperty(kName, &buffer, size), OXAResult_NoError);
        // One byte goes to the terminating zero: size 16 leaves 15 characters and size 1 an empty
        // string, while 255 and 256 hold all 200.
        const std::size_t expect = size - 1 < 200 ? size - 1 : 200;
        EXPECT_EQ(std::strlen(record.get()), expect);
    }
    // A record larger than 256 bytes gets at most 256.
    char big[300];
    std::memset(big, 'Z', sizeof big);
    void* buffer = big;
    ASSERT_EQ(object.GetProperty(kName, &buffer, sizeof big), OXAResult_NoError);
    EXPECT_EQ(std::strlen(big), 200u);
    // The first byte past the 256 is untouched: the size passed in is a limit, not an amount to
    // fill.
    EXPECT_EQ(big[256], 'Z');
}

TEST(Object, ComplexWriteReadsNoMoreThanTheRecord) {
    Top object;
    // A record without a terminating zero, in an exact-size heap block.
    std::unique_ptr<char[]> record(new char[10]);
    std::memset(record.get(), 'r', 10);
    // The size, not a zero byte, ends the text here; the stored copy gets its own terminator, so
    // it compares as ten characters.
    ASSERT_EQ(object.SetProperty(kRecord, record.get(), 10), OXAResult_NoError);
    EXPECT_STREQ(object.sharedText, "rrrrrrrrrr");
    std::unique_ptr<char[]> large(new char[400]);
    std::memset(large.get(), 's', 400);
    ASSERT_EQ(object.SetProperty(kRecord, large.get(), 400), OXAResult_NoError);
    EXPECT_EQ(std::strlen(object.sharedText), 255u);
    OxaInt value = 0;
    // The row exists but has no integer accessor, hence a mismatch rather than an unknown
    // property.
    EXPECT_EQ(object.GetProperty(kRecord, &value), OXAResult_PropertyTypeMismatch);
}

TEST(Object, MissingHierarchyIsLoggedAndUnknown) {
    NoHierarchy object;
    LogCapture capture;
    OxaInt value = 0;
    EXPECT_EQ(object.GetProperty(OXAProperty_ObjectId, &value), OXAResult_UnknownProperty);
    EXPECT_EQ(object.SetProperty(OXAProperty_ObjectId, 1), OXAResult_UnknownProperty);
    const std::string out = capture.Stdout();
    EXPECT_NE(out.find("OXAObject::GetProperty(): no search hierarchy for object 0x"), std::string::npos) << out;
    EXPECT_NE(out.find("OXAObject::SetProperty(): no search hierarchy for object 0x"), std::string::npos) << out;
}

TEST(Object, SetStateKeepsTheBrokenFlagOnlyWhenAsked) {
    Settable object;
    object.Force(OXAObjectState_Closed | OXAObjectState_Broken);
    // Broken carries over from the previous state because the second argument is true.
    object.SetState(OXAObjectState_Open, true);
    EXPECT_EQ(object.GetState(), OXAObjectState_Open | OXAObjectState_Broken);
    object.SetState(OXAObjectState_Open, false);
    EXPECT_EQ(object.GetState(), OXAObjectState_Open);
    // Asking to keep the flag doesn't create it: the call before cleared Broken, so the result is
    // plain Closing.
    object.SetState(OXAObjectState_Closing, true);
    EXPECT_EQ(object.GetState(), OXAObjectState_Closing);
}

TEST(Object, DiagOptions) {
    Base object;
    EXPECT_EQ(object.GetDiagOptions(), 0u);
    object.SetDiagOptions(0x15);
    // The result is the mask ANDed with the options: 0x15 & 0x5 is 0x5, and 0x15 & 0x2 is 0.
    EXPECT_EQ(object.TestDiagOptions(0x5), 0x5u);
    EXPECT_EQ(object.TestDiagOptions(0x2), 0u);
}

TEST(Object, ConstructionAndDestructionAreWhispered) {
    // The key has to be set before the object is built, and the inner block destroys the object
    // before the text is read; otherwise a message would be missing.
    DebugKey key(true);
    LogCapture capture;
    {
        OXAObject object(0x04100000u, 5);
    }
    const std::string out = capture.Stdout();
    EXPECT_NE(out.find("new OXAObject(type = 0x04100000), id = 5\n"), std::string::npos) << out;
    EXPECT_NE(out.find("delete OXAObject(type = 0x04100000, id = 5)\n"), std::string::npos) << out;
}

// ---- dumps

class Secrets : public OXAObject {
public:
    Secrets() : OXAObject(0x05100900u) {
        std::strcpy(secret, "hunter2");
        std::strcpy(password, "letmein");
        std::strcpy(host, "lac.example");
    }
    OXAPropertyHierarchy GetPropertySearchHierarchy() const override { return ClassSearchHierarchy(); }
    static OXAPropertyHierarchy ClassSearchHierarchy() {
        static const OXAPropertyTableList t(kTable, OXAObject::ClassSearchHierarchy());
        return t.Tables();
    }
    char secret[OXAPropertyStringSize];
    char password[OXAPropertyStringSize];
    char host[OXAPropertyStringSize];
    static const OXAPropertyRow kTable[];
};
const OXAPropertyRow Secrets::kTable[] = {
    OxaStringProperty<&Secrets::secret>(OXAProperty_L2TPChapSecret, OXAAccess_Always),
    OxaStringProperty<&Secrets::password>(OXAProperty_ModemLoginPassword, OXAAccess_Always),
    OxaStringProperty<&Secrets::host>(OXAProperty_L2TPHostName, OXAAccess_Always),
    OxaEndOfProperties,
};

TEST(Object, DumpsMaskSecrets) {
    Secrets object;
    LogCapture capture;
    OxaDumpProperties(object, OXADiagKind_Critical, "Secrets");
    const std::string out = capture.Stdout();
    // The plain texts must appear nowhere, yet their lines must still be there with a mask in
    // place of the value, while the host name is printed as it is.
    EXPECT_EQ(out.find("hunter2"), std::string::npos) << out;
    EXPECT_EQ(out.find("letmein"), std::string::npos) << out;
    EXPECT_NE(out.find("Secrets::DumpProperties(): L2TPChapSecret = ********"), std::string::npos) << out;
    EXPECT_NE(out.find("Secrets::DumpProperties(): ModemLoginPassword = ********"), std::string::npos) << out;
    EXPECT_NE(out.find("Secrets::DumpProperties(): L2TPHostName = \"lac.example\""), std::string::npos) << out;
    // This row comes from OXAObject's own table, so the dump covers inherited properties too.
    EXPECT_NE(out.find("Secrets::DumpProperties(): ObjectState = 0x00000001 (1)"), std::string::npos) << out;
}

// Works in both directions: a property whose name contains Password or Secret fails here until
// OxaIsSecretProperty reports it, and so does a reported one whose name contains neither.
TEST(Object, EveryPasswordOrSecretOfTheVocabularyIsSecret) {
    const OXANameEntry* table = nullptr;
    OxaPropertyName(0, &table);
    ASSERT_NE(table, nullptr);
    int secrets = 0;
    for (const OXANameEntry* e = table; e->name; ++e) {
        const bool named = std::strstr(e->name, "Password") || std::strstr(e->name, "Secret");
        EXPECT_EQ(OxaIsSecretProperty(e->id), named) << e->name;
        secrets += named;
    }
    EXPECT_GE(secrets, 4);  // DUN, modem login, L2TP CHAP, SOCKS at least
    EXPECT_FALSE(OxaIsSecretProperty(0x84FE0001u));
}

}  // namespace
