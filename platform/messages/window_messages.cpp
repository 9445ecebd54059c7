/*
 * Gives a user's processes two things over the named-objects folder: message numbers that agree
 * for equal names, and windows that take synchronous messages from other threads and processes.
 * The numbers are slots of a shared table, guarded by a lock between processes. A window is a
 * listening socket with a service thread, which decodes each incoming frame and posts a task to
 * the queue of the thread that created the window. The procedure runs when that thread pumps its
 * queue, and the result travels back over the connection the message came on. An owner that does
 * not pump therefore leaves its senders waiting, while a send from the owner itself skips the
 * socket and calls the procedure directly.
 */
#include "platform/messages/window_messages.h"

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/ipc/folder_socket.h"
#include "platform/kernel/waitable.h"
#include "platform/messages/message_queue.h"
#include "platform/named/named_objects.h"
#include "platform/services/local_endpoint.h"

namespace pf::win {
namespace {

// --- registered messages -------------------------------------------------------------------

constexpr std::uint32_t kFirstRegistered = 0xC000;
constexpr std::size_t kNameSlots = 1024;  // 0xC000..0xC3FF
// Includes the terminator, so the longest name that fits has 255 bytes.
constexpr std::size_t kNameSize = 256;

// Shared between processes as raw memory of 1024 * 256 = 262144 bytes, so all who map it must
// agree on both sizes. A slot whose first byte is zero is free.
struct NameTable {
    char names[kNameSlots][kNameSize];
};

struct Registrations {
    // Guards the two pointers and keeps this process's threads apart; tableLock does the same
    // between processes and is taken second.
    std::mutex lock;
    // Kept for the life of the process: the numbers stay as long as a holder lives.
    std::unique_ptr<NamedSharedMemory> table;
    std::unique_ptr<NamedMutex> tableLock;
};

Registrations& TheRegistrations() {
    static Registrations* r = new Registrations;  // never destroyed: threads may register at exit
    return *r;
}

// --- frames --------------------------------------------------------------------------------

constexpr std::uint32_t kFrameMagic = 0x314D574D;  // "MWM1"
constexpr std::uint32_t kReplyMagic = 0x31524D57;  // "WMR1"
// Layout by offset: 0 magic, 4 message number, 8 wParam, 16 lParam, 24 text length, 28 zero. The
// text follows without a terminator, so "hello" makes a frame of 32 + 5 = 37 bytes.
constexpr std::size_t kFrameHeader = 32;
// Magic at 0, zeros at 4, the result at 8. A reply does not say which message it answers, so sends
// over one connection have to go one at a time.
constexpr std::size_t kReplySize = 16;

// These four copy bytewise because the address need not be aligned. The byte order is the
// machine's own, which suffices as both ends run on it.
void Put32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }
void Put64(std::uint8_t* p, std::uint64_t v) { std::memcpy(p, &v, 8); }
std::uint32_t Get32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
std::uint64_t Get64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// A window is a socket named by a file of the named-objects folder (platform/named), as the
// registered message numbers are a table there: only the user's own processes (and root) can
// reach the folder, so no other user can take a window's name or send to it, and a process of
// another session (another named-objects folder) neither finds the windows nor gets numbers of
// a table it does not share.
std::string EndpointFile(const std::string& className, int n) {
    // Window::Create and FindWindow must both build the name here, or a window would not be found;
    // the first window of class "Foo" is built from "Foo#0".
    return pf::ipc::SocketFileName(className + "#" + std::to_string(n), ".window");
}

bool ValidClassName(const char* className) {
    if (!className || !*className) return false;
    return std::strlen(className) <= 64;
}

// Shared by the service thread's list and the tasks waiting for the owner. The descriptor closes
// with the last of them, so a task can still answer after the list has let go.
struct Connection {
    explicit Connection(int f) : fd(f) {}
    ~Connection() {
        if (fd >= 0) close(fd);
    }
    int fd;
};

// A negative result survives the unsigned field: -1 travels as all bits set and is cast back to
// -1. The call names pf:: because the SendMessage of this namespace would hide the socket one.
bool SendReply(int fd, std::intptr_t result) {
    std::uint8_t reply[kReplySize] = {};
    Put32(reply, kReplyMagic);
    Put64(reply + 8, static_cast<std::uint64_t>(result));
    return pf::SendMessage(fd, reply, sizeof reply);
}

}  // namespace

