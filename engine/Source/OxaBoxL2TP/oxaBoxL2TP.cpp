/*
 * Implements L2TP (RFC 2661) as one layer of a box stack, at the LAC or the LNS end. Received
 * frames pass the tunnel and call lookup, header and sequence checks, then DispatchIncomingFrame,
 * which strips data for the box above and turns control messages into state machine events. The
 * machines follow the phase tables near the end and come back through OnStateMachineAction, which
 * builds and sends the answers. Numbered control messages are kept until the peer's Nr covers
 * them. Locks are taken in the order mSendLock, the transmit thread's receive lock, tunnel lock,
 * wait queue lock.
 */
#include "OxaBoxL2TP/oxaBoxL2TP.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iterator>
#include <new>
#include <string>
#include <string.h>

#include "MD5Digest.h"
#include "oxaConduit.h"
#include "oxaCore.h"
#include "oxaLog.h"
#include "oxaNames.h"
#include "oxaPlatform.h"
#include "oxaRegistry.h"
#include "platform/random/random.h"

OXA_BOX_FACTORY(OXABoxType_L2TP, OXABoxL2TP);

namespace {

// The first header word of a data message without numbers. The control bit stays clear, which is
// how the peer tells it from a control message. MakeDataMessage writes a length into every data
// header, so the length flag belongs to both variants.
constexpr std::uint16_t kDataFlags = L2TPFramingMgr::kFlagLength | L2TPFramingMgr::kVersion;
// Goes with kSequencedDataHeader as the room reserved in front of the payload: the flag tells the
// reader that Ns and Nr follow, so flag and header size must be chosen from the same decision.
constexpr std::uint16_t kSequencedDataFlags = kDataFlags | L2TPFramingMgr::kFlagSequence;

// Judged by the thread that owns the frame, not by its contents. A null frame, or one without an
// owning thread, counts as incoming.
const char* Direction(const DAREFrame* frame) {
    const DAREControlThread* thread = frame ? frame->GetOwningThread() : nullptr;
    return thread && thread->IsTransmitThread() ? "Outgoing" : "Incoming";
}

// A null frame gives 0, so that log lines need no check of their own.
unsigned long Number(const DAREFrame* frame) { return frame ? static_cast<unsigned long>(frame->GetFrameNumber()) : 0; }

// The box whose receive path (a frame from below, a timer expiry) runs on this thread.
thread_local const OXABoxL2TP* t_receivingBox = nullptr;

// The events posted on this thread while a machine's actions run, and how deep that is.
struct PostedEvent {
    std::shared_ptr<L2TPSessionItem> item;  // kept until its event ran
    std::uint32_t event;
    std::uint32_t value;
};
// Both are per thread and need no lock. PostEvent raises the depth only in its outermost call, so
// it is 0 or 1; while it is 1, further events go to t_posted.
thread_local int t_postDepth = 0;
thread_local std::deque<PostedEvent> t_posted;

// Marks this thread as being on the box's receive path while the scope lives, which
// OnReceivePath() reads. The former value is put back rather than cleared, so a scope nested in
// another one, of this box or a different one, leaves the outer mark as it was.
class ReceivePathScope {
public:
    explicit ReceivePathScope(const OXABoxL2TP* box) : m_previous(t_receivingBox) { t_receivingBox = box; }
    ~ReceivePathScope() { t_receivingBox = m_previous; }
    ReceivePathScope(const ReceivePathScope&) = delete;
    ReceivePathScope& operator=(const ReceivePathScope&) = delete;

private:
    const OXABoxL2TP* m_previous;
};

}  // namespace

OXABoxL2TP::OXABoxL2TP(OXAConduit* conduit) : OXABoxDARE(OXABoxType_L2TP, conduit) {}

OXABoxL2TP::~OXABoxL2TP() {
    // No frame or expiry of the control threads may reach the box while its parts go.
    if (DARERxThread* rx = GetRxThread()) rx->Terminate();
    if (DARETxThread* tx = GetTxThread()) tx->Terminate();
    if (mTunnelMgr.GetOwner()) mTunnelMgr.Terminate();
    // explicit_bzero, because a plain memset on a member of an object about to end may be removed
    // by the optimizer, and the secret would stay in memory.
    explicit_bzero(mChapSecret, sizeof mChapSecret);
}

const char* OXABoxL2TP::GetClassName() const { return "OXABoxL2TP"; }

// Hands out the array itself, not a copy. The checks here look only at its first byte, to learn
// whether a secret is configured; ComputeChapResponse, which needs the whole text, copies it under
// mTextLock instead.
const char* OXABoxL2TP::GetTunnelSecret() { return mChapSecret; }

std::uint32_t OXABoxL2TP::GetDiagKind() { return IsNetworkServer() ? OXADiagKind_L2TPLNS : OXADiagKind_L2TPLAC; }

// The scope makes OnReceivePath() true for whatever the expiry sets off. A clean-up that follows
// from it then does not wait for acknowledgements which this very thread would have to receive.
void OXABoxL2TP::OnTimerExpired(DARETimer* timer) {
    ReceivePathScope scope(this);
    if (GetOwner()) mTunnelMgr.TimerExpired(timer);
}

// Only writes the log line. The frame is still there afterwards, and whoever calls this decides
// about its release.
void OXABoxL2TP::DiscardFrame(DAREFrame* frame, OXAResult result) {
    DARE_LOG(this, OXADiagKind_Warning, 0, "Discarding frame %lu (%s)  =>  Reason = %s", Number(frame), Direction(frame),
             OxaResultName(result));
}

// Places ns relative to sr, the next number expected, in 16-bit arithmetic that survives the wrap.
// With sr 0xFFFE and a window of 4, ns 0x0001 has distance 3 and is Within; ns 0xFFFD has distance
// 0xFFFF, negative as a signed number, and is Before; ns 0x0002 has distance 4 and is Beyond.
OXABoxL2TP::Window OXABoxL2TP::IsInReceiveWindow(std::uint16_t ns, std::uint16_t sr, std::uint32_t windowSize) {
    const auto distance = static_cast<std::uint16_t>(ns - sr);
    // Half the number space lies ahead, half behind.
    const std::uint32_t ahead = windowSize < 0x8000u ? windowSize : 0x8000u;
    // Tested first, so the sign test below only sees numbers outside the window. A window size of
    // 0 takes nothing: even ns equal to sr, with distance 0, comes out as Beyond.
    if (distance < ahead) return Window::Within;
    if (static_cast<std::int16_t>(distance) < 0) return Window::Before;
    return Window::Beyond;
}

// ---- the receive path

bool OXABoxL2TP::IsQueuedForReceive(L2TPTunnelItem& tunnel, std::uint32_t count) {
    // The lock covers the whole walk, since the frames are links of the list and another thread
    // may remove one. The comparison uses the 32-bit count, so a number from before a 16-bit wrap
    // is not taken for its namesake after it.
    OXAMutexLock lock(tunnel.GetWaitQueueLock());
    OXAQueue& queue = tunnel.GetReceiveWaitQueue();
    for (OXAQueueItem* item = queue.First(); item; item = queue.Next(item))
        if (static_cast<DAREFrame*>(item)->GetSequenceNumber() == count) return true;
    return false;
}

// Unlinks the frame with the given 32-bit count and hands it to the caller, who must see to its
// release. Null means that the number has not arrived yet, even if later ones are waiting.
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

// Entry point for frames from the box below. Returns 0 for data whose header has been stripped,
// which goes on to the box above, and 1 for a frame that is finished with here: consumed, queued
// or refused. The local shared pointers keep the tunnel and call alive while the frame is handled,
// even if handling it ends them.
int OXABoxL2TP::OnProcessIncomingFrame(DAREFrame* frame) {
    ReceivePathScope scope(this);
    L2TPFramingMgr header(frame);
    const bool control = header.IsControl();
    const bool sequenced = control || header.HasSequence();
    const std::uint16_t tunnelID = header.GetTunnelID();
    const std::uint16_t sessionID = header.GetSessionID();
    // Without sequence fields the header has no Ns to read. The 0 used then is only a filler, and
    // `sequenced` decides whether it is looked at as a number.
    const std::uint16_t ns = sequenced ? header.GetNs() : 0;
    L2TPTunnelMgr::TunnelPtr tunnel = mTunnelMgr.FindTunnel(tunnelID);
    // The tunnel that waits for its SCCRQ has been named to no peer yet: a message for its ID
    // (16 bits, which anyone may guess) is one for an unknown tunnel, and must not move its
    // numbers, get an acknowledgement or start its Hello.
    if (tunnel && tunnelID != 0 && tunnel == mTunnelMgr.GetPendingTunnel()) tunnel = nullptr;
    // Session ID 0 names the tunnel itself, and the call manager's current call only to us: a
    // data message for it is one for no call, or anyone who had the tunnel's ID would need no
    // call's ID to write into the call.
    L2TPCallMgr::CallPtr call =
        tunnel && (control || sessionID != 0) ? tunnel->GetCallMgr().FindCall(sessionID) : nullptr;

    OXAResult result = OXAResult_NoError;
    // Only what the sequence check of a known tunnel takes pushes the next Hello out: a frame
    // that it refuses (outside the window, a duplicate, a ZLB not in the window) may come from
    // anyone, and a stream of them would hide a peer that is gone.
    bool counts = false;
    bool logged = true;   // a frame that is refused is logged with the reason, unless it is only counted
    // A control message whose session ID names no call still goes on. Its number belongs to the
    // tunnel's sequence and has to be counted, or the tunnel would wait for it for good;
    // ProcessControlConnectionPacket drops it later, once it had its turn.
    if (!tunnel || (!control && !call)) {
        logged = tunnel ? NoteStrayFrame(kStrayCall, frame, "Call-Session ID", sessionID)
                        : NoteStrayFrame(kStrayTunnel, frame, "Tunnel ID", tunnelID);
        if (logged)
            DARE_LOG(this, OXADiagKind_Critical, 0,
                     "     Incoming frame (%lu)  =>  Frame header contained invalid %s ID of 0x%.4X, no such local ID exists",
                     Number(frame), tunnel ? "Call-Session" : "Tunnel",
                     static_cast<unsigned>(tunnel ? sessionID : tunnelID));
        result = tunnel ? OXAResult_L2TPBadSessionID : OXAResult_L2TPBadTunnelID;
    } else if (!header.IsHeaderValid()) {
        result = header.GetResult();
    } else {
        // Control frames get the 32-bit count by which the wait queues are ordered and searched.
        // Data is not held on those queues, so its plain 16-bit Ns is enough.
        frame->SetSequenceNumber(control ? tunnel->ReceivedCount(ns) : ns);
        if (!control) {
            // The call follows the peer: once its data arrives with or without numbers, our own
            // data does the same, because MakeDataMessage reads this same flag.
            if (call->IsDataSequencing() != sequenced) call->SetDataSequencing(sequenced);
            result = sequenced ? ReceiveSequencedData(frame, *call, ns) : ProcessFrameNow(frame);
            counts = result != OXAResult_L2TPPacketNotInRxWindow;  // older data is dropped
        } else if (!header.ReadAVPs()) {
            result = header.GetResult();
        } else if (tunnelID == 0) {
            // Anyone can send to tunnel 0: what is refused there must not count as received.
            counts = ReceiveOnTunnelZero(frame, header, *tunnel, ns, &result, &logged);
        } else {
            counts = ReceiveSequenced(frame, header, *tunnel, call.get(), control, ns, &result);
        }
    }

    // A tunnel that the frame ended (an attempt that was refused) gets no Hello.
    if (counts && mTunnelMgr.FindTunnel(tunnelID)) {
        // A period of 0 switches the Hello off. The setting is read at each start, so a change
        // made while the box is open takes effect with the next frame that counts.
        const std::uint32_t hello = GetHelloTimer();
        if (hello != 0) mTunnelMgr.StartHelloTimer(true, tunnelID, hello);
    }
    // A real failure leaves the frame with this method, which must free it.
    // OXAResult_L2TPControlPacketDone says that it was released or queued further down already, so
    // releasing it here would be a second time.
    if (OxaFailed(result) && result != OXAResult_L2TPControlPacketDone) {
        if (logged) DiscardFrame(frame, result);
        frame->Release(false);
    }
    SetResult(result);
    return result != OXAResult_NoError ? 1 : 0;
}

namespace {

const char* StrayKindText(std::uint32_t kind) {
    switch (kind) {
        case OXABoxL2TP::kStrayTunnel: return "frames for no tunnel";
        case OXABoxL2TP::kStrayCall: return "frames for no call";
        case OXABoxL2TP::kReplacingSCCRQ: return "SCCRQs of another tunnel of the peer";
        default: return "SCCRQs for which no tunnel waits";
    }
}

// What became of each frame of the kind.
const char* StrayKindFate(std::uint32_t kind) {
    return kind == OXABoxL2TP::kReplacingSCCRQ ? "each in the place of the attempt before it" : "each dropped without reply";
}

}  // namespace

// Counts the frame and tells the caller whether to write its own full line about it. That is so
// for the first frame of a burst. A stream that goes on without a pause is summed up here and
// gives false, and the size of a finished burst is told when the next one begins. The last burst
// has no successor, which is why OnProtocolClose reports the totals.
bool OXABoxL2TP::NoteStrayFrame(StrayKind kind, const DAREFrame* frame, const char* named, std::uint16_t id) {
    const OXABurst::Event event = mStrayFrames[kind].Count(OXABurst::Now());
    if (event.goesOn) {
        // A stream that never pauses: one line for each stretch of it, which names this frame
        // as the first line of a burst would.
        DARE_LOG(this, OXADiagKind_Warning, 0,
                 "     Incoming frame (%lu)  =>  %lu %s in the %lu s before this one, %s; this one names %s 0x%.4X",
                 Number(frame), static_cast<unsigned long>(event.ended), StrayKindText(kind),
                 static_cast<unsigned long>(event.lastedMs / 1000), StrayKindFate(kind), named,
                 static_cast<unsigned>(id));
        return false;
    }
    if (event.ended != 0)
        DARE_LOG(this, OXADiagKind_Warning, 0, "     Incoming frames  =>  The burst of %s before this one held %lu, %s",
                 StrayKindText(kind), static_cast<unsigned long>(event.ended), StrayKindFate(kind));
    return event.first;
}

OXAResult OXABoxL2TP::ReceiveSequencedData(DAREFrame* frame, L2TPCallItem& call, std::uint16_t ns) {
    // Data is passed up in the order it comes, never held back: a message older than the one
    // expected is dropped, and its Nr acknowledges nothing of the control channel.
    const std::uint16_t nr = call.GetDataNr();
    // The signed 16-bit difference tells newer from older across the wrap. With nr 0xFFFF, ns
    // 0x0001 gives 2: it is passed up and 0x0002 is expected next, the gap simply being skipped.
    // With the same nr, ns 0xFFFE gives -1 and is dropped.
    if (static_cast<std::int16_t>(static_cast<std::uint16_t>(ns - nr)) >= 0) {
        call.SetDataNr(static_cast<std::uint16_t>(ns + 1));
        return ProcessFrameNow(frame);
    }
    DARE_LOG(this, OXADiagKind_Whisper, 0,
             "     Incoming frame (%lu)  =>  Data frame (Ns = %lu) is older than the next expected (Nr = %lu) and is "
             "dropped",
             Number(frame), static_cast<unsigned long>(ns), static_cast<unsigned long>(nr));
    // This result leaves the frame with OnProcessIncomingFrame, which logs and releases it and
    // does not let it push the Hello out. ProcessFrameNow's refusals are different: they come back
    // with the frame released already.
    return OXAResult_L2TPPacketNotInRxWindow;
}

