#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "conninfo/Zur/Source/Core/zurResult.h"

namespace pf::ipc {
class Semaphore;
}

// The kernel-object name of a shared object: "Global\" + base name + suffix.
class ZURKernelObjectName {
public:
    ZURKernelObjectName(const char* base, const char* suffix);
    const char* Get() const { return mName.c_str(); }

private:
    std::string mName;
};

bool ZURIsNT5OrLater();

// Windows builds security attributes with a NULL DACL for the shared objects. Here the
// objects are the user's own (private folder, files 0600, owner checked on every open), so
// there is nothing to build: Get answers null, which means the default (the user's) security.
class ZURSecurityAttributesWin {
public:
    virtual ~ZURSecurityAttributesWin() = default;
    void* Get() const { return nullptr; }
};

class ZURNamedSemaphore {
public:
    ZURNamedSemaphore();
    explicit ZURNamedSemaphore(const char* name);
    virtual ~ZURNamedSemaphore();
    ZURNamedSemaphore(const ZURNamedSemaphore&) = delete;
    ZURNamedSemaphore& operator=(const ZURNamedSemaphore&) = delete;

    ZURResult Init(const char* name);
    ZURResult Wait(std::uint32_t ms);
    void Signal(std::int32_t count);
    bool HasHandle() const { return mHandle != nullptr; }
    // True when the semaphore's shared block was shrunk under it.
    bool IsBroken() const;

private:
    std::unique_ptr<pf::ipc::Semaphore> mHandle;
};

bool ZURNamedSemaphoreExists(const char* name);
