/*
 * Turns layer-1 bytes into queued PPP frames and queued frames back into bytes. On receive,
 * AppendIncomingBytesToFCB collects bytes, QueueDecoded undoes the escaping and
 * CreateAndAppendFrame builds, stamps and queues a frame. On send, TransmitNextFrame pops a frame,
 * completes its FCS, checks its size, escapes it and hands it to the driver's WriteToL1. A frame
 * interprets its bytes lazily: GetPppPacket binds one of the embedded views and caches it, so code
 * that changes the bytes or the FCS flag has to drop that cached view. Frames, queues and drivers
 * without an owner fall back to process-wide emergency objects instead of null.
 */
#include "OxaBoxPpp/vekPppFrame.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "OxaBoxPpp/vekPppMsgMgr.h"
#include "OxaBoxPpp/vekPppTrace.h"
#include "oxaLog.h"
#include "oxaPlatform.h"

// ---------------------------------------------------------------------------------------------
// CVekPppFrame

CVekPppFrame::CVekPppFrame() : m_frameBuffer(kFrameBufferSize, true) {
    // The callback and the views hold a pointer to this frame, so each constructor has to set them
    // for its own object.
    m_frameBuffer.SetGrowCallback(this);
    BindViews();
}

// The parent queue is set in the initializer list because the body asks it which header fields may
// be compressed. An LCP packet sent without compression starts FF 03 C0 21; an IP packet with both
// compressions in force starts with the single byte 21.
CVekPppFrame::CVekPppFrame(const void* data, std::uint32_t length, std::uint32_t protocol,
                           CVekPppFrameQ* parentQueue, bool fcsPresent)
    : m_frameBuffer(kFrameBufferSize, true), m_pParentQueue(parentQueue) {
    m_frameBuffer.SetGrowCallback(this);
    m_frameBuffer.ClearData();
    if (protocol != 0) {
        CVekPppFrameQ* queue = GetParentQ();
        static const std::uint8_t addressAndControl[2] = {0xFF, 0x03};
        if (!queue->AddrCtrlFieldCompression(protocol)) m_frameBuffer.AppendData(addressAndControl, 2);
        std::uint8_t field[2] = {static_cast<std::uint8_t>(protocol >> 8), static_cast<std::uint8_t>(protocol)};
        // Only the low byte is kept when compressed. Its lowest bit is set in valid PPP protocol
        // numbers, which is how GetProtocolField later tells a one-byte field from a two-byte one.
        if (queue->ProtocolFieldCompression(protocol))
            m_frameBuffer.AppendData(field + 1, 1);
        else
            m_frameBuffer.AppendData(field, 2);
    }
    // Bytes that do not fit are left out whole; the frame is then discarded as invalid.
    if (data && length && m_frameBuffer.HasRoom(length)) m_frameBuffer.AppendData(data, length);
    // Only records whether the data already ends with a trailer; no FCS is computed here.
    m_bFcsPresent = fcsPresent ? 1 : 0;
    BindViews();
}

// Callback and views are tied to the new object first, then the assignment operator copies the
// contents, so the copy never points back into the other frame.
CVekPppFrame::CVekPppFrame(const CVekPppFrame& other)
    : OXADynamicBufferListener(), OXAQueueItem(other), m_frameBuffer(kFrameBufferSize, true) {
    m_frameBuffer.SetGrowCallback(this);
    BindViews();
    *this = other;
}

// Both buffers have the same fixed size, so the other frame's bytes fit once this buffer is
// cleared. The views are copied with this frame as their new parent.
CVekPppFrame& CVekPppFrame::operator=(const CVekPppFrame& other) {
    if (this == &other) return *this;
    m_frameBuffer.ClearData();
    if (other.GetFrameLength()) m_frameBuffer.AppendData(other.GetFrameData(), other.GetFrameLength());
    m_sequenceNumber = other.m_sequenceNumber;
    m_timeStamp = other.m_timeStamp;
    m_bFcsPresent = other.m_bFcsPresent;
    m_pParentQueue = other.m_pParentQueue;
    m_ipPkt.CopyPkt(other.m_ipPkt, this);
    m_ipcpPkt.CopyPkt(other.m_ipcpPkt, this);
    m_lcpPkt.CopyPkt(other.m_lcpPkt, this);
    m_chapPkt.CopyPkt(other.m_chapPkt, this);
    m_papPkt.CopyPkt(other.m_papPkt, this);
    m_unknownPkt.CopyPkt(other.m_unknownPkt, this);
    // The other frame's current view is a member of that frame, so the pointer is not copied; the
    // next GetPppPacket binds one of our own.
    m_pCurrentView = nullptr;
    return *this;
}

