// The IP filter against crafted packets: the MSS clamp (SYN and SYN-ACK only, odd option
// layouts, truncated headers, fragments, the MTU rule) with every checksum checked by a second,
// independent sum; the drop rules; PPP framing with and without compression; the trace; and a
// run of random and mutated packets.
#include "oxaBoxIPFilter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "oxaConduit.h"
#include "oxaCore.h"
#include "tests/support/log_capture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Direction = OXABoxIPFilter::Direction;

constexpr std::uint8_t kSyn = 0x02;
constexpr std::uint8_t kAck = 0x10;

std::uint32_t Ip(const char* dotted) {
    in_addr address{};
    inet_pton(AF_INET, dotted, &address);
    return address.s_addr;
}

// ---- packets

struct IpHeaderFields {
    IpHeaderFields(std::uint8_t protocol_ = 6, const char* source_ = "10.0.0.2", const char* destination_ = "10.0.0.1",
           Bytes options_ = {}, std::uint16_t fragment_ = 0, int totalDelta_ = 0)
        : protocol(protocol_),
          source(source_),
          destination(destination_),
          options(std::move(options_)),
          fragment(fragment_),
          totalDelta(totalDelta_) {}
    std::uint8_t protocol;
    const char* source;
    const char* destination;
    Bytes options;           // IP options (a multiple of 4 bytes)
    // The top three bits are flags and the low thirteen the offset in units of 8 bytes: 0x2000
    // means that more fragments follow, 0x0003 is a last fragment starting at byte 24.
    std::uint16_t fragment;  // flags and offset word
    int totalDelta;          // added to the real total length
};

// Builds an IPv4 header, options included, around the payload. The header checksum, like the
// identification field, stays 0; the tests here check only the TCP checksum.
Bytes IpPacket(const IpHeaderFields& fields, const Bytes& payload) {
    const std::size_t header = 20 + fields.options.size();
    Bytes p(header + payload.size(), 0);
    // Version 4 in the high half, header length in 32-bit words in the low half: no options give
    // 0x45, four option bytes give 24 / 4 = 6 and so 0x46. Options that are not a multiple of 4
    // would be cut off by this division.
    p[0] = static_cast<std::uint8_t>(0x40 | (header / 4));
    // A negative delta turns into a huge unsigned number, and the addition wraps back to the
    // intended value: 44 bytes with a delta of -10 are written as 34, while the vector itself
    // keeps its 44 bytes.
    const std::size_t total = p.size() + static_cast<std::size_t>(fields.totalDelta);
    p[2] = static_cast<std::uint8_t>(total >> 8);
    p[3] = static_cast<std::uint8_t>(total);
    p[6] = static_cast<std::uint8_t>(fields.fragment >> 8);
    p[7] = static_cast<std::uint8_t>(fields.fragment);
    p[8] = 64;
    p[9] = fields.protocol;
    const std::uint32_t s = Ip(fields.source), d = Ip(fields.destination);
    std::memcpy(&p[12], &s, 4);
    std::memcpy(&p[16], &d, 4);
    std::copy(fields.options.begin(), fields.options.end(), p.begin() + 20);
    std::copy(payload.begin(), payload.end(), p.begin() + static_cast<long>(header));
    return p;
}

// Options must come padded to a multiple of 4 bytes, because the header length is stored in words.
// The data bytes follow them and are not counted in that length.
Bytes TcpSegment(std::uint8_t flags, const Bytes& options, std::uint16_t sourcePort = 1025,
                 std::uint16_t destinationPort = 80, std::size_t data = 0) {
    Bytes t(20, 0);
    t.insert(t.end(), options.begin(), options.end());
    t.insert(t.end(), data, 0xAB);
    t[0] = static_cast<std::uint8_t>(sourcePort >> 8);
    t[1] = static_cast<std::uint8_t>(sourcePort);
    t[2] = static_cast<std::uint8_t>(destinationPort >> 8);
    t[3] = static_cast<std::uint8_t>(destinationPort);
    t[4] = 0x01, t[5] = 0x02, t[6] = 0x03, t[7] = 0x04;  // sequence
    // The data offset sits in the high half of the byte: with a 4-byte MSS option, 24 / 4 = 6
    // gives 0x60.
    t[12] = static_cast<std::uint8_t>(((20 + options.size()) / 4) << 4);
    t[13] = flags;
    t[14] = 0xFA, t[15] = 0xF0;
    // Starting from a wrong value matters: adjusting the old checksum for the changed MSS would
    // carry the error along, so ChecksumIsRight holds after a clamp only if the sum was taken
    // afresh over the whole segment.
    t[16] = 0x12, t[17] = 0x34;  // a checksum that is not the right one
    return t;
}

Bytes UdpDatagram(std::uint16_t sourcePort, std::uint16_t destinationPort, std::size_t data = 4) {
    Bytes u(8 + data, 0x55);
    u[0] = static_cast<std::uint8_t>(sourcePort >> 8);
    u[1] = static_cast<std::uint8_t>(sourcePort);
    u[2] = static_cast<std::uint8_t>(destinationPort >> 8);
    u[3] = static_cast<std::uint8_t>(destinationPort);
    u[4] = static_cast<std::uint8_t>(u.size() >> 8);
    u[5] = static_cast<std::uint8_t>(u.size());
    // In UDP over IPv4 a checksum of 0 means that the sender computed none, so the datagram is
    // valid as it stands.
    u[6] = u[7] = 0;
    return u;
}

