/*
 * Wraps the system's dynamic loader behind plain void pointer handles. Every load here turns down
 * a path that does not start with '/', then asks for all symbols to be bound at once and kept out
 * of the global scope. LoadLibraryAt goes straight to dlopen; the other loads go through the
 * loader module, which also gives the reason.
 */
#include "platform/dynlib/dynamic_library.h"

#include <dlfcn.h>

namespace pf {

void* LoadLibraryAt(const std::string& fullPath, std::string* error) {
    if (fullPath.empty() || fullPath.front() != '/') {
        if (error) *error = "not a full path: " + fullPath;
        return nullptr;
    }
    void* library = dlopen(fullPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library && error) {
        // dlerror forgets its message once it is read, so it is called once and the result kept.
        const char* why = dlerror();
        *error = why ? why : "dlopen failed";
    }
    return library;
}

void* LoadTrustedLibraryAt(const std::string& fullPath, std::string* error, loader::FinalLink link) {
    if (fullPath.empty() || fullPath.front() != '/') {
        if (error) *error = "not a full path: " + fullPath;
        return nullptr;
    }
    return loader::LoadTrustedLibrary(fullPath, RTLD_NOW | RTLD_LOCAL, error, link);
}

void* LoadTrustedLibraryAt(const std::string& fullPath, loader::Refusal* refusal, loader::FinalLink link) {
    if (fullPath.empty() || fullPath.front() != '/') {
        if (refusal) {
            *refusal = loader::Refusal{};
            refusal->kind = loader::Refusal::Kind::NotThere;
            refusal->path = fullPath;
        }
        return nullptr;
    }
    return loader::LoadTrustedLibrary(fullPath, RTLD_NOW | RTLD_LOCAL, refusal, link);
}

void* LibrarySymbol(void* library, const char* name) {
    if (!library || !name) return nullptr;
    return dlsym(library, name);
}

bool FreeLibrary(void* library) { return library && dlclose(library) == 0; }

}  // namespace pf
