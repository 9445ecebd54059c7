#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "oxaThreadCommon.h"
#include "oxaTypes.h"
#include "platform/pipes/message_pipe.h"
#include "platform/ras/ras.h"
#include "platform/tapi/tapi.h"

namespace pf {
class Thread;
}

// kind 0: a PPP frame from the miniport (data, length); kind 1: a dial event (a
// RasStatusRecord, length 20). A frame is valid only during the call.
using WanAdapterCallback = void (*)(int kind, const void* data, int length, void* user);

inline constexpr int kWanAdapterFrame = 0;
inline constexpr int kWanAdapterDialEvent = 1;

struct RasStatusRecord {
    std::uint32_t connection;  // the dial-up connection handle; 0 when the service reported
    std::uint32_t message;     // 0 when the service reported
    std::uint32_t state;       // 0x2000 connected, 0x2001 disconnected
    std::uint32_t error;
    std::uint32_t extendedError;
};
static_assert(sizeof(RasStatusRecord) == 20);

// The engine's connection to the service's WAN miniport "WAN Miniport (QEV)": the system's
// dial-up networking dials a phonebook entry on the miniport, its PPP client talks through the
// miniport, and the miniport hands those frames to us over the device-configuration data
// channel of its telephony line. Line index 0 or 1.
class CAdapterInterface {
public:
    CAdapterInterface();
    virtual ~CAdapterInterface();
    CAdapterInterface(const CAdapterInterface&) = delete;
    CAdapterInterface& operator=(const CAdapterInterface&) = delete;

    // Opens the line and dials; the dial's outcome arrives later through the callback.
    OXAResult Connect(unsigned lineIndex);
    // Hangs up and closes everything Connect opened; always true.
    bool Disconnect();

    void SetCallback(WanAdapterCallback callback, void* user);
    void SetUserName(const char* text);
    void SetPassword(const char* text);
    void SetDefaultRoute(bool flag) { m_setDefaultRoute = flag; }
    void SetDeleteEntry(bool flag) { m_deleteEntryAfterConnect = flag; }

    // Sends one PPP frame of at most 1532 bytes.
    bool WriteToMiniport(const void* data, int length);
    // Whether the miniport's first telephony line exists.
    bool IsAdapterOK();
    // The address the dial-up connection received, as dotted text ("" when none). Read it on
    // the thread of a dial event or after the events have settled.
    const char* GetIPAddressText() const { return m_ipAddressText; }

    // The dial-up side.
    OXAResult ConnectRas();
    void DisconnectRas();
    void SvcInitTapi();
    // The dial-up library's notifier: finds the interface of the connection.
    static void RasDialFunc1(pf::ras::RasConnHandle connection, std::uint32_t message, std::uint32_t state,
                             std::uint32_t error, std::uint32_t extendedError);

    const char* GetEntryName() const { return m_entryName; }
    std::uint32_t GetFramesSent() const { return m_framesSent.load(); }
    std::uint32_t GetFramesReceived() const { return m_framesReceived.load(); }
    std::uint32_t GetDialError() const { return m_dialError.load(); }

    static constexpr std::size_t kMaxFrame = 1532;

private:
    // The line and the data channel.
    OXAResult StartTapiThread();
    void TapiThread();
    OXAResult OpenTapiLine();
    OXAResult GetDevConfigSizes();
    OXAResult Listen(bool start);
    void ReadThread();
    void ReadFromMiniport();
    static void LineCallback(std::uintptr_t device, std::uint32_t message, std::uintptr_t instance,
                             std::uintptr_t param1, std::uintptr_t param2, std::uintptr_t param3);
    void FreeChannelBuffers();

