/*
 * Carries requests to the daemon and matches its answers to the waiting threads by sequence
 * number. A request claims a slot, sends its block and waits. The session's reader thread receives
 * blocks, hands replies to their slots, calls link and enumeration callbacks itself, and queues
 * conduit and notify messages for two handler threads. Functions the daemon may call back are
 * known to it by tokens, looked up in a process-wide table. The stub's connect starts the reader
 * before its first request, and its destructor wakes waiting requests, stops the session and only
 * then deletes the protocol that both use.
 */
#include "conninfo/Zur/Daemon/zurIPCStub.h"

#include <unistd.h>

#include <cstring>
#include <map>
#include <new>
#include <shared_mutex>
#include <thread>

#include "conninfo/Zur/Daemon/Win32/zurIPCProtocolWin32.h"
#include "conninfo/Zur/Daemon/zurCore.h"
#include "conninfo/Zur/Daemon/zurIPCBlock.h"
#include "conninfo/Zur/Source/Features/AutoDetection/ZURDeviceList.h"

namespace {

// The current stub; requests hold the lock shared while they use it, so that it is not
// destroyed under them.
std::shared_mutex g_stubLock;
// Written under the exclusive lock: set once the protocol is open, and cleared by the destructor
// if it still names that stub.
ZURIPCStub* g_currentStub = nullptr;

// Process-wide, so a later stub starts with what an earlier one left here. Connect clears bit 0
// when the daemon's answer lacks it, and all bits when the feature request fails.
std::atomic<std::uint32_t> g_clientFeatures{1};
std::atomic<std::uint32_t> g_replyDelay{0};

// The function is stored under a neutral pointer type and must be cast back to its real signature
// before it is called. The kind records which signature that is, so a lookup under another kind
// has to fail.
struct CallbackEntry {
    ZURCallbackKind kind;
    void (*function)();
    bool sent;
};
std::mutex g_callbackLock;
// Callers hold g_callbackLock. The map is allocated once and not deleted, so threads still running
// while static objects are destroyed can go on using it.
std::map<std::uint32_t, CallbackEntry>& Callbacks() {
    static auto* table = new std::map<std::uint32_t, CallbackEntry>;
    return *table;
}
std::uint32_t g_nextToken = 0x00C0FFEE;

// Counts ZURIPCNotifyThread objects from construction to destruction, not just while their
// function runs.
std::atomic<int> g_notifyThreads{0};
// How long a requester looks for its reply before it sleeps (about 0.7 us a look).
constexpr int kReplySpins = 200;
constexpr int kMaxNotifyThreads = 16;

}  // namespace

// Registering the same function under the same kind again gives the same token, so repeated
// requests do not grow the table. A null function gives 0, which therefore has to stay unused as a
// real token.
std::uint32_t ZURCallbackToken(ZURCallbackKind kind, void (*function)()) {
    if (!function) return 0;
    std::lock_guard<std::mutex> lock(g_callbackLock);
    for (const auto& [token, entry] : Callbacks())
        if (entry.function == function && entry.kind == kind) return token;
    std::uint32_t token;
    do {
        // The first token is 0x00C0FFEF, since the counter is raised before use. After a wrap the
        // loop steps over 0 and over tokens still in the table.
        token = ++g_nextToken;
    } while (token == 0 || Callbacks().count(token));
    Callbacks()[token] = {kind, function, false};
    return token;
}

void ZURCallbackSent(std::uint32_t token) {
    std::lock_guard<std::mutex> lock(g_callbackLock);
    if (auto it = Callbacks().find(token); it != Callbacks().end()) it->second.sent = true;
}

// The lock is released before the caller runs the function, so a callback may itself register
// tokens without blocking on g_callbackLock.
void (*ZURCallbackLookup(ZURCallbackKind kind, std::uint32_t token))() {
    std::lock_guard<std::mutex> lock(g_callbackLock);
    auto it = Callbacks().find(token);
    if (it == Callbacks().end() || !it->second.sent || it->second.kind != kind) return nullptr;
    return it->second.function;
}

