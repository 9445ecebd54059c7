#include "platform/services/service_host.h"

#include <fcntl.h>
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
    close(m_statusFd);
    m_statusFd = -1;
}

void ServiceHost::ReportFailed(int error) {
    if (m_statusFd < 0) return;
    WriteReport(m_statusFd, 'F', error);
    close(m_statusFd);
    m_statusFd = -1;
}

void ServiceHost::HandleControl(bool* stopping, bool* ending) {
    const int fd = AcceptFromEndpoint(m_control);
    if (fd < 0) return;
    unsigned request = 0;
    if (ReceiveMessage(fd, &request, sizeof request, 2000) == static_cast<ssize_t>(sizeof request)) {
        if (request == kServiceControlStop || request == kServiceControlEnd) *stopping = true;
        if (request == kServiceControlEnd && ending) *ending = true;
        if (request == kServiceControlResume) {
            *stopping = false;
            if (ending) *ending = false;
        }
        const unsigned state =
            static_cast<unsigned>(*stopping ? ServiceState::StopPending : ServiceState::Running);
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
    close(fd);
}

}  // namespace pf
