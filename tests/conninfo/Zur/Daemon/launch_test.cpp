// Finding the daemon and starting it: the presence name, the table's process id and its
// heartbeat; the launch with "-start" and the relaunches with "-app"; a daemon that comes up
// late; the process watch of a daemon without a presence name.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "conninfo/Zur/Daemon/Win32/zurIPCProtocolWin32.h"
#include "conninfo/Zur/Daemon/zurCore.h"
#include "conninfo/Zur/Daemon/zurIPCBlock.h"
#include "conninfo/Zur/Daemon/zurIPCStub.h"
#include "conninfo/Zur/Source/Core/Win32/zurUtilsWin32.h"
#include "platform/debug/lock_keys.h"
#include "tests/support/wait_for.h"
#include "tests/support/zur_fixture.h"
#include "tests/support/zur_report_capture.h"

namespace {

using mivtest::WaitFor;

struct LaunchTest : ::testing::Test {
    void SetUp() override {
        ZURResetDataPathsForTest();
        ZURIPCResetLaunchStateForTest();
    }
    void TearDown() override {
        while (ZURCore::Current()) ZURCore::Current()->Release();
        ZURIPCSetPollPauseForTest(0);
        ZURIPCResetLaunchStateForTest();
        ZURResetDataPathsForTest();
    }
};

// Which method finds the daemon: its presence name first; without it the table, judged by the
// process it names from version 0x00010002 on and by its heartbeat below.
TEST_F(LaunchTest, DetectionMethods) {
    const std::string ended = std::to_string(0x3FFFFFF0);  // above every process id
    struct Case {
        const char* what;
        std::string scenario;
        std::uint32_t running;
        const char* method;
    } cases[] = {
        {"presence name", R"({"table_version": "0x00010001", "no_heartbeat": 1})", 1, "Daemon is running = 1 (event method)"},
        {"process id", R"({"presence": 0, "no_heartbeat": 1})", 1, "Daemon is running = 1 (s method)"},
        {"process id of one that ended", R"({"presence": 0, "table_pid": )" + ended + "}", 0, "Daemon is running = 0 (s method)"},
        {"heartbeat", R"({"presence": 0, "table_version": "0x00010001", "table_pid": )" + ended + "}", 1,
         "Daemon is running = 1 (s method)"},
        {"no heartbeat", R"({"presence": 0, "table_version": "0x00010001", "no_heartbeat": 1})", 0,
         "Daemon is running = 0 (s method)"},
    };
    pf::SetScrollLockForTest(1);  // the method lines are DiagFull and DiagWhisper lines
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mivtest::ZurWorld world(c.scenario);
        ASSERT_TRUE(world.StartDaemon());
        mivtest::ZurReportCapture capture;
        EXPECT_EQ(ZURIPCProtocol::DaemonIsRunning(), c.running);
        EXPECT_TRUE(capture.Has(c.method));
    }
    pf::SetScrollLockForTest(-1);
}

// A daemon that never comes up: started once with "-start", again with "-app" on every 20th
// try, and after 240 tries the open gives up.
TEST_F(LaunchTest, RelaunchSchedule) {
    ZURIPCSetPollPauseForTest(5);
    mivtest::ZurWorld world("{}");
    ASSERT_TRUE(world.InstallLauncher(false));
    ZURIPCProtocol protocol;
    EXPECT_EQ(protocol.Open(nullptr, 0, 0), ZURResult_GeneralError);
    ASSERT_TRUE(WaitFor([&] { return world.Launches().size() >= 13; }));
    const auto launches = world.Launches();
    std::size_t start = 0, app = 0;
    for (const auto& l : launches) {
        const std::string args = l.substr(l.find(" args=") + 6);
        if (args == "-start") ++start;
        if (args == "-app") ++app;
    }
    EXPECT_EQ(launches.size(), 13u);
    EXPECT_EQ(start, 1u);
    EXPECT_EQ(app, 12u);
}

// A daemon whose presence comes some time after its launch is found once it is there, without
// a relaunch.
TEST_F(LaunchTest, DaemonThatComesUpLate) {
    ZURIPCSetPollPauseForTest(200);
    mivtest::ZurWorld world(R"({"presence_after_ms": 400})");
    ASSERT_TRUE(world.InstallLauncher(true));
    ZURIPCProtocol protocol;
    EXPECT_FALSE(ZURIPCProtocol::DaemonIsRunning());
    EXPECT_EQ(protocol.Open(nullptr, 0, 0), 0u);
    const auto launches = world.Launches();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_NE(launches[0].find(" args=-start"), std::string::npos) << launches[0];
    EXPECT_EQ(protocol.Close(), 0u);
}

// Without a presence name the client watches the daemon's process: its end marks the daemon
// dead, wakes the waiters and fails every later read and write.
TEST_F(LaunchTest, ProcessWatchWithoutPresenceName) {
    ZURIPCSetPollPauseForTest(20);
    mivtest::ZurWorld world(R"({"presence": 0, "delays": {"0x7E000003": 60000}})");
    ASSERT_TRUE(world.StartDaemon());
    ZURCore* core = ZURCore::Instantiate(nullptr, 0, 0, "DE", nullptr, 0);
    ASSERT_NE(core, nullptr);
    ZURIPCStub* stub = ZURGetCurrentStub();
    ASSERT_NE(stub, nullptr);
    EXPECT_EQ(stub->GetProtocol()->GetDaemonPid(), world.DaemonPid());
    ZURResult waiting = 0;
    std::thread waiter([&] {
        ZURIPCBlock echo(0, 0x7E000003);
        echo.AddWord(7);
        waiting = StubRequestResponse(&echo, nullptr, ZURRequestTimeoutMs);
    });
    ASSERT_TRUE(WaitFor([&] {
        std::ifstream in(world.RecordPath());
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return all.find("REQ 7E000003") != std::string::npos;
    }));
    world.StopDaemon(true);
    waiter.join();
    EXPECT_EQ(waiting, ZURResult_DaemonUnavailable);
    EXPECT_TRUE(stub->IsDead());
    EXPECT_FALSE(stub->GetProtocol()->IsRemoteAlive());
    std::uint8_t bytes[4];
    std::uint32_t length = sizeof bytes;
    EXPECT_EQ(stub->GetProtocol()->Read(bytes, &length), ZURResult_ClientCrash);
    EXPECT_EQ(stub->GetProtocol()->Write(bytes, sizeof bytes), ZURResult_ClientCrash);
}

}  // namespace
