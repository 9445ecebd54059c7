#include "OxaBoxL2TP/oxaBoxL2TP.h"

#include <cstdio>
#include <cstring>
#include <string.h>

#include "oxaLog.h"
#include "oxaNames.h"

namespace {

constexpr std::uint16_t kDataFlags = L2TPFramingMgr::kFlagLength | L2TPFramingMgr::kVersion;
constexpr std::uint16_t kSequencedDataFlags = kDataFlags | L2TPFramingMgr::kFlagSequence;

const char* Direction(const DAREFrame* frame) {
    const DAREControlThread* thread = frame ? frame->GetOwningThread() : nullptr;
    return thread && thread->IsTransmitThread() ? "Outgoing" : "Incoming";
}

unsigned long Number(const DAREFrame* frame) { return frame ? static_cast<unsigned long>(frame->GetFrameNumber()) : 0; }

}  // namespace

OXABoxL2TP::OXABoxL2TP(OXAConduit* conduit) : OXABoxDARE(OXABoxType_L2TP, conduit) {}

OXABoxL2TP::~OXABoxL2TP() {
    // No frame or expiry of the control threads may reach the box while its parts go.
    if (DARERxThread* rx = GetRxThread()) rx->Terminate();
    if (DARETxThread* tx = GetTxThread()) tx->Terminate();
    if (mTunnelMgr.GetOwner()) mTunnelMgr.Terminate();
    explicit_bzero(mChapSecret, sizeof mChapSecret);
}

const char* OXABoxL2TP::GetClassName() const { return "OXABoxL2TP"; }

const char* OXABoxL2TP::GetTunnelSecret() { return mChapSecret; }

std::uint32_t OXABoxL2TP::GetDiagKind() { return IsNetworkServer() ? OXADiagKind_L2TPLNS : OXADiagKind_L2TPLAC; }

void OXABoxL2TP::OnTimerExpired(DARETimer* timer) {
    if (GetOwner()) mTunnelMgr.TimerExpired(timer);
}

void OXABoxL2TP::DiscardFrame(DAREFrame* frame, OXAResult result) {
    DARE_LOG(this, OXADiagKind_Warning, 0, "Discarding frame %lu (%s)  =>  Reason = %s", Number(frame), Direction(frame),
             OxaResultName(result));
}

OXABoxL2TP::Window OXABoxL2TP::IsInReceiveWindow(std::uint16_t ns, std::uint16_t sr, std::uint32_t windowSize) {
    const auto distance = static_cast<std::uint16_t>(ns - sr);
    // Half the number space lies ahead, half behind.
    const std::uint32_t ahead = windowSize < 0x8000u ? windowSize : 0x8000u;
    if (distance < ahead) return Window::Within;
    if (static_cast<std::int16_t>(distance) < 0) return Window::Before;
    return Window::Beyond;
}

// ---- the receive path

bool OXABoxL2TP::IsQueuedForReceive(L2TPTunnelItem& tunnel, std::uint32_t count) {
    OXAMutexLock lock(tunnel.GetWaitQueueLock());
    OXAQueue& queue = tunnel.GetReceiveWaitQueue();
    for (OXAQueueItem* item = queue.First(); item; item = queue.Next(item))
        if (static_cast<DAREFrame*>(item)->GetSequenceNumber() == count) return true;
    return false;
}

DAREFrame* OXABoxL2TP::TakeQueuedForReceive(L2TPTunnelItem& tunnel, std::uint32_t count) {
    OXAMutexLock lock(tunnel.GetWaitQueueLock());
    OXAQueue& queue = tunnel.GetReceiveWaitQueue();
    for (OXAQueueItem* item = queue.First(); item; item = queue.Next(item)) {
        auto* frame = static_cast<DAREFrame*>(item);
        if (frame->GetSequenceNumber() != count) continue;
        queue.Remove(frame);
        return frame;
    }
    return nullptr;
}

int OXABoxL2TP::OnProcessIncomingFrame(DAREFrame* frame) {
    L2TPFramingMgr header(frame);
    const bool control = header.IsControl();
    const bool sequenced = control || header.HasSequence();
    const std::uint16_t tunnelID = header.GetTunnelID();
    const std::uint16_t sessionID = header.GetSessionID();
    const std::uint16_t ns = sequenced ? header.GetNs() : 0;
    L2TPTunnelMgr::TunnelPtr tunnel = mTunnelMgr.FindTunnel(tunnelID);
    L2TPCallMgr::CallPtr call = tunnel ? tunnel->GetCallMgr().FindCall(sessionID) : nullptr;

    OXAResult result = OXAResult_NoError;
    bool counts = false;  // a frame of a known tunnel with a sound header pushes the next Hello out
    if (!tunnel) {
        DARE_LOG(this, OXADiagKind_Critical, 0,
                 "     Incoming frame (%lu)  =>  Frame header contained invalid %s ID of 0x%.4X, no such local ID exists",
                 Number(frame), "Tunnel", static_cast<unsigned>(tunnelID));
        result = OXAResult_L2TPBadTunnelID;
    } else if (!control && !call) {
        DARE_LOG(this, OXADiagKind_Critical, 0,
                 "     Incoming frame (%lu)  =>  Frame header contained invalid %s ID of 0x%.4X, no such local ID exists",
                 Number(frame), "Call-Session", static_cast<unsigned>(sessionID));
        result = OXAResult_L2TPBadSessionID;
    } else if (!header.IsHeaderValid()) {
        result = header.GetResult();
    } else {
        counts = true;
        frame->SetSequenceNumber(control ? tunnel->ReceivedCount(ns) : ns);
        if (!control) {
            if (call->IsDataSequencing() != sequenced) call->SetDataSequencing(sequenced);
            result = sequenced ? ReceiveSequencedData(frame, *call, ns) : ProcessFrameNow(frame);
        } else if (!header.ReadAVPs()) {
            result = header.GetResult();
        } else {
            ReceiveSequenced(frame, header, *tunnel, call.get(), control, ns, &result);
        }
    }

    if (counts) {
        const std::uint32_t hello = GetHelloTimer();
        if (hello != 0) mTunnelMgr.StartHelloTimer(true, tunnelID, hello);
    }
    if (OxaFailed(result) && result != OXAResult_L2TPControlPacketDone) {
        DiscardFrame(frame, result);
        frame->Release(false);
    }
    SetResult(result);
    return result != OXAResult_NoError ? 1 : 0;
}

