/*
 * Makes, tests and removes Unix sockets that are named by files in an already open directory.
 * ListenInFolder and ConnectInFolder both turn the folder's descriptor and a file name into a
 * /proc/self/fd path, so that descriptor must stay open during the call. Taking a name and giving
 * it back run under an flock on the folder, while connecting takes no lock and so can serve as the
 * probe inside ListenInFolder. A successful listen records the inode of its file and its own copy
 * of the folder descriptor, which CloseFolderSocket uses later.
 */
#include "platform/ipc/folder_socket.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace pf::ipc {
namespace {

constexpr std::size_t kMaxFileName = 64;

// The length covers the path and its terminating zero: folder 7 and file "a.presence" give
// "/proc/self/fd/7/a.presence", 26 characters, so 2 + 26 + 1 = 29 on Linux.
bool Address(int folder, const std::string& file, sockaddr_un* address, socklen_t* length) {
    if (file.empty() || file.size() > kMaxFileName || file.find('/') != std::string::npos) {
        errno = EINVAL;
        return false;
    }
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    const int n = std::snprintf(address->sun_path, sizeof address->sun_path, "/proc/self/fd/%d/%s", folder, file.c_str());
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof address->sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + static_cast<std::size_t>(n) + 1);
    return true;
}

// Holders of one folder take over and give back names one at a time, so that a name whose
// listener is only about to listen is never taken for an abandoned one.
class FolderLock {
public:
    // The lock belongs to the open file description, so two holders exclude each other only when
    // each opened the folder itself; duplicated descriptors share one lock. A failure other than
    // EINTR leaves m_folder at -1, which keeps the destructor from unlocking.
    explicit FolderLock(int folder) : m_folder(folder) {
        while (::flock(m_folder, LOCK_EX) != 0) {
            if (errno != EINTR) {
                m_folder = -1;
                return;
            }
        }
    }
    ~FolderLock() {
        if (m_folder >= 0) ::flock(m_folder, LOCK_UN);
    }
    bool Held() const { return m_folder >= 0; }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int m_folder;
};

// For a connected stream socket the kernel reports who called listen on the other side; a failed
// query counts as a stranger.
bool PeerIsOwnOrRoot(int fd) {
    struct ucred cred {};
    socklen_t size = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 && (cred.uid == ::geteuid() || cred.uid == 0);
}

std::uint64_t Fnv1a(const std::string& text, std::uint64_t basis) {
    std::uint64_t hash = basis;
    for (const unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
    return hash;
}

}  // namespace

int OpenSocketFolder(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    // The checks run on the open descriptor, so replacing the path afterwards changes nothing.
    // Mode 0700 leaves 0 under the mask 077, while 0750 leaves 050 and is refused.
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        ::close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

std::string SocketFileName(const std::string& name, const char* suffix) {
    if (name.empty()) return {};
    std::string file;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        // The percent sign is escaped too, so that these names stay different: "a/b" becomes
        // "a%2Fb" and "a%2Fb" becomes "a%252Fb".
        if (c == '%' || c == '/' || c == '\0' || (i == 0 && c == '.')) {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            file += escaped;
        } else {
            file += static_cast<char>(c);
        }
    }
    file += suffix;
    if (file.size() <= kMaxFileName) return file;
    // A percent sign and 32 hex digits make 33 characters, so a suffix of up to 31 still passes
    // the limit in Address.
    char digest[40];
    std::snprintf(digest, sizeof digest, "%%%016llx%016llx",
                  static_cast<unsigned long long>(Fnv1a(name, 1469598103934665603ull)),
                  static_cast<unsigned long long>(Fnv1a(name, 0x84222325cbf29ce4ull)));
    return digest + std::string(suffix);
}

bool ListenInFolder(int folder, const std::string& file, int type, int backlog, FolderSocket* out) {
    sockaddr_un address;
    socklen_t length;
    if (!Address(folder, file, &address, &length)) return false;
    FolderLock lock(folder);
    if (!lock.Held()) return false;
    const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    auto fail = [fd](int e) {
        ::close(fd);
        errno = e;
        return false;
    };
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        if (errno != EADDRINUSE) return fail(errno);
        // Someone's socket file: held while a listener of the user (or root) is behind it.
        const int probe = ConnectInFolder(folder, file, type);
        // A listener of another user does not keep the name, and ECONNREFUSED means that nobody
        // listens. EAGAIN means a full queue, hence a live listener, and is reported as a name in
        // use.
        if (probe >= 0) {
            const bool trusted = PeerIsOwnOrRoot(probe);
            ::close(probe);
            if (trusted) return fail(EADDRINUSE);
        } else if (errno != ECONNREFUSED) {
            return fail(errno == EAGAIN ? EADDRINUSE : errno);
        }
        // Only a socket file is removed; anything else under the name stays and the call fails.
        struct stat st {};
        if (::fstatat(folder, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode))
            return fail(EADDRINUSE);
        if (::unlinkat(folder, file.c_str(), 0) != 0) return fail(errno);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) return fail(errno);
    }
    struct stat st {};
    if (::listen(fd, backlog) != 0 || ::fstatat(folder, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int e = errno;
        ::unlinkat(folder, file.c_str(), 0);
        return fail(e);
    }
    const int kept = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (kept < 0) {
        const int e = errno;
        ::unlinkat(folder, file.c_str(), 0);
        return fail(e);
    }
    out->fd = fd;
    out->folder = kept;
    out->file = file;
    out->dev = st.st_dev;
    out->ino = st.st_ino;
    return true;
}

void CloseFolderSocket(FolderSocket* socket) {
    if (socket->folder >= 0) {
        FolderLock lock(socket->folder);
        struct stat st {};
        // Another process may have taken the name over, so device and inode must still match
        // before the file is removed.
        if (socket->fd >= 0 && ::fstatat(socket->folder, socket->file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            st.st_dev == socket->dev && st.st_ino == socket->ino)
            ::unlinkat(socket->folder, socket->file.c_str(), 0);
        if (socket->fd >= 0) ::close(socket->fd);
        socket->fd = -1;
    }
    if (socket->fd >= 0) ::close(socket->fd);
    if (socket->folder >= 0) ::close(socket->folder);
    socket->fd = -1;
    socket->folder = -1;
}

int ConnectInFolder(int folder, const std::string& file, int type) {
    sockaddr_un address;
    socklen_t length;
    if (!Address(folder, file, &address, &length)) return -1;
    // Non-blocking during connect, so that a full queue gives EAGAIN instead of a wait; the flag
    // is cleared before the descriptor is returned.
    const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), length);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace pf::ipc
