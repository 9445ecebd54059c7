#include <benchmark/benchmark.h>

#include "oxaLog.h"
#include "platform/debug/debug_key.h"

namespace {

// What a Whisper line costs when Caps Lock is off: the gate alone, no lock, no formatting.
void BM_SuppressedWhisper(benchmark::State& state) {
    pf::SetDebugKeyForTest(0);
    int value = 0;
    for (auto _ : state) {
        OXA_WHISPER("suppressed line %d", value);
        benchmark::DoNotOptimize(++value);
    }
    pf::SetDebugKeyForTest(-1);
}
BENCHMARK(BM_SuppressedWhisper)->ThreadRange(1, 8);

// The same with the key as the machine gives it (the cached Caps Lock LED, or OXA_DEBUG_KEY).
void BM_SuppressedWhisperRealKey(benchmark::State& state) {
    pf::SetDebugKeyForTest(-1);
    if (pf::IsDebugKeyOn()) {
        state.SkipWithError("Caps Lock is on: the lines would be written");
        return;
    }
    int value = 0;
    for (auto _ : state) {
        OXA_WHISPER("suppressed line %d", value);
        benchmark::DoNotOptimize(++value);
    }
}
BENCHMARK(BM_SuppressedWhisperRealKey)->ThreadRange(1, 8);

// With the log switched off every kind is suppressed.
void BM_LogSwitchedOff(benchmark::State& state) {
    OxaSetLogEnabled(0);
    int value = 0;
    for (auto _ : state) {
        OXA_CRITICAL("suppressed line %d", value);
        benchmark::DoNotOptimize(++value);
    }
    OxaSetLogEnabled(1);
}
BENCHMARK(BM_LogSwitchedOff);

}  // namespace
