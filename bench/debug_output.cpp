#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/debug/debug_output.h"

namespace {

// A folder of the benchmark's own for the viewer's socket; removed at the end.
struct ViewerFolder {
    std::string folder;
    std::string socketPath;
    int viewer = -1;
    explicit ViewerFolder(bool withViewer) {
        char pattern[] = "/tmp/miv-bench-debug-XXXXXX";
        if (mkdtemp(pattern)) folder = pattern;
        socketPath = folder + "/oxa-debug.sock";
        setenv("OXA_DEBUG_SOCKET", socketPath.c_str(), 1);
        pf::SetDebugOutputSinkForTest(nullptr, nullptr);
        if (!withViewer) return;
        viewer = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
        bind(viewer, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    void Drain() {
        char buffer[600];
        while (recv(viewer, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        }
    }
    ~ViewerFolder() {
        if (viewer >= 0) close(viewer);
        unlink(socketPath.c_str());
        rmdir(folder.c_str());
        unsetenv("OXA_DEBUG_SOCKET");
        pf::SetDebugOutputSinkForTest(nullptr, nullptr);
    }
};

// A diagnostic line with nobody listening: the cost every line pays by default.
void BM_DebugOutputNoViewer(benchmark::State& state) {
    ViewerFolder folder(false);
    const std::string line(80, 'x');
    for (auto _ : state) pf::DebugOutput(line.data(), line.size());
}
BENCHMARK(BM_DebugOutputNoViewer);

// A line to a viewer, the socket and its folder looked at first.
void BM_DebugOutputToViewer(benchmark::State& state) {
    ViewerFolder folder(true);
    const std::string line(80, 'x');
    int sent = 0;
    for (auto _ : state) {
        pf::DebugOutput(line.data(), line.size());
        if (++sent % 8 == 0) {
            state.PauseTiming();
            folder.Drain();
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_DebugOutputToViewer);

}  // namespace
