#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "OxaBoxDARE/DAREObject.h"
#include "OxaBoxDARE/DAREStateMachine.h"
#include "oxaThreadCommon.h"
#include "oxaTypes.h"

// The phases, states and events of the L2TP box's state machines (RFC 2661, section 7).
enum : std::int32_t {
    L2TPPhase_CONTROL = 0,
    L2TPPhase_LAC_INCOMING_CALL = 1,
    L2TPPhase_LAC_OUTGOING_CALL = 2,
    L2TPPhase_LNS_INCOMING_CALL = 3,
    L2TPPhase_LNS_OUTGOING_CALL = 4,
};

enum : std::int32_t {
    L2TPState_ESTABLISHED = 0,
    L2TPState_IDLE = 1,
    L2TPState_WAIT_CONNECT = 2,
    L2TPState_WAIT_CS_ANSWER = 3,
    L2TPState_WAIT_CTL_CONN = 4,
    L2TPState_WAIT_CTL_REPLY = 5,
    L2TPState_WAIT_TUNNEL = 6,
    L2TPState_WAIT_REPLY = 7,
};

enum : std::uint32_t {
    L2TPEvent_BearerAnswer = 0,
    L2TPEvent_BearerFailure = 1,
    L2TPEvent_BearerLineDrop = 2,
    L2TPEvent_BearerRing = 3,
    L2TPEvent_LocalCloseRequest = 4,
    L2TPEvent_LocalOpenRequest = 5,
    L2TPEvent_TXRetransmitRequest = 6,
    L2TPEvent_TunnelClose = 7,
    L2TPEvent_TunnelOpen = 8,
    L2TPEvent_ReceiveCDN = 9,
    L2TPEvent_ReceiveICCNUnacceptable = 10,
    L2TPEvent_ReceiveICCNAcceptable = 11,
    L2TPEvent_ReceiveICRPUnacceptable = 12,
    L2TPEvent_ReceiveICRPAcceptable = 13,
    L2TPEvent_ReceiveICRQUnacceptable = 14,
    L2TPEvent_ReceiveICRQAcceptable = 15,
    L2TPEvent_ReceiveOCCN = 16,
    L2TPEvent_ReceiveOCRPUnacceptable = 17,
    L2TPEvent_ReceiveOCRPAcceptable = 18,
    L2TPEvent_ReceiveOCRQUnacceptable = 19,
    L2TPEvent_ReceiveOCRQAcceptable = 20,
    L2TPEvent_ReceiveSCCCNUnacceptable = 21,
    L2TPEvent_ReceiveSCCCNAcceptable = 22,
    L2TPEvent_ReceiveSCCRPUnacceptable = 23,
    L2TPEvent_ReceiveSCCRPAcceptable = 24,
    L2TPEvent_ReceiveSCCRQUnacceptable = 25,
    L2TPEvent_ReceiveSCCRQAcceptable = 26,
    L2TPEvent_ReceiveSCCRQLoseTiebreaker = 27,
    L2TPEvent_ReceiveStopCCN = 28,
};

// The value that goes with an event: the tunnel's local ID and the call's (0 for the tunnel).
inline std::uint32_t L2TPEventValue(std::uint16_t tunnelID, std::uint16_t callID) {
    return (static_cast<std::uint32_t>(tunnelID) << 16) | callID;
}

// A Result Code: the value of the Result Code AVP as it stands (codes in network order in a
// local record, in host order in a peer record).
struct L2TPResultCodeRecord {
    std::uint16_t resultCode;
    std::uint16_t errorCode;
    char message[300];
};
static_assert(offsetof(L2TPResultCodeRecord, message) == 4, "the record is the Result Code value");

// The result codes of StopCCN and CDN, and what they mean to the box.
OXAResult L2TPGeneralErrorToOXAResult(std::uint32_t errorCode);
OXAResult L2TPStopCCNResultToOXAResult(std::uint32_t resultCode, std::uint32_t errorCode);
OXAResult L2TPCDNResultToOXAResult(std::uint32_t resultCode, std::uint32_t errorCode);
OXAResult L2TPPppDisconnectToOXAResult(std::uint32_t code);
const char* L2TPStopCCNResultText(std::uint32_t resultCode);
const char* L2TPCDNResultText(std::uint32_t resultCode);
const char* L2TPGeneralErrorText(std::uint32_t errorCode);
const char* L2TPPppDisconnectText(std::uint32_t code);

