#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "oxaBox.h"
#include "oxaThreadCommon.h"
#include "oxaTypes.h"

namespace pf::serial {
class Port;
}
class OXAConduit;

// The telephony line box: gives the boxes above the same raw port as the serial port box, but
// reaches the modem through telephony. It finds the line of the configured port, line name or
// line index, opens it for data-modem use, places a pass-through call (no dialling: the box
// above sends its own AT commands), takes the port the call hands out and from then on reads
// it as the serial port box does, on its telephony thread.
class OXABoxTAPI : public OXABox {
public:
    explicit OXABoxTAPI(OXAConduit* conduit);
    ~OXABoxTAPI() override;

    using OXABox::GetProperty;
    using OXABox::SetProperty;

    OXAResult GetProperty(std::uint32_t id, OxaInt* value) override;
    OXAResult SetProperty(std::uint32_t id, OxaInt value) override;
    OXAPropertyHierarchy GetPropertySearchHierarchy() const override;
    const OXAPropertyRow* GetPropertyTable() const override;

    OXAResult Close() override;
    OXAResult Open() override;
    OXAResult Read(void* buffer, std::uint32_t& length) override;
    OXAResult ReadPtr(void*& data, std::uint32_t& length) override;
    OXAResult Write(const void* buffer, std::uint32_t length) override;
    // The telephony thread: opens the line and then reads the port.
    OXAResult EventHandler(OxaInt first, OxaInt second, OxaInt third) override;

    static OXAPropertyHierarchy ClassSearchHierarchy();
    static const OXAPropertyRow* ClassPropertyTable();

private:
    static OXAResult TapiThread(void* conduit, void* box);
    static void LineCallback(std::uintptr_t device, std::uint32_t message, std::uintptr_t instance,
                             std::uintptr_t param1, std::uintptr_t param2, std::uintptr_t param3);

    OXAResult OpenSynchronously();
    bool MatchPortName(std::uint32_t index, std::uint32_t version);
    std::string LineName(std::uint32_t index, std::uint32_t version);
    int TakePortHandle();
    // Drops the call, closes the line and ends the telephony application, whatever of them exist.
    void ReleaseTelephony();
    void ReaderLoop();
    OXAResult UpdateIOParms();
    OXAResult BouncePort(std::uint32_t delay);
    OXAResult PortGone();
    std::shared_ptr<pf::serial::Port> Port();
    bool OnTapiThread() const;
    bool StopAsked() const;
    void SleepOpenDelay(std::uint32_t ms);

    static const OXAPropertyRow kPropertyTable[];

    OXAPropertyString mPortName = {};
    OXAPropertyString mDeviceName = {};
    std::atomic<std::uint32_t> mDeviceIdSet{0};
    std::atomic<std::uint32_t> mDeviceId{0};
    std::atomic<std::uint32_t> mApiVersion{0};
    std::atomic<std::uintptr_t> mLineApp{0};
    std::atomic<std::uintptr_t> mCall{0};
    std::atomic<std::uintptr_t> mLine{0};
    std::atomic<std::int32_t> mRequestId{-1};
    std::atomic<std::uint32_t> mInputBufferSize{24376};
    std::atomic<std::uint32_t> mOutputBufferSize{8192};
    std::mutex mPortLock;
    std::shared_ptr<pf::serial::Port> mPort;
    std::atomic<bool> mPortValid{false};
    std::atomic<std::uint32_t> mHardwareFlow{1};
    std::atomic<std::uint32_t> mSpeed{57600};
    std::mutex mWriteLock;
    OXAEvent mOpenDone{true};
    std::atomic<OXAResult> mOpenResult{OXAResult_GeneralError};
    std::atomic<std::uint32_t> mCarrier{0};
    std::mutex mPendingLock;
    const std::uint8_t* mPendingData = nullptr;
    std::uint32_t mPendingLength = 0;
    std::atomic<std::uint32_t> mOpenDelay{0};
    std::atomic<std::uint32_t> mTapiThreadId{0};
    std::atomic<bool> mClosing{false};
};
