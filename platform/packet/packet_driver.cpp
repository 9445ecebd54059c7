#include "platform/packet/packet_driver.h"

#include <linux/if_packet.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/packet/netns_guard.h"
#include "platform/packet/packet_wire.h"
#include "platform/packet/thread_priority.h"
#include "platform/services/local_endpoint.h"
#include "platform/services/service_manager.h"

namespace pf {

class PacketHandle {
public:
    int control = -1;  // the connection to the helper
    int port = -1;     // the data channel of an adapter; -1 for the control device
    int wake = -1;     // ends a PacketReadHere wait (an eventfd)
    std::uint8_t mac[6] = {};  // the adapter's address: the source of every frame sent
    std::uint64_t id = 0;
    std::mutex exchange;  // one control code at a time on the connection

    // Pending operations, first in first out; guarded by the completer's lock.
    PacketOverlapped* readHead = nullptr;
    PacketOverlapped* readTail = nullptr;
    PacketOverlapped* writeHead = nullptr;
    PacketOverlapped* writeTail = nullptr;
    std::uint32_t interest = 0;

    // Frames refused here, before they reached the helper: added to its send failures.
    std::atomic<std::uint32_t> refused{0};
};

namespace {

// Completes the operations that wait for a port: one thread for the process, waiting on all
// ports with pending operations at once.
class Completer {
public:
    static Completer& Get() {
        static Completer* completer = new Completer;  // lives as long as the process
        return *completer;
    }

    std::mutex lock;

    bool Register(PacketHandle* handle) {
        std::lock_guard<std::mutex> guard(lock);
        if (!Started()) return false;
        handle->id = ++m_nextId;
        epoll_event ev{};
        ev.events = 0;
        ev.data.u64 = handle->id;
        if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, handle->port, &ev) != 0) return false;
        m_handles[handle->id] = handle;
        return true;
    }

    void Unregister(PacketHandle* handle) {
        // The caller holds the lock.
        if (handle->id == 0) return;
        epoll_ctl(m_epoll, EPOLL_CTL_DEL, handle->port, nullptr);
        m_handles.erase(handle->id);
        handle->id = 0;
    }

    // The caller holds the lock.
    void UpdateInterest(PacketHandle* handle) {
        std::uint32_t wanted = 0;
        if (handle->readHead) wanted |= EPOLLIN;
        if (handle->writeHead) wanted |= EPOLLOUT;
        if (wanted == handle->interest || handle->id == 0) return;
        epoll_event ev{};
        ev.events = wanted;
        ev.data.u64 = handle->id;
        if (epoll_ctl(m_epoll, EPOLL_CTL_MOD, handle->port, &ev) == 0) handle->interest = wanted;
    }

private:
    Completer() {
        m_epoll = epoll_create1(EPOLL_CLOEXEC);
        if (m_epoll < 0) return;
        try {
            std::thread([this] { Run(); }).detach();
            m_started = true;
        } catch (...) {
        }
    }
    bool Started() const { return m_started; }

    void Run();

    int m_epoll = -1;
    bool m_started = false;
    std::uint64_t m_nextId = 0;
    std::unordered_map<std::uint64_t, PacketHandle*> m_handles;

public:
    PacketHandle* Find(std::uint64_t id) {
        auto it = m_handles.find(id);
        return it == m_handles.end() ? nullptr : it->second;
    }
};

void Finish(PacketOverlapped* op, int status, std::uint32_t bytes) {
    op->bytes.store(bytes, std::memory_order_relaxed);
    op->status.store(status, std::memory_order_release);
    op->handle = nullptr;
    op->next = nullptr;
    if (op->complete) op->complete(op, op->context);
}

void Append(PacketOverlapped*& head, PacketOverlapped*& tail, PacketOverlapped* op) {
    op->next = nullptr;
    if (tail)
        tail->next = op;
    else
        head = op;
    tail = op;
}

PacketOverlapped* PopFront(PacketOverlapped*& head, PacketOverlapped*& tail) {
    PacketOverlapped* op = head;
    if (op) {
        head = op->next;
        if (!head) tail = nullptr;
    }
    return op;
}

