/*
 * Manages an owned malloc block with its length, and lets tests force allocation failures.
 * Allocations go through one helper that first consults the failure counter. After a failed
 * AllocateDataPointer the block has a null pointer and length 0, whereas a failed Extend leaves
 * pointer and contents alone. Errors are logged, not thrown, so callers must check the returned
 * pointer or bool, or GetDataPointer after constructing or assigning.
 */
#include "conninfo/Zur/Source/Core/zurMemory.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "conninfo/Zur/Source/Core/zurResult.h"

namespace {
std::atomic<int> g_failAllocations{0};
}

void ZURFailAllocationsForTest(int count) { g_failAllocations.store(count); }

// Uses up one forced failure per call: after a count of 2 the next two calls return true and later
// ones false.
bool ZURAllocationShouldFail() {
    int left = g_failAllocations.load(std::memory_order_relaxed);
    while (left > 0) {
        // A failed exchange reloads left, so the loop tests the fresh value and concurrent callers
        // cannot take the counter below zero.
        if (g_failAllocations.compare_exchange_weak(left, left - 1)) return true;
    }
    return false;
}

namespace {
std::uint8_t* Allocate(std::uint32_t length) {
    if (ZURAllocationShouldFail()) return nullptr;
    // A block of 0 bytes still has data (so that it can grow and be told from a failure).
    return static_cast<std::uint8_t*>(std::malloc(length == 0 ? 1 : length));
}
}  // namespace

// The pointer must be null before the call, because AllocateDataPointer frees whatever it holds.
ZURMemoryBlock::ZURMemoryBlock(std::uint32_t length, std::uint32_t tag) : mTag(tag), mPtr(nullptr), mLength(0) {
    AllocateDataPointer(length);
}

ZURMemoryBlock::ZURMemoryBlock(const ZURMemoryBlock& other) : mTag(other.mTag), mPtr(nullptr), mLength(0) {
    AllocateDataPointer(other.mLength);
    if (!other.mPtr) {
        ZURLOG(DiagCritical, "ZURMemoryBlock::ZURMemoryBlock",
               "ZURMemoryBlock::ZURMemoryBlock(const ZURMemoryBlock& memBlock): memBlock.mPtr is NULL.  "
               "Data will be cleared instead of copied.");
        Clear();
    } else if (mPtr) {
        std::memcpy(mPtr, other.mPtr, mLength);
    }
}

ZURMemoryBlock::~ZURMemoryBlock() {
    std::free(mPtr);
    mPtr = nullptr;
}

// Discards the old contents and frees them before allocating, so pointers obtained earlier are
// invalid even when this fails. A length of 0 yields a non-null pointer with length 0.
std::uint8_t* ZURMemoryBlock::AllocateDataPointer(std::uint32_t length) {
    std::free(mPtr);
    mPtr = Allocate(length);
    if (!mPtr) {
        ZURLOG(DiagCritical, "ZURMemoryBlock::AllocateDataPointer",
               "ZURMemoryBlock::AllocateDataPointer(): Failed to allocated new %u-byte memory block.", length);
        mLength = 0;
        return nullptr;
    }
    mLength = length;
    return mPtr;
}

// Writes at the start of the block and never resizes it: 10 bytes copied into a block of 8 are cut
// to 8, and bytes beyond n keep their values. A null source copies nothing but still returns the
// data pointer.
std::uint8_t* ZURMemoryBlock::Copy(const void* source, std::uint32_t n) {
    if (!mPtr) return nullptr;
    if (n > mLength) {
        ZURLOG(DiagCritical, "ZURMemoryBlock::Copy",
               "ZURMemoryBlock::Copy(): Truncating because destination buffer (%d bytes) is smaller than source "
               "buffer (%d bytes)",
               static_cast<int>(mLength), static_cast<int>(n));
        n = mLength;
    }
    if (n && source) std::memmove(mPtr, source, n);
    return mPtr;
}

void ZURMemoryBlock::Clear() {
    if (mPtr && mLength) std::memset(mPtr, 0, mLength);
}

