/*
 * Reads the tick count and the time of day from the system clocks and sleeps, with overrides that
 * let tests shift the count or pin the time.
 */
#include "platform/time/ticks.h"

#include <atomic>
#include <ctime>
#include <mutex>

namespace pf {
namespace {
std::atomic<std::uint32_t> g_tickOffset{0};
std::mutex g_fixedTimeLock;
bool g_timeFixed = false;
TimeOfDay g_fixedTime{};
}  // namespace

std::uint32_t TickCountMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const std::uint64_t ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                             static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
    // Unsigned addition wraps: a count of 5 with offset 4294967290 gives 4294967295, and one
    // millisecond later 0.
    return static_cast<std::uint32_t>(ms) + g_tickOffset.load(std::memory_order_relaxed);
}

void SetTickOffsetForTest(std::uint32_t offset) { g_tickOffset.store(offset); }

TimeOfDay LocalTimeOfDay() {
    {
        std::lock_guard<std::mutex> lock(g_fixedTimeLock);
        if (g_timeFixed) return g_fixedTime;
    }
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    return TimeOfDay{static_cast<unsigned>(local.tm_hour), static_cast<unsigned>(local.tm_min),
                     static_cast<unsigned>(local.tm_sec)};
}

void SetTimeOfDayForTest(const TimeOfDay* fixed) {
    std::lock_guard<std::mutex> lock(g_fixedTimeLock);
    g_timeFixed = fixed != nullptr;
    // Copied, so the caller's object need not outlive the call.
    if (fixed) g_fixedTime = *fixed;
}

void SleepMs(std::uint32_t ms) {
    timespec req{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // An interrupted nanosleep stores the time left in req, so the loop sleeps only the remainder.
    while (nanosleep(&req, &req) != 0) {
    }
}

}  // namespace pf
