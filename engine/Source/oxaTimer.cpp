#include "oxaTimer.h"

#include "oxaLog.h"
#include "oxaNames.h"
#include "oxaPlatform.h"
#include "platform/kernel/thread_id.h"

namespace {
constexpr int kCommandQuit = 1;
constexpr int kCommandRun = 2;
constexpr std::uint32_t kFinishLimitMs = 15000;
constexpr std::uint32_t kQuitAckMs = 500;
}  // namespace

struct OXATimer::State {
    std::atomic<bool> waiting{false};
    void* context = nullptr;
    OXATimerCallback callback = nullptr;
    std::atomic<bool> cancel{false};
    std::atomic<int> command{0};
    OXAMutex lock;  // callback, context, repeat flag, and the running flag's changes
    OXAEvent commandEvent{true};
    OXAEvent acknowledgeEvent{true};
    OXAEvent cancelEvent{true};
    bool repeat = false;
    std::atomic<std::uint32_t> pendingStart{0};
    std::atomic<bool> threadAlive{false};
    std::atomic<std::uint32_t> period{0};
    std::atomic<bool> running{false};

    OXAResult Run();
};

namespace {

void NoCompletion(void*, void*, OXAResult) {}

OXAResult TimerThread(void*, void* argument) {
    if (!argument) return OXAResult_NoThreadEntry;
    // The argument is this thread's own reference to the timer's state.
    auto* holder = static_cast<std::shared_ptr<OXATimer::State>*>(argument);
    const std::shared_ptr<OXATimer::State> state = std::move(*holder);
    delete holder;
    return state->Run();
}

}  // namespace

OXAResult OXATimer::State::Run() {
    threadAlive = true;
    OXAResult result = OXAResult_NoError;
    for (;;) {
        commandEvent.Wait();
        commandEvent.Reset();
        const int taken = command;
        if (taken == kCommandQuit) {
            acknowledgeEvent.Set();
            break;
        }
        if (taken != kCommandRun) continue;

        {
            OXAMutexLock guard(lock);
            running = true;
        }
        acknowledgeEvent.Set();
        for (;;) {
            while (!OxaFailed(result) && !cancel) {
                {
                    // Under the lock with Stop: either Stop sees the waiting flag and wakes us,
                    // or we see its cancel flag and do not wait at all.
                    OXAMutexLock guard(lock);
                    if (cancel) break;
                    waiting = true;
                }
                cancelEvent.Wait(period);
                {
                    OXAMutexLock guard(lock);
                    cancelEvent.Reset();
                    waiting = false;
                }
                if (cancel) break;
                OXATimerCallback call;
                void* callContext;
                {
                    OXAMutexLock guard(lock);
                    call = callback;
                    callContext = context;
                }
                if (call) result = call(callContext);
                OXAMutexLock guard(lock);
                if (!repeat) cancel = true;
            }

            // The run is over. A start asked for during it begins here, under the lock, so that
            // no Start ever waits for an acknowledgement that only this thread could give.
            OXAMutexLock guard(lock);
            const std::uint32_t next = pendingStart.exchange(0);
            if (next != 0) cancel = false;
            if (next == 0 || !callback) {
                running = false;
                break;
            }
            period = next;
        }
    }
    threadAlive = false;
    return result;
}

OXATimer::OXATimer(OXATimerCallback callback, void* context, bool periodic)
    : m_state(std::make_shared<State>()) {
    m_state->callback = callback;
    m_state->context = context;
    m_state->repeat = periodic;
    auto* argument = new std::shared_ptr<State>(m_state);
    const OXAResult created =
        OXAThread::CreateThread(&m_thread, &TimerThread, &NoCompletion, nullptr, argument);
    if (created != OXAResult_Executing) {
        delete argument;  // no thread took it
        OXA_CRITICAL("OXATimer => Error creating thread: %s", OxaResultName(created));
        KillTimerThread();
    }
}

