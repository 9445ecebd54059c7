/*
 * Lists, adds and deletes IPv4 routes through a routing service on a message pipe or, failing
 * that, through the kernel's route socket. The constructor opens the socket and may connect to the
 * service; table calls go to the pipe first and turn to the kernel when it is closed, lists
 * nothing or reports a code other than 0. A failed write or read drops the pipe, so later calls
 * skip it. Kernel reads refill two member lists, and AddRoute uses the interface list to turn an
 * address into an index. ProtectRoute builds on both table reads to find a missing gateway or
 * local address.
 */
#include "oxaRouteWin32.h"

#include <cstring>
#include <new>
#include <vector>

#include "oxaLog.h"
#include "oxaMemoryBlock.h"
#include "oxaPlatform.h"
#include "platform/net/route_netlink.h"
#include "platform/pipes/message_pipe.h"
#include "platform/routing/routing_protocol.h"

namespace {

// How long a reply may keep us waiting before the service counts as gone.
constexpr int kServiceReplyTimeoutMs = 5000;
constexpr std::uint32_t kServiceWaitMs = 1000;
// More messages than any table can hold: a service that never ends its reply is gone.
constexpr std::size_t kMaxReplyMessages = 70000;

struct Octets {
    unsigned a, b, c, d;
};

// The four bytes of an address in memory order, as the log lines print them.
Octets OctetsOf(std::uint32_t address) {
    unsigned char bytes[4];
    std::memcpy(bytes, &address, 4);
    return {bytes[0], bytes[1], bytes[2], bytes[3]};
}

struct Dotted {
    char text[16];
    explicit Dotted(std::uint32_t address) {
        const Octets o = OctetsOf(address);
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", o.a, o.b, o.c, o.d);
    }
};

// The made-up gateway of a link: the local address with the lowest bit of its fourth octet
// inverted (x.y.z.5 gives x.y.z.4).
std::uint32_t DefaultGatewayFor(std::uint32_t local) {
    unsigned char bytes[4];
    std::memcpy(bytes, &local, 4);
    // Index 3 is the fourth octet whatever the host's byte order. The flip makes the result differ
    // from local, so ProtectRoute does not get the local address back as a gateway; 5 gives 4 and
    // 4 gives 5.
    bytes[3] ^= 1u;
    std::uint32_t gateway;
    std::memcpy(&gateway, bytes, 4);
    return gateway;
}

template <class Entry>
OXAResult AppendEntry(OXABlockList& list, const Entry& entry) {
    OXAMemoryBlock block(&entry, sizeof entry);
    return list.AppendCopy(&block);
}

// Reads entry i of a block list of entries.
template <class Entry>
bool EntryAt(OXABlockList& list, std::uint16_t index, Entry* entry) {
    OXAMemoryBlock* block = nullptr;
    // A block may be longer but not shorter than Entry, or the memcpy would read past its end. The
    // blocks carry no type, so the caller must ask for the Entry that was put in.
    if (list.GetItemAt(index, block) != OXAResult_NoError || !block || block->GetLength() < sizeof(Entry))
        return false;
    std::memcpy(entry, block->GetDataPointer(), sizeof(Entry));
    return true;
}

// A copy of a list of entries as a new[] array.
template <class Entry>
OXAResult HandOut(OXABlockList& list, Entry** array, std::uint16_t* count) {
    const std::uint16_t n = list.GetCount();
    // An empty list is a success that leaves the outputs alone, so callers set them to null and 0
    // first.
    if (n == 0) return OXAResult_NoError;
    Entry* out = new (std::nothrow) Entry[n];
    if (!out) return OXAResult_OutOfMemory;
    std::uint16_t filled = 0;
    // An unreadable entry is skipped and its slot reused: with entry 1 of 3 bad, entries 0 and 2
    // land in slots 0 and 1 and the count is 2.
    for (std::uint16_t i = 0; i < n; ++i) {
        if (EntryAt(list, i, &out[filled])) ++filled;
    }
    *array = out;
    *count = filled;
    return OXAResult_NoError;
}

}  // namespace

