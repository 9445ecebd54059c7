/*
 * Starts pppd as a child process, follows its log and its end on a watcher thread, and turns both
 * into events. Start makes the log pipe, spawns the program and shares one Child between the
 * watcher and the returned DirectProcess. Watch splits the log into lines, reports the link once
 * the addresses are known, and calls OnExit last, after waiting for the child. Signals and the
 * closing of the pidfd go through Child's lock. The remaining functions build pppd's arguments,
 * choose the runner, and translate log lines and exit codes.
 */
#include "platform/ras/pppd_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "platform/ipc/process.h"
#include "platform/kernel/thread.h"

namespace pf::ras {
namespace {

// After a hang-up pppd ends its link (LCP Terminate) and exits; one that hangs on is killed.
constexpr std::chrono::milliseconds kHangUpGrace = std::chrono::seconds(15);
std::atomic<std::int64_t> g_hangUpGraceMs{0};  // set by tests; 0: kHangUpGrace
std::atomic<int> g_usesPeersFileForTest{-1};  // set by tests; -1: as the process runs

// Watch asks for this on each turn of its loop during a hang-up, so a changed value also applies
// to a grace already running.
std::chrono::milliseconds HangUpGrace() {
    const std::int64_t set = g_hangUpGraceMs.load();
    return set > 0 ? std::chrono::milliseconds(set) : kHangUpGrace;
}

// pppd names the peer's name servers right after the addresses, in the same breath. A link-up
// waits this long for them when the log falls silent after the addresses.
constexpr int kNameServerWaitMs = 200;

struct RunnerSetting {
    std::mutex lock;
    std::shared_ptr<PppdRunner> runner;
};
// Never destroyed: dials may start while the process ends.
RunnerSetting& Setting() {
    static RunnerSetting* setting = new RunnerSetting;
    return *setting;
}

int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSendSignal(int pidfd, int sig) {
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    return text;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// The first word of text (up to a blank).
std::string FirstWord(std::string_view text) {
    text = Trim(text);
    const std::size_t end = text.find_first_of(" \t");
    return std::string(text.substr(0, end));
}

// The state a started pppd shares with its watcher thread.
struct Child {
    // Guards the fields that change after the start. pid is set before the watcher thread exists
    // and then stays, so Pid() reads it without the lock.
    std::mutex lock;
    pid_t pid = 0;
    int pidfd = -1;
    int wakeFd = -1;  // tells the watcher of a hang-up, whose grace it then counts
    bool ended = false;
    bool hangUpAsked = false;
    std::chrono::steady_clock::time_point hangUpAt;

    // Sends under the same lock that Watch takes to close the pidfd, so the descriptor cannot be
    // closed, and its number reused, between the check and the send. False once the process has
    // been waited for, or when the send fails.
    bool Signal(int sig, bool hangUp) {
        std::lock_guard<std::mutex> l(lock);
        // The pidfd names exactly the process we started: a pid that the system gave to
        // another process since can never be reached through it.
        if (ended || pidfd < 0) return false;
        // Only the first hang-up sets the start of the grace; asking again does not put the kill
        // off.
        if (hangUp && !hangUpAsked) {
            hangUpAsked = true;
            hangUpAt = std::chrono::steady_clock::now();
            // A pppd that ignores the signal says nothing more: the watcher must not wait
            // for it without a limit.
            const std::uint64_t one = 1;
            if (wakeFd >= 0 && write(wakeFd, &one, sizeof one) < 0) {
            }
        }
        return PidfdSendSignal(pidfd, sig) == 0;
    }
};

class DirectProcess final : public PppdProcess {
public:
    explicit DirectProcess(std::shared_ptr<Child> child) : m_child(std::move(child)) {}
    // Dropping the handle asks pppd to hang up but does not wait for it: the watcher holds its own
    // reference to Child and still reports the exit.
    ~DirectProcess() override { m_child->Signal(SIGTERM, true); }
    bool HangUp() override { return m_child->Signal(SIGTERM, true); }
    bool Kill() override { return m_child->Signal(SIGKILL, false); }
    pid_t Pid() const override { return m_child->pid; }

private:
    std::shared_ptr<Child> m_child;
};

void Watch(const std::shared_ptr<Child>& child, int logFd, const std::shared_ptr<PppdEvents>& events) {
    PppdLinkTracker tracker;
    PppdLogSplitter splitter;
    bool logOpen = true;
    bool linkPending = false;  // the addresses came; the name servers may still follow
    const auto reportLink = [&] {
        if (!linkPending) return;
        linkPending = false;
        events->OnLink(tracker.Link());
    };
    // For the lines local, remote, primary, secondary, the remote line sets linkPending, the
    // primary line leaves it waiting, and the secondary line reports the link with both name
    // servers stored. Another kind of line in between reports the link first, so OnLink comes
    // before that line's OnLog.
    const PppdLogSplitter::LineFunction emit = [&](std::string_view line) {
        const PppdLogFacts::Kind kind = ParsePppdLogLine(line).kind;
        const bool nameServer = kind == PppdLogFacts::Kind::PrimaryDns || kind == PppdLogFacts::Kind::SecondaryDns;
        if (!nameServer) reportLink();  // the block of addresses is over
        events->OnLog(line);
        if (tracker.Feed(line)) linkPending = true;
        if (kind == PppdLogFacts::Kind::SecondaryDns) reportLink();
    };
    // logFd is non-blocking: the loop ends at EAGAIN with the log still open, while end of file or
    // another error marks it closed.
    auto drain = [&]() {
        char buffer[2048];
        for (;;) {
            const ssize_t n = read(logFd, buffer, sizeof buffer);
            if (n > 0) {
                splitter.Feed(std::string_view(buffer, static_cast<std::size_t>(n)), emit);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n == 0 || (n < 0 && errno != EAGAIN)) logOpen = false;
            return;
        }
    };

    for (;;) {
        int timeout = -1;
        bool graceRuns = false;
        {
            std::lock_guard<std::mutex> l(child->lock);
            if (child->hangUpAsked) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    child->hangUpAt + HangUpGrace() - std::chrono::steady_clock::now());
                // With a grace of 15 s, 4 s after hangUpAt there are 11000 ms left. A negative
                // rest becomes 0, because a negative timeout would make poll wait without limit.
                timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
                graceRuns = true;
            }
        }
        // The shorter limit wins. With 120 ms of grace left poll waits 120 ms and running out
        // means the kill; with 5 s left it waits 200 ms and running out means the link is
        // reported.
        const bool waitForNameServers = linkPending && (timeout < 0 || timeout > kNameServerWaitMs);
        if (waitForNameServers) timeout = kNameServerWaitMs;
        // poll skips entries with a negative descriptor. A closed log has to drop out this way, or
        // its end-of-file state would wake poll at once on every turn.
        pollfd p[3] = {{child->pidfd, POLLIN, 0}, {logOpen ? logFd : -1, POLLIN, 0}, {child->wakeFd, POLLIN, 0}};
        const int n = poll(p, 3, timeout);
        if (n < 0 && errno != EINTR) break;
        // Reading sets the eventfd's counter back to 0, so it does not wake the next poll. The
        // hang-up itself is picked up from Child at the top of the loop.
        if (n > 0 && p[2].revents) {
            std::uint64_t count = 0;
            if (read(child->wakeFd, &count, sizeof count) < 0) {
            }
        }
        if (n == 0 && waitForNameServers) {
            reportLink();
            continue;
        }
        if (n == 0 && graceRuns) {
            // Signal takes the lock itself, so it has to run before the guard below: one thread
            // may not lock a std::mutex twice.
            child->Signal(SIGKILL, false);
            std::lock_guard<std::mutex> l(child->lock);
            // With the old time the rest would stay 0, and the loop would send the kill again and
            // again without a pause.
            child->hangUpAt = std::chrono::steady_clock::now();  // look again after the kill
            continue;
        }
        if (p[1].revents) drain();
        if (p[0].revents) break;
    }
    // What pppd wrote just before it ended may still be in the pipe.
    drain();
    // Hands on a last line that has no line end. It comes before the pending link is reported, as
    // that line may still name a name server.
    splitter.Finish(emit);
    reportLink();

