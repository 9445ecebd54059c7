/*
 * Message pipes over local sequenced-packet sockets, each pipe name mapped to one socket file in
 * the run-time folder. A server binds that file with Listen and hands out one Connection per
 * admitted client through Accept; a client reaches it with Connect. Both ends read the other's
 * identity from the kernel and check it against a PeerPolicy before a Connection is handed over.
 * The sockets never block: Read, Write and Accept try the call first and poll only when it would
 * block, up to a fixed deadline. Results come back as a Status, and a Connection or Server owns
 * its descriptor until closed or moved from.
 */
#include "platform/pipes/message_pipe.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace pf::pipes {

namespace {

// Nine characters once the escapes are read. It must stay lower case, because PipePath lowers the
// name before comparing.
constexpr char kPrefix[] = "\\\\.\\pipe\\";
// Clients that may queue before Accept takes them; beyond that a non-blocking connect gets EAGAIN,
// which Connect answers by retrying.
constexpr int kBacklog = 64;

// The monotonic clock keeps deadlines correct when the wall clock is set. Fractions are cut: 2 s
// and 5,999,999 ns give 2005.
std::int64_t NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Milliseconds left until the deadline, for poll: -1 without a deadline.
int Remaining(std::int64_t deadline) {
    // A passed deadline gives 0, not a negative number, since poll would take a negative one as
    // waiting without end.
    if (deadline < 0) return -1;
    return static_cast<int>(std::max<std::int64_t>(0, deadline - NowMs()));
}

// Turns a relative time-out into a fixed moment, so that repeated waits share one budget. Any
// negative time-out means no deadline.
std::int64_t Deadline(int timeoutMs) { return timeoutMs < 0 ? -1 : NowMs() + timeoutMs; }

// Waits for the events; false on time-out or failure.
bool WaitFor(int fd, short events, std::int64_t deadline, bool* timedOut) {
    *timedOut = false;
    for (;;) {
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, Remaining(deadline));
        // Also true on hang-up or error, which poll reports unasked; the caller's next socket call
        // then yields the real result.
        if (n > 0) return true;
        if (n == 0) {
            *timedOut = true;
            return false;
        }
        // A signal cut the wait short: poll again with only the time that is left.
        if (errno != EINTR) return false;
    }
}

// The folder may hold a pipe only when nobody but root or us can change what is in it.
bool FolderIsSafe(const std::string& folder) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link in place of the folder is turned down.
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
    // Mode 0755 passes; 0775 and 1777 do not, as the sticky bit makes no difference here.
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool FillAddress(const std::string& path, sockaddr_un* address) {
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    // The path must leave room for the terminating zero, which the memset above supplies. An empty
    // path, PipePath's sign for an unusable name, fails here too and becomes InvalidName in the
    // callers.
    if (path.empty() || path.size() >= sizeof address->sun_path) return false;
    std::memcpy(address->sun_path, path.data(), path.size());
    return true;
}

// The kernel recorded these credentials when the peer called connect or listen, so they do not
// depend on anything the peer sends. False only when the user and group ids can't be read; without
// the supplementary groups the list stays empty and the result is still true.
bool ReadCredentials(int fd, PeerCredentials* peer) {
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred)
        return false;
    peer->pid = cred.pid;
    peer->uid = cred.uid;
    peer->gid = cred.gid;
    peer->groups.clear();
    std::vector<gid_t> groups(32);
    for (int attempt = 0; attempt < 4; ++attempt) {
        socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
            groups.resize(size / sizeof(gid_t));
            peer->groups = std::move(groups);
            break;
        }
        if (errno != ERANGE) break;
        // On ERANGE the kernel has stored the needed size in bytes. With 40 groups the first try
        // fails with 160, the list grows to 41 entries, and the second try trims it to 40. The
        // attempts are capped.
        groups.resize(size / sizeof(gid_t) + 1);
    }
    return true;
}

