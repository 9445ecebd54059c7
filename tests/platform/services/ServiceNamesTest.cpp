// The service manager's endpoint names as a second local user would attack them: such a user
// sees every bound name of the namespace (/proc/net/unix) and may bind any name that is free.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/packet/packet_driver.h"
#include "platform/services/service_host.h"
#include "platform/services/service_manager.h"
#include "tests/support/netns.h"
#include "tests/support/other_user.h"
#include "tests/support/pppoe_lab.h"
#include "tests/support/proc_files.h"

namespace {

// Sets a second local user against the service manager inside a private network namespace. A
// forked child under another uid lists the bound endpoint names and binds the ones it is told to,
// while the tests start, stop and query services around it. The names carry a scope that belongs
// to the calling thread's network namespace, so calls that concern a running service go through
// InNamespace. The remaining tests check where the scope is kept and how it is handed over, and
// give the registration and argument parsers malformed input.
std::string Helper() { return pf::ProgramDirectory() + pf::kPacketDriverProgram; }

// Polls every 20 ms. The state is queried before the clock is read, so even a timeout of 0 gets
// one try, and a failing Query counts as not there yet.
bool WaitForState(pf::ServiceManager& manager, const char* name, pf::ServiceState wanted, int timeoutMs) {
    const std::int64_t end = mivtest::NowMs() + timeoutMs;
    for (;;) {
        pf::ServiceState state = pf::ServiceState::Stopped;
        if (manager.Query(name, &state) == 0 && state == wanted) return true;
        if (mivtest::NowMs() > end) return false;
        usleep(20 * 1000);
    }
}

// The other user inside the test's namespace, in a child process that lives as long as the
// object: it reads the bound endpoint names and binds names when told to.
class Squatter {
public:
    // O_CLOEXEC keeps the pipe ends out of programs started later. A service that inherited the
    // command pipe's writing end would keep the child from seeing end of input, and the destructor
    // would wait for it.
    explicit Squatter(const mivtest::NetNamespace& ns) {
        int toChild[2], toParent[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(toParent, O_CLOEXEC) != 0) return;
        m_pid = ::fork();
        // The child first drops its copies of the parent's ends. While it held toChild[1] itself,
        // its own reads could never reach end of input.
        if (m_pid == 0) {
            ::close(toChild[1]);
            ::close(toParent[0]);
            // The order matters: joining the namespace and changing groups need privileges that
            // setuid gives away, so setuid comes last.
            if (::setns(ns.Fd(), CLONE_NEWNET) != 0 || ::setgroups(0, nullptr) != 0 ||
                ::setgid(mivtest::kOtherGid) != 0 || ::setuid(mivtest::kOtherUid) != 0)
                ::_exit(90);
            // Returns when the parent closes the command pipe. The child then leaves through
            // _exit, so the copied test program neither runs on nor flushes output twice.
            Serve(toChild[0], toParent[1]);
            ::_exit(0);
        }
        ::close(toChild[0]);
        ::close(toParent[1]);
        m_command = toChild[1];
        m_reply = toParent[0];
    }
    // Closing the command pipe is what ends Serve, so it must precede waitpid. The names the child
    // held become free with its end.
    ~Squatter() {
        if (m_command >= 0) ::close(m_command);
        if (m_reply >= 0) ::close(m_reply);
        if (m_pid > 0) ::waitpid(m_pid, nullptr, 0);
    }

