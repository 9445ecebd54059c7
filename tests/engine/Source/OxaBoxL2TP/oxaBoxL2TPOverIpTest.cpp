// The L2TP box over the engine's IP box: our LAC against our LNS over UDP on the loopback of a
// network namespace of the test's own (the LNS on 127.0.0.1, the LAC on 127.0.0.2, port 1701
// each). ICMP error messages, forged or drawn by a forger from a port where nobody listens, take
// no tunnel away; a real break of the IP box below is the L2TP box's break, which its user hears.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "OxaBoxL2TP/oxaBoxL2TP.h"
#include "l2tpTestSupport.h"
#include "oxaBoxIPWin32.h"
#include "oxaConduit.h"
#include "oxaCore.h"
#include "oxaNames.h"
#include "tests/support/dns_lab.h"
#include "tests/support/icmp_forge.h"
#include "tests/support/netns.h"

namespace {

using namespace std::chrono_literals;
using l2tptest::Bytes;
using l2tptest::WaitUntilTrue;

constexpr std::uint16_t kPort = 1701;
constexpr char kSecret[] = "over-ip-secret";
const Bytes kLcp = {0xFF, 0x03, 0xC0, 0x21, 0x01, 0x01, 0x00, 0x04};

// 127.0.0.x as the engine takes an address (first octet in the low byte).
std::uint32_t Loopback(std::uint8_t last) { return 0x7Fu | (static_cast<std::uint32_t>(last) << 24); }

// One end: IP box, L2TP box and a box above that records what comes up. What reaches the
// conduit's user is recorded too.
struct End {
    struct Report {
        OXABox* box;
        OXAResult result;
        OxaInt parameter;
    };

    End(OXACore* core, bool lns) : conduit(core, lns ? "lns" : "lac") {
        conduit.AddBox(ip);
        conduit.AddBox(box);
        conduit.AddBox(upper);
        conduit.SetProperty(OXAProperty_ConduitRefCon, reinterpret_cast<OxaInt>(this));
        conduit.SetProperty(OXAProperty_ConduitCallback, reinterpret_cast<OxaInt>(&End::Callback));
        ip->SetProperty(OXAProperty_IPProtocol, static_cast<OxaInt>(0));
        ip->SetProperty(OXAProperty_IPLocalAddress, static_cast<OxaInt>(Loopback(lns ? 1 : 2)));
        ip->SetProperty(OXAProperty_IPLocalPort, static_cast<OxaInt>(kPort));
        ip->SetProperty(OXAProperty_IPRemoteAddress, lns ? "127.0.0.2" : "127.0.0.1");
        ip->SetProperty(OXAProperty_IPRemotePort, static_cast<OxaInt>(kPort));
        box->SetProperty(OXAProperty_L2TPIsNetworkServer, static_cast<OxaInt>(lns ? 1 : 0));
        box->SetProperty(OXAProperty_L2TPAuthentication, static_cast<OxaInt>(4));
        box->SetProperty(OXAProperty_L2TPChapSecret, kSecret);
        // Only a failure guard: the LAC's open ends with its call.
        box->SetProperty(OXAProperty_DARETimeoutOpen, static_cast<OxaInt>(60));
    }
    ~End() { conduit.Close(); }

    static void Callback(OXAConduit*, OXABox* from, std::uint32_t, OXAResult result, OxaInt parameter, OxaInt refCon) {
        auto* self = reinterpret_cast<End*>(refCon);
        std::lock_guard<std::mutex> lock(self->m_lock);
        self->m_reports.push_back({from, result, parameter});
    }
    std::vector<Report> Breaks() {
        std::lock_guard<std::mutex> lock(m_lock);
        std::vector<Report> out;
        for (const Report& r : m_reports)
            if (r.result == OXAResult_ConduitBroken) out.push_back(r);
        return out;
    }
    OxaInt ErrorReports() {
        OxaInt value = -1;
        ip->GetProperty(OXAProperty_IPErrorReports, &value);
        return value;
    }
    L2TPTunnelMgr::TunnelPtr Tunnel() { return box->GetTunnelMgr().FindTunnel(0); }
    std::int32_t CallState() {
        L2TPTunnelMgr::TunnelPtr tunnel = Tunnel();
        L2TPCallMgr::CallPtr call = tunnel ? tunnel->GetCallMgr().FindCall(0) : nullptr;
        return call ? call->GetState() : -2;
    }
    bool Broken() { return (box->GetState() & OXAObjectState_Broken) != 0; }
    // Writes a frame into the call and waits until it comes up at the other end.
    bool Carries(const Bytes& frame, End& other) {
        if (conduit.Write(frame.data(), static_cast<std::uint32_t>(frame.size())) != OXAResult_NoError) return false;
        return WaitUntilTrue([&] {
            for (const Bytes& got : other.upper->Received())
                if (got == frame) return true;
            return false;
        });
    }

