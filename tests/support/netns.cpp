/*
 * Makes named network namespaces with the ip program and runs code inside them: programs and
 * functions in forked children, other functions on a thread of their own, each entering through
 * setns on m_fd. Every program start prepares its ExecArgs before fork. TransmitHold builds on
 * this: it sets the device's queue with tc through Run and sends raw frames through RunInThread,
 * so that frames pile up from its constructor until Release. It keeps only a reference to its
 * namespace, which therefore has to outlive it.
 */
#include "tests/support/netns.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/if_link.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace mivtest {

namespace {

constexpr char kNetnsFolder[] = "/run/netns";
constexpr char kPrefix[] = "mivt-";

// Monotonic, so that setting the wall clock neither shortens nor stretches a deadline. 12 s and
// 345678901 ns give 12345.
std::int64_t NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// argv and the environment as the exec call wants them; built before fork, so that the child
// only makes system calls. The programs speak in the "C" locale: the tests read what they say
// ("started"), which a German session's dnsmasq would say in German.
struct ExecArgs {
    // Stays empty when the program is not found; callers check that before they fork.
    std::string path;
    std::vector<std::string> strings;
    // These point into the buffers of strings, so strings must not change after the constructor,
    // and a copy of the object would still point into the original.
    std::vector<char*> pointers;
    std::vector<std::string> environment;
    std::vector<char*> environmentPointers;

    explicit ExecArgs(const std::vector<std::string>& argv) : strings(argv) {
        // execve does not search PATH, so a bare name is looked up here; a name with a slash is
        // taken as it is.
        if (!argv.empty()) path = argv[0].find('/') == std::string::npos ? FindProgram(argv[0]) : argv[0];
        for (std::string& s : strings) pointers.push_back(s.data());
        pointers.push_back(nullptr);
        // An inherited LC_ALL is left out, because getenv in the program would find it before the
        // one appended below.
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "LC_ALL=", 7) != 0) environment.push_back(*e);
        environment.push_back("LC_ALL=C");
        // Only now, when the vector no longer grows: a push_back that reallocates would leave
        // earlier pointers dangling.
        for (std::string& e : environment) environmentPointers.push_back(e.data());
        environmentPointers.push_back(nullptr);
    }
};

// Runs a program in this process's namespace (or, with fd >= 0, in that namespace).
int RunProgram(int nsFd, const std::vector<std::string>& argv, std::string* output) {
    ExecArgs args(argv);
    if (args.path.empty()) {
        if (output) *output = "program not found: " + (argv.empty() ? std::string() : argv[0]);
        return -1;
    }
    int pipeFds[2];
    // Close-on-exec keeps the write end out of programs that other threads start meanwhile, which
    // would delay the end of file below. The copies that dup2 makes as 1 and 2 do not have the
    // flag and survive the exec.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return -1;
    }
    // A failed setns ends the child with 126, a failed execve with 127, and the parent hands both
    // on as exit codes. _exit skips the exit handlers and stdio buffers copied from the parent.
    if (pid == 0) {
        if (nsFd >= 0 && ::setns(nsFd, CLONE_NEWNET) != 0) ::_exit(126);
        ::dup2(pipeFds[1], 1);
        ::dup2(pipeFds[1], 2);
        // A program that reads its input gets end of file at once instead of waiting on the
        // terminal.
        const int devNull = ::open("/dev/null", O_RDONLY);
        if (devNull >= 0) ::dup2(devNull, 0);
        ::execve(args.path.c_str(), args.pointers.data(), args.environmentPointers.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    std::string text;
    char buffer[4096];
    // The pipe is emptied before waitpid: a program that writes more than the pipe holds would
    // otherwise block while the parent waits for its exit. The loop ends when the last write end
    // is closed, so a background process that keeps its output open prolongs it.
    for (;;) {
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (output) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Deletes the namespaces of test processes that are gone.
void RemoveStaleNamespaces() {
    DIR* dir = ::opendir(kNetnsFolder);
    if (!dir) return;
    // Names are collected first and deleted after closedir, so that the folder does not change
    // while it is read.
    std::vector<std::string> stale;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.rfind(kPrefix, 0) != 0) continue;
        // sizeof counts the terminating null, hence the - 1: for "mivt-4711-0" strtol starts at
        // the 4, stops at the next dash and gives 4711.
        const long pid = std::strtol(name.c_str() + sizeof kPrefix - 1, nullptr, 10);
        // Signal 0 only asks whether the process exists. EPERM means that it does, so only ESRCH
        // counts as gone. A name without a number gives 0, which kill would take as the caller's
        // own process group.
        if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) stale.push_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : stale) RunProgram(-1, {"ip", "netns", "del", name}, nullptr);
}

}  // namespace

