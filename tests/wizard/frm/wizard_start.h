#pragma once
// The environment of the program itself as a user starts it from a session of the tests: the
// test's folders "home", "run", "tmp", "registry" and "pipes" as the user's own, the display, the
// German locale and the network guard, and the sanitizers' settings of the test with its
// suppressions (in files of the test that every user may read, so that the program may run as
// another user too; without the list of those used on its standard error, which the test reads).
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_folders.h"

extern "C" const char* __tsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions();

namespace mivtest {

inline std::vector<std::string> SessionEnvironment(const TempFolders& folders, const std::string& display) {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                    "LANG=de_DE.UTF-8",
                                    "HOME=" + folders.Path("home"),
                                    "TMPDIR=" + folders.Path("tmp"),
                                    "XDG_RUNTIME_DIR=" + folders.Path("run"),
                                    "DISPLAY=" + display,
                                    "MIV_REGISTRY_MACHINE_DIR=" + folders.Path("registry") + "/machine",
                                    "MIV_REGISTRY_USER_DIR=" + folders.Path("registry") + "/user",
                                    "MIV_PIPE_DIR=" + folders.Path("pipes"),
                                    "MIV_NETNS_GUARD=1"};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    const struct {
        const char* variable;
        const char* file;
        const char* suppressions;
    } sanitizers[] = {{"TSAN_OPTIONS", "tsan.supp", __tsan_default_suppressions()},
                      {"LSAN_OPTIONS", "lsan.supp", __lsan_default_suppressions()}};
    for (const auto& s : sanitizers) {
        const std::string file = folders.Path(s.file);
        std::ofstream(file) << s.suppressions;
        chmod(file.c_str(), 0644);
        const char* value = std::getenv(s.variable);
        env.push_back(std::string(s.variable) + "=" + (value && *value ? std::string(value) + ":" : "") +
                      "suppressions=" + file + ":print_suppressions=0");
    }
    return env;
}

}  // namespace mivtest