// Runs the control channel's sequence check for a known tunnel. The return value says whether the
// frame counts as a sign of life for the Hello timer. When *result is
// OXAResult_L2TPControlPacketDone the frame has been released or queued; with any other result the
// caller still owns it.
bool OXABoxL2TP::ReceiveSequenced(DAREFrame* frame, L2TPFramingMgr& header, L2TPTunnelItem& tunnel, L2TPCallItem*,
                                  bool, std::uint16_t ns, OXAResult* result) {
    const std::uint16_t tunnelID = header.GetTunnelID();
    const std::uint16_t sessionID = header.GetSessionID();
    const std::uint16_t sr = tunnel.GetNr();
    const Window window = IsInReceiveWindow(ns, sr, GetRXWindowSize());
    const unsigned long number = Number(frame);

    // A ZLB uses up no number: its Ns is the one the peer's next real message will have. It must
    // therefore never advance Nr, and all that is taken from it is its Nr.
    if (header.GetMessageType() == L2TPMsg_ZLB) {
        if (window != Window::Within) {
            DARE_LOG(this, OXADiagKind_Whisper, 0,
                     "     Incoming frame (%lu)  =>  Frame is a ZLB Ack that is NOT within the receive window", number);
            *result = OXAResult_L2TPPacketNotInRxWindow;
            return false;
        }
        DARE_LOG(this, OXADiagKind_Whisper, 0,
                 "     Incoming frame (%lu)  =>  Frame is a ZLB Ack that is within the receive window", number);
        ProcessAck(header, tunnel, tunnelID, sessionID);
        frame->Release(false);
        *result = OXAResult_L2TPControlPacketDone;
        return true;
    }

    switch (window) {
        case Window::Within: {
            // Comes before the checks for duplicates and gaps, because the Nr in the header
            // acknowledges our messages whatever becomes of the frame that carries it.
            ProcessAck(header, tunnel, tunnelID, sessionID);
            const std::uint32_t count = frame->GetSequenceNumber();
            // Inside the window only a frame that still waits can repeat. One that was processed
            // has a number below Nr and comes out as Window::Before.
            if (IsQueuedForReceive(tunnel, count)) {
                DARE_LOG(this, OXADiagKind_Whisper, 0,
                         "     Incoming frame (%lu)  =>  Frame is a duplicate of one already waiting in the Receive Queue",
                         number);
                *result = OXAResult_L2TPDuplicatePacket;
                return false;
            }
            // A gap: with 5 expected, a frame numbered 7 waits until 5 and 6 have been processed.
            // Nr stays at 5 meanwhile, so the peer is told nothing about 7 and will send the
            // missing ones again.
            if (count != tunnel.GetNrCount()) {
                DARE_LOG(this, OXADiagKind_Whisper, 0,
                         "     Incoming frame (%lu)  =>  Frame is within the receive window (Ns = %lu), but is not the "
                         "next expected frame (Sr = %lu)  =>  Putting on wait queue",
                         number, static_cast<unsigned long>(ns), static_cast<unsigned long>(sr));
                // It outlives the block of the box below that it was read from.
                frame->MakeDataOwned();
                // With this flag set, the Release that follows puts the frame on the receive wait
                // queue, by way of OnPlaceFrameOnWaitQueue, instead of giving it up.
                frame->SetPlaceOnWaitQueue(true);
                frame->Release(false);
                *result = OXAResult_L2TPControlPacketDone;
                return true;
            }
            DARE_LOG(this, OXADiagKind_Whisper, 0,
                     "     Incoming frame (%lu)  =>  This is the next expected frame (Ns = %lu), processing now", number,
                     static_cast<unsigned long>(ns));
            // Processes the expected frame and then each queued one that has become the next. With
            // 5 expected and 6 and 7 waiting, the arrival of 5 makes the loop process 5, 6 and 7
            // in order and leaves Nr at 8, and one acknowledgement serves all three.
            DAREFrame* current = frame;
            for (;;) {
                // Advanced before the frame is processed, so that a reply sent by its actions
                // carries an Nr which covers this frame already.
                tunnel.AdvanceNr();
                bool last = false;
                bool empty = false;
                {
                    OXAMutexLock lock(tunnel.GetWaitQueueLock());
                    empty = tunnel.GetReceiveWaitQueue().IsEmpty();
                }
                // With nothing left to follow, the acknowledgement is scheduled before the frame
                // is processed. A reply sent during the processing then stops the timer again,
                // since it carries the Nr itself; started afterwards, the timer would send a ZLB
                // for something already acknowledged.
                if (empty) {
                    DARE_LOG(this, OXADiagKind_Whisper, 0,
                             "     Incoming frame (%lu)  =>  RX wait queue is empty, starting ZLB Ack timer",
                             Number(current));
                    mTunnelMgr.StartZLBAckTimer(true, tunnelID, sessionID);
                    last = true;
                }
                // Number and Ns are read now because the frame may be gone once it has been
                // processed; the log line further down still needs them.
                const unsigned long processed = Number(current);
                const auto processedNs = static_cast<std::uint16_t>(current->GetSequenceNumber());
                *result = ProcessFrameNow(current);
                if (last) break;
                // Null with a queue that is not empty means that the next number is still missing.
                // The frames left wait for it, and what has been processed so far is acknowledged
                // below.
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
            return true;
        }
        case Window::Before:
            DARE_LOG(this, OXADiagKind_Whisper, 0,
                     "     Incoming frame (%lu)  =>  Frame occurs before the RX window and will be re-Ack'd", number);
            // The peer repeats a message when our acknowledgement has not reached it. The message
            // was processed the first time and must not run again, but without a new
            // acknowledgement the peer would go on repeating it.
            mTunnelMgr.StartZLBAckTimer(true, tunnelID, sessionID);
            frame->Release(false);
            *result = OXAResult_L2TPControlPacketDone;
            return false;  // only acknowledged again: half the numbers lie before the window
        case Window::Beyond:
        default:
            DARE_LOG(this, OXADiagKind_Whisper, 0, "     Incoming frame (%lu)  =>  Frame is NOT within the receive window",
                     number);
            *result = OXAResult_L2TPPacketNotInRxWindow;
            return false;
    }
}

// Runs a frame whose turn has come and settles its ownership. A refusal is logged and the frame
// released here, and the result becomes OXAResult_L2TPControlPacketDone so that no caller releases
// it again. Only after OXAResult_NoError, which data gives, does the frame still belong to the
// caller.
OXAResult OXABoxL2TP::ProcessFrameNow(DAREFrame* frame) {
    const OXAResult result = DispatchIncomingFrame(frame);
    if (result == OXAResult_NoError || result == OXAResult_L2TPControlPacketDone) return result;
    DiscardFrame(frame, result);
    frame->Release(false);
    return OXAResult_L2TPControlPacketDone;
}

// Handles what is sent to tunnel ID 0, where a sender that knows no ID of ours has to begin.
// `tunnel` is what FindTunnel(0) gave: the waiting tunnel, or the one that an earlier SCCRQ took
// or that this box opened itself. Returns whether the frame counts for the Hello; *logged becomes
// false when a refusal was merely counted and needs no line of its own.
bool OXABoxL2TP::ReceiveOnTunnelZero(DAREFrame* frame, L2TPFramingMgr& header, L2TPTunnelItem& tunnel,
                                     std::uint16_t ns, OXAResult* result, bool* logged) {
    const unsigned long number = Number(frame);
    const std::int32_t type = header.GetMessageType();
    if (type != L2TPMsg_SCCRQ) {
        *logged = NoteStrayFrame(kStrayTunnel, frame, "Tunnel ID", 0);
        if (*logged)
            DARE_LOG(this, OXADiagKind_Critical, 0,
                     "     Incoming frame (%lu)  =>  L2TP header contained an invalid tunnel ID of 0x%.4X in an L2TP %s "
                     "packet",
                     number, 0u, L2TPMessageTypeName(static_cast<std::uint32_t>(type)));
        *result = OXAResult_L2TPBadTunnelID;
        return false;
    }
    if (ReplacesAttempt(header, tunnel, ns)) {
        // The peer begins another tunnel: the one it does not go on with is given up now, so
        // that the new one is answered at once, not once that one's retransmissions are over.
        // Anyone may send such SCCRQs by the thousand: a stream of them is told once a burst.
        const std::uint16_t assigned = header.GetAVPWord(L2TPAttr_AssignedTunnelID, 0);
        if (NoteStrayFrame(kReplacingSCCRQ, frame, "Assigned Tunnel ID", assigned))
            DARE_LOG(this, OXADiagKind_Warning, 0,
                     "     Incoming frame (%lu)  =>  SCCRQ of another tunnel of the peer (Assigned Tunnel ID 0x%.4X) takes "
                     "the place of tunnel 0x%.4X, which waits for its SCCCN",
                     number, static_cast<unsigned>(assigned), static_cast<unsigned>(tunnel.GetLocalID()));
        // WaitForNextSCCRQ also returns true, without making a tunnel, while the box is not open,
        // so the pending tunnel may still be null here. The old `tunnel` reference stays valid
        // through this call because OnProcessIncomingFrame holds a shared pointer to it.
        L2TPTunnelMgr::TunnelPtr fresh = WaitForNextSCCRQ(tunnel.GetLocalID()) ? mTunnelMgr.GetPendingTunnel() : nullptr;
        if (!fresh) {
            *result = OXAResult_InvalidObject;
            return false;
        }
        // The count set earlier was worked out from the old tunnel's Nr. The new tunnel starts its
        // own numbers, so the count is taken again from those.
        frame->SetSequenceNumber(fresh->ReceivedCount(ns));
        // This goes one level deep: `fresh` is the pending tunnel, and ReplacesAttempt refuses
        // that one, so the second pass goes on to the normal handling.
        return ReceiveOnTunnelZero(frame, header, *fresh, ns, result, logged);
    }
    // Its Nr acknowledges nothing: no tunnel of ours has been named to the sender.
    const std::uint16_t sessionID = header.GetSessionID();
    const std::uint16_t assigned = header.GetAVPWord(L2TPAttr_AssignedTunnelID, 0);
    // Only an LNS takes an SCCRQ. At a LAC the pending tunnel is the one that it is about to open
    // itself.
    const bool waiting = IsNetworkServer() && mTunnelMgr.GetPendingTunnel().get() == &tunnel;
    if (!waiting) {
        // The same peer tunnel ID with Ns 0 marks a repeat of the SCCRQ that began this attempt.
        // The test for 0 stands apart because 0 is also what a missing Assigned Tunnel ID reads
        // as, which identifies nothing.
        if (ns == 0 && assigned != 0 && assigned == tunnel.GetPeerID() && IsAttempt(tunnel) &&
            tunnel.GetState() == L2TPState_WAIT_CTL_CONN) {
            // The peer of the attempt sends its SCCRQ again: it has not heard our SCCRP yet, which
            // goes again in its time. The SCCRQ is acknowledged now, from the attempt's own numbers,
            // and no acknowledgement that a tunnel is owed waits for it.
            DARE_LOG(this, OXADiagKind_Whisper, 0,
                     "     Incoming frame (%lu)  =>  SCCRQ of tunnel 0x%.4X sent again, acknowledged at once", number,
                     static_cast<unsigned>(tunnel.GetLocalID()));
            frame->Release(false);
            SendZLBAck(tunnel.GetLocalID());
            *result = OXAResult_L2TPControlPacketDone;
            return true;
        }
        // No tunnel waits for it: an established tunnel, or one of our LAC, never takes an SCCRQ.
        *logged = NoteStrayFrame(kStraySCCRQ, frame, "Assigned Tunnel ID", assigned);
        if (*logged)
            DARE_LOG(this, OXADiagKind_Warning, 0,
                     "     Incoming frame (%lu)  =>  SCCRQ on tunnel 0 (Assigned Tunnel ID 0x%.4X), for which no tunnel "
                     "waits, dropped",
                     number, static_cast<unsigned>(assigned));
        *result = OXAResult_L2TPBadTunnelID;
        return false;
    }
    // The tunnel that waits has heard nothing yet: an SCCRQ begins it with Ns 0.
    const std::uint16_t sr = tunnel.GetNr();
    // There is no window here, unlike in ReceiveSequenced: nothing may wait in front of the
    // message that begins a tunnel, so any number but the expected one is dropped.
    if (ns != sr) {
        *logged = NoteStrayFrame(kStraySCCRQ, frame, "Assigned Tunnel ID", assigned);
        if (*logged)
            DARE_LOG(this, OXADiagKind_Whisper, 0,
                     "     Incoming frame (%lu)  =>  SCCRQ on tunnel 0 is not the next expected frame (Ns = %lu, Sr = "
                     "%lu), dropped",
                     number, static_cast<unsigned long>(ns), static_cast<unsigned long>(sr));
        *result = OXAResult_L2TPPacketNotInRxWindow;
        return false;
    }
    DARE_LOG(this, OXADiagKind_Whisper, 0,
             "     Incoming frame (%lu)  =>  This is the next expected frame (Ns = %lu), processing now", number,
             static_cast<unsigned long>(ns));
    // Counted before it is processed: the answer (SCCRP or StopCCN) acknowledges it.
    tunnel.AdvanceNr();
    // Owed under the tunnel's own local ID and not the 0 of the header, which would later stand
    // for whichever tunnel is pending or current at that time. An answer sent during the
    // processing stops the timer; if none is sent, the ZLB goes out.
    mTunnelMgr.StartZLBAckTimer(true, tunnel.GetLocalID(), sessionID);
    *result = ProcessFrameNow(frame);
    if (*result == OXAResult_NoError) *result = OXAResult_L2TPControlPacketDone;
    // Taken: the tunnel that waited for it is the SCCRQ's now.
    if (mTunnelMgr.GetPendingTunnel().get() != &tunnel) return true;
    // Not taken, whatever it was answered: the next SCCRQ finds a tunnel that nothing has
    // touched.
    DARE_LOG(this, OXADiagKind_Whisper, 0,
             "     Incoming frame (%lu)  =>  SCCRQ not taken, a new tunnel waits for the next one", number);
    // 0 because the tunnel is still the pending one, so there is no active tunnel to remove along
    // with it.
    WaitForNextSCCRQ(0);
    return false;
}

bool OXABoxL2TP::ReplacesAttempt(L2TPFramingMgr& header, L2TPTunnelItem& tunnel, std::uint16_t ns) {
    // Only a tunnel that an SCCRQ took and that still waits for its SCCCN: the one that waits
    // for an SCCRQ takes the SCCRQ itself, and an established one is the box's until it ends.
    if (ns != 0 || !IsAttempt(tunnel) || tunnel.GetState() != L2TPState_WAIT_CTL_CONN) return false;
    if (mTunnelMgr.GetPendingTunnel().get() == &tunnel) return false;
    // The same Assigned Tunnel ID is the same SCCRQ sent again: the SCCRP on its way answers it.
    const std::uint16_t assigned = header.GetAVPWord(L2TPAttr_AssignedTunnelID, 0);
    // For an attempt whose peer ID is 0x0012, an SCCRQ that assigns 0x0012 is a repeat and one
    // that assigns 0x0013 replaces it. A missing attribute reads as 0 and does not replace
    // anything.
    return assigned != 0 && assigned != tunnel.GetPeerID();
}

// Makes sure that a fresh tunnel waits for the next SCCRQ. `ended` is the local ID of an active
// attempt that has to go as well, or 0 when the pending tunnel itself is to be renewed. A failure
// is put on the box as its result, since without a waiting tunnel no further SCCRQ could be taken.
bool OXABoxL2TP::WaitForNextSCCRQ(std::uint16_t ended) {
    if (!(GetState() & OXAObjectState_Open)) return true;  // a close lets every tunnel go
    const bool renewed = ended ? mTunnelMgr.RenewPendingTunnelInPlaceOf(ended) : mTunnelMgr.RenewPendingTunnel();
    // The manager's result may show no failure although the renewal did fail.
    // OXAResult_InvalidObject is used then, so that the box is given a failure in either case.
    if (!renewed) SetLastResult(OxaFailed(mTunnelMgr.GetResult()) ? mTunnelMgr.GetResult() : OXAResult_InvalidObject);
    return renewed;
}

// Handles a frame whose turn has come. Data loses its header and gives OXAResult_NoError to travel
// on upward; control messages become events. Tunnel and call are looked up again from the header,
// because a frame from the wait queue arrives here without the context in which it was received.
OXAResult OXABoxL2TP::DispatchIncomingFrame(DAREFrame* frame) {
    DumpFrame(frame);
    L2TPFramingMgr message(frame);
    if (!message.IsHeaderValid()) return message.GetResult();
    const std::uint16_t tunnelID = message.GetTunnelID();
    const std::uint16_t sessionID = message.GetSessionID();

    if (!message.IsControl()) {
        L2TPTunnelMgr::TunnelPtr tunnel = mTunnelMgr.FindTunnel(tunnelID);
        // The variant that returns its reason is used because the manager's own result is shared:
        // a check on another thread could overwrite it before it is read here.
        const OXAResult open = mTunnelMgr.CheckSessionOpen(tunnel.get(), sessionID);
        if (open != OXAResult_NoError) {
            DARE_LOG(this, OXADiagKind_Critical, 0,
                     "Incoming frame (%lu)  =>  Data Packet  =>  Will discard because Tunnel/Session not open", Number(frame));
            return open;
        }
        const std::uint32_t header = message.GetHeaderLength();
        const std::uint32_t length = frame->GetDataLen();
        // Bytes that belong to the box below are left in place and only the frame's view of them
        // moves past the header. Bytes that the frame owns are cut at the front, which can fail.
        if (frame->IsExternalData())
            frame->AttachData(frame->GetDataPtr() + header, length - header);  // no copy for data passed up at once
        else if (!frame->DiscardFront(header))
            return frame->GetResult();
        return OXAResult_NoError;
    }

    if (!message.ReadAVPs()) return message.GetResult();
    // Tunnel 0 carries nothing but an SCCRQ here: the receive path refuses anything else there.
    const std::int32_t type = message.GetMessageType();
    switch (type) {
        case L2TPMsg_SCCRQ:
            return ProcessControlConnectionPacket(L2TPEvent_ReceiveSCCRQAcceptable, L2TPEvent_ReceiveSCCRQUnacceptable, message);
        case L2TPMsg_SCCRP:
            return ProcessControlConnectionPacket(L2TPEvent_ReceiveSCCRPAcceptable, L2TPEvent_ReceiveSCCRPUnacceptable, message);
        case L2TPMsg_SCCCN:
            return ProcessControlConnectionPacket(L2TPEvent_ReceiveSCCCNAcceptable, L2TPEvent_ReceiveSCCCNUnacceptable, message);
        case L2TPMsg_StopCCN:
            // The same event stands for both outcomes, here and for CDN: a peer that ends the
            // tunnel or call has ended it, even if its message has a bad attribute.
            return ProcessControlConnectionPacket(L2TPEvent_ReceiveStopCCN, L2TPEvent_ReceiveStopCCN, message);
        case L2TPMsg_ICRQ:
            return ProcessControlConnectionPacket(L2TPEvent_ReceiveICRQAcceptable, L2TPEvent_ReceiveICRQUnacceptable, message);
        case L2TPMsg_ICRP:
            return ProcessControlConnectionPacket(L2TPEvent_ReceiveICRPAcceptable, L2TPEvent_ReceiveICRPUnacceptable, message);
        case L2TPMsg_ICCN:
            return ProcessControlConnectionPacket(L2TPEvent_ReceiveICCNAcceptable, L2TPEvent_ReceiveICCNUnacceptable, message);
        case L2TPMsg_CDN: return ProcessControlConnectionPacket(L2TPEvent_ReceiveCDN, L2TPEvent_ReceiveCDN, message);
        // These take a number in the sequence, so they have to be acknowledged, but they cause no
        // event here. The IDs for the timer were read from the header above, before the frame is
        // released.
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
            // The failure makes ProcessFrameNow log and release the frame. Nr was advanced before
            // the dispatch, so the message is acknowledged all the same and the peer does not keep
            // repeating it.
            return OXAResult_Unimplemented;
        default:
            DARE_LOG(this, OXADiagKind_Warning, 0, "Incoming frame (%lu)  =>  Unknown L2TP packet type = %lu  (0x%.8lX)",
                     Number(frame), static_cast<unsigned long>(static_cast<std::uint32_t>(type)),
                     static_cast<unsigned long>(static_cast<std::uint32_t>(type)));
            return OXAResult_L2TPUnknownControlPacket;
    }
}

// Frees each sent message that the received Nr covers and then uses the room for the backlog. Nr
// is cumulative: with Ns 3, 4 and 5 waiting, an Nr of 5 frees 3 and 4 and leaves 5 at the head,
// for which the retransmit timer is started again.
void OXABoxL2TP::ProcessAck(L2TPFramingMgr& message, L2TPTunnelItem& tunnel, std::uint16_t tunnelID,
                            std::uint16_t callID) {
    const std::uint16_t nr = message.GetNr();
    const unsigned long incoming = Number(message.GetFrame());
    // Held for the whole pass. SendAndKeep sends a message and puts it on the wait queue under the
    // same lock, so no message is found here that has been sent but not kept yet.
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
            // Copied while the queue is locked. Once the lock is released, only a head that has
            // been taken off the queue here may be touched; one that stays may be dealt with by
            // another thread.
            number = Number(head);
            count = head->GetDeliveryCount();
            headNs = static_cast<std::uint16_t>(head->GetSequenceNumber());
            // Ns before Nr in 16-bit serial arithmetic.
            acknowledged = static_cast<std::int16_t>(static_cast<std::uint16_t>(nr - headNs)) > 0;
            // With Nr 1 and a head of Ns 0xFFFF the difference is 2, so the head is covered. An Nr
            // equal to the head's Ns gives 0 and leaves it waiting, because Nr names the number
            // that the peer expects next.
            if (acknowledged) sent.Remove(head);  // from here on it is this path's alone
        }
        DARE_LOG(this, OXADiagKind_Whisper, 0, "     Incoming frame (%lu)  =>  Nr = %u  =>  Ns of frame %lu in TX wait queue = %u",
                 incoming, static_cast<unsigned>(nr), number, static_cast<unsigned>(headNs));
        if (acknowledged) {
            DARE_LOG(this, OXADiagKind_Whisper, 0,
                     "     => Frame %lu (in the TX wait queue) has been Acknowledged, resources are being freed", number);
            // Stops the timer that ran for the message just freed. If messages remain, the next
            // turn of the loop starts it again for the new head; if none remain, it stays stopped.
            mTunnelMgr.StartRetransmitTimer(false, 0, tunnelID, callID);
            head->Release(false);
            continue;
        }
        DARE_LOG(this, OXADiagKind_Whisper, 0,
                 "     => Frame %lu not yet Ack'd yet, starting Retransmit Timer (transmit count = %lu, tunnel = 0x.4lX, "
                 "session = 0x.4lX",
                 number, static_cast<unsigned long>(count));
        // The period depends on how often the new head has been delivered, not on the messages
        // freed before it, so progress by the peer shortens the wait again.
        RetransmitTimerHelper(count, tunnelID, callID);
        break;
    }
    if (tunnel.GetBacklog().IsEmpty()) return;
    SendBacklog(tunnel);
    // The loop has started the timer already if a head stayed on the queue. Only a queue that was
    // emptied and then filled again from the backlog needs the start below.
    if (mTunnelMgr.GetRetransmitTimer().IsArmed()) return;
    std::uint32_t count = 0;
    {
        OXAMutexLock queue(tunnel.GetWaitQueueLock());
        if (auto* head = static_cast<DAREFrame*>(tunnel.GetSendWaitQueue().First())) count = head->GetDeliveryCount();
    }
    // A count of 0 means that the queue is empty, and there is nothing to send again.
    if (count) RetransmitTimerHelper(count, tunnelID, callID);
}

