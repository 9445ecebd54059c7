/*
 * Supplies what serial-line tests need on the far side of the port: counts of descriptors and
 * threads for leak checks, a pty pair as the line, a scripted modem and a real iaxmodem process.
 * The code under test opens the pty's slave, while the test or FakeHayesModem works on the master;
 * carrier and DTR go through the port's simulation, keyed by the slave's path. FakeHayesModem
 * answers on a thread of its own and shares its records with the test under m_lock. Its PtyPair
 * must outlive it.
 */
#include "tests/support/serial_test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "platform/serial/serial_port.h"
#include "tests/support/netns.h"
#include "tests/support/temp_folders.h"

namespace mivtest {
namespace {

using Clock = std::chrono::steady_clock;

// Skips names with a leading dot, which covers "." and "..". A folder that cannot be opened counts
// as 0.
int CountEntries(const char* folder) {
    int count = 0;
    if (DIR* dir = opendir(folder)) {
        while (const dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') ++count;
        closedir(dir);
    }
    return count;
}

std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

int OpenDescriptorCount() { return CountEntries("/proc/self/fd") - 1; }  // less the one that lists them
int ThreadCount() { return CountEntries("/proc/self/task"); }

// The path must equal the link's target exactly, so a symbolic link to the device does not match.
// readlink adds no terminating zero, which is why the target is built from its length.
bool DescriptorOpenOn(const std::string& path) {
    bool found = false;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (const dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            char target[4096];
            const std::string link = std::string("/proc/self/fd/") + entry->d_name;
            const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            if (n > 0 && path == std::string(target, static_cast<std::size_t>(n))) found = true;
        }
        closedir(dir);
    }
    return found;
}

// Waits for the number to fall to count or below, since a thread that has just ended can stay
// listed for a moment. On a timeout the caller gets the higher number and has to compare it.
int WaitForThreadCount(int count, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    int now = ThreadCount();
    while (now > count && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        now = ThreadCount();
    }
    return now;
}

// ---- PtyPair

PtyPair::PtyPair() {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // The members are set only after every step has succeeded, so a failure leaves the pair
    // without a master or a path.
    if (master < 0) return;
    char name[128];
    if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
        close(master);
        return;
    }
    // The line is raw from the start (the master sets the slave's modes), so nothing is echoed
    // or cooked before the code under test sets it up itself.
    termios t{};
    if (tcgetattr(master, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(master, TCSANOW, &t);
    }
    // Write and Read keep their own deadlines, and a blocking call on the master could hold them
    // past those.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    m_master = master;
    m_slave = name;
    // The system gives a pty's path out again after it is closed. Clearing the name here and in
    // the destructor keeps an earlier pair's carrier or DTR from showing up on this line.
    pf::serial::simulated::Forget(m_slave);
}

PtyPair::~PtyPair() {
    if (!m_slave.empty()) pf::serial::simulated::Forget(m_slave);
    CloseMaster();
}

// May be called early and more than once. The -1 ends the loops in Write and Read and makes Speed
// return 0.
void PtyPair::CloseMaster() {
    if (m_master >= 0) close(m_master);
    m_master = -1;
}

// On Linux both ends of a pty share one set of modes, so the master shows the speed that the code
// under test has set on the slave. 0 means that there is no line to ask.
std::uint32_t PtyPair::Speed() const {
    termios t{};
    if (m_master < 0 || tcgetattr(m_master, &t) != 0) return 0;
    return pf::serial::SpeedOfConstant(cfgetospeed(&t));
}

bool PtyPair::HardwareFlow() const {
    termios t{};
    if (m_master < 0 || tcgetattr(m_master, &t) != 0) return false;
    return (t.c_cflag & CRTSCTS) != 0;
}

bool PtyPair::Write(const std::string& bytes) { return Write(bytes.data(), bytes.size()); }

// Sends everything or returns false. A full line buffer gives EAGAIN, and the loop then waits up
// to 10 ms at a time for room, giving up after 10 seconds. On false a part of the bytes may
// already be out.
bool PtyPair::Write(const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::size_t done = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (done < size && m_master >= 0) {
        const ssize_t n = write(m_master, p + done, size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        if (Clock::now() > deadline) return false;
        pollfd pfd{m_master, POLLOUT, 0};
        poll(&pfd, 1, 10);
    }
    return done == size;
}

// Returns what has arrived when the text `until` is seen or the time is up, so the caller has to
// check the content. Bytes that came in the same read after `until` are included. With an empty
// `until` it collects for the whole timeout.
std::string PtyPair::Read(std::chrono::milliseconds timeout, const std::string& until) {
    std::string text;
    const auto deadline = Clock::now() + timeout;
    while (m_master >= 0) {
        if (!until.empty() && text.find(until) != std::string::npos) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd pfd{m_master, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(std::min<long>(left, 20))) <= 0) continue;
        char buffer[4096];
        const ssize_t n = read(m_master, buffer, sizeof buffer);
        // With the slave closed, poll reports the hang-up at once and the read fails. The pause
        // keeps the loop from spinning until the slave is opened again or the time is up.
        if (n > 0)
            text.append(buffer, static_cast<std::size_t>(n));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the slave is closed now
    }
    return text;
}

bool PtyPair::SetCarrier(bool on) { return pf::serial::simulated::SetCarrier(m_slave, on); }
int PtyPair::Dtr() const { return pf::serial::simulated::Dtr(m_slave); }

// ---- FakeHayesModem

FakeHayesModem::FakeHayesModem(PtyPair& pty, Script script)
    : m_pty(pty), m_script(std::move(script)), m_silentLeft(m_script.silentCommands) {
    // Comes first because both the listener and the thread use m_wake.
    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The listener only notes the drop and wakes the modem's thread; Run does the hanging up, in
    // step with the commands it handles. A drop while on hook, or with hangUpOnDtr off, is not
    // counted.
    pf::serial::simulated::SetDtrListener(m_pty.SlavePath(), [this](bool high) {
        if (high || !m_offHook || !m_script.hangUpOnDtr) return;
        ++m_dtrDrops;
        m_dtrDropPending = true;
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(m_wake, &one, sizeof one);
    });
    m_thread = std::thread([this] { Run(); });
}

FakeHayesModem::~FakeHayesModem() {
    // The listener goes first, since it holds `this` and writes to m_wake. m_stop is set before
    // the wake-up so that the thread sees it, and m_wake is closed only after the join.
    pf::serial::simulated::SetDtrListener(m_pty.SlavePath(), nullptr);
    m_stop = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(m_wake, &one, sizeof one);
    m_thread.join();
    close(m_wake);
}

std::vector<std::string> FakeHayesModem::Commands() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_commands;
}

std::string FakeHayesModem::Received() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_received;
}

