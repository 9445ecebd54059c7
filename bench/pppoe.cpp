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
#include "platform/services/local_endpoint.h"
#include "platform/services/service_manager.h"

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

// The packet driver's helper serving the calling thread's namespace, found as the peer of a
// connection to it.
pid_t HelperPid() {
    const int fd = pf::ConnectToEndpoint(pf::ServiceDeviceEndpoint(pf::ServiceScope(), "QEVPKTDE"));
    if (fd < 0) return 0;
    ucred cred{};
    socklen_t size = sizeof cred;
    const pid_t pid = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 ? cred.pid : 0;
    close(fd);
    return pid;
}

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
        helper = HelperPid();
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
    if (geteuid() != 0) {
        state.SkipWithError("needs root for network namespaces and raw ports");
        return;
    }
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
    if (geteuid() != 0) {
        state.SkipWithError("needs root for network namespaces and raw ports");
        return;
    }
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
    if (geteuid() != 0) {
        state.SkipWithError("needs root for network namespaces and raw ports");
        return;
    }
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
    if (geteuid() != 0) {
        state.SkipWithError("needs root for network namespaces and raw ports");
        return;
    }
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
    if (geteuid() != 0) {
        state.SkipWithError("needs root for network namespaces and raw ports");
        return;
    }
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
    if (geteuid() != 0) {
        state.SkipWithError("needs root for network namespaces and raw ports");
        return;
    }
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

}  // namespace