// Option kind 2, length 4, then the value with its high byte first: 1460 is 0x05B4 and gives 2, 4,
// 0x05, 0xB4.
Bytes Mss(std::uint16_t value) { return {2, 4, static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)}; }
Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The TCP checksum, summed independently of the box: 32-bit words over a copy of pseudo
// header and segment, folded at the end. A packet whose checksum is right sums to 0.
std::uint16_t ReferenceChecksum(const Bytes& ip, bool zeroField) {
    // Lengths are taken from the packet's own header, not from the vector. The total length must
    // therefore cover the IP header and stay within the vector, or the copy below would run out of
    // range.
    const std::size_t header = (ip[0] & 0x0F) * 4u;
    const std::size_t total = static_cast<std::size_t>(ip[2]) << 8 | ip[3];
    const std::size_t tcp = total - header;
    // The pseudo header is 12 bytes: both addresses (bytes 12 to 19 of the IP header), a zero, the
    // protocol number 6 and the TCP length.
    Bytes all(ip.begin() + 12, ip.begin() + 20);
    all.push_back(0);
    all.push_back(6);
    all.push_back(static_cast<std::uint8_t>(tcp >> 8));
    all.push_back(static_cast<std::uint8_t>(tcp));
    all.insert(all.end(), ip.begin() + static_cast<long>(header), ip.begin() + static_cast<long>(total));
    // The checksum field is at byte 16 of the segment, which starts after the 12 pseudo header
    // bytes. With the field zeroed the result is the value that belongs there; with it left in,
    // the result is 0 for a right packet.
    if (zeroField) all[12 + 16] = all[12 + 17] = 0;
    while (all.size() % 4) all.push_back(0);
    // Adding 32-bit words gives the same folded result as adding 16-bit ones, since a carry out of
    // the low 16 bits counts as 1 again when folded. The zeros padded on above do not change the
    // sum but put an odd last byte in the high half of its word, as TCP requires. With 64 bits no
    // carry is lost before the folding.
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < all.size(); i += 4)
        sum += static_cast<std::uint64_t>(all[i]) << 24 | static_cast<std::uint64_t>(all[i + 1]) << 16 |
               static_cast<std::uint64_t>(all[i + 2]) << 8 | all[i + 3];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum & 0xFFFF);
}
bool ChecksumIsRight(const Bytes& ip) { return ReferenceChecksum(ip, false) == 0; }

// The offset counts from the first TCP option and assumes a 20-byte fixed TCP header. With a plain
// IP header and offset 16 the option starts at 20 + 20 + 16 = 56, and its value, behind the kind
// and length bytes, is at 58 and 59.
std::uint16_t MssAt(const Bytes& ip, std::size_t optionOffset) {
    const std::size_t at = (ip[0] & 0x0F) * 4u + 20 + optionOffset;
    return static_cast<std::uint16_t>(ip[at + 2] << 8 | ip[at + 3]);
}

// ---- the clamp