std::string FakeHayesModem::DataReceived() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_data;
}

// Commands are kept in upper case from "AT" on, without the carriage return: "atz" is found as
// "ATZ". One that came before the call counts too, so a test cannot miss it by asking late.
bool FakeHayesModem::WaitForCommand(const std::string& command, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, timeout, [&] {
        return std::find(m_commands.begin(), m_commands.end(), command) != m_commands.end();
    });
}

// After a timeout the list is shorter than count, so the caller must check its size.
std::vector<std::string> FakeHayesModem::WaitForCommands(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_lock);
    m_changed.wait_for(lock, timeout, [&] { return m_commands.size() >= count; });
    return m_commands;
}

bool FakeHayesModem::WaitForData(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, timeout, [&] { return m_data.find(text) != std::string::npos; });
}

bool FakeHayesModem::WaitForReceived(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, timeout, [&] { return m_received.find(text) != std::string::npos; });
}

// An empty answerSpeeds means that every speed is understood. Otherwise the modem is deaf until
// the slave is set to one of the listed speeds.
bool FakeHayesModem::Heard() const {
    if (m_script.answerSpeeds.empty()) return true;
    const std::uint32_t speed = m_pty.Speed();
    return std::find(m_script.answerSpeeds.begin(), m_script.answerSpeeds.end(), speed) != m_script.answerSpeeds.end();
}

void FakeHayesModem::Reply(const std::string& text) { m_pty.Write(text); }

// The state changes before the text goes out, so whoever reacts to NO CARRIER finds the modem back
// in command mode.
void FakeHayesModem::DropCarrier() {
    m_pty.SetCarrier(false);
    m_offHook = false;
    m_dataMode = false;
    Result("NO CARRIER");
}

void FakeHayesModem::SendData(const std::string& bytes) { m_pty.Write(bytes); }

