// The serial port box's notification latency: from a byte written on the far end of a
// pseudo-terminal to the data notification that reaches the box above, through the box's
// reader thread. Reports the median and the 99th percentile.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "oxaBox.h"
#include "oxaBoxSerialWin32.h"
#include "oxaConduit.h"
#include "oxaCore.h"

namespace {

using Clock = std::chrono::steady_clock;

// Takes each block and tells the waiting benchmark when it came.
class Stopwatch : public OXABox {
public:
    // The box takes no settings of its own. Its whole state is the arrival time and the byte total
    // below, which Notification writes and WaitFor reads.
    explicit Stopwatch(OXAConduit* conduit) : OXABox(0x0420FB00u, conduit) {}
    OXAResult Open() override {
        SetState(OXAObjectState_Open, false);
        return OXAResult_NoError;
    }
    OXAResult Close() override {
        SetState(OXAObjectState_Closed, false);
        return OXAResult_NoError;
    }
    // Only incoming data with a box to read from counts. Any other notification is answered with
    // NoError and leaves the time and the total untouched.
    OXAResult Notification(OXAConduit*, OXABox* box, std::uint32_t, OXAResult result, OxaInt) override {
        if (result != OXAResult_IncomingDataAvailable || !box) return OXAResult_NoError;
        // The time is taken before the read and the lock, so neither of them adds to the measured
        // latency.
        const auto now = Clock::now();
        void* data = nullptr;
        std::uint32_t length = 0;
        // The block is read for its length alone; the bytes themselves are not looked at.
        box->ReadPtr(data, length);
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_when = now;
            m_bytes += length;
        }
        // The lock is already released here, so the woken thread does not run straight into it.
        m_heard.notify_one();
        return OXAResult_StopNotification;
    }
    // Waits until `bytes` bytes in all came; the time of the last block.
    Clock::time_point WaitFor(std::size_t bytes) {
        std::unique_lock<std::mutex> lock(m_lock);
        // The total only grows, so a block that came before the wait began satisfies the condition
        // at once and no wake-up can be missed. The five seconds bound the wait.
        m_heard.wait_for(lock, std::chrono::seconds(5), [&] { return m_bytes >= bytes; });
        return m_when;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_heard;
    // Both fields are guarded by m_lock, since they are written in Notification and read by the
    // benchmark's thread.
    Clock::time_point m_when{};
    std::size_t m_bytes = 0;
};

void BM_SerialNotificationLatency(benchmark::State& state) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
        state.SkipWithError("no pseudo-terminal");
        return;
    }
    termios t{};
    tcgetattr(master, &t);
    // Raw mode passes a single byte on at once; in line mode a lone 'x' would be held back until a
    // line end came.
    cfmakeraw(&t);
    tcsetattr(master, TCSANOW, &t);

    OXACore* core = OXACore::Create();
    auto* conduit = new OXAConduit(core, "bench");
    auto* serial = new OXABoxSerial(conduit);
    auto* watch = new Stopwatch(conduit);
    // The port's name has to be set before OpenSync, which opens the boxes.
    serial->SetProperty(OXAProperty_SerialPort, name);
    if (conduit->OpenSync() != OXAResult_NoError) {
        state.SkipWithError("the serial box did not open");
    } else {
        std::vector<double> samples;
        std::size_t sent = 0;
        for (auto _ : state) {
            const auto start = Clock::now();
            const char byte = 'x';
            if (write(master, &byte, 1) != 1) {
                state.SkipWithError("write failed");
                break;
            }
            ++sent;
            // Passing the running total rather than 1 ties each wait to its own byte: the third
            // pass waits for three bytes in all.
            const auto heard = watch->WaitFor(sent);
            const double seconds = std::chrono::duration<double>(heard - start).count();
            state.SetIterationTime(seconds);
            samples.push_back(seconds * 1e6);
        }
        if (!samples.empty()) {
            std::sort(samples.begin(), samples.end());
            // With 2000 sorted samples the median is the one at index 1000 and the 99th percentile
            // the one at index 1980, which leaves 19 above it.
            state.counters["p50_us"] = samples[samples.size() / 2];
            state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
        }
    }
    // The conduit is closed and deleted before the core it was built on is released. The master
    // end is closed last, so the serial box does not see a hang-up while it is still open.
    conduit->Close();
    delete conduit;
    OXACore::Release(core);
    close(master);
}
BENCHMARK(BM_SerialNotificationLatency)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace
