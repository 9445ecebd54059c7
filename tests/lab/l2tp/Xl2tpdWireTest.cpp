// The L2TP wire format against the real xl2tpd (Debian package xl2tpd): two daemons, a LAC and
// an LNS, set up a tunnel and a call with challenge authentication on the loopback of a network
// namespace of the test's own, pass a few PPP frames (a small stand-in for pppd writes them,
// since this kernel has no PPP), then the call and the tunnel are closed. tcpdump captures every
// message, and the framing manager reads each one: header, AVPs, values.
//
// With MIV_L2TP_SEED_DIR set, the captured messages are also written there, one file each: the
// seeds of the fuzz target l2tp_messages (fuzz/corpus/l2tp_messages).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "OxaBoxDARE/DAREFrame.h"
#include "OxaBoxL2TP/L2TPFramingMgr.h"
#include "oxaNames.h"
#include "tests/support/netns.h"
#include "tests/support/temp_folders.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int kWaitMs = 20000;
constexpr char kSecret[] = "lab-tunnel-secret";

// The frames the stand-in writes, as PPP frames with address and control field.
const Bytes kLcpRequest = {0xFF, 0x03, 0xC0, 0x21, 0x01, 0x01, 0x00, 0x0E, 0x01, 0x04,
                           0x05, 0xDC, 0x05, 0x06, 0x12, 0x34, 0x56, 0x78};

// Stands in for pppd behind xl2tpd: writes asynchronous HDLC frames to the tty it is given.
const char kFakePppd[] = R"PY(#!/usr/bin/python3
import os, sys, time, tty
def fcs16(data):
    fcs = 0xFFFF
    for b in data:
        fcs ^= b
        for _ in range(8):
            fcs = (fcs >> 1) ^ 0x8408 if fcs & 1 else fcs >> 1
    return fcs ^ 0xFFFF
def frame(body):
    f = fcs16(body)
    body = body + bytes([f & 0xFF, f >> 8])
    out = bytearray([0x7E])
    for b in body:
        if b < 0x20 or b in (0x7E, 0x7D):
            out += bytes([0x7D, b ^ 0x20])
        else:
            out.append(b)
    out.append(0x7E)
    return bytes(out)
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
tty.setraw(fd)
lcp = bytes.fromhex("ff03c0210101000e010405dc050612345678")
ip = bytes([0xFF, 0x03, 0x00, 0x21]) + bytes(range(40))
for i in range(4):
    os.write(fd, frame(lcp if i % 2 == 0 else ip))
    time.sleep(0.2)
# Behind the LNS it ends, so that the LNS closes the call; behind the LAC (whose pppd gets no
# addresses, ":") it stays until it is stopped.
time.sleep(15 if ":" in sys.argv else 0.5)
)PY";

// Runs xl2tpd with the stand-in in place of pppd, in a mount namespace of its own: the bind
// mount is seen by nothing else.
const char kRunner[] = R"SH(#!/bin/sh
mount --bind "$1" /usr/sbin/pppd || exit 3
shift
exec "$@" 2>&1
)SH";

bool WriteFile(const std::string& path, const std::string& text, mode_t mode) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    return out.good() && ::chmod(path.c_str(), mode) == 0;
}

Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A daemon's output, kept whole, so that waits for later lines see what came with earlier ones.
class Output {
public:
    explicit Output(int fd) : m_fd(fd) {}
    ~Output() {
        if (m_fd >= 0) ::close(m_fd);
    }
    bool Wait(const std::string& wanted, int timeoutMs = kWaitMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            if (m_text.find(wanted) != std::string::npos) return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || m_fd < 0) return false;
            pollfd p{m_fd, POLLIN, 0};
            const int n = ::poll(&p, 1, static_cast<int>(left.count()));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            char buffer[2048];
            const ssize_t got = ::read(m_fd, buffer, sizeof buffer);
            if (got <= 0) {
                ::close(m_fd);
                m_fd = -1;
                continue;
            }
            m_text.append(buffer, static_cast<std::size_t>(got));
        }
    }
    const std::string& Text() const { return m_text; }

private:
    int m_fd;
    std::string m_text;
};

