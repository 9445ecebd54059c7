/*
 * Records what a conduit reports and what a box below delivers, so that a test can wait for it and
 * then examine it. Reports registers itself on a conduit through two properties and stores each
 * callback; Taker sits in the conduit and drains the notifying box from inside Notification. Each
 * guards its records with one mutex and signals a condition variable after the update. The waits
 * test everything stored so far, so an event that came before the wait still counts. The conduit
 * is given a raw pointer to Reports, which must therefore outlive the callbacks.
 */
#pragma once
// Fixtures of the port and modem box tests: a recording user callback that can be waited on,
// and a box that takes every received block from the box below.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "oxaBox.h"
#include "oxaConduit.h"
#include "oxaNames.h"
#include "platform/kernel/thread_id.h"

namespace oxaserialtest {

// One callback as it arrived. The box pointer is not owned and may outlive its box, so compare it
// rather than follow it after teardown. The steady clock keeps intervals between entries right
// when the wall clock is set.
struct Heard {
    OXABox* box;
    OXAResult result;
    OxaInt parameter;
    std::uint32_t thread;
    std::chrono::steady_clock::time_point when;
};

// The user callback of a conduit, recorded.
class Reports {
public:
    void Attach(OXAConduit* conduit) {
        // The reference value goes in before the callback, so no report can reach Callback without
        // the pointer it casts back to Reports.
        conduit->SetProperty(OXAProperty_ConduitRefCon, reinterpret_cast<OxaInt>(this));
        conduit->SetProperty(OXAProperty_ConduitCallback, reinterpret_cast<OxaInt>(&Reports::Callback));
    }
    static void Callback(OXAConduit*, OXABox* box, std::uint32_t, OXAResult result, OxaInt parameter, OxaInt refCon) {
        auto* self = reinterpret_cast<Reports*>(refCon);
        std::function<void(OXABox*, OXAResult, OxaInt)> hook;
        {
            std::lock_guard<std::mutex> lock(self->m_lock);
            self->m_heard.push_back({box, result, parameter, pf::CurrentThreadId(), std::chrono::steady_clock::now()});
            // The hook is copied under the lock and called after it is released, because the mutex
            // is not recursive: a hook may then call Count, Clear or SetHook. The report is
            // already stored by that time, so the hook sees it too.
            hook = self->m_hook;
        }
        self->m_changed.notify_all();
        if (hook) hook(box, result, parameter);
    }
    // Called after each report, on the thread that reports.
    void SetHook(std::function<void(OXABox*, OXAResult, OxaInt)> hook) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_hook = std::move(hook);
    }
    std::vector<Heard> All() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_heard;
    }
    int Count(OXAResult result, OxaInt parameter) {
        int n = 0;
        // All() returns a copy made under the lock, so the loop itself runs without holding it.
        for (const Heard& h : All())
            if (h.result == result && h.parameter == parameter) ++n;
        return n;
    }
    // Waits until `count` reports of this kind came; false when the time ran out first.
    bool WaitFor(OXAResult result, OxaInt parameter, std::chrono::milliseconds timeout, int count = 1) {
        std::unique_lock<std::mutex> lock(m_lock);
        // The predicate counts here instead of calling Count, which would lock m_lock a second
        // time. It counts from the last Clear: with two matching reports stored, a count of 2
        // returns at once and waiting for a new one takes 3.
        return m_changed.wait_for(lock, timeout, [&] {
            int n = 0;
            for (const Heard& h : m_heard)
                if (h.result == result && h.parameter == parameter) ++n;
            return n >= count;
        });
    }
    // The progress values reported, in order, without the framework's state-change reports.
    std::vector<OxaInt> Progress() {
        std::vector<OxaInt> out;
        for (const Heard& h : All())
            if (h.result == OXAResult_ProgressIndication && h.parameter != OXAProgress_ConduitBoxStateChanged &&
                h.parameter != OXAProgress_ConduitStateChanged)
                out.push_back(h.parameter);
        return out;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_heard.clear();
    }
private:
    std::function<void(OXABox*, OXAResult, OxaInt)> m_hook;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Heard> m_heard;
};