// The first entry with the address wins; on failure *index keeps its old value.
OXAResult OXAInterfaceList::GetIndexOfAddress(std::uint32_t address, std::uint32_t* index) {
    OXAInterfaceEntry entry;
    for (std::uint16_t i = 0; i < GetCount(); ++i) {
        if (EntryAt(*this, i, &entry) && entry.address == address) {
            *index = entry.interfaceIndex;
            return OXAResult_NoError;
        }
    }
    return OXAResult_Error;
}

OXAResult OXAInterfaceList::GetIndexOfName(const char* name, std::uint32_t* index) {
    OXAInterfaceEntry entry;
    for (std::uint16_t i = 0; name && i < GetCount(); ++i) {
        // The compare stops at the size of the name field, so a name that fills it without a zero
        // byte is not read past its end.
        if (EntryAt(*this, i, &entry) && std::strncmp(entry.name, name, sizeof entry.name) == 0) {
            *index = entry.interfaceIndex;
            return OXAResult_NoError;
        }
    }
    return OXAResult_Error;
}

OXAResult OXAInterfaceList::GetAddressOfIndex(std::uint32_t index, std::uint32_t* address) {
    OXAInterfaceEntry entry;
    for (std::uint16_t i = 0; i < GetCount(); ++i) {
        if (EntryAt(*this, i, &entry) && entry.interfaceIndex == index) {
            *address = entry.address;
            return OXAResult_NoError;
        }
    }
    return OXAResult_Error;
}

// Starts from failure and turns to success once the socket is open. A list that could not be
// allocated overrides both, since the kernel reads use the lists without a null check.
OXARouteTable::OXARouteTable() : m_status(OXAResult_Error) {
    // The kernel's tables take the place of the management agent: reachable means usable.
    m_kernel.reset(new (std::nothrow) pf::net::RouteSocket);
    if (m_kernel && m_kernel->IsOpen()) m_status = OXAResult_NoError;

    m_routeList.reset(new (std::nothrow) OXARouteList);
    m_interfaceList.reset(new (std::nothrow) OXAInterfaceList);
    if (!m_routeList || !m_interfaceList) m_status = OXAResult_GeneralError;

    // Tried whatever m_status says, so the service can still be used when the kernel socket does
    // not open.
    if (OxaGetPlatformId() == 2 && OxaGetOSMajorVersion() >= 5) ConnectToService();
}

OXARouteTable::~OXARouteTable() { DisconnectFromService(); }

bool OXARouteTable::IsServiceConnected() const { return m_servicePipe && m_servicePipe->IsOpen(); }

// m_servicePipe is set only on success; otherwise it stays as it was and the table calls go to the
// kernel. An absent service gets a low-key log line, a refused peer or folder a warning with its
// reason.
void OXARouteTable::ConnectToService() {
    const std::string path = pf::pipes::PipePath(pf::routing::kPipeName);
    OXA_WHISPER("Connecting to the routing service at '%s'", path.c_str());
    auto pipe = std::make_unique<pf::pipes::Connection>();
    // Only a service run by root (or by our own user) is trusted with our routes.
    const pf::pipes::Status status = pf::pipes::Connection::Connect(
        pf::routing::kPipeName, kServiceWaitMs, pf::pipes::PeerPolicy::RootOrSelf(), pipe.get());
    switch (status) {
        case pf::pipes::Status::Ok:
            m_servicePipe = std::move(pipe);
            OXA_WHISPER("Connected to the routing service");
            break;
        case pf::pipes::Status::NotFound:
        case pf::pipes::Status::Timeout:
            OXA_WHISPER("Routing service is not available");
            break;
        case pf::pipes::Status::Refused:
        case pf::pipes::Status::UnsafeFolder:
            OXA_WARNING("Routing service at '%s' is not trusted: %s", path.c_str(), pf::pipes::StatusText(status));
            OXA_WHISPER("Connection to the routing service failed");
            break;
        default:
            OXA_WHISPER("Connection to the routing service failed");
            break;
    }
}

// After the reset IsServiceConnected is false, which sends later calls straight to the kernel.
// CallService uses this to give up a failed pipe, the destructor to close a live one.
void OXARouteTable::DisconnectFromService() {
    if (!m_servicePipe) return;
    if (m_servicePipe->IsOpen()) OXA_WHISPER("Disconnecting from the routing service");
    m_servicePipe.reset();
}

