/*
 * Tests the per-thread task queues: posting to a thread id, pumping one or all waiting tasks, the
 * hook run by pumps, and what becomes of a queue when its thread ends. A task runs only when its
 * target thread pumps, so tests about other threads use a helper that executes a job there and
 * blocks until it finishes. That blocking lets jobs capture test locals by reference and lets
 * results be checked straight afterwards. The last test instead runs posters and a pumper
 * concurrently.
 */
#include "platform/messages/message_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/kernel/thread.h"
#include "platform/kernel/waitable.h"

namespace {

// A thread that runs jobs handed to it, one at a time, so that a test can pump on it.
class Worker {
public:
    Worker() {
        m_thread.Start([this] {
            for (;;) {
                m_go->Wait(pf::kWaitForever);
                // The job is moved out before it runs, so its captures are released when this
                // iteration ends. An empty job is the signal to quit.
                auto job = std::move(m_job);
                if (!job) return;
                job();
                m_done->Set();
            }
        });
    }
    ~Worker() { End(); }
    // Hands over m_job without a lock: the worker reads it only after m_go, and the caller
    // continues only after m_done. Must not be called after End, as no thread would be left to set
    // m_done.
    void Run(std::function<void()> job) {
        m_job = std::move(job);
        m_go->Set();
        m_done->Wait(pf::kWaitForever);
    }
    // Can be called early by a test and again by the destructor; the Joinable check turns the
    // second call into a no-op.
    void End() {
        if (!m_thread.Joinable()) return;
        m_job = nullptr;
        m_go->Set();
        m_thread.Join(pf::kWaitForever);
    }
    pf::ThreadId Id() const { return m_thread.Id(); }

private:
    std::function<void()> m_job;
    std::shared_ptr<pf::Event> m_go = pf::Event::Create(false);
    std::shared_ptr<pf::Event> m_done = pf::Event::Create(false);
    // Declared last so that the job and both events exist before the thread that uses them.
    pf::Thread m_thread;
};

TEST(MessageQueue, PumpRunsOneTaskOrAllOfThem) {
    std::vector<int> order;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(pf::PostThreadTask(pf::CurrentThreadId(), [&order, i] { order.push_back(i); }));
    EXPECT_TRUE(pf::HasThreadMessages());
    EXPECT_EQ(pf::PumpThreadMessages(false), 1);
    EXPECT_EQ(order, (std::vector<int>{0}));
    EXPECT_EQ(pf::PumpThreadMessages(true), 2);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_FALSE(pf::HasThreadMessages());
    EXPECT_EQ(pf::PumpThreadMessages(true), 0);
    EXPECT_EQ(pf::PumpThreadMessages(false), 0);
}

TEST(MessageQueue, AllRunsTasksPostedWhileItPumps) {
    int ran = 0;
    const pf::ThreadId self = pf::CurrentThreadId();
    ASSERT_TRUE(pf::PostThreadTask(self, [&] {
        ++ran;
        pf::PostThreadTask(self, [&] { ++ran; });
    }));
    // The count includes the task posted by the running task: one outer plus one nested gives 2.
    EXPECT_EQ(pf::PumpThreadMessages(true), 2);
    EXPECT_EQ(ran, 2);
}

TEST(MessageQueue, TasksPostedFromAnotherThreadRunOnTheTarget) {
    Worker worker;
    std::atomic<pf::ThreadId> ranOn{0};
    ASSERT_TRUE(pf::PostThreadTask(worker.Id(), [&] { ranOn = pf::CurrentThreadId(); }));
    EXPECT_EQ(pf::PumpThreadMessages(true), 0);  // not ours
    // Starts at -1 so that a job that never ran can't be mistaken for a pump that returned 0.
    int ran = -1;
    worker.Run([&] {
        EXPECT_TRUE(pf::HasThreadMessages());
        ran = pf::PumpThreadMessages(true);
    });
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(ranOn, worker.Id());
}

TEST(MessageQueue, TheHookRunsOncePerPumpOnItsOwnThreadOnly) {
    Worker worker;
    std::atomic<int> calls{0};
    std::atomic<pf::ThreadId> calledOn{0};
    pf::SetPumpHook(worker.Id(), [&] {
        ++calls;
        calledOn = pf::CurrentThreadId();
        pf::PumpThreadMessages(true);  // a pump inside the hook does not run it again
    });
    pf::PumpThreadMessages(true);
    EXPECT_EQ(calls, 0);

    worker.Run([] {
        pf::PumpThreadMessages(false);
        pf::PumpThreadMessages(true);
    });
    // Two pumps, one in each mode, give 2 calls; the nested pumps inside the hook add none.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(calledOn, worker.Id());

    pf::SetPumpHook(worker.Id(), nullptr);
    worker.Run([] { pf::PumpThreadMessages(true); });
    EXPECT_EQ(calls, 2);
}

TEST(MessageQueue, QueuesOfEndedThreadsRefusePosts) {
    pf::ThreadId pumped = 0;
    {
        Worker worker;
        pumped = worker.Id();
        worker.Run([] { pf::PumpThreadMessages(true); });
        // Tasks still waiting when the thread ends are dropped unrun, and what they hold freed.
        auto held = std::make_shared<int>(0);
        ASSERT_TRUE(pf::PostThreadTask(pumped, [held] { ++*held; }));
        std::weak_ptr<int> watch = held;
        // Leaves the queued task as the only owner, so the weak pointer expires only if the task
        // itself is destroyed.
        held.reset();
        worker.End();
        EXPECT_TRUE(watch.expired());
    }
    EXPECT_FALSE(pf::PostThreadTask(pumped, [] {}));

    // A thread that never pumped gets a queue from a post while it lives, and none once it ended.
    pf::ThreadId neverPumped = 0;
    {
        Worker worker;
        neverPumped = worker.Id();
        EXPECT_TRUE(pf::PostThreadTask(neverPumped, [] {}));
    }
    EXPECT_FALSE(pf::PostThreadTask(neverPumped, [] {}));
    // Repeated to check that the refused post before it did not leave a queue behind that accepts
    // this one.
    EXPECT_FALSE(pf::PostThreadTask(neverPumped, [] {}));
}

TEST(MessageQueue, RefusesEmptyTasksAndUnknownThreads) {
    EXPECT_FALSE(pf::PostThreadTask(pf::CurrentThreadId(), nullptr));
    EXPECT_FALSE(pf::PostThreadTask(0, [] {}));
}

TEST(MessageQueue, StressManyPostersOnePumper) {
    constexpr int kPosters = 4;
    constexpr int kEach = 2000;
    std::atomic<int> ran{0};
    std::atomic<bool> postersDone{false};
    std::atomic<pf::ThreadId> pumperId{0};
    std::atomic<int> hookCalls{0};

    pf::Thread pumper;
    ASSERT_TRUE(pumper.Start([&] {
        pumperId = pf::CurrentThreadId();
        pf::PumpThreadMessages(false);  // own the queue before anybody posts
        // The flag must be read before the queue. Once it is true every poster has been joined, so
        // an empty queue is final; in the reverse order a late post could be missed.
        while (!postersDone || pf::HasThreadMessages()) {
            // Mixes both modes as the count changes: ran at 0 pumps all, ran at 1 pumps a single
            // task.
            pf::PumpThreadMessages((ran % 2) == 0);
            std::this_thread::yield();
        }
    }));
    // Set before any poster starts, so the pumps that run the posted tasks find it in place. How
    // many there are depends on scheduling, hence only a check for more than zero.
    pf::SetPumpHook(pumper.Id(), [&] { ++hookCalls; });
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p)
        posters.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) ASSERT_TRUE(pf::PostThreadTask(pumper.Id(), [&] { ++ran; }));
        });
    for (auto& t : posters) t.join();
    postersDone = true;
    ASSERT_TRUE(pumper.Join(60000));
    // 4 posters times 2000 tasks: exactly 8000 runs, so a lost or doubled task shows up.
    EXPECT_EQ(ran, kPosters * kEach);
    EXPECT_GT(hookCalls, 0);
    pf::SetPumpHook(pumperId, nullptr);
}

}  // namespace
