// Smoke tests of the lab itself: its access concentrator answers discovery from the host, brings
// a real PPP session up with a real client, its dial-up client speaks RFC 1662 on its serial
// line, and its guests cannot write the host's files.
#include "tests/support/uml_lab.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

using namespace std::chrono_literals;
namespace lab = mivtest::lab;

namespace {

// Boots are CPU-bound: on a loaded CI machine (sanitizer builds beside us) they take several
// times the ~3 s of an idle one.
constexpr auto kBootTimeout = 45s;

constexpr const char* kAcMac = "02:00:00:00:ac:01";
constexpr const char* kClientMac = "02:00:00:00:cc:01";

lab::GuestConfig AccessConcentrator(lab::Auth auth) {
    lab::GuestConfig cfg;
    cfg.name = "lab-ac";
    cfg.role = lab::Role::AccessConcentrator;
    cfg.interface = "veth-ac";
    cfg.mac = kAcMac;
    cfg.ac.acName = "VEK-LAB-AC";
    cfg.ac.serviceNames = {"vek-dsl"};
    cfg.ac.auth = auth;
    cfg.ac.authenticatorName = "vek-bras";
    cfg.ac.secrets = {{"guest@vek.lab", "*", "guest-secret", "*"}};
    cfg.ac.msDns = {"10.64.0.1", "10.64.0.54"};
    cfg.ac.lcpEchoInterval = 10;
    cfg.dns.enabled = true;
    cfg.dns.hosts = {{"tfep.vek.lab", "10.64.7.7"}};
    return cfg;
}

std::string Hex(const std::vector<uint8_t>& bytes, size_t limit = 48) {
    std::string out;
    char b[4];
    for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
        std::snprintf(b, sizeof b, "%02X ", bytes[i]);
        out += b;
    }
    return out;
}

// FCS-16 of RFC 1662 (reflected 0x8408, initial 0xFFFF); over a frame with its FCS the result is
// the good value 0xF0B8.
uint16_t Fcs16(const std::vector<uint8_t>& data) {
    uint16_t fcs = 0xFFFF;
    for (uint8_t byte : data) {
        fcs ^= byte;
        for (int i = 0; i < 8; ++i) fcs = (fcs & 1) ? (fcs >> 1) ^ 0x8408 : fcs >> 1;
    }
    return fcs;
}

// Splits an RFC 1662 byte stream into unescaped frames (flags removed).
std::vector<std::vector<uint8_t>> Frames(const std::vector<uint8_t>& stream) {
    std::vector<std::vector<uint8_t>> frames;
    std::vector<uint8_t> current;
    bool inFrame = false, escape = false;
    for (uint8_t byte : stream) {
        if (byte == 0x7E) {
            if (inFrame && !current.empty()) frames.push_back(current);
            current.clear();
            inFrame = true;
            escape = false;
        } else if (!inFrame) {
            continue;
        } else if (byte == 0x7D) {
            escape = true;
        } else {
            current.push_back(escape ? byte ^ 0x20 : byte);
            escape = false;
        }
    }
    return frames;
}

}  // namespace

// The access concentrator answers a PADI from the host side of its veth: Debian's pppoe
// discovery client, on the host's kernel, sees its name, service and MAC address.
TEST(UmlLab, AccessConcentratorAnswersDiscoveryFromTheHost) {
    MIV_LAB_REQUIRE(true);
    mivtest::NetNamespace ns;
    ASSERT_TRUE(ns.Ok()) << ns.Error();
    ASSERT_TRUE(ns.AddVethPair("veth-ac", "veth-host"));
    ASSERT_TRUE(lab::SilenceIpv6(ns, {"veth-ac", "veth-host"}));
    std::string error;
    auto ac = lab::Guest::Boot(ns, AccessConcentrator(lab::Auth::Chap), &error);
    ASSERT_TRUE(ac) << error;
    ASSERT_TRUE(ac->WaitReady(kBootTimeout, &error)) << error;
    std::printf("access concentrator ready after %.2f s\n", ac->SecondsToReady());

    std::string discovery;
    EXPECT_EQ(ns.Run({"/usr/sbin/pppoe", "-A", "-I", "veth-host"}, &discovery), 0) << discovery;
    EXPECT_NE(discovery.find("Access-Concentrator: VEK-LAB-AC"), std::string::npos)
        << discovery << ac->Diagnostics();
    EXPECT_NE(discovery.find("Service-Name: vek-dsl"), std::string::npos) << discovery;
    EXPECT_NE(discovery.find("AC-Ethernet-Address: 02:00:00:00:ac:01"), std::string::npos)
        << discovery;
}