// Sends one request and reads messages until the one that ends the reply. True means that this end
// arrived, not that the service agreed: its verdict is in *returnCode, which stays untouched on
// false. entries may be null for calls that list nothing. For ListInterfaces the same list type
// holds OXAInterfaceEntry blocks, so whoever reads the list must match the call.
bool OXARouteTable::CallService(ServiceCall call, const std::uint8_t* request, std::size_t size,
                                std::uint32_t* returnCode, OXARouteList* entries) {
    if (!IsServiceConnected()) return false;
    const bool listing = call == ServiceCall::ListInterfaces || call == ServiceCall::ListRoutes;
    const bool routes = call == ServiceCall::ListRoutes;

    if (m_servicePipe->Write(request, size, kServiceReplyTimeoutMs) != pf::pipes::Status::Ok) {
        if (call == ServiceCall::Add)
            OXA_WARNING("AddRoute - Write file failed");
        else if (call == ServiceCall::Delete)
            OXA_WARNING("WriteFile failed - Service is gone");
        else
            OXA_WARNING("WriteFile failed - service is gone");
        DisconnectFromService();
        return false;
    }

    for (std::size_t messages = 0;; ++messages) {
        std::uint8_t buffer[pf::routing::kReplyBufferSize];
        std::size_t length = 0;
        // The timeout runs per message, so a long table may take longer in total. After 70000
        // messages (0 to 69999) no further read is made and the count itself becomes a failure.
        const pf::pipes::Status status =
            messages < kMaxReplyMessages
                ? m_servicePipe->Read(buffer, sizeof buffer, &length, kServiceReplyTimeoutMs)
                : pf::pipes::Status::Failed;
        if (status != pf::pipes::Status::Ok) {
            OXA_WARNING(call == ServiceCall::Add ? "AddRoute failed" : "ReadFile failed - Service is gone");
            // A pipe that failed in mid-exchange is closed rather than kept: a late reply to this
            // request could otherwise be taken for the answer to the next one.
            DisconnectFromService();
            return false;
        }
        const pf::routing::ReplyMessage message = pf::routing::DecodeReply(buffer, length, routes);
        const int bytes = static_cast<int>(length);
        switch (message.kind) {
            // Malformed messages are logged and passed over; the loop keeps reading, as the end
            // message may still come.
            case pf::routing::ReplyKind::TooShort:
                OXA_WARNING("Invalid response - %d bytes", bytes);
                break;
            case pf::routing::ReplyKind::ShortEnd:
                OXA_WARNING("Invalid return code packet - %d bytes", bytes);
                break;
            case pf::routing::ReplyKind::ShortEntry:
                if (!listing) break;
                if (routes)
                    OXA_WARNING("Invalid route packet - %d bytes", bytes);
                else
                    OXA_WARNING("Invalid interface packet - %d bytes", bytes);
                break;
            case pf::routing::ReplyKind::Other:
                break;
            case pf::routing::ReplyKind::Entry:
                // The break leaves the switch, not the loop. Entries beyond what the list can hold
                // are dropped but still read off the pipe, so that they are not left in front of
                // the next reply.
                if (!listing || !entries || entries->GetCount() >= OXAList::kMaxItems) break;
                if (routes) {
                    const pf::routing::RouteEntry& r = message.routeEntry;
                    const OXARouteEntry entry{r.destination, r.mask, r.nextHop, r.interfaceIndex, r.metric, 0};
                    AppendEntry(*entries, entry);
                } else {
                    const pf::routing::InterfaceEntry& i = message.interfaceEntry;
                    OXAInterfaceEntry entry{i.address, i.mask, i.interfaceIndex, {}};
                    const Octets o = OctetsOf(i.address);
                    OXA_WHISPER("Received interface %d.%d.%d.%d", o.a, o.b, o.c, o.d);
                    AppendEntry(*entries, entry);
                }
                break;
            case pf::routing::ReplyKind::End:
                *returnCode = message.returnCode;
                if (listing)
                    OXA_WHISPER("Return code = 0x%08X - all interfaces retrieved", message.returnCode);
                else
                    OXA_WHISPER("Return code = 0x%08X", message.returnCode);
                return true;
        }
    }
}

