// Fuzzes the front-end finder's reading of an answer: records of type, length and data, of
// which only one of type 1 and length 4 that lies whole within the answer counts.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "oxaBoxTfepFinder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto length = static_cast<std::uint32_t>(size > 1024 ? 1024 : size);
    std::uint32_t address = 0;
    if (!OXABoxTfepFinder::FindTfepAddress(data, length, &address)) return 0;
    // The address is four bytes of a record 01 04 inside the answer.
    bool there = false;
    for (std::uint32_t i = 0; i + 6 <= length && !there; ++i)
        there = data[i] == 1 && data[i + 1] == 4 && std::memcmp(data + i + 2, &address, 4) == 0;
    if (length <= 5 || !there) std::abort();
    return 0;
}