    OXAConduit conduit;
    OXABoxIP* ip = new OXABoxIP(nullptr);
    OXABoxL2TP* box = new OXABoxL2TP(nullptr);
    l2tptest::UpperSinkBox* upper = new l2tptest::UpperSinkBox;

private:
    std::mutex m_lock;
    std::vector<Report> m_reports;
};

// A port unreachable for what the end at `to` sent to the end at `from` (the other loopback
// address), from that other address, as a forger sends it.
bool ForgePortUnreachable(std::uint8_t from, std::uint8_t to) {
    const mivtest::QuotedDatagram quoted{Loopback(to), kPort, Loopback(from), kPort};
    return mivtest::SendIcmpError(mivtest::kIcmpUnreachable, mivtest::kIcmpPortUnreachable, Loopback(from), quoted);
}

class L2TPOverIpTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!mivtest::CanMakeNetNamespaces(&why)) GTEST_SKIP() << why;
        m_ns = std::make_unique<mivtest::NetNamespace>();
        ASSERT_TRUE(m_ns->Ok()) << m_ns->Error();
        ASSERT_TRUE(m_ns->AddAddress("lo", "127.0.0.2/8"));
        m_core = OXACore::Create();
        ASSERT_NE(m_core, nullptr);
    }
    void TearDown() override {
        if (m_core) OXACore::Release(m_core);
        m_ns.reset();
    }
    void InNamespace(const std::function<void()>& body) { ASSERT_TRUE(m_ns->RunInThread(body)); }

    std::unique_ptr<mivtest::NetNamespace> m_ns;
    OXACore* m_core = nullptr;
};

