/*
 * Runs the layer-2 service between a layer-1 driver that moves bytes and a layer-3 driver that
 * takes packets. Received bytes become frames in the receive queue, and each valid packet goes to
 * authentication, to the LCP/IPCP automaton or up to layer 3; sending goes through the transmit
 * queue to WriteToL1. One automaton serves LCP first and IPCP later, and the PPP phase tells whose
 * state it holds. Locks are taken in the order receive, automaton, send. Status changes and IP
 * packets are only queued under these locks; the public entry points call DeliverUpcalls after
 * releasing them, so layer 3 may call back in.
 */
#include "OxaBoxPpp/vekPppDorv.h"

#include <cstring>
#include <new>

#include "OxaBoxPpp/oxaBoxPPP.h"
#include "OxaBoxPpp/vekPppMsgMgr.h"
#include "OxaBoxPpp/vekPppTrace.h"
#include "oxaLog.h"
#include "platform/kernel/thread_id.h"

// ---------------------------------------------------------------------------------------------
// Startup information

PppStartupInfo::~PppStartupInfo() {
    // Volatile writes have to be carried out; plain writes to an object about to die could be
    // dropped, leaving the password in memory.
    volatile std::uint8_t* p = password;
    for (std::size_t i = 0; i < kTextFieldSize; ++i) p[i] = 0;
}

// Stores text as a count byte followed by the characters. A negative length means zero-terminated
// text, null text gives an empty field, and text beyond kMaxText is cut. "abc" with length -1
// becomes 3, 'a', 'b', 'c' and then zeros.
void PppStartupInfo::SetText(std::uint8_t* field, const char* text, int length) {
    std::size_t n = 0;
    if (text) n = length < 0 ? std::strlen(text) : static_cast<std::size_t>(length);
    if (n > kMaxText) n = kMaxText;
    // The whole field is cleared first, so that a shorter text leaves no tail of a longer one
    // behind it.
    std::memset(field, 0, kTextFieldSize);
    field[0] = static_cast<std::uint8_t>(n);
    if (n) std::memcpy(field + 1, text, n);
}

// ---------------------------------------------------------------------------------------------
// Creation

CDorvL2Driver* CDorvL2Driver::GetNewL2Driver(CDorvL3Driver* layer3) {
    if (!layer3) {
        CVekPppMsgMgr::ReportError(PPPMSG_NullL3Driver);
        return nullptr;
    }
    // Running out of memory also gives null, so a caller has to test the result even when it
    // passed a layer-3 driver.
    return new (std::nothrow) CVekPppDorv(layer3);
}

void CDorvL2Driver::DeleteL2Driver(CDorvL2Driver* driver) { delete driver; }

// The depth is touched only with the lock held, and the owner is stored at the outermost entry.
// With two nested guards the depth goes 0, 1, 2, 1, 0: the owner is set at the first step and
// cleared at the last. DeliverUpcalls reads the owner to see whether its own thread is still
// inside.
CVekPppDorv::ReceiveGuard::ReceiveGuard(CVekPppDorv& service) : m_service(service) {
    m_service.m_receiveLock.Lock();
    if (m_service.m_receiveDepth++ == 0) m_service.m_receiveOwner.store(pf::CurrentThreadId());
}

CVekPppDorv::ReceiveGuard::~ReceiveGuard() {
    // Cleared before the unlock; done afterwards, it could wipe the owner that the next thread has
    // just stored.
    if (--m_service.m_receiveDepth == 0) m_service.m_receiveOwner.store(0);
    m_service.m_receiveLock.Unlock();
}

CVekPppDorv::CVekPppDorv(CDorvL3Driver* layer3) : m_pL3Driver(layer3) { SetClient(true); }

CVekPppDorv::~CVekPppDorv() {
    // The heartbeat ends before the automaton's lock is taken, because SendHeartbeatEchoRequest
    // needs that same lock.
    HeartbeatTimer().Terminate();
    {
        FsaGuard guard(*this);
        StopRestartTimer(false);
    }
    // Packets still queued are not delivered any more. The queue owns their frames through plain
    // pointers, so they are deleted by hand.
    std::lock_guard<std::mutex> lock(m_upcallLock);
    for (Upcall& upcall : m_upcalls) delete upcall.frame;
    m_upcalls.clear();
}

// ---------------------------------------------------------------------------------------------
// Up-calls

