// Where the debugger output goes, and that no line reaches another user.
#include "platform/debug/debug_output.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/other_user.h"
#include "tests/support/temp_folders.h"

namespace {

// Binds a datagram socket at the path, as a viewer does; -1 on failure.
int BindViewer(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof address.sun_path) return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// What has arrived so far. A datagram to a local socket is queued before sendto returns, so
// every line sent before this call is there.
std::vector<std::string> Arrived(int fd) {
    std::vector<std::string> lines;
    char buffer[1024];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0) break;
        lines.emplace_back(buffer, static_cast<std::size_t>(n));
    }
    return lines;
}

void Send(const std::string& text) { pf::DebugOutput(text.data(), text.size()); }

class DebugOutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_folders.Root().empty());
        for (const char* name : {"XDG_RUNTIME_DIR", "OXA_DEBUG_SOCKET"}) {
            const char* value = std::getenv(name);
            m_saved.emplace_back(name, value ? value : "\x01");
            ::unsetenv(name);
        }
        Reload();
    }
    void TearDown() override {
        for (const auto& [name, value] : m_saved) {
            if (value == "\x01")
                ::unsetenv(name.c_str());
            else
                ::setenv(name.c_str(), value.c_str(), 1);
        }
        Reload();
    }
    // The output reads its path from the environment again.
    static void Reload() { pf::SetDebugOutputSinkForTest(nullptr, nullptr); }

    mivtest::TempFolders m_folders{"miv-debugout", {{"MIV_PRIVATE_DIR", "private"}}, true};
    std::vector<std::pair<std::string, std::string>> m_saved;
};

TEST_F(DebugOutputTest, TheSocketLiesInAFolderOfTheUserOnly) {
    const std::string priv = m_folders.Path("private");
    EXPECT_EQ(pf::DebugOutputSocketPath(), priv + "/oxa-debug.sock") << "without XDG_RUNTIME_DIR";

    const std::string runtime = m_folders.Path("run");
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    EXPECT_EQ(pf::DebugOutputSocketPath(), runtime + "/oxa-debug.sock");
    ASSERT_EQ(::chmod(runtime.c_str(), 01777), 0);
    EXPECT_EQ(pf::DebugOutputSocketPath(), priv + "/oxa-debug.sock") << "a run-time folder others may write to";
    ASSERT_EQ(::chmod(runtime.c_str(), 0700), 0);
    ASSERT_EQ(::chown(runtime.c_str(), mivtest::kOtherUid, mivtest::kOtherGid), ::geteuid() == 0 ? 0 : -1);
    if (::geteuid() == 0) {
        EXPECT_EQ(pf::DebugOutputSocketPath(), priv + "/oxa-debug.sock") << "another user's";
    }

    // The viewer in the private folder gets the lines (without a run-time folder: an ordinary
    // user cannot give the one above away, so it would still be the user's own).
    ::unsetenv("XDG_RUNTIME_DIR");
    Reload();
    const int viewer = BindViewer(priv + "/oxa-debug.sock");
    ASSERT_GE(viewer, 0);
    Send("one");
    Send("two");
    EXPECT_EQ(Arrived(viewer), (std::vector<std::string>{"one", "two"}));
    ::close(viewer);
}

TEST_F(DebugOutputTest, AnotherUserInAFolderAllMayWriteToGetsNoLine) {
    std::string why;
    if (!mivtest::CanRunAsOtherUser(&why)) GTEST_SKIP() << why;
    const std::string shared = m_folders.Path("shared");
    ASSERT_TRUE(mivtest::MakeSharedFolder(m_folders.Root(), shared));
    const std::string path = shared + "/oxa-debug.sock";
    ::setenv("OXA_DEBUG_SOCKET", path.c_str(), 1);
    Reload();

    // The user's own viewer there first, then it goes and the other user takes its place.
    const int own = BindViewer(path);
    ASSERT_GE(own, 0);
    Send("while the user's viewer is there");
    EXPECT_TRUE(Arrived(own).empty()) << "a folder that everyone may write to is never used";
    ::close(own);
    ASSERT_EQ(::unlink(path.c_str()), 0);

    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        ::close(done[1]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(mivtest::kOtherGid) != 0 || ::setuid(mivtest::kOtherUid) != 0)
            ::_exit(90);
        const int fd = BindViewer(path);
        if (fd < 0 || ::write(ready[1], "r", 1) != 1) ::_exit(91);
        char byte;
        if (::read(done[0], &byte, 1) != 1) ::_exit(92);
        ::_exit(static_cast<int>(std::min<std::size_t>(Arrived(fd).size(), 80)));
    }
    ::close(ready[1]);
    ::close(done[0]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    for (int i = 0; i < 41; ++i) Send("line " + std::to_string(i));
    ASSERT_EQ(::write(done[1], "d", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(ready[0]);
    ::close(done[1]);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "lines the other user received";
}

TEST_F(DebugOutputTest, TheSocketIsLookedAtBeforeEveryLine) {
    const std::string priv = m_folders.Path("private");
    const std::string path = priv + "/oxa-debug.sock";
    const int viewer = BindViewer(path);
    ASSERT_GE(viewer, 0);
    Send("one");
    if (::geteuid() == 0) {
        // The socket no longer the user's (only root can do this here): the next line is held back.
        ASSERT_EQ(::chown(path.c_str(), mivtest::kOtherUid, mivtest::kOtherGid), 0);
        Send("two");
        ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
    }
    // A folder that others may now write to is not used either.
    ASSERT_EQ(::chmod(priv.c_str(), 0777), 0);
    Send("three");
    ASSERT_EQ(::chmod(priv.c_str(), 0700), 0);
    Send("four");
    EXPECT_EQ(Arrived(viewer), (std::vector<std::string>{"one", "four"}));
    ::close(viewer);
}

}  // namespace
