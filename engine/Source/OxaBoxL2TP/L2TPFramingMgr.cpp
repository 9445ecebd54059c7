/*
 * Parses and builds the header and AVP list of one L2TP frame, working out field positions from
 * the flag bits instead of a fixed layout. Header getters and setters go to the frame on each
 * call, so a changed flag shifts the positions at once. On receipt, IsHeaderValid belongs first,
 * then ReadAVPs fills the list that the message type and AVP getters search. For sending, the
 * flags come first, AddAVP collects AVPs in memory, and WriteAVPs copies them into the frame.
 * Failures show in the object's result code, because values such as 0xFFFF can also be real data.
 */
#include "OxaBoxL2TP/L2TPFramingMgr.h"

#include <cstring>
#include <new>

#include "oxaLog.h"
#include "oxaNames.h"
#include "platform/random/random.h"

// OxaNameFromId is given no row count, so the row with the null name must stay last.
const OXANameEntry g_L2TPHeaderBitNames[] = {
    {0x8000, "Type"},     {0x4000, "Length"},   {0x0800, "Sequence"}, {0x0200, "Offset"},
    {0x0100, "Priority"}, {0x000F, "Version"},  {0, nullptr},
};

// The ids have to stay in step with the L2TPMsg_ values in the header; 5 and 13 have no entry in
// either place.
const OXANameEntry g_L2TPMessageTypeNames[] = {
    {1, "SCCRQ"}, {2, "SCCRP"}, {3, "SCCCN"}, {4, "StopCCN"}, {6, "Hello"},  {7, "OCRQ"},
    {8, "OCRP"},  {9, "OCCN"},  {10, "ICRQ"}, {11, "ICRP"},   {12, "ICCN"},  {14, "CDN"},
    {15, "WEN"},  {16, "SLI"},  {1000, "ZLB Ack"}, {0, nullptr},
};

const char* L2TPHeaderBitName(std::uint32_t mask) {
    return OxaNameFromId(mask, g_L2TPHeaderBitNames, "Unknown L2TP Header Bitmask");
}

const char* L2TPMessageTypeName(std::uint32_t type) {
    return OxaNameFromId(type, g_L2TPMessageTypeNames, "Unknown L2TP Control Packet");
}

L2TPFramingMgr::L2TPFramingMgr(DAREFrame* frame) : mFrame(frame) {
    // Without a frame there is no owner to take over, so the object stays uninitialized and the
    // methods that need the frame fail by their own mFrame checks.
    if (!frame) return;
    if (!DAREObject::Initialize(frame->GetOwner()))
        DARE_LOG(this, OXADiagKind_Critical, 0, "L2TPFramingMgr::L2TPFramingMgr(): Failed to initialize.  Investigate!");
}

L2TPFramingMgr::~L2TPFramingMgr() {
    // The AVPs were created with this object's owner, so they are deleted before Terminate
    // detaches it.
    ClearAVPs();
    DAREObject::Terminate();
    mFrame = nullptr;
}

const char* L2TPFramingMgr::GetClassName() const { return "L2TPFramingMgr"; }

// ---- the header

bool L2TPFramingMgr::ReadFirstWord(std::uint16_t* word) {
    *word = 0;
    // With no frame the word stays 0, and the offset helpers, which ignore this return value, then
    // compute the layout of a header without flags.
    return mFrame && mFrame->GetDataAtOffset(0, 2, word, false);
}

// An unreadable header gives false just like a clear bit; only the log entry tells the two apart.
bool L2TPFramingMgr::TestFlag(std::uint16_t mask) {
    std::uint16_t word = 0;
    if (!ReadFirstWord(&word)) {
        DARE_LOG(this, OXADiagKind_Critical, 0, "ERROR  =>  Could not read word at offset 0");
        return false;
    }
    return (word & mask) != 0;
}

bool L2TPFramingMgr::IsControl() { return TestFlag(kFlagType); }
bool L2TPFramingMgr::HasLength() { return TestFlag(kFlagLength); }
bool L2TPFramingMgr::HasSequence() { return TestFlag(kFlagSequence); }
bool L2TPFramingMgr::HasOffset() { return TestFlag(kFlagOffset); }
bool L2TPFramingMgr::HasPriority() { return TestFlag(kFlagPriority); }