    int code = -1;
    siginfo_t info{};
    if (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(child->pidfd), &info, WEXITED) == 0 &&
        info.si_code == CLD_EXITED)
        code = info.si_status;
    {
        std::lock_guard<std::mutex> l(child->lock);
        child->ended = true;
        close(child->pidfd);
        child->pidfd = -1;
        if (child->wakeFd >= 0) close(child->wakeFd);
        child->wakeFd = -1;
    }
    close(logFd);
    // Called without the lock, so a handler may use HangUp or Kill: they take the lock, see that
    // the process has ended and return false.
    events->OnExit(code);
}

class DirectRunner final : public PppdRunner {
public:
    // On failure returns null with an errno value in *error, after closing the descriptors opened
    // here and killing and waiting for a child that was already running. The caller's passwordFd
    // is only duplicated, never closed.
    std::unique_ptr<PppdProcess> Start(const PppdLaunch& launch, std::shared_ptr<PppdEvents> events,
                                       int* error) override {
        auto fail = [error](int e) -> std::unique_ptr<PppdProcess> {
            if (error) *error = e ? e : EIO;
            return nullptr;
        };
        if (!events || launch.program.empty() || launch.program[0] != '/') return fail(EINVAL);
        // 0 to 2 are taken by /dev/null and the log, and with equal numbers the second dup2 would
        // overwrite the first.
        if (launch.passwordChildFd < 3 || launch.logChildFd < 3 || launch.passwordChildFd == launch.logChildFd)
            return fail(EINVAL);

        int logPipe[2];
        if (pipe2(logPipe, O_CLOEXEC) != 0) return fail(errno);
        fcntl(logPipe[0], F_SETFL, O_NONBLOCK);
        // Sources of the child's descriptors sit above every target, so that no dup2 of the
        // child overwrites a source that a later one still needs.
        const int high = std::max({10, launch.passwordChildFd, launch.logChildFd}) + 1;
        const int logSource = fcntl(logPipe[1], F_DUPFD_CLOEXEC, high);
        const int passwordSource = launch.passwordFd >= 0 ? fcntl(launch.passwordFd, F_DUPFD_CLOEXEC, high) : -1;
        close(logPipe[1]);
        auto closeSources = [&] {
            if (logSource >= 0) close(logSource);
            if (passwordSource >= 0) close(passwordSource);
        };
        if (logSource < 0 || (launch.passwordFd >= 0 && passwordSource < 0)) {
            const int e = errno;
            closeSources();
            close(logPipe[0]);
            return fail(e);
        }

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, logSource, 2);
        // dup2 leaves close-on-exec off on the copy, so the targets live on in pppd while the
        // sources close at the exec.
        posix_spawn_file_actions_adddup2(&actions, logSource, launch.logChildFd);
        if (passwordSource >= 0) posix_spawn_file_actions_adddup2(&actions, passwordSource, launch.passwordChildFd);
        // For child descriptors 3 and 4 this closes everything from 5 on, so a descriptor that was
        // opened without close-on-exec up there does not leak into pppd.
        posix_spawn_file_actions_addclosefrom_np(&actions, std::max(launch.passwordChildFd, launch.logChildFd) + 1);

        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
        pf::ipc::SetSpawnSignals(&attr);  // a hang-up's SIGTERM must reach it

        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(launch.program.c_str()));
        for (const std::string& a : launch.arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
        char* envp[] = {path, nullptr};

        pid_t pid = 0;
        const int spawned = posix_spawn(&pid, launch.program.c_str(), &actions, &attr, argv.data(), envp);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        // Our copy of the pipe's write end has to go, or reading the log would never reach end of
        // file.
        closeSources();
        if (spawned != 0) {
            close(logPipe[0]);
            return fail(spawned);
        }

        auto child = std::make_shared<Child>();
        child->pid = pid;
        // The child cannot be reaped before we wait for it, so its pid still names it here.
        child->pidfd = PidfdOpen(pid);
        child->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (child->pidfd < 0 || child->wakeFd < 0) {
            const int e = errno;
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            if (child->pidfd >= 0) close(child->pidfd);
            if (child->wakeFd >= 0) close(child->wakeFd);
            close(logPipe[0]);
            return fail(e);
        }
        Thread watcher;
        int startError = 0;
        const int logFd = logPipe[0];
        // The lambda holds its own references to child and events, so both live until Watch
        // returns, even when the DirectProcess is gone by then. On success the thread also takes
        // over closing the descriptors.
        if (!watcher.Start([child, logFd, events] { Watch(child, logFd, events); }, &startError)) {
            PidfdSendSignal(child->pidfd, SIGKILL);
            siginfo_t info{};
            waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(child->pidfd), &info, WEXITED);
            close(child->pidfd);
            close(child->wakeFd);
            close(logFd);
            return fail(startError);
        }
        watcher.Detach();
        return std::make_unique<DirectProcess>(child);
    }
};

}  // namespace

