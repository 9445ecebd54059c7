// Traffic through stacks of DARE boxes: allocation-free steady state, order in asynchronous
// mode, and opening and closing while data flows. Synchronous frames are processed on the
// thread that hands them in: every operator new and every allocation of the engine's heap that
// this thread makes is counted while frames flow. (The boxes' idle worker threads make their
// first waits whenever the system runs them; that is no cost of a frame.)
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "OxaBoxDARE/oxaBoxDARE.h"
#include "dareTestBoxes.h"
#include "oxaConduit.h"
#include "oxaMemoryBlock.h"
#include "tests/support/log_capture.h"

// The sanitizers bring operator new of their own; under them nothing is counted.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MIV_COUNT_ALLOCATIONS 0
#else
#define MIV_COUNT_ALLOCATIONS 1
#endif

namespace {
// Thread-local, so allocations by the boxes' worker threads are left out of the count.
thread_local bool t_counting = false;
std::atomic<long> g_allocations{0};

// Runs inside operator new and so must not allocate itself. Relaxed order is enough, as the
// counter guards no other data.
void Count() {
    if (t_counting) g_allocations.fetch_add(1, std::memory_order_relaxed);
}

// Calls malloc directly: going through operator new would count one engine allocation twice.
void* CountingHeap(std::size_t bytes) {
    Count();
    return std::malloc(bytes);
}
}  // namespace

#if MIV_COUNT_ALLOCATIONS
namespace {
// malloc(0) may return null, while operator new has to return a non-null pointer for zero bytes,
// so size 0 becomes 1.
[[gnu::noinline]] void* Take(std::size_t size) { return std::malloc(size ? size : 1); }
[[gnu::noinline]] void Give(void* p) { std::free(p); }
}  // namespace

// Replaces the global operator for the whole test program, not for this suite alone. The request
// is counted before the memory is taken, so a failing one counts too.
void* operator new(std::size_t size) {
    Count();
    if (void* p = Take(size)) return p;
    throw std::bad_alloc();
}
// Forwards to the single-object form, which does the counting; a Count here would make it two for
// one request.
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    Count();
    return Take(size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }
// Memory from the operators above comes from malloc, so each form of delete has to end in free.
// Releases are not counted.
void operator delete(void* p) noexcept { Give(p); }
void operator delete[](void* p) noexcept { Give(p); }
void operator delete(void* p, std::size_t) noexcept { Give(p); }
void operator delete[](void* p, std::size_t) noexcept { Give(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Give(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Give(p); }
#endif

namespace {

using daretest::PutNumber;
using daretest::UserBox;
using daretest::WireBox;
using mivtest::DebugKey;

constexpr std::uint32_t kFrameBytes = 1500;

#if MIV_COUNT_ALLOCATIONS
constexpr std::uint32_t kSteadyFrames = 1000000;
#else
constexpr std::uint32_t kSteadyFrames = 20000;  // the sanitizers are slow; nothing is counted there
#endif

// wire, `count` DARE boxes, user
struct Stack {
    // Boxes are added from the bottom up: the wire first, the user last. The asynchronous modes
    // are set before a box joins the conduit, and so before a test opens it.
    explicit Stack(int count, bool asyncRx = false, bool asyncTx = false) {
        conduit.AddBox(wire);
        for (int i = 0; i < count; ++i) {
            auto* box = new OXABoxDARE(nullptr);
            box->SetProperty(OXAProperty_DAREUseAsyncRX, static_cast<OxaInt>(asyncRx));
            box->SetProperty(OXAProperty_DAREUseAsyncTX, static_cast<OxaInt>(asyncTx));
            conduit.AddBox(box);
            boxes.push_back(box);
        }
        conduit.AddBox(user);
    }
    OXAConduit conduit{nullptr};
    WireBox* wire = new WireBox;
    std::vector<OXABoxDARE*> boxes;
    UserBox* user = new UserBox;
};

// Sends numbered frames up and down through three boxes. The first 100 each way may allocate
// whatever the stack keeps for reuse; from frame 101 on, the test thread must not allocate at all.
TEST(DAREStack, ThreeSynchronousBoxesPassFramesWithoutAllocating) {
    DebugKey key(false);  // lines that are not written cost nothing
    // Installed before the stack is built and put back after the inner scope has destroyed it, so
    // one allocator serves the stack for its whole life.
    OXAHeapAllocator previous = OxaSetHeapAllocator(&CountingHeap);
    {
        Stack s(3);
        ASSERT_EQ(s.conduit.Open(), OXAResult_NoError);
        std::vector<std::uint8_t> up(kFrameBytes, 0x5A);
        std::vector<std::uint8_t> down(kFrameBytes, 0xA5);
        constexpr std::uint32_t kWarmUp = 100;
        for (std::uint32_t n = 1; n <= kWarmUp + kSteadyFrames; ++n) {
            // The counter is cleared before counting starts, so nothing from the setup or the
            // warm-up is left in it.
            if (n == kWarmUp + 1) {
                g_allocations = 0;
                t_counting = true;
            }
            PutNumber(up.data(), n);
            PutNumber(down.data(), n);
            // A failure leaves the loop instead of the test, so counting is switched off and the
            // allocator restored; the frame counts below then fail.
            if (s.wire->Inject(up.data(), kFrameBytes) != OXAResult_StopNotification) break;
            if (s.conduit.Write(down.data(), kFrameBytes) != OXAResult_NoError) break;
        }
        // Counting ends before the checks, whose own allocations must not be charged to the
        // frames.
        t_counting = false;
        // No wait is needed, because synchronous frames have arrived when Inject and Write return.
        // With counting built in, 100 + 1000000 frames are expected each way.
        EXPECT_EQ(s.user->received.Count(), kWarmUp + kSteadyFrames);
        EXPECT_EQ(s.wire->written.Count(), kWarmUp + kSteadyFrames);
        EXPECT_EQ(s.user->received.OutOfOrder(), 0u);
        EXPECT_EQ(s.wire->written.OutOfOrder(), 0u);
        EXPECT_EQ(s.user->received.Bytes(), std::uint64_t(kWarmUp + kSteadyFrames) * kFrameBytes);
#if MIV_COUNT_ALLOCATIONS
        EXPECT_EQ(g_allocations.load(), 0);
#endif
        s.conduit.Close();
    }
    OxaSetHeapAllocator(previous);
}

TEST(DAREStack, AsynchronousBoxesKeepTheOrderOfTheFrames) {
    DebugKey key(false);
    constexpr std::uint32_t kFrames = 100000;
    Stack s(1, true, true);
    ASSERT_EQ(s.conduit.Open(), OXAResult_NoError);
    std::vector<std::uint8_t> up(64, 1);
    std::vector<std::uint8_t> down(64, 2);
    // One thread writes down while the test thread injects up, each with its own buffer, so both
    // directions run at once without sharing a frame.
    std::thread writer([&] {
        for (std::uint32_t n = 1; n <= kFrames; ++n) {
            PutNumber(down.data(), n);
            if (s.conduit.Write(down.data(), static_cast<std::uint32_t>(down.size())) != OXAResult_NoError) break;
        }
    });
    for (std::uint32_t n = 1; n <= kFrames; ++n) {
        PutNumber(up.data(), n);
        if (s.wire->Inject(up.data(), static_cast<std::uint32_t>(up.size())) != OXAResult_StopNotification) break;
    }
    // The join comes before the ASSERTs: leaving the test with a joinable std::thread would end
    // the program.
    writer.join();
    // The asynchronous boxes may still hold frames after the last Inject and Write have returned,
    // so the counts are read only after this wait.
    ASSERT_TRUE(s.user->received.WaitFor(kFrames));
    ASSERT_TRUE(s.wire->written.WaitFor(kFrames));
    EXPECT_EQ(s.user->received.Count(), kFrames);
    EXPECT_EQ(s.user->received.OutOfOrder(), 0u);
    EXPECT_EQ(s.user->received.Last(), kFrames);
    EXPECT_EQ(s.wire->written.Count(), kFrames);
    EXPECT_EQ(s.wire->written.OutOfOrder(), 0u);
    s.conduit.Close();
}

// Two boxes, the lower one asynchronous both ways, the upper one synchronous. Each cycle opens,
// checks that nothing is lost after the re-open, then closes while both directions flood.
TEST(DAREStack, OpenTrafficCloseCycles) {
    DebugKey key(false);
    constexpr int kCycles = 200;
    constexpr std::uint32_t kCounted = 20;
    Stack s(0);
    auto* lower = new OXABoxDARE(nullptr);
    auto* upper = new OXABoxDARE(nullptr);
    {
        // The stack is wire, lower, upper, user.
        OXAConduit& c = s.conduit;
        // Stack(0) holds wire and user only. The user is taken out and added again last, so that
        // it ends up above the two new boxes.
        c.RemoveBox(s.user);
        lower->SetProperty(OXAProperty_DAREUseAsyncRX, static_cast<OxaInt>(1));
        lower->SetProperty(OXAProperty_DAREUseAsyncTX, static_cast<OxaInt>(1));
        c.AddBox(lower);
        c.AddBox(upper);
        c.AddBox(s.user);
    }
    // Numbering runs on across the cycles, while the records are reset before each Open.
    std::uint32_t upNumber = 0;
    std::uint32_t downNumber = 0;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        SCOPED_TRACE(cycle);
        s.user->received.Reset();
        s.wire->written.Reset();
        ASSERT_EQ(s.conduit.Open(), OXAResult_NoError);

        std::uint8_t frame[32] = {};
        // Here each result is asserted: after a re-open, 20 frames each way must be accepted and
        // arrive before the flood starts.
        for (std::uint32_t i = 0; i < kCounted; ++i) {
            PutNumber(frame, ++upNumber);
            ASSERT_EQ(s.wire->Inject(frame, sizeof frame), OXAResult_StopNotification);
            PutNumber(frame, ++downNumber);
            ASSERT_EQ(s.conduit.Write(frame, sizeof frame), OXAResult_NoError);
        }
        ASSERT_TRUE(s.user->received.WaitFor(kCounted));
        ASSERT_TRUE(s.wire->written.WaitFor(kCounted));

        std::atomic<bool> stop{false};
        std::atomic<std::uint32_t> upFlood{upNumber};
        std::atomic<std::uint32_t> downFlood{downNumber};
        std::thread injector([&] {
            std::uint8_t bytes[32] = {};
            while (!stop.load()) {
                // fetch_add returns the old value, so the flood goes on where the counted frames
                // ended: after number 20 comes 21.
                PutNumber(bytes, upFlood.fetch_add(1) + 1);
                // The result is ignored, since frames also arrive while the stack closes and after
                // it has closed.
                s.wire->Inject(bytes, sizeof bytes);
            }
        });
        std::thread writer([&] {
            std::uint8_t bytes[32] = {};
            while (!stop.load()) {
                PutNumber(bytes, downFlood.fetch_add(1) + 1);
                s.conduit.Write(bytes, sizeof bytes);
            }
        });
        // Close once traffic runs in both directions.
        ASSERT_TRUE(s.user->received.WaitFor(kCounted + 5));
        // 20 counted frames plus 5 can be reached only when flood frames get through, so Close
        // meets running traffic.
        ASSERT_TRUE(s.wire->written.WaitFor(kCounted + 5));
        EXPECT_EQ(s.conduit.Close(), OXAResult_NoError);
        // Set only after Close has returned, so the threads keep sending during the whole close.
        // The joins must follow before the locals they use go away.
        stop = true;
        injector.join();
        writer.join();
        // Takes over the numbers used by the flood, accepted or not, so the next cycle starts
        // above them.
        upNumber = upFlood.load();
        downNumber = downFlood.load();

        EXPECT_EQ(s.user->received.OutOfOrder(), 0u);
        EXPECT_EQ(s.wire->written.OutOfOrder(), 0u);
        EXPECT_EQ(s.conduit.GetState(), OXAObjectState_Closed);
        for (OXABoxDARE* box : {lower, upper}) {
            EXPECT_EQ(box->GetState(), OXAObjectState_Closed);
            // A closed box must also have unbound its worker threads, not just changed its own
            // state.
            EXPECT_EQ(box->GetRxThread()->GetOwner(), nullptr);
            EXPECT_EQ(box->GetTxThread()->GetOwner(), nullptr);
        }
    }
}

}  // namespace
