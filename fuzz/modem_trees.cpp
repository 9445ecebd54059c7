#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "MatchTree.h"
#include "TaggedRecordCodec.h"
#include "oxaLog.h"

// Command-tree files and the tagged records in them: the tree loader takes the input as a file
// holds it (scrambled) and as the image after descrambling, so that mutations reach the records
// either way; the record decoder takes it with the node table and with a table of every field
// type. Nothing may be read past the input (AddressSanitizer), and nothing may leak.
namespace {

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

constexpr FieldDescriptor kAllFields[] = {
    {1, TaggedField_Byte, 0, offsetof(AllTypes, byte), 0},
    {2, TaggedField_Word, 0, offsetof(AllTypes, word), 0},
    {3, TaggedField_WordFlag, 0, offsetof(AllTypes, flag), 0},
    {4, TaggedField_DWord, 0, offsetof(AllTypes, dword), 0},
    {5, TaggedField_String, 0, offsetof(AllTypes, text), 0},
    {6, TaggedField_Block16, 0, offsetof(AllTypes, block16), offsetof(AllTypes, block16Length)},
    {7, TaggedField_Block32, 0, offsetof(AllTypes, block32), offsetof(AllTypes, block32Length)},
    {8, TaggedField_ByteArray, 0, offsetof(AllTypes, bytes), sizeof(AllTypes::bytes)},
    {9, TaggedField_StringArray, 0, offsetof(AllTypes, name), sizeof(AllTypes::name)},
    {0, 0, 0, 0, 0},
};
const TaggedRecordTable kAllTable = {sizeof(AllTypes), kAllFields};

void DecodeEach(const std::uint8_t* data, std::size_t size, const TaggedRecordTable& table) {
    std::size_t at = 0;
    while (at < size) {
        std::size_t consumed = 0;
        void* record = DecodeTaggedRecord(data + at, size - at, nullptr, table, &consumed);
        if (!record) break;
        if (consumed < kTaggedRecordOverhead || consumed > size - at) __builtin_trap();
        // What was decoded encodes again and decodes to a record of the same length.
        std::size_t length = 0;
        const std::vector<std::uint8_t> again = EncodeTaggedRecord(record, table, &length);
        std::size_t second = 0;
        void* copy = DecodeTaggedRecord(again.data(), length, nullptr, table, &second);
        if (!copy || second != length) __builtin_trap();
        FreeTaggedRecord(copy, &table);
        std::free(copy);
        FreeTaggedRecord(record, &table);
        std::free(record);
        at += consumed;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = (OxaSetLogEnabled(0), true);
    (void)quiet;
    {
        MatchTree tree;
        tree.LoadImage(data, size);
    }
    std::vector<std::uint8_t> plain(data, data + size);
    MatchTreeScramble(plain.data(), plain.size());
    {
        MatchTree tree;
        tree.LoadImage(plain.data(), plain.size());
    }
    // The records of the image, behind the header words, and the input itself as records.
    if (plain.size() > kMatchTreeHeaderSize)
        DecodeEach(plain.data() + kMatchTreeHeaderSize, plain.size() - kMatchTreeHeaderSize, kMatchTreeNodeTable);
    DecodeEach(data, size, kAllTable);
    return 0;
}
