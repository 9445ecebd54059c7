// The L2TP box over the engine's IP box: our LAC against our LNS over UDP on the loopback of a
// network namespace of the test's own (the LNS on 127.0.0.1, the LAC on 127.0.0.2, port 1701
// each). ICMP error messages, forged or drawn by a forger from a port where nobody listens, take
// no tunnel away; a real break of the IP box below is the L2TP box's break, which its user hears.
// Datagrams forged from the other end's address and port (a stream of SCCRQs, a sweep of tunnel
// IDs) take no acknowledgement away and fill no log.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "OxaBoxL2TP/oxaBoxL2TP.h"
#include "l2tpTestSupport.h"
#include "oxaBoxIPWin32.h"
#include "oxaConduit.h"
#include "oxaCore.h"
#include "oxaNames.h"
#include "tests/support/dns_lab.h"
#include "tests/support/icmp_forge.h"
#include "tests/support/log_capture.h"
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

// A datagram forged from the end at 127.0.0.`from` to the end at 127.0.0.`to`, port 1701 each.
bool Forge(const Bytes& datagram, std::uint8_t from, std::uint8_t to) {
    return mivtest::SendForgedUdp(datagram, Loopback(from), kPort, Loopback(to), kPort);
}

// The Hellos an end sends, seen from that end: each Hello stays on the tunnel's send queue (or,
// beyond the peer's window, on its backlog) under its number until the peer acknowledges it, and
// a Hello sent again has a delivery count above 1 there. A Hello counts as acknowledged once it
// is gone from there after it was seen there.
class HelloWatch {
public:
    struct Hello {
        std::uint32_t ns;
        std::chrono::steady_clock::time_point seen;
        std::chrono::milliseconds took{-1};  // until it was acknowledged (-1: not yet)
    };

    explicit HelloWatch(L2TPTunnelMgr::TunnelPtr tunnel) : m_tunnel(std::move(tunnel)), m_first(m_tunnel->GetNsCount()) {}

