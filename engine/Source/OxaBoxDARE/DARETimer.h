#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "OxaBoxDARE/DAREObject.h"
#include "oxaThreadCommon.h"
#include "oxaTimer.h"

class DARETimer;

// The receive control thread's side of timer expiries: the expired-timer field, the timer event
// (one of the events the thread's loop waits on) and the expiry-done event. A DARE box's
// receive control thread offers it; its loop calls HandleTimerExpiry when the timer event is
// signalled.
//
// Expiries are handed over one at a time: a timer holds the hand-off from storing itself until
// its expiry is done, so two timers of one box that expire together are both handled.
class DARETimerHandOff {
public:
    DARETimerHandOff();
    virtual ~DARETimerHandOff();
    DARETimerHandOff(const DARETimerHandOff&) = delete;
    DARETimerHandOff& operator=(const DARETimerHandOff&) = delete;

    // False once the thread no longer handles expiries (its box has unbound it); a waiting
    // expiry then stops waiting.
    virtual bool IsInitialized() = 0;

    OXAEvent& GetTimerEvent() { return mTimerEvent; }
    OXAEvent& GetExpiryDoneEvent() { return mExpiryDoneEvent; }
    // The timer whose expiry waits to be taken, or none.
    DARETimer* GetExpiredTimer();

    // On the control thread: resets the timer event, takes and clears the expired timer, gives
    // it to the box's timer handler and signals the expiry-done event. The handler may destroy
    // the timer.
    void HandleTimerExpiry(DAREObjectOwner* box);

private:
    friend class DARETimer;

    OXAEvent mTimerEvent{true};
    OXAEvent mExpiryDoneEvent{true};

    std::mutex mSlotLock;
    std::condition_variable mSlotChanged;
    bool mBusy = false;                   // a timer holds the hand-off
    DARETimer* mExpiredTimer = nullptr;   // stored, not yet taken
    DARETimer* mAwaiting = nullptr;       // the timer whose thread waits for expiry-done
    DARETimer* mHandling = nullptr;       // taken; its handler runs
    std::uint32_t mHandlerThread = 0;
};

// A named timer on an OXATimer. By default an expiry is handed to the owner box's receive
// control thread, which calls the box's timer handler; derived timers handle it themselves.
class DARETimer : public DAREObject {
public:
    DARETimer();
    ~DARETimer() override;

    const char* GetClassName() const override;
    // Cancel, a millisecond's pause, then the base's Terminate.
    bool Terminate() override;
    // On the timer thread at each expiry.
    virtual void OnTimerExpired();

    // Stores the context (the timer is armed while it is set), cancels a run in progress and
    // starts with the period.
    bool Start(std::uint32_t milliseconds, void* context, bool periodic);
    // Stops the timer; a run in progress ends at its next wake-up.
    bool Cancel();
    bool IsRunning();
    void* GetContext() const { return mContext.load(std::memory_order_acquire); }
    bool IsArmed() const { return GetContext() != nullptr; }
    void ClearContext() { mContext.store(nullptr, std::memory_order_release); }
    // Waits in 50 ms steps while the timer runs, at most `limit` ms (OxaWaitForever: no limit),
    // and cancels it when it still runs then.
    void SleepUntilNotRunning(std::uint32_t limit);

    static constexpr std::uint32_t kExpirySliceMs = 1000;
    static constexpr std::uint32_t kExpirySlices = 30;

protected:
    // Ends every expiry and the timer thread. A derived timer calls it first in its destructor,
    // so that no expiry reaches a half-destroyed object; later calls do nothing.
    void StopTimerThread();

private:
    static OXAResult ExpiryTrampoline(void* context);

    std::atomic<void*> mContext{nullptr};
    std::unique_ptr<OXATimer> mTimer;
    std::atomic<bool> mStopping{false};
    std::atomic<DARETimerHandOff*> mHandOff{nullptr};  // the hand-off this timer's expiry is in
};
