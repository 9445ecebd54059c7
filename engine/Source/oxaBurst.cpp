#include "oxaBurst.h"

OXABurst::Event OXABurst::Count(std::uint32_t now) {
    std::lock_guard<std::mutex> lock(m_lock);
    Event event;
    // Tick counts wrap: the gap is their difference.
    if (m_inBurst != 0 && now - m_last >= kGapMs) {
        event.ended = m_inBurst;
        m_inBurst = 0;
    }
    event.first = m_inBurst == 0;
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
    m_last = 0;
}
