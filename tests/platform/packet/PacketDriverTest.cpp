// The packet driver: its helper's adapter list and control codes, raw ports with their packet
// filter, overlapped reads and writes, and the guards (the machine's own network, other users).
#include "platform/packet/packet_driver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/capability.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <fstream>
#include <functional>
#include <vector>

#include "platform/packet/netns_guard.h"
#include "platform/packet/packet_wire.h"
#include "platform/services/local_endpoint.h"
#include "platform/services/service_manager.h"
#include "tests/support/netns.h"
#include "tests/support/pppoe_lab.h"
#include "tests/support/trusted_files.h"

namespace {

using mivtest::BuildPppoeFrame;
using mivtest::Mac;
using Bytes = std::vector<std::uint8_t>;

// An operation whose completion is waited for.
struct Operation {
    // The callback reaches its Operation through op.context, which holds this object's own
    // address. An Operation must therefore stay where it was built until its completion has run;
    // the tests keep it on the stack for the whole wait.
    pf::PacketOverlapped op;
    // A count rather than a flag, so a test can require exactly one completion and not merely at
    // least one. It is atomic because WaitDone polls it while the callback may run on another
    // thread.
    std::atomic<int> completions{0};
    Operation() {
        op.complete = [](pf::PacketOverlapped*, void* self) { ++static_cast<Operation*>(self)->completions; };
        op.context = this;
    }
    // Polls every 2 ms and looks at the count before the clock, so an operation that has already
    // completed gives true whatever the timeout. It returns false once the deadline has passed
    // with no completion.
    bool WaitDone(int timeoutMs) {
        const std::int64_t end = mivtest::NowMs() + timeoutMs;
        while (completions.load() == 0) {
            if (mivtest::NowMs() > end) return false;
            usleep(2000);
        }
        return true;
    }
};

// A raw socket of the test's own in a namespace, for the far end of a link.
class FarEnd {
public:
    FarEnd(mivtest::NetNamespace& ns, const std::string& device) {
        // Both the interface index and a new socket belong to the network namespace of the thread
        // that asks for them, so the lookup, the socket and the bind have to happen on a thread
        // inside ns. The descriptor keeps that namespace afterwards, which is why Send and Receive
        // can be called from any thread.
        ns.RunInThread([&] {
            const int index = static_cast<int>(if_nametoindex(device.c_str()));
            m_fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
            sockaddr_ll a{};
            a.sll_family = AF_PACKET;
            a.sll_protocol = htons(ETH_P_ALL);
            a.sll_ifindex = index;
            // A socket that could not be bound would hear every interface of the namespace. It is
            // closed and m_fd returns to -1, so that a later Send fails its assertion.
            if (m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                close(m_fd);
                m_fd = -1;
            }
            // A packet socket bound with ETH_P_ALL is also shown frames that leave through its
            // interface. With this option, what is read here has arrived from the other end of the
            // link.
            const int one = 1;
            if (m_fd >= 0) setsockopt(m_fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
        });
    }
    ~FarEnd() {
        if (m_fd >= 0) close(m_fd);
    }
    // The assertion returns from Send alone. A short or failed send marks the test as failed, but
    // the caller goes on to its next line.
    void Send(const Bytes& frame) { ASSERT_EQ(send(m_fd, frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size())); }
    // Every frame, of any kind, that came before the first one holding `marker` (which ends
    // the wait; false when it did not come in time).
    bool ReceiveUntil(const std::string& marker, int timeoutMs, std::vector<Bytes>* before) {
        const std::int64_t end = mivtest::NowMs() + timeoutMs;
        std::uint8_t buffer[2048];
        while (mivtest::NowMs() < end) {
            // MSG_DONTWAIT keeps the deadline in force: an empty queue gives an error at once, the
            // loop sleeps 2 ms and then looks at the clock again. Frames are taken in order of
            // arrival, so `before` keeps that order, and the frame with the marker is not added to
            // it.
            const ssize_t n = recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0) {
                usleep(2000);
                continue;
            }
            Bytes frame(buffer, buffer + n);
            if (Holds(frame, marker)) return true;
            before->push_back(std::move(frame));
        }
        return false;
    }
    static bool Holds(const Bytes& frame, const std::string& text) {
        return std::search(frame.begin(), frame.end(), text.begin(), text.end()) != frame.end();
    }
    // The next PPPoE frame that arrives within the time, or nothing.
    Bytes Receive(int timeoutMs) {
        const std::int64_t end = mivtest::NowMs() + timeoutMs;
        std::uint8_t buffer[2048];
        while (mivtest::NowMs() < end) {
            const ssize_t n = recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
            // The EtherType stands in bytes 12 and 13, after two addresses of 6 bytes, in network
            // order: 0x88 and 0x63 give 0x88 << 8 | 0x63 = 0x8863. Requiring n >= 14 keeps the
            // test from reading bytes that this frame did not fill. Other types, such as the
            // kernel's own IPv6 traffic, are thrown away and the loop reads on without sleeping.
            if (n >= 14 && (buffer[12] << 8 | buffer[13]) >= 0x8863 && (buffer[12] << 8 | buffer[13]) <= 0x8864)
                return Bytes(buffer, buffer + n);
            if (n < 0) usleep(2000);
        }
        return {};
    }

private:
    int m_fd = -1;
};

// Fixture for tests run with the test process's own rights. Each test gets a new pair of
// namespaces joined by one link, p0 in client and f0 in far, and a helper started inside client.
// Tests open ports on p0 through the driver and play the remote host on f0 with a FarEnd.
class PacketDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!mivtest::CanMakeNetNamespaces(&why)) GTEST_SKIP() << why;
        ASSERT_TRUE(client.Ok() && far.Ok());
        ASSERT_TRUE(client.AddVethPair("p0", "f0", &far));
        int error = 0;
        manager = pf::ServiceManager::Open(&error);
        ASSERT_TRUE(manager);
        ASSERT_EQ(manager->Create("QEVPKTDE", "QEVPKTDE",
                                  (pf::ProgramDirectory() + pf::kPacketDriverProgram).c_str()),
                  0);
        // Started from a thread inside client, so that the helper works in that namespace and sees
        // p0 instead of the machine's own adapters. The link is made before this, so p0 exists
        // when the helper comes up.
        ASSERT_TRUE(client.RunInThread([&] { ASSERT_EQ(manager->Start("QEVPKTDE"), 0); }));
    }
    void TearDown() override {
        // TearDown also runs after SetUp has skipped or failed, and then manager may still be
        // null.
        if (manager) client.RunInThread([&] { manager->Stop("QEVPKTDE"); });
    }
    // Opens on a thread inside client, because PacketOpen judges the namespace of the calling
    // thread, as the PacketGuard tests show. A null adapter opens the control device. The handle
    // itself is used afterwards from the test's own thread. On failure the result is null and
    // *error holds an errno value.
    pf::PacketHandle* OpenPort(const char* adapter, int* error) {
        pf::PacketHandle* handle = nullptr;
        client.RunInThread([&] { handle = pf::PacketOpen("QEVPKTDE", adapter, error); });
        return handle;
    }
    Mac MacOf(mivtest::NetNamespace& ns, const std::string& device) {
        std::string out;
        ns.Ip({"-o", "link", "show", "dev", device}, &out);
        Mac mac{};
        // The address follows the 11 characters of "link/ether ", so in "link/ether
        // 02:42:42:42:42:42 brd ..." the scan starts at the first 02. If the device is missing or
        // of another link type, the text is not found and the address stays all zeros.
        const std::size_t at = out.find("link/ether ");
        if (at != std::string::npos)
            std::sscanf(out.c_str() + at + 11, "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &mac[0], &mac[1], &mac[2], &mac[3],
                        &mac[4], &mac[5]);
        return mac;
    }
    bool SetFilter(pf::PacketHandle* port, std::uint32_t filter) {
        // An OID request has a header of 12 bytes and then its data. Bytes 0 to 3 stay zero here,
        // the OID is at 4, the data length at 8 and the filter value at 12, which makes 12 + 4 =
        // 16 bytes. The same buffer serves as input and output. The result is true when the driver
        // accepted the filter.
        std::uint8_t request[16] = {};
        const std::uint32_t oid = pf::kOidCurrentPacketFilter, length = 4;
        std::memcpy(request + 4, &oid, 4);
        std::memcpy(request + 8, &length, 4);
        std::memcpy(request + 12, &filter, 4);
        std::uint32_t returned = 0;
        return pf::PacketDeviceIoControl(port, pf::kPacketSetOid, request, 16, request, 16, &returned) == 0;
    }

    // Members are destroyed in reverse order: manager goes first, then the two namespaces, and
    // runtime last, so it outlives everything that was set up under it.
    mivtest::PrivateRuntime runtime;
    mivtest::NetNamespace client;
    mivtest::NetNamespace far;
    std::unique_ptr<pf::ServiceManager> manager;
};

