/*
 * Runs the RFC 1661 state machine for a PPP protocol layer whose derived class supplies the layer
 * actions. Events, some carrying a frame, wait in a ring and are taken one at a time; the current
 * state and the event pick a table cell that stores the next state and calls the actions. FsaGuard
 * holds the machine's lock around this work. The timer thread leaves expired timer ids in a
 * mailbox, and whoever holds the lock turns them into events before letting go. A restart counter
 * decides whether an expiry means another try or giving up.
 */
#include "OxaBoxPpp/vekPppStateMachine.h"

#include <new>

#include "OxaBoxPpp/oxaBoxPPP.h"
#include "OxaBoxPpp/vekPppMsgMgr.h"
#include "oxaLog.h"
#include "platform/kernel/thread_id.h"

// ---------------------------------------------------------------------------------------------
// CPppFsaEventRing

CPppFsaEventRing::~CPppFsaEventRing() { ClearFsaEvents(); }

// The ring takes ownership of data in either case: it is stored, or deleted when the ring is full.
// Callers must not touch the frame after this call, whatever it returns.
bool CPppFsaEventRing::PostFsaEvent(std::uint32_t event, std::uint32_t value, CVekPppFrame* data) {
    {
        OXAMutexLock lock(m_ringLock);
        if (m_count < kSlots) {
            // The free slot follows the last used one and wraps: with head at the last slot and
            // one event waiting, the next goes to slot 0.
            PppFsaEventSlot& slot = m_slots[(m_head + m_count) % kSlots];
            slot.event = event;
            slot.value = value;
            slot.data = data;
            ++m_count;
            return true;
        }
    }
    CVekPppMsgMgr::ReportError(PPPMSG_EventRingOverflow);
    delete data;
    return false;
}

// Hands the oldest event to the caller, who then owns its frame. False means the ring was empty
// and slot was left unchanged.
bool CPppFsaEventRing::TakeFsaEvent(PppFsaEventSlot* slot) {
    OXAMutexLock lock(m_ringLock);
    if (m_count == 0) return false;
    PppFsaEventSlot& taken = m_slots[m_head];
    *slot = taken;
    // The ring forgets the pointer, so the frame has one owner and cannot be deleted a second time
    // from here.
    taken.data = nullptr;
    m_head = (m_head + 1) % kSlots;
    --m_count;
    return true;
}

std::uint32_t CPppFsaEventRing::GetFsaEventCount() {
    OXAMutexLock lock(m_ringLock);
    return m_count;
}

void CPppFsaEventRing::ClearFsaEvents() {
    // Events are taken one by one, so each frame is deleted without the ring lock held.
    PppFsaEventSlot slot;
    while (TakeFsaEvent(&slot)) delete slot.data;
}

// ---------------------------------------------------------------------------------------------
// CVekPppStateMachine: construction, guard, ring processing

CVekPppStateMachine::CVekPppStateMachine() = default;

// The heartbeat goes first, then the restart timer and its frame, then the mailbox, and last the
// frames still in the ring.
CVekPppStateMachine::~CVekPppStateMachine() {
    m_heartbeatTimer.Terminate();
    // Under the lock, so that an expiry on its way gives up at once; nothing is processed any
    // more (the layer actions of the derived class are gone).
    m_fsaLock.Lock();
    StopRestartTimer(false);
    {
        std::lock_guard<std::mutex> lock(m_mailboxLock);
        m_expiredCount = 0;
    }
    m_fsaLock.Unlock();
    ClearFsaEvents();
}

// The lock must be recursive, because guards nest on one thread. Only the outermost guard records
// the owner, and m_fsaDepth is changed only while the lock is held.
CVekPppStateMachine::FsaGuard::FsaGuard(CVekPppStateMachine& machine) : m_machine(machine) {
    m_machine.m_fsaLock.Lock();
    if (m_machine.m_fsaDepth++ == 0) m_machine.m_fsaOwner.store(pf::CurrentThreadId());
}

// Can be asked without the lock: the owner equals the calling thread's id only if that thread
// stored it itself and has not yet cleared it.
bool CVekPppStateMachine::HoldsFsaLock() const { return m_fsaOwner.load() == pf::CurrentThreadId(); }

CVekPppStateMachine::FsaGuard::~FsaGuard() {
    // An inner guard just undoes its own lock. The outermost one goes through LeaveFsa, so that
    // pending expiries are handled before other threads get in.
    if (--m_machine.m_fsaDepth > 0) {
        m_machine.m_fsaLock.Unlock();
        return;
    }
    m_machine.LeaveFsa();
}

