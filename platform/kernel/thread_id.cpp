#include "platform/kernel/thread_id.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>
#include <utility>
#include <vector>

namespace pf {
namespace {

struct Listeners {
    std::mutex lock;
    std::vector<std::pair<ThreadListener, ThreadListener>> list;

    std::vector<std::pair<ThreadListener, ThreadListener>> Copy() {
        std::lock_guard<std::mutex> guard(lock);
        return list;
    }
};

// Never destroyed: threads may end while the process ends.
Listeners& TheListeners() {
    static Listeners* listeners = new Listeners;
    return *listeners;
}

// Trivially destructible, so the id stays readable while the thread's other thread-local
// objects are destroyed.
thread_local ThreadId t_id = 0;

struct Presence {
    ~Presence() {
        for (const auto& l : TheListeners().Copy())
            if (l.second) l.second(t_id);
    }
};

}  // namespace

ThreadId CurrentThreadId() {
    if (t_id == 0) {
        t_id = static_cast<ThreadId>(gettid());
        thread_local Presence presence;
        for (const auto& l : TheListeners().Copy())
            if (l.first) l.first(t_id);
    }
    return t_id;
}

bool IsThreadAlive(ThreadId thread) {
    if (thread == 0) return false;
    // Signal 0 only checks that the thread exists in our thread group.
    return syscall(SYS_tgkill, getpid(), static_cast<pid_t>(thread), 0) == 0;
}

void AddThreadListener(ThreadListener begun, ThreadListener ending) {
    Listeners& l = TheListeners();
    std::lock_guard<std::mutex> guard(l.lock);
    l.list.emplace_back(begun, ending);
}

}  // namespace pf
