/*
 * Checks how L2TP attributes are built, read, hidden and recovered, against bytes written out by
 * hand and a separate construction of the hiding scheme. The early tests work on single
 * attributes: CreateAVP lays out a six-byte header and the value, GetValue copies the value out,
 * and HideOrUnhideWith replaces the value in place. Two later tests go through the framing
 * manager, which works on a frame and obtains the tunnel secret through the frame's owner. There
 * the order of attributes matters, because a hidden one depends on the random vector that precedes
 * it.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <string>

#include "OxaBoxDARE/DAREFrame.h"
#include "OxaBoxL2TP/L2TPAvPair.h"
#include "OxaBoxL2TP/L2TPFramingMgr.h"
#include "l2tpTestSupport.h"
#include "tests/support/log_capture.h"

namespace {

using l2tptest::Avp;
using l2tptest::Bytes;
using mivtest::DebugKey;
using mivtest::LogCapture;

// The whole attribute as it would travel, header included, copied so it outlasts later changes to
// the attribute.
Bytes Of(const L2TPAvPair& avp) { return Bytes(avp.GetAVPPtr(), avp.GetAVPPtr() + avp.GetLength()); }

// The value without the six header bytes; an attribute that has no value pointer gives an empty
// result.
Bytes ValueOf(const L2TPAvPair& avp) {
    const std::uint8_t* v = avp.GetValuePtr();
    return v ? Bytes(v, v + avp.GetValueLength()) : Bytes();
}

// The digest buffer has room for the largest digest OpenSSL makes; only the 16 bytes MD5 reports
// are returned.
Bytes Md5(const Bytes& input) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(input.data(), input.size(), digest, &length, EVP_md5(), nullptr), 1);
    return Bytes(digest, digest + length);
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The characters alone, with no terminating NUL, as text travels in an attribute.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// RFC 2661, section 4.3, written out on its own: the hidden form of a value with the given
// padding (any length; the RFC leaves it to the sender).
Bytes RfcHide(std::uint16_t type, const std::string& secret, const Bytes& vector, const Bytes& value,
              const Bytes& padding) {
    // The true length goes in front of the value and is hidden with it, so the receiver can tell
    // value from padding. Four value bytes with five of padding make 2 + 4 + 5 = 11 bytes.
    const Bytes plain = Cat({l2tptest::Word(static_cast<std::uint16_t>(value.size())), value, padding});
    Bytes hidden(plain.size());
    Bytes previous;
    for (std::size_t i = 0; i < plain.size(); i += 16) {
        // The first key depends on the attribute type, the secret and the random vector; later
        // keys depend on the secret and the preceding hidden block.
        const Bytes key = i == 0 ? Md5(Cat({l2tptest::Word(type), Text(secret), vector})) : Md5(Cat({Text(secret), previous}));
        // The last block may be short, and then only the start of its key is used: 22 bytes are
        // handled as 16 and 6.
        const std::size_t n = std::min<std::size_t>(16, plain.size() - i);
        for (std::size_t j = 0; j < n; ++j) hidden[i + j] = plain[i + j] ^ key[j];
        // The chain runs over hidden bytes, not plain ones, so a receiver can compute each key
        // from what arrived.
        previous.assign(hidden.begin() + static_cast<long>(i), hidden.begin() + static_cast<long>(i + n));
    }
    return hidden;
}

Bytes HiddenAvp(std::uint16_t type, const Bytes& hiddenValue) {
    Bytes avp = Avp(type, hiddenValue);
    // The bit sits above the length bits that share this word, so the length stays as it was.
    avp[0] |= 0x40;  // H
    return avp;
}

// An owner that offers a tunnel secret, as the L2TP box does.
class SecretOwner : public DAREObjectOwner, public L2TPTunnelSecretSource {
public:
    explicit SecretOwner(std::string secret) : m_secret(std::move(secret)) {}
    const char* GetName() override { return "l2tp-test"; }
    std::uint32_t GetDiagKind() override { return OXADiagKind_L2TPLAC; }
    // The pointer stays good only while the owner lives, so the tests declare the owner before the
    // frame that uses it.
    const char* GetTunnelSecret() override { return m_secret.c_str(); }

private:
    std::string m_secret;
};

const std::string kSecret = "tunnel-secret";
// Sixteen bytes, enough to supply the longest padding that the hiding test takes from its start.
const Bytes kVector = {0x3a, 0x0d, 0x18, 0x8b, 0x3f, 0xd6, 0x56, 0x67, 0xe0, 0xf8, 0x34, 0x3f, 0x26, 0xdd, 0xb2, 0x14};

TEST(L2TPAvPair, GoldenBytesOfCreatedAttributes) {
    struct Case {
        const char* what;
        std::uint16_t type;
        // 0x8000 marks the attribute mandatory and 0x4000 asks for hiding; 0xC000 sets both.
        std::uint32_t flags;
        // Holds a number or a pointer cast to an integer; the attribute type decides how CreateAVP
        // reads it.
        std::uintptr_t value;
        // Counts only for values passed as raw bytes. Numbers have a width fixed by their type and
        // texts end at their NUL, so those rows leave it 0.
        std::uint32_t length;
        Bytes expected;
    };
    static const char kLac[] = "LAC";
    static const std::uint8_t kTie[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const Case cases[] = {
        {"Message Type 1, mandatory", 0, 0x8000, 1, 0, {0x80, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}},
        {"Host Name LAC, no NUL", 7, 0x8000, reinterpret_cast<std::uintptr_t>(kLac), 0,
         {0x80, 0x09, 0x00, 0x00, 0x00, 0x07, 'L', 'A', 'C'}},
        {"Vendor Name without M", 8, 0, reinterpret_cast<std::uintptr_t>(kLac), 0,
         {0x00, 0x09, 0x00, 0x00, 0x00, 0x08, 'L', 'A', 'C'}},
        {"Sequencing Required has no value", 39, 0x8000, 0, 0, {0x80, 0x06, 0x00, 0x00, 0x00, 0x27}},
        {"Framing Capabilities, 32 bits", 3, 0x8000, 3, 0, {0x80, 0x0A, 0x00, 0x00, 0x00, 0x03, 0, 0, 0, 3}},
        {"Assigned Tunnel ID, 16 bits", 9, 0x8000, 0x395F, 0, {0x80, 0x08, 0x00, 0x00, 0x00, 0x09, 0x39, 0x5F}},
        {"Tie Breaker, bytes", 5, 0x8000, reinterpret_cast<std::uintptr_t>(kTie), 8,
         {0x80, 0x0E, 0x00, 0x00, 0x00, 0x05, 1, 2, 3, 4, 5, 6, 7, 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        L2TPAvPair avp(nullptr, nullptr, 0);
        ASSERT_TRUE(avp.CreateAVP(c.type, c.flags, c.value, c.length));
        // Flags and total length share the first word: Host Name "LAC" takes 6 + 3 = 9 bytes and,
        // being mandatory, starts with 0x8009.
        EXPECT_EQ(Of(avp), c.expected);
        EXPECT_EQ(avp.IsMandatory(), (c.flags & 0x8000) != 0);
        EXPECT_FALSE(avp.IsHidden());
        EXPECT_EQ(avp.GetVendorID(), 0);
        EXPECT_EQ(avp.GetAttributeType(), c.type);
    }
}

TEST(L2TPAvPair, AttributesThatCannotBeMadeAreRefusedWithTheirLine) {
    static const char kEmpty[] = "";
    // Larger than any length in the table, so the rows that are too long still point at real
    // memory.
    static const std::uint8_t kBlock[1100] = {};
    struct Case {
        const char* what;
        std::uint16_t type;
        std::uint32_t flags;
        std::uintptr_t value;
        std::uint32_t length;
    };
    const Case cases[] = {
        {"Proxy Authen Type", 29, 0x8000, 1, 0},
        {"type 20", 20, 0x8000, 1, 0},
        {"type 47", 47, 0x8000, 1, 0},
        {"Host Name with an empty text", 7, 0x8000, reinterpret_cast<std::uintptr_t>(kEmpty), 0},
        {"Challenge without bytes", 11, 0x8000, reinterpret_cast<std::uintptr_t>(kBlock), 0},
        {"a value longer than the length field", 11, 0x8000, reinterpret_cast<std::uintptr_t>(kBlock), 1018},
        {"a value too long once hidden", 11, 0xC000, reinterpret_cast<std::uintptr_t>(kBlock), 1010},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        L2TPAvPair avp(nullptr, nullptr, 0);
        LogCapture capture;
        // The length field has ten bits, so 1023 is the limit. A plain value of 1018 needs 1024. A
        // value of 1010 to be hidden grows to 1012 with its length word, is padded to 1024 and
        // needs 1030 with the header.
        EXPECT_FALSE(avp.CreateAVP(c.type, c.flags, c.value, c.length));
        EXPECT_NE(capture.Stdout().find("CreateAVP()  =>  Unimplemented attribute passed...fix this"), std::string::npos);
    }
    // The longest values that fit.
    L2TPAvPair plain(nullptr, nullptr, 0);
    // 1017 + 6 = 1023, exactly the limit.
    EXPECT_TRUE(plain.CreateAVP(11, 0x8000, reinterpret_cast<std::uintptr_t>(kBlock), 1017));
    EXPECT_EQ(plain.GetLength(), 1023u);
    L2TPAvPair hidden(nullptr, nullptr, 0);
    // 1000 + 2 is padded to 1008, and the header brings it to 1014, which fits.
    EXPECT_TRUE(hidden.CreateAVP(11, 0xC000, reinterpret_cast<std::uintptr_t>(kBlock), 1000));
}

TEST(L2TPAvPair, GetValueNeverWritesPastItsDestination) {
    L2TPAvPair dword(nullptr, nullptr, 0);
    // Travels as 00 01 00 02; the cut reads below take their bytes from the front of that
    // sequence.
    ASSERT_TRUE(dword.CreateAVP(15, 0x8000, 0x00010002, 0));  // Call Serial Number
    L2TPAvPair word(nullptr, nullptr, 0);
    ASSERT_TRUE(word.CreateAVP(9, 0x8000, 0xBEEF, 0));  // Assigned Tunnel ID
    static const char kHost[] = "host";
    L2TPAvPair text(nullptr, nullptr, 0);
    ASSERT_TRUE(text.CreateAVP(7, 0x8000, reinterpret_cast<std::uintptr_t>(kHost), 0));

    // Each destination is a heap block of exactly its size: a write beyond is a fault.
    {
        auto two = std::make_unique<std::uint8_t[]>(2);
        // The two leading bytes 00 01 are read as a number of their own, which gives 1. False says
        // that part of the value was left out, though the destination has been filled.
        EXPECT_FALSE(dword.GetValue(two.get(), 2));  // cut, converted as a 16-bit number
        std::uint16_t first;
        std::memcpy(&first, two.get(), 2);
        EXPECT_EQ(first, 1);
    }
    {
        auto one = std::make_unique<std::uint8_t[]>(1);
        EXPECT_FALSE(dword.GetValue(one.get(), 1));
        EXPECT_EQ(one[0], 0x00);
    }
    {
        auto three = std::make_unique<std::uint8_t[]>(3);
        EXPECT_FALSE(dword.GetValue(three.get(), 3));  // not a whole number: raw
        EXPECT_EQ(Bytes(three.get(), three.get() + 3), (Bytes{0x00, 0x01, 0x00}));
    }
    {
        // Starts with every bit set, so bytes that GetValue fails to clear would show in the
        // result.
        std::uint32_t wide = 0xFFFFFFFFu;
        EXPECT_TRUE(word.GetValue(&wide, sizeof wide));  // the rest of the destination is 0
        EXPECT_EQ(wide, 0xBEEFu);
    }
    {
        std::uint32_t exact = 0;
        EXPECT_TRUE(dword.GetValue(&exact, sizeof exact));
        EXPECT_EQ(exact, 0x00010002u);
    }
    {
        auto small = std::make_unique<char[]>(3);
        // A cut text fills the destination completely and gets no terminator, so it has to be read
        // with an explicit length.
        EXPECT_FALSE(text.GetValue(small.get(), 3));
        EXPECT_EQ(std::string(small.get(), 3), "hos");
        char large[8];
        // The filler makes the terminator visible: when there is room, a NUL follows the four
        // letters.
        std::memset(large, 'x', sizeof large);
        EXPECT_TRUE(text.GetValue(large, sizeof large));
        EXPECT_EQ(std::string(large, 5), std::string("host\0", 5));
    }
}

TEST(L2TPAvPair, HidingMatchesTheRfcConstruction) {
    struct Case {
        std::uint16_t type;
        std::size_t length;
        // Length of the value after hiding, without the six header bytes. Thirteen bytes and the
        // length word make 15, so one byte of padding gives 16. Fourteen make exactly 16, and as
        // padding is never empty the result is 32.
        std::size_t hiddenLength;
    };
    // The plain block (length word, value, padding) is a multiple of 16, with 1 to 16 bytes of
    // padding: 14 and 16 value bytes both give 32.
    const Case cases[] = {{9, 2, 16}, {7, 3, 16}, {11, 13, 16}, {11, 14, 32}, {11, 16, 32}, {11, 30, 48},
                          {11, 31, 48}, {11, 45, 48}, {11, 46, 64}, {26, 200, 208}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << ", " << c.length << " bytes");
        Bytes value(c.length);
        // Letters only, so the value contains no NUL and can also be passed as a text without
        // being cut short.
        for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<std::uint8_t>('a' + i % 26);
        std::string text(value.begin(), value.end());
        L2TPAvPair avp(nullptr, nullptr, 0);
        // The attribute kind decides how the same bytes are handed over. For a 16-bit number
        // 0x6162 stands for "ab", the first two letters of the pattern.
        const L2TPValueKind kind = L2TPAttributeKind(c.type);
        if (kind == L2TPValueKind::Word16)
            ASSERT_TRUE(avp.CreateAVP(c.type, 0xC000, 0x6162, 0));
        else if (kind == L2TPValueKind::Text)
            ASSERT_TRUE(avp.CreateAVP(c.type, 0xC000, reinterpret_cast<std::uintptr_t>(text.c_str()), 0));
        else
            ASSERT_TRUE(avp.CreateAVP(c.type, 0xC000, reinterpret_cast<std::uintptr_t>(value.data()),
                                      static_cast<std::uint32_t>(value.size())));
        // Saved first, because hiding overwrites the value it works on.
        const Bytes plainValue = ValueOf(avp);
        ASSERT_TRUE(avp.HideOrUnhideWith(true, reinterpret_cast<const std::uint8_t*>(kSecret.data()),
                                         static_cast<std::uint32_t>(kSecret.size()), kVector.data(),
                                         static_cast<std::uint32_t>(kVector.size())));
        EXPECT_TRUE(avp.IsHidden());
        EXPECT_TRUE(avp.IsValueHidden());
        ASSERT_EQ(avp.GetValueLength(), c.hiddenLength);
        EXPECT_EQ(avp.GetLength(), c.hiddenLength + 6);
        // The padding is the vector's first bytes.
        const std::size_t pad = c.hiddenLength - 2 - plainValue.size();
        const Bytes padding(kVector.begin(), kVector.begin() + static_cast<long>(pad));
        EXPECT_EQ(ValueOf(avp), RfcHide(c.type, kSecret, kVector, plainValue, padding));

        ASSERT_TRUE(avp.HideOrUnhideWith(false, reinterpret_cast<const std::uint8_t*>(kSecret.data()),
                                         static_cast<std::uint32_t>(kSecret.size()), kVector.data(),
                                         static_cast<std::uint32_t>(kVector.size())));
        // Recovering the value strips both the length word and the padding, so the original length
        // is back as well.
        EXPECT_EQ(ValueOf(avp), plainValue);
        EXPECT_TRUE(avp.IsHidden());  // still reported as it travelled
    }
}

TEST(L2TPAvPair, UnhidingReadsValuesHiddenByAnotherImplementation) {
    struct Case {
        const char* what;
        Bytes value;
        // Chosen freely by the sender, so the reader must not expect a total that is a multiple of
        // 16, nor padding taken from the vector.
        Bytes padding;
        // May be empty, in which case the first key covers only the type and the secret, or longer
        // than 16 bytes, in which case it is used whole.
        Bytes vector;
    };
    const Case cases[] = {
        {"no padding", Bytes(14, 0x11), {}, kVector},
        {"five bytes of padding", Text("xlns"), Bytes{9, 8, 7, 6, 5}, kVector},
        {"a block and a bit", Bytes(17, 0x42), Bytes(3, 0), kVector},
        {"an empty value", {}, Bytes(14, 0xEE), kVector},
        {"without a random vector", Text("no vector"), Bytes(5, 1), {}},
        {"a long vector", Bytes(40, 0x99), {}, Bytes(64, 0x5A)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes wire = HiddenAvp(13, RfcHide(13, kSecret, c.vector, c.value, c.padding));
        // Built from received bytes, not by CreateAVP. The H bit in them is what makes the value
        // count as hidden.
        L2TPAvPair avp(nullptr, wire.data(), static_cast<std::uint32_t>(wire.size()));
        EXPECT_TRUE(avp.IsValueHidden());
        ASSERT_TRUE(avp.HideOrUnhideWith(false, reinterpret_cast<const std::uint8_t*>(kSecret.data()),
                                         static_cast<std::uint32_t>(kSecret.size()), c.vector.data(),
                                         static_cast<std::uint32_t>(c.vector.size())));
        EXPECT_EQ(ValueOf(avp), c.value);
        // The length shrinks to the real value: "xlns" arrives as 6 + 11 = 17 bytes and ends as
        // 10.
        EXPECT_EQ(avp.GetLength(), c.value.size() + 6);
    }
}

TEST(L2TPAvPair, UnhidingRefusesLengthsThatDoNotFit) {
    // The plain length is the first two decrypted bytes; it must lie within what was decrypted.
    const Bytes oneByte = {0x00};
    // Only its size of 12 bytes is used, as room for the altered block below.
    const Bytes tooLong = RfcHide(13, kSecret, kVector, Bytes(10, 1), {});  // 12 bytes
    Bytes claimsMore = tooLong;
    {
        // Re-encrypt a plain block whose length word says 11 while 10 bytes follow.
        Bytes plain = Cat({l2tptest::Word(11), Bytes(10, 1)});
        // Twelve bytes fit in one block, so the first key is enough to hide them.
        const Bytes key = Md5(Cat({l2tptest::Word(13), Text(kSecret), kVector}));
        for (std::size_t i = 0; i < plain.size(); ++i) claimsMore[i] = plain[i] ^ key[i];
    }
    // One byte cannot hold the length word. In the other, the word says 11 while 12 - 2 = 10 bytes
    // are left.
    for (const Bytes& hidden : {oneByte, claimsMore}) {
        const Bytes wire = HiddenAvp(13, hidden);
        L2TPAvPair avp(nullptr, wire.data(), static_cast<std::uint32_t>(wire.size()));
        EXPECT_FALSE(avp.HideOrUnhideWith(false, reinterpret_cast<const std::uint8_t*>(kSecret.data()),
                                          static_cast<std::uint32_t>(kSecret.size()), kVector.data(),
                                          static_cast<std::uint32_t>(kVector.size())));
        EXPECT_EQ(avp.GetResult(), OXAResult_L2TPBadAVPLength);
        // A refused attribute keeps its length, and the reason is available from GetResult.
        EXPECT_EQ(avp.GetLength(), wire.size());  // unchanged
    }
}

TEST(L2TPAvPair, AMessageUnhidesEachAttributeWithTheNearestRandomVectorBeforeIt) {
    SecretOwner owner(kSecret);
    // Differs from the first vector, so using the wrong one would not give back the expected
    // value.
    const Bytes vector2(16, 0x77);
    const Bytes first = Text("first value");
    // With its length word this makes 22 bytes, so the second block and its chained key are
    // covered too.
    const Bytes second = Bytes(20, 0x33);
    const Bytes message = l2tptest::Control(
        0x1234, 0, 0, 0,
        {Avp(0, l2tptest::Word(1)), Avp(36, kVector), HiddenAvp(7, RfcHide(7, kSecret, kVector, first, Bytes(3, 0))),
         Avp(36, vector2), HiddenAvp(11, RfcHide(11, kSecret, vector2, second, {}))});
    DAREFrame frame;
    // Ties the frame to the owner, the only source of the secret in this test; the manager below
    // is given nothing but the frame.
    frame.Initialize(&owner);
    ASSERT_TRUE(frame.CopyData(message.data(), static_cast<std::uint32_t>(message.size())));
    L2TPFramingMgr manager(&frame);
    ASSERT_TRUE(manager.IsHeaderValid());
    // The values are recovered during this call, so the lookups below already see plain ones.
    ASSERT_TRUE(manager.ReadAVPs()) << OxaResultName(manager.GetResult());
    EXPECT_EQ(manager.GetMessageType(), 1);
    OXADynamicBuffer text(20, false);
    ASSERT_NE(manager.GetAVPString(7, text), nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(text.GetDataPtr())), "first value");
    L2TPAvPair* challenge = manager.FindAVP(11);
    ASSERT_NE(challenge, nullptr);
    EXPECT_EQ(ValueOf(*challenge), second);
    EXPECT_TRUE(challenge->IsHidden());
    // The manager works on the frame's data, so its attributes are dropped before the frame is
    // terminated.
    manager.ClearAVPs();
    frame.Terminate();
}

TEST(L2TPAvPair, AHiddenAttributeThatIsAddedGoesOutAfterAFreshRandomVector) {
    SecretOwner owner(kSecret);
    DAREFrame frame;
    frame.Initialize(&owner);
    static const char kHost[] = "a host name that is hidden";
    {
        // The block ends the builder before a second manager reads the same frame.
        L2TPFramingMgr builder(&frame);
        ASSERT_TRUE(builder.SetField(0, 0));
        ASSERT_TRUE(builder.SetVersion());
        ASSERT_TRUE(builder.SetFlags(true, L2TPFramingMgr::kControlFlags));
        ASSERT_TRUE(builder.SetTunnelID(0x0102));
        ASSERT_TRUE(builder.SetSessionID(0));
        ASSERT_TRUE(builder.SetNs(0));
        ASSERT_TRUE(builder.SetNr(0));
        ASSERT_TRUE(builder.AddAVP(0, 0x8000, 1, 0));
        // Asking for a hidden attribute makes the builder put a random vector in front of it; the
        // test does not add one itself.
        ASSERT_TRUE(builder.AddAVP(7, 0xC000, reinterpret_cast<std::uintptr_t>(kHost), 0));
        ASSERT_TRUE(builder.WriteAVPs());
        // Comes last because the total is known only once the attributes have been written into
        // the frame.
        ASSERT_TRUE(builder.SetLength(static_cast<std::uint16_t>(frame.GetDataLen())));
    }
    const Bytes wire(frame.GetDataPtr(), frame.GetDataPtr() + frame.GetDataLen());
    // Message Type, Random Vector (mandatory, 16 bytes), then the hidden Host Name.
    ASSERT_GE(wire.size(), 12u + 8 + 22);
    // Skips the 12-byte control header and the 8-byte Message Type.
    const std::uint8_t* rv = wire.data() + 12 + 8;
    // 0x8016 is the mandatory bit with a length of 22, that is 6 + 16, and 0x24 is type 36, Random
    // Vector.
    EXPECT_EQ(Bytes(rv, rv + 6), (Bytes{0x80, 0x16, 0x00, 0x00, 0x00, 0x24}));
    const Bytes vector(rv + 6, rv + 22);
    const std::uint8_t* hidden = rv + 22;
    // The low ten bits are the length; the mask removes the flags that share the word.
    const std::uint16_t length = l2tptest::Get16(hidden) & 0x3FF;
    ASSERT_EQ(hidden + length, wire.data() + wire.size());
    EXPECT_EQ(hidden[0] & 0xC0, 0xC0);
    const Bytes host = Text(kHost);
    // The name has 26 characters: with the length word 28, padded to 32, so 4 bytes of padding.
    // The vector is new on each run, so the expected bytes are rebuilt from the one found in the
    // message.
    const std::size_t pad = (length - 6) - 2 - host.size();
    EXPECT_EQ(Bytes(hidden + 6, hidden + length),
              RfcHide(7, kSecret, vector, host, Bytes(vector.begin(), vector.begin() + static_cast<long>(pad))));

    // Reads the same frame back, so the secret and the vector in the message must be enough to
    // recover the name.
    L2TPFramingMgr reader(&frame);
    ASSERT_TRUE(reader.ReadAVPs());
    OXADynamicBuffer text(20, false);
    ASSERT_NE(reader.GetAVPString(7, text), nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(text.GetDataPtr()), kHost);
    reader.ClearAVPs();
    frame.Terminate();
}

TEST(L2TPAvPair, NamesAndKindsOfTheAttributeTable) {
    EXPECT_STREQ(L2TPAttributeName(0), "Message Type");
    EXPECT_STREQ(L2TPAttributeName(23), "Sub-Address");
    EXPECT_STREQ(L2TPAttributeName(46), "PPP Disconnect Cause");
    // Gaps inside the table and numbers beyond its end give the same fallback text, not a null
    // pointer.
    for (std::uint32_t type : {20u, 40u, 45u, 47u, 300u}) EXPECT_STREQ(L2TPAttributeName(type), "Unknown L2TP Attribute Type");
    // Gathers every numeric type from 0 to 50, so one wrongly added fails the comparison just like
    // one left out.
    std::vector<std::uint32_t> numeric;
    for (std::uint32_t type = 0; type <= 50; ++type)
        if (L2TPIsNumericType(type)) numeric.push_back(type);
    EXPECT_EQ(numeric, (std::vector<std::uint32_t>{0, 2, 3, 4, 6, 9, 10, 14, 15, 16, 17, 18, 19, 24, 25, 38}));
    int named = 0;
    // The table carries no count; a row with a null name ends it.
    for (const OXANameEntry* row = g_L2TPAttributeNames; row->name; ++row) ++named;
    EXPECT_EQ(named, 40);
}

}  // namespace
