#pragma once
#include <pthread.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/kernel/thread_id.h"

namespace pf {

// A thread of the process. The body runs on the new thread; the Thread object is its handle,
// used by one owner. A thread that is neither joined nor detached when its handle is destroyed
// is joined when it has already ended and detached otherwise (a destructor never blocks).
class Thread {
public:
    Thread();
    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Starts body on a new thread with the default stack size and returns when the thread runs,
    // so that Id() is known. The body begins only after Start is done with this handle. False,
    // with the system's error number in *error, when no thread could be made. One start per
    // handle.
    bool Start(std::function<void()> body, int* error = nullptr);

    bool Started() const { return m_state != nullptr; }
    ThreadId Id() const;

    // Waits up to ms (kWaitForever: no limit) for the thread to end and then joins it. True when
    // it has ended. A thread never waits for itself: that returns false at once.
    bool Join(std::uint32_t ms);

    // The thread runs on unattended; its own state stays alive until it ends.
    void Detach();
    bool Joinable() const { return m_joinable; }

    // True once the body has returned (also after Detach).
    bool HasEnded() const;

    struct State;

private:
    std::shared_ptr<State> m_state;
    pthread_t m_handle{};
    bool m_joinable = false;
};

// Tests make the next `count` starts fail with the system error `error`, as when the system
// has no threads left.
void FailThreadStartsForTest(int count, int error);

}  // namespace pf
