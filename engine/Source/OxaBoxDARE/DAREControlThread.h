#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "OxaBoxDARE/DAREObject.h"
#include "OxaBoxDARE/DARETimer.h"
#include "oxaQueue.h"
#include "oxaThreadCommon.h"
#include "oxaTypes.h"

class DAREFrame;
class OXABoxDARE;

// One of the two control threads of a DARE box: every block of bytes that enters the box from
// one side is put into a frame, numbered, and processed by the box's frame hook, then passed on
// or kept. Processing runs on the caller's thread (synchronous, the default: the frame refers
// to the caller's bytes) or on the thread's own worker (asynchronous: the bytes are copied and
// the caller goes on once the worker has taken them).
//
// The worker lives from construction to destruction. It idles while no box has bound the
// thread (Initialize) and serves the box again after every Terminate and Initialize.
//
// Locks, in the order in which they nest: receive lock, worker's event lock, pending-frame
// lock, processing lock. A box that builds its own messages in the pending frame holds the
// receive lock from the start of building to the end of the delivery, so that no data write
// shares the frame.
class DAREControlThread : public DAREObject, public DARETimerHandOff {
public:
    static constexpr std::uint32_t kMaxEvents = 3;
    static constexpr std::uint32_t kInitWaitAtConstructionMs = 100;
    static constexpr std::uint32_t kInitWaitMs = 1000;
    static constexpr std::uint32_t kDataReadyWaitMs = 1000;

    DAREControlThread();
    ~DAREControlThread() override;

    const char* GetClassName() const override;
    bool Initialize(DAREObjectOwner* owner) override;
    // Frees the thread's frames and unbinds it, once a frame or event in progress is done.
    bool Terminate() override;

    virtual int IsTransmitThread() const = 0;
    // The events the worker waits for, in order (at most kMaxEvents).
    virtual void GetEventList(OXAEvent** events, std::uint32_t* count) = 0;
    // 1 when the frame was passed on and may be released, 0 when the box took it.
    virtual int ProcessFrame(DAREFrame* frame) = 0;

    // Bound to a box and working: a timer expiry waits for it only then.
    bool IsInitialized() override;

    // Hands a block of bytes to the box; the failure of the box below or above is the answer
    // while processing is synchronous. With `result`, it also receives the result.
    bool ReceiveBytes(const void* data, std::uint32_t length, OXAResult* result = nullptr);
    // The frame being filled, made (or taken from the free list) when there is none.
    DAREFrame* GetPendingFrame();
    // The given frame becomes the one being filled; one that was still there is released.
    void SetPendingFrame(DAREFrame* frame);
    // Numbers the pending frame and has it processed (or queued for the worker). Synchronously
    // the answer is the result of passing it on; otherwise 0.
    OXAResult DeliverPendingFrame(bool placeOnWaitQueue);
    // Has the receive worker hand the result to the box's OnDeferredResult, after the delay.
    void PostDeferredResult(OXAResult result, std::uint32_t delayMs);
    // With `set`, the mode becomes `value` (0 synchronous); the mode is returned.
    int UseAsync(int set, int value);
    // Stops the worker; waits about 10 s at most for it, with log lines.
    void QuitRunningThread();
    bool WaitForControlThreadToInitialize(std::uint32_t milliseconds);
    void DeleteFrameList();

    // A released frame of this thread is kept for reuse while fewer than ten are idle.
    bool RecycleFrame(DAREFrame* frame);
    std::uint32_t GetFreeFrameCount() { return mFreeList.GetCount(); }
    OXABoxDARE* GetBox() const { return mBox.load(std::memory_order_acquire); }
    OXAMutex& GetReceiveLock() { return mReceiveLock; }

    // Destroys a thread. One whose worker is still inside box code after the quit waits is not
    // freed under it: it is left to the worker, which frees it when it comes back.
    static void Destroy(DAREControlThread* thread);
    // Tests shorten the quit waits: `sliceMs` for each of the five completion waits (1000) and
    // `pollMs` for each of the 500 polls after them (10). 0 restores the defaults.
    static void SetQuitWaitsForTest(std::uint32_t sliceMs, std::uint32_t pollMs);

protected:
    OXAEvent& FramesQueuedEvent() { return mFramesQueued; }
    OXAEvent& DeferredResultEvent() { return mDeferredResultEvent; }
    // True when the thread was given up while its worker ran box code: nothing of the box may
    // be touched any more.
    bool IsAbandoned();

    // Subclasses stop the worker in their own destructors, before their part of the object is
    // gone.
    void StopWorker() { QuitRunningThread(); }

private:
    static OXAResult ThreadEntry(void* object, void* argument);
    // False when the thread was given up during box code.
    bool RunThread();
    bool HandleFramesQueued();
    bool HandleTimerExpired();
    bool HandleDeferredResult();
    // Marks the worker as running box code (only on the worker); LeaveBoxCode answers false
    // when the thread was given up meanwhile.
    bool EnterBoxCode();
    bool LeaveBoxCode(bool entered);

    std::unique_ptr<OXAThread> mWorker;
    OXAEvent mFramesQueued{true};
    OXAEvent mDataReadyAck{true};
    OXAQueue mFreeList;
    OXAEvent mDeferredResultEvent{true};
    OXAResult mDeferredResult = 0;       // under the processing lock
    std::uint32_t mDeferredDelay = 0;    // under the processing lock
    std::atomic<int> mAsync{0};
    std::atomic<bool> mRunFinished{true};
    std::atomic<bool> mThreadStarted{false};
    std::atomic<bool> mInThread{false};
    std::atomic<bool> mRunning{false};
    OXAEvent mThreadCompleted{true};
    OXAMutex mPendingLock;
    OXAMutex mReceiveLock;
    OXAMutex mProcessingLock;
    DAREFrame* mPendingFrame = nullptr;  // under the pending-frame lock
    OXAQueue mDelivery;

    std::atomic<OXABoxDARE*> mBox{nullptr};
    OXAMutex mEventLock;      // held by the worker around each event; Terminate waits for it
    OXAEvent mIdleWake{true};  // a box bound the thread, or it is to quit
    std::mutex mRecycleLock;
    std::mutex mRunLock;      // the quit, box-code and give-up flags
    bool mQuit = false;
    bool mInBoxCode = false;
    std::atomic<bool> mAbandoned{false};  // set under the run lock
    std::atomic<std::uint32_t> mWorkerId{0};
};
