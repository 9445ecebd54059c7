/*
 * Client-side proxies for objects held by the daemon: methods pack arguments into a request block,
 * send it under the object's handle and unpack the reply. ZURCore is the reference-counted root;
 * Instantiate creates or shares the one core, which registers and then builds its sub-proxies, and
 * the last Release destroys them together with the IPC stub. Link conduits are tracked by token so
 * that callbacks from the daemon find their object. One of them, the stub link conduit, is shared
 * process-wide, and retired ones are parked for later deletion. Where both locks are needed, the
 * link-conduit lock is taken before the core lock.
 */
#include "conninfo/Zur/Daemon/zurCore.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <new>
#include <vector>

#include "conninfo/Zur/Daemon/zurIPCBlock.h"
#include "conninfo/Zur/Source/Core/zurDiagHook.h"
#include "conninfo/Zur/Source/Core/zurMemory.h"
#include "conninfo/Zur/Source/Core/zurString.h"
#include "conninfo/Zur/Source/Features/AutoDetection/ZURDevice.h"
#include "conninfo/Zur/Source/Features/AutoDetection/ZURDeviceList.h"

namespace {

// --- link-conduit state, under one recursive lock ---------------------------------------

ZURCriticalSection& LinkLock() {
    // Allocated once and never freed, so conduits destroyed during process exit can still take it.
    // The same holds for the containers below.
    static auto* lock = new ZURCriticalSection;
    return *lock;
}
std::map<std::uint32_t, ZURLinkConduit*>& ConduitTracker() {  // every live link conduit
    static auto* map = new std::map<std::uint32_t, ZURLinkConduit*>;
    return *map;
}
std::vector<ZURLinkConduit*>& ParkedConduits() {  // freed with the stub
    static auto* list = new std::vector<ZURLinkConduit*>;
    return *list;
}
// Conduits made by AllocateStubLinkConduitIfNecessary and not yet deleted or untracked. A parked
// conduit may be listed here as well, so whoever frees from both lists must skip duplicates.
std::vector<ZURLinkConduit*>& LinkConduitTracker() {
    static auto* list = new std::vector<ZURLinkConduit*>;
    return *list;
}
ZURLinkConduit* g_stubLinkConduit = nullptr;
// Copies of the callback and context set on the stub conduit. They outlive it, so a replacement
// conduit fires the same callback without being set up again.
std::uint32_t g_linkCallback = 0;
std::uint32_t g_linkContext = 0;
// Incremented before use, so the first token handed out is 0x00A00001.
std::uint32_t g_nextConduitToken = 0x00A00000;

// --- the core --------------------------------------------------------------------------

ZURCriticalSection& CoreLock() {
    static auto* lock = new ZURCriticalSection;
    return *lock;
}
ZURCore* g_core = nullptr;
std::atomic<std::uint32_t> g_coreReferences{0};

// One request with the proxy's handle; the caller owns *reply.
ZURResult Request(std::uint32_t handle, std::uint32_t command, const void* payload, std::uint32_t length,
                  ZURIPCBlock** reply) {
    // Success does not promise a reply block, which is why callers start *reply at null and test
    // it as well as the result.
    ZURIPCBlock block(handle, command);
    if (length) block.AddData(payload, length);
    return StubRequestResponse(&block, reply, ZURRequestTimeoutMs);
}

ZURResult RequestWords(std::uint32_t handle, std::uint32_t command, std::initializer_list<std::uint32_t> words,
                       ZURIPCBlock** reply) {
    std::vector<std::uint32_t> payload(words);
    // The length is in bytes: two words make a payload of 8.
    return Request(handle, command, payload.data(), static_cast<std::uint32_t>(payload.size() * 4), reply);
}

// The text at byte offset of a reply, cut to 255 characters and never read past the payload.
void CopyReplyString(const ZURIPCBlock* reply, std::uint32_t offset, char* buffer256) {
    // The whole buffer is cleared first, so a reply too short to hold text yields an empty string.
    // With a 10-byte payload and offset 4, at most 6 characters are copied, even if no terminator
    // follows.
    std::memset(buffer256, 0, 256);
    const std::uint32_t length = reply->GetPayloadLength();
    if (length <= offset) return;
    const auto* text = reinterpret_cast<const char*>(reply->GetPayload() + offset);
    std::uint32_t n = 0;
    while (n < 255 && offset + n < length && text[n] != '\0') ++n;
    std::memcpy(buffer256, text, n);
    buffer256[255] = '\0';
}

}  // namespace

ZURPropertyTable ZURConduit::GetPropertyTable() {
    static const ZURPropertyRow empty[] = {{0, 0, nullptr, nullptr, nullptr, 0}};
    return empty;
}

// --- link conduits -----------------------------------------------------------------------

