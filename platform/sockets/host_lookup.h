#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/kernel/thread_id.h"
#include "platform/sockets/winsock_errors.h"

namespace pf {
class Thread;
}

// Host name look-ups (the system resolver's getaddrinfo, IPv4 only). Addresses are 32-bit
// values in network byte order. Errors are Windows Sockets numbers: kWsaHostNotFound for a name
// that does not exist, kWsaTryAgain when no server answered, and so on.
namespace pf::sockets {

using LookupDone = std::function<void(int error, const std::vector<std::uint32_t>& addresses)>;

// One look-up that runs on a thread of its own and posts its outcome as a message to the
// thread that asked (what a window that asked for an asynchronous look-up receives).
class HostLookup {
public:
    HostLookup();
    ~HostLookup();  // cancels
    HostLookup(const HostLookup&) = delete;
    HostLookup& operator=(const HostLookup&) = delete;

    // Starts the look-up; `done` is posted to the target thread's message queue
    // (platform/messages). False when no look-up thread could be started.
    bool Start(const std::string& name, ThreadId target, LookupDone done);
    // Abandons the look-up: `done` does not run any more once Cancel has returned on the target
    // thread. The system's resolver cannot be interrupted: the look-up's thread ends by itself
    // when the resolver returns (within its own time-outs), holding nothing of the caller.
    void Cancel();

private:
    struct State;
    std::shared_ptr<State> m_state;
    std::unique_ptr<Thread> m_thread;
};

// The same look-up on the calling thread: 0 with the addresses (at least one), or the error.
int LookupHostBlocking(const std::string& name, std::vector<std::uint32_t>* addresses);

// Look-up threads that still run, abandoned ones included, and a wait for none to be left.
std::size_t RunningLookups();
bool WaitForLookupsToEnd(std::uint32_t milliseconds);

}  // namespace pf::sockets
