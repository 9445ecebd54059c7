/*
 * Turns the numbers of the PPP layer into fixed display texts and answers two questions about
 * protocol numbers. Each name function passes its own constant table and fallback text to one
 * shared linear search, so a number without a row still gives a printable string. Message ids are
 * the exception: they are sorted by range, not looked up. Everything returned is a string literal,
 * so a caller may keep the pointer and must not free it. The tables are only read, so the
 * functions need no lock and no set-up call.
 */
#include "OxaBoxPpp/vekPppEnums.h"

#include <cstddef>

namespace {

// One table row. The rows hold plain numbers and not the enumerators of the header, so the
// compiler does not notice when the two drift apart: a changed or added enumerator needs its row
// edited by hand.
struct PppNameRow {
    std::uint32_t number;
    // Handed to callers as it is, without a copy, so it must point to storage that lasts as long
    // as the program, such as a literal.
    const char* text;
};

// Taking the array by reference lets the compiler deduce N, so a table can grow without a separate
// count to maintain. A plain pointer would lose the size and the range loop would not compile.
template <std::size_t N>
const char* Lookup(const PppNameRow (&rows)[N], std::uint32_t number, const char* fallback) {
    // Compares row by row instead of indexing, because numbers may start at 1 or leave gaps. Row
    // order is free; if a number stood twice, the first row would win.
    for (const PppNameRow& row : rows)
        if (row.number == number) return row.text;
    // Reached for any number without a row, so the result is null only if a table or caller
    // supplies null.
    return fallback;
}

// Starts at 1, so a zeroed phase variable shows as the fallback and not as a real phase.
const PppNameRow kPhases[] = {
    {1, "Link-Establishment"}, {2, "Link-Termination"}, {3, "Authentication"}, {4, "Network-Layer"},
};

// The number is part of the text as well as the key, so a renumbered state needs both changed: 9
// gives "9-Opened".
const PppNameRow kStates[] = {
    {0, "0-Initial"},  {1, "1-Starting"}, {2, "2-Closed"},  {3, "3-Stopped"},  {4, "4-Closing"},
    {5, "5-Stopping"}, {6, "6-ReqSent"},  {7, "7-AckRcvd"}, {8, "8-AckSent"}, {9, "9-Opened"},
};

const PppNameRow kEvents[] = {
    {0, "LowerLayerUp"},        {1, "LowerLayerDown"},      {2, "AdminOpen"},
    {3, "AdminClose"},          {4, "Timeout_Over0"},       {5, "Timeout_Expired"},
    {6, "RcvCfgRqst_Good"},     {7, "RcvCfgRqst_Bad"},      {8, "RecvConfigAck"},
    {9, "RecvConfigNak"},       {10, "RcvTerminateRqst"},   {11, "RecvTerminateAck"},
    {12, "RecvUnknownCode"},    {13, "RcvCodeRjct_Prmttd"}, {14, "RcvCodeRjct_Ctstrphc"},
    {15, "RecvEchoRequest"},
};

// Also fits IPCP packets for codes 1 to 7, which mean the same there.
const PppNameRow kLcpCodes[] = {
    {1, "Configure-Request"}, {2, "ConfigureAck"},     {3, "Configure-Nak"},
    {4, "Configure-Reject"},  {5, "Terminate-Request"}, {6, "Terminate-Ack"},
    {7, "Code-Reject"},       {8, "Protocol-Reject"},   {9, "Echo-Request"},
    {10, "Echo-Reply"},       {11, "Discard-Request"},  {12, "Identification"},
    {13, "Time-Remaining"},   {14, "Reset-Request"},    {15, "Reset-Reply"},
};

const PppNameRow kLcpOptions[] = {
    {1, "Maximum-Receive-Unit"},
    {2, "Async-Control-Char-Map"},
    {3, "Authentication-Protocol"},
    {4, "Quality-Protocol"},
    {5, "Magic-Number"},
    {6, "Link-Quality-Monitoring"},
    {7, "Protocol-Field-Compression"},
    {8, "Addrress-and-Control-Field-Compression"},
    {9, "FCS-Alternatives"},
    {10, "Self-Describing-Pad"},
    {11, "Numbered-Mode"},
    {12, "Multilink-Procedure"},
    {13, "Callback"},
    {14, "Connect-Time"},
    {15, "Compound-Frames"},
    {16, "Nominal-Data-Encaps"},
    {17, "Multilink-MRRU"},
    {18, "Multilink-Short-Sequence-Number-Header-Format"},
    {19, "Multilink-Endpoint-Discriminator"},
    {20, "Proprietary"},
    {21, "DCE-Identifier"},
};

// Has a wide gap: 129 is found in the fourth row after 1, 2 and 3 fail to match, while 4 runs
// through the whole table and gives the fallback.
const PppNameRow kIpcpOptions[] = {
    {1, "IP Addresses"},          {2, "IP Compression Protocol"}, {3, "IP Address"},
    {129, "Primary DNS Server"},  {130, "Primary NBNS Server"},   {131, "Secondary DNS Server"},
    {132, "Secondary NBNS Server"},
};

const PppNameRow kChapCodes[] = {{1, "Challenge"}, {2, "Response"}, {3, "Success"}, {4, "Failure"}};

const PppNameRow kPapCodes[] = {{1, "Authenticate"}, {2, "AuthenticateAck"}, {3, "AuthenticateNak"}};

const PppNameRow kMedClasses[] = {
    {0, "Null Class"},
    {1, "Locally Assigned Address"},
    {2, "Internet Protocol (IP) Address"},
    {3, "IEEE 802.1 Globally Assigned MAC Address"},
    {4, "PPP Magic-Number Block"},
    {5, "Public Switched Network Directory Number"},
};

// Keys are 16-bit values, so the lookup must be given a number with its upper half cleared. Zero
// has a row of its own and prints "Invalid", unlike an unlisted number, which prints the fallback.
const PppNameRow kProtocols[] = {
    {0x0000, "Invalid"}, {0x0021, "IP"},  {0x8021, "IPCP"},
    {0xC021, "LCP"},     {0xC023, "PAP"}, {0xC223, "CHAP"},
};

// Reason 26 has no text of its own and prints the fallback.
const PppNameRow kPktReasons[] = {
    {1, "Packet is valid"},
    {2, "Packet-length field length too long (Info field does not physically extend that far)"},
    {3, "Implementation Error: The embedded packet was not the expected type"},
    {4, "Implementation Error: NULL OUT pointer passed"},
    {5, "Frame FCS is invalid"},
    {6, "Frame is too short"},
    {7, "Received frame was too long (exceeds the Maximum Receive Unit)"},
    {8, "Packet too long to transmit (exceeds the Maximum Transmit Unit)"},
    {9, "Frame didn't have correct Address/Control values"},
    {10, "Frame contained unsupported or unknown protocol"},
    {11, "LCP packet type not currently supported"},
    {12, "Incorrect Config-Ack packet received (options did not match ones sent in original "
         "Config-Reqest)"},
    {13, "Incorrect Config-Nak/Reject packet received (ID was invalid)"},
    {14, "Layer 2 was not open"},
    {15, "PPP was not in NCP phase"},
    {16, "Layer 1 was not open"},
    {17, "PPP was not in Authentication phase"},
    {18, "CHAP packet type not currently supported"},
    {19, "CHAP value size too low"},
    {20, "CHAP value size too high (extends beyond length)"},
    {21, "CHAP packet length was shorter than expected minimum"},
    {22, "CHAP packet ID did not match the ID of the Response sent"},
    {23, "PAP packet type not currently supported"},
    {24, "PAP Authenticate packet length mismatch: the combined length of the Peer-ID and "
         "Passwd-Length fields extends beyond the value specified in the length field for the PAP "
         "packet"},
    {25, "PAP packet ID did not match the ID of the Response sent"},
    {27, "PAP packet length was shorter than expected minimum"},
    {28, "LCP Magic Number field received was incorrect"},
    {29, "IMPLEMENTATION ERROR: Could not Get PPP Packet from frame"},
    {30, "An error occurred while attempting to buffer data for transmission"},
    {31, "An error occurred while attempting to escape the transmission data"},
    {32, "An implementation error has caused the problem."},
    {33, "The authentication protocol was not negotiated during LCP negotiation"},
    {34, "The Config-Ack packet is being ignored because PPP is already received an LCP "
         "Configure-Ack"},
};

// Has no row for 0, the value for no reason, so asking for its text gives "Reason UNDEFINED".
const PppNameRow kOptReasons[] = {
    {1, "Option length extends past end of packet"},
    {2, "Invalid option length"},
    {3, "This option is not currently supported"},
    {4, "The option value is too low"},
    {5, "The option value is too high"},
    {6, "The option value is undefined"},
    {7, "Peer has been forbidden to negotiate this option"},
    {8, "Authentication method unknown"},
    {9, "Authentication protocol not currently supported"},
    {10, "Zeroed IP address (dynamic assignment request)"},
    {11, "Peer setting must differ from local setting"},
    {12, "Authentication method is not the currently enforced type"},
    {13, "IP address to be assigned is currently invalid"},
    {14, "One-time PAP Nak pending"},
};

}  // namespace

