/*
 * Inspects IP packets on their way through the conduit, drops unwanted ones and lowers the MSS in
 * TCP SYN packets. Packets going down enter through Write and those coming up through
 * Notification; both call Filter, whose true result means drop. Filter locates the IP header,
 * clamps the MSS, then applies the address, broadcast, NetBIOS and DHCP rules set through
 * properties. A packet that passes upward is held in m_pending while the box above fetches it with
 * Read or ReadPtr. Open rearms the one-time notice that IP is flowing, and Close clears the local
 * address.
 */
#include "oxaBoxIPFilter.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "oxaConduit.h"
#include "oxaCore.h"
#include "oxaLog.h"
#include "oxaNames.h"

OXA_BOX_FACTORY(OXABoxType_IPFilter, OXABoxIPFilter);

namespace {

// The MTU values SetProperty accepts, both ends included.
constexpr std::uint32_t kMinMtu = 576;
constexpr std::uint32_t kMaxMtu = 1500;
constexpr std::uint32_t kIpHeaderAndTcp = 40;  // MTU - MSS
constexpr std::uint8_t kProtocolIcmp = 1;
constexpr std::uint8_t kProtocolTcp = 6;
constexpr std::uint8_t kProtocolUdp = 17;
constexpr std::uint8_t kTcpSyn = 0x02;
constexpr std::uint8_t kPppProtocolIp = 0x21;

unsigned long Address(const void* p) { return static_cast<unsigned long>(reinterpret_cast<OxaInt>(p)); }

// Network byte order, read bytewise so that the pointer needs no alignment.
std::uint32_t Get16(const std::uint8_t* p) { return static_cast<std::uint32_t>(p[0]) << 8 | p[1]; }
std::uint32_t Get32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
// An address as it lies in the packet, the first octet in the lowest byte.
std::uint32_t GetAddress(const std::uint8_t* p) {
    std::uint32_t address = 0;
    std::memcpy(&address, p, sizeof address);
    return address;
}

// The header length the IP header gives, when it lies within the packet; else the 20 bytes of
// a header without options.
std::uint32_t HeaderLength(const std::uint8_t* ip, std::uint32_t length) {
    const std::uint32_t ihl = (ip[0] & 0x0Fu) * 4u;
    // A first byte of 0x46 gives 24. With 0x4F in a 40-byte packet the header would be 60 bytes
    // long, so 20 is used instead.
    return ihl >= 20 && ihl <= length ? ihl : 20;
}

// The mask covers the more-fragments bit and the 13-bit offset but leaves out don't-fragment:
// 0x4000 is no fragment, 0x2000 is one.
bool IsFragment(const std::uint8_t* ip) { return (Get16(ip + 6) & 0x3FFFu) != 0; }
// True for a whole packet as well as for the first fragment, the two cases in which the transport
// header with its ports is present.
bool IsFirstPart(const std::uint8_t* ip) { return (Get16(ip + 6) & 0x1FFFu) == 0; }

bool IsNetbiosPort(std::uint32_t port) { return port >= 137 && port <= 139; }

const char* Dotted(char* text, const std::uint8_t* p) {
    std::snprintf(text, 16, "%d.%d.%d.%d", p[0], p[1], p[2], p[3]);
    return text;
}

}  // namespace

// The MTU row exposes a member that holds the MSS, so GetProperty and SetProperty handle that
// property themselves and leave the others to the base class.
const OXAPropertyRow OXABoxIPFilter::kPropertyTable[] = {
    {OXAProperty_IPFilterMTU, OXAAccess_Always, OxaIntegerMember<&OXABoxIPFilter::m_mssLimit>(), {}, {}},
    OxaIntegerProperty<&OXABoxIPFilter::m_syncPpp>(OXAProperty_IPFilterSyncPPP, OXAAccess_Always),
    OxaIntegerProperty<&OXABoxIPFilter::m_localIp>(OXAProperty_IPFilterLocalIP, OXAAccess_Always),
    OxaIntegerProperty<&OXABoxIPFilter::m_broadcast>(OXAProperty_IPFilterBroadcast, OXAAccess_Always),
    OxaIntegerProperty<&OXABoxIPFilter::m_netbios>(OXAProperty_IPFilterNetbios, OXAAccess_Always),
    OxaIntegerProperty<&OXABoxIPFilter::m_dhcp>(OXAProperty_IPFilterDHCP, OXAAccess_Always),
    OxaEndOfProperties,
};

OXAPropertyHierarchy OXABoxIPFilter::ClassSearchHierarchy() {
    static const OXAPropertyTableList tables(kPropertyTable, OXABox::ClassSearchHierarchy());
    return tables.Tables();
}

