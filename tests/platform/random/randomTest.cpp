#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/random/random.h"

namespace {

TEST(Random, TwoDrawsDiffer) {
    std::array<std::uint8_t, 32> a{}, b{};
    pf::RandomBytes(a.data(), a.size());
    pf::RandomBytes(b.data(), b.size());
    EXPECT_NE(a, b);
    EXPECT_NE(pf::Random32(), pf::Random32());  // p = 2^-32 of a false alarm
}

TEST(Random, FillsExactlyTheBufferAndAllOfIt) {
    // Beyond 32 MiB one getrandom call never delivers all: the rest must be asked for again.
    const std::size_t n = (33u << 20) + 5;
    std::vector<std::uint8_t> buffer(n + 16, 0);
    pf::RandomBytes(buffer.data() + 8, n);
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(buffer[i], 0) << "before the buffer";
        EXPECT_EQ(buffer[8 + n + i], 0) << "after the buffer";
    }
    // Every 4 KiB stretch holds random bytes, the last one included (no zero tail).
    for (std::size_t at = 8; at < 8 + n; at += 4096) {
        const std::size_t end = std::min(at + 4096, 8 + n);
        const auto zeros = std::count(buffer.begin() + at, buffer.begin() + end, 0);
        ASSERT_LT(zeros, static_cast<long>(end - at) / 16 + 8) << "stretch at " << at;
    }
}

TEST(Random, BytesAreEvenlySpread) {
    std::vector<std::uint8_t> data(1 << 20);
    pf::RandomBytes(data.data(), data.size());
    std::array<long, 256> counts{};
    for (const auto b : data) ++counts[b];
    const double expected = data.size() / 256.0;
    double chi2 = 0;
    for (const long c : counts) chi2 += (c - expected) * (c - expected) / expected;
    // 255 degrees of freedom: the 1e-6 quantile is about 390.
    EXPECT_LT(chi2, 400.0);
}

std::atomic<long> g_signals{0};
void CountSignal(int) { g_signals.fetch_add(1, std::memory_order_relaxed); }

TEST(Random, SignalsDuringALongDrawDoNotCutItShort) {
    struct sigaction action {};
    action.sa_handler = &CountSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the call is interrupted
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    const pthread_t drawer = pthread_self();
    std::atomic<bool> done{false};
    std::thread sender([&] {
        while (!done.load()) {
            pthread_kill(drawer, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::vector<std::uint8_t> buffer(16u << 20, 0);
    for (int round = 0; round < 4; ++round) {
        std::fill(buffer.begin(), buffer.end(), 0);
        pf::RandomBytes(buffer.data(), buffer.size());
        // The last 64 KiB would be all zero if an interrupted draw were taken as complete.
        const auto zeros = std::count(buffer.end() - 65536, buffer.end(), 0);
        EXPECT_LT(zeros, 65536 / 128) << "round " << round;
    }
    done = true;
    sender.join();
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_GT(g_signals.load(), 0);
}

}  // namespace
