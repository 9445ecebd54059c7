// Bursts of events that anyone may cause: which event is the first of a burst, when the number
// of the burst before it is told, and how a stream that never pauses is told once a minute.
#include "oxaBurst.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

struct Step {
    std::uint32_t at;  // tick count
    bool first;
    std::uint32_t ended;
    bool goesOn = false;
    std::uint32_t lastedMs = 0;  // checked where the burst before ended
};

struct Case {
    const char* what;
    std::vector<Step> steps;
};

void Expect(const Case& c) {
    SCOPED_TRACE(c.what);
    OXABurst burst;
    for (const Step& step : c.steps) {
        const OXABurst::Event event = burst.Count(step.at);
        EXPECT_EQ(event.first, step.first) << step.at;
        EXPECT_EQ(event.ended, step.ended) << step.at;
        EXPECT_EQ(event.goesOn, step.goesOn) << step.at;
        if (step.ended != 0) {
            EXPECT_EQ(event.lastedMs, step.lastedMs) << step.at;
        }
    }
    EXPECT_EQ(burst.Total(), c.steps.size());
}

// Every `apart` ms from `from` on, `count` events; the first is the first of a burst.
std::vector<Step> Every(std::uint32_t from, std::uint32_t apart, int count) {
    std::vector<Step> steps;
    for (int i = 0; i < count; ++i) steps.push_back({from + static_cast<std::uint32_t>(i) * apart, i == 0, 0});
    return steps;
}

TEST(OXABurstTest, EventsLessThanTenSecondsApartAreOneBurst) {
    const Case cases[] = {
        {"one event", {{5, true, 0}}},
        {"a burst of gaps just under ten seconds", {{0, true, 0}, {9999, false, 0}, {19998, false, 0}, {29997, false, 0}}},
        {"a gap of ten seconds ends the burst", {{0, true, 0}, {100, false, 0}, {10100, true, 2, false, 10100}, {10200, false, 0}}},
        {"three bursts", {{0, true, 0}, {20000, true, 1, false, 20000}, {20001, false, 0}, {40001, true, 2, false, 20001}}},
        {"the tick count wraps inside a burst", {{0xFFFFF000u, true, 0}, {0x00000100u, false, 0}, {0x00002000u, false, 0}}},
        {"the tick count wraps between bursts", {{0xFFFFF000u, true, 0}, {0x00002710u, true, 1, false, 0x3710}}},
    };
    for (const Case& c : cases) Expect(c);
}

// One event every 9 s never pauses long enough to end its burst: the burst is over for its
// length, at the first event a minute or more after it began, which begins the next burst; the
// owner hears the count once a minute.
TEST(OXABurstTest, AStreamThatNeverPausesIsToldOnceAMinute) {
    auto stream = [](std::uint32_t from) {
        std::vector<Step> steps = Every(from, 9000, 15);  // 0 to 126 s
        steps[7] = {from + 63000, true, 7, true, 63000};
        steps[14] = {from + 126000, true, 7, true, 63000};
        return steps;
    };
    auto withLast = [](std::vector<Step> steps, Step last) {
        steps.push_back(last);
        return steps;
    };
    const Case cases[] = {
        {"9 s apart", stream(0)},
        {"9 s apart while the tick count wraps", stream(0xFFFF0000u)},
        {"just under a minute is one burst, a minute is over",
         withLast(withLast(Every(0, 9000, 7), {59999, false, 0}), {60000, true, 8, true, 60000})},
        {"one a second for a minute and more",
         withLast(withLast(Every(0, 1000, 60), {60000, true, 60, true, 60000}), {60001, false, 0})},
        {"a pause after a minute ends the burst as a pause does", withLast(Every(0, 9000, 7), {64000, true, 7, false, 64000})},
    };
    for (const Case& c : cases) Expect(c);
}

TEST(OXABurstTest, AResetStartsOver) {
    OXABurst burst;
    burst.Count(0);
    burst.Count(1);
    burst.Reset();
    EXPECT_EQ(burst.Total(), 0u);
    const OXABurst::Event event = burst.Count(2);
    EXPECT_TRUE(event.first);
    EXPECT_EQ(event.ended, 0u);  // the burst before the reset is not told again
    EXPECT_EQ(burst.Total(), 1u);
}

}  // namespace
