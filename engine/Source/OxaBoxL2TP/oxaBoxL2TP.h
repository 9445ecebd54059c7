#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "OxaBoxDARE/oxaBoxDARE.h"
#include "OxaBoxL2TP/L2TPAvPair.h"
#include "OxaBoxL2TP/L2TPCallMgr.h"
#include "OxaBoxL2TP/L2TPFramingMgr.h"
#include "OxaBoxL2TP/L2TPSessionList.h"
#include "OxaBoxL2TP/L2TPTunnelMgr.h"
#include "oxaBurst.h"
#include "oxaThreadCommon.h"

// The phases, states, events, actions and timers of the box's state machines as the logs name
// them, each ended by an entry without a name.
extern const OXANameEntry g_L2TPPhaseNames[];
extern const OXANameEntry g_L2TPStateNames[];
extern const OXANameEntry g_L2TPEventNames[];
extern const OXANameEntry g_L2TPActionNames[];
extern const OXANameEntry g_L2TPTimerNames[];

// The actions of the phase table: bits of a row's action mask, run lowest first.
enum : std::uint32_t {
    L2TPAction_SendCDN = 0x1,
    L2TPAction_SendICCN = 0x2,
    L2TPAction_SendICRP = 0x4,
    L2TPAction_SendICRQ = 0x8,
    L2TPAction_SendOCCN = 0x10,
    L2TPAction_SendOCRP = 0x20,
    L2TPAction_SendOCRQ = 0x40,
    L2TPAction_SendSCCCN = 0x80,
    L2TPAction_SendSCCRP = 0x100,
    L2TPAction_SendSCCRQ = 0x200,
    L2TPAction_SendStopCCN = 0x400,
    L2TPAction_CleanUp = 0x800,
    L2TPAction_OpenBearer = 0x1000,
    L2TPAction_InitiateLocalTunnelOpen = 0x2000,
    L2TPAction_PrepareForData = 0x4000,
    L2TPAction_RequeueSCCRQ = 0x8000,
    L2TPAction_SendTunnelOpenEvent = 0x10000,
};

// Where the box's engine settings live: the user's registry, which nobody else can read. The
// default tunnel secret (a text, used when L2TPChapSecret is empty at open; none is shipped)
// and, for peers that are older instances of this system, the fixed identifier byte 3 for every
// Challenge Response (a number, 0 or 1).
inline constexpr char kL2TPSettingsKey[] = "Software\\Vekaro\\Mivory\\L2TP";
inline constexpr char kL2TPDefaultSecretValue[] = "DefaultTunnelSecret";
inline constexpr char kL2TPFixedIdentifierValue[] = "FixedChallengeIdentifier";

// The L2TP box (RFC 2661, type 0x05100900), one end of a tunnel with one call above a box that
// carries its messages: as LAC (the default) it sets up the tunnel and an incoming call as soon
// as it is opened; as LNS it opens at once and waits for the LAC's. Frames of the box above
// become data messages of the call; data messages of the call go up without their header.
//
// Every frame from the box below is checked against its tunnel and call, put in order by its Ns
// against the receive window, acknowledged and dispatched; control messages are checked and
// drive the state machines of their tunnel or call, whose actions send the replies. Control
// messages are kept until the peer acknowledges them, and sent again when it does not.
//
// Locks of the senders, in the order in which they nest: the send lock, the send thread's
// receive lock (so that no data write shares the frame being built), a tunnel's lock (so that
// no acknowledgement frees a frame while it is being sent), then the control threads' own locks
// and the wait-queue locks. No sender's lock is held while an event is appended to a state
// machine: its actions send. State machines nest call, then tunnel on the opening thread (Bearer
// Ring starts the tunnel), tunnel, then call on the receive path (Tunnel Open starts the call);
// the second cannot begin before the first has sent its SCCRQ and let go.
//
// Tunnel authentication answers a Challenge as RFC 2661 does: the identifier byte of the
// response is the type of the message that carries it (2 in an SCCRP, 3 in an SCCCN). A response
// in an SCCRP made with 3, as older instances of this system make it, is accepted too; the
// setting kL2TPFixedIdentifierValue makes the box answer with 3 always.
class OXABoxL2TP : public OXABoxDARE, public L2TPTunnelSecretSource {
public:
    // Appends an event to a tunnel's or call's state machine and runs its actions. Called from
    // the actions of another machine, it waits until that machine's lock is let go: a call's
    // actions start its tunnel and a tunnel's actions its calls, and each machine runs its
    // actions under its own lock.
    static void PostEvent(const std::shared_ptr<L2TPSessionItem>& item, std::uint32_t event, std::uint32_t value);
    static constexpr std::uint32_t kSecretSize = 50;  // 49 characters and the terminator
    static constexpr std::uint32_t kNameSize = 256;   // 255 characters and the terminator
    static constexpr std::uint32_t kDataHeader = 8;             // L
    static constexpr std::uint32_t kSequencedDataHeader = 12;   // L and S
    static constexpr std::uint32_t kChallengeLength = 16;
    static constexpr std::uint8_t kLegacyChallengeIdentifier = 3;

