// The service manager: registrations, starting a service program and learning whether it
// runs, stopping it. The program used is the packet driver's helper, which is a real service.
#include "platform/services/service_manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/packet/packet_driver.h"
#include "platform/services/local_endpoint.h"
#include "tests/support/netns.h"
#include "tests/support/pppoe_lab.h"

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

// The process that serves a service of this scope in the calling thread's namespace, found as
// the other end of a connection to its control endpoint; 0 when none.
pid_t ServiceProcess(const std::string& scope, const char* name) {
    const int fd = pf::ConnectToEndpoint(pf::ServiceControlEndpoint(scope, name));
    if (fd < 0) return 0;
    ucred cred{};
    socklen_t size = sizeof cred;
    const pid_t pid = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 ? cred.pid : 0;
    close(fd);
    return pid;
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
        const pid_t pid = ServiceProcess(pf::ServiceScope(), "QEVPKTDE");
        ASSERT_GT(pid, 0);
        kill(pid, SIGKILL);
        EXPECT_TRUE(WaitForState(*manager, "QEVPKTDE", pf::ServiceState::Stopped, 5000));
        EXPECT_EQ(manager->Start("QEVPKTDE"), 0) << "nothing is left that blocks a new start";
        EXPECT_EQ(manager->Stop("QEVPKTDE"), 0);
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
