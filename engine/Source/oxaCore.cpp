/*
 * Holds the process's one counted core and the table from box type ids to factories that each
 * core's registrar is filled from. Factories arrive first, through OxaSetBoxFactory into one
 * atomic slot per type; constructing a core then walks the register calls and copies each filled
 * slot into its own registrar, where Find and Create look types up. The core pointer and use count
 * are shared by all threads and change only under one lock. Create takes a use and Release gives
 * it back, deleting the core at zero.
 */
#include "oxaCore.h"

#include <array>
#include <atomic>
#include <mutex>

#include "oxaBox.h"
#include "oxaLog.h"

namespace {

// The register calls of a new core. The serial, TFEP info and reconnect handler types are
// registered a second time right after the reconnect handler's first registration; that leaves
// each of the 28 types once, in the order of their first call.
constexpr std::array<std::uint32_t, OxaBoxRegisterCallCount> kRegisterCalls = {
    OXABoxType_FLAP,           OXABoxType_Modem,          OXABoxType_Serial,
    OXABoxType_TfepFinder,     OXABoxType_Socks,          OXABoxType_Redirector,
    OXABoxType_TfepInfo,       OXABoxType_ReconnectHandler,
    OXABoxType_Serial,         OXABoxType_TfepInfo,       OXABoxType_ReconnectHandler,
    OXABoxType_IP,             OXABoxType_DUN,            OXABoxType_TAPI,
    OXABoxType_PPP,            OXABoxType_DorvWanAdapter, OXABoxType_IPFilter,
    OXABoxType_IPNAT,          OXABoxType_DiagData,       OXABoxType_BlockingOpen,
    OXABoxType_DorvPppoe,      OXABoxType_ModemDetection, OXABoxType_DNSFinder,
    OXABoxType_DataScope,      OXABoxType_L2TP,           OXABoxType_DARE,
    OXABoxType_L1XC,           OXABoxType_ISDN,           OXABoxType_DataFlowTracker,
    OXABoxType_DareSecurity,   OXABoxType_Sniffer,
};

// Drops repeats and keeps first-call order. The ninth call, Serial, is already at index 2 and is
// skipped, so IP, the twelfth call, lands at index 8. A 29th distinct type would index past the
// array, which fails to compile in a constant expression.
constexpr std::array<std::uint32_t, OxaBoxTypeCount> MakeRegisteredTypes() {
    std::array<std::uint32_t, OxaBoxTypeCount> types{};
    std::size_t count = 0;
    for (std::uint32_t call : kRegisterCalls) {
        bool known = false;
        for (std::size_t i = 0; i < count; ++i) known = known || types[i] == call;
        if (!known) types[count++] = call;
    }
    return types;
}
constexpr std::array<std::uint32_t, OxaBoxTypeCount> kRegisteredTypes = MakeRegisteredTypes();
// With fewer distinct types the last element would stay 0, so this also catches a type dropped
// from the call list.
static_assert(kRegisteredTypes[OxaBoxTypeCount - 1] == OXABoxType_Sniffer, "31 calls leave 28 types");

// One slot per type; constant-initialised, so box files may fill them during static start-up.
std::atomic<OXABoxFactory> g_factorySlots[OxaBoxTypeCount] = {};

// The index is shared by kRegisteredTypes and g_factorySlots; callers must test for -1 before
// indexing.
int SlotOf(std::uint32_t boxType) {
    for (int i = 0; i < OxaBoxTypeCount; ++i)
        if (kRegisteredTypes[static_cast<std::size_t>(i)] == boxType) return i;
    return -1;
}

// The process-wide core and its use count, under one lock: boxes take and drop uses on engine
// threads, so the count and the pointer must change together.
// Constant-initialised and trivially destroyed, so it works from the first static constructor
// to the last use at process end.
std::mutex g_coreLock;
std::mutex& CoreLock() { return g_coreLock; }
OXACore* g_core = nullptr;
std::uint16_t g_useCount = 0;
std::atomic<const char*> g_appName{"<<< Core Name Not Set >>>"};

}  // namespace

const std::uint32_t* OxaBoxRegisterCalls() { return kRegisterCalls.data(); }
const std::uint32_t* OxaRegisteredBoxTypes() { return kRegisteredTypes.data(); }

OXABoxFactory OxaSetBoxFactory(std::uint32_t boxType, OXABoxFactory factory) {
    const int slot = SlotOf(boxType);
    if (slot < 0) return nullptr;
    // The swap is one atomic step. Registrars that are already filled hold their own copy of the
    // factory and don't see the change until RegisterBoxes runs again.
    return g_factorySlots[slot].exchange(factory);
}

OXABoxFactory OxaGetBoxFactory(std::uint32_t boxType) {
    const int slot = SlotOf(boxType);
    return slot < 0 ? nullptr : g_factorySlots[slot].load();
}

// ---- OXABoxRegistrar

OXABoxRegistrar::OXABoxRegistrar() : OXAObject(OXAObjectClass_List | 0x1u) { OXA_WHISPER("new OXABoxRegistrar()"); }

OXABoxRegistrar::~OXABoxRegistrar() {
    OXA_WHISPER("delete OXABoxRegistrar()");
    while (OXAQueueItem* entry = mEntries.PopFront()) delete static_cast<OXABoxRegistrarEntry*>(entry);
}

