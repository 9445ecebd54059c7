#pragma once
// PPP framing: one frame in a fixed buffer with typed views of its packet (CVekPppFrame), the
// frame queue of one direction that is also the option set in force for it (CVekPppFrameQ),
// and the framing side of the layer-2 service that owns the two queues (CVekPppDriverBase).

#include <cstdint>

#include "OxaBoxPpp/vekPppHdlc.h"
#include "OxaBoxPpp/vekPppOptionSet.h"
#include "OxaBoxPpp/vekPppPkt.h"
#include "oxaDynamicBuffer.h"
#include "oxaQueue.h"
#include "oxaThreadCommon.h"

class CVekPppFrame : public OXADynamicBufferListener, public OXAQueueItem {
public:
    static constexpr std::uint32_t kFrameBufferSize = 2052;

    // The emergency frame only.
    CVekPppFrame();
    // With a protocol other than 0: FF 03 unless ACFC holds for it, the protocol field (one
    // byte when PFC holds for it), then the data, which may be absent. With protocol 0 the data
    // already carries its header.
    CVekPppFrame(const void* data, std::uint32_t length, std::uint32_t protocol, CVekPppFrameQ* parentQueue,
                 bool fcsPresent);
    CVekPppFrame(const CVekPppFrame& other);
    CVekPppFrame& operator=(const CVekPppFrame& other);
    ~CVekPppFrame() override;

    // The parent queue, or the emergency receive queue (reported) when there is none.
    CVekPppFrameQ* GetParentQ();
    CVekPppFrameQ* GetParentQOrNull() const { return m_pParentQueue; }
    void SetParentQ(CVekPppFrameQ* queue) { m_pParentQueue = queue; }

    // The packet view for the protocol (0: the frame's own), bound and checked. Never none.
    CVekPppPkt* GetPppPacket(std::uint32_t protocol = 0);
    std::uint32_t GetInvalidReason();
    // The next GetPppPacket binds and checks the view again (after the bytes changed).
    void DropCurrentView() { m_pCurrentView = nullptr; }

    void ComputeAndAppendFcsToFrame();
    bool FcsIsValid();
    void RemoveFcs();
    bool FcsPresent(bool set = false, bool value = false);
    std::uint32_t GetFcsSize();

    std::uint32_t GetAddressAndControlLength() const;
    // Offset of the protocol field; its size (1 or 2, 0 when missing).
    std::uint32_t GetProtocolField(std::uint32_t* size) const;
    std::uint32_t GetProtocol() const;
    std::uint32_t GetHeaderLength() const;
    // 0xFF03 whether or not the frame carries the bytes.
    std::uint32_t GetAddressAndControl() const { return 0xFF03; }
    void GetPacketStartAndLength(std::uint8_t** start, std::uint32_t* length);
    bool HeaderIsComplete();

    void DynbufBufferAddressHasChanged(OXADynamicBuffer* buffer) override;

    std::uint32_t GetSequenceNumber() const { return m_sequenceNumber; }
    void SetSequenceNumber(std::uint32_t number) { m_sequenceNumber = number; }
    std::uint32_t GetTimeStamp() const { return m_timeStamp; }
    void SetTimeStamp(std::uint32_t stamp) { m_timeStamp = stamp; }

    std::uint8_t* GetFrameData() const { return m_frameBuffer.GetDataPtr(); }
    std::uint32_t GetFrameLength() const { return m_frameBuffer.GetDataLen(); }
    // Writes at an offset of the buffer, filling any gap before it with zeros; false (nothing
    // written) when it does not fit the 2052 bytes.
    bool WriteFrameBytes(std::uint32_t offset, const void* source, std::uint32_t count);
    bool ReparseRequired() const { return m_bReparseRequired != 0; }
    void ClearReparseRequired() { m_bReparseRequired = 0; }

    // The embedded views, unbound until GetPppPacket binds them.
    CPppIpPkt& IpView() { return m_ipPkt; }
    CPppIpcpPkt& IpcpView() { return m_ipcpPkt; }
    CVekPppLcpPkt& LcpView() { return m_lcpPkt; }
    CVekPppChapPkt& ChapView() { return m_chapPkt; }
    CPppPapPkt& PapView() { return m_papPkt; }
    CPppUnknownPkt& UnknownView() { return m_unknownPkt; }

