/*
 * Tracks the sessions of an L2TP connection and turns the codes of its disconnect messages into
 * result values and log texts. A session starts as the single pending item, moves to the active
 * list by PromotePendingSession, and leaves through DeleteSession or ClearSessions, which also end
 * its state machine. The list lock guards the active list, the pending item and the last promoted
 * one, and machines are ended after it is released. Each item keeps a local and a peer result
 * record under its own lock, and the first real result stored in a record stays.
 */
#include "OxaBoxL2TP/L2TPSessionList.h"

#include <algorithm>
#include <cstring>

#include "oxaLog.h"
#include "oxaNames.h"
#include "oxaWait.h"

namespace {

// The pair 2 and 0 doubles as the mark of a record not yet filled in; SetLocalResult and
// SetPeerResult compare against it before they write.
constexpr std::uint16_t kInitialResult = 2;
constexpr std::uint16_t kInitialError = 0;
// Two 2-byte codes and up to 299 bytes of text, so the record's message field must hold at least
// 299 bytes.
constexpr std::uint32_t kPeerResultBytes = 303;

std::uint16_t Be16(const std::uint8_t* bytes) { return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]); }

// Places the high byte first in memory by hand, so the result is right whatever the byte order of
// the host: 0x0102 is stored as 01 02.
std::uint16_t ToNetwork(std::uint16_t value) {
    std::uint16_t out;
    const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
    std::memcpy(&out, bytes, 2);
    return out;
}

// Reverses ToNetwork by reading the stored bytes in memory order.
std::uint16_t FromNetwork(std::uint16_t value) {
    std::uint8_t bytes[2];
    std::memcpy(bytes, &value, 2);
    return Be16(bytes);
}

std::uint16_t DrawLocalID() { return static_cast<std::uint16_t>(GenerateMagicNumber() & 0xFFFFu); }

// The local record is kept in network order and the peer's in host order, so the same two
// constants have to be stored in two forms.
void InitialRecord(L2TPResultCodeRecord& record, bool network) {
    std::memset(&record, 0, sizeof record);
    record.resultCode = network ? ToNetwork(kInitialResult) : kInitialResult;
    record.errorCode = network ? ToNetwork(kInitialError) : kInitialError;
}

}  // namespace

// ---- result codes

OXAResult L2TPGeneralErrorToOXAResult(std::uint32_t errorCode) {
    if (errorCode == 0) return OXAResult_NoError;
    // Adds the code to the first of eight result values, which must stay consecutive and in the
    // order of the codes: error 4 gives the base plus 3.
    if (errorCode >= 1 && errorCode <= 8) return OXAResult_L2TPPgdr_NO_CTL_CON_EXST_YET + (errorCode - 1);
    return OXAResult_L2TPPdr_GeneralError;
}

OXAResult L2TPStopCCNResultToOXAResult(std::uint32_t resultCode, std::uint32_t errorCode) {
    // The error code matters only for result 2. With result 5 it tells a protocol version,
    // according to the text table, and is not used here.
    switch (resultCode) {
        case 0: return OXAResult_L2TPPtdr_RESERVED;
        case 1: return OXAResult_L2TPPtdr_GEN_REQ_TO_CLR_CTL_CON;
        // Result 2 with error 0 gives NoError, and that is also the outcome for a record still in
        // its initial state.
        case 2: return L2TPGeneralErrorToOXAResult(errorCode);
        case 3: return OXAResult_L2TPPtdr_CTL_CHN_ALRDY_EXST;
        case 4: return OXAResult_L2TPPtdr_RQSTR_NOT_AUTHORIZED;
        case 5: return OXAResult_L2TPPtdr_RQSTR_PRTL_VRSN_UNSPRTD;
        case 6: return OXAResult_L2TPPtdr_RQSTR_BEING_SHUT_DOWN;
        case 7: return OXAResult_L2TPPtdr_FINITE_STATE_MACH_ERR;
        default: return OXAResult_L2TPPdr_GeneralError;
    }
}

