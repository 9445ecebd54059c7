// LCP and IPCP handling against frames a scripted peer sends: malformed and unexpected
// packets are discarded with their reasons while the link stays up; Max-Failure; the server's
// address assignment; Terminate-Requests; protocols the service does not speak.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OxaBoxPpp/vekPppDorv.h"
#include "tests/engine/Source/OxaBoxPpp/pppServiceTestSupport.h"
#include "tests/support/log_capture.h"

namespace {

using namespace ppptest;

const std::uint32_t kServerIp = Ipv4(10, 64, 0, 1);
const std::uint32_t kClientIp = Ipv4(10, 64, 0, 2);

struct Malformed {
    const char* what;
    std::uint32_t protocol;  // 0: the bytes are the whole frame
    Bytes bytes;
    const char* reason;      // text of the discard line
    std::uint8_t answer;     // LCP code the client answers with, 0 none
};

// A linked pair in the network phase; frames go straight into the client.
TEST(MalformedFrames, AreDiscardedWithTheirReasonsAndTheLinkSurvives) {
    ServicePair pair;
    pair.server.info.configSettings.LocalOptions().IpAddress(true, kServerIp);
    pair.server.info.configSettings.PeerOptions().IpAddress(true, kClientIp);
    ASSERT_TRUE(pair.Start());
    ASSERT_TRUE(pair.WaitForNetwork());
    ASSERT_TRUE(pair.client.layer1.Drain());
    ASSERT_TRUE(pair.server.layer1.Drain());
    const std::uint32_t clientMagic = 0x11111111u;  // the client's, as the server sees it
    const std::uint32_t serverMagic = 0x22222222u;

    const Malformed cases[] = {
        {"LCP Length below its code's minimum", PPP_PROTOCOL_LCP, Hex("09 01 00 02"), "Frame is too short", 0},
        {"LCP Length beyond the bytes", PPP_PROTOCOL_LCP, Concat({Hex("09 02 00 20"), Be32(serverMagic)}),
         "Packet-length field length too long", 0},
        {"Echo-Request with a wrong magic number", PPP_PROTOCOL_LCP, MakePacket(LPC_EchoRequest, 3, Be32(clientMagic)),
         "LCP Magic Number field received was incorrect", 0},
        {"Echo-Request of 6 bytes", PPP_PROTOCOL_LCP, Hex("09 04 00 06 22 22"), "Frame is too short", 0},
        {"LCP Configure-Ack in the network phase", PPP_PROTOCOL_LCP, MakePacket(LPC_ConfigureAck, 0, {}),
         "The Config-Ack packet is being ignored", 0},
        {"LCP Configure-Nak that answers nothing", PPP_PROTOCOL_LCP, MakePacket(LPC_ConfigureNak, 77, Hex("01 04 05 dc")),
         "An implementation error has caused the problem.", 0},
        {"IPCP Configure-Ack that answers nothing", PPP_PROTOCOL_IPCP, MakePacket(LPC_ConfigureAck, 9, Hex("03 06 0a 40 00 02")),
         "Incorrect Config-Ack packet received", 0},
        {"Discard-Request", PPP_PROTOCOL_LCP, MakePacket(LPC_DiscardRequest, 5, Be32(serverMagic)),
         "LCP packet type not currently supported", LPC_CodeReject},
        {"an unknown LCP code", PPP_PROTOCOL_LCP, MakePacket(0x33, 5, {}), "LCP packet type not currently supported",
         LPC_CodeReject},
        {"IPv6CP, a protocol not spoken here", 0x8057, MakePacket(1, 1, {}), "Frame contained unsupported or unknown protocol",
         LPC_ProtocolReject},
        {"four bytes of garbage", 0, Hex("12 34 56 78"), "Frame contained unsupported or unknown protocol", LPC_ProtocolReject},
        {"CHAP Challenge with Value-Size 0", PPP_PROTOCOL_CHAP, Hex("01 01 00 06 00 aa"), "CHAP value size too low", 0},
        {"CHAP Challenge whose value runs past Length", PPP_PROTOCOL_CHAP, Hex("01 01 00 06 10 aa"),
         "CHAP value size too high", 0},
        {"PAP of three bytes", PPP_PROTOCOL_PAP, Hex("01 01 00"), "Frame is too short", 0},
        {"PAP request with Passwd-Length past Length", PPP_PROTOCOL_PAP, Hex("01 01 00 07 01 61 09"),
         "PAP Authenticate packet length mismatch", 0},
        {"PAP request although no PAP was agreed", PPP_PROTOCOL_PAP, Hex("01 01 00 06 00 00"),
         "The authentication protocol was not negotiated", 0},
        {"IP packet beyond the MRU", PPP_PROTOCOL_IP, Bytes(1600, 0x45), "Received frame was too long", 0},
        {"an empty frame", 0, Hex("ff 03"), "Frame is too short", 0},
    };

    std::uint32_t discarded = pair.client.service->RxFramesDiscarded();
    for (const Malformed& c : cases) {
        pair.client.layer1.Clear();
        mivtest::LogCapture log;
        if (c.protocol)
            pair.client.Receive(c.protocol, c.bytes);
        else
            pair.client.ReceiveRaw(c.bytes);
        const std::string out = log.Stdout();
        EXPECT_EQ(pair.client.service->RxFramesDiscarded(), ++discarded) << c.what;
        EXPECT_NE(out.find("PPP Client => Discarding frame"), std::string::npos) << c.what << "\n" << out;
        EXPECT_NE(out.find(c.reason), std::string::npos) << c.what << "\n" << out;
        const auto answers = pair.client.layer1.Written(PPP_PROTOCOL_LCP);
        if (c.answer) {
            ASSERT_EQ(answers.size(), 1u) << c.what;
            EXPECT_EQ(answers[0].Code(), c.answer) << c.what;
        } else {
            EXPECT_TRUE(answers.empty()) << c.what;
        }
        EXPECT_TRUE(pair.client.layer3.Last().layer2Open) << c.what;
        EXPECT_EQ(pair.client.service->GetCurPppPhase(), PPP_PHASE_NetworkLayer) << c.what;
    }
    ASSERT_TRUE(pair.client.layer1.Drain());

    // The link still carries IP both ways and answers Echo-Requests.
    const Bytes ip = Hex("45 00 00 14 00 00 00 00 40 00 00 00 0a 40 00 02 0a 40 00 01");
    pair.server.service->SendL2Frame(ip.data(), static_cast<std::uint32_t>(ip.size()), PPP_PROTOCOL_IP);
    EXPECT_TRUE(pair.client.layer3.WaitForPackets(1));
    ASSERT_TRUE(pair.server.service->SendHeartbeatEchoRequest());
    EXPECT_TRUE(WaitFor([&] { return pair.server.service->EchoReplyReceived(); }));
    EXPECT_EQ(pair.server.service->RxFramesDiscarded(), 0u) << "the server took every answer";
}

// The server assigns what its peer set holds: after Max-Failure (5) Naks the sixth answer
// that would be a Nak is a Reject, which carries the option as the peer sent it.
TEST(Ipcp, TheSixthNakBecomesARejectOfTheOptionAsSent) {
    TestService server(false);
    server.info.configSettings.PeerOptions().IpAddress(true, kClientIp);
    ASSERT_TRUE(server.Start());
    server.Receive(PPP_PROTOCOL_LCP, MakePacket(LPC_ConfigureRequest, 1, Concat({{0x05, 0x06}, Be32(0x33333333)})));
    Bytes ack = server.layer1.Written(PPP_PROTOCOL_LCP, LPC_ConfigureRequest)[0].bytes;
    ack[0] = LPC_ConfigureAck;
    server.Receive(PPP_PROTOCOL_LCP, ack);
    ASSERT_EQ(server.service->GetCurPppPhase(), PPP_PHASE_NetworkLayer);

    for (std::uint8_t id = 1; id <= 6; ++id)
        server.Receive(PPP_PROTOCOL_IPCP, MakePacket(LPC_ConfigureRequest, id, Hex("03 06 00 00 00 00")));
    std::vector<Packet> answers;
    for (const Packet& p : server.layer1.Written(PPP_PROTOCOL_IPCP))
        if (p.Code() != LPC_ConfigureRequest) answers.push_back(p);
    ASSERT_EQ(answers.size(), 6u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(answers[i].Code(), LPC_ConfigureNak);
        EXPECT_EQ(ToHex(answers[i].bytes), "03 0" + std::to_string(i + 1) + " 00 0a 03 06 0a 40 00 02");
    }
    EXPECT_EQ(ToHex(answers[5].bytes), "04 06 00 0a 03 06 00 00 00 00");
}

// Without an address to assign, a request for 0.0.0.0 is rejected; with one it is Nak'd with
// it; a non-zero address is accepted as asked.
TEST(Ipcp, TheServerAssignsOnlyWhatItHas) {
    struct Case {
        bool configured;
        Bytes request;
        const char* answer;
    } cases[] = {{false, Hex("03 06 00 00 00 00"), "04 01 00 0a 03 06 00 00 00 00"},
                 {true, Hex("03 06 00 00 00 00"), "03 01 00 0a 03 06 0a 40 00 02"},
                 {false, Hex("03 06 0a 00 00 07"), "02 01 00 0a 03 06 0a 00 00 07"},
                 {true, Hex("02 06 00 2d 0f 01"), "04 01 00 0a 02 06 00 2d 0f 01"}};
    for (const Case& c : cases) {
        TestService server(false);
        if (c.configured) server.info.configSettings.PeerOptions().IpAddress(true, kClientIp);
        ASSERT_TRUE(server.Start());
        server.Receive(PPP_PROTOCOL_LCP, MakePacket(LPC_ConfigureRequest, 1, Concat({{0x05, 0x06}, Be32(0x33333333)})));
        Bytes ack = server.layer1.Written(PPP_PROTOCOL_LCP, LPC_ConfigureRequest)[0].bytes;
        ack[0] = LPC_ConfigureAck;
        server.Receive(PPP_PROTOCOL_LCP, ack);
        server.Receive(PPP_PROTOCOL_IPCP, MakePacket(LPC_ConfigureRequest, 1, c.request));
        std::vector<Packet> answers;
        for (const Packet& p : server.layer1.Written(PPP_PROTOCOL_IPCP))
            if (p.Code() != LPC_ConfigureRequest) answers.push_back(p);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(ToHex(answers[0].bytes), c.answer) << ToHex(c.request);
    }
}

// A Terminate-Request in the network phase is acknowledged and ends the link; one without
// data says so in the log.
TEST(Lcp, TerminateRequestEndsTheLink) {
    for (bool withData : {false, true}) {
        ServicePair pair;
        pair.server.info.configSettings.PeerOptions().IpAddress(true, kClientIp);
        ASSERT_TRUE(pair.Start());
        ASSERT_TRUE(pair.WaitForNetwork());
        ASSERT_TRUE(pair.client.layer1.Drain());
        ASSERT_TRUE(pair.server.layer1.Drain());
        pair.client.layer1.StopCarrier();
        pair.client.layer1.Clear();
        mivtest::LogCapture log;
        const std::string text = "User request";
        pair.client.Receive(PPP_PROTOCOL_LCP,
                            MakePacket(LPC_TerminateRequest, 0x55, withData ? Bytes(text.begin(), text.end()) : Bytes{}));
        const std::string out = log.Stdout();
        EXPECT_NE(out.find(withData ? "Data: 'User request'  (bytes: 55 73 65 72" : "Data: '<No data sent>'  (bytes: )"),
                  std::string::npos)
            << out;
        const auto acks = pair.client.layer1.Written(PPP_PROTOCOL_LCP, LPC_TerminateAck);
        ASSERT_EQ(acks.size(), 1u);
        EXPECT_EQ(acks[0].Id(), 0x55);
        EXPECT_EQ(pair.client.service->GetCurFsaState(), FSA_STATE_Stopped);
        EXPECT_EQ(pair.client.service->GetCurPppPhase(), PPP_PHASE_LinkEstablishment);
        EXPECT_TRUE(pair.client.layer3.WaitForLayer2Open(false));
    }
}

// Protocols out of their phase: IPCP before the network phase (15), IP before layer 2 is
// open (14); an unknown protocol is only discarded during termination.
TEST(Lcp, FramesOutOfTheirPhase) {
    TestService s(true);
    ASSERT_TRUE(s.Start());
    mivtest::LogCapture log;
    s.Receive(PPP_PROTOCOL_IPCP, MakePacket(LPC_ConfigureRequest, 1, {}));
    s.Receive(PPP_PROTOCOL_IP, Hex("45 00 00 14"));
    const std::string out = log.Stdout();
    EXPECT_NE(out.find("PPP was not in NCP phase"), std::string::npos) << out;
    EXPECT_NE(out.find("Layer 2 was not open"), std::string::npos) << out;
    EXPECT_EQ(s.service->RxFramesDiscarded(), 2u);

    // Closing: phase 2, the unknown protocol draws no Protocol-Reject.
    s.service->OpenLayer2(false);
    ASSERT_EQ(s.service->GetCurPppPhase(), PPP_PHASE_LinkTermination);
    s.layer1.Clear();
    s.Receive(0x8057, MakePacket(1, 1, {}));
    EXPECT_TRUE(s.layer1.Written(PPP_PROTOCOL_LCP, LPC_ProtocolReject).empty());
    EXPECT_EQ(s.service->RxFramesDiscarded(), 3u);
}

// A Configure-Ack with a wrong identifier but the options of the request is accepted with a
// warning; one with other options is not.
TEST(Lcp, ConfigureAckIsCheckedAgainstTheRequest) {
    TestService s(true);
    ASSERT_TRUE(s.Start());
    Bytes ack = s.layer1.Written(PPP_PROTOCOL_LCP, LPC_ConfigureRequest)[0].bytes;
    ack[0] = LPC_ConfigureAck;
    Bytes changed = ack;
    changed.back() ^= 1;
    s.Receive(PPP_PROTOCOL_LCP, changed);
    EXPECT_EQ(s.service->GetCurFsaState(), FSA_STATE_ReqSent);
    EXPECT_EQ(s.service->RxFramesDiscarded(), 1u);
    ack[1] ^= 0x10;
    mivtest::LogCapture log;
    s.Receive(PPP_PROTOCOL_LCP, ack);
    EXPECT_NE(log.Stdout().find("Config-Ack did not contain correct ID"), std::string::npos);
    EXPECT_EQ(s.service->GetCurFsaState(), FSA_STATE_AckRcvd);
}

// A Nak adopts the suggested values; a Reject drops the option from the next request.
TEST(Lcp, NakAndRejectAdjustTheNextRequest) {
    TestService s(true);
    ASSERT_TRUE(s.Start());
    auto request = s.layer1.Written(PPP_PROTOCOL_LCP, LPC_ConfigureRequest)[0];
    EXPECT_EQ(ToHex(request.bytes.data() + 4, request.bytes.size() - 4), "02 06 00 00 00 00 05 06 11 11 11 11");
    // pppd's PPPoE side rejects the ACCM and Naks an MRU it wants.
    s.Receive(PPP_PROTOCOL_LCP, MakePacket(LPC_ConfigureReject, request.Id(), Hex("02 06 00 00 00 00")));
    request = s.layer1.Written(PPP_PROTOCOL_LCP, LPC_ConfigureRequest).back();
    EXPECT_EQ(ToHex(request.bytes.data() + 4, request.bytes.size() - 4), "05 06 11 11 11 11");
    s.Receive(PPP_PROTOCOL_LCP, MakePacket(LPC_ConfigureNak, request.Id(), Hex("01 04 05 d4")));
    request = s.layer1.Written(PPP_PROTOCOL_LCP, LPC_ConfigureRequest).back();
    EXPECT_EQ(ToHex(request.bytes.data() + 4, request.bytes.size() - 4), "01 04 05 d4 05 06 11 11 11 11");
    // A Nak with the wrong identifier changes nothing.
    s.Receive(PPP_PROTOCOL_LCP, MakePacket(LPC_ConfigureNak, static_cast<std::uint8_t>(request.Id() + 1), Hex("01 04 01 00")));
    EXPECT_EQ(s.service->RxQ().Mru(0), 1492u);
}

}  // namespace
