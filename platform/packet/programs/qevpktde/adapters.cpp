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

std::u16string Utf8ToUtf16(const std::string& text, std::size_t maxUnits) {
    std::u16string out;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        char32_t cp = 0xFFFD;
        std::size_t used = 1;
        const unsigned char c = s[i];
        if (c < 0x80) {
            cp = c;
        } else {
            std::size_t extra = 0;
            char32_t min = 0;
            if ((c & 0xE0) == 0xC0) {
                extra = 1, cp = c & 0x1F, min = 0x80;
            } else if ((c & 0xF0) == 0xE0) {
                extra = 2, cp = c & 0x0F, min = 0x800;
            } else if ((c & 0xF8) == 0xF0) {
                extra = 3, cp = c & 0x07, min = 0x10000;
            }
            bool ok = extra > 0;
            for (std::size_t k = 1; ok && k <= extra; ++k) {
                if (i + k >= n || (s[i + k] & 0xC0) != 0x80) {
                    ok = false;
                    break;
                }
                cp = (cp << 6) | (s[i + k] & 0x3F);
            }
            if (ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
                used = extra + 1;
            } else {
                cp = 0xFFFD;
            }
        }
        if (cp >= 0x10000) {
            if (out.size() + 2 > maxUnits) break;
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            if (out.size() + 1 > maxUnits) break;
            out.push_back(static_cast<char16_t>(cp));
        }
        i += used;
    }
    return out;
}

void BuildAdapterList(const std::vector<Adapter>& adapters, unsigned char* buffer,
                      std::uint32_t size) {
    std::memset(buffer, 0, size);
    if (size < 4) return;
    std::uint32_t count = 0;
    std::size_t at = 4;
    auto put = [&](const std::u16string& text, std::size_t* pos) {
        for (char16_t unit : text) {
            buffer[(*pos)++] = static_cast<unsigned char>(unit & 0xFF);
            buffer[(*pos)++] = static_cast<unsigned char>(unit >> 8);
        }
        buffer[(*pos)++] = 0;
        buffer[(*pos)++] = 0;
    };
    for (const Adapter& a : adapters) {
        // Texts that the reader keeps in 128 and 256 bytes.
        const std::u16string description = Utf8ToUtf16(a.description, 127);
        const std::u16string name = Utf8ToUtf16(a.name, 255);
        const std::size_t need = (description.size() + 1 + name.size() + 1) * 2;
        if (at + need > size) break;
        std::size_t pos = at;
        put(description, &pos);
        put(name, &pos);
        at = pos;
        ++count;
    }
    std::memcpy(buffer, &count, sizeof count);
}

}  // namespace qevpktde