// Chooses queue and lookup by direction. A frame on its way out carries the peer's tunnel ID, a
// received one carries ours, so FindTunnel has to match the ID that fits. Returns 1 when the frame
// is on the queue and 0 when it was not taken, with the reason in the box's result.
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
    // The box above knows nothing of tunnels and calls. ID 0 asks for the pending one, else the
    // current one, and the checks below refuse data as long as that is not ready.
    L2TPTunnelMgr::TunnelPtr tunnel = mTunnelMgr.FindTunnel(0);
    L2TPCallMgr::CallPtr call = tunnel ? tunnel->GetCallMgr().FindCall(0) : nullptr;
    if (!tunnel || !call) {
        DARE_LOG(this, OXADiagKind_Critical, 0, "OnProcessOutgoingFrame => %s object is NULL, skipping sending of upper-layer data",
                 tunnel ? "Call-Session" : "Tunnel");
        return OXAResult_InvalidObject;
    }
    // An ID of 0, here and for the call below, means that the peer has not assigned one yet, so
    // the header could not name a receiver at the other end.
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

    // Read once and used throughout. The receive path may change the mode at any moment, and the
    // room reserved, the flags and the numbers written must all follow the same answer.
    const bool sequencing = call->IsDataSequencing();
    const std::uint32_t header = sequencing ? kSequencedDataHeader : kDataHeader;
    if (frame->IsExternalData()) {
        // The bytes of the box above are copied once, behind the room for the header.
        const std::uint8_t* data = frame->GetDataPtr();
        // Pointer and length are taken before the frame is emptied by the next call, since it no
        // longer knows them afterwards.
        const std::uint32_t length = frame->GetDataLen();
        frame->CopyData(nullptr, 0);
        if (!frame->SetDataAtOffset(header, data, length)) return OXAResult_OutOfMemory;
    } else if (!frame->ShiftDataRight(header)) {
        return OXAResult_OutOfMemory;
    }
    // The length field has 16 bits and counts the header as well, so the payload can be at most
    // 0xFFFF less the header's size.
    if (frame->GetDataLen() > 0xFFFF) return OXAResult_L2TPBadHeaderLen;
    L2TPFramingMgr message(frame);
    bool ok = message.SetField(0, sequencing ? kSequencedDataFlags : kDataFlags) &&
              message.SetLength(static_cast<std::uint16_t>(frame->GetDataLen())) &&
              message.SetTunnelID(tunnel->GetPeerID()) && message.SetSessionID(call->GetPeerID());
    if (ok && sequencing) {
        // The number is taken only now, after the checks that can refuse the message, so that data
        // refused above leaves no gap in the peer's view.
        const std::uint16_t ns = call->TakeDataNs();
        frame->SetSequenceNumber(ns);
        ok = message.SetNs(ns) && message.SetNr(call->GetDataNr());
    }
    return ok ? OXAResult_NoError : message.GetResult();
}

// Sends a control message that expects an acknowledgement, or puts it into the backlog. Each path
// returns 1, because the frame has been dealt with and must not be sent once more by the caller.
// The header carries the peer's tunnel ID, hence the lookup by that ID.
int OXABoxL2TP::SendAndKeep(DAREFrame* frame) {
    L2TPFramingMgr header(frame);
    L2TPTunnelMgr::TunnelPtr tunnel = mTunnelMgr.FindTunnel(header.GetTunnelID(), true);
    if (!tunnel) {
        // Without its tunnel the frame cannot be kept: it is not sent either.
        DiscardFrame(frame, OXAResult_GeneralError);
        // Cleared so that the release below gives the frame up instead of trying to place it on
        // the wait queue of a tunnel that cannot be found.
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
    // With a peer window of 4 and four messages unacknowledged, the fifth waits. The backlog test
    // matters when room has just opened while older messages still wait: this one has to line up
    // behind them, or the peer would get the numbers out of order.
    if (first && (!room || !tunnel->GetBacklog().IsEmpty())) {
        // Beyond the peer's window: the message waits, with its number, until acknowledgements
        // open the window; sending a later one first would leave the peer a gap.
        DARE_LOG(this, OXADiagKind_Whisper, 0,
                 "Frame %lu waits for the peer's receive window to open (Tunnel with ID 0x%.4X)", Number(frame),
                 static_cast<unsigned>(tunnel->GetLocalID()));
        // The backlog holds the frame from here on. SendBacklog sets the flag again when the
        // message really goes out and has to be kept for an acknowledgement.
        frame->SetPlaceOnWaitQueue(false);
        tunnel->GetBacklog().PushBack(frame);
        SetResult(OXAResult_L2TPControlPacketDone);
        return 1;
    }
    // Sent before it is kept, under the tunnel's lock: no acknowledgement can free it while it
    // is on its way, and none can pass it by.
    const OXAResult sent = SendFrameToLowerOXABox(frame);
    // The wait flag is still set, so this puts the frame on the send wait queue. That happens
    // after a failed send too, and the message then gets another chance when the retransmit timer
    // expires.
    frame->Release(false);
    SetResult(OxaFailed(sent) ? sent : OXAResult_L2TPControlPacketDone);
    return 1;
}

// Sends waiting messages, oldest first, until as many are unacknowledged as the peer's window
// allows or none is left. The count is read in each turn because every frame sent here joins the
// queue that is counted. With a window of 4, two unacknowledged and three waiting, two go out and
// one stays.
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
        // The result is not needed: the frame is kept below in either case, and a message that did
        // not get out is sent again when its retransmission is due.
        SendFrameToLowerOXABox(frame);
        frame->SetPlaceOnWaitQueue(true);
        frame->Release(false);
    }
}

// Returns 0 to let the frame go on down and 1 when it has been dealt with here. Data from the box
// above is marked as received data and gets its header now; control messages arrive complete. The
// dump comes after the header is built, so that the log shows what really goes out.
int OXABoxL2TP::OnProcessOutgoingFrame(DAREFrame* frame) {
    OXAResult result = OXAResult_NoError;
    const bool data = frame->IsReceivedData();
    if (data) result = MakeDataMessage(frame);
    DumpFrame(frame);
    // A message that could not be built ends here. Data is not repeated at this level, so it is
    // simply given up, with the reason in the box's result.
    if (OxaFailed(result)) {
        DiscardFrame(frame, result);
        frame->Release(false);
        SetResult(result);
        return 1;
    }
    if (!data && frame->GetPlaceOnWaitQueue()) return SendAndKeep(frame);
    return 0;
}

// The wait in milliseconds after the given number of deliveries: 2 s after the first, then 3 s and
// 5 s, and 8 s from the fourth on. A count of 0 is not expected, and RetransmitTimerHelper logs
// it.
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

// Hands a finished control message to the transmit thread and starts its retransmission if it
// needs an acknowledgement. The tunnel lock, which ProcessAck takes too, is held from before the
// delivery until the timer runs.
OXAResult OXABoxL2TP::SendFrame(L2TPFramingMgr& message, bool makePending, bool needsAck, std::uint16_t tunnelID,
                                std::uint16_t callID) {
    // SendControlConnectionPacket holds this lock and the transmit thread's receive lock already
    // when it calls, so both are entered a second time on the same thread. They have to be
    // re-entrant for this to work.
    OXAMutexLock send(mSendLock);
    DARETxThread* tx = GetTxThread();
    DAREFrame* frame = message.GetFrame();
    if (!tx || !frame) return OXAResult_InvalidObject;
    OXAMutexLock receive(tx->GetReceiveLock());
    L2TPTunnelMgr::TunnelPtr tunnel = mTunnelMgr.FindTunnel(tunnelID);
    // An unknown tunnel is no error at this point; the message just goes without the lock. The
    // shared pointer keeps the tunnel, and with it the locked mutex, alive until the unlock below.
    if (tunnel) tunnel->GetTunnelLock().Lock();
    if (makePending) tx->SetPendingFrame(frame);
    mTunnelMgr.StartZLBAckTimer(false, tunnelID, callID);  // the message carries the current Nr
    // Read before the delivery: an acknowledgement may free the frame once it is out.
    const std::uint32_t count = frame->GetDeliveryCount() + 1;
    const OXAResult result = tx->DeliverPendingFrame(needsAck);
    // Still under the tunnel lock. Otherwise a quick acknowledgement could stop the timer before
    // it is started, and it would then run for a message that is already freed.
    if (needsAck) RetransmitTimerHelper(count, tunnelID, callID);
    if (tunnel) tunnel->GetTunnelLock().Unlock();
    return result;
}

// ---- control messages

namespace {

// These belong to one call: their header names the peer's session ID, and their events go to the
// call's machine. The other types belong to the tunnel.
bool IsCallMessage(std::uint32_t type) {
    return type == L2TPMsg_ICRQ || type == L2TPMsg_ICRP || type == L2TPMsg_ICCN || type == L2TPMsg_CDN;
}

// The attributes checked in each accepted message, in order.
constexpr std::uint16_t kSCCRQChecks[] = {L2TPAttr_ProtocolVersion, L2TPAttr_HostName,      L2TPAttr_FramingCapabilities,
                                          L2TPAttr_AssignedTunnelID, L2TPAttr_RecvWindowSize, L2TPAttr_VendorName,
                                          L2TPAttr_Challenge};
constexpr std::uint16_t kSCCRPChecks[] = {L2TPAttr_ProtocolVersion,   L2TPAttr_HostName,       L2TPAttr_FramingCapabilities,
                                          L2TPAttr_AssignedTunnelID,  L2TPAttr_RecvWindowSize, L2TPAttr_VendorName,
                                          L2TPAttr_Challenge,         L2TPAttr_ChallengeResponse};
constexpr std::uint16_t kSCCCNChecks[] = {L2TPAttr_ChallengeResponse};
constexpr std::uint16_t kStopCCNChecks[] = {L2TPAttr_ResultCode};
constexpr std::uint16_t kICRQChecks[] = {L2TPAttr_AssignedSessionID, L2TPAttr_CallSerialNumber};
constexpr std::uint16_t kICRPChecks[] = {L2TPAttr_AssignedSessionID};
constexpr std::uint16_t kICCNChecks[] = {L2TPAttr_FramingType, L2TPAttr_TxConnectSpeed, L2TPAttr_SequencingRequired};
// The PPP cause stands before the Result Code, so its more particular result is the first to reach
// BreakIfActive.
constexpr std::uint16_t kCDNChecks[] = {L2TPAttr_PPPDisconnectCause, L2TPAttr_ResultCode};

struct Checks {
    const std::uint16_t* types;
    std::size_t count;
};

// A type without a list gives a count of 0, and the loop in ProcessControlConnectionPacket then
// checks nothing for it.
Checks ChecksOf(std::int32_t type) {
    switch (type) {
        case L2TPMsg_SCCRQ: return {kSCCRQChecks, std::size(kSCCRQChecks)};
        case L2TPMsg_SCCRP: return {kSCCRPChecks, std::size(kSCCRPChecks)};
        case L2TPMsg_SCCCN: return {kSCCCNChecks, std::size(kSCCCNChecks)};
        case L2TPMsg_StopCCN: return {kStopCCNChecks, std::size(kStopCCNChecks)};
        case L2TPMsg_ICRQ: return {kICRQChecks, std::size(kICRQChecks)};
        case L2TPMsg_ICRP: return {kICRPChecks, std::size(kICRPChecks)};
        case L2TPMsg_ICCN: return {kICCNChecks, std::size(kICCNChecks)};
        case L2TPMsg_CDN: return {kCDNChecks, std::size(kCDNChecks)};
        default: return {nullptr, 0};
    }
}

// Compares without an early end, so that the time taken tells nothing of where they differ.
bool SameBytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t length) {
    std::uint8_t difference = 0;
    // Every differing bit is collected in `difference`. Once a byte differs it stays nonzero, yet
    // the loop runs to the end all the same.
    for (std::size_t i = 0; i < length; ++i) difference = static_cast<std::uint8_t>(difference | (a[i] ^ b[i]));
    return difference == 0;
}

constexpr char kNoSecretText[] = "No tunnel secret configured";

// General error codes of a Result Code (RFC 2661, section 4.4.2).
constexpr std::uint16_t kErrorVendorSpecific = 6;
constexpr std::uint16_t kErrorUnknownMandatoryAVP = 8;

}  // namespace

OXAResult OXABoxL2TP::SendZLBAck(std::uint16_t tunnelID) { return SendControlConnectionPacket(L2TPMsg_ZLB, tunnelID, 0); }

// The common body of the senders below: sends the message, logs a failure under the sender's name
// and returns the result. `name` has to be a string literal, since it is joined to the literals
// next to it.
#define OXA_L2TP_SENDER(name, type, tunnel, call)                                                       \
    do {                                                                                                \
        const OXAResult sent = SendControlConnectionPacket((type), (tunnel), (call));                   \
        if (OxaFailed(sent)) DARE_LOG(this, OXADiagKind_DiagResult, sent, "OXABoxL2TP::" name "()");    \
        return sent;                                                                                    \
    } while (0)