// The UDP payloads of a capture file (pcap, Ethernet link type, IPv4).
std::vector<Bytes> UdpPayloads(const Bytes& file) {
    std::vector<Bytes> out;
    if (file.size() < 24) return out;
    auto u32 = [&](std::size_t at, bool swap) {
        std::uint32_t v = 0;
        std::memcpy(&v, file.data() + at, 4);
        return swap ? __builtin_bswap32(v) : v;
    };
    const std::uint32_t magic = u32(0, false);
    const bool swap = magic == 0xd4c3b2a1u || magic == 0x4d3cb2a1u;
    if (!swap && magic != 0xa1b2c3d4u && magic != 0xa1b23c4du) return out;
    if (u32(20, swap) != 1) return out;  // Ethernet
    std::size_t at = 24;
    while (at + 16 <= file.size()) {
        const std::uint32_t captured = u32(at + 8, swap);
        at += 16;
        if (captured > file.size() - at) break;
        const std::uint8_t* p = file.data() + at;
        at += captured;
        if (captured < 14 + 20 + 8 || p[12] != 0x08 || p[13] != 0x00) continue;
        const std::uint8_t* ip = p + 14;
        const std::size_t ihl = (ip[0] & 0x0F) * 4u;
        if (ip[9] != 17 || captured < 14 + ihl + 8) continue;
        const std::uint8_t* udp = ip + ihl;
        const std::size_t udpLength = (static_cast<std::size_t>(udp[4]) << 8) | udp[5];
        if (udpLength < 8 || 14 + ihl + udpLength > captured) continue;
        out.emplace_back(udp + 8, udp + udpLength);
    }
    return out;
}

struct Message {
    Bytes bytes;
    bool control = false;
    std::int32_t type = -1;
    std::uint16_t tunnel = 0;
    std::uint16_t session = 0;
    Bytes payload;
    std::string host;
    std::uint16_t assignedTunnel = 0;
    std::uint16_t assignedSession = 0;
    std::uint16_t protocolVersion = 0;
    std::size_t challengeLength = 0;
    std::size_t responseLength = 0;
    std::uint16_t resultCode = 0xFFFF;
};

std::string Summary(const std::vector<Message>& messages) {
    std::string out;
    for (const Message& msg : messages) {
        out += ' ';
        out += msg.control ? L2TPMessageTypeName(static_cast<std::uint32_t>(msg.type)) : "data";
    }
    return out;
}

class Xl2tpdWireTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        const char* missing = nullptr;
        if (!mivtest::CanMakeNetNamespaces(&why))
            missing = "network namespaces";
        else if (mivtest::FindProgram("xl2tpd").empty())
            missing = "xl2tpd";
        else if (mivtest::FindProgram("tcpdump").empty())
            missing = "tcpdump";
        else if (mivtest::FindProgram("python3").empty())
            missing = "python3";
        else if (mivtest::FindProgram("unshare").empty())
            missing = "unshare";
        else if (::access("/usr/sbin/pppd", F_OK) != 0)
            missing = "/usr/sbin/pppd to stand in for";
        if (!missing) return;
        if (std::getenv("CI")) FAIL() << "missing: " << missing << " " << why;
        GTEST_SKIP() << "missing: " << missing << " " << why;
    }
};

