// The connect test on the lab's road (tests/support/road_lab.h), timed phase by phase, beside the
// system's pppd bringing phase 1 (PPPoE discovery and session, LCP, CHAP, IPCP) up against the
// same access concentrator with the same restart timer. Needs root and the lab; reported, not
// asserted: the goal is an engine no slower than pppd (ratio at most 1).
//
//   build/default/bin/mivbench_lab --benchmark_repetitions=3
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "ConnectVEK.h"
#include "oxaNames.h"
#include "tests/support/road_lab.h"

namespace {

namespace lab = mivtest::lab;

// When a phase's conduit reported its open result: the end of that phase.
long PhaseEnd(const lab::ConnectReport& report, int phase) {
    for (const auto& call : report.Phase(1, phase))
        if (!call.box && call.result != OXAResult_ProgressIndication) return call.ms;
    return -1;
}

void BM_ConnectRoad(benchmark::State& state) {
    std::string why = lab::UnavailableReason(true);
    if (why.empty()) why = lab::GuestProgramsUnavailableReason();
    if (!why.empty()) {
        state.SkipWithError(("lab not available: " + why).c_str());
        return;
    }
    double phase[5] = {};
    double pppd = 0;
    double closing = 0;
    int runs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        lab::RoadConfig config;
        config.pcProgram = {"/bin/sh", MIV_SOURCE_DIR "/bench/lab/phase-one.sh", OxaGuestLoginName(),
                            lab::RoadLab::ProgramPath("mivlab_pc_connect")};
        std::string error;
        auto road = lab::RoadLab::Start(config, &error);
        if (!road || !road->RunPc(std::chrono::minutes(5), &error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        const auto report = lab::ConnectReport::Parse(road->PcOutput("connect.txt").value_or(""));
        const std::string pppdMs = road->PcOutput("pppd-phase1-ms").value_or("");
        if (report.runs.empty() || report.runs[0].result != 0 || pppdMs.empty() || pppdMs[0] == 'f') {
            state.SkipWithError(("the road did not run through: pppd " + pppdMs + "\n" + road->Diagnostics()).c_str());
            return;
        }
        const long ends[3] = {PhaseEnd(report, 1), PhaseEnd(report, 2), PhaseEnd(report, 3)};
        phase[1] += static_cast<double>(ends[0]);
        phase[2] += static_cast<double>(ends[1] - ends[0]);
        phase[3] += static_cast<double>(ends[2] - ends[1]);
        const auto dns = report.Phase(1, 4);
        const long lookedUp = dns.empty() ? ends[2] : dns.back().ms;
        phase[4] += static_cast<double>(lookedUp - ends[2]);
        closing += static_cast<double>(report.runs[0].ms - lookedUp);
        phase[0] += static_cast<double>(report.runs[0].ms);
        pppd += std::stod(pppdMs);
        ++runs;
        state.SetIterationTime(static_cast<double>(report.runs[0].ms) / 1000.0);
        state.ResumeTiming();
    }
    if (runs == 0) return;
    state.counters["phase1_ms"] = phase[1] / runs;
    state.counters["phase2_ms"] = phase[2] / runs;
    state.counters["phase3_ms"] = phase[3] / runs;
    state.counters["phase4_ms"] = phase[4] / runs;
    state.counters["close_ms"] = closing / runs;
    state.counters["total_ms"] = phase[0] / runs;
    state.counters["pppd_phase1_ms"] = pppd / runs;
    state.counters["phase1_engine_per_pppd"] = phase[1] / pppd;
}
BENCHMARK(BM_ConnectRoad)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
