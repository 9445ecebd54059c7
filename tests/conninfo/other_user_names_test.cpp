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

TEST(OtherUserNames, TheUsersServiceWorksWhileAnotherUserBoundEveryGuessableName) {
    std::string why;
    if (!mivtest::CanRunAsOtherUser(&why)) GTEST_SKIP() << why;
    ZURResetDataPathsForTest();
    ZURIPCResetLaunchStateForTest();
    ZURIPCSetPollPauseForTest(20);
    {
        mivtest::ZurWorld world("{}");
        const auto& names = mivtest::ServicePresenceNames();
        mivtest::AbstractNameSquatter squatter(mivtest::GuessablePresenceNames(), SOCK_STREAM);
        ASSERT_EQ(squatter.Held(), static_cast<int>(names.size()));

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
