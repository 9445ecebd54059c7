// The socket box against real peers (socat, dnsmasq) and small socket fixtures, each inside a
// network namespace that the test makes: exchanges, a peer's close and reset, refused ports, ICMP
// error reports that a datagram conduit goes on after, name look-ups, closes that overtake a
// look-up, a connect or a receive, and the error table.
#include "oxaBoxIPWin32.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "oxaConduit.h"
#include "oxaCore.h"
#include "oxaNames.h"
#include "platform/sockets/host_lookup.h"
#include "platform/sockets/winsock_errors.h"
#include "tests/support/burst_clock.h"
#include "tests/support/dns_lab.h"
#include "tests/support/icmp_forge.h"
#include "tests/support/log_capture.h"
#include "tests/support/netns.h"
#include "tests/support/resolver_files.h"
#include "tests/support/temp_folders.h"

namespace {

constexpr const char* kHere = "10.77.0.1";    // the namespace's own address
constexpr const char* kSilent = "10.77.0.2";  // on the same link, where nobody answers

std::uint32_t Ip(const char* dotted) {
    in_addr address{};
    inet_pton(AF_INET, dotted, &address);
    return address.s_addr;
}

std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::size_t CountEntries(const char* folder) {
    std::size_t count = 0;
    if (DIR* dir = ::opendir(folder)) {
        while (dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.') ++count;
        ::closedir(dir);
    }
    return count;
}
std::size_t ThreadCount() { return CountEntries("/proc/self/task"); }

// The process's sockets and event descriptors (what a socket box opens), as "fd=target" texts.
std::vector<std::string> SocketDescriptors() {
    std::vector<std::string> found;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            char target[256] = {};
            const std::string link = std::string("/proc/self/fd/") + entry->d_name;
            if (::readlink(link.c_str(), target, sizeof target - 1) <= 0) continue;
            const std::string text = target;
            if (text.rfind("socket:", 0) == 0 || text.rfind("anon_inode:", 0) == 0)
                found.push_back(std::string(entry->d_name) + "=" + text);
        }
        ::closedir(dir);
    }
    std::sort(found.begin(), found.end());
    return found;
}

// Waits until the calling thread's network namespace holds a TCP socket whose SYN waits for an
// answer: a connect on its way.
bool WaitForSynSent() {
    for (int i = 0; i < 10000; ++i) {
        std::ifstream tcp("/proc/thread-self/net/tcp");
        std::string line;
        std::getline(tcp, line);  // the heading
        while (std::getline(tcp, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            if (state == "02") return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Waits until the threads of the process are back to a count (a thread that ended its work may
// take a moment to be gone).
bool WaitForThreadCount(std::size_t count) {
    for (int i = 0; i < 10000; ++i) {
        if (ThreadCount() == count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ThreadCount() == count;
}

std::size_t CountLines(const std::vector<std::string>& lines, const std::string& text) {
    std::size_t n = 0;
    for (const std::string& line : lines)
        if (line.find(text) != std::string::npos) ++n;
    return n;
}

OxaInt Integer(OXABoxIP& box, std::uint32_t id) {
    OxaInt value = -1;
    box.GetProperty(id, &value);
    return value;
}

// Waits until the box has counted `count` ICMP error reports.
bool WaitForErrorReports(OXABoxIP& box, OxaInt count) {
    for (int i = 0; i < 10000; ++i) {
        if (Integer(box, OXAProperty_IPErrorReports) >= count) return Integer(box, OXAProperty_IPErrorReports) == count;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Waits until the socket holds an error for its next call (poll shows it without taking it).
bool WaitForPendingError(int fd) {
    pollfd p{fd, 0, 0};
    return ::poll(&p, 1, 10000) == 1 && (p.revents & POLLERR) != 0;
}

// What reaches a conduit's user, with waits for what a test expects.
class Reports {
public:
    struct Entry {
        OXABox* box;
        OXAResult result;
        OxaInt parameter;
    };

    static void Callback(OXAConduit*, OXABox* box, std::uint32_t, OXAResult result, OxaInt parameter, OxaInt refCon) {
        auto* self = reinterpret_cast<Reports*>(refCon);
        std::lock_guard<std::mutex> lock(self->m_lock);
        self->m_entries.push_back({box, result, parameter});
        self->m_changed.notify_all();
    }

    void Attach(OXAConduit& conduit) {
        conduit.SetProperty(OXAProperty_ConduitRefCon, reinterpret_cast<OxaInt>(this));
        conduit.SetProperty(OXAProperty_ConduitCallback, reinterpret_cast<OxaInt>(&Reports::Callback));
    }

    std::size_t Count(OXAResult result, OxaInt parameter) {
        std::lock_guard<std::mutex> lock(m_lock);
        return CountLocked(result, parameter);
    }
    std::size_t Count(OXAResult result) {
        std::lock_guard<std::mutex> lock(m_lock);
        std::size_t n = 0;
        for (const Entry& e : m_entries) n += e.result == result;
        return n;
    }
    // Waits until `count` reports of the result (with the parameter, unless any) have come.
    bool WaitFor(OXAResult result, std::size_t count, int timeoutMs, bool anyParameter = true, OxaInt parameter = 0) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            if (!anyParameter) return CountLocked(result, parameter) >= count;
            std::size_t n = 0;
            for (const Entry& e : m_entries) n += e.result == result;
            return n >= count;
        });
    }
    std::vector<OxaInt> Progress() {
        std::lock_guard<std::mutex> lock(m_lock);
        std::vector<OxaInt> out;
        for (const Entry& e : m_entries)
            if (e.result == OXAResult_ProgressIndication && e.box && e.parameter >= 0x04100101 && e.parameter <= 0x04100103)
                out.push_back(e.parameter);
        return out;
    }

private:
    std::size_t CountLocked(OXAResult result, OxaInt parameter) {
        std::size_t n = 0;
        for (const Entry& e : m_entries) n += e.result == result && e.parameter == parameter;
        return n;
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Entry> m_entries;
};

// A conduit with one socket box at its bottom.
struct IpConduit {
    IpConduit(OXACore* core, std::uint32_t protocol, const std::string& host, std::uint16_t port)
        : conduit(std::make_unique<OXAConduit>(core)), box(new OXABoxIP(nullptr)) {
        conduit->AddBox(box);
        reports.Attach(*conduit);
        box->SetProperty(OXAProperty_IPProtocol, protocol);
        box->SetProperty(OXAProperty_IPRemoteAddress, host.c_str());
        box->SetProperty(OXAProperty_IPRemotePort, static_cast<OxaInt>(port));
    }
    ~IpConduit() {
        conduit->Close();
        conduit.reset();
    }
    // The next packet in the conduit's read queue.
    std::string ReadPacket() {
        char buffer[2048];
        std::uint32_t length = sizeof buffer;
        if (conduit->Read(buffer, length) != OXAResult_NoError) return "<none>";
        return std::string(buffer, length);
    }

    std::unique_ptr<OXAConduit> conduit;
    OXABoxIP* box;
    Reports reports;
};

// A box above the socket box that reads each incoming packet with a buffer of a chosen size.
class SmallReader : public OXABox {
public:
    explicit SmallReader(std::uint32_t room) : OXABox(0x0420F600u, nullptr), m_room(room) {}
    OXAResult Open() override {
        SetState(OXAObjectState_Open, false);
        return OXAResult_NoError;
    }
    OXAResult Close() override {
        SetState(OXAObjectState_Closed, false);
        return OXAResult_NoError;
    }
    OXAResult Write(const void* buffer, std::uint32_t length) override {
        return GetConduit()->WriteNext(this, buffer, length);
    }
    OXAResult Notification(OXAConduit* conduit, OXABox* below, std::uint32_t, OXAResult result, OxaInt) override {
        if (result != OXAResult_IncomingDataAvailable) return OXAResult_NoError;
        char buffer[64];
        std::uint32_t length = m_room;
        const OXAResult first = below->Read(buffer, length);
        std::uint32_t again = sizeof buffer;
        const OXAResult second = below->Read(buffer, again);
        {
            std::lock_guard<std::mutex> lock(m_lock);
            reads.push_back({first, length, second, again, std::string(buffer, second == OXAResult_NoError ? again : 0)});
        }
        m_done.notify_all();
        (void)conduit;
        return OXAResult_StopNotification;
    }
    struct ReadPair {
        OXAResult first;
        std::uint32_t firstLength;
        OXAResult second;
        std::uint32_t secondLength;
        std::string data;
    };
    bool WaitForRead(int timeoutMs) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_done.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !reads.empty(); });
    }
    std::vector<ReadPair> reads;

private:
    std::uint32_t m_room;
    std::mutex m_lock;
    std::condition_variable m_done;
};

// A box above the socket box that keeps the read thread inside the notification of a datagram
// while it is told to hold: the socket's next error waits for whoever asks the socket next.
class HoldingReader : public OXABox {
public:
    HoldingReader() : OXABox(0x0420F500u, nullptr) {}
    OXAResult Open() override {
        SetState(OXAObjectState_Open, false);
        return OXAResult_NoError;
    }
    OXAResult Close() override {
        SetState(OXAObjectState_Closed, false);
        return OXAResult_NoError;
    }
    OXAResult Write(const void* buffer, std::uint32_t length) override {
        return GetConduit()->WriteNext(this, buffer, length);
    }
    OXAResult Notification(OXAConduit*, OXABox* below, std::uint32_t, OXAResult result, OxaInt) override {
        if (result != OXAResult_IncomingDataAvailable) return OXAResult_NoError;
        void* data = nullptr;
        std::uint32_t length = 0;
        below->ReadPtr(data, length);
        std::unique_lock<std::mutex> lock(m_lock);
        m_received.emplace_back(static_cast<const char*>(data), length);
        m_holding = m_hold;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return !m_hold; });
        m_holding = false;
        return OXAResult_StopNotification;
    }
    void Hold() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_hold = true;
    }
    void Release() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_hold = false;
        m_changed.notify_all();
    }
    // Waits until the read thread is held inside a notification.
    bool WaitUntilHolding(int timeoutMs) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_holding; });
    }
    bool WaitForData(const std::string& data, int timeoutMs) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            return std::find(m_received.begin(), m_received.end(), data) != m_received.end();
        });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_received;
    bool m_hold = false;
    bool m_holding = false;
};