CVekPppFrame::~CVekPppFrame() { m_frameBuffer.SetGrowCallback(nullptr); }

void CVekPppFrame::BindViews() {
    m_ipPkt.SetParentFrame(this);
    m_ipcpPkt.SetParentFrame(this);
    m_lcpPkt.SetParentFrame(this);
    m_chapPkt.SetParentFrame(this);
    m_papPkt.SetParentFrame(this);
    m_unknownPkt.SetParentFrame(this);
}

// One shared instance serves every caller, so bytes written to it by one are seen by the next.
CVekPppFrame* CVekPppFrame::EmergencyFrame() {
    // Never destroyed: views may fall back to it until the process ends.
    static CVekPppFrame* frame = new CVekPppFrame();
    return frame;
}

// Each call without a parent queue reports an error. Code that merely wants to know whether there
// is a queue uses GetParentQOrNull.
CVekPppFrameQ* CVekPppFrame::GetParentQ() {
    if (!m_pParentQueue) {
        CVekPppMsgMgr::ReportError(PPPMSG_FrameWithoutQueue);
        return CVekPppFrameQ::EmergencyReceiveQueue();
    }
    return m_pParentQueue;
}

// Leaves the value untouched when k lies past the end, so callers test the result before using it.
bool CVekPppFrame::ByteAt(std::uint32_t k, std::uint32_t* value) const {
    if (k >= GetFrameLength()) return false;
    *value = GetFrameData()[k];
    return true;
}

// Does not drop the current view; after changing bytes that a view has already checked, call
// DropCurrentView.
bool CVekPppFrame::WriteFrameBytes(std::uint32_t offset, const void* source, std::uint32_t count) {
    // The sum is taken in 64 bits because a large offset would wrap in 32: 0xFFFFFFFF + 2 would
    // become 1 and pass the test.
    if (static_cast<std::uint64_t>(offset) + count > kFrameBufferSize) return false;
    if (count == 0) return true;
    const std::uint32_t length = GetFrameLength();
    // With 10 bytes in the buffer and an offset of 14, this first fills bytes 10 to 13, so that
    // the data never follows an undefined gap.
    if (offset > length && !m_frameBuffer.SetDataAtOffset(length, nullptr, offset - length)) return false;
    return m_frameBuffer.SetDataAtOffset(offset, source, count);
}

std::uint32_t CVekPppFrame::GetFcsSize() { return GetParentQ()->UseFcs32() ? 4 : 2; }

bool CVekPppFrame::FcsPresent(bool set, bool value) {
    if (set) {
        m_bFcsPresent = value ? 1 : 0;
        // The packet's length depends on whether a trailer is cut off its end, so a view bound
        // under the old flag no longer fits.
        m_pCurrentView = nullptr;
    }
    return m_bFcsPresent != 0;
}

// Goes by the flag alone: a trailer that was never marked as present stays in the buffer and
// counts as packet data.
void CVekPppFrame::RemoveFcs() {
    if (!m_bFcsPresent) return;
    m_bFcsPresent = 0;
    m_frameBuffer.DiscardTail(GetFcsSize());
    m_pCurrentView = nullptr;
}

// An existing trailer is removed first, or it would be summed as data and a second one added
// behind it. On each early return the frame is left without a trailer and the flag stays 0, which
// FcsIsValid reports as invalid if the queue uses an FCS.
void CVekPppFrame::ComputeAndAppendFcsToFrame() {
    RemoveFcs();
    CVekPppFrameQ* queue = GetParentQ();
    if (!queue->UseFcs()) return;
    if (queue->UseFcs32()) {
        OXA_CRITICAL("The %s Frame Queue was instructed to use a 32-bit FCS (feature is not currently implemented)",
                     queue->GetQueueName());
        return;
    }
    // The complement is computed as an int, so the cast cuts it back to 16 bits.
    const std::uint16_t fcs = static_cast<std::uint16_t>(~PppFcs16(kPppInitFcs16, GetFrameData(), GetFrameLength()));
    // PPP sends the FCS low byte first: 0x1234 goes out as 34 12.
    const std::uint8_t trailer[2] = {static_cast<std::uint8_t>(fcs & 0xFF), static_cast<std::uint8_t>(fcs >> 8)};
    if (!m_frameBuffer.HasRoom(2) || !m_frameBuffer.AppendData(trailer, 2)) {
        CVekPppMsgMgr::ReportError(PPPMSG_FcsFrameTooLarge);
        return;
    }
    m_bFcsPresent = 1;
    m_pCurrentView = nullptr;
}