// Handles one line, already without its carriage return, on the modem's thread. Noise before "AT"
// is cut off: "xxATZ" is the command "Z".
void FakeHayesModem::HandleLine(const std::string& raw) {
    const std::string line = Upper(raw);
    const auto at = line.find("AT");
    if (at == std::string::npos) return;  // line noise, the tail of an escape sequence
    const std::string command = line.substr(at + 2);
    const bool silent = m_silentLeft > 0;
    // Each AT line uses up one of the silent commands, even one that would have gone unanswered
    // for its speed.
    if (silent) --m_silentLeft;
    const bool ignored = silent || !Heard() ||
                         std::find(m_script.ignore.begin(), m_script.ignore.end(), command) != m_script.ignore.end();
    std::string dialPart = command;
    // Dialling may be joined to X3: "ATX3DT123" leaves "DT123", which starts with D and so dials,
    // while "ATX3" alone leaves nothing and is an ordinary command.
    if (dialPart.rfind("X3", 0) == 0) dialPart = dialPart.substr(2);
    const bool dial = !ignored && !dialPart.empty() && dialPart[0] == 'D';
    // Off hook as the dial command is taken: a test that saw the command can hang it up.
    if (dial) m_offHook = true;
    {
        // Recorded even when the modem will not answer, so a test can see the commands that were
        // met with silence.
        std::lock_guard<std::mutex> lock(m_lock);
        m_commands.push_back(line.substr(at));
    }
    m_changed.notify_all();
    if (ignored) return;
    if (dial) {
        const DialOutcome outcome = m_script.dial;
        // The delay holds up the modem's whole thread; bytes sent meanwhile stay in the pty and
        // are read after the dial has ended.
        std::this_thread::sleep_for(std::chrono::milliseconds(outcome.delayMs));
        // As a modem, in data mode once the CONNECT is out: what the caller sends after it is data.
        if (outcome.connect) m_dataMode = true;
        for (const std::string& result : outcome.lines) Result(result);
        if (outcome.connect) m_pty.SetCarrier(true);
        return;
    }
    // Tested before the scripted replies, so an entry for "H" or "H0" in the script has no effect.
    if (command == "H" || command == "H0") {
        m_offHook = false;
        m_pty.SetCarrier(false);
        Result("OK");
        return;
    }
    // A scripted reply of just "ERROR" stands alone; other replies are sent line by line with OK
    // after them, and an unknown command gets a plain OK. A reply of "V1" goes out as
    // "\r\nV1\r\n\r\nOK\r\n".
    std::string reply;
    if (auto it = m_script.replies.find(command); it != m_script.replies.end()) {
        if (it->second.size() == 1 && it->second[0] == "ERROR") {
            reply = "\r\nERROR\r\n";
        } else {
            for (const std::string& text : it->second) reply += "\r\n" + text + "\r\n";
            reply += "\r\nOK\r\n";
        }
    } else {
        reply = "\r\nOK\r\n";
    }
    // Sends only the prompt and holds the real reply back. Run decides, from the bytes that
    // follow, whether it is sent.
    if (auto it = m_script.keyPrompts.find(command); it != m_script.keyPrompts.end()) {
        Result(it->second);
        m_waitingKeyReply = reply;
        m_waitingPrompt = it->second;
        return;
    }
    // Puts dots before the reply, 300 ms apart: a count of 4 delays it by about 1.2 seconds while
    // the line is never quiet for long. m_stop cuts this short so that the destructor need not
    // wait for it.
    if (auto it = m_script.trickle.find(command); it != m_script.trickle.end()) {
        for (int i = 0; i < it->second && !m_stop; ++i) {
            Reply(".");
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    }
    Reply(reply);
}

void FakeHayesModem::Run() {
    while (!m_stop) {
        pollfd p[2] = {{m_pty.Master(), POLLIN, 0}, {m_wake, POLLIN, 0}};
        const int r = poll(p, 2, 20);
        if (r <= 0) continue;
        if (p[1].revents) {
            std::uint64_t value = 0;
            [[maybe_unused]] const ssize_t n = read(m_wake, &value, sizeof value);
            // The exchange takes the drop once, even if several came before the wake-up. m_offHook
            // is tested again because the call may have ended between the drop and this point.
            if (m_dtrDropPending.exchange(false) && m_offHook) {
                // As a modem set to hang up on a DTR drop.
                m_offHook = false;
                m_dataMode = false;
                m_pty.SetCarrier(false);
                if (!m_script.replyOnDtrDrop.empty()) Result(m_script.replyOnDtrDrop);
            }
        }
        if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buffer[4096];
        const ssize_t n = read(m_pty.Master(), buffer, sizeof buffer);
        if (n <= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));  // nobody has the slave open
            continue;
        }
        const std::string bytes(buffer, static_cast<std::size_t>(n));
        {
            // m_received holds all bytes, m_data only those that arrived in data mode; both are
            // complete before the waiting tests are woken.
            std::lock_guard<std::mutex> lock(m_lock);
            m_received += bytes;
            if (m_dataMode) m_data += bytes;
        }
        m_changed.notify_all();
        if (m_dataMode) {
            // Called without m_lock held, so the sink may itself ask for Received() or
            // DataReceived().
            if (m_script.dataSink) m_script.dataSink(bytes);
            std::lock_guard<std::mutex> lock(m_lock);
            // Looks at the end of all data so far, not of this read, so a "+++" that arrives as
            // "+" and "++" still counts. No pause around it is required.
            if (m_script.escapeInDataMode && m_data.size() >= 3 &&
                m_data.compare(m_data.size() - 3, 3, "+++") == 0) {
                m_dataMode = false;
                Result("OK");
            }
            continue;
        }
        // Taken once for the whole read. At a wrong speed nothing is echoed, but the line is still
        // gathered and recorded.
        const bool heard = Heard();
        for (const char c : bytes) {
            if (!m_waitingKeyReply.empty()) {
                // Without repeats the first byte of any value is the key: it releases the held
                // reply and is itself neither echoed nor made part of a command.
                if (!m_script.keyPromptRepeats) {
                    ++m_keyPresses;
                    Reply(m_waitingKeyReply);
                    m_waitingKeyReply.clear();
                    continue;
                }
                // With repeats each carriage return counts as a key and brings the prompt again.
                // The held reply is never sent; the first other character drops it and starts the
                // next command, so "\rAT" is one key press and then "AT".
                if (c == '\r') {
                    ++m_keyPresses;
                    Result(m_waitingPrompt);
                    continue;
                }
                if (c == '\n' || c == '\0') continue;
                m_waitingKeyReply.clear();  // a new command begins
            }
            // The echo goes out before the line is handled, so the echoed carriage return comes
            // ahead of the reply.
            if (m_script.echo && heard) Reply(std::string(1, c));
            if (c == '\r') {
                const std::string line = m_line;
                m_line.clear();
                HandleLine(line);
            } else if (c != '\n' && c != '\0') {
                m_line += c;
            }
        }
    }
}

