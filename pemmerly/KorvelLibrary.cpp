#include "pemmerly/KorvelLibrary.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include "pemmerly/DebugLog.h"
#include "platform/loader/trusted_library.h"

std::string KorvelLibrary::ownFolder() {
    Dl_info info {};
    if (!dladdr(reinterpret_cast<void*>(&KorvelLibrary::ownFolder), &info) || !info.dli_fname) return {};
    char resolved[PATH_MAX];
    if (!realpath(info.dli_fname, resolved)) return {};
    std::string path = resolved;
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

bool KorvelLibrary::load() {
    if (fHandle) return true;
    // The folders are walked by name: the process's current folder is left alone. The walk ends
    // at a folder that others may change, and at a library there that others may change: such a
    // file is never loaded.
    // A refusal goes to the debug log, where one looks for why a library was not used.
    std::string folder = ownFolder();
    std::string why;
    while (!folder.empty()) {
        if (!pf::loader::IsTrustedFolder(folder, &why)) {
            debugLog("KorvelLibrary::load: %s: refused: %s\n", fName, why.c_str());
            break;
        }
        const std::string candidate = (folder == "/" ? std::string() : folder) + "/" + fName;
        struct stat st {};
        if (lstat(candidate.c_str(), &st) == 0) {
            if (!pf::loader::IsTrustedFile(candidate, &why)) {
                debugLog("KorvelLibrary::load: %s: refused: %s\n", fName, why.c_str());
                break;
            }
            fHandle = pf::loader::LoadTrustedLibrary(candidate, RTLD_NOW | RTLD_LOCAL, &why);
            if (fHandle) return true;
            debugLog("KorvelLibrary::load: %s: refused: %s\n", fName, why.c_str());
        }
        if (folder == "/") break;
        const std::size_t slash = folder.rfind('/');
        folder = slash == 0 ? std::string("/") : folder.substr(0, slash);
    }
    return false;
}

void KorvelLibrary::free() {
    if (fHandle) dlclose(fHandle);
    fHandle = nullptr;
}

void* KorvelLibrary::entry(const char* name) const { return fHandle ? dlsym(fHandle, name) : nullptr; }