    // The "oxa/" endpoint names bound in the namespace now.
    std::vector<std::string> Spy() { return Split(Ask("spy")); }
    // Binds the abstract names and keeps them; true when all were free.
    bool Bind(const std::vector<std::string>& names) {
        // Commands are one line with tab-separated fields, so a name may hold neither a tab nor a
        // newline. Names a and b travel as "bind", tab, "a", tab, "b"; Serve cuts off the first
        // four characters and splits the rest.
        std::string command = "bind";
        for (const std::string& n : names) command += "\t" + n;
        return Ask(command) == "ok";
    }

private:
    // Empty parts are dropped because the lists sent both ways begin with a tab.
    static std::vector<std::string> Split(const std::string& text) {
        std::vector<std::string> parts;
        std::stringstream in(text);
        for (std::string part; std::getline(in, part, '\t');)
            if (!part.empty()) parts.push_back(part);
        return parts;
    }
    // Reads single bytes so that nothing past the newline is consumed. End of input or an error
    // gives false, even after part of a line.
    static bool ReadLine(int fd, std::string* line) {
        line->clear();
        char c;
        for (;;) {
            const ssize_t n = ::read(fd, &c, 1);
            if (n != 1) return false;
            if (c == '\n') return true;
            *line += c;
        }
    }
    static void WriteLine(int fd, const std::string& line) {
        const std::string text = line + "\n";
        // An incomplete write ends the process at once, since half a line would put the two sides
        // out of step.
        if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(91);
    }
    static void Serve(int in, int out) {
        // These sockets are not closed while the child lives, which is what keeps the names taken
        // between commands.
        std::vector<int> held;
        for (std::string command; ReadLine(in, &command);) {
            if (command == "spy") {
                // This table covers the reader's own network namespace, which is the test's since
                // the child joined it.
                std::ifstream table("/proc/net/unix");
                std::string reply;
                for (std::string row; std::getline(table, row);) {
                    // The table shows the leading NUL of an abstract name as @. For "
                    // @oxa/ab/svc/X" the match is at the space, and skipping two characters leaves
                    // "oxa/ab/svc/X".
                    const std::size_t at = row.find(" @oxa/");
                    if (at != std::string::npos) reply += "\t" + row.substr(at + 2);
                }
                WriteLine(out, reply);
            } else if (command.rfind("bind", 0) == 0) {
                // One failure makes the whole answer "taken", but the remaining names are still
                // tried.
                bool ok = true;
                for (const std::string& name : Split(command.substr(4))) {
                    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
                    sockaddr_un address{};
                    address.sun_family = AF_UNIX;
                    // The first byte of sun_path stays 0, which makes the name abstract; the text
                    // starts at the second.
                    std::memcpy(address.sun_path + 1, name.data(), std::min(name.size(), sizeof address.sun_path - 2));
                    // Every byte within the length is part of an abstract name. Passing the full
                    // structure size would add the trailing zeros and bind a different name.
                    const socklen_t length =
                        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
                    // A name is free once the last socket bound to it is gone, which may follow
                    // the end of the process that held it by a moment.
                    int rc = -1;
                    // 500 tries 10 ms apart give a name about five seconds to come free. Any error
                    // other than EADDRINUSE ends the tries at once.
                    for (int attempt = 0; attempt < 500; ++attempt) {
                        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
                        if (rc == 0 || errno != EADDRINUSE) break;
                        ::usleep(10000);
                    }
                    // A name that is bound but not listening refuses connections as if nobody
                    // served it. Listening makes the foreign endpoint reachable.
                    if (rc != 0 || ::listen(fd, 4) != 0) ok = false;
                    held.push_back(fd);
                }
                WriteLine(out, ok ? "ok" : "taken");
            }
        }
    }
    // One command gets one reply line. Serve sends nothing for a command it does not know, so such
    // a command would leave this call waiting.
    std::string Ask(const std::string& command) {
        WriteLine(m_command, command);
        std::string reply;
        // The text for a dead child is neither "ok" nor a list: Bind returns false, and Spy
        // returns it as a single entry.
        return ReadLine(m_reply, &reply) ? reply : "(the other user's process ended)";
    }

