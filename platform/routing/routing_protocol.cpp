/*
 * Turns the requests and replies of the routing pipe into byte messages and back. The encoders
 * append word after word to a fresh vector, so the order of their calls is the wire format and
 * must match the indexes the decoders read. The decoders compare the size with what the first word
 * demands before they touch a later word, as the word readers below check no bounds. Nothing is
 * kept from one call to the next.
 */
#include "platform/routing/routing_protocol.h"

#include <cstring>

namespace pf::routing {

namespace {

// The index counts words, not bytes, and the caller must have made sure of (index + 1) * 4 bytes.
// Putting the value together from single bytes works at any alignment and on any host: the bytes
// 05 01 00 00 give 0x105, which is 261.
std::uint32_t Word(const std::uint8_t* data, std::size_t index) {
    const std::uint8_t* p = data + index * 4;
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}

void Put(std::vector<std::uint8_t>* out, std::uint32_t value) {
    out->push_back(static_cast<std::uint8_t>(value));
    out->push_back(static_cast<std::uint8_t>(value >> 8));
    out->push_back(static_cast<std::uint8_t>(value >> 16));
    out->push_back(static_cast<std::uint8_t>(value >> 24));
}

// Addresses are values whose first octet is the lowest-addressed byte: as words they travel
// in the same byte order as in memory.
std::uint32_t Address(const std::uint8_t* data, std::size_t index) {
    std::uint32_t value;
    const std::uint8_t* p = data + index * 4;
    std::memcpy(&value, p, 4);
    return value;
}

void PutAddress(std::vector<std::uint8_t>* out, std::uint32_t value) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
    out->insert(out->end(), p, p + 4);
}

}  // namespace

std::vector<std::uint8_t> EncodeRequest(const Request& request) {
    std::vector<std::uint8_t> out;
    Put(&out, request.code);
    // A code other than add or delete ends after its first word, which is all that the two list
    // requests need.
    if (request.code == kRequestAddRoute) {
        PutAddress(&out, request.destination);
        PutAddress(&out, request.gateway);
        PutAddress(&out, request.interfaceAddress);
        PutAddress(&out, request.mask);
        Put(&out, request.metric);
    } else if (request.code == kRequestDeleteRoute) {
        PutAddress(&out, request.destination);
    }
    return out;
}

// The result is reset first, so fields that the code does not carry read as zero. After a failure
// the code may still be set, so the return value decides. Bytes beyond the needed length are
// ignored.
bool DecodeRequest(const std::uint8_t* data, std::size_t size, Request* request) {
    *request = Request{};
    if (size < 4) return false;
    request->code = Word(data, 0);
    switch (request->code) {
        case kRequestListInterfaces:
        case kRequestListRoutes:
            return true;
        case kRequestAddRoute:
            // The last word read is number 5, which ends at byte 24.
            if (size < 24) return false;
            request->destination = Address(data, 1);
            request->gateway = Address(data, 2);
            request->interfaceAddress = Address(data, 3);
            request->mask = Address(data, 4);
            request->metric = Word(data, 5);
            return true;
        case kRequestDeleteRoute:
            if (size < 8) return false;
            request->destination = Address(data, 1);
            return true;
        default:
            return false;
    }
}

std::vector<std::uint8_t> EncodeEnd(std::uint32_t returnCode) {
    std::vector<std::uint8_t> out;
    Put(&out, kReplyEnd);
    Put(&out, returnCode);
    return out;
}

std::vector<std::uint8_t> EncodeInterface(const InterfaceEntry& entry) {
    std::vector<std::uint8_t> out;
    Put(&out, kReplyEntry);
    PutAddress(&out, entry.address);
    PutAddress(&out, entry.mask);
    Put(&out, entry.interfaceIndex);
    return out;
}

std::vector<std::uint8_t> EncodeRoute(const RouteEntry& entry) {
    std::vector<std::uint8_t> out;
    Put(&out, kReplyEntry);
    PutAddress(&out, entry.destination);
    PutAddress(&out, entry.mask);
    PutAddress(&out, entry.nextHop);
    Put(&out, entry.interfaceIndex);
    Put(&out, entry.metric);
    return out;
}

// The routes flag must match the request that was sent. Both kinds of entry start with the same
// word, so a route of 24 bytes read as an interface would pass the size check of 16 and give wrong
// fields.
ReplyMessage DecodeReply(const std::uint8_t* data, std::size_t size, bool routes) {
    ReplyMessage message;
    if (size < 4) {
        message.kind = ReplyKind::TooShort;
        return message;
    }
    const std::uint32_t first = Word(data, 0);
    if (first == kReplyEnd) {
        if (size < kEndSize) {
            message.kind = ReplyKind::ShortEnd;
            return message;
        }
        message.kind = ReplyKind::End;
        message.returnCode = Word(data, 1);
        return message;
    }
    if (first != kReplyEntry) {
        message.kind = ReplyKind::Other;
        return message;
    }
    if (size < (routes ? kRouteSize : kInterfaceSize)) {
        message.kind = ReplyKind::ShortEntry;
        return message;
    }
    message.kind = ReplyKind::Entry;
    if (routes) {
        message.routeEntry.destination = Address(data, 1);
        message.routeEntry.mask = Address(data, 2);
        message.routeEntry.nextHop = Address(data, 3);
        message.routeEntry.interfaceIndex = Word(data, 4);
        message.routeEntry.metric = Word(data, 5);
    } else {
        message.interfaceEntry.address = Address(data, 1);
        message.interfaceEntry.mask = Address(data, 2);
        message.interfaceEntry.interfaceIndex = Word(data, 3);
    }
    return message;
}

}  // namespace pf::routing