int RunHere(const std::vector<std::string>& argv, std::string* output) { return RunProgram(-1, argv, output); }

std::string FindProgram(const std::string& name) {
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    // The system folders come last, so PATH wins. With PATH unset the text starts with a colon,
    // and the empty entry before it is skipped below.
    path += ":/usr/local/sbin:/usr/sbin:/sbin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = path.find(':', start);
        const std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty()) {
            const std::string candidate = dir + "/" + name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return std::string();
}

// Looks only at the user and the ip program; a kernel that refuses new namespaces shows up when
// the constructor runs "ip netns add".
bool CanMakeNetNamespaces(std::string* why) {
    if (::geteuid() != 0) {
        if (why) *why = "network namespace tests need root";
        return false;
    }
    if (FindProgram("ip").empty()) {
        if (why) *why = "the ip program (iproute2) is missing";
        return false;
    }
    return true;
}

NetNamespace::NetNamespace() {
    // Shared by all objects of the process, and atomic, so that namespaces made on different
    // threads still get different names: mivt-4711-0, mivt-4711-1.
    static std::atomic<int> counter{0};
    std::string why;
    if (!CanMakeNetNamespaces(&why)) {
        m_error = why;
        return;
    }
    RemoveStaleNamespaces();
    // The pid has to follow the prefix directly, as RemoveStaleNamespaces reads it from there.
    m_name = kPrefix + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
    std::string output;
    if (RunProgram(-1, {"ip", "netns", "add", m_name}, &output) != 0) {
        m_error = "ip netns add failed: " + output;
        // An empty name tells the destructor that there is nothing to delete.
        m_name.clear();
        return;
    }
    const std::string path = std::string(kNetnsFolder) + "/" + m_name;
    m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (m_fd < 0) {
        m_error = "cannot open " + path + ": " + std::strerror(errno);
        RunProgram(-1, {"ip", "netns", "del", m_name}, nullptr);
        m_name.clear();
        return;
    }
    // A new namespace starts with its loopback down. This has to come after the open, since Ip
    // works through m_fd.
    if (!SetUp("lo")) m_error = "loopback did not come up";
}

// Programs are stopped first and the descriptor closed next, because either would keep the
// namespace alive after its name is deleted.
NetNamespace::~NetNamespace() {
    // Loops over a copy, because Stop erases from m_spawned.
    for (pid_t pid : std::vector<pid_t>(m_spawned)) Stop(pid);
    if (m_fd >= 0) ::close(m_fd);
    if (!m_name.empty()) RunProgram(-1, {"ip", "netns", "del", m_name}, nullptr);
}

int NetNamespace::Run(const std::vector<std::string>& argv, std::string* output) const {
    // RunProgram takes -1 as "stay in the caller's namespace", so without this check a failed
    // object would run its commands on the machine's own interfaces.
    if (m_fd < 0) return -1;
    return RunProgram(m_fd, argv, output);
}

bool NetNamespace::Ip(const std::vector<std::string>& args, std::string* output) const {
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv, output) == 0;
}

bool NetNamespace::SetUp(const std::string& device) { return Ip({"link", "set", device, "up"}); }

bool NetNamespace::AddAddress(const std::string& device, const std::string& cidr) {
    return Ip({"addr", "add", cidr, "dev", device});
}

bool NetNamespace::AddDummy(const std::string& name, const std::string& cidr) {
    // Any failure leads to the veth pair, not only missing support; a name already in use then
    // fails there as well.
    if (!Ip({"link", "add", name, "type", "dummy"})) {
        // A kernel without dummy links: one end of a veth pair, the other end up beside it.
        const std::string peer = name.substr(0, 13) + "-p";
        // Interface names hold at most 15 characters, so the peer gets the first 13 and "-p".
        // Names that agree in their first 13 characters would ask for the same peer.
        if (!AddVethPair(name, peer)) return false;
    }
    if (!cidr.empty() && !AddAddress(name, cidr)) return false;
    return SetUp(name);
}

