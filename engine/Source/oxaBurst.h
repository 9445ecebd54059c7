#pragma once
#include <cstdint>
#include <mutex>

// Events that anyone who can send to this host may cause by the thousand (an ICMP error report,
// a datagram for a tunnel that does not exist): the log hears of the first of each burst, and of
// how many the burst held once it is over (and, at its owner's close, of how many there were in
// all). Events less than kGapMs apart are one burst; a burst is over when the next event comes
// later than that.
class OXABurst {
public:
    static constexpr std::uint32_t kGapMs = 10000;

    struct Event {
        bool first = false;         // the first of a burst: the owner logs it
        std::uint32_t ended = 0;    // the number of events of the burst before, which is over (0: none)
    };

    // Counts one event that happened at `now` (tick count, ms).
    Event Count(std::uint32_t now);
    // Every event counted since the last Reset.
    std::uint32_t Total() const;
    // Forgets everything (a new open).
    void Reset();

private:
    mutable std::mutex m_lock;
    std::uint32_t m_total = 0;
    std::uint32_t m_inBurst = 0;
    std::uint32_t m_last = 0;
};
