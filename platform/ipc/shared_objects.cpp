/*
 * Builds named shared memory, counting semaphores and presence names out of files in a private
 * folder of the user. A memory or semaphore file counts as alive while someone holds a shared lock
 * on its presence byte; joining and leaving happen under an exclusive lock on the guard byte, so
 * that the first holder starts the file afresh and the last one removes it. A semaphore is a
 * SharedMemory whose view holds a futex word. A presence name is a listening socket instead,
 * served by a thread, and a probe asks the kernel who listens. Locks and listeners vanish with a
 * crashed process, which is how its leftovers are recognised.
 */
#include "platform/ipc/shared_objects.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "platform/files/user_folder.h"
#include "platform/ipc/folder_socket.h"

namespace pf::ipc {
namespace {

// The locks are advisory and leave the contents alone, so these bytes may overlap the data that is
// mapped from offset 0.
constexpr off_t kPresenceByte = 0;  // every holder: a shared lock
constexpr off_t kGuardByte = 2;     // held while a holder joins or leaves
constexpr std::size_t kMaxNameLength = 200;

// These locks belong to the open file description, not to the process: two opens in one process
// conflict like two processes, and closing one does not drop the lock of the other. Without wait,
// a conflicting lock makes the call fail at once.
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

// Asks whether an exclusive lock could be placed. Locks of fd's own description do not conflict,
// so the answer concerns others both before joining and while leaving. A failed query counts as a
// holder, so that in doubt no file is emptied or removed.
bool OtherHolderPresent(int fd) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kPresenceByte;
    fl.l_len = 1;
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return true;
    return fl.l_type != F_UNLCK;
}

bool PrivateFolder(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return false;
        // EEXIST is accepted because another process may have made the folder in between; the
        // second lstat then judges what is there. As lstat does not follow links, a symbolic link
        // fails the directory test.
        if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (lstat(path.c_str(), &st) != 0) return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        errno = EACCES;
        return false;
    }
    return true;
}

// The connection service's objects are tidied with the folder: they live no longer than their
// holders, and the folder is left only when none of the user's processes is there any more.
const UserFolderKind kObjectFolder = {"ZUR_IPC_DIR", "vek-zur", "vek-zur", &RemoveFolderEntries};

// The folder, made when needed; empty (errno) when it is not a private folder of the user.
std::string UsableObjectFolder() {
    const std::string folder = UserFolder(kObjectFolder, true);
    return PrivateFolder(folder) ? folder : std::string();
}

// For "Global\cam" and ".shm" the result is the folder followed by "/cam.shm"; the suffix keeps a
// memory block and a semaphore of the same name apart. Empty with errno on failure.
std::string ObjectPath(const std::string& name, const char* suffix) {
    const std::string file = ObjectFileName(name);
    if (file.empty()) {
        errno = EINVAL;
        return {};
    }
    const std::string folder = UsableObjectFolder();
    if (folder.empty()) return {};
    return folder + "/" + file + suffix;
}

// The file must be a plain file of this user that nobody else may read or write.
bool FileIsPrivate(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        errno = EACCES;
        return false;
    }
    return true;
}