OXAResult OXABoxL2TP::SendSCCRQ(std::uint16_t tunnelID) { OXA_L2TP_SENDER("SendSCCRQ", L2TPMsg_SCCRQ, tunnelID, 0); }
OXAResult OXABoxL2TP::SendSCCRP(std::uint16_t tunnelID) { OXA_L2TP_SENDER("SendSCCRP", L2TPMsg_SCCRP, tunnelID, 0); }
OXAResult OXABoxL2TP::SendSCCCN(std::uint16_t tunnelID) { OXA_L2TP_SENDER("SendSCCCN", L2TPMsg_SCCCN, tunnelID, 0); }
OXAResult OXABoxL2TP::SendStopCCN(std::uint16_t tunnelID) {
    OXA_L2TP_SENDER("SendStopCCN", L2TPMsg_StopCCN, tunnelID, 0);
}
OXAResult OXABoxL2TP::SendHello(std::uint16_t tunnelID) { OXA_L2TP_SENDER("SendHello", L2TPMsg_Hello, tunnelID, 0); }
OXAResult OXABoxL2TP::SendICRQ(std::uint16_t tunnelID, std::uint16_t callID) {
    OXA_L2TP_SENDER("SendICRQ", L2TPMsg_ICRQ, tunnelID, callID);
}
OXAResult OXABoxL2TP::SendICRP(std::uint16_t tunnelID, std::uint16_t callID) {
    OXA_L2TP_SENDER("SendICRP", L2TPMsg_ICRP, tunnelID, callID);
}
OXAResult OXABoxL2TP::SendICCN(std::uint16_t tunnelID, std::uint16_t callID) {
    OXA_L2TP_SENDER("SendICCN", L2TPMsg_ICCN, tunnelID, callID);
}
OXAResult OXABoxL2TP::SendCDN(std::uint16_t tunnelID, std::uint16_t callID) {
    OXA_L2TP_SENDER("SendCDN", L2TPMsg_CDN, tunnelID, callID);
}

#undef OXA_L2TP_SENDER

// For message types that this box does not send. The actions of the outgoing call tables that lead
// here do no more than write this line.
#define OXA_L2TP_NOT_SENT(name)                                                                        \
    do {                                                                                               \
        DARE_LOG(this, OXADiagKind_DiagResult, OXAResult_Unimplemented, "OXABoxL2TP::" name "()");     \
        return OXAResult_Unimplemented;                                                                \
    } while (0)

OXAResult OXABoxL2TP::SendOCRQ() { OXA_L2TP_NOT_SENT("SendOCRQ"); }
OXAResult OXABoxL2TP::SendOCRP() { OXA_L2TP_NOT_SENT("SendOCRP"); }
OXAResult OXABoxL2TP::SendOCCN() { OXA_L2TP_NOT_SENT("SendOCCN"); }
OXAResult OXABoxL2TP::SendWEN() { OXA_L2TP_NOT_SENT("SendWEN"); }
OXAResult OXABoxL2TP::SendSLI() { OXA_L2TP_NOT_SENT("SendSLI"); }

#undef OXA_L2TP_NOT_SENT

// The response is the MD5 digest of the identifier, the secret without its NUL, and the challenge,
// in this order. Both ends must feed the same bytes in the same order to agree. An empty challenge
// leaves only the first two.
void OXABoxL2TP::ComputeChapResponse(std::uint8_t identifier, const std::uint8_t* challenge, std::uint32_t length,
                                     std::uint8_t response[16]) {
    char secret[kSecretSize];
    {
        std::lock_guard<std::mutex> lock(mTextLock);
        // Copied under the lock that OnSetProperty takes to change the secret, so that the digest
        // is made from one whole value and the lock is not held while hashing. The copy is wiped
        // at the end.
        std::memcpy(secret, mChapSecret, sizeof secret);
    }
    secret[kSecretSize - 1] = '\0';
    MD5Digest md5;
    md5.Init();
    md5.Update(&identifier, 1);
    md5.Update(secret, std::strlen(secret));
    if (challenge && length) md5.Update(challenge, length);
    md5.Final(response);
    explicit_bzero(secret, sizeof secret);
}

// Adds either a new challenge of ours or the answer to the peer's, and keeps the value on the
// tunnel. The challenge kept here is what ValidateAVP later checks the peer's response against.
bool OXABoxL2TP::AddChallengeAVP(std::uint16_t type, L2TPTunnelItem& tunnel, L2TPFramingMgr& message,
                                 std::uint32_t messageType) {
    std::uint8_t value[kChallengeLength];
    if (type == L2TPAttr_Challenge) {
        pf::RandomBytes(value, sizeof value);  // a peer must not be able to foresee it
        tunnel.StoreValue(tunnel.GetChallengeSent(), value, sizeof value);
    } else {
        const std::string challenge = tunnel.CopyValue(tunnel.GetPeerChallenge());
        // The identifier is normally the type of the message that carries the response. With the
        // fixed identifier switched on, the same legacy value is used in an SCCRP and in an SCCCN,
        // for peers that expect that.
        const std::uint8_t identifier = mFixedChallengeIdentifier.load() ? kLegacyChallengeIdentifier
                                                                        : static_cast<std::uint8_t>(messageType);
        ComputeChapResponse(identifier, reinterpret_cast<const std::uint8_t*>(challenge.data()),
                            static_cast<std::uint32_t>(challenge.size()), value);
        tunnel.StoreValue(tunnel.GetChallengeResponseSent(), value, sizeof value);
    }
    return message.AddAVP(type, L2TPAvPair::kMandatory, reinterpret_cast<std::uintptr_t>(value), sizeof value);
}

// Adds the attributes that SCCRQ and SCCRP have in common. On failure *failed names the attribute
// that could not be added, for the caller's log line; on success it is left alone.
bool OXABoxL2TP::AddTunnelAVPs(L2TPTunnelItem& tunnel, L2TPFramingMgr& message, std::uint16_t* failed,
                               std::uint32_t messageType) {
    char host[kNameSize];
    char vendor[kNameSize];
    {
        // The names are copied so that the lock is not held while the message is built, and a
        // property set meanwhile cannot change a name halfway through.
        std::lock_guard<std::mutex> lock(mTextLock);
        std::memcpy(host, mHostName, sizeof host);
        std::memcpy(vendor, mVendorName, sizeof vendor);
    }
    host[kNameSize - 1] = vendor[kNameSize - 1] = '\0';
    const auto add = [&](std::uint16_t type, std::uint32_t flags, std::uintptr_t value, std::uint32_t length) {
        if (message.AddAVP(type, flags, value, length)) return true;
        *failed = type;
        return false;
    };
    const std::uint32_t window = GetRXWindowSize();
    if (!add(L2TPAttr_ProtocolVersion, L2TPAvPair::kMandatory, 0x0100, 2)) return false;
    if (!add(L2TPAttr_HostName, L2TPAvPair::kMandatory, reinterpret_cast<std::uintptr_t>(host), 0)) return false;
    if (!add(L2TPAttr_FramingCapabilities, L2TPAvPair::kMandatory, 3, 4)) return false;
    if (!add(L2TPAttr_BearerCapabilities, L2TPAvPair::kMandatory, 3, 4)) return false;
    // A peer that is told no window assumes 4, the value of kDefaultPeerWindow, so the attribute
    // is needed only for a different size.
    if (window != L2TPTunnelItem::kDefaultPeerWindow && !add(L2TPAttr_RecvWindowSize, L2TPAvPair::kMandatory, window, 2))
        return false;
    // Whether we challenge depends on this box's own setting. Whether we answer depends on the
    // peer having challenged us, so the two directions are independent of each other.
    if (GetAuthentication() == L2TPTunnelItem::kChapAuthentication &&
        !AddChallengeAVP(L2TPAttr_Challenge, tunnel, message, messageType)) {
        *failed = L2TPAttr_Challenge;
        return false;
    }
    return add(L2TPAttr_VendorName, 0, reinterpret_cast<std::uintptr_t>(vendor), 0);
}

// Adds what follows the Message Type for each kind of message. `call` may be null for the tunnel's
// messages only; SendControlConnectionPacket has refused a call message without a call before it
// gets here.
bool OXABoxL2TP::AddMessageAVPs(std::uint32_t messageType, L2TPTunnelItem& tunnel, L2TPCallItem* call,
                                L2TPFramingMgr& message, std::uint16_t* failed) {
    const auto add = [&](std::uint16_t type, std::uint32_t flags, std::uintptr_t value, std::uint32_t length) {
        if (message.AddAVP(type, flags, value, length)) return true;
        *failed = type;
        return false;
    };
    // Succeeds without adding anything when the peer sent no challenge. The tunnel's mode is
    // switched to CHAP by ValidateAVP when a Challenge arrives, so it tells about the peer's wish
    // and not about our setting.
    const auto response = [&] {
        if (tunnel.GetAuthenticationMode() != L2TPTunnelItem::kChapAuthentication) return true;
        if (AddChallengeAVP(L2TPAttr_ChallengeResponse, tunnel, message, messageType)) return true;
        *failed = L2TPAttr_ChallengeResponse;
        return false;
    };
    switch (messageType) {
        case L2TPMsg_SCCRQ:
            return add(L2TPAttr_AssignedTunnelID, L2TPAvPair::kMandatory, tunnel.GetLocalID(), 2) &&
                   AddTunnelAVPs(tunnel, message, failed, messageType);
        case L2TPMsg_SCCRP:
            return add(L2TPAttr_AssignedTunnelID, L2TPAvPair::kMandatory, tunnel.GetLocalID(), 2) && response() &&
                   AddTunnelAVPs(tunnel, message, failed, messageType);
        case L2TPMsg_SCCCN: return response();
        case L2TPMsg_StopCCN: {
            const L2TPResultCodeRecord record = tunnel.GetLocalResult();
            return add(L2TPAttr_AssignedTunnelID, L2TPAvPair::kMandatory, tunnel.GetLocalID(), 2) &&
                   add(L2TPAttr_ResultCode, L2TPAvPair::kMandatory, reinterpret_cast<std::uintptr_t>(&record),
                       tunnel.GetLocalResultValueLength());
        }
        case L2TPMsg_Hello: return true;
        case L2TPMsg_ICRQ:
            return add(L2TPAttr_AssignedSessionID, L2TPAvPair::kMandatory, call->GetLocalID(), 2) &&
                   add(L2TPAttr_CallSerialNumber, L2TPAvPair::kMandatory, 0, 4);
        case L2TPMsg_ICRP: return add(L2TPAttr_AssignedSessionID, L2TPAvPair::kMandatory, call->GetLocalID(), 2);
        case L2TPMsg_ICCN:
            return add(L2TPAttr_FramingType, L2TPAvPair::kMandatory, 1, 4) &&
                   add(L2TPAttr_TxConnectSpeed, L2TPAvPair::kMandatory, GetTXConnectSpeed(), 4) &&
                   (GetDataChannelSequencing() == 0 || add(L2TPAttr_SequencingRequired, L2TPAvPair::kMandatory, 0, 0));
        case L2TPMsg_CDN: {
            const L2TPResultCodeRecord record = call->GetLocalResult();
            if (!add(L2TPAttr_AssignedSessionID, L2TPAvPair::kMandatory, call->GetLocalID(), 2) ||
                !add(L2TPAttr_ResultCode, L2TPAvPair::kMandatory, reinterpret_cast<std::uintptr_t>(&record),
                     call->GetLocalResultValueLength()))
                return false;
            const L2TPPppDisconnectCause cause = call->GetLocalPppDisconnectCause();
            // A code of 0xFFFF stands for no PPP cause, and the optional attribute is left out.
            if (cause.code == 0xFFFF) return true;
            // Five bytes stand before the text: two for the code, two for the protocol and one for
            // the direction. A message of 10 characters thus gives a length of 15. The text goes
            // without a NUL, and strnlen bounds it by the array.
            const auto length = static_cast<std::uint32_t>(5 + strnlen(cause.message, sizeof cause.message));
            return add(L2TPAttr_PPPDisconnectCause, 0, reinterpret_cast<std::uintptr_t>(&cause), length);
        }
        default: *failed = L2TPAttr_MessageType; return false;
    }
}

// Builds a control message in the transmit thread's pending frame and delivers it. Its Ns is taken
// early and has to be given back on each path that does not send the message, or the peer would
// wait for a number that never comes. Holding mSendLock throughout makes that possible: no other
// sender can take a number in between.
OXAResult OXABoxL2TP::SendControlConnectionPacket(std::uint32_t messageType, std::uint16_t tunnelID,
                                                  std::uint16_t callID) {
    OXAMutexLock send(mSendLock);
    L2TPTunnelMgr::TunnelPtr tunnel = mTunnelMgr.FindTunnel(tunnelID);
    if (!tunnel) {
        DARE_LOG(this, OXADiagKind_Critical, 0,
                 "OXABoxL2TP::SendControlConnectionPacket() => Can't send Control packet, Tunnel is NULL");
        return OXAResult_InvalidObject;
    }
    L2TPCallMgr::CallPtr call = tunnel->GetCallMgr().FindCall(callID);
    const bool zlb = messageType == L2TPMsg_ZLB;
    const bool callMessage = IsCallMessage(messageType);
    if (callMessage && !call) {
        DARE_LOG(this, OXADiagKind_Critical, 0,
                 "OXABoxL2TP::SendControlConnectionPacket() => Can't send Control packet, Call-Session is NULL");
        return OXAResult_InvalidObject;
    }
    // A ZLB leaves the retransmission of what waits for acknowledgement running; any other
    // message starts it anew for itself.
    if (!zlb) mTunnelMgr.StartRetransmitTimer(false, 0, tunnelID, callID);

    DARETxThread* tx = GetTxThread();
    if (!tx) return OXAResult_InvalidObject;
    // From the first byte to the delivery: no data write may share the frame.
    OXAMutexLock receive(tx->GetReceiveLock());
    DAREFrame* frame = tx->GetPendingFrame();
    if (!frame) return OXAResult_ObjectNotOpen;
    // The pending frame is used again for every message, so what its last use left behind is
    // cleared. In particular it must not count as received data, or OnProcessOutgoingFrame would
    // put a data header in front of it.
    frame->CopyData(nullptr, 0);
    frame->SetReceivedData(false);
    frame->SetPlaceOnWaitQueue(false);

    L2TPFramingMgr message(frame);
    const std::uint32_t ns = tunnel->TakeNs();
    // A tunnel message names session 0. A call message carries the ID that the peer assigned,
    // which is still 0 in an ICRQ, as the peer assigns one only in its ICRP.
    const std::uint16_t session = (callMessage || zlb) && call ? call->GetPeerID() : 0;
    bool ok = message.SetField(0, 0) && message.SetVersion() && message.SetFlags(true, L2TPFramingMgr::kControlFlags) &&
              message.SetTunnelID(tunnel->GetPeerID()) && message.SetSessionID(session) &&
              message.SetNs(static_cast<std::uint16_t>(ns)) && message.SetNr(tunnel->GetNr());
    // The 32-bit count, not the 16 bits in the header: the send wait queue keeps its order by this
    // value across the wrap.
    frame->SetSequenceNumber(ns);
    if (zlb) {
        tunnel->GiveBackNs();  // a ZLB consumes no number
    } else if (ok) {
        // Preset, so that the log names the right attribute if adding the Message Type itself
        // fails. The Message Type has to be the first attribute of a control message.
        std::uint16_t failed = L2TPAttr_MessageType;
        if (!message.AddAVP(L2TPAttr_MessageType, L2TPAvPair::kMandatory, messageType, 2) ||
            !AddMessageAVPs(messageType, *tunnel, call.get(), message, &failed)) {
            DARE_LOG(this, OXADiagKind_Critical, 0, "Could not create the '%s' AVP...TX packet will be discarded",
                     L2TPAttributeName(failed));
            tunnel->GiveBackNs();
            return OXAResult_L2TPUnableToCreateAVP;
        }
    }
    if (!ok || !message.WriteAVPs()) {
        // A ZLB gave its number back above. Doing it twice would set Ns below a number that is
        // already in use.
        if (!zlb) tunnel->GiveBackNs();
        return OxaFailed(message.GetResult()) ? message.GetResult() : OXAResult_GeneralError;
    }
    // Written last, because the frame has its final size only after the attributes have been
    // added.
    message.SetLength(static_cast<std::uint16_t>(frame->GetDataLen()));

    // What sending the message means for its tunnel or call.
    switch (messageType) {
        case L2TPMsg_SCCCN: tunnel->SetConnected(true); break;
        case L2TPMsg_ICCN: call->SetConnected(true); break;
        // The tunnel becomes active before the SCCRQ goes out. The SCCRP may arrive on another
        // thread right after the delivery, and OnProcessIncomingFrame treats a message for a
        // tunnel that is still pending as one for an unknown tunnel.
        case L2TPMsg_SCCRQ:
            if (!mTunnelMgr.PromotePendingSession()) {
                DARE_LOG(this, OXADiagKind_Critical, 0,
                         "OXABoxL2TP::SendControlConnectionPacket(): Could not promote tunnel to active session");
                tunnel->GiveBackNs();
                return mTunnelMgr.GetResult();
            }
            break;
        // The same order for the call: it has to be active before the peer's ICRP can come in.
        case L2TPMsg_ICRQ:
            if (!tunnel->GetCallMgr().PromotePendingSession()) {
                DARE_LOG(this, OXADiagKind_Critical, 0,
                         "OXABoxL2TP::SendControlConnectionPacket(): Could not promote call-session to active session");
                tunnel->GiveBackNs();
                return tunnel->GetCallMgr().GetResult();
            }
            break;
        default: break;
    }
    const OXAResult result = SendFrame(message, false, !zlb, tunnelID, callID);
    // The message carried the current Nr, so a CDN or StopCCN that still waited for its
    // acknowledgement has it now. AdminCleanUp then sends no separate ZLB for it.
    if (call) call->SetAckPending(false);
    tunnel->SetAckPending(false);
    return result;
}

// True only on the thread that is handling a frame or timer expiry of this very box. The receive
// path of another box on the same thread does not count.
bool OXABoxL2TP::OnReceivePath() const { return t_receivingBox == this; }