// A tunnel or a call: its IDs, flags, state machine with its wait queues, and the result
// records. Items are shared: a path that found one keeps it alive while it uses it, also when
// its list lets it go meanwhile. The words that several threads use are atomic; the records
// have a lock of their own.
class L2TPSessionItem {
public:
    // A local ID of 0 draws one (the low 16 bits of a magic number, never 0).
    explicit L2TPSessionItem(std::uint16_t localID = 0);
    virtual ~L2TPSessionItem();
    L2TPSessionItem(const L2TPSessionItem&) = delete;
    L2TPSessionItem& operator=(const L2TPSessionItem&) = delete;

    virtual OXAResult GetResultAsOXAResult() = 0;
    // Ends the state machine (its wait queues are freed).
    virtual void TerminateStateMachine();

    bool IsConnected() const { return mConnected.load() != 0; }
    void SetConnected(bool set) { mConnected.store(set ? 1 : 0); }
    bool IsAckPending() const { return mAckPending.load() != 0; }
    void SetAckPending(bool set) { mAckPending.store(set ? 1 : 0); }
    std::uint16_t GetLocalID() const { return mLocalID; }
    std::uint16_t GetPeerID() const { return mPeerID.load(); }
    void SetPeerID(std::uint16_t id) { mPeerID.store(id); }

    DAREStateMachine& GetStateMachine() { return mMachine; }
    OXAQueue& GetReceiveWaitQueue() { return mMachine.GetReceiveWaitQueue(); }
    OXAQueue& GetSendWaitQueue() { return mMachine.GetSendWaitQueue(); }
    OXAMutex& GetWaitQueueLock() { return mMachine.GetWaitQueueLock(); }
    std::int32_t GetState() const { return mMachine.GetCurrentState(); }

    // Sets the local record while it still holds its initial content (result 2, error 0); the
    // message is cut to 299 characters. True when it was set.
    bool SetLocalResult(std::uint16_t resultCode, std::uint16_t errorCode, const char* message);
    L2TPResultCodeRecord GetLocalResult() const;
    // The length of the Result Code value the local record makes.
    std::uint32_t GetLocalResultValueLength() const;
    // Stores a received Result Code value while the peer record holds its initial content: at
    // most 303 bytes, codes in host order, a NUL behind the message. True when it was stored.
    bool SetPeerResult(const void* bytes, std::uint32_t length);
    L2TPResultCodeRecord GetPeerResult() const;

protected:
    mutable std::mutex mRecordLock;

private:
    std::atomic<std::uint32_t> mConnected{0};
    std::atomic<std::uint32_t> mAckPending{0};
    const std::uint16_t mLocalID;
    std::atomic<std::uint16_t> mPeerID{0};
    DAREStateMachine mMachine;
    L2TPResultCodeRecord mLocalResult;
    L2TPResultCodeRecord mPeerResult;
};

// The items of one level: the tunnels of a box, or the calls of a tunnel. One pending item,
// being set up, and the active items in ascending order of local ID. Every operation takes the
// list lock; none calls out of the list while it holds it.
class L2TPSessionList : public DAREObject {
public:
    using ItemPtr = std::shared_ptr<L2TPSessionItem>;

    L2TPSessionList();
    ~L2TPSessionList() override;

    const char* GetClassName() const override;
    // Binds the owner and empties the list.
    bool Initialize(DAREObjectOwner* owner) override;
    // Empties the list and unbinds.
    bool Terminate() override;
    virtual const char* GetKindName() const = 0;

    // ID 0: the pending item, else the last promoted one. Another ID: the active item with that
    // local (or peer) ID, else the pending item when its ID is that one.
    ItemPtr FindSession(std::uint16_t id, bool matchPeer = false);
    // The index of the active item, or 0xFFFF.
    std::uint16_t FindSessionIndexFromID(std::uint16_t id, bool matchPeer = false);
    ItemPtr GetSessionAt(std::uint16_t index);
    std::uint16_t GetSessionCount();
    ItemPtr GetPendingSession();
    // The active items as they are now.
    std::vector<ItemPtr> GetActiveSessions();

    // Makes the item the pending one and binds its state machine to the owner box; its local
    // ID is returned.
    std::uint16_t SetPendingSession(ItemPtr item);
    // The same for an item whose state machine the caller has initialized and set up already,
    // so that others see it only once it is complete.
    std::uint16_t SetPendingSessionReady(ItemPtr item);
    bool PromotePendingSession();
    bool DeleteSession(std::uint16_t localID);
    // Ends every item's state machine and lets the items go, the pending one too.
    void ClearSessions();

protected:
    OXAMutex mListLock;

private:
    std::vector<ItemPtr> mActive;
    ItemPtr mLastPromoted;
    ItemPtr mPending;
};
