#include "platform/dynlib/dynamic_library.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/loader/trusted_library.h"

namespace pf {
namespace {

bool TrustedOwner(const struct stat& st) { return st.st_uid == 0 || st.st_uid == ::geteuid(); }

bool Refuse(std::string* why, const std::string& text) {
    if (why) *why = text;
    return false;
}

}  // namespace

bool IsTrustedLibraryFile(const std::string& fullPath, std::string* why) {
    if (fullPath.empty() || fullPath.front() != '/') return Refuse(why, "not a full path: " + fullPath);
    struct stat file {};
    if (::lstat(fullPath.c_str(), &file) != 0) return Refuse(why, "no such file: " + fullPath);
    if (!S_ISREG(file.st_mode)) return Refuse(why, "not a regular file: " + fullPath);
    if (!TrustedOwner(file)) return Refuse(why, "owned by another user: " + fullPath);
    if (file.st_mode & (S_IWGRP | S_IWOTH)) return Refuse(why, "writable by others: " + fullPath);
    const std::string folder = fullPath.substr(0, fullPath.find_last_of('/') + 1);
    struct stat dir {};
    if (::stat(folder.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode)) return Refuse(why, "no folder: " + folder);
    if (!TrustedOwner(dir)) return Refuse(why, "folder owned by another user: " + folder);
    if (dir.st_mode & (S_IWGRP | S_IWOTH)) return Refuse(why, "folder writable by others: " + folder);
    return true;
}

void* LoadLibraryAt(const std::string& fullPath, std::string* error) {
    if (fullPath.empty() || fullPath.front() != '/') {
        if (error) *error = "not a full path: " + fullPath;
        return nullptr;
    }
    void* library = dlopen(fullPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library && error) {
        const char* why = dlerror();
        *error = why ? why : "dlopen failed";
    }
    return library;
}

void* LoadTrustedLibraryAt(const std::string& fullPath, std::string* error) {
    if (fullPath.empty() || fullPath.front() != '/') {
        if (error) *error = "not a full path: " + fullPath;
        return nullptr;
    }
    return loader::LoadTrustedLibrary(fullPath, RTLD_NOW | RTLD_LOCAL, error);
}

void* LibrarySymbol(void* library, const char* name) {
    if (!library || !name) return nullptr;
    return dlsym(library, name);
}

bool FreeLibrary(void* library) { return library && dlclose(library) == 0; }

}  // namespace pf
