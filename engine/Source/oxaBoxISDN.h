#pragma once
#include <atomic>
#include <cstdint>

#include "Capi/Capi.h"
#include "oxaBox.h"
#include "oxaThreadCommon.h"
#include "oxaTypes.h"

class OXAConduit;

// The device-layer box of an ISDN data call over CAPI 2.0. It sits at the bottom of a conduit,
// usually under a PPP box: Open dials a number on a controller with X.75, V.120 or plain HDLC
// on the B channel and returns when the data connection is up or has failed; Write sends on the
// B channel; received blocks are announced upward and handed out by Read or ReadPtr while that
// notification runs. A line that drops while Open breaks the box and the conduit. It speaks the
// modem box's progress values and results, so a conduit user can treat it like a modem line.
class OXABoxISDN : public OXABox {
public:
    explicit OXABoxISDN(OXAConduit* conduit);
    ~OXABoxISDN() override;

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

    // The connection's event callback; userData is the box.
    static int CapiCallback(const CapiEvent* event, void* userData);

    // The result of Open for a disconnect's cause code.
    static OXAResult ResultForCause(std::uint32_t cause);

    static OXAPropertyHierarchy ClassSearchHierarchy();
    static const OXAPropertyRow* ClassPropertyTable();

    static constexpr std::uint32_t kDialPauseMs = 2000;
    static constexpr std::uint32_t kConnectWaitMs = 15000;
    static constexpr std::uint32_t kDisconnectWaitMs = 5000;
    static constexpr std::uint32_t kSendTimeoutMs = 15000;
    static constexpr std::uint32_t kReportedSpeed = 64000;

private:
    void OnConnect();
    void OnDisconnect(std::uint32_t cause);
    void OnData(const std::uint8_t* data, std::uint32_t length);

    static const OXAPropertyRow kPropertyTable[];

    // Valid only while the data notification for it runs (on the connection's message thread).
    const std::uint8_t* mReceivedData = nullptr;
    std::uint32_t mReceivedLength = 0;
    ICapi* mConnection = nullptr;
    OXAEvent mOpenEvent{true};
    std::atomic<std::uint32_t> mConnected{0};
    std::atomic<OXAResult> mLastResult{0};
    std::atomic<std::uint32_t> mControllerCount{0};
    std::atomic<std::uint32_t> mController{1};
    std::atomic<std::uint32_t> mUseHDLC{0};
    std::atomic<std::uint32_t> mBProtocol{Capi::CPROT_X75};
    OXAPropertyString mPhoneNumber = {};
    OXAPropertyString mCallingNumber = {};
    std::atomic<std::uint32_t> mReportedSpeed{kReportedSpeed};
};