// pppd takes privileged options from a user other than root only out of a file under
// /etc/ppp/peers, so without root that form is used.
bool PppdUsesPeersFile() {
    const int forced = g_usesPeersFileForTest.load();
    return forced >= 0 ? forced != 0 : geteuid() != 0;
}

void SetPppdUsesPeersFileForTest(int uses) { g_usesPeersFileForTest.store(uses < 0 ? -1 : uses != 0); }

std::vector<std::string> PppdArguments(const std::string& ttyPath, const std::string& user, bool defaultRoute,
                                       int passwordChildFd, int logChildFd, const std::string& marker) {
    // The peers file comes first: the plugin it loads defines "passwordfd" below.
    const bool peers = PppdUsesPeersFile();
    std::vector<std::string> a = {ttyPath};
    if (peers) {
        a.push_back("call");
        a.push_back(kPppdPeersName);
    }
    a.insert(a.end(), {"nodetach", "local", "nocrtscts"});
    // noauth is a privileged option, as is plugin further down, so they are on the command line
    // only in the form without the peers file.
    if (!peers) a.insert(a.end(), {"nolock", "noauth"});
    a.insert(a.end(), {"hide-password", "noipdefault", "ipcp-accept-local", "ipcp-accept-remote", "usepeerdns", "noipv6",
                       "noccp", "novj", "maxfail", "1"});
    if (defaultRoute) {
        a.push_back("defaultroute");
        if (!peers) a.push_back("replacedefaultroute");
    } else {
        a.push_back("nodefaultroute");
    }
    if (!user.empty()) {
        a.push_back("user");
        a.push_back(user);
    }
    if (!peers) {
        a.push_back("plugin");
        // Must stand before "passwordfd": pppd handles its options in order, and this plugin is
        // what defines that one.
        a.push_back("passwordfd.so");
    }
    a.push_back("passwordfd");
    a.push_back(std::to_string(passwordChildFd));
    a.push_back("logfd");
    a.push_back(std::to_string(logChildFd));
    a.push_back("ipparam");
    a.push_back(marker);
    return a;
}