TEST(IpFilterClamp, SynSegmentsOnly) {
    struct Case {
        const char* name;
        Bytes packet;
        int mssOffset;  // where the MSS option begins among the TCP options; -1: none to look at
        bool clamped;
    };
    // With a limit of 1360, the pair 1361 and 1200 shows that a value is only ever lowered. The
    // odd layouts fix how the option walk goes on: an option of length 0 is stepped over as two
    // bytes, a kind 2 option of length 3 is skipped by its length, and an option whose length
    // leaves the header ends the walk, even though the bytes at offset 2 look like an MSS. The
    // timestamp case places its MSS at 2 + 10 + 4 = 16.
    const Case cases[] = {
        {"SYN with MSS 1460", IpPacket({}, TcpSegment(kSyn, Mss(1460))), 0, true},
        {"SYN-ACK with MSS 1460", IpPacket({}, TcpSegment(kSyn | kAck, Mss(1460))), 0, true},
        {"ACK with an MSS option", IpPacket({}, TcpSegment(kAck, Mss(1460))), 0, false},
        {"SYN with MSS 1200", IpPacket({}, TcpSegment(kSyn, Mss(1200))), 0, false},
        {"SYN with MSS 1361", IpPacket({}, TcpSegment(kSyn, Mss(1361))), 0, true},
        {"SYN without MSS", IpPacket({}, TcpSegment(kSyn, {1, 1, 3, 3, 7, 0, 0, 0})), -1, false},
        {"MSS after NOPs, timestamps, window scale",
         IpPacket({}, TcpSegment(kSyn, Join({{1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0}, {3, 3, 7, 1}, Mss(8960)}))), 16,
         true},
        {"MSS after an option of length 0", IpPacket({}, TcpSegment(kSyn, Join({{30, 0}, Mss(1460), {0, 0}}))), 2,
         true},
        {"MSS after the end of options", IpPacket({}, TcpSegment(kSyn, Join({{0, 1, 1, 1}, Mss(1460)}))), 4, false},
        {"MSS cut by the header's end", IpPacket({}, TcpSegment(kSyn, {1, 1, 2, 4})), -1, false},
        {"an option longer than the header", IpPacket({}, TcpSegment(kSyn, {9, 40, 2, 4, 0x05, 0xB4, 0, 0})), 2,
         false},
        {"MSS of length 3", IpPacket({}, TcpSegment(kSyn, Join({{2, 3, 0}, {1}, Mss(1460)}))), 4, true},
        {"IP options before the segment", IpPacket({6, "10.0.0.2", "10.0.0.1", {7, 4, 0, 0}}, TcpSegment(kSyn, Mss(1460))),
         0, true},
        {"more fragments follow", IpPacket({6, "10.0.0.2", "10.0.0.1", {}, 0x2000}, TcpSegment(kSyn, Mss(1460))), 0,
         false},
        {"a later fragment", IpPacket({6, "10.0.0.2", "10.0.0.1", {}, 0x0003}, TcpSegment(kSyn, Mss(1460))), 0, false},
        {"total length beyond the packet", IpPacket({6, "10.0.0.2", "10.0.0.1", {}, 0, 8}, TcpSegment(kSyn, Mss(1460))),
         0, false},
        {"total length without a whole TCP header",
         IpPacket({6, "10.0.0.2", "10.0.0.1", {}, 0, -10}, TcpSegment(kSyn, Mss(1460))), 0, false},
        {"UDP", IpPacket({17}, TcpSegment(kSyn, Mss(1460))), 0, false},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        // ClampMss rewrites the packet in place, so it works on a copy and the case keeps the
        // bytes to compare with.
        Bytes packet = t.packet;
        const bool changed = OXABoxIPFilter::ClampMss(packet.data(), static_cast<std::uint32_t>(packet.size()), 1360);
        EXPECT_EQ(changed, t.clamped);
        if (t.clamped) {
            EXPECT_EQ(MssAt(packet, static_cast<std::size_t>(t.mssOffset)), 1360);
            EXPECT_TRUE(ChecksumIsRight(packet));
            // Nothing but the option's value and the checksum changed.
            const std::size_t tcp = (packet[0] & 0x0F) * 4u;
            // The value follows the option's kind and length bytes. For a plain SYN it is at 20 +
            // 20 + 0 + 2 = 42 and 43, and the checksum at 36 and 37.
            const std::size_t mss = tcp + 20 + static_cast<std::size_t>(t.mssOffset) + 2;
            for (std::size_t i = 0; i < packet.size(); ++i) {
                if (i != mss && i != mss + 1 && i != tcp + 16 && i != tcp + 17) {
                    EXPECT_EQ(packet[i], t.packet[i]) << "byte " << i;
                }
            }
        } else {
            // This includes the checksum: a packet that is not clamped keeps its wrong 0x1234, so
            // the filter must not repair it in passing.
            EXPECT_EQ(packet, t.packet);
        }
    }
}

TEST(IpFilterClamp, ChecksumOfOddLengthsAndCarries) {
    // Odd segment lengths and sums that carry, each against the independent sum.
    std::mt19937 random(7);
    // The remainder runs through data lengths 0 to 36, so odd and even segments both occur. The
    // fixed seed makes each run use the same numbers.
    for (int i = 0; i < 200; ++i) {
        Bytes tcp = TcpSegment(kSyn, Mss(1460), static_cast<std::uint16_t>(random()), static_cast<std::uint16_t>(random()),
                               static_cast<std::size_t>(i % 37));
        // Bytes from 24 on are data, behind the 20-byte header and the MSS option. Setting the top
        // two bits makes each at least 0xC0, so the sums overflow 16 bits again and again.
        for (std::size_t j = 24; j < tcp.size(); ++j) tcp[j] = static_cast<std::uint8_t>(random() | 0xC0);
        Bytes packet = IpPacket({6, "255.254.253.252", "251.250.249.248"}, tcp);
        // The arguments after the packet are the IP header length and the segment length. The
        // reference is taken with the field zeroed, so the box has to leave the stored 0x1234 out
        // of its sum as well.
        const std::uint16_t box = OXABoxIPFilter::TcpChecksum(packet.data(), 20, static_cast<std::uint32_t>(tcp.size()));
        EXPECT_EQ(box, ReferenceChecksum(packet, true)) << i;
    }
}

TEST(IpFilterClamp, TheMtuRule) {
    struct Case {
        OxaInt written;
        // Values from 576 to 1500 are kept and those outside read back as 1500, although
        // SetProperty reports no error for them. The cases 575, 576, 1500 and 1501 stand on both
        // sides of each bound.
        OxaInt read;
        bool clamps;  // a SYN with MSS 1460
    };
    const Case cases[] = {
        {0, 1500, false},  // the default
        {1400, 1400, true},
        {576, 576, true},
        {1500, 1500, false},
        {500, 1500, false},
        {1501, 1500, false},
        {575, 1500, false},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.written);
        OXABoxIPFilter box(nullptr);
        // A case with 0 writes nothing, so that it sees the value a new box starts with.
        if (t.written) {
            EXPECT_EQ(box.SetProperty(OXAProperty_IPFilterMTU, t.written), OXAResult_NoError);
        }
        OxaInt mtu = 0;
        EXPECT_EQ(box.GetProperty(OXAProperty_IPFilterMTU, &mtu), OXAResult_NoError);
        EXPECT_EQ(mtu, t.read);
        Bytes packet = IpPacket({}, TcpSegment(kSyn, Mss(1460)));
        box.Open();
        // Filter returns true for a packet to drop. A clamped packet is changed but still passed
        // on, hence false in each case.
        EXPECT_FALSE(box.Filter(packet.data(), static_cast<std::uint32_t>(packet.size()), Direction::Up));
        // The 40 bytes are an IP and a TCP header without options: an MTU of 1400 gives 1360, and
        // 576 gives 536. At 1500 the result would be 1460, which is what the SYN already carries.
        EXPECT_EQ(MssAt(packet, 0), t.clamps ? t.read - 40 : 1460);
        if (t.clamps) {
            EXPECT_TRUE(ChecksumIsRight(packet));
        }
    }
}