// A thread that is joined however the test leaves its scope.
class Joining {
public:
    explicit Joining(std::function<void()> body) : m_thread(std::move(body)) {}
    ~Joining() {
        if (m_thread.joinable()) m_thread.join();
    }
    void Join() {
        if (m_thread.joinable()) m_thread.join();
    }

private:
    std::thread m_thread;
};

// A plain socket of the test, bound in the namespace.
class FixtureSocket {
public:
    FixtureSocket(int type, const char* address, std::uint16_t port) {
        m_fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = Ip(address);
        a.sin_port = htons(port);
        m_ok = ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (type == SOCK_STREAM) m_ok = m_ok && ::listen(m_fd, 4) == 0;
    }
    ~FixtureSocket() {
        if (m_fd >= 0) ::close(m_fd);
    }
    bool Ok() const { return m_ok; }
    int Fd() const { return m_fd; }
    // Waits for a datagram and tells who sent it.
    bool ReceiveFrom(sockaddr_in* from, std::string* data, int timeoutMs) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return false;
        char buffer[2048];
        socklen_t size = sizeof *from;
        const ssize_t n = ::recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(from), &size);
        if (n < 0) return false;
        if (data) data->assign(buffer, static_cast<std::size_t>(n));
        return true;
    }
    void SendTo(const sockaddr_in& to, const std::string& data) {
        ::sendto(m_fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    int Accept(int timeoutMs) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return -1;
        return ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    }

private:
    int m_fd = -1;
    bool m_ok = false;
};

class IpBoxTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!mivtest::CanMakeNetNamespaces(&why)) GTEST_SKIP() << why;
        m_ns = std::make_unique<mivtest::NetNamespace>();
        ASSERT_TRUE(m_ns->Ok()) << m_ns->Error();
        ASSERT_TRUE(m_ns->AddDummy("d0", std::string(kHere) + "/24"));
        m_core = OXACore::Create();
        ASSERT_NE(m_core, nullptr);
    }
    void TearDown() override {
        m_ns.reset();  // stops the programs first
        for (int fd : m_outputs) ::close(fd);
        if (m_core) OXACore::Release(m_core);
    }

    // Starts a program in the namespace and waits until it says `ready` on its standard output.
    void Start(const std::vector<std::string>& argv, const std::string& ready) {
        ASSERT_FALSE(mivtest::FindProgram(argv[0]).empty()) << argv[0] << " is not installed";
        int out = -1;
        const pid_t pid = m_ns->Spawn(argv, &out);
        ASSERT_NE(pid, 0) << argv[0];
        m_outputs.push_back(out);
        std::string seen;
        ASSERT_TRUE(mivtest::WaitForOutput(out, ready, 10000, &seen)) << argv[0] << " said: " << seen;
    }
    void StartSocat(const std::string& listen, const std::string& other) {
        Start({"socat", "-d", "-d", "-lf", "/dev/stdout", listen, other}, listen.rfind("UDP4-RECVFROM", 0) == 0 ? "receiving on" : "listening on");
    }
    void StartDnsmasq() {
        Start({"dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--bind-interfaces",
               std::string("--listen-address=") + kHere, "--port=53", "--local=/mivtest/",
               "--host-record=frontend.mivtest,10.77.0.9", "--log-facility=/dev/stdout", "--pid-file=",
               "--user=root", "--group=root"},
              "started");
    }
    void InNamespace(const std::function<void()>& body) { ASSERT_TRUE(m_ns->RunInThread(body)); }

    std::unique_ptr<mivtest::NetNamespace> m_ns;
    OXACore* m_core = nullptr;
    std::vector<int> m_outputs;
};

// ---- the error table

TEST(IpBoxErrors, EverySystemErrorReachesItsResult) {
    struct Row {
        int error;
        OXAResult result;
    };
    const Row rows[] = {
        {0, OXAResult_NoError},
        {EINTR, OXAResult_IPInterrupted},
        {EFAULT, OXAResult_IPFault},
        {EINVAL, OXAResult_IPSocketNotBound},
        {EAGAIN, OXAResult_IPWouldBlock},
        {EINPROGRESS, OXAResult_IPInProgress},
        {ENOTSOCK, OXAResult_IPNotSocket},
        {EMSGSIZE, OXAResult_IPMessageTruncated},
        {EOPNOTSUPP, OXAResult_IPOptionNotSupported},
        {ENETDOWN, OXAResult_IPNetDown},
        {ENETRESET, OXAResult_IPNetReset},
        {ECONNABORTED, OXAResult_IPConnectionAborted},
        {ECONNRESET, OXAResult_IPCircuitReset},
        {ENOTCONN, OXAResult_IPNotConnected},
        {ESHUTDOWN, OXAResult_IPShutdown},
        {EPIPE, OXAResult_IPShutdown},
        {ETIMEDOUT, OXAResult_IPTimeout},
        // Errors without a result of their own.
        {ECONNREFUSED, OXAResult_IPUnknown},
        {EHOSTUNREACH, OXAResult_IPUnknown},
        {EACCES, OXAResult_IPUnknown},
        {ENOENT, OXAResult_IPUnknown},
    };
    for (const Row& row : rows)
        EXPECT_EQ(OXABoxIP::ResultOfSocketError(pf::sockets::WsaErrorFromErrno(row.error)), row.result)
            << std::strerror(row.error);
    EXPECT_EQ(OXABoxIP::ResultOfSocketError(pf::sockets::kWsaNotinitialised), OXAResult_IPNotInitialized);

    // What ends a connect has results of its own.
    const Row connects[] = {
        {0, OXAResult_NoError},
        {ENETUNREACH, OXAResult_IPConnectUnreachable},
        {ETIMEDOUT, OXAResult_IPConnectTimedOut},
        {ECONNREFUSED, OXAResult_IPConnectRefused},
        {EHOSTUNREACH, OXAResult_IPCantConnect},
        {ECONNRESET, OXAResult_IPCantConnect},
    };
    for (const Row& row : connects)
        EXPECT_EQ(OXABoxIP::ResultOfConnectError(pf::sockets::WsaErrorFromErrno(row.error)), row.result)
            << std::strerror(row.error);
}

// ---- properties

TEST(IpBoxProperties, AddressesProtocolAndByteOrder) {
    OXABoxIP box(nullptr);
    const std::uint32_t address = Ip("10.1.2.3");
    EXPECT_EQ(box.SetProperty(OXAProperty_IPRemoteAddress, static_cast<OxaInt>(address)), OXAResult_NoError);
    OxaInt value = 0;
    EXPECT_EQ(box.GetProperty(OXAProperty_IPRemoteAddress, &value), OXAResult_NoError);
    EXPECT_EQ(value, address);
    char text[OXAPropertyStringSize] = {};
    EXPECT_EQ(box.GetProperty(OXAProperty_IPRemoteAddress, text), OXAResult_NoError);
    EXPECT_STREQ(text, "10.1.2.3");

    // A new host text forgets the address found for the old one.
    EXPECT_EQ(box.SetProperty(OXAProperty_IPRemoteAddress, "10.9.8.7"), OXAResult_NoError);
    EXPECT_EQ(box.GetProperty(OXAProperty_IPRemoteAddress, &value), OXAResult_NoError);
    EXPECT_EQ(value, Ip("10.9.8.7"));

    EXPECT_EQ(box.GetProperty(OXAProperty_IPProtocol, &value), OXAResult_NoError);
    EXPECT_EQ(value, 1u);  // TCP
    EXPECT_EQ(box.SetProperty(OXAProperty_IPProtocol, static_cast<OxaInt>(2)), OXAResult_InvalidConfiguration);
    EXPECT_EQ(box.GetProperty(OXAProperty_IPProtocol, &value), OXAResult_NoError);
    EXPECT_EQ(value, 1u);

    EXPECT_EQ(box.SetProperty(OXAProperty_IPAddressByteOrderConverter, static_cast<OxaInt>(0x0A010203u)),
              OXAResult_NoError);
    EXPECT_EQ(box.GetProperty(OXAProperty_IPAddressByteOrderConverter, &value), OXAResult_NoError);
    EXPECT_EQ(value, 0x0302010Au);

    EXPECT_EQ(box.GetProperty(OXAProperty_IPUseNagle, &value), OXAResult_NoError);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(box.GetProperty(OXAProperty_IPConnectRetries, &value), OXAResult_NoError);
    EXPECT_EQ(value, 5u);
    value = 7;
    EXPECT_EQ(box.GetProperty(OXAProperty_IPBytesPending, &value), OXAResult_ObjectNotOpen);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(box.SetProperty(OXAProperty_IPSocket, static_cast<OxaInt>(3)), OXAResult_PropertyNotSettable);
    EXPECT_EQ(box.GetProperty(OXAProperty_IPDNS1, &value), OXAResult_UnknownProperty);  // not served

    // An ICMP error report breaks no conduit unless it is asked for; the reports are counted.
    EXPECT_EQ(box.GetProperty(OXAProperty_IPBreakOnErrorReport, &value), OXAResult_NoError);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(box.SetProperty(OXAProperty_IPBreakOnErrorReport, static_cast<OxaInt>(1)), OXAResult_NoError);
    EXPECT_EQ(box.GetProperty(OXAProperty_IPBreakOnErrorReport, &value), OXAResult_NoError);
    EXPECT_EQ(value, 1u);
    value = 7;
    EXPECT_EQ(box.GetProperty(OXAProperty_IPErrorReports, &value), OXAResult_NoError);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(box.SetProperty(OXAProperty_IPErrorReports, static_cast<OxaInt>(3)), OXAResult_PropertyNotSettable);
}