std::vector<std::string> PppdModemArguments(const std::string& ttyPath, const std::string& user, bool defaultRoute,
                                            std::uint32_t mtu, int passwordChildFd, int logChildFd,
                                            const std::string& marker) {
    std::vector<std::string> a = PppdArguments(ttyPath, user, defaultRoute, passwordChildFd, logChildFd, marker);
    for (std::string& option : a) {
        if (option == "local") option = "modem";
        if (option == "nocrtscts") option = "crtscts";
    }
    if (mtu > 0) {
        const auto password = std::find(a.begin(), a.end(), PppdUsesPeersFile() ? "passwordfd" : "plugin");
        a.insert(password, {"mtu", std::to_string(mtu)});
    }
    return a;
}

void SetHangUpGraceForTest(std::chrono::milliseconds grace) { g_hangUpGraceMs = grace.count(); }

// The shared_ptr is allocated once and never freed, as with Setting, so a dial during process end
// still finds a runner.
std::shared_ptr<PppdRunner> DefaultPppdRunner() {
    static const auto* runner = new std::shared_ptr<PppdRunner>(std::make_shared<DirectRunner>());
    return *runner;
}

// Returns a copy of the pointer, so a dial keeps its runner alive when SetPppdRunner replaces it
// meanwhile.
std::shared_ptr<PppdRunner> CurrentPppdRunner() {
    std::lock_guard<std::mutex> lock(Setting().lock);
    return Setting().runner ? Setting().runner : DefaultPppdRunner();
}

void SetPppdRunner(std::shared_ptr<PppdRunner> runner) {
    std::lock_guard<std::mutex> lock(Setting().lock);
    Setting().runner = std::move(runner);
}

bool CustomPppdRunnerSet() {
    std::lock_guard<std::mutex> lock(Setting().lock);
    return Setting().runner != nullptr;
}

// Cutting comes before trimming, so blanks in front count towards the limit. A line of blanks only
// is dropped.
void PppdLogSplitter::Emit(std::string_view text, const LineFunction& line) {
    if (text.size() > kMaxPppdLogLine) text = text.substr(0, kMaxPppdLogLine);
    text = Trim(text);
    if (!text.empty()) line(text);
}

// With "ab" pending, "c\nd" is searched from offset 2, the line end is found at 3, "abc" is handed
// on and "d" stays.
void PppdLogSplitter::Feed(std::string_view bytes, const LineFunction& line) {
    // Only the new bytes are searched for line ends: what is pending has none.
    std::size_t searchFrom = m_pending.size();
    m_pending.append(bytes);
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = m_pending.find('\n', searchFrom);
        if (end == std::string::npos) break;
        Emit(std::string_view(m_pending.data() + start, end - start), line);
        start = end + 1;
        searchFrom = start;
    }
    m_pending.erase(0, start);
    // Keeps the buffer bounded when no line end comes. The start is handed on cut, and later bytes
    // count as a new line.
    if (m_pending.size() > kMaxPppdLogLine) {
        Emit(m_pending, line);
        m_pending.clear();
    }
}

