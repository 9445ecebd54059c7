/*
 * Runs a stack of boxes as one connection: boxes are opened from the bottom up and closed from the
 * top down, writes enter at the top box, and notifications climb from the box that reports to the
 * user's callback. Incoming data is read from the reporting box into a queue, which Read empties
 * packet by packet. Open and Close may meet on different threads or inside each other's callbacks,
 * so they negotiate through the atomic state, the open bookkeeping under mLock and the thread ids
 * in mOpenRunner and mCloser. Boxes may be added or removed only while the state is Closed.
 * Property calls go through one router that offers box properties to the boxes before the conduit
 * answers itself.
 */
#include "oxaConduit.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "oxaBox.h"
#include "oxaCore.h"
#include "oxaLog.h"
#include "oxaMemoryBlock.h"
#include "oxaNames.h"
#include "oxaPlatform.h"
#include "oxaThreadCommon.h"
#include "platform/kernel/thread_id.h"

namespace {

// Ten steps of 100 ms make the one second between two waiting reports.
constexpr std::uint32_t kStepMs = 100;
constexpr std::uint32_t kStepsPerReport = 10;
constexpr std::uint32_t kDefaultIncomingSize = 1024;

// For log lines only: where unsigned long has 32 bits, as on 64-bit Windows, the upper half of the
// pointer is lost.
unsigned long Address(const void* p) { return static_cast<unsigned long>(reinterpret_cast<OxaInt>(p)); }

// True when at least one of the bits is set, so a caller can ask for several states at once.
bool Has(std::uint32_t state, std::uint32_t bits) { return (state & bits) != 0; }

// The user callbacks that run on this thread, innermost first.
struct CallbackFrame {
    // A frame lives on the stack of CallUserCallback and is linked to the one that was current
    // before it, so nested callbacks, also those of different conduits, form a chain per thread.
    const OXAConduit* conduit;
    const CallbackFrame* outer;
};
thread_local const CallbackFrame* tCallbacks = nullptr;

// Searches the whole chain, not just the innermost frame: a callback of this conduit may have
// called into another conduit whose callback runs now.
bool InUserCallbackOf(const OXAConduit* conduit) {
    for (const CallbackFrame* frame = tCallbacks; frame; frame = frame->outer)
        if (frame->conduit == conduit) return true;
    return false;
}

}  // namespace

// A null name is replaced by one built from the object id; a longer name is cut to fit mName. A
// null core is accepted, but AddBox by type then fails with OXAResult_InvalidObject because there
// is no registrar.
OXAConduit::OXAConduit(OXACore* core, const char* name)
    : OXAObject(OXAObjectClass_Conduit), mCore(core) {
    std::memset(mName, 0, sizeof mName);
    if (name)
        std::snprintf(mName, sizeof mName, "%s", name);
    else
        std::snprintf(mName, sizeof mName, "Conduit:0x%08lX", static_cast<unsigned long>(GetId()));
    if (core)
        OXA_WHISPER("new OXAConduit()");
    else
        OXA_TRACE("new OXAConduit(nil) !");
}

OXAConduit::~OXAConduit() {
    OXA_WHISPER("delete OXAConduit()");
    const std::uint32_t state = GetState();
    if (state != OXAObjectState_Closed) {
        OXA_WARNING("OXAConduit::~OXAConduit(): destroying a non-closed conduit (state = %d)",
                    static_cast<int>(state));
        // Close can return OXAResult_Executing while another thread is still closing, so the state
        // is polled until neither CloseRequested nor Closing is left. Destroying the boxes before
        // that would pull them from under the closer.
        Close();
        std::uint32_t steps = 0;
        while (Has(GetState(), OXAObjectState_CloseRequested | OXAObjectState_Closing)) {
            OxaSleep(kStepMs);
            if (++steps % kStepsPerReport == 0)
                OXA_WARNING("OXAConduit::~OXAConduit() => Have waiting %lu second(s) for conduit to close",
                            static_cast<unsigned long>(steps / kStepsPerReport));
        }
    }

    // The open thread may still be reporting its result: it ends before the boxes go.
    delete mOpenThread;
    mOpenThread = nullptr;
    delete mRetiredOpenThread;
    mRetiredOpenThread = nullptr;

    while (OXAQueueItem* item = mBoxes.PopFront()) {
        // The conduit owns the boxes still in its stack. They go from the top down, and the back
        // pointer is cleared before the delete, so that a box no longer refers to this conduit
        // while it is destroyed.
        auto* box = static_cast<OXABox*>(item);
        box->Close();
        box->mConduit.store(nullptr, std::memory_order_release);
        delete box;
    }
    while (OXAQueueItem* packet = mReadQueue.PopFront()) delete static_cast<OXAMemoryBlock*>(packet);
}