bool NetNamespace::AddVethPair(const std::string& name, const std::string& peerName, const NetNamespace* peer) {
    if (!Ip({"link", "add", name, "type", "veth", "peer", "name", peerName})) return false;
    if (peer && peer != this) {
        if (!Ip({"link", "set", peerName, "netns", peer->Name()})) return false;
        // Only after the move, and from the other side: the kernel takes an interface down when it
        // changes namespace.
        if (!peer->Ip({"link", "set", peerName, "up"})) return false;
    } else if (!SetUp(peerName)) {
        return false;
    }
    return SetUp(name);
}

unsigned NetNamespace::InterfaceIndex(const std::string& device) const {
    std::string output;
    // With -o the line starts with the index, as in "2: eth0: ...", and strtoul stops at the colon
    // and gives 2. The kernel gives no interface the index 0, which leaves it free for "unknown".
    if (!Ip({"-o", "link", "show", "dev", device}, &output)) return 0;
    return static_cast<unsigned>(std::strtoul(output.c_str(), nullptr, 10));
}

bool NetNamespace::TransmitCounters(const std::string& device, std::uint64_t* sent, std::uint64_t* dropped) const {
    bool ok = false;
    // A netlink socket belongs to the namespace of the thread that opens it, hence the thread. ok
    // is read only after the join.
    return RunInThread([&] { ok = LinkTransmitCounters(device, sent, dropped); }) && ok;
}

bool NetNamespace::RunInThread(const std::function<void()>& fn) const {
    if (m_fd < 0) return false;
    // A plain bool is enough, since join orders the thread's write before the read below. For the
    // same reason fn may use the caller's locals by reference. An exception that leaves fn ends
    // the whole process.
    bool entered = false;
    std::thread thread([&] {
        // setns works per thread: only this thread moves into the namespace.
        if (::setns(m_fd, CLONE_NEWNET) != 0) return;
        entered = true;
        fn();
    });
    thread.join();
    return entered;
}

