/*
 * Runs pf::Thread through start, join, detach, destruction while running, and a failed start, and
 * checks what its id says at each stage. The bodies that have to stay alive wait on a manual-reset
 * event, so the test decides when they end instead of relying on sleeps. Where a state settles a
 * little after the event that causes it, the test polls with Eventually.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/kernel/thread.h"
#include "platform/kernel/waitable.h"
#include "tests/platform/kernel/wait_helpers.h"

namespace {

using kerneltest::Eventually;

TEST(KernelThread, RunsTheBodyOnANewThreadWhoseIdIsKnownAtStart) {
    std::atomic<pf::ThreadId> seen{0};
    auto release = pf::Event::Create(true);
    pf::Thread t;
    ASSERT_TRUE(t.Start([&] {
        seen = static_cast<pf::ThreadId>(gettid());
        release->Wait(pf::kWaitForever);
    }));
    EXPECT_NE(t.Id(), 0u);
    EXPECT_NE(t.Id(), pf::CurrentThreadId());
    EXPECT_TRUE(pf::IsThreadAlive(t.Id()));
    // The body is still held by release here, so this join can only run out of time. A join that
    // timed out leaves the handle joinable for the one below.
    EXPECT_FALSE(t.Join(20));
    EXPECT_FALSE(t.HasEnded());
    release->Set();
    EXPECT_TRUE(t.Join(pf::kWaitForever));
    EXPECT_EQ(seen, t.Id());
    EXPECT_TRUE(t.HasEnded());
    EXPECT_FALSE(t.Joinable());
    EXPECT_TRUE(t.Join(0));  // still ended
    EXPECT_FALSE(t.Start([] {}));  // one start per handle
}

TEST(KernelThread, ADetachedThreadRunsOnAfterItsHandleIsGone) {
    auto release = pf::Event::Create(true);
    auto done = pf::Event::Create(true);
    pf::ThreadId id = 0;
    {
        pf::Thread t;
        // The events are captured by value: the detached thread may still be inside done->Set()
        // when the test returns, and its own references keep them alive.
        ASSERT_TRUE(t.Start([release, done] {
            release->Wait(pf::kWaitForever);
            done->Set();
        }));
        id = t.Id();
        t.Detach();
        EXPECT_FALSE(t.Joinable());
    }
    release->Set();
    EXPECT_EQ(done->Wait(10000), pf::WaitStatus::Signalled);
    // done is set before the body returns, so the id may outlive that signal briefly.
    EXPECT_TRUE(Eventually([&] { return !pf::IsThreadAlive(id); }));
}

TEST(KernelThread, AHandleDestroyedWhileItsThreadRunsLetsItGo) {
    auto release = pf::Event::Create(true);
    auto done = pf::Event::Create(true);
    {
        pf::Thread t;
        ASSERT_TRUE(t.Start([release, done] {
            release->Wait(pf::kWaitForever);
            done->Set();
        }));
    }
    release->Set();
    EXPECT_EQ(done->Wait(10000), pf::WaitStatus::Signalled);
}

TEST(KernelThread, AThreadNeverWaitsForItself) {
    std::atomic<int> outcome{-1};
    pf::Thread t;
    ASSERT_TRUE(t.Start([&] {
        // The body can run before Start has stored the id in t, so it waits for the id first. The
        // join then has to return false at once instead of blocking on itself; -1 would mean the
        // body never got this far.
        Eventually([&] { return t.Id() != 0; });
        outcome = t.Join(pf::kWaitForever) ? 1 : 0;
    }));
    ASSERT_TRUE(t.Join(10000));
    EXPECT_EQ(outcome, 0);
}

TEST(KernelThread, FailedStartReportsTheSystemError) {
    pf::FailThreadStartsForTest(1, EAGAIN);
    pf::Thread t;
    int error = 0;
    bool ran = false;
    EXPECT_FALSE(t.Start([&] { ran = true; }, &error));
    EXPECT_EQ(error, EAGAIN);
    EXPECT_FALSE(t.Started());
    EXPECT_EQ(t.Id(), 0u);
    EXPECT_FALSE(t.Join(0));
    pf::Thread next;  // only the one start failed
    EXPECT_TRUE(next.Start([] {}));
    EXPECT_TRUE(next.Join(pf::kWaitForever));
    EXPECT_FALSE(ran);
}

TEST(KernelThread, IdsOfEndedThreadsAreNoLongerAlive) {
    EXPECT_TRUE(pf::IsThreadAlive(pf::CurrentThreadId()));
    EXPECT_FALSE(pf::IsThreadAlive(0));
    pf::Thread t;
    ASSERT_TRUE(t.Start([] {}));
    const pf::ThreadId id = t.Id();
    ASSERT_TRUE(t.Join(pf::kWaitForever));
    // The kernel may still know it for a moment after the join.
    EXPECT_TRUE(Eventually([&] { return !pf::IsThreadAlive(id); }));
}

}  // namespace
