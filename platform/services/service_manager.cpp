#include "platform/services/service_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/files/scoped_fd.h"
#include "platform/files/user_folder.h"
#include "platform/ipc/process.h"
#include "platform/loader/trusted_library.h"
#include "platform/random/random.h"
#include "platform/services/local_endpoint.h"
#include "platform/services/service_host.h"

extern char** environ;

namespace pf {
namespace {

std::mutex g_programDirLock;
std::string g_programDirForTest;

// When the last of the user's processes that used the folder ends: with no service registered
// any more, the scope secrets go too (and the folder with them); a registration keeps all.
void TidyManagerFolder(int folder) {
    const int copy = dup(folder);
    if (copy < 0) return;
    DIR* dir = fdopendir(copy);
    if (!dir) {
        close(copy);
        return;
    }
    std::vector<std::string> secrets;
    bool registered = false;
    while (const dirent* entry = readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name.size() > 8 && name.substr(name.size() - 8) == ".service") registered = true;
        if (name == "scope" || name.substr(0, 6) == "scope.") secrets.emplace_back(name);
    }
    closedir(dir);
    if (registered) return;
    for (const std::string& name : secrets) unlinkat(folder, name.c_str(), 0);
}

const UserFolderKind kManagerFolder = {"OXA_SERVICES_DIR", "oxa-services", "oxa-services", &TidyManagerFolder};

std::string ManagerFolder() { return UserFolder(kManagerFolder, true); }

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

constexpr std::size_t kSecretBytes = 16;

// The secret's file: one per network namespace, as a service is running in one namespace only
// and a new secret for one must not hide the services of another.
std::string SecretFileName() {
    struct stat st {};
    if (stat("/proc/thread-self/ns/net", &st) == 0 || stat("/proc/self/ns/net", &st) == 0)
        return "scope." + std::to_string(static_cast<unsigned long long>(st.st_ino));
    return "scope";
}

bool ValidSecret(const std::string& text) {
    if (text.size() != 2 * kSecretBytes) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// The folder's secret; empty when there is none or it is not a sound file of ours.
std::string ReadSecret(int folder, const std::string& name) {
    Fd fd(openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.fd < 0) return {};
    struct stat st {};
    if (fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0)
        return {};
    char text[2 * kSecretBytes + 2];
    const ssize_t n = read(fd.fd, text, sizeof text);
    if (n <= 0) return {};
    std::string secret(text, static_cast<std::size_t>(n));
    if (!secret.empty() && secret.back() == '\n') secret.pop_back();
    return ValidSecret(secret) ? secret : std::string();
}

// Draws a new secret and puts it in place at once: a reader sees the old one or the new one.
std::string NewSecret(int folder, const std::string& name) {
    unsigned char bytes[kSecretBytes];
    RandomBytes(bytes, sizeof bytes);
    static const char hex[] = "0123456789abcdef";
    std::string secret;
    for (unsigned char b : bytes) {
        secret += hex[b >> 4];
        secret += hex[b & 0xF];
    }
    char temporary[64];
    std::snprintf(temporary, sizeof temporary, ".%s.%08x", name.c_str(), Random32());
    Fd fd(openat(folder, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.fd < 0) return {};
    const std::string line = secret + "\n";
    const bool written = write(fd.fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    if (!written || renameat(folder, temporary, folder, name.c_str()) != 0) {
        unlinkat(folder, temporary, 0);
        return {};
    }
    return secret;
}

// The manager folder, opened, and held locked while services are started or a secret is made.
class LockedFolder {
public:
    explicit LockedFolder(const std::string& folder)
        : m_fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {}
    bool Lock() {
        while (m_fd.fd >= 0 && flock(m_fd.fd, LOCK_EX) != 0) {
            if (errno != EINTR) return false;
        }
        return m_fd.fd >= 0;
    }
    int Descriptor() const { return m_fd.fd; }

private:
    Fd m_fd;
};

// The scope of the folder in the calling thread's namespace, made when there is none.
std::string ScopeOf(const std::string& folder) {
    LockedFolder dir(folder);
    if (dir.Descriptor() < 0) return {};
    const std::string name = SecretFileName();
    std::string secret = ReadSecret(dir.Descriptor(), name);
    if (!secret.empty()) return secret;
    if (!dir.Lock()) return {};
    secret = ReadSecret(dir.Descriptor(), name);  // another maker may have been first
    return secret.empty() ? NewSecret(dir.Descriptor(), name) : secret;
}

std::string EntryPath(const std::string& folder, const char* name) {
    return folder + "/" + name + ".service";
}

// Reads the program path of a registration; 0 or errno.
int ReadEntry(const std::string& folder, const char* name, std::string* binary) {
    const int fd = open(EntryPath(folder, name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno == ELOOP ? EACCES : errno;
    char text[4096];
    const ssize_t n = read(fd, text, sizeof text);
    close(fd);
    if (n <= 0) return EINVAL;
    return ParseServiceRegistration(text, static_cast<std::size_t>(n), binary);
}

// A connection to a service's control endpoint, or -1 with *error: ENOTCONN when the service
// does not run, EADDRINUSE when a process of another user holds its name.
int ConnectToService(const std::string& scope, const char* name, int* error) {
    *error = 0;
    if (scope.empty()) {
        *error = EACCES;
        return -1;
    }
    const int fd = ConnectToEndpoint(ServiceControlEndpoint(scope, name));
    if (fd < 0) *error = errno == EPERM ? EADDRINUSE : (errno == ECONNREFUSED || errno == ENOENT) ? ENOTCONN : errno;
    return fd;
}

// Asks a service's control endpoint; 0 with the state, or errno (ENOTCONN: not running).
// An endpoint that another user's process holds gives EADDRINUSE.
// One request on a connection to a service's control endpoint (which answers one and closes),
// with a descriptor when passFd is not -1.
int AskOn(int fd, unsigned request, ServiceState* state, int passFd = -1) {
    unsigned reply = 0;
    if (!SendMessage(fd, &request, sizeof request, passFd)) return errno ? errno : EIO;
    const ssize_t n = ReceiveMessage(fd, &reply, sizeof reply, 10000);
    if (n == 0 && (request == kServiceControlStop || request == kServiceControlEnd))
        reply = static_cast<unsigned>(ServiceState::Stopped);  // it ended at once
    else if (n != static_cast<ssize_t>(sizeof reply))
        return n == 0 ? ENOTCONN : (errno ? errno : EIO);
    if (state) *state = static_cast<ServiceState>(reply);
    return 0;
}

// The process at the other end of a connection, or 0.
pid_t PeerProcess(int fd) {
    ucred cred{};
    socklen_t size = sizeof cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 ? cred.pid : 0;
}

int AskService(const std::string& scope, const char* name, unsigned request, ServiceState* state, int passFd = -1) {
    int error = 0;
    const int fd = ConnectToService(scope, name, &error);
    if (fd < 0) return error;
    const int result = AskOn(fd, request, state, passFd);
    close(fd);
    return result;
}

// This process's holds on the services it started or found running (ServiceHost::Held): the
// reading ends of pipes whose writing ends the services keep, one per service, manager folder
// and network namespace. Closing one lets its service go; the end of the process closes them
// all, also when it crashes. Kept to the process's end.
std::mutex g_holdsLock;
std::map<std::string, int>& Holds() {
    static auto* holds = new std::map<std::string, int>;
    return *holds;
}

std::string HoldKey(const std::string& folder, const char* name) {
    return folder + "/" + SecretFileName() + "/" + name;
}

// The process's hold on the service is now fd (-1: none), in place of the one it had.
void KeepHold(const std::string& key, int fd) {
    int old = -1;
    {
        std::lock_guard<std::mutex> lock(g_holdsLock);
        auto& holds = Holds();
        const auto it = holds.find(key);
        if (it != holds.end()) {
            old = it->second;
            holds.erase(it);
        }
        if (fd >= 0) holds[key] = fd;
    }
    if (old >= 0) close(old);  // after the new one is in the service's hands
}

// Asks a running service to go on and hands it the process's hold (a start that finds it
// running); 0 with its state, or what AskService gives.
int HoldService(const std::string& scope, const char* name, const std::string& key, ServiceState* state) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return AskService(scope, name, kServiceControlResume, state);
    const int result = AskService(scope, name, kServiceControlHold, state, fds[1]);
    close(fds[1]);
    if (result == 0) {
        KeepHold(key, fds[0]);
    } else {
        close(fds[0]);
    }
    return result;
}

std::string RegistrationText(const char* name, const std::string& display, const char* binaryPath) {
    return "name=" + std::string(name) + "\ndisplay=" + display + "\ntype=kernel-driver\nstart=demand\nbinary=" +
           binaryPath + "\n";
}

long long NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits until a process descriptor reports its process's end, at most timeoutMs.
bool WaitForDescriptor(int process, std::uint32_t timeoutMs) {
    const long long deadline = NowMs() + timeoutMs;
    for (;;) {
        const long long left = deadline - NowMs();
        pollfd p{process, POLLIN, 0};
        const int rc = poll(&p, 1, left > 0 ? static_cast<int>(std::min<long long>(left, 1 << 30)) : 0);
        if (rc < 0 && errno == EINTR) continue;
        return rc > 0;
    }
}

// A pipe that holds the scope and nothing else, its writing end closed: the reading end (above
// the standard descriptors and those a start hands down), or -1 with errno.
int ScopePipe(const std::string& scope) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    const bool written = write(fds[1], scope.data(), scope.size()) == static_cast<ssize_t>(scope.size());
    close(fds[1]);
    const int readEnd = written ? fcntl(fds[0], F_DUPFD_CLOEXEC, 10) : -1;
    const int e = written ? errno : EIO;
    close(fds[0]);
    if (readEnd < 0) errno = e;
    return readEnd;
}

// True when a service of the folder runs under the scope (in this namespace).
bool AnyServiceRuns(int folder, const std::string& scope) {
    const int copy = dup(folder);
    if (copy < 0) return true;  // cannot tell: keep the scope
    DIR* dir = fdopendir(copy);
    if (!dir) {
        close(copy);
        return true;
    }
    rewinddir(dir);
    bool runs = false;
    constexpr char kSuffix[] = ".service";
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.size() <= sizeof kSuffix - 1 || name.compare(name.size() - (sizeof kSuffix - 1), std::string::npos, kSuffix) != 0)
            continue;
        name.resize(name.size() - (sizeof kSuffix - 1));
        if (!IsValidServiceName(name.c_str())) continue;
        if (AskService(scope, name.c_str(), kServiceControlQuery, nullptr) == 0) {
            runs = true;
            break;
        }
    }
    closedir(dir);
    return runs;
}

// Starts the checked program with the status pipe as descriptor 3 and the scope's pipe as 4 and
// the caller's environment; it begins with no signal blocked and every signal at its default
// action. The child of the fork makes only calls that are safe there; an exec that fails is
// reported on the status pipe as the program's own failure would be. The process, or -1 with
// errno.
pid_t SpawnProgram(const loader::TrustedProgram& program, int status, int scope) {
    const pid_t pid = ipc::ForkForExec();
    if (pid == 0) {
        int error = 0;
        if (dup2(status, 3) != 3 || dup2(scope, 4) != 4)
            error = errno;
        else
            error = program.Exec(environ);
        unsigned char report[5] = {'F'};
        std::memcpy(report + 1, &error, sizeof error);
        if (write(status, report, sizeof report) < 0) {
        }
        _exit(127);
    }
    return pid;
}

}  // namespace

int ParseServiceRegistration(const char* text, std::size_t length, std::string* binary) {
    binary->clear();
    if (!text) return EINVAL;
    std::string_view rest(text, length);
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.substr(0, 7) != "binary=") continue;
        const std::string_view path = line.substr(7);
        // A path of the registration is absolute and has no byte that ends a C string.
        if (path.empty() || path[0] != '/' || path.find('\0') != std::string_view::npos) return EINVAL;
        binary->assign(path);
        return 0;
    }
    return EINVAL;
}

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
    const std::string folder = ManagerFolder();
    if (CheckFolder(folder, nullptr) != 0) return {};
    return ScopeOf(folder);
}

