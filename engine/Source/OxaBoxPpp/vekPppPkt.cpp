/*
 * Builds, checks and takes apart CHAP, PAP and LCP packets that lie inside a PPP frame. The
 * getters return addresses in the parent frame's data and limit sizes to the effective length,
 * while the builders write at offsets from the packet's start. The CHAP and PAP validators compare
 * the Length field with the bytes present before reading further fields, and record a reason code.
 * Configuration packets add a parsed option list, filled on first request, and checks of a reply
 * against the request that was sent.
 */
#include "OxaBoxPpp/vekPppPkt.h"

#include <algorithm>
#include <cstring>

#include "MD5Digest.h"
#include "OxaBoxPpp/vekPppFrame.h"
#include "OxaBoxPpp/vekPppMsgMgr.h"
#include "oxaLog.h"

// ---------------------------------------------------------------------------------------------
// CVekPppChapPkt

void CVekPppChapPkt::BuildChapChallenge(std::uint32_t identifier) {
    // Four words give 16 random bytes, so kChallengeValueSize must not exceed 16 or the copy below
    // would read past them.
    std::uint32_t random[4];
    FillRandom128(random);
    // The five bytes are code, identifier, two of Length and the value size; no name follows the
    // value.
    std::uint8_t packet[5 + kChallengeValueSize];
    packet[0] = CHAP_Challenge;
    packet[1] = static_cast<std::uint8_t>(identifier);
    PppWriteBE16(packet + 2, sizeof packet);
    packet[4] = kChallengeValueSize;
    std::memcpy(packet + 5, random, kChallengeValueSize);
    WriteAt(0, packet, sizeof packet);
    SetPdlPktLength(sizeof packet);
}

// Hashes the identifier byte, the secret and the challenge in that order, as CHAP with MD5
// requires; another order would never match the other end. Only the low 8 bits of the identifier
// count. Null or empty parts are skipped, and digest receives 16 bytes.
void CVekPppChapPkt::ComputeResponseValue(std::uint32_t identifier, const std::uint8_t* secret,
                                          std::uint32_t secretLength, const std::uint8_t* challenge,
                                          std::uint32_t challengeLength, std::uint8_t digest[16]) {
    MD5Digest md5;
    md5.Init();
    const std::uint8_t id = static_cast<std::uint8_t>(identifier);
    md5.Update(&id, 1);
    if (secret && secretLength) md5.Update(secret, secretLength);
    if (challenge && challengeLength) md5.Update(challenge, challengeLength);
    md5.Final(digest);
}

// Turns the Challenge held by this packet into its Response, taking the identifier and challenge
// value from the current contents. Both name and secret start with a length byte, followed by that
// many characters.
void CVekPppChapPkt::CreateChapResponse(const std::uint8_t* name, const std::uint8_t* secret) {
    const std::uint32_t nameLength = name ? name[0] : 0;
    const std::uint32_t secretLength = secret ? secret[0] : 0;
    // 21 is the 4-byte header, the value-size byte and the 16-byte digest; a name of 7 characters
    // gives 28. If the total is cut to kMaxLength, the name loses the excess.
    std::uint32_t length = nameLength + 21;
    if (length > kMaxLength) {
        CVekPppMsgMgr::ReportError(PPPMSG_ChapResponseTooLong);
        length = kMaxLength;
    }
    const std::uint32_t identifier = GetPdlPktIdentifier();
    std::uint32_t valueSize = 0;
    const std::uint8_t* value = GetChapValue(&valueSize);
    std::uint8_t digest[kResponseValueSize];
    // The digest must be finished before the first write, because value points into the frame
    // bytes that the response replaces.
    ComputeResponseValue(identifier, secret ? secret + 1 : nullptr, secretLength, value, valueSize, digest);

    std::uint8_t head[5];
    head[0] = CHAP_Response;
    head[1] = static_cast<std::uint8_t>(identifier);
    PppWriteBE16(head + 2, length);
    head[4] = kResponseValueSize;
    WriteAt(0, head, sizeof head);
    WriteAt(5, digest, sizeof digest);
    SetPdlPktLength(length);
    // The value size must already be in place, since SetChapNameField finds the name's position
    // from it: 16 + 5 = 21.
    SetChapNameField(name ? name + 1 : nullptr, length - 21);
}

