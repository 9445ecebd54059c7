// The IP service boxes on the connect test's road: frames relayed between two conduits joined
// by linked redirectors, against a plain loop that moves the same frames from one queue to
// another; and the IP filter's packets per second on a mixed capture.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "oxaBoxIPFilter.h"
#include "oxaBoxRedirector.h"
#include "oxaConduit.h"
#include "oxaCore.h"

namespace {

constexpr std::size_t kFrameSize = 1400;
constexpr std::size_t kFrames = 64;  // distinct frames, used in turn
constexpr std::size_t kSlots = 256;  // the receiving queue's slots, reused in turn

using Frame = std::vector<std::uint8_t>;

std::vector<Frame> MakeFrames() {
    std::vector<Frame> frames(kFrames, Frame(kFrameSize));
    for (std::size_t i = 0; i < kFrames; ++i)
        for (std::size_t j = 0; j < kFrameSize; ++j) frames[i][j] = static_cast<std::uint8_t>(i * 31 + j);
    return frames;
}

// A queue of frames as a conduit's neighbour keeps one: a lock, and slots that are reused.
class FrameQueue {
public:
    FrameQueue() : m_slots(kSlots, Frame(2048)) {}
    void Push(const std::uint8_t* data, std::size_t length) {
        std::lock_guard<std::mutex> lock(m_lock);
        Frame& slot = m_slots[m_next++ % kSlots];
        std::memcpy(slot.data(), data, length);
        m_ready.push_back(&slot);
        if (m_ready.size() > kSlots / 2) m_ready.pop_front();  // the far side took the oldest
        bytes += length;
    }
    // Puts a frame back in line as it is, without a copy.
    void Requeue(const Frame* frame) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_ready.push_back(const_cast<Frame*>(frame));
    }
    const Frame* Pop() {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_ready.empty()) return nullptr;
        const Frame* frame = m_ready.front();
        m_ready.pop_front();
        return frame;
    }
    std::uint64_t bytes = 0;

private:
    std::mutex m_lock;
    std::vector<Frame> m_slots;
    std::deque<Frame*> m_ready;
    std::size_t m_next = 0;
};

// Below the redirector of conduit A: announces frames upward as a session thread does.
class Source : public OXABox {
public:
    Source() : OXABox(0x0420FA00u, nullptr) {}
    OXAResult Open() override {
        SetState(OXAObjectState_Open, false);
        return OXAResult_NoError;
    }
    OXAResult Close() override {
        SetState(OXAObjectState_Closed, false);
        return OXAResult_NoError;
    }
    OXAResult ReadPtr(void*& data, std::uint32_t& length) override {
        if (!m_pending) return OXAResult_NoObjectsAvailable;
        data = const_cast<std::uint8_t*>(m_pending->data());
        length = static_cast<std::uint32_t>(m_pending->size());
        m_pending = nullptr;
        return OXAResult_NoError;
    }
    void Announce(const Frame& frame) {
        m_pending = &frame;
        Notify(0, OXAResult_IncomingDataAvailable, static_cast<OxaInt>(frame.size()), true);
        m_pending = nullptr;
    }

private:
    const Frame* m_pending = nullptr;
};

// Below the redirector of conduit B: the frames written down it go into a queue.
class Sink : public Source {
public:
    OXAResult Write(const void* buffer, std::uint32_t length) override {
        queue.Push(static_cast<const std::uint8_t*>(buffer), length);
        return OXAResult_NoError;
    }
    FrameQueue queue;
};

// 1400-byte frames rising in conduit A and written down conduit B through linked redirectors.
// The counter "ratio" is the relay's rate over that of a plain loop that takes the same frames
// from one queue and puts copies into another (the goal is at least 0.5).
void BM_RedirectorRelay1400(benchmark::State& state) {
    const std::vector<Frame> frames = MakeFrames();
    OXACore* core = OXACore::Create();
    auto a = std::make_unique<OXAConduit>(core);
    auto b = std::make_unique<OXAConduit>(core);
    auto* source = new Source;
    auto* sink = new Sink;
    auto* redirectorA = new OXABoxRedirector(nullptr);
    auto* redirectorB = new OXABoxRedirector(nullptr);
    a->AddBox(source);
    a->AddBox(redirectorA);
    b->AddBox(sink);
    b->AddBox(redirectorB);
    OxaInt link = 0;
    b->GetProperty(OXAProperty_RedirectorLinkTo, &link);
    a->SetProperty(OXAProperty_RedirectorLinkTo, link);
    a->Open();
    b->Open();

    std::size_t i = 0;
    const auto relayStart = std::chrono::steady_clock::now();
    for (auto _ : state) source->Announce(frames[i++ % kFrames]);
    const double relaySeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - relayStart).count();

    // The plain loop over as many frames.
    FrameQueue in;
    FrameQueue out;
    for (const Frame& f : frames) in.Push(f.data(), f.size());
    const std::size_t count = i;
    const auto plainStart = std::chrono::steady_clock::now();
    for (std::size_t n = 0; n < count; ++n) {
        const Frame* frame = in.Pop();
        out.Push(frame->data(), kFrameSize);
        in.Requeue(frame);  // back in line, for a later turn
    }
    const double plainSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - plainStart).count();
    benchmark::DoNotOptimize(out.bytes);

    state.SetItemsProcessed(static_cast<std::int64_t>(count));
    state.SetBytesProcessed(static_cast<std::int64_t>(sink->queue.bytes));
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsRate);
    state.counters["plain frames/s"] = static_cast<double>(count) / plainSeconds;
    state.counters["ratio"] = plainSeconds / relaySeconds;
    a->Close();
    b->Close();
    a.reset();
    b.reset();
    OXACore::Release(core);
}
BENCHMARK(BM_RedirectorRelay1400);