    explicit OXABoxL2TP(OXAConduit* conduit);
    ~OXABoxL2TP() override;

    const char* GetClassName() const override;
    const char* GetTunnelSecret() override;
    // A break of the box below (its transport) breaks the box with that result: no message of
    // its tunnel comes or goes any more, and an open box must not go on as if it were whole.
    // An open box tells the boxes above and the user itself, once, in place of the box below.
    OXAResult Notification(OXAConduit* conduit, OXABox* box, std::uint32_t event, OXAResult result,
                           OxaInt parameter) override;

    // ---- DARE hooks
    std::uint32_t GetDiagKind() override;
    int OnPlaceFrameOnWaitQueue(DAREFrame* frame) override;
    OXAResult OnGetProperty(std::uint32_t id, OxaInt* value, char* text, bool integer) override;
    OXAResult OnSetProperty(std::uint32_t id, OxaInt value, const char* text, bool integer) override;
    void OnProtocolClose() override;
    void OnProtocolOpen() override;
    int OnProcessIncomingFrame(DAREFrame* frame) override;
    int OnProcessOutgoingFrame(DAREFrame* frame) override;
    void OnDeferredResult(OXAResult result) override;
    void RunUnitTest() override;
    void OnStateMachineAction(DAREStateMachine* machine, std::uint32_t action, std::uint32_t value) override;
    void OnTimerExpired(DARETimer* timer) override;
    DAREPhaseEntry* GetProtocolPhaseArray(DAREStateMachine* machine) override;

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
    OXAResult SendSCCRQ(std::uint16_t tunnelID);
    OXAResult SendSCCRP(std::uint16_t tunnelID);
    OXAResult SendSCCCN(std::uint16_t tunnelID);
    OXAResult SendStopCCN(std::uint16_t tunnelID);
    OXAResult SendHello(std::uint16_t tunnelID);
    OXAResult SendICRQ(std::uint16_t tunnelID, std::uint16_t callID);
    OXAResult SendICRP(std::uint16_t tunnelID, std::uint16_t callID);
    OXAResult SendICCN(std::uint16_t tunnelID, std::uint16_t callID);
    OXAResult SendCDN(std::uint16_t tunnelID, std::uint16_t callID);
    OXAResult SendZLBAck(std::uint16_t tunnelID);
    // Outgoing calls are not served: these send nothing.
    OXAResult SendOCRQ();
    OXAResult SendOCRP();
    OXAResult SendOCCN();
    OXAResult SendWEN();
    OXAResult SendSLI();

    // Checks a received message and drives the state machine of its tunnel or call.
    OXAResult ProcessControlConnectionPacket(std::uint32_t acceptableEvent, std::uint32_t unacceptableEvent,
                                             L2TPFramingMgr& message);
    // Checks one attribute of a received message and takes its value; the result is also left
    // in the box's result word.
    OXAResult ValidateAVP(L2TPFramingMgr& message, std::uint16_t type, L2TPTunnelItem& tunnel, L2TPCallItem* call);
    // MD5 of the identifier byte, the tunnel secret and the challenge.
    void ComputeChapResponse(std::uint8_t identifier, const std::uint8_t* challenge, std::uint32_t length,
                             std::uint8_t response[16]);
    // Adds a Challenge (fresh bytes, kept as the tunnel's challenge sent) or a Challenge Response
    // (to the tunnel's peer challenge, for the message type that carries it).
    bool AddChallengeAVP(std::uint16_t type, L2TPTunnelItem& tunnel, L2TPFramingMgr& message, std::uint32_t messageType);

    // ---- the actions
    void AdminCleanUp(std::uint16_t tunnelID, std::uint16_t callID);
    void AdminInitiateLocalTunnelOpen(std::uint16_t tunnelID, std::uint16_t callID);
    void AdminSendTunnelOpenEventToWaitingSessions(std::uint16_t tunnelID, std::uint16_t callID);

    // Frame diagnostics, while they are switched on.
    void DumpFrame(DAREFrame* frame);

    L2TPTunnelMgr& GetTunnelMgr() { return mTunnelMgr; }
    OXAMutex& GetSendLock() { return mSendLock; }
    // Frames that no tunnel or call of the box takes, dropped without reply: for a tunnel that
    // does not exist (tunnel 0 included, where only an SCCRQ may come), for a call that does not
    // exist, and SCCRQs for which no tunnel waits. Beside them, SCCRQs of another tunnel of the
    // peer, each of which takes the place of the attempt that waits for its SCCCN: a forger may
    // send those by the thousand too.
    enum StrayKind : std::uint32_t { kStrayTunnel, kStrayCall, kStraySCCRQ, kReplacingSCCRQ, kStrayKinds };
    // Those of a kind since the box opened.
    std::uint32_t GetStrayFrames(StrayKind kind) const { return mStrayFrames[kind].Total(); }

