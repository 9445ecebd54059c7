// One connect-mode session on the machine at a time: two processes contend for the session
// mutex "QEVPPPoEMutex" and read the state word "Fendrel". The other process is this test
// program again, running the child role below.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "PPPoE/PPPoESession.h"
#include "tests/support/pppoe_lab.h"

namespace {

using mivtest::FakeAc;
using mivtest::FakeAcScript;

// The child: starts a connect-mode session, reports how it went, and holds it until the parent
// closes its input or kills it.
TEST(PPPoEMutexChild, DISABLED_HoldConnectSession) {
    CPPPoESession session(0);
    std::printf("\nCHILD constructed result=%08x\n", session.GetLastResult());
    std::fflush(stdout);
    const bool started = session.IsInitialised() && session.StartSession();
    std::printf("\nCHILD started=%d state=%d result=%08x\n", started ? 1 : 0, session.GetState(),
                session.GetLastResult());
    std::fflush(stdout);
    mivtest::WaitForParentToClose();
    session.StopSession();
}

class PPPoEMutexTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!lab.Problem().empty()) GTEST_SKIP() << lab.Problem();
        ASSERT_TRUE(lab.AddLink("cl0", "ac0"));
        ac = std::make_unique<FakeAc>(lab.Ac(), "ac0", FakeAcScript{});
        ASSERT_TRUE(ac->Ok());
    }
    void TearDown() override { mivtest::EndTestChild(child, &out, &in, true); }

    // Starts the child in the client namespace and waits for its line that contains `wanted`.
    void StartChild(const std::string& wanted, int timeoutMs) {
        ASSERT_TRUE(lab.RunInClient([&] {
            child = mivtest::SpawnTestChild("PPPoEMutexChild.DISABLED_HoldConnectSession", {}, &out, &in);
        }));
        ASSERT_GT(child, 0);
        std::string seen;
        ASSERT_TRUE(mivtest::WaitForOutput(out, wanted, timeoutMs, &seen)) << seen;
    }

    mivtest::PrivateRuntime runtime;
    mivtest::PppoeLab lab;
    std::unique_ptr<FakeAc> ac;
    pid_t child = 0;
    int out = -1;
    int in = -1;
};

TEST_F(PPPoEMutexTest, PingWhileAnotherProcessHasASessionSucceedsWithoutTheDriver) {
    StartChild("CHILD started=1 state=5", 20000);
    const int padis = ac->Count(0x8863, 0x09);
    ASSERT_TRUE(lab.RunInClient([&] {
        CPPPoESession ping(1);
        EXPECT_FALSE(ping.IsInitialised());
        EXPECT_EQ(ping.GetLastResult(), 0u) << "the concentrator answered the other session";
        const PPPoEMiscInfo info = *ping.GetMiscInfo();
        const PPPoEMiscInfo empty{};
        EXPECT_EQ(0, std::memcmp(&info, &empty, sizeof info)) << "an empty record with a result of 0";
        EXPECT_EQ(ping.GetAdapterTable(), nullptr);
    }));
    EXPECT_EQ(ac->Count(0x8863, 0x09), padis) << "the ping sent nothing";
}

TEST_F(PPPoEMutexTest, PingWhileAnotherProcessIsStillDiscoveringFails) {
    FakeAcScript silent;
    silent.answerPadi = false;
    ac->SetScript(silent);
    StartChild("CHILD constructed result=00000000", 20000);
    ASSERT_TRUE(ac->WaitFor(0x8863, 0x09, 1, 10000));  // the child is waiting for an offer
    ASSERT_TRUE(lab.RunInClient([&] {
        CPPPoESession ping(1);
        EXPECT_FALSE(ping.IsInitialised());
        EXPECT_EQ(ping.GetLastResult(), OXAResult_PPPoESessionAlreadyActive);
    }));
}

TEST_F(PPPoEMutexTest, AHolderKilledOutrightBlocksNothing) {
    StartChild("CHILD started=1 state=5", 20000);
    mivtest::EndTestChild(child, &out, &in, true);
    child = 0;
    ASSERT_TRUE(lab.RunInClient([&] {
        const std::int64_t before = mivtest::NowMs();
        CPPPoESession session(0);
        EXPECT_TRUE(session.IsInitialised()) << std::hex << session.GetLastResult();
        EXPECT_LT(mivtest::NowMs() - before, 10000) << "the abandoned mutex is obtained at once";
        EXPECT_TRUE(session.StartSession()) << std::hex << session.GetLastResult();
        session.StopSession();

        // And with every holder gone, a ping finds no mutex of anyone else.
        CPPPoESession ping(1);
        EXPECT_TRUE(ping.IsInitialised()) << std::hex << ping.GetLastResult();
    }));
}

TEST_F(PPPoEMutexTest, SecondConnectWaitsForTheMutexThenGivesUp) {
    StartChild("CHILD started=1 state=5", 20000);
    ASSERT_TRUE(lab.RunInClient([&] {
        const std::int64_t before = mivtest::NowMs();
        CPPPoESession session(0);
        const std::int64_t waited = mivtest::NowMs() - before;
        EXPECT_FALSE(session.IsInitialised());
        EXPECT_EQ(session.GetLastResult(), OXAResult_PPPoESessionAlreadyActive);
        EXPECT_GE(waited, 28000) << "it waited for the mutex";
    }));
}

TEST_F(PPPoEMutexTest, ASessionThatEndsLetsTheWaitingOneIn) {
    StartChild("CHILD started=1 state=5", 20000);
    ASSERT_TRUE(lab.RunInClient([&] {
        std::thread closer([&] {
            usleep(1000 * 1000);
            mivtest::EndTestChild(child, &out, &in, false);  // it stops its session and ends
        });
        CPPPoESession session(0);
        closer.join();
        EXPECT_TRUE(session.IsInitialised()) << std::hex << session.GetLastResult();
    }));
    child = 0;
}

}  // namespace
