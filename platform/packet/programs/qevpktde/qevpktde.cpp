// The PPPoE packet driver's privileged helper. Started as a service (see
// platform/services/service_manager.h), it answers the driver's control codes on the device
// endpoint "QEVPKTDE" of its network namespace and moves its clients' frames.
//
// It needs CAP_NET_RAW and nothing else: root, or `setcap cap_net_raw+ep qevpktde`. It serves
// only its own user (and root), opens ports only on Ethernet interfaces of its namespace, and
// never in the machine's own namespace while the test guard is armed.
//
// The raw ports stay here. A client that opens an adapter gets a data channel (one end of a
// socket pair): the frames it writes into it are checked one by one and only PPPoE frames of a
// host, from the adapter's own address, go out on that adapter; the PPPoE frames addressed to
// the adapter come back through it. Frames move in batches. Nothing here waits for a client:
// every socket is non-blocking, answers a client leaves unread are queued up to a limit, and a
// client past it is dropped. Raw ports are kept for a while after their last user and closed
// on a thread of their own, since closing one takes the kernel many milliseconds.
#include <fcntl.h>
#include <net/if.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/if_packet.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "adapters.h"
#include "platform/packet/helper_protocol.h"
#include "platform/packet/netns_guard.h"
#include "platform/packet/packet_wire.h"
#include "platform/packet/thread_priority.h"
#include "platform/services/local_endpoint.h"
#include "platform/services/service_host.h"
#include "ports.h"

namespace {

using namespace pf::packetwire;
namespace ph = pf::packethelper;

constexpr std::size_t kMaxClients = 64;
constexpr int kIdleExitMs = 60000;     // a helper nobody uses goes away on its own
constexpr int kStopGraceMs = 1000;     // after a stop, or the end of the last program that held it:
                                       // how long it stays for a user who comes back
constexpr int kPortLingerMs = 5000;    // a raw port without users waits this long for the next one
constexpr int kDrainMs = 5000;         // a client that left: how long what it wrote may take to go out
constexpr std::size_t kMaxQueuedReplies = 8;  // answers a client leaves unread, beyond its socket
constexpr unsigned kBatch = 32;        // frames moved per system call
constexpr int kBatchesPerTurn = 4;     // then the other clients' turn
constexpr char kDeviceName[] = "QEVPKTDE";

long long NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool SetNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Closes raw ports away from the loop: the kernel waits for its readers to let go of a closed
// packet socket, which takes 9-30 ms each.
class Closer {
public:
    Closer() {
        std::thread([this] { Run(); }).detach();  // ends with the process
    }
    void Close(int fd) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_fds.push_back(fd);
        m_ready.notify_one();
    }

private:
    void Run() {
        for (;;) {
            int fd;
            {
                std::unique_lock<std::mutex> lock(m_lock);
                m_ready.wait(lock, [this] { return !m_fds.empty(); });
                fd = m_fds.front();
                m_fds.pop_front();
            }
            close(fd);
        }
    }
    std::mutex m_lock;
    std::condition_variable m_ready;
    std::deque<int> m_fds;
};

struct Instance;

// An adapter's raw port, shared by all instances open on it.
struct Port {
    int fd = -1;
    int ifindex = 0;
    std::string name;
    std::uint8_t mac[6] = {};
    std::vector<Instance*> users;
    std::vector<Instance*> waiting;  // instances with frames the port had no room for
    long long idleSince = 0;         // when the last user left
};

struct QueuedReply {
    std::vector<unsigned char> bytes;
    int fd = -1;
    bool closeAfter = false;
};

// A frame read from a data channel that waits for room on the port.
struct Backlog {
    std::vector<unsigned char> frames;  // kBatch slots of kMaxFrame bytes
    std::uint32_t lengths[kBatch] = {};
    unsigned count = 0;
    unsigned next = 0;
};

