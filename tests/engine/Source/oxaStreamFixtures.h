#pragma once
// Fixtures of the tests of the boxes above a socket box (TFEP information, FLAP, SOCKS): plain
// sockets of the test's own peers, a recording user callback with waits, a pass-through box
// that records how the stream was cut, and a scripted box below that answers each write.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "oxaBox.h"
#include "oxaConduit.h"
#include "oxaPendingData.h"

namespace streamtest {

inline std::uint32_t Ip(const char* dotted) {
    in_addr address{};
    inet_pton(AF_INET, dotted, &address);
    return address.s_addr;
}

inline std::string Bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

inline std::string Hex(const std::string& bytes) {
    std::string out;
    char two[4];
    for (unsigned char c : bytes) {
        std::snprintf(two, sizeof two, "%02X ", c);
        out += two;
    }
    if (!out.empty()) out.pop_back();
    return out;
}

// A thread that is joined however the test leaves its scope.
class Joining {
public:
    explicit Joining(std::function<void()> body) : m_thread(std::move(body)) {}
    ~Joining() { Join(); }
    void Join() {
        if (m_thread.joinable()) m_thread.join();
    }

private:
    std::thread m_thread;
};

// A socket of a test's peer, made in the calling thread's network namespace.
class PeerSocket {
public:
    PeerSocket() = default;
    explicit PeerSocket(int fd) : m_fd(fd) {}
    PeerSocket(int type, const char* address, std::uint16_t port) {
        m_fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = Ip(address);
        a.sin_port = htons(port);
        m_ok = ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (type == SOCK_STREAM) m_ok = m_ok && ::listen(m_fd, 8) == 0;
    }
    PeerSocket(PeerSocket&& other) noexcept : m_fd(other.m_fd), m_ok(other.m_ok) { other.m_fd = -1; }
    PeerSocket& operator=(PeerSocket&& other) noexcept {
        if (this != &other) {
            Close();
            m_fd = other.m_fd;
            m_ok = other.m_ok;
            other.m_fd = -1;
        }
        return *this;
    }
    ~PeerSocket() { Close(); }

    bool Ok() const { return m_ok && m_fd >= 0; }
    int Fd() const { return m_fd; }
    void Close() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

    // A connection that arrived, with Nagle off so that each send is a segment of its own.
    PeerSocket Accept(int timeoutMs) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return PeerSocket();
        const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        const int one = 1;
        if (fd >= 0) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        PeerSocket accepted(fd);
        accepted.m_ok = fd >= 0;
        return accepted;
    }
    bool Send(const std::string& data) {
        std::size_t sent = 0;
        while (sent < data.size()) {
            const ssize_t n = ::send(m_fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Exactly n bytes of a stream, unless the time passes or the stream ends first.
    bool ReadExact(std::size_t n, std::string* out, int timeoutMs) {
        out->clear();
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        char buffer[65536];
        while (out->size() < n) {
            const int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            pollfd p{m_fd, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, left) <= 0) return false;
            const std::size_t want = std::min(sizeof buffer, n - out->size());
            const ssize_t got = ::recv(m_fd, buffer, want, 0);
            if (got <= 0) return false;
            out->append(buffer, static_cast<std::size_t>(got));
        }
        return true;
    }
    // Everything until the other side closes (true) or the time passes (false).
    bool ReadToEnd(std::string* out, int timeoutMs) {
        out->clear();
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        char buffer[4096];
        for (;;) {
            const int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            pollfd p{m_fd, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, left) <= 0) return false;
            const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (got < 0) return false;
            if (got == 0) return true;
            out->append(buffer, static_cast<std::size_t>(got));
        }
    }
    // One datagram and who sent it.
    bool ReceiveFrom(sockaddr_in* from, std::string* data, int timeoutMs) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return false;
        char buffer[2048];
        socklen_t size = sizeof *from;
        const ssize_t n = ::recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(from), &size);
        if (n < 0) return false;
        data->assign(buffer, static_cast<std::size_t>(n));
        return true;
    }
    void SendTo(const sockaddr_in& to, const std::string& data) {
        ::sendto(m_fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

private:
    int m_fd = -1;
    bool m_ok = false;
};

// Connects to a port in the calling thread's namespace once something listens there.
inline bool WaitForListener(const char* address, std::uint16_t port, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = Ip(address);
        a.sin_port = htons(port);
        const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (connected) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// What reaches a conduit's user, with waits for what a test expects.
class Reports {
public:
    struct Entry {
        OXABox* box;
        OXAResult result;
        OxaInt parameter;
    };

    static void Callback(OXAConduit*, OXABox* box, std::uint32_t, OXAResult result, OxaInt parameter, OxaInt refCon) {
        auto* self = reinterpret_cast<Reports*>(refCon);
        std::lock_guard<std::mutex> lock(self->m_lock);
        self->m_entries.push_back({box, result, parameter});
        self->m_changed.notify_all();
    }
    void Attach(OXAConduit& conduit) {
        conduit.SetProperty(OXAProperty_ConduitRefCon, reinterpret_cast<OxaInt>(this));
        conduit.SetProperty(OXAProperty_ConduitCallback, reinterpret_cast<OxaInt>(&Reports::Callback));
    }
    std::size_t Count(OXAResult result) {
        std::lock_guard<std::mutex> lock(m_lock);
        std::size_t n = 0;
        for (const Entry& e : m_entries) n += e.result == result;
        return n;
    }
    std::size_t Count(OXAResult result, OxaInt parameter) {
        std::lock_guard<std::mutex> lock(m_lock);
        return CountLocked(result, parameter);
    }
    // Waits until `count` reports of the result (with the parameter) have come.
    bool WaitFor(OXAResult result, OxaInt parameter, std::size_t count, int timeoutMs) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [&] { return CountLocked(result, parameter) >= count; });
    }
    bool WaitForAny(OXAResult result, std::size_t count, int timeoutMs) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            std::size_t n = 0;
            for (const Entry& e : m_entries) n += e.result == result;
            return n >= count;
        });
    }
    // The progress values of one box, in order.
    std::vector<OxaInt> Progress(const OXABox* box) {
        std::lock_guard<std::mutex> lock(m_lock);
        std::vector<OxaInt> out;
        for (const Entry& e : m_entries)
            if (e.box == box && e.result == OXAResult_ProgressIndication &&
                e.parameter != OXAProgress_ConduitBoxStateChanged)
                out.push_back(e.parameter);
        return out;
    }
    std::vector<Entry> Entries() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_entries;
    }

