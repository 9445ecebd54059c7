/*
 * Keeps untyped pointers packed in one memory block, with slots 0 to count - 1 in use. Append and
 * Prepend both go through InsertItemAt, which checks the index, grows the block if it is full and
 * shifts the later slots up; removal shifts them down again and leaves the capacity as it is. The
 * typed reads all pass through the void pointer version of GetItemAt.
 */
#include "oxaList.h"

#include <cinttypes>
#include <cstring>

#include "oxaLog.h"

OXAList::OXAList(std::uint16_t capacity)
    : mCapacity(capacity), mItems(static_cast<std::uint32_t>(capacity) * sizeof(void*))
{
    // A list whose first block could not be had starts without room and grows on first use.
    mCapacity = static_cast<std::uint16_t>(mItems.GetLength() / sizeof(void*));
}

OXAList::~OXAList() = default;

bool OXAList::Grow()
{
    if (mCapacity >= kMaxItems)
        return false;
    std::uint32_t newCapacity = static_cast<std::uint32_t>(mCapacity) + kGrowthStep;
    // The last step is shortened to end at the limit: from 65500 slots the list grows to 65535,
    // not 65564, which would not fit the 16-bit capacity.
    if (newCapacity > kMaxItems)
        newCapacity = kMaxItems;
    if (mItems.GetDataPointer() == nullptr) {
        if (mItems.AllocateDataPointer(newCapacity * sizeof(void*)) == nullptr)
            return false;
    } else if (!mItems.ExtendBy((newCapacity - mCapacity) * sizeof(void*))) {
        return false;
    }
    // Set only once the memory is there, so a failed growth leaves the capacity true to the block.
    mCapacity = static_cast<std::uint16_t>(newCapacity);
    return true;
}

OXAResult OXAList::Append(void* item)
{
    return InsertItemAt(mCount, item);
}

OXAResult OXAList::IndexOf(const void* item, std::uint16_t& index)
{
    void** slots = Slots();
    for (std::uint16_t i = 0; i < mCount; ++i) {
        // Pointers are compared, not contents. Of duplicates the lowest index wins, and without a
        // match the caller's index stays untouched.
        if (slots[i] == item) {
            index = i;
            return 0;
        }
    }
    return OXAResult_ItemNotFound;
}

OXAResult OXAList::GetItemAt(std::uint16_t index, OxaInt& value)
{
    // Starts as null because a bad index leaves it unwritten; the caller then gets 0 along with
    // the error.
    void* item = nullptr;
    OXAResult result = GetItemAt(index, item);
    value = reinterpret_cast<OxaInt>(item);
    return result;
}

OXAResult OXAList::GetItemAt(std::uint16_t index, OXAMemoryBlock*& block)
{
    void* item = nullptr;
    OXAResult result = GetItemAt(index, item);
    block = static_cast<OXAMemoryBlock*>(item);
    return result;
}

OXAResult OXAList::GetItemAt(std::uint16_t index, void*& item)
{
    if (!IsValidIndex(index))
        return OXAResult_InvalidIndex;
    item = Slots()[index];
    return 0;
}

OXAResult OXAList::GetCount(std::uint16_t& count)
{
    count = mCount;
    return 0;
}

std::uint16_t OXAList::GetCount()
{
    return mCount;
}

OXAResult OXAList::InsertItemAt(std::uint16_t index, void* item)
{
    OXAResult result = 0;
    if (!IsValidInsertIndex(index)) {
        result = OXAResult_InvalidIndex;
    } else if (mCount >= kMaxItems) {
        // The count is 16 bits: one more item would wrap it.
        result = OXAResult_OutOfMemory;
    } else if (mCount >= mCapacity && !Grow()) {
        result = OXAResult_OutOfMemory;
    }
    if (result != 0) {
        OXA_DIAG_RESULT(result, "OXAList::InsertItemAt(%d, 0x%08" PRIXPTR ")", index,
                        reinterpret_cast<std::uintptr_t>(item));
        return result;
    }
    // Fetched after Grow, which may have moved the slots to a new block.
    void** slots = Slots();
    // The ranges overlap, hence memmove. Inserting at 2 among 5 items moves 3 pointers up by one;
    // at the end nothing moves.
    if (index < mCount)
        std::memmove(&slots[index + 1], &slots[index], (mCount - index) * sizeof(void*));
    slots[index] = item;
    ++mCount;
    return 0;
}

OXAResult OXAList::Prepend(void* item)
{
    return InsertItemAt(0, item);
}

OXAResult OXAList::RemoveAll()
{
    // The plain removal, also in derived lists: emptying a list never deletes its items.
    while (mCount > 0) {
        // Taking the last item each time avoids any shifting.
        OXAResult result = OXAList::RemoveItemAt(static_cast<std::uint16_t>(mCount - 1));
        if (result != 0)
            return result;
    }
    return 0;
}

OXAResult OXAList::RemoveItemAt(std::uint16_t index)
{
    if (!IsValidIndex(index)) {
        OXA_DIAG_RESULT(OXAResult_InvalidIndex, "OXAList::RemoveItemAt(%d)", index);
        return OXAResult_InvalidIndex;
    }
    void** slots = Slots();
    if (index + 1 < mCount)
        std::memmove(&slots[index], &slots[index + 1], (mCount - index - 1) * sizeof(void*));
    --mCount;
    return 0;
}
