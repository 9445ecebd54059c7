#include "conninfo/ConSummaryKeys.h"

#include <cstdio>

#include "conninfo/ConServiceData.h"
#include "platform/files/profile_file.h"

namespace {

constexpr const char* kSection = "CONNECTIVITY SUMMARY";
// The page writes no more locations or connections than it reads.
constexpr long long kMaxCount = CON_MAX_COUNT;

// Decimal text as the C run-time reads it: blanks, a sign, digits up to the first other
// character; no digits give 0. Large values stay large rather than wrapping.
long long ReadDecimal(const std::string& text, std::size_t at) {
    auto c = [&](std::size_t i) { return i < text.size() ? text[i] : '\0'; };
    while (c(at) == ' ' || c(at) == '\t' || c(at) == '\n' || c(at) == '\r' || c(at) == '\f' || c(at) == '\v') ++at;
    bool negative = false;
    if (c(at) == '+' || c(at) == '-') negative = c(at++) == '-';
    long long value = 0;
    while (c(at) >= '0' && c(at) <= '9') {
        if (value < 1000000000LL) value = value * 10 + (c(at) - '0');
        ++at;
    }
    return negative ? -value : value;
}

}  // namespace

void RemoveSummaryKeysOneByOne(const std::string& file) {
    long long total = 0;
    // The value begins with the key's own name and an equals sign: the count stands behind them.
    const std::string locations = pf::GetProfileString(file, kSection, "TotalLocations", "");
    if (!locations.empty()) total = ReadDecimal(locations, 15);
    if (total < 0) return;
    if (total > kMaxCount) total = kMaxCount;
    for (long long i = 1; i <= total + 1; ++i) {
        char key[64];
        std::snprintf(key, sizeof key, "%s%lld", "Location", i);
        const std::string missing = "\x01";
        std::string value = pf::GetProfileString(file, kSection, key, missing.c_str());
        if (value != missing) {
            if (value.size() > 259) value.resize(259);
            const std::size_t p = value.find("TotalConnections");
            const std::size_t q = value.find(',', 16);
            if (p == std::string::npos || q == std::string::npos) return;
            const long long len = static_cast<long long>(q) - static_cast<long long>(p + 17);
            if (len >= 1 && len <= 9) {
                long long m = ReadDecimal(value.substr(p + 17, static_cast<std::size_t>(len)), 0);
                if (m > kMaxCount) m = kMaxCount;
                for (long long c = 1; c <= m + 1; ++c) {
                    char connection[96];
                    std::snprintf(connection, sizeof connection, "%s%lld %s %s%lld", "Connection", c, "at", "Location", i);
                    pf::WriteProfileString(file, kSection, connection, nullptr);
                }
            }
        }
        pf::WriteProfileString(file, kSection, key, nullptr);
    }
}
