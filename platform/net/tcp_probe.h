#pragma once
#include <cstdint>

// One TCP connection attempt with a hard time-out, in the terms of the Windows Sockets calls it
// replaces: which step failed and its Windows Sockets error number. The socket is made in the
// calling thread's network namespace.
namespace pf::net {

enum class ProbeStep { None, Socket, Bind, Connect, GetPeerName };

struct ProbeOutcome {
    bool connected = false;          // the connection was made and the peer's address read
    ProbeStep failedStep = ProbeStep::None;
    int wsaError = 0;                // of the failed step
};

// Windows Sockets error numbers for the ends of a connection attempt.
inline constexpr int kWsaInterrupted = 10004;       // the blocking call was cancelled: the time-out
inline constexpr int kWsaAccessDenied = 10013;
inline constexpr int kWsaInvalid = 10022;
inline constexpr int kWsaAddressNotAvailable = 10049;
inline constexpr int kWsaNetworkUnreachable = 10051;
inline constexpr int kWsaTimedOut = 10060;
inline constexpr int kWsaConnectionRefused = 10061;
inline constexpr int kWsaHostUnreachable = 10065;

// Binds a TCP socket to any local address and port 0 and connects it to address:port (address
// in network byte order), giving up once timeoutMs have passed (measured on the monotonic
// clock), when the attempt ends as Connect with kWsaInterrupted. Never waits much longer than
// the time-out. While the tests' namespace guard is armed (platform/packet/netns_guard.h), an
// attempt in the machine's own network namespace is refused at the Socket step.
ProbeOutcome TcpConnectProbe(std::uint32_t address, std::uint16_t port, unsigned timeoutMs);

// The Windows Sockets number of a system error of socket, bind, connect or getpeername.
int WsaErrorOf(int errnoValue);

}  // namespace pf::net
