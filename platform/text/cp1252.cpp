/*
 * Converts whole strings between code page 1252 and UTF-8 or UTF-16, one character at a time,
 * using the header's decoder and table. Towards the code page, whatever has no byte becomes a
 * single '?', so that direction can lose text; towards Unicode every byte has a code point. The
 * functions keep no state between calls.
 */
#include "platform/text/cp1252.h"

namespace pf {
namespace {

void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        // The code page reaches no further than U+2122.
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

char ByteOf(char32_t cp) {
    const int byte = Cp1252FromCodePoint(cp);
    return byte < 0 ? '?' : static_cast<char>(static_cast<unsigned char>(byte));
}

}  // namespace

std::string Cp1252FromUtf8(std::string_view utf8) {
    std::string out;
    // Each sequence, valid or not, yields one byte, so the result never outgrows the input.
    out.reserve(utf8.size());
    for (std::size_t pos = 0; pos < utf8.size();) {
        const cp1252_detail::Decoded d = cp1252_detail::DecodeUtf8(utf8.data(), utf8.size(), pos);
        out += d.codePoint == cp1252_detail::kInvalid ? '?' : ByteOf(d.codePoint);
        // The length is at least 1 even for invalid input, so the loop always advances.
        pos += d.length;
    }
    return out;
}

std::string Cp1252ToUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    for (const char c : text) AppendUtf8(out, Cp1252ToCodePoint(static_cast<unsigned char>(c)));
    return out;
}

std::u16string Cp1252ToUtf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    // Every code point here fits one UTF-16 unit.
    for (const char c : text) out += static_cast<char16_t>(Cp1252ToCodePoint(static_cast<unsigned char>(c)));
    return out;
}

std::string Cp1252FromUtf16(std::u16string_view utf16) {
    std::string out;
    out.reserve(utf16.size());
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        const char16_t unit = utf16[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
            utf16[i + 1] <= 0xDFFF) {
            // Skipping the low half keeps it from adding a second '?'.
            ++i;  // a pair: a character beyond the code page in any case
            out += '?';
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            out += '?';
        } else {
            out += ByteOf(unit);
        }
    }
    return out;
}

}  // namespace pf
