// PPPoE session frames of 1400 bytes through the packet driver and the session, between two
// network namespaces made for the run: each frame goes down to a concentrator that sends it
// straight back, and comes up through the session's callback. Needs root (namespaces and the
// driver's raw ports); without it the benchmark is skipped.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "PPPoE/PPPoESession.h"

extern char** environ;

namespace {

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

// Two namespaces joined by one veth pair, removed at the end.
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

std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// A concentrator that offers, confirms session 1 and sends every session frame back.
class EchoConcentrator {
public:
    explicit EchoConcentrator(const std::string& ns) {
        std::thread([&] {
            InNamespace in(ns);
            if (!in.ok) return;
            m_fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
            sockaddr_ll a{};
            a.sll_family = AF_PACKET;
            a.sll_protocol = htons(ETH_P_ALL);
            a.sll_ifindex = static_cast<int>(if_nametoindex("ba0"));
            const int one = 1;
            setsockopt(m_fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
            if (bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                close(m_fd);
                m_fd = -1;
            }
        }).join();
        m_stop = eventfd(0, EFD_CLOEXEC);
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
    }
    bool Ok() const { return m_fd >= 0; }

private:
    void Serve() {
        std::uint8_t f[2048];
        std::uint8_t mac[6] = {0x02, 0x0B, 0x0E, 0x0C, 0x00, 0x01};
        for (;;) {
            pollfd p[2] = {{m_fd, POLLIN, 0}, {m_stop, POLLIN, 0}};
            if (poll(p, 2, -1) <= 0) continue;
            if (p[1].revents) return;
            const ssize_t n = recv(m_fd, f, sizeof f, MSG_DONTWAIT);
            if (n < 20) continue;
            const std::uint16_t type = Get16(f + 12);
            std::memcpy(f, f + 6, 6);
            std::memcpy(f + 6, mac, 6);
            if (type == 0x8864) {
                (void)!send(m_fd, f, static_cast<std::size_t>(n), 0);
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
    int m_fd = -1;
    int m_stop = -1;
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

void BM_PPPoESessionFrames1400(benchmark::State& state) {
    if (geteuid() != 0) {
        state.SkipWithError("needs root for network namespaces and raw ports");
        return;
    }
    Lab lab;
    if (!lab.ok) {
        state.SkipWithError("could not make the namespaces");
        return;
    }
    setenv("OXA_NAMED_DIR", (lab.folder + "/named").c_str(), 1);
    setenv("OXA_SERVICES_DIR", (lab.folder + "/services").c_str(), 1);
    setenv("MIV_PIPE_DIR", (lab.folder + "/pipes").c_str(), 1);
    setenv("MIV_NETNS_GUARD", "1", 1);
    EchoConcentrator ac(lab.ac);
    if (!ac.Ok()) {
        state.SkipWithError("no concentrator");
        return;
    }
    Echoes echoes;
    std::unique_ptr<CPPPoESession> session;
    {
        InNamespace in(lab.client);  // the driver's helper starts here, and the session's threads
        session = std::make_unique<CPPPoESession>(0);
        session->SetCallback(&OnFrame, &echoes);
        if (!in.ok || !session->IsInitialised() || !session->StartSession()) {
            state.SkipWithError("the session did not start");
            return;
        }
    }
    std::vector<std::uint8_t> frame(1400, 0x21);
    frame[0] = 0x00;
    frame[1] = 0x21;  // an IP datagram in PPP
    long lost = 0;
    for (auto _ : state) {
        if (!session->SendDataDown(frame.data(), static_cast<int>(frame.size())) || echoes.arrived.Wait(5000) != 0)
            ++lost;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.size()));
    state.counters["lost"] = static_cast<double>(lost);
    InNamespace in(lab.client);  // the helper is stopped where it runs
    session->StopSession();
    session.reset();
}
BENCHMARK(BM_PPPoESessionFrames1400)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