ZURLinkConduit::ZURLinkConduit(ZURHandleRecord* source) : mQueue(new ZURQueue) {
    {
        ZURLock lock(&LinkLock());
        // Zero and tokens still in use are skipped, which matters once the counter has wrapped
        // around.
        do {
            mToken = ++g_nextConduitToken;
        } while (mToken == 0 || ConduitTracker().count(mToken));
        ConduitTracker()[mToken] = this;
    }
    if (source) {
        // The create request travels under the token, as the daemon's handle is not known yet;
        // later requests use the handle from the reply. If creation fails the handle is 0. With no
        // source, no request is sent at all.
        const std::uint32_t handle = source->Get();
        ZURIPCBlock* reply = nullptr;
        if (!ZURFailed(Request(mToken, ZURIPCCommand_ConduitCreate, &handle, 4, &reply)) && reply)
            mHandle = reply->mHandle;
        else
            mHandle = 0;
        delete reply;
    }
}

ZURLinkConduit::~ZURLinkConduit() {
    {
        // Unregistered before anything else, so a callback arriving from now on no longer finds a
        // conduit that is being torn down. The lock is released before the request to the daemon.
        ZURLock lock(&LinkLock());
        ConduitTracker().erase(mToken);
    }
    ZURIPCBlock* reply = nullptr;
    Request(mHandle, ZURIPCCommand_ConduitDelete, nullptr, 0, &reply);
    delete reply;
    mHandle = 0;
    while (ZURQueueItem* item = mQueue->Pop(0)) delete item;  // the records handed over
    delete mQueue;
}

ZURLinkConduit* ZURFindLinkConduit(std::uint32_t token) {
    // The lock covers the lookup only; a caller that uses the pointer afterwards must make sure by
    // other means that the conduit still exists.
    ZURLock lock(&LinkLock());
    auto it = ConduitTracker().find(token);
    return it == ConduitTracker().end() ? nullptr : it->second;
}

// The queue takes over the record; the destructor deletes whatever is still queued.
void ZURLinkConduit::QueueDataRecord(ZURIPCCallbackRecord* record) { mQueue->Push(record); }
std::uint32_t ZURLinkConduit::QueuedRecords() { return mQueue->GetCount(); }

ZURResult ZURLinkConduit::GetProperty(std::uint32_t id, std::uint32_t* value) {
    // Handle, callback and context are answered from this object; other properties cost a round
    // trip to the daemon.
    if (id == ZURConduitPropertyHandle) {
        *value = mHandle;
        return 0;
    }
    if (id == ZURConduitPropertyCallback) {
        *value = mCallback;
        return 0;
    }
    if (id == ZURConduitPropertyContext) {
        *value = mContext;
        return 0;
    }
    ZURIPCBlock* reply = nullptr;
    ZURResult result = Request(mHandle, ZURIPCCommand_ConduitGetInt, &id, 4, &reply);
    if (ZURFailed(result)) return result;
    std::uint32_t w0 = 0, w1 = 0;
    // Word 0 of the reply is the daemon's own result and word 1 the value. On failure *value is
    // left as it was.
    if (!reply || !reply->GetWord(0, &w0)) {
        result = ZURResult_GeneralError;
    } else {
        result = w0;
        if (!ZURFailed(w0) && reply->GetWord(1, &w1)) *value = w1;
    }
    delete reply;
    return result;
}

ZURResult ZURLinkConduit::GetStringProperty(std::uint32_t id, char* buffer256) {
    ZURIPCBlock* reply = nullptr;
    ZURResult result = Request(mHandle, ZURIPCCommand_ConduitGetString, &id, 4, &reply);
    if (ZURFailed(result)) return result;
    std::uint32_t w0 = 0;
    if (!reply || !reply->GetWord(0, &w0)) {
        result = ZURResult_GeneralError;
    } else {
        result = w0;
        // The text starts at byte 4, behind the result word.
        if (!ZURFailed(w0)) CopyReplyString(reply, 4, buffer256);
    }
    delete reply;
    return result;
}

ZURResult ZURLinkConduit::GetStringProperty(std::uint32_t id, ZURString& value) {
    char buffer[256] = {};
    const ZURResult r = GetStringProperty(id, buffer);
    if (!ZURFailed(r)) value.AssignFromAnsi(buffer);
    return r;
}

