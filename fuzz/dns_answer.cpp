// Fuzzes the DNS finder's reading of answers: the header checks, the question, names with
// compression pointers (loops, pointers past the end or forward), record lengths, aliases. The
// input is the answer to a query for "www.vekaro.de" whose identifier is 0x1234; every name
// start in the answer is also read on its own.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "oxaBoxDNSFinder.h"
#include "oxaLog.h"

namespace {

void Check(bool holds) {
    if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = (OxaSetLogEnabled(0), true);
    (void)quiet;
    static const OXABoxDNSFinder::Query query = [] {
        OXABoxDNSFinder::Query q;
        OXABoxDNSFinder::BuildQuery("www.vekaro.de", q);
        q.bytes[0] = 0x34;
        q.bytes[1] = 0x12;
        return q;
    }();
    const auto length = static_cast<std::uint32_t>(size > 4096 ? 4096 : size);
    std::uint32_t address = 0;
    const OXABoxDNSFinder::Answer answer = OXABoxDNSFinder::ParseAnswer(data, length, query, &address);
    if (answer != OXABoxDNSFinder::Answer::Ignored) Check(length > 12 && data[0] == 0x34 && data[1] == 0x12);

    for (std::uint32_t start = 0; start < length && start < 600; ++start) {
        std::uint32_t at = start;
        std::string text;
        if (OXABoxDNSFinder::GetName(data, length, at, text)) {
            Check(text.size() <= OXABoxDNSFinder::kMaxNameLength);
            Check(at > start && at <= length);
        }
    }
    return 0;
}