// One client connection: its control connection and, for an adapter, its data channel.
struct Instance {
    int fd = -1;
    int channel = -1;  // the helper's end
    ph::Client state;
    Port* port = nullptr;
    std::deque<QueuedReply> replies;
    bool wantsOut = false;
    bool channelPaused = false;
    Backlog backlog;
    ph::InstanceCounters counters;
    // Its client is gone, but frames it wrote before are still to go out: every write that its
    // client saw succeed reaches the adapter, unless the adapter refuses it or kDrainMs pass.
    bool leaving = false;
    long long leaveBy = 0;
    bool closing = false;
};

// What an epoll entry stands for.
enum class Kind : std::uint8_t { Device, Wake, Connection, Channel, Port };
struct Tag {
    Kind kind;
    void* object;
};

class Helper final : public ph::Backend {
public:
    // unbound: the raw socket that the start tried the right with, for the first port.
    Helper(pf::ServiceHost& host, int device, int unbound) : m_host(host), m_device(device), m_unbound(unbound) {}

    // The loop's own descriptors; before any other thread may wake it.
    bool Init();
    int Run();

    // ---- the backend of the request handling
    bool RawPortsRefused() override { return pf::RawPortsRefusedHere(); }
    bool ListAdapters(std::vector<ph::Adapter>* adapters) override { return qevpktde::ListAdapters(adapters); }
    bool FindAdapter(const char* name, ph::Adapter* adapter) override { return qevpktde::FindAdapter(name, adapter); }
    int Attach(ph::Client& client, const ph::Adapter& adapter, int* channel) override;
    ph::InstanceCounters Counters(ph::Client& client, bool reset) override;

private:
    bool Watch(int fd, std::uint32_t events, Kind kind, void* object);
    void Rewatch(int fd, std::uint32_t events, Kind kind, void* object, int op = EPOLL_CTL_MOD);
    void Unwatch(int fd);
    void Accept();
    void OnConnection(Instance* in, std::uint32_t events);
    void FlushReplies(Instance* in);
    void Queue(Instance* in, const ph::Reply& reply);
    void Drop(Instance* in);
    void Leave(Instance* in);
    void Pause(Instance* in);
    void DropLateLeavers(long long now, int* waitMs);
    void SweepClosed();
    void OnChannel(Instance* in, std::uint32_t events);
    bool SendBacklog(Instance* in);
    void OnPort(Port* port, std::uint32_t events);
    void OnWake();
    Port* PortFor(const ph::Adapter& adapter, int* error);
    void RetireIdlePorts(long long now);
    bool RefreshMac(Port* port);
    void AddKernelDrops(Port* port);
    std::size_t ClientCount() const;

    pf::ServiceHost& m_host;
    int m_device;
    int m_unbound;  // a raw socket bound to nothing yet, or -1
    int m_epoll = -1;
    int m_wake = -1;  // the control thread's word that the stop state changed
    std::vector<std::unique_ptr<Instance>> m_instances;
    std::vector<std::unique_ptr<Port>> m_ports;
    std::vector<std::unique_ptr<Tag>> m_tags;
    Closer m_closer;
    // Receive buffers of the ports: read by one port at a time.
    std::vector<unsigned char> m_rx = std::vector<unsigned char>(kBatch * kMaxFrame);

public:
    int WakeFd() const { return m_wake; }
};

bool Helper::Watch(int fd, std::uint32_t events, Kind kind, void* object) {
    auto tag = std::make_unique<Tag>(Tag{kind, object});
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = tag.get();
    if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
    m_tags.push_back(std::move(tag));
    return true;
}

void Helper::Rewatch(int fd, std::uint32_t events, Kind kind, void* object, int op) {
    for (const auto& tag : m_tags) {
        if (tag->kind != kind || tag->object != object) continue;
        epoll_event ev{};
        ev.events = events;
        ev.data.ptr = tag.get();
        epoll_ctl(m_epoll, op, fd, &ev);
        return;
    }
}

void Helper::Unwatch(int fd) { epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr); }

std::size_t Helper::ClientCount() const { return m_instances.size(); }

