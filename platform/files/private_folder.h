#pragma once
#include <cstddef>
#include <string>

namespace pf {

// The user's private folder for the system's temporary files (the CHAP host file, the HTML
// report): only the user may enter it, and no other user can plant a file or a link in it.
//
// Where it is: $MIV_PRIVATE_DIR when that is set; otherwise "mivory" in $XDG_RUNTIME_DIR when
// that is the user's own folder; otherwise "mivory-<uid>" in $TMPDIR (or /tmp), or, when that
// name is taken by another user, the user's own folder that stands in for it
// (platform/files/user_folder.h). It is created with mode 0700 when missing. A folder that is a
// symbolic link, not a directory or not owned by the user is refused; one of the user's own
// that others may enter is closed to them.
//
// Files are named by a plain name (no '/', not "." or ".."), created with mode 0600 and never
// reached through a symbolic link; a file that is not a regular file of the user is refused.

// The folder's path, creating it when needed. False (error says why) when it cannot be used.
bool PrivateFolderPath(std::string* path, std::string* error = nullptr);

// Where the folder is, without making or checking it.
std::string PrivateFolderLocation();

// The full path of a file of the folder (which is created when needed); empty on failure.
std::string PrivateFilePath(const char* name);

// Appends the bytes to the file in one write, creating it when missing.
bool AppendPrivateFile(const char* name, const void* data, std::size_t length);

enum class PrivateLineResult { Written, Present, Full, Failed };

// Appends the line (which ends in "\n") unless the file holds it already or would then grow past
// maxSize bytes, creating the file when missing. Concurrent writers, also of other processes,
// are serialised.
PrivateLineResult AppendPrivateLineOnce(const char* name, const std::string& line, std::size_t maxSize);

// Replaces the file's content.
bool WritePrivateFile(const char* name, const void* data, std::size_t length);

// The file's content. False when it is missing or refused.
bool ReadPrivateFile(const char* name, std::string* content);

// Removes the file; true when it is gone afterwards.
bool RemovePrivateFile(const char* name);

// Replaces the file as a whole (platform/files/atomic_file.h): readers never see part of it, and
// a failed write, whose reason goes to error, leaves the old file.
bool ReplacePrivateFile(const char* name, const void* data, std::size_t length, std::string* error = nullptr);

}  // namespace pf
