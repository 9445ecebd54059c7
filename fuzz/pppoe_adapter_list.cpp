// The packet driver's adapter list as the driver interface reads it into its table.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "PPPoE/PPPoEDriverInterface.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<unsigned char> list(data, data + size);
    static AdapterTable table;
    const std::uint32_t kept = ParseAdapterList(list.data(), list.size(), &table);
    if (kept > 10 || table.count != kept) __builtin_trap();
    for (std::uint32_t i = 0; i < kept; ++i)
        if (strnlen(table.descriptions[i], 128) == 128 || strnlen(table.deviceNames[i], 256) == 256) __builtin_trap();
    return 0;
}
