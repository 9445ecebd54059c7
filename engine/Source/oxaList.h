#pragma once
#include <cstdint>

#include "oxaMemoryBlock.h"
#include "oxaTypes.h"

// An array of item pointers in index order with a 16-bit count. It grows in steps of 64 slots,
// holds at most 65535 items and never owns them. No lock: its owner guards it.
class OXAList {
public:
    static constexpr std::uint16_t kGrowthStep = 64;
    static constexpr std::uint32_t kMaxItems = 0xFFFF;

    explicit OXAList(std::uint16_t capacity);
    OXAList(const OXAList&) = delete;
    OXAList& operator=(const OXAList&) = delete;

    virtual ~OXAList();
    virtual OXAResult Append(void* item);
    virtual OXAResult IndexOf(const void* item, std::uint16_t& index);
    // Reads of a slot as another type, through the plain GetItemAt.
    virtual OXAResult GetItemAt(std::uint16_t index, OxaInt& value);
    virtual OXAResult GetItemAt(std::uint16_t index, OXAMemoryBlock*& block);
    virtual OXAResult GetItemAt(std::uint16_t index, void*& item);
    virtual OXAResult GetCount(std::uint16_t& count);
    virtual std::uint16_t GetCount();
    virtual OXAResult InsertItemAt(std::uint16_t index, void* item);
    virtual OXAResult Prepend(void* item);
    virtual OXAResult RemoveAll();
    virtual OXAResult RemoveItemAt(std::uint16_t index);

    // Reads a slot as the pointer type it was stored as.
    template <class T>
    OXAResult GetItemAt(std::uint16_t index, T*& item)
    {
        void* raw = nullptr;
        OXAResult result = GetItemAt(index, raw);
        item = static_cast<T*>(raw);
        return result;
    }

    std::uint16_t GetCapacity() const { return mCapacity; }
    bool IsValidIndex(std::uint16_t index) const { return index < mCount; }
    bool IsValidInsertIndex(std::uint32_t index) const { return index <= mCount; }

private:
    bool Grow();
    void** Slots() const { return static_cast<void**>(mItems.GetDataPointer()); }

    std::uint16_t mCount = 0;
    std::uint16_t mCapacity;
    OXAMemoryBlock mItems;
};