OXAResult L2TPCDNResultToOXAResult(std::uint32_t resultCode, std::uint32_t errorCode) {
    switch (resultCode) {
        case 0: return OXAResult_L2TPPcdr_RESERVERD;
        case 1: return OXAResult_L2TPPcdr_CALL_DISC_CARRIER_LOSS;
        // General errors share their numbering with StopCCN, so both messages use the same
        // translation.
        case 2: return L2TPGeneralErrorToOXAResult(errorCode);
        case 3: return OXAResult_NoError;  // an administrative disconnect is no failure
        case 4: return OXAResult_L2TPPcdr_CALL_FAIL_BAD_FCLTY_TEMP;
        case 5: return OXAResult_L2TPPcdr_CALL_FAIL_BAD_FCLTY_PERM;
        case 6: return OXAResult_L2TPPcdr_INVALID_DEST;
        case 7: return OXAResult_L2TPPcdr_CALL_FAIL_NO_CARRIER;
        case 8: return OXAResult_L2TPPcdr_CALL_FAIL_BUSY;
        case 9: return OXAResult_L2TPPcdr_CALL_FAIL_NO_DIALTONE;
        case 10: return OXAResult_L2TPPcdr_CALL_NOT_EST_IN_TIME;
        case 11: return OXAResult_L2TPPcdr_CALL_CONN_BUT_NO_FRAMING;
        default: return OXAResult_L2TPPdr_GeneralError;
    }
}

OXAResult L2TPPppDisconnectToOXAResult(std::uint32_t code) {
    switch (code) {
        case 0: return OXAResult_L2TPPdrPpp_NO_INFO_AVAILABLE;
        case 1: return OXAResult_L2TPPdrPpp_ADMIN_DISCONNECT;
        case 2: return OXAResult_L2TPPdrPpp_LCP_DISABLED;
        case 3:
        case 0xFFFF: return OXAResult_NoError;  // a normal disconnection, or none
        case 4: return OXAResult_L2TPPdrPpp_ENCRYPTION_REQD;
        default:
            // Codes 5 to 20 map onto 16 consecutive result values: 5 gives the base itself and 20
            // the base plus 15. Inserting a value into that run would shift the ones behind it.
            if (code >= 5 && code <= 20) return OXAResult_L2TPPdrPpp_LCP_FSM_TIMEOUT + (code - 5);
            return OXAResult_L2TPPdr_GeneralError;
    }
}

const char* L2TPStopCCNResultText(std::uint32_t resultCode) {
    // The text for 2 ends in a colon and a blank, so that the text of the general error can follow
    // it.
    static const OXANameEntry kTexts[] = {
        {0, "Reserved"},
        {1, "General request to clear control connection"},
        {2, "General error: "},
        {3, "Control channel already exists"},
        {4, "Requester is not authorized to establish a control channel"},
        {5, "The protocol version of the requester is not supported Error Code indicates highest version supported"},
        {6, "Requester is being shut down"},
        {7, "Finite State Machine error "},
        {0, nullptr},
    };
    return OxaNameFromId(resultCode, kTexts, "Unknown L2TP StopCCN Result Code");
}

const char* L2TPCDNResultText(std::uint32_t resultCode) {
    static const OXANameEntry kTexts[] = {
        {0, "Reserved"},
        {1, "Call disconnected due to loss of carrier"},
        {2, "General Call disconnect error: "},
        {3, "Call disconnected for administrative reasons"},
        {4, "Call failed due to lack of appropriate facilities being available (temporary condition)"},
        {5, "Call failed due to lack of appropriate facilities being available (permanent condition)"},
        {6, "Invalid destination"},
        {7, "Call failed due to no carrier detected"},
        {8, "Call failed due to detection of a busy signal"},
        {9, "Call failed due to lack of a dial tone"},
        {10, "Call was not established within time allotted by LAC"},
        {11, "Call was connected but no appropriate framing was detected "},
        {0, nullptr},
    };
    return OxaNameFromId(resultCode, kTexts, "Unknown L2TP CDN Result Code");
}

const char* L2TPGeneralErrorText(std::uint32_t errorCode) {
    static const OXANameEntry kTexts[] = {
        {0, "No error"},
        {1, "No control connection exists yet for this LAC-LNS pair"},
        {2, "Length is wrong"},
        {3, "One of the field values was out of range or reserved field was non-zero"},
        {4, "Insufficient resources to handle this operation now"},
        {5, "The Session ID is invalid in this context"},
        {6, "A generic vendor-specific error occurred in the LAC"},
        {7, "Try another LNS"},
        {8, "Session or tunnel was shutdown due to receipt of an unknown AVP with the M-bit set"},
        {0, nullptr},
    };
    return OxaNameFromId(errorCode, kTexts, "Unknown L2TP General Error Code");
}

