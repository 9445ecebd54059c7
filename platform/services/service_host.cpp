#include "platform/services/service_host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/services/local_endpoint.h"

namespace pf {

ServiceHost::~ServiceHost() {
    if (m_statusFd >= 0) close(m_statusFd);
    if (m_control >= 0) close(m_control);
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
        } else if (std::strcmp(key, "--oxa-scope") == 0) {
            out->scope = value;
        } else if (std::strcmp(key, "--oxa-status-fd") == 0) {
            if (*value < '0' || *value > '9') return false;
            char* end = nullptr;
            errno = 0;
            const long fd = std::strtol(value, &end, 10);
            if (errno != 0 || !end || *end || fd < 3 || fd > 1000) return false;
            out->statusFd = static_cast<int>(fd);
        } else {
            return false;
        }
    }
    if (!IsValidServiceName(out->name.c_str()) || out->scope.empty() || out->scope.size() > 60 || out->statusFd < 0)
        return false;
    for (char c : out->scope)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '.')) return false;
    return true;
}

bool ServiceHost::Parse(int argc, char** argv) {
    ServiceArguments arguments;
    if (!ParseServiceArguments(argc, argv, &arguments)) return false;
    // The status descriptor must be the manager's pipe, and it must not leak into anything the
    // service starts.
    struct stat st {};
    if (fstat(arguments.statusFd, &st) != 0 || !S_ISFIFO(st.st_mode) ||
        fcntl(arguments.statusFd, F_SETFD, FD_CLOEXEC) != 0)
        return false;
    m_name = std::move(arguments.name);
    m_scope = std::move(arguments.scope);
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

void ServiceHost::HandleControl(bool* stopping) {
    const int fd = AcceptFromEndpoint(m_control);
    if (fd < 0) return;
    unsigned request = 0;
    if (ReceiveMessage(fd, &request, sizeof request, 2000) == static_cast<ssize_t>(sizeof request)) {
        if (request == kServiceControlStop) *stopping = true;
        if (request == kServiceControlResume) *stopping = false;
        const unsigned state =
            static_cast<unsigned>(*stopping ? ServiceState::StopPending : ServiceState::Running);
        SendMessage(fd, &state, sizeof state);
    }
    close(fd);
}

}  // namespace pf
