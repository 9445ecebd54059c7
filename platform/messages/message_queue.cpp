#include "platform/messages/message_queue.h"

#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace pf {
namespace {

using Task = std::function<void()>;
using Hook = std::shared_ptr<const Task>;

// Ids of known threads (see CurrentThreadId) that have ended, kept until the kernel no longer
// knows them: a post in a thread's last moments is refused rather than queued for nobody.
constexpr std::size_t kEndedSweepSize = 64;

struct Registry {
    std::mutex lock;
    std::unordered_map<ThreadId, std::deque<Task>> queues;
    std::unordered_set<ThreadId> known;  // live threads whose end we hear of
    std::unordered_set<ThreadId> ended;
    std::unordered_map<ThreadId, Hook> hooks;
};

// Never destroyed: detached threads may post while the process ends.
Registry& TheRegistry() {
    static Registry* registry = new Registry;
    return *registry;
}

void ThreadBegun(ThreadId thread) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.lock);
    r.known.insert(thread);
    r.ended.erase(thread);  // the kernel gave an old id to a new thread
}

void ThreadEnding(ThreadId thread) {
    Registry& r = TheRegistry();
    std::deque<Task> dropped;
    Hook hook;
    {
        std::lock_guard<std::mutex> lock(r.lock);
        auto q = r.queues.find(thread);
        if (q != r.queues.end()) {
            dropped.swap(q->second);
            r.queues.erase(q);
        }
        auto h = r.hooks.find(thread);
        if (h != r.hooks.end()) {
            hook = std::move(h->second);
            r.hooks.erase(h);
        }
        r.known.erase(thread);
        if (r.ended.size() >= kEndedSweepSize)
            for (auto it = r.ended.begin(); it != r.ended.end();)
                it = IsThreadAlive(*it) ? std::next(it) : r.ended.erase(it);
        r.ended.insert(thread);
    }
    // Dropped tasks are destroyed outside the lock: what they hold may post in turn.
}

const bool g_listening = (AddThreadListener(&ThreadBegun, &ThreadEnding), true);

thread_local bool t_inHook = false;

}  // namespace

bool PostThreadTask(ThreadId thread, std::function<void()> task) {
    if (!task || thread == 0) return false;
    Registry& r = TheRegistry();
    std::deque<Task> dropped;
    std::lock_guard<std::mutex> lock(r.lock);
    if (!r.known.count(thread)) {
        if (r.ended.count(thread)) {
            if (!IsThreadAlive(thread)) r.ended.erase(thread);
            return false;
        }
        // A thread that never asked for its id: its end is only seen by asking the kernel.
        if (!IsThreadAlive(thread)) {
            auto q = r.queues.find(thread);
            if (q != r.queues.end()) {
                dropped.swap(q->second);
                r.queues.erase(q);
            }
            return false;
        }
    }
    r.queues[thread].push_back(std::move(task));
    return true;
}

int PumpThreadMessages(bool all) {
    Registry& r = TheRegistry();
    const ThreadId self = CurrentThreadId();

    if (!t_inHook) {
        Hook hook;
        {
            std::lock_guard<std::mutex> lock(r.lock);
            auto h = r.hooks.find(self);
            if (h != r.hooks.end()) hook = h->second;
        }
        if (hook) {
            struct InHook {
                InHook() { t_inHook = true; }
                ~InHook() { t_inHook = false; }
            } inHook;
            (*hook)();
        }
    }

    int ran = 0;
    for (;;) {
        Task task;
        {
            std::lock_guard<std::mutex> lock(r.lock);
            auto q = r.queues.find(self);
            if (q == r.queues.end() || q->second.empty()) break;
            task = std::move(q->second.front());
            q->second.pop_front();
        }
        task();
        ++ran;
        if (!all) break;
    }
    return ran;
}

bool HasThreadMessages() {
    Registry& r = TheRegistry();
    const ThreadId self = CurrentThreadId();
    std::lock_guard<std::mutex> lock(r.lock);
    auto q = r.queues.find(self);
    return q != r.queues.end() && !q->second.empty();
}

void SetPumpHook(ThreadId thread, std::function<void()> hook) {
    Registry& r = TheRegistry();
    Hook installed = hook ? std::make_shared<const Task>(std::move(hook)) : nullptr;
    Hook old;
    {
        std::lock_guard<std::mutex> lock(r.lock);
        auto h = r.hooks.find(thread);
        if (h != r.hooks.end()) old = std::move(h->second);
        // A hook for a thread that has ended would never run nor go.
        if (installed && (r.ended.count(thread) || !IsThreadAlive(thread))) installed.reset();
        if (installed)
            r.hooks[thread] = std::move(installed);
        else if (h != r.hooks.end())
            r.hooks.erase(h);
    }
}

}  // namespace pf
