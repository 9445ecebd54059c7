/*
 * Runs xl2tpd and tcpdump in a test's network namespace and turns what they produce into values a
 * test can check. A Lab first writes the scripts and option files that each Xl2tpd then names on
 * its command line. The daemon's output collects in an Output, while the captured traffic goes
 * from the file through UdpDatagrams and Read into a list of Message. A Capture has to run before
 * the daemons whose first messages matter. Both process owners keep a reference to the namespace,
 * which must therefore outlive them.
 */
#include "tests/lab/l2tp/l2tpLab.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "OxaBoxDARE/DAREFrame.h"
#include "OxaBoxL2TP/L2TPFramingMgr.h"
#include "tests/support/icmp_forge.h"

namespace l2tplab {
namespace {

// Stands in for pppd behind xl2tpd: writes back every byte it reads from its tty, so that the
// PPP frames of the other end come back to it as they went.
const char kEchoPppd[] = R"PY(#!/usr/bin/python3
import os, sys, termios, tty
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
# At once, not after a flush: what xl2tpd wrote before we got here stays to be read.
tty.setraw(fd, termios.TCSANOW)
while True:
    data = os.read(fd, 4096)
    if not data:
        break
    os.write(fd, data)
)PY";

// Stands in for pppd behind xl2tpd: writes asynchronous HDLC frames to the tty it is given.
const char kFramesPppd[] = R"PY(#!/usr/bin/python3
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

// Runs xl2tpd with a stand-in in place of pppd, in a mount namespace of its own: the bind mount
// is seen by nothing else.
const char kRunner[] = R"SH(#!/bin/sh
mount --bind "$1" /usr/sbin/pppd || exit 3
shift
exec "$@" 2>&1
)SH";

}  // namespace

// The stream is closed before its state is tested, so that a failed flush counts as a failure too.
// chmod sets the mode afterwards, because the mode of a new file depends on the umask.
bool WriteFile(const std::string& path, const std::string& text, mode_t mode) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    return out.good() && ::chmod(path.c_str(), mode) == 0;
}

// A file that cannot be opened reads as empty, which UdpDatagrams turns into no datagrams.
Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Missing() {
    std::string why;
    if (!mivtest::CanMakeNetNamespaces(&why)) return "network namespaces: " + why;
    for (const char* program : {"xl2tpd", "tcpdump", "python3", "unshare"})
        if (mivtest::FindProgram(program).empty()) return program;
    if (::access("/usr/sbin/pppd", F_OK) != 0) return "/usr/sbin/pppd to stand in for";
    return "";
}

// A fromPort of 0 means the same port at both ends: with port 1701, fromPort 0 sends from 1701 and
// fromPort 4000 sends from 4000.
bool SendForged(const Bytes& payload, std::uint8_t from, std::uint8_t to, std::uint16_t port, std::uint16_t fromPort) {
    return mivtest::SendForgedUdp(payload, Loopback(from), fromPort ? fromPort : port, Loopback(to), port);
}

Output::~Output() {
    if (m_fd >= 0) ::close(m_fd);
}

// The poll time-out of 0 makes it return as soon as nothing is waiting. End of file or a read
// error closes the descriptor and sets it to -1, after which further calls do nothing.
void Output::Poll() {
    while (m_fd >= 0) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return;
        char buffer[2048];
        const ssize_t got = ::read(m_fd, buffer, sizeof buffer);
        if (got <= 0) {
            ::close(m_fd);
            m_fd = -1;
            return;
        }
        m_text.append(buffer, static_cast<std::size_t>(got));
    }
}

