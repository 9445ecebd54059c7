#include "tests/support/icmp_forge.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace mivtest {
namespace {

// The Internet checksum (RFC 1071) of the bytes.
std::uint16_t Checksum(const std::uint8_t* data, std::size_t length) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < length; i += 2) sum += static_cast<std::uint32_t>((data[i] << 8) | data[i + 1]);
    if (length & 1) sum += static_cast<std::uint32_t>(data[length - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

void Put16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value);
}

// Sends the bytes as the payload of an IPv4 packet of `protocol` from `from` to `to`: the kernel
// writes the IP header, with the address the socket is bound to as its source.
bool SendRaw(int protocol, std::uint32_t from, std::uint32_t to, const std::uint8_t* bytes, std::size_t length) {
    const int raw = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, protocol);
    if (raw < 0) return false;
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = from;
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_addr.s_addr = to;
    const bool ok = ::bind(raw, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0 &&
                    ::sendto(raw, bytes, length, 0, reinterpret_cast<sockaddr*>(&destination), sizeof destination) ==
                        static_cast<ssize_t>(length);
    ::close(raw);
    return ok;
}

}  // namespace

bool SendIcmpError(std::uint8_t type, std::uint8_t code, std::uint32_t from, const QuotedDatagram& quoted) {
    // ICMP header, then the quoted IPv4 header and the first 8 bytes of its UDP datagram.
    std::uint8_t message[8 + 20 + 8] = {};
    message[0] = type;
    message[1] = code;
    std::uint8_t* ip = message + 8;
    ip[0] = 0x45;
    Put16(ip + 2, 20 + 8 + 8);  // the datagram had 8 bytes of its own
    ip[6] = 0x40;               // don't fragment
    ip[8] = 64;
    ip[9] = IPPROTO_UDP;
    std::memcpy(ip + 12, &quoted.source, 4);
    std::memcpy(ip + 16, &quoted.destination, 4);
    Put16(ip + 10, Checksum(ip, 20));
    std::uint8_t* udp = ip + 20;
    Put16(udp, quoted.sourcePort);
    Put16(udp + 2, quoted.destinationPort);
    Put16(udp + 4, 8 + 8);
    Put16(message + 2, Checksum(message, sizeof message));
    return SendRaw(IPPROTO_ICMP, from, quoted.source, message, sizeof message);
}

bool SendForgedUdp(const std::vector<std::uint8_t>& payload, std::uint32_t from, std::uint16_t fromPort,
                   std::uint32_t to, std::uint16_t toPort) {
    std::vector<std::uint8_t> datagram(8);
    Put16(datagram.data(), fromPort);
    Put16(datagram.data() + 2, toPort);
    Put16(datagram.data() + 4, static_cast<std::uint16_t>(datagram.size() + payload.size()));
    // Checksum 0: none (IPv4 allows it).
    datagram.insert(datagram.end(), payload.begin(), payload.end());
    return SendRaw(IPPROTO_UDP, from, to, datagram.data(), datagram.size());
}

}  // namespace mivtest
