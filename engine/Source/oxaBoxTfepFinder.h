#pragma once
#include <atomic>
#include <cstdint>

#include "oxaBox.h"
#include "oxaTypes.h"

class OXAConduit;
class OXACore;

// Finds the service's front end (TFEP) from inside the service's network: a two-byte UDP query
// to the tunnel address (by default host 1 of the local /24 network) is answered with records,
// one of which carries the front end's address. Its Open does the whole search through an inner
// conduit with a socket box; the address and port are then read from its properties, and it can
// hand them to a socket box of its own conduit as destination.
class OXABoxTfepFinder : public OXABox {
public:
    static constexpr std::uint32_t kAnswerBufferSize = 256;
    static constexpr std::uint16_t kDefaultQueryPort = 7427;
    static constexpr std::uint32_t kDefaultTries = 45;
    static constexpr std::uint32_t kDefaultWaitSeconds = 1;

    explicit OXABoxTfepFinder(OXAConduit* conduit);
    ~OXABoxTfepFinder() override;

    using OXABox::GetProperty;
    using OXABox::SetProperty;
    OXAResult GetProperty(std::uint32_t id, OxaInt* value) override;
    OXAResult SetProperty(std::uint32_t id, OxaInt value) override;
    OXAPropertyHierarchy GetPropertySearchHierarchy() const override;
    const OXAPropertyRow* GetPropertyTable() const override;
    OXAResult Close() override;
    OXAResult Open() override;
    OXAResult Read(void* buffer, std::uint32_t& length) override;
    OXAResult Write(const void* buffer, std::uint32_t length) override;

    // Walks an answer's records (type, length, data) for the one of type 1 and length 4 that
    // lies whole within the answer; its four bytes are the front end's address, in wire order.
    // Answers of 5 bytes or less carry nothing.
    static bool FindTfepAddress(const std::uint8_t* answer, std::uint32_t length, std::uint32_t* address);
    // The front end's port for a service kind: 0 13784, 1 17672, any other 5190.
    static std::uint32_t PortOfServiceKind(std::uint32_t kind);

    static OXAPropertyHierarchy ClassSearchHierarchy();
    static const OXAPropertyRow* ClassPropertyTable();

private:
    OXAResult DoUdpQuery();
    // A new inner conduit with its IP box, opened toward the tunnel address.
    OXAResult OpenInner(OXAConduit** inner);
    void CloseInner(OXAConduit* inner);
    static void AnswerCallback(OXAConduit* conduit, OXABox* box, std::uint32_t event, OXAResult result,
                               OxaInt parameter, OxaInt refCon);
    void OnAnswer(OXAConduit* inner);
    bool CloseRequested() const;

    static const OXAPropertyRow kPropertyTable[];

    OXACore* m_core = nullptr;
    std::atomic<std::uint32_t> m_localAddress{0};
    std::atomic<OXAConduit*> m_inner{nullptr};
    // Why the inner conduit broke (a refusing port), 0 while it hears.
    std::atomic<OXAResult> m_innerBroken{0};
    std::atomic<std::uint32_t> m_tries{kDefaultTries};
    std::atomic<std::uint32_t> m_waitSeconds{kDefaultWaitSeconds};
    std::atomic<std::uint32_t> m_serviceKind{0};
    std::atomic<std::uint32_t> m_serviceProtocol{0};
    std::atomic<std::uint32_t> m_setDestination{1};
    std::atomic<std::uint32_t> m_tfepAddress{0};
    std::atomic<std::uint32_t> m_tfepPort{0};
    std::atomic<std::uint32_t> m_tunnelAddress{0};
    std::atomic<std::uint32_t> m_tunnelAddressGiven{0};
    std::atomic<std::uint32_t> m_tunnelMask{0x00FFFFFFu};  // 255.255.255.0 in wire order
    std::atomic<std::uint32_t> m_udpQueryPort{kDefaultQueryPort};
    std::atomic<std::uint32_t> m_queryCounter{1};
};
