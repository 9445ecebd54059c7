#pragma once

namespace qevpktde {

// True when this process may open raw ports (CAP_NET_RAW in its network namespace).
bool CanOpenRawPorts(int* error);

// A raw port on one interface that receives PPPoE frames (discovery 0x8863 and session 0x8864)
// addressed to the interface, and never its own outgoing frames. It stays in the helper: its
// users get frames through their data channels. Non-blocking. -1 with errno on failure.
int OpenPort(int ifindex);

}  // namespace qevpktde
