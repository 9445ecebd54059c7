#pragma once
#include <string>
#include <vector>

// Loading libraries that the system finds by their presence in a folder (hook libraries, the
// installer's outside libraries, a product's library). Code in such a file runs in our process,
// so a library is loaded only from a place that nobody but root and the user can change: the
// file is a regular file of root or the user that others cannot write, and every folder on its
// real path (links resolved) belongs to root or the user and cannot be written by others, unless
// its sticky bit keeps them from replacing what is ours (as /tmp). A folder or file that our own
// group may write counts as ours.
namespace pf::loader {

// True when the file may be loaded; otherwise why (the path and what is wrong with it).
bool IsTrustedFile(const std::string& path, std::string* why = nullptr);

// True when the folder (and every folder above it) cannot be changed by others.
bool IsTrustedFolder(const std::string& path, std::string* why = nullptr);

// The same as dlopen on the real path of the file after IsTrustedFile passed; null otherwise
// (why says what was wrong: the check or dlerror()).
void* LoadTrustedLibrary(const std::string& path, int dlopenFlags, std::string* why = nullptr);

// The folder of the running program ("" when unknown).
std::string ProgramFolder();

// The folders searched for a library named without a folder, in order: the program's folder,
// the system's library folders, then the folders of LD_LIBRARY_PATH (the PATH of this system).
// The current folder is never searched.
std::vector<std::string> LibrarySearchFolders();

// The first file of that name in the search folders; "" when there is none. The file is not
// checked (LoadTrustedLibrary does that).
std::string FindLibrary(const std::string& name);

}  // namespace pf::loader
