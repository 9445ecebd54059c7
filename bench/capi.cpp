// The CAPI message layer on the data path and around it: building a DATA_B3_REQ (done for every
// block sent), reading a DATA_B3_IND (every block received), and the trace text the binding
// makes of every other message while a text sink is set.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "Capi/CapiMsg.h"

namespace {

std::vector<std::uint8_t> Message(std::uint8_t command, std::uint8_t sub, std::uint32_t address,
                                  const std::vector<std::uint8_t>& parameters) {
    std::vector<std::uint8_t> m = {0, 0, 1, 0, command, sub, 0x21, 0};
    for (int i = 0; i < 4; ++i) m.push_back(static_cast<std::uint8_t>(address >> (8 * i)));
    m.insert(m.end(), parameters.begin(), parameters.end());
    m[0] = static_cast<std::uint8_t>(m.size());
    return m;
}

void BM_CapiBuildDataB3Req(benchmark::State& state) {
    static std::uint8_t block[2048];
    DataB3Req request;
    std::uint16_t handle = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(request.set(0x10101, block, sizeof block, handle, 0));
        handle = static_cast<std::uint16_t>((handle + 1) & 7);
    }
}
BENCHMARK(BM_CapiBuildDataB3Req);

void BM_CapiReadDataB3Ind(benchmark::State& state) {
    const std::vector<std::uint8_t> raw =
        Message(0x86, 0x82, 0x10101, {0, 0, 0, 0, 0, 8, 3, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8});
    for (auto _ : state) {
        CapiMsg* made = nullptr;
        CapiMsg::alloc(raw.data(), raw.size(), &made);
        benchmark::DoNotOptimize(static_cast<DataB3Ind*>(made)->getDataLength());
        delete made;
    }
}
BENCHMARK(BM_CapiReadDataB3Ind);

void BM_CapiTraceConnectInd(benchmark::State& state) {
    const std::vector<std::uint8_t> raw =
        Message(0x02, 0x82, 0x201, {2, 0, 6, 0x81, '5', '5', '5', '0', '1', 7, 0x01, 0x83, '0', '3', '0', '9', '9',
                                    0, 0, 3, 0x88, 0x90, 0xA1, 0, 0, 0});
    CapiMsg* made = nullptr;
    CapiMsg::alloc(raw.data(), raw.size(), &made);
    std::unique_ptr<CapiMsg> message(made);
    char text[1024];
    for (auto _ : state) benchmark::DoNotOptimize(message->format(text, sizeof text));
}
BENCHMARK(BM_CapiTraceConnectInd);

}  // namespace