    pid_t m_pid = -1;
    int m_command = -1;
    int m_reply = -1;
};

// A test body starts with QEVPKTDE registered but not running.
class ServiceNamesTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        // A skip here keeps the test body from running, but TearDown still runs, with m_manager
        // null.
        if (!mivtest::CanMakeNetNamespaces(&why)) GTEST_SKIP() << why;
        if (!mivtest::CanRunAsOtherUser(&why)) GTEST_SKIP() << why;
        ASSERT_TRUE(m_ns.Ok()) << m_ns.Error();
        int error = 0;
        m_manager = pf::ServiceManager::Open(&error);
        ASSERT_TRUE(m_manager) << error;
        ASSERT_EQ(m_manager->Create("QEVPKTDE", "QEVPKTDE", Helper().c_str()), 0);
    }
    void TearDown() override {
        // The result is ignored because the test may have stopped the service already. Stop has to
        // run in the namespace where the service was started.
        if (m_manager) m_ns.RunInThread([&] { m_manager->Stop("QEVPKTDE"); });
    }
    // A failed ASSERT inside fn leaves only fn; the test body goes on after this call.
    void InNamespace(const std::function<void()>& fn) { ASSERT_TRUE(m_ns.RunInThread(fn)); }

    // Members are destroyed in reverse order: the manager goes first, then the namespace, and the
    // runtime folder last.
    mivtest::PrivateRuntime m_runtime;
    mivtest::NetNamespace m_ns;
    std::unique_ptr<pf::ServiceManager> m_manager;
};

TEST_F(ServiceNamesTest, ANameSeenOnceIsOfNoUseLater) {
    Squatter other(m_ns);
    std::string scope;
    InNamespace([&] {
        ASSERT_EQ(m_manager->Start("QEVPKTDE"), 0);
        scope = pf::ServiceScope();
    });
    // 32 characters of 4 bits each make the 128 bits.
    ASSERT_EQ(scope.size(), 32u) << "128 secret bits";
    const std::vector<std::string> seen = other.Spy();
    ASSERT_GE(seen.size(), 2u) << "the control and the device endpoint";
    // With the scope in each name, knowing the service's name is not enough to work out an
    // endpoint in advance.
    for (const std::string& name : seen) EXPECT_NE(name.find(scope), std::string::npos) << name;

    InNamespace([&] {
        ASSERT_EQ(m_manager->Stop("QEVPKTDE"), 0);
        // The names can come free only once the service has ended; Bind's retries cover the short
        // delay after that.
        ASSERT_TRUE(WaitForState(*m_manager, "QEVPKTDE", pf::ServiceState::Stopped, 10000));
    });
    ASSERT_TRUE(other.Bind(seen)) << "the names are free again";

    InNamespace([&] {
        // The other user still holds all the old names here, so a start under the old scope would
        // meet a taken control endpoint.
        EXPECT_EQ(m_manager->Start("QEVPKTDE"), 0) << "the names the other user holds are not used again";
        pf::ServiceState state = pf::ServiceState::Stopped;
        EXPECT_EQ(m_manager->Query("QEVPKTDE", &state), 0);
        EXPECT_EQ(state, pf::ServiceState::Running);
        EXPECT_NE(pf::ServiceScope(), scope);
        // The helper is really ours: the driver opens it.
        int error = 0;
        pf::PacketHandle* handle = pf::PacketOpen("QEVPKTDE", nullptr, &error);
        EXPECT_NE(handle, nullptr) << error;
        if (handle) pf::PacketClose(handle);
    });
}

