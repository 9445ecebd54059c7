#include "tests/support/zur_fixture.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/ipc/shared_objects.h"

namespace mivtest {

ZurWorld::ZurWorld(const std::string& scenarioJson)
    : m_folders("zur", {{"ZUR_IPC_DIR", "ipc"}, {"VEK_COMMON_FILES", "common"}, {"VEK_COMMON_APPDATA", "appdata"}}, true) {
    mkdir((m_folders.Path("common") + "/VEK").c_str(), 0755);
    mkdir((m_folders.Path("common") + "/VEK/ZUR").c_str(), 0755);
    // A copy of the test's own: the client starts only a program that nobody but root and the
    // user can change, and the build's may belong to another user.
    {
        std::ifstream in(FixtureProgram(), std::ios::binary);
        std::ofstream out(DaemonPath(), std::ios::binary | std::ios::trunc);
        out << in.rdbuf();
    }
    chmod(DaemonPath().c_str(), 0755);
    WriteScenario(scenarioJson);
    setenv("ZURD_FIXTURE_SCENARIO", m_folders.Path("scenario.json").c_str(), 1);
    setenv("ZURD_FIXTURE_RECORD", RecordPath().c_str(), 1);
    // A daemon that the client itself launched ends once nobody uses it.
    setenv("ZURD_FIXTURE_IDLE_EXIT", "5", 1);
}

ZurWorld::~ZurWorld() {
    StopDaemon();
    // A daemon that the client launched: its pid is in the presence name.
    pf::ipc::PeerCredentials peer;
    if (pf::ipc::Presence::Probe("Global\\VekZurd", &peer) && peer.pid > 0 && peer.uid == geteuid()) {
        kill(peer.pid, SIGTERM);
        for (int i = 0; i < 500 && pf::ipc::Presence::Probe("Global\\VekZurd"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    unsetenv("ZURD_FIXTURE_SCENARIO");
    unsetenv("ZURD_FIXTURE_RECORD");
    unsetenv("ZURD_FIXTURE_IDLE_EXIT");
}

std::string ZurWorld::FixtureProgram() { return std::string(MIV_BINARY_DIR) + "/bin/zurd-fixture"; }
std::string ZurWorld::DaemonPath() const { return m_folders.Path("common") + "/VEK/ZUR/VEKzurd.exe"; }

void ZurWorld::WriteScenario(const std::string& json) {
    std::ofstream out(m_folders.Path("scenario.json"), std::ios::trunc);
    out << json;
}

bool ZurWorld::StartDaemon() {
    const std::string program = FixtureProgram();
    m_pid = fork();
    if (m_pid == 0) {
        execl(program.c_str(), program.c_str(), "-start", static_cast<char*>(nullptr));
        _exit(127);
    }
    if (m_pid < 0) return false;
    // Serving once the table exists (it is made after the presence name).
    for (int i = 0; i < 1000; ++i) {
        if (pf::ipc::SharedMemory::Exists("Global\\VekZurIpcConnTableV1") &&
            pf::ipc::Semaphore::Exists("Global\\VekZurIpcConnSem00sem"))
            return true;
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = 0;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

void ZurWorld::StopDaemon(bool hard) {
    if (m_pid <= 0) return;
    kill(m_pid, hard ? SIGKILL : SIGTERM);
    int status = 0;
    while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_pid = 0;
}

}  // namespace mivtest