OXAResult OXABoxL2TP::ReceiveSequencedData(DAREFrame* frame, L2TPCallItem& call, std::uint16_t ns) {
    // Data is passed up in the order it comes, never held back: a message older than the one
    // expected is dropped, and its Nr acknowledges nothing of the control channel.
    const std::uint16_t nr = call.GetDataNr();
    if (static_cast<std::int16_t>(static_cast<std::uint16_t>(ns - nr)) >= 0) {
        call.SetDataNr(static_cast<std::uint16_t>(ns + 1));
        return ProcessFrameNow(frame);
    }
    DARE_LOG(this, OXADiagKind_Whisper, 0,
             "     Incoming frame (%lu)  =>  Data frame (Ns = %lu) is older than the next expected (Nr = %lu) and is "
             "dropped",
             Number(frame), static_cast<unsigned long>(ns), static_cast<unsigned long>(nr));
    return OXAResult_L2TPPacketNotInRxWindow;
}

int OXABoxL2TP::ReceiveSequenced(DAREFrame* frame, L2TPFramingMgr& header, L2TPTunnelItem& tunnel, L2TPCallItem*,
                                 bool, std::uint16_t ns, OXAResult* result) {
    const std::uint16_t tunnelID = header.GetTunnelID();
    const std::uint16_t sessionID = header.GetSessionID();
    const std::uint16_t sr = tunnel.GetNr();
    const Window window = IsInReceiveWindow(ns, sr, GetRXWindowSize());
    const unsigned long number = Number(frame);

    if (header.GetMessageType() == L2TPMsg_ZLB) {
        if (window != Window::Within) {
            DARE_LOG(this, OXADiagKind_Whisper, 0,
                     "     Incoming frame (%lu)  =>  Frame is a ZLB Ack that is NOT within the receive window", number);
            *result = OXAResult_L2TPPacketNotInRxWindow;
            return 0;
        }
        DARE_LOG(this, OXADiagKind_Whisper, 0,
                 "     Incoming frame (%lu)  =>  Frame is a ZLB Ack that is within the receive window", number);
        ProcessAck(header, tunnel, tunnelID, sessionID);
        frame->Release(false);
        *result = OXAResult_L2TPControlPacketDone;
        return 1;
    }

    switch (window) {
        case Window::Within: {
            ProcessAck(header, tunnel, tunnelID, sessionID);
            const std::uint32_t count = frame->GetSequenceNumber();
            if (IsQueuedForReceive(tunnel, count)) {
                DARE_LOG(this, OXADiagKind_Whisper, 0,
                         "     Incoming frame (%lu)  =>  Frame is a duplicate of one already waiting in the Receive Queue",
                         number);
                *result = OXAResult_L2TPDuplicatePacket;
                return 0;
            }
            if (count != tunnel.GetNrCount()) {
                DARE_LOG(this, OXADiagKind_Whisper, 0,
                         "     Incoming frame (%lu)  =>  Frame is within the receive window (Ns = %lu), but is not the "
                         "next expected frame (Sr = %lu)  =>  Putting on wait queue",
                         number, static_cast<unsigned long>(ns), static_cast<unsigned long>(sr));
                // It outlives the block of the box below that it was read from.
                frame->MakeDataOwned();
                frame->SetPlaceOnWaitQueue(true);
                frame->Release(false);
                *result = OXAResult_L2TPControlPacketDone;
                return 1;
            }
            DARE_LOG(this, OXADiagKind_Whisper, 0,
                     "     Incoming frame (%lu)  =>  This is the next expected frame (Ns = %lu), processing now", number,
                     static_cast<unsigned long>(ns));
            DAREFrame* current = frame;
            for (;;) {
                tunnel.AdvanceNr();
                bool last = false;
                bool empty = false;
                {
                    OXAMutexLock lock(tunnel.GetWaitQueueLock());
                    empty = tunnel.GetReceiveWaitQueue().IsEmpty();
                }
                if (empty) {
                    DARE_LOG(this, OXADiagKind_Whisper, 0,
                             "     Incoming frame (%lu)  =>  RX wait queue is empty, starting ZLB Ack timer",
                             Number(current));
                    mTunnelMgr.StartZLBAckTimer(true, tunnelID, sessionID);
                    last = true;
                }
                const unsigned long processed = Number(current);
                const auto processedNs = static_cast<std::uint16_t>(current->GetSequenceNumber());
                *result = ProcessFrameNow(current);
                if (last) break;
                if (DAREFrame* next = TakeQueuedForReceive(tunnel, tunnel.GetNrCount())) {
                    DARE_LOG(this, OXADiagKind_Whisper, 0,
                             "     Incoming frame (%lu)  =>  Frame has been removed from the %s wait queue (Tunnel ID %u)",
                             Number(next), "Receive", static_cast<unsigned>(tunnel.GetLocalID()));
                    current = next;
                    continue;
                }
                DARE_LOG(this, OXADiagKind_Whisper, 0,
                         "     Incoming frame (%lu)  =>  Ns = %u, TunnelSr = %u  =>  Starting ZLB Ack timer", processed,
                         static_cast<unsigned>(processedNs), static_cast<unsigned>(tunnel.GetNr()));
                mTunnelMgr.StartZLBAckTimer(true, tunnelID, sessionID);
                break;
            }
            // Every control message is done with here; the caller must not touch it again.
            if (*result == OXAResult_NoError) *result = OXAResult_L2TPControlPacketDone;
            return 1;
        }
        case Window::Before:
            DARE_LOG(this, OXADiagKind_Whisper, 0,
                     "     Incoming frame (%lu)  =>  Frame occurs before the RX window and will be re-Ack'd", number);
            mTunnelMgr.StartZLBAckTimer(true, tunnelID, sessionID);
            frame->Release(false);
            *result = OXAResult_L2TPControlPacketDone;
            return 1;
        case Window::Beyond:
        default:
            DARE_LOG(this, OXADiagKind_Whisper, 0, "     Incoming frame (%lu)  =>  Frame is NOT within the receive window",
                     number);
            *result = OXAResult_L2TPPacketNotInRxWindow;
            return 0;
    }
}