PppDriverStatus CVekPppDorv::StatusSnapshot() {
    // NotifyStatusChanged calls this with m_upcallLock held, and that mutex is not recursive:
    // nothing in here may queue a status change. The qualified Layer2IsOpen call reads the flag
    // without passing through the override that can notify.
    PppDriverStatus status;
    status.serviceStarted = IsServiceStarted() ? 1 : 0;
    status.l1DriverAttached = status.serviceStarted;
    status.layer1Up = m_layer1Up.load();
    status.layer2Open = CVekPppStateMachine::Layer2IsOpen() ? 1 : 0;
    status.isClient = IsClient() ? 1 : 0;
    status.pppPhase = GetCurPppPhase();
    status.fsaState = GetCurFsaState();
    status.rxBytesDiscarded = RxBytesDiscarded();
    status.rxFramesDiscarded = RxFramesDiscarded();
    status.txBytesDiscarded = TxBytesDiscarded();
    status.txFramesDiscarded = TxFramesDiscarded();
    return status;
}

// The caller must hold m_upcallLock.
void CVekPppDorv::Enqueue(Upcall&& upcall) { m_upcalls.push_back(std::move(upcall)); }

// Only queues the status, so it may be called with the service's locks held. Layer 3 sees it at
// the next DeliverUpcalls that runs outside them. Entries are not merged: two changes give two
// up-calls.
void CVekPppDorv::NotifyStatusChanged() {
    // Taken under the queue's lock, so that the queue holds the snapshots in the order they
    // were taken.
    std::lock_guard<std::mutex> lock(m_upcallLock);
    Upcall upcall;
    upcall.status = StatusSnapshot();
    Enqueue(std::move(upcall));
}

// Takes the frame over from the caller, whose pointer is empty afterwards. The data is not copied,
// so it has to stay valid until the up-call has been made; a pointer into the frame does, as the
// frame is deleted only after that.
bool CVekPppDorv::PassPacketUp(std::unique_ptr<CVekPppFrame>& frame, const std::uint8_t* data, std::uint32_t length) {
    std::lock_guard<std::mutex> lock(m_upcallLock);
    Upcall upcall;
    upcall.packet = true;
    upcall.frame = frame.release();
    upcall.data = data;
    upcall.length = length;
    Enqueue(std::move(upcall));
    return true;
}

