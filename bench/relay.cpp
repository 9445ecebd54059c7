// The relay boxes of the DARE layer: the IP NAT box on a redirected DNS query and its answer
// (the Trace lines of the box switched off with the whole log), and frames across the layer-1
// crossover, whose worker waits out the delay of at least 1 ms per frame.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "OxaBoxDARE/DAREFrame.h"
#include "oxaBox.h"
#include "oxaBoxIPNAT.h"
#include "oxaBoxL1XC.h"
#include "oxaConduit.h"
#include "oxaList.h"
#include "oxaLog.h"
#include "platform/debug/debug_key.h"

namespace {

// Times two kinds of box with the benchmark library. The address-translation case builds two fixed
// frames once, then passes the query and its answer straight to one box on each iteration, with no
// conduit or thread of its own. The crossover case joins two conduits as peers: a write at the top
// of the first leaves through its lower box, and the arrival is counted at the top of the second.
// That count, kept under a mutex, is what the benchmark thread waits on before it closes both
// sides.
constexpr std::uint32_t kUserType = 0x0420FC00u;

// Lays out a 4-byte PPP header, a 20-byte IPv4 header, an 8-byte UDP header and a 22-byte DNS
// question. The same question serves both directions, so only addresses and ports tell query from
// answer.
std::vector<std::uint8_t> DnsFrame(const char* source, std::uint16_t sourcePort, const char* destination,
                                   std::uint16_t destinationPort) {
    std::vector<std::uint8_t> frame = {0xFF, 0x03, 0x00, 0x21};
    const std::uint8_t payload[] = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 4, 'h', 'o', 's', 't', 0, 0, 1, 0, 1};
    // The 28 covers the IP and UDP headers: 28 + 22 = 50, and the PPP bytes are not counted, so
    // the whole frame is 54 bytes.
    const std::uint32_t total = 28 + sizeof payload;
    std::uint8_t ip[28] = {0x45, 0, static_cast<std::uint8_t>(total >> 8), static_cast<std::uint8_t>(total), 0, 0, 0, 0,
                           64, 17};
    inet_pton(AF_INET, source, ip + 12);
    inet_pton(AF_INET, destination, ip + 16);
    ip[20] = static_cast<std::uint8_t>(sourcePort >> 8);
    ip[21] = static_cast<std::uint8_t>(sourcePort);
    ip[22] = static_cast<std::uint8_t>(destinationPort >> 8);
    ip[23] = static_cast<std::uint8_t>(destinationPort);
    // The UDP length is 8 + 22 = 30; only its low byte is written, so the payload must stay at or
    // below 247 bytes.
    ip[25] = 8 + sizeof payload;
    ip[26] = 0x5A;  // some checksum in use: the box only adjusts it
    ip[27] = 0xA5;
    frame.insert(frame.end(), ip, ip + sizeof ip);
    frame.insert(frame.end(), payload, payload + sizeof payload);
    return frame;
}

void BM_IpNatRedirectAndRestore(benchmark::State& state) {
    OxaSetLogEnabled(0);
    OXABoxIPNAT box(nullptr);
    OXAList servers(1);
    in_addr valid{};
    inet_pton(AF_INET, "10.0.0.1", &valid);
    // The list slot carries the address itself, in network byte order, and not a pointer to it.
    servers.Append(reinterpret_cast<void*>(static_cast<OxaInt>(valid.s_addr)));
    box.SetProperty(OXAProperty_IPNATValidDNSServers, reinterpret_cast<OxaInt>(&servers));
    const auto query = DnsFrame("192.168.1.10", 40000, "10.9.9.9", 53);
    const auto answer = DnsFrame("10.0.0.1", 53, "192.168.1.10", 40000);
    DAREFrame up;
    DAREFrame down;
    for (auto _ : state) {
        up.AttachData(query.data(), static_cast<std::uint32_t>(query.size()));
        down.AttachData(answer.data(), static_cast<std::uint32_t>(answer.size()));
        benchmark::DoNotOptimize(box.ProcessDnsPacket(&up, true));
        benchmark::DoNotOptimize(box.ProcessDnsPacket(&down, false));
    }
    state.counters["pairs/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    OxaSetLogEnabled(1);
}
BENCHMARK(BM_IpNatRedirectAndRestore);

// The top of a side: counts what comes up and wakes the writer.
class Counter : public OXABox {
public:
    Counter() : OXABox(kUserType, nullptr) {}
    OXAResult Open() override {
        SetState(OXAObjectState_Open, false);
        return OXAResult_NoError;
    }
    OXAResult Close() override {
        SetState(OXAObjectState_Closed, false);
        return OXAResult_NoError;
    }
    OXAResult Write(const void* buffer, std::uint32_t length) override {
        return GetConduit()->WriteNext(this, buffer, length);
    }
    // Results other than incoming data pass through untouched. For incoming data the frame is
    // fetched from the box below and counted only if that read succeeds, but the notification
    // stops here either way.
    OXAResult Notification(OXAConduit* conduit, OXABox*, std::uint32_t, OXAResult result, OxaInt) override {
        if (result != OXAResult_IncomingDataAvailable) return OXAResult_NoError;
        void* data = nullptr;
        std::uint32_t length = 0;
        if (OXABox* below = conduit->NextBox(this); below && below->ReadPtr(data, length) == OXAResult_NoError) {
            std::lock_guard<std::mutex> lock(m_lock);
            ++m_count;
            m_changed.notify_all();
        }
        return OXAResult_StopNotification;
    }
    // Testing the total under the lock means frames that arrived before the call still count.
    // There is no timeout.
    void WaitFor(std::uint64_t count) {
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait(lock, [&] { return m_count >= count; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::uint64_t m_count = 0;
};

void BM_L1XCFrames(benchmark::State& state) {
    pf::SetDebugKeyForTest(0);
    OXAConduit a(nullptr);
    OXAConduit b(nullptr);
    // The crossover box goes in first and the counter second, so the counter finds the crossover
    // as its neighbour for both writes and reads.
    a.AddBox(new OXABoxL1XC(nullptr));
    auto* sender = new Counter;
    a.AddBox(sender);
    b.AddBox(new OXABoxL1XC(nullptr));
    auto* receiver = new Counter;
    b.AddBox(receiver);
    // Each side holds the other's address, so both conduits must outlive the traffic between them.
    a.SetProperty(OXAProperty_L1XCPeerConduit, reinterpret_cast<OxaInt>(&b));
    b.SetProperty(OXAProperty_L1XCPeerConduit, reinterpret_cast<OxaInt>(&a));
    a.Open();
    b.Open();
    std::vector<std::uint8_t> frame(static_cast<std::size_t>(state.range(0)), 0x5A);
    std::uint64_t sent = 0;
    for (auto _ : state) {
        sender->Write(frame.data(), static_cast<std::uint32_t>(frame.size()));
        ++sent;
    }
    // Frames may still be in transit when the loop ends, so both sides stay open until the
    // receiver has counted them all.
    receiver->WaitFor(sent);
    state.SetBytesProcessed(static_cast<std::int64_t>(sent * frame.size()));
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
    a.Close();
    b.Close();
    pf::SetDebugKeyForTest(-1);
}
// Delivery involves a worker thread, so rates are based on wall time and not on this thread's CPU
// time.
BENCHMARK(BM_L1XCFrames)->Arg(64)->Arg(1500)->UseRealTime();

}  // namespace