bool CVekPppStateMachine::TimerMailboxEmpty() {
    std::lock_guard<std::mutex> lock(m_mailboxLock);
    return m_expiredCount == 0;
}

void CVekPppStateMachine::LeaveFsa() {
    // Expiries that the timer thread left while the lock was held run before it is let go;
    // one that arrives just after it is taken by whichever thread gets the lock next.
    for (;;) {
        // Counted as held meanwhile, so that a guard taken inside does not leave the lock.
        m_fsaDepth = 1;
        ProcessTimerExpiries();
        m_fsaDepth = 0;
        // The owner is cleared while the lock is still held; done after Unlock, it could wipe out
        // the id that the next holder has just stored.
        m_fsaOwner.store(0);
        m_fsaLock.Unlock();
        // Looking again after Unlock closes a gap: an expiry posted after the last mailbox check
        // but before Unlock fails its own TryLock and would otherwise sit there. If TryLock fails
        // here, the new holder empties the mailbox when it leaves.
        if (TimerMailboxEmpty()) return;
        if (!m_fsaLock.TryLock()) return;
        m_fsaOwner.store(pf::CurrentThreadId());
    }
}

// Runs on expiry and only notes the timer's id. If the lock is free this thread processes the
// mailbox itself; if not, the holder does so in LeaveFsa.
void CVekPppStateMachine::TimerExpired(VekTimerRecord* record, void*) {
    {
        // The mailbox has its own lock, held only for a moment, so an expiry can be noted while
        // the state machine is busy. An id already waiting is not added twice.
        std::lock_guard<std::mutex> lock(m_mailboxLock);
        bool known = false;
        for (std::uint32_t i = 0; i < m_expiredCount; ++i) known = known || m_expiredTimers[i] == record->mmTimerId;
        if (!known && m_expiredCount < sizeof m_expiredTimers / sizeof m_expiredTimers[0])
            m_expiredTimers[m_expiredCount++] = record->mmTimerId;
    }
    // Never wait here: the holder of the lock may be stopping this very timer.
    if (!m_fsaLock.TryLock()) return;
    m_fsaOwner.store(pf::CurrentThreadId());
    LeaveFsa();
    // Called after LeaveFsa has given up the lock taken here, so the upcalls do not run under it.
    DeliverUpcalls();
}

// Turns mailbox ids into timeout events, oldest first. Needs the state machine lock. The mailbox
// lock is dropped before an event is posted, so the timer thread can add further ids while the
// actions run.
void CVekPppStateMachine::ProcessTimerExpiries() {
    for (;;) {
        std::uint32_t id = 0;
        {
            std::lock_guard<std::mutex> lock(m_mailboxLock);
            if (m_expiredCount == 0) return;
            id = m_expiredTimers[0];
            for (std::uint32_t i = 1; i < m_expiredCount; ++i) m_expiredTimers[i - 1] = m_expiredTimers[i];
            --m_expiredCount;
        }
        // Only the current restart timer counts. StopRestartTimer clears m_restartTimer, so the
        // late id of a stopped timer fails this test and cannot cause a false timeout.
        if (!m_restartTimer || m_restartTimer->mmTimerId != id) {
            // A timer stopped while its expiry was on its way is simply over.
            if (FindTimerFromTimerHandle(id)) CVekPppMsgMgr::ReportError(PPPMSG_UnexpectedTimer);
            continue;
        }
        // The counter went down when the timer was started, so 0 here means the last allowed run
        // has ended without an answer.
        if (m_restartCount == 0) {
            StopRestartTimer(false);
            m_terminationComplete.Set();
            PostEvent(FSA_EVENT_TimeoutExpired);
        } else {
            // Taking the frame out ends the timer and makes this method the owner, until the frame
            // is deleted or passed on with the event.
            CVekPppFrame* frame = StopRestartTimer(true);
            // Only the authentication phase resends the timed-out frame itself.
            if (m_phase.load() != PPP_PHASE_Authentication) {
                delete frame;
                frame = nullptr;
            }
            PostEvent(FSA_EVENT_TimeoutOver0, 0, frame);
        }
    }
}

// Queues the event and runs the ring unless it is already being run. An event posted from inside
// an action therefore waits until the current table cell is finished, rather than changing the
// state halfway through it.
void CVekPppStateMachine::PostEvent(std::uint32_t event, std::uint32_t value, CVekPppFrame* data) {
    PostFsaEvent(event, value, data);
    if (!m_processing) ProcessNextFsaEvent();
}

