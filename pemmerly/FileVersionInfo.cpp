/*
 * Reads a file's version record once, on construction, and splits it into four numbers on request.
 */
#include "pemmerly/FileVersionInfo.h"

FileVersionInfo::FileVersionInfo(const char* path) {
    // For a null or empty path fValid stays false.
    if (path && *path) fValid = pf::ReadFixedFileVersion(path, &fRecord);
}

bool FileVersionInfo::getVersion(std::uint16_t* major, std::uint16_t* minor, std::uint16_t* build,
                                 std::uint16_t* revision) const {
    // One null pointer is enough to refuse, before anything is written. A fileVersionMS of
    // 0x00050001 gives major 5, minor 1.
    if (!fValid || !major || !minor || !build || !revision) return false;
    *major = static_cast<std::uint16_t>(fRecord.fileVersionMS >> 16);
    *minor = static_cast<std::uint16_t>(fRecord.fileVersionMS & 0xFFFF);
    *build = static_cast<std::uint16_t>(fRecord.fileVersionLS >> 16);
    *revision = static_cast<std::uint16_t>(fRecord.fileVersionLS & 0xFFFF);
    return true;
}
