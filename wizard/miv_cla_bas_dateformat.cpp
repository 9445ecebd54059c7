/*
 * Writes a time as local date and time text, following a format made of letter runs and
 * separators. FormatDateTime walks the format once, and DateTimeToText joins its results for the
 * short date and the long time. These two formats are shared by the whole process, so
 * SetDisplayFormats affects later calls of DateTimeToText.
 */
#include "wizard/miv_cla_bas_dateformat.h"

#include <cstdio>

namespace {

TMivDisplayFormats g_formats;

std::string Number(int value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*d", digits, value);
    return text;
}

}  // namespace

void SetDisplayFormats(const TMivDisplayFormats& formats) { g_formats = formats; }

const TMivDisplayFormats& DisplayFormats() { return g_formats; }

std::string FormatDateTime(const std::string& format, std::time_t time) {
    std::tm t{};
    localtime_r(&time, &t);
    std::string out;
    bool afterHour = false;  // an "m" right after an hour means minutes
    std::size_t i = 0;
    // Measures how often the letter repeats from i on. Setting bit 0x20 folds ASCII capitals to
    // small letters, so "DD" and "dd" are alike.
    const auto run = [&](char letter) {
        std::size_t n = 0;
        while (i + n < format.size() && (format[i + n] | 0x20) == letter) ++n;
        return n;
    };
    while (i < format.size()) {
        const char c = static_cast<char>(format[i] | 0x20);
        std::size_t n = 0;
        switch (c) {
            case 'd':
                n = run('d');
                out += Number(t.tm_mday, n >= 2 ? 2 : 1);
                afterHour = false;
                break;
            case 'm':
                n = run('m');
                // In "hh:mm" the run means minutes, in "dd.mm.yyyy" the month, which tm counts
                // from 0.
                out += afterHour ? Number(t.tm_min, n >= 2 ? 2 : 1) : Number(t.tm_mon + 1, n >= 2 ? 2 : 1);
                afterHour = false;
                break;
            case 'y':
                n = run('y');
                // Fewer than four letters give two digits: 2007 becomes "07".
                out += n >= 4 ? Number(t.tm_year + 1900, 4) : Number((t.tm_year + 1900) % 100, 2);
                afterHour = false;
                break;
            case 'h':
                n = run('h');
                out += Number(t.tm_hour, n >= 2 ? 2 : 1);
                afterHour = true;
                break;
            case 'n':
                n = run('n');
                out += Number(t.tm_min, n >= 2 ? 2 : 1);
                afterHour = false;
                break;
            case 's':
                n = run('s');
                out += Number(t.tm_sec, n >= 2 ? 2 : 1);
                afterHour = false;
                break;
            default:
                n = 1;
                // Copies the original character, not the folded c.
                out += format[i];  // separators keep an hour's claim on the minutes
                break;
        }
        i += n;
    }
    return out;
}

std::string DateTimeToText(std::time_t time) {
    return FormatDateTime(g_formats.ShortDate, time) + " " + FormatDateTime(g_formats.LongTime, time);
}