const char* GetPppPhaseName(std::uint32_t phase) { return Lookup(kPhases, phase, "Phase UNDEFINED"); }
const char* GetFsaStateName(std::uint32_t state) { return Lookup(kStates, state, "State UNDEFINED"); }
const char* GetFsaEventName(std::uint32_t event) {
    return Lookup(kEvents, event, "PPP Event UNDEFINED");
}
// The code is compared in full width. A caller must pass the code byte alone: 0x0101 is not
// reduced to 1 and gives the fallback.
const char* GetLcpCodeName(std::uint32_t code) {
    return Lookup(kLcpCodes, code, "Packet Type Undefined");
}
const char* GetLcpOptionName(std::uint32_t type) {
    return Lookup(kLcpOptions, type, "Config-Req Type UNDEFINED");
}
const char* GetIpcpOptionName(std::uint32_t type) {
    return Lookup(kIpcpOptions, type, "IPCP Config Option UNDEFINED");
}
const char* GetChapCodeName(std::uint32_t code) {
    return Lookup(kChapCodes, code, "CHAP Packet Type UNDEFINED");
}
// PAP shares CHAP's fallback text.
const char* GetPapCodeName(std::uint32_t code) {
    return Lookup(kPapCodes, code, "CHAP Packet Type UNDEFINED");
}
const char* GetMedClassName(std::uint32_t medClass) {
    return Lookup(kMedClasses, medClass, "MED class UNDEFINED");
}
// Masks first, so bits above the 16-bit protocol field cannot spoil the match: 0x00010021 becomes
// 0x0021 and prints "IP".
const char* GetPppProtocolName(std::uint32_t protocol) {
    return Lookup(kProtocols, protocol & 0xFFFFu, "Protocol UNDEFINED");
}
// 1 is a regular row here and reads "Packet is valid", so the text can be printed without testing
// for success first.
const char* GetPktInvalidReasonText(std::uint32_t reason) {
    return Lookup(kPktReasons, reason, "Reason UNDEFINED");
}
const char* GetCfgOptInvalidReasonText(std::uint32_t reason) {
    return Lookup(kOptReasons, reason, "Reason UNDEFINED");
}

