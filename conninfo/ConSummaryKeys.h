#pragma once
#include <string>

// Removes the connection information page's location and connection keys from the section
// "CONNECTIVITY SUMMARY" of a report file one by one, as the page does on Windows 9x before it
// removes the section: it reads the location count from "TotalLocations" and each location's
// connection count from its line. Counts from the file are bounded, so that a spoilt file cannot
// keep the page busy.
void RemoveSummaryKeysOneByOne(const std::string& file);
