#pragma once
#include <string>

#include "platform/loader/trusted_library.h"

// Libraries loaded at run time (LoadLibrary, GetProcAddress and FreeLibrary of the Windows
// programs). A library is loaded from the full path that names it, never through the system's
// search, so that the file that was checked is the one that runs.
namespace pf {

// The library's handle, or null with the reason in error.
void* LoadLibraryAt(const std::string& fullPath, std::string* error = nullptr);
// The address of an exported name, or null.
void* LibrarySymbol(void* library, const char* name);
// Loads a library that the program finds by its presence in a folder (beside the program, in a
// folder of another product or one a setting names) only when nobody but root and this user can
// change it: the rule of platform/loader/trusted_library.h, over every folder of its real path.
// Links are followed unless link says Refuse; the file that was checked is the one loaded. Null,
// with the reason in error, otherwise.
void* LoadTrustedLibraryAt(const std::string& fullPath, std::string* error = nullptr,
                           loader::FinalLink link = loader::FinalLink::Follow);
// The same with the refusal whole, for a sentence to the user as well as a log line.
void* LoadTrustedLibraryAt(const std::string& fullPath, loader::Refusal* refusal,
                           loader::FinalLink link = loader::FinalLink::Follow);

// Gives up one load of the library; false for no library or when the system refuses.
bool FreeLibrary(void* library);

}  // namespace pf
