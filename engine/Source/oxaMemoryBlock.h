#pragma once
#include <cstddef>
#include <cstdint>

#include "oxaQueue.h"
#include "oxaTypes.h"

// The engine's ordinary heap for container data (memory blocks, dynamic buffers). Data is always
// released with std::free, so a replacement allocator must hand out malloc memory or none.
using OXAHeapAllocator = void* (*)(std::size_t bytes);
void* OxaHeapAlloc(std::size_t bytes);
void OxaHeapFree(void* data);
// Installs an allocator (none restores malloc) and returns the one it replaces. Tests use it to
// reach the out-of-memory paths.
OXAHeapAllocator OxaSetHeapAllocator(OXAHeapAllocator allocator);

// An owned heap block with its length. It is also a queue item, so blocks can be queued.
class OXAMemoryBlock : public OXAQueueItem {
public:
    // Allocates length bytes without initialising them.
    explicit OXAMemoryBlock(std::uint32_t length = 0, std::uint32_t tag = 1);
    // Allocates length bytes and copies them from the source (zeros when there is none).
    OXAMemoryBlock(const void* source, std::uint32_t length, std::uint32_t tag = 1);
    OXAMemoryBlock(const OXAMemoryBlock& memBlock);
    OXAMemoryBlock(OXAMemoryBlock&& memBlock) noexcept;
    ~OXAMemoryBlock() override;

    void* GetDataPointer() const { return mPtr; }
    std::uint32_t GetLength() const { return mLength; }
    std::uint32_t GetTag() const { return mTag; }

    void Clear();
    // Copies count bytes to the start of the data; false when the count exceeds the length.
    bool CopyIn(const void* source, std::uint32_t count);
    // Replaces the data by a new block of count bytes; none (and length 0) on failure.
    void* AllocateDataPointer(std::uint32_t count);
    // Keeps the content and adds count bytes at the end; false (block unchanged) on failure.
    bool ExtendBy(std::uint32_t count);

    OXAMemoryBlock& operator=(const OXAMemoryBlock& memBlock);
    OXAMemoryBlock operator+(const OXAMemoryBlock& memBlock) const;
    OXAMemoryBlock& operator+=(const OXAMemoryBlock& memBlock);

private:
    void FreeData();

    std::uint32_t mTag;
    void* mPtr = nullptr;
    std::uint32_t mLength = 0;
};
