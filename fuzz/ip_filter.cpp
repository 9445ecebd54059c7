// Fuzzes the IP filter on packets from both sides: finding the IP packet in a PPP frame, the
// MSS clamp, the drop rules and the trace line. The first byte chooses the settings (PPP
// framing, direction, MTU, a local address); the rest is the packet as the box below or the
// writer hands it over. A packet that the filter changes must carry a right TCP checksum.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "oxaBoxIPFilter.h"
#include "oxaLog.h"

namespace {

void Check(bool holds) {
    if (!holds) std::abort();
}

// The one's complement sum over the pseudo header and the segment, checksum included: 0xFFFF
// when the checksum is right.
std::uint32_t SegmentSum(const std::uint8_t* ip, std::uint32_t length) {
    const std::uint32_t header = (ip[0] & 0x0Fu) * 4u;
    const std::uint32_t total = static_cast<std::uint32_t>(ip[2]) << 8 | ip[3];
    Check(header >= 20 && total >= header + 20 && total <= length);
    std::uint32_t sum = 6 + (total - header);
    for (std::uint32_t i = 12; i < 20; i += 2) sum += static_cast<std::uint32_t>(ip[i]) << 8 | ip[i + 1];
    for (std::uint32_t i = header; i < total; i += 2)
        sum += static_cast<std::uint32_t>(ip[i]) << 8 | (i + 1 < total ? ip[i + 1] : 0u);
    while (sum >> 16) sum = (sum & 0xFFFFu) + (sum >> 16);
    return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // The log stays quiet; the trace lines are formed below all the same.
    static const bool quiet = (OxaSetLogEnabled(0), true);
    (void)quiet;
    const std::uint8_t settings = data[0];
    const std::uint32_t length = static_cast<std::uint32_t>(size - 1);

    OXABoxIPFilter box(nullptr);
    box.SetProperty(OXAProperty_IPFilterSyncPPP, static_cast<OxaInt>(settings & 1));
    const OxaInt mtus[] = {1500, 1400, 576, 1000};
    box.SetProperty(OXAProperty_IPFilterMTU, mtus[(settings >> 2) & 3]);
    if (settings & 0x10) box.SetProperty(OXAProperty_IPFilterLocalIP, static_cast<OxaInt>(0x0100000Au));
    box.Open();

    // An exact-size copy, so that a read past the packet is caught.
    std::unique_ptr<std::uint8_t[]> packet(new std::uint8_t[length ? length : 1]);
    if (length) std::memcpy(packet.get(), data + 1, length);
    const auto direction = (settings & 2) ? OXABoxIPFilter::Direction::Down : OXABoxIPFilter::Direction::Up;
    std::uint32_t offset = 0;
    if (OXABoxIPFilter::FindIpPacket(packet.get(), length, settings & 1, &offset) && length - offset >= 20) {
        char line[OXABoxIPFilter::kTraceLineSize];
        OXABoxIPFilter::FormatTrace(line, sizeof line, packet.get() + offset, length - offset, direction);
        Check(std::strlen(line) < sizeof line);
    }
    box.Filter(packet.get(), length, direction);

    if (length && std::memcmp(packet.get(), data + 1, length) != 0) {
        Check(OXABoxIPFilter::FindIpPacket(packet.get(), length, settings & 1, &offset));
        Check(SegmentSum(packet.get() + offset, length - offset) == 0xFFFFu);
    }
    return 0;
}