void OXABoxL2TP::BreakIfActive(OXAResult result) {
    // A failure breaks the box while it opens or is open; what the peer says while the box
    // closes is only logged.
    if (!OxaFailed(result)) return;
    if (GetState() & (OXAObjectState_Opening | OXAObjectState_Open)) SetLastResult(result);
}

// Writes why the peer ended the tunnel or call. With result code 2, a general error, the error
// code is what says more, so its text is added then. Two cases are logged at a lower level: a
// general error with error code 0, and a StopCCN with result code 3.
void OXABoxL2TP::LogResultCode(const L2TPSessionItem& item, bool call) {
    const L2TPResultCodeRecord peer = item.GetPeerResult();
    char reason[256];
    std::snprintf(reason, sizeof reason, "%s%s", call ? L2TPCDNResultText(peer.resultCode) : L2TPStopCCNResultText(peer.resultCode),
                  peer.resultCode == 2 ? L2TPGeneralErrorText(peer.errorCode) : "");
    // The peer's text may fill the array without a NUL, so its length is bounded here and passed
    // as the precision of the format.
    const int length = static_cast<int>(strnlen(peer.message, sizeof peer.message));
    const bool detail = (peer.resultCode == 2 && peer.errorCode == 0) || (!call && peer.resultCode == 3);
    DARE_LOG(this, detail ? OXADiagKind_Whisper : OXADiagKind_Critical, 0, "Reason for %s disconnect  =>  %s%s %.*s",
             call ? "Call-Session" : "Tunnel", reason, length ? ":" : "", length, peer.message);
}

// The same code reads differently depending on which end it speaks of, so `direction` picks the
// wording of the suffix. A code that has no case here is reported as unknown and then still
// printed, without a suffix; 0xFFFF passes without that report.
void OXABoxL2TP::LogPppDisconnectCause(const L2TPPppDisconnectCause& cause) {
    const bool local = cause.direction == 1;
    const char* suffix = "";
    switch (cause.code) {
        case 3: suffix = local ? " by peer" : " by local"; break;
        case 4:
        case 12: suffix = local ? " by local, was refused by peer" : " by peer, was refused by local"; break;
        case 15:
            suffix = local ? ": All local authentication protocols were rejected by the peer"
                           : ": All authentication protocols requested by peer were unacceptable or unimplemented locally";
            break;
        case 16:
            suffix = local ? ": Authentication of peer identity by local system" : ": Authentication of local identity by peer system";
            break;
        case 19: suffix = local ? ": Too many Configure-Naks received from peer" : ": Too many Configure-Naks sent to peer"; break;
        case 20:
            suffix = local ? ": Local link address not acceptable to peer" : ": Remote link address not acceptable to local system";
            break;
        case 0xFFFF: break;
        default:
            DARE_LOG(this, OXADiagKind_Critical, 0, "Unknown PPP Disconnect Cause code = %u", static_cast<unsigned>(cause.code));
            break;
    }
    char reason[256];
    std::snprintf(reason, sizeof reason, "%s%s", L2TPPppDisconnectText(cause.code), suffix);
    const int length = static_cast<int>(strnlen(cause.message, sizeof cause.message));
    const bool trace = cause.code == 3 || cause.code == 0xFFFF;
    DARE_LOG(this, trace ? OXADiagKind_Trace : OXADiagKind_Critical, 0, "PPP disconnect reason  =>  %s: %.*s", reason, length,
             cause.message);
}

// Checks one attribute of a received message and stores its value on the tunnel or call. The
// caller goes through a list in order and stops at the first failure, so values of attributes
// before the bad one are stored already. An optional attribute that is missing is no failure.
// `call` is null for the tunnel's messages.
OXAResult OXABoxL2TP::ValidateAVP(L2TPFramingMgr& message, std::uint16_t type, L2TPTunnelItem& tunnel,
                                  L2TPCallItem* call) {
    const unsigned long number = Number(message.GetFrame());
    OXAResult result = OXAResult_NoError;
    L2TPAvPair* avp = message.FindAVP(type);
    switch (type) {
        case L2TPAttr_ResultCode: {
            if (!avp || avp->GetValueLength() < 2) {
                DARE_LOG(this, OXADiagKind_Warning, 0, "     Incoming frame (%lu)  =>  Could not read Result Code from AVP",
                         number);
                result = OXAResult_L2TPInvalidAVP;
                break;
            }
            // In a CDN the Result Code speaks of the call, in a StopCCN of the tunnel. Both are
            // session items, so one path stores and logs either.
            L2TPSessionItem& item = call ? static_cast<L2TPSessionItem&>(*call) : tunnel;
            item.SetPeerResult(avp->GetValuePtr(), avp->GetValueLength());
            // A peer that refuses an attempt refuses it alone: the box waits on.
            if (call || !IsAttempt(tunnel)) BreakIfActive(item.GetResultAsOXAResult());
            LogResultCode(item, call != nullptr);
            break;
        }
        case L2TPAttr_ProtocolVersion: {
            const std::uint16_t version = message.GetAVPWord(type, 0);
            if (OxaFailed(message.GetResult())) {
                result = message.GetResult();
            } else if (version != 0x0100) {
                DARE_LOG(this, OXADiagKind_Warning, 0,
                         "     Incoming frame (%lu)  =>  AVP contains unsupported protocol version = 0x%.4X", number,
                         static_cast<unsigned>(version));
                result = OXAResult_L2TPInvalidAVP;
            }
            break;
        }
        case L2TPAttr_FramingCapabilities:
        case L2TPAttr_FramingType: {
            // The two low bits stand for synchronous and asynchronous framing, and at least one
            // has to be set: 2 is accepted, 4 is refused. A missing attribute shows as a failure
            // in the message's result, which is looked at first.
            const std::uint32_t framing = message.GetAVPDword(type, 0);
            if (OxaFailed(message.GetResult())) {
                result = message.GetResult();
            } else if ((framing & 3u) == 0) {
                DARE_LOG(this, OXADiagKind_Warning, 0,
                         type == L2TPAttr_FramingType
                             ? "     Incoming frame (%lu)  =>  AVP contained unsupported Framing Type = 0x%.8lX"
                             : "     Incoming frame (%lu)  =>  AVP contained unsupported Framing Capabilities = 0x%.8lX",
                         number, static_cast<unsigned long>(framing));
                result = OXAResult_L2TPInvalidAVP;
            } else if (type == L2TPAttr_FramingCapabilities) {
                tunnel.SetPeerFramingCapabilities(framing);
            }
            break;
        }
        case L2TPAttr_HostName:
        case L2TPAttr_VendorName: {
            // The Host Name is required and the Vendor Name is optional, so only the first is an
            // error when it is missing.
            if (!avp) {
                if (type == L2TPAttr_HostName) {
                    OXADynamicBuffer missing(OXADynamicBuffer::kMinimumStep, false);
                    message.GetAVPString(type, missing);  // says that it is missing
                    result = OXAResult_L2TPInvalidAVP;
                }
                break;
            }
            tunnel.StoreValue(type == L2TPAttr_HostName ? tunnel.GetPeerHostName() : tunnel.GetPeerVendorName(),
                              avp->GetValuePtr(), avp->GetValueLength());
            break;
        }
        case L2TPAttr_AssignedTunnelID: {
            const std::uint16_t id = message.GetAVPWord(type, 0);
            // A missing attribute reads as the default 0 and is refused together with a real 0,
            // since 0 cannot name a tunnel.
            if (id == 0) {
                DARE_LOG(this, OXADiagKind_Warning, 0, "     Incoming frame (%lu)  =>  AVP contains invalid Tunnel ID = %u",
                         number, static_cast<unsigned>(id));
                result = OXAResult_L2TPInvalidAVP;
                break;
            }
            // From here on our messages to the peer carry this ID. It is also what tells a
            // repeated SCCRQ from that of another tunnel in ReceiveOnTunnelZero and
            // ReplacesAttempt.
            tunnel.SetPeerID(id);
            DARE_LOG(this, OXADiagKind_Whisper, 0, "ValidateAVP => Peer Tunnel ID for this session = 0x%.4X",
                     static_cast<unsigned>(id));
            break;
        }
        case L2TPAttr_RecvWindowSize: {
            // Without the attribute the tunnel keeps the default of 4. A sent window of 0 is
            // refused below: SendAndKeep would find no room for any message, and all of them would
            // stay in the backlog.
            if (!avp) break;
            const std::uint16_t window = message.GetAVPWord(type, 0);
            if (OxaFailed(message.GetResult())) {
                result = message.GetResult();
            } else if (window == 0) {
                DARE_LOG(this, OXADiagKind_Warning, 0,
                         "     Incoming frame (%lu)  =>  AVP contains an invalid Receive Window Size of 0", number);
                result = OXAResult_L2TPInvalidAVP;
            } else {
                tunnel.SetPeerRXWindowSize(window);
            }
            break;
        }
        case L2TPAttr_Challenge: {
            if (!avp) break;
            if (GetTunnelSecret()[0] == '\0') {
                // An answer keyed with nothing would prove nothing.
                DARE_LOG(this, OXADiagKind_Critical, 0, "     Incoming frame (%lu)  =>  %s, cannot answer the Challenge",
                         number, kNoSecretText);
                result = OXAResult_InvalidConfiguration;
                break;
            }
            // This is what makes AddMessageAVPs put a Challenge Response into the SCCRP or SCCCN
            // that follows.
            tunnel.SetAuthenticationMode(L2TPTunnelItem::kChapAuthentication);
            tunnel.StoreValue(tunnel.GetPeerChallenge(), avp->GetValuePtr(), avp->GetValueLength());
            break;
        }
        case L2TPAttr_ChallengeResponse: {
            // A response is looked at only if this box is set to challenge. Otherwise there is
            // nothing to compare it with, and it is passed over.
            if (GetAuthentication() != L2TPTunnelItem::kChapAuthentication) break;
            if (!avp) {
                OXADynamicBuffer missing(OXADynamicBuffer::kMinimumStep, false);
                message.GetAVPString(type, missing);  // says that it is missing
                result = OXAResult_L2TPInvalidAVP;
                break;
            }
            tunnel.StoreValue(tunnel.GetPeerChallengeResponse(), avp->GetValuePtr(), avp->GetValueLength());
            const std::string challenge = tunnel.CopyValue(tunnel.GetChallengeSent());
            const std::int32_t carrier = message.GetMessageType();
            bool matches = false;
            // A stored challenge of another length means that none was sent on this tunnel, so no
            // response can be right. The length test on the response makes sure that the 16 bytes
            // compared below are there.
            if (avp->GetValueLength() >= 16 && challenge.size() == kChallengeLength) {
                // The identifier is the type of the message that carries the response; older
                // instances of this system answer with 3 in either message.
                const std::uint8_t identifiers[2] = {static_cast<std::uint8_t>(carrier), kLegacyChallengeIdentifier};
                // An SCCCN has type 3 already, so there the second identifier would only repeat
                // the first try. In an SCCRP the two differ and both are accepted.
                const std::size_t tries = carrier == L2TPMsg_SCCRP ? 2 : 1;
                for (std::size_t i = 0; i < tries && !matches; ++i) {
                    std::uint8_t expected[16];
                    ComputeChapResponse(identifiers[i], reinterpret_cast<const std::uint8_t*>(challenge.data()),
                                        static_cast<std::uint32_t>(challenge.size()), expected);
                    matches = SameBytes(expected, avp->GetValuePtr(), sizeof expected);
                    explicit_bzero(expected, sizeof expected);
                }
            }
            if (!matches) {
                // The expected bytes stay out of the log: with the challenge they would let a
                // reader test guesses of the secret.
                DARE_LOG(this, OXADiagKind_Critical, 0, "CHAP response in frame %lu was incorrect.  Expected '%s'", number,
                         "(not shown)");
                result = OXAResult_L2TPChapResponseBad;
            }
            break;
        }
        case L2TPAttr_AssignedSessionID: {
            const std::uint16_t id = message.GetAVPWord(type, 0);
            if (id == 0) {
                DARE_LOG(this, OXADiagKind_Warning, 0, "     Incoming frame (%lu)  =>  AVP contains invalid Session ID = %u",
                         number, static_cast<unsigned>(id));
                result = OXAResult_L2TPInvalidAVP;
                break;
            }
            if (!call) {
                DARE_LOG(this, OXADiagKind_Critical, 0, "ValidateAVP => Implementation error: pCallItem is NULL, investigate");
                break;
            }
            call->SetPeerID(id);
            DARE_LOG(this, OXADiagKind_Whisper, 0, "ValidateAVP => Peer Call ID for this session = 0x%.4X",
                     static_cast<unsigned>(id));
            break;
        }
        case L2TPAttr_CallSerialNumber:
            if (avp) (void)message.GetAVPDword(type, 0);  // read, not used
            break;
        case L2TPAttr_TxConnectSpeed: {
            const std::uint32_t speed = message.GetAVPDword(type, 0);
            // A missing attribute reads as 0, so it is refused just as a sent speed of 0 is.
            if (speed == 0) {
                DARE_LOG(this, OXADiagKind_Warning, 0, "     Incoming frame (%lu)  =>  AVP contains bad TX Connect Speed",
                         number);
                result = OXAResult_L2TPInvalidAVP;
                break;
            }
            tunnel.SetPeerTXConnectSpeed(speed);
            break;
        }
        case L2TPAttr_SequencingRequired:
            if (!avp) break;
            if (!call) {
                DARE_LOG(this, OXADiagKind_Critical, 0,
                         "ValidateAVP => Implementation error: pCallItem NULL trying to process Peer-Data-Sequencing AVP");
                break;
            }
            // The attribute has no value; that it is there is the whole message. The call numbers
            // its data from now on.
            call->SetDataSequencing(true);
            break;
        case L2TPAttr_PPPDisconnectCause: {
            if (!call) {
                DARE_LOG(this, OXADiagKind_Warning, 0,
                         "     Incoming frame (%lu)  =>  IMPLEMENTATION ERROR = pCallItem is NULL, and should not be here",
                         number);
                result = OXAResult_InvalidObject;
                break;
            }
            if (!avp) {
                DARE_LOG(this, OXADiagKind_Whisper, 0,
                         "     Incoming frame (%lu)  =>  PPP Disconnect Cause Code (not Mandatory) was not included in AVP",
                         number);
                break;
            }
            if (avp->GetValueLength() < 2 || !call->SetPeerPppDisconnectCause(avp->GetValuePtr(), avp->GetValueLength())) {
                DARE_LOG(this, OXADiagKind_Trace, 0,
                         "     Incoming frame (%lu)  =>  Failed to read PPP Disconnect Cause Code from AVP (possibly an "
                         "IMPLEMENTATION ERROR)",
                         number);
                result = OXAResult_L2TPInvalidAVP;
                break;
            }
            BreakIfActive(call->GetPppDisconnectAsOXAResult());
            LogPppDisconnectCause(call->GetPeerPppDisconnectCause());
            break;
        }
        // Reached only if one of the check lists names an attribute that has no case here.
        default:
            DARE_LOG(this, OXADiagKind_Warning, 0, "     Incoming frame (%lu)  =>  Unknown L2TP Attribute Type passed", number);
            result = OXAResult_GeneralError;
            break;
    }
    SetResult(result);
    return result;
}

