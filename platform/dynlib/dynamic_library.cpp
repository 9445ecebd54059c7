#include "platform/dynlib/dynamic_library.h"

#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace pf {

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

namespace {

bool OwnerTrusted(const struct stat& st) { return st.st_uid == 0 || st.st_uid == geteuid(); }

}  // namespace

void* LoadTrustedLibraryAt(const std::string& fullPath, std::string* error) {
    auto refuse = [error](const std::string& why) -> void* {
        if (error) *error = why;
        return nullptr;
    };
    if (fullPath.empty() || fullPath.front() != '/') return refuse("not a full path: " + fullPath);
    char* real = realpath(fullPath.c_str(), nullptr);
    if (!real) return refuse("no such library: " + fullPath);
    const std::string resolved = real;
    std::free(real);
    struct stat st {};
    if (stat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return refuse("not a regular file: " + resolved);
    if (!OwnerTrusted(st) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return refuse("others may change the library: " + resolved);
    std::string folder = resolved;
    while (folder.size() > 1) {
        folder.resize(folder.find_last_of('/') == 0 ? 1 : folder.find_last_of('/'));
        if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return refuse("cannot check the folder " + folder);
        if (!OwnerTrusted(st)) return refuse("the folder belongs to another user: " + folder);
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
            return refuse("others may change the folder: " + folder);
    }
    return LoadLibraryAt(resolved, error);
}

void* LibrarySymbol(void* library, const char* name) {
    if (!library || !name) return nullptr;
    return dlsym(library, name);
}

bool FreeLibrary(void* library) { return library && dlclose(library) == 0; }

}  // namespace pf
