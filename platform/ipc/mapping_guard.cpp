#include "platform/ipc/mapping_guard.h"

#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

namespace pf::ipc {
namespace {

// The guarded mappings, in fixed slots that the signal handler reads without a lock.
constexpr int kSlots = 4096;
enum : int { kFree = 0, kChanging = 1, kActive = 2 };

struct Slot {
    std::atomic<int> state{kFree};
    std::atomic<std::uintptr_t> start{0};
    std::atomic<std::size_t> length{0};
    std::atomic<int> inHandler{0};  // handlers looking at this slot; its owner waits for them
    std::atomic<bool> broken{false};
};

Slot g_slots[kSlots];
std::atomic<int> g_used{0};  // every slot in use lies below this
struct sigaction g_previous {};
std::once_flag g_installed;

// What would have happened without the guard.
void PassOn(int signal, siginfo_t* info, void* context) {
    if (g_previous.sa_flags & SA_SIGINFO) {
        if (g_previous.sa_sigaction) {
            g_previous.sa_sigaction(signal, info, context);
            return;
        }
    } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
        g_previous.sa_handler(signal);
        return;
    }
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    sigaction(SIGBUS, &standard, nullptr);
    // A fault happens again when the handler returns, now with the default action; a signal
    // that was sent is sent again.
    if (info->si_code <= 0) raise(SIGBUS);
}

void OnBusError(int signal, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    if (info && info->si_code > 0) {
        const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
        const int used = g_used.load();
        for (int i = 0; i < used; ++i) {
            Slot& slot = g_slots[i];
            if (slot.state.load() != kActive) continue;
            slot.inHandler.fetch_add(1);
            bool replaced = false;
            bool ours = false;
            if (slot.state.load() == kActive) {
                const std::uintptr_t start = slot.start.load();
                const std::size_t length = slot.length.load();
                if (address >= start && address - start < length) {
                    ours = true;
                    // The system call itself, safe in a signal handler; a sanitizer's wrapper
                    // would count the new zeros as a write racing with the other threads'
                    // reads, which see old contents or zeros either way.
                    replaced = syscall(SYS_mmap, start, length, PROT_READ | PROT_WRITE,
                                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != -1;
                    slot.broken.store(true);
                }
            }
            slot.inHandler.fetch_sub(1);
            if (replaced) {
                errno = savedErrno;
                return;
            }
            if (ours) break;
        }
    }
    errno = savedErrno;
    PassOn(signal, info, context);
}

void Install() {
    sigaction(SIGBUS, nullptr, &g_previous);
    struct sigaction action {};
    action.sa_sigaction = &OnBusError;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, nullptr);
}

}  // namespace

MappingGuard::MappingGuard(void* start, std::size_t length) {
    if (!start || length == 0) return;
    std::call_once(g_installed, &Install);
    for (int i = 0; i < kSlots; ++i) {
        Slot& slot = g_slots[i];
        int expected = kFree;
        if (!slot.state.compare_exchange_strong(expected, kChanging)) continue;
        slot.start.store(reinterpret_cast<std::uintptr_t>(start));
        slot.length.store(length);
        slot.broken.store(false);
        for (int used = g_used.load(); used < i + 1 && !g_used.compare_exchange_weak(used, i + 1);) {
        }
        slot.state.store(kActive);
        m_slot = i;
        return;
    }
}

MappingGuard::~MappingGuard() {
    if (m_slot < 0) return;
    Slot& slot = g_slots[m_slot];
    slot.state.store(kChanging);
    // A handler that saw the slot active may still be replacing the mapping.
    while (slot.inHandler.load() != 0) sched_yield();
    slot.start.store(0);
    slot.length.store(0);
    slot.broken.store(false);
    slot.state.store(kFree);
}

bool MappingGuard::Broken() const { return m_slot >= 0 && g_slots[m_slot].broken.load(); }

}  // namespace pf::ipc
