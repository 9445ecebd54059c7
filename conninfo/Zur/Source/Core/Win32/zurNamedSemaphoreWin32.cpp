/*
 * Builds kernel-object names and wraps one named counting semaphore. ZURNamedSemaphore::Init and
 * ZURNamedSemaphoreExists pass the same "sem" suffix to ZURKernelObjectName, so a probe and an
 * open with equal names reach the same object. Init must have succeeded before Wait or Signal can
 * do their work; without a handle, Wait reports an error and Signal only logs.
 */
#include "conninfo/Zur/Source/Core/Win32/zurNamedSemaphoreWin32.h"

#include <cerrno>
#include <mutex>

#include "platform/ipc/shared_objects.h"
#include "platform/system/os_version.h"

namespace {
std::mutex g_nameRuleLock;
bool g_nameRuleTested = false;
bool g_nt5 = true;
}  // namespace

bool ZURIsNT5OrLater() {
    const pf::OsPersonality v = pf::CurrentOsPersonality();
    return v.platformId == 2 && v.majorVersion > 4;
}

// A null base or suffix counts as empty text, and no separator is put between them: "Foo" with
// "sem" gives "Global\Foosem".
ZURKernelObjectName::ZURKernelObjectName(const char* base, const char* suffix) {
    {
        std::lock_guard<std::mutex> lock(g_nameRuleLock);
        if (!g_nameRuleTested) {
            g_nt5 = ZURIsNT5OrLater();
            g_nameRuleTested = true;
        }
    }
    // Every object of the client and the daemon lies in the global namespace, on every system.
    mName = std::string("Global\\") + (base ? base : "") + (suffix ? suffix : "");
}

ZURNamedSemaphore::ZURNamedSemaphore() = default;
// The result of Init is dropped here, so the caller learns of a failure through HasHandle.
ZURNamedSemaphore::ZURNamedSemaphore(const char* name) { Init(name); }
ZURNamedSemaphore::~ZURNamedSemaphore() = default;

ZURResult ZURNamedSemaphore::Init(const char* name) {
    // The earlier handle goes first, so a failed Init leaves the object without a semaphore even
    // if it had one.
    mHandle.reset();
    if (!name) {
        ZURLOG(DiagWarning, "ZURNamedSemaphore::Init", "ZURNamedSemaphore::Init(NULL). Name cannot be NULL.");
        return ZUR_REPORT(ZURResult_GeneralError, nullptr);
    }
    ZURKernelObjectName kernelName(name, "sem");
    mHandle = pf::ipc::Semaphore::CreateOrOpen(kernelName.Get(), 0, 0x7FFFFFFF);
    if (!mHandle) {
        ZURLOG(DiagWarning, "ZURNamedSemaphore::Init", "ZURNamedSemaphore::Init(%s) returned null (%d)", name, errno);
        return ZUR_REPORT(ZURResult_GeneralError, nullptr);
    }
    return 0;
}

ZURResult ZURNamedSemaphore::Wait(std::uint32_t ms) {
    if (!mHandle) {
        ZURLOG(DiagWarning, "ZURNamedSemaphore::Wait", "ZURNamedSemaphore::Wait(%d) semaphore doesn't exist - can't wait",
               static_cast<int>(ms));
        return ZUR_REPORT(ZURResult_InvalidSemaphore, nullptr);
    }
    switch (mHandle->Wait(ms)) {
        case pf::ipc::SemaphoreWait::Taken: return 0;
        // Running out of time is an ordinary outcome and is returned without ZUR_REPORT, unlike
        // the failures.
        case pf::ipc::SemaphoreWait::TimedOut: return ZURResult_Timeout;
        default: return ZUR_REPORT(ZURResult_GeneralError, nullptr);
    }
}

void ZURNamedSemaphore::Signal(std::int32_t count) {
    if (!mHandle) {
        ZURLOG(DiagWarning, "ZURNamedSemaphore::Signal", "ZURNamedSemaphore::Signal(%d) semaphore doesn't exist - can't wait",
               static_cast<int>(count));
        return;
    }
    mHandle->Post(count);
}

// Without a handle the answer is false too, so HasHandle must tell a missing semaphore from an
// intact one.
bool ZURNamedSemaphore::IsBroken() const { return mHandle && mHandle->Broken(); }

bool ZURNamedSemaphoreExists(const char* name) {
    ZURKernelObjectName kernelName(name, "sem");
    return pf::ipc::Semaphore::Exists(kernelName.Get());
}
