/*
 * Turns raw bytes from the miniport, the services and settings files into checked values,
 * reporting every failure through a status, a zero or the caller's fallback. The two binary
 * parsers compare the size they are given with a field's end before they read that field. A parsed
 * frame is not copied: the result points into the caller's buffer and stays usable only as long as
 * those bytes do. The settings reader for a path loads the text and leaves the parsing to the one
 * that takes a string. Nothing here keeps state between calls.
 */
#include "WanAdapter/WanChannelRecords.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/wan/miniport.h"

namespace {

// Copies the bytes because a record may start at an unaligned address. The word is taken in the
// host's byte order, and the caller must have checked that four bytes are there.
std::uint32_t Word(const std::uint8_t* at) {
    std::uint32_t value;
    std::memcpy(&value, at, 4);
    return value;
}

constexpr std::size_t kRecordHeader = 24;  // the telephony variable-string header

// The casts matter: isspace is undefined for a negative char, which a byte above 127 can be. A
// trailing carriage return counts as a blank, so lines with CR LF endings parse alike.
std::string Trimmed(const std::string& text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(begin, end - begin);
}

}  // namespace

WanGetResult WanParseGetBuffer(const std::uint8_t* buffer, std::size_t size, std::size_t configSize) {
    WanGetResult r;
    // Stands for every early return below that sets no status of its own.
    r.status = WanGetStatus::BadLength;
    if (!buffer || size < kRecordHeader) return r;
    r.totalSize = Word(buffer);
    r.neededSize = Word(buffer + 4);
    const std::uint32_t usedSize = Word(buffer + 8);
    if (r.totalSize < r.neededSize) {
        r.status = WanGetStatus::TooSmall;
        return r;
    }
    const std::size_t headerAt = kRecordHeader + configSize;
    // configSize is compared by itself first, because a huge value could wrap headerAt round to a
    // small number and pass the second test.
    if (configSize > size || headerAt + pf::wan::kDataHeaderSize > size) return r;
    pf::wan::DataHeader header;
    std::memcpy(&header, buffer + headerAt, sizeof header);
    if (header.signature != pf::wan::kDataSignature) {
        r.status = WanGetStatus::BadSignature;
        return r;
    }
    r.offset = header.offset;
    r.length = header.length;
    r.framePresent = header.noFrame == 0;
    r.lastFrame = header.lastFrame != 0;
    // The frame must lie inside the buffer and inside what the miniport wrote.
    const std::uint64_t end = static_cast<std::uint64_t>(headerAt) + header.offset + header.length;
    // The smaller bound wins. With size 2000, usedSize 300 and configSize 100 the header lies at
    // 124; offset 32 and length 150 end at 306, so the frame is refused although the buffer could
    // hold it. The sum is 64 bits wide so that large header values cannot wrap. A header that
    // announces no frame must pass this test too.
    const std::uint64_t limit = usedSize < size ? usedSize : size;
    if (end > limit) {
        r.status = WanGetStatus::BadLength;
        return r;
    }
    if (r.framePresent && header.length != 0) {
        r.status = WanGetStatus::Frame;
        // The offset counts from the start of the data header, not from the start of the buffer.
        r.frame = buffer + headerAt + header.offset;
    } else {
        r.status = WanGetStatus::NoFrame;
    }
    return r;
}

WanServiceMessage WanParseServiceMessage(const std::uint8_t* data, std::size_t size) {
    WanServiceMessage m;
    if (!data || size < 4) return m;
    const std::uint32_t kind = Word(data);
    m.code = kind;
    if (kind == 0) {
        // A short message keeps the kind word, 0, in code, so the caller must look at kind before
        // taking code as a return code.
        m.kind = size >= 8 ? WanServiceKind::ReturnCode : WanServiceKind::ShortReturnCode;
        if (size >= 8) m.code = Word(data + 4);
    } else if (kind == 3) {
        m.kind = size >= 20 ? WanServiceKind::Status : WanServiceKind::ShortStatus;
        if (size >= 20) {
            m.state = Word(data + 4);
            m.error = Word(data + 8);
            m.extendedError = Word(data + 12);
            std::memcpy(m.address, data + 16, 4);
        }
    } else {
        m.kind = WanServiceKind::Unknown;
    }
    return m;
}

std::string WanAddressText(const std::uint8_t address[4]) {
    return std::to_string(address[0]) + "." + std::to_string(address[1]) + "." + std::to_string(address[2]) + "." +
           std::to_string(address[3]);
}

std::uint32_t WanAddressValue(const char* text) {
    in_addr parsed{};
    if (!text || !*text || inet_pton(AF_INET, text, &parsed) != 1) return 0;
    return parsed.s_addr;
}

int WanIniInteger(const std::string& text, const char* section, const char* key, int fallback) {
    std::istringstream in(text);
    std::string line;
    bool inSection = false;
    while (std::getline(in, line)) {
        const std::string t = Trimmed(line);
        if (t.empty() || t[0] == ';' || t[0] == '#') continue;
        if (t.front() == '[') {
            const std::size_t close = t.find(']');
            // A header without a closing bracket ends the current section and opens none. A
            // section that appears twice is searched both times.
            inSection = close != std::string::npos && !strcasecmp(Trimmed(t.substr(1, close - 1)).c_str(), section);
            continue;
        }
        if (!inSection) continue;
        const std::size_t eq = t.find('=');
        if (eq == std::string::npos || strcasecmp(Trimmed(t.substr(0, eq)).c_str(), key) != 0) continue;
        const std::string value = Trimmed(t.substr(eq + 1));
        std::size_t at = 0;
        bool negative = false;
        if (at < value.size() && (value[at] == '-' || value[at] == '+')) negative = value[at++] == '-';
        // The first matching key decides: if its value has no digits, later duplicates are not
        // tried.
        if (at >= value.size() || !std::isdigit(static_cast<unsigned char>(value[at]))) return fallback;
        long long number = 0;
        while (at < value.size() && std::isdigit(static_cast<unsigned char>(value[at]))) {
            number = number * 10 + (value[at++] - '0');
            // Clamping at each digit keeps the running number from overflowing however long the
            // value is. A negative value therefore stops at -INT_MAX; "-12abc" gives -12.
            if (number > INT_MAX) number = INT_MAX;
        }
        return static_cast<int>(negative ? -number : number);
    }
    return fallback;
}

int WanIniFileInteger(const std::string& path, const char* section, const char* key, int fallback) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return fallback;
    std::string text;
    // Settings files are small; a runaway one is read only this far.
    text.resize(64 * 1024);
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer makes read fail at its end, so the count of bytes read, not
    // the stream state, gives the text's length.
    text.resize(static_cast<std::size_t>(file.gcount()));
    return WanIniInteger(text, section, key, fallback);
}
