#pragma once
#include <cstdint>

#include "oxaBox.h"
#include "oxaPendingData.h"
#include "oxaTypes.h"

class OXAConduit;

// A diagnostic tap with a capture hook. Capturing is never active in this system, so data
// passes both ways as if the box were not there.
class OXABoxDataScope : public OXABox {
public:
    static constexpr std::uint32_t kRelayBufferSize = 1600;
    enum class Direction : std::uint32_t { Down = 1, Up = 2 };

    explicit OXABoxDataScope(OXAConduit* conduit);
    ~OXABoxDataScope() override;

    OXAPropertyHierarchy GetPropertySearchHierarchy() const override;
    const OXAPropertyRow* GetPropertyTable() const override;
    OXAResult Close() override;
    OXAResult Open() override;
    OXAResult Read(void* buffer, std::uint32_t& length) override;
    OXAResult ReadPtr(void*& data, std::uint32_t& length) override;
    OXAResult Write(const void* buffer, std::uint32_t length) override;
    OXAResult Notification(OXAConduit* conduit, OXABox* box, std::uint32_t event, OXAResult result,
                           OxaInt parameter) override;

    // Whether packets are captured: never.
    bool IsCaptureActive() const { return false; }
    // Takes a packet while capturing; does nothing.
    void Capture(const void* data, std::uint32_t length, Direction direction);

    static OXAPropertyHierarchy ClassSearchHierarchy();
    static const OXAPropertyRow* ClassPropertyTable();

private:
    static const OXAPropertyRow kPropertyTable[];

    OXAPendingData m_pending;
    std::uint8_t m_relayBuffer[kRelayBufferSize] = {};
};
