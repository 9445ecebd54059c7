// The connection service's presence names while a second local user has bound, first, every
// name under which they could once be reached: the user's daemon starts, its client connects,
// the diagnostics stay off and the page's checks see nothing held.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "conninfo/ConChecks.h"
#include "conninfo/Zur/Daemon/Win32/zurIPCProtocolWin32.h"
#include "conninfo/Zur/Source/Core/Win32/zurUtilsWin32.h"
#include "conninfo/Zur/Source/Core/zurDiag.h"
#include "platform/ipc/shared_objects.h"
#include "tests/support/name_squatter.h"
#include "tests/support/other_user.h"
#include "tests/support/zur_fixture.h"

namespace {

const std::vector<std::string> kNames = {
    "Global\\VekZurd",        "Global\\VEK Real-Time Diag", "Global\\_VEK_OnlineMutex",
    "Global\\_VEK_AppMutex",  "Global\\_VEKT_AppMutex",     "Global\\_Pym_AppMutex",
};

// The abstract name made of the uid and a hash of the object folder's path.
std::string GuessableName(const std::string& name) {
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "vek-zur/%u/%016llx/", static_cast<unsigned>(geteuid()),
                  mivtest::Fnv1a64(pf::ipc::ObjectFolder(), 1469598103934665603ull));
    return prefix + pf::ipc::ObjectFileName(name);
}

TEST(OtherUserNames, TheUsersServiceWorksWhileAnotherUserBoundEveryGuessableName) {
    std::string why;
    if (!mivtest::CanRunAsOtherUser(&why)) GTEST_SKIP() << why;
    ZURResetDataPathsForTest();
    ZURIPCResetLaunchStateForTest();
    ZURIPCSetPollPauseForTest(20);
    {
        mivtest::ZurWorld world("{}");
        std::vector<std::string> guessable;
        for (const std::string& name : kNames) guessable.push_back(GuessableName(name));
        mivtest::AbstractNameSquatter squatter(guessable, SOCK_STREAM);
        ASSERT_EQ(squatter.Held(), static_cast<int>(kNames.size()));

        ZURDiagCheckRealTime();
        EXPECT_EQ(ZURDiagGetRealTime(), 0u);
        int opened = -1, variant = -1;
        EXPECT_FALSE(IsVekOnline(&opened));
        EXPECT_EQ(opened, 0);
        EXPECT_FALSE(IsVekClientRunning(&opened, &variant));
        EXPECT_FALSE(IsPymRunning(&opened));
        EXPECT_FALSE(ZURIPCProtocol::DaemonIsRunning());

        ASSERT_TRUE(world.StartDaemon());
        EXPECT_TRUE(ZURIPCProtocol::DaemonIsRunning());
        ZURIPCProtocol protocol;
        EXPECT_EQ(protocol.Open(nullptr, 0, 0), 0u);
        EXPECT_EQ(protocol.Close(), 0u);
        ZURDiagCheckRealTime();
        EXPECT_EQ(ZURDiagGetRealTime(), 0u);
    }
    ZURDiagSetRealTime(0);
    ZURIPCSetPollPauseForTest(0);
    ZURResetDataPathsForTest();
}

}  // namespace