// Judges a control message and feeds the matching event to a state machine. The checks run in
// three stages: hidden values without a secret, the attributes listed for the type, and unknown
// mandatory attributes. The first failure skips the rest and selects the unacceptable event. An
// accepted frame is released here; a refused one is left to ProcessFrameNow, which releases it on
// the failure returned.
OXAResult OXABoxL2TP::ProcessControlConnectionPacket(std::uint32_t acceptableEvent, std::uint32_t unacceptableEvent,
                                                     L2TPFramingMgr& message) {
    DAREFrame* frame = message.GetFrame();
    const unsigned long number = Number(frame);
    L2TPTunnelMgr::TunnelPtr tunnel = mTunnelMgr.FindTunnel(message.GetTunnelID());
    L2TPCallMgr::CallPtr call = tunnel ? tunnel->GetCallMgr().FindCall(message.GetSessionID()) : nullptr;
    // A session ID of 0 finds the manager's current call, so a tunnel message has a call here as
    // well. It is needed below, where the local result is set on both and both IDs go into the
    // event's value.
    if (!tunnel || !call) {
        frame->Release(false);
        return OXAResult_L2TPControlPacketDone;
    }
    const std::int32_t type = message.GetMessageType();
    const bool callMessage = IsCallMessage(static_cast<std::uint32_t>(type));

    OXAResult result = OXAResult_NoError;
    const char* failure = nullptr;
    std::uint16_t failed = 0;
    bool attribute = false;
    // A hidden value cannot have been read without the secret that hid it.
    if (GetTunnelSecret()[0] == '\0') {
        for (std::uint16_t i = 0, count = message.GetAVPCount(); i < count && !failure; ++i)
            if (L2TPAvPair* avp = message.GetAVPAt(i); avp && avp->IsHidden()) failure = kNoSecretText;
        if (failure) result = OXAResult_InvalidConfiguration;
    }
    const Checks checks = ChecksOf(type);
    for (std::size_t i = 0; i < checks.count && !failure; ++i) {
        // The call is passed only with call messages, because ValidateAVP takes a call that is not
        // null to mean that a Result Code is the call's and not the tunnel's.
        const OXAResult checked = ValidateAVP(message, checks.types[i], *tunnel, callMessage ? call.get() : nullptr);
        if (!OxaFailed(checked)) continue;
        result = checked;
        failed = checks.types[i];
        attribute = true;
        // What counts here is that `failure` is no longer null, which ends the loops. The text
        // itself is made from `failed` further down.
        failure = "";
    }
    // A mandatory attribute that the box does not know ends the tunnel or call it came for
    // (RFC 2661, section 4.1).
    std::uint16_t errorCode = kErrorVendorSpecific;
    for (std::uint16_t i = 0, count = message.GetAVPCount(); i < count && !failure; ++i) {
        L2TPAvPair* avp = message.GetAVPAt(i);
        if (!avp || !avp->IsMandatory() || (avp->GetVendorID() == 0 && L2TPIsKnownAttribute(avp->GetAttributeType())))
            continue;
        DARE_LOG(this, OXADiagKind_Warning, 0,
                 "     Incoming frame (%lu)  =>  Unknown mandatory AVP (vendor %u, type %u)", number,
                 static_cast<unsigned>(avp->GetVendorID()), static_cast<unsigned>(avp->GetAttributeType()));
        result = OXAResult_L2TPInvalidAVP;
        // The number of another vendor's attribute means nothing among the standard ones. 0xFFFF
        // is put in its place so that the text does not name an unrelated standard attribute.
        failed = avp->GetVendorID() == 0 ? avp->GetAttributeType() : 0xFFFF;
        attribute = true;
        errorCode = kErrorUnknownMandatoryAVP;
        failure = "";
    }
    if (!failure) {
        switch (type) {
            case L2TPMsg_SCCRQ:
                // The SCCRQ takes the waiting tunnel only after every check has passed. A refused
                // one leaves the tunnel pending, and that is how ReceiveOnTunnelZero learns that
                // it has to be replaced by a new one.
                if (!mTunnelMgr.PromotePendingSession()) {
                    result = mTunnelMgr.GetResult();
                    failure = "Could not promote tunnel to active session";
                }
                break;
            case L2TPMsg_SCCCN: tunnel->SetConnected(true); break;
            case L2TPMsg_ICRQ:
                if (!tunnel->GetCallMgr().PromotePendingSession()) {
                    result = tunnel->GetCallMgr().GetResult();
                    failure = "Could not promote call-session to active session";
                }
                break;
            case L2TPMsg_ICCN: call->SetConnected(true); break;
            default: break;
        }
    }
    // Makes AdminCleanUp send the acknowledgement at once. The tunnel or call may be gone before
    // the ZLB Ack timer would expire.
    if (type == L2TPMsg_StopCCN) tunnel->SetAckPending(true);
    if (type == L2TPMsg_CDN) call->SetAckPending(true);

    std::uint32_t event = acceptableEvent;
    if (failure) {
        // This text goes to the log and also to the peer, as the message in the Result Code of the
        // StopCCN or CDN.
        char text[300];
        if (attribute && !(failed == L2TPAttr_Challenge && result == OXAResult_InvalidConfiguration))
            std::snprintf(text, sizeof text, "Bad AVP: %s", L2TPAttributeName(failed));
        else if (attribute)
            std::snprintf(text, sizeof text, "%s", kNoSecretText);
        else
            std::snprintf(text, sizeof text, "%s", failure);
        if (!OxaFailed(result)) result = OXAResult_GeneralError;
        DARE_LOG(this, OXADiagKind_Critical, 0,
                 "OXABoxL2TP::ProcessControlConnectionPacket(): Frame %lu is NOT acceptable.  Error code = %s (Setting Local "
                 "L2TP Vendor-Specific error = '%s')",
                 number, OxaResultName(result), text);
        // Set before the event is posted, because its actions build the StopCCN or CDN from this
        // record right away. Result code 2 is the general error, which gives the error code its
        // meaning. Both items get it, as the phase tables decide which of the two messages is
        // sent.
        tunnel->SetLocalResult(2, errorCode, text);
        call->SetLocalResult(2, errorCode, text);
        event = unacceptableEvent;
    } else {
        DARE_LOG(this, OXADiagKind_Whisper, 0, "OXABoxL2TP::ProcessControlConnectionPacket(): Frame %lu is acceptable", number);
        // The frame is given up before the event runs. The actions work from what the checks
        // stored on the tunnel and call, and nothing below may read the message's attributes
        // again.
        frame->Release(false);
        result = OXAResult_L2TPControlPacketDone;
    }
    // Its actions run now, on this thread.
    PostEvent(callMessage ? std::static_pointer_cast<L2TPSessionItem>(call) : std::static_pointer_cast<L2TPSessionItem>(tunnel),
              event, L2TPEventValue(tunnel->GetLocalID(), call->GetLocalID()));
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
    // The types are grouped by the form of their value: 16-bit number, 32-bit number, text, no
    // value, and a hex dump for the remaining known ones. A number whose length does not fit its
    // group leaves the switch and ends in the error line at the bottom, so no half-read value is
    // printed.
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
        // The text in the attribute has no NUL at its end, so its length is given as the
        // precision. An empty value does not touch the pointer at all.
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

// Does nothing when frame diagnostics are off or the frame has no owning thread, from which the
// direction is told. It parses the frame with an L2TPFramingMgr of its own, so the caller's
// parsing state is left as it is.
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
        // snprintf returns the length it wanted to write, which may exceed the array. The test
        // keeps the second part from starting past the end.
        if (offset && used >= 0 && static_cast<std::size_t>(used) < sizeof fields)
            std::snprintf(fields + used, sizeof fields - static_cast<std::size_t>(used), "%sOffset = %lu bytes",
                          sequence ? ", " : "", static_cast<unsigned long>(message.GetOffsetSize()));
        DARE_LOG(this, OXADiagKind_Whisper, 0, "     %s frame (%lu)  =>       %s", direction, number, fields);
    }
    const std::uint16_t count = message.GetAVPCount();
    for (std::uint16_t i = 0; i < count; ++i)
        if (L2TPAvPair* avp = message.GetAVPAt(i)) DumpAVP(direction, number, static_cast<unsigned long>(i) + 1, *avp);
}

// ---- settings and properties

void OXABoxL2TP::ReadDefaultTunnelSecret(char (&secret)[kSecretSize]) {
    // Cleared first, so that a missing value or one of another type leaves no secret, which
    // OnProtocolOpen treats as none configured. At most kSecretSize - 1 characters are copied over
    // the zeros, so the text ends in a NUL.
    std::memset(secret, 0, sizeof secret);
    OXARegistry registry(pf::registry::Root::CurrentUser);
    std::uint32_t type = 0;
    char* data = nullptr;
    if (registry.ReadValue(kL2TPSettingsKey, kL2TPDefaultSecretValue, &type, &data) == OXAResult_NoError && data) {
        if (type == pf::registry::kTypeString) std::memcpy(secret, data, strnlen(data, kSecretSize - 1));
        // The registry's buffer held the secret in plain form. It is wiped over its whole size,
        // whatever the type of the value, before it is freed.
        explicit_bzero(data, OXARegistry::kBufferSize);
    }
    OXARegistry::FreeBuffer(data);
}

// True only for a stored DWORD other than 0. A missing value, or one of another type, leaves
// `value` at 0 and the fixed identifier off.
bool OXABoxL2TP::ReadFixedChallengeIdentifier() {
    OXARegistry registry(pf::registry::Root::CurrentUser);
    std::uint32_t type = 0;
    char* data = nullptr;
    std::uint32_t value = 0;
    if (registry.ReadValue(kL2TPSettingsKey, kL2TPFixedIdentifierValue, &type, &data) == OXAResult_NoError && data &&
        type == pf::registry::kTypeDword)
        std::memcpy(&value, data, sizeof value);
    OXARegistry::FreeBuffer(data);
    return value != 0;
}

// Most settings can change only in this state, so the tunnels and calls of an open box work with
// values that stay the same.
bool OXABoxL2TP::IsClosedForSettings() const { return (GetState() & OXAObjectState_Closed) != 0; }

namespace {

// A text property into the box's array: at most size - 1 characters and a NUL.
void StoreText(char* destination, std::size_t size, const char* text) {
    // Clearing the whole array supplies the final NUL and also removes the rest of a longer text
    // that stood there, which may have been a secret. A null text leaves the array empty.
    explicit_bzero(destination, size);
    if (text) std::memcpy(destination, text, strnlen(text, size - 1));
}

}  // namespace

// Answers integer and text properties through one entry, with `integer` telling what the caller
// asked for. The helpers `number` and `words` each refuse the other kind with
// OXAResult_PropertyTypeMismatch. What is not known here goes to the base class.
OXAResult OXABoxL2TP::OnGetProperty(std::uint32_t id, OxaInt* value, char* text, bool integer) {
    const auto number = [&](OxaInt answer) {
        if (!integer) return OXAResult_PropertyTypeMismatch;
        if (!value) return OXAResult_InvalidObject;
        *value = answer;
        return OXAResult_NoError;
    };
    const auto words = [&](const char* source, std::size_t size) {
        if (integer || !text) return OXAResult_PropertyTypeMismatch;
        OxaCopyPropertyString(text, OXAPropertyStringSize, source, static_cast<std::uint32_t>(size));
        return OXAResult_NoError;
    };
    switch (id) {
        // The secret can be set but not read back, so asking for it as text is refused as not
        // gettable.
        case OXAProperty_L2TPChapSecret:
            return integer ? OXAResult_PropertyTypeMismatch : OXAResult_PropertyNotGettable;
        case OXAProperty_L2TPHostName:
        case OXAProperty_L2TPVendorName: {
            if (integer || !text) return OXAResult_PropertyTypeMismatch;
            std::lock_guard<std::mutex> lock(mTextLock);
            return words(id == OXAProperty_L2TPHostName ? mHostName : mVendorName, kNameSize);
        }
        case OXAProperty_L2TPPeerHostName:
        case OXAProperty_L2TPPeerVendorName: {
            if (integer || !text) return OXAResult_PropertyTypeMismatch;
            if (IsClosedForSettings()) return OXAResult_ObjectNotOpen;
            // Stays empty when there is no tunnel: an opened box without one answers with an empty
            // text, not with an error.
            std::string peer;
            if (L2TPTunnelMgr::TunnelPtr tunnel = mTunnelMgr.FindTunnel(0))
                peer = tunnel->CopyValue(id == OXAProperty_L2TPPeerHostName ? tunnel->GetPeerHostName()
                                                                            : tunnel->GetPeerVendorName());
            // The size includes the NUL that c_str() guarantees, as it does for the fixed arrays
            // above.
            return words(peer.c_str(), peer.size() + 1);
        }
        case OXAProperty_L2TPPeerRXWindowSize:
        case OXAProperty_L2TPPeerTXConnectSpeed: {
            if (!integer) return OXAResult_PropertyTypeMismatch;
            if (IsClosedForSettings()) return OXAResult_ObjectNotOpen;
            // Stays 0 without a tunnel. With one, the window reads as the default of 4 until the
            // peer has announced its own, and the connect speed as 0 until an ICCN brings it.
            OxaInt answer = 0;
            if (L2TPTunnelMgr::TunnelPtr tunnel = mTunnelMgr.FindTunnel(0))
                answer = id == OXAProperty_L2TPPeerRXWindowSize ? tunnel->GetPeerRXWindowSize() : tunnel->GetPeerTXConnectSpeed();
            return number(answer);
        }
        case OXAProperty_L2TPAuthentication: return number(mAuthentication.load());
        case OXAProperty_L2TPDataChannelSequencing: return number(mDataChannelSequencing.load());
        case OXAProperty_L2TPHelloTimer: return number(mHelloTimer.load());
        case OXAProperty_L2TPIsNetworkServer: return number(mIsNetworkServer.load());
        case OXAProperty_L2TPMaxRetransmits: return number(mMaxRetransmits.load());
        case OXAProperty_L2TPRXWindowSize: return number(mRXWindowSize.load());
        case OXAProperty_L2TPSendZLBTimer: return number(mSendZLBTimer.load());
        case OXAProperty_L2TPTXConnectSpeed: return number(mTXConnectSpeed.load());
        default: return OXABoxDARE::OnGetProperty(id, value, text, integer);
    }
}

// The counterpart of OnGetProperty. `setting` stores an integer and accepts it in an open box only
// when `anyState` is true; `words` stores a text under mTextLock and only while the box is closed.
// The kind is tested before the state, so a wrong kind gives the same answer at any time.
OXAResult OXABoxL2TP::OnSetProperty(std::uint32_t id, OxaInt value, const char* text, bool integer) {
    const auto setting = [&](std::atomic<std::uint32_t>& member, bool anyState) {
        if (!integer) return OXAResult_PropertyTypeMismatch;
        if (!anyState && !IsClosedForSettings()) return OXAResult_ObjectBusy;
        member.store(static_cast<std::uint32_t>(value));
        return OXAResult_NoError;
    };
    const auto words = [&](char* member, std::size_t size) {
        if (integer) return OXAResult_PropertyTypeMismatch;
        if (!IsClosedForSettings()) return OXAResult_ObjectBusy;
        std::lock_guard<std::mutex> lock(mTextLock);
        StoreText(member, size, text);
        return OXAResult_NoError;
    };
    switch (id) {
        case OXAProperty_L2TPChapSecret: return words(mChapSecret, kSecretSize);
        case OXAProperty_L2TPHostName: return words(mHostName, kNameSize);
        case OXAProperty_L2TPVendorName: return words(mVendorName, kNameSize);
        case OXAProperty_L2TPPeerHostName:
        case OXAProperty_L2TPPeerVendorName:
            return integer ? OXAResult_PropertyTypeMismatch : OXAResult_PropertyNotSettable;
        // What the peer told is read-only. The two errors tell a caller who used the wrong kind
        // from one who used the right kind on a value that cannot be set.
        case OXAProperty_L2TPPeerRXWindowSize:
        case OXAProperty_L2TPPeerTXConnectSpeed:
            return integer ? OXAResult_PropertyNotSettable : OXAResult_PropertyTypeMismatch;
        case OXAProperty_L2TPAuthentication:
            if (!integer) return OXAResult_PropertyTypeMismatch;
            if (!IsClosedForSettings()) return OXAResult_ObjectBusy;
            // Checked before it is stored, so an unknown value leaves the former setting in force.
            if (value != L2TPTunnelItem::kChapAuthentication && value != L2TPTunnelItem::kNoAuthentication) {
                DARE_LOG(this, OXADiagKind_Critical, 0, "ERROR: Error setting authentication type  =>  unknown value = 0x%.8lX",
                         static_cast<unsigned long>(value));
                return OXAResult_InvalidConfiguration;
            }
            mAuthentication.store(static_cast<std::uint32_t>(value));
            return OXAResult_NoError;
        case OXAProperty_L2TPDataChannelSequencing: return setting(mDataChannelSequencing, false);
        case OXAProperty_L2TPHelloTimer: return setting(mHelloTimer, true);  // taken at the next start
        case OXAProperty_L2TPIsNetworkServer: return setting(mIsNetworkServer, false);
        case OXAProperty_L2TPMaxRetransmits: return setting(mMaxRetransmits, false);
        case OXAProperty_L2TPRXWindowSize: return setting(mRXWindowSize, false);
        case OXAProperty_L2TPSendZLBTimer: return setting(mSendZLBTimer, false);
        case OXAProperty_L2TPTXConnectSpeed: return setting(mTXConnectSpeed, false);
        default: return OXABoxDARE::OnSetProperty(id, value, text, integer);
    }
}

// ---- open and close

void OXABoxL2TP::OnProtocolOpen() {
    // Prepares names, secret and tunnel manager, and then the two roles part. An LNS is open as
    // soon as a tunnel waits for an SCCRQ. A LAC begins with its call and stays in the opening
    // state until that call is established, when L2TPAction_PrepareForData opens the box. Each
    // failure sets a result and returns, which leaves the box unopened.
    const bool lns = IsNetworkServer();
    for (OXABurst& stray : mStrayFrames) stray.Reset();
    bool noSecret = false;
    {
        std::lock_guard<std::mutex> lock(mTextLock);
        if (mChapSecret[0] == '\0') ReadDefaultTunnelSecret(mChapSecret);
        noSecret = mChapSecret[0] == '\0';
        if (mHostName[0] == '\0') StoreText(mHostName, kNameSize, lns ? "VEK LNS Host" : "VEK LAC Client");
        if (mVendorName[0] == '\0') StoreText(mVendorName, kNameSize, lns ? "VEK LNS Vendor" : "VEK LAC Vendor");
    }
    mFixedChallengeIdentifier.store(ReadFixedChallengeIdentifier() ? 1 : 0);
    if (noSecret && GetAuthentication() == L2TPTunnelItem::kChapAuthentication) {
        // Challenges answered with a key of nothing would prove nothing.
        DARE_LOG(this, OXADiagKind_Critical, 0, "%s: the peer cannot be challenged", kNoSecretText);
        SetLastResult(OXAResult_InvalidConfiguration);
        return;
    }

    if (!mTunnelMgr.Initialize(this)) {
        DARE_LOG(this, OXADiagKind_Critical, 0, "Failed to initialize L2TP Tunnel Manager");
        SetLastResult(OXAResult_InvalidObject);
        return;
    }
    L2TPTunnelMgr::TunnelPtr tunnel = mTunnelMgr.GetPendingTunnel();
    if (!tunnel) {
        DARE_LOG(this, OXADiagKind_Critical, 0, "Failed to create L2TP Tunnel object");
        SetLastResult(OXAResult_InvalidObject);
        return;
    }
    L2TPCallMgr::CallPtr call = tunnel->GetCallMgr().GetPendingCall();
    if (!call) {
        DARE_LOG(this, OXADiagKind_Critical, 0, "Failed to create L2TP Call-Session object");
        SetLastResult(OXAResult_InvalidObject);
        return;
    }
    // 0 cannot serve as an ID of ours, here or for the call below: in a header it means the tunnel
    // itself or a receiver that is not known yet.
    if (tunnel->GetLocalID() == 0) {
        DARE_LOG(this, OXADiagKind_Critical, 0, "Invalid Tunnel ID of 0 created for tunnel");
        SetLastResult(OXAResult_L2TPBadTunnelID);
        return;
    }
    if (call->GetLocalID() == 0) {
        DARE_LOG(this, OXADiagKind_Critical, 0, "Invalid Call-Session ID of 0 created for call session");
        SetLastResult(OXAResult_L2TPBadSessionID);
        return;
    }
    if (lns) {
        SetObjectState(OXAObjectState_Open);
        DARE_LOG(this, OXADiagKind_Whisper, 0, "Waiting for SCCRQ from LAC");
        return;
    }
    // The call starts the tunnel; the box opens once the call is established.
    PostEvent(call, L2TPEvent_BearerRing, L2TPEventValue(tunnel->GetLocalID(), call->GetLocalID()));
}