const OXAPropertyRow* OXABoxIPFilter::ClassPropertyTable() { return kPropertyTable; }

OXAPropertyHierarchy OXABoxIPFilter::GetPropertySearchHierarchy() const { return ClassSearchHierarchy(); }

const OXAPropertyRow* OXABoxIPFilter::GetPropertyTable() const { return kPropertyTable; }

OXABoxIPFilter::OXABoxIPFilter(OXAConduit* conduit) : OXABox(OXABoxType_IPFilter, conduit) {
    OXA_WHISPER("new OXABoxIPFilter(0x%08lX)", Address(conduit));
}

OXABoxIPFilter::~OXABoxIPFilter() { OXA_WHISPER("OXABoxIPFilter::~OXABoxIPFilter()"); }

OXAResult OXABoxIPFilter::GetProperty(std::uint32_t id, OxaInt* value) {
    if (id != OXAProperty_IPFilterMTU) return OXABox::GetProperty(id, value);
    if (!value) return OXAResult_InvalidObject;
    *value = m_mssLimit.load() + kIpHeaderAndTcp;
    return OXAResult_NoError;
}

OXAResult OXABoxIPFilter::SetProperty(std::uint32_t id, OxaInt value) {
    if (id != OXAProperty_IPFilterMTU) return OXABox::SetProperty(id, value);
    // An MTU of 1400 is stored as an MSS of 1360, and GetProperty adds the 40 back. A value
    // outside the range leaves the old limit in place and still returns NoError.
    if (value >= kMinMtu && value <= kMaxMtu) {
        const auto mtu = static_cast<std::uint32_t>(value);
        m_mssLimit.store(mtu - kIpHeaderAndTcp);
        OXA_WHISPER("MTU set to %d (%d MSS)", static_cast<int>(mtu), static_cast<int>(mtu - kIpHeaderAndTcp));
    }
    return OXAResult_NoError;
}

OXAResult OXABoxIPFilter::Open() {
    // Makes the first IP packet after this open report the flow again.
    m_ipFlowing.store(0);
    SetState(OXAObjectState_Open, false);
    return OXAResult_NoError;
}

OXAResult OXABoxIPFilter::Close() {
    // With the address at 0 the address check in Filter is off until a new one is set.
    m_localIp.store(0);
    SetState(OXAObjectState_Closed, false);
    return OXAResult_NoError;
}

// ---- data

OXAResult OXABoxIPFilter::Read(void* buffer, std::uint32_t& length) {
    const void* data = nullptr;
    std::uint32_t size = 0;
    if (!m_pending.Get(&data, &size)) {
        length = 0;
        return OXAResult_NoObjectsAvailable;
    }
    if (!buffer || size > length) {
        OXA_WARNING("OXABoxIPFilter::Read(0x%lX, %d): insufficient buffer to copy %d byte packet", Address(buffer),
                    static_cast<int>(length), static_cast<int>(size));
        // Tells the caller the size needed; the packet stays pending for another try within the
        // same notification.
        length = size;
        return OXAResult_OutOfMemory;
    }
    std::memcpy(buffer, data, size);
    length = size;
    m_pending.Clear();
    return OXAResult_NoError;
}

OXAResult OXABoxIPFilter::ReadPtr(void*& data, std::uint32_t& length) {
    const void* pending = nullptr;
    std::uint32_t size = 0;
    const bool has = m_pending.Get(&pending, &size);
    // Cleared whether or not there was a packet, so each one can be fetched once. Pointer and size
    // were already copied to locals.
    m_pending.Clear();
    if (!has) return OXAResult_NoObjectsAvailable;
    data = const_cast<void*>(pending);  // a packet of the box below, or our own buffer
    length = size;
    return OXAResult_NoError;
}

OXAResult OXABoxIPFilter::Write(const void* buffer, std::uint32_t length) {
    if (!buffer || length == 0) return OXAResult_NoError;
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    auto* work = const_cast<std::uint8_t*>(bytes);
    // The writer's buffer is not ours to change: a SYN whose MSS may be lowered is filtered in a
    // copy. Nothing else is ever written.
    std::vector<std::uint8_t> copy;
    std::uint32_t offset = 0;
    // The same tests that ClampMss depends on, made here first, so that packets which cannot be
    // changed go down without a copy. With the limit at the default or above, nothing is clamped.
    if (m_mssLimit.load() < kDefaultMssLimit && FindIpPacket(bytes, length, m_syncPpp.load() != 0, &offset) &&
        IsTcpSyn(bytes + offset, length - offset)) {
        copy.assign(bytes, bytes + length);
        work = copy.data();
    }
    // A dropped packet also returns NoError, so the writer cannot tell it from one that was sent.
    if (!Filter(work, length, Direction::Down)) {
        if (OXAConduit* conduit = GetConduit()) conduit->WriteNext(this, work, length);
    }
    return OXAResult_NoError;
}

