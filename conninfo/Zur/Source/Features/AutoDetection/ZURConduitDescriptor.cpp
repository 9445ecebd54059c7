/*
 * Keeps a conduit description as one flat blob of commands and edits it by decoding and
 * re-encoding. A command is a 16-byte header of four words (kind, id, value length, type) followed
 * by its value. BuildCommandList decodes the blob into a list that owns its commands, and
 * BuildCommandHeap encodes a list and swaps the new blob in. Inserting a box or changing a stored
 * property goes through that pair, while a new property is appended directly by AppendCommand.
 * Getters search a fresh decode through FindCommand. Merge decodes another descriptor and replays
 * its commands on this one.
 */
#include "conninfo/Zur/Source/Features/AutoDetection/ZURConduitDescriptor.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "conninfo/Zur/Source/Core/zurMemory.h"

namespace {

// The word is read in the host's byte order. Going through memcpy matters because a value of odd
// length leaves the next header unaligned, so p can't be dereferenced as a 32-bit pointer.
std::uint32_t Word(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

std::uint8_t* CopyBytes(const void* source, std::uint32_t n) {
    // Null stands for both an empty value and a failed allocation. Callers therefore test the
    // length first and treat null as an error only when n is not zero. The copy comes from malloc
    // and must be released with free.
    if (n == 0) return nullptr;
    if (ZURAllocationShouldFail()) return nullptr;
    auto* copy = static_cast<std::uint8_t*>(std::malloc(n));
    if (copy && source) std::memcpy(copy, source, n);
    return copy;
}

// Reads one command at p (16 + n bytes available); null when it cannot be held.
ZURConduitCommand* ReadCommand(const std::uint8_t* p, bool* allocated) {
    auto* command = new (std::nothrow) ZURConduitCommand;
    *allocated = command != nullptr;
    if (!command) return nullptr;
    // The length is taken from the header unchecked, so the caller must already have made sure
    // that 16 + length bytes are readable at p.
    command->kind = Word(p);
    command->id = Word(p + 4);
    command->length = Word(p + 8);
    command->type = Word(p + 12);
    if (command->kind == ZURCommand_SetProperty) {
        if (command->type == ZURValueType_UInt32) {
            // A number is four bytes; a shorter value reads as zero-filled.
            std::uint8_t value[4] = {};
            // With length 2 and value bytes 34 12, the buffer becomes 34 12 00 00, which reads as
            // 0x1234 on a little-endian host. Bytes after the fourth are not kept in the command.
            std::memcpy(value, p + 16, command->length < 4 ? command->length : 4);
            command->number = Word(value);
        } else if (command->length) {
            command->bytes = CopyBytes(p + 16, command->length);
            // The length is nonzero here, so null can only mean that the copy failed. Deleting the
            // half-built command is harmless because its bytes pointer is still null.
            if (!command->bytes) {
                delete command;
                *allocated = false;
                return nullptr;
            }
        }
    }
    return command;
}

}  // namespace

ZURConduitCommand::~ZURConduitCommand() {
    // The type and length decide whether bytes holds an allocation, so code that replaces bytes
    // must keep those fields in step with it. A box read from a blob never gets bytes, and freeing
    // null does nothing.
    if (type != ZURValueType_UInt32 && length != 0) std::free(bytes);
}

ZURConduitCommandList::~ZURConduitCommandList() {
    // The commands are deleted before the list is emptied, because the item pointers can't be
    // reached afterwards. An entry that At can't fetch comes back as null, which delete ignores.
    const std::uint32_t n = GetCount();
    for (std::uint32_t i = 0; i < n; ++i) delete At(i);
    RemoveAllItems();
}

ZURConduitCommand* ZURConduitCommandList::At(std::uint32_t index) {
    void* item = nullptr;
    // A failed lookup becomes null, so callers have to check each entry before using it.
    if (ZURFailed(GetItemAt(index, &item))) return nullptr;
    return static_cast<ZURConduitCommand*>(item);
}

ZURConduitDescriptor::ZURConduitDescriptor(const void* bytes, std::uint32_t length)
    : mBlob(new ZURMemoryBlock(length, 1)) {
    // The bytes are copied without being parsed, so malformed commands show up only when the blob
    // is decoded. A block without a data pointer makes the object behave like one with no
    // descriptor.
    if (mBlob->GetDataPointer() && length && bytes) std::memcpy(mBlob->GetDataPointer(), bytes, length);
}

ZURConduitDescriptor::~ZURConduitDescriptor() { delete mBlob; }

const std::uint8_t* ZURConduitDescriptor::GetBlob() const { return mBlob ? mBlob->GetDataPointer() : nullptr; }
// Reports 0 whenever GetBlob would return null, so the two can be used together without a separate
// check for a missing blob.
std::uint32_t ZURConduitDescriptor::GetBlobLength() const { return mBlob && mBlob->GetDataPointer() ? mBlob->GetLength() : 0; }

void ZURConduitDescriptor::DropBlob() {
    delete mBlob;
    // Clearing the pointer keeps the destructor from deleting the block twice and is what the
    // other methods test to detect a missing descriptor. AddBox can still create a new blob
    // afterwards.
    mBlob = nullptr;
}

ZURConduitDescriptor& ZURConduitDescriptor::operator=(const ZURConduitDescriptor& other) {
    if (this == &other) return *this;
    // The copy is finished before the old block is deleted. If the other descriptor has no blob,
    // its length reads as 0 and this one gets a zero-length block instead of a null pointer.
    auto* copy = new ZURMemoryBlock(other.GetBlobLength(), 1);
    if (copy->GetDataPointer() && other.GetBlobLength()) std::memcpy(copy->GetDataPointer(), other.GetBlob(), other.GetBlobLength());
    delete mBlob;
    mBlob = copy;
    return *this;
}

// Appends to the list in blob order and leaves the blob unchanged. When decoding stops with an
// error, commands already added stay in the list, which still owns them. A missing blob is
// reported before a null list.
ZURResult ZURConduitDescriptor::BuildCommandList(ZURConduitCommandList* list) {
    if (!mBlob || !mBlob->GetDataPointer()) {
        ZURLOG(DiagWarning, "ZURConduitDescriptor::BuildCommandList", "ZURConduitDescriptor::BuildCommandList - No Conduit Descriptor");
        return ZURResult_ADNoConduitDescriptor;
    }
    if (!list) {
        ZURLOG(DiagWarning, "ZURConduitDescriptor::BuildCommandList",
               "ZURConduitDescriptor::BuildCommandList - NULL pointer to the command list");
        return ZURResult_NoCommandList;
    }
    ZURResult result = 0;
    const std::uint8_t* p = mBlob->GetDataPointer();
    std::uint32_t remaining = mBlob->GetLength();
    // A 36-byte blob holding a box without a value (16 bytes) and a number property (16 + 4) takes
    // remaining from 36 to 20 to 0. Fewer than 16 bytes left can't hold a header, so the loop ends
    // there.
    while (remaining >= ZURCommandHeaderSize) {
        const std::uint32_t n = Word(p + 8);
        // Subtracting from remaining can't wrap, because the loop condition guarantees at least
        // 16. Adding 16 to n instead could overflow for a huge length. With 40 bytes remaining, 24
        // is the largest n accepted.
        if (n > remaining - ZURCommandHeaderSize) break;  // a truncated tail is ignored
        const std::uint32_t kind = Word(p);
        if (kind != ZURCommand_AddBox && kind != ZURCommand_SetProperty) {
            ZURLOG(DiagCritical, "ZURConduitDescriptor::BuildCommandList", "BuildCommandList - Unknown Command 0x%08X type %d",
                   Word(p + 4), static_cast<int>(Word(p + 12)));
            return ZUR_REPORT(ZURResult_ADCondiutDescBadCommand, nullptr);
        }
        bool allocated = false;
        ZURConduitCommand* command = ReadCommand(p, &allocated);
        if (!command) return ZUR_REPORT(ZURResult_OutOfMemory, nullptr);
        if (kind == ZURCommand_AddBox)
            ZURLOG(DiagFull, "ZURConduitDescriptor::BuildCommandList", "BuildCommandList - AddBox 0x%08X", command->id);
        else
            ZURLOG(DiagFull, "ZURConduitDescriptor::BuildCommandList", "BuildCommandList - SetProperty 0x%08X type %d length %d",
                   command->id, static_cast<int>(command->type), static_cast<int>(command->length));
        // Ownership passes to the list only when AddItem succeeds. Otherwise the command is
        // deleted here, since the list's destructor would never reach it.
        result = list->AddItem(command);
        if (ZURFailed(result)) {
            ZURLOG(DiagWarning, "ZURConduitDescriptor::BuildCommandList",
                   "ZURConduitDescriptor::BuildCommandList failed to append command status 0x%8X", result);
            delete command;
        }
        // Unlike the tail check, this sum can't overflow, because n has been shown to fit in the
        // bytes that remain.
        p += ZURCommandHeaderSize + n;
        remaining -= ZURCommandHeaderSize + n;
    }
    return result;
}

// Encodes into a separate block, so a failure at any command leaves the current blob as it was.
// The list is only read and stays with the caller. A null or empty list succeeds and leaves a
// zero-length blob.
ZURResult ZURConduitDescriptor::BuildCommandHeap(ZURConduitCommandList* list) {
    auto* blob = new ZURMemoryBlock(0, 1);
    ZURResult result = 0;
    const std::uint32_t count = list ? list->GetCount() : 0;
    for (std::uint32_t i = 0; i < count && !ZURFailed(result); ++i) {
        ZURConduitCommand* command = list->At(i);
        if (!command) {
            ZURLOG(DiagWarning, "ZURConduitDescriptor::BuildCommandHeap", "BuildCommandHeap - unable to retrive command %d from list",
                   static_cast<int>(i));
            result = ZURResult_GeneralError;
            break;
        }
        ZURMemoryBlock header(ZURCommandHeaderSize, 1);
        ZURMemoryBlock value(command->length, 1);
        if (!header.GetDataPointer() || !value.GetDataPointer()) {
            ZURLOG(DiagCritical, "ZURConduitDescriptor::BuildCommandHeap",
                   "BuildCommandHeap - Unable to allocate memory for new ConduitDescriptor");
            result = ZUR_REPORT(ZURResult_OutOfMemory, nullptr);
            break;
        }
        // The order of these words has to match the offsets ReadCommand uses: kind at 0, id at 4,
        // length at 8 and type at 12.
        const std::uint32_t words[4] = {command->kind, command->id, command->length, command->type};
        std::memcpy(header.GetDataPointer(), words, sizeof words);
        if (command->length) {
            // Clearing first gives defined content to bytes that nothing below fills, such as the
            // value of a box or whatever follows the first four bytes of a longer number. A number
            // with length 8 is written as its four bytes and four zeros.
            std::memset(value.GetDataPointer(), 0, command->length);
            if (command->type == ZURValueType_UInt32)
                std::memcpy(value.GetDataPointer(), &command->number, command->length < 4 ? command->length : 4);
            else if (command->bytes)
                std::memcpy(value.GetDataPointer(), command->bytes, command->length);
        }
        const std::uint32_t before = blob->GetLength();
        *blob += header;
        if (command->length) *blob += value;
        // The appends return no status that is checked here, so a failed one is detected by the
        // length. A command with a 4-byte value must grow the blob by exactly 20.
        if (blob->GetLength() != before + ZURCommandHeaderSize + command->length) {
            ZURLOG(DiagCritical, "ZURConduitDescriptor::BuildCommandHeap",
                   "BuildCommandHeap - Unable to allocate memory for new ConduitDescriptor");
            result = ZUR_REPORT(ZURResult_OutOfMemory, nullptr);
            break;
        }
        ZURLOG(DiagFull, "ZURConduitDescriptor::BuildCommandHeap", "BuildCommandHeap - Copied in new command");
    }
    if (ZURFailed(result)) {
        ZURLOG(DiagWarning, "ZURConduitDescriptor::BuildCommandHeap", "BuildCommandBlob failed %d - Keeping the old blob",
               static_cast<int>(result));
        delete blob;
        return result;
    }
    // The old block is released only now that every command has been encoded. Pointers obtained
    // earlier from GetBlob are invalid from here on.
    delete mBlob;
    mBlob = blob;
    return 0;
}

// Adds a box at most once per type. Without a blob the decode fails and the list stays empty, so
// the box goes in at 0 and BuildCommandHeap creates a new blob from it.
ZURResult ZURConduitDescriptor::AddBox(std::uint32_t boxType) {
    ZURConduitCommandList list;
    ZURResult result = BuildCommandList(&list);
    std::uint32_t insertAt = 0;
    bool present = false;
    if (!ZURFailed(result)) {
        for (std::uint32_t i = 0; i < list.GetCount(); ++i) {
            ZURConduitCommand* command = list.At(i);
            if (!command) {
                ZURLOG(DiagWarning, "ZURConduitDescriptor::AddBox", "AddBox - unable to retrive command %d from list",
                       static_cast<int>(i));
                continue;
            }
            if (command->kind == ZURCommand_AddBox) {
                // The insert position follows the last box seen, which keeps new boxes behind
                // existing ones and ahead of the properties after them. For box, box, property it
                // ends at 2; with no boxes it stays 0.
                insertAt = i + 1;
                if (command->id == boxType) present = true;
            }
        }
    }
    if (present) return result;
    auto* box = new (std::nothrow) ZURConduitCommand;
    if (!box) return ZUR_REPORT(ZURResult_OutOfMemory, nullptr);
    // Only the id needs setting, because the defaults already describe a box: kind 0, type 0 and
    // length 0.
    box->id = boxType;
    result = list.InsertItemAt(insertAt, box);
    if (ZURFailed(result)) {
        ZURLOG(DiagWarning, "ZURConduitDescriptor::AddBox", "ZURConduitDescriptor::AddBox - failed to insert new box result 0x%8X",
               result);
        delete box;
        return result;
    }
    // The list owns the new box from here on, so the failure path below must not delete it.
    result = BuildCommandHeap(&list);
    if (ZURFailed(result))
        ZURLOG(DiagWarning, "ZURConduitDescriptor::AddBox", "ZURConduitDescriptor::AddBox failed to build new Conduit Blob");
    else
        ZURLOG(DiagWhisper, "ZURConduitDescriptor::AddBox", "ZURConduitDescriptor::AddBox Added Box 0x%8X", boxType);
    return result;
}

// Adds the command at the end without decoding what is already there. Callers must have checked
// that mBlob exists, since it is dereferenced here, and that the id suits the type.
ZURResult ZURConduitDescriptor::AppendCommand(std::uint32_t id, std::uint32_t type, const void* value, std::uint32_t n) {
    ZURMemoryBlock header(ZURCommandHeaderSize, 1);
    ZURMemoryBlock bytes(n, 1);
    if (!header.GetDataPointer() || !bytes.GetDataPointer()) {
        ZURLOG(DiagCritical, "ZURConduitDescriptor::SetProperty",
               "ZURConduitDescriptor::SetProperty - Unable to allocate memory for new ConduitDescriptor");
        return ZUR_REPORT(ZURResult_OutOfMemory, nullptr);
    }
    const std::uint32_t words[4] = {ZURCommand_SetProperty, id, n, type};
    std::memcpy(header.GetDataPointer(), words, sizeof words);
    if (n) std::memcpy(bytes.GetDataPointer(), value, n);
    const std::uint32_t before = mBlob->GetLength();
    // Growth happens on a copy, and the length check below decides whether it replaces the blob. A
    // header that was appended without its value therefore never reaches mBlob.
    ZURMemoryBlock grown(*mBlob);
    grown += header;
    if (n) grown += bytes;
    if (grown.GetLength() != before + ZURCommandHeaderSize + n) {
        ZURLOG(DiagCritical, "ZURConduitDescriptor::SetProperty",
               "ZURConduitDescriptor::SetProperty - Unable to allocate memory for new ConduitDescriptor");
        return ZUR_REPORT(ZURResult_OutOfMemory, nullptr);
    }
    *mBlob = grown;
    ZURLOG(DiagWhisper, "ZURConduitDescriptor::SetProperty", "ZURConduitDescriptor::SetProperty - Copied in new command");
    return 0;
}

namespace {
// Finds the command of id and type in the list, or null.
ZURConduitCommand* Matching(ZURConduitCommandList& list, std::uint32_t id, std::uint32_t type, const char* missingText) {
    // The search runs from the front and returns the first match, so a later duplicate is left
    // alone. The pointer still belongs to the list and is valid only while the list lives. The
    // missing text must be a format with one %d for the index.
    for (std::uint32_t i = 0; i < list.GetCount(); ++i) {
        ZURConduitCommand* command = list.At(i);
        if (!command) {
            ZURLOG(DiagWarning, "ZURConduitDescriptor::SetProperty", missingText, static_cast<int>(i));
            continue;
        }
        if (command->id == id && command->type == type) return command;
    }
    return nullptr;
}
}  // namespace

ZURResult ZURConduitDescriptor::SetProperty(std::uint32_t id, std::uint32_t value) {
    // The top bit of the id marks a number property: 0x80000001 qualifies and 0x00000001 does not.
    // Without a blob a wrong id is reported ahead of the missing descriptor. With one, the bit
    // matters only if no stored command matches.
    const bool kindOk = (id & 0x80000000u) != 0;
    if (!mBlob || !mBlob->GetDataPointer()) {
        if (!kindOk) {
            ZURLOG(DiagWarning, "ZURConduitDescriptor::SetProperty", "SetProperty attempted to set UInt32 with non UInt32 data");
            return ZUR_REPORT(ZURResult_PropertyTypeMismatch, nullptr);
        }
        return ZURResult_ADNoConduitDescriptor;
    }
    ZURConduitCommandList list;
    if (!ZURFailed(BuildCommandList(&list))) {
        if (ZURConduitCommand* command =
                Matching(list, id, ZURValueType_UInt32, "SetProperty - unable to retrive command %d from list")) {
            // Changing the decoded command and encoding the whole list again keeps the property at
            // its place among the commands. The length in its header is unchanged.
            command->number = value;
            return BuildCommandHeap(&list);
        }
    }
    if (!kindOk) {
        ZURLOG(DiagWarning, "ZURConduitDescriptor::SetProperty", "SetProperty attempted to set UInt32 with non UInt32 data");
        return ZUR_REPORT(ZURResult_PropertyTypeMismatch, nullptr);
    }
    return AppendCommand(id, ZURValueType_UInt32, &value, 4);
}

ZURResult ZURConduitDescriptor::SetProperty(std::uint32_t id, const char* text) {
    if (!mBlob || !mBlob->GetDataPointer()) return ZURResult_ADNoConduitDescriptor;
    if (!text) text = "";
    // The terminator is stored as part of the value, so "abc" has length 4 and takes 20 bytes with
    // its header. Null text becomes the empty string with length 1.
    const auto n = static_cast<std::uint32_t>(std::strlen(text) + 1);
    ZURConduitCommandList list;
    if (!ZURFailed(BuildCommandList(&list))) {
        if (ZURConduitCommand* command =
                Matching(list, id, ZURValueType_String, "SetProperty unable to retrive command %d from list")) {
            // The new text is copied before the old one is freed, so a failed allocation leaves
            // both the command and the blob unchanged.
            std::uint8_t* copy = CopyBytes(text, n);
            if (!copy) return ZUR_REPORT(ZURResult_OutOfMemory, nullptr);
            std::free(command->bytes);
            command->bytes = copy;
            command->length = n;
            return BuildCommandHeap(&list);
        }
    }
    // A new string property needs bit 0x20000000 in its id. An existing string command was already
    // updated above without this test.
    if ((id & 0x20000000u) == 0) {
        ZURLOG(DiagWarning, "ZURConduitDescriptor::SetProperty",
               "SetProperty attempted to set string property 0x%08X with non string data", id);
        return ZUR_REPORT(ZURResult_PropertyTypeMismatch, nullptr);
    }
    return AppendCommand(id, ZURValueType_String, text, n);
}

ZURResult ZURConduitDescriptor::SetProperty(std::uint32_t id, const void* bytes, std::uint32_t length) {
    if (!mBlob || !mBlob->GetDataPointer()) return ZURResult_ADNoConduitDescriptor;
    ZURConduitCommandList list;
    if (!ZURFailed(BuildCommandList(&list))) {
        if (ZURConduitCommand* command =
                Matching(list, id, ZURValueType_Binary, "SetProperty - unable to retrive command %d from list")) {
            std::uint8_t* copy = nullptr;
            // An empty value is valid and is kept as null bytes with length 0. It has to bypass
            // CopyBytes, whose null result would otherwise be taken for a failed allocation.
            if (length) {
                copy = CopyBytes(bytes, length);
                if (!copy) return ZUR_REPORT(ZURResult_OutOfMemory, nullptr);
            }
            std::free(command->bytes);
            command->bytes = copy;
            command->length = length;
            return BuildCommandHeap(&list);
        }
    }
    // Bit 0x40000000 marks ids for binary values and, as with strings, is required only when the
    // property is added.
    if ((id & 0x40000000u) == 0) {
        ZURLOG(DiagWarning, "ZURConduitDescriptor::SetProperty",
               "SetProperty attempted to set binary property 0x%08X with non binary data", id);
        return ZUR_REPORT(ZURResult_PropertyTypeMismatch, nullptr);
    }
    return AppendCommand(id, ZURValueType_Binary, bytes, length);
}

// On success the caller receives its own copy in out and must delete it. On failure out is left
// untouched. The id and type are compared but not the kind, so callers check that themselves.
ZURResult ZURConduitDescriptor::FindCommand(std::uint32_t id, ZURConduitCommand*& out, std::uint32_t type) {
    auto* list = new (std::nothrow) ZURConduitCommandList;
    if (!list) {
        ZURLOG(DiagWarning, "ZURConduitDescriptor::FindCommand", "Unable to allocate space for the command list");
        return ZURResult_OutOfMemory;
    }
    // The status is not used: without a blob the list stays empty and the search ends in
    // UnknownProperty, and commands decoded before a bad one can still be found.
    BuildCommandList(list);
    ZURResult result = ZURResult_UnknownProperty;
    bool found = false;
    for (std::uint32_t i = 0; i < list->GetCount(); ++i) {
        ZURConduitCommand* command = list->At(i);
        if (!command) {
            ZURLOG(DiagWarning, "ZURConduitDescriptor::FindCommand", "unable to retrive command %d from list", static_cast<int>(i));
            continue;
        }
        if (command->id != id || command->type != type) continue;
        // A separate copy is needed because deleting the list also deletes every command in it,
        // including their bytes.
        auto* copy = new (std::nothrow) ZURConduitCommand;
        if (!copy) {
            delete list;
            return ZUR_REPORT(ZURResult_OutOfMemory, nullptr);
        }
        copy->kind = command->kind;
        copy->id = command->id;
        copy->length = command->length;
        copy->type = command->type;
        if (type == ZURValueType_UInt32) {
            copy->number = command->number;
        } else if (command->length) {
            copy->bytes = CopyBytes(command->bytes, command->length);
            if (!copy->bytes) {
                delete copy;
                delete list;
                return ZUR_REPORT(ZURResult_OutOfMemory, nullptr);
            }
        }
        out = copy;
        found = true;
        result = 0;
        break;
    }
    delete list;
    if (!found) return ZUR_REPORT(ZURResult_UnknownProperty, nullptr);
    return result;
}

ZURResult ZURConduitDescriptor::GetBox(std::uint32_t boxType) {
    ZURConduitCommand* command = nullptr;
    // Boxes made by AddBox carry type 0, the same as number properties, so the lookup uses that
    // type and the kind decides afterwards whether the match is a box.
    const ZURResult r = FindCommand(boxType, command, ZURValueType_UInt32);
    if (ZURFailed(r)) return r;
    const bool isBox = command->kind == ZURCommand_AddBox;
    delete command;
    if (!isBox) {
        ZURLOG(DiagWarning, "ZURConduitDescriptor::GetBox", "GetBox - Found type 0X%8X that was not a AddBox", boxType);
        return ZUR_REPORT(ZURResult_PropertyTypeMismatch, nullptr);
    }
    return 0;
}

ZURResult ZURConduitDescriptor::GetProperty(std::uint32_t id, std::uint32_t* value) {
    ZURConduitCommand* command = nullptr;
    const ZURResult r = FindCommand(id, command, ZURValueType_UInt32);
    // No command was handed over on this path, so there is nothing to delete. After a successful
    // lookup, both outcomes below reach the delete. A null value pointer just tests whether the
    // property exists.
    if (ZURFailed(r)) return r;
    ZURResult result = 0;
    if (command->kind != ZURCommand_SetProperty) {
        ZURLOG(DiagWarning, "ZURConduitDescriptor::GetProperty", "GetProperty - Found pid 0X%8X that was not a SetProperty", id);
        result = ZUR_REPORT(ZURResult_PropertyTypeMismatch, nullptr);
    } else if (value) {
        *value = command->number;
    }
    delete command;
    return result;
}

ZURResult ZURConduitDescriptor::GetProperty(std::uint32_t id, char* text, std::uint32_t size) {
    ZURConduitCommand* command = nullptr;
    const ZURResult r = FindCommand(id, command, ZURValueType_String);
    if (ZURFailed(r)) return r;
    ZURResult result = 0;
    if (command->kind != ZURCommand_SetProperty) {
        ZURLOG(DiagWarning, "ZURConduitDescriptor::GetProperty", "GetProperty - Found pid 0X%8X that was not a SetProperty", id);
        result = ZUR_REPORT(ZURResult_PropertyTypeMismatch, nullptr);
    } else if (text && size) {
        // The text is bounded by the caller's buffer and always terminated.
        std::uint32_t n = 0;
        while (n < command->length && command->bytes[n] != '\0' && n + 1 < size) ++n;
        // With size 4 and stored text "abcdef" the loop stops at n = 3, giving "abc" and a
        // terminator. Truncation is not reported. The loop also stops at the stored length, since
        // a decoded string need not contain a terminator.
        if (n) std::memcpy(text, command->bytes, n);
        text[n] = '\0';
    }
    delete command;
    return result;
}

// The length is the buffer's capacity on entry and the stored size on return. A null length only
// tests that the property exists. The buffer is supplied by the caller and is never allocated or
// replaced here.
ZURResult ZURConduitDescriptor::GetProperty(std::uint32_t id, std::uint8_t*& buffer, std::uint32_t* length) {
    ZURConduitCommand* command = nullptr;
    const ZURResult r = FindCommand(id, command, ZURValueType_Binary);
    if (ZURFailed(r)) return r;
    ZURResult result = 0;
    if (command->kind != ZURCommand_SetProperty) {
        ZURLOG(DiagWarning, "ZURConduitDescriptor::GetProperty", "GetProperty - Found pid 0X%8X that was not a SetProperty", id);
        result = ZUR_REPORT(ZURResult_PropertyTypeMismatch, nullptr);
    } else if (command->type != ZURValueType_Binary) {
        ZURLOG(DiagWarning, "ZURConduitDescriptor::GetProperty", "GetProperty - Found pid 0X%8X that was not a buffer", id);
        result = ZUR_REPORT(ZURResult_PropertyTypeMismatch, nullptr);
    } else if (length) {
        // A small or null buffer fails, but the needed size is still written back. For a 10-byte
        // value and a capacity of 4, the call returns OutOfMemory and sets the length to 10, so
        // the caller can retry.
        if (*length < command->length || !buffer) {
            result = ZUR_REPORT(ZURResult_OutOfMemory, nullptr);
        } else if (command->length) {
            std::memcpy(buffer, command->bytes, command->length);
        }
        *length = command->length;
    }
    delete command;
    return result;
}

ZURResult ZURConduitDescriptor::UnHeapConduitDescriptor(const std::uint8_t* bytes, std::uint32_t length,
                                                        ZURConduitCommandList* list) {
    if (!list) return ZURResult_NoCommandList;
    ZURResult result = 0;
    // Null bytes count as an empty descriptor and succeed, which lets Merge accept a source whose
    // blob was dropped.
    if (!bytes) return 0;
    std::uint32_t offset = 0;
    // A command is read only when its value starts before the end, and only when all of it fits.
    while (length > ZURCommandHeaderSize && offset < length - ZURCommandHeaderSize) {
        const std::uint8_t* p = bytes + offset;
        const std::uint32_t n = Word(p + 8);
        // The loop condition keeps offset below length - 16, so this subtraction can't wrap. It
        // also keeps ReadCommand from copying a value that runs past the end.
        if (n > length - offset - ZURCommandHeaderSize) break;
        const std::uint32_t kind = Word(p);
        if (kind == ZURCommand_AddBox) {
            bool allocated = false;
            ZURConduitCommand* command = ReadCommand(p, &allocated);
            if (!command) return ZUR_REPORT(ZURResult_OutOfMemory, nullptr);
            command->number = 0;
            ZURLOG(DiagWhisper, "ZURConduitDescriptor::UnHeapConduitDescriptor", "UnheapConduitDescriptor - AddBox 0x%08X",
                   command->id);
            if (ZURFailed(list->AddItem(command))) delete command;
        } else if (kind == ZURCommand_SetProperty) {
            bool allocated = false;
            ZURConduitCommand* command = ReadCommand(p, &allocated);
            if (!command) return ZUR_REPORT(ZURResult_OutOfMemory, nullptr);
            ZURLOG(DiagWhisper, "ZURConduitDescriptor::UnHeapConduitDescriptor",
                   "UnheapConduitDescriptor - SetProperty 0x%08X type %d length %d", command->id, static_cast<int>(command->type),
                   static_cast<int>(command->length));
            result = list->AddItem(command);
            if (ZURFailed(result)) {
                ZURLOG(DiagWarning, "ZURConduitDescriptor::UnHeapConduitDescriptor",
                       "UnheapConduitDescriptor - failed to append command to list status = 0x%8X", result);
                delete command;
            }
        } else {
            ZURLOG(DiagWhisper, "ZURConduitDescriptor::UnHeapConduitDescriptor", "UnheapConduitDescriptor - Unknown Command 0x%08X type %d",
                   Word(p + 4), static_cast<int>(Word(p + 12)));
            return ZUR_REPORT(ZURResult_ADCondiutDescBadCommand, nullptr);
        }
        offset += ZURCommandHeaderSize + n;
    }
    return result;
}

// The source is decoded in full before anything is applied, and a bad command there ends the merge
// with this descriptor unchanged. The decoded commands own their bytes, so rebuilding the blob in
// the loop can't invalidate them.
ZURResult ZURConduitDescriptor::Merge(ZURConduitDescriptor* other) {
    if (!other) return ZUR_REPORT(ZURResult_GeneralError, nullptr);
    ZURConduitCommandList list;
    ZURResult result = UnHeapConduitDescriptor(other->GetBlob(), other->GetBlobLength(), &list);
    if (ZURFailed(result)) return result;
    ZURLOG(DiagWhisper, "ZURConduitDescriptor::Merge", "ZURConduitCommand::Merge - Got %d Commands", static_cast<int>(list.GetCount()));
    for (std::uint32_t i = 0; i < list.GetCount(); ++i) {
        ZURConduitCommand* command = list.At(i);
        if (!command) {
            ZURLOG(DiagWarning, "ZURConduitDescriptor::Merge", "ZURConduitDescriptor::Merge unable to retrive command %d from list",
                   static_cast<int>(i));
            continue;
        }
        if (command->kind == ZURCommand_AddBox) {
            // A box type already present here is not added again, because AddBox looks for it
            // first.
            AddBox(command->id);
        } else if (command->kind == ZURCommand_SetProperty) {
            // The type selects the SetProperty overload, which replaces a stored value with the
            // same id and type or appends a new one. A failure doesn't stop the loop, so the
            // remaining commands are still applied.
            switch (command->type) {
                case ZURValueType_UInt32:
                    result = SetProperty(command->id, command->number);
                    ZURLOG(DiagWhisper, "ZURConduitDescriptor::Merge",
                           "ZURConduitDescriptor::Merge - SetProperty 0x%08X type %d value %d status 0x%08X", command->id, 0,
                           static_cast<int>(command->number), result);
                    break;
                case ZURValueType_String: {
                    // The text itself is not logged: descriptor values can be secrets.
                    std::string text(reinterpret_cast<const char*>(command->bytes ? command->bytes : reinterpret_cast<const std::uint8_t*>("")),
                                     command->bytes ? strnlen(reinterpret_cast<const char*>(command->bytes), command->length) : 0);
                    // The string was built with a length limit because the stored value may lack a
                    // terminator. SetProperty measures the text again and stores it with one, so
                    // the length can differ from the source: three bytes "abc" become four.
                    result = SetProperty(command->id, text.c_str());
                    ZURLOG(DiagTrace, "ZURConduitDescriptor::Merge",
                           "ZURConduitDescriptor::Do - SetProperty 0x%08X type %d length %d status 0x%08X", command->id, 1,
                           static_cast<int>(command->length), result);
                    break;
                }
                case ZURValueType_Binary:
                    result = SetProperty(command->id, command->bytes, command->length);
                    ZURLOG(DiagTrace, "ZURConduitDescriptor::Merge", "ZURConduitDescriptor::Do - SetProperty 0x%08X type %d status 0x%08X",
                           command->id, 2, result);
                    break;
                default:
                    ZURLOG(DiagWarning, "ZURConduitDescriptor::Merge", "ZURConduitDescriptor::Merge bad SetProperty 0x%8X type %d",
                           command->id, static_cast<int>(command->type));
                    result = ZUR_REPORT(ZURResult_GeneralError, nullptr);
                    break;
            }
        } else {
            ZURLOG(DiagWarning, "ZURConduitDescriptor::Merge", "ZURConduitDescriptor::Merge bad command 0x%8X", command->id);
        }
    }
    return result;
}
