/*
 * Fixes the numbers that the PPP code shares for phases, automaton states and events, protocols,
 * packet codes, options and error reasons, and converts fields between host and network byte
 * order. The enumerations are unscoped with a 32-bit unsigned base, so they pass straight into the
 * std::uint32_t parameters and status fields used around them, and a number read from the line
 * needs no cast before it is compared or named. Name functions accept any number, known or not.
 * The byte helpers work on raw pointers and check neither null nor length, so the caller must have
 * established the size beforehand.
 */
#pragma once
// Numbers of the PPP layer and their display texts. Wire values where RFC 1661, 1332, 1334,
// 1994 and 1877 define them; the program's own numbering for phases, events and reasons.

#include <bit>
#include <cstdint>

#include "oxaPlatform.h"

// PPP phases. A link that is down is in phase 1: there is no separate Dead phase.
enum PppPhase : std::uint32_t {
    // The value a fresh PppDriverStatus starts with. Phases are not numbered in the order a link
    // passes through them: termination is 2, ahead of authentication and the network layer, so
    // "further along" cannot be tested with a greater-than.
    PPP_PHASE_LinkEstablishment = 1,
    PPP_PHASE_LinkTermination = 2,
    PPP_PHASE_Authentication = 3,
    PPP_PHASE_NetworkLayer = 4,
};

// RFC 1661 automaton states, numbered as in the standard's state table.
enum PppFsaState : std::uint32_t {
    // Zero is a real state and the default in PppDriverStatus, so it cannot double as a mark for
    // "no state".
    FSA_STATE_Initial = 0,
    FSA_STATE_Starting = 1,
    FSA_STATE_Closed = 2,
    FSA_STATE_Stopped = 3,
    FSA_STATE_Closing = 4,
    FSA_STATE_Stopping = 5,
    FSA_STATE_ReqSent = 6,
    FSA_STATE_AckRcvd = 7,
    FSA_STATE_AckSent = 8,
    FSA_STATE_Opened = 9,
};

// RFC 1661 automaton events.
enum PppFsaEvent : std::uint32_t {
    FSA_EVENT_LowerLayerUp = 0,
    FSA_EVENT_LowerLayerDown = 1,
    FSA_EVENT_AdminOpen = 2,
    FSA_EVENT_AdminClose = 3,
    // The two timeouts are separate events because the automaton acts differently: with restart
    // tries left it sends again, with none left it gives up.
    FSA_EVENT_TimeoutOver0 = 4,
    FSA_EVENT_TimeoutExpired = 5,
    FSA_EVENT_RcvCfgRqstGood = 6,
    FSA_EVENT_RcvCfgRqstBad = 7,
    FSA_EVENT_RecvConfigAck = 8,
    // There is no event of its own for a Configure-Reject; the standard's automaton treats Nak and
    // Reject as one event.
    FSA_EVENT_RecvConfigNak = 9,
    FSA_EVENT_RcvTerminateRqst = 10,
    FSA_EVENT_RecvTerminateAck = 11,
    FSA_EVENT_RecvUnknownCode = 12,
    FSA_EVENT_RcvCodeRjctPrmttd = 13,
    FSA_EVENT_RcvCodeRjctCtstrphc = 14,
    FSA_EVENT_RecvEchoRequest = 15,
};

// PPP protocol numbers.
enum PppProtocol : std::uint32_t {
    // Not a usable wire number: PPP protocol numbers have an odd low byte and an even high byte.
    // That rule is what lets a receiver recognise a compressed one-byte field, so 0x0021 may
    // shrink to 0x21, while 0x8021 has a non-zero high byte and must keep both.
    PPP_PROTOCOL_None = 0x0000,
    PPP_PROTOCOL_IP = 0x0021,
    PPP_PROTOCOL_IPCP = 0x8021,
    PPP_PROTOCOL_LCP = 0xC021,
    PPP_PROTOCOL_PAP = 0xC023,
    PPP_PROTOCOL_CHAP = 0xC223,
};

// LCP packet codes (IPCP uses codes 1 to 7 of the same table).
enum PppLcpCode : std::uint32_t {
    LPC_ConfigureRequest = 1,
    LPC_ConfigureAck = 2,
    LPC_ConfigureNak = 3,
    LPC_ConfigureReject = 4,
    LPC_TerminateRequest = 5,
    LPC_TerminateAck = 6,
    LPC_CodeReject = 7,
    LPC_ProtocolReject = 8,
    LPC_EchoRequest = 9,
    LPC_EchoReply = 10,
    LPC_DiscardRequest = 11,
    LPC_Identification = 12,
    LPC_TimeRemaining = 13,
    LPC_ResetRequest = 14,
    LPC_ResetReply = 15,
};

