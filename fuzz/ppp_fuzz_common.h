#pragma once
// Shared set-up of the PPP fuzz targets: log lines go nowhere (the trace runs with the debug key
// on, so that its code is fuzzed as well), and a layer-2 service whose layer 1 swallows bytes.

#include <fcntl.h>
#include <unistd.h>

#include "OxaBoxPpp/vekPppFrame.h"
#include "platform/debug/debug_key.h"

namespace pppfuzz {

inline void QuietLogWithDebugKey() {
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    pf::SetDebugKeyForTest(1);
}

class Driver : public CVekPppDriverBase {
public:
    bool WriteToL1(const std::uint8_t* data, std::uint32_t length) override {
        written += length;
        if (length && data[0] == 0x42) ++seen;  // touch the bytes
        return true;
    }
    std::size_t written = 0;
    std::size_t seen = 0;
};

}  // namespace pppfuzz