// Replacing in place keeps one entry per type and its position, so the repeated calls in
// kRegisterCalls don't alter the order.
OXAResult OXABoxRegistrar::Register(std::uint32_t type, OXABoxFactory factory) {
    OXABoxRegistrarEntry* entry = nullptr;
    if (Find(type, &entry) == OXAResult_NoError) {
        entry->factory = factory;
        return OXAResult_NoError;
    }
    entry = new (std::nothrow) OXABoxRegistrarEntry;
    if (!entry) return OXAResult_OutOfMemory;
    entry->type = type;
    entry->factory = factory;
    mEntries.PushBack(entry);
    return OXAResult_NoError;
}

OXAResult OXABoxRegistrar::Find(std::uint32_t type, OXABoxRegistrarEntry** entry) {
    for (OXAQueueItem* item = mEntries.First(); item; item = mEntries.Next(item)) {
        auto* candidate = static_cast<OXABoxRegistrarEntry*>(item);
        if (candidate->type == type) {
            if (entry) *entry = candidate;
            return OXAResult_NoError;
        }
    }
    if (entry) *entry = nullptr;
    return OXAResult_ItemNotFound;
}

// NoError only says that the type is registered, so the caller must still check the box for null.
// For an unknown type `*box` is left untouched.
OXAResult OXABoxRegistrar::Create(std::uint32_t type, OXABox** box) {
    OXABoxRegistrarEntry* entry = nullptr;
    const OXAResult result = Find(type, &entry);
    if (result != OXAResult_NoError) return result;
    OXABox* made = entry->factory ? entry->factory() : nullptr;
    // With nowhere to hand the box over, it is destroyed here rather than leaked.
    if (box)
        *box = made;
    else
        delete made;
    return OXAResult_NoError;
}

OXAResult OXABoxRegistrar::Unregister(std::uint32_t type) {
    OXABoxRegistrarEntry* entry = nullptr;
    const OXAResult result = Find(type, &entry);
    if (result != OXAResult_NoError) return result;
    // Unlinked before the delete, so the queue never points at freed memory.
    mEntries.Remove(entry);
    delete entry;
    return OXAResult_NoError;
}

std::uint32_t OXABoxRegistrar::GetTypes(std::uint32_t* types, std::uint32_t capacity) {
    std::uint32_t count = 0;
    for (OXAQueueItem* item = mEntries.First(); item && count < capacity; item = mEntries.Next(item))
        types[count++] = static_cast<OXABoxRegistrarEntry*>(item)->type;
    return count;
}

// ---- OXACore

OXACore::OXACore() : mRegistrar(new OXABoxRegistrar), mSelf(this), mAppName(nullptr) {
    OXA_WHISPER("new OXACore()");
    if (g_core)
        OXA_WARNING("OXACore::OXACore(): orphaning previous core %8lX",
                    static_cast<unsigned long>(reinterpret_cast<OxaInt>(g_core)));
    g_core = this;
    mAppName = g_appName.load();
    RegisterBoxes();
}

OXACore::~OXACore() {
    OXA_WHISPER("delete OXACore()");
    // A newer core may have taken the pointer over; only the current one clears it.
    if (g_core == this) g_core = nullptr;
    delete mRegistrar;
    mRegistrar = nullptr;
    mSelf = nullptr;
}

void OXACore::RegisterBoxes() {
    for (std::uint32_t type : kRegisterCalls) {
        const OXABoxFactory factory = OxaGetBoxFactory(type);
        // Skipping adds nothing, but an entry registered earlier for this type stays.
        if (!factory) continue;  // the box is not part of this build yet
        mRegistrar->Register(type, factory);
    }
}

OXACore* OXACore::Create(std::uint32_t, std::uint32_t, std::uint32_t) {
    // Held while the constructor runs, so constructor code must not call GetCore or AddRef: the
    // mutex is not recursive.
    std::lock_guard<std::mutex> lock(CoreLock());
    if (!g_core) {
        if (!new (std::nothrow) OXACore) return nullptr;  // the constructor makes it the process's core
    }
    ++g_useCount;
    return g_core;
}

// The count belongs to the process, so `core` serves only the warning text; g_core is what gets
// deleted.
std::uint32_t OXACore::Release(OXACore* core) {
    std::lock_guard<std::mutex> lock(CoreLock());
    if (g_useCount == 0) {
        OXA_WARNING("OXACore::Release(0x%08lX): the core has no use left to release",
                    static_cast<unsigned long>(reinterpret_cast<OxaInt>(core)));
        return 0;
    }
    const std::uint16_t count = --g_useCount;
    if (count == 0) delete g_core;  // its destructor clears the process's core
    return count;
}

std::uint16_t OXACore::AddRef() {
    std::lock_guard<std::mutex> lock(CoreLock());
    return g_useCount++;
}

// Unlike Release, reaching 0 here leaves the core alive, and a later Create reuses it.
std::uint16_t OXACore::DecRef() {
    std::lock_guard<std::mutex> lock(CoreLock());
    if (g_useCount == 0) {
        OXA_WARNING("OXACore::DecRef(): the use count is already 0");
        return 0;
    }
    return --g_useCount;
}

std::uint16_t OXACore::GetUseCount() {
    std::lock_guard<std::mutex> lock(CoreLock());
    return g_useCount;
}

// Takes no use: the pointer stays valid only while the caller holds one.
OXACore* OXACore::GetCore() {
    std::lock_guard<std::mutex> lock(CoreLock());
    return g_core;
}

// Only the pointer is kept, so the text must outlive its users. An existing core keeps the name it
// was built with.
void OXACore::SetApplicationName(const char* name) { g_appName.store(name ? name : ""); }

const char* OXACore::GetApplicationName() { return g_appName.load(); }
