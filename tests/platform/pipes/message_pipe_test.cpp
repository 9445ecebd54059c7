/*
 * Drives the message pipe server and client against each other over real local sockets, with the
 * socket files in a temporary folder that the fixture creates and publishes through MIV_PIPE_DIR.
 * The usual order is Listen, Connect, Accept, then reads and writes; Connect may succeed before
 * Accept runs, because the connection waits in the listening socket's queue, so several tests need
 * no second thread. Failures are checked by exact Status, which separates a missing server, a
 * refused peer, an unacceptable folder and a hang-up. The last test checks the policy alone, on
 * hand-made credentials.
 */
#include "platform/pipes/message_pipe.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_folders.h"

namespace fs = std::filesystem;
using pf::pipes::Connection;
using pf::pipes::PeerCredentials;
using pf::pipes::PeerPolicy;
using pf::pipes::Server;
using pf::pipes::Status;

namespace {

// Serves as both a user id and a group id. The tests using it as a stranger rely on the test
// process not running under this id.
constexpr uid_t kNobody = 65534;

class MessagePipeTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/miv-pipes-XXXXXX";
        // mkdtemp writes the final name into the array, so the pattern must be writable. It
        // creates the folder with mode 0700, which the pipe code's folder check accepts.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_folder = pattern;
        ::setenv("MIV_PIPE_DIR", m_folder.c_str(), 1);
    }
    void TearDown() override {
        // The error_code overload does not throw, so a failed removal cannot end the test run from
        // the teardown.
        std::error_code ignored;
        fs::remove_all(m_folder, ignored);
    }
    mivtest::SavedEnvironment m_savedEnv{"MIV_PIPE_DIR"};
    fs::path m_folder;
};

TEST_F(MessagePipeTest, MessagesKeepTheirBoundaries) {
    Server server;
    ASSERT_EQ(Server::Listen("Test Pipe", PeerPolicy::RootOrSelf(), &server), Status::Ok);
    std::thread echo([&] {
        Connection client;
        ASSERT_EQ(server.Accept(5000, &client), Status::Ok);
        // Both ends live in this process, so the peer's credentials must be our own.
        EXPECT_EQ(client.Peer().uid, ::geteuid());
        EXPECT_EQ(client.Peer().pid, ::getpid());
        // Must hold the longest echoed message, 1500 bytes. A shorter buffer would give MoreData,
        // which ends the loop just as a hang-up does.
        char buffer[2000];
        std::size_t size = 0;
        while (client.Read(buffer, sizeof buffer, &size, 5000) == Status::Ok) {
            ASSERT_EQ(client.Write(buffer, size), Status::Ok);
        }
    });

    Connection connection;
    ASSERT_EQ(Connection::Connect("Test Pipe", 1000, PeerPolicy::RootOrSelf(), &connection), Status::Ok);
    EXPECT_EQ(connection.Peer().uid, ::geteuid());
    // Three messages written back to back are read back as three.
    const std::vector<std::string> messages = {"one", std::string(1500, 'x'), "3"};
    // All three are written before the first reply is read, so sizes 1, 1500 and 1 must survive
    // queueing without being merged.
    for (const std::string& m : messages) ASSERT_EQ(connection.Write(m.data(), m.size()), Status::Ok);
    for (const std::string& m : messages) {
        char buffer[2000];
        std::size_t size = 0;
        ASSERT_EQ(connection.Read(buffer, sizeof buffer, &size, 5000), Status::Ok);
        EXPECT_EQ(std::string(buffer, size), m);
    }
    // A message longer than the buffer: its first bytes, and the rest is gone.
    const std::string longer(1200, 'L');
    ASSERT_EQ(connection.Write(longer.data(), longer.size()), Status::Ok);
    ASSERT_EQ(connection.Write("next", 4), Status::Ok);
    char small[1000];
    std::size_t size = 0;
    // Of the 1200 bytes, 1000 are stored and 200 dropped. The size reports what was stored, and
    // the following read starts at "next", not at the leftover bytes.
    EXPECT_EQ(connection.Read(small, sizeof small, &size, 5000), Status::MoreData);
    EXPECT_EQ(size, sizeof small);
    ASSERT_EQ(connection.Read(small, sizeof small, &size, 5000), Status::Ok);
    EXPECT_EQ(std::string(small, size), "next");
    // Nothing waiting: the read times out.
    EXPECT_EQ(connection.Read(small, sizeof small, &size, 50), Status::Timeout);
    EXPECT_EQ(connection.Write("", 0), Status::Failed) << "no empty messages";
    // Closing makes the echo thread's pending Read return something other than Ok, which ends its
    // loop. It has to come before the join, which would otherwise wait for that read's timeout.
    connection.Close();
    echo.join();
}

