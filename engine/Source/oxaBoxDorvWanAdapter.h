#pragma once
#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <thread>

#include "oxaBox.h"
#include "oxaTypes.h"

class CAdapterInterface;
class OXAConduit;

// The WAN adapter box: the bottom of a conduit whose PPP box serves the system's PPP client.
// Opening it dials the service's WAN miniport through the system's dial-up networking; every
// frame the client sends through the miniport is announced upward, every frame written into
// the box goes to the miniport, and the dial's events become progress or conduit-broken
// notifications.
class OXABoxDorvWanAdapter : public OXABox {
public:
    explicit OXABoxDorvWanAdapter(OXAConduit* conduit);
    ~OXABoxDorvWanAdapter() override;

    using OXABox::GetProperty;
    using OXABox::SetProperty;

    // Answers DorvWanAdapterOK (whether the miniport's first line exists) besides the table.
    OXAResult GetProperty(std::uint32_t id, OxaInt* value) override;
    OXAPropertyHierarchy GetPropertySearchHierarchy() const override;
    const OXAPropertyRow* GetPropertyTable() const override;
    OXAResult Close() override;
    OXAResult Open() override;
    OXAResult Read(void* buffer, std::uint32_t& length) override;
    OXAResult ReadPtr(void*& data, std::uint32_t& length) override;
    OXAResult Write(const void* buffer, std::uint32_t length) override;

    // The interface's callback, with the box as its user value.
    static void AdapterCallback(int kind, const void* data, int length, void* box);

    static OXAPropertyHierarchy ClassSearchHierarchy();
    static const OXAPropertyRow* ClassPropertyTable();

private:
    void OnFrame(const void* data, int length);
    void OnDialEvent(const void* record);
    void JoinRetired();

    static const OXAPropertyRow kPropertyTable[];

    std::atomic<CAdapterInterface*> mAdapter{nullptr};
    // Writers and the OK test use the interface under the shared side; Close deletes it under
    // the exclusive side, so no other thread's write ever reaches a deleted interface.
    std::shared_mutex mAdapterLock;
    OXAPropertyString mUserName = {};
    OXAPropertyString mPassword = {};
    std::atomic<std::uint32_t> mIPAddress{0};  // network order
    std::atomic<std::uint32_t> mLine{0};
    std::atomic<std::uint32_t> mSetDefaultRoute{1};
    std::atomic<std::uint32_t> mDeleteEntryOnOpen{1};
    // Hangs up and deletes an interface that was closed from its own callback.
    std::thread mRetired;
    // The frame of the running notification (the interface's read thread).
    const void* mPendingData = nullptr;
    std::uint32_t mPendingLength = 0;
};
