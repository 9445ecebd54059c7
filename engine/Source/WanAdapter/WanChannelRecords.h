#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// The records that the WAN adapter interface reads from outside peers, checked before use:
// the miniport's "wanqev/get" answer, the messages of the dial-up and telephony services, and
// the adapter's settings file. No logging here; the caller logs by the result.

// ---- the miniport's answer in the get buffer

enum class WanGetStatus {
    Frame,         // a frame is there
    NoFrame,       // the header says no frame (or an empty one)
    TooSmall,      // the record's total size is below its needed size
    BadSignature,  // the data header lacks the signature
    BadLength,     // the frame would end beyond the buffer or the data the miniport wrote
};

struct WanGetResult {
    WanGetStatus status = WanGetStatus::NoFrame;
    const std::uint8_t* frame = nullptr;
    std::uint32_t length = 0;
    bool lastFrame = true;      // no further frame is queued
    bool framePresent = false;  // the no-frame marker is 0
    std::uint32_t totalSize = 0, neededSize = 0;  // for the too-small line
    std::uint32_t offset = 0;                     // for the bad-length line
};

// buffer: the get buffer of `size` bytes as the telephony call left it (a 24-byte record
// header, then the string); the data header lies at 24 + configSize.
WanGetResult WanParseGetBuffer(const std::uint8_t* buffer, std::size_t size, std::size_t configSize);

// ---- the service messages

enum class WanServiceKind {
    TooShort,         // under 4 bytes
    ReturnCode,       // kind 0 with 8 bytes or more
    ShortReturnCode,  // kind 0 with fewer
    Status,           // kind 3 with 20 bytes or more
    ShortStatus,      // kind 3 with fewer
    Unknown,          // any other kind
};

struct WanServiceMessage {
    WanServiceKind kind = WanServiceKind::TooShort;
    std::uint32_t code = 0;  // the message kind word (for Unknown) or the return code
    std::uint32_t state = 0, error = 0, extendedError = 0;
    std::uint8_t address[4] = {};  // IPv4, network order; all 0 for none
};

WanServiceMessage WanParseServiceMessage(const std::uint8_t* data, std::size_t size);

// "a.b.c.d" of an address in network order.
std::string WanAddressText(const std::uint8_t address[4]);

// The address of a dotted text in network order; 0 for an empty or invalid text.
std::uint32_t WanAddressValue(const char* text);

// ---- settings files

// The integer of key in [section] of an INI text: names compare without regard to case,
// blanks around names and values are ignored, the value is its leading decimal digits (with
// an optional sign). `fallback` when the file, section or key is missing or the value has no
// digits.
int WanIniInteger(const std::string& text, const char* section, const char* key, int fallback);
// The same for a file; `fallback` when it cannot be read.
int WanIniFileInteger(const std::string& path, const char* section, const char* key, int fallback);
