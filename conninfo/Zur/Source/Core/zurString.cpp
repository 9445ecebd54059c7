/*
 * Holds text as UTF-8 and converts it to and from code page 1252, with UTF-16 as the step between.
 * The converters are used in two passes: a call without a destination counts the units or bytes
 * needed, then a second call fills a buffer of that size. None of them writes a terminator, so the
 * caller adds one or starts from zeroed memory. ZURString keeps its capacity one byte above the
 * longest text it can hold, and Reserve is the only place where an owned buffer is replaced.
 */
#include "conninfo/Zur/Source/Core/zurString.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "conninfo/Zur/Source/Core/zurMemory.h"
#include "platform/text/cp1252.h"

namespace {

// Code page 1252 is the platform's one codec; its five undefined bytes stand for the C1
// controls of the same number, so every byte goes there and back unchanged.
char16_t AnsiUnit(unsigned char c) { return static_cast<char16_t>(pf::Cp1252ToCodePoint(c)); }

int AnsiByte(char16_t u) { return pf::Cp1252FromCodePoint(u); }

}  // namespace

std::uint32_t ZURAnsiToUtf16(const char* source, char16_t* destination, std::uint32_t size) {
    std::uint32_t n = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(source); *p; ++p) {
        if (destination) {
            // The limit matters only when writing; a counting call ignores size.
            if (n >= size) break;
            destination[n] = AnsiUnit(*p);
        }
        ++n;
    }
    return n;
}

std::uint32_t ZURUtf16ToAnsi(const char16_t* source, std::uint32_t units, char* destination,
                             std::uint32_t size) {
    std::uint32_t n = 0;
    // Ends at the given unit count or at the first zero unit, whichever comes first.
    for (std::uint32_t i = 0; i < units && source[i]; ++i) {
        char16_t u = source[i];
        int b;
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units && source[i + 1] >= 0xDC00 && source[i + 1] <= 0xDFFF) {
            ++i;  // a pair outside the code page: one replacement character
            b = '?';
        } else {
            b = AnsiByte(u);
            // A negative answer means that the code page has no byte for this unit.
            if (b < 0) b = '?';
        }
        if (destination) {
            if (n >= size) break;
            destination[n] = static_cast<char>(b);
        }
        ++n;
    }
    return n;
}