std::uint32_t ZURGetClientFeatures() { return g_clientFeatures.load(); }
void ZURSetClientFeatures(std::uint32_t features) { g_clientFeatures.store(features); }
void ZURIPCSetReplyDelayForTest(std::uint32_t ms) { g_replyDelay.store(ms); }

// --- records -------------------------------------------------------------------------------

ZURIPCCallbackRecord::ZURIPCCallbackRecord(const std::uint8_t* data, std::uint32_t length) {
    // With empty input or a failed allocation the record keeps a null mData and length 0. Code
    // that queues records must test for this, because the handler threads take a record without
    // data as the order to stop.
    if (data && length) {
        mData = new (std::nothrow) std::uint8_t[length];
        if (mData) {
            std::memcpy(mData, data, length);
            mLength = length;
        }
    }
}
ZURIPCCallbackRecord::~ZURIPCCallbackRecord() { delete[] mData; }
std::uint32_t ZURIPCCallbackRecord::Word(std::uint32_t n) const {
    std::uint32_t v = 0;
    // The sum is done in 64 bits because 4 * n could wrap in 32: n = 0x40000000 would give 0 and
    // pass the test. With 16 bytes, word 3 ends at 16 and is read, while word 4 would end at 20
    // and yields 0.
    if (mData && static_cast<std::uint64_t>(n) * 4 + 4 <= mLength) std::memcpy(&v, mData + 4 * n, 4);
    return v;
}

// --- the stub ------------------------------------------------------------------------------

ZURIPCStub* ZURGetCurrentStub() {
    // The lock covers reading the pointer, not what the caller does with it afterwards.
    std::shared_lock<std::shared_mutex> lock(g_stubLock);
    return g_currentStub;
}

// The shared lock is held for the whole wait, possibly timeoutMs long. Requests do not block each
// other this way, but the destructor's exclusive lock waits until they have all returned.
ZURResult StubRequestResponse(ZURIPCBlock* request, ZURIPCBlock** reply, std::uint32_t timeoutMs) {
    std::shared_lock<std::shared_mutex> lock(g_stubLock);
    if (!g_currentStub) return ZURResult_NoStub;
    return g_currentStub->RequestResponse(request, reply, timeoutMs);
}

namespace {
void StubDeathCallback(std::uint32_t event, void* context) {
    if (event == 1 && context) static_cast<ZURIPCStub*>(context)->OnDaemonDeath();
}
}  // namespace

// A constructor cannot return the result, so it is kept for GetConnectResult. The object exists
// even when connecting failed, and its destructor then copes with a missing session.
ZURIPCStub::ZURIPCStub(const char* daemonPath, std::uint32_t a, std::uint32_t b) {
    mConnectResult = Connect(daemonPath, a, b);
}

// The order matters. New requests are refused and waiting ones woken first, since they may hold
// g_stubLock shared and the exclusive lock below would otherwise wait out their time-outs. The
// session goes before the protocol because its reader receives through it.
ZURIPCStub::~ZURIPCStub() {
    mClosing.store(1);
    AbortPending(ZURResult_OperationCancelled);
    if (mSession) {
        // The protocol's close ends the reader's wait at once; it is never deleted running.
        mSession->Cancel(2000);
        while (mSession->IsRunning()) mSession->Cancel(1000);
        delete mSession;
        mSession = nullptr;
    }
    {
        std::unique_lock<std::shared_mutex> lock(g_stubLock);
        if (g_currentStub == this) g_currentStub = nullptr;
    }
    if (mProtocol) {
        // The callback's context is this stub, so it is detached before the stub's memory goes.
        mProtocol->SetDeathCallback(nullptr, nullptr);
        delete mProtocol;
        mProtocol = nullptr;
    }
    ZURDeleteStubLinkConduits();
}

