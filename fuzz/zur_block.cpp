// Blocks from the connection-service daemon: header, length and payload, then the words the
// reader and the proxies take from a reply.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "conninfo/Zur/Daemon/zurIPCBlock.h"
#include "conninfo/Zur/Source/Features/AutoDetection/ZURDeviceList.h"

namespace {
// Cursor over the input that ReadExact moves forward. at never passes size, so size - at cannot
// wrap.
struct Source {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at;
};
// All or nothing: with 3 bytes left and 4 asked for, it answers ZURResult_OperationCancelled and
// leaves both buffer and position untouched.
ZURResult ReadExact(void* context, void* buffer, std::uint32_t* length, std::uint32_t, std::uint32_t) {
    auto* s = static_cast<Source*>(context);
    if (s->size - s->at < *length) return ZURResult_OperationCancelled;
    std::memcpy(buffer, s->data + s->at, *length);
    s->at += *length;
    return 0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Source source{data, size, 0};
    // Up to eight blocks are taken one behind the other from the same source; the first failed
    // receive ends the run.
    for (int i = 0; i < 8; ++i) {
        ZURIPCBlock block(0, ZURIPCCommand_ReceivePlaceholder);
        if (block.ReceiveFrom(&ReadExact, &source) != 0) break;
        std::uint32_t w = 0;
        // Words 0 to 7 are asked for whatever the payload length, so indexes beyond a short
        // payload are tried too.
        for (std::uint32_t n = 0; n < 8; ++n) block.GetWord(n, &w);
        block.GetResult();
        // The list starts behind the first 4 payload bytes. The test keeps the subtraction from
        // wrapping: a length of 5 leaves 1 byte.
        if (block.GetPayloadLength() > 4) {
            ZURDeviceList list;
            list.UnHeapify(block.GetPayload() + 4, block.GetPayloadLength() - 4);
        }
    }
    return 0;
}
