// The engine's start-up loads the packet driver early (its helper starts long before the
// wizard's ping), and whatever ends the wizard's use of it ends that helper again.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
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

// The wizard, as far as the packet driver goes: its start-up, then a ping that the parent's
// silent concentrator keeps waiting for offers, until the parent kills it.
TEST(PPPoEDriverPreloadChild, DISABLED_StartUpThenPing) {
    OxaMivoryStartup();
    const bool loaded = PPPoEAwaitPreloadedDriver();
    std::printf("\nCHILD loaded=%d helper=%d;\n", loaded ? 1 : 0, static_cast<int>(mivtest::ServiceProcess("QEVPKTDE")));
    std::fflush(stdout);
    _s_Result_PINGLAC record{};
    OxaMivoryPingLAC(&record);
    std::printf("\nCHILD the ping ended;\n");
    std::fflush(stdout);
    mivtest::WaitForParentToClose();
    OxaMivoryShutdown();
}

// A wizard killed outright in the middle of a ping leaves no helper behind that holds the right
// to raw frames: it ends within moments, and the next wizard's start-up starts a new one at
// once, whose ping works.
TEST_F(PPPoEDriverPreloadTest, AWizardKilledDuringAPingLeavesNoHelperBehind) {
    mivtest::FakeAcScript silent;
    silent.answerPadi = false;
    mivtest::FakeAc ac(lab.Ac(), "ac0", silent);
    ASSERT_TRUE(ac.Ok());
    pid_t child = 0;
    int out = -1, in = -1;
    ASSERT_TRUE(lab.RunInClient(
        [&] { child = mivtest::SpawnTestChild("PPPoEDriverPreloadChild.DISABLED_StartUpThenPing", {}, &out, &in); }));
    ASSERT_GT(child, 0);
    std::string seen;
    const bool reported = mivtest::WaitForOutput(out, ";\n", 30000, &seen);
    int loaded = 0, helper = 0;
    const std::size_t at = seen.find("CHILD loaded=");
    if (at != std::string::npos) std::sscanf(seen.c_str() + at, "CHILD loaded=%d helper=%d;", &loaded, &helper);
    int helperEnd = -1;
    if (reported && loaded == 1 && helper > 0) {
        helperEnd = ProcessEnd(helper);
        // The ping is under way: its adapter is open and its first PADI is out.
        EXPECT_TRUE(ac.WaitFor(0x8863, 0x09, 1, 30000));
    }
    mivtest::EndTestChild(child, &out, &in, true);
    ASSERT_TRUE(reported && loaded == 1 && helper > 0) << seen;
    ASSERT_GE(helperEnd, 0);
    // Well above the moment it waits for a program that comes back.
    EXPECT_TRUE(Ended(helperEnd, 10000)) << "the helper ends with the wizard";
    ::close(helperEnd);

    mivtest::FakeAcScript answering;
    ac.SetScript(answering);
    ASSERT_TRUE(lab.RunInClient([&] {
        OxaMivoryStartup();
        EXPECT_TRUE(PPPoEAwaitPreloadedDriver()) << "the next start-up loads the driver";
        const pid_t again = mivtest::ServiceProcess("QEVPKTDE");
        EXPECT_GT(again, 0);
        EXPECT_NE(again, helper) << "a new helper";
        _s_Result_PINGLAC record{};
        EXPECT_EQ(OxaMivoryPingLAC(&record), 0) << "and its ping works";
        const int end = again > 0 ? ProcessEnd(again) : -1;
        OxaMivoryShutdown();
        EXPECT_TRUE(end >= 0 && Ended(end, 10000));
        if (end >= 0) ::close(end);
    }));
    EXPECT_EQ(OXACore::GetUseCount(), 0u);
}

}  // namespace
