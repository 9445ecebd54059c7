// The pppd runner, its log reading and its exit-code table, with a fake pppd.
#include "platform/ras/pppd_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "tests/support/proc_files.h"
#include "tests/support/wan_test_support.h"

namespace {

using namespace std::chrono_literals;
using Kind = pf::ras::PppdLogFacts::Kind;

// ParsePppdLogLine sorts one line into a kind and the value it carries. The number of blanks
// between words does not matter, and a trailing CR or blank is not part of the value.
TEST(PppdLogTest, ReadsTheLinesThatMarkProgress) {
    struct Case {
        const char* line;
        Kind kind;
        const char* value;
    };
    // A line that should carry a value but lacks it is Other, not its kind with an empty value.
    // The words must also pair up: primary and secondary count only with DNS, so a WINS address or
    // a primary IP address is Other.
    const Case cases[] = {
        {"Using interface ppp0", Kind::Interface, "ppp0"},
        {"Connect: ppp0 <--> /dev/pts/3", Kind::Connected, "ppp0"},
        {"PAP authentication succeeded", Kind::Authenticated, ""},
        {"CHAP authentication succeeded: Access granted", Kind::Authenticated, ""},
        {"local  IP address 10.64.0.2", Kind::LocalAddress, "10.64.0.2"},
        {"remote IP address 10.64.0.1\r", Kind::RemoteAddress, "10.64.0.1"},
        {"  local IP address 1.2.3.4  ", Kind::LocalAddress, "1.2.3.4"},
        {"local  IP address ", Kind::Other, ""},
        {"primary   DNS address 10.64.0.53", Kind::PrimaryDns, "10.64.0.53"},
        {"secondary DNS address 10.64.0.54", Kind::SecondaryDns, "10.64.0.54"},
        {"primary DNS address", Kind::Other, ""},
        {"secondary WINS address 10.64.0.9", Kind::Other, ""},
        {"primary IP address 1.2.3.4", Kind::Other, ""},
        {"Using interface", Kind::Other, ""},
        {"", Kind::Other, ""},
    };
    for (const Case& c : cases) {
        const auto facts = pf::ras::ParsePppdLogLine(c.line);
        EXPECT_EQ(c.kind, facts.kind) << c.line;
        EXPECT_EQ(c.value, facts.value) << c.line;
    }
}

// Feed returns true for one line alone, the remote address that follows a local one. The remote
// address fed first does not count towards it: the local address after it still returns false, and
// the remote one has to come again.
TEST(PppdLogTest, LinkIsUpOnceTheRemoteAddressFollowsTheLocalOne) {
    pf::ras::PppdLinkTracker tracker;
    EXPECT_FALSE(tracker.Feed("remote IP address 10.0.0.1"));  // no local address yet
    EXPECT_FALSE(tracker.Feed("Using interface ppp3"));
    EXPECT_FALSE(tracker.Feed("local  IP address 10.0.0.2"));
    EXPECT_TRUE(tracker.Feed("remote IP address 10.0.0.1"));
    EXPECT_EQ("ppp3", tracker.InterfaceName());
    EXPECT_EQ("10.0.0.2", tracker.LocalAddress());
    EXPECT_EQ("10.0.0.1", tracker.RemoteAddress());
    EXPECT_FALSE(tracker.Feed("remote IP address 10.0.0.1"));  // reported once
}

// The codes fall into groups: 19 is the refused login, 691, while several different start-up
// failures share 633. Codes 0 and 5 are an end without an error, 5 being what the fake pppd
// returns after a hang-up. The runner reports -1 for a killed pppd, and that becomes 629, a lost
// port.
TEST(PppdLogTest, ExitCodesMapToDialErrors) {
    const std::pair<int, std::uint32_t> table[] = {
        {19, 691}, {11, 778}, {10, 718}, {15, 629}, {16, 629}, {17, 737}, {1, 633}, {2, 633}, {3, 633},
        {4, 633},  {6, 633},  {7, 633},  {9, 633},  {5, 0},    {0, 0},   {-1, 629},
    };
    for (const auto& [code, error] : table) EXPECT_EQ(error, pf::ras::DialErrorOfPppdExit(code)) << code;
}

// Root gives pppd its privileged options itself; an ordinary user names the peers file that
// holds them. The form follows the user the program runs as.
TEST(PppdLogTest, ArgumentsNeverCarryThePasswordAndFollowTheRoute) {
    auto has = [](const std::vector<std::string>& a, const std::string& w) {
        return std::find(a.begin(), a.end(), w) != a.end();
    };
    // 0 forces the form for root and 1 the form for an ordinary user; -1 lifts the override, so
    // that the real user id decides.
    for (const int peers : {0, 1, -1}) {
        SCOPED_TRACE(peers < 0 ? "as this process runs" : peers ? "an ordinary user" : "root");
        pf::ras::SetPppdUsesPeersFileForTest(peers);
        const bool ordinary = peers < 0 ? geteuid() != 0 : peers != 0;
        EXPECT_EQ(pf::ras::PppdUsesPeersFile(), ordinary);
        const auto with = pf::ras::PppdArguments("/dev/pts/9", "guest", true, 3, 4, "mark");
        // With an empty user name the word "user" must go as well, since pppd would take the next
        // argument as the name.
        const auto without = pf::ras::PppdArguments("/dev/pts/9", "", false, 3, 4, "mark");
        EXPECT_EQ("/dev/pts/9", with.front());
        EXPECT_TRUE(has(with, "defaultroute"));
        EXPECT_FALSE(has(without, "defaultroute"));
        EXPECT_TRUE(has(without, "nodefaultroute"));
        EXPECT_TRUE(has(with, "guest"));
        EXPECT_FALSE(has(without, "user"));
        EXPECT_TRUE(has(with, "hide-password"));
        EXPECT_TRUE(has(with, "passwordfd"));
        // has compares whole arguments, so hide-password and passwordfd do not count as a match
        // here. The option "password" would put the secret on the command line, where other
        // processes can read it.
        EXPECT_FALSE(has(with, "password"));
        // The privileged options: on the command line for root, in the peers file otherwise.
        EXPECT_EQ(has(with, "passwordfd.so"), !ordinary);
        EXPECT_EQ(has(with, "noauth"), !ordinary);
        EXPECT_EQ(has(with, "replacedefaultroute"), !ordinary);
        EXPECT_EQ(has(with, "call"), ordinary);
        EXPECT_EQ(has(with, pf::ras::kPppdPeersName), ordinary);
    }
    // The override is global and would outlive this test, so later tests get the real user's form
    // back.
    pf::ras::SetPppdUsesPeersFileForTest(-1);
}

// On a real modem line pppd must heed the control lines, so "modem" and "crtscts" have to be there
// and their opposites, "local" and "nocrtscts", must not.
TEST(PppdLogTest, ModemArgumentsWatchTheLinesAndCarryTheMtu) {
    const auto a = pf::ras::PppdModemArguments("/dev/ttyS1", "guest", false, 1450, 3, 4, "mark");
    auto at = [&](const std::string& w) { return std::find(a.begin(), a.end(), w); };
    EXPECT_EQ("/dev/ttyS1", a.front());
    EXPECT_NE(a.end(), at("modem"));
    EXPECT_NE(a.end(), at("crtscts"));
    EXPECT_EQ(a.end(), at("local"));
    EXPECT_EQ(a.end(), at("nocrtscts"));
    // This one has to be an ASSERT: the next line steps one past the iterator, which is not
    // allowed at the end of the vector. The value follows its option as an argument of its own.
    ASSERT_NE(a.end(), at("mtu"));
    EXPECT_EQ("1450", *(at("mtu") + 1));
    EXPECT_EQ(a.end(), at("password"));
    // An MTU of 0 means that none is set, and the option is left out rather than passed as 0.
    const auto none = pf::ras::PppdModemArguments("/dev/ttyS1", "guest", false, 0, 3, 4, "mark");
    EXPECT_EQ(none.end(), std::find(none.begin(), none.end(), "mtu"));
}

// Collects what a run reports.
class Recorder : public pf::ras::PppdEvents {
public:
    // The callbacks can come on another thread than the test's, so each takes the lock before it
    // touches a field. This one wakes nobody, because no test waits for a log line.
    void OnLog(std::string_view line) override {
        std::lock_guard<std::mutex> l(lock);
        lines.emplace_back(line);
    }
    // The three texts are joined into one, with blanks between them, so a report leaves up
    // non-empty, and that is what WaitUp tests for.
    void OnLinkUp(const std::string& ifname, const std::string& local, const std::string& remote) override {
        std::lock_guard<std::mutex> l(lock);
        up = ifname + " " + local + " " + remote;
        changed.notify_all();
    }
    void OnExit(int code) override {
        std::lock_guard<std::mutex> l(lock);
        exitCode = code;
        exited = true;
        changed.notify_all();
    }
    // The flag is tested under the lock before the wait begins, so an exit reported earlier
    // returns at once and is not missed. False means that the time ran out.
    bool WaitExit(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> l(lock);
        return changed.wait_for(l, timeout, [this] { return exited; });
    }
    bool WaitUp(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> l(lock);
        return changed.wait_for(l, timeout, [this] { return !up.empty(); });
    }

    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> lines;
    std::string up;
    bool exited = false;
    // -1 is a code the runner really reports, for a killed pppd, so the value for "nothing yet"
    // has to be a different one.
    int exitCode = -2;
};

// passwordFd is a descriptor of this process, -1 for none. The 3 and 4 in the arguments are the
// numbers the password and the log have inside pppd, and it is the runner that puts them there.
pf::ras::PppdLaunch Launch(const std::string& program, int passwordFd) {
    pf::ras::PppdLaunch l;
    l.program = program;
    l.ttyPath = "/dev/null";
    l.passwordFd = passwordFd;
    l.marker = "mivras-test";
    l.arguments = pf::ras::PppdArguments(l.ttyPath, "guest", false, 3, 4, l.marker);
    return l;
}

// The whole password is written before anybody reads, which works because it is far smaller than a
// pipe's buffer. The caller owns the read end that is returned and must close it; -1 means
// failure.
int PasswordPipe(const std::string& password) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return -1;
    if (write(p[1], password.data(), password.size()) != static_cast<ssize_t>(password.size())) return -1;
    // The reader sees the end of the password only once no write end is open; left open, this one
    // would keep it waiting.
    close(p[1]);
    return p[0];
}

