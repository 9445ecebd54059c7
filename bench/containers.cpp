#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "oxaDynamicBuffer.h"
#include "oxaQueue.h"

namespace {

struct BenchItem : OXAQueueItem {
    int value = 0;
};

// One push and one pop per iteration on a queue that holds a steady backlog.
void BM_QueuePushPop(benchmark::State& state)
{
    const int backlog = static_cast<int>(state.range(0));
    OXAQueue queue;
    std::vector<BenchItem> items(static_cast<std::size_t>(backlog) + 1);
    for (int i = 0; i < backlog; ++i)
        queue.PushBack(&items[static_cast<std::size_t>(i)]);
    OXAQueueItem* spare = &items.back();
    for (auto _ : state) {
        queue.PushBack(spare);
        spare = queue.PopFront();
        benchmark::DoNotOptimize(spare);
    }
    queue.RemoveAll();
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_QueuePushPop)->Arg(0)->Arg(64)->Arg(4096);

// Threads sharing one queue, each pushing its own item and popping whatever comes first. A push
// of an item that is still queued is refused, so the items simply float between the threads.
void BM_QueueSharedPushPop(benchmark::State& state)
{
    static OXAQueue queue;
    static BenchItem items[64];
    BenchItem& mine = items[state.thread_index() % 64];
    for (auto _ : state) {
        queue.PushBack(&mine);
        OXAQueueItem* got = queue.PopFront();
        benchmark::DoNotOptimize(got);
    }
    queue.Remove(&mine);
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_QueueSharedPushPop)->Threads(1)->Threads(4);

// Appends of small pieces, the way PPP traces and frames are built; cleared when large.
void BM_DynamicBufferAppend(benchmark::State& state)
{
    const std::uint32_t piece = static_cast<std::uint32_t>(state.range(0));
    const std::string data(piece, 'x');
    OXADynamicBuffer buffer(256, false);
    for (auto _ : state) {
        if (buffer.GetDataLen() > 65536)
            buffer.ClearData();
        benchmark::DoNotOptimize(buffer.AppendData(data.data(), piece));
    }
    state.SetBytesProcessed(state.iterations() * piece);
}
BENCHMARK(BM_DynamicBufferAppend)->Arg(1)->Arg(16)->Arg(256)->Arg(1500);

// A fresh buffer filled to 64 KiB: the cost of the growth steps themselves.
void BM_DynamicBufferGrowFromEmpty(benchmark::State& state)
{
    const std::string data(64, 'y');
    for (auto _ : state) {
        OXADynamicBuffer buffer(static_cast<std::uint32_t>(state.range(0)), false);
        for (int i = 0; i < 1024; ++i)
            buffer.AppendData(data.data(), 64);
        benchmark::DoNotOptimize(buffer.GetDataPtr());
    }
    state.SetBytesProcessed(state.iterations() * 65536);
}
BENCHMARK(BM_DynamicBufferGrowFromEmpty)->Arg(20)->Arg(1024)->Arg(65536);

void BM_DynamicBufferHexDump(benchmark::State& state)
{
    const std::string frame(1500, '\x7e');
    OXADynamicBuffer buffer(256, false);
    for (auto _ : state)
        buffer.SetHexDump(frame.data(), static_cast<std::uint32_t>(frame.size()));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.size()));
}
BENCHMARK(BM_DynamicBufferHexDump);

}  // namespace
