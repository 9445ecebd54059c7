/*
 * Manages heap blocks that carry their length, with allocation routed through a replaceable
 * function. A block either has a data pointer or is without data at length 0; an empty block still
 * has a pointer, so callers test the pointer, not the length, to detect a failed allocation.
 * Constructors and operators report trouble through the log and the state they leave, while
 * ExtendBy and CopyIn return false. Growth builds the new block before releasing the old one,
 * whereas AllocateDataPointer releases first.
 */
#include "oxaMemoryBlock.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "oxaLog.h"

namespace {

void* MallocAllocator(std::size_t bytes)
{
    return std::malloc(bytes);
}

std::atomic<OXAHeapAllocator> gAllocator{&MallocAllocator};

}  // namespace

void* OxaHeapAlloc(std::size_t bytes)
{
    // A zero-byte request still gets a real block, so that an empty block has data and only a
    // failed allocation leaves the pointer empty.
    return gAllocator.load(std::memory_order_acquire)(bytes == 0 ? 1 : bytes);
}

void OxaHeapFree(void* data)
{
    std::free(data);
}

OXAHeapAllocator OxaSetHeapAllocator(OXAHeapAllocator allocator)
{
    if (allocator == nullptr)
        allocator = &MallocAllocator;
    // The exchange hands back the previous allocator in one atomic step, so a caller can put it
    // back later. Its release half pairs with the acquire load in OxaHeapAlloc: a thread that sees
    // the new function also sees what was written before it was installed.
    return gAllocator.exchange(allocator, std::memory_order_acq_rel);
}

OXAMemoryBlock::OXAMemoryBlock(std::uint32_t length, std::uint32_t tag) : mTag(tag)
{
    AllocateDataPointer(length);
}

OXAMemoryBlock::OXAMemoryBlock(const void* source, std::uint32_t length, std::uint32_t tag) : mTag(tag)
{
    // On failure the object still exists, without data and with length 0.
    if (AllocateDataPointer(length) == nullptr)
        return;
    if (source != nullptr)
        std::memcpy(mPtr, source, length);
    else
        std::memset(mPtr, 0, length);
}

// The queue part is built afresh instead of being copied, so the copy does not take over the
// source's place in a queue.
OXAMemoryBlock::OXAMemoryBlock(const OXAMemoryBlock& memBlock) : OXAQueueItem(), mTag(memBlock.mTag)
{
    if (AllocateDataPointer(memBlock.mLength) == nullptr)
        return;
    if (memBlock.mPtr == nullptr) {
        OXA_CRITICAL("OXAMemoryBlock::OXAMemoryBlock(const OXAMemoryBlock& memBlock): memBlock.mPtr is NULL.  "
                     "Data will be cleared instead of copied.");
        Clear();
        return;
    }
    std::memcpy(mPtr, memBlock.mPtr, mLength);
}

OXAMemoryBlock::OXAMemoryBlock(OXAMemoryBlock&& memBlock) noexcept
    : OXAQueueItem(), mTag(memBlock.mTag), mPtr(memBlock.mPtr), mLength(memBlock.mLength)
{
    // The source must give up the pointer, or both destructors would free the same block. It
    // remains usable as a block without data.
    memBlock.mPtr = nullptr;
    memBlock.mLength = 0;
}

OXAMemoryBlock::~OXAMemoryBlock()
{
    FreeData();
}

void OXAMemoryBlock::FreeData()
{
    OxaHeapFree(mPtr);
    mPtr = nullptr;
    mLength = 0;
}

void OXAMemoryBlock::Clear()
{
    if (mPtr != nullptr)
        std::memset(mPtr, 0, mLength);
}

bool OXAMemoryBlock::CopyIn(const void* source, std::uint32_t count)
{
    // A zero count needs no source, but it still fails on a block without data. Bytes beyond the
    // count keep their values.
    if (mPtr == nullptr || count > mLength || (source == nullptr && count != 0))
        return false;
    if (count != 0)
        std::memcpy(mPtr, source, count);
    return true;
}

void* OXAMemoryBlock::AllocateDataPointer(std::uint32_t count)
{
    // The old content is gone even if the allocation then fails, so callers that need it use
    // ExtendBy.
    FreeData();
    mPtr = OxaHeapAlloc(count);
    if (mPtr == nullptr) {
        OXA_CRITICAL("OXAMemoryBlock::AllocateDataPointer(): Failed to allocated new %u-byte memory block.", count);
        mLength = 0;
        return nullptr;
    }
    mLength = count;
    return mPtr;
}