TEST(PppdRunnerTest, PasswordArrivesOnItsDescriptorAndNowhereElse) {
    mivtest::wan::Sandbox box;
    mivtest::wan::FakePppd fake;
    fake.logLines = {"Using interface ppp0", "local  IP address 10.9.0.2", "remote IP address 10.9.0.1"};
    const std::string program = box.WriteFakePppd(fake);
    const std::string secret = "Ge-heim!123";
    const int fd = PasswordPipe(secret);
    auto events = std::make_shared<Recorder>();
    int error = 0;
    auto process = pf::ras::DefaultPppdRunner()->Start(Launch(program, fd), events, &error);
    // Start has returned, so pppd holds a copy of its own and this one can go.
    close(fd);
    ASSERT_TRUE(process) << error;
    // The pid file is the sign that the fake is ready: the password, the environment and the
    // command line are read right after it without a wait of their own.
    ASSERT_TRUE(box.WaitFor("pid", 5000ms));
    EXPECT_EQ(secret, box.Read("password").value_or(""));
    const std::string pid = box.Read("pid").value_or("");
    const std::string args = mivtest::ReadProcFile("/proc/" + std::to_string(std::stoi(pid)) + "/cmdline");
    // An empty command line would pass the search for the secret below without proving anything.
    // The marker and, for the environment, PATH= serve the same end.
    EXPECT_FALSE(args.empty());
    EXPECT_NE(std::string::npos, args.find("mivras-test"));
    EXPECT_EQ(std::string::npos, args.find(secret));
    EXPECT_EQ(std::string::npos, box.Read("environ").value_or("").find(secret));
    EXPECT_NE(std::string::npos, box.Read("environ").value_or("").find("PATH="));

    ASSERT_TRUE(events->WaitUp(5000ms));
    EXPECT_EQ("ppp0 10.9.0.2 10.9.0.1", events->up);
    EXPECT_TRUE(process->HangUp());
    // The log lines are checked after the exit, so that what pppd wrote while it was ending is
    // covered too.
    ASSERT_TRUE(events->WaitExit(20000ms));
    EXPECT_EQ(5, events->exitCode);
    std::lock_guard<std::mutex> l(events->lock);
    for (const auto& line : events->lines) EXPECT_EQ(std::string::npos, line.find(secret));
}

