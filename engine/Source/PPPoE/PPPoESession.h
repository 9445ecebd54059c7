#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "PPPoE/PPPoEDriverInterface.h"
#include "oxaThreadCommon.h"
#include "oxaTypes.h"

namespace pf {
class NamedMutex;
class NamedSharedMemory;
}  // namespace pf

// The packet driver that every session uses.
inline constexpr char PPPoEDriverName[] = "QEVPKTDE";

enum PPPoESessionState : std::int32_t {
    PPPOE_STATE_UNKNOWN = 0,
    PPPOE_STATE_SEND_PADI = 1,
    PPPOE_STATE_WAIT_PADO = 2,
    PPPOE_STATE_SEND_PADR = 3,
    PPPOE_STATE_WAIT_PADS = 4,
    PPPOE_STATE_PPP_SESSION = 5,
    PPPOE_STATE_SENT_PADT = 6,
    PPPOE_STATE_ERROR = 7,
    PPPOE_STATE_WAITING = 8,
};

// What the session hands its user: kind 0 with the PPP payload of a received session frame;
// kind 1 (no data) when the concentrator ended the session with a PADT. Called on the session
// thread; the data is valid only during the call.
using PPPoEDataCallback = void (*)(int kind, const void* data, int length, void* user);
inline constexpr int PPPoEDataKind_Payload = 0;
inline constexpr int PPPoEDataKind_Terminated = 1;

// Records handed out as byte blocks (properties of the PPPoE box).
struct PPPoESessionStats {
    std::uint32_t framesRead;          // on the chosen adapter
    std::uint32_t framesSent;          // on the chosen adapter
    std::uint32_t payloadsPassedUp;
    std::uint32_t framesIgnored;       // in the session state: not a session frame of ours
    std::uint32_t droppedNoBuffer;
    std::uint32_t droppedNoCallback;
};
static_assert(sizeof(PPPoESessionStats) == 24);
static_assert(offsetof(PPPoESessionStats, droppedNoCallback) == 20);

// The driver's four counters for the chosen adapter.
struct PPPoEDriverStats {
    std::uint32_t counters[4];
};
static_assert(sizeof(PPPoEDriverStats) == 16);

#pragma pack(push, 1)
struct PPPoEMiscInfo {
    std::uint8_t acMac[6];
    char acName[128];
    std::uint8_t reserved1;
    char errorText[64];
    std::uint8_t reserved2;
    char adapterDescription[128];
    char adapterDeviceName[256];
    std::uint8_t relaySessionId[12];
    std::uint8_t reserved3;
    OXAResult lastResult;
};
#pragma pack(pop)
static_assert(sizeof(PPPoEMiscInfo) == 601);
static_assert(offsetof(PPPoEMiscInfo, acName) == 6);
static_assert(offsetof(PPPoEMiscInfo, errorText) == 135);
static_assert(offsetof(PPPoEMiscInfo, adapterDescription) == 200);
static_assert(offsetof(PPPoEMiscInfo, adapterDeviceName) == 328);
static_assert(offsetof(PPPoEMiscInfo, relaySessionId) == 584);
static_assert(offsetof(PPPoEMiscInfo, lastResult) == 597);

class PPPoESessionCore;

// One adapter's part of the session: its buffers, threads and the events between them.
struct PPPoEControlBlock {
    PPPoESessionCore* owner;
    int adapterIndex;
    AdapterInstance* OpenInstance;
    std::uint8_t* pReadBuffer;
    std::atomic<std::uint32_t> bytesRead;
    std::uint8_t* pWriteBuffer;
    std::uint32_t writeLength;
    OXAThread* uiReadThread;
    OXAThread* uiWriteThread;
    OXAEvent* hReadStopEvent;
    OXAEvent* hWriteStopEvent;
    OXAEvent* hPacketToSendEvent;
    OXAEvent* hPacketSentEvent;
    OXAEvent* hPacketToReadEvent;
    OXAEvent* hPacketReadEvent;
    std::uint8_t* pPreFilledXmitFrame;

