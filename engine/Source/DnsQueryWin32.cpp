/*
 * Looks up a host name by asking the machine's DNS servers in turn until one gives an address.
 * Query starts it: FindServers gathers the servers from the registry or the IP helper, and
 * QueryAllServers opens one conduit per server, which RunConduit polls until it has finished
 * opening. The conduits report through ConduitCallback_S, where sent queries are counted and the
 * look-up is cancelled once they exceed the budget. Both sides meet in atomic members: the cancel
 * flag, the counters and the first failure. Init must precede Query, as it supplies the core and
 * the helper.
 */
#include "DnsQueryWin32.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "oxaConduit.h"
#include "oxaCore.h"
#include "oxaList.h"
#include "oxaLog.h"
#include "oxaNames.h"
#include "oxaPlatform.h"
#include "platform/net/network_params.h"
#include "platform/registry/registry_store.h"

namespace {

constexpr std::uint16_t kListCapacity = 64;
constexpr std::uint32_t kPlatformWindows9x = 1;
constexpr std::uint8_t kOptionDomainNameServers = 6;
constexpr std::uint8_t kOptionEnd = 255;
constexpr const char* kDhcpInfoKey = "System\\CurrentControlSet\\Services\\Vxd\\Dhcp\\DhcpInfo00";

std::atomic<DnsQuery::NetworkParamsFunction> g_networkParamsForTest{nullptr};

// List slots hold the addresses themselves.
void* Slot(std::uint32_t address) { return reinterpret_cast<void*>(static_cast<OxaInt>(address)); }

}  // namespace

DnsQuery::DnsQuery() = default;

DnsQuery::~DnsQuery() { m_ipHelper = nullptr; }

void DnsQuery::SetNetworkParamsForTest(NetworkParamsFunction function) { g_networkParamsForTest.store(function); }

bool DnsQuery::Init(OXACore* core) {
    m_core = core;
    NetworkParamsFunction forTest = g_networkParamsForTest.load();
    m_ipHelper = forTest ? forTest : &pf::net::GetNetworkParams;
    return m_ipHelper != nullptr;
}

// Raises a flag that RunConduit notices at its next turn. Query does not lower it, so a cancelled
// object asks no server in later look-ups either.
void DnsQuery::Cancel() { m_cancel.store(1); }

void DnsQuery::SetError(OXAResult result) {
    // The first failure wins.
    OXAResult none = 0;
    // A failed exchange loads the current value into none. The loop tries again if that is still
    // no failure, and ends without writing if another thread's failure is already there.
    while (!OxaFailed(none) && !m_error.compare_exchange_weak(none, result)) {
    }
}

std::uint32_t DnsQuery::Query(const char* hostName, std::uint32_t maxTransmissions, OXAResult* error) {
    m_errorDestination = error;
    m_error.store(0);
    if (m_errorDestination) *m_errorDestination = 0;
    // The budget must stand before the first conduit opens, because the callback compares against
    // it. With 0, the first reported query already cancels the look-up.
    m_maxTransmissions.store(maxTransmissions);
    const std::uint32_t address = QueryAllServers(hostName);
    if (m_errorDestination) *m_errorDestination = m_error.load();
    m_maxTransmissions.store(0);
    m_errorDestination = nullptr;
    return address;
}

// ---- the servers

std::vector<std::uint32_t> DnsQuery::ServersFromDhcpOptions(const std::uint8_t* data, std::uint32_t length) {
    std::vector<std::uint32_t> servers;
    std::uint32_t at = 0;
    while (data && at < length) {
        const std::uint8_t code = data[at];
        if (code == kOptionEnd) break;
        if (at + 1 >= length) break;  // a code without its length byte
        const std::uint32_t size = data[at + 1];
        const std::uint32_t body = at + 2;
        if (body + size > length) break;  // cut short: nothing of it is taken
        if (code == kOptionDomainNameServers) {
            // Addresses are copied as bytes in whole groups of four, which keeps network byte
            // order and needs no alignment. A size of 8 gives two addresses (i = 0 and 4); a size
            // of 6 gives one and leaves two bytes unused.
            for (std::uint32_t i = 0; i + 4 <= size; i += 4) {
                std::uint32_t address;
                std::memcpy(&address, data + body + i, 4);
                servers.push_back(address);
            }
            break;
        }
        at = body + size;
    }
    return servers;
}

void DnsQuery::ServersFromWindows95(OXAList& list) {
    pf::registry::Key root = pf::registry::Key::RootKey(pf::registry::Root::LocalMachine);
    pf::registry::Key key;
    if (!root.IsOpen() || root.Open(kDhcpInfoKey, &key) != pf::registry::Status::Ok) return;
    std::uint32_t type = 0;
    std::string value;
    if (key.QueryValue("OptionInfo", &type, &value) != pf::registry::Status::Ok) return;
    for (std::uint32_t server : ServersFromDhcpOptions(reinterpret_cast<const std::uint8_t*>(value.data()),
                                                       static_cast<std::uint32_t>(value.size()))) {
        char text[16];
        OXA_TRACE("found DNS server %s", OxaFormatIPAddress(server, text));
        list.Append(Slot(server));
    }
}

