// Named mutexes and shared memory live as long as some process holds them, also when a holder
// crashed; ownership belongs to a process; an abandoned mutex is obtained.
#include "platform/named/named_objects.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "tests/support/pppoe_lab.h"

namespace {

// A child process that runs `hold`, reports one byte and then waits to be ended.
class Holder {
public:
    // up carries the child's report to the parent. Nothing is written to down: the child blocks on
    // it, and closing the parent's end is the signal to leave.
    explicit Holder(const std::function<char()>& hold) {
        int up[2], down[2];
        if (pipe(up) != 0 || pipe(down) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            // The child must drop its own copy of down's write end, or its read below would not
            // see end of file when the parent closes the other copy.
            close(up[0]);
            close(down[1]);
            const char report = hold();
            (void)!write(up[1], &report, 1);
            char c;
            while (read(down[0], &c, 1) > 0) {
            }
            // _exit runs no destructors of statics, so a handle that hold keeps in a static is let
            // go by the kernel at process end, the same way as after a crash.
            _exit(0);
        }
        // With the parent's copy of the write end closed, a child that dies before reporting gives
        // end of file, and Report returns 0 instead of blocking.
        close(up[1]);
        close(down[0]);
        m_report = up[0];
        m_release = down[1];
    }
    ~Holder() { End(false); }