    // Set once both adapter threads exist, so that each finds the block complete.
    OXAEvent* hThreadsGoEvent;
    // Set by each adapter thread as its last act, so that nothing is freed under it.
    OXAEvent* hReadEndedEvent;
    OXAEvent* hWriteEndedEvent;
    std::atomic<bool> writeOk;     // the frame last handed to the write thread went out
    std::atomic<bool> raise;       // the adapter's threads are to run at the session's priority
    bool orphaned;                 // a thread of it did not end: the block is never freed
};

// What a session is made of. Its threads share it with the session object, so that a thread
// which does not end in time is let go with everything it uses still alive: the last of them to
// finish frees it.
class PPPoESessionCore : public std::enable_shared_from_this<PPPoESessionCore> {
public:
    explicit PPPoESessionCore(int pingOnly);
    virtual ~PPPoESessionCore();
    PPPoESessionCore(const PPPoESessionCore&) = delete;
    PPPoESessionCore& operator=(const PPPoESessionCore&) = delete;

    bool IsInitialised() const { return m_initialised != 0; }
    OXAResult GetLastResult();

    bool SetServiceName(const char* name, int length);
    void SetCallback(PPPoEDataCallback callback, void* user);

    bool StartSession();
    bool StopSession();
    bool SendDataDown(const void* data, int length);

    int GetState() const { return m_state.load(); }
    // The session id the concentrator gave (0 before its PADS).
    std::uint16_t GetSessionId() const { return m_sessionId; }

    // The records belong to this session; the caller copies them at once.
    PPPoESessionStats* GetSessionStats();
    PPPoESessionStats* ClearSessionStats();
    PPPoEDriverStats* GetDriverStats();
    PPPoEDriverStats* ResetDriverStats();
    PPPoEMiscInfo* GetMiscInfo();

    // The adapter table of the driver interface, or none.
    AdapterTable* GetAdapterTable() const { return m_adapterTable; }

    void ReleaseMutex(const char* line);

private:
    static OXAResult SessionThreadEntry(void* object, void* argument);
    static OXAResult ReadThreadEntry(void* object, void* argument);
    static OXAResult WriteThreadEntry(void* object, void* argument);
    void SessionThread();
    void AdapterReadThread(PPPoEControlBlock* block);
    void AdapterWriteThread(PPPoEControlBlock* block);

    bool SetUpAdapter(int k);
    void RunStateMachine();
    void StopAdapterThreads(PPPoEControlBlock* block, const char* context);
    void DisableUnusedThreads();
    bool SendPADI();
    bool SendPADR();
    enum class SendOutcome { Sent, NotSent, TimedOut, WaitFailed };
    SendOutcome SendFrame(PPPoEControlBlock* block, bool discovery, std::uint32_t timeoutMs);
    int CheckForReceivedPADO(int adapter);
    int CheckForReceivedPADS();
    void SendDataUp();
    void RunSessionState(PPPoEControlBlock* block);
    void PrefillSessionFrame();
    void SetState(int state);
    void PrintControlBlockInfo(const char* title);
    bool CheckControlBlock(PPPoEControlBlock* block);
    bool CreateControlBlockEvents(PPPoEControlBlock* block);
    void CloseControlBlockEvents(PPPoEControlBlock* block);
    PPPoEControlBlock* AllocateControlBlock(int index);
    void FreeControlBlock(PPPoEControlBlock* block);
    bool IsChosen(const PPPoEControlBlock* block) const;
    std::uint32_t Tag() const;

