#include "PPPoE/PPPoEDriverPreload.h"

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

#include "PPPoE/PPPoEDriverInterface.h"
#include "PPPoE/PPPoESession.h"

namespace {

std::mutex g_lock;
std::thread g_loader;              // guarded by g_lock
std::atomic<bool> g_loaded{false};  // the load succeeded and is not undone yet

}  // namespace

void PPPoEPreloadDriver() {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_loader.joinable() || g_loaded.load()) return;
    try {
        g_loader = std::thread([] { g_loaded.store(CDriverInterface::PreloadDriver(PPPoEDriverName)); });
    } catch (const std::system_error&) {
        // No thread to spare: the first interface loads the driver itself.
    }
}

bool PPPoEAwaitPreloadedDriver() {
    std::thread loader;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        loader.swap(g_loader);
    }
    if (loader.joinable()) loader.join();
    return g_loaded.load();
}

void PPPoEReleasePreloadedDriver() {
    PPPoEAwaitPreloadedDriver();
    if (g_loaded.exchange(false)) CDriverInterface::ReleasePreloadedDriver(PPPoEDriverName);
}
