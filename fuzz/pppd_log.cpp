// pppd's log output as the dial-up substitute cuts it into lines and reads the link's facts
// from them. The first byte sets the chunk sizes the output arrives in. Every line handed on
// is within the limit, holds no line feed, and has no blank before it and no blank or line end
// after it; as long as no line is longer than the limit, the chunks do not change the lines.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ras/pppd_runner.h"

namespace {

std::vector<std::string> Split(std::string_view text, std::size_t chunk) {
    std::vector<std::string> lines;
    pf::ras::PppdLogSplitter splitter;
    const auto take = [&](std::string_view line) { lines.emplace_back(line); };
    while (!text.empty()) {
        const std::size_t n = std::min(chunk, text.size());
        splitter.Feed(text.substr(0, n), take);
        text.remove_prefix(n);
    }
    splitter.Finish(take);
    return lines;
}

bool Blank(char c) { return c == ' ' || c == '\t'; }
bool LineEnd(char c) { return c == '\r' || c == '\n'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t chunk = 1 + data[0] * 7;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::vector<std::string> whole = Split(text, text.size() + 1);
    const std::vector<std::string> chunked = Split(text, chunk);

    pf::ras::PppdLinkTracker tracker;
    for (const std::string& line : chunked) {
        if (line.empty() || line.size() > pf::ras::kMaxPppdLogLine) std::abort();
        if (line.find('\n') != std::string::npos || Blank(line.front()) || Blank(line.back()) || LineEnd(line.back())) std::abort();
        (void)pf::ras::ParsePppdLogLine(line);
        if (tracker.Feed(line) && (tracker.LocalAddress().empty() || tracker.RemoteAddress().empty())) std::abort();
    }
    bool shortLines = true;
    std::size_t run = 0;
    for (char c : text) {
        run = c == '\n' ? 0 : run + 1;
        if (run > pf::ras::kMaxPppdLogLine) shortLines = false;
    }
    if (shortLines && whole != chunked) std::abort();
    return 0;
}