// Without an FCS in use every frame passes. Otherwise the sum runs over the data and the trailer
// together, which gives the fixed value kPppGoodFcs16 for an undamaged frame, so the trailer need
// not be taken apart.
bool CVekPppFrame::FcsIsValid() {
    CVekPppFrameQ* queue = GetParentQ();
    if (!queue->UseFcs()) return true;
    if (!m_bFcsPresent) return false;
    if (queue->UseFcs32()) {
        OXA_CRITICAL("The %s Frame Queue was instructed to use a 32-bit FCS (feature is not currently implemented)",
                     queue->GetQueueName());
        return false;
    }
    return GetFrameLength() >= 2 && PppFcs16(kPppInitFcs16, GetFrameData(), GetFrameLength()) == kPppGoodFcs16;
}

// Looks at the bytes themselves, not at the negotiated option, so frames with and without FF 03
// are both read correctly. A lone FF at the end counts as no address field.
std::uint32_t CVekPppFrame::GetAddressAndControlLength() const {
    std::uint32_t a = 0, c = 0;
    return ByteAt(0, &a) && ByteAt(1, &c) && a == 0xFF && c == 0x03 ? 2 : 0;
}

// An odd first byte is a complete one-byte field (21), an even one needs a second byte (C0 21). If
// that second byte is missing the size is 0, while the returned offset still tells where the field
// should have begun.
std::uint32_t CVekPppFrame::GetProtocolField(std::uint32_t* size) const {
    const std::uint32_t offset = GetAddressAndControlLength();
    std::uint32_t first = 0, second = 0;
    std::uint32_t n = 0;
    if (ByteAt(offset, &first)) {
        if (first & 1)
            n = 1;
        else if (ByteAt(offset + 1, &second))
            n = 2;
    }
    if (size) *size = n;
    return offset;
}

// 0 stands for a missing or cut-off field; GetPppPacket then ends up with the unknown-protocol
// view.
std::uint32_t CVekPppFrame::GetProtocol() const {
    std::uint32_t size = 0;
    const std::uint32_t offset = GetProtocolField(&size);
    const std::uint8_t* d = GetFrameData();
    if (size == 1) return d[offset];
    if (size == 2) return (static_cast<std::uint32_t>(d[offset]) << 8) | d[offset + 1];
    return 0;
}

std::uint32_t CVekPppFrame::GetHeaderLength() const {
    std::uint32_t size = 0;
    const std::uint32_t offset = GetProtocolField(&size);
    return offset + size;
}

// Points into the frame buffer without copying. A 20-byte frame with a 4-byte header and a 2-byte
// FCS gives start + 4 and length 14. The length is held at 0 when header and trailer leave
// nothing, and then the start must not be read.
void CVekPppFrame::GetPacketStartAndLength(std::uint8_t** start, std::uint32_t* length) {
    const std::uint32_t header = GetHeaderLength();
    std::uint32_t end = GetFrameLength();
    if (m_bFcsPresent) {
        const std::uint32_t fcs = GetFcsSize();
        end = end > fcs ? end - fcs : 0;
    }
    if (start) *start = GetFrameData() ? GetFrameData() + header : nullptr;
    if (length) *length = end > header ? end - header : 0;
}

// Compares the frame with the smallest size the queue's options allow, not with the header it
// actually carries. With no compression and a 16-bit FCS that is 2 + 2 + 2 = 6 bytes.
bool CVekPppFrame::HeaderIsComplete() {
    const std::uint32_t protocol = GetProtocol();
    CVekPppFrameQ* queue = GetParentQ();
    const std::uint32_t needed = (queue->AddrCtrlFieldCompression(protocol) ? 0 : 2) +
                                 (queue->ProtocolFieldCompression(protocol) ? 1 : 2) +
                                 (queue->UseFcs() ? GetFcsSize() : 0);
    return GetFrameLength() >= needed;
}