ZURResult ZURLinkConduit::SetProperty(std::uint32_t id, std::uint32_t value) {
    // Changes only which daemon object this proxy addresses; nothing is sent.
    if (id == ZURConduitPropertyHandle) {
        mHandle = value;
        return 0;
    }
    if (id == ZURConduitPropertyDataRecord) return ZURResult_PropertyNotSettable;  // records come by QueueDataRecord
    // Kept locally for FireCallback, and then also sent to the daemon by the request below. The
    // lock pairs with the one in FireCallback, so neither value is read while it is being changed.
    if (id == ZURConduitPropertyCallback || id == ZURConduitPropertyContext) {
        ZURLock lock(&LinkLock());
        if (id == ZURConduitPropertyCallback) {
            mCallback = value;
            ZURCallbackSent(value);
            if (this == g_stubLinkConduit) g_linkCallback = value;
        } else {
            mContext = value;
            if (this == g_stubLinkConduit) g_linkContext = value;
        }
    }
    ZURIPCBlock* reply = nullptr;
    ZURResult result = RequestWords(mHandle, ZURIPCCommand_ConduitSetInt, {id, value}, &reply);
    if (!ZURFailed(result)) result = reply ? reply->GetResult() : ZURResult_GeneralError;
    delete reply;
    return result;
}

ZURResult ZURLinkConduit::SetStringProperty(std::uint32_t id, const char* text) {
    // Four bytes of id and 256 of text. At most 255 characters are copied, so the last byte stays
    // zero and the text is terminated; a null text is sent as an empty one.
    std::uint8_t payload[260] = {};
    std::memcpy(payload, &id, 4);
    if (text) std::memcpy(payload + 4, text, strnlen(text, 255));
    ZURIPCBlock* reply = nullptr;
    ZURResult result = Request(mHandle, ZURIPCCommand_ConduitSetString, payload, sizeof payload, &reply);
    if (!ZURFailed(result)) result = reply ? reply->GetResult() : ZURResult_GeneralError;
    delete reply;
    return result;
}

ZURResult ZURLinkConduit::SetStringProperty(std::uint32_t id, const ZURString& value) {
    char buffer[256] = {};
    std::uint32_t size = sizeof buffer;
    value.CopyToAnsi(buffer, &size);
    buffer[255] = '\0';
    return SetStringProperty(id, static_cast<const char*>(buffer));
}

ZURResult ZURLinkConduit::SetBlobProperty(std::uint32_t id, const void* data, std::uint32_t length) {
    // The 11 extra bytes are the id (4), the length (4) and three zero bytes after the data, so 5
    // bytes of data make a 16-byte payload. Comparing against the maximum less 11 avoids adding to
    // a length that could overflow.
    if (length > ZURIPCMaxPayload - 11) return ZURResult_OutOfMemory;
    std::vector<std::uint8_t> payload;
    try {
        payload.assign(static_cast<std::size_t>(length) + 11, 0);
    } catch (...) {
        return ZURResult_OutOfMemory;
    }
    std::memcpy(payload.data(), &id, 4);
    std::memcpy(payload.data() + 4, &length, 4);
    // With null data the payload keeps its zeros, so the daemon receives length zero bytes.
    if (length && data) std::memcpy(payload.data() + 8, data, length);
    ZURIPCBlock* reply = nullptr;
    ZURResult result = Request(mHandle, ZURIPCCommand_ConduitSetBlob, payload.data(),
                               static_cast<std::uint32_t>(payload.size()), &reply);
    if (!ZURFailed(result)) result = reply ? reply->GetResult() : ZURResult_GeneralError;
    delete reply;
    return result;
}

std::uint32_t ZURLinkConduit::IsAlive(ZURLinkConduit* conduit) {
    std::uint32_t handle;
    {
        ZURLock lock(&LinkLock());
        // The count test comes before the index operator, which would otherwise insert an empty
        // entry for an unknown token.
        if (!conduit || !ConduitTracker().count(conduit->mToken) || ConduitTracker()[conduit->mToken] != conduit) return 0;
        handle = conduit->mHandle;
    }
    ZURIPCBlock* reply = nullptr;
    const ZURResult result = Request(handle, ZURIPCCommand_ConduitIsAlive, nullptr, 0, &reply);
    std::uint32_t alive = 0;
    // When the daemon cannot be reached the question has no answer, and the conduit counts as
    // alive. AllocateStubLinkConduitIfNecessary then keeps it instead of replacing it.
    if (result == ZURResult_DaemonUnavailable)
        alive = 1;
    else if (!ZURFailed(result) && reply && !ZURFailed(reply->GetResult()))
        alive = 1;
    delete reply;
    return alive;
}

ZURResult ZURLinkConduit::FireCallback(std::uint32_t box, std::uint32_t value, std::uint32_t code, std::uint32_t value2) {
    std::uint32_t token, context;
    {
        // Token and context are copied together under the lock, so they belong to the same
        // setting. The stub conduit uses the process-wide copies, as its own fields may predate
        // nothing but its creation.
        ZURLock lock(&LinkLock());
        const bool stub = this == g_stubLinkConduit;
        token = stub ? g_linkCallback : mCallback;
        context = stub ? g_linkContext : mContext;
    }
    if (auto function = reinterpret_cast<ZURLinkCallback>(ZURCallbackLookup(ZURCallbackKind::Link, token)))
        function(mToken, box, value, code, value2, context);
    return 0;
}