// The first half needs no special rights and its results count even if the second half is skipped.
// The error has to be EPERM: a missing adapter gives ENODEV in other tests, so this refusal does
// not depend on whether the machine has an eth0. The second half shows that the same armed guard
// lets a thread in a fresh namespace through.
TEST(PacketGuard, RawPortsAreRefusedInTheMachinesOwnNamespaceWhileTestsRun) {
    mivtest::ArmPacketGuard();
    EXPECT_TRUE(pf::InInitialNetNamespace());
    EXPECT_TRUE(pf::RawPortsRefusedHere());
    int error = 0;
    EXPECT_EQ(pf::PacketOpen("QEVPKTDE", "eth0", &error), nullptr);
    EXPECT_EQ(error, EPERM);
    std::string why;
    if (!mivtest::CanMakeNetNamespaces(&why)) GTEST_SKIP() << why;
    mivtest::NetNamespace ns;
    ASSERT_TRUE(ns.Ok());
    ASSERT_TRUE(ns.RunInThread([] {
        EXPECT_FALSE(pf::InInitialNetNamespace());
        EXPECT_FALSE(pf::RawPortsRefusedHere());
    }));
}

TEST(PacketGuard, TheHelperItselfRefusesPortsInTheMachinesOwnNamespace) {
    if (geteuid() != 0) GTEST_SKIP() << "the helper needs CAP_NET_RAW";
    mivtest::PrivateRuntime runtime;
    int error = 0;
    auto manager = pf::ServiceManager::Open(&error);
    ASSERT_TRUE(manager);
    ASSERT_EQ(manager->Create("QEVPKTDE", "QEVPKTDE", (pf::ProgramDirectory() + pf::kPacketDriverProgram).c_str()), 0);
    // Unlike in the fixture, Start is called on the test's own thread, so the helper runs in the
    // machine's own namespace, where it has to refuse.
    ASSERT_EQ(manager->Start("QEVPKTDE"), 0);
    // Speak the driver's protocol directly, past the client's own check.
    const int fd = pf::ConnectToEndpoint(pf::ServiceDeviceEndpoint(pf::ServiceScope(), "QEVPKTDE"));
    ASSERT_GE(fd, 0);
    pf::packetwire::OpenRequest request{};
    request.magic = pf::packetwire::kOpenMagic;
    request.version = pf::packetwire::kVersion;
    std::strcpy(request.adapter, "eth0");
    ASSERT_TRUE(pf::SendMessage(fd, &request, sizeof request));
    pf::packetwire::OpenReply reply{};
    // ReceiveMessage gets this as the place for a descriptor that comes with the reply. If it is
    // still -1 afterwards, the refusal carried none.
    int port = -1;
    ASSERT_EQ(pf::ReceiveMessage(fd, &reply, sizeof reply, 5000, &port), static_cast<ssize_t>(sizeof reply));
    EXPECT_EQ(reply.status, EPERM);
    EXPECT_EQ(port, -1) << "no raw port was handed over";
    close(fd);
    manager->Stop("QEVPKTDE");
}