TEST_F(MessagePipeTest, AHangUpEndsReading) {
    Server server;
    ASSERT_EQ(Server::Listen("hangup", PeerPolicy::RootOrSelf(), &server), Status::Ok);
    Connection connection;
    ASSERT_EQ(Connection::Connect("hangup", 1000, PeerPolicy::RootOrSelf(), &connection), Status::Ok);
    Connection accepted;
    ASSERT_EQ(server.Accept(5000, &accepted), Status::Ok);
    ASSERT_EQ(accepted.Write("bye", 3), Status::Ok);
    accepted.Close();
    char buffer[16];
    std::size_t size = 0;
    // The message sent before the hang-up is still delivered; Closed appears only once the queue
    // is drained. The later write must report Closed too, rather than raise a SIGPIPE that would
    // kill the process.
    ASSERT_EQ(connection.Read(buffer, sizeof buffer, &size, 5000), Status::Ok);
    EXPECT_EQ(connection.Read(buffer, sizeof buffer, &size, 5000), Status::Closed);
    EXPECT_EQ(connection.Write("x", 1), Status::Closed);
}

TEST_F(MessagePipeTest, NoServerMeansNotFoundAtOnce) {
    Connection connection;
    EXPECT_EQ(Connection::Connect("nobody listens", 1000, PeerPolicy::RootOrSelf(), &connection), Status::NotFound);
    // A socket file left by a server that died is no server either, and a new one replaces it.
    {
        Server first;
        ASSERT_EQ(Server::Listen("again", PeerPolicy::RootOrSelf(), &first), Status::Ok);
        Server second;
        // Names are lowercased, so "AGAIN" and "again" mean the same file, and the first server is
        // still listening on it.
        EXPECT_EQ(Server::Listen("AGAIN", PeerPolicy::RootOrSelf(), &second), Status::InUse);
    }
    {
        // Leave a socket file behind, as a crash would.
        const std::string path = pf::pipes::PipePath("again");
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        // bind creates the file and close does not unlink it, so the path stays behind with no
        // socket listening.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
        ASSERT_TRUE(fs::exists(path));
        EXPECT_EQ(Connection::Connect("again", 1000, PeerPolicy::RootOrSelf(), &connection), Status::NotFound);
        // Lives until the end of this block; its destruction is what leaves the folder empty for
        // the check below.
        Server third;
        EXPECT_EQ(Server::Listen("again", PeerPolicy::RootOrSelf(), &third), Status::Ok);
        EXPECT_EQ(Connection::Connect("again", 1000, PeerPolicy::RootOrSelf(), &connection), Status::Ok);
        connection.Close();
    }
    // Closing a server removes its file.
    EXPECT_TRUE(fs::is_empty(m_folder));
}

TEST_F(MessagePipeTest, PipeNamesBecomeOneFileInTheFolder) {
    struct Case {
        std::string name;
        std::string file;
    };
    // The pipe prefix is dropped, letters are lowercased and a leading dot is escaped while later
    // dots stay: ".." becomes "%2e.". With slashes escaped as well, no name can climb out of the
    // folder. The name with a zero byte needs its explicit length of 8, or the string would end
    // after "nul".
    const std::vector<Case> cases = {
        {"OXA Remote Routing Pipe", "oxa%20remote%20routing%20pipe"},
        {"\\\\.\\pipe\\OXA Remote Routing Pipe", "oxa%20remote%20routing%20pipe"},
        {"../../etc/passwd", "%2e.%2f..%2fetc%2fpasswd"},
        {"..", "%2e."},
        {"a\\b", "a%5cb"},
        {std::string("nul\0byte", 8), "nul%00byte"},
        {"ok_name-1.2", "ok_name-1.2"},
    };
    for (const Case& c : cases) EXPECT_EQ(pf::pipes::PipePath(c.name), m_folder.string() + "/" + c.file) << c.name;
    EXPECT_EQ(pf::pipes::PipePath(""), "");
    EXPECT_EQ(pf::pipes::PipePath("\\\\.\\pipe\\"), "");
    EXPECT_EQ(pf::pipes::PipePath(std::string(200, 'p')), "") << "too long for a socket address";
}

