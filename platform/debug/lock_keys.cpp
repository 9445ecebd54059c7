/*
 * Reports whether Scroll Lock is lit, from a test state, the OXA_SCROLL_KEY variable or the LEDs
 * in sysfs, in that order. LED readings are cached in atomics for 100 ms. There is no lock around
 * the refresh, so threads that find the cache stale together may each read the LEDs and store
 * their result.
 */
#include "platform/debug/lock_keys.h"

#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace pf {
namespace {

std::atomic<int> g_testState{-1};
std::atomic<int> g_cached{0};
std::atomic<std::uint32_t> g_readAt{0};
std::atomic<bool> g_everRead{false};

std::uint32_t CoarseMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<std::uint32_t>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

bool ReadScrollLockLed() {
    DIR* dir = opendir("/sys/class/leds");
    if (!dir) return false;
    bool on = false;
    while (dirent* entry = readdir(dir)) {
        const char* suffix = std::strstr(entry->d_name, "::scrolllock");
        if (!suffix || suffix[12] != '\0') continue;
        const std::string path = std::string("/sys/class/leds/") + entry->d_name + "/brightness";
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char buf[16] = {};
        // One byte is left unread so that the zeroed buffer stays a terminated string for atoi.
        const ssize_t n = read(fd, buf, sizeof buf - 1);
        close(fd);
        if (n > 0 && std::atoi(buf) > 0) {
            on = true;
            break;
        }
    }
    closedir(dir);
    return on;
}

}  // namespace

bool IsScrollLockOn() {
    const int test = g_testState.load(std::memory_order_relaxed);
    if (test >= 0) return test != 0;
    // Evaluated at the first call that gets past the test state, then fixed; "0" means off, other
    // nonempty text on.
    static const int env = [] {
        const char* value = std::getenv("OXA_SCROLL_KEY");
        if (!value || !*value) return -1;
        return std::strcmp(value, "0") == 0 ? 0 : 1;
    }();
    if (env >= 0) return env != 0;
    const std::uint32_t now = CoarseMs();
    if (!g_everRead.load(std::memory_order_acquire) ||
        now - g_readAt.load(std::memory_order_relaxed) >= 100) {
        g_cached.store(ReadScrollLockLed() ? 1 : 0, std::memory_order_relaxed);
        g_readAt.store(now, std::memory_order_relaxed);
        g_everRead.store(true, std::memory_order_release);
    }
    return g_cached.load(std::memory_order_relaxed) != 0;
}

// The value is stored as given: a negative one returns to the variable and the LEDs, zero is off,
// a positive one on.
void SetScrollLockForTest(int state) { g_testState.store(state, std::memory_order_relaxed); }

}  // namespace pf