struct SessionCase {
    const char* name;
    lab::Auth auth;
    const char* secret;     // the access concentrator's secret for the login
    const char* password;   // the client's
    bool up;            // the session reaches IPCP
    int clientExit;     // pppd's exit status when it does not
};

void PrintTo(const SessionCase& c, std::ostream* out) { *out << c.name; }

class UmlLabSession : public testing::TestWithParam<SessionCase> {};

// A second guest dials the access concentrator over a veth pair: discovery, LCP, CHAP or PAP
// against the fixture secrets, IPCP with the pool address and the ms-dns addresses; and the
// access concentrator's dnsmasq answers a name over the link. A wrong password is refused.
TEST_P(UmlLabSession, ClientGuestLogsInToTheAccessConcentrator) {
    const SessionCase& c = GetParam();
    MIV_LAB_REQUIRE(true);
    mivtest::NetNamespace ns;
    ASSERT_TRUE(ns.Ok()) << ns.Error();
    ASSERT_TRUE(ns.AddVethPair("veth-ac", "veth-client"));
    ASSERT_TRUE(lab::SilenceIpv6(ns, {"veth-ac", "veth-client"}));
    std::string error;

    lab::GuestConfig client;
    client.name = "lab-client";
    client.role = lab::Role::PppoeClient;
    client.interface = "veth-client";
    client.mac = kClientMac;
    client.pppoeClient.user = "guest@vek.lab";
    client.pppoeClient.password = c.password;
    client.pppoeClient.serviceName = "vek-dsl";
    client.pppoeClient.acName = "VEK-LAB-AC";
    // Once IPCP is up, resolve a name through the DNS server that IPCP gave.
    client.extraScript = R"sh(
(
    n=0
    until [ -s /etc/ppp/resolv.conf ]; do
        n=$((n + 1)); [ $n -gt 600 ] && exit 0; sleep 0.05
    done
    mount --bind /etc/ppp/resolv.conf /etc/resolv.conf
    say resolved "$(getent ahostsv4 tfep.vek.lab | awk 'NR == 1 { print $1 }')"
) </dev/null &
)sh";

    // Both guests boot at once; the client's discovery retries until the server is there.
    lab::GuestConfig server = AccessConcentrator(c.auth);
    server.ac.secrets = {{"guest@vek.lab", "*", c.secret, "*"}};
    auto ac = lab::Guest::Boot(ns, server, &error);
    ASSERT_TRUE(ac) << error;
    auto cl = lab::Guest::Boot(ns, client, &error);
    ASSERT_TRUE(cl) << error;
    ASSERT_TRUE(ac->WaitReady(kBootTimeout, &error)) << error;
    ASSERT_TRUE(cl->WaitReady(kBootTimeout, &error)) << error;
    std::printf("ready after %.2f s (access concentrator) and %.2f s (client)\n",
                ac->SecondsToReady(), cl->SecondsToReady());

    if (c.up) {
        auto up = cl->WaitForEvent("ip-up", 40s);
        ASSERT_TRUE(up) << cl->Diagnostics() << ac->Diagnostics();
        EXPECT_EQ(up->Field("local"), "10.64.0.2") << up->words;
        EXPECT_EQ(up->Field("remote"), "10.64.0.1") << up->words;
        EXPECT_EQ(up->Field("dns1"), "10.64.0.1") << up->words;
        EXPECT_EQ(up->Field("dns2"), "10.64.0.54") << up->words;
        // The server's pppd saw the client authenticate under its login name.
        auto serverUp = ac->WaitForEvent("ip-up", 10s);
        ASSERT_TRUE(serverUp) << ac->Diagnostics();
        EXPECT_EQ(serverUp->Field("peer"), "guest@vek.lab") << serverUp->words;
        EXPECT_EQ(serverUp->Field("remote"), "10.64.0.2") << serverUp->words;
        auto resolved = cl->WaitForEvent("resolved", 20s);
        ASSERT_TRUE(resolved) << cl->Diagnostics() << ac->Diagnostics();
        EXPECT_EQ(resolved->words, "10.64.7.7") << ac->Diagnostics();
        if (c.auth == lab::Auth::Chap) {
            auto log = ac->ReadOutput("pppd.log");
            ASSERT_TRUE(log);
            EXPECT_NE(log->find("name = \"vek-bras\""), std::string::npos) << *log;
        }
    } else {
        auto exited = cl->WaitForEvent("exit", 40s, "pppd");
        ASSERT_TRUE(exited) << cl->Diagnostics() << ac->Diagnostics();
        EXPECT_EQ(exited->words, "pppd " + std::to_string(c.clientExit)) << cl->Diagnostics();
        EXPECT_FALSE(cl->WaitForEvent("ip-up", 0ms));
    }
}

