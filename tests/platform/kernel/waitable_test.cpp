/*
 * Checks events, semaphores and waits on several objects at once, first by single calls with a
 * limit of 0 ms and then with real threads. Threaded tests poll WaiterCount before they signal,
 * because a signal sent too early would test a different case: a pulse would be lost, and a set
 * would be found already there. They then compare how many waits succeeded with the state left in
 * the objects, so a signal that was lost or taken twice shows up. Waiter counts that must drop
 * back to 0 show that a finished wait leaves no entry behind.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/waitable.h"
#include "tests/platform/kernel/wait_helpers.h"

namespace {

using kerneltest::Eventually;
using kerneltest::MsSince;
using pf::Event;
using pf::Semaphore;
using pf::WaitStatus;

// Runs a script of operations on one event: S set, R reset, P pulse, w a wait of 0 ms whose
// outcome is written as y (signalled) or n (timed out).
std::string Script(const std::shared_ptr<Event>& e, const std::string& ops) {
    std::string out;
    // Only w adds to the result, so the expected text has one letter for each w. "Sww" on an
    // automatic-reset event gives "yn": the first wait takes the signal and the second finds the
    // event clear.
    for (char op : ops) {
        switch (op) {
            case 'S': e->Set(); break;
            case 'R': e->Reset(); break;
            case 'P': e->Pulse(); break;
            case 'w': out += e->Wait(0) == WaitStatus::Signalled ? 'y' : 'n'; break;
        }
    }
    return out;
}

TEST(KernelEvent, StatesByScript) {
    struct Case {
        bool manual;
        bool initial;
        const char* ops;
        const char* expected;
    } cases[] = {
        {false, false, "w", "n"},
        {false, true, "ww", "yn"},      // an automatic-reset event is taken by one wait
        {false, false, "Sww", "yn"},
        {false, false, "SSww", "yn"},   // setting twice is still one signal
        {false, false, "SRw", "n"},
        {false, false, "Pw", "n"},      // a pulse nobody waits for is lost
        {true, false, "Swww", "yyy"},   // a manual-reset event stays set
        {true, true, "wRw", "yn"},
        {true, false, "SPw", "n"},      // a pulse leaves the event clear
        {true, false, "Pw", "n"},
    };
    for (const auto& c : cases) {
        // Each case gets an event of its own, so no state carries over from the script before.
        auto e = Event::Create(c.manual, c.initial);
        ASSERT_TRUE(e);
        EXPECT_EQ(Script(e, c.ops), c.expected) << "manual " << c.manual << " initial " << c.initial
                                                << " ops " << c.ops;
    }
}

// Starts `count` threads that wait on the event without limit, once it is sure they all wait.
struct Waiters {
    std::atomic<int> released{0};
    std::vector<std::thread> threads;

    // The threads hold this and count into released, so the object has to stay in place until Join
    // has returned.
    Waiters(const std::shared_ptr<Event>& e, int count) {
        for (int i = 0; i < count; ++i)
            threads.emplace_back([this, e] {
                if (e->Wait(pf::kWaitForever) == WaitStatus::Signalled) ++released;
            });
        EXPECT_TRUE(Eventually([&] { return e->WaiterCount() == static_cast<std::size_t>(count); }));
    }
    // Has to be called before the object goes out of scope, since destroying a std::thread that is
    // still joinable ends the program. It returns only once every waiter has been released, so the
    // caller must have sent enough signals first.
    void Join() {
        for (auto& t : threads) t.join();
    }
};

TEST(KernelEvent, PulseReleasesAllWaitersOfAManualEventAndOneOfAnAutomaticEvent) {
    {
        auto e = Event::Create(true);
        Waiters w(e, 3);
        e->Pulse();
        w.Join();
        EXPECT_EQ(w.released, 3);
        EXPECT_FALSE(e->IsSet());
    }
    {
        auto e = Event::Create(false);
        Waiters w(e, 3);
        e->Pulse();
        // Polled, because the waiter counts itself only after its wait has returned. The two
        // others must still be waiting, which the next line checks.
        EXPECT_TRUE(Eventually([&] { return w.released == 1; }));
        EXPECT_EQ(e->WaiterCount(), 2u);
        EXPECT_FALSE(e->IsSet());
        // Two sets in a row have to release two waiters. With nobody waiting they would merge into
        // one signal, as "SSww" shows above, and the join would then hang on the last thread.
        e->Set();
        e->Set();
        w.Join();
        EXPECT_EQ(w.released, 3);
    }
}

TEST(KernelEvent, SetOfAnAutomaticEventReleasesExactlyOneWaiter) {
    auto e = Event::Create(false);
    Waiters w(e, 2);
    e->Set();
    // Joining is not possible yet, as one of the two threads is still waiting; the second set
    // below lets it go.
    EXPECT_TRUE(Eventually([&] { return w.released == 1; }));
    EXPECT_FALSE(e->IsSet());  // taken by the released waiter
    e->Set();
    w.Join();
    EXPECT_EQ(w.released, 2);
}

TEST(KernelEvent, TimedWaitRunsItsTimeAndASetEndsItEarly) {
    auto e = Event::Create(false);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(e->Wait(30), WaitStatus::TimedOut);
    EXPECT_GE(MsSince(start), 30);

    std::thread setter([&] {
        // Setting only once the wait is registered makes sure that the set ends a wait in
        // progress, not one that finds the event already set.
        Eventually([&] { return e->WaiterCount() == 1; });
        e->Set();
    });
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(e->Wait(60000), WaitStatus::Signalled);
    // Half of the 60 s limit: far above any normal wake-up delay, yet clearly short of a wait that
    // ran its full time.
    EXPECT_LT(MsSince(start), 30000);
    setter.join();
    EXPECT_EQ(e->WaiterCount(), 0u);
}

TEST(KernelSemaphore, CountsAndMaximum) {
    // The maximum must be above 0 and the initial count must lie between 0 and the maximum;
    // otherwise no semaphore is made.
    EXPECT_FALSE(Semaphore::Create(0, 0));
    EXPECT_FALSE(Semaphore::Create(-1, 10));
    EXPECT_FALSE(Semaphore::Create(11, 10));

    auto s = Semaphore::Create(1, 10);
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->Release(0));
    EXPECT_FALSE(s->Release(10));  // 1 + 10 passes the maximum
    EXPECT_EQ(s->Count(), 1);
    std::int32_t previous = -1;
    // 1 + 9 reaches the maximum of 10 exactly, which is still allowed. previous receives the count
    // from before the release.
    EXPECT_TRUE(s->Release(9, &previous));
    EXPECT_EQ(previous, 1);
    EXPECT_EQ(s->Count(), 10);
    EXPECT_FALSE(s->Release(1));
    EXPECT_EQ(s->Count(), 10);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(s->Wait(0), WaitStatus::Signalled) << i;
    EXPECT_EQ(s->Wait(0), WaitStatus::TimedOut);
    EXPECT_EQ(s->Count(), 0);
}

TEST(KernelSemaphore, ReleaseWakesOneWaiterPerCount) {
    auto s = Semaphore::Create(0, 10);
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&] {
            if (s->Wait(pf::kWaitForever) == WaitStatus::Signalled) ++taken;
        });
    // All three must be waiting before the release, so that the two counts go to waiting threads
    // and the third thread stays blocked.
    ASSERT_TRUE(Eventually([&] { return s->WaiterCount() == 3; }));
    EXPECT_TRUE(s->Release(2));
    EXPECT_TRUE(Eventually([&] { return taken == 2; }));
    // Both counts went to the woken threads, so none is left for the third until the next release.
    EXPECT_EQ(s->Count(), 0);
    EXPECT_TRUE(s->Release(1));
    for (auto& t : threads) t.join();
    EXPECT_EQ(taken, 3);
}

TEST(KernelMultiWait, RefusedArguments) {
    auto a = Event::Create(true, true);
    // One entry more than the limit. The same event fills every slot, as only the number of
    // entries matters here, and being manual-reset and set it would satisfy any wait that was not
    // refused.
    std::vector<pf::Waitable*> many(pf::kMaxWaitObjects + 1, a.get());
    pf::Waitable* withNull[] = {a.get(), nullptr};
    pf::Waitable* twice[] = {a.get(), a.get()};
    EXPECT_EQ(pf::WaitForObjects(many.data(), 0, false, 0).status, WaitStatus::Failed);
    EXPECT_EQ(pf::WaitForObjects(nullptr, 1, false, 0).status, WaitStatus::Failed);
    EXPECT_EQ(pf::WaitForObjects(many.data(), many.size(), false, 0).status, WaitStatus::Failed);
    EXPECT_EQ(pf::WaitForObjects(withNull, 2, false, 0).status, WaitStatus::Failed);
    // A repeated object is refused only in a wait for all; the same array passes below in a wait
    // for any.
    EXPECT_EQ(pf::WaitForObjects(twice, 2, true, 0).status, WaitStatus::Failed);
    // Listed twice in a wait for any, an object is simply found first where it first appears.
    const auto r = pf::WaitForObjects(twice, 2, false, 0);
    EXPECT_EQ(r.status, WaitStatus::Signalled);
    EXPECT_EQ(r.index, 0u);
    // 64 objects are accepted.
    const auto full = pf::WaitForObjects(many.data(), pf::kMaxWaitObjects, false, 0);
    EXPECT_EQ(full.status, WaitStatus::Signalled);
}

TEST(KernelMultiWait, WaitForAnyTakesOnlyTheFirstSignalledObject) {
    auto a = Event::Create(false);
    auto b = Event::Create(false, true);
    auto c = Event::Create(false, true);
    auto s = Semaphore::Create(2, 2);
    pf::Waitable* objects[] = {a.get(), b.get(), c.get(), s.get()};

    // a is clear, so b at index 1 is the first that can be taken. c and s are signalled too but
    // have to stay untouched.
    auto r = pf::WaitForObjects(objects, 4, false, 0);
    EXPECT_EQ(r.status, WaitStatus::Signalled);
    EXPECT_EQ(r.index, 1u);
    EXPECT_FALSE(b->IsSet());
    EXPECT_TRUE(c->IsSet());
    EXPECT_EQ(s->Count(), 2);

    // Each wait used up what it took, so the same call moves on: c at index 2, then s at index 3,
    // whose count falls from 2 to 1.
    r = pf::WaitForObjects(objects, 4, false, 0);
    EXPECT_EQ(r.index, 2u);
    r = pf::WaitForObjects(objects, 4, false, 0);
    EXPECT_EQ(r.index, 3u);
    EXPECT_EQ(s->Count(), 1);
}

TEST(KernelMultiWait, WaitForAnyWokenByTheLastObject) {
    std::vector<std::shared_ptr<Event>> events;
    std::vector<pf::Waitable*> objects;
    for (std::size_t i = 0; i < pf::kMaxWaitObjects; ++i) {
        events.push_back(Event::Create(false));
        objects.push_back(events.back().get());
    }
    std::thread setter([&] {
        // The wait registers with the objects it was given, so one waiter on the last event shows
        // that the wait has reached the end of the list.
        Eventually([&] { return events.back()->WaiterCount() == 1; });
        events.back()->Set();
    });
    const auto r = pf::WaitForObjects(objects.data(), objects.size(), false, pf::kWaitForever);
    setter.join();
    EXPECT_EQ(r.status, WaitStatus::Signalled);
    EXPECT_EQ(r.index, pf::kMaxWaitObjects - 1);
    // The wait must withdraw from the events that never fired as well, not just from the one that
    // woke it.
    for (auto& e : events) EXPECT_EQ(e->WaiterCount(), 0u);
}

TEST(KernelMultiWait, WaitForAllTakesEverythingAtOnceOrNothing) {
    auto a = Event::Create(false, true);
    auto b = Event::Create(false);
    auto m = Event::Create(true, true);
    auto s = Semaphore::Create(1, 5);
    pf::Waitable* objects[] = {a.get(), b.get(), m.get(), s.get()};

    // b is missing: the time passes and nothing is taken.
    EXPECT_EQ(pf::WaitForObjects(objects, 4, true, 20).status, WaitStatus::TimedOut);
    // a and s were ready all along, but a wait for all that times out must leave them as they
    // were.
    EXPECT_TRUE(a->IsSet());
    EXPECT_EQ(s->Count(), 1);
    EXPECT_EQ(a->WaiterCount(), 0u);

    std::thread setter([&] {
        // The timed-out wait has already withdrawn, so a waiter on b can only be the second wait
        // below.
        Eventually([&] { return b->WaiterCount() == 1; });
        b->Set();
    });
    const auto r = pf::WaitForObjects(objects, 4, true, pf::kWaitForever);
    setter.join();
    EXPECT_EQ(r.status, WaitStatus::Signalled);
    // A completed wait for all has no single object to report and gives index 0.
    EXPECT_EQ(r.index, 0u);
    EXPECT_FALSE(a->IsSet());
    EXPECT_FALSE(b->IsSet());
    EXPECT_TRUE(m->IsSet());  // manual reset: waits do not clear it
    EXPECT_EQ(s->Count(), 0);
}

TEST(KernelMultiWait, APulseCannotCompleteAWaitForAllWhoseOtherObjectsAreClear) {
    auto a = Event::Create(true);
    auto b = Event::Create(false);
    pf::Waitable* objects[] = {a.get(), b.get()};
    std::atomic<int> outcome{-1};
    // b is never set, so the limit of 300 ms is what lets this thread end.
    std::thread waiter([&] { outcome = static_cast<int>(pf::WaitForObjects(objects, 2, true, 300).status); });
    // A pulse reaches only those who already wait, so the waiter must be registered on a before it
    // is sent.
    ASSERT_TRUE(Eventually([&] { return a->WaiterCount() == 1; }));
    a->Pulse();
    waiter.join();
    EXPECT_EQ(outcome, static_cast<int>(WaitStatus::TimedOut));
}

// Every count released is either taken by a successful wait or still there at the end: a wait
// for all that took one semaphore and then gave up would lose a count.
TEST(KernelMultiWait, StressWaitForAllNeverTakesPartly) {
    auto a = Semaphore::Create(0, 1000000);
    auto b = Semaphore::Create(0, 1000000);
    pf::Waitable* both[] = {a.get(), b.get()};
    pf::Waitable* onlyA[] = {a.get()};
    pf::Waitable* onlyB[] = {b.get()};
    constexpr int kReleases = 2000;
    std::atomic<bool> stop{false};
    std::atomic<int> takenA{0}, takenB{0};

    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&] {
            // The 1 ms limit makes waits give up often while only one of the semaphores has a
            // count, which is the case under test. It also lets the loop notice stop soon.
            while (!stop)
                if (pf::WaitForObjects(both, 2, true, 1).status == WaitStatus::Signalled) {
                    ++takenA;
                    ++takenB;
                }
        });
    // This thread and the next compete for single counts, so a count that a wait for both has seen
    // may be gone before it can take the pair.
    threads.emplace_back([&] {
        while (!stop)
            if (pf::WaitForObjects(onlyA, 1, false, 1).status == WaitStatus::Signalled) ++takenA;
    });
    threads.emplace_back([&] {
        while (!stop)
            if (pf::WaitForObjects(onlyB, 1, true, 1).status == WaitStatus::Signalled) ++takenB;
    });
    std::thread releaser([&] {
        for (int i = 0; i < kReleases; ++i) {
            a->Release(1);
            // b misses every third release, so a often has counts while b has none.
            if (i % 3 != 0) b->Release(1);
        }
    });
    releaser.join();
    stop = true;
    for (auto& t : threads) t.join();

    // i runs from 0 to 1999, and (2000 + 2) / 3 = 667 of these values divide by 3, the 0 included.
    // That leaves 1333 releases of b.
    const int releasedB = kReleases - (kReleases + 2) / 3;
    // The threads have been joined, so the tallies and the remaining counts no longer change and
    // can be added up.
    EXPECT_EQ(takenA + a->Count(), kReleases);
    EXPECT_EQ(takenB + b->Count(), releasedB);
    EXPECT_EQ(a->WaiterCount(), 0u);
    EXPECT_EQ(b->WaiterCount(), 0u);
}

}  // namespace