TEST_F(ServiceNamesTest, AnEndpointOfAnotherUserIsReportedAsSuch) {
    // /bin/true ends without reporting, which would make Start return EIO. Getting EADDRINUSE
    // below shows that the foreign endpoint was noticed instead.
    ASSERT_EQ(m_manager->Create("Other", "Other", "/bin/true"), 0);
    Squatter other(m_ns);
    InNamespace([&] { ASSERT_EQ(m_manager->Start("QEVPKTDE"), 0); });
    // From a running service's name the other user learns the scope, and binds the name of a
    // service that does not run yet.
    std::string scope;
    for (const std::string& name : other.Spy()) {
        const std::string tail = "/svc/QEVPKTDE";
        // In "oxa/ab/svc/QEVPKTDE" the prefix takes 4 of the 19 characters and the tail 13, which
        // leaves "ab". The size test demands more than 17, so a match always yields a scope of at
        // least one character.
        if (name.size() > tail.size() + 4 && name.compare(name.size() - tail.size(), tail.size(), tail) == 0)
            scope = name.substr(4, name.size() - 4 - tail.size());
    }
    ASSERT_FALSE(scope.empty());
    ASSERT_TRUE(other.Bind({pf::ServiceControlEndpoint(scope, "Other")}));
    InNamespace([&] {
        // None of the three calls may take the foreign endpoint for a running service of its own,
        // which would show as EALREADY from Start or Running from Query.
        EXPECT_EQ(m_manager->Start("Other"), EADDRINUSE);
        pf::ServiceState state = pf::ServiceState::Running;
        EXPECT_EQ(m_manager->Query("Other", &state), EADDRINUSE);
        EXPECT_EQ(m_manager->Stop("Other"), EADDRINUSE);
        EXPECT_EQ(m_manager->Start("QEVPKTDE"), EALREADY) << "its own service is untouched";
    });
}

// Every command line of the machine, as any local user reads them.
std::vector<std::string> CommandLines() {
    std::vector<std::string> lines;
    DIR* proc = ::opendir("/proc");
    if (!proc) return lines;
    while (dirent* e = ::readdir(proc)) {
        // Process folders are named by number without leading zeros; the other entries of /proc
        // are passed over.
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        lines.push_back(mivtest::ReadProcFile(std::string("/proc/") + e->d_name + "/cmdline"));
    }
    ::closedir(proc);
    return lines;
}

TEST_F(ServiceNamesTest, TheScopeStandsOnNoCommandLine) {
    std::string scope;
    InNamespace([&] {
        ASSERT_EQ(m_manager->Start("QEVPKTDE"), 0);
        scope = pf::ServiceScope();
        // The helper runs under that scope: the driver finds it there.
        int error = 0;
        pf::PacketHandle* handle = pf::PacketOpen("QEVPKTDE", nullptr, &error);
        EXPECT_NE(handle, nullptr) << error;
        if (handle) pf::PacketClose(handle);
    });
    ASSERT_EQ(scope.size(), 32u);
    // Guards against an empty success: if no command line could be read, the check for the scope
    // would pass without having tested anything.
    bool helperSeen = false;
    for (const std::string& line : CommandLines()) {
        EXPECT_EQ(line.find(scope), std::string::npos) << line;
        // The kernel separates arguments with NUL bytes. The NUL is appended as a character
        // because a string literal would be cut off at it.
        if (line.find(std::string("--oxa-service") + '\0' + "QEVPKTDE") != std::string::npos) helperSeen = true;
    }
    EXPECT_TRUE(helperSeen) << "the helper's own command line was read";
}