// One attempt at the operation in front; true when it finished (either way).
bool TryRead(PacketHandle* h, PacketOverlapped* op, int* error) {
    const ssize_t n = recv(h->port, op->buffer, op->length, MSG_DONTWAIT);
    if (n > 0) {
        *error = 0;
        op->bytes.store(static_cast<std::uint32_t>(n), std::memory_order_relaxed);
        return true;
    }
    if (n == 0) {
        // The helper closed the channel (no frame is empty): nothing comes any more.
        *error = EPIPE;
        return true;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
    *error = errno;
    return true;
}

bool TryWrite(PacketHandle* h, PacketOverlapped* op, int* error) {
    const ssize_t n = send(h->port, op->buffer, op->length, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
        *error = 0;
        op->bytes.store(static_cast<std::uint32_t>(n), std::memory_order_relaxed);
        return true;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS || errno == EINTR) return false;
    *error = errno;
    return true;
}

void Completer::Run() {
    // It carries the frames of the session's time-critical threads (where the right to do so
    // is had; otherwise it stays as it is).
    RaiseCurrentThreadPriority();
    // The process keeps this thread: its name tells it apart from the threads of its users.
    pthread_setname_np(pthread_self(), "mivpf-packets");
    epoll_event events[16];
    for (;;) {
        const int n = epoll_wait(m_epoll, events, 16, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        std::lock_guard<std::mutex> guard(lock);
        for (int i = 0; i < n; ++i) {
            PacketHandle* h = Find(events[i].data.u64);
            if (!h) continue;  // closed meanwhile
            int error = 0;
            while (h->readHead && TryRead(h, h->readHead, &error)) {
                PacketOverlapped* op = PopFront(h->readHead, h->readTail);
                Finish(op, error, error ? 0 : op->bytes.load(std::memory_order_relaxed));
            }
            while (h->writeHead && TryWrite(h, h->writeHead, &error)) {
                PacketOverlapped* op = PopFront(h->writeHead, h->writeTail);
                Finish(op, error, error ? 0 : op->bytes.load(std::memory_order_relaxed));
            }
            UpdateInterest(h);
        }
    }
}

bool ValidDriverName(const char* name) { return IsValidServiceName(name); }

PacketIo Submit(PacketHandle* handle, void* buffer, std::uint32_t length, PacketOverlapped* op,
                bool write) {
    if (!op) {
        errno = EINVAL;
        return PacketIo::Failed;
    }
    if (!handle || handle->port < 0 || !buffer) {
        op->status.store(EBADF);
        return PacketIo::Failed;
    }
    if (write) {
        // The helper sends only what the rule allows; what it would refuse fails here at once.
        const packetwire::FrameVerdict verdict =
            packetwire::CheckOutgoingFrame(static_cast<const std::uint8_t*>(buffer), length, handle->mac);
        if (verdict != packetwire::FrameVerdict::Send) {
            handle->refused.fetch_add(1, std::memory_order_relaxed);
            op->handle = nullptr;
            op->status.store(packetwire::FrameVerdictError(verdict), std::memory_order_release);
            return PacketIo::Failed;
        }
    }
    Completer& c = Completer::Get();
    std::lock_guard<std::mutex> guard(c.lock);
    op->buffer = buffer;
    op->length = length;
    op->write = write;
    op->handle = handle;
    op->bytes.store(0, std::memory_order_relaxed);
    PacketOverlapped*& head = write ? handle->writeHead : handle->readHead;
    PacketOverlapped*& tail = write ? handle->writeTail : handle->readTail;
    if (!head) {
        int error = 0;
        const bool finished = write ? TryWrite(handle, op, &error) : TryRead(handle, op, &error);
        if (finished) {
            if (error) {
                op->handle = nullptr;
                op->status.store(error, std::memory_order_release);
                return PacketIo::Failed;
            }
            Finish(op, 0, op->bytes.load(std::memory_order_relaxed));
            return PacketIo::Done;
        }
    }
    op->status.store(EINPROGRESS, std::memory_order_release);
    Append(head, tail, op);
    c.UpdateInterest(handle);
    return PacketIo::Pending;
}

// Cancels the pending operations of one direction; the caller holds the completer's lock.
void CancelList(PacketOverlapped*& head, PacketOverlapped*& tail) {
    while (PacketOverlapped* op = PopFront(head, tail)) Finish(op, ECANCELED, 0);
}

// Sends a control code to the helper and takes its answer.
int Exchange(PacketHandle* h, std::uint32_t code, const void* in, std::uint32_t inLength,
             void* out, std::uint32_t outCapacity, std::uint32_t* returned) {
    using namespace packetwire;
    if (inLength > kMaxIoData || (inLength && !in)) return EINVAL;
    if (outCapacity > kMaxIoData) outCapacity = kMaxIoData;
    if (outCapacity && !out) outCapacity = 0;
    unsigned char request[sizeof(IoRequest) + kMaxIoData];
    const IoRequest header{code, inLength, outCapacity};
    std::memcpy(request, &header, sizeof header);
    if (inLength) std::memcpy(request + sizeof header, in, inLength);
    unsigned char reply[sizeof(IoReply) + kMaxIoData];
    std::lock_guard<std::mutex> guard(h->exchange);
    if (!SendMessage(h->control, request, sizeof header + inLength)) return errno ? errno : EIO;
    const ssize_t n = ReceiveMessage(h->control, reply, sizeof reply, 10000);
    if (n < static_cast<ssize_t>(sizeof(IoReply))) return n == 0 ? EPIPE : (errno ? errno : EIO);
    IoReply answer;
    std::memcpy(&answer, reply, sizeof answer);
    const std::size_t carried = static_cast<std::size_t>(n) - sizeof answer;
    if (answer.returned > outCapacity || answer.returned != carried) return EPROTO;
    if (answer.status == 0 && answer.returned) std::memcpy(out, reply + sizeof answer, answer.returned);
    if (returned) *returned = answer.status == 0 ? answer.returned : 0;
    return answer.status;
}

}  // namespace

PacketHandle* PacketOpen(const char* driver, const char* adapter, int* error) {
    using namespace packetwire;
    int dummy;
    if (!error) error = &dummy;
    *error = 0;
    const bool isAdapter = adapter && *adapter;
    if (!ValidDriverName(driver) || (isAdapter && std::strlen(adapter) >= sizeof(OpenRequest{}.adapter))) {
        *error = EINVAL;
        return nullptr;
    }
    if (isAdapter && RawPortsRefusedHere()) {
        *error = EPERM;
        return nullptr;
    }
    const std::string scope = ServiceScope();
    if (scope.empty()) {
        *error = EACCES;
        return nullptr;
    }
    const int control = ConnectToEndpoint(ServiceDeviceEndpoint(scope, driver));
    if (control < 0) {
        *error = errno == ECONNREFUSED ? ENOENT : errno;
        return nullptr;
    }
    OpenRequest request{};
    request.magic = kOpenMagic;
    request.version = kVersion;
    if (isAdapter) std::memcpy(request.adapter, adapter, std::strlen(adapter));
    OpenReply reply{};
    int port = -1;
    if (!SendMessage(control, &request, sizeof request) ||
        ReceiveMessage(control, &reply, sizeof reply, 10000, &port) != static_cast<ssize_t>(sizeof reply)) {
        *error = errno ? errno : EIO;
        if (port >= 0) close(port);
        close(control);
        return nullptr;
    }
    if (reply.status != 0 || (isAdapter && port < 0)) {
        *error = reply.status != 0 ? reply.status : EPROTO;
        if (port >= 0) close(port);
        close(control);
        return nullptr;
    }
    if (!isAdapter && port >= 0) {
        close(port);
        port = -1;
    }
    if (port >= 0) {
        // The data channel: a message socket whose other end the helper holds.
        int domain = 0, type = 0;
        socklen_t size = sizeof domain;
        socklen_t typeSize = sizeof type;
        if (getsockopt(port, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0 || domain != AF_UNIX ||
            getsockopt(port, SOL_SOCKET, SO_TYPE, &type, &typeSize) != 0 || type != SOCK_SEQPACKET ||
            reply.maxFrame < packetwire::kMaxFrame) {
            close(port);
            close(control);
            *error = EPROTO;
            return nullptr;
        }
    }
    auto* handle = new (std::nothrow) PacketHandle;
    if (!handle) {
        if (port >= 0) close(port);
        close(control);
        *error = ENOMEM;
        return nullptr;
    }
    handle->control = control;
    handle->port = port;
    std::memcpy(handle->mac, reply.mac, sizeof handle->mac);
    if (port >= 0) {
        handle->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (handle->wake < 0) {
            *error = errno;
            PacketClose(handle);
            return nullptr;
        }
        if (!Completer::Get().Register(handle)) {
            PacketClose(handle);
            *error = EAGAIN;
            return nullptr;
        }
    }
    return handle;
}

void PacketClose(PacketHandle* handle) {
    if (!handle) return;
    if (handle->port >= 0) {
        Completer& c = Completer::Get();
        std::lock_guard<std::mutex> guard(c.lock);
        CancelList(handle->readHead, handle->readTail);
        CancelList(handle->writeHead, handle->writeTail);
        c.Unregister(handle);
        close(handle->port);
        handle->port = -1;
    }
    if (handle->control >= 0) close(handle->control);
    if (handle->wake >= 0) close(handle->wake);
    delete handle;
}

int PacketDeviceIoControl(PacketHandle* handle, std::uint32_t code, const void* in,
                          std::uint32_t inLength, void* out, std::uint32_t outCapacity,
                          std::uint32_t* returned) {
    if (returned) *returned = 0;
    if (!handle) return EBADF;
    if (handle->port >= 0) {
        // What concerns the frames of this process is answered here.
        switch (code) {
        case kPacketCancelReads: {
            Completer& c = Completer::Get();
            std::lock_guard<std::mutex> guard(c.lock);
            CancelList(handle->readHead, handle->readTail);
            c.UpdateInterest(handle);
            if (out && outCapacity >= inLength && in && inLength) std::memcpy(out, in, inLength);
            if (returned) *returned = (out && in) ? inLength : 0;
            return 0;
        }
        case kPacketGetStats:
        case kPacketResetStats: {
            // The helper counts what it moved for this instance; frames refused before they
            // reached it are added to its send failures.
            if (!out || outCapacity < kStatsBufferSize) return EINVAL;
            const std::uint32_t refused = code == kPacketResetStats ? handle->refused.exchange(0) : handle->refused.load();
            std::uint32_t got = 0;
            const int rc = Exchange(handle, code, in, inLength, out, outCapacity, &got);
            if (rc != 0) return rc;
            if (got < kStatsBufferSize) return EPROTO;
            if (returned) *returned = got;
            if (code == kPacketGetStats) {
                std::uint32_t failures;
                std::memcpy(&failures, static_cast<unsigned char*>(out) + 16, 4);
                failures += refused;
                std::memcpy(static_cast<unsigned char*>(out) + 16, &failures, 4);
            }
            return 0;
        }
        default:
            break;
        }
    }
    return Exchange(handle, code, in, inLength, out, outCapacity, returned);
}

int PacketHandleDescriptor(const PacketHandle* handle) { return handle ? handle->port : -1; }

bool PacketCancel(PacketHandle* handle, PacketOverlapped* operation) {
    if (!handle || !operation || handle->port < 0) return false;
    Completer& c = Completer::Get();
    std::lock_guard<std::mutex> guard(c.lock);
    if (operation->handle != handle) return false;
    for (int direction = 0; direction < 2; ++direction) {
        PacketOverlapped*& head = direction ? handle->writeHead : handle->readHead;
        PacketOverlapped*& tail = direction ? handle->writeTail : handle->readTail;
        PacketOverlapped* previous = nullptr;
        for (PacketOverlapped* op = head; op; previous = op, op = op->next) {
            if (op != operation) continue;
            if (previous)
                previous->next = op->next;
            else
                head = op->next;
            if (tail == op) tail = previous;
            Finish(op, ECANCELED, 0);
            c.UpdateInterest(handle);
            return true;
        }
    }
    return false;
}

PacketIo PacketReadHere(PacketHandle* handle, void* buffer, std::uint32_t length, PacketOverlapped* operation,
                        std::uint32_t timeoutMs) {
    if (!operation) {
        errno = EINVAL;
        return PacketIo::Failed;
    }
    if (!handle || handle->port < 0 || !buffer) {
        operation->status.store(EBADF);
        return PacketIo::Failed;
    }
    for (;;) {
        const ssize_t n = recv(handle->port, buffer, length, MSG_DONTWAIT);
        if (n > 0) {
            operation->bytes.store(static_cast<std::uint32_t>(n), std::memory_order_relaxed);
            operation->status.store(0, std::memory_order_release);
            return PacketIo::Done;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            operation->bytes.store(0, std::memory_order_relaxed);
            operation->status.store(n == 0 ? EPIPE : errno, std::memory_order_release);  // no frame is empty
            return PacketIo::Failed;
        }
        pollfd waits[2] = {{handle->port, POLLIN, 0}, {handle->wake, POLLIN, 0}};
        const int rc = poll(waits, 2, timeoutMs == kPacketWaitForever ? -1 : static_cast<int>(timeoutMs));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0 || (waits[1].revents & POLLIN)) {
            std::uint64_t count;
            while (read(handle->wake, &count, sizeof count) > 0) {
            }
            operation->status.store(EINPROGRESS, std::memory_order_release);
            return PacketIo::Pending;
        }
    }
}

void PacketWakeReader(PacketHandle* handle) {
    if (!handle || handle->wake < 0) return;
    const std::uint64_t one = 1;
    (void)!write(handle->wake, &one, sizeof one);
}

PacketIo PacketRead(PacketHandle* handle, void* buffer, std::uint32_t length,
                    PacketOverlapped* operation) {
    return Submit(handle, buffer, length, operation, false);
}

PacketIo PacketWrite(PacketHandle* handle, const void* frame, std::uint32_t length,
                     PacketOverlapped* operation) {
    return Submit(handle, const_cast<void*>(frame), length, operation, true);
}

}  // namespace pf
