// Fuzzes the IP NAT box's packet reader and rewriter on frames from both sides. The first byte
// chooses the side, the list of valid servers and whether an answer finds its query waiting;
// the rest is the frame as the box below or the writer above hands it over. The box reads the
// frame in place (the sender's memory, which must never change) and rewrites a copy: only an
// address and the two checksums may differ, and a checksum that was right stays right.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "OxaBoxDARE/DAREFrame.h"
#include "oxaBoxIPNAT.h"
#include "oxaList.h"
#include "oxaLog.h"

namespace {

void Check(bool holds) {
    if (!holds) std::abort();
}

std::uint32_t Sum16(const std::uint8_t* data, std::uint32_t length, std::uint32_t sum) {
    for (std::uint32_t i = 0; i + 1 < length; i += 2) sum += static_cast<std::uint32_t>(data[i]) << 8 | data[i + 1];
    if (length & 1) sum += static_cast<std::uint32_t>(data[length - 1]) << 8;
    return sum;
}

std::uint16_t Fold(std::uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFFu) + (sum >> 16);
    return static_cast<std::uint16_t>(sum);
}

bool HeaderRight(const std::uint8_t* ip, const IPNATUdpPacket& p) { return Fold(Sum16(ip, p.headerLength, 0)) == 0xFFFF; }

bool UdpRight(const std::uint8_t* ip, const IPNATUdpPacket& p) {
    const std::uint8_t* udp = ip + p.headerLength;
    const std::uint32_t udpLength = static_cast<std::uint32_t>(udp[4]) << 8 | udp[5];
    const std::uint32_t sum = Sum16(ip + 12, 8, 17 + udpLength);
    return Fold(Sum16(udp, udpLength, sum)) == 0xFFFF;
}

OXABoxIPNAT& Box() {
    static OXABoxIPNAT* box = new OXABoxIPNAT(nullptr);
    return *box;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 0x10000) return 0;
    static const bool quiet = (OxaSetLogEnabled(0), true);
    (void)quiet;
    const std::uint8_t settings = data[0];
    const std::uint32_t length = static_cast<std::uint32_t>(size - 1);
    const bool fromBelow = (settings & 1) != 0;

    // An exact-size copy, so that a read past the frame is caught.
    std::unique_ptr<std::uint8_t[]> input(new std::uint8_t[length ? length : 1]);
    if (length) std::memcpy(input.get(), data + 1, length);

    OXABoxIPNAT& box = Box();
    box.ClearActiveQueries();
    OXAList servers(2);
    const std::uint8_t listKind = (settings >> 1) & 3;  // none, empty, one, two
    if (listKind >= 2) servers.Append(reinterpret_cast<void*>(static_cast<OxaInt>(0x0100000Au)));
    if (listKind == 3) servers.Append(reinterpret_cast<void*>(static_cast<OxaInt>(0x0200000Au)));
    box.SetProperty(OXAProperty_IPNATValidDNSServers, listKind == 0 ? OxaInt{0} : reinterpret_cast<OxaInt>(&servers));

    // The reader on its own.
    const std::uint8_t* ip = input.get();
    std::uint32_t rest = length;
    IPNATUdpPacket packet;
    const bool udp = OXABoxIPNAT::SkipPppHeader(ip, rest) && OXABoxIPNAT::ReadUdpPacket(ip, rest, &packet);
    if (udp) {
        Check(packet.headerLength >= 20 && packet.headerLength <= 60);
        Check(packet.totalLength <= rest && packet.totalLength >= packet.headerLength + 8);
    }
    // An answer that finds the query it belongs to, or one from another server.
    if (udp && !fromBelow && (settings & 0x08)) {
        const std::uint32_t from = (settings & 0x10) ? packet.source : packet.source ^ 0x01000000u;
        box.AddActiveQuery(0x0909090Au, from, packet.destination,
                           static_cast<std::uint32_t>((packet.destinationPort >> 8) | ((packet.destinationPort & 0xFF) << 8)));
    }

    DAREFrame frame;
    frame.AttachData(input.get(), length);
    const bool changed = box.ProcessDnsPacket(&frame, fromBelow);
    Check(std::memcmp(input.get(), data + 1, length) == 0);  // the sender's memory stays
    Check(frame.GetDataLen() == length);
    const std::uint8_t* out = frame.GetDataPtr();
    if (!changed) {
        Check(length == 0 || std::memcmp(out, data + 1, length) == 0);
        return 0;
    }
    Check(udp);
    const std::uint32_t offset = static_cast<std::uint32_t>(ip - input.get());
    const std::uint8_t* before = input.get() + offset;
    const std::uint8_t* after = out + offset;
    for (std::uint32_t i = 0; i < length; ++i) {
        if (i < offset) {
            Check(out[i] == input[i]);
            continue;
        }
        const std::uint32_t at = i - offset;
        const bool address = (fromBelow ? at >= 16 && at < 20 : at >= 12 && at < 16);
        const bool checksum = at == 10 || at == 11 || at == packet.headerLength + 6 || at == packet.headerLength + 7;
        if (!address && !checksum) Check(out[i] == input[i]);
    }
    Check(HeaderRight(before, packet) == HeaderRight(after, packet));
    const std::uint8_t* udpBefore = before + packet.headerLength + 6;
    const std::uint8_t* udpAfter = after + packet.headerLength + 6;
    if (udpBefore[0] == 0 && udpBefore[1] == 0) {
        Check(udpAfter[0] == 0 && udpAfter[1] == 0);  // no checksum in use stays so
    } else {
        Check(UdpRight(before, packet) == UdpRight(after, packet));
    }
    return 0;
}
