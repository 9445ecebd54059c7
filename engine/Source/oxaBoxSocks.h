#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "oxaBox.h"
#include "oxaObject.h"
#include "oxaPacketBuffer.h"
#include "oxaPendingData.h"
#include "oxaTypes.h"

class OXACore;
class OXAConduit;

// A SOCKS client. Placed above a stream box that is connected to a SOCKS proxy (a TCP socket
// box), its Open has the proxy connect to the remote host, with SOCKS 4 (and the 4a host-name
// form) or SOCKS 5 (RFC 1928) and, when the proxy asks for it, user name and password
// (RFC 1929). Afterwards data passes through unchanged; bytes that came in behind the proxy's
// last reply are handed upward once the box is open.
class OXABoxSocks : public OXABox {
public:
    static constexpr std::uint32_t kReplyBufferSize = 256;
    static constexpr std::uint32_t kDefaultTimeout = 30;

    // The reply that a message awaits.
    enum class Reply { None, Socks4Connect, Socks5Method, Socks5Auth, Socks5Connect };

    explicit OXABoxSocks(OXAConduit* conduit);
    ~OXABoxSocks() override;

    using OXABox::GetProperty;
    using OXABox::SetProperty;
    OXAPropertyHierarchy GetPropertySearchHierarchy() const override;
    const OXAPropertyRow* GetPropertyTable() const override;
    OXAResult Close() override;
    OXAResult Open() override;
    OXAResult Read(void* buffer, std::uint32_t& length) override;
    OXAResult ReadPtr(void*& data, std::uint32_t& length) override;
    OXAResult Write(const void* buffer, std::uint32_t length) override;
    OXAResult Notification(OXAConduit* conduit, OXABox* box, std::uint32_t event, OXAResult result,
                           OxaInt parameter) override;

    // The whole length of a reply of this kind whose first `count` bytes are `reply`: what is
    // known so far (a SOCKS 5 connect reply tells its length in its fifth byte at the latest).
    static std::uint32_t ReplyLength(Reply kind, const std::uint8_t* reply, std::uint32_t count);

    static OXAPropertyHierarchy ClassSearchHierarchy();
    static const OXAPropertyRow* ClassPropertyTable();

private:
    OXAResult DoSocks4();
    OXAResult DoSocks5();
    OXAResult DoSocks5MethodUserNamePassword();
    // Sends a message and starts awaiting its reply.
    OXAResult SendMessage(Reply kind, const std::vector<std::uint8_t>& message);
    // Waits until the whole reply is in, then copies it (at most `capacity` bytes) into the
    // destination; `length` is the length the caller asked for and then the reply's.
    OXAResult WaitForResponse(std::uint8_t* destination, std::uint32_t capacity, std::uint32_t* length);
    void ResolveRemoteHost();
    // Takes bytes that the box below received: the awaited reply first, the rest kept for the
    // box above. Called with m_lock held.
    void TakeLocked(const std::uint8_t* data, std::uint32_t length);
    void StopCollecting();
    void DeliverSurplus();

    static const OXAPropertyRow kPropertyTable[];

    std::atomic<std::uint32_t> m_boundAddress{0};
    std::atomic<std::uint32_t> m_boundPort{0};
    std::atomic<std::uint32_t> m_connectTimeout{kDefaultTimeout};
    OXACore* m_core;
    OXAPropertyString m_password = {};
    std::atomic<std::uint32_t> m_proxyResolvesDns{1};
    std::atomic<std::uint32_t> m_remoteAddress{0};
    OXAPropertyString m_remoteHost = {};
    std::atomic<std::uint32_t> m_remotePort{0};
    std::atomic<std::uint32_t> m_version{5};
    OXAPropertyString m_userName = {};

    // The reply being awaited, filled on the notifying thread while the opening thread waits.
    std::mutex m_lock;
    std::condition_variable m_replyChanged;
    OXAPacketBuffer m_replyBuffer{kReplyBufferSize};
    Reply m_awaited = Reply::None;
    std::uint32_t m_replyCount = 0;  // bytes of the reply received, also those past the buffer
    bool m_replyComplete = false;
    bool m_collecting = false;  // during Open, every incoming byte stays with the box
    std::vector<std::uint8_t> m_surplus;

    // Held while the bytes past the last reply go upward, so that later data waits for them.
    std::recursive_mutex m_deliverLock;
    OXAPendingData m_pending;
};
