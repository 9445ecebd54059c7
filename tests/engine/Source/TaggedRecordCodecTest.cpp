// Tagged records: round trips of every field type, the buffer layout, and records that lie about
// their lengths (each decoded from a buffer of exactly its own size, so that a read past it shows
// under AddressSanitizer).
#include "TaggedRecordCodec.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// One member for each field type in the table below. The text and block pointers own malloc memory
// that FreeTaggedRecord releases, so a record must start zeroed: a stray pointer would be followed
// by the encoder and freed later.
struct AllTypes {
    std::uint8_t byte;
    std::uint16_t word;
    std::uint16_t flag;
    std::uint32_t dword;
    char* text;
    void* block16;
    std::uint16_t block16Length;
    void* block32;
    std::uint32_t block32Length;
    std::uint8_t bytes[6];
    char name[8];
};

// The columns used here are the tag, the type, the member's offset and a last one whose meaning
// depends on the type. For a block it is the offset of the member holding the length, for an array
// it is the capacity in bytes, and otherwise it is 0. The row of zeros ends the list, so 0 cannot
// serve as a tag.
constexpr FieldDescriptor kAllFields[] = {
    {10, TaggedField_Byte, 0, offsetof(AllTypes, byte), 0},
    {11, TaggedField_Word, 0, offsetof(AllTypes, word), 0},
    {12, TaggedField_WordFlag, 0, offsetof(AllTypes, flag), 0},
    {13, TaggedField_DWord, 0, offsetof(AllTypes, dword), 0},
    {14, TaggedField_String, 0, offsetof(AllTypes, text), 0},
    {15, TaggedField_Block16, 0, offsetof(AllTypes, block16), offsetof(AllTypes, block16Length)},
    {16, TaggedField_Block32, 0, offsetof(AllTypes, block32), offsetof(AllTypes, block32Length)},
    {17, TaggedField_ByteArray, 0, offsetof(AllTypes, bytes), sizeof(AllTypes::bytes)},
    {18, TaggedField_StringArray, 0, offsetof(AllTypes, name), sizeof(AllTypes::name)},
    {0, 0, 0, 0, 0},
};
const TaggedRecordTable kAllTable = {sizeof(AllTypes), kAllFields};

// The copy comes from malloc through strdup, because FreeTaggedRecord will own and free it.
char* HeapText(const std::string& text) { return strdup(text.c_str()); }
void* HeapBytes(std::size_t size, std::uint8_t seed) {
    auto* bytes = static_cast<std::uint8_t*>(std::malloc(size));
    // The step of 7 is odd, so the pattern repeats only after 256 bytes and a block copied from a
    // wrong offset shows up. Seed 3 gives 3, 10, 17 and so on.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    return bytes;
}

