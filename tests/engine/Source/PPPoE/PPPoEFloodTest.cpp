// A flood of session frames: every frame that the session answered as sent reaches the wire,
// also the frames that still wait in the packet driver when the session stops.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "PPPoE/PPPoESession.h"
#include "tests/support/pppoe_lab.h"

namespace {

constexpr int kFrames = 50000;

TEST(PPPoESessionFlood, EveryFrameAnsweredAsSentReachesTheAdapter) {
    mivtest::PrivateRuntime runtime;
    mivtest::PppoeLab lab;
    if (!lab.Problem().empty()) GTEST_SKIP() << lab.Problem();
    ASSERT_TRUE(lab.AddLink("cl0", "ac0"));
    // Nothing but the session sends on the client's adapter; and the adapter is slower than the
    // session, so that frames still wait in the driver when the session stops.
    ASSERT_EQ(lab.Client().Run({"sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1"}), 0);
    ASSERT_TRUE(lab.Client().Run({"tc", "qdisc", "add", "dev", "cl0", "root", "tbf", "rate", "500mbit", "burst",
                                  "64k", "limit", "256k"}) == 0);
    mivtest::FakeAcScript script;
    script.recordSessionFrames = false;
    mivtest::FakeAc ac(lab.Ac(), "ac0", script);
    ASSERT_TRUE(ac.Ok());

    std::uint64_t sentBefore = 0;
    std::uint32_t counted = 0;
    int failed = 0;
    long floodMs = 0;
    ASSERT_TRUE(lab.RunInClient([&] {
        CPPPoESession session(0);
        ASSERT_TRUE(session.IsInitialised()) << std::hex << session.GetLastResult();
        ASSERT_TRUE(session.StartSession()) << std::hex << session.GetLastResult();
        ASSERT_TRUE(lab.Client().TransmitCounters("cl0", &sentBefore));
        session.ClearSessionStats();
        std::vector<std::uint8_t> packet(1400, 0x45);
        packet[0] = 0x00;
        packet[1] = 0x21;  // an IP packet in PPP
        const std::int64_t start = mivtest::NowMs();
        for (int i = 0; i < kFrames; ++i)
            if (!session.SendDataDown(packet.data(), static_cast<int>(packet.size()))) ++failed;
        floodMs = static_cast<long>(mivtest::NowMs() - start);
        counted = session.GetSessionStats()->framesSent;
        EXPECT_TRUE(session.StopSession());  // at once: the driver still holds frames
    }));
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(counted, static_cast<std::uint32_t>(kFrames));
    // Every frame the session counted comes over the wire; a lost one leaves the wait unmet.
    EXPECT_TRUE(ac.WaitForUnrecordedSessionFrames(counted, 20000))
        << ac.UnrecordedSessionFrames() << " of " << counted << " frames came";
    std::uint64_t sentAfter = 0, dropped = 0;
    ASSERT_TRUE(lab.Client().TransmitCounters("cl0", &sentAfter, &dropped));
    EXPECT_EQ(sentAfter - sentBefore, counted) << "the adapter's transmit counter";
    EXPECT_EQ(dropped, 0u);
    // The adapter sets the pace here; bench/pppoe.cpp (BM_PPPoESessionFloodReachesTheWire) has the
    // session's own.
    RecordProperty("frames_per_second_at_500_mbit", std::to_string(floodMs > 0 ? 1000L * counted / floodMs : 0));
}

}  // namespace