// Equal names, upper and lower case alike, give the same number in every process that shares the
// table: the third distinct name lands in slot 2 and gets 0xC002. Returns 0 for a null, empty or
// overlong name, when the table or its lock cannot be had, and when the table is full.
std::uint32_t RegisterWindowMessage(const char* name) {
    if (!name || !*name || std::strlen(name) >= kNameSize) return 0;
    Registrations& r = TheRegistrations();
    std::lock_guard<std::mutex> guard(r.lock);
    if (!r.table) {
        bool existed = false;
        r.tableLock = NamedMutex::CreateOrOpen("pf-window-message-names.lock", &existed);
        r.table = NamedSharedMemory::CreateOrOpen("pf-window-message-names", sizeof(NameTable), &existed);
        // Both or neither are kept, so a failed opening is tried afresh by the next call.
        if (!r.table || !r.tableLock) {
            r.table.reset();
            r.tableLock.reset();
            return 0;
        }
    }
    const MutexWait w = r.tableLock->Wait(10000);
    // Abandoned counts as holding the lock too, and is released below like Obtained.
    if (w != MutexWait::Obtained && w != MutexWait::Abandoned) return 0;
    auto* table = static_cast<NameTable*>(r.table->View());
    std::uint32_t number = 0;
    std::size_t freeSlot = kNameSlots;
    // Names are added in order and never removed: the first empty slot ends the table.
    for (std::size_t i = 0; i < kNameSlots; ++i) {
        // The lengths are compared as well, since a slot filled to its last byte has no
        // terminator: it measures 256 and can never equal a name of at most 255.
        char* slot = table->names[i];
        if (slot[0] == '\0') {
            freeSlot = i;
            break;
        }
        // A slot written by another process is read within its bounds only.
        if (strncasecmp(slot, name, kNameSize - 1) == 0 && strnlen(slot, kNameSize) == std::strlen(name)) {
            number = kFirstRegistered + static_cast<std::uint32_t>(i);
            break;
        }
    }
    // Still under the lock between processes, so two of them cannot claim the same slot for
    // different names.
    if (number == 0 && freeSlot != kNameSlots) {
        std::memcpy(table->names[freeSlot], name, std::strlen(name) + 1);
        number = kFirstRegistered + static_cast<std::uint32_t>(freeSlot);
    }
    r.tableLock->Release();
    return number;
}

// Returns the frame's length, or 0 with the buffer untouched when the text is too long or the
// buffer too small.
std::size_t EncodeMessageFrame(const Message& message, std::uint8_t* buffer, std::size_t capacity) {
    const std::size_t textLength = message.text.size();
    if (textLength > kMaxMessageText || capacity < kFrameHeader + textLength) return 0;
    // Also clears bytes 28 to 31, which the decoder insists are zero.
    std::memset(buffer, 0, kFrameHeader);
    Put32(buffer, kFrameMagic);
    Put32(buffer + 4, message.message);
    Put64(buffer + 8, message.wParam);
    Put64(buffer + 16, static_cast<std::uint64_t>(message.lParam));
    Put32(buffer + 24, static_cast<std::uint32_t>(textLength));
    if (textLength) std::memcpy(buffer + kFrameHeader, message.text.data(), textLength);
    return kFrameHeader + textLength;
}

// Leaves *message as it was when it returns false. The size is tested before the header is
// subtracted from it, which would otherwise wrap around.
bool DecodeMessageFrame(const std::uint8_t* data, std::size_t size, Message* message) {
    if (!data || size < kFrameHeader || Get32(data) != kFrameMagic) return false;
    const std::uint32_t textLength = Get32(data + 24);
    // The length must match exactly: with a stated length of 5, 37 bytes pass while 36 or 38 do
    // not.
    if (textLength > kMaxMessageText || textLength != size - kFrameHeader || Get32(data + 28) != 0) return false;
    message->message = Get32(data + 4);
    message->wParam = static_cast<std::uintptr_t>(Get64(data + 8));
    message->lParam = static_cast<std::intptr_t>(Get64(data + 16));
    message->text.assign(reinterpret_cast<const char*>(data + kFrameHeader), textLength);
    return true;
}

// --- windows -------------------------------------------------------------------------------

struct Window::State {
    std::string className;
    std::string endpoint;
    WindowProcedure procedure;
    // The thread that called Create; the procedure runs on no other.
    ThreadId owner = 0;
    pf::ipc::FolderSocket socket;
    // An eventfd that ~Window writes to, to wake the service thread out of its poll.
    int stopFd = -1;
    std::thread service;
    std::shared_ptr<Event> queued;
    std::atomic<bool> destroyed{false};

    // Cleans up after a Create that failed halfway, too. In a window that lived, ~Window has
    // closed the socket before.
    ~State() {
        pf::ipc::CloseFolderSocket(&socket);
        if (stopFd >= 0) close(stopFd);
    }

