// The PPP box and service against real PPP peers in the lab: Debian's pppoe-server with pppd as
// the access concentrator (a PPPoE session up to IPCP, CHAP by default, PAP when forced, a wrong
// secret, keep-alive echoes, the close), and pppd as a dial-up client on a serial line against
// the service as server with RFC 1662 framing.
//
// Below the PPP box sits a small box of this test over the PPPoE session itself (the PPPoE
// box of the engine takes its place in the connect test's conduit A).
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "OxaBoxPpp/oxaBoxPPP.h"
#include "OxaBoxPpp/vekPppChapHosts.h"
#include "PPPoE/PPPoESession.h"
#include "oxaConduit.h"
#include "platform/files/private_folder.h"
#include "tests/engine/Source/oxaTestBoxes.h"
#include "tests/support/temp_folders.h"
#include "tests/support/pppoe_lab.h"
#include "tests/support/uml_lab.h"

using namespace std::chrono_literals;
namespace lab = mivtest::lab;

namespace {

constexpr auto kBootTimeout = 45s;
constexpr std::uint32_t kSessionBoxType = 0x0420F600u;
// The guest login of the connect test: 58 characters, empty password.
const std::string kGuestLogin = "vekdsl1/dsl.adl.guest.00010002000300040005DE0006.0001.test";

std::uint32_t Ipv4(const char* text) {
    unsigned a, b, c, d;
    std::sscanf(text, "%u.%u.%u.%u", &a, &b, &c, &d);
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b),
                                   static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(d)};
    std::uint32_t value;
    std::memcpy(&value, bytes, 4);
    return value;
}

int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A PPPoE session in connect mode as the box below the PPP box: payloads go up on the
// session thread, a PADT breaks the conduit.
class SessionBox : public OXABox {
public:
    explicit SessionBox(std::string service) : OXABox(kSessionBoxType, nullptr), m_service(std::move(service)) {}
    ~SessionBox() override { Close(); }

    OXAResult Open() override {
        m_session = std::make_unique<CPPPoESession>(0);
        if (!m_session->IsInitialised()) return Fail();
        m_session->SetServiceName(m_service.c_str(), static_cast<int>(m_service.size()));
        m_session->SetCallback(&SessionBox::Data, this);
        if (!m_session->StartSession()) return Fail();
        SetState(OXAObjectState_Open, false);
        return OXAResult_NoError;
    }
    OXAResult Close() override {
        if (m_session) {
            m_session->StopSession();
            m_session.reset();
        }
        SetState(OXAObjectState_Closed, false);
        return OXAResult_NoError;
    }
    OXAResult Write(const void* buffer, std::uint32_t length) override {
        if (!m_session || !m_session->SendDataDown(buffer, static_cast<int>(length))) return OXAResult_PPPoeWriteError;
        return OXAResult_NoError;
    }
    // Session frames sent so far.
    std::uint32_t FramesSent() { return m_session ? m_session->GetSessionStats()->framesSent : 0; }

    OXAResult ReadPtr(void*& data, std::uint32_t& length) override {
        if (!m_pending) {
            length = 0;
            return OXAResult_NoObjectsAvailable;
        }
        data = const_cast<void*>(m_pending);
        length = m_pendingLength;
        m_pending = nullptr;
        return OXAResult_NoError;
    }

private:
    OXAResult Fail() {
        const OXAResult result = m_session->GetLastResult();
        m_session.reset();
        return OxaFailed(result) ? result : OXAResult_PPPoeOpenError;
    }
    static void Data(int kind, const void* data, int length, void* user) {
        auto* self = static_cast<SessionBox*>(user);
        if (kind == PPPoEDataKind_Terminated) {
            // As the PPPoE box does: the box, and with it the conduit, is broken.
            self->SetState(self->GetState() | OXAObjectState_Broken, false);
            self->Notify(0, OXAResult_ConduitBroken, OXAResult_PPPoEReceivedPADT, true);
            return;
        }
        self->m_pending = data;
        self->m_pendingLength = static_cast<std::uint32_t>(length);
        self->Notify(0, OXAResult_IncomingDataAvailable, length, false);
        self->m_pending = nullptr;
    }

    std::string m_service;
    std::unique_ptr<CPPPoESession> m_session;
    const void* m_pending = nullptr;
    std::uint32_t m_pendingLength = 0;
};