// LCP configuration option types.
enum PppLcpOptionType : std::uint32_t {
    CRT_MaxReceiveUnit = 1,
    CRT_AsyncCtrlCharMap = 2,
    CRT_AuthentPrtcl = 3,
    CRT_QualityPrtcl = 4,
    CRT_MagicNumber = 5,
    CRT_LinkQualityMonitoring = 6,
    CRT_ProtocolFieldCmprshn = 7,
    CRT_AddrAndCtrlFieldCmprshn = 8,
    CRT_FcsAlternatives = 9,
    CRT_SelfDescribingPad = 10,
    CRT_NumberedMode = 11,
    CRT_MultilinkProcedure = 12,
    CRT_Callback = 13,
    CRT_ConnectTime = 14,
    CRT_CompoundFrames = 15,
    CRT_NominalDataEncaps = 16,
    CRT_MultilinkMrru = 17,
    CRT_MultilinkShortSeqNum = 18,
    CRT_MultilnkEndpntDscrmntr = 19,
    CRT_Proprietary = 20,
    CRT_DceIdentifier = 21,
};

// IPCP configuration option types.
enum PppIpcpOptionType : std::uint32_t {
    // Numbers 1 to 3 are separate from the LCP options with the same values, so an option type
    // means something only together with the protocol it arrived in.
    IPCP_OPT_IpAddresses = 1,
    IPCP_OPT_IpCompressionPrtcl = 2,
    IPCP_OPT_IpAddress = 3,
    IPCP_OPT_PrimaryDns = 129,
    IPCP_OPT_PrimaryNbns = 130,
    IPCP_OPT_SecondaryDns = 131,
    IPCP_OPT_SecondaryNbns = 132,
};

enum PppChapCode : std::uint32_t {
    CHAP_Challenge = 1,
    CHAP_Response = 2,
    CHAP_Success = 3,
    CHAP_Failure = 4,
};

enum PppPapCode : std::uint32_t {
    PAP_AuthenticateRequest = 1,
    PAP_AuthenticateAck = 2,
    PAP_AuthenticateNak = 3,
};

// Multilink-Endpoint-Discriminator classes.
enum PppMedClass : std::uint32_t {
    MED_NullClass = 0,
    MED_LocallyAssigned = 1,
    MED_IpAddress = 2,
    MED_IeeeMacAddress = 3,
    MED_MagicNumberBlock = 4,
    MED_PsnDirectoryNumber = 5,
};

// Why a packet or frame is invalid (1 = valid).
enum PppPktInvalidReason : std::uint32_t {
    // Success is 1 and not 0, and every failure is non-zero too. A result must be compared with
    // PIR_Valid; used as a plain condition it would be true for failures as well.
    PIR_Valid = 1,
    PIR_LengthFieldTooLong = 2,
    PIR_WrongEmbeddedType = 3,
    PIR_NullOutPointer = 4,
    PIR_BadFcs = 5,
    PIR_FrameTooShort = 6,
    PIR_ExceedsMru = 7,
    PIR_ExceedsMtu = 8,
    PIR_BadAddressControl = 9,
    PIR_UnknownProtocol = 10,
    PIR_LcpCodeNotSupported = 11,
    PIR_ConfigAckMismatch = 12,
    PIR_ConfigNakRejBadId = 13,
    PIR_Layer2NotOpen = 14,
    PIR_NotInNcpPhase = 15,
    PIR_Layer1NotOpen = 16,
    PIR_NotInAuthPhase = 17,
    PIR_ChapCodeNotSupported = 18,
    PIR_ChapValueSizeTooLow = 19,
    PIR_ChapValueSizeTooHigh = 20,
    PIR_ChapLengthTooShort = 21,
    PIR_ChapIdMismatch = 22,
    PIR_PapCodeNotSupported = 23,
    PIR_PapLengthMismatch = 24,
    PIR_PapIdMismatch = 25,
    PIR_PapMessageLengthMismatch = 26,
    PIR_PapLengthTooShort = 27,
    PIR_BadMagicNumber = 28,
    PIR_NoPacketInFrame = 29,
    PIR_TxBufferingFailed = 30,
    PIR_TxEscapingFailed = 31,
    PIR_ImplementationError = 32,
    PIR_AuthNotNegotiated = 33,
    PIR_ConfigAckIgnored = 34,
};

