#include "platform/ras/ras_settings.h"

#include <sys/stat.h>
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
    const std::string pppd = PppdProgram();
    if (access(pppd.c_str(), X_OK) != 0) return false;
    if (access("/dev/ppp", R_OK | W_OK) == 0) return true;
    // An ordinary user cannot open the device; pppd, set-user-id root, opens it for a member of
    // the group that may run it, with the options of the peers file the set-up installed.
    struct stat program {};
    struct stat device {};
    const std::string peers = std::string("/etc/ppp/peers/") + kPppdPeersName;
    return PppdUsesPeersFile() && stat(pppd.c_str(), &program) == 0 && program.st_uid == 0 &&
           (program.st_mode & S_ISUID) != 0 && stat("/dev/ppp", &device) == 0 && S_ISCHR(device.st_mode) &&
           access(peers.c_str(), R_OK) == 0;
}

}  // namespace pf::ras
