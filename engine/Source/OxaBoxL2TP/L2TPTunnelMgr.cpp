/*
 * Keeps a box's L2TP tunnels and runs the three timers they share: retransmit, delayed
 * acknowledgement and hello. One pending tunnel stands ready to be set up, and a renewal stops the
 * timers before making the next. A timer start stores the tunnel and call IDs in a context; the
 * expiry copies them under the timer lock, stops the timer, then has the box send, or closes a
 * tunnel whose peer stays silent. Termination ends the calls first, then the tunnels, then the
 * timers, and unbinds the owner last, since starting a timer needs the box.
 */
#include "OxaBoxL2TP/L2TPTunnelMgr.h"

#include <algorithm>
#include <new>

#include "OxaBoxDARE/DAREFrame.h"
#include "OxaBoxL2TP/L2TPFramingMgr.h"
#include "OxaBoxL2TP/oxaBoxL2TP.h"
#include "oxaConduit.h"
#include "oxaLog.h"
#include "oxaNames.h"
#include "oxaPlatform.h"

namespace {

// Timer delays and the polling sleep are divided by this. SetTimeScaleForTest stores 1 in place of
// 0, so Scaled never divides by zero.
std::atomic<std::uint32_t> g_timeScale{1};

std::uint32_t Scaled(std::uint32_t milliseconds) {
    // Integer division can reach 0, and the result is then raised to 1: with a divisor of 100, 250
    // ms becomes 2 and 50 ms becomes 1.
    const std::uint32_t scaled = milliseconds / g_timeScale.load();
    return scaled ? scaled : 1;
}

// What Scaled makes `milliseconds` of.
std::uint32_t Unscaled(std::uint32_t milliseconds) { return milliseconds * g_timeScale.load(); }

// A mask of two states: timers are started, and expiries acted on, only while the box is in one of
// them.
constexpr std::uint32_t kActive = OXAObjectState_Opening | OXAObjectState_Open;

// The innermost DeferredWaits scope open on this thread, or null. Being per thread, it does not
// catch waits that other threads ask for.
thread_local L2TPTunnelMgr::DeferredWaits* t_deferredWaits = nullptr;

}  // namespace

// ---- waits kept during a close

L2TPTunnelMgr::DeferredWaits::DeferredWaits(L2TPTunnelMgr& manager) : mManager(manager), mPrevious(t_deferredWaits) {
    t_deferredWaits = this;
}

// The outer scope is restored before the waits are done, so this object is no longer the current
// one while its list is walked. The shared pointers in the list keep each tunnel and call alive
// until its wait is over.
L2TPTunnelMgr::DeferredWaits::~DeferredWaits() {
    t_deferredWaits = mPrevious;
    for (const Wait& wait : mWaits) mManager.WaitForTunnelSendWaitQToEmpty(wait.tunnel.get(), wait.call.get());
}

// False means that no scope is open on this thread and nothing was kept, so the wait is still the
// caller's to do.
bool L2TPTunnelMgr::DeferredWaits::Keep(const TunnelPtr& tunnel, const L2TPCallMgr::CallPtr& call) {
    if (!t_deferredWaits) return false;
    t_deferredWaits->mWaits.push_back({tunnel, call});
    return true;
}

// ---- the tunnel item

L2TPTunnelItem::L2TPTunnelItem(std::uint16_t localID) : L2TPSessionItem(localID) {}

L2TPTunnelItem::~L2TPTunnelItem() {
    while (OXAQueueItem* item = mBacklog.PopFront()) static_cast<DAREFrame*>(item)->Release(true);
}

// The backlog belongs to the tunnel and not to the state machine, so the base class does not free
// it. The tunnel lock is let go before the state machine is ended.
void L2TPTunnelItem::TerminateStateMachine() {
    {
        OXAMutexLock lock(mTunnelLock);
        while (OXAQueueItem* item = mBacklog.PopFront()) static_cast<DAREFrame*>(item)->Release(true);
    }
    L2TPSessionItem::TerminateStateMachine();
}

// The result comes from the peer's record, so it tells what the other side reported, not what this
// side put in its local record.
OXAResult L2TPTunnelItem::GetResultAsOXAResult() {
    const L2TPResultCodeRecord peer = GetPeerResult();
    return L2TPStopCCNResultToOXAResult(peer.resultCode, peer.errorCode);
}