// Opens the object's file and joins its holders. With create, a file without holders is
// (re)started at size bytes of zeros. Returns the fd (guard released) or -1.
int JoinObject(const std::string& path, bool create, std::size_t size, bool* existed) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW;
        if (create) flags |= O_CREAT;
        const int fd = open(path.c_str(), flags, 0600);
        if (fd < 0) return -1;
        auto fail = [fd](int e) {
            close(fd);
            errno = e;
            return -1;
        };
        if (!FileIsPrivate(fd)) return fail(errno);
        if (!LockRange(fd, F_WRLCK, kGuardByte, true)) return fail(errno);
        struct stat st {};
        if (fstat(fd, &st) != 0) return fail(errno);
        // The lock holds the file, not its name. Whoever joined an unlinked file would be cut off
        // from those who open the name next.
        if (st.st_nlink == 0) {  // the last holder removed it meanwhile: start over
            UnlockRange(fd, kGuardByte);
            close(fd);
            continue;
        }
        *existed = OtherHolderPresent(fd);
        if (!*existed) {
            if (!create) {
                // Left behind by holders that crashed: it does not exist; tidy it away.
                unlink(path.c_str());
                UnlockRange(fd, kGuardByte);
                return fail(ENOENT);
            }
            // Cutting to 0 first discards all old contents, so growing to size yields zeros
            // throughout; a single ftruncate to the old size would keep the old bytes.
            if (ftruncate(fd, 0) != 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
                const int e = errno;
                UnlockRange(fd, kGuardByte);
                return fail(e);
            }
        }
        // The presence lock is taken before the guard is released; otherwise another joiner could
        // find no holder in between and empty the file. It lasts as long as the descriptor
        // returned here stays open.
        if (!LockRange(fd, F_RDLCK, kPresenceByte, false)) {
            const int e = errno;
            UnlockRange(fd, kGuardByte);
            return fail(e);
        }
        UnlockRange(fd, kGuardByte);
        return fd;
    }
    errno = EAGAIN;
    return -1;
}

// Leaves the holders; the last one removes the name.
void LeaveObject(int fd, const std::string& path) {
    if (fd < 0) return;
    if (LockRange(fd, F_WRLCK, kGuardByte, true)) {
        UnlockRange(fd, kPresenceByte);
        if (!OtherHolderPresent(fd)) {
            // The path may name a newer file by now, so it is removed only when it is still this
            // one. Since that happens under the guard, a joiner waiting for it sees a link count
            // of 0 and starts over.
            struct stat mine {}, named {};
            if (fstat(fd, &mine) == 0 && stat(path.c_str(), &named) == 0 &&
                mine.st_ino == named.st_ino && mine.st_dev == named.st_dev)
                unlink(path.c_str());
        }
        UnlockRange(fd, kGuardByte);
    }
    // Closing gives up the presence lock even when the guard could not be taken; the file then
    // stays behind, and a later join without holders restarts it or tidies it away.
    close(fd);
}

}  // namespace

std::string ObjectFolder() { return UserFolder(kObjectFolder, false); }

// One prefix is dropped, so "Global\frames", "Local\frames" and "frames" all name the same object.
// "Global\Local\x" keeps a backslash and is refused. The length limit applies after the prefix,
// and refusing a leading dot also rules out "." and "..".
std::string ObjectFileName(const std::string& name) {
    std::string rest = name;
    if (rest.rfind("Global\\", 0) == 0)
        rest.erase(0, 7);
    else if (rest.rfind("Local\\", 0) == 0)
        rest.erase(0, 6);
    if (rest.empty() || rest.size() > kMaxNameLength || rest[0] == '.') return {};
    for (char c : rest)
        if (c == '/' || c == '\\' || c == '\0') return {};
    return rest;
}

// --- shared memory -------------------------------------------------------------------------

std::unique_ptr<SharedMemory> SharedMemory::CreateOrOpen(const std::string& name,
                                                         std::size_t size, bool* existed) {
    bool dummy = false;
    if (!existed) existed = &dummy;
    if (size == 0) {
        errno = EINVAL;
        return nullptr;
    }
    const std::string path = ObjectPath(name, ".shm");
    if (path.empty()) return nullptr;
    const int fd = JoinObject(path, true, size, existed);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size <= 0) {
        LeaveObject(fd, path);
        errno = EINVAL;
        return nullptr;
    }
    // The file's size counts, not the size asked for: a caller that wants 8192 bytes and joins a
    // block of 4096 gets a view of 4096.
    const auto mapped = static_cast<std::size_t>(st.st_size);
    void* view = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
        const int e = errno;
        LeaveObject(fd, path);
        errno = e;
        return nullptr;
    }
    return std::unique_ptr<SharedMemory>(new SharedMemory(fd, path, view, mapped));
}