void OXAConduit::SetName(const char* name) {
    // Formatting into a zeroed copy first clears the rest of mName after a shorter name; null
    // gives an empty name.
    char copy[sizeof mName] = {};
    if (name) std::snprintf(copy, sizeof copy, "%s", name);
    std::memcpy(mName, copy, sizeof mName);
}

// ---- boxes

OXAResult OXAConduit::AddBox(OXABox* box) {
    OXAResult result = OXAResult_NoError;
    // The stack is walked without a lock while the conduit works, so it may change only in the
    // Closed state. A box that is already in a queue is refused as well.
    if (GetState() != OXAObjectState_Closed)
        result = OXAResult_ObjectBusy;
    else if (!box || box->GetQueue() != nullptr)
        result = OXAResult_InvalidObject;
    if (OxaFailed(result)) {
        OXA_DIAG_RESULT(result, "OXAConduit::AddBox(0x%08lX)", Address(box));
        return result;
    }
    const bool tap = (box->GetType() & kDiagnosticTapBit) != 0;
    // With the sniffer on, the first box gets a sniffer beneath it and each box one above it.
    // Adding A and then B gives, from the top: sniffer, B, sniffer, A, sniffer. Boxes with the tap
    // bit are left out of this, which ends the recursion.
    if (IsSnifferEnabled() && !tap && mBoxes.IsEmpty()) AddBox(OXABoxType_Sniffer);
    mBoxes.PushFront(box);
    // The box learns its conduit through an ordinary property, the same one RemoveBox sets back to
    // 0.
    box->SetProperty(OXAProperty_BoxConduit, reinterpret_cast<OxaInt>(this));
    if (IsSnifferEnabled() && !tap) AddBox(OXABoxType_Sniffer);
    return OXAResult_NoError;
}

OXAResult OXAConduit::AddBox(std::uint32_t boxType) {
    OXAResult result = OXAResult_NoError;
    OXABox* box = nullptr;
    OXABoxRegistrar* registrar = mCore ? mCore->GetRegistrar() : nullptr;
    if (GetState() != OXAObjectState_Closed)
        result = OXAResult_ObjectBusy;
    else if (!registrar)
        result = OXAResult_InvalidObject;
    else
        result = registrar->Create(boxType, &box);
    if (result == OXAResult_NoError) {
        result = AddBox(box);
        // On success the stack owns the box; on failure no one else knows it.
        if (OxaFailed(result)) delete box;  // made for this conduit only
        return result;
    }
    OXA_DIAG_RESULT(result, "OXAConduit::AddBox(0x%08X)", boxType);
    return result;
}

OXAResult OXAConduit::RemoveBox(OXABox* box) {
    OXAResult result = OXAResult_NoError;
    if (GetState() != OXAObjectState_Closed) {
        // Removing a box that is in no queue counts as done, so a second removal does no harm. A
        // box that sits in some other queue is an invalid object here.
        result = OXAResult_ObjectBusy;
    } else if (box && box->GetQueue() == nullptr) {
        OXA_WHISPER("OXAConduit::RemoveBox(0x%08lX): Box was previously removed!  Returning without error.",
                    Address(box));
        return OXAResult_NoError;
    } else if (!box || !mBoxes.Remove(box)) {
        result = OXAResult_InvalidObject;
    } else {
        // The box is unlinked but not deleted: from here on it belongs to the caller.
        box->SetProperty(OXAProperty_BoxConduit, static_cast<OxaInt>(0));
        return OXAResult_NoError;
    }
    OXA_DIAG_RESULT(result, "OXAConduit::RemoveBox(0x%08lX)", Address(box));
    return result;
}

// Only unlinks: unlike RemoveBox it neither checks the state nor tells the box.
void OXAConduit::ForgetBox(OXABox* box) { mBoxes.Remove(box); }

// New boxes are pushed to the front, so First is the top of the stack, Next leads down and Prev
// leads up.
OXABox* OXAConduit::TopBox() { return static_cast<OXABox*>(mBoxes.First()); }
OXABox* OXAConduit::NextBox(OXABox* box) { return box ? static_cast<OXABox*>(mBoxes.Next(box)) : nullptr; }
OXABox* OXAConduit::PrevBox(OXABox* box) { return box ? static_cast<OXABox*>(mBoxes.Prev(box)) : nullptr; }

// ---- state

void OXAConduit::ReportStateChange(std::uint32_t old, std::uint32_t now) {
    if (old == now) return;
    {
        // The empty locked block is needed: the state changes outside mLock, and a waiter may have
        // just checked it without sleeping yet. Taking the lock once holds the notify back until
        // that waiter really waits; otherwise it could miss the wake-up.
        std::lock_guard<std::mutex> lock(mLock);
    }
    mStateChanged.notify_all();
    // Called with mLock free, because the callback may call Open or Close, which take it.
    CallUserCallback(nullptr, 0, OXAResult_ProgressIndication, OXAProgress_ConduitStateChanged);
}