// Places the text straight after the 4-byte header and sets Length to match. Code and identifier
// are the caller's task.
void CVekPppChapPkt::SetChapMessageField(const std::uint8_t* message, std::uint32_t length) {
    if (length > kMaxLength) {
        CVekPppMsgMgr::ReportError(PPPMSG_ChapMessageTooLong);
        length = kMaxLength;
    }
    if (message && length) WriteAt(4, message, length);
    // A null message counts as empty whatever length says, leaving a Length of 4.
    SetPdlPktLength(4 + (message ? length : 0));
}

// Writes the name behind the value and leaves Length alone, so the caller must have counted the
// name in it.
void CVekPppChapPkt::SetChapNameField(const std::uint8_t* name, std::uint32_t length) {
    if (length > kMaxLength) {
        CVekPppMsgMgr::ReportError(PPPMSG_ChapNameTooLong);
        length = kMaxLength;
    }
    if (name && length) WriteAt(RawByte(4) + 5, name, length);
}

// Returns the reason and also records it, even when the packet is valid. A Value-Size of 16 needs
// a Length of at least 21: 20 gives PIR_ChapValueSizeTooHigh, and 21 passes with no name.
std::uint32_t CVekPppChapPkt::ValidateChapPacket() {
    const std::uint32_t code = GetPdlPktCodeField();
    const std::uint32_t length = GetPdlPktLength();
    std::uint32_t reason = PIR_Valid;
    // The fields are read within the bytes that are there: a Length past them is refused first.
    if (length > m_dataLength)
        reason = PIR_LengthFieldTooLong;
    else if (code == CHAP_Challenge || code == CHAP_Response) {
        // Six bytes are the header, the value size and one value byte. This test comes first so
        // that the value size is read only when Length covers it.
        if (length < 6)
            reason = PIR_ChapLengthTooShort;
        else if (GetChapValueSize() == 0)
            reason = PIR_ChapValueSizeTooLow;
        else if (length < GetChapValueSize() + 5)
            reason = PIR_ChapValueSizeTooHigh;
    } else if (code == CHAP_Success || code == CHAP_Failure) {
        // A Length of exactly 4 is valid: the message may be absent.
        if (length < 4) reason = PIR_ChapLengthTooShort;
    } else {
        reason = PIR_ChapCodeNotSupported;
    }
    SetInvalidReason(reason);
    return reason;
}

// The size is cut to what the packet holds: Value-Size 16 in an effective length of 12 gives 7.
// The address can be non-null with size 0, so callers go by the size.
const std::uint8_t* CVekPppChapPkt::GetChapValue(std::uint32_t* size) const {
    const std::uint32_t l = GetEffectiveLength();
    const std::uint32_t room = l > 5 ? l - 5 : 0;
    if (size) *size = std::min(GetChapValueSize(), room);
    const std::uint8_t* data = m_pParentFrame ? m_pParentFrame->GetFrameData() : nullptr;
    return data ? data + m_dataOffset + 5 : nullptr;
}

// Whatever follows the value is the name, without a terminating zero. An effective length of 28
// with the name at offset 21 gives 7 bytes; a name offset at or past the end gives null and 0.
const std::uint8_t* CVekPppChapPkt::GetChapName(std::uint32_t* length) const {
    const std::uint32_t l = GetEffectiveLength();
    const std::uint32_t offset = GetChapNameOffset();
    const std::uint8_t* data = m_pParentFrame ? m_pParentFrame->GetFrameData() : nullptr;
    if (l <= offset || !data) {
        if (length) *length = 0;
        return nullptr;
    }
    if (length) *length = l - offset;
    return data + m_dataOffset + offset;
}

// Unlike GetChapName, this can return an address together with length 0, so an empty message shows
// only in the length.
const std::uint8_t* CVekPppChapPkt::GetChapMessage(std::uint32_t* length) const {
    const std::uint32_t l = GetEffectiveLength();
    if (length) *length = l > 4 ? l - 4 : 0;
    const std::uint8_t* data = m_pParentFrame ? m_pParentFrame->GetFrameData() : nullptr;
    return data ? data + m_dataOffset + 4 : nullptr;
}

// ---------------------------------------------------------------------------------------------
// CPppPapPkt