// Also keeps the name servers of the link.
class LinkRecorder : public Recorder {
public:
    // The link is stored before the base class gets it, because that call leads to OnLinkUp, which
    // wakes WaitUp; the other way round the test could read an empty link. The lock is released in
    // between, as OnLinkUp takes the same mutex and a std::mutex cannot be locked twice by one
    // thread.
    void OnLink(const pf::ras::PppdLink& l) override {
        {
            std::lock_guard<std::mutex> g(lock);
            link = l;
        }
        Recorder::OnLink(l);
    }
    pf::ras::PppdLink link;
};

// The name servers are logged after the remote address, the line that completes the link, so the
// runner cannot report the link on that line at once. It waits until both servers are known,
// another line comes, or nothing more follows.
TEST(PppdRunnerTest, TheLinkComesUpWithTheNameServersThatFollowItsAddresses) {
    struct Case {
        std::vector<std::string> log;
        const char* dns1;
        const char* dns2;
    };
    const Case cases[] = {
        {{"local  IP address 10.9.0.2", "remote IP address 10.9.0.1", "primary   DNS address 10.9.0.53",
          "secondary DNS address 10.9.0.54"},
         "10.9.0.53", "10.9.0.54"},
        // Only one name server, then another line: the block is over.
        {{"local  IP address 10.9.0.2", "remote IP address 10.9.0.1", "primary   DNS address 10.9.0.53",
          "Script /etc/ppp/ip-up started (pid 7)"},
         "10.9.0.53", ""},
        // None, and then nothing: the link comes up all the same.
        {{"local  IP address 10.9.0.2", "remote IP address 10.9.0.1"}, "", ""},
    };
    for (const Case& c : cases) {
        mivtest::wan::Sandbox box;
        mivtest::wan::FakePppd fake;
        fake.logLines = c.log;
        const std::string program = box.WriteFakePppd(fake);
        auto events = std::make_shared<LinkRecorder>();
        int error = 0;
        auto process = pf::ras::DefaultPppdRunner()->Start(Launch(program, -1), events, &error);
        ASSERT_TRUE(process) << error;
        // In the last case pppd stays alive and silent after the remote address, so no further
        // output can set off the report; the runner has to stop waiting by itself.
        ASSERT_TRUE(events->WaitUp(5000ms));
        {
            std::lock_guard<std::mutex> l(events->lock);
            EXPECT_EQ("10.9.0.2", events->link.localAddress);
            EXPECT_EQ("10.9.0.1", events->link.remoteAddress);
            EXPECT_EQ(c.dns1, events->link.primaryDns);
            EXPECT_EQ(c.dns2, events->link.secondaryDns);
        }
        EXPECT_TRUE(process->HangUp());
        ASSERT_TRUE(events->WaitExit(20000ms));
    }
}

