/*
 * Builds PPPoE test setups from network namespaces and veth pairs, with either the real
 * pppoe-server or a scripted concentrator at the far end. PppoeLab makes the namespaces and links
 * and owns the server processes; FakeAc opens a raw socket inside one of those namespaces and
 * answers from a thread of its own. That thread and the test's calls share the script, the
 * recorded frames and the client's address under one mutex, and a condition variable wakes waiting
 * tests. The remaining helpers build frames, rerun a single test in a child process and find the
 * process behind a service.
 */
#include "tests/support/pppoe_lab.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/packet/netns_guard.h"
#include "platform/services/local_endpoint.h"
#include "platform/services/service_manager.h"

extern char** environ;

namespace mivtest {
namespace {

// Armed as soon as a test program that uses these fixtures is loaded.
const bool g_guardArmed = [] {
    ArmPacketGuard();
    return true;
}();

// A socket belongs to the network namespace of the thread that creates it, so the ioctl looks the
// device up in ns and not in the caller's namespace. The result stays all zeros when the socket or
// the lookup fails.
Mac ReadMac(NetNamespace& ns, const std::string& device) {
    Mac mac{};
    ns.RunInThread([&] {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        ifreq request{};
        std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", device.c_str());
        if (ioctl(fd, SIOCGIFHWADDR, &request) == 0) std::memcpy(mac.data(), request.ifr_hwaddr.sa_data, 6);
        close(fd);
    });
    return mac;
}

// Network byte order, high byte first: 0x8863 is appended as 0x88, 0x63.
void Put16(std::vector<std::uint8_t>& v, std::uint16_t x) {
    v.push_back(static_cast<std::uint8_t>(x >> 8));
    v.push_back(static_cast<std::uint8_t>(x & 0xFF));
}

// Reads two bytes without a bounds check; the caller must know that both are there.
std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

std::int64_t NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The pipe "up" carries the child's output and "down" its input. Returns 0 on failure and then
// leaves *out and *in untouched; on success the caller owns both descriptors until EndTestChild
// closes them.
pid_t SpawnTestChild(const std::string& test, const std::vector<std::string>& env, int* out, int* in) {
    int up[2], down[2];
    if (pipe2(up, O_CLOEXEC) != 0) return 0;
    if (pipe2(down, O_CLOEXEC) != 0) {
        close(up[0]);
        close(up[1]);
        return 0;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicates on the standard descriptors lose close-on-exec while the original pipe ends
    // keep it. The child therefore holds no write end of its own input, which would keep it from
    // ever seeing the end of that input.
    posix_spawn_file_actions_adddup2(&actions, up[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, down[0], STDIN_FILENO);
    std::vector<std::string> strings = {"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                        "--gtest_filter=" + test};
    std::vector<char*> argv;
    // These pointers lead into the strings themselves, so the vector must not grow or change
    // between here and the spawn.
    for (std::string& a : strings) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) environment.emplace_back(*e);
    environment.insert(environment.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent lets go of the child's ends. If it kept up[1], reading *out would never reach end
    // of file after the child exits.
    close(up[1]);
    close(down[0]);
    if (rc != 0) {
        close(up[0]);
        close(down[1]);
        return 0;
    }
    *out = up[0];
    *in = down[1];
    return pid;
}

// The input is closed before the wait because a child in WaitForParentToClose ends only on that;
// the other way round both would wait forever. A pid of 0, SpawnTestChild's failure value, returns
// at once.
void EndTestChild(pid_t pid, int* out, int* in, bool killIt) {
    if (pid <= 0) return;
    if (killIt) kill(pid, SIGKILL);
    if (*in >= 0) close(*in);
    *in = -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (*out >= 0) close(*out);
    *out = -1;
}

// Bytes that arrive are thrown away; end of file or a read error ends the loop.
void WaitForParentToClose() {
    char c;
    while (read(STDIN_FILENO, &c, 1) > 0) {
    }
}

// The setting lives in the process environment, so children started by SpawnTestChild, which
// copies that environment, inherit it. Arming again just writes the same value.
void ArmPacketGuard() { setenv(pf::kNetnsGuardVariable, "1", 1); }

std::string MacText(const Mac& mac) {
    char text[32];
    std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

// ---- PrivateRuntime

PrivateRuntime::PrivateRuntime()
    : m_folders("mivt-pppoe",
                {{"OXA_NAMED_DIR", "named"}, {"OXA_SERVICES_DIR", "services"}, {"MIV_PIPE_DIR", "pipes"}}, true) {}

PrivateRuntime::~PrivateRuntime() = default;

// ---- PppoeLab

PppoeLab::PppoeLab() {
    ArmPacketGuard();
    std::string why;
    // On this failure the namespace pointers stay null. Members that use them unchecked, such as
    // Client(), SetAlias and ClientMac, need an empty Problem() first.
    if (!CanMakeNetNamespaces(&why)) {
        m_problem = why;
        return;
    }
    m_client = std::make_unique<NetNamespace>();
    m_ac = std::make_unique<NetNamespace>();
    m_void = std::make_unique<NetNamespace>();
    for (NetNamespace* ns : {m_client.get(), m_ac.get(), m_void.get()}) {
        if (!ns->Ok()) {
            m_problem = "no namespace: " + ns->Error();
            return;
        }
    }
}

PppoeLab::~PppoeLab() {
    // Goes through a copy because StopPppoeServer erases each pid from m_servers.
    for (pid_t pid : std::vector<pid_t>(m_servers)) StopPppoeServer(pid);
    // A packet driver helper that a killed child left running is not left to idle on.
    if (m_client && m_client->Ok()) {
        // Runs on a client namespace thread because the helper was started there and services are
        // told apart by network namespace.
        m_client->RunInThread([] {
            int error = 0;
            if (auto manager = pf::ServiceManager::Open(&error)) manager->Stop("QEVPKTDE");
        });
    }
    if (!m_optionsFile.empty()) unlink(m_optionsFile.c_str());
}

bool PppoeLab::AddLink(const std::string& clientSide, const std::string& acSide) {
    return m_problem.empty() && m_client->AddVethPair(clientSide, acSide, m_ac.get());
}

// The far end is named after the near one, "eth1" giving "eth1v". Linux allows 15 characters for
// an interface name, so clientSide may have 14 at most.
bool PppoeLab::AddDeadLink(const std::string& clientSide) {
    return m_problem.empty() && m_client->AddVethPair(clientSide, clientSide + "v", m_void.get());
}

bool PppoeLab::SetAlias(const std::string& clientSide, const std::string& alias) {
    return m_client->Ip({"link", "set", "dev", clientSide, "alias", alias});
}

Mac PppoeLab::ClientMac(const std::string& device) const { return ReadMac(*m_client, device); }
Mac PppoeLab::AcMac(const std::string& device) const { return ReadMac(*m_ac, device); }

bool PppoeLab::RunInClient(const std::function<void()>& fn) { return m_client && m_client->RunInThread(fn); }

// Returns 0 and fills error, if given, when the server program, the options file or the fork
// fails. A positive pid means only that the fork worked: a child that fails later exits with 125,
// 126 or 127.
pid_t PppoeLab::StartPppoeServer(const std::string& acSide, const std::string& acName, const std::string& service,
                                 std::string* error) {
    const std::string server = FindProgram("pppoe-server");
    if (server.empty()) {
        if (error) *error = "pppoe-server is not installed (Debian package pppoe)";
        return 0;
    }
    // Made for the first server, shared by later ones and removed by the destructor.
    if (m_optionsFile.empty()) {
        char pattern[] = "/tmp/mivt-pppoe-options-XXXXXX";
        const int fd = mkstemp(pattern);
        if (fd < 0) {
            if (error) *error = "no options file";
            return 0;
        }
        // pppd cannot run on a kernel without PPP; discovery does not need it.
        const char text[] = "noauth\n";
        (void)!write(fd, text, sizeof text - 1);
        close(fd);
        m_optionsFile = pattern;
    }
    std::vector<std::string> argv = {server, "-F", "-I", acSide, "-C", acName, "-O", m_optionsFile,
                                     "-L", "10.67.0.1", "-R", "10.67.0.10"};
    if (!service.empty()) {
        argv.push_back("-S");
        argv.push_back(service);
    }
    // Not through NetNamespace::Spawn: the server must hold none of the test's output (a
    // test runner waits for that to close) and must die with the test, also when it crashes.
    std::vector<char*> args;
    // The argument array is complete before the fork, so the child needs no heap. Another thread
    // could hold the heap's lock at the moment of the fork, and the child would then wait on it
    // forever.
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const int nsFd = m_ac->Fd();
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        if (setns(nsFd, CLONE_NEWNET) != 0) _exit(126);
        // Linux sends this signal when the thread that forked ends, not only when the process
        // does, so the calling thread must outlive the server. The parent check after it covers a
        // parent that died before the request was in place, for which no signal would come.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(125);
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
        }
        execv(args[0], args.data());
        _exit(127);
    }
    if (pid <= 0) {
        if (error) *error = "pppoe-server did not start";
        return 0;
    }
    m_servers.push_back(pid);
    // It listens as soon as its raw socket is bound; a short pause covers that.
    usleep(300 * 1000);
    return pid;
}

// Acts only on pids that StartPppoeServer recorded, so a second stop of the same server does
// nothing. SIGTERM gets 200 polls of 10 ms, about 2 seconds, before SIGKILL.
void PppoeLab::StopPppoeServer(pid_t pid) {
    auto it = std::find(m_servers.begin(), m_servers.end(), pid);
    if (pid <= 0 || it == m_servers.end()) return;
    m_servers.erase(it);
    kill(pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// ---- frames

Tag TextTag(std::uint16_t type, const std::string& text) {
    return Tag{type, std::vector<std::uint8_t>(text.begin(), text.end())};
}

// Layout: destination at 0, source at 6, EtherType at 12, version and type at 14, code at 15,
// session at 16, payload length at 18, tags from 20. One tag with a 3-byte value gives a payload
// length of 7 and a frame of 27 bytes. Nothing is padded to the Ethernet minimum.
std::vector<std::uint8_t> BuildPppoeFrame(const Mac& destination, const Mac& source, std::uint16_t etherType,
                                          std::uint8_t code, std::uint16_t sessionId,
                                          const std::vector<Tag>& tags) {
    std::vector<std::uint8_t> f(destination.begin(), destination.end());
    f.insert(f.end(), source.begin(), source.end());
    Put16(f, etherType);
    f.push_back(0x11);
    f.push_back(code);
    Put16(f, sessionId);
    std::size_t payload = 0;
    for (const Tag& t : tags) payload += 4 + t.value.size();
    Put16(f, static_cast<std::uint16_t>(payload));
    for (const Tag& t : tags) {
        Put16(f, t.type);
        Put16(f, static_cast<std::uint16_t>(t.value.size()));
        f.insert(f.end(), t.value.begin(), t.value.end());
    }
    return f;
}

// ---- FakeAc

FakeAc::FakeAc(NetNamespace& ns, const std::string& device, FakeAcScript script) : m_script(std::move(script)) {
    m_mac = ReadMac(ns, device);
    // The socket stays in ns after this helper thread ends, so other threads can use m_fd later. A
    // failure on the way leaves m_fd at -1, Ok() false and no answering thread.
    ns.RunInThread([&] {
        m_ifindex = static_cast<int>(if_nametoindex(device.c_str()));
        if (m_ifindex == 0) return;
        const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
        if (fd < 0) return;
        sockaddr_ll address{};
        address.sll_family = AF_PACKET;
        address.sll_protocol = htons(ETH_P_ALL);
        address.sll_ifindex = m_ifindex;
        const int one = 1;
        // Asks the kernel to leave out frames going out through this interface, so the record
        // shows what came in from the link.
        setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
        // Room for what a client sends in a burst while this thread is held up (a busy machine):
        // a frame that reached the link is never lost here.
        const int room = 16 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            return;
        }
        m_fd = fd;
    });
    if (m_fd < 0) return;
    // Both must be set before the thread starts, since Run and Answer use them from their first
    // frame on.
    m_echo.resize(2048);
    m_stopFd = eventfd(0, EFD_CLOEXEC);
    m_thread = std::thread([this] { Run(); });
}

// The thread is woken and joined before the descriptors are closed; otherwise it could poll a
// closed number, or one already reused for something else.
FakeAc::~FakeAc() {
    if (m_thread.joinable()) {
        const std::uint64_t one = 1;
        (void)!write(m_stopFd, &one, sizeof one);
        m_thread.join();
    }
    if (m_fd >= 0) close(m_fd);
    if (m_stopFd >= 0) close(m_stopFd);
}

// Takes effect with the next frame; one already being answered may finish with the copy of the old
// script that Answer took.
void FakeAc::SetScript(const FakeAcScript& script) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_script = script;
}

std::vector<SeenFrame> FakeAc::Frames() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_frames;
}

int FakeAc::Count(std::uint16_t etherType, std::uint8_t code) {
    std::lock_guard<std::mutex> lock(m_lock);
    int n = 0;
    for (const SeenFrame& f : m_frames)
        if (f.EtherType() == etherType && f.Code() == code) ++n;
    return n;
}

std::uint64_t FakeAc::UnrecordedSessionFrames() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_unrecorded;
}

// The count runs from construction, not from this call. Answer wakes the waiter only when the
// counter equals m_unrecordedWanted: with 400 frames in and 1000 wanted, the next 599 cause no
// wake-up. There is one such field, so only one thread may wait here at a time.
bool FakeAc::WaitForUnrecordedSessionFrames(std::uint64_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_lock);
    m_unrecordedWanted = count;
    const bool arrived = m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_unrecorded >= count; });
    m_unrecordedWanted = 0;
    return arrived;
}