bool ZURLinkConduitDeliverCallback(ZURIPCCallbackRecord* record) {
    // The lock keeps the conduit alive while its callback runs.
    ZURLock lock(&LinkLock());
    // Word 0 is the conduit's token, word 1 the daemon's handle, and words 2 to 5 become the
    // callback's arguments.
    auto it = ConduitTracker().find(record->Word(0));
    if (it == ConduitTracker().end()) return false;
    ZURLinkConduit* conduit = it->second;
    bool taken = false;
    // Returning true means the conduit's queue now owns the record and the caller must not delete
    // it. In the other cases ownership stays with the caller.
    if (record->Word(4) == 3 && (ZURGetClientFeatures() & 1)) {
        conduit->QueueDataRecord(record);
        taken = true;
    }
    // Updated before the callback runs, so requests the callback makes on this conduit go to the
    // handle named in the record.
    conduit->SetProperty(ZURConduitPropertyHandle, record->Word(1));
    conduit->FireCallback(record->Word(2), record->Word(3), record->Word(4), record->Word(5));
    return taken;
}

// --- the stub link conduit ---------------------------------------------------------------

ZURLinkConduit* ZURGetStubLinkConduit() {
    ZURLock lock(&LinkLock());
    return g_stubLinkConduit;
}

ZURResult AllocateStubLinkConduitIfNecessary(int line) {
    ZURLock lock(&LinkLock());
    if (g_stubLinkConduit && ZURLinkConduit::IsAlive(g_stubLinkConduit)) return 0;
    ZURCore* core = ZURCore::Current();
    if (!core) {
        // Only the pointer is dropped. The conduit stays in LinkConduitTracker, from which
        // ZURDeleteStubLinkConduits frees it later.
        g_stubLinkConduit = nullptr;
        return ZUR_REPORT(ZURResult_DaemonUnavailable, nullptr);
    }
    // One that is no longer alive is left to the stub, which frees it.
    if (g_stubLinkConduit) ParkedConduits().push_back(g_stubLinkConduit);
    g_stubLinkConduit = new (std::nothrow) ZURLinkConduit(core->GetLinkConduitSource());
    if (!g_stubLinkConduit) return ZURResult_OutOfMemory;
    LinkConduitTracker().push_back(g_stubLinkConduit);
    ZURLOG(DiagTrace, "AllocateStubLinkConduitIfNecessary", "gStubLinkConduit newed to %p on line %i",
           static_cast<void*>(g_stubLinkConduit), line);
    return 0;
}

void DeleteStubLinkConduit(int line) {
    ZURLock lock(&LinkLock());
    if (!g_stubLinkConduit) return;
    g_stubLinkConduit->SetProperty(ZURConduitPropertyHandle, 0);
    ZURLOG(DiagTrace, "DeleteStubLinkConduit", "Deleting gStubLinkConduit %p on line %i", static_cast<void*>(g_stubLinkConduit),
           line);
    // Taken off the list before deletion, or ZURDeleteStubLinkConduits would delete it a second
    // time.
    auto& tracked = LinkConduitTracker();
    tracked.erase(std::remove(tracked.begin(), tracked.end(), g_stubLinkConduit), tracked.end());
    delete g_stubLinkConduit;
    g_stubLinkConduit = nullptr;
    ZURLOG(DiagTrace, "DeleteStubLinkConduit", "gStubLinkConduit being set to NULL on line %i", line);
}

void DropStubLinkConduit(int line) {
    ZURLock lock(&LinkLock());
    auto& tracked = LinkConduitTracker();
    tracked.erase(std::remove(tracked.begin(), tracked.end(), g_stubLinkConduit), tracked.end());
    DeleteStubLinkConduit(line);
}

void TrackStubLinkConduitAndNULL(int line) {
    ZURLock lock(&LinkLock());
    if (!g_stubLinkConduit) return;
    // The conduit now sits in both lists, unlike after UntrackStubLinkConduitAndNULL, which takes
    // it off the tracker first.
    ParkedConduits().push_back(g_stubLinkConduit);
    ZURLOG(DiagTrace, "TrackStubLinkConduitAndNULL",
           "Added gStubLinkConduit %p to gStubLinkConduitTracker and setting to NULL on line %i",
           static_cast<void*>(g_stubLinkConduit), line);
    g_stubLinkConduit = nullptr;
}