bool WaitForProcessEnd(pid_t pid, int timeoutMs) {
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return errno == ESRCH;
    const bool ended = WaitForDescriptor(fd, timeoutMs);
    close(fd);
    return ended;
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
    return std::unique_ptr<ServiceManager>(new ServiceManager(folder));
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
    const std::string text = RegistrationText(name, display, binaryPath);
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
    if (unlink(EntryPath(m_folder, name).c_str()) != 0) return errno;
    AskService(ScopeOf(m_folder), name, kServiceControlEnd, nullptr);
    KeepHold(HoldKey(m_folder, name), -1);
    return 0;
}

int ServiceManager::QueryConfig(const char* name, std::string* binaryPath) {
    if (!IsValidServiceName(name) || !binaryPath) return EINVAL;
    return ReadEntry(m_folder, name, binaryPath);
}

int ServiceManager::ChangeConfig(const char* name, const char* displayName, const char* binaryPath) {
    if (!IsValidServiceName(name) || !binaryPath || binaryPath[0] != '/' || std::strchr(binaryPath, '\n'))
        return EINVAL;
    const std::string display = displayName ? displayName : name;
    if (display.find('\n') != std::string::npos) return EINVAL;
    if (!Exists(name)) return ENOENT;
    char temporary[128];
    std::snprintf(temporary, sizeof temporary, "/.%s.%08x", name, Random32());
    const std::string staged = m_folder + temporary;
    const int fd = open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return errno;
    const std::string text = RegistrationText(name, display, binaryPath);
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (!ok || rename(staged.c_str(), EntryPath(m_folder, name).c_str()) != 0) {
        const int e = ok ? errno : EIO;
        unlink(staged.c_str());
        return e;
    }
    return 0;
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
    const int rc = AskService(ScopeOf(m_folder), name, kServiceControlQuery, &s);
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
    const int result = AskService(ScopeOf(m_folder), name, kServiceControlStop, nullptr);
    KeepHold(HoldKey(m_folder, name), -1);  // nor does this process want it any more
    return result;
}