// The result is that of opening the protocol or, once that succeeds, of the process id request. A
// failed feature request just switches the optional features off.
ZURResult ZURIPCStub::Connect(const char* daemonPath, std::uint32_t a, std::uint32_t b) {
    mDead.store(0);
    mProtocol = new ZURIPCProtocol;
    ZURResult result = mProtocol->Open(daemonPath, a, b);
    if (ZURFailed(result)) return result;
    {
        std::unique_lock<std::shared_mutex> lock(g_stubLock);
        g_currentStub = this;
    }
    // Tells that the protocol was opened, and stays true after the daemon dies; IsDead reports
    // that.
    mConnected = true;
    mSession = new ZURIPCSession(this, mProtocol);
    // Replies are delivered by the reader thread alone. It has to run before the first request, or
    // that request would wait out its full 200000 ms.
    mSession->Run();

    ZURIPCBlock features(0, ZURIPCCommand_CoreFeatures);
    features.AddWord(ZURGetClientFeatures());
    ZURIPCBlock* reply = nullptr;
    if (!ZURFailed(RequestResponse(&features, &reply, ZURRequestTimeoutMs)) && reply) {
        const std::uint32_t daemonFeatures = reply->GetFirstWord();
        mProtocol->SetDaemonFeatures(daemonFeatures);
        if ((daemonFeatures & 1) == 0) ZURSetClientFeatures(ZURGetClientFeatures() & ~1u);
    } else {
        ZURSetClientFeatures(0);
    }
    delete reply;
    // RequestResponse returns without touching the pointer when the stub is already dead. Without
    // this reset the second delete below would then free the first reply again.
    reply = nullptr;

    ZURIPCBlock ids(0, ZURIPCCommand_CoreProcessIds);
    ids.AddWord(static_cast<std::uint32_t>(getpid()));
    result = RequestResponse(&ids, &reply, ZURRequestTimeoutMs);
    // The first word starts as 1 so that an answer without it cannot pass for the 0 that means
    // success. The second word is the process to watch.
    std::uint32_t w0 = 1, w1 = 0;
    if (!ZURFailed(result) && reply && reply->GetPayloadLength() >= 8 && reply->GetWord(0, &w0) && w0 == 0 &&
        reply->GetWord(1, &w1)) {
        mProtocol->WatchDaemon(static_cast<pid_t>(w1));
        mProtocol->SetDeathCallback(&StubDeathCallback, this);
    }
    delete reply;
    return result;
}

