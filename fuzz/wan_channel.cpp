// Fuzzes what the WAN adapter reads from outside peers: the miniport's "wanqev/get" answer,
// the dial-up and telephony services' messages, pppd's log lines and the settings file. The
// first byte chooses the reader; every frame a reader hands out must lie inside the input.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "WanAdapter/WanChannelRecords.h"
#include "oxaLog.h"
#include "platform/ras/pppd_runner.h"

// libFuzzer calls this once before the first input, so logging is already off when the readers
// run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    OxaSetLogEnabled(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t which = data[0] % 4;
    // The size is kept to 0 to 63, so short bodies can fall on either side of it.
    const std::size_t configSize = data[1] % 64;
    const std::uint8_t* body = data + 2;
    const std::size_t length = size - 2;
    switch (which) {
        case 0: {
            const WanGetResult r = WanParseGetBuffer(body, length, configSize);
            if (r.status == WanGetStatus::Frame) {
                // A frame must not be empty and must lie between body and body + length; one
                // ending exactly at the end of the input is allowed.
                if (r.frame < body || r.frame + r.length > body + length || r.length == 0) std::abort();
                // Being volatile, the sum keeps the compiler from dropping the loop, so each byte
                // of the frame is really read and a sanitizer can notice a bad one.
                volatile std::uint8_t sum = 0;
                for (std::uint32_t i = 0; i < r.length; ++i) sum = sum + r.frame[i];
            }
            break;
        }
        case 1: {
            const WanServiceMessage m = WanParseServiceMessage(body, length);
            // A message may claim a kind only if enough bytes arrived for it: a Status of 19 bytes
            // aborts, one of 20 passes.
            if ((m.kind == WanServiceKind::Status && length < 20) || (m.kind == WanServiceKind::ReturnCode && length < 8))
                std::abort();
            if (m.kind == WanServiceKind::Status) (void)WanAddressText(m.address);
            break;
        }
        case 2: {
            // One tracker sees the lines in order, so what it learned from earlier lines still
            // counts when a later one makes Feed return true. At that point both addresses must be
            // known.
            pf::ras::PppdLinkTracker tracker;
            std::string_view text(reinterpret_cast<const char*>(body), length);
            while (!text.empty()) {
                const std::size_t end = text.find('\n');
                const std::string_view line = text.substr(0, end);
                (void)pf::ras::ParsePppdLogLine(line);
                if (tracker.Feed(line) && (tracker.LocalAddress().empty() || tracker.RemoteAddress().empty())) std::abort();
                // The last line has no line end. Going on would remove npos + 1, which is 0
                // characters, and the loop would never finish.
                if (end == std::string_view::npos) break;
                text.remove_prefix(end + 1);
            }
            // The body has no terminator of its own, so up to 40 bytes are copied into a string
            // that supplies one for c_str().
            std::string address(reinterpret_cast<const char*>(body), length < 40 ? length : 40);
            (void)WanAddressValue(address.c_str());
            break;
        }
        case 3: {
            const std::string text(reinterpret_cast<const char*>(body), length);
            (void)WanIniInteger(text, "VPN", "Disable", 0);
            break;
        }
    }
    return 0;
}
