#pragma once
#include <cstdint>
#include <mutex>

#include "oxaTypes.h"
#include "platform/kernel/thread_id.h"

// The data a box hands upward while its incoming-data notification runs: a pointer and a
// length, not owned. Only the thread that announced it sees it, so a Read from any other thread
// (or one that comes after the notification) finds nothing, and two threads that notify through
// the same box never see each other's data.
class OXAPendingData {
public:
    void Set(const void* data, std::uint32_t length) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_data = data;
        m_length = length;
        m_thread = pf::CurrentThreadId();
    }

    // The calling thread's data: true with its pointer and length.
    bool Get(const void** data, std::uint32_t* length) const {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_data || m_thread != pf::CurrentThreadId()) return false;
        *data = m_data;
        *length = m_length;
        return true;
    }

    // Forgets the calling thread's data (another thread's stays).
    void Clear() {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_thread != pf::CurrentThreadId()) return;
        m_data = nullptr;
        m_length = 0;
        m_thread = 0;
    }

private:
    mutable std::mutex m_lock;
    const void* m_data = nullptr;
    std::uint32_t m_length = 0;
    pf::ThreadId m_thread = 0;
};

class OXABox;

// Takes the data that a box below announced: its pointer when it hands one out, else a copy
// in the caller's buffer of `size` bytes. 0 with the data and its length, or the failure; a
// box that claims to have delivered more than the buffer holds delivers nothing.
OXAResult OxaTakeIncoming(OXABox* box, std::uint8_t* buffer, std::uint32_t size, std::uint8_t** data,
                          std::uint32_t* length);
