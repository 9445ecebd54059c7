#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// SNAC messages of the service's own protocols (TFEP information, session reconnect): a
// 10-byte header (food group, subtype, flags, request id) followed by tagged records of a
// 16-bit tag, a 16-bit length and that many bytes. Every number goes high byte first.
//
// The readers here never look past the bytes they are given: answers come from the network.
namespace oxasnac {

inline constexpr std::size_t kHeaderSize = 10;
inline constexpr std::size_t kRecordHeaderSize = 4;
// Answers with these flags carry a 2-byte field between the header and the status byte.
inline constexpr std::uint16_t kFlagsWithField = 0x8000;

struct Header {
    std::uint16_t foodGroup = 0;
    std::uint16_t subtype = 0;
    std::uint16_t flags = 0;
    std::uint32_t requestId = 0;
};

inline std::uint16_t ReadU16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((static_cast<unsigned>(p[0]) << 8) | p[1]);
}
inline std::uint32_t ReadU32(const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

// Builds one message.
class Writer {
public:
    explicit Writer(const Header& header);

    void Byte(std::uint8_t value) { m_bytes.push_back(value); }
    void U16(std::uint16_t value);
    void U32(std::uint32_t value);
    void Bytes(const void* data, std::size_t length);
    // A record of at most 65535 data bytes (longer data is cut there).
    void Record(std::uint16_t tag, const void* data, std::size_t length);
    void RecordU32(std::uint16_t tag, std::uint32_t value);

    const std::vector<std::uint8_t>& Message() const { return m_bytes; }
    std::vector<std::uint8_t> Take() { return std::move(m_bytes); }

private:
    std::vector<std::uint8_t> m_bytes;
};

// What follows an answer's header.
enum class BodyKind {
    TooShort,  // fewer bytes than a header
    NoData,    // a header and nothing to read after it
    Data,      // a header and at least one byte (the status byte first)
};

struct Body {
    Header header;
    const std::uint8_t* data = nullptr;  // the status byte, then the records
    std::size_t size = 0;
};

// Splits an answer into its header and what follows it, skipping the 2-byte field of flags
// 0x8000 (a first byte 0 there means that the answer carries no data).
BodyKind ParseAnswer(const std::uint8_t* answer, std::size_t length, Body* body);

struct Record {
    std::uint16_t tag = 0;
    std::uint16_t length = 0;
    const std::uint8_t* data = nullptr;
};

// Walks records while more than a record header's 4 bytes remain. A record whose length runs
// past the end of the bytes ends the walk: it and what follows are not handed out.
class RecordReader {
public:
    RecordReader(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

    bool Next(Record* record);
    // True when the walk ended at a record longer than the bytes left.
    bool Truncated() const { return m_truncated; }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_offset = 0;
    bool m_truncated = false;
};

}  // namespace oxasnac