int NewSocket() { return ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }

}  // namespace

const char* StatusText(Status status) {
    switch (status) {
        case Status::Ok: return "ok";
        case Status::NotFound: return "no such pipe";
        case Status::Timeout: return "timed out";
        case Status::Closed: return "closed by the peer";
        case Status::MoreData: return "message longer than the buffer";
        case Status::Refused: return "peer not admitted";
        case Status::UnsafeFolder: return "run-time folder not safe";
        case Status::InvalidName: return "invalid pipe name";
        case Status::InUse: return "pipe name in use";
        case Status::Failed: return "failed";
    }
    // Reached only by a value outside the enumerators. Without a default label, compilers can warn
    // when a new Status has no text.
    return "?";
}

PeerPolicy PeerPolicy::RootOrSelf() {
    PeerPolicy policy;
    // The effective user is taken when the policy is built. For a root process both entries are 0,
    // which does no harm.
    policy.AllowUser(0).AllowUser(::geteuid());
    return policy;
}

PeerPolicy PeerPolicy::Anyone() {
    PeerPolicy policy;
    policy.m_anyone = true;
    return policy;
}

PeerPolicy& PeerPolicy::AllowUser(uid_t uid) {
    m_users.push_back(uid);
    return *this;
}

PeerPolicy& PeerPolicy::AllowGroup(gid_t gid) {
    m_groups.push_back(gid);
    return *this;
}

// One match is enough: a listed user, or a listed group that is the peer's primary or one of its
// supplementary groups. A peer that matches nothing is turned away.
bool PeerPolicy::Admits(const PeerCredentials& peer) const {
    if (m_anyone) return true;
    if (std::find(m_users.begin(), m_users.end(), peer.uid) != m_users.end()) return true;
    for (gid_t group : m_groups) {
        if (peer.gid == group) return true;
        if (std::find(peer.groups.begin(), peer.groups.end(), group) != peer.groups.end()) return true;
    }
    return false;
}

// Looked up on each call; a variable that is set but empty counts as unset.
std::string RuntimeFolder() {
    const char* dir = std::getenv("MIV_PIPE_DIR");
    return dir && *dir ? dir : "/run/mivory";
}

// Maps a pipe name to its socket path, or to an empty string when the name is empty or the path
// too long. The prefix is optional and case is ignored, so "\\.\PIPE\My Pipe" and "my pipe" both
// end in "my%20pipe".
std::string PipePath(std::string_view name) {
    if (name.size() >= sizeof kPrefix - 1) {
        bool prefixed = true;
        for (std::size_t i = 0; i < sizeof kPrefix - 1; ++i) {
            const char a = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
            if (a != kPrefix[i]) {
                prefixed = false;
                break;
            }
        }
        if (prefixed) name.remove_prefix(sizeof kPrefix - 1);
    }
    if (name.empty()) return std::string();
    std::string file;
    static const char hex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
        // A slash becomes "%2f", so a name can't reach outside the folder, and a leading dot is
        // escaped, turning ".." into "%2e.". The percent sign is escaped as well, which keeps
        // different names from meeting in one file.
        const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                           (c == '.' && i > 0);
        if (plain) {
            file += static_cast<char>(c);
        } else {
            file += '%';
            file += hex[c >> 4];
            file += hex[c & 0xF];
        }
    }
    std::string path = RuntimeFolder() + "/" + file;
    if (path.size() >= sizeof(sockaddr_un{}.sun_path)) return std::string();
    return path;
}

Connection::~Connection() { Close(); }

Connection::Connection(Connection&& other) noexcept : m_fd(other.m_fd), m_peer(std::move(other.m_peer)) {
    // The descriptor must have one owner, or the destructor of the moved-from object would close
    // it under the new one.
    other.m_fd = -1;
}

