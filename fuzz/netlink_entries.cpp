// rtnetlink messages as the platform turns them into its entries: routes and addresses for the
// route table and the routing service, Ethernet links for the packet driver's adapter list. The
// first byte chooses the reader; the rest is one message as the kernel sends it in a dump.
// Whatever an entry holds is whole: a contiguous mask, a name that fits the adapter list.

#include <net/if.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/net/route_netlink.h"
#include "platform/packet/programs/qevpktde/adapters.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t* message = data + 1;
    const std::size_t length = size - 1;
    switch (data[0] % 3) {
        case 0: {
            pf::net::Ipv4Route route;
            if (pf::net::RouteFromMessage(message, length, &route) && pf::net::PrefixLength(route.mask) < 0)
                std::abort();
            break;
        }
        case 1: {
            pf::net::Ipv4Address address;
            if (pf::net::AddressFromMessage(message, length, &address) && pf::net::PrefixLength(address.mask) < 0)
                std::abort();
            break;
        }
        case 2: {
            qevpktde::Adapter adapter;
            if (qevpktde::AdapterFromMessage(message, length, &adapter)) {
                if (adapter.name.empty() || adapter.name.size() >= IFNAMSIZ) std::abort();
                std::vector<unsigned char> list(1024);
                pf::packethelper::BuildAdapterList({adapter}, list.data(), static_cast<std::uint32_t>(list.size()));
                if (list[0] != 1 || list[1] || list[2] || list[3]) std::abort();
            }
            break;
        }
    }
    return 0;
}
