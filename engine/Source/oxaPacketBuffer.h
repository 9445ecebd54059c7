#pragma once
#include <cstdint>

#include "oxaMemoryBlock.h"
#include "oxaTypes.h"

// A fixed-size buffer that is filled from the front; framing classes add what makes a whole frame.
class OXAPacketBuffer {
public:
    static constexpr std::uint32_t kDefaultSize = 16384;

    explicit OXAPacketBuffer(std::uint32_t size);
    OXAPacketBuffer(const OXAPacketBuffer&) = delete;
    OXAPacketBuffer& operator=(const OXAPacketBuffer&) = delete;

    virtual ~OXAPacketBuffer();
    // Copies count bytes to the write pointer and advances it (with no source it only advances);
    // OXAResult_OutOfMemory when fewer than count bytes remain.
    virtual OXAResult AddData(const void* source, std::uint32_t count);
    virtual void Reset(bool zeroFill);
    virtual std::uint8_t* GetStart();
    virtual std::uint32_t GetSize();
    virtual std::uint32_t GetRemaining();
    virtual std::uint32_t GetLength();
    virtual std::uint8_t* GetWritePointer();
    virtual bool IsComplete();

private:
    std::uint8_t* mStart = nullptr;
    std::uint32_t mSize;
    OXAMemoryBlock mBlock;
    std::uint8_t* mWrite = nullptr;
};