// Several threads may call this at once, each with its own slot. The caller keeps the request and
// owns *reply, which it must delete even on failure: an abort can overwrite the result of a slot
// that already holds a reply. A null reply pointer means the answer is discarded. No free slot in
// time gives ZURResult_ObjectBusy, no answer in time ZURResult_GeneralError.
ZURResult ZURIPCStub::RequestResponse(ZURIPCBlock* request, ZURIPCBlock** reply, std::uint32_t timeoutMs) {
    if (mDead.load()) {
        ZURLOG(DiagWarning, "ZURIPCStub::RequestResponse", "ZURIPCStub::RequestResponse(%8X, %8X): daemon is already dead",
               request->mHandle, request->mCommand);
        return ZURResult_DaemonUnavailable;
    }
    if (reply) *reply = nullptr;
    if (mClosing.load()) return ZURResult_OperationCancelled;
    ZURStopwatch stopwatch;
    // A free slot: with all 64 taken, wait for one within the time-out.
    ZURIPCRequestSlot* slot = nullptr;
    {
        std::unique_lock<std::mutex> lock(mFreeLock);
        if (!mFree.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return mInUse < ZURRequestSlots; }))
            return ZUR_REPORT(ZURResult_ObjectBusy, "No free request slot");
        ++mInUse;
    }
    for (auto& s : mSlots) {
        std::uint32_t expected = 0;
        // The exchange lets one thread win a free slot even when several scan the array together.
        if (s.claim.compare_exchange_strong(expected, 1)) {
            slot = &s;
            break;
        }
    }
    {
        std::lock_guard<std::mutex> lock(slot->lock);
        // The slot must be ready before the send, because the reply can arrive before Send returns
        // and DeliverReply finds the slot by this number. A sequence of 0 marks a slot that waits
        // for nothing.
        slot->sequence = request->mSequence;
        slot->signalled = false;
        delete slot->reply;  // a reply that came after its requester gave up
        slot->reply = nullptr;
        slot->result = 0;
    }
    ZURResult result = request->Send(mProtocol);
    // A request sent while the connection goes (the daemon died, or its rings were closed
    // under it) fails as every waiting one does.
    if (ZURFailed(result) && !mClosing.load() &&
        (result == ZURResult_OperationCancelled || mDead.load() || !mProtocol->IsRemoteAlive()))
        result = ZURResult_DaemonUnavailable;
    if (!ZURFailed(result)) {
        // A reply usually follows within microseconds: it is taken without falling asleep, since
        // waking a sleeping thread costs more than the whole round trip.
        // On a busy machine a look can take long: the request's own time limit ends the looking.
        for (int spin = 0; spin < kReplySpins && !slot->signalled.load(std::memory_order_acquire); ++spin) {
            if (stopwatch.GetElapsedMs() >= timeoutMs) break;
            std::this_thread::yield();
        }
        // Time spent waiting for a slot, sending and looking counts against the limit: with 1000
        // ms allowed and 300 used, 700 remain. Past the limit the wait is 0 instead of a wrapped
        // huge value, and wait_for still tests the flag once, so a reply already there is taken.
        const std::uint32_t elapsed = stopwatch.GetElapsedMs();
        std::unique_lock<std::mutex> lock(slot->lock);
        const bool answered = slot->ready.wait_for(lock, std::chrono::milliseconds(timeoutMs > elapsed ? timeoutMs - elapsed : 0),
                                                   [slot] { return slot->signalled.load(); });
        if (answered) {
            if (reply)
                *reply = slot->reply;
            else
                delete slot->reply;
            // The block now belongs to the caller or is deleted; clearing the pointer keeps the
            // cleanup below from freeing it again.
            slot->reply = nullptr;
            result = slot->result;
        } else {
            result = ZURResult_GeneralError;
        }
        // Done under the slot's lock: from here DeliverReply refuses a late reply, and the reader
        // deletes it.
        slot->sequence = 0;
        delete slot->reply;
        slot->reply = nullptr;
    }
    // The claim is dropped before the count. The other way round, a waiting thread could be let in
    // while all 64 slots were still claimed.
    slot->claim.store(0);
    {
        std::lock_guard<std::mutex> lock(mFreeLock);
        --mInUse;
    }
    mFree.notify_one();
    const std::uint32_t took = stopwatch.GetElapsedMs();
    if (took > 10000)
        ZURLOG(DiagWarning, "ZURIPCStub::RequestResponse", "Command 0x%x took %d ms to execute", request->mCommand,
               static_cast<int>(took));
    if (ZURFailed(result))
        ZURLOG_CODE(DiagResult, "ZURIPCStub::RequestResponse", result, "ZURIPCStub::RequestResponse(%8X, %8X): failed, result = %8X",
                    request->mHandle, request->mCommand, result);
    return result;
}

// On true the slot owns the block; on false it stays with the reader. A second reply with the same
// sequence number is refused while the first is still in the slot.
bool ZURIPCStub::DeliverReply(ZURIPCBlock* block) {
    for (auto& slot : mSlots) {
        if (slot.claim.load() == 0) continue;
        std::unique_lock<std::mutex> lock(slot.lock);
        // The claim is tested again because the requester may have left between the first look and
        // taking the lock.
        if (slot.claim.load() == 0 || slot.sequence != block->mSequence || slot.sequence == 0 || slot.reply) continue;
        slot.reply = block;
        slot.result = 0;
        // Set under the lock so that the requester cannot miss it between testing the flag and
        // falling asleep. It comes after reply and result, which the requester reads once it holds
        // the lock.
        slot.signalled = true;
        // Unlocking first lets the woken requester take the lock at once. Should the slot have a
        // new owner by then, the stray wake-up does no harm, as the wait tests the flag again.
        lock.unlock();
        slot.ready.notify_one();
        return true;
    }
    return false;
}

