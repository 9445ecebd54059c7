/*
 * Reads and edits the kernel's IPv4 addresses and main-table routes through libnl, translating
 * between its objects and plain structs. The list calls dump a table into a cache and pass the
 * objects through ReadRoute or ReadAddress, the same filters used for a single raw message, so
 * both ways agree on what counts as an entry. Changes are built as a request and go through Send,
 * which waits for the kernel's answer. RouteSocket methods return ENOTCONN if the constructor
 * could not open the socket.
 */
#include "platform/net/route_netlink.h"

#include <linux/rtnetlink.h>
#include <netlink/errno.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/object.h>
#include <netlink/route/addr.h>
#include <netlink/route/nexthop.h>
#include <netlink/route/route.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace pf::net {

namespace {

// Accepts libnl codes of either sign. Codes without a case, among them libnl's general failure,
// become EIO, so finer kernel errors must be taken from OnNetlinkError.
int ToErrno(int nlError) {
    switch (nlError < 0 ? -nlError : nlError) {
        case 0: return 0;
        case NLE_PERM: return EPERM;
        case NLE_NOACCESS: return EACCES;
        case NLE_EXIST: return EEXIST;
        case NLE_OBJ_NOTFOUND: return ESRCH;
        case NLE_NODEV: return ENODEV;
        case NLE_INVAL: return EINVAL;
        case NLE_NOMEM: return ENOMEM;
        case NLE_BUSY: return EBUSY;
        case NLE_AGAIN: return EAGAIN;
        case NLE_RANGE: return ERANGE;
        case NLE_OPNOTSUPP: return EOPNOTSUPP;
        case NLE_AF_NOSUPPORT: return EAFNOSUPPORT;
        default: return EIO;
    }
}

// A missing address, another family or a length other than 4 gives 0, which is how a default
// destination and an absent gateway are represented. The bytes are copied as they are and stay in
// network order.
std::uint32_t AddressValue(nl_addr* address) {
    std::uint32_t value = 0;
    if (address && nl_addr_get_family(address) == AF_INET && nl_addr_get_len(address) == 4)
        std::memcpy(&value, nl_addr_get_binary_addr(address), 4);
    return value;
}

// The caller owns the returned reference and must put it; null means the allocation failed.
nl_addr* MakeAddress(std::uint32_t value, int prefixLength) {
    nl_addr* address = nl_addr_build(AF_INET, &value, 4);
    if (address) nl_addr_set_prefixlen(address, prefixLength);
    return address;
}

// A libnl cache for the length of one call.
struct Cache {
    nl_cache* cache = nullptr;
    // Objects walked from the cache are borrowed from it, so they must not be used after this
    // runs.
    ~Cache() {
        if (cache) nl_cache_free(cache);
    }
};

struct AckError {
    int error = 0;
};

// The kernel reports a negative errno, stored here as a positive one. libnl would reduce it to its
// own smaller set of codes, where ENETUNREACH is lost, and AddRoute decides on that value.
int OnNetlinkError(sockaddr_nl*, nlmsgerr* error, void* arg) {
    static_cast<AckError*>(arg)->error = -error->error;
    return NL_STOP;
}

// Returns false with out untouched for other families, other tables and non-unicast types such as
// local or broadcast.
bool ReadRoute(rtnl_route* route, Ipv4Route* out) {
    if (rtnl_route_get_family(route) != AF_INET || rtnl_route_get_table(route) != RT_TABLE_MAIN ||
        rtnl_route_get_type(route) != RTN_UNICAST)
        return false;
    nl_addr* dst = rtnl_route_get_dst(route);
    // A default route may come without a destination: prefix 0 then gives mask 0.
    const int prefix = dst ? nl_addr_get_prefixlen(dst) : 0;
    out->destination = AddressValue(dst);
    out->mask = MaskOfPrefix(prefix);
    out->metric = rtnl_route_get_priority(route);
    out->protocol = rtnl_route_get_protocol(route);
    out->gateway = 0;
    out->interfaceIndex = 0;
    if (rtnl_route_get_nnexthops(route) > 0) {
        rtnl_nexthop* hop = rtnl_route_nexthop_n(route, 0);
        out->gateway = AddressValue(rtnl_route_nh_get_gateway(hop));
        const int index = rtnl_route_nh_get_ifindex(hop);
        out->interfaceIndex = index > 0 ? static_cast<std::uint32_t>(index) : 0;
    }
    return true;
}

bool ReadAddress(rtnl_addr* address, Ipv4Address* entry) {
    if (rtnl_addr_get_family(address) != AF_INET) return false;
    *entry = Ipv4Address();
    // The local address is the interface's own; on a point-to-point link the other address
    // attribute is the far end's.
    entry->address = AddressValue(rtnl_addr_get_local(address));
    entry->mask = MaskOfPrefix(rtnl_addr_get_prefixlen(address));
    const int index = rtnl_addr_get_ifindex(address);
    entry->interfaceIndex = index > 0 ? static_cast<std::uint32_t>(index) : 0;
    if (const char* label = rtnl_addr_get_label(address)) entry->interfaceName = label;
    return true;
}

// Borrows the type text and the function from ParseNetlinkMessage, which keeps both alive while
// the parser runs.
struct ParseContext {
    const char* type;
    const std::function<void(nl_object*)>* fn;
    bool found = false;
};

// The object belongs to libnl's parser and is valid only during the callback, so fn has to copy
// what it wants to keep.
void OnParsedObject(nl_object* object, void* arg) {
    auto* context = static_cast<ParseContext*>(arg);
    const char* type = nl_object_get_type(object);
    if (!type || std::strcmp(type, context->type) != 0) return;
    context->found = true;
    (*context->fn)(object);
}

}  // namespace