int NetNamespace::RunInChild(const std::function<int()>& fn) const {
    if (m_fd < 0) return -1;
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    // The exit status has eight bits: a result of 256 arrives as 0 and -1 as 255. Only the calling
    // thread exists in the child, so a lock that another thread held at the fork stays locked
    // there. _exit keeps the child from running the destructors of the parent's static objects.
    if (pid == 0) {
        if (::setns(m_fd, CLONE_NEWNET) != 0) ::_exit(126);
        ::_exit(fn() & 0xFF);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A pid only means that the fork worked. If setns or the exec fails, the child ends with 126 or
// 127, which shows in the status from Stop.
pid_t NetNamespace::Spawn(const std::vector<std::string>& argv, int* stdoutFd) {
    if (m_fd < 0) return 0;
    ExecArgs args(argv);
    if (args.path.empty()) return 0;
    int pipeFds[2] = {-1, -1};
    if (stdoutFd && ::pipe2(pipeFds, O_CLOEXEC) != 0) return 0;
    const pid_t pid = ::fork();
    if (pid < 0) {
        if (stdoutFd) {
            ::close(pipeFds[0]);
            ::close(pipeFds[1]);
        }
        return 0;
    }
    if (pid == 0) {
        if (::setns(m_fd, CLONE_NEWNET) != 0) ::_exit(126);
        // Standard error and input stay those of the test process.
        if (stdoutFd) ::dup2(pipeFds[1], 1);
        ::execve(args.path.c_str(), args.pointers.data(), args.environmentPointers.data());
        ::_exit(127);
    }
    // The parent gives up its write end, so that the reader sees end of file once the program is
    // gone.
    if (stdoutFd) {
        ::close(pipeFds[1]);
        *stdoutFd = pipeFds[0];
    }
    m_spawned.push_back(pid);
    return pid;
}

bool NetNamespace::Stop(pid_t pid, int* status) {
    auto found = std::find(m_spawned.begin(), m_spawned.end(), pid);
    if (found == m_spawned.end()) return false;
    // Forgotten before the wait: once reaped, the pid may go to another process, which a second
    // Stop must not signal. A program that has already ended remains a zombie until the waitpid
    // below, so SIGTERM cannot hit a stranger.
    m_spawned.erase(found);
    ::kill(pid, SIGTERM);
    int waitStatus = 0;
    const std::int64_t deadline = NowMs() + 2000;
    for (;;) {
        const pid_t done = ::waitpid(pid, &waitStatus, WNOHANG);
        if (done == pid) break;
        // Not our child any more, for example because other code has already waited for it; there
        // is no status to give.
        if (done < 0 && errno != EINTR) return false;
        // SIGKILL cannot be caught or ignored, so from here a blocking wait will do.
        if (NowMs() >= deadline) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &waitStatus, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        ::usleep(10000);
    }
    // This is the raw wait status, to be read with WIFEXITED and the like; a program that SIGTERM
    // ended reads as signaled, not exited.
    if (status) *status = waitStatus;
    return true;
}

// ---- TransmitHold

namespace {
// The queue's size limit (bytes): far more than any sender's buffer.
constexpr char kHoldLimit[] = "16000000";
}  // namespace

TransmitHold::TransmitHold(const NetNamespace& ns, std::string device) : m_ns(ns), m_device(std::move(device)) {
    // A byte a second, and tokens for one frame of the largest size, which the hold's own frame
    // takes: the next frame waits a second for each of its bytes.
    std::string output;
    // replace works whether or not a root queue was set before. 1514 bytes are the 14 of the
    // Ethernet header and 1500 of payload; at one byte a second a following 60-byte frame waits a
    // minute, a full one about 25.
    if (!Tc({"qdisc", "replace", "dev", m_device, "root", "tbf", "rate", "8bit", "burst", "1514", "limit", kHoldLimit},
            &output)) {
        m_error = "tc cannot hold " + m_device + ": " + output;
        return;
    }
    // The bucket starts full, so this has to be the first frame: a test's frame sent before it
    // would take tokens and go out.
    if (!SendOwnFrame(1514)) {
        m_error = "cannot send on " + m_device;
        return;
    }
    // This also catches -1, when the queue cannot be read.
    if (Held() != 0) m_error = "the hold's own frame did not go out on " + m_device;
}

TransmitHold::~TransmitHold() { Tc({"qdisc", "del", "dev", m_device, "root"}); }

bool TransmitHold::Tc(const std::vector<std::string>& args, std::string* output) const {
    std::vector<std::string> argv{"tc"};
    argv.insert(argv.end(), args.begin(), args.end());
    return m_ns.Run(argv, output) == 0;
}

namespace {

// Runs fn on a thread in the namespace with a raw socket of its own (non-blocking, the default
// send buffer) and a frame of that length for the device: to everyone, from a local address,
// with the ethertype for local experiments. fn's result, or false without a socket.
bool WithOwnSender(const NetNamespace& ns, const std::string& device, std::size_t length,
                   const std::function<bool(int fd, const sockaddr_ll& address, const std::vector<std::uint8_t>& frame)>& fn) {
    bool result = false;
    const bool entered = ns.RunInThread([&] {
        // A socket of its own: the senders' buffers may be full.
        const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return;
        sockaddr_ll address{};
        address.sll_family = AF_PACKET;
        // Looked up on this thread, so the index is that of the namespace's device; 0 means no
        // such device, and fn is then not called.
        address.sll_ifindex = static_cast<int>(if_nametoindex(device.c_str()));
        address.sll_halen = 6;
        std::memset(address.sll_addr, 0xFF, 6);
        // Bytes 0 to 5 are the destination, 6 to 11 the source 02:00:00:00:00:00 and 12 to 13 the
        // type, so length must be at least 14.
        std::vector<std::uint8_t> frame(length, 0);
        std::memset(frame.data(), 0xFF, 6);
        frame[6] = 0x02;
        frame[12] = 0x88;
        frame[13] = 0xB5;
        result = address.sll_ifindex != 0 && fn(fd, address, frame);
        ::close(fd);
    });
    return entered && result;
}

// On failure errno is still that of sendto, which RoomOfASender reads next.
bool SendTo(int fd, const sockaddr_ll& address, const std::vector<std::uint8_t>& frame) {
    return ::sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
           static_cast<ssize_t>(frame.size());
}

}  // namespace

bool TransmitHold::SendOwnFrame(std::size_t length) {
    const bool sent = WithOwnSender(m_ns, m_device, length, SendTo);
    if (sent) ++m_ownFrames;
    return sent;
}

long TransmitHold::RoomOfASender(std::size_t length) {
    long taken = 0;
    // Ends only because the hold keeps the frames, and with them the buffer space, from being
    // freed. Any error other than a full buffer says nothing about the room, so the result is then
    // 0.
    const bool full = WithOwnSender(m_ns, m_device, length, [&](int fd, const sockaddr_ll& address,
                                                              const std::vector<std::uint8_t>& frame) {
        while (SendTo(fd, address, frame)) ++taken;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    });
    // Counted even when the result is 0, since these frames are in the queue all the same.
    m_ownFrames += static_cast<int>(taken);
    return full ? taken : 0;
}

bool TransmitHold::WaitUntilHeld(long frames, int timeoutMs) const {
    const std::int64_t deadline = NowMs() + timeoutMs;
    for (;;) {
        const long held = Held();
        if (held >= frames) return true;
        // An unreadable queue ends the wait at once. The deadline is checked after the count, so a
        // timeout of 0 still looks once.
        if (held < 0 || NowMs() >= deadline) return false;
        ::usleep(1000);
    }
}

long TransmitHold::Held() const {
    std::string output;
    if (!Tc({"-s", "qdisc", "show", "dev", m_device, "root"}, &output)) return -1;
    // "... backlog 132060b 93p requeues 0"
    const std::size_t at = output.find(" backlog ");
    if (at == std::string::npos) return -1;
    // at + 9 skips " backlog " to the byte count; the number after the next space is the frame
    // count. In the line above strtol reads 93 and must stop at the p, otherwise the format is not
    // the expected one.
    const std::size_t count = output.find(' ', at + 9);
    if (count == std::string::npos) return -1;
    char* end = nullptr;
    const long held = std::strtol(output.c_str() + count + 1, &end, 10);
    return end && *end == 'p' ? held : -1;
}

// change alters the token bucket in place, whereas deleting the queue would drop the frames it
// holds.
bool TransmitHold::Release() {
    // Full speed and new tokens; the queue keeps its frames, but its timer still waits for the
    // old rate: the next frame sent starts it again.
    if (!Tc({"qdisc", "change", "dev", m_device, "root", "tbf", "rate", "10gbit", "burst", "256k", "limit",
             kHoldLimit}))
        return false;
    // 60 bytes is the smallest Ethernet frame without its checksum. It joins the queue behind the
    // held frames and counts in OwnFrames.
    return SendOwnFrame(60);
}

bool LinkTransmitCounters(const std::string& device, std::uint64_t* sent, std::uint64_t* dropped) {
    const unsigned index = if_nametoindex(device.c_str());
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (index == 0 || fd < 0) {
        if (fd >= 0) ::close(fd);
        return false;
    }
    // Both parts are 16 bytes long, a multiple of netlink's alignment of 4, so the plain struct
    // has the layout that the kernel expects and nlmsg_len is 32.
    struct {
        nlmsghdr header;
        ifinfomsg info;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETLINK;
    // Without the dump flag the kernel answers for this one index with a single message, so one
    // recv is enough.
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = 1;
    request.info.ifi_family = AF_UNSPEC;
    request.info.ifi_index = static_cast<int>(index);
    alignas(nlmsghdr) char answer[16384];
    ssize_t n = -1;
    if (::send(fd, &request, sizeof request, 0) == static_cast<ssize_t>(sizeof request))
        n = ::recv(fd, answer, sizeof answer, 0);
    ::close(fd);
    if (n <= 0) return false;
    for (auto* h = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(h, static_cast<unsigned>(n)); h = NLMSG_NEXT(h, n)) {
        if (h->nlmsg_type != RTM_NEWLINK) continue;
        int left = static_cast<int>(IFLA_PAYLOAD(h));
        for (rtattr* a = IFLA_RTA(static_cast<ifinfomsg*>(NLMSG_DATA(h))); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
            // A shorter payload would make the memcpy below read past the attribute.
            if (a->rta_type != IFLA_STATS64 || RTA_PAYLOAD(a) < sizeof(rtnl_link_stats64)) continue;
            rtnl_link_stats64 stats;
            // Copied out, because attributes are aligned to 4 bytes only and the counters are
            // 64-bit.
            std::memcpy(&stats, RTA_DATA(a), sizeof stats);
            *sent = stats.tx_packets;
            if (dropped) *dropped = stats.tx_dropped;
            return true;
        }
    }
    return false;
}

bool WaitForOutput(int fd, const std::string& wanted, int timeoutMs, std::string* seen) {
    std::string text;
    const std::int64_t deadline = NowMs() + timeoutMs;
    bool found = false;
    while (!found) {
        // Worked out anew on each round, so that neither signals nor small pieces of output extend
        // the total time.
        const std::int64_t left = deadline - NowMs();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        char buffer[1024];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
        // Searches everything read so far, so "started" is found even when it arrives as "star"
        // and "ted".
        found = text.find(wanted) != std::string::npos;
    }
    // Also filled on failure, to show what came instead. Text read beyond the wanted part is gone
    // from the descriptor and is found only here.
    if (seen) *seen = text;
    return found;
}

}  // namespace mivtest