TEST_F(PacketDriverTest, AdapterListAndOidsComeFromTheNamespace) {
    // The alias is what the adapter list shows as the description, so a known text can be looked
    // for below.
    ASSERT_TRUE(client.Ip({"link", "set", "dev", "p0", "alias", "Port zero"}));
    int error = 0;
    pf::PacketHandle* control = OpenPort(nullptr, &error);
    ASSERT_NE(control, nullptr) << error;
    std::uint8_t list[pf::kAdapterListSize];
    std::uint32_t returned = 0;
    ASSERT_EQ(pf::PacketDeviceIoControl(control, pf::kPacketGetAdapterList, nullptr, 0, list, sizeof list, &returned), 0);
    EXPECT_EQ(returned, pf::kAdapterListSize);
    std::uint32_t count;
    std::memcpy(&count, list, 4);
    // A new namespace also has its loopback interface, so a count of one shows that lo is left out
    // of the list.
    EXPECT_EQ(count, 1u);
    // The array holds 9 characters, a zero, 2 characters and the closing zero: 13 units of 2
    // bytes, so 26 bytes are compared. Both terminators are thus part of the check. The entry
    // starts at offset 4, right after the 32-bit count.
    const char16_t expected[] = u"Port zero\0p0";
    EXPECT_EQ(0, std::memcmp(list + 4, expected, sizeof expected)) << "UTF-16 description, then device name";
    // An adapter's OIDs are not the control device's.
    std::uint8_t oid[18] = {};
    const std::uint32_t address = pf::kOidCurrentAddress, six = 6;
    std::memcpy(oid + 4, &address, 4);
    std::memcpy(oid + 8, &six, 4);
    EXPECT_NE(pf::PacketDeviceIoControl(control, pf::kPacketQueryOid, oid, 18, oid, 18, &returned), 0);
    pf::PacketClose(control);

    pf::PacketHandle* port = OpenPort("p0", &error);
    ASSERT_NE(port, nullptr) << error;
    ASSERT_EQ(pf::PacketDeviceIoControl(port, pf::kPacketQueryOid, oid, 18, oid, 18, &returned), 0);
    const Mac mac = MacOf(client, "p0");
    EXPECT_EQ(0, std::memcmp(oid + 12, mac.data(), 6));
    std::uint8_t media[16] = {};
    const std::uint32_t status = pf::kOidMediaConnectStatus, four = 4;
    std::memcpy(media + 4, &status, 4);
    std::memcpy(media + 8, &four, 4);
    ASSERT_EQ(pf::PacketDeviceIoControl(port, pf::kPacketQueryOid, media, 16, media, 16, &returned), 0);
    EXPECT_EQ(media[12], 0) << "connected";
    pf::PacketClose(port);

    // Two ways to be no adapter: a name that does not exist in the namespace, and lo, which does
    // exist but is not Ethernet.
    EXPECT_EQ(OpenPort("nosuch0", &error), nullptr);
    EXPECT_EQ(error, ENODEV);
    EXPECT_EQ(OpenPort("lo", &error), nullptr) << "not an Ethernet adapter";
}

TEST_F(PacketDriverTest, OnlyDirectedPppoeFramesArriveAndTheFilterCannotBeWidened) {
    FarEnd end(far, "f0");
    int error = 0;
    pf::PacketHandle* port = OpenPort("p0", &error);
    ASSERT_NE(port, nullptr) << error;
    const Mac ours = MacOf(client, "p0");
    const Mac theirs = MacOf(far, "f0");
    const Mac elsewhere = {0x02, 0x42, 0x42, 0x42, 0x42, 0x42};
    const Mac broadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    std::uint8_t buffer[1514];

    // The refused requests come after the accepted one, and the reads below use the same port.
    // They therefore also show that a refused filter leaves the directed one in force: the
    // broadcast frame still does not arrive.
    EXPECT_TRUE(SetFilter(port, pf::kFilterDirected));
    EXPECT_FALSE(SetFilter(port, pf::kFilterPromiscuous)) << "no view of other hosts' frames";
    EXPECT_FALSE(SetFilter(port, pf::kFilterDirected | pf::kFilterBroadcast));
    // What the user holds is no raw socket at all, only its channel to the helper.
    const int fd = pf::PacketHandleDescriptor(port);
    ASSERT_GE(fd, 0);
    int domain = 0;
    socklen_t size = sizeof domain;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size), 0);
    EXPECT_EQ(domain, AF_UNIX);
    {
        Operation read;
        // The read is posted before anything is sent, so it has to be pending. One read takes one
        // frame and the link keeps the order, so had any of the three unwanted frames passed the
        // filter, it would have completed this read ahead of the wanted one.
        ASSERT_EQ(pf::PacketRead(port, buffer, sizeof buffer, &read.op), pf::PacketIo::Pending);
        end.Send(BuildPppoeFrame(ours, theirs, 0x0800, 0, 0, {}));          // not PPPoE
        end.Send(BuildPppoeFrame(elsewhere, theirs, 0x8863, 0x07, 0, {}));  // for another host
        end.Send(BuildPppoeFrame(broadcast, theirs, 0x8863, 0x09, 0, {}));  // broadcast
        const Bytes wanted = BuildPppoeFrame(ours, theirs, 0x8864, 0x00, 7, {mivtest::TextTag(1, "payload")});
        end.Send(wanted);
        ASSERT_TRUE(read.WaitDone(5000));
        EXPECT_EQ(read.op.status.load(), 0);
        EXPECT_EQ(Bytes(buffer, buffer + read.op.bytes.load()), wanted) << "only the directed PPPoE frame";
        Operation next;
        ASSERT_EQ(pf::PacketRead(port, buffer, sizeof buffer, &next.op), pf::PacketIo::Pending);
        EXPECT_FALSE(next.WaitDone(300)) << "the others never came";
        // The status and the count are checked right after the call with no wait, so PacketCancel
        // must have completed the read before it returned. That matters to callers, whose
        // Operation and buffer may go away next. A second cancel of the same operation finds
        // nothing pending and gives false.
        EXPECT_TRUE(pf::PacketCancel(port, &next.op));
        EXPECT_EQ(next.op.status.load(), ECANCELED);
        EXPECT_EQ(next.completions.load(), 1);
        EXPECT_FALSE(pf::PacketCancel(port, &next.op)) << "only once";
    }
    {
        // Our own frame goes out whole and does not come back to us.
        const Bytes frame = BuildPppoeFrame(theirs, ours, 0x8863, 0x19, 0, {mivtest::TextTag(0x0101, "")});
        Operation write;
        // The write may finish at once or stay pending; both are accepted here. WaitDone follows
        // in either case, so the completion callback is expected for a write that is done at once
        // as well.
        const pf::PacketIo io = pf::PacketWrite(port, frame.data(), static_cast<std::uint32_t>(frame.size()), &write.op);
        ASSERT_NE(io, pf::PacketIo::Failed);
        ASSERT_TRUE(write.WaitDone(5000));
        EXPECT_EQ(end.Receive(5000), frame) << "exactly the bytes given, no padding";
        // Opened after the far end has the frame: if the port were shown its own outgoing frames,
        // this read would complete within the 300 ms.
        Operation read;
        ASSERT_EQ(pf::PacketRead(port, buffer, sizeof buffer, &read.op), pf::PacketIo::Pending);
        EXPECT_FALSE(read.WaitDone(300));
        std::uint8_t cancel[pf::kCancelBufferSize] = {};
        std::uint32_t returned = 0;
        // The control code cancels pending reads without naming an operation, in contrast to
        // PacketCancel above. Here too the status is final when the call returns.
        EXPECT_EQ(pf::PacketDeviceIoControl(port, pf::kPacketCancelReads, cancel, sizeof cancel, cancel, sizeof cancel,
                                            &returned),
                  0);
        EXPECT_EQ(read.op.status.load(), ECANCELED);
    }
    std::uint8_t stats[pf::kStatsBufferSize] = {};
    std::uint32_t returned = 0;
    ASSERT_EQ(pf::PacketDeviceIoControl(port, pf::kPacketGetStats, stats, sizeof stats, stats, sizeof stats, &returned), 0);
    // Four 32-bit counters follow the first 4 bytes. In the order used across these tests they are
    // frames received, sent, dropped because the client did not read them, and refused on sending.
    // Four frames were sent to this port but only one was let in, so received is 1: filtered
    // frames are not counted there.
    std::uint32_t counters[4];
    std::memcpy(counters, stats + 4, sizeof counters);
    EXPECT_EQ(counters[0], 1u) << "frames received";
    EXPECT_EQ(counters[1], 1u) << "frames sent";
    ASSERT_EQ(pf::PacketDeviceIoControl(port, pf::kPacketResetStats, stats, sizeof stats, stats, sizeof stats, &returned), 0);
    // The buffer still held the old values when the reset was asked for, so the zeros read here
    // were written by the reset's own answer.
    std::memcpy(counters, stats + 4, sizeof counters);
    EXPECT_EQ(counters[0] + counters[1] + counters[2] + counters[3], 0u);
    pf::PacketClose(port);
}