void UntrackStubLinkConduitAndNULL(int line) {
    ZURLock lock(&LinkLock());
    if (!g_stubLinkConduit) return;
    auto& tracked = LinkConduitTracker();
    tracked.erase(std::remove(tracked.begin(), tracked.end(), g_stubLinkConduit), tracked.end());
    ZURLOG(DiagTrace, "UntrackStubLinkConduitAndNULL", "gStubLinkConduit %p removed from gLinkConduitTracker set to NULL on line %i",
           static_cast<void*>(g_stubLinkConduit), line);
    ParkedConduits().push_back(g_stubLinkConduit);  // freed with the stub
    g_stubLinkConduit = nullptr;
}

void ZURDeleteStubLinkConduits() {
    // The conduits are gathered under the lock but deleted after it is released, since each
    // destructor sends a request to the daemon. The searches keep a conduit that is in several
    // places, such as parked and tracked, from being deleted twice.
    std::vector<ZURLinkConduit*> doomed;
    {
        ZURLock lock(&LinkLock());
        doomed.swap(ParkedConduits());
        for (ZURLinkConduit* c : LinkConduitTracker())
            if (c != g_stubLinkConduit && std::find(doomed.begin(), doomed.end(), c) == doomed.end()) doomed.push_back(c);
        LinkConduitTracker().clear();
        if (g_stubLinkConduit && std::find(doomed.begin(), doomed.end(), g_stubLinkConduit) == doomed.end())
            doomed.push_back(g_stubLinkConduit);
        g_stubLinkConduit = nullptr;
    }
    for (ZURLinkConduit* c : doomed) delete c;
}

// The link-conduit lock comes before the core lock, as in the attach itself, which asks for
// the core while it holds the link-conduit lock.
void ZURNotifyAttachLinkConduit() {
    ZURLock linkLock(&LinkLock());
    // Holding the core lock keeps Release from dropping the last reference, so the core stays
    // valid during the attach. Current takes the same lock again, so it has to be recursive.
    ZURLock coreLock(&CoreLock());
    if (ZURCore* core = ZURCore::Current()) {
        if (ZURLocalityManager* manager = core->GetLocalityManager()) {
            ZURLinkConduit* conduit = nullptr;
            manager->AttachLinkConduit(&conduit);
        }
    }
}

void ZURNotifyDetachLinkConduit() {
    ZURLock linkLock(&LinkLock());
    ZURLock coreLock(&CoreLock());
    if (ZURCore* core = ZURCore::Current()) {
        if (ZURLocalityManager* manager = core->GetLocalityManager()) manager->DetachLinkConduit();
    }
}

// --- the locality manager ----------------------------------------------------------------

ZURResult ZURLocalityManager::GetIntProperty(std::uint32_t s1, std::uint32_t s2, std::uint32_t id, std::uint32_t* value) {
    ZURIPCBlock* reply = nullptr;
    // The current *value travels along as an input, or 0 if the caller passed null.
    ZURResult result = RequestWords(mHandle, ZURIPCCommand_LocalityGetInt, {s1, s2, id, value ? *value : 0}, &reply);
    if (ZURFailed(result)) return result;
    std::uint32_t w0 = 0, w1 = 0;
    if (reply && reply->GetWord(0, &w0)) {
        if (value && reply->GetWord(1, &w1)) *value = w1;
        result = w0;
    } else {
        // A reply without a result word counts as success here and leaves *value unchanged,
        // whereas the string and blob getters report an error.
        result = 0;
    }
    delete reply;
    return result;
}

ZURResult ZURLocalityManager::GetStringProperty(std::uint32_t s1, std::uint32_t s2, std::uint32_t id, char* buffer256) {
    ZURIPCBlock* reply = nullptr;
    ZURResult result = RequestWords(mHandle, ZURIPCCommand_LocalityGetString, {s1, s2, id}, &reply);
    if (ZURFailed(result)) return result;
    std::uint32_t w0 = 0;
    if (reply && reply->GetWord(0, &w0)) {
        CopyReplyString(reply, 4, buffer256);
        result = w0;
    } else {
        result = ZURResult_GeneralError;
    }
    delete reply;
    return result;
}

ZURResult ZURLocalityManager::GetBlobProperty(std::uint32_t s1, std::uint32_t s2, std::uint32_t id, std::uint8_t* buffer,
                                              std::uint32_t* length) {
    // With a null buffer this is a size query: the daemon is told 0 bytes, and *length receives
    // the size it announces. The caller can then allocate and call again.
    if (!length) return ZURResult_GeneralError;
    ZURIPCBlock* reply = nullptr;
    ZURResult result = RequestWords(mHandle, ZURIPCCommand_LocalityGetBlob, {s1, s2, id, buffer ? *length : 0}, &reply);
    if (ZURFailed(result)) return result;
    std::uint32_t w0 = 0, w1 = 0;
    if (reply && reply->GetWord(0, &w0)) {
        result = w0;
        if (!reply->GetWord(1, &w1)) w1 = 0;
        if (buffer) {
            // The announced size must fit both the caller's buffer and the reply. A 20-byte
            // payload holds 12 bytes behind its two header words, so an announced 13 is refused.
            // *length still receives the announced size, which tells a caller with a small buffer
            // how much is needed.
            if (*length < w1) {
                result = ZURResult_OutOfMemory;
            } else if (w1 > reply->GetPayloadLength() - 8) {
                result = ZURResult_GeneralError;  // announced more than the reply holds
            } else if (w1) {
                std::memcpy(buffer, reply->GetPayload() + 8, w1);
            }
        }
        *length = w1;
    } else {
        *length = 0;
        result = ZURResult_GeneralError;
    }
    delete reply;
    return result;
}