OXATimer::~OXATimer() { KillTimerThread(); }

bool OXATimer::Start(std::uint32_t milliseconds) {
    if (!m_thread) return false;
    std::lock_guard<std::mutex> serial(m_startSerial);
    State& s = *m_state;
    {
        OXAMutexLock guard(s.lock);
        if (s.running) {
            s.pendingStart = milliseconds;
            return true;
        }
        s.cancel = false;
        if (milliseconds == 0 || !s.callback) return false;
        s.period = milliseconds;
        s.command = kCommandRun;
        s.commandEvent.Set();
    }
    const bool taken = s.acknowledgeEvent.Wait() == OXAResult_NoError;
    s.acknowledgeEvent.Reset();
    return taken;
}

bool OXATimer::Stop() {
    State& s = *m_state;
    OXAMutexLock guard(s.lock);
    if (!s.running) return true;
    // Also when the run is ending already: a start asked for since then must not outlive Stop.
    s.pendingStart = 0;
    if (s.cancel) return true;
    s.cancel = true;
    if (s.waiting) {
        s.waiting = false;
        s.cancelEvent.Set();
    }
    return true;
}

bool OXATimer::IsRunning() {
    OXAMutexLock guard(m_state->lock);
    return m_state->running;
}

bool OXATimer::IsPeriodic() {
    OXAMutexLock guard(m_state->lock);
    return m_state->repeat;
}

void OXATimer::SetPeriodic(bool periodic) {
    OXAMutexLock guard(m_state->lock);
    m_state->repeat = periodic;
}

void OXATimer::SetCallback(OXATimerCallback callback, void* context) {
    OXAMutexLock guard(m_state->lock);
    m_state->callback = callback;
    m_state->context = context;
}

void OXATimer::GetCallback(OXATimerCallback* callback, void** context) {
    OXAMutexLock guard(m_state->lock);
    if (callback) *callback = m_state->callback;
    if (context) *context = m_state->context;
}

void OXATimer::KillTimerThread() {
    if (!m_thread) return;
    State& s = *m_state;
    if (m_thread->GetHandle() && m_thread->GetThreadId() == pf::CurrentThreadId()) {
        // Destroyed from its own callback: the thread cannot wait for itself. The run is
        // cancelled and the thread quits once the callback returns; it holds the state, so it
        // touches nothing of this object.
        Stop();
        s.command = kCommandQuit;
        s.commandEvent.Set();
        delete m_thread;  // lets the thread go instead of waiting for it
        m_thread = nullptr;
        return;
    }
    // A thread that never started has nothing to finish or acknowledge.
    if (m_thread->GetHandle()) {
        Stop();
        WaitWhileFlag(s.running, kFinishLimitMs, "OXATimer timer");
        s.command = kCommandQuit;
        s.commandEvent.Set();
        if (s.acknowledgeEvent.Wait(kQuitAckMs) != OXAResult_NoError)
            OXA_CRITICAL("KillTimerThread():Timer[0x%.8lX] => Run Command was not ack'd, timer "
                         "thread already gone!",
                         static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(this)));
        else
            WaitWhileFlag(s.threadAlive, kFinishLimitMs, "OXATimer thread");
        m_thread->KillThread();
    }
    delete m_thread;
    m_thread = nullptr;
}

bool OXATimer::WaitWhileFlag(const std::atomic<bool>& flag, std::uint32_t limitMs, const char* name) {
    const std::uint32_t start = OxaGetTicks();
    std::uint32_t lastReport = start;
    unsigned long seconds = 0;
    while (flag && OxaGetTicks() - start < limitMs) {
        OxaSleep(1);
        const std::uint32_t now = OxaGetTicks();
        if (now - lastReport > 1000) {
            lastReport = now;
            ++seconds;
            OXA_WARNING("Have waited %lu seconds for %s to finish (timer address = 0x%.8lX)", seconds,
                        name, static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(this)));
        }
    }
    return !flag;
}
