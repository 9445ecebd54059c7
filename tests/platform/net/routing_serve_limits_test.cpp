// The routing service's serving loop against clients that try to hold it up: caps on
// connections, idle connections, replies that wait for their reader. The service runs in this
// process on a pipe folder of the test, over tables of its own.
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "platform/pipes/message_pipe.h"
#include "platform/routing/routing_protocol.h"
#include "platform/routing/routing_service.h"
#include "tests/support/other_user.h"
#include "tests/support/temp_folders.h"

using namespace pf::routing;

namespace {

// Tables of the test: one interface, and as many routes as asked for.
class FakeTables final : public RouteBackend {
public:
    explicit FakeTables(std::uint32_t routes) : m_routes(routes) {}
    int ListAddresses(std::vector<pf::net::Ipv4Address>* addresses) override {
        // The numbers are in network byte order as a little-endian machine stores them: 0x0500000A
        // is the bytes 10, 0, 0, 5.
        addresses->assign(1, pf::net::Ipv4Address{0x0500000A, 0x00FFFFFF, 2, "d0"});
        return 0;
    }
    int ListRoutes(std::vector<pf::net::Ipv4Route>* routes) override {
        routes->clear();
        // Route i has destination i, so a reader of the reply can tell from the entry itself
        // whether one was lost or came out of order.
        for (std::uint32_t i = 0; i < m_routes; ++i) routes->push_back({i, 0xFFFFFFFF, 0x0100000A, 2, i, 4});
        return 0;
    }
    int AddRoute(const pf::net::RouteChange&) override { return 0; }
    int DeleteRoute(std::uint32_t) override { return ESRCH; }

private:
    std::uint32_t m_routes;
};

// Lists the interfaces: the number of reply messages up to the end, 0 when the service hung up.
int ListInterfaces(pf::pipes::Connection& pipe) {
    const std::vector<std::uint8_t> request = EncodeRequest({kRequestListInterfaces});
    if (pipe.Write(request.data(), request.size(), 5000) != pf::pipes::Status::Ok) return 0;
    // count starts at 1 so that the end message is included: the single interface of FakeTables
    // plus the end gives 2, the value the tests expect from a served connection.
    for (int count = 1;; ++count) {
        std::uint8_t buffer[kReplyBufferSize];
        std::size_t size = 0;
        // A timeout gives 0 just like a closed connection, so a service that stays silent is not
        // taken for one that answered.
        if (pipe.Read(buffer, sizeof buffer, &size, 10000) != pf::pipes::Status::Ok) return 0;
        if (DecodeReply(buffer, size, false).kind == ReplyKind::End) return count;
    }
}

// Connections of another user, kept while the object lives: what each got for a list of the
// interfaces ('y' answered, 'n' hung up).
class OtherUsersConnections {
public:
    OtherUsersConnections(uid_t uid, int count) {
        int report[2];
        if (::pipe(report) != 0 || ::pipe(m_done) != 0) return;
        // The constructor returns once the child has reported, so a test can read Got at once
        // while the child still holds its connections.
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(report[0]);
            ::close(m_done[1]);
            // The groups go first and the user id last: once the process has given up root it may
            // no longer change its groups.
            if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(90);
            // All connections stay in this vector until the child exits, so earlier ones still
            // count against the limits when a later one is tried.
            std::vector<pf::pipes::Connection> held(static_cast<std::size_t>(count));
            std::string got;
            for (pf::pipes::Connection& pipe : held) {
                const bool connected = pf::pipes::Connection::Connect(kPipeName, 2000, pf::pipes::PeerPolicy::RootOrSelf(),
                                                                      &pipe) == pf::pipes::Status::Ok;
                // Being connected is not enough for 'y', since the service may accept a client and
                // then hang up; the list must also arrive complete.
                got += connected && ListInterfaces(pipe) == 2 ? 'y' : 'n';
            }
            got += '\n';
            if (::write(report[1], got.data(), got.size()) != static_cast<ssize_t>(got.size())) ::_exit(91);
            // The read below blocks until the destructor closes the parent's end of m_done, which
            // keeps the process and its connections alive that long.
            char byte;
            (void)!::read(m_done[0], &byte, 1);
            ::_exit(0);
        }
        ::close(report[1]);
        ::close(m_done[0]);
        char c;
        while (::read(report[0], &c, 1) == 1 && c != '\n') m_got += c;
        ::close(report[0]);
    }
    ~OtherUsersConnections() {
        // Closing comes before waitpid, since this is what lets the child leave its read. After
        // the wait its connections are gone and their slots can be freed.
        if (m_done[1] >= 0) ::close(m_done[1]);
        if (m_pid > 0) ::waitpid(m_pid, nullptr, 0);
    }
    const std::string& Got() const { return m_got; }

private:
    pid_t m_pid = -1;
    int m_done[2] = {-1, -1};
    std::string m_got;
};

class RoutingServeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Another user needs search permission on the root folder as well as on the pipe folder
        // inside it, so both modes are opened up.
        ASSERT_EQ(::chmod(m_folders.Root().c_str(), 0755), 0);
        ASSERT_EQ(::chmod(m_folders.Path("pipes").c_str(), 0755), 0);  // other users reach the pipe
    }
    void TearDown() override {
        // Serve runs on m_server, m_service and m_stop, so the thread is told to stop and joined
        // before these members are destroyed. A test that was skipped has no thread to join.
        m_stop.store(true);
        if (m_thread.joinable()) m_thread.join();
    }
    void Start(const ServeLimits& limits, std::uint32_t routes = 3) {
        // Listening starts before the thread does, so a client may connect as soon as Start
        // returns, even if Serve has not run yet.
        ASSERT_EQ(pf::pipes::Server::Listen(kPipeName, pf::pipes::PeerPolicy::Anyone(), &m_server),
                  pf::pipes::Status::Ok);
        m_service = std::make_unique<RoutingService>(pf::pipes::PeerPolicy(), std::make_shared<FakeTables>(routes));
        // The limits are set while no other thread uses the service yet.
        m_service->SetLimits(limits);
        m_thread = std::thread([this] { m_service->Serve(m_server, m_stop, [](const std::string&) {}); });
    }
    // The status is not returned; a connection that failed shows in IsOpen.
    static pf::pipes::Connection Connect() {
        pf::pipes::Connection pipe;
        pf::pipes::Connection::Connect(kPipeName, 2000, pf::pipes::PeerPolicy::RootOrSelf(), &pipe);
        return pipe;
    }

    mivtest::TempFolders m_folders{"miv-routeserve", {{"MIV_PIPE_DIR", "pipes"}}, true};
    pf::pipes::Server m_server;
    std::unique_ptr<RoutingService> m_service;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

TEST_F(RoutingServeTest, ConnectionsAreCappedPerUserAndSlotsAreKeptForRoot) {
    std::string why;
    if (!mivtest::CanRunAsOtherUser(&why)) GTEST_SKIP() << why;
    // Of 4 slots 2 are kept, which leaves 2 for ordinary users. The first user takes both and is
    // refused a third.
    ServeLimits limits;
    limits.maxConnections = 4;
    limits.keptForAllowed = 2;
    limits.maxPerUser = 2;
    Start(limits);
    const OtherUsersConnections nobody(mivtest::kOtherUid, 3);
    EXPECT_EQ(nobody.Got(), "yyn") << "two per user";
    // This user has no connection of its own yet, so the cap per user cannot be the cause: 2 slots
    // are taken and the other 2 are kept.
    const OtherUsersConnections spare(mivtest::kOtherUid - 1, 1);
    EXPECT_EQ(spare.Got(), "n") << "the rest is kept for the users that may change routes";
    // a and b take the two kept slots, which makes 2 + 2 = 4, so c finds none. This relies on
    // nobody still being alive and holding its pair.
    pf::pipes::Connection a = Connect(), b = Connect(), c = Connect();
    EXPECT_EQ(ListInterfaces(a), 2);
    EXPECT_EQ(ListInterfaces(b), 2);
    EXPECT_EQ(ListInterfaces(c), 0) << "all four taken";
}

TEST_F(RoutingServeTest, IdleConnectionsAreDropped) {
    ServeLimits limits;
    limits.idleMs = 300;
    Start(limits);
    pf::pipes::Connection quiet = Connect();
    ASSERT_TRUE(quiet.IsOpen());
    std::uint8_t buffer[16];
    std::size_t size = 0;
    // The read may wait 10 s while the idle limit is 300 ms, so Closed must come from the service
    // hanging up and not from this side's timeout.
    EXPECT_EQ(quiet.Read(buffer, sizeof buffer, &size, 10000), pf::pipes::Status::Closed);

    // One that asks but never reads is dropped as well, replies and all.
    pf::pipes::Connection deaf = Connect();
    const std::vector<std::uint8_t> request = EncodeRequest({kRequestListRoutes});
    // Sends requests without reading replies until the socket takes no more or 2000 have gone out.
    // MSG_DONTWAIT keeps the test itself from blocking once the service stops reading.
    for (int i = 0; i < 2000 && ::send(deaf.Fd(), request.data(), request.size(), MSG_DONTWAIT) > 0; ++i) {
    }
    // Asks for the hang-up and not for readable data: replies are waiting unread, so POLLIN would
    // be reported at once and prove nothing.
    pollfd p{deaf.Fd(), POLLRDHUP, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    EXPECT_TRUE(p.revents & (POLLRDHUP | POLLHUP));
    pf::pipes::Connection next = Connect();
    EXPECT_EQ(ListInterfaces(next), 2) << "the service goes on";
}

TEST_F(RoutingServeTest, ALongReplyWaitsForItsReaderWhileOthersAreServed) {
    constexpr std::uint32_t kRoutes = 5000;  // far more than a pipe holds
    Start(ServeLimits{}, kRoutes);
    pf::pipes::Connection slow = Connect();
    const std::vector<std::uint8_t> request = EncodeRequest({kRequestListRoutes});
    ASSERT_EQ(slow.Write(request.data(), request.size(), 5000), pf::pipes::Status::Ok);
    // Nothing is read from slow during these rounds, so a service that blocked on writing its long
    // reply would leave the other clients without an answer.
    for (int i = 0; i < 3; ++i) {
        pf::pipes::Connection other = Connect();
        EXPECT_EQ(ListInterfaces(other), 2) << "while the long reply waits";
    }
    // All of it arrives, in order.
    for (std::uint32_t i = 0; i <= kRoutes; ++i) {
        std::uint8_t buffer[kReplyBufferSize];
        std::size_t size = 0;
        ASSERT_EQ(slow.Read(buffer, sizeof buffer, &size, 10000), pf::pipes::Status::Ok) << i;
        const ReplyMessage m = DecodeReply(buffer, size, true);
        if (i == kRoutes) {
            ASSERT_EQ(m.kind, ReplyKind::End);
            EXPECT_EQ(m.returnCode, 0u);
        } else {
            ASSERT_EQ(m.kind, ReplyKind::Entry) << i;
            ASSERT_EQ(m.routeEntry.destination, i);
        }
    }
    // The same connection is used again: having waited with a long reply must not cost the client
    // its connection.
    EXPECT_EQ(ListInterfaces(slow), 2) << "its next request is read once the reply is out";
}

}  // namespace