ZURResult ZURLocalityManager::QueryState() {
    ZURIPCBlock* reply = nullptr;
    ZURResult result = Request(mHandle, ZURIPCCommand_LocalityQueryState, nullptr, 0, &reply);
    if (!ZURFailed(result)) result = reply ? reply->GetResult() : ZURResult_GeneralError;
    delete reply;
    return result;
}

ZURResult ZURLocalityManager::AttachLinkConduit(ZURLinkConduit** out) {
    // Held through the request and the handling of its reply, so no other thread can replace or
    // delete the stub conduit in between. The functions called here take the lock again.
    ZURLock lock(&LinkLock());
    const ZURResult allocated = AllocateStubLinkConduitIfNecessary(__LINE__);
    if (out) *out = g_stubLinkConduit;
    // An allocation error is returned only when there is no conduit to go on with.
    if (!g_stubLinkConduit) return allocated;
    const std::uint32_t handle = g_stubLinkConduit->GetHandle();
    ZURIPCBlock* reply = nullptr;
    ZURResult result = Request(mHandle, ZURIPCCommand_LocalityAttachLinkConduit, &handle, 4, &reply);
    if (ZURFailed(result)) {
        DeleteStubLinkConduit(__LINE__);
        if (out) *out = nullptr;
    } else if (reply && reply->GetPayloadLength() > 0) {
        std::uint32_t w0 = 0, w1 = 0;
        reply->GetWord(0, &w0);
        reply->GetWord(1, &w1);
        result = w0;
        // Word 1 is the handle the daemon wants used from now on. Zero means nothing was attached,
        // so the local conduit is deleted and the caller gets null. A reply with an empty payload
        // leaves the conduit unchanged.
        if (w1 != 0) {
            g_stubLinkConduit->SetProperty(ZURConduitPropertyHandle, w1);
        } else {
            DeleteStubLinkConduit(__LINE__);
            if (out) *out = nullptr;
        }
    }
    delete reply;
    return result;
}

ZURResult ZURLocalityManager::DetachLinkConduit() {
    DeleteStubLinkConduit(__LINE__);
    return 0;
}

// --- the device detection agent ----------------------------------------------------------

ZURDeviceDetectionAgent::ZURDeviceDetectionAgent(ZURCore* core) : ZURObject(0x01008400), mCore(core) {
    // The create request goes out under the local id and names the owning core; the reply brings
    // the handle for all later requests, or it becomes 0 on failure.
    const std::uint32_t coreHandle = core ? core->GetCoreHandle() : 0;
    ZURIPCBlock* reply = nullptr;
    if (!ZURFailed(Request(mId, ZURIPCCommand_AutoDetectCreate, &coreHandle, 4, &reply)) && reply)
        mHandle = reply->mHandle;
    else
        mHandle = 0;
    delete reply;
}

ZURDeviceDetectionAgent::~ZURDeviceDetectionAgent() {
    ZURIPCBlock* reply = nullptr;
    if (!ZURFailed(Request(mHandle, ZURIPCCommand_AutoDetectDelete, nullptr, 0, &reply))) mHandle = 0;
    delete reply;
}

ZURResult ZURDeviceDetectionAgent::EnumerateDevices(ZURDeviceList* list, std::uint32_t kind) {
    ZURIPCBlock* reply = nullptr;
    ZURResult result = Request(mHandle, ZURIPCCommand_AutoDetectEnumerate, &kind, 4, &reply);
    if (ZURFailed(result)) return result;
    std::uint32_t w0 = 0;
    if (!reply || !reply->GetWord(0, &w0)) {
        result = ZURResult_GeneralError;
    } else if (ZURFailed(w0)) {
        result = w0;
    } else {
        // The device list is unpacked from the bytes behind the result word. An unpacking error
        // takes precedence over the daemon's result, and a null list skips unpacking.
        const ZURResult fill = list ? list->UnHeapify(reply->GetPayload() + 4, reply->GetPayloadLength() - 4) : 0;
        result = ZURFailed(fill) ? fill : w0;
    }
    delete reply;
    return result;
}

