// Frames in the session state: session data, PADTs and whatever else arrives, and the session
// frames built from a PPP frame.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "PPPoE/PPPoEFrames.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> frame(data, data + size);
    std::uint8_t ac[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    std::uint16_t session = 0x0042;
    if (frame.size() >= 18) {
        std::memcpy(ac, frame.data() + 6, 6);  // from the concentrator, to reach the deeper checks
        session = static_cast<std::uint16_t>(frame[16] << 8 | frame[17]);
    }
    const std::uint8_t* payload = nullptr;
    std::uint16_t length = 0;
    std::uint16_t other = 0;
    if (pppoe::CheckSessionFrame(frame.data(), frame.size(), ac, session, &payload, &length, &other) ==
        pppoe::SessionFrame::Payload) {
        // What a user of the callback does: read every byte handed up.
        volatile std::uint8_t sum = 0;
        for (std::uint16_t i = 0; i < length; ++i) sum = static_cast<std::uint8_t>(sum + payload[i]);
    }
    std::uint8_t header[20];
    pppoe::PrefillSessionHeader(header, ac, ac, session);
    std::uint8_t out[1514];
    pppoe::BuildSessionFrame(out, sizeof out, header, frame.data(), frame.size());
    return 0;
}
