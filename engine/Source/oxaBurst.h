#pragma once
#include <cstdint>
#include <mutex>

// Events that anyone who can send to this host may cause by the thousand (an ICMP error report,
// a datagram for a tunnel that does not exist): the log hears of the first of each burst, and of
// how many the burst held once it is over (and, at its owner's close, of how many there were in
// all). Events less than kGapMs apart are one burst; a burst is over when the next event comes
// later than that, or when the next event comes kLongestMs or more after the burst began: a
// stream that never pauses long enough (one event every few seconds) is then told once for each
// such stretch, with its count, and a genuine event among forged ones shows within that time.
class OXABurst {
public:
    static constexpr std::uint32_t kGapMs = 10000;
    static constexpr std::uint32_t kLongestMs = 60000;

    struct Event {
        bool first = false;         // the first of a burst: the owner logs it
        std::uint32_t ended = 0;    // the number of events of the burst before, which is over (0: none)
        // That burst was over for its length, not for a pause: the stream goes on. The owner
        // tells its count and this event in one line, in place of the count line and the line
        // of a first event.
        bool goesOn = false;
        std::uint32_t lastedMs = 0;  // from the first event of the burst that ended to this one
    };

    // Counts one event that happened at `now` (tick count, ms; it may wrap).
    Event Count(std::uint32_t now);
    // Every event counted since the last Reset.
    std::uint32_t Total() const;
    // Forgets everything (a new open).
    void Reset();

    // The tick count that owners count their events at: OxaGetTicks, or what a test set.
    static std::uint32_t Now();
    // Tests step the clock of every owner's bursts; null goes back to OxaGetTicks.
    static void SetClockForTest(std::uint32_t (*clock)());

private:
    mutable std::mutex m_lock;
    std::uint32_t m_total = 0;
    std::uint32_t m_inBurst = 0;
    std::uint32_t m_began = 0;
    std::uint32_t m_last = 0;
};
