#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/tapi/tapi.h"

// The telephony's line files take any bytes: a line that is accepted has a port that is an
// absolute path and names within their bounds.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    pf::tapi::ModemLine line;
    if (pf::tapi::ParseLineFile(text, "fuzz", &line)) {
        if (line.port.empty() || line.port[0] != '/' || line.port.size() > 255) __builtin_trap();
        if (line.name.empty() || line.name.size() > 255 || line.aliases.size() > 16) __builtin_trap();
        for (const std::string& alias : line.aliases)
            if (alias.empty() || alias.size() > 255) __builtin_trap();
    }
    return 0;
}
