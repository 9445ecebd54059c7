// PPPoE through the packet driver's helper and the session, between two network namespaces
// made for the run, each beside what the same veth pair does without them:
// - session frames of 1400 bytes one way (frames per second and CPU per frame of this process
//   and the helper together) beside a plain AF_PACKET send loop;
// - a frame's round trip through a concentrator that sends it straight back, beside a plain
//   AF_PACKET socket doing the same;
// - the access-concentrator ping against the real pppoe-server (Debian package pppoe): from the
//   call to its return, and from the offer on the wire to the return, with the helper running
//   already; beside pppoe-discovery's time to its answer.
// Needs root (namespaces and raw ports); without it the benchmarks are skipped.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PPPoE/PPPoESession.h"
#include "mivoryDrivers.h"
#include "oxaBoxDorvPppoe.h"
#include "platform/services/service_manager.h"
#include "tests/support/netns.h"
#include "tests/support/pppoe_lab.h"

extern char** environ;

namespace {

constexpr int kBurst = 1000;  // frames per timed round of the one-way benchmarks

int Run(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Namespaces and raw ports need root.
bool SkippedWithoutRoot(benchmark::State& state) {
    if (geteuid() == 0) return false;
    state.SkipWithError("needs root for network namespaces and raw ports");
    return true;
}

double NowUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::nth_element(values.begin(), values.begin() + static_cast<long>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

// CPU time of this process, and of another one, in microseconds.
double SelfCpuUs() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e6 +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
}

double ProcessCpuUs(pid_t pid) {
    if (pid <= 0) return 0;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::stoull(f);
        if (i == 15) stime = std::stoull(f);
    }
    return static_cast<double>(utime + stime) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Two namespaces joined by one veth pair (bc0 on the client's side, ba0 on the concentrator's),
// removed at the end, and private folders for the driver's service.
struct Lab {
    std::string client, ac, folder;
    bool ok = false;
    Lab() {
        const std::string tag = std::to_string(getpid());
        client = "mivb-" + tag + "-c";
        ac = "mivb-" + tag + "-a";
        char pattern[] = "/tmp/mivb-pppoe-XXXXXX";
        if (!mkdtemp(pattern)) return;
        folder = pattern;
        ok = Run({"ip", "netns", "add", client}) == 0 && Run({"ip", "netns", "add", ac}) == 0 &&
             Run({"ip", "-n", client, "link", "add", "bc0", "type", "veth", "peer", "name", "ba0"}) == 0 &&
             Run({"ip", "-n", client, "link", "set", "ba0", "netns", ac}) == 0 &&
             Run({"ip", "-n", client, "link", "set", "bc0", "up"}) == 0 &&
             Run({"ip", "-n", ac, "link", "set", "ba0", "up"}) == 0;
        setenv("OXA_NAMED_DIR", (folder + "/named").c_str(), 1);
        setenv("OXA_SERVICES_DIR", (folder + "/services").c_str(), 1);
        setenv("MIV_PIPE_DIR", (folder + "/pipes").c_str(), 1);
        setenv("MIV_NETNS_GUARD", "1", 1);
    }
    ~Lab() {
        Run({"ip", "netns", "del", client});
        Run({"ip", "netns", "del", ac});
        if (!folder.empty()) Run({"rm", "-rf", "--one-file-system", folder});
    }
};

// Enters a named namespace on the calling thread; the old one comes back at the end.
struct InNamespace {
    int saved = -1;
    bool ok = false;
    explicit InNamespace(const std::string& name) {
        saved = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        ok = saved >= 0 && fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) close(fd);
    }
    ~InNamespace() {
        if (saved >= 0) {
            setns(saved, CLONE_NEWNET);
            close(saved);
        }
    }
};

// A raw socket on one interface of a namespace.
int RawSocket(const std::string& ns, const char* device, std::uint16_t protocol) {
    int fd = -1;
    std::thread([&] {
        InNamespace in(ns);
        if (!in.ok) return;
        fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(protocol));
        sockaddr_ll a{};
        a.sll_family = AF_PACKET;
        a.sll_protocol = htons(protocol);
        a.sll_ifindex = static_cast<int>(if_nametoindex(device));
        const int one = 1;
        setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            fd = -1;
        }
    }).join();
    return fd;
}

