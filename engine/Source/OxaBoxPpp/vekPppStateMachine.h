#pragma once
// The PPP option-negotiation automaton of RFC 1661 with its event ring, restart counter and
// restart timer, the authentication phase (PAP, CHAP with MD5) and the LCP and IPCP packet
// handling. One automaton serves the whole link in turn: LCP in phase 1, the bookkeeping of
// the two authentication directions in phase 3, IPCP in phase 4 and LCP again in phase 2.
//
// One automaton lock serialises every input: received packets, the caller's open and close,
// and restart-timer expiries. An event posted while the transition table runs is only put
// into the ring; the running loop takes it next. A restart-timer expiry never waits for the
// lock: when another thread holds it, the expiry is left in a mailbox that the holder empties
// before it lets the lock go.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "OxaBoxPpp/vekPppFrame.h"
#include "OxaBoxPpp/vekTimerClient.h"
#include "oxaThreadCommon.h"

class OXABoxPPP;

// One event of the ring; the ring owns the frame.
struct PppFsaEventSlot {
    std::uint32_t event = 0;
    std::uint32_t value = 0;
    CVekPppFrame* data = nullptr;
};

// The 50-slot ring through which every input reaches the automaton.
class CPppFsaEventRing {
public:
    static constexpr std::uint32_t kSlots = 50;

    CPppFsaEventRing() = default;
    virtual ~CPppFsaEventRing();
    CPppFsaEventRing(const CPppFsaEventRing&) = delete;
    CPppFsaEventRing& operator=(const CPppFsaEventRing&) = delete;

    // Puts one event into the ring, which takes the frame. A full ring drops the event and its
    // frame with message 0x40000007 and gives false.
    bool PostFsaEvent(std::uint32_t event, std::uint32_t value = 0, CVekPppFrame* data = nullptr);
    // The oldest event, whose frame the caller then owns; false when the ring is empty.
    bool TakeFsaEvent(PppFsaEventSlot* slot);
    std::uint32_t GetFsaEventCount();
    void ClearFsaEvents();

private:
    PppFsaEventSlot m_slots[kSlots];
    std::uint32_t m_head = 0;
    std::uint32_t m_count = 0;
    OXAMutex m_ringLock;
};

class CVekPppStateMachine : public CVekPppDriverBase, public CPppFsaEventRing, public CVekTimerClient {
public:
    // The identifier counters and the packets that take them.
    enum IdCounter : int {
        ID_ConfigureRequest = 0,
        ID_TerminateRequest,  // also a Terminate-Ack that needs a fresh identifier
        ID_CodeReject,
        ID_ProtocolReject,
        ID_Identification,
        ID_PapAuthenticate,
        ID_ChapChallenge,
        ID_EchoRequest,
        ID_CounterCount
    };

    CVekPppStateMachine();
    ~CVekPppStateMachine() override;

    // ---- the operations the layer-2 service supplies or extends
    virtual void SetCurPppPhase(std::uint32_t phase);
    bool IsClient() override = 0;
    virtual void SetCurFsaState(std::uint32_t state);
    // Length byte, then the characters.
    virtual const std::uint8_t* GetPassword() = 0;
    virtual const std::uint8_t* GetUserName() = 0;
    virtual bool SendPppPacket(const std::uint8_t* data, std::uint32_t length, std::uint32_t protocol) = 0;
    virtual void ThisLayerUp() = 0;
    virtual void ThisLayerDown() = 0;
    virtual void ThisLayerStarted() = 0;
    virtual void ThisLayerFinished() = 0;
    // Writes nothing in this system.
    virtual void Trace(const char* text);
    virtual bool Layer2IsOpen(bool set = false, bool value = false);
    virtual bool IsServiceStarted() = 0;
    virtual void FrameProcessed(CVekPppFrame*) {}
    // Stops the restart timer, empties both queues' incoming bytes, zeroes the identifier and
    // discard counters and clears the last result. State and phase stay.
    virtual void Reset();

    void DiscardFrame(CVekPppFrame* frame) override;
    void TimerExpired(VekTimerRecord* record, void* userData) override;

    // ---- the ring
    // Posts from inside the automaton (handlers, layer actions): processed at once when no
    // processing runs, else taken next by the running loop. The automaton lock is held.
    void PostEvent(std::uint32_t event, std::uint32_t value = 0, CVekPppFrame* data = nullptr);
    // Runs every event of the ring through the transition table; 0 once the ring is empty.
    std::uint32_t ProcessNextFsaEvent();