OXAResult OXABoxL2TP::ProcessFrameNow(DAREFrame* frame) {
    const OXAResult result = DispatchIncomingFrame(frame);
    if (result == OXAResult_NoError || result == OXAResult_L2TPControlPacketDone) return result;
    DiscardFrame(frame, result);
    frame->Release(false);
    return OXAResult_L2TPControlPacketDone;
}

OXAResult OXABoxL2TP::DispatchIncomingFrame(DAREFrame* frame) {
    DumpFrame(frame);
    L2TPFramingMgr message(frame);
    if (!message.IsHeaderValid()) return message.GetResult();
    const std::uint16_t tunnelID = message.GetTunnelID();
    const std::uint16_t sessionID = message.GetSessionID();

    if (!message.IsControl()) {
        L2TPTunnelMgr::TunnelPtr tunnel = mTunnelMgr.FindTunnel(tunnelID);
        const OXAResult open = mTunnelMgr.CheckSessionOpen(tunnel.get(), sessionID);
        if (open != OXAResult_NoError) {
            DARE_LOG(this, OXADiagKind_Critical, 0,
                     "Incoming frame (%lu)  =>  Data Packet  =>  Will discard because Tunnel/Session not open", Number(frame));
            return open;
        }
        const std::uint32_t header = message.GetHeaderLength();
        const std::uint32_t length = frame->GetDataLen();
        if (frame->IsExternalData())
            frame->AttachData(frame->GetDataPtr() + header, length - header);  // no copy for data passed up at once
        else if (!frame->DiscardFront(header))
            return frame->GetResult();
        return OXAResult_NoError;
    }

    if (!message.ReadAVPs()) return message.GetResult();
    const std::int32_t type = message.GetMessageType();
    if (tunnelID == 0 && type != L2TPMsg_SCCRQ) {
        DARE_LOG(this, OXADiagKind_Critical, 0,
                 "     Incoming frame (%lu)  =>  L2TP header contained an invalid tunnel ID of 0x%.4X in an L2TP %s packet",
                 Number(frame), static_cast<unsigned>(tunnelID), L2TPMessageTypeName(static_cast<std::uint32_t>(type)));
        return OXAResult_L2TPBadTunnelID;
    }
    switch (type) {
        case L2TPMsg_SCCRQ:
            return ProcessControlConnectionPacket(L2TPEvent_ReceiveSCCRQAcceptable, L2TPEvent_ReceiveSCCRQUnacceptable, message);
        case L2TPMsg_SCCRP:
            return ProcessControlConnectionPacket(L2TPEvent_ReceiveSCCRPAcceptable, L2TPEvent_ReceiveSCCRPUnacceptable, message);
        case L2TPMsg_SCCCN:
            return ProcessControlConnectionPacket(L2TPEvent_ReceiveSCCCNAcceptable, L2TPEvent_ReceiveSCCCNUnacceptable, message);
        case L2TPMsg_StopCCN:
            return ProcessControlConnectionPacket(L2TPEvent_ReceiveStopCCN, L2TPEvent_ReceiveStopCCN, message);
        case L2TPMsg_ICRQ:
            return ProcessControlConnectionPacket(L2TPEvent_ReceiveICRQAcceptable, L2TPEvent_ReceiveICRQUnacceptable, message);
        case L2TPMsg_ICRP:
            return ProcessControlConnectionPacket(L2TPEvent_ReceiveICRPAcceptable, L2TPEvent_ReceiveICRPUnacceptable, message);
        case L2TPMsg_ICCN:
            return ProcessControlConnectionPacket(L2TPEvent_ReceiveICCNAcceptable, L2TPEvent_ReceiveICCNUnacceptable, message);
        case L2TPMsg_CDN: return ProcessControlConnectionPacket(L2TPEvent_ReceiveCDN, L2TPEvent_ReceiveCDN, message);
        case L2TPMsg_Hello:
        case L2TPMsg_WEN:
        case L2TPMsg_SLI:
            frame->Release(false);
            mTunnelMgr.StartZLBAckTimer(true, tunnelID, sessionID);
            return OXAResult_L2TPControlPacketDone;
        case L2TPMsg_OCRQ:
        case L2TPMsg_OCRP:
        case L2TPMsg_OCCN:
            DARE_LOG(this, OXADiagKind_Warning, 0, "Incoming frame (%lu)  =>  %s packet (not currently implemented)",
                     Number(frame), L2TPMessageTypeName(static_cast<std::uint32_t>(type)));
            return OXAResult_Unimplemented;
        default:
            DARE_LOG(this, OXADiagKind_Warning, 0, "Incoming frame (%lu)  =>  Unknown L2TP packet type = %lu  (0x%.8lX)",
                     Number(frame), static_cast<unsigned long>(static_cast<std::uint32_t>(type)),
                     static_cast<unsigned long>(static_cast<std::uint32_t>(type)));
            return OXAResult_L2TPUnknownControlPacket;
    }
}