// ---- drops

TEST(IpFilterDrops, BroadcastNetbiosDhcpAndForeignHosts) {
    struct Case {
        const char* name;
        Bytes packet;
        Direction direction;
        bool dropped;
        // 0 leaves the local address unset, and the cases with 0 pass or drop whatever their hosts
        // are.
        OxaInt localIp = 0;
        std::uint32_t setting = 0;  // a property set to 0 first
    };
    const IpHeaderFields udp{17};
    // The pairs mark how narrow each rule is. TCP to port 139 is dropped but not from it; a DHCP
    // request (68 to 67) is dropped but not the answer; x.y.255.255 counts as broadcast but
    // x.y.z.255 does not. The cut UDP header holds the ports 0x0406 = 1030 and 0x0089 = 137, yet
    // passes because the 8-byte header is incomplete, while a packet of 19 bytes, too short for an
    // IP header, is dropped.
    const Case cases[] = {
        {"UDP to 137", IpPacket(udp, UdpDatagram(1030, 137)), Direction::Up, true},
        {"UDP to 138", IpPacket(udp, UdpDatagram(138, 138)), Direction::Down, true},
        {"UDP to 139", IpPacket(udp, UdpDatagram(1030, 139)), Direction::Up, true},
        {"UDP to 140", IpPacket(udp, UdpDatagram(1030, 140)), Direction::Up, false},
        {"UDP to 137, NetBIOS allowed", IpPacket(udp, UdpDatagram(1030, 137)), Direction::Up, false, 0,
         OXAProperty_IPFilterNetbios},
        {"TCP to 139", IpPacket({}, TcpSegment(kAck, {}, 1030, 139)), Direction::Up, true},
        {"TCP to 445", IpPacket({}, TcpSegment(kAck, {}, 1030, 445)), Direction::Up, false},
        {"TCP from 139", IpPacket({}, TcpSegment(kAck, {}, 139, 1030)), Direction::Down, false},
        {"DHCP request", IpPacket(udp, UdpDatagram(68, 67)), Direction::Up, true},
        {"DHCP answer", IpPacket(udp, UdpDatagram(67, 68)), Direction::Down, false},
        {"DHCP request, DHCP allowed", IpPacket(udp, UdpDatagram(68, 67)), Direction::Up, false, 0,
         OXAProperty_IPFilterDHCP},
        {"to x.y.255.255", IpPacket({17, "10.0.0.2", "192.168.255.255"}, UdpDatagram(1030, 53)), Direction::Up, true},
        {"to x.y.255.255, broadcast allowed", IpPacket({17, "10.0.0.2", "192.168.255.255"}, UdpDatagram(1030, 53)),
         Direction::Up, false, 0, OXAProperty_IPFilterBroadcast},
        {"to x.y.z.255", IpPacket({17, "10.0.0.2", "192.168.1.255"}, UdpDatagram(1030, 53)), Direction::Up, false},
        {"up from the host below", IpPacket({1, "10.1.1.1", "10.9.9.9"}, Bytes(8, 0)), Direction::Up, false,
         static_cast<OxaInt>(Ip("10.1.1.1"))},
        {"up from another host", IpPacket({1, "10.1.1.2", "10.9.9.9"}, Bytes(8, 0)), Direction::Up, true,
         static_cast<OxaInt>(Ip("10.1.1.1"))},
        {"down to the host below", IpPacket({1, "10.9.9.9", "10.1.1.1"}, Bytes(8, 0)), Direction::Down, false,
         static_cast<OxaInt>(Ip("10.1.1.1"))},
        {"down to another host", IpPacket({1, "10.9.9.9", "10.1.1.3"}, Bytes(8, 0)), Direction::Down, true,
         static_cast<OxaInt>(Ip("10.1.1.1"))},
        {"ports behind IP options", IpPacket({17, "10.0.0.2", "10.0.0.1", {1, 1, 1, 1}}, UdpDatagram(1030, 137)),
         Direction::Up, true},
        {"a later fragment carries no ports", IpPacket({17, "10.0.0.2", "10.0.0.1", {}, 0x0010}, UdpDatagram(137, 137)),
         Direction::Up, false},
        {"shorter than an IP header", Bytes{0x45, 0, 0, 19, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 2, 10, 0, 0}, Direction::Up,
         true},
        {"UDP header cut", IpPacket(udp, Bytes{0x04, 0x06, 0x00, 0x89}), Direction::Up, false},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        // Each case gets a new box, so a local address or a disabled rule does not carry over to
        // the next one.
        OXABoxIPFilter box(nullptr);
        box.Open();
        if (t.localIp) box.SetProperty(OXAProperty_IPFilterLocalIP, t.localIp);
        if (t.setting) box.SetProperty(t.setting, static_cast<OxaInt>(0));
        Bytes packet = t.packet;
        EXPECT_EQ(box.Filter(packet.data(), static_cast<std::uint32_t>(packet.size()), t.direction), t.dropped);
        // Neither a drop nor a pass may alter the bytes; the TCP cases carry no MSS option that
        // could be clamped.
        EXPECT_EQ(packet, t.packet);
    }
    // Close forgets the local address.
    OXABoxIPFilter box(nullptr);
    box.SetProperty(OXAProperty_IPFilterLocalIP, static_cast<OxaInt>(Ip("10.1.1.1")));
    box.Close();
    // Starts from a value other than the expected 0, so that a GetProperty that wrote nothing
    // would fail the test.
    OxaInt local = 1;
    EXPECT_EQ(box.GetProperty(OXAProperty_IPFilterLocalIP, &local), OXAResult_NoError);
    EXPECT_EQ(local, 0u);
}

