/*
 * Declares the client side of the connection service: one shared core, its proxies for objects in
 * the daemon, and the link conduits that carry properties and callbacks. Code outside gets a
 * ZURCore from Instantiate, reaches the locality manager and the link conduit source through it,
 * and ends with Release. The daemon knows a link conduit by a 32-bit token, which
 * ZURFindLinkConduit takes to get back to the object. Callbacks and data records arrive as
 * ZURIPCCallbackRecord objects; data records are queued on the conduit.
 */
#pragma once
#include <atomic>
#include <cstdint>

#include "conninfo/Zur/Daemon/zurIPCStub.h"
#include "conninfo/Zur/Source/Core/zurObjects.h"
#include "conninfo/Zur/Source/Core/zurQueue.h"

class ZURCore;
class ZURDevice;
class ZURDeviceList;
class ZURIPCCallbackRecord;
class ZURString;

// Commands of the proxies.
inline constexpr std::uint32_t ZURIPCCommand_LocalityGetInt = 0x09008103;
inline constexpr std::uint32_t ZURIPCCommand_LocalityGetString = 0x09008104;
inline constexpr std::uint32_t ZURIPCCommand_LocalityGetBlob = 0x09008105;
// The codes are not consecutive: 0x09008105 is followed by 0x09008119. Both ends must use the same
// number for an operation, so keep the values when lines are added or moved.
inline constexpr std::uint32_t ZURIPCCommand_LocalityAttachLinkConduit = 0x09008119;
inline constexpr std::uint32_t ZURIPCCommand_LocalityQueryState = 0x0900811A;
inline constexpr std::uint32_t ZURIPCCommand_ConduitCreate = 0x02000000;
inline constexpr std::uint32_t ZURIPCCommand_ConduitDelete = 0x02000001;
inline constexpr std::uint32_t ZURIPCCommand_ConduitGetInt = 0x02000004;
inline constexpr std::uint32_t ZURIPCCommand_ConduitGetString = 0x02000005;
inline constexpr std::uint32_t ZURIPCCommand_ConduitSetInt = 0x02000007;
inline constexpr std::uint32_t ZURIPCCommand_ConduitSetString = 0x02000008;
inline constexpr std::uint32_t ZURIPCCommand_ConduitSetBlob = 0x02000009;
inline constexpr std::uint32_t ZURIPCCommand_ConduitIsAlive = 0x0200000F;
inline constexpr std::uint32_t ZURIPCCommand_AutoDetectCreate = 0x01008400;
inline constexpr std::uint32_t ZURIPCCommand_AutoDetectDelete = 0x01008401;
inline constexpr std::uint32_t ZURIPCCommand_AutoDetectEnumerate = 0x01008402;
inline constexpr std::uint32_t ZURIPCCommand_AutoDetectGetInt = 0x01008407;
inline constexpr std::uint32_t ZURIPCCommand_AutoDetectSetInt = 0x01008408;
inline constexpr std::uint32_t ZURIPCCommand_AutoDetectIsDeviceAvailable = 0x0100840D;

// Local properties of a link conduit.
inline constexpr std::uint32_t ZURConduitPropertyCallback = 0x82000000;
// These ids have the top bit set, so they need an unsigned 32-bit type: 0x82000004 does not fit a
// signed one.
inline constexpr std::uint32_t ZURConduitPropertyContext = 0x82000004;
inline constexpr std::uint32_t ZURConduitPropertyHandle = 0x82000007;
inline constexpr std::uint32_t ZURConduitPropertyDataRecord = 0x8200000B;

// A daemon handle with its lock.
class ZURHandleRecord {
public:
    // Destroying a record just drops the number; nothing here tells the daemon that the handle is
    // no longer used.
    virtual ~ZURHandleRecord() = default;
    // The lock covers this one read. A Get followed by a Set takes it twice, so another thread can
    // change the handle in between.
    std::uint32_t Get() {
        ZURLock lock(&mLock);
        return mHandle;
    }
    void Set(std::uint32_t handle) {
        ZURLock lock(&mLock);
        mHandle = handle;
    }

private:
    ZURCriticalSection mLock;
    std::uint32_t mHandle = 0;
};