std::uint32_t CVekPppStateMachine::ProcessNextFsaEvent() {
    // Only the call that set the flag clears it; a nested call leaves it set for the outer loop.
    const bool outer = !m_processing;
    m_processing = true;
    PppFsaEventSlot slot;
    while (TakeFsaEvent(&slot)) {
        // The frame belongs to this iteration and is deleted at its end, also on each continue.
        // Actions only borrow it, and one that keeps it must clear slot.data.
        std::unique_ptr<CVekPppFrame> owned(slot.data);
        slot.data = owned.get();
        Trace(GetFsaEventName(slot.event));
        if (slot.event == FSA_EVENT_AdminClose) m_terminationComplete.Set();
        // Echo requests that carry a frame are answered here and skip the table, because the
        // answer depends on the phase as well as the state. After LinkEstablishment the phase
        // alone shows that LCP is open.
        if (slot.event == FSA_EVENT_RecvEchoRequest && slot.data) {
            const std::uint32_t phase = m_phase.load();
            const bool lcpOpen =
                phase != PPP_PHASE_LinkTermination && (phase > PPP_PHASE_LinkEstablishment || m_state.load() == FSA_STATE_Opened);
            // An Echo-Request while LCP is not open is silently discarded (RFC 1661 5.8).
            if (!lcpOpen) continue;
            OXABoxPPP* box = GetOwnerBox();
            if (box && !box->RespondsToEchoRequests())
                OXA_LOG_KIND(RoleKind(), 0, "Not responding to Echo Requests");
            else
                SendEchoReply(slot.data);
            continue;
        }
        // Relies on RecvEchoRequest being the highest event number; an event added after it would
        // be refused here.
        if (slot.event > FSA_EVENT_RecvEchoRequest) {
            CVekPppMsgMgr::ReportError(PPPMSG_UndefinedEvent, static_cast<OxaInt>(slot.event));
            continue;
        }
        if (m_state.load() > FSA_STATE_Opened) {
            CVekPppMsgMgr::ReportError(PPPMSG_UndefinedStateBefore, static_cast<OxaInt>(m_state.load()));
            continue;
        }
        RunTableRow(slot);
        if (!slot.data) owned.release();  // a resend took the frame
    }
    if (outer) m_processing = false;
    return 0;
}

// Reports the event and leaves the state as it is.
void CVekPppStateMachine::Illegal(std::uint32_t event) {
    CVekPppMsgMgr::ReportError(PPPMSG_IllegalTransition, GetFsaEventName(event), GetFsaStateName(m_state.load()));
}

// Restarts by acting as if the lower layer had gone down and come up. The two events are only
// queued, so the calling cell finishes first and they run in this order. Without the restart
// option nothing happens.
void CVekPppStateMachine::Restart() {
    if (!ConfigSettings().RestartOption()) return;
    PostFsaEvent(FSA_EVENT_LowerLayerDown);
    PostFsaEvent(FSA_EVENT_LowerLayerUp);
}

void CVekPppStateMachine::SetStateIfNeeded(std::uint32_t state) { SetCurFsaState(state); }