void Helper::Accept() {
    for (;;) {
        const int fd = pf::AcceptFromEndpoint(m_device);
        if (fd < 0) {
            if (errno == EPERM) continue;  // a stranger, already sent away
            return;
        }
        if (ClientCount() >= kMaxClients || !SetNonBlocking(fd)) {
            close(fd);
            continue;
        }
        auto in = std::make_unique<Instance>();
        in->fd = fd;
        if (!Watch(fd, EPOLLIN | EPOLLRDHUP, Kind::Connection, in.get())) {
            close(fd);
            continue;
        }
        m_instances.push_back(std::move(in));
        m_host.Resume();  // a user came back: the stop is off
    }
}

void Helper::Queue(Instance* in, const ph::Reply& reply) {
    if (in->closing || in->fd < 0) {
        if (reply.fd >= 0) close(reply.fd);
        return;
    }
    if (in->replies.empty()) {
        // Straight out when the client's socket has room.
        if (pf::SendMessage(in->fd, reply.bytes, reply.length, reply.fd)) {
            if (reply.fd >= 0) close(reply.fd);
            if (reply.close) Leave(in);
            return;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            if (reply.fd >= 0) close(reply.fd);
            Leave(in);
            return;
        }
    }
    if (in->replies.size() >= kMaxQueuedReplies) {
        // It does not read its answers: it is not let to hold anybody up.
        if (reply.fd >= 0) close(reply.fd);
        Leave(in);
        return;
    }
    QueuedReply queued;
    queued.bytes.assign(reply.bytes, reply.bytes + reply.length);
    queued.fd = reply.fd;
    queued.closeAfter = reply.close;
    in->replies.push_back(std::move(queued));
    if (!in->wantsOut) {
        in->wantsOut = true;
        Rewatch(in->fd, EPOLLIN | EPOLLRDHUP | EPOLLOUT, Kind::Connection, in);
    }
}

void Helper::FlushReplies(Instance* in) {
    while (!in->replies.empty() && !in->closing && in->fd >= 0) {
        QueuedReply& front = in->replies.front();
        if (!pf::SendMessage(in->fd, front.bytes.data(), front.bytes.size(), front.fd)) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) Leave(in);
            return;
        }
        if (front.fd >= 0) close(front.fd);
        const bool closeAfter = front.closeAfter;
        in->replies.pop_front();
        if (closeAfter) {
            Leave(in);
            return;
        }
    }
    if (in->replies.empty() && in->wantsOut && !in->closing && in->fd >= 0) {
        in->wantsOut = false;
        Rewatch(in->fd, EPOLLIN | EPOLLRDHUP, Kind::Connection, in);
    }
}

// Marks an instance to go; it is freed after the events of this turn.
void Helper::Drop(Instance* in) {
    if (in->closing) return;
    in->closing = true;
    for (QueuedReply& r : in->replies)
        if (r.fd >= 0) close(r.fd);
    in->replies.clear();
    if (in->fd >= 0) {
        Unwatch(in->fd);
        close(in->fd);
        in->fd = -1;
    }
    if (in->channel >= 0) {
        Unwatch(in->channel);
        close(in->channel);
        in->channel = -1;
    }
    if (Port* port = in->port) {
        port->users.erase(std::remove(port->users.begin(), port->users.end(), in), port->users.end());
        port->waiting.erase(std::remove(port->waiting.begin(), port->waiting.end(), in), port->waiting.end());
        if (port->users.empty()) port->idleSince = NowMs();
        if (port->waiting.empty()) Rewatch(port->fd, EPOLLIN, Kind::Port, port);
        in->port = nullptr;
    }
}

// Its client is gone (or is sent away): no more answers, but what it wrote into its data channel
// before still goes out, then the instance is dropped.
void Helper::Leave(Instance* in) {
    if (in->closing || in->leaving) return;
    if (in->channel < 0 || !in->port) {
        Drop(in);
        return;
    }
    in->leaving = true;
    in->leaveBy = NowMs() + kDrainMs;
    for (QueuedReply& r : in->replies)
        if (r.fd >= 0) close(r.fd);
    in->replies.clear();
    Unwatch(in->fd);
    close(in->fd);
    in->fd = -1;
    if (!in->channelPaused) OnChannel(in, 0);
}

