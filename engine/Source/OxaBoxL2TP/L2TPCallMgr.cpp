/*
 * Keeps the calls of one tunnel and the PPP disconnect causes recorded for each. The manager adds
 * call creation and an orderly shutdown to the session list: Initialize makes a first pending
 * call, and Terminate sends every active call a close request before it ends the list. A call gets
 * its tunnel ID and its state machine before the list can hand it out. Both cause records start as
 * "none", accept the first cause and refuse later ones, under a lock shared by readers and
 * writers.
 */
#include "OxaBoxL2TP/L2TPCallMgr.h"

#include <cstring>
#include <new>

#include "OxaBoxL2TP/oxaBoxL2TP.h"
#include "oxaLog.h"

namespace {

constexpr std::uint16_t kNoCause = 0xFFFF;
// The 5 bytes before the text plus 299 of its 300 characters, so the last one stays NUL.
constexpr std::uint32_t kPeerCauseBytes = 304;

std::uint16_t Be16(const std::uint8_t* bytes) { return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]); }

// Returns a number whose bytes in memory are in network order, on any host: 0x1234 is stored as 12
// 34. Don't do arithmetic on the result.
std::uint16_t ToNetwork(std::uint16_t value) {
    std::uint16_t out;
    const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
    std::memcpy(&out, bytes, 2);
    return out;
}

// Zeroes the record first, so protocol, direction and message read as 0 and empty until a cause is
// set.
void NoCause(L2TPPppDisconnectCause& cause) {
    std::memset(&cause, 0, sizeof cause);
    cause.code = kNoCause;  // the same in either byte order
}

}  // namespace

// ---- the call item

L2TPCallItem::L2TPCallItem(std::uint16_t localID) : L2TPSessionItem(localID) {
    NoCause(mLocalPppCause);
    NoCause(mPeerPppCause);
}

L2TPCallItem::~L2TPCallItem() = default;

OXAResult L2TPCallItem::GetResultAsOXAResult() {
    const L2TPResultCodeRecord peer = GetPeerResult();
    return L2TPCDNResultToOXAResult(peer.resultCode, peer.errorCode);
}

// Uses the peer record because its code is in host order; the local record's code is not. With no
// cause received, 0xFFFF is passed on.
OXAResult L2TPCallItem::GetPppDisconnectAsOXAResult() { return L2TPPppDisconnectToOXAResult(GetPeerPppDisconnectCause().code); }

bool L2TPCallItem::SetLocalPppDisconnectCause(std::uint16_t code, std::uint16_t protocol, std::uint8_t direction,
                                              const char* message) {
    std::lock_guard<std::mutex> lock(mRecordLock);
    // The first cause wins. The test and the writes share one lock, so two threads cannot both
    // find the record free.
    if (mLocalPppCause.code != kNoCause) return false;
    mLocalPppCause.code = ToNetwork(code);
    mLocalPppCause.protocol = ToNetwork(protocol);
    mLocalPppCause.direction = direction;
    std::memset(mLocalPppCause.message, 0, sizeof mLocalPppCause.message);
    if (message) {
        std::size_t n = std::strlen(message);
        // Leaves room for the NUL that the memset above has put there.
        if (n > sizeof mLocalPppCause.message - 1) n = sizeof mLocalPppCause.message - 1;
        std::memcpy(mLocalPppCause.message, message, n);
    }
    return true;
}

L2TPPppDisconnectCause L2TPCallItem::GetLocalPppDisconnectCause() const {
    std::lock_guard<std::mutex> lock(mRecordLock);
    return mLocalPppCause;
}

// Needs the 2-byte code at least; the other fields are optional and become 0 or empty when the
// value ends early. A received code of 0xFFFF returns true but leaves the record open for a later
// value.
bool L2TPCallItem::SetPeerPppDisconnectCause(const void* bytes, std::uint32_t length) {
    if (!bytes || length < 2) return false;
    std::lock_guard<std::mutex> lock(mRecordLock);
    if (mPeerPppCause.code != kNoCause) return false;
    const auto* in = static_cast<const std::uint8_t*>(bytes);
    if (length > kPeerCauseBytes) length = kPeerCauseBytes;
    mPeerPppCause.code = Be16(in);
    mPeerPppCause.protocol = length >= 4 ? Be16(in + 2) : 0;
    mPeerPppCause.direction = length >= 5 ? in[4] : 0;
    std::memset(mPeerPppCause.message, 0, sizeof mPeerPppCause.message);
    // Copies at most 304 - 5 = 299 bytes. The peer sends no terminator that could be relied on;
    // the zeroed last character provides it.
    if (length > 5) std::memcpy(mPeerPppCause.message, in + 5, length - 5);
    return true;
}

