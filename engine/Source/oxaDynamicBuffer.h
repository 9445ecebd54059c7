#pragma once
#include <atomic>
#include <cstdint>

#include "oxaThreadCommon.h"
#include "oxaTypes.h"

class OXADynamicBuffer;

// Told when a buffer's data block has been replaced, so that pointers into the old block can be
// rebuilt. Called with the buffer's lock held.
class OXADynamicBufferListener {
public:
    virtual ~OXADynamicBufferListener() = default;
    virtual void DynbufBufferAddressHasChanged(OXADynamicBuffer* buffer) = 0;
};

// A growable byte buffer with its own (re-entrant) lock. It grows in whole steps unless it is
// fixed; a fixed buffer keeps its first block, so pointers into it stay valid.
class OXADynamicBuffer {
public:
    static constexpr std::uint32_t kMinimumStep = 20;

    OXADynamicBuffer(std::uint32_t step, bool fixed);
    ~OXADynamicBuffer();
    OXADynamicBuffer(const OXADynamicBuffer&) = delete;
    OXADynamicBuffer& operator=(const OXADynamicBuffer&) = delete;

    bool AppendData(const void* source, std::uint32_t count);
    // Writes the text with its NUL where the current text ends (its first NUL within the data,
    // else the end of the data).
    bool AppendString(const char* text);
    void SetString(const char* text);
    // Replaces the content by "%.2x " per byte; the length is 3 x count, a NUL follows.
    void SetHexDump(const void* source, std::uint32_t count);
    int CompareTail(const void* text, std::uint32_t count);
    bool HasRoom(std::uint32_t count);
    bool GrowBuffer(std::uint32_t count);
    void FreeData();
    // Writes count bytes at offset (zeros when there is no source), growing as needed.
    bool SetDataAtOffset(std::uint32_t offset, const void* source, std::uint32_t count);
    // False (length unchanged) when the buffer cannot grow to the new length.
    bool SetDataLen(std::uint32_t length);
    bool ShiftDataRight(std::uint32_t count);
    // False (nothing changed) when the range does not lie within the data block.
    bool XorData(std::uint32_t offset, const void* block, std::uint32_t count);
    void SetGrowCallback(OXADynamicBufferListener* listener);
    void DiscardFront(std::uint32_t count);
    void DiscardTail(std::uint32_t count);

    // Without the lock: a caller that uses these while other threads write the buffer holds its
    // own lock, and a data pointer stays valid only until the next growth.
    std::uint32_t GetBufferSize() const { return mCapacity.load(std::memory_order_relaxed); }
    std::uint8_t* GetDataPtr() const { return mData.load(std::memory_order_relaxed); }
    // No bounds check; none while there is no data block.
    std::uint8_t* GetDataPtrAt(std::uint32_t offset) const
    {
        std::uint8_t* data = GetDataPtr();
        return data != nullptr ? data + offset : nullptr;
    }
    std::uint32_t GetDataLen() const { return mLength.load(std::memory_order_relaxed); }
    void ClearData();

private:
    // The words are atomic so that the unlocked accessors may read them while another thread
    // holds the lock; the bytes themselves are guarded by the lock.
    std::atomic<std::uint32_t> mCapacity{0};
    std::uint32_t mFixed;
    OXAMutex mLock;
    std::atomic<std::uint32_t> mLength{0};
    std::uint32_t mStep;
    OXADynamicBufferListener* mListener = nullptr;
    std::atomic<std::uint8_t*> mData{nullptr};
};