// What a client that left still had to send has not gone out in time (the adapter takes
// nothing): it is given up.
void Helper::DropLateLeavers(long long now, int* waitMs) {
    for (const auto& in : m_instances) {
        if (!in->leaving || in->closing) continue;
        if (now >= in->leaveBy) {
            Drop(in.get());
            continue;
        }
        const long long left = in->leaveBy - now;
        if (left < *waitMs) *waitMs = static_cast<int>(left);
    }
}

void Helper::SweepClosed() {
    for (auto it = m_tags.begin(); it != m_tags.end();) {
        Tag* tag = it->get();
        const bool gone = (tag->kind == Kind::Connection || tag->kind == Kind::Channel) &&
                          static_cast<Instance*>(tag->object)->closing;
        it = gone ? m_tags.erase(it) : it + 1;
    }
    m_instances.erase(std::remove_if(m_instances.begin(), m_instances.end(),
                                     [](const std::unique_ptr<Instance>& in) { return in->closing; }),
                      m_instances.end());
}

void Helper::OnConnection(Instance* in, std::uint32_t events) {
    if (in->closing || in->fd < 0) return;  // its client left earlier in this turn
    if (events & EPOLLOUT) FlushReplies(in);
    if (in->closing || in->fd < 0) return;
    if (events & EPOLLIN) {
        unsigned char request[sizeof(OpenRequest) + sizeof(IoRequest) + kMaxIoData];
        for (int i = 0; i < 8 && !in->closing && in->fd >= 0; ++i) {
            const ssize_t n = pf::ReceiveMessage(in->fd, request, sizeof request, 0);
            if (n < 0 && errno == ETIMEDOUT) return;  // nothing more waits
            if (n <= 0) {
                Leave(in);
                return;
            }
            ph::Reply reply;
            ph::HandleRequest(*this, in->state, request, static_cast<std::size_t>(n), &reply);
            if (!reply.send) {
                if (reply.fd >= 0) close(reply.fd);
                Leave(in);
                return;
            }
            Queue(in, reply);
        }
        return;
    }
    if (events & (EPOLLHUP | EPOLLERR | EPOLLRDHUP)) Leave(in);
}

int Helper::Attach(ph::Client& client, const ph::Adapter& adapter, int* channel) {
    Instance* in = nullptr;
    for (const auto& candidate : m_instances)
        if (&candidate->state == &client) in = candidate.get();
    if (!in || in->port) return EBADF;
    int error = 0;
    Port* port = PortFor(adapter, &error);
    if (!port) return error;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return errno;
    if (!SetNonBlocking(pair[0]) || !Watch(pair[0], EPOLLIN | EPOLLRDHUP, Kind::Channel, in)) {
        const int e = errno ? errno : EIO;
        close(pair[0]);
        close(pair[1]);
        return e;
    }
    in->backlog.frames.resize(static_cast<std::size_t>(kBatch) * kMaxFrame);
    in->channel = pair[0];
    in->port = port;
    port->users.push_back(in);
    port->idleSince = 0;
    client.instance = in;
    *channel = pair[1];
    return 0;
}

Port* Helper::PortFor(const ph::Adapter& adapter, int* error) {
    for (const auto& port : m_ports)
        if (port->ifindex == adapter.index && port->name == adapter.name) {
            std::memcpy(port->mac, adapter.mac, 6);
            return port.get();
        }
    int left = -1;
    const int fd = qevpktde::OpenPort(adapter.index, m_unbound, &left);
    m_unbound = -1;
    if (fd < 0) {
        *error = errno;
        if (left >= 0) m_closer.Close(left);
        return nullptr;
    }
    auto port = std::make_unique<Port>();
    port->fd = fd;
    port->ifindex = adapter.index;
    port->name = adapter.name;
    std::memcpy(port->mac, adapter.mac, 6);
    if (!Watch(fd, EPOLLIN, Kind::Port, port.get())) {
        *error = errno;
        m_closer.Close(fd);
        return nullptr;
    }
    m_ports.push_back(std::move(port));
    return m_ports.back().get();
}

