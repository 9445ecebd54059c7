// IP packets of 1400 bytes per second through a PPP client and server in one process. Each
// side's layer 1 hands its frames to the other side on a thread of its own, as the PPPoE
// session thread does; the server's layer 3 counts what arrives.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "OxaBoxPpp/vekPppDorv.h"

namespace {

// Layer 1 of one side. WriteL1Data puts a copy of each frame in a queue and returns; the wire's
// thread hands the frames to the peer's service in the order they were written. The line reports
// itself as up from the start.
class Wire : public CDorvL1Driver {
public:
    Wire() : m_thread([this] { Run(); }) {}
    ~Wire() override {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_stop = true;
            m_changed.notify_all();
        }
        m_thread.join();
    }
    // Must come before the first frame is written: it does not wake the thread, which holds frames
    // back while there is no peer.
    void Connect(CDorvL2Driver* peer) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_peer = peer;
    }

    bool L1Control(std::uint32_t, const PppL1StartRecord*) override { return true; }
    bool RequestL1(bool) override { return true; }
    bool GetL1Status(bool* up) override {
        if (up) *up = true;
        return true;
    }
    bool WriteL1Data(const std::uint8_t* data, std::uint32_t length) override {
        std::lock_guard<std::mutex> lock(m_lock);
        m_queue.emplace_back(data, data + length);
        m_changed.notify_all();
        return true;
    }
    void GetDriverInfo(PppDriverInfo*) override {}

private:
    void Run() {
        std::unique_lock<std::mutex> lock(m_lock);
        for (;;) {
            // Stop is tested first, so frames still queued when the wire is destroyed are dropped,
            // not delivered.
            m_changed.wait(lock, [&] { return m_stop || (!m_queue.empty() && m_peer); });
            if (m_stop) return;
            std::vector<std::uint8_t> frame = std::move(m_queue.front());
            m_queue.pop_front();
            CDorvL2Driver* peer = m_peer;
            // Delivery runs without the lock, so WriteL1Data is not held up while the peer works
            // on a frame.
            lock.unlock();
            peer->ReceiveL1Data(frame.data(), static_cast<std::uint32_t>(frame.size()));
            lock.lock();
        }
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<std::vector<std::uint8_t>> m_queue;
    CDorvL2Driver* m_peer = nullptr;
    bool m_stop = false;
    // Declared last, so the lock, queue and flags that Run uses exist before the thread starts.
    std::thread m_thread;
};

class Counter : public CDorvL3Driver {
public:
    void L2StatusChanged(const PppDriverStatus& status, CDorvL2Driver*) override {
        std::lock_guard<std::mutex> lock(m_lock);
        open = status.layer2Open != 0;
        m_changed.notify_all();
    }
    void L2PacketReceived(CVekPppFrame*, CDorvL2Driver*, const std::uint8_t* data, std::uint32_t length) override {
        benchmark::DoNotOptimize(data);
        bytes += length;
        std::lock_guard<std::mutex> lock(m_lock);
        ++packets;
        m_changed.notify_all();
    }
    // An open reported before the call counts too, as the flag is tested before waiting. False
    // after 10 seconds.
    bool WaitOpen() {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return open; });
    }
    // The count is the total since the start, not since the last call.
    bool WaitPackets(std::uint64_t count) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return packets >= count; });
    }

    std::atomic<std::uint64_t> bytes{0};
    std::uint64_t packets = 0;
    bool open = false;

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
};

struct Side {
    Side(bool client, bool synchronous) {
        service.reset(static_cast<CVekPppDorv*>(CDorvL2Driver::GetNewL2Driver(&layer3)));
        info.isClient = client ? 1 : 0;
        info.pL1Driver = &wire;
        CPppOptionSet& local = info.configSettings.LocalOptions();
        // Both option sets get the same framing. With synchronous true, FCS, flags and byte
        // stuffing are all passed as false, since PPPoE carries whole frames.
        for (CPppOptionSet* set : {&local, &info.configSettings.PeerOptions()}) {
            set->UseFcs(true, !synchronous);
            set->UseFlagSequences(true, !synchronous);
            set->UseByteStuffing(true, !synchronous);
        }
        // The two numbers must differ: LCP takes its own magic number coming back as a sign of a
        // looped line.
        local.MagicNumber(true, client ? 0x01010101u : 0x02020202u);
        local.Accm(true, 0);
        local.AddrCtrlFieldCompression(0, true, true);
        local.ProtocolFieldCompression(0, true, true);
        if (client) {
            // Address 0 asks the peer to assign one in IPCP; the server's branch holds the address
            // to give.
            local.IpAddress(true, 0);
        } else {
            const std::uint8_t peer[4] = {10, 64, 0, 2};
            std::uint32_t address;
            std::memcpy(&address, peer, 4);
            info.configSettings.PeerOptions().IpAddress(true, address);
        }
    }
    // Runs before the members are destroyed, so the service stops while its wire and layer 3 still
    // exist.
    ~Side() { service->L2StartService(CDorvL2Driver::L2_StopService, nullptr); }
    bool Start() {
        return service->L2StartService(CDorvL2Driver::L2_StartService, &info) && service->L1StatusChanged(true) &&
               service->OpenLayer2(true);
    }

    // The service is declared last and so destroyed first, ahead of the layer 3 and wire it was
    // given pointers to.
    Counter layer3;
    Wire wire;
    PppStartupInfo info;
    std::unique_ptr<CVekPppDorv> service;
};

// Argument: 1 synchronous framing (PPPoE), 0 RFC 1662 framing (a serial line).
void BM_PppIpPackets1400(benchmark::State& state) {
    const bool synchronous = state.range(0) != 0;
    Side client(true, synchronous);
    Side server(false, synchronous);
    // Both sides must be built before this, as each wire needs the other side's service.
    client.wire.Connect(server.service.get());
    server.wire.Connect(client.service.get());
    if (!server.Start() || !client.Start() || !client.layer3.WaitOpen() || !server.layer3.WaitOpen()) {
        state.SkipWithError("the link did not come up");
        return;
    }
    std::vector<std::uint8_t> packet(1400, 0x5A);
    // Version 4 with a header of five words; the rest of the packet is filler.
    packet[0] = 0x45;
    constexpr std::uint64_t kBatch = 256;
    std::uint64_t sent = 0;
    for (auto _ : state) {
        for (std::uint64_t i = 0; i < kBatch; ++i)
            client.service->SendL2Frame(packet.data(), static_cast<std::uint32_t>(packet.size()), 0x0021);
        sent += kBatch;
        // Waiting for the whole batch keeps at most 256 packets under way. In the third round sent
        // is 768, so the wait is for 768 arrivals in all.
        if (!server.layer3.WaitPackets(sent)) {
            state.SkipWithError("packets were lost");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(sent));
    state.SetBytesProcessed(static_cast<std::int64_t>(sent * packet.size()));
}
// Wall-clock time, because much of the work runs on the wires' threads, which the benchmark
// thread's CPU time would miss.
BENCHMARK(BM_PppIpPackets1400)->Arg(1)->Arg(0)->UseRealTime();

}  // namespace
