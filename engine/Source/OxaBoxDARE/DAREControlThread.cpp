/*
 * Moves blocks of bytes from a caller through one pending frame into the ProcessFrame hook, either
 * on the caller's thread or through a delivery queue drained by a worker. ReceiveBytes fills the
 * frame and DeliverPendingFrame picks the route. The worker loop idles until an owner is bound,
 * then serves frame, timer and deferred-result events. Stopping starts in QuitRunningThread, which
 * raises the quit flag, wakes the worker and waits a bounded time; Destroy then either deletes the
 * object or leaves that to a worker still inside box code.
 */
#include "OxaBoxDARE/DAREControlThread.h"

#include <new>

#include "OxaBoxDARE/DAREFrame.h"
#include "OxaBoxDARE/oxaBoxDARE.h"
#include "oxaLog.h"
#include "oxaNames.h"
#include "oxaPlatform.h"
#include "oxaWait.h"
#include "platform/kernel/thread_id.h"
#include "platform/packet/thread_priority.h"

namespace {

// With the defaults a quit waits 5 slices of 1000 ms for the completion event and then 500 polls
// of 10 ms for the finished flag, about 10 seconds in all. A report every 100 polls is one per
// second.
constexpr std::uint32_t kQuitSlices = 5;
constexpr std::uint32_t kQuitSliceMs = 1000;
constexpr std::uint32_t kQuitPolls = 500;
constexpr std::uint32_t kQuitPollMs = 10;
constexpr std::uint32_t kPollsPerReport = 100;
constexpr std::uint32_t kInitPollMs = 10;
constexpr std::uint32_t kInitReportMs = 100;
constexpr std::uint32_t kOutOfMemoryWaitMs = 1000;

// Shared by all control threads in the process, and atomic because a quit may read them while
// another thread changes them.
std::atomic<std::uint32_t> g_quitSliceMs{kQuitSliceMs};
std::atomic<std::uint32_t> g_quitPollMs{kQuitPollMs};

}  // namespace

void DAREControlThread::SetQuitWaitsForTest(std::uint32_t sliceMs, std::uint32_t pollMs) {
    g_quitSliceMs.store(sliceMs ? sliceMs : kQuitSliceMs);
    g_quitPollMs.store(pollMs ? pollMs : kQuitPollMs);
}

DAREControlThread::DAREControlThread() {
    // Started in the constructor body, so the members declared after mWorker already exist when
    // the worker touches them. The subclass part does not exist yet: the worker may call
    // GetEventList and ProcessFrame only once an owner is bound.
    mWorker = std::make_unique<OXAThread>(pf::CurrentThreadId(), &DAREControlThread::ThreadEntry, nullptr, 0, this,
                                          nullptr, 0);
    // A late start is only logged here, because Initialize waits again, and longer, before it
    // binds an owner.
    if (!WaitForControlThreadToInitialize(kInitWaitAtConstructionMs))
        DARE_LOG(this, OXADiagKind_Whisper, 0,
                 "Control Thread did not initialize during DAREControlThread construction.  This is Ok (if happens "
                 "during disconnect/shutdown)");
}

DAREControlThread::~DAREControlThread() {
    // Costs nothing when Destroy or a subclass destructor has already stopped the worker: mRunning
    // is false by then and the call returns at once.
    QuitRunningThread();
    if (mInThread.load())
        DARE_LOG(this, OXADiagKind_Critical, 0,
                 "~DAREControlThread() => Critical Implementation Error, always ensure static RunThread is done");
    mWorker.reset();  // ends the OS thread before the members it uses go
    DeleteFrameList();
}

void DAREControlThread::Destroy(DAREControlThread* thread) {
    if (!thread) return;
    thread->QuitRunningThread();
    bool leave = false;
    {
        // The run lock makes this choice exclusive with LeaveBoxCode. Either the worker has
        // already left box code and the object is deleted here, or it finds mAbandoned on leaving
        // and ThreadEntry deletes the object. This is also the path when a hook on the worker
        // destroys its own box.
        std::lock_guard<std::mutex> lock(thread->mRunLock);
        if (thread->mInBoxCode && !thread->mRunFinished.load()) {
            thread->mAbandoned.store(true);
            leave = true;
        }
    }
    if (!leave) {
        delete thread;
        return;
    }
    DARE_LOG(thread, OXADiagKind_Critical, 0,
             "~DAREControlThread() => Critical Implementation Error, always ensure static RunThread is done");
}

const char* DAREControlThread::GetClassName() const { return "DAREControlThread"; }

bool DAREControlThread::IsInitialized() { return GetOwner() != nullptr && mRunning.load(); }