std::uint32_t Load32(const std::vector<std::uint8_t>& b, std::size_t at) {
    // The low byte comes first. The top byte is widened to unsigned before its shift, since a byte
    // promoted to int could overflow at 24 bits. The caller must make sure that at + 3 is inside
    // the buffer.
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// A hand-made record: "VEKH", the total length, the given field bytes, "VEKF".
std::vector<std::uint8_t> Record(const std::vector<std::uint8_t>& fields, std::int64_t statedTotal = -1) {
    // The four zeros hold the place of the total length, which is known only once the fields and
    // the end magic are in.
    std::vector<std::uint8_t> r = {'V', 'E', 'K', 'H', 0, 0, 0, 0};
    r.insert(r.end(), fields.begin(), fields.end());
    r.insert(r.end(), {'V', 'E', 'K', 'F'});
    // The total counts both magics and the length word itself, so a record without fields states 8
    // + 4 = 12. A statedTotal of 0 or more is written as given, which is how the damaged records
    // lie about their size.
    const std::uint32_t total = statedTotal < 0 ? static_cast<std::uint32_t>(r.size()) : static_cast<std::uint32_t>(statedTotal);
    for (int i = 0; i < 4; ++i) r[4 + i] = static_cast<std::uint8_t>(total >> (8 * i));
    return r;
}
std::vector<std::uint8_t> Le32(std::uint32_t v) {
    // Low byte first, as in the record: 70000 is 0x11170 and becomes 70 11 01 00 in hex.
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}
std::vector<std::uint8_t> Join(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Decodes from a heap copy of exactly the record's bytes.
AllTypes* DecodeExact(const std::vector<std::uint8_t>& bytes, std::size_t* consumed = nullptr) {
    // The copy is freed on return, so the decoded record must own its texts and blocks. A pointer
    // into the buffer would dangle by the time a test compares it.
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[bytes.size()]);
    std::memcpy(exact.get(), bytes.data(), bytes.size());
    std::size_t used = 0;
    // Without a record passed in, the decoder allocates one, and the caller has to give it to
    // FreeAll.
    auto* record = static_cast<AllTypes*>(DecodeTaggedRecord(exact.get(), bytes.size(), nullptr, kAllTable, &used));
    if (consumed) *consumed = used;
    return record;
}

void FreeAll(AllTypes* record) {
    if (!record) return;
    // The order matters: the owned texts and blocks are reached through the record, so they go
    // before the record itself. Null is accepted, so a refused decode can be passed straight in.
    FreeTaggedRecord(record, &kAllTable);
    std::free(record);
}

TEST(TaggedRecordCodec, EveryTypeRoundTripsInARecordAboveTheFirstKilobyte) {
    AllTypes in{};
    in.byte = 0xA5;
    in.word = 0xBEEF;
    in.flag = 1;
    in.dword = 0x12345678;
    in.text = HeapText(std::string(1500, 'x') + "end");  // the buffer must grow past 1024 bytes
    in.block16 = HeapBytes(300, 3);
    in.block16Length = 300;
    in.block32 = HeapBytes(2000, 9);
    in.block32Length = 2000;
    std::memcpy(in.bytes, "\x01\x02\x03\x04\x05\x06", 6);
    std::strcpy(in.name, "modem");

    std::size_t length = 0;
    const std::vector<std::uint8_t> buffer = EncodeTaggedRecord(&in, kAllTable, &length);
    // The text and the two blocks alone come to 1503 + 300 + 2000 = 3803 bytes.
    ASSERT_GT(length, 1024u + 2000u);
    // The buffer may be larger than the record, so length marks the end, and only that many bytes
    // are handed to the decoder below.
    ASSERT_GE(buffer.size(), length);
    EXPECT_EQ(0, std::memcmp(buffer.data(), "VEKH", 4));
    EXPECT_EQ(length, Load32(buffer, 4));
    EXPECT_EQ(0, std::memcmp(buffer.data() + length - 4, "VEKF", 4));
    // The first field right behind the header: tag, type, value.
    EXPECT_EQ(10, buffer[8]);
    // The tag is two bytes, low byte first, so tag 10 is stored as 10, 0. The type follows at 10
    // and the value at 11, behind a header of 4 magic and 4 length bytes.
    EXPECT_EQ(0, buffer[9]);
    EXPECT_EQ(TaggedField_Byte, buffer[10]);
    EXPECT_EQ(0xA5, buffer[11]);

    std::size_t consumed = 0;
    AllTypes* out = DecodeExact({buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length)}, &consumed);
    ASSERT_NE(nullptr, out);
    EXPECT_EQ(length, consumed);
    EXPECT_EQ(in.byte, out->byte);
    EXPECT_EQ(in.word, out->word);
    EXPECT_EQ(in.flag, out->flag);
    EXPECT_EQ(in.dword, out->dword);
    EXPECT_STREQ(in.text, out->text);
    // The length is asserted first, because the comparison after it reads 300 bytes from the
    // decoded block.
    ASSERT_EQ(300, out->block16Length);
    EXPECT_EQ(0, std::memcmp(in.block16, out->block16, 300));
    ASSERT_EQ(2000u, out->block32Length);
    EXPECT_EQ(0, std::memcmp(in.block32, out->block32, 2000));
    EXPECT_EQ(0, std::memcmp(in.bytes, out->bytes, 6));
    EXPECT_STREQ("modem", out->name);
    FreeAll(out);
    // The record itself is on the stack: FreeTaggedRecord releases only what it points to, then
    // clears the pointers and lengths, so nothing dangling is left behind.
    EXPECT_EQ(1, FreeTaggedRecord(&in, &kAllTable));
    EXPECT_EQ(nullptr, in.text);
    EXPECT_EQ(0u, in.block32Length);
}

