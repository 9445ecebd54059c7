// The L2TP box against the real xl2tpd (Debian), as LAC and as LNS, on the loopback of a network
// namespace of the test's own: our box sits on the engine's IP box (UDP 1701, 127.0.0.2 for our
// LAC, 127.0.0.1 for our LNS), xl2tpd on the other address with a stand-in for pppd that writes
// back whatever PPP frames reach it. tcpdump captures every message, so that the test sees what
// went over the wire and when.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "OxaBoxL2TP/oxaBoxL2TP.h"
#include "oxaBoxIPWin32.h"
#include "oxaConduit.h"
#include "oxaCore.h"
#include "oxaNames.h"
#include "tests/engine/Source/OxaBoxL2TP/l2tpTestSupport.h"
#include "tests/lab/l2tp/l2tpLab.h"
#include "tests/support/dns_lab.h"
#include "tests/support/icmp_forge.h"
#include "tests/support/netns.h"
#include "tests/support/temp_folders.h"

namespace {

using namespace std::chrono_literals;
using l2tplab::Message;
using Clock = std::chrono::steady_clock;

constexpr char kSecret[] = "lab-tunnel-secret";
const l2tptest::Bytes kLcp = {0xFF, 0x03, 0xC0, 0x21, 0x01, 0x01, 0x00, 0x0E, 0x01, 0x04,
                              0x05, 0xDC, 0x05, 0x06, 0x12, 0x34, 0x56, 0x78};

// Our end: IP box, L2TP box and a box above that records what comes up.
struct OurEnd {
    OurEnd(OXACore* core, bool lns, const char* secret, std::uint32_t authentication) : conduit(core, lns ? "lns" : "lac") {
        conduit.AddBox(ip);
        conduit.AddBox(box);
        conduit.AddBox(upper);
        ip->SetProperty(OXAProperty_IPProtocol, static_cast<OxaInt>(0));  // UDP
        ip->SetProperty(OXAProperty_IPLocalAddress, static_cast<OxaInt>(l2tplab::Loopback(lns ? 1 : 2)));
        ip->SetProperty(OXAProperty_IPLocalPort, static_cast<OxaInt>(1701));
        ip->SetProperty(OXAProperty_IPRemoteAddress, lns ? "127.0.0.2" : "127.0.0.1");
        ip->SetProperty(OXAProperty_IPRemotePort, static_cast<OxaInt>(1701));
        box->SetProperty(OXAProperty_L2TPIsNetworkServer, static_cast<OxaInt>(lns ? 1 : 0));
        box->SetProperty(OXAProperty_L2TPAuthentication, static_cast<OxaInt>(authentication));
        box->SetProperty(OXAProperty_L2TPChapSecret, secret);
    }
    ~OurEnd() { conduit.Close(); }
    std::int32_t CallState() {
        L2TPTunnelMgr::TunnelPtr tunnel = box->GetTunnelMgr().FindTunnel(0);
        L2TPCallMgr::CallPtr call = tunnel ? tunnel->GetCallMgr().FindCall(0) : nullptr;
        return call ? call->GetState() : -2;
    }
    std::string PeerHost() {
        char text[OXAPropertyStringSize] = {};
        box->GetProperty(OXAProperty_L2TPPeerHostName, text);
        return text;
    }
    // Writes a PPP frame and waits until it comes back from the stand-in behind xl2tpd; as a PPP
    // peer would, it writes the frame again each second until then, since xl2tpd drops what
    // comes before its pppd is running.
    bool Echoes(const l2tptest::Bytes& frame) {
        auto back = [&] {
            for (const auto& got : upper->Received())
                if (got == frame) return true;
            return false;
        };
        for (int attempt = 0; attempt < 20; ++attempt) {
            if (conduit.Write(frame.data(), static_cast<std::uint32_t>(frame.size())) != OXAResult_NoError) return false;
            if (l2tptest::WaitUntilTrue(back, std::chrono::seconds(1))) return true;
        }
        return false;
    }
    bool Broken() { return (box->GetState() & OXAObjectState_Broken) != 0; }
    OxaInt ErrorReports() {
        OxaInt value = -1;
        ip->GetProperty(OXAProperty_IPErrorReports, &value);
        return value;
    }