TEST_F(PacketDriverTest, ClosingCompletesWhatIsPending) {
    int error = 0;
    pf::PacketHandle* port = OpenPort("p0", &error);
    ASSERT_NE(port, nullptr);
    std::uint8_t a[64], b[64];
    Operation first, second;
    ASSERT_EQ(pf::PacketRead(port, a, sizeof a, &first.op), pf::PacketIo::Pending);
    ASSERT_EQ(pf::PacketRead(port, b, sizeof b, &second.op), pf::PacketIo::Pending);
    // Two reads are pending at once and both use memory of this stack frame. The counts are
    // checked with no wait, because PacketClose has to complete every pending operation, with
    // ECANCELED, before it returns; a later callback could find the Operation gone.
    pf::PacketClose(port);
    EXPECT_EQ(first.completions.load(), 1);
    EXPECT_EQ(second.completions.load(), 1);
    EXPECT_EQ(first.op.status.load(), ECANCELED);
}

TEST_F(PacketDriverTest, TheHelperSurvivesMalformedRequests) {
    ASSERT_TRUE(client.RunInThread([&] {
        const std::string endpoint = pf::ServiceDeviceEndpoint(pf::ServiceScope(), "QEVPKTDE");
        // One message far too short, one of exactly the right size with a wrong magic and version,
        // and one longer than a request.
        const std::vector<Bytes> junk = {
            {0x01},
            Bytes(sizeof(pf::packetwire::OpenRequest), 0xFF),
            Bytes(4000, 0x00),
        };
        for (const Bytes& j : junk) {
            const int fd = pf::ConnectToEndpoint(endpoint);
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(pf::SendMessage(fd, j.data(), j.size()));
            std::uint8_t reply[64];
            const ssize_t n = pf::ReceiveMessage(fd, reply, sizeof reply, 5000);
            // The helper may hang up, which gives 0, or send a complete reply with an error
            // status. A timeout gives a negative result and fails the check, so a helper that
            // hangs is noticed too. Each message has its own connection, since the helper may have
            // closed the one before.
            EXPECT_TRUE(n == 0 || n == static_cast<ssize_t>(sizeof(pf::packetwire::OpenReply)));
            if (n == static_cast<ssize_t>(sizeof(pf::packetwire::OpenReply))) {
                pf::packetwire::OpenReply r;
                std::memcpy(&r, reply, sizeof r);
                EXPECT_NE(r.status, 0);
            }
            close(fd);
        }
        // An opened control device that is sent a request with lengths that do not add up.
        int error = 0;
        pf::PacketHandle* control = pf::PacketOpen("QEVPKTDE", nullptr, &error);
        ASSERT_NE(control, nullptr);
        std::uint32_t returned = 0;
        std::uint8_t out[16];
        EXPECT_NE(pf::PacketDeviceIoControl(control, 0x8000CAFE, nullptr, 0, out, sizeof out, &returned), 0);
        pf::PacketClose(control);
        control = pf::PacketOpen("QEVPKTDE", nullptr, &error);
        EXPECT_NE(control, nullptr) << "the helper still serves";
        pf::PacketClose(control);
    }));
}

