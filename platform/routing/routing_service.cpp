#include "platform/routing/routing_service.h"

#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <list>

#include "platform/net/route_netlink.h"
#include "platform/routing/routing_protocol.h"

namespace pf::routing {

namespace {

constexpr std::size_t kMaxClients = 64;
constexpr std::size_t kRequestBufferSize = 64;
constexpr int kReplyTimeoutMs = 5000;

std::string Dotted(std::uint32_t address) {
    const auto* b = reinterpret_cast<const unsigned char*>(&address);
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

}  // namespace

RoutingService::RoutingService(const pipes::PeerPolicy& changePolicy) : m_changePolicy(changePolicy) {
    m_changePolicy.AllowUser(0);
}

std::vector<std::vector<std::uint8_t>> RoutingService::Handle(const std::uint8_t* data, std::size_t size,
                                                              const pipes::PeerCredentials& client) {
    std::vector<std::vector<std::uint8_t>> replies;
    Request request;
    if (!DecodeRequest(data, size, &request)) {
        replies.push_back(EncodeEnd(EINVAL));
        return replies;
    }
    net::RouteSocket netlink;
    switch (request.code) {
        case kRequestListInterfaces: {
            std::vector<net::Ipv4Address> addresses;
            const int rc = netlink.ListAddresses(&addresses);
            for (const net::Ipv4Address& a : addresses)
                replies.push_back(EncodeInterface({a.address, a.mask, a.interfaceIndex}));
            replies.push_back(EncodeEnd(static_cast<std::uint32_t>(rc)));
            break;
        }
        case kRequestListRoutes: {
            std::vector<net::Ipv4Route> routes;
            const int rc = netlink.ListRoutes(&routes);
            for (const net::Ipv4Route& r : routes)
                replies.push_back(EncodeRoute({r.destination, r.mask, r.gateway, r.interfaceIndex, r.metric}));
            replies.push_back(EncodeEnd(static_cast<std::uint32_t>(rc)));
            break;
        }
        case kRequestAddRoute:
        case kRequestDeleteRoute: {
            if (!m_changePolicy.Admits(client)) {
                replies.push_back(EncodeEnd(EPERM));
                break;
            }
            int rc = 0;
            if (request.code == kRequestDeleteRoute) {
                rc = netlink.DeleteRoute(request.destination);
            } else {
                net::RouteChange change;
                change.destination = request.destination;
                change.mask = request.mask;
                change.gateway = request.gateway;
                change.interfaceAddress = request.interfaceAddress;
                change.metric = request.metric;
                if (request.interfaceAddress) {
                    std::vector<net::Ipv4Address> addresses;
                    netlink.ListAddresses(&addresses);
                    for (const net::Ipv4Address& a : addresses) {
                        if (a.address == request.interfaceAddress) {
                            change.interfaceIndex = a.interfaceIndex;
                            break;
                        }
                    }
                }
                rc = netlink.AddRoute(change);
            }
            replies.push_back(EncodeEnd(static_cast<std::uint32_t>(rc)));
            break;
        }
    }
    return replies;
}

int RoutingService::Serve(pipes::Server& server, const std::atomic<bool>& stop,
                          const std::function<void(const std::string&)>& log) {
    std::list<pipes::Connection> clients;
    std::vector<pollfd> fds;
    while (!stop.load()) {
        fds.clear();
        fds.push_back({server.Fd(), POLLIN, 0});
        for (pipes::Connection& c : clients) fds.push_back({c.Fd(), POLLIN, 0});
        const int n = ::poll(fds.data(), fds.size(), 200);
        if (n < 0 && errno != EINTR) return errno;
        if (n <= 0) continue;

        if (fds[0].revents & POLLIN) {
            pipes::Connection client;
            pipes::PeerCredentials refused;
            const pipes::Status status = server.Accept(0, &client, &refused);
            if (status == pipes::Status::Ok) {
                if (clients.size() < kMaxClients) {
                    clients.push_back(std::move(client));
                } else {
                    log("too many clients, one turned away");
                }
            }
        }

        std::size_t index = 1;
        for (auto it = clients.begin(); it != clients.end(); ++index) {
            if (index >= fds.size() || fds[index].revents == 0) {
                ++it;
                continue;
            }
            std::uint8_t buffer[kRequestBufferSize];
            std::size_t size = 0;
            const pipes::Status status = it->Read(buffer, sizeof buffer, &size, 0);
            if (status == pipes::Status::Timeout) {
                ++it;
                continue;
            }
            if (status != pipes::Status::Ok && status != pipes::Status::MoreData) {
                it = clients.erase(it);
                continue;
            }
            // A request that did not fit is no request of ours.
            std::vector<std::vector<std::uint8_t>> replies =
                status == pipes::Status::MoreData ? std::vector<std::vector<std::uint8_t>>{EncodeEnd(EINVAL)}
                                                  : Handle(buffer, size, it->Peer());
            Request request;
            if (DecodeRequest(buffer, size, &request) &&
                (request.code == kRequestAddRoute || request.code == kRequestDeleteRoute)) {
                log((request.code == kRequestAddRoute ? "add route " : "delete route ") +
                    Dotted(request.destination) + " for uid " + std::to_string(it->Peer().uid) + ": " +
                    "return code " +
                    std::to_string(DecodeReply(replies.back().data(), replies.back().size(), false).returnCode));
            }
            bool ok = true;
            for (const auto& reply : replies) {
                if (it->Write(reply.data(), reply.size(), kReplyTimeoutMs) != pipes::Status::Ok) {
                    ok = false;
                    break;
                }
            }
            it = ok ? std::next(it) : clients.erase(it);
        }
    }
    return 0;
}

}  // namespace pf::routing
