#include "platform/debug/debug_output.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/files/private_folder.h"
#include "platform/time/ticks.h"

namespace pf {
namespace {

// A folder that is missing or refused is looked for again at most this often.
constexpr std::uint32_t kRetryMs = 1000;
// Without a viewer, the socket is looked for again at most this often: lines are then dropped
// for the price of a clock read. A socket that is there is looked at before every line.
constexpr std::uint32_t kAbsentMs = 50;

std::mutex g_lock;
DebugOutputSink g_sink = nullptr;
void* g_sinkContext = nullptr;
int g_socket = -1;

// The viewer's folder, held open so that the lines reach the very folder that was checked, and
// the socket's name in it.
int g_folder = -1;
std::string g_name;
sockaddr_un g_address{};
socklen_t g_addressLength = 0;
bool g_tried = false;
std::uint32_t g_triedAt = 0;
bool g_absent = false;
bool g_reopen = false;
std::uint32_t g_absentAt = 0;

void Forget() {
    if (g_folder >= 0) close(g_folder);
    g_folder = -1;
    g_addressLength = 0;
}

// A folder of this user that nobody else may write to.
bool OwnClosedFolder(const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool SetAddress(const std::string& path) {
    if (path.size() >= sizeof g_address.sun_path) return false;
    g_address.sun_family = AF_UNIX;
    std::memcpy(g_address.sun_path, path.c_str(), path.size() + 1);
    g_addressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return true;
}

// Opens the folder of the socket path and checks it. The address names the socket through the
// open folder (/proc/self/fd), so a folder renamed or replaced later is never reached.
// A folder opened again takes the number of the one it replaces, so the process's descriptors
// do not come and go with the log's retries.
bool OpenFolder() {
    const std::string path = DebugOutputSocketPath();
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash + 1 >= path.size()) {
        Forget();
        return false;
    }
    const std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
    g_name = path.substr(slash + 1);
    int fd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && (fstat(fd, &st) != 0 || !OwnClosedFolder(st))) {
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        Forget();
        return false;
    }
    if (g_folder >= 0 && fd != g_folder) {
        if (dup3(fd, g_folder, O_CLOEXEC) >= 0) {
            close(fd);
            fd = g_folder;
        } else {
            close(g_folder);
        }
    }
    g_folder = fd;
    char viaFd[64];
    std::snprintf(viaFd, sizeof viaFd, "/proc/self/fd/%d", fd);
    struct stat seen {};
    const bool procWorks = stat(viaFd, &seen) == 0 && seen.st_dev == st.st_dev && seen.st_ino == st.st_ino;
    if (!SetAddress(procWorks ? std::string(viaFd) + "/" + g_name : path)) {
        Forget();
        return false;
    }
    return true;
}

// A viewer is there when the folder is still ours and closed to others and the socket in it is
// a socket of this user; looked at before every line.
bool ListenerPresent() {
    const std::uint32_t now = TickCountMs();
    if (g_absent && now - g_absentAt < kAbsentMs) return false;
    g_absent = false;
    if (g_folder < 0 || g_reopen) {
        if (g_folder < 0 && g_tried && now - g_triedAt < kRetryMs) return false;
        g_tried = true;
        g_triedAt = now;
        g_reopen = false;
        if (!OpenFolder()) return false;
    }
    struct stat st {};
    if (fstat(g_folder, &st) != 0 || st.st_nlink == 0) {
        Forget();
        return false;
    }
    if (!OwnClosedFolder(st)) return false;
    if (fstatat(g_folder, g_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return S_ISSOCK(st.st_mode) && st.st_uid == geteuid();
    g_absent = true;
    g_absentAt = now;
    // No viewer: the folder may have been removed and made anew (a new login's run-time folder),
    // so it is opened again after a while.
    if (now - g_triedAt >= kRetryMs) g_reopen = true;
    return false;
}

}  // namespace

std::string DebugOutputSocketPath() {
    if (const char* env = std::getenv("OXA_DEBUG_SOCKET"); env && *env) return env;
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run == '/') {
        struct stat st {};
        if (lstat(run, &st) == 0 && OwnClosedFolder(st)) return std::string(run) + "/oxa-debug.sock";
    }
    return PrivateFolderLocation() + "/oxa-debug.sock";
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
    sendto(g_socket, text, length, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&g_address),
           g_addressLength);
}

void SetDebugOutputSinkForTest(DebugOutputSink sink, void* context) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_sink = sink;
    g_sinkContext = context;
    Forget();
    g_tried = false;
    g_absent = false;
}

}  // namespace pf