bool ZURMemoryBlock::Extend(std::uint32_t n) {
    // Added in 64 bits to catch overflow: 0xFFFFFFF0 + 0x20 is 0x100000010, which is refused
    // instead of wrapping to 16.
    const std::uint64_t total = static_cast<std::uint64_t>(mLength) + n;
    if (total > 0xFFFFFFFFu) return false;
    // The new block is obtained before the old one is freed, which is what preserves the contents
    // on failure. On success the data has moved, even for n = 0, so earlier pointers are invalid.
    // The added bytes are uninitialised.
    std::uint8_t* grown = Allocate(static_cast<std::uint32_t>(total));
    if (!grown) {
        ZURLOG(DiagCritical, "ZURMemoryBlock::Extend",
               "ZURMemoryBlock::AllocateDataPointer(): Failed to allocated new %u-byte memory block.",
               static_cast<std::uint32_t>(total));
        return false;  // the old contents stay
    }
    if (mPtr && mLength) std::memcpy(grown, mPtr, mLength);
    std::free(mPtr);
    mPtr = grown;
    mLength = static_cast<std::uint32_t>(total);
    return true;
}

ZURMemoryBlock& ZURMemoryBlock::operator=(const ZURMemoryBlock& other) {
    if (this == &other) return *this;
    // Reallocates only when too small. Assigning 4 bytes to a block of 10 overwrites the first 4
    // and keeps length 10; the tag is not taken over.
    if (mLength < other.mLength) AllocateDataPointer(other.mLength);
    if (!mPtr || !other.mPtr) {
        ZURLOG(DiagCritical, "ZURMemoryBlock::operator=",
               "ZURMemoryBlock::operator=(): Failed to copy memory block because '%s' was NULL",
               !mPtr ? "mPtr" : "memBlock.mPtr");
        return *this;
    }
    if (other.mLength) std::memcpy(mPtr, other.mPtr, other.mLength);
    return *this;
}

ZURMemoryBlock ZURMemoryBlock::operator+(const ZURMemoryBlock& other) const {
    const std::uint64_t total = static_cast<std::uint64_t>(mLength) + other.mLength;
    // A total beyond 32 bits produces an empty result, which the check below logs and returns.
    ZURMemoryBlock tmp(total > 0xFFFFFFFFu ? 0 : static_cast<std::uint32_t>(total), 1);
    const char* missing = !mPtr ? "mPtr" : (!tmp.mPtr || total > 0xFFFFFFFFu) ? "tmp.mPtr" : !other.mPtr ? "memBlock.mPtr" : nullptr;
    if (missing) {
        ZURLOG(DiagCritical, "ZURMemoryBlock::operator+",
               "ZURMemoryBlock::operator+(): Failed to copy memory block because '%s' was NULL", missing);
        return tmp;
    }
    if (mLength) std::memcpy(tmp.mPtr, mPtr, mLength);
    if (other.mLength) std::memcpy(tmp.mPtr + mLength, other.mPtr, other.mLength);
    return tmp;
}

ZURMemoryBlock& ZURMemoryBlock::operator+=(const ZURMemoryBlock& other) {
    mTag = other.mTag;
    const std::uint32_t oldLength = mLength;
    const std::uint32_t n = other.mLength;  // taken before a block appended to itself grows
    if (!other.mPtr || !Extend(n)) {
        ZURLOG(DiagCritical, "ZURMemoryBlock::operator+=",
               "ZURMemoryBlock::operator+=(): Failed to copy memory block because '%s' was NULL",
               !mPtr ? "mPtr" : "memBlock.mPtr");
        return *this;
    }
    // When a block is appended to itself, Extend has already replaced its buffer, so the source is
    // the start of the new one: "ab" becomes "abab" by copying the first 2 bytes to offset 2.
    if (n) std::memmove(mPtr + oldLength, mPtr == other.mPtr || this == &other ? mPtr : other.mPtr, n);
    return *this;
}