// Wakes the waiting requests with the given result. A reply already in a slot is left there for
// its requester.
void ZURIPCStub::AbortPending(ZURResult result) {
    for (auto& slot : mSlots) {
        if (slot.claim.load() == 0) continue;
        std::unique_lock<std::mutex> lock(slot.lock);
        if (slot.claim.load() == 0 || slot.sequence == 0) continue;
        slot.result = result;
        slot.signalled = true;
        lock.unlock();
        slot.ready.notify_one();
    }
}

void ZURIPCStub::OnReaderEnded() {
    // Without a reader no reply arrives: waiting requests wake now rather than at their
    // time-out, and later ones fail at once.
    mDead.store(1);
    AbortPending(ZURResult_DaemonUnavailable);
}

void ZURIPCStub::OnDaemonDeath() {
    // The flag goes up before the abort. In the reverse order a request could start between the
    // two steps and wait for a reply that cannot come.
    mDead.store(1);
    AbortPending(ZURResult_DaemonUnavailable);
    TrackStubLinkConduitAndNULL(__LINE__);
}

// --- the handler threads -------------------------------------------------------------------

namespace {

// Passes conduit records on, in the order they were queued, away from the reader thread. A record
// that the link conduit accepts is no longer owned here; a refused one is deleted.
class ZURIPCCallbackHandler final : public ZURThread {
public:
    explicit ZURIPCCallbackHandler(ZURQueue* queue) : mQueue(queue) {}
    ZURResult RequestStop() override {
        // The flag is set before the wake, because the thread sleeps in Pop without a limit and
        // looks at the flag when Pop returns.
        mStop.store(1);
        mQueue->Wake();
        return 0;
    }
    ZURResult ThreadMain() override {
        while (!mStop.load()) {
            auto* record = static_cast<ZURIPCCallbackRecord*>(mQueue->Pop(0xFFFFFFFFu));
            // Woken without a record: go back and look at the stop flag.
            if (!record) continue;
            if (!record->mData) {
                mStop.store(1);
                delete record;
                break;
            }
            if (!ZURLinkConduitDeliverCallback(record)) delete record;
        }
        return 0;
    }

private:
    ZURQueue* mQueue;
    std::atomic<std::uint32_t> mStop{0};
};

// Runs one notify function on a thread of its own. It works on a copy, since the handler deletes
// the original record as soon as Handle returns.
class ZURIPCNotifyThread final : public ZURThread {
public:
    ZURIPCNotifyThread(ZURNotifyThreadCallback function, const ZURIPCCallbackRecord& record)
        : mFunction(function), mCopy(record.mData, record.mLength) {
        g_notifyThreads.fetch_add(1);
    }
    ~ZURIPCNotifyThread() override { g_notifyThreads.fetch_sub(1); }
    // The function cannot be interrupted, so the thread ends when the function returns.
    ZURResult RequestStop() override { return 0; }
    ZURResult ThreadMain() override {
        // The first 16 bytes are four words, of which word 3 is passed as the value. A 20-byte
        // record gives a pointer to its last 4 bytes, a 16-byte one gives null. The pointer is
        // valid as long as this thread object.
        const std::uint8_t* data = mCopy.mLength > 16 ? mCopy.mData + 16 : nullptr;
        mFunction(data, mCopy.Word(3), 0);
        return 0;
    }

private:
    ZURNotifyThreadCallback mFunction;
    ZURIPCCallbackRecord mCopy;
};

// Runs notify callbacks one after another away from the reader, so a callback may send a request
// and still get its reply. A slow one delays the notifications queued behind it.
class ZURIPCNotifyCallbackHandler final : public ZURThread {
public:
    explicit ZURIPCNotifyCallbackHandler(ZURQueue* queue) : mQueue(queue) {}
    ZURResult RequestStop() override {
        mStop.store(1);
        mQueue->Wake();
        return 0;
    }
    ZURResult ThreadMain() override {
        while (!mStop.load()) {
            auto* record = static_cast<ZURIPCNotifyRecord*>(mQueue->Pop(0xFFFFFFFFu));
            if (!record) continue;
            // A zero token also means stop. DispatchNotifyCallback drops such messages before the
            // queue, so a message from the daemon does not end this thread.
            if (!record->mData || record->Word(0) == 0) {
                mStop.store(1);
                delete record;
                break;
            }
            Handle(*record);
            delete record;
        }
        return 0;
    }

private:
    // The record holds token, context, type and value in words 0 to 3, then the data. Types 13 and
    // 14 are handled without a callback lookup.
    static void Handle(const ZURIPCNotifyRecord& record) {
        const std::uint32_t type = record.Word(2);
        const std::uint32_t token = record.Word(0);
        if (type == 13) {
            ZURNotifyAttachLinkConduit();
            return;
        }
        if (type == 14) {
            ZURNotifyDetachLinkConduit();
            return;
        }
        // There is no return here: after the drop, the callback registered for the token is still
        // told of type 21.
        if (type == 21) DropStubLinkConduit(__LINE__);
        if (type == 23) {
            auto function = reinterpret_cast<ZURNotifyThreadCallback>(ZURCallbackLookup(ZURCallbackKind::NotifyThread, token));
            if (!function) return;
            // With 16 thread objects alive, the next notification is dropped rather than queued.
            if (g_notifyThreads.load() >= kMaxNotifyThreads) {
                ZURLOG(DiagWarning, "ZURIPCNotifyCallbackHandler::ThreadMain", "Too many notify threads, notify dropped");
                return;
            }
            auto* thread = new (std::nothrow) ZURIPCNotifyThread(function, record);
            if (thread) ZURReapThread(thread);
            return;
        }
        auto function = reinterpret_cast<ZURNotifyCallback>(ZURCallbackLookup(ZURCallbackKind::Notify, token));
        if (!function) return;
        const std::uint8_t* data = record.mLength > 16 ? record.mData + 16 : nullptr;
        function(type, data, record.Word(3), record.Word(1));
    }