TEST_F(PacketDriverTest, TheHelperServesNoOtherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    ASSERT_TRUE(client.RunInThread([&] {
        const std::string endpoint = pf::ServiceDeviceEndpoint(pf::ServiceScope(), "QEVPKTDE");
        const pid_t pid = fork();
        if (pid == 0) {
            // The group is changed first: once the user id is no longer root's, the process may
            // not change its group any more. The child reports through its exit code, since a
            // gtest failure recorded in it would be lost to the parent: 2 for the change of user,
            // 3 for the connection, 4 for an answer or a timeout. _exit leaves without running the
            // test program's exit handlers a second time.
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
            const int fd = pf::ConnectToEndpoint(endpoint);  // root's helper is trusted by us
            if (fd < 0) _exit(3);
            pf::packetwire::OpenRequest request{};
            request.magic = pf::packetwire::kOpenMagic;
            request.version = pf::packetwire::kVersion;
            pf::SendMessage(fd, &request, sizeof request);
            std::uint8_t reply[16];
            // The helper hangs up on a stranger: no answer comes.
            _exit(pf::ReceiveMessage(fd, reply, sizeof reply, 5000) <= 0 && errno != ETIMEDOUT ? 0 : 4);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }));
}

// ---- what a second local user can do with the helper

constexpr uid_t kSecondUser = 61999;  // a spare uid with no account

// Sets the calling thread's three capability sets through the plain system call. Version 3 of the
// interface takes two blocks of 32 bits: data[0] covers capabilities 0 to 31 and data[1] the rest,
// which stay zero and are thereby given up. CAP_NET_RAW is number 13, so its bit 1 << 13 = 0x2000
// belongs to the first block.
bool SetCapabilities(std::uint32_t permitted, std::uint32_t effective, std::uint32_t inheritable) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    data[0].permitted = permitted;
    data[0].effective = effective;
    data[0].inheritable = inheritable;
    return syscall(SYS_capset, &header, data) == 0;
}

// A frame that carries the text, so that the far end can tell it.
Bytes Marked(const Mac& destination, const Mac& source, std::uint16_t type, std::uint8_t versionType,
             std::uint8_t code, const std::string& text, std::size_t size = 0) {
    Bytes f = BuildPppoeFrame(destination, source, type, code, 0, {mivtest::TextTag(0x0101, text)});
    // Byte 14 is the first one after the Ethernet header and holds the PPPoE version and type, 4
    // bits each. 0x11 is version 1 and type 1, the valid value. It is overwritten after building,
    // so a test can send a frame that is wrong in this byte alone.
    f[14] = versionType;
    // Only ever lengthens. With the default size of 0 the frame stays as built; with 1600 it is
    // filled up with 0x21 bytes.
    if (size > f.size()) f.resize(size, 0x21);
    return f;
}

// The second user, with a helper of its own that holds CAP_NET_RAW (as `setcap` gives it) and
// without the right itself. Runs in a child process of the test's client namespace.
class SecondUserTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!mivtest::CanMakeNetNamespaces(&why)) GTEST_SKIP() << why;
        // The user starts the packet driver's helper from the build's folder: only when the rule
        // of trusted files admits it for that user.
        if (!mivtest::BuildTreeTrusted(kSecondUser, kSecondUser, &why)) GTEST_SKIP() << why;
        ASSERT_TRUE(client.Ok() && far.Ok());
        ASSERT_TRUE(client.AddVethPair("p0", "f0", &far));
        // A second link, so that a test can try to get a frame from a port on p0 out through p1.
        ASSERT_TRUE(client.AddVethPair("p1", "f1", &far));
        // mkdtemp writes the chosen name into this array, so it cannot be a string literal.
        char pattern[] = "/tmp/mivt-second-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        // Recorded before the chown is checked, so TearDown removes the folder even if that
        // assertion fails.
        folder = pattern;
        ASSERT_EQ(chown(folder.c_str(), kSecondUser, kSecondUser), 0);
    }
    void TearDown() override {
        if (!folder.empty()) mivtest::RemoveTree(folder);
    }

    // Runs body as the second user; its helper runs meanwhile. The child's exit code: 0, or
    // how many of its checks failed (they are printed on its standard error).
    int AsSecondUser(const std::function<int()>& body) {
        const std::string root = folder;
        return client.RunInChild([&]() -> int {
            const std::uint32_t raw = 1u << CAP_NET_RAW;
            // The order matters. Keeping capabilities has to be asked for first, because leaving
            // user id 0 would otherwise clear the permitted set. The supplementary groups and the
            // group id come next, since changing them needs root's rights, and the user id comes
            // last.
            if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || setgroups(0, nullptr) != 0 ||
                setresgid(kSecondUser, kSecondUser, kSecondUser) != 0 ||
                setresuid(kSecondUser, kSecondUser, kSecondUser) != 0)
                return 100;
            // Made after the change of user, so they belong to the second user and nobody else but
            // root can enter them.
            for (const char* sub : {"/named", "/services", "/pipes"})
                if (mkdir((root + sub).c_str(), 0700) != 0) return 101;
            // Set in the child before the manager is opened, so the parent's environment is left
            // as it was.
            setenv("OXA_NAMED_DIR", (root + "/named").c_str(), 1);
            setenv("OXA_SERVICES_DIR", (root + "/services").c_str(), 1);
            setenv("MIV_PIPE_DIR", (root + "/pipes").c_str(), 1);
            // The right goes to the helper it starts, as a file capability would give it.
            if (!SetCapabilities(raw, raw, raw) ||
                prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_RAW, 0, 0) != 0)
                return 102;
            int error = 0;
            // The bit is needed in all three sets above: the change of user emptied the effective
            // set, and the kernel raises an ambient capability only if it is both permitted and
            // inheritable. An ambient capability survives the exec of an ordinary program, which
            // is how the helper gets the right from here.
            auto manager = pf::ServiceManager::Open(&error);
            if (!manager ||
                manager->Create("QEVPKTDE", "QEVPKTDE", (pf::ProgramDirectory() + pf::kPacketDriverProgram).c_str()) != 0 ||
                manager->Start("QEVPKTDE") != 0)
                return 103;
            // From here on the user has no right of its own.
            if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 || !SetCapabilities(0, 0, 0)) return 104;
            const int own = socket(AF_PACKET, SOCK_RAW, 0);
            if (own >= 0 || errno != EPERM) return 105;
            // Codes from 100 up mean that the set-up failed, so they stay apart from the small
            // numbers a body returns for failed checks.
            const int failed = body();
            manager->Stop("QEVPKTDE");
            return failed;
        });
    }

    mivtest::NetNamespace client;
    mivtest::NetNamespace far;
    std::string folder;
};