// The failure reads NoBlock for every error up to and including the size check, NoView when the
// block was joined but could not be mapped, and None on success. An abandoned file is not opened
// but removed by JoinObject.
std::unique_ptr<SharedMemory> SharedMemory::Open(const std::string& name, OpenFailure* failure) {
    OpenFailure ignored;
    if (!failure) failure = &ignored;
    *failure = OpenFailure::NoBlock;
    const std::string path = ObjectPath(name, ".shm");
    if (path.empty()) return nullptr;
    bool existed = false;
    const int fd = JoinObject(path, false, 0, &existed);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size <= 0) {
        LeaveObject(fd, path);
        errno = EINVAL;
        return nullptr;
    }
    const auto mapped = static_cast<std::size_t>(st.st_size);
    void* view = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
        const int e = errno;
        LeaveObject(fd, path);
        errno = e;
        *failure = OpenFailure::NoView;
        return nullptr;
    }
    *failure = OpenFailure::None;
    return std::unique_ptr<SharedMemory>(new SharedMemory(fd, path, view, mapped));
}

// Looks without joining or taking the guard, so the answer may be out of date at once. A file left
// by a crash has no presence lock and counts as absent; a holder in this same process counts as
// present.
bool SharedMemory::Exists(const std::string& name) {
    const std::string path = ObjectPath(name, ".shm");
    if (path.empty()) return false;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    const bool present = FileIsPrivate(fd) && OtherHolderPresent(fd);
    close(fd);
    return present;
}

// The order matters: m_guard goes while the view is still mapped, and the presence lock is given
// up last, so that the object counts as held for as long as the view exists.
SharedMemory::~SharedMemory() {
    m_guard.reset();
    if (m_view) munmap(m_view, m_size);
    LeaveObject(m_fd, m_path);
}

// --- semaphores ----------------------------------------------------------------------------

// The count is a futex word of its own, not a sem_t: the C library ends the process when a
// futex call fails with EFAULT, which is what a call on a file shrunk under the mapping gets.
struct Semaphore::Layout {
    // All processes share these offsets: 4 + 4 + 8 + 4 + 4 + 24 = 48 bytes, as asserted below.
    // Magic and maximum are written once, at creation.
    std::uint32_t magic;
    std::int32_t maximum;
    std::uint64_t reserved;
    std::atomic<std::uint32_t> value;    // the count; waiters sleep on this word
    std::atomic<std::uint32_t> waiters;  // those asleep, so that a post without any makes no call
    std::uint8_t unused[24];             // the file keeps the size it always had
};

namespace {
constexpr std::uint32_t kSemaphoreMagic = 0x4D455356;  // "VSEM"
static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "a futex word must be a plain word");
static_assert(sizeof(Semaphore::Layout) == 48);

std::uint32_t* FutexWord(std::atomic<std::uint32_t>* a) { return reinterpret_cast<std::uint32_t*>(a); }

// Takes one count if there is one.
bool TakeOne(std::atomic<std::uint32_t>& value) {
    // A failed exchange reloads v, so the count cannot drop below 0: when two callers see 1, one
    // stores 0 and the other then reads 0 and returns false.
    std::uint32_t v = value.load();
    while (v > 0)
        if (value.compare_exchange_weak(v, v - 1)) return true;
    return false;
}
}  // namespace

// m_layout points into the view that m_memory owns, so m_memory must be declared first and live as
// long.
Semaphore::Semaphore(std::unique_ptr<SharedMemory> memory)
    : m_memory(std::move(memory)), m_layout(static_cast<Layout*>(m_memory->View())) {}