void CPppPapPkt::BuildPapAuthenticate(const std::uint8_t* peerId, std::uint32_t peerIdLength,
                                      const std::uint8_t* password, std::uint32_t passwordLength,
                                      std::uint32_t identifier) {
    // Each length travels in one byte, hence the cut to 255; a null pointer counts as an empty
    // field.
    const std::uint32_t p = peerId ? std::min<std::uint32_t>(peerIdLength, 255) : 0;
    const std::uint32_t w = password ? std::min<std::uint32_t>(passwordLength, 255) : 0;
    std::uint8_t packet[6 + 255 + 255];
    packet[0] = PAP_AuthenticateRequest;
    packet[1] = static_cast<std::uint8_t>(identifier);
    PppWriteBE16(packet + 2, 6 + p + w);
    packet[4] = static_cast<std::uint8_t>(p);
    if (p) std::memcpy(packet + 5, peerId, p);
    // The password's length byte follows the peer id directly. With a 4-byte id and a 6-byte
    // password it sits at offset 9, the password at 10, and the total is 16.
    packet[5 + p] = static_cast<std::uint8_t>(w);
    if (w) std::memcpy(packet + 6 + p, password, w);
    WriteAt(0, packet, 6 + p + w);
    SetPdlPktLength(6 + p + w);
    // The password's copy on the stack is not left behind.
    std::memset(packet, 0, sizeof packet);
}

// Sets only the code and a header-only Length, so the identifier of the request being answered
// must already be in the packet.
void CPppPapPkt::BuildPapAck() {
    SetPdlPktCodeField(PAP_AuthenticateAck);
    SetPdlPktLength(4);
}

void CPppPapPkt::BuildPapNak() {
    SetPdlPktCodeField(PAP_AuthenticateNak);
    SetPdlPktLength(4);
}

// For a request with a 4-byte peer id and a 6-byte password, Length must reach 10 before the byte
// at offset 9 is read, and then 16 in full. Surplus bytes after the password are accepted.
std::uint32_t CPppPapPkt::ValidatePapPacket() {
    const std::uint32_t code = GetPdlPktCodeField();
    const std::uint32_t length = GetPdlPktLength();
    std::uint32_t reason = PIR_Valid;
    if (length > m_dataLength) {
        reason = PIR_LengthFieldTooLong;
    } else if (code == PAP_AuthenticateRequest) {
        // A request of exactly 4 bytes passes as valid; its peer id and password then read as
        // empty.
        if (length < 4) {
            reason = PIR_PapLengthTooShort;
        } else if (length >= 5) {
            const std::uint32_t peer = PktByte(4);
            // The Passwd-Length byte itself must lie within Length as well.
            if (length < peer + 6) {
                reason = PIR_PapLengthMismatch;
            } else if (length < peer + PktByte(5 + peer) + 6) {
                reason = PIR_PapLengthMismatch;
            }
        }
    } else if (code == PAP_AuthenticateAck || code == PAP_AuthenticateNak) {
        // A reply may end after the header; from 5 bytes on, its message length plus 5 must fit
        // into Length.
        if (length < 4)
            reason = PIR_PapLengthTooShort;
        else if (length >= 5 && length < PktByte(4) + 5)
            reason = PIR_PapMessageLengthMismatch;
    } else {
        reason = PIR_PapCodeNotSupported;
    }
    SetInvalidReason(reason);
    return reason;
}

// Cut to the bytes behind the length byte, so the result stays inside the packet even if
// validation failed.
std::uint32_t CPppPapPkt::GetPeerIdLength() const {
    const std::uint32_t l = GetEffectiveLength();
    return l >= 5 ? std::min(PktByte(4), l - 5) : 0;
}

const std::uint8_t* CPppPapPkt::GetPeerId() const {
    const std::uint8_t* data = m_pParentFrame ? m_pParentFrame->GetFrameData() : nullptr;
    return data ? data + m_dataOffset + 5 : nullptr;
}

// Uses the cut peer id length to find the password. If an id claims 50 bytes in an effective
// length of 12, it counts as 7, the position becomes 12, and the password length is 0.
std::uint32_t CPppPapPkt::GetPasswordLength() const {
    const std::uint32_t l = GetEffectiveLength();
    const std::uint32_t at = 5 + GetPeerIdLength();
    return l >= at + 1 ? std::min(PktByte(at), l - at - 1) : 0;
}

// Skips the header, both length bytes and the peer id. The address is meaningful only together
// with GetPasswordLength.
const std::uint8_t* CPppPapPkt::GetPassword() const {
    const std::uint8_t* data = m_pParentFrame ? m_pParentFrame->GetFrameData() : nullptr;
    return data ? data + m_dataOffset + 6 + GetPeerIdLength() : nullptr;
}

std::uint32_t CPppPapPkt::GetPapMessageLength() const {
    const std::uint32_t l = GetEffectiveLength();
    return l >= 5 ? std::min(PktByte(4), l - 5) : 0;
}