bool ParseNetlinkMessage(const void* data, std::size_t size, const char* objectType,
                         const std::function<void(nl_object*)>& fn) {
    nlmsghdr header{};
    if (!data || !objectType || size < sizeof header) return false;
    // Copied out first because data need not be aligned for a header.
    std::memcpy(&header, data, sizeof header);
    // The claimed length must cover its own header and fit the bytes given. Bytes behind the first
    // message are ignored.
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > size) return false;
    // libnl reads the message in place: an aligned copy of exactly its length.
    std::vector<nlmsghdr> copy((NLMSG_ALIGN(header.nlmsg_len) + sizeof(nlmsghdr) - 1) / sizeof(nlmsghdr));
    // The vector of 16-byte headers provides the alignment: a length of 52 rounds up to 4
    // elements, or 64 bytes.
    std::memcpy(copy.data(), data, header.nlmsg_len);
    nl_msg* message = nlmsg_convert(copy.data());
    if (!message) return false;
    // nl_msg_parse picks its parser by protocol and message type, and the converted message does
    // not carry the protocol yet.
    nlmsg_set_proto(message, NETLINK_ROUTE);
    ParseContext context{objectType, &fn};
    const int rc = nl_msg_parse(message, OnParsedObject, &context);
    nlmsg_free(message);
    return rc >= 0 && context.found;
}

// The result comes from ReadRoute, not from the parse: a well-formed route of another table is
// still false.
bool RouteFromMessage(const void* data, std::size_t size, Ipv4Route* route) {
    bool listed = false;
    ParseNetlinkMessage(data, size, "route/route",
                        [&](nl_object* object) { listed = ReadRoute(reinterpret_cast<rtnl_route*>(object), route); });
    return listed;
}

bool AddressFromMessage(const void* data, std::size_t size, Ipv4Address* address) {
    bool listed = false;
    ParseNetlinkMessage(data, size, "route/addr",
                        [&](nl_object* object) { listed = ReadAddress(reinterpret_cast<rtnl_addr*>(object), address); });
    return listed;
}

int PrefixLength(std::uint32_t mask) {
    // The mask in network order: count from the first octet's top bit.
    std::uint8_t octets[4];
    std::memcpy(octets, &mask, 4);
    const std::uint32_t host = (std::uint32_t{octets[0]} << 24) | (std::uint32_t{octets[1]} << 16) |
                               (std::uint32_t{octets[2]} << 8) | octets[3];
    int length = 0;
    while (length < 32 && (host & (0x80000000u >> length))) ++length;
    const std::uint32_t expected = length == 0 ? 0 : ~std::uint32_t{0} << (32 - length);
    return host == expected ? length : -1;
}

