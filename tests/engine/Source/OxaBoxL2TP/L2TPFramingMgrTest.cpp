/*
 * Checks how L2TP messages are read and built over a frame: the header checks, the place of the
 * fields, the AVP list, the message type and the typed AVP getters. A test lays out raw bytes,
 * wraps them in Over, asks IsHeaderValid first and then, for control messages, ReadAVPs, before it
 * looks at fields or AVPs. Failures are told apart by GetResult, and in some tests by the logged
 * line as well. Building runs the other way, from header fields to AVPs to the Length, and is
 * compared byte by byte. The last test reads captured messages from the fuzz corpus.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <map>
#include <string>

#include "OxaBoxDARE/DAREFrame.h"
#include "OxaBoxL2TP/L2TPFramingMgr.h"
#include "l2tpTestSupport.h"
#include "oxaNames.h"
#include "tests/support/log_capture.h"

namespace {

using l2tptest::Avp;
using l2tptest::Bytes;
using l2tptest::Control;
using l2tptest::Word;
using mivtest::LogCapture;

// A frame over a copy of the bytes, and a manager over it.
struct Over {
    // The manager works on the address of the frame member, so the frame must be filled before it
    // and outlive it. Members are destroyed in reverse order, so keeping frame declared above
    // manager makes the manager go first.
    explicit Over(const Bytes& bytes) {
        frame.CopyData(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
        manager = std::make_unique<L2TPFramingMgr>(&frame);
    }
    DAREFrame frame;
    std::unique_ptr<L2TPFramingMgr> manager;
};

Bytes Join(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Overwrites bytes 2 and 3, high byte first, which is where the Length stands when the L flag
// (0x4000) is set. The message must hold at least four bytes. A length of 40 becomes 0x00 0x28.
Bytes WithLength(Bytes message, std::uint32_t length) {
    message[2] = static_cast<std::uint8_t>(length >> 8);
    message[3] = static_cast<std::uint8_t>(length);
    return message;
}

// The order of the checks matters as much as the results, because several cases break two rules at
// once. Version 1 with a Length of 0x30 over 12 bytes must report the version, so that is tested
// before the Length.
TEST(L2TPFramingMgr, TheHeaderChecksGiveEachTheirResult) {
    const Bytes zlb = Control(0x1234, 0, 1, 2);
    struct Case {
        const char* what;
        Bytes bytes;
        OXAResult expected;
    };
    // The first byte carries the flags: 0x80 control, 0x40 Length, 0x08 sequence numbers, 0x02
    // offset, 0x01 priority. Where L is set, the short cases keep the Length equal to the frame,
    // so it is the header size that fails: 0x48 needs 2 + 2 + 4 + 4 = 12 bytes but has 10. In the
    // offset case the header fields take 8 bytes, and 9 bytes of padding would end at 17 in a
    // frame of 10.
    const Case cases[] = {
        {"a ZLB", zlb, OXAResult_NoError},
        {"a single byte", {0xC8}, OXAResult_DAREDataSizeInvalid},
        {"version 3", {0xC8, 0x03, 0x00, 0x0C, 0, 1, 0, 0, 0, 0, 0, 0}, OXAResult_L2TPWrongVersion},
        {"version 1 with a bad length too", {0xC8, 0x01, 0x00, 0x30, 0, 1, 0, 0, 0, 0, 0, 0}, OXAResult_L2TPWrongVersion},
        {"Length one more than the frame", WithLength(zlb, 13), OXAResult_L2TPBadHeaderLen},
        {"Length one less than the frame", WithLength(zlb, 11), OXAResult_L2TPBadHeaderLen},
        {"Length cut off", {0xC8, 0x02, 0x00}, OXAResult_DAREDataSizeInvalid},
        // S is tested before L.
        {"control without S and L", {0x80, 0x02, 0, 1, 0, 0, 0, 0, 0, 0}, OXAResult_L2TPNoSequenceNumbers},
        {"control without S", {0xC0, 0x02, 0x00, 0x0A, 0, 1, 0, 0, 0, 0}, OXAResult_L2TPNoSequenceNumbers},
        {"control without L", {0x88, 0x02, 0, 1, 0, 0, 0, 0, 0, 0}, OXAResult_L2TPLengthFieldAbsent},
        {"control with O", {0xCA, 0x02, 0x00, 0x0C, 0, 1, 0, 0, 0, 0, 0, 0}, OXAResult_L2TPOffsetFieldPresent},
        {"control with P", {0xC9, 0x02, 0x00, 0x0C, 0, 1, 0, 0, 0, 0, 0, 0}, OXAResult_L2TPPriorityFieldPresent},
        {"control shorter than its header", {0xC8, 0x02, 0x00, 0x08, 0, 1, 0, 0}, OXAResult_L2TPBadHeaderLen},
        {"bare data", {0x00, 0x02, 0x12, 0x34, 0x56, 0x78, 0xFF}, OXAResult_NoError},
        {"data shorter than its IDs", {0x40, 0x02, 0x00, 0x06, 0x12, 0x34}, OXAResult_L2TPBadHeaderLen},
        {"data with an offset beyond the frame", {0x02, 0x02, 0x12, 0x34, 0x56, 0x78, 0x00, 0x09, 0, 0},
         OXAResult_L2TPBadHeaderLen},
        {"data with its offset size cut off", {0x02, 0x02, 0x12, 0x34, 0x56, 0x78, 0x00}, OXAResult_L2TPBadHeaderLen},
        {"data with L and S but only 10 bytes", {0x48, 0x02, 0x00, 0x0A, 0x12, 0x34, 0x56, 0x78, 0, 0},
         OXAResult_L2TPBadHeaderLen},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Over o(c.bytes);
        // The return value and the stored result must agree: true goes with OXAResult_NoError and
        // false with the exact reason.
        EXPECT_EQ(o.manager->IsHeaderValid(), c.expected == OXAResult_NoError);
        EXPECT_EQ(o.manager->GetResult(), c.expected) << OxaResultName(o.manager->GetResult());
    }
}

// Optional fields shift everything behind them. With flags 0x4A02 the header is flags 2, Length 2,
// IDs 4, Ns and Nr 4, Offset Size 2 and padding 4, together 18 bytes. All the cases are data
// messages, since control messages may not leave out L or S, nor carry O.
TEST(L2TPFramingMgr, TheFieldsLieWhereTheFlagsPutThem) {
    struct Case {
        std::uint16_t flags;
        std::uint32_t headerLength;
        std::uint16_t tunnelAt;
    };
    // Offset Size 4 where O is set.
    const Case cases[] = {{0x0002, 6, 2},  {0x4002, 8, 4},  {0x0802, 10, 2},
                          {0x4802, 12, 4}, {0x0202, 12, 2}, {0x4A02, 18, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.flags);
        // The zero fill supplies the high bytes that are not written below, so a 7 in the low byte
        // reads as Ns 7.
        Bytes m(40, 0);
        m[0] = static_cast<std::uint8_t>(c.flags >> 8);
        m[1] = static_cast<std::uint8_t>(c.flags);
        // With L set, the Length has to name the whole 40 byte frame, not just the header. Without
        // L, bytes 2 and 3 hold the tunnel ID instead.
        if (c.flags & 0x4000) m = WithLength(m, 40);
        m[c.tunnelAt] = 0xAB;
        m[c.tunnelAt + 1] = 0xCD;
        m[c.tunnelAt + 2] = 0x00;
        m[c.tunnelAt + 3] = 0x42;
        // The Offset Size follows the two IDs (4 bytes) and, if present, Ns and Nr (4 more). For
        // 0x4A02 that is 4 + 8 = 12, so its low byte is m[13].
        const std::uint32_t sizeAt = c.tunnelAt + ((c.flags & 0x0800) ? 8u : 4u);
        if (c.flags & 0x0800) {
            m[c.tunnelAt + 5] = 7;  // Ns
            m[c.tunnelAt + 7] = 9;  // Nr
        }
        if (c.flags & 0x0200) m[sizeAt + 1] = 4;
        Over o(m);
        ASSERT_TRUE(o.manager->IsHeaderValid()) << OxaResultName(o.manager->GetResult());
        EXPECT_EQ(o.manager->GetHeaderLength(), c.headerLength);
        EXPECT_EQ(o.manager->GetTunnelID(), 0xABCD);
        EXPECT_EQ(o.manager->GetSessionID(), 0x0042);
        if (c.flags & 0x0800) {
            EXPECT_EQ(o.manager->GetNs(), 7);
            EXPECT_EQ(o.manager->GetNr(), 9);
        } else {
            EXPECT_EQ(o.manager->GetNs(), 0xFFFF);  // not there
        }
        if (c.flags & 0x0200) {
            EXPECT_EQ(o.manager->GetOffsetSize(), 4);
            // The buffer is larger than the padding on purpose: copied must give the 4 bytes of
            // the Offset Size, not the 8 of the buffer.
            std::uint8_t pad[8];
            std::uint32_t copied = 0;
            EXPECT_EQ(o.manager->GetOffsetPad(pad, sizeof pad, &copied), OXAResult_NoError);
            EXPECT_EQ(copied, 4u);
        } else {
            // The capture has to stand before the call, or the logged line would be missed.
            LogCapture capture;
            std::uint8_t pad[4];
            mivtest::DebugKey key(true);
            EXPECT_EQ(o.manager->GetOffsetPad(pad, sizeof pad), OXAResult_ItemNotFound);
            EXPECT_NE(capture.Stdout().find("Padding field not present.  Cannot Get."), std::string::npos);
        }
    }
}

// Runs malformed AVP lists behind a correct header, so a failure can come from the list alone. An
// AVP takes 6 bytes before its value, and its own length counts those 6.
TEST(L2TPFramingMgr, TheAVPListChecksGiveEachTheirResult) {
    const Bytes type = Avp(0, Word(6));
    Bytes cut = Avp(7, {'a', 'b', 'c'});
    cut[1] = 10;  // says 10, holds 9: one byte beyond the end
    struct Case {
        const char* what;
        Bytes avps;
        OXAResult expected;
        const char* line;
    };
    // The hidden case has length 7, which leaves one value byte, while a hidden value starts with
    // a two byte length of its own. A single leftover byte behind a whole AVP is treated as an AVP
    // that runs past the end, not ignored.
    const Case cases[] = {
        {"no AVP (a ZLB)", {}, OXAResult_NoError, nullptr},
        {"two AVPs", Join(type, Avp(7, {'h'})), OXAResult_NoError, nullptr},
        {"an AVP of length 5", {0x80, 0x05, 0, 0, 0, 0}, OXAResult_L2TPBadAVPLength,
         "has an invalid AVP length of 5 (too short, minimum is 6)"},
        {"an AVP of length 0", {0x80, 0x00, 0, 0, 0, 0}, OXAResult_L2TPBadAVPLength, "too short"},
        {"an AVP one byte past the end", cut, OXAResult_L2TPAVPExtendsTooFar, "had an invalid AVP length of 10 (extends too far)"},
        {"a byte behind the last AVP", Join(type, {0x80}), OXAResult_L2TPAVPExtendsTooFar, "(extends too far)"},
        {"a hidden AVP without room for its length word", {0xC0, 0x07, 0, 0, 0, 7, 0x55}, OXAResult_L2TPBadAVPLength,
         "whose value does not hold its own length"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes message = Control(1, 0, 0, 0);
        // The AVP bytes are appended raw, so that broken ones arrive unchanged, and the Length is
        // then written anew. Six AVP bytes give 12 + 6 = 18; the old 12 would already fail the
        // header check.
        message.insert(message.end(), c.avps.begin(), c.avps.end());
        message = WithLength(message, static_cast<std::uint32_t>(message.size()));
        Over o(message);
        ASSERT_TRUE(o.manager->IsHeaderValid());
        // Capturing starts after the header check, so the text searched is what ReadAVPs wrote. A
        // null line in a case leaves the text unchecked.
        LogCapture capture;
        EXPECT_EQ(o.manager->ReadAVPs(), c.expected == OXAResult_NoError);
        EXPECT_EQ(o.manager->GetResult(), c.expected) << OxaResultName(o.manager->GetResult());
        const std::string out = capture.Stdout();
        if (c.line) {
            EXPECT_NE(out.find(c.line), std::string::npos) << out;
        }
    }
}

// The type comes from the first AVP alone, and -1 stands for a message that has AVPs but no usable
// type. A bare header is not such an error: it counts as a ZLB.
TEST(L2TPFramingMgr, MessageTypes) {
    {
        Over o(Control(1, 0, 0, 0));
        ASSERT_TRUE(o.manager->ReadAVPs());
        EXPECT_EQ(o.manager->GetMessageType(), L2TPMsg_ZLB);  // exactly 12 bytes
    }
    {
        Over o(Control(1, 0, 0, 0, {Avp(7, {'x'})}));
        ASSERT_TRUE(o.manager->ReadAVPs());
        LogCapture capture;
        EXPECT_EQ(o.manager->GetMessageType(), -1);
        EXPECT_NE(capture.Stdout().find("did not contain a Message Type AVP"), std::string::npos);
    }
    {
        // A value too short to hold the type is no type.
        Over o(Control(1, 0, 0, 0, {Avp(0, {0x01})}));
        ASSERT_TRUE(o.manager->ReadAVPs());
        EXPECT_EQ(o.manager->GetMessageType(), -1);
    }
    {
        // The Message Type stands first: another vendor's attribute 0 there is none, and one
        // behind it names nothing.
        struct Case {
            const char* what;
            std::vector<Bytes> avps;
            std::int32_t type;
        };
        const Case cases[] = {
            {"first", {Avp(0, Word(14)), Avp(0, Word(99), true, 311)}, L2TPMsg_CDN},
            {"behind another vendor's attribute 0", {Avp(0, Word(99), true, 311), Avp(0, Word(14))}, -1},
            {"behind a Host Name", {Avp(7, {'x'}), Avp(0, Word(1))}, -1},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            Over o(Control(1, 0, 0, 0, c.avps));
            ASSERT_TRUE(o.manager->ReadAVPs());
            EXPECT_EQ(o.manager->GetMessageType(), c.type);
        }
    }
    // Numbers without a message, such as 5, and bits without a meaning, such as 0x0400, must still
    // yield a printable name.
    EXPECT_STREQ(L2TPMessageTypeName(1), "SCCRQ");
    EXPECT_STREQ(L2TPMessageTypeName(14), "CDN");
    EXPECT_STREQ(L2TPMessageTypeName(1000), "ZLB Ack");
    EXPECT_STREQ(L2TPMessageTypeName(5), "Unknown L2TP Control Packet");
    EXPECT_STREQ(L2TPHeaderBitName(0x0800), "Sequence");
    EXPECT_STREQ(L2TPHeaderBitName(0x0400), "Unknown L2TP Header Bitmask");
}

// Getters return the caller's default both when an attribute is missing and when its value has the
// wrong size. The default alone cannot show which values were really sent, so GetResult is checked
// beside it.
TEST(L2TPFramingMgr, GettersTakeTheFirstAttributeOfItsSizeOrTheDefault) {
    Over o(Control(1, 0, 0, 0,
                   {Avp(0, Word(1)), Avp(9, Word(0x1111)), Avp(9, Word(0x2222)), Avp(10, l2tptest::Dword(4)),
                    Avp(15, Word(5)), Avp(24, l2tptest::Dword(56000)), Avp(7, {'x', 'l', 'n', 's'})}));
    ASSERT_TRUE(o.manager->ReadAVPs());
    L2TPFramingMgr& m = *o.manager;
    EXPECT_EQ(m.GetAVPWord(9, 0), 0x1111);  // the first of two
    EXPECT_EQ(m.GetResult(), OXAResult_NoError);
    EXPECT_EQ(m.GetAVPWord(10, 77), 77);  // 4 bytes are not a word
    EXPECT_EQ(m.GetResult(), OXAResult_L2TPInvalidAVP);
    EXPECT_EQ(m.GetAVPDword(15, 88), 88u);  // 2 bytes are not a double word
    EXPECT_EQ(m.GetResult(), OXAResult_L2TPInvalidAVP);
    EXPECT_EQ(m.GetAVPDword(24, 0), 56000u);
    EXPECT_EQ(m.GetAVPWord(14, 99), 99);  // missing
    EXPECT_EQ(m.GetResult(), OXAResult_L2TPInvalidAVP);
    // One buffer serves several calls, so what an earlier call left in it could show up in a later
    // one.
    OXADynamicBuffer text(20, false);
    ASSERT_NE(m.GetAVPString(7, text), nullptr);
    // The length counts the four characters only, while the string comparison below also needs a
    // zero byte behind them.
    EXPECT_EQ(text.GetDataLen(), 4u);
    EXPECT_STREQ(reinterpret_cast<const char*>(text.GetDataPtr()), "xlns");
    EXPECT_EQ(m.GetAVPString(8, text), nullptr);
    std::uint16_t index = 0;
    ASSERT_NE(m.FindAVP(24, &index), nullptr);
    // Positions count from 0 and include duplicates: attributes 0, 9, 9, 10 and 15 come before 24.
    EXPECT_EQ(index, 5);
    // Position 6 is the Host Name, the last AVP. With no Random Vector ahead of it the call fails,
    // and the buffer must be empty rather than still hold "xlns".
    EXPECT_FALSE(m.GetRandomVector(6, text));  // none before
    EXPECT_EQ(text.GetDataLen(), 0u);
}

// Builds a message field by field in the order a sender needs. The flags come before the fields
// whose places depend on them.
TEST(L2TPFramingMgr, ABuiltHelloHasTheGoldenBytes) {
    DAREFrame frame;
    L2TPFramingMgr m(&frame);
    ASSERT_TRUE(m.SetField(0, 0));
    ASSERT_TRUE(m.SetVersion());
    ASSERT_TRUE(m.SetFlags(true, L2TPFramingMgr::kControlFlags));
    ASSERT_TRUE(m.SetTunnelID(0xE4CA));
    ASSERT_TRUE(m.SetSessionID(0));
    ASSERT_TRUE(m.SetNs(3));
    ASSERT_TRUE(m.SetNr(5));
    ASSERT_TRUE(m.AddAVP(0, 0x8000, L2TPMsg_Hello, 0));
    ASSERT_TRUE(m.WriteAVPs());
    // The Length can be set only after the AVPs are written, since the frame has its final size
    // then: 12 header bytes and 8 for the Message Type make 20, or 0x0014.
    ASSERT_TRUE(m.SetLength(static_cast<std::uint16_t>(frame.GetDataLen())));
    // The last eight bytes are the AVP: 0x8008 joins the flag 0x8000 with the length 8, then come
    // vendor 0, attribute 0 and the value 6 for Hello.
    const Bytes expected = {0xC8, 0x02, 0x00, 0x14, 0xE4, 0xCA, 0x00, 0x00, 0x00, 0x03,
                            0x00, 0x05, 0x80, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06};
    EXPECT_EQ(Bytes(frame.GetDataPtr(), frame.GetDataPtr() + frame.GetDataLen()), expected);
    EXPECT_TRUE(m.IsHeaderValid());
    EXPECT_FALSE(m.AddAVP(29, 0x8000, 1, 0));  // not creatable: nothing added
    EXPECT_EQ(m.GetResult(), OXAResult_L2TPUnableToCreateAVP);
    EXPECT_EQ(m.GetAVPCount(), 1);
}

// Every message captured from xl2tpd (the fuzz seeds) is read as it was meant.
TEST(L2TPFramingMgr, MessagesCapturedFromXl2tpdParse) {
    const std::string dir = std::string(MIV_SOURCE_DIR) + "/fuzz/corpus/l2tp_messages";
    DIR* d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr) << dir;
    // The keys are the endings of the file names. The value -2 is a marker of this test for data
    // messages, which have no message type.
    const std::map<std::string, std::int32_t> types = {
        {"SCCRQ", 1}, {"SCCRP", 2}, {"SCCCN", 3}, {"StopCCN", 4}, {"ICRQ", 10}, {"ICRP", 11},
        {"ICCN", 12}, {"CDN", 14}, {"ZLB_Ack", 1000}, {"data", -2}};
    int seen = 0;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        // Passes over the directory's own entries and seeds of other origin.
        if (name.rfind("xl2tpd-", 0) != 0) continue;
        SCOPED_TRACE(name);
        std::ifstream in(dir + "/" + name, std::ios::binary);
        const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The prefix has 7 characters and 3 more stand before the kind, so the kind starts at
        // position 10. A matching name shorter than 10 characters would make substr throw.
        const std::string kind = name.substr(10);
        // A seed with an unlisted kind stops the test, so a new kind needs an entry in the map.
        ASSERT_TRUE(types.count(kind));
        Over o(bytes);
        ASSERT_TRUE(o.manager->IsHeaderValid()) << OxaResultName(o.manager->GetResult());
        if (types.at(kind) == -2) {
            EXPECT_FALSE(o.manager->IsControl());
            EXPECT_TRUE(o.manager->HasLength());
            // Flags, Length and the two IDs make 8 bytes, so the PPP bytes FF 03 are at positions
            // 8 and 9.
            EXPECT_EQ(o.manager->GetHeaderLength(), 8u);
            EXPECT_EQ(bytes[8], 0xFF);  // PPP behind the header
            EXPECT_EQ(bytes[9], 0x03);
        } else {
            ASSERT_TRUE(o.manager->ReadAVPs()) << OxaResultName(o.manager->GetResult());
            EXPECT_EQ(o.manager->GetMessageType(), types.at(kind));
        }
        ++seen;
    }
    closedir(d);
    // Without a lower bound, an empty directory would pass with nothing read.
    EXPECT_GE(seen, 10);
}

}  // namespace