// A reply's message has the same place and length byte as a request's peer id, so the address is
// shared.
const std::uint8_t* CPppPapPkt::GetPapMessage() const { return GetPeerId(); }

// Writes the length byte even for an empty field, and does not adjust the packet's Length.
void CPppPapPkt::SetLengthPrefixedFieldAt4(const std::uint8_t* bytes, std::uint32_t length) {
    const std::uint8_t n = static_cast<std::uint8_t>(bytes ? std::min<std::uint32_t>(length, 255) : 0);
    WriteAt(4, &n, 1);
    if (n) WriteAt(5, bytes, n);
}

// Reads the byte at offset 4 to find its place, so the peer id must be written first. An id of 4
// bytes puts this length byte at 9 and its data at 10.
void CPppPapPkt::SetLengthPrefixedFieldAfterPeerId(const std::uint8_t* bytes, std::uint32_t length) {
    const std::uint32_t at = 5 + RawByte(4);
    const std::uint8_t n = static_cast<std::uint8_t>(bytes ? std::min<std::uint32_t>(length, 255) : 0);
    WriteAt(at, &n, 1);
    if (n) WriteAt(at + 1, bytes, n);
}

// ---------------------------------------------------------------------------------------------
// CVekPppCfgOptsPktBase

std::uint32_t CVekPppCfgOptsPktBase::MinimumLengthForCode(std::uint32_t) const { return 4; }

void CVekPppCfgOptsPktBase::ValidatePacketLength() {
    CVekPppPkt::ValidatePacketLength();
    // A Length below what the code's fields need would make every size computed from it
    // negative: such a packet is too short, whatever else it holds.
    if (m_invalidReason == PIR_Valid && GetPdlPktLength() < MinimumLengthForCode(GetPdlPktCodeField()))
        m_invalidReason = PIR_FrameTooShort;
}

// Parses the options into the packet's own list once and copies that to the caller's list; later
// calls reuse the result. The return value is the packet's reason code, so a caller checks it
// before using the list.
std::uint32_t CVekPppCfgOptsPktBase::GetConfigOptionData(CPppConfigPktBase* list) {
    if (!list) {
        CVekPppMsgMgr::ReportError(PPPMSG_NullCfgOptionList);
        SetInvalidReason(PIR_NullOutPointer);
        return m_invalidReason;
    }
    CPppConfigPktBase* own = GetConfigPkt();
    const std::uint32_t length = GetEffectiveLength();
    // Options start after the 4-byte header. The comparison keeps the unsigned subtraction from
    // wrapping when the packet is shorter.
    own->BindToPacket(*this, length > 4 ? length - 4 : 0);
    if (!own->WasParsed()) {
        // Cleared before the validity test, so that an already invalid packet yields an empty list
        // and not leftovers.
        own->SetState_WasParsed(false, nullptr);
        own->SetActiveCount(0);
        if (m_invalidReason == PIR_Valid) own->ParseOptions();
    }
    if (list != own) list->CopyConfigPkt(*own, m_pParentFrame);
    return m_invalidReason;
}

// Accepts an Ack only if it repeats the request's Length and options byte for byte. A different
// identifier alone is logged and tolerated.
bool CVekPppCfgOptsPktBase::ConfigAckMatchesSentConfigRequest(CVekPppCfgOptsPktBase* sentRequest) {
    if (!sentRequest || sentRequest->GetPdlPktCodeField() != LPC_ConfigureRequest) {
        OXA_CRITICAL("FAILED: CVekPppCfgOptsPktBase::ConfigAckMatchesSentConfigRequest(): Config Request Sent: GetPdlPktCodeField() != LPC_ConfigureRequest");
        return false;
    }
    if (GetPdlPktCodeField() != LPC_ConfigureAck) {
        OXA_CRITICAL("FAILED: CVekPppCfgOptsPktBase::ConfigAckMatchesSentConfigRequest(): Config Ack Received: GetPdlPktCodeField() != LPC_ConfigureAck");
        return false;
    }
    const std::uint32_t length = GetPdlPktLength();
    if (length < 4 || length != sentRequest->GetPdlPktLength()) return false;
    // Both packets must really hold Length bytes before memcmp reads that far.
    if (GetEffectiveLength() < length || sentRequest->GetEffectiveLength() < length) return false;
    // Starting at offset 2 skips the code, which differs by design, and the identifier, which is
    // judged below. A Length of 20 compares 18 bytes.
    if (std::memcmp(GetPacketData() + 2, sentRequest->GetPacketData() + 2, length - 2) != 0) return false;
    if (GetPdlPktIdentifier() != sentRequest->GetPdlPktIdentifier()) {
        CVekPppDriverBase* driver = GetParentFrame()->GetParentQ()->GetPppDriverAttachedTo();
        OXA_WARNING("%-10s  =>  Config-Ack did not contain correct ID (received %u, was expecting %u).  Will permit anyway, since options match those sent in Config-Request",
                    driver->RoleText(), GetPdlPktIdentifier(), sentRequest->GetPdlPktIdentifier());
    }
    return true;
}