// Takes one entry at a time and calls layer 3 with m_upcallLock released, so that the callee can
// queue more. Only one thread delivers at a time, which keeps the up-calls in queue order.
void CVekPppDorv::DeliverUpcalls() {
    const std::uint32_t me = pf::CurrentThreadId();
    // Never while this thread holds a lock of the service: the outermost call hands them over.
    if (m_receiveOwner.load() == me || HoldsFsaLock()) return;
    bool nested = false;
    {
        std::lock_guard<std::mutex> lock(m_upcallLock);
        if (m_upcalls.empty()) return;
        // Another thread hands them over now; it takes these too.
        if (m_deliverer != 0 && m_deliverer != me) return;
        // Nested when layer 3, called from the loop below, has called back into the service on
        // this same thread.
        nested = m_deliverer == me;
        m_deliverer = me;
    }
    for (;;) {
        Upcall upcall;
        {
            std::lock_guard<std::mutex> lock(m_upcallLock);
            // The test for an empty queue and the giving up of the deliverer's role happen under
            // one lock. An entry queued earlier is seen here, and one queued later finds
            // m_deliverer at 0 and is delivered by its own thread, so none is stranded.
            if (m_upcalls.empty()) {
                // An up-call that called back into the service gets its own up-calls at once
                // (a close waits for them); the outer loop goes on afterwards.
                if (!nested) m_deliverer = 0;
                return;
            }
            upcall = m_upcalls.front();
            m_upcalls.pop_front();
        }
        if (upcall.packet) {
            if (m_pL3Driver) m_pL3Driver->L2PacketReceived(upcall.frame, this, upcall.data, upcall.length);
            // The frame goes away as soon as layer 3 returns, or at once when there is no layer 3.
            // A receiver that needs the bytes longer has to copy them.
            delete upcall.frame;
        } else if (m_pL3Driver) {
            m_pL3Driver->L2StatusChanged(upcall.status, this);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Start, stop, open, close

void CVekPppDorv::ResetService() {
    // Callers hold the receive and automaton locks; the send lock is added only for the transmit
    // queue. Reset comes first so that it cannot undo what is copied after it. The settings come
    // from m_startupInfo, so whatever SetConfigSettings put in place is replaced here.
    Reset();
    ConfigSettings() = m_startupInfo.configSettings;
    RxQ().CopyOptions(&m_startupInfo.configSettings.LocalOptions());
    {
        OXAMutexLock lock(SendLock());
        TxQ().CopyOptions(&m_startupInfo.configSettings.PeerOptions());
    }
    NegotiationPermitted() = m_startupInfo.permitted;
}

// The result tells the state reached, not whether this call caused it: stopping a stopped service
// gives true, and so does starting one that already runs, though that is logged as an error and
// changes nothing. An unknown operation gives false.
bool CVekPppDorv::L2StartService(std::uint32_t operation, const PppStartupInfo* info) {
    bool result = false;
    if (operation == L2_StartService) {
        {
            ReceiveGuard receive(*this);
            FsaGuard guard(*this);
            if (IsServiceStarted()) {
                OXA_CRITICAL("IMPLEMENTATION ERROR: Must Stop PPP Driver before Starting Services again.");
            } else if (!info || !info->pL1Driver) {
                OXA_CRITICAL("IMPLEMENTATION ERROR: When Starting PPP Service, need non-NULL pointers to pStartupInfo and pStartupInfo->pL1Driver objects");
            } else {
                // From here on the service works with its own copy, so the caller's structure need
                // not outlive the call; the layer-1 driver it points to must.
                m_startupInfo = *info;
                m_isClientRole.store(info->isClient != 0 ? 1 : 0);
                SetClient(info->isClient != 0);
                ResetService();
                SetFrameCounter(1);
                // The base class setters are used on purpose of order: the overrides would treat
                // this as a phase change, with a layer-down step and status entries of their own.
                // The single NotifyStatusChanged below reports the outcome.
                CVekPppStateMachine::SetCurPppPhase(PPP_PHASE_LinkEstablishment);
                CVekPppStateMachine::SetCurFsaState(FSA_STATE_Initial);
                HeartbeatTimer().Initialize(nullptr);
                // Stored before L1_Start, so that the driver is in place for anything that happens
                // during the start, and taken back when the start fails.
                m_pL1Driver.store(info->pL1Driver);
                PppL1StartRecord record{};
                record.service = this;
                std::memcpy(record.parameters, m_startupInfo.layer1Parameters, sizeof record.parameters);
                // The record lives on this stack frame, so the driver has to copy what it needs
                // before L1Control returns.
                if (!info->pL1Driver->L1Control(CDorvL1Driver::L1_Start, &record)) m_pL1Driver.store(nullptr);
            }
            NotifyStatusChanged();
            // Read before the locks are released, because an up-call made by DeliverUpcalls could
            // already stop the service again.
            result = IsServiceStarted();
        }
        DeliverUpcalls();
        return result;
    }
    if (operation == L2_StopService) {
        // The orderly close runs before any lock is taken: OpenLayer2(false) may wait for the
        // peer's Terminate-Ack, which needs the receive lock on another thread.
        if (IsServiceStarted()) {
            HeartbeatTimer().Terminate();
            OpenLayer2(false);
        }
        {
            ReceiveGuard receive(*this);
            FsaGuard guard(*this);
            // Tested again, since another thread may have stopped the service while no lock was
            // held.
            if (IsServiceStarted()) {
                ResetService();
                if (CDorvL1Driver* layer1 = m_pL1Driver.load())
                    layer1->L1Control(CDorvL1Driver::L1_Stop, nullptr);
                else
                    CVekPppMsgMgr::ReportError(PPPMSG_L2StartNoL1Driver);
                m_pL1Driver.store(nullptr);
                m_layer1Up.store(0);
                CVekPppStateMachine::Layer2IsOpen(true, false);
            }
            NotifyStatusChanged();
            result = !IsServiceStarted();
        }
        DeliverUpcalls();
        return result;
    }
    CVekPppMsgMgr::ReportError(PPPMSG_L2StartImpossibleCase);
    return false;
}

// For an open, true means that the negotiation was set going; that the link is open is learned
// later from the status. For a close, true comes back whether or not the wait saw the termination
// complete. A stopped service, or an open during termination, gives false.
bool CVekPppDorv::OpenLayer2(bool open) {
    bool result = false;
    bool wait = false;
    {
        ReceiveGuard receive(*this);
        FsaGuard guard(*this);
        if (!IsServiceStarted()) {
            OXA_CRITICAL("CVekPppDorv::OpenLayer2(): The Layer 2 service is stopped.  Cannot perform operation.");
        } else if (open) {
            if (GetCurPppPhase() == PPP_PHASE_LinkTermination) {
                CVekPppMsgMgr::ReportError(PPPMSG_ReopenWhileTerminating);
            } else {
                // The phase is lowered before the reset, so that a link still up in a higher phase
                // is first taken down through SetCurPppPhase.
                SetCurPppPhase(PPP_PHASE_LinkEstablishment);
                ResetService();
                PostEvent(FSA_EVENT_AdminOpen);
                result = true;
            }
        } else {
            // With layer 1 down no answer can arrive, so the event is set and the wait ends at
            // once. Otherwise it is cleared before AdminClose is posted: a signal left from an
            // earlier close cannot end this wait, and a quick new one is not lost.
            if (!m_layer1Up.load())
                TerminationComplete().Set();
            else
                TerminationComplete().Reset();
            // The phases are ordered link establishment, termination, authentication, network
            // layer. Only the last two are brought down to termination; a link still being
            // established is closed in its own phase.
            if (GetCurPppPhase() > PPP_PHASE_LinkTermination) SetCurPppPhase(PPP_PHASE_LinkTermination);
            PostEvent(FSA_EVENT_AdminClose);
            wait = ConfigSettings().WaitForTermAck();
            result = true;
        }
    }
    // Layer 3 hears of the closing before the wait, which can last seconds.
    DeliverUpcalls();
    if (open || !result) return result;

    // The wait holds no lock: the Terminate-Ack arrives through the receive path.
    if (wait) {
        for (int i = 1; i <= 4; ++i) {
            if (TerminationComplete().Wait(1000) == OXAResult_NoError) break;
            OXA_WHISPER("PPP Stop Service: Have waited %d second%s for Termination-Complete event to signal", i,
                        i > 1 ? "s" : "");
            if (i == 4)
                OXA_WARNING("PPP Stop Service: Have waited %d second%s for Termination-Complete event to signal!  Forcibly closing the PPP connection!",
                            5, "s");
        }
    } else {
        OXA_LOG_KIND(RoleKind(), 0, "CVekPppDorv::OpenLayer2(): Bypassing wait for Terminate Ack!");
    }
    return true;
}

// A report that repeats the known state runs no tasks but still queues a status for layer 3.
bool CVekPppDorv::L1StatusChanged(bool layer1Up) {
    {
        ReceiveGuard receive(*this);
        FsaGuard guard(*this);
        if (layer1Up != (m_layer1Up.load() != 0)) {
            if (layer1Up)
                PerformL1UpTasks();
            else
                PerformL1DownTasks();
        }
        NotifyStatusChanged();
    }
    DeliverUpcalls();
    return true;
}

void CVekPppDorv::PerformL1UpTasks() {
    if (!IsServiceStarted()) {
        OXA_CRITICAL("IMPLEMENTATION ERROR: CVekPppDorv::PerformL1UpTasks(): Current logic dictates that I should never receive an L1 Up indication if the service hasn't started.  Investigate and fix.");
        return;
    }
    ResetService();
    // Set before the event is posted: WriteToL1 refuses data while this is 0, so the first
    // Configure-Request would be lost.
    m_layer1Up.store(1);
    SetCurPppPhase(PPP_PHASE_LinkEstablishment);
    PostEvent(FSA_EVENT_LowerLayerUp);
}

void CVekPppDorv::PerformL1DownTasks() {
    if (!m_layer1Up.load()) CVekPppMsgMgr::ReportError(PPPMSG_L1DownAlreadyDown);
    // Cleared first, so that nothing the automaton still sends reaches the driver. The phase then
    // drops to link establishment, which makes the automaton LCP's again before it gets the event.
    m_layer1Up.store(0);
    SetCurPppPhase(PPP_PHASE_LinkEstablishment);
    PostEvent(FSA_EVENT_LowerLayerDown);
}

// ---------------------------------------------------------------------------------------------
// Receiving

bool CVekPppDorv::ReceiveL1Data(const std::uint8_t* data, std::uint32_t length) {
    // One call may bring part of a frame or several frames; the queue gathers the bytes, and each
    // complete frame is handled before the receive lock is released, which keeps them in order.
    // The result is false only for null or empty data, not for bytes that were dropped.
    if (!data || length == 0) return false;
    {
        ReceiveGuard receive(*this);
        // A stopped service has no link to speak for: its bytes are dropped.
        if (IsServiceStarted()) {
            RxQ().AppendIncomingBytesToFCB(data, length);
            while (!RxQ().FrameQueueEmpty()) {
                CVekPppFrame* frame = RxQ().PopFrame();
                if (!frame) {
                    CVekPppMsgMgr::ReportError(PPPMSG_NullFramePopped);
                    break;
                }
                ProcessIncomingFrame(std::unique_ptr<CVekPppFrame>(frame));
            }
        }
    }
    DeliverUpcalls();
    return true;
}

// Tells whether LCP is open, the state in which a Protocol-Reject may be sent. Above link
// establishment the automaton no longer holds LCP's state, so the phase alone decides: in
// authentication the answer is true even with the automaton in Stopped.
bool CVekPppDorv::LcpRejectsProtocols() const {
    const std::uint32_t phase = GetCurPppPhase();
    return phase != PPP_PHASE_LinkTermination &&
           (phase > PPP_PHASE_LinkEstablishment || GetCurFsaState() == FSA_STATE_Opened);
}

// Every way out calls FrameProcessed, and a refused packet goes through DiscardFrame before that.
// The frame is deleted on return unless PassPacketUp has taken it.
void CVekPppDorv::ProcessIncomingFrame(std::unique_ptr<CVekPppFrame> frame) {
    TraceFrame(frame.get());
    CVekPppPkt* packet = frame->GetPppPacket(0);
    if (!packet) {
        CVekPppMsgMgr::ReportError(PPPMSG_NullPacketFromFrame);
        FrameProcessed(frame.get());
        return;
    }
    std::uint32_t reason = PIR_Valid;
    if (!packet->PacketIsValid(&reason)) {
        if (reason == PIR_UnknownProtocol && LcpRejectsProtocols()) {
            FsaGuard guard(*this);
            SendProtocolReject(packet);
        }
        DiscardFrame(frame.get());
        FrameProcessed(frame.get());
        return;
    }
    const std::uint32_t protocol = packet->TypeOfEncapsulatedPacket();
    // The limit depends on the protocol, and a packet of exactly the MRU still passes.
    if (packet->GetDataLength() > RxQ().Mru(protocol)) {
        packet->SetInvalidReason(PIR_ExceedsMru);
        DiscardFrame(frame.get());
        FrameProcessed(frame.get());
        return;
    }

    bool accepted = false;
    switch (protocol) {
        case PPP_PROTOCOL_PAP:
        case PPP_PROTOCOL_CHAP: {
            FsaGuard guard(*this);
            // In AckSent this side has acknowledged the peer and waits for the peer's own Ack. A
            // peer that already authenticates has finished LCP, so the Ack must have been sent.
            // The posted event can raise the phase, which is why the phase is read afresh below.
            if (GetCurPppPhase() == PPP_PHASE_LinkEstablishment && GetCurFsaState() == FSA_STATE_AckSent) {
                OXA_WARNING("PPP => WARNING: Receipt of %s packet before LCP Config-Ack. Will assume the Config-Ack was lost",
                            protocol == PPP_PROTOCOL_CHAP ? "CHAP" : "PAP");
                PostEvent(FSA_EVENT_RecvConfigAck);
            }
            if (GetCurPppPhase() > PPP_PHASE_LinkTermination)
                accepted = protocol == PPP_PROTOCOL_CHAP ? ProcessInboundChapPacket(static_cast<CVekPppChapPkt*>(packet))
                                                         : ProcessInboundPapPacket(static_cast<CPppPapPkt*>(packet));
            else
                packet->SetInvalidReason(PIR_NotInAuthPhase);
            break;
        }
        case PPP_PROTOCOL_LCP: {
            FsaGuard guard(*this);
            accepted = ProcessInboundLcpPacket(static_cast<CVekPppCfgOptsPktBase*>(packet), PPP_PROTOCOL_LCP);
            break;
        }
        case PPP_PROTOCOL_IPCP: {
            if (GetCurPppPhase() <= PPP_PHASE_Authentication) {
                packet->SetInvalidReason(PIR_NotInNcpPhase);
                break;
            }
            FsaGuard guard(*this);
            accepted = ProcessInboundLcpPacket(static_cast<CVekPppCfgOptsPktBase*>(packet), PPP_PROTOCOL_IPCP);
            break;
        }
        case PPP_PROTOCOL_IP:
            if (CVekPppStateMachine::Layer2IsOpen()) {
                // The packet is handed over once no lock is held; the heartbeat counts it now.
                RearmHeartbeat();
                // Both calls need the frame and so come before PassPacketUp: once it is queued,
                // another thread may deliver and delete it.
                FrameProcessed(frame.get());
                PassPacketUp(frame, packet->GetPacketData(), packet->GetDataLength());
                return;
            }
            packet->SetInvalidReason(PIR_Layer2NotOpen);
            break;
        default: CVekPppMsgMgr::ReportError(PPPMSG_UnknownEncapsulatedProtocol); break;
    }
    // A handler can accept a packet and still mark it invalid; such a packet is not discarded, but
    // it does not restart the heartbeat either.
    if (!accepted) {
        DiscardFrame(frame.get());
    } else if (packet->PacketIsValid()) {
        RearmHeartbeat();
    }
    FrameProcessed(frame.get());
}

// Leaves the timer alone without an owning box, with a period of 0, or when the box does not allow
// a heartbeat. The period is in milliseconds; 30000 is logged as 30 seconds.
void CVekPppDorv::RearmHeartbeat() {
    OXABoxPPP* box = GetOwnerBox();
    if (!box) return;
    const std::uint32_t period = box->GetPeriodicHeartbeat();
    if (period == 0 || !box->HeartbeatMayRun()) return;
    HeartbeatTimer().StartPeriodicHeartbeat(period, GetOwnerBoxLink(), false);
    OXA_LOG_KIND(RoleKind(), 0, "Starting PPP Periodic Heartbeat timer for %lu second(s)...",
                 static_cast<unsigned long>(period / 1000));
}

// ---------------------------------------------------------------------------------------------
// Sending

bool CVekPppDorv::SendL2Frame(const std::uint8_t* data, std::uint32_t length, std::uint32_t protocol) {
    return SendL2FrameWithReason(data, length, protocol) == PIR_Valid;
}

// Gives the first failure met: a reason from creating the frame is kept, and a transmit failure
// counts only when there was none before.
std::uint32_t CVekPppDorv::SendL2FrameWithReason(const std::uint8_t* data, std::uint32_t length,
                                                 std::uint32_t protocol) {
    std::uint32_t reason = PIR_Valid;
    {
        OXAMutexLock lock(SendLock());
        reason = TxQ().CreateAndAppendFrame(data, length, protocol, true);
        // Every send drains the queue under this lock: what is queued now is this packet.
        while (!TxQ().FrameQueueEmpty()) {
            std::uint32_t sent = PIR_Valid;
            if (!TxQ().TransmitNextFrame(&sent) && reason == PIR_Valid) reason = sent;
        }
    }
    // A frame that could not be sent was counted: its status change goes up now.
    DeliverUpcalls();
    return reason;
}

// Gives true whatever became of the frame, and hands over no up-calls: a status change queued on
// the way waits for the next DeliverUpcalls.
bool CVekPppDorv::SendPppPacket(const std::uint8_t* data, std::uint32_t length, std::uint32_t protocol) {
    OXAMutexLock lock(SendLock());
    TxQ().CreateAndAppendFrame(data, length, protocol, true);
    TxQ().TransmitAllFrames();
    return true;
}

bool CVekPppDorv::WriteToL1(const std::uint8_t* data, std::uint32_t length) {
    // Loaded once, so that the test and the call use the same pointer even if a stop clears the
    // member in between.
    CDorvL1Driver* layer1 = m_pL1Driver.load();
    if (!m_layer1Up.load() || !layer1) return false;
    return layer1->WriteL1Data(data, length);
}

bool CVekPppDorv::SendHeartbeatEchoRequest() {
    bool sent = false;
    {
        FsaGuard guard(*this);
        sent = SendEchoRequest();
    }
    DeliverUpcalls();
    return sent;
}

// ---------------------------------------------------------------------------------------------
// The automaton's operations

bool CVekPppDorv::IsClient() { return m_isClientRole.load() != 0; }

// Changing the phase also changes whose state the automaton holds. Going from the network layer in
// AckSent to termination drops IPCP's state and restores LCP's Opened, so that the AdminClose
// posted next closes an open LCP. Going up starts the next protocol in Stopped. Setting the
// current phase again changes no state and queues nothing.
void CVekPppDorv::SetCurPppPhase(std::uint32_t phase) {
    if (phase < PPP_PHASE_LinkEstablishment || phase > PPP_PHASE_NetworkLayer) {
        CVekPppMsgMgr::ReportError(PPPMSG_PhaseOutOfRange);
        return;
    }
    const std::uint32_t old = GetCurPppPhase();
    if (phase < old) {
        // Back to a lower phase: the automaton is LCP's again, which was Opened.
        if (GetCurFsaState() == FSA_STATE_Opened) ThisLayerDown();
        // In the termination phase the automaton already holds LCP's own state, which is kept on
        // the way back to link establishment.
        if (old != PPP_PHASE_LinkTermination) SetCurFsaState(FSA_STATE_Opened);
    } else if (phase > old) {
        SetCurFsaState(FSA_STATE_Stopped);
    }
    if (phase != old) InitializeRestartCount(phase == PPP_PHASE_LinkTermination);
    CVekPppStateMachine::SetCurPppPhase(phase);
    if (phase != old) NotifyStatusChanged();
}

void CVekPppDorv::SetCurFsaState(std::uint32_t state) {
    const std::uint32_t old = GetCurFsaState();
    CVekPppStateMachine::SetCurFsaState(state);
    // Compared with the state read back, not with the argument, so a value the base class did not
    // take causes no status change.
    if (GetCurFsaState() != old) NotifyStatusChanged();
}

// With set false this only reads the flag and ignores value.
bool CVekPppDorv::Layer2IsOpen(bool set, bool value) {
    const bool old = CVekPppStateMachine::Layer2IsOpen();
    if (!set) return old;
    CVekPppStateMachine::Layer2IsOpen(true, value);
    if (old != value) NotifyStatusChanged();
    return value;
}

void CVekPppDorv::ThisLayerStarted() {
    Trace("ThisLayerStarted");
    switch (GetCurPppPhase()) {
        case PPP_PHASE_LinkEstablishment:
            // Only the client asks for layer 1; the other side waits until it is reported up.
            if (IsClient())
                if (CDorvL1Driver* layer1 = m_pL1Driver.load()) layer1->RequestL1(true);
            break;
        case PPP_PHASE_LinkTermination: CVekPppMsgMgr::ReportError(PPPMSG_TlsInTermination); break;
        case PPP_PHASE_Authentication:
        case PPP_PHASE_NetworkLayer: break;
        default: CVekPppMsgMgr::ReportError(PPPMSG_TlsImpossible); break;
    }
}

void CVekPppDorv::ThisLayerUp() {
    Trace("ThisLayerUp");
    switch (GetCurPppPhase()) {
        case PPP_PHASE_LinkEstablishment:
            SendLcpIdentificationPkt();
            // True means that authentication has begun, and the network layer has to wait: this
            // method reaches the next case once it runs in the authentication phase. False goes
            // straight on to the network layer.
            if (StartAuthentication()) break;
            [[fallthrough]];
        case PPP_PHASE_Authentication:
            SetCurPppPhase(PPP_PHASE_NetworkLayer);
            // SetCurPppPhase has just left Stopped, but in PPP's automaton a lower-layer-up event
            // belongs to Starting, from where it sends the first Configure-Request.
            SetCurFsaState(FSA_STATE_Starting);
            PostEvent(FSA_EVENT_LowerLayerUp);
            break;
        // IPCP is up: from now on ProcessIncomingFrame passes IP packets to layer 3.
        case PPP_PHASE_NetworkLayer: Layer2IsOpen(true, true); break;
        case PPP_PHASE_LinkTermination: CVekPppMsgMgr::ReportError(PPPMSG_TluInTermination); break;
        default: CVekPppMsgMgr::ReportError(PPPMSG_TluImpossible); break;
    }
    NotifyStatusChanged();
}

void CVekPppDorv::ThisLayerDown() {
    Trace("ThisLayerDown");
    const std::uint32_t phase = GetCurPppPhase();
    if (phase >= PPP_PHASE_LinkEstablishment && phase <= PPP_PHASE_NetworkLayer)
        Layer2IsOpen(true, false);
    else
        CVekPppMsgMgr::ReportError(PPPMSG_TldImpossible);
}

// A close from the network layer passes through here in steps: IPCP's end moves to termination and
// closes LCP, LCP's end returns to link establishment, and finishing there releases layer 1.
void CVekPppDorv::ThisLayerFinished() {
    Trace("ThisLayerFinished");
    switch (GetCurPppPhase()) {
        case PPP_PHASE_LinkEstablishment:
            if (CDorvL1Driver* layer1 = m_pL1Driver.load()) layer1->RequestL1(false);
            NotifyStatusChanged();
            break;
        case PPP_PHASE_LinkTermination: SetCurPppPhase(PPP_PHASE_LinkEstablishment); break;
        case PPP_PHASE_Authentication:
        case PPP_PHASE_NetworkLayer:
            SetCurPppPhase(PPP_PHASE_LinkTermination);
            PostEvent(FSA_EVENT_AdminClose);
            NotifyStatusChanged();
            break;
        default: CVekPppMsgMgr::ReportError(PPPMSG_TlfImpossible); break;
    }
}

// ---------------------------------------------------------------------------------------------
// Settings and status

void CVekPppDorv::GetStartupInfo(PppStartupInfo* info) {
    // The copy includes the password; the destructor of the caller's object wipes it.
    if (!info) return;
    {
        FsaGuard guard(*this);
        *info = m_startupInfo;
    }
    DeliverUpcalls();
}

void CVekPppDorv::SetStartupInfo(const PppStartupInfo* info) {
    if (!info) return;
    {
        ReceiveGuard receive(*this);
        FsaGuard guard(*this);
        // The new settings reach the queues only at the next ResetService, while IsClient()
        // follows the new role at once. A running service keeps its current layer-1 driver.
        m_startupInfo = *info;
        m_isClientRole.store(info->isClient != 0 ? 1 : 0);
    }
    DeliverUpcalls();
}

void CVekPppDorv::GetStatus(PppDriverStatus* status) {
    if (!status) {
        CVekPppMsgMgr::ReportError(PPPMSG_NullOutStatus1);
        return;
    }
    *status = StatusSnapshot();
}

void CVekPppDorv::GetIpConfig(PppIpConfig* config, const bool* isClientOverride) {
    if (!config) return;
    {
        FsaGuard guard(*this);
        const bool client = isClientOverride ? *isClientOverride : IsClient();
        config->localAddress = RxQ().IpAddress();
        config->peerAddress = TxQ().IpAddress();
        // The DNS addresses belong to the client's options: a client finds them in its own set in
        // the receive queue, a server in the peer's set in the transmit queue. The override lets a
        // caller ask for the other view.
        CPppOptionSet& dns = client ? static_cast<CPppOptionSet&>(RxQ()) : static_cast<CPppOptionSet&>(TxQ());
        config->primaryDns = dns.PrimaryDns();
        config->secondaryDns = dns.SecondaryDns();
    }
    DeliverUpcalls();
}

void CVekPppDorv::SetIpConfig(const PppIpConfig* config) {
    if (!config) return;
    {
        ReceiveGuard receive(*this);
        FsaGuard guard(*this);
        // The transmit queue's options are also used by senders that hold only the send lock, so
        // it is needed besides the other two, and is taken last.
        OXAMutexLock send(SendLock());
        RxQ().IpAddress(true, config->localAddress);
        TxQ().IpAddress(true, config->peerAddress);
        CPppOptionSet& dns = IsClient() ? static_cast<CPppOptionSet&>(RxQ()) : static_cast<CPppOptionSet&>(TxQ());
        dns.PrimaryDns(true, config->primaryDns);
        dns.SecondaryDns(true, config->secondaryDns);
    }
    DeliverUpcalls();
}

bool CVekPppDorv::EndsWithNoCarrier() {
    ReceiveGuard receive(*this);
    return RxQ().EndsWithNoCarrier();
}

std::uint32_t CVekPppDorv::CopyFCB(std::uint8_t* destination, std::uint32_t length) {
    // Keeps ReceiveL1Data from adding bytes while they are copied.
    ReceiveGuard receive(*this);
    return RxQ().CopyFCB(destination, length);
}

void CVekPppDorv::GetConfigSettings(CPppConfigSettings* settings) {
    if (!settings) return;
    {
        FsaGuard guard(*this);
        *settings = ConfigSettings();
        // The queues' current option values replace the stored ones in the copy, so the caller
        // sees what is in force now.
        settings->LocalOptions().CopyOptions(&RxQ());
        settings->PeerOptions().CopyOptions(&TxQ());
    }
    DeliverUpcalls();
}

void CVekPppDorv::SetConfigSettings(const CPppConfigSettings* settings) {
    if (!settings) return;
    {
        ReceiveGuard receive(*this);
        FsaGuard guard(*this);
        OXAMutexLock send(SendLock());
        // m_startupInfo stays as it was, so these settings last only until the next ResetService.
        ConfigSettings() = *settings;
        RxQ().CopyOptions(&settings->LocalOptions());
        TxQ().CopyOptions(&settings->PeerOptions());
    }
    DeliverUpcalls();
}

void CVekPppDorv::GetAuthenticationFailureText(char* out, std::size_t size) {
    if (!out || size == 0) return;
    {
        FsaGuard guard(*this);
        // Copies at most size - 1 characters, and the last byte is set by hand because strncpy
        // adds no zero to a text that fills its limit. A buffer of 8 holds 7 characters.
        std::strncpy(out, ConfigSettings().AuthentErrorText(), size - 1);
        out[size - 1] = '\0';
    }
    DeliverUpcalls();
}