bool DAREControlThread::IsAbandoned() { return mAbandoned.load(); }

bool DAREControlThread::EnterBoxCode() {
    if (pf::CurrentThreadId() != mWorkerId.load()) return false;
    std::lock_guard<std::mutex> lock(mRunLock);
    mInBoxCode = true;
    return true;
}

// False tells the handler to return straight up through RunThread without touching the box or its
// frame again.
bool DAREControlThread::LeaveBoxCode(bool entered) {
    if (!entered) return true;
    std::lock_guard<std::mutex> lock(mRunLock);
    mInBoxCode = false;
    return !mAbandoned.load();
}

bool DAREControlThread::WaitForControlThreadToInitialize(std::uint32_t milliseconds) {
    if (mThreadStarted.load()) return true;
    const std::uint32_t start = OxaTickCountMs();
    std::uint32_t lastReport = start;
    OxaSleep(1);
    while (!mThreadStarted.load()) {
        const std::uint32_t now = OxaTickCountMs();
        // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10
        // gives 32 ms.
        if (now - start >= milliseconds) break;
        SleepPumpingMessages(kInitPollMs);
        if (OxaTickCountMs() - lastReport > kInitReportMs) {
            DARE_LOG(this, OXADiagKind_Warning, 0,
                     "WaitForControlThreadToInitialize => Have waited another 100 millisecs second for control "
                     "thread to initialize");
            lastReport = OxaTickCountMs();
        }
    }
    // Read once more, so that a worker which started during the last sleep still counts as success
    // after the time ran out.
    return mThreadStarted.load();
}

bool DAREControlThread::Initialize(DAREObjectOwner* owner) {
    if (!WaitForControlThreadToInitialize(kInitWaitMs)) {
        SetResult(OXAResult_DAREControlThreadInitFail);
        DARE_LOG(this, OXADiagKind_Critical, 0,
                 "Initialize() => Control Thread did not initialize, terminating object!");
        return false;
    }
    {
        // A frame left over from an earlier binding makes the call fail before any state is
        // changed.
        OXAMutexLock lock(mPendingLock);
        if (mPendingFrame) {
            SetResult(OXAResult_InvalidObject);
            DARE_LOG(this, OXADiagKind_Critical, 0, "%s() => Implementation Error: %s", "DAREControlThread::Initialize",
                     "m_PendingFrame != NULL from previous run");
            return false;
        }
    }
    {
        OXAMutexLock lock(mProcessingLock);
        mDeferredResult = 0;
        mDeferredDelay = 0;
    }
    // Nothing of an earlier use may look like new work.
    mFramesQueued.Reset();
    mDataReadyAck.Reset();
    mDeferredResultEvent.Reset();
    // The box is stored before the owner is bound, and Terminate clears it after unbinding, so
    // code that sees an owner can expect a box. Readers still test for null, since an unbind can
    // fall between their two reads.
    mBox.store(dynamic_cast<OXABoxDARE*>(owner), std::memory_order_release);
    const bool ok = DAREObject::Initialize(owner);
    // Comes last: the idle worker checks for an owner when it wakes and would go back to sleep if
    // there were none yet.
    mIdleWake.Set();
    return ok;
}

bool DAREControlThread::Terminate() {
    // The receive lock first: no frame is being filled while the frames go.
    OXAMutexLock receive(mReceiveLock);
    OXAMutexLock event(mEventLock);
    DeleteFrameList();
    const bool ok = DAREObject::Terminate();
    mBox.store(nullptr, std::memory_order_release);
    return ok;
}

// ---- frames

bool DAREControlThread::RecycleFrame(DAREFrame* frame) {
    // Count and push share one lock, so two threads releasing frames together cannot overfill the
    // list. Terminate runs before the push because GetPendingFrame may take the frame as soon as
    // it is listed. On false the frame still belongs to the caller, and DAREFrame::Release deletes
    // it.
    std::lock_guard<std::mutex> lock(mRecycleLock);
    if (mFreeList.GetCount() >= DAREFrame::kMaxFreeFrames) return false;
    frame->Terminate();
    return mFreeList.PushBack(frame);
}

