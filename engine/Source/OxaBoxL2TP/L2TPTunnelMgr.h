#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "OxaBoxDARE/DARETimer.h"
#include "OxaBoxL2TP/L2TPCallMgr.h"
#include "OxaBoxL2TP/L2TPSessionList.h"
#include "oxaDynamicBuffer.h"
#include "oxaThreadCommon.h"

class OXABoxL2TP;

// A tunnel: its calls, the challenges of its authentication, what the peer told, and the
// sequence counters of its control messages.
//
// Ns and Nr are counted in 32 bits; the wire carries their low 16 bits. Frames on the wait
// queues carry the 32-bit count as their sequence number, so the queues keep their order across
// the 16-bit wrap.
class L2TPTunnelItem : public L2TPSessionItem {
public:
    static constexpr std::uint16_t kDefaultPeerWindow = 4;
    static constexpr std::uint32_t kNoAuthentication = 4;
    static constexpr std::uint32_t kChapAuthentication = 2;

    explicit L2TPTunnelItem(std::uint16_t localID = 0);
    ~L2TPTunnelItem() override;

    // The peer's Result Code as a StopCCN result.
    OXAResult GetResultAsOXAResult() override;

    L2TPCallMgr& GetCallMgr() { return mCallMgr; }
    OXADynamicBuffer& GetChallengeSent() { return mChallengeSent; }
    OXADynamicBuffer& GetChallengeResponseSent() { return mChallengeResponseSent; }
    OXADynamicBuffer& GetPeerChallenge() { return mPeerChallenge; }
    OXADynamicBuffer& GetPeerChallengeResponse() { return mPeerChallengeResponse; }
    OXADynamicBuffer& GetPeerHostName() { return mPeerHostName; }
    OXADynamicBuffer& GetPeerVendorName() { return mPeerVendorName; }
    // The values above are written by the receive path while other threads read them (property
    // getters, the senders): they are stored and copied whole under the item's record lock.
    bool StoreValue(OXADynamicBuffer& buffer, const void* bytes, std::uint32_t length);
    std::string CopyValue(const OXADynamicBuffer& buffer) const;

    std::uint32_t GetPeerFramingCapabilities() const { return mPeerFramingCapabilities.load(); }
    void SetPeerFramingCapabilities(std::uint32_t value) { mPeerFramingCapabilities.store(value); }
    std::uint16_t GetPeerRXWindowSize() const { return mPeerRXWindowSize.load(); }
    void SetPeerRXWindowSize(std::uint16_t value) { mPeerRXWindowSize.store(value); }
    std::uint32_t GetAuthenticationMode() const { return mAuthenticationMode.load(); }
    void SetAuthenticationMode(std::uint32_t value) { mAuthenticationMode.store(value); }
    std::uint32_t GetPeerTXConnectSpeed() const { return mPeerTXConnectSpeed.load(); }
    void SetPeerTXConnectSpeed(std::uint32_t value) { mPeerTXConnectSpeed.store(value); }

    // The Ns expected in the peer's next control message ("TunnelSr").
    std::uint16_t GetNr() const { return static_cast<std::uint16_t>(mNr.load()); }
    std::uint32_t GetNrCount() const { return mNr.load(); }
    void SetNr(std::uint16_t value) { mNr.store(value); }
    void AdvanceNr() { mNr.fetch_add(1); }
    // The Ns of the next control message to send.
    std::uint16_t GetNs() const { return static_cast<std::uint16_t>(mNs.load()); }
    std::uint32_t GetNsCount() const { return mNs.load(); }
    void SetNs(std::uint16_t value) { mNs.store(value); }
    // Takes the next number (its 32-bit count is returned); GiveBackNs returns it.
    std::uint32_t TakeNs() { return mNs.fetch_add(1); }
    void GiveBackNs() { mNs.fetch_sub(1); }

    // The 32-bit count of a received Ns, taken as the number nearest to Nr.
    std::uint32_t ReceivedCount(std::uint16_t ns) const;

