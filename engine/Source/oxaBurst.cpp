/*
 * Sorts events into bursts by their tick counts under one lock, so each call to Count learns
 * whether its event opens a burst and what the burst it ended had held.
 */
#include "oxaBurst.h"

#include <atomic>

#include "oxaPlatform.h"

namespace {

std::atomic<std::uint32_t (*)()> g_clock{nullptr};

}  // namespace

OXABurst::Event OXABurst::Count(std::uint32_t now) {
    std::lock_guard<std::mutex> lock(m_lock);
    Event event;
    // Tick counts wrap: the times are their differences.
    if (m_inBurst != 0) {
        const bool paused = now - m_last >= kGapMs;
        // With one event every 5000 ms from tick 0, the event at 60000 ends a burst of 12 with
        // goesOn set, and itself opens the next.
        if (paused || now - m_began >= kLongestMs) {
            event.ended = m_inBurst;
            event.goesOn = !paused;
            event.lastedMs = now - m_began;
            m_inBurst = 0;
        }
    }
    event.first = m_inBurst == 0;
    if (event.first) m_began = now;
    ++m_inBurst;
    ++m_total;
    m_last = now;
    return event;
}

std::uint32_t OXABurst::Total() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_total;
}

void OXABurst::Reset() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_total = 0;
    m_inBurst = 0;
    m_began = 0;
    m_last = 0;
}

std::uint32_t OXABurst::Now() {
    std::uint32_t (*clock)() = g_clock.load();
    return clock ? clock() : OxaGetTicks();
}

void OXABurst::SetClockForTest(std::uint32_t (*clock)()) { g_clock.store(clock); }
