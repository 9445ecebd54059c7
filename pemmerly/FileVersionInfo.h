#pragma once
#include <cstdint>

#include "platform/system/file_version_record.h"

// The version record of a file (its fixed record and first translation entry).
class FileVersionInfo {
public:
    explicit FileVersionInfo(const char* path);
    bool isValid() const { return fValid; }
    // major = high word of the most significant file-version word, minor its low word, build and
    // revision the words of the least significant one. False, and nothing set, without a record.
    bool getVersion(std::uint16_t* major, std::uint16_t* minor, std::uint16_t* build, std::uint16_t* revision) const;
    std::uint16_t localeId() const { return fRecord.localeId; }
    std::uint16_t codePage() const { return fRecord.codePage; }

private:
    pf::FixedFileVersion fRecord;
    bool fValid = false;
};