// The inverse of PrefixLength, with out-of-range values clamped to 0 and 32. For 24 the host value
// 0xFFFFFF00 is stored as the bytes 255, 255, 255, 0 whatever the machine's byte order.
std::uint32_t MaskOfPrefix(int prefixLength) {
    if (prefixLength <= 0) return 0;
    if (prefixLength > 32) prefixLength = 32;
    const std::uint32_t host = ~std::uint32_t{0} << (32 - prefixLength);
    const std::uint8_t octets[4] = {static_cast<std::uint8_t>(host >> 24), static_cast<std::uint8_t>(host >> 16),
                                    static_cast<std::uint8_t>(host >> 8), static_cast<std::uint8_t>(host)};
    std::uint32_t mask;
    std::memcpy(&mask, octets, 4);
    return mask;
}

RouteSocket::RouteSocket() {
    m_sock = nl_socket_alloc();
    if (m_sock && nl_connect(m_sock, NETLINK_ROUTE) < 0) {
        nl_socket_free(m_sock);
        m_sock = nullptr;
    }
}

RouteSocket::~RouteSocket() {
    if (m_sock) nl_socket_free(m_sock);
}

int RouteSocket::ListAddresses(std::vector<Ipv4Address>* addresses) {
    // Cleared before anything can fail, so an error leaves an empty list and not stale entries.
    addresses->clear();
    if (!m_sock) return ENOTCONN;
    Cache cache;
    const int rc = rtnl_addr_alloc_cache(m_sock, &cache.cache);
    if (rc < 0) return ToErrno(rc);
    for (nl_object* object = nl_cache_get_first(cache.cache); object; object = nl_cache_get_next(object)) {
        Ipv4Address entry;
        if (ReadAddress(reinterpret_cast<rtnl_addr*>(object), &entry)) addresses->push_back(std::move(entry));
    }
    return 0;
}

int RouteSocket::ListRoutes(std::vector<Ipv4Route>* routes) {
    routes->clear();
    if (!m_sock) return ENOTCONN;
    Cache cache;
    // The dump is limited to IPv4 but not to one table; ReadRoute leaves out the entries of other
    // tables.
    const int rc = rtnl_route_alloc_cache(m_sock, AF_INET, 0, &cache.cache);
    if (rc < 0) return ToErrno(rc);
    for (nl_object* object = nl_cache_get_first(cache.cache); object; object = nl_cache_get_next(object)) {
        Ipv4Route entry;
        if (ReadRoute(reinterpret_cast<rtnl_route*>(object), &entry)) routes->push_back(entry);
    }
    return 0;
}

// Takes ownership of the message and frees it whether or not sending worked. The socket must be
// open, which callers check.
int RouteSocket::Send(nl_msg* message) {
    AckError state;
    // The callback holds a pointer to a local variable, so the default handler has to be back
    // before this returns.
    nl_socket_modify_err_cb(m_sock, NL_CB_CUSTOM, OnNetlinkError, &state);
    int rc = nl_send_auto(m_sock, message);
    nlmsg_free(message);
    if (rc >= 0) rc = nl_wait_for_ack(m_sock);
    nl_socket_modify_err_cb(m_sock, NL_CB_DEFAULT, nullptr, nullptr);
    // The kernel's own errno goes first; rc holds only libnl's coarser version of it.
    if (state.error) return state.error;
    return rc < 0 ? ToErrno(rc) : 0;
}

