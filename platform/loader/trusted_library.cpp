#include "platform/loader/trusted_library.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/ipc/process.h"

namespace pf::loader {
namespace {

std::string Why(const std::string& path, const char* what) { return path + ": " + what; }

// The owner and write rules of one folder or file.
bool OwnedSafely(const struct stat& st, bool folder) {
    if (st.st_uid != 0 && st.st_uid != geteuid()) return false;
    if (folder && (st.st_mode & S_ISVTX) != 0) return true;
    if ((st.st_mode & S_IWOTH) != 0) return false;
    if ((st.st_mode & S_IWGRP) != 0 && st.st_gid != getegid()) return false;
    return true;
}

// Every folder of a real (resolved) path, from "/" down to the last one.
bool FoldersSafe(const std::string& resolved, std::string* why) {
    for (std::size_t end = 0; end != std::string::npos;) {
        end = resolved.find('/', end + 1);
        const std::string folder = end == 1 ? std::string("/") : resolved.substr(0, end);
        if (folder.empty()) break;
        struct stat st {};
        if (lstat(folder.c_str(), &st) != 0) {
            if (why) *why = Why(folder, "cannot be looked at");
            return false;
        }
        if (!S_ISDIR(st.st_mode)) {
            if (why) *why = Why(folder, "not a folder");
            return false;
        }
        if (!OwnedSafely(st, true)) {
            if (why) *why = Why(folder, "other users may change it");
            return false;
        }
    }
    return true;
}

std::string RealPath(const std::string& path) {
    char buffer[PATH_MAX];
    if (!realpath(path.c_str(), buffer)) return {};
    return buffer;
}

}  // namespace

bool IsTrustedFolder(const std::string& path, std::string* why) {
    const std::string resolved = RealPath(path);
    if (resolved.empty()) {
        if (why) *why = Why(path, "not there");
        return false;
    }
    return FoldersSafe(resolved, why);
}

bool IsTrustedFile(const std::string& path, std::string* why) {
    const std::string resolved = RealPath(path);
    if (resolved.empty()) {
        if (why) *why = Why(path, "not there");
        return false;
    }
    struct stat st {};
    if (lstat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        if (why) *why = Why(resolved, "not a regular file");
        return false;
    }
    if (!OwnedSafely(st, false)) {
        if (why) *why = Why(resolved, "other users may change it");
        return false;
    }
    const std::size_t slash = resolved.rfind('/');
    return FoldersSafe(slash == 0 ? std::string("/") : resolved.substr(0, slash), why);
}

void* LoadTrustedLibrary(const std::string& path, int dlopenFlags, std::string* why) {
    if (!IsTrustedFile(path, why)) return nullptr;
    // The checked real path is what gets loaded, not the name the caller gave.
    const std::string resolved = RealPath(path);
    void* handle = resolved.empty() ? nullptr : dlopen(resolved.c_str(), dlopenFlags);
    if (!handle && why) {
        const char* error = dlerror();
        *why = error ? error : Why(path, "cannot be loaded");
    }
    return handle;
}

std::string ProgramFolder() {
    const std::string self = pf::ipc::SelfExecutablePath();
    const std::size_t slash = self.rfind('/');
    if (slash == std::string::npos) return {};
    return slash == 0 ? std::string("/") : self.substr(0, slash);
}

std::vector<std::string> LibrarySearchFolders() {
    std::vector<std::string> folders;
    if (std::string program = ProgramFolder(); !program.empty()) folders.push_back(program);
#if defined(__x86_64__)
    constexpr const char* kTriplet = "x86_64-linux-gnu";
#elif defined(__aarch64__)
    constexpr const char* kTriplet = "aarch64-linux-gnu";
#else
    constexpr const char* kTriplet = nullptr;
#endif
    if (kTriplet) {
        folders.push_back(std::string("/usr/local/lib/") + kTriplet);
        folders.push_back(std::string("/lib/") + kTriplet);
        folders.push_back(std::string("/usr/lib/") + kTriplet);
    }
    for (const char* folder : {"/usr/local/lib", "/lib", "/usr/lib"}) folders.emplace_back(folder);
    if (const char* env = std::getenv("LD_LIBRARY_PATH"); env && *env) {
        std::string list = env;
        for (std::size_t start = 0; start <= list.size();) {
            const std::size_t end = list.find(':', start);
            const std::string folder = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
            // Only absolute folders: an empty or relative entry would mean the current folder.
            if (!folder.empty() && folder[0] == '/') folders.push_back(folder);
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    return folders;
}

std::string FindLibrary(const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos) return {};
    for (const std::string& folder : LibrarySearchFolders()) {
        const std::string candidate = folder + "/" + name;
        struct stat st {};
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
    }
    return {};
}

}  // namespace pf::loader