OXAResult OXABoxIPFilter::Notification(OXAConduit*, OXABox* box, std::uint32_t, OXAResult result, OxaInt) {
    if (result != OXAResult_IncomingDataAvailable) return OXAResult_NoError;
    std::uint8_t* data = nullptr;
    std::uint32_t length = 0;
    // Yields the packet either in place or in m_receiveBuffer; Filter may then lower an MSS
    // directly in that memory.
    const OXAResult read = OxaTakeIncoming(box, m_receiveBuffer, sizeof m_receiveBuffer, &data, &length);
    if (!OxaFailed(read) && data && length > 0 && !Filter(data, length, Direction::Up)) {
        // Valid only around the Notify call, because the memory may belong to the box below. The
        // length passed on is that of the whole packet, PPP header included.
        m_pending.Set(data, length);
        Notify(0, OXAResult_IncomingDataAvailable, length, true);
        m_pending.Clear();
    }
    return OXAResult_StopNotification;
}

// ---- the filter

bool OXABoxIPFilter::FindIpPacket(const std::uint8_t* data, std::uint32_t length, bool syncPpp,
                                  std::uint32_t* offset) {
    if (!syncPpp) {
        *offset = 0;
        return true;
    }
    // At least five bytes are required: the longest PPP prefix takes four, which leaves one for
    // the packet and keeps the reads below in bounds.
    if (!data || length <= 4) return false;
    std::uint32_t at = 0;
    // Address and control field, unless the peer compresses them away.
    if (data[0] == 0xFF && data[1] == 0x03) at = 2;
    // The high byte of a protocol field that is not compressed to one byte.
    if (data[at] == 0x00) ++at;
    // FF 03 00 21 puts the packet at offset 4, FF 03 21 at 3, and a lone 21 at 1. Another protocol
    // gives false, and Filter lets such a frame pass.
    if (data[at] != kPppProtocolIp) return false;
    *offset = at + 1;
    return true;
}

// Besides finding the SYN flag, this proves that the IP header and at least 20 bytes of TCP header
// lie within the packet. ClampMss relies on that for its own reads.
bool OXABoxIPFilter::IsTcpSyn(const std::uint8_t* ip, std::uint32_t length) {
    if (!ip || length < 20 || (ip[0] >> 4) != 4 || ip[9] != kProtocolTcp) return false;
    const std::uint32_t ihl = (ip[0] & 0x0Fu) * 4u;
    if (ihl < 20 || ihl > length) return false;
    // The length from the IP header counts, not the buffer's: bytes behind the packet are allowed,
    // but a packet that claims more than is there is rejected.
    const std::uint32_t total = Get16(ip + 2);
    if (total < ihl + 20 || total > length) return false;
    // A fragment does not hold the whole segment, so its TCP checksum could not be computed again.
    if (IsFragment(ip)) return false;
    return (ip[ihl + 13] & kTcpSyn) != 0;
}

std::uint16_t OXABoxIPFilter::TcpChecksum(const std::uint8_t* ip, std::uint32_t headerLength, std::uint32_t tcpLength) {
    std::uint32_t sum = 0;
    // Pseudo header: source, destination, zero and protocol, TCP length.
    for (std::uint32_t i = 12; i < 20; i += 2) sum += Get16(ip + i);
    sum += kProtocolTcp;
    sum += tcpLength;
    const std::uint8_t* tcp = ip + headerLength;
    // Stops before an odd last byte. The sum cannot overflow 32 bits, since a segment has fewer
    // than 32768 words of at most 0xFFFF.
    for (std::uint32_t i = 0; i + 1 < tcpLength; i += 2)
        if (i != 16) sum += Get16(tcp + i);  // the checksum field counts as zero
    // An odd last byte counts as the high half of a word padded with zero: 0x41 adds 0x4100.
    if (tcpLength & 1u) sum += static_cast<std::uint32_t>(tcp[tcpLength - 1]) << 8;
    while (sum >> 16) sum = (sum & 0xFFFFu) + (sum >> 16);
    // The carries were folded in until none was left, which can take two rounds: 0x2FFFE becomes
    // 0x10000, then 1, and the result here is 0xFFFE.
    return static_cast<std::uint16_t>(~sum & 0xFFFFu);
}

