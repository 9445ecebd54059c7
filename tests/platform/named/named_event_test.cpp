/*
 * Exercises named events across a fork and across threads: who can open a name, how a set event
 * behaves under manual and automatic reset, and when the name disappears. One handle creates the
 * event, others open it by name, and Set through one of them wakes a Wait on another. The event
 * exists while a handle is held, so the order in which handles are dropped matters.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "platform/named/named_event.h"

namespace {

TEST(NamedEvent, OpenOnlyWhileHeldAndSharedAcrossProcesses) {
    EXPECT_FALSE(pf::NamedEvent::OpenExisting("NobodyHoldsThis"));
    EXPECT_FALSE(pf::NamedEvent::CreateOrOpen("bad/name", true, false));
    bool existed = true;
    auto event = pf::NamedEvent::CreateOrOpen("Local\\TestDone", true, false, &existed);
    ASSERT_TRUE(event);
    EXPECT_FALSE(existed);
    EXPECT_EQ(event->Wait(0), pf::WaitStatus::TimedOut);
    // The child opens the event by name instead of using its inherited copy, so the wake-up in the
    // parent goes through the name lookup. Its exit code tells whether that open worked.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto mine = pf::NamedEvent::OpenExisting("Local\\TestDone");
        if (!mine || !mine->IsManualReset()) _exit(1);
        mine->Set();
        _exit(0);
    }
    EXPECT_EQ(event->Wait(pf::kWaitForever), pf::WaitStatus::Signalled);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(event->IsSet()) << "manual reset: stays set";
    event->Reset();
    EXPECT_FALSE(event->IsSet());
    // The child has been reaped by now, so this is the last handle and the name must go with it.
    event.reset();
    EXPECT_FALSE(pf::NamedEvent::OpenExisting("Local\\TestDone")) << "gone with its last holder";
}

TEST(NamedEvent, AutomaticResetReleasesOneWaiter) {
    auto event = pf::NamedEvent::CreateOrOpen("AutoEvent", false, false);
    ASSERT_TRUE(event);
    auto second = pf::NamedEvent::OpenExisting("AutoEvent");
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->IsManualReset());
    // It does not matter whether the waiter blocks before or after Set: an automatic event stays
    // set until one wait takes it.
    std::thread waiter([&] { EXPECT_EQ(second->Wait(pf::kWaitForever), pf::WaitStatus::Signalled); });
    event->Set();
    waiter.join();
    EXPECT_FALSE(event->IsSet()) << "the wait took it";
    EXPECT_EQ(event->Wait(20), pf::WaitStatus::TimedOut);
}

}  // namespace