void OXAConduit::SetState(std::uint32_t state, bool keepBroken) {
    // With keepBroken a Broken mark survives the change; without it the mark is wiped. The state
    // reported is worked out from the old value in the same way, so that setting an unchanged
    // state raises no report.
    const std::uint32_t old = ExchangeState(state, keepBroken);
    ReportStateChange(old, keepBroken ? (state | (old & OXAObjectState_Broken)) : state);
}

void OXAConduit::SetBroken() {
    std::uint32_t old = GetState();
    // A failed exchange refreshes old, so a state change by another thread in between is kept and
    // just gains the Broken bit.
    while (!CompareExchangeState(old, old | OXAObjectState_Broken)) {
    }
    ReportStateChange(old, old | OXAObjectState_Broken);
}

void OXAConduit::Report(OXAResult result) { CallUserCallback(nullptr, 0, result, 0); }

// ---- open

OXAResult OXAConduit::OpenThreadMain(void* object, void*) { return static_cast<OXAConduit*>(object)->OpenSync(); }

void OXAConduit::OpenThreadDone(void* object, void*, OXAResult result) {
    // The last touch of the conduit by this thread: the user may destroy it from the callback.
    static_cast<OXAConduit*>(object)->Report(result);
}

void OXAConduit::DestroyEarlierOpenThreads() {
    const std::uint32_t me = pf::CurrentThreadId();
    // Deleting a thread object waits for its thread to end. The retired one can go as soon as the
    // caller is some other thread.
    if (mRetiredOpenThread && mRetiredOpenThread->GetThreadId() != me) {
        delete mRetiredOpenThread;
        mRetiredOpenThread = nullptr;
    }
    OXAThread* earlier = mOpenThread;
    mOpenThread = nullptr;
    if (!earlier) return;
    if (earlier->GetThreadId() == me && !mRetiredOpenThread)
        mRetiredOpenThread = earlier;  // asked from that thread's own report: it cannot wait for itself
    else
        delete earlier;
}

OXAResult OXAConduit::Open() {
    // An Open that finds the conduit open or opening returns without a callback. One that collides
    // with a close also reports OXAResult_ObjectBusy to the callback.
    const std::uint32_t state = GetState();
    if (Has(state, OXAObjectState_Open)) return OXAResult_NoError;
    if (Has(state, OXAObjectState_Opening)) return OXAResult_Executing;
    if (Has(state, OXAObjectState_Closing)) {
        Report(OXAResult_ObjectBusy);
        return OXAResult_ObjectBusy;
    }
    if (mBoxes.IsEmpty()) return OXAResult_NoObjectsAvailable;
    bool busy = false;
    {
        // Check and claim happen under one lock, so of two threads that open at the same moment
        // just one sets mOpenStarting and goes on.
        std::lock_guard<std::mutex> lock(mLock);
        if (OpenInProgressLocked()) {
            // Another open runs; when a close already waits for it, this one is refused.
            if (!Has(GetState(), OXAObjectState_CloseRequested | OXAObjectState_Closing)) return OXAResult_Executing;
            // Only noted here and reported below, once the lock is free, since the callback may
            // enter the conduit again.
            busy = true;
        } else {
            mOpenStarting = true;
        }
    }
    if (busy) {
        Report(OXAResult_ObjectBusy);
        return OXAResult_ObjectBusy;
    }

    // Comes after the claim, so no second opener handles mOpenThread at the same time. It may wait
    // here for an earlier open thread that is still inside its report.
    DestroyEarlierOpenThreads();
    // Set before the thread starts, so that a Close right after Open returns finds Opening and can
    // turn it into a close request. A Broken mark from an earlier run is dropped here.
    SetState(OXAObjectState_Opening, false);

    if (mIsAsync.load() != 0) {
        OXA_WHISPER("Opening Conduit Asynchronously");
        const OXAResult started =
            OXAThread::CreateThread(&mOpenThread, &OXAConduit::OpenThreadMain, &OXAConduit::OpenThreadDone, this,
                                    nullptr);
        // OXAResult_Executing means that the thread runs; the outcome of the open then reaches the
        // user through OpenThreadDone.
        if (started == OXAResult_Executing) return OXAResult_Executing;
        OXA_DIAG_RESULT(OXAResult_AsyncNotPossible, "OXAThread::CreateThread()");
        delete mOpenThread;
        mOpenThread = nullptr;
        {
            // Takes the claim back and wakes a closer that may already be waiting for an open that
            // will not run.
            std::lock_guard<std::mutex> lock(mLock);
            mOpenStarting = false;
        }
        mStateChanged.notify_all();
        SetState(OXAObjectState_Closed, false);
        Report(OXAResult_AsyncNotPossible);
        return OXAResult_AsyncNotPossible;
    }

    const OXAResult result = OpenSync();
    Report(result);
    return result;
}