// Terminate comes first: it closes calls and tunnels, which still sends messages and reads the
// settings. The closed state is set last, because from then on the settings may be changed. The
// totals of stray frames are reported in between, including those of a burst that no later one has
// told of.
void OXABoxL2TP::OnProtocolClose() {
    mTunnelMgr.Terminate();
    for (std::uint32_t kind = 0; kind < kStrayKinds; ++kind)
        if (const std::uint32_t stray = mStrayFrames[kind].Total(); stray != 0)
            DARE_LOG(this, OXADiagKind_Trace, 0, "OXABoxL2TP::OnProtocolClose()  =>  %lu %s while open, %s",
                     static_cast<unsigned long>(stray), StrayKindText(kind), StrayKindFate(kind));
    SetObjectState(OXAObjectState_Closed);
}

OXAResult OXABoxL2TP::Notification(OXAConduit* conduit, OXABox* box, std::uint32_t event, OXAResult result,
                                   OxaInt parameter) {
    if (result != OXAResult_ConduitBroken) return OXABoxDARE::Notification(conduit, box, event, result, parameter);
    const std::uint32_t state = GetState();
    // A box that closes, or that broke before, lets the report go on as it is.
    if (!(state & (OXAObjectState_Opening | OXAObjectState_Open)) || (state & OXAObjectState_Broken))
        return OXAResult_NoError;
    const OXAResult broken = OxaBreakResult(parameter);
    DARE_LOG(this, OXADiagKind_Warning, 0, "The box below broke (OXAResult_%s): the tunnel can neither send nor receive",
             OxaResultName(broken));
    // Kept in a local variable, since the return statement must not look at the box again once the
    // break has been reported.
    const bool open = (state & OXAObjectState_Open) != 0;
    // An open box reports its break itself; the open of one that opens fails with the result.
    // Nothing of the box is touched afterwards: its report may have destroyed it.
    BreakIfActive(broken);
    return open ? OXAResult_StopNotification : OXAResult_NoError;
}

void OXABoxL2TP::OnDeferredResult(OXAResult result) {
    DARE_LOG(this, OXADiagKind_Trace, 0, "Test => ...setting to ConduitBroken, using OXAResult_%s", OxaResultName(result));
    SetLastResult(result);
}

// Switches data numbering on and off twice on the current call of an open LNS, with PPP heartbeats
// after each switch, so that data crosses both changes. The numbering the call had before is put
// back at the end. Elsewhere the test is skipped with a warning, or silently when the box is
// closed.
void OXABoxL2TP::RunUnitTest() {
    OXABoxDARE::RunUnitTest();
    if (!(GetState() & OXAObjectState_Closed)) {
        if (!IsNetworkServer()) {
            DARE_LOG(this, OXADiagKind_Warning, 0,
                     "OXABoxL2TP Unit Test => Skipping Data-Packet-Sequencing Test (run from LNS side)");
        } else {
            DARE_LOG(this, OXADiagKind_Trace, 0, "OXABoxL2TP Unit Test => Start Data-Packet-Sequencing Test");
            L2TPTunnelMgr::TunnelPtr tunnel = mTunnelMgr.FindTunnel(0);
            L2TPCallMgr::CallPtr call = tunnel ? tunnel->GetCallMgr().FindCall(0) : nullptr;
            if (!call) {
                DARE_LOG(this, OXADiagKind_Critical, 0, "OXABoxL2TP Unit Test => ERROR: Could not get Call-Item object");
            } else {
                const bool sequencing = call->IsDataSequencing();
                OXAConduit* conduit = GetConduit();
                const auto heartbeats = [&] {
                    // Up to three requests, ending at the first that fails. Without a conduit none
                    // is made.
                    for (int i = 0; i < 3 && conduit; ++i)
                        if (OxaFailed(conduit->SetProperty(OXAProperty_PPPTestForPeerHeartbeat, static_cast<OxaInt>(1000))))
                            break;
                };
                for (int pass = 0; pass < 2; ++pass) {
                    call->SetDataSequencing(true);
                    heartbeats();
                    call->SetDataSequencing(false);
                    heartbeats();
                }
                call->SetDataSequencing(sequencing);
            }
            DARE_LOG(this, OXADiagKind_Trace, 0, "OXABoxL2TP Unit Test => End Data-Packet-Sequencing Test");
        }
    }
    DARE_LOG(this, OXADiagKind_Trace, 0, "OXABoxL2TP Unit Test => %s", "Passed");
}

// ---- the phase table

const OXANameEntry g_L2TPPhaseNames[] = {
    {L2TPPhase_CONTROL, "CONTROL"},
    {L2TPPhase_LAC_INCOMING_CALL, "LAC_INCOMING_CALL"},
    {L2TPPhase_LAC_OUTGOING_CALL, "LAC_OUTGOING_CALL"},
    {L2TPPhase_LNS_INCOMING_CALL, "LNS_INCOMING_CALL"},
    {L2TPPhase_LNS_OUTGOING_CALL, "LNS_OUTGOING_CALL"},
    {0, nullptr},
};

const OXANameEntry g_L2TPStateNames[] = {
    {L2TPState_ESTABLISHED, "ESTABLISHED"},   {L2TPState_IDLE, "IDLE"},
    {L2TPState_WAIT_CONNECT, "WAIT_CONNECT"}, {L2TPState_WAIT_CS_ANSWER, "WAIT_CS_ANSWER"},
    {L2TPState_WAIT_CTL_CONN, "WAIT_CTL_CONN"}, {L2TPState_WAIT_CTL_REPLY, "WAIT_CTL_REPLY"},
    {L2TPState_WAIT_TUNNEL, "WAIT_TUNNEL"},   {L2TPState_WAIT_REPLY, "WAIT_REPLY"},
    {0, nullptr},
};

const OXANameEntry g_L2TPEventNames[] = {
    {L2TPEvent_BearerAnswer, "Bearer Answer"},
    {L2TPEvent_BearerFailure, "Bearer Failure"},
    {L2TPEvent_BearerLineDrop, "Bearer Line Drop"},
    {L2TPEvent_BearerRing, "Bearer Ring"},
    {L2TPEvent_LocalCloseRequest, "Local Close Request"},
    {L2TPEvent_LocalOpenRequest, "Local Open Request"},
    {L2TPEvent_TXRetransmitRequest, "TX Retransmit Request"},
    {L2TPEvent_TunnelClose, "Tunnel Close"},
    {L2TPEvent_TunnelOpen, "Tunnel Open"},
    {L2TPEvent_ReceiveCDN, "Receive CDN"},
    {L2TPEvent_ReceiveICCNUnacceptable, "Receive ICCN unacceptable"},
    {L2TPEvent_ReceiveICCNAcceptable, "Receive ICCN acceptable"},
    {L2TPEvent_ReceiveICRPUnacceptable, "Receive ICRP unacceptable"},
    {L2TPEvent_ReceiveICRPAcceptable, "Receive ICRP acceptable"},
    {L2TPEvent_ReceiveICRQUnacceptable, "Receive ICRQ unacceptable"},
    {L2TPEvent_ReceiveICRQAcceptable, "Receive ICRQ acceptable"},
    {L2TPEvent_ReceiveOCCN, "Receive OCCN"},
    {L2TPEvent_ReceiveOCRPUnacceptable, "Receive OCRP unacceptable"},
    {L2TPEvent_ReceiveOCRPAcceptable, "Receive OCRP acceptable"},
    {L2TPEvent_ReceiveOCRQUnacceptable, "Receive OCRQ unacceptable"},
    {L2TPEvent_ReceiveOCRQAcceptable, "Receive OCRQ acceptable"},
    {L2TPEvent_ReceiveSCCCNUnacceptable, "Receive SCCCN unacceptable"},
    {L2TPEvent_ReceiveSCCCNAcceptable, "Receive SCCCN acceptable"},
    {L2TPEvent_ReceiveSCCRPUnacceptable, "Receive SCCRP unacceptable"},
    {L2TPEvent_ReceiveSCCRPAcceptable, "Receive SCCRP acceptable"},
    {L2TPEvent_ReceiveSCCRQUnacceptable, "Receive SCCRQ unacceptable"},
    {L2TPEvent_ReceiveSCCRQAcceptable, "Receive SCCRQ acceptable"},
    {L2TPEvent_ReceiveSCCRQLoseTiebreaker, "Receive SCCRQ lose tiebreaker"},
    {L2TPEvent_ReceiveStopCCN, "Receive StopCCN"},
    {0, nullptr},
};

const OXANameEntry g_L2TPActionNames[] = {
    {L2TPAction_SendCDN, "Send CDN"},
    {L2TPAction_SendICCN, "Send ICCN"},
    {L2TPAction_SendICRP, "Send ICRP"},
    {L2TPAction_SendICRQ, "Send ICRQ"},
    {L2TPAction_SendOCCN, "Send OCCN"},
    {L2TPAction_SendOCRP, "Send OCRP"},
    {L2TPAction_SendOCRQ, "Send OCRQ"},
    {L2TPAction_SendSCCCN, "Send SCCCN"},
    {L2TPAction_SendSCCRP, "Send SCCRP"},
    {L2TPAction_SendSCCRQ, "Send SCCRQ"},
    {L2TPAction_SendStopCCN, "Send StopCCN"},
    {L2TPAction_CleanUp, "Clean up"},
    {L2TPAction_OpenBearer, "Open Bearer"},
    {L2TPAction_InitiateLocalTunnelOpen, "Initiate local tunnel open"},
    {L2TPAction_PrepareForData, "Prepare for data"},
    {L2TPAction_RequeueSCCRQ, "Re-queue SCCRQ for idle state"},
    {L2TPAction_SendTunnelOpenEvent, "Send tunnel-open event to waiting sessions"},
    {0, nullptr},
};

// 0 is a value in use here, as kZLBAck, so the end of the list can only be told by the null name
// and not by the number.
const OXANameEntry g_L2TPTimerNames[] = {
    {L2TPTunnelMgr::kZLBAck, "ZLBAck"},
    {L2TPTunnelMgr::kRetransmit, "Retransmit"},
    {L2TPTunnelMgr::kHello, "Hello"},
    {0, nullptr},
};

