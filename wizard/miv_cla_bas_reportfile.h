#pragma once
#include <string>

#include "wizard/miv_cla_bas_types.h"

class TMivResultTree;

// The text protocol's file name, in the folder the user saves it to.
inline constexpr char FILE_TEXTRESULTS[] = "VEKDSLTool_Result.txt";

// A report's file content: every line as it is (code page 1252), each ended by CR LF.
std::string ReportFileBytes(const TMivStrings& lines);

// Builds the HTML report and writes it as "vektmp_HTMLResults.html" into the user's private
// folder, replacing an older one as a whole. True with the file's path; false, with the reason,
// when it could not be written completely (the older file, if any, is then left unchanged, so
// that no half-written report is shown).
bool SaveHtmlReport(TMivResultTree& tree, std::string* path, std::string* error);

// Builds the text protocol and writes it as "VEKDSLTool_Result.txt" into folder, in the same way
// (mode 0600, never through a link). On failure errno holds the system's reason as well.
bool SaveTextReport(TMivResultTree& tree, const std::string& folder, std::string* path, std::string* error);