    // The dial-up side.
    void LoadDialupLibrary();
    OXAResult CreatePhonebookEntry();
    OXAResult DialRas();
    void OnDialEvent(pf::ras::RasConnHandle connection, std::uint32_t message, std::uint32_t state,
                     std::uint32_t error, std::uint32_t extendedError);
    pf::ras::RasConnHandle FindRasConnection();
    void CreateVpnEntry();
    void SetProfileValues();
    static bool SetProfileValue(const char* key, const char* valueName, std::uint32_t value);
    OXAResult SvcConnectRas(OXAResult result);
    int SendServiceCommand(const void* buffer, std::size_t size);
    void ServiceThread();
    void SvcDisconnectRas();
    void CheckTapiLocation();
    void StartTrayIconRemover();
    void StopTrayIconRemover();
    void TrayIconRemoverThread();
    bool ServicePipeOpen();
    void SetIPAddressText(const char* text);
    std::atomic_ref<pf::ras::RasConnHandle> ConnHandle() { return std::atomic_ref<pf::ras::RasConnHandle>(m_hRasConn); }

    // Fields.
    pf::ras::RasConnHandle m_hRasConn = 0;  // used through ConnHandle(): the notifier reads it
    std::atomic<std::int32_t> m_serviceReturnCode{-1};
    unsigned m_lineIndex = 0;
    OXAMutex m_callbackLock;
    OXAMutex m_readLock;
    std::unique_ptr<pf::Thread> m_tapiThread;
    std::unique_ptr<pf::Thread> m_readThread;
    std::unique_ptr<pf::Thread> m_trayIconThread;
    OXAEvent m_readWake{true};
    OXAEvent m_tapiReady{true};
    std::atomic<pf::tapi::HLineApp> m_hLineApp{0};
    std::atomic<pf::tapi::HLine> m_hLine{0};
    std::atomic<std::int32_t> m_deviceId{-1};
    WanAdapterCallback m_callback = nullptr;
    void* m_callbackUser = nullptr;
    char m_entryName[40] = {};
    char m_userName[256] = {};
    char m_password[256] = {};
    std::atomic<bool> m_newData{false};
    char m_ipAddressText[16] = {};
    std::atomic<bool> m_setDefaultRoute{true};
    std::atomic<bool> m_deleteEntryAfterConnect{true};
    std::atomic<bool> m_trayIconStop{true};
    std::atomic<std::uint32_t> m_tapiThreadId{0};
    std::atomic<OXAResult> m_tapiResult{0};
    std::atomic<bool> m_tapiQuit{false};
    std::atomic<std::uint32_t> m_framesSent{0};
    std::atomic<std::uint32_t> m_framesReceived{0};
    std::vector<std::uint8_t> m_getBuffer;
    std::vector<std::uint8_t> m_savedConfig;
    std::vector<std::uint8_t> m_setBuffer;
    std::size_t m_getBufferSize = 0;
    std::size_t m_setBufferSize = 0;
    std::size_t m_configSize = 0;
    std::size_t m_getHeaderOffset = 0;  // the data header inside the get buffer
    std::size_t m_setHeaderOffset = 0;  // and inside the set buffer
    std::atomic<std::uint32_t> m_dialError{0};
    pf::pipes::Connection m_servicePipe;
    std::unique_ptr<pf::Thread> m_serviceThread;
    OXAEvent m_serviceReturnEvent{false};
    int m_serviceStopFd = -1;  // an eventfd: set to stop the service thread

    const pf::ras::DialupLibrary* m_dialupLibrary = nullptr;
    pf::ras::RasDialFunction m_rasDial = nullptr;
    pf::ras::RasEnumConnectionsFunction m_rasEnumConnections = nullptr;
    pf::ras::RasGetConnectStatusFunction m_rasGetConnectStatus = nullptr;
    pf::ras::RasHangUpFunction m_rasHangUp = nullptr;
    pf::ras::RasGetProjectionInfoFunction m_rasGetProjectionInfo = nullptr;
    pf::ras::RasEnumDevicesFunction m_rasEnumDevices = nullptr;
    pf::ras::RasGetEntryPropertiesFunction m_rasGetEntryProperties = nullptr;
    pf::ras::RasSetEntryPropertiesFunction m_rasSetEntryProperties = nullptr;
    pf::ras::RasDeleteEntryFunction m_rasDeleteEntry = nullptr;
    pf::ras::GetCredentialsFunction m_rasGetCredentials = nullptr;
    pf::ras::SetCredentialsFunction m_rasSetCredentials = nullptr;
};
