#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "oxaThreadCommon.h"  // also the multi-wait: OxaWaitForEvents, OxaMaxWaitEvents

using OXATimerCallback = OXAResult (*)(void* context);

// A timer with a thread of its own: after each period it calls the callback with the context,
// once or (periodic) until stopped. The callback runs on the timer thread, never under the
// timer's lock. It may destroy its own timer: the destruction then does not wait, and the
// thread ends once the callback has returned.
//
// A callback that returns a failure ends its run, and the timer stays dead: every later run is
// acknowledged and ends at once without waiting or calling back.
class OXATimer {
public:
    OXATimer(OXATimerCallback callback, void* context, bool periodic);
    virtual ~OXATimer();
    OXATimer(const OXATimer&) = delete;
    OXATimer& operator=(const OXATimer&) = delete;

    // Begins a run with this period and returns once the timer thread has taken it. During a
    // run the period is kept as the pending start (0 drops it), which begins as soon as the run
    // ends, and true is returned at once. False for 0 ms, without a callback, and on a timer
    // whose thread could not be made.
    bool Start(std::uint32_t milliseconds);
    // Ends the current run (waking the thread when it waits) and drops a pending start. True.
    bool Stop();

    bool IsRunning();
    bool IsPeriodic();
    void SetPeriodic(bool periodic);
    void SetCallback(OXATimerCallback callback, void* context);
    void GetCallback(OXATimerCallback* callback, void** context);

    struct State;

private:
    void KillTimerThread();
    bool WaitWhileFlag(const std::atomic<bool>& flag, std::uint32_t limitMs, const char* name);

    // Shared with the timer thread, so that a thread which had to be let go at the end never
    // touches freed memory.
    std::shared_ptr<State> m_state;
    OXAThread* m_thread = nullptr;
    std::mutex m_startSerial;  // one Start at a time waits for the acknowledgement
};
