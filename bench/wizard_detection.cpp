// The boot check's local detection: how long the network probe blocks when its destination does
// not answer (it must end at about its time-out), and how long the scans for deactivated adapters
// take over this machine's adapters. The probe runs in a network namespace made for the run,
// whose only route leads to a link where nobody answers; without root it is skipped.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "wizard/miv_cla_bas_registry32.h"
#include "wizard/miv_cla_bas_registry9x.h"
#include "wizard/miv_pas_helper_connected.h"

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

// A namespace whose 10.2.0.0/16 lies behind a link on which nobody answers (a veth pair whose
// other end has no address); entered by the calling thread.
struct SilentNetwork {
    std::string name = "mivb-" + std::to_string(getpid()) + "-probe";
    int saved = -1;
    bool ok = false;
    SilentNetwork() {
        ok = Run({"ip", "netns", "add", name}) == 0 && Run({"ip", "-n", name, "link", "set", "lo", "up"}) == 0 &&
             Run({"ip", "-n", name, "link", "add", "mivb0", "type", "veth", "peer", "name", "mivb1"}) == 0 &&
             Run({"ip", "-n", name, "addr", "add", "10.2.0.1/16", "dev", "mivb0"}) == 0 &&
             Run({"ip", "-n", name, "link", "set", "mivb0", "up"}) == 0 &&
             Run({"ip", "-n", name, "link", "set", "mivb1", "up"}) == 0;
        if (!ok) return;
        saved = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        ok = saved >= 0 && fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) close(fd);
    }
    ~SilentNetwork() {
        if (saved >= 0) {
            setns(saved, CLONE_NEWNET);
            close(saved);
        }
        Run({"ip", "netns", "del", name});
    }
};

double NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The probe to a silent destination with a 100 ms time-out; "overrun_ms" is how much longer than
// the time-out it blocked.
void BM_ProbeSilentDestination(benchmark::State& state) {
    SilentNetwork net;
    if (!net.ok) {
        state.SkipWithError("cannot make the network namespace (needs root)");
        return;
    }
    const std::uint16_t timeout = 100;
    double overrun = 0;
    for (auto _ : state) {
        const double start = NowMs();
        std::string error;
        const bool reachable = IsConnectedToNet("10.2.3.4", 80, timeout, 3, &error);
        const double elapsed = NowMs() - start;
        state.SetIterationTime(elapsed / 1000.0);
        overrun += elapsed - timeout;
        if (!reachable || error != "Connect - Error no.10004") {
            state.SkipWithError(("unexpected probe outcome: " + error).c_str());
            return;
        }
    }
    state.counters["overrun_ms"] = benchmark::Counter(overrun / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ProbeSilentDestination)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// Both scans over this machine's adapters, the sysfs reading included.
void BM_AdapterScansOfThisMachine(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(TMivRegistry32(0).GetInactiveAdapters());
        benchmark::DoNotOptimize(TMivRegistry9x(0).GetInactiveAdapters());
    }
}
BENCHMARK(BM_AdapterScansOfThisMachine)->Unit(benchmark::kMicrosecond);

}  // namespace
