#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "conninfo/Zur/Daemon/Win32/zurIPCProtocolWin32.h"
#include "conninfo/Zur/Daemon/zurCore.h"
#include "conninfo/Zur/Daemon/zurIPCBlock.h"
#include "conninfo/Zur/Daemon/zurIPCStub.h"
#include "conninfo/Zur/Source/Core/Win32/zurUtilsWin32.h"
#include "conninfo/Zur/Source/Core/zurDiag.h"
#include "conninfo/Zur/Source/Core/zurDiagFileLog.h"
#include "conninfo/Zur/Source/Core/zurDiagHook.h"
#include "tests/support/trusted_files.h"
#include "tests/support/zur_fixture.h"

namespace {

std::vector<std::string> Lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The command of a block that the reader was still waiting for.
constexpr const char* kPlaceholder = "command=0x10000000";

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

// A core's whole life without the hook: diagnostics stay off and the hook sees nothing.
void ExpectNoHook(HookWorld& hook) {
    ASSERT_TRUE(hook.world.StartDaemon());
    ZURCore* core = ZURCore::Instantiate(nullptr, 0, 0, "DE", nullptr, 0);
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(ZURDiagGetRealTime(), 0u);
    core->Release();
    EXPECT_TRUE(Lines(hook.record).empty());
}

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
    std::size_t sent = 0, received = 0, unfinished = 0, withPid = 0, registrations = 0;
    for (const auto& l : lines) {
        if (l.rfind("LogIPC ", 0) != 0) continue;
        const bool out = l.find("direction=1 ") != std::string::npos;
        if (out) ++sent;
        // The reader's last receive, which the closing connection ends, is seen too.
        if (l.find("direction=0 ") != std::string::npos) ++(l.find(kPlaceholder) != std::string::npos ? unfinished : received);
        if (l.find(pid + " ") != std::string::npos) ++withPid;
        if (out && l.find("command=0x11000000") != std::string::npos) ++registrations;
    }
    EXPECT_GE(sent, 3u);
    EXPECT_EQ(sent, received) << "each request has its reply";
    EXPECT_EQ(unfinished, 1u);
    EXPECT_GE(withPid, 2u);
    EXPECT_EQ(registrations, 1u);
}

// The hook sees a block before it is written, whatever the write does, and a received block
// also when the receive failed.
TEST(ZurDiagHook, SeesFailedSendsAndReceives) {
    HookWorld hook;
    ASSERT_TRUE(hook.world.StartDaemon());
    ZURCore* core = ZURCore::Instantiate(nullptr, 0, 0, "DE", nullptr, 0);
    ASSERT_NE(core, nullptr);
    // The daemon writes a header that is no block: the receive fails on its magic.
    ZURIPCBlock garbage(0, 0x7E000002);
    const std::uint32_t bad[5] = {0x12345678, 20, 0x5EC, 0, 0x0BADC0DE};
    garbage.AddData(bad, sizeof bad);
    EXPECT_EQ(StubRequestResponse(&garbage, nullptr, ZURRequestTimeoutMs), ZURResult_DaemonUnavailable);
    // The connection is closed now: a send fails in its first write.
    ZURIPCStub* stub = ZURGetCurrentStub();
    ASSERT_NE(stub, nullptr);
    ZURIPCBlock late(0, 0x7E0000AA);
    late.AddWord(1);
    EXPECT_TRUE(ZURFailed(late.Send(stub->GetProtocol())));
    core->Release();
    const auto lines = Lines(hook.record);
    const std::string pid = std::to_string(hook.world.DaemonPid());
    EXPECT_EQ(Count(lines, "LogIPC direction=0 pid=" + pid + " length=20 total=20 sequence=0x000005EC command=0x0BADC0DE"), 1u);
    std::size_t lateSeen = 0;
    for (const auto& l : lines)
        if (l.rfind("LogIPC direction=1 ", 0) == 0 && l.find("length=24 total=24") != std::string::npos &&
            l.find("command=0x7E0000AA") != std::string::npos)
            ++lateSeen;
    EXPECT_EQ(lateSeen, 1u);
}

// Not from a folder that others may write, nor where a group shared with another user may
// replace the library or its folder.
TEST(ZurDiagHook, NotLoadedFromAFolderOthersMayChange) {
    const struct {
        const char* what;
        bool groupShared;
        bool library;  // the library itself, else its folder
    } cases[] = {
        {"a folder others may write", false, false},
        {"a library a shared group may write", true, true},
        {"a folder a shared group may write", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HookWorld hook;
        std::unique_ptr<mivtest::GroupAccounts> shared;
        if (c.groupShared) {
            shared = std::make_unique<mivtest::GroupAccounts>(true);
            ASSERT_TRUE(mivtest::AllowGroupWrite(c.library ? hook.folder + "/zurvsa.dll" : hook.folder));
        } else {
            ASSERT_EQ(chmod(hook.folder.c_str(), 0777), 0);
        }
        ExpectNoHook(hook);
    }
}

TEST(ZurDiagHook, WithoutTheLibraryNothingHappens) {
    HookWorld hook;
    std::filesystem::remove(hook.folder + "/zurvsa.dll");
    ExpectNoHook(hook);
}

}  // namespace