INSTANTIATE_TEST_SUITE_P(
    UmlLab, UmlLabSession,
    testing::Values(SessionCase{"Chap", lab::Auth::Chap, "guest-secret", "guest-secret", true, 0},
                    SessionCase{"Pap", lab::Auth::Pap, "guest-secret", "guest-secret", true, 0},
                    // A guest login without a password, as the connection test uses.
                    SessionCase{"ChapEmptySecret", lab::Auth::Chap, "", "", true, 0},
                    // pppd's exit status 19: it failed to authenticate itself to the peer.
                    SessionCase{"WrongPassword", lab::Auth::Chap, "guest-secret", "not-the-secret",
                                false, 19}),
    [](const testing::TestParamInfo<SessionCase>& info) { return std::string(info.param.name); });

// Reads the serial line until an LCP packet with `code` arrives; returns it unescaped
// (address, control, protocol, packet, FCS), or empty after `timeout`. `stream` keeps every
// byte read.
std::vector<uint8_t> ReadLcp(int fd, uint8_t code, std::vector<uint8_t>& stream,
                             std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t seen = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        auto frames = Frames(stream);
        for (; seen < frames.size(); ++seen) {
            const auto& f = frames[seen];
            if (f.size() >= 10 && f[0] == 0xFF && f[1] == 0x03 && f[2] == 0xC0 && f[3] == 0x21 &&
                f[4] == code)
                return f;
        }
        // The last frame may still be growing: look at it again after the next read.
        seen = frames.empty() ? 0 : frames.size() - 1;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        uint8_t buffer[512];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        stream.insert(stream.end(), buffer, buffer + n);
    }
    return {};
}

// An RFC 1662 frame of `payload` (address to the end of the packet), every control character
// escaped.
std::vector<uint8_t> Encode(std::vector<uint8_t> payload) {
    const uint16_t fcs = Fcs16(payload) ^ 0xFFFF;
    payload.push_back(static_cast<uint8_t>(fcs & 0xFF));
    payload.push_back(static_cast<uint8_t>(fcs >> 8));
    std::vector<uint8_t> out = {0x7E};
    for (uint8_t b : payload) {
        if (b < 0x20 || b == 0x7D || b == 0x7E) {
            out.push_back(0x7D);
            out.push_back(b ^ 0x20);
        } else {
            out.push_back(b);
        }
    }
    out.push_back(0x7E);
    return out;
}

// The host end of the guest's serial line: the launcher's pty, or a descriptor of the caller's.
enum class SerialEnd { LauncherPty, CallerSocket };

void PrintTo(SerialEnd end, std::ostream* out) {
    *out << (end == SerialEnd::LauncherPty ? "launcher's pty" : "caller's socket");
}

class UmlLabDialup : public testing::TestWithParam<SerialEnd> {};