// Returns the cached view while its type still matches, which also preserves a reason set on it by
// SetInvalidReason. Otherwise the view is chosen by protocol, given its offset and length within
// this frame, and checked. A protocol passed in overrides the frame's own for choosing the view,
// but the header is still measured from the frame's bytes.
CVekPppPkt* CVekPppFrame::GetPppPacket(std::uint32_t protocol) {
    const std::uint32_t p = protocol ? (protocol & 0xFFFFu) : GetProtocol();
    if (m_pCurrentView && !m_bReparseRequired && m_pCurrentView->TypeOfEncapsulatedPacket() == p)
        return m_pCurrentView;

    CVekPppPkt* view = nullptr;
    // Control packets start with a code, an identifier and a two-byte length, so fewer than 4
    // bytes cannot be one. IP and unknown packets only have to be non-empty here.
    std::uint32_t minimum = 4;
    std::uint32_t reason = PIR_Valid;
    switch (p) {
        case PPP_PROTOCOL_IP:
            view = &m_ipPkt;
            minimum = 1;
            break;
        case PPP_PROTOCOL_IPCP: view = &m_ipcpPkt; break;
        case PPP_PROTOCOL_LCP: view = &m_lcpPkt; break;
        case PPP_PROTOCOL_PAP: view = &m_papPkt; break;
        case PPP_PROTOCOL_CHAP: view = &m_chapPkt; break;
        default:
            view = &m_unknownPkt;
            minimum = 1;
            reason = PIR_UnknownProtocol;
            break;
    }
    m_pCurrentView = view;

    std::uint8_t* start = nullptr;
    std::uint32_t length = 0;
    GetPacketStartAndLength(&start, &length);
    view->SetParentFrame(this);
    view->SetPacketOffsetAndLength(GetHeaderLength(), length);

    // The first failed test decides, and it replaces PIR_UnknownProtocol: with a damaged frame the
    // protocol number itself can't be relied on.
    if (!FcsIsValid())
        reason = PIR_BadFcs;
    else if (GetAddressAndControl() != 0xFF03)
        reason = PIR_BadAddressControl;
    else if (length < minimum || !HeaderIsComplete())
        reason = PIR_FrameTooShort;
    view->SetInvalidReason(reason);
    view->ValidatePacketLength();
    return view;
}

std::uint32_t CVekPppFrame::GetInvalidReason() {
    CVekPppPkt* packet = GetPppPacket(0);
    if (!packet) {
        OXA_CRITICAL("ERROR: CVekPppFrame::GetInvalidReason(): GetPppPacket() should never return NULL.  Fix this.");
        return PIR_NoPacketInFrame;
    }
    return packet->GetInvalidReason();
}

void CVekPppFrame::DynbufBufferAddressHasChanged(OXADynamicBuffer* buffer) {
    OXA_CRITICAL("IMPLEMENTATION ERROR: CVekPppFrame::DynbufBufferAddressHasChanged(): Currently, m_frameBuffer is fixed, thus this func should never be called.  Investigate and fix.");
    if (buffer == &m_frameBuffer) {
        OXA_TRACE("CVekPppFrame::DynbufBufferAddressHasChanged(): m_frameBuffer buffer address has changed.  Setting m_bReparseRequired to OXATrue.");
        // GetPppPacket does not reset this flag, so it binds the view anew on each call until
        // ClearReparseRequired is called.
        m_bReparseRequired = 1;
        m_pCurrentView = nullptr;
    } else {
        OXA_CRITICAL("INTEGRITY CHECK FAILED: CVekPppFrame::DynbufBufferAddressHasChanged(): pDynbufObject should always == &m_frameBuffer.  Issuing a program break!  Fix this problem!");
    }
}

// ---------------------------------------------------------------------------------------------
// CVekPppFrameQ

CVekPppFrameQ::CVekPppFrameQ(std::uint32_t queueType) : m_queueType(queueType), m_decodeBuffer(kDecodeGrowth, false) {
    m_escapeMap.BuildFromAccm(m_accm);
    m_defaultEscapeMap = m_escapeMap;
}

CVekPppFrameQ::~CVekPppFrameQ() {
    // Frames still waiting are released with the queue.
    while (OXAQueueItem* item = m_frameList.PopFront()) delete static_cast<CVekPppFrame*>(item);
}

// This queue has no driver attached, so its own driver lookups lead on to the emergency driver.
CVekPppFrameQ* CVekPppFrameQ::EmergencyReceiveQueue() {
    static CVekPppFrameQ* queue = new CVekPppFrameQ(Receive);
    return queue;
}