int ServiceManager::End(const char* name, std::uint32_t timeoutMs, pid_t only) {
    if (!IsValidServiceName(name)) return EINVAL;
    const std::string scope = ScopeOf(m_folder);
    int process = -1;  // the process that serves the service, held before it is asked
    ServiceState state = ServiceState::Running;
    // The request goes on the connection whose process is held, so that it reaches no other
    // (a service that a start put in its place meanwhile); a program that does not know it is
    // asked to stop as well.
    for (const unsigned request : {kServiceControlEnd, kServiceControlStop}) {
        int error = 0;
        const int fd = ConnectToService(scope, name, &error);
        if (fd < 0) {
            if (process >= 0) break;  // it no longer listens: it ends
            return error;
        }
        const pid_t pid = PeerProcess(fd);
        if (process < 0) {
            if (only != 0 && pid != only) {
                close(fd);
                return ENOTCONN;  // that process serves it no more
            }
            process = pid > 0 ? static_cast<int>(syscall(SYS_pidfd_open, pid, 0)) : -1;
            if (process < 0) {
                const int e = errno == ESRCH ? ENOTCONN : (errno ? errno : EIO);
                close(fd);
                return e;
            }
        } else if (WaitForDescriptor(process, 0)) {
            close(fd);  // the held process ended; another one answers now
            break;
        }
        AskOn(fd, request, &state);  // what counts is the end of the held process
        close(fd);
        if (state == ServiceState::StopPending || state == ServiceState::Stopped) break;
    }
    KeepHold(HoldKey(m_folder, name), -1);
    const int result = WaitForDescriptor(process, timeoutMs) ? 0 : ETIMEDOUT;
    close(process);
    return result;
}