TEST(IpBoxProperties, EveryTypeIsMadeByTheRegistrar) {
    OXACore* core = OXACore::Create();
    ASSERT_NE(core, nullptr);
    for (std::uint32_t type : {OXABoxType_IP, OXABoxType_Redirector, OXABoxType_IPFilter, OXABoxType_BlockingOpen,
                               OXABoxType_DiagData, OXABoxType_DataScope, OXABoxType_Sniffer}) {
        OXABox* box = nullptr;
        EXPECT_EQ(core->GetRegistrar()->Create(type, &box), OXAResult_NoError) << std::hex << type;
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->GetType(), type);
        delete box;
    }
    OXACore::Release(core);

    // The engine library carries them too: each box's own lines are in it.
    std::ifstream library(std::string(MIV_BINARY_DIR) + "/bin/mivorydll.so", std::ios::binary);
    ASSERT_TRUE(library) << "mivorydll.so not built";
    // Read in one block: byte by byte, a sanitized library (tens of MB) takes seconds.
    std::ostringstream content;
    content << library.rdbuf();
    const std::string bytes = std::move(content).str();
    for (const char* line : {"new OXABoxIP(0x%08lX)", "new OXABoxRedirector(0x%08lX)", "new OXABoxIPFilter(0x%08lX)",
                             "new OXABoxBlockingOpen(0x%08lX)", "new OXABoxDiagData(0x%08lX)",
                             "new OXABoxDataScope(0x%08lX)", "OXABoxSniffer::Open()"})
        EXPECT_NE(bytes.find(line), std::string::npos) << line;
}

// ---- exchanges with real peers

TEST_F(IpBoxTest, UdpAndTcpExchangesWithSocat) {
    StartSocat("UDP4-RECVFROM:7000,bind=10.77.0.1,fork", "PIPE");
    StartSocat("TCP4-LISTEN:7001,bind=10.77.0.1,reuseaddr,fork", "PIPE");
    InNamespace([&] {
        for (std::uint32_t protocol : {0u, 1u}) {
            SCOPED_TRACE(protocol == 0 ? "UDP" : "TCP");
            IpConduit c(m_core, protocol, kHere, protocol == 0 ? 7000 : 7001);
            ASSERT_EQ(c.conduit->Open(), OXAResult_NoError);
            EXPECT_EQ(c.reports.Progress(),
                      (std::vector<OxaInt>{OXAProgress_IPFinding, OXAProgress_IPStarting, OXAProgress_IPConnected}));
            OxaInt port = 0;
            EXPECT_EQ(c.conduit->GetProperty(OXAProperty_IPLocalPort, &port), OXAResult_NoError);
            EXPECT_NE(port, 0u);
            OxaInt local = 0;
            EXPECT_EQ(c.conduit->GetProperty(OXAProperty_IPLocalAddress, &local), OXAResult_NoError);
            EXPECT_EQ(local, Ip(kHere));
            // Written while open: refused.
            EXPECT_EQ(c.conduit->SetProperty(OXAProperty_IPRemotePort, static_cast<OxaInt>(1)), OXAResult_ObjectBusy);
            EXPECT_EQ(c.conduit->SetProperty(OXAProperty_IPRemoteAddress, "10.0.0.1"), OXAResult_ObjectBusy);

            const std::string message = "exchange over " + std::string(protocol == 0 ? "UDP" : "TCP");
            ASSERT_EQ(c.conduit->Write(message.data(), static_cast<std::uint32_t>(message.size())), OXAResult_NoError);
            ASSERT_TRUE(c.reports.WaitFor(OXAResult_IncomingDataAvailable, 1, 10000));
            std::string echoed = c.ReadPacket();
            // A stream may hand the echo up in more than one piece.
            while (protocol == 1 && echoed.size() < message.size()) {
                ASSERT_TRUE(c.reports.WaitFor(OXAResult_IncomingDataAvailable, 2, 10000));
                echoed += c.ReadPacket();
            }
            EXPECT_EQ(echoed, message);
            EXPECT_EQ(c.reports.Count(OXAResult_ConduitBroken), 0u);

            EXPECT_EQ(c.conduit->Close(), OXAResult_NoError);
            EXPECT_EQ(c.conduit->GetProperty(OXAProperty_IPLocalPort, &port), OXAResult_NoError);
            EXPECT_EQ(port, 0u);  // found by the open, forgotten by the close
            EXPECT_EQ(c.box->Write("x", 1), OXAResult_ObjectNotOpen);
        }
    });
}