DAREFrame* DAREControlThread::GetPendingFrame() {
    OXAMutexLock lock(mPendingLock);
    // Repeated calls give the same frame until it is delivered or replaced, so a message can be
    // built in several steps.
    if (mPendingFrame) return mPendingFrame;
    DAREObjectOwner* owner = GetOwner();
    if (!owner) return nullptr;
    DAREFrame* frame = nullptr;
    for (;;) {
        frame = static_cast<DAREFrame*>(mFreeList.PopFront());
        if (!frame) frame = new (std::nothrow) DAREFrame;
        if (frame) break;
        // Memory may come back; a thread that is stopping or unbound gives up.
        {
            std::lock_guard<std::mutex> run(mRunLock);
            if (mQuit) return nullptr;
        }
        if (!GetOwner()) return nullptr;
        DARE_LOG(this, OXADiagKind_Critical, 0,
                 "DAREControlThread::GetPendingFrame(): Out of memory, will wait another second for memory to "
                 "free...");
        OxaSleep(kOutOfMemoryWaitMs);
    }
    frame->Initialize(owner);
    // Must follow Initialize, which clears the owning thread; in the other order the frame could
    // never be recycled.
    frame->SetOwningThread(this);
    mPendingFrame = frame;
    return frame;
}

void DAREControlThread::SetPendingFrame(DAREFrame* frame) {
    OXAMutexLock lock(mPendingLock);
    // Setting the frame that is already pending must not release it.
    if (mPendingFrame && mPendingFrame != frame) mPendingFrame->Release(false);
    mPendingFrame = frame;
}

bool DAREControlThread::ReceiveBytes(const void* data, std::uint32_t length, OXAResult* answer) {
    OXAResult result = OXAResult_NoError;
    {
        // Held from filling to delivery, so two writers cannot mix their bytes in the one pending
        // frame.
        OXAMutexLock lock(mReceiveLock);
        // Null data is delivered as an empty frame, not refused.
        if (!data) length = 0;
        if (!GetOwner()) {
            result = OXAResult_InvalidObject;
        } else if (DAREFrame* frame = GetPendingFrame(); !frame) {
            result = OXAResult_OutOfMemory;
        } else {
            frame->SetReceivedData(true);
            bool filled = true;
            if (mAsync.load()) {
                // The worker runs after the caller has gone on: it needs a copy.
                filled = frame->CopyData(data, length);
            } else {
                // Processed before this call returns: the caller's bytes stay valid.
                frame->AttachData(data, length);
            }
            if (filled) {
                result = DeliverPendingFrame(false);
            } else {
                result = OXAResult_OutOfMemory;
                OXAMutexLock pending(mPendingLock);
                // Emptied before the release, or the next GetPendingFrame would hand out a frame
                // that is already recycled or deleted.
                if (mPendingFrame == frame) mPendingFrame = nullptr;
                frame->Release(false);
            }
        }
    }
    SetResult(result);
    if (answer) *answer = result;
    return !OxaFailed(result);
}

OXAResult DAREControlThread::DeliverPendingFrame(bool placeOnWaitQueue) {
    OXAMutexLock lock(mPendingLock);
    OXABoxDARE* box = GetBox();
    DAREFrame* frame = mPendingFrame;
    if (!GetOwner() || !box || !frame) return OXAResult_NoError;
    if (placeOnWaitQueue) frame->SetPlaceOnWaitQueue(true);
    box->StampFrame(frame);

    // A frame that sits in a queue of the box (one kept for resending) cannot join the delivery
    // queue; it is processed here instead.
    if (mAsync.load() && frame->GetQueue() == nullptr) {
        mPendingFrame = nullptr;
        mDelivery.PushBack(frame);
        mFramesQueued.Set();
        // The acknowledgement says that the worker woke up for the queue, not that the frame was
        // processed, so no processing result can be returned on this route. The two waits together
        // last 2 seconds at most; after that the frame simply stays queued.
        if (mDataReadyAck.Wait(kDataReadyWaitMs) != OXAResult_NoError) {
            DARE_LOG(this, OXADiagKind_Critical, 0,
                     "Waiting longer than a second for the async engine to process Data-Ready event");
            if (mDataReadyAck.Wait(kDataReadyWaitMs) != OXAResult_NoError)
                DARE_LOG(this, OXADiagKind_Critical, 0,
                         "Waiting longer than 2 seconds for the async engine to process Data-Ready event...fix "
                         "this!");
        }
        mDataReadyAck.Reset();
        return OXAResult_NoError;
    }

    OXAMutexLock processing(mProcessingLock);
    // The slot is emptied before the hook runs, so a hook that asks for a pending frame gets
    // another one and not the frame being processed.
    mPendingFrame = nullptr;
    if (ProcessFrame(frame) != 1) return OXAResult_NoError;  // the box has it now
    // Read before Release, which may recycle or delete the frame.
    const OXAResult passed = frame->GetResult();
    frame->Release(false);
    return passed;
}

