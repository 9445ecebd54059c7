// Discovery frames from a concentrator: the PADO and PADS checks, and the PADR built from what
// an accepted offer handed out.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "PPPoE/PPPoEFrames.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The frame as the driver delivers it: in a buffer of its own, so that reading past its end
    // is caught.
    std::vector<std::uint8_t> frame(data, data + size);
    static const std::uint8_t kSource[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    const char* services[] = {"", "inet"};
    for (const char* service : services) {
        pppoe::Offer offer;
        if (pppoe::CheckPADO(frame.data(), frame.size(), service, &offer) == pppoe::Verdict::Accept) {
            char name[256];
            pppoe::CopyTagText(offer.acName, offer.acNameLength, name, sizeof name);
            std::uint8_t padr[1514];
            pppoe::BuildPADR(padr, sizeof padr, offer.acMac, kSource, service, offer.relaySessionId,
                             offer.relaySessionIdLength, offer.cookie, offer.cookieLength);
        }
    }
    if (frame.size() >= 12) {
        pppoe::Offer offer;
        std::uint8_t ac[6];
        std::memcpy(ac, frame.data() + 6, 6);
        if (pppoe::CheckPADS(frame.data(), frame.size(), ac, &offer) == pppoe::Verdict::Error) {
            char text[256];
            pppoe::CopyTagText(offer.errorText, offer.errorTextLength, text, sizeof text);
        }
    }
    return 0;
}
