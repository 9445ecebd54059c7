// Presence names as a second local user meets them: one who binds names first, and one whose
// socket is found where the user's presence name would be.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ipc/shared_objects.h"
#include "tests/support/name_squatter.h"
#include "tests/support/other_user.h"
#include "tests/support/temp_folders.h"

namespace {

using pf::ipc::PeerCredentials;
using pf::ipc::Presence;

class PresenceTest : public ::testing::Test {
protected:
    mivtest::TempFolders folders{"presence", {{"ZUR_IPC_DIR", "ipc"}}, true};
};

TEST_F(PresenceTest, NamesThatAnotherUserBoundFirstStayTheUsers) {
    std::string why;
    if (!mivtest::CanRunAsOtherUser(&why)) GTEST_SKIP() << why;
    const auto& names = mivtest::ServicePresenceNames();
    // Nor can that user hold the names where they are now.
    for (const std::string& name : names) {
        EXPECT_EQ(mivtest::RunAsOtherUser([&name] { return Presence::Hold(name) ? 1 : 0; }), 0) << name;
    }
    mivtest::AbstractNameSquatter squatter(mivtest::GuessablePresenceNames(), SOCK_STREAM);
    ASSERT_EQ(squatter.Held(), static_cast<int>(names.size()));
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(Presence::Probe(name));
        bool existed = true;
        auto held = Presence::Hold(name, &existed);
        ASSERT_TRUE(held);
        EXPECT_FALSE(existed);
        PeerCredentials peer;
        ASSERT_TRUE(Presence::Probe(name, &peer));
        EXPECT_EQ(peer.pid, getpid());
        EXPECT_EQ(peer.uid, geteuid());
    }
}

// A socket of another user where the name lies (only root can put it there, as a link to it)
// is nobody's presence for the user, and the user may hold the name all the same.
TEST_F(PresenceTest, AHolderOfAnotherUserIsNotCounted) {
    std::string why;
    if (!mivtest::CanRunAsOtherUser(&why)) GTEST_SKIP() << why;
    const std::string shared = folders.Root() + "/shared";
    ASSERT_TRUE(mivtest::MakeSharedFolder(folders.Root(), shared));
    const std::string theirs = shared + "/theirs.sock";
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        close(done[1]);
        if (setgroups(0, nullptr) != 0 || setresgid(mivtest::kOtherGid, mivtest::kOtherGid, mivtest::kOtherGid) != 0 ||
            setresuid(mivtest::kOtherUid, mivtest::kOtherUid, mivtest::kOtherUid) != 0)
            _exit(90);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", theirs.c_str());
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        const char ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && chmod(a.sun_path, 0777) == 0 &&
                        listen(fd, 16) == 0;
        (void)!write(ready[1], &ok, 1);
        char byte;
        (void)!read(done[0], &byte, 1);
        _exit(0);
    }
    close(ready[1]);
    close(done[0]);
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_TRUE(ok);
    // The file that stands for the presence name, seen while the user holds it.
    const std::string file = pf::ipc::ObjectFolder() + "/VekZurd.presence";
    {
        auto held = Presence::Hold("Global\\VekZurd");
        ASSERT_TRUE(held);
        struct stat st {};
        ASSERT_EQ(lstat(file.c_str(), &st), 0);
        ASSERT_TRUE(S_ISSOCK(st.st_mode));
    }
    ASSERT_EQ(link(theirs.c_str(), file.c_str()), 0) << std::strerror(errno);
    PeerCredentials peer;
    EXPECT_FALSE(Presence::Probe("Global\\VekZurd", &peer));
    EXPECT_EQ(peer.pid, 0);
    bool existed = true;
    auto mine = Presence::Hold("Global\\VekZurd", &existed);
    EXPECT_TRUE(mine);
    EXPECT_FALSE(existed);
    EXPECT_TRUE(Presence::Probe("Global\\VekZurd", &peer));
    EXPECT_EQ(peer.pid, getpid());
    close(done[1]);
    close(ready[0]);
    waitpid(pid, nullptr, 0);
}

// A holder that crashed leaves its socket file; the name is free, and the next holder takes it.
TEST_F(PresenceTest, AHolderThatCrashedLeavesTheNameFree) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        auto held = Presence::Hold("Global\\VekZurd");
        const char ok = held != nullptr;
        (void)!write(ready[1], &ok, 1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    ASSERT_TRUE(ok);
    PeerCredentials peer;
    ASSERT_TRUE(Presence::Probe("Global\\VekZurd", &peer));
    EXPECT_EQ(peer.pid, pid);
    bool existed = false;
    EXPECT_FALSE(Presence::Hold("Global\\VekZurd", &existed));
    EXPECT_TRUE(existed);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_FALSE(Presence::Probe("Global\\VekZurd"));
    auto mine = Presence::Hold("Global\\VekZurd", &existed);
    ASSERT_TRUE(mine);
    EXPECT_FALSE(existed);
    ASSERT_TRUE(Presence::Probe("Global\\VekZurd", &peer));
    EXPECT_EQ(peer.pid, getpid());
}

// Names of up to 200 characters, and names with characters a file name cannot hold as they are,
// are names of their own.
TEST_F(PresenceTest, LongAndOddNamesAreHeldApart) {
    const std::vector<std::string> names = {
        "Global\\" + std::string(200, 'a'), "Global\\" + std::string(199, 'a') + "b", "a%b", "a%25b",
        "VEK Real-Time Diag", "VEK Real-Time Diag.presence",
    };
    std::vector<std::unique_ptr<Presence>> held;
    for (const std::string& name : names) {
        SCOPED_TRACE(name.substr(0, 40));
        EXPECT_FALSE(Presence::Probe(name));
        bool existed = true;
        held.push_back(Presence::Hold(name, &existed));
        ASSERT_TRUE(held.back());
        EXPECT_FALSE(existed);
        EXPECT_TRUE(Presence::Probe(name));
    }
    EXPECT_FALSE(Presence::Hold("Global\\" + std::string(201, 'a')));
    held.clear();
    for (const std::string& name : names) EXPECT_FALSE(Presence::Probe(name)) << name.substr(0, 40);
}

}  // namespace