// The RFC 1661 state table. The actions of a cell run in the order written, and the new state
// is stored where the cell says: in AckRcvd and AckSent before This-Layer-Up, so that starting
// the authentication phase may set the state again.
void CVekPppStateMachine::RunTableRow(PppFsaEventSlot& slot) {
    const std::uint32_t event = slot.event;
    CVekPppFrame* frame = slot.data;
    const bool client = IsClient();
    const bool finishOnTimeout = ConfigSettings().FinishOnTimeout();
    // The phase is read once, before any action, because an action such as ThisLayerUp may change
    // it.
    const bool authPhase = m_phase.load() == PPP_PHASE_Authentication;
    // Clearing slot.data tells ProcessNextFsaEvent to give up ownership, so the frame handed to
    // the resend is not deleted after the row has run.
    auto resend = [&] {
        slot.data = nullptr;
        ResendAuthenticationFrame(frame);
    };

    switch (m_state.load()) {
        // The lower layer is down in Initial and Starting, so received packets are illegal events
        // here. A leftover timeout is tolerated and just clears the timer.
        case FSA_STATE_Initial:
            switch (event) {
                case FSA_EVENT_LowerLayerUp: SetStateIfNeeded(FSA_STATE_Closed); break;
                case FSA_EVENT_AdminOpen:
                    SetStateIfNeeded(FSA_STATE_Starting);
                    ThisLayerStarted();
                    break;
                case FSA_EVENT_AdminClose: SetStateIfNeeded(FSA_STATE_Initial); break;
                case FSA_EVENT_TimeoutOver0:
                case FSA_EVENT_TimeoutExpired: StopRestartTimer(); break;
                default: Illegal(event); break;
            }
            break;

        case FSA_STATE_Starting:
            switch (event) {
                case FSA_EVENT_LowerLayerUp:
                    // The client speaks first. The other side goes to Stopped and waits there for
                    // the peer's Configure-Request.
                    if (client) {
                        SetStateIfNeeded(FSA_STATE_ReqSent);
                        InitializeRestartCount(false);
                        SendConfigureRequest();
                    } else {
                        SetStateIfNeeded(FSA_STATE_Stopped);
                    }
                    break;
                case FSA_EVENT_AdminOpen: SetStateIfNeeded(FSA_STATE_Starting); break;
                case FSA_EVENT_AdminClose:
                    SetStateIfNeeded(FSA_STATE_Initial);
                    ThisLayerFinished();
                    break;
                case FSA_EVENT_TimeoutOver0:
                case FSA_EVENT_TimeoutExpired: StopRestartTimer(); break;
                default: Illegal(event); break;
            }
            break;

        case FSA_STATE_Closed:
            switch (event) {
                case FSA_EVENT_LowerLayerDown: SetStateIfNeeded(FSA_STATE_Initial); break;
                case FSA_EVENT_AdminOpen:
                    if (client) {
                        SetStateIfNeeded(FSA_STATE_ReqSent);
                        InitializeRestartCount(false);
                        SendConfigureRequest();
                    } else {
                        SetStateIfNeeded(FSA_STATE_Stopped);
                    }
                    break;
                case FSA_EVENT_AdminClose: SetStateIfNeeded(FSA_STATE_Closed); break;
                case FSA_EVENT_TimeoutOver0:
                case FSA_EVENT_TimeoutExpired: StopRestartTimer(); break;
                // Negotiation packets are answered with a Terminate-Ack, which tells the peer that
                // this side is closed. There is no Terminate-Request to answer, so -1 is passed in
                // place of an event value.
                case FSA_EVENT_RcvCfgRqstGood:
                case FSA_EVENT_RcvCfgRqstBad:
                case FSA_EVENT_RecvConfigAck:
                case FSA_EVENT_RecvConfigNak: SendTerminateAck(-1); break;
                case FSA_EVENT_RcvTerminateRqst: SendTerminateAck(static_cast<int>(slot.value)); break;
                case FSA_EVENT_RecvTerminateAck: break;
                case FSA_EVENT_RecvUnknownCode: SendCodeReject(frame); break;
                case FSA_EVENT_RcvCodeRjctPrmttd: break;
                case FSA_EVENT_RcvCodeRjctCtstrphc: ThisLayerFinished(); break;
                case FSA_EVENT_RecvEchoRequest: break;
                default: Illegal(event); break;
            }
            break;

        case FSA_STATE_Stopped:
            switch (event) {
                case FSA_EVENT_LowerLayerDown:
                    SetStateIfNeeded(FSA_STATE_Starting);
                    ThisLayerStarted();
                    break;
                case FSA_EVENT_AdminOpen: Restart(); break;
                case FSA_EVENT_AdminClose: SetStateIfNeeded(FSA_STATE_Closed); break;
                case FSA_EVENT_TimeoutOver0:
                case FSA_EVENT_TimeoutExpired: StopRestartTimer(); break;
                case FSA_EVENT_RcvCfgRqstGood:
                    SetStateIfNeeded(FSA_STATE_AckSent);
                    // InitializeRestartCount also stops the restart timer, so it has to come
                    // before the send; called afterwards it would cancel a timer started for the
                    // new request.
                    InitializeRestartCount(false);
                    SendConfigureRequest();
                    SendConfigureAck(frame);
                    break;
                case FSA_EVENT_RcvCfgRqstBad:
                    SetStateIfNeeded(FSA_STATE_ReqSent);
                    InitializeRestartCount(false);
                    SendConfigureRequest();
                    SendConfigureNakRej(frame);
                    break;
                case FSA_EVENT_RecvConfigAck:
                case FSA_EVENT_RecvConfigNak: SendTerminateAck(-1); break;
                case FSA_EVENT_RcvTerminateRqst: SendTerminateAck(static_cast<int>(slot.value)); break;
                case FSA_EVENT_RecvTerminateAck: break;
                case FSA_EVENT_RecvUnknownCode: SendCodeReject(frame); break;
                case FSA_EVENT_RcvCodeRjctPrmttd: break;
                case FSA_EVENT_RcvCodeRjctCtstrphc: ThisLayerFinished(); break;
                case FSA_EVENT_RecvEchoRequest: break;
                default: Illegal(event); break;
            }
            break;

        case FSA_STATE_Closing:
        // Closing and Stopping differ only in where they lead: Closing ends in Closed, or Initial
        // when the lower layer drops, and Stopping ends in Stopped or Starting.
        case FSA_STATE_Stopping: {
            const bool closing = m_state.load() == FSA_STATE_Closing;
            const std::uint32_t finished = closing ? FSA_STATE_Closed : FSA_STATE_Stopped;
            switch (event) {
                case FSA_EVENT_LowerLayerDown: SetStateIfNeeded(closing ? FSA_STATE_Initial : FSA_STATE_Starting); break;
                case FSA_EVENT_AdminOpen:
                    // With the restart option, Closing first becomes Stopping; the queued
                    // LowerLayerDown then leads to Starting and LowerLayerUp to ReqSent for a
                    // client or Stopped otherwise. Without it the machine just stays in Stopping.
                    Restart();
                    if (closing) SetStateIfNeeded(FSA_STATE_Stopping);
                    break;
                case FSA_EVENT_AdminClose: SetStateIfNeeded(FSA_STATE_Closing); break;
                case FSA_EVENT_TimeoutOver0: SendTerminateRequest(); break;
                case FSA_EVENT_TimeoutExpired:
                    SetStateIfNeeded(finished);
                    ThisLayerFinished();
                    break;
                // The link is going down, so late negotiation packets are dropped without an
                // answer.
                case FSA_EVENT_RcvCfgRqstGood:
                case FSA_EVENT_RcvCfgRqstBad:
                case FSA_EVENT_RecvConfigAck:
                case FSA_EVENT_RecvConfigNak: break;
                case FSA_EVENT_RcvTerminateRqst: SendTerminateAck(static_cast<int>(slot.value)); break;
                case FSA_EVENT_RecvTerminateAck:
                    SetStateIfNeeded(finished);
                    ThisLayerFinished();
                    break;
                case FSA_EVENT_RecvUnknownCode: SendCodeReject(frame); break;
                case FSA_EVENT_RcvCodeRjctPrmttd: break;
                case FSA_EVENT_RcvCodeRjctCtstrphc:
                    SetStateIfNeeded(finished);
                    ThisLayerFinished();
                    break;
                case FSA_EVENT_RecvEchoRequest: break;
                default: Illegal(event); break;
            }
            break;
        }

        case FSA_STATE_ReqSent:
        case FSA_STATE_AckRcvd:
        case FSA_STATE_AckSent: {
            // Saved before any change, so that the tests and messages below refer to the state in
            // which the event arrived.
            const std::uint32_t state = m_state.load();
            switch (event) {
                case FSA_EVENT_LowerLayerDown: SetStateIfNeeded(FSA_STATE_Starting); break;
                case FSA_EVENT_AdminOpen: break;
                case FSA_EVENT_AdminClose:
                    SetStateIfNeeded(FSA_STATE_Closing);
                    InitializeRestartCount(true);
                    SendTerminateRequest();
                    break;
                case FSA_EVENT_TimeoutOver0:
                    // During authentication the timer holds an authentication frame, so that frame
                    // is sent again rather than a new Configure-Request.
                    if (authPhase) {
                        resend();
                    } else {
                        // A new Configure-Request needs its own Ack, so the one already received
                        // no longer counts. AckSent is kept, because the peer's request is still
                        // acknowledged.
                        if (state == FSA_STATE_AckRcvd) SetStateIfNeeded(FSA_STATE_ReqSent);
                        SendConfigureRequest();
                    }
                    break;
                case FSA_EVENT_TimeoutExpired:
                    SetStateIfNeeded(FSA_STATE_Stopped);
                    // Without the finish-on-timeout setting, the layer just waits in Stopped for
                    // the peer, except when the authentication phase times out in ReqSent.
                    if (finishOnTimeout || (state == FSA_STATE_ReqSent && authPhase)) ThisLayerFinished();
                    break;
                case FSA_EVENT_RcvCfgRqstGood:
                    // Opened needs both directions agreed: our request acknowledged and the peer's
                    // acknowledged. From ReqSent this is the first half, from AckRcvd the second,
                    // and in AckSent the peer is repeating its request and gets another Ack.
                    if (state == FSA_STATE_ReqSent) {
                        SetStateIfNeeded(FSA_STATE_AckSent);
                        SendConfigureAck(frame);
                    } else if (state == FSA_STATE_AckRcvd) {
                        SetStateIfNeeded(FSA_STATE_Opened);
                        SendConfigureAck(frame);
                        ThisLayerUp();
                    } else {
                        SendConfigureAck(frame);
                    }
                    break;
                case FSA_EVENT_RcvCfgRqstBad:
                    // Refusing the peer's new request cancels the Ack sent earlier. In AckRcvd the
                    // state stays, since our own request is still acknowledged.
                    if (state == FSA_STATE_AckSent) SetStateIfNeeded(FSA_STATE_ReqSent);
                    SendConfigureNakRej(frame);
                    break;
                case FSA_EVENT_RecvConfigAck:
                    if (state == FSA_STATE_ReqSent) {
                        SetStateIfNeeded(FSA_STATE_AckRcvd);
                        InitializeRestartCount(false);
                    } else if (state == FSA_STATE_AckRcvd) {
                        SetStateIfNeeded(FSA_STATE_ReqSent);
                        SendConfigureRequest();
                        CVekPppMsgMgr::ReportError(PPPMSG_CrossedConnection, GetFsaEventName(event),
                                                   GetFsaStateName(state));
                    } else {
                        SetStateIfNeeded(FSA_STATE_Opened);
                        InitializeRestartCount(false);
                        ThisLayerUp();
                    }
                    break;
                case FSA_EVENT_RecvConfigNak:
                    if (state == FSA_STATE_AckRcvd) {
                        SetStateIfNeeded(FSA_STATE_ReqSent);
                        SendConfigureRequest();
                        CVekPppMsgMgr::ReportError(PPPMSG_CrossedConnection, GetFsaEventName(event),
                                                   GetFsaStateName(state));
                    } else {
                        // The peer answered, so the full number of tries is available again for
                        // the changed request. AckSent is kept.
                        InitializeRestartCount(false);
                        SendConfigureRequest();
                    }
                    break;
                case FSA_EVENT_RcvTerminateRqst:
                    // Agreement in either direction is lost when the peer terminates, so
                    // negotiation falls back to ReqSent.
                    if (state != FSA_STATE_ReqSent) SetStateIfNeeded(FSA_STATE_ReqSent);
                    SendTerminateAck(static_cast<int>(slot.value));
                    break;
                case FSA_EVENT_RecvTerminateAck:
                    if (state == FSA_STATE_AckRcvd) SetStateIfNeeded(FSA_STATE_ReqSent);
                    break;
                case FSA_EVENT_RecvUnknownCode: SendCodeReject(frame); break;
                case FSA_EVENT_RcvCodeRjctPrmttd:
                    if (state == FSA_STATE_AckRcvd) SetStateIfNeeded(FSA_STATE_ReqSent);
                    break;
                case FSA_EVENT_RcvCodeRjctCtstrphc:
                    SetStateIfNeeded(FSA_STATE_Stopped);
                    ThisLayerFinished();
                    break;
                case FSA_EVENT_RecvEchoRequest: break;
                default: Illegal(event); break;
            }
            break;
        }

        case FSA_STATE_Opened:
            switch (event) {
                // Cells that leave Opened call ThisLayerDown first, while the state still reads
                // Opened, and only then store the new state and send.
                case FSA_EVENT_LowerLayerDown:
                    ThisLayerDown();
                    SetStateIfNeeded(FSA_STATE_Starting);
                    break;
                case FSA_EVENT_AdminOpen: Restart(); break;
                case FSA_EVENT_AdminClose:
                    ThisLayerDown();
                    SetStateIfNeeded(FSA_STATE_Closing);
                    InitializeRestartCount(true);
                    SendTerminateRequest();
                    break;
                case FSA_EVENT_TimeoutOver0:
                case FSA_EVENT_TimeoutExpired: StopRestartTimer(); break;
                // A Configure-Request on an open link means the peer is renegotiating. The layer
                // goes down, and our own request goes out before the answer to the peer's.
                case FSA_EVENT_RcvCfgRqstGood:
                    ThisLayerDown();
                    SetStateIfNeeded(FSA_STATE_AckSent);
                    SendConfigureRequest();
                    SendConfigureAck(frame);
                    break;
                case FSA_EVENT_RcvCfgRqstBad:
                    ThisLayerDown();
                    SetStateIfNeeded(FSA_STATE_ReqSent);
                    SendConfigureRequest();
                    SendConfigureNakRej(frame);
                    break;
                // Nothing of ours is waiting for an answer in Opened, so either packet is treated
                // as a crossed connection and negotiation starts again.
                case FSA_EVENT_RecvConfigAck:
                case FSA_EVENT_RecvConfigNak:
                    ThisLayerDown();
                    SetStateIfNeeded(FSA_STATE_ReqSent);
                    SendConfigureRequest();
                    CVekPppMsgMgr::ReportError(PPPMSG_CrossedConnection, GetFsaEventName(event),
                                               GetFsaStateName(FSA_STATE_Opened));
                    break;
                case FSA_EVENT_RcvTerminateRqst:
                    ThisLayerDown();
                    SetStateIfNeeded(FSA_STATE_Stopping);
                    // With the counter at 0, StartRestartTimer will not start a timer.
                    ZeroRestartCount();
                    SendTerminateAck(static_cast<int>(slot.value));
                    // No restart period is waited out in Stopping: the link finishes at once.
                    m_terminationComplete.Set();
                    // Queued for the running loop: in Stopping this event stores Stopped and calls
                    // ThisLayerFinished, just as a real Terminate-Ack would.
                    PostFsaEvent(FSA_EVENT_RecvTerminateAck);
                    break;
                case FSA_EVENT_RecvTerminateAck:
                    ThisLayerDown();
                    SetStateIfNeeded(FSA_STATE_ReqSent);
                    SendConfigureRequest();
                    break;
                case FSA_EVENT_RecvUnknownCode: SendCodeReject(frame); break;
                case FSA_EVENT_RcvCodeRjctPrmttd: break;
                case FSA_EVENT_RcvCodeRjctCtstrphc:
                    ThisLayerDown();
                    SetStateIfNeeded(FSA_STATE_Stopping);
                    InitializeRestartCount(true);
                    SendTerminateRequest();
                    break;
                case FSA_EVENT_RecvEchoRequest:
                    if (frame)
                        OXA_CRITICAL("IMPLEMENTATION ERROR: ProcessNextFsaEvent(): This case should never be executed: it should've been handled above");
                    break;
                default: Illegal(event); break;
            }
            break;

        default: CVekPppMsgMgr::ReportError(PPPMSG_UndefinedStateBefore, static_cast<OxaInt>(m_state.load())); break;
    }
}

