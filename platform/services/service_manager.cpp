#include "platform/services/service_manager.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/services/local_endpoint.h"
#include "platform/services/service_host.h"

extern char** environ;

namespace pf {
namespace {

std::mutex g_programDirLock;
std::string g_programDirForTest;

std::string ManagerFolder() {
    if (const char* env = std::getenv("OXA_SERVICES_DIR"); env && *env == '/') return env;
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run == '/')
        return std::string(run) + "/oxa-services";
    return "/tmp/oxa-services-" + std::to_string(geteuid());
}

// 0, or errno: the folder exists (or is made) as a directory of this user closed to others.
int CheckFolder(const std::string& folder, struct stat* out) {
    struct stat st {};
    if (lstat(folder.c_str(), &st) != 0) {
        if (errno != ENOENT) return errno;
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return errno;
        if (lstat(folder.c_str(), &st) != 0) return errno;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) return EACCES;
    if (out) *out = st;
    return 0;
}

// The folder's identity, and its path, for a folder made anew in the place of an old one.
std::string ScopeOf(const std::string& folder, const struct stat& st) {
    std::uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : folder) hash = (hash ^ c) * 1099511628211ull;
    char text[80];
    std::snprintf(text, sizeof text, "%llx.%llx.%llx", static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino), static_cast<unsigned long long>(hash));
    return text;
}

std::string EntryPath(const std::string& folder, const char* name) {
    return folder + "/" + name + ".service";
}

