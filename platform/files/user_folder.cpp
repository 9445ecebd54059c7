#include "platform/files/user_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <errno.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "platform/files/scoped_fd.h"

namespace pf {
namespace {

// In every folder that is tidied: each process that uses the folder holds a shared lock on its
// first byte; the last one to go gets the exclusive lock.
constexpr char kInUseFile[] = ".in-use";

struct Mark {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    int fd = -1;  // the in-use file, locked
    pid_t pid = 0;
    void (*tidy)(int) = nullptr;
};

struct State {
    std::mutex lock;
    std::vector<Mark> marks;
    bool exitHandler = false;
    std::map<std::string, std::string> standIns;  // <tempBase>-<uid> path -> the folder used for it
    std::set<std::string> noticed;
    UserFolderNoticeSink sink = nullptr;
    void* sinkContext = nullptr;
};

State& TheState() {
    static State* state = new State;  // never destroyed: the exit handler runs after destructors
    return *state;
}

std::string Uid() { return std::to_string(static_cast<unsigned long>(::geteuid())); }

bool AbsoluteVariable(const char* name, std::string* value) {
    const char* v = name ? std::getenv(name) : nullptr;
    if (!v || v[0] != '/') return false;
    *value = v;
    return true;
}

std::string TemporaryBase() {
    std::string base;
    if (!AbsoluteVariable("TMPDIR", &base)) base = "/tmp";
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return base;
}

bool OwnDirectory(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

enum class Found { Own, Absent, Foreign };

// What stands at the path: a folder of the user's own (closed to others now), nothing, or
// something the user cannot take.
Found Look(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Found::Absent : Found::Foreign;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return Found::Foreign;
    if ((st.st_mode & 077) == 0) return Found::Own;
    Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened {};
    if (dir.fd < 0 || ::fstat(dir.fd, &opened) != 0 || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev ||
        ::fchmod(dir.fd, 0700) != 0)
        return Found::Foreign;
    return Found::Own;
}

// A folder that stands in for <name>: made by mkdtemp, the user's own, closed to others.
bool StandIn(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 077) == 0;
}

// The first stand-in for <name> in the folder, in name order; empty when there is none.
std::string FindStandIn(const std::string& base, const std::string& name) {
    DIR* dir = ::opendir(base.c_str());
    if (!dir) return {};
    const std::string prefix = name + ".";
    std::string best;
    while (const dirent* entry = ::readdir(dir)) {
        const char* n = entry->d_name;
        if (std::strlen(n) != prefix.size() + 6 || std::strncmp(n, prefix.c_str(), prefix.size()) != 0) continue;
        if (!best.empty() && std::strcmp(n, best.c_str()) >= 0) continue;
        if (StandIn(base + "/" + n)) best = n;
    }
    ::closedir(dir);
    return best.empty() ? std::string() : base + "/" + best;
}

void Notice(const std::string& preferred, const std::string& used) {
    State& s = TheState();
    UserFolderNoticeSink sink;
    void* context;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        if (!s.noticed.insert(preferred).second) return;
        sink = s.sink;
        context = s.sinkContext;
    }
    const std::string text = std::string(program_invocation_short_name) + ": " + preferred +
                             " is not a folder of this user; using " + used + " instead";
    if (sink)
        sink(text, context);
    else
        std::fprintf(stderr, "%s\n", text.c_str());
}

void Pause(long microseconds) {
    timespec ts{0, microseconds * 1000};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

long long MonotonicMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Asks the holder of a maker's name who it is, and waits for it to let go when it is the
// user's own (or root's), until the deadline at most. False when it is another user's: it is
// then not waited for. The connect never waits: it is queued, or refused, at once. A holder
// whose queue is full tells nothing and counts as another's: a maker of the user listens with a
// queue of thousands, and each process that waits for it queues one connection, which ends
// when the maker lets go.
bool WaitForOwnHolder(const sockaddr_un& address, socklen_t size, long long deadline) {
    Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (probe.fd < 0) return false;
    if (::connect(probe.fd, reinterpret_cast<const sockaddr*>(&address), size) != 0) {
        if (errno != ECONNREFUSED && errno != EINTR) return false;
        // Bound but not listening: a maker about to listen, or one that just let go.
        Pause(1000);
        return true;
    }
    struct ucred cred {};
    socklen_t credSize = sizeof cred;
    if (::getsockopt(probe.fd, SOL_SOCKET, SO_PEERCRED, &cred, &credSize) != 0 ||
        (cred.uid != ::geteuid() && cred.uid != 0))
        return false;
    pollfd hangUp{probe.fd, POLLIN, 0};
    for (long long left; (left = deadline - MonotonicMs()) > 0;)
        if (::poll(&hangUp, 1, static_cast<int>(left)) >= 0 || errno != EINTR) break;
    return true;
}

// One process of the user at a time decides where a folder of <tempBase>-<uid> is and makes
// it: a name of the abstract socket namespace, bound while deciding. Any local user may bind
// that name first; such a holder cannot hold the user up: the lock is then done without.
class MakerLock {
public:
    explicit MakerLock(const std::string& preferred) {
        std::uint64_t hash = 1469598103934665603ull;
        for (const unsigned char c : preferred) hash = (hash ^ c) * 1099511628211ull;
        char name[64];
        const int length = std::snprintf(name, sizeof name, "mivory-folder/%s/%016llx", Uid().c_str(),
                                         static_cast<unsigned long long>(hash));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, name, static_cast<std::size_t>(length));
        const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
        // A maker holds it for a look into a folder and a mkdir: a few milliseconds at most.
        const long long deadline = MonotonicMs() + 500;
        for (;;) {
            m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (m_fd < 0) return;
            if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), size) == 0) {
                ::listen(m_fd, SOMAXCONN);
                return;
            }
            const int e = errno;
            ::close(m_fd);
            m_fd = -1;
            if (e != EADDRINUSE || !WaitForOwnHolder(address, size, deadline) || MonotonicMs() >= deadline) return;
        }
    }
    ~MakerLock() {
        if (m_fd >= 0) ::close(m_fd);
    }
    MakerLock(const MakerLock&) = delete;
    MakerLock& operator=(const MakerLock&) = delete;