// A forged SCCRQ from the LAC's address and port, sent while the LAC is not there yet, takes
// the LNS's waiting tunnel; the LNS's SCCRP to it finds the port closed, and this host's own
// kernel answers with port unreachable. The LNS goes on: our LAC, dialling then, gets its SCCRP
// and its call, and the call carries frames both ways.
TEST_F(L2TPOverIpTest, OurLacIsAnsweredAfterTheClosedPortRefusedTheSCCRPToAForgedSCCRQ) {
    InNamespace([&] {
        End lns(m_core, true);
        ASSERT_EQ(lns.conduit.Open(), OXAResult_NoError);
        const long refused = mivtest::RefusedUdpDatagrams();
        {
            const int forger = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(forger, 0);
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_port = htons(kPort);
            from.sin_addr.s_addr = Loopback(2);
            sockaddr_in to = from;
            to.sin_addr.s_addr = Loopback(1);
            ASSERT_EQ(::bind(forger, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
            const Bytes sccrq = l2tptest::ForgedSCCRQ();
            ASSERT_EQ(::sendto(forger, sccrq.data(), sccrq.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                      static_cast<ssize_t>(sccrq.size()));
            ::close(forger);  // the LAC's port is closed again
        }
        // An SCCRP (or its retransmission) was refused, and the LNS's socket box has read that.
        ASSERT_TRUE(WaitUntilTrue([&] { return mivtest::RefusedUdpDatagrams() > refused; }));
        EXPECT_TRUE(WaitUntilTrue([&] { return lns.ErrorReports() >= 1; }));

        End lac(m_core, false);
        ASSERT_EQ(lac.conduit.Open(), OXAResult_NoError);
        EXPECT_EQ(lac.CallState(), L2TPState_ESTABLISHED);
        ASSERT_TRUE(WaitUntilTrue([&] { return lns.CallState() == L2TPState_ESTABLISHED; }));
        EXPECT_TRUE(lac.Carries(kLcp, lns));
        EXPECT_TRUE(lns.Carries(kLcp, lac));
        EXPECT_FALSE(lns.Broken());
        EXPECT_FALSE(lac.Broken());
        EXPECT_TRUE(lns.Breaks().empty());
        EXPECT_EQ(lns.box->GetTunnelMgr().GetSessionCount(), 1u);
    });
}

// A forged port unreachable for each end's 1701 -> 1701 under an established tunnel and call:
// each end's socket box reads it and goes on, the LNS's next Hello is acknowledged and heard,
// and the call carries frames both ways.
TEST_F(L2TPOverIpTest, AForgedPortUnreachableUnderAnEstablishedCallTakesNothingAway) {
    InNamespace([&] {
        End lns(m_core, true);
        lns.box->SetProperty(OXAProperty_L2TPHelloTimer, static_cast<OxaInt>(1000));
        ASSERT_EQ(lns.conduit.Open(), OXAResult_NoError);
        End lac(m_core, false);
        ASSERT_EQ(lac.conduit.Open(), OXAResult_NoError);
        ASSERT_TRUE(WaitUntilTrue([&] { return lns.CallState() == L2TPState_ESTABLISHED; }));

        ASSERT_TRUE(ForgePortUnreachable(2, 1));
        ASSERT_TRUE(ForgePortUnreachable(1, 2));
        EXPECT_TRUE(WaitUntilTrue([&] { return lns.ErrorReports() == 1 && lac.ErrorReports() == 1; }))
            << lns.ErrorReports() << " " << lac.ErrorReports();

        EXPECT_TRUE(l2tptest::HelloIsAcknowledged(*lns.box));
        EXPECT_TRUE(lac.Carries(kLcp, lns));
        EXPECT_TRUE(lns.Carries(kLcp, lac));
        EXPECT_EQ(lns.CallState(), L2TPState_ESTABLISHED);
        EXPECT_EQ(lac.CallState(), L2TPState_ESTABLISHED);
        EXPECT_FALSE(lns.Broken());
        EXPECT_FALSE(lac.Broken());
        EXPECT_TRUE(lns.Breaks().empty());
        EXPECT_TRUE(lac.Breaks().empty());
    });
}

// The IP box below breaks (here it is told to take an ICMP error report for a break, as a
// client that asks one server after another does): the L2TP box breaks with the IP box's
// result, and the user hears it once, from the L2TP box. An LNS that was open reports it; a
// LAC that was opening (nobody listens at the LNS's port) fails its open with that result.
TEST_F(L2TPOverIpTest, ABreakOfTheIpBoxBelowIsTheL2TPBoxsBreak) {
    InNamespace([&] {
        {
            End lns(m_core, true);
            lns.ip->SetProperty(OXAProperty_IPBreakOnErrorReport, static_cast<OxaInt>(1));
            ASSERT_EQ(lns.conduit.Open(), OXAResult_NoError);
            End lac(m_core, false);
            ASSERT_EQ(lac.conduit.Open(), OXAResult_NoError);
            ASSERT_TRUE(WaitUntilTrue([&] { return lns.CallState() == L2TPState_ESTABLISHED; }));

            ASSERT_TRUE(ForgePortUnreachable(2, 1));
            ASSERT_TRUE(WaitUntilTrue([&] { return lns.Broken(); }));
            EXPECT_EQ(lns.box->GetLastResult(), OXAResult_IPCircuitReset);
            EXPECT_NE(lns.conduit.GetState() & OXAObjectState_Broken, 0u);
            const std::vector<End::Report> breaks = lns.Breaks();
            ASSERT_EQ(breaks.size(), 1u);
            EXPECT_EQ(breaks[0].box, lns.box);
            EXPECT_EQ(breaks[0].parameter, static_cast<OxaInt>(OXAResult_IPCircuitReset));
        }
        {
            End lac(m_core, false);
            lac.ip->SetProperty(OXAProperty_IPBreakOnErrorReport, static_cast<OxaInt>(1));
            EXPECT_EQ(lac.conduit.Open(), OXAResult_IPCircuitReset);
            EXPECT_EQ(lac.box->GetLastResult(), OXAResult_IPCircuitReset);
            const std::vector<End::Report> breaks = lac.Breaks();
            ASSERT_EQ(breaks.size(), 1u);
            EXPECT_EQ(breaks[0].box, lac.ip);
        }
    });
}

}  // namespace