    ZURQueue* mQueue;
    std::atomic<std::uint32_t> mStop{0};
};

}  // namespace

// --- the reader ----------------------------------------------------------------------------

ZURIPCSession::ZURIPCSession(ZURIPCStub* stub, ZURIPCProtocol* protocol)
    : ZURThread(new ZURThreadArgs(2 * sizeof(void*))), mStub(stub), mProtocol(protocol) {
    // Both handlers run before the reader does, since the reader starts when the stub calls Run on
    // the finished session. The queues are members and already constructed at this point.
    mCallbackHandler = new ZURIPCCallbackHandler(&mCallbackQueue);
    mNotifyHandler = new ZURIPCNotifyCallbackHandler(&mNotifyQueue);
    mCallbackHandler->Run();
    mNotifyHandler->Run();
}

ZURIPCSession::~ZURIPCSession() {
    // The handlers use the queues through pointers, so both must have ended before the queues are
    // emptied and destroyed. Records still queued are deleted undelivered.
    for (ZURThread* handler : {mCallbackHandler, mNotifyHandler}) {
        handler->Cancel(100);
        while (handler->IsRunning()) handler->Cancel(100);
        delete handler;
    }
    while (ZURQueueItem* item = mCallbackQueue.Pop(0)) delete item;
    while (ZURQueueItem* item = mNotifyQueue.Pop(0)) delete item;
}

ZURResult ZURIPCSession::RequestStop() {
    // The reader has no stop flag; it leaves its loop when Receive fails, which closing the
    // protocol brings about.
    mProtocol->Close();
    mCallbackHandler->Cancel(100);
    mNotifyHandler->Cancel(100);
    return 0;
}