// The processes of a session (the runner starts pppd in a session of its own).
std::vector<pid_t> SessionMembers(pid_t session) {
    std::vector<pid_t> members;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // The numeric entries of /proc are the processes; the others, such as self or meminfo, are
        // skipped.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        // pid (comm) state ppid pgrp session ...
        const std::size_t close = stat.rfind(')');
        // The name in parentheses may itself hold blanks and parentheses, so the fields are
        // counted from the last one. A process that ended after it was listed leaves an empty text
        // without a parenthesis and is passed over.
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 1));
        std::string state;
        long ppid = 0, group = 0, sid = 0;
        // After the name, a rest of " S 1 42 42" reads as state S, parent 1, group 42 and session
        // 42.
        if (fields >> state >> ppid >> group >> sid && sid == session) members.push_back(std::stoi(name));
    }
    return members;
}

// The fake pppd waits without a process of its own beside it: killed or hung up, it leaves none.
TEST(PppdRunnerTest, AFakePppdEndedEitherWayLeavesNoProcess) {
    for (const bool kill : {true, false}) {
        SCOPED_TRACE(kill ? "killed" : "hung up");
        mivtest::wan::Sandbox box;
        mivtest::wan::FakePppd fake;
        fake.logLines = {"Using interface ppp0"};
        const std::string program = box.WriteFakePppd(fake);
        auto events = std::make_shared<Recorder>();
        int error = 0;
        auto process = pf::ras::DefaultPppdRunner()->Start(Launch(program, -1), events, &error);
        ASSERT_TRUE(process) << error;
        ASSERT_TRUE(box.WaitFor("pid", 5000ms));
        // The leader of a session has the session's number as its pid, so this pid serves for the
        // search in SessionMembers after the process has ended.
        const pid_t pid = process->Pid();
        EXPECT_TRUE(kill ? process->Kill() : process->HangUp());
        ASSERT_TRUE(events->WaitExit(20000ms));
        // A killed process leaves no exit code, which the runner reports as -1. Hung up, the fake
        // ends in good order with 5.
        EXPECT_EQ(events->exitCode, kill ? -1 : 5);
        // A process that has ended but was not waited for still has its entry in /proc, so an
        // empty list also shows that the runner has collected pppd.
        EXPECT_EQ(SessionMembers(pid), std::vector<pid_t>{});
    }
}

