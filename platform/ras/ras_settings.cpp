/*
 * Decides which pppd program a dial runs and whether this process can run a dial at all. The test
 * overrides are two strings under one lock; the check copies both paths out first and then asks
 * the file system step by step, so its answer holds only for the moment of the call.
 */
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
std::string g_testPppDevice;

std::string PppDevicePath() {
    std::lock_guard<std::mutex> lock(g_lock);
    return g_testPppDevice.empty() ? "/dev/ppp" : g_testPppDevice;
}
}  // namespace

std::string PppdProgram() {
    {
        std::lock_guard<std::mutex> lock(g_lock);
        if (!g_testProgram.empty()) return g_testProgram;
    }
    // A relative path is ignored without an error, and the default below is used.
    if (const char* setting = std::getenv("MIV_RAS_PPPD"); setting && setting[0] == '/') return setting;
    return "/usr/sbin/pppd";
}

void SetPppdProgramForTest(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_testProgram = path;
}

void SetPppDevicePathForTest(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_testPppDevice = path;
}

DialupClientProblem WhyNoDialupClient() {
    // With a custom runner set, neither the program nor the device is looked at.
    if (CustomPppdRunnerSet()) return DialupClientProblem::None;
    const std::string pppd = PppdProgram();
    const std::string device = PppDevicePath();
    struct stat program {};
    // stat goes first because access alone would fail alike for a missing program and for one this
    // user may not run.
    if (stat(pppd.c_str(), &program) != 0) return DialupClientProblem::NoPppd;
    if (access(pppd.c_str(), X_OK) != 0) return DialupClientProblem::PppdNotPermitted;
    struct stat node {};
    if (stat(device.c_str(), &node) != 0 || !S_ISCHR(node.st_mode)) return DialupClientProblem::NoKernelPpp;
    if (access(device.c_str(), R_OK | W_OK) == 0) return DialupClientProblem::None;
    // An ordinary user cannot open the device; pppd, set-user-id root, opens it for a member of
    // the group that may run it, with the options of the peers file the set-up installed.
    if (!PppdUsesPeersFile()) return DialupClientProblem::NoKernelPpp;
    // Mode 04755 owned by root passes; 0755, or another owner, does not.
    if (program.st_uid != 0 || (program.st_mode & S_ISUID) == 0) return DialupClientProblem::PppdNotSetuid;
    const std::string peers = std::string("/etc/ppp/peers/") + kPppdPeersName;
    if (access(peers.c_str(), R_OK) != 0) return DialupClientProblem::NoPeersFile;
    return DialupClientProblem::None;
}

bool DialupClientAvailable() { return WhyNoDialupClient() == DialupClientProblem::None; }

}  // namespace pf::ras
