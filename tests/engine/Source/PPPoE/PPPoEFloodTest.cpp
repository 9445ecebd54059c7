// Floods of session frames: every frame that the session answered as sent reaches the wire, also
// the frames that still wait in the packet driver when the session stops.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "PPPoE/PPPoESession.h"
#include "platform/packet/packet_driver.h"
#include "tests/support/pppoe_lab.h"

namespace {

constexpr int kFloodFrames = 50000;
constexpr std::size_t kPacketBytes = 1400;                 // an IP packet in PPP
constexpr std::size_t kFrameBytes = 14 + 6 + kPacketBytes;  // in Ethernet and PPPoE

// How many frames of a session a socket pair with the default send buffer takes before a write
// finds no room (0 when unknown): the packet driver's data channel is such a pair.
int FramesAChannelTakes() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) return 0;
    const std::vector<std::uint8_t> frame(kFrameBytes, 0x45);
    int taken = 0;
    while (send(pair[0], frame.data(), frame.size(), MSG_DONTWAIT) == static_cast<ssize_t>(frame.size())) ++taken;
    const bool full = errno == EAGAIN || errno == EWOULDBLOCK;
    close(pair[0]);
    close(pair[1]);
    return full ? taken : 0;
}

class PPPoESessionFlood : public ::testing::Test {
protected:
    void SetUp() override {
        if (!m_lab.Problem().empty()) GTEST_SKIP() << m_lab.Problem();
        ASSERT_TRUE(m_lab.AddLink("cl0", "ac0"));
        // Nothing but the session (and the test) sends on the client's adapter.
        ASSERT_EQ(m_lab.Client().Run({"sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1"}), 0);
        mivtest::FakeAcScript script;
        script.recordSessionFrames = false;
        m_ac = std::make_unique<mivtest::FakeAc>(m_lab.Ac(), "ac0", script);
        ASSERT_TRUE(m_ac->Ok());
    }

    // Starts a session on the client's adapter, then (after `before`) sends session frames in
    // bursts, with `between` after each burst but the last (false: no more are sent), and stops
    // the session at once after the last; then `after`, still in the client's namespace.
    void SendAndStop(const std::vector<int>& bursts, const std::function<void()>& before,
                     const std::function<bool(int sent)>& between, const std::function<void()>& after) {
        const int frames = std::accumulate(bursts.begin(), bursts.end(), 0);
        ASSERT_TRUE(m_lab.RunInClient([&] {
            CPPPoESession session(0);
            ASSERT_TRUE(session.IsInitialised()) << std::hex << session.GetLastResult();
            ASSERT_TRUE(session.StartSession()) << std::hex << session.GetLastResult();
            ASSERT_TRUE(m_lab.Client().TransmitCounters("cl0", &m_sentBefore));
            session.ClearSessionStats();
            before();
            std::vector<std::uint8_t> packet(kPacketBytes, 0x45);
            packet[0] = 0x00;
            packet[1] = 0x21;
            const std::int64_t start = mivtest::NowMs();
            int sent = 0;
            for (std::size_t b = 0; b < bursts.size(); ++b) {
                if (b > 0 && !between(sent)) break;
                for (int i = 0; i < bursts[b]; ++i, ++sent)
                    if (!session.SendDataDown(packet.data(), static_cast<int>(packet.size()))) ++m_failed;
            }
            m_floodMs = static_cast<long>(mivtest::NowMs() - start);
            m_counted = session.GetSessionStats()->framesSent;
            EXPECT_TRUE(session.StopSession());  // at once: the driver may still hold frames
            after();
        }));
        EXPECT_EQ(m_failed, 0);
        EXPECT_EQ(m_counted, static_cast<std::uint32_t>(frames));
    }

    // Every frame the session counted comes over the wire (a lost one leaves the wait unmet), and
    // the adapter sent those and `others`, and dropped none.
    void ExpectEveryFrameOnTheWire(int others) {
        EXPECT_TRUE(m_ac->WaitForUnrecordedSessionFrames(m_counted, 20000))
            << m_ac->UnrecordedSessionFrames() << " of " << m_counted << " frames came";
        std::uint64_t sentAfter = 0, dropped = 0;
        ASSERT_TRUE(m_lab.Client().TransmitCounters("cl0", &sentAfter, &dropped));
        EXPECT_EQ(sentAfter - m_sentBefore, m_counted + static_cast<std::uint64_t>(others))
            << "the adapter's transmit counter";
        EXPECT_EQ(dropped, 0u);
    }