TEST_F(Xl2tpdWireTest, EveryMessageOfATunnelAndCallWithXl2tpdParses) {
    mivtest::TempFolders folders("miv-l2tp", {}, false);
    const std::string root = folders.Root();
    ASSERT_FALSE(root.empty());
    const std::string secrets = root + "/l2tp-secrets";
    ASSERT_TRUE(WriteFile(root + "/fakepppd", kFakePppd, 0755));
    ASSERT_TRUE(WriteFile(root + "/run-xl2tpd", kRunner, 0755));
    ASSERT_TRUE(WriteFile(secrets, std::string("* * ") + kSecret + "\n", 0600));
    ASSERT_TRUE(WriteFile(root + "/ppp.options", "noauth\n", 0644));
    const std::string common = "auth file = " + secrets + "\n";
    const std::string sectionCommon = "challenge = yes\nlength bit = yes\npppoptfile = " + root + "/ppp.options\n";
    ASSERT_TRUE(WriteFile(root + "/lns.conf",
                          "[global]\nlisten-addr = 127.0.0.1\nport = 1701\n" + common +
                              "[lns default]\nip range = 10.99.0.10-10.99.0.20\nlocal ip = 10.99.0.1\n"
                              "hostname = xlns\nrequire authentication = no\n" + sectionCommon,
                          0644));
    ASSERT_TRUE(WriteFile(root + "/lac.conf",
                          "[global]\nlisten-addr = 127.0.0.2\nport = 1701\n" + common +
                              "[lac t]\nlns = 127.0.0.1\nhostname = xlac\nautodial = yes\nredial = no\n" + sectionCommon,
                          0644));

    mivtest::NetNamespace ns;
    ASSERT_TRUE(ns.Ok()) << ns.Error();
    ASSERT_TRUE(ns.AddAddress("lo", "127.0.0.2/8"));

    const std::string capture = root + "/l2tp.pcap";
    const pid_t tcpdump =
        ns.Spawn({mivtest::FindProgram("tcpdump"), "-i", "lo", "-n", "-U", "--immediate-mode", "-Z", "root", "-w", capture, "udp", "port", "1701"});
    ASSERT_GT(tcpdump, 0);
    // The file header is written once the capture runs.
    for (int i = 0; i < kWaitMs / 10; ++i) {
        struct stat st {};
        if (::stat(capture.c_str(), &st) == 0 && st.st_size >= 24) break;
        ::usleep(10000);
    }

    auto daemon = [&](const char* name, int* fd) {
        return ns.Spawn({mivtest::FindProgram("unshare"), "--mount", "--propagation", "private", "/bin/sh",
                         root + "/run-xl2tpd", root + "/fakepppd", mivtest::FindProgram("xl2tpd"), "-D", "-c",
                         root + "/" + name + ".conf", "-s", secrets, "-p", root + "/" + name + ".pid", "-C",
                         root + "/" + name + ".control"},
                        fd);
    };
    int lnsFd = -1;
    const pid_t lns = daemon("lns", &lnsFd);
    ASSERT_GT(lns, 0);
    Output lnsOut(lnsFd);
    ASSERT_TRUE(lnsOut.Wait("Listening on IP address 127.0.0.1")) << lnsOut.Text();
    int lacFd = -1;
    const pid_t lac = daemon("lac", &lacFd);
    ASSERT_GT(lac, 0);
    Output lacOut(lacFd);

    // Tunnel and call; the stand-in's frames; its end behind the LNS closes the call (CDN); the
    // LAC is then told to disconnect, when it has not closed the tunnel by itself (StopCCN).
    ASSERT_TRUE(lacOut.Wait("Call established")) << lacOut.Text() << lnsOut.Text();
    ASSERT_TRUE(lnsOut.Wait("Call established")) << lnsOut.Text();
    ASSERT_TRUE(lnsOut.Wait("pppd exited for call")) << lnsOut.Text();
    ASSERT_TRUE(lacOut.Wait("Connection established")) << lacOut.Text();
    {
        const int control = ::open((root + "/lac.control").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(control, 0);
        const char command[] = "d t\n";
        EXPECT_EQ(::write(control, command, sizeof command - 1), static_cast<ssize_t>(sizeof command - 1));
        ::close(control);
    }
    ASSERT_TRUE(lnsOut.Wait("Connection closed to 127.0.0.2")) << lnsOut.Text();
    // The capture is complete once the acknowledgement of the StopCCN is on file.
    bool complete = false;
    for (int i = 0; i < kWaitMs / 10 && !complete; ++i) {
        bool stop = false;
        for (const Bytes& p : UdpPayloads(ReadFile(capture))) {
            if (p.size() >= 20 && (p[0] & 0x80) && p[12] == 0x80 && p[13] == 0x08 && p[19] == L2TPMsg_StopCCN) stop = true;
            if (stop && p.size() == 12 && (p[0] & 0x80)) complete = true;
        }
        if (!complete) ::usleep(10000);
    }
    ns.Stop(lac);
    ns.Stop(lns);
    ns.Stop(tcpdump);
    ASSERT_TRUE(complete) << lnsOut.Text() << lacOut.Text();

    const std::vector<Bytes> payloads = UdpPayloads(ReadFile(capture));
    ASSERT_FALSE(payloads.empty());

    std::vector<Message> messages;
    for (const Bytes& bytes : payloads) {
        SCOPED_TRACE(testing::Message() << "message " << messages.size() + 1);
        DAREFrame frame;
        ASSERT_TRUE(frame.CopyData(bytes.data(), static_cast<std::uint32_t>(bytes.size())));
        L2TPFramingMgr m(&frame);
        ASSERT_TRUE(m.IsHeaderValid()) << OxaResultName(m.GetResult());
        Message msg;
        msg.bytes = bytes;
        msg.control = m.IsControl();
        msg.tunnel = m.GetTunnelID();
        msg.session = m.GetSessionID();
        if (!msg.control) {
            const std::uint32_t header = m.GetHeaderLength();
            msg.payload.assign(bytes.begin() + header, bytes.end());
            messages.push_back(msg);
            continue;
        }
        ASSERT_TRUE(m.ReadAVPs()) << OxaResultName(m.GetResult());
        msg.type = m.GetMessageType();
        OXADynamicBuffer text(20, false);
        if (const char* host = m.GetAVPString(L2TPAttr_HostName, text)) msg.host = host;
        msg.assignedTunnel = m.GetAVPWord(L2TPAttr_AssignedTunnelID, 0);
        msg.assignedSession = m.GetAVPWord(L2TPAttr_AssignedSessionID, 0);
        msg.protocolVersion = m.GetAVPWord(L2TPAttr_ProtocolVersion, 0);
        if (L2TPAvPair* c = m.FindAVP(L2TPAttr_Challenge)) msg.challengeLength = c->GetValueLength();
        if (L2TPAvPair* r = m.FindAVP(L2TPAttr_ChallengeResponse)) msg.responseLength = r->GetValueLength();
        if (L2TPAvPair* rc = m.FindAVP(L2TPAttr_ResultCode); rc && rc->GetValueLength() >= 2)
            msg.resultCode = static_cast<std::uint16_t>((rc->GetValuePtr()[0] << 8) | rc->GetValuePtr()[1]);
        messages.push_back(msg);
    }

    std::map<std::int32_t, const Message*> first;
    for (const Message& msg : messages)
        if (msg.control && !first.count(msg.type)) first[msg.type] = &msg;
    for (std::int32_t type : {L2TPMsg_SCCRQ, L2TPMsg_SCCRP, L2TPMsg_SCCCN, L2TPMsg_ICRQ, L2TPMsg_ICRP, L2TPMsg_ICCN,
                              L2TPMsg_CDN, L2TPMsg_StopCCN, L2TPMsg_ZLB})
        ASSERT_TRUE(first.count(type)) << "no " << L2TPMessageTypeName(static_cast<std::uint32_t>(type)) << " in"
                                       << Summary(messages) << "\nLNS:\n" << lnsOut.Text() << "\nLAC:\n" << lacOut.Text();

    const Message& sccrq = *first[L2TPMsg_SCCRQ];
    EXPECT_EQ(sccrq.tunnel, 0);
    EXPECT_EQ(sccrq.host, "xlac");
    EXPECT_EQ(sccrq.protocolVersion, 0x0100);
    EXPECT_EQ(sccrq.challengeLength, 16u);
    const Message& sccrp = *first[L2TPMsg_SCCRP];
    EXPECT_EQ(sccrp.host, "xlns");
    EXPECT_EQ(sccrp.tunnel, sccrq.assignedTunnel);  // addressed to the LAC's tunnel
    EXPECT_EQ(sccrp.responseLength, 16u);
    EXPECT_EQ(first[L2TPMsg_SCCCN]->tunnel, sccrp.assignedTunnel);
    EXPECT_EQ(first[L2TPMsg_SCCCN]->responseLength, 16u);
    EXPECT_NE(first[L2TPMsg_ICRQ]->assignedSession, 0);
    EXPECT_EQ(first[L2TPMsg_ICRP]->session, first[L2TPMsg_ICRQ]->assignedSession);
    EXPECT_NE(first[L2TPMsg_CDN]->resultCode, 0xFFFF);
    EXPECT_NE(first[L2TPMsg_StopCCN]->resultCode, 0xFFFF);

    // The stand-in's LCP request went through both daemons as a data message with the length
    // bit, its PPP bytes exactly as written.
    int lcpSeen = 0;
    for (const Message& msg : messages)
        if (!msg.control && msg.payload == kLcpRequest) ++lcpSeen;
    EXPECT_GE(lcpSeen, 2);

    if (const char* dir = std::getenv("MIV_L2TP_SEED_DIR")) {
        int n = 0;
        for (const Message& msg : messages) {
            char name[64];
            std::snprintf(name, sizeof name, "xl2tpd-%02d-%s", ++n,
                          msg.control ? L2TPMessageTypeName(static_cast<std::uint32_t>(msg.type)) : "data");
            std::string file = std::string(dir) + "/" + name;
            for (char& c : file)
                if (c == ' ') c = '_';
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(msg.bytes.data()), static_cast<std::streamsize>(msg.bytes.size()));
        }
    }
}

}  // namespace