TEST(ServiceScopeTest, TheSecretIsAFileOfTheUserAlone) {
    mivtest::PrivateRuntime runtime;
    const std::string scope = pf::ServiceScope();
    ASSERT_EQ(scope.size(), 32u);
    EXPECT_EQ(pf::ServiceScope(), scope) << "kept";
    int error = 0;
    auto manager = pf::ServiceManager::Open(&error);
    ASSERT_TRUE(manager);
    struct stat st {};
    // The file is named after the inode of the calling thread's network namespace, so each
    // namespace has its own secret.
    const std::string file = manager->Folder() + "/scope." + [] {
        struct stat ns {};
        ::stat("/proc/thread-self/ns/net", &ns);
        return std::to_string(ns.st_ino);
    }();
    // lstat does not follow a link, so a symbolic link in the file's place would be seen as such
    // and fail the mode check.
    ASSERT_EQ(::lstat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    // A secret that others could have read or written is not used.
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    EXPECT_NE(pf::ServiceScope(), scope);
}

TEST(ServiceRegistrationTest, OnlyAnAbsoluteProgramPathIsTaken) {
    struct Case {
        std::string text;
        int result;
        std::string binary;
    };
    // The key must start its line, the first binary line wins, and the last newline may be
    // missing. The explicit length carries the NUL inside the text; without it the string would
    // end after 16 characters and look like a valid path.
    const std::vector<Case> cases = {
        {"name=x\ndisplay=x\nbinary=/usr/lib/x/helper\n", 0, "/usr/lib/x/helper"},
        {"binary=/a b/c", 0, "/a b/c"},
        {"binary=relative\n", EINVAL, ""},
        {"binary=\n", EINVAL, ""},
        {"name=x\n", EINVAL, ""},
        {"", EINVAL, ""},
        {std::string("binary=/bin/true\0/evil\n", 24), EINVAL, ""},
        {"xbinary=/bin/true\n", EINVAL, ""},
        {"display=binary=/x\nbinary=/first\nbinary=/second\n", 0, "/first"},
    };
    for (const Case& c : cases) {
        // Starts with a value so that a refusal must clear the output, not merely leave it alone.
        std::string binary = "old";
        EXPECT_EQ(pf::ParseServiceRegistration(c.text.data(), c.text.size(), &binary), c.result) << c.text;
        EXPECT_EQ(binary, c.binary) << c.text;
    }
}

TEST(ServiceArgumentsTest, OnlyTheManagersArgumentsAreTaken) {
    struct Case {
        // These arrays have no null pointer at the end, so the parser has to go by the count.
        std::vector<const char*> argv;
        bool ok;
    };
    const char* p = "helper";
    // Both descriptors must be 3 or higher, clear of the standard streams, and must differ. The
    // leading space and the 20-digit number matter because strtol skips the one and clamps the
    // other, so a bare call would accept both. The scope itself is refused as an argument, since
    // command lines are public.
    const std::vector<Case> cases = {
        {{p, "--oxa-service", "QEVPKTDE", "--oxa-scope-fd", "4", "--oxa-status-fd", "3"}, true},
        {{p, "--oxa-service", "QEVPKTDE", "--oxa-scope-fd", "4", "--oxa-status-fd", "3", "extra"}, false},
        {{p, "--oxa-service", "QEVPKTDE", "--oxa-scope", "0123abcd", "--oxa-status-fd", "3"}, false},
        {{p, "--oxa-service", "QEVPKTDE", "--oxa-scope-fd", "3", "--oxa-status-fd", "3"}, false},
        {{p, "--oxa-service", "../x", "--oxa-scope-fd", "4", "--oxa-status-fd", "3"}, false},
        {{p, "--oxa-service", "Q", "--oxa-scope-fd", "4", "--oxa-status-fd", "2"}, false},
        {{p, "--oxa-service", "Q", "--oxa-scope-fd", "2", "--oxa-status-fd", "3"}, false},
        {{p, "--oxa-service", "Q", "--oxa-scope-fd", "4", "--oxa-status-fd", "-5"}, false},
        {{p, "--oxa-service", "Q", "--oxa-scope-fd", "4", "--oxa-status-fd", " 4"}, false},
        {{p, "--oxa-service", "Q", "--oxa-scope-fd", "4", "--oxa-status-fd", "99999999999999999999"}, false},
        {{p, "--oxa-service", "Q", "--oxa-scope-fd", "1001", "--oxa-status-fd", "3"}, false},
        {{p, "--oxa-service", "Q", "--oxa-status-fd", "4"}, false},
        {{p}, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        pf::ServiceArguments arguments;
        EXPECT_EQ(pf::ParseServiceArguments(static_cast<int>(cases[i].argv.size()), cases[i].argv.data(), &arguments),
                  cases[i].ok)
            << "case " << i;
    }
}

// A pipe that holds the text, its writing end closed: the reading end.
int PipeWith(const std::string& text) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    // Nobody reads yet, so the text must fit in the pipe's buffer or this write would block. The
    // longest one used here is 200 bytes.
    if (::write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        ::close(fds[0]);
        fds[0] = -1;
    }
    ::close(fds[1]);
    return fds[0];
}

TEST(ServiceArgumentsTest, TheScopeComesAloneInAPipe) {
    struct Case {
        std::string scope;
        bool pipe;
        bool ok;
    };
    // The accepted scopes consist of digits, lower-case a to f and a dot. The runs of 61 and 200
    // letters use valid characters, so they are refused for their length.
    const std::vector<Case> cases = {
        {"0123456789abcdef0123456789abcdef", true, true},
        {"0123.abcd", true, true},
        {"0123456789abcdef0123456789abcdef", false, false},  // a file, not the manager's pipe
        {"", true, false},
        {"0123ABCD", true, false},
        {"0123abcd\n", true, false},
        {std::string(61, 'a'), true, false},
        {std::string(200, 'a'), true, false},
    };
    for (const Case& c : cases) {
        int status[2];
        ASSERT_EQ(::pipe(status), 0);
        int scope = -1;
        if (c.pipe) {
            scope = PipeWith(c.scope);
        } else {
            char name[] = "/tmp/mivt-scope-XXXXXX";
            // The file is unlinked at once and lives on only through its descriptor, so nothing is
            // left behind.
            scope = ::mkstemp(name);
            ::unlink(name);
            // Writing moves the offset to the end, so it is set back to the start afterwards. The
            // text is then readable, and only the kind of descriptor can be the reason for the
            // refusal.
            ASSERT_EQ(::write(scope, c.scope.data(), c.scope.size()), static_cast<ssize_t>(c.scope.size()));
            ::lseek(scope, 0, SEEK_SET);
        }
        // The parser refuses lower numbers, so a closed standard stream would otherwise make a
        // good case fail for the wrong reason.
        ASSERT_GE(scope, 3);
        const std::string scopeFd = std::to_string(scope);
        const std::string statusFd = std::to_string(status[1]);
        std::vector<char*> argv = {const_cast<char*>("helper"),         const_cast<char*>("--oxa-service"),
                                   const_cast<char*>("Q"),              const_cast<char*>("--oxa-scope-fd"),
                                   const_cast<char*>(scopeFd.c_str()),  const_cast<char*>("--oxa-status-fd"),
                                   const_cast<char*>(statusFd.c_str())};
        {
            // The inner block destroys the host before the descriptors are checked and closed.
            pf::ServiceHost host;
            EXPECT_EQ(host.Parse(static_cast<int>(argv.size()), argv.data()), c.ok) << c.scope;
            if (c.ok) {
                EXPECT_EQ(host.Scope(), c.scope);
            }
        }
        if (c.pipe) {
            // This holds for refused scopes too: once the pipe has been read, it is closed
            // whatever the text was.
            EXPECT_EQ(::fcntl(scope, F_GETFD), -1) << "the scope's pipe is read and closed";
        } else {
            ::close(scope);
        }
        ::close(status[0]);
        // After a success the status descriptor belongs to the host. Only a refused one is still
        // the test's to close.
        if (!c.ok) ::close(status[1]);
    }
}

TEST(ServiceArgumentsTest, TheStatusDescriptorMustBeAPipe) {
    const int file = ::open("/dev/null", O_WRONLY);
    ASSERT_GE(file, 3);
    // "01" is a valid scope, which leaves the status descriptor as the only thing to refuse.
    const int scope = PipeWith("01");
    ASSERT_GE(scope, 3);
    const std::string number = std::to_string(file);
    const std::string scopeNumber = std::to_string(scope);
    std::vector<char*> argv = {const_cast<char*>("helper"), const_cast<char*>("--oxa-service"),
                               const_cast<char*>("Q"), const_cast<char*>("--oxa-scope-fd"),
                               const_cast<char*>(scopeNumber.c_str()), const_cast<char*>("--oxa-status-fd"),
                               const_cast<char*>(number.c_str())};
    {
        pf::ServiceHost host;
        EXPECT_FALSE(host.Parse(static_cast<int>(argv.size()), argv.data()));
    }
    EXPECT_NE(::fcntl(file, F_GETFD), -1) << "a descriptor that was refused stays open";
    ::close(file);
    ::close(scope);
}

}  // namespace