// A peer that ends the link reaches the conduit as broken, once, with the result of how it ended.
TEST_F(IpBoxTest, APeersEndBreaksTheConduitOnce) {
    StartSocat("TCP4-LISTEN:7002,bind=10.77.0.1,reuseaddr", "EXEC:/bin/true");
    InNamespace([&] {
        struct Case {
            const char* name;
            std::uint32_t protocol;
            std::uint16_t port;
            OXAResult expected;
        };
        FixtureSocket resetter(SOCK_STREAM, kHere, 7003);
        ASSERT_TRUE(resetter.Ok());
        // Resets the connection once the box has said something, so that the reset comes to an
        // open box and not to its connect.
        Joining resetThread([&] {
            const int client = resetter.Accept(10000);
            if (client < 0) return;
            pollfd p{client, POLLIN, 0};
            ::poll(&p, 1, 10000);
            const linger hard{1, 0};
            ::setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            ::close(client);
        });
        const Case cases[] = {
            {"close", 1, 7002, OXAResult_IPShutdown},
            {"reset", 1, 7003, OXAResult_IPCircuitReset},
            // For a client that asks for it (the DNS and TFEP finders).
            {"port unreachable", 0, 7004, OXAResult_IPCircuitReset},
        };
        for (const Case& t : cases) {
            SCOPED_TRACE(t.name);
            IpConduit c(m_core, t.protocol, kHere, t.port);
            if (t.protocol == 0) c.box->SetProperty(OXAProperty_IPBreakOnErrorReport, static_cast<OxaInt>(1));
            ASSERT_EQ(c.conduit->Open(), OXAResult_NoError);
            // Answered by the reset, or by port unreachable.
            if (t.port != 7002) c.conduit->Write("anyone?", 7);
            ASSERT_TRUE(c.reports.WaitFor(OXAResult_ConduitBroken, 1, 10000));
            EXPECT_EQ(c.reports.Count(OXAResult_ConduitBroken, t.expected), 1u);
            EXPECT_NE(c.conduit->GetState() & OXAObjectState_Broken, 0u);
            // A write after the end fails and is not reported a second time.
            c.conduit->Write("more", 4);
            c.conduit->Close();
            EXPECT_EQ(c.reports.Count(OXAResult_ConduitBroken), 1u);
        }
    });
}

// An ICMP error message for a datagram of a UDP conduit, from whoever sends it, is one lost
// datagram: the box counts it, logs the first of a burst, and goes on receiving and sending.
// Each kind of message that the system reports on a connected socket, forged three times in a
// row (one burst), and the port unreachable that this host's own kernel answers for a port where
// nobody listens yet.
TEST_F(IpBoxTest, AnIcmpErrorReportIsOneLostDatagramAndTheConduitGoesOn) {
    InNamespace([&] {
        struct Case {
            const char* name;
            std::uint8_t type;  // 0: no forger, the closed port answers
            std::uint8_t code;
            int error;  // as the log line gives it
        };
        const Case cases[] = {
            {"port unreachable", mivtest::kIcmpUnreachable, mivtest::kIcmpPortUnreachable, pf::sockets::kWsaEconnreset},
            {"protocol unreachable", mivtest::kIcmpUnreachable, mivtest::kIcmpProtocolUnreachable,
             pf::sockets::kWsaEnoprotoopt},
            {"network unknown", mivtest::kIcmpUnreachable, mivtest::kIcmpNetworkUnknown, pf::sockets::kWsaEnetunreach},
            {"host unknown", mivtest::kIcmpUnreachable, mivtest::kIcmpHostUnknown, pf::sockets::kWsaEhostdown},
            {"host prohibited", mivtest::kIcmpUnreachable, mivtest::kIcmpHostProhibited, pf::sockets::kWsaEhostunreach},
            {"parameter problem", mivtest::kIcmpParameterProblem, 0, EPROTO},
            {"a closed port", 0, 0, pf::sockets::kWsaEconnreset},
        };
        std::uint16_t port = 7200;
        for (const Case& t : cases) {
            SCOPED_TRACE(t.name);
            ++port;
            std::unique_ptr<FixtureSocket> peer;
            if (t.type != 0) {
                peer = std::make_unique<FixtureSocket>(SOCK_DGRAM, kHere, port);
                ASSERT_TRUE(peer->Ok());
            }
            mivtest::LogCapture capture;
            IpConduit c(m_core, 0, kHere, port);
            ASSERT_EQ(c.conduit->Open(), OXAResult_NoError);
            const auto local = static_cast<std::uint16_t>(Integer(*c.box, OXAProperty_IPLocalPort));
            const OxaInt reports = t.type == 0 ? 1 : 3;
            if (t.type == 0) {
                const long refused = mivtest::RefusedUdpDatagrams();
                ASSERT_EQ(c.conduit->Write("anyone?", 7), OXAResult_NoError);
                ASSERT_TRUE(WaitForErrorReports(*c.box, 1));
                EXPECT_EQ(mivtest::RefusedUdpDatagrams() - refused, 1);
                peer = std::make_unique<FixtureSocket>(SOCK_DGRAM, kHere, port);  // someone listens now
                ASSERT_TRUE(peer->Ok());
            } else {
                const mivtest::QuotedDatagram quoted{Ip(kHere), local, Ip(kHere), port};
                for (OxaInt n = 1; n <= reports; ++n) {
                    ASSERT_TRUE(mivtest::SendIcmpError(t.type, t.code, Ip(kHere), quoted));
                    ASSERT_TRUE(WaitForErrorReports(*c.box, n)) << n;
                }
            }
            // Both ways as before.
            ASSERT_EQ(c.conduit->Write("still there?", 12), OXAResult_NoError);
            sockaddr_in from{};
            std::string data;
            ASSERT_TRUE(peer->ReceiveFrom(&from, &data, 10000));
            EXPECT_EQ(data, "still there?");
            EXPECT_EQ(ntohs(from.sin_port), local);
            peer->SendTo(from, "yes");
            ASSERT_TRUE(c.reports.WaitFor(OXAResult_IncomingDataAvailable, 1, 10000));
            EXPECT_EQ(c.ReadPacket(), "yes");
            EXPECT_EQ(c.reports.Count(OXAResult_ConduitBroken), 0u);
            EXPECT_EQ(c.conduit->GetState(), OXAObjectState_Open);
            c.conduit->Close();
            EXPECT_EQ(Integer(*c.box, OXAProperty_IPErrorReports), reports);
            capture.Stop();
            const std::vector<std::string> lines = capture.DebugTexts();
            EXPECT_EQ(CountLines(lines, "OXABoxIP::EventHandler() - ICMP error report for an earlier datagram to " +
                                            std::string(kHere) + ":" + std::to_string(port) +
                                            ", errno = " + std::to_string(t.error) +
                                            ": that datagram is lost, the conduit goes on"),
                      1u);
            EXPECT_EQ(CountLines(lines, "ICMP error report for an earlier datagram"), 1u);  // one line a burst
            EXPECT_EQ(CountLines(lines, "OXABoxIP::Close(): " + std::to_string(reports) +
                                            " ICMP error reports while open, each for a lost datagram"),
                      1u);
        }
    });
}

