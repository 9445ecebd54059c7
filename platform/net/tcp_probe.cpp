/*
 * Tests whether a TCP connection to an IPv4 address and port can be made within a time limit, and
 * closes it at once without sending data. The probe goes through socket, bind, connect and
 * getpeername in that order; the first step to fail is recorded with its errno translated to a
 * Winsock number. The socket is non-blocking, so the waiting happens in poll against a fixed
 * deadline.
 */
#include "platform/net/tcp_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/packet/netns_guard.h"

namespace pf::net {
namespace {

// The monotonic clock keeps a change of the system time from stretching or cutting short a wait.
std::int64_t NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

// Several errno values can share one number, such as EACCES and EPERM, so the result cannot be
// mapped back. An errno without a case, such as EPIPE (32), becomes 11032.
int WsaErrorOf(int e) {
    switch (e) {
        case EINTR: return kWsaInterrupted;
        case EBADF: return 10009;
        case EACCES:
        case EPERM: return kWsaAccessDenied;
        case EFAULT: return 10014;
        case EINVAL: return kWsaInvalid;
        case EMFILE:
        case ENFILE: return 10024;
        case EWOULDBLOCK: return 10035;
        case EINPROGRESS: return 10036;
        case EALREADY: return 10037;
        case ENOTSOCK: return 10038;
        case EPROTOTYPE: return 10041;
        case ENOPROTOOPT: return 10042;
        case EPROTONOSUPPORT: return 10043;
        case ESOCKTNOSUPPORT: return 10044;
        case EOPNOTSUPP: return 10045;
        case EAFNOSUPPORT: return 10047;
        case EADDRINUSE: return 10048;
        case EADDRNOTAVAIL: return kWsaAddressNotAvailable;
        case ENETDOWN: return 10050;
        case ENETUNREACH: return kWsaNetworkUnreachable;
        case ENETRESET: return 10052;
        case ECONNABORTED: return 10053;
        case ECONNRESET: return 10054;
        case ENOBUFS:
        case ENOMEM: return 10055;
        case EISCONN: return 10056;
        case ENOTCONN: return 10057;
        case ETIMEDOUT: return kWsaTimedOut;
        case ECONNREFUSED: return kWsaConnectionRefused;
        case EHOSTDOWN: return 10064;
        case EHOSTUNREACH: return kWsaHostUnreachable;
        default:
            // No Windows counterpart: a number outside the ones that mean "the network answered".
            return 11000 + e;
    }
}

// The address is taken in network byte order and the port in host order; only the port is
// converted below.
ProbeOutcome TcpConnectProbe(std::uint32_t address, std::uint16_t port, unsigned timeoutMs) {
    ProbeOutcome outcome;
    const auto fail = [&](ProbeStep step, int error) {
        outcome.failedStep = step;
        outcome.wsaError = WsaErrorOf(error);
    };

    // While tests run, no probe leaves the machine: only in namespaces the tests made.
    if (RawPortsRefusedHere()) {
        // A refusal by the guard looks to the caller like a socket call that was denied access.
        fail(ProbeStep::Socket, EACCES);
        return outcome;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        fail(ProbeStep::Socket, errno);
        return outcome;
    }
    // Address and port are left for the kernel to choose; the explicit bind lets a failure here be
    // told apart from a failed connect.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = 0;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        // errno has to be read before close, which may change it.
        fail(ProbeStep::Bind, errno);
        ::close(fd);
        return outcome;
    }

    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = address;
    peer.sin_port = htons(port);
    const std::int64_t deadline = NowMs() + timeoutMs;
    int error = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
        error = errno;
        // An interrupted connect carries on in the background just like one in progress, so both
        // are waited for in the same way.
        if (error == EINPROGRESS || error == EINTR) {
            error = 0;
            for (;;) {
                // Recomputed on every pass, so signals and early wake-ups do not extend the total
                // time. With a time-out of 0, an attempt still in progress fails here at once.
                const std::int64_t left = deadline - NowMs();
                if (left <= 0) {
                    // The time-out cancels the attempt, as the blocking hook did.
                    error = EINTR;
                    break;
                }
                pollfd p{fd, POLLOUT, 0};
                const int ready = ::poll(&p, 1, static_cast<int>(left));
                if (ready < 0 && errno == EINTR) continue;
                if (ready < 0) {
                    error = errno;
                    break;
                }
                if (ready == 0) continue;  // the deadline is looked at again above
                socklen_t length = sizeof error;
                // The socket also becomes ready when the attempt fails, so poll alone proves
                // nothing. SO_ERROR overwrites error with the outcome: 0 for a connection,
                // ECONNREFUSED for a refused one.
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
                break;
            }
        }
    }
    if (error != 0) {
        fail(ProbeStep::Connect, error);
    } else {
        sockaddr_in seen{};
        socklen_t length = sizeof seen;
        // Success is reported only once the kernel can name the peer, which it does for a
        // connected socket.
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&seen), &length) == 0)
            outcome.connected = true;
        else
            fail(ProbeStep::GetPeerName, errno);
    }
    ::close(fd);
    return outcome;
}

}  // namespace pf::net