std::uint16_t L2TPFramingMgr::GetVersion() {
    std::uint16_t word = 0;
    if (!ReadFirstWord(&word)) {
        DARE_LOG(this, OXADiagKind_Critical, 0, "ERROR  =>  Could not read word at offset 0");
        // 0 differs from kVersion, so a header that cannot be read does not pass for version 2.
        return 0;
    }
    return static_cast<std::uint16_t>(word & kVersionMask);
}

// Success leaves the object's result as it was. A caller that must tell a stored 0xFFFF from a
// failure therefore clears the result before the call, as GetOffsetPad does.
std::uint16_t L2TPFramingMgr::ReadField(std::uint32_t offset) {
    std::uint16_t value = 0;
    if (!mFrame) {
        SetResult(OXAResult_InvalidObject);
        return 0xFFFF;
    }
    if (!mFrame->GetDataAtOffset(offset, 2, &value, false)) {
        SetResult(mFrame->GetResult());
        return 0xFFFF;
    }
    return value;
}

std::uint32_t L2TPFramingMgr::TunnelIDOffset() {
    std::uint16_t word = 0;
    ReadFirstWord(&word);
    // The flag word takes bytes 0 and 1. The optional Length takes 2 and 3 when its flag is set
    // and pushes the Tunnel ID from 2 to 4.
    return (word & kFlagLength) ? 4 : 2;
}

std::uint32_t L2TPFramingMgr::OffsetSizeOffset() {
    std::uint16_t word = 0;
    ReadFirstWord(&word);
    const std::uint32_t session = TunnelIDOffset() + 2;
    // The Session ID is 2 bytes long, and Ns and Nr add 4 more when the sequence flag is set. With
    // Length and sequence the result is 6 + 6 = 12; with neither it is 4 + 2 = 6.
    return (word & kFlagSequence) ? session + 6 : session + 2;
}

std::uint32_t L2TPFramingMgr::PayloadOffset() {
    std::uint16_t word = 0;
    ReadFirstWord(&word);
    const std::uint32_t sizeAt = OffsetSizeOffset();
    // Without the offset flag there is no Offset Size field, so the payload starts where that
    // field would have stood.
    if (!(word & kFlagOffset)) return sizeAt;
    std::uint16_t size = 0;
    // An Offset Size the frame does not hold: a header longer than any frame.
    if (!mFrame || !mFrame->GetDataAtOffset(sizeAt, 2, &size, false)) return 0xFFFFFFFFu;
    // The pad follows the 2-byte size field. With Length, sequence and an Offset Size of 4 the
    // payload starts at 12 + 2 + 4 = 18. The size has 16 bits, so the sum cannot overflow 32.
    return sizeAt + 2 + size;
}

std::uint16_t L2TPFramingMgr::GetLength() {
    if (!HasLength()) {
        SetResult(OXAResult_ItemNotFound);
        return 0xFFFF;
    }
    // Length directly follows the flag word, so its position does not depend on other flags.
    return ReadField(2);
}

std::uint16_t L2TPFramingMgr::GetTunnelID() { return ReadField(TunnelIDOffset()); }

// The Session ID directly follows the Tunnel ID: byte 6 with a Length field, byte 4 without.
std::uint16_t L2TPFramingMgr::GetSessionID() { return ReadField(TunnelIDOffset() + 2); }

std::uint16_t L2TPFramingMgr::GetNs() {
    if (!HasSequence()) {
        SetResult(OXAResult_ItemNotFound);
        return 0xFFFF;
    }
    // Ns comes after the two 2-byte IDs, at byte 8 when Length is present and at byte 6 otherwise.
    return ReadField(TunnelIDOffset() + 4);
}

std::uint16_t L2TPFramingMgr::GetNr() {
    if (!HasSequence()) {
        SetResult(OXAResult_ItemNotFound);
        return 0xFFFF;
    }
    // Nr follows Ns and shares its flag, so the two fields are present or absent together.
    return ReadField(TunnelIDOffset() + 6);
}