// The value and the escape map change together; setting m_accm directly would leave the old
// escaping in force.
std::uint32_t CVekPppFrameQ::Accm(bool set, std::uint32_t value) {
    if (set) {
        m_accm = value;
        m_escapeMap.BuildFromAccm(value);
    }
    return m_accm;
}

CVekPppDriverBase* CVekPppFrameQ::GetPppDriverAttachedTo() {
    if (!m_pPppDriverAttachedTo) {
        OXA_CRITICAL("CVekPppFrameQ::GetPppDriverAttachedTo(): m_pPppDriverAttachedTo is NULL, using emergency CVekPppDorv object");
        return CVekPppDriverBase::EmergencyDriver();
    }
    return m_pPppDriverAttachedTo;
}

const char* CVekPppFrameQ::GetQueueName() const {
    switch (m_queueType) {
        case Receive: return "Receive";
        case Send: return "Send";
        default: return "<<<Queue-Type Specification Error>>>";
    }
}

const CPppEscapeMap& CVekPppFrameQ::EscapeMapFor(std::uint32_t protocol) const {
    return IsCarriedProtocol(protocol) ? m_escapeMap : m_defaultEscapeMap;
}

bool CVekPppFrameQ::IsEscaped(std::uint8_t byte, std::uint32_t protocol) const {
    return EscapeMapFor(protocol).IsEscaped(byte);
}

// Takes the bytes of one frame without flags. The limit is twice the frame buffer because each
// byte may arrive escaped as two: 4104 raw bytes can still decode to 2052.
void CVekPppFrameQ::QueueDecoded(const std::uint8_t* bytes, std::uint32_t length) {
    // A frame that cannot fit the frame buffer is queued empty and discarded as too short.
    if (length > 2 * CVekPppFrame::kFrameBufferSize) {
        CreateAndAppendFrame(nullptr, 0, 0, false);
        return;
    }
    const std::uint8_t* decoded = bytes;
    std::uint32_t decodedLength = length;
    if (UseByteStuffing()) {
        m_decodeBuffer.ClearData();
        // Unescaping never yields more bytes than it reads, so the raw length is room enough; the
        // buffer is cut to the real length afterwards. If the buffer cannot be had, no frame is
        // queued.
        if (!m_decodeBuffer.SetDataLen(length) || !m_decodeBuffer.GetDataPtr()) return;
        decodedLength = static_cast<std::uint32_t>(PppHdlcUnescape(bytes, length, m_decodeBuffer.GetDataPtr()));
        m_decodeBuffer.SetDataLen(decodedLength);
        decoded = m_decodeBuffer.GetDataPtr();
    }
    CreateAndAppendFrame(decoded, decodedLength, 0, false);
}

// May be called with any fragment of the stream: an unfinished frame stays in m_fcb until later
// calls bring its closing flag.
void CVekPppFrameQ::AppendIncomingBytesToFCB(const std::uint8_t* data, std::uint32_t length) {
    if (!data || length == 0) return;
    if (!UseFlagSequences()) {
        // Synchronous: layer 1 hands over whole frames.
        m_fcb.Clear();
        QueueDecoded(data, length);
        return;
    }
    m_fcb.SetLogKind(GetPppDriverAttachedTo()->RoleKind());
    // In slices, so that a stream without a closing flag never grows past the buffer's limit.
    const std::uint32_t slice = static_cast<std::uint32_t>(CPppHdlcCollector::kDefaultLimit);
    int frames = 0;
    bool stopped = false;
    for (std::uint32_t at = 0; at < length; at += slice) {
        m_fcb.Append(data + at, std::min(slice, length - at));
        // Once the frame limit is passed, the remaining slices are still collected but no longer
        // taken apart, so no input is skipped.
        if (stopped) continue;
        const std::uint8_t* raw = nullptr;
        std::size_t rawLength = 0;
        while (m_fcb.NextFrame(&raw, &rawLength)) {
            QueueDecoded(raw, static_cast<std::uint32_t>(rawLength));
            // Counted after queueing, so the frame that passes the limit is itself kept.
            if (++frames > kMaxFramesPerCall) {
                CVekPppMsgMgr::ReportError(PPPMSG_TooManyFcbLoops);
                stopped = true;
                break;
            }
        }
    }
}

