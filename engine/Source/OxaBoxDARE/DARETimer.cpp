/*
 * Carries timer expiries from each timer's own thread to the box's receive control thread, where
 * the box handles them. OnTimerExpired puts the timer in the hand-off's single slot, signals the
 * control thread and waits; HandleTimerExpiry takes it out, calls the box and signals completion.
 * The slot's fields are guarded by mSlotLock, and mBusy admits one expiry at a time.
 * StopTimerThread takes a timer out of this exchange before its thread is joined.
 */
#include "OxaBoxDARE/DARETimer.h"

#include "oxaLog.h"
#include "oxaPlatform.h"
#include "platform/kernel/thread_id.h"

namespace {
constexpr std::uint32_t kPollMs = 50;
// 20 polls of 50 ms make about one report per second, which is why the pass count divided by this
// is logged as seconds.
constexpr std::uint32_t kPollsPerReport = 20;
}  // namespace

// ---- DARETimerHandOff

DARETimerHandOff::DARETimerHandOff() = default;

DARETimerHandOff::~DARETimerHandOff() = default;

DARETimer* DARETimerHandOff::GetExpiredTimer() {
    std::lock_guard<std::mutex> lock(mSlotLock);
    return mExpiredTimer;
}

void DARETimerHandOff::HandleTimerExpiry(DAREObjectOwner* box) {
    // Reset before the slot is read: a timer handed over after this sets the event again, whereas
    // a later reset could wipe out that signal.
    mTimerEvent.Reset();
    DARETimer* timer = nullptr;
    {
        std::lock_guard<std::mutex> lock(mSlotLock);
        timer = mExpiredTimer;
        mExpiredTimer = nullptr;
        if (timer) {
            // Recorded under the same lock that empties the slot, so StopTimerThread finds the
            // timer either waiting or being handled, with no gap between.
            mHandling = timer;
            mHandlerThread = pf::CurrentThreadId();
        }
    }
    if (!timer) return;  // withdrawn or given up meanwhile
    if (box) box->OnTimerExpired(timer);
    {
        // The handler may have destroyed the timer: it is compared here, never used.
        std::lock_guard<std::mutex> lock(mSlotLock);
        if (mHandling == timer) {
            mHandling = nullptr;
            mHandlerThread = 0;
            // If the timer thread has given up, another timer may be waiting by now, and this
            // completion must not release it.
            if (mAwaiting == timer) mExpiryDoneEvent.Set();
        }
    }
    mSlotChanged.notify_all();
}

// ---- DARETimer

DARETimer::DARETimer() : mTimer(std::make_unique<OXATimer>(&DARETimer::ExpiryTrampoline, this, false)) {}

DARETimer::~DARETimer() { StopTimerThread(); }

const char* DARETimer::GetClassName() const { return "DARETimer"; }

OXAResult DARETimer::ExpiryTrampoline(void* context) {
    auto* timer = static_cast<DARETimer*>(context);
    if (!timer->mStopping.load()) timer->OnTimerExpired();
    return OXAResult_NoError;  // a periodic timer keeps running whatever the handler did
}

// Sets the stop flag first, so that an expiry still waiting for the slot leaves when notified. The
// flag is not cleared again and the timer object is gone afterwards, so Start then fails and a
// second call does nothing.
void DARETimer::StopTimerThread() {
    if (!mTimer) return;
    mStopping.store(true);
    mTimer->Stop();
    if (DARETimerHandOff* rx = mHandOff.load()) {
        std::unique_lock<std::mutex> lock(rx->mSlotLock);
        if (rx->mExpiredTimer == this) {
            // Not yet taken: withdraw it, and let the timer thread stop waiting.
            rx->mExpiredTimer = nullptr;
            rx->mExpiryDoneEvent.Set();
        }
        if (rx->mHandling == this) {
            if (rx->mHandlerThread == pf::CurrentThreadId()) {
                // Destroyed by its own handler: as far as the timer thread goes, it is done.
                rx->mHandling = nullptr;
                rx->mHandlerThread = 0;
                if (rx->mAwaiting == this) rx->mExpiryDoneEvent.Set();
            } else {
                // Another thread handles it with this timer: wait until it is through.
                rx->mSlotChanged.wait(lock, [&] { return rx->mHandling != this; });
            }
        }
        rx->mSlotChanged.notify_all();
    }
    // Done without the slot lock: the timer thread needs that lock to leave OnTimerExpired, and
    // joining it while holding the lock would deadlock.
    mTimer.reset();  // ends and joins the timer thread
}

