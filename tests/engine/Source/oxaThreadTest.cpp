/*
 * Pins down the event, semaphore and thread wrappers by their exact result codes, counters and log
 * texts. The thread tests pass a Record or Stubborn as the object pointer; the thread function and
 * the completion leave their findings there in atomics, which the test thread reads after a join,
 * a kill or a poll with Eventually. A Record lives on the test's stack, so a test that started a
 * worker must see it finish with the Record before returning. Stubborn threads outlast their
 * wrapper, so their object is never freed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "oxaThreadCommon.h"
#include "platform/kernel/thread.h"
#include "platform/kernel/waitable.h"
#include "tests/support/log_capture.h"

namespace {

using mivtest::DebugKey;
using mivtest::LogCapture;

// Polls about once a millisecond. The condition is tested before the deadline, so one that already
// holds succeeds without sleeping, even with a limit of 0. A timeout only returns false; failing
// the test is up to the caller.
bool Eventually(const std::function<bool()>& condition, int limitMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ---- OXAEvent

TEST(OXAEvent, WaitResultsByOperation) {
    struct Case {
        bool manual;
        const char* ops;  // S set, R reset, P pulse
        OXAResult first, second;  // two waits of 0 ms after the operations
    } cases[] = {
        {false, "", OXAResult_EventTimeout, OXAResult_EventTimeout},
        {false, "S", OXAResult_NoError, OXAResult_EventTimeout},
        {true, "S", OXAResult_NoError, OXAResult_NoError},
        {true, "SR", OXAResult_EventTimeout, OXAResult_EventTimeout},
        {false, "P", OXAResult_EventTimeout, OXAResult_EventTimeout},
        {true, "SP", OXAResult_EventTimeout, OXAResult_EventTimeout},
    };
    // An auto-reset event gives its signal to one wait, so {false, "S"} passes once and then times
    // out, while a manual one passes both waits. A pulse with nobody waiting leaves nothing behind
    // and also clears an earlier set, which is why {true, "SP"} times out twice.
    for (const auto& c : cases) {
        OXAEvent e(c.manual);
        for (const char* op = c.ops; *op; ++op) {
            // Every letter other than S and R pulses, so a new operation needs its own branch
            // here.
            const bool done = *op == 'S' ? e.Set() : *op == 'R' ? e.Reset() : e.Pulse();
            EXPECT_TRUE(done);
        }
        EXPECT_EQ(e.Wait(0), c.first) << c.manual << c.ops;
        EXPECT_EQ(e.Wait(0), c.second) << c.manual << c.ops;
    }
}

TEST(OXAEvent, WithoutAHandleNothingHappens) {
    // An empty handle is passed in, which differs from the constructor that creates an event
    // itself.
    OXAEvent e(OXAEvent::Handle{});
    EXPECT_FALSE(e.Set());
    EXPECT_FALSE(e.Reset());
    EXPECT_FALSE(e.Pulse());
    EXPECT_EQ(e.Wait(0), OXAResult_GeneralError);
    // Even the wait without a limit has to return at once here, with an error and not a timeout,
    // as nothing could ever signal it.
    EXPECT_EQ(e.Wait(), OXAResult_GeneralError);
}

TEST(OXAEvent, AdoptedHandleIsTheSameEvent) {
    auto handle = pf::Event::Create(true);
    OXAEvent e(handle);
    // Signals through the raw handle, past the wrapper, so the wait below succeeds only if both
    // share one event.
    handle->Set();
    EXPECT_EQ(e.Wait(0), OXAResult_NoError);
    EXPECT_EQ(e.GetHandle(), handle);
}

TEST(OXAEvent, WaitWithoutLimitEndsWhenAnotherThreadSets) {
    OXAEvent e(false);
    std::thread setter([&] {
        // Holds the set back until the main thread is really blocked; an earlier set would let
        // Wait pass without waiting. If the waiter never shows up, the set still follows after 10
        // seconds, so the test does not hang here.
        Eventually([&] { return e.GetHandle()->WaiterCount() == 1; });
        e.Set();
    });
    EXPECT_EQ(e.Wait(), OXAResult_NoError);
    setter.join();
}

// ---- OXASemaphore

TEST(OXASemaphore, OneCountMaximumTen) {
    OXASemaphore s;
    ASSERT_TRUE(s.GetHandle());
    s.Lock();
    // The semaphore starts with one count, and this first Lock takes it without blocking.
    EXPECT_EQ(s.GetLockCount(), 1);

    // A second locker waits until the count is given back.
    std::atomic<bool> second{false};
    std::thread other([&] {
        s.Lock();
        second = true;
    });
    ASSERT_TRUE(Eventually([&] { return s.GetHandle()->WaiterCount() == 1; }));
    EXPECT_FALSE(second);
    // The lock count already includes the blocked locker: it rises when Lock is entered, not when
    // the count is obtained.
    EXPECT_EQ(s.GetLockCount(), 2);
    EXPECT_TRUE(s.Unlock());
    other.join();
    EXPECT_TRUE(second);
    EXPECT_EQ(s.GetLockCount(), 1);

    // From 0 the count can be raised to 10 and no further.
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(s.Unlock()) << i;
    EXPECT_EQ(s.GetHandle()->Count(), 10);
    EXPECT_FALSE(s.Unlock());
    EXPECT_EQ(s.GetHandle()->Count(), 10);
    // The lock count follows successful unlocks below zero: 1 minus ten unlocks is -9. The refused
    // eleventh unlock leaves it alone.
    EXPECT_EQ(s.GetLockCount(), -9);
}

// ---- OXAThread

struct Record {
    // Plain, because it is written before the worker starts; the fields below are written by the
    // worker while the test may be reading, hence atomic.
    OXAResult returns = 0;
    std::atomic<int> completions{0};
    std::atomic<OXAResult> completedWith{0};
    std::atomic<void*> completedObject{nullptr};
    std::atomic<void*> completedArgument{nullptr};
    std::atomic<std::uint32_t> functionThread{0};
    std::atomic<std::uint32_t> completionThread{0};
};

OXAResult Returns(void* object, void*) {
    auto* r = static_cast<Record*>(object);
    r->functionThread = pf::CurrentThreadId();
    return r->returns;
}

void Completes(void* object, void* argument, OXAResult result) {
    auto* r = static_cast<Record*>(object);
    r->completedWith = result;
    r->completedObject = object;
    r->completedArgument = argument;
    r->completionThread = pf::CurrentThreadId();
    // Counted last, so a test that sees completions reach 1 can rely on the other fields being
    // filled in.
    ++r->completions;
}

// Runs a failing function, a succeeding one and none at all. Without a function the worker still
// starts and the completion still runs, with OXAResult_NoThreadEntry as its result.
TEST(OXAThread, ResultsReachTheCompletionOnTheWorker) {
    struct Case {
        OXAThreadFunction function;
        OXAResult returns;
        OXAResult expected;
    } cases[] = {
        {&Returns, 0x84200207u, 0x84200207u},  // PPPoEDiscoveryTimedOut, a box's own failure
        {&Returns, OXAResult_NoError, OXAResult_NoError},
        {nullptr, OXAResult_NoError, OXAResult_NoThreadEntry},
    };
    for (const auto& c : cases) {
        Record record;
        record.returns = c.returns;
        int argument = 0;
        OXAThread* thread = nullptr;
        ASSERT_EQ(OXAThread::CreateThread(&thread, c.function, &Completes, &record, &argument),
                  OXAResult_Executing);
        ASSERT_NE(thread, nullptr);
        EXPECT_EQ(thread->GetCreatorThreadId(), pf::CurrentThreadId());
        EXPECT_EQ(thread->GetValue(), 1u);
        EXPECT_NE(thread->GetThreadId(), 0u);
        EXPECT_NE(thread->GetHandle(), nullptr);
        EXPECT_TRUE(thread->IsRunning());
        ASSERT_TRUE(Eventually([&] { return record.completions == 1; }));
        // A second wait is needed because the counter rises inside the completion, while the
        // worker is still busy with that call.
        ASSERT_TRUE(Eventually([&] { return thread->GetCompletionFlag() == 0; }));
        EXPECT_EQ(thread->GetResult(), c.expected);
        EXPECT_EQ(record.completedWith, c.expected);
        EXPECT_EQ(record.completedObject, &record);
        EXPECT_EQ(record.completedArgument, &argument);
        EXPECT_EQ(record.completionThread, thread->GetThreadId());
        // With no function nobody fills in functionThread, and it stays 0.
        if (c.function) {
            EXPECT_EQ(record.functionThread, thread->GetThreadId());
        }
        // Killing a worker whose function has already returned still reports 1, and the count
        // checked after the delete shows that the completion is not called again.
        EXPECT_EQ(thread->KillThread(), 1);
        EXPECT_FALSE(thread->IsRunning());
        EXPECT_TRUE(thread->IsKillRequested());  // the kill event stays signalled
        delete thread;
        EXPECT_EQ(record.completions, 1);
    }
}

TEST(OXAThread, ConstructorKeepsItsArgumentsAndSkipsTheCompletionWithoutTheFlag) {
    Record record;
    // Must be set before the construction below, since the constructor itself starts the worker.
    record.returns = 7;
    int argument = 0;
    // The 0 in fourth place is the completion flag: Completes is stored and can be queried, but is
    // not called. CreateThread, by contrast, leads to a call.
    OXAThread thread(1234, &Returns, &Completes, 0, &record, &argument, 42);
    EXPECT_EQ(thread.GetCreatorThreadId(), 1234u);
    EXPECT_EQ(thread.GetThreadFunction(), &Returns);
    EXPECT_EQ(thread.GetCompletion(), &Completes);
    EXPECT_EQ(thread.GetObject(), &record);
    EXPECT_EQ(thread.GetArgument(), &argument);
    EXPECT_EQ(thread.GetValue(), 42u);
    // Nothing signals the end through the record here, so the join is what makes the result final
    // and keeps the record alive long enough.
    ASSERT_TRUE(thread.GetHandle()->Join(10000));
    EXPECT_EQ(thread.GetResult(), 7u);
    EXPECT_EQ(record.completions, 0);
    thread.SetResult(9);
    EXPECT_EQ(thread.GetResult(), 9u);
    EXPECT_TRUE(thread.Terminate());  // it has ended already
}

// Gets the address of the creator's thread pointer, so it can reach its own wrapper and wait on
// that wrapper's kill event.
OXAResult WatchesKillEvent(void*, void* argument) {
    auto* self = static_cast<OXAThread* const*>(argument);
    // The out-argument is filled before the thread starts.
    EXPECT_NE(*self, nullptr);
    // The limit of 60 seconds turns a kill event that never comes into OXAResult_GeneralError
    // instead of a hang.
    return (*self)->GetKillEvent()->Wait(60000) == OXAResult_NoError ? OXAResult_OperationCancelled
                                                                       : OXAResult_GeneralError;
}

TEST(OXAThread, KillThreadStopsACooperativeThread) {
    DebugKey key(true);
    Record record;
    OXAThread* thread = nullptr;
    ASSERT_EQ(OXAThread::CreateThread(&thread, &WatchesKillEvent, &Completes, &record, &thread),
              OXAResult_Executing);
    EXPECT_FALSE(thread->IsKillRequested());
    LogCapture capture;
    EXPECT_EQ(thread->KillThread(), 1);
    // Read without polling: KillThread returns only after a cooperative worker has stored its
    // result and run its completion.
    EXPECT_EQ(thread->GetResult(), OXAResult_OperationCancelled);
    EXPECT_EQ(record.completions, 1);
    EXPECT_FALSE(thread->IsRunning());
    // Deleted before the output is fetched, because the destructor's own log line is among those
    // expected.
    delete thread;
    const std::string out = capture.Stdout();
    EXPECT_TRUE(Contains(out, "): OXAThread::KillThread()\n"));
    EXPECT_TRUE(Contains(out, "): delete OXAThread()\n"));
    EXPECT_FALSE(Contains(out, "BAD!!!!"));
}

TEST(OXAThread, FailedStartIsReportedAndTheObjectStored) {
    // Makes one thread start fail with EAGAIN, as if the system had run out of threads.
    pf::FailThreadStartsForTest(1, EAGAIN);
    LogCapture capture;
    Record record;
    OXAThread* thread = nullptr;
    EXPECT_EQ(OXAThread::CreateThread(&thread, &Returns, &Completes, &record, nullptr),
              OXAResult_AsyncNotPossible);
    // The wrapper is handed over despite the failure, so the caller has to delete it in this case
    // too.
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(thread->GetHandle(), nullptr);
    EXPECT_EQ(thread->GetThreadId(), 0u);
    EXPECT_FALSE(thread->IsRunning());
    EXPECT_FALSE(thread->Terminate());
    delete thread;
    const std::string out = capture.Stdout();
    EXPECT_TRUE(Contains(out, "oxaThreadCommon"));
    EXPECT_TRUE(Contains(out, "): OXAThread::OXAThread(): CreateThread() failed, lastErr = " +
                                  std::to_string(EAGAIN) + "\n"));
    // The completion is not called for a failed start; the return value alone tells the caller.
    EXPECT_EQ(record.completions, 0);
    // With nowhere to store the object the call is refused with a different code, and again no
    // completion runs.
    EXPECT_EQ(OXAThread::CreateThread(nullptr, &Returns, &Completes, &record, nullptr),
              OXAResult_GeneralError);
}

// A completion that destroys its own thread object: the thread cannot wait for itself.
void DeletesItself(void* object, void* argument, OXAResult) {
    auto* thread = *static_cast<OXAThread**>(argument);
    delete thread;
    // Signalled through the separate object pointer, as the wrapper is gone by now. Coming after
    // the delete, it also proves that the destructor returned.
    static_cast<pf::Event*>(object)->Set();
}

TEST(OXAThread, ACompletionMayDestroyItsOwnThreadObject) {
    auto done = pf::Event::Create(true);
    OXAThread* thread = nullptr;
    // The null function takes the worker straight to its completion. From here on the worker owns
    // the object, and the test must not touch or delete it.
    ASSERT_EQ(OXAThread::CreateThread(&thread, nullptr, &DeletesItself, done.get(), &thread),
              OXAResult_Executing);
    EXPECT_EQ(done->Wait(10000), pf::WaitStatus::Signalled);
}

// ---- A thread that ignores its kill event

struct Stubborn {
    // Manual-reset, so a single set releases the worker even if it has not begun to wait.
    std::shared_ptr<pf::Event> release = pf::Event::Create(true);
    std::atomic<int> completions{0};
};

OXAResult IgnoresKillEvent(void* object, void*) {
    static_cast<Stubborn*>(object)->release->Wait(pf::kWaitForever);
    return OXAResult_NoError;
}

void CountsCompletion(void* object, void*, OXAResult) { ++static_cast<Stubborn*>(object)->completions; }

OXAResult TerminateIgnoresKill(void* object, void*) { return IgnoresKillEvent(object, nullptr); }

TEST(OXAThreadSlow, AThreadThatIgnoresItsKillEventIsLetGoAfterFiveSeconds) {
    // Kept alive for as long as the stray thread may run.
    static Stubborn* stubborn = new Stubborn;
    OXAThread* thread = nullptr;
    ASSERT_EQ(OXAThread::CreateThread(&thread, &IgnoresKillEvent, &CountsCompletion, stubborn, nullptr),
              OXAResult_Executing);
    // Saved now, because the wrapper is deleted while the thread is still running and the id is
    // then the only way to follow it.
    const std::uint32_t id = thread->GetThreadId();

    LogCapture capture;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(thread->KillThread(), 1);
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // The grace period is five seconds; 100 ms of slack allow for timer rounding.
    EXPECT_GE(waited, 4900);
    // The worker has returned nothing yet, so this result comes from KillThread itself; it is the
    // 0x80000000 in the log line below.
    EXPECT_EQ(thread->GetResult(), OXAResult_Error);
    EXPECT_FALSE(thread->IsRunning());
    delete thread;  // no second wait: the thread was let go
    const std::string out = capture.Stdout();
    EXPECT_TRUE(Contains(out, "): OXAThread::KillThread() - Terminating the thread BAD!!!! Fix whatever is "
                              "causing us to terminate a thread\n"));
    EXPECT_TRUE(Contains(out, "): 1 = OXAThread::KillThread() = 0x80000000\n"));
    // With about 5000 ms already waited the total must stay under 9000 ms, while a second grace
    // period in the destructor would bring it to 10000 ms.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                  .count(),
              waited + 4000);

    // The stray thread ends later, touching nothing that was freed, and reports no more.
    ASSERT_TRUE(pf::IsThreadAlive(id));
    stubborn->release->Set();
    EXPECT_TRUE(Eventually([&] { return !pf::IsThreadAlive(id); }));
    // The function did return normally after its release, yet its completion is suppressed because
    // the wrapper had let the thread go.
    EXPECT_EQ(stubborn->completions, 0);
    // The event would otherwise stay set, and the second worker would return at once instead of
    // ignoring its kill event.
    stubborn->release->Reset();

    // Terminate cannot end a thread either: it asks it to stop, lets it go and says so.
    OXAThread* second = nullptr;
    ASSERT_EQ(OXAThread::CreateThread(&second, &TerminateIgnoresKill, &CountsCompletion, stubborn, nullptr),
              OXAResult_Executing);
    const std::uint32_t secondId = second->GetThreadId();
    // False because the thread is still running; for a thread that has already ended, Terminate
    // returns true.
    EXPECT_FALSE(second->Terminate());
    EXPECT_TRUE(second->IsKillRequested());
    delete second;  // returns at once
    stubborn->release->Set();
    // Waits for the thread's real end first, so that a late completion would still show up in the
    // count below.
    EXPECT_TRUE(Eventually([&] { return !pf::IsThreadAlive(secondId); }));
    EXPECT_EQ(stubborn->completions, 0);
}

}  // namespace
