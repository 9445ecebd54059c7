/*
 * Carries messages between processes of one machine over Unix sockets of type SOCK_SEQPACKET,
 * which keep each message whole and in order. One side listens and accepts, the other connects,
 * and both check the peer's uid before they hand out the connected descriptor. SendMessage and
 * ReceiveMessage then work on that descriptor and can pass an open file along with the data.
 */
#include "platform/services/local_endpoint.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pf {
namespace {

bool MakeAddress(const std::string& name, sockaddr_un* address, socklen_t* length) {
    // The leading zero byte puts the name in the abstract namespace.
    if (name.empty() || name.size() + 1 > sizeof address->sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    std::memcpy(address->sun_path + 1, name.data(), name.size());
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return true;
}

}  // namespace

// Accepts a peer with this process's effective uid or root. The kernel recorded the uid when the
// connection was set up; if it cannot be read, the answer is no.
bool PeerIsTrusted(int fd) {
    struct ucred cred {};
    socklen_t length = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
    return cred.uid == geteuid() || cred.uid == 0;
}

int ListenOnEndpoint(const std::string& name, int backlog) {
    sockaddr_un address;
    socklen_t length;
    if (!MakeAddress(name, &address, &length)) return -1;
    // Non-blocking, so accepting with nobody waiting fails with EAGAIN instead of hanging.
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, backlog) != 0) {
        // close may change errno, and the caller needs the reason of the first failure.
        const int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

int ConnectToEndpoint(const std::string& name) {
    sockaddr_un address;
    socklen_t length;
    if (!MakeAddress(name, &address, &length)) return -1;
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int rc;
    do {
        rc = connect(fd, reinterpret_cast<sockaddr*>(&address), length);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    // An abstract name has no file permissions, so a process of any user may have bound it first.
    if (!PeerIsTrusted(fd)) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

int AcceptFromEndpoint(int listener) {
    int fd;
    do {
        fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    // EPERM concerns this one peer; the listener can go on accepting.
    if (!PeerIsTrusted(fd)) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

bool SendMessage(int fd, const void* data, std::size_t length, int passFd) {
    iovec iov{const_cast<void*>(data), length};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (passFd >= 0) {
        std::memset(control, 0, sizeof control);
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        // The receiver gets a duplicate; the sender still owns passFd and has to close it.
        std::memcpy(CMSG_DATA(c), &passFd, sizeof(int));
    }
    ssize_t n;
    do {
        // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE that could end the
        // process.
        n = sendmsg(fd, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(length);
}

ssize_t ReceiveMessage(int fd, void* data, std::size_t capacity, int timeoutMs, int* receivedFd) {
    if (receivedFd) *receivedFd = -1;
    pollfd p{fd, POLLIN, 0};
    int rc;
    do {
        rc = poll(&p, 1, timeoutMs);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) {
        errno = ETIMEDOUT;
        return -1;
    }
    if (rc < 0) return -1;
    iovec iov{data, capacity};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        // MSG_DONTWAIT keeps this from blocking when another reader took the message after the
        // poll.
        n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // On 64-bit Linux the header takes 16 bytes, so a cmsg_len of 24 means 2 descriptors.
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int passed;
            std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            // The descriptors are already open in this process, so those not handed to the caller
            // must be closed or they leak.
            if (receivedFd && *receivedFd < 0)
                *receivedFd = passed;
            else
                close(passed);
        }
    }
    if (msg.msg_flags & MSG_TRUNC) {
        // A message larger than the caller allows is not a message of the protocol.
        if (receivedFd && *receivedFd >= 0) {
            close(*receivedFd);
            *receivedFd = -1;
        }
        errno = EMSGSIZE;
        return -1;
    }
    return n;
}

}  // namespace pf
