#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct nl_sock;
struct nl_msg;
struct nl_object;

// The IPv4 route and address tables of the kernel, read and changed over rtnetlink.
// Addresses and masks are 32-bit values in network byte order (the first octet in the
// lowest-addressed byte), as the engine keeps them. Results are 0 or a positive errno value.
namespace pf::net {

struct Ipv4Address {
    std::uint32_t address = 0;  // the interface's own (local) address
    std::uint32_t mask = 0;
    std::uint32_t interfaceIndex = 0;
    std::string interfaceName;
};

struct Ipv4Route {
    std::uint32_t destination = 0;
    std::uint32_t mask = 0;
    std::uint32_t gateway = 0;  // 0 for a route on the link
    std::uint32_t interfaceIndex = 0;
    std::uint32_t metric = 0;
    std::uint8_t protocol = 0;  // who made it (kernel, boot, static, ...)
};

struct RouteChange {
    std::uint32_t destination = 0;
    std::uint32_t mask = 0xFFFFFFFF;
    std::uint32_t gateway = 0;           // 0, or the interface's own address: a route on the link
    std::uint32_t interfaceIndex = 0;    // 0: the kernel picks the interface by the gateway
    std::uint32_t interfaceAddress = 0;  // the interface's own address, when known
    std::uint32_t metric = 0;
};

// One rtnetlink message as the kernel sends it in a dump (header and attributes), read by
// libnl: calls fn with each object of that libnl type ("route/route", "route/addr",
// "route/link") that it holds. False when the message is cut or malformed or holds none.
bool ParseNetlinkMessage(const void* data, std::size_t size, const char* objectType,
                         const std::function<void(::nl_object*)>& fn);
// The route or address of such a message, as the lists below give it; false when the message
// is not one of the entries they list.
bool RouteFromMessage(const void* data, std::size_t size, Ipv4Route* route);
bool AddressFromMessage(const void* data, std::size_t size, Ipv4Address* address);

// Prefix length of a mask, or -1 when its bits are not contiguous.
int PrefixLength(std::uint32_t mask);
std::uint32_t MaskOfPrefix(int prefixLength);

// An rtnetlink socket. It works in the network namespace of the thread that made it, so a
// thread that entered a namespace (setns) reaches that namespace's tables.
class RouteSocket {
public:
    RouteSocket();
    ~RouteSocket();
    RouteSocket(const RouteSocket&) = delete;
    RouteSocket& operator=(const RouteSocket&) = delete;

    bool IsOpen() const { return m_sock != nullptr; }

    // Every IPv4 address of every interface, in the kernel's order.
    int ListAddresses(std::vector<Ipv4Address>* addresses);
    // The unicast IPv4 routes of the main table (what "ip -4 route" shows), in the kernel's
    // order. A route with several next hops is listed with its first.
    int ListRoutes(std::vector<Ipv4Route>* routes);
    // Adds the route to the main table, or replaces one of the same destination and metric.
    // The destination is masked first. A gateway that the kernel does not see on the link (a
    // made-up gateway on a point-to-point interface) is added on the link of the interface.
    int AddRoute(const RouteChange& change);
    // Deletes one route of the main table whose destination is that address: a route this
    // system adds (protocol static) before any other, then the longest prefix, then the
    // lowest metric. ESRCH when there is none.
    int DeleteRoute(std::uint32_t destination);

private:
    int Send(::nl_msg* message);

    ::nl_sock* m_sock = nullptr;
};

}  // namespace pf::net
