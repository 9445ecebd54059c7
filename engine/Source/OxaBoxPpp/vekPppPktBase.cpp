/*
 * Keeps a window of offset and length over a frame's buffer and reads or writes packet fields
 * through it. Reads go through RawByte, which checks both the window and the frame, and
 * CVekPppPkt's field readers mostly add a second limit, the packet's own Length field. Writes go
 * through WriteAt, which hands the bytes to the frame and widens the window to match. A view has
 * to be bound to a frame before its window is set, because the setters measure against that frame.
 */
#include "OxaBoxPpp/vekPppPktBase.h"

#include <algorithm>
#include <cstring>

#include "OxaBoxPpp/vekPppFrame.h"
#include "OxaBoxPpp/vekPppMsgMgr.h"
#include "oxaLog.h"

// ---------------------------------------------------------------------------------------------
// CPktPtrBase

std::uint8_t* CPktPtrBase::GetPacketData() const {
    if (!m_pParentFrame) {
        OXA_CRITICAL("IMPLEMENTATION ERROR: CPktPtrBase::GetPacketData(): Returning NULL--this should never happen! Fix this.");
        return nullptr;
    }
    std::uint8_t* data = m_pParentFrame->GetFrameData();
    return data ? data + m_dataOffset : nullptr;
}

CVekPppFrame* CPktPtrBase::GetParentFrame() const {
    if (!m_pParentFrame) {
        OXA_CRITICAL("IMPLEMENTATION ERROR 048489: CPktPtrBase::GetParentFrame(): FATAL ERROR: Returning emergency frame.  PPP operation is not reliable.");
        return CVekPppFrame::EmergencyFrame();
    }
    return m_pParentFrame;
}

void CPktPtrBase::SetPacketStartAndLength(const std::uint8_t* start, std::uint32_t length) {
    // A start exactly at the end of the buffer is accepted and gives an empty window; on failure
    // the old window stays as it was.
    const std::uint8_t* base = m_pParentFrame ? m_pParentFrame->GetFrameData() : nullptr;
    if (!base || !start || start < base || start > base + CVekPppFrame::kFrameBufferSize) {
        CVekPppMsgMgr::ReportError(PPPMSG_PktStartWithoutFrame);
        return;
    }
    SetPacketOffsetAndLength(static_cast<std::uint32_t>(start - base), length);
}

void CPktPtrBase::SetPacketOffsetAndLength(std::uint32_t offset, std::uint32_t length) {
    if (!m_pParentFrame) {
        CVekPppMsgMgr::ReportError(PPPMSG_PktStartWithoutFrame);
        return;
    }
    // The window never reaches past the frame's bytes.
    const std::uint32_t frameLength = m_pParentFrame->GetFrameLength();
    m_dataOffset = std::min(offset, static_cast<std::uint32_t>(CVekPppFrame::kFrameBufferSize));
    // In a frame of 20 bytes, offset 8 with length 40 is cut to 12, and offset 24 gives 0. Testing
    // the offset first keeps the unsigned subtraction from wrapping.
    m_dataLength = m_dataOffset <= frameLength ? std::min(length, frameLength - m_dataOffset) : 0;
}

// Only numbers are copied, so the new frame must hold the same bytes at the same offsets. The
// length is not cut to that frame here; RawByte checks it again on each read.
void CPktPtrBase::CopyPktPtr(const CPktPtrBase& other, CVekPppFrame* frame) {
    m_pParentFrame = frame;
    m_dataOffset = other.m_dataOffset;
    m_dataLength = other.m_dataLength;
}

std::uint32_t CPktPtrBase::RawByte(std::uint32_t k) const {
    if (!m_pParentFrame || k >= m_dataLength) return 0;
    const std::uint32_t at = m_dataOffset + k;
    // The frame can be shorter than the window, for example after CopyPktPtr, so the window check
    // alone is not enough.
    if (at >= m_pParentFrame->GetFrameLength()) return 0;
    return m_pParentFrame->GetFrameData()[at];
}

bool CPktPtrBase::WriteAt(std::uint32_t k, const void* source, std::uint32_t count) {
    if (!m_pParentFrame) return false;
    if (!m_pParentFrame->WriteFrameBytes(m_dataOffset + k, source, count)) return false;
    // The window only grows: 4 bytes written at k = 4 turn a window of 4 into one of 8, while
    // rewriting byte 0 leaves it alone.
    m_dataLength = std::max(m_dataLength, k + count);
    return true;
}

// ---------------------------------------------------------------------------------------------
// CVekPppPkt

std::uint32_t CVekPppPkt::GetPdlPktLength() const {
    if (m_dataLength < 4) return 0;
    // Big-endian: bytes 0x01 and 0x2C give 300.
    return (RawByte(2) << 8) | RawByte(3);
}

void CVekPppPkt::SetPdlPktCodeField(std::uint32_t code) {
    const std::uint8_t b = static_cast<std::uint8_t>(code);
    WriteAt(0, &b, 1);
}

void CVekPppPkt::SetPdlPktIdentifier(std::uint32_t identifier) {
    const std::uint8_t b = static_cast<std::uint8_t>(identifier);
    WriteAt(1, &b, 1);
}

