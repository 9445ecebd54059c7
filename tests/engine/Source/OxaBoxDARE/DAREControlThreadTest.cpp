/*
 * Drives the receive and transmit threads of a DARE box and checks on which thread, and over whose
 * memory, its callbacks run. A frame injected at the wire box passes the hook of the box in the
 * middle and, unless the hook keeps it, reaches the user box above. In synchronous mode all of
 * this happens before the injection returns; in asynchronous mode a worker does it, so tests wait
 * for an event before they read what the hook recorded. The mode is set as a property before the
 * box is opened. The last test leaves a worker stuck in its hook while the box is deleted, and
 * therefore keeps its state in globals.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OxaBoxDARE/DARETimer.h"
#include "OxaBoxDARE/oxaBoxDARE.h"
#include "dareTestBoxes.h"
#include "oxaConduit.h"
#include "oxaPlatform.h"
#include "platform/debug/debug_output.h"
#include "platform/kernel/thread_id.h"
#include "tests/support/log_capture.h"

namespace {

using daretest::UserBox;
using daretest::WireBox;
using mivtest::DebugKey;
using mivtest::LogCapture;

constexpr std::uint32_t kHookBoxType = 0x0520F200u;
// Upper limit for waits on the worker, so that a lost event fails the test instead of hanging it.
constexpr std::uint32_t kWaitMs = 10000;

// A DARE box whose receive hook and timer handler record where and on what they ran.
class HookBox : public OXABoxDARE {
public:
    explicit HookBox(OXAConduit* conduit = nullptr) : OXABoxDARE(kHookBoxType, conduit) {}

    // Records thread, address, bytes and frame number of the frame before it changes anything.
    // Returning 1 tells the caller that the hook has taken the frame over, and 0 lets it go on to
    // the next box.
    int OnProcessIncomingFrame(DAREFrame* frame) override {
        {
            // The string needs the lock because the test thread reads it through Bytes(). The
            // other records are atomics and could do without it.
            std::lock_guard<std::mutex> lock(m_lock);
            hookThread = pf::CurrentThreadId();
            hookData = frame->GetDataPtr();
            hookBytes.assign(reinterpret_cast<const char*>(frame->GetDataPtr()), frame->GetDataLen());
            hookFrameNumber = frame->GetFrameNumber();
        }
        // Comes after the address was recorded, since a write makes the frame leave the caller's
        // memory for a copy of its own.
        if (rewrite) frame->SetDataAtOffset(0, "Z", 1);
        if (keep) kept = frame;
        // Set after all records are made, so a test that wakes from this event finds them
        // complete.
        hookRan.Set();
        return keep ? 1 : 0;
    }
    // As in the receive hook, the event is set last, so thread and timer can be read once the wait
    // returns.
    void OnTimerExpired(DARETimer* timer) override {
        timerThread = pf::CurrentThreadId();
        expiredTimer = timer;
        timerHandled.Set();
    }
    void OnDeferredResult(OXAResult result) override {
        deferredThread = pf::CurrentThreadId();
        deferred = result;
        deferredHandled.Set();
    }
    // Returns a copy made under the lock, which the test can compare while the worker goes on.
    std::string Bytes() {
        std::lock_guard<std::mutex> lock(m_lock);
        return hookBytes;
    }

    std::atomic<bool> rewrite{false};
    std::atomic<bool> keep{false};
    std::atomic<DAREFrame*> kept{nullptr};
    std::atomic<std::uint32_t> hookThread{0};
    std::atomic<const std::uint8_t*> hookData{nullptr};
    std::atomic<std::uint32_t> hookFrameNumber{0};
    OXAEvent hookRan{false};
    std::atomic<std::uint32_t> timerThread{0};
    std::atomic<DARETimer*> expiredTimer{nullptr};
    OXAEvent timerHandled{false};
    std::atomic<std::uint32_t> deferredThread{0};
    std::atomic<OXAResult> deferred{0};
    OXAEvent deferredHandled{false};

private:
    std::mutex m_lock;
    std::string hookBytes;
};

// wire, hook box, user
struct Stack {
    // The order of the calls is the order of the stack from the bottom up: wire, hook box, user.
    // The member initialisers have already made the boxes when this body runs, and the pointers
    // stay usable for the tests after the conduit has them.
    Stack() {
        conduit.AddBox(wire);
        conduit.AddBox(box);
        conduit.AddBox(user);
    }
    OXAConduit conduit{nullptr};
    WireBox* wire = new WireBox;
    HookBox* box = new HookBox;
    UserBox* user = new UserBox;
};

TEST(DAREControlThread, SynchronousFramesRunOnTheCallersThreadOverItsOwnBytes) {
    Stack s;
    ASSERT_EQ(s.conduit.Open(), OXAResult_NoError);
    s.box->rewrite = true;
    // The first four bytes are the frame number with the high byte first, here 1, and "abcd" is
    // the payload. The array also has a closing zero, so the length 8 is passed by hand.
    char bytes[] = "\0\0\0\1abcd";
    ASSERT_EQ(s.wire->Inject(bytes, 8), OXAResult_StopNotification);
    // Done before the injection returned, on this thread, first on the caller's memory.
    EXPECT_EQ(s.box->hookThread.load(), pf::CurrentThreadId());
    EXPECT_EQ(s.box->hookData.load(), reinterpret_cast<const std::uint8_t*>(bytes));
    EXPECT_EQ(s.box->hookFrameNumber.load(), 1u);
    EXPECT_EQ(std::memcmp(bytes, "\0\0\0\1abcd", 8), 0);  // the rewrite went into a copy
    EXPECT_EQ(s.user->received.Count(), 1u);
    // The hook's "Z" replaced byte 0 only, so the fifth byte still arrives as the "a" that was
    // injected.
    EXPECT_EQ(s.user->lastFifthByte.load(), 'a');
    s.conduit.Close();
}

TEST(DAREControlThread, AsynchronousFramesRunOnTheWorkerOverACopy) {
    Stack s;
    ASSERT_EQ(s.box->SetProperty(OXAProperty_DAREUseAsyncRX, static_cast<OxaInt>(1)), OXAResult_NoError);
    ASSERT_EQ(s.conduit.Open(), OXAResult_NoError);
    char bytes[] = "\0\0\0\1abcd";
    ASSERT_EQ(s.wire->Inject(bytes, 8), OXAResult_StopNotification);
    // Overwrites the buffer while the worker may not have run yet. If the frame still pointed at
    // it, the hook would record "x" bytes.
    std::memset(bytes, 'x', sizeof bytes);  // the caller may reuse its buffer at once
    ASSERT_EQ(s.box->hookRan.Wait(kWaitMs), OXAResult_NoError);
    EXPECT_NE(s.box->hookThread.load(), pf::CurrentThreadId());
    EXPECT_NE(s.box->hookData.load(), reinterpret_cast<const std::uint8_t*>(bytes));
    // The length is given because the data starts with zero bytes, at which a plain C string would
    // end.
    EXPECT_EQ(s.box->Bytes(), std::string("\0\0\0\1abcd", 8));
    // Needs a wait of its own: hookRan is set inside the hook, before the frame is passed up to
    // the user box.
    ASSERT_TRUE(s.user->received.WaitFor(1));
    EXPECT_EQ(s.user->lastFifthByte.load(), 'a');
    s.conduit.Close();
}

TEST(DAREControlThread, AConsumingHookOwnsItsFrame) {
    Stack s;
    ASSERT_EQ(s.conduit.Open(), OXAResult_NoError);
    s.box->keep = true;
    DARERxThread* rx = s.box->GetRxThread();
    // Taken before the frame arrives, so that later counts show whether the frame went back to the
    // idle list.
    const std::uint32_t idle = rx->GetFreeFrameCount();
    ASSERT_EQ(s.wire->Inject("\0\0\0\1", 4), OXAResult_StopNotification);
    // Can be read without waiting, because in synchronous mode the hook ran inside Inject.
    DAREFrame* kept = s.box->kept.load();
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(s.user->received.Count(), 0u);  // not passed on
    EXPECT_EQ(kept->GetQueue(), nullptr);
    EXPECT_EQ(kept->GetOwner(), s.box);        // still bound: not recycled
    EXPECT_EQ(rx->GetFreeFrameCount(), idle);
    // A synchronous frame only points at the injected bytes. Whoever keeps it beyond the hook has
    // to give it a copy of its own, or it refers to memory that its caller may reuse.
    kept->MakeDataOwned();  // the caller's bytes are gone
    // Passing false recycles the frame, which is why the idle count then rises by one.
    kept->Release(false);
    EXPECT_EQ(rx->GetFreeFrameCount(), idle + 1);
    s.conduit.Close();
}

TEST(DAREControlThread, AKeptFrameDeliveredAgainGoesOutAlsoInAsynchronousMode) {
    Stack s;
    ASSERT_EQ(s.box->SetProperty(OXAProperty_DAREUseAsyncTX, static_cast<OxaInt>(1)), OXAResult_NoError);
    ASSERT_EQ(s.conduit.Open(), OXAResult_NoError);
    DARETxThread* tx = s.box->GetTxThread();
    OXAQueue kept;  // as a wait queue holds a frame for resending
    DAREFrame* frame = tx->GetPendingFrame();
    ASSERT_NE(frame, nullptr);
    frame->CopyData("\0\0\0\3abc", 7);
    // The frame is now both the pending frame of the thread and a member of a queue, which is what
    // sets it apart from a new frame.
    kept.PushBack(frame);
    EXPECT_EQ(tx->DeliverPendingFrame(false), OXAResult_NoError);
    // Read without waiting: the transmit mode is asynchronous, yet the write has to be done when
    // the delivery call returns.
    EXPECT_EQ(s.wire->written.Count(), 1u);  // at once, on this thread
    EXPECT_TRUE(kept.IsEmpty());             // passed on and released
    s.conduit.Close();
}

TEST(DAREControlThread, InitializeWhileAFrameIsPendingFails) {
    HookBox box;
    ASSERT_EQ(box.Open(), OXAResult_NoError);
    DARERxThread* rx = box.GetRxThread();
    // Asking for the pending frame leaves one in the thread, and that is what the second
    // Initialize refuses to overwrite.
    ASSERT_NE(rx->GetPendingFrame(), nullptr);
    LogCapture capture;
    EXPECT_FALSE(rx->Initialize(&box));
    EXPECT_EQ(rx->GetResult(), OXAResult_InvalidObject);
    EXPECT_NE(capture.Stdout().find("DAREControlThread::Initialize() => Implementation Error: m_PendingFrame != NULL "
                                    "from previous run"),
              std::string::npos);
    box.Close();
    EXPECT_EQ(box.Open(), OXAResult_NoError);  // Close freed the pending frame
    box.Close();
}

TEST(DAREControlThread, ReceiveBytesWithoutABoxFails) {
    HookBox box;  // never opened: its threads are unbound
    EXPECT_FALSE(box.GetRxThread()->ReceiveBytes("ab", 2));
    EXPECT_EQ(box.GetRxThread()->GetResult(), OXAResult_InvalidObject);
    // The refusal comes before a pending frame is made, so nothing is left to be freed.
    EXPECT_EQ(box.GetRxThread()->GetPendingFrame(), nullptr);
}

TEST(DAREControlThread, TheWorkerServesTheBoxAgainAfterItWasWokenWhileClosed) {
    DebugKey key(false);
    HookBox box;
    ASSERT_EQ(box.SetProperty(OXAProperty_DAREUseAsyncRX, static_cast<OxaInt>(1)), OXAResult_NoError);
    ASSERT_EQ(box.Open(), OXAResult_NoError);
    DARERxThread* rx = box.GetRxThread();
    ASSERT_TRUE(rx->ReceiveBytes("1", 1));
    ASSERT_EQ(box.hookRan.Wait(kWaitMs), OXAResult_NoError);
    // Remembered to show later that the same worker, and not a new one, serves the box after it is
    // opened again.
    const std::uint32_t worker = box.hookThread.load();
    ASSERT_EQ(box.Close(), OXAResult_NoError);

    // Wake the unbound worker: it must not take this for work, nor end.
    rx->PostDeferredResult(OXAResult_GeneralError, 0);
    // Gives the worker time to wake up and handle the result by mistake. The wait of 0 after it
    // only looks at the event, so the timeout means that nothing was handled.
    OxaSleep(20);
    EXPECT_EQ(box.deferredHandled.Wait(0), OXAResult_EventTimeout);

    LogCapture capture;
    ASSERT_EQ(box.Open(), OXAResult_NoError);
    ASSERT_TRUE(rx->ReceiveBytes("2", 1));
    EXPECT_EQ(box.hookRan.Wait(kWaitMs), OXAResult_NoError);
    EXPECT_EQ(box.hookThread.load(), worker);
    DARETimer timer;
    timer.Initialize(&box);
    int context = 0;
    ASSERT_TRUE(timer.Start(5, &context, false));
    EXPECT_EQ(box.timerHandled.Wait(kWaitMs), OXAResult_NoError);
    EXPECT_EQ(box.timerThread.load(), worker);
    // The timer is a local object bound to the box, so its expiry has to be over before it is
    // terminated and the box closed.
    timer.SleepUntilNotRunning(OxaWaitForever);
    timer.Terminate();
    box.Close();
    const std::string out = capture.Stdout();
    EXPECT_EQ(out.find("Waiting longer than a second"), std::string::npos) << out;
    EXPECT_EQ(out.find("Have waited"), std::string::npos) << out;
}

TEST(DAREControlThread, TimerExpiriesAndDeferredResultsAreHandledOnTheReceiveWorker) {
    // The mode concerns received frames only. With synchronous reception too, timers and deferred
    // results run on the worker and not on the thread that started or posted them.
    for (bool async : {false, true}) {
        SCOPED_TRACE(async ? "asynchronous" : "synchronous");
        HookBox box;
        box.SetProperty(OXAProperty_DAREUseAsyncRX, static_cast<OxaInt>(async));
        ASSERT_EQ(box.Open(), OXAResult_NoError);
        DARETimer timer;
        timer.Initialize(&box);
        int context = 0;
        ASSERT_TRUE(timer.Start(5, &context, false));
        ASSERT_EQ(box.timerHandled.Wait(kWaitMs), OXAResult_NoError);
        EXPECT_EQ(box.expiredTimer.load(), &timer);
        EXPECT_NE(box.timerThread.load(), pf::CurrentThreadId());
        timer.SleepUntilNotRunning(OxaWaitForever);
        timer.Terminate();

        box.GetRxThread()->PostDeferredResult(0x90000123u, 30);
        ASSERT_EQ(box.deferredHandled.Wait(kWaitMs), OXAResult_NoError);
        EXPECT_EQ(box.deferred.load(), 0x90000123u);
        EXPECT_EQ(box.deferredThread.load(), box.timerThread.load());
        box.Close();
    }
}

// ---- a hook that never comes back

OXAEvent g_gate{true};
// These are globals and not members because the worker still uses them after its box has been
// deleted.
OXAEvent g_hookEntered{true};
OXAEvent g_hookLeft{true};
std::atomic<bool> g_hookReturned{false};

class BlockingBox : public OXABoxDARE {
public:
    BlockingBox() : OXABoxDARE(kHookBoxType, nullptr) {}
    // Touches nothing of the box: it runs on while the box is destroyed.
    int OnProcessIncomingFrame(DAREFrame*) override {
        // Tells the test that the worker is inside the hook. It then stays there until the gate
        // opens, and the flag is stored before g_hookLeft is set, so whoever wakes from that event
        // sees it as true.
        g_hookEntered.Set();
        g_gate.Wait();
        g_hookReturned.store(true);
        g_hookLeft.Set();
        return 0;
    }
};

struct Lines {
    // The sink is a plain function with a context pointer, so the object comes in through the
    // context. The lock allows lines to arrive from the worker while the test thread reads.
    static void Collect(const char* text, std::size_t length, void* context) {
        auto* self = static_cast<Lines*>(context);
        std::lock_guard<std::mutex> lock(self->lock);
        self->texts.emplace_back(text, length);
    }
    std::vector<std::string> Matching(const std::string& part) {
        std::lock_guard<std::mutex> l(lock);
        std::vector<std::string> out;
        for (const std::string& t : texts)
            if (t.find(part) != std::string::npos) out.push_back(t);
        return out;
    }
    std::mutex lock;
    std::vector<std::string> texts;
};

TEST(DAREControlThread, DestroyingABoxWhoseHookBlocksLogsTheWaitsAndDoesNotHang) {
    DebugKey key(false);
    // The setting is static and so holds for every control thread in the process. The last line of
    // the test sets it again, so that later tests do not run with these values.
    DAREControlThread::SetQuitWaitsForTest(20, 1);
    // The events are global and may still be set from an earlier run in the same process, so they
    // are reset before the box exists.
    g_gate.Reset();
    g_hookEntered.Reset();
    g_hookLeft.Reset();
    g_hookReturned = false;

    auto* box = new BlockingBox;
    box->SetProperty(OXAProperty_DAREUseAsyncRX, static_cast<OxaInt>(1));
    ASSERT_EQ(box->Open(), OXAResult_NoError);
    ASSERT_TRUE(box->GetRxThread()->ReceiveBytes("x", 1));
    // The worker must be inside the hook before the delete. Otherwise the destructor could find it
    // idle and would have nothing to wait for.
    ASSERT_EQ(g_hookEntered.Wait(kWaitMs), OXAResult_NoError);

    Lines lines;
    LogCapture capture;  // keeps the standard output quiet
    pf::SetDebugOutputSinkForTest(&Lines::Collect, &lines);
    delete box;  // returns although the worker is still inside the hook
    // The sink holds a pointer to the local lines object, so it is removed before that object goes
    // out of scope.
    pf::SetDebugOutputSinkForTest(nullptr, nullptr);
    capture.Stop();
    // Still false: the delete returned because it gave up waiting, not because the hook had
    // finished.
    EXPECT_FALSE(g_hookReturned.load());

    std::vector<std::string> completion = lines.Matching("seconds for the control thread to signal it's completion");
    // An assertion that ends the test, as the loop below reads entries 0 to 4. Entry 0 must say 1
    // second and entry 4 must say 5.
    ASSERT_EQ(completion.size(), 5u);
    for (int i = 0; i < 5; ++i)
        EXPECT_NE(completion[i].find("Have waited " + std::to_string(i + 1) + " seconds"), std::string::npos);
    EXPECT_EQ(lines.Matching("seconds for RunThread() to finish").size(), 5u);
    EXPECT_EQ(lines.Matching("QuitRunningThread => IMPLEMENTATION GLITCH: RunThread() never finished, resolve if "
                             "possible").size(),
              1u);
    EXPECT_EQ(lines.Matching("~DAREControlThread() => Critical Implementation Error, always ensure static RunThread "
                             "is done").size(),
              1u);
    // Every line of the box's objects carries the box's name.
    for (const std::string& line : lines.Matching("Have waited"))
        EXPECT_NE(line.find("[[OXABoxDARE:"), std::string::npos) << line;

    // Let the worker come back: it frees what it was left with (checked by the leak sanitizer).
    g_gate.Set();
    // Keeps the test from ending while the worker is still inside the hook.
    EXPECT_EQ(g_hookLeft.Wait(kWaitMs), OXAResult_NoError);
    DAREControlThread::SetQuitWaitsForTest(0, 0);
}

}  // namespace
