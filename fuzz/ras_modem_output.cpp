// A modem's output as the dial-up's own modem dialogue reads it: cut into lines at CR and LF,
// each line read for its result and speed; and numbers as the dial checks them. The first byte
// sets the chunk sizes the output arrives in. No line handed on is empty, longer than the limit
// or holds a line end; the chunks do not change the lines; a number that passes the check holds
// no character that could end the dial command.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ras/modem_dialogue.h"

namespace {

std::vector<std::string> Split(std::string_view text, std::size_t chunk) {
    std::vector<std::string> lines;
    pf::ras::ModemLineSplitter splitter;
    while (!text.empty()) {
        const std::size_t n = chunk < text.size() ? chunk : text.size();
        splitter.Feed(text.substr(0, n), [&](std::string_view line) { lines.emplace_back(line); });
        text.remove_prefix(n);
    }
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t chunk = 1 + data[0] % 64;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::vector<std::string> whole = Split(text, text.size() + 1);
    const std::vector<std::string> chunked = Split(text, chunk);
    if (whole != chunked) std::abort();
    for (const std::string& line : chunked) {
        if (line.empty() || line.size() > pf::ras::kMaxModemLine) std::abort();
        if (line.find_first_of("\r\n") != std::string::npos) std::abort();
        std::uint32_t speed = 0;
        const pf::ras::ModemReply reply = pf::ras::ClassifyModemLine(line, &speed);
        if (reply != pf::ras::ModemReply::Connect && speed != 0) std::abort();
        (void)pf::ras::DialErrorOfModemReply(reply);
    }
    (void)pf::ras::ConnectSpeedOf(text);
    if (pf::ras::IsDialString(text)) {
        if (text.size() > 128 || text.find_first_of(std::string_view("\r\n;\0", 4)) != std::string_view::npos)
            std::abort();
    }
    return 0;
}