    // ---- restart counter and timer
    void InitializeRestartCount(bool terminate);
    void ZeroRestartCount();
    // Takes the frame: the running timer keeps it for its expiry, or it is released when no
    // timer is started (the count is 0, or the service is stopped).
    void StartRestartTimer(CVekPppFrame* frame);
    // The timer's frame when taken back (the caller owns it), else none (released).
    CVekPppFrame* StopRestartTimer(bool takeFrame = false);
    // The frame the running timer holds (the outstanding request), or none.
    CVekPppFrame* GetRestartTimerFrame();
    bool RestartTimerRunning() const { return m_restartTimer != nullptr; }
    std::uint32_t GetRestartCount() const { return m_restartCount; }
    std::uint32_t GetRemainingMaxFailure() const { return m_remainingMaxFailure; }

    // ---- the link's result: the first failure stays
    void SetLastLinkResult(OXAResult result);
    OXAResult GetLastLinkResult() const { return m_lastResult.load(); }

    std::uint32_t GetCurPppPhase() const { return m_phase.load(); }
    std::uint32_t GetCurFsaState() const { return m_state.load(); }
    // The protocol of the automaton's Configure packets: IPCP in phase 4, else LCP.
    std::uint32_t ConfigProtocol() const {
        return m_phase.load() == PPP_PHASE_NetworkLayer ? PPP_PROTOCOL_IPCP : PPP_PROTOCOL_LCP;
    }

    // The counter's current value, which is then counted on (wrapping at 256).
    std::uint32_t NextIdentifier(IdCounter counter);
    std::uint32_t PeekIdentifier(IdCounter counter) const { return m_identifiers[counter]; }

    // ---- the owning box (none until it opens)
    void SetOwnerBox(OXABoxPPP* box) { m_pOwnerBox.store(box); }
    OXABoxPPP* GetOwnerBox() const { return m_pOwnerBox.load(); }
    std::atomic<OXABoxPPP*>* GetOwnerBoxLink() { return &m_pOwnerBox; }
    CEchoRequestTimer& HeartbeatTimer() { return m_heartbeatTimer; }
    OXAEvent& TerminationComplete() { return m_terminationComplete; }
    bool EchoReplyReceived() const { return m_echoReplyReceived.load(); }

    // ---- authentication (phase 3)
    // 0 when neither side authenticates, else 1.
    int StartAuthentication();
    bool ProcessInboundChapPacket(CVekPppChapPkt* packet);
    bool ProcessInboundPapPacket(CPppPapPkt* packet);
    // Credentials are length-prefixed. With a frame to resend, that frame is sent again with a
    // new identifier (the call takes it).
    void SendPapAuthenticate(const std::uint8_t* userName, const std::uint8_t* password, CVekPppFrame* resend);
    std::uint32_t SendPapAckOrNakResponse(CPppPapPkt* request);
    void SendChapChallenge(CVekPppFrame* resend);
    void SendChapResponse(CVekPppChapPkt* challenge, CVekPppFrame* resend);
    std::uint32_t SendChapSuccessOrFailure(CVekPppChapPkt* response);
    // TO+ in phase 3; takes the frame.
    void ResendAuthenticationFrame(CVekPppFrame* frame);
    void SetAuthenticationFailure(const char* text, int length, std::uint32_t protocol);

    // ---- LCP and IPCP
    bool ProcessInboundLcpPacket(CVekPppCfgOptsPktBase* packet, std::uint32_t protocol);
    void SendConfigureRequest();
    void SendConfigureAck(CVekPppFrame* request);
    void SendConfigureNakRej(CVekPppFrame* request);
    void SendConfigureResponse(CVekPppFrame* request);
    void SendTerminateRequest(const char* text = nullptr);
    // -1 takes a fresh identifier.
    void SendTerminateAck(int identifier);
    void SendCodeReject(CVekPppFrame* frame);
    void SendProtocolReject(CVekPppPkt* packet);
    bool SendEchoRequest(const char* text = nullptr);
    void SendEchoReply(CVekPppFrame* request, const char* text = nullptr);
    void SendLcpIdentificationPkt();
    void AdjustRxQOptionsAccordingToCfgNakRejPkt(CPppConfigPktBase* list, std::uint32_t code);
    void ReportOutOfMemory(const char* operation, const char* text);