const char* L2TPPppDisconnectText(std::uint32_t code) {
    // 15 and 16 share one text but lead to different result values. 0xFFFF needs a row of its own,
    // since it lies far outside the run.
    static const OXANameEntry kTexts[] = {
        {0, "No information available"},
        {1, "Administrative disconnect"},
        {2, "LCP renegotiation at LNS disabled; LNS expects proxy LCP information, LAC did not send it"},
        {3, "Normal Disconnection, LCP Terminate-Request sent"},
        {4, "Compulsory encryption required"},
        {5, "LCP-Phase FSM Timeout error"},
        {6, "No recognizable LCP packets were received"},
        {7, "LCP failure: Magic Number error; link possibly looped back"},
        {8, "LCP link failure: Echo Request timeout"},
        {9, "Peer has unexpected Endpoint-Discriminator for existing Multilink PPP (MP) bundle"},
        {10, "Peer has unexpected MRRU for existing MP bundle"},
        {11, "Peer has unexpected Short-Sequence-Number option for existing MP bundle"},
        {12, "Compulsory call-back required"},
        {13, "Authentication-Phase FSM Timeout error"},
        {14, "Peer has unexpected authenticated name for existing MP bundle"},
        {15, "PPP authentication failure"},
        {16, "PPP authentication failure"},
        {17, "NCP-Phase FSM Timeout error"},
        {18, "No NCPs available (all disabled or rejected); no NCPs went to Opened state"},
        {19, "NCP failure: failed to converge on acceptable addresses"},
        {20, "NCP failure: user not permitted to use any addresses"},
        {0xFFFF, "No Error"},
        {0, nullptr},
    };
    return OxaNameFromId(code, kTexts, "Unknown L2TP PPP Disconnect Cause Code");
}

// ---- items

L2TPSessionItem::L2TPSessionItem(std::uint16_t localID) : mLocalID(localID ? localID : DrawLocalID()) {
    // A local ID of 0 passed to the constructor asks for a drawn one. The local record starts in
    // network order, the peer's in host order, matching how the two setters compare them.
    InitialRecord(mLocalResult, true);
    InitialRecord(mPeerResult, false);
}

L2TPSessionItem::~L2TPSessionItem() {
    // An item let go without its list's clean-up still ends its machine.
    if (mMachine.GetOwner()) mMachine.Terminate();
}

void L2TPSessionItem::TerminateStateMachine() { mMachine.Terminate(); }

bool L2TPSessionItem::SetLocalResult(std::uint16_t resultCode, std::uint16_t errorCode, const char* message) {
    // The test and the write share one lock, so of two threads that report a failure at the same
    // time just one has its reason kept.
    std::lock_guard<std::mutex> lock(mRecordLock);
    // A stored reason is not replaced, so a later follow-up error cannot cover the first. Storing
    // 2 and 0 again leaves the record open, as it equals the initial state.
    if (FromNetwork(mLocalResult.resultCode) != kInitialResult || FromNetwork(mLocalResult.errorCode) != kInitialError)
        return false;
    mLocalResult.resultCode = ToNetwork(resultCode);
    mLocalResult.errorCode = ToNetwork(errorCode);
    std::memset(mLocalResult.message, 0, sizeof mLocalResult.message);
    if (message) {
        std::size_t n = std::strlen(message);
        // Cuts the text one byte short of the field, so the cleared last byte always ends it.
        if (n > sizeof mLocalResult.message - 1) n = sizeof mLocalResult.message - 1;
        std::memcpy(mLocalResult.message, message, n);
    }
    return true;
}

L2TPResultCodeRecord L2TPSessionItem::GetLocalResult() const {
    std::lock_guard<std::mutex> lock(mRecordLock);
    return mLocalResult;
}

std::uint32_t L2TPSessionItem::GetLocalResultValueLength() const {
    std::lock_guard<std::mutex> lock(mRecordLock);
    // Two 2-byte codes plus the text without its ending zero: the message "busy" gives 4 + 4 = 8.
    return static_cast<std::uint32_t>(4 + strnlen(mLocalResult.message, sizeof mLocalResult.message));
}