std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// A concentrator that offers, confirms session 1 and sends every session frame back, or only
// counts it.
class EchoConcentrator {
public:
    EchoConcentrator(const std::string& ns, bool echo) : m_echo(echo) {
        m_fd = RawSocket(ns, "ba0", ETH_P_ALL);
        // Room for whole bursts: the count is of what was sent, not of what it kept up with.
        const int room = 64 << 20;
        if (m_fd >= 0) setsockopt(m_fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
        m_stop = eventfd(0, EFD_CLOEXEC);
        m_counted = eventfd(0, EFD_CLOEXEC);
        if (m_fd >= 0) m_thread = std::thread([this] { Serve(); });
    }
    ~EchoConcentrator() {
        const std::uint64_t one = 1;
        if (m_thread.joinable()) {
            (void)!write(m_stop, &one, sizeof one);
            m_thread.join();
        }
        if (m_fd >= 0) close(m_fd);
        close(m_stop);
        close(m_counted);
    }
    bool Ok() const { return m_fd >= 0; }
    long Count() const { return m_count.load(); }
    // Waits until `count` session frames have come in all; false after the time.
    bool WaitForCount(long count, int timeoutMs) {
        m_target.store(count);
        const double end = NowUs() + timeoutMs * 1000.0;
        while (m_count.load() < count) {
            const double left = end - NowUs();
            if (left <= 0) return false;
            pollfd p{m_counted, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left / 1000) + 1) > 0) {
                std::uint64_t v;
                (void)!read(m_counted, &v, sizeof v);
            }
        }
        return true;
    }

private:
    void Serve() {
        std::uint8_t f[2048];
        std::uint8_t mac[6] = {0x02, 0x0B, 0x0E, 0x0C, 0x00, 0x01};
        for (;;) {
            pollfd p[2] = {{m_fd, POLLIN, 0}, {m_stop, POLLIN, 0}};
            if (poll(p, 2, -1) <= 0) continue;
            if (p[1].revents) return;
            for (;;) {
                const ssize_t n = recv(m_fd, f, sizeof f, MSG_DONTWAIT);
                if (n < 0) break;
                if (n < 20) continue;
                const std::uint16_t type = Get16(f + 12);
                std::memcpy(f, f + 6, 6);
                std::memcpy(f + 6, mac, 6);
                if (type == 0x8864) {
                    if (m_echo) (void)!send(m_fd, f, static_cast<std::size_t>(n), 0);
                    if (m_count.fetch_add(1) + 1 >= m_target.load()) {
                        const std::uint64_t one = 1;
                        (void)!write(m_counted, &one, sizeof one);
                    }
                } else if (type == 0x8863 && (f[15] == 0x09 || f[15] == 0x19)) {
                    // The client's tags (Service-Name, Host-Uniq) come back as they were.
                    f[15] = f[15] == 0x09 ? 0x07 : 0x65;
                    f[16] = 0;
                    f[17] = f[15] == 0x65 ? 1 : 0;
                    const std::size_t length = 20u + Get16(f + 18);
                    if (length <= static_cast<std::size_t>(n)) (void)!send(m_fd, f, length, 0);
                }
            }
        }
    }
    bool m_echo;
    int m_fd = -1;
    int m_stop = -1;
    int m_counted = -1;
    std::atomic<long> m_count{0};
    std::atomic<long> m_target{1};
    std::thread m_thread;
};

struct Echoes {
    OXAEvent arrived{false};
    std::atomic<long> bytes{0};
};

void OnFrame(int kind, const void*, int length, void* user) {
    if (kind != PPPoEDataKind_Payload) return;
    auto* e = static_cast<Echoes*>(user);
    e->bytes.fetch_add(length, std::memory_order_relaxed);
    e->arrived.Set();
}

// A connect-mode session in the lab's client namespace, up to its session state.
struct SessionRun {
    Echoes echoes;
    std::unique_ptr<CPPPoESession> session;
    pid_t helper = 0;
    bool Start(const Lab& lab) {
        InNamespace in(lab.client);  // the driver's helper starts here, and the session's threads
        session = std::make_unique<CPPPoESession>(0);
        session->SetCallback(&OnFrame, &echoes);
        if (!in.ok || !session->IsInitialised() || !session->StartSession()) return false;
        helper = mivtest::ServiceProcess("QEVPKTDE");
        return true;
    }
    void Stop(const Lab& lab) {
        InNamespace in(lab.client);  // the helper is stopped where it runs
        session->StopSession();
        session.reset();
    }
};