// The old bytes are cleared first, so a shorter value leaves no tail of a longer one. A length of
// 0 empties the buffer and counts as success.
bool L2TPTunnelItem::StoreValue(OXADynamicBuffer& buffer, const void* bytes, std::uint32_t length) {
    std::lock_guard<std::mutex> lock(mRecordLock);
    buffer.ClearData();
    return length == 0 || buffer.SetDataAtOffset(0, bytes, length);
}

// The string is built with the stored length, so NUL bytes inside the value survive, and it stays
// valid after the lock is released. An empty buffer gives an empty string.
std::string L2TPTunnelItem::CopyValue(const OXADynamicBuffer& buffer) const {
    std::lock_guard<std::mutex> lock(mRecordLock);
    const std::uint8_t* data = buffer.GetDataPtr();
    const std::uint32_t length = buffer.GetDataLen();
    return data && length ? std::string(reinterpret_cast<const char*>(data), length) : std::string();
}

// Widens a 16-bit sequence number to the 32-bit count nearest to mNr, between 32768 behind and
// 32767 ahead of it. With mNr at 0x1FFFE, an ns of 0x0001 is 3 ahead and gives 0x20001, while
// 0xFFFD is 1 behind and gives 0x1FFFD.
std::uint32_t L2TPTunnelItem::ReceivedCount(std::uint16_t ns) const {
    const std::uint32_t nr = mNr.load();
    const auto distance = static_cast<std::int16_t>(static_cast<std::uint16_t>(ns - static_cast<std::uint16_t>(nr)));
    return nr + static_cast<std::uint32_t>(static_cast<std::int32_t>(distance));
}

// ---- the timer

L2TPTimer::~L2TPTimer() { StopTimerThread(); }

void L2TPTimer::OnTimerExpired() {
    // The number of the start that expired is noted before the base class goes on, so that
    // TimerExpired can tell this expiry from one that a later start has overtaken.
    mExpired.store(mStart.load());
    DARETimer::OnTimerExpired();
}

// ---- the manager

void L2TPTunnelMgr::SetTimeScaleForTest(std::uint32_t divisor) { g_timeScale.store(divisor ? divisor : 1); }

L2TPTunnelMgr::L2TPTunnelMgr() = default;

L2TPTunnelMgr::~L2TPTunnelMgr() {
    if (GetOwner()) Terminate();
}

const char* L2TPTunnelMgr::GetClassName() const { return "L2TPTunnelMgr"; }

const char* L2TPTunnelMgr::GetKindName() const { return "Tunnel"; }

// Null once the manager is unbound, or when the owner is another kind of object; the methods here
// test for it before they use the box.
OXABoxL2TP* L2TPTunnelMgr::Box() const { return dynamic_cast<OXABoxL2TP*>(GetOwner()); }

const char* L2TPTunnelMgr::TimerName(std::uint32_t kind) {
    switch (kind) {
        case kZLBAck: return "ZLBAck";
        case kRetransmit: return "Retransmit";
        case kHello: return "Hello";
        default: return "Unknown L2TP Timer";
    }
}

bool L2TPTunnelMgr::Initialize(DAREObjectOwner* owner) {
    if (!L2TPSessionList::Initialize(owner)) return false;
    mRetransmitTimer.Initialize(owner);
    mZLBAckTimer.Initialize(owner);
    mHelloTimer.Initialize(owner);
    if (!CreatePendingTunnel()) {
        // Terminate runs in between, so the reason for the failure is saved first and set again
        // afterwards for the caller to read.
        const OXAResult failure = GetResult();
        Terminate();
        SetResult(failure);
        return false;
    }
    return true;
}

