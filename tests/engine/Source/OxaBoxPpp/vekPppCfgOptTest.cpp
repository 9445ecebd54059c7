/*
 * Checks how PPP configuration options are judged, answered and built, for LCP and IPCP, by
 * comparing whole packets as hex text. A peer's Configure-Request is placed in a frame of the
 * receive queue, its options are parsed into a list, and the list writes its Ack, Nak or Reject
 * into an empty frame of the send queue. The driver behind both frames supplies the state the
 * verdicts depend on: our options in the receive queue, the peer's in the send queue, the
 * permission switches and the one-time PAP Nak flag. Further tests build our own requests, copy
 * agreed options into an option set, and check reason codes and error logs.
 */
#include <gtest/gtest.h>

#include <string>

#include "OxaBoxPpp/vekPppFrame.h"
#include "pppTestSupport.h"
#include "tests/support/log_capture.h"

namespace {

using ppptest::Bytes;
using ppptest::Hex;
using ppptest::PacketBytes;
using ppptest::Received;
using ppptest::Scratch;
using ppptest::TestDriver;
using ppptest::ToHex;

// Our own magic number in the LCP tests. The table of LCP requests must use other values, because
// an equal one draws a Nak with a random suggestion that no fixed string can match.
constexpr std::uint32_t kLocalMagic = 0x11223344;

// The reply of our side to the peer's Configure-Request (options given in hex, identifier 1).
std::string Reply(TestDriver& driver, std::uint32_t protocol, const std::string& options) {
    // Code 1, identifier 1 and a Length that is filled in once the options are appended. For "01
    // 04 05 d4" the packet becomes 01 01 00 08 01 04 05 d4.
    Bytes request = Hex("01 01 00 00");
    const Bytes o = Hex(options);
    request.insert(request.end(), o.begin(), o.end());
    // Just the low byte of Length is written and the high byte stays 0, so header and options
    // together must stay below 256 bytes.
    request[3] = static_cast<std::uint8_t>(request.size());
    auto frame = Received(driver, protocol, request);
    // The cast is unchecked: the protocol has to be one whose packet view derives from
    // CVekPppCfgOptsPktBase, here LCP or IPCP.
    auto* view = static_cast<CVekPppCfgOptsPktBase*>(frame->GetPppPacket());
    // An ASSERT cannot be used in a function that returns a value, so an invalid packet is
    // reported here and the reply is still built.
    EXPECT_EQ(view->GetInvalidReason(), PIR_Valid);
    CLcpConfigPkt lcp;
    CIpcpConfigPkt ipcp;
    // The list type decides which option rules apply. One branch needs the cast, since the
    // conditional operator finds no common base of two unrelated pointer types by itself.
    CPppConfigPktBase* list = protocol == PPP_PROTOCOL_LCP ? static_cast<CPppConfigPktBase*>(&lcp) : &ipcp;
    view->GetConfigOptionData(list);
    auto reply = Scratch(driver, protocol);
    auto* replyView = static_cast<CVekPppCfgOptsPktBase*>(reply->GetPppPacket(protocol));
    // The identifier comes from the request, which is why each expected reply has 01 as its second
    // byte.
    list->BuildConfigureResponse(replyView, protocol, view->GetPdlPktIdentifier());
    return ToHex(PacketBytes(*replyView));
}

// The request holds options alone, since Reply adds the header; the reply is the complete packet
// with code, identifier and Length. The first text appears when a case fails.
struct ReplyCase {
    const char* what;
    const char* request;
    const char* reply;
};

// The first reply byte is the verdict: 02 Ack, 03 Nak, 04 Reject. An Ack repeats the whole
// request, while a Nak or Reject carries just the options it objects to.
TEST(PppCfgOpt, LcpRepliesToThePeersRequest) {
    // Bounds seen here without a configured maximum: MRU 64 (0x0040) is raised to 100 (0x0064) and
    // 2000 (0x07d0) lowered to 1948 (0x079c). For broken lengths, 07 01 claims less than its own
    // two-byte header, so it is rejected as 07 02 and the 08 02 behind it is not looked at. 01 04
    // 05 claims four bytes but has three, so it comes back as 01 03 05.
    const ReplyCase cases[] = {
        {"MRU 1492 is acknowledged", "01 04 05 d4", "02 01 00 08 01 04 05 d4"},
        {"MRU 64 gets 100", "01 04 00 40", "03 01 00 08 01 04 00 64"},
        {"MRU 2000 gets 1948", "01 04 07 d0", "03 01 00 08 01 04 07 9c"},
        {"Quality-Protocol alone is rejected", "04 08 c0 25 00 00 00 0a 05 06 01 02 03 04",
         "04 01 00 0c 04 08 c0 25 00 00 00 0a"},
        {"a Reject wins over a Nak", "01 04 00 40 04 08 c0 25 00 00 00 0a", "04 01 00 0c 04 08 c0 25 00 00 00 0a"},
        {"pppd's request is acknowledged", "02 06 00 00 00 00 05 06 2c 52 49 cc 07 02 08 02",
         "02 01 00 14 02 06 00 00 00 00 05 06 2c 52 49 cc 07 02 08 02"},
        {"CHAP with MD5 is acknowledged", "03 05 c2 23 05", "02 01 00 09 03 05 c2 23 05"},
        {"CHAP with another algorithm gets MD5", "03 05 c2 23 80", "03 01 00 09 03 05 c2 23 05"},
        {"PAP with data is unknown", "03 06 c0 23 00 00", "03 01 00 08 03 04 c0 23"},
        {"EAP gets CHAP", "03 04 c2 27", "03 01 00 09 03 05 c2 23 05"},
        {"a wrong ACCM length is rejected", "02 05 00 00 00", "04 01 00 09 02 05 00 00 00"},
        {"an authentication option too short is rejected", "03 03 c0", "04 01 00 07 03 03 c0"},
        {"a MED is forbidden by default", "13 03 00", "04 01 00 07 13 03 00"},
        {"a length byte of 1 ends the parse", "05 06 01 02 03 04 07 01 08 02", "04 01 00 06 07 02"},
        {"only the bytes that came are echoed", "05 06 01 02 03 04 01 04 05", "04 01 00 07 01 03 05"},
        {"an option of one byte is echoed with length 2", "05 06 01 02 03 04 07", "04 01 00 06 07 02"},
        {"PFC and ACFC are acknowledged", "07 02 08 02", "02 01 00 08 07 02 08 02"},
    };
    for (const ReplyCase& c : cases) {
        // A new driver for each case, because answering a request can change the driver, as the
        // PAP Nak does.
        TestDriver driver;
        driver.SetClient(false);
        driver.RxQ().MagicNumber(true, kLocalMagic);
        // Marks the single Nak from PAP towards CHAP as already spent, so that this one-time step
        // does not influence the table.
        driver.OneTimePapNakSent(true, true);
        EXPECT_EQ(Reply(driver, PPP_PROTOCOL_LCP, c.request), c.reply) << c.what;
    }
}

TEST(PppCfgOpt, RejectsNeverEchoStaleBufferBytes) {
    TestDriver driver;
    // The option says 4 bytes but Length ends after 3; the frame goes on with older bytes.
    auto frame = Received(driver, PPP_PROTOCOL_LCP, Hex("01 01 00 07 01 04 05 dc dc dc"));
    // Length 7 less the 4-byte header leaves 01 04 05 as option bytes; the three dc bytes lie in
    // the frame but outside the packet.
    auto* view = static_cast<CVekPppLcpPkt*>(frame->GetPppPacket());
    CLcpConfigPkt list;
    view->GetConfigOptionData(&list);
    // The cut-off option stays in the list, marked invalid, because the Reject has to name it. The
    // test stops here if it is absent, since the next line dereferences it.
    ASSERT_EQ(list.GetActiveCount(), 1u);
    EXPECT_EQ(list.GetOption(0)->GetInvalidReason(), COIR_ExtendsPastEnd);
    auto reply = Scratch(driver, PPP_PROTOCOL_LCP);
    auto* replyView = static_cast<CVekPppLcpPkt*>(reply->GetPppPacket(PPP_PROTOCOL_LCP));
    EXPECT_EQ(list.BuildConfigureResponse(replyView, PPP_PROTOCOL_LCP, 1), static_cast<std::uint32_t>(LPC_ConfigureReject));
    // The option's length byte is rewritten from 4 to the 3 bytes that arrived, giving a packet
    // Length of 4 + 3 = 7 and no dc.
    EXPECT_EQ(ToHex(PacketBytes(*replyView)), "04 01 00 07 01 03 05");
}

// Both requests go to the same driver, which remembers the Nak. Without that memory, a peer that
// can only do PAP would be refused again and again and the link would not come up.
TEST(PppCfgOpt, PapGetsOneNakTowardsChapThenAnAck) {
    TestDriver driver;
    driver.SetClient(false);
    EXPECT_EQ(Reply(driver, PPP_PROTOCOL_LCP, "03 04 c0 23"), "03 01 00 09 03 05 c2 23 05");
    EXPECT_TRUE(driver.OneTimePapNakSent());
    EXPECT_EQ(Reply(driver, PPP_PROTOCOL_LCP, "03 04 c0 23"), "02 01 00 08 03 04 c0 23");
}

TEST(PppCfgOpt, TheEnforcedAuthenticationTypeIsSuggested) {
    {
        TestDriver driver;
        driver.ConfigSettings().ForceAuthentType(true, PPP_PROTOCOL_CHAP);
        EXPECT_EQ(Reply(driver, PPP_PROTOCOL_LCP, "03 04 c0 23"), "03 01 00 09 03 05 c2 23 05");
        // With CHAP enforced there is no one-time PAP Nak.
        EXPECT_FALSE(driver.OneTimePapNakSent());
    }
    {
        // The reverse direction: CHAP is refused and PAP suggested. PAP has no algorithm byte, so
        // the option is 4 bytes long and the reply 8, against 5 and 9 for CHAP.
        TestDriver driver;
        driver.ConfigSettings().ForceAuthentType(true, PPP_PROTOCOL_PAP);
        EXPECT_EQ(Reply(driver, PPP_PROTOCOL_LCP, "03 05 c2 23 05"), "03 01 00 08 03 04 c0 23");
        // PAP enforced: a PAP request is accepted at once.
        EXPECT_EQ(Reply(driver, PPP_PROTOCOL_LCP, "03 04 c0 23"), "02 01 00 08 03 04 c0 23");
    }
}

// Receiving our own magic number is the sign of a looped-back link, so the reply is a Nak with a
// different number.
TEST(PppCfgOpt, AMagicNumberEqualToOursGetsAFreshOne) {
    TestDriver driver;
    driver.RxQ().MagicNumber(true, kLocalMagic);
    const std::string reply = Reply(driver, PPP_PROTOCOL_LCP, "05 06 11 22 33 44");
    const Bytes r = Hex(reply);
    // Four header bytes and a six-byte option. The size must hold before the slice and the read at
    // offset 6 below.
    ASSERT_EQ(r.size(), 10u);
    // Only the fixed part is compared as text; the last four bytes are new on each run and are
    // checked by what they must not be.
    EXPECT_EQ(ToHex(Bytes(r.begin(), r.begin() + 6)), "03 01 00 0a 05 06");
    const std::uint32_t suggested = PppReadBE32(r.data() + 6);
    EXPECT_NE(suggested, 0u);
    EXPECT_NE(suggested, kLocalMagic);
    // A magic number of 0 is taken as it is.
    EXPECT_EQ(Reply(driver, PPP_PROTOCOL_LCP, "05 06 00 00 00 00"), "02 01 00 0a 05 06 00 00 00 00");
}

TEST(PppCfgOpt, TheConfiguredMaximumMruIsTheBound) {
    TestDriver driver;
    driver.ConfigSettings().MaxMru(true, 1492);
    // 0x05dc is 1500, which would pass under the default bound of 1948 but exceeds 1492, so the
    // Nak suggests 0x05d4.
    EXPECT_EQ(Reply(driver, PPP_PROTOCOL_LCP, "01 04 05 dc"), "03 01 00 08 01 04 05 d4");
}

// The send queue keeps the peer's addresses, so it is the source of what the Nak hands out to a
// peer that asks with 0.0.0.0.
TEST(PppCfgOpt, IpcpAssignsWhatTheSendQueueHolds) {
    const ReplyCase cases[] = {
        {"a set address is acknowledged", "03 06 0a 00 00 02", "02 01 00 0a 03 06 0a 00 00 02"},
        {"0.0.0.0 gets the peer's address", "03 06 00 00 00 00", "03 01 00 0a 03 06 0a 00 00 02"},
        {"VJ compression is rejected", "02 06 00 2d 0f 01 03 06 00 00 00 00", "04 01 00 0a 02 06 00 2d 0f 01"},
        {"DNS is forbidden by default", "03 06 0a 00 00 02 81 06 00 00 00 00", "04 01 00 0a 81 06 00 00 00 00"},
    };
    for (const ReplyCase& c : cases) {
        TestDriver driver;
        driver.SetClient(false);
        // The literal counts on a little-endian host, where its bytes in memory are 0a 00 00 02,
        // the order they have in the packet.
        driver.TxQ().IpAddress(true, 0x0200000A);  // 10.0.0.2 in network order
        EXPECT_EQ(Reply(driver, PPP_PROTOCOL_IPCP, c.request), c.reply) << c.what;
    }
    {
        TestDriver driver;
        driver.SetClient(false);
        // A Nak must suggest a value. With no address in the send queue there is none, so the
        // option is rejected.
        EXPECT_EQ(Reply(driver, PPP_PROTOCOL_IPCP, "03 06 00 00 00 00"), "04 01 00 0a 03 06 00 00 00 00")
            << "nothing to assign";
    }
    {
        TestDriver driver;
        driver.SetClient(false);
        // Without these switches both DNS options would be rejected as forbidden, and the test
        // would not reach the question of whether there is a value to assign.
        driver.NegotiationPermitted().ipcpPrimaryDns = 1;
        driver.NegotiationPermitted().ipcpSecondaryDns = 1;
        driver.TxQ().IpAddress(true, 0x0200000A);
        driver.TxQ().PrimaryDns(true, 0x3500000A);
        // Address and primary DNS could be answered with values, yet the missing secondary DNS
        // makes the whole reply a Reject naming only option 83.
        EXPECT_EQ(Reply(driver, PPP_PROTOCOL_IPCP, "03 06 00 00 00 00 81 06 00 00 00 00 83 06 00 00 00 00"),
                  "04 01 00 0a 83 06 00 00 00 00")
            << "a DNS with nothing to assign is rejected";
        // The peer's next try, without the rejected option. One Nak now carries both values: 4 + 6
        // + 6 = 16, Length 0x10.
        EXPECT_EQ(Reply(driver, PPP_PROTOCOL_IPCP, "03 06 00 00 00 00 81 06 00 00 00 00"),
                  "03 01 00 10 03 06 0a 00 00 02 81 06 0a 00 00 35");
    }
}

TEST(PppCfgOpt, OurConfigureRequests) {
    {
        // Nothing set: no options, Length 4.
        TestDriver driver;
        auto frame = Scratch(driver, PPP_PROTOCOL_LCP);
        auto* view = static_cast<CVekPppLcpPkt*>(frame->GetPppPacket(PPP_PROTOCOL_LCP));
        // The return value is the packet length, here the bare header.
        EXPECT_EQ(view->GetLcpConfigPkt()->BuildConfigureRequest(frame.get(), 0), 4u);
        EXPECT_EQ(ToHex(PacketBytes(*view)), "01 00 00 04");
    }
    {
        TestDriver driver;
        // Our request describes what we are willing to receive, so its options are read from the
        // receive queue.
        CVekPppFrameQ& local = driver.RxQ();
        local.Mru(0, true, 1492);
        // The first argument marks the option as present. A value of 0 is therefore still sent,
        // unlike an option that was never set.
        local.Accm(true, 0);
        local.AuthProtocol(true, PPP_PROTOCOL_CHAP);
        const std::uint8_t md5 = 5;
        // The length goes in by pointer because the reading form of the same method reports the
        // length back through it.
        int one = 1;
        local.AuthProtocolData(&one, true, &md5);
        local.MagicNumber(true, 0xCAFEBABE);
        local.ProtocolFieldCompression(0, true, true);
        local.AddrCtrlFieldCompression(0, true, true);
        local.MedClass(true, 1);
        const std::uint8_t address[2] = {0xAB, 0xCD};
        int two = 2;
        local.MedAddress(&two, true, address);
        auto frame = Scratch(driver, PPP_PROTOCOL_LCP);
        auto* view = static_cast<CVekPppLcpPkt*>(frame->GetPppPacket(PPP_PROTOCOL_LCP));
        view->GetLcpConfigPkt()->BuildConfigureRequest(frame.get(), 0x42);
        // Length 0x22 is 34: the header of 4 plus options of 4, 6, 5, 6, 2, 2 and 5 bytes.
        EXPECT_EQ(ToHex(PacketBytes(*view)),
                  "01 42 00 22 01 04 05 d4 02 06 00 00 00 00 03 05 c2 23 05 05 06 ca fe ba be 07 02 08 02 13 05 01 ab cd");
    }
    {
        // The client asks for all three addresses to be assigned.
        TestDriver driver;
        // Present with value 0 means a request for an assignment; three options of 6 bytes and the
        // header give Length 0x16, or 22.
        driver.RxQ().IpAddress(true, 0);
        driver.RxQ().PrimaryDns(true, 0);
        driver.RxQ().SecondaryDns(true, 0);
        auto frame = Scratch(driver, PPP_PROTOCOL_IPCP);
        auto* view = static_cast<CPppIpcpPkt*>(frame->GetPppPacket(PPP_PROTOCOL_IPCP));
        view->GetIpcpConfigPkt()->BuildConfigureRequest(frame.get(), 3);
        EXPECT_EQ(ToHex(PacketBytes(*view)), "01 03 00 16 03 06 00 00 00 00 81 06 00 00 00 00 83 06 00 00 00 00");
    }
}

// Uses one option set for an LCP Ack and then an IPCP Ack, to show that the two copies treat
// options missing from the packet differently.
TEST(PppCfgOpt, AgreedOptionsGoIntoAnOptionSet) {
    TestDriver driver;
    auto frame = Received(driver, PPP_PROTOCOL_LCP, Hex("02 01 00 13 01 04 05 d4 03 05 c2 23 05 05 06 01 02 03 04"));
    auto* view = static_cast<CVekPppLcpPkt*>(frame->GetPppPacket());
    CLcpConfigPkt list;
    view->GetConfigOptionData(&list);
    CPppOptionSet set;
    set.Accm(true, 0);
    set.ProtocolFieldCompression(0, true, true);
    set.IpAddress(true, 0x0100000A);
    list.CopyOptionsToOptionSet(&set);
    EXPECT_EQ(set.Mru(0), 1492u);
    EXPECT_EQ(set.AuthProtocol(), PPP_PROTOCOL_CHAP);
    int n = 0;
    EXPECT_EQ(set.AuthProtocolData(&n)[0], 5);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(set.MagicNumber(), 0x01020304u);
    // LCP starts from its defaults; the IPCP values are left alone.
    EXPECT_EQ(set.Accm(), 0xFFFFFFFFu);
    // The value set above is gone because the Ack carried no option 7.
    EXPECT_FALSE(set.ProtocolFieldCompression(0));
    EXPECT_EQ(set.IpAddress(), 0x0100000Au);

    auto ipcp = Received(driver, PPP_PROTOCOL_IPCP, Hex("02 01 00 0a 81 06 0a 00 00 35"));
    CIpcpConfigPkt ipcpList;
    static_cast<CPppIpcpPkt*>(ipcp->GetPppPacket())->GetConfigOptionData(&ipcpList);
    ipcpList.CopyOptionsToOptionSet(&set);
    EXPECT_EQ(set.IpAddress(), 0x0100000Au);
    EXPECT_EQ(set.PrimaryDns(), 0x3500000Au);
}

TEST(PppCfgOpt, OptionsOfOurOwnRequestsAreNotHeldToThePeersRules) {
    // A Configure-Reject from the peer in the receive queue repeats our options: the
    // negotiation switches and the configured maximum MRU do not apply to it.
    TestDriver driver;
    // Applied to a request of the peer, either setting would turn down the MRU below: 0x079c is
    // 1948, above 1000, and the option itself is switched off.
    driver.ConfigSettings().MaxMru(true, 1000);
    driver.NegotiationPermitted().lcpMru = 0;
    auto frame = Received(driver, PPP_PROTOCOL_LCP, Hex("04 01 00 08 01 04 07 9c"));
    CLcpConfigPkt list;
    static_cast<CVekPppLcpPkt*>(frame->GetPppPacket())->GetConfigOptionData(&list);
    std::uint32_t action = 9;
    EXPECT_TRUE(list.AllOptionsAcceptable(&action));
    // The configured 1000 is ignored for our own option, and 1948 sits exactly on the built-in
    // bound, which still counts as acceptable.
    EXPECT_EQ(list.GetMaxAcceptableMru(), 1948u);
}

TEST(PppCfgOpt, ReasonsAndActions) {
    for (std::uint32_t reason = 1; reason <= 14; ++reason) {
        // A Nak fits reasons where another value could be accepted; the remaining ones, 1 to 3, 6,
        // 7 and 13, lead to a Reject.
        const bool nak = reason == 4 || reason == 5 || (reason >= 8 && reason <= 12) || reason == 14;
        EXPECT_EQ(CPppCfgOptBase::ActionForReason(reason), nak ? CFGOPT_ACTION_Nak : CFGOPT_ACTION_Reject) << reason;
    }
    TestDriver driver;
    // Two faulty options: an MRU of 16, below the minimum of 100, and a Quality-Protocol option
    // that is not permitted.
    auto frame = Received(driver, PPP_PROTOCOL_LCP, Hex("01 01 00 0c 01 04 00 10 04 04 00 00"));
    CLcpConfigPkt list;
    static_cast<CVekPppLcpPkt*>(frame->GetPppPacket())->GetConfigOptionData(&list);
    std::uint32_t reason = 0, action = 0;
    // True means the option has a fault, and both outputs are then filled in.
    EXPECT_TRUE(list.GetOption(0)->GetInvalidAction(&reason, &action));
    EXPECT_EQ(reason, static_cast<std::uint32_t>(COIR_ValueTooLow));
    EXPECT_EQ(action, static_cast<std::uint32_t>(CFGOPT_ACTION_Nak));
    // Not permitted in the peer's request: reason 7 before any type check.
    EXPECT_TRUE(list.GetOption(1)->GetInvalidAction(&reason, &action));
    EXPECT_EQ(reason, static_cast<std::uint32_t>(COIR_Forbidden));
    EXPECT_EQ(action, static_cast<std::uint32_t>(CFGOPT_ACTION_Reject));

    // The capture has to exist before the call that logs.
    mivtest::LogCapture capture;
    EXPECT_EQ(list.GetOption(-1), nullptr);
    // The index is logged as unsigned, signed and hexadecimal, so -1 also shows up as 4294967295
    // and 0xFFFFFFFF.
    EXPECT_NE(capture.Stdout().find("IMPLEMENTATION ERROR 929343: CPppConfigPktBase::GetOption(4294967295 [-1, 0xFFFFFFFF]): index error.  Investigate"),
              std::string::npos);
}

// The packet is a valid request without options, so the null list is the only possible cause of
// the error. It must be returned and logged, not dereferenced.
TEST(PppCfgOpt, ANullListIsReported) {
    TestDriver driver;
    auto frame = Received(driver, PPP_PROTOCOL_LCP, Hex("01 01 00 04"));
    auto* view = static_cast<CVekPppLcpPkt*>(frame->GetPppPacket());
    mivtest::LogCapture capture;
    EXPECT_EQ(view->GetConfigOptionData(nullptr), static_cast<std::uint32_t>(PIR_NullOutPointer));
    EXPECT_NE(capture.Stdout().find("IMPLEMENTATION ERROR 83832"), std::string::npos);
}

}  // namespace
