#pragma once
#include <cstdint>
#include <memory>

#include "oxaBox.h"
#include "oxaPacketBuffer.h"
#include "oxaThreadCommon.h"
#include "oxaTypes.h"

class OXAConduit;

// Joins two conduits: two redirectors are linked to each other, and whatever rises to one of
// them from the box below is written, instead of going on upward, into the other, which passes
// it down its own conduit. Unlinked, it lets incoming data rise as usual.
class OXABoxRedirector : public OXABox {
public:
    static constexpr std::uint32_t kInitialBufferSize = 1600;
    // The largest packet a box below may ask the buffer to hold (an IP datagram), plus the slack.
    static constexpr std::uint32_t kMaxBufferSize = 65535 + 100;

    explicit OXABoxRedirector(OXAConduit* conduit);
    ~OXABoxRedirector() override;

    using OXABox::GetProperty;
    using OXABox::SetProperty;
    // RedirectorLinkTo: reading gives the box itself; writing links it to the redirector given
    // (none unlinks).
    OXAResult GetProperty(std::uint32_t id, OxaInt* value) override;
    OXAResult SetProperty(std::uint32_t id, OxaInt value) override;
    OXAPropertyHierarchy GetPropertySearchHierarchy() const override;
    const OXAPropertyRow* GetPropertyTable() const override;
    OXAResult Close() override;
    OXAResult Open() override;
    OXAResult Read(void* buffer, std::uint32_t& length) override;
    OXAResult ReadPtr(void*& data, std::uint32_t& length) override;
    OXAResult Write(const void* buffer, std::uint32_t length) override;
    OXAResult Notification(OXAConduit* conduit, OXABox* box, std::uint32_t event, OXAResult result,
                           OxaInt parameter) override;

    // Links the box to a peer (none: unlinks); bothWays makes the peer point back at it, and the
    // earlier partners of both let go of them.
    void LinkTo(OXABoxRedirector* peer, bool bothWays);
    OXABoxRedirector* GetPeer();
    // The size of the copy buffer, 0 while there is none (for tests).
    std::uint32_t GetBufferSize();

    static OXAPropertyHierarchy ClassSearchHierarchy();
    static const OXAPropertyRow* ClassPropertyTable();

private:
    // The peer pointer alone, under the box's lock: the old one is returned.
    OXABoxRedirector* ExchangePeer(OXABoxRedirector* peer);
    // Lets go of the peer when it is that one.
    void ForgetPeer(OXABoxRedirector* peer);

    static const OXAPropertyRow kPropertyTable[];

    OXABoxRedirector* m_peer = nullptr;
    std::unique_ptr<OXAPacketBuffer> m_buffer;
    OXAMutex m_lock;  // guards the peer and the buffer
};
