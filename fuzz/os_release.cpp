#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/system/os_version.h"

// The os-release reader and the personality parser take any bytes: no fault, bounded results.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string name = pf::OsReleaseName(text);
    if (name.size() > 255) __builtin_trap();
    for (const char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) __builtin_trap();

    pf::OsPersonality p;
    if (pf::ParseOsPersonality(text, &p) && p.servicePack.size() > 127) __builtin_trap();
    return 0;
}