Connection& Connection::operator=(Connection&& other) noexcept {
    // Without this test a self-move would close the descriptor it is about to keep.
    if (this != &other) {
        Close();
        m_fd = other.m_fd;
        m_peer = std::move(other.m_peer);
        other.m_fd = -1;
    }
    return *this;
}

void Connection::Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

// Opens a client end and checks the server's identity too. A missing pipe is reported at once;
// waitMs covers only a full queue, and with 0 a single attempt is made.
Status Connection::Connect(std::string_view name, std::uint32_t waitMs, const PeerPolicy& serverPolicy,
                           Connection* out) {
    out->Close();
    const std::string path = PipePath(name);
    sockaddr_un address{};
    if (!FillAddress(path, &address)) return Status::InvalidName;
    if (!FolderIsSafe(RuntimeFolder())) {
        struct stat st {};
        return ::lstat(RuntimeFolder().c_str(), &st) != 0 ? Status::NotFound : Status::UnsafeFolder;
    }
    const std::int64_t deadline = NowMs() + waitMs;
    for (;;) {
        const int fd = NewSocket();
        if (fd < 0) return Status::Failed;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            // From here the Connection owns fd, so the early returns below close it.
            Connection connection(fd);
            if (!ReadCredentials(fd, &connection.m_peer)) return Status::Failed;
            if (!serverPolicy.Admits(connection.m_peer)) return Status::Refused;
            *out = std::move(connection);
            return Status::Ok;
        }
        // Saved first, because close may change errno.
        const int error = errno;
        ::close(fd);
        if (error == ENOENT || error == ECONNREFUSED) return Status::NotFound;
        if (error != EAGAIN && error != EINTR) return Status::Failed;
        // Every instance is busy: wait for the server to take the waiting clients.
        if (NowMs() >= deadline) return Status::Timeout;
        ::usleep(10000);
    }
}

Status Connection::Write(const void* data, std::size_t size, int timeoutMs) {
    if (m_fd < 0) return Status::Closed;
    // An empty message would look like the end of the connection to Read, which takes 0 bytes as
    // Closed.
    if (size == 0) return Status::Failed;
    const std::int64_t deadline = Deadline(timeoutMs);
    for (;;) {
        // MSG_NOSIGNAL turns a vanished peer into EPIPE instead of a SIGPIPE that could end the
        // process.
        const ssize_t n = ::send(m_fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return static_cast<std::size_t>(n) == size ? Status::Ok : Status::Failed;
        if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) return Status::Closed;
        if (errno != EAGAIN && errno != EINTR) return Status::Failed;
        bool timedOut = false;
        if (!WaitFor(m_fd, POLLOUT, deadline, &timedOut)) return timedOut ? Status::Timeout : Status::Failed;
    }
}

Status Connection::Read(void* buffer, std::size_t capacity, std::size_t* size, int timeoutMs) {
    *size = 0;
    if (m_fd < 0) return Status::Closed;
    const std::int64_t deadline = Deadline(timeoutMs);
    for (;;) {
        // With MSG_TRUNC recv returns the full message length even when the buffer is smaller. A
        // 300-byte message read into 256 bytes gives size 256 and MoreData; the other 44 bytes are
        // gone and can't be fetched by another Read.
        const ssize_t n = ::recv(m_fd, buffer, capacity, MSG_TRUNC | MSG_DONTWAIT);
        if (n > 0) {
            const std::size_t length = static_cast<std::size_t>(n);
            *size = std::min(length, capacity);
            return length > capacity ? Status::MoreData : Status::Ok;
        }
        if (n == 0) return Status::Closed;
        if (errno == ECONNRESET || errno == ENOTCONN) return Status::Closed;
        if (errno != EAGAIN && errno != EINTR) return Status::Failed;
        bool timedOut = false;
        if (!WaitFor(m_fd, POLLIN, deadline, &timedOut)) return timedOut ? Status::Timeout : Status::Failed;
    }
}

Server::~Server() { Close(); }