OXAResult OXAConduit::OpenSync() {
    OXA_WHISPER("OXAConduit::OpenSync()");
    if (mBoxes.IsEmpty()) {
        OXA_DIAG_RESULT(OXAResult_NoObjectsAvailable, "OXAConduit::OpenSync()");
        return OXAResult_NoObjectsAvailable;
    }
    const std::uint32_t me = pf::CurrentThreadId();
    // Lets Close recognise that it is called from inside this open, for instance by a box or a
    // callback. The previous value is put back at the end.
    const std::uint32_t outerRunner = mOpenRunner.exchange(me);
    {
        std::lock_guard<std::mutex> lock(mLock);
        // The claim becomes a running count in one locked step, so a closer sees no gap between
        // the start and the run.
        mOpenStarting = false;
        ++mOpenSyncRuns;
    }

    // Opening, unless a close was asked for before the first box: that one stands.
    std::uint32_t old = GetState();
    while (!Has(old, OXAObjectState_CloseRequested) && !CompareExchangeState(old, OXAObjectState_Opening)) {
    }
    if (!Has(old, OXAObjectState_CloseRequested)) ReportStateChange(old, OXAObjectState_Opening);

    OXAResult failure = OXAResult_NoError;
    // Begins with the box added first, at the bottom, so a box finds those below it already open.
    // The request to close is checked before and after each box because a box's Open may take
    // long.
    for (OXABox* box = static_cast<OXABox*>(mBoxes.Last()); box; box = PrevBox(box)) {
        if (Has(GetState(), OXAObjectState_CloseRequested)) break;
        OXA_WHISPER("OXAConduit::OpenSync(): opening box 0x%8lX", Address(box));
        const OXAResult opened = box->Open();
        if (Has(GetState(), OXAObjectState_CloseRequested)) {
            // This box finished opening after the close was asked for, so it is closed at once;
            // one that failed to open is left alone.
            if (!OxaFailed(opened)) box->Close();
            break;
        }
        if (OxaFailed(opened)) {
            failure = opened;
            break;
        }
    }

    // Decide under the lock, so that a closer that asks now is either seen or sees the outcome.
    enum class Outcome { Cancelled, Failed, Opened } outcome;
    bool closerWaits = false;
    std::uint32_t before = 0;
    std::uint32_t after = 0;
    {
        std::lock_guard<std::mutex> lock(mLock);
        // The loop repeats when the state changes between the look and the exchange, so that a
        // close request arriving in between turns Opened into Cancelled.
        before = GetState();
        for (;;) {
            const std::uint32_t broken = before & OXAObjectState_Broken;
            if (Has(before, OXAObjectState_CloseRequested)) {
                outcome = Outcome::Cancelled;
                after = OXAObjectState_Closing | broken;
            } else if (OxaFailed(failure)) {
                outcome = Outcome::Failed;
                // A failed open goes to CloseRequested, not Closing, so a waiting closer stays
                // asleep until CloseBoxes below has taken over the closing. After a cancelled
                // open, Closing is what wakes the closer to do it.
                after = OXAObjectState_CloseRequested | broken;
            } else {
                outcome = Outcome::Opened;
                after = OXAObjectState_Open | broken;
            }
            if (CompareExchangeState(before, after)) break;
        }
        // Read under the same lock in which a closer registers, so exactly one side takes on the
        // boxes. If Close comes from another thread while the second of three boxes opens, the
        // open closes that box, sets Closing and returns OXAResult_OperationCancelled; the closer
        // then closes the stack.
        closerWaits = mCloseWaiters > 0;
    }
    ReportStateChange(before, after);

    OXAResult result = OXAResult_NoError;
    switch (outcome) {
        case Outcome::Cancelled:
            // A closer that waits for this open closes the boxes; a close asked for on this
            // thread has nobody waiting, so the open closes them itself.
            if (!closerWaits) CloseBoxes();
            result = OXAResult_OperationCancelled;
            break;
        case Outcome::Failed:
            CloseBoxes();
            result = failure;
            break;
        case Outcome::Opened:
            break;
    }
    if (OxaFailed(result)) OXA_DIAG_RESULT(result, "OXAConduit::OpenSync()");

    // Until here a Close from a callback on this thread still counts as coming from inside the
    // open.
    mOpenRunner.store(outerRunner);
    {
        std::lock_guard<std::mutex> lock(mLock);
        --mOpenSyncRuns;
    }
    // Wakes a closer that stays in Close until the count has gone down.
    mStateChanged.notify_all();
    return result;
}

// ---- close

