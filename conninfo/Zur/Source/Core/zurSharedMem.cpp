/*
 * Guards the user area of a memory block that other processes can change while it is mapped.
 * HeaderValid compares the header and trailer with the mapping's real size, and AccessValid adds
 * the bounds of one request. The accessors go through one of these on each call instead of
 * remembering an earlier answer. A refusal reaches the caller only as a null pointer, a zero size
 * or a copy that did not happen.
 */
#include "conninfo/Zur/Source/Core/zurSharedMem.h"

#include <atomic>
#include <cstring>

namespace {
std::uint32_t LoadWord(const std::uint8_t* p) {
    // The atomic load reads the word in one piece while another process may be writing it. The
    // const_cast is there because atomic_ref is given a non-const type; nothing is written.
    return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(const_cast<std::uint8_t*>(p))).load();
}
}  // namespace

// The header is checked against the mapping's real size, which stands in for the writable
// probes of the header and trailer.
bool ZURSharedMem::HeaderValid() {
    // The all-ones pointer is the value mmap returns on failure, so it counts as no buffer too.
    if (!mView || mView == reinterpret_cast<std::uint8_t*>(~std::uintptr_t{0})) {
        ZURLOG(DiagWarning, "ZURSharedMem::HeaderValid", "ZURSharedMem::HeaderValid(): no buffer!");
        return false;
    }
    if (mViewSize < ZURSharedMemHeaderSize) {
        ZURLOG(DiagWarning, "ZURSharedMem::HeaderValid", "ZURSharedMem::HeaderValid: Invalid address for header %d",
               static_cast<int>(reinterpret_cast<std::uintptr_t>(mView)));
        return false;
    }
    const std::uint32_t magic = LoadWord(mView);
    if (magic != ZURSharedMemMagic) {
        ZURLOG(DiagWarning, "ZURSharedMem::HeaderValid", "ZURSharedMem::HeaderValid(): invalid magic %x (expected %x)!",
               magic, ZURSharedMemMagic);
        return false;
    }
    const std::uint32_t version = LoadWord(mView + 4);
    if (version != 1) {
        ZURLOG(DiagWarning, "ZURSharedMem::HeaderValid", "ZURSharedMem::HeaderValid(): unknown version %x (expected %x)!",
               version, 1u);
        return false;
    }
    const std::uint32_t size = LoadWord(mView + 8);
    // Capping the size first also keeps the sum below from overflowing.
    if (size > ZURSharedMemMaxSize) {
        ZURLOG(DiagWarning, "ZURSharedMem::HeaderValid", "ZURSharedMem::HeaderValid(): ridiculous size %d (max %d)!",
               static_cast<int>(size), static_cast<int>(ZURSharedMemMaxSize));
        return false;
    }
    // The header, the user area and the 4-byte trailer must all fit before the trailer is read: a
    // size of 100 needs a mapping of at least 116 bytes.
    if (static_cast<std::size_t>(ZURSharedMemHeaderSize) + size + 4 > mViewSize) {
        ZURLOG(DiagWarning, "ZURSharedMem::HeaderValid", "ZURSharedMem::HeaderValid: Invalid address for trailer %d",
               static_cast<int>(ZURSharedMemHeaderSize + size));
        return false;
    }
    const std::uint32_t trailer = LoadWord(mView + ZURSharedMemHeaderSize + size);
    if (trailer != ZURSharedMemTrailer) {
        ZURLOG(DiagWarning, "ZURSharedMem::HeaderValid", "ZURSharedMem::HeaderValid(): trailer corrupted %x (expected %x)!",
               trailer, ZURSharedMemTrailer);
        return false;
    }
    return true;
}

std::uint32_t ZURSharedMem::GetUserSize() { return HeaderValid() ? LoadWord(mView + 8) : 0; }

bool ZURSharedMem::AccessValid(std::uint32_t offset, std::uint32_t size) {
    if (!HeaderValid()) return false;
    const std::uint32_t user = LoadWord(mView + 8);
    // An offset equal to the user size is refused even when no bytes are asked for.
    if (offset >= user) {
        ZURLOG(DiagWhisper, "ZURSharedMem::AccessValid", "ZURSharedMem::AccessValid(): offset %d larger than size %d!",
               static_cast<int>(offset), static_cast<int>(user));
        return false;
    }
    // Added in 64 bits, because offset 0x10 with size 0xFFFFFFF8 would wrap to 8 in 32 bits and
    // pass.
    if (static_cast<std::uint64_t>(offset) + size > user) {
        ZURLOG(DiagWhisper, "ZURSharedMem::AccessValid",
               "ZURSharedMem::AccessValid(): offset %d + size %d = %d larger than size %d!", static_cast<int>(offset),
               static_cast<int>(size), static_cast<int>(offset + size), static_cast<int>(user));
        return false;
    }
    return true;
}

std::uint8_t* ZURSharedMem::GetUserPointer() { return HeaderValid() ? mView + ZURSharedMemHeaderSize : nullptr; }

void ZURSharedMem::ReadAt(std::uint32_t offset, std::uint32_t n, void* destination) {
    // On a refused access the destination keeps its old contents, so a caller that must tell the
    // difference should fill it beforehand.
    if (AccessValid(offset, n) && n) std::memcpy(destination, mView + ZURSharedMemHeaderSize + offset, n);
}

void ZURSharedMem::WriteAt(std::uint32_t offset, std::uint32_t n, const void* source) {
    if (n != 0 && AccessValid(offset, n)) std::memcpy(mView + ZURSharedMemHeaderSize + offset, source, n);
}

std::uint32_t* ZURSharedMem::WordAt(std::uint32_t offset) {
    // Atomic operations need a 4-byte aligned address. The 12-byte header keeps alignment, so
    // testing the user offset is enough.
    if ((offset & 3) != 0 || !AccessValid(offset, 4)) return nullptr;
    return reinterpret_cast<std::uint32_t*>(mView + ZURSharedMemHeaderSize + offset);
}