// Releases with true, which destroys each frame outright: none goes to the box's wait queue or
// back to the free list being emptied.
void DAREControlThread::DeleteFrameList() {
    {
        OXAMutexLock lock(mPendingLock);
        if (DAREFrame* frame = mPendingFrame) {
            mPendingFrame = nullptr;
            frame->Release(true);
        }
    }
    while (OXAQueueItem* item = mDelivery.PopFront()) {
        DARE_LOG(this, OXADiagKind_Critical, 0,
                 "DAREControlThread::DeleteFrameList(): There are still pending frames...the delivery system should "
                 "have delivered them all!");
        static_cast<DAREFrame*>(item)->Release(true);
    }
    while (OXAQueueItem* item = mFreeList.PopFront()) static_cast<DAREFrame*>(item)->Release(true);
}

void DAREControlThread::PostDeferredResult(OXAResult result, std::uint32_t delayMs) {
    // There is one slot, not a queue: a second post before the worker picks up the first replaces
    // both its result and its delay.
    OXAMutexLock lock(mProcessingLock);
    mDeferredResult = result;
    mDeferredDelay = delayMs;
    mDeferredResultEvent.Set();
}

int DAREControlThread::UseAsync(int set, int value) {
    // With `set` 0 the value is ignored and the call only reads the mode.
    if (set) mAsync.store(value);
    return mAsync.load();
}

// ---- the worker

OXAResult DAREControlThread::ThreadEntry(void* object, void*) {
    auto* self = static_cast<DAREControlThread*>(object);
    if (!self) return OXAResult_NoError;
    self->mWorkerId.store(pf::CurrentThreadId());
    self->mInThread.store(true);
    self->mRunFinished.store(false);
    {
        // QuitRunningThread sets mQuit and clears mRunning under this lock. If the quit came
        // before the worker got here, mRunning stays false and RunThread falls straight through
        // its loops.
        std::lock_guard<std::mutex> lock(self->mRunLock);
        if (!self->mQuit) self->mRunning.store(true);
    }
    const bool givenUp = !self->RunThread();
    self->mInThread.store(false);
    if (givenUp) {
        // Nobody else owns the thread any more, and its box is gone.
        self->DAREObject::Terminate();
        // The quit that gave the object up has already cleared mRunning, so the destructor does
        // not wait for the thread it is running on.
        delete self;
        return OXAResult_NoError;
    }
    self->mRunFinished.store(true);  // the last touch: the object may go at once
    return OXAResult_NoError;
}

bool DAREControlThread::RunThread() {
    pf::RaiseCurrentThreadPriority();
    mThreadStarted.store(true);
    OXAEvent* events[kMaxEvents] = {};
    while (mRunning.load()) {
        // Idle until a box binds the thread, or it is to quit.
        while (mRunning.load() && !GetOwner()) {
            // Reset first, then check, then wait. If an owner is bound just before the reset its
            // signal is lost, but the check sees the owner; if it is bound after the check, the
            // signal ends the wait.
            mIdleWake.Reset();
            if (!mRunning.load() || GetOwner()) break;
            mIdleWake.Wait();
        }
        if (!mRunning.load()) break;

        std::uint32_t count = 0;
        GetEventList(events, &count);
        if (count > kMaxEvents) count = kMaxEvents;
        while (mRunning.load() && GetOwner()) {
            // The answer is the index of the fired event, so a subclass must list its events in
            // the order of the cases below: frames, timer, deferred result.
            const OXAResult which = OxaWaitForEvents(count, events, 0, OxaWaitForever);
            if (which == OXAResult_EventTimeout) {
                DARE_LOG(this, OXADiagKind_Warning, 0, "DAREControlThread::RunThread => An unexpected timeout has occurred");
                continue;
            }
            // QuitRunningThread sets the frames event merely to wake this wait, so a wake-up need
            // not mean work.
            if (!mRunning.load() || !GetOwner()) break;
            bool go = true;
            {
                OXAMutexLock lock(mEventLock);
                switch (which) {
                    case 0: go = HandleFramesQueued(); break;
                    case 1: go = HandleTimerExpired(); break;
                    case 2: go = HandleDeferredResult(); break;
                    default:
                        DARE_LOG(this, OXADiagKind_Critical, 0,
                                 "DAREControlThread::RunThread => Unknown event fired, investigate!");
                        if (OxaFailed(which)) OxaSleep(kInitPollMs);  // a failing wait must not spin
                        break;
                }
            }
            // Left until the event lock has been released, because ThreadEntry now deletes the
            // object that contains the mutex.
            if (!go) return false;
        }
        // Unbound: a timer that waits for its expiry to be handled is let go at once.
        if (GetTimerEvent().Wait(0) == OXAResult_NoError) HandleTimerExpiry(nullptr);
    }
    // Signals only that the loop has ended. ThreadEntry still touches the object after this, which
    // is why a quit also waits for mRunFinished.
    mThreadCompleted.Set();
    return true;
}

