#include "platform/named/named_objects.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/files/user_folder.h"

namespace pf {
namespace {

// Byte ranges of an object's file that carry locks (the lock ranges and the data do not
// interfere: the locks are advisory).
constexpr off_t kPresenceByte = 0;   // every holder: a shared lock
constexpr off_t kOwnershipByte = 1;  // the mutex's owner: an exclusive lock
constexpr off_t kGuardByte = 2;      // held while a holder joins, so that "existed" is exact
constexpr off_t kOwnedMarker = 8;    // mutex: 1 while owned; found set by a new owner = abandoned

bool LockRange(int fd, short type, off_t start, bool wait) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = 1;
    for (;;) {
        if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return true;
        if (errno != EINTR) return false;
    }
}

void UnlockRange(int fd, off_t start) {
    struct flock fl {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = 1;
    fcntl(fd, F_OFD_SETLK, &fl);
}

// True when another open file description holds the presence byte.
bool OtherHolderPresent(int fd) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kPresenceByte;
    fl.l_len = 1;
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return true;  // cannot tell: assume it exists
    return fl.l_type != F_UNLCK;
}

// Every object lives no longer than its holders, and the folder is tidied only when none of the
// user's processes uses it any more: then nothing in it is held.
const UserFolderKind kNamedObjects = {"OXA_NAMED_DIR", "oxa-named", "oxa-named", &RemoveFolderEntries};

bool PrivateFolder(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return false;
        if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (lstat(path.c_str(), &st) != 0) return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        errno = EACCES;
        return false;
    }
    return true;
}

// Opens the file of an object; -1 with errno on failure.
int OpenObjectFile(const char* name, const char* suffix, bool create) {
    if (!IsValidObjectName(name)) {
        errno = EINVAL;
        return -1;
    }
    const std::string folder = UsableNamedObjectsDirectory();
    if (folder.empty()) return -1;
    const std::string path = folder + "/" + name + suffix;
    int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW;
    if (create) flags |= O_CREAT;
    const int fd = open(path.c_str(), flags, 0600);
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

// Joins the holders of an object's file: under the guard, tells whether another holder is
// there and takes the presence lock. The guard stays held when keepGuard is set.
bool JoinHolders(int fd, bool* existed, bool keepGuard) {
    if (!LockRange(fd, F_WRLCK, kGuardByte, true)) return false;
    *existed = OtherHolderPresent(fd);
    if (!LockRange(fd, F_RDLCK, kPresenceByte, false)) {
        UnlockRange(fd, kGuardByte);
        return false;
    }
    if (!keepGuard) UnlockRange(fd, kGuardByte);
    return true;
}

void SleepBriefly(std::uint32_t ms) {
    struct timespec ts {};
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace

std::string NamedObjectsDirectory() { return UserFolder(kNamedObjects, false); }

std::string UsableNamedObjectsDirectory() {
    const std::string folder = UserFolder(kNamedObjects, true);
    return PrivateFolder(folder) ? folder : std::string();
}

bool IsValidObjectName(const char* name) {
    if (!name || !*name || *name == '.') return false;
    const std::size_t length = std::strlen(name);
    return length <= 200 && std::strchr(name, '/') == nullptr;
}

// The process's one view of a named mutex, shared by all its handles.
struct NamedMutex::Shared {
    std::string name;
    int fd = -1;
    pid_t pid = 0;  // a child made by fork inherits the view, but it is not the child's
    std::mutex lock;
    std::uint32_t ownCount = 0;  // obtains of this process not yet released

    ~Shared() {
        if (fd >= 0) close(fd);  // drops the presence and any ownership: abandoned if owned
    }
};

namespace {
std::mutex g_mutexTableLock;
std::map<std::string, std::weak_ptr<NamedMutex::Shared>>& MutexTable() {
    static auto* table = new std::map<std::string, std::weak_ptr<NamedMutex::Shared>>;
    return *table;
}
}  // namespace

std::unique_ptr<NamedMutex> NamedMutex::CreateOrOpen(const char* name, bool* existed) {
    bool dummy = false;
    if (!existed) existed = &dummy;
    if (!IsValidObjectName(name)) {
        errno = EINVAL;
        return nullptr;
    }
    std::lock_guard<std::mutex> tableLock(g_mutexTableLock);
    auto& table = MutexTable();
    if (auto it = table.find(name); it != table.end()) {
        if (auto shared = it->second.lock(); shared && shared->pid == getpid()) {
            *existed = true;  // this process holds it already
            return std::unique_ptr<NamedMutex>(new NamedMutex(std::move(shared)));
        }
        table.erase(it);
    }
    const int fd = OpenObjectFile(name, ".mutex", true);
    if (fd < 0) return nullptr;
    if (!JoinHolders(fd, existed, true)) {
        const int e = errno;
        close(fd);
        errno = e;
        return nullptr;
    }
    if (!*existed) {
        // A new object: whatever an earlier generation left in the file means nothing.
        const char zero = 0;
        (void)!pwrite(fd, &zero, 1, kOwnedMarker);
    }
    UnlockRange(fd, kGuardByte);
    auto shared = std::make_shared<Shared>();
    shared->name = name;
    shared->fd = fd;
    shared->pid = getpid();
    table[name] = shared;
    return std::unique_ptr<NamedMutex>(new NamedMutex(std::move(shared)));
}

NamedMutex::~NamedMutex() {
    std::shared_ptr<Shared> shared;
    {
        // The table's weak entry must not see a half-destroyed view.
        std::lock_guard<std::mutex> tableLock(g_mutexTableLock);
        shared = std::move(m_shared);
        if (shared.use_count() == 1 && shared->pid == getpid()) {
            auto it = MutexTable().find(shared->name);
            if (it != MutexTable().end() && it->second.lock() == shared) MutexTable().erase(it);
        }
        shared.reset();
    }
}

MutexWait NamedMutex::Wait(std::uint32_t ms) {
    if (!m_shared || m_shared->fd < 0 || m_shared->pid != getpid()) return MutexWait::Failed;
    const auto start = std::chrono::steady_clock::now();
    std::uint32_t pause = 1;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_shared->lock);
            if (m_shared->ownCount > 0) {
                ++m_shared->ownCount;
                return MutexWait::Obtained;
            }
            if (LockRange(m_shared->fd, F_WRLCK, kOwnershipByte, false)) {
                char marker = 0;
                const bool abandoned = pread(m_shared->fd, &marker, 1, kOwnedMarker) == 1 && marker == 1;
                const char one = 1;
                (void)!pwrite(m_shared->fd, &one, 1, kOwnedMarker);
                m_shared->ownCount = 1;
                return abandoned ? MutexWait::Abandoned : MutexWait::Obtained;
            }
            if (errno != EAGAIN && errno != EACCES) return MutexWait::Failed;
        }
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count();
        if (ms != 0xFFFFFFFFu && waited >= static_cast<long long>(ms)) return MutexWait::TimedOut;
        std::uint32_t nap = pause;
        if (ms != 0xFFFFFFFFu) {
            const auto left = static_cast<long long>(ms) - waited;
            if (left < nap) nap = static_cast<std::uint32_t>(left);
        }
        SleepBriefly(nap == 0 ? 1 : nap);
        if (pause < 10) ++pause;
    }
}

