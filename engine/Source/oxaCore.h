#pragma once
#include <cstdint>
#include <new>

#include "oxaObject.h"
#include "oxaQueue.h"
#include "oxaThreadCommon.h"
#include "oxaTypes.h"

class OXABox;

// Makes a box of one class with no conduit; none when it cannot be allocated.
using OXABoxFactory = OXABox* (*)();

// One registrar entry: a box type id and its factory.
struct OXABoxRegistrarEntry : OXAQueueItem {
    std::uint32_t type = 0;
    OXABoxFactory factory = nullptr;
};

// Maps box type ids to factories, so that a conduit can create a box from a number.
class OXABoxRegistrar : public OXAObject {
public:
    OXABoxRegistrar();
    ~OXABoxRegistrar() override;

    // A known id gets the new factory; a new id is appended.
    OXAResult Register(std::uint32_t type, OXABoxFactory factory);
    OXAResult Find(std::uint32_t type, OXABoxRegistrarEntry** entry);
    // Calls the id's factory; the box is none when the factory could not allocate it.
    OXAResult Create(std::uint32_t type, OXABox** box);
    OXAResult Unregister(std::uint32_t type);

    std::uint32_t GetCount() { return mEntries.GetCount(); }
    // Copies up to `capacity` registered ids, oldest first; returns how many were copied.
    std::uint32_t GetTypes(std::uint32_t* types, std::uint32_t capacity);

private:
    OXAQueue mEntries;
};

// The engine's process-wide core: one object, counted by its users, that owns the registrar.
class OXACore {
public:
    // The core, made first when there is none, with one more use; none when it cannot be made.
    static OXACore* Create(std::uint32_t unused1 = 0, std::uint32_t unused2 = 0, std::uint32_t unused3 = 0);
    // One use less; the core is destroyed when none is left. The new use count.
    static std::uint32_t Release(OXACore* core);
    // The use count alone: AddRef returns the count before, DecRef the count after.
    static std::uint16_t AddRef();
    static std::uint16_t DecRef();
    static std::uint16_t GetUseCount();
    // The process's core, or none.
    static OXACore* GetCore();

    // The application name that a new core copies.
    static void SetApplicationName(const char* name);
    static const char* GetApplicationName();

    OXABoxRegistrar* GetRegistrar() { return mRegistrar; }
    OXAMutex& GetMutex() { return mMutex; }
    const char* GetName() const { return mAppName; }

    // Registers every box type whose factory is in place, in the engine's order.
    void RegisterBoxes();

    OXACore(const OXACore&) = delete;
    OXACore& operator=(const OXACore&) = delete;

private:
    OXACore();
    ~OXACore();

    OXABoxRegistrar* mRegistrar;
    OXACore* mSelf;
    OXAMutex mMutex;
    const char* mAppName;
};

// ---- factory slots
//
// The core knows the 28 box types of the engine and the order of its register calls; each box's
// own source file puts its factory into the type's slot, for example
//
//     OXA_BOX_FACTORY(OXABoxType_Redirector, OXABoxRedirector);
//
// at namespace scope in oxaBoxRedirector.cpp. A core made while a slot is empty skips that type,
// so a conduit refuses its boxes with ItemNotFound. mivorydll.so links every engine object, so
// every slot of a built box is filled there; a program that links the engine library statically
// gets a box's slot filled when it uses something of that box's source file.

// The 28 box type ids in registration order, and the 31 register calls that produce it.
inline constexpr std::uint32_t OxaBoxRegisterCallCount = 31;
const std::uint32_t* OxaBoxRegisterCalls();
const std::uint32_t* OxaRegisteredBoxTypes();  // OxaBoxTypeCount ids

// Puts a factory into the slot of a box type (none empties it) and returns the one it
// replaces. An id that is not one of the 28 has no slot: nothing changes and none is returned.
OXABoxFactory OxaSetBoxFactory(std::uint32_t boxType, OXABoxFactory factory);
OXABoxFactory OxaGetBoxFactory(std::uint32_t boxType);

#define OXA_BOX_FACTORY_JOIN2(a, b) a##b
#define OXA_BOX_FACTORY_JOIN(a, b) OXA_BOX_FACTORY_JOIN2(a, b)
#define OXA_BOX_FACTORY(boxType, BoxClass)                                                             \
    [[maybe_unused]] static const bool OXA_BOX_FACTORY_JOIN(oxaBoxFactorySlot_, __LINE__) =            \
        (OxaSetBoxFactory((boxType), +[]() -> OXABox* { return new (std::nothrow) BoxClass(nullptr); }), \
         true)