// Builds the frame, settles its FCS and queues it, which hands it to the queue. PIR_Valid does not
// vouch for the contents: a damaged received frame is queued too and shows its fault through
// GetInvalidReason.
std::uint32_t CVekPppFrameQ::CreateAndAppendFrame(const void* data, std::uint32_t length, std::uint32_t protocol,
                                                  bool computeFcs) {
    CVekPppFrame* frame = new (std::nothrow) CVekPppFrame(data, length, protocol, this, false);
    if (!frame) {
        CVekPppMsgMgr::ReportError(PPPMSG_OutOfMemory, "CVekPppFrameQ::CreateAndAppendFrame",
                                   "Will not be able to send or receive PPP traffic.");
        return PIR_TxBufferingFailed;
    }
    // The frame constructor leaves out data that does not fit, which shows here as a carried
    // length of 0. With a 4-byte header, 2048 bytes fill the 2052-byte buffer exactly and 2049 are
    // refused. No trailer is marked yet, so none is subtracted.
    if (m_queueType == Send && data && length) {
        // A packet that does not fit the frame buffer would go out as an empty frame.
        std::uint32_t carried = 0;
        frame->GetPacketStartAndLength(nullptr, &carried);
        if (carried != length) {
            // Has to come before DiscardFrame, which reads the reason back through the cached view
            // for its log line.
            frame->GetPppPacket(0)->SetInvalidReason(PIR_ExceedsMtu);
            GetPppDriverAttachedTo()->DiscardFrame(frame);
            delete frame;
            return PIR_ExceedsMtu;
        }
    }
    // Received bytes still end with the sender's FCS. Marking it keeps it out of the packet length
    // and lets FcsIsValid check it.
    if (m_queueType == Receive) frame->FcsPresent(true, UseFcs());
    if (computeFcs && !frame->FcsIsValid()) frame->ComputeAndAppendFcsToFrame();
    AppendFrame(frame);
    return PIR_Valid;
}

// Takes ownership: if the frame cannot be queued it is deleted here, so callers must not use the
// pointer afterwards.
void CVekPppFrameQ::AppendFrame(CVekPppFrame* frame) {
    if (!frame) return;
    OXAMutexLock lock(m_lock);
    // Stamped while the queue is locked, so that sequence numbers rise in queue order. The
    // driver's number lock is thus taken inside m_lock; taking them the other way round could
    // deadlock.
    GetPppDriverAttachedTo()->StampNewFrame(frame);
    if (!m_frameList.PushBack(frame)) {
        OXA_CRITICAL("Failed to append frame to the %s frame queue.  Discarding frame.", GetQueueName());
        delete frame;
    }
}

// The answer may be out of date as soon as the lock is released, so a following PopFrame can still
// return null.
bool CVekPppFrameQ::FrameQueueEmpty() {
    OXAMutexLock lock(m_lock);
    return m_frameList.IsEmpty();
}

std::uint32_t CVekPppFrameQ::GetFrameCount() {
    OXAMutexLock lock(m_lock);
    return m_frameList.GetCount();
}

CVekPppFrame* CVekPppFrameQ::PopFrame() {
    OXAMutexLock lock(m_lock);
    OXAQueueItem* item = m_frameList.PopFront();
    if (!item) {
        OXA_WARNING("WARNING: CVekPppFrameQ::PopFrame(): No frame was available to be popped.  This func should not have been called if queue was empty.  Investigate!");
        return nullptr;
    }
    return static_cast<CVekPppFrame*>(item);
}

// Appends behind what the output already holds, here the opening flag. The output first grows by
// the worst case of two bytes per byte and is then cut: after 1 flag, a 100-byte frame with 6
// escaped bytes grows it to 201 and leaves 107.
bool CVekPppFrameQ::EscapeFrame(OXADynamicBuffer& output, CVekPppFrame* frame) {
    const CPppEscapeMap& map = EscapeMapFor(frame->GetPppPacket(0)->TypeOfEncapsulatedPacket());
    const std::uint32_t at = output.GetDataLen();
    const std::uint32_t length = frame->GetFrameLength();
    if (!output.SetDataLen(at + 2 * length) || !output.GetDataPtr()) return false;
    // The pointer is fetched after SetDataLen because growing the buffer can move it.
    const std::size_t written = map.Escape(frame->GetFrameData(), length, output.GetDataPtr() + at);
    output.SetDataLen(at + static_cast<std::uint32_t>(written));
    return true;
}

