/*
 * Declares the list's interface and its state: a count, a capacity and one heap block of slots,
 * with the count never above the capacity.
 */
#pragma once
#include <cstdint>

#include "conninfo/Zur/Source/Core/zurResult.h"

class ZURMemoryBlock;

// A growable array of untyped pointers without a lock; it never owns its items.
class ZURList {
public:
    explicit ZURList(std::uint32_t capacity);
    virtual ~ZURList();
    // A copy would share mStorage, and both destructors would delete it.
    ZURList(const ZURList&) = delete;
    ZURList& operator=(const ZURList&) = delete;

    virtual ZURResult AddItem(void* item);
    virtual ZURResult FindItem(void* item, std::uint32_t* index);
    virtual ZURResult GetItem(std::uint32_t index, void** item);
    virtual ZURResult GetItemAt(std::uint32_t index, void** item);
    virtual ZURResult GetCount(std::uint32_t* n);
    virtual std::uint32_t GetCount();
    virtual ZURResult InsertItemAt(std::uint32_t index, void* item);
    virtual ZURResult AddItemAtHead(void* item);
    virtual ZURResult RemoveAllItems();
    virtual ZURResult RemoveItemAt(std::uint32_t index);

    std::uint32_t GetCapacity() const { return mCapacity; }

private:
    std::uint32_t mCount;
    // In slots, not bytes.
    std::uint32_t mCapacity;
    // Owned and deleted by the destructor; the pointers stored in it are not freed.
    ZURMemoryBlock* mStorage;
};
