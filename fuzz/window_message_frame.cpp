// Frames that another process sends to a window: any bytes are a message or refused, and a
// message read encodes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/messages/window_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    pf::win::Message m;
    if (!pf::win::DecodeMessageFrame(data, size, &m)) return 0;
    if (m.text.size() > pf::win::kMaxMessageText) __builtin_trap();
    std::vector<std::uint8_t> again(size);
    if (pf::win::EncodeMessageFrame(m, again.data(), again.size()) != size) __builtin_trap();
    if (std::memcmp(again.data(), data, size) != 0) __builtin_trap();
    return 0;
}
