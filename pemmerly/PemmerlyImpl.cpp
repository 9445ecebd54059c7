/*
 * Implements a reference-counted installer object whose adapter and protocol calls are forwarded
 * to a decorator picked by operating-system code. CreatePemmerly makes the object with a count of
 * zero, and the QueryInterface call in it takes the caller's first reference. init must come next:
 * until it has set fDecorator, the installer calls answer 0. The last Release deletes the object,
 * and the destructor takes the decorator with it.
 */
#include "pemmerly/PemmerlyImpl.h"

#include <dlfcn.h>

#include <new>

#include "pemmerly/DebugLog.h"
#include "pemmerly/Decorators.h"

namespace {

// The library's module, recorded when it is loaded.
void* ModuleHandle() {
    Dl_info info {};
    if (!dladdr(reinterpret_cast<void*>(&ModuleHandle), &info)) return nullptr;
    return info.dli_fbase;
}
void* const g_module = ModuleHandle();

}  // namespace

PemmerlyImpl::PemmerlyImpl() { initDebugLog(); }

// The object owns its decorator outright and deletes it without looking at the decorator's own
// count, so a pointer to it must not outlive this object.
PemmerlyImpl::~PemmerlyImpl() {
    delete fDecorator;
    fDecorator = nullptr;
    debugLog("~PemmerlyImpl: final fRefCount: %ld\n", static_cast<long>(fRefCount.load()));
}

PemmerlyResult PemmerlyImpl::QueryInterface(const PemmerlyGuid& iid, void** out) {
    if (!out) return PEMMERLY_E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IPemmerly) {
        *out = static_cast<IPemmerly*>(this);
        AddRef();
        return PEMMERLY_S_OK;
    }
    *out = nullptr;
    return PEMMERLY_E_NOINTERFACE;
}

std::int32_t PemmerlyImpl::AddRef() { return fRefCount.fetch_add(1) + 1; }

// fetch_sub gives the old value, so only one thread sees the count reach 0: from 2, the first
// Release returns 1 and the second deletes. The object must therefore come from new.
std::int32_t PemmerlyImpl::Release() {
    const std::int32_t count = fRefCount.fetch_sub(1) - 1;
    if (count == 0) {
        delete this;
        return 0;
    }
    return count;
}

int PemmerlyImpl::init(int osCode) {
    PemmerlyImpl* decorator = makeDecorator(osCode);
    // The decorator of an earlier init goes: each init gives the object a new one.
    delete fDecorator;
    fDecorator = decorator;
    return 1;
}

int PemmerlyImpl::installAdapter(const char* driverPath, const char* infPath, const char* hardwareId,
                                 const char* unused) {
    return fDecorator ? fDecorator->installAdapter(driverPath, infPath, hardwareId, unused) : 0;
}

int PemmerlyImpl::removeAdapter(const char* hardwareId) {
    return fDecorator ? fDecorator->removeAdapter(hardwareId) : 0;
}

int PemmerlyImpl::isAdapterInstalled(const char* hardwareId) {
    return fDecorator ? fDecorator->isAdapterInstalled(hardwareId) : 0;
}

int PemmerlyImpl::getAdapterVersion(const char* filePath, std::uint16_t* major, std::uint16_t* minor,
                                    std::uint16_t* build, std::uint16_t* revision) {
    return fDecorator ? fDecorator->getAdapterVersion(filePath, major, minor, build, revision) : 0;
}

int PemmerlyImpl::installProtocol(const char* unused, const char* infPath, const char* protocolId) {
    return fDecorator ? fDecorator->installProtocol(unused, infPath, protocolId) : 0;
}

int PemmerlyImpl::isProtocolInstalled(const char* protocolId) {
    return fDecorator ? fDecorator->isProtocolInstalled(protocolId) : 0;
}

// The codes form groups, not ranges: 5 goes with 0 and 1, while 4 and 6 share the other class. A
// failed allocation gives null instead of throwing.
PemmerlyImpl* makeDecorator(int osCode) {
    switch (osCode) {
        case 0:
        case 1:
        case 5: return new (std::nothrow) Win9xDecorator(osCode);
        case 4:
        case 6: return new (std::nothrow) Win2kDecorator(osCode);
        default: return new (std::nothrow) NullDecorator;
    }
}

extern "C" __attribute__((visibility("default"))) PemmerlyResult CreatePemmerly(const PemmerlyGuid* iid, void** out) {
    (void)g_module;
    if (!iid || !out) return PEMMERLY_E_POINTER;
    *out = nullptr;
    auto* object = new (std::nothrow) PemmerlyImpl;
    if (!object) return PEMMERLY_E_OUTOFMEMORY;
    // The count is still 0 here. Success raises it to 1; after a failure Release would take it to
    // -1 and free nothing, hence the plain delete.
    const PemmerlyResult result = object->QueryInterface(*iid, out);
    // An interface the object does not have: nobody holds it, so it goes again.
    if (result != PEMMERLY_S_OK) delete object;
    return result;
}
