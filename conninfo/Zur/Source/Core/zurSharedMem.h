#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "conninfo/Zur/Source/Core/zurResult.h"

namespace pf::ipc {
class SharedMemory;
}

inline constexpr std::uint32_t ZURSharedMemMagic = 0x454D5853;
inline constexpr std::uint32_t ZURSharedMemTrailer = 0x53484D45;
inline constexpr std::uint32_t ZURSharedMemMaxSize = 0x8000000;
inline constexpr std::uint32_t ZURSharedMemHeaderSize = 12;

// A named block of shared memory that the daemon created: a 12-byte header (magic, version,
// size), the user area and a trailer. Every access checks the header and the bounds.
class ZURSharedMem {
public:
    ZURSharedMem();
    virtual ~ZURSharedMem();
    ZURSharedMem(const ZURSharedMem&) = delete;
    ZURSharedMem& operator=(const ZURSharedMem&) = delete;

    ZURResult Open(const char* name);
    void Close();
    bool HeaderValid();
    bool AccessValid(std::uint32_t offset, std::uint32_t size);
    std::uint8_t* GetUserPointer();
    std::uint32_t GetUserSize();
    void ReadAt(std::uint32_t offset, std::uint32_t n, void* destination);
    void WriteAt(std::uint32_t offset, std::uint32_t n, const void* source);
    // A 32-bit field of the user area for atomic operations, or null when out of bounds.
    std::uint32_t* WordAt(std::uint32_t offset);
    // True when the block was shrunk under the mapping (by another process of the user): its
    // view then holds zeros, so the header is no longer valid.
    bool IsBroken() const;

private:
    std::unique_ptr<pf::ipc::SharedMemory> mMapping;
    std::uint8_t* mView = nullptr;
    std::size_t mViewSize = 0;
    std::uint32_t mReserved = 0;
};

bool ZURSharedMemExists(const char* name);
