#include "platform/loader/trusted_library.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include "platform/ipc/process.h"
#include "platform/loader/private_group.h"
#include "platform/loader/script_line.h"

extern char** environ;

namespace pf::loader {
namespace {

struct TestSettings {
    std::mutex lock;
    std::function<void()> beforeUse;
};
TestSettings& Settings() {
    static auto* settings = new TestSettings;  // lives as long as the process
    return *settings;
}

std::string Why(const std::string& path, const char* what) { return path + ": " + what; }

// A descriptor that closes itself.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() { Reset(); }
    Fd(Fd&& other) noexcept : m_fd(other.Release()) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return m_fd; }
    int Release() { return std::exchange(m_fd, -1); }
    void Reset(int fd = -1) {
        if (m_fd >= 0) close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

// The owner and write rules of one folder or file, looked at through its descriptor.
bool OwnedSafely(int fd, const std::string& name, bool folder, std::string* why) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        if (why) *why = Why(name, "cannot be looked at");
        return false;
    }
    if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
        if (why) *why = Why(name, folder ? "not a folder" : "not a regular file");
        return false;
    }
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        if (why) *why = Why(name, "other users may change it");
        return false;
    }
    if (folder && (st.st_mode & S_ISVTX) != 0) return true;
    if ((st.st_mode & S_IWOTH) != 0) {
        if (why) *why = Why(name, "other users may change it");
        return false;
    }
    if ((st.st_mode & S_IWGRP) != 0 && !IsTheUsersPrivateGroup(st.st_gid)) {
        if (why) *why = Why(name, "other members of its group may change it");
        return false;
    }
    return true;
}

std::string RealPath(const std::string& path) {
    char buffer[PATH_MAX];
    if (!realpath(path.c_str(), buffer)) return {};
    return buffer;
}

// Opens every folder of a real path from "/" down, each from the one above it and without
// following a link, and checks each; the last folder's descriptor, or -1.
int OpenCheckedFolders(const std::string& resolved, std::string* why) {
    Fd fd(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (fd.Get() < 0 || !OwnedSafely(fd.Get(), "/", true, why)) {
        if (fd.Get() < 0 && why) *why = Why("/", "cannot be looked at");
        return -1;
    }
    for (std::size_t start = 1; start < resolved.size();) {
        const std::size_t slash = resolved.find('/', start);
        const std::size_t end = slash == std::string::npos ? resolved.size() : slash;
        const std::string part = resolved.substr(start, end - start);
        const std::string folder = resolved.substr(0, end);
        start = end + 1;
        if (part.empty()) continue;
        // A link here means the folder changed since the path was resolved.
        Fd next(openat(fd.Get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.Get() < 0) {
            if (why) *why = Why(folder, errno == ENOTDIR || errno == ELOOP ? "not a folder" : "cannot be looked at");
            return -1;
        }
        if (!OwnedSafely(next.Get(), folder, true, why)) return -1;
        fd.Reset(next.Release());
    }
    return fd.Release();
}

// The file's descriptor (O_PATH) once the file and every folder of its real path passed.
int OpenTrustedFile(const std::string& path, FinalLink link, std::string* why) {
    std::string resolved;
    if (link == FinalLink::Follow) {
        resolved = RealPath(path);
    } else {
        // The folder's links are resolved; the name itself must be the file.
        const std::size_t slash = path.rfind('/');
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        const std::string folder = RealPath(slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash));
        if (!folder.empty() && !name.empty() && name != "." && name != "..")
            resolved = (folder == "/" ? std::string() : folder) + "/" + name;
    }
    if (resolved.empty() || resolved[0] != '/') {
        if (why) *why = Why(path, "not there");
        return -1;
    }
    const std::size_t slash = resolved.rfind('/');
    Fd folder(OpenCheckedFolders(slash == 0 ? std::string("/") : resolved.substr(0, slash), why));
    if (folder.Get() < 0) return -1;
    Fd file(openat(folder.Get(), resolved.c_str() + slash + 1, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (file.Get() < 0) {
        if (why) *why = Why(resolved, "not there");
        return -1;
    }
    if (!OwnedSafely(file.Get(), resolved, false, why)) return -1;
    return file.Release();
}

void BeforeUse() {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> guard(Settings().lock);
        hook = Settings().beforeUse;
    }
    if (hook) hook();
}

std::string DescriptorName(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// One load through a descriptor's name at a time (see LoadTrustedLibrary).
std::mutex& LoadLock() {
    static auto* lock = new std::mutex;
    return *lock;
}

}  // namespace

bool IsTrustedFolder(const std::string& path, std::string* why) {
    const std::string resolved = RealPath(path);
    if (resolved.empty()) {
        if (why) *why = Why(path, "not there");
        return false;
    }
    Fd fd(OpenCheckedFolders(resolved, why));
    return fd.Get() >= 0;
}

bool IsTrustedFile(const std::string& path, std::string* why) {
    Fd fd(OpenTrustedFile(path, FinalLink::Follow, why));
    return fd.Get() >= 0;
}

void* LoadTrustedLibrary(const std::string& path, int dlopenFlags, std::string* why, FinalLink link) {
    Fd fd(OpenTrustedFile(path, link, why));
    if (fd.Get() < 0) return nullptr;
    BeforeUse();
    // The loader knows a library by the name it was loaded by: a library loaded earlier through a
    // descriptor of the same number, and still loaded, would be handed out instead of this file.
    // So the descriptor gets a number whose name no loaded library has (the same file loaded
    // before is handed out again, as the loader finds it by its device and inode).
    std::lock_guard<std::mutex> guard(LoadLock());
    std::set<std::string> taken;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            if (info->dlpi_name && std::strncmp(info->dlpi_name, "/proc/self/fd/", 14) == 0)
                static_cast<std::set<std::string>*>(data)->insert(info->dlpi_name);
            return 0;
        },
        &taken);
    std::vector<Fd> spare;
    while (taken.count(DescriptorName(fd.Get()))) {
        const int other = fcntl(fd.Get(), F_DUPFD_CLOEXEC, fd.Get() + 1);
        if (other < 0) {
            if (why) *why = Why(path, "cannot be loaded");
            return nullptr;
        }
        spare.emplace_back(fd.Release());
        fd.Reset(other);
    }
    void* handle = dlopen(DescriptorName(fd.Get()).c_str(), dlopenFlags);
    if (!handle && why) {
        const char* error = dlerror();
        *why = error ? error : Why(path, "cannot be loaded");
    }
    return handle;
}