    // ---- settings
    std::uint32_t GetDataChannelSequencing() const { return mDataChannelSequencing.load(); }
    std::uint32_t GetHelloTimer() const { return mHelloTimer.load(); }
    bool IsNetworkServer() const { return mIsNetworkServer.load() != 0; }
    // An LNS tunnel that no acceptable SCCCN has established: until then it is only an attempt
    // of whoever sent its SCCRQ, and its end, whatever ends it, is that attempt refused: the
    // box goes on waiting for the next SCCRQ with a new tunnel and does not break.
    bool IsAttempt(const L2TPTunnelItem& tunnel) const { return IsNetworkServer() && !tunnel.IsConnected(); }
    std::uint32_t GetMaxRetransmits() const { return mMaxRetransmits.load(); }
    std::uint32_t GetRXWindowSize() const { return mRXWindowSize.load(); }
    std::uint32_t GetSendZLBTimer() const { return mSendZLBTimer.load(); }
    std::uint32_t GetTXConnectSpeed() const { return mTXConnectSpeed.load(); }
    std::uint32_t GetAuthentication() const { return mAuthentication.load(); }

    // The engine settings, read at each open (see kL2TPSettingsKey). The secret is cut to 49
    // characters; none gives an empty text.
    static void ReadDefaultTunnelSecret(char (&secret)[kSecretSize]);
    static bool ReadFixedChallengeIdentifier();

protected:
    // Texts change only while the box is Closed, or at its open; the text lock guards them.
    mutable std::mutex mTextLock;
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
    std::atomic<std::uint32_t> mFixedChallengeIdentifier{0};

private:
    // A control message of a known tunnel, by its place against the receive window. True when
    // the sequence check took it (processed, kept for later, or a ZLB in the window); false when
    // it was refused or only acknowledged again.
    bool ReceiveSequenced(DAREFrame* frame, L2TPFramingMgr& header, L2TPTunnelItem& tunnel, L2TPCallItem* call,
                          bool control, std::uint16_t ns, OXAResult* result);
    // A message on tunnel 0, where only an SCCRQ may come: the first message of a tunnel. One
    // that is not taken changes nothing that waits for the genuine one, nor any acknowledgement
    // owed to a tunnel. False when it was not taken; `logged` false when its refusal is counted
    // without a line of its own.
    bool ReceiveOnTunnelZero(DAREFrame* frame, L2TPFramingMgr& header, L2TPTunnelItem& tunnel, std::uint16_t ns,
                             OXAResult* result, bool* logged);
    // Counts a frame that no tunnel or call takes; anyone may send such frames by the thousand,
    // so only the first of a burst of a kind is logged (true: by the caller, with what it names).
    // A burst that goes on past its longest time is told here, with the frame's `named` ID.
    bool NoteStrayFrame(StrayKind kind, const DAREFrame* frame, const char* named, std::uint16_t id);
    // True when the SCCRQ on tunnel 0 begins a tunnel of the peer other than the attempt that
    // waits for its SCCCN (Ns 0, another Assigned Tunnel ID): it takes that attempt's place.
    bool ReplacesAttempt(L2TPFramingMgr& header, L2TPTunnelItem& tunnel, std::uint16_t ns);
    // An LNS's attempt is over (`ended`, 0 when it took no tunnel): a new tunnel waits for the
    // next SCCRQ. Nothing is renewed while the box closes. False when no new tunnel could be
    // made (the box is then broken).
    bool WaitForNextSCCRQ(std::uint16_t ended);
    OXAResult ReceiveSequencedData(DAREFrame* frame, L2TPCallItem& call, std::uint16_t ns);
    bool IsQueuedForReceive(L2TPTunnelItem& tunnel, std::uint32_t count);
    DAREFrame* TakeQueuedForReceive(L2TPTunnelItem& tunnel, std::uint32_t count);
    OXAResult MakeDataMessage(DAREFrame* frame);
    int SendAndKeep(DAREFrame* frame);
    void SendBacklog(L2TPTunnelItem& tunnel);
    void DumpAVP(const char* direction, unsigned long number, unsigned long index, L2TPAvPair& avp);
    // Adds the AVPs of a message after its Message Type; false names the attribute that failed.
    bool AddMessageAVPs(std::uint32_t messageType, L2TPTunnelItem& tunnel, L2TPCallItem* call, L2TPFramingMgr& message,
                        std::uint16_t* failed);
    // The AVPs of SCCRQ from Protocol Version on, also those of SCCRP.
    bool AddTunnelAVPs(L2TPTunnelItem& tunnel, L2TPFramingMgr& message, std::uint16_t* failed, std::uint32_t messageType);
    void LogResultCode(const L2TPSessionItem& item, bool call);
    void LogPppDisconnectCause(const L2TPPppDisconnectCause& cause);
    bool IsClosedForSettings() const;
    // A failure reaches the box's last result (and breaks it) only while it opens or is open.
    void BreakIfActive(OXAResult result);
    // True on the receive path of this box (frames from below, timer expiries), where waiting for
    // the peer's acknowledgements would hold up the very thread that processes them.
    bool OnReceivePath() const;

    OXAMutex mSendLock;
    L2TPTunnelMgr mTunnelMgr;
    OXABurst mStrayFrames[kStrayKinds];
};