// Returns true if the packet was changed. An MSS is lowered, never raised, and a SYN without the
// option is left without one.
bool OXABoxIPFilter::ClampMss(std::uint8_t* ip, std::uint32_t length, std::uint32_t limit) {
    if (!IsTcpSyn(ip, length)) return false;
    const std::uint32_t ihl = (ip[0] & 0x0Fu) * 4u;
    const std::uint32_t tcpLength = Get16(ip + 2) - ihl;
    std::uint8_t* tcp = ip + ihl;
    // The data offset counts 32-bit words: 6 means 24 bytes, of which the last 4 are options. A
    // value below 20 or beyond the segment makes the options unusable.
    const std::uint32_t headerLength = (tcp[12] >> 4) * 4u;
    if (headerLength < 20 || headerLength > tcpLength) return false;
    std::uint32_t at = 20;
    while (at < headerLength) {
        const std::uint8_t kind = tcp[at];
        // Kind 0 ends the option list and kind 1 is a single padding byte without a length; other
        // kinds carry their length in the next byte.
        if (kind == 0) break;
        if (kind == 1) {
            ++at;
            continue;
        }
        if (at + 1 >= headerLength) break;  // no room for the option's length
        const std::uint8_t size = tcp[at + 1];
        if (kind == 2 && size > 3) {
            // All four bytes of the option must lie inside the TCP header before the value is read
            // or written.
            if (at + 4 > headerLength) break;
            const std::uint32_t mss = Get16(tcp + at + 2);
            if (mss <= limit) break;
            OXA_WHISPER("Changing MSS from %d to %d", static_cast<int>(mss), static_cast<int>(limit));
            tcp[at + 2] = static_cast<std::uint8_t>(limit >> 8);
            tcp[at + 3] = static_cast<std::uint8_t>(limit);
            // Computed after the new value is in place, since the checksum covers the options.
            // With a limit of 1360 the option now holds 0x05 0x50.
            const std::uint16_t checksum = TcpChecksum(ip, ihl, tcpLength);
            tcp[16] = static_cast<std::uint8_t>(checksum >> 8);
            tcp[17] = static_cast<std::uint8_t>(checksum);
            return true;
        }
        // A length of 0 would keep the loop on the same spot forever, so it moves on by two bytes
        // instead.
        at += size == 0 ? 2u : size;
    }
    return false;
}

// Writes one line of at most size bytes and returns it. The caller must have checked that the
// packet has 20 bytes, because the protocol and both addresses are read without a test.
const char* OXABoxIPFilter::FormatTrace(char* line, std::size_t size, const std::uint8_t* ip, std::uint32_t length,
                                        Direction direction) {
    const bool up = direction == Direction::Up;
    const std::uint8_t protocol = ip[9];
    const std::uint32_t hdr = HeaderLength(ip, length);
    const bool first = IsFirstPart(ip);
    // Fields of the transport header that the packet does not hold read as 0.
    auto field16 = [&](std::uint32_t at) { return first && hdr + at + 2 <= length ? Get16(ip + hdr + at) : 0u; };
    auto field32 = [&](std::uint32_t at) { return first && hdr + at + 4 <= length ? Get32(ip + hdr + at) : 0u; };

    char source[16];
    char destination[16];
    Dotted(source, ip + 12);
    Dotted(destination, ip + 16);
    const std::uint32_t sourcePort = field16(0);
    const std::uint32_t destinationPort = field16(2);

    const char* label = "(? IP)";
    char addresses[64];
    char flags[8] = "      ";
    char info1[32] = "";
    char info2[32] = "";
    if (protocol == kProtocolTcp) {
        label = " (TCP)";
        // Going down, the destination is printed first with the arrow reversed, so one end keeps
        // its column: a packet from A to B shows as "A -> B" and the reply as "A <- B".
        if (up)
            std::snprintf(addresses, sizeof addresses, "%15s:%-5u -> %15s:%-5u", source, sourcePort, destination,
                          destinationPort);
        else
            std::snprintf(addresses, sizeof addresses, "%15s:%-5u <- %15s:%-5u", destination, destinationPort, source,
                          sourcePort);
        const std::uint32_t bits = first && hdr + 14 <= length ? ip[hdr + 13] : 0u;
        const char names[] = "UAPRSF";
        // Runs from URG at 0x20 down to FIN at 0x01: bits of 0x12 print as ".A..S.". The array
        // starts as six blanks and zeros, so the text stays terminated.
        for (int i = 0; i < 6; ++i) flags[i] = (bits & (0x20u >> i)) ? names[i] : '.';
        std::snprintf(info1, sizeof info1, "seq:%08x", field32(4));
        std::snprintf(info2, sizeof info2, "ack:%08x", field32(8));
    } else if (protocol == kProtocolUdp) {
        label = " (UDP)";
        char sourceText[8];
        char destinationText[8];
        std::snprintf(sourceText, sizeof sourceText, "%-5u", sourcePort);
        std::snprintf(destinationText, sizeof destinationText, "%-5u", destinationPort);
        if (up)
            std::snprintf(addresses, sizeof addresses, "%15s:%5s -> %15s:%5s", source, sourceText, destination,
                          destinationText);
        else
            std::snprintf(addresses, sizeof addresses, "%15s:%5s <- %15s:%5s", destination, destinationText, source,
                          sourceText);
        // The offset field counts units of 8 bytes: a value of 185 prints as 1480.
        if (IsFragment(ip))
            std::snprintf(info1, sizeof info1, "offset = %u", (Get16(ip + 6) & 0x1FFFu) * 8u);
        else
            std::snprintf(info1, sizeof info1, "data = %u bytes", field16(4));
    } else {
        if (protocol == kProtocolIcmp) label = "(ICMP)";
        if (up)
            std::snprintf(addresses, sizeof addresses, "%15s       -> %15s      ", source, destination);
        else
            std::snprintf(addresses, sizeof addresses, "%15s       <- %15s      ", destination, source);
    }
    std::snprintf(line, size, "%s: %s %s - %4u bytes  %s  %s %s", label, addresses, flags, length, info1, info2, "");
    return line;
}

