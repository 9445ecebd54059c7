#include "oxaPacketBuffer.h"

#include <cinttypes>
#include <cstring>

#include "oxaLog.h"

namespace {

std::uint32_t ChooseSize(std::uint32_t size)
{
    if (size == 0) {
        OXA_WARNING("OXAPacketBuffer::OXAPacketBuffer(): growable buffers not implemented, assuming 16384");
        return OXAPacketBuffer::kDefaultSize;
    }
    return size;
}

}  // namespace

OXAPacketBuffer::OXAPacketBuffer(std::uint32_t size) : mSize(size), mBlock(0u)
{
    OXA_WHISPER("new OXAPacketBuffer(%d)", static_cast<int>(size));
    mSize = ChooseSize(size);
    // A block that could not be had leaves a buffer of size 0, which refuses every byte.
    mBlock.AllocateDataPointer(mSize);
    mSize = mBlock.GetLength();
    Reset(false);
}

OXAPacketBuffer::~OXAPacketBuffer()
{
    OXA_WHISPER("delete OXAPacketBuffer() @ 0x%" PRIXPTR, reinterpret_cast<std::uintptr_t>(this));
}

OXAResult OXAPacketBuffer::AddData(const void* source, std::uint32_t count)
{
    OXA_WHISPER("OXAPacketBuffer::AddData(0x%" PRIXPTR ", %d)", reinterpret_cast<std::uintptr_t>(source),
                static_cast<int>(count));
    // Compared as room left, so that a huge count cannot wrap the sum past the size. The room is
    // counted here, not through GetRemaining, which framing classes redefine.
    const std::uint32_t remaining = mSize - static_cast<std::uint32_t>(mWrite - mStart);
    if (count > remaining) {
        OXA_WARNING("OXAPacketBuffer::AddData(): trying to add %d bytes, but only %d remain", static_cast<int>(count),
                    static_cast<int>(remaining));
        return OXAResult_OutOfMemory;
    }
    if (source != nullptr && count != 0)
        std::memcpy(mWrite, source, count);
    mWrite += count;
    return 0;
}

void OXAPacketBuffer::Reset(bool zeroFill)
{
    mStart = static_cast<std::uint8_t*>(mBlock.GetDataPointer());
    mWrite = mStart;
    if (zeroFill)
        mBlock.Clear();
}

std::uint8_t* OXAPacketBuffer::GetStart()
{
    return mStart;
}

std::uint32_t OXAPacketBuffer::GetSize()
{
    return mSize;
}

std::uint32_t OXAPacketBuffer::GetRemaining()
{
    return mSize - GetLength();
}

std::uint32_t OXAPacketBuffer::GetLength()
{
    return static_cast<std::uint32_t>(mWrite - mStart);
}

std::uint8_t* OXAPacketBuffer::GetWritePointer()
{
    return mWrite;
}

bool OXAPacketBuffer::IsComplete()
{
    return false;
}
