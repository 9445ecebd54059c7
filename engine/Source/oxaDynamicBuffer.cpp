#include "oxaDynamicBuffer.h"

#include <cinttypes>
#include <cstring>
#include <limits>
#include <string>

#include "oxaLog.h"
#include "oxaMemoryBlock.h"

namespace {

constexpr std::uint64_t kMaxBytes = std::numeric_limits<std::uint32_t>::max();

}  // namespace

// Callers may hand in pointers into the buffer itself (appending a part of its own data). Such a
// source dies with the block when the buffer grows, so it is kept as an offset across growth.
class OXADynamicBufferSource {
public:
    OXADynamicBufferSource(const std::uint8_t* data, std::uint32_t capacity, const void* source)
        : mSource(static_cast<const std::uint8_t*>(source))
    {
        const auto s = reinterpret_cast<std::uintptr_t>(source);
        const auto d = reinterpret_cast<std::uintptr_t>(data);
        if (data != nullptr && s >= d && s < d + capacity) {
            mInside = true;
            mOffset = s - d;
        }
    }
    const std::uint8_t* Get(const std::uint8_t* data) const { return mInside ? data + mOffset : mSource; }

private:
    const std::uint8_t* mSource;
    bool mInside = false;
    std::uintptr_t mOffset = 0;
};

OXADynamicBuffer::OXADynamicBuffer(std::uint32_t step, bool fixed)
    : mFixed(fixed ? 1 : 0), mStep(step < kMinimumStep ? kMinimumStep : step)
{
    GrowBuffer(mStep);
    ClearData();
}

OXADynamicBuffer::~OXADynamicBuffer()
{
    FreeData();
}

bool OXADynamicBuffer::HasRoom(std::uint32_t count)
{
    OXAMutexLock lock(mLock);
    return mData.load(std::memory_order_relaxed) != nullptr &&
           static_cast<std::uint64_t>(mCapacity.load(std::memory_order_relaxed)) >=
               static_cast<std::uint64_t>(mLength.load(std::memory_order_relaxed)) + count;
}

bool OXADynamicBuffer::GrowBuffer(std::uint32_t count)
{
    OXAMutexLock lock(mLock);
    std::uint8_t* const oldData = mData.load(std::memory_order_relaxed);
    if (mFixed != 0 && oldData != nullptr) {
        OXA_CRITICAL("IMPLEMENTATION ERROR: OXADynamicBuffer::GrowBuffer(): Buffer is fixed, cannot be grown.");
        return false;
    }

    const std::uint32_t capacity = mCapacity.load(std::memory_order_relaxed);
    std::uint64_t growth = (static_cast<std::uint64_t>(count) / (static_cast<std::uint64_t>(mStep) + 1) + 1) * mStep;
    if (growth < count)
        growth += (count - growth + mStep - 1) / mStep * mStep;
    std::uint64_t newCapacity = capacity + growth;
    // A capacity beyond 32 bits cannot be described; take the largest one when that still makes
    // the room asked for.
    if (newCapacity > kMaxBytes && capacity + static_cast<std::uint64_t>(count) <= kMaxBytes)
        newCapacity = kMaxBytes;

    std::uint8_t* newData = nullptr;
    if (newCapacity <= kMaxBytes)
        newData = static_cast<std::uint8_t*>(OxaHeapAlloc(static_cast<std::size_t>(newCapacity)));
    if (newData == nullptr) {
        OXA_CRITICAL("MEMORY ERROR: OXADynamicBuffer::GrowBuffer(): Could not allocate %" PRIu64
                     " bytes of data.  Cannot grow buffer!!!",
                     newCapacity);
        return HasRoom(count);
    }

    std::uint32_t length = mLength.load(std::memory_order_relaxed);
    if (oldData != nullptr) {
        if (length != 0)
            std::memcpy(newData, oldData, length);
    } else {
        length = 0;
        mLength.store(0, std::memory_order_relaxed);
    }
    FreeData();
    mData.store(newData, std::memory_order_relaxed);
    mCapacity.store(static_cast<std::uint32_t>(newCapacity), std::memory_order_relaxed);
    if (length == 0)
        newData[0] = 0;

    if (mListener != nullptr)
        mListener->DynbufBufferAddressHasChanged(this);
    return HasRoom(count);
}

