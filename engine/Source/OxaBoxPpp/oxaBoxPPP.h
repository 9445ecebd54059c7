#pragma once
// The PPP box: the PPP layer-2 service in a conduit. The box below carries the PPP frames (the
// PPPoE box, the WAN adapter box); the box above exchanges IP packets. The box is the
// service's layer-1 driver and its layer-3 client at once.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "OxaBoxPpp/vekPppDorv.h"
#include "oxaBox.h"
#include "oxaDynamicBuffer.h"
#include "oxaThreadCommon.h"

class OXABoxPPP : public OXABox, public CDorvL1Driver, public CDorvL3Driver {
public:
    explicit OXABoxPPP(OXAConduit* conduit);
    ~OXABoxPPP() override;

    using OXABox::GetProperty;
    using OXABox::SetProperty;
    OXAResult GetProperty(std::uint32_t id, void** buffer, std::uint32_t size) override;
    OXAResult GetProperty(std::uint32_t id, char (&value)[OXAPropertyStringSize]) override;
    OXAResult GetProperty(std::uint32_t id, OxaInt* value) override;
    OXAResult SetProperty(std::uint32_t id, const void* value, std::uint32_t size) override;
    OXAResult SetProperty(std::uint32_t id, const char* value) override;
    OXAResult SetProperty(std::uint32_t id, OxaInt value) override;
    OXAPropertyHierarchy GetPropertySearchHierarchy() const override;
    const OXAPropertyRow* GetPropertyTable() const override;
    // Lists the box and object properties only: no PPP value, so never a credential.
    void DumpProperties(std::uint32_t kind) override;

    OXAResult Close() override;
    OXAResult Open() override;
    OXAResult Read(void* buffer, std::uint32_t& length) override;
    OXAResult ReadPtr(void*& data, std::uint32_t& length) override;
    OXAResult Write(const void* buffer, std::uint32_t length) override;
    OXAResult Notification(OXAConduit* conduit, OXABox* box, std::uint32_t event, OXAResult result,
                           OxaInt parameter) override;

    // ---- layer-1 side, called by the service
    bool L1Control(std::uint32_t operation, const PppL1StartRecord* start) override;
    bool RequestL1(bool up) override;
    bool GetL1Status(bool* up) override;
    bool WriteL1Data(const std::uint8_t* data, std::uint32_t length) override;
    void GetDriverInfo(PppDriverInfo* info) override;

    // ---- layer-3 side, called by the service
    void L2StatusChanged(const PppDriverStatus& status, CDorvL2Driver* service) override;
    void L2PacketReceived(CVekPppFrame* frame, CDorvL2Driver* service, const std::uint8_t* data,
                          std::uint32_t length) override;

    // Tells the conduit once per open that the link broke, with the link's first failure.
    void NotifyConduitBroken();
    // Sends an Echo-Request and waits for the reply (0 ms: 5000 ms), once more for 5000 ms
    // when a time was given and no reply came.
    OXAResult TestForPeerHeartbeat(std::uint32_t replyMs);

    // ---- for the service and the heartbeat timer
    CVekPppDorv* GetService() const { return m_pService; }
    bool RespondsToEchoRequests() const { return m_respondToEcho.load() != 0; }
    std::uint32_t GetPeriodicHeartbeat() const { return m_periodicHeartbeat.load(); }
    void SetPeriodicHeartbeat(std::uint32_t ms) { m_periodicHeartbeat.store(ms); }
    std::uint32_t GetPeriodicHeartbeat2() const { return m_periodicHeartbeat2.load(); }
    // The box is open, not closing, and its conduit neither broken nor asked to close.
    bool HeartbeatMayRun() const;

    static OXAPropertyHierarchy ClassSearchHierarchy();
    static const OXAPropertyRow* ClassPropertyTable();

private:
    OXAResult BringPppDriverUp();
    OXAResult BringPppDriverDown();
    void SetStateAndProgress(std::uint32_t progress, std::uint32_t state);
    bool IsClosedState() const;
    bool IsOpenState() const { return (GetState() & OXAObjectState_Open) != 0; }
    bool ConduitBrokenOrClosing() const;
    std::uint32_t RoleKind() const;
    const char* RoleText() const;

    static const OXAPropertyRow kPropertyTable[];

    std::atomic<std::uint32_t> m_layer1Running{0};
    std::atomic<std::uint32_t> m_lastPhase{6};
    std::atomic<std::uint32_t> m_linkWasOpen{0};
    std::atomic<std::uint32_t> m_brokenNotified{0};
    std::atomic<std::uint32_t> m_heartbeatAbort{0};
    std::atomic<std::uint32_t> m_closing{0};
    std::atomic<std::uint32_t> m_respondToEcho{1};
    std::atomic<std::uint32_t> m_heartbeatActive{0};
    std::mutex m_pendingLock;
    const std::uint8_t* m_pendingData = nullptr;
    std::uint32_t m_pendingLength = 0;
    OXAMutex m_closeLock;
    OXAMutex m_openLock;
    OXAMutex m_brokenLock;
    OXAEvent m_stateEvent{true};
    PppStartupInfo* m_pStartupInfo;
    CVekPppDorv* m_pService = nullptr;
    OXADynamicBuffer m_receiveBuffer;
    std::atomic<std::uint32_t> m_lastProgress{0xFFFFFFFFu};
    std::atomic<OXAResult> m_lastBrokenResult{OXAResult_NoError};
    std::atomic<std::uint32_t> m_periodicHeartbeat{0};
    std::atomic<std::uint32_t> m_periodicHeartbeat2{0};
    // State changes whose callbacks and notifications are still running.
    std::atomic<std::uint32_t> m_announcing{0};
};
