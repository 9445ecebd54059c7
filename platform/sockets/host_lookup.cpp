/*
 * Resolves host names with getaddrinfo, on the calling thread or on one of its own.
 * HostLookup::Start gives the new thread copies of the name and the callback and a shared State,
 * so the thread needs nothing of the HostLookup and may outlive it. The outcome goes through
 * PostThreadTask to the target thread. A process-wide count of look-up threads lets
 * WaitForLookupsToEnd wait for abandoned ones too.
 */
#include "platform/sockets/host_lookup.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "platform/kernel/thread.h"
#include "platform/messages/message_queue.h"

namespace pf::sockets {
namespace {

// The count of running look-up threads. Never destroyed: an abandoned look-up may still end
// while the process exits.
struct Running {
    std::mutex lock;
    std::condition_variable none;
    std::size_t count = 0;
};
Running& TheRunning() {
    static Running* running = new Running;
    return *running;
}

void CountIn() {
    Running& r = TheRunning();
    std::lock_guard<std::mutex> lock(r.lock);
    ++r.count;
}

void CountOut() {
    Running& r = TheRunning();
    std::lock_guard<std::mutex> lock(r.lock);
    if (--r.count == 0) r.none.notify_all();
}

}  // namespace

int LookupHostBlocking(const std::string& name, std::vector<std::uint32_t>* addresses) {
    if (addresses) addresses->clear();
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;  // one entry per address
    addrinfo* list = nullptr;
    // errno is handed on together with the result, so a value left by an earlier call must not
    // linger in it.
    errno = 0;
    const int result = ::getaddrinfo(name.c_str(), nullptr, &hints, &list);
    if (result != 0) return WsaErrorFromLookup(result, errno);
    std::vector<std::uint32_t> found;
    for (const addrinfo* entry = list; entry; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET || !entry->ai_addr || entry->ai_addrlen < sizeof(sockaddr_in)) continue;
        found.push_back(reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr);
    }
    ::freeaddrinfo(list);
    if (found.empty()) return kWsaNoData;
    if (addresses) *addresses = std::move(found);
    return 0;
}

// Shared by the HostLookup, its thread and the posted task; it lives until the last of them lets
// go.
struct HostLookup::State {
    std::atomic<bool> cancelled{false};
};

HostLookup::HostLookup() = default;

HostLookup::~HostLookup() { Cancel(); }

bool HostLookup::Start(const std::string& name, ThreadId target, LookupDone done) {
    Cancel();
    if (!done) return false;
    auto state = std::make_shared<State>();
    auto thread = std::make_unique<Thread>();
    // Counted before the thread starts, so that a wait begun right after Start cannot miss it; a
    // failed start counts out again.
    CountIn();
    auto body = [state, name, target, done = std::move(done)] {
        std::vector<std::uint32_t> addresses;
        const int error = LookupHostBlocking(name, &addresses);
        // This test saves a useless message; the one inside the task catches a Cancel that came
        // after posting. With Cancel called on the target thread, nothing can slip between that
        // second test and the callback.
        if (!state->cancelled.load())
            PostThreadTask(target, [state, done, error, addresses = std::move(addresses)] {
                if (!state->cancelled.load()) done(error, addresses);
            });
        CountOut();
    };
    if (!thread->Start(std::move(body))) {
        CountOut();
        return false;
    }
    m_state = std::move(state);
    m_thread = std::move(thread);
    return true;
}

void HostLookup::Cancel() {
    if (m_state) m_state->cancelled.store(true);
    // A thread that has ended is joined, one that still resolves runs on by itself.
    m_thread.reset();
    m_state.reset();
}

std::size_t RunningLookups() {
    Running& r = TheRunning();
    std::lock_guard<std::mutex> lock(r.lock);
    return r.count;
}

bool WaitForLookupsToEnd(std::uint32_t milliseconds) {
    Running& r = TheRunning();
    std::unique_lock<std::mutex> lock(r.lock);
    // True at once when no look-up runs; false when the time is up and some still do.
    return r.none.wait_for(lock, std::chrono::milliseconds(milliseconds), [&r] { return r.count == 0; });
}

}  // namespace pf::sockets
