#pragma once
// Every test program, fuzz target and benchmark runs inside one IsolatedFolders: for the life of
// the process, each folder that the system writes into when nothing else is set (the private
// folder of the CHAP host file and the report, the registry stores, the service pipes, named
// objects and services, the runtime, configuration and temporary folders, the debug socket, the
// connection service's common folders, the Windows folder of the installer, the home, where the
// wizard saves its protocol when it may not write beside itself)
// points into one fresh temporary folder. So no test reaches the real user's folders, also one
// that forgets to set them, and tests that run side by side share nothing by accident.
//
// A child process started with this environment (a test re-running itself, a helper program)
// keeps its parent's folders and leaves their removal to the parent.
//
// The owner removes the folder at its end. When it could not be removed at once (something of
// the process still wrote into it meanwhile), the process says what was left, removes it after
// all and ends with status 1: a test program leaves nothing behind, and one that still writes
// when it is done fails. The owner is best a static object, removed after everything that the
// process's exit still runs and that was set up after it.
//
// Header only: the test main, the fuzz targets and the benchmark program each include it.

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace mivtest {

class IsolatedFolders {
public:
    // Names the folder that this process and its children use.
    static constexpr const char* kRootVariable = "MIV_ISOLATED_ROOT";

    IsolatedFolders() {
        if (const char* inherited = std::getenv(kRootVariable); inherited && *inherited) {
            m_root = inherited;
            return;
        }
        char pattern[] = "/tmp/miv-isolated-XXXXXX";
        if (!mkdtemp(pattern)) {
            std::perror("IsolatedFolders: mkdtemp");
            std::abort();  // better no run than one in the real folders
        }
        m_root = pattern;
        m_owner = getpid();
        const struct {
            const char* variable;
            const char* subfolder;
        } kFolders[] = {
            {"MIV_PRIVATE_DIR", "private"},
            {"MIV_REGISTRY_MACHINE_DIR", "registry-machine"},
            {"MIV_REGISTRY_USER_DIR", "registry-user"},
            {"MIV_PIPE_DIR", "pipes"},
            {"OXA_NAMED_DIR", "named"},
            {"OXA_SERVICES_DIR", "services"},
            {"XDG_RUNTIME_DIR", "runtime"},
            {"XDG_CONFIG_HOME", "config"},
            {"TMPDIR", "tmp"},
            {"VEK_COMMON_FILES", "common-files"},
            {"VEK_COMMON_APPDATA", "common-appdata"},
            {"MIV_WINDOWS_DIR", "windows"},
            {"HOME", "home"},
        };
        for (const auto& f : kFolders) {
            const std::string path = m_root + "/" + f.subfolder;
            // Made here, so that code which only uses a folder that exists finds one of its own.
            mkdir(path.c_str(), 0700);
            setenv(f.variable, path.c_str(), 1);
        }
        setenv("OXA_DEBUG_SOCKET", (m_root + "/runtime/oxa-debug.sock").c_str(), 1);
        setenv(kRootVariable, m_root.c_str(), 1);
    }

    ~IsolatedFolders() {
        if (m_owner != getpid()) return;  // a child forked without exec leaves them to their maker
        nftw(m_root.c_str(), &RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
        struct stat st {};
        if (lstat(m_root.c_str(), &st) != 0) return;
        std::fprintf(stderr, "IsolatedFolders: not removed at the end of the process, as it held:\n");
        nftw(m_root.c_str(), &ShowEntry, 16, FTW_PHYS);
        nftw(m_root.c_str(), &RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
        std::fflush(stderr);
        std::_Exit(1);
    }

    IsolatedFolders(const IsolatedFolders&) = delete;
    IsolatedFolders& operator=(const IsolatedFolders&) = delete;

    const std::string& Root() const { return m_root; }

private:
    static int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
        std::remove(path);
        return 0;
    }
    static int ShowEntry(const char* path, const struct stat*, int, struct FTW*) {
        std::fprintf(stderr, "  %s\n", path);
        return 0;
    }

    std::string m_root;
    pid_t m_owner = 0;  // the process that made them
};

}  // namespace mivtest