void OXAConduit::WaitForOpenToYield() {
    std::unique_lock<std::mutex> lock(mLock);
    if (!OpenInProgressLocked()) return;
    // Registered before the state is changed and under mLock, so that OpenSync, when it decides,
    // knows that somebody will close the boxes.
    ++mCloseWaiters;
    std::uint32_t state = GetState();
    // Turns Opening into CloseRequested and keeps Broken. A failed exchange reloads state; if the
    // open has meanwhile reached its outcome, the loop ends without a request.
    while (Has(state, OXAObjectState_Opening) &&
           !CompareExchangeState(state, OXAObjectState_CloseRequested | (state & OXAObjectState_Broken))) {
    }
    // state still holds Opening only if the exchange succeeded. The lock is released for the
    // report, which takes mLock itself and calls the user; holding on to it would deadlock.
    if (Has(state, OXAObjectState_Opening)) {
        lock.unlock();
        ReportStateChange(state, OXAObjectState_CloseRequested | (state & OXAObjectState_Broken));
        lock.lock();
    }
    std::uint32_t steps = 0;
    // Ends when the open has decided (Open or Closing), when the conduit is closed, or when no
    // open is in progress any more.
    while (!Has(GetState(), OXAObjectState_Closed | OXAObjectState_Closing | OXAObjectState_Open) &&
           OpenInProgressLocked()) {
        // Only timeouts are counted, as a wake-up may come after a few milliseconds: ten of them
        // make about a second, and then the user hears of the wait.
        if (mStateChanged.wait_for(lock, std::chrono::milliseconds(kStepMs)) == std::cv_status::timeout &&
            ++steps % kStepsPerReport == 0) {
            lock.unlock();
            CallUserCallback(nullptr, 0, OXAResult_ProgressIndication, OXAProgress_ConduitWaitedASecForClose);
            OXA_WHISPER("OXAConduit::Close() => Have waiting %lu second(s) for conduit finish opening",
                        static_cast<unsigned long>(steps / kStepsPerReport));
            lock.lock();
        }
    }
    --mCloseWaiters;
}

OXAResult OXAConduit::CloseBoxes() {
    // One thread closes at a time; a second one normally waits here and then finds the state
    // Closed.
    std::unique_lock<std::mutex> serial(mCloseMutex, std::try_to_lock);
    if (!serial.owns_lock()) {
        // Another thread closes. Asked from a report of this conduit, the close returns at
        // once: the closer may be waiting for the very thread that reports (a box's worker).
        if (InUserCallbackOf(this)) return OXAResult_Executing;
        serial.lock();
    }
    if (Has(GetState(), OXAObjectState_Closed)) return OXAResult_NoError;  // closed meanwhile
    // Marks this thread as the closer, so that a Close called by a box or a callback during the
    // loop returns at once and does not start a second pass.
    mCloser.store(pf::CurrentThreadId());
    SetState(OXAObjectState_Closing, true);
    OXAResult result = OXAResult_NoError;
    // From the top down, the reverse of opening: a box that closes still has the boxes below it
    // open.
    for (OXABox* box = TopBox(); box; box = NextBox(box)) {
        OXA_WHISPER("OXAConduit::Close(): closing box 0x%8lX", Address(box));
        result = box->Close();
        if (OxaFailed(result)) break;
    }
    // Unlike the step to Closing, this clears Broken, so a closed conduit starts fresh.
    SetState(OXAObjectState_Closed, false);
    mCloser.store(0);
    if (OxaFailed(result)) OXA_DIAG_RESULT(result, "OXAConduit::Close()");
    return result;
}

OXAResult OXAConduit::Close() {
    OXA_WHISPER("OXAConduit::Close()");
    if (Has(GetState(), OXAObjectState_Closed)) return OXAResult_NoError;
    const std::uint32_t me = pf::CurrentThreadId();
    if (mCloser.load() == me) return OXAResult_Executing;  // asked again from inside this close

    if (mOpenRunner.load() == me) {
        // Asked from inside the open on this very thread: it cannot wait for itself. The open
        // stops after the box that is opening and closes the boxes.
        std::uint32_t state = GetState();
        while (Has(state, OXAObjectState_Opening) &&
               !CompareExchangeState(state, OXAObjectState_CloseRequested | (state & OXAObjectState_Broken))) {
        }
        if (Has(state, OXAObjectState_Opening)) {
            ReportStateChange(state, OXAObjectState_CloseRequested | (state & OXAObjectState_Broken));
            return OXAResult_Executing;
        }
        // The request was already made, and the open on this thread will act on it.
        if (Has(state, OXAObjectState_CloseRequested)) return OXAResult_Executing;
        // The open has already decided, for example when Close is called from the callback that
        // reports the state Open. There is nothing left to cancel, so the boxes are closed
        // directly.
        return CloseBoxes();
    }

    bool openWasRunning = false;
    {
        std::lock_guard<std::mutex> lock(mLock);
        // Remembered before the wait, because the open may end while the boxes are closed, and the
        // wait at the end applies just to an open that was seen here.
        openWasRunning = OpenInProgressLocked();
    }
    if (openWasRunning) WaitForOpenToYield();
    const OXAResult result = CloseBoxes();
    if (openWasRunning) {
        // Return only when the open has finished with the boxes.
        std::unique_lock<std::mutex> lock(mLock);
        mStateChanged.wait(lock, [this] { return !OpenInProgressLocked(); });
    }
    return result;
}

