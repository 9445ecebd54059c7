#pragma once
#include <cstdint>

namespace pf {

// Milliseconds since an arbitrary start, from the monotonic clock, truncated to 32 bits:
// callers do their arithmetic modulo 2^32, as with the Windows tick count.
std::uint32_t TickCountMs();

// Tests shift the tick count to reach the wrap-around; 0 restores the real count.
void SetTickOffsetForTest(std::uint32_t offset);

// Local time of day.
struct TimeOfDay {
    unsigned hour, minute, second;
};
TimeOfDay LocalTimeOfDay();

// Tests fix the time of day; a null pointer restores the clock.
void SetTimeOfDayForTest(const TimeOfDay* fixed);

void SleepMs(std::uint32_t ms);

}  // namespace pf
