// The signals that a helper started for the engine begins with: none blocked and every one at its
// default action, whatever its caller blocks or ignores. Each start is made by a caller that
// blocks and ignores SIGTERM; SIGTERM (what a hang-up sends pppd, and what the system sends every
// process as it shuts down) must still end the helper.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/loader/trusted_library.h"
#include "platform/packet/packet_driver.h"
#include "platform/ras/pppd_runner.h"
#include "platform/services/service_manager.h"
#include "tests/support/netns.h"
#include "tests/support/pppoe_lab.h"
#include "tests/support/wan_test_support.h"

namespace {

// What a caller process reports.
enum Outcome { kEnded = 0, kNotStarted = 1, kStillRuns = 2, kNoHandle = 3, kEndedOtherwise = 4 };

// The caller's part: it blocks and ignores SIGTERM, starts the helper (its process, or 0), tells
// the test which one it is, ends it as the engine does (end says whether it ended that way) and
// waits until it has ended.
int CallerThatHoldsOffSigterm(const std::function<pid_t()>& start, const std::function<bool(pid_t)>& end,
                              int report) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGTERM, &ignore, nullptr);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, nullptr);
    const pid_t helper = start();
    if (write(report, &helper, sizeof helper) != sizeof helper || helper <= 0) return kNotStarted;
    const int handle = static_cast<int>(syscall(SYS_pidfd_open, helper, 0));
    if (handle < 0) return kNoHandle;
    const bool asked = end(helper);
    // Its end is the event; the bound only ends the wait for a helper that never ends.
    pollfd p{handle, POLLIN, 0};
    while (poll(&p, 1, 20000) < 0 && errno == EINTR) {
    }
    const bool ended = (p.revents & POLLIN) != 0;
    close(handle);
    return !ended ? kStillRuns : asked ? kEnded : kEndedOtherwise;
}

// Runs the caller in a child process (through run, which forks it) and leaves no helper behind.
int RunCaller(const std::function<int(const std::function<int()>&)>& run, const std::function<pid_t()>& start,
              const std::function<bool(pid_t)>& end) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return -1;
    const int outcome = run([&] {
        close(report[0]);
        return CallerThatHoldsOffSigterm(start, end, report[1]);
    });
    close(report[1]);
    pid_t helper = 0;
    if (read(report[0], &helper, sizeof helper) == sizeof helper && helper > 0 && outcome != kEnded) {
        const int handle = static_cast<int>(syscall(SYS_pidfd_open, helper, 0));
        if (handle >= 0) {
            syscall(SYS_pidfd_send_signal, handle, SIGKILL, nullptr, 0);
            close(handle);
        }
    }
    close(report[0]);
    return outcome;
}

// A child process of this one for fn, whose result is its exit code.
int InChild(const std::function<int()>& fn) {
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) _exit(fn() & 0xFF);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Terminate(pid_t pid) { return kill(pid, SIGTERM) == 0; }

// How the fake pppd ended.
class ExitRecorder : public pf::ras::PppdEvents {
public:
    void OnLog(std::string_view) override {}
    void OnLinkUp(const std::string&, const std::string&, const std::string&) override {}
    void OnExit(int code) override {
        std::lock_guard<std::mutex> l(m_lock);
        m_code = code;
        m_exited = true;
        m_changed.notify_all();
    }
    // Its exit code; the bound only ends the wait for one that never ends.
    int WaitExit() {
        std::unique_lock<std::mutex> l(m_lock);
        m_changed.wait_for(l, std::chrono::seconds(30), [this] { return m_exited; });
        return m_exited ? m_code : -2;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_exited = false;
    int m_code = -2;
};

TEST(HelperSignalsTest, ACallerThatBlocksAndIgnoresSigtermLeavesNoHelperThatSigtermCannotEnd) {
    {
        SCOPED_TRACE("the daemon or the dialer, through the trusted start");
        const int outcome = RunCaller(InChild,
                                      [] {
                                          pid_t pid = 0;
                                          return pf::loader::StartTrustedProgram("/bin/sleep", {"600"}, &pid) ? pid : 0;
                                      },
                                      Terminate);
        EXPECT_EQ(outcome, kEnded);
    }
    {
        SCOPED_TRACE("pppd, through the dial-up's runner, ended by its hang-up");
        mivtest::wan::Sandbox box;
        const std::string program = box.WriteFakePppd({});  // waits for the hang-up
        std::unique_ptr<pf::ras::PppdProcess> process;
        const auto events = std::make_shared<ExitRecorder>();
        const int outcome = RunCaller(
            InChild,
            [&]() -> pid_t {
                pf::ras::PppdLaunch launch;
                launch.program = program;
                launch.ttyPath = "/dev/null";
                launch.marker = "mivsig-test";
                launch.arguments = pf::ras::PppdArguments(launch.ttyPath, "guest", false, 3, 4, launch.marker);
                int error = 0;
                process = pf::ras::DefaultPppdRunner()->Start(launch, events, &error);
                // The fake pppd has set its trap for the hang-up once it has written its process.
                if (!process || !box.WaitFor("pid", std::chrono::milliseconds(20000))) return 0;
                return process->Pid();
            },
            // It ends on the hang-up itself (exit code 5), not by the kill after the grace.
            [&](pid_t) { return process->HangUp() && events->WaitExit() == 5; });
        EXPECT_EQ(outcome, kEnded);
    }
}

// The packet driver's helper, started by the service manager: it needs CAP_NET_RAW and a network
// namespace of the test's own.
TEST(HelperSignalsTest, ACallerThatBlocksAndIgnoresSigtermLeavesAServiceThatSigtermEnds) {
    std::string why;
    if (!mivtest::CanMakeNetNamespaces(&why)) GTEST_SKIP() << why;
    if (geteuid() != 0) GTEST_SKIP() << "the helper needs CAP_NET_RAW";
    mivtest::PrivateRuntime runtime;
    int error = 0;
    auto manager = pf::ServiceManager::Open(&error);
    ASSERT_TRUE(manager) << error;
    const std::string helper = pf::ProgramDirectory() + pf::kPacketDriverProgram;
    ASSERT_EQ(manager->Create("QEVPKTDE", "QEVPKTDE", helper.c_str()), 0);
    mivtest::NetNamespace ns;
    ASSERT_TRUE(ns.Ok()) << ns.Error();
    const int outcome = RunCaller([&](const std::function<int()>& fn) { return ns.RunInChild(fn); },
                                  [&]() -> pid_t {
                                      if (manager->Start("QEVPKTDE") != 0) return 0;
                                      return mivtest::ServiceProcess("QEVPKTDE");
                                  },
                                  Terminate);
    EXPECT_EQ(outcome, kEnded);
}

}  // namespace
