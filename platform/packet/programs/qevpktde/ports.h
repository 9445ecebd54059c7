#pragma once

namespace qevpktde {

// A raw socket that is not bound to any interface yet (it receives nothing), or -1 with *error
// when this process may not open raw ports (CAP_NET_RAW in its network namespace). The test of
// the right keeps it for the first port: closing a raw socket waits for the kernel's readers
// (many milliseconds), which a start must not.
int OpenUnboundRawSocket(int* error);

// A raw port on one interface that receives PPPoE frames (discovery 0x8863 and session 0x8864)
// addressed to the interface, and never its own outgoing frames. It stays in the helper: its
// users get frames through their data channels. Non-blocking. Made from `unbound` (a socket of
// OpenUnboundRawSocket, taken over even on failure) or, when that is -1, a new socket. -1 with
// errno on failure; then *unboundLeft holds a socket the caller must still close (or -1).
int OpenPort(int ifindex, int unbound, int* unboundLeft);

}  // namespace qevpktde