// Used inside child processes, where gtest's own failures would not reach the parent. It needs a
// local `int failed` in scope, which the child then returns as its exit code. The do-while makes
// it one statement, so it can be followed by a semicolon anywhere. The errno shown is the latest
// one and need not belong to the check.
#define SECOND_CHECK(condition, what)                                      \
    do {                                                                   \
        if (!(condition)) {                                                \
            std::fprintf(stderr, "second user: %s (errno %d)\n", what, errno); \
            ++failed;                                                      \
        }                                                                  \
    } while (0)

TEST_F(SecondUserTest, SendsOnlyPppoeFramesOfAHostFromTheAdaptersOwnAddressOnThatAdapter) {
    // Both far ends are opened before the child runs, because a packet socket sees only what
    // arrives after it was bound. The frames then wait in its queue until the child has ended and
    // they are read.
    FarEnd f0(far, "f0");
    FarEnd f1(far, "f1");
    Mac own{};
    {
        std::string out;
        client.Ip({"-o", "link", "show", "dev", "p0"}, &out);
        const std::size_t at = out.find("link/ether ");
        ASSERT_NE(at, std::string::npos);
        std::sscanf(out.c_str() + at + 11, "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &own[0], &own[1], &own[2], &own[3],
                    &own[4], &own[5]);
    }
    const Mac stranger = {0x02, 0x66, 0x66, 0x66, 0x66, 0x66};
    const Mac broadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const Mac peer = {0x02, 0x0A, 0x0C, 0x00, 0x00, 0x01};
    struct Forged {
        const char* what;
        Bytes frame;
        int error;  // how the driver refuses it
    };
    // Each entry breaks a different rule, and the error tells which kind: EPERM for a frame this
    // user may not send, EINVAL for a malformed header, EMSGSIZE for one too long. Code 0x07 is an
    // offer, which a concentrator sends and a host does not; a host's own discovery starts with
    // code 0x09.
    const std::vector<Forged> forged = {
        {"ARP from another address", Marked(broadcast, stranger, 0x0806, 0x11, 0, "MIVFORGE-arp"), EPERM},
        {"IPv4 from the adapter's address", Marked(peer, own, 0x0800, 0x11, 0, "MIVFORGE-ip"), EPERM},
        {"PADI from another address", Marked(broadcast, stranger, 0x8863, 0x11, 0x09, "MIVFORGE-padi"), EPERM},
        {"session frame from another address", Marked(peer, stranger, 0x8864, 0x11, 0x00, "MIVFORGE-ses"), EPERM},
        {"an offer (a concentrator's code)", Marked(peer, own, 0x8863, 0x11, 0x07, "MIVFORGE-pado"), EPERM},
        {"another PPPoE version", Marked(peer, own, 0x8864, 0x12, 0x00, "MIVFORGE-ver"), EINVAL},
        {"longer than a frame", Marked(peer, own, 0x8864, 0x11, 0x00, "MIVFORGE-long", 1600), EMSGSIZE},
    };
    // These three are the same permitted discovery frame and differ only in their text. MIVLAST is
    // written after the others, so its arrival tells the far end that everything sent before it
    // has come or will not come.
    const Bytes legit = Marked(broadcast, own, 0x8863, 0x11, 0x09, "MIVLEGIT");
    const Bytes last = Marked(broadcast, own, 0x8863, 0x11, 0x09, "MIVLAST");
    const Bytes aimed = Marked(broadcast, own, 0x8863, 0x11, 0x09, "MIVAIMED");

    const int failed = AsSecondUser([&]() -> int {
        int failed = 0;
        int error = 0;
        pf::PacketHandle* lo = pf::PacketOpen("QEVPKTDE", "lo", &error);
        SECOND_CHECK(!lo && error == ENODEV, "the loopback interface is no adapter");
        pf::PacketHandle* port = pf::PacketOpen("QEVPKTDE", "p0", &error);
        if (!port) {
            std::fprintf(stderr, "second user: no port (%d)\n", error);
            return 50;
        }
        const int fd = pf::PacketHandleDescriptor(port);
        // Through the driver every forged frame fails at once.
        for (const Forged& f : forged) {
            Operation op;
            const pf::PacketIo io = pf::PacketWrite(port, f.frame.data(), static_cast<std::uint32_t>(f.frame.size()), &op.op);
            SECOND_CHECK(io == pf::PacketIo::Failed && op.op.status.load() == f.error, f.what);
        }
        // Past the driver, straight into what the user holds: the helper drops them.
        for (const Forged& f : forged) send(fd, f.frame.data(), f.frame.size(), MSG_NOSIGNAL);
        // No promiscuous mode, no other interface, no binding elsewhere.
        std::uint8_t request[16] = {};
        const std::uint32_t oid = pf::kOidCurrentPacketFilter, four = 4, promiscuous = pf::kFilterPromiscuous;
        std::memcpy(request + 4, &oid, 4);
        std::memcpy(request + 8, &four, 4);
        std::memcpy(request + 12, &promiscuous, 4);
        std::uint32_t returned = 0;
        SECOND_CHECK(pf::PacketDeviceIoControl(port, pf::kPacketSetOid, request, 16, request, 16, &returned) != 0,
                     "the promiscuous filter is refused");
        packet_mreq membership{};
        membership.mr_ifindex = static_cast<int>(if_nametoindex("p0"));
        membership.mr_type = PACKET_MR_PROMISC;
        SECOND_CHECK(setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &membership, sizeof membership) != 0,
                     "no promiscuous membership on what the user holds");
        sockaddr_ll elsewhere{};
        elsewhere.sll_family = AF_PACKET;
        elsewhere.sll_protocol = htons(ETH_P_ALL);
        elsewhere.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
        SECOND_CHECK(bind(fd, reinterpret_cast<sockaddr*>(&elsewhere), sizeof elsewhere) != 0, "no binding to lo");
        // An address given with a frame is no way to another interface: it goes on p0 or nowhere.
        elsewhere.sll_ifindex = static_cast<int>(if_nametoindex("p1"));
        // Either outcome is accepted. If the channel takes the frame, it counts as one more sent
        // on p0, so the expected total is 3 instead of 2.
        const bool addressed = sendto(fd, aimed.data(), aimed.size(), MSG_NOSIGNAL,
                                      reinterpret_cast<sockaddr*>(&elsewhere), sizeof elsewhere) >= 0;
        // A host's own PPPoE frames go out.
        for (const Bytes* frame : {&legit, &last}) {
            Operation op;
            const pf::PacketIo io = pf::PacketWrite(port, frame->data(), static_cast<std::uint32_t>(frame->size()), &op.op);
            SECOND_CHECK(io == pf::PacketIo::Done, "a PADI of its own goes out");
        }
        std::uint8_t stats[pf::kStatsBufferSize] = {};
        SECOND_CHECK(pf::PacketDeviceIoControl(port, pf::kPacketGetStats, stats, sizeof stats, stats, sizeof stats,
                                               &returned) == 0,
                     "statistics");
        std::uint32_t counters[4];
        std::memcpy(counters, stats + 4, sizeof counters);
        SECOND_CHECK(counters[1] == (addressed ? 3u : 2u), "its own frames sent");
        // Every frame of the list was tried twice, once through PacketWrite and once straight into
        // the channel. With 7 entries that is 14, so both ways are counted.
        SECOND_CHECK(counters[3] == 2 * forged.size(), "every forged frame counted as refused");
        pf::PacketClose(port);
        return failed;
    });
    EXPECT_EQ(failed, 0);

    std::vector<Bytes> seen;
    ASSERT_TRUE(f0.ReceiveUntil("MIVLAST", 5000, &seen)) << "the user's own frames went out";
    int legitCount = 0;
    // The list may also hold frames of the kernel's own and the MIVAIMED one, so frames are told
    // apart by their text and not by how many came. Exactly one MIVLEGIT shows that nothing was
    // sent twice.
    for (const Bytes& frame : seen) {
        EXPECT_FALSE(FarEnd::Holds(frame, "MIVFORGE")) << "a forged frame reached the peer";
        legitCount += FarEnd::Holds(frame, "MIVLEGIT");
    }
    EXPECT_EQ(legitCount, 1);
    seen.clear();
    f1.ReceiveUntil("MIVLAST", 0, &seen);
    for (const Bytes& frame : seen) EXPECT_FALSE(FarEnd::Holds(frame, "MIV")) << "nothing on another interface";
    std::string link;
    client.Ip({"-o", "link", "show", "dev", "p0"}, &link);
    EXPECT_EQ(link.find("PROMISC"), std::string::npos);
}