// ---------------------------------------------------------------------------------------------
// Phases, states, results, identifiers

void CVekPppStateMachine::SetCurPppPhase(std::uint32_t phase) {
    // A phase outside the range is reported and the old phase stays in force.
    if (phase < PPP_PHASE_LinkEstablishment || phase > PPP_PHASE_NetworkLayer) {
        CVekPppMsgMgr::ReportError(PPPMSG_UndefinedPhaseSet, static_cast<OxaInt>(phase));
        return;
    }
    m_phase.store(phase);
    Trace(GetPppPhaseName(phase));
}

void CVekPppStateMachine::SetCurFsaState(std::uint32_t state) {
    // The value is unsigned, so the upper bound is the only check needed; it relies on Opened
    // being the highest state.
    if (state > FSA_STATE_Opened) {
        CVekPppMsgMgr::ReportError(PPPMSG_UndefinedStateSet, static_cast<OxaInt>(state));
        return;
    }
    m_state.store(state);
    Trace(GetFsaStateName(state));
}

void CVekPppStateMachine::Trace(const char*) {}

// Reads the flag, or first stores value when set is true; value is ignored otherwise.
bool CVekPppStateMachine::Layer2IsOpen(bool set, bool value) {
    if (set) m_layer2Open.store(value ? 1 : 0);
    return m_layer2Open.load() != 0;
}