    char Report() {
        char c = 0;
        return read(m_report, &c, 1) == 1 ? c : 0;
    }
    // Ends the child: SIGKILL, or a clean end after its handles are closed by exit.
    void End(bool killIt) {
        // Makes a second call harmless: a test may end the child itself and the destructor calls
        // again. It also covers a failed pipe (0) or fork (-1), where there is no child to wait
        // for.
        if (m_pid <= 0) return;
        if (killIt) kill(m_pid, SIGKILL);
        // This has to come before waitpid: a child that is not killed leaves its read loop when
        // this end closes, and waiting first would block both sides.
        close(m_release);
        int status = 0;
        waitpid(m_pid, &status, 0);
        close(m_report);
        m_pid = 0;
    }

private:
    pid_t m_pid = 0;
    int m_report = -1;
    int m_release = -1;
};

class NamedObjectsTest : public ::testing::Test {
protected:
    // gtest builds a new fixture for each test, so the runtime is made anew each time. It outlives
    // the locals of the test body, handles and Holder objects included.
    mivtest::PrivateRuntime runtime;
};

TEST_F(NamedObjectsTest, MutexExistsWhileAnyProcessHoldsIt) {
    bool existed = true;
    {
        auto first = pf::NamedMutex::CreateOrOpen("QEVPPPoEMutex", &existed);
        ASSERT_TRUE(first);
        EXPECT_FALSE(existed);
        auto second = pf::NamedMutex::CreateOrOpen("QEVPPPoEMutex", &existed);
        ASSERT_TRUE(second);
        EXPECT_TRUE(existed) << "a second handle of this process";
    }
    Holder other([] {
        bool e = false;
        // Static, because the lambda returns before the child parks itself; a local handle would
        // be closed by then and the mutex would have no holder.
        static auto keep = pf::NamedMutex::CreateOrOpen("QEVPPPoEMutex", &e);
        return keep ? (e ? 'E' : 'N') : 'F';
    });
    EXPECT_EQ(other.Report(), 'N') << "every handle of ours was closed: a new object";
    // The handle made here is a temporary that is closed at the end of the statement, so it does
    // not keep the mutex alive for the check after the kill.
    EXPECT_TRUE(pf::NamedMutex::CreateOrOpen("QEVPPPoEMutex", &existed));
    EXPECT_TRUE(existed) << "held by the other process";
    other.End(true);
    EXPECT_TRUE(pf::NamedMutex::CreateOrOpen("QEVPPPoEMutex", &existed));
    EXPECT_FALSE(existed) << "its holder was killed: nothing is left";
}

TEST_F(NamedObjectsTest, AnOwnerKilledOutrightLeavesTheMutexAbandoned) {
    Holder owner([] {
        static auto keep = pf::NamedMutex::CreateOrOpen("QEVPPPoEMutex", nullptr);
        return keep && keep->Wait(1000) == pf::MutexWait::Obtained ? 'O' : 'F';
    });
    // Waiting for the report orders the two processes: after 'O' the child owns the mutex, so the
    // 100 ms wait below must time out.
    ASSERT_EQ(owner.Report(), 'O');
    bool existed = false;
    auto mutex = pf::NamedMutex::CreateOrOpen("QEVPPPoEMutex", &existed);
    ASSERT_TRUE(mutex);
    EXPECT_TRUE(existed);
    EXPECT_EQ(mutex->Wait(100), pf::MutexWait::TimedOut);
    owner.End(true);
    EXPECT_EQ(mutex->Wait(5000), pf::MutexWait::Abandoned);
    EXPECT_TRUE(mutex->Release());
    EXPECT_EQ(mutex->Wait(0), pf::MutexWait::Obtained) << "released properly, it is not abandoned again";
    EXPECT_TRUE(mutex->Release());
}

TEST_F(NamedObjectsTest, AReleasedMutexIsObtainedByTheWaitingProcess) {
    auto mutex = pf::NamedMutex::CreateOrOpen("QEVPPPoEMutex", nullptr);
    ASSERT_TRUE(mutex);
    ASSERT_EQ(mutex->Wait(0), pf::MutexWait::Obtained);
    // The mutex is already owned here when the child starts, so its wait cannot succeed before the
    // release 300 ms later. The 10 s limit leaves ample room for that.
    Holder waiter([] {
        static auto keep = pf::NamedMutex::CreateOrOpen("QEVPPPoEMutex", nullptr);
        const pf::MutexWait w = keep->Wait(10000);
        return w == pf::MutexWait::Obtained ? 'O' : w == pf::MutexWait::Abandoned ? 'A' : 'T';
    });
    std::thread releaser([&] {
        usleep(300 * 1000);
        EXPECT_TRUE(mutex->Release()) << "another thread of the owning process may release it";
    });
    EXPECT_EQ(waiter.Report(), 'O');
    releaser.join();
    // The report 'O' was read before this, so the child is the owner by now and a release from
    // this process has to fail.
    EXPECT_FALSE(mutex->Release()) << "no longer ours";
}

TEST_F(NamedObjectsTest, OwnershipBelongsToTheProcess) {
    auto a = pf::NamedMutex::CreateOrOpen("QEVPPPoEMutex", nullptr);
    auto b = pf::NamedMutex::CreateOrOpen("QEVPPPoEMutex", nullptr);
    ASSERT_EQ(a->Wait(0), pf::MutexWait::Obtained);
    // Two waits succeeded through two handles of one process, so two releases are accepted and the
    // third is refused.
    EXPECT_EQ(b->Wait(0), pf::MutexWait::Obtained) << "the process owns it already";
    EXPECT_TRUE(b->Release());
    EXPECT_TRUE(a->Release());
    EXPECT_FALSE(a->Release());
}

TEST_F(NamedObjectsTest, SharedMemoryStartsZeroIsSharedAndGoesWithItsLastHolder) {
    EXPECT_FALSE(pf::NamedSharedMemory::OpenExisting("Fendrel", 4));
    EXPECT_EQ(errno, ENOENT);
    Holder writer([] {
        // Starts as true so that the check below fails unless CreateOrOpen really clears it for a
        // new block.
        bool existed = true;
        static auto keep = pf::NamedSharedMemory::CreateOrOpen("Fendrel", 4, &existed);
        if (!keep || existed || *static_cast<std::int32_t*>(keep->View()) != 0) return 'F';
        *static_cast<std::int32_t*>(keep->View()) = 5;
        return 'W';
    });
    ASSERT_EQ(writer.Report(), 'W');
    {
        // The scope closes this view before the writer is killed; otherwise this process would
        // still be a holder and the block would outlive the child.
        auto view = pf::NamedSharedMemory::OpenExisting("Fendrel", 4);
        ASSERT_TRUE(view);
        EXPECT_EQ(*static_cast<const std::int32_t*>(view->View()), 5);
    }
    writer.End(true);
    EXPECT_FALSE(pf::NamedSharedMemory::OpenExisting("Fendrel", 4)) << "gone with the killed holder";
    bool existed = true;
    auto fresh = pf::NamedSharedMemory::CreateOrOpen("Fendrel", 4, &existed);
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(existed);
    EXPECT_EQ(*static_cast<const std::int32_t*>(fresh->View()), 0) << "a new block is zero again";
}

TEST_F(NamedObjectsTest, BadNamesAndForeignFoldersAreRefused) {
    // The cast gives all four elements the type const char*; a bare nullptr would keep the list's
    // element type from being deduced.
    for (const char* name : {"", ".hidden", "a/b", static_cast<const char*>(nullptr)}) {
        EXPECT_FALSE(pf::NamedMutex::CreateOrOpen(name, nullptr)) << (name ? name : "null");
        EXPECT_EQ(errno, EINVAL);
    }
    const std::string open = runtime.Folder() + "/open";
    ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
    // mkdir's mode is cut by the umask, so the folder becomes writable for others through chmod,
    // which is not. Such a folder is refused with EACCES.
    chmod(open.c_str(), 0777);
    const char* saved = std::getenv("OXA_NAMED_DIR");
    // Copied into a string because the setenv below may invalidate the pointer that getenv
    // returned.
    const std::string keep = saved ? saved : "";
    setenv("OXA_NAMED_DIR", open.c_str(), 1);
    EXPECT_FALSE(pf::NamedMutex::CreateOrOpen("QEVPPPoEMutex", nullptr));
    EXPECT_EQ(errno, EACCES);
    EXPECT_FALSE(pf::NamedSharedMemory::CreateOrOpen("Fendrel", 4, nullptr));
    EXPECT_EQ(errno, EACCES);
    setenv("OXA_NAMED_DIR", keep.c_str(), 1);
}

}  // namespace
