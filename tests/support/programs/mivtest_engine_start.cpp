// The engine's start-up and shut-down as the wizard has them: mivorydll.so loaded with dlopen
// (from this program's folder, or the path given) and its entry points bound by their exported
// names. Ends with 0 once both have returned, 3 when the library or an entry point is missing.
//
//   mivtest_engine_start [PATH]
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "mivorydll.h"

int main(int argc, char** argv) {
    std::string library;
    if (argc > 1) {
        library = argv[1];
    } else {
        char path[4096] = {};
        const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
        const std::string self(path, n > 0 ? static_cast<std::size_t>(n) : 0);
        library = self.substr(0, self.rfind('/') + 1) + "mivorydll.so";
    }
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "mivtest_engine_start: %s\n", dlerror());
        return 3;
    }
    using EntryFn = void (*)();
    auto startup = reinterpret_cast<EntryFn>(dlsym(handle, MivoryEntryPointNames[0]));
    auto shutdown = reinterpret_cast<EntryFn>(dlsym(handle, MivoryEntryPointNames[1]));
    if (!startup || !shutdown) {
        std::fprintf(stderr, "mivtest_engine_start: no entry point\n");
        return 3;
    }
    startup();
    shutdown();
    return 0;
}
