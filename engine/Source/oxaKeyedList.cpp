/*
 * Builds two lists on OXAList's slots: key and object pairs allocated here, and memory blocks
 * copied both on the way in and on the way out. Both free what their slots point to, which the
 * base list does not do, so their destructors do it before the base part goes. Lookups by key or
 * object share one walk and yield an index, which holds only until the next insertion or removal
 * before it.
 */
#include "oxaKeyedList.h"

#include <new>

OXAKeyedList::OXAKeyedList() : OXAList(64) {}

OXAKeyedList::~OXAKeyedList()
{
    for (std::uint16_t i = 0; i < GetCount(); ++i) {
        Pair* pair = nullptr;
        if (OXAList::GetItemAt(i, pair) == 0)
            delete pair;
    }
}

void OXAKeyedList::Add(void* object, OxaInt key)
{
    Pair* pair = new (std::nothrow) Pair{key, object};
    // One test covers a failed allocation, a zero key and a missing object.
    if (!IsValid(pair)) {
        delete pair;
        return;
    }
    if (InsertItemAt(0, pair) != 0)
        delete pair;
}

// Visits the pairs from the last index (the oldest) to index 0 and reports the first match. The
// cursor is the walk's own, so lookups never disturb one another.
template <class Match>
std::uint16_t OXAKeyedList::Walk(Match match)
{
    // The cursor is signed and wider than an index so that it can pass below 0: an empty list
    // starts at -1 and is not read. Valid indexes end at 65534, so none equals kNotFound.
    for (std::int32_t cursor = static_cast<std::int32_t>(GetCount()) - 1; cursor >= 0; --cursor) {
        Pair* pair = nullptr;
        if (GetItemAt(static_cast<std::uint16_t>(cursor), pair) != 0)
            break;
        if (pair != nullptr && match(*pair))
            return static_cast<std::uint16_t>(cursor);
    }
    return kNotFound;
}

std::uint16_t OXAKeyedList::FindByKey(OxaInt key)
{
    return Walk([key](const Pair& pair) { return pair.key == key; });
}

std::uint16_t OXAKeyedList::FindByObject(const void* object)
{
    return Walk([object](const Pair& pair) { return pair.object == object; });
}

void* OXAKeyedList::GetObjectAt(std::uint16_t index)
{
    Pair* pair = nullptr;
    if (GetItemAt(index, pair) != 0 || !IsValid(pair))
        return nullptr;
    return pair->object;
}

void OXAKeyedList::Remove(const void* object, OxaInt key)
{
    std::uint16_t index = kNotFound;
    // The object takes precedence: if it is given but not listed, nothing is removed, even when
    // the key would match.
    if (object != nullptr)
        index = FindByObject(object);
    else if (key != 0)
        index = FindByKey(key);
    if (index == kNotFound)
        return;
    Pair* pair = nullptr;
    if (GetItemAt(index, pair) != 0)
        return;
    if (RemoveItemAt(index) == 0)
        delete pair;
}

OXABlockList::OXABlockList(std::uint16_t capacity) : OXAList(capacity) {}

OXABlockList::~OXABlockList()
{
    DeleteAll();
}

OXAResult OXABlockList::RemoveItemAt(std::uint16_t index)
{
    OXAMemoryBlock* block = nullptr;
    // Fetch the block first: after the removal its slot holds the successor or lies past the
    // count.
    OXAResult result = OXAList::GetItemAt(index, block);
    if (result != 0)
        return OXAList::RemoveItemAt(index);  // the list's own refusal and its log line
    result = OXAList::RemoveItemAt(index);
    if (result == 0)
        delete block;
    return result;
}

OXAResult OXABlockList::AppendCopy(const OXAMemoryBlock* block)
{
    return InsertCopyAt(GetCount(), block);
}

OXAResult OXABlockList::PrependCopy(const OXAMemoryBlock* block)
{
    return InsertCopyAt(0, block);
}

namespace {

// A copy with its data, or none when the block is none or the copy could not be made.
OXAMemoryBlock* CopyOf(const OXAMemoryBlock* block)
{
    if (block == nullptr)
        return nullptr;
    OXAMemoryBlock* copy = new (std::nothrow) OXAMemoryBlock(*block);
    // A copy whose allocation failed has no data pointer, while a copy of an empty block has one,
    // so length 0 does not count as failure.
    if (copy != nullptr && copy->GetDataPointer() == nullptr) {
        delete copy;
        copy = nullptr;
    }
    return copy;
}

}  // namespace

OXAResult OXABlockList::InsertCopyAt(std::uint16_t index, const OXAMemoryBlock* block)
{
    OXAMemoryBlock* copy = CopyOf(block);
    // A missing copy still takes a slot, as a null item, and the result is then 0.
    const OXAResult result = InsertItemAt(index, copy);
    if (result != 0)
        delete copy;  // the list refused it, so nobody else would free it
    return result;
}

OXAResult OXABlockList::DeleteAll()
{
    while (GetCount() > 0) {
        // This removal deletes the block, which RemoveAll would not. Stopping on a failure keeps
        // the loop from running forever.
        const OXAResult result = RemoveItemAt(0);
        if (result != 0)
            return result;
    }
    return 0;
}

OXAResult OXABlockList::GetCopyAt(std::uint16_t index, OXAMemoryBlock*& copy)
{
    copy = nullptr;
    OXAMemoryBlock* block = nullptr;
    const OXAResult result = GetItemAt(index, block);
    if (result == 0)
        copy = CopyOf(block);
    return result;
}
