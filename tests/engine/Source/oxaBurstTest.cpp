// Bursts of events that anyone may cause: which event is the first of a burst, and when the
// number of the burst before it is told.
#include "oxaBurst.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

TEST(OXABurstTest, EventsLessThanTenSecondsApartAreOneBurst) {
    struct Step {
        std::uint32_t at;  // tick count
        bool first;
        std::uint32_t ended;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"one event", {{5, true, 0}}},
        {"a burst of gaps just under ten seconds", {{0, true, 0}, {9999, false, 0}, {19998, false, 0}, {29997, false, 0}}},
        {"a gap of ten seconds ends the burst", {{0, true, 0}, {100, false, 0}, {10100, true, 2}, {10200, false, 0}}},
        {"three bursts", {{0, true, 0}, {20000, true, 1}, {20001, false, 0}, {40001, true, 2}}},
        {"the tick count wraps inside a burst", {{0xFFFFF000u, true, 0}, {0x00000100u, false, 0}, {0x00002000u, false, 0}}},
        {"the tick count wraps between bursts", {{0xFFFFF000u, true, 0}, {0x00002710u, true, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OXABurst burst;
        for (const Step& step : c.steps) {
            const OXABurst::Event event = burst.Count(step.at);
            EXPECT_EQ(event.first, step.first) << step.at;
            EXPECT_EQ(event.ended, step.ended) << step.at;
        }
        EXPECT_EQ(burst.Total(), c.steps.size());
    }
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