void CVekPppPkt::SetPdlPktLength(std::uint32_t length) {
    std::uint8_t field[2];
    PppWriteBE16(field, length);
    WriteAt(2, field, 2);
    // The packet's bytes up to Length are part of the frame from now on.
    if (m_pParentFrame && length > m_dataLength) {
        // With offset 8, a Length of 12 and a frame of 12 bytes, end is 20 and the frame is
        // extended by 8. A smaller Length never shrinks the window, so the bytes after it count as
        // padding.
        const std::uint32_t end = m_dataOffset + length;
        const std::uint32_t frameLength = m_pParentFrame->GetFrameLength();
        if (end > frameLength) m_pParentFrame->WriteFrameBytes(frameLength, nullptr, end - frameLength);
        m_dataLength = std::min(length, m_pParentFrame->GetFrameLength() - m_dataOffset);
    }
}

// With Length 20 but 16 bytes present this gives 16; with Length 20 and 30 present it gives 20.
std::uint32_t CVekPppPkt::GetEffectiveLength() const { return std::min(GetPdlPktLength(), m_dataLength); }

std::uint32_t CVekPppPkt::GetWordAt4() const { return (PktByte(4) << 8) | PktByte(5); }

void CVekPppPkt::SetWordAt4(std::uint32_t value) {
    std::uint8_t field[2];
    PppWriteBE16(field, value);
    WriteAt(4, field, 2);
}

std::uint32_t CVekPppPkt::GetMagicNumber() const {
    return (PktByte(4) << 24) | (PktByte(5) << 16) | (PktByte(6) << 8) | PktByte(7);
}

void CVekPppPkt::SetMagicNumber(std::uint32_t value) {
    std::uint8_t field[4];
    PppWriteBE32(field, value);
    WriteAt(4, field, 4);
}

const std::uint8_t* CVekPppPkt::GetDataAfterHeader(std::uint32_t* length) const {
    const std::uint32_t l = GetEffectiveLength();
    // The comparison keeps a short packet from wrapping to a huge length. The pointer is returned
    // even when the length is 0, so callers must go by the length.
    if (length) *length = l > 4 ? l - 4 : 0;
    std::uint8_t* data = m_pParentFrame ? m_pParentFrame->GetFrameData() : nullptr;
    return data ? data + m_dataOffset + 4 : nullptr;
}

const std::uint8_t* CVekPppPkt::GetDataAfterMagic(std::uint32_t* length) const {
    const std::uint32_t l = GetEffectiveLength();
    if (length) *length = l > 8 ? l - 8 : 0;
    std::uint8_t* data = m_pParentFrame ? m_pParentFrame->GetFrameData() : nullptr;
    return data ? data + m_dataOffset + 8 : nullptr;
}

const std::uint8_t* CVekPppPkt::GetBytesBeyondLength(std::uint32_t* count) const {
    const std::uint32_t l = GetPdlPktLength();
    // With 30 bytes covered and Length 20, the result is 10 bytes starting at offset 20.
    if (count) *count = m_dataLength > l ? m_dataLength - l : 0;
    std::uint8_t* data = m_pParentFrame ? m_pParentFrame->GetFrameData() : nullptr;
    return data ? data + m_dataOffset + std::min(l, m_dataLength) : nullptr;
}

bool CVekPppPkt::IsADatalinkPacket() const {
    if (!m_pParentFrame || !m_pParentFrame->GetFrameData()) {
        CVekPppMsgMgr::ReportError(PPPMSG_DatalinkCheckNoData);
        return false;
    }
    switch (m_pParentFrame->GetProtocol()) {
        case PPP_PROTOCOL_IPCP:
        case PPP_PROTOCOL_LCP:
        case PPP_PROTOCOL_PAP:
        case PPP_PROTOCOL_CHAP: return true;
        default: return false;
    }
}

void CVekPppPkt::ValidatePacketLength() {
    // The first failure found stays the reason.
    if (m_invalidReason != PIR_Valid) return;
    // Only a Length that is too large fails here; a smaller one is accepted, since the rest is
    // padding.
    if (IsADatalinkPacket() && GetPdlPktLength() > m_dataLength) m_invalidReason = PIR_LengthFieldTooLong;
}

std::uint32_t CVekPppPkt::SetTextField(const char* text, std::uint32_t offset) {
    if (!text) return 0;
    CVekPppFrame* frame = GetParentFrame();
    const std::uint32_t limit = frame->GetParentQ()->Mru(frame->GetProtocol());
    // With an MRU of 100 and offset 8 there is room for 92 characters. A text that fills the room
    // has byte 99, the last one inside the MRU, set to zero.
    const std::uint32_t room = limit > offset ? limit - offset : 0;
    const std::size_t textLength = std::strlen(text);
    const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(textLength, room));
    if (n) WriteAt(offset, text, n);
    if (textLength >= room && limit > 0) {
        const std::uint8_t zero = 0;
        WriteAt(limit - 1, &zero, 1);
    }
    return n;
}