// Does the join of JoinObject itself, because the fields must be filled before the guard is
// released. Initial and maximum take effect only for the first holder; with existing holders they
// are checked for range and then ignored.
std::unique_ptr<Semaphore> Semaphore::CreateOrOpen(const std::string& name, std::int32_t initial,
                                                   std::int32_t maximum, bool* existed) {
    bool dummy = false;
    if (!existed) existed = &dummy;
    if (maximum < 1 || initial < 0 || initial > maximum) {
        errno = EINVAL;
        return nullptr;
    }
    const std::string path = ObjectPath(name, ".sem");
    if (path.empty()) return nullptr;
    // The guard lock of the join also covers the initialisation: a second joiner waits on it.
    const int fd = [&] {
        for (int attempt = 0; attempt < 100; ++attempt) {
            const int f = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (f < 0) return -1;
            if (!FileIsPrivate(f) || !LockRange(f, F_WRLCK, kGuardByte, true)) {
                const int e = errno;
                close(f);
                errno = e;
                return -1;
            }
            struct stat st {};
            if (fstat(f, &st) != 0 || st.st_nlink == 0) {
                UnlockRange(f, kGuardByte);
                close(f);
                continue;
            }
            *existed = OtherHolderPresent(f);
            bool ok = true;
            if (!*existed) {
                ok = ftruncate(f, 0) == 0 && ftruncate(f, sizeof(Layout)) == 0;
                if (ok) {
                    void* view = mmap(nullptr, sizeof(Layout), PROT_READ | PROT_WRITE, MAP_SHARED, f, 0);
                    ok = view != MAP_FAILED;
                    if (ok) {
                        auto* layout = static_cast<Layout*>(view);
                        layout->value.store(static_cast<std::uint32_t>(initial));
                        layout->waiters.store(0);
                        layout->maximum = maximum;
                        // The magic marks the file as a semaphore, which those who join later
                        // check once they have mapped it.
                        layout->magic = kSemaphoreMagic;
                        munmap(view, sizeof(Layout));
                    }
                }
            } else if (st.st_size < static_cast<off_t>(sizeof(Layout))) {
                // A live file that is too short is refused and not resized, since others are using
                // it.
                ok = false;
                errno = EINVAL;
            }
            if (ok) ok = LockRange(f, F_RDLCK, kPresenceByte, false);
            const int e = errno;
            UnlockRange(f, kGuardByte);
            if (!ok) {
                close(f);
                errno = e;
                return -1;
            }
            return f;
        }
        errno = EAGAIN;
        return -1;
    }();
    if (fd < 0) return nullptr;
    void* view = mmap(nullptr, sizeof(Layout), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
        const int e = errno;
        LeaveObject(fd, path);
        errno = e;
        return nullptr;
    }
    auto memory = std::unique_ptr<SharedMemory>(new SharedMemory(fd, path, view, sizeof(Layout)));
    // Returning here destroys memory, which unmaps the view and leaves the object.
    if (static_cast<Layout*>(view)->magic != kSemaphoreMagic) {
        errno = EINVAL;
        return nullptr;
    }
    return std::unique_ptr<Semaphore>(new Semaphore(std::move(memory)));
}

std::unique_ptr<Semaphore> Semaphore::Open(const std::string& name) {
    const std::string path = ObjectPath(name, ".sem");
    if (path.empty()) return nullptr;
    bool existed = false;
    const int fd = JoinObject(path, false, 0, &existed);
    if (fd < 0) return nullptr;
    struct stat st {};
    // The size is checked before mapping: reading a page that lies wholly past the end of the file
    // raises SIGBUS.
    if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(Layout))) {
        LeaveObject(fd, path);
        errno = EINVAL;
        return nullptr;
    }
    void* view = mmap(nullptr, sizeof(Layout), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
        const int e = errno;
        LeaveObject(fd, path);
        errno = e;
        return nullptr;
    }
    auto memory = std::unique_ptr<SharedMemory>(new SharedMemory(fd, path, view, sizeof(Layout)));
    if (static_cast<Layout*>(view)->magic != kSemaphoreMagic) {
        errno = EINVAL;
        return nullptr;
    }
    return std::unique_ptr<Semaphore>(new Semaphore(std::move(memory)));
}

