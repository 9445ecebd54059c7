#pragma once
#include <cstddef>
#include <cstdint>

// The library's UTF-8 text buffer, and the conversions between UTF-16, UTF-8 and the ANSI code
// page (Windows code page 1252, the code page of the page's texts).
class ZURString {
public:
    ZURString() = default;
    // A string over a buffer that belongs to someone else: it is never replaced.
    ZURString(char* fixedBuffer, std::uint32_t capacity);
    ~ZURString();
    ZURString(const ZURString&) = delete;
    ZURString& operator=(const ZURString&) = delete;

    bool Reserve(std::uint32_t n);
    bool AssignFromAnsi(const char* text);
    std::uint32_t CopyToAnsi(char* destination, std::uint32_t* size) const;
    bool AssignUtf8(const char* text);

    const char* GetText() const { return mText ? mText : ""; }
    std::uint32_t GetLength() const { return mLength; }
    std::uint32_t GetCapacity() const { return mCapacity; }

private:
    std::uint32_t mUnused = 0;
    char* mText = nullptr;
    std::uint32_t mCapacity = 0;
    std::uint32_t mLength = 0;
    std::uint32_t mFixed = 0;
};

std::uint32_t ZURUtf16ToUtf8(const char16_t* source, char* destination, std::uint32_t size);
std::uint32_t ZURUtf8ToUtf16(const char* source, char16_t* destination, std::uint32_t size);
bool ZURIsLegalUtf8(const unsigned char* bytes, std::uint32_t length);

// Code page 1252 to UTF-16 and back (an unmapped character becomes "?"). Both stop at the
// first zero and return the units or bytes written, or needed when destination is null.
std::uint32_t ZURAnsiToUtf16(const char* source, char16_t* destination, std::uint32_t size);
std::uint32_t ZURUtf16ToAnsi(const char16_t* source, std::uint32_t units, char* destination,
                             std::uint32_t size);
