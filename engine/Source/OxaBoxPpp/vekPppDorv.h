#pragma once
// The PPP layer-2 service of the layered driver model: it sits between a layer-1 driver (what
// moves frame bytes to and from the line) and a layer-3 client (what consumes and produces IP
// packets), and is itself the PPP automaton.
//
// Locks, always taken in this order: the receive lock (the processing of received bytes, and
// every operation that resets the receive side), the automaton lock, the send lock. Up-calls to
// the layer-3 client (status changes and received packets) are queued while a lock is held and
// handed over once the calling thread holds none, in the order they arose, by one thread at a
// time.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "OxaBoxPpp/vekPppStateMachine.h"

class CDorvL2Driver;
class CVekPppDorv;

// The status the service hands upwards.
struct PppDriverStatus {
    std::uint32_t serviceStarted = 0;
    std::uint32_t l1DriverAttached = 0;
    std::uint32_t layer1Up = 0;
    std::uint32_t layer2Open = 0;  // the network layer is up
    std::uint32_t isClient = 1;
    std::uint32_t pppPhase = PPP_PHASE_LinkEstablishment;
    std::uint32_t fsaState = FSA_STATE_Initial;
    std::uint32_t rxBytesDiscarded = 0;
    std::uint32_t rxFramesDiscarded = 0;
    std::uint32_t txBytesDiscarded = 0;
    std::uint32_t txFramesDiscarded = 0;
};
static_assert(sizeof(PppDriverStatus) == 44);

// IPv4 addresses in network byte order.
struct PppIpConfig {
    std::uint32_t localAddress = 0;
    std::uint32_t peerAddress = 0;
    std::uint32_t primaryDns = 0;
    std::uint32_t secondaryDns = 0;
};
static_assert(sizeof(PppIpConfig) == 16);

// What GetDriverInfo gives: a name of up to 50 bytes, then a description.
struct PppDriverInfo {
    char name[50];
    char description[200];
};

// The start record of layer 1: the service and the layer-1 parameter block.
struct PppL1StartRecord {
    CDorvL2Driver* service;
    std::uint8_t parameters[50];
};

class CDorvL1Driver {
public:
    enum : std::uint32_t { L1_Start = 1, L1_Stop = 2 };
    virtual bool L1Control(std::uint32_t operation, const PppL1StartRecord* start) = 0;
    virtual bool RequestL1(bool up) = 0;
    virtual bool GetL1Status(bool* up) = 0;
    virtual bool WriteL1Data(const std::uint8_t* data, std::uint32_t length) = 0;
    virtual void GetDriverInfo(PppDriverInfo* info) = 0;
    virtual ~CDorvL1Driver() = default;
};

class CDorvL3Driver {
public:
    virtual void L2StatusChanged(const PppDriverStatus& status, CDorvL2Driver* service) = 0;
    // One received IP packet; the frame and the data are valid only during the call.
    virtual void L2PacketReceived(CVekPppFrame* frame, CDorvL2Driver* service, const std::uint8_t* data,
                                  std::uint32_t length) = 0;
    virtual ~CDorvL3Driver() = default;
};

// What the caller gives the service at start, copied by value.
struct PppStartupInfo {
    static constexpr std::size_t kTextFieldSize = 256;
    static constexpr std::size_t kMaxText = 254;

    PppStartupInfo() = default;
    PppStartupInfo(const PppStartupInfo& other) = default;
    PppStartupInfo& operator=(const PppStartupInfo& other) = default;
    // The password's bytes do not stay behind in freed memory.
    ~PppStartupInfo();

    std::uint32_t isClient = 1;
    std::uint8_t userName[kTextFieldSize] = {};  // length byte, up to 254 characters, a zero
    std::uint8_t password[kTextFieldSize] = {};
    CDorvL1Driver* pL1Driver = nullptr;
    std::uint8_t layer1Parameters[50] = {};
    CPppConfigSettings configSettings;
    PppNegotiationPermitted permitted;

    // Stores the text (length -1: zero-terminated), cut to 254 characters.
    static void SetText(std::uint8_t* field, const char* text, int length = -1);
    // The text as a C string (the field keeps its zero).
    static const char* Text(const std::uint8_t* field) { return reinterpret_cast<const char*>(field + 1); }
};

class CDorvL2Driver {
public:
    enum : std::uint32_t { L2_StartService = 1, L2_StopService = 2 };

    virtual bool L1StatusChanged(bool layer1Up) = 0;
    virtual bool ReceiveL1Data(const std::uint8_t* data, std::uint32_t length) = 0;
    virtual void GetStartupInfo(PppStartupInfo* info) = 0;
    virtual void SetStartupInfo(const PppStartupInfo* info) = 0;
    virtual bool L2StartService(std::uint32_t operation, const PppStartupInfo* info) = 0;
    virtual bool OpenLayer2(bool open) = 0;
    virtual void GetStatus(PppDriverStatus* status) = 0;
    virtual bool SendL2Frame(const std::uint8_t* data, std::uint32_t length, std::uint32_t protocol) = 0;
    virtual void GetIpConfig(PppIpConfig* config, const bool* isClientOverride = nullptr) = 0;
    virtual void SetIpConfig(const PppIpConfig* config) = 0;
    virtual bool EndsWithNoCarrier() = 0;
    virtual std::uint32_t CopyFCB(std::uint8_t* destination, std::uint32_t length) = 0;
    virtual void GetConfigSettings(CPppConfigSettings* settings) = 0;
    virtual void SetConfigSettings(const CPppConfigSettings* settings) = 0;
    // The spy window of other systems: no monitor is ever set here.
    virtual void* GetMonitor() { return nullptr; }
    virtual void OpenSpyWindow() {}
    virtual void SetMonitor(void*) {}
    virtual ~CDorvL2Driver() = default;