// ---- data

OXAResult OXAConduit::Write(const void* buffer, std::uint32_t length) {
    OXA_WHISPER("OXAConduit::Write(0x%8lX, %d)", Address(buffer), static_cast<int>(length));
    OXABox* top = TopBox();
    OXAResult result = top ? top->Write(buffer, length) : OXAResult_NoObjectsAvailable;
    // OXAResult_NoObjectsAvailable from the top box means that the data ran off the lower end of
    // the stack, as WriteNext reports it there; for the user that is no error. A conduit without
    // boxes still returns it.
    if (top && result == OXAResult_NoObjectsAvailable) result = OXAResult_NoError;
    if (OxaFailed(result))
        OXA_DIAG_RESULT(result, "OXAConduit::Write(0x%8lX, %d)", Address(buffer), static_cast<int>(length));
    return result;
}

OXAResult OXAConduit::WriteNext(OXABox* box, const void* buffer, std::uint32_t length) {
    // Boxes pass data down with this. At the lowest box there is nothing below, and the caller
    // gets OXAResult_NoObjectsAvailable unchanged.
    OXABox* below = NextBox(box);
    const OXAResult result = below ? below->Write(buffer, length) : OXAResult_NoObjectsAvailable;
    if (OxaFailed(result))
        OXA_DIAG_RESULT(result, "OXAConduit::WriteNext(0x%8lX, 0x%8lX, %d)", Address(box), Address(buffer),
                        static_cast<int>(length));
    return result;
}

OXAResult OXAConduit::Read(void* buffer, std::uint32_t& length) {
    OXA_WHISPER("OXAConduit::Read(0x%8lX, %d)", Address(buffer), static_cast<int>(length));
    OXAResult result = OXAResult_NoError;
    auto* packet = static_cast<OXAMemoryBlock*>(mReadQueue.PopFront());
    if (!packet) {
        length = 0;
        result = OXAResult_NoObjectsAvailable;
    } else if (packet->GetLength() > length || !buffer) {
        // The packet is not lost: it returns to the front and length tells the size needed. With a
        // 1500-byte packet and room for 1024, length becomes 1500 and the result is
        // OXAResult_OutOfMemory; a second call with 1500 bytes gets the packet. A null buffer asks
        // for the size in the same way.
        length = packet->GetLength();
        mReadQueue.PushFront(packet);
        result = OXAResult_OutOfMemory;
    } else {
        length = packet->GetLength();
        if (length) std::memcpy(buffer, packet->GetDataPointer(), length);
        delete packet;
    }
    if (OxaFailed(result))
        OXA_DIAG_RESULT(result, "OXAConduit::Read(0x%8lX, %d)", Address(buffer), static_cast<int>(length));
    return result;
}

OXAResult OXAConduit::Notify(OXABox* box, std::uint32_t event, OXAResult result, OxaInt parameter, bool callUser) {
    OXAResult answer = OXAResult_NoError;
    // The climb starts just above the reporting box; without a box it starts at the bottom, so the
    // whole stack hears of the event.
    OXABox* above = box ? PrevBox(box) : static_cast<OXABox*>(mBoxes.Last());
    for (; above; above = PrevBox(above)) {
        answer = above->Notification(this, box, event, result, parameter);
        // A failure ends the climb but not the handling below, whereas OXAResult_StopNotification
        // ends everything, including the queueing and the user's callback.
        if (OxaFailed(answer) || answer == OXAResult_StopNotification) break;
    }
    if (answer == OXAResult_StopNotification) return answer;

    // The conduit's own part: incoming data goes into the read queue.
    answer = OXAResult_NoError;
    if (result == OXAResult_IncomingDataAvailable && box) {
        std::uint32_t size = static_cast<std::uint32_t>(parameter);
        if (size == 0) {
            OXA_WARNING("OXAConduit::Notification(OXAResult_IncomingDataAvailable): WARNING, no size provided, "
                        "assuming 1K");
            size = kDefaultIncomingSize;
        }
        auto* packet = new (std::nothrow) OXAMemoryBlock(size);
        if (!packet || !packet->GetDataPointer()) {
            delete packet;
            answer = OXAResult_OutOfMemory;
        } else {
            // Goes in as the room in the packet and comes back as the number of bytes the box put
            // there.
            std::uint32_t delivered = size;
            answer = box->Read(packet->GetDataPointer(), delivered);
            if (OxaFailed(answer)) {
                delete packet;
            } else {
                // Keeps the copy below within the block, should the box report more than it was
                // given room for.
                if (delivered > size) delivered = size;
                OXAMemoryBlock* fitted = packet;
                if (delivered != size) {
                    // The queued block has to have the exact length, since Read reports GetLength
                    // as the packet's size. If 1024 bytes were announced and 300 came, a block of
                    // 300 is queued.
                    fitted = new (std::nothrow) OXAMemoryBlock(packet->GetDataPointer(), delivered);
                    delete packet;
                }
                // A packet of zero bytes is allowed to have no data pointer and is queued like
                // others.
                if (!fitted || (delivered && !fitted->GetDataPointer())) {
                    delete fitted;
                    answer = OXAResult_OutOfMemory;
                } else {
                    mReadQueue.PushBack(fitted);
                }
            }
        }
    }
    if (answer == OXAResult_StopNotification) return answer;
    // Called after the packet is queued, so that the callback can fetch it with Read at once. It
    // is also called when the packet could not be read or stored.
    if (callUser) CallUserCallback(box, event, result, parameter);
    return answer;
}