void Helper::RetireIdlePorts(long long now) {
    for (auto it = m_ports.begin(); it != m_ports.end();) {
        Port* port = it->get();
        if (port->users.empty() && now - port->idleSince >= kPortLingerMs) {
            Unwatch(port->fd);
            m_closer.Close(port->fd);
            m_tags.erase(std::remove_if(m_tags.begin(), m_tags.end(),
                                        [port](const std::unique_ptr<Tag>& t) {
                                            return t->kind == Kind::Port && t->object == port;
                                        }),
                         m_tags.end());
            it = m_ports.erase(it);
        } else {
            ++it;
        }
    }
}

bool Helper::RefreshMac(Port* port) {
    ph::Adapter now;
    if (!qevpktde::FindAdapter(port->name.c_str(), &now) || now.index != port->ifindex) return false;
    const bool changed = std::memcmp(port->mac, now.mac, 6) != 0;
    std::memcpy(port->mac, now.mac, 6);
    return changed;
}

void Helper::AddKernelDrops(Port* port) {
    tpacket_stats kernel{};
    socklen_t size = sizeof kernel;
    if (getsockopt(port->fd, SOL_PACKET, PACKET_STATISTICS, &kernel, &size) != 0 || kernel.tp_drops == 0) return;
    for (Instance* user : port->users) user->counters.dropped += kernel.tp_drops;
}

// Sends what waits in the instance's backlog; false when the port has no room for all of it.
bool Helper::SendBacklog(Instance* in) {
    Backlog& b = in->backlog;
    Port* port = in->port;
    while (b.next < b.count) {
        mmsghdr messages[kBatch];
        iovec vectors[kBatch];
        const unsigned n = b.count - b.next;
        for (unsigned i = 0; i < n; ++i) {
            vectors[i] = {b.frames.data() + static_cast<std::size_t>(b.next + i) * kMaxFrame, b.lengths[b.next + i]};
            messages[i] = {};
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int sent = sendmmsg(port->fd, messages, n, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) {
            in->counters.sent += static_cast<std::uint32_t>(sent);
            b.next += static_cast<unsigned>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) return false;
        // The adapter refused this frame (down, gone, too long for it): it is counted and skipped.
        ++in->counters.failed;
        ++b.next;
    }
    b.count = b.next = 0;
    return true;
}

// The port has no room for the instance's frames: its channel is not read (and fills, which
// holds its client's writes back) until the port takes what waits. Meanwhile the channel is not
// watched at all, as its client's leaving would be reported without end.
void Helper::Pause(Instance* in) {
    Port* port = in->port;
    in->channelPaused = true;
    Unwatch(in->channel);
    if (port->waiting.empty()) Rewatch(port->fd, EPOLLIN | EPOLLOUT, Kind::Port, port);
    port->waiting.push_back(in);
}

void Helper::OnChannel(Instance* in, std::uint32_t) {
    if (in->closing || !in->port || in->channelPaused) return;
    Port* port = in->port;
    bool drained = false;  // the channel holds nothing now
    bool ended = false;    // and never will again: its client closed it
    for (int turn = 0; turn < kBatchesPerTurn && !ended; ++turn) {
        Backlog& b = in->backlog;
        mmsghdr messages[kBatch];
        iovec vectors[kBatch];
        for (unsigned i = 0; i < kBatch; ++i) {
            // A longer message comes cut, with MSG_TRUNC.
            vectors[i] = {b.frames.data() + static_cast<std::size_t>(i) * kMaxFrame, kMaxFrame};
            messages[i] = {};
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = recvmmsg(in->channel, messages, kBatch, MSG_DONTWAIT, nullptr);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                drained = true;
                break;
            }
            Drop(in);
            return;
        }
        if (n == 0) {
            drained = ended = true;
            break;
        }
        unsigned kept = 0;
        for (int i = 0; i < n; ++i) {
            const std::size_t length = messages[i].msg_len;
            if (length == 0) {
                drained = ended = true;  // the client closed its end
                break;
            }
            std::uint8_t* frame = b.frames.data() + static_cast<std::size_t>(i) * kMaxFrame;
            FrameVerdict verdict = (messages[i].msg_hdr.msg_flags & MSG_TRUNC)
                                       ? FrameVerdict::TooLong
                                       : CheckOutgoingFrame(frame, length, port->mac);
            if (verdict == FrameVerdict::ForeignSource && RefreshMac(port))
                verdict = CheckOutgoingFrame(frame, length, port->mac);
            if (verdict != FrameVerdict::Send) {
                ++in->counters.failed;
                continue;
            }
            if (kept != static_cast<unsigned>(i))
                std::memmove(b.frames.data() + static_cast<std::size_t>(kept) * kMaxFrame, frame, length);
            b.lengths[kept++] = static_cast<std::uint32_t>(length);
        }
        b.count = kept;
        b.next = 0;
        if (!SendBacklog(in)) {
            Pause(in);  // what it still holds goes out when the port has room, its end or not
            return;
        }
        if (static_cast<unsigned>(n) < kBatch) break;
    }
    // Whatever it wrote before its end has gone out above.
    if (ended || (drained && in->leaving)) Drop(in);
}

