// The service manager: registrations, starting a service program and learning whether it
// runs, stopping it. The program used is the packet driver's helper, which is a real service.
#include "platform/services/service_manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/packet/packet_driver.h"
#include "tests/support/netns.h"
#include "tests/support/pppoe_lab.h"
#include "tests/support/proc_files.h"

namespace {

std::string Helper() { return pf::ProgramDirectory() + pf::kPacketDriverProgram; }

bool WaitForState(pf::ServiceManager& manager, const char* name, pf::ServiceState wanted, int timeoutMs) {
    const std::int64_t end = mivtest::NowMs() + timeoutMs;
    for (;;) {
        pf::ServiceState state = pf::ServiceState::Stopped;
        if (manager.Query(name, &state) == 0 && state == wanted) return true;
        if (mivtest::NowMs() > end) return false;
        usleep(20 * 1000);
    }
}

// True while the process runs (not when it has ended, reaped or not).
bool Runs(pid_t pid) {
    const std::string text = mivtest::ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' && text[close + 2] != 'X';
}

class ServiceManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        int error = 0;
        manager = pf::ServiceManager::Open(&error);
        ASSERT_TRUE(manager) << error;
    }
    // Runs fn in a namespace of the test's own, as the service runs where it was started.
    void InNamespace(const std::function<void()>& fn) {
        std::string why;
        if (!mivtest::CanMakeNetNamespaces(&why)) GTEST_SKIP() << why;
        if (geteuid() != 0) GTEST_SKIP() << "the helper needs CAP_NET_RAW";
        if (!ns) ns = std::make_unique<mivtest::NetNamespace>();
        ASSERT_TRUE(ns->Ok()) << ns->Error();
        ASSERT_TRUE(ns->RunInThread(fn));
    }
    mivtest::PrivateRuntime runtime;
    std::unique_ptr<pf::ServiceManager> manager;
    std::unique_ptr<mivtest::NetNamespace> ns;
};

TEST_F(ServiceManagerTest, RegistrationsCanBeMadeOnceAndRemoved) {
    EXPECT_FALSE(manager->Exists("QEVPKTDE"));
    EXPECT_EQ(manager->Create("QEVPKTDE", "QEVPKTDE", Helper().c_str()), 0);
    EXPECT_TRUE(manager->Exists("QEVPKTDE"));
    EXPECT_EQ(manager->Create("QEVPKTDE", "QEVPKTDE", Helper().c_str()), EEXIST);
    pf::ServiceState state = pf::ServiceState::Running;
    EXPECT_EQ(manager->Query("QEVPKTDE", &state), 0);
    EXPECT_EQ(state, pf::ServiceState::Stopped);
    EXPECT_EQ(manager->Stop("QEVPKTDE"), ENOTCONN);
    EXPECT_EQ(manager->Delete("QEVPKTDE"), 0);
    EXPECT_EQ(manager->Delete("QEVPKTDE"), ENOENT);
    EXPECT_EQ(manager->Start("QEVPKTDE"), ENOENT);
    EXPECT_EQ(manager->Query("QEVPKTDE", &state), ENOENT);

    for (const char* bad : {"", "../x", "a/b", ".x", "name with space"})
        EXPECT_EQ(manager->Create(bad, "x", Helper().c_str()), EINVAL) << bad;
    EXPECT_EQ(manager->Create("Relative", "x", "qevpktde"), EINVAL);
    EXPECT_EQ(manager->Create("Newline", "x", "/bin/true\nbinary=/bin/sh"), EINVAL);
}

TEST_F(ServiceManagerTest, AServiceRunsUntilItIsStopped) {
    ASSERT_EQ(manager->Create("QEVPKTDE", "QEVPKTDE", Helper().c_str()), 0);
    InNamespace([&] {
        EXPECT_EQ(manager->Start("QEVPKTDE"), 0);
        pf::ServiceState state = pf::ServiceState::Stopped;
        EXPECT_EQ(manager->Query("QEVPKTDE", &state), 0);
        EXPECT_EQ(state, pf::ServiceState::Running);
        EXPECT_EQ(manager->Start("QEVPKTDE"), EALREADY);
        EXPECT_EQ(manager->Stop("QEVPKTDE"), 0);
        EXPECT_TRUE(WaitForState(*manager, "QEVPKTDE", pf::ServiceState::Stopped, 10000));
    });
}

TEST_F(ServiceManagerTest, ARunningServiceIsSeenOnlyInItsNamespace) {
    ASSERT_EQ(manager->Create("QEVPKTDE", "QEVPKTDE", Helper().c_str()), 0);
    InNamespace([&] { EXPECT_EQ(manager->Start("QEVPKTDE"), 0); });
    pf::ServiceState state = pf::ServiceState::Running;
    EXPECT_EQ(manager->Query("QEVPKTDE", &state), 0);
    EXPECT_EQ(state, pf::ServiceState::Stopped) << "queried from the machine's own namespace";
    InNamespace([&] { EXPECT_EQ(manager->Stop("QEVPKTDE"), 0); });
}

