#pragma once
#include <string>
#include <vector>

// The report file as the summary page reads it: in text mode (CR LF arrives as LF), in the
// pieces that a line read with a 256-byte buffer returns: a whole line with its LF, or up to
// 255 characters of a longer line.
std::vector<std::string> ReportPieces(const std::string& fileBytes);

// The file's bytes (at most 16 MiB of them); false when it cannot be opened.
bool ReadReportFile(const std::string& path, std::string* bytes);
