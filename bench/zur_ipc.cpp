// The connection-service client's transport: 64-byte round trips through the fixture daemon,
// and bytes per second through one ring between two threads.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "conninfo/Zur/Daemon/Win32/zurIPCProtocolWin32.h"
#include "conninfo/Zur/Daemon/zurCore.h"
#include "conninfo/Zur/Daemon/zurIPCBlock.h"
#include "conninfo/Zur/Source/Core/Win32/zurUtilsWin32.h"
#include "conninfo/Zur/Source/Core/zurCircBuffer.h"
#include "platform/ipc/shared_objects.h"
#include "tests/support/zur_fixture.h"

namespace {

// Each pass starts the given number of threads, and each of them sends 500 blocks one after the
// other, waiting for every reply before the next request. The daemon and the core are set up once,
// outside the measured loop.
void BM_ZurRoundTrip64(benchmark::State& state) {
    ZURResetDataPathsForTest();
    ZURIPCSetPollPauseForTest(20);
    mivtest::ZurWorld world("{}");
    unsetenv("ZURD_FIXTURE_RECORD");  // no request log while measuring
    if (!world.StartDaemon()) {
        state.SkipWithError("the fixture daemon did not start");
        return;
    }
    ZURCore* core = ZURCore::Instantiate(nullptr, 0, 0, "DE", nullptr, 1);
    if (!core) {
        state.SkipWithError("no core");
        return;
    }
    const int threads = static_cast<int>(state.range(0));
    constexpr int kEach = 500;
    // Needs no capture, because kEach is a compile-time constant; each thread builds its own
    // payload.
    auto run = [] {
        const std::vector<std::uint8_t> payload(64, 0x5A);
        for (int i = 0; i < kEach; ++i) {
            ZURIPCBlock block(0, 0x7E000003);
            block.AddData(payload.data(), 64);
            // Starts as null, so the delete below does no harm when the call hands back no reply.
            // A reply that does come belongs to the caller.
            ZURIPCBlock* reply = nullptr;
            StubRequestResponse(&block, &reply, ZURRequestTimeoutMs);
            delete reply;
        }
    };
    for (auto _ : state) {
        // Starting and joining the threads is part of the measured time; the 500 requests per
        // thread keep its share small.
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) pool.emplace_back(run);
        for (auto& t : pool) t.join();
    }
    // With 8 threads one pass counts as 8 * 500 = 4000 round trips.
    state.SetItemsProcessed(state.iterations() * threads * kEach);
    core->Release();
    ZURIPCSetPollPauseForTest(0);
}
// Real time is used because the work is done in the pool's threads, while the benchmark's own
// thread mostly waits in join.
BENCHMARK(BM_ZurRoundTrip64)->Arg(1)->Arg(8)->UseRealTime();

// Lays out a ring in shared memory by hand, then opens it twice, as writer and as reader. Each
// pass moves one message from this thread to a consumer thread.
void BM_ZurRingThroughput(benchmark::State& state) {
    mivtest::TempFolders folders("zurbench", {{"ZUR_IPC_DIR", "ipc"}}, true);
    const std::uint32_t capacity = 64 * 1024;
    // The user area is 68 bytes of control data and the ring itself: 68 + 65536 = 65604. With the
    // 12 bytes before it and the 4 behind it the memory takes 65620 bytes.
    const std::uint32_t user = 68 + capacity;
    auto memory = pf::ipc::SharedMemory::CreateOrOpen("Global\\BenchRing", 12 + user + 4, nullptr);
    auto* base = static_cast<std::uint8_t*>(memory->View());
    const std::uint32_t header[3] = {0x454D5853, 1, user};
    std::memcpy(base, header, 12);
    const std::uint32_t trailer = 0x53484D45;
    std::memcpy(base + 12 + user, &trailer, 4);
    // The control data is zeroed first, since the fields written next lie inside it.
    std::memset(base + 12, 0, 68);
    const std::uint16_t offset = 68;
    // Offsets 14 and 16 are bytes 2 and 4 of the user area. The value 68 is the length of the
    // control data, so the ring's bytes begin right behind it.
    std::memcpy(base + 14, &offset, 2);
    std::memcpy(base + 16, &capacity, 4);
    // Fills bytes 28 to 67 of the control data, up to the start of the ring.
    std::memset(base + 12 + 28, 0xFF, 40);
    ZURCircBuffer writer, reader;
    writer.OpenSharedBuffer("BenchRing");
    reader.OpenSharedBuffer("BenchRing");
    const std::size_t message = static_cast<std::size_t>(state.range(0));
    std::vector<std::uint8_t> chunk(16 * 1024, 1);
    for (auto _ : state) {
        std::thread consumer([&] {
            std::vector<std::uint8_t> in(64 * 1024);
            std::size_t got = 0;
            // One read may return less or more than one written chunk, so the bytes are added up
            // until the message is complete. An error, such as a read that gets nothing in time,
            // ends the thread.
            while (got < message) {
                std::uint32_t n = 0;
                if (reader.Read(in.data(), static_cast<std::uint32_t>(in.size()), &n, 5000) != 0) return;
                got += n;
            }
        });
        // The message size should be a multiple of the chunk: 1 MiB makes exactly 64 writes of 16
        // KiB. Otherwise the last chunk would leave extra bytes in the ring for the next pass. The
        // message is 16 times the ring's capacity, so both threads must run at once.
        for (std::size_t sent = 0; sent < message; sent += chunk.size()) writer.Write(chunk.data(), static_cast<std::uint32_t>(chunk.size()));
        consumer.join();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message));
}
BENCHMARK(BM_ZurRingThroughput)->Arg(1 << 20)->UseRealTime();

}  // namespace
