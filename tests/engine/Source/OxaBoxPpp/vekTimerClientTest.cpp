// The PPP layer's periodic timers: each expiry reaches the client whose timer it is, stopping
// gives back the timer's data and ends its callbacks, also from inside a callback.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "OxaBoxPpp/vekTimerClient.h"
#include "tests/engine/Source/OxaBoxPpp/pppServiceTestSupport.h"
#include "tests/support/log_capture.h"

namespace {

// Tests timers through a subclass whose TimerExpired records the data of each call under m_lock
// and, by flags set before the timer starts, stops its own timer or holds the callback open. Where
// a test declares a ManualTimerClock, expiries come out of its Advance calls and can be counted
// exactly. The blocking test does without one: it meets the running callback through WaitEntered
// and lets it go with Release.
class Client : public CVekTimerClient {
public:
    void TimerExpired(VekTimerRecord* record, void* data) override {
        std::unique_lock<std::mutex> lock(m_lock);
        expiries.push_back(data);
        if (stopFromCallback) stopped = StopTimer(record);
        if (block) {
            entered = true;
            m_changed.notify_all();
            // The wait gives m_lock up, so Release can take it. finished is set only once the
            // callback has been let go, which is what the test of a stop from another thread looks
            // for.
            m_changed.wait(lock, [&] { return !block; });
            finished = true;
        }
    }
    std::vector<void*> Expiries() {
        std::lock_guard<std::mutex> lock(m_lock);
        return expiries;
    }
    void WaitEntered() {
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait(lock, [&] { return entered; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(m_lock);
        block = false;
        m_changed.notify_all();
    }

    bool stopFromCallback = false;
    bool block = false;
    bool entered = false;
    std::atomic<bool> finished{false};
    void* stopped = nullptr;

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<void*> expiries;
};

TEST(VekTimerClient, EveryExpiryReachesItsOwnClient) {
    ppptest::ManualTimerClock clock;
    Client a, b;
    int dataA = 0, dataB = 0;
    VekTimerRecord* ra = a.StartTimer(3000, &dataA, 1000);
    VekTimerRecord* rb = b.StartTimer(2000, &dataB, 1000);
    ASSERT_TRUE(ra && rb);
    EXPECT_EQ(CVekTimerClient::GetTimerData(ra), &dataA);
    // A period of 3000 falls due at 3000 and 6000, one of 2000 at 2000, 4000 and 6000: two
    // expiries for a, three for b.
    clock.Advance(6000);
    EXPECT_EQ(a.Expiries(), (std::vector<void*>{&dataA, &dataA}));
    EXPECT_EQ(b.Expiries(), (std::vector<void*>{&dataB, &dataB, &dataB}));
    EXPECT_EQ(a.StopTimer(ra), &dataA);
    clock.Advance(6000);
    EXPECT_EQ(a.Expiries().size(), 2u) << "no expiry after the stop";
    EXPECT_EQ(CVekTimerClient::FindTimerFromTimerHandle(ra ? 0 : 1), nullptr);
    EXPECT_EQ(b.StopTimer(rb), &dataB);
    EXPECT_EQ(a.GetTimerCount() + b.GetTimerCount(), 0u);
}

TEST(VekTimerClient, StoppingARecordOfAnotherClientIsReported) {
    ppptest::ManualTimerClock clock;
    Client a, b;
    int data = 0;
    VekTimerRecord* record = a.StartTimer(1000, &data, 1000);
    mivtest::LogCapture log;
    void* stopped = b.StopTimer(record);
    EXPECT_NE(log.Stdout().find("IMPLEMENTATION ERROR"), std::string::npos);
    EXPECT_EQ(stopped, nullptr);
    // The refused stop must leave the timer with its owner, so a still gets its data back.
    EXPECT_EQ(a.StopTimer(record), &data);
}

TEST(VekTimerClient, AClientMayStopItsTimerFromTheExpiry) {
    ppptest::ManualTimerClock clock;
    Client a;
    int data = 0;
    a.stopFromCallback = true;
    a.StartTimer(1000, &data, 1000);
    // Time enough for five periods of 1000; a single expiry shows that the stop took hold inside
    // the first.
    clock.Advance(5000);
    EXPECT_EQ(a.Expiries().size(), 1u);
    EXPECT_EQ(a.stopped, &data);
    EXPECT_EQ(a.GetTimerCount(), 0u);
}

// Stopping from another thread while the expiry runs waits until it is over.
TEST(VekTimerClient, StoppingDuringAnExpiryWaitsForIt) {
    Client a;
    int data = 0;
    a.block = true;
    VekTimerRecord* record = a.StartTimer(5, &data, 1);
    a.WaitEntered();
    std::atomic<bool> done{false};
    std::thread stopper([&] {
        EXPECT_EQ(a.StopTimer(record), &data);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // done turns true only after StopTimer returns, which must not happen while the callback is
    // held.
    EXPECT_FALSE(done.load());
    a.Release();
    stopper.join();
    EXPECT_TRUE(a.finished.load());
}

// A client that goes while its timer runs stops it first.
TEST(VekTimerClient, ADestroyedClientLeavesNoTimerBehind) {
    ppptest::ManualTimerClock clock;
    const std::uint32_t before = pf::MmTimerCount();
    {
        Client a;
        int data = 0;
        a.StartTimer(1000, &data, 1000);
        EXPECT_EQ(pf::MmTimerCount(), before + 1);
    }
    EXPECT_EQ(pf::MmTimerCount(), before);
    // A timer left behind would now call into a client that no longer exists.
    clock.Advance(5000);
}

}  // namespace