    // A service for the layer-3 client; none (reported) without one.
    static CDorvL2Driver* GetNewL2Driver(CDorvL3Driver* layer3);
    static void DeleteL2Driver(CDorvL2Driver* driver);
};

class CVekPppDorv : public CDorvL2Driver, public CVekPppStateMachine {
public:
    explicit CVekPppDorv(CDorvL3Driver* layer3);
    ~CVekPppDorv() override;

    // ---- CDorvL2Driver
    bool L1StatusChanged(bool layer1Up) override;
    bool ReceiveL1Data(const std::uint8_t* data, std::uint32_t length) override;
    void GetStartupInfo(PppStartupInfo* info) override;
    void SetStartupInfo(const PppStartupInfo* info) override;
    bool L2StartService(std::uint32_t operation, const PppStartupInfo* info) override;
    bool OpenLayer2(bool open) override;
    void GetStatus(PppDriverStatus* status) override;
    // False when the packet did not go to layer 1 (too long for the peer's MRU, layer 1 down).
    bool SendL2Frame(const std::uint8_t* data, std::uint32_t length, std::uint32_t protocol) override;
    // The same, giving PIR_Valid when sent and otherwise the frame's invalid reason.
    std::uint32_t SendL2FrameWithReason(const std::uint8_t* data, std::uint32_t length, std::uint32_t protocol);
    void GetIpConfig(PppIpConfig* config, const bool* isClientOverride = nullptr) override;
    void SetIpConfig(const PppIpConfig* config) override;
    bool EndsWithNoCarrier() override;
    std::uint32_t CopyFCB(std::uint8_t* destination, std::uint32_t length) override;
    void GetConfigSettings(CPppConfigSettings* settings) override;
    void SetConfigSettings(const CPppConfigSettings* settings) override;

    // ---- the automaton's operations
    void SetCurPppPhase(std::uint32_t phase) override;
    bool IsClient() override;
    void SetCurFsaState(std::uint32_t state) override;
    const std::uint8_t* GetPassword() override { return m_startupInfo.password; }
    const std::uint8_t* GetUserName() override { return m_startupInfo.userName; }
    bool SendPppPacket(const std::uint8_t* data, std::uint32_t length, std::uint32_t protocol) override;
    void ThisLayerUp() override;
    void ThisLayerDown() override;
    void ThisLayerStarted() override;
    void ThisLayerFinished() override;
    bool Layer2IsOpen(bool set = false, bool value = false) override;
    bool IsServiceStarted() override { return m_pL1Driver.load() != nullptr; }
    void NotifyStatusChanged() override;
    bool WriteToL1(const std::uint8_t* data, std::uint32_t length) override;
    void ResetService();

    // The heartbeat test's Echo-Request, from any thread.
    bool SendHeartbeatEchoRequest();
    // The failure text of the last authentication.
    void GetAuthenticationFailureText(char* out, std::size_t size);
    bool IsLayer1Up() const { return m_layer1Up.load() != 0; }
    CDorvL3Driver* GetL3Driver() const { return m_pL3Driver; }

protected:
    void DeliverUpcalls() override;

private:
    struct Upcall {
        bool packet = false;
        PppDriverStatus status;
        CVekPppFrame* frame = nullptr;  // owned
        const std::uint8_t* data = nullptr;
        std::uint32_t length = 0;
    };

    void ProcessIncomingFrame(std::unique_ptr<CVekPppFrame> frame);
    bool PassPacketUp(std::unique_ptr<CVekPppFrame>& frame, const std::uint8_t* data, std::uint32_t length);
    void PerformL1UpTasks();
    void PerformL1DownTasks();
    bool LcpRejectsProtocols() const;
    void RearmHeartbeat();
    PppDriverStatus StatusSnapshot();
    void Enqueue(Upcall&& upcall);

    // Holds the receive lock for one scope and knows its holder.
    class ReceiveGuard {
    public:
        explicit ReceiveGuard(CVekPppDorv& service);
        ~ReceiveGuard();
        ReceiveGuard(const ReceiveGuard&) = delete;
        ReceiveGuard& operator=(const ReceiveGuard&) = delete;

    private:
        CVekPppDorv& m_service;
    };

    std::atomic<CDorvL1Driver*> m_pL1Driver{nullptr};
    CDorvL3Driver* m_pL3Driver;
    PppStartupInfo m_startupInfo;
    OXAMutex m_receiveLock;
    int m_receiveDepth = 0;
    std::atomic<std::uint32_t> m_receiveOwner{0};
    std::atomic<std::uint32_t> m_layer1Up{0};
    std::atomic<std::uint32_t> m_isClientRole{1};  // the startup flag, for readers on any thread

    std::mutex m_upcallLock;
    std::deque<Upcall> m_upcalls;
    std::uint32_t m_deliverer = 0;  // the thread that hands the up-calls over, 0 none
};