// A forger's trickle of ICMP error reports, one every 9 s (the bursts' clock is the test's),
// never pauses the 10 s that end a burst: the log hears of the first, then once a minute of how
// many came and of the one at hand, with the peer the lost datagrams were for; a pause ends
// the burst as before.
TEST_F(IpBoxTest, AnIcmpErrorReportEveryNineSecondsIsToldOnceAMinute) {
    InNamespace([&] {
        constexpr std::uint16_t kPort = 7250;
        FixtureSocket peer(SOCK_DGRAM, kHere, kPort);
        ASSERT_TRUE(peer.Ok());
        mivtest::BurstClock clock;
        mivtest::LogCapture capture;
        IpConduit c(m_core, 0, kHere, kPort);
        ASSERT_EQ(c.conduit->Open(), OXAResult_NoError);
        const auto local = static_cast<std::uint16_t>(Integer(*c.box, OXAProperty_IPLocalPort));
        const mivtest::QuotedDatagram quoted{Ip(kHere), local, Ip(kHere), kPort};
        constexpr OxaInt kReports = 15;  // 0 to 126 s
        for (OxaInt n = 1; n <= kReports + 1; ++n) {
            ASSERT_TRUE(mivtest::SendIcmpError(mivtest::kIcmpUnreachable, mivtest::kIcmpHostUnknown, Ip(kHere), quoted));
            ASSERT_TRUE(WaitForErrorReports(*c.box, n)) << n;
            clock.Advance(n == kReports ? 20000 : 9000);  // the last one after a pause
        }
        EXPECT_EQ(c.conduit->GetState(), OXAObjectState_Open);
        c.conduit->Close();
        capture.Stop();
        const std::vector<std::string> lines = capture.DebugTexts();
        const std::string error = std::to_string(pf::sockets::kWsaEhostdown);
        const std::string to = std::string(kHere) + ":" + std::to_string(kPort);
        EXPECT_EQ(CountLines(lines, "ICMP error report for an earlier datagram to " + to + ", errno = " + error), 2u);
        EXPECT_EQ(CountLines(lines, "OXABoxIP::EventHandler() - 7 ICMP error reports in the 63 s before this one, each for "
                                    "a lost datagram; this one for a datagram to " +
                                        to + ", errno = " + error),
                  2u);
        EXPECT_EQ(CountLines(lines, "the burst of ICMP error reports before this one held 1, each for a lost datagram"), 1u);
        EXPECT_EQ(CountLines(lines, "ICMP error report"), 5u + 1u);  // and the close's count
    });
}

// The send that meets the report of an earlier datagram (the read thread is busy elsewhere, so
// the report waits for the next call on the socket) did not go: the box sends it again, and the
// peer receives it once.
TEST_F(IpBoxTest, ASendThatMeetsAnIcmpErrorReportIsMadeAgain) {
    InNamespace([&] {
        FixtureSocket peer(SOCK_DGRAM, kHere, 7300);
        ASSERT_TRUE(peer.Ok());
        mivtest::LogCapture capture;
        OXAConduit conduit(m_core);
        auto* ip = new OXABoxIP(nullptr);
        auto* reader = new HoldingReader;
        conduit.AddBox(ip);
        conduit.AddBox(reader);
        // However the test ends, the read thread is let go before the conduit closes.
        struct ReleaseAtEnd {
            HoldingReader* reader;
            ~ReleaseAtEnd() { reader->Release(); }
        } releaseAtEnd{reader};
        ip->SetProperty(OXAProperty_IPProtocol, static_cast<OxaInt>(0));
        ip->SetProperty(OXAProperty_IPRemoteAddress, kHere);
        ip->SetProperty(OXAProperty_IPRemotePort, static_cast<OxaInt>(7300));
        ASSERT_EQ(conduit.Open(), OXAResult_NoError);
        ASSERT_EQ(conduit.Write("hello", 5), OXAResult_NoError);
        sockaddr_in box{};
        std::string data;
        ASSERT_TRUE(peer.ReceiveFrom(&box, &data, 10000));
        reader->Hold();
        peer.SendTo(box, "hold");
        ASSERT_TRUE(reader->WaitUntilHolding(10000));

        const mivtest::QuotedDatagram quoted{Ip(kHere), ntohs(box.sin_port), Ip(kHere), 7300};
        ASSERT_TRUE(mivtest::SendIcmpError(mivtest::kIcmpUnreachable, mivtest::kIcmpPortUnreachable, Ip(kHere), quoted));
        ASSERT_TRUE(WaitForPendingError(static_cast<int>(Integer(*ip, OXAProperty_IPSocket))));
        EXPECT_EQ(conduit.Write("again", 5), OXAResult_NoError);
        ASSERT_TRUE(peer.ReceiveFrom(&box, &data, 10000));
        EXPECT_EQ(data, "again");
        EXPECT_EQ(Integer(*ip, OXAProperty_IPErrorReports), 1);
        reader->Release();

        peer.SendTo(box, "after");
        EXPECT_TRUE(reader->WaitForData("after", 10000));
        EXPECT_EQ(conduit.GetState(), OXAObjectState_Open);
        conduit.Close();
        capture.Stop();
        EXPECT_EQ(CountLines(capture.DebugTexts(), "OXABoxIP::Write() - ICMP error report for an earlier datagram to " +
                                                       std::string(kHere) + ":7300, errno = " +
                                                       std::to_string(pf::sockets::kWsaEconnreset)),
                  1u);
        EXPECT_EQ(CountLines(capture.DebugTexts(), "send() failed"), 0u);
        // Nothing more came to the peer: the failed send went once, when it was made again.
        EXPECT_FALSE(peer.ReceiveFrom(&box, &data, 0));
    });
}