OXAResult OXABoxL2TP::ProcessControlConnectionPacket(std::uint32_t, std::uint32_t, L2TPFramingMgr&) {
    // The checks of the set-up and tear-down messages and the state machines they drive are not
    // there yet: such a message is counted (and so acknowledged) and discarded.
    return OXAResult_Unimplemented;
}

void OXABoxL2TP::ProcessAck(L2TPFramingMgr& message, L2TPTunnelItem& tunnel, std::uint16_t tunnelID,
                            std::uint16_t callID) {
    const std::uint16_t nr = message.GetNr();
    const unsigned long incoming = Number(message.GetFrame());
    OXAMutexLock lock(tunnel.GetTunnelLock());
    bool empty = false;
    {
        OXAMutexLock queue(tunnel.GetWaitQueueLock());
        empty = tunnel.GetSendWaitQueue().IsEmpty();
    }
    if (empty) {
        DARE_LOG(this, OXADiagKind_Whisper, 0,
                 "     Incoming frame (%lu)  =>  Since TX wait queue is empty, this frame Acks nothing", incoming);
        return;
    }
    for (;;) {
        DAREFrame* head = nullptr;
        unsigned long number = 0;
        std::uint32_t count = 0;
        std::uint16_t headNs = 0;
        bool acknowledged = false;
        {
            OXAMutexLock queue(tunnel.GetWaitQueueLock());
            OXAQueue& sent = tunnel.GetSendWaitQueue();
            head = static_cast<DAREFrame*>(sent.First());
            if (!head) break;
            number = Number(head);
            count = head->GetDeliveryCount();
            headNs = static_cast<std::uint16_t>(head->GetSequenceNumber());
            // Ns before Nr in 16-bit serial arithmetic.
            acknowledged = static_cast<std::int16_t>(static_cast<std::uint16_t>(nr - headNs)) > 0;
            if (acknowledged) sent.Remove(head);  // from here on it is this path's alone
        }
        DARE_LOG(this, OXADiagKind_Whisper, 0, "     Incoming frame (%lu)  =>  Nr = %u  =>  Ns of frame %lu in TX wait queue = %u",
                 incoming, static_cast<unsigned>(nr), number, static_cast<unsigned>(headNs));
        if (acknowledged) {
            DARE_LOG(this, OXADiagKind_Whisper, 0,
                     "     => Frame %lu (in the TX wait queue) has been Acknowledged, resources are being freed", number);
            mTunnelMgr.StartRetransmitTimer(false, 0, tunnelID, callID);
            head->Release(false);
            continue;
        }
        DARE_LOG(this, OXADiagKind_Whisper, 0,
                 "     => Frame %lu not yet Ack'd yet, starting Retransmit Timer (transmit count = %lu, tunnel = 0x.4lX, "
                 "session = 0x.4lX",
                 number, static_cast<unsigned long>(count));
        RetransmitTimerHelper(count, tunnelID, callID);
        break;
    }
    if (tunnel.GetBacklog().IsEmpty()) return;
    SendBacklog(tunnel);
    if (mTunnelMgr.GetRetransmitTimer().IsArmed()) return;
    std::uint32_t count = 0;
    {
        OXAMutexLock queue(tunnel.GetWaitQueueLock());
        if (auto* head = static_cast<DAREFrame*>(tunnel.GetSendWaitQueue().First())) count = head->GetDeliveryCount();
    }
    if (count) RetransmitTimerHelper(count, tunnelID, callID);
}