OXAResult OXARouteTable::ReadInterfacesFromKernel() {
    if (m_status & 0x80000000u) return m_status;
    std::vector<pf::net::Ipv4Address> addresses;
    const int rc = m_kernel->ListAddresses(&addresses);
    // Emptied before rc is checked: after a failed read the list is empty, not out of date.
    m_interfaceList->DeleteAll();
    if (rc != 0) return OXAResult_GeneralError;
    for (const pf::net::Ipv4Address& a : addresses) {
        if (m_interfaceList->GetCount() >= OXAList::kMaxItems) break;
        const OXAInterfaceEntry entry{a.address, a.mask, a.interfaceIndex, {}};
        OXA_WHISPER("Interface IP=%s\t", Dotted(entry.address).text);
        OXA_WHISPER("Interface Index=%ld\t", static_cast<long>(entry.interfaceIndex));
        OXA_WHISPER("Interface Netmask=%s\t\n", Dotted(entry.mask).text);
        AppendEntry(*m_interfaceList, entry);
    }
    return OXAResult_NoError;
}

OXAResult OXARouteTable::ReadRoutesFromKernel() {
    if (m_status & 0x80000000u) return m_status;
    std::vector<pf::net::Ipv4Route> routes;
    const int rc = m_kernel->ListRoutes(&routes);
    m_routeList->DeleteAll();
    // Unlike the interfaces, routes that arrived before an error are still stored, and the error
    // is returned after them.
    OXAResult result = rc == 0 ? OXAResult_NoError : OXAResult_GeneralError;
    for (const pf::net::Ipv4Route& r : routes) {
        if (m_routeList->GetCount() >= OXAList::kMaxItems) break;
        const OXARouteEntry entry{r.destination, r.mask, r.gateway, r.interfaceIndex, r.metric, 0};
        OXA_WHISPER("Destination=%s\t", Dotted(entry.destination).text);
        OXA_WHISPER("Netmask=%s\t", Dotted(entry.mask).text);
        OXA_WHISPER("Gateway=%s\t", Dotted(entry.nextHop).text);
        OXA_WHISPER("Interface Index=%ld\t", static_cast<long>(entry.interfaceIndex));
        OXA_WHISPER("Metric=%ld\t\n", static_cast<long>(entry.metric));
        AppendEntry(*m_routeList, entry);
    }
    // Reading the routes always reads the interfaces as well.
    const OXAResult interfaces = ReadInterfacesFromKernel();
    return result != OXAResult_NoError ? result : interfaces;
}

// The array belongs to the caller, who frees it with delete[]. It can come back along with an
// error, when the kernel tables were read in part, so it has to be freed whatever the result.
OXAResult OXARouteTable::GetRoutes(OXARouteEntry** routes, std::uint16_t* count) {
    *routes = nullptr;
    *count = 0;
    if (IsServiceConnected()) {
        OXA_WHISPER("Retrieving routes from the service");
        OXARouteList received;
        const std::uint8_t request[4] = {static_cast<std::uint8_t>(pf::routing::kRequestListRoutes), 0, 0, 0};
        std::uint32_t code = 0;
        // The result is not looked at: the number of entries received decides, and with none the
        // kernel is asked.
        CallService(ServiceCall::ListRoutes, request, sizeof request, &code, &received);
        OXA_WHISPER("%d routes retrieved", static_cast<int>(received.GetCount()));
        if (received.GetCount() > 0) return HandOut(received, routes, count);
    }
    const OXAResult result = ReadRoutesFromKernel();
    // Here the kernel read was turned away because of m_status and m_routeList may be null, so
    // nothing is handed out.
    if (result == m_status && (m_status & 0x80000000u)) return result;
    const OXAResult handed = HandOut(*m_routeList, routes, count);
    return result != OXAResult_NoError ? result : handed;
}

