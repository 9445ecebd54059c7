/*
 * Runs periodic callbacks from one detached thread that sleeps until the earliest due time in a
 * map of timers. Starting or killing a timer edits the map under a single mutex and wakes the
 * thread, which then chooses its next timer afresh. The callback runs with that mutex released, so
 * it may itself start or kill timers. Time comes from the steady clock or from a counter moved by
 * hand, which Advance steps from one expiry to the next, waiting at each for the thread to go
 * idle.
 */
#include "platform/time/mm_timer.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/kernel/thread_id.h"

namespace pf {
namespace {

struct Timer {
    std::uint32_t period;
    std::uint64_t due;
    MmTimerCallback callback;
    void* user;
};

class TimerService {
public:
    TimerService() : m_thread([this] { Run(); }) { m_thread.detach(); }

    std::uint32_t Start(std::uint32_t period, MmTimerCallback callback, void* user) {
        std::lock_guard<std::mutex> lock(m_lock);
        std::uint32_t id = ++m_lastId;
        // 0 means "no timer" to callers and "no callback running" in m_inFlight, so the wrap after
        // 4294967295 goes on to 1.
        if (id == 0) id = ++m_lastId;
        m_timers[id] = Timer{period, NowLocked() + period, callback, user};
        m_wake.notify_all();
        return id;
    }

    bool Kill(std::uint32_t id) {
        std::unique_lock<std::mutex> lock(m_lock);
        // Erased before the wait, so the thread cannot pick the timer again. The wait lets go of
        // the mutex, which the thread needs to report the callback's end; on the timer thread
        // itself it would wait for its own caller.
        if (m_timers.erase(id) == 0) return false;
        if (m_inFlight == id && m_inFlightThread != CurrentThreadId())
            m_done.wait(lock, [&] { return m_inFlight != id; });
        m_wake.notify_all();
        return true;
    }

    std::uint32_t Count() {
        std::lock_guard<std::mutex> lock(m_lock);
        return static_cast<std::uint32_t>(m_timers.size());
    }

    void SetManual(bool manual) {
        std::lock_guard<std::mutex> lock(m_lock);
        if (manual == m_manual) return;
        const std::uint64_t before = NowLocked();
        m_manual = manual;
        if (manual) m_manualNow = 0;
        const std::uint64_t after = NowLocked();
        // Keeps the remaining time: a timer due at 1500 when the old clock reads 1200 becomes due
        // at 300 on a manual clock starting from 0. An overdue timer becomes due at once.
        for (auto& [id, timer] : m_timers) timer.due = after + (timer.due > before ? timer.due - before : 0);
        m_wake.notify_all();
    }

    // With one timer of period 10, Advance(25) from 0 stops at 10, 20 and 25, and the callback
    // runs at the first two. With the manual clock on, a callback must not call this, since the
    // wait needs m_inFlight to be 0.
    void Advance(std::uint32_t ms) {
        std::unique_lock<std::mutex> lock(m_lock);
        if (!m_manual) return;
        const std::uint64_t target = m_manualNow + ms;
        for (;;) {
            // Time moves to each expiry in turn, so that a callback sees the time it was due at.
            std::uint64_t next = target;
            for (const auto& [id, timer] : m_timers)
                if (timer.due < next) next = timer.due;
            if (next > m_manualNow) m_manualNow = next;
            m_wake.notify_all();
            m_idle.wait(lock, [&] { return !m_manual || (m_inFlight == 0 && !AnyDueLocked()); });
            if (!m_manual || m_manualNow >= target) return;
        }
    }

    std::uint64_t Now() {
        std::lock_guard<std::mutex> lock(m_lock);
        return NowLocked();
    }

private:
    static std::uint64_t RealNow() {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                              .count());
    }
    // Call with m_lock held: the mode and the manual time change under it.
    std::uint64_t NowLocked() const { return m_manual ? m_manualNow : RealNow(); }

    bool AnyDueLocked() const {
        const std::uint64_t now = NowLocked();
        for (const auto& [id, timer] : m_timers)
            if (timer.due <= now) return true;
        return false;
    }

    void Run() {
        // The process keeps this thread: its name tells it apart from the threads of its users.
        pthread_setname_np(pthread_self(), "mivpf-timers");
        std::unique_lock<std::mutex> lock(m_lock);
        for (;;) {
            auto next = m_timers.end();
            for (auto it = m_timers.begin(); it != m_timers.end(); ++it)
                if (next == m_timers.end() || it->second.due < next->second.due) next = it;
            if (next == m_timers.end()) {
                m_idle.notify_all();
                m_wake.wait(lock);
                continue;
            }
            const std::uint64_t now = NowLocked();
            if (next->second.due > now) {
                m_idle.notify_all();
                // The manual clock moves only in calls that notify m_wake, so no timeout is
                // needed.
                if (m_manual)
                    m_wake.wait(lock);
                else
                    m_wake.wait_for(lock, std::chrono::milliseconds(next->second.due - now));
                continue;
            }
            const std::uint32_t id = next->first;
            // A copy, because Kill may erase the map entry while the mutex is released for the
            // callback.
            const Timer timer = next->second;
            // Periodic: the next expiry keeps the rhythm, unless the thread fell a whole period
            // behind (a slow callback), which would only cause a burst of late callbacks.
            next->second.due += timer.period;
            // With period 10 and due time 100, a pass at 115 leaves the next expiry at 110, while
            // a pass at 125 moves it to 135. The manual clock skips none, so Advance runs each
            // expiry.
            if (!m_manual && next->second.due + timer.period <= now) next->second.due = now + timer.period;
            m_inFlight = id;
            m_inFlightThread = CurrentThreadId();
            lock.unlock();
            timer.callback(id, timer.user);
            lock.lock();
            m_inFlight = 0;
            m_inFlightThread = 0;
            m_done.notify_all();
        }
    }

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::condition_variable m_done;
    // Signalled when the thread finds nothing due; Advance waits for it.
    std::condition_variable m_idle;
    std::map<std::uint32_t, Timer> m_timers;
    std::uint32_t m_lastId = 0;
    std::uint32_t m_inFlight = 0;
    ThreadId m_inFlightThread = 0;
    bool m_manual = false;
    std::uint64_t m_manualNow = 0;
    // Declared last because members are initialised in this order, and Run uses the others as soon
    // as it starts.
    std::thread m_thread;
};

// Made on first use and never destroyed: timers may be killed from static destructors, and the
// thread must never outlive its service.
TimerService& Service() {
    static TimerService* service = new TimerService;
    return *service;
}

}  // namespace

std::uint32_t MmTimerStart(std::uint32_t periodMs, std::uint32_t, MmTimerCallback callback, void* user) {
    if (!callback) return 0;
    // A period of 0 would leave the timer due for ever and the thread spinning on it.
    return Service().Start(periodMs ? periodMs : 1, callback, user);
}

bool MmTimerKill(std::uint32_t timerId) { return timerId != 0 && Service().Kill(timerId); }

std::uint32_t MmTimerCount() { return Service().Count(); }

void MmTimerSetManualClock(bool manual) { Service().SetManual(manual); }

void MmTimerAdvance(std::uint32_t ms) { Service().Advance(ms); }

std::uint64_t MmTimerNow() { return Service().Now(); }

}  // namespace pf