bool Semaphore::Exists(const std::string& name) {
    const std::string path = ObjectPath(name, ".sem");
    if (path.empty()) return false;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    const bool present = FileIsPrivate(fd) && OtherHolderPresent(fd);
    close(fd);
    return present;
}

Semaphore::~Semaphore() = default;

SemaphoreWait Semaphore::Wait(std::uint32_t ms) {
    std::atomic<std::uint32_t>& value = m_layout->value;
    if (TakeOne(value)) return SemaphoreWait::Taken;
    if (ms == 0) return SemaphoreWait::TimedOut;
    timespec deadline{};
    const bool limited = ms != 0xFFFFFFFFu;
    if (limited) {
        // An absolute deadline keeps repeated sleeps from adding up. With 2500 ms at 10.7 s the
        // sums are 12 s and 1200000000 ns, which carry over to 13.2 s.
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += ms / 1000;
        deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_nsec -= 1000000000L;
            ++deadline.tv_sec;
        }
    }
    for (;;) {
        // The waiter is counted before it sleeps, and the kernel sleeps only if the word is still
        // 0. Post raises the word before it reads the waiters, so either Post sees this waiter or
        // the futex call returns EAGAIN; no wake-up is lost between them.
        m_layout->waiters.fetch_add(1);
        // Without the private flag (the word is shared with other processes); the bitset form
        // takes an absolute deadline on the monotonic clock.
        const long r = syscall(SYS_futex, FutexWord(&value), FUTEX_WAIT_BITSET, 0u, limited ? &deadline : nullptr,
                               nullptr, FUTEX_BITSET_MATCH_ANY);
        const int e = r == 0 ? 0 : errno;
        m_layout->waiters.fetch_sub(1);
        // Tried before the result is looked at, so that a count arriving together with the timeout
        // is still taken. A woken waiter may find that another caller was faster and then sleeps
        // again.
        if (TakeOne(value)) return SemaphoreWait::Taken;
        if (e == 0 || e == EAGAIN || e == EINTR) continue;
        if (e == ETIMEDOUT) return SemaphoreWait::TimedOut;
        // EFAULT: the file was shrunk under the mapping.
        errno = e;
        return SemaphoreWait::Failed;
    }
}

bool Semaphore::Post(std::int32_t count) {
    if (count < 1) return false;
    std::atomic<std::uint32_t>& value = m_layout->value;
    std::uint32_t v = value.load();
    do {
        // All or nothing: with a value of 4 and a maximum of 5, a count of 2 gives 6 and nothing
        // is added. The sum is made in 64 bits so that it cannot wrap.
        if (static_cast<std::int64_t>(v) + count > m_layout->maximum) return false;
    } while (!value.compare_exchange_weak(v, v + static_cast<std::uint32_t>(count)));
    // Wakes at most count sleepers; they still compete for the counts through TakeOne.
    if (m_layout->waiters.load() > 0) syscall(SYS_futex, FutexWord(&value), FUTEX_WAKE, count, nullptr, nullptr, 0);
    return true;
}

// Only a snapshot, since others may take or post at any moment.
std::int32_t Semaphore::Value() const { return static_cast<std::int32_t>(m_layout->value.load()); }

// --- presence names ------------------------------------------------------------------------

struct Presence::State {
    FolderSocket socket;
    // An eventfd; a write to it ends the acceptor thread.
    int stop = -1;
    std::thread acceptor;
};