// The right comes from the helper's file, as `setcap cap_net_raw+ep` gives it, to a user without
// any right: the helper started through the descriptor that was checked still gets it.
TEST_F(SecondUserTest, TheHelpersFileCapabilityGivesItTheRightItsUserLacks) {
    struct Case {
        const char* what;
        const char* capability;  // of the helper's file, or none
        int start;               // what the start gives
    };
    const Case cases[] = {
        {"a helper with the file capability", "cap_net_raw+ep", 0},
        {"a helper without it", nullptr, EPERM},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Root's copy of the helper, in a folder of root's within the user's own.
        const std::string root = folder + "/" + std::to_string(index++);
        ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root + "/bin").c_str(), 0755), 0);
        const std::string helper = root + "/bin/" + pf::kPacketDriverProgram;
        {
            // Copying the bytes makes a plain new file that carries no capability of the source
            // over. The inner block closes both streams, so the copy is complete before its mode
            // and capability are set. The order matters, because writing to a file takes its
            // capability away.
            std::ifstream in(pf::ProgramDirectory() + pf::kPacketDriverProgram, std::ios::binary);
            std::ofstream out(helper, std::ios::binary);
            out << in.rdbuf();
        }
        ASSERT_EQ(chmod(helper.c_str(), 0755), 0);
        if (c.capability) {
            cap_t caps = cap_from_text(c.capability);
            ASSERT_NE(caps, nullptr);
            const int set = cap_set_file(helper.c_str(), caps);
            cap_free(caps);
            ASSERT_EQ(set, 0) << "the file system keeps no file capability: " << errno;
        }
        // Root makes these and hands them over, since the user may not create anything in the
        // folder around them, which belongs to root.
        for (const char* sub : {"/named", "/services", "/pipes"}) {
            ASSERT_EQ(mkdir((root + sub).c_str(), 0700), 0);
            ASSERT_EQ(chown((root + sub).c_str(), kSecondUser, kSecondUser), 0);
        }
        const int failed = client.RunInChild([&]() -> int {
            int failed = 0;
            // No right is kept across the change of user.
            if (setgroups(0, nullptr) != 0 || setresgid(kSecondUser, kSecondUser, kSecondUser) != 0 ||
                setresuid(kSecondUser, kSecondUser, kSecondUser) != 0)
                return 100;
            const int own = socket(AF_PACKET, SOCK_RAW, 0);
            SECOND_CHECK(own < 0 && errno == EPERM, "the user has no right of its own");
            setenv("OXA_NAMED_DIR", (root + "/named").c_str(), 1);
            setenv("OXA_SERVICES_DIR", (root + "/services").c_str(), 1);
            setenv("MIV_PIPE_DIR", (root + "/pipes").c_str(), 1);
            int error = 0;
            auto manager = pf::ServiceManager::Open(&error);
            if (!manager || manager->Create("QEVPKTDE", "QEVPKTDE", helper.c_str()) != 0) return 101;
            std::string why;
            // The start succeeds or gives EPERM according to the file alone; user, folders and
            // calls are the same in both cases. `why` has to stay empty in both, and its text is
            // printed if it does not.
            const int started = manager->Start("QEVPKTDE", 20000, &why);
            SECOND_CHECK(started == c.start, "the start's result");
            SECOND_CHECK(why.empty(), why.c_str());
            if (started == 0) {
                pf::PacketHandle* port = pf::PacketOpen("QEVPKTDE", "p0", &error);
                SECOND_CHECK(port != nullptr, "the helper opens a port");
                if (port) pf::PacketClose(port);
                SECOND_CHECK(manager->End("QEVPKTDE", 10000) == 0, "the helper ends");
            }
            return failed;
        });
        EXPECT_EQ(failed, 0);
    }
}

