/*
 * Gathers what the code under test reports, so that a test can look at it later or wait for it.
 * Texts keeps its strings for the whole process, because the sink gets no user pointer; Events
 * keeps a record for each object and finds it through the callback's user pointer. Both hand out
 * copies made under a mutex, so a test can read while another thread still reports. Texts stay
 * until Clear(), while a new Events starts empty and must outlive the connection that calls it.
 */
#pragma once
// Fixtures of the CAPI tests: a text sink that keeps what it hears, and a recorder of the
// connection's events that can be waited on.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Capi/Capi.h"

namespace capitest {

// The binding and the connection take a plain function as their text sink.
class Texts {
public:
    // Null is kept as an empty string, since a std::string must not be built from null.
    static void Sink(const char* text) {
        std::lock_guard<std::mutex> lock(Lock());
        All().emplace_back(text ? text : "");
    }
    static std::vector<std::string> Snapshot() {
        std::lock_guard<std::mutex> lock(Lock());
        return All();
    }
    static bool Has(const std::string& part) {
        for (const std::string& t : Snapshot())
            if (t.find(part) != std::string::npos) return true;
        return false;
    }
    // Counts the texts that contain the part; several finds in one text count once.
    static int Count(const std::string& part) {
        int n = 0;
        for (const std::string& t : Snapshot())
            if (t.find(part) != std::string::npos) ++n;
        return n;
    }
    static std::string Joined() {
        std::string out;
        for (const std::string& t : Snapshot()) out += "[" + t + "]\n";
        return out;
    }
    static void Clear() {
        std::lock_guard<std::mutex> lock(Lock());
        All().clear();
    }

private:
    static std::mutex& Lock() {
        static std::mutex m;
        return m;
    }
    // To be used only with Lock() held. As a static local the list is built on first use.
    static std::vector<std::string>& All() {
        static std::vector<std::string> v;
        return v;
    }
};

struct Heard {
    std::uint32_t kind;
    // Stays 0 for events other than a disconnect.
    std::uint32_t cause;
    std::string data;
};

class Events {
public:
    // The kind decides which derived event the pointer is cast to. The lock is released before the
    // notification, so a woken waiter can take it at once.
    static int Callback(const CapiEvent* event, void* userData) {
        auto* self = static_cast<Events*>(userData);
        Heard heard{event->kind, 0, {}};
        if (event->kind == CapiEvent_Disconnect) heard.cause = static_cast<const CapiDisconnectEvent*>(event)->cause;
        if (event->kind == CapiEvent_Data) {
            const auto* data = static_cast<const CapiDataEvent*>(event);
            if (data->data) heard.data.assign(reinterpret_cast<const char*>(data->data), data->length);
        }
        {
            std::lock_guard<std::mutex> lock(self->m_lock);
            self->m_heard.push_back(heard);
        }
        self->m_changed.notify_all();
        return 0;
    }
    // Counts from the recorder's start and removes nothing: an event heard earlier satisfies the
    // wait at once.
    bool WaitFor(std::uint32_t kind, std::chrono::milliseconds timeout, std::size_t count = 1) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, timeout, [&] { return CountLocked(kind) >= count; });
    }
    std::size_t Count(std::uint32_t kind) {
        std::lock_guard<std::mutex> lock(m_lock);
        return CountLocked(kind);
    }
    std::vector<Heard> All() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_heard;
    }
    Heard Last(std::uint32_t kind) {
        std::lock_guard<std::mutex> lock(m_lock);
        for (auto it = m_heard.rbegin(); it != m_heard.rend(); ++it)
            if (it->kind == kind) return *it;
        // No such event: the kind is one that stands for none, and the cause is 0.
        return {0xFFFFFFFFu, 0, {}};
    }

private:
    // The caller holds m_lock. The wait's predicate needs this form, as Count() would lock the
    // mutex a second time.
    std::size_t CountLocked(std::uint32_t kind) const {
        std::size_t n = 0;
        for (const Heard& h : m_heard)
            if (h.kind == kind) ++n;
        return n;
    }
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Heard> m_heard;
};

}  // namespace capitest
