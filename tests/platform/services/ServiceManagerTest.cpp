// The service manager: registrations, starting a service program and learning whether it
// runs, stopping it. The program used is the packet driver's helper, which is a real service.
#include "platform/services/service_manager.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/loader/trusted_library.h"
#include "platform/packet/packet_driver.h"
#include "tests/support/netns.h"
#include "tests/support/other_user.h"
#include "tests/support/pppoe_lab.h"
#include "tests/support/proc_files.h"

namespace {

std::string Helper() { return pf::ProgramDirectory() + pf::kPacketDriverProgram; }

bool WaitForState(pf::ServiceManager& manager, const char* name, pf::ServiceState wanted, int timeoutMs) {
    const std::int64_t end = mivtest::NowMs() + timeoutMs;
    for (;;) {
        pf::ServiceState state = pf::ServiceState::Stopped;
        if (manager.Query(name, &state) == 0 && state == wanted) return true;
        if (mivtest::NowMs() > end) return false;
        usleep(20 * 1000);
    }
}

// True while the process runs (not when it has ended, reaped or not).
bool Runs(pid_t pid) {
    const std::string text = mivtest::ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' && text[close + 2] != 'X';
}

class ServiceManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        int error = 0;
        manager = pf::ServiceManager::Open(&error);
        ASSERT_TRUE(manager) << error;
    }
    // Why a service cannot run in a namespace of the test's own here, or "" when it can: the
    // test body skips on it before its first InNamespace.
    static std::string NamespaceUnavailable() {
        std::string why;
        if (!mivtest::CanMakeNetNamespaces(&why)) return why;
        if (geteuid() != 0) return "the helper needs CAP_NET_RAW";
        return "";
    }
    // Runs fn in a namespace of the test's own, as the service runs where it was started.
    void InNamespace(const std::function<void()>& fn) {
        ASSERT_EQ(NamespaceUnavailable(), "") << "the test body skips on NamespaceUnavailable() first";
        if (!ns) ns = std::make_unique<mivtest::NetNamespace>();
        ASSERT_TRUE(ns->Ok()) << ns->Error();
        ASSERT_TRUE(ns->RunInThread(fn));
    }
    mivtest::PrivateRuntime runtime;
    std::unique_ptr<pf::ServiceManager> manager;
    std::unique_ptr<mivtest::NetNamespace> ns;
};

TEST_F(ServiceManagerTest, RegistrationsCanBeMadeOnceAndRemoved) {
    EXPECT_FALSE(manager->Exists("QEVPKTDE"));
    EXPECT_EQ(manager->Create("QEVPKTDE", "QEVPKTDE", Helper().c_str()), 0);
    EXPECT_TRUE(manager->Exists("QEVPKTDE"));
    EXPECT_EQ(manager->Create("QEVPKTDE", "QEVPKTDE", Helper().c_str()), EEXIST);
    pf::ServiceState state = pf::ServiceState::Running;
    EXPECT_EQ(manager->Query("QEVPKTDE", &state), 0);
    EXPECT_EQ(state, pf::ServiceState::Stopped);
    EXPECT_EQ(manager->Stop("QEVPKTDE"), ENOTCONN);
    EXPECT_EQ(manager->Delete("QEVPKTDE"), 0);
    EXPECT_EQ(manager->Delete("QEVPKTDE"), ENOENT);
    EXPECT_EQ(manager->Start("QEVPKTDE"), ENOENT);
    EXPECT_EQ(manager->Query("QEVPKTDE", &state), ENOENT);

    for (const char* bad : {"", "../x", "a/b", ".x", "name with space"})
        EXPECT_EQ(manager->Create(bad, "x", Helper().c_str()), EINVAL) << bad;
    EXPECT_EQ(manager->Create("Relative", "x", "qevpktde"), EINVAL);
    EXPECT_EQ(manager->Create("Newline", "x", "/bin/true\nbinary=/bin/sh"), EINVAL);
}