bool L2TPSessionItem::SetPeerResult(const void* bytes, std::uint32_t length) {
    // A value without its result code says nothing.
    if (!bytes || length < 2) return false;
    std::lock_guard<std::mutex> lock(mRecordLock);
    if (mPeerResult.resultCode != kInitialResult || mPeerResult.errorCode != kInitialError) return false;
    const auto* in = static_cast<const std::uint8_t*>(bytes);
    // A longer value is cut, not refused, so the codes at its front are still kept.
    if (length > kPeerResultBytes) length = kPeerResultBytes;
    mPeerResult.resultCode = Be16(in);
    // The error code is optional in the value. With 2 or 3 bytes it becomes 0; a value of 10 bytes
    // gives both codes and 6 bytes of text.
    mPeerResult.errorCode = length >= 4 ? Be16(in + 2) : 0;
    std::memset(mPeerResult.message, 0, sizeof mPeerResult.message);
    if (length > 4) std::memcpy(mPeerResult.message, in + 4, length - 4);
    return true;
}

L2TPResultCodeRecord L2TPSessionItem::GetPeerResult() const {
    std::lock_guard<std::mutex> lock(mRecordLock);
    return mPeerResult;
}

// ---- the list

L2TPSessionList::L2TPSessionList() = default;

L2TPSessionList::~L2TPSessionList() {
    // The sessions go first because their state machines were initialized with this list's owner.
    // The owner test skips Terminate for a list that is not attached, for instance one already
    // terminated.
    ClearSessions();
    if (GetOwner()) DAREObject::Terminate();
}

const char* L2TPSessionList::GetClassName() const { return "L2TPSessionList"; }

bool L2TPSessionList::Initialize(DAREObjectOwner* owner) {
    const bool ok = DAREObject::Initialize(owner);
    // Sessions from an earlier use are dropped even when the base class fails to initialize, so
    // the list starts empty either way.
    ClearSessions();
    return ok;
}

bool L2TPSessionList::Terminate() {
    ClearSessions();
    return DAREObject::Terminate();
}

L2TPSessionList::ItemPtr L2TPSessionList::FindSession(std::uint16_t id, bool matchPeer) {
    OXAMutexLock lock(mListLock);
    // ID 0 means the current session: the pending one or, after its promotion, the one promoted
    // last. It can be null when there is neither.
    if (id == 0) return mPending ? mPending : mLastPromoted;
    for (const ItemPtr& item : mActive)
        if ((matchPeer ? item->GetPeerID() : item->GetLocalID()) == id) return item;
    // The pending item is tried after the active ones, so an active session wins if both carry the
    // ID.
    if (mPending && (matchPeer ? mPending->GetPeerID() : mPending->GetLocalID()) == id) return mPending;
    return nullptr;
}

std::uint16_t L2TPSessionList::FindSessionIndexFromID(std::uint16_t id, bool matchPeer) {
    OXAMutexLock lock(mListLock);
    // Searches only the active list, so a pending session gives 0xFFFF. The index holds just until
    // the list changes, because promotion inserts in the middle and deletion closes the gap.
    for (std::size_t i = 0; i < mActive.size(); ++i)
        if ((matchPeer ? mActive[i]->GetPeerID() : mActive[i]->GetLocalID()) == id) return static_cast<std::uint16_t>(i);
    return 0xFFFF;
}

L2TPSessionList::ItemPtr L2TPSessionList::GetSessionAt(std::uint16_t index) {
    OXAMutexLock lock(mListLock);
    // An index past the end gives null, which a caller counting up to an older GetSessionCount has
    // to expect.
    return index < mActive.size() ? mActive[index] : nullptr;
}

std::uint16_t L2TPSessionList::GetSessionCount() {
    OXAMutexLock lock(mListLock);
    return static_cast<std::uint16_t>(mActive.size());
}

L2TPSessionList::ItemPtr L2TPSessionList::GetPendingSession() {
    OXAMutexLock lock(mListLock);
    return mPending;
}

std::vector<L2TPSessionList::ItemPtr> L2TPSessionList::GetActiveSessions() {
    OXAMutexLock lock(mListLock);
    // Returns a copy, so the caller can walk it without the lock. A session may be removed and its
    // machine ended meanwhile, but the copied pointer keeps the item itself alive.
    return mActive;
}