namespace {

// As many interpreters in a row as the kernel follows.
constexpr std::size_t kMaxInterpreters = 5;

// The first bytes of a file opened with O_PATH (at most what the kernel reads of a script);
// false when the user may not read it.
bool ReadHead(int fd, std::string* head) {
    Fd readable(open(DescriptorName(fd).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (readable.Get() < 0) return false;
    char buffer[kScriptHeadSize];
    ssize_t n;
    while ((n = pread(readable.Get(), buffer, sizeof buffer, 0)) < 0 && errno == EINTR) {
    }
    if (n < 0) return false;
    head->assign(buffer, static_cast<std::size_t>(n));
    return true;
}

std::string FdName(int fd) { return "/dev/fd/" + std::to_string(fd); }

}  // namespace

TrustedProgram::~TrustedProgram() { Close(); }

TrustedProgram::TrustedProgram(TrustedProgram&& other) noexcept
    : m_program(std::exchange(other.m_program, -1)),
      m_scripts(std::move(other.m_scripts)),
      m_arguments(std::move(other.m_arguments)),
      m_argv(std::move(other.m_argv)) {
    other.m_scripts.clear();
}

TrustedProgram& TrustedProgram::operator=(TrustedProgram&& other) noexcept {
    if (this != &other) {
        Close();
        m_program = std::exchange(other.m_program, -1);
        m_scripts = std::move(other.m_scripts);
        other.m_scripts.clear();
        m_arguments = std::move(other.m_arguments);
        m_argv = std::move(other.m_argv);
    }
    return *this;
}

void TrustedProgram::Close() {
    if (m_program >= 0) close(m_program);
    m_program = -1;
    for (int fd : m_scripts) close(fd);
    m_scripts.clear();
    m_arguments.clear();
    m_argv.clear();
}

bool TrustedProgram::Open(const std::string& path, const std::vector<std::string>& argv, std::string* why) {
    Close();
    // Each file of the chain, checked, with the name it is known by for a refusal: the program,
    // then each interpreter.
    std::vector<Fd> files;
    std::vector<std::string> names;
    // The interpreters' names and arguments as the kernel would put them before the script.
    std::vector<std::pair<std::string, std::string>> lines;
    std::string name = path;
    std::string refusal;
    bool ok = false;
    bool ofTheChain = false;  // the refusal is of the chain as a whole, not of one of its files
    for (;;) {
        Fd fd(OpenTrustedFile(name, FinalLink::Follow, &refusal));
        if (fd.Get() < 0) break;
        std::string head;
        if (!ReadHead(fd.Get(), &head)) {
            refusal = Why(name, "cannot be read");
            break;
        }
        files.push_back(std::move(fd));
        names.push_back(name);
        if (head.size() >= 4 && head.compare(0, 4, "\177ELF") == 0) {
            ok = true;
            break;
        }
        if (!IsScriptHead(head)) {
            refusal = Why(name, "neither an ELF program nor a script");
            break;
        }
        if (lines.size() == kMaxInterpreters) {
            refusal = Why(path, "more interpreters in a row than the kernel follows");
            ofTheChain = true;
            break;
        }
        std::string interpreter, argument;
        const char* wrong = nullptr;
        if (!ParseScriptLine(head, &interpreter, &argument, &wrong)) {
            refusal = Why(name, wrong);
            break;
        }
        lines.emplace_back(interpreter, argument);
        name = interpreter;
    }
    if (!ok) {
        // A refused interpreter is named after the scripts that lead to it.
        for (std::size_t i = names.size(); !ofTheChain && i-- > 0;)
            if (i < lines.size()) refusal = names[i] + ": its interpreter is refused: " + refusal;
        if (why) *why = refusal;
        struct stat st {};
        errno = files.empty() && stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR) ? ENOENT
                                                                                                       : EACCES;
        return false;
    }
    // Clear of the descriptors that a child is given.
    for (Fd& fd : files) {
        const int high = fcntl(fd.Get(), F_DUPFD_CLOEXEC, 10);
        if (high < 0) {
            const int error = errno;
            if (why) *why = Why(path, "cannot be started");
            errno = error;
            return false;
        }
        fd.Reset(high);
    }
    // The kernel's arguments: the script's name (its descriptor's) in place of argv[0], after
    // its interpreter's name and argument; an interpreter that is a script in turn goes by its
    // descriptor's name in the place of its own name.
    std::vector<std::string> arguments = argv;
    if (arguments.empty()) arguments.push_back(path);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        arguments[0] = FdName(files[i].Get());
        std::vector<std::string> head{lines[i].first};
        if (!lines[i].second.empty()) head.push_back(lines[i].second);
        arguments.insert(arguments.begin(), head.begin(), head.end());
    }
    BeforeUse();
    m_program = files.back().Release();
    files.pop_back();
    for (Fd& fd : files) m_scripts.push_back(fd.Release());
    m_arguments = std::move(arguments);
    for (std::string& a : m_arguments) m_argv.push_back(a.data());
    m_argv.push_back(nullptr);
    return true;
}