TEST_F(MessagePipeTest, AFolderOthersMayChangeIsNotUsed) {
    Server server;
    // The server listens before the folder's mode changes, so the refusals below come from the
    // folder and not from a missing server.
    ASSERT_EQ(Server::Listen("guarded", PeerPolicy::RootOrSelf(), &server), Status::Ok);
    Connection connection;
    ASSERT_EQ(::chmod(m_folder.c_str(), 0777), 0);
    EXPECT_EQ(Connection::Connect("guarded", 1000, PeerPolicy::RootOrSelf(), &connection), Status::UnsafeFolder);
    Server other;
    EXPECT_EQ(Server::Listen("other", PeerPolicy::RootOrSelf(), &other), Status::UnsafeFolder);
    ASSERT_EQ(::chmod(m_folder.c_str(), 0700), 0);
    if (::geteuid() == 0) {
        // A folder of another user: that user could put any server there.
        ASSERT_EQ(::chown(m_folder.c_str(), kNobody, kNobody), 0);
        EXPECT_EQ(Connection::Connect("guarded", 1000, PeerPolicy::RootOrSelf(), &connection), Status::UnsafeFolder);
        ASSERT_EQ(::chown(m_folder.c_str(), 0, 0), 0);
    }
    // With mode and owner restored, the same server is reachable again.
    EXPECT_EQ(Connection::Connect("guarded", 1000, PeerPolicy::RootOrSelf(), &connection), Status::Ok);
}

TEST_F(MessagePipeTest, AClientRefusesAServerItsPolicyDoesNotAdmit) {
    Server server;
    // The server admits everyone, so a Refused result can only stem from the client's own policy.
    ASSERT_EQ(Server::Listen("policy", PeerPolicy::Anyone(), &server), Status::Ok);
    Connection connection;
    PeerPolicy onlyNobody;
    onlyNobody.AllowUser(kNobody);
    EXPECT_EQ(Connection::Connect("policy", 1000, onlyNobody, &connection), Status::Refused);
    EXPECT_FALSE(connection.IsOpen());
    PeerPolicy byGroup;
    byGroup.AllowGroup(::getegid());
    EXPECT_EQ(Connection::Connect("policy", 1000, byGroup, &connection), Status::Ok);
}

TEST_F(MessagePipeTest, AServerRefusesAClientOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    // The other user must be able to pass through the folder, which mode 0700 would prevent. Mode
    // 0755 still gives others no write permission, so the folder check passes.
    ASSERT_EQ(::chmod(m_folder.c_str(), 0755), 0);
    Server server;
    ASSERT_EQ(Server::Listen("root only", PeerPolicy::RootOrSelf(), &server), Status::Ok);
    // Forking after Listen ensures that the child finds a server. The child leaves through _exit,
    // so it runs neither destructors nor the fixture's teardown, and codes 10, 11 and 12 tell
    // which step failed.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The group goes first: after setuid the process no longer has the right to change it.
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(10);
        Connection connection;
        // The client itself accepts a root server.
        if (Connection::Connect("root only", 1000, PeerPolicy::RootOrSelf(), &connection) != Status::Ok) ::_exit(11);
        char buffer[8];
        std::size_t size = 0;
        ::_exit(connection.Read(buffer, sizeof buffer, &size, 5000) == Status::Closed ? 0 : 12);
    }
    Connection accepted;
    PeerCredentials refused;
    // The refused peer's credentials are still reported, while the connection stays closed. The
    // child sees this as Closed on its read, although its Connect had succeeded.
    EXPECT_EQ(server.Accept(5000, &accepted, &refused), Status::Refused);
    EXPECT_FALSE(accepted.IsOpen());
    EXPECT_EQ(refused.uid, kNobody);
    EXPECT_EQ(refused.pid, pid);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(PeerPolicyTest, UsersAndGroupsAreAdmittedByTheList) {
    PeerCredentials peer;
    peer.uid = 1000;
    peer.gid = 1000;
    // Group 27 appears only in this list and not as the main gid, so admitting it proves that the
    // list is searched.
    peer.groups = {27, 1000};
    // A policy with no entries admits nobody.
    EXPECT_FALSE(PeerPolicy().Admits(peer));
    EXPECT_TRUE(PeerPolicy::Anyone().Admits(peer));
    EXPECT_TRUE(PeerPolicy().AllowUser(1000).Admits(peer));
    EXPECT_TRUE(PeerPolicy().AllowGroup(27).Admits(peer)) << "a supplementary group counts";
    EXPECT_FALSE(PeerPolicy().AllowGroup(28).AllowUser(0).Admits(peer));
    // Root is admitted whoever runs the test, whereas user 1000 would depend on the current user.
    peer.uid = 0;
    EXPECT_TRUE(PeerPolicy::RootOrSelf().Admits(peer));
}

}  // namespace