namespace {

// Short names for the rows below.
constexpr std::int32_t ESTABLISHED = L2TPState_ESTABLISHED, IDLE = L2TPState_IDLE, WAIT_CONNECT = L2TPState_WAIT_CONNECT,
                       WAIT_CS_ANSWER = L2TPState_WAIT_CS_ANSWER, WAIT_CTL_CONN = L2TPState_WAIT_CTL_CONN,
                       WAIT_CTL_REPLY = L2TPState_WAIT_CTL_REPLY, WAIT_TUNNEL = L2TPState_WAIT_TUNNEL,
                       WAIT_REPLY = L2TPState_WAIT_REPLY;
// Actions are joined with | in the rows, so one event can cause several, such as STOPCCN |
// CLEANUP. OnStateMachineAction handles a single action per call, so each name here must stay a
// bit of its own.
constexpr std::int32_t CDN = L2TPAction_SendCDN, ICCN = L2TPAction_SendICCN, ICRP = L2TPAction_SendICRP,
                       ICRQ = L2TPAction_SendICRQ, OCCN = L2TPAction_SendOCCN, OCRP = L2TPAction_SendOCRP,
                       OCRQ = L2TPAction_SendOCRQ, SCCCN = L2TPAction_SendSCCCN, SCCRP = L2TPAction_SendSCCRP,
                       SCCRQ = L2TPAction_SendSCCRQ, STOPCCN = L2TPAction_SendStopCCN, CLEANUP = L2TPAction_CleanUp,
                       OPEN_BEARER = L2TPAction_OpenBearer, LOCAL_OPEN = L2TPAction_InitiateLocalTunnelOpen,
                       DATA = L2TPAction_PrepareForData, REQUEUE = L2TPAction_RequeueSCCRQ,
                       TUNNEL_OPEN = L2TPAction_SendTunnelOpenEvent;
// A row holds the state, the event number, the actions and the next state. {IDLE, 26, SCCRP,
// WAIT_CTL_CONN} reads: in IDLE an acceptable SCCRQ makes the box send an SCCRP and wait for the
// SCCCN. This row of -1 closes each table and has to stay the last.
constexpr DAREFsaRow kEnd = {-1, -1, -1, -1};

// RFC 2661, section 7.2: the control connection of every tunnel.
constexpr DAREFsaRow kControlRows[] = {
    {IDLE, 5, SCCRQ, WAIT_CTL_REPLY},
    {IDLE, 7, CLEANUP, IDLE}, {IDLE, 21, CLEANUP, IDLE}, {IDLE, 22, CLEANUP, IDLE}, {IDLE, 28, CLEANUP, IDLE},
    {IDLE, 23, STOPCCN | CLEANUP, IDLE}, {IDLE, 24, STOPCCN | CLEANUP, IDLE}, {IDLE, 25, STOPCCN | CLEANUP, IDLE},
    {IDLE, 26, SCCRP, WAIT_CTL_CONN},
    {WAIT_CTL_REPLY, 7, STOPCCN | CLEANUP, IDLE}, {WAIT_CTL_REPLY, 21, STOPCCN | CLEANUP, IDLE},
    {WAIT_CTL_REPLY, 22, STOPCCN | CLEANUP, IDLE}, {WAIT_CTL_REPLY, 23, STOPCCN | CLEANUP, IDLE},
    {WAIT_CTL_REPLY, 24, SCCCN | TUNNEL_OPEN, ESTABLISHED},
    {WAIT_CTL_REPLY, 27, CLEANUP | REQUEUE, IDLE},
    {WAIT_CTL_REPLY, 28, CLEANUP, IDLE},
    {WAIT_CTL_CONN, 7, STOPCCN | CLEANUP, IDLE}, {WAIT_CTL_CONN, 21, STOPCCN | CLEANUP, IDLE},
    {WAIT_CTL_CONN, 23, STOPCCN | CLEANUP, IDLE}, {WAIT_CTL_CONN, 24, STOPCCN | CLEANUP, IDLE},
    {WAIT_CTL_CONN, 25, STOPCCN | CLEANUP, IDLE}, {WAIT_CTL_CONN, 26, STOPCCN | CLEANUP, IDLE},
    {WAIT_CTL_CONN, 22, TUNNEL_OPEN, ESTABLISHED},
    {WAIT_CTL_CONN, 28, CLEANUP, IDLE},
    {ESTABLISHED, 5, TUNNEL_OPEN, ESTABLISHED},
    {ESTABLISHED, 7, STOPCCN | CLEANUP, IDLE}, {ESTABLISHED, 21, STOPCCN | CLEANUP, IDLE},
    {ESTABLISHED, 22, STOPCCN | CLEANUP, IDLE}, {ESTABLISHED, 23, STOPCCN | CLEANUP, IDLE},
    {ESTABLISHED, 24, STOPCCN | CLEANUP, IDLE}, {ESTABLISHED, 25, STOPCCN | CLEANUP, IDLE},
    {ESTABLISHED, 26, STOPCCN | CLEANUP, IDLE},
    {ESTABLISHED, 28, CLEANUP, IDLE},
    kEnd,
};

// RFC 2661, section 7.4.1: an incoming call at the LAC.
constexpr DAREFsaRow kLacIncomingRows[] = {
    {IDLE, 3, LOCAL_OPEN, WAIT_TUNNEL},
    {IDLE, 9, CLEANUP, IDLE}, {IDLE, 10, CLEANUP, IDLE}, {IDLE, 11, CLEANUP, IDLE}, {IDLE, 12, CLEANUP, IDLE},
    {IDLE, 13, CLEANUP, IDLE},
    {WAIT_TUNNEL, 2, CLEANUP, IDLE}, {WAIT_TUNNEL, 4, CLEANUP, IDLE},
    {WAIT_TUNNEL, 8, ICRQ, WAIT_REPLY},
    {WAIT_REPLY, 2, CDN | CLEANUP, IDLE}, {WAIT_REPLY, 4, CDN | CLEANUP, IDLE}, {WAIT_REPLY, 12, CDN | CLEANUP, IDLE},
    {WAIT_REPLY, 14, CDN | CLEANUP, IDLE}, {WAIT_REPLY, 15, CDN | CLEANUP, IDLE},
    {WAIT_REPLY, 9, CLEANUP, IDLE}, {WAIT_REPLY, 10, CLEANUP, IDLE}, {WAIT_REPLY, 11, CLEANUP, IDLE},
    {WAIT_REPLY, 13, ICCN | DATA, ESTABLISHED},
    {ESTABLISHED, 2, CDN | CLEANUP, IDLE}, {ESTABLISHED, 4, CDN | CLEANUP, IDLE}, {ESTABLISHED, 10, CDN | CLEANUP, IDLE},
    {ESTABLISHED, 11, CDN | CLEANUP, IDLE}, {ESTABLISHED, 12, CDN | CLEANUP, IDLE}, {ESTABLISHED, 13, CDN | CLEANUP, IDLE},
    {ESTABLISHED, 14, CDN | CLEANUP, IDLE}, {ESTABLISHED, 15, CDN | CLEANUP, IDLE},
    {ESTABLISHED, 9, CLEANUP, IDLE},
    kEnd,
};

// RFC 2661, section 7.5.2: an outgoing call at the LAC (no item enters it).
constexpr DAREFsaRow kLacOutgoingRows[] = {
    {IDLE, 9, CLEANUP, IDLE}, {IDLE, 16, CLEANUP, IDLE},
    {IDLE, 17, CDN | CLEANUP, IDLE}, {IDLE, 18, CDN | CLEANUP, IDLE}, {IDLE, 19, CDN | CLEANUP, IDLE},
    {IDLE, 20, OCRP | OPEN_BEARER, WAIT_CS_ANSWER},
    {WAIT_CS_ANSWER, 0, OCCN | DATA, ESTABLISHED},
    {WAIT_CS_ANSWER, 1, CDN | CLEANUP, IDLE}, {WAIT_CS_ANSWER, 16, CDN | CLEANUP, IDLE},
    {WAIT_CS_ANSWER, 17, CDN | CLEANUP, IDLE}, {WAIT_CS_ANSWER, 18, CDN | CLEANUP, IDLE},
    {WAIT_CS_ANSWER, 19, CDN | CLEANUP, IDLE}, {WAIT_CS_ANSWER, 20, CDN | CLEANUP, IDLE},
    {WAIT_CS_ANSWER, 9, CLEANUP, IDLE},
    {ESTABLISHED, 2, CDN | CLEANUP, IDLE}, {ESTABLISHED, 4, CDN | CLEANUP, IDLE}, {ESTABLISHED, 16, CDN | CLEANUP, IDLE},
    {ESTABLISHED, 17, CDN | CLEANUP, IDLE}, {ESTABLISHED, 18, CDN | CLEANUP, IDLE}, {ESTABLISHED, 19, CDN | CLEANUP, IDLE},
    {ESTABLISHED, 20, CDN | CLEANUP, IDLE},
    {ESTABLISHED, 9, CLEANUP, IDLE},
    kEnd,
};

// RFC 2661, section 7.4.2: an incoming call at the LNS.
constexpr DAREFsaRow kLnsIncomingRows[] = {
    {IDLE, 9, CLEANUP, IDLE}, {IDLE, 10, CLEANUP, IDLE}, {IDLE, 11, CLEANUP, IDLE},
    {IDLE, 12, CDN | CLEANUP, IDLE}, {IDLE, 13, CDN | CLEANUP, IDLE}, {IDLE, 14, CDN | CLEANUP, IDLE},
    {IDLE, 15, ICRP, WAIT_CONNECT},
    {WAIT_CONNECT, 4, CDN | CLEANUP, IDLE}, {WAIT_CONNECT, 10, CDN | CLEANUP, IDLE},
    {WAIT_CONNECT, 12, CDN | CLEANUP, IDLE}, {WAIT_CONNECT, 13, CDN | CLEANUP, IDLE},
    {WAIT_CONNECT, 14, CDN | CLEANUP, IDLE}, {WAIT_CONNECT, 15, CDN | CLEANUP, IDLE},
    {WAIT_CONNECT, 9, CLEANUP, IDLE},
    {WAIT_CONNECT, 11, DATA, ESTABLISHED},
    {ESTABLISHED, 4, CDN | CLEANUP, IDLE}, {ESTABLISHED, 10, CDN | CLEANUP, IDLE}, {ESTABLISHED, 11, CDN | CLEANUP, IDLE},
    {ESTABLISHED, 12, CDN | CLEANUP, IDLE}, {ESTABLISHED, 13, CDN | CLEANUP, IDLE}, {ESTABLISHED, 14, CDN | CLEANUP, IDLE},
    {ESTABLISHED, 15, CDN | CLEANUP, IDLE},
    {ESTABLISHED, 9, CLEANUP, IDLE},
    kEnd,
};

// RFC 2661, section 7.5.1: an outgoing call at the LNS (no item enters it). IDLE and Receive
// CDN stand in it twice.
constexpr DAREFsaRow kLnsOutgoingRows[] = {
    {IDLE, 5, LOCAL_OPEN, WAIT_TUNNEL},
    {IDLE, 9, CLEANUP, IDLE}, {IDLE, 9, CLEANUP, IDLE}, {IDLE, 17, CLEANUP, IDLE}, {IDLE, 18, CLEANUP, IDLE},
    {IDLE, 19, CLEANUP, IDLE}, {IDLE, 20, CLEANUP, IDLE},
    {WAIT_TUNNEL, 4, CLEANUP, IDLE},
    {WAIT_TUNNEL, 8, OCRQ, WAIT_REPLY},
    {WAIT_REPLY, 4, CDN | CLEANUP, IDLE}, {WAIT_REPLY, 16, CDN | CLEANUP, IDLE}, {WAIT_REPLY, 17, CDN | CLEANUP, IDLE},
    {WAIT_REPLY, 19, CDN | CLEANUP, IDLE}, {WAIT_REPLY, 20, CDN | CLEANUP, IDLE},
    {WAIT_REPLY, 9, CLEANUP, IDLE},
    {WAIT_REPLY, 18, 0, WAIT_CONNECT},
    {WAIT_CONNECT, 4, CDN | CLEANUP, IDLE}, {WAIT_CONNECT, 17, CDN | CLEANUP, IDLE},
    {WAIT_CONNECT, 18, CDN | CLEANUP, IDLE}, {WAIT_CONNECT, 19, CDN | CLEANUP, IDLE},
    {WAIT_CONNECT, 20, CDN | CLEANUP, IDLE},
    {WAIT_CONNECT, 9, CLEANUP, IDLE},
    {WAIT_CONNECT, 16, DATA, ESTABLISHED},
    {ESTABLISHED, 4, CDN | CLEANUP, IDLE}, {ESTABLISHED, 16, CDN | CLEANUP, IDLE}, {ESTABLISHED, 17, CDN | CLEANUP, IDLE},
    {ESTABLISHED, 18, CDN | CLEANUP, IDLE}, {ESTABLISHED, 19, CDN | CLEANUP, IDLE}, {ESTABLISHED, 20, CDN | CLEANUP, IDLE},
    {ESTABLISHED, 9, CLEANUP, IDLE},
    kEnd,
};

// One entry for each phase, with shared name lists and its own rows. This is only a template:
// GetProtocolPhaseArray copies it for each machine. The entry with phase -1 and null pointers
// marks the end.
constexpr DAREPhaseEntry kPhases[] = {
    {L2TPPhase_CONTROL, "CONTROL", g_L2TPStateNames, g_L2TPEventNames, g_L2TPActionNames, kControlRows, -1},
    {L2TPPhase_LAC_INCOMING_CALL, "LAC_INCOMING_CALL", g_L2TPStateNames, g_L2TPEventNames, g_L2TPActionNames,
     kLacIncomingRows, -1},
    {L2TPPhase_LAC_OUTGOING_CALL, "LAC_OUTGOING_CALL", g_L2TPStateNames, g_L2TPEventNames, g_L2TPActionNames,
     kLacOutgoingRows, -1},
    {L2TPPhase_LNS_INCOMING_CALL, "LNS_INCOMING_CALL", g_L2TPStateNames, g_L2TPEventNames, g_L2TPActionNames,
     kLnsIncomingRows, -1},
    {L2TPPhase_LNS_OUTGOING_CALL, "LNS_OUTGOING_CALL", g_L2TPStateNames, g_L2TPEventNames, g_L2TPActionNames,
     kLnsOutgoingRows, -1},
    {-1, nullptr, nullptr, nullptr, nullptr, nullptr, -1},
};

}  // namespace

DAREPhaseEntry* OXABoxL2TP::GetProtocolPhaseArray(DAREStateMachine*) {
    // Each machine gets a copy of its own: every tunnel and call keeps its own state per phase.
    auto* phases = new (std::nothrow) DAREPhaseEntry[std::size(kPhases)];
    // std::size counts the closing entry too, so the copy ends the same way as the template. When
    // memory runs out, null is returned and nothing is copied.
    if (phases) std::copy(std::begin(kPhases), std::end(kPhases), phases);
    return phases;
}

// ---- the actions

void OXABoxL2TP::OnStateMachineAction(DAREStateMachine* machine, std::uint32_t action, std::uint32_t value) {
    OXABoxDARE::OnStateMachineAction(machine, action, value);
    // The value packs both IDs, the tunnel's in the high 16 bits and the call's in the low ones:
    // 0x00120034 means tunnel 0x0012 and call 0x0034.
    const auto tunnelID = static_cast<std::uint16_t>(value >> 16);
    const bool control = !machine || machine->GetCurrentPhaseId() == L2TPPhase_CONTROL;
    // Events of a tunnel's machine may carry a call ID as well, since
    // ProcessControlConnectionPacket packs both. It is dropped in the control phase, because
    // AdminCleanUp takes a call ID other than 0 as the order to clean up that call and not the
    // tunnel.
    const auto callID = static_cast<std::uint16_t>(control ? 0 : value & 0xFFFFu);
    switch (action) {
        case L2TPAction_SendCDN: SendCDN(tunnelID, callID); break;
        case L2TPAction_SendICCN: SendICCN(tunnelID, callID); break;
        case L2TPAction_SendICRP: SendICRP(tunnelID, callID); break;
        case L2TPAction_SendICRQ: SendICRQ(tunnelID, callID); break;
        case L2TPAction_SendOCCN: SendOCCN(); break;
        case L2TPAction_SendOCRP: SendOCRP(); break;
        case L2TPAction_SendOCRQ: SendOCRQ(); break;
        case L2TPAction_SendSCCCN: SendSCCCN(tunnelID); break;
        case L2TPAction_SendSCCRP: SendSCCRP(tunnelID); break;
        case L2TPAction_SendSCCRQ: SendSCCRQ(tunnelID); break;
        case L2TPAction_SendStopCCN: SendStopCCN(tunnelID); break;
        case L2TPAction_CleanUp: AdminCleanUp(tunnelID, callID); break;
        case L2TPAction_InitiateLocalTunnelOpen: AdminInitiateLocalTunnelOpen(tunnelID, callID); break;
        case L2TPAction_PrepareForData:
            // The call is established before the box says it is open: data written the moment
            // the open returns must find it so, not in the state it is leaving.
            if (machine) machine->SetCurrentState(L2TPState_ESTABLISHED);
            // Only an opening box opens; one that closes meanwhile stays closing.
            if (GetState() & OXAObjectState_Opening) SetObjectState(OXAObjectState_Open);
            break;
        case L2TPAction_SendTunnelOpenEvent: AdminSendTunnelOpenEventToWaitingSessions(tunnelID, callID); break;
        case L2TPAction_OpenBearer:
        case L2TPAction_RequeueSCCRQ:
        default: break;
    }
}

// Finishes a call when callID is not 0, else the tunnel. First the peer gets the last
// acknowledgement it is owed, then our own last message, such as a CDN or StopCCN, is given time
// to be acknowledged. For a tunnel it is then decided whether an LNS waits on with a new one or
// the box breaks.
void OXABoxL2TP::AdminCleanUp(std::uint16_t tunnelID, std::uint16_t callID) {
    L2TPTunnelMgr::TunnelPtr tunnel = mTunnelMgr.FindTunnel(tunnelID);
    if (!tunnel) {
        DARE_LOG(this, OXADiagKind_Warning, 0, "OXABoxL2TP::AdminCleanUp => Nothing to do, Tunnel 0x%.4X is already closed",
                 static_cast<unsigned>(tunnelID));
        return;
    }
    // On the receive path the acknowledgements waited for would come through this very thread.
    const bool wait = !OnReceivePath();
    if (callID != 0) {
        L2TPCallMgr::CallPtr call = tunnel->GetCallMgr().FindCall(callID);
        if (!call) {
            DARE_LOG(this, OXADiagKind_Critical, 0, "OXABoxL2TP::AdminCleanUp() => pCallItem is NULL, can't close Call-Session");
            return;
        }
        if (call->IsAckPending()) {
            DARE_LOG(this, OXADiagKind_Whisper, 0, "Sending out final ZLB ack for the Call session");
            // The acknowledgement goes out now and not by the timer, so the timer's entry is
            // dropped first; left in place, it would send a second ZLB or expire for a tunnel that
            // is gone.
            mTunnelMgr.StartZLBAckTimer(false, tunnelID, callID);
            SendZLBAck(tunnelID);
        }
        // During a close, Keep() stores the wait to be done after the event, outside the machine's
        // lock, and returns true. Only when no close on this thread takes it over does the wait
        // happen here.
        if (wait && !L2TPTunnelMgr::DeferredWaits::Keep(tunnel, call))
            mTunnelMgr.WaitForTunnelSendWaitQToEmpty(tunnel.get(), call.get());
        return;
    }
    if (tunnel->IsAckPending()) {
        DARE_LOG(this, OXADiagKind_Whisper, 0, "Sending out final ZLB ack for the Tunnel session");
        mTunnelMgr.StartZLBAckTimer(false, tunnelID, 0);
        SendZLBAck(tunnelID);
    }
    if (wait && !L2TPTunnelMgr::DeferredWaits::Keep(tunnel, nullptr))
        mTunnelMgr.WaitForTunnelSendWaitQToEmpty(tunnel.get(), nullptr);
    // An LNS whose waiting tunnel refused an SCCRQ goes on waiting with a new one.
    if (IsNetworkServer() && mTunnelMgr.GetPendingTunnel() == tunnel) return;
    // Reached only when the tunnel is no longer the pending one, so a new pending tunnel has to be
    // made and this active one removed with it.
    if (IsAttempt(*tunnel)) {
        // An SCCRQ took it, but it ended before it was established: a refused attempt, as one
        // on tunnel 0 is. Its machine ends inside its own action, which the machine allows.
        DARE_LOG(this, OXADiagKind_Warning, 0,
                 "OXABoxL2TP::AdminCleanUp => Tunnel 0x%.4X ended before it was established, a new tunnel waits for "
                 "the next SCCRQ",
                 static_cast<unsigned>(tunnelID));
        WaitForNextSCCRQ(tunnelID);
        return;
    }
    // The box's only tunnel is gone: an open box breaks, one that closes just closes.
    if (mTunnelMgr.GetSessionCount() < 2) BreakIfActive(OXAResult_OperationCancelled);
}

// Runs an event on its item's machine, or queues it if this thread is already running one. An
// event posted by an action thus runs after the machine that posted it has finished its step, in
// the order of posting. The tunnel-open event, for example, is posted while the tunnel's machine
// handles the SCCRP, and reaches the call only when the tunnel has entered ESTABLISHED.
void OXABoxL2TP::PostEvent(const std::shared_ptr<L2TPSessionItem>& item, std::uint32_t event, std::uint32_t value) {
    if (!item) return;
    if (t_postDepth > 0) {
        t_posted.push_back({item, event, value});
        return;
    }
    ++t_postDepth;
    item->GetStateMachine().AppendEvent(event, value);
    while (!t_posted.empty()) {
        // Moved out and removed before it runs, because its actions may add further events to the
        // same queue. The local copy keeps the item alive until its event is done.
        PostedEvent next = std::move(t_posted.front());
        t_posted.pop_front();
        next.item->GetStateMachine().AppendEvent(next.event, next.value);
    }
    --t_postDepth;
}

// Lets a call ask its tunnel to open. A tunnel in IDLE sends its SCCRQ; one that is already
// ESTABLISHED answers with the tunnel-open event at once, by its own row in the control table.
void OXABoxL2TP::AdminInitiateLocalTunnelOpen(std::uint16_t tunnelID, std::uint16_t) {
    L2TPTunnelMgr::TunnelPtr tunnel = mTunnelMgr.FindTunnel(tunnelID);
    if (!tunnel) {
        DARE_LOG(this, OXADiagKind_Critical, 0,
                 "AdminInitiateLocalTunnelOpen => ERROR: Null tunnel item for Tunnel ID 0x%.8lX, cannot open local tunnel",
                 static_cast<unsigned long>(tunnelID));
        return;
    }
    // An ID of 0 is replaced by the real one, so that the actions which follow name this tunnel
    // and not whichever is pending or current by then.
    const std::uint16_t id = tunnelID ? tunnelID : tunnel->GetLocalID();
    PostEvent(tunnel, L2TPEvent_LocalOpenRequest, L2TPEventValue(id, 0));
}

void OXABoxL2TP::AdminSendTunnelOpenEventToWaitingSessions(std::uint16_t tunnelID, std::uint16_t) {
    // At an LNS no call waits for the tunnel to open: calls begin there with the peer's ICRQ.
    if (IsNetworkServer()) return;
    L2TPTunnelMgr::TunnelPtr tunnel = mTunnelMgr.FindTunnel(tunnelID);
    // The waiting call is still the pending one, because a call is promoted only when its ICRQ is
    // sent, and that is what the event posted below brings about.
    L2TPCallMgr::CallPtr call = tunnel ? tunnel->GetCallMgr().GetPendingCall() : nullptr;
    if (!call) {
        DARE_LOG(this, OXADiagKind_Critical, 0,
                 "AdminSendTunnelOpenEventToWaitingSessions => Error, could not initialize call-session state machine");
        SetLastResult(OXAResult_InvalidConfiguration);
        return;
    }
    PostEvent(call, L2TPEvent_TunnelOpen, L2TPEventValue(tunnel->GetLocalID(), call->GetLocalID()));
}
