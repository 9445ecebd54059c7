/*
 * Turns PPP numbers into text through the lookup functions, asks two predicates about protocol
 * numbers, and pushes integers through the byte order helpers. The first test walks kCases and
 * calls each row's function through a pointer, so a new number or a new table needs only new rows
 * and no new test code. The second test does the same with a small table of its own, and the third
 * works on single values because it has to look at bytes in memory. The tests share only the
 * constant table, so they can run in any order or alone.
 */
#include <gtest/gtest.h>

#include <string>

#include "OxaBoxPpp/vekPppEnums.h"

namespace {

using Lookup = const char* (*)(std::uint32_t);

// One expected answer of one lookup. It is a plain aggregate and the rows fill it by position, so
// the order of the fields is fixed by the rows of kCases. A number in a string's place does not
// compile, but the two strings have the same type and would swap without a message. The pointers
// refer to string literals, which live as long as the program, so nothing is owned or freed here.
struct NameCase {
    // Label for the failure message only. It takes no part in the comparison and nothing ties it
    // to the function beside it, so a copied row needs both changed together.
    const char* table;
    // A plain function pointer lets one loop serve lookups from different tables. It fits only
    // functions that take a std::uint32_t and return const char*; a lookup whose parameter became
    // an enum type would no longer convert, and its rows would stop compiling.
    Lookup lookup;
    // The full 32 bits reach the lookup, which the protocol and message type rows rely on. 0x1C021
    // is expected to give the same text as 0xC021, so the upper half must be ignored there. The
    // message types are expected in blocks of 0x20000000 numbers: 0x20000000 and 0x3FFFFFFF share
    // a text, while 0x40000000 starts the next one. Both ends of each block are listed to catch a
    // limit that is off by one.
    std::uint32_t number;
    // Compared character by character, so case, hyphens, spaces and full stops all count. The
    // state texts even carry their number, as in "9-Opened" for 9. Whoever changes a text in a
    // table has to change its row here as well.
    const char* text;
};

// Every row of every table, and the fallback of each (including the edges of the ranges).
const NameCase kCases[] = {
    {"phase", GetPppPhaseName, 0, "Phase UNDEFINED"},
    {"phase", GetPppPhaseName, 1, "Link-Establishment"},
    {"phase", GetPppPhaseName, 2, "Link-Termination"},
    {"phase", GetPppPhaseName, 3, "Authentication"},
    {"phase", GetPppPhaseName, 4, "Network-Layer"},
    {"phase", GetPppPhaseName, 5, "Phase UNDEFINED"},

    {"state", GetFsaStateName, 0, "0-Initial"},
    {"state", GetFsaStateName, 1, "1-Starting"},
    {"state", GetFsaStateName, 2, "2-Closed"},
    {"state", GetFsaStateName, 3, "3-Stopped"},
    {"state", GetFsaStateName, 4, "4-Closing"},
    {"state", GetFsaStateName, 5, "5-Stopping"},
    {"state", GetFsaStateName, 6, "6-ReqSent"},
    {"state", GetFsaStateName, 7, "7-AckRcvd"},
    {"state", GetFsaStateName, 8, "8-AckSent"},
    {"state", GetFsaStateName, 9, "9-Opened"},
    {"state", GetFsaStateName, 10, "State UNDEFINED"},

    {"event", GetFsaEventName, 0, "LowerLayerUp"},
    {"event", GetFsaEventName, 1, "LowerLayerDown"},
    {"event", GetFsaEventName, 2, "AdminOpen"},
    {"event", GetFsaEventName, 3, "AdminClose"},
    {"event", GetFsaEventName, 4, "Timeout_Over0"},
    {"event", GetFsaEventName, 5, "Timeout_Expired"},
    {"event", GetFsaEventName, 6, "RcvCfgRqst_Good"},
    {"event", GetFsaEventName, 7, "RcvCfgRqst_Bad"},
    {"event", GetFsaEventName, 8, "RecvConfigAck"},
    {"event", GetFsaEventName, 9, "RecvConfigNak"},
    {"event", GetFsaEventName, 10, "RcvTerminateRqst"},
    {"event", GetFsaEventName, 11, "RecvTerminateAck"},
    {"event", GetFsaEventName, 12, "RecvUnknownCode"},
    {"event", GetFsaEventName, 13, "RcvCodeRjct_Prmttd"},
    {"event", GetFsaEventName, 14, "RcvCodeRjct_Ctstrphc"},
    {"event", GetFsaEventName, 15, "RecvEchoRequest"},
    {"event", GetFsaEventName, 16, "PPP Event UNDEFINED"},

    {"lcp code", GetLcpCodeName, 0, "Packet Type Undefined"},
    {"lcp code", GetLcpCodeName, 1, "Configure-Request"},
    {"lcp code", GetLcpCodeName, 2, "ConfigureAck"},
    {"lcp code", GetLcpCodeName, 3, "Configure-Nak"},
    {"lcp code", GetLcpCodeName, 4, "Configure-Reject"},
    {"lcp code", GetLcpCodeName, 5, "Terminate-Request"},
    {"lcp code", GetLcpCodeName, 6, "Terminate-Ack"},
    {"lcp code", GetLcpCodeName, 7, "Code-Reject"},
    {"lcp code", GetLcpCodeName, 8, "Protocol-Reject"},
    {"lcp code", GetLcpCodeName, 9, "Echo-Request"},
    {"lcp code", GetLcpCodeName, 10, "Echo-Reply"},
    {"lcp code", GetLcpCodeName, 11, "Discard-Request"},
    {"lcp code", GetLcpCodeName, 12, "Identification"},
    {"lcp code", GetLcpCodeName, 13, "Time-Remaining"},
    {"lcp code", GetLcpCodeName, 14, "Reset-Request"},
    {"lcp code", GetLcpCodeName, 15, "Reset-Reply"},
    {"lcp code", GetLcpCodeName, 16, "Packet Type Undefined"},

    {"lcp option", GetLcpOptionName, 0, "Config-Req Type UNDEFINED"},
    {"lcp option", GetLcpOptionName, 1, "Maximum-Receive-Unit"},
    {"lcp option", GetLcpOptionName, 2, "Async-Control-Char-Map"},
    {"lcp option", GetLcpOptionName, 3, "Authentication-Protocol"},
    {"lcp option", GetLcpOptionName, 4, "Quality-Protocol"},
    {"lcp option", GetLcpOptionName, 5, "Magic-Number"},
    {"lcp option", GetLcpOptionName, 6, "Link-Quality-Monitoring"},
    {"lcp option", GetLcpOptionName, 7, "Protocol-Field-Compression"},
    {"lcp option", GetLcpOptionName, 8, "Addrress-and-Control-Field-Compression"},
    {"lcp option", GetLcpOptionName, 9, "FCS-Alternatives"},
    {"lcp option", GetLcpOptionName, 10, "Self-Describing-Pad"},
    {"lcp option", GetLcpOptionName, 11, "Numbered-Mode"},
    {"lcp option", GetLcpOptionName, 12, "Multilink-Procedure"},
    {"lcp option", GetLcpOptionName, 13, "Callback"},
    {"lcp option", GetLcpOptionName, 14, "Connect-Time"},
    {"lcp option", GetLcpOptionName, 15, "Compound-Frames"},
    {"lcp option", GetLcpOptionName, 16, "Nominal-Data-Encaps"},
    {"lcp option", GetLcpOptionName, 17, "Multilink-MRRU"},
    {"lcp option", GetLcpOptionName, 18, "Multilink-Short-Sequence-Number-Header-Format"},
    {"lcp option", GetLcpOptionName, 19, "Multilink-Endpoint-Discriminator"},
    {"lcp option", GetLcpOptionName, 20, "Proprietary"},
    {"lcp option", GetLcpOptionName, 21, "DCE-Identifier"},
    {"lcp option", GetLcpOptionName, 22, "Config-Req Type UNDEFINED"},

    {"ipcp option", GetIpcpOptionName, 0, "IPCP Config Option UNDEFINED"},
    {"ipcp option", GetIpcpOptionName, 1, "IP Addresses"},
    {"ipcp option", GetIpcpOptionName, 2, "IP Compression Protocol"},
    {"ipcp option", GetIpcpOptionName, 3, "IP Address"},
    {"ipcp option", GetIpcpOptionName, 4, "IPCP Config Option UNDEFINED"},
    {"ipcp option", GetIpcpOptionName, 128, "IPCP Config Option UNDEFINED"},
    {"ipcp option", GetIpcpOptionName, 129, "Primary DNS Server"},
    {"ipcp option", GetIpcpOptionName, 130, "Primary NBNS Server"},
    {"ipcp option", GetIpcpOptionName, 131, "Secondary DNS Server"},
    {"ipcp option", GetIpcpOptionName, 132, "Secondary NBNS Server"},
    {"ipcp option", GetIpcpOptionName, 133, "IPCP Config Option UNDEFINED"},

    {"chap code", GetChapCodeName, 0, "CHAP Packet Type UNDEFINED"},
    {"chap code", GetChapCodeName, 1, "Challenge"},
    {"chap code", GetChapCodeName, 2, "Response"},
    {"chap code", GetChapCodeName, 3, "Success"},
    {"chap code", GetChapCodeName, 4, "Failure"},
    {"chap code", GetChapCodeName, 5, "CHAP Packet Type UNDEFINED"},

    {"pap code", GetPapCodeName, 0, "CHAP Packet Type UNDEFINED"},
    {"pap code", GetPapCodeName, 1, "Authenticate"},
    {"pap code", GetPapCodeName, 2, "AuthenticateAck"},
    {"pap code", GetPapCodeName, 3, "AuthenticateNak"},
    {"pap code", GetPapCodeName, 4, "CHAP Packet Type UNDEFINED"},

    {"med class", GetMedClassName, 0, "Null Class"},
    {"med class", GetMedClassName, 1, "Locally Assigned Address"},
    {"med class", GetMedClassName, 2, "Internet Protocol (IP) Address"},
    {"med class", GetMedClassName, 3, "IEEE 802.1 Globally Assigned MAC Address"},
    {"med class", GetMedClassName, 4, "PPP Magic-Number Block"},
    {"med class", GetMedClassName, 5, "Public Switched Network Directory Number"},
    {"med class", GetMedClassName, 6, "MED class UNDEFINED"},

    {"protocol", GetPppProtocolName, 0x0000, "Invalid"},
    {"protocol", GetPppProtocolName, 0x0021, "IP"},
    {"protocol", GetPppProtocolName, 0x8021, "IPCP"},
    {"protocol", GetPppProtocolName, 0xC021, "LCP"},
    {"protocol", GetPppProtocolName, 0xC023, "PAP"},
    {"protocol", GetPppProtocolName, 0xC223, "CHAP"},
    {"protocol", GetPppProtocolName, 0x80FD, "Protocol UNDEFINED"},
    {"protocol", GetPppProtocolName, 0x1C021, "LCP"},
    {"protocol", GetPppProtocolName, 0xFFFF0021, "IP"},

    {"packet reason", GetPktInvalidReasonText, 0, "Reason UNDEFINED"},
    {"packet reason", GetPktInvalidReasonText, 1, "Packet is valid"},
    {"packet reason", GetPktInvalidReasonText, 2, "Packet-length field length too long (Info field does not physically extend that far)"},
    {"packet reason", GetPktInvalidReasonText, 3, "Implementation Error: The embedded packet was not the expected type"},
    {"packet reason", GetPktInvalidReasonText, 4, "Implementation Error: NULL OUT pointer passed"},
    {"packet reason", GetPktInvalidReasonText, 5, "Frame FCS is invalid"},
    {"packet reason", GetPktInvalidReasonText, 6, "Frame is too short"},
    {"packet reason", GetPktInvalidReasonText, 7, "Received frame was too long (exceeds the Maximum Receive Unit)"},
    {"packet reason", GetPktInvalidReasonText, 8, "Packet too long to transmit (exceeds the Maximum Transmit Unit)"},
    {"packet reason", GetPktInvalidReasonText, 9, "Frame didn't have correct Address/Control values"},
    {"packet reason", GetPktInvalidReasonText, 10, "Frame contained unsupported or unknown protocol"},
    {"packet reason", GetPktInvalidReasonText, 11, "LCP packet type not currently supported"},
    {"packet reason", GetPktInvalidReasonText, 12, "Incorrect Config-Ack packet received (options did not match ones sent in original Config-Reqest)"},
    {"packet reason", GetPktInvalidReasonText, 13, "Incorrect Config-Nak/Reject packet received (ID was invalid)"},
    {"packet reason", GetPktInvalidReasonText, 14, "Layer 2 was not open"},
    {"packet reason", GetPktInvalidReasonText, 15, "PPP was not in NCP phase"},
    {"packet reason", GetPktInvalidReasonText, 16, "Layer 1 was not open"},
    {"packet reason", GetPktInvalidReasonText, 17, "PPP was not in Authentication phase"},
    {"packet reason", GetPktInvalidReasonText, 18, "CHAP packet type not currently supported"},
    {"packet reason", GetPktInvalidReasonText, 19, "CHAP value size too low"},
    {"packet reason", GetPktInvalidReasonText, 20, "CHAP value size too high (extends beyond length)"},
    {"packet reason", GetPktInvalidReasonText, 21, "CHAP packet length was shorter than expected minimum"},
    {"packet reason", GetPktInvalidReasonText, 22, "CHAP packet ID did not match the ID of the Response sent"},
    {"packet reason", GetPktInvalidReasonText, 23, "PAP packet type not currently supported"},
    {"packet reason", GetPktInvalidReasonText, 24, "PAP Authenticate packet length mismatch: the combined length of the Peer-ID and Passwd-Length fields extends beyond the value specified in the length field for the PAP packet"},
    {"packet reason", GetPktInvalidReasonText, 25, "PAP packet ID did not match the ID of the Response sent"},
    {"packet reason", GetPktInvalidReasonText, 26, "Reason UNDEFINED"},
    {"packet reason", GetPktInvalidReasonText, 27, "PAP packet length was shorter than expected minimum"},
    {"packet reason", GetPktInvalidReasonText, 28, "LCP Magic Number field received was incorrect"},
    {"packet reason", GetPktInvalidReasonText, 29, "IMPLEMENTATION ERROR: Could not Get PPP Packet from frame"},
    {"packet reason", GetPktInvalidReasonText, 30, "An error occurred while attempting to buffer data for transmission"},
    {"packet reason", GetPktInvalidReasonText, 31, "An error occurred while attempting to escape the transmission data"},
    {"packet reason", GetPktInvalidReasonText, 32, "An implementation error has caused the problem."},
    {"packet reason", GetPktInvalidReasonText, 33, "The authentication protocol was not negotiated during LCP negotiation"},
    {"packet reason", GetPktInvalidReasonText, 34, "The Config-Ack packet is being ignored because PPP is already received an LCP Configure-Ack"},
    {"packet reason", GetPktInvalidReasonText, 35, "Reason UNDEFINED"},

    {"option reason", GetCfgOptInvalidReasonText, 0, "Reason UNDEFINED"},
    {"option reason", GetCfgOptInvalidReasonText, 1, "Option length extends past end of packet"},
    {"option reason", GetCfgOptInvalidReasonText, 2, "Invalid option length"},
    {"option reason", GetCfgOptInvalidReasonText, 3, "This option is not currently supported"},
    {"option reason", GetCfgOptInvalidReasonText, 4, "The option value is too low"},
    {"option reason", GetCfgOptInvalidReasonText, 5, "The option value is too high"},
    {"option reason", GetCfgOptInvalidReasonText, 6, "The option value is undefined"},
    {"option reason", GetCfgOptInvalidReasonText, 7, "Peer has been forbidden to negotiate this option"},
    {"option reason", GetCfgOptInvalidReasonText, 8, "Authentication method unknown"},
    {"option reason", GetCfgOptInvalidReasonText, 9, "Authentication protocol not currently supported"},
    {"option reason", GetCfgOptInvalidReasonText, 10, "Zeroed IP address (dynamic assignment request)"},
    {"option reason", GetCfgOptInvalidReasonText, 11, "Peer setting must differ from local setting"},
    {"option reason", GetCfgOptInvalidReasonText, 12, "Authentication method is not the currently enforced type"},
    {"option reason", GetCfgOptInvalidReasonText, 13, "IP address to be assigned is currently invalid"},
    {"option reason", GetCfgOptInvalidReasonText, 14, "One-time PAP Nak pending"},
    {"option reason", GetCfgOptInvalidReasonText, 15, "Reason UNDEFINED"},

    {"message type", GetPppMsgTypeText, 0x00000000, "VMM_ErrType_XXX constant UNDEFINED"},
    {"message type", GetPppMsgTypeText, 0x1FFFFFFF, "VMM_ErrType_XXX constant UNDEFINED"},
    {"message type", GetPppMsgTypeText, 0x20000000, "PPP Driver Implementation Error"},
    {"message type", GetPppMsgTypeText, 0x3FFFFFFF, "PPP Driver Implementation Error"},
    {"message type", GetPppMsgTypeText, 0x40000000, "PPP State Machine Error"},
    {"message type", GetPppMsgTypeText, 0x5FFFFFFF, "PPP State Machine Error"},
    {"message type", GetPppMsgTypeText, 0x60000000, "VMM_ErrType_XXX constant UNDEFINED"},
    {"message type", GetPppMsgTypeText, 0x7FFFFFFF, "VMM_ErrType_XXX constant UNDEFINED"},
    {"message type", GetPppMsgTypeText, 0x80000000, "General System Error"},
    {"message type", GetPppMsgTypeText, 0x9FFFFFFF, "General System Error"},
    {"message type", GetPppMsgTypeText, 0xA0000000, "VMM_ErrType_XXX constant UNDEFINED"},
    {"message type", GetPppMsgTypeText, 0xFFFFFFFF, "VMM_ErrType_XXX constant UNDEFINED"},
};

// Uses EXPECT rather than ASSERT, so one wrong text does not hide the rows after it, and a single
// run reports every mismatch. EXPECT_STREQ compares the characters and not the pointers, and it
// counts a null result as different from a text instead of reading through it.
TEST(PppEnums, EveryTextAndFallback) {
    // The label and the number are the only way to tell which row failed, since all rows share one
    // assertion. The number is printed in hexadecimal without a prefix: packet reason 26 appears
    // as 1a, and state 10 as a. The protocol numbers then read as they are written in the table.
    for (const NameCase& c : kCases)
        EXPECT_STREQ(c.lookup(c.number), c.text) << c.table << " " << std::hex << c.number;
}

// Pairs plain protocol numbers with the same numbers under a non-zero upper half, and expects
// equal answers for both. 0x10021 must count as 0x0021 and 0xABCD8021 as 0x8021, while 0x1C021
// must be refused just like 0xC021.
TEST(PppEnums, ProtocolPredicatesLookOnlyAtTheLow16Bits) {
    // Each row holds one number and the answers of both predicates, so the two are checked against
    // the same input and their difference can be read off a single line.
    struct {
        // Wider than a protocol number on the line, which has 16 bits; the spare upper half is
        // what the last rows fill with noise.
        std::uint32_t protocol;
        // True only where the low half is 0x0021. 0x8021 shares the low byte 0x21 but has to give
        // false, so comparing one byte would not be enough.
        bool ip;
        // The wider of the two answers: it holds for 0x0021, 0x8021, 0xC023 and 0xC223. LCP
        // (0xC021) is not among them, nor is zero. 0x0023 is a near miss, one bit away from 0x0021
        // and with the low byte of 0xC023, and must be false too.
        bool carried;
    } cases[] = {
        {0x0021, true, true},   {0x8021, false, true},   {0xC023, false, true},  {0xC223, false, true},
        {0xC021, false, false}, {0x0000, false, false},  {0x0023, false, false}, {0x10021, true, true},
        {0xABCD8021, false, true}, {0x1C021, false, false},
    };
    // A failed check does not end the loop, so the remaining numbers are still tried and the
    // printed number tells the rows apart.
    for (const auto& c : cases) {
        // The row for 0x10021 fails here if the predicate compares all 32 bits, because 0x10021 is
        // not equal to 0x21 until the upper half is masked off.
        EXPECT_EQ(IsIpProtocol(c.protocol), c.ip) << std::hex << c.protocol;
        // In these rows a number that is IP is also carried, but not the other way round: 0x8021
        // gives false above and true here.
        EXPECT_EQ(IsCarriedProtocol(c.protocol), c.carried) << std::hex << c.protocol;
    }
}

// Looks at the converted integers as bytes in memory, because the value alone depends on the host.
// The test therefore holds on little-endian and big-endian machines alike, where a comparison with
// a swapped constant would hold on one of them only.
TEST(PppEnums, ByteOrderPutsTheHighByteFirstOnTheWire) {
    // The two bytes differ, so a missing swap shows. On a little-endian host the integer becomes
    // 0x3412, which lies in memory as 12 34.
    const std::uint16_t n16 = PppHostToNet16(0x1234);
    // Four different bytes, so that each one can be recognised by its value after the conversion.
    // A little-endian host holds the result as 0x44332211.
    const std::uint32_t n32 = PppHostToNet32(0x11223344);
    // Reading an object through a pointer to unsigned bytes is allowed by the aliasing rules and
    // shows the order in which the bytes would be sent.
    const auto* b16 = reinterpret_cast<const std::uint8_t*>(&n16);
    const auto* b32 = reinterpret_cast<const std::uint8_t*>(&n32);
    EXPECT_EQ(b16[0], 0x12);
    EXPECT_EQ(b16[1], 0x34);
    // The highest byte has to come first and the lowest last. Swapping only within each 16-bit
    // half would put 0x22 or 0x33 here.
    EXPECT_EQ(b32[0], 0x11);
    EXPECT_EQ(b32[3], 0x44);
    // Converting back must restore the host value, whether the host had to swap or not.
    EXPECT_EQ(PppNetToHost16(n16), 0x1234u);
    EXPECT_EQ(PppNetToHost32(n32), 0x11223344u);
    // Room for exactly the four bytes that the write below stores. It needs no initial value
    // because both reads come after that write.
    std::uint8_t wire[4];
    // Stores C0 A8 00 01 in this order, whatever the byte order of the host is.
    PppWriteBE32(wire, 0xC0A80001);
    EXPECT_EQ(PppReadBE32(wire), 0xC0A80001u);
    // A 16-bit read at the same address takes the first two bytes, C0 and A8, and so gives the
    // upper half of the 32-bit value. It would give 0x0001 if the writer had put the low half
    // first.
    EXPECT_EQ(PppReadBE16(wire), 0xC0A8u);
}

}  // namespace
