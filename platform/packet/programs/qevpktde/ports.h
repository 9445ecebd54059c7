#pragma once
#include <cstdint>

namespace qevpktde {

// True when this process may open raw ports (CAP_NET_RAW in its network namespace).
bool CanOpenRawPorts(int* error);

// A raw port on one interface that receives PPPoE frames (discovery 0x8863 and session 0x8864)
// addressed to the interface, and never its own outgoing frames. The filter that says so is
// locked before the port is handed over, so that its user cannot widen it: a raw port is no
// way to see other hosts' traffic. -1 with errno on failure.
int OpenPort(int ifindex);

// The driver's packet filter: the port's filter is fixed, so only the directed filter it
// already has is accepted (0); any other filter gives EOPNOTSUPP.
int SetPortFilter(std::uint32_t filter);

}  // namespace qevpktde
