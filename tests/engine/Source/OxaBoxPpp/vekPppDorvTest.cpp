// The PPP layer-2 service: two services in one process (client and server over a layer 1 of
// the test) and one service against a peer scripted by the test.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "MD5Digest.h"
#include "OxaBoxPpp/vekPppChapHosts.h"
#include "OxaBoxPpp/vekPppDorv.h"
#include "platform/files/private_folder.h"
#include "tests/support/temp_folders.h"
#include "tests/engine/Source/OxaBoxPpp/pppServiceTestSupport.h"
#include "tests/support/log_capture.h"

namespace {

using namespace ppptest;

const std::uint32_t kServerIp = Ipv4(10, 64, 0, 1);
const std::uint32_t kClientIp = Ipv4(10, 64, 0, 2);
const std::uint32_t kDns1 = Ipv4(10, 64, 0, 53);

// The server of conduit B: its own address, and the address and first DNS server it assigns.
void ConfigureServer(TestService& server) {
    server.info.configSettings.LocalOptions().IpAddress(true, kServerIp);
    server.info.configSettings.PeerOptions().IpAddress(true, kClientIp);
    server.info.configSettings.PeerOptions().PrimaryDns(true, kDns1);
}

// A private folder for the CHAP host file, for one test.
class PrivateFolder {
public:
    std::string Read(const char* name) {
        std::string content;
        pf::ReadPrivateFile(name, &content);
        return content;
    }

private:
    mivtest::TempFolders m_folders{"miv-ppp", {{"MIV_PRIVATE_DIR", "private"}}, false};
};

class ServicePairTest : public testing::TestWithParam<bool> {};

// A client and a server reach the network phase: the client asks for address 0 and two DNS
// servers 0; the server rejects the second DNS server (it has none to give), then Naks the
// address and the first DNS server with its own values, and acknowledges them.
TEST_P(ServicePairTest, ReachTheNetworkPhaseWithTheAddressesExchanged) {
    ServicePair pair(GetParam());
    ConfigureServer(pair.server);
    ASSERT_TRUE(pair.Start());
    ASSERT_TRUE(pair.WaitForNetwork());

    const PppIpConfig client = pair.client.Ip();
    EXPECT_EQ(client.localAddress, kClientIp);
    EXPECT_EQ(client.peerAddress, kServerIp);
    EXPECT_EQ(client.primaryDns, kDns1);
    EXPECT_EQ(client.secondaryDns, CPppOptionSet::kAddressNotSet);
    const PppIpConfig server = pair.server.Ip();
    EXPECT_EQ(server.localAddress, kServerIp);
    EXPECT_EQ(server.peerAddress, kClientIp);
    EXPECT_EQ(server.primaryDns, kDns1);

    // The client's IPCP requests: {0, 0, 0}, then {0, 0}, then the assigned values.
    const auto requests = pair.client.layer1.Written(PPP_PROTOCOL_IPCP, LPC_ConfigureRequest);
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(ToHex(requests[0].bytes.data() + 4, requests[0].bytes.size() - 4),
              "03 06 00 00 00 00 81 06 00 00 00 00 83 06 00 00 00 00");
    EXPECT_EQ(ToHex(requests[1].bytes.data() + 4, requests[1].bytes.size() - 4), "03 06 00 00 00 00 81 06 00 00 00 00");
    EXPECT_EQ(ToHex(requests[2].bytes.data() + 4, requests[2].bytes.size() - 4), "03 06 0a 40 00 02 81 06 0a 40 00 35");
    const auto answers = pair.server.layer1.Written(PPP_PROTOCOL_IPCP);
    std::vector<int> codes;
    for (const Packet& p : answers)
        if (p.Code() != LPC_ConfigureRequest) codes.push_back(p.Code());
    EXPECT_EQ(codes, (std::vector<int>{LPC_ConfigureReject, LPC_ConfigureNak, LPC_ConfigureAck}));

    // IP packets travel both ways.
    const Bytes ip = Hex("45 00 00 1c 00 01 00 00 40 11 00 00 0a 40 00 02 0a 40 00 01 12 34 56 78 00 08 00 00");
    pair.client.service->SendL2Frame(ip.data(), static_cast<std::uint32_t>(ip.size()), PPP_PROTOCOL_IP);
    ASSERT_TRUE(pair.server.layer3.WaitForPackets(1));
    EXPECT_EQ(pair.server.layer3.Packets()[0], ip);
    pair.server.service->SendL2Frame(ip.data(), static_cast<std::uint32_t>(ip.size()), PPP_PROTOCOL_IP);
    ASSERT_TRUE(pair.client.layer3.WaitForPackets(1));

    // The LCP values survive the IPCP Ack: the peer's Echo-Requests keep being answered.
    for (TestService* side : {&pair.client, &pair.server}) {
        ASSERT_TRUE(side->service->SendHeartbeatEchoRequest());
        EXPECT_TRUE(WaitFor([&] { return side->service->EchoReplyReceived(); })) << "no Echo-Reply";
    }
    EXPECT_EQ(pair.client.service->TxQ().MagicNumber(), 0x22222222u);
    EXPECT_EQ(pair.server.service->TxQ().MagicNumber(), 0x11111111u);
    EXPECT_EQ(pair.client.service->RxFramesDiscarded() + pair.server.service->RxFramesDiscarded(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Framing, ServicePairTest, testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Synchronous" : "Rfc1662"; });

// Closing sends an LCP Terminate-Request "Admin disconnect"; the server answers with a
// Terminate-Ack and both leave the network phase.
TEST(ServicePair, ClosingTerminatesTheLinkAtLcpLevel) {
    ServicePair pair;
    ConfigureServer(pair.server);
    pair.client.info.configSettings.WaitForTermAck(true, true);
    ASSERT_TRUE(pair.Start());
    ASSERT_TRUE(pair.WaitForNetwork());
    ASSERT_TRUE(pair.client.service->OpenLayer2(false));
    const auto requests = pair.client.layer1.Written(PPP_PROTOCOL_LCP, LPC_TerminateRequest);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(std::string(requests[0].bytes.begin() + 4, requests[0].bytes.end()), "Admin disconnect");
    EXPECT_EQ(pair.server.layer1.Written(PPP_PROTOCOL_LCP, LPC_TerminateAck).size(), 1u);
    EXPECT_TRUE(pair.server.layer3.WaitForLayer2Open(false));
    EXPECT_TRUE(WaitFor([&] { return pair.client.service->GetCurFsaState() == FSA_STATE_Closed; }));
}

// CHAP by the server: the client answers the Challenge with MD5 of the identifier, its secret
// and the challenge value, and the link comes up; a wrong secret fails with 0x84100003.
TEST(ServicePair, ChapAuthentication) {
    for (const char* password : {"right", "wrong"}) {
        ServicePair pair;
        ConfigureServer(pair.server);
        pair.server.RequireAuthentication(PPP_PROTOCOL_CHAP);
        pair.server.SetCredentials("guest", "right");
        pair.client.SetCredentials("guest", password);
        ASSERT_TRUE(pair.Start());
        if (std::string(password) == "right") {
            ASSERT_TRUE(pair.WaitForNetwork());
            EXPECT_EQ(pair.client.layer1.Written(PPP_PROTOCOL_CHAP, CHAP_Response).size(), 1u);
            EXPECT_EQ(pair.server.layer1.Written(PPP_PROTOCOL_CHAP, CHAP_Success).size(), 1u);
            EXPECT_EQ(pair.client.service->GetLastLinkResult(), OXAResult_NoError);
        } else {
            ASSERT_TRUE(WaitFor([&] { return pair.server.service->GetLastLinkResult() != OXAResult_NoError; }));
            EXPECT_EQ(pair.server.service->GetLastLinkResult(), OXAResult_PPPAuthenticationFailed);
            EXPECT_EQ(pair.server.layer1.Written(PPP_PROTOCOL_CHAP, CHAP_Failure).size(), 1u);
            ASSERT_TRUE(WaitFor([&] { return pair.client.service->GetLastLinkResult() != OXAResult_NoError; }));
            EXPECT_EQ(pair.client.service->GetLastLinkResult(), OXAResult_PPPAuthenticationFailed);
            // The failure ends the link with an LCP termination.
            EXPECT_TRUE(WaitFor([&] { return !pair.server.layer1.Written(PPP_PROTOCOL_LCP, LPC_TerminateRequest).empty(); }));
            EXPECT_FALSE(pair.client.layer3.Last().layer2Open);
        }
    }
}

// PAP: a PAP request of the server is first Nak'd once with CHAP; with PAP enforced on the
// client it is acknowledged and PAP runs.
TEST(ServicePair, PapOnlyWhenEnforced) {
    ServicePair pair;
    ConfigureServer(pair.server);
    pair.server.RequireAuthentication(PPP_PROTOCOL_PAP);
    pair.server.SetCredentials("guest", "secret");
    pair.client.SetCredentials("guest", "secret");
    pair.client.info.configSettings.ForceAuthentType(true, PPP_PROTOCOL_PAP);
    ASSERT_TRUE(pair.Start());
    ASSERT_TRUE(pair.WaitForNetwork());
    const auto requests = pair.client.layer1.Written(PPP_PROTOCOL_PAP, PAP_AuthenticateRequest);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(ToHex(requests[0].bytes.data() + 4, requests[0].bytes.size() - 4),
              "05 67 75 65 73 74 06 73 65 63 72 65 74");
    EXPECT_EQ(pair.server.layer1.Written(PPP_PROTOCOL_PAP, PAP_AuthenticateAck).size(), 1u);
    EXPECT_TRUE(pair.client.layer1.Written(PPP_PROTOCOL_LCP, LPC_ConfigureNak).empty());
}

TEST(ServicePair, PapRequestIsNakdOnceTowardsChap) {
    ServicePair pair;
    ConfigureServer(pair.server);
    pair.server.RequireAuthentication(PPP_PROTOCOL_PAP);
    pair.server.SetCredentials("guest", "secret");
    pair.client.SetCredentials("guest", "secret");
    ASSERT_TRUE(pair.Start());
    ASSERT_TRUE(pair.WaitForNetwork());
    const auto naks = pair.client.layer1.Written(PPP_PROTOCOL_LCP, LPC_ConfigureNak);
    ASSERT_EQ(naks.size(), 1u);
    EXPECT_EQ(ToHex(naks[0].bytes.data() + 4, naks[0].bytes.size() - 4), "03 05 c2 23 05");
    // The server took the suggestion: CHAP ran.
    EXPECT_EQ(pair.client.layer1.Written(PPP_PROTOCOL_CHAP, CHAP_Response).size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// One service against a peer scripted by the test.

constexpr std::uint32_t kPeerMagic = 0x0BADCAFEu;

class ScriptedPeer : public testing::Test {
protected:
    ScriptedPeer() : side(true) { side.SetCredentials("guest", "pass"); }

    // LCP both ways with the peer's options; the service's own request is acknowledged.
    void OpenLcp(const Bytes& peerOptions) {
        ASSERT_TRUE(side.Start());
        auto requests = side.layer1.Written(PPP_PROTOCOL_LCP, LPC_ConfigureRequest);
        ASSERT_EQ(requests.size(), 1u);
        Bytes ack = requests[0].bytes;
        ack[0] = LPC_ConfigureAck;
        side.Receive(PPP_PROTOCOL_LCP, ack);
        side.Receive(PPP_PROTOCOL_LCP, MakePacket(LPC_ConfigureRequest, 1, Concat({{0x05, 0x06}, Be32(kPeerMagic), peerOptions})));
        ASSERT_EQ(side.layer1.Written(PPP_PROTOCOL_LCP, LPC_ConfigureAck).size(), 1u);
    }
    // IPCP: the peer assigns the addresses.
    void OpenIpcp() {
        side.Receive(PPP_PROTOCOL_IPCP, MakePacket(LPC_ConfigureRequest, 1, Concat({{0x03, 0x06}, Be32(0x0A400001)})));
        auto requests = side.layer1.Written(PPP_PROTOCOL_IPCP, LPC_ConfigureRequest);
        ASSERT_FALSE(requests.empty());
        side.Receive(PPP_PROTOCOL_IPCP,
                     MakePacket(LPC_ConfigureNak, requests.back().Id(),
                                Concat({{0x03, 0x06}, Be32(0x0A400002), {0x81, 0x06}, Be32(0x0A400035), {0x83, 0x06},
                                        Be32(0x0A400036)})));
        requests = side.layer1.Written(PPP_PROTOCOL_IPCP, LPC_ConfigureRequest);
        Bytes ack = requests.back().bytes;
        ack[0] = LPC_ConfigureAck;
        side.Receive(PPP_PROTOCOL_IPCP, ack);
        ASSERT_TRUE(side.layer3.WaitForLayer2Open(true, 2000));
    }
    Bytes Challenge(std::uint8_t id, const std::string& name, const Bytes& value = Hex("01 02 03 04 05 06 07 08")) {
        Bytes data = {static_cast<std::uint8_t>(value.size())};
        data.insert(data.end(), value.begin(), value.end());
        data.insert(data.end(), name.begin(), name.end());
        return MakePacket(CHAP_Challenge, id, data);
    }
    // The Response the peer would give to the service's Challenge.
    Bytes ResponseTo(const Packet& challenge, const std::string& secret) {
        const std::uint8_t size = challenge.bytes[4];
        std::uint8_t digest[16];
        CVekPppChapPkt::ComputeResponseValue(challenge.Id(), reinterpret_cast<const std::uint8_t*>(secret.data()),
                                             static_cast<std::uint32_t>(secret.size()), challenge.bytes.data() + 5, size,
                                             digest);
        const std::string name = "peer";
        Bytes data(1 + 16 + name.size());
        data[0] = 16;
        std::copy(digest, digest + 16, data.begin() + 1);
        std::copy(name.begin(), name.end(), data.begin() + 17);
        return MakePacket(CHAP_Response, challenge.Id(), data);
    }

    ManualTimerClock clock;  // no restart timer fires unless a test moves the clock
    PrivateFolder folder;
    TestService side;
};

const Bytes kChapOption = {0x03, 0x05, 0xC2, 0x23, 0x05};

// The peer asks for CHAP; the Response is MD5(identifier, secret, value) with the user name,
// and the authenticator's name is in the CHAP host file once, however often it challenges.
TEST_F(ScriptedPeer, ChapResponseAndTheHostFile) {
    OpenLcp(kChapOption);
    EXPECT_EQ(side.service->GetCurPppPhase(), PPP_PHASE_Authentication);
    EXPECT_EQ(side.service->GetCurFsaState(), FSA_STATE_AckSent);

    side.Receive(PPP_PROTOCOL_CHAP, Challenge(0x21, "bras-test"));
    side.Receive(PPP_PROTOCOL_CHAP, Challenge(0x22, "bras-test"));
    const auto responses = side.layer1.Written(PPP_PROTOCOL_CHAP, CHAP_Response);
    ASSERT_EQ(responses.size(), 2u);
    std::uint8_t digest[16];
    const std::string secret = "pass";
    const Bytes value = Hex("01 02 03 04 05 06 07 08");
    CVekPppChapPkt::ComputeResponseValue(0x22, reinterpret_cast<const std::uint8_t*>(secret.data()), 4, value.data(), 8,
                                         digest);
    EXPECT_EQ(ToHex(responses[1].bytes), "02 22 00 1a 10 " + ToHex(digest, 16) + " 67 75 65 73 74");
    EXPECT_EQ(folder.Read(kPppChapHostsFileName), "bras-test\r\n");

    // Success for the latest Response opens the network phase.
    side.Receive(PPP_PROTOCOL_CHAP, MakePacket(CHAP_Success, 0x22, {}));
    EXPECT_EQ(side.service->GetCurPppPhase(), PPP_PHASE_NetworkLayer);
    EXPECT_FALSE(side.layer1.Written(PPP_PROTOCOL_IPCP, LPC_ConfigureRequest).empty());
}

// Names are cut to 79 characters, stop at a zero byte and lose their control characters.
TEST_F(ScriptedPeer, ChapHostNamesAreSanitised) {
    OpenLcp(kChapOption);
    side.Receive(PPP_PROTOCOL_CHAP, Challenge(1, std::string(200, 'n')));
    side.Receive(PPP_PROTOCOL_CHAP, Challenge(2, "evil\r\nServer: fake\x1b[1m"));
    side.Receive(PPP_PROTOCOL_CHAP, Challenge(3, std::string("stop\0here", 9)));
    EXPECT_EQ(folder.Read(kPppChapHostsFileName),
              std::string(79, 'n') + "\r\nevilServer: fake[1m\r\nstop\r\n");
    // The file is the user's alone.
    struct stat st {};
    ASSERT_EQ(::stat(pf::PrivateFilePath(kPppChapHostsFileName).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A peer that challenges without end, with ever new names, cannot grow the file past its bound;
// the names written before stay, each once, and a known name still counts as written.
TEST_F(ScriptedPeer, TheChapHostFileIsBounded) {
    OpenLcp(kChapOption);
    auto name = [](int i) {  // 70 characters: lines of 72 bytes
        std::string n = "bras-" + std::to_string(i);
        return n + std::string(70 - n.size(), 'x');
    };
    std::string expected;
    int i = 0;
    for (; expected.size() + 72 <= kPppChapHostsFileMax; ++i) {
        for (int repeat = 0; repeat < 2; ++repeat)
            side.Receive(PPP_PROTOCOL_CHAP, Challenge(static_cast<std::uint8_t>(i + repeat), name(i)));
        expected += name(i) + "\r\n";
    }
    for (int late = i; late < i + 50; ++late) side.Receive(PPP_PROTOCOL_CHAP, Challenge(9, name(late)));
    std::string content = folder.Read(kPppChapHostsFileName);
    EXPECT_LE(content.size(), kPppChapHostsFileMax);
    EXPECT_TRUE(content == expected) << content.size() << " bytes, " << expected.size() << " expected";
    EXPECT_TRUE(PppAppendChapHost(reinterpret_cast<const std::uint8_t*>(name(0).data()), 70));
    EXPECT_FALSE(PppAppendChapHost(reinterpret_cast<const std::uint8_t*>(name(i).data()), 70));
    content = folder.Read(kPppChapHostsFileName);
    EXPECT_TRUE(content == expected) << content.size() << " bytes, " << expected.size() << " expected";
}

// An empty password still answers: MD5 of the identifier and the value alone.
TEST_F(ScriptedPeer, ChapWithAnEmptyPassword) {
    side.SetCredentials("guest", "");
    OpenLcp(kChapOption);
    side.Receive(PPP_PROTOCOL_CHAP, Challenge(7, "bras"));
    const auto responses = side.layer1.Written(PPP_PROTOCOL_CHAP, CHAP_Response);
    ASSERT_EQ(responses.size(), 1u);
    MD5Digest md5;
    md5.Init();
    const std::uint8_t id = 7;
    md5.Update(&id, 1);
    const Bytes value = Hex("01 02 03 04 05 06 07 08");
    md5.Update(value.data(), 8);
    std::uint8_t digest[16];
    md5.Final(digest);
    EXPECT_EQ(ToHex(responses[0].bytes.data() + 5, 16), ToHex(digest, 16));
}

// A Failure records the peer's message and 0x84100003, and the link is terminated; a Success
// with a stale identifier is discarded (reason 22) and the phase goes on.
TEST_F(ScriptedPeer, ChapFailureAndStaleSuccess) {
    OpenLcp(kChapOption);
    side.Receive(PPP_PROTOCOL_CHAP, Challenge(4, "bras"));
    mivtest::LogCapture log;
    side.Receive(PPP_PROTOCOL_CHAP, MakePacket(CHAP_Success, 3, {}));
    EXPECT_NE(log.Stdout().find("CHAP packet ID did not match the ID of the Response sent"), std::string::npos);
    EXPECT_EQ(side.service->GetCurPppPhase(), PPP_PHASE_Authentication);
    EXPECT_EQ(side.service->RxFramesDiscarded(), 1u);

    const std::string message = "E=691 R=0 Authentication failure";
    side.Receive(PPP_PROTOCOL_CHAP, MakePacket(CHAP_Failure, 4, Bytes(message.begin(), message.end())));
    EXPECT_EQ(side.service->GetLastLinkResult(), OXAResult_PPPAuthenticationFailed);
    char text[256];
    side.service->GetAuthenticationFailureText(text, sizeof text);
    EXPECT_EQ(std::string(text), message);
    const auto terminate = side.layer1.Written(PPP_PROTOCOL_LCP, LPC_TerminateRequest);
    ASSERT_EQ(terminate.size(), 1u);
    EXPECT_EQ(side.service->GetCurPppPhase(), PPP_PHASE_LinkTermination);
}

// Both sides ask for CHAP: the network phase comes only after this side got Success and
// itself sent Success, in either order.
TEST_F(ScriptedPeer, MutualChapInBothOrders) {
    for (bool ownFirst : {true, false}) {
        TestService other(true);
        other.SetCredentials("guest", "pass");
        other.RequireAuthentication(PPP_PROTOCOL_CHAP);
        TestService& s = other;
        ASSERT_TRUE(s.Start());
        Bytes ack = s.layer1.Written(PPP_PROTOCOL_LCP, LPC_ConfigureRequest)[0].bytes;
        ack[0] = LPC_ConfigureAck;
        s.Receive(PPP_PROTOCOL_LCP, ack);
        s.Receive(PPP_PROTOCOL_LCP, MakePacket(LPC_ConfigureRequest, 1, Concat({{0x05, 0x06}, Be32(kPeerMagic), kChapOption})));
        const auto challenges = s.layer1.Written(PPP_PROTOCOL_CHAP, CHAP_Challenge);
        ASSERT_EQ(challenges.size(), 1u);
        EXPECT_EQ(challenges[0].bytes.size(), 19u) << "Value-Size 14, no name";
        EXPECT_EQ(s.service->GetCurFsaState(), FSA_STATE_ReqSent);

        auto peerResponds = [&] {
            s.Receive(PPP_PROTOCOL_CHAP, ResponseTo(challenges[0], "pass"));
            EXPECT_EQ(s.layer1.Written(PPP_PROTOCOL_CHAP, CHAP_Success).size(), 1u);
        };
        auto peerAuthenticates = [&] {
            s.Receive(PPP_PROTOCOL_CHAP, Challenge(0x30, "bras"));
            s.Receive(PPP_PROTOCOL_CHAP, MakePacket(CHAP_Success, 0x30, {}));
        };
        if (ownFirst) {
            peerAuthenticates();
            EXPECT_EQ(s.service->GetCurFsaState(), FSA_STATE_AckRcvd);
            EXPECT_EQ(s.service->GetCurPppPhase(), PPP_PHASE_Authentication);
            peerResponds();
        } else {
            // The peer answers this side's Challenge after this side sent its own Response.
            s.Receive(PPP_PROTOCOL_CHAP, Challenge(0x30, "bras"));
            peerResponds();
            EXPECT_EQ(s.service->GetCurFsaState(), FSA_STATE_AckSent);
            EXPECT_EQ(s.service->GetCurPppPhase(), PPP_PHASE_Authentication);
            s.Receive(PPP_PROTOCOL_CHAP, MakePacket(CHAP_Success, 0x30, {}));
        }
        EXPECT_EQ(s.service->GetCurPppPhase(), PPP_PHASE_NetworkLayer) << (ownFirst ? "own first" : "peer first");
        EXPECT_EQ(s.service->GetLastLinkResult(), OXAResult_NoError);
    }
}

// As authenticator: a Response must answer the outstanding Challenge (same identifier), and
// its value must be right; each Challenge carries a fresh random value.
TEST_F(ScriptedPeer, ChapAuthenticatorChecksTheResponse) {
    side.RequireAuthentication(PPP_PROTOCOL_CHAP);
    OpenLcp({});
    auto challenges = side.layer1.Written(PPP_PROTOCOL_CHAP, CHAP_Challenge);
    ASSERT_EQ(challenges.size(), 1u);
    EXPECT_EQ(side.service->GetCurFsaState(), FSA_STATE_AckRcvd) << "only this side authenticates";

    Bytes stale = ResponseTo(challenges[0], "pass");
    stale[1] ^= 0x55;
    side.Receive(PPP_PROTOCOL_CHAP, stale);
    EXPECT_TRUE(side.layer1.Written(PPP_PROTOCOL_CHAP, CHAP_Success).empty());
    EXPECT_EQ(side.service->RxFramesDiscarded(), 1u);

    // A resend of the Challenge (restart timer) carries the next identifier.
    clock.Advance(3000);
    challenges = side.layer1.Written(PPP_PROTOCOL_CHAP, CHAP_Challenge);
    ASSERT_EQ(challenges.size(), 2u);
    EXPECT_EQ(challenges[1].Id(), challenges[0].Id() + 1);
    EXPECT_EQ(Bytes(challenges[1].bytes.begin() + 5, challenges[1].bytes.end()),
              Bytes(challenges[0].bytes.begin() + 5, challenges[0].bytes.end()));
    side.Receive(PPP_PROTOCOL_CHAP, ResponseTo(challenges[1], "pass"));
    EXPECT_EQ(side.layer1.Written(PPP_PROTOCOL_CHAP, CHAP_Success).size(), 1u);
    EXPECT_EQ(side.service->GetCurPppPhase(), PPP_PHASE_NetworkLayer);

    // Another service's Challenge has another value.
    TestService other(true);
    other.RequireAuthentication(PPP_PROTOCOL_CHAP);
    ASSERT_TRUE(other.Start());
    Bytes ack = other.layer1.Written(PPP_PROTOCOL_LCP, LPC_ConfigureRequest)[0].bytes;
    ack[0] = LPC_ConfigureAck;
    other.Receive(PPP_PROTOCOL_LCP, ack);
    other.Receive(PPP_PROTOCOL_LCP, MakePacket(LPC_ConfigureRequest, 1, Concat({{0x05, 0x06}, Be32(kPeerMagic)})));
    const auto theirs = other.layer1.Written(PPP_PROTOCOL_CHAP, CHAP_Challenge);
    ASSERT_EQ(theirs.size(), 1u);
    EXPECT_NE(Bytes(theirs[0].bytes.begin() + 5, theirs[0].bytes.end()),
              Bytes(challenges[0].bytes.begin() + 5, challenges[0].bytes.end()));
}

TEST_F(ScriptedPeer, ChapAuthenticatorRefusesAWrongValue) {
    side.RequireAuthentication(PPP_PROTOCOL_CHAP);
    OpenLcp({});
    const auto challenges = side.layer1.Written(PPP_PROTOCOL_CHAP, CHAP_Challenge);
    ASSERT_EQ(challenges.size(), 1u);
    side.Receive(PPP_PROTOCOL_CHAP, ResponseTo(challenges[0], "guessed"));
    EXPECT_EQ(side.layer1.Written(PPP_PROTOCOL_CHAP, CHAP_Failure).size(), 1u);
    EXPECT_EQ(side.service->GetLastLinkResult(), OXAResult_PPPAuthenticationFailed);
    EXPECT_EQ(side.layer1.Written(PPP_PROTOCOL_LCP, LPC_TerminateRequest).size(), 1u);
}

// As PAP authenticator: empty fields pass only when the configured credentials are empty.
TEST_F(ScriptedPeer, PapAuthenticatorComparesBothFields) {
    struct Case {
        const char* user;
        const char* password;
        Bytes request;  // data after the header
        std::uint8_t answer;
    } cases[] = {
        {"guest", "pass", {5, 'g', 'u', 'e', 's', 't', 4, 'p', 'a', 's', 's'}, PAP_AuthenticateAck},
        {"guest", "pass", {5, 'g', 'u', 'e', 's', 't', 4, 'p', 'a', 's', 'x'}, PAP_AuthenticateNak},
        {"guest", "pass", {}, PAP_AuthenticateNak},
        {"", "", {}, PAP_AuthenticateAck},
        {"", "", {0, 0}, PAP_AuthenticateAck},
    };
    for (const Case& c : cases) {
        TestService s(false);
        s.SetCredentials(c.user, c.password);
        s.RequireAuthentication(PPP_PROTOCOL_PAP);
        ASSERT_TRUE(s.Start());
        s.Receive(PPP_PROTOCOL_LCP, MakePacket(LPC_ConfigureRequest, 1, Concat({{0x05, 0x06}, Be32(kPeerMagic)})));
        Bytes ack = s.layer1.Written(PPP_PROTOCOL_LCP, LPC_ConfigureRequest)[0].bytes;
        ack[0] = LPC_ConfigureAck;
        s.Receive(PPP_PROTOCOL_LCP, ack);
        ASSERT_EQ(s.service->GetCurPppPhase(), PPP_PHASE_Authentication);
        s.Receive(PPP_PROTOCOL_PAP, MakePacket(PAP_AuthenticateRequest, 9, c.request));
        const auto answers = s.layer1.Written(PPP_PROTOCOL_PAP);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].Code(), c.answer) << ToHex(c.request);
        EXPECT_EQ(answers[0].bytes.size(), 4u);
        EXPECT_EQ(answers[0].Id(), 9);
    }
}

// A PAP Ack with a stale identifier is discarded with reason 25 and the phase goes on.
TEST_F(ScriptedPeer, StalePapAckIsDiscarded) {
    side.info.configSettings.ForceAuthentType(true, PPP_PROTOCOL_PAP);
    OpenLcp({0x03, 0x04, 0xC0, 0x23});
    const auto requests = side.layer1.Written(PPP_PROTOCOL_PAP, PAP_AuthenticateRequest);
    ASSERT_EQ(requests.size(), 1u);
    mivtest::LogCapture log;
    side.Receive(PPP_PROTOCOL_PAP, MakePacket(PAP_AuthenticateAck, static_cast<std::uint8_t>(requests[0].Id() + 1), {}));
    EXPECT_NE(log.Stdout().find("PAP packet ID did not match the ID of the Response sent"), std::string::npos);
    EXPECT_EQ(side.service->GetCurPppPhase(), PPP_PHASE_Authentication);
    side.Receive(PPP_PROTOCOL_PAP, MakePacket(PAP_AuthenticateAck, requests[0].Id(), {0}));
    EXPECT_EQ(side.service->GetCurPppPhase(), PPP_PHASE_NetworkLayer);
}

// A CHAP frame that arrives in phase 1 while AckSent is taken as the lost Configure-Ack.
TEST_F(ScriptedPeer, ChapBeforeTheConfigureAckMeansTheAckWasLost) {
    ASSERT_TRUE(side.Start());
    side.Receive(PPP_PROTOCOL_LCP, MakePacket(LPC_ConfigureRequest, 1, Concat({{0x05, 0x06}, Be32(kPeerMagic), kChapOption})));
    ASSERT_EQ(side.service->GetCurFsaState(), FSA_STATE_AckSent);
    mivtest::LogCapture log;
    side.Receive(PPP_PROTOCOL_CHAP, Challenge(1, "bras"));
    EXPECT_NE(log.Stdout().find("Will assume the Config-Ack was lost"), std::string::npos);
    EXPECT_EQ(side.layer1.Written(PPP_PROTOCOL_CHAP, CHAP_Response).size(), 1u);
}

// The service's own edges.
TEST(Service, StartingTwiceKeepsTheFirstStart) {
    TestService s(true);
    ASSERT_TRUE(s.service->L2StartService(CDorvL2Driver::L2_StartService, &s.info));
    mivtest::LogCapture log;
    EXPECT_TRUE(s.service->L2StartService(CDorvL2Driver::L2_StartService, &s.info));
    EXPECT_NE(log.Stdout().find("Must Stop PPP Driver before Starting Services again."), std::string::npos);
}

TEST(Service, StartingWithoutALayer1StaysStopped) {
    TestService s(true);
    s.info.pL1Driver = nullptr;
    mivtest::LogCapture log;
    EXPECT_FALSE(s.service->L2StartService(CDorvL2Driver::L2_StartService, &s.info));
    EXPECT_FALSE(s.service->IsServiceStarted());
    EXPECT_NE(log.Stdout().find("need non-NULL pointers"), std::string::npos);
}

TEST(Service, ClosingANeverOpenedServiceReturnsAtOnce) {
    TestService s(true);
    ASSERT_TRUE(s.service->L2StartService(CDorvL2Driver::L2_StartService, &s.info));
    mivtest::DebugKey key(true);
    mivtest::LogCapture log;
    EXPECT_TRUE(s.service->OpenLayer2(false));
    EXPECT_NE(log.Stdout().find("Bypassing wait for Terminate Ack!"), std::string::npos);
    EXPECT_TRUE(s.layer1.Written().empty());
}

TEST(Service, NoServiceWithoutALayer3Client) {
    mivtest::LogCapture log;
    EXPECT_EQ(CDorvL2Driver::GetNewL2Driver(nullptr), nullptr);
    EXPECT_NE(log.Stdout().find("IMPLEMENTATION ERROR"), std::string::npos);
}

}  // namespace