// Here code is the type this reply must have, and the identifiers must be equal. False means
// either a mismatch or, after a reported message, a wrong or absent packet.
bool CVekPppCfgOptsPktBase::LcpPktIDsMatch(std::uint32_t code, CVekPppCfgOptsPktBase* sentRequest) {
    if (sentRequest && sentRequest->GetPdlPktCodeField() == LPC_ConfigureRequest && GetPdlPktCodeField() == code)
        return GetPdlPktIdentifier() == sentRequest->GetPdlPktIdentifier();
    CVekPppMsgMgr::ReportError(PPPMSG_LcpPktIdsMisuse);
    return false;
}

// ---------------------------------------------------------------------------------------------
// CVekPppLcpPkt

std::uint32_t CVekPppLcpPkt::MinimumLengthForCode(std::uint32_t code) const {
    // Six is the header plus the two-byte rejected protocol; eight is the header plus the
    // four-byte magic number. An Echo-Request with Length 6 is therefore below its minimum.
    switch (code) {
        case LPC_ProtocolReject: return 6;
        case LPC_EchoRequest:
        case LPC_EchoReply:
        case LPC_DiscardRequest:
        case LPC_Identification: return 8;
        default: return 4;
    }
}

// The message is kept only if its magic number equals the one in the driver's transmit queue;
// otherwise the stored messages stay unchanged and PIR_BadMagicNumber is returned. An empty
// message is still valid but stores nothing.
std::uint32_t CVekPppLcpPkt::ProcessReceivedLcpIdentificationPkt() {
    CVekPppFrameQ* queue = GetParentFrame()->GetParentQ();
    CVekPppDriverBase* driver = queue->GetPppDriverAttachedTo();
    const std::uint32_t peerMagic = driver->TxQ().MagicNumber();
    const std::uint32_t magic = GetMagicNumber();
    if (magic != peerMagic) {
        OXA_TRACE("CVekPppLcpPkt::ProcessReceivedLcpIdentificationPkt(): Lcp Magic Number Field Incorrect: 0x%.8lX != 0x%.8lX",
                  static_cast<unsigned long>(magic), static_cast<unsigned long>(peerMagic));
        OXA_TRACE("CVekPppLcpPkt::ProcessReceivedLcpIdentificationPkt(): Local Magic Number Field..: 0x%.8lX",
                  static_cast<unsigned long>(magic));
        OXA_TRACE("CVekPppLcpPkt::ProcessReceivedLcpIdentificationPkt(): TX Q Magic Number Field...: 0x%.8lX",
                  static_cast<unsigned long>(peerMagic));
        return PIR_BadMagicNumber;
    }
    std::uint32_t length = 0;
    const std::uint8_t* message = GetDataAfterMagic(&length);
    // Index -1 appends, so the queue keeps the two newest messages. The length is passed because
    // packet text has no terminating zero.
    if (message && length) queue->IdentificationMessage(-1, true, reinterpret_cast<const char*>(message),
                                                        static_cast<int>(length));
    return PIR_Valid;
}

// Offset 4 holds the code of the rejected packet. The range test relies on consecutive codes, 1 to
// 5 in LCP: without these the link cannot be negotiated or closed.
bool CVekPppLcpPkt::CodeRejectIsCatastrophic() const {
    const std::uint32_t code = PktByte(4);
    return code >= LPC_ConfigureRequest && code <= LPC_TerminateRequest;
}

// The word at offset 4 is the protocol the peer refused, which the 6-byte minimum for this code
// covers. Refusal of a protocol not listed returns false.
bool CVekPppLcpPkt::ProtocolRejectIsCatastrophic() const {
    switch (GetWordAt4()) {
        case PPP_PROTOCOL_IP:
        case PPP_PROTOCOL_IPCP:
        case PPP_PROTOCOL_LCP:
        case PPP_PROTOCOL_PAP:
        case PPP_PROTOCOL_CHAP: return true;
        default: return false;
    }
}
