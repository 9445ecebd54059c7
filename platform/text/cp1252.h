#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Windows code page 1252: the system's texts, reports and protocol files are bytes of this code
// page; they become Unicode only where they meet a Unicode interface (the GUI). One table serves
// the conversions at run time and the "_cp" literals, which are converted while compiling.
namespace pf {

namespace cp1252_detail {

// The code points of the bytes 0x80 to 0x9F. The five bytes that the code page leaves undefined
// stand for the C1 control of the same number, as Windows converts them, so every byte has a
// code point and every text goes there and back unchanged.
inline constexpr std::array<char16_t, 32> kHigh = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88-8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98-9F
};

// One decoded UTF-8 sequence: its code point, or kInvalid, and the bytes it takes (at least 1).
inline constexpr char32_t kInvalid = 0xFFFFFFFF;
struct Decoded {
    char32_t codePoint;
    std::size_t length;
};

// Decodes the sequence at text[pos]. A byte that does not begin a well-formed sequence (a stray
// continuation byte, an overlong form, a surrogate, a value past U+10FFFF, a cut sequence) is
// invalid on its own, together with the continuation bytes that followed it correctly.
constexpr Decoded DecodeUtf8(const char* text, std::size_t size, std::size_t pos) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = at(pos);
    if (lead < 0x80) return {lead, 1};
    std::size_t need = 0;
    char32_t cp = 0;
    unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        cp = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        cp = lead & 0x07;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
    } else {
        return {kInvalid, 1};
    }
    std::size_t i = 1;
    for (; i <= need; ++i) {
        if (pos + i >= size) return {kInvalid, i};
        const unsigned char c = at(pos + i);
        const unsigned char lo = i == 1 ? low : 0x80;
        const unsigned char hi = i == 1 ? high : 0xBF;
        if (c < lo || c > hi) return {kInvalid, i};
        cp = (cp << 6) | (c & 0x3F);
    }
    return {cp, need + 1};
}

}  // namespace cp1252_detail

// The code point of a byte.
constexpr char32_t Cp1252ToCodePoint(unsigned char byte) {
    return byte >= 0x80 && byte <= 0x9F ? cp1252_detail::kHigh[byte - 0x80] : byte;
}

// The byte of a code point, or -1 when the code page has none.
constexpr int Cp1252FromCodePoint(char32_t cp) {
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<int>(cp);
    for (std::size_t i = 0; i < cp1252_detail::kHigh.size(); ++i)
        if (cp1252_detail::kHigh[i] == cp) return static_cast<int>(0x80 + i);
    return -1;
}

// UTF-8 to code page 1252: a character the code page lacks, and every ill-formed sequence,
// becomes '?'.
std::string Cp1252FromUtf8(std::string_view utf8);
// Code page 1252 to UTF-8; never fails.
std::string Cp1252ToUtf8(std::string_view text);
// Code page 1252 to UTF-16 and back (for interfaces that take UTF-16); an unpaired surrogate or
// a character the code page lacks becomes '?'.
std::u16string Cp1252ToUtf16(std::string_view text);
std::string Cp1252FromUtf16(std::u16string_view utf16);

namespace cp1252_detail {

// A string literal as a template argument.
template <std::size_t N>
struct Utf8Literal {
    char bytes[N]{};
    static constexpr std::size_t length = N - 1;
    consteval Utf8Literal(const char (&text)[N]) {
        for (std::size_t i = 0; i < N; ++i) bytes[i] = text[i];
    }
};

template <Utf8Literal S>
consteval std::size_t EncodedLength() {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < S.length; ++count) {
        const Decoded d = DecodeUtf8(S.bytes, S.length, pos);
        if (d.codePoint == kInvalid) throw "a _cp literal must be well-formed UTF-8";
        if (Cp1252FromCodePoint(d.codePoint) < 0) throw "a _cp literal holds a character code page 1252 lacks";
        pos += d.length;
    }
    return count;
}

template <Utf8Literal S>
consteval std::array<char, EncodedLength<S>() + 1> Encode() {
    std::array<char, EncodedLength<S>() + 1> out{};
    std::size_t o = 0;
    for (std::size_t pos = 0; pos < S.length;) {
        const Decoded d = DecodeUtf8(S.bytes, S.length, pos);
        out[o++] = static_cast<char>(static_cast<unsigned char>(Cp1252FromCodePoint(d.codePoint)));
        pos += d.length;
    }
    return out;
}

template <Utf8Literal S>
inline constexpr auto kEncoded = Encode<S>();

}  // namespace cp1252_detail

namespace cp1252_literals {

// "Schnellübersicht"_cp: the literal's text as a zero-terminated code page 1252 string, made
// while compiling; a character the code page lacks does not compile.
template <cp1252_detail::Utf8Literal S>
constexpr const char* operator""_cp() {
    return cp1252_detail::kEncoded<S>.data();
}

}  // namespace cp1252_literals

}  // namespace pf