ZURResult ZURDeviceDetectionAgent::IsDeviceAvailable(ZURDevice* device, std::uint32_t value) {
    if (!device) return ZURResult_GeneralError;
    // The device is serialized into this block first; the request then carries the value word
    // followed by those bytes.
    ZURMemoryBlock record(0, 1);
    const ZURResult heaped = device->Heapify(&record);
    if (ZURFailed(heaped)) return heaped;
    ZURIPCBlock block(mHandle, ZURIPCCommand_AutoDetectIsDeviceAvailable);
    block.AddWord(value);
    block.AddData(record.GetDataPointer(), record.GetLength());
    ZURIPCBlock* reply = nullptr;
    ZURResult result = StubRequestResponse(&block, &reply, ZURRequestTimeoutMs);
    if (!ZURFailed(result)) result = reply ? reply->GetResult() : ZURResult_GeneralError;
    delete reply;
    if (!ZURFailed(result)) ZURLOG(DiagWhisper, "ZURDeviceDetectionAgent::IsDeviceAvailable", "ZURIPCStub IsDeviceAvailable success!");
    return result;
}

ZURResult ZURDeviceDetectionAgent::GetProperty(std::uint32_t id, std::uint32_t* value) {
    ZURIPCBlock* reply = nullptr;
    ZURResult result = Request(mHandle, ZURIPCCommand_AutoDetectGetInt, &id, 4, &reply);
    if (ZURFailed(result)) return result;
    std::uint32_t w0 = 0, w1 = 0;
    // Both words are required here, while ZURLinkConduit::GetProperty accepts a successful result
    // word without a value.
    if (reply && reply->GetWord(0, &w0) && reply->GetWord(1, &w1)) {
        if (value) *value = w1;
        result = w0;
    } else {
        result = ZURResult_GeneralError;
    }
    delete reply;
    return result;
}

ZURResult ZURDeviceDetectionAgent::SetProperty(std::uint32_t id, std::uint32_t value) {
    ZURIPCBlock* reply = nullptr;
    ZURResult result = RequestWords(mHandle, ZURIPCCommand_AutoDetectSetInt, {id, value}, &reply);
    if (!ZURFailed(result)) result = reply ? reply->GetResult() : ZURResult_GeneralError;
    delete reply;
    return result;
}

// --- the core ----------------------------------------------------------------------------

ZURCore* ZURCore::Current() {
    ZURLock lock(&CoreLock());
    return g_core;
}

std::uint32_t ZURCore::ReferenceCountForTest() { return g_coreReferences.load(); }

ZURCore::ZURCore(const char* daemonPath, std::uint32_t a, std::uint32_t b, const char* locale) {
    ZURDiagHookLoad();
    std::snprintf(mLocale, sizeof mLocale, "%s", locale ? locale : "");
    // An existing stub is reused. A new one that does not connect is deleted at once, and
    // registration below then decides whether this core is usable.
    if (!ZURGetCurrentStub()) {
        mStub = new ZURIPCStub(daemonPath, a, b);
        if (!mStub->IsConnected()) {
            delete mStub;
            mStub = nullptr;
        }
    }
    // Returning early leaves the core handle at 0 and g_core unset, which is how Instantiate
    // recognises a failed core and disposes of it.
    if (ZURFailed(Register()) || mCoreHandle == 0) return;
    mLinkConduitSource = new ZURHandleRecord;
    mHandleRecord = new ZURHandleRecord;
    mLocalityManager = new ZURLocalityManager;
    mProxy8000 = new ZURPlainProxy(0x01008000);
    mProxy8900 = new ZURPlainProxy(0x01008900);
    // Must follow Register, because the agent's create request carries the core handle.
    mAgent = new ZURDeviceDetectionAgent(this);
    mPropertyProxy = new ZURPropertyProxy;
    mODIManager = new ZURODIManager;
    // Published last, so g_core never points to a core whose proxies are still being built.
    g_core = this;
}

ZURCore::~ZURCore() {
    if (ZURIPCStub* stub = ZURGetCurrentStub()) {
        ZURIPCBlock* reply = nullptr;
        // Unregistering needs a working stub, so it comes before everything else. A failure is
        // only logged, as the local objects have to go either way.
        const ZURResult r = Request(mCoreHandle, ZURIPCCommand_CoreUnregister, nullptr, 0, &reply);
        delete reply;
        if (ZURFailed(r))
            ZURLOG(DiagWarning, "ZURCore::~ZURCore",
                   "Warning:  ZURCore::~ZURCore() received an error code from RequestResponse() of 0x%X.  Deleting core anyway.", r);
        stub->AbortPending(ZURResult_OperationCancelled);
        mCoreHandle = 0;
        // Proxies are deleted in reverse order of creation and before the stub, because
        // destructors such as the agent's still send a request.
        delete mODIManager;
        delete mPropertyProxy;
        delete mAgent;
        delete mProxy8900;
        delete mProxy8000;
        delete mLocalityManager;
        delete mHandleRecord;
        delete mLinkConduitSource;
        delete stub;  // the process's one stub goes with its core
    } else {
        delete mODIManager;
        delete mPropertyProxy;
        delete mAgent;
        delete mProxy8900;
        delete mProxy8000;
        delete mLocalityManager;
        delete mHandleRecord;
        delete mLinkConduitSource;
    }
    ZURDiagHookShutdown();
}

