#pragma once
// Tagged records: a table-driven format that turns a record structure into a self-describing
// byte buffer and back. A buffer is the start magic "VEKH", the record's total length (magics
// included), the fields in the order of the record's field table (16-bit tag, 8-bit type, for
// the variable types a 32-bit length, then the value) and the end magic "VEKF"; all numbers are
// little-endian.
#include <cstddef>
#include <cstdint>
#include <vector>

// How a member is held in the record, and how it is stored in a buffer.
enum TaggedFieldType : std::uint8_t {
    TaggedField_Byte = 1,         // 1 byte
    TaggedField_Word = 2,         // 2 bytes
    TaggedField_WordFlag = 3,     // 2 bytes
    TaggedField_DWord = 4,        // 4 bytes
    TaggedField_String = 5,       // char* to a zero-terminated heap string
    TaggedField_Block16 = 6,      // void* to a heap block, its 16-bit length at `second`
    TaggedField_Block32 = 7,      // void* to a heap block, its 32-bit length at `second`
    TaggedField_ByteArray = 8,    // byte array of `second` bytes inside the record
    TaggedField_StringArray = 9,  // zero-terminated text in a char array of `second` bytes
};

// One entry of a field table (8 bytes, as the format's tables are written).
struct FieldDescriptor {
    std::uint16_t tag;       // non-zero; 0 ends the table
    std::uint8_t type;       // a TaggedFieldType
    std::uint8_t unused;
    std::uint16_t position;  // byte offset of the member in the record
    std::uint16_t second;    // array size (types 8, 9) or position of the length member (6, 7)
};
static_assert(sizeof(FieldDescriptor) == 8);

// The field table of one record type: the record's size and its fields, ended by tag 0.
struct TaggedRecordTable {
    std::uint16_t recordSize;
    const FieldDescriptor* fields;
};

inline constexpr std::uint32_t kTaggedRecordStartMagic = 0x484B4556;  // "VEKH" as stored
inline constexpr std::uint32_t kTaggedRecordEndMagic = 0x464B4556;    // "VEKF" as stored
// Start magic, total length and end magic.
inline constexpr std::size_t kTaggedRecordOverhead = 12;

// Decodes the record at the start of `buffer`, of which `available` bytes may be read. Every
// length is checked against the record's stated total length and that against `available`: a
// record that claims more than there is, a field that runs past the record's end, a tag that the
// table does not hold or a block too long for its length member fails, and nothing past the
// record is read. With no record given, one of the table's size is allocated (std::calloc) and
// zeroed; a given record must be zeroed or hold the heap members of an earlier decode with the
// same table, which are freed as they are replaced. On failure the record's heap members are
// freed and it is zeroed (an allocated record is freed) and none is returned. `consumed`
// receives the record's total length.
void* DecodeTaggedRecord(const std::uint8_t* buffer, std::size_t available, void* record,
                         const TaggedRecordTable& table, std::size_t* consumed);

// Encodes the record into a new buffer that starts with 1024 zeroed bytes and grows by at least
// 1024 bytes at a time; `length` receives the record's total length (the buffer may be longer,
// its tail zero). An empty buffer when the record cannot be encoded (a value beyond 32-bit
// lengths, a member outside the record).
std::vector<std::uint8_t> EncodeTaggedRecord(const void* record, const TaggedRecordTable& table,
                                             std::size_t* length);
// Writes the record at `offset` of an existing buffer, which first grows to offset + 1024 bytes
// (content kept, new bytes zero) and further as needed; `offset` moves behind the end magic.
// False, with buffer and offset unchanged in meaning (the buffer may have grown), when the
// record cannot be encoded.
bool EncodeTaggedRecord(const void* record, const TaggedRecordTable& table, std::vector<std::uint8_t>& buffer,
                        std::size_t& offset);

// Frees the record's heap members (types 5, 6, 7) with std::free and zeroes the record; 1, or 0
// when the record or the table is missing. The record itself is not freed.
int FreeTaggedRecord(void* record, const TaggedRecordTable* table);
