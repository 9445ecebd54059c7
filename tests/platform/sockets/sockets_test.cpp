// The sockets substitute: look-ups and connects that report to the asking thread's messages,
// closes that wake blocked calls, ICMP error reports on a datagram socket, and the error numbers
// of name look-ups. Everything that
// touches a network runs in a namespace of the test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/thread_id.h"
#include "platform/messages/message_queue.h"
#include "platform/sockets/host_lookup.h"
#include "platform/sockets/socket.h"
#include "platform/sockets/winsock_errors.h"
#include "tests/support/icmp_forge.h"
#include "tests/support/netns.h"
#include "tests/support/resolver_files.h"

using namespace pf::sockets;

namespace {

std::uint32_t Ip(const char* dotted) {
    std::uint32_t address = 0;
    EXPECT_TRUE(ParseIpv4(dotted, &address)) << dotted;
    return address;
}

// Pumps the calling thread's messages until the flag is set or the time is up.
bool PumpUntil(const bool& flag, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!flag && std::chrono::steady_clock::now() < deadline) {
        pf::PumpThreadMessages(true);
        if (!flag) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return flag;
}

// Waits until a thread of the process sleeps in poll (x86-64 poll or ppoll).
bool WaitUntilPolling(pf::ThreadId thread) {
    const std::string path = "/proc/self/task/" + std::to_string(thread) + "/syscall";
    for (int i = 0; i < 10000; ++i) {
        std::ifstream in(path);
        long number = -1;
        in >> number;
        if (number == 7 || number == 271) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

std::unique_ptr<mivtest::NetNamespace> MakeNamespace() {
    std::string why;
    if (!mivtest::CanMakeNetNamespaces(&why)) return nullptr;
    auto ns = std::make_unique<mivtest::NetNamespace>();
    if (!ns->Ok() || !ns->AddDummy("d0", "10.78.0.1/24")) return nullptr;
    return ns;
}

TEST(SocketErrors, LookupErrors) {
    struct Row {
        int lookup;
        int system;
        int wsa;
    };
    const Row rows[] = {
        {0, 0, 0},
        {EAI_NONAME, 0, kWsaHostNotFound},
        {EAI_NODATA, 0, kWsaNoData},
        {EAI_AGAIN, 0, kWsaTryAgain},
        {EAI_FAIL, 0, kWsaNoRecovery},
        {EAI_MEMORY, 0, kWsaEnobufs},
        {EAI_SYSTEM, ECONNREFUSED, kWsaEconnrefused},
        {EAI_SYSTEM, 0, kWsaNoRecovery},
        {EAI_SERVICE, 0, kWsaNoRecovery},
    };
    for (const Row& row : rows) EXPECT_EQ(WsaErrorFromLookup(row.lookup, row.system), row.wsa) << row.lookup;

    // Every row of the system table leads to a Windows Sockets number; unknown errors stay.
    std::size_t count = 0;
    const ErrnoRow* table = ErrnoTable(&count);
    ASSERT_GT(count, 30u);
    for (std::size_t i = 0; i < count; ++i) {
        EXPECT_GE(table[i].wsa, 10000) << table[i].error;
        EXPECT_EQ(WsaErrorFromErrno(table[i].error), table[i].wsa) << table[i].error;
    }
    EXPECT_EQ(WsaErrorFromErrno(ENOENT), ENOENT);
    EXPECT_EQ(WsaErrorFromErrno(0), 0);
}

// What only reports an ICMP message for an earlier datagram, and what is a failure of the
// socket itself.
TEST(SocketErrors, IcmpErrorReports) {
    for (int error : {kWsaEconnreset, kWsaEhostunreach, kWsaEnetunreach, kWsaEhostdown, kWsaEnoprotoopt, kWsaEmsgsize,
                      WsaErrorFromErrno(ENONET), WsaErrorFromErrno(EPROTO)})
        EXPECT_TRUE(IsDatagramErrorReport(error)) << error;
    for (int error : {0, kWsaEintr, kWsaEbadf, kWsaEfault, kWsaEinval, kWsaEnotsock, kWsaEnotconn, kWsaEshutdown,
                      kWsaEnetdown, kWsaEacces, kWsaEnobufs, kWsaEwouldblock})
        EXPECT_FALSE(IsDatagramErrorReport(error)) << error;
}

TEST(SocketErrors, DottedAddresses) {
    std::uint32_t address = 0;
    EXPECT_TRUE(ParseIpv4("10.1.2.3", &address));
    EXPECT_EQ(address, htonl(0x0A010203u));
    for (const char* text : {"", "10.1.2", "10.1.2.256", "host.example", "10.1.2.3 "})
        EXPECT_FALSE(ParseIpv4(text, &address)) << text;
}

TEST(HostLookup, ReportsToTheAskingThreadOnlyWhenItPumps) {
    auto ns = MakeNamespace();
    if (!ns) GTEST_SKIP() << "no network namespace";
    ASSERT_TRUE(ns->RunInThread([] {
        mivtest::ThreadResolverFiles files("nameserver 10.78.0.1\noptions timeout:1 attempts:1\n",
                                           "10.78.0.7 fixed.mivtest\n127.0.0.1 localhost\n");
        ASSERT_TRUE(files.Ok()) << files.Error();

        bool done = false;
        int error = -1;
        std::vector<std::uint32_t> addresses;
        std::atomic<pf::ThreadId> ranOn{0};
        HostLookup lookup;
        ASSERT_TRUE(lookup.Start("fixed.mivtest", pf::CurrentThreadId(), [&](int e, const std::vector<std::uint32_t>& a) {
            done = true;
            error = e;
            addresses = a;
            ranOn = pf::CurrentThreadId();
        }));
        ASSERT_TRUE(PumpUntil(done, 10000));
        EXPECT_EQ(error, 0);
        EXPECT_EQ(addresses, std::vector<std::uint32_t>{Ip("10.78.0.7")});
        EXPECT_EQ(ranOn.load(), pf::CurrentThreadId());

        std::vector<std::uint32_t> blocking;
        EXPECT_EQ(LookupHostBlocking("fixed.mivtest", &blocking), 0);
        EXPECT_EQ(blocking, addresses);
        // Nobody answers for the domain: the resolver tries the name server, which is silent.
        EXPECT_NE(LookupHostBlocking("missing.mivtest", &blocking), 0);
        EXPECT_TRUE(blocking.empty());

        // A cancelled look-up never reports, even when its answer is already waiting.
        bool cancelledRan = false;
        {
            HostLookup cancelled;
            ASSERT_TRUE(cancelled.Start("fixed.mivtest", pf::CurrentThreadId(),
                                        [&](int, const std::vector<std::uint32_t>&) { cancelledRan = true; }));
            ASSERT_TRUE(WaitForLookupsToEnd(10000));
            cancelled.Cancel();
        }
        pf::PumpThreadMessages(true);
        EXPECT_FALSE(cancelledRan);
    }));
}

TEST(Socket, ACloseWakesABlockedReceiveAndTheDescriptorGoesLast) {
    auto ns = MakeNamespace();
    if (!ns) GTEST_SKIP() << "no network namespace";
    ASSERT_TRUE(ns->RunInThread([] {
        Socket socket;
        ASSERT_EQ(socket.Create(SocketKind::Datagram), 0);
        ASSERT_EQ(socket.Bind(Ip("10.78.0.1"), 0), 0);
        ASSERT_EQ(socket.StartConnect(Ip("10.78.0.1"), 9), 0);  // a datagram socket connects at once
        ASSERT_EQ(socket.SetBlocking(true), 0);
        const int fd = socket.Handle();
        ASSERT_GE(fd, 0);

        std::atomic<int> received{-1};
        std::atomic<pf::ThreadId> readerId{0};
        std::thread reader([&] {
            char buffer[16];
            std::size_t n = 0;
            readerId = pf::CurrentThreadId();
            received = socket.Receive(buffer, sizeof buffer, &n);
        });
        while (readerId == 0) std::this_thread::yield();
        EXPECT_TRUE(WaitUntilPolling(readerId));
        EXPECT_EQ(socket.Close(), 0);
        reader.join();
        EXPECT_EQ(received.load(), kWsaEintr);
        EXPECT_FALSE(socket.IsOpen());
        EXPECT_EQ(socket.Handle(), -1);
        EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed, and not given to anybody since
        char buffer[4];
        std::size_t n = 0;
        EXPECT_EQ(socket.Receive(buffer, sizeof buffer, &n), kWsaEnotsock);
        std::size_t sent = 0;
        EXPECT_EQ(socket.Send("x", 1, &sent), kWsaEnotsock);

        // A socket that was shut down refuses every later call until it is closed.
        ASSERT_EQ(socket.Create(SocketKind::Datagram), 0);
        socket.Shutdown();
        EXPECT_EQ(socket.Receive(buffer, sizeof buffer, &n), kWsaEintr);
        EXPECT_TRUE(socket.IsOpen());
        EXPECT_EQ(socket.Close(), 0);
    }));
}

// On a connected datagram socket, an ICMP error message for an earlier datagram comes as the
// error of the next call, in that call's place: a send that meets it sent nothing and, made
// again, goes; a receive that meets it took no datagram, and the next one gets the datagram.
TEST(Socket, AnIcmpErrorReportTakesOnlyTheTurnOfTheNextCall) {
    auto ns = MakeNamespace();
    if (!ns) GTEST_SKIP() << "no network namespace";
    ASSERT_TRUE(ns->RunInThread([] {
        const int peer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(peer, 0);
        sockaddr_in peerAddress{};
        peerAddress.sin_family = AF_INET;
        peerAddress.sin_addr.s_addr = Ip("10.78.0.1");
        peerAddress.sin_port = htons(7400);
        ASSERT_EQ(::bind(peer, reinterpret_cast<sockaddr*>(&peerAddress), sizeof peerAddress), 0);
        Socket socket;
        ASSERT_EQ(socket.Create(SocketKind::Datagram), 0);
        ASSERT_EQ(socket.Bind(Ip("10.78.0.1"), 0), 0);
        ASSERT_EQ(socket.StartConnect(Ip("10.78.0.1"), 7400), 0);
        ASSERT_EQ(socket.SetBlocking(true), 0);
        std::uint32_t address = 0;
        std::uint16_t port = 0;
        ASSERT_EQ(socket.GetLocalAddress(&address, &port), 0);
        const mivtest::QuotedDatagram quoted{address, port, Ip("10.78.0.1"), 7400};
        auto report = [&] {
            if (!mivtest::SendIcmpError(mivtest::kIcmpUnreachable, mivtest::kIcmpPortUnreachable, Ip("10.78.0.1"), quoted))
                return false;
            pollfd p{socket.Handle(), 0, 0};
            return ::poll(&p, 1, 10000) == 1 && (p.revents & POLLERR) != 0;
        };
        char buffer[16];

        ASSERT_TRUE(report());
        std::size_t sent = 0;
        EXPECT_EQ(socket.Send("lost", 4, &sent), kWsaEconnreset);
        EXPECT_EQ(socket.Send("sent", 4, &sent), 0);
        EXPECT_EQ(::recv(peer, buffer, sizeof buffer, MSG_DONTWAIT), 4);
        EXPECT_EQ(std::string(buffer, 4), "sent");
        EXPECT_EQ(::recv(peer, buffer, sizeof buffer, MSG_DONTWAIT), -1);  // nothing else came

        ASSERT_TRUE(report());
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = address;
        to.sin_port = htons(port);
        ASSERT_EQ(::sendto(peer, "data", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);
        std::size_t received = 9;
        EXPECT_EQ(socket.Receive(buffer, sizeof buffer, &received), kWsaEconnreset);
        EXPECT_EQ(received, 0u);
        EXPECT_EQ(socket.Receive(buffer, sizeof buffer, &received), 0);
        EXPECT_EQ(std::string(buffer, received), "data");
        EXPECT_EQ(socket.Close(), 0);
        ::close(peer);
    }));
}

TEST(Socket, AConnectWatchPostsTheOutcomeToTheAskingThread) {
    auto ns = MakeNamespace();
    if (!ns) GTEST_SKIP() << "no network namespace";
    ASSERT_TRUE(ns->RunInThread([] {
        // A listener for the connect that succeeds; the refused one goes to a port nobody has.
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = Ip("10.78.0.1");
        a.sin_port = htons(7300);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(listener, 2), 0);

        struct Case {
            std::uint16_t port;
            int expected;
        };
        for (const Case& t : {Case{7300, 0}, Case{7301, kWsaEconnrefused}}) {
            SCOPED_TRACE(t.port);
            Socket socket;
            ASSERT_EQ(socket.Create(SocketKind::Stream), 0);
            int started = socket.StartConnect(Ip("10.78.0.1"), t.port);
            if (started == 0) continue;  // done at once: nothing to watch
            ASSERT_EQ(started, kWsaEwouldblock);
            bool done = false;
            int error = -1;
            ConnectWatch watch;
            ASSERT_TRUE(watch.Start(socket, pf::CurrentThreadId(), [&](int e) {
                done = true;
                error = e;
            }));
            ASSERT_TRUE(PumpUntil(done, 10000));
            watch.Stop();
            EXPECT_EQ(error, t.expected);
        }

        // A watch that is stopped before its connect ends reports nothing.
        Socket socket;
        ASSERT_EQ(socket.Create(SocketKind::Stream), 0);
        ASSERT_EQ(socket.StartConnect(Ip("10.78.0.2"), 80), kWsaEwouldblock);  // nobody answers there
        bool done = false;
        {
            ConnectWatch watch;
            ASSERT_TRUE(watch.Start(socket, pf::CurrentThreadId(), [&](int) { done = true; }));
        }
        socket.Close();
        pf::PumpThreadMessages(true);
        EXPECT_FALSE(done);
        ::close(listener);
    }));
}

}  // namespace