int OXABoxL2TP::OnPlaceFrameOnWaitQueue(DAREFrame* frame) {
    L2TPFramingMgr header(frame);
    const DAREControlThread* thread = frame ? frame->GetOwningThread() : nullptr;
    const bool sending = thread && thread->IsTransmitThread();
    L2TPTunnelMgr::TunnelPtr tunnel = mTunnelMgr.FindTunnel(header.GetTunnelID(), sending);
    if (!tunnel) {
        SetResult(OXAResult_GeneralError);
        return 0;
    }
    DAREStateMachine& machine = tunnel->GetStateMachine();
    if (machine.AddFrameToWaitQueue(frame, GetRXWindowSize(), tunnel->GetPeerRXWindowSize())) {
        DARE_LOG(this, OXADiagKind_Whisper, 0, "Frame %lu has been placed on the %s wait queue for the Tunnel with ID 0x%.4X",
                 Number(frame), sending ? "Send" : "Receive", static_cast<unsigned>(tunnel->GetLocalID()));
        SetResult(OXAResult_NoError);
        return 1;
    }
    const OXAResult failure = machine.GetResult();
    SetResult(failure);
    DiscardFrame(frame, failure);
    return 0;
}

// ---- the send path

OXAResult OXABoxL2TP::MakeDataMessage(DAREFrame* frame) {
    L2TPTunnelMgr::TunnelPtr tunnel = mTunnelMgr.FindTunnel(0);
    L2TPCallMgr::CallPtr call = tunnel ? tunnel->GetCallMgr().FindCall(0) : nullptr;
    if (!tunnel || !call) {
        DARE_LOG(this, OXADiagKind_Critical, 0, "OnProcessOutgoingFrame => %s object is NULL, skipping sending of upper-layer data",
                 tunnel ? "Call-Session" : "Tunnel");
        return OXAResult_InvalidObject;
    }
    if (tunnel->GetPeerID() == 0) {
        DARE_LOG(this, OXADiagKind_Critical, 0, "WARNING  =>  Peer Tunnel ID is 0...dropping outgoing packet");
        return OXAResult_L2TPBadTunnelID;
    }
    if (call->GetPeerID() == 0) {
        DARE_LOG(this, OXADiagKind_Critical, 0, "WARNING  =>  Peer Call-Session ID is 0..dropping outgoing packet");
        return OXAResult_L2TPBadSessionID;
    }
    const OXAResult open = mTunnelMgr.CheckSessionOpen(tunnel.get(), call->GetLocalID());
    if (open != OXAResult_NoError) return open;

    const bool sequencing = call->IsDataSequencing();
    const std::uint32_t header = sequencing ? kSequencedDataHeader : kDataHeader;
    if (frame->IsExternalData()) {
        // The bytes of the box above are copied once, behind the room for the header.
        const std::uint8_t* data = frame->GetDataPtr();
        const std::uint32_t length = frame->GetDataLen();
        frame->CopyData(nullptr, 0);
        if (!frame->SetDataAtOffset(header, data, length)) return OXAResult_OutOfMemory;
    } else if (!frame->ShiftDataRight(header)) {
        return OXAResult_OutOfMemory;
    }
    if (frame->GetDataLen() > 0xFFFF) return OXAResult_L2TPBadHeaderLen;
    L2TPFramingMgr message(frame);
    bool ok = message.SetField(0, sequencing ? kSequencedDataFlags : kDataFlags) &&
              message.SetLength(static_cast<std::uint16_t>(frame->GetDataLen())) &&
              message.SetTunnelID(tunnel->GetPeerID()) && message.SetSessionID(call->GetPeerID());
    if (ok && sequencing) {
        const std::uint16_t ns = call->TakeDataNs();
        frame->SetSequenceNumber(ns);
        ok = message.SetNs(ns) && message.SetNr(call->GetDataNr());
    }
    return ok ? OXAResult_NoError : message.GetResult();
}