    // Looks at the tunnel every 2 ms for `span`.
    void WatchFor(std::chrono::milliseconds span) {
        const auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end) {
            Look();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    const std::vector<Hello>& Hellos() const { return m_hellos; }
    bool SentAgain() const { return m_sentAgain; }

private:
    void Look() {
        const auto now = std::chrono::steady_clock::now();
        std::vector<std::uint32_t> kept;
        {
            OXAMutexLock lock(m_tunnel->GetTunnelLock());
            OXAMutexLock queue(m_tunnel->GetWaitQueueLock());
            for (OXAQueue* waiting : {&m_tunnel->GetSendWaitQueue(), &m_tunnel->GetBacklog()}) {
                for (OXAQueueItem* item = waiting->First(); item; item = waiting->Next(item)) {
                    const auto* frame = static_cast<DAREFrame*>(item);
                    if (frame->GetDeliveryCount() > 1) m_sentAgain = true;
                    kept.push_back(frame->GetSequenceNumber());
                }
            }
        }
        for (const std::uint32_t ns : kept) {
            const bool known = std::any_of(m_hellos.begin(), m_hellos.end(), [&](const Hello& h) { return h.ns == ns; });
            if (!known && static_cast<std::int32_t>(ns - m_first) >= 0) m_hellos.push_back({ns, now});
        }
        for (Hello& hello : m_hellos)
            if (hello.took.count() < 0 && std::find(kept.begin(), kept.end(), hello.ns) == kept.end())
                hello.took = std::chrono::duration_cast<std::chrono::milliseconds>(now - hello.seen);
    }

    L2TPTunnelMgr::TunnelPtr m_tunnel;
    std::uint32_t m_first;  // the number of the first Hello watched
    std::vector<Hello> m_hellos;
    bool m_sentAgain = false;
};

// Opens the LNS, then the LAC, and waits until the LNS's call is established too.
bool OpenBoth(End& lns, End& lac) {
    return lns.conduit.Open() == OXAResult_NoError && lac.conduit.Open() == OXAResult_NoError &&
           WaitUntilTrue([&] { return lns.CallState() == L2TPState_ESTABLISHED; });
}

// The call carries frames both ways, both ends are established and whole, and nobody heard of a
// break.
void ExpectTheCallLivesOn(End& lns, End& lac) {
    EXPECT_TRUE(lac.Carries(kLcp, lns));
    EXPECT_TRUE(lns.Carries(kLcp, lac));
    EXPECT_EQ(lns.CallState(), L2TPState_ESTABLISHED);
    EXPECT_EQ(lac.CallState(), L2TPState_ESTABLISHED);
    EXPECT_FALSE(lns.Broken());
    EXPECT_FALSE(lac.Broken());
    EXPECT_TRUE(lns.Breaks().empty());
    EXPECT_TRUE(lac.Breaks().empty());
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
        End lac(m_core, false);
        ASSERT_TRUE(OpenBoth(lns, lac));

        ASSERT_TRUE(ForgePortUnreachable(2, 1));
        ASSERT_TRUE(ForgePortUnreachable(1, 2));
        EXPECT_TRUE(WaitUntilTrue([&] { return lns.ErrorReports() == 1 && lac.ErrorReports() == 1; }))
            << lns.ErrorReports() << " " << lac.ErrorReports();

        EXPECT_TRUE(l2tptest::HelloIsAcknowledged(*lns.box));
        ExpectTheCallLivesOn(lns, lac);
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

// A forged SCCRQ (tunnel 0, Ns 0, one Assigned Tunnel ID) every 200 ms from the address and port
// of the end that sends the Hellos, for 40 s, under an established tunnel and call: each of the
// Hellos (one a second after the last frame its end received) is acknowledged by the other end
// within its ZLB delay (1 s), not sent again, and the tunnel and call live on. The other end
// drops each forged SCCRQ, counts it, and logs the first of the stream only.
struct HelloRoad {
    const char* what;
    bool lnsSendsHellos;
};

void PrintTo(const HelloRoad& road, std::ostream* out) { *out << road.what; }

class L2TPOverIpForgedStream : public L2TPOverIpTest, public ::testing::WithParamInterface<HelloRoad> {};

TEST_P(L2TPOverIpForgedStream, EveryHelloIsAcknowledgedInTime) {
    const HelloRoad& road = GetParam();
    InNamespace([&] {
        End lns(m_core, true);
        End lac(m_core, false);
        End& sender = road.lnsSendsHellos ? lns : lac;
        End& receiver = road.lnsSendsHellos ? lac : lns;
        sender.box->SetProperty(OXAProperty_L2TPHelloTimer, static_cast<OxaInt>(1000));
        ASSERT_TRUE(OpenBoth(lns, lac));
        mivtest::LogCapture capture;
        HelloWatch watch(sender.Tunnel());
        std::atomic<std::uint32_t> forged{0};
        {
            const std::uint8_t from = road.lnsSendsHellos ? 1 : 2;
            l2tptest::EveryPeriod stream(200ms, [&] {
                if (Forge(l2tptest::ForgedSCCRQ(), from, static_cast<std::uint8_t>(3 - from))) forged.fetch_add(1);
            });
            watch.WatchFor(40s);
        }
        EXPECT_TRUE(WaitUntilTrue([&] { return receiver.box->GetStrayFrames(OXABoxL2TP::kStraySCCRQ) >= forged.load(); }))
            << receiver.box->GetStrayFrames(OXABoxL2TP::kStraySCCRQ) << " of " << forged.load();
        const std::string log = capture.Stdout();

        EXPECT_GE(forged.load(), 150u);
        EXPECT_GE(watch.Hellos().size(), 10u);
        std::chrono::milliseconds longest{0};
        for (const HelloWatch::Hello& hello : watch.Hellos()) {
            if (&hello == &watch.Hellos().back() && hello.took.count() < 0) continue;  // sent as the watch ended
            EXPECT_GE(hello.took.count(), 0) << "Hello " << hello.ns << " is not acknowledged";
            // 1 s and what it takes to come back; the sender would send it again after 2 s.
            EXPECT_LT(hello.took, 1900ms) << "Hello " << hello.ns;
            longest = std::max(longest, hello.took);
        }
        RecordProperty("hellos", static_cast<int>(watch.Hellos().size()));
        RecordProperty("longest_ack_ms", static_cast<int>(longest.count()));
        EXPECT_FALSE(watch.SentAgain());
        EXPECT_EQ(l2tptest::Occurrences(log, "for which no tunnel waits, dropped"), 1u) << log;

        ExpectTheCallLivesOn(lns, lac);
    });
}

INSTANTIATE_TEST_SUITE_P(Roads, L2TPOverIpForgedStream,
                         ::testing::Values(HelloRoad{"our LAC sends the Hellos to our LNS", false},
                                           HelloRoad{"our LNS sends the Hellos to our LAC", true}),
                         [](const ::testing::TestParamInfo<HelloRoad>& info) {
                             return info.param.lnsSendsHellos ? std::string("LnsSendsHellos") : std::string("LacSendsHellos");
                         });

// A blind sweep from the LAC's address and port under an established tunnel and call: 4000
// datagrams for tunnels that do not exist (Hellos and data messages), on tunnel 0 (Hellos and
// SCCRQs) and for calls that do not exist in the genuine tunnel. The LNS drops and counts each,
// and logs only the first of each kind, with its reason; its close tells how many there were.
// The genuine tunnel carries frames both ways and the LNS's Hello is acknowledged.
TEST_F(L2TPOverIpTest, ASweepOfForgedDatagramsAddsAFewLogLines) {
    InNamespace([&] {
        End lns(m_core, true);
        lns.box->SetProperty(OXAProperty_L2TPHelloTimer, static_cast<OxaInt>(1000));
        End lac(m_core, false);
        ASSERT_TRUE(OpenBoth(lns, lac));
        const std::uint16_t tunnel = lns.Tunnel()->GetLocalID();
        const std::uint16_t call = lns.Tunnel()->GetCallMgr().FindCall(0)->GetLocalID();
        const auto stray = [&] {
            std::uint32_t all = 0;
            for (auto kind : {OXABoxL2TP::kStrayTunnel, OXABoxL2TP::kStrayCall, OXABoxL2TP::kStraySCCRQ})
                all += lns.box->GetStrayFrames(kind);
            return all;
        };

        mivtest::LogCapture capture;
        constexpr std::uint32_t kSweep = 4000;
        // In steps that the socket's buffer takes whole however late the box reads.
        constexpr std::uint32_t kStep = 20;
        std::uint32_t sent = 0;
        bool forged = true;
        bool counted = true;
        std::uint16_t id = 0;
        while (sent < kSweep && forged && counted) {
            if (++id == tunnel) continue;
            Bytes datagram;
            switch (sent % 8) {
                case 0: datagram = l2tptest::Data(id, call, kLcp); break;
                case 1: datagram = l2tptest::Hello(0, 0, 0); break;
                case 2: datagram = l2tptest::ForgedSCCRQ(id); break;
                case 3: datagram = l2tptest::Data(tunnel, static_cast<std::uint16_t>(call ^ id), kLcp); break;
                default: datagram = l2tptest::Hello(id, 0, 0); break;
            }
            forged = Forge(datagram, 2, 1);
            if (forged && ++sent % kStep == 0) counted = WaitUntilTrue([&] { return stray() >= sent; });
        }
        counted = counted && WaitUntilTrue([&] { return stray() >= sent; });
        const std::string log = capture.Stdout();  // failures are told from here on
        ASSERT_TRUE(forged) << sent;
        ASSERT_TRUE(counted) << stray() << " of " << sent;
        EXPECT_EQ(stray(), kSweep);
        EXPECT_LE(l2tptest::Occurrences(log, "\n"), 8u) << log;  // the first of each kind and its discard line
        EXPECT_EQ(l2tptest::Occurrences(log, "Frame header contained invalid Tunnel ID"), 1u) << log;
        EXPECT_EQ(l2tptest::Occurrences(log, "Frame header contained invalid Call-Session ID"), 1u) << log;
        EXPECT_EQ(l2tptest::Occurrences(log, "for which no tunnel waits, dropped"), 1u) << log;
        EXPECT_EQ(l2tptest::Occurrences(log, "L2TP header contained an invalid tunnel ID of 0x0000"), 0u) << log;

        EXPECT_TRUE(l2tptest::HelloIsAcknowledged(*lns.box));
        EXPECT_TRUE(lac.Carries(kLcp, lns));
        EXPECT_TRUE(lns.Carries(kLcp, lac));
        EXPECT_FALSE(lns.Broken());
        EXPECT_TRUE(lns.Breaks().empty());

        mivtest::LogCapture closing;
        lns.conduit.Close();
        const std::string closed = closing.Stdout();
        EXPECT_EQ(l2tptest::Occurrences(closed, "frames for no tunnel while open, each dropped without reply"), 1u) << closed;
    });
}

}  // namespace
