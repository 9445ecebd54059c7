/*
 * Turns the result tree into report files. Both savers let the tree build its lines, join them
 * into one block of bytes in memory and hand that to a file replacement in a single call.
 */
#include "wizard/miv_cla_bas_reportfile.h"

#include "platform/files/atomic_file.h"
#include "platform/files/private_folder.h"
#include "wizard/miv_cla_bas_const.h"
#include "wizard/miv_dmo_resulttree.h"

std::string ReportFileBytes(const TMivStrings& lines) {
    // Sums the final size first to reserve it once: "ab" and an empty line need 4 + 2 = 6 bytes.
    std::size_t size = 0;
    for (const std::string& line : lines) size += line.size() + 2;
    std::string bytes;
    bytes.reserve(size);
    for (const std::string& line : lines) {
        bytes += line;
        bytes += "\r\n";
    }
    return bytes;
}

bool SaveHtmlReport(TMivResultTree& tree, std::string* path, std::string* error) {
    TMivStrings lines;
    tree.BuildHtmlReport(&lines);
    const std::string bytes = ReportFileBytes(lines);
    std::string folder;
    // Asked before writing, so a failure here leaves the report file untouched.
    if (!pf::PrivateFolderPath(&folder, error)) return false;
    if (!pf::ReplacePrivateFile(FILE_HTMLRESULTS, bytes.data(), bytes.size(), error)) return false;
    if (path) *path = folder + "/" + FILE_HTMLRESULTS;
    return true;
}

bool SaveTextReport(TMivResultTree& tree, const std::string& folder, std::string* path, std::string* error) {
    TMivStrings lines;
    tree.BuildTextReport(&lines);
    const std::string bytes = ReportFileBytes(lines);
    if (!pf::ReplaceFileIn(folder, FILE_TEXTRESULTS, bytes.data(), bytes.size(), 0600, error)) return false;
    // Set only after success; a null path means the caller does not need it.
    if (path) *path = folder + "/" + FILE_TEXTRESULTS;
    return true;
}
