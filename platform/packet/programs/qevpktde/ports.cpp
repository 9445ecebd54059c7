#include "ports.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

namespace qevpktde {
namespace {

constexpr std::uint32_t kAccept = 0x40000;

// A classic socket filter: PPPoE ethertypes addressed to this host. Locked, so that nothing
// done with the port later can widen it.
int AttachLockedFilter(int port) {
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 12),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_PPP_DISC, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_PPP_SES, 0, 2),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_PKTTYPE)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PACKET_HOST, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, 0),
        BPF_STMT(BPF_RET | BPF_K, kAccept),
    };
    sock_fprog fprog{};
    fprog.len = static_cast<unsigned short>(sizeof program / sizeof program[0]);
    fprog.filter = program;
    if (setsockopt(port, SOL_SOCKET, SO_ATTACH_FILTER, &fprog, sizeof fprog) != 0) return errno;
    const int one = 1;
    return setsockopt(port, SOL_SOCKET, SO_LOCK_FILTER, &one, sizeof one) == 0 ? 0 : errno;
}

}  // namespace

int OpenUnboundRawSocket(int* error) {
    // Protocol 0: nothing is queued before the filter and the binding are in place.
    const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    *error = fd < 0 ? errno : 0;
    return fd;
}

int OpenPort(int ifindex, int unbound, int* unboundLeft) {
    *unboundLeft = -1;
    int error = 0;
    const int port = unbound >= 0 ? unbound : OpenUnboundRawSocket(&error);
    if (port < 0) {
        errno = error;
        return -1;
    }
    if (const int rc = AttachLockedFilter(port); rc != 0) {
        *unboundLeft = port;  // its close is slow: the caller closes it away from the loop
        errno = rc;
        return -1;
    }
    const int one = 1;
    setsockopt(port, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ALL);
    address.sll_ifindex = ifindex;
    if (bind(port, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        *unboundLeft = port;
        return -1;
    }
    return port;
}

}  // namespace qevpktde
