// One access-concentrator ping in a process of its own, as the wizard makes it: the engine
// library loaded with dlopen from beside the program, its entry points bound by their exported
// names, the start-up, the ping, the shut-down. It prints one line of times in microseconds,
// each from the start of main:
//
//   ping <result> load <us> startup <us> call <us> return <us> shutdown <us>
//
//   mivbench_ping [--library PATH] [--gap-ms N]
//
// --gap-ms waits that long between the start-up and the ping, as the wizard's user does.
#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mivorydll.h"

namespace {

long long NowUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

std::string BesideMe(const char* name) {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return name;
    path[n] = 0;
    char* slash = std::strrchr(path, '/');
    if (!slash) return name;
    slash[1] = 0;
    return std::string(path) + name;
}

}  // namespace

int main(int argc, char** argv) {
    const long long start = NowUs();
    std::string library = BesideMe("mivorydll.so");
    int gapMs = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--library") == 0) library = argv[i + 1];
        if (std::strcmp(argv[i], "--gap-ms") == 0) gapMs = std::atoi(argv[i + 1]);
    }
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    auto startup = reinterpret_cast<void (*)()>(dlsym(handle, MivoryEntryPointNames[0]));
    auto shutdown = reinterpret_cast<void (*)()>(dlsym(handle, MivoryEntryPointNames[1]));
    auto ping = reinterpret_cast<int (*)(_s_Result_PINGLAC*)>(dlsym(handle, MivoryEntryPointNames[2]));
    if (!startup || !shutdown || !ping) return 3;
    const long long loaded = NowUs();
    startup();
    const long long started = NowUs();
    if (gapMs > 0) usleep(static_cast<useconds_t>(gapMs) * 1000);
    _s_Result_PINGLAC record{};
    const long long call = NowUs();
    const int rc = ping(&record);
    const long long returned = NowUs();
    shutdown();
    const long long down = NowUs();
    std::printf("ping %d load %lld startup %lld call %lld return %lld shutdown %lld clock %lld\n",
                rc == 0 ? record.result : -1, loaded - start, started - start, call - start, returned - start,
                down - start, call);
    std::fflush(stdout);
    // The library stays loaded: the process ends here, as the wizard's does after its unload.
    return rc == 0 && record.result == 0 ? 0 : 1;
}
