/*
 * Builds outgoing messages byte by byte and takes received ones apart without copying. ParseAnswer
 * separates the header from the body, and RecordReader walks tagged records. Both hand out
 * pointers into the caller's buffer, which must outlive them.
 */
#include "oxaSnac.h"

namespace oxasnac {

Writer::Writer(const Header& header) {
    m_bytes.reserve(64);
    U16(header.foodGroup);
    U16(header.subtype);
    U16(header.flags);
    U32(header.requestId);
}

// Shifting fixes the order on every machine: 0x1234 is stored as 0x12, 0x34.
void Writer::U16(std::uint16_t value) {
    m_bytes.push_back(static_cast<std::uint8_t>(value >> 8));
    m_bytes.push_back(static_cast<std::uint8_t>(value));
}

void Writer::U32(std::uint32_t value) {
    U16(static_cast<std::uint16_t>(value >> 16));
    U16(static_cast<std::uint16_t>(value));
}

void Writer::Bytes(const void* data, std::size_t length) {
    if (!data || length == 0) return;
    const auto* p = static_cast<const std::uint8_t*>(data);
    m_bytes.insert(m_bytes.end(), p, p + length);
}

void Writer::Record(std::uint16_t tag, const void* data, std::size_t length) {
    // Cut before the length is written, so field and data agree: 70000 bytes become 65535.
    if (length > 0xFFFF) length = 0xFFFF;
    U16(tag);
    U16(static_cast<std::uint16_t>(length));
    Bytes(data, length);
}

void Writer::RecordU32(std::uint16_t tag, std::uint32_t value) {
    U16(tag);
    U16(4);
    U32(value);
}

BodyKind ParseAnswer(const std::uint8_t* answer, std::size_t length, Body* body) {
    *body = Body{};
    if (!answer || length < kHeaderSize) return BodyKind::TooShort;
    body->header.foodGroup = ReadU16(answer);
    body->header.subtype = ReadU16(answer + 2);
    body->header.flags = ReadU16(answer + 4);
    body->header.requestId = ReadU32(answer + 6);
    std::size_t offset = kHeaderSize;
    if (body->header.flags == kFlagsWithField) {
        // A first byte 0 (or a field cut short) leaves nothing to read.
        if (length - offset < 2 || answer[offset] == 0) return BodyKind::NoData;
        // A 13-byte answer with this field has its data at offset 12, size 1.
        offset += 2;
    }
    if (offset >= length) return BodyKind::NoData;
    body->data = answer + offset;
    body->size = length - offset;
    return BodyKind::Data;
}

bool RecordReader::Next(Record* record) {
    // The offset is compared first, so the unsigned subtraction cannot wrap.
    if (m_truncated || !m_data || m_offset >= m_size || m_size - m_offset <= kRecordHeaderSize) return false;
    const std::uint8_t* p = m_data + m_offset;
    const std::uint16_t tag = ReadU16(p);
    const std::uint16_t length = ReadU16(p + 2);
    const std::size_t left = m_size - m_offset - kRecordHeaderSize;
    if (length > left) {
        // Remembered, so later calls fail too instead of reading the same record again.
        m_truncated = true;
        return false;
    }
    record->tag = tag;
    record->length = length;
    record->data = p + kRecordHeaderSize;
    m_offset += kRecordHeaderSize + length;
    return true;
}

}  // namespace oxasnac