std::uint16_t L2TPFramingMgr::GetOffsetSize() {
    if (!HasOffset()) {
        SetResult(OXAResult_ItemNotFound);
        return 0xFFFF;
    }
    return ReadField(OffsetSizeOffset());
}

bool L2TPFramingMgr::SetField(std::uint32_t offset, std::uint16_t value) {
    if (!mFrame) {
        SetResult(OXAResult_InvalidObject);
        return false;
    }
    // The size of 2 bytes is fixed here; the setters for header fields, flags and version all end
    // in this call.
    if (!mFrame->SetValueAtOffset(DAREValueAtOffset{offset, 2, value})) {
        SetResult(mFrame->GetResult());
        return false;
    }
    return true;
}

// The caller works out the offset before this test runs, so for an absent field the offset is the
// place of some other data. Returning before SetField keeps that data from being overwritten.
bool L2TPFramingMgr::SetPresentField(bool present, std::uint32_t offset, std::uint16_t value) {
    if (!present) {
        SetResult(OXAResult_ItemNotFound);
        return false;
    }
    return SetField(offset, value);
}

bool L2TPFramingMgr::SetLength(std::uint16_t value) { return SetPresentField(HasLength(), 2, value); }

bool L2TPFramingMgr::SetTunnelID(std::uint16_t value) { return SetField(TunnelIDOffset(), value); }

bool L2TPFramingMgr::SetSessionID(std::uint16_t value) { return SetField(TunnelIDOffset() + 2, value); }

bool L2TPFramingMgr::SetNs(std::uint16_t value) { return SetPresentField(HasSequence(), TunnelIDOffset() + 4, value); }

bool L2TPFramingMgr::SetNr(std::uint16_t value) { return SetPresentField(HasSequence(), TunnelIDOffset() + 6, value); }

bool L2TPFramingMgr::SetVersion() {
    std::uint16_t word = 0;
    ReadFirstWord(&word);
    // The low four bits are replaced and the flags above them kept: 0xC800 becomes 0xC802.
    return SetField(0, static_cast<std::uint16_t>((word & 0xFFF0u) | kVersion));
}

bool L2TPFramingMgr::SetFlags(bool set, std::uint16_t mask) {
    std::uint16_t word = 0;
    ReadFirstWord(&word);
    // Clearing 0x0200 in 0x4A02 leaves 0x4802. Only the flag word changes: fields already written
    // are not moved, though the getters look for them at their new positions from now on.
    return SetField(0, static_cast<std::uint16_t>(set ? (word | mask) : (word & ~mask)));
}

std::uint32_t L2TPFramingMgr::GetHeaderLength() { return PayloadOffset(); }

// Checks run from the flag word outwards: version, Length, the rules for control messages, and
// last the whole header size. The first one that fails decides the result.
bool L2TPFramingMgr::IsHeaderValid() {
    if (!mFrame) {
        SetResult(OXAResult_InvalidObject);
        return false;
    }
    std::uint16_t word = 0;
    if (!ReadFirstWord(&word)) {
        SetResult(mFrame->GetResult());
        return false;
    }
    if ((word & kVersionMask) != kVersion) {
        SetResult(OXAResult_L2TPWrongVersion);
        return false;
    }
    const std::uint32_t length = mFrame->GetDataLen();
    if (word & kFlagLength) {
        std::uint16_t field = 0;
        if (!mFrame->GetDataAtOffset(2, 2, &field, false)) {
            SetResult(mFrame->GetResult());
            return false;
        }
        // The field must equal the frame's data length exactly, so a frame that still carries
        // trailing padding fails as well as one that was cut short.
        if (field != length) {
            SetResult(OXAResult_L2TPBadHeaderLen);
            return false;
        }
    }
    // A control message must carry Length and sequence numbers and neither offset nor priority.
    // That fixes its header at 12 bytes, which is kControlHeaderLength.
    if (word & kFlagType) {
        OXAResult failure = OXAResult_NoError;
        if (!(word & kFlagSequence))
            failure = OXAResult_L2TPNoSequenceNumbers;
        else if (!(word & kFlagLength))
            failure = OXAResult_L2TPLengthFieldAbsent;
        else if (word & kFlagOffset)
            failure = OXAResult_L2TPOffsetFieldPresent;
        else if (word & kFlagPriority)
            failure = OXAResult_L2TPPriorityFieldPresent;
        // Used as a truth value, which relies on OXAResult_NoError being 0.
        if (failure) {
            SetResult(failure);
            return false;
        }
    }
    // The frame holds the whole header its flags announce, so that no field is read and no
    // header is stripped past its end.
    if (GetHeaderLength() > length) {
        SetResult(OXAResult_L2TPBadHeaderLen);
        return false;
    }
    SetResult(OXAResult_NoError);
    return true;
}

