/*
 * Lets a test play the far end of a serial PPP line and put a script in pppd's place. On the line
 * side, PPP frames are built, given a checksum, escaped and written to a tty; reading reverses
 * that and reports whether the checksum held. On the process side, a temporary folder holds
 * registry and pipe directories, which environment variables point to, and a generated bash
 * script. When run, that script leaves its arguments, environment, password and process id as
 * files in the same folder, where the test waits for them and reads them back.
 */
#include "tests/support/wan_test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace mivtest::wan {

// Bitwise, least significant bit first, and returned without the final complement. HdlcEncode
// complements the result before sending, while ReadFrame compares it as it is with a fixed
// remainder. Empty input gives the start value 0xFFFF.
std::uint16_t ReferenceFcs16(const std::uint8_t* data, std::size_t length) {
    std::uint16_t fcs = 0xFFFF;
    for (std::size_t i = 0; i < length; ++i) {
        fcs ^= data[i];
        for (int bit = 0; bit < 8; ++bit) fcs = (fcs & 1) ? static_cast<std::uint16_t>((fcs >> 1) ^ 0x8408) : fcs >> 1;
    }
    return fcs;
}

// The checksum goes low byte first and is escaped like the data. An empty frame has checksum
// 0x0000, so with Escaping::Controls the result is 7E 7D 20 7D 20 7E.
std::vector<std::uint8_t> HdlcEncode(const std::vector<std::uint8_t>& frame, Escaping escaping) {
    std::vector<std::uint8_t> body = frame;
    const std::uint16_t fcs = static_cast<std::uint16_t>(~ReferenceFcs16(frame.data(), frame.size()));
    body.push_back(static_cast<std::uint8_t>(fcs & 0xFF));
    body.push_back(static_cast<std::uint8_t>(fcs >> 8));
    std::vector<std::uint8_t> out{0x7E};
    for (std::uint8_t b : body) {
        // 0x5E is the one byte that no sender escapes: its escape would be a flag.
        const bool escape = (escaping == Escaping::All && b != 0x5E) || b == 0x7D || b == 0x7E ||
                            (escaping == Escaping::Controls && b < 0x20);
        if (escape) {
            out.push_back(0x7D);
            out.push_back(b ^ 0x20);
        } else {
            out.push_back(b);
        }
    }
    out.push_back(0x7E);
    return out;
}

std::vector<std::uint8_t> PppFrame(std::uint16_t protocol, const std::vector<std::uint8_t>& body) {
    std::vector<std::uint8_t> f(4 + body.size());
    f[0] = 0xFF;
    f[1] = 0x03;
    f[2] = static_cast<std::uint8_t>(protocol >> 8);
    f[3] = static_cast<std::uint8_t>(protocol & 0xFF);
    std::copy(body.begin(), body.end(), f.begin() + 4);
    return f;
}

std::vector<std::uint8_t> LcpConfigureRequest(std::uint8_t id, std::size_t padding) {
    // Magic-Number option, then padding bytes that run through every value.
    std::vector<std::uint8_t> body{0x01, id, 0, 0, 0x05, 0x06, 0x12, 0x7E, 0x7D, 0x03};
    for (std::size_t i = 0; i < padding; ++i) body.push_back(static_cast<std::uint8_t>(i));
    const std::size_t length = body.size();
    // The length covers the code, id and length fields as well as the options, but not the four
    // bytes PppFrame adds. Without padding it is 10 (00 0A); 300 bytes of padding make it 310 (01
    // 36).
    body[2] = static_cast<std::uint8_t>(length >> 8);
    body[3] = static_cast<std::uint8_t>(length & 0xFF);
    return PppFrame(0xC021, body);
}

HdlcPeer::HdlcPeer(const std::string& ttyPath) {
    // Non-blocking mode lets SendRaw and ReadFrame wait in poll, where their time limits apply.
    // O_NOCTTY keeps the tty from becoming the test process's controlling terminal.
    m_fd = open(ttyPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m_fd < 0) return;
    termios tio{};
    if (tcgetattr(m_fd, &tio) == 0) {
        // Without raw mode the tty could echo, translate or act on bytes of the binary frames.
        cfmakeraw(&tio);
        tcsetattr(m_fd, TCSANOW, &tio);
    }
}

HdlcPeer::~HdlcPeer() {
    if (m_fd >= 0) close(m_fd);
}

// A write may take just part of the bytes, so the rest is retried once the tty has room. The two
// seconds apply to each wait, not to the whole call.
bool HdlcPeer::SendRaw(const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(m_fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        pollfd p{m_fd, POLLOUT, 0};
        if (poll(&p, 1, 2000) <= 0) return false;
    }
    return true;
}

bool HdlcPeer::SendFrame(const std::vector<std::uint8_t>& frame, Escaping escaping) {
    return SendRaw(HdlcEncode(frame, escaping));
}