// Searches the whole text before reading more, so a line that came earlier or was split over two
// reads is still found. Nothing is consumed: a second wait for the same text succeeds at once.
// With a time-out of 0 only text already collected counts, so Poll has to come first.
bool Output::Wait(const std::string& wanted, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (m_text.find(wanted) != std::string::npos) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || m_fd < 0) return false;
        pollfd p{m_fd, POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        // The time left is worked out again from the fixed deadline, so signals do not lengthen
        // the wait.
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

// A file without a usable header gives an empty list, and a packet that fails the IPv4 or UDP
// checks is passed over. A record that is not all there yet ends the walk, so the file can be read
// while tcpdump is still writing it.
std::vector<Datagram> UdpDatagrams(const Bytes& file) {
    std::vector<Datagram> out;
    if (file.size() < 24) return out;
    auto u32 = [&](std::size_t at, bool swap) {
        std::uint32_t v = 0;
        std::memcpy(&v, file.data() + at, 4);
        return swap ? __builtin_bswap32(v) : v;
    };
    // Read in host order, a byte-reversed magic means that the header fields need swapping. The
    // 3c4d variants mark time fractions in nanoseconds instead of microseconds.
    const std::uint32_t magic = u32(0, false);
    const bool swap = magic == 0xd4c3b2a1u || magic == 0x4d3cb2a1u;
    const bool nano = magic == 0xa1b23c4du || magic == 0x4d3cb2a1u;
    if (!swap && magic != 0xa1b2c3d4u && magic != 0xa1b23c4du) return out;
    if (u32(20, swap) != 1) return out;  // Ethernet
    std::size_t at = 24;
    while (at + 16 <= file.size()) {
        const double when = u32(at, swap) + u32(at + 4, swap) / (nano ? 1e9 : 1e6);
        const std::uint32_t captured = u32(at + 8, swap);
        at += 16;
        // The loop condition keeps at within the file, so this subtraction cannot wrap round.
        if (captured > file.size() - at) break;
        const std::uint8_t* p = file.data() + at;
        at += captured;
        if (captured < 14 + 20 + 8 || p[12] != 0x08 || p[13] != 0x00) continue;
        const std::uint8_t* ip = p + 14;
        // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes.
        // Options make the header longer, hence the second length check below.
        const std::size_t ihl = (ip[0] & 0x0F) * 4u;
        if (ip[9] != 17 || captured < 14 + ihl + 8) continue;
        const std::uint8_t* udp = ip + ihl;
        const std::size_t udpLength = (static_cast<std::size_t>(udp[4]) << 8) | udp[5];
        // The UDP length includes its own 8-byte header, so a length of 20 leaves 12 bytes of
        // payload. Bytes captured after that are left out.
        if (udpLength < 8 || 14 + ihl + udpLength > captured) continue;
        Datagram d;
        d.at = when;
        d.source = (std::uint32_t(ip[12]) << 24) | (std::uint32_t(ip[13]) << 16) | (std::uint32_t(ip[14]) << 8) | ip[15];
        d.payload.assign(udp + 8, udp + udpLength);
        out.push_back(std::move(d));
    }
    return out;
}

// Gives one Message for each datagram, in capture order, and keeps those that do not parse with
// valid set to false, so that a test can point at them by position.
std::vector<Message> Read(const std::vector<Datagram>& datagrams) {
    std::vector<Message> messages;
    for (const Datagram& d : datagrams) {
        Message msg;
        msg.at = d.at;
        msg.fromLow = d.source == 0x7F000001u;
        msg.bytes = d.payload;
        DAREFrame frame;
        frame.CopyData(d.payload.data(), static_cast<std::uint32_t>(d.payload.size()));
        L2TPFramingMgr m(&frame);
        msg.valid = m.IsHeaderValid();
        msg.control = m.IsControl();
        msg.tunnel = m.GetTunnelID();
        msg.session = m.GetSessionID();
        if (m.HasSequence()) {
            msg.ns = m.GetNs();
            msg.nr = m.GetNr();
        }
        if (msg.valid && !msg.control) {
            const std::uint32_t header = m.GetHeaderLength();
            if (header <= d.payload.size()) msg.payload.assign(d.payload.begin() + header, d.payload.end());
        } else if (msg.valid && m.ReadAVPs()) {
            msg.type = m.GetMessageType();
            OXADynamicBuffer text(20, false);
            if (const char* host = m.GetAVPString(L2TPAttr_HostName, text)) msg.host = host;
            msg.assignedTunnel = m.GetAVPWord(L2TPAttr_AssignedTunnelID, 0);
            msg.assignedSession = m.GetAVPWord(L2TPAttr_AssignedSessionID, 0);
            msg.protocolVersion = m.GetAVPWord(L2TPAttr_ProtocolVersion, 0);
            if (L2TPAvPair* c = m.FindAVP(L2TPAttr_Challenge)) msg.challengeLength = c->GetValueLength();
            if (L2TPAvPair* r = m.FindAVP(L2TPAttr_ChallengeResponse)) msg.responseLength = r->GetValueLength();
            // The value holds two bytes of result code, then optionally two of error code and a
            // text. 00 01 00 00 gives result 1, error 0 and no text; with only 00 01 the error
            // code stays 0xFFFF, the mark for absent.
            if (L2TPAvPair* rc = m.FindAVP(L2TPAttr_ResultCode); rc && rc->GetValueLength() >= 2) {
                const std::uint8_t* v = rc->GetValuePtr();
                msg.resultCode = static_cast<std::uint16_t>((v[0] << 8) | v[1]);
                if (rc->GetValueLength() >= 4) msg.errorCode = static_cast<std::uint16_t>((v[2] << 8) | v[3]);
                if (rc->GetValueLength() > 4) msg.resultText.assign(reinterpret_cast<const char*>(v + 4), rc->GetValueLength() - 4);
            }
        } else {
            // Reached by a bad header and also by a control message whose AVPs cannot be read.
            msg.valid = false;
        }
        // The framing manager works on this frame, so it is ended only after the last value has
        // been taken.
        frame.Terminate();
        messages.push_back(std::move(msg));
    }
    return messages;
}

std::string Summary(const std::vector<Message>& messages) {
    std::string out;
    for (const Message& msg : messages) {
        out += msg.fromLow ? " <" : " >";
        out += msg.control ? L2TPMessageTypeName(static_cast<std::uint32_t>(msg.type)) : "data";
    }
    return out;
}

Capture::Capture(mivtest::NetNamespace& ns, const std::string& file) : m_ns(ns), m_file(file) {
    // With -U and --immediate-mode each packet reaches the file as it arrives, which WaitUntil
    // relies on when it reads the file during the capture.
    m_pid = ns.Spawn({mivtest::FindProgram("tcpdump"), "-i", "lo", "-n", "-U", "--immediate-mode", "-Z", "root", "-w",
                      file, "udp", "port", "1701"});
    if (m_pid <= 0) return;
    // The file header is written once the capture runs.
    for (int i = 0; i < kWaitMs / 10; ++i) {
        struct stat st {};
        if (::stat(file.c_str(), &st) == 0 && st.st_size >= 24) return;
        ::usleep(10000);
    }
    // No header within kWaitMs (2000 rounds of 10 ms): stopping clears m_pid, so Ok() reports the
    // failure.
    Stop();
}

Capture::~Capture() { Stop(); }

// Clearing m_pid makes a second call harmless, such as the destructor's after an explicit stop.
void Capture::Stop() {
    if (m_pid > 0) m_ns.Stop(m_pid);
    m_pid = 0;
}

std::vector<Message> Capture::Messages() const { return Read(UdpDatagrams(ReadFile(m_file))); }

void Capture::Pause() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }

Lab::Lab(const std::string& folder, const std::string& secret) : root(folder), secrets(folder + "/l2tp-secrets") {
    WriteFile(root + "/echo-pppd", kEchoPppd, 0755);
    WriteFile(root + "/frames-pppd", kFramesPppd, 0755);
    WriteFile(root + "/run-xl2tpd", kRunner, 0755);
    WriteFile(secrets, "* * " + secret + "\n", 0600);
    WriteFile(root + "/ppp.options", "noauth\n", 0644);
}

// unshare and the runner script each replace themselves by exec, so the process started here ends
// up as xl2tpd itself. The name goes into every file the daemon has to itself, which lets several
// share one Lab folder. If the configuration cannot be written, m_out stays null: check Ok()
// before using Out().
Xl2tpd::Xl2tpd(mivtest::NetNamespace& ns, const Lab& lab, const std::string& name, const std::string& config,
               StandIn standIn)
    : m_ns(ns), m_control(lab.root + "/" + name + ".control") {
    const std::string file = lab.root + "/" + name + ".conf";
    if (!WriteFile(file, config, 0644)) return;
    int fd = -1;
    m_pid = ns.Spawn({mivtest::FindProgram("unshare"), "--mount", "--propagation", "private", "/bin/sh",
                      lab.root + "/run-xl2tpd", lab.root + (standIn == StandIn::Echo ? "/echo-pppd" : "/frames-pppd"),
                      mivtest::FindProgram("xl2tpd"), "-D", "-c", file, "-s", lab.secrets, "-p",
                      lab.root + "/" + name + ".pid", "-C", m_control},
                     &fd);
    m_out = new Output(fd);
}

// The daemon is stopped first, while its output can still be written to.
Xl2tpd::~Xl2tpd() {
    Stop();
    delete m_out;
}

// O_NONBLOCK makes the open fail at once when no daemon has the pipe open for reading, instead of
// blocking. True means that the command was written, not that it was carried out.
bool Xl2tpd::Control(const std::string& command) {
    const int control = ::open(m_control.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (control < 0) return false;
    const bool ok = ::write(control, command.data(), command.size()) == static_cast<ssize_t>(command.size());
    ::close(control);
    return ok;
}

void Xl2tpd::Stop() {
    if (m_pid > 0) m_ns.Stop(m_pid);
    m_pid = 0;
}

}  // namespace l2tplab
