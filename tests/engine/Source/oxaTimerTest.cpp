#include "oxaTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/thread.h"
#include "platform/kernel/waitable.h"
#include "tests/support/log_capture.h"

namespace {

using Clock = std::chrono::steady_clock;
using mivtest::LogCapture;

bool Eventually(const std::function<bool()>& condition, int limitMs = 10000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

long long MsBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Records the time of every call; returns `result` from the `failAt`-th call on.
struct Calls {
    std::mutex lock;
    std::vector<Clock::time_point> times;
    std::shared_ptr<pf::Event> called = pf::Event::Create(false);
    int failAt = 0;

    std::size_t Count() {
        std::lock_guard<std::mutex> guard(lock);
        return times.size();
    }
    Clock::time_point At(std::size_t i) {
        std::lock_guard<std::mutex> guard(lock);
        return times.at(i);
    }
    static OXAResult Callback(void* context) {
        auto* self = static_cast<Calls*>(context);
        std::size_t n;
        {
            std::lock_guard<std::mutex> guard(self->lock);
            self->times.push_back(Clock::now());
            n = self->times.size();
        }
        self->called->Set();
        return self->failAt != 0 && static_cast<int>(n) >= self->failAt ? OXAResult_GeneralError : OXAResult_NoError;
    }
    bool WaitCount(std::size_t n, int limitMs = 10000) {
        return Eventually([&] { return Count() >= n; }, limitMs);
    }
};

TEST(OXATimer, StartRefusesZeroAndAMissingCallbackWhenIdle) {
    OXATimer noCallback(nullptr, nullptr, false);
    EXPECT_FALSE(noCallback.Start(10));
    EXPECT_FALSE(noCallback.IsRunning());

    Calls calls;
    OXATimer timer(&Calls::Callback, &calls, false);
    EXPECT_FALSE(timer.Start(0));
    EXPECT_FALSE(timer.IsRunning());
    EXPECT_TRUE(timer.Stop());  // nothing to stop

    OXATimerCallback cb = nullptr;
    void* context = nullptr;
    timer.GetCallback(&cb, &context);
    EXPECT_EQ(cb, &Calls::Callback);
    EXPECT_EQ(context, &calls);
    EXPECT_FALSE(timer.IsPeriodic());
    timer.SetPeriodic(true);
    EXPECT_TRUE(timer.IsPeriodic());
    noCallback.SetCallback(&Calls::Callback, &calls);
    noCallback.GetCallback(&cb, &context);
    EXPECT_EQ(context, &calls);
    EXPECT_EQ(calls.Count(), 0u);
}

TEST(OXATimer, OneShotCallsBackOnceAfterItsPeriod) {
    Calls calls;
    OXATimer timer(&Calls::Callback, &calls, false);
    const auto start = Clock::now();
    ASSERT_TRUE(timer.Start(100));
    EXPECT_TRUE(timer.IsRunning());
    ASSERT_TRUE(calls.WaitCount(1));
    EXPECT_GE(MsBetween(start, calls.At(0)), 99);
    ASSERT_TRUE(Eventually([&] { return !timer.IsRunning(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(calls.Count(), 1u);

    // It can be started again.
    ASSERT_TRUE(timer.Start(20));
    ASSERT_TRUE(calls.WaitCount(2));
}

TEST(OXATimer, PeriodicCallsBackEveryPeriodUntilStopped) {
    Calls calls;
    OXATimer timer(&Calls::Callback, &calls, true);
    ASSERT_TRUE(timer.Start(30));
    ASSERT_TRUE(calls.WaitCount(4));
    for (std::size_t i = 1; i < 4; ++i) EXPECT_GE(MsBetween(calls.At(i - 1), calls.At(i)), 29) << i;
    EXPECT_TRUE(timer.Stop());
    ASSERT_TRUE(Eventually([&] { return !timer.IsRunning(); }));
    const std::size_t atStop = calls.Count();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(calls.Count(), atStop);
}

TEST(OXATimer, StopWakesAWaitingThreadAtOnce) {
    Calls calls;
    OXATimer timer(&Calls::Callback, &calls, true);
    ASSERT_TRUE(timer.Start(600000));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(timer.Stop());
    // Far below the period: the wait was ended, not run out.
    EXPECT_TRUE(Eventually([&] { return !timer.IsRunning(); }, 5000));
    EXPECT_EQ(calls.Count(), 0u);
}

TEST(OXATimer, StopThenStartRestartsWithTheNewPeriod) {
    Calls calls;
    OXATimer timer(&Calls::Callback, &calls, true);
    ASSERT_TRUE(timer.Start(600000));
    EXPECT_TRUE(timer.Stop());
    EXPECT_TRUE(timer.Start(50));
    ASSERT_TRUE(calls.WaitCount(3, 20000));
    EXPECT_GE(MsBetween(calls.At(1), calls.At(2)), 49);
    EXPECT_TRUE(timer.IsRunning());
}

TEST(OXATimer, StartDuringARunIsPendingAndZeroDropsIt) {
    Calls calls;
    OXATimer timer(&Calls::Callback, &calls, false);
    ASSERT_TRUE(timer.Start(200));
    EXPECT_TRUE(timer.Start(20));  // pending: begins when this run ends
    ASSERT_TRUE(calls.WaitCount(2));
    ASSERT_TRUE(Eventually([&] { return !timer.IsRunning(); }));

    ASSERT_TRUE(timer.Start(200));
    EXPECT_TRUE(timer.Start(20));
    EXPECT_TRUE(timer.Start(0));  // drops the pending start
    ASSERT_TRUE(calls.WaitCount(3));
    ASSERT_TRUE(Eventually([&] { return !timer.IsRunning(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(calls.Count(), 3u);
}

// A callback that restarts its own one-shot timer: the thread begins the new run itself.
struct Chain {
    OXATimer* timer = nullptr;
    std::atomic<int> calls{0};
    std::atomic<int> restarts{0};
    static OXAResult Callback(void* context) {
        auto* self = static_cast<Chain*>(context);
        if (++self->calls < 5 && self->timer->Start(5)) ++self->restarts;
        return OXAResult_NoError;
    }
};

TEST(OXATimer, ACallbackMayRestartItsOwnTimer) {
    Chain chain;
    OXATimer timer(&Chain::Callback, &chain, false);
    chain.timer = &timer;
    ASSERT_TRUE(timer.Start(5));
    ASSERT_TRUE(Eventually([&] { return chain.calls == 5 && !timer.IsRunning(); }));
    EXPECT_EQ(chain.restarts, 4);
}

TEST(OXATimer, AFailedCallbackLeavesTheTimerDead) {
    Calls calls;
    calls.failAt = 2;
    OXATimer timer(&Calls::Callback, &calls, true);
    ASSERT_TRUE(timer.Start(20));
    ASSERT_TRUE(calls.WaitCount(2));
    ASSERT_TRUE(Eventually([&] { return !timer.IsRunning(); }));
    EXPECT_TRUE(timer.Start(20));  // acknowledged, but the run ends at once
    ASSERT_TRUE(Eventually([&] { return !timer.IsRunning(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(calls.Count(), 2u);
}

TEST(OXATimer, IdleAndRunningTimersEndWithoutComplaint) {
    LogCapture capture;
    Calls calls;
    const auto start = Clock::now();
    { OXATimer idle(&Calls::Callback, &calls, false); }
    const auto idleTook = MsBetween(start, Clock::now());
    {
        OXATimer running(&Calls::Callback, &calls, true);
        ASSERT_TRUE(running.Start(600000));
    }
    const std::string out = capture.Stdout();
    EXPECT_FALSE(Contains(out, "Have waited")) << out;
    EXPECT_FALSE(Contains(out, "KillTimerThread()")) << out;
    EXPECT_FALSE(Contains(out, "BAD!!!!")) << out;
    EXPECT_LT(idleTook, 1000);  // before any "Have waited" report could be due
    EXPECT_EQ(calls.Count(), 0u);
}

TEST(OXATimer, WithoutAThreadStartFailsAtOnce) {
    pf::FailThreadStartsForTest(1, EAGAIN);
    LogCapture capture;
    Calls calls;
    OXATimer timer(&Calls::Callback, &calls, true);
    EXPECT_FALSE(timer.Start(10));
    EXPECT_FALSE(timer.IsRunning());
    EXPECT_TRUE(timer.Stop());
    const std::string out = capture.Stdout();
    EXPECT_TRUE(Contains(out, "): OXATimer => Error creating thread: AsyncNotPossible\n")) << out;
    EXPECT_EQ(calls.Count(), 0u);
}

TEST(OXATimer, StressStartsAndStopsFromSeveralThreads) {
    Calls calls;
    std::vector<std::unique_ptr<OXATimer>> timers;
    for (int i = 0; i < 3; ++i) timers.push_back(std::make_unique<OXATimer>(&Calls::Callback, &calls, i != 0));
    std::vector<std::thread> owners;
    for (int t = 0; t < 4; ++t)
        owners.emplace_back([&, t] {
            for (int i = 0; i < 150; ++i) {
                OXATimer& timer = *timers[static_cast<std::size_t>(i + t) % timers.size()];
                switch ((i * 7 + t) % 4) {
                    case 0: timer.Start(1 + static_cast<std::uint32_t>(i % 3)); break;
                    case 1: timer.Stop(); break;
                    case 2: timer.Stop(); timer.Start(2); break;
                    default: (void)timer.IsRunning(); timer.SetPeriodic(i % 2 == 0); break;
                }
            }
        });
    for (auto& o : owners) o.join();
    // Every timer still answers after the storm.
    for (auto& timer : timers) {
        timer->Stop();
        ASSERT_TRUE(Eventually([&] { return !timer->IsRunning(); }));
        timer->SetPeriodic(false);
        const std::size_t before = calls.Count();
        ASSERT_TRUE(timer->Start(5));
        ASSERT_TRUE(calls.WaitCount(before + 1));
    }
    timers.clear();
}

// ---- Multi-wait

TEST(OxaWaitForEvents, TooManyEventsAreRefused) {
    EXPECT_EQ(OxaMaxWaitEvents(), 64u);
    OXAEvent e(true);
    e.Set();
    std::vector<OXAEvent*> events(65, &e);
    LogCapture capture;
    std::uint32_t elapsed = 12345;
    EXPECT_EQ(OxaWaitForEvents(65, events.data(), 0, 0, &elapsed), OXAResult_GeneralError);
    EXPECT_LT(elapsed, 1000u);
    EXPECT_EQ(OxaWaitForEvents(64, events.data(), 0, 0), 0u);
    const std::string out = capture.Stdout();
    EXPECT_TRUE(Contains(out, "oxaThreadCommon")) << out;
    EXPECT_TRUE(Contains(out, "): Too many event objects, can't wait\n")) << out;
}

TEST(OxaWaitForEvents, ResultsByCase) {
    OXAEvent a(false), b(false), m(true);
    OXAEvent none(OXAEvent::Handle{});
    struct Case {
        const char* name;
        std::vector<OXAEvent*> events;
        const char* set;  // which of a, b, m are set first
        int all;
        OXAResult expected;
        bool aAfter, bAfter;  // whether a and b are still set afterwards
    } cases[] = {
        {"any: first signalled", {&a, &b, &m}, "b", 0, 1, false, false},
        {"any: in array order", {&a, &b, &m}, "ab", 0, 0, false, true},
        {"any: manual", {&a, &m}, "m", 0, 1, false, false},
        {"all: every one", {&a, &b, &m}, "abm", 1, 0, false, false},
        {"all: partly set takes nothing", {&a, &b, &m}, "am", 1, OXAResult_EventTimeout, true, false},
        {"any: none set", {&a, &b}, "", 0, OXAResult_EventTimeout, false, false},
        {"no handle", {&a, &none}, "a", 0, OXAResult_GeneralError, true, false},
        {"no events", {}, "", 0, OXAResult_GeneralError, false, false},
        {"twice in all", {&a, &a}, "a", 1, OXAResult_GeneralError, true, false},
    };
    for (auto& c : cases) {
        a.Reset();
        b.Reset();
        m.Reset();
        for (const char* s = c.set; *s; ++s) (*s == 'a' ? a : *s == 'b' ? b : m).Set();
        EXPECT_EQ(OxaWaitForEvents(static_cast<std::uint32_t>(c.events.size()), c.events.data(), c.all, 0), c.expected)
            << c.name;
        EXPECT_EQ(a.Wait(0) == OXAResult_NoError, c.aAfter) << c.name;
        EXPECT_EQ(b.Wait(0) == OXAResult_NoError, c.bAfter) << c.name;
    }
}

TEST(OxaWaitForEvents, TimeOutReportsTheElapsedTime) {
    OXAEvent a(false), b(true);
    OXAEvent* events[] = {&a, &b};
    std::uint32_t elapsed = 0;
    EXPECT_EQ(OxaWaitForEvents(2, events, 0, 10, &elapsed), OXAResult_EventTimeout);
    EXPECT_GE(elapsed, 9u);
    EXPECT_LT(elapsed, 2000u);
    EXPECT_EQ(OxaWaitForEvents(2, events, 1, 10, &elapsed), OXAResult_EventTimeout);
    EXPECT_GE(elapsed, 9u);
}

TEST(OxaWaitForEvents, WaitForAllEndsWhenTheLastEventIsSet) {
    OXAEvent a(false), b(false);
    OXAEvent* events[] = {&a, &b};
    a.Set();
    std::thread setter([&] {
        Eventually([&] { return b.GetHandle()->WaiterCount() == 1; });
        b.Set();
    });
    EXPECT_EQ(OxaWaitForEvents(2, events, 1, OxaWaitForever), 0u);
    setter.join();
    EXPECT_EQ(a.Wait(0), OXAResult_EventTimeout);
    EXPECT_EQ(b.Wait(0), OXAResult_EventTimeout);
}

// A wait for all of two automatic-reset events races with a wait for the first alone. While
// only the first is set, the wait for all must never take it; with both set, the second is
// gone exactly when the wait for all won.
TEST(OxaWaitForEvents, StressWaitForAllNeverTakesPartly) {
    OXAEvent a(false), b(false);
    OXAEvent* both[] = {&a, &b};
    OXAEvent* onlyA[] = {&a};
    std::atomic<bool> stop{false};
    std::atomic<int> allTaken{0}, aTaken{0};
    std::thread allWaiter([&] {
        while (!stop)
            if (OxaWaitForEvents(2, both, 1, 20) == 0) ++allTaken;
    });
    std::thread anyWaiter([&] {
        while (!stop)
            if (OxaWaitForEvents(1, onlyA, 0, 20) == 0) ++aTaken;
    });

    bool ok = true;
    for (int i = 0; i < 200 && ok; ++i) {
        const int before = aTaken;
        a.Set();
        ok = Eventually([&] { return aTaken == before + 1; });
        EXPECT_TRUE(ok) << "round " << i;
    }
    EXPECT_EQ(allTaken, 0);
    for (int i = 0; i < 200 && ok; ++i) {
        const int all = allTaken, any = aTaken;
        b.Set();
        a.Set();
        ok = Eventually([&] { return allTaken + aTaken == all + any + 1; });
        EXPECT_TRUE(ok) << "round " << i;
        const bool allWon = allTaken == all + 1;
        EXPECT_EQ(b.GetHandle()->IsSet(), !allWon) << "round " << i;
    }
    stop = true;
    allWaiter.join();
    anyWaiter.join();
}

}  // namespace