int OXABoxL2TP::SendAndKeep(DAREFrame* frame) {
    L2TPFramingMgr header(frame);
    L2TPTunnelMgr::TunnelPtr tunnel = mTunnelMgr.FindTunnel(header.GetTunnelID(), true);
    if (!tunnel) {
        // Without its tunnel the frame cannot be kept: it is not sent either.
        DiscardFrame(frame, OXAResult_GeneralError);
        frame->SetPlaceOnWaitQueue(false);
        frame->Release(false);
        SetResult(OXAResult_GeneralError);
        return 1;
    }
    OXAMutexLock lock(tunnel->GetTunnelLock());
    bool room = false;
    {
        OXAMutexLock queue(tunnel->GetWaitQueueLock());
        room = tunnel->GetSendWaitQueue().GetCount() < tunnel->GetPeerRXWindowSize();
    }
    // A retransmission goes out at once: it left the queue to be sent again.
    const bool first = frame->GetDeliveryCount() <= 1;
    if (first && (!room || !tunnel->GetBacklog().IsEmpty())) {
        // Beyond the peer's window: the message waits, with its number, until acknowledgements
        // open the window; sending a later one first would leave the peer a gap.
        DARE_LOG(this, OXADiagKind_Whisper, 0,
                 "Frame %lu waits for the peer's receive window to open (Tunnel with ID 0x%.4X)", Number(frame),
                 static_cast<unsigned>(tunnel->GetLocalID()));
        frame->SetPlaceOnWaitQueue(false);
        tunnel->GetBacklog().PushBack(frame);
        SetResult(OXAResult_L2TPControlPacketDone);
        return 1;
    }
    // Sent before it is kept, under the tunnel's lock: no acknowledgement can free it while it
    // is on its way, and none can pass it by.
    const OXAResult sent = SendFrameToLowerOXABox(frame);
    frame->Release(false);
    SetResult(OxaFailed(sent) ? sent : OXAResult_L2TPControlPacketDone);
    return 1;
}

void OXABoxL2TP::SendBacklog(L2TPTunnelItem& tunnel) {
    // Under the tunnel lock.
    for (;;) {
        std::uint32_t waiting = 0;
        {
            OXAMutexLock queue(tunnel.GetWaitQueueLock());
            waiting = tunnel.GetSendWaitQueue().GetCount();
        }
        if (waiting >= tunnel.GetPeerRXWindowSize()) return;
        auto* frame = static_cast<DAREFrame*>(tunnel.GetBacklog().PopFront());
        if (!frame) return;
        L2TPFramingMgr message(frame);
        message.SetNr(tunnel.GetNr());  // what it acknowledges is what is known now
        DARE_LOG(this, OXADiagKind_Whisper, 0, "Frame %lu goes out now that the peer's receive window has room",
                 Number(frame));
        SendFrameToLowerOXABox(frame);
        frame->SetPlaceOnWaitQueue(true);
        frame->Release(false);
    }
}

int OXABoxL2TP::OnProcessOutgoingFrame(DAREFrame* frame) {
    OXAResult result = OXAResult_NoError;
    const bool data = frame->IsReceivedData();
    if (data) result = MakeDataMessage(frame);
    DumpFrame(frame);
    if (OxaFailed(result)) {
        DiscardFrame(frame, result);
        frame->Release(false);
        SetResult(result);
        return 1;
    }
    if (!data && frame->GetPlaceOnWaitQueue()) return SendAndKeep(frame);
    return 0;
}

std::uint32_t OXABoxL2TP::RetransmitDelay(std::uint32_t transmitCount) {
    switch (transmitCount) {
        case 0: return 10000;
        case 1: return 2000;
        case 2: return 3000;
        case 3: return 5000;
        default: return 8000;
    }
}

void OXABoxL2TP::RetransmitTimerHelper(std::uint32_t transmitCount, std::uint16_t tunnelID, std::uint16_t callID) {
    if (transmitCount == 0)
        DARE_LOG(this, OXADiagKind_Critical, 0, "RetransmitTimerHelper => Transmit count on frame should never be 0 here.");
    mTunnelMgr.StartRetransmitTimer(true, RetransmitDelay(transmitCount), tunnelID, callID);
}

OXAResult OXABoxL2TP::SendFrame(L2TPFramingMgr& message, bool makePending, bool needsAck, std::uint16_t tunnelID,
                                std::uint16_t callID) {
    OXAMutexLock send(mSendLock);
    DARETxThread* tx = GetTxThread();
    DAREFrame* frame = message.GetFrame();
    if (!tx || !frame) return OXAResult_InvalidObject;
    OXAMutexLock receive(tx->GetReceiveLock());
    L2TPTunnelMgr::TunnelPtr tunnel = mTunnelMgr.FindTunnel(tunnelID);
    if (tunnel) tunnel->GetTunnelLock().Lock();
    if (makePending) tx->SetPendingFrame(frame);
    mTunnelMgr.StartZLBAckTimer(false, tunnelID, callID);  // the message carries the current Nr
    // Read before the delivery: an acknowledgement may free the frame once it is out.
    const std::uint32_t count = frame->GetDeliveryCount() + 1;
    const OXAResult result = tx->DeliverPendingFrame(needsAck);
    if (needsAck) RetransmitTimerHelper(count, tunnelID, callID);
    if (tunnel) tunnel->GetTunnelLock().Unlock();
    return result;
}

// ---- control messages

OXAResult OXABoxL2TP::SendZLBAck(std::uint16_t tunnelID) { return SendControlConnectionPacket(L2TPMsg_ZLB, tunnelID, 0); }

OXAResult OXABoxL2TP::SendHello(std::uint16_t tunnelID) {
    const OXAResult result = SendControlConnectionPacket(L2TPMsg_Hello, tunnelID, 0);
    if (OxaFailed(result)) DARE_LOG(this, OXADiagKind_DiagResult, result, "OXABoxL2TP::SendHello()");
    return result;
}