OXAResult OXARouteTable::GetInterfaces(OXAInterfaceEntry** interfaces, std::uint16_t* count) {
    *interfaces = nullptr;
    *count = 0;
    if (IsServiceConnected()) {
        OXA_WHISPER("Retrieving interface list from the service");
        OXARouteList received;
        const std::uint8_t request[4] = {static_cast<std::uint8_t>(pf::routing::kRequestListInterfaces), 0, 0, 0};
        std::uint32_t code = 0;
        CallService(ServiceCall::ListInterfaces, request, sizeof request, &code, &received);
        OXA_WHISPER("%d interfaces retrieved", static_cast<int>(received.GetCount()));
        if (received.GetCount() > 0) return HandOut(received, interfaces, count);
    }
    // Through the kernel the interfaces come with the routes.
    const OXAResult result = ReadRoutesFromKernel();
    if (result == m_status && (m_status & 0x80000000u)) return result;
    const OXAResult handed = HandOut(*m_interfaceList, interfaces, count);
    return result != OXAResult_NoError ? result : handed;
}

OXAResult OXARouteTable::AddRoute(std::uint32_t destination, std::uint32_t gateway, std::uint32_t interfaceAddress,
                                  std::uint32_t mask, std::uint32_t metric) {
    if (IsServiceConnected()) {
        OXA_WHISPER("Adding route");
        pf::routing::Request request;
        request.code = pf::routing::kRequestAddRoute;
        request.destination = destination;
        request.gateway = gateway;
        request.interfaceAddress = interfaceAddress;
        request.mask = mask;
        request.metric = metric;
        const std::vector<std::uint8_t> message = pf::routing::EncodeRequest(request);
        std::uint32_t code = 0;
        // Success needs both a complete reply and code 0. A route the service refuses is tried
        // again through the kernel.
        if (CallService(ServiceCall::Add, message.data(), message.size(), &code, nullptr) && code == 0) {
            OXA_WHISPER("Route added");
            return OXAResult_NoError;
        }
    }
    if (m_status & 0x80000000u) return m_status;

    const Octets r = OctetsOf(destination);
    const Octets g = OctetsOf(gateway);
    const Octets i = OctetsOf(interfaceAddress);
    const Octets m = OctetsOf(mask);
    OXA_TRACE("remoteAddr: %d.%d.%d.%d", r.a, r.b, r.c, r.d);
    OXA_TRACE("gateway:    %d.%d.%d.%d", g.a, g.b, g.c, g.d);
    OXA_TRACE("interface:  %d.%d.%d.%d", i.a, i.b, i.c, i.d);
    OXA_TRACE("mask:       %d.%d.%d.%d", m.a, m.b, m.c, m.d);
    OXA_TRACE("metric:     %d", static_cast<int>(metric));

    std::uint32_t index = 0;
    // The kernel request takes an interface index, not just an address. The list from the last
    // kernel read is tried first and read anew once if the address is missing, for example while
    // it is still empty; service listings do not fill it.
    if (m_interfaceList->GetIndexOfAddress(interfaceAddress, &index) != OXAResult_NoError) {
        ReadInterfacesFromKernel();
        if (m_interfaceList->GetIndexOfAddress(interfaceAddress, &index) != OXAResult_NoError) index = 0;
    }
    pf::net::RouteChange change;
    change.destination = destination;
    change.mask = mask;
    change.gateway = gateway;
    change.interfaceIndex = index;
    // With no interface found both fields are 0, so an address is not passed on without its index.
    change.interfaceAddress = index ? interfaceAddress : 0;
    change.metric = metric;
    const int rc = m_kernel->AddRoute(change);
    if (rc != 0) {
        OXA_TRACE("AddRoute: the kernel refused the route - %s", std::strerror(rc));
        return OXAResult_GeneralError;
    }
    return OXAResult_NoError;
}

// Goes by destination alone; neither the service nor the kernel is given a mask or a gateway to
// tell routes apart.
OXAResult OXARouteTable::DeleteRoute(std::uint32_t destination) {
    if (IsServiceConnected()) {
        OXA_WHISPER("Deleting route");
        pf::routing::Request request;
        request.code = pf::routing::kRequestDeleteRoute;
        request.destination = destination;
        const std::vector<std::uint8_t> message = pf::routing::EncodeRequest(request);
        std::uint32_t code = 0;
        if (CallService(ServiceCall::Delete, message.data(), message.size(), &code, nullptr) && code == 0)
            return OXAResult_NoError;
    }
    if (m_status & 0x80000000u) return m_status;
    const int rc = m_kernel->DeleteRoute(destination);
    if (rc != 0) {
        OXA_TRACE("DeleteRoute: the kernel did not delete the route - %s", std::strerror(rc));
        return OXAResult_GeneralError;
    }
    return OXAResult_NoError;
}

