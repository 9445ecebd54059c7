// The routing service's dispatch as a local client drives it: a series of request messages
// from root or from another user, answered over tables of the fuzz target's own (no route of
// the machine is read or changed). Every request gets a reply that ends with an end of reply;
// another user is never let change a route; what is no request is answered EINVAL.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/routing/routing_protocol.h"
#include "platform/routing/routing_service.h"

using namespace pf::routing;

namespace {

class Tables final : public RouteBackend {
public:
    std::uint32_t routes = 0;
    int changes = 0;
    int ListAddresses(std::vector<pf::net::Ipv4Address>* addresses) override {
        addresses->assign(2, pf::net::Ipv4Address{0x0500000A, 0x00FFFFFF, 2, "d0"});
        (*addresses)[1].address = 0x0A00A8C0;
        (*addresses)[1].interfaceIndex = 3;
        return 0;
    }
    int ListRoutes(std::vector<pf::net::Ipv4Route>* list) override {
        list->clear();
        for (std::uint32_t i = 0; i < routes; ++i) list->push_back({i << 8, 0x00FFFFFF, 0x0100000A, 2, i, 4});
        return routes % 7 == 3 ? EIO : 0;
    }
    int AddRoute(const pf::net::RouteChange& change) override {
        ++changes;
        return pf::net::PrefixLength(change.mask) < 0 ? EINVAL : 0;
    }
    int DeleteRoute(std::uint32_t destination) override {
        ++changes;
        return destination & 1 ? ESRCH : 0;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    auto tables = std::make_shared<Tables>();
    tables->routes = data[1] % 40;
    pf::pipes::PeerPolicy policy;
    if (data[0] & 2) policy.AllowGroup(100);
    RoutingService service(policy, tables);
    pf::pipes::PeerCredentials client;
    client.uid = data[0] & 1 ? 0 : 1000;
    client.gid = data[0] & 4 ? 100 : 1000;
    const bool mayChange = client.uid == 0 || (data[0] & 6) == 6;

    // Messages: a length byte, then that many bytes.
    std::size_t at = 2;
    while (at < size) {
        const std::size_t length = std::min<std::size_t>(data[at], size - at - 1);
        const std::uint8_t* message = data + at + 1;
        at += 1 + length;
        const int changesBefore = tables->changes;
        const std::vector<std::vector<std::uint8_t>> replies = service.Handle(message, length, client);
        if (replies.empty()) std::abort();
        Request request;
        const bool decoded = DecodeRequest(message, length, &request);
        const bool routes = decoded && request.code == kRequestListRoutes;
        for (std::size_t i = 0; i < replies.size(); ++i) {
            const ReplyMessage reply = DecodeReply(replies[i].data(), replies[i].size(), routes);
            const bool last = i + 1 == replies.size();
            if ((reply.kind == ReplyKind::End) != last) std::abort();
            if (!last && reply.kind != ReplyKind::Entry) std::abort();
            if (last && !decoded && reply.returnCode != EINVAL) std::abort();
        }
        const bool change = decoded && (request.code == kRequestAddRoute || request.code == kRequestDeleteRoute);
        if (change && !mayChange) {
            if (tables->changes != changesBefore) std::abort();
            if (DecodeReply(replies.back().data(), replies.back().size(), false).returnCode != EPERM) std::abort();
        }
        if (!change && tables->changes != changesBefore) std::abort();
    }
    return 0;
}