OXAResult OXAConduit::CallUserCallback(OXABox* box, std::uint32_t event, OXAResult result, OxaInt parameter) {
    // The pointer is loaded once, so another thread that clears the callback cannot make it null
    // between the check and the call.
    if (OXAConduitCallback callback = mCallback.load(std::memory_order_acquire)) {
        const CallbackFrame frame{this, tCallbacks};
        tCallbacks = &frame;
        // The callback may destroy this conduit: nothing of it is touched afterwards.
        callback(this, box, event, result, parameter, mRefCon.load(std::memory_order_acquire));
        // Uses just the local frame and the thread's own pointer, so it works even if the conduit
        // is gone.
        tCallbacks = frame.outer;
    }
    return OXAResult_NoError;
}

// ---- properties

bool OXAConduit::GetOwnInteger(std::uint32_t id, OxaInt* value) {
    // False means that the id is not one of the conduit's own, and the router then asks the base
    // class. The callback pointer travels as an integer.
    switch (id) {
        case OXAProperty_ConduitCallback: *value = reinterpret_cast<OxaInt>(mCallback.load()); return true;
        case OXAProperty_ConduitIsAsync: *value = mIsAsync.load(); return true;
        case OXAProperty_ConduitProxyConduit: *value = mProxyConduit.load(); return true;
        case OXAProperty_ConduitDaemonEngine: *value = mDaemonEngine.load(); return true;
        case OXAProperty_ConduitRefCon: *value = mRefCon.load(); return true;
        case OXAProperty_ConduitPacketsWaiting: *value = mReadQueue.GetCount(); return true;
        case OXAProperty_ConduitCallback2: *value = mCallback2.load(); return true;
        default: return false;
    }
}

bool OXAConduit::SetOwnInteger(std::uint32_t id, OxaInt value) {
    // A new callback or reference value takes effect with the next callback. The two are stored
    // separately, so changing both while the conduit runs can pair the new one with the old for a
    // moment.
    switch (id) {
        case OXAProperty_ConduitCallback: mCallback.store(reinterpret_cast<OXAConduitCallback>(value)); return true;
        case OXAProperty_ConduitIsAsync: mIsAsync.store(value); return true;
        case OXAProperty_ConduitProxyConduit: mProxyConduit.store(value); return true;
        case OXAProperty_ConduitDaemonEngine: mDaemonEngine.store(value); return true;
        case OXAProperty_ConduitRefCon: mRefCon.store(value); return true;
        case OXAProperty_ConduitCallback2: mCallback2.store(value); return true;
        default: return false;  // ConduitPacketsWaiting is read only
    }
}

OXAResult OXAConduit::OfferToBox(OXABox* box, std::uint32_t id, const PropertyAccess& a) {
    // Picks the box's overload that matches the kind of access, so that RouteProperty needs one
    // loop for six kinds.
    switch (a.kind) {
        case Access::GetInteger: return box->GetProperty(id, a.integerOut);
        case Access::GetText:
            // The array reference was reduced to a plain pointer in PropertyAccess; the cast
            // restores the type this overload takes.
            return box->GetProperty(id, *reinterpret_cast<char(*)[OXAPropertyStringSize]>(a.textOut));
        case Access::GetBuffer: return box->GetProperty(id, a.bufferOut, a.size);
        case Access::SetInteger: return box->SetProperty(id, a.integerIn);
        case Access::SetText: return box->SetProperty(id, a.textIn);
        case Access::SetBuffer: return box->SetProperty(id, a.bufferIn, a.size);
    }
    return OXAResult_UnknownProperty;
}

