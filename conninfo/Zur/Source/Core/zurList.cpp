/*
 * Implements an ordered pointer array on top of a ZURMemoryBlock, whose bytes are treated as an
 * array of void* slots. Both adding methods go through InsertItemAt, which grows the block when it
 * is full and shifts the later items up; RemoveItemAt shifts them down again. Slots from 0 to
 * mCount - 1 are in use and the rest hold leftover bytes. There is no locking, so callers that
 * share a list must serialise their calls.
 */
#include "conninfo/Zur/Source/Core/zurList.h"

#include <cstring>

#include "conninfo/Zur/Source/Core/zurMemory.h"

namespace {
// Counted in slots, not bytes: with 8-byte pointers each growth adds 512 bytes.
constexpr std::uint32_t kGrowth = 64;
}

ZURList::ZURList(std::uint32_t capacity)
    : mCount(0), mCapacity(capacity), mStorage(new ZURMemoryBlock(capacity * sizeof(void*), 1)) {
    // After a failed allocation the capacity must not promise slots that do not exist. With 0 here
    // the first insertion tries to extend the block, so the list can still become usable.
    if (!mStorage->GetDataPointer()) mCapacity = 0;
}

ZURList::~ZURList() { delete mStorage; }

ZURResult ZURList::AddItem(void* item) { return InsertItemAt(mCount, item); }
ZURResult ZURList::AddItemAtHead(void* item) { return InsertItemAt(0, item); }

ZURResult ZURList::InsertItemAt(std::uint32_t index, void* item) {
    ZURResult result = 0;
    if (!mStorage) {
        result = ZUR_REPORT(ZURResult_InvalidObject, nullptr);
    } else if (index > mCount) {
        result = ZUR_REPORT(ZURResult_InvalidIndex, nullptr);
    } else {
        if (mCount >= mCapacity) {
            // If this fails, the old block and capacity stay, and the check below refuses the item
            // without touching the existing ones.
            if (mStorage->Extend(kGrowth * sizeof(void*))) mCapacity += kGrowth;
        }
        if (!mStorage->GetDataPointer() || mCount >= mCapacity) {
            result = ZURResult_InvalidObject;
        } else {
            auto** slots = reinterpret_cast<void**>(mStorage->GetDataPointer());
            // The ranges overlap, hence memmove. Inserting at index 1 of 3 items moves two
            // pointers, from slots 1 and 2 to slots 2 and 3.
            std::memmove(slots + index + 1, slots + index, (mCount - index) * sizeof(void*));
            slots[index] = item;
            ++mCount;
        }
    }
    if (ZURFailed(result))
        ZURLOG_CODE(DiagResult, "ZURList::InsertItemAt", result, "ZURList::InsertItemAt(%d, 0x%08X)",
                    static_cast<int>(index), static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(item)));
    return result;
}

ZURResult ZURList::RemoveItemAt(std::uint32_t index) {
    ZURResult result = 0;
    if (!mStorage || !mStorage->GetDataPointer()) {
        result = ZURResult_InvalidObject;
    } else if (index >= mCount) {
        result = ZUR_REPORT(ZURResult_InvalidIndex, nullptr);
    } else {
        auto** slots = reinterpret_cast<void**>(mStorage->GetDataPointer());
        // Removing index 1 of 4 items moves the last two down by one; removing the last item moves
        // nothing. The capacity never shrinks.
        std::memmove(slots + index, slots + index + 1, (mCount - index - 1) * sizeof(void*));
        --mCount;
    }
    if (ZURFailed(result))
        ZURLOG_CODE(DiagResult, "ZURList::RemoveItemAt", result, "ZURList::RemoveItemAt(%d)", static_cast<int>(index));
    return result;
}

ZURResult ZURList::RemoveAllItems() {
    ZURResult result = 0;
    // Going from the tail means that no removal has to shift items. The storage is kept for reuse.
    for (std::uint32_t i = mCount; i > 0; --i) {
        const ZURResult r = RemoveItemAt(i - 1);
        if (ZURFailed(r)) result = r;
    }
    return result;
}

ZURResult ZURList::GetItemAt(std::uint32_t index, void** item) {
    if (!mStorage) return ZUR_REPORT(ZURResult_InvalidObject, nullptr);
    // On failure the caller's item is left unwritten.
    if (index >= mCount) return ZUR_REPORT(ZURResult_InvalidIndex, nullptr);
    if (!mStorage->GetDataPointer()) return ZUR_REPORT(ZURResult_InvalidObject, nullptr);
    *item = reinterpret_cast<void**>(mStorage->GetDataPointer())[index];
    return 0;
}

ZURResult ZURList::GetItem(std::uint32_t index, void** item) { return GetItemAt(index, item); }

ZURResult ZURList::FindItem(void* item, std::uint32_t* index) {
    if (!mStorage || !mStorage->GetDataPointer()) return ZUR_REPORT(ZURResult_InvalidObject, nullptr);
    auto** slots = reinterpret_cast<void**>(mStorage->GetDataPointer());
    for (std::uint32_t i = 0; i < mCount; ++i) {
        // Compares addresses, not contents; of duplicates the lowest index is returned.
        if (slots[i] == item) {
            *index = i;
            return 0;
        }
    }
    return ZUR_REPORT(ZURResult_ItemNotFound, nullptr);
}

ZURResult ZURList::GetCount(std::uint32_t* n) {
    *n = mCount;
    return 0;
}

std::uint32_t ZURList::GetCount() { return mCount; }