std::vector<std::uint8_t> IpFrame() {
    std::vector<std::uint8_t> frame(1400, 0x21);
    frame[0] = 0x00;
    frame[1] = 0x21;  // an IP datagram in PPP
    return frame;
}

void BM_PPPoESessionFrames1400(benchmark::State& state) {
    if (SkippedWithoutRoot(state)) return;
    Lab lab;
    EchoConcentrator ac(lab.ac, true);
    SessionRun run;
    if (!lab.ok || !ac.Ok() || !run.Start(lab)) {
        state.SkipWithError("the session did not start");
        return;
    }
    const std::vector<std::uint8_t> frame = IpFrame();
    long lost = 0;
    std::vector<double> trips;
    trips.reserve(1 << 16);
    const double cpu = SelfCpuUs();
    const double helperCpu = ProcessCpuUs(run.helper);
    for (auto _ : state) {
        const double start = NowUs();
        if (!run.session->SendDataDown(frame.data(), static_cast<int>(frame.size())) ||
            run.echoes.arrived.Wait(5000) != 0)
            ++lost;
        if (trips.size() < trips.capacity()) trips.push_back(NowUs() - start);
    }
    const double helperUsed = ProcessCpuUs(run.helper) - helperCpu;
    const double used = SelfCpuUs() - cpu + helperUsed;
    state.counters["helper_cpu_us_per_round_trip"] =
        helperUsed / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
    state.SetItemsProcessed(state.iterations());
    state.counters["lost"] = static_cast<double>(lost);
    state.counters["round_trip_us_median"] = Median(trips);
    state.counters["cpu_us_per_round_trip"] = used / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
    run.Stop(lab);
}
BENCHMARK(BM_PPPoESessionFrames1400)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_PlainPacketRoundTrip1400(benchmark::State& state) {
    if (SkippedWithoutRoot(state)) return;
    Lab lab;
    EchoConcentrator ac(lab.ac, true);
    const int fd = RawSocket(lab.client, "bc0", 0x8864);
    if (!lab.ok || !ac.Ok() || fd < 0) {
        state.SkipWithError("no lab");
        return;
    }
    std::vector<std::uint8_t> frame(1420, 0x21);
    const std::uint8_t head[20] = {0x02, 0x0B, 0x0E, 0x0C, 0x00, 0x01, 0x02, 0, 0, 0, 0, 2, 0x88, 0x64, 0x11, 0, 0, 1,
                                   0x05, 0x78};
    std::memcpy(frame.data(), head, sizeof head);
    std::uint8_t in[2048];
    long lost = 0;
    std::vector<double> trips;
    trips.reserve(1 << 16);
    const double cpu = SelfCpuUs();
    for (auto _ : state) {
        const double start = NowUs();
        if (send(fd, frame.data(), frame.size(), 0) < 0) ++lost;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0 || recv(fd, in, sizeof in, 0) <= 0) ++lost;
        if (trips.size() < trips.capacity()) trips.push_back(NowUs() - start);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["lost"] = static_cast<double>(lost);
    state.counters["round_trip_us_median"] = Median(trips);
    state.counters["cpu_us_per_round_trip"] =
        (SelfCpuUs() - cpu) / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
    close(fd);
}
BENCHMARK(BM_PlainPacketRoundTrip1400)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One round: kBurst frames go down, and the round ends when the concentrator has them all.
void BM_PPPoESessionSend1400(benchmark::State& state) {
    if (SkippedWithoutRoot(state)) return;
    Lab lab;
    EchoConcentrator ac(lab.ac, false);
    SessionRun run;
    if (!lab.ok || !ac.Ok() || !run.Start(lab)) {
        state.SkipWithError("the session did not start");
        return;
    }
    const std::vector<std::uint8_t> frame = IpFrame();
    long failed = 0;
    long sent = 0;
    double cpu = 0;
    for (auto _ : state) {
        const double start = NowUs();
        const double cpuStart = SelfCpuUs() + ProcessCpuUs(run.helper);
        for (int i = 0; i < kBurst; ++i) {
            if (run.session->SendDataDown(frame.data(), static_cast<int>(frame.size())))
                ++sent;
            else
                ++failed;
        }
        if (!ac.WaitForCount(sent, 10000)) {
            state.SkipWithError("frames did not arrive");
            break;
        }
        state.SetIterationTime((NowUs() - start) / 1e6);
        cpu += SelfCpuUs() + ProcessCpuUs(run.helper) - cpuStart;
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
    state.counters["failed"] = static_cast<double>(failed);
    state.counters["cpu_us_per_frame"] = cpu / static_cast<double>(std::max<long>(sent, 1));
    run.Stop(lab);
}
BENCHMARK(BM_PPPoESessionSend1400)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PlainPacketSend1400(benchmark::State& state) {
    if (SkippedWithoutRoot(state)) return;
    Lab lab;
    EchoConcentrator ac(lab.ac, false);
    const int fd = RawSocket(lab.client, "bc0", 0x8864);
    if (!lab.ok || !ac.Ok() || fd < 0) {
        state.SkipWithError("no lab");
        return;
    }
    std::vector<std::uint8_t> frame(1420, 0x21);
    const std::uint8_t head[20] = {0x02, 0x0B, 0x0E, 0x0C, 0x00, 0x01, 0x02, 0, 0, 0, 0, 2, 0x88, 0x64, 0x11, 0, 0, 1,
                                   0x05, 0x78};
    std::memcpy(frame.data(), head, sizeof head);
    long sent = 0;
    double cpu = 0;
    for (auto _ : state) {
        const double start = NowUs();
        const double cpuStart = SelfCpuUs();
        for (int i = 0; i < kBurst; ++i)
            if (send(fd, frame.data(), frame.size(), 0) == static_cast<ssize_t>(frame.size())) ++sent;
        if (!ac.WaitForCount(sent, 10000)) {
            state.SkipWithError("frames did not arrive");
            break;
        }
        state.SetIterationTime((NowUs() - start) / 1e6);
        cpu += SelfCpuUs() - cpuStart;
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
    state.counters["cpu_us_per_frame"] = cpu / static_cast<double>(std::max<long>(sent, 1));
    close(fd);
}
BENCHMARK(BM_PlainPacketSend1400)->UseManualTime()->Unit(benchmark::kMillisecond);

// 50,000 frames of 1400 bytes as fast as the session takes them, and the session stopped at once
// after the last: the frames per second, the CPU per frame (this process and the helper), and
// what the adapter's transmit counter and the concentrator show of the frames that the session
// counted as sent (both differences are 0 when no frame is lost on the way).
void BM_PPPoESessionFloodReachesTheWire(benchmark::State& state) {
    if (SkippedWithoutRoot(state)) return;
    constexpr int kFlood = 50000;
    Lab lab;
    // Nothing but the session sends on the client's adapter.
    Run({"ip", "netns", "exec", lab.client, "sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1"});
    EchoConcentrator ac(lab.ac, false);
    if (!lab.ok || !ac.Ok()) {
        state.SkipWithError("no lab");
        return;
    }
    const std::vector<std::uint8_t> frame = IpFrame();
    long counted = 0, missingOnAdapter = 0, missingAtConcentrator = 0, failed = 0;
    double cpu = 0;
    for (auto _ : state) {
        SessionRun run;
        if (!run.Start(lab)) {
            state.SkipWithError("the session did not start");
            break;
        }
        std::uint64_t txBefore = 0, txAfter = 0;
        {
            InNamespace in(lab.client);
            mivtest::LinkTransmitCounters("bc0", &txBefore);
        }
        const long arrivedBefore = ac.Count();
        run.session->ClearSessionStats();
        const double cpuStart = SelfCpuUs() + ProcessCpuUs(run.helper);
        const double start = NowUs();
        for (int i = 0; i < kFlood; ++i)
            if (!run.session->SendDataDown(frame.data(), static_cast<int>(frame.size()))) ++failed;
        state.SetIterationTime((NowUs() - start) / 1e6);
        const long sent = static_cast<long>(run.session->GetSessionStats()->framesSent);
        const pid_t helper = run.helper;
        run.Stop(lab);
        const bool arrived = ac.WaitForCount(arrivedBefore + sent, 20000);
        cpu += SelfCpuUs() + ProcessCpuUs(helper) - cpuStart;
        {
            InNamespace in(lab.client);
            mivtest::LinkTransmitCounters("bc0", &txAfter);
        }
        counted += sent;
        missingOnAdapter += sent - static_cast<long>(txAfter - txBefore);
        missingAtConcentrator += arrived ? 0 : arrivedBefore + sent - ac.Count();
    }
    state.SetItemsProcessed(counted);
    state.counters["failed"] = static_cast<double>(failed);
    state.counters["missing_on_adapter"] = static_cast<double>(missingOnAdapter);
    state.counters["missing_at_concentrator"] = static_cast<double>(missingAtConcentrator);
    state.counters["cpu_us_per_frame"] = cpu / static_cast<double>(std::max<long>(counted, 1));
}
BENCHMARK(BM_PPPoESessionFloodReachesTheWire)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The real pppoe-server on the concentrator's side; discovery needs no PPP.
struct PppoeServer {
    pid_t pid = 0;
    std::string options;
    explicit PppoeServer(const Lab& lab) {
        options = lab.folder + "/pppoe-server-options";
        std::ofstream(options) << "noauth\n";
        const int nsFd = open(("/run/netns/" + lab.ac).c_str(), O_RDONLY | O_CLOEXEC);
        if (nsFd < 0) return;
        pid = fork();
        if (pid == 0) {
            if (setns(nsFd, CLONE_NEWNET) != 0) _exit(126);
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            execlp("pppoe-server", "pppoe-server", "-F", "-I", "ba0", "-C", "VEK-BRAS-Bench", "-O", options.c_str(),
                   "-L", "10.67.0.1", "-R", "10.67.0.10", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(nsFd);
    }
    ~PppoeServer() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

// Notes when the last offer came in on the client's side of the link.
class OfferWatch {
public:
    explicit OfferWatch(const Lab& lab) {
        m_fd = RawSocket(lab.client, "bc0", 0x8863);
        m_stop = eventfd(0, EFD_CLOEXEC);
        if (m_fd >= 0) m_thread = std::thread([this] { Watch(); });
    }
    ~OfferWatch() {
        const std::uint64_t one = 1;
        if (m_thread.joinable()) {
            (void)!write(m_stop, &one, sizeof one);
            m_thread.join();
        }
        if (m_fd >= 0) close(m_fd);
        close(m_stop);
    }
    bool Ok() const { return m_fd >= 0; }
    double LastOfferUs() const { return m_last.load(); }

private:
    void Watch() {
        std::uint8_t f[2048];
        for (;;) {
            pollfd p[2] = {{m_fd, POLLIN, 0}, {m_stop, POLLIN, 0}};
            if (poll(p, 2, -1) <= 0) continue;
            if (p[1].revents) return;
            const ssize_t n = recv(m_fd, f, sizeof f, MSG_DONTWAIT);
            if (n >= 16 && f[15] == 0x07) m_last.store(NowUs());
        }
    }
    int m_fd = -1;
    int m_stop = -1;
    std::atomic<double> m_last{0};
    std::thread m_thread;
};

void BM_PingLAC(benchmark::State& state) {
    if (SkippedWithoutRoot(state)) return;
    // The box's file is linked in with the ping that uses it.
    benchmark::DoNotOptimize(OXABoxDorvPppoe::ClassPropertyTable());
    Lab lab;
    PppoeServer server(lab);
    OfferWatch offers(lab);
    if (!lab.ok || server.pid <= 0 || !offers.Ok()) {
        state.SkipWithError("no lab with pppoe-server");
        return;
    }
    InNamespace in(lab.client);
    OxaMivoryStartup();
    _s_Result_PINGLAC record{};
    usleep(300 * 1000);  // the server binds its socket
    // The first ping starts the helper; the timed ones find it running.
    if (OxaMivoryPingLAC(&record) != 0 || record.result != 0) {
        state.SkipWithError("the ping found no concentrator");
        OxaMivoryShutdown();
        return;
    }
    std::vector<double> afterOffer;
    long failed = 0;
    for (auto _ : state) {
        const int rc = OxaMivoryPingLAC(&record);
        const double returned = NowUs();
        if (rc != 0 || record.result != 0) ++failed;
        afterOffer.push_back((returned - offers.LastOfferUs()) / 1000.0);
    }
    OxaMivoryShutdown();
    state.counters["failed"] = static_cast<double>(failed);
    state.counters["offer_to_return_ms_median"] = Median(afterOffer);
}
BENCHMARK(BM_PingLAC)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// pppoe-discovery (pppd's) from its start to the line that names the concentrator's address.
void BM_PppoeDiscoveryAnswers(benchmark::State& state) {
    if (SkippedWithoutRoot(state)) return;
    Lab lab;
    PppoeServer server(lab);
    if (!lab.ok || server.pid <= 0) {
        state.SkipWithError("no lab with pppoe-server");
        return;
    }
    usleep(300 * 1000);  // the server binds its socket
    const int nsFd = open(("/run/netns/" + lab.client).c_str(), O_RDONLY | O_CLOEXEC);
    long failed = 0;
    for (auto _ : state) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) break;
        const pid_t pid = fork();
        if (pid == 0) {
            if (setns(nsFd, CLONE_NEWNET) != 0) _exit(126);
            dup2(out[1], 1);
            execlp("stdbuf", "stdbuf", "-oL", "pppoe-discovery", "-I", "bc0", "-t", "2", "-a", "1",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        std::string seen;
        char buffer[512];
        bool answered = false;
        while (!answered) {
            pollfd p{out[0], POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0) break;
            const ssize_t n = read(out[0], buffer, sizeof buffer);
            if (n <= 0) break;
            seen.append(buffer, static_cast<std::size_t>(n));
            answered = seen.find("AC-Ethernet-Address") != std::string::npos;
        }
        state.PauseTiming();
        if (!answered) ++failed;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        close(out[0]);
        state.ResumeTiming();
    }
    close(nsFd);
    state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_PppoeDiscoveryAnswers)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// A program started afresh inside a namespace, its standard output on the given descriptor
// (standard error goes nowhere). 0 on failure.
pid_t SpawnInNamespace(const std::string& ns, const std::vector<std::string>& argv, int out) {
    const int nsFd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    std::vector<std::string> strings = argv;
    std::vector<char*> args;
    for (std::string& a : strings) args.push_back(a.data());
    args.push_back(nullptr);
    const pid_t pid = nsFd >= 0 && null >= 0 ? fork() : -1;
    if (pid == 0) {
        if (setns(nsFd, CLONE_NEWNET) != 0) _exit(126);
        dup2(out, 1);
        dup2(null, 2);
        execvp(args[0], args.data());
        _exit(127);
    }
    if (nsFd >= 0) close(nsFd);
    if (null >= 0) close(null);
    return pid > 0 ? pid : 0;
}

// pppoe-discovery (pppd's) from its start to its "Access-Concentrator" line, on a terminal of
// its own so that it writes the line at once; milliseconds, or -1.
double DiscoveryToLineMs(const Lab& lab) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -1;
    const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    const double start = NowUs();
    const pid_t pid = SpawnInNamespace(lab.client, {"pppoe-discovery", "-I", "bc0", "-t", "2", "-a", "1"}, terminal);
    close(terminal);
    std::string seen;
    double at = -1;
    while (pid > 0 && at < 0) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) break;
        char buffer[512];
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) break;
        seen.append(buffer, static_cast<std::size_t>(n));
        if (seen.find("Access-Concentrator") != std::string::npos) at = NowUs();
    }
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    close(master);
    return at < 0 ? -1 : (at - start) / 1000.0;
}

struct FirstPing {
    bool ok = false;
    double callToFoundMs = 0;  // MivoryPingLAC's call to its return
    double callToOfferMs = 0;  // the call to the concentrator's offer on the wire
    double processMs = 0;      // exec, load, start-up, ping, shut-down
};

// One process of bench/programs/mivbench_ping, with no packet-driver helper running before it.
FirstPing FirstPingOfAProcess(const Lab& lab, const OfferWatch& offers, int gapMs) {
    FirstPing result;
    {
        // Cold: the helper of an earlier round is gone (and with it its raw ports).
        InNamespace in(lab.client);
        int error = 0;
        if (auto manager = pf::ServiceManager::Open(&error)) manager->End("QEVPKTDE", 5000);
    }
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return result;
    const double start = NowUs();
    const pid_t pid = SpawnInNamespace(
        lab.client, {std::string(MIV_BINARY_DIR) + "/bin/mivbench_ping", "--gap-ms", std::to_string(gapMs)}, out[1]);
    close(out[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    result.processMs = (NowUs() - start) / 1000.0;
    const std::size_t line = text.rfind("ping ");
    long long code = -1, load = 0, startup = 0, call = 0, returned = 0, down = 0, clock = 0;
    if (pid <= 0 || line == std::string::npos ||
        std::sscanf(text.c_str() + line, "ping %lld load %lld startup %lld call %lld return %lld shutdown %lld clock %lld",
                    &code, &load, &startup, &call, &returned, &down, &clock) != 7 ||
        code != 0)
        return result;
    result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    result.callToFoundMs = static_cast<double>(returned - call) / 1000.0;
    result.callToOfferMs = (offers.LastOfferUs() - static_cast<double>(clock)) / 1000.0;
    return result;
}

// The first ping of a process beside pppoe-discovery, each program started afresh in the client
// namespace of one lab with the real pppoe-server, taking turns, five rounds each (medians):
// - ping_call_to_found_ms: from the call of MivoryPingLAC to its return with the concentrator
//   found, in a process that calls it right after its start-up; no packet-driver helper ran
//   before (goal: at most half of discovery_to_line_ms);
// - ping_process_ms: that whole process: exec, load, start-up, ping, shut-down (goal: no more
//   than discovery_to_line_ms);
// - ping_call_to_offer_ms: the call to the concentrator's offer on the wire;
// - wizard_call_to_found_ms: the same call when the start-up came 200 ms before it, as the
//   wizard's does (long before its ping);
// - discovery_to_line_ms: pppoe-discovery's start to its "Access-Concentrator" line.
void BM_FirstPingBesidePppoeDiscovery(benchmark::State& state) {
    if (SkippedWithoutRoot(state)) return;
    constexpr int kRounds = 5;
    Lab lab;
    PppoeServer server(lab);
    OfferWatch offers(lab);
    if (!lab.ok || server.pid <= 0 || !offers.Ok()) {
        state.SkipWithError("no lab with pppoe-server");
        return;
    }
    // The server is ready when it answers.
    for (int i = 0; i < 50 && DiscoveryToLineMs(lab) < 0; ++i) {
    }
    std::vector<double> found, process, offer, wizard, discovery;
    long failed = 0;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            const double line = DiscoveryToLineMs(lab);
            if (line < 0) ++failed;
            else discovery.push_back(line);
            const FirstPing first = FirstPingOfAProcess(lab, offers, 0);
            if (!first.ok) {
                ++failed;
            } else {
                found.push_back(first.callToFoundMs);
                process.push_back(first.processMs);
                offer.push_back(first.callToOfferMs);
            }
            const FirstPing late = FirstPingOfAProcess(lab, offers, 200);
            if (!late.ok) ++failed;
            else wizard.push_back(late.callToFoundMs);
        }
    }
    const double d = Median(discovery);
    state.counters["failed"] = static_cast<double>(failed);
    state.counters["discovery_to_line_ms"] = d;
    state.counters["ping_call_to_found_ms"] = Median(found);
    state.counters["ping_call_to_offer_ms"] = Median(offer);
    state.counters["ping_process_ms"] = Median(process);
    state.counters["wizard_call_to_found_ms"] = Median(wizard);
    state.counters["ratio_found_to_discovery"] = d > 0 ? Median(found) / d : 0;
    state.counters["ratio_process_to_discovery"] = d > 0 ? Median(process) / d : 0;
    std::printf("first ping: call->found %.1f ms (%.2fx pppoe-discovery, goal 0.5x), whole process %.1f ms (%.2fx, goal "
                "1x), call->offer %.1f ms; after the wizard's early start-up: call->found %.1f ms; "
                "pppoe-discovery start->line %.1f ms\n",
                Median(found), d > 0 ? Median(found) / d : 0, Median(process), d > 0 ? Median(process) / d : 0,
                Median(offer), Median(wizard), d);
}
BENCHMARK(BM_FirstPingBesidePppoeDiscovery)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
