#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "conninfo/Zur/Daemon/Win32/zurIPCProtocolWin32.h"
#include "conninfo/Zur/Daemon/zurCore.h"
#include "conninfo/Zur/Source/Core/Win32/zurUtilsWin32.h"
#include "conninfo/Zur/Source/Core/zurDiag.h"
#include "conninfo/Zur/Source/Core/zurDiagFileLog.h"
#include "conninfo/Zur/Source/Core/zurDiagHook.h"
#include "tests/support/zur_fixture.h"

namespace {

std::vector<std::string> Lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::size_t Count(const std::vector<std::string>& lines, const std::string& part) {
    std::size_t n = 0;
    for (const auto& l : lines)
        if (l.find(part) != std::string::npos) ++n;
    return n;
}

// The hook library's stand-in installed beside the daemon, recording into a file.
struct HookWorld {
    mivtest::ZurWorld world;
    std::string record = world.Root() + "/zurvsa-calls.txt";
    std::string folder = world.Root() + "/common/VEK/ZUR";

    HookWorld() {
        ZURResetDataPathsForTest();
        ZURIPCResetLaunchStateForTest();
        ZURIPCSetPollPauseForTest(20);
        ZURDiagHookResetForTest();
        ZURDiagResetForTest();
        ZURDiagSetRealTime(0);
        std::filesystem::copy_file(std::string(MIV_BINARY_DIR) + "/standins/zurvsa/zurvsa.dll", folder + "/zurvsa.dll");
        setenv("ZURVSA_RECORD", record.c_str(), 1);
    }
    ~HookWorld() {
        while (ZURCore::Current()) ZURCore::Current()->Release();
        ZURDiagSetRealTime(0);
        ZURDiagHookResetForTest();
        ZURDiagResetForTest();
        unsetenv("ZURVSA_RECORD");
        ZURIPCSetPollPauseForTest(0);
        ZURResetDataPathsForTest();
    }
};

TEST(ZurDiagHook, SeesEveryBlockAndLineAndTurnsDiagnosticsOn) {
    HookWorld hook;
    ASSERT_TRUE(hook.world.StartDaemon());
    ZURCore* core = ZURCore::Instantiate(nullptr, 0, 0, "DE", nullptr, 0);
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(ZURDiagGetRealTime(), 1u);
    ZURLOG_CODE(DiagWarning, "HookTest", 0x90000009, "seen by the hook %d", 5);
    core->Release();

    const auto lines = Lines(hook.record);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "Init size=8 reserved=0");
    EXPECT_EQ(lines.back(), "Shutdown");
    EXPECT_EQ(Count(lines, "Diag function=HookTest line="), 1u);
    EXPECT_EQ(Count(lines, "code=0x90000009 category=2 text=seen by the hook 5"), 1u);
    // Every block the core exchanged, both ways: registration out, its reply in, and the
    // unregistration at the end; the daemon named by its process id once it is known.
    const std::string pid = "pid=" + std::to_string(hook.world.DaemonPid());
    std::size_t sent = 0, received = 0, withPid = 0, registrations = 0;
    for (const auto& l : lines) {
        if (l.rfind("LogIPC ", 0) != 0) continue;
        const bool out = l.find("direction=1 ") != std::string::npos;
        if (out) ++sent;
        if (l.find("direction=0 ") != std::string::npos) ++received;
        if (l.find(pid + " ") != std::string::npos) ++withPid;
        if (out && l.find("command=0x11000000") != std::string::npos) ++registrations;
    }
    EXPECT_GE(sent, 3u);
    EXPECT_EQ(sent, received) << "each request has its reply";
    EXPECT_GE(withPid, 2u);
    EXPECT_EQ(registrations, 1u);
}

TEST(ZurDiagHook, NotLoadedFromAFolderOthersMayChange) {
    HookWorld hook;
    ASSERT_EQ(chmod(hook.folder.c_str(), 0777), 0);
    ASSERT_TRUE(hook.world.StartDaemon());
    ZURCore* core = ZURCore::Instantiate(nullptr, 0, 0, "DE", nullptr, 0);
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(ZURDiagGetRealTime(), 0u);
    core->Release();
    EXPECT_TRUE(Lines(hook.record).empty());
}

TEST(ZurDiagHook, WithoutTheLibraryNothingHappens) {
    HookWorld hook;
    std::filesystem::remove(hook.folder + "/zurvsa.dll");
    ASSERT_TRUE(hook.world.StartDaemon());
    ZURCore* core = ZURCore::Instantiate(nullptr, 0, 0, "DE", nullptr, 0);
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(ZURDiagGetRealTime(), 0u);
    core->Release();
    EXPECT_TRUE(Lines(hook.record).empty());
}

}  // namespace
