// The IP NAT box against dnsmasq, inside a network namespace of the test's own: the box's top
// is a TUN device whose kernel side holds the address dnsmasq listens on. The kernel drops a
// packet whose IP or UDP checksum is wrong, so an answer proves that the redirected query was
// right; the answer then goes down through the box and must come out relabelled and right too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "oxaBoxIPNAT.h"
#include "oxaConduit.h"
#include "oxaList.h"
#include "relayTestSupport.h"
#include "tests/support/netns.h"

namespace {

using relaytest::Bytes;
using relaytest::Get16;
using relaytest::Ip;

constexpr const char* kTun = "mivnat0";
constexpr const char* kServer = "10.78.0.1";   // dnsmasq, on the kernel's side of the TUN link
constexpr const char* kClient = "10.78.0.2";   // the client below the box
constexpr const char* kAsked = "10.78.0.53";   // the server the client asks, which is not listed
constexpr const char* kRecord = "10.78.0.9";   // what dnsmasq answers for the name

// A counter of the namespace's /proc/net/snmp ("Udp", "InCsumErrors" for instance).
long SnmpCounter(const mivtest::NetNamespace& ns, const std::string& group, const std::string& name) {
    std::string out;
    if (ns.Run({"cat", "/proc/net/snmp"}, &out) != 0) return -1;
    std::istringstream lines(out);
    std::string names;
    std::string values;
    while (std::getline(lines, names) && std::getline(lines, values)) {
        if (names.rfind(group + ":", 0) != 0) continue;
        std::istringstream n(names);
        std::istringstream v(values);
        std::string key;
        std::string value;
        while (n >> key && v >> value)
            if (key == name) return std::stol(value);
    }
    return -1;
}

// The top of the conduit: frames that come up lose their PPP header and go into the TUN
// device; packets that the kernel sends out of it go down the conduit in PPP frames.
class TunBox : public relaytest::TopBox {
public:
    explicit TunBox(int fd) : m_fd(fd) {
        onFrame = [](const void* data, std::uint32_t length, void* self) {
            const auto* b = static_cast<const std::uint8_t*>(data);
            if (length > 4 && b[0] == 0xFF && b[1] == 0x03 && b[2] == 0x00 && b[3] == 0x21)
                (void)!::write(static_cast<TunBox*>(self)->m_fd, b + 4, length - 4);
        };
        context = this;
    }
    ~TunBox() override { Stop(); }
    void Start() {
        m_reader = std::thread([this] {
            std::uint8_t buffer[2048];
            while (!m_stop.load()) {
                pollfd p{m_fd, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
                if (n <= 0 || (buffer[0] >> 4) != 4) continue;  // IPv4 only
                Bytes frame(relaytest::kPppIp);
                frame.insert(frame.end(), buffer, buffer + n);
                Write(frame);
            }
        });
    }
    void Stop() {
        m_stop.store(true);
        if (m_reader.joinable()) m_reader.join();
    }

private:
    int m_fd;
    std::atomic<bool> m_stop{false};
    std::thread m_reader;
};

class IpNatTunTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!mivtest::CanMakeNetNamespaces(&why)) GTEST_SKIP() << why;
        if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
        ASSERT_FALSE(mivtest::FindProgram("dnsmasq").empty()) << "dnsmasq is not installed";
        m_ns = std::make_unique<mivtest::NetNamespace>();
        ASSERT_TRUE(m_ns->Ok()) << m_ns->Error();
        // The device belongs to the namespace of the thread that makes it.
        ASSERT_TRUE(m_ns->RunInThread([this] {
            m_tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
            if (m_tun < 0) return;
            ifreq ifr{};
            ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
            std::strncpy(ifr.ifr_name, kTun, IFNAMSIZ - 1);
            if (::ioctl(m_tun, TUNSETIFF, &ifr) != 0) {
                ::close(m_tun);
                m_tun = -1;
            }
        }));
        ASSERT_GE(m_tun, 0) << std::strerror(errno);
        ASSERT_TRUE(m_ns->AddAddress(kTun, std::string(kServer) + "/24"));
        ASSERT_TRUE(m_ns->SetUp(kTun));
        int out = -1;
        const pid_t pid = m_ns->Spawn({"dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                                       "--bind-interfaces", std::string("--listen-address=") + kServer, "--port=53",
                                       "--local=/mivtest/", std::string("--host-record=frontend.mivtest,") + kRecord,
                                       "--log-facility=/dev/stdout", "--pid-file=", "--user=root", "--group=root"},
                                      &out);
        ASSERT_NE(pid, 0);
        m_output = out;
        std::string seen;
        ASSERT_TRUE(mivtest::WaitForOutput(out, "started", 10000, &seen)) << seen;
    }
    void TearDown() override {
        m_ns.reset();
        if (m_output >= 0) ::close(m_output);
        if (m_tun >= 0) ::close(m_tun);
    }

    std::unique_ptr<mivtest::NetNamespace> m_ns;
    int m_tun = -1;
    int m_output = -1;
};