void CVekPppStateMachine::SetLastLinkResult(OXAResult result) {
    {
        OXAMutexLock lock(m_lastResultLock);
        // The first failure is kept: later results, success included, cannot replace it until
        // Reset stores NoError. The status notice is sent only when the result was stored, and
        // after the lock is released.
        if (OxaFailed(m_lastResult.load())) return;
        m_lastResult.store(result);
    }
    NotifyStatusChanged();
}

std::uint32_t CVekPppStateMachine::NextIdentifier(IdCounter counter) {
    const std::uint32_t value = m_identifiers[counter];
    // One counter per kind of packet, each wrapping at a byte: 255 is handed out and the next call
    // gives 0.
    m_identifiers[counter] = static_cast<std::uint8_t>(value + 1);
    return value;
}

// Clears what belongs to one connection: queues, identifiers, counters, last result and
// authentication data. Phase and state are not set here, and events still in the ring stay there.
void CVekPppStateMachine::Reset() {
    // Comes first, so that the timer and its frame are gone before the queues are cleared.
    StopRestartTimer(false);
    RxQ().ClearFCB();
    {
        OXAMutexLock lock(m_sendLock);
        TxQ().ClearFCB();
    }
    for (std::uint8_t& id : m_identifiers) id = 0;
    m_rxBytesDiscardedCount.store(0);
    m_rxFramesDiscardedCount.store(0);
    m_txBytesDiscardedCount.store(0);
    m_txFramesDiscardedCount.store(0);
    ZeroDiscardCounters();
    {
        OXAMutexLock lock(m_lastResultLock);
        m_lastResult.store(OXAResult_NoError);
    }
    m_sentChallenge.reset();
    m_sentAuthRequest.reset();
    m_selfAuthenticated = false;
    m_peerAuthenticated = false;
}

