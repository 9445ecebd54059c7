#include "platform/loader/trusted_library.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/ipc/process.h"
#include "platform/loader/posix_acl.h"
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

// A descriptor that closes itself.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() { Reset(); }
    Fd(Fd&& other) noexcept : m_fd(other.Release()) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd& operator=(Fd&& other) noexcept {
        Reset(other.Release());
        return *this;
    }
    int Get() const { return m_fd; }
    int Release() { return std::exchange(m_fd, -1); }
    void Reset(int fd = -1) {
        if (m_fd >= 0) close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

using Kind = Refusal::Kind;
using Object = Refusal::Object;

bool Refuse(Refusal* refusal, Kind kind, Object object, const std::string& path) {
    if (refusal) {
        *refusal = Refusal{};
        refusal->kind = kind;
        refusal->object = object;
        refusal->path = path;
    }
    return false;
}

// The owner and write rules of one folder, file or link, looked at through its descriptor (a
// link's own descriptor, O_PATH | O_NOFOLLOW). A link cannot be changed, only replaced by whoever
// may write its folder, which the walk has checked; but one of another user in a sticky folder
// is that user's to replace.
bool OwnedSafely(int fd, const std::string& name, Object object, Refusal* refusal) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return Refuse(refusal, Kind::CannotLookAt, object, name);
    const bool kindRight = object == Object::Folder ? S_ISDIR(st.st_mode)
                           : object == Object::Link ? S_ISLNK(st.st_mode)
                                                    : S_ISREG(st.st_mode);
    if (!kindRight) {
        return Refuse(refusal, object == Object::Folder ? Kind::NotAFolder : Kind::NotARegularFile,
                      S_ISLNK(st.st_mode) ? Object::Link : object, name);
    }
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        Refuse(refusal, Kind::OtherOwner, object, name);
        if (refusal) refusal->owner = st.st_uid;
        return false;
    }
    if (object == Object::Link) return true;
    if (object == Object::Folder && (st.st_mode & S_ISVTX) != 0) return true;
    if ((st.st_mode & S_IWOTH) != 0) return Refuse(refusal, Kind::OthersMayWrite, object, name);
    if ((st.st_mode & S_IWGRP) == 0) return true;
    NotPrivate notPrivate;
    if (!IsTheUsersPrivateGroup(st.st_gid, &notPrivate)) {
        Refuse(refusal, Kind::GroupMayWrite, object, name);
        if (refusal) {
            refusal->group = st.st_gid;
            refusal->notPrivate = notPrivate;
        }
        return false;
    }
    // The group bits of a file with an ACL are its mask: the private group's write right may be
    // a named user's or group's as well.
    std::vector<AclEntry> acl;
    switch (ReadAccessAcl(fd, &acl)) {
    case AclRead::None:
        return true;
    case AclRead::Failed:
        return Refuse(refusal, Kind::CannotLookAt, object, name);
    case AclRead::Read:
        break;
    }
    const AclEntry* writer = OtherWriter(acl, geteuid(), st.st_gid);
    if (!writer) return true;
    const bool user = writer->tag == AclEntry::User;
    Refuse(refusal, user ? Kind::AclUserMayWrite : Kind::AclGroupMayWrite, object, name);
    if (refusal && user) refusal->owner = writer->id;
    if (refusal && !user) refusal->group = writer->id;
    return false;
}

// As many links as the kernel follows in one path.
constexpr int kMaxLinks = 40;