    OXAConduit conduit;
    OXABoxIP* ip = new OXABoxIP(nullptr);
    OXABoxL2TP* box = new OXABoxL2TP(nullptr);
    l2tptest::UpperSinkBox* upper = new l2tptest::UpperSinkBox;
};

// The messages that went from (fromLow) or to 127.0.0.1, of a type.
std::vector<Message> OfType(const std::vector<Message>& all, std::int32_t type, bool fromLow) {
    std::vector<Message> out;
    for (const Message& m : all)
        if (m.valid && m.control && m.type == type && m.fromLow == fromLow) out.push_back(m);
    return out;
}

// A case's test name: the letters and digits of what it is.
template <class Case>
std::string NameOfCase(const ::testing::TestParamInfo<Case>& info) {
    std::string name;
    for (const char* at = info.param.what; *at; ++at)
        if (std::isalnum(static_cast<unsigned char>(*at))) name += *at;
    return name;
}

class Xl2tpdBoxTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string missing = l2tplab::Missing();
        if (!missing.empty()) {
            if (std::getenv("CI")) FAIL() << "missing: " << missing;
            GTEST_SKIP() << "missing: " << missing;
        }
        m_folders = std::make_unique<mivtest::TempFolders>("miv-l2tpbox", std::initializer_list<mivtest::TempFolders::Variable>{},
                                                           false);
        m_lab = std::make_unique<l2tplab::Lab>(m_folders->Root(), kSecret);
        m_ns = std::make_unique<mivtest::NetNamespace>();
        ASSERT_TRUE(m_ns->Ok()) << m_ns->Error();
        ASSERT_TRUE(m_ns->AddAddress("lo", "127.0.0.2/8"));
        m_capture = std::make_unique<l2tplab::Capture>(*m_ns, m_folders->Root() + "/l2tp.pcap");
        ASSERT_TRUE(m_capture->Ok());
        m_core = OXACore::Create();
        ASSERT_NE(m_core, nullptr);
    }
    void TearDown() override {
        m_daemon.reset();
        m_capture.reset();
        m_ns.reset();
        if (m_core) OXACore::Release(m_core);
    }

    // xl2tpd as LNS on 127.0.0.1, listening.
    void StartLns(bool challenge, const std::string& secretsFile = "") {
        m_daemon = std::make_unique<l2tplab::Xl2tpd>(
            *m_ns, *m_lab, "lns",
            "[global]\nlisten-addr = 127.0.0.1\nport = 1701\nauth file = " + (secretsFile.empty() ? m_lab->secrets : secretsFile) +
                "\n[lns default]\nip range = 10.99.0.10-10.99.0.20\nlocal ip = 10.99.0.1\nhostname = xlns\n"
                "require authentication = no\nlength bit = yes\npppoptfile = " + m_lab->root + "/ppp.options\nchallenge = " +
                (challenge ? "yes" : "no") + "\n");
        ASSERT_TRUE(m_daemon->Ok());
        ASSERT_TRUE(m_daemon->Out().Wait("Listening on IP address 127.0.0.1")) << m_daemon->Out().Text();
    }
    // xl2tpd as LAC on 127.0.0.2, dialling our LNS at once (else when told to: "c t").
    void StartLac(bool challenge, const std::string& secretsFile = "", bool autodial = true) {
        m_daemon = std::make_unique<l2tplab::Xl2tpd>(
            *m_ns, *m_lab, "lac",
            "[global]\nlisten-addr = 127.0.0.2\nport = 1701\nauth file = " + (secretsFile.empty() ? m_lab->secrets : secretsFile) +
                "\n[lac t]\nlns = 127.0.0.1\nhostname = xlac\nautodial = " + (autodial ? "yes" : "no") +
                "\nredial = no\nlength bit = yes\ntx bps = 10000000\npppoptfile = " + m_lab->root +
                "/ppp.options\nchallenge = " + (challenge ? "yes" : "no") + "\n");
        ASSERT_TRUE(m_daemon->Ok());
    }
    // xl2tpd's LAC listens, told to dial only later ("c t"); a forged SCCRQ from its address and
    // port (for the peer's tunnel `forged`) takes our LNS's waiting tunnel, and xl2tpd receives
    // the SCCRP. The ID of the tunnel it took, from that SCCRP (0 when none came).
    std::uint16_t ForgedSCCRQBeforeXl2tpdDials(std::uint16_t forged) {
        StartLac(false, "", false);
        if (HasFatalFailure()) return 0;
        if (!m_daemon->Out().Wait("Listening on IP address 127.0.0.2")) {
            ADD_FAILURE() << Daemon();
            return 0;
        }
        if (!l2tplab::SendForged(l2tptest::ForgedSCCRQ(forged), 2, 1)) {
            ADD_FAILURE() << "the forged SCCRQ was not sent";
            return 0;
        }
        std::uint16_t taken = 0;
        if (!m_capture->WaitUntil([&](const std::vector<Message>& all) {
                for (const Message& m : OfType(all, L2TPMsg_SCCRP, true))
                    if (m.tunnel == forged) taken = m.assignedTunnel;
                return taken != 0;
            }))
            ADD_FAILURE() << Wire();
        return taken;
    }
    std::string OtherSecrets() {
        const std::string file = m_lab->root + "/other-secrets";
        l2tplab::WriteFile(file, "* * not-the-same-secret\n", 0600);
        return file;
    }
    void InNamespace(const std::function<void()>& body) { ASSERT_TRUE(m_ns->RunInThread(body)); }
    std::string Daemon() {
        if (!m_daemon) return "";
        m_daemon->Out().Poll();
        return m_daemon->Out().Text();
    }
    std::string Wire() {
        std::string out = l2tplab::Summary(m_capture->Messages());
        for (const Message& m : m_capture->Messages()) {
            out += "\n";
            char hex[4];
            for (auto b : m.bytes) { std::snprintf(hex, sizeof hex, "%02x", b); out += hex; }
        }
        return out;
    }

    std::unique_ptr<mivtest::TempFolders> m_folders;
    std::unique_ptr<l2tplab::Lab> m_lab;
    std::unique_ptr<mivtest::NetNamespace> m_ns;
    std::unique_ptr<l2tplab::Capture> m_capture;
    std::unique_ptr<l2tplab::Xl2tpd> m_daemon;
    OXACore* m_core = nullptr;
};

class Xl2tpdChallenge : public Xl2tpdBoxTest, public ::testing::WithParamInterface<bool> {};

