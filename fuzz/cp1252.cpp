#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/text/cp1252.h"

// The code page 1252 conversions take any bytes: one byte or '?' per character, and what comes
// back through UTF-8 and UTF-16 is what went in.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const std::string text = pf::Cp1252FromUtf8(input);
    if (text.size() > input.size()) __builtin_trap();
    const std::string utf8 = pf::Cp1252ToUtf8(text);
    if (pf::Cp1252FromUtf8(utf8) != text) __builtin_trap();
    if (pf::Cp1252FromUtf16(pf::Cp1252ToUtf16(text)) != text) __builtin_trap();
    // Well-formed UTF-8 of the code page's characters comes back unchanged.
    if (pf::Cp1252ToUtf8(pf::Cp1252FromUtf8(utf8)) != utf8) __builtin_trap();

    std::u16string units(size / 2, u'\0');
    for (std::size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    if (pf::Cp1252FromUtf16(units).size() > units.size()) __builtin_trap();
    return 0;
}