// Returns true when the packet is to be dropped. It may change an MSS in data, so the caller must
// pass memory that can be written.
bool OXABoxIPFilter::Filter(std::uint8_t* data, std::uint32_t length, Direction direction) {
    std::uint32_t offset = 0;
    if (!data || !FindIpPacket(data, length, m_syncPpp.load() != 0, &offset)) return false;  // not IP: passes
    std::uint8_t* ip = data + offset;
    const std::uint32_t ipLength = length - offset;

    // The exchange reports the first IP packet after an open and stays silent for later ones. It
    // comes before the rules, so a packet that is then dropped counts too.
    if (m_ipFlowing.exchange(1) == 0) Notify(0, OXAResult_ProgressIndication, OXAProgress_IPFilterIPFlowing, true);

    const std::uint32_t limit = m_mssLimit.load();
    if (limit < kDefaultMssLimit) ClampMss(ip, ipLength, limit);

    // Everything below reads fixed fields up to byte 19. ClampMss could run before this test
    // because it checks the length itself.
    if (ipLength < 20) {
        OXA_WHISPER("  (IP): Invalid packet length (%u bytes)\n", ipLength);
        return true;
    }

    bool drop = false;
    const std::uint32_t source = GetAddress(ip + 12);
    const std::uint32_t destination = GetAddress(ip + 16);
    const std::uint32_t local = m_localIp.load();
    // An address of 0 turns the check off. A mismatch sets drop but does not return, so the packet
    // still reaches the trace at the end.
    if (local != 0) {
        if (direction == Direction::Down && destination != local) drop = true;
        if (direction == Direction::Up && source != local) drop = true;
    }
    if (ip[18] == 255 && ip[19] == 255 && m_broadcast.load() == 1) {
        drop = true;
    } else if ((ip[0] >> 4) == 4 && IsFirstPart(ip)) {
        // The ports behind the header the packet gives; later fragments carry no ports.
        const std::uint32_t hdr = HeaderLength(ip, ipLength);
        const std::uint8_t protocol = ip[9];
        // The whole 8-byte UDP header must be present before its ports are read; a shorter packet
        // is not judged by port.
        if (protocol == kProtocolUdp && ipLength >= hdr + 8) {
            const std::uint32_t sourcePort = Get16(ip + hdr);
            const std::uint32_t destinationPort = Get16(ip + hdr + 2);
            if (m_netbios.load() == 1 && IsNetbiosPort(destinationPort))
                drop = true;
            else if (m_dhcp.load() == 1 && sourcePort == 68 && destinationPort == 67)
                drop = true;
        } else if (protocol == kProtocolTcp && ipLength >= hdr + 20) {
            // For TCP as for UDP the destination port alone decides, so traffic from ports 137 to
            // 139 to some other port passes this rule.
            if (m_netbios.load() == 1 && IsNetbiosPort(Get16(ip + hdr + 2))) drop = true;
        }
    }

    char line[kTraceLineSize];
    OXA_WHISPER("%s", FormatTrace(line, sizeof line, ip, ipLength, direction));
    return drop;
}