private:
    int m_fd = -1;
};

std::string Temporary(const char* tempBase, bool create) {
    const std::string base = TemporaryBase();
    const std::string name = std::string(tempBase) + "-" + Uid();
    const std::string preferred = base + "/" + name;
    if (Look(preferred) == Found::Own) return preferred;
    State& s = TheState();
    {
        std::lock_guard<std::mutex> guard(s.lock);
        auto it = s.standIns.find(preferred);
        if (it != s.standIns.end() && StandIn(it->second)) return it->second;
    }
    std::string used;
    {
        std::unique_ptr<MakerLock> maker;
        if (create) maker = std::make_unique<MakerLock>(preferred);
        used = FindStandIn(base, name);
        if (used.empty() && create) {
            const int made = ::mkdir(preferred.c_str(), 0700);
            if ((made == 0 || errno == EEXIST) && Look(preferred) == Found::Own) return preferred;
            std::string pattern = preferred + ".XXXXXX";
            if (::mkdtemp(pattern.data())) used = pattern;
        }
    }
    if (used.empty()) return preferred;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        s.standIns[preferred] = used;
    }
    Notice(preferred, used);
    return used;
}

void TidyAtExit() {
    State& s = TheState();
    // Threads may still run while the program ends; one that is in the middle of finding a
    // folder is given a moment, then the folders are left for the next program to tidy.
    std::unique_lock<std::mutex> guard(s.lock, std::defer_lock);
    for (int attempt = 0; !guard.try_lock(); ++attempt) {
        if (attempt == 100) return;
        Pause(1000);
    }
    for (Mark& m : s.marks) {
        if (m.fd < 0 || m.pid != ::getpid()) continue;
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = 0;
        fl.l_len = 1;
        // Another process of the user still uses the folder: it stays.
        if (::fcntl(m.fd, F_OFD_SETLK, &fl) == 0) {
            Fd dir(::open(m.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            struct stat st {};
            if (dir.fd >= 0 && ::fstat(dir.fd, &st) == 0 && st.st_dev == m.dev && st.st_ino == m.ino) {
                m.tidy(dir.fd);
                // Gone while the lock is held: who waits for it starts again in a new folder.
                ::unlinkat(dir.fd, kInUseFile, 0);
                ::rmdir(m.path.c_str());
            }
        }
        ::close(m.fd);
        m.fd = -1;
    }
}

enum class MarkResult { Marked, Vanished, Failed };

bool AlreadyMarked(const State& s, const struct stat& st) {
    for (const Mark& m : s.marks)
        if (m.fd >= 0 && m.pid == ::getpid() && m.dev == st.st_dev && m.ino == st.st_ino) return true;
    return false;
}

MarkResult MarkUsed(const std::string& path, void (*tidy)(int)) {
    State& s = TheState();
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        // The usual case, on every use of the folder: marked already.
        std::lock_guard<std::mutex> guard(s.lock);
        if (AlreadyMarked(s, st)) return MarkResult::Marked;
    }
    Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.fd < 0) return errno == ENOENT ? MarkResult::Vanished : MarkResult::Failed;
    if (::fstat(dir.fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return MarkResult::Failed;
    std::lock_guard<std::mutex> guard(s.lock);
    if (AlreadyMarked(s, st)) return MarkResult::Marked;
    const int fd = ::openat(dir.fd, kInUseFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno == ENOENT ? MarkResult::Vanished : MarkResult::Failed;
    struct stat file {};
    if (::fstat(fd, &file) != 0 || !S_ISREG(file.st_mode) || file.st_uid != ::geteuid()) {
        ::close(fd);
        return MarkResult::Failed;
    }
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    // Waits while the last user of the folder tidies it away.
    while (::fcntl(fd, F_OFD_SETLKW, &fl) != 0) {
        if (errno != EINTR) {
            ::close(fd);
            return MarkResult::Failed;
        }
    }
    struct stat now {};
    if (::fstat(fd, &file) != 0 || file.st_nlink == 0 || ::fstat(dir.fd, &now) != 0 || now.st_nlink == 0) {
        ::close(fd);
        return MarkResult::Vanished;
    }
    Mark mark;
    mark.path = path;
    mark.dev = st.st_dev;
    mark.ino = st.st_ino;
    mark.fd = fd;
    mark.pid = ::getpid();
    mark.tidy = tidy;
    s.marks.push_back(std::move(mark));
    if (!s.exitHandler) {
        s.exitHandler = true;
        std::atexit(&TidyAtExit);
        // A program that has to end at once (its session ended under a running test) ends
        // through quick_exit, and tidies all the same.
        std::at_quick_exit(&TidyAtExit);
    }
    return MarkResult::Marked;
}

}  // namespace

std::string UserTemporaryFolder(const char* tempBase, bool create) { return Temporary(tempBase, create); }

std::string UserFolder(const UserFolderKind& kind, bool create) {
    std::string path;
    if (AbsoluteVariable(kind.variable, &path)) return path;
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string runtime;
        if (AbsoluteVariable("XDG_RUNTIME_DIR", &runtime) && OwnDirectory(runtime)) {
            path = runtime + "/" + kind.runtimeName;
            if (create) ::mkdir(path.c_str(), 0700);
        } else {
            path = Temporary(kind.tempBase, create);
        }
        if (!create || !kind.tidy) return path;
        if (MarkUsed(path, kind.tidy) != MarkResult::Vanished) return path;
    }
    return path;
}

void RemoveFolderEntries(int folder) {
    const int copy = ::dup(folder);
    if (copy < 0) return;
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    for (const std::string& name : names) {
        struct stat st {};
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
            ::unlinkat(folder, name.c_str(), 0);
    }
}

void SetUserFolderNoticeSinkForTest(UserFolderNoticeSink sink, void* context) {
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    s.sink = sink;
    s.sinkContext = context;
    if (sink) s.noticed.clear();
}

}  // namespace pf