bool L2TPTunnelMgr::CreatePendingTunnel(std::uint16_t localID) {
    // The method returns IsOk(), so an old failure left in the result would make a good tunnel
    // look like a failed one.
    SetResult(OXAResult_NoError);  // what failed before (a promotion, say) says nothing of this one
    std::shared_ptr<L2TPTunnelItem> tunnel(new (std::nothrow) L2TPTunnelItem(localID));
    if (!tunnel) {
        SetResult(OXAResult_OutOfMemory);
        return false;
    }
    // A local ID of 0 would mean "the pending or last promoted tunnel" to FindSession, so a tunnel
    // with that ID could not be addressed and is refused.
    const std::uint16_t id = SetPendingSession(tunnel);
    if (id == 0) {
        SetResult(OXAResult_InvalidObject);
        DARE_LOG(this, OXADiagKind_Critical, 0, "ERROR => Created a zeroed tunnel ID...can't use...aborting");
        return false;
    }
    DARE_LOG(this, OXADiagKind_Whisper, 0, "CreatePendingTunnel => Local Tunnel ID for this session = 0x%.4X",
             static_cast<unsigned>(id));
    tunnel->GetStateMachine().SetCurrentPhase(L2TPPhase_CONTROL);
    tunnel->GetStateMachine().SetCurrentState(L2TPState_IDLE);
    if (!tunnel->GetCallMgr().Initialize(GetOwner(), id)) {
        const OXAResult calls = tunnel->GetCallMgr().GetResult();
        // If the call manager failed without leaving a failure code, a general one is set;
        // otherwise IsOk() below would report success.
        SetResult(OxaFailed(calls) ? calls : OXAResult_InvalidObject);
        DARE_LOG(this, OXADiagKind_Critical, 0, "Could not initialize calls object.  Fix");
    }
    return IsOk();
}

// The timers are shared by the manager's tunnels, so they are stopped before the new tunnel comes
// in; otherwise an expiry could still act for the attempt that is being replaced.
bool L2TPTunnelMgr::RenewPendingTunnel() {
    ForgetZLBAcks();
    StartTimer_Common(false, mRetransmitTimer, kRetransmit, 0, 0, 0);
    StartTimer_Common(false, mHelloTimer, kHello, 0, 0, 0);
    return CreatePendingTunnel();
}

bool L2TPTunnelMgr::RenewPendingTunnelInPlaceOf(std::uint16_t localID) {
    // What it still had to send, or send again, goes with it.
    DeleteSession(localID);
    return RenewPendingTunnel();
}

// The downcast relies on the list holding only L2TPTunnelItem objects, which is what
// CreatePendingTunnel puts there. ID 0 follows FindSession's rule, and an empty pointer stays
// empty.
L2TPTunnelMgr::TunnelPtr L2TPTunnelMgr::FindTunnel(std::uint16_t id, bool matchPeer) {
    return std::static_pointer_cast<L2TPTunnelItem>(FindSession(id, matchPeer));
}

L2TPTunnelMgr::TunnelPtr L2TPTunnelMgr::GetPendingTunnel() {
    return std::static_pointer_cast<L2TPTunnelItem>(GetPendingSession());
}

bool L2TPTunnelMgr::Terminate() {
    OXAMutexLock lock(mLock);
    if (!GetOwner()) return L2TPSessionList::Terminate();

    // The events run their actions at once: the CDNs and StopCCNs go out here.
    for (const ItemPtr& item : GetActiveSessions()) {
        auto* tunnel = static_cast<L2TPTunnelItem*>(item.get());
        // The calls are ended while their tunnel is still up, because their CDNs travel over it;
        // the tunnel's own close comes after them.
        tunnel->GetCallMgr().Terminate();
        // Waits that the close asks for through Keep are put off to the end of this loop pass,
        // when AppendEvent has returned and the tunnel's state machine is no longer in the middle
        // of the event.
        DeferredWaits waits(*this);
        tunnel->GetStateMachine().AppendEvent(L2TPEvent_TunnelClose, L2TPEventValue(tunnel->GetLocalID(), 0));
    }
    // The pending tunnel gets no close event; only its calls are ended here, and the list lets the
    // item itself go at the end.
    if (TunnelPtr pending = GetPendingTunnel()) pending->GetCallMgr().Terminate();

    // Nothing is started any more while the box closes; a timer that runs is stopped, and only
    // an expiry that is being handled right now is waited for.
    if (mRetransmitTimer.IsRunning()) {
        DARE_LOG(this, OXADiagKind_Whisper, 0, "L2TPTunnelMgr::Terminate()  =>  Retransmit Timer  =>  Waiting for cancellation...");
        StartTimer_Common(false, mRetransmitTimer, kRetransmit, 0, 0, 0);
        mRetransmitTimer.SleepUntilNotRunning(kTimerWaitLimitMs);
        DARE_LOG(this, OXADiagKind_Whisper, 0,
                 "L2TPTunnelMgr::Terminate()  =>  Retransmit Timer  =>  ...done waiting for cancellation");
    }
    if (mZLBAckTimer.IsRunning()) {
        DARE_LOG(this, OXADiagKind_Whisper, 0, "L2TPTunnelMgr::Terminate()  =>  ZLB Ack Timer  =>  Waiting for cancellation...");
        ForgetZLBAcks();
        mZLBAckTimer.SleepUntilNotRunning(kTimerWaitLimitMs);
        DARE_LOG(this, OXADiagKind_Whisper, 0,
                 "L2TPTunnelMgr::Terminate()  =>  ZLB Ack Timer  =>  ...done waiting for cancellation");
    }
    // Done whether or not a timer was running above: this also drops acknowledgements still owed
    // and frees contexts that the timers still hold.
    ForgetZLBAcks();
    StartTimer_Common(false, mRetransmitTimer, kRetransmit, 0, 0, 0);
    StartTimer_Common(false, mHelloTimer, kHello, 0, 0, 0);
    mRetransmitTimer.Terminate();
    mZLBAckTimer.Terminate();
    mHelloTimer.Terminate();
    return L2TPSessionList::Terminate();
}