// Why a configuration option is invalid.
enum PppCfgOptInvalidReason : std::uint32_t {
    // Here 0 stands for no fault and 1 is already an error, the reverse of the packet reasons, so
    // the two kinds of reason must not be mixed or passed to each other's text function.
    COIR_None = 0,
    COIR_ExtendsPastEnd = 1,
    COIR_InvalidLength = 2,
    COIR_NotSupported = 3,
    COIR_ValueTooLow = 4,
    COIR_ValueTooHigh = 5,
    COIR_ValueUndefined = 6,
    COIR_Forbidden = 7,
    COIR_AuthMethodUnknown = 8,
    COIR_AuthPrtclNotSupported = 9,
    COIR_ZeroedIpAddress = 10,
    COIR_MustDifferFromLocal = 11,
    COIR_NotEnforcedAuthType = 12,
    COIR_NoAddressToAssign = 13,
    COIR_OneTimePapNakPending = 14,
};

// None of these functions returns null for an unknown number; each gives a literal that can go
// straight into a format string argument.
const char* GetPppPhaseName(std::uint32_t phase);
const char* GetFsaStateName(std::uint32_t state);
const char* GetFsaEventName(std::uint32_t event);
const char* GetLcpCodeName(std::uint32_t code);
const char* GetLcpOptionName(std::uint32_t type);
const char* GetIpcpOptionName(std::uint32_t type);
const char* GetChapCodeName(std::uint32_t code);
const char* GetPapCodeName(std::uint32_t code);
const char* GetMedClassName(std::uint32_t medClass);
const char* GetPppProtocolName(std::uint32_t protocol);
const char* GetPktInvalidReasonText(std::uint32_t reason);
const char* GetCfgOptInvalidReasonText(std::uint32_t reason);
const char* GetPppMsgTypeText(std::uint32_t messageId);

// Only the low 16 bits of the protocol count.
bool IsIpProtocol(std::uint32_t protocol);
// IP, IPCP, PAP and CHAP: the protocols whose frames may use the negotiated compressions and ACCM.
bool IsCarriedProtocol(std::uint32_t protocol);

// Host and network order. All multi-byte PPP fields are in network order.
inline std::uint16_t PppHostToNet16(std::uint32_t value) {
    // Decided at compile time. On a little-endian machine 0x8021 becomes 0x2180, which lies in
    // memory as 80 21, the order of the line; a big-endian machine only drops the upper 16 bits.
    if constexpr (std::endian::native == std::endian::little)
        return static_cast<std::uint16_t>(OxaSwap16(value));
    else
        return static_cast<std::uint16_t>(value);
}
// Swapping two bytes twice restores them, so the same operation serves both directions.
inline std::uint16_t PppNetToHost16(std::uint32_t value) { return PppHostToNet16(value); }
inline std::uint32_t PppHostToNet32(std::uint32_t value) {
    // PppIpConfig holds its addresses in this network form, so a host-order address must pass
    // through here before it is stored there.
    if constexpr (std::endian::native == std::endian::little)
        return OxaSwap32(value);
    else
        return value;
}
inline std::uint32_t PppNetToHost32(std::uint32_t value) { return PppHostToNet32(value); }

// Big-endian fields at a byte position (no alignment needed).
inline std::uint32_t PppReadBE16(const std::uint8_t* p) {
    // Gives a host-order value on any machine, so it must not be converted again: bytes C0 21 give
    // 0xC021. Two readable bytes are required at p.
    return (static_cast<std::uint32_t>(p[0]) << 8) | p[1];
}
inline std::uint32_t PppReadBE32(const std::uint8_t* p) {
    // The casts come before the shifts because a byte is otherwise promoted to signed int, where a
    // top byte of 0x80 or more would be shifted into the sign bit. C0 A8 00 01 gives 0xC0A80001.
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}
inline void PppWriteBE16(std::uint8_t* p, std::uint32_t value) {
    // The casts keep eight bits each, so anything above 16 bits is lost without notice: 0x12345 is
    // written as 23 45.
    p[0] = static_cast<std::uint8_t>(value >> 8);
    p[1] = static_cast<std::uint8_t>(value);
}
inline void PppWriteBE32(std::uint8_t* p, std::uint32_t value) {
    // Takes a host-order value; one already in network order would come out reversed on a
    // little-endian machine. Four writable bytes are required at p, and PppReadBE32 gives the same
    // value back.
    p[0] = static_cast<std::uint8_t>(value >> 24);
    p[1] = static_cast<std::uint8_t>(value >> 16);
    p[2] = static_cast<std::uint8_t>(value >> 8);
    p[3] = static_cast<std::uint8_t>(value);
}