bool OXAMemoryBlock::ExtendBy(std::uint32_t count)
{
    // Compared by subtraction because the sum itself could wrap: at length 0xFFFFFFF0 only 15 more
    // bytes fit, so a count of 32 is refused.
    if (count > std::numeric_limits<std::uint32_t>::max() - mLength)
        return false;
    const std::uint32_t newLength = mLength + count;
    void* grown = OxaHeapAlloc(newLength);
    if (grown == nullptr) {
        OXA_CRITICAL("OXAMemoryBlock::AllocateDataPointer(): Failed to allocated new %u-byte memory block.",
                     newLength);
        return false;
    }
    // The old block is freed only after its bytes are copied, and a failed allocation above has
    // not touched it. The added bytes are left uninitialised.
    if (mPtr != nullptr && mLength != 0)
        std::memcpy(grown, mPtr, mLength);
    OxaHeapFree(mPtr);
    mPtr = grown;
    mLength = newLength;
    return true;
}

OXAMemoryBlock& OXAMemoryBlock::operator=(const OXAMemoryBlock& memBlock)
{
    // Without this test the copy below would have the same source and destination, which memcpy
    // does not allow.
    if (this == &memBlock)
        return *this;
    if (memBlock.mPtr == nullptr) {
        OXA_CRITICAL("OXAMemoryBlock::operator=(): Failed to copy memory block because '%s' was NULL",
                     "memBlock.mPtr");
        return *this;
    }
    // A block that is already long enough is reused, which saves an allocation.
    if (mLength < memBlock.mLength || mPtr == nullptr)
        AllocateDataPointer(memBlock.mLength);
    if (mPtr == nullptr) {
        OXA_CRITICAL("OXAMemoryBlock::operator=(): Failed to copy memory block because '%s' was NULL", "mPtr");
        return *this;
    }
    if (memBlock.mLength != 0)
        std::memcpy(mPtr, memBlock.mPtr, memBlock.mLength);
    return *this;
}

OXAMemoryBlock OXAMemoryBlock::operator+(const OXAMemoryBlock& memBlock) const
{
    // Starts as an empty block with a data pointer and the left operand's tag. That is what a
    // missing operand returns, while an oversized sum or a failed allocation returns a block
    // without a data pointer.
    OXAMemoryBlock tmp(0u, mTag);
    if (mPtr == nullptr) {
        OXA_CRITICAL("OXAMemoryBlock::operator+(): Failed to copy memory block because '%s' was NULL", "mPtr");
        return tmp;
    }
    if (memBlock.mPtr == nullptr) {
        OXA_CRITICAL("OXAMemoryBlock::operator+(): Failed to copy memory block because '%s' was NULL",
                     "memBlock.mPtr");
        return tmp;
    }
    // A sum beyond 32 bits cannot be held; it fails like an allocation.
    if (memBlock.mLength > std::numeric_limits<std::uint32_t>::max() - mLength)
        tmp.FreeData();
    else
        tmp.AllocateDataPointer(mLength + memBlock.mLength);
    if (tmp.mPtr == nullptr) {
        OXA_CRITICAL("OXAMemoryBlock::operator+(): Failed to copy memory block because '%s' was NULL", "tmp.mPtr");
        return tmp;
    }
    if (mLength != 0)
        std::memcpy(tmp.mPtr, mPtr, mLength);
    if (memBlock.mLength != 0)
        std::memcpy(static_cast<char*>(tmp.mPtr) + mLength, memBlock.mPtr, memBlock.mLength);
    return tmp;
}

OXAMemoryBlock& OXAMemoryBlock::operator+=(const OXAMemoryBlock& memBlock)
{
    if (mPtr == nullptr) {
        OXA_CRITICAL("OXAMemoryBlock::operator+=(): Failed to copy memory block because '%s' was NULL", "mPtr");
        return *this;
    }
    if (memBlock.mPtr == nullptr) {
        OXA_CRITICAL("OXAMemoryBlock::operator+=(): Failed to copy memory block because '%s' was NULL",
                     "memBlock.mPtr");
        return *this;
    }
    mTag = memBlock.mTag;
    // Read the other's length first: appending a block to itself grows the other too.
    const std::uint32_t oldLength = mLength;
    const std::uint32_t otherLength = memBlock.mLength;
    if (!ExtendBy(otherLength))
        return *this;
    // The other's pointer is read only after the growth. When a block is appended to itself, it
    // then refers to the new block, whose first half is the old content: "abc" becomes "abcabc".
    if (otherLength != 0)
        std::memcpy(static_cast<char*>(mPtr) + oldLength, memBlock.mPtr, otherLength);
    return *this;
}