void DnsQuery::ServersFromIpHelper(OXAList& list) {
    if (!m_ipHelper) return;
    std::uint32_t size = kFirstBufferSize;
    std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[size]);
    if (!buffer) return;
    std::uint32_t answer = m_ipHelper(buffer.get(), &size);
    // On overflow the helper leaves the size it needs in size, so the second call gets a buffer
    // that fits. If that call fails too, no server is taken.
    if (answer == pf::net::kErrorBufferOverflow) {
        buffer.reset(new (std::nothrow) std::uint8_t[size]);
        if (!buffer) return;
        answer = m_ipHelper(buffer.get(), &size);
    }
    if (answer != pf::net::kErrorSuccess) return;
    const auto* params = reinterpret_cast<const pf::net::NetworkParams*>(buffer.get());
    for (const pf::net::AddressString* entry = &params->dnsServerList; entry; entry = entry->next) {
        // The seventeenth byte stays zero, so the text is terminated even when all 16 copied bytes
        // are in use.
        char text[17] = {};
        std::memcpy(text, entry->ipAddress, 16);
        if (text[0] == 0) continue;
        in_addr address{};
        if (inet_pton(AF_INET, text, &address) != 1) continue;
        OXA_TRACE("found DNS server %s", text);
        list.Append(Slot(address.s_addr));
    }
}

std::vector<std::uint32_t> DnsQuery::FindServers() {
    OXAList list(kListCapacity);
    if (OxaGetPlatformId() == kPlatformWindows9x && OxaGetOSMinorVersion() == 0)
        ServersFromWindows95(list);
    else
        ServersFromIpHelper(list);
    std::vector<std::uint32_t> servers;
    for (std::uint16_t i = 0; i < list.GetCount(); ++i) {
        OxaInt value = 0;
        if (list.GetItemAt(i, value) == OXAResult_NoError) servers.push_back(static_cast<std::uint32_t>(value));
    }
    return servers;
}

// ---- the look-up

std::uint32_t DnsQuery::QueryAllServers(const char* hostName) {
    // Counted over the whole look-up, across all servers.
    m_transmissions.store(0);
    std::uint32_t found = 0;
    for (std::uint32_t server : FindServers()) {
        // A cancelled look-up asks no server at all.
        if (m_cancel.load()) break;
        auto* conduit = new (std::nothrow) OXAConduit(m_core, nullptr);
        if (!conduit) {
            SetError(OXAResult_OutOfMemory);
            break;
        }
        conduit->AddBox(OXABoxType_DNSFinder);
        char text[16];
        OXA_TRACE("query %s for %s", OxaFormatIPAddress(server, text), hostName ? hostName : "");
        // All properties are set before RunConduit opens the conduit, since reports can arrive
        // from then on and need the callback and this object.
        conduit->SetProperty(OXAProperty_DNSFinderPeerDNS1, static_cast<OxaInt>(server));
        conduit->SetProperty(OXAProperty_DNSFinderServiceHostname, hostName ? hostName : "");
        conduit->SetProperty(OXAProperty_ConduitIsAsync, static_cast<OxaInt>(1));
        conduit->SetProperty(OXAProperty_ConduitCallback, reinterpret_cast<OxaInt>(&DnsQuery::ConduitCallback_S));
        conduit->SetProperty(OXAProperty_ConduitRefCon, reinterpret_cast<OxaInt>(this));

        const OXAResult result = RunConduit(conduit);
        if (OxaFailed(result)) {
            // A failed server alone does not end the loop. As the first failure is kept, Query can
            // return an address and still hand over an earlier server's failure.
            SetError(result);
        } else {
            OxaInt address = 0;
            conduit->GetProperty(OXAProperty_DNSFinderPeerFound, &address);
            if (address != 0) {
                char at[16];
                OXA_TRACE("found: %s is %s", hostName ? hostName : "",
                          OxaFormatIPAddress(static_cast<std::uint32_t>(address), at));
                found = static_cast<std::uint32_t>(address);
                conduit->Close();
                delete conduit;
                break;
            }
        }
        conduit->Close();
        delete conduit;
        if (m_cancel.load()) break;
    }
    return found;
}

// Waits until the conduit leaves the opening state. The result is that of Open alone: a query that
// ends later without an answer shows only as a zero address in the caller.
OXAResult DnsQuery::RunConduit(OXAConduit* conduit) {
    const OXAResult opened = conduit->Open();
    if (OxaFailed(opened)) return opened;
    for (;;) {
        OxaSleep(1);
        OxaPumpMessages(0);
        // Checked before the state, so a cancelled look-up is reported as cancelled even when the
        // conduit finished in the same turn.
        if (m_cancel.load()) {
            OXA_WARNING("DnsQuery => Cancelling, closing query conduit");
            conduit->Close();
            return OXAResult_OperationCancelled;
        }
        if ((conduit->GetState() & OXAObjectState_Opening) == 0) break;
    }
    return opened;
}

void DnsQuery::ConduitCallback_S(OXAConduit* conduit, OXABox*, std::uint32_t, OXAResult result, OxaInt parameter,
                                 OxaInt refCon) {
    auto* query = reinterpret_cast<DnsQuery*>(refCon);
    if (!query) {
        OXA_CRITICAL("DnsQuery::ConduitCallback_S() => Error: NULL pDnsQuery, investigate");
        return;
    }
    query->ConduitCallback(conduit, result, parameter);
}

void DnsQuery::ConduitCallback(OXAConduit*, OXAResult result, OxaInt parameter) {
    if (result != OXAResult_ProgressIndication || parameter != OXAProgress_DNSFinderQuerySent) return;
    // fetch_add gives the old value, hence the 1. With a budget of 3, reports one to three pass
    // and the fourth (4 > 3) ends the look-up.
    const std::uint32_t count = m_transmissions.fetch_add(1) + 1;
    if (count > m_maxTransmissions.load()) {
        // The error goes in before the cancel: RunConduit answers the flag with
        // OXAResult_OperationCancelled, which could otherwise get in first and hide the cause.
        SetError(OXAResult_DNSFinderNoDnsServerLink);
        Cancel();
    }
}
