#pragma once
#include <cstddef>
#include <cstdint>

#include "oxaBox.h"
#include "oxaPendingData.h"
#include "oxaTypes.h"

class OXAConduit;

// A diagnostic tap that only relays: the conduit puts one between its boxes when its sniffer
// flag is set.
class OXABoxSniffer : public OXABox {
public:
    static constexpr std::uint32_t kRelayBufferSize = 1600;
    static constexpr std::size_t kLabelSize = 100;

    explicit OXABoxSniffer(OXAConduit* conduit);

    OXAPropertyHierarchy GetPropertySearchHierarchy() const override;
    const OXAPropertyRow* GetPropertyTable() const override;
    OXAResult Close() override;
    OXAResult Open() override;
    OXAResult Read(void* buffer, std::uint32_t& length) override;
    OXAResult ReadPtr(void*& data, std::uint32_t& length) override;
    OXAResult Write(const void* buffer, std::uint32_t length) override;
    OXAResult Notification(OXAConduit* conduit, OXABox* box, std::uint32_t event, OXAResult result,
                           OxaInt parameter) override;

    static OXAPropertyHierarchy ClassSearchHierarchy();
    static const OXAPropertyRow* ClassPropertyTable();

private:
    static const OXAPropertyRow kPropertyTable[];

    OXAPendingData m_pending;
    std::uint8_t m_relayBuffer[kRelayBufferSize] = {};
    // Kept like the data diagnostics box's; the sniffer never fills them.
    char m_upLabel[kLabelSize] = {};
    char m_downLabel[kLabelSize] = {};
};