// ---- the IP filter

using Bytes = std::vector<std::uint8_t>;

void Append(Bytes& to, const Bytes& more) {
    for (std::uint8_t b : more) to.push_back(b);
}

Bytes Packet(std::uint8_t protocol, const Bytes& transport, std::uint8_t last = 1) {
    Bytes p = {0xFF, 0x03, 0x00, 0x21, 0x45, 0, 0, 0, 0, 0, 0x40, 0, 64, protocol, 0, 0, 10, 0, 0, 2, 10, 0, 0, last};
    Append(p, transport);
    const std::size_t total = p.size() - 4;
    p[6] = static_cast<std::uint8_t>(total >> 8);
    p[7] = static_cast<std::uint8_t>(total);
    return p;
}

Bytes Tcp(std::uint8_t flags, std::uint16_t port, std::size_t data, bool mss) {
    Bytes t = {0x04, 0x01, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port), 0, 0, 0, 1, 0, 0, 0, 0,
               static_cast<std::uint8_t>((mss ? 6 : 5) << 4), flags, 0xFA, 0xF0, 0, 0, 0, 0};
    if (mss) Append(t, {2, 4, 0x05, 0xB4});
    t.resize(t.size() + data, 0x61);
    return t;
}

Bytes Udp(std::uint16_t source, std::uint16_t destination, std::size_t data) {
    Bytes u = {static_cast<std::uint8_t>(source >> 8), static_cast<std::uint8_t>(source),
               static_cast<std::uint8_t>(destination >> 8), static_cast<std::uint8_t>(destination),
               static_cast<std::uint8_t>((8 + data) >> 8), static_cast<std::uint8_t>(8 + data), 0, 0};
    u.resize(u.size() + data, 0x62);
    return u;
}

// A capture as the dial-up line carries it: mostly TCP data and acknowledgements, some DNS,
// a few SYNs to clamp, NetBIOS and DHCP to drop, ICMP and LCP.
std::vector<Bytes> MixedCapture() {
    std::vector<Bytes> capture;
    for (int i = 0; i < 40; ++i) capture.push_back(Packet(6, Tcp(0x18, 80, 1360, false)));
    for (int i = 0; i < 30; ++i) capture.push_back(Packet(6, Tcp(0x10, 80, 0, false)));
    for (int i = 0; i < 10; ++i) capture.push_back(Packet(17, Udp(1030, 53, 40)));
    for (int i = 0; i < 5; ++i) capture.push_back(Packet(6, Tcp(0x02, 80, 0, true)));
    for (int i = 0; i < 5; ++i) capture.push_back(Packet(17, Udp(137, 137, 50)));
    for (int i = 0; i < 3; ++i) capture.push_back(Packet(17, Udp(68, 67, 300), 255));
    for (int i = 0; i < 5; ++i) capture.push_back(Packet(1, Bytes(56, 0)));
    for (int i = 0; i < 2; ++i) capture.push_back({0xFF, 0x03, 0xC0, 0x21, 0x09, 0x01, 0x00, 0x08, 0, 0, 0, 1});
    return capture;
}

void BM_IpFilterMixedCapture(benchmark::State& state) {
    std::vector<Bytes> capture = MixedCapture();
    const std::vector<Bytes> original = capture;
    OXACore* core = OXACore::Create();
    auto conduit = std::make_unique<OXAConduit>(core);
    auto* box = new OXABoxIPFilter(nullptr);
    conduit->AddBox(box);
    OXABoxIPFilter& filter = *box;
    filter.SetProperty(OXAProperty_IPFilterSyncPPP, static_cast<OxaInt>(1));
    filter.SetProperty(OXAProperty_IPFilterMTU, static_cast<OxaInt>(1400));
    conduit->Open();
    std::size_t i = 0;
    std::uint64_t dropped = 0;
    for (auto _ : state) {
        Bytes& packet = capture[i % capture.size()];
        if (packet.size() > 40 && packet[37] == 0x02) packet = original[i % capture.size()];  // a SYN to clamp anew
        dropped += filter.Filter(packet.data(), static_cast<std::uint32_t>(packet.size()),
                                 i & 1 ? OXABoxIPFilter::Direction::Up : OXABoxIPFilter::Direction::Down);
        ++i;
    }
    benchmark::DoNotOptimize(dropped);
    state.SetItemsProcessed(static_cast<std::int64_t>(i));
    state.counters["packets/s"] = benchmark::Counter(static_cast<double>(i), benchmark::Counter::kIsRate);
    conduit->Close();
    conduit.reset();
    OXACore::Release(core);
}
BENCHMARK(BM_IpFilterMixedCapture);

}  // namespace