namespace {

// Only what the user's own processes (or the administrator's) hold counts.
bool TrustedHolder(uid_t uid) { return uid == geteuid() || uid == 0; }

// Object names may have 200 characters but socket files only 64. With the 9 of ".presence", an
// escaped name of more than 55 characters is replaced by its digest.
std::string PresenceFile(const std::string& name) {
    const std::string file = ObjectFileName(name);
    return file.empty() ? std::string() : SocketFileName(file, ".presence");
}

}  // namespace

std::unique_ptr<Presence> Presence::Hold(const std::string& name, bool* existed) {
    bool dummy = false;
    if (!existed) existed = &dummy;
    *existed = false;
    const std::string file = PresenceFile(name);
    if (file.empty()) {
        errno = EINVAL;
        return nullptr;
    }
    const std::string path = UsableObjectFolder();
    if (path.empty()) return nullptr;
    const int folder = OpenSocketFolder(path);
    if (folder < 0) return nullptr;
    auto state = std::make_shared<State>();
    const bool listening = ListenInFolder(folder, file, SOCK_STREAM, 64, &state->socket);
    const int e = errno;
    // ListenInFolder kept a copy of its own, so this descriptor can go.
    close(folder);
    if (!listening) {
        *existed = e == EADDRINUSE;
        // Unlike memory and semaphores, a name that is already held is not joined: the caller gets
        // null, with existed set.
        errno = e;
        return nullptr;
    }
    state->stop = eventfd(0, EFD_CLOEXEC);
    if (state->stop < 0) {
        CloseFolderSocket(&state->socket);
        return nullptr;
    }
    // Probes connect and go; their connections are taken and dropped at once.
    state->acceptor = std::thread([listener = state->socket.fd, stop = state->stop] {
        pollfd fds[2] = {{listener, POLLIN, 0}, {stop, POLLIN, 0}};
        for (;;) {
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            if (fds[0].revents & POLLIN) {
                // The listener is non-blocking, so accept4 fails once the queue is empty and the
                // thread goes back to poll.
                for (;;) {
                    const int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                    if (c < 0) break;
                    close(c);
                }
            }
        }
    });
    return std::unique_ptr<Presence>(new Presence(std::move(state)));
}

bool Presence::Probe(const std::string& name, PeerCredentials* peer) {
    // Preset so that a caller who gets false sees pid 0 and an impossible uid.
    if (peer) {
        peer->pid = 0;
        peer->uid = static_cast<uid_t>(-1);
    }
    const std::string file = PresenceFile(name);
    if (file.empty()) return false;
    const int folder = OpenSocketFolder(ObjectFolder());
    if (folder < 0) return false;
    bool present = false;
    struct ucred cred {};
    const int fd = ConnectInFolder(folder, file, SOCK_STREAM);
    if (fd >= 0) {
        // The credentials are those of the process that called listen, so the pid is the holder's.
        socklen_t size = sizeof cred;
        present = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 && TrustedHolder(cred.uid);
        close(fd);
    } else if (errno == EAGAIN) {
        // Held, by a listener that is busy: the socket file tells who made it.
        struct stat st {};
        present = fstatat(folder, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode) &&
                  TrustedHolder(st.st_uid);
        // The file reveals its owner but no process, so the pid stays 0 although the name is held.
        cred.pid = 0;
        cred.uid = st.st_uid;
    }
    close(folder);
    if (present && peer) {
        peer->pid = cred.pid;
        peer->uid = cred.uid;
    }
    return present;
}

Presence::~Presence() {
    if (!m_state) return;
    // The thread is woken and joined before any descriptor is closed, because it polls both by
    // number and a reused number would mean another file. Closing the socket also removes the
    // name. An eventfd takes exactly 8 bytes, hence the 64-bit value.
    const std::uint64_t one = 1;
    if (m_state->stop >= 0) (void)!write(m_state->stop, &one, sizeof one);
    if (m_state->acceptor.joinable()) m_state->acceptor.join();
    CloseFolderSocket(&m_state->socket);
    if (m_state->stop >= 0) close(m_state->stop);
}

}  // namespace pf::ipc