// ---- timers

void L2TPTunnelMgr::StartZLBAckTimer(bool start, std::uint16_t tunnelID, std::uint16_t callID) {
    OXABoxL2TP* box = Box();
    if (!box) {
        DARE_LOG(this, OXADiagKind_Whisper, 0, "StartZLBAckTimer(): Bypassing StartTimer call since this tunnel has terminated.");
        return;
    }
    // Owed acknowledgements are kept by the tunnel's own ID.
    if (tunnelID == 0) {
        // Looked up before the timer lock is taken, so the list lock is not acquired under it. If
        // no tunnel is found, the ID stays 0.
        if (const TunnelPtr current = FindTunnel(0)) tunnelID = current->GetLocalID();
    }
    OXAMutexLock lock(mTimerLock);
    const auto owed = std::find_if(mOwedAcks.begin(), mOwedAcks.end(),
                                   [&](const OwedAck& ack) { return ack.tunnelID == tunnelID; });
    if (start) {
        // One that is owed already stays due when it was: whatever comes meanwhile, the peer
        // hears within the delay of the first message it waits for.
        if (owed == mOwedAcks.end())
            mOwedAcks.push_back({tunnelID, callID, OxaGetTicks() + Scaled(box->GetSendZLBTimer())});
        else
            owed->callID = callID;
    } else if (owed != mOwedAcks.end()) {
        mOwedAcks.erase(owed);
    }
    // ScheduleZLBAck and StartTimer_Common take mTimerLock again on the same thread, so that lock
    // has to stay re-entrant.
    ScheduleZLBAck();
}

// One timer serves the acknowledgements of all tunnels: it is armed for the entry that is due
// first, and once that entry is removed this method arms it for the next.
void L2TPTunnelMgr::ScheduleZLBAck() {
    OXAMutexLock lock(mTimerLock);
    if (mOwedAcks.empty()) {
        if (mZLBAckTimer.IsArmed()) StartTimer_Common(false, mZLBAckTimer, kZLBAck, 0, 0, 0);
        return;
    }
    // Due times are compared by their signed difference, which stays right when the tick counter
    // wraps: a due time of 5 counts as 21 ticks later than 0xFFFFFFF0, although the number is
    // smaller.
    const OwedAck* first = &mOwedAcks.front();
    for (const OwedAck& ack : mOwedAcks)
        if (static_cast<std::int32_t>(ack.due - first->due) < 0) first = &ack;
    if (mZLBAckTimer.IsArmed() && mZLBAckTunnel == first->tunnelID && mZLBAckDue == first->due) {
        // The timer runs for it already; its expiry acts on the IDs of the last start.
        if (auto* context = static_cast<L2TPTimerContext*>(mZLBAckTimer.GetContext())) context->callID = first->callID;
        return;
    }
    if (mZLBAckTimer.IsArmed()) StartTimer_Common(false, mZLBAckTimer, kZLBAck, 0, 0, 0);
    // The due time was already scaled when it was stored, so the rest is unscaled to cancel the
    // scaling in StartTimer_Common: with a divisor of 10, 20 ms left is passed as 200 and runs as
    // 20. An overdue entry passes 0, which becomes 1 ms.
    const auto left = static_cast<std::int32_t>(first->due - OxaGetTicks());
    mZLBAckTunnel = first->tunnelID;
    mZLBAckDue = first->due;
    StartTimer_Common(true, mZLBAckTimer, kZLBAck, Unscaled(left > 0 ? static_cast<std::uint32_t>(left) : 0),
                      first->tunnelID, first->callID);
}