// The popped frame is deleted whether or not it was sent; nothing is put back for a retry. With an
// empty queue the result is false and invalidReason is not written.
bool CVekPppFrameQ::TransmitNextFrame(std::uint32_t* invalidReason) {
    if (FrameQueueEmpty()) return false;
    CVekPppFrame* frame = PopFrame();
    if (!frame) return false;
    CVekPppDriverBase* driver = GetPppDriverAttachedTo();

    if (!frame->FcsIsValid()) frame->ComputeAndAppendFcsToFrame();
    // Fetched only after the FCS is settled, since appending a trailer drops the current view.
    CVekPppPkt* packet = frame->GetPppPacket(0);
    std::uint8_t* start = nullptr;
    std::uint32_t length = 0;
    frame->GetPacketStartAndLength(&start, &length);

    std::uint32_t reason = PIR_Valid;
    // Compares the packet alone, without header and FCS, with the limit in this queue's options.
    if (length > Mru(frame->GetProtocol())) {
        reason = PIR_ExceedsMtu;
    } else if (!frame->FcsIsValid()) {
        reason = PIR_BadFcs;
    } else {
        const std::uint32_t frameLength = frame->GetFrameLength();
        // Two bytes per frame byte plus 10 covers full escaping and both flags: a 100-byte frame
        // needs at most 202 of the 210 bytes.
        OXADynamicBuffer output(2 * frameLength + 10, false);
        driver->FrameAboutToBeSent(frame);
        const std::uint8_t flag = kPppFlagSequence;
        if (UseFlagSequences() && !output.AppendData(&flag, 1)) reason = PIR_TxBufferingFailed;
        if (UseByteStuffing()) {
            if (!EscapeFrame(output, frame)) reason = PIR_TxEscapingFailed;
        } else if (frameLength && !output.AppendData(frame->GetFrameData(), frameLength)) {
            reason = PIR_TxBufferingFailed;
        }
        if (UseFlagSequences() && !output.AppendData(&flag, 1)) reason = PIR_TxBufferingFailed;
        // A frame that could not be assembled whole is not put on the line.
        if (reason == PIR_Valid && !driver->WriteToL1(output.GetDataPtr(), output.GetDataLen()))
            reason = PIR_Layer1NotOpen;
        // Frames that got as far as assembly are traced even if layer 1 refused them; those
        // rejected for size or FCS are not.
        driver->TraceFrame(frame);
    }
    if (reason != PIR_Valid) {
        // DiscardFrame picks this reason up from the same cached view, and it reads the frame, so
        // the delete has to come last.
        packet->SetInvalidReason(reason);
        driver->DiscardFrame(frame);
    }
    delete frame;
    if (invalidReason) *invalidReason = reason;
    return reason == PIR_Valid;
}

// Ends even when layer 1 is closed, because a frame that fails to go out is removed from the queue
// as well.
void CVekPppFrameQ::TransmitAllFrames() {
    while (!FrameQueueEmpty()) TransmitNextFrame();
}

void CVekPppFrameQ::ClearFCB() { m_fcb.Clear(); }

// A null destination or a maximum of 0 just asks for the length. A result above maximum means the
// copy was cut short.
std::uint32_t CVekPppFrameQ::CopyFCB(std::uint8_t* destination, std::uint32_t maximum) {
    const std::uint32_t length = static_cast<std::uint32_t>(m_fcb.Length());
    if (destination && maximum) std::memcpy(destination, m_fcb.Data(), std::min(length, maximum));
    return length;
}

bool CVekPppFrameQ::EndsWithNoCarrier() const { return m_fcb.EndsWith("\r\nNO CARRIER\r\n", 14); }

// ---------------------------------------------------------------------------------------------
// CVekPppDriverBase

CVekPppDriverBase::CVekPppDriverBase() : m_rxQ(CVekPppFrameQ::Receive), m_txQ(CVekPppFrameQ::Send) {
    // Both queues keep a pointer to this driver, which is why it cannot be copied.
    m_rxQ.SetPppDriverAttachedTo(this);
    m_txQ.SetPppDriverAttachedTo(this);
}

CVekPppDriverBase::~CVekPppDriverBase() = default;

CVekPppDriverBase* CVekPppDriverBase::EmergencyDriver() {
    static CVekPppDriverBase* driver = new CVekPppDriverBase();
    return driver;
}

// Both queues draw on the same counter, so received and sent frames share one number series.
// Number and time are taken under one lock to keep them in the same order.
void CVekPppDriverBase::StampNewFrame(CVekPppFrame* frame) {
    if (!frame) return;
    OXAMutexLock lock(m_frameNumberLock);
    frame->SetSequenceNumber(m_frameCounter++);
    frame->SetTimeStamp(PppTickStamp());
}