TEST(PppdRunnerTest, ExitCodeIsReportedAndAnEndedProcessIsNeverSignalled) {
    mivtest::wan::Sandbox box;
    mivtest::wan::FakePppd fake;
    // With an exit code set, the fake ends by itself. Where the tests leave it unset, it runs
    // until it is hung up or killed.
    fake.exitCode = 19;
    const std::string program = box.WriteFakePppd(fake);
    auto events = std::make_shared<Recorder>();
    int error = 0;
    auto process = pf::ras::DefaultPppdRunner()->Start(Launch(program, -1), events, &error);
    ASSERT_TRUE(process) << error;
    // The exit has to be reported before the signals are tried; until then the process might still
    // be running and HangUp could rightly succeed.
    ASSERT_TRUE(events->WaitExit(10000ms));
    EXPECT_EQ(19, events->exitCode);
    // Its pid may belong to someone else by now: the hang-up must not reach it.
    EXPECT_FALSE(process->HangUp());
    EXPECT_FALSE(process->Kill());
}

// Start itself has to tell of the failure, by a null result and an errno value, since no pppd ever
// runs that could exit.
TEST(PppdRunnerTest, AProgramThatCannotStartIsAnError) {
    auto events = std::make_shared<Recorder>();
    int error = 0;
    EXPECT_FALSE(pf::ras::DefaultPppdRunner()->Start(Launch("/nonexistent/pppd", -1), events, &error));
    EXPECT_EQ(ENOENT, error);
    // A relative path is refused with an error of its own, EINVAL, before it is a question whether
    // such a file exists.
    EXPECT_FALSE(pf::ras::DefaultPppdRunner()->Start(Launch("relative/pppd", -1), events, &error));
    EXPECT_EQ(EINVAL, error);
}

TEST(PppdRunnerTest, LongAndUnterminatedLogLinesAreCut) {
    mivtest::wan::Sandbox box;
    mivtest::wan::FakePppd fake;
    fake.logLines = {std::string(5000, 'x')};
    fake.exitCode = 0;
    const std::string program = box.WriteFakePppd(fake);
    auto events = std::make_shared<Recorder>();
    int error = 0;
    auto process = pf::ras::DefaultPppdRunner()->Start(Launch(program, -1), events, &error);
    ASSERT_TRUE(process);
    ASSERT_TRUE(events->WaitExit(10000ms));
    std::lock_guard<std::mutex> l(events->lock);
    ASSERT_FALSE(events->lines.empty());
    // Only the length of each line is checked, not how many there are: how the 5000 characters are
    // cut depends on the pieces in which they are read from the pipe.
    for (const auto& line : events->lines) EXPECT_LE(line.size(), 1024u);
}

// Unlike the splitter for the modem's lines, this one has a Finish, which hands over a last line
// that never got its end. It also trims blanks and drops lines that hold nothing else.
TEST(PppdLogSplitterTest, CutsLinesHoweverTheOutputArrives) {
    struct Case {
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
    };
    const std::string longLine(1500, 'x');
    // In the second case the CR ends one chunk and the LF opens the next, which still makes one
    // line. 1500 x with their line end in the same chunk give 1024 and the rest is dropped. 1100 y
    // without an end give 1024 at once, the other 76 are lost, and zz from the next chunk stands
    // as a line.
    const std::vector<Case> cases = {
        {{"Using interface ppp0\nConnect: ppp0 <--> /dev/pts/3\n"}, {"Using interface ppp0", "Connect: ppp0 <--> /dev/pts/3"}},
        {{"Using inter", "face ppp0\r", "\n  \n\t remote IP address 10.0.0.1 \n"},
         {"Using interface ppp0", "remote IP address 10.0.0.1"}},
        {{"no end"}, {"no end"}},
        {{longLine + "\nnext\n"}, {std::string(1024, 'x'), "next"}},
        // A line that grows too long without its end is handed on cut; what follows of it is a line.
        {{std::string(1100, 'y'), "zz\n"}, {std::string(1024, 'y'), "zz"}},
        {{"\n\n\r\n"}, {}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        pf::ras::PppdLogSplitter splitter;
        std::vector<std::string> lines;
        const auto take = [&](std::string_view line) { lines.emplace_back(line); };
        for (const std::string& chunk : cases[i].chunks) splitter.Feed(chunk, take);
        // This brings out "no end", which has no line end to release it. In the other cases
        // nothing is pending by now, and it must not add an empty line.
        splitter.Finish(take);
        EXPECT_EQ(lines, cases[i].lines) << "case " << i;
    }
}

}  // namespace
