/*
 * Turns a record structure into tagged bytes and back, led by a field table that ends at tag 0.
 * Encoding walks the table and appends one field per entry; decoding walks the buffer and looks
 * each tag up in the table, so stored fields may come in any order. Both directions check an entry
 * with FitsRecord before touching the record through it. Strings and blocks live on the C heap and
 * belong to the record, so decoding, failing and freeing all release them through std::free. The
 * functions keep no state between calls.
 */
#include "TaggedRecordCodec.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

constexpr std::size_t kGrowStep = 1024;
constexpr std::size_t kFieldHeader = 3;     // tag and type
constexpr std::size_t kLengthWord = 4;      // the length of the variable types
// Sum of 3 + 4 + 4, the largest cost of a field apart from a variable value. The encoder reserves
// this much plus the value's length before it writes a field.
constexpr std::size_t kMostFieldBytes = 11;  // header, length word and a 4-byte value

// Builds the number from single bytes, so the buffer needs no alignment and the machine's order
// does not matter. The bytes 56 45 4B 48 give 0x484B4556, the start magic.
std::uint32_t Load32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t Load16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
void Store32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}
void Store16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

// Little-endian members of the record, whatever the machine's order.
template <class T>
T GetMember(const void* record, std::size_t position) {
    // memcpy instead of a cast pointer: a table may place a member at an offset that is not
    // aligned for T.
    T value{};
    std::memcpy(&value, static_cast<const std::uint8_t*>(record) + position, sizeof value);
    return value;
}
template <class T>
void SetMember(void* record, std::size_t position, T value) {
    std::memcpy(static_cast<std::uint8_t*>(record) + position, &value, sizeof value);
}

bool IsVariable(std::uint8_t type) { return type >= TaggedField_String && type <= TaggedField_StringArray; }

std::size_t FixedSize(std::uint8_t type) {
    switch (type) {
        case TaggedField_Byte: return 1;
        case TaggedField_Word:
        case TaggedField_WordFlag: return 2;
        case TaggedField_DWord: return 4;
        default: return 0;
    }
}

// True when the descriptor's members lie inside the record: a table is a constant of the
// program, but a wrong one must not let a file write outside the record.
bool FitsRecord(const FieldDescriptor& f, std::size_t recordSize) {
    // Compares the size with what is left behind the position instead of adding the two, so
    // nothing can wrap. In a 12-byte record a 4-byte member at 8 fits (4 <= 4), while one at 10
    // does not (4 > 2).
    auto inside = [&](std::size_t position, std::size_t size) {
        return position <= recordSize && size <= recordSize - position;
    };
    switch (f.type) {
        case TaggedField_Byte:
        case TaggedField_Word:
        case TaggedField_WordFlag:
        case TaggedField_DWord: return inside(f.position, FixedSize(f.type));
        case TaggedField_String: return inside(f.position, sizeof(char*));
        case TaggedField_Block16: return inside(f.position, sizeof(void*)) && inside(f.second, 2);
        case TaggedField_Block32: return inside(f.position, sizeof(void*)) && inside(f.second, 4);
        case TaggedField_ByteArray: return inside(f.position, f.second);
        // A size of zero is refused here because the decoder computes `second - 1` to place the
        // terminator.
        case TaggedField_StringArray: return f.second > 0 && inside(f.position, f.second);
        default: return false;
    }
}

const FieldDescriptor* FindTag(const TaggedRecordTable& table, std::uint16_t tag) {
    // The first entry with the tag wins, so a tag listed twice in a table would decode into the
    // first entry's member only.
    for (const FieldDescriptor* f = table.fields; f && f->tag != 0; ++f)
        if (f->tag == tag) return f;
    return nullptr;
}

void FreeHeapMembers(void* record, const TaggedRecordTable& table) {
    // Entries outside the record are skipped instead of ending the walk, so the other members are
    // still freed. Each pointer is cleared after its free, which keeps a second call on the same
    // record harmless.
    for (const FieldDescriptor* f = table.fields; f && f->tag != 0; ++f) {
        if (f->type != TaggedField_String && f->type != TaggedField_Block16 && f->type != TaggedField_Block32) continue;
        if (!FitsRecord(*f, table.recordSize)) continue;
        std::free(GetMember<void*>(record, f->position));
        SetMember<void*>(record, f->position, nullptr);
    }
}

