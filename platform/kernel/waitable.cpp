#include "platform/kernel/waitable.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

namespace pf {
namespace {

// The one lock of every waitable object. Never destroyed: detached threads may still set
// events while the process ends.
std::mutex& SharedLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

}  // namespace

// One wait in progress, on the waiting thread's stack. It is only touched under the shared
// lock; the thread that completes it takes the objects on the waiter's behalf, so that nothing
// can slip in between the wake-up and the taking.
struct Waiter {
    Waiter(Waitable* const* objects_, std::size_t count_, bool all_)
        : objects(objects_), count(count_), all(all_) {}

    Waitable* const* objects;
    std::size_t count;
    bool all;
    bool done = false;
    std::size_t index = 0;
    std::condition_variable wake;
};

struct WaitOperation {
    static bool TrySatisfy(Waiter& w) {
        if (w.all) {
            for (std::size_t i = 0; i < w.count; ++i)
                if (!w.objects[i]->IsSignalledLocked()) return false;
            for (std::size_t i = 0; i < w.count; ++i) w.objects[i]->TakeLocked();
            w.index = 0;
            return true;
        }
        for (std::size_t i = 0; i < w.count; ++i) {
            if (w.objects[i]->IsSignalledLocked()) {
                w.objects[i]->TakeLocked();
                w.index = i;
                return true;
            }
        }
        return false;
    }

    static void Register(Waiter& w) {
        for (std::size_t i = 0; i < w.count; ++i) {
            auto& list = w.objects[i]->m_waiters;
            if (std::find(list.begin(), list.end(), &w) == list.end()) list.push_back(&w);
        }
    }

    static void Unregister(Waiter& w) {
        for (std::size_t i = 0; i < w.count; ++i) {
            auto& list = w.objects[i]->m_waiters;
            list.erase(std::remove(list.begin(), list.end(), &w), list.end());
        }
    }

    static void Wake(Waitable& object) {
        // Oldest waiter first. Completing a wait removes it from this list (and only it), so
        // the next one moves into its place; no copy is made, as a Set runs for every frame.
        // Every waiter stays valid: its thread cannot leave before it gets the lock, which is
        // held throughout.
        std::vector<Waiter*>& waiters = object.m_waiters;
        std::size_t i = 0;
        while (i < waiters.size() && object.IsSignalledLocked()) {
            Waiter* w = waiters[i];
            if (w->done || !TrySatisfy(*w)) {
                ++i;
                continue;
            }
            Unregister(*w);
            w->done = true;
            w->wake.notify_one();
        }
    }
};

Waitable::~Waitable() = default;

WaitStatus Waitable::Wait(std::uint32_t ms) {
    Waitable* self = this;
    return WaitForObjects(&self, 1, false, ms).status;
}

std::size_t Waitable::WaiterCount() const {
    std::lock_guard<std::mutex> lock(SharedLock());
    return m_waiters.size();
}

void Waitable::WakeWaitersLocked() { WaitOperation::Wake(*this); }

MultiWaitResult WaitForObjects(Waitable* const* objects, std::size_t count, bool waitAll,
                               std::uint32_t ms) {
    const MultiWaitResult failed{WaitStatus::Failed, 0};
    if (!objects || count == 0 || count > kMaxWaitObjects) return failed;
    for (std::size_t i = 0; i < count; ++i) {
        if (!objects[i]) return failed;
        // Taking one object twice at one instant has no meaning.
        if (waitAll)
            for (std::size_t j = 0; j < i; ++j)
                if (objects[j] == objects[i]) return failed;
    }

    std::unique_lock<std::mutex> lock(SharedLock());
    Waiter w(objects, count, waitAll);
    if (WaitOperation::TrySatisfy(w)) return {WaitStatus::Signalled, w.index};
    if (ms == 0) return {WaitStatus::TimedOut, 0};

    WaitOperation::Register(w);
    if (ms == kWaitForever) {
        while (!w.done) w.wake.wait(lock);
    } else {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!w.done) {
            if (w.wake.wait_until(lock, deadline) == std::cv_status::timeout && !w.done) {
                WaitOperation::Unregister(w);
                return {WaitStatus::TimedOut, 0};
            }
        }
    }
    return {WaitStatus::Signalled, w.index};
}

std::shared_ptr<Event> Event::Create(bool manualReset, bool signalled) {
    try {
        return std::make_shared<Event>(Token{}, manualReset, signalled);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

Event::Event(Token, bool manualReset, bool signalled)
    : m_manualReset(manualReset), m_signalled(signalled) {}

void Event::Set() {
    std::lock_guard<std::mutex> lock(SharedLock());
    m_signalled = true;
    WakeWaitersLocked();
}

void Event::Reset() {
    std::lock_guard<std::mutex> lock(SharedLock());
    m_signalled = false;
}

void Event::Pulse() {
    std::lock_guard<std::mutex> lock(SharedLock());
    m_signalled = true;
    WakeWaitersLocked();
    m_signalled = false;
}

bool Event::IsSet() const {
    std::lock_guard<std::mutex> lock(SharedLock());
    return m_signalled;
}

void Event::TakeLocked() {
    if (!m_manualReset) m_signalled = false;
}

std::shared_ptr<Semaphore> Semaphore::Create(std::int32_t initial, std::int32_t maximum) {
    if (maximum < 1 || initial < 0 || initial > maximum) return nullptr;
    try {
        return std::make_shared<Semaphore>(Token{}, initial, maximum);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

Semaphore::Semaphore(Token, std::int32_t initial, std::int32_t maximum)
    : m_maximum(maximum), m_count(initial) {}

bool Semaphore::Release(std::int32_t count, std::int32_t* previous) {
    std::lock_guard<std::mutex> lock(SharedLock());
    if (count < 1 || count > m_maximum - m_count) return false;
    if (previous) *previous = m_count;
    m_count += count;
    WakeWaitersLocked();
    return true;
}

std::int32_t Semaphore::Count() const {
    std::lock_guard<std::mutex> lock(SharedLock());
    return m_count;
}

}  // namespace pf
