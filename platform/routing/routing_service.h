#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/pipes/message_pipe.h"

// The routing service: a small privileged server on the pipe "OXA Remote Routing Pipe" that
// lists the IPv4 interfaces and routes of its network namespace to every local client and adds
// or deletes routes for the clients its policy admits. Return codes in end-of-reply messages:
// 0 success, else an errno value (EPERM: the client may not change routes, EINVAL: a request
// that is too short or unknown).
namespace pf::routing {

class RoutingService {
public:
    // Root may always change routes; the policy adds further users and groups.
    explicit RoutingService(const pipes::PeerPolicy& changePolicy);

    // The reply messages to one request message.
    std::vector<std::vector<std::uint8_t>> Handle(const std::uint8_t* data, std::size_t size,
                                                  const pipes::PeerCredentials& client);

    // Serves the clients of the listening pipe until stop becomes true (looked at every
    // 200 ms). Lines for the operator go to the log function.
    int Serve(pipes::Server& server, const std::atomic<bool>& stop,
              const std::function<void(const std::string&)>& log);

private:
    pipes::PeerPolicy m_changePolicy;
};

}  // namespace pf::routing