std::uint32_t ZURUtf16ToUtf8(const char16_t* source, char* destination, std::uint32_t size) {
    std::uint32_t n = 0;
    if (!source) return 0;
    // A size of 0 also means counting, even with a destination, so the result is then the length
    // needed and not 0.
    const bool counting = !destination || size == 0;
    for (const char16_t* p = source; *p; ++p) {
        std::uint32_t cp = *p;
        // Looking at p[1] stays in bounds, because the terminating zero is not a low surrogate.
        if (cp >= 0xD800 && cp <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
            // Joins a surrogate pair: D83D DE00 gives 0x3D * 0x400 + 0x200 + 0x10000 = 0x1F600.
            cp = (cp - 0xD800) * 0x400 + (p[1] - 0xDC00) + 0x10000;
            ++p;
        }
        unsigned char bytes[4];
        std::uint32_t count;
        if (cp < 0x80) {
            bytes[0] = static_cast<unsigned char>(cp);
            count = 1;
        } else if (cp < 0x800) {
            bytes[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
            bytes[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
            count = 2;
        } else if (cp > 0xFFFF) {
            bytes[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
            bytes[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
            bytes[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
            bytes[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
            count = 4;
        } else {
            // Three bytes carry 4, 6 and 6 bits: 0x20AC becomes E2 82 AC.
            bytes[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
            bytes[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
            bytes[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
            count = 3;
        }
        if (!counting) {
            // Stops before a character that does not fit whole, so the output never ends in the
            // middle of a sequence.
            if (n + count > size) break;
            std::memcpy(destination + n, bytes, count);
        }
        n += count;
    }
    return n;
}

// Judges one sequence whose length the caller has derived from the lead byte; all of those bytes
// must be readable.
bool ZURIsLegalUtf8(const unsigned char* bytes, std::uint32_t length) {
    if (length < 1 || length > 4) return false;
    for (std::uint32_t i = 2; i < length; ++i)
        if (bytes[i] < 0x80 || bytes[i] > 0xBF) return false;
    const unsigned char lead = bytes[0];
    if (length >= 2) {
        const unsigned char second = bytes[1];
        if (second > 0xBF) return false;
        switch (lead) {
            // After E0 or F0 a low second byte would spell a value that fits a shorter sequence,
            // so such overlong forms are refused.
            case 0xE0: if (second < 0xA0) return false; break;
            case 0xF0: if (second < 0x90) return false; break;
            case 0xF4: if (second > 0x8F) return false; break;
            default: if (second < 0x80) return false; break;
        }
    }
    // 80 to BF are continuation bytes and cannot lead; C0 and C1 could only start overlong forms.
    if (lead >= 0x80 && lead < 0xC2) return false;
    if (lead > 0xF4) return false;
    return true;
}

std::uint32_t ZURUtf8ToUtf16(const char* source, char16_t* destination, std::uint32_t size) {
    // Sums of the marker bits that the decoding loop shifts in along with the data, indexed by the
    // number of extra bytes.
    static const std::uint32_t kOffsets[4] = {0, 0x3080, 0xE2080, 0x3C82080};
    std::uint32_t n = 0;
    if (!source) return 0;
    const bool counting = !destination || size == 0;
    const auto* p = reinterpret_cast<const unsigned char*>(source);
    while (*p) {
        const unsigned char lead = *p;
        std::uint32_t extra = lead < 0xC0 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : lead < 0xF8 ? 3 : lead < 0xFC ? 4 : 5;
        // A sequence cut off by the end of the text ends the conversion.
        for (std::uint32_t i = 1; i <= extra; ++i)
            if (p[i] == 0) return n;
        // Bad input ends the conversion and keeps what came before it. Lengths above 4 are refused
        // here, which also keeps the index into kOffsets within its four entries.
        if (!ZURIsLegalUtf8(p, extra + 1)) return n;
        std::uint32_t value = 0;
        for (std::uint32_t i = 0; i <= extra; ++i) value = (value << 6) + p[i];
        // For C3 A9 the loop gives (0xC3 << 6) + 0xA9 = 0x3169, and taking off 0x3080 leaves 0xE9.
        value -= kOffsets[extra];
        p += extra + 1;
        if (value <= 0xFFFF) {
            if (!counting) {
                if (n + 1 > size) return n;
                destination[n] = static_cast<char16_t>(value);
            }
            n += 1;
        } else if (value <= 0x10FFFF) {
            if (!counting) {
                // Both halves of a pair must fit, or neither is written.
                if (n + 2 > size) return n;
                value -= 0x10000;
                destination[n] = static_cast<char16_t>(0xD800 + (value >> 10));
                destination[n + 1] = static_cast<char16_t>(0xDC00 + (value & 0x3FF));
            }
            n += 2;
        } else {
            if (!counting) {
                if (n + 1 > size) return n;
                destination[n] = 0xFFFD;
            }
            n += 1;
        }
    }
    return n;
}

ZURString::ZURString(char* fixedBuffer, std::uint32_t capacity)
    : mText(fixedBuffer), mCapacity(capacity), mLength(fixedBuffer ? static_cast<std::uint32_t>(strnlen(fixedBuffer, capacity)) : 0),
      mFixed(1) {}

ZURString::~ZURString() {
    // A fixed buffer belongs to the caller and is not freed.
    if (!mFixed) std::free(mText);
}

bool ZURString::Reserve(std::uint32_t n) {
    // n + 1, with room for the terminator, would wrap to 0 here.
    if (n >= 0xFFFFFFFFu) return false;
    if (mCapacity >= n + 1) return true;
    if (mFixed) return false;
    // The zero fill supplies the terminator after the old text is copied.
    char* grown = ZURAllocationShouldFail() ? nullptr : static_cast<char*>(std::calloc(n + 1, 1));
    if (!grown) return false;  // the old text stays
    if (mText) std::memcpy(grown, mText, mLength);
    std::free(mText);
    mText = grown;
    mCapacity = n + 1;
    return true;
}

// Returns false for empty text as well, although the string has then been emptied; false alone
// does not mean that the old text is still there.
bool ZURString::AssignFromAnsi(const char* text) {
    if (!text) return false;
    const std::uint32_t units = ZURAnsiToUtf16(text, nullptr, 0);
    std::vector<char16_t> wide(units + 1, 0);
    ZURAnsiToUtf16(text, wide.data(), units);
    const std::uint32_t bytes = ZURUtf16ToUtf8(wide.data(), nullptr, 0);
    if (!Reserve(bytes)) return false;
    // One byte is held back for the terminator written next.
    const std::uint32_t written = ZURUtf16ToUtf8(wide.data(), mText, mCapacity - 1);
    mText[written] = '\0';
    mLength = written;
    return mLength > 0;
}

bool ZURString::AssignUtf8(const char* text) {
    if (!text) return false;
    const auto length = static_cast<std::uint32_t>(std::strlen(text));
    if (!Reserve(length)) return false;
    // Copies the terminator too. The bytes are not checked for being UTF-8, and empty text counts
    // as success here.
    std::memcpy(mText, text, length + 1);
    mLength = length;
    return true;
}

// size goes in as the room available and comes out as the bytes written. When the destination is
// null or too small, it comes out as the bytes needed and the return value is 0.
std::uint32_t ZURString::CopyToAnsi(char* destination, std::uint32_t* size) const {
    if (!size) return 0;
    if (!mText || mLength == 0) {
        *size = 0;
        return 0;
    }
    const std::uint32_t units = ZURUtf8ToUtf16(mText, nullptr, 0);
    std::vector<char16_t> wide(units + 1, 0);
    ZURUtf8ToUtf16(mText, wide.data(), units);
    const std::uint32_t needed = ZURUtf16ToAnsi(wide.data(), units, nullptr, 0);
    // The count has no terminator in it, so a buffer of exactly the needed size is filled to the
    // end; a larger one ends in zeros from the memset.
    if (destination && *size >= needed) {
        std::memset(destination, 0, *size);
        const std::uint32_t written = ZURUtf16ToAnsi(wide.data(), units, destination, *size);
        *size = written;
        return written;
    }
    *size = needed;
    return 0;
}
