#pragma once
#include <ctime>
#include <string>

// The program-wide display formats of dates and times, as the main window sets them at start
// ("dd.mm.yyyy", "hh:mm:ss"): every date and time text of the program is formed with them.
//
// Format letters: d, dd (day), m, mm (month; minutes when it follows h or hh), yy, yyyy (year),
// h, hh (hour), n, nn (minutes), s, ss (seconds); any other character is copied.
struct TMivDisplayFormats {
    std::string ShortDate = "dd.mm.yyyy";
    std::string ShortTime = "hh:mm";
    std::string LongTime = "hh:mm:ss";
};

void SetDisplayFormats(const TMivDisplayFormats& formats);
const TMivDisplayFormats& DisplayFormats();

// A point of local time in a format.
std::string FormatDateTime(const std::string& format, std::time_t time);
// A date and time as the program shows them: the short date, a blank and the long time.
std::string DateTimeToText(std::time_t time);