// Reads the program path of a registration; 0 or errno.
int ReadEntry(const std::string& folder, const char* name, std::string* binary) {
    const int fd = open(EntryPath(folder, name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno == ELOOP ? EACCES : errno;
    char text[4096];
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return EINVAL;
    text[n] = 0;
    for (char* line = text; line && *line;) {
        char* next = std::strchr(line, '\n');
        if (next) *next++ = 0;
        if (std::strncmp(line, "binary=", 7) == 0) {
            *binary = line + 7;
            return binary->empty() || (*binary)[0] != '/' ? EINVAL : 0;
        }
        line = next;
    }
    return EINVAL;
}

// Asks a service's control endpoint; 0 with the state, or errno (ENOTCONN: not running).
int AskService(const std::string& scope, const char* name, unsigned request, ServiceState* state) {
    const int fd = ConnectToEndpoint(ServiceControlEndpoint(scope, name));
    if (fd < 0) return (errno == ECONNREFUSED || errno == ENOENT) ? ENOTCONN : errno;
    unsigned reply = 0;
    int result = 0;
    if (!SendMessage(fd, &request, sizeof request)) {
        result = errno ? errno : EIO;
    } else {
        const ssize_t n = ReceiveMessage(fd, &reply, sizeof reply, 10000);
        if (n == 0 && request == kServiceControlStop)
            reply = static_cast<unsigned>(ServiceState::Stopped);  // it ended at once
        else if (n != static_cast<ssize_t>(sizeof reply))
            result = n == 0 ? ENOTCONN : (errno ? errno : EIO);
    }
    close(fd);
    if (result == 0 && state) *state = static_cast<ServiceState>(reply);
    return result;
}

}  // namespace

bool IsValidServiceName(const char* name) {
    if (!name || !*name || *name == '.') return false;
    std::size_t length = 0;
    for (const char* p = name; *p; ++p, ++length) {
        const char c = *p;
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '_' || c == '-' || c == '.';
        if (!ok || length >= 64) return false;
    }
    return true;
}

std::string ServiceScope() {
    struct stat st {};
    const std::string folder = ManagerFolder();
    if (CheckFolder(folder, &st) != 0) return {};
    return ScopeOf(folder, st);
}

std::string ServiceControlEndpoint(const std::string& scope, const std::string& service) {
    return "oxa/" + scope + "/svc/" + service;
}

std::string ServiceDeviceEndpoint(const std::string& scope, const std::string& device) {
    return "oxa/" + scope + "/dev/" + device;
}

std::string ProgramDirectory() {
    {
        std::lock_guard<std::mutex> lock(g_programDirLock);
        if (!g_programDirForTest.empty()) return g_programDirForTest;
    }
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    path[n] = 0;
    char* slash = std::strrchr(path, '/');
    if (!slash) return {};
    slash[1] = 0;
    return path;
}

void SetProgramDirectoryForTest(const std::string& folder) {
    std::lock_guard<std::mutex> lock(g_programDirLock);
    g_programDirForTest = folder;
    if (!g_programDirForTest.empty() && g_programDirForTest.back() != '/') g_programDirForTest += '/';
}

std::unique_ptr<ServiceManager> ServiceManager::Open(int* error) {
    int dummy;
    if (!error) error = &dummy;
    const std::string folder = ManagerFolder();
    struct stat st {};
    *error = CheckFolder(folder, &st);
    if (*error != 0) return nullptr;
    return std::unique_ptr<ServiceManager>(new ServiceManager(folder, ScopeOf(folder, st)));
}

int ServiceManager::Create(const char* name, const char* displayName, const char* binaryPath) {
    if (!IsValidServiceName(name) || !binaryPath || binaryPath[0] != '/' ||
        std::strchr(binaryPath, '\n'))
        return EINVAL;
    const std::string display = displayName ? displayName : name;
    if (display.find('\n') != std::string::npos) return EINVAL;
    const std::string path = EntryPath(m_folder, name);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return errno;
    const std::string text = "name=" + std::string(name) + "\ndisplay=" + display +
                             "\ntype=kernel-driver\nstart=demand\nbinary=" + binaryPath + "\n";
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (!ok) {
        unlink(path.c_str());
        return EIO;
    }
    return 0;
}

int ServiceManager::Delete(const char* name) {
    if (!IsValidServiceName(name)) return EINVAL;
    return unlink(EntryPath(m_folder, name).c_str()) == 0 ? 0 : errno;
}

bool ServiceManager::Exists(const char* name) {
    if (!IsValidServiceName(name)) return false;
    struct stat st {};
    return lstat(EntryPath(m_folder, name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int ServiceManager::Query(const char* name, ServiceState* state) {
    if (!IsValidServiceName(name)) return EINVAL;
    if (!Exists(name)) return ENOENT;
    ServiceState s = ServiceState::Stopped;
    const int rc = AskService(m_scope, name, kServiceControlQuery, &s);
    if (rc == ENOTCONN)
        s = ServiceState::Stopped;
    else if (rc != 0)
        return rc;
    if (state) *state = s;
    return 0;
}

int ServiceManager::Stop(const char* name) {
    if (!IsValidServiceName(name)) return EINVAL;
    if (!Exists(name)) return ENOENT;
    return AskService(m_scope, name, kServiceControlStop, nullptr);
}

int ServiceManager::Start(const char* name, std::uint32_t timeoutMs) {
    if (!IsValidServiceName(name)) return EINVAL;
    std::string binary;
    if (int rc = ReadEntry(m_folder, name, &binary); rc != 0) return rc;
    ServiceState state = ServiceState::Stopped;
    if (AskService(m_scope, name, kServiceControlQuery, &state) == 0) {
        // A service that was asked to stop but still runs is asked to go on instead.
        if (state == ServiceState::StopPending) AskService(m_scope, name, kServiceControlResume, &state);
        return EALREADY;
    }

    struct stat st {};
    if (stat(binary.c_str(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return EACCES;
    if (access(binary.c_str(), X_OK) != 0) return errno;

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return errno;
    // The program finds its status pipe as descriptor 3.
    const int writeEnd = fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
    close(fds[1]);
    if (writeEnd < 0) {
        const int e = errno;
        close(fds[0]);
        return e;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, writeEnd, 3);
    std::string nameArg = name;
    std::vector<char*> argv = {binary.data(),
                               const_cast<char*>("--oxa-service"),
                               nameArg.data(),
                               const_cast<char*>("--oxa-scope"),
                               m_scope.data(),
                               const_cast<char*>("--oxa-status-fd"),
                               const_cast<char*>("3"),
                               nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(writeEnd);
    if (spawned != 0) {
        close(fds[0]);
        return spawned;
    }

    // The report comes from the detached service process; its starter ends at once.
    unsigned char report[5] = {};
    std::size_t got = 0;
    int result = 0;
    const auto deadline = static_cast<long long>(timeoutMs);
    long long waited = 0;
    while (got < sizeof report) {
        pollfd p{fds[0], POLLIN, 0};
        const int slice = 100;
        const int rc = poll(&p, 1, slice);
        if (rc < 0 && errno == EINTR) continue;
        if (rc == 0) {
            waited += slice;
            if (waited >= deadline) {
                result = ETIMEDOUT;
                break;
            }
            continue;
        }
        const ssize_t n = read(fds[0], report + got, sizeof report - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            result = EIO;  // it ended without a word
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    close(fds[0]);
    // Its starter process ends as soon as the service has detached; a program that does not
    // detach is left to run.
    for (int i = 0; i < 200; ++i) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) break;
        usleep(10000);
    }
    if (result != 0) return result;
    if (report[0] == 'R') return 0;
    int error = 0;
    std::memcpy(&error, report + 1, sizeof error);
    if (error == EADDRINUSE) return EALREADY;  // another starter won the race
    return error > 0 ? error : EIO;
}

}  // namespace pf