// Frames already buffered are returned before the clock is looked at, so even a zero timeout can
// yield one. A frame with a bad checksum is returned too, with fcsGood false.
std::optional<HdlcPeer::Received> HdlcPeer::ReadFrame(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // A frame: the bytes between two flags, not empty.
        for (;;) {
            std::size_t start = 0;
            while (start < m_pending.size() && m_pending[start] != 0x7E) ++start;
            std::size_t end = start + 1;
            while (end < m_pending.size() && m_pending[end] != 0x7E) ++end;
            // No closing flag yet: the partial frame stays in m_pending for the next read or the
            // next call.
            if (end >= m_pending.size()) break;
            if (end == start + 1) {  // two flags in a row: an empty frame between them
                m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(end));
                continue;
            }
            Received r;
            r.raw.assign(m_pending.begin() + static_cast<std::ptrdiff_t>(start + 1),
                         m_pending.begin() + static_cast<std::ptrdiff_t>(end));
            // The closing flag is kept because it may also open the next frame: 7E 41 42 7E 43
            // leaves 7E 43. Bytes ahead of the opening flag are dropped here.
            m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(end));
            std::vector<std::uint8_t> plain;
            for (std::size_t i = 0; i < r.raw.size(); ++i) {
                if (r.raw[i] == 0x7D && i + 1 < r.raw.size())
                    plain.push_back(r.raw[++i] ^ 0x20);
                else
                    plain.push_back(r.raw[i]);
            }
            // Running the checksum over data plus its complemented checksum, low byte first,
            // leaves 0xF0B8 whatever the data was.
            r.fcsGood = plain.size() >= 2 && ReferenceFcs16(plain.data(), plain.size()) == 0xF0B8;
            if (plain.size() >= 2) plain.resize(plain.size() - 2);
            r.frame = std::move(plain);
            return r;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        std::uint8_t buffer[4096];
        const ssize_t n = read(m_fd, buffer, sizeof buffer);
        if (n > 0) m_pending.insert(m_pending.end(), buffer, buffer + n);
    }
}

namespace {
// Makes one literal shell word: it's becomes 'it'\''s', so nothing in the text is expanded.
std::string Quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}
}  // namespace

Sandbox::Sandbox() {
    char pattern[] = "/tmp/miv-wan.XXXXXX";
    if (const char* made = mkdtemp(pattern)) m_path = made;
    chmod(m_path.c_str(), 0700);
    for (const char* sub : {"user", "machine", "pipes", "program"}) mkdir((m_path + "/" + sub).c_str(), 0700);
    // These variables belong to the whole process, so a Sandbox made later redirects them to its
    // own folder.
    setenv("MIV_REGISTRY_USER_DIR", (m_path + "/user").c_str(), 1);
    setenv("MIV_REGISTRY_MACHINE_DIR", (m_path + "/machine").c_str(), 1);
    setenv("MIV_PIPE_DIR", (m_path + "/pipes").c_str(), 1);
}

Sandbox::~Sandbox() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ignored);
}

// A negative exitCode makes a script that runs until SIGTERM and then exits with 5; otherwise it
// ends by itself with that code. The pid file is written after args, environ and password, so once
// it has content those three are complete. The password is read to end of file, so the script gets
// no further until descriptor 3's writer closes it.
std::string Sandbox::WriteFakePppd(const FakePppd& b, const std::string& name) {
    const std::string dir = m_path;
    std::ostringstream s;
    // Every wait is bash's own read on a FIFO that nobody writes to: no child process of the script
    // waits, so a killed fake leaves nothing behind.
    s << "#!/bin/bash\n"
      << "D=" << Quote(dir) << "\n"
      // A hang-up may come at any moment: it ends the run as pppd's does.
      << (b.exitCode < 0 ? "trap 'exit 5' TERM\n" : "")
      << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >\"$D/args\"\n"
      << "env >\"$D/environ\"\n"
      << "mkfifo \"$D/hold.$$\" && exec 5<>\"$D/hold.$$\" && rm -f \"$D/hold.$$\"\n"
      // The runner puts the password on descriptor 3 and the log on 4.
      << "cat <&3 >\"$D/password.tmp\" && mv \"$D/password.tmp\" \"$D/password\"\n"
      // One write of the shell's own: the file is whole once it is not empty, and no child of
      // the script is left by then.
      << "echo $$ >\"$D/pid\"\n";
    // Descriptor 5 is open for reading and writing, so read sees no end of file and lasts its full
    // time: a delayMs of 1500 becomes read -t 1.5.
    if (b.delayMs > 0) s << "read -r -t " << (b.delayMs / 1000.0) << " <&5\n";
    for (const std::string& line : b.logLines)
        s << "printf '%s\\n' " << Quote(line) << " >&4\n";
    if (b.exitCode < 0) {
        // A signal that comes the moment before read blocks would wait for read to end: the
        // waits end now and then, so that the hang-up's trap always runs.
        s << "while ! read -r -t 1 <&5; do :; done\n"
          << "exit 5\n";
    } else {
        if (b.exitAfterMs > 0) s << "read -r -t " << (b.exitAfterMs / 1000.0) << " <&5\n";
        s << "exit " << b.exitCode << "\n";
    }
    const std::string path = dir + "/" + name;
    {
        // The inner scope closes the file before its path is returned, so the script is fully
        // written and not open for writing when it is run.
        std::ofstream out(path, std::ios::trunc);
        out << s.str();
    }
    chmod(path.c_str(), 0700);
    return path;
}

// A missing file gives nullopt, an empty one an empty string.
std::optional<std::string> Sandbox::Read(const std::string& name) const {
    std::ifstream in(m_path + "/" + name, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool Sandbox::WaitFor(const std::string& name, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        struct stat st{};
        // The shell creates a file before it writes to it, so existence alone is not enough.
        if (stat((m_path + "/" + name).c_str(), &st) == 0 && st.st_size > 0) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace mivtest::wan
