/*
 * Checks that OxaPumpMessages runs one waiting task when given 0 and empties the queue when given
 * 1, whichever thread posted the tasks, and that a pump hook fires only while it is set.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "oxaPlatform.h"
#include "platform/messages/message_queue.h"

namespace {

TEST(OxaPumpMessages, OneMessageOrAllOfThem) {
    const pf::ThreadId self = pf::CurrentThreadId();
    int ran = 0;
    OxaPumpMessages(1);  // returns at once when none waits
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pf::PostThreadTask(self, [&] { ++ran; }));
    OxaPumpMessages(0);
    EXPECT_EQ(ran, 1);
    OxaPumpMessages(1);
    EXPECT_EQ(ran, 3);
    EXPECT_FALSE(pf::HasThreadMessages());
}

TEST(OxaPumpMessages, RunsMessagesPostedByOtherThreadsAndTheHook) {
    const pf::ThreadId self = pf::CurrentThreadId();
    std::atomic<int> ran{0};
    int hookCalls = 0;
    pf::SetPumpHook(self, [&] { ++hookCalls; });
    std::thread poster([&] {
        for (int i = 0; i < 5; ++i) pf::PostThreadTask(self, [&] { ++ran; });
    });
    // Joining first ends the posting before the pump starts, so the count of 5 is exact.
    poster.join();
    OxaPumpMessages(1);
    pf::SetPumpHook(self, nullptr);
    EXPECT_EQ(ran, 5);
    EXPECT_EQ(hookCalls, 1);
    OxaPumpMessages(1);
    EXPECT_EQ(hookCalls, 1);
}

}  // namespace
