#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "oxaTypes.h"

class OXAConduit;
class OXACore;
class OXABox;
class OXAList;

// Resolves one host name for the connect test: asks the machine's DNS servers one after the
// other, each through a short-lived conduit with a DNS finder box, and bounds the whole look-up
// by the number of query transmissions the finders report. It waits on the caller's thread and
// keeps that thread's messages moving meanwhile. One object per look-up, on the caller's stack.
class DnsQuery {
public:
    // The IP helper's network-parameters call (see platform/net/network_params.h).
    using NetworkParamsFunction = std::uint32_t (*)(void* buffer, std::uint32_t* size);

    static constexpr std::uint32_t kFirstBufferSize = 584;

    DnsQuery();
    ~DnsQuery();
    DnsQuery(const DnsQuery&) = delete;
    DnsQuery& operator=(const DnsQuery&) = delete;

    // Keeps the core and finds the IP helper; false without it (then no server is found,
    // except on Windows 95).
    bool Init(OXACore* core);
    // The address found (network byte order) or 0. The error destination is set to 0 first
    // and receives the first failure of the look-up.
    std::uint32_t Query(const char* hostName, std::uint32_t maxTransmissions, OXAResult* error);
    std::uint32_t QueryAllServers(const char* hostName);
    void Cancel();
    // Writes the result to the error destination unless it holds a failure already.
    void SetError(OXAResult result);

    // The query conduits' callback: hands the report to the object in the reference value.
    static void ConduitCallback_S(OXAConduit* conduit, OXABox* box, std::uint32_t event, OXAResult result,
                                  OxaInt parameter, OxaInt refCon);
    void ConduitCallback(OXAConduit* conduit, OXAResult result, OxaInt parameter);

    // The DNS servers, in network byte order, in the order their source lists them.
    std::vector<std::uint32_t> FindServers();

    // Tests replace the IP helper's call (none: the platform's again).
    static void SetNetworkParamsForTest(NetworkParamsFunction function);

    // Walks the DHCP options of Windows 95's "OptionInfo" value: the addresses of option 6.
    static std::vector<std::uint32_t> ServersFromDhcpOptions(const std::uint8_t* data, std::uint32_t length);

private:
    OXAResult RunConduit(OXAConduit* conduit);
    void ServersFromIpHelper(OXAList& list);
    void ServersFromWindows95(OXAList& list);

    std::atomic<std::uint32_t> m_cancel{0};
    std::uint32_t m_unused1 = 0;
    std::uint32_t m_unused2 = 0;
    NetworkParamsFunction m_ipHelper = nullptr;
    std::atomic<std::uint32_t> m_maxTransmissions{0};
    OXAResult* m_errorDestination = nullptr;
    std::atomic<std::uint32_t> m_transmissions{0};
    OXACore* m_core = nullptr;
    // The first failure, written by the query conduits' threads; copied to the caller's
    // destination on the caller's thread.
    std::atomic<OXAResult> m_error{0};
};