void Helper::OnPort(Port* port, std::uint32_t events) {
    if (events & EPOLLOUT) {
        std::vector<Instance*> waiting;
        waiting.swap(port->waiting);
        for (Instance* in : waiting) {
            if (in->closing) continue;
            if (!SendBacklog(in)) {
                port->waiting.push_back(in);
                continue;
            }
            in->channelPaused = false;
            Rewatch(in->channel, EPOLLIN | EPOLLRDHUP, Kind::Channel, in, EPOLL_CTL_ADD);
        }
        if (port->waiting.empty()) Rewatch(port->fd, EPOLLIN, Kind::Port, port);
    }
    if (events & EPOLLERR) {
        int error = 0;
        socklen_t size = sizeof error;
        getsockopt(port->fd, SOL_SOCKET, SO_ERROR, &error, &size);  // read, so that it is cleared
    }
    if (!(events & EPOLLIN)) return;
    for (int turn = 0; turn < kBatchesPerTurn; ++turn) {
        mmsghdr messages[kBatch];
        iovec vectors[kBatch];
        for (unsigned i = 0; i < kBatch; ++i) {
            vectors[i] = {m_rx.data() + static_cast<std::size_t>(i) * kMaxFrame, kMaxFrame};
            messages[i] = {};
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = recvmmsg(port->fd, messages, kBatch, MSG_DONTWAIT, nullptr);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        for (int i = 0; i < n; ++i) {
            vectors[i].iov_len = messages[i].msg_len;  // a longer frame was cut to kMaxFrame
            messages[i].msg_len = 0;
            messages[i].msg_hdr.msg_flags = 0;
        }
        // Every instance on the adapter gets every frame; one that does not read loses frames.
        for (Instance* user : port->users) {
            if (user->closing || user->leaving || user->channel < 0) continue;
            int done = 0;
            while (done < n) {
                const int sent = sendmmsg(user->channel, messages + done, static_cast<unsigned>(n - done),
                                          MSG_DONTWAIT | MSG_NOSIGNAL);
                if (sent > 0) {
                    done += sent;
                    continue;
                }
                if (sent < 0 && errno == EINTR) continue;
                break;
            }
            user->counters.received += static_cast<std::uint32_t>(done);
            user->counters.dropped += static_cast<std::uint32_t>(n - done);
        }
        if (static_cast<unsigned>(n) < kBatch) return;
    }
}

ph::InstanceCounters Helper::Counters(ph::Client& client, bool reset) {
    auto* in = static_cast<Instance*>(client.instance);
    if (!in) return {};
    // What the client wrote before it asked is counted first.
    if (in->port && !in->channelPaused && !in->closing) OnChannel(in, 0);
    if (in->port) AddKernelDrops(in->port);
    if (reset) in->counters = {};
    return in->counters;
}

void Helper::OnWake() {
    std::uint64_t value;
    while (read(m_wake, &value, sizeof value) > 0) {
    }
}

bool Helper::Init() {
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_epoll < 0 || m_wake < 0) return false;
    return Watch(m_device, EPOLLIN, Kind::Device, nullptr) && Watch(m_wake, EPOLLIN, Kind::Wake, nullptr);
}