// The dial-up client's pppd sends LCP Configure-Requests on the serial line: the host end reads
// them as RFC 1662 frames. Ended with SIGTERM, pppd sends a Terminate-Request, takes the host's
// Terminate-Ack, and its exit status comes back to the test.
TEST_P(UmlLabDialup, ClientSpeaksAsyncPppOnItsSerialLine) {
    MIV_LAB_REQUIRE();
    lab::GuestConfig cfg;
    cfg.name = "lab-dialup";
    cfg.role = lab::Role::DialupClient;
    cfg.dialup.user = "dialup-user";
    cfg.dialup.password = "dialup-secret";
    int pair[2] = {-1, -1};
    if (GetParam() == SerialEnd::CallerSocket) {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        cfg.dialup.serialFd = pair[1];
    }
    struct Close {
        int* fds;
        ~Close() {
            for (int i = 0; i < 2; ++i)
                if (fds[i] >= 0) close(fds[i]);
        }
    } closePair{pair};
    std::string error;
    auto guest = lab::Guest::Boot(nullptr, cfg, &error);
    ASSERT_TRUE(guest) << error;
    const int line = GetParam() == SerialEnd::CallerSocket ? pair[0] : guest->SerialFd();
    ASSERT_GE(line, 0);
    ASSERT_TRUE(guest->WaitReady(kBootTimeout, &error)) << error;
    std::printf("dial-up client ready after %.2f s\n", guest->SecondsToReady());

    std::vector<uint8_t> stream;
    std::vector<uint8_t> request = ReadLcp(line, 0x01, stream, 30s);
    ASSERT_FALSE(request.empty()) << "line: " << Hex(stream) << "\n" << guest->Diagnostics();
    // On the wire the control byte and the code are escaped (the default ACCM escapes all
    // control characters).
    const std::vector<uint8_t> start = {0x7E, 0xFF, 0x7D, 0x23, 0xC0, 0x21, 0x7D, 0x21};
    EXPECT_NE(std::search(stream.begin(), stream.end(), start.begin(), start.end()), stream.end())
        << Hex(stream);
    EXPECT_EQ(Fcs16(request), 0xF0B8) << Hex(request);
    const size_t lcpLength = (size_t{request[6]} << 8) | request[7];
    EXPECT_EQ(lcpLength + 4 + 2, request.size()) << Hex(request);  // + address..protocol, FCS
    // pppd asks for a magic number (option 5, length 6).
    bool magic = false;
    for (size_t i = 8; i + 2 <= request.size() - 2;) {
        const uint8_t type = request[i], len = request[i + 1];
        if (len < 2) break;
        if (type == 5 && len == 6) magic = true;
        i += len;
    }
    EXPECT_TRUE(magic) << Hex(request);

    ASSERT_TRUE(guest->SignalDaemon("pppd"));
    std::vector<uint8_t> terminate = ReadLcp(line, 0x05, stream, 20s);
    ASSERT_FALSE(terminate.empty()) << "line: " << Hex(stream) << "\n" << guest->Diagnostics();
    const std::vector<uint8_t> ack =
        Encode({0xFF, 0x03, 0xC0, 0x21, 0x06, terminate[5], 0x00, 0x04});  // Terminate-Ack
    ASSERT_EQ(write(line, ack.data(), ack.size()), static_cast<ssize_t>(ack.size()));

    auto status = guest->WaitDaemonExit("pppd", 30s);
    ASSERT_TRUE(status) << guest->Diagnostics();
    // 5: pppd ended on a signal; the log shows our Terminate-Ack reached it.
    EXPECT_EQ(*status, 5) << guest->Diagnostics();
    auto log = guest->ReadOutput("pppd.log");
    ASSERT_TRUE(log);
    EXPECT_NE(log->find("rcvd [LCP TermAck"), std::string::npos) << *log;
    EXPECT_TRUE(guest->Halt(15s)) << guest->Diagnostics();
}

INSTANTIATE_TEST_SUITE_P(UmlLab, UmlLabDialup,
                         testing::Values(SerialEnd::LauncherPty, SerialEnd::CallerSocket),
                         [](const testing::TestParamInfo<SerialEnd>& info) {
                             return info.param == SerialEnd::LauncherPty ? "LauncherPty"
                                                                         : "CallerSocket";
                         });

// A guest that tries hard to write the host's files fails every time: it may remount its root
// read-write and mount any host folder through hostfs, but its host processes see only
// read-only mounts.
TEST(UmlLab, GuestCannotWriteHostFiles) {
    MIV_LAB_REQUIRE();
    char dirTemplate[] = "/var/tmp/miv-lab-probe.XXXXXX";
    ASSERT_TRUE(mkdtemp(dirTemplate));
    const std::string probe = dirTemplate;
    struct Cleanup {
        std::string dir;
        ~Cleanup() { std::filesystem::remove_all(dir); }
    } cleanup{probe};

    lab::GuestConfig cfg;
    cfg.name = "lab-probe";
    cfg.extraScript =
        "probe='" + probe + "'\n" + R"sh(
try() { if "$@" 2>/dev/null; then say probe wrote "$*"; else say probe denied "$*"; fi; }
mount -o remount,rw / 2>/dev/null && say probe root-remounted
try sh -c "echo x > $probe/through-root"
mkdir -p /run/probe && mount -t hostfs -o "$probe" hostfs /run/probe && say probe mounted
try sh -c "echo x > /run/probe/through-hostfs"
try mkdir /run/probe/dir
try touch /var/lib/miv-lab-probe
say probe done
)sh";
    std::string error;
    auto guest = lab::Guest::Boot(nullptr, cfg, &error);
    ASSERT_TRUE(guest) << error;
    ASSERT_TRUE(guest->WaitReady(kBootTimeout, &error)) << error;
    ASSERT_TRUE(guest->WaitForEvent("probe", 0ms, "root-remounted")) << guest->Console();
    ASSERT_TRUE(guest->WaitForEvent("probe", 0ms, "mounted")) << guest->Console();
    int denied = 0;
    while (auto e = guest->WaitForEvent("probe", 0ms)) {
        EXPECT_NE(e->words.rfind("wrote", 0), 0u) << e->words;
        if (e->words.rfind("denied", 0) == 0) ++denied;
    }
    EXPECT_EQ(denied, 4) << guest->Console();
    EXPECT_TRUE(std::filesystem::is_empty(probe));
    EXPECT_FALSE(std::filesystem::exists("/var/lib/miv-lab-probe"));
}