    // Discard counters, as the status reports them.
    std::uint32_t RxBytesDiscarded() const { return m_rxBytesDiscardedCount.load(); }
    std::uint32_t RxFramesDiscarded() const { return m_rxFramesDiscardedCount.load(); }
    std::uint32_t TxBytesDiscarded() const { return m_txBytesDiscardedCount.load(); }
    std::uint32_t TxFramesDiscarded() const { return m_txFramesDiscardedCount.load(); }

    // Holds the automaton lock for one input from outside the automaton. When the outermost
    // guard ends, the restart-timer expiries that arrived meanwhile are processed first.
    class FsaGuard {
    public:
        explicit FsaGuard(CVekPppStateMachine& machine);
        ~FsaGuard();
        FsaGuard(const FsaGuard&) = delete;
        FsaGuard& operator=(const FsaGuard&) = delete;

    private:
        CVekPppStateMachine& m_machine;
    };

    // True on the thread that holds the automaton lock.
    bool HoldsFsaLock() const;

protected:
    // Hands status changes and packets queued for the layer above to it; called by every input
    // once it holds no lock of the service any more. Nothing here.
    virtual void DeliverUpcalls() {}

    // The send lock: the send queue, its escape map and its options.
    OXAMutex& SendLock() { return m_sendLock; }

    OXAMutex m_lastResultLock;
    OXAMutex m_restartTimerLock;

private:
    friend class FsaGuard;

    void RunTableRow(PppFsaEventSlot& slot);
    void Illegal(std::uint32_t event);
    void Restart();
    void SetStateIfNeeded(std::uint32_t state);
    void ProcessTimerExpiries();
    void LeaveFsa();
    bool TimerMailboxEmpty();

    // Authentication bookkeeping.
    void UpdateAuthenticationState();
    void OneDirectionDone();
    void AppendChapHost(CVekPppChapPkt* challenge);

    // Builders.
    CVekPppFrame* NewSendFrame(std::uint32_t protocol);
    bool SendFramePacket(CVekPppFrame* frame);

    std::atomic<std::uint32_t> m_echoReplyReceived{0};
    std::atomic<std::uint32_t> m_phase{PPP_PHASE_LinkEstablishment};
    std::atomic<std::uint32_t> m_state{FSA_STATE_Initial};
    CEchoRequestTimer m_heartbeatTimer;
    OXAEvent m_terminationComplete{true};
    std::atomic<OXAResult> m_lastResult{OXAResult_NoError};
    std::uint32_t m_remainingMaxFailure = 5;
    std::uint8_t m_identifiers[ID_CounterCount] = {};
    std::atomic<OXABoxPPP*> m_pOwnerBox{nullptr};
    std::uint32_t m_restartCount = 0;
    VekTimerRecord* m_restartTimer = nullptr;
    std::atomic<std::uint32_t> m_layer2Open{0};
    std::atomic<std::uint32_t> m_rxBytesDiscardedCount{0};
    std::atomic<std::uint32_t> m_rxFramesDiscardedCount{0};
    std::atomic<std::uint32_t> m_txBytesDiscardedCount{0};
    std::atomic<std::uint32_t> m_txFramesDiscardedCount{0};

    // The automaton lock and its processing state (both only touched by its holder).
    OXAMutex m_fsaLock;
    int m_fsaDepth = 0;
    std::atomic<std::uint32_t> m_fsaOwner{0};
    bool m_processing = false;

    // Restart-timer expiries left by the timer thread while another thread held the lock.
    std::mutex m_mailboxLock;
    std::uint32_t m_expiredTimers[8] = {};
    std::uint32_t m_expiredCount = 0;

    OXAMutex m_sendLock;

    // The two directions of authentication: what this side sent last in each (kept until the
    // direction is settled) and whether each is settled.
    std::unique_ptr<CVekPppFrame> m_sentChallenge;    // this side authenticates the peer
    std::unique_ptr<CVekPppFrame> m_sentAuthRequest;  // this side's CHAP Response or PAP request
    bool m_selfAuthenticated = false;
    bool m_peerAuthenticated = false;
};
