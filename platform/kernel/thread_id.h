#pragma once
#include <cstdint>

namespace pf {

// A thread's id is its kernel thread id (gettid): unique among the live threads of the
// machine, and what the system's tools (ps -L, /proc/<pid>/task) show.
using ThreadId = std::uint32_t;

// The calling thread's id. The first call makes the thread known: the thread listeners hear of
// it then and again as it ends. Every thread started through pf::Thread is known.
ThreadId CurrentThreadId();

// True while a thread with this id runs in this process (it may be in its last moments).
bool IsThreadAlive(ThreadId thread);

// Listeners of known threads: `begun` runs on a thread at its first CurrentThreadId call,
// `ending` on it while it ends (it may still ask for its id then). For services that keep
// per-thread state, such as message queues. A listener added later hears of later events only.
using ThreadListener = void (*)(ThreadId thread);
void AddThreadListener(ThreadListener begun, ThreadListener ending);

}  // namespace pf
