// The periodic timers that replace the system's multimedia timers.
#include "platform/time/mm_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// Checks the periodic timers on a manual clock, which moves only through MmTimerAdvance and so
// gives exact times, and in real time, where callbacks run beside the test. Each callback reaches
// its state through the user pointer given to MmTimerStart. That state lives on the test's stack,
// so the timer must be killed and its last callback over before the test returns.
struct Counter {
    std::atomic<int> calls{0};
    std::atomic<std::uint64_t> lastAt{0};
    static void Callback(std::uint32_t, void* user) {
        auto* self = static_cast<Counter*>(user);
        self->lastAt = pf::MmTimerNow();
        // Raised after the time is stored, so a new count comes with its own time.
        ++self->calls;
    }
};

class ManualClock : public testing::Test {
protected:
    ManualClock() { pf::MmTimerSetManualClock(true); }
    // The manual clock is a global setting; the destructor switches it off even when the test has
    // failed.
    ~ManualClock() override { pf::MmTimerSetManualClock(false); }
};

TEST_F(ManualClock, APeriodicTimerFiresOncePerPeriodAtItsTime) {
    Counter counter;
    const std::uint64_t start = pf::MmTimerNow();
    const std::uint32_t id = pf::MmTimerStart(3000, 1000, &Counter::Callback, &counter);
    ASSERT_NE(id, 0u);
    // One unit short of the period: the first call comes after a full period, not at the start.
    pf::MmTimerAdvance(2999);
    EXPECT_EQ(counter.calls.load(), 0);
    pf::MmTimerAdvance(1);
    EXPECT_EQ(counter.calls.load(), 1);
    EXPECT_EQ(counter.lastAt.load() - start, 3000u);
    // From 3000 to 12000 in one step. The calls due at 6000, 9000 and 12000 are all made before
    // this returns, so the count goes from 1 to 4.
    pf::MmTimerAdvance(9000);
    EXPECT_EQ(counter.calls.load(), 4);
    EXPECT_EQ(counter.lastAt.load() - start, 12000u);
    EXPECT_TRUE(pf::MmTimerKill(id));
    EXPECT_FALSE(pf::MmTimerKill(id));
    pf::MmTimerAdvance(30000);
    EXPECT_EQ(counter.calls.load(), 4);
}

TEST_F(ManualClock, IdsAreNeverReusedAndZeroIsNone) {
    Counter counter;
    const std::uint32_t a = pf::MmTimerStart(10, 1, &Counter::Callback, &counter);
    ASSERT_TRUE(pf::MmTimerKill(a));
    // Started after the first was killed, when its number would be free to take again.
    const std::uint32_t b = pf::MmTimerStart(10, 1, &Counter::Callback, &counter);
    EXPECT_NE(a, b);
    EXPECT_TRUE(pf::MmTimerKill(b));
    EXPECT_EQ(pf::MmTimerStart(10, 1, nullptr, nullptr), 0u);
    EXPECT_FALSE(pf::MmTimerKill(0));
}

// A callback that kills its own timer returns normally and is the last one.
struct SelfKiller {
    std::atomic<std::uint32_t> id{0};
    std::atomic<int> calls{0};
    static void Callback(std::uint32_t timer, void* user) {
        auto* self = static_cast<SelfKiller*>(user);
        ++self->calls;
        // A kill from another thread waits for the running callback; here that would be a wait for
        // itself, so it must return at once.
        EXPECT_TRUE(pf::MmTimerKill(timer));
    }
};

TEST_F(ManualClock, ACallbackMayKillItsOwnTimer) {
    SelfKiller killer;
    killer.id = pf::MmTimerStart(100, 1, &SelfKiller::Callback, &killer);
    // Ten periods pass, but the timer is gone after the first call.
    pf::MmTimerAdvance(1000);
    EXPECT_EQ(killer.calls.load(), 1);
}

// Killing from another thread waits for a callback in flight: afterwards the callback is
// over, and nothing it used may still be touched.
struct Blocker {
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    bool release = false;
    std::atomic<bool> finished{false};
    static void Callback(std::uint32_t, void* user) {
        auto* self = static_cast<Blocker*>(user);
        std::unique_lock<std::mutex> guard(self->lock);
        self->entered = true;
        self->changed.notify_all();
        // Waiting gives up the lock, which lets the test see entered and set release.
        self->changed.wait(guard, [&] { return self->release; });
        self->finished = true;
    }
};

TEST(MmTimer, KillWaitsForTheCallbackInFlight) {
    Blocker blocker;
    const std::uint32_t id = pf::MmTimerStart(5, 1, &Blocker::Callback, &blocker);
    {
        std::unique_lock<std::mutex> guard(blocker.lock);
        ASSERT_TRUE(blocker.changed.wait_for(guard, std::chrono::seconds(10), [&] { return blocker.entered; }));
    }
    std::atomic<bool> killed{false};
    // The kill blocks until the callback ends, so it needs a thread of its own while the test
    // holds the callback back.
    std::thread killer([&] {
        pf::MmTimerKill(id);
        killed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(killed.load()) << "the kill returned while the callback still ran";
    {
        std::lock_guard<std::mutex> guard(blocker.lock);
        blocker.release = true;
        blocker.changed.notify_all();
    }
    killer.join();
    EXPECT_TRUE(killed.load());
    EXPECT_TRUE(blocker.finished.load());
}

TEST(MmTimer, RealTimePeriodicTimerRuns) {
    Counter counter;
    const std::uint32_t id = pf::MmTimerStart(5, 1, &Counter::Callback, &counter);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (counter.calls.load() < 3 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(counter.calls.load(), 3);
    EXPECT_TRUE(pf::MmTimerKill(id));
    // With the kill done no callback is in flight, so this number is final.
    const int after = counter.calls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(counter.calls.load(), after);
}

}  // namespace