// ---- the AVP list

void L2TPFramingMgr::ClearAVPs() {
    const std::uint16_t count = mAVPList.GetCount();
    for (std::uint16_t i = 0; i < count; ++i) {
        L2TPAvPair* avp = nullptr;
        // The list holds plain pointers, so the objects are deleted while the list can still name
        // them, and the entries are dropped afterwards.
        if (mAVPList.GetItemAt(i, avp) == OXAResult_NoError) delete avp;
    }
    mAVPList.RemoveAll();
}

L2TPAvPair* L2TPFramingMgr::GetAVPAt(std::uint16_t index) {
    L2TPAvPair* avp = nullptr;
    if (mAVPList.GetItemAt(index, avp) != OXAResult_NoError) return nullptr;
    return avp;
}

bool L2TPFramingMgr::ReadAVPs() {
    // Clearing first lets one manager parse again without leaking or mixing in AVPs of an earlier
    // run.
    ClearAVPs();
    SetResult(OXAResult_NoError);
    if (!mFrame) {
        SetResult(OXAResult_InvalidObject);
        return false;
    }
    // A data message has payload where a control message has AVPs, so it succeeds with an empty
    // list.
    if (!IsControl()) return true;

    const std::uint32_t length = mFrame->GetDataLen();
    const std::uint8_t* data = mFrame->GetDataPtr();
    std::uint32_t position = GetHeaderLength();
    std::uint16_t index = 0;
    OXADynamicBuffer vector(OXADynamicBuffer::kMinimumStep, false);
    while (position < length) {
        // The length word needs 2 bytes, so a single leftover byte ends the parse before
        // data[position + 1] is touched.
        if (length - position < 2) {
            DARE_LOG(this, OXADiagKind_Critical, 0, "Frame %lu had an invalid AVP length of %lu (extends too far)",
                     static_cast<unsigned long>(FrameNumber()), static_cast<unsigned long>(length - position));
            SetResult(OXAResult_L2TPAVPExtendsTooFar);
            return false;
        }
        // The first word holds flag bits above the length. kMaxLength serves as the bit mask that
        // removes them: 0x8008 gives a length of 8.
        const std::uint32_t avpLength = ((static_cast<std::uint32_t>(data[position]) << 8) | data[position + 1]) &
                                        L2TPAvPair::kMaxLength;
        // This test also keeps the loop moving: with a length of 0, position would stay where it
        // is for good.
        if (avpLength < L2TPAvPair::kHeaderSize) {
            DARE_LOG(this, OXADiagKind_Critical, 0,
                     "Frame %lu has an invalid AVP length of %lu (too short, minimum is %lu)",
                     static_cast<unsigned long>(FrameNumber()), static_cast<unsigned long>(avpLength),
                     static_cast<unsigned long>(L2TPAvPair::kHeaderSize));
            SetResult(OXAResult_L2TPBadAVPLength);
            return false;
        }
        // Compared with the bytes that remain, so the new AVP is not given a range past the end of
        // the frame.
        if (avpLength > length - position) {
            DARE_LOG(this, OXADiagKind_Critical, 0, "Frame %lu had an invalid AVP length of %lu (extends too far)",
                     static_cast<unsigned long>(FrameNumber()), static_cast<unsigned long>(avpLength));
            SetResult(OXAResult_L2TPAVPExtendsTooFar);
            return false;
        }
        auto* avp = new (std::nothrow) L2TPAvPair(GetOwner(), data + position, avpLength);
        // The list owns the AVP once Append succeeds. Before that it has to be deleted here; after
        // it, ClearAVPs frees it, even when a later step of the parse fails.
        if (!avp || mAVPList.Append(avp) != OXAResult_NoError) {
            delete avp;
            SetResult(OXAResult_OutOfMemory);
            return false;
        }
        // Un-hiding needs the Random Vector that came earlier in the message, so AVPs are handled
        // strictly in order. index equals the AVP's place in the list because each round appends
        // exactly one.
        if (avp->IsHidden()) {
            GetRandomVector(index, vector);
            if (!avp->HideOrUnhide(false, index, vector.GetDataPtr(), vector.GetDataLen())) {
                DARE_LOG(this, OXADiagKind_Critical, 0,
                         "Frame %lu has a hidden %s AVP whose value does not hold its own length",
                         static_cast<unsigned long>(FrameNumber()), L2TPAttributeName(avp->GetAttributeType()));
                SetResult(OXAResult_L2TPBadAVPLength);
                return false;
            }
        }
        position += avpLength;
        ++index;
    }
    return true;
}