const char* GetPppMsgTypeText(std::uint32_t messageId) {
    // Signed comparison: everything from 0x80000000 up to 0x9FFFFFFF is below 0xA0000000.
    const std::int32_t id = static_cast<std::int32_t>(messageId);
    // Both sides are negative here. 0x80000005 is -2147483643, below the limit of -1610612736, so
    // it matches; 0xC0000000 is -1073741824, above the limit, and falls through to the last line.
    if (id < static_cast<std::int32_t>(0xA0000000u)) return "General System Error";
    // The lower bound is positive, so a negative id cannot enter this range or the next one.
    if (id >= 0x20000000 && id <= 0x3FFFFFFF) return "PPP Driver Implementation Error";
    if (id >= 0x40000000 && id <= 0x5FFFFFFF) return "PPP State Machine Error";
    // Takes what no range claims: ids below 0x20000000, those from 0x60000000 to 0x7FFFFFFF, and
    // those from 0xA0000000 up.
    return "VMM_ErrType_XXX constant UNDEFINED";
}

// Matches network-layer data only; IPCP, 0x8021, shares the low byte but not the high one and
// gives false.
bool IsIpProtocol(std::uint32_t protocol) { return (protocol & 0xFFFFu) == PPP_PROTOCOL_IP; }

bool IsCarriedProtocol(std::uint32_t protocol) {
    // LCP is left to the default on purpose of the protocol: its packets must stay readable while
    // the options are still being negotiated, so they go out in the uncompressed default form.
    // 0xC021 therefore gives false, as does any unlisted number.
    switch (protocol & 0xFFFFu) {
        case PPP_PROTOCOL_IP:
        case PPP_PROTOCOL_IPCP:
        case PPP_PROTOCOL_PAP:
        case PPP_PROTOCOL_CHAP: return true;
        default: return false;
    }
}
