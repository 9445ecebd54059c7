#include "platform/services/service_host.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/services/local_endpoint.h"

namespace pf {

ServiceHost::~ServiceHost() {
    if (m_statusFd >= 0) close(m_statusFd);
    if (m_control >= 0) close(m_control);
    for (int hold : m_holds) close(hold);
}

namespace {

// A descriptor number of the manager's: 3 to 1000, in plain digits.
bool ParseDescriptor(const char* value, int* fd) {
    if (*value < '0' || *value > '9') return false;
    char* end = nullptr;
    errno = 0;
    const long number = std::strtol(value, &end, 10);
    if (errno != 0 || !end || *end || number < 3 || number > 1000) return false;
    *fd = static_cast<int>(number);
    return true;
}

bool IsPipe(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

// The whole content of the scope's pipe: the manager wrote it and closed its end before the
// start, so the read ends at once. Empty when it holds more than a scope can be.
std::string ReadScope(int fd) {
    char text[64];
    std::size_t got = 0;
    for (;;) {
        const ssize_t n = read(fd, text + got, sizeof text - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {};
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
        if (got == sizeof text) return {};
    }
    return std::string(text, got);
}

}  // namespace

bool IsValidServiceScope(const std::string& scope) {
    if (scope.empty() || scope.size() > 60) return false;
    for (char c : scope)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '.')) return false;
    return true;
}

bool ParseServiceArguments(int argc, const char* const* argv, ServiceArguments* out) {
    *out = ServiceArguments();
    if (argc < 1 || !argv || (argc - 1) % 2 != 0) return false;
    for (int i = 1; i + 1 < argc; i += 2) {
        const char* key = argv[i];
        const char* value = argv[i + 1];
        if (!key || !value) return false;
        if (std::strcmp(key, "--oxa-service") == 0) {
            out->name = value;
        } else if (std::strcmp(key, "--oxa-scope-fd") == 0) {
            if (!ParseDescriptor(value, &out->scopeFd)) return false;
        } else if (std::strcmp(key, "--oxa-status-fd") == 0) {
            if (!ParseDescriptor(value, &out->statusFd)) return false;
        } else {
            return false;
        }
    }
    return IsValidServiceName(out->name.c_str()) && out->scopeFd >= 0 && out->statusFd >= 0 &&
           out->scopeFd != out->statusFd;
}

bool ServiceHost::Parse(int argc, char** argv) {
    ServiceArguments arguments;
    if (!ParseServiceArguments(argc, argv, &arguments)) return false;
    // Both descriptors must be the manager's pipes, and they must not leak into anything the
    // service starts.
    if (!IsPipe(arguments.statusFd) || !IsPipe(arguments.scopeFd) ||
        fcntl(arguments.statusFd, F_SETFD, FD_CLOEXEC) != 0)
        return false;
    std::string scope = ReadScope(arguments.scopeFd);
    close(arguments.scopeFd);
    if (!IsValidServiceScope(scope)) return false;
    m_name = std::move(arguments.name);
    m_scope = std::move(scope);
    m_statusFd = arguments.statusFd;
    return true;
}

void ServiceHost::Detach() {
    // Nothing but the standard descriptors and the status pipe comes along.
    if (m_statusFd < 3) {
        close_range(3, ~0u, 0);
    } else {
        if (m_statusFd > 3) close_range(3, static_cast<unsigned>(m_statusFd) - 1, 0);
        close_range(static_cast<unsigned>(m_statusFd) + 1, ~0u, 0);
    }
    const pid_t child = fork();
    if (child < 0) return;  // runs undetached: still a working service
    if (child > 0) _exit(0);
    setsid();
    if (chdir("/") != 0) {
    }
    // The starter's terminal or pipes are not the service's to hold open.
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        if (null > STDERR_FILENO) close(null);
    }
}

int ServiceHost::BindControl() {
    m_control = ListenOnEndpoint(ServiceControlEndpoint(m_scope, m_name), 8);
    return m_control < 0 ? errno : 0;
}

namespace {
void WriteReport(int fd, char kind, int error) {
    unsigned char report[5];
    report[0] = static_cast<unsigned char>(kind);
    std::memcpy(report + 1, &error, sizeof error);
    ssize_t n;
    do {
        n = write(fd, report, sizeof report);
    } while (n < 0 && errno == EINTR);
}
}  // namespace