// Our LAC sets up tunnel and call with xl2tpd's LNS (each challenging the other, or neither),
// carries PPP frames both ways, and closes with CDN, then StopCCN, each acknowledged.
TEST_P(Xl2tpdChallenge, OurLacReachesICCNWithXl2tpdsLnsAndClosesInOrder) {
    const bool challenge = GetParam();
    StartLns(challenge);
    InNamespace([&] {
        OurEnd lac(m_core, false, kSecret, challenge ? 2 : 4);
        ASSERT_EQ(lac.conduit.Open(), OXAResult_NoError) << Daemon() << Wire();
        EXPECT_EQ(lac.CallState(), L2TPState_ESTABLISHED);
        EXPECT_EQ(lac.PeerHost(), "xlns");
        ASSERT_TRUE(m_daemon->Out().Wait("Call established")) << Daemon();
        ASSERT_TRUE(lac.Echoes(kLcp)) << Wire() << Daemon();

        const auto start = Clock::now();
        EXPECT_EQ(lac.conduit.Close(), OXAResult_NoError);
        EXPECT_LT(Clock::now() - start, 5s);
        EXPECT_FALSE(lac.Broken());
    });
    // On the wire: ICCN from us; then our CDN, acknowledged, then our StopCCN, acknowledged.
    ASSERT_TRUE(m_capture->WaitUntil([](const std::vector<Message>& all) {
        const auto stops = OfType(all, L2TPMsg_StopCCN, false);
        if (stops.empty()) return false;
        for (const Message& m : all)
            if (m.fromLow && m.type == L2TPMsg_ZLB && m.at >= stops[0].at && m.nr == static_cast<std::uint16_t>(stops[0].ns + 1))
                return true;
        return false;
    })) << Wire() << Daemon();
    const auto all = m_capture->Messages();
    for (const Message& m : all) EXPECT_TRUE(m.valid) << Wire();
    const auto sccrq = OfType(all, L2TPMsg_SCCRQ, false);
    ASSERT_EQ(sccrq.size(), 1u) << Wire();
    EXPECT_EQ(sccrq[0].challengeLength, challenge ? 16u : 0u);
    const auto sccrp = OfType(all, L2TPMsg_SCCRP, true);
    ASSERT_EQ(sccrp.size(), 1u) << Wire();
    EXPECT_EQ(sccrp[0].responseLength, challenge ? 16u : 0u);
    EXPECT_EQ(sccrp[0].challengeLength, challenge ? 16u : 0u);
    const auto scccn = OfType(all, L2TPMsg_SCCCN, false);
    ASSERT_EQ(scccn.size(), 1u);
    EXPECT_EQ(scccn[0].responseLength, challenge ? 16u : 0u);
    ASSERT_EQ(OfType(all, L2TPMsg_ICCN, false).size(), 1u);
    const auto cdn = OfType(all, L2TPMsg_CDN, false);
    const auto stop = OfType(all, L2TPMsg_StopCCN, false);
    ASSERT_EQ(cdn.size(), 1u) << Wire();
    ASSERT_EQ(stop.size(), 1u) << Wire();
    EXPECT_LT(cdn[0].at, stop[0].at);
    bool cdnAcked = false;
    for (const Message& m : all)
        if (m.fromLow && m.control && m.at >= cdn[0].at && m.at <= stop[0].at &&
            static_cast<std::int16_t>(static_cast<std::uint16_t>(m.nr - cdn[0].ns)) > 0)
            cdnAcked = true;
    EXPECT_TRUE(cdnAcked) << Wire();
    EXPECT_EQ(OfType(all, L2TPMsg_StopCCN, true).size(), 0u);  // the close was ours alone
    EXPECT_TRUE(m_daemon->Out().Wait("Connection")) << Daemon();
}

// xl2tpd's LAC dials our LNS; xl2tpd reports the call established; frames go both ways; then
// xl2tpd hangs up, and our box learns why.
TEST_P(Xl2tpdChallenge, Xl2tpdsLacReachesCallEstablishedWithOurLns) {
    const bool challenge = GetParam();
    InNamespace([&] {
        OurEnd lns(m_core, true, kSecret, challenge ? 2 : 4);
        ASSERT_EQ(lns.conduit.Open(), OXAResult_NoError);
        StartLac(challenge);
        ASSERT_TRUE(m_daemon->Out().Wait("Call established")) << Daemon() << Wire();
        ASSERT_TRUE(l2tptest::WaitUntilTrue([&] { return lns.CallState() == L2TPState_ESTABLISHED; })) << Wire();
        EXPECT_EQ(lns.PeerHost(), "xlac");
        ASSERT_TRUE(lns.Echoes(kLcp)) << Wire();
        EXPECT_FALSE(lns.Broken());

        // xl2tpd hangs up: its StopCCN ends our only tunnel.
        ASSERT_TRUE(m_daemon->Control("d t\n"));
        ASSERT_TRUE(l2tptest::WaitUntilTrue([&] { return lns.Broken(); })) << Wire() << Daemon();
        EXPECT_TRUE(OxaFailed(lns.box->GetLastResult()));
    });
    // tcpdump writes what our box has read a moment later.
    ASSERT_TRUE(m_capture->WaitUntil([](const std::vector<Message>& all) { return !OfType(all, L2TPMsg_StopCCN, false).empty(); }))
        << Wire();
    const auto all = m_capture->Messages();
    const auto sccrp = OfType(all, L2TPMsg_SCCRP, true);
    ASSERT_EQ(sccrp.size(), 1u) << Wire();
    EXPECT_EQ(sccrp[0].responseLength, challenge ? 16u : 0u);
    EXPECT_EQ(sccrp[0].challengeLength, challenge ? 16u : 0u);
    EXPECT_EQ(OfType(all, L2TPMsg_ICRP, true).size(), 1u);
    EXPECT_EQ(OfType(all, L2TPMsg_StopCCN, false).size(), 1u) << Wire();
}