L2TPAvPair* L2TPFramingMgr::FindAVP(std::uint16_t type, std::uint16_t* index) {
    const std::uint16_t count = mAVPList.GetCount();
    for (std::uint16_t i = 0; i < count; ++i) {
        L2TPAvPair* avp = GetAVPAt(i);
        // Attributes of other vendors have types of their own.
        if (avp && avp->GetVendorID() == 0 && avp->GetAttributeType() == type) {
            // Written only on a hit; on a miss the caller's variable keeps its old value.
            if (index) *index = i;
            return avp;
        }
    }
    return nullptr;
}

// Works on the parsed list, not the frame, so ReadAVPs has to run first; before that, the empty
// list reads as a ZLB.
std::int32_t L2TPFramingMgr::GetMessageType() {
    // The Message Type stands first (RFC 2661, section 4.4.1); anywhere else it names nothing.
    if (mAVPList.GetCount() == 0) return L2TPMsg_ZLB;
    L2TPAvPair* avp = GetAVPAt(0);
    if (avp && avp->GetVendorID() == 0 && avp->GetAttributeType() == L2TPAttr_MessageType &&
        avp->GetValueLength() >= 2) {
        const std::uint8_t* value = avp->GetValuePtr();
        // The value is in network order: bytes 00 06 give 6, Hello. Two bytes cannot produce a
        // negative number, so -1 stays free for the failure.
        return static_cast<std::int32_t>((value[0] << 8) | value[1]);
    }
    DARE_LOG(this, OXADiagKind_Critical, 0, "Frame %lu did not contain a Message Type AVP",
             static_cast<unsigned long>(FrameNumber()));
    return -1;
}

// The default comes back both for a missing AVP and for one of the wrong size. GetResult separates
// it from a real value that happens to equal the default.
std::uint16_t L2TPFramingMgr::GetAVPWord(std::uint16_t type, std::uint16_t defaultValue) {
    L2TPAvPair* avp = FindAVP(type);
    if (!avp) {
        DARE_LOG(this, OXADiagKind_Whisper, 0, "AVP %s does not appear in frame %lu", L2TPAttributeName(type),
                 static_cast<unsigned long>(FrameNumber()));
        SetResult(OXAResult_L2TPInvalidAVP);
        return defaultValue;
    }
    // Only a value of exactly the number's size is the number.
    std::uint16_t value = 0;
    if (avp->GetValueLength() != sizeof value || !avp->GetValue(&value, sizeof value)) {
        DARE_LOG(this, OXADiagKind_Whisper, 0, "Implementation error occurred while getting AVP %s in frame %lu",
                 L2TPAttributeName(type), static_cast<unsigned long>(FrameNumber()));
        SetResult(OXAResult_L2TPInvalidAVP);
        return defaultValue;
    }
    SetResult(OXAResult_NoError);
    return value;
}

