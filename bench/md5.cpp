#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "MD5Digest.h"

// MD5 throughput beside OpenSSL's in the same run; compare the bytes/second of the pairs
// (BM_MD5Digest/N against BM_OpenSslMd5/N).

namespace {

std::vector<std::uint8_t> Input(std::size_t n) {
    std::vector<std::uint8_t> data(n);
    std::uint32_t x = 0x12345678u;
    for (auto& b : data) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return data;
}

void BM_MD5Digest(benchmark::State& state) {
    const auto data = Input(static_cast<std::size_t>(state.range(0)));
    std::uint8_t digest[16];
    for (auto _ : state) {
        MD5Digest md5;
        md5.Init();
        md5.Update(data.data(), data.size());
        md5.Final(digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MD5Digest)->Arg(64)->Arg(1024)->Arg(1 << 20);

// OpenSSL through its EVP interface with a context that is reused, as a caller that cares for
// speed would use it (the one-shot EVP_Digest allocates a context on every call).
void BM_OpenSslMd5(benchmark::State& state) {
    const auto data = Input(static_cast<std::size_t>(state.range(0)));
    EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!md5 || !ctx) {
        state.SkipWithError("OpenSSL has no MD5");
    } else {
        std::uint8_t digest[EVP_MAX_MD_SIZE];
        unsigned length = 0;
        for (auto _ : state) {
            EVP_DigestInit_ex2(ctx, md5, nullptr);
            EVP_DigestUpdate(ctx, data.data(), data.size());
            EVP_DigestFinal_ex(ctx, digest, &length);
            benchmark::DoNotOptimize(digest);
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md5);
}
BENCHMARK(BM_OpenSslMd5)->Arg(64)->Arg(1024)->Arg(1 << 20);

// The compression function alone, block after block, against the same through OpenSSL's
// update on whole blocks (no padding, no context set-up).
void BM_MD5DigestBlocks(benchmark::State& state) {
    const auto data = Input(64 * 1024);
    MD5Digest md5;
    md5.Init();
    for (auto _ : state) {
        md5.Update(data.data(), data.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 64 * 1024);
}
BENCHMARK(BM_MD5DigestBlocks);

void BM_OpenSslMd5Blocks(benchmark::State& state) {
    const auto data = Input(64 * 1024);
    EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!md5 || !ctx || EVP_DigestInit_ex2(ctx, md5, nullptr) != 1) {
        state.SkipWithError("OpenSSL has no MD5");
    } else {
        for (auto _ : state) {
            EVP_DigestUpdate(ctx, data.data(), data.size());
            benchmark::ClobberMemory();
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 64 * 1024);
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md5);
}
BENCHMARK(BM_OpenSslMd5Blocks);

}  // namespace