INSTANTIATE_TEST_SUITE_P(Authentication, Xl2tpdChallenge, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Challenge" : "None"; });

// With different secrets the tunnel is refused, whichever end finds out, and our box reports
// Broken at once.
TEST_F(Xl2tpdBoxTest, AWrongSecretIsRefusedAndOurLacIsBrokenAtOnce) {
    StartLns(true, OtherSecrets());
    InNamespace([&] {
        OurEnd lac(m_core, false, kSecret, 2);
        const auto start = Clock::now();
        const OXAResult opened = lac.conduit.Open();
        EXPECT_LT(Clock::now() - start, 5s);
        EXPECT_EQ(opened, OXAResult_OperationCancelled) << Wire() << Daemon();
        EXPECT_EQ(lac.box->GetLastResult(), OXAResult_OperationCancelled);
    });
    // We found xl2tpd's response wrong and said so.
    ASSERT_TRUE(m_capture->WaitUntil([](const std::vector<Message>& all) { return !OfType(all, L2TPMsg_StopCCN, false).empty(); }))
        << Wire();
    const auto stop = OfType(m_capture->Messages(), L2TPMsg_StopCCN, false);
    EXPECT_EQ(stop[0].resultCode, 2);
    EXPECT_EQ(stop[0].errorCode, 6);
    EXPECT_EQ(stop[0].resultText, "Bad AVP: Challenge Response");
}

// xl2tpd's refusal ends that attempt alone: our LNS acknowledges it, is not broken and waits
// for the next SCCRQ with a new tunnel, which xl2tpd with the right secret then gets.
TEST_F(Xl2tpdBoxTest, AWrongSecretIsRefusedByXl2tpdAndOurLnsWaitsForTheNextSCCRQ) {
    std::uint16_t attempt = 0;
    InNamespace([&] {
        OurEnd lns(m_core, true, kSecret, 4);
        ASSERT_EQ(lns.conduit.Open(), OXAResult_NoError);
        StartLac(true, OtherSecrets());
        // Our SCCRP answers xl2tpd's challenge with our secret; xl2tpd refuses it.
        ASSERT_TRUE(m_capture->WaitUntil([](const std::vector<Message>& all) { return !OfType(all, L2TPMsg_SCCRP, true).empty(); }))
            << Wire();
        const Message sccrp = OfType(m_capture->Messages(), L2TPMsg_SCCRP, true)[0];
        attempt = sccrp.assignedTunnel;
        L2TPTunnelMgr& tunnels = lns.box->GetTunnelMgr();
        ASSERT_TRUE(l2tptest::WaitUntilTrue([&] {
            const L2TPTunnelMgr::TunnelPtr waiting = tunnels.GetPendingTunnel();
            return waiting && waiting->GetLocalID() != attempt;
        })) << Wire() << Daemon();
        // tcpdump writes what our box has read a moment later.
        ASSERT_TRUE(m_capture->WaitUntil([](const std::vector<Message>& all) { return !OfType(all, L2TPMsg_StopCCN, false).empty(); }))
            << Wire();
        const auto stops = OfType(m_capture->Messages(), L2TPMsg_StopCCN, false);
        EXPECT_EQ(stops[0].tunnel, attempt);
        EXPECT_LT(stops[0].at - sccrp.at, 5.0);
        // Acknowledged at once, from the attempt's tunnel.
        ASSERT_TRUE(m_capture->WaitUntil([&](const std::vector<Message>& all) {
            for (const Message& m : all)
                if (m.fromLow && m.type == L2TPMsg_ZLB && m.at >= stops[0].at && m.nr == static_cast<std::uint16_t>(stops[0].ns + 1))
                    return true;
            return false;
        })) << Wire();
        EXPECT_FALSE(lns.Broken());
        EXPECT_EQ(lns.box->GetLastResult(), OXAResult_NoError);
        EXPECT_EQ(tunnels.GetSessionCount(), 0u);

        m_daemon.reset();
        StartLac(true);
        ASSERT_TRUE(m_daemon->Out().Wait("Call established")) << Daemon() << Wire();
        ASSERT_TRUE(l2tptest::WaitUntilTrue([&] { return lns.CallState() == L2TPState_ESTABLISHED; })) << Wire();
        EXPECT_FALSE(lns.Broken());
    });
    // The refused attempt got no SCCCN.
    for (const Message& m : OfType(m_capture->Messages(), L2TPMsg_SCCCN, false)) EXPECT_NE(m.tunnel, attempt) << Wire();
}

// A forged datagram on tunnel 0 (l2tptest::RefusedFirstMessages), from xl2tpd's own address and
// port before xl2tpd runs, is refused by our LNS; xl2tpd's LAC then gets its tunnel and call.
class Xl2tpdAfterARefusedMessage : public Xl2tpdBoxTest, public ::testing::WithParamInterface<l2tptest::RefusedFirst> {};

TEST_P(Xl2tpdAfterARefusedMessage, Xl2tpdsLacReachesCallEstablishedWithOurLns) {
    const l2tptest::RefusedFirst& c = GetParam();
    InNamespace([&] {
        OurEnd lns(m_core, true, kSecret, 4);
        ASSERT_EQ(lns.conduit.Open(), OXAResult_NoError);
        {
            const int forger = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(forger, 0);
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_port = htons(1701);
            from.sin_addr.s_addr = l2tplab::Loopback(2);
            sockaddr_in to = from;
            to.sin_addr.s_addr = l2tplab::Loopback(1);
            ASSERT_EQ(::bind(forger, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
            const l2tptest::Bytes datagram = c.Datagram();
            ASSERT_EQ(::sendto(forger, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                      static_cast<ssize_t>(datagram.size()));
            if (c.stopCCN) {
                // Our answer reaches the forger's port, not a closed one.
                std::uint8_t answer[1500];
                pollfd p{forger, POLLIN, 0};
                ASSERT_EQ(::poll(&p, 1, l2tplab::kWaitMs), 1) << Wire();
                const ssize_t n = ::recv(forger, answer, sizeof answer, 0);
                ASSERT_GT(n, 0);
                const l2tptest::Parsed stop = l2tptest::Parse(l2tptest::Bytes(answer, answer + n));
                EXPECT_EQ(stop.messageType, L2TPMsg_StopCCN);
            }
            ::close(forger);
        }
        StartLac(false);
        ASSERT_TRUE(m_daemon->Out().Wait("Call established")) << Daemon() << Wire();
        ASSERT_TRUE(l2tptest::WaitUntilTrue([&] { return lns.CallState() == L2TPState_ESTABLISHED; })) << Wire();
        EXPECT_EQ(lns.PeerHost(), "xlac");
        ASSERT_TRUE(lns.Echoes(kLcp)) << Wire();
        EXPECT_FALSE(lns.Broken());
    });
}

INSTANTIATE_TEST_SUITE_P(Forged, Xl2tpdAfterARefusedMessage, ::testing::ValuesIn(l2tptest::RefusedFirstMessages()),
                         NameOfCase<l2tptest::RefusedFirst>);

// A forged SCCRQ from xl2tpd's own address and port (a raw socket: xl2tpd listens there and has
// not dialled yet) takes our LNS's waiting tunnel; xl2tpd receives the SCCRP meant for it. xl2tpd's
// LAC, dialling then, is answered before the forged attempt's second retransmission, nothing more
// goes to the forged attempt, and xl2tpd reaches its call.
TEST_F(Xl2tpdBoxTest, Xl2tpdsLacIsAnsweredAtOnceAfterAForgedSCCRQWasTaken) {
    constexpr std::uint16_t kForged = 0x3333;
    InNamespace([&] {
        OurEnd lns(m_core, true, kSecret, 4);
        ASSERT_EQ(lns.conduit.Open(), OXAResult_NoError);
        ASSERT_NE(ForgedSCCRQBeforeXl2tpdDials(kForged), 0);
        ASSERT_TRUE(m_daemon->Control("c t\n"));
        ASSERT_TRUE(m_daemon->Out().Wait("Call established")) << Daemon() << Wire();
        ASSERT_TRUE(l2tptest::WaitUntilTrue([&] { return lns.CallState() == L2TPState_ESTABLISHED; })) << Wire();
        EXPECT_EQ(lns.PeerHost(), "xlac");
        ASSERT_TRUE(lns.Echoes(kLcp)) << Wire();
        EXPECT_FALSE(lns.Broken());
        EXPECT_EQ(lns.box->GetTunnelMgr().GetSessionCount(), 1u);
    });
    const auto all = m_capture->Messages();
    std::uint16_t genuine = 0;
    double asked = 0;
    for (const Message& m : OfType(all, L2TPMsg_SCCRQ, false))
        if (m.assignedTunnel != kForged) {
            genuine = m.assignedTunnel;
            asked = m.at;
            break;
        }
    ASSERT_NE(genuine, 0) << Wire();
    std::vector<std::pair<std::uint16_t, int>> ours;
    double answered = 0;
    for (const Message& m : all) {
        if (!m.valid || !m.control || !m.fromLow) continue;
        ours.emplace_back(m.tunnel, m.type);
        if (answered == 0 && m.type == L2TPMsg_SCCRP && m.tunnel == genuine) answered = m.at;
    }
    const l2tptest::AnswerOrder order = l2tptest::OrderOfAnswers(ours, kForged, genuine);
    EXPECT_TRUE(order.genuineAnswered) << order << Wire();
    EXPECT_GE(order.forgedSCCRPsBefore, 1) << order << Wire();
    EXPECT_LE(order.forgedSCCRPsBefore, 2) << order << Wire();
    EXPECT_FALSE(order.forgedStopCCNBefore) << order << Wire();
    EXPECT_EQ(order.toForgedAfter, 0) << order << Wire();
    RecordProperty("sccrp_after_sccrq_ms", static_cast<int>((answered - asked) * 1000));
}

// A forged SCCRQ from xl2tpd's address and port before xl2tpd runs takes our LNS's waiting
// tunnel; our SCCRP to it finds the port closed, and this host's own kernel answers with port
// unreachable. Our LNS goes on: xl2tpd's LAC, started then, is answered with the first SCCRP to
// its tunnel, before the forged attempt has run out, and reaches its call.
TEST_F(Xl2tpdBoxTest, Xl2tpdsLacIsAnsweredAfterItsClosedPortRefusedTheSCCRPToAForgedSCCRQ) {
    constexpr std::uint16_t kForged = 0x3333;
    InNamespace([&] {
        OurEnd lns(m_core, true, kSecret, 4);
        ASSERT_EQ(lns.conduit.Open(), OXAResult_NoError);
        const long refused = mivtest::RefusedUdpDatagrams();
        ASSERT_TRUE(l2tplab::SendForged(l2tptest::ForgedSCCRQ(kForged), 2, 1));
        ASSERT_TRUE(m_capture->WaitUntil([&](const std::vector<Message>& all) {
            return !OfType(all, L2TPMsg_SCCRP, true).empty() && mivtest::RefusedUdpDatagrams() > refused;
        })) << Wire();
        EXPECT_TRUE(l2tptest::WaitUntilTrue([&] { return lns.ErrorReports() >= 1; }));

        StartLac(false);
        ASSERT_TRUE(m_daemon->Out().Wait("Call established")) << Daemon() << Wire();
        ASSERT_TRUE(l2tptest::WaitUntilTrue([&] { return lns.CallState() == L2TPState_ESTABLISHED; })) << Wire();
        EXPECT_EQ(lns.PeerHost(), "xlac");
        ASSERT_TRUE(lns.Echoes(kLcp)) << Wire();
        EXPECT_FALSE(lns.Broken());
    });
    const auto all = m_capture->Messages();
    std::uint16_t genuine = 0;
    for (const Message& m : OfType(all, L2TPMsg_SCCRQ, false))
        if (m.assignedTunnel != kForged) genuine = m.assignedTunnel;
    ASSERT_NE(genuine, 0) << Wire();
    std::vector<std::pair<std::uint16_t, int>> ours;
    for (const Message& m : all)
        if (m.valid && m.control && m.fromLow) ours.emplace_back(m.tunnel, m.type);
    const l2tptest::AnswerOrder order = l2tptest::OrderOfAnswers(ours, kForged, genuine);
    EXPECT_TRUE(order.genuineAnswered) << order << Wire();
    EXPECT_FALSE(order.forgedStopCCNBefore) << order << Wire();
    EXPECT_EQ(order.toForgedAfter, 0) << order << Wire();
}

// A forged port unreachable for our LNS's 1701 -> 1701 under xl2tpd's established tunnel and
// call: our LNS's socket box reads it and goes on, our next Hello is acknowledged by xl2tpd and
// heard, and the call carries PPP frames both ways.
TEST_F(Xl2tpdBoxTest, AForgedPortUnreachableLeavesOurLnsServingXl2tpd) {
    InNamespace([&] {
        OurEnd lns(m_core, true, kSecret, 4);
        lns.box->SetProperty(OXAProperty_L2TPHelloTimer, static_cast<OxaInt>(1000));
        ASSERT_EQ(lns.conduit.Open(), OXAResult_NoError);
        StartLac(false);
        ASSERT_TRUE(m_daemon->Out().Wait("Call established")) << Daemon() << Wire();
        ASSERT_TRUE(l2tptest::WaitUntilTrue([&] { return lns.CallState() == L2TPState_ESTABLISHED; })) << Wire();
        ASSERT_TRUE(lns.Echoes(kLcp)) << Wire();

        const mivtest::QuotedDatagram quoted{l2tplab::Loopback(1), 1701, l2tplab::Loopback(2), 1701};
        ASSERT_TRUE(mivtest::SendIcmpError(mivtest::kIcmpUnreachable, mivtest::kIcmpPortUnreachable,
                                           l2tplab::Loopback(2), quoted));
        EXPECT_TRUE(l2tptest::WaitUntilTrue([&] { return lns.ErrorReports() == 1; })) << lns.ErrorReports();
        EXPECT_TRUE(l2tptest::HelloIsAcknowledged(*lns.box)) << Wire();
        const l2tptest::Bytes ipcp = {0xFF, 0x03, 0x80, 0x21, 0x01, 0x07, 0x00, 0x0A, 0x03, 0x06, 10, 99, 0, 30};
        ASSERT_TRUE(lns.Echoes(ipcp)) << Wire();
        EXPECT_EQ(lns.CallState(), L2TPState_ESTABLISHED);
        EXPECT_FALSE(lns.Broken());
    });
}

// A forged message for our LNS's waiting tunnel, by that tunnel's own ID
// (l2tptest::ToTheWaitingTunnelMessages), from xl2tpd's address and port before xl2tpd runs, is
// one for an unknown tunnel: our LNS reads it, answers nothing, and xl2tpd's LAC then gets its
// tunnel (the one that waited) and its call.
class Xl2tpdAfterAMessageToTheWaitingTunnel : public Xl2tpdBoxTest,
                                              public ::testing::WithParamInterface<l2tptest::ToTheWaitingTunnel> {};

TEST_P(Xl2tpdAfterAMessageToTheWaitingTunnel, Xl2tpdsLacReachesCallEstablishedWithOurLns) {
    const l2tptest::ToTheWaitingTunnel& c = GetParam();
    InNamespace([&] {
        OurEnd lns(m_core, true, kSecret, 4);
        ASSERT_EQ(lns.conduit.Open(), OXAResult_NoError);
        const L2TPTunnelMgr::TunnelPtr waiting = lns.box->GetTunnelMgr().GetPendingTunnel();
        const l2tptest::Bytes forged = c.DatagramFor(lns.box->GetTunnelMgr());
        ASSERT_FALSE(forged.empty());
        ASSERT_TRUE(l2tplab::SendForged(forged, 2, 1));
        // Every frame it reads leaves its result in the box: it has read this one before xl2tpd
        // sends anything.
        ASSERT_TRUE(l2tptest::WaitUntilTrue([&] { return lns.box->GetResult() != OXAResult_NoError; })) << Wire();
        EXPECT_EQ(lns.box->GetResult(), OXAResult_L2TPBadTunnelID);
        StartLac(false);
        ASSERT_TRUE(m_daemon->Out().Wait("Call established")) << Daemon() << Wire();
        ASSERT_TRUE(l2tptest::WaitUntilTrue([&] { return lns.CallState() == L2TPState_ESTABLISHED; })) << Wire();
        EXPECT_EQ(lns.box->GetTunnelMgr().FindTunnel(waiting->GetLocalID()), waiting);
        EXPECT_EQ(lns.PeerHost(), "xlac");
        ASSERT_TRUE(lns.Echoes(kLcp)) << Wire();
        EXPECT_FALSE(lns.Broken());
    });
    // Our LNS's first message is its SCCRP to xl2tpd's tunnel.
    const auto all = m_capture->Messages();
    const auto sccrq = OfType(all, L2TPMsg_SCCRQ, false);
    ASSERT_FALSE(sccrq.empty()) << Wire();
    for (const Message& m : all)
        if (m.fromLow) {
            EXPECT_EQ(m.type, L2TPMsg_SCCRP) << Wire();
            EXPECT_EQ(m.tunnel, sccrq.back().assignedTunnel) << Wire();
            break;
        }
}

INSTANTIATE_TEST_SUITE_P(Forged, Xl2tpdAfterAMessageToTheWaitingTunnel,
                         ::testing::ValuesIn(l2tptest::ToTheWaitingTunnelMessages()),
                         NameOfCase<l2tptest::ToTheWaitingTunnel>);

// The tunnel that an SCCRQ took hears only the address and port our LNS is set to: its UDP
// socket is connected to them, so a message for that tunnel from another address, or from
// another port of that address, never reaches the box. A forged SCCRQ from xl2tpd's address and
// port takes the waiting tunnel; Hellos for that attempt with Ns 2 from 127.0.0.3 and Ns 3 from
// 127.0.0.2:1702 change nothing of it: the Hello with Ns 1 that follows from xl2tpd's address
// and port is acknowledged with Nr 2 and nothing waits behind it (had either come through, the
// first would have been processed after it, the second kept on the wait queue). xl2tpd's LAC
// then dials and reaches its call.
TEST_F(Xl2tpdBoxTest, AnAttemptHearsNothingFromAnotherAddressOrPort) {
    constexpr std::uint16_t kForged = 0x3333;
    InNamespace([&] {
        OurEnd lns(m_core, true, kSecret, 4);
        ASSERT_EQ(lns.conduit.Open(), OXAResult_NoError);
        const std::uint16_t attempt = ForgedSCCRQBeforeXl2tpdDials(kForged);
        ASSERT_NE(attempt, 0);
        ASSERT_TRUE(l2tplab::SendForged(l2tptest::Hello(attempt, 2, 1), 3, 1));
        ASSERT_TRUE(l2tplab::SendForged(l2tptest::Hello(attempt, 3, 1), 2, 1, 1701, 1702));
        ASSERT_TRUE(l2tplab::SendForged(l2tptest::Hello(attempt, 1, 1), 2, 1));
        // Our first message to the attempt's peer that acknowledges more than its SCCRQ.
        Message acked;
        ASSERT_TRUE(m_capture->WaitUntil([&](const std::vector<Message>& all) {
            for (const Message& m : all)
                if (m.valid && m.control && m.fromLow && m.tunnel == kForged && m.nr != 1) {
                    acked = m;
                    return true;
                }
            return false;
        })) << Wire();
        EXPECT_EQ(acked.nr, 2) << Wire();
        const L2TPTunnelMgr::TunnelPtr taken = lns.box->GetTunnelMgr().FindTunnel(attempt);
        ASSERT_TRUE(taken);
        EXPECT_EQ(taken->GetNrCount(), 2u);
        {
            OXAMutexLock lock(taken->GetWaitQueueLock());
            EXPECT_TRUE(taken->GetReceiveWaitQueue().IsEmpty());
        }

        ASSERT_TRUE(m_daemon->Control("c t\n"));
        ASSERT_TRUE(m_daemon->Out().Wait("Call established")) << Daemon() << Wire();
        ASSERT_TRUE(l2tptest::WaitUntilTrue([&] { return lns.CallState() == L2TPState_ESTABLISHED; })) << Wire();
        EXPECT_EQ(lns.PeerHost(), "xlac");
        EXPECT_FALSE(lns.Broken());
    });
    // The Hellos from elsewhere went over the wire; nothing of ours acknowledged them.
    std::size_t elsewhere = 0;
    for (const l2tplab::Datagram& d : l2tplab::UdpDatagrams(l2tplab::ReadFile(m_folders->Root() + "/l2tp.pcap")))
        elsewhere += d.source == 0x7F000003u;
    EXPECT_GE(elsewhere, 1u) << Wire();
    for (const Message& m : m_capture->Messages()) {
        if (m.valid && m.control && m.fromLow && m.tunnel == kForged) {
            EXPECT_LE(m.nr, 2) << Wire();
        }
    }
}

// Our box's Hellos are acknowledged by xl2tpd; when xl2tpd stops answering (it is stopped, not
// gone: its socket stays, nothing comes back), the box sends its Hello six times, 2, 3, 5, 8
// and 8 s apart, and gives up 8 s after the last: 34 s after the first, with NoPeerResponse.
TEST_F(Xl2tpdBoxTest, OurHellosAreAcknowledgedAndAVanishedPeerIsGivenUp) {
    StartLns(false);
    InNamespace([&] {
        OurEnd lac(m_core, false, kSecret, 4);
        lac.box->SetProperty(OXAProperty_L2TPHelloTimer, static_cast<OxaInt>(1000));
        lac.box->SetProperty(OXAProperty_DARETimeoutOpen, static_cast<OxaInt>(30));
        ASSERT_EQ(lac.conduit.Open(), OXAResult_NoError) << Daemon() << Wire();
        // A Hello of ours, and xl2tpd's acknowledgement of it.
        ASSERT_TRUE(m_capture->WaitUntil([](const std::vector<Message>& all) {
            const auto hellos = OfType(all, L2TPMsg_Hello, false);
            if (hellos.empty()) return false;
            for (const Message& m : all)
                if (m.fromLow && m.at >= hellos[0].at && m.nr == static_cast<std::uint16_t>(hellos[0].ns + 1)) return true;
            return false;
        })) << Wire();

        ASSERT_EQ(::kill(m_daemon->Pid(), SIGSTOP), 0);
        const auto stopped = Clock::now();
        ASSERT_TRUE(l2tptest::WaitUntilTrue([&] { return lac.Broken(); }, 120s)) << Wire();
        const auto gaveUp = Clock::now() - stopped;
        EXPECT_EQ(lac.box->GetLastResult(), OXAResult_L2TPNoPeerResponse);
        ::kill(m_daemon->Pid(), SIGCONT);
        // The first unanswered Hello goes within 1 s of the stop; 34 s after it the box gives up.
        EXPECT_GE(gaveUp, 34s);
        EXPECT_LT(gaveUp, 60s);
    });
    // The last Hello went out six times, with one number.
    const auto hellos = OfType(m_capture->Messages(), L2TPMsg_Hello, false);
    ASSERT_GE(hellos.size(), 6u) << Wire();
    const Message& last = hellos.back();
    std::vector<double> times;
    for (const Message& m : hellos)
        if (m.ns == last.ns) times.push_back(m.at);
    ASSERT_EQ(times.size(), 6u) << Wire();
    const double gaps[] = {2, 3, 5, 8, 8};
    for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], gaps[i - 1] - 0.05) << i;
}

// xl2tpd's own Hello, 60 s after the tunnel went quiet, is acknowledged by our box within its
// L2TPSendZLBTimer, and xl2tpd does not send it again. xl2tpd sends again after 1 s, the
// default of that timer: the test gives the box half of it, so that the acknowledgement comes
// clearly before.
TEST_F(Xl2tpdBoxTest, Xl2tpdsHelloIsAcknowledgedInTime) {
    StartLns(false);
    InNamespace([&] {
        OurEnd lac(m_core, false, kSecret, 4);
        lac.box->SetProperty(OXAProperty_L2TPSendZLBTimer, static_cast<OxaInt>(500));
        ASSERT_EQ(lac.conduit.Open(), OXAResult_NoError) << Daemon() << Wire();
        ASSERT_TRUE(m_capture->WaitUntil(
            [](const std::vector<Message>& all) {
                const auto hellos = OfType(all, L2TPMsg_Hello, true);
                if (hellos.empty()) return false;
                for (const Message& m : all)
                    if (!m.fromLow && m.control && m.at >= hellos[0].at && m.nr == static_cast<std::uint16_t>(hellos[0].ns + 1))
                        return true;
                return false;
            },
            120000))
            << Wire();
        EXPECT_FALSE(lac.Broken());
    });
    const auto all = m_capture->Messages();
    const auto hellos = OfType(all, L2TPMsg_Hello, true);
    ASSERT_FALSE(hellos.empty());
    double acked = 0;
    for (const Message& m : all)
        if (!m.fromLow && m.control && m.at >= hellos[0].at && m.nr == static_cast<std::uint16_t>(hellos[0].ns + 1)) {
            acked = m.at;
            break;
        }
    EXPECT_GE(acked - hellos[0].at, 0.45);  // the ZLB waits its delay for a message to ride on
    EXPECT_LT(acked - hellos[0].at, 1.0);
    std::size_t copies = 0;
    for (const Message& m : hellos) copies += m.ns == hellos[0].ns;
    EXPECT_EQ(copies, 1u) << Wire();
}

// A forged SCCRQ (tunnel 0, Ns 0, one Assigned Tunnel ID) every 200 ms from xl2tpd's own address
// and port (a raw socket) to our box, from when the call is up until xl2tpd's Hello, 60 s after
// the tunnel went quiet, has been answered, and for 40 s at least. Our box acknowledges the Hello
// within its ZLB delay (0.5 s here: xl2tpd sends again after 1 s), xl2tpd never sends a Hello
// twice, and tunnel and call live on. Our LNS against xl2tpd's LAC, and our LAC against
// xl2tpd's LNS, the product's road to a concentrator.
struct Xl2tpdRoad {
    const char* what;
    bool xl2tpdIsLns;
};

void PrintTo(const Xl2tpdRoad& road, std::ostream* out) { *out << road.what; }

class Xl2tpdUnderAForgedStream : public Xl2tpdBoxTest, public ::testing::WithParamInterface<Xl2tpdRoad> {};

TEST_P(Xl2tpdUnderAForgedStream, Xl2tpdsHellosAreAcknowledgedInTime) {
    const Xl2tpdRoad& road = GetParam();
    const bool fromLow = road.xl2tpdIsLns;  // xl2tpd's messages come from 127.0.0.1
    // xl2tpd's Hellos and, for each, our first message that acknowledges it (none: at 0).
    const auto hellosAndAcks = [fromLow](const std::vector<Message>& all) {
        std::vector<std::pair<Message, double>> out;
        for (const Message& hello : OfType(all, L2TPMsg_Hello, fromLow)) {
            double acked = 0;
            for (const Message& m : all)
                if (m.valid && m.control && m.fromLow != fromLow && m.at >= hello.at &&
                    static_cast<std::int16_t>(static_cast<std::uint16_t>(m.nr - hello.ns)) > 0) {
                    acked = m.at;
                    break;
                }
            out.emplace_back(hello, acked);
        }
        return out;
    };
    if (road.xl2tpdIsLns) StartLns(false);
    InNamespace([&] {
        OurEnd ours(m_core, !road.xl2tpdIsLns, kSecret, 4);
        ours.box->SetProperty(OXAProperty_L2TPSendZLBTimer, static_cast<OxaInt>(500));
        ASSERT_EQ(ours.conduit.Open(), OXAResult_NoError) << Daemon() << Wire();
        if (!road.xl2tpdIsLns) StartLac(false);
        ASSERT_TRUE(m_daemon->Out().Wait("Call established")) << Daemon() << Wire();
        ASSERT_TRUE(l2tptest::WaitUntilTrue([&] { return ours.CallState() == L2TPState_ESTABLISHED; })) << Wire();

        const std::uint8_t theirs = road.xl2tpdIsLns ? 1 : 2;
        const std::uint8_t us = road.xl2tpdIsLns ? 2 : 1;
        std::atomic<std::uint32_t> forged{0};
        l2tptest::EveryPeriod stream(200ms, [&] {
            if (l2tplab::SendForged(l2tptest::ForgedSCCRQ(), theirs, us)) forged.fetch_add(1);
        });

        const auto start = Clock::now();
        // Until the first Hello is answered after 40 s of the stream, or a Hello goes twice, or
        // our box breaks.
        const bool done = m_capture->WaitUntil(
            [&](const std::vector<Message>& all) {
                if (ours.Broken()) return true;
                const auto hellos = hellosAndAcks(all);
                for (std::size_t i = 1; i < hellos.size(); ++i)
                    if (hellos[i].first.ns == hellos[i - 1].first.ns) return true;
                return !hellos.empty() && hellos[0].second != 0 && Clock::now() - start >= 40s;
            },
            150000);
        stream.Stop();
        ASSERT_TRUE(done) << Wire() << Daemon();
        EXPECT_FALSE(ours.Broken()) << Wire() << Daemon();
        EXPECT_EQ(ours.CallState(), L2TPState_ESTABLISHED);
        EXPECT_GE(forged.load(), 200u);
        EXPECT_TRUE(l2tptest::WaitUntilTrue([&] { return ours.box->GetStrayFrames(OXABoxL2TP::kStraySCCRQ) >= forged.load(); }))
            << ours.box->GetStrayFrames(OXABoxL2TP::kStraySCCRQ) << " of " << forged.load();
        ASSERT_TRUE(ours.Echoes(kLcp)) << Wire();
    });
    const auto hellos = hellosAndAcks(m_capture->Messages());
    ASSERT_FALSE(hellos.empty()) << Wire();
    for (std::size_t i = 0; i < hellos.size(); ++i) {
        const auto& [hello, acked] = hellos[i];
        if (i > 0) {
            EXPECT_NE(hello.ns, hellos[i - 1].first.ns) << "xl2tpd sent its Hello again";
        }
        if (i + 1 == hellos.size() && acked == 0) continue;  // sent as the test ended
        ASSERT_NE(acked, 0) << "Hello " << hello.ns;
        EXPECT_GE(acked - hello.at, 0.45) << "Hello " << hello.ns;  // the ZLB waits its delay for a message to ride on
        EXPECT_LT(acked - hello.at, 1.0) << "Hello " << hello.ns;
    }
}

INSTANTIATE_TEST_SUITE_P(Roads, Xl2tpdUnderAForgedStream,
                         ::testing::Values(Xl2tpdRoad{"our LNS and xl2tpd's LAC", false},
                                           Xl2tpdRoad{"our LAC and xl2tpd's LNS", true}),
                         [](const ::testing::TestParamInfo<Xl2tpdRoad>& info) {
                             return info.param.xl2tpdIsLns ? std::string("Xl2tpdIsLns") : std::string("Xl2tpdIsLac");
                         });

}  // namespace