// ---- framing, IP flowing and the conduit

// Below the filter: announces packets upward (by pointer) and records what comes down.
class Wire : public OXABox {
public:
    Wire() : OXABox(0x0420F500u, nullptr) {}
    OXAResult Open() override {
        SetState(OXAObjectState_Open, false);
        return OXAResult_NoError;
    }
    OXAResult Close() override {
        SetState(OXAObjectState_Closed, false);
        return OXAResult_NoError;
    }
    // The bytes are recorded before the result is chosen, so a refused write still shows up in
    // down. The copy is needed because the buffer belongs to the caller.
    OXAResult Write(const void* buffer, std::uint32_t length) override {
        const auto* b = static_cast<const std::uint8_t*>(buffer);
        down.emplace_back(b, b + length);
        return refuseWrites ? OXAResult_GeneralError : OXAResult_NoError;
    }
    // Hands out the announcer's own buffer without a copy, so whoever reads it can change the
    // packet in place. A packet is given out once; a second call finds nothing.
    OXAResult ReadPtr(void*& data, std::uint32_t& length) override {
        if (!m_pending) return OXAResult_NoObjectsAvailable;
        data = m_pending->data();
        length = static_cast<std::uint32_t>(m_pending->size());
        m_pending = nullptr;
        return OXAResult_NoError;
    }
    // The packet can be fetched only while Notify runs. Clearing the pointer afterwards keeps it
    // from outliving the caller's buffer when nobody read it, and means that data a test reads
    // later must have been taken during the notification.
    void Announce(Bytes& packet) {
        m_pending = &packet;
        Notify(0, OXAResult_IncomingDataAvailable, static_cast<OxaInt>(packet.size()), true);
        m_pending = nullptr;
    }
    std::vector<Bytes> down;
    bool refuseWrites = false;

private:
    Bytes* m_pending = nullptr;
};

// Counts the conduit's notifications. The callback is static and finds its object through the
// reference constant, which SetUp fills with the address of the fixture's member.
struct Reports {
    static void Callback(OXAConduit*, OXABox*, std::uint32_t, OXAResult result, OxaInt parameter, OxaInt refCon) {
        auto* self = reinterpret_cast<Reports*>(refCon);
        if (result == OXAResult_ProgressIndication && parameter == OXAProgress_IPFilterIPFlowing) ++self->flowing;
        if (result == OXAResult_IncomingDataAvailable) ++self->incoming;
    }
    // The counts are not reset by closing or opening the conduit, so a second report after a new
    // open reads as 2.
    int flowing = 0;
    int incoming = 0;
};

class IpFilterConduit : public ::testing::Test {
protected:
    // Builds the stack from the bottom up, with the wire added before the filter, and sets
    // everything before Open. An MTU of 1400 makes 1360 the MSS limit in all tests of this
    // fixture, and each packet is expected behind a PPP header.
    void SetUp() override {
        core = OXACore::Create();
        conduit = std::make_unique<OXAConduit>(core);
        wire = new Wire;
        filter = new OXABoxIPFilter(nullptr);
        conduit->AddBox(wire);
        conduit->AddBox(filter);
        // Set before the callback, which uses this value as a pointer without checking it; a
        // notification arriving between the two calls in the other order would have no object to
        // count in.
        conduit->SetProperty(OXAProperty_ConduitRefCon, reinterpret_cast<OxaInt>(&reports));
        conduit->SetProperty(OXAProperty_ConduitCallback, reinterpret_cast<OxaInt>(&Reports::Callback));
        conduit->SetProperty(OXAProperty_IPFilterSyncPPP, static_cast<OxaInt>(1));
        conduit->SetProperty(OXAProperty_IPFilterMTU, static_cast<OxaInt>(1400));
        ASSERT_EQ(conduit->Open(), OXAResult_NoError);
    }
    // The conduit was built on the core, so it is closed and destroyed before the core is
    // released.
    void TearDown() override {
        conduit->Close();
        conduit.reset();
        OXACore::Release(core);
    }
    // The length goes in as the buffer's size and comes back as the number of bytes read. Any
    // failure, an empty queue included, gives an empty vector.
    Bytes ReadQueue() {
        std::uint8_t buffer[2048];
        std::uint32_t length = sizeof buffer;
        if (conduit->Read(buffer, length) != OXAResult_NoError) return {};
        return Bytes(buffer, buffer + length);
    }