int TrustedProgram::Exec(char* const envp[]) const {
    if (m_program < 0) return EBADF;
    // Each script is read through its descriptor, which must stay open across the exec.
    for (int fd : m_scripts)
        if (fcntl(fd, F_SETFD, 0) != 0) return errno;
    execveat(m_program, "", m_argv.data(), envp, AT_EMPTY_PATH);
    return errno;
}

bool StartTrustedProgram(const std::string& path, const std::vector<std::string>& arguments, pid_t* pidOut,
                         std::string* why) {
    std::vector<std::string> argv;
    argv.reserve(arguments.size() + 1);
    argv.push_back(path);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    TrustedProgram program;
    if (!program.Open(path, argv, why)) {
        errno = EACCES;
        return false;
    }
    // The child tells an exec that failed through this pipe; a successful exec closes it.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        if (why) *why = Why(path, "cannot be started");
        return false;
    }
    Fd reader(report[0]), writer(report[1]);
    const pid_t pid = pf::ipc::ForkForExec();
    if (pid < 0) {
        const int error = errno;
        if (why) *why = Why(path, "cannot be started");
        errno = error;
        return false;
    }
    if (pid == 0) {
        setsid();
        const int error = program.Exec(environ);
        if (write(writer.Get(), &error, sizeof error) < 0) {
        }
        _exit(127);
    }
    writer.Reset();
    int error = 0;
    ssize_t n;
    while ((n = read(reader.Get(), &error, sizeof error)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof error)) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        if (why) *why = Why(path, std::strerror(error));
        errno = error;
        return false;
    }
    pf::ipc::ReapWhenItEnds(pid);
    if (pidOut) *pidOut = pid;
    return true;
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

void SetBeforeUseHookForTest(std::function<void()> hook) {
    std::lock_guard<std::mutex> guard(Settings().lock);
    Settings().beforeUse = std::move(hook);
}

}  // namespace pf::loader