int RouteSocket::AddRoute(const RouteChange& change) {
    if (!m_sock) return ENOTCONN;
    const int prefix = PrefixLength(change.mask);
    if (prefix < 0) return EINVAL;
    const bool onLink = change.gateway == 0 ||
                        (change.interfaceAddress != 0 && change.gateway == change.interfaceAddress);
    // Without a gateway the kernel has nothing to choose an interface by.
    if (onLink && change.interfaceIndex == 0) return ENODEV;

    // The route is built afresh for the second attempt, since the first one's objects are released
    // before the answer is known.
    for (int attempt = 0; attempt < 2; ++attempt) {
        rtnl_route* route = rtnl_route_alloc();
        if (!route) return ENOMEM;
        rtnl_route_set_family(route, AF_INET);
        rtnl_route_set_table(route, RT_TABLE_MAIN);
        rtnl_route_set_protocol(route, RTPROT_STATIC);
        rtnl_route_set_type(route, RTN_UNICAST);
        // Link scope marks a directly reachable destination; a route through a gateway needs the
        // wider scope.
        rtnl_route_set_scope(route, onLink ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE);
        rtnl_route_set_priority(route, change.metric);
        nl_addr* dst = MakeAddress(change.destination & change.mask, prefix);
        if (dst) {
            rtnl_route_set_dst(route, dst);
            nl_addr_put(dst);
        }
        rtnl_nexthop* hop = rtnl_route_nh_alloc();
        if (!dst || !hop) {
            // The hop is not attached yet, so putting the route would not free it. After
            // rtnl_route_add_nexthop the route owns it.
            if (hop) rtnl_route_nh_free(hop);
            rtnl_route_put(route);
            return ENOMEM;
        }
        if (change.interfaceIndex) rtnl_route_nh_set_ifindex(hop, static_cast<int>(change.interfaceIndex));
        if (!onLink) {
            nl_addr* gateway = MakeAddress(change.gateway, 32);
            if (gateway) {
                rtnl_route_nh_set_gateway(hop, gateway);
                nl_addr_put(gateway);
            }
        }
        // This flag makes the kernel accept the gateway as directly reachable through the
        // interface without looking for a route to it.
        if (attempt == 1) rtnl_route_nh_set_flags(hop, RTNH_F_ONLINK);
        rtnl_route_add_nexthop(route, hop);

        nl_msg* message = nullptr;
        int rc = rtnl_route_build_add_request(route, NLM_F_CREATE | NLM_F_REPLACE, &message);
        rtnl_route_put(route);
        if (rc < 0) return ToErrno(rc);
        rc = Send(message);
        // A gateway that is not on any link the kernel knows: it is on this interface's link
        // (the far end of a point-to-point link, or a made-up one), so say so.
        if (attempt == 0 && !onLink && change.interfaceIndex && (rc == ENETUNREACH || rc == EINVAL))
            continue;
        return rc;
    }
    return EINVAL;
}

int RouteSocket::DeleteRoute(std::uint32_t destination) {
    if (!m_sock) return ENOTCONN;
    Cache cache;
    int rc = rtnl_route_alloc_cache(m_sock, AF_INET, 0, &cache.cache);
    if (rc < 0) return ToErrno(rc);
    rtnl_route* best = nullptr;
    Ipv4Route bestEntry;
    // Strict order, so a full tie keeps the entry found first. A static /24 beats a kernel-made
    // /32; among static routes /32 beats /24, and at equal length metric 0 beats metric 5.
    auto better = [](const Ipv4Route& a, const Ipv4Route& b) {
        const bool aOurs = a.protocol == RTPROT_STATIC;
        const bool bOurs = b.protocol == RTPROT_STATIC;
        if (aOurs != bOurs) return aOurs;
        const int aLength = PrefixLength(a.mask);
        const int bLength = PrefixLength(b.mask);
        if (aLength != bLength) return aLength > bLength;
        return a.metric < b.metric;
    };
    for (nl_object* object = nl_cache_get_first(cache.cache); object; object = nl_cache_get_next(object)) {
        rtnl_route* route = reinterpret_cast<rtnl_route*>(object);
        Ipv4Route entry;
        if (!ReadRoute(route, &entry) || entry.destination != destination) continue;
        if (!best || better(entry, bestEntry)) {
            best = route;
            bestEntry = entry;
        }
    }
    if (!best) return ESRCH;
    nl_msg* message = nullptr;
    // best is borrowed from the cache, so the request has to be built while the cache is alive.
    rc = rtnl_route_build_del_request(best, 0, &message);
    if (rc < 0) return ToErrno(rc);
    return Send(message);
}

}  // namespace pf::net