TEST_F(IpBoxTest, ARefusedPortFailsAfterItsAttempts) {
    InNamespace([&] {
        struct Case {
            std::uint32_t retries;
            std::size_t attempts;
        };
        for (const Case& t : {Case{5, 5}, Case{1, 1}}) {
            SCOPED_TRACE(t.retries);
            IpConduit c(m_core, 1, kHere, 7999);
            mivtest::DebugKey key(true);
            mivtest::LogCapture capture;
            c.box->SetProperty(OXAProperty_IPConnectRetries, static_cast<OxaInt>(t.retries));
            const std::int64_t start = NowMs();
            EXPECT_EQ(c.conduit->Open(), OXAResult_IPConnectRefused);
            const std::int64_t took = NowMs() - start;
            const std::vector<std::string> lines = capture.DebugTexts();
            capture.Stop();
            EXPECT_EQ(CountLines(lines, "AsyncConnect failed - 0x84100116"), t.attempts);
            EXPECT_EQ(CountLines(lines, "OXABoxIP::Open(): connect() failed, result = 0x84100116"), 1u);
            // 100 ms between attempts.
            EXPECT_GE(took, static_cast<std::int64_t>(t.attempts - 1) * 100 - 10);
            EXPECT_EQ(c.conduit->GetState(), OXAObjectState_Closed);
            OxaInt socket = 0;
            EXPECT_EQ(c.box->GetProperty(OXAProperty_IPSocket, &socket), OXAResult_PropertyNotGettable);
        }
    });
}

TEST_F(IpBoxTest, NamesAreLookedUpThroughTheSystemResolver) {
    StartDnsmasq();
    InNamespace([&] {
        mivtest::ThreadResolverFiles resolver(std::string("nameserver ") + kHere + "\noptions timeout:2 attempts:2\n");
        ASSERT_TRUE(resolver.Ok()) << resolver.Error();
        {
            IpConduit c(m_core, 0, "frontend.mivtest", 9);
            ASSERT_EQ(c.conduit->Open(), OXAResult_NoError);
            OxaInt address = 0;
            EXPECT_EQ(c.conduit->GetProperty(OXAProperty_IPRemoteAddress, &address), OXAResult_NoError);
            EXPECT_EQ(address, Ip("10.77.0.9"));
            char host[OXAPropertyStringSize] = {};
            EXPECT_EQ(c.box->GetProperty(OXAProperty_IPRemoteAddress, host), OXAResult_NoError);
            EXPECT_STREQ(host, "frontend.mivtest");
        }
        {
            // Reading the address of a box that never opened resolves its host.
            OXABoxIP box(nullptr);
            box.SetProperty(OXAProperty_IPRemoteAddress, "frontend.mivtest");
            OxaInt address = 0;
            EXPECT_EQ(box.GetProperty(OXAProperty_IPRemoteAddress, &address), OXAResult_NoError);
            EXPECT_EQ(address, Ip("10.77.0.9"));
        }
        for (const char* missing : {"nothere.mivtest", ""}) {
            SCOPED_TRACE(missing);
            IpConduit c(m_core, 0, missing, 9);
            EXPECT_EQ(c.conduit->Open(), OXAResult_IPCantResolveAddress);
            EXPECT_EQ(c.conduit->GetState(), OXAObjectState_Closed);
            EXPECT_EQ(c.reports.Progress(), std::vector<OxaInt>{OXAProgress_IPFinding});
        }
    });
}

TEST_F(IpBoxTest, AnOversizedOrEmptyDatagramIsDroppedAndReceptionGoesOn) {
    InNamespace([&] {
        FixtureSocket peer(SOCK_DGRAM, kHere, 7100);
        ASSERT_TRUE(peer.Ok());
        mivtest::LogCapture capture;
        IpConduit c(m_core, 0, kHere, 7100);
        ASSERT_EQ(c.conduit->Open(), OXAResult_NoError);
        ASSERT_EQ(c.conduit->Write("hello", 5), OXAResult_NoError);
        sockaddr_in box{};
        std::string data;
        ASSERT_TRUE(peer.ReceiveFrom(&box, &data, 10000));
        EXPECT_EQ(data, "hello");
        peer.SendTo(box, std::string(OXABoxIP::kReceiveBufferSize + 1, 'X'));
        peer.SendTo(box, "");
        peer.SendTo(box, std::string(OXABoxIP::kReceiveBufferSize, 'Y'));
        peer.SendTo(box, "after");
        ASSERT_TRUE(c.reports.WaitFor(OXAResult_IncomingDataAvailable, 2, 10000));
        EXPECT_EQ(c.ReadPacket(), std::string(OXABoxIP::kReceiveBufferSize, 'Y'));
        EXPECT_EQ(c.ReadPacket(), "after");
        EXPECT_EQ(c.reports.Count(OXAResult_IncomingDataAvailable), 2u);
        EXPECT_EQ(c.reports.Count(OXAResult_ConduitBroken), 0u);
        c.conduit->Close();
        capture.Stop();
        EXPECT_EQ(CountLines(capture.DebugTexts(), "incoming packet too large....dropped"), 1u);
    });
}

TEST_F(IpBoxTest, AReadTooSmallForTheDatagramLearnsItsSize) {
    InNamespace([&] {
        FixtureSocket peer(SOCK_DGRAM, kHere, 7101);
        ASSERT_TRUE(peer.Ok());
        OXAConduit conduit(m_core);
        auto* ip = new OXABoxIP(nullptr);
        auto* reader = new SmallReader(10);
        conduit.AddBox(ip);
        conduit.AddBox(reader);
        ip->SetProperty(OXAProperty_IPProtocol, static_cast<OxaInt>(0));
        ip->SetProperty(OXAProperty_IPRemoteAddress, kHere);
        ip->SetProperty(OXAProperty_IPRemotePort, static_cast<OxaInt>(7101));
        ASSERT_EQ(conduit.Open(), OXAResult_NoError);
        ASSERT_EQ(conduit.Write("x", 1), OXAResult_NoError);
        sockaddr_in box{};
        ASSERT_TRUE(peer.ReceiveFrom(&box, nullptr, 10000));
        peer.SendTo(box, "twenty bytes of data");
        ASSERT_TRUE(reader->WaitForRead(10000));
        conduit.Close();
        ASSERT_EQ(reader->reads.size(), 1u);
        EXPECT_EQ(reader->reads[0].first, OXAResult_OutOfMemory);
        EXPECT_EQ(reader->reads[0].firstLength, 20u);
        EXPECT_EQ(reader->reads[0].second, OXAResult_NoError);  // the data waited for a larger buffer
        EXPECT_EQ(reader->reads[0].data, "twenty bytes of data");
        // Outside the notification there is nothing to read.
        std::uint32_t length = 10;
        char buffer[10];
        EXPECT_EQ(ip->Read(buffer, length), OXAResult_ObjectNotOpen);
    });
}

