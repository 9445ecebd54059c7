#pragma once
#include <cstdint>

// An owned heap block of bytes. The data is not zero-filled by allocation; only Clear zeroes it.
class ZURMemoryBlock {
public:
    ZURMemoryBlock(std::uint32_t length, std::uint32_t tag);
    ZURMemoryBlock(const ZURMemoryBlock& other);
    virtual ~ZURMemoryBlock();

    std::uint8_t* AllocateDataPointer(std::uint32_t length);
    std::uint8_t* Copy(const void* source, std::uint32_t n);
    void Clear();
    // Grows the block by n bytes, keeping its contents; on failure the block stays as it was.
    bool Extend(std::uint32_t n);
    ZURMemoryBlock& operator=(const ZURMemoryBlock& other);
    ZURMemoryBlock operator+(const ZURMemoryBlock& other) const;
    ZURMemoryBlock& operator+=(const ZURMemoryBlock& other);

    std::uint8_t* GetDataPointer() const { return mPtr; }
    std::uint32_t GetLength() const { return mLength; }

private:
    std::uint32_t mTag;
    std::uint8_t* mPtr;
    std::uint32_t mLength;
};

// Tests make the next allocations fail.
void ZURFailAllocationsForTest(int count);
bool ZURAllocationShouldFail();