// Frames recorded before the call count too, so to wait for a new one, ask for the earlier Count
// plus one.
bool FakeAc::WaitFor(std::uint16_t etherType, std::uint8_t code, int count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        int n = 0;
        for (const SeenFrame& f : m_frames)
            if (f.EtherType() == etherType && f.Code() == code) ++n;
        return n >= count;
    });
}

// All zeros until the first PADI or PADR has come.
Mac FakeAc::ClientMac() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_client;
}

void FakeAc::SendRaw(const std::vector<std::uint8_t>& frame) {
    if (m_fd >= 0) (void)!send(m_fd, frame.data(), frame.size(), 0);
}

// Uses the current script's session number, so a SetScript that changes it after the PADS ends a
// different session from the one the client was given.
void FakeAc::SendPADT() {
    Mac client;
    std::uint16_t session;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        client = m_client;
        session = m_script.sessionId;
    }
    SendRaw(BuildPppoeFrame(client, m_mac, 0x8863, 0xA7, session, {TextTag(0x0203, "stopped by the test")}));
}

void FakeAc::SendSessionFrame(const std::vector<std::uint8_t>& payload, std::uint16_t sessionId, const Mac* source) {
    Mac client;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        client = m_client;
    }
    // Built without tags, the frame has a length field of 0, which the next two lines replace: a
    // payload of 300 bytes is written as 0x01, 0x2C. A given source stands in for the
    // concentrator's own address.
    std::vector<std::uint8_t> f = BuildPppoeFrame(client, source ? *source : m_mac, 0x8864, 0x00, sessionId, {});
    f[18] = static_cast<std::uint8_t>(payload.size() >> 8);
    f[19] = static_cast<std::uint8_t>(payload.size() & 0xFF);
    f.insert(f.end(), payload.begin(), payload.end());
    SendRaw(f);
}

