// OxaIsServiceRunning on the service manager.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "oxaPlatform.h"
#include "platform/packet/packet_driver.h"
#include "platform/services/service_manager.h"
#include "tests/support/log_capture.h"
#include "tests/support/netns.h"
#include "tests/support/pppoe_lab.h"

namespace {

// Searched for as a substring of the captured output, so the service name inside it must match the
// one the test asks about.
constexpr char kDenied[] = "WARNING: Access to service manager denied.  Assuming 'QEVPKTDE' service is open.";

// GoogleTest builds a new fixture for each test, so every test gets its own PrivateRuntime.
class OxaServiceQueryTest : public ::testing::Test {
protected:
    mivtest::PrivateRuntime runtime;
};

TEST_F(OxaServiceQueryTest, AnEmptyNameIsNotRunningAndTheManagerIsNotAsked) {
    // A manager that would be refused: nothing is logged, so it was not opened.
    const std::string open = runtime.Folder() + "/open";
    ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
    // mkdir is subject to the umask, which would turn 0777 into 0755 under 022; chmod sets the
    // full mode regardless.
    chmod(open.c_str(), 0777);
    setenv("OXA_SERVICES_DIR", open.c_str(), 1);
    mivtest::LogCapture log;
    EXPECT_FALSE(OxaIsServiceRunning(""));
    EXPECT_FALSE(OxaIsServiceRunning(nullptr));
    EXPECT_EQ(log.Stdout(), "");
}

TEST_F(OxaServiceQueryTest, ARefusedManagerCountsAsRunning) {
    const std::string open = runtime.Folder() + "/open";
    ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
    chmod(open.c_str(), 0777);
    setenv("OXA_SERVICES_DIR", open.c_str(), 1);
    mivtest::LogCapture log;
    // The result alone would not tell a refusal from a service that really runs, so the warning is
    // checked as well.
    EXPECT_TRUE(OxaIsServiceRunning("QEVPKTDE"));
    EXPECT_NE(log.Stdout().find(kDenied), std::string::npos) << log.Stdout();
}

TEST_F(OxaServiceQueryTest, ReportsWhetherTheServiceRuns) {
    EXPECT_FALSE(OxaIsServiceRunning("QEVPKTDE")) << "not registered";
    int error = 0;
    auto manager = pf::ServiceManager::Open(&error);
    ASSERT_TRUE(manager);
    ASSERT_EQ(manager->Create("QEVPKTDE", "QEVPKTDE", (pf::ProgramDirectory() + pf::kPacketDriverProgram).c_str()), 0);
    EXPECT_FALSE(OxaIsServiceRunning("QEVPKTDE")) << "registered, not started";
    std::string why;
    // The skip comes after the two checks that need no privileges, so those still run without root
    // or namespaces.
    if (!mivtest::CanMakeNetNamespaces(&why) || geteuid() != 0) GTEST_SKIP() << "cannot run the helper: " << why;
    mivtest::NetNamespace ns;
    ASSERT_TRUE(ns.Ok());
    // A failed ASSERT inside the lambda leaves only the lambda, so when Start fails the query and
    // Stop are passed over. Stop runs here, before ns is destroyed at the end of the test.
    ASSERT_TRUE(ns.RunInThread([&] {
        ASSERT_EQ(manager->Start("QEVPKTDE"), 0);
        EXPECT_TRUE(OxaIsServiceRunning("QEVPKTDE"));
        EXPECT_EQ(manager->Stop("QEVPKTDE"), 0);
    }));
}

}  // namespace