// The list is cleared and the timer stopped under one lock, so no other thread can owe an
// acknowledgement and arm the timer between the two steps.
void L2TPTunnelMgr::ForgetZLBAcks() {
    OXAMutexLock lock(mTimerLock);
    mOwedAcks.clear();
    StartTimer_Common(false, mZLBAckTimer, kZLBAck, 0, 0, 0);
}

void L2TPTunnelMgr::StartRetransmitTimer(bool start, std::uint32_t milliseconds, std::uint16_t tunnelID,
                                         std::uint16_t callID) {
    if (!Box()) {
        DARE_LOG(this, OXADiagKind_Whisper, 0,
                 "StartRetransmitTimer(): Bypassing StartTimer call since this tunnel has terminated.");
        return;
    }
    StartTimer_Common(start, mRetransmitTimer, kRetransmit, milliseconds, tunnelID, callID);
}

void L2TPTunnelMgr::StartHelloTimer(bool start, std::uint16_t tunnelID, std::uint32_t milliseconds) {
    if (!Box()) {
        DARE_LOG(this, OXADiagKind_Whisper, 0, "StartHelloTimer(): Bypassing StartTimer call since this tunnel has terminated");
        return;
    }
    // An interval of 0 turns hellos off. The test is limited to starts because TimerExpired passes
    // 0 when it stops the timer.
    if (start && milliseconds == 0) {
        DARE_LOG(this, OXADiagKind_Whisper, 0, "StartHelloTimer(): Hello timer set to 0, not starting");
        return;
    }
    StartTimer_Common(start, mHelloTimer, kHello, milliseconds, tunnelID, 0);
}

void L2TPTunnelMgr::StartTimer_Common(bool start, L2TPTimer& timer, std::uint32_t kind, std::uint32_t milliseconds,
                                      std::uint16_t tunnelID, std::uint16_t callID) {
    // One start or stop at a time: the context a timer holds is always the one of its last
    // start, and none is left behind.
    OXAMutexLock lock(mTimerLock);
    // A start on a running timer stops it first, so the delay begins anew. Stopping comes before
    // the check for the box, so a timer can be stopped and its context freed even when no owner is
    // bound.
    if (!start || timer.IsRunning()) {
        auto* context = static_cast<L2TPTimerContext*>(timer.GetContext());
        timer.ClearContext();
        delete context;
        timer.Cancel();
        DARE_LOG(this, OXADiagKind_Whisper, 0, "%s timer  =>  Stopped  =>  Current Time = %lu", TimerName(kind),
                 static_cast<unsigned long>(OxaGetTicks()));
    }
    OXABoxL2TP* box = Box();
    if (!box) {
        DARE_LOG(this, OXADiagKind_Whisper, 0,
                 "L2TPTunnelMgr::StartTimer_Common()  =>  This Tunnel Manager object has been destroyed...returning "
                 "without further processing");
        return;
    }
    if (!start) return;
    if (!(box->GetState() & kActive)) {
        DARE_LOG(this, OXADiagKind_Whisper, 0, "%s timer  =>  Not restarting timer since box is Closing or Closed",
                 TimerName(kind));
        return;
    }
    auto* context = new (std::nothrow) L2TPTimerContext{kind, callID, tunnelID, &timer};
    // Each start gets a new number, so an expiry of an earlier start that is reported late no
    // longer counts as current.
    timer.NextStart();
    // After a successful start the timer holds the context, and the next stop deletes it. If the
    // allocation or the start fails, the context is detached and deleted below.
    if (context && timer.Start(Scaled(milliseconds), context, false)) {
        DARE_LOG(this, OXADiagKind_Whisper, 0, "%s timer  =>  Started for %lu millisecs  =>  Current Time = %lu",
                 TimerName(kind), static_cast<unsigned long>(milliseconds), static_cast<unsigned long>(OxaGetTicks()));
        return;
    }
    timer.ClearContext();
    delete context;
    DARE_LOG(this, OXADiagKind_Critical, 0, "%s timer  =>  *** COULD NOT START!!! INVESTIGATE!!! ***", TimerName(kind));
}