void FakeAc::Run() {
    std::vector<std::uint8_t> buffer(2048);
    for (;;) {
        pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        // Checked before the frame socket, so a steady stream of frames cannot hold up the
        // destructor.
        if (fds[1].revents) return;
        // Does not block even if the frame that poll reported is gone; a blocking call here would
        // not notice the stop signal.
        const ssize_t n = recv(m_fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        // 14 bytes of Ethernet header and 6 of PPPoE header. Answer reads these without checks and
        // relies on this test, which also drops a failed recv.
        if (n < 20) continue;
        const std::uint16_t type = Get16(buffer.data() + 12);
        if (type != 0x8863 && type != 0x8864) continue;
        Answer(buffer.data(), static_cast<std::size_t>(n));
    }
}

void FakeAc::Answer(const std::uint8_t* frame, std::size_t length) {
    const std::uint16_t type = Get16(frame + 12);
    const std::uint8_t code = frame[15];
    Mac source;
    std::memcpy(source.data(), frame + 6, 6);
    if (type == 0x8864) {
        // Session frames on the fast path: counted, and echoed from a buffer of our own.
        std::unique_lock<std::mutex> lock(m_lock);
        // When frames are recorded, control falls through to the general path. The lock ends with
        // the enclosing block, as it must, because m_lock is taken again below and is not
        // recursive.
        if (!m_script.recordSessionFrames) {
            const bool wake = ++m_unrecorded == m_unrecordedWanted;
            if (m_script.echoSessionFrames && length <= m_echo.size()) {
                std::memcpy(m_echo.data(), frame, length);
                std::memcpy(m_echo.data(), frame + 6, 6);
                std::memcpy(m_echo.data() + 6, m_mac.data(), 6);
                (void)!send(m_fd, m_echo.data(), length, 0);
            }
            lock.unlock();
            if (wake) m_changed.notify_all();
            return;
        }
    }
    FakeAcScript script;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_frames.push_back(SeenFrame{std::vector<std::uint8_t>(frame, frame + length), NowMs()});
        if (type == 0x8863 && (code == 0x09 || code == 0x19)) {
            m_client = source;
            // The client's Host-Uniq, for the echo.
            m_clientHostUniq.clear();
            // The declared length limits the walk, since short Ethernet frames carry padding: 60
            // bytes received with a length field of 12 end at 32. The received size limits it when
            // the declared length is too large.
            const std::size_t end = std::min<std::size_t>(length, 20u + Get16(frame + 18));
            for (std::size_t at = 20; at + 4 <= end;) {
                const std::uint16_t t = Get16(frame + at);
                const std::uint16_t l = Get16(frame + at + 2);
                // A tag that claims to reach past the end stops the walk; a Host-Uniq found before
                // it is kept.
                if (at + 4 + l > end) break;
                if (t == 0x0103) m_clientHostUniq.assign(frame + at + 4, frame + at + 4 + l);
                at += 4u + l;
            }
        }
        // Copied so that the frame makers and the sends below run without the lock, and so that
        // one frame is answered from one script throughout.
        script = m_script;
    }
    // Comes before any answer is sent, so a test whose WaitFor returns for a PADI cannot assume
    // that the PADO is already out.
    m_changed.notify_all();

    FrameContext context;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        context = FrameContext{source, m_mac, m_clientHostUniq};
    }
    std::vector<Tag> tags;
    // The echo goes first, ahead of the script's tags. An empty Host-Uniq is treated like a
    // missing one.
    if (script.echoHostUniq && !context.hostUniq.empty()) tags.push_back(Tag{0x0103, context.hostUniq});
    if (type == 0x8863 && code == 0x09 && script.answerPadi) {
        for (const FrameMaker& make : script.beforePado) SendRaw(make(context));
        tags.insert(tags.end(), script.padoTags.begin(), script.padoTags.end());
        // A PADO carries session 0; the number from the script is first given out in the PADS.
        SendRaw(BuildPppoeFrame(source, m_mac, 0x8863, 0x07, 0, tags));
    } else if (type == 0x8863 && code == 0x19 && script.answerPadr) {
        for (const FrameMaker& make : script.beforePads) SendRaw(make(context));
        tags.insert(tags.end(), script.padsTags.begin(), script.padsTags.end());
        SendRaw(BuildPppoeFrame(source, m_mac, 0x8863, 0x65, script.sessionId, tags));
    } else if (type == 0x8864 && script.echoSessionFrames) {
        std::vector<std::uint8_t> f(frame, frame + length);
        std::memcpy(f.data(), frame + 6, 6);
        std::memcpy(f.data() + 6, m_mac.data(), 6);
        SendRaw(f);
    }
}

// Connects to the service's control endpoint just to ask the kernel for the peer's credentials,
// then hangs up. A failed connection or query gives 0.
pid_t ServiceProcess(const char* name) {
    const int fd = pf::ConnectToEndpoint(pf::ServiceControlEndpoint(pf::ServiceScope(), name));
    if (fd < 0) return 0;
    ucred cred{};
    socklen_t size = sizeof cred;
    const pid_t pid = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 ? cred.pid : 0;
    close(fd);
    return pid;
}

}  // namespace mivtest
