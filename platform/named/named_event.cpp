/*
 * Implements an event shared between processes as two atomic words in a named shared memory block.
 * The first holder stores the state, then the kind; a process that opens an existing event waits
 * for a nonzero kind before it uses the block. Setting stores 1 in the state word and wakes futex
 * sleepers, while waiting loops over test, deadline check and sleep, so the state word and not the
 * wake-up decides the result. An automatic event is taken by swapping 1 for 0, which lets one
 * waiter through per signal.
 */
#include "platform/named/named_event.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <string>

#include "platform/named/named_objects.h"

namespace pf {

struct NamedEvent::Layout {
    std::atomic<std::uint32_t> kind;   // 0 while the creator sets it up, 1 automatic, 2 manual reset
    std::atomic<std::uint32_t> state;  // 1 signalled; waiters sleep on this word
};

namespace {

constexpr std::uint32_t kAutomatic = 1;
constexpr std::uint32_t kManual = 2;

static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "a futex word must be a plain word");

// The shared memory of an event has a name of its own, so that a mutex or block of the same
// name is another object.
std::string MemoryName(const char* name) { return name ? std::string(name) + "@event" : std::string(); }

std::uint32_t* Word(std::atomic<std::uint32_t>* a) { return reinterpret_cast<std::uint32_t*>(a); }

void Wake(std::atomic<std::uint32_t>* word, int count) {
    syscall(SYS_futex, Word(word), FUTEX_WAKE, count, nullptr, nullptr, 0);
}

// Sleeps while the word holds value, at most until the deadline (none: no limit).
void Sleep(std::atomic<std::uint32_t>* word, std::uint32_t value, const timespec* deadline) {
    timespec relative {};
    const timespec* timeout = nullptr;
    if (deadline) {
        timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        // With the deadline at 12.2 s and the clock at 11.9 s this gives 1000000000 - 700000000 =
        // 300000000 ns; FUTEX_WAIT takes such a relative time.
        long long ns = (deadline->tv_sec - now.tv_sec) * 1000000000LL + (deadline->tv_nsec - now.tv_nsec);
        if (ns <= 0) return;
        relative.tv_sec = static_cast<time_t>(ns / 1000000000LL);
        relative.tv_nsec = static_cast<long>(ns % 1000000000LL);
        timeout = &relative;
    }
    // FUTEX_WAIT without the private flag: the word is shared with other processes.
    syscall(SYS_futex, Word(word), FUTEX_WAIT, value, timeout, nullptr, 0);
}

bool Passed(const timespec& deadline) {
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

}  // namespace

NamedEvent::NamedEvent(std::unique_ptr<NamedSharedMemory> memory, Layout* layout)
    : m_memory(std::move(memory)), m_layout(layout) {}

// Defined here because the header only forward-declares NamedSharedMemory, and unique_ptr needs
// the complete type to delete it.
NamedEvent::~NamedEvent() = default;

std::unique_ptr<NamedEvent> NamedEvent::CreateOrOpen(const char* name, bool manualReset, bool signalled,
                                                     bool* existed) {
    // The suffix takes 6 of the 200 characters, so an event name may have at most 194.
    if (!IsValidObjectName(name) || MemoryName(name).size() > 200) {
        errno = EINVAL;
        return nullptr;
    }
    bool had = false;
    auto memory = NamedSharedMemory::CreateOrOpen(MemoryName(name).c_str(), sizeof(Layout), &had);
    if (!memory) return nullptr;
    auto* layout = static_cast<Layout*>(memory->View());
    if (!had) {
        layout->state.store(signalled ? 1 : 0);
        // Stored last with release order: whoever loads a nonzero kind with acquire also sees the
        // initial state.
        layout->kind.store(manualReset ? kManual : kAutomatic, std::memory_order_release);
    }
    if (existed) *existed = had;
    return std::unique_ptr<NamedEvent>(new NamedEvent(std::move(memory), layout));
}

std::unique_ptr<NamedEvent> NamedEvent::OpenExisting(const char* name) {
    if (!IsValidObjectName(name) || MemoryName(name).size() > 200) {
        errno = EINVAL;
        return nullptr;
    }
    auto memory = NamedSharedMemory::OpenExisting(MemoryName(name).c_str(), sizeof(Layout));
    if (!memory) return nullptr;
    auto* layout = static_cast<Layout*>(memory->View());
    // The creator sets the kind right after it made the block; give it a moment.
    for (int i = 0; i < 200 && layout->kind.load(std::memory_order_acquire) == 0; ++i) usleep(500);
    // Still 0 after 200 naps of 500 microseconds, about 100 ms: the open fails with EAGAIN.
    if (layout->kind.load(std::memory_order_acquire) == 0) {
        errno = EAGAIN;
        return nullptr;
    }
    return std::unique_ptr<NamedEvent>(new NamedEvent(std::move(memory), layout));
}

bool NamedEvent::IsManualReset() const { return m_layout->kind.load(std::memory_order_acquire) == kManual; }
bool NamedEvent::IsSet() const { return m_layout->state.load() != 0; }

void NamedEvent::Set() {
    // The store must precede the wake: a waiter that read 0 but is not yet asleep then finds 1 in
    // the futex call and returns at once. Setting an event that is already set adds no second
    // signal.
    m_layout->state.store(1);
    Wake(&m_layout->state, IsManualReset() ? INT_MAX : 1);
}

void NamedEvent::Reset() { m_layout->state.store(0); }

WaitStatus NamedEvent::Wait(std::uint32_t ms) {
    timespec deadline {};
    const bool limited = ms != kWaitForever;
    if (limited) {
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += ms / 1000;
        deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
        // Carries into the seconds: 1500 ms from 10.7 s gives 11 s and 1200000000 ns, which
        // becomes 12.2 s.
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
    }
    const bool manual = IsManualReset();
    for (;;) {
        if (manual) {
            if (m_layout->state.load() != 0) return WaitStatus::Signalled;
        } else {
            // Set anew in each round, since a failed exchange overwrites it with the value found.
            std::uint32_t expected = 1;
            if (m_layout->state.compare_exchange_strong(expected, 0)) return WaitStatus::Signalled;
        }
        // Checked after the state, so a signal present at the deadline still counts.
        if (limited && Passed(deadline)) return WaitStatus::TimedOut;
        if (ms == 0) return WaitStatus::TimedOut;
        Sleep(&m_layout->state, 0, limited ? &deadline : nullptr);
    }
}

}  // namespace pf