OXAResult OXAConduit::RouteProperty(std::uint32_t id, std::uint32_t filter, const PropertyAccess& a) {
    if (id & OXAObjectClass_Box) {
        // From the top down, the first box that knows the property with this type settles the
        // matter, even with a failure. A filter of 0 asks every box, another value just the boxes
        // of that type. If none answers, the conduit tries the id itself.
        for (OXABox* box = TopBox(); box; box = NextBox(box)) {
            if (filter != 0 && box->GetType() != filter) continue;
            const OXAResult result = OfferToBox(box, id, a);
            if (result != OXAResult_UnknownProperty && result != OXAResult_PropertyTypeMismatch) return result;
        }
    }
    switch (a.kind) {
        case Access::GetInteger:
            // A null target skips the conduit's own values, which write through the pointer
            // unchecked.
            if (a.integerOut && GetOwnInteger(id, a.integerOut)) return OXAResult_NoError;
            return OXAObject::GetProperty(id, a.integerOut);
        case Access::SetInteger:
            if (SetOwnInteger(id, a.integerIn)) return OXAResult_NoError;
            return OXAObject::SetProperty(id, a.integerIn);
        case Access::GetText:
            if (id == OXAProperty_ConduitRefCon) {
                // The reference value, in the pointer-sized place at the start of the buffer.
                const OxaInt refCon = mRefCon.load();
                // Copies the raw bytes of the value, not a text; the rest of the buffer stays as
                // it was.
                std::memcpy(a.textOut, &refCon, sizeof refCon);
                return OXAResult_NoError;
            }
            return OXAObject::GetProperty(id, *reinterpret_cast<char(*)[OXAPropertyStringSize]>(a.textOut));
        case Access::SetText:
            if (id == OXAProperty_ConduitRefCon) {
                // Stores the pointer itself and copies no characters, so what it points to has to
                // live as long as the callback uses it.
                mRefCon.store(reinterpret_cast<OxaInt>(a.textIn));
                return OXAResult_NoError;
            }
            return OXAObject::SetProperty(id, a.textIn);
        // The conduit has no buffer properties of its own; these can only be answered by a box.
        case Access::GetBuffer:
        case Access::SetBuffer: return OXAResult_UnknownProperty;
    }
    return OXAResult_UnknownProperty;
}

OXAResult OXAConduit::GetProperty(std::uint32_t id, OxaInt* value, std::uint32_t filter) {
    // The fields are filled by position: kind, the three output targets, then the integer, text
    // and buffer inputs, and the size. Those that the kind does not use stay null or 0.
    PropertyAccess a{Access::GetInteger, value, nullptr, nullptr, 0, nullptr, nullptr, 0};
    return RouteProperty(id, filter, a);
}

OXAResult OXAConduit::GetProperty(std::uint32_t id, char (&value)[OXAPropertyStringSize], std::uint32_t filter) {
    PropertyAccess a{Access::GetText, nullptr, value, nullptr, 0, nullptr, nullptr, 0};
    return RouteProperty(id, filter, a);
}

OXAResult OXAConduit::GetProperty(std::uint32_t id, void** buffer, std::uint32_t size, std::uint32_t filter) {
    PropertyAccess a{Access::GetBuffer, nullptr, nullptr, buffer, 0, nullptr, nullptr, size};
    return RouteProperty(id, filter, a);
}

OXAResult OXAConduit::SetProperty(std::uint32_t id, OxaInt value, std::uint32_t filter) {
    PropertyAccess a{Access::SetInteger, nullptr, nullptr, nullptr, value, nullptr, nullptr, 0};
    return RouteProperty(id, filter, a);
}

OXAResult OXAConduit::SetProperty(std::uint32_t id, const void* value, std::uint32_t size, std::uint32_t filter) {
    PropertyAccess a{Access::SetBuffer, nullptr, nullptr, nullptr, 0, nullptr, value, size};
    return RouteProperty(id, filter, a);
}

// The forms without a filter pass 0, which lets boxes of every type answer.
OXAResult OXAConduit::GetProperty(std::uint32_t id, void** buffer, std::uint32_t size) {
    return GetProperty(id, buffer, size, 0u);
}

OXAResult OXAConduit::GetProperty(std::uint32_t id, char (&value)[OXAPropertyStringSize]) {
    return GetProperty(id, value, 0u);
}

OXAResult OXAConduit::GetProperty(std::uint32_t id, OxaInt* value) { return GetProperty(id, value, 0u); }

OXAResult OXAConduit::SetProperty(std::uint32_t id, const void* value, std::uint32_t size) {
    return SetProperty(id, value, size, 0u);
}

OXAResult OXAConduit::SetProperty(std::uint32_t id, const char* value) {
    // Text can be set without a filter only, so the 0 goes straight to the router.
    PropertyAccess a{Access::SetText, nullptr, nullptr, nullptr, 0, value, nullptr, 0};
    return RouteProperty(id, 0, a);
}

OXAResult OXAConduit::SetProperty(std::uint32_t id, OxaInt value) { return SetProperty(id, value, 0u); }
