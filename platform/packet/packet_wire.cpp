#include "platform/packet/packet_wire.h"

#include <cerrno>
#include <cstring>

namespace pf::packetwire {
namespace {

constexpr std::size_t kPppoeHeader = kEthernetHeader + 6;
constexpr std::uint8_t kVersionType = 0x11;
constexpr std::uint8_t kCodeSession = 0x00;
constexpr std::uint8_t kCodePadi = 0x09;
constexpr std::uint8_t kCodePadr = 0x19;
constexpr std::uint8_t kCodePadt = 0xA7;

}  // namespace

FrameVerdict CheckOutgoingFrame(const std::uint8_t* frame, std::size_t length, const std::uint8_t mac[6]) {
    if (!frame || length < kPppoeHeader) return FrameVerdict::TooShort;
    if (length > kMaxFrame) return FrameVerdict::TooLong;
    const std::uint16_t type = static_cast<std::uint16_t>(frame[12] << 8 | frame[13]);
    if (type != kEtherTypeDiscovery && type != kEtherTypeSession) return FrameVerdict::NotPppoe;
    if (std::memcmp(frame + 6, mac, 6) != 0) return FrameVerdict::ForeignSource;
    const std::size_t payload = static_cast<std::size_t>(frame[18] << 8 | frame[19]);
    if (frame[14] != kVersionType || payload > length - kPppoeHeader) return FrameVerdict::Malformed;
    const std::uint8_t code = frame[15];
    if (type == kEtherTypeSession) return code == kCodeSession ? FrameVerdict::Send : FrameVerdict::Malformed;
    if (code == kCodePadi || code == kCodePadr || code == kCodePadt) return FrameVerdict::Send;
    return FrameVerdict::NotAHostsCode;
}

int FrameVerdictError(FrameVerdict verdict) {
    switch (verdict) {
        case FrameVerdict::Send: return 0;
        case FrameVerdict::TooLong: return EMSGSIZE;
        case FrameVerdict::TooShort:
        case FrameVerdict::Malformed: return EINVAL;
        case FrameVerdict::NotPppoe:
        case FrameVerdict::ForeignSource:
        case FrameVerdict::NotAHostsCode: return EPERM;
    }
    return EINVAL;
}

}  // namespace pf::packetwire