    // Where a view without a parent frame falls back to.
    static CVekPppFrame* EmergencyFrame();

private:
    void BindViews();
    bool ByteAt(std::uint32_t k, std::uint32_t* value) const;

    std::uint32_t m_bReparseRequired = 0;
    OXADynamicBuffer m_frameBuffer;
    std::uint32_t m_sequenceNumber = 0;
    std::uint32_t m_timeStamp = 0;
    std::uint32_t m_bFcsPresent = 0;
    CVekPppFrameQ* m_pParentQueue = nullptr;
    CPppIpPkt m_ipPkt;
    CPppIpcpPkt m_ipcpPkt;
    CVekPppLcpPkt m_lcpPkt;
    CVekPppChapPkt m_chapPkt;
    CPppPapPkt m_papPkt;
    CPppUnknownPkt m_unknownPkt;
    CVekPppPkt* m_pCurrentView = nullptr;
};

class CVekPppFrameQ : public CPppOptionSet {
public:
    enum QueueType : std::uint32_t { Receive = 0, Send = 1 };
    // More frames than this in one call leave the rest of the bytes for the next call.
    static constexpr int kMaxFramesPerCall = 2000;
    static constexpr std::uint32_t kDecodeGrowth = 2058;

    explicit CVekPppFrameQ(std::uint32_t queueType);
    ~CVekPppFrameQ() override;
    CVekPppFrameQ(const CVekPppFrameQ&) = delete;
    CVekPppFrameQ& operator=(const CVekPppFrameQ&) = delete;

    std::uint32_t Accm(bool set = false, std::uint32_t value = 0) override;

    void SetPppDriverAttachedTo(CVekPppDriverBase* driver) { m_pPppDriverAttachedTo = driver; }
    // The owning service, or the emergency service (logged) when there is none.
    CVekPppDriverBase* GetPppDriverAttachedTo();
    CVekPppDriverBase* GetPppDriverAttachedToOrNull() const { return m_pPppDriverAttachedTo; }

    std::uint32_t GetQueueType() const { return m_queueType; }
    const char* GetQueueName() const;

    // The receive entry point: bytes from layer 1.
    void AppendIncomingBytesToFCB(const std::uint8_t* data, std::uint32_t length);
    // PIR_Valid when the frame was queued; otherwise why not (a packet too long for a frame of
    // the send queue is discarded as exceeding the MTU).
    std::uint32_t CreateAndAppendFrame(const void* data, std::uint32_t length, std::uint32_t protocol,
                                       bool computeFcs);
    void AppendFrame(CVekPppFrame* frame);
    bool FrameQueueEmpty();
    // The oldest frame, which the caller then owns; none when the queue is empty.
    CVekPppFrame* PopFrame();
    std::uint32_t GetFrameCount();

    // True when the frame went to layer 1; with invalidReason, why it did not (PIR_Valid when it did).
    bool TransmitNextFrame(std::uint32_t* invalidReason = nullptr);
    void TransmitAllFrames();

    void ClearFCB();
    // Copies up to maximum bytes from the start of the bytes received outside frames; gives
    // their full count.
    std::uint32_t CopyFCB(std::uint8_t* destination, std::uint32_t maximum);
    std::uint32_t GetFCBLength() const { return static_cast<std::uint32_t>(m_fcb.Length()); }
    // The bytes received outside frames end with a modem's "\r\nNO CARRIER\r\n".
    bool EndsWithNoCarrier() const;
    // Unterminated frames dropped because they outgrew the collecting buffer.
    std::uint32_t GetOverlongDiscards() const { return m_fcb.OverlongDiscards(); }

    // The escape map for IP, IPCP, PAP and CHAP; the default map for LCP and everything else.
    bool IsEscaped(std::uint8_t byte, std::uint32_t protocol) const;
    void BuildEscapeMap(const std::uint8_t* bytes, std::uint32_t count) { m_escapeMap.Build(bytes, count); }
    const CPppEscapeMap& EscapeMapFor(std::uint32_t protocol) const;

    // Where a frame without a parent queue falls back to.
    static CVekPppFrameQ* EmergencyReceiveQueue();

private:
    void QueueDecoded(const std::uint8_t* bytes, std::uint32_t length);
    bool EscapeFrame(OXADynamicBuffer& output, CVekPppFrame* frame);