bool NamedMutex::Release() {
    if (!m_shared || m_shared->pid != getpid()) return false;
    std::lock_guard<std::mutex> lock(m_shared->lock);
    if (m_shared->ownCount == 0) return false;
    if (--m_shared->ownCount == 0) {
        const char zero = 0;
        (void)!pwrite(m_shared->fd, &zero, 1, kOwnedMarker);
        UnlockRange(m_shared->fd, kOwnershipByte);
    }
    return true;
}

std::unique_ptr<NamedSharedMemory> NamedSharedMemory::CreateOrOpen(const char* name,
                                                                   std::size_t size,
                                                                   bool* existed) {
    bool dummy = false;
    if (!existed) existed = &dummy;
    return Map(name, size, true, existed);
}

std::unique_ptr<NamedSharedMemory> NamedSharedMemory::OpenExisting(const char* name,
                                                                   std::size_t size) {
    bool existed = false;
    return Map(name, size, false, &existed);
}

NamedSharedMemory::~NamedSharedMemory() {
    if (m_view) munmap(m_view, m_size);
    if (m_fd >= 0) close(m_fd);
}

std::unique_ptr<NamedSharedMemory> NamedSharedMemory::Map(const char* name, std::size_t size,
                                                          bool create, bool* existed) {
    if (size == 0) {
        errno = EINVAL;
        return nullptr;
    }
    const int fd = OpenObjectFile(name, ".shm", create);
    if (fd < 0) return nullptr;
    auto fail = [fd](int e) -> std::unique_ptr<NamedSharedMemory> {
        close(fd);
        errno = e;
        return nullptr;
    };
    if (!JoinHolders(fd, existed, true)) return fail(errno);
    if (!*existed) {
        if (!create) {
            UnlockRange(fd, kGuardByte);
            return fail(ENOENT);
        }
        // The first holder: the block starts out zero.
        if (ftruncate(fd, 0) != 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
            const int e = errno;
            UnlockRange(fd, kGuardByte);
            return fail(e);
        }
    } else {
        struct stat st {};
        if (fstat(fd, &st) != 0 || static_cast<std::size_t>(st.st_size) < size) {
            UnlockRange(fd, kGuardByte);
            return fail(EINVAL);
        }
    }
    UnlockRange(fd, kGuardByte);
    void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) return fail(errno);
    return std::unique_ptr<NamedSharedMemory>(new NamedSharedMemory(fd, view, size));
}

}  // namespace pf