OXAResult OXABoxL2TP::SendControlConnectionPacket(std::uint32_t messageType, std::uint16_t tunnelID,
                                                  std::uint16_t callID) {
    // The messages of tunnel and call set-up and tear-down are not there yet.
    if (messageType != L2TPMsg_ZLB && messageType != L2TPMsg_Hello) return OXAResult_Unimplemented;

    OXAMutexLock send(mSendLock);
    L2TPTunnelMgr::TunnelPtr tunnel = mTunnelMgr.FindTunnel(tunnelID);
    if (!tunnel) {
        DARE_LOG(this, OXADiagKind_Critical, 0,
                 "OXABoxL2TP::SendControlConnectionPacket() => Can't send Control packet, Tunnel is NULL");
        return OXAResult_InvalidObject;
    }
    L2TPCallMgr::CallPtr call = tunnel->GetCallMgr().FindCall(callID);
    const bool zlb = messageType == L2TPMsg_ZLB;
    // A ZLB leaves the retransmission of what waits for acknowledgement running; any other
    // message starts it anew for itself.
    if (!zlb) mTunnelMgr.StartRetransmitTimer(false, 0, tunnelID, callID);

    DARETxThread* tx = GetTxThread();
    if (!tx) return OXAResult_InvalidObject;
    // From the first byte to the delivery: no data write may share the frame.
    OXAMutexLock receive(tx->GetReceiveLock());
    DAREFrame* frame = tx->GetPendingFrame();
    if (!frame) return OXAResult_ObjectNotOpen;
    frame->CopyData(nullptr, 0);
    frame->SetReceivedData(false);
    frame->SetPlaceOnWaitQueue(false);

    L2TPFramingMgr message(frame);
    const std::uint32_t ns = tunnel->TakeNs();
    bool ok = message.SetField(0, 0) && message.SetVersion() && message.SetFlags(true, L2TPFramingMgr::kControlFlags) &&
              message.SetTunnelID(tunnel->GetPeerID()) &&
              message.SetSessionID(zlb && call ? call->GetPeerID() : 0) && message.SetNs(static_cast<std::uint16_t>(ns)) &&
              message.SetNr(tunnel->GetNr());
    frame->SetSequenceNumber(ns);
    if (zlb) {
        tunnel->GiveBackNs();  // a ZLB consumes no number
    } else if (ok && !message.AddAVP(L2TPAttr_MessageType, L2TPAvPair::kMandatory, messageType, 2)) {
        DARE_LOG(this, OXADiagKind_Critical, 0, "Could not create the '%s' AVP...TX packet will be discarded",
                 L2TPAttributeName(L2TPAttr_MessageType));
        tunnel->GiveBackNs();
        return OXAResult_L2TPUnableToCreateAVP;
    }
    if (!ok || !message.WriteAVPs()) {
        if (!zlb) tunnel->GiveBackNs();
        return OxaFailed(message.GetResult()) ? message.GetResult() : OXAResult_GeneralError;
    }
    message.SetLength(static_cast<std::uint16_t>(frame->GetDataLen()));
    const OXAResult result = SendFrame(message, false, !zlb, tunnelID, callID);
    if (call) call->SetAckPending(false);
    tunnel->SetAckPending(false);
    return result;
}

// ---- frame diagnostics

void OXABoxL2TP::DumpAVP(const char* direction, unsigned long number, unsigned long index, L2TPAvPair& avp) {
    const std::uint16_t type = avp.GetAttributeType();
    const char* name = L2TPAttributeName(type);
    DARE_LOG(this, OXADiagKind_Whisper, 0, "     %s frame (%lu)  =>  AVP %lu = %s  (Mandatory = %s, Hidden = %s)", direction,
             number, index, name, avp.IsMandatory() ? "Yes" : "No", avp.IsHidden() ? "Yes" : "No");
    DARE_LOG(this, OXADiagKind_Whisper, 0, "     %s frame (%lu)  =>       Length = %lu bytes, Vendor ID = 0x%X", direction,
             number, static_cast<unsigned long>(avp.GetLength()), static_cast<unsigned>(avp.GetVendorID()));
    // A value that travelled hidden, and the values of the tunnel authentication, stay out of
    // the log: together they would let a reader test guesses of the tunnel secret.
    if (avp.IsHidden() || type == L2TPAttr_Challenge || type == L2TPAttr_ChallengeResponse) {
        DARE_LOG(this, OXADiagKind_Whisper, 0, "     %s frame (%lu)  =>       %s = (not shown)", direction, number, name);
        return;
    }
    const std::uint32_t length = avp.GetValueLength();
    switch (type) {
        case 0: case 2: case 6: case 9: case 10: case 14: {
            std::uint16_t value = 0;
            if (length != 2 || !avp.GetValue(&value, 2)) break;
            DARE_LOG(this, OXADiagKind_Whisper, 0, "     %s frame (%lu)  =>       %s = %u  (0x%.4X)", direction, number, name,
                     static_cast<unsigned>(value), static_cast<unsigned>(value));
            return;
        }
        case 3: case 4: case 15: case 16: case 17: case 18: case 19: case 24: case 25: case 38: {
            std::uint32_t value = 0;
            if (length != 4 || !avp.GetValue(&value, 4)) break;
            DARE_LOG(this, OXADiagKind_Whisper, 0, "     %s frame (%lu)  =>       %s = %lu  (0x%.8lX)", direction, number,
                     name, static_cast<unsigned long>(value), static_cast<unsigned long>(value));
            return;
        }
        case 7: case 8: case 21: case 22: case 23:
            DARE_LOG(this, OXADiagKind_Whisper, 0, "     %s frame (%lu)  =>       %s = '%.*s'", direction, number, name,
                     static_cast<int>(length), length ? reinterpret_cast<const char*>(avp.GetValuePtr()) : "");
            return;
        case 39: DARE_LOG(this, OXADiagKind_Whisper, 0, "     %s frame (%lu)  =>       %s", direction, number, name); return;
        case 29: case 30: case 31: case 32: case 33: case 34: case 35:
            DARE_LOG(this, OXADiagKind_Critical, 0, "     %s frame (%lu)  =>       Unsupported L2TP Attribute Type passed = %s",
                     direction, number, name);
            return;
        default:
            if (type == 20 || (type >= 40 && type <= 45) || type > 46) {
                DARE_LOG(this, OXADiagKind_Critical, 0,
                         "     %s frame (%lu)  =>       Unknown L2TP Attribute Type passed = %u (0x%.4X)", direction, number,
                         static_cast<unsigned>(type), static_cast<unsigned>(type));
                return;
            }
            {
                OXADynamicBuffer hex(OXADynamicBuffer::kMinimumStep, false);
                hex.SetHexDump(avp.GetValuePtr(), length);
                DARE_LOG(this, OXADiagKind_Whisper, 0, "     %s frame (%lu)  =>       %s = '%s'", direction, number, name,
                         length ? reinterpret_cast<const char*>(hex.GetDataPtr()) : "");
            }
            return;
    }
    DARE_LOG(this, OXADiagKind_Whisper, 0, "     %s frame (%lu)  =>       ERROR: Failed to get attribute value", direction,
             number);
}

