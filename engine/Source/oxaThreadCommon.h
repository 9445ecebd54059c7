#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

#include "oxaTypes.h"

namespace pf {
class CriticalSection;
class Event;
class Semaphore;
class Thread;
}  // namespace pf

// The time-out of a wait without limit.
inline constexpr std::uint32_t OxaWaitForever = 0xFFFFFFFFu;

// A critical section: re-entrant for the thread that holds it.
class OXAMutex {
public:
    OXAMutex();
    virtual ~OXAMutex();
    OXAMutex(const OXAMutex&) = delete;
    OXAMutex& operator=(const OXAMutex&) = delete;

    void Lock();
    void Unlock();
    bool TryLock();

private:
    pf::CriticalSection* m_section;
};

// Holds an OXAMutex for one scope.
class OXAMutexLock {
public:
    explicit OXAMutexLock(OXAMutex& mutex) : m_mutex(mutex) { m_mutex.Lock(); }
    ~OXAMutexLock() { m_mutex.Unlock(); }
    OXAMutexLock(const OXAMutexLock&) = delete;
    OXAMutexLock& operator=(const OXAMutexLock&) = delete;

private:
    OXAMutex& m_mutex;
};

// An unnamed event, manual or automatic reset. Without a handle (none could be made) every
// operation does nothing and reports failure.
class OXAEvent {
public:
    using Handle = std::shared_ptr<pf::Event>;

    // Initially not signalled.
    explicit OXAEvent(bool manualReset = false);
    // Adopts an existing event.
    explicit OXAEvent(Handle handle);
    ~OXAEvent();
    OXAEvent(const OXAEvent&) = delete;
    OXAEvent& operator=(const OXAEvent&) = delete;

    // True when done; false without a handle.
    bool Set();
    bool Reset();
    bool Pulse();

    // 0 when signalled, OXAResult_EventTimeout when the time passed, OXAResult_GeneralError
    // without a handle. An automatic-reset event is clear again after a successful wait.
    OXAResult Wait(std::uint32_t milliseconds = OxaWaitForever);

    const Handle& GetHandle() const { return m_handle; }

private:
    Handle m_handle;
};

// An unnamed semaphore with initial count 1 and maximum 10.
class OXASemaphore {
public:
    OXASemaphore();
    ~OXASemaphore();
    OXASemaphore(const OXASemaphore&) = delete;
    OXASemaphore& operator=(const OXASemaphore&) = delete;

    // Waits without limit for one count.
    void Lock();
    // Gives one count back; false when there is no handle or the count is at its maximum.
    bool Unlock();

    // Lockers that wait or hold a count (incremented before each wait, decremented after each
    // release).
    std::int32_t GetLockCount() const { return m_lockCount.load(); }
    const std::shared_ptr<pf::Semaphore>& GetHandle() const { return m_handle; }

private:
    std::shared_ptr<pf::Semaphore> m_handle;
    std::atomic<std::int32_t> m_lockCount{0};
};

using OXAThreadFunction = OXAResult (*)(void* object, void* argument);
using OXAThreadCompletion = void (*)(void* object, void* argument, OXAResult result);

// A worker thread with a cooperative stop request: the thread function watches the kill event
// (IsKillRequested, or a wait on GetKillEvent) and returns within 5000 ms of it.
//
// A thread that does not stop in time cannot be ended from outside: KillThread then lets it go
// (detaches it) and reports result OXAResult_Error. What the thread itself uses of this object
// (its kill event, result and flags) lives on with it, so the stray thread touches no freed
// memory of ours; its completion function is no longer called.
class OXAThread {
    struct DeferStart {};

public:
    // Starts the thread at once.
    OXAThread(std::uint32_t creatorThreadId, OXAThreadFunction threadFunction,
              OXAThreadCompletion completion, int completionFlag, void* object, void* argument,
              std::uint32_t value);
    virtual ~OXAThread();
    OXAThread(const OXAThread&) = delete;
    OXAThread& operator=(const OXAThread&) = delete;

    // Stores a new thread in *thread (before it starts, so the thread may read it) with the
    // calling thread as its creator, completion flag 1 and value 1. OXAResult_Executing when it
    // runs, OXAResult_AsyncNotPossible when it could not be started (the object is stored all
    // the same; the caller destroys it).
    static OXAResult CreateThread(OXAThread** thread, OXAThreadFunction threadFunction,
                                  OXAThreadCompletion completion, void* object, void* argument);

    // Signals the kill event and waits up to 5000 ms for the thread to end. 1, or 0 when the
    // kill event could not be set.
    int KillThread();
    bool IsKillRequested() const;

    // No thread can be ended safely from outside. True when the thread has already ended;
    // otherwise it is asked to stop (kill event), let go as by a failed KillThread, and false
    // is returned.
    bool Terminate();

    pf::Thread* GetHandle() const { return m_thread.get(); }
    OXAEvent* GetKillEvent() const;
    std::uint32_t GetThreadId() const;
    OXAResult GetResult() const;
    void SetResult(OXAResult result);
    void* GetObject() const;
    void* GetArgument() const;
    OXAThreadFunction GetThreadFunction() const;
    OXAThreadCompletion GetCompletion() const;
    int GetCompletionFlag() const;
    bool IsRunning() const;
    std::uint32_t GetValue() const;
    std::uint32_t GetCreatorThreadId() const;

    struct Control;

private:
    OXAThread(DeferStart, std::uint32_t creatorThreadId, OXAThreadFunction threadFunction,
              OXAThreadCompletion completion, int completionFlag, void* object, void* argument,
              std::uint32_t value);
    void Start();
    void OpenStartGate();
    void LetGo();
    bool IsFinishing() const;

    std::shared_ptr<Control> m_control;  // shared with the thread
    std::unique_ptr<pf::Thread> m_thread;
};

// The most events OxaWaitForEvents accepts.
std::uint32_t OxaMaxWaitEvents();

// Waits for any one of the events (the index of the first signalled one; an automatic-reset
// event among them is reset only when it is the one returned) or, with waitAll, for all of them
// at one instant (0; they are all taken together). OXAResult_EventTimeout after milliseconds
// (OxaWaitForever: no limit), OXAResult_GeneralError for more than OxaMaxWaitEvents events, an
// event without a handle, or an event listed twice in a wait for all. With `elapsed`, receives
// the milliseconds that the call took.
OXAResult OxaWaitForEvents(std::uint32_t count, OXAEvent* const* events, int waitAll,
                           std::uint32_t milliseconds, std::uint32_t* elapsed = nullptr);
