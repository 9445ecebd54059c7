#include "ports.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <sys/socket.h>
#include <unistd.h>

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

bool CanOpenRawPorts(int* error) {
    const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = errno;
        return false;
    }
    close(fd);
    *error = 0;
    return true;
}

int OpenPort(int ifindex) {
    // Protocol 0: nothing is queued before the filter and the binding are in place.
    const int port = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (port < 0) return -1;
    if (const int rc = AttachLockedFilter(port); rc != 0) {
        close(port);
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
        const int e = errno;
        close(port);
        errno = e;
        return -1;
    }
    return port;
}

}  // namespace qevpktde