Server::Server(Server&& other) noexcept
    : m_fd(other.m_fd), m_path(std::move(other.m_path)), m_policy(std::move(other.m_policy)) {
    // Leaves the source with nothing to close and no path, so only the new owner can remove the
    // socket file.
    other.m_fd = -1;
    other.m_path.clear();
}

Server& Server::operator=(Server&& other) noexcept {
    if (this != &other) {
        Close();
        m_fd = other.m_fd;
        m_path = std::move(other.m_path);
        m_policy = std::move(other.m_policy);
        other.m_fd = -1;
        other.m_path.clear();
    }
    return *this;
}

void Server::Close() {
    if (m_fd >= 0) {
        // Remove the file only while it is still our socket.
        struct stat ours {};
        struct stat file {};
        if (::fstat(m_fd, &ours) == 0 && ::lstat(m_path.c_str(), &file) == 0 && S_ISSOCK(file.st_mode)) {
            sockaddr_un bound{};
            socklen_t length = sizeof bound;
            if (::getsockname(m_fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0 &&
                m_path == bound.sun_path)
                ::unlink(m_path.c_str());
        }
        ::close(m_fd);
    }
    m_fd = -1;
    m_path.clear();
}

// Claims the name and starts listening; out is filled only on success. The folder is created if
// missing, but one that already exists must pass the same check.
Status Server::Listen(std::string_view name, const PeerPolicy& clientPolicy, Server* out) {
    out->Close();
    const std::string folder = RuntimeFolder();
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return Status::Failed;
    if (!FolderIsSafe(folder)) return Status::UnsafeFolder;
    const std::string path = PipePath(name);
    sockaddr_un address{};
    if (!FillAddress(path, &address)) return Status::InvalidName;

    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return Status::InUse;
        // A socket file outlives its process, so a trial connect tells whether someone still
        // listens. Success or a full queue (EAGAIN) means the name is taken; any other result
        // counts as a leftover, which is removed because bind fails on an existing file.
        const int probe = NewSocket();
        if (probe < 0) return Status::Failed;
        const int rc = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        const int error = errno;
        ::close(probe);
        if (rc == 0 || error == EAGAIN) return Status::InUse;
        ::unlink(path.c_str());
    }

    const int fd = NewSocket();
    if (fd < 0) return Status::Failed;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        ::close(fd);
        // Another process may have bound the path since the probe.
        return error == EADDRINUSE ? Status::InUse : Status::Failed;
    }
    // Every local user may knock; the policy decides who gets in.
    if (::chmod(path.c_str(), 0666) != 0 || ::listen(fd, kBacklog) != 0) {
        ::close(fd);
        ::unlink(path.c_str());
        return Status::Failed;
    }
    out->m_fd = fd;
    out->m_path = path;
    out->m_policy = clientPolicy;
    return Status::Ok;
}

// Takes one client per call. A refused client is disconnected on return and its credentials go to
// refusedPeer if given; the server keeps listening, so the caller can simply call again.
Status Server::Accept(int timeoutMs, Connection* out, PeerCredentials* refusedPeer) {
    out->Close();
    if (m_fd < 0) return Status::Closed;
    const std::int64_t deadline = Deadline(timeoutMs);
    for (;;) {
        const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            Connection connection(fd);
            if (!ReadCredentials(fd, &connection.m_peer)) return Status::Failed;
            if (!m_policy.Admits(connection.m_peer)) {
                if (refusedPeer) *refusedPeer = connection.m_peer;
                return Status::Refused;
            }
            *out = std::move(connection);
            return Status::Ok;
        }
        // ECONNABORTED means that one client gave up while queued, which is no reason to stop
        // waiting for the next.
        if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) return Status::Failed;
        bool timedOut = false;
        if (!WaitFor(m_fd, POLLIN, deadline, &timedOut)) return timedOut ? Status::Timeout : Status::Failed;
    }
}

}  // namespace pf::pipes
