/*
 * Wraps an IPv4 socket so that some threads can be inside calls while another shuts it down or
 * closes it. Calls such as Send and Receive first take a Use, which counts them in under m_lock
 * and hands them the descriptor. Shutdown wakes the waiting ones through the eventfd m_wake, and
 * Close waits for the count to reach zero before it gives the descriptor back. ConnectWatch runs
 * WaitForConnect on its own thread and posts the outcome to a target thread; that thread holds a
 * bare pointer, so the Socket must outlive the watch or the watch be stopped first.
 */
#include "platform/sockets/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "platform/kernel/thread.h"
#include "platform/kernel/waitable.h"
#include "platform/messages/message_queue.h"

namespace pf::sockets {
namespace {

sockaddr_in MakeAddress(std::uint32_t address, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The address is in network byte order already; only the port comes in host order and is
    // swapped.
    a.sin_addr.s_addr = address;
    a.sin_port = htons(port);
    return a;
}

// Reads errno, so it has to follow the failed call directly, with no other call between.
int LastError() { return WsaErrorFromErrno(errno); }

void ClearEvent(int fd) {
    eventfd_t value = 0;
    // Reading sets the counter back to zero. The event is non-blocking, so one that is not set
    // fails with EAGAIN and ends the loop instead of waiting.
    while (eventfd_read(fd, &value) != 0 && errno == EINTR) {
    }
}

}  // namespace

bool ParseIpv4(const char* text, std::uint32_t* address) {
    in_addr parsed{};
    if (!text || inet_pton(AF_INET, text, &parsed) != 1) return false;
    if (address) *address = parsed.s_addr;
    return true;
}

bool IsDatagramErrorReport(int error) {
    switch (error) {
        case kWsaEconnreset:    // port unreachable
        case kWsaEhostunreach:  // host unreachable, filtered or prohibited; a send without a route
        case kWsaEnetunreach:   // network unreachable or unknown; a send without a route
        case kWsaEhostdown:     // host unknown
        case kWsaEnoprotoopt:   // protocol unreachable
        case kWsaEmsgsize:      // fragmentation needed: the path is narrower than the datagram
        case ENONET:            // host isolated; this one and the next have no Windows Sockets error
        case EPROTO:            // parameter problem
            return true;
        default: return false;
    }
}

// A call in progress on the descriptor: Close waits until none is left.
class Socket::Use {
public:
    // Copies what the call needs under the lock, so that the call itself can block without holding
    // it. From Shutdown until Close new calls are refused with kWsaEintr; otherwise the count that
    // Close waits on might never reach zero.
    explicit Use(Socket& socket) : m_socket(socket) {
        std::lock_guard<std::mutex> lock(socket.m_lock);
        if (socket.m_fd < 0) {
            m_error = kWsaEnotsock;
            return;
        }
        if (socket.m_shutdown) {
            m_error = kWsaEintr;
            return;
        }
        ++socket.m_users;
        m_fd = socket.m_fd;
        m_wake = socket.m_wake;
        m_datagram = socket.m_kind == SocketKind::Datagram;
    }
    ~Use() {
        // A refused Use was never counted in, so it must not count out.
        if (m_fd < 0) return;
        std::lock_guard<std::mutex> lock(m_socket.m_lock);
        // Notified with the lock held: Close cannot go on, and the Socket cannot vanish, before
        // the notification is done.
        if (--m_socket.m_users == 0) m_socket.m_idle.notify_all();
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    explicit operator bool() const { return m_fd >= 0; }
    int Error() const { return m_error; }
    int Fd() const { return m_fd; }
    int Wake() const { return m_wake; }
    bool Datagram() const { return m_datagram; }

private:
    Socket& m_socket;
    int m_fd = -1;
    int m_wake = -1;
    bool m_datagram = false;
    int m_error = 0;
};

Socket::Socket() = default;

Socket::~Socket() {
    Close();
    // The wake event survives Close, because a later Create uses it again; it ends with the
    // object.
    if (m_wake >= 0) ::close(m_wake);
}

int Socket::Create(SocketKind kind) {
    Close();
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_wake < 0) {
        m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (m_wake < 0) return LastError();
    }
    const int type = kind == SocketKind::Datagram ? SOCK_DGRAM : SOCK_STREAM;
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return LastError();
    // The last Shutdown left the event set. Without this, the first wait on the new socket would
    // return kWsaEintr at once.
    ClearEvent(m_wake);
    m_fd = fd;
    m_kind = kind;
    m_shutdown = false;
    return 0;
}

bool Socket::IsOpen() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_fd >= 0;
}

// The bare number is not counted as a use: Close does not wait for whoever holds it, and
// afterwards the kernel may give the same number to another file.
int Socket::Handle() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_fd;
}

SocketKind Socket::Kind() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_kind;
}