void OXADynamicBuffer::FreeData()
{
    OXAMutexLock lock(mLock);
    OxaHeapFree(mData.load(std::memory_order_relaxed));
    mData.store(nullptr, std::memory_order_relaxed);
    mCapacity.store(0, std::memory_order_relaxed);
}

void OXADynamicBuffer::ClearData()
{
    // Also locked here: the first byte is data that other threads' operations write.
    OXAMutexLock lock(mLock);
    mLength.store(0, std::memory_order_relaxed);
    if (std::uint8_t* data = mData.load(std::memory_order_relaxed))
        data[0] = 0;
}

bool OXADynamicBuffer::AppendData(const void* source, std::uint32_t count)
{
    if (source == nullptr || count == 0)
        return false;
    OXAMutexLock lock(mLock);
    const OXADynamicBufferSource from(mData.load(std::memory_order_relaxed),
                                      mCapacity.load(std::memory_order_relaxed), source);
    if (!HasRoom(count) && !GrowBuffer(count)) {
        OXA_CRITICAL("OXADynamicBuffer::AppendData().  Out of memory...no room to grow buffer!");
        return false;
    }
    std::uint8_t* data = mData.load(std::memory_order_relaxed);
    const std::uint32_t length = mLength.load(std::memory_order_relaxed);
    std::memmove(data + length, from.Get(data), count);
    mLength.store(length + count, std::memory_order_relaxed);
    return true;
}

bool OXADynamicBuffer::AppendString(const char* text)
{
    if (text == nullptr)
        return false;
    const std::size_t textLength = std::strlen(text);
    if (textLength >= kMaxBytes)
        return false;
    OXAMutexLock lock(mLock);
    // The current text ends at its first NUL; binary data without one ends at its length.
    std::uint32_t position = 0;
    const std::uint32_t length = mLength.load(std::memory_order_relaxed);
    if (const std::uint8_t* data = mData.load(std::memory_order_relaxed)) {
        const void* nul = std::memchr(data, 0, length);
        position = nul != nullptr ? static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(nul) - data) : length;
    }
    return SetDataAtOffset(position, text, static_cast<std::uint32_t>(textLength + 1));
}

void OXADynamicBuffer::SetString(const char* text)
{
    if (text == nullptr) {
        ClearData();
        return;
    }
    OXAMutexLock lock(mLock);
    // Clearing writes the first byte, which may be the start of a text taken from this buffer.
    const std::string copy(text);
    ClearData();
    if (copy.size() < kMaxBytes)
        AppendData(copy.c_str(), static_cast<std::uint32_t>(copy.size() + 1));
}

void OXADynamicBuffer::SetHexDump(const void* source, std::uint32_t count)
{
    OXAMutexLock lock(mLock);
    const OXADynamicBufferSource from(mData.load(std::memory_order_relaxed),
                                      mCapacity.load(std::memory_order_relaxed), source);
    // A copy of the bytes: a source inside this buffer is overwritten by the dump itself.
    std::string bytes;
    if (source != nullptr && count != 0)
        bytes.assign(reinterpret_cast<const char*>(from.Get(mData.load(std::memory_order_relaxed))), count);
    ClearData();
    // Each piece goes where the previous piece's NUL is, as a text append would put it. A piece
    // that does not fit ends the dump, so that no later byte lands in its place.
    std::uint32_t position = 0;
    static const char kDigits[] = "0123456789abcdef";
    for (unsigned char byte : bytes) {
        // "%.2x " with its NUL, without the formatter's cost per byte.
        const char piece[4] = {kDigits[byte >> 4], kDigits[byte & 0x0F], ' ', '\0'};
        if (!SetDataAtOffset(position, piece, sizeof piece))
            break;
        position += 3;
    }
    DiscardTail(1);
}

int OXADynamicBuffer::CompareTail(const void* text, std::uint32_t count)
{
    OXAMutexLock lock(mLock);
    const std::uint8_t* data = mData.load(std::memory_order_relaxed);
    const std::uint32_t length = data != nullptr ? mLength.load(std::memory_order_relaxed) : 0;
    if (count > length)
        count = length;
    if (count == 0 || text == nullptr)
        return 0;
    return std::memcmp(data + length - count, text, count);
}

