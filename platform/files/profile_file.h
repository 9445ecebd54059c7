#pragma once
#include <string>

// Profile files (the ".ini" files that the Windows profile-string calls read and write):
// sections "[name]" of lines "key=value". Texts are bytes as the caller has them (code page
// 1252); the file's other lines and their line ends stay as they are, and new lines end in
// CR LF, as the system's profile files do.
//
// A line belongs to key K when, after its leading blanks, it begins with K and "=" (ASCII case
// ignored); section names compare the same way. So a key that holds an equals sign itself
// ("Device1=Device1") finds the line it wrote before, and reading the key's first part
// ("Device1") gives the rest of that line ("Device1=<value>").
//
// The file is replaced as a whole (platform/files/atomic_file.h): a reader sees it before or
// after a change, never in the middle; it is never reached through a symbolic link, and a new
// file is made 0600. Files larger than 16 MiB are not profile files: they are neither read nor
// changed.
namespace pf {

// Writes value as key's value in the section (adding the section or the key when missing).
// A null key removes the whole section; a null value removes the key. False when the file
// could not be written.
bool WriteProfileString(const std::string& file, const char* section, const char* key, const char* value);

// The value of the key in the section, or fallback when the file, the section or the key is
// missing.
std::string GetProfileString(const std::string& file, const char* section, const char* key, const char* fallback);

}  // namespace pf