std::uint16_t L2TPSessionList::SetPendingSession(ItemPtr item) {
    if (!item) return 0;
    // The machine gets its owner before the item is published, so another thread that finds the
    // pending session does not meet an uninitialized machine.
    item->GetStateMachine().Initialize(GetOwner());
    return SetPendingSessionReady(std::move(item));
}

// The second half of SetPendingSession, for an item whose machine is already initialized. Returns
// the local ID, or 0 without an item.
std::uint16_t L2TPSessionList::SetPendingSessionReady(ItemPtr item) {
    if (!item) return 0;
    ItemPtr previous;
    {
        OXAMutexLock lock(mListLock);
        previous = std::move(mPending);
        mPending = item;
    }
    // The replaced session is ended outside the lock. The comparison matters when the same item is
    // set again: without it, the session just made pending would lose its machine.
    if (previous && previous != item) previous->TerminateStateMachine();
    return item->GetLocalID();
}

bool L2TPSessionList::PromotePendingSession() {
    std::uint16_t id = 0;
    {
        OXAMutexLock lock(mListLock);
        if (mPending) {
            id = mPending->GetLocalID();
            // Finds the first active session with a larger local ID, so inserting before it keeps
            // the list in ascending order: 5 goes between 3 and 9. An equal ID is placed behind
            // the existing one.
            const auto later = std::find_if(mActive.begin(), mActive.end(),
                                            [&](const ItemPtr& item) { return item->GetLocalID() > id; });
            // Inserted as a copy before the move on the next line empties mPending; the other way
            // round, a null item would enter the list.
            mActive.insert(later, mPending);
            mLastPromoted = std::move(mPending);
            mPending.reset();
        }
    }
    // id keeps its 0 when nothing was pending, and the failure is logged after the lock is
    // released.
    if (id == 0) {
        SetResult(OXAResult_InvalidObject);
        DARE_LOG(this, OXADiagKind_Critical, 0, "PromotePendingSession => Cannot promote pending session, it is NULL");
        DARE_LOG(this, OXADiagKind_DiagResult, OXAResult_InvalidObject, "L2TPSessionList::PromotePendingSession()");
        return false;
    }
    DARE_LOG(this, OXADiagKind_Whisper, 0,
             "The current pending %s item has been promoted to the Active list (Session ID = 0x%.4X)", GetClassName(),
             static_cast<unsigned>(id));
    SetResult(OXAResult_NoError);
    return true;
}

bool L2TPSessionList::DeleteSession(std::uint16_t localID) {
    ItemPtr item;
    {
        OXAMutexLock lock(mListLock);
        const auto at = std::find_if(mActive.begin(), mActive.end(),
                                     [&](const ItemPtr& entry) { return entry->GetLocalID() == localID; });
        if (at != mActive.end()) {
            // The copy keeps the session alive past the erase, so its machine can be ended once
            // the lock is gone.
            item = *at;
            mActive.erase(at);
            // Otherwise FindSession with ID 0 would go on handing out a session that has ended.
            if (mLastPromoted == item) mLastPromoted.reset();
        }
    }
    // Only active sessions are searched, so the ID of a pending one ends here too and that session
    // stays as it was.
    if (!item) {
        DARE_LOG(this, OXADiagKind_Critical, 0, "L2TPSessionList::DeleteSession(): Local Session ID %lu was not in list ",
                 static_cast<unsigned long>(localID));
        return false;
    }
    item->TerminateStateMachine();
    return true;
}

void L2TPSessionList::ClearSessions() {
    std::vector<ItemPtr> items;
    ItemPtr pending;
    {
        OXAMutexLock lock(mListLock);
        // The swap empties the shared list in one step under the lock, so other threads see no
        // half-cleared state. A repeated call, as when the destructor follows Terminate, finds
        // nothing left to end.
        items.swap(mActive);
        mLastPromoted.reset();
        pending = std::move(mPending);
        mPending.reset();
    }
    // Outside the list lock: ending a machine frees its frames.
    for (const ItemPtr& item : items) item->TerminateStateMachine();
    if (pending) pending->TerminateStateMachine();
}
