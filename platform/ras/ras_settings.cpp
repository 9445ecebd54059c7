#include "platform/ras/ras_settings.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "platform/ras/pppd_runner.h"

namespace pf::ras {
namespace {
std::mutex g_lock;
std::string g_testProgram;
}  // namespace

std::string PppdProgram() {
    {
        std::lock_guard<std::mutex> lock(g_lock);
        if (!g_testProgram.empty()) return g_testProgram;
    }
    if (const char* setting = std::getenv("MIV_RAS_PPPD"); setting && setting[0] == '/') return setting;
    return "/usr/sbin/pppd";
}

void SetPppdProgramForTest(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_testProgram = path;
}

bool DialupClientAvailable() {
    if (CustomPppdRunnerSet()) return true;
    return access(PppdProgram().c_str(), X_OK) == 0 && access("/dev/ppp", R_OK | W_OK) == 0;
}

}  // namespace pf::ras
