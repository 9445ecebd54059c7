#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

#include "Capi/CapiMsg.h"
#include "Capi/OCapi.h"
#include "oxaThreadCommon.h"

namespace pf {
class Thread;
}

// The connection request of Capi::connect.
struct CONN_PARAM {
    std::uint32_t size;        // 20; not examined
    std::uint32_t controller;
    const char* number;        // the number to call (none: empty)
    const char* msn;           // the own number (none: empty)
    std::uint32_t protocol;    // CPROT_HDLC, CPROT_X75 or CPROT_V120
};

// Event records passed to the event callback; valid during the call only.
enum CapiEventKind : std::uint32_t { CapiEvent_Connect = 0, CapiEvent_Disconnect = 1, CapiEvent_Data = 2 };
struct CapiEvent {
    std::uint32_t kind;
    std::uint32_t size;
};
struct CapiConnectEvent : CapiEvent {};
struct CapiDisconnectEvent : CapiEvent {
    std::uint32_t cause;  // the cause code of the last DISCONNECT_IND (0 before the first)
};
struct CapiDataEvent : CapiEvent {
    const std::uint8_t* data;  // in the library's buffer
    std::uint32_t length;
};
static_assert(sizeof(CapiConnectEvent) == 8);
static_assert(sizeof(CapiDisconnectEvent) == 12);

using CapiEventCallback = int (*)(const CapiEvent* event, void* userData);

// What getInfo reads from the library.
struct CapiInfo {
    char manufacturer[64];
    char serialNumber[8];
    unsigned capiMajor;
    unsigned capiMinor;
    unsigned manufacturerMajor;
    unsigned manufacturerMinor;
};

// Results of the connection's operations.
enum CapiResultCode : int {
    CAPI_RC_OK = 0,
    CAPI_RC_ERROR = 1,
    CAPI_RC_NOT_INSTALLED = 2,   // the library has no CAPI (0x1009, or 0x1109 from its message functions)
    CAPI_RC_NOT_FOUND = 3,       // the library or an entry point is missing (0xE005)
    CAPI_RC_NOT_CONNECTED = 5,
    CAPI_RC_INVALID_STATE = 6,
    CAPI_RC_TIMEOUT = 7,
};

// Cause codes of the disconnect event, from the network's ISDN cause.
std::uint32_t CapiCauseCode(std::uint16_t disconnectReason);

// One outgoing ISDN data call.
class ICapi {
public:
    virtual ~ICapi() = default;
    virtual void destroy() = 0;
    virtual int getInfo(CapiInfo* info) = 0;
    virtual int getControllerCount(unsigned* count) = 0;
    virtual int connect(const CONN_PARAM* param) = 0;
    virtual int disconnect() = 0;
    virtual int sendData(const void* data, std::uint32_t length, std::uint32_t timeoutMs) = 0;
};

// Creates the connection over the system's CAPI library; the place stays empty and the result
// tells why when the library has no usable controller information.
int createCapi(ICapi** place, CapiEventCallback callback, CapiTextSink sink, void* userData);

// The connection: places a call on a B channel with X.75, plain HDLC or V.120, opens the data
// connection on it, sends data in blocks of at most 2048 bytes with at most eight awaiting
// confirmation, delivers received data and clears the call. One message thread receives every
// CAPI message, answers each indication and turns the call's milestones into events. Incoming
// calls are never taken.
class Capi : public ICapi {
public:
    enum Protocol : std::uint32_t { CPROT_HDLC = 0, CPROT_X75 = 1, CPROT_V120 = 2 };
    enum State : std::uint32_t { StateIdle = 1, StateConnecting = 2, StateConnected = 3, StateDisconnecting = 4 };
    enum Phase : std::uint32_t {
        PhaseNone = 0,
        PhaseConnectRequested = 1,
        PhasePlciAssigned = 2,
        PhaseCallActive = 4,
        PhaseDisconnectConfirmed = 6,
    };
    static constexpr int kSendSlots = 8;
    static constexpr std::uint16_t kMaxBlock = 2048;

    Capi(CapiEventCallback callback, CapiTextSink sink, void* userData);
    ~Capi() override;

    void destroy() override;
    int getInfo(CapiInfo* info) override;
    int getControllerCount(unsigned* count) override;
    int connect(const CONN_PARAM* param) override;
    int disconnect() override;
    int sendData(const void* data, std::uint32_t length, std::uint32_t timeoutMs) override;

    // For tests and the box: the state and phase as they are now.
    std::uint32_t currentState();
    std::uint32_t currentPhase();

private:
    struct SendSlot {
        bool used = false;
        DataB3Req request;
        std::uint8_t data[kMaxBlock] = {};
    };

    void report(int line, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void reportPlain(const char* text);
    int mapBindingCode(unsigned code) const;
    void messageThread();
    void handleMessage(CapiMsg* message);
    void handleConnectConf(ConnectConf* conf);
    void handleDataB3Conf(DataB3Conf* conf);
    void handleDisconnectInd(DisconnectInd* ind);
    void reportConfError(const char* name, CapiConfMsg* conf);
    void returnToIdleLocked();
    void signalSendEvent();
    unsigned putConnectReq(bool olderFormat);

    CapiEventCallback m_callback;
    CapiTextSink m_sink;
    void* m_userData;
    OXAMutex m_lock;
    std::uint32_t m_state = StateIdle;
    std::uint32_t m_phase = PhaseNone;
    std::unique_ptr<OCapi> m_capi;
    std::unique_ptr<pf::Thread> m_thread;
    std::atomic<bool> m_stop{false};
    SendSlot m_sendDataArray[kSendSlots];
    std::uint32_t m_plci = 0;
    std::uint32_t m_ncci = 0;
    OXAEvent m_sendEvent{true};
    std::int32_t m_sendDataQCount = 0;
    bool m_disconnectPending = false;
    std::uint16_t m_maxBlock = 0;
    bool m_retryAllowed = true;
    int m_protocolCode = 2;
    std::uint32_t m_controller = 0;
    char m_number[128] = {};
    char m_msn[128] = {};
    CapiConnectEvent m_connectEvent{};
    CapiDisconnectEvent m_disconnectEvent{};
    CapiDataEvent m_dataEvent{};
};
