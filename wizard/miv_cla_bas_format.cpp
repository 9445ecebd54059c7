/*
 * Rounds a double to a whole number and groups its digits by threes. The separator is a
 * program-wide override if one is set, else the locale's, looked up anew for each number.
 */
#include "wizard/miv_cla_bas_format.h"

#include <langinfo.h>
#include <locale.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/text/cp1252.h"

namespace {

std::string LocaleSeparator() {
    locale_t locale = ::newlocale(LC_NUMERIC_MASK | LC_CTYPE_MASK, "", static_cast<locale_t>(0));
    if (locale == static_cast<locale_t>(0)) return ".";
    const char* separator = ::nl_langinfo_l(THOUSEP, locale);
    const char* codeset = ::nl_langinfo_l(CODESET, locale);
    // Copied at once, because the locale's own strings end with freelocale.
    std::string text = separator ? separator : "";
    if (codeset && std::strcmp(codeset, "UTF-8") == 0) text = pf::Cp1252FromUtf8(text);
    ::freelocale(locale);
    return text.empty() ? "." : text;
}

std::optional<std::string>& Override() {
    static std::optional<std::string> separator;
    return separator;
}

}  // namespace

std::string ThousandsSeparator() {
    return Override() ? *Override() : LocaleSeparator();
}

void SetThousandsSeparator(const std::string& separator) { Override() = separator; }

void UseLocaleThousandsSeparator() { Override().reset(); }

std::string FormatNumber0(double value) {
    if (!std::isfinite(value)) return "0";
    const double rounded = std::round(value);
    // The largest double has 309 digits before the point, so it fits.
    char digits[400];
    std::snprintf(digits, sizeof digits, "%.0f", std::fabs(rounded));
    const std::string separator = ThousandsSeparator();
    const std::size_t count = std::strlen(digits);
    // -0.4 rounds to -0, which is not below 0, and so gets no minus sign.
    std::string text = rounded < 0 ? "-" : "";
    for (std::size_t i = 0; i < count; ++i) {
        // Counts digits from the right: 1234567 has 7, so separators go before i = 1 and i = 4, as
        // in 1.234.567.
        if (i > 0 && (count - i) % 3 == 0) text += separator;
        text += digits[i];
    }
    return text;
}
