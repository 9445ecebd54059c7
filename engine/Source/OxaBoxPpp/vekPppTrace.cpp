/*
 * Writes a PPP frame to the diagnostic log as readable text: a headline, then indented detail
 * lines. TraceFrame is the entry. It takes the log kind from the driver's role, chooses a decoder
 * by the packet's protocol and hands that kind on, so headline and details land in the same place.
 * Configure packets of LCP and IPCP go through the option walker; other LCP codes, PAP and CHAP
 * have decoders of their own. Bytes from the peer are first turned into printable or hexadecimal
 * text in a fixed local buffer. The packet's validity is checked last and may add a warning.
 */
#include "OxaBoxPpp/vekPppTrace.h"

#include <cstdio>

#include "OxaBoxPpp/vekPppFrame.h"
#include "oxaLog.h"
#include "oxaNames.h"
#include "oxaPlatform.h"

namespace {

// Neither the length nor the content of a secret is shown.
constexpr const char* kHiddenSecret = "********";

// Peer-chosen text, with anything that is not printable shown as '.', so that it cannot break
// or forge log lines.
void Printable(const std::uint8_t* bytes, std::uint32_t length, char* out, std::size_t size) {
    // The size must be at least 1, because the terminator is written even when no byte is copied.
    std::size_t o = 0;
    // Stops one short of the size to leave room for the terminator, so a 1024-byte buffer takes at
    // most 1023 characters and the rest is dropped. A null pointer gives an empty text.
    for (std::uint32_t i = 0; bytes && i < length && o + 1 < size; ++i)
        out[o++] = (bytes[i] >= 0x20 && bytes[i] < 0x7F) ? static_cast<char>(bytes[i]) : '.';
    out[o] = '\0';
}

// Bytes as hexadecimal pairs.
void Hex(const std::uint8_t* bytes, std::uint32_t length, char* out, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::size_t o = 0;
    // A further byte needs up to three characters, a space and two digits, plus the terminator.
    // The bytes 0A FF become "0a ff"; a 1024-byte buffer holds 341 bytes (1022 characters), and
    // longer input is cut at a whole byte.
    for (std::uint32_t i = 0; bytes && i < length && o + 3 < size; ++i) {
        if (i) out[o++] = ' ';
        out[o++] = digits[bytes[i] >> 4];
        out[o++] = digits[bytes[i] & 0x0F];
    }
    out[o] = '\0';
}

// Builds the log format at run time: the label goes in first, and the doubled percent signs
// survive as %u and %X for the second formatting. The label therefore must not contain a percent
// sign, and must be short enough for the 64-byte format. "Name-Size" with 5 logs "Name-Size = 5
// (0x5)".
void TraceLengthField(std::uint32_t kind, const char* label, std::uint32_t value) {
    char format[64];
    std::snprintf(format, sizeof format, "     %s = %%u (0x%%X)", label);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    OXA_LOG_KIND(kind, 0, format, value, value);
#pragma GCC diagnostic pop
}

// Splits on the code alone: an Authenticate-Request carries a peer name and a password, and any
// other code is shown as a message with its length.
void TracePap(std::uint32_t kind, CPppPapPkt* pap) {
    char text[1024];
    if (pap->GetPdlPktCodeField() == PAP_AuthenticateRequest) {
        const std::uint32_t peerLength = pap->GetPeerIdLength();
        Printable(pap->GetPeerId(), peerLength, text, sizeof text);
        OXA_LOG_KIND(kind, 0, "     Peer-ID length = %u (0x%X)", peerLength, peerLength);
        // The length field may exceed what the buffer holds. The precision is then larger than the
        // text, and the terminator written by Printable ends the output: a length of 2000 would
        // print 1023 characters.
        OXA_LOG_KIND(kind, 0, "     Peer-ID = '%.*s'", static_cast<int>(peerLength), text);
        // The password is not even fetched from the packet, so neither its bytes nor its length
        // can slip into the text.
        OXA_LOG_KIND(kind, 0, "     Password = '%s'", kHiddenSecret);
    } else {
        const std::uint32_t length = pap->GetPapMessageLength();
        Printable(pap->GetPapMessage(), length, text, sizeof text);
        OXA_LOG_KIND(kind, 0, "     Message-Size = %u (0x%X)", length, length);
        OXA_LOG_KIND(kind, 0, "     Message = '%.*s'", static_cast<int>(length), text);
    }
}

// Challenge and Response share one layout, a sized value followed by a name, while Success and
// Failure carry just a message. Other codes add nothing to the headline that TraceFrame has
// already written.
void TraceChap(std::uint32_t kind, CVekPppChapPkt* chap) {
    char text[1024];
    const std::uint32_t code = chap->GetPdlPktCodeField();
    if (code == CHAP_Challenge || code == CHAP_Response) {
        std::uint32_t valueSize = 0;
        // The getter also reports how many bytes it found, and the hexadecimal dump relies on that
        // count as its bound.
        const std::uint8_t* value = chap->GetChapValue(&valueSize);
        TraceLengthField(kind, "Value-Size", chap->GetChapValueSize());
        // A Response value is derived from the secret: it is not shown.
        if (code == CHAP_Response)
            OXA_LOG_KIND(kind, 0, "     Value = '%s'", kHiddenSecret);
        else {
            // A challenge travels in the open and is not secret, so its bytes may be shown. The
            // text buffer is used again for the name below, which is why the value must be logged
            // before that.
            Hex(value, valueSize, text, sizeof text);
            OXA_LOG_KIND(kind, 0, "     Value = '%s'", text);
        }
        std::uint32_t nameLength = 0;
        const std::uint8_t* name = chap->GetChapName(&nameLength);
        Printable(name, nameLength, text, sizeof text);
        TraceLengthField(kind, "Name-Size", nameLength);
        OXA_LOG_KIND(kind, 0, "     Name = '%.*s'", static_cast<int>(nameLength), text);
    } else if (code == CHAP_Success || code == CHAP_Failure) {
        std::uint32_t length = 0;
        const std::uint8_t* message = chap->GetChapMessage(&length);
        Printable(message, length, text, sizeof text);
        TraceLengthField(kind, "Message-Size", length);
        OXA_LOG_KIND(kind, 0, "     Message = '%.*s'", static_cast<int>(length), text);
    }
}

// Details for LCP codes other than the Configure group, which TraceOptions handles. Sizes are
// worked out from the effective length by taking off the fixed fields, with 0 when the packet is
// too short, so the unsigned subtraction cannot wrap.
void TraceLcpCode(std::uint32_t kind, CVekPppCfgOptsPktBase* packet) {
    const std::uint32_t length = packet->GetEffectiveLength();
    switch (packet->GetPdlPktCodeField()) {
        case LPC_CodeReject:
            // The four bytes taken off are the LCP header: code, identifier and a two-byte length.
            // A length of 20 means 16 bytes of rejected packet.
            OXA_LOG_KIND(kind, 0, "     Rejected packet = %lu bytes", static_cast<unsigned long>(length > 4 ? length - 4 : 0));
            break;
        case LPC_ProtocolReject:
            OXA_LOG_KIND(kind, 0, "     Rejected protocol = 0x%.4X", packet->GetWordAt4());
            // Besides the header, the two-byte rejected protocol number comes before the copied
            // information, hence 6.
            OXA_LOG_KIND(kind, 0, "     Rejected info = %lu bytes", static_cast<unsigned long>(length > 6 ? length - 6 : 0));
            break;
        case LPC_EchoRequest:
        case LPC_EchoReply:
            OXA_LOG_KIND(kind, 0, "     Magic number = 0x%.8X", packet->GetMagicNumber());
            // Header and magic number take 8 bytes, so an echo of length 12 carries 4 bytes of
            // data and one of length 8 carries none.
            OXA_LOG_KIND(kind, 0, "     Data = %lu bytes", static_cast<unsigned long>(length > 8 ? length - 8 : 0));
            break;
        case LPC_Identification: {
            std::uint32_t n = 0;
            // The message is whatever follows the magic number; its length comes back in n and
            // bounds both the conversion and the output.
            const std::uint8_t* message = packet->GetDataAfterMagic(&n);
            char text[1024];
            Printable(message, n, text, sizeof text);
            OXA_LOG_KIND(kind, 0, "     Magic number = 0x%.8X", packet->GetMagicNumber());
            OXA_LOG_KIND(kind, 0, "     Message = %.*s", static_cast<int>(n), text);
            break;
        }
        // Codes without a case here have nothing beyond the headline to show.
        default: break;
    }
}

// Logs the options of a Configure packet in order. The lcp flag decides both the name table and
// the class that each option is cast to, so it must match the protocol of the packet: the same
// type number means different things in LCP and IPCP.
void TraceOptions(std::uint32_t kind, CVekPppCfgOptsPktBase* packet, bool lcp) {
    CPppConfigPktBase* list = packet->GetConfigPkt();
    // Must come before the loop, which takes the number of options and the options themselves from
    // this list.
    packet->GetConfigOptionData(list);
    char text[1024];
    for (std::uint32_t i = 0; i < list->GetActiveCount(); ++i) {
        CPppCfgOptBase* option = list->GetOption(static_cast<int>(i));
        if (!option) break;
        const std::uint32_t type = option->GetOptionType();
        const std::uint32_t length = option->GetOptionLength();
        // The printed number counts from 1, while the list index counts from 0.
        OXA_LOG_KIND(kind, 0, "     Option %d = %s%s", static_cast<int>(i + 1),
                     lcp ? GetLcpOptionName(type) : GetIpcpOptionName(type), option->IsInvalid() ? " [INVALID]" : "");
        OXA_LOG_KIND(kind, 0, "          Length = %d (0x%X)", static_cast<int>(length), length);
        // The value of a malformed option is not read, since its length does not fit its type. The
        // option still gets its type and length lines above and, if marked invalid, its reason
        // below.
        if (!option->IsMalformed()) {
            if (lcp) {
                auto* o = static_cast<CPppLcpCfgOpt*>(option);
                switch (type) {
                    case CRT_MaxReceiveUnit:
                        OXA_LOG_KIND(kind, 0, "          MRU = %d bytes (0x%.4X)", static_cast<int>(o->GetOption_Mru()),
                                     o->GetOption_Mru());
                        break;
                    case CRT_AsyncCtrlCharMap:
                        OXA_LOG_KIND(kind, 0, "          ACCM = 0x%.8X", o->GetOption_Accm());
                        break;
                    case CRT_AuthentPrtcl: {
                        std::uint8_t data[CPppCfgOptBase::MaxAuthentPrtclData + 4];
                        // Goes in as the room in the buffer and comes back as the number of data
                        // bytes, which then bounds the hexadecimal text.
                        std::uint32_t count = sizeof data;
                        const std::uint32_t protocol = o->GetOption_AuthentPrtcl(data, &count);
                        Hex(data, count, text, sizeof text);
                        OXA_LOG_KIND(kind, 0, "          Authentication Protocol = %s", GetPppProtocolName(protocol));
                        OXA_LOG_KIND(kind, 0, "          Data = '%s'", text);
                        break;
                    }
                    case CRT_MagicNumber:
                        OXA_LOG_KIND(kind, 0, "          Magic Number = 0x%.8X", o->GetOption_MagicNumber());
                        break;
                    case CRT_ProtocolFieldCmprshn:
                    // These two options are mere flags without a value. The empty case keeps them
                    // from being logged as unknown.
                    case CRT_AddrAndCtrlFieldCmprshn: break;
                    case CRT_MultilnkEndpntDscrmntr: {
                        std::uint8_t address[CPppCfgOptBase::MaxMedAddress];
                        // Here the count is output alone; the buffer has the largest address size
                        // that the option class allows.
                        std::uint32_t count = 0;
                        const std::uint32_t medClass = o->GetOption_MultilnkEndpntDscrmntr(address, &count);
                        Hex(address, count, text, sizeof text);
                        OXA_LOG_KIND(kind, 0, "          Class = %s", GetMedClassName(medClass));
                        OXA_LOG_KIND(kind, 0, "          Address = '%s'", text);
                        break;
                    }
                    default: OXA_LOG_KIND(kind, 0, "          Option is unknown or unsupported"); break;
                }
            } else {
                auto* o = static_cast<CPppIpcpCfgOpt*>(option);
                // Read before the type is known, and used by the three address options alone; an
                // unknown type ignores it.
                const std::uint32_t address = o->GetOption_Address();
                char dotted[16];
                OxaFormatIPAddress(address, dotted);
                const unsigned long hex = static_cast<unsigned long>(PppNetToHost32(address));
                switch (type) {
                    case IPCP_OPT_IpAddress: OXA_LOG_KIND(kind, 0, "          IP Address = %s (0x%.8lX)", dotted, hex); break;
                    case IPCP_OPT_PrimaryDns: OXA_LOG_KIND(kind, 0, "          Primary DNS = %s (0x%.8lX)", dotted, hex); break;
                    case IPCP_OPT_SecondaryDns:
                        OXA_LOG_KIND(kind, 0, "          Secondary DNS = %s (0x%.8lX)", dotted, hex);
                        break;
                    default: OXA_LOG_KIND(kind, 0, "          Option is unknown or unsupported"); break;
                }
            }
        }
        if (option->IsInvalid())
            OXA_LOG_KIND(kind, 0, "          Reason option is invalid = %s", GetCfgOptInvalidReasonText(option->GetInvalidReason()));
    }
}

}  // namespace

