#pragma once
#include <cstdint>
#include <memory>

#include "oxaKeyedList.h"
#include "oxaTypes.h"

namespace pf::net {
class RouteSocket;
}
namespace pf::pipes {
class Connection;
}

// One route, as the tables are handed out. Addresses are network byte order values (the first
// octet in the lowest-addressed byte).
struct OXARouteEntry {
    std::uint32_t destination;
    std::uint32_t mask;
    std::uint32_t nextHop;  // 0 for a route on the link
    std::uint32_t interfaceIndex;
    std::uint32_t metric;
    std::uint16_t reserved;  // always 0
};
static_assert(sizeof(OXARouteEntry) == 24, "route entries are 24 bytes");

// One interface address.
struct OXAInterfaceEntry {
    std::uint32_t address;
    std::uint32_t mask;
    std::uint32_t interfaceIndex;
    char name[8];  // left empty
};
static_assert(sizeof(OXAInterfaceEntry) == 20, "interface entries are 20 bytes");

// The last route table read from the kernel: copies of route entries.
class OXARouteList : public OXABlockList {
public:
    OXARouteList() : OXABlockList(64) {}
};

// The last interface table read from the kernel: copies of interface entries.
class OXAInterfaceList : public OXARouteList {
public:
    // 0 and the value, or OXAResult_Error when no entry matches.
    virtual OXAResult GetIndexOfAddress(std::uint32_t address, std::uint32_t* index);
    virtual OXAResult GetIndexOfName(const char* name, std::uint32_t* index);
    virtual OXAResult GetAddressOfIndex(std::uint32_t index, std::uint32_t* address);
};

// The machine's IPv4 route and interface tables, read and changed through the routing service
// (pipe "OXA Remote Routing Pipe", NT family from version 5 on) when it is there and through
// the kernel's rtnetlink otherwise. A table serves one operation of one thread and is deleted
// afterwards; it works in the network namespace of the thread that made it.
class OXARouteTable {
public:
    OXARouteTable();
    virtual ~OXARouteTable();
    OXARouteTable(const OXARouteTable&) = delete;
    OXARouteTable& operator=(const OXARouteTable&) = delete;

    OXAResult AddRoute(std::uint32_t destination, std::uint32_t gateway, std::uint32_t interfaceAddress,
                       std::uint32_t mask, std::uint32_t metric);
    OXAResult DeleteRoute(std::uint32_t destination);
    // Adds a host route to the remote address over the best gateway, so that traffic to it
    // keeps its way when other routes change. Always 0.
    OXAResult ProtectRoute(std::uint32_t remote, std::uint32_t local, std::uint32_t gateway);
    // Arrays made with new[]: the caller frees them with delete[]. None when the count is 0.
    OXAResult GetRoutes(OXARouteEntry** routes, std::uint16_t* count);
    OXAResult GetInterfaces(OXAInterfaceEntry** interfaces, std::uint16_t* count);

    // 0 while the kernel's tables can be reached, OXAResult_Error when not,
    // OXAResult_GeneralError when the lists could not be made.
    OXAResult GetStatus() const { return m_status; }
    bool IsServiceConnected() const;

private:
    enum class ServiceCall { ListInterfaces, ListRoutes, Add, Delete };

    void ConnectToService();
    void DisconnectFromService();
    // Sends one request and reads its reply: true with the reply's return code when an
    // end-of-reply arrived; false when the service is gone (the pipe is then closed).
    bool CallService(ServiceCall call, const std::uint8_t* request, std::size_t size, std::uint32_t* returnCode,
                     OXARouteList* entries);
    OXAResult ReadRoutesFromKernel();
    OXAResult ReadInterfacesFromKernel();

    std::unique_ptr<OXARouteList> m_routeList;
    std::unique_ptr<OXAInterfaceList> m_interfaceList;
    OXAResult m_status;
    std::unique_ptr<pf::net::RouteSocket> m_kernel;
    std::unique_ptr<pf::pipes::Connection> m_servicePipe;
};
