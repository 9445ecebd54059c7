#pragma once
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace pf {

// Replaces a file of a folder as a whole: the bytes go to a new file beside it, which then takes
// the name in one step. A reader sees the old file or the complete new one, never part of it; a
// failed write leaves the old file as it was. The name is never reached through a symbolic link
// (a link in its place is replaced, not followed). The name is a plain name (no '/').
//
// False, with the reason in error and the system's reason in errno, when the file could not be
// written completely.
bool ReplaceFileAt(int folderFd, const char* name, const void* data, std::size_t length, mode_t mode,
                   std::string* error = nullptr);
// The same in the folder at a path.
bool ReplaceFileIn(const std::string& folder, const char* name, const void* data, std::size_t length, mode_t mode,
                   std::string* error = nullptr);

}  // namespace pf
