/*
 * Wraps clock, sleep, debug output, atomic counters and system version in plain functions, largely
 * thin calls into pf. OxaUniqueId alone keeps lasting state of its own: under a lock it combines
 * the current tick with a count of the calls made during that tick.
 */
#include "oxaPlatform.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "oxaThreadCommon.h"
#include "platform/debug/debug_key.h"
#include "platform/debug/debug_output.h"
#include "platform/system/os_version.h"
#include "platform/time/ticks.h"

std::uint32_t OxaGetTicks() { return pf::TickCountMs(); }

bool OxaIsDebugKeyOn() { return pf::IsDebugKeyOn(); }

void OxaSleep(std::uint32_t milliseconds, std::uint32_t) { pf::SleepMs(milliseconds); }

void OxaDebugOutput(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // vsnprintf returns the length the full text needs, so a message of 512 characters or more is
    // dropped whole, not cut, and `n` never exceeds what `text` holds.
    if (n < 0 || n > 511) return;
    pf::DebugOutput(text, static_cast<std::size_t>(n));
}

void OxaDiscardLog(const char*, int, const char*, const char*, const char*) {}

void OxaLocalTimeOfDay(unsigned* hour, unsigned* minute, unsigned* second) {
    const pf::TimeOfDay t = pf::LocalTimeOfDay();
    *hour = t.hour;
    *minute = t.minute;
    *second = t.second;
}

// Returns the value after the addition, as the decrement below returns the value after the
// subtraction.
std::uint32_t OxaInterlockedIncrement(volatile std::uint32_t* counter) {
    return __atomic_add_fetch(counter, 1u, __ATOMIC_SEQ_CST);
}

std::uint32_t OxaInterlockedDecrement(volatile std::uint32_t* counter) {
    return __atomic_sub_fetch(counter, 1u, __ATOMIC_SEQ_CST);
}

// A system whose version cannot be asked reports 0 for every part.
std::uint32_t OxaGetOSMajorVersion() {
    const pf::OsPersonality os = pf::CurrentOsPersonality();
    return os.versionKnown ? os.majorVersion : 0;
}

std::uint32_t OxaGetOSMinorVersion() {
    const pf::OsPersonality os = pf::CurrentOsPersonality();
    return os.versionKnown ? os.minorVersion : 0;
}

std::uint32_t OxaGetPlatformId() {
    const pf::OsPersonality os = pf::CurrentOsPersonality();
    return os.versionKnown ? os.platformId : 0;
}

namespace {

std::atomic<std::uint32_t (*)()> g_uniqueIdTicks{nullptr};

struct UniqueIdState {
    OXAMutex lock;
    std::uint32_t lastTick = 0;
    std::uint32_t counter = 0;
    bool started = false;
};

UniqueIdState& UniqueIds() {
    // Made once, safely, on first use; never destroyed, so that threads still asking for ids
    // while the process ends find the lock in place.
    static UniqueIdState* state = new UniqueIdState;
    return *state;
}

}  // namespace

// Passing null brings back OxaGetTicks as the source.
void OxaSetUniqueIdTickSourceForTest(std::uint32_t (*source)()) { g_uniqueIdTicks.store(source); }

std::uint32_t OxaUniqueId() {
    UniqueIdState& ids = UniqueIds();
    OXAMutexLock hold(ids.lock);
    std::uint32_t (*source)() = g_uniqueIdTicks.load();
    const std::uint32_t tick = source ? source() : OxaGetTicks();
    // `started` is needed because lastTick begins at 0, and a first call at tick 0 would otherwise
    // count as a repeat.
    if (ids.started && tick == ids.lastTick) {
        ++ids.counter;
    } else {
        ids.started = true;
        ids.lastTick = tick;
        ids.counter = 0;
    }
    // The low 10 bits hold the counter: at tick 5 the first call gives 5120 and the second 5121.
    return (tick << 10) | (ids.counter & 0x3FFu);
}

// strcmp must not be given null, so null arguments are replaced first; two nulls compare equal.
int OxaCompareStrings(const char* a, const char* b) {
    return std::strcmp(a ? a : "", b ? b : "");
}