void L2TPTunnelMgr::TimerExpired(DARETimer* expired) {
    L2TPTimer* timer = nullptr;
    if (expired == &mZLBAckTimer) timer = &mZLBAckTimer;
    if (expired == &mRetransmitTimer) timer = &mRetransmitTimer;
    if (expired == &mHelloTimer) timer = &mHelloTimer;
    if (!timer) return;

    std::uint32_t kind = 0;
    std::uint16_t tunnelID = 0;
    std::uint16_t callID = 0;
    {
        // The IDs are copied under the lock because the stop further down deletes the context, and
        // another thread may stop or restart the timer at any moment. The box is called after the
        // lock is released.
        OXAMutexLock lock(mTimerLock);
        const auto* context = static_cast<const L2TPTimerContext*>(timer->GetContext());
        // Stopped, or started again since it expired: the expiry of that start is to come.
        if (!context || !timer->IsCurrentExpiry()) return;
        kind = context->kind;
        tunnelID = context->tunnelID;
        callID = context->callID;
    }
    DARE_LOG(this, OXADiagKind_Whisper, 0, "%s timer  =>  Timer Expired  =>  Current Time = %lu", TimerName(kind),
             static_cast<unsigned long>(OxaGetTicks()));
    switch (kind) {
        // Besides stopping the timer, this removes the tunnel's owed acknowledgement and arms the
        // timer for the next tunnel that is waiting for one.
        case kZLBAck: StartZLBAckTimer(false, tunnelID, callID); break;
        case kRetransmit: StartRetransmitTimer(false, 0, tunnelID, callID); break;
        case kHello: StartHelloTimer(false, tunnelID, 0); break;
        default:
            DARE_LOG(this, OXADiagKind_Critical, 0, "%s => TimerType == %lu is not a valid timer type...investigate!",
                     "L2TPTunnelMgr::TimerExpired()", static_cast<unsigned long>(kind));
            break;
    }

    OXABoxL2TP* box = Box();
    if (!box) {
        DARE_LOG(this, OXADiagKind_Critical, 0, "%s =>  Box is not initialized, no action taken", "L2TPTunnelMgr::TimerExpired()");
        return;
    }
    const std::uint32_t state = box->GetState();
    if (state & OXAObjectState_Broken) {
        DARE_LOG(this, OXADiagKind_Critical, 0, "%s => Box connection is Broken, no action taken", "L2TPTunnelMgr::TimerExpired()");
        return;
    }
    if (!(state & kActive)) {
        DARE_LOG(this, OXADiagKind_Whisper, 0, "%s => Box is Closing or Closed, will not restart timer",
                 "L2TPTunnelMgr::TimerExpired()");
        return;
    }
    switch (kind) {
        case kZLBAck:
            DARE_LOG(this, OXADiagKind_Whisper, 0, "ZLB Timer Expired: Sending ZLB Ack to peer");
            box->SendZLBAck(tunnelID);
            break;
        case kHello:
            DARE_LOG(this, OXADiagKind_Whisper, 0, "Hello Timer Expired: Sending Hello message to peer");
            box->SendHello(tunnelID);
            break;
        case kRetransmit: RetransmitExpired(tunnelID, callID); break;
        default: break;
    }
}

