// A path or name as a refusal of the rule of trusted files shows it: any bytes, as a folder's
// name may hold. What is shown has no byte below 0x20 and no 0x7F, is valid UTF-8 without C1
// control characters, and its escapes ("\ooo", "\\") give back the very bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/loader/refusal.h"

namespace {

// Valid UTF-8 without C1 controls (U+0080 to U+009F), overlong forms or surrogates.
bool ValidWithoutC1(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t length = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3
                                                                     : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        if (length == 0 || i + length > text.size()) return false;
        std::uint32_t code = length == 1 ? c : c & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < least[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return false;
        if (code >= 0x80 && code <= 0x9F) return false;
        i += length;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string shown = pf::loader::Printable(text);
    for (const char c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) __builtin_trap();
    if (!ValidWithoutC1(shown)) __builtin_trap();
    std::string back;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (shown[i] != '\\') {
            back += shown[i];
            continue;
        }
        if (i + 1 < shown.size() && shown[i + 1] == '\\') {
            back += '\\';
            ++i;
            continue;
        }
        if (i + 3 >= shown.size()) __builtin_trap();  // an escape has three digits
        int value = 0;
        for (std::size_t k = 1; k <= 3; ++k) {
            const char digit = shown[i + k];
            if (digit < '0' || digit > '7') __builtin_trap();
            value = value * 8 + (digit - '0');
        }
        if (value > 0xFF) __builtin_trap();
        back += static_cast<char>(value);
        i += 3;
    }
    if (back != text) __builtin_trap();
    return 0;
}