// The value's length as stored, or false when it cannot be written.
bool ValueLength(const void* record, const FieldDescriptor& f, std::size_t* length) {
    switch (f.type) {
        case TaggedField_Byte:
        case TaggedField_Word:
        case TaggedField_WordFlag:
        case TaggedField_DWord: *length = FixedSize(f.type); return true;
        case TaggedField_String: {
            // A null string counts as length 0, just like an empty one. Decoding a zero length
            // stores a null pointer, so an empty string comes back as null.
            const char* text = GetMember<const char*>(record, f.position);
            *length = text ? std::strlen(text) : 0;
            break;
        }
        case TaggedField_Block16:
            *length = GetMember<const void*>(record, f.position) ? GetMember<std::uint16_t>(record, f.second) : 0;
            break;
        case TaggedField_Block32:
            // A block without data has nothing to write, whatever its length member says.
            *length = GetMember<const void*>(record, f.position) ? GetMember<std::uint32_t>(record, f.second) : 0;
            break;
        case TaggedField_ByteArray: *length = f.second; break;
        case TaggedField_StringArray: {
            const char* text = static_cast<const char*>(record) + f.position;
            *length = strnlen(text, f.second);
            break;
        }
        default: return false;
    }
    // The stored length word has 32 bits; a longer value is refused instead of being cut by the
    // cast in EncodeTaggedRecord.
    return *length <= std::numeric_limits<std::uint32_t>::max();
}

const void* ValueBytes(const void* record, const FieldDescriptor& f) {
    // Pointer members yield the block they point to, the others their own place in the record. The
    // result may be null for a missing string or block, which is why the encoder copies only when
    // the length is above zero.
    switch (f.type) {
        case TaggedField_String:
        case TaggedField_Block16:
        case TaggedField_Block32: return GetMember<const void*>(record, f.position);
        default: return static_cast<const std::uint8_t*>(record) + f.position;
    }
}

// Grows the buffer to `size` bytes, new bytes zero.
void GrowTo(std::vector<std::uint8_t>& buffer, std::size_t size) {
    if (buffer.size() < size) buffer.resize(size, 0);
}

}  // namespace

void* DecodeTaggedRecord(const std::uint8_t* buffer, std::size_t available, void* record,
                         const TaggedRecordTable& table, std::size_t* consumed) {
    if (!buffer || !table.fields) return nullptr;
    if (available < kTaggedRecordOverhead) return nullptr;
    const std::uint32_t total = Load32(buffer + 4);
    // A total of exactly 12 is a record without fields: the end is then 8, the loop below does not
    // run and `consumed` becomes 12.
    if (total < kTaggedRecordOverhead || total > available) return nullptr;

    const bool allocated = record == nullptr;
    if (allocated) {
        record = std::calloc(1, table.recordSize ? table.recordSize : 1);
        if (!record) return nullptr;
    }
    // Common exit once a record exists. The heap members must go before the record is zeroed,
    // since zeroing loses their pointers; the record itself is freed only if this call allocated
    // it.
    auto fail = [&]() -> void* {
        FreeHeapMembers(record, table);
        std::memset(record, 0, table.recordSize);
        if (allocated) std::free(record);
        return nullptr;
    };

    const std::size_t end = total - 4;  // the end magic
    std::size_t position = 8;
    while (position < end) {
        if (end - position < kFieldHeader) return fail();
        const std::uint16_t tag = Load16(buffer + position);
        // The table's type decides how the value is read, so a buffer is only readable with a
        // table that agrees with the one used to write it.
        position += kFieldHeader;  // the stored type byte is not consulted
        const FieldDescriptor* f = FindTag(table, tag);
        if (!f || !FitsRecord(*f, table.recordSize)) return fail();
        const std::size_t left = end - position;

        if (!IsVariable(f->type)) {
            const std::size_t size = FixedSize(f->type);
            if (left < size) return fail();
            std::memcpy(static_cast<std::uint8_t*>(record) + f->position, buffer + position, size);
            position += size;
            continue;
        }

        if (left < kLengthWord) return fail();
        const std::uint32_t length = Load32(buffer + position);
        position += kLengthWord;
        // `position` is at most `end` here, so the subtraction cannot wrap, whereas adding a large
        // length to `position` might.
        if (length > end - position) return fail();
        const std::uint8_t* value = buffer + position;

        switch (f->type) {
            case TaggedField_String:
            case TaggedField_Block16:
            case TaggedField_Block32: {
                if (f->type == TaggedField_Block16 && length > 0xFFFF) return fail();
                void* old = GetMember<void*>(record, f->position);
                // A tag that occurs twice, or a record reused from an earlier decode, already
                // holds a block here. The member is set to null right after the free, so that a
                // failing allocation does not make fail() free the old block again.
                std::free(old);
                SetMember<void*>(record, f->position, nullptr);
                void* copy = nullptr;
                if (length > 0) {
                    // The extra zeroed byte terminates a string; the buffer itself stores no
                    // terminator. The length member of a block does not count it.
                    copy = std::calloc(1, static_cast<std::size_t>(length) + 1);
                    if (!copy) return fail();
                    std::memcpy(copy, value, length);
                }
                SetMember<void*>(record, f->position, copy);
                if (f->type == TaggedField_Block16)
                    SetMember<std::uint16_t>(record, f->second, static_cast<std::uint16_t>(length));
                else if (f->type == TaggedField_Block32)
                    SetMember<std::uint32_t>(record, f->second, length);
                break;
            }
            case TaggedField_ByteArray:
            case TaggedField_StringArray: {
                auto* array = static_cast<std::uint8_t*>(record) + f->position;
                // A value longer than the array is cut to fit, and a shorter one leaves the rest
                // of the array as it was.
                const std::size_t copied = length < f->second ? length : f->second;
                std::memcpy(array, value, copied);
                if (f->type == TaggedField_StringArray) {
                    // Puts the terminator behind the text or, when the text fills the array, on
                    // its last byte. With an array of 8, a length of 3 sets index 3 and a length
                    // of 8 sets index 7, losing the last character.
                    const std::size_t zero = length < f->second - 1u ? length : f->second - 1u;
                    array[zero] = 0;
                }
                break;
            }
            default: return fail();
        }
        // Advances by the stored length, not by the copied one, so the next field is found even
        // after a value was cut.
        position += length;
    }
    if (consumed) *consumed = position + 4;
    return record;
}