// Conduit A: the session box and the PPP box as client, with a recording callback.
struct ConduitA {
    ConduitA() : conduit(nullptr, "A") {
        session = new SessionBox("vek-dsl");
        conduit.AddBox(session);
        ppp = new OXABoxPPP(nullptr);
        conduit.AddBox(ppp);
        recorder.Attach(&conduit);
        ppp->SetProperty(OXAProperty_PPPIsSynchronous, 1);
    }
    ~ConduitA() {
        conduit.Close();
        conduit.SetProperty(OXAProperty_ConduitCallback, 0);
    }
    OxaInt Get(std::uint32_t id) {
        OxaInt value = 0;
        EXPECT_EQ(ppp->GetProperty(id, &value), OXAResult_NoError);
        return value;
    }
    std::vector<OxaInt> BrokenReports() {
        std::vector<OxaInt> out;
        for (const auto& r : recorder.Reports())
            if (r.box == ppp && r.result == OXAResult_ConduitBroken) out.push_back(r.parameter);
        return out;
    }

    OXAConduit conduit;
    SessionBox* session;
    OXABoxPPP* ppp;
    oxatest::Recorder recorder;
};

// The namespaces and the access concentrator of one test.
class PppLab : public testing::Test {
protected:

    lab::GuestConfig Concentrator(lab::Auth auth, const std::string& secret) {
        lab::GuestConfig cfg;
        cfg.name = "lab-bras";
        cfg.role = lab::Role::AccessConcentrator;
        cfg.interface = "lab-ac";
        cfg.ac.acName = "VEK-LAB-BRAS";
        cfg.ac.serviceNames = {"vek-dsl"};
        cfg.ac.auth = auth;
        cfg.ac.authenticatorName = "bras-test";
        cfg.ac.secrets = {{kGuestLogin, "*", secret, "*"}};
        cfg.ac.msDns = {"10.64.0.53"};
        cfg.ac.localIp = "10.64.0.1";
        cfg.ac.remoteIpStart = "10.64.0.2";
        cfg.ac.lcpEchoInterval = 2;
        cfg.ac.lcpEchoFailure = 3;
        return cfg;
    }

    // Boots the concentrator on the far end of the client namespace's veth.
    bool Boot(const lab::GuestConfig& cfg) {
        if (!client.Ok() || !acSide.Ok()) return Failed("namespaces: " + client.Error() + acSide.Error());
        if (!client.AddVethPair("lab-host", "lab-ac", &acSide)) return Failed("veth pair");
        if (!lab::SilenceIpv6(client, {"lab-host"}) || !lab::SilenceIpv6(acSide, {"lab-ac"})) return Failed("ipv6");
        std::string error;
        ac = lab::Guest::Boot(acSide, cfg, &error);
        if (!ac || !ac->WaitReady(kBootTimeout, &error)) return Failed(error);
        return true;
    }
    bool Failed(const std::string& why) {
        ADD_FAILURE() << why;
        return false;
    }
    std::string PppdLog() { return ac ? ac->ReadOutput("pppd.log").value_or("") : ""; }

    mivtest::PrivateRuntime runtime;
    mivtest::NetNamespace client;
    mivtest::NetNamespace acSide;
    std::unique_ptr<lab::Guest> ac;
    mivtest::TempFolders m_private{"miv-ppplab", {{"MIV_PRIVATE_DIR", "private"}}, false};
};