int Socket::Bind(std::uint32_t address, std::uint16_t port) {
    Use use(*this);
    if (!use) return use.Error();
    const sockaddr_in a = MakeAddress(address, port);
    return ::bind(use.Fd(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 ? 0 : LastError();
}

int Socket::SetBlocking(bool blocking) {
    Use use(*this);
    if (!use) return use.Error();
    const int flags = ::fcntl(use.Fd(), F_GETFL);
    if (flags < 0) return LastError();
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return wanted == flags || ::fcntl(use.Fd(), F_SETFL, wanted) == 0 ? 0 : LastError();
}

// Leaves the socket non-blocking, whatever the outcome. 0 means connected at once; kWsaEwouldblock
// means under way, and WaitForConnect then tells how it ended.
int Socket::StartConnect(std::uint32_t address, std::uint16_t port) {
    const int blocking = SetBlocking(false);
    if (blocking != 0) return blocking;
    Use use(*this);
    if (!use) return use.Error();
    const sockaddr_in a = MakeAddress(address, port);
    if (::connect(use.Fd(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return 0;
    const int error = errno;
    // A connect that an interrupted call left running goes on like one that would block.
    if (error == EINPROGRESS || error == EINTR) return kWsaEwouldblock;
    return WsaErrorFromErrno(error);
}

int Socket::WaitForConnect(int stopFd, int timeoutMs) {
    Use use(*this);
    if (!use) return use.Error();
    pollfd fds[3] = {{use.Fd(), POLLOUT, 0}, {use.Wake(), POLLIN, 0}, {stopFd, POLLIN, 0}};
    // Without a stop descriptor the third entry is left out of the poll. A negative timeout waits
    // without limit, 0 just looks once.
    const nfds_t count = stopFd >= 0 ? 3 : 2;
    for (;;) {
        const int ready = ::poll(fds, count, timeoutMs < 0 ? -1 : timeoutMs);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return LastError();
        }
        if (ready == 0) return kWsaEwouldblock;
        // Tested before the socket, so a stop wins over a connect that finished at the same
        // moment. The wake event is not read here: it stays set, so that other waiting calls see
        // it too.
        if (fds[1].revents || (count == 3 && fds[2].revents)) return kWsaEintr;
        if (fds[0].revents) break;
    }
    // The socket turns writable when a connect fails as well as when it succeeds; SO_ERROR tells
    // which, and reading it clears it.
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(use.Fd(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) return LastError();
    return WsaErrorFromErrno(error);
}

int Socket::SetNoDelay(bool on) {
    Use use(*this);
    if (!use) return use.Error();
    const int value = on ? 1 : 0;
    return ::setsockopt(use.Fd(), IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) == 0 ? 0 : LastError();
}

int Socket::GetReceiveBufferSize(int* size) {
    Use use(*this);
    if (!use) return use.Error();
    int value = 0;
    socklen_t length = sizeof value;
    // Linux doubles the size it is given to cover its own bookkeeping, so 8192 set through
    // SetReceiveBufferSize normally reads back as 16384.
    if (::getsockopt(use.Fd(), SOL_SOCKET, SO_RCVBUF, &value, &length) != 0) return LastError();
    if (size) *size = value;
    return 0;
}

int Socket::SetReceiveBufferSize(int size) {
    Use use(*this);
    if (!use) return use.Error();
    return ::setsockopt(use.Fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size) == 0 ? 0 : LastError();
}

// After a Bind to port 0 this tells the port that the kernel chose.
int Socket::GetLocalAddress(std::uint32_t* address, std::uint16_t* port) {
    Use use(*this);
    if (!use) return use.Error();
    sockaddr_in a{};
    socklen_t length = sizeof a;
    if (::getsockname(use.Fd(), reinterpret_cast<sockaddr*>(&a), &length) != 0) return LastError();
    if (address) *address = a.sin_addr.s_addr;
    if (port) *port = ntohs(a.sin_port);
    return 0;
}

int Socket::BytesPending(std::uint32_t* count) {
    Use use(*this);
    if (!use) return use.Error();
    int value = 0;
    // For a stream this counts the unread bytes, for a datagram socket just the size of the next
    // datagram.
    if (::ioctl(use.Fd(), FIONREAD, &value) != 0) return LastError();
    if (count) *count = value < 0 ? 0u : static_cast<std::uint32_t>(value);
    return 0;
}

int Socket::Send(const void* data, std::size_t length, std::size_t* sent) {
    if (sent) *sent = 0;
    Use use(*this);
    if (!use) return use.Error();
    for (;;) {
        // One send may take less than length on a stream, so the caller goes on from *sent.
        // Without MSG_NOSIGNAL a stream whose peer is gone would raise SIGPIPE, which ends the
        // process by default.
        const ssize_t n = ::send(use.Fd(), data, length, MSG_NOSIGNAL);
        if (n >= 0) {
            if (sent) *sent = static_cast<std::size_t>(n);
            return 0;
        }
        const int error = errno;
        if (error == EINTR) continue;
        // On a datagram socket this reports that an earlier datagram met a closed port, which
        // Windows Sockets calls a reset.
        if (error == ECONNREFUSED && use.Datagram()) return kWsaEconnreset;
        return WsaErrorFromErrno(error);
    }
}

int Socket::Receive(void* buffer, std::size_t size, std::size_t* received) {
    if (received) *received = 0;
    Use use(*this);
    if (!use) return use.Error();
    const bool datagram = use.Datagram();
    // The wait is in poll, not in recv, because poll can watch the wake event as well. It
    // therefore waits for data even on a socket set to non-blocking.
    pollfd fds[2] = {{use.Fd(), POLLIN, 0}, {use.Wake(), POLLIN, 0}};
    for (;;) {
        fds[0].revents = fds[1].revents = 0;
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return LastError();
        }
        if (fds[1].revents) return kWsaEintr;
        if (!fds[0].revents) continue;
        // MSG_TRUNC makes a datagram socket tell the datagram's real size.
        const ssize_t n = ::recv(use.Fd(), buffer, size, MSG_DONTWAIT | (datagram ? MSG_TRUNC : 0));
        if (n < 0) {
            const int error = errno;
            // What poll announced may be gone by now, taken by another thread for example.
            // MSG_DONTWAIT turns that into EAGAIN and a new poll; a blocking recv would not notice
            // the wake event.
            if (error == EINTR || error == EAGAIN) continue;
            if (error == ECONNREFUSED && datagram) return kWsaEconnreset;
            return WsaErrorFromErrno(error);
        }
        if (received) *received = static_cast<std::size_t>(n);
        // A datagram of 1400 bytes read into 512 fills the buffer, sets *received to 1400 and
        // gives kWsaEmsgsize; the rest is lost. So *received can exceed what the buffer holds. On
        // a stream, 0 with *received 0 means that the peer has finished sending.
        return datagram && static_cast<std::size_t>(n) > size ? kWsaEmsgsize : 0;
    }
}

void Socket::Shutdown() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_fd < 0 || m_shutdown) return;
    // Set under the same lock that Use takes, so a call is either counted in and woken by the
    // event, or refused.
    m_shutdown = true;
    eventfd_write(m_wake, 1);
    // Also wakes a send that waits for room; a socket that never connected refuses it.
    ::shutdown(m_fd, SHUT_RDWR);
}

int Socket::Close() {
    // Waiting calls must be woken first, or the wait below might never end.
    Shutdown();
    std::unique_lock<std::mutex> lock(m_lock);
    if (m_fd < 0) return 0;
    // The wait gives up the lock, so that calls can count themselves out. Closing earlier could
    // let the kernel reuse the number while a call still works on it.
    m_idle.wait(lock, [this] { return m_users == 0; });
    const int fd = m_fd;
    m_fd = -1;
    m_shutdown = false;
    return ::close(fd) == 0 ? 0 : LastError();
}

// ---- ConnectWatch

struct ConnectWatch::State {
    // The watch, its thread and the posted task share this state, so the eventfd stays open until
    // the last of them is done with it.
    std::atomic<bool> stopped{false};
    int stop = -1;  // eventfd
    ~State() {
        if (stop >= 0) ::close(stop);
    }
};

ConnectWatch::ConnectWatch() = default;

ConnectWatch::~ConnectWatch() { Stop(); }

bool ConnectWatch::Start(Socket& socket, ThreadId target, std::function<void(int error)> done) {
    Stop();
    auto state = std::make_shared<State>();
    state->stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state->stop < 0 || !done) return false;
    auto thread = std::make_unique<Thread>();
    Socket* watched = &socket;
    auto body = [state, watched, target, done = std::move(done)] {
        // Waits without limit: the end of the connect, a Shutdown of the socket or Stop ends it.
        // After a Shutdown alone, the callback gets kWsaEintr.
        const int error = watched->WaitForConnect(state->stop, -1);
        if (state->stopped.load()) return;
        PostThreadTask(target, [state, done, error] {
            // Tested again on the target thread, since Stop may come between the posting and the
            // running of this task.
            if (!state->stopped.load()) done(error);
        });
    };
    if (!thread->Start(std::move(body))) return false;
    m_state = std::move(state);
    m_thread = std::move(thread);
    return true;
}

void ConnectWatch::Stop() {
    if (!m_state) return;
    // The flag goes up before the event, so that the woken thread finds it set and posts nothing.
    // Once the join returns, the thread no longer touches the Socket, which may then be destroyed.
    m_state->stopped.store(true);
    eventfd_write(m_state->stop, 1);
    if (m_thread) m_thread->Join(kWaitForever);
    m_thread.reset();
    m_state.reset();
}

}  // namespace pf::sockets
