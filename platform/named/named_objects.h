#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace pf {

// Named kernel objects with the lifetime rules the engine expects of them: an object exists
// while any process holds a handle to it and is gone when the last holder is gone, also when
// that holder crashed. Each name is a file in a private folder of the user; holders mark their
// presence with open-file-description locks, which the kernel drops when a process dies, so a
// crash never leaves an object behind that would block the next user.
//
// The folder is $OXA_NAMED_DIR, else $XDG_RUNTIME_DIR/oxa-named, else /tmp/oxa-named-<uid> or
// the user's own folder that stands in for it (platform/files/user_folder.h). It is created
// 0700; one that is not a directory of this user with no access for others is refused (EACCES).
// A folder made by name is tidied away when the last of the user's processes that used it
// ends. Tests point OXA_NAMED_DIR at a folder of their own.
std::string NamedObjectsDirectory();
// The same folder, made when missing and marked as used by this process; empty (errno) when it
// is refused.
std::string UsableNamedObjectsDirectory();

// A name is 1-200 characters without "/" and without a leading ".".
bool IsValidObjectName(const char* name);

enum class MutexWait {
    Obtained,   // the caller's process owns the mutex
    Abandoned,  // owned now; the previous owner ended without releasing it
    TimedOut,
    Failed,
};

// A named mutex. Ownership belongs to the process, not to a thread: any thread of the owning
// process may release it, and a process that owns it obtains it again at once (each obtain
// needs its release). A process that ends while it owns the mutex leaves it abandoned; the
// next waiter obtains it and learns so.
class NamedMutex {
public:
    // Creates the mutex or opens the existing one; existed says which. Null with errno set on
    // failure (EINVAL for a bad name, EACCES for a folder that is not the user's).
    static std::unique_ptr<NamedMutex> CreateOrOpen(const char* name, bool* existed);

    // Closes this handle. The process's ownership outlives it while the process holds another
    // handle; with the last handle the mutex is given up, abandoned when still owned.
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // Waits up to ms milliseconds (0xFFFFFFFF: without limit).
    MutexWait Wait(std::uint32_t ms);
    // Gives up one obtain; false when the process does not own the mutex.
    bool Release();

    struct Shared;

private:
    explicit NamedMutex(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}
    std::shared_ptr<Shared> m_shared;
};

// A named block of shared memory, zero when its first holder creates it.
class NamedSharedMemory {
public:
    static std::unique_ptr<NamedSharedMemory> CreateOrOpen(const char* name, std::size_t size,
                                                           bool* existed);
    // Opens the block only when some holder has it; null (errno ENOENT) otherwise.
    static std::unique_ptr<NamedSharedMemory> OpenExisting(const char* name, std::size_t size);

    ~NamedSharedMemory();
    NamedSharedMemory(const NamedSharedMemory&) = delete;
    NamedSharedMemory& operator=(const NamedSharedMemory&) = delete;

    void* View() const { return m_view; }
    std::size_t Size() const { return m_size; }

private:
    static std::unique_ptr<NamedSharedMemory> Map(const char* name, std::size_t size, bool create,
                                                  bool* existed);
    NamedSharedMemory(int fd, void* view, std::size_t size) : m_fd(fd), m_view(view), m_size(size) {}
    int m_fd;
    void* m_view;
    std::size_t m_size;
};

}  // namespace pf