void OXABoxL2TP::DumpFrame(DAREFrame* frame) {
    if (!IsFrameDiagsEnabled() || !frame || !frame->GetOwningThread()) return;
    const char* direction = Direction(frame);
    const unsigned long number = Number(frame);
    if (OxaFailed(frame->GetResult())) {
        DARE_LOG(this, OXADiagKind_Whisper, 0, "     %s frame (%lu)  =>       Packet invalid, reason = %s", direction, number,
                 OxaResultName(frame->GetResult()));
        return;
    }
    L2TPFramingMgr message(frame);
    if (!message.IsHeaderValid()) {
        DARE_LOG(this, OXADiagKind_Whisper, 0, "     %s frame (%lu)  =>       L2TP header invalid, reason = %s", direction,
                 number, OxaResultName(message.GetResult()));
        return;
    }
    const bool control = message.IsControl();
    if (control && !message.ReadAVPs()) {
        DARE_LOG(this, OXADiagKind_Whisper, 0, "ERROR: Failed to read AVPs from frame %lu", number);
        return;
    }
    char kind[64];
    if (control)
        std::snprintf(kind, sizeof kind, ": %s",
                      L2TPMessageTypeName(static_cast<std::uint32_t>(message.GetMessageType())));
    else
        kind[0] = '\0';
    DARE_LOG(this, OXADiagKind_Whisper, 0, "     %s frame (%lu)  =>  %s packet%s  =>  seq-num:%u  =>  tx-count:%u", direction,
             number, control ? "Control" : "Data", kind, static_cast<unsigned>(frame->GetSequenceNumber() & 0xFFFFu),
             static_cast<unsigned>(frame->GetDeliveryCount()));
    char length[64];
    std::snprintf(length, sizeof length, message.HasLength() ? "Length = %lu bytes, " : "Length (field not present) = %lu bytes, ",
                  static_cast<unsigned long>(frame->GetDataLen()));
    DARE_LOG(this, OXADiagKind_Whisper, 0, "     %s frame (%lu)  =>  %sTunnel ID = 0x%X, Session ID = 0x%X", direction, number,
             length, static_cast<unsigned>(message.GetTunnelID()), static_cast<unsigned>(message.GetSessionID()));
    const bool sequence = message.HasSequence();
    const bool offset = message.HasOffset();
    if (sequence || offset) {
        char fields[96] = "";
        int used = 0;
        if (sequence)
            used = std::snprintf(fields, sizeof fields, "Nr = %lu, Ns = %lu", static_cast<unsigned long>(message.GetNr()),
                                 static_cast<unsigned long>(message.GetNs()));
        if (offset && used >= 0 && static_cast<std::size_t>(used) < sizeof fields)
            std::snprintf(fields + used, sizeof fields - static_cast<std::size_t>(used), "%sOffset = %lu bytes",
                          sequence ? ", " : "", static_cast<unsigned long>(message.GetOffsetSize()));
        DARE_LOG(this, OXADiagKind_Whisper, 0, "     %s frame (%lu)  =>       %s", direction, number, fields);
    }
    const std::uint16_t count = message.GetAVPCount();
    for (std::uint16_t i = 0; i < count; ++i)
        if (L2TPAvPair* avp = message.GetAVPAt(i)) DumpAVP(direction, number, static_cast<unsigned long>(i) + 1, *avp);
}
