#pragma once
#include <string>

// Libraries loaded at run time (LoadLibrary, GetProcAddress and FreeLibrary of the Windows
// programs). A library is loaded from the full path that names it, never through the system's
// search, so that the file that was checked is the one that runs.
namespace pf {

// The library's handle, or null with the reason in error.
void* LoadLibraryAt(const std::string& fullPath, std::string* error = nullptr);
// The address of an exported name, or null.
void* LibrarySymbol(void* library, const char* name);
// Gives up one load of the library; false for no library or when the system refuses.
bool FreeLibrary(void* library);

}  // namespace pf
