#include "tests/support/zur_fixture.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/ipc/shared_objects.h"
#include "tests/support/proc_files.h"

namespace mivtest {

ZurWorld::ZurWorld(const std::string& scenarioJson)
    : m_folders("zur", {{"ZUR_IPC_DIR", "ipc"}, {"VEK_COMMON_FILES", "common"}, {"VEK_COMMON_APPDATA", "appdata"}}, true) {
    mkdir((m_folders.Path("common") + "/VEK").c_str(), 0755);
    mkdir((m_folders.Path("common") + "/VEK/ZUR").c_str(), 0755);
    // A copy of the test's own: the client starts only a program that nobody but root and the
    // user can change, and the build's may belong to another user.
    InstallDaemonProgram(FixtureProgram());
    WriteScenario(scenarioJson);
    setenv("ZURD_FIXTURE_SCENARIO", m_folders.Path("scenario.json").c_str(), 1);
    setenv("ZURD_FIXTURE_RECORD", RecordPath().c_str(), 1);
    // A daemon that the client itself launched ends once nobody uses it.
    setenv("ZURD_FIXTURE_IDLE_EXIT", "5", 1);
}

ZurWorld::~ZurWorld() {
    StopDaemon();
    StopLaunched();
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
    unsetenv("ZURD_LAUNCH_RECORD");
    unsetenv("ZURD_LAUNCH_EXEC");
}

bool ZurWorld::InstallDaemonProgram(const std::string& program) {
    const std::string target = DaemonPath();
    unlink(target.c_str());
    std::ifstream in(program, std::ios::binary);
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!in || !out) return false;
    out << in.rdbuf();
    out.close();
    return out.good() && chmod(target.c_str(), 0755) == 0;
}

bool ZurWorld::InstallLauncher(bool startFixture) {
    setenv("ZURD_LAUNCH_RECORD", LaunchRecordPath().c_str(), 1);
    if (startFixture)
        setenv("ZURD_LAUNCH_EXEC", FixtureProgram().c_str(), 1);
    else
        unsetenv("ZURD_LAUNCH_EXEC");
    return InstallDaemonProgram(std::string(MIV_BINARY_DIR) + "/standins/launcher/zurd-launcher");
}

std::vector<std::string> ZurWorld::Launches() const {
    std::vector<std::string> lines;
    std::ifstream in(LaunchRecordPath());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

namespace {
// Still the process that this one started from its daemon program: its child, running the
// fixture (a pid that has been taken again by another process is left alone).
bool StillOurDaemon(pid_t pid) {
    const std::string text = ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = text.rfind(')');
    if (close == std::string::npos) return false;
    char state = 0;
    int parent = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) != 2 || parent != getpid()) return false;
    char exe[4096];
    const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
    return n > 0 && std::string(exe, static_cast<std::size_t>(n)) == ZurWorld::FixtureProgram();
}
}  // namespace

void ZurWorld::StopLaunched() {
    for (const auto& line : Launches()) {
        const pid_t pid = static_cast<pid_t>(std::atoi(line.c_str() + 4));
        if (pid <= 0 || !StillOurDaemon(pid) || kill(pid, SIGTERM) != 0) continue;
        // Not a child of this process: its end shows in the process table.
        for (int i = 0; i < 500 && StillOurDaemon(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (StillOurDaemon(pid)) kill(pid, SIGKILL);
    }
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
        // It ends with the test, also a test that is killed or aborted and runs no destructor.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        execl(program.c_str(), program.c_str(), "-start", static_cast<char*>(nullptr));
        _exit(127);
    }
    if (m_pid < 0) return false;
    // Serving once the table carries its version, which the fixture writes last (after the
    // presence name, every entry's objects and the rest of the table).
    auto serving = [] {
        auto table = pf::ipc::SharedMemory::Open("Global\\VekZurIpcConnTableV1");
        if (!table || table->Size() < 16) return false;
        std::uint32_t* version = reinterpret_cast<std::uint32_t*>(static_cast<std::uint8_t*>(table->View()) + 12);
        return std::atomic_ref<std::uint32_t>(*version).load() != 0;
    };
    for (int i = 0; i < 1000; ++i) {
        if (serving()) return true;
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