    // Runs on the owner thread.
    std::intptr_t Handle(const Message& message) {
        // A message queued before the window went gets 0 instead of reaching the procedure.
        if (destroyed.load() || !procedure) return 0;
        return procedure(message);
    }
};

namespace {

// Windows of this process by endpoint, so that a thread sending to its own window calls the
// procedure at once instead of waiting for itself.
struct LocalWindows {
    std::mutex lock;
    // Weak, so that an entry does not keep a window's state alive.
    std::map<std::string, std::weak_ptr<Window::State>> byEndpoint;
};

LocalWindows& TheLocalWindows() {
    static LocalWindows* w = new LocalWindows;
    return *w;
}

// Runs on the service thread and never calls the procedure, only posts to the owner. In fds, entry
// 0 is the stop signal, entry 1 the listening socket, and entry i from 2 on belongs to
// connections[i - 2].
void Serve(const std::shared_ptr<Window::State>& state) {
    std::vector<std::shared_ptr<Connection>> connections;
    // One byte more than the largest frame, so that an overlong one shows by its size and is
    // refused by the decoder instead of passing as a full one.
    std::vector<std::uint8_t> buffer(kFrameHeader + kMaxMessageText + 1);
    for (;;) {
        std::vector<pollfd> fds;
        fds.push_back({state->stopFd, POLLIN, 0});
        fds.push_back({state->socket.fd, POLLIN, 0});
        for (const auto& c : connections) fds.push_back({c->fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents) return;
        if (fds[1].revents & POLLIN) {
            const int fd = AcceptFromEndpoint(state->socket.fd);
            // The new connection has no entry in fds yet; the loop below is bounded by fds and
            // leaves it to the next round.
            if (fd >= 0) connections.push_back(std::make_shared<Connection>(fd));
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            std::shared_ptr<Connection> connection = connections[i - 2];
            const ssize_t n = ReceiveMessage(connection->fd, buffer.data(), buffer.size(), 0);
            Message message;
            if (n <= 0 || !DecodeMessageFrame(buffer.data(), static_cast<std::size_t>(n), &message)) {
                // Hung up, or spoke something that is not a message: the connection ends.
                connections[i - 2].reset();
                continue;
            }
            // A waiting task must not keep the window alive; if the window is gone by then, the
            // task answers 0. While the task runs, its lock holds the state, even if the procedure
            // destroys the window.
            std::weak_ptr<Window::State> weak = state;
            const bool posted = PostThreadTask(state->owner, [weak, connection, message]() {
                std::intptr_t result = 0;
                if (auto s = weak.lock()) result = s->Handle(message);
                SendReply(connection->fd, result);
            });
            if (posted) {
                // Set after the post, so that an owner woken by it finds the task in its queue.
                state->queued->Set();
            } else {
                SendReply(connection->fd, 0);  // the owner has ended
            }
        }
        // Ended connections are removed only now, as erasing them inside the loop would shift the
        // indexes that pair them with fds.
        std::erase_if(connections, [](const std::shared_ptr<Connection>& c) { return !c; });
    }
}

}  // namespace

// The calling thread becomes the owner. Takes the first free number of the class, so a second
// "Foo" window becomes "Foo#1"; EADDRINUSE moves on to the next number, and any other error ends
// the attempt.
std::unique_ptr<Window> Window::Create(const char* className, WindowProcedure procedure) {
    if (!ValidClassName(className)) {
        errno = EINVAL;
        return nullptr;
    }
    auto state = std::make_shared<State>();
    state->className = className;
    state->procedure = std::move(procedure);
    state->owner = CurrentThreadId();
    state->queued = Event::Create(false);
    state->stopFd = eventfd(0, EFD_CLOEXEC);
    if (!state->queued || state->stopFd < 0) return nullptr;
    const std::string path = UsableNamedObjectsDirectory();
    if (path.empty()) return nullptr;
    const int folder = pf::ipc::OpenSocketFolder(path);
    if (folder < 0) return nullptr;
    for (int n = 0; n < kMaxWindowsPerClass && state->socket.fd < 0; ++n) {
        const std::string file = EndpointFile(state->className, n);
        if (pf::ipc::ListenInFolder(folder, file, SOCK_SEQPACKET, 16, &state->socket)) {
            state->endpoint = path + "/" + file;
        } else if (errno != EADDRINUSE) {
            // close may overwrite errno, which the caller is to get from the failed listen.
            const int e = errno;
            close(folder);
            errno = e;
            return nullptr;
        }
    }
    close(folder);
    if (state->socket.fd < 0) {
        // Every number up to kMaxWindowsPerClass is in use.
        errno = EMFILE;
        return nullptr;
    }
    {
        LocalWindows& local = TheLocalWindows();
        std::lock_guard<std::mutex> guard(local.lock);
        local.byEndpoint[state->endpoint] = state;
    }
    // Started last, because the thread reads the socket and stopFd without a lock. It holds its
    // own reference to the state until Serve returns.
    state->service = std::thread(&Serve, state);
    return std::unique_ptr<Window>(new Window(state));
}

// The order matters: the window first leaves the map, so that no new WindowRef picks it up as
// local, then tasks still waiting are turned into answers of 0. The socket is closed only after
// the join, because the service thread polls its descriptor until then.
Window::~Window() {
    {
        LocalWindows& local = TheLocalWindows();
        std::lock_guard<std::mutex> guard(local.lock);
        local.byEndpoint.erase(m_state->endpoint);
    }
    m_state->destroyed.store(true);
    const std::uint64_t one = 1;
    if (write(m_state->stopFd, &one, sizeof one) < 0) {
        // The service thread then ends with its poll failing; nothing else to do.
    }
    if (m_state->service.joinable()) m_state->service.join();
    pf::ipc::CloseFolderSocket(&m_state->socket);
}

ThreadId Window::Owner() const { return m_state->owner; }

// Only waits; the message is handled when the owner pumps its queue afterwards.
bool Window::WaitForMessage(std::uint32_t ms) { return m_state->queued->Wait(ms) == WaitStatus::Signalled; }

struct WindowRef::Target {
    int fd = -1;
    // Set when the window is in this process. The socket is connected even then, for sends from
    // threads other than the owner.
    std::weak_ptr<Window::State> local;
    ~Target() {
        if (fd >= 0) close(fd);
    }
};

WindowRef::WindowRef(std::unique_ptr<Target> target) : m_target(std::move(target)) {}
// Defaulted here, where Target is complete, as unique_ptr needs that to delete it.
WindowRef::~WindowRef() = default;

std::unique_ptr<WindowRef> FindWindow(const char* className) {
    if (!ValidClassName(className)) return nullptr;
    const std::string path = NamedObjectsDirectory();
    const int folder = pf::ipc::OpenSocketFolder(path);
    if (folder < 0) return nullptr;
    for (int n = 0; n < kMaxWindowsPerClass; ++n) {
        const std::string file = EndpointFile(className, n);
        const int fd = pf::ipc::ConnectInFolder(folder, file, SOCK_SEQPACKET);
        // A number without a listener does not end the search: when "Foo#0" has been closed,
        // "Foo#1" may still be there.
        if (fd < 0) continue;
        if (!PeerIsTrusted(fd)) {
            close(fd);
            continue;
        }
        // Must be spelled as Create spells it, since the map is searched by this text.
        const std::string endpoint = path + "/" + file;
        auto target = std::make_unique<WindowRef::Target>();
        target->fd = fd;
        {
            LocalWindows& local = TheLocalWindows();
            std::lock_guard<std::mutex> guard(local.lock);
            auto it = local.byEndpoint.find(endpoint);
            if (it != local.byEndpoint.end()) target->local = it->second;
        }
        close(folder);
        return std::unique_ptr<WindowRef>(new WindowRef(std::move(target)));
    }
    close(folder);
    return nullptr;
}

// Returns once the answer is there. False, with *result untouched, when the message could not be
// encoded or sent or no proper reply came.
bool SendMessage(WindowRef& window, const Message& message, std::intptr_t* result) {
    WindowRef::Target& target = *window.m_target;
    // Over the socket the owner would wait for a task in its own queue, which it cannot run while
    // it waits. Holding the state in local keeps it alive through the call.
    if (auto local = target.local.lock(); local && local->owner == CurrentThreadId()) {
        const std::intptr_t r = local->Handle(message);
        if (result) *result = r;
        return true;
    }
    std::vector<std::uint8_t> frame(kFrameHeader + message.text.size());
    const std::size_t length = EncodeMessageFrame(message, frame.data(), frame.size());
    if (length == 0 || !pf::SendMessage(target.fd, frame.data(), length)) return false;
    // The spare byte makes a reply that is too long differ in size from a proper one.
    std::uint8_t reply[kReplySize + 1];
    const ssize_t n = ReceiveMessage(target.fd, reply, sizeof reply, -1);
    if (n != static_cast<ssize_t>(kReplySize) || Get32(reply) != kReplyMagic) return false;
    if (result) *result = static_cast<std::intptr_t>(Get64(reply + 8));
    return true;
}

}  // namespace pf::win