ZURResult ZURCore::Register() {
    // The process id fills the first four bytes and the locale text follows in the remaining 64,
    // padded with zeros.
    std::uint8_t payload[68] = {};
    const auto pid = static_cast<std::uint32_t>(getpid());
    std::memcpy(payload, &pid, 4);
    std::memcpy(payload + 4, mLocale, strnlen(mLocale, sizeof mLocale - 1));
    ZURIPCBlock* reply = nullptr;
    // Sent under handle 0, since the core gets its own handle only from this reply.
    const ZURResult result = Request(0, ZURIPCCommand_CoreRegister, payload, sizeof payload, &reply);
    if (!ZURFailed(result) && reply) mCoreHandle = reply->mHandle;
    delete reply;
    return result;
}

ZURLocalityManager* ZURCore::GetLocalityManager() {
    if (!mLocalityManager) return nullptr;
    // The handle is refreshed from the daemon on each call. If the request fails, the proxy is
    // still returned with the handle it had.
    ZURIPCBlock* reply = nullptr;
    if (!ZURFailed(Request(mCoreHandle, ZURIPCCommand_CoreGetLocalityManager, nullptr, 0, &reply)) && reply)
        mLocalityManager->SetHandle(reply->GetFirstWord());
    delete reply;
    return mLocalityManager;
}

ZURHandleRecord* ZURCore::GetLinkConduitSource() {
    if (!mLinkConduitSource) return nullptr;
    ZURIPCBlock* reply = nullptr;
    if (!ZURFailed(Request(mCoreHandle, ZURIPCCommand_CoreGetLinkConduitSource, nullptr, 0, &reply)) && reply)
        mLinkConduitSource->Set(reply->GetFirstWord());
    delete reply;
    return mLinkConduitSource;
}

ZURCore* ZURCore::Instantiate(const char* daemonPath, std::uint32_t a, std::uint32_t b, const char* locale,
                              ZURResult* result, std::uint32_t flags) {
    // Without a place for the result, the plain form of the adapter check is used, the one
    // selected by bit 1.
    if (!result) flags |= 2;
    ZURCore* core = nullptr;
    ZURCore* failed = nullptr;
    {
        // Creation happens under the lock, so two threads cannot both find g_core null and build a
        // core each.
        ZURLock lock(&CoreLock());
        core = g_core ? g_core : new ZURCore(daemonPath, a, b, locale);
        if (core->mCoreHandle != 0) {
            // Each successful call adds a reference that one Release must give back. Two calls
            // bring the count to 2; the first Release only lowers it to 1, and the second destroys
            // the core.
            g_coreReferences.fetch_add(1);
        } else {
            if (g_core == core) g_core = nullptr;
            failed = core;
            core = nullptr;
        }
    }
    // Outside the core lock: its stub takes the link-conduit lock as it goes.
    delete failed;
    // Bit 0 of flags skips the adapter check, and *result is written only when the check runs.
    if (core && (flags & 1) == 0) {
        ZURIPCBlock* reply = nullptr;
        ZURResult check = Request(0, (flags & 2) ? ZURIPCCommand_CoreAdapterCheck : ZURIPCCommand_CoreAdapterCheckResult,
                                  nullptr, 0, &reply);
        if (!ZURFailed(check)) check = reply ? reply->GetResult() : ZURResult_GeneralError;
        delete reply;
        if (ZURFailed(check)) {
            ZURLOG(DiagWarning, "ZURCore::Instantiate", "Adapter check failed!");
            // Gives back just the reference taken above, so a core that other callers hold
            // survives the failed check.
            core->Release();
            core = nullptr;
        }
        if (result) *result = check;
    }
    return core;
}

void ZURCore::Release() {
    {
        ZURLock lock(&CoreLock());
        // Stops a surplus call from wrapping the unsigned count below zero.
        if (g_coreReferences.load() == 0) return;
        if (g_coreReferences.fetch_sub(1) - 1 != 0) return;
        // Cleared while the lock is held, so Current and Instantiate cannot hand out this core
        // once its destruction is decided.
        if (g_core == this) g_core = nullptr;
    }
    // Parks the stub conduit so that it is freed with the IPC stub. This waits until the core lock
    // is released, because taking the link-conduit lock inside it would reverse the lock order.
    UntrackStubLinkConduitAndNULL(__LINE__);
    delete this;
}