// The parts of a path, in order; a path that ends in a slash must end in a folder, so it gets a
// last "." part.
void PushParts(const std::string& path, std::deque<std::string>* parts) {
    std::vector<std::string> split;
    for (std::size_t start = 0; start <= path.size();) {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string::npos ? path.size() : slash;
        if (end > start) split.push_back(path.substr(start, end - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    if (!path.empty() && path.back() == '/') split.emplace_back(".");
    parts->insert(parts->begin(), split.begin(), split.end());
}

// What the walk is to end at.
enum class Target { File, Folder };

// Goes down the path as the kernel would, one part at a time from "/" (a relative path from the
// current folder), each part opened from the folder above it without following a link: each
// folder on the way, the file at its end and each link on the way pass the rule, and a link is
// read through its own descriptor and its target walked in turn from the folder that holds it.
// So every folder of the path as written counts, and every folder of each link's target. The
// last part may be a link only with FinalLink::Follow. The descriptor (O_PATH) of what the path
// names, or -1 with the refusal.
int Walk(const std::string& path, Target target, FinalLink finalLink, Refusal* refusal) {
    if (path.empty()) return Refuse(refusal, Kind::NotThere, Object::File, path), -1;
    std::deque<std::string> parts;
    PushParts(path, &parts);
    if (path[0] != '/') {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd) || cwd[0] != '/') return Refuse(refusal, Kind::NotThere, Object::File, path), -1;
        PushParts(cwd, &parts);
    }
    // The folders from "/" down to the current one, each checked, with its path.
    std::vector<std::pair<Fd, std::string>> folders;
    {
        Fd root(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (root.Get() < 0) return Refuse(refusal, Kind::CannotLookAt, Object::Folder, "/"), -1;
        if (!OwnedSafely(root.Get(), "/", Object::Folder, refusal)) return -1;
        folders.emplace_back(std::move(root), "/");
    }
    const auto below = [&folders](const std::string& part) {
        const std::string& above = folders.back().second;
        return (above == "/" ? std::string() : above) + "/" + part;
    };
    int links = 0;
    while (!parts.empty()) {
        const std::string part = std::move(parts.front());
        parts.pop_front();
        if (part == ".") continue;
        if (part == "..") {
            if (folders.size() > 1) folders.pop_back();
            continue;
        }
        const bool last = parts.empty();
        const std::string name = below(part);
        Fd fd(openat(folders.back().first.Get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (fd.Get() < 0) {
            const int error = errno;
            if (error == ENOENT || error == ENOTDIR) return Refuse(refusal, Kind::NotThere, Object::File, path), -1;
            return Refuse(refusal, Kind::CannotLookAt, last && target == Target::File ? Object::File : Object::Folder,
                          name),
                   -1;
        }
        struct stat st {};
        if (fstat(fd.Get(), &st) != 0) return Refuse(refusal, Kind::CannotLookAt, Object::File, name), -1;
        if (S_ISLNK(st.st_mode)) {
            if (last && finalLink == FinalLink::Refuse)
                return Refuse(refusal, Kind::NotARegularFile, Object::Link, name), -1;
            if (!OwnedSafely(fd.Get(), name, Object::Link, refusal)) return -1;
            if (++links > kMaxLinks) return Refuse(refusal, Kind::TooManyLinks, Object::File, path), -1;
            char buffer[PATH_MAX];
            const ssize_t n = readlinkat(fd.Get(), "", buffer, sizeof buffer);
            if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer)
                return Refuse(refusal, n == 0 ? Kind::NotThere : Kind::CannotLookAt, Object::Link, name), -1;
            const std::string to(buffer, static_cast<std::size_t>(n));
            PushParts(to, &parts);
            if (to[0] == '/') folders.resize(1);
            continue;
        }
        if (S_ISDIR(st.st_mode) && (!last || target == Target::Folder)) {
            if (!OwnedSafely(fd.Get(), name, Object::Folder, refusal)) return -1;
            folders.emplace_back(std::move(fd), name);
            continue;
        }
        if (!last) return Refuse(refusal, Kind::NotAFolder, Object::File, name), -1;
        if (!OwnedSafely(fd.Get(), name, Object::File, refusal)) return -1;
        return fd.Release();
    }
    // The path ends in a folder (its last part is "." or "..", or a link to a folder).
    if (target == Target::File) return Refuse(refusal, Kind::NotARegularFile, Object::File, folders.back().second), -1;
    return folders.back().first.Release();
}

// The file's descriptor (O_PATH) once it and every folder and link on its way passed.
int OpenTrustedFile(const std::string& path, FinalLink link, Refusal* refusal) {
    return Walk(path, Target::File, link, refusal);
}

// What the kernel would refuse to run: a file on a file system mounted noexec, or one that the
// user may not run (root may run a file with any x bit, as the kernel lets it).
bool Runnable(int fd, const std::string& name, Refusal* refusal) {
    struct statvfs fs {};
    if (fstatvfs(fd, &fs) != 0) return Refuse(refusal, Kind::CannotLookAt, Object::File, name);
    if ((fs.f_flag & ST_NOEXEC) != 0) return Refuse(refusal, Kind::NoExecMount, Object::File, name);
    if (faccessat(fd, "", X_OK, AT_EMPTY_PATH | AT_EACCESS) == 0) return true;
    if (errno == EINVAL || errno == ENOSYS) {
        // A kernel without faccessat2: the same question by the descriptor's name.
        if (faccessat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(fd)).c_str(), X_OK, AT_EACCESS) == 0) return true;
    }
    return Refuse(refusal, Kind::NotExecutable, Object::File, name);
}

void SetWhy(std::string* why, const Refusal& refusal) {
    if (why) *why = refusal.English();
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
    Refusal refusal;
    Fd fd(Walk(path, Target::Folder, FinalLink::Follow, &refusal));
    if (fd.Get() < 0) SetWhy(why, refusal);
    return fd.Get() >= 0;
}

bool IsTrustedFile(const std::string& path, std::string* why) {
    Refusal refusal;
    Fd fd(OpenTrustedFile(path, FinalLink::Follow, &refusal));
    if (fd.Get() < 0) SetWhy(why, refusal);
    return fd.Get() >= 0;
}

void* LoadTrustedLibrary(const std::string& path, int dlopenFlags, std::string* why, FinalLink link) {
    Refusal refusal;
    void* handle = LoadTrustedLibrary(path, dlopenFlags, &refusal, link);
    if (!handle) SetWhy(why, refusal);
    return handle;
}

void* LoadTrustedLibrary(const std::string& path, int dlopenFlags, Refusal* refusal, FinalLink link) {
    Fd fd(OpenTrustedFile(path, link, refusal));
    if (fd.Get() < 0) return nullptr;
    // The loader could not map it anyway; this says why.
    struct statvfs fs {};
    if (fstatvfs(fd.Get(), &fs) == 0 && (fs.f_flag & ST_NOEXEC) != 0)
        return Refuse(refusal, Kind::NoExecMount, Object::File, path), nullptr;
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
        if (other < 0) return Refuse(refusal, Kind::NotLoaded, Object::File, path), nullptr;
        spare.emplace_back(fd.Release());
        fd.Reset(other);
    }
    const std::string name = DescriptorName(fd.Get());
    void* handle = dlopen(name.c_str(), dlopenFlags);
    if (!handle) {
        const char* error = dlerror();
        Refuse(refusal, Kind::NotLoaded, Object::File, path);
        if (refusal && error) {
            // The loader names the file by its descriptor's name, which the path stands for here.
            refusal->detail = error;
            if (refusal->detail.rfind(name + ": ", 0) == 0) refusal->detail.erase(0, name.size() + 2);
        }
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
    Refusal refusal;
    const bool ok = Open(path, argv, &refusal);
    if (!ok) {
        const int error = errno;
        SetWhy(why, refusal);
        errno = error;
    }
    return ok;
}

bool TrustedProgram::Open(const std::string& path, const std::vector<std::string>& argv, Refusal* refusal) {
    Close();
    // Each file of the chain, checked, with the name it is known by for a refusal: the program,
    // then each interpreter.
    std::vector<Fd> files;
    std::vector<std::string> names;
    // The interpreters' names and arguments as the kernel would put them before the script.
    std::vector<std::pair<std::string, std::string>> lines;
    std::string name = path;
    Refusal refused;
    bool ok = false;
    bool ofTheChain = false;  // the refusal is of the chain as a whole, not of one of its files
    for (;;) {
        Fd fd(OpenTrustedFile(name, FinalLink::Follow, &refused));
        if (fd.Get() < 0) break;
        // Each file of the chain as the kernel would run it, though only the last is run so.
        if (!Runnable(fd.Get(), name, &refused)) break;
        std::string head;
        if (!ReadHead(fd.Get(), &head)) {
            Refuse(&refused, Kind::CannotRead, Object::File, name);
            break;
        }
        files.push_back(std::move(fd));
        names.push_back(name);
        if (head.size() >= 4 && head.compare(0, 4, "\177ELF") == 0) {
            ok = true;
            break;
        }
        if (!IsScriptHead(head)) {
            Refuse(&refused, Kind::NotAProgram, Object::File, name);
            break;
        }
        if (lines.size() == kMaxInterpreters) {
            Refuse(&refused, Kind::TooManyInterpreters, Object::File, path);
            ofTheChain = true;
            break;
        }
        std::string interpreter, argument;
        const char* wrong = nullptr;
        if (!ParseScriptLine(head, &interpreter, &argument, &wrong)) {
            Refuse(&refused, Kind::BadScriptLine, Object::File, name);
            refused.detail = wrong ? wrong : "";
            break;
        }
        lines.emplace_back(interpreter, argument);
        name = interpreter;
    }
    if (!ok) {
        // A refused interpreter is named after the scripts that lead to it.
        if (!ofTheChain)
            refused.scripts.assign(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(lines.size()));
        if (refusal) *refusal = refused;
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
            Refuse(refusal, Kind::NotStarted, Object::File, path);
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
    const auto notStarted = [&path, why](const char* detail) {
        Refusal refusal;
        Refuse(&refusal, Kind::NotStarted, Object::File, path);
        if (detail) refusal.detail = detail;
        SetWhy(why, refusal);
    };
    if (pipe2(report, O_CLOEXEC) != 0) {
        notStarted(nullptr);
        return false;
    }
    Fd reader(report[0]), writer(report[1]);
    const pid_t pid = pf::ipc::ForkForExec();
    if (pid < 0) {
        const int error = errno;
        notStarted(nullptr);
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
        notStarted(std::strerror(error));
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