// Waits until the counter has grown past `from` (the kernel counts as it drops).
bool WaitForCounter(const mivtest::NetNamespace& ns, const char* group, const char* name, long from) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
        if (SnmpCounter(ns, group, name) > from) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST_F(IpNatTunTest, DnsmasqAnswersTheRedirectedQueryAndTheAnswerComesBackRelabelledWithRightChecksums) {
    const Bytes query = relaytest::UdpPacket(Ip(kClient), 41000, Ip(kAsked), 53,
                                             relaytest::DnsQuery("frontend.mivtest", 0x5151));

    // First: this kernel does drop packets with a wrong checksum, so an answer means something.
    {
        Bytes broken = query;
        const std::uint32_t server = Ip(kServer);
        std::memcpy(&broken[16], &server, 4);  // redirected without fixing the UDP checksum
        relaytest::Put16(&broken[10], 0);
        relaytest::Put16(&broken[10], static_cast<std::uint16_t>(~relaytest::Fold(relaytest::Sum16(broken.data(), 20))));
        ASSERT_FALSE(relaytest::UdpChecksumOk(broken.data()));
        const long errors = SnmpCounter(*m_ns, "Udp", "InCsumErrors");
        ASSERT_GE(errors, 0);
        ASSERT_EQ(::write(m_tun, broken.data(), broken.size()), static_cast<ssize_t>(broken.size()));
        ASSERT_TRUE(WaitForCounter(*m_ns, "Udp", "InCsumErrors", errors));
    }

    OXAConduit conduit(nullptr);
    auto* bottom = new relaytest::BottomBox;
    auto* nat = new OXABoxIPNAT(nullptr);
    auto* top = new TunBox(m_tun);
    conduit.AddBox(bottom);
    conduit.AddBox(nat);
    conduit.AddBox(top);
    OXAList servers(2);
    servers.Append(reinterpret_cast<void*>(static_cast<OxaInt>(Ip(kServer))));
    ASSERT_EQ(conduit.SetProperty(OXAProperty_IPNATValidDNSServers, reinterpret_cast<OxaInt>(&servers)),
              OXAResult_NoError);
    ASSERT_EQ(conduit.Open(), OXAResult_NoError);
    top->Start();

    bottom->Inject(relaytest::InPpp(query));
    ASSERT_TRUE(bottom->written.WaitFor(1)) << "no answer from dnsmasq";
    top->Stop();

    // The answer, as the box handed it down to the client.
    Bytes answer;
    for (const auto& frame : bottom->written.Frames()) {
        const std::uint8_t* ip = frame.bytes.data() + 4;
        if (frame.bytes.size() > 32 && ip[9] == 17 && Get16(ip + 20) == 53) answer = frame.bytes;
    }
    ASSERT_FALSE(answer.empty());
    const std::uint8_t* ip = answer.data() + 4;
    EXPECT_EQ(relaytest::SourceOf(ip), Ip(kAsked));
    EXPECT_EQ(relaytest::DestinationOf(ip), Ip(kClient));
    EXPECT_EQ(Get16(ip + 22), 41000u);
    EXPECT_TRUE(relaytest::IpHeaderChecksumOk(ip));
    EXPECT_TRUE(relaytest::UdpChecksumOk(ip));
    EXPECT_NE(Get16(ip + 26), 0u) << "dnsmasq's answer carries a UDP checksum";
    // The answer of dnsmasq: our id, a response without error, and the record's address.
    const std::uint8_t* dns = ip + 28;
    EXPECT_EQ(Get16(dns), 0x5151u);
    EXPECT_EQ(dns[2] & 0x80, 0x80);
    EXPECT_EQ(dns[3] & 0x0F, 0);
    const std::uint32_t record = Ip(kRecord);
    const Bytes tail(answer.end() - 4, answer.end());
    EXPECT_EQ(std::memcmp(tail.data(), &record, 4), 0);
    EXPECT_EQ(nat->GetActiveQueryCount(), 0u);
    conduit.Close();
}

}  // namespace