// Handles the frame at the front of the tunnel's send wait queue: it is sent again with a current
// Nr, or, when its delivery count is over the limit, the tunnel is closed. The close is posted
// only after the locks are released.
void L2TPTunnelMgr::RetransmitExpired(std::uint16_t tunnelID, std::uint16_t callID) {
    OXABoxL2TP* box = Box();
    if (!box) return;
    bool giveUp = false;
    TunnelPtr tunnel;
    {
        // The order of every sender: send lock, the send thread's receive lock, tunnel lock.
        OXAMutexLock send(box->GetSendLock());
        DARETxThread* tx = box->GetTxThread();
        if (!tx) return;
        OXAMutexLock receive(tx->GetReceiveLock());
        tunnel = FindTunnel(tunnelID);
        if (!tunnel) {
            DARE_LOG(this, OXADiagKind_Critical, 0,
                     "Retransmit Timer expired  =>  ERROR = Tunnel ID 0x%.4X is invalid...no retransmit action taken!",
                     static_cast<unsigned>(tunnelID));
            return;
        }
        OXAMutexLock tunnelLock(tunnel->GetTunnelLock());

        // The frame is taken off the queue at once: from then on it is this path's alone.
        DAREFrame* frame = nullptr;
        std::uint32_t count = 0;
        bool control = true;
        {
            OXAMutexLock queue(tunnel->GetWaitQueueLock());
            frame = static_cast<DAREFrame*>(tunnel->GetSendWaitQueue().PopFront());
            if (frame) {
                count = frame->GetDeliveryCount();
                L2TPFramingMgr header(frame);
                control = header.IsControl();
            }
        }
        if (!frame) {
            DARE_LOG(this, OXADiagKind_Critical, 0, "Retransmit Timer expired  =>  ERROR = no frame was on the wait queue.  Investigate!");
            return;
        }
        // Goes to the front, where the frame came from, so the queue keeps its sending order.
        const auto putBack = [&] {
            OXAMutexLock queue(tunnel->GetWaitQueueLock());
            tunnel->GetSendWaitQueue().PushFront(frame);
        };
        // The limit itself still allows another try: with a maximum of 5, a frame with a delivery
        // count of 5 is sent again and one with 6 closes the tunnel.
        if (count > box->GetMaxRetransmits()) {
            DARE_LOG(this, OXADiagKind_Critical, 0,
                     "Retransmit Timer expired  =>  Closing Tunnel ID 0x%.4X because the peer has not responded after %u "
                     "retransmits",
                     static_cast<unsigned>(tunnelID), static_cast<unsigned>(box->GetMaxRetransmits()));
            putBack();
            giveUp = true;
        } else {
            // Nr tells the peer what has been received so far, and that may have moved on since
            // the frame was first sent. Control messages use the tunnel's count, data messages the
            // count of their call.
            std::uint16_t nr = tunnel->GetNr();
            if (!control) {
                L2TPCallMgr::CallPtr call = tunnel->GetCallMgr().FindCall(callID);
                if (!call) {
                    DARE_LOG(this, OXADiagKind_Critical, 0, "%s() => Implementation Error: %s",
                             "L2TPTunnelMgr::TimerExpired", "pCallItem == NULL");
                    putBack();
                    return;
                }
                nr = call->GetDataNr();
            }
            L2TPFramingMgr message(frame);
            message.SetNr(nr);
            DARE_LOG(this, OXADiagKind_Whisper, 0, "Retransmitting frame %lu...",
                     static_cast<unsigned long>(frame->GetFrameNumber()));
            box->SendFrame(message, true, true, tunnelID, callID);
        }
    }
    if (giveUp) {
        // Outside every sender's lock: the close runs the tunnel's actions, which send. An LNS's
        // attempt that its peer never went on with is only given up (the clean-up says so).
        if (!box->IsAttempt(*tunnel)) box->SetLastResult(OXAResult_L2TPNoPeerResponse);
        OXABoxL2TP::PostEvent(tunnel, L2TPEvent_TunnelClose, L2TPEventValue(tunnelID, callID));
    }
}

// ---- the state of calls and tunnels

OXAResult L2TPTunnelMgr::CheckSessionOpen(L2TPTunnelItem* tunnel, std::uint16_t callLocalID) {
    OXABoxL2TP* box = Box();
    if (!box || !box->IsOpen()) return OXAResult_ObjectNotOpen;
    if (!tunnel) return OXAResult_L2TPBadTunnelID;
    L2TPCallMgr::CallPtr call = tunnel->GetCallMgr().FindCall(callLocalID);
    if (!call) return OXAResult_L2TPBadSessionID;
    if (tunnel->GetState() != L2TPState_ESTABLISHED) return OXAResult_L2TPTunnelNotOpen;
    if (call->GetState() != L2TPState_ESTABLISHED) return OXAResult_L2TPSessionNotOpen;
    return OXAResult_NoError;
}

bool L2TPTunnelMgr::IsSessionOpen(L2TPTunnelItem* tunnel, std::uint16_t callLocalID) {
    const OXAResult result = CheckSessionOpen(tunnel, callLocalID);
    // Set on success too, so an error from an earlier check does not linger.
    SetResult(result);
    return result == OXAResult_NoError;
}