private:
    std::size_t CountLocked(OXAResult result, OxaInt parameter) {
        std::size_t n = 0;
        for (const Entry& e : m_entries) n += e.result == result && e.parameter == parameter;
        return n;
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Entry> m_entries;
};

// Reads everything the conduit has queued, in order.
inline std::string DrainConduit(OXAConduit& conduit) {
    std::string all;
    std::vector<char> buffer(70000);
    for (;;) {
        std::uint32_t length = static_cast<std::uint32_t>(buffer.size());
        if (conduit.Read(buffer.data(), length) != OXAResult_NoError) break;
        all.append(buffer.data(), length);
    }
    return all;
}

// A box that lets everything pass and records the sizes of the pieces that the box below
// announces, so that a test knows how its peer's bytes were cut on the way in.
class ChunkTap : public OXABox {
public:
    ChunkTap() : OXABox(0x0420F800u, nullptr) {}
    OXAResult Open() override {
        SetState(OXAObjectState_Open, false);
        return OXAResult_NoError;
    }
    OXAResult Close() override {
        SetState(OXAObjectState_Closed, false);
        return OXAResult_NoError;
    }
    OXAResult Write(const void* buffer, std::uint32_t length) override {
        return GetConduit()->WriteNext(this, buffer, length);
    }
    OXAResult Notification(OXAConduit*, OXABox*, std::uint32_t, OXAResult result, OxaInt parameter) override {
        if (result == OXAResult_IncomingDataAvailable) {
            std::lock_guard<std::mutex> lock(m_lock);
            m_chunks.push_back(static_cast<std::uint32_t>(parameter));
            m_total += static_cast<std::uint32_t>(parameter);
            m_changed.notify_all();
        }
        return OXAResult_NoError;
    }
    // Waits until the box below has announced `bytes` bytes in all.
    bool WaitForBytes(std::uint64_t bytes, int timeoutMs) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_total >= bytes; });
    }
    std::vector<std::uint32_t> Chunks() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_chunks;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::uint32_t> m_chunks;
    std::uint64_t m_total = 0;
};

// A bottom box in place of a connection: it records what is written and answers each write
// with the next scripted reply, cut into the pieces given, on the writing thread.
class ScriptedBelow : public OXABox {
public:
    ScriptedBelow() : OXABox(0x0420F900u, nullptr) {}
    OXAResult Open() override {
        SetState(OXAObjectState_Open, false);
        return OXAResult_NoError;
    }
    OXAResult Close() override {
        SetState(OXAObjectState_Closed, false);
        return OXAResult_NoError;
    }
    OXAResult Write(const void* buffer, std::uint32_t length) override {
        std::vector<std::string> reply;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_writes.emplace_back(static_cast<const char*>(buffer), length);
            if (!m_replies.empty()) {
                reply = std::move(m_replies.front());
                m_replies.pop_front();
            }
        }
        for (const std::string& piece : reply) Deliver(piece);
        return OXAResult_NoError;
    }
    OXAResult Read(void* buffer, std::uint32_t& length) override {
        const void* data = nullptr;
        std::uint32_t size = 0;
        if (!m_pending.Get(&data, &size)) {
            length = 0;
            return OXAResult_NoObjectsAvailable;
        }
        if (size > length) {
            length = size;
            return OXAResult_OutOfMemory;
        }
        std::memcpy(buffer, data, size);
        length = size;
        m_pending.Clear();
        return OXAResult_NoError;
    }
    // Hands bytes upward as the box below a stream box would.
    void Deliver(const std::string& bytes) {
        m_pending.Set(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
        Notify(0, OXAResult_IncomingDataAvailable, static_cast<OxaInt>(bytes.size()), true);
        m_pending.Clear();
    }
    // The next write is answered with these pieces.
    void Answer(std::vector<std::string> pieces) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_replies.push_back(std::move(pieces));
    }
    std::vector<std::string> Writes() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_writes;
    }

private:
    std::mutex m_lock;
    std::vector<std::string> m_writes;
    std::deque<std::vector<std::string>> m_replies;
    OXAPendingData m_pending;
};

// The bytes cut into pieces of one byte each.
inline std::vector<std::string> OneBytePieces(const std::string& bytes) {
    std::vector<std::string> pieces;
    for (char c : bytes) pieces.emplace_back(1, c);
    return pieces;
}

}  // namespace streamtest
