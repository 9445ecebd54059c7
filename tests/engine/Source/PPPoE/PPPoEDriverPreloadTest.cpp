// The engine's start-up loads the packet driver early (its helper starts long before the
// wizard's ping), and whatever ends the wizard's use of it ends that helper again.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "PPPoE/PPPoEDriverPreload.h"
#include "PingLAC.h"
#include "mivoryDrivers.h"
#include "oxaBoxDorvPppoe.h"
#include "oxaCore.h"
#include "platform/services/service_manager.h"
#include "tests/support/pppoe_lab.h"

namespace {

// A descriptor that reports the process's end.
int ProcessEnd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool Ended(int process, int timeoutMs) {
    pollfd p{process, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) == 1;
}

class PPPoEDriverPreloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!lab.Problem().empty()) GTEST_SKIP() << lab.Problem();
        ASSERT_NE(OXABoxDorvPppoe::ClassPropertyTable(), nullptr);
        ASSERT_TRUE(lab.AddLink("cl0", "ac0"));
        ASSERT_EQ(OXACore::GetUseCount(), 0u);
    }
    mivtest::PrivateRuntime runtime;
    mivtest::PppoeLab lab;
};

TEST_F(PPPoEDriverPreloadTest, TheStartUpStartsTheHelperAndWhatEndsTheWizardEndsIt) {
    struct Case {
        const char* what;
        std::function<void(int helperEnd)> end;  // what the wizard does when it ends, after the start-up
    };
    const Case cases[] = {
        {"the engine's shut-down", [](int) { OxaMivoryShutdown(); }},
        {"the removal of the driver's service (before the shut-down)",
         [](int helperEnd) {
             int error = 0;
             auto manager = pf::ServiceManager::Open(&error);
             EXPECT_TRUE(manager) << error;
             if (manager) {
                 EXPECT_EQ(manager->Delete("QEVPKTDE"), 0);
             }
             EXPECT_TRUE(Ended(helperEnd, 10000)) << "ended by the removal alone";
             OxaMivoryShutdown();
         }},
        {"a ping, then the shut-down",
         [](int) {
             _s_Result_PINGLAC record{};
             EXPECT_EQ(OxaMivoryPingLAC(&record), 0);
             OxaMivoryShutdown();
         }},
    };
    mivtest::FakeAc ac(lab.Ac(), "ac0", mivtest::FakeAcScript{});
    ASSERT_TRUE(ac.Ok());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(lab.RunInClient([&] {
            OxaMivoryStartup();
            ASSERT_TRUE(PPPoEAwaitPreloadedDriver()) << "the start-up loads the driver";
            const pid_t helper = mivtest::ServiceProcess("QEVPKTDE");
            ASSERT_GT(helper, 0) << "its helper runs before any ping";
            const int end = ProcessEnd(helper);
            ASSERT_GE(end, 0);
            c.end(end);
            EXPECT_TRUE(Ended(end, 10000)) << "the helper ends with the wizard's use of it";
            ::close(end);
        }));
        EXPECT_EQ(OXACore::GetUseCount(), 0u);
    }
}

}  // namespace