// The frame must belong to a queue that is attached to a driver, because the queue gives the name
// and the driver gives the role for the log.
void TraceFrame(CVekPppFrame* frame) {
    // Leaving here also skips the validity warning at the end, so that warning too depends on the
    // debug key.
    if (!frame || !OxaIsDebugKeyOn()) return;
    CVekPppFrameQ* queue = frame->GetParentQ();
    CVekPppDriverBase* driver = queue->GetPppDriverAttachedTo();
    const std::uint32_t kind = driver->RoleKind();
    CVekPppPkt* packet = frame->GetPppPacket(0);
    if (!packet) {
        OXA_CRITICAL("IMPLEMENTATION ERROR: GetPppPacket(). Investigate and fix");
        return;
    }
    const unsigned long number = frame->GetSequenceNumber();
    const std::uint32_t protocol = packet->TypeOfEncapsulatedPacket();
    // A protocol of 0 means the packet has no type this code knows. The number in the frame itself
    // then gives the name, while the switch below still takes its default branch.
    const char* protocolName = GetPppProtocolName(protocol ? protocol : frame->GetProtocol());
    const std::uint32_t code = packet->GetPdlPktCodeField();
    const std::uint32_t id = packet->GetPdlPktIdentifier();
    const std::uint32_t length = packet->GetPdlPktLength();

    switch (protocol) {
        case PPP_PROTOCOL_LCP:
        case PPP_PROTOCOL_IPCP: {
            OXA_LOG_KIND(kind, 0, "%s frame %lu = %s %s  (id = %u, length = %u)", queue->GetQueueName(), number,
                         protocolName, GetLcpCodeName(code), id, length);
            // The protocol number is what vouches for the packet's class in this cast and in those
            // for PAP and CHAP below.
            auto* view = static_cast<CVekPppCfgOptsPktBase*>(packet);
            // A range test that needs the four Configure codes to be consecutive. IPCP packets
            // with other codes, such as a terminate request, get the headline alone.
            if (code >= LPC_ConfigureRequest && code <= LPC_ConfigureReject)
                TraceOptions(kind, view, protocol == PPP_PROTOCOL_LCP);
            else if (protocol == PPP_PROTOCOL_LCP)
                TraceLcpCode(kind, view);
            break;
        }
        case PPP_PROTOCOL_PAP:
            OXA_LOG_KIND(kind, 0, "%s frame %lu = %s %s  (id = %u, length = %u)", queue->GetQueueName(), number,
                         protocolName, GetPapCodeName(code), id, length);
            TracePap(kind, static_cast<CPppPapPkt*>(packet));
            break;
        case PPP_PROTOCOL_CHAP:
            OXA_LOG_KIND(kind, 0, "%s frame %lu = %s %s  (id = %u, length = %u)", queue->GetQueueName(), number,
                         protocolName, GetChapCodeName(code), id, length);
            TraceChap(kind, static_cast<CVekPppChapPkt*>(packet));
            break;
        // An IP packet gets a single line; its contents are not logged.
        case PPP_PROTOCOL_IP: OXA_LOG_KIND(kind, 0, "%s frame %lu = %s", queue->GetQueueName(), number, protocolName); break;
        default:
            // Shows the number from the frame, since the packet's own protocol value may be 0
            // here.
            OXA_LOG_KIND(kind, 0, "     Frame %lu is invalid: unknown protocol (0x%.4X)", number, frame->GetProtocol());
            break;
    }
    std::uint32_t reason = PIR_Valid;
    // Comes after the decoding, so a frame that fails the check still shows what it contained,
    // followed by the reason.
    if (!packet->PacketIsValid(&reason))
        OXA_WARNING("%-10s => Frame %lu (%s) is invalid because: %s", driver->RoleText(), number, protocolName,
                    GetPktInvalidReasonText(reason));
}
