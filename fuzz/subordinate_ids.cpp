// The subordinate ids of /etc/subuid and /etc/subgid as the routing server reads them: any bytes.
// A text is taken only whole; every range taken has an owner without a colon or line end, and the
// same ranges come back from a file written anew from them. What the server says of an id in one
// of them, or in none, is one line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/routing/service_user.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<pf::routing::SubordinateRange> ranges, again;
    std::size_t oddLine = 0;
    if (!pf::routing::ParseSubordinateIds(text, &ranges, &oddLine)) {
        if (!ranges.empty() || oddLine == 0) __builtin_trap();
        return 0;
    }
    if (oddLine != 0) __builtin_trap();
    std::string written;
    for (const pf::routing::SubordinateRange& range : ranges) {
        if (range.owner.empty() || range.owner.find_first_of(":\n") != std::string::npos) __builtin_trap();
        written += range.owner + ":" + std::to_string(range.start) + ":" + std::to_string(range.count) + "\n";
    }
    if (!pf::routing::ParseSubordinateIds(written, &again, &oddLine) || again.size() != ranges.size())
        __builtin_trap();
    for (std::size_t i = 0; i < ranges.size(); ++i)
        if (again[i].owner != ranges[i].owner || again[i].start != ranges[i].start ||
            again[i].count != ranges[i].count)
            __builtin_trap();

    pf::routing::SubordinateIds ids;
    ids.file = "/etc/subuid";
    ids.kind = "uid";
    ids.ranges = ranges;
    const pf::routing::LoginFacts facts;
    for (const pf::routing::SubordinateRange& range : ranges) {
        for (const std::uint64_t id : {range.start, range.start + range.count - 1, range.start + range.count}) {
            if (id > UINT32_MAX) continue;
            const std::string why = pf::routing::WhyAnotherMayTakeOn(static_cast<std::uint32_t>(id), ids, facts);
            for (const char c : why)
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) __builtin_trap();
            if (range.Holds(id) && why.empty())
                __builtin_trap();
        }
    }
    return 0;
}