// Once the owner is unbound, a new expiry finds no control thread and is dropped, and one still
// waiting gives up after its current slice.
bool DARETimer::Terminate() {
    Cancel();
    OxaSleep(1);
    return DAREObject::Terminate();
}

// A running timer is stopped and started afresh. The context is stored before the start, so an
// expiry of this run finds it.
bool DARETimer::Start(std::uint32_t milliseconds, void* context, bool periodic) {
    mContext.store(context, std::memory_order_release);
    Cancel();
    if (!mTimer) return false;
    mTimer->SetPeriodic(periodic);
    return mTimer->Start(milliseconds);
}

bool DARETimer::Cancel() {
    if (mTimer) mTimer->Stop();
    return true;
}

bool DARETimer::IsRunning() { return mTimer && mTimer->IsRunning(); }

void DARETimer::OnTimerExpired() {
    if (!IsArmed() || mStopping.load()) return;
    DAREObjectOwner* owner = GetOwner();
    DARETimerHandOff* rx = owner ? owner->GetRxThread() : nullptr;
    if (!rx) return;

    // Published before the wait below, so StopTimerThread knows which slot to clear and whom to
    // wake.
    mHandOff.store(rx);
    {
        std::unique_lock<std::mutex> lock(rx->mSlotLock);
        rx->mSlotChanged.wait(lock, [&] { return !rx->mBusy || mStopping.load(); });
        if (mStopping.load()) {
            lock.unlock();
            mHandOff.store(nullptr);
            return;
        }
        rx->mBusy = true;
        rx->mExpiredTimer = this;
        rx->mAwaiting = this;
        // Clears a completion left from an earlier expiry, which would end the wait below at once.
        rx->mExpiryDoneEvent.Reset();
    }
    rx->mTimerEvent.Set();

    unsigned long waited = 0;
    // Waits in slices so that it can notice an unbound owner, a stopped box or a stopped control
    // thread, and gives up after kExpirySlices in any case.
    while (rx->mExpiryDoneEvent.Wait(kExpirySliceMs) != OXAResult_NoError) {
        ++waited;
        DARE_LOG(this, OXADiagKind_Critical, 0, "Have waited %lu seconds for Timer Expiration Handler to complete",
                 waited);
        if (waited >= kExpirySlices) break;
        if (!GetOwner() || !owner->IsInitialized() || !rx->IsInitialized()) break;
    }

    {
        std::lock_guard<std::mutex> lock(rx->mSlotLock);
        // Given up before the control thread took it: no stale pointer stays behind.
        if (rx->mExpiredTimer == this) rx->mExpiredTimer = nullptr;
        // From here a handler that finishes late finds nobody waiting and leaves the event alone;
        // clearing mBusy then lets the next timer in.
        rx->mAwaiting = nullptr;
        rx->mExpiryDoneEvent.Reset();
        rx->mBusy = false;
    }
    rx->mSlotChanged.notify_all();
    mHandOff.store(nullptr);
}

void DARETimer::SleepUntilNotRunning(std::uint32_t limit) {
    DARE_LOG(this, OXADiagKind_Whisper, 0, "DARETimer::SleepUntilNotRunning()  =>  Waiting for timer to stop running...");
    const std::uint32_t start = OxaGetTicks();
    unsigned long passes = 0;
    // With OxaWaitForever only the timer's stopping ends the loop. A limit of 0 does not wait at
    // all, so a running timer is cancelled straight away.
    while (IsRunning() && (limit == OxaWaitForever || OxaGetTicks() - start < limit)) {
        if (++passes % kPollsPerReport == 0)
            DARE_LOG(this, OXADiagKind_Whisper, 0,
                     "DARETimer::SleepUntilNotRunning(): Have waited %lu seconds for timer to be cancelled...",
                     passes / kPollsPerReport);
        OxaSleep(kPollMs);
    }
    if (IsRunning()) {
        DARE_LOG(this, OXADiagKind_Whisper, 0,
                 "DARETimer::SleepUntilNotRunning()  =>  The timer did not stop running within %lu millisecs, "
                 "cancelling timer manually",
                 static_cast<unsigned long>(limit));
        Cancel();
    } else {
        DARE_LOG(this, OXADiagKind_Whisper, 0,
                 "DARETimer::SleepUntilNotRunning()  =>  The timer was cancelled as a result of normal operation");
    }
}