    mivtest::PrivateRuntime m_runtime;
    mivtest::PppoeLab m_lab;
    std::unique_ptr<mivtest::FakeAc> m_ac;
    std::uint64_t m_sentBefore = 0;
    std::uint32_t m_counted = 0;
    int m_failed = 0;
    long m_floodMs = 0;
};

TEST_F(PPPoESessionFlood, EveryFrameAnsweredAsSentReachesTheAdapter) {
    // The adapter sends nothing while the session sends and stops: the driver's port on it
    // fills, then frames wait in the driver. No write may find the data channel full: such a
    // write is let go only once the channel has drained to a quarter (the kernel's mark of room
    // again), which it does not while the port has no room, so its wait would outlast the hold.
    // Hence two bursts. The first is a few frames short of what the port takes (measured on the
    // held adapter with a raw socket of the same send buffer), and waits until all of it is in
    // the adapter's queue: the channel is empty then, and the port has room for those few. The
    // second is the few and half a channel: the half waits in the driver when the session stops.
    const int channel = FramesAChannelTakes();
    ASSERT_GT(channel, 8);
    long room = 0;
    {
        mivtest::TransmitHold probe(m_lab.Client(), "cl0");
        ASSERT_TRUE(probe.Ok()) << probe.Error();
        room = probe.RoomOfASender(kFrameBytes);
    }  // its frames are dropped with its queue
    constexpr int kSpare = 4;
    ASSERT_GT(room, kSpare);
    const int first = static_cast<int>(room) - kSpare;
    std::unique_ptr<mivtest::TransmitHold> hold;
    long heldAtStop = -1;
    SendAndStop(
        {first, kSpare + channel / 2},
        [&] {
            hold = std::make_unique<mivtest::TransmitHold>(m_lab.Client(), "cl0");
            ASSERT_TRUE(hold->Ok()) << hold->Error();
        },
        [&](int sent) {
            const bool held = hold && hold->Ok() && hold->WaitUntilHeld(sent, 20000);
            EXPECT_TRUE(held) << (hold ? hold->Held() : -1) << " of " << sent << " frames came into the adapter's queue";
            return held;
        },
        [&] {
            // One call to the driver after the session left: it serves its clients in turn, so it
            // has taken the leave while the adapter still held every frame.
            int error = 0;
            pf::PacketHandle* driver = pf::PacketOpen(PPPoEDriverName, nullptr, &error);
            EXPECT_NE(driver, nullptr) << error;
            pf::PacketClose(driver);
            heldAtStop = hold ? hold->Held() : -1;
        });
    ASSERT_TRUE(hold && hold->Ok());
    ASSERT_GE(heldAtStop, 0);
    ASSERT_LT(heldAtStop, static_cast<long>(m_counted))
        << "the adapter's queue took every frame before the session stopped: none waited in the driver";
    ASSERT_TRUE(hold->Release());
    ExpectEveryFrameOnTheWire(hold->OwnFrames());
}

TEST_F(PPPoESessionFlood, AFloodAtTheAdaptersPaceLosesNoFrame) {
    // The adapter is slower than the session, so that the driver's port on it fills again and
    // again while the session sends.
    ASSERT_TRUE(m_lab.Client().Run({"tc", "qdisc", "add", "dev", "cl0", "root", "tbf", "rate", "500mbit", "burst",
                                    "64k", "limit", "256k"}) == 0);
    SendAndStop({kFloodFrames}, [] {}, [](int) { return true; }, [] {});
    ExpectEveryFrameOnTheWire(0);
    // The adapter sets the pace here; bench/pppoe.cpp (BM_PPPoESessionFloodReachesTheWire) has the
    // session's own.
    RecordProperty("frames_per_second_at_500_mbit",
                   std::to_string(m_floodMs > 0 ? 1000L * m_counted / m_floodMs : 0));
}

}  // namespace