    // Held around placing a control message on the send wait queue and sending it, and around
    // the acknowledgements: a frame is never freed while it is being sent.
    OXAMutex& GetTunnelLock() { return mTunnelLock; }
    // Control messages beyond the peer's receive window, in the order they were built; they go
    // out as acknowledgements open the window. Under the tunnel lock.
    OXAQueue& GetBacklog() { return mBacklog; }
    // Also frees the messages of the backlog.
    void TerminateStateMachine() override;

private:
    L2TPCallMgr mCallMgr;
    OXADynamicBuffer mChallengeSent{OXADynamicBuffer::kMinimumStep, false};
    OXADynamicBuffer mChallengeResponseSent{OXADynamicBuffer::kMinimumStep, false};
    OXADynamicBuffer mPeerChallenge{OXADynamicBuffer::kMinimumStep, false};
    OXADynamicBuffer mPeerChallengeResponse{OXADynamicBuffer::kMinimumStep, false};
    std::atomic<std::uint32_t> mPeerFramingCapabilities{0};
    OXADynamicBuffer mPeerHostName{OXADynamicBuffer::kMinimumStep, false};
    std::atomic<std::uint16_t> mPeerRXWindowSize{kDefaultPeerWindow};
    std::atomic<std::uint32_t> mAuthenticationMode{kNoAuthentication};
    std::atomic<std::uint32_t> mPeerTXConnectSpeed{0};
    OXADynamicBuffer mPeerVendorName{OXADynamicBuffer::kMinimumStep, false};
    std::atomic<std::uint32_t> mNr{0};
    std::atomic<std::uint32_t> mNs{0};
    OXAMutex mTunnelLock;
    OXAQueue mBacklog;
};

// What a protocol timer was started for; made at each start, deleted at the stop or restart.
struct L2TPTimerContext {
    std::uint32_t kind;
    std::uint16_t callID;
    std::uint16_t tunnelID;
    DARETimer* timer;
};

// A protocol timer that tells an expiry of its current start from one that a restart has
// overtaken: each start gets a number, and an expiry carries the number of the start it ends.
class L2TPTimer : public DARETimer {
public:
    ~L2TPTimer() override;
    void OnTimerExpired() override;
    std::uint64_t NextStart() { return ++mStart; }
    bool IsCurrentExpiry() const { return mExpired.load() == mStart.load(); }

private:
    std::atomic<std::uint64_t> mStart{0};
    std::atomic<std::uint64_t> mExpired{0};
};

// The tunnels of an L2TP box and its three protocol timers: ZLB acknowledgement, retransmission
// and Hello.
//
// Each tunnel's peer is owed its own acknowledgement: a start of the ZLB Ack timer for a tunnel
// records when that tunnel's ZLB is due (unless one is owed already: a later start never puts
// an acknowledgement off), a stop for a tunnel (a message of ours that carries its Nr) forgets
// only that tunnel's, and the one timer runs for the acknowledgement that is due first.
class L2TPTunnelMgr : public L2TPSessionList {
public:
    using TunnelPtr = std::shared_ptr<L2TPTunnelItem>;

    enum TimerKind : std::uint32_t { kZLBAck = 0, kRetransmit = 1, kHello = 2 };
    static constexpr std::uint32_t kTimerWaitLimitMs = 10000;
    static constexpr std::uint32_t kSendQueuePasses = 40;
    static constexpr std::uint32_t kSendQueuePollMs = 50;

    L2TPTunnelMgr();
    ~L2TPTunnelMgr() override;

    const char* GetClassName() const override;
    const char* GetKindName() const override;
    // Binds the box, the timers, and creates the pending tunnel with its pending call.
    bool Initialize(DAREObjectOwner* owner) override;
    // Closes every call and tunnel, stops the timers and lets the tunnels go.
    bool Terminate() override;

    bool CreatePendingTunnel(std::uint16_t localID = 0);
    // Puts a new pending tunnel in place of one whose attempt was refused, and stops the
    // timers that served that attempt (while a tunnel is pending, no other is active).
    bool RenewPendingTunnel();
    // The same after an attempt that an SCCRQ had begun: its active tunnel goes as well.
    bool RenewPendingTunnelInPlaceOf(std::uint16_t localID);
    TunnelPtr FindTunnel(std::uint16_t id, bool matchPeer = false);
    TunnelPtr GetPendingTunnel();