TEST_F(ServiceManagerTest, AServiceKilledOutrightIsStopped) {
    ASSERT_EQ(manager->Create("QEVPKTDE", "QEVPKTDE", Helper().c_str()), 0);
    InNamespace([&] {
        ASSERT_EQ(manager->Start("QEVPKTDE"), 0);
        const pid_t pid = mivtest::ServiceProcess("QEVPKTDE");
        ASSERT_GT(pid, 0);
        kill(pid, SIGKILL);
        EXPECT_TRUE(WaitForState(*manager, "QEVPKTDE", pf::ServiceState::Stopped, 5000));
        EXPECT_EQ(manager->Start("QEVPKTDE"), 0) << "nothing is left that blocks a new start";
        EXPECT_EQ(manager->Stop("QEVPKTDE"), 0);
    });
}

TEST_F(ServiceManagerTest, ARegistrationCanBeChangedInOneStep) {
    EXPECT_EQ(manager->ChangeConfig("QEVPKTDE", "QEVPKTDE", Helper().c_str()), ENOENT);
    ASSERT_EQ(manager->Create("QEVPKTDE", "QEVPKTDE", "/old/place/qevpktde"), 0);
    std::string binary;
    ASSERT_EQ(manager->QueryConfig("QEVPKTDE", &binary), 0);
    EXPECT_EQ(binary, "/old/place/qevpktde");
    EXPECT_EQ(manager->ChangeConfig("QEVPKTDE", "QEVPKTDE", "relative/qevpktde"), EINVAL);
    EXPECT_EQ(manager->ChangeConfig("QEVPKTDE", "QEVPKTDE", "/bin/true\nbinary=/bin/sh"), EINVAL);
    EXPECT_EQ(manager->ChangeConfig("QEVPKTDE", "two\nlines", Helper().c_str()), EINVAL);
    ASSERT_EQ(manager->ChangeConfig("QEVPKTDE", "QEVPKTDE", Helper().c_str()), 0);
    ASSERT_EQ(manager->QueryConfig("QEVPKTDE", &binary), 0);
    EXPECT_EQ(binary, Helper());
    // Nothing of the change is left beside the registration.
    int entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(manager->Folder()))
        if (e.path().filename().string().find("QEVPKTDE") != std::string::npos) ++entries;
    EXPECT_EQ(entries, 1);
    InNamespace([&] {
        EXPECT_EQ(manager->Start("QEVPKTDE"), 0) << "the changed registration starts";
        EXPECT_EQ(manager->End("QEVPKTDE", 10000), 0);
    });
}

TEST_F(ServiceManagerTest, ARunningServiceTellsItsProgramAndEndsWhenAskedTo) {
    ASSERT_EQ(manager->Create("QEVPKTDE", "QEVPKTDE", Helper().c_str()), 0);
    struct stat helper {};
    ASSERT_EQ(stat(Helper().c_str(), &helper), 0);
    InNamespace([&] {
        pf::ServiceProgram program;
        EXPECT_EQ(manager->QueryProgram("QEVPKTDE", &program), ENOTCONN);
        EXPECT_EQ(manager->End("QEVPKTDE", 1000), ENOTCONN);
        ASSERT_EQ(manager->Start("QEVPKTDE"), 0);
        ASSERT_EQ(manager->QueryProgram("QEVPKTDE", &program), 0);
        EXPECT_EQ(program.device, helper.st_dev);
        EXPECT_EQ(program.inode, helper.st_ino);
        EXPECT_EQ(program.path, Helper());
        const pid_t pid = mivtest::ServiceProcess("QEVPKTDE");
        ASSERT_GT(pid, 0);
        EXPECT_EQ(program.process, pid);
        // An end meant for another process leaves this one alone.
        EXPECT_EQ(manager->End("QEVPKTDE", 1000, getpid()), ENOTCONN);
        EXPECT_TRUE(Runs(pid));
        // The end comes at once (no grace for a user coming back) and is waited for.
        EXPECT_EQ(manager->End("QEVPKTDE", 10000, pid), 0);
        EXPECT_FALSE(Runs(pid)) << "its process has ended";
        pf::ServiceState state = pf::ServiceState::Running;
        EXPECT_EQ(manager->Query("QEVPKTDE", &state), 0);
        EXPECT_EQ(state, pf::ServiceState::Stopped);
        EXPECT_EQ(manager->Start("QEVPKTDE"), 0) << "and it starts again";
        EXPECT_EQ(manager->End("QEVPKTDE", 10000), 0);
    });
}

TEST_F(ServiceManagerTest, ProgramsThatCannotServeFailToStart) {
    ASSERT_EQ(manager->Create("Missing", "Missing", "/nonexistent-mivt/helper"), 0);
    EXPECT_EQ(manager->Start("Missing"), ENOENT);
    ASSERT_EQ(manager->Create("Silent", "Silent", "/bin/true"), 0);
    EXPECT_EQ(manager->Start("Silent", 5000), EIO) << "it ended without reporting";
}

TEST_F(ServiceManagerTest, AFolderOthersCanEnterIsRefused) {
    const std::string open = runtime.Folder() + "/open";
    ASSERT_EQ(mkdir(open.c_str(), 0755), 0);
    const std::string keep = std::getenv("OXA_SERVICES_DIR");
    setenv("OXA_SERVICES_DIR", open.c_str(), 1);
    int error = 0;
    EXPECT_FALSE(pf::ServiceManager::Open(&error));
    EXPECT_EQ(error, EACCES);
    setenv("OXA_SERVICES_DIR", keep.c_str(), 1);
}

}  // namespace