void CVekPppDriverBase::SetFrameCounter(std::uint32_t value) {
    OXAMutexLock lock(m_frameNumberLock);
    m_frameCounter = value;
}

std::uint32_t CVekPppDriverBase::GetFrameCounter() {
    OXAMutexLock lock(m_frameNumberLock);
    return m_frameCounter;
}

// Counts and logs but does not free the frame; that stays with the caller. A frame without a
// parent queue counts as received. The bytes counted are those in the frame buffer, header and any
// FCS included.
void CVekPppDriverBase::DiscardFrame(CVekPppFrame* frame) {
    if (!frame) return;
    const std::uint32_t bytes = frame->GetFrameLength();
    if (frame->GetParentQOrNull() == &m_txQ) {
        m_txBytesDiscarded += bytes;
        ++m_txFramesDiscarded;
    } else {
        m_rxBytesDiscarded += bytes;
        ++m_rxFramesDiscarded;
    }
    OXA_WARNING("%-10s => Discarding frame %lu: %s", RoleText(), static_cast<unsigned long>(frame->GetSequenceNumber()),
                GetPktInvalidReasonText(frame->GetInvalidReason()));
    NotifyStatusChanged();
}

void CVekPppDriverBase::ZeroDiscardCounters() {
    m_rxBytesDiscarded = 0;
    m_rxFramesDiscarded = 0;
    m_txBytesDiscarded = 0;
    m_txFramesDiscarded = 0;
}

bool CVekPppDriverBase::WriteToL1(const std::uint8_t*, std::uint32_t) { return false; }

// The :: is needed: without it the call would find this method again and recurse without end.
void CVekPppDriverBase::TraceFrame(CVekPppFrame* frame) { ::TraceFrame(frame); }

// IPCP and LCP number their options separately, so the protocol has to be looked at first: type 3
// is the IP address in one and the authentication protocol in the other. Any protocol but IPCP is
// treated as LCP, and unlisted options are refused.
bool CVekPppDriverBase::OptionNegotiationPermitted(std::uint32_t optionType, std::uint32_t protocol) {
    if ((protocol & 0xFFFFu) == PPP_PROTOCOL_IPCP) {
        switch (optionType) {
            case IPCP_OPT_IpAddress: return m_permitted.ipcpIpAddress != 0;
            case IPCP_OPT_PrimaryDns: return m_permitted.ipcpPrimaryDns != 0;
            case IPCP_OPT_SecondaryDns: return m_permitted.ipcpSecondaryDns != 0;
            default: return false;
        }
    }
    switch (optionType) {
        case CRT_MaxReceiveUnit: return m_permitted.lcpMru != 0;
        case CRT_AsyncCtrlCharMap: return m_permitted.lcpAccm != 0;
        case CRT_AuthentPrtcl: return m_permitted.lcpAuthProtocol != 0;
        case CRT_MagicNumber: return m_permitted.lcpMagicNumber != 0;
        case CRT_ProtocolFieldCmprshn: return m_permitted.lcpPfc != 0;
        case CRT_AddrAndCtrlFieldCmprshn: return m_permitted.lcpAcfc != 0;
        case CRT_MultilnkEndpntDscrmntr: return m_permitted.lcpMed != 0;
        default: return false;
    }
}

bool CVekPppDriverBase::OneTimePapNakSent(bool set, bool value) {
    if (set) m_oneTimePapNak = value ? 1 : 0;
    return m_oneTimePapNak != 0;
}

// ---------------------------------------------------------------------------------------------

std::uint32_t PppTickStamp() {
    // Allocated and never freed, so stamps can still be taken while static objects are being
    // destroyed.
    static OXAMutex* lock = new OXAMutex;
    static std::uint32_t lastTick = 0;
    static std::uint32_t sequence = 0;
    OXAMutexLock hold(*lock);
    const std::uint32_t tick = OxaGetTicks();
    if (tick == lastTick) {
        // The mask keeps the count within its 10 bits so that it cannot spill into the tick; after
        // 1023 it starts again at 0.
        sequence = (sequence + 1) & 0x3FFu;
    } else {
        lastTick = tick;
        sequence = 0;
    }
    // At tick 5 the first stamp is 5120 and the next 5121. The shift keeps the low 22 bits of the
    // tick, so stamps wrap after about 70 minutes and only order events that lie close together.
    return (tick << 10) | sequence;
}
