/*
 * Checks the small platform helpers: byte order, interlocked counters, unique ids, the reported OS
 * version, string comparison and debug output. Tests without a fixture call the helpers directly.
 * The two fixtures replace an input that the helpers read, the tick source or the OS personality,
 * and TearDown passes null to take the replacement away, so later tests don't inherit it. The id
 * tests steer the generator by storing into g_tick, which TestTick reads on the calling thread.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "oxaPlatform.h"
#include "platform/system/os_version.h"
#include "tests/support/log_capture.h"

namespace {

TEST(OxaPlatform, ByteOrderAndByteSelection) {
    // Works on the low half only: 0x5678 becomes 0x7856, and the upper 0x1234 must not leak into
    // the result.
    EXPECT_EQ(OxaSwap16(0x12345678u), 0x7856u);
    EXPECT_EQ(OxaSwap16(0xFFFF00FFu), 0xFF00u);
    EXPECT_EQ(OxaSwap32(0x12345678u), 0x78563412u);
    EXPECT_EQ(OxaSwap32(OxaSwap32(0xA1B2C3D4u)), 0xA1B2C3D4u);
    EXPECT_EQ(OxaLowByte(0x12345678u), 0x78u);
    EXPECT_EQ(OxaSecondByte(0x12345678u), 0x56u);
    EXPECT_EQ(OxaTicksPerSecond(), 1000u);
}

TEST(OxaPlatform, InterlockedCountersReturnTheNewValueAndLoseNoStep) {
    volatile std::uint32_t counter = 0;
    // Unsigned wrap in both directions: 0 - 1 gives 0xFFFFFFFF, and adding 1 brings the counter
    // back to 0, where the threaded part has to start.
    EXPECT_EQ(OxaInterlockedDecrement(&counter), 0xFFFFFFFFu);
    EXPECT_EQ(OxaInterlockedIncrement(&counter), 0u);

    constexpr int kThreads = 8, kSteps = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&counter, t] {
            for (int i = 0; i < kSteps; ++i) {
                OxaInterlockedIncrement(&counter);
                // Odd threads take back each step, so only the four even ones leave a sum: 4 *
                // 20000 = 80000. One lost step of either kind would change it.
                if (t % 2) OxaInterlockedDecrement(&counter);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, static_cast<std::uint32_t>(kThreads / 2 * kSteps));
}

// The unique-id generator reads its tick from here while a test runs.
std::atomic<std::uint32_t> g_tick{0};
std::uint32_t TestTick() { return g_tick.load(); }

class UniqueId : public ::testing::Test {
protected:
    void SetUp() override { OxaSetUniqueIdTickSourceForTest(&TestTick); }
    void TearDown() override { OxaSetUniqueIdTickSourceForTest(nullptr); }
};

TEST_F(UniqueId, CountsWithinOneTickAndRestartsOnTheNext) {
    g_tick = 0x12345;
    const std::uint32_t first = OxaUniqueId();
    const std::uint32_t second = OxaUniqueId();
    const std::uint32_t third = OxaUniqueId();
    // An id is the tick shifted left by ten bits with a counter in the low ten; a new tick sets
    // the counter back to 0.
    EXPECT_EQ(first, (0x12345u << 10) | 0u);
    EXPECT_EQ(second, (0x12345u << 10) | 1u);
    EXPECT_EQ(third, (0x12345u << 10) | 2u);

    g_tick = 0x12346;
    EXPECT_EQ(OxaUniqueId(), 0x12346u << 10);
    EXPECT_EQ(OxaUniqueId(), (0x12346u << 10) | 1u);
}

TEST_F(UniqueId, TopTenBitsOfTheTickAreLostAndTheCounterWrapsAfter1024) {
    g_tick = 0xFFC00001u;  // only the low 22 bits survive the shift
    EXPECT_EQ(OxaUniqueId(), 0x00000400u);
    // The id above used counter 0 and this loop uses 1 to 1023, so the next call wraps to 0.
    for (int i = 1; i < 1024; ++i) OxaUniqueId();
    EXPECT_EQ(OxaUniqueId(), 0x00000400u) << "the 1025th id of a tick repeats the first";
}

TEST_F(UniqueId, ConcurrentCallersWithinOneTickGetDistinctIds) {
    g_tick = 777;
    // This call uses up counter 0, so the threads below should get exactly 1 to 1020.
    OxaUniqueId();  // the tick is now the generator's current one
    constexpr int kThreads = 4, kEach = 255;  // 1 + 1020 ids: all fit in one tick's 1024
    std::vector<std::vector<std::uint32_t>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&ids, t] {
            // Each thread appends to its own inner vector and the outer one is already sized, so
            // no lock is needed.
            for (int i = 0; i < kEach; ++i) ids[t].push_back(OxaUniqueId());
        });
    for (auto& t : threads) t.join();
    std::set<std::uint32_t> all;
    for (const auto& v : ids) all.insert(v.begin(), v.end());
    // The set drops duplicates: 1020 entries between counter 1 and counter 1020 mean that no id
    // was repeated or skipped.
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
    EXPECT_EQ(*all.begin(), (777u << 10) | 1u);
    EXPECT_EQ(*all.rbegin(), (777u << 10) | static_cast<std::uint32_t>(kThreads * kEach));
}

TEST(OxaPlatform, UniqueIdOnTheRealClockCarriesTheTick) {
    const std::uint32_t before = OxaGetTicks();
    const std::uint32_t id = OxaUniqueId();
    const std::uint32_t after = OxaGetTicks();
    const std::uint32_t tickPart = id >> 10;
    const std::uint32_t mask = 0x003FFFFFu;
    // Subtracting under the 22-bit mask keeps the check right when the tick wraps: from 0x3FFFFF
    // to 0 counts as one step, not as a huge jump.
    EXPECT_LE((tickPart - (before & mask)) & mask, (after - before) & mask);
}

class OsVersion : public ::testing::Test {
protected:
    void TearDown() override { pf::SetOsPersonalityForTest(nullptr); }
};

TEST_F(OsVersion, DefaultIsTheNtFamilyVersion51) {
    pf::SetOsPersonalityForTest(nullptr);
    // With this variable set the default may not be in force, so the numbers below can't be
    // expected.
    if (std::getenv("OXA_OS_PERSONALITY")) {
        GTEST_SKIP() << "OXA_OS_PERSONALITY is set";
    }
    EXPECT_EQ(OxaGetPlatformId(), 2u);
    EXPECT_EQ(OxaGetOSMajorVersion(), 5u);
    EXPECT_EQ(OxaGetOSMinorVersion(), 1u);
}

TEST_F(OsVersion, FollowsThePersonality) {
    struct Case {
        const char* personality;
        std::uint32_t platform, major, minor;
    };
    const Case cases[] = {
        {"1:4.10.2222: A ", 1, 4, 10},
        {"1:4.0.950:", 1, 4, 0},
        {"2:5.0.2195:Service Pack 4", 2, 5, 0},
        {"2:4.0.1381:Service Pack 6", 2, 4, 0},
        {"unknown", 0, 0, 0},
    };
    for (const Case& c : cases) {
        pf::OsPersonality p;
        ASSERT_TRUE(pf::ParseOsPersonality(c.personality, &p)) << c.personality;
        pf::SetOsPersonalityForTest(&p);
        EXPECT_EQ(OxaGetPlatformId(), c.platform) << c.personality;
        EXPECT_EQ(OxaGetOSMajorVersion(), c.major) << c.personality;
        EXPECT_EQ(OxaGetOSMinorVersion(), c.minor) << c.personality;
    }
}

TEST(OxaPlatform, CompareStringsIsByteWise) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    };
    const Case cases[] = {
        {"abc", "abc", 0},
        {"abc", "abd", -1},
        {"abd", "abc", 1},
        {"ab", "abc", -1},
        {"", "a", -1},
        {"A", "a", -1},             // no case folding
        {"\xE4", "z", 1},           // code page 1252 bytes compare unsigned: 0xE4 (a umlaut) > 'z'
        {"M\xFC" "ller", "Muller", 1},
        {nullptr, "", 0},           // a missing text is an empty one
        {nullptr, "x", -1},
        {"x", nullptr, 1},
    };
    for (const Case& c : cases) {
        const int r = OxaCompareStrings(c.a, c.b);
        // Only the sign of the result is compared; its size is left open.
        const int sign = (r > 0) - (r < 0);
        EXPECT_EQ(sign, c.sign) << (c.a ? c.a : "(null)") << " vs " << (c.b ? c.b : "(null)");
    }
}

TEST(OxaPlatform, DebugOutputSendsOnlyTextsOf511CharactersOrLess) {
    mivtest::LogCapture capture;
    const std::string fits(511, 'x');
    OxaDebugOutput("%s", fits.c_str());
    // 512 characters: the text is dropped whole, not cut, which is why two texts arrive and not
    // three.
    OxaDebugOutput("%s%s", fits.c_str(), "y");
    OxaDebugOutput("id %u", 42u);
    const std::vector<std::string> texts = capture.DebugTexts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], fits);
    EXPECT_EQ(texts[1], "id 42");
}

TEST(OxaPlatform, DebugKeyFollowsTheKey) {
    {
        mivtest::DebugKey on(true);
        EXPECT_TRUE(OxaIsDebugKeyOn());
    }
    mivtest::DebugKey off(false);
    EXPECT_FALSE(OxaIsDebugKeyOn());
}

}  // namespace