// A client that never reads its answers or its frames holds up nobody else.
TEST_F(PacketDriverTest, AClientThatNeverReadsIsDroppedAndOthersAreServed) {
    // The frames below are sent from a thread inside client, but they still leave from f0, because
    // the socket belongs to the namespace it was made in.
    FarEnd end(far, "f0");
    const Mac ours = MacOf(client, "p0");
    const Mac theirs = MacOf(far, "f0");
    ASSERT_TRUE(client.RunInThread([&] {
        const std::string endpoint = pf::ServiceDeviceEndpoint(pf::ServiceScope(), "QEVPKTDE");
        // One that asks for the adapter list again and again and reads nothing.
        const int greedy = pf::ConnectToEndpoint(endpoint);
        ASSERT_GE(greedy, 0);
        // The adapter name stays empty, so this opens the control device, as a null adapter does
        // in PacketOpen.
        pf::packetwire::OpenRequest open{};
        open.magic = pf::packetwire::kOpenMagic;
        open.version = pf::packetwire::kVersion;
        ASSERT_TRUE(pf::SendMessage(greedy, &open, sizeof open));
        // Without this, send would block as soon as the channel is full, since nobody reads the
        // answers. Now it fails instead and ends the loop, which 5000 requests bound in any case.
        // `asked` is the number that was really accepted.
        ASSERT_EQ(fcntl(greedy, F_SETFL, O_NONBLOCK), 0);
        const pf::packetwire::IoRequest list{pf::kPacketGetAdapterList, 0, pf::kAdapterListSize};
        int asked = 0;
        while (asked < 5000 && send(greedy, &list, sizeof list, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof list))
            ++asked;
        // And one that opened the adapter and reads none of its frames.
        int error = 0;
        pf::PacketHandle* deaf = pf::PacketOpen("QEVPKTDE", "p0", &error);
        ASSERT_NE(deaf, nullptr) << error;
        for (int i = 0; i < 600; ++i) end.Send(BuildPppoeFrame(ours, theirs, 0x8864, 0x00, 9, {mivtest::TextTag(1, "flood")}));
        // Every frame was either queued for it or counted as dropped: it lost what it did not read.
        auto counters = [&](pf::PacketHandle* handle) {
            std::uint8_t stats[pf::kStatsBufferSize] = {};
            std::uint32_t returned = 0;
            // If the request fails, the zeros stay and the waiting loop below simply tries again
            // until its deadline.
            std::array<std::uint32_t, 4> c{};
            if (pf::PacketDeviceIoControl(handle, pf::kPacketGetStats, stats, sizeof stats, stats, sizeof stats,
                                          &returned) == 0)
                std::memcpy(c.data(), stats + 4, sizeof c);
            return c;
        };
        const std::int64_t end600 = mivtest::NowMs() + 10000;
        while (counters(deaf)[0] + counters(deaf)[2] < 600 && mivtest::NowMs() < end600) usleep(2000);
        // The loop condition asks for the counters twice, so its two numbers come from different
        // moments. The checks use this single reading instead, where received and dropped must add
        // up to exactly 600, for example 250 + 350.
        const std::array<std::uint32_t, 4> lost = counters(deaf);
        EXPECT_EQ(lost[0] + lost[2], 600u);
        EXPECT_GT(lost[2], 0u) << "frames dropped";

        // Another client is served all the same.
        const int other = pf::ConnectToEndpoint(endpoint);
        ASSERT_GE(other, 0);
        ASSERT_TRUE(pf::SendMessage(other, &open, sizeof open));
        pf::packetwire::OpenReply reply{};
        ASSERT_EQ(pf::ReceiveMessage(other, &reply, sizeof reply, 5000), static_cast<ssize_t>(sizeof reply));
        EXPECT_EQ(reply.status, 0);
        close(other);
        pf::PacketHandle* port = pf::PacketOpen("QEVPKTDE", "p0", &error);
        ASSERT_NE(port, nullptr) << error;
        std::uint8_t buffer[1514];
        Operation read;
        const Bytes wanted = BuildPppoeFrame(ours, theirs, 0x8864, 0x00, 7, {mivtest::TextTag(1, "after")});
        ASSERT_NE(pf::PacketRead(port, buffer, sizeof buffer, &read.op), pf::PacketIo::Failed);
        end.Send(wanted);
        ASSERT_TRUE(read.WaitDone(5000));
        EXPECT_EQ(Bytes(buffer, buffer + read.op.bytes.load()), wanted);
        pf::PacketClose(deaf);
        pf::PacketClose(port);

        // The greedy one was let go: what it finds is its queued answers, then the end.
        ASSERT_EQ(fcntl(greedy, F_SETFL, 0), 0);
        std::uint8_t answer[sizeof(pf::packetwire::IoReply) + pf::kAdapterListSize];
        int answers = 0;
        ssize_t n;
        while ((n = pf::ReceiveMessage(greedy, answer, sizeof answer, 5000)) > 0) ++answers;
        // Closed (with its unread requests: a reset).
        EXPECT_TRUE(n == 0 || errno == ECONNRESET) << "the helper closed the connection: " << n << " " << errno;
        // Fewer answers than accepted requests: the helper gave the connection up with requests
        // outstanding and did not work through them all.
        EXPECT_LT(answers, asked);
        close(greedy);
    }));
}

}  // namespace
