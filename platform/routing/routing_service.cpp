/*
 * Answers routing requests from many local clients on one thread. Handle turns one request into
 * its complete list of replies, and Serve feeds it: each round drops idle clients, polls, sends
 * queued replies or reads one request for each ready client, and only then accepts new ones. The
 * list of clients and the count of connections by user must change together, so a client leaves
 * only through the drop helper. What one client does not take yet stays in its own queue, so the
 * others need not wait for it.
 */
#include "platform/routing/routing_service.h"

#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <list>
#include <map>

#include "platform/routing/routing_protocol.h"

namespace pf::routing {

namespace {

// The longest request has 24 bytes, so a message that does not fit here cannot be valid and is
// answered with EINVAL.
constexpr std::size_t kRequestBufferSize = 64;
constexpr int kStopCheckMs = 200;
// Connections taken from the backlog per round, so that a flood of them does not starve the
// clients already in.
constexpr int kAcceptsPerRound = 16;
// At most one line in this time tells of clients turned away; those in between are counted and
// reported with the next line.
constexpr std::int64_t kTurnedAwayLogMs = 1000;

std::string Dotted(std::uint32_t address) {
    const auto* b = reinterpret_cast<const unsigned char*>(&address);
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

// The monotonic clock keeps a change of the system time from expiring clients or keeping them too
// long.
std::int64_t NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The kernel's tables, through a netlink socket of the request's own.
class NetlinkBackend final : public RouteBackend {
public:
    int ListAddresses(std::vector<net::Ipv4Address>* addresses) override {
        net::RouteSocket netlink;
        return netlink.ListAddresses(addresses);
    }
    int ListRoutes(std::vector<net::Ipv4Route>* routes) override {
        net::RouteSocket netlink;
        return netlink.ListRoutes(routes);
    }
    int AddRoute(const net::RouteChange& change) override {
        net::RouteSocket netlink;
        return netlink.AddRoute(change);
    }
    int DeleteRoute(std::uint32_t destination) override {
        net::RouteSocket netlink;
        return netlink.DeleteRoute(destination);
    }
};

// The time moves on when a request is read and when a whole reply is sent. A queue that is not
// empty makes Serve wait for room to write instead of for a request.
struct Client {
    pipes::Connection connection;
    std::int64_t lastActivity = 0;
    std::deque<std::vector<std::uint8_t>> replies;  // queued, first one next
};

}  // namespace

RoutingService::RoutingService(const pipes::PeerPolicy& changePolicy, std::shared_ptr<RouteBackend> backend)
    : m_changePolicy(changePolicy), m_backend(std::move(backend)) {
    m_changePolicy.AllowUser(0);
    // Handle uses the backend without a check, so there must be one from here on.
    if (!m_backend) m_backend = std::make_shared<NetlinkBackend>();
}

// On each path the last message is an end message, also for a refused or malformed request. Serve
// relies on this when it takes the return code for its log from the last reply.
std::vector<std::vector<std::uint8_t>> RoutingService::Handle(const std::uint8_t* data, std::size_t size,
                                                              const pipes::PeerCredentials& client) {
    std::vector<std::vector<std::uint8_t>> replies;
    Request request;
    if (!DecodeRequest(data, size, &request)) {
        replies.push_back(EncodeEnd(EINVAL));
        return replies;
    }
    switch (request.code) {
        case kRequestListInterfaces: {
            std::vector<net::Ipv4Address> addresses;
            const int rc = m_backend->ListAddresses(&addresses);
            // Entries that the backend delivered are sent even when rc is not 0, so a client knows
            // whether the list is complete only from the end message.
            for (const net::Ipv4Address& a : addresses)
                replies.push_back(EncodeInterface({a.address, a.mask, a.interfaceIndex}));
            replies.push_back(EncodeEnd(static_cast<std::uint32_t>(rc)));
            break;
        }
        case kRequestListRoutes: {
            std::vector<net::Ipv4Route> routes;
            const int rc = m_backend->ListRoutes(&routes);
            for (const net::Ipv4Route& r : routes)
                replies.push_back(EncodeRoute({r.destination, r.mask, r.gateway, r.interfaceIndex, r.metric}));
            replies.push_back(EncodeEnd(static_cast<std::uint32_t>(rc)));
            break;
        }
        case kRequestAddRoute:
        case kRequestDeleteRoute: {
            // Only changes are checked, and before the backend is touched; the lists above are
            // open to each client.
            if (!m_changePolicy.Admits(client)) {
                replies.push_back(EncodeEnd(EPERM));
                break;
            }
            int rc = 0;
            if (request.code == kRequestDeleteRoute) {
                rc = m_backend->DeleteRoute(request.destination);
            } else {
                net::RouteChange change;
                change.destination = request.destination;
                change.mask = request.mask;
                change.gateway = request.gateway;
                change.interfaceAddress = request.interfaceAddress;
                change.metric = request.metric;
                // The request names the interface by its address, and the first entry with that
                // address supplies the index. With address 0, or when nothing matches, the index
                // keeps its default.
                if (request.interfaceAddress) {
                    std::vector<net::Ipv4Address> addresses;
                    m_backend->ListAddresses(&addresses);
                    for (const net::Ipv4Address& a : addresses) {
                        if (a.address == request.interfaceAddress) {
                            change.interfaceIndex = a.interfaceIndex;
                            break;
                        }
                    }
                }
                rc = m_backend->AddRoute(change);
            }
            replies.push_back(EncodeEnd(static_cast<std::uint32_t>(rc)));
            break;
        }
    }
    return replies;
}

// Returns 0 once stop is set, or the errno of a poll that failed for another reason than a signal.
// Connections still open then go with the local list.
int RoutingService::Serve(pipes::Server& server, const std::atomic<bool>& stop,
                          const std::function<void(const std::string&)>& log) {
    // A list, because polled holds iterators into it across a round: erasing one client leaves the
    // iterators of the others valid, which a vector would not.
    std::list<Client> clients;
    std::map<uid_t, std::size_t> perUser;
    std::vector<pollfd> fds;
    std::vector<std::list<Client>::iterator> polled;
    // Starting one interval in the past lets the very first refusal be logged at once.
    std::int64_t turnedAwayLoggedAt = -kTurnedAwayLogMs;
    std::size_t turnedAway = 0;

    // The uid has to be read before the erase destroys the connection. A count that reaches zero
    // is removed, so the map holds only users with open connections. The iterator returned lets
    // the idle loop go on.
    const auto drop = [&](std::list<Client>::iterator it) {
        auto count = perUser.find(it->connection.Peer().uid);
        if (count != perUser.end() && --count->second == 0) perUser.erase(count);
        return clients.erase(it);
    };
    // Writes what the client takes now; false when the connection is to be dropped.
    const auto flush = [&](Client& c, std::int64_t now) {
        while (!c.replies.empty()) {
            const std::vector<std::uint8_t>& reply = c.replies.front();
            // Each call sends one whole message. MSG_NOSIGNAL makes a client that has gone an
            // error here instead of a SIGPIPE that could end the process.
            const ssize_t n = ::send(c.connection.Fd(), reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                // A full socket is no failure: the reply stays first in the queue and the next
                // poll waits for POLLOUT.
                return errno == EAGAIN || errno == EWOULDBLOCK;
            }
            // The rest of a message cut short would arrive as a message of its own, so the
            // connection is given up.
            if (static_cast<std::size_t>(n) != reply.size()) return false;
            c.replies.pop_front();
            c.lastActivity = now;
        }
        return true;
    };

    while (!stop.load()) {
        const std::int64_t now = NowMs();
        // Idle connections go; the wait ends at the next one's time.
        int timeout = kStopCheckMs;
        for (auto it = clients.begin(); it != clients.end();) {
            // With a limit of 30000 ms and the last activity 29950 ms ago, 50 ms are left, and
            // poll waits no longer than that instead of the full 200.
            const std::int64_t left = it->lastActivity + m_limits.idleMs - now;
            if (left <= 0) {
                it = drop(it);
                continue;
            }
            timeout = static_cast<int>(std::min<std::int64_t>(timeout, left));
            ++it;
        }
        fds.clear();
        polled.clear();
        // The listening socket takes place 0, so the client of fds[k] is polled[k - 1].
        fds.push_back({server.Fd(), POLLIN, 0});
        for (auto it = clients.begin(); it != clients.end(); ++it) {
            // A client's next request waits until its last reply is out.
            fds.push_back({it->connection.Fd(), static_cast<short>(it->replies.empty() ? POLLIN : POLLOUT), 0});
            polled.push_back(it);
        }
        const int n = ::poll(fds.data(), fds.size(), timeout);
        if (n < 0 && errno != EINTR) return errno;
        // A timeout or a signal leads back to the top, where stop and the idle times are looked at
        // again.
        if (n <= 0) continue;
        const std::int64_t woke = NowMs();

        // Walks the poll results rather than the list, so a client may be dropped in mid-loop;
        // each is visited once. Clients accepted below have no entry here until the next round.
        for (std::size_t k = 1; k < fds.size(); ++k) {
            const short events = fds[k].revents;
            if (events == 0) continue;
            auto it = polled[k - 1];
            Client& c = *it;
            if (!c.replies.empty()) {
                // After a hang-up the queued replies are still tried, and the connection goes when
                // the last is out or a write fails.
                if ((events & (POLLERR | POLLNVAL)) || !flush(c, woke)) drop(it);
                else if (c.replies.empty() && (events & POLLHUP)) drop(it);
                continue;
            }
            std::uint8_t buffer[kRequestBufferSize];
            std::size_t size = 0;
            const pipes::Status status = c.connection.Read(buffer, sizeof buffer, &size, 0);
            // Nothing to read yet is no reason to drop the client, nor does it count as activity.
            if (status == pipes::Status::Timeout) continue;
            if (status != pipes::Status::Ok && status != pipes::Status::MoreData) {
                drop(it);
                continue;
            }
            c.lastActivity = woke;
            // A request that did not fit is no request of ours.
            std::vector<std::vector<std::uint8_t>> replies =
                status == pipes::Status::MoreData ? std::vector<std::vector<std::uint8_t>>{EncodeEnd(EINVAL)}
                                                  : Handle(buffer, size, c.connection.Peer());
            // Decoded once more only for the log, which records changes and not lists. Refused
            // changes are logged too, for instance with return code 1 for EPERM.
            Request request;
            if (status == pipes::Status::Ok && DecodeRequest(buffer, size, &request) &&
                (request.code == kRequestAddRoute || request.code == kRequestDeleteRoute)) {
                // This must come before the replies are moved into the queue. The false does not
                // matter, as an end message is recognised before the kind of entry counts.
                log((request.code == kRequestAddRoute ? "add route " : "delete route ") +
                    Dotted(request.destination) + " for uid " + std::to_string(c.connection.Peer().uid) + ": " +
                    "return code " +
                    std::to_string(DecodeReply(replies.back().data(), replies.back().size(), false).returnCode));
            }
            for (auto& reply : replies) c.replies.push_back(std::move(reply));
            // A short answer usually leaves in the same round; what does not fit waits for
            // POLLOUT.
            if (!flush(c, woke)) drop(it);
        }

        if (fds[0].revents & POLLIN) {
            for (int round = 0; round < kAcceptsPerRound; ++round) {
                pipes::Connection connection;
                pipes::PeerCredentials refused;
                const pipes::Status status = server.Accept(0, &connection, &refused);
                // These two end the round; any other failure concerns one client, and the next in
                // line is tried.
                if (status == pipes::Status::Timeout || status == pipes::Status::Failed) break;
                if (status != pipes::Status::Ok) continue;
                const pipes::PeerCredentials& peer = connection.Peer();
                const bool allowed = m_changePolicy.Admits(peer);
                // Looking up a new user creates a count of 0, which is erased again below if the
                // client is turned away.
                std::size_t& mine = perUser[peer.uid];
                // With 64 connections and 16 kept, other users get in while fewer than 48 clients
                // of any kind are connected, and allowed users up to 64. The min keeps the
                // unsigned difference from wrapping when more slots are kept than exist; others
                // then get none.
                const std::size_t room = allowed ? m_limits.maxConnections
                                                 : m_limits.maxConnections - std::min(m_limits.keptForAllowed,
                                                                                      m_limits.maxConnections);
                if (clients.size() >= room || mine >= m_limits.maxPerUser) {
                    if (mine == 0) perUser.erase(peer.uid);
                    ++turnedAway;
                    if (woke - turnedAwayLoggedAt >= kTurnedAwayLogMs) {
                        log("too many connections: turned away " + std::to_string(turnedAway) +
                            (turnedAway == 1 ? " client" : " clients") + ", the last of uid " + std::to_string(peer.uid));
                        turnedAwayLoggedAt = woke;
                        turnedAway = 0;
                    }
                    continue;  // the connection closes as it goes out of scope
                }
                // The counterpart of the decrement in drop.
                ++mine;
                clients.push_back(Client{std::move(connection), woke, {}});
            }
        }
    }
    return 0;
}

}  // namespace pf::routing
