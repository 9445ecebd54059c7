#include "platform/debug/debug_output.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/time/ticks.h"

namespace pf {
namespace {

constexpr std::uint32_t kRecheckMs = 1000;

std::mutex g_lock;
DebugOutputSink g_sink = nullptr;
void* g_sinkContext = nullptr;
int g_socket = -1;
bool g_checked = false;
bool g_listenerOk = false;
std::uint32_t g_checkedAt = 0;
sockaddr_un g_address{};
socklen_t g_addressLength = 0;

bool PrepareAddress() {
    std::string path = DebugOutputSocketPath();
    if (path.size() >= sizeof g_address.sun_path) return false;
    g_address.sun_family = AF_UNIX;
    std::memcpy(g_address.sun_path, path.c_str(), path.size() + 1);
    g_addressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return true;
}

// A viewer is there when the path is a socket of this user; checked at most once a second.
bool ListenerPresent() {
    const std::uint32_t now = TickCountMs();
    if (g_checked && now - g_checkedAt < kRecheckMs) return g_listenerOk;
    g_checked = true;
    g_checkedAt = now;
    g_listenerOk = false;
    if (g_addressLength == 0 && !PrepareAddress()) return false;
    struct stat st {};
    if (lstat(g_address.sun_path, &st) != 0) return false;
    g_listenerOk = S_ISSOCK(st.st_mode) && st.st_uid == geteuid();
    return g_listenerOk;
}

}  // namespace

std::string DebugOutputSocketPath() {
    if (const char* env = std::getenv("OXA_DEBUG_SOCKET"); env && *env) return env;
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run)
        return std::string(run) + "/oxa-debug.sock";
    return "/tmp/oxa-debug-" + std::to_string(geteuid()) + ".sock";
}

void DebugOutput(const char* text, std::size_t length) {
    std::lock_guard<std::mutex> lock(g_lock);
    if (g_sink) {
        g_sink(text, length, g_sinkContext);
        return;
    }
    if (!ListenerPresent()) return;
    if (g_socket < 0) {
        g_socket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (g_socket < 0) return;
    }
    if (sendto(g_socket, text, length, MSG_DONTWAIT | MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&g_address), g_addressLength) < 0) {
        // The viewer went away: look again on the next check.
        if (errno == ECONNREFUSED || errno == ENOENT) g_listenerOk = false;
    }
}

void SetDebugOutputSinkForTest(DebugOutputSink sink, void* context) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_sink = sink;
    g_sinkContext = context;
}

}  // namespace pf