class ZURPlainProxy : public ZURObject {
public:
    // The caller chooses the type number, so one class can stand for several kinds of object; the
    // two proxies below fix theirs in the constructor.
    explicit ZURPlainProxy(std::uint32_t type) : ZURObject(type) {}
};
class ZURPropertyProxy : public ZURObject {
public:
    ZURPropertyProxy() : ZURObject(0x01009200) {}
};
class ZURODIManager : public ZURObject {
public:
    ZURODIManager() : ZURObject(0x01009300) {}
};

// ZURLocalityManager names the conduit before its definition; for a pointer this declaration is
// enough.
class ZURLinkConduit;

// Locations and their connections, in the daemon.
class ZURLocalityManager : public ZURObject {
public:
    ZURLocalityManager() : ZURObject(0x09008100) {}
    ZURResult GetIntProperty(std::uint32_t s1, std::uint32_t s2, std::uint32_t id, std::uint32_t* value);
    ZURResult GetStringProperty(std::uint32_t s1, std::uint32_t s2, std::uint32_t id, char* buffer256);
    ZURResult GetBlobProperty(std::uint32_t s1, std::uint32_t s2, std::uint32_t id, std::uint8_t* buffer,
                              std::uint32_t* length);
    ZURResult QueryState();
    ZURResult AttachLinkConduit(ZURLinkConduit** out);
    ZURResult DetachLinkConduit();
};

// The library's abstract conduit: every operation answers "not handled".
class ZURConduit {
public:
    virtual ~ZURConduit() = default;
    virtual ZURResult Operation() { return ZURResult_NotHandled; }
    // The defaults leave their output arguments untouched, so a caller must test the result before
    // it reads a value or a length.
    virtual ZURResult GetBlobProperty(std::uint32_t, std::uint8_t*, std::uint32_t*) { return ZURResult_NotHandled; }
    virtual ZURResult GetStringProperty(std::uint32_t, ZURString&) { return ZURResult_NotHandled; }
    virtual ZURResult GetStringProperty(std::uint32_t, char*) { return ZURResult_NotHandled; }
    virtual ZURResult GetProperty(std::uint32_t, std::uint32_t*) { return ZURResult_NotHandled; }
    virtual ZURResult SetBlobProperty(std::uint32_t, const void*, std::uint32_t) { return ZURResult_NotHandled; }
    virtual ZURResult SetStringProperty(std::uint32_t, const ZURString&) { return ZURResult_NotHandled; }
    virtual ZURResult SetStringProperty(std::uint32_t, const char*) { return ZURResult_NotHandled; }
    virtual ZURResult SetProperty(std::uint32_t, std::uint32_t) { return ZURResult_NotHandled; }
    // The default is null, so callers must test the pointer before using it.
    virtual const ZURPropertyTable* GetSearchHierarchy() { return nullptr; }
    virtual ZURPropertyTable GetPropertyTable();
    virtual std::uint32_t GetState() { return 0; }
    // Drops the state, and GetState keeps answering 0; a conduit with real state must override
    // both.
    virtual void SetState(std::uint32_t, int) {}
};

// The client side of one conduit of the daemon.
class ZURLinkConduit : public ZURConduit {
public:
    explicit ZURLinkConduit(ZURHandleRecord* source);
    ~ZURLinkConduit() override;

    // Both overloads are overridden together, since declaring one alone would hide the other from
    // calls made through ZURLinkConduit. GetBlobProperty is not overridden, so reading a blob
    // still answers ZURResult_NotHandled.
    ZURResult GetStringProperty(std::uint32_t id, ZURString& value) override;
    ZURResult GetStringProperty(std::uint32_t id, char* buffer256) override;
    ZURResult GetProperty(std::uint32_t id, std::uint32_t* value) override;
    ZURResult SetBlobProperty(std::uint32_t id, const void* data, std::uint32_t length) override;
    ZURResult SetStringProperty(std::uint32_t id, const ZURString& value) override;
    ZURResult SetStringProperty(std::uint32_t id, const char* text) override;
    ZURResult SetProperty(std::uint32_t id, std::uint32_t value) override;