    char m_adapterDescription[128];
    char m_adapterDeviceName[256];
    AdapterTable* m_adapterTable = nullptr;
    CDriverInterface* m_driver = nullptr;
    std::atomic<std::uint32_t> m_started{0};
    OXAThread* m_sessionThread = nullptr;  // none: the "-1" of no thread
    OXAEvent* m_sessionEnded = nullptr;
    OXAEvent* m_stopEvent = nullptr;
    PPPoEControlBlock* m_controlBlocks[kPPPoEMaxAdapters];
    std::atomic<int> m_chosenAdapter{-1};
    std::uint16_t m_sessionId = 0;
    std::atomic<int> m_state{PPPOE_STATE_UNKNOWN};
    char m_serviceName[128];
    std::uint8_t m_acMac[6];
    char m_acName[256];
    char m_errorText[256];
    std::uint8_t* m_relaySessionId = nullptr;  // echoed whole
    std::uint16_t m_relaySessionIdLength = 0;
    std::uint8_t* m_acCookie = nullptr;
    std::uint16_t m_acCookieLength = 0;
    OXAEvent* m_readThreadStarted = nullptr;
    OXAEvent* m_writeThreadStarted = nullptr;
    OXAEvent* m_successEvent = nullptr;
    OXAEvent* m_failureEvent = nullptr;
    std::atomic<PPPoEDataCallback> m_callback{nullptr};
    std::atomic<void*> m_callbackUser{nullptr};
    std::uint32_t m_initialised = 0;
    CPPPoEError* m_lastResult;
    OXAEvent* m_controlBlockLock = nullptr;  // signalled while free
    OXAMutex m_sendLock;                     // one frame at a time in a write buffer
    int m_pingOnly;
    std::atomic<std::uint32_t> m_framesRead{0};
    std::atomic<std::uint32_t> m_framesSent{0};
    std::atomic<std::uint32_t> m_payloadsPassedUp{0};
    std::atomic<std::uint32_t> m_framesIgnored{0};
    std::atomic<std::uint32_t> m_droppedNoBuffer{0};
    std::atomic<std::uint32_t> m_droppedNoCallback{0};
    std::unique_ptr<pf::NamedMutex> m_runningMutex;
    bool m_ownsMutex = false;
    std::unique_ptr<pf::NamedSharedMemory> m_stateMapping;
    std::atomic<std::int32_t>* m_stateWord = nullptr;

    // The session state's frames go out from the sender's thread, through this record.
    PacketRecord m_sendRecord{};
    // In the session state the session thread reads the chosen adapter itself, waiting on the
    // driver for each frame: a frame wakes one thread of the session, not three. StopSession
    // wakes it.
    PacketRecord m_sessionRead{};
    // Frames flow: from the PADS until the session thread leaves its loop.
    std::atomic<bool> m_carrying{false};
    // StopSession let a thread of it go that did not end in time.
    bool m_abandoned = false;
    // Control blocks whose threads were let go: freed with the session's last user.
    std::vector<PPPoEControlBlock*> m_orphanedBlocks;

    PPPoESessionStats m_statsRecord{};
    PPPoEDriverStats m_driverStatsRecord{};
    PPPoEMiscInfo m_miscInfoRecord{};
};

// PPPoE (RFC 2516) over the packet driver's adapters: in connect mode discovery to the end and
// then a session that carries PPP frames; in ping-only mode discovery up to the first offer.
class CPPPoESession {
public:
    explicit CPPPoESession(int pingOnly);
    virtual ~CPPPoESession();
    CPPPoESession(const CPPPoESession&) = delete;
    CPPPoESession& operator=(const CPPPoESession&) = delete;

    bool IsInitialised() const { return m_core->IsInitialised(); }
    OXAResult GetLastResult() { return m_core->GetLastResult(); }

    bool SetServiceName(const char* name, int length) { return m_core->SetServiceName(name, length); }
    void SetCallback(PPPoEDataCallback callback, void* user) { m_core->SetCallback(callback, user); }

    bool StartSession() { return m_core->StartSession(); }
    // Ends the session within its time limits; a thread of it that does not end in time is let
    // go (false, OXAResult_EventTimeout) and frees what it uses when it ends.
    bool StopSession() { return m_core->StopSession(); }
    bool SendDataDown(const void* data, int length) { return m_core->SendDataDown(data, length); }

    int GetState() const { return m_core->GetState(); }
    std::uint16_t GetSessionId() const { return m_core->GetSessionId(); }

    PPPoESessionStats* GetSessionStats() { return m_core->GetSessionStats(); }
    PPPoESessionStats* ClearSessionStats() { return m_core->ClearSessionStats(); }
    PPPoEDriverStats* GetDriverStats() { return m_core->GetDriverStats(); }
    PPPoEDriverStats* ResetDriverStats() { return m_core->ResetDriverStats(); }
    PPPoEMiscInfo* GetMiscInfo() { return m_core->GetMiscInfo(); }

    AdapterTable* GetAdapterTable() const { return m_core->GetAdapterTable(); }

private:
    std::shared_ptr<PPPoESessionCore> m_core;
};
