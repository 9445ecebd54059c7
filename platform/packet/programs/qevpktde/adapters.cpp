#include "adapters.h"

#include <linux/ethtool.h>
#include <linux/if_arp.h>
#include <linux/sockios.h>
#include <linux/if.h>
#include <netlink/cache.h>
#include <netlink/netlink.h>
#include <netlink/route/link.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/net/route_netlink.h"

namespace qevpktde {
namespace {

// The kernel driver's name ("e1000e", "veth"), asked of the interface itself so that it is
// right in any network namespace.
std::string DriverName(const std::string& ifname) {
    if (ifname.size() >= IFNAMSIZ) return {};
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    ethtool_drvinfo info{};
    info.cmd = ETHTOOL_GDRVINFO;
    ifreq request{};
    std::memcpy(request.ifr_name, ifname.data(), ifname.size());
    request.ifr_data = reinterpret_cast<char*>(&info);
    std::string driver;
    if (ioctl(fd, SIOCETHTOOL, &request) == 0) {
        info.driver[sizeof info.driver - 1] = 0;
        driver = info.driver;
    }
    close(fd);
    return driver;
}

bool FromLink(rtnl_link* link, Adapter* out) {
    if (rtnl_link_get_arptype(link) != ARPHRD_ETHER) return false;
    const unsigned flags = rtnl_link_get_flags(link);
    if (flags & IFF_LOOPBACK) return false;
    const char* name = rtnl_link_get_name(link);
    if (!name || !*name) return false;
    out->index = rtnl_link_get_ifindex(link);
    out->name = name;
    out->lowerUp = (flags & IFF_LOWER_UP) != 0;
    if (nl_addr* addr = rtnl_link_get_addr(link); addr && nl_addr_get_len(addr) == 6)
        std::memcpy(out->mac, nl_addr_get_binary_addr(addr), 6);
    const char* alias = rtnl_link_get_ifalias(link);
    if (alias && *alias) {
        out->description = alias;
    } else {
        const std::string driver = DriverName(out->name);
        out->description = driver.empty() ? out->name : driver + " (" + out->name + ")";
    }
    return true;
}

struct Netlink {
    nl_sock* sock = nullptr;
    Netlink() {
        sock = nl_socket_alloc();
        if (sock && nl_connect(sock, NETLINK_ROUTE) != 0) {
            nl_socket_free(sock);
            sock = nullptr;
        }
    }
    ~Netlink() {
        if (sock) nl_socket_free(sock);
    }
};

}  // namespace

bool ListAdapters(std::vector<Adapter>* adapters) {
    adapters->clear();
    Netlink nl;
    if (!nl.sock) return false;
    nl_cache* cache = nullptr;
    if (rtnl_link_alloc_cache(nl.sock, AF_UNSPEC, &cache) != 0) return false;
    for (nl_object* obj = nl_cache_get_first(cache); obj; obj = nl_cache_get_next(obj)) {
        Adapter a;
        if (FromLink(reinterpret_cast<rtnl_link*>(obj), &a)) adapters->push_back(a);
    }
    nl_cache_free(cache);
    std::sort(adapters->begin(), adapters->end(),
              [](const Adapter& x, const Adapter& y) { return x.index < y.index; });
    return true;
}

bool FindAdapter(const char* name, Adapter* adapter) {
    if (!name || !*name || std::strlen(name) >= IFNAMSIZ) return false;
    Netlink nl;
    if (!nl.sock) return false;
    rtnl_link* link = nullptr;
    if (rtnl_link_get_kernel(nl.sock, 0, name, &link) != 0 || !link) return false;
    const bool ok = FromLink(link, adapter);
    rtnl_link_put(link);
    return ok;
}

bool AdapterFromMessage(const void* data, std::size_t size, Adapter* adapter) {
    bool listed = false;
    pf::net::ParseNetlinkMessage(data, size, "route/link", [&](nl_object* object) {
        listed = FromLink(reinterpret_cast<rtnl_link*>(object), adapter);
    });
    return listed;
}

}  // namespace qevpktde