std::uint32_t L2TPFramingMgr::GetAVPDword(std::uint16_t type, std::uint32_t defaultValue) {
    L2TPAvPair* avp = FindAVP(type);
    if (!avp) {
        DARE_LOG(this, OXADiagKind_Whisper, 0, "AVP %s does not appear in frame %lu", L2TPAttributeName(type),
                 static_cast<unsigned long>(FrameNumber()));
        SetResult(OXAResult_L2TPInvalidAVP);
        return defaultValue;
    }
    std::uint32_t value = 0;
    // A 2-byte value is not widened here; it is treated as invalid and yields the default.
    if (avp->GetValueLength() != sizeof value || !avp->GetValue(&value, sizeof value)) {
        DARE_LOG(this, OXADiagKind_Whisper, 0, "Implementation error occurred while getting AVP %s in frame %lu",
                 L2TPAttributeName(type), static_cast<unsigned long>(FrameNumber()));
        SetResult(OXAResult_L2TPInvalidAVP);
        return defaultValue;
    }
    SetResult(OXAResult_NoError);
    return value;
}

const char* L2TPFramingMgr::GetAVPString(std::uint16_t type, OXADynamicBuffer& buffer) {
    L2TPAvPair* avp = FindAVP(type);
    if (!avp) {
        DARE_LOG(this, OXADiagKind_Whisper, 0, "AVP %s does not appear in frame %lu", L2TPAttributeName(type),
                 static_cast<unsigned long>(FrameNumber()));
        SetResult(OXAResult_L2TPInvalidAVP);
        return nullptr;
    }
    const std::uint32_t length = avp->GetValueLength();
    const char zero = '\0';
    buffer.ClearData();
    // The value and its NUL are written first, then the length is set back so it leaves the NUL
    // out. A value of 3 bytes has its NUL at offset 3 and a data length of 3. An empty value skips
    // the first write and still gets its NUL.
    if ((length && !buffer.SetDataAtOffset(0, avp->GetValuePtr(), length)) ||
        !buffer.SetDataAtOffset(length, &zero, 1) || !buffer.SetDataLen(length)) {
        SetResult(OXAResult_OutOfMemory);
        return nullptr;
    }
    SetResult(OXAResult_NoError);
    // The pointer leads into the caller's buffer, so it lasts only until that buffer is changed or
    // destroyed.
    return reinterpret_cast<const char*>(buffer.GetDataPtr());
}

bool L2TPFramingMgr::GetRandomVector(std::uint16_t index, OXADynamicBuffer& buffer) {
    buffer.ClearData();
    // The decrement happens inside the test, so the scan starts just before index and ends after
    // entry 0 without wrapping. Index 3 looks at 2, 1, 0; index 0 looks at nothing.
    for (std::uint16_t i = index; i-- > 0;) {
        L2TPAvPair* avp = GetAVPAt(i);
        if (avp && avp->GetVendorID() == 0 && avp->GetAttributeType() == L2TPAttr_RandomVector) {
            const std::uint32_t length = avp->GetValueLength();
            // A Random Vector of length 0 counts as found, although the buffer stays empty.
            return length == 0 || buffer.AppendData(avp->GetValuePtr(), length);
        }
    }
    return false;
}

void L2TPFramingMgr::MakeRandomVector(OXADynamicBuffer& buffer) {
    std::uint8_t bytes[kRandomVectorLength];
    pf::RandomBytes(bytes, sizeof bytes);
    buffer.ClearData();
    buffer.AppendData(bytes, sizeof bytes);
}

bool L2TPFramingMgr::AddAVP(std::uint16_t type, std::uint32_t flags, std::uintptr_t value, std::uint32_t length) {
    auto* avp = new (std::nothrow) L2TPAvPair(GetOwner(), nullptr, 0);
    if (!avp) {
        SetResult(OXAResult_OutOfMemory);
        return false;
    }
    // The AVP is built before its Random Vector, so a type or value that CreateAVP refuses leaves
    // no stray vector in the list.
    if (!avp->CreateAVP(type, flags, value, length)) {
        delete avp;
        SetResult(OXAResult_L2TPUnableToCreateAVP);
        return false;
    }
    // The vector goes into the list directly ahead of the hidden AVP, because GetRandomVector
    // searches backwards from it. The value stays readable for now; WriteAVPs does the hiding.
    if (flags & L2TPAvPair::kHidden) {
        OXADynamicBuffer vector(OXADynamicBuffer::kMinimumStep, false);
        MakeRandomVector(vector);
        auto* random = new (std::nothrow) L2TPAvPair(GetOwner(), nullptr, 0);
        if (!random ||
            !random->CreateAVP(L2TPAttr_RandomVector, L2TPAvPair::kMandatory,
                               reinterpret_cast<std::uintptr_t>(vector.GetDataPtr()), vector.GetDataLen()) ||
            mAVPList.Append(random) != OXAResult_NoError) {
            delete random;
            delete avp;
            SetResult(OXAResult_L2TPUnableToCreateAVP);
            return false;
        }
    }
    if (mAVPList.Append(avp) != OXAResult_NoError) {
        delete avp;
        SetResult(OXAResult_OutOfMemory);
        return false;
    }
    SetResult(OXAResult_NoError);
    return true;
}

