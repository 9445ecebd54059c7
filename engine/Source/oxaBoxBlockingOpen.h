#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "oxaBox.h"
#include "oxaThreadCommon.h"
#include "oxaTypes.h"

class OXAConduit;

// A box without a protocol of its own that makes its conduit's open wait until the connection
// beneath it is usable: its Open blocks until a box below reports that the dial-up connection
// is up or that IP flows, or that the connection failed, or until its time-out passes.
class OXABoxBlockingOpen : public OXABox {
public:
    explicit OXABoxBlockingOpen(OXAConduit* conduit);
    ~OXABoxBlockingOpen() override;

    using OXABox::GetProperty;
    using OXABox::SetProperty;
    // BlockingOpenTimeout and BlockingOpenFullOpen, in every state.
    OXAResult GetProperty(std::uint32_t id, OxaInt* value) override;
    OXAResult SetProperty(std::uint32_t id, OxaInt value) override;
    OXAPropertyHierarchy GetPropertySearchHierarchy() const override;
    const OXAPropertyRow* GetPropertyTable() const override;
    OXAResult Close() override;
    OXAResult Open() override;
    OXAResult Read(void* buffer, std::uint32_t& length) override;
    OXAResult Write(const void* buffer, std::uint32_t length) override;
    OXAResult Notification(OXAConduit* conduit, OXABox* box, std::uint32_t event, OXAResult result,
                           OxaInt parameter) override;

    static OXAPropertyHierarchy ClassSearchHierarchy();
    static const OXAPropertyRow* ClassPropertyTable();

    // Tests see the time-out an open is given and answer the one it waits for (none: as
    // given), so that a wait of 40 s takes moments.
    using TimeoutHook = std::uint32_t (*)(std::uint32_t configuredMs);
    static void SetTimeoutHookForTest(TimeoutHook hook);

private:
    // Stores the result that ends the wait and releases it.
    void Unblock(OXAResult result, bool keepFailure);

    static const OXAPropertyRow kPropertyTable[];

    OXAEvent m_unblock{true};
    std::atomic<std::uint32_t> m_timeout{0xFFFFFFFFu};
    std::mutex m_resultLock;  // the stored result is set before the event, read after the wait
    OXAResult m_openResult = OXAResult_NoError;
    std::atomic<std::uint32_t> m_fullOpen{0};
};
