// RFC 1662 framing: asynchronous encode and decode of 1500-byte frames, and the synchronous
// FCS, each beside a byte-at-a-time reference written from RFC 1662's sample code.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "OxaBoxPpp/vekPppFrame.h"
#include "OxaBoxPpp/vekPppHdlc.h"

namespace {

// ---- The reference, as RFC 1662 gives it (appendix C.2) -------------------------------------

typedef unsigned short u16;
#define PPPINITFCS16 0xffff
#define PPPGOODFCS16 0xf0b8
#define P 0x8408

struct RfcTable {
    u16 fcstab[256];
    RfcTable() {
        // "Generate a FCS-16 table."
        unsigned int b, v;
        int i;
        for (b = 0;;) {
            v = b;
            for (i = 8; i--;) v = v & 1 ? (v >> 1) ^ P : v >> 1;
            fcstab[b] = static_cast<u16>(v & 0xFFFF);
            if (++b == 256) break;
        }
    }
};
const RfcTable rfc;

// "Calculate a new fcs given the current fcs and the new data."
u16 pppfcs16(u16 fcs, const unsigned char* cp, int len) {
    while (len--) fcs = static_cast<u16>((fcs >> 8) ^ rfc.fcstab[(fcs ^ *cp++) & 0xff]);
    return fcs;
}

// One byte at a time: the FCS runs along, each byte is escaped when the ACCM (or the flag and
// escape rule) says so.
void ReferenceEncode(const unsigned char* frame, int len, std::uint32_t accm, std::vector<unsigned char>& out) {
    out.clear();
    auto put = [&](unsigned char c) {
        if (c == 0x7e || c == 0x7d || (c < 0x20 && (accm & (1u << c)))) {
            out.push_back(0x7d);
            out.push_back(c ^ 0x20);
        } else {
            out.push_back(c);
        }
    };
    u16 fcs = PPPINITFCS16;
    out.push_back(0x7e);
    for (int i = 0; i < len; ++i) {
        fcs = pppfcs16(fcs, frame + i, 1);
        put(frame[i]);
    }
    fcs ^= 0xffff;
    put(static_cast<unsigned char>(fcs & 0x00ff));
    put(static_cast<unsigned char>((fcs >> 8) & 0x00ff));
    out.push_back(0x7e);
}

// One byte at a time: flags end frames, escapes flip the next byte, the FCS runs along and must
// end at the good value.
int ReferenceDecode(const unsigned char* line, int len, std::vector<unsigned char>& frame) {
    int good = 0;
    bool escape = false;
    u16 fcs = PPPINITFCS16;
    frame.clear();
    for (int i = 0; i < len; ++i) {
        unsigned char c = line[i];
        if (c == 0x7e) {
            if (frame.size() > 2 && fcs == PPPGOODFCS16) ++good;
            frame.clear();
            fcs = PPPINITFCS16;
            escape = false;
            continue;
        }
        if (c == 0x7d) {
            escape = true;
            continue;
        }
        if (escape) {
            c ^= 0x20;
            escape = false;
        }
        fcs = pppfcs16(fcs, &c, 1);
        frame.push_back(c);
    }
    return good;
}

// ---- Test data ------------------------------------------------------------------------------

constexpr int kFrameSize = 1500;
constexpr int kFramesPerStream = 64;

std::vector<unsigned char> RandomFrame(unsigned seed) {
    std::mt19937 random(seed);
    std::vector<unsigned char> f(kFrameSize);
    for (auto& b : f) b = static_cast<unsigned char>(random());
    f[0] = 0x21;  // an IP frame with PFC and ACFC
    return f;
}

std::vector<unsigned char> Stream(std::uint32_t accm) {
    std::vector<unsigned char> stream;
    std::vector<unsigned char> one;
    for (int i = 0; i < kFramesPerStream; ++i) {
        const auto frame = RandomFrame(static_cast<unsigned>(i));
        ReferenceEncode(frame.data(), kFrameSize, accm, one);
        stream.insert(stream.end(), one.begin(), one.end());
    }
    return stream;
}

// ---- Benchmarks -----------------------------------------------------------------------------

void BM_AsyncEncodeReference(benchmark::State& state) {
    const std::uint32_t accm = static_cast<std::uint32_t>(state.range(0));
    const auto frame = RandomFrame(1);
    std::vector<unsigned char> out;
    out.reserve(2 * kFrameSize + 10);
    for (auto _ : state) {
        ReferenceEncode(frame.data(), kFrameSize, accm, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * kFrameSize);
}

void BM_AsyncEncode(benchmark::State& state) {
    CPppEscapeMap map;
    map.BuildFromAccm(static_cast<std::uint32_t>(state.range(0)));
    const auto frame = RandomFrame(1);
    std::vector<std::uint8_t> out;
    out.reserve(2 * kFrameSize + 10);
    std::vector<unsigned char> check;
    ReferenceEncode(frame.data(), kFrameSize, static_cast<std::uint32_t>(state.range(0)), check);
    PppHdlcEncodeFrame(frame.data(), kFrameSize, map, out);
    if (out != check) state.SkipWithError("encoders differ");
    for (auto _ : state) {
        out.clear();
        PppHdlcEncodeFrame(frame.data(), kFrameSize, map, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * kFrameSize);
}

void BM_AsyncDecodeReference(benchmark::State& state) {
    const auto stream = Stream(static_cast<std::uint32_t>(state.range(0)));
    std::vector<unsigned char> frame;
    frame.reserve(2 * kFrameSize);
    for (auto _ : state) {
        const int good = ReferenceDecode(stream.data(), static_cast<int>(stream.size()), frame);
        if (good != kFramesPerStream) state.SkipWithError("lost frames");
        benchmark::DoNotOptimize(good);
    }
    state.SetBytesProcessed(state.iterations() * kFrameSize * kFramesPerStream);
}

void BM_AsyncDecode(benchmark::State& state) {
    const auto stream = Stream(static_cast<std::uint32_t>(state.range(0)));
    CPppHdlcCodec codec;
    for (auto _ : state) {
        int good = 0;
        // Line reads of a few KB, as a pty delivers them.
        for (std::size_t at = 0; at < stream.size(); at += 4096)
            codec.Decode(stream.data() + at, std::min<std::size_t>(4096, stream.size() - at),
                         [&](const std::uint8_t*, std::size_t, bool ok) { good += ok; });
        if (good != kFramesPerStream) state.SkipWithError("lost frames");
        benchmark::DoNotOptimize(good);
    }
    state.SetBytesProcessed(state.iterations() * kFrameSize * kFramesPerStream);
}

void BM_SyncFcsReference(benchmark::State& state) {
    const auto frame = RandomFrame(2);
    for (auto _ : state) benchmark::DoNotOptimize(pppfcs16(PPPINITFCS16, frame.data(), kFrameSize));
    state.SetBytesProcessed(state.iterations() * kFrameSize);
}

void BM_SyncFcs(benchmark::State& state) {
    const auto frame = RandomFrame(2);
    if (PppFcs16(kPppInitFcs16, frame.data(), kFrameSize) != pppfcs16(PPPINITFCS16, frame.data(), kFrameSize))
        state.SkipWithError("FCS differs");
    for (auto _ : state) benchmark::DoNotOptimize(PppFcs16(kPppInitFcs16, frame.data(), kFrameSize));
    state.SetBytesProcessed(state.iterations() * kFrameSize);
}

// The whole receive path of a PPP service: frames found, checked and queued, then taken off.
void BM_FrameQueueReceive(benchmark::State& state) {
    const auto stream = Stream(static_cast<std::uint32_t>(state.range(0)));
    CVekPppDriverBase driver;
    CVekPppFrameQ& rx = driver.RxQ();
    for (auto _ : state) {
        int good = 0;
        for (std::size_t at = 0; at < stream.size(); at += 4096) {
            rx.AppendIncomingBytesToFCB(stream.data() + at,
                                        static_cast<std::uint32_t>(std::min<std::size_t>(4096, stream.size() - at)));
            while (!rx.FrameQueueEmpty()) {
                CVekPppFrame* frame = rx.PopFrame();
                good += frame->GetPppPacket()->PacketIsValid();
                delete frame;
            }
        }
        if (good != kFramesPerStream) state.SkipWithError("lost frames");
    }
    state.SetBytesProcessed(state.iterations() * kFrameSize * kFramesPerStream);
}

// ACCM 0 (what an IP link negotiates) and the default map of every control character.
BENCHMARK(BM_AsyncEncodeReference)->Arg(0)->Arg(0xFFFFFFFF);
BENCHMARK(BM_AsyncEncode)->Arg(0)->Arg(0xFFFFFFFF);
BENCHMARK(BM_AsyncDecodeReference)->Arg(0)->Arg(0xFFFFFFFF);
BENCHMARK(BM_AsyncDecode)->Arg(0)->Arg(0xFFFFFFFF);
BENCHMARK(BM_FrameQueueReceive)->Arg(0)->Arg(0xFFFFFFFF);
BENCHMARK(BM_SyncFcsReference);
BENCHMARK(BM_SyncFcs);

}  // namespace