// True when nothing for the tunnel, or for the given call, is still unacknowledged or held back. A
// missing or unconnected tunnel, or an unconnected call, also counts as empty, so that a wait does
// not hang on a peer that is not there.
bool L2TPTunnelMgr::TxWaitQIsEmptyForTunnelAndCall(L2TPTunnelItem* tunnel, L2TPCallItem* call) {
    if (!tunnel) return true;
    std::uint32_t size = 0;
    {
        OXAMutexLock queue(tunnel->GetWaitQueueLock());
        size = tunnel->GetSendWaitQueue().GetCount();
    }
    DARE_LOG(this, OXADiagKind_Whisper, 0, "%s TX Wait-Q size = %lu", call ? "Tunnel/Call" : "Tunnel",
             static_cast<unsigned long>(size));
    if (!tunnel->IsConnected() || (call && !call->IsConnected())) {
        DARE_LOG(this, OXADiagKind_Whisper, 0, "TxWaitQIsEmptyForTunnelAndCall => Don't need to actually test ");
        return true;
    }
    // Under the tunnel lock: a message being sent again is off the queue for a moment. What
    // waits for the peer's window counts too.
    OXAMutexLock lock(tunnel->GetTunnelLock());
    // The tunnel lock is taken before the queue lock, the same order as in RetransmitExpired;
    // reversing it in one place could deadlock the two.
    OXAMutexLock queue(tunnel->GetWaitQueueLock());
    for (OXAQueue* kept : {&tunnel->GetSendWaitQueue(), &tunnel->GetBacklog()}) {
        for (OXAQueueItem* item = kept->First(); item; item = kept->Next(item)) {
            L2TPFramingMgr header(static_cast<DAREFrame*>(item));
            // L2TP headers carry the IDs that the receiver assigned, so queued frames are matched
            // by the peer's IDs and not by the local ones.
            if (header.GetTunnelID() != tunnel->GetPeerID()) continue;
            // Frames for other sessions, such as control messages with session ID 0, do not hold
            // up a wait for a single call.
            if (call && header.GetSessionID() != call->GetPeerID()) continue;
            return false;
        }
    }
    return true;
}

// Polls for at most kSendQueuePasses passes and then gives up with only a log entry, so the caller
// cannot tell whether everything was acknowledged. It must not be called with the send lock or the
// tunnel lock held: RetransmitExpired needs both to send a lost frame again.
void L2TPTunnelMgr::WaitForTunnelSendWaitQToEmpty(L2TPTunnelItem* tunnel, L2TPCallItem* call) {
    const char* kind = call ? "Tunnel/Call" : "Tunnel";
    OXABoxL2TP* box = Box();
    OXAConduit* conduit = box ? box->GetConduit() : nullptr;
    DARE_LOG(this, OXADiagKind_Whisper, 0,
             "WaitForTunnelSendWaitQToEmpty => Starting wait for %s => Box state = %s => Conduit state = %s", kind,
             OxaObjectStateName(box ? box->GetState() : 0), OxaObjectStateName(conduit ? conduit->GetState() : 0));
    bool empty = false;
    for (std::uint32_t pass = 1; pass <= kSendQueuePasses; ++pass) {
        if (TxWaitQIsEmptyForTunnelAndCall(tunnel, call)) {
            empty = true;
            break;
        }
        // Twenty passes are counted as one second, so pass 40 reports 2 seconds; with a test
        // divisor above 1 the real time is shorter.
        if (pass % 20 == 0)
            DARE_LOG(this, OXADiagKind_Warning, 0,
                     "WaitForTunnelSendWaitQToEmpty => Have waited %lu seconds for %s => TX Wait Q to empty",
                     static_cast<unsigned long>(pass / 20), kind);
        OxaSleep(Scaled(kSendQueuePollMs));
    }
    if (empty)
        DARE_LOG(this, OXADiagKind_Whisper, 0,
                 "WaitForTunnelSendWaitQToEmpty => %s TX-Wait queue is %s frames in the Wait Q were acked)", kind,
                 "EMPTY (all");
    else
        DARE_LOG(this, OXADiagKind_Critical, 0,
                 "WaitForTunnelSendWaitQToEmpty => %s TX-Wait queue is %s frames in the Wait Q were acked)", kind,
                 "NOT Empty (not all");
}
