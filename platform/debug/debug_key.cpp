/*
 * Reports whether Caps Lock is lit, cheaply enough to ask for each log line. IsDebugKeyOn takes
 * the first answer it finds: a state set by a test, the environment override, a cached reading
 * under 100 ms old, then a fresh look at the LEDs. The shared state is atomic, and g_readLock
 * admits one thread at a time to the slow sysfs read.
 */
#include "platform/debug/debug_key.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <ctime>

namespace pf {
namespace {

constexpr std::uint32_t kRereadMs = 100;

std::atomic<int> g_testState{-1};
std::atomic<int> g_cached{0};
std::atomic<std::uint32_t> g_readAt{0};
std::atomic<bool> g_everRead{false};
std::mutex g_readLock;

// The cache check runs on every suppressed log line, so it uses the cheap coarse clock.
std::uint32_t CoarseMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<std::uint32_t>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

// Read once and kept for the life of the process. Unset or empty gives -1, no override; "0" or
// "off" gives 0; other text gives 1.
int EnvironmentOverride() {
    static const int value = [] {
        const char* env = std::getenv("OXA_DEBUG_KEY");
        if (!env || !*env) return -1;
        return (std::strcmp(env, "0") == 0 || std::strcmp(env, "off") == 0) ? 0 : 1;
    }();
    return value;
}

// Any LED whose name ends in "::capslock" that is lit means the key is toggled on.
bool ReadCapsLockLed() {
    DIR* dir = opendir("/sys/class/leds");
    if (!dir) return false;
    bool on = false;
    while (dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        const char* suffix = std::strstr(name, "::capslock");
        // The suffix has 10 characters, so index 10 must be the end: input3::capslock matches,
        // input3::capslock2 does not.
        if (!suffix || suffix[10] != '\0') continue;
        std::string path = std::string("/sys/class/leds/") + name + "/brightness";
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char buf[16] = {};
        ssize_t n = read(fd, buf, sizeof buf - 1);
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

bool IsDebugKeyOn() {
    const int test = g_testState.load(std::memory_order_relaxed);
    if (test >= 0) return test != 0;
    const int env = EnvironmentOverride();
    if (env >= 0) return env != 0;

    // Unsigned subtraction keeps the age right when the 32-bit clock wraps: read at 4294967290,
    // now 10, age 16 ms.
    const std::uint32_t now = CoarseMs();
    if (g_everRead.load(std::memory_order_acquire) &&
        now - g_readAt.load(std::memory_order_relaxed) < kRereadMs)
        return g_cached.load(std::memory_order_relaxed) != 0;

    // One reader refreshes the cache; the others keep the last value meanwhile.
    std::unique_lock<std::mutex> lock(g_readLock, std::try_to_lock);
    if (!lock.owns_lock()) return g_cached.load(std::memory_order_relaxed) != 0;
    g_cached.store(ReadCapsLockLed() ? 1 : 0, std::memory_order_relaxed);
    g_readAt.store(now, std::memory_order_relaxed);
    // Stored last and with release, so a thread that sees true also sees the value and time stored
    // above.
    g_everRead.store(true, std::memory_order_release);
    return g_cached.load(std::memory_order_relaxed) != 0;
}

void SetDebugKeyForTest(int state) { g_testState.store(state < 0 ? -1 : (state ? 1 : 0)); }

}  // namespace pf