L2TPPppDisconnectCause L2TPCallItem::GetPeerPppDisconnectCause() const {
    std::lock_guard<std::mutex> lock(mRecordLock);
    return mPeerPppCause;
}

// ---- the call manager

L2TPCallMgr::L2TPCallMgr() = default;

L2TPCallMgr::~L2TPCallMgr() = default;

const char* L2TPCallMgr::GetClassName() const { return "L2TPCallMgr"; }

const char* L2TPCallMgr::GetKindName() const { return "Call"; }

bool L2TPCallMgr::Initialize(DAREObjectOwner*) { return false; }

// Calls the base form by its qualified name, since the one-argument override above refuses. If the
// pending call cannot be made, Terminate undoes the base setup.
bool L2TPCallMgr::Initialize(DAREObjectOwner* owner, std::uint16_t tunnelLocalID) {
    if (!L2TPSessionList::Initialize(owner)) return false;
    if (!CreatePendingCall(tunnelLocalID)) {
        Terminate();
        return false;
    }
    return true;
}

bool L2TPCallMgr::Terminate() {
    // Outside the list lock: each request runs the call's actions at once, which send.
    auto* box = dynamic_cast<OXABoxL2TP*>(GetOwner());
    // The requests go out before the base class ends the list, because the actions they start look
    // calls up there.
    for (const ItemPtr& item : GetActiveSessions()) {
        auto* call = static_cast<L2TPCallItem*>(item.get());
        std::unique_ptr<L2TPTunnelMgr::DeferredWaits> waits;
        // Made anew for each call and destroyed at the end of its turn, so it covers just this one
        // request. An owner that is not the L2TP box gets none.
        if (box) waits = std::make_unique<L2TPTunnelMgr::DeferredWaits>(box->GetTunnelMgr());
        call->GetStateMachine().AppendEvent(L2TPEvent_LocalCloseRequest,
                                            L2TPEventValue(call->GetTunnelID(), call->GetLocalID()));
    }
    return L2TPSessionList::Terminate();
}

// A local ID of 0 asks the list to draw one. The tunnel ID stored here is what Terminate later
// puts in the close event.
bool L2TPCallMgr::CreatePendingCall(std::uint16_t tunnelLocalID, std::uint16_t localID) {
    std::shared_ptr<L2TPCallItem> call(new (std::nothrow) L2TPCallItem(localID));
    if (!call) {
        DARE_LOG(this, OXADiagKind_Critical, 0, "CreatePendingCall => Failed to allocate new call");
        return false;
    }
    // The call is complete before the list shows it, and its machine is set up outside the
    // list's lock: actions run under a machine's lock and look calls up in the list.
    call->SetTunnelID(tunnelLocalID);
    const auto* box = dynamic_cast<OXABoxL2TP*>(GetOwner());
    DAREStateMachine& machine = call->GetStateMachine();
    machine.Initialize(GetOwner());
    // Only a box that acts as network server starts in the LNS phase. Any other owner, also one
    // that is not an L2TP box, gets the LAC phase.
    machine.SetCurrentPhase(box && box->IsNetworkServer() ? L2TPPhase_LNS_INCOMING_CALL : L2TPPhase_LAC_INCOMING_CALL);
    machine.SetCurrentState(L2TPState_IDLE);
    // The list returns the ID it settled on, and 0 means the call did not become usable. Its
    // machine is already running by then and has to be ended before the call is released.
    if (SetPendingSessionReady(call) == 0) {
        DARE_LOG(this, OXADiagKind_Critical, 0, "CreatePendingCall => Created a zeroed call-session ID...can't use...aborting");
        call->TerminateStateMachine();
        return false;
    }
    DARE_LOG(this, OXADiagKind_Whisper, 0, "CreatePendingCall => Local Call ID for this session = 0x%.4X",
             static_cast<unsigned>(call->GetLocalID()));
    return true;
}

// The cast is unchecked and relies on the list holding only L2TPCallItem objects, the type
// CreatePendingCall puts in. Null stays null when nothing matches, and the returned pointer shares
// ownership, so the call lives on while the caller holds it.
L2TPCallMgr::CallPtr L2TPCallMgr::FindCall(std::uint16_t id, bool matchPeer) {
    return std::static_pointer_cast<L2TPCallItem>(FindSession(id, matchPeer));
}

L2TPCallMgr::CallPtr L2TPCallMgr::GetPendingCall() {
    return std::static_pointer_cast<L2TPCallItem>(GetPendingSession());
}