bool DAREControlThread::HandleFramesQueued() {
    // Cleared before the acknowledgement: a frame queued from now on wakes the worker again.
    mFramesQueued.Reset();
    mDataReadyAck.Set();
    // Drains the queue, since several pushes may have been merged into one signal.
    while (mRunning.load()) {
        auto* frame = static_cast<DAREFrame*>(mDelivery.PopFront());
        if (!frame) break;
        if (!GetOwner()) {
            frame->Release(false);
            break;
        }
        const bool entered = EnterBoxCode();
        const int passed = ProcessFrame(frame);
        // The frame is left alone here, because releasing it could call into the box, which is
        // gone.
        if (!LeaveBoxCode(entered)) return false;
        if (passed == 1) frame->Release(false);
    }
    return true;
}

bool DAREControlThread::HandleTimerExpired() {
    OXABoxDARE* box = GetOwner() && mRunning.load() ? GetBox() : nullptr;
    const bool entered = EnterBoxCode();
    // In synchronous mode frames are processed on callers' threads under the processing lock, so
    // the timer takes it too. In asynchronous mode queued frames run on this same worker and
    // cannot overlap with it. A null box is still passed on, so that a waiting timer is let go.
    if (box && !mAsync.load()) {
        OXAMutexLock lock(mProcessingLock);
        HandleTimerExpiry(box);
    } else {
        HandleTimerExpiry(box);
    }
    return LeaveBoxCode(entered);
}

bool DAREControlThread::HandleDeferredResult() {
    // Reset before the slot is read: a post that arrives later sets the event again and is not
    // lost.
    mDeferredResultEvent.Reset();
    OXAResult result = 0;
    std::uint32_t delay = 0;
    {
        OXAMutexLock lock(mProcessingLock);
        result = mDeferredResult;
        mDeferredResult = 0;
        delay = mDeferredDelay;
        mDeferredDelay = 0;
    }
    // Sleeps without the processing lock, so frames can be processed during the delay. The box,
    // owner and run flag are read afterwards because they may have changed meanwhile.
    if (delay) OxaSleep(delay);
    OXABoxDARE* box = GetBox();
    if (!GetOwner() || !mRunning.load() || !box) return true;
    OXAMutexLock lock(mProcessingLock);
    const bool entered = EnterBoxCode();
    box->OnDeferredResult(result);
    return LeaveBoxCode(entered);
}

void DAREControlThread::QuitRunningThread() {
    bool wasRunning = false;
    {
        std::lock_guard<std::mutex> lock(mRunLock);
        mQuit = true;
        // The exchange lets one caller do the waking and waiting; later calls return early. If the
        // worker has not started yet, mQuit alone stops it.
        wasRunning = mRunning.exchange(false);
    }
    if (!wasRunning) return;
    // Three waits may need ending: a caller waiting for the acknowledgement, the worker waiting
    // for events, and the worker idling without an owner.
    mDataReadyAck.Set();
    mFramesQueued.Set();
    mIdleWake.Set();
    OxaSleep(1);
    // A worker cannot wait for itself (a box destroyed from its own hook).
    if (pf::CurrentThreadId() == mWorkerId.load()) return;

    const std::uint32_t slice = g_quitSliceMs.load();
    for (std::uint32_t i = 1; i <= kQuitSlices; ++i) {
        if (mThreadCompleted.Wait(slice) == OXAResult_NoError) break;
        DARE_LOG(this, OXADiagKind_Warning, 0, "Have waited %lu seconds for the control thread to signal it's completion",
                 static_cast<unsigned long>(i));
    }
    const std::uint32_t poll = g_quitPollMs.load();
    // Covers the short stretch between the completion event and the last store in ThreadEntry.
    for (std::uint32_t i = 1; i <= kQuitPolls && !mRunFinished.load(); ++i) {
        SleepPumpingMessages(poll);
        if (i % kPollsPerReport == 0)
            DARE_LOG(this, OXADiagKind_Warning, 0, "Have waited %lu seconds for RunThread() to finish",
                     static_cast<unsigned long>(i / kPollsPerReport));
    }
    if (!mRunFinished.load())
        DARE_LOG(this, OXADiagKind_Critical, 0,
                 "QuitRunningThread => IMPLEMENTATION GLITCH: RunThread() never finished, resolve if possible");
}
