/*
 * Opens an existing shared memory block by name and keeps its address and size in mView and
 * mViewSize. Both come from mMapping and are cleared with it, so a pointer taken from the object
 * must not be used after Close or another Open.
 */
#include "conninfo/Zur/Source/Core/Win32/zurNamedSemaphoreWin32.h"
#include "conninfo/Zur/Source/Core/zurSharedMem.h"
#include "platform/ipc/shared_objects.h"

ZURSharedMem::ZURSharedMem() = default;
ZURSharedMem::~ZURSharedMem() { Close(); }

ZURResult ZURSharedMem::Open(const char* name) {
    Close();
    // Without a suffix "Foo" becomes "Global\Foo", while a semaphore of that name is
    // "Global\Foosem", so both can use one base name.
    ZURKernelObjectName kernelName(name, nullptr);
    pf::ipc::SharedMemory::OpenFailure failure = pf::ipc::SharedMemory::OpenFailure::None;
    mMapping = pf::ipc::SharedMemory::Open(kernelName.Get(), &failure);
    if (!mMapping) {
        // A block that is there but cannot be mapped is not a missing one.
        if (failure == pf::ipc::SharedMemory::OpenFailure::NoView)
            return ZUR_REPORT(ZURResult_OutOfMemory, "Failed to open shared memory");
        return ZUR_REPORT(ZURResult_ItemNotFound, "Invalid shared memory handle");
    }
    mView = static_cast<std::uint8_t*>(mMapping->View());
    mViewSize = mMapping->Size();
    return 0;
}

bool ZURSharedMem::IsBroken() const { return mMapping && mMapping->Broken(); }

void ZURSharedMem::Close() {
    mMapping.reset();
    mView = nullptr;
    mViewSize = 0;
}

bool ZURSharedMemExists(const char* name) {
    ZURKernelObjectName kernelName(name, nullptr);
    return pf::ipc::SharedMemory::Exists(kernelName.Get());
}
