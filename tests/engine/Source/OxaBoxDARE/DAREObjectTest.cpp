/*
 * Checks how DARE objects build their log lines, how they are bound to an owner and released
 * again, and how the message keeper formats and holds its texts. The object tests bind a small
 * Owner, log through DARE_LOG and read the captured standard output back, with MessageOf cutting
 * off the place in front of the message. An owner has to outlive the object bound to it, since the
 * line prefix and the kind of Whisper lines come from it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "OxaBoxDARE/DAREFormattedMsgMgr.h"
#include "OxaBoxDARE/DAREObject.h"
#include "tests/support/log_capture.h"

namespace {

using mivtest::DebugKey;
using mivtest::LogCapture;

class Owner : public DAREObjectOwner {
public:
    Owner(std::string name, std::uint32_t kind) : m_name(std::move(name)), m_kind(kind) {}
    const char* GetName() override { return m_name.c_str(); }
    std::uint32_t GetDiagKind() override { return m_kind; }

private:
    std::string m_name;
    std::uint32_t m_kind;
};

// 27 letters plus 33 make 60 characters, ten more than the 50 that a prefix shows.
const std::string kLongClass = "AClassNameOfSixtyCharacters" + std::string(33, 'X');

class LongNamed : public DAREObject {
public:
    const char* GetClassName() const override { return kLongClass.c_str(); }
};

// The message part of the one line the capture holds (after "file (line): ").
std::string MessageOf(const std::string& out) {
    // The first "): " ends the place. Output without one gives an empty string, which matches no
    // expected message.
    const std::size_t colon = out.find("): ");
    if (colon == std::string::npos) return "";
    std::string rest = out.substr(colon + 3);
    if (!rest.empty() && rest.back() == '\n') rest.pop_back();
    return rest;
}

TEST(DAREObject, LinePrefixes) {
    DebugKey key(true);
    const std::string sixty(60, 'n');
    struct Case {
        const char* name;
        const char* ownerName;  // none: unbound
        bool longClass;
        std::string expected;
    };
    const Case cases[] = {
        {"unbound", nullptr, false, "[uninitialized DAREObject] => hello 7"},
        {"unbound long class", nullptr, true, "[uninitialized " + kLongClass.substr(0, 50) + "] => hello 7"},
        {"bound", "L2TP-1", false, "[L2TP-1] => hello 7"},
        {"bound long owner", sixty.c_str(), false, "[" + std::string(50, 'n') + "] => hello 7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Unbound cases get an empty name because a std::string must not be built from a null
        // pointer; their owner is not bound to the object.
        Owner owner(c.ownerName ? c.ownerName : "", OXADiagKind_Trace);
        DAREObject plain;
        LongNamed named;
        DAREObject& object = c.longClass ? static_cast<DAREObject&>(named) : plain;
        if (c.ownerName) object.Initialize(&owner);
        // The capture starts after Initialize, so it holds the output of the DARE_LOG call alone.
        LogCapture capture;
        DARE_LOG(&object, OXADiagKind_Trace, 0, "hello %d", 7);
        const std::string out = capture.Stdout();
        EXPECT_EQ(MessageOf(out), c.expected);
        EXPECT_EQ(out.find("DAREObjectTest ("), 2u) << out;  // the place: this file, right-aligned
        // Unbinding here keeps the destructor from reporting a missing Terminate.
        object.Terminate();
    }
}

// The limit covers prefix and text together: the prefix takes 30 characters, so 469 of the 800 x
// remain, and 30 + 469 = 499.
TEST(DAREObject, LongLinesAreCutAt499Characters) {
    DebugKey key(true);
    DAREObject object;
    const std::string text(800, 'x');
    LogCapture capture;
    DARE_LOG(&object, OXADiagKind_Trace, 0, "%s", text.c_str());
    const std::string message = MessageOf(capture.Stdout());
    EXPECT_EQ(message.size(), 499u);
    EXPECT_EQ(message.rfind("[uninitialized DAREObject] => xxx", 0), 0u);
}

// For a bound object the owner's kind replaces Whisper, and that kind then decides whether the
// debug key is needed for the line to appear.
TEST(DAREObject, WhisperLinesTakeTheOwnersKind) {
    struct Case {
        std::uint32_t ownerKind;
        bool bound;
        bool key;
        bool written;
    };
    const Case cases[] = {
        {OXADiagKind_Trace, true, false, true},      // remapped to an always-written kind
        {OXADiagKind_L2TPLAC, true, false, false},   // an L2TP LAC line needs the key
        {OXADiagKind_L2TPLAC, true, true, true},
        {OXADiagKind_Trace, false, false, false},    // unbound: stays Whisper
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ownerKind << c.bound << c.key);
        DebugKey key(c.key);
        Owner owner("box", c.ownerKind);
        DAREObject object;
        if (c.bound) object.Initialize(&owner);
        LogCapture capture;
        DARE_LOG(&object, OXADiagKind_Whisper, 0, "whisper");
        EXPECT_EQ(capture.Stdout().find("whisper") != std::string::npos, c.written);
        object.Terminate();
    }
}

TEST(DAREObject, InitializeAndTerminate) {
    Owner first("first", OXADiagKind_Trace);
    Owner second("second", OXADiagKind_Trace);
    DAREObject object;
    // A failure code is set first, so that the refused Initialize can be seen to leave it in place
    // and the accepted one to clear it.
    object.SetResult(0x80000000u);
    EXPECT_FALSE(object.Initialize(nullptr));  // no owner: nothing changes
    EXPECT_EQ(object.GetOwner(), nullptr);
    EXPECT_FALSE(object.IsOk());
    EXPECT_TRUE(object.Initialize(&first));    // clears the result
    EXPECT_EQ(object.GetOwner(), &first);
    // Once an owner is bound, a null owner is accepted and the binding stays, unlike the same call
    // on the unbound object above.
    EXPECT_TRUE(object.Initialize(nullptr));
    EXPECT_EQ(object.GetOwner(), &first);
    {
        LogCapture capture;
        // The report still carries the prefix of the first owner, so it is written before the
        // second one takes over. The call succeeds all the same.
        EXPECT_TRUE(object.Initialize(&second));
        EXPECT_NE(capture.Stdout().find("[first] => DAREObject::Initialize(): Called again without a prior call "
                                        "terminate!"),
                  std::string::npos);
    }
    EXPECT_EQ(object.GetOwner(), &second);
    object.SetResult(0x80000000u);
    EXPECT_TRUE(object.Terminate());
    EXPECT_EQ(object.GetOwner(), nullptr);
    EXPECT_TRUE(object.IsOk());
}

TEST(DAREObject, DestroyedWhileBoundIsReported) {
    Owner owner("box", OXADiagKind_Trace);
    LogCapture capture;
    {
        // The inner scope destroys the object while owner and capture still live; the destructor's
        // report needs the owner for its prefix.
        DAREObject object;
        object.Initialize(&owner);
    }
    EXPECT_NE(capture.Stdout().find("[box] => Did not call DAREObject::Terminate().  Please fix this."),
              std::string::npos);
}

TEST(DAREFormattedMsgMgr, KeptTexts) {
    DAREFormattedMsgMgr keeper;
    // Copying the bytes fixes their order in memory, so the expected text is the same on
    // little-endian and big-endian machines.
    const unsigned char bytes[4] = {192, 168, 1, 2};
    std::uint32_t address = 0;
    std::memcpy(&address, bytes, 4);
    const char* ip = keeper.FormatIPAddress(address);
    const char* other = keeper.KeepText("other", 50);
    const char* error = keeper.FormatSystemError(2);
    const char* stamp = keeper.FormatTimeStamp(0);
    const char* precise = keeper.FormatTimeStamp(1);
    // Every text stays valid while the keeper lives.
    EXPECT_STREQ(ip, "192.168.1.2");
    EXPECT_STREQ(other, "other");
    EXPECT_STREQ(error, "No such file or directory");
    // Argument 0 gives eight characters; argument 1 adds a colon at index 8 and three more, twelve
    // in all.
    EXPECT_EQ(std::strlen(stamp), 8u);
    EXPECT_EQ(std::strlen(precise), 12u);
    EXPECT_EQ(stamp[2], ':');
    EXPECT_EQ(precise[8], ':');
    EXPECT_STREQ(keeper.KeepText(nullptr, 50), "DAREFormattedMsgMgr => Formatting Error");
    const std::string big(5000, 'b');
    // The second argument does not cut the text: 5000 characters come back whole although 20 is
    // passed.
    EXPECT_EQ(std::string(keeper.KeepText(big.c_str(), 20)), big);
}

}  // namespace
