#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "oxaBox.h"
#include "oxaTypes.h"

class OXAConduit;
class OXAVPNMonitor;

// The state of the service's session-reconnect protocol. It sends nothing itself: the
// conduit's user reads a request from a buffer property (ReconnectHandlerSendReq for the
// session cookie, ReconnectHandlerSendConnect for the reconnect itself), sends it over its own
// connection and hands the answer back through ReconnectHandlerReceived; the outcome comes as
// progress reports. The reconnect proves knowledge of the session key with an MD5 digest over a
// fresh nonce. While open it can watch the VPN clients through a VPN monitor.
//
// A buffer property hands out a new OXAMemoryBlock (data and length) through the buffer
// pointer; the caller deletes it.
class OXABoxReconnectHandler : public OXABox {
public:
    static constexpr std::uint32_t kFieldSize = 100;
    static constexpr std::uint32_t kDigestSize = 16;
    static constexpr std::uint32_t kRequestVersion = 1;
    static constexpr std::uint32_t kVpnStartWaitMs = 1000;

    // What an answer came to.
    enum class Outcome { NotUnderstood, Cookie, Success, Failed, NotAllowed };

    explicit OXABoxReconnectHandler(OXAConduit* conduit);
    ~OXABoxReconnectHandler() override;

    using OXABox::GetProperty;
    using OXABox::SetProperty;
    OXAResult GetProperty(std::uint32_t id, void** buffer, std::uint32_t size) override;
    OXAResult GetProperty(std::uint32_t id, OxaInt* value) override;
    OXAResult SetProperty(std::uint32_t id, const void* value, std::uint32_t size) override;
    OXAResult SetProperty(std::uint32_t id, OxaInt value) override;
    OXAPropertyHierarchy GetPropertySearchHierarchy() const override;
    const OXAPropertyRow* GetPropertyTable() const override;
    OXAResult Close() override;
    OXAResult Open() override;

    // Request 0 (the session cookie) or 1 (the reconnect, with a new nonce and digest).
    OXAResult GenerateSNACRequest(std::uint32_t type, std::vector<std::uint8_t>* request);
    // Takes one answer; 0 when it was understood, else OXAResult_Error.
    OXAResult ProcessResponse(const std::uint8_t* answer, std::uint32_t length);
    OXAResult StartVPNMonitor();

    bool Answered() const { return m_answered.load(); }
    std::uint32_t VpnState() const { return m_vpnState.load(); }

    static OXAPropertyHierarchy ClassSearchHierarchy();
    static const OXAPropertyRow* ClassPropertyTable();

private:
    // The answer's food group and the bytes after its header: 0, or a failure for an answer
    // too short; `data` is none when the answer carries nothing.
    OXAResult ProcessSNACPaket(const std::uint8_t* answer, std::uint32_t length, std::uint16_t* foodGroup,
                               const std::uint8_t** data, std::uint32_t* size);
    Outcome ProcessCookie(std::uint8_t status, const std::uint8_t* records, std::uint32_t size);
    static Outcome ProcessReconnect(std::uint8_t status);
    // A random number from 0 to 2147483646, from the kernel's generator.
    static std::uint32_t RandomNumber();

    static const OXAPropertyRow kPropertyTable[];

    // Session data, guarded by m_lock: answers and requests may come from different threads.
    mutable std::mutex m_lock;
    std::uint8_t m_sessionId[kFieldSize] = {};
    std::uint32_t m_sessionIdLength = 0;
    std::uint8_t m_sessionKey[kFieldSize] = {};
    std::uint32_t m_sessionKeyLength = 0;
    std::uint8_t m_nonce[4] = {};
    std::uint32_t m_requestVersion = kRequestVersion;
    std::uint8_t m_digest[kFieldSize] = {};
    std::uint32_t m_digestLength = 0;

    std::atomic<std::uint32_t> m_protocol{1};
    std::atomic<std::uint32_t> m_txSeq{0};
    std::atomic<std::uint32_t> m_rxSeq{0};
    std::atomic<std::uint32_t> m_vpnState{0};
    OXAVPNMonitor* m_vpnMonitor = nullptr;
    std::atomic<std::uint32_t> m_tihIp{0};
    std::atomic<std::uint32_t> m_tihPort{0};
    std::atomic<bool> m_answered{false};
    std::atomic<std::uint32_t> m_checkVpnTunnel{0};
};