    static std::uint32_t IsAlive(ZURLinkConduit* conduit);
    ZURResult FireCallback(std::uint32_t box, std::uint32_t value, std::uint32_t code, std::uint32_t value2);
    // Takes a data record of the daemon into the conduit's queue (it owns it from then on).
    void QueueDataRecord(ZURIPCCallbackRecord* record);
    std::uint32_t QueuedRecords();

    // The 32-bit token that names the conduit to the daemon.
    std::uint32_t GetToken() const { return mToken; }
    std::uint32_t GetHandle() const { return mHandle; }

private:
    std::uint32_t mHandle = 0;
    std::uint32_t mCallback = 0;  // a callback token
    // Thirty-two bits wide, like the callback token: a pointer of a 64-bit process does not fit in
    // either.
    std::uint32_t mContext = 0;
    ZURQueue* mQueue;
    // GetToken returns 0 until a token has been assigned.
    std::uint32_t mToken = 0;
};

// Devices as the daemon's auto-detection sees them.
class ZURDeviceDetectionAgent : public ZURObject {
public:
    explicit ZURDeviceDetectionAgent(ZURCore* core);
    ~ZURDeviceDetectionAgent() override;
    ZURResult EnumerateDevices(ZURDeviceList* list, std::uint32_t kind);
    ZURResult IsDeviceAvailable(ZURDevice* device, std::uint32_t value);
    using ZURObject::GetProperty;
    using ZURObject::SetProperty;
    // The using lines above keep further overloads of ZURObject callable; without them these
    // overrides would hide them.
    ZURResult GetProperty(std::uint32_t id, std::uint32_t* value) override;
    ZURResult SetProperty(std::uint32_t id, std::uint32_t value) override;
    ZURCore* GetCore() const { return mCore; }

private:
    // A plain pointer, which GetCore hands out without taking a reference, so it must not be used
    // beyond the core's life.
    ZURCore* mCore;
};

// The process-wide, reference-counted entry point to the connection service.
class ZURCore {
public:
    static ZURCore* Instantiate(const char* daemonPath, std::uint32_t a, std::uint32_t b, const char* locale,
                                ZURResult* result, std::uint32_t flags);
    void Release();
    ZURResult Register();
    ZURLocalityManager* GetLocalityManager();
    ZURHandleRecord* GetLinkConduitSource();
    std::uint32_t GetCoreHandle() const { return mCoreHandle; }
    // Points into the core itself, so copy the text if it is needed after Release.
    const char* GetLocale() const { return mLocale; }

    static ZURCore* Current();
    static std::uint32_t ReferenceCountForTest();

private:
    // Private together with the destructor, so outside code can neither construct nor delete a
    // core and has to go through Instantiate and Release.
    ZURCore(const char* daemonPath, std::uint32_t a, std::uint32_t b, const char* locale);
    ~ZURCore();

    ZURLocalityManager* mLocalityManager = nullptr;
    ZURHandleRecord* mHandleRecord = nullptr;
    ZURPlainProxy* mProxy8000 = nullptr;
    ZURHandleRecord* mLinkConduitSource = nullptr;
    ZURPlainProxy* mProxy8900 = nullptr;
    ZURDeviceDetectionAgent* mAgent = nullptr;
    ZURPropertyProxy* mPropertyProxy = nullptr;
    // Room for 11 characters and the terminating zero. It starts zeroed, so GetLocale gives an
    // empty string until a locale is stored.
    char mLocale[12] = {};
    ZURODIManager* mODIManager = nullptr;
    std::uint32_t mCoreHandle = 0;
    ZURIPCStub* mStub = nullptr;  // the stub this core made, if any
};

// The stub link conduit and the conduit trackers.
ZURLinkConduit* ZURGetStubLinkConduit();
ZURResult AllocateStubLinkConduitIfNecessary(int line);
void DeleteStubLinkConduit(int line);
void DropStubLinkConduit(int line);
void TrackStubLinkConduitAndNULL(int line);
void UntrackStubLinkConduitAndNULL(int line);
void ZURDeleteStubLinkConduits();
// For the handler threads.
bool ZURLinkConduitDeliverCallback(ZURIPCCallbackRecord* record);
void ZURNotifyAttachLinkConduit();
void ZURNotifyDetachLinkConduit();
ZURLinkConduit* ZURFindLinkConduit(std::uint32_t token);
