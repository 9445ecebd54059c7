#pragma once
#include <string>

// Numbers in the reports: "%.0n", a value rounded to a whole number (halves away from zero) with
// the thousands separator of the user's locale between groups of three digits.
std::string FormatNumber0(double value);

// The thousands separator (code page 1252): the one of the locale that the environment names
// (LC_ALL, LC_NUMERIC, LANG), or "." where that locale has none, such as the C locale, since the
// program's texts are German.
std::string ThousandsSeparator();
// Sets the separator for the whole program (tests fix it so that reports compare byte for
// byte); UseLocaleThousandsSeparator goes back to the locale's.
void SetThousandsSeparator(const std::string& separator);
void UseLocaleThousandsSeparator();
