// Conduit descriptors from the daemon: every reader of the command blob.
#include <cstddef>
#include <cstdint>

#include "conninfo/Zur/Source/Features/AutoDetection/ZURConduitDescriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Larger inputs are skipped, so the cast to 32 bits below loses nothing.
    if (size > 65536) return 0;
    ZURConduitDescriptor descriptor(data, static_cast<std::uint32_t>(size));
    ZURConduitCommandList list;
    descriptor.BuildCommandList(&list);
    std::uint32_t value = 0;
    char text[256];
    descriptor.GetProperty(0x84200001, &value);
    descriptor.GetProperty(0x24200100, text);
    std::uint8_t bytes[64];
    std::uint8_t* buffer = bytes;
    // Starts as the capacity of bytes, 64, and is passed by address along with the buffer.
    std::uint32_t length = sizeof bytes;
    descriptor.GetProperty(0x44200200, buffer, &length);
    descriptor.GetBox(0x04200100);
    // Merging goes into a descriptor built from no data, with the parsed one as the source.
    ZURConduitDescriptor target(nullptr, 0);
    target.Merge(&descriptor);
    // The changes come last, so that the reads and the merge above work on the descriptor as it
    // was parsed.
    descriptor.AddBox(0x04200000);
    descriptor.SetProperty(0x84200001, 1u);
    return 0;
}
