#pragma once
#include <atomic>
#include <cstdint>

#include "conninfo/Zur/Source/Core/Win32/zurThreadWin32.h"
#include "conninfo/Zur/Source/Core/zurResult.h"

class ZURSharedMem;
class ZURNamedSemaphore;

// Offsets of the ring header at the start of a ring's user area (68 bytes).
namespace ZURRing {
inline constexpr std::uint32_t DataOffset = 2;  // 16 bits
inline constexpr std::uint32_t Capacity = 4;
inline constexpr std::uint32_t ReadCount = 8;
inline constexpr std::uint32_t CommittedCount = 12;
inline constexpr std::uint32_t ReservedCount = 16;
inline constexpr std::uint32_t Closed = 24;
inline constexpr std::uint32_t WriterSlots = 28;
inline constexpr std::uint32_t SlotCount = 10;
inline constexpr std::uint32_t HeaderSize = 68;
inline constexpr std::uint32_t FreeSlot = 0xFFFFFFFF;
}  // namespace ZURRing

// A circular byte buffer inside a mapping that the daemon created: any number of writers
// (up to ten unfinished writes), one reader, and a named semaphore that wakes the reader.
class ZURCircBuffer {
public:
    ZURCircBuffer();
    virtual ~ZURCircBuffer();
    ZURCircBuffer(const ZURCircBuffer&) = delete;
    ZURCircBuffer& operator=(const ZURCircBuffer&) = delete;

    ZURResult OpenSharedBuffer(const char* name);
    ZURResult Write(const void* source, std::uint32_t n);
    ZURResult Read(void* destination, std::uint32_t maximum, std::uint32_t* count, std::uint32_t ms);
    bool IsValid();
    // A ring whose mapping or semaphore was shrunk under it counts as closed.
    std::uint32_t IsClosed();
    bool IsBroken() const;
    void SetClosed(std::uint32_t flag);
    std::uint32_t GetFreeSpace();
    std::uint32_t GetCapacity();

private:
    std::uint32_t* Word(std::uint32_t offset);
    std::uint32_t Load(std::uint32_t offset);

    std::uint8_t* mBuf = nullptr;
    ZURNamedSemaphore* mReadSem = nullptr;
    const char* mName = nullptr;
    ZURSharedMem* mShared = nullptr;
    ZUREvent mReadersLeft{true};
    std::atomic<std::int32_t> mReaders{0};
    ZUREvent mWritersLeft{true};
    std::atomic<std::int32_t> mWriters{0};
    // Closed by this side: closed for good here, whatever the shared header says later.
    std::atomic<bool> mClosedHere{false};
    std::uint32_t mDataOffset = 0;
    std::uint32_t mCapacity = 0;
};