int ServiceManager::QueryProgram(const char* name, ServiceProgram* program) {
    if (!IsValidServiceName(name) || !program) return EINVAL;
    int error = 0;
    const int fd = ConnectToService(ScopeOf(m_folder), name, &error);
    if (fd < 0) return error;
    const pid_t pid = PeerProcess(fd);
    const unsigned request = kServiceControlProgram;
    ServiceProgramReply reply{};
    ssize_t n = -1;
    int result = 0;
    if (!SendMessage(fd, &request, sizeof request))
        result = errno ? errno : EIO;
    else
        n = ReceiveMessage(fd, &reply, sizeof reply, 10000);
    close(fd);
    if (result != 0) return result;
    if (n == 0) return ENOTCONN;
    if (n < 0) return errno ? errno : EIO;
    constexpr auto kHead = static_cast<ssize_t>(offsetof(ServiceProgramReply, path));
    if (n <= kHead || reply.path[n - kHead - 1] != 0) return EPROTO;  // a state word alone
    program->device = reply.device;
    program->inode = reply.inode;
    program->path = reply.path;
    program->process = pid;
    return 0;
}

int ServiceManager::Start(const char* name, std::uint32_t timeoutMs, std::string* why) {
    if (why) why->clear();
    if (!IsValidServiceName(name)) return EINVAL;
    std::string binary;
    if (int rc = ReadEntry(m_folder, name, &binary); rc != 0) return rc;
    // One start at a time per folder: the secret is only renewed while nothing runs.
    LockedFolder dir(m_folder);
    if (!dir.Lock()) return EACCES;
    const std::string secretName = SecretFileName();
    std::string scope = ReadSecret(dir.Descriptor(), secretName);
    if (scope.empty()) scope = NewSecret(dir.Descriptor(), secretName);
    if (scope.empty()) return EACCES;
    // A service that runs already is held by this process too, and if it was asked to stop, it
    // is asked to go on instead. One that is ending answers no more: a new one is started.
    const std::string holdKey = HoldKey(m_folder, name);
    ServiceState state = ServiceState::Stopped;
    const int asked = HoldService(scope, name, holdKey, &state);
    if (asked == 0) {
        // A program that does not know holds tells that it is stopping still.
        if (state == ServiceState::StopPending) AskService(scope, name, kServiceControlResume, &state);
        return EALREADY;
    }
    // Names that were bound are known to every local user: with none of ours running, new ones.
    if (!AnyServiceRuns(dir.Descriptor(), scope)) {
        scope = NewSecret(dir.Descriptor(), secretName);
        if (scope.empty()) return EACCES;
    } else if (asked == EADDRINUSE) {
        return EADDRINUSE;
    }

    // The program runs as the user, with the scope: only a file that nobody but root and the
    // user can change is started, and the very file that was checked (through its descriptor),
    // with the interpreters of a script checked as well.
    loader::TrustedProgram program;
    if (!program.Open(binary,
                      {binary, "--oxa-service", name, "--oxa-scope-fd", "4", "--oxa-status-fd", "3"}, why))
        return errno;

    // The scope is secret: it goes in a pipe of its own, the program's descriptor 4, never on
    // the command line (which every local user can read). It is written and the writing end
    // closed before the start, so the program's read ends at once.
    const int scopeFd = ScopePipe(scope);
    if (scopeFd < 0) return errno ? errno : EIO;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        const int e = errno;
        close(scopeFd);
        return e;
    }
    // The program finds its status pipe as descriptor 3.
    const int writeEnd = fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
    close(fds[1]);
    if (writeEnd < 0) {
        const int e = errno;
        close(fds[0]);
        close(scopeFd);
        return e;
    }
    const pid_t pid = SpawnProgram(program, writeEnd, scopeFd);
    const int spawnError = errno;
    close(writeEnd);
    close(scopeFd);
    if (pid < 0) {
        close(fds[0]);
        return spawnError;
    }

    // The report comes from the detached service process; its starter ends at once.
    unsigned char report[5] = {};
    std::size_t got = 0;
    int result = 0;
    const long long deadline = NowMs() + static_cast<long long>(timeoutMs);
    while (got < sizeof report) {
        const long long left = deadline - NowMs();
        if (left <= 0) {
            result = ETIMEDOUT;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        const int rc = poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) continue;  // the time is checked above
        const ssize_t n = read(fds[0], report + got, sizeof report - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            result = EIO;  // it ended without a word
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    // After its report that it runs, the service keeps the writing end: the reading end is this
    // process's hold on it.
    if (result == 0 && report[0] == 'R')
        KeepHold(holdKey, fds[0]);
    else
        close(fds[0]);
    // Its starter process ends as soon as the service has detached; a program that does not
    // detach is left to run.
    WaitForProcessEnd(pid, 2000);
    waitpid(pid, nullptr, WNOHANG);
    if (result != 0) return result;
    if (report[0] == 'R') return 0;
    int error = 0;
    std::memcpy(&error, report + 1, sizeof error);
    if (error == EADDRINUSE) {
        // Starts are one at a time: a name in use is ours only when our service answers on it.
        return HoldService(scope, name, holdKey, nullptr) == 0 ? EALREADY : EADDRINUSE;
    }
    return error > 0 ? error : EIO;
}

}  // namespace pf
