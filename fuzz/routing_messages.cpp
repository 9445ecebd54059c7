// The routing service's messages as both ends read them: requests (the service) and the replies
// to a list of interfaces or routes (the engine). Any bytes: no fault, and whatever decodes
// encodes back to the bytes it came from.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/routing/routing_protocol.h"

using namespace pf::routing;

namespace {

bool SamePrefix(const std::vector<std::uint8_t>& encoded, const std::uint8_t* data, std::size_t size) {
    return encoded.size() <= size && std::memcmp(encoded.data(), data, encoded.size()) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Request request;
    if (DecodeRequest(data, size, &request)) {
        if (!SamePrefix(EncodeRequest(request), data, size)) __builtin_trap();
    }
    for (const bool routes : {false, true}) {
        const ReplyMessage message = DecodeReply(data, size, routes);
        switch (message.kind) {
            case ReplyKind::TooShort:
                if (size >= 4) __builtin_trap();
                break;
            case ReplyKind::End:
                if (!SamePrefix(EncodeEnd(message.returnCode), data, size)) __builtin_trap();
                break;
            case ReplyKind::Entry: {
                const std::vector<std::uint8_t> again =
                    routes ? EncodeRoute(message.routeEntry) : EncodeInterface(message.interfaceEntry);
                if (!SamePrefix(again, data, size)) __builtin_trap();
                break;
            }
            case ReplyKind::ShortEnd:
                if (size >= kEndSize) __builtin_trap();
                break;
            case ReplyKind::ShortEntry:
                if (size >= (routes ? kRouteSize : kInterfaceSize)) __builtin_trap();
                break;
            case ReplyKind::Other:
                break;
        }
    }
    return 0;
}
