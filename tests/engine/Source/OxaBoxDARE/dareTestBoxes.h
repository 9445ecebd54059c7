#pragma once
// Fixture boxes around DARE boxes: a wire below that injects data and takes what is written,
// and a user above that reads what comes up and writes down. Neither allocates per frame.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "OxaBoxDARE/oxaBoxDARE.h"
#include "oxaBox.h"
#include "oxaConduit.h"

namespace daretest {

inline constexpr std::uint32_t kWireType = 0x0420F500u;
inline constexpr std::uint32_t kUserType = 0x0420F600u;

// Counts frames that carry a 32-bit sequence number in their first bytes (network order) and
// tells whether they came in order.
class FrameCounter {
public:
    void Add(const void* data, std::uint32_t length) {
        std::uint32_t number = 0;
        if (length >= 4) {
            const auto* b = static_cast<const std::uint8_t*>(data);
            number = (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
        }
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_count != 0 && number <= m_last) m_outOfOrder.fetch_add(1);
            m_last = number;
            m_bytes.fetch_add(length);
            m_count.fetch_add(1);
        }
        m_changed.notify_all();
    }
    std::uint64_t Count() const { return m_count.load(); }
    std::uint64_t Bytes() const { return m_bytes.load(); }
    std::uint64_t OutOfOrder() const { return m_outOfOrder.load(); }
    std::uint32_t Last() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_last;
    }
    // Waits until `count` frames have arrived (true) or the limit passed.
    bool WaitFor(std::uint64_t count, std::chrono::milliseconds limit = std::chrono::milliseconds(60000)) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, limit, [&] { return m_count.load() >= count; });
    }
    void Reset() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_count = 0;
        m_bytes = 0;
        m_outOfOrder = 0;
        m_last = 0;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::atomic<std::uint64_t> m_count{0};
    std::atomic<std::uint64_t> m_bytes{0};
    std::atomic<std::uint64_t> m_outOfOrder{0};
    std::uint32_t m_last = 0;
};

inline void PutNumber(std::uint8_t* frame, std::uint32_t number) {
    frame[0] = static_cast<std::uint8_t>(number >> 24);
    frame[1] = static_cast<std::uint8_t>(number >> 16);
    frame[2] = static_cast<std::uint8_t>(number >> 8);
    frame[3] = static_cast<std::uint8_t>(number);
}

// The bottom of a conduit: Inject offers a block to the boxes above (as a device box does when
// data arrives); what the boxes above write is counted.
class WireBox : public OXABox {
public:
    WireBox() : OXABox(kWireType, nullptr) {}

    OXAResult Open() override {
        SetState(OXAObjectState_Open, false);
        return OXAResult_NoError;
    }
    OXAResult Close() override {
        SetState(OXAObjectState_Closed, false);
        return OXAResult_NoError;
    }
    // Offers one block upward; the answer is that of the notification.
    OXAResult Inject(const void* data, std::uint32_t length) {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_pending = static_cast<const std::uint8_t*>(data);
            m_pendingLength = length;
        }
        const OXAResult result = Notify(0, OXAResult_IncomingDataAvailable, length, true);
        std::lock_guard<std::mutex> lock(m_lock);
        m_pending = nullptr;
        m_pendingLength = 0;
        return result;
    }
    OXAResult ReadPtr(void*& data, std::uint32_t& length) override {
        if (!handsOutPointers) return OXAResult_Unimplemented;
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_pending) {
            length = 0;
            return OXAResult_NoObjectsAvailable;
        }
        data = const_cast<std::uint8_t*>(m_pending);
        length = m_pendingLength;
        m_pending = nullptr;
        m_pendingLength = 0;
        return OXAResult_NoError;
    }
    // As a device box reads: a buffer too small learns the size and the data stays.
    OXAResult Read(void* buffer, std::uint32_t& length) override {
        reads.fetch_add(1);
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_pending) {
            length = 0;
            return OXAResult_NoObjectsAvailable;
        }
        if (!buffer || length < m_pendingLength) {
            length = m_pendingLength;
            return OXAResult_OutOfMemory;
        }
        std::memcpy(buffer, m_pending, m_pendingLength);
        length = m_pendingLength;
        m_pending = nullptr;
        m_pendingLength = 0;
        return OXAResult_NoError;
    }
    OXAResult Write(const void* buffer, std::uint32_t length) override {
        if (!(GetState() & OXAObjectState_Open)) return OXAResult_ObjectNotOpen;
        if (OxaFailed(writeResult.load())) return writeResult.load();
        lastWritten.store(static_cast<const std::uint8_t*>(buffer));
        written.Add(buffer, length);  // last: waiters look at the rest once it counts
        return OXAResult_NoError;
    }

    std::atomic<bool> handsOutPointers{true};
    std::atomic<OXAResult> writeResult{OXAResult_NoError};
    std::atomic<const std::uint8_t*> lastWritten{nullptr};
    std::atomic<int> reads{0};
    FrameCounter written;

private:
    std::mutex m_lock;
    const std::uint8_t* m_pending = nullptr;
    std::uint32_t m_pendingLength = 0;
};

// The top of a conduit: takes every block that comes up (by pointer from the box below) and
// writes down through the conduit.
class UserBox : public OXABox {
public:
    UserBox() : OXABox(kUserType, nullptr) {}

    OXAResult Open() override {
        SetState(OXAObjectState_Open, false);
        return OXAResult_NoError;
    }
    OXAResult Close() override {
        SetState(OXAObjectState_Closed, false);
        return OXAResult_NoError;
    }
    OXAResult Write(const void* buffer, std::uint32_t length) override {
        OXAConduit* conduit = GetConduit();
        return conduit ? conduit->WriteNext(this, buffer, length) : OXAResult_NoObjectsAvailable;
    }
    OXAResult Notification(OXAConduit* conduit, OXABox*, std::uint32_t, OXAResult result, OxaInt) override {
        if (result != OXAResult_IncomingDataAvailable) return OXAResult_NoError;
        if (!takes.load()) return OXAResult_StopNotification;  // looks, takes nothing
        OXABox* below = conduit->NextBox(this);
        void* data = nullptr;
        std::uint32_t length = 0;
        if (below && below->ReadPtr(data, length) == OXAResult_NoError) {
            if (length >= 5) lastFifthByte.store(static_cast<const std::uint8_t*>(data)[4]);
            received.Add(data, length);  // last: waiters look at the rest once it counts
        }
        return OXAResult_StopNotification;
    }

    std::atomic<bool> takes{true};
    std::atomic<int> lastFifthByte{-1};
    FrameCounter received;
};

}  // namespace daretest