// CHAP by default: the session reaches IPCP with the addresses and DNS server the server
// assigns, the CHAP host file names the authenticator, the link stays up on the server's 2 s
// echoes, and closing sends an LCP Terminate-Request.
TEST_F(PppLab, ChapReachesIpcpStaysUpAndClosesCleanly) {
    MIV_LAB_REQUIRE();
    ASSERT_TRUE(Boot(Concentrator(lab::Auth::Chap, "")));
    ASSERT_TRUE(client.RunInThread([&] {
        ConduitA a;
        a.ppp->SetProperty(OXAProperty_PPPUserName, kGuestLogin.c_str());
        a.ppp->SetProperty(OXAProperty_PPPPassword, "");
        ASSERT_EQ(a.conduit.Open(), OXAResult_NoError) << PppdLog() << ac->Diagnostics();
        EXPECT_EQ(a.Get(OXAProperty_PPPMyIPAddress), Ipv4("10.64.0.2"));
        EXPECT_EQ(a.Get(OXAProperty_PPPPeerIPAddress), Ipv4("10.64.0.1"));
        EXPECT_EQ(a.Get(OXAProperty_PPPPeerDNS1), Ipv4("10.64.0.53"));
        EXPECT_EQ(a.Get(OXAProperty_PPPMTU), 1492u) << "pppd's MRU over PPPoE";

        std::string hosts;
        EXPECT_TRUE(pf::ReadPrivateFile(kPppChapHostsFileName, &hosts));
        EXPECT_EQ(hosts, "bras-test\r\n");

        // 20 s of pppd's Echo-Requests every 2 s, three unanswered of which would end it. The
        // link is idle otherwise: what this side sends now are the Echo-Replies. (pppd does not
        // log echoes once the link runs.)
        const std::uint32_t sentBefore = a.session->FramesSent();
        std::this_thread::sleep_for(20s);
        EXPECT_EQ(a.ppp->GetState(), OXAObjectState_Open);
        EXPECT_TRUE(a.BrokenReports().empty());
        EXPECT_GE(a.session->FramesSent() - sentBefore, 8u);
        const std::string log = PppdLog();
        EXPECT_NE(log.find("sent [LCP EchoReq"), std::string::npos) << log;
        EXPECT_EQ(Count(log, "No response to"), 0) << log;

        ASSERT_EQ(a.conduit.Close(), OXAResult_NoError);
        EXPECT_EQ(a.ppp->GetState(), OXAObjectState_Closed);
    }));
    auto up = ac->WaitForEvent("ip-up", 5s);
    ASSERT_TRUE(up) << ac->Diagnostics();
    EXPECT_EQ(up->Field("remote"), "10.64.0.2");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (PppdLog().find("rcvd [LCP TermReq") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    const std::string log = PppdLog();
    EXPECT_NE(log.find("rcvd [LCP TermReq"), std::string::npos) << log;
    EXPECT_NE(log.find("Admin disconnect"), std::string::npos) << log;
}

// PAP when the box enforces it.
TEST_F(PppLab, ForcedPapWorks) {
    MIV_LAB_REQUIRE();
    ASSERT_TRUE(Boot(Concentrator(lab::Auth::Pap, "pap-secret")));
    ASSERT_TRUE(client.RunInThread([&] {
        ConduitA a;
        a.ppp->SetProperty(OXAProperty_PPPUserName, kGuestLogin.c_str());
        a.ppp->SetProperty(OXAProperty_PPPPassword, "pap-secret");
        a.ppp->SetProperty(OXAProperty_PPPForceAuthentType, 0xC023);
        ASSERT_EQ(a.conduit.Open(), OXAResult_NoError) << PppdLog() << ac->Diagnostics();
        EXPECT_EQ(a.Get(OXAProperty_PPPMyIPAddress), Ipv4("10.64.0.2"));
    }));
    const std::string log = PppdLog();
    EXPECT_NE(log.find("rcvd [PAP AuthReq"), std::string::npos) << log;
    std::string hosts;
    EXPECT_FALSE(pf::ReadPrivateFile(kPppChapHostsFileName, &hosts)) << hosts;
}

// Without the enforcement the client answers pppd's PAP request with its one-time suggestion
// of CHAP, and a PAP-only pppd gives up on it.
TEST_F(PppLab, PapIsRefusedUnlessForced) {
    MIV_LAB_REQUIRE();
    ASSERT_TRUE(Boot(Concentrator(lab::Auth::Pap, "pap-secret")));
    ASSERT_TRUE(client.RunInThread([&] {
        ConduitA a;
        a.ppp->SetProperty(OXAProperty_PPPUserName, kGuestLogin.c_str());
        a.ppp->SetProperty(OXAProperty_PPPPassword, "pap-secret");
        EXPECT_TRUE(OxaFailed(a.conduit.Open()));
    }));
    const std::string log = PppdLog();
    EXPECT_NE(log.find("rcvd [LCP ConfNak"), std::string::npos) << log;
}

// A wrong secret fails with PPPAuthenticationFailed.
TEST_F(PppLab, AWrongSecretFailsWithAuthenticationFailed) {
    MIV_LAB_REQUIRE();
    ASSERT_TRUE(Boot(Concentrator(lab::Auth::Chap, "right")));
    ASSERT_TRUE(client.RunInThread([&] {
        ConduitA a;
        a.ppp->SetProperty(OXAProperty_PPPUserName, kGuestLogin.c_str());
        a.ppp->SetProperty(OXAProperty_PPPPassword, "wrong");
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(a.conduit.Open(), OXAResult_PPPAuthenticationFailed) << PppdLog();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 19s) << "the PADT should end the open early";
    }));
}

// ---------------------------------------------------------------------------------------------
// pppd dialling in over a serial line: the service as server with RFC 1662 framing.