// Counts and logs a dropped frame but does not delete it; that stays with the caller. A frame
// whose parent is not the transmit queue counts as received, including one with no queue.
void CVekPppStateMachine::DiscardFrame(CVekPppFrame* frame) {
    if (!frame) return;
    const std::uint32_t bytes = frame->GetFrameLength();
    if (frame->GetParentQOrNull() == &TxQ()) {
        m_txBytesDiscardedCount.fetch_add(bytes);
        m_txFramesDiscardedCount.fetch_add(1);
    } else {
        m_rxBytesDiscardedCount.fetch_add(bytes);
        m_rxFramesDiscardedCount.fetch_add(1);
    }
    OXA_WARNING("%-10s => Discarding frame %lu: %s", RoleText(), static_cast<unsigned long>(frame->GetSequenceNumber()),
                GetPktInvalidReasonText(frame->GetInvalidReason()));
    NotifyStatusChanged();
}

// ---------------------------------------------------------------------------------------------
// Restart counter and timer

void CVekPppStateMachine::InitializeRestartCount(bool terminate) {
    // Sets how many times the timer may run: MaxTerminate for closing a link, MaxConfigure for
    // negotiation.
    m_restartCount = terminate ? ConfigSettings().MaxTerminate() : ConfigSettings().MaxConfigure();
    m_remainingMaxFailure = ConfigSettings().MaxFailure();
    StopRestartTimer(false);
}