// The AVPs start where the current flags end the header, so the flags must be final by now. The
// Length field is not updated here.
bool L2TPFramingMgr::WriteAVPs() {
    if (!mFrame) {
        SetResult(OXAResult_InvalidObject);
        return false;
    }
    std::uint32_t position = GetHeaderLength();
    const std::uint16_t count = mAVPList.GetCount();
    OXADynamicBuffer vector(OXADynamicBuffer::kMinimumStep, false);
    for (std::uint16_t i = 0; i < count; ++i) {
        L2TPAvPair* avp = GetAVPAt(i);
        if (!avp) continue;
        // IsHidden tells what is wanted and IsValueHidden what is already done, so a second
        // WriteAVPs does not hide the same value twice.
        if (avp->IsHidden() && !avp->IsValueHidden()) {
            GetRandomVector(i, vector);
            if (!avp->HideOrUnhide(true, i, vector.GetDataPtr(), vector.GetDataLen())) {
                SetResult(avp->GetResult());
                return false;
            }
        }
        // Read after hiding, since a hidden value also carries its own original length and so
        // takes more room.
        const std::uint32_t length = avp->GetLength();
        if (!mFrame->SetDataAtOffset(position, avp->GetAVPPtr(), length)) {
            SetResult(mFrame->GetResult());
            return false;
        }
        position += length;
    }
    SetResult(OXAResult_NoError);
    return true;
}

// ---- the offset pad

OXAResult L2TPFramingMgr::GetOffsetPad(void* buffer, std::uint32_t maximum, std::uint32_t* copied) {
    if (copied) *copied = 0;
    // Cleared first so that the test of GetOffsetSize below does not see an older failure.
    SetResult(OXAResult_NoError);
    if (!HasOffset()) {
        DARE_LOG(this, OXADiagKind_Whisper, 0, "Padding field not present.  Cannot Get.");
        SetResult(OXAResult_ItemNotFound);
        return GetResult();
    }
    const std::uint16_t size = GetOffsetSize();
    // 0xFFFF is also a possible size, so it counts as an error only together with a failed result.
    if (size == 0xFFFF && OxaFailed(GetResult())) return GetResult();
    const std::uint32_t count = maximum < size ? maximum : size;
    // HasOffset was true, which proves there is a frame. A count of 0 skips the copy, so the
    // buffer is not used then.
    if (count && !mFrame->GetDataAtOffset(OffsetSizeOffset() + 2, count, buffer, true)) {
        SetResult(mFrame->GetResult());
        return GetResult();
    }
    if (copied) *copied = count;
    SetResult(OXAResult_NoError);
    return OXAResult_NoError;
}

OXAResult L2TPFramingMgr::SetOffsetPad(const void* data, std::uint32_t length) {
    SetResult(OXAResult_NoError);
    if (!HasOffset()) {
        DARE_LOG(this, OXADiagKind_Whisper, 0, "Padding field not present.  Cannot Set.");
        SetResult(OXAResult_ItemNotFound);
        return GetResult();
    }
    const std::uint16_t size = GetOffsetSize();
    if (size == 0xFFFF && OxaFailed(GetResult())) return GetResult();
    // The pad keeps the size the header announces. Four bytes into a pad of 10 replace the first 4
    // and leave the other 6; data longer than the pad is cut.
    const std::uint32_t count = length < size ? length : size;
    if (count && !mFrame->SetDataAtOffset(OffsetSizeOffset() + 2, data, count)) {
        SetResult(mFrame->GetResult());
        return GetResult();
    }
    SetResult(OXAResult_NoError);
    return OXAResult_NoError;
}
