#pragma once
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/temp_folders.h"

namespace mivtest {

// A private world for the connection-service client: temporary folders for its shared objects
// (ZUR_IPC_DIR) and its common folders (VEK_COMMON_FILES, VEK_COMMON_APPDATA), the daemon
// fixture installed where the client looks for "VEKzurd.exe", and optionally the fixture
// running with a scenario. Make it before any thread of the test starts.
class ZurWorld {
public:
    explicit ZurWorld(const std::string& scenarioJson = "{}");
    ~ZurWorld();
    ZurWorld(const ZurWorld&) = delete;
    ZurWorld& operator=(const ZurWorld&) = delete;

    // Starts the fixture and waits until it serves; false when it did not come up.
    bool StartDaemon();
    // Stops it (SIGTERM) and waits for it; with kill, SIGKILL.
    void StopDaemon(bool kill = false);
    pid_t DaemonPid() const { return m_pid; }
    void WriteScenario(const std::string& json);

    std::string Root() const { return m_folders.Root(); }
    std::string RecordPath() const { return m_folders.Path("record.txt"); }
    std::string DaemonPath() const;
    static std::string FixtureProgram();

    // Puts a copy of program where the client looks for the daemon's program.
    bool InstallDaemonProgram(const std::string& program);
    // The launcher stand-in in that place: it records each start in LaunchRecordPath() and,
    // with startFixture, goes on as the fixture daemon.
    bool InstallLauncher(bool startFixture);
    std::string LaunchRecordPath() const { return m_folders.Path("launches.txt"); }
    // The lines of LaunchRecordPath(): "pid=<pid> args=<arguments>".
    std::vector<std::string> Launches() const;
    // Ends the processes that the launcher recorded (SIGTERM, then SIGKILL) and waits for them.
    void StopLaunched();

private:
    TempFolders m_folders;
    pid_t m_pid = 0;
};

}  // namespace mivtest
