#pragma once
#include <atomic>
#include <cstdint>

#include "oxaBox.h"
#include "oxaThreadCommon.h"
#include "oxaTypes.h"

class OXAConduit;

// The dial-up networking box: a dial-up connection through the system's dial-up networking. It
// writes a phonebook entry for the configured device and number, dials it with the user name
// and password, follows the dial through the dial-up notifier, reads the link's addresses once
// it is up and hangs it up on Close. While a connection is up the dial-up adapter's IP MTU is
// the box's. It moves no data itself: the system's PPP and IP stack carry the traffic.
//
// Everything it reports goes to the conduit's user (Callback), never to the boxes above.
class OXABoxDUN : public OXABox {
public:
    explicit OXABoxDUN(OXAConduit* conduit);
    ~OXABoxDUN() override;

    using OXABox::GetProperty;
    using OXABox::SetProperty;

    // The reported speed is looked up first while it is 0.
    OXAResult GetProperty(std::uint32_t id, OxaInt* value) override;
    // Texts are cut to their field's width.
    OXAResult SetProperty(std::uint32_t id, const char* value) override;
    OXAResult SetProperty(std::uint32_t id, const void* value, std::uint32_t size) override;
    OXAPropertyHierarchy GetPropertySearchHierarchy() const override;
    const OXAPropertyRow* GetPropertyTable() const override;
    void DumpProperties(std::uint32_t kind) override;

    OXAResult Close() override;
    OXAResult Open() override;
    OXAResult Read(void* buffer, std::uint32_t& length) override;
    OXAResult Write(const void* buffer, std::uint32_t length) override;

    static OXAPropertyHierarchy ClassSearchHierarchy();
    static const OXAPropertyRow* ClassPropertyTable();

    // The dial-up notifier (type 1), called on the dial's own thread.
    static void DunCallback(std::uintptr_t connection, std::uint32_t message, std::uint32_t state,
                            std::uint32_t error, std::uint32_t extendedError);

    // The dial result of a dial-up error number.
    static OXAResult DialResultOfError(std::uint32_t error);
    // The reported speed as a device type allows it: "isdn" at most 64000, "modem" at most
    // 57600, 0 becoming that limit; other types keep it.
    static std::uint32_t LimitReportedSpeed(const char* deviceType, std::uint32_t speed);

    // Field widths of the texts, their terminating zero included.
    static constexpr std::uint32_t kPhoneNumberWidth = 129;
    static constexpr std::uint32_t kUserNameWidth = 257;
    static constexpr std::uint32_t kPasswordWidth = 257;
    static constexpr std::uint32_t kDeviceTypeWidth = 17;
    static constexpr std::uint32_t kDeviceNameWidth = 129;
    static constexpr std::uint32_t kEntryNameWidth = 257;

private:
    void HangUpStaleConnection();
    OXAResult HangUp();
    void ChooseDevice();
    OXAResult WritePhonebookEntry();
    OXAResult ReadProjection();
    void QueryReportedSpeed();
    std::uint32_t ReadIPMTU();
    void WriteIPMTU(std::uint32_t mtu);
    // Events of the notifier, under the instance lock.
    void OnDialEvent(std::uint32_t state, std::uint32_t error);
    bool ConduitClosing() const;
    bool ConduitCloseRequested() const;
    void CutTexts();

    static const OXAPropertyRow kPropertyTable[];

    OXAPropertyString mPhoneNumber = {};
    OXAPropertyString mUserName = {};
    OXAPropertyString mPassword = {};
    OXAPropertyString mDeviceType = {};
    OXAPropertyString mDeviceName = {};
    OXAPropertyString mEntryName = {};
    std::atomic<std::uint32_t> mMyIPAddress{0xFFFFFFFFu};
    std::atomic<std::uint32_t> mPeerIPAddress{0xFFFFFFFFu};
    std::atomic<std::uintptr_t> mConnectionHandle{0};
    std::atomic<std::uint32_t> mReportedSpeed{0};
    std::atomic<std::uint32_t> mMTU{1450};
    std::uint32_t mSavedIPMTU = 0;
    std::atomic<std::uint32_t> mMRU{1500};
    std::atomic<std::uint32_t> mIsSynchronous{1};
    std::atomic<std::uint32_t> mPeerDNS1{0};
    std::atomic<std::uint32_t> mPeerDNS2{0};
    std::atomic<OXAResult> mDialResult{OXAResult_Executing};
    // Name servers the link gave because none were configured: forgotten on Close.
    std::atomic<bool> mDNS1FromLink{false};
    std::atomic<bool> mDNS2FromLink{false};
    std::atomic<bool> mConnectedReported{false};
    OXAEvent mDialEvent{false};
};