TEST(TaggedRecordCodec, AppendedRecordsFollowOneAnother) {
    // Three foreign bytes put the first record at an odd offset, so neither encoder nor decoder
    // can count on alignment.
    std::vector<std::uint8_t> buffer = {0xEE, 0xEE, 0xEE};
    std::size_t offset = 3;
    std::vector<std::size_t> starts;
    for (int i = 0; i < 3; ++i) {
        AllTypes in{};
        in.dword = 100u + static_cast<std::uint32_t>(i);
        // The texts are 0, 700 and 1400 characters long, which covers the empty text and makes the
        // buffer grow while it already holds records.
        in.text = HeapText(std::string(static_cast<std::size_t>(700 * i), 'a' + static_cast<char>(i)));
        starts.push_back(offset);
        // The offset is passed by reference and moves to the end of the new record, where the next
        // one starts.
        ASSERT_TRUE(EncodeTaggedRecord(&in, kAllTable, buffer, offset));
        FreeTaggedRecord(&in, &kAllTable);
    }
    EXPECT_EQ(0xEE, buffer[0]) << "what was there stays";
    std::size_t at = 3;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(starts[static_cast<std::size_t>(i)], at);
        std::size_t consumed = 0;
        // The decoder gets all the bytes that remain, not just one record's. It must stop at the
        // stated length and report that in consumed, which is the step to the next record.
        auto* out = static_cast<AllTypes*>(DecodeTaggedRecord(buffer.data() + at, offset - at, nullptr, kAllTable, &consumed));
        ASSERT_NE(nullptr, out) << i;
        EXPECT_EQ(100u + static_cast<std::uint32_t>(i), out->dword);
        // An empty text may come back as null, so both forms count as length 0.
        EXPECT_EQ(static_cast<std::size_t>(700 * i), out->text ? std::strlen(out->text) : 0u);
        at += consumed;
        FreeAll(out);
    }
    EXPECT_EQ(offset, at);
}

TEST(TaggedRecordCodec, ValuesAsTheFormatStoresThem) {
    // A type-5 text of length 0 is a missing text; arrays take what fits; the stored type byte
    // does not count, the table's type does; fields may come in any order.
    const std::vector<std::uint8_t> fields = Join({
        {14, 0, TaggedField_String}, Le32(0),
        {18, 0, 0x77}, Le32(12), {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l'},
        {17, 0, TaggedField_ByteArray}, Le32(8), {1, 2, 3, 4, 5, 6, 7, 8},
        {10, 0, TaggedField_Byte}, {0x42},
    });
    // The total is 57 bytes: 8 for the header, then 7, 19, 15 and 4 for the fields, and 4 for the
    // end magic.
    const std::vector<std::uint8_t> bytes = Record(fields);
    std::size_t consumed = 0;
    AllTypes* out = DecodeExact(bytes, &consumed);
    ASSERT_NE(nullptr, out);
    EXPECT_EQ(bytes.size(), consumed) << "the fields fill the stated length exactly";
    EXPECT_EQ(nullptr, out->text);
    // The field has 8 bytes, so 7 of the 12 stored characters fit in front of the terminator.
    EXPECT_STREQ("abcdefg", out->name) << "cut and terminated";
    EXPECT_EQ(0, std::memcmp(out->bytes, "\x01\x02\x03\x04\x05\x06", 6));
    EXPECT_EQ(0x42, out->byte) << "read behind the longer arrays, by their stored lengths";
    FreeAll(out);
}

TEST(TaggedRecordCodec, ARepeatedFieldReplacesTheFirstAndAGivenRecordIsFilled) {
    const std::vector<std::uint8_t> bytes = Record(Join({
        {14, 0, 5}, Le32(3), {'o', 'n', 'e'},
        {14, 0, 5}, Le32(3), {'t', 'w', 'o'},
    }));
    // The record starts zeroed, since a repeated text frees the copy already there.
    AllTypes mine{};
    std::size_t consumed = 0;
    // Given a record, the decoder fills it and returns that same pointer, so only its contents are
    // freed afterwards, not the record.
    ASSERT_EQ(&mine, DecodeTaggedRecord(bytes.data(), bytes.size(), &mine, kAllTable, &consumed));
    EXPECT_STREQ("two", mine.text);
    FreeTaggedRecord(&mine, &kAllTable);  // the first copy is gone already: no leak to report
}

TEST(TaggedRecordCodec, DamagedRecordsAreRefusedWithoutReadingPastThem) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
    };
    const std::vector<std::uint8_t> text = Join({{14, 0, 5}, Le32(4), {'t', 'e', 'x', 't'}});
    // Several cases fail on one check alone. The array claims 7 bytes and has 3, yet the end magic
    // brings the rest to exactly 7, so a check against the buffer's end would pass. The 70000-byte
    // block is really there but exceeds 65535. Added to a position in 32 bits, 0xFFFFFFFF would
    // land one byte before it. A total of 11 is below the smallest record, 12.
    const std::vector<Case> cases = {
        {"shorter than a header", {'V', 'E', 'K', 'H', 12, 0}},
        {"a total length beyond the buffer", Record(text, 200)},
        {"a total length below the magics", Record({}, 11)},
        {"a string longer than the record", Record(Join({{14, 0, 5}, Le32(100), {'x'}}))},
        {"a length that wraps", Record(Join({{14, 0, 5}, Le32(0xFFFFFFFFu), {'x', 'y'}}))},
        {"a block too long for its 16-bit length", Record(Join({{15, 0, 6}, Le32(70000), std::vector<std::uint8_t>(70000, 1)}))},
        {"a field into the end magic", Record(Join({{13, 0, 4}, {1, 2}}))},
        {"a field header cut short", Record({13, 0})},
        {"a length word cut short", Record(Join({{14, 0, 5}, {4, 0}}))},
        {"an array longer than the record", Record(Join({{17, 0, 8}, Le32(7), {1, 2, 3}}))},
        {"an unknown tag after a good field", Record(Join({text, {99, 0, 1}, {0}}))},
    };
    for (const Case& c : cases) {
        AllTypes* out = DecodeExact(c.bytes);
        EXPECT_EQ(nullptr, out) << c.what;
        // This does nothing when the record was refused as expected; it frees the result if one
        // was wrongly accepted.
        FreeAll(out);
    }
    // A record of the caller's is left zeroed, its texts freed.
    AllTypes mine{};
    // The good text comes first, so a copy already hangs on the record when unknown tag 99 makes
    // the decode fail.
    const std::vector<std::uint8_t> bad = Record(Join({text, {99, 0, 1}, {0}}));
    // The last argument may be null when the caller does not need the consumed length.
    EXPECT_EQ(nullptr, DecodeTaggedRecord(bad.data(), bad.size(), &mine, kAllTable, nullptr));
    EXPECT_EQ(nullptr, mine.text);
}