// A box above the port box: it takes each block with ReadPtr (or, with useRead, with Read into a
// buffer of `room` bytes), keeps the bytes and consumes the notification. It answers the PPP
// framing property, as a PPP box would.
class Taker : public OXABox {
public:
    explicit Taker(OXAConduit* conduit) : OXABox(0x0420F800u, conduit) {}
    using OXABox::GetProperty;
    using OXABox::SetProperty;
    OXAPropertyHierarchy GetPropertySearchHierarchy() const override {
        // Built on the first call and kept for later ones, so the list outlives the call that
        // returns its tables.
        static const OXAPropertyTableList tables(kTable, OXABox::ClassSearchHierarchy());
        return tables.Tables();
    }
    const OXAPropertyRow* GetPropertyTable() const override { return kTable; }
    OXAResult Open() override {
        SetState(OXAObjectState_Open, false);
        return OXAResult_NoError;
    }
    OXAResult Close() override {
        SetState(OXAObjectState_Closed, false);
        return OXAResult_NoError;
    }
    OXAResult Write(const void* buffer, std::uint32_t length) override {
        return GetConduit()->WriteNext(this, buffer, length);
    }
    OXAResult Notification(OXAConduit*, OXABox* box, std::uint32_t, OXAResult result, OxaInt parameter) override {
        if (result != OXAResult_IncomingDataAvailable || !box) return OXAResult_NoError;
        {
            // Bytes and result fields change under one lock, so a test released by WaitForBytes
            // finds the fields of that block already set.
            std::lock_guard<std::mutex> lock(m_lock);
            if (useRead) {
                std::vector<std::uint8_t> buffer(room);
                std::uint32_t length = room;
                firstRead = box->Read(buffer.data(), length);
                firstLength = length;
                // The retry relies on Read putting the needed size in length. With room 4 and a
                // block of 10, the first Read fails with length 10, the buffer grows to 10 and the
                // second Read takes the block. Above 65536 there is no retry and nothing is kept.
                if (firstRead == OXAResult_OutOfMemory && length <= 65536) {
                    buffer.resize(length);
                    secondRead = box->Read(buffer.data(), length);
                    if (secondRead == OXAResult_NoError) m_bytes.append(reinterpret_cast<char*>(buffer.data()), length);
                } else if (firstRead == OXAResult_NoError) {
                    m_bytes.append(reinterpret_cast<char*>(buffer.data()), length);
                }
                // Asks once more after the reads and only records the answer, for the test to
                // judge.
                void* again = nullptr;
                std::uint32_t againLength = 0;
                afterRead = box->ReadPtr(again, againLength);
            } else {
                void* data = nullptr;
                std::uint32_t length = 0;
                if (box->ReadPtr(data, length) == OXAResult_NoError && data)
                    m_bytes.append(static_cast<const char*>(data), length);
            }
            ++notifications;
            lastParameter = static_cast<std::uint32_t>(parameter);
        }
        m_changed.notify_all();
        return OXAResult_StopNotification;
    }
    bool WaitForBytes(std::size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(m_lock);
        // The count is a total since construction, as nothing empties m_bytes: after 100 bytes,
        // waiting for 20 more means asking for 120.
        return m_changed.wait_for(lock, timeout, [&] { return m_bytes.size() >= count; });
    }
    std::string Bytes() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_bytes;
    }

    std::atomic<OxaInt> synchronous{7};
    // Notification reads useRead and room, and tests write them without the lock, so set them
    // before data can arrive.
    bool useRead = false;
    std::uint32_t room = 4096;
    // Written only with useRead set; secondRead keeps its earlier value when no retry was made.
    OXAResult firstRead = 0, secondRead = 0, afterRead = 0;
    std::uint32_t firstLength = 0, lastParameter = 0;
    int notifications = 0;

private:
    static const OXAPropertyRow kTable[];
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::string m_bytes;
};

inline const OXAPropertyRow Taker::kTable[] = {
    OxaIntegerProperty<&Taker::synchronous>(OXAProperty_PPPIsSynchronous, OXAAccess_Always),
    OxaEndOfProperties,
};

}  // namespace oxaserialtest
