// A UDP peer for the lab's access network: the service's front end, which answers the front-end
// finder's query with its address record, or a peer that swallows every datagram (a DNS server
// that does not answer). It binds the port on every address, because the access concentrator's
// PPP links come up after it starts, and answers from the address the query was sent to.
//
//   mivlab_udp_responder --port N [--tfep A.B.C.D] [--foreign-first] [--silent]
//
// With --tfep it answers each query with a record 01 04 and the address (after a record of
// another type with --foreign-first); with --silent it reads and drops everything.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    int port = 0;
    bool silent = false;
    bool foreignFirst = false;
    in_addr tfep{};
    bool haveTfep = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--port" && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else if (a == "--tfep" && i + 1 < argc) {
            haveTfep = inet_pton(AF_INET, argv[++i], &tfep) == 1;
        } else if (a == "--silent") {
            silent = true;
        } else if (a == "--foreign-first") {
            foreignFirst = true;
        } else {
            std::fprintf(stderr, "unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    if (port <= 0 || port > 65535 || (!silent && !haveTfep)) {
        std::fprintf(stderr, "usage: %s --port N (--tfep A.B.C.D [--foreign-first] | --silent)\n", argv[0]);
        return 2;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(static_cast<std::uint16_t>(port));
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
        std::perror("bind");
        return 1;
    }
    std::printf("listening on %d%s\n", port, silent ? " (silent)" : "");
    std::fflush(stdout);
    for (;;) {
        std::uint8_t buffer[2048];
        sockaddr_in from{};
        char control[256];
        iovec io{buffer, sizeof buffer};
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(fd, &message, 0);
        if (n < 0) continue;
        char who[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, who, sizeof who);
        std::printf("query of %zd bytes from %s:%u\n", n, who, ntohs(from.sin_port));
        std::fflush(stdout);
        if (silent) continue;
        std::vector<std::uint8_t> answer;
        if (foreignFirst) answer = {0x02, 0x03, 0xAA, 0xBB, 0xCC};
        answer.push_back(0x01);
        answer.push_back(0x04);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&tfep.s_addr);
        answer.insert(answer.end(), bytes, bytes + 4);
        // The answer leaves from the address the query was sent to.
        in_addr local{};
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
                local = reinterpret_cast<in_pktinfo*>(CMSG_DATA(c))->ipi_addr;
        char reply[CMSG_SPACE(sizeof(in_pktinfo))] = {};
        iovec out{answer.data(), answer.size()};
        msghdr response{};
        response.msg_name = &from;
        response.msg_namelen = sizeof from;
        response.msg_iov = &out;
        response.msg_iovlen = 1;
        response.msg_control = reply;
        response.msg_controllen = sizeof reply;
        cmsghdr* c = CMSG_FIRSTHDR(&response);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        info.ipi_spec_dst = local;
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
        if (sendmsg(fd, &response, 0) < 0) std::perror("sendmsg");
    }
}