// Layer 1 on the host end of the guest's serial line.
class SerialLine : public CDorvL1Driver {
public:
    explicit SerialLine(int fd) : m_fd(fd) {}
    ~SerialLine() override { Stop(); }
    void Start(CDorvL2Driver* service) {
        m_service = service;
        m_reader = std::thread([this] { Read(); });
    }
    void Stop() {
        m_stop = true;
        if (m_reader.joinable()) m_reader.join();
    }
    bool L1Control(std::uint32_t, const PppL1StartRecord*) override { return true; }
    bool RequestL1(bool) override { return true; }
    bool GetL1Status(bool* up) override {
        if (up) *up = true;
        return true;
    }
    bool WriteL1Data(const std::uint8_t* data, std::uint32_t length) override {
        std::lock_guard<std::mutex> lock(m_writeLock);
        while (length > 0) {
            const ssize_t n = ::write(m_fd, data, length);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) {
                    pollfd p{m_fd, POLLOUT, 0};
                    ::poll(&p, 1, 100);
                    continue;
                }
                return false;
            }
            data += n;
            length -= static_cast<std::uint32_t>(n);
        }
        return true;
    }
    void GetDriverInfo(PppDriverInfo*) override {}

private:
    void Read() {
        std::uint8_t buffer[4096];
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n > 0) m_service->ReceiveL1Data(buffer, static_cast<std::uint32_t>(n));
            if (n == 0) std::this_thread::sleep_for(10ms);
        }
    }
    int m_fd;
    CDorvL2Driver* m_service = nullptr;
    std::atomic<bool> m_stop{false};
    std::mutex m_writeLock;
    std::thread m_reader;
};

class Status : public CDorvL3Driver {
public:
    void L2StatusChanged(const PppDriverStatus& status, CDorvL2Driver*) override { open = status.layer2Open != 0; }
    void L2PacketReceived(CVekPppFrame*, CDorvL2Driver*, const std::uint8_t*, std::uint32_t) override { ++packets; }
    std::atomic<bool> open{false};
    std::atomic<int> packets{0};
};

TEST(PppLabDialup, PppdAcceptsOurRfc1662FramingAndTakesTheAssignedAddresses) {
    MIV_LAB_REQUIRE();
    lab::GuestConfig cfg;
    cfg.name = "lab-dialer";
    cfg.role = lab::Role::DialupClient;
    cfg.dialup.user = "dialer";
    cfg.dialup.password = "unused";
    std::string error;
    auto guest = lab::Guest::Boot(nullptr, cfg, &error);
    ASSERT_TRUE(guest) << error;
    ASSERT_TRUE(guest->WaitReady(kBootTimeout, &error)) << error;

    Status status;
    SerialLine line(guest->SerialFd());
    std::unique_ptr<CVekPppDorv> server(static_cast<CVekPppDorv*>(CDorvL2Driver::GetNewL2Driver(&status)));
    PppStartupInfo info;
    info.isClient = 0;
    info.pL1Driver = &line;
    CPppOptionSet& local = info.configSettings.LocalOptions();
    local.MagicNumber(true, 0x5EC0DE01u);
    local.Accm(true, 0);
    local.AddrCtrlFieldCompression(0, true, true);
    local.ProtocolFieldCompression(0, true, true);
    local.IpAddress(true, Ipv4("10.99.0.1"));
    info.configSettings.PeerOptions().IpAddress(true, Ipv4("10.99.0.2"));
    info.configSettings.PeerOptions().PrimaryDns(true, Ipv4("10.99.0.53"));
    info.permitted.ipcpPrimaryDns = 1;
    info.permitted.ipcpSecondaryDns = 1;
    line.Start(server.get());
    ASSERT_TRUE(server->L2StartService(CDorvL2Driver::L2_StartService, &info));
    ASSERT_TRUE(server->L1StatusChanged(true));
    ASSERT_TRUE(server->OpenLayer2(true));

    auto up = guest->WaitForEvent("ip-up", 40s);
    ASSERT_TRUE(up) << guest->Diagnostics();
    EXPECT_EQ(up->Field("local"), "10.99.0.2");
    EXPECT_EQ(up->Field("remote"), "10.99.0.1");
    EXPECT_EQ(up->Field("dns1"), "10.99.0.53");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!status.open && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(status.open);
    // Our Echo-Request, escaped by our framing, is answered.
    ASSERT_TRUE(server->SendHeartbeatEchoRequest());
    const auto echoDeadline = std::chrono::steady_clock::now() + 10s;
    while (!server->EchoReplyReceived() && std::chrono::steady_clock::now() < echoDeadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(server->EchoReplyReceived());
    const std::string log = guest->ReadOutput("pppd.log").value_or("");
    EXPECT_NE(log.find("rcvd [LCP ConfReq"), std::string::npos) << log;
    EXPECT_EQ(Count(log, "bad fcs") + Count(log, "Bad FCS"), 0) << log;
    EXPECT_EQ(server->RxFramesDiscarded(), 0u);

    server->L2StartService(CDorvL2Driver::L2_StopService, nullptr);
    line.Stop();
}

}  // namespace
