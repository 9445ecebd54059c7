#pragma once
#include <atomic>
#include <cstdint>

#include "OxaBoxDARE/oxaBoxDARE.h"
#include "OxaBoxL2TP/L2TPAvPair.h"
#include "OxaBoxL2TP/L2TPCallMgr.h"
#include "OxaBoxL2TP/L2TPFramingMgr.h"
#include "OxaBoxL2TP/L2TPSessionList.h"
#include "OxaBoxL2TP/L2TPTunnelMgr.h"
#include "oxaThreadCommon.h"

// The L2TP box (RFC 2661, type 0x05100900), one end of a tunnel with one call above a box that
// carries its messages: its settings, the tunnels with their timers, and the receive and send
// paths. Every frame from the box below is checked against its tunnel and call, put in order by
// its Ns against the receive window, acknowledged and dispatched; every frame from the box above
// becomes a data message of the call; control messages are kept until the peer acknowledges
// them, and sent again when it does not.
//
// Locks of the senders, in the order in which they nest: the send lock, the send thread's
// receive lock (so that no data write shares the frame being built), a tunnel's lock (so that
// no acknowledgement frees a frame while it is being sent), then the control threads' own locks
// and the wait-queue locks. No sender's lock is held while an event is appended to a state
// machine: its actions send.
class OXABoxL2TP : public OXABoxDARE, public L2TPTunnelSecretSource {
public:
    static constexpr std::uint32_t kSecretSize = 50;  // 49 characters and the terminator
    static constexpr std::uint32_t kNameSize = 256;   // 255 characters and the terminator
    static constexpr std::uint32_t kDataHeader = 8;             // L
    static constexpr std::uint32_t kSequencedDataHeader = 12;   // L and S

    explicit OXABoxL2TP(OXAConduit* conduit);
    ~OXABoxL2TP() override;

    const char* GetClassName() const override;
    const char* GetTunnelSecret() override;

    // ---- DARE hooks
    std::uint32_t GetDiagKind() override;
    int OnPlaceFrameOnWaitQueue(DAREFrame* frame) override;
    int OnProcessIncomingFrame(DAREFrame* frame) override;
    int OnProcessOutgoingFrame(DAREFrame* frame) override;
    void OnTimerExpired(DARETimer* timer) override;

    // ---- sequencing and acknowledgement
    // Hands a built control message to the send thread: optionally as its pending frame, kept
    // for retransmission when it needs acknowledgement.
    OXAResult SendFrame(L2TPFramingMgr& message, bool makePending, bool needsAck, std::uint16_t tunnelID,
                        std::uint16_t callID);
    // The retransmission delay that follows a sending with this transmit count.
    static std::uint32_t RetransmitDelay(std::uint32_t transmitCount);
    void RetransmitTimerHelper(std::uint32_t transmitCount, std::uint16_t tunnelID, std::uint16_t callID);
    OXAResult ProcessFrameNow(DAREFrame* frame);
    OXAResult DispatchIncomingFrame(DAREFrame* frame);
    // Frees the sent frames that the received message's Nr acknowledges.
    void ProcessAck(L2TPFramingMgr& message, L2TPTunnelItem& tunnel, std::uint16_t tunnelID, std::uint16_t callID);
    void DiscardFrame(DAREFrame* frame, OXAResult result);

    enum class Window { Within, Before, Beyond };
    // Sr <= Ns < Sr + window size, in 16-bit serial arithmetic (RFC 2661, section 5.8).
    static Window IsInReceiveWindow(std::uint16_t ns, std::uint16_t sr, std::uint32_t windowSize);

    // ---- control messages
    // Builds one control message and sends it; an ID of 0 means the pending or current item.
    OXAResult SendControlConnectionPacket(std::uint32_t messageType, std::uint16_t tunnelID, std::uint16_t callID);
    OXAResult SendZLBAck(std::uint16_t tunnelID);
    OXAResult SendHello(std::uint16_t tunnelID);
    // Checks a received message and drives the state machine of its tunnel or call.
    OXAResult ProcessControlConnectionPacket(std::uint32_t acceptableEvent, std::uint32_t unacceptableEvent,
                                             L2TPFramingMgr& message);

    // Frame diagnostics, while they are switched on.
    void DumpFrame(DAREFrame* frame);

    L2TPTunnelMgr& GetTunnelMgr() { return mTunnelMgr; }
    OXAMutex& GetSendLock() { return mSendLock; }

    // ---- settings
    std::uint32_t GetDataChannelSequencing() const { return mDataChannelSequencing.load(); }
    std::uint32_t GetHelloTimer() const { return mHelloTimer.load(); }
    bool IsNetworkServer() const { return mIsNetworkServer.load() != 0; }
    std::uint32_t GetMaxRetransmits() const { return mMaxRetransmits.load(); }
    std::uint32_t GetRXWindowSize() const { return mRXWindowSize.load(); }
    std::uint32_t GetSendZLBTimer() const { return mSendZLBTimer.load(); }
    std::uint32_t GetTXConnectSpeed() const { return mTXConnectSpeed.load(); }
    std::uint32_t GetAuthentication() const { return mAuthentication.load(); }

protected:
    // Texts change only while the box is Closed.
    char mChapSecret[kSecretSize] = {};
    std::atomic<std::uint32_t> mDataChannelSequencing{0};
    std::atomic<std::uint32_t> mHelloTimer{0};
    char mHostName[kNameSize] = {};
    std::atomic<std::uint32_t> mIsNetworkServer{0};
    std::atomic<std::uint32_t> mMaxRetransmits{5};
    std::atomic<std::uint32_t> mRXWindowSize{10};
    std::atomic<std::uint32_t> mSendZLBTimer{1000};
    std::atomic<std::uint32_t> mTXConnectSpeed{56000};
    std::atomic<std::uint32_t> mAuthentication{L2TPTunnelItem::kNoAuthentication};
    char mVendorName[kNameSize] = {};

private:
    int ReceiveSequenced(DAREFrame* frame, L2TPFramingMgr& header, L2TPTunnelItem& tunnel, L2TPCallItem* call,
                         bool control, std::uint16_t ns, OXAResult* result);
    OXAResult ReceiveSequencedData(DAREFrame* frame, L2TPCallItem& call, std::uint16_t ns);
    bool IsQueuedForReceive(L2TPTunnelItem& tunnel, std::uint32_t count);
    DAREFrame* TakeQueuedForReceive(L2TPTunnelItem& tunnel, std::uint32_t count);
    OXAResult MakeDataMessage(DAREFrame* frame);
    int SendAndKeep(DAREFrame* frame);
    void SendBacklog(L2TPTunnelItem& tunnel);
    void DumpAVP(const char* direction, unsigned long number, unsigned long index, L2TPAvPair& avp);

    OXAMutex mSendLock;
    L2TPTunnelMgr mTunnelMgr;
};