// ---- IaxModem

IaxModem::IaxModem() {
    // Each missing requirement ends the constructor with its reason in m_error; m_ok is set only
    // once the device exists.
    std::string why;
    if (!CanMakeNetNamespaces(&why)) {
        m_error = why;
        return;
    }
    const std::string program = FindProgram("iaxmodem");
    if (program.empty()) {
        m_error = "iaxmodem is not installed";
        return;
    }
    // The configuration is reached later as /etc/iaxmodem/../../tmp/..., and such a path resolves
    // only if /etc/iaxmodem itself exists.
    struct stat st {};
    if (stat("/etc/iaxmodem", &st) != 0) {
        m_error = "/etc/iaxmodem is missing";
        return;
    }
    char pattern[] = "/tmp/miv-iax-XXXXXX";
    if (!mkdtemp(pattern)) {
        m_error = "no temporary folder";
        return;
    }
    m_folder = pattern;
    m_device = m_folder + "/ttyIAX";
    {
        std::ofstream config(m_folder + "/modem");
        config << "device\t\t" << m_device << "\n"
               << "owner\t\troot:root\nmode\t\t600\nport\t\t4570\nrefresh\t\t0\nserver\t\t127.0.0.1\n"
               << "peername\tmivtest\nsecret\t\tunused\ncidname\t\tmivtest\ncidnumber\t0\ncodec\t\tslinear\n";
    }
    m_namespace = std::make_unique<NetNamespace>();
    if (!m_namespace->Ok()) {
        m_error = "no network namespace: " + m_namespace->Error();
        return;
    }
    // iaxmodem reads "/etc/iaxmodem/<name>": the name leads out of that folder into ours. (Its
    // log, "/var/log/iaxmodem/<name>", then names a folder that does not exist, so it logs to
    // its standard output.)
    m_pid = m_namespace->Spawn({program, "../.." + m_folder + "/modem"}, &m_stdout);
    if (m_pid <= 0) {
        m_error = "iaxmodem did not start";
        return;
    }
    // Its output goes to a pipe, buffered: the device link is the sign that it is up.
    for (int i = 0; i < 1000 && stat(m_device.c_str(), &st) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Reached after at most 1000 pauses of 10 ms, about 10 seconds. The process's output goes into
    // the error, as it may say why no device appeared.
    if (stat(m_device.c_str(), &st) != 0) {
        m_error = "iaxmodem made no device: " + Output();
        return;
    }
    m_ok = true;
}

IaxModem::~IaxModem() {
    // The process is stopped while its namespace and its folder still exist; both are taken away
    // only afterwards.
    if (m_pid > 0 && m_namespace) m_namespace->Stop(m_pid);
    if (m_stdout >= 0) close(m_stdout);
    m_namespace.reset();
    RemoveTree(m_folder);
}

std::string IaxModem::Output() {
    // Bytes read from the pipe are gone from it, so each call adds the new ones to m_output and
    // returns everything since the start.
    std::string more;
    if (m_stdout >= 0) WaitForOutput(m_stdout, "\x01", 50, &more);
    m_output += more;
    return m_output;
}

}  // namespace mivtest