    // Tunnel ID 0 stands for the pending tunnel, else the current one.
    void StartZLBAckTimer(bool start, std::uint16_t tunnelID, std::uint16_t callID);
    void StartRetransmitTimer(bool start, std::uint32_t milliseconds, std::uint16_t tunnelID, std::uint16_t callID);
    void StartHelloTimer(bool start, std::uint16_t tunnelID, std::uint32_t milliseconds);
    void StartTimer_Common(bool start, L2TPTimer& timer, std::uint32_t kind, std::uint32_t milliseconds,
                           std::uint16_t tunnelID, std::uint16_t callID);
    // A timer's expiry, on the box's receive control thread.
    void TimerExpired(DARETimer* timer);

    // True when data may flow on the call; the reason is left in the manager's result.
    bool IsSessionOpen(L2TPTunnelItem* tunnel, std::uint16_t callLocalID);
    // The same check, its reason returned (the manager's result is not touched).
    OXAResult CheckSessionOpen(L2TPTunnelItem* tunnel, std::uint16_t callLocalID);
    bool TxWaitQIsEmptyForTunnelAndCall(L2TPTunnelItem* tunnel, L2TPCallItem* call);
    // Waits up to 2 seconds until the peer has acknowledged what was sent on the tunnel (call).
    void WaitForTunnelSendWaitQToEmpty(L2TPTunnelItem* tunnel, L2TPCallItem* call);

    // While a close runs the events of its calls and tunnels, the waits for acknowledgements
    // that their clean-ups ask for are kept and done once each event is processed, outside the
    // state machine's lock: meanwhile the receive path can process what the peer sends (its
    // acknowledgements, and a CDN or StopCCN of its own when both ends close at once).
    class DeferredWaits {
    public:
        explicit DeferredWaits(L2TPTunnelMgr& manager);
        // Does the waits kept.
        ~DeferredWaits();
        DeferredWaits(const DeferredWaits&) = delete;
        DeferredWaits& operator=(const DeferredWaits&) = delete;
        // True when a close on this thread keeps the wait for later.
        static bool Keep(const TunnelPtr& tunnel, const L2TPCallMgr::CallPtr& call);

    private:
        struct Wait {
            TunnelPtr tunnel;
            L2TPCallMgr::CallPtr call;
        };
        L2TPTunnelMgr& mManager;
        std::vector<Wait> mWaits;
        DeferredWaits* mPrevious;
    };

    L2TPTimer& GetZLBAckTimer() { return mZLBAckTimer; }
    L2TPTimer& GetRetransmitTimer() { return mRetransmitTimer; }
    L2TPTimer& GetHelloTimer() { return mHelloTimer; }

    // Tests run the protocol timers faster: every period is divided by `divisor` (1: as is).
    static void SetTimeScaleForTest(std::uint32_t divisor);

private:
    OXABoxL2TP* Box() const;
    static const char* TimerName(std::uint32_t kind);
    void RetransmitExpired(std::uint16_t tunnelID, std::uint16_t callID);
    // Runs the ZLB Ack timer for the acknowledgement that is due first, or stops it when none
    // is owed. Under the timer lock.
    void ScheduleZLBAck();
    // Forgets every acknowledgement owed and stops the ZLB Ack timer.
    void ForgetZLBAcks();

    // An acknowledgement that a tunnel's peer is owed.
    struct OwedAck {
        std::uint16_t tunnelID;  // local
        std::uint16_t callID;    // of the last start
        std::uint32_t due;       // tick count
    };

    OXAMutex mTimerLock;
    std::vector<OwedAck> mOwedAcks;   // under the timer lock
    std::uint16_t mZLBAckTunnel = 0;  // the tunnel the ZLB Ack timer runs for, and when it is due
    std::uint32_t mZLBAckDue = 0;
    L2TPTimer mHelloTimer;
    L2TPTimer mRetransmitTimer;
    L2TPTimer mZLBAckTimer;
};
