// Session frames pass through the driver and the session without a heap allocation: every
// operator new of this test program is counted while frames flow.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "PPPoE/PPPoESession.h"
#include "tests/support/pppoe_lab.h"

// The sanitizers bring operator new of their own; under them nothing is counted.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MIV_COUNT_ALLOCATIONS 0
#else
#define MIV_COUNT_ALLOCATIONS 1
#endif

namespace {
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
}  // namespace

#if MIV_COUNT_ALLOCATIONS
namespace {
// Out of line, so that the compiler does not pair our malloc and free with new and delete.
[[gnu::noinline]] void* Take(std::size_t size) { return std::malloc(size ? size : 1); }
[[gnu::noinline]] void Give(void* p) { std::free(p); }
}  // namespace

void* operator new(std::size_t size) {
    if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = Take(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { Give(p); }
void operator delete[](void* p) noexcept { Give(p); }
void operator delete(void* p, std::size_t) noexcept { Give(p); }
void operator delete[](void* p, std::size_t) noexcept { Give(p); }
#endif

namespace {

struct Echoes {
    std::atomic<int> count{0};
    OXAEvent arrived{false};
};

void OnFrame(int kind, const void*, int, void* user) {
    if (kind != PPPoEDataKind_Payload) return;
    auto* echoes = static_cast<Echoes*>(user);
    echoes->count.fetch_add(1);
    echoes->arrived.Set();
}

// What one hand-over between two threads through framework events costs.
long AllocationsOfEventHandOvers(int rounds) {
    OXAEvent ping(false), pong(false);
    constexpr int kWarmUp = 10;  // first waits make their waiter lists
    std::thread other([&] {
        for (int i = 0; i < kWarmUp + rounds; ++i) {
            ping.Wait();
            pong.Set();
        }
    });
    for (int i = 0; i < kWarmUp + rounds; ++i) {
        if (i == kWarmUp) {
            g_allocations.store(0);
            g_counting.store(true);
        }
        ping.Set();
        pong.Wait();
    }
    g_counting.store(false);
    other.join();
    return g_allocations.load();
}

TEST(PPPoEAllocation, SessionFramesAllocateNothing) {
    if (!MIV_COUNT_ALLOCATIONS) GTEST_SKIP() << "allocations are not counted under a sanitizer";
    mivtest::PrivateRuntime runtime;
    mivtest::PppoeLab lab;
    if (!lab.Problem().empty()) GTEST_SKIP() << lab.Problem();
    const long base = AllocationsOfEventHandOvers(100);
    if (base != 0 && !std::getenv("MIV_COUNT_ANYWAY"))
        GTEST_SKIP() << "the framework's events allocate on their own (" << base
                     << " allocations in 100 hand-overs), so the session cannot be measured";
    ASSERT_TRUE(lab.AddLink("cl0", "ac0"));
    mivtest::FakeAcScript script;
    script.echoSessionFrames = true;
    script.recordSessionFrames = false;
    mivtest::FakeAc ac(lab.Ac(), "ac0", script);
    ASSERT_TRUE(ac.Ok());

    ASSERT_TRUE(lab.RunInClient([&] {
        Echoes echoes;
        CPPPoESession session(0);
        session.SetCallback(&OnFrame, &echoes);
        ASSERT_TRUE(session.StartSession()) << std::hex << session.GetLastResult();
        std::vector<std::uint8_t> frame(1400, 0x21);
        auto roundTrip = [&] {
            if (!session.SendDataDown(frame.data(), static_cast<int>(frame.size()))) return false;
            return echoes.arrived.Wait(5000) == 0;
        };
        for (int i = 0; i < 50; ++i) ASSERT_TRUE(roundTrip());  // everything that is made once is made
        g_allocations.store(0);
        g_counting.store(true);
        int ok = 0;
        for (int i = 0; i < 500; ++i) ok += roundTrip();
        g_counting.store(false);
        EXPECT_EQ(ok, 500);
        EXPECT_EQ(g_allocations.load(), 0) << "heap allocations while 500 frames went out and came back";
        session.StopSession();
    }));
}

}  // namespace
