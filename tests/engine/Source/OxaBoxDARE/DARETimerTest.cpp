/*
 * Runs timers against a fake box and checks who handles an expiry and what happens when a timer is
 * restarted, cancelled or destroyed at an awkward moment. An expired timer is posted in the
 * hand-off of the owner's control thread and its event wakes that thread, which calls the box's
 * OnTimerExpired. FakeRxThread plays the control thread, and tests that leave it stopped keep the
 * expiry waiting there. CountingTimer needs no owner, because it handles its expiries itself.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OxaBoxDARE/DARETimer.h"
#include "oxaPlatform.h"
#include "platform/kernel/thread_id.h"
#include "tests/support/log_capture.h"

namespace {

using mivtest::LogCapture;

constexpr std::uint32_t kWaitMs = 10000;

class FakeOwner;

// A receive control thread as the DARE boxes run it: a loop over its events that hands timer
// expiries to the box. Without Start, nobody takes the expiries.
class FakeRxThread : public DARETimerHandOff {
public:
    explicit FakeRxThread(DAREObjectOwner* box) : m_box(box) {}
    ~FakeRxThread() override { Stop(); }

    void Start() {
        m_thread = std::thread([this] {
            // Stored before the first wait, so the id is known by the time an expiry reaches the
            // box.
            m_threadId = pf::CurrentThreadId();
            OXAEvent* events[2] = {&GetTimerEvent(), &m_quit};
            for (;;) {
                const OXAResult which = OxaWaitForEvents(2, events, 0, OxaWaitForever);
                if (which == 0) HandleTimerExpiry(m_box);
                // Index 0 is the timer event. Another result, be it the quit event or a failed
                // wait, ends the loop, so an error cannot make it spin.
                if (which != 0) break;
            }
        });
    }
    // May be called again or without Start: a thread that is not joinable has nothing to stop.
    // Both the owner's destructor and this class's own rely on that.
    void Stop() {
        if (!m_thread.joinable()) return;
        m_quit.Set();
        m_thread.join();
    }
    bool IsInitialized() override { return initialized.load(); }
    std::uint32_t ThreadId() const { return m_threadId.load(); }

    std::atomic<bool> initialized{true};

private:
    DAREObjectOwner* m_box;
    OXAEvent m_quit{true};
    std::thread m_thread;
    std::atomic<std::uint32_t> m_threadId{0};
};

// The owner box: records every expiry its control thread hands it.
class FakeOwner : public DAREObjectOwner {
public:
    FakeOwner() : rx(this) {}
    // The mutex and the lists are declared after rx and so are destroyed before it; the thread has
    // to end before they go.
    ~FakeOwner() override { rx.Stop(); }  // its thread calls into this object
    const char* GetName() override { return "FakeBox"; }
    std::uint32_t GetDiagKind() override { return OXADiagKind_DAREBox; }
    bool IsInitialized() override { return initialized.load(); }
    DARETimerHandOff* GetRxThread() override { return &rx; }
    void OnTimerExpired(DARETimer* timer) override {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_expired.push_back(timer);
            m_threads.push_back(pf::CurrentThreadId());
            // The context is read before the handler runs, since a handler may delete the timer.
            m_contexts.push_back(timer->GetContext());
        }
        // Called without the lock, so a test can read the records while a handler blocks. The
        // pointer is loaded once, so the check and the call see the same value.
        if (auto h = handler.load()) h(this, timer);
        expired.Set();
    }

    // Returns a copy, as the control thread may add to the list at the same time.
    std::vector<DARETimer*> Expired() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_expired;
    }
    std::vector<std::uint32_t> Threads() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_threads;
    }
    bool WaitForExpiries(std::size_t count) {
        // Polls up to 2000 times with sleeps of 5 ms, about 10 seconds, so a lost expiry fails the
        // test instead of hanging it.
        for (int i = 0; i < 2000 && Expired().size() < count; ++i) OxaSleep(5);
        return Expired().size() >= count;
    }

    FakeRxThread rx;
    std::atomic<bool> initialized{true};
    std::atomic<void (*)(FakeOwner*, DARETimer*)> handler{nullptr};
    OXAEvent expired{true};
    OXAEvent release{true};
    std::atomic<int> stage{0};
    DARETimer* doomed = nullptr;

private:
    std::mutex m_lock;
    std::vector<DARETimer*> m_expired;
    std::vector<std::uint32_t> m_threads;
    std::vector<void*> m_contexts;
};

// Only the address matters: a non-null context arms a timer, and handlers compare it.
int g_context = 0;
void* Context() { return &g_context; }

TEST(DARETimer, ExpiryIsHandledOnTheOwnersControlThread) {
    FakeOwner owner;
    owner.rx.Start();
    DARETimer timer;
    timer.Initialize(&owner);
    ASSERT_TRUE(timer.Start(20, Context(), false));
    ASSERT_TRUE(owner.WaitForExpiries(1));
    EXPECT_EQ(owner.Expired()[0], &timer);
    EXPECT_EQ(owner.Threads()[0], owner.rx.ThreadId());
    // The expiry is recorded before its handling ends, so the hand-off is checked only after the
    // run is over.
    timer.SleepUntilNotRunning(OxaWaitForever);
    EXPECT_EQ(owner.rx.GetExpiredTimer(), nullptr);
    timer.Terminate();
    EXPECT_EQ(timer.GetOwner(), nullptr);
}

// Takes 30 ms against timers of 5 ms, so the second expiry comes due while the first is still
// being handled.
void SlowHandler(FakeOwner*, DARETimer*) { OxaSleep(30); }

TEST(DARETimer, TwoTimersOfOneBoxLoseNoExpiry) {
    FakeOwner owner;
    owner.handler = &SlowHandler;
    owner.rx.Start();
    DARETimer first;
    DARETimer second;
    first.Initialize(&owner);
    second.Initialize(&owner);
    for (int round = 1; round <= 10; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(first.Start(5, Context(), false));
        ASSERT_TRUE(second.Start(5, Context(), false));
        // The list is not cleared between rounds: round 3 waits for 6 entries and then expects 3
        // from each timer.
        ASSERT_TRUE(owner.WaitForExpiries(2u * round));
        first.SleepUntilNotRunning(OxaWaitForever);
        second.SleepUntilNotRunning(OxaWaitForever);
        int a = 0, b = 0;
        for (DARETimer* t : owner.Expired()) (t == &first ? a : b) += 1;
        EXPECT_EQ(a, round);
        EXPECT_EQ(b, round);
    }
    first.Terminate();
    second.Terminate();
}

TEST(DARETimer, TimerWithoutContextTouchesNoOwner) {
    FakeOwner owner;
    owner.rx.Start();
    DARETimer timer;
    timer.Initialize(&owner);
    ASSERT_TRUE(timer.Start(10, nullptr, false));
    timer.SleepUntilNotRunning(OxaWaitForever);
    EXPECT_TRUE(owner.Expired().empty());
    EXPECT_FALSE(timer.IsArmed());
    ASSERT_TRUE(timer.Start(10, Context(), false));
    EXPECT_TRUE(timer.IsArmed());
    // The run goes on without a context and ends in silence; ClearContext does not stop it.
    timer.ClearContext();  // disarmed before it expires
    timer.SleepUntilNotRunning(OxaWaitForever);
    EXPECT_TRUE(owner.Expired().empty());
    timer.Terminate();
}

// Runs on the control thread, in the middle of handling this same timer. Destroying it must not
// wait for the handler, or the thread would wait for itself.
void DeleteTheTimer(FakeOwner*, DARETimer* timer) {
    timer->Terminate();
    delete timer;
}

TEST(DARETimer, HandlerMayDestroyItsTimer) {
    FakeOwner owner;
    owner.handler = &DeleteTheTimer;
    owner.rx.Start();
    for (int round = 0; round < 5; ++round) {
        auto* timer = new DARETimer;
        timer->Initialize(&owner);
        ASSERT_TRUE(timer->Start(5, Context(), true));  // periodic: more expiries would follow
        ASSERT_TRUE(owner.WaitForExpiries(round + 1u));
    }
    // The hand-off is free for the next timer.
    owner.handler = nullptr;
    DARETimer next;
    next.Initialize(&owner);
    ASSERT_TRUE(next.Start(5, Context(), false));
    // Five expiries come from the deleted timers, the sixth from this one.
    ASSERT_TRUE(owner.WaitForExpiries(6));
    next.Terminate();
}

TEST(DARETimer, DestroyedWhileItsExpiryWaitsToBeTaken) {
    FakeOwner owner;  // its control thread does not run: nobody takes the expiry
    auto* timer = new DARETimer;
    timer->Initialize(&owner);
    ASSERT_TRUE(timer->Start(5, Context(), false));
    // Waits until the expired timer is posted, as the test is about destroying it in just that
    // state.
    for (int i = 0; i < 2000 && owner.rx.GetExpiredTimer() == nullptr; ++i) OxaSleep(1);
    ASSERT_EQ(owner.rx.GetExpiredTimer(), timer);
    timer->Terminate();
    delete timer;  // withdraws the expiry instead of waiting for it
    EXPECT_EQ(owner.rx.GetExpiredTimer(), nullptr);
    // A control thread that starts later finds nothing to hand to the box.
    owner.rx.Start();
    // Wakes the control thread by hand while nothing is posted; it must not call the box.
    owner.rx.GetTimerEvent().Set();
    OxaSleep(20);
    EXPECT_TRUE(owner.Expired().empty());
}

void HoldTheHandler(FakeOwner* owner, DARETimer* timer) {
    // Stage 1 tells the test that the handler has been entered. The wait is bounded, so a failing
    // test cannot block this thread forever.
    owner->stage = 1;
    owner->release.Wait(kWaitMs);
    // Still using the timer after the other thread asked to destroy it.
    owner->stage = timer->GetContext() == Context() ? 2 : 3;
}

TEST(DARETimer, DestroyedWhileItsHandlerRuns) {
    FakeOwner owner;
    owner.handler = &HoldTheHandler;
    owner.rx.Start();
    auto* timer = new DARETimer;
    timer->Initialize(&owner);
    ASSERT_TRUE(timer->Start(5, Context(), false));
    for (int i = 0; i < 2000 && owner.stage == 0; ++i) OxaSleep(1);
    ASSERT_EQ(owner.stage.load(), 1);
    std::atomic<bool> destroyed{false};
    // The timer is destroyed on a second thread because the delete has to block until the handler
    // returns, and the test thread is the one that releases the handler.
    std::thread destroyer([&] {
        timer->Terminate();
        delete timer;
        destroyed = true;
    });
    OxaSleep(30);
    EXPECT_FALSE(destroyed.load());  // waits for the handler that uses the timer
    owner.release.Set();
    destroyer.join();
    // Stage 2 means that the handler still found the right context after the wait; 3 would mean
    // that the timer had changed under it.
    EXPECT_EQ(owner.stage.load(), 2);
}

TEST(DARETimer, GivesUpOnAnOwnerThatStopped) {
    FakeOwner owner;  // no control thread
    DARETimer timer;
    timer.Initialize(&owner);
    LogCapture capture;
    ASSERT_TRUE(timer.Start(5, Context(), false));
    for (int i = 0; i < 2000 && owner.rx.GetExpiredTimer() == nullptr; ++i) OxaSleep(1);
    // Changed only after the expiry is posted, so the timer is already waiting for a handler that
    // will not come.
    owner.initialized = false;
    timer.SleepUntilNotRunning(OxaWaitForever);  // one slice of 1000 ms, then it gives up
    EXPECT_EQ(owner.rx.GetExpiredTimer(), nullptr);  // no stale pointer is left behind
    EXPECT_NE(capture.Stdout().find("[FakeBox] => Have waited 1 seconds for Timer Expiration Handler to complete"),
              std::string::npos);
    timer.Terminate();
}

// A timer that handles its expiries itself, as the PPP layer's timers do.
class CountingTimer : public DARETimer {
public:
    // The thread has to stop here: in the base destructor the lock and the list would be gone
    // already, and a late expiry would no longer reach this override.
    ~CountingTimer() override { StopTimerThread(); }
    const char* GetClassName() const override { return "CountingTimer"; }
    // Replaces the hand-off to an owner, so these timers run without Initialize. The lock is
    // needed because the tests read the list while the timer runs.
    void OnTimerExpired() override {
        std::lock_guard<std::mutex> lock(m_lock);
        contexts.push_back(GetContext());
    }
    std::vector<void*> Contexts() {
        std::lock_guard<std::mutex> lock(m_lock);
        return contexts;
    }

private:
    std::mutex m_lock;
    std::vector<void*> contexts;
};

TEST(DARETimer, StartRestartsARunningPeriodicTimer) {
    CountingTimer timer;
    int a = 0, b = 0;
    ASSERT_TRUE(timer.Start(10, &a, true));
    for (int i = 0; i < 2000 && timer.Contexts().size() < 2; ++i) OxaSleep(1);
    ASSERT_GE(timer.Contexts().size(), 2u);
    // Start on a running timer replaces the old run. The last context must be &b, so the first run
    // adds nothing after the new one has expired.
    ASSERT_TRUE(timer.Start(20, &b, false));
    timer.SleepUntilNotRunning(OxaWaitForever);
    const std::vector<void*> contexts = timer.Contexts();
    EXPECT_EQ(contexts.back(), &b);
    EXPECT_FALSE(timer.IsRunning());
    // One shot now: nothing more arrives.
    OxaSleep(60);
    // 60 ms would be time for three more periods of 20 ms if the timer were still periodic.
    EXPECT_EQ(timer.Contexts().size(), contexts.size());
}

TEST(DARETimer, SleepUntilNotRunningCancelsAtTheLimit) {
    CountingTimer timer;
    LogCapture capture;
    mivtest::DebugKey key(true);
    ASSERT_TRUE(timer.Start(20, nullptr, true));
    // A periodic timer does not end by itself, so the limit of 100 ms is reached and the call
    // cancels the run.
    timer.SleepUntilNotRunning(100);
    const std::string out = capture.Stdout();
    // Cancelled: the run ends at its next wake-up.
    for (int i = 0; i < 2000 && timer.IsRunning(); ++i) OxaSleep(1);
    EXPECT_FALSE(timer.IsRunning());
    EXPECT_NE(out.find("[uninitialized CountingTimer] => DARETimer::SleepUntilNotRunning()  =>  The timer did not "
                       "stop running within 100 millisecs, cancelling timer manually"),
              std::string::npos)
        << out;
}

TEST(DARETimer, DerivedTimersStopBeforeTheyGo) {
    for (int round = 0; round < 50; ++round) {
        auto* timer = new CountingTimer;
        ASSERT_TRUE(timer->Start(1, &round, true));
        // Sleeps 0, 1 or 2 ms against a period of 1 ms, so the delete falls before, near or after
        // an expiry from round to round.
        OxaSleep(round % 3);
        delete timer;
    }
}

}  // namespace