    OXACore* core = nullptr;
    std::unique_ptr<OXAConduit> conduit;
    Wire* wire = nullptr;
    OXABoxIPFilter* filter = nullptr;
    // The conduit holds this member's address, so it must not outlive it; TearDown destroys the
    // conduit before the members go.
    Reports reports;
};

TEST_F(IpFilterConduit, PppFramesWithAndWithoutCompressedHeadersCarryIp) {
    const Bytes syn = IpPacket({}, TcpSegment(kSyn, Mss(1460)));
    struct Case {
        const char* name;
        Bytes header;
    };
    // IP is PPP protocol 0x0021. Compression can leave out the address and control bytes FF 03,
    // the protocol's leading zero byte, or both, so the IP packet starts at byte 4, 2, 3 or 1.
    const Case cases[] = {
        {"full header", {0xFF, 0x03, 0x00, 0x21}},
        {"no address and control", {0x00, 0x21}},
        {"one-byte protocol", {0xFF, 0x03, 0x21}},
        {"both compressed", {0x21}},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        Bytes frame = Join({t.header, syn});
        wire->Announce(frame);
        const Bytes up = ReadQueue();
        // The PPP header stays in front of the packet in the form it arrived in; only bytes within
        // the IP packet are changed.
        ASSERT_EQ(up.size(), frame.size());
        const Bytes ip(up.begin() + static_cast<long>(t.header.size()), up.end());
        EXPECT_EQ(MssAt(ip, 0), 1360);
        EXPECT_TRUE(ChecksumIsRight(ip));
    }
    EXPECT_EQ(reports.flowing, 1);  // once per open
}

TEST_F(IpFilterConduit, OtherProtocolsPassUntouchedAndDoNotCountAsIp) {
    struct Case {
        const char* name;
        Bytes frame;
    };
    // The LCP and IPCP numbers, 0xC021 and 0x8021, also end in 0x21, so the byte before it has to
    // be looked at too. The last two frames are valid IP headers of PPP with no IP packet behind
    // them: they pass, but must not count as flowing IP.
    const Case cases[] = {
        {"LCP", {0xFF, 0x03, 0xC0, 0x21, 0x01, 0x01, 0x00, 0x04}},
        {"IPCP", {0xFF, 0x03, 0x80, 0x21, 0x01, 0x01, 0x00, 0x04}},
        {"compressed LCP", {0xC0, 0x21, 0x09, 0x01, 0x00, 0x08}},
        {"four bytes", {0xFF, 0x03, 0x00, 0x21}},
        {"one byte", {0x21}},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        Bytes frame = t.frame;
        wire->Announce(frame);
        EXPECT_EQ(ReadQueue(), t.frame);
    }
    EXPECT_EQ(reports.flowing, 0);

    // The first IP frame reports it, once; a new open re-arms the report.
    Bytes ip = Join({{0xFF, 0x03, 0x00, 0x21}, IpPacket({1}, Bytes(8, 0))});
    wire->Announce(ip);
    wire->Announce(ip);
    EXPECT_EQ(reports.flowing, 1);
    conduit->Close();
    ASSERT_EQ(conduit->Open(), OXAResult_NoError);
    conduit->Write(ip.data(), static_cast<std::uint32_t>(ip.size()));  // downward counts too
    EXPECT_EQ(reports.flowing, 2);
}

TEST_F(IpFilterConduit, DownwardPacketsAreFilteredWithoutTouchingTheWritersBuffer) {
    const Bytes syn = Join({{0xFF, 0x03, 0x00, 0x21}, IpPacket({6, "10.0.0.1", "10.0.0.2"}, TcpSegment(kSyn, Mss(1460)))});
    const Bytes netbios = Join({{0xFF, 0x03, 0x00, 0x21}, IpPacket({17}, UdpDatagram(1030, 137))});
    // The writer's buffer is compared after the call, so the clamp seen on the wire must have been
    // made in a copy.
    Bytes writers = syn;
    EXPECT_EQ(conduit->Write(writers.data(), static_cast<std::uint32_t>(writers.size())), OXAResult_NoError);
    EXPECT_EQ(writers, syn);
    Bytes dropped = netbios;
    // A dropped packet is reported to the writer as written; only the wire's count shows that it
    // went no further.
    EXPECT_EQ(conduit->Write(dropped.data(), static_cast<std::uint32_t>(dropped.size())), OXAResult_NoError);
    ASSERT_EQ(wire->down.size(), 1u);
    const Bytes ip(wire->down[0].begin() + 4, wire->down[0].end());
    EXPECT_EQ(MssAt(ip, 0), 1360);
    EXPECT_TRUE(ChecksumIsRight(ip));
    // The box below failing changes nothing for the writer.
    wire->refuseWrites = true;
    EXPECT_EQ(conduit->Write(writers.data(), static_cast<std::uint32_t>(writers.size())), OXAResult_NoError);
    // A null buffer is accepted without error and sends nothing on. The wire's count of 2 is
    // therefore the first SYN and the refused one, which Wire records before it returns its error.
    EXPECT_EQ(filter->Write(nullptr, 10), OXAResult_NoError);
    EXPECT_EQ(wire->down.size(), 2u);
}

