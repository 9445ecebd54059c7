#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/ipc/mapping_guard.h"

// Kernel objects that two processes of one user share by name: blocks of shared memory,
// counting semaphores and presence names (a flag that exists while its holder lives). They
// stand in for the global file mappings, semaphores and events through which the connection
// service and its clients meet.
//
// Names are Windows kernel-object names; a leading "Global\" or "Local\" is dropped (a user's
// objects form one namespace). The objects are files in a private folder of the user,
// $ZUR_IPC_DIR, else $XDG_RUNTIME_DIR/vek-zur, else /tmp/vek-zur-<uid> or the user's own folder
// that stands in for it (platform/files/user_folder.h): created 0700, and a folder or file that
// is not the user's, or that others may reach, is refused. Every holder of memory or a
// semaphore marks its presence with an open-file-description lock; the last holder to go
// removes the file, and a file whose holders all crashed counts as absent (the next creator
// starts it afresh), so an object lives exactly as long as some process holds it. A presence
// name is a listening Unix socket named by a file of the folder (platform/ipc/folder_socket.h),
// so no other user can hold it or reach it; a probe learns the holder's process and user from
// the kernel and counts only a holder of the user's own or the administrator's. The folder is
// tidied away when the last of the user's processes that used it ends.
namespace pf::ipc {

std::string ObjectFolder();

// The file name part of a kernel-object name, or "" when the name cannot be one (empty, too
// long, a "/" or "\" left after the prefix, a leading ".").
std::string ObjectFileName(const std::string& name);

class SharedMemory {
public:
    // Creates the block (zero-filled, size bytes) or opens it when it exists; existed tells
    // which. An existing block keeps its own size. Null with errno on failure.
    static std::unique_ptr<SharedMemory> CreateOrOpen(const std::string& name, std::size_t size,
                                                      bool* existed);
    // Why an open failed: no such block (or one that may not be used), or a block that exists
    // but cannot be mapped.
    enum class OpenFailure { None, NoBlock, NoView };
    // Opens an existing block and maps all of it. Null with errno ENOENT when nobody holds it;
    // failure, when given, tells the two cases apart.
    static std::unique_ptr<SharedMemory> Open(const std::string& name, OpenFailure* failure = nullptr);
    static bool Exists(const std::string& name);

    ~SharedMemory();
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    void* View() const { return m_view; }
    std::size_t Size() const { return m_size; }
    // True once the block's file was shrunk under the mapping and a lost page was touched:
    // the view then holds zeros (mapping_guard.h) instead of ending the process.
    bool Broken() const { return m_guard && m_guard->Broken(); }

private:
    friend class Semaphore;
    SharedMemory(int fd, std::string path, void* view, std::size_t size)
        : m_fd(fd), m_path(std::move(path)), m_view(view), m_size(size),
          m_guard(std::make_unique<MappingGuard>(view, size)) {}
    int m_fd;
    std::string m_path;
    void* m_view;
    std::size_t m_size;
    std::unique_ptr<MappingGuard> m_guard;  // released before the view is unmapped
};

enum class SemaphoreWait { Taken, TimedOut, Failed };

class Semaphore {
public:
    // Creates the semaphore with the initial count or opens the existing one.
    static std::unique_ptr<Semaphore> CreateOrOpen(const std::string& name, std::int32_t initial,
                                                   std::int32_t maximum, bool* existed = nullptr);
    static std::unique_ptr<Semaphore> Open(const std::string& name);
    static bool Exists(const std::string& name);

    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Waits up to ms milliseconds (0xFFFFFFFF: without limit) and takes one count.
    SemaphoreWait Wait(std::uint32_t ms);
    // Adds count; refused when the count would pass the maximum.
    bool Post(std::int32_t count);
    std::int32_t Value() const;
    // True once its file was shrunk under it (see SharedMemory::Broken).
    bool Broken() const { return m_memory->Broken(); }

    struct Layout;

private:
    Semaphore(std::unique_ptr<SharedMemory> memory);
    std::unique_ptr<SharedMemory> m_memory;
    Layout* m_layout;
};

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
};

class Presence {
public:
    // Holds the name; null when another process (or this one) holds it already (existed set)
    // or on failure (errno).
    static std::unique_ptr<Presence> Hold(const std::string& name, bool* existed = nullptr);
    // True when a process of this user (or root) holds the name; the holder's credentials go
    // to *peer (pid 0 and uid -1 when nobody holds it).
    static bool Probe(const std::string& name, PeerCredentials* peer = nullptr);

    ~Presence();
    Presence(const Presence&) = delete;
    Presence& operator=(const Presence&) = delete;

    struct State;

private:
    explicit Presence(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    std::shared_ptr<State> m_state;
};

}  // namespace pf::ipc