// Closing from another thread ends a look-up, a connect and a blocked receive at once, and the
// box's socket and threads are gone with it.
TEST_F(IpBoxTest, AClosingConduitEndsALookupAConnectOrAReceive) {
    InNamespace([&] {
        // A name server that takes every query and never answers.
        FixtureSocket silentDns(SOCK_DGRAM, kHere, 53);
        ASSERT_TRUE(silentDns.Ok());
        mivtest::ThreadResolverFiles resolver(std::string("nameserver ") + kHere + "\noptions timeout:2 attempts:1\n");
        ASSERT_TRUE(resolver.Ok()) << resolver.Error();

        enum class Stage { Lookup, Connect, Receive };
        struct Case {
            const char* name;
            Stage stage;
            std::uint32_t protocol;
            const char* host;
        };
        const Case cases[] = {
            {"look-up", Stage::Lookup, 0, "slow.mivtest"},
            {"connect", Stage::Connect, 1, kSilent},
            {"receive", Stage::Receive, 0, kHere},
        };
        // The log's own descriptors (a debug viewer's socket) come with its first line: before.
        OXABoxIP(nullptr).SetProperty(OXAProperty_IPRemoteAddress, kHere);
        for (const Case& t : cases) {
            SCOPED_TRACE(t.name);
            const std::size_t threadsBefore = ThreadCount();
            const std::vector<std::string> socketsBefore = SocketDescriptors();
            {
                IpConduit c(m_core, t.protocol, t.host, 7200);
                OXAResult opened = OXAResult_NoError;
                Joining opener([&] { opened = c.conduit->Open(); });
                switch (t.stage) {
                    case Stage::Lookup: {
                        sockaddr_in from{};
                        ASSERT_TRUE(silentDns.ReceiveFrom(&from, nullptr, 10000));
                        break;
                    }
                    case Stage::Connect: ASSERT_TRUE(WaitForSynSent()); break;
                    case Stage::Receive: ASSERT_TRUE(c.reports.WaitFor(OXAResult_NoError, 1, 10000)); break;
                }
                const std::int64_t start = NowMs();
                EXPECT_EQ(c.conduit->Close(), OXAResult_NoError);
                const std::int64_t took = NowMs() - start;
                opener.Join();
                EXPECT_EQ(c.conduit->GetState(), OXAObjectState_Closed);
                if (t.stage == Stage::Receive)
                    EXPECT_EQ(opened, OXAResult_NoError);
                else
                    EXPECT_EQ(opened, OXAResult_OperationCancelled);
                // One 5 ms poll step and a join; far below the resolver's or TCP's own time-outs.
                EXPECT_LT(took, 1000) << "close took " << took << " ms";
                std::printf("%s: close took %lld ms\n", t.name, static_cast<long long>(took));
            }
            // The look-up's own thread ends when the resolver gives up on the silent server.
            EXPECT_TRUE(pf::sockets::WaitForLookupsToEnd(20000));
            EXPECT_TRUE(WaitForThreadCount(threadsBefore));
            EXPECT_EQ(SocketDescriptors(), socketsBefore);
        }
    });
}

// With IPProtectRoute, the way to the remote host is pinned by a host route while the box is
// open.
TEST_F(IpBoxTest, TheRouteToTheRemoteHostIsProtectedWhileOpen) {
    mivtest::TempFolders folders("mivt-ipbox", {{"MIV_PIPE_DIR", "pipes"}}, true);  // no routing service
    ASSERT_TRUE(m_ns->Ip({"route", "add", "default", "via", "10.77.0.254"}));
    InNamespace([&] {
        IpConduit c(m_core, 0, "10.99.0.5", 9);
        c.box->SetProperty(OXAProperty_IPProtectRoute, static_cast<OxaInt>(1));
        ASSERT_EQ(c.conduit->Open(), OXAResult_NoError);
        std::string routes;
        ASSERT_TRUE(m_ns->Ip({"-4", "route", "show", "10.99.0.5/32"}, &routes));
        EXPECT_NE(routes.find("via 10.77.0.254"), std::string::npos) << routes;
        ASSERT_EQ(c.conduit->Close(), OXAResult_NoError);
        ASSERT_TRUE(m_ns->Ip({"-4", "route", "show", "10.99.0.5/32"}, &routes));
        EXPECT_EQ(routes, "");
    });
}

// The box's own result when its conduit stops opening under it.
TEST_F(IpBoxTest, TheOpenFailsWithItsResultWhenTheConduitStopsOpening) {
    InNamespace([&] {
        FixtureSocket silentDns(SOCK_DGRAM, kHere, 53);
        ASSERT_TRUE(silentDns.Ok());
        mivtest::ThreadResolverFiles resolver(std::string("nameserver ") + kHere + "\noptions timeout:2 attempts:1\n");
        ASSERT_TRUE(resolver.Ok()) << resolver.Error();
        struct Case {
            const char* host;
            std::uint32_t protocol;
            OXAResult expected;
        };
        for (const Case& t : {Case{"slow.mivtest", 0, OXAResult_IPCantResolveAddress},
                              Case{kSilent, 1, OXAResult_IPCantConnect}}) {
            SCOPED_TRACE(t.host);
            OXAConduit conduit(m_core);
            auto* ip = new OXABoxIP(nullptr);
            conduit.AddBox(ip);
            ip->SetProperty(OXAProperty_IPProtocol, static_cast<OxaInt>(t.protocol));
            ip->SetProperty(OXAProperty_IPRemoteAddress, t.host);
            ip->SetProperty(OXAProperty_IPRemotePort, static_cast<OxaInt>(80));
            conduit.SetState(OXAObjectState_Opening, false);
            Joining closer([&] {
                if (t.protocol == 0) {
                    sockaddr_in from{};
                    silentDns.ReceiveFrom(&from, nullptr, 10000);
                } else {
                    WaitForSynSent();
                }
                conduit.SetState(OXAObjectState_CloseRequested, false);
            });
            EXPECT_EQ(ip->Open(), t.expected);
            closer.Join();
            EXPECT_EQ(ip->GetState(), OXAObjectState_Closed);
            conduit.SetState(OXAObjectState_Closed, false);
        }
        EXPECT_TRUE(pf::sockets::WaitForLookupsToEnd(20000));
    });
}

}  // namespace