void PppdLogSplitter::Finish(const LineFunction& line) {
    if (!m_pending.empty()) Emit(m_pending, line);
    m_pending.clear();
}

// The numbers given to substr are the lengths of the matched words with their blank: "local " is
// 6, "IP address " is 11. For "local  IP address a.b.c.d" the first cut leaves one blank in front,
// Trim drops it, and the value is "a.b.c.d". A line that matches nothing stays Other.
PppdLogFacts ParsePppdLogLine(std::string_view line) {
    line = Trim(line);
    PppdLogFacts facts;
    if (StartsWith(line, "Using interface ")) {
        facts.kind = PppdLogFacts::Kind::Interface;
        facts.value = FirstWord(line.substr(16));
    } else if (StartsWith(line, "Connect: ")) {
        facts.kind = PppdLogFacts::Kind::Connected;
        facts.value = FirstWord(line.substr(9));
    } else if (StartsWith(line, "PAP authentication succeeded") || StartsWith(line, "CHAP authentication succeeded")) {
        facts.kind = PppdLogFacts::Kind::Authenticated;
    } else if (StartsWith(line, "primary ") || StartsWith(line, "secondary ")) {
        // The DNS servers the peer gave ("primary   DNS address a.b.c.d").
        const bool primary = line[0] == 'p';
        std::string_view rest = Trim(line.substr(primary ? 8 : 10));
        if (StartsWith(rest, "DNS address ")) {
            facts.kind = primary ? PppdLogFacts::Kind::PrimaryDns : PppdLogFacts::Kind::SecondaryDns;
            facts.value = FirstWord(rest.substr(12));
        }
    } else if (StartsWith(line, "local ") || StartsWith(line, "remote ")) {
        const bool local = line[0] == 'l';
        std::string_view rest = Trim(line.substr(local ? 6 : 7));
        if (StartsWith(rest, "IP address ")) {
            facts.kind = local ? PppdLogFacts::Kind::LocalAddress : PppdLogFacts::Kind::RemoteAddress;
            facts.value = FirstWord(rest.substr(11));
        }
    }
    // A kind that carries a value is not passed on with an empty one, so the tracker never
    // overwrites an address with nothing.
    if (facts.kind != PppdLogFacts::Kind::Other && facts.kind != PppdLogFacts::Kind::Authenticated &&
        facts.value.empty())
        facts.kind = PppdLogFacts::Kind::Other;
    return facts;
}

// Returns true on the first remote address that comes after a local one; m_up then keeps later
// lines from reporting the link again, though they still update the stored values.
bool PppdLinkTracker::Feed(std::string_view line) {
    const PppdLogFacts facts = ParsePppdLogLine(line);
    switch (facts.kind) {
        case PppdLogFacts::Kind::Interface: m_interface = facts.value; break;
        case PppdLogFacts::Kind::Connected:
            // "Connect: ppp0 <--> /dev/ttyS0" names the interface too, but a name that is already
            // known is kept.
            if (m_interface.empty()) m_interface = facts.value;
            break;
        case PppdLogFacts::Kind::LocalAddress: m_local = facts.value; break;
        case PppdLogFacts::Kind::RemoteAddress:
            m_remote = facts.value;
            if (!m_up && !m_local.empty()) {
                m_up = true;
                return true;
            }
            break;
        case PppdLogFacts::Kind::PrimaryDns: m_dns1 = facts.value; break;
        case PppdLogFacts::Kind::SecondaryDns: m_dns2 = facts.value; break;
        default: break;
    }
    return false;
}

std::uint32_t DialErrorOfPppdExit(int exitCode) {
    switch (exitCode) {
        case 0:   // the link ended normally
        case 5:   // our own hang-up (pppd got SIGTERM)
            return 0;
        case 19: return 691;  // authentication failed
        case 11: return 778;  // the peer failed to authenticate itself
        case 10: return 718;  // negotiation failed: no valid answer of the peer
        case 15:              // the peer stopped answering
        case 16: return 629;  // the line hung up
        case 17: return 737;  // loop-back detected
        case 1:  // fatal error
        case 2:  // bad options
        case 3:  // not setuid-root and not root
        case 4:  // no kernel PPP
        case 6:  // the line could not be locked
        case 7:  // the line could not be opened
        case 9:  // the line could not be set up
            return 633;
        // Also takes the -1 that Watch reports when pppd was ended by a signal.
        default: return 629;  // any other end: the connection is gone
    }
}

}  // namespace pf::ras
