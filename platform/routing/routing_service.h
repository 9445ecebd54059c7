#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/net/route_netlink.h"
#include "platform/pipes/message_pipe.h"

// The routing service: a small privileged server on the pipe "OXA Remote Routing Pipe" that
// lists the IPv4 interfaces and routes of its network namespace to every local client and adds
// or deletes routes for the clients its policy admits. Return codes in end-of-reply messages:
// 0 success, else an errno value (EPERM: the client may not change routes, EINVAL: a request
// that is too short or unknown).
//
// Any local user may connect, so no client can hold the server up: connections are capped in
// all and per user, with slots kept for the users that may change routes; a connection without
// a request for a while is dropped; replies are queued and written only when the client takes
// them (a client's next request is read once its last reply is out), never with a blocking
// write.
namespace pf::routing {

// Where the service gets and changes the tables: the kernel's (rtnetlink), or a stand-in.
class RouteBackend {
public:
    virtual ~RouteBackend() = default;
    virtual int ListAddresses(std::vector<net::Ipv4Address>* addresses) = 0;
    virtual int ListRoutes(std::vector<net::Ipv4Route>* routes) = 0;
    virtual int AddRoute(const net::RouteChange& change) = 0;
    virtual int DeleteRoute(std::uint32_t destination) = 0;
};

struct ServeLimits {
    std::size_t maxConnections = 64;
    // Of these, the slots that only root and the users of the change policy may take.
    std::size_t keptForAllowed = 16;
    std::size_t maxPerUser = 8;
    // A connection that sent no request and took no reply for this long is dropped.
    int idleMs = 30000;
};

class RoutingService {
public:
    // Root may always change routes; the policy adds further users and groups. Without a
    // backend the kernel's tables are used.
    explicit RoutingService(const pipes::PeerPolicy& changePolicy, std::shared_ptr<RouteBackend> backend = nullptr);

    void SetLimits(const ServeLimits& limits) { m_limits = limits; }

    // The reply messages to one request message.
    std::vector<std::vector<std::uint8_t>> Handle(const std::uint8_t* data, std::size_t size,
                                                  const pipes::PeerCredentials& client);

    // Serves the clients of the listening pipe until stop becomes true (looked at every
    // 200 ms). Lines for the operator go to the log function.
    int Serve(pipes::Server& server, const std::atomic<bool>& stop,
              const std::function<void(const std::string&)>& log);

private:
    pipes::PeerPolicy m_changePolicy;
    std::shared_ptr<RouteBackend> m_backend;
    ServeLimits m_limits;
};

}  // namespace pf::routing
