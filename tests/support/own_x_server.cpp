#include "tests/support/own_x_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "tests/support/program_run.h"

namespace mivtest {
namespace {

// An access file with one cookie for every display (family "wild").
bool WriteAccessFile(const std::string& path) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const auto field = [&](const std::string& data) {
        out.put(static_cast<char>(data.size() >> 8)).put(static_cast<char>(data.size() & 0xFF)) << data;
    };
    out.put(static_cast<char>(0xFF)).put(static_cast<char>(0xFF));  // FamilyWild
    field("");
    field("");
    field("MIT-MAGIC-COOKIE-1");
    std::string cookie(16, '\0');
    for (char& c : cookie) c = static_cast<char>(std::rand() & 0xFF);
    field(cookie);
    return static_cast<bool>(out);
}

bool Listens(const std::string& path, bool abstract) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + (abstract ? 1 : 0), path.c_str(), path.size());
    const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (abstract ? 1 : 0));
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;
    const bool listens = connect(fd, reinterpret_cast<const sockaddr*>(&address), size) == 0 || errno == EAGAIN;
    close(fd);
    return listens;
}

// Nothing holds the display number: no lock file, no socket file, no abstract socket (a server
// in another namespace of the machine may hold one of them only).
bool Free(int number) {
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
    const std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
    struct stat st {};
    return stat(lock.c_str(), &st) != 0 && stat(socket.c_str(), &st) != 0 && !Listens(socket, true);
}

}  // namespace

OwnXServer::OwnXServer(const std::string& accessFile) {
    // A sequence of its own for each server of the process.
    static unsigned servers = 0;
    std::srand(static_cast<unsigned>(getpid()) * 31u + servers++);
    if (!accessFile.empty() && !WriteAccessFile(accessFile)) return;
    for (int attempt = 0; attempt < 20 && m_display.empty(); ++attempt) {
        const int candidate = 300 + std::rand() % 600;
        if (!Free(candidate)) continue;
        const std::string display = ":" + std::to_string(candidate);
        int fds[2];
        if (pipe(fds) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            // No reset when the last client goes: a client that comes during one is refused.
            if (accessFile.empty())
                execl(kXvfb, kXvfb, display.c_str(), "-displayfd", fd.c_str(), "-nolisten", "tcp", "-noreset", "-screen",
                      "0", "800x600x24", static_cast<char*>(nullptr));
            else
                execl(kXvfb, kXvfb, display.c_str(), "-displayfd", fd.c_str(), "-nolisten", "tcp", "-noreset", "-auth",
                      accessFile.c_str(), "-screen", "0", "800x600x24", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        // Xvfb writes its display number once it takes connections (the digits, then a line
        // end, in two writes: a reader that stopped after the first would end the server with
        // the second), and ends when the number is taken.
        std::string number;
        char buffer[16];
        for (ssize_t n; number.find('\n') == std::string::npos && (n = read(fds[0], buffer, sizeof buffer)) != 0;) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            number.append(buffer, static_cast<std::size_t>(n));
        }
        close(fds[0]);
        if (number.find('\n') != std::string::npos) {
            m_display = display;
        } else if (m_pid > 0) {
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }
}

OwnXServer::~OwnXServer() {
    if (m_pid <= 0) return;
    // Xvfb notes a SIGTERM and ends when its wait wakes; one that comes just before it begins a
    // wait (of up to minutes) is noted too late, and the next one ends it. Each gets its time.
    for (int tries = 0; tries < 3; ++tries) {
        kill(m_pid, SIGTERM);
        if (WaitForProcessGone(m_pid, 5000)) break;
    }
    if (!WaitForProcessGone(m_pid, 0)) kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
}

std::string DisplayWithoutServer() {
    for (int number = 99;; ++number)
        if (Free(number)) return ":" + std::to_string(number);
}

}  // namespace mivtest