TEST_F(IpFilterConduit, UpwardDropsStopAtTheFilter) {
    Bytes netbios = Join({{0xFF, 0x03, 0x00, 0x21}, IpPacket({17}, UdpDatagram(1030, 137))});
    wire->Announce(netbios);
    // A dropped packet must not be announced at all, or the reader above would be told of data it
    // cannot get.
    EXPECT_EQ(reports.incoming, 0);
    Bytes dns = Join({{0xFF, 0x03, 0x00, 0x21}, IpPacket({17}, UdpDatagram(1030, 53))});
    wire->Announce(dns);
    EXPECT_EQ(reports.incoming, 1);
    EXPECT_EQ(ReadQueue(), dns);
    // The data was the notification's alone.
    std::uint8_t buffer[8];
    std::uint32_t length = sizeof buffer;
    EXPECT_EQ(filter->Read(buffer, length), OXAResult_NoObjectsAvailable);
    void* data = nullptr;
    EXPECT_EQ(filter->ReadPtr(data, length), OXAResult_NoObjectsAvailable);
}

// ---- the trace

// The line's frame: "%s: %s %s - %4u bytes  %s  %s %s" with an empty tag.
std::string Line(const std::string& label, const std::string& addresses, const std::string& flags, unsigned length,
                 const std::string& first, const std::string& second) {
    // The field is at least four wide, so 44 becomes two spaces and 44. An unsigned int has at
    // most ten digits here, which fits.
    char size[16];
    std::snprintf(size, sizeof size, "%4u", length);
    // The spaces around the last two fields are written even if the fields are empty, so the lines
    // for ICMP and GRE end in a run of blanks.
    return label + ": " + addresses + " " + flags + " - " + size + " bytes  " + first + "  " + second + " ";
}

TEST(IpFilterTrace, Lines) {
    struct Case {
        const char* name;
        Bytes packet;
        Direction direction;
        std::string line;
    };
    const std::string blanks = "      ";
    // For a downward packet the destination is printed first, so the host below stays on the left
    // and only the arrow turns. Flags are in the order UAPRSF with a dot for each unset one: 0x37
    // lacks 0x08 and gives "UA.RSF". The UDP size of 12 is the 8-byte header and 4 data bytes. The
    // fragment word 0x2003 has offset 3, printed as 3 * 8 = 24, and its ports are shown as 0. In
    // the cut TCP header only the source port, 0x0401 = 1025, is there to read; the rest prints as
    // zeros.
    const Case cases[] = {
        {"TCP up", IpPacket({}, TcpSegment(kSyn, Mss(1460))), Direction::Up,
         Line(" (TCP)", "       10.0.0.2:1025  ->        10.0.0.1:80   ", "....S.", 44, "seq:01020304", "ack:00000000")},
        {"TCP down, all flags but PSH", IpPacket({6, "10.0.0.1", "10.0.0.2"}, TcpSegment(0x37, {}, 80, 1025)),
         Direction::Down,
         Line(" (TCP)", "       10.0.0.2:1025  <-        10.0.0.1:80   ", "UA.RSF", 40, "seq:01020304", "ack:00000000")},
        {"UDP up", IpPacket({17}, UdpDatagram(1030, 53)), Direction::Up,
         Line(" (UDP)", "       10.0.0.2:1030  ->        10.0.0.1:53   ", blanks, 32, "data = 12 bytes", "")},
        {"UDP fragment down", IpPacket({17, "10.0.0.1", "10.0.0.2", {}, 0x2003}, UdpDatagram(53, 1030)),
         Direction::Down,
         Line(" (UDP)", "       10.0.0.2:0     <-        10.0.0.1:0    ", blanks, 32, "offset = 24", "")},
        {"ICMP up", IpPacket({1}, Bytes(8, 0)), Direction::Up,
         Line("(ICMP)", "       10.0.0.2       ->        10.0.0.1      ", blanks, 28, "", "")},
        {"GRE down", IpPacket({47, "10.0.0.1", "10.0.0.2"}, Bytes(4, 0)), Direction::Down,
         Line("(? IP)", "       10.0.0.2       <-        10.0.0.1      ", blanks, 24, "", "")},
        {"TCP header cut", IpPacket({}, Bytes{0x04, 0x01}), Direction::Up,
         Line(" (TCP)", "       10.0.0.2:1025  ->        10.0.0.1:0    ", "......", 22, "seq:00000000", "ack:00000000")},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        char line[OXABoxIPFilter::kTraceLineSize];
        EXPECT_EQ(std::string(OXABoxIPFilter::FormatTrace(line, sizeof line, t.packet.data(),
                                                          static_cast<std::uint32_t>(t.packet.size()), t.direction)),
                  t.line);
    }
}

TEST(IpFilterTrace, WrittenOnlyWithTheDebugKey) {
    // The box is opened once, before the key is switched, so the filter has to notice the setting
    // without being reopened.
    OXABoxIPFilter box(nullptr);
    box.Open();
    Bytes packet = IpPacket({1}, Bytes(8, 0));
    Bytes shortPacket(12, 0x45);
    for (bool on : {false, true}) {
        SCOPED_TRACE(on);
        mivtest::DebugKey key(on);
        mivtest::LogCapture capture;
        box.Filter(packet.data(), static_cast<std::uint32_t>(packet.size()), Direction::Up);
        box.Filter(shortPacket.data(), static_cast<std::uint32_t>(shortPacket.size()), Direction::Up);
        // Capturing ends before the texts are read, so the joined string holds just what the two
        // Filter calls logged.
        capture.Stop();
        std::string all;
        for (const std::string& text : capture.DebugTexts()) all += text;
        // Comparing with the key's state checks both directions at once: the text must be there
        // with the key on and absent with it off.
        EXPECT_EQ(all.find("(ICMP):        10.0.0.2       ->        10.0.0.1") != std::string::npos, on);
        EXPECT_EQ(all.find("  (IP): Invalid packet length (12 bytes)") != std::string::npos, on);
    }
}

