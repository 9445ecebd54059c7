#pragma once
#include <cstddef>
#include <cstdint>

// Messages between the packet driver's clients and its helper program, one message each on a
// SEQPACKET connection to the driver's device endpoint. The first message opens the control
// device or an adapter; every later one is a control code and its answer.
namespace pf::packetwire {

inline constexpr std::uint32_t kOpenMagic = 0x50564551u;  // "QEVP"
inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::size_t kMaxIoData = 4096;

struct OpenRequest {
    std::uint32_t magic;
    std::uint32_t version;
    char adapter[256];  // zero-terminated interface name; empty for the control device
};

// The raw port's descriptor comes with a successful reply for an adapter.
struct OpenReply {
    std::int32_t status;  // 0 or an errno value
    std::uint32_t reserved;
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
static_assert(sizeof(OpenReply) == 8);
static_assert(sizeof(IoRequest) == 12);
static_assert(sizeof(IoReply) == 8);

}  // namespace pf::packetwire
