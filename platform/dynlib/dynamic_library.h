#pragma once
#include <string>

// Libraries loaded at run time (LoadLibrary, GetProcAddress and FreeLibrary of the Windows
// programs). A library is loaded from the full path that names it, never through the system's
// search, so that the file that was checked is the one that runs.
namespace pf {

// Whether a library file may be loaded into a program: a regular file (not a symbolic link),
// owned by root or by the user the program runs as, that nobody else may change, in a folder
// of root's or the user's that nobody else may change either (so no other user can put another
// file in its place). False with the reason in why.
bool IsTrustedLibraryFile(const std::string& fullPath, std::string* why = nullptr);

// The library's handle, or null with the reason in error.
void* LoadLibraryAt(const std::string& fullPath, std::string* error = nullptr);
// The address of an exported name, or null.
void* LibrarySymbol(void* library, const char* name);
// Loads a library that a setting or a folder of another product names (rather than one beside
// the program): only a regular file that belongs to root or this user, that nobody else may
// change (but its own group), in folders that belong to root or this user and that nobody else may change (a
// folder everybody may write to only with its sticky bit, as /tmp). Links are followed, and
// the file they lead to is checked and loaded. Null, with the reason in error, otherwise.
void* LoadTrustedLibraryAt(const std::string& fullPath, std::string* error = nullptr);

// Gives up one load of the library; false for no library or when the system refuses.
bool FreeLibrary(void* library);

}  // namespace pf
