#pragma once
// The clock that the engine's bursts (oxaBurst.h) count their events at, set by the test for
// one scope: a stream of events minutes long runs in no time, and a stream that the machine
// takes long to send is still one burst.
#include <atomic>
#include <cstdint>

#include "oxaBurst.h"

namespace mivtest {

class BurstClock {
public:
    explicit BurstClock(std::uint32_t now = 0) {
        s_now.store(now);
        OXABurst::SetClockForTest(&Read);
    }
    ~BurstClock() { OXABurst::SetClockForTest(nullptr); }
    BurstClock(const BurstClock&) = delete;
    BurstClock& operator=(const BurstClock&) = delete;

    void Advance(std::uint32_t ms) { s_now.fetch_add(ms); }
    std::uint32_t Now() const { return s_now.load(); }

private:
    static std::uint32_t Read() { return s_now.load(); }
    static inline std::atomic<std::uint32_t> s_now{0};
};

}  // namespace mivtest