    OXAMutex m_lock;
    OXAQueue m_frameList;
    std::uint32_t m_queueType;
    OXADynamicBuffer m_decodeBuffer;
    CPppHdlcCollector m_fcb;
    CVekPppDriverBase* m_pPppDriverAttachedTo = nullptr;
    CPppEscapeMap m_escapeMap;
    CPppEscapeMap m_defaultEscapeMap;
};

// The flags of the options the peer may negotiate, by option type.
struct PppNegotiationPermitted {
    std::uint32_t lcpMru = 1;
    std::uint32_t lcpAccm = 1;
    std::uint32_t lcpAuthProtocol = 1;
    std::uint32_t lcpMagicNumber = 1;
    std::uint32_t lcpPfc = 1;
    std::uint32_t lcpAcfc = 1;
    std::uint32_t lcpMed = 0;
    std::uint32_t ipcpIpAddress = 1;
    std::uint32_t ipcpPrimaryDns = 0;
    std::uint32_t ipcpSecondaryDns = 0;
};

// The framing and packet side of a PPP layer-2 service: its receive and send queues (which
// are the local and the peer's options in force), the configuration in force, the frame
// counter and discard counters, the negotiation switches and the one-time PAP Nak. The
// automaton and the service derive from it and supply the layer-1 side.
class CVekPppDriverBase {
public:
    CVekPppDriverBase();
    virtual ~CVekPppDriverBase();
    CVekPppDriverBase(const CVekPppDriverBase&) = delete;
    CVekPppDriverBase& operator=(const CVekPppDriverBase&) = delete;

    virtual bool IsClient() { return m_isClient != 0; }
    void SetClient(bool client) { m_isClient = client ? 1 : 0; }
    // PPP Client (9) or PPP Server (10).
    std::uint32_t RoleKind() { return IsClient() ? OXADiagKind_PPPClient : OXADiagKind_PPPServer; }
    const char* RoleText() { return IsClient() ? "PPP Client" : "PPP Server"; }

    // Gives the frame the current frame number (then counted on) and a tick stamp.
    virtual void StampNewFrame(CVekPppFrame* frame);
    // Counts the frame for its direction, logs it with its reason and notifies the status.
    virtual void DiscardFrame(CVekPppFrame* frame);
    virtual void FrameAboutToBeSent(CVekPppFrame*) {}
    // False when layer 1 is not open (this base has no layer 1).
    virtual bool WriteToL1(const std::uint8_t* data, std::uint32_t length);
    // Offers the frame to the frame trace.
    virtual void TraceFrame(CVekPppFrame* frame);
    virtual bool OptionNegotiationPermitted(std::uint32_t optionType, std::uint32_t protocol);
    virtual void NotifyStatusChanged() {}

    CVekPppFrameQ& RxQ() { return m_rxQ; }
    CVekPppFrameQ& TxQ() { return m_txQ; }
    CPppConfigSettings& ConfigSettings() { return m_configSettings; }
    PppNegotiationPermitted& NegotiationPermitted() { return m_permitted; }

    // Set once the first PAP request was answered with a Nak suggesting CHAP.
    bool OneTimePapNakSent(bool set = false, bool value = false);

    void SetFrameCounter(std::uint32_t value);
    std::uint32_t GetFrameCounter();
    std::uint32_t ReceivedBytesDiscarded() const { return m_rxBytesDiscarded; }
    std::uint32_t ReceivedFramesDiscarded() const { return m_rxFramesDiscarded; }
    std::uint32_t SentBytesDiscarded() const { return m_txBytesDiscarded; }
    std::uint32_t SentFramesDiscarded() const { return m_txFramesDiscarded; }
    void ZeroDiscardCounters();

    // Where a queue without a service falls back to.
    static CVekPppDriverBase* EmergencyDriver();

protected:
    CPppConfigSettings m_configSettings;
    OXAMutex m_frameNumberLock;
    std::uint32_t m_frameCounter = 1;
    CVekPppFrameQ m_rxQ;
    CVekPppFrameQ m_txQ;
    std::uint32_t m_rxBytesDiscarded = 0;
    std::uint32_t m_rxFramesDiscarded = 0;
    std::uint32_t m_txBytesDiscarded = 0;
    std::uint32_t m_txFramesDiscarded = 0;
    PppNegotiationPermitted m_permitted;
    std::uint32_t m_oneTimePapNak = 0;
    std::uint32_t m_isClient = 1;
};

// The system tick in milliseconds shifted left by 10 bits, ORed with the number of stamps
// taken within the same tick (process-wide).
std::uint32_t PppTickStamp();