// Whether a helper that nobody has used for idleMs ends now.
bool EndsWhenIdle(bool stopping, bool ending, bool held, long long idleMs) {
    return (stopping && ending) || ((stopping || !held) && idleMs >= kStopGraceMs) || idleMs >= kIdleExitMs;
}

int Helper::Run() {
    // Frames of time-critical sessions pass here (where the right to do so is had).
    pf::RaiseCurrentThreadPriority();
    // A stop ends the helper once nobody has used it for a moment; a new user in that time
    // keeps it (and stops it in turn when done). So does the end of the last program that held
    // it (that started it, or found it running at its start), also when it crashed or was
    // killed: nothing of that kind stays behind. Users that crash count as gone.
    long long idleSince = NowMs();
    for (;;) {
        const long long now = NowMs();
        RetireIdlePorts(now);
        int waitMs = 1000;
        DropLateLeavers(now, &waitMs);
        SweepClosed();
        const bool stop = m_host.Stopping();
        if (ClientCount() != 0) {
            idleSince = now;
        } else if (EndsWhenIdle(stop, m_host.Ending(), m_host.Held(), now - idleSince)) {
            Accept();  // a user who connected meanwhile keeps it
            if (ClientCount() == 0 && m_host.EndIf([&](bool stopping, bool ending, bool held) {
                    return EndsWhenIdle(stopping, ending, held, NowMs() - idleSince);
                }))
                return 0;
            continue;
        } else if (stop || !m_host.Held()) {
            waitMs = std::min<int>(waitMs, static_cast<int>(kStopGraceMs - (now - idleSince)));
        }
        epoll_event events[64];
        const int n = epoll_wait(m_epoll, events, 64, waitMs);
        if (n < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        for (int i = 0; i < n; ++i) {
            const Tag* tag = static_cast<const Tag*>(events[i].data.ptr);
            switch (tag->kind) {
                case Kind::Device:
                    Accept();
                    break;
                case Kind::Wake:
                    // A stop, a start or the end of a hold: the grace counts from here.
                    OnWake();
                    if (ClientCount() == 0) idleSince = NowMs();
                    break;
                case Kind::Connection:
                    OnConnection(static_cast<Instance*>(tag->object), events[i].events);
                    break;
                case Kind::Channel:
                    OnChannel(static_cast<Instance*>(tag->object), events[i].events);
                    break;
                case Kind::Port:
                    OnPort(static_cast<Port*>(tag->object), events[i].events);
                    break;
            }
        }
        SweepClosed();
    }
}

// The service manager's control endpoint and the holds, on a thread of their own: a control
// client that does not finish its request holds up only this thread.
void ServeControl(pf::ServiceHost* host, Helper* helper) {
    for (;;) {
        if (host->ServeControl()) {
            const std::uint64_t one = 1;
            (void)!write(helper->WakeFd(), &one, sizeof one);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    static pf::ServiceHost host;  // the control thread uses it until the process ends
    if (!host.Parse(argc, argv)) {
        std::fprintf(stderr, "%s: started by the service manager only\n", argc > 0 ? argv[0] : kDeviceName);
        return 2;
    }
    host.Detach();
    int error = 0;
    const int unbound = qevpktde::OpenUnboundRawSocket(&error);
    if (unbound < 0) {
        host.ReportFailed(error);
        return 1;
    }
    if (int rc = host.BindControl(); rc != 0) {
        host.ReportFailed(rc);
        return 1;
    }
    const int device = pf::ListenOnEndpoint(pf::ServiceDeviceEndpoint(host.Scope(), kDeviceName), 16);
    if (device < 0) {
        host.ReportFailed(errno);
        return 1;
    }
    static Helper helper(host, device, unbound);
    if (!helper.Init()) {
        host.ReportFailed(errno ? errno : EIO);
        return 1;
    }
    host.ReportRunning();
    std::thread(ServeControl, &host, &helper).detach();
    const int rc = helper.Run();
    _exit(rc);  // the other threads end with the process
}