bool OXADynamicBuffer::SetDataAtOffset(std::uint32_t offset, const void* source, std::uint32_t count)
{
    if (count == 0)
        return true;
    OXAMutexLock lock(mLock);
    const std::uint64_t end = static_cast<std::uint64_t>(offset) + count;
    const std::uint32_t capacity = mCapacity.load(std::memory_order_relaxed);
    const OXADynamicBufferSource from(mData.load(std::memory_order_relaxed), capacity, source);
    // An end beyond 32 bits can never be held. The growth's own answer is not enough here: it
    // tells room beyond the length, and the end may lie further out than that.
    if (end > capacity && end <= kMaxBytes)
        GrowBuffer(static_cast<std::uint32_t>(end - capacity));
    if (end > mCapacity.load(std::memory_order_relaxed)) {
        OXA_CRITICAL("OXADynamicBuffer::SetDataAtOffset().  Out of memory...no room to grow buffer!");
        return false;
    }
    std::uint8_t* data = mData.load(std::memory_order_relaxed);
    if (source != nullptr)
        std::memmove(data + offset, from.Get(data), count);
    else
        std::memset(data + offset, 0, count);
    if (end > mLength.load(std::memory_order_relaxed))
        mLength.store(static_cast<std::uint32_t>(end), std::memory_order_relaxed);
    return true;
}

bool OXADynamicBuffer::SetDataLen(std::uint32_t length)
{
    OXAMutexLock lock(mLock);
    const std::uint32_t capacity = mCapacity.load(std::memory_order_relaxed);
    if (length > capacity)
        GrowBuffer(length - capacity);
    // Checked against the capacity itself: the growth's answer is about room beyond the length.
    if (length > mCapacity.load(std::memory_order_relaxed)) {
        OXA_CRITICAL("OXADynamicBuffer::SetDataLen().  Out of memory...no room to grow buffer!");
        return false;
    }
    mLength.store(length, std::memory_order_relaxed);
    return true;
}

bool OXADynamicBuffer::ShiftDataRight(std::uint32_t count)
{
    if (count == 0)
        return false;
    OXAMutexLock lock(mLock);
    if (!HasRoom(count) && !GrowBuffer(count)) {
        OXA_CRITICAL("OXADynamicBuffer::ShiftDataRight().  Out of memory...no room to grow buffer!");
        return false;
    }
    std::uint8_t* data = mData.load(std::memory_order_relaxed);
    const std::uint32_t length = mLength.load(std::memory_order_relaxed);
    if (length != 0)
        std::memmove(data + count, data, length);
    mLength.store(length + count, std::memory_order_relaxed);
    return true;
}

bool OXADynamicBuffer::XorData(std::uint32_t offset, const void* block, std::uint32_t count)
{
    if (count == 0)
        return true;
    if (block == nullptr)
        return false;
    OXAMutexLock lock(mLock);
    std::uint8_t* data = mData.load(std::memory_order_relaxed);
    if (data == nullptr ||
        static_cast<std::uint64_t>(offset) + count > mCapacity.load(std::memory_order_relaxed))
        return false;
    const OXADynamicBufferSource from(data, mCapacity.load(std::memory_order_relaxed), block);
    const std::uint8_t* key = from.Get(data);
    for (std::uint32_t i = 0; i < count; ++i)
        data[offset + i] ^= key[i];
    return true;
}

void OXADynamicBuffer::SetGrowCallback(OXADynamicBufferListener* listener)
{
    OXAMutexLock lock(mLock);
    mListener = listener;
}

void OXADynamicBuffer::DiscardFront(std::uint32_t count)
{
    OXAMutexLock lock(mLock);
    const std::uint32_t length = mLength.load(std::memory_order_relaxed);
    if (count > length)
        count = length;
    std::uint8_t* data = mData.load(std::memory_order_relaxed);
    if (data != nullptr && count != 0 && length > count)
        std::memmove(data, data + count, length - count);
    mLength.store(length - count, std::memory_order_relaxed);
}

void OXADynamicBuffer::DiscardTail(std::uint32_t count)
{
    OXAMutexLock lock(mLock);
    const std::uint32_t length = mLength.load(std::memory_order_relaxed);
    if (count > length)
        count = length;
    mLength.store(length - count, std::memory_order_relaxed);
}
