#include "conninfo/Zur/Source/Core/Win32/zurNamedSemaphoreWin32.h"
#include "conninfo/Zur/Source/Core/zurSharedMem.h"
#include "platform/ipc/shared_objects.h"

ZURSharedMem::ZURSharedMem() = default;
ZURSharedMem::~ZURSharedMem() { Close(); }

ZURResult ZURSharedMem::Open(const char* name) {
    Close();
    ZURKernelObjectName kernelName(name, nullptr);
    mMapping = pf::ipc::SharedMemory::Open(kernelName.Get());
    if (!mMapping) return ZUR_REPORT(ZURResult_ItemNotFound, "Invalid shared memory handle");
    mView = static_cast<std::uint8_t*>(mMapping->View());
    mViewSize = mMapping->Size();
    if (!mView) {
        mMapping.reset();
        return ZUR_REPORT(ZURResult_OutOfMemory, "Failed to open shared memory");
    }
    return 0;
}

void ZURSharedMem::Close() {
    mMapping.reset();
    mView = nullptr;
    mViewSize = 0;
}

bool ZURSharedMemExists(const char* name) {
    ZURKernelObjectName kernelName(name, nullptr);
    return pf::ipc::SharedMemory::Exists(kernelName.Get());
}
