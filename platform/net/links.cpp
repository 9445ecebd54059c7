/*
 * Creates, finds and deletes kernel network links through libnl, opening an rtnetlink socket per
 * call and keeping no state between calls. Adding takes two steps: the link is created under its
 * name, then looked up again and changed to set its alias and bring it up; if that second step
 * fails, the link is deleted again. Adding and removing check their arguments and the namespace
 * guard before opening a socket, and report failure through errno. Listing searches a dump of the
 * links and does not ask the guard, since it changes nothing.
 */
#include "platform/net/links.h"

#include <net/if.h>
#include <netlink/netlink.h>
#include <netlink/route/link.h>
#include <netlink/route/link/veth.h>

#include <cctype>
#include <cerrno>

#include "platform/packet/netns_guard.h"

namespace pf::net {
namespace {

// An rtnetlink socket for one call.
class Socket {
public:
    // A failed connect frees the socket and leaves the pointer null, so a null Get() covers both
    // failures.
    Socket() {
        m_sock = nl_socket_alloc();
        if (m_sock && nl_connect(m_sock, NETLINK_ROUTE) < 0) {
            nl_socket_free(m_sock);
            m_sock = nullptr;
        }
    }
    ~Socket() {
        if (m_sock) nl_socket_free(m_sock);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    nl_sock* Get() const { return m_sock; }

private:
    nl_sock* m_sock = nullptr;
};

// Takes libnl's negative return code. Zero would end up as EIO, so callers ask only after rc < 0.
int ErrnoOf(int nlError) {
    switch (-nlError) {
        case NLE_EXIST: return EEXIST;
        case NLE_PERM: return EPERM;
        case NLE_NODEV:
        case NLE_OBJ_NOTFOUND: return ENODEV;
        case NLE_INVAL: return EINVAL;
        case NLE_NOMEM: return ENOMEM;
        case NLE_OPNOTSUPP: return EOPNOTSUPP;
        default: return EIO;
    }
}

// Interface names hold at most 15 characters: a 14-character name still gets the p appended, a
// 15-character one gives up its last character for it.
std::string PeerName(const std::string& name) {
    return name.size() < IFNAMSIZ - 1 ? name + "p" : name.substr(0, IFNAMSIZ - 2) + "p";
}

// Sets a link up and, when given, its alias; false when the kernel refused.
bool Change(nl_sock* sock, const std::string& name, const char* alias) {
    rtnl_link* current = nullptr;
    if (rtnl_link_get_kernel(sock, 0, name.c_str(), &current) < 0 || !current) return false;
    rtnl_link* change = rtnl_link_alloc();
    // Remains the result when the change object cannot be allocated; current is still released
    // below.
    int rc = -NLE_NOMEM;
    if (change) {
        // The change object carries only what is set here, so the link's other attributes stay as
        // they are.
        rtnl_link_set_flags(change, IFF_UP);
        if (alias) rtnl_link_set_ifalias(change, alias);
        rc = rtnl_link_change(sock, current, change, 0);
        rtnl_link_put(change);
    }
    rtnl_link_put(current);
    return rc >= 0;
}

bool Refused() {
    if (!RawPortsRefusedHere()) return false;
    errno = EPERM;
    return true;
}

}  // namespace

std::string LinkNameForId(const std::string& hardwareId) {
    std::string name;
    // The unsigned type matters, as isalnum and tolower are undefined for negative char values.
    // PCI\VEN_8086 becomes pciven8086; ids that agree in their first 15 letters and digits get the
    // same name.
    for (unsigned char c : hardwareId) {
        if (std::isalnum(c)) name.push_back(static_cast<char>(std::tolower(c)));
        if (name.size() == IFNAMSIZ - 1) break;
    }
    return name.empty() ? std::string("mivadapter") : name;
}

bool AddVirtualLink(const std::string& name, const std::string& alias, VirtualLinkKind kind) {
    if (name.empty() || name.size() >= IFNAMSIZ || alias.size() >= 256) {
        errno = EINVAL;
        return false;
    }
    if (Refused()) return false;
    Socket sock;
    if (!sock.Get()) {
        errno = EIO;
        return false;
    }
    rtnl_link* link = nullptr;
    if (kind == VirtualLinkKind::Veth) {
        link = rtnl_link_veth_alloc();
        if (link) {
            if (rtnl_link* peer = rtnl_link_veth_get_peer(link)) {  // a reference of its own
                rtnl_link_set_name(peer, PeerName(name).c_str());
                rtnl_link_put(peer);
            }
        }
    } else {
        link = rtnl_link_alloc();
        if (link && rtnl_link_set_type(link, "dummy") < 0) {
            rtnl_link_put(link);
            link = nullptr;
        }
    }
    if (!link) {
        errno = ENOMEM;
        return false;
    }
    rtnl_link_set_name(link, name.c_str());
    // NLM_F_EXCL makes a taken name fail with EEXIST instead of altering the link that has it.
    const int rc = rtnl_link_add(sock.Get(), link, NLM_F_CREATE | NLM_F_EXCL);
    if (kind == VirtualLinkKind::Veth)
        rtnl_link_veth_release(link);  // the pair goes together
    else
        rtnl_link_put(link);
    if (rc < 0) {
        errno = ErrnoOf(rc);
        return false;
    }
    // The kernel takes neither the alias nor the peer's flags with a new link: they follow.
    if (!Change(sock.Get(), name, alias.c_str())) {
        // RemoveLink can overwrite errno, so EIO is set after it.
        RemoveLink(name);
        errno = EIO;
        return false;
    }
    // A veth end has carrier only while both ends are up. The result is not passed on: true speaks
    // for the adapter itself.
    if (kind == VirtualLinkKind::Veth) Change(sock.Get(), PeerName(name), nullptr);
    return true;
}

std::vector<std::string> LinksWithAlias(const std::string& alias) {
    std::vector<std::string> names;
    if (alias.empty()) return names;
    Socket sock;
    nl_cache* cache = nullptr;
    if (!sock.Get() || rtnl_link_alloc_cache(sock.Get(), AF_UNSPEC, &cache) < 0) return names;
    for (nl_object* o = nl_cache_get_first(cache); o; o = nl_cache_get_next(o)) {
        auto* link = reinterpret_cast<rtnl_link*>(o);
        const char* a = rtnl_link_get_ifalias(link);
        const char* n = rtnl_link_get_name(link);
        // The strings belong to the cached link, so the name is copied before the cache is freed.
        if (a && n && alias == a) names.emplace_back(n);
    }
    nl_cache_free(cache);
    return names;
}

bool RemoveLink(const std::string& name) {
    if (name.empty() || name.size() >= IFNAMSIZ) {
        errno = EINVAL;
        return false;
    }
    if (Refused()) return false;
    Socket sock;
    if (!sock.Get()) {
        errno = EIO;
        return false;
    }
    rtnl_link* link = rtnl_link_alloc();
    if (!link) {
        errno = ENOMEM;
        return false;
    }
    rtnl_link_set_name(link, name.c_str());
    // Only the name is set, so the kernel finds the link by it; an unknown name comes back as
    // ENODEV.
    const int rc = rtnl_link_delete(sock.Get(), link);
    rtnl_link_put(link);
    if (rc < 0) {
        errno = ErrnoOf(rc);
        return false;
    }
    return true;
}

}  // namespace pf::net