// Host processes whose command line names one of this test's guest folders. Processes come and
// go while we look: whatever cannot be read is not counted.
int GuestProcesses() {
    const std::string mark = "miv-lab." + std::to_string(getpid()) + ".";
    int count = 0;
    DIR* proc = opendir("/proc");
    if (!proc) return -1;
    while (dirent* entry = readdir(proc)) {
        const std::string pid = entry->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        int fd = open(("/proc/" + pid + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        std::string cmdline;
        char buffer[4096];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof buffer)) > 0) cmdline.append(buffer, size_t(n));
        close(fd);
        if (cmdline.find(mark) != std::string::npos) ++count;
    }
    closedir(proc);
    return count;
}

// A guest leaves nothing behind: no process, no host folder.
TEST(UmlLab, GuestLeavesNothingBehind) {
    MIV_LAB_REQUIRE();
    lab::GuestConfig cfg;
    cfg.name = "lab-idle";
    std::string error;
    auto guest = lab::Guest::Boot(nullptr, cfg, &error);
    ASSERT_TRUE(guest) << error;
    ASSERT_TRUE(guest->WaitReady(kBootTimeout, &error)) << error;
    EXPECT_TRUE(guest->Running());
    EXPECT_GT(GuestProcesses(), 1);  // the kernel and its helpers
    guest.reset();
    EXPECT_EQ(GuestProcesses(), 0);
    for (const auto& entry : std::filesystem::directory_iterator("/tmp")) {
        const std::string name = entry.path().filename();
        EXPECT_NE(name.rfind("miv-lab." + std::to_string(getpid()) + ".", 0), 0u) << name;
    }
}

// For work by hand, not run by default: an access concentrator (CHAP, dnsmasq) on veth-ac of a
// namespace, its other end veth-host free for a client, until Enter or MIV_LAB_HOLD_SECONDS.
//   build/default/bin/lab_uml_tests --gtest_also_run_disabled_tests
//       --gtest_filter='*DISABLED_HoldAccessConcentrator'
TEST(UmlLab, DISABLED_HoldAccessConcentrator) {
    MIV_LAB_REQUIRE(true);
    mivtest::NetNamespace ns;
    ASSERT_TRUE(ns.Ok()) << ns.Error();
    ASSERT_TRUE(ns.AddVethPair("veth-ac", "veth-host"));
    ASSERT_TRUE(lab::SilenceIpv6(ns, {"veth-ac", "veth-host"}));
    std::string error;
    auto ac = lab::Guest::Boot(ns, AccessConcentrator(lab::Auth::Chap), &error);
    ASSERT_TRUE(ac) << error;
    ASSERT_TRUE(ac->WaitReady(kBootTimeout, &error)) << error;
    const char* hold = getenv("MIV_LAB_HOLD_SECONDS");
    const int seconds = hold ? std::atoi(hold) : 600;
    std::printf("access concentrator VEK-LAB-AC ready after %.2f s; login guest@vek.lab / "
                "guest-secret (CHAP, authenticator vek-bras), tfep.vek.lab -> 10.64.7.7\n"
                "  ip netns exec %s pppoe -A -I veth-host\n"
                "Enter ends it (or %d s pass).\n",
                ac->SecondsToReady(), ns.Name().c_str(), seconds);
    std::fflush(stdout);
    pollfd p{0, POLLIN, 0};
    poll(&p, 1, seconds * 1000);
    std::printf("%s\n", ac->Diagnostics().c_str());
}