void CVekPppStateMachine::ZeroRestartCount() {
    m_restartCount = 0;
    StopRestartTimer(false);
}

// Takes ownership of frame: it goes to the timer, or is deleted at the end when no timer could be
// started. Any running timer is stopped first, so there is at most one.
void CVekPppStateMachine::StartRestartTimer(CVekPppFrame* frame) {
    OXAMutexLock lock(m_restartTimerLock);
    // StopRestartTimer takes the same lock again, so it has to be recursive.
    StopRestartTimer(false);
    if (m_restartCount > 0) {
        // A count of 2 allows two runs. The first start leaves 1, so its expiry posts
        // TimeoutOver0; the second leaves 0, so its expiry posts TimeoutExpired. At 0 no timer is
        // started.
        --m_restartCount;
        if (IsServiceStarted()) {
            // The setting is in seconds and is multiplied by 1000, so 3 becomes 3000.
            VekTimerRecord* record = StartTimer(ConfigSettings().RestartTimerSeconds() * 1000, frame, 1000);
            if (record) {
                m_restartTimer = record;
                return;
            }
            CVekPppMsgMgr::ReportError(PPPMSG_RestartTimerStartFailed);
        }
    }
    delete frame;
}

// Stops the timer and hands its frame to the caller when takeFrame is true; otherwise the frame is
// deleted. Does nothing when no timer runs, so it may be called at any time.
CVekPppFrame* CVekPppStateMachine::StopRestartTimer(bool takeFrame) {
    OXAMutexLock lock(m_restartTimerLock);
    if (!m_restartTimer) return nullptr;
    auto* frame = static_cast<CVekPppFrame*>(StopTimer(m_restartTimer));
    // Also makes ProcessTimerExpiries ignore an expiry of this timer that is already in the
    // mailbox.
    m_restartTimer = nullptr;
    if (!frame) CVekPppMsgMgr::ReportError(PPPMSG_StopTimerNull);
    if (takeFrame) return frame;
    delete frame;
    return nullptr;
}

// The frame still belongs to the timer. The caller must not delete it, nor use it once the timer
// has been stopped or restarted.
CVekPppFrame* CVekPppStateMachine::GetRestartTimerFrame() {
    OXAMutexLock lock(m_restartTimerLock);
    return static_cast<CVekPppFrame*>(GetTimerData(m_restartTimer));
}