TEST(TaggedRecordCodec, ABlockWithoutDataIsStoredEmpty) {
    AllTypes in{};
    in.block32Length = 5000;  // no data behind it: nothing to read
    in.block16Length = 10;
    std::size_t length = 0;
    const std::vector<std::uint8_t> buffer = EncodeTaggedRecord(&in, kAllTable, &length);
    ASSERT_GT(length, 0u);
    AllTypes* out = DecodeExact({buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length)});
    ASSERT_NE(nullptr, out);
    // The lengths come back as 0 rather than 5000 and 10: a null data pointer outweighs the length
    // stored beside it.
    EXPECT_EQ(nullptr, out->block32);
    EXPECT_EQ(0u, out->block32Length);
    EXPECT_EQ(0u, out->block16Length);
    FreeAll(out);
}

TEST(TaggedRecordCodec, MissingArguments) {
    AllTypes record{};
    EXPECT_EQ(0, FreeTaggedRecord(nullptr, &kAllTable));
    EXPECT_EQ(0, FreeTaggedRecord(&record, nullptr));
    const std::vector<std::uint8_t> bytes = Record({});
    EXPECT_EQ(nullptr, DecodeTaggedRecord(nullptr, 12, nullptr, kAllTable, nullptr));
    // A table without a field list is refused even though the record itself is well formed.
    EXPECT_EQ(nullptr, DecodeTaggedRecord(bytes.data(), bytes.size(), nullptr, TaggedRecordTable{8, nullptr}, nullptr));
    std::size_t consumed = 0;
    // The same 12 bytes decode with a proper table: having no fields is valid and gives a record,
    // not null.
    AllTypes* empty = static_cast<AllTypes*>(DecodeTaggedRecord(bytes.data(), bytes.size(), nullptr, kAllTable, &consumed));
    ASSERT_NE(nullptr, empty) << "a record of no fields";
    EXPECT_EQ(12u, consumed);
    FreeAll(empty);
}

}  // namespace