// Adds a route for the single host remote. A gateway or local address given as 0 is looked up in
// the tables; with both given the tables are not read. A remote of 0 means there is nothing to do.
OXAResult OXARouteTable::ProtectRoute(std::uint32_t remote, std::uint32_t local, std::uint32_t gateway) {
    if (remote == 0) return OXAResult_NoError;
    if (gateway == 0 || local == 0) {
        OXAInterfaceEntry* interfaces = nullptr;
        std::uint16_t interfaceCount = 0;
        GetInterfaces(&interfaces, &interfaceCount);
        // A separate flag, because a localIndex of 0 does not show whether local was found. If it
        // was not, routes of all interfaces are considered below.
        bool haveLocalIndex = false;
        std::uint32_t localIndex = 0;
        if (local != 0) {
            for (std::uint16_t i = 0; i < interfaceCount; ++i) {
                const Octets o = OctetsOf(interfaces[i].address);
                OXA_TRACE("IP %u.%u.%u.%u is assigned to interface %d", o.a, o.b, o.c, o.d,
                          static_cast<int>(interfaces[i].interfaceIndex));
                if (interfaces[i].address == local) {
                    haveLocalIndex = true;
                    localIndex = interfaces[i].interfaceIndex;
                    break;
                }
            }
        }

        OXARouteEntry* routes = nullptr;
        std::uint16_t routeCount = 0;
        GetRoutes(&routes, &routeCount);
        std::uint32_t bestMetric = 0xFFFFFFFFu;
        bool taken = false;
        std::uint32_t takenIndex = 0;
        for (std::uint16_t i = 0; i < routeCount; ++i) {
            const OXARouteEntry& route = routes[i];
            if ((route.destination & route.mask) != (remote & route.mask)) continue;
            if (haveLocalIndex && route.interfaceIndex != localIndex) continue;
            // Not above the best: of equal routes the later one wins.
            if (route.metric > bestMetric) continue;
            // A matching route also replaces a gateway the caller passed with local 0, so gateway
            // and interface come from the same route. With matching metrics 20, 10, 10 the third
            // route is kept.
            gateway = route.nextHop;
            takenIndex = route.interfaceIndex;
            taken = true;
            bestMetric = route.metric;
            const Octets o = OctetsOf(gateway);
            OXA_TRACE("Gateway changed to %u.%u.%u.%u with metric %d", o.a, o.b, o.c, o.d,
                      static_cast<int>(route.metric));
        }

        // local is taken from the interface of the chosen route, so that the two belong together;
        // the first address listed for it is used.
        if (local == 0 && taken) {
            for (std::uint16_t i = 0; i < interfaceCount; ++i) {
                if (interfaces[i].interfaceIndex == takenIndex) {
                    local = interfaces[i].address;
                    break;
                }
            }
        }
        // A next hop that is 0 or the local address itself names no separate router, so one is
        // made up: local x.y.z.8 gives x.y.z.9. If both are 0 the made-up value is not used, as a
        // local of 0 ends the call below.
        if (gateway == local || (gateway == 0 && local != 0)) {
            OXA_TRACE("Good gateway could not be found, assigning a default one");
            gateway = DefaultGatewayFor(local);
        }
        delete[] interfaces;
        delete[] routes;
    }
    if (gateway == 0 || local == 0) return OXAResult_NoError;

    const Octets r = OctetsOf(remote);
    const Octets l = OctetsOf(local);
    const Octets g = OctetsOf(gateway);
    OXA_TRACE("Protecting route to %u.%u.%u.%u through interface %u.%u.%u.%u using gateway %u.%u.%u.%u", r.a, r.b,
              r.c, r.d, l.a, l.b, l.c, l.d, g.a, g.b, g.c, g.d);
    AddRoute(remote, gateway, local, 0xFFFFFFFFu, 0);
    return OXAResult_NoError;
}
