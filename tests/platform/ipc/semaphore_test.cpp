// Shared semaphores: counting across processes, the maximum, and a semaphore whose file another
// process of the user shrinks while this one waits on it and posts to it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/ipc/shared_objects.h"
#include "tests/support/temp_folders.h"

namespace {

using pf::ipc::Semaphore;
using pf::ipc::SemaphoreWait;

class SemaphoreTest : public ::testing::Test {
protected:
    mivtest::TempFolders folders{"semaphore", {{"ZUR_IPC_DIR", "ipc"}}, true};
    std::string FileOf(const std::string& name) { return pf::ipc::ObjectFolder() + "/" + name + ".sem"; }
};

TEST_F(SemaphoreTest, CountsTheMaximumAndTimesOut) {
    auto sem = Semaphore::CreateOrOpen("Global\\Counting", 1, 3);
    ASSERT_NE(sem, nullptr);
    EXPECT_EQ(sem->Value(), 1);
    EXPECT_TRUE(sem->Post(2));
    EXPECT_FALSE(sem->Post(1));  // past the maximum: refused, nothing added
    EXPECT_FALSE(sem->Post(0));
    EXPECT_EQ(sem->Value(), 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(sem->Wait(0), SemaphoreWait::Taken);
    EXPECT_EQ(sem->Wait(0), SemaphoreWait::TimedOut);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(sem->Wait(30), SemaphoreWait::TimedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(30));
    EXPECT_EQ(sem->Value(), 0);
}

// A process waiting without limit is woken by another's post, once per count.
TEST_F(SemaphoreTest, APostOfAnotherProcessWakesTheWaiter) {
    auto sem = Semaphore::CreateOrOpen("Global\\Across", 0, 100);
    ASSERT_NE(sem, nullptr);
    int done[2];
    ASSERT_EQ(pipe(done), 0);
    const pid_t child = fork();
    if (child == 0) {
        auto own = Semaphore::Open("Global\\Across");
        int taken = 0;
        while (own && taken < 5 && own->Wait(0xFFFFFFFFu) == SemaphoreWait::Taken) ++taken;
        const char report = static_cast<char>('0' + taken);
        (void)!write(done[1], &report, 1);
        _exit(0);
    }
    close(done[1]);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(sem->Post(1));
    char report = 0;
    EXPECT_EQ(read(done[0], &report, 1), 1);
    EXPECT_EQ(report, '5');
    close(done[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(sem->Value(), 0);
}

// The file is shrunk while threads are in and out of their waits: no thread ends the process,
// the semaphore reports itself broken, and its calls still return.
TEST_F(SemaphoreTest, AShrunkFileNeverEndsTheProcess) {
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        const std::string name = "Shrunk" + std::to_string(round);
        auto sem = Semaphore::CreateOrOpen("Global\\" + name, 0, 1000);
        ASSERT_NE(sem, nullptr);
        std::atomic<bool> stop{false};
        std::atomic<int> running{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                ++running;
                while (!stop.load()) {
                    sem->Wait(t % 2 ? 0 : 1);
                    if (t == 3) sem->Post(1);
                }
            });
        while (running.load() < 4) std::this_thread::yield();
        ASSERT_EQ(truncate(FileOf(name).c_str(), 0), 0);
        // The threads' next touch of the lost page is what marks it broken.
        while (!sem->Broken()) std::this_thread::yield();
        stop = true;
        for (auto& t : threads) t.join();
        // A post that was under way may have left a count in the zeros; then the waits end.
        while (sem->Wait(1) == SemaphoreWait::Taken) {
        }
        EXPECT_FALSE(sem->Post(1));  // its maximum was lost with the rest
    }
}

}  // namespace
