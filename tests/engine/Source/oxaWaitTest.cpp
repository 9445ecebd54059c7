#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "oxaNames.h"
#include "oxaPlatform.h"
#include "oxaWait.h"
#include "platform/messages/message_queue.h"
#include "platform/time/ticks.h"

namespace {

// Holds from the given test on (0: never), counting its tests and what it was given.
class CountingPredicate : public WaitPredicate {
public:
    explicit CountingPredicate(std::uint32_t holdsFrom, std::uint32_t value = 1, void* context = nullptr)
        : WaitPredicate(context), m_holdsFrom(holdsFrom), m_value(value) {}
    std::uint32_t Test(void* context) override {
        ++tests;
        lastContext = context;
        return (m_holdsFrom != 0 && tests >= m_holdsFrom) ? m_value : 0;
    }
    std::uint32_t tests = 0;
    void* lastContext = nullptr;

private:
    std::uint32_t m_holdsFrom, m_value;
};

// Holds once a flag is set (from another thread, or from a message handler of this thread).
class FlagPredicate : public WaitPredicate {
public:
    explicit FlagPredicate(std::atomic<bool>* flag) : WaitPredicate(flag) {}
    std::uint32_t Test(void* context) override {
        return static_cast<std::atomic<bool>*>(context)->load() ? 1u : 0u;
    }
};

class Wait : public ::testing::Test {
protected:
    void SetUp() override { pf::PumpThreadMessages(true); }
    void TearDown() override {
        pf::PumpThreadMessages(true);
        pf::SetTickOffsetForTest(0);
    }
    // Posts n tasks to this thread that count into ran.
    void PostCounting(int n) {
        for (int i = 0; i < n; ++i)
            ASSERT_TRUE(pf::PostThreadTask(pf::CurrentThreadId(), [this] { ++ran; }));
    }
    int ran = 0;
};

TEST_F(Wait, ConditionThatHoldsAtOnceReturnsItsValueWithoutSleepingOrDispatching) {
    PostCounting(1);
    int context = 0;
    CountingPredicate holds(1, 0xABCD, &context);
    const std::uint32_t start = OxaTickCountMs();
    EXPECT_EQ(holds.WaitUntil(10000, 1000), 0xABCDu);
    EXPECT_LT(OxaTickCountMs() - start, 500u);
    EXPECT_EQ(holds.tests, 1u);
    EXPECT_EQ(holds.lastContext, &context);
    EXPECT_EQ(ran, 0) << "no message is dispatched when the condition already holds";
}

TEST_F(Wait, NoTimeMeansNoTest) {
    for (const std::uint32_t total : {0u, 0x80000000u, 0xFFFFFFFFu}) {
        CountingPredicate holds(1);
        EXPECT_EQ(holds.WaitUntil(total, 10), 0u) << total;
        EXPECT_EQ(holds.tests, 0u) << total;
    }
}

TEST_F(Wait, ConditionThatNeverHoldsTimesOutAfterTheTotal) {
    CountingPredicate never(0);
    const std::uint32_t start = OxaTickCountMs();
    EXPECT_EQ(never.WaitUntil(500, 100), 0u);
    const std::uint32_t elapsed = OxaTickCountMs() - start;
    EXPECT_GE(elapsed, 500u);
    EXPECT_LT(elapsed, 3000u);
    EXPECT_LE(never.tests, 5u);
    EXPECT_GE(never.tests, 2u);
}

TEST_F(Wait, DispatchesAtMostOneMessagePerSlice) {
    PostCounting(5);
    CountingPredicate third(3, 9);
    EXPECT_EQ(third.WaitUntil(10000, 1), 9u);
    EXPECT_EQ(third.tests, 3u);
    EXPECT_EQ(ran, 2) << "one message after each of the two failed tests";
}

TEST_F(Wait, MessageHandlerOfTheWaitingThreadCanEndTheWait) {
    std::atomic<bool> flag{false};
    FlagPredicate set(&flag);
    const pf::ThreadId waiter = pf::CurrentThreadId();
    std::thread poster([&] { pf::PostThreadTask(waiter, [&] { flag = true; }); });
    const std::uint32_t start = OxaTickCountMs();
    EXPECT_EQ(set.WaitUntil(20000, 5), 1u);
    EXPECT_LT(OxaTickCountMs() - start, 10000u);
    poster.join();
}

TEST_F(Wait, ConditionSetByAnotherThreadEndsTheWait) {
    std::atomic<bool> flag{false};
    FlagPredicate set(&flag);
    const std::uint32_t start = OxaTickCountMs();
    std::thread setter([&] {
        pf::SleepMs(30);
        flag = true;
    });
    EXPECT_EQ(set.WaitUntil(20000, 5), 1u);
    const std::uint32_t elapsed = OxaTickCountMs() - start;
    EXPECT_GE(elapsed, 25u);
    EXPECT_LT(elapsed, 10000u);
    setter.join();
}

TEST_F(Wait, DeadlineHoldsAcrossTheWrapOfTheTickCount) {
    pf::SetTickOffsetForTest(0u - 100u - pf::TickCountMs());  // 100 ms before the wrap
    CountingPredicate never(0);
    const std::uint32_t start = OxaTickCountMs();
    EXPECT_EQ(never.WaitUntil(300, 10), 0u);
    const std::uint32_t elapsed = OxaTickCountMs() - start;
    EXPECT_GE(elapsed, 300u);
    EXPECT_LT(elapsed, 3000u);
}

TEST_F(Wait, SleepPumpingMessagesSleepsAndDispatchesAMessagePostedBefore) {
    PostCounting(1);
    const std::uint32_t start = OxaTickCountMs();
    EXPECT_EQ(SleepPumpingMessages(20), 0u);
    const std::uint32_t elapsed = OxaTickCountMs() - start;
    EXPECT_GE(elapsed, 20u);
    EXPECT_LT(elapsed, 2000u);
    EXPECT_EQ(ran, 1);
}

TEST(MagicNumber, LowHalfOfZeroGetsTheFiller) {
    struct Case {
        std::uint32_t random, magic;
    };
    const Case cases[] = {
        {0x00000000u, 0x000007E3u}, {0x12340000u, 0x123407E3u}, {0xFFFF0000u, 0xFFFF07E3u},
        {0x12345678u, 0x12345678u}, {0x00000001u, 0x00000001u}, {0xFFFF8000u, 0xFFFF8000u},
    };
    for (const Case& c : cases) EXPECT_EQ(MagicNumberFromRandom(c.random), c.magic) << std::hex << c.random;
}

TEST(MagicNumber, NeverZeroAndUnpredictable) {
    std::set<std::uint32_t> seen;
    std::uint32_t orAll = 0, andAll = 0xFFFFFFFFu;
    for (int i = 0; i < 20000; ++i) {
        const std::uint32_t m = GenerateMagicNumber();
        ASSERT_NE(m, 0u);
        ASSERT_NE(m & 0xFFFFu, 0u);
        seen.insert(m);
        orAll |= m;
        andAll &= m;
    }
    // 20000 draws of 32 bits: a repeat is rare (p about 0.05), several mean a broken source.
    EXPECT_GE(seen.size(), 19995u);
    EXPECT_EQ(orAll, 0xFFFFFFFFu) << "every bit is set in some number";
    EXPECT_EQ(andAll, 0u) << "every bit is clear in some number";
}

TEST(MagicNumber, DrawsOfOneMillisecondDiffer) {
    // The old time-and-counter scheme made these close; random ones share no structure.
    const std::uint32_t a = GenerateMagicNumber(), b = GenerateMagicNumber();
    EXPECT_NE(a, b);
}

}  // namespace
