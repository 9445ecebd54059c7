#pragma once
// ICMP error messages as a forger sends them (or as a host's own kernel answers a datagram for a
// closed port): a message that quotes the IP and UDP headers of a datagram said to have been
// sent, from a raw socket of the calling thread's network namespace (root only). UDP datagrams
// from an address and port of a forger's choice, the same way.
#include <cstdint>
#include <vector>

namespace mivtest {

// The datagram that the message says came back: addresses in network byte order, ports in host
// byte order.
struct QuotedDatagram {
    std::uint32_t source = 0;
    std::uint16_t sourcePort = 0;
    std::uint32_t destination = 0;
    std::uint16_t destinationPort = 0;
};

// ICMP types and codes of the messages the tests send.
inline constexpr std::uint8_t kIcmpUnreachable = 3;
inline constexpr std::uint8_t kIcmpParameterProblem = 12;
inline constexpr std::uint8_t kIcmpProtocolUnreachable = 2;
inline constexpr std::uint8_t kIcmpPortUnreachable = 3;
inline constexpr std::uint8_t kIcmpNetworkUnknown = 6;
inline constexpr std::uint8_t kIcmpHostUnknown = 7;
inline constexpr std::uint8_t kIcmpHostProhibited = 10;

// Sends one ICMP message of `type` and `code` from the local address `from` to the quoted
// datagram's source. False when it could not be sent.
bool SendIcmpError(std::uint8_t type, std::uint8_t code, std::uint32_t from, const QuotedDatagram& quoted);

// Sends one UDP datagram with the payload from the local address `from`, port `fromPort`, to
// `to`, port `toPort` (addresses in network byte order, ports in host byte order). It needs no
// socket of that address and port, so whoever has bound them goes on receiving there. False
// when it could not be sent.
bool SendForgedUdp(const std::vector<std::uint8_t>& payload, std::uint32_t from, std::uint16_t fromPort,
                   std::uint32_t to, std::uint16_t toPort);

}  // namespace mivtest