void ZURIPCSession::DispatchNotifyCallback(ZURIPCBlock* block) {
    std::uint32_t function = 0;
    if (!block->GetWord(0, &function) || function == 0) {
        ZURLOG(DiagWarning, "ZURIPCSession::DispatchNotifyCallback",
               "ZURIPCCommand_LocalityMgrNotifyCallback received from IPC but no callback to forward it to");
        return;
    }
    // The payload is copied because the reader deletes the block once Dispatch returns.
    auto* record = new (std::nothrow) ZURIPCNotifyRecord(block->GetPayload(), block->GetPayloadLength());
    if (record && record->mData)
        mNotifyQueue.Push(record);
    else
        delete record;
}

void ZURIPCSession::Dispatch(ZURIPCBlock* block, bool* keep) {
    *keep = false;
    switch (block->mCommand) {
        case ZURIPCCommand_LinkCallback: {
            std::uint32_t w[7];
            bool complete = true;
            // GetWord stands first so that it runs for every index. A message with fewer than
            // seven words is dropped, and unset entries of w are not used.
            for (std::uint32_t i = 0; i < 7; ++i) complete = block->GetWord(i, &w[i]) && complete;
            if (!complete) return;
            auto function = reinterpret_cast<ZURLinkCallback>(ZURCallbackLookup(ZURCallbackKind::Link, w[6]));
            // This runs on the reader thread. Until it returns no reply is received, so a request
            // made from inside the callback would wait for its time-out.
            if (function) function(w[0], w[1], w[2], w[3], w[4], w[5]);
            return;
        }
        case ZURIPCCommand_AutoDetectEnumCallback: {
            std::uint32_t w[4];
            bool complete = true;
            for (std::uint32_t i = 0; i < 4; ++i) complete = block->GetWord(i, &w[i]) && complete;
            if (!complete) return;
            ZURDeviceList list;
            // The four words read above take up 16 bytes, so the subtraction cannot wrap: a
            // 40-byte payload leaves 24 bytes for the list. The list is a local, valid for the
            // callback just during the call.
            list.UnHeapify(block->GetPayload() + 16, block->GetPayloadLength() - 16);
            auto function = reinterpret_cast<ZUREnumCallback>(ZURCallbackLookup(ZURCallbackKind::Enum, w[0]));
            if (function)
                function(&list, w[1], w[2], w[3]);
            else
                ZURLOG(DiagWarning, "ZURIPCSession::Dispatch",
                       "ZURIPCCommand_AutoDetectEnumCallback callback received from IPC but no callback to forward it to");
            return;
        }
        case ZURIPCCommand_LocalityMgrNotifyCallback:
            DispatchNotifyCallback(block);
            return;
        case ZURIPCCommand_ConduitCallback:
            if (block->GetPayloadLength() > 0) {
                auto* record = new (std::nothrow) ZURIPCCallbackRecord(block->GetPayload(), block->GetPayloadLength());
                if (record && record->mData)
                    mCallbackQueue.Push(record);
                else
                    delete record;
            }
            return;
        // Any other command counts as a reply and is matched by its sequence number alone. If no
        // request takes it, keep stays false and the reader deletes it.
        default:
            if (const std::uint32_t delay = g_replyDelay.load()) ZURSleep(delay);
            *keep = mStub->DeliverReply(block);
            return;
    }
}

ZURResult ZURIPCSession::ThreadMain() {
    for (;;) {
        // A new block for every message, because a delivered reply leaves with its requester.
        auto* block = new (std::nothrow) ZURIPCBlock(0, ZURIPCCommand_ReceivePlaceholder);
        if (!block) return 0;
        if (ZURFailed(block->Receive(mProtocol))) {
            delete block;
            // The connection is over; the daemon learns it from the closed rings and the entry.
            mProtocol->Close();
            mStub->OnReaderEnded();
            return 0;
        }
        bool keep = false;
        Dispatch(block, &keep);
        if (!keep) delete block;
    }
}