TEST_F(ServiceManagerTest, AServiceRunsUntilItIsStopped) {
    if (const std::string why = NamespaceUnavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(manager->Create("QEVPKTDE", "QEVPKTDE", Helper().c_str()), 0);
    InNamespace([&] {
        EXPECT_EQ(manager->Start("QEVPKTDE"), 0);
        pf::ServiceState state = pf::ServiceState::Stopped;
        EXPECT_EQ(manager->Query("QEVPKTDE", &state), 0);
        EXPECT_EQ(state, pf::ServiceState::Running);
        EXPECT_EQ(manager->Start("QEVPKTDE"), EALREADY);
        EXPECT_EQ(manager->Stop("QEVPKTDE"), 0);
        EXPECT_TRUE(WaitForState(*manager, "QEVPKTDE", pf::ServiceState::Stopped, 10000));
    });
}

TEST_F(ServiceManagerTest, ARunningServiceIsSeenOnlyInItsNamespace) {
    if (const std::string why = NamespaceUnavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(manager->Create("QEVPKTDE", "QEVPKTDE", Helper().c_str()), 0);
    InNamespace([&] { EXPECT_EQ(manager->Start("QEVPKTDE"), 0); });
    pf::ServiceState state = pf::ServiceState::Running;
    EXPECT_EQ(manager->Query("QEVPKTDE", &state), 0);
    EXPECT_EQ(state, pf::ServiceState::Stopped) << "queried from the machine's own namespace";
    InNamespace([&] { EXPECT_EQ(manager->Stop("QEVPKTDE"), 0); });
}

TEST_F(ServiceManagerTest, AServiceKilledOutrightIsStopped) {
    if (const std::string why = NamespaceUnavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(manager->Create("QEVPKTDE", "QEVPKTDE", Helper().c_str()), 0);
    InNamespace([&] {
        ASSERT_EQ(manager->Start("QEVPKTDE"), 0);
        const pid_t pid = mivtest::ServiceProcess("QEVPKTDE");
        ASSERT_GT(pid, 0);
        kill(pid, SIGKILL);
        EXPECT_TRUE(WaitForState(*manager, "QEVPKTDE", pf::ServiceState::Stopped, 5000));
        EXPECT_EQ(manager->Start("QEVPKTDE"), 0) << "nothing is left that blocks a new start";
        EXPECT_EQ(manager->Stop("QEVPKTDE"), 0);
    });
}

// A program of the user's that wants the service: it starts it from a thread that has ended by
// the time it reports (as the engine's start-up does), says how that went and which process
// serves it, and runs until the parent closes its input or kills it. It never stops the service.
TEST(ServiceHolderChild, DISABLED_StartFromAThreadAndRun) {
    int started = -1;
    std::thread([&] {
        int error = 0;
        auto manager = pf::ServiceManager::Open(&error);
        started = manager ? manager->Start("QEVPKTDE") : error;
    }).join();
    std::printf("\nCHILD started=%d helper=%d;\n", started, static_cast<int>(mivtest::ServiceProcess("QEVPKTDE")));
    std::fflush(stdout);
    mivtest::WaitForParentToClose();
}

// The service lives as long as a program that started it, or found it running at its start,
// lives: when the last of them ends, be it killed outright, the service ends within moments
// (nothing of it stays behind holding its rights), and the next start starts a new one at once.
TEST_F(ServiceManagerTest, AServiceEndsSoonAfterTheLastProgramThatWantedIt) {
    if (const std::string why = NamespaceUnavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(manager->Create("QEVPKTDE", "QEVPKTDE", Helper().c_str()), 0);
    struct Program {
        pid_t pid = 0;
        int out = -1;
        int in = -1;
        int started = -1;
        pid_t helper = 0;
        void End(bool kill) {
            mivtest::EndTestChild(pid, &out, &in, kill);
            pid = 0;
        }
        ~Program() { End(true); }
    };
    const auto startProgram = [&](Program* p) {
        InNamespace([&] { p->pid = mivtest::SpawnTestChild("ServiceHolderChild.DISABLED_StartFromAThreadAndRun", {}, &p->out, &p->in); });
        ASSERT_GT(p->pid, 0);
        std::string seen;
        ASSERT_TRUE(mivtest::WaitForOutput(p->out, ";\n", 30000, &seen)) << seen;
        const std::size_t at = seen.find("CHILD started=");
        ASSERT_NE(at, std::string::npos) << seen;
        ASSERT_EQ(std::sscanf(seen.c_str() + at, "CHILD started=%d helper=%d;", &p->started, &p->helper), 2) << seen;
    };
    // A descriptor that reports the process's end.
    const auto processEnd = [](pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); };
    const auto ended = [](int process, int timeoutMs) {
        pollfd p{process, POLLIN, 0};
        return poll(&p, 1, timeoutMs) == 1;
    };
    enum class Second {
        None,
        BeforeTheEnd,  // a second program finds it running, and ends after the first
        AtOnce,        // a second program starts it the moment the first has gone
    };
    struct Case {
        const char* what;
        bool killed;  // the program that started it is killed (else it ends on its own)
        Second second;
    };
    const Case cases[] = {
        {"its starter is killed", true, Second::None},
        {"its starter ends without stopping it", false, Second::None},
        {"its starter is killed while a second program that found it running lives on", true, Second::BeforeTheEnd},
        {"its starter is killed and the next program starts at once", true, Second::AtOnce},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Program first, second;
        startProgram(&first);
        ASSERT_EQ(first.started, 0);
        ASSERT_GT(first.helper, 0);
        int helperEnd = processEnd(first.helper);
        ASSERT_GE(helperEnd, 0);
        if (c.second == Second::BeforeTheEnd) {
            startProgram(&second);
            EXPECT_EQ(second.started, EALREADY);
            EXPECT_EQ(second.helper, first.helper);
        }
        first.End(c.killed);
        if (c.second == Second::BeforeTheEnd) {
            // It would end a moment after the first program; nothing tells that it did not but
            // the time that passes.
            EXPECT_FALSE(ended(helperEnd, 3000)) << "the second program wants it still";
        }
        if (c.second == Second::AtOnce) {
            // It finds the old one still waiting for a user who comes back, and keeps it, or it
            // finds it gone and starts a new one; either way it is served.
            startProgram(&second);
            EXPECT_TRUE(second.started == 0 || second.started == EALREADY) << second.started;
            ASSERT_GT(second.helper, 0);
            close(helperEnd);
            helperEnd = processEnd(second.helper);
            ASSERT_GE(helperEnd, 0);
        }
        if (c.second != Second::None) second.End(false);
        // Well above the moment it waits for a program that comes back.
        EXPECT_TRUE(ended(helperEnd, 10000)) << "the service ends with the last program that wanted it";
        close(helperEnd);
        InNamespace([&] {
            EXPECT_EQ(manager->Start("QEVPKTDE", 5000), 0) << "a new one starts, nothing is in its way";
            const pid_t again = mivtest::ServiceProcess("QEVPKTDE");
            EXPECT_GT(again, 0);
            EXPECT_NE(again, first.helper);
            EXPECT_EQ(manager->End("QEVPKTDE", 10000), 0);
        });
    }
}

TEST_F(ServiceManagerTest, ARegistrationCanBeChangedInOneStep) {
    EXPECT_EQ(manager->ChangeConfig("QEVPKTDE", "QEVPKTDE", Helper().c_str()), ENOENT);
    ASSERT_EQ(manager->Create("QEVPKTDE", "QEVPKTDE", "/old/place/qevpktde"), 0);
    std::string binary;
    ASSERT_EQ(manager->QueryConfig("QEVPKTDE", &binary), 0);
    EXPECT_EQ(binary, "/old/place/qevpktde");
    EXPECT_EQ(manager->ChangeConfig("QEVPKTDE", "QEVPKTDE", "relative/qevpktde"), EINVAL);
    EXPECT_EQ(manager->ChangeConfig("QEVPKTDE", "QEVPKTDE", "/bin/true\nbinary=/bin/sh"), EINVAL);
    EXPECT_EQ(manager->ChangeConfig("QEVPKTDE", "two\nlines", Helper().c_str()), EINVAL);
    ASSERT_EQ(manager->ChangeConfig("QEVPKTDE", "QEVPKTDE", Helper().c_str()), 0);
    ASSERT_EQ(manager->QueryConfig("QEVPKTDE", &binary), 0);
    EXPECT_EQ(binary, Helper());
    // Nothing of the change is left beside the registration.
    int entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(manager->Folder()))
        if (e.path().filename().string().find("QEVPKTDE") != std::string::npos) ++entries;
    EXPECT_EQ(entries, 1);
    if (const std::string why = NamespaceUnavailable(); !why.empty()) GTEST_SKIP() << why;
    InNamespace([&] {
        EXPECT_EQ(manager->Start("QEVPKTDE"), 0) << "the changed registration starts";
        EXPECT_EQ(manager->End("QEVPKTDE", 10000), 0);
    });
}

TEST_F(ServiceManagerTest, ARunningServiceTellsItsProgramAndEndsWhenAskedTo) {
    if (const std::string why = NamespaceUnavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(manager->Create("QEVPKTDE", "QEVPKTDE", Helper().c_str()), 0);
    struct stat helper {};
    ASSERT_EQ(stat(Helper().c_str(), &helper), 0);
    InNamespace([&] {
        pf::ServiceProgram program;
        EXPECT_EQ(manager->QueryProgram("QEVPKTDE", &program), ENOTCONN);
        EXPECT_EQ(manager->End("QEVPKTDE", 1000), ENOTCONN);
        ASSERT_EQ(manager->Start("QEVPKTDE"), 0);
        ASSERT_EQ(manager->QueryProgram("QEVPKTDE", &program), 0);
        EXPECT_EQ(program.device, helper.st_dev);
        EXPECT_EQ(program.inode, helper.st_ino);
        EXPECT_EQ(program.path, Helper());
        const pid_t pid = mivtest::ServiceProcess("QEVPKTDE");
        ASSERT_GT(pid, 0);
        EXPECT_EQ(program.process, pid);
        // An end meant for another process leaves this one alone.
        EXPECT_EQ(manager->End("QEVPKTDE", 1000, getpid()), ENOTCONN);
        EXPECT_TRUE(Runs(pid));
        // The end comes at once (no grace for a user coming back) and is waited for.
        EXPECT_EQ(manager->End("QEVPKTDE", 10000, pid), 0);
        EXPECT_FALSE(Runs(pid)) << "its process has ended";
        pf::ServiceState state = pf::ServiceState::Running;
        EXPECT_EQ(manager->Query("QEVPKTDE", &state), 0);
        EXPECT_EQ(state, pf::ServiceState::Stopped);
        EXPECT_EQ(manager->Start("QEVPKTDE"), 0) << "and it starts again";
        EXPECT_EQ(manager->End("QEVPKTDE", 10000), 0);
    });
}

TEST_F(ServiceManagerTest, ProgramsThatCannotServeFailToStart) {
    ASSERT_EQ(manager->Create("Missing", "Missing", "/nonexistent-mivt/helper"), 0);
    EXPECT_EQ(manager->Start("Missing"), ENOENT);
    ASSERT_EQ(manager->Create("Silent", "Silent", "/bin/true"), 0);
    EXPECT_EQ(manager->Start("Silent", 5000), EIO) << "it ended without reporting";
}

// A program that leaves a marker when it runs (and reports nothing, so its start ends in EIO).
bool WriteMarkingProgram(const std::string& path, const std::string& marker, mode_t mode) {
    std::ofstream(path) << "#!/bin/sh\necho ran > " << marker << "\n";
    return chmod(path.c_str(), mode) == 0;
}

// A program that an administrator disabled with chmod -x, or whose interpreter they disabled,
// is not started, and the reason names the file.
TEST_F(ServiceManagerTest, AProgramOrInterpreterWithoutItsXBitIsNotStarted) {
    const std::string root = runtime.Folder();
    const std::string marker = root + "/ran";
    const std::string program = root + "/disabled";
    const std::string script = root + "/script";
    ASSERT_TRUE(WriteMarkingProgram(program, marker, 0644));
    std::ofstream(script) << "#!" << program << "\n";
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    const std::string no = program + ": not executable (no x right for this user)";
    const struct {
        const char* name;
        std::string started;
        std::string reason;
    } cases[] = {{"Disabled", program, no},
                 {"ItsInterpreterDisabled", script, script + ": its interpreter is refused: " + no}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(manager->Create(c.name, c.name, c.started.c_str()), 0);
        std::string reason = "(none)";
        EXPECT_EQ(manager->Start(c.name, 5000, &reason), EACCES);
        EXPECT_EQ(reason, c.reason);
        EXPECT_NE(access(marker.c_str(), F_OK), 0) << "it ran";
    }
}

TEST_F(ServiceManagerTest, OnlyAProgramThatNobodyElseCanChangeIsStarted) {
    std::string why;
    if (!mivtest::CanRunAsOtherUser(&why)) GTEST_SKIP() << why;
    const std::string root = runtime.Folder();
    const std::string marker = root + "/ran";
    const std::string open = root + "/open";  // a folder that others may write
    ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    struct Case {
        const char* what;
        std::string program;  // the marking program, or the interpreter of a safe script
        mode_t mode;
        uid_t owner;
        std::string script;  // the safe script whose interpreter the program is ("": none)
    };
    const Case cases[] = {
        {"a program that others may write", root + "/writable", 0777, 0, ""},
        {"a program of another user", root + "/theirs", 0755, mivtest::kOtherUid, ""},
        {"a program in a folder that others may write", open + "/program", 0755, 0, ""},
        {"a script whose interpreter is another user's", root + "/their-interpreter", 0755, mivtest::kOtherUid,
         root + "/script"},
        {"a script whose interpreter is in a folder that others may write", open + "/interpreter", 0755, 0,
         root + "/script"},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(WriteMarkingProgram(c.program, marker, c.mode));
        ASSERT_EQ(chown(c.program.c_str(), c.owner, 0), 0);
        ASSERT_EQ(chmod(c.program.c_str(), c.mode), 0);
        std::string refusal;
        ASSERT_FALSE(pf::loader::IsTrustedFile(c.program, &refusal));
        if (!c.script.empty()) {
            std::ofstream(c.script) << "#!" << c.program << "\n";
            ASSERT_EQ(chmod(c.script.c_str(), 0755), 0);
            ASSERT_TRUE(pf::loader::IsTrustedFile(c.script));
            refusal = c.script + ": its interpreter is refused: " + refusal;
        }
        const std::string name = "Refused" + std::to_string(index++);
        const std::string& started = c.script.empty() ? c.program : c.script;
        ASSERT_EQ(manager->Create(name.c_str(), name.c_str(), started.c_str()), 0);
        std::string reason = "(none)";
        EXPECT_EQ(manager->Start(name.c_str(), 5000, &reason), EACCES);
        EXPECT_EQ(reason, refusal) << "the file and what is wrong with it";
        EXPECT_NE(access(marker.c_str(), F_OK), 0) << "it ran";
    }
    // The first one made safe is started (through its descriptor, as a script too).
    ASSERT_EQ(chmod(cases[0].program.c_str(), 0755), 0);
    std::string reason = "(none)";
    EXPECT_EQ(manager->Start("Refused0", 5000, &reason), EIO) << "it ended without reporting";
    EXPECT_EQ(reason, "");
    EXPECT_EQ(access(marker.c_str(), F_OK), 0) << "it ran";
}

// The check's hook, for one test.
struct BeforeUseHook {
    explicit BeforeUseHook(std::function<void()> hook) { pf::loader::SetBeforeUseHookForTest(std::move(hook)); }
    ~BeforeUseHook() { pf::loader::SetBeforeUseHookForTest(nullptr); }
};

TEST_F(ServiceManagerTest, AProgramPutInPlaceAfterTheCheckIsNotTheOneStarted) {
    if (const std::string why = NamespaceUnavailable(); !why.empty()) GTEST_SKIP() << why;
    const std::string folder = runtime.Folder() + "/bin";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string program = folder + "/" + pf::kPacketDriverProgram;
    std::filesystem::copy_file(Helper(), program);
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    struct stat checked {};
    ASSERT_EQ(stat(program.c_str(), &checked), 0);
    const std::string marker = runtime.Folder() + "/ran";
    const std::string other = folder + "/other";
    ASSERT_TRUE(WriteMarkingProgram(other, marker, 0755));
    ASSERT_EQ(manager->Create("QEVPKTDE", "QEVPKTDE", program.c_str()), 0);
    bool swapped = false;
    BeforeUseHook hook([&] { swapped = rename(other.c_str(), program.c_str()) == 0; });
    InNamespace([&] {
        EXPECT_EQ(manager->Start("QEVPKTDE"), 0) << "the checked helper runs and reports";
        pf::ServiceProgram running;
        ASSERT_EQ(manager->QueryProgram("QEVPKTDE", &running), 0);
        EXPECT_EQ(running.inode, checked.st_ino);
        EXPECT_EQ(manager->End("QEVPKTDE", 10000), 0);
    });
    EXPECT_TRUE(swapped) << "another program was put in its place after the check";
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the program put in its place ran";
}

TEST_F(ServiceManagerTest, AFolderOthersCanEnterIsRefused) {
    const std::string open = runtime.Folder() + "/open";
    ASSERT_EQ(mkdir(open.c_str(), 0755), 0);
    const std::string keep = std::getenv("OXA_SERVICES_DIR");
    setenv("OXA_SERVICES_DIR", open.c_str(), 1);
    int error = 0;
    EXPECT_FALSE(pf::ServiceManager::Open(&error));
    EXPECT_EQ(error, EACCES);
    setenv("OXA_SERVICES_DIR", keep.c_str(), 1);
}

}  // namespace
