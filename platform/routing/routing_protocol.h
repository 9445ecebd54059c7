#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// The messages of the routing service pipe. Every message is a series of 32-bit little-endian
// words; addresses are carried as the engine keeps them (network byte order values), so their
// octets travel in order.
//
//   requests: list interfaces  1                                                  4 bytes
//             list routes      2                                                  4 bytes
//             add route        3, destination, gateway, interface, mask, metric  24 bytes
//             delete route     4, destination                                     8 bytes
//   replies:  end of reply     0, return code (0 success)                         8 bytes
//             interface        5, address, mask, interface index                 16 bytes
//             route            5, destination, mask, next hop, index, metric     24 bytes
// A reply is a series of messages ending with an end-of-reply message.
namespace pf::routing {

inline constexpr char kPipeName[] = "OXA Remote Routing Pipe";
inline constexpr std::size_t kReplyBufferSize = 1000;

inline constexpr std::uint32_t kRequestListInterfaces = 1;
inline constexpr std::uint32_t kRequestListRoutes = 2;
inline constexpr std::uint32_t kRequestAddRoute = 3;
inline constexpr std::uint32_t kRequestDeleteRoute = 4;
inline constexpr std::uint32_t kReplyEnd = 0;
inline constexpr std::uint32_t kReplyEntry = 5;

inline constexpr std::size_t kEndSize = 8;
inline constexpr std::size_t kInterfaceSize = 16;
inline constexpr std::size_t kRouteSize = 24;

struct Request {
    std::uint32_t code = 0;
    std::uint32_t destination = 0;
    std::uint32_t gateway = 0;
    std::uint32_t interfaceAddress = 0;
    std::uint32_t mask = 0;
    std::uint32_t metric = 0;
};

struct InterfaceEntry {
    std::uint32_t address = 0;
    std::uint32_t mask = 0;
    std::uint32_t interfaceIndex = 0;
};

struct RouteEntry {
    std::uint32_t destination = 0;
    std::uint32_t mask = 0;
    std::uint32_t nextHop = 0;
    std::uint32_t interfaceIndex = 0;
    std::uint32_t metric = 0;
};

std::vector<std::uint8_t> EncodeRequest(const Request& request);
// Reads a request; false when it is too short for its code or the code is unknown.
bool DecodeRequest(const std::uint8_t* data, std::size_t size, Request* request);

std::vector<std::uint8_t> EncodeEnd(std::uint32_t returnCode);
std::vector<std::uint8_t> EncodeInterface(const InterfaceEntry& entry);
std::vector<std::uint8_t> EncodeRoute(const RouteEntry& entry);

// What one reply message is, for a reply to a list of interfaces or of routes.
enum class ReplyKind {
    TooShort,    // fewer than 4 bytes
    ShortEnd,    // end of reply of fewer than 8 bytes
    ShortEntry,  // data message shorter than its entry
    End,
    Entry,
    Other,       // another first word: skipped
};

struct ReplyMessage {
    ReplyKind kind = ReplyKind::TooShort;
    std::uint32_t returnCode = 0;
    InterfaceEntry interfaceEntry;
    RouteEntry routeEntry;
};

ReplyMessage DecodeReply(const std::uint8_t* data, std::size_t size, bool routes);

}  // namespace pf::routing
