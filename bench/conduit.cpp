/*
 * Measures what one 1500-byte write costs on its way down a conduit of pass-through boxes to a
 * sink that counts the bytes. The sink is added first and so lies at the bottom; the boxes above
 * it each hand the frame on through the conduit's WriteNext. The conduit is made on a core and has
 * to be gone before that core is released.
 */
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "oxaBox.h"
#include "oxaConduit.h"
#include "oxaCore.h"

namespace {

constexpr std::uint32_t kPassType = 0x0420F800u;
constexpr std::uint32_t kSinkType = 0x0420F900u;

// Hands every frame to the box below it.
class PassThroughBox : public OXABox {
public:
    PassThroughBox() : OXABox(kPassType, nullptr) {}
    OXAResult Open() override {
        SetState(OXAObjectState_Open, false);
        return OXAResult_NoError;
    }
    OXAResult Close() override {
        SetState(OXAObjectState_Closed, false);
        return OXAResult_NoError;
    }
    OXAResult Write(const void* buffer, std::uint32_t length) override {
        // Passing this tells the conduit from which box to go on downward; the lower box's result
        // comes back unchanged.
        return GetConduit()->WriteNext(this, buffer, length);
    }
};

// The wire: takes every frame.
class SinkBox : public PassThroughBox {
public:
    OXAResult Write(const void* buffer, std::uint32_t length) override {
        benchmark::DoNotOptimize(buffer);
        bytes += length;
        return OXAResult_NoError;
    }
    std::uint64_t bytes = 0;
};

// Frames of 1500 bytes written into an open conduit of N pass-through boxes over a sink.
void BM_ConduitWrite(benchmark::State& state) {
    OXACore* core = OXACore::Create();
    auto conduitHolder = std::make_unique<OXAConduit>(core);
    OXAConduit& conduit = *conduitHolder;
    auto* sink = new SinkBox;
    conduit.AddBox(sink);
    // Arg(4) gives four of these plus the sink, so a frame takes four WriteNext calls to reach the
    // bottom.
    for (int i = 0; i < state.range(0); ++i) conduit.AddBox(new PassThroughBox);
    conduit.Open();
    std::vector<unsigned char> frame(1500, 0x7E);
    for (auto _ : state) {
        const OXAResult result = conduit.Write(frame.data(), static_cast<std::uint32_t>(frame.size()));
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(sink->bytes));
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    conduit.Close();
    // Reset by hand: left to the end of the scope, the conduit would be destroyed only after its
    // core was released.
    conduitHolder.reset();
    OXACore::Release(core);
}
BENCHMARK(BM_ConduitWrite)->Arg(1)->Arg(4)->Arg(8);

}  // namespace
