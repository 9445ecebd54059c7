#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "conninfo/Zur/Source/Core/Win32/zurThreadWin32.h"
#include "conninfo/Zur/Source/Core/zurQueue.h"
#include "conninfo/Zur/Source/Core/zurResult.h"

class ZURIPCBlock;
class ZURIPCProtocol;
class ZURDeviceList;

// Commands of the core and the messages the daemon sends on its own.
inline constexpr std::uint32_t ZURIPCCommand_CoreRegister = 0x11000000;
inline constexpr std::uint32_t ZURIPCCommand_CoreUnregister = 0x11000001;
inline constexpr std::uint32_t ZURIPCCommand_CoreGetLocalityManager = 0x11000002;
inline constexpr std::uint32_t ZURIPCCommand_CoreGetLinkConduitSource = 0x11000004;
inline constexpr std::uint32_t ZURIPCCommand_CoreFeatures = 0x11000006;
inline constexpr std::uint32_t ZURIPCCommand_CoreAdapterCheck = 0x11000007;
inline constexpr std::uint32_t ZURIPCCommand_CoreProcessIds = 0x11000008;
inline constexpr std::uint32_t ZURIPCCommand_CoreAdapterCheckResult = 0x11000019;
inline constexpr std::uint32_t ZURIPCCommand_LinkCallback = 0x01008005;
inline constexpr std::uint32_t ZURIPCCommand_AutoDetectEnumCallback = 0x01008405;
inline constexpr std::uint32_t ZURIPCCommand_LocalityMgrNotifyCallback = 0x01009A02;
inline constexpr std::uint32_t ZURIPCCommand_ConduitCallback = 0x0200000E;

inline constexpr std::uint32_t ZURRequestTimeoutMs = 200000;
inline constexpr std::uint32_t ZURRequestSlots = 64;

// Functions that the daemon may call back. A function travels as a 32-bit token; the daemon
// can have a function called only when this process sent its token (as a callback value of a
// request), and only with the signature it was registered with.
using ZURLinkCallback = void (*)(std::uint32_t conduit, std::uint32_t box, std::uint32_t value, std::uint32_t code,
                                 std::uint32_t value2, std::uint32_t context);
using ZUREnumCallback = void (*)(ZURDeviceList* list, std::uint32_t a, std::uint32_t b, std::uint32_t c);
using ZURNotifyCallback = void (*)(std::uint32_t type, const std::uint8_t* data, std::uint32_t value,
                                   std::uint32_t context);
using ZURNotifyThreadCallback = void (*)(const std::uint8_t* data, std::uint32_t value, std::uint32_t zero);
enum class ZURCallbackKind { Link, Enum, Notify, NotifyThread };

std::uint32_t ZURCallbackToken(ZURCallbackKind kind, void (*function)());
template <typename F>
std::uint32_t ZURCallbackTokenOf(ZURCallbackKind kind, F function) {
    return ZURCallbackToken(kind, reinterpret_cast<void (*)()>(function));
}
// Marks the token as sent to the daemon: from now on the daemon may name it.
void ZURCallbackSent(std::uint32_t token);
// The function of a sent token of that kind, or null.
void (*ZURCallbackLookup(ZURCallbackKind kind, std::uint32_t token))();

// Bit 0: data records with code 3 go to their link conduit.
std::uint32_t ZURGetClientFeatures();
void ZURSetClientFeatures(std::uint32_t features);

// One outstanding request. Its manual event is the signalled flag with a condition of the slot's
// own: the reader wakes exactly the requester it answers, and no two requests ever share a lock.
struct ZURIPCRequestSlot {
    std::atomic<std::uint32_t> claim{0};
    std::uint32_t sequence = 0;
    std::atomic<bool> signalled{false};
    std::condition_variable ready;
    ZURIPCBlock* reply = nullptr;
    ZURResult result = 0;
    std::mutex lock;  // guards sequence, signalled, reply and result between the reader and the requester
};

class ZURIPCSession;

// Sends requests to the daemon and waits for the replies that carry their sequence numbers.
class ZURIPCStub {
public:
    ZURIPCStub(const char* daemonPath, std::uint32_t a, std::uint32_t b);
    virtual ~ZURIPCStub();
    ZURIPCStub(const ZURIPCStub&) = delete;
    ZURIPCStub& operator=(const ZURIPCStub&) = delete;

    ZURResult RequestResponse(ZURIPCBlock* request, ZURIPCBlock** reply, std::uint32_t timeoutMs);
    void AbortPending(ZURResult result);
    ZURResult Connect(const char* daemonPath, std::uint32_t a, std::uint32_t b);
    void OnDaemonDeath();
    // The reader has ended: no reply will come any more.
    void OnReaderEnded();
    // The reader hands a reply over; false when no request waits for it.
    bool DeliverReply(ZURIPCBlock* block);

    bool IsConnected() const { return mConnected; }
    bool IsDead() const { return mDead.load() != 0; }
    ZURIPCProtocol* GetProtocol() const { return mProtocol; }
    ZURResult GetConnectResult() const { return mConnectResult; }

private:
    ZURIPCRequestSlot mSlots[ZURRequestSlots];
    ZURIPCProtocol* mProtocol = nullptr;
    ZURIPCSession* mSession = nullptr;
    std::atomic<std::uint32_t> mDead{0};
    std::atomic<std::uint32_t> mClosing{0};
    bool mConnected = false;
    ZURResult mConnectResult = ZURResult_GeneralError;
    std::mutex mFreeLock;
    std::condition_variable mFree;
    std::uint32_t mInUse = 0;
};

// The request through the current stub; ZURResult_NoStub (0x81008D01) without one.
ZURResult StubRequestResponse(ZURIPCBlock* request, ZURIPCBlock** reply, std::uint32_t timeoutMs);
ZURIPCStub* ZURGetCurrentStub();

// A copied message payload waiting for a handler thread.
class ZURIPCCallbackRecord : public ZURQueueItem {
public:
    ZURIPCCallbackRecord(const std::uint8_t* data, std::uint32_t length);
    ~ZURIPCCallbackRecord() override;
    std::uint8_t* mData = nullptr;
    std::uint32_t mLength = 0;
    std::uint32_t Word(std::uint32_t n) const;
};
class ZURIPCNotifyRecord : public ZURIPCCallbackRecord {
public:
    using ZURIPCCallbackRecord::ZURIPCCallbackRecord;
};

// Receives every block of the connection: replies go to their requesters, callback and notify
// messages to two handler threads.
class ZURIPCSession : public ZURThread {
public:
    ZURIPCSession(ZURIPCStub* stub, ZURIPCProtocol* protocol);
    ~ZURIPCSession() override;
    ZURResult RequestStop() override;
    ZURResult ThreadMain() override;

private:
    void Dispatch(ZURIPCBlock* block, bool* keep);
    void DispatchNotifyCallback(ZURIPCBlock* block);

    ZURIPCStub* mStub;
    ZURIPCProtocol* mProtocol;
    ZURThread* mCallbackHandler;
    ZURQueue mCallbackQueue;
    ZURThread* mNotifyHandler;
    ZURQueue mNotifyQueue;
};

// Tests hold the reader back before it dispatches a reply (to make replies late).
void ZURIPCSetReplyDelayForTest(std::uint32_t ms);
