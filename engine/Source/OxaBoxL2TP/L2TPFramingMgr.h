#pragma once
#include <cstdint>

#include "OxaBoxDARE/DAREFrame.h"
#include "OxaBoxDARE/DAREObject.h"
#include "OxaBoxL2TP/L2TPAvPair.h"
#include "oxaDynamicBuffer.h"
#include "oxaList.h"
#include "oxaTypes.h"

// Message types (the value of the Message Type AVP), and the box's own value for a ZLB
// acknowledgement, a control message without AVPs.
enum : std::int32_t {
    L2TPMsg_SCCRQ = 1,
    L2TPMsg_SCCRP = 2,
    L2TPMsg_SCCCN = 3,
    L2TPMsg_StopCCN = 4,
    L2TPMsg_Hello = 6,
    L2TPMsg_OCRQ = 7,
    L2TPMsg_OCRP = 8,
    L2TPMsg_OCCN = 9,
    L2TPMsg_ICRQ = 10,
    L2TPMsg_ICRP = 11,
    L2TPMsg_ICCN = 12,
    L2TPMsg_CDN = 14,
    L2TPMsg_WEN = 15,
    L2TPMsg_SLI = 16,
    L2TPMsg_ZLB = 1000,
};

// Header bits and message types as the logs name them, each ended by an entry without a name.
extern const OXANameEntry g_L2TPHeaderBitNames[];
extern const OXANameEntry g_L2TPMessageTypeNames[];
const char* L2TPHeaderBitName(std::uint32_t mask);
const char* L2TPMessageTypeName(std::uint32_t type);

// Reads and writes the L2TP header (RFC 2661, section 3.1) and the AVP list of one frame. A
// short-lived object over a frame that it does not own; it owns the AVP objects of its list.
class L2TPFramingMgr : public DAREObject {
public:
    static constexpr std::uint16_t kFlagType = 0x8000;
    static constexpr std::uint16_t kFlagLength = 0x4000;
    static constexpr std::uint16_t kFlagSequence = 0x0800;
    static constexpr std::uint16_t kFlagOffset = 0x0200;
    static constexpr std::uint16_t kFlagPriority = 0x0100;
    static constexpr std::uint16_t kVersionMask = 0x000F;
    static constexpr std::uint16_t kVersion = 2;
    static constexpr std::uint16_t kControlFlags = kFlagType | kFlagLength | kFlagSequence;
    static constexpr std::uint32_t kControlHeaderLength = 12;
    static constexpr std::uint32_t kRandomVectorLength = 16;

    explicit L2TPFramingMgr(DAREFrame* frame);
    ~L2TPFramingMgr() override;

    const char* GetClassName() const override;
    DAREFrame* GetFrame() const { return mFrame; }

    bool IsControl();
    bool HasLength();
    bool HasSequence();
    bool HasOffset();
    bool HasPriority();
    std::uint16_t GetVersion();

    // The 16-bit word at a byte offset, in host order; 0xFFFF (and the frame's result) when the
    // frame is too short.
    std::uint16_t ReadField(std::uint32_t offset);
    // The fields at the positions the flags give. A field the flags leave out reads 0xFFFF
    // (ItemNotFound).
    std::uint16_t GetLength();
    std::uint16_t GetTunnelID();
    std::uint16_t GetSessionID();
    std::uint16_t GetNs();
    std::uint16_t GetNr();
    std::uint16_t GetOffsetSize();

    bool SetField(std::uint32_t offset, std::uint16_t value);
    // The positions depend on the flags: the caller sets the flags first. A field the flags
    // leave out is not written (ItemNotFound).
    bool SetLength(std::uint16_t value);
    bool SetTunnelID(std::uint16_t value);
    bool SetSessionID(std::uint16_t value);
    bool SetNs(std::uint16_t value);
    bool SetNr(std::uint16_t value);
    bool SetVersion();
    bool SetFlags(bool set, std::uint16_t mask);

    // The checks of the header; the manager's result tells the reason.
    bool IsHeaderValid();
    // The header length the flags give: for a data message what is stripped, for a control
    // message where the AVPs begin.
    std::uint32_t GetHeaderLength();

    // Parses the AVP list of a control message (nothing for a data message), un-hiding hidden
    // AVPs. After a failure the list must not be used.
    bool ReadAVPs();
    // The message type; L2TPMsg_ZLB for a control message without AVPs; -1 for AVPs without
    // a Message Type.
    std::int32_t GetMessageType();

    // The first AVP of the attribute type (vendor 0) in list order, and its index.
    L2TPAvPair* FindAVP(std::uint16_t type, std::uint16_t* index = nullptr);
    std::uint16_t GetAVPWord(std::uint16_t type, std::uint16_t defaultValue);
    std::uint32_t GetAVPDword(std::uint16_t type, std::uint32_t defaultValue);
    // The value into the buffer with a NUL behind it, the buffer's length the value's; the
    // text, or none.
    const char* GetAVPString(std::uint16_t type, OXADynamicBuffer& buffer);
    // The value of the nearest Random Vector before the AVP at the index; false and an empty
    // buffer when there is none.
    bool GetRandomVector(std::uint16_t index, OXADynamicBuffer& buffer);

    // Creates an AVP (L2TPAvPair::CreateAVP) and appends it; a hidden one gets a Random Vector
    // in front.
    bool AddAVP(std::uint16_t type, std::uint32_t flags, std::uintptr_t value, std::uint32_t length);
    // Writes every AVP of the list behind the header, hiding those that are to be hidden.
    bool WriteAVPs();

    OXAResult GetOffsetPad(void* buffer, std::uint32_t maximum, std::uint32_t* copied = nullptr);
    OXAResult SetOffsetPad(const void* data, std::uint32_t length);

    std::uint16_t GetAVPCount() { return mAVPList.GetCount(); }
    L2TPAvPair* GetAVPAt(std::uint16_t index);
    void ClearAVPs();

    // 16 unpredictable bytes replace the buffer's content.
    static void MakeRandomVector(OXADynamicBuffer& buffer);

private:
    bool ReadFirstWord(std::uint16_t* word);
    bool TestFlag(std::uint16_t mask);
    std::uint32_t TunnelIDOffset();
    std::uint32_t OffsetSizeOffset();
    std::uint32_t PayloadOffset();
    bool SetPresentField(bool present, std::uint32_t offset, std::uint16_t value);
    std::uint32_t FrameNumber() const { return mFrame ? mFrame->GetFrameNumber() : 0; }

    DAREFrame* mFrame;
    OXAList mAVPList{OXAList::kGrowthStep};
};
