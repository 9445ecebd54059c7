#pragma once
#include <cstddef>
#include <cstdint>

// Messages between the packet driver's clients and its helper program, one message each on a
// SEQPACKET connection to the driver's device endpoint. The first message opens the control
// device or an adapter; every later one is a control code and its answer.
//
// An opened adapter comes with a data channel: the client's end of a SEQPACKET socket pair
// whose other end the helper holds. One message on it is one Ethernet frame: the client writes
// the frames it wants sent, the helper checks each one (see CheckOutgoingFrame) before it puts
// it on the wire, and writes into it the frames that the adapter received for it.
namespace pf::packetwire {

inline constexpr std::uint32_t kOpenMagic = 0x50564551u;  // "QEVP"
inline constexpr std::uint32_t kVersion = 2;
inline constexpr std::size_t kMaxIoData = 4096;

// An Ethernet frame without its check sequence: header (14 bytes) and at most 1500 bytes.
inline constexpr std::size_t kEthernetHeader = 14;
inline constexpr std::size_t kMaxFrame = 1514;
inline constexpr std::uint16_t kEtherTypeDiscovery = 0x8863;
inline constexpr std::uint16_t kEtherTypeSession = 0x8864;

struct OpenRequest {
    std::uint32_t magic;
    std::uint32_t version;
    char adapter[256];  // zero-terminated interface name; empty for the control device
};

// The data channel's descriptor comes with a successful reply for an adapter.
struct OpenReply {
    std::int32_t status;  // 0 or an errno value
    std::uint32_t maxFrame;  // the longest frame the channel carries
    std::uint8_t mac[6];     // the adapter's address: the only source address it sends from
    std::uint8_t reserved[6];
};

struct IoRequest {
    std::uint32_t code;
    std::uint32_t inLength;     // bytes of input that follow
    std::uint32_t outCapacity;  // at most kMaxIoData
};

struct IoReply {
    std::int32_t status;     // 0 or an errno value
    std::uint32_t returned;  // bytes of output that follow
};

static_assert(sizeof(OpenRequest) == 264);
static_assert(sizeof(OpenReply) == 20);
static_assert(sizeof(IoRequest) == 12);
static_assert(sizeof(IoReply) == 8);

// Why a frame is not sent.
enum class FrameVerdict {
    Send,
    TooShort,       // no whole PPPoE header
    TooLong,        // more than kMaxFrame bytes
    NotPppoe,       // another ethertype
    ForeignSource,  // not the adapter's own address as its source
    Malformed,      // not version and type 1, or its length runs past the frame
    NotAHostsCode,  // a code that a PPPoE host does not send (an offer or confirmation)
};

// The rule for what a user of the driver may send on an adapter: PPPoE discovery frames that a
// host sends (PADI, PADR, PADT) and session frames, each from the adapter's own address, whole
// (version and type 0x11, the payload length inside the frame).
FrameVerdict CheckOutgoingFrame(const std::uint8_t* frame, std::size_t length, const std::uint8_t mac[6]);

// The errno value a refused frame fails with on the client's side.
int FrameVerdictError(FrameVerdict verdict);

}  // namespace pf::packetwire