// ---- hostile input

// Random and mutated packets, in both directions, with and without PPP framing: the filter
// reads and writes only within each packet (ASan/UBSan runs watch it), and a packet it changes
// differs only in an MSS value and a checksum that is then right.
TEST(IpFilterHostile, RandomAndMutatedPackets) {
    std::mt19937 random(20240611);
    const Bytes templates[] = {
        IpPacket({}, TcpSegment(kSyn, Mss(1460))),
        IpPacket({}, TcpSegment(kSyn | kAck, Join({{1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0}, {3, 3, 7, 1}, Mss(8960)}))),
        IpPacket({6, "10.0.0.2", "10.0.0.1", {7, 4, 0, 0}}, TcpSegment(kSyn, Join({Mss(1460), {1, 1, 4, 2}}))),
        IpPacket({17}, UdpDatagram(68, 67)),
        IpPacket({1}, Bytes(8, 0)),
    };
    // Two boxes, because framing is a property of the box: one takes bare IP packets, the other
    // expects a PPP header in front.
    OXABoxIPFilter plain(nullptr);
    OXABoxIPFilter framed(nullptr);
    framed.SetProperty(OXAProperty_IPFilterSyncPPP, static_cast<OxaInt>(1));
    for (OXABoxIPFilter* box : {&plain, &framed}) {
        box->SetProperty(OXAProperty_IPFilterMTU, static_cast<OxaInt>(1400));
        // This is the source address of the templates, so going up they meet the host rule as long
        // as a mutation spares the address.
        box->SetProperty(OXAProperty_IPFilterLocalIP, static_cast<OxaInt>(Ip("10.0.0.2")));
        box->Open();
    }
    int clamped = 0;
    for (int i = 0; i < 100000; ++i) {
        // The lowest bit picks the box and the next one the kind of input, so random bytes and
        // mutated templates each reach both boxes equally often.
        const bool ppp = i & 1;
        Bytes packet;
        if (i % 4 < 2) {
            packet.resize(random() % 80);
            for (auto& b : packet) b = static_cast<std::uint8_t>(random());
            // Purely random bytes would seldom look like IPv4 with TCP. Forcing the version and
            // the protocol in half of the packets that are long enough gets them further into the
            // parsing, with a random header length.
            if (packet.size() >= 10 && random() % 2) {
                packet[0] = static_cast<std::uint8_t>(0x40 | (packet[0] & 0x0F));
                packet[9] = 6;
            }
        } else {
            packet = templates[random() % std::size(templates)];
            // Overwrites one to four bytes at random places. The cut comes only afterwards, since
            // the remainder by the packet's size needs a packet that is not empty.
            for (int m = 1 + static_cast<int>(random() % 4); m > 0; --m)
                packet[random() % packet.size()] = static_cast<std::uint8_t>(random());
            if (random() % 4 == 0) packet.resize(random() % (packet.size() + 1));
        }
        // One in eight packets for the framed box goes without a header, so that the box also sees
        // bytes that do not begin as PPP.
        if (ppp && random() % 8) packet.insert(packet.begin(), {0xFF, 0x03, 0x00, 0x21});
        // An exact-size copy on the heap, so that any read past its end is caught.
        std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[packet.size()]);
        // An empty vector may return a null pointer, which memcpy must not be given even for a
        // length of 0.
        if (!packet.empty()) std::memcpy(exact.get(), packet.data(), packet.size());
        (ppp ? framed : plain).Filter(exact.get(), static_cast<std::uint32_t>(packet.size()),
                                  random() % 2 ? Direction::Up : Direction::Down);
        const Bytes after(exact.get(), exact.get() + packet.size());
        if (after != packet) {
            ++clamped;
            std::uint32_t offset = 0;
            // A change is allowed only where an IP packet can be found. The offset found is where
            // the packet starts behind whatever PPP header there is, as the checksum test needs
            // it.
            ASSERT_TRUE(OXABoxIPFilter::FindIpPacket(after.data(), static_cast<std::uint32_t>(after.size()), ppp, &offset));
            const Bytes ip(after.begin() + offset, after.end());
            ASSERT_TRUE(ChecksumIsRight(ip)) << i;
            std::size_t differences = 0;
            for (std::size_t j = 0; j < after.size(); ++j) differences += after[j] != packet[j];
            // Two bytes for the MSS and two for the checksum at most. There are often fewer: from
            // 1460 (0x05B4) to 1360 (0x0550) only the low byte of the MSS changes.
            EXPECT_LE(differences, 4u) << i;
        }
    }
    // Without this bound the loop would also succeed if no packet were ever changed, and the
    // checks inside it would have tested nothing.
    EXPECT_GT(clamped, 1000);  // the mutations still leave many SYNs to clamp
}

}  // namespace