void ServiceHost::ReportRunning() {
    if (m_statusFd < 0) return;
    WriteReport(m_statusFd, 'R', 0);
    // Its starter keeps the reading end while it wants the service: the first hold.
    m_holds.push_back(m_statusFd);
    m_statusFd = -1;
    m_held.store(true);
}

void ServiceHost::ReportFailed(int error) {
    if (m_statusFd < 0) return;
    WriteReport(m_statusFd, 'F', error);
    close(m_statusFd);
    m_statusFd = -1;
}

namespace {

// More holds than processes of one user that would want one service are not kept.
constexpr std::size_t kMaxHolds = 64;

// The writing end of a pipe: what a hold is made of (the service only watches for its readers
// to go, and never writes).
bool IsHoldEnd(int fd) {
    struct stat st {};
    const int flags = fcntl(fd, F_GETFL);
    return fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) && flags >= 0 && (flags & O_ACCMODE) == O_WRONLY;
}

}  // namespace

bool ServiceHost::ServeControl() {
    std::vector<pollfd> watched;
    watched.push_back({m_control, POLLIN, 0});
    // A hold's pipe reports POLLERR once its reading end is gone; nothing else is asked of it.
    for (int hold : m_holds) watched.push_back({hold, 0, 0});
    if (poll(watched.data(), watched.size(), -1) <= 0) return false;
    bool changed = false;
    std::vector<int> kept;
    for (std::size_t i = 1; i < watched.size(); ++i) {
        if (watched[i].revents != 0)
            close(watched[i].fd);
        else
            kept.push_back(watched[i].fd);
    }
    if (kept.size() != m_holds.size()) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_holds.swap(kept);
        changed = m_held.exchange(!m_holds.empty()) != !m_holds.empty();
    }
    if (watched[0].revents & POLLIN) changed = HandleRequest() || changed;
    return changed;
}

bool ServiceHost::HandleRequest() {
    const int fd = AcceptFromEndpoint(m_control);
    if (fd < 0) return false;
    unsigned request = 0;
    int passed = -1;
    bool changed = false;
    if (ReceiveMessage(fd, &request, sizeof request, 2000, &passed) == static_cast<ssize_t>(sizeof request)) {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_ended) {
            const bool stoppingBefore = m_stopping.load(), endingBefore = m_ending.load(),
                       heldBefore = m_held.load();
            if (request == kServiceControlStop || request == kServiceControlEnd) m_stopping.store(true);
            if (request == kServiceControlEnd) m_ending.store(true);
            if (request == kServiceControlResume || request == kServiceControlHold) {
                m_stopping.store(false);
                m_ending.store(false);
            }
            if (request == kServiceControlHold && passed >= 0 && m_holds.size() < kMaxHolds && IsHoldEnd(passed)) {
                m_holds.push_back(passed);
                passed = -1;
                m_held.store(true);
            }
            changed = m_stopping.load() != stoppingBefore || m_ending.load() != endingBefore ||
                      m_held.load() != heldBefore;
            const unsigned state =
                static_cast<unsigned>(m_stopping.load() ? ServiceState::StopPending : ServiceState::Running);
            if (request == kServiceControlProgram) {
                ServiceProgramReply reply{};
                reply.state = state;
                struct stat st {};
                if (stat("/proc/self/exe", &st) == 0) {
                    reply.device = st.st_dev;
                    reply.inode = st.st_ino;
                }
                const ssize_t n = readlink("/proc/self/exe", reply.path, sizeof reply.path - 1);
                reply.path[n > 0 ? n : 0] = 0;
                SendMessage(fd, &reply, offsetof(ServiceProgramReply, path) + std::strlen(reply.path) + 1);
            } else {
                SendMessage(fd, &state, sizeof state);
            }
        }
    }
    if (passed >= 0) close(passed);
    close(fd);
    return changed;
}

void ServiceHost::Resume() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_ended) return;
    m_stopping.store(false);
    m_ending.store(false);
}

bool ServiceHost::EndIf(const std::function<bool(bool stopping, bool ending, bool held)>& decide) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_ended && decide(m_stopping.load(), m_ending.load(), m_held.load())) m_ended = true;
    return m_ended;
}

}  // namespace pf