bool EncodeTaggedRecord(const void* record, const TaggedRecordTable& table, std::vector<std::uint8_t>& buffer,
                        std::size_t& offset) {
    if (!record || !table.fields) return false;
    GrowTo(buffer, offset + kGrowStep);
    // Leaves room for the start magic and the total length, which are written at the end, when the
    // total is known.
    std::size_t position = offset + 8;
    for (const FieldDescriptor* f = table.fields; f->tag != 0; ++f) {
        if (!FitsRecord(*f, table.recordSize)) return false;
        std::size_t length = 0;
        if (!ValueLength(record, *f, &length)) return false;
        // Grows before the field is written, by what the field may need or 1024 bytes, whichever
        // is more. With 1024 bytes and position 8, a 2000-byte string finds 1016 < 2011 and the
        // buffer grows by 2011 to 3035. The field then takes 2007 bytes and ends at 2015.
        if (buffer.size() - position < length + kMostFieldBytes) {
            const std::size_t more = length + kMostFieldBytes > kGrowStep ? length + kMostFieldBytes : kGrowStep;
            GrowTo(buffer, buffer.size() + more);
        }
        Store16(buffer.data() + position, f->tag);
        buffer[position + 2] = f->type;
        position += kFieldHeader;
        if (IsVariable(f->type)) {
            Store32(buffer.data() + position, static_cast<std::uint32_t>(length));
            position += kLengthWord;
        }
        if (length > 0) std::memcpy(buffer.data() + position, ValueBytes(record, *f), length);
        position += length;
    }
    // The 11 bytes reserved per field exceed the 7 of header and length word by 4, so the end
    // magic already has its place behind a variable field.
    GrowTo(buffer, position + 4);
    const std::size_t total = position + 4 - offset;
    if (total > std::numeric_limits<std::uint32_t>::max()) return false;
    Store32(buffer.data() + offset, kTaggedRecordStartMagic);
    Store32(buffer.data() + position, kTaggedRecordEndMagic);
    Store32(buffer.data() + offset + 4, static_cast<std::uint32_t>(total));
    offset = position + 4;
    return true;
}

std::vector<std::uint8_t> EncodeTaggedRecord(const void* record, const TaggedRecordTable& table,
                                             std::size_t* length) {
    std::vector<std::uint8_t> buffer;
    std::size_t offset = 0;
    if (!EncodeTaggedRecord(record, table, buffer, offset)) {
        if (length) *length = 0;
        return {};
    }
    // Encoding started at offset 0, so the offset behind the end magic is also the record's total
    // length.
    if (length) *length = offset;
    return buffer;
}

int FreeTaggedRecord(void* record, const TaggedRecordTable* table) {
    if (!record || !table || !table->fields) return 0;
    FreeHeapMembers(record, *table);
    std::memset(record, 0, table->recordSize);
    return 1;
}
