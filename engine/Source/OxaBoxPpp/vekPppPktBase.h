#pragma once
// The common base of every typed window on a PPP frame: where the window starts inside the
// frame buffer (an offset, so that it stays right if the buffer moves) and how long it is.
// Views copy no bytes. Every read is bounded by the bytes the window covers.

#include <cstdint>

#include "OxaBoxPpp/vekPppEnums.h"

class CVekPppFrame;
class CVekPppFrameQ;
class CVekPppDriverBase;

class CPktPtrBase {
public:
    CPktPtrBase() = default;
    virtual ~CPktPtrBase() = default;
    CPktPtrBase(const CPktPtrBase&) = delete;
    CPktPtrBase& operator=(const CPktPtrBase&) = delete;

    // The PPP protocol number of the view (0 for the unknown-protocol view).
    virtual std::uint32_t TypeOfEncapsulatedPacket() const = 0;
    virtual CPktPtrBase* GetPktPtrBase() { return this; }

    // The parent frame's buffer plus the offset; none (logged) without a frame.
    std::uint8_t* GetPacketData() const;
    // The frame, or the emergency frame (logged) when the view has none.
    CVekPppFrame* GetParentFrame() const;
    CVekPppFrame* GetParentFrameOrNull() const { return m_pParentFrame; }
    void SetParentFrame(CVekPppFrame* frame) { m_pParentFrame = frame; }
    // Callers bind the frame first; the start must lie inside the frame buffer.
    void SetPacketStartAndLength(const std::uint8_t* start, std::uint32_t length);
    void SetPacketOffsetAndLength(std::uint32_t offset, std::uint32_t length);

    std::uint32_t GetDataOffset() const { return m_dataOffset; }
    // The bytes the window covers: for a packet view, the information field.
    std::uint32_t GetDataLength() const { return m_dataLength; }

    // Takes the other view's offset and length and binds the frame.
    void CopyPktPtr(const CPktPtrBase& other, CVekPppFrame* frame);

protected:
    // Byte k of the window, or 0 when it lies outside.
    std::uint32_t RawByte(std::uint32_t k) const;
    // Writes into the frame at offset k of the window (zeros fill any gap before it); the
    // window grows to cover what was written. False when it would not fit the frame buffer.
    bool WriteAt(std::uint32_t k, const void* source, std::uint32_t count);

    std::uint32_t m_dataOffset = 0;
    std::uint32_t m_dataLength = 0;
    CVekPppFrame* m_pParentFrame = nullptr;
};

// A view of one PPP packet with the RFC 1661 header: Code, Identifier, Length, data.
class CVekPppPkt : public CPktPtrBase {
public:
    virtual CVekPppPkt* GetVekPppPkt() { return this; }

    std::uint32_t GetPdlPktCodeField() const { return RawByte(0); }
    std::uint32_t GetPdlPktIdentifier() const { return RawByte(1); }
    // The Length field (0 when the header is not all there).
    std::uint32_t GetPdlPktLength() const;
    void SetPdlPktCodeField(std::uint32_t code);
    void SetPdlPktIdentifier(std::uint32_t identifier);
    // Also makes the window (and the frame) cover that many bytes.
    void SetPdlPktLength(std::uint32_t length);

    // The smaller of the Length field and the bytes physically present.
    std::uint32_t GetEffectiveLength() const;

    // The 16-bit value at offset 4 and the magic number at offset 4 (host order); 0 when the
    // packet is too short to hold them.
    std::uint32_t GetWordAt4() const;
    void SetWordAt4(std::uint32_t value);
    std::uint32_t GetMagicNumber() const;
    void SetMagicNumber(std::uint32_t value);

    // The data after the 4-byte header and after offset 8, up to Length.
    const std::uint8_t* GetDataAfterHeader(std::uint32_t* length) const;
    const std::uint8_t* GetDataAfterMagic(std::uint32_t* length) const;
    // The bytes of the information field beyond Length.
    const std::uint8_t* GetBytesBeyondLength(std::uint32_t* count) const;

    void SetInvalidReason(std::uint32_t reason) { m_invalidReason = reason; }
    std::uint32_t GetInvalidReason() const { return m_invalidReason; }
    bool PacketIsValid(std::uint32_t* reason = nullptr) const {
        if (reason) *reason = m_invalidReason;
        return m_invalidReason == PIR_Valid;
    }

    // True for IPCP, LCP, PAP and CHAP frames.
    bool IsADatalinkPacket() const;
    // A datalink packet whose Length runs past its information field gets reason 2.
    virtual void ValidatePacketLength();

    // Copies the text to the packet at the offset (4 or 8), cut so that the packet stays within
    // the MRU of the frame's protocol; gives the characters copied. The caller sets Length.
    std::uint32_t SetTextField(const char* text, std::uint32_t offset);

    void CopyPkt(const CVekPppPkt& other, CVekPppFrame* frame) {
        CopyPktPtr(other, frame);
        m_invalidReason = other.m_invalidReason;
    }

protected:
    // Byte k of the packet when k is inside Length, else 0.
    std::uint32_t PktByte(std::uint32_t k) const { return k < GetEffectiveLength() ? RawByte(k) : 0; }

    std::uint32_t m_invalidReason = PIR_Valid;
};
