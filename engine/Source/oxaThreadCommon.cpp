/*
 * Wraps the platform's lock, event, semaphore, thread and multi-object wait in small classes. An
 * OXAThread and the code on its thread share one Control block through shared_ptr, so either side
 * may go first. A new thread waits at the start gate, runs its function, then stores the result
 * and runs the completion unless it was let go meanwhile. Stopping is cooperative: the kill event
 * asks, and a thread that does not end in time is detached and runs on.
 */
#include "oxaThreadCommon.h"

#include <mutex>
#include <new>
#include <utility>

#include "oxaLog.h"
#include "oxaPlatform.h"
#include "platform/kernel/critical_section.h"
#include "platform/kernel/thread.h"
#include "platform/kernel/waitable.h"

// ---- OXAMutex

OXAMutex::OXAMutex() : m_section(new (std::nothrow) pf::CriticalSection) {}

OXAMutex::~OXAMutex() { delete m_section; }

void OXAMutex::Lock() {
    if (m_section) m_section->Enter();
}

void OXAMutex::Unlock() {
    if (m_section) m_section->Leave();
}

// Without a section Lock and Unlock do nothing, so the try succeeds too and callers take the same
// path.
bool OXAMutex::TryLock() { return m_section ? m_section->TryEnter() : true; }

// ---- OXAEvent

namespace {
OXAResult ResultOfWait(pf::WaitStatus status) {
    switch (status) {
        case pf::WaitStatus::Signalled: return OXAResult_NoError;
        case pf::WaitStatus::TimedOut: return OXAResult_EventTimeout;
        // Leaves the switch for the general error below, as would a status not listed here.
        case pf::WaitStatus::Failed: break;
    }
    return OXAResult_GeneralError;
}
}  // namespace

OXAEvent::OXAEvent(bool manualReset) : m_handle(pf::Event::Create(manualReset, false)) {}

OXAEvent::OXAEvent(Handle handle) : m_handle(std::move(handle)) {}

OXAEvent::~OXAEvent() = default;

// The result tells whether there is an event, not whether a waiter woke. KillThread relies on it
// to return early without a kill event.
bool OXAEvent::Set() {
    if (!m_handle) return false;
    m_handle->Set();
    return true;
}

bool OXAEvent::Reset() {
    if (!m_handle) return false;
    m_handle->Reset();
    return true;
}

bool OXAEvent::Pulse() {
    if (!m_handle) return false;
    m_handle->Pulse();
    return true;
}

OXAResult OXAEvent::Wait(std::uint32_t milliseconds) {
    const Handle handle = m_handle;  // the event outlives this wait even if we do not
    if (!handle) return OXAResult_GeneralError;
    return ResultOfWait(handle->Wait(milliseconds));
}

// ---- OXASemaphore

OXASemaphore::OXASemaphore() : m_handle(pf::Semaphore::Create(1, 10)) {
    if (!m_handle) OXA_WARNING("OXASemaphore::Unlock(): Semaphore Creation Failed");
}

OXASemaphore::~OXASemaphore() = default;

void OXASemaphore::Lock() {
    const std::shared_ptr<pf::Semaphore> handle = m_handle;
    if (!handle) return;
    // Counted before the wait, so the number includes threads still waiting here.
    ++m_lockCount;
    // A semaphore has no owner, so its wait cannot be abandoned; without a time-out only a
    // time-out report is possible at all, and it is kept for waits that ever get one.
    if (handle->Wait(OxaWaitForever) == pf::WaitStatus::TimedOut)
        OXA_WARNING("OXASemaphore::Lock(): Semaphore not released, wait timeout.");
}

bool OXASemaphore::Unlock() {
    if (!m_handle) {
        OXA_WARNING("OXASemaphore::Unlock(): Invalid Semaphore Handle");
        return false;
    }
    // The count drops only after a successful release; a refused one leaves it unchanged.
    if (!m_handle->Release(1)) return false;
    --m_lockCount;
    return true;
}

// ---- OXAThread

namespace {
constexpr std::uint32_t kKillGraceMs = 5000;
}

// What the thread itself uses: shared with it, so that it lives on with a thread that was let go.
struct OXAThread::Control {
    Control(std::uint32_t value_, std::uint32_t creator, int completionFlag_, void* argument_,
            void* object_, OXAThreadFunction function_, OXAThreadCompletion completion_)
        : value(value_),
          creatorThreadId(creator),
          completionFlag(completionFlag_),
          argument(argument_),
          object(object_),
          threadFunction(function_),
          completion(completion_) {}

    const std::uint32_t value;
    std::atomic<bool> running{false};
    const std::uint32_t creatorThreadId;
    std::atomic<int> completionFlag;
    void* const argument;
    void* const object;
    const OXAThreadFunction threadFunction;
    const OXAThreadCompletion completion;
    std::atomic<std::uint32_t> threadId{0};
    std::atomic<OXAResult> result{OXAResult_NoError};
    // Manual reset keeps the request set, so IsKillRequested can poll it repeatedly without using
    // it up.
    OXAEvent killEvent{true};
    // Opened when the creator is done with the new object: the thread may then even destroy it.
    OXAEvent startGate{true};

    // Once a thread is let go, its end no longer reports: no result, no completion. A thread
    // whose function has returned is finishing: it is not let go before its completion ran.
    std::mutex endLock;
    bool letGo = false;
    bool finishing = false;

    // Runs on the new thread and works on this block alone, not on the OXAThread, which the
    // completion may delete.
    void Run() {
        threadId = pf::CurrentThreadId();
        startGate.Wait();
        const OXAResult r = threadFunction ? threadFunction(object, argument) : OXAResult_NoThreadEntry;
        bool complete = false;
        {
            // Testing letGo and setting finishing under one lock settles the end: a thread let go
            // before this point stores nothing, while one that gets past it stores its result and
            // goes on to its completion.
            std::lock_guard<std::mutex> lock(endLock);
            if (letGo) return;
            finishing = true;
            result = r;
            complete = completionFlag != 0;
        }
        // The completion runs outside endLock, because IsFinishing needs that lock while a long
        // completion is still at work. The flag is cleared only afterwards, so it stays nonzero
        // during the call.
        if (complete) {
            if (completion) completion(object, argument, r);
            completionFlag = 0;
        }
    }
};

// Opens the gate inside the constructor, so the function may already run before the creator has
// the pointer. CreateThread takes the deferred path to store the pointer first.
OXAThread::OXAThread(std::uint32_t creatorThreadId, OXAThreadFunction threadFunction,
                     OXAThreadCompletion completion, int completionFlag, void* object,
                     void* argument, std::uint32_t value)
    : OXAThread(DeferStart{}, creatorThreadId, threadFunction, completion, completionFlag, object,
                argument, value) {
    Start();
    OpenStartGate();
}

// Makes only the Control block. Start and then OpenStartGate must follow before the thread
// function can run.
OXAThread::OXAThread(DeferStart, std::uint32_t creatorThreadId, OXAThreadFunction threadFunction,
                     OXAThreadCompletion completion, int completionFlag, void* object,
                     void* argument, std::uint32_t value)
    : m_control(std::make_shared<Control>(value, creatorThreadId, completionFlag, argument, object,
                                          threadFunction, completion)) {}

void OXAThread::Start() {
    // Handle and running flag are in place before the thread can look at them.
    m_thread = std::make_unique<pf::Thread>();
    m_control->running = true;
    int error = 0;
    // The lambda holds its own reference rather than this, so the block survives if the OXAThread
    // is deleted while a detached thread runs on.
    std::shared_ptr<Control> control = m_control;
    if (m_thread->Start([control] { control->Run(); }, &error)) {
        // Run stores the id as well; setting it here makes it available once Start returns, even
        // if the thread has not got that far.
        m_control->threadId = m_thread->Id();
        return;
    }
    m_control->running = false;
    // An empty m_thread marks the failed start: the destructor then skips KillThread, and
    // Terminate returns false.
    m_thread.reset();
    OXA_WARNING("OXAThread::OXAThread(): CreateThread() failed, lastErr = %d", error);
}

OXAThread::~OXAThread() {
    OXA_WHISPER("delete OXAThread()");
    if (m_thread) {
        KillThread();
        m_thread.reset();
    }
}

// The caller receives the object even when the start fails with OXAResult_AsyncNotPossible, and
// then still has to delete it.
OXAResult OXAThread::CreateThread(OXAThread** thread, OXAThreadFunction threadFunction,
                                  OXAThreadCompletion completion, void* object, void* argument) {
    if (!thread) return OXAResult_GeneralError;  // nobody could ever stop or free it
    auto* created = new OXAThread(DeferStart{}, pf::CurrentThreadId(), threadFunction, completion,
                                  1, object, argument, 1);
    *thread = created;
    created->Start();
    // Read before the gate opens, since the object may be deleted by its own thread after that.
    const OXAResult result = created->GetHandle() ? OXAResult_Executing : OXAResult_AsyncNotPossible;
    created->OpenStartGate();
    return result;
}

void OXAThread::OpenStartGate() {
    const std::shared_ptr<Control> control = m_control;  // this object may be gone once it opens
    control->startGate.Set();
}

bool OXAThread::IsFinishing() const {
    std::lock_guard<std::mutex> lock(m_control->endLock);
    return m_control->finishing;
}

// The thread is not stopped, only cut off from reporting. Needs a non-null m_thread, which both
// callers check first.
void OXAThread::LetGo() {
    {
        std::lock_guard<std::mutex> lock(m_control->endLock);
        m_control->letGo = true;
    }
    m_thread->Detach();
}

// Returns 1 once the kill event is set, even if the thread had to be let go, and 0 without one.
// Waits up to 5000 ms, then another 5000 ms if the function has returned but the thread is still
// finishing, so about 10 seconds at most.
int OXAThread::KillThread() {
    OXA_WHISPER("OXAThread::KillThread()");
    if (!m_control->killEvent.Set()) return 0;
    const int killed = 1;
    if (m_thread && m_thread->Joinable()) {
        if (m_thread->Id() == pf::CurrentThreadId()) {
            // The thread is ending its own object (from its completion, say): it cannot wait for
            // itself and runs on to its end by itself.
            m_thread->Detach();
        } else if (!m_thread->Join(kKillGraceMs) && !(IsFinishing() && m_thread->Join(kKillGraceMs))) {
            OXA_WARNING("OXAThread::KillThread() - Terminating the thread BAD!!!! Fix whatever is "
                        "causing us to terminate a thread");
            LetGo();
            // Written after LetGo, so a function that returns later finds letGo set and cannot
            // replace this error with its own result.
            m_control->result = OXAResult_Error;
            OXA_DIAG_RESULT(OXAResult_Error, "%d = OXAThread::KillThread()", killed);
        }
    }
    m_control->running = false;
    return killed;
}

bool OXAThread::IsKillRequested() const { return m_control->killEvent.Wait(0) == OXAResult_NoError; }

// Does not wait for a running thread: true means it had already ended. Otherwise the kill event is
// set and the thread let go, with false returned. A thread calling this on itself is not let go,
// so its result and completion still count.
bool OXAThread::Terminate() {
    if (!m_thread) return false;
    if (m_thread->HasEnded()) {
        m_thread->Join(0);
        return true;
    }
    m_control->killEvent.Set();
    if (m_thread->Joinable() && m_thread->Id() != pf::CurrentThreadId()) LetGo();
    return false;
}

OXAEvent* OXAThread::GetKillEvent() const { return &m_control->killEvent; }
std::uint32_t OXAThread::GetThreadId() const { return m_control->threadId; }
OXAResult OXAThread::GetResult() const { return m_control->result; }
void OXAThread::SetResult(OXAResult result) { m_control->result = result; }
void* OXAThread::GetObject() const { return m_control->object; }
void* OXAThread::GetArgument() const { return m_control->argument; }
OXAThreadFunction OXAThread::GetThreadFunction() const { return m_control->threadFunction; }
OXAThreadCompletion OXAThread::GetCompletion() const { return m_control->completion; }
int OXAThread::GetCompletionFlag() const { return m_control->completionFlag; }
// Set by Start and cleared by a failed start or KillThread; Run leaves it alone when the function
// returns.
bool OXAThread::IsRunning() const { return m_control->running; }
std::uint32_t OXAThread::GetValue() const { return m_control->value; }
std::uint32_t OXAThread::GetCreatorThreadId() const { return m_control->creatorThreadId; }

// ---- Multi-wait

std::uint32_t OxaMaxWaitEvents() { return static_cast<std::uint32_t>(pf::kMaxWaitObjects); }

// Returns the index reported by the wait as an OXAResult, or a time-out or general error code. An
// empty list, a null array or too many events gives the general error without waiting.
OXAResult OxaWaitForEvents(std::uint32_t count, OXAEvent* const* events, int waitAll,
                           std::uint32_t milliseconds, std::uint32_t* elapsed) {
    const std::uint32_t start = OxaGetTicks();
    // Holds the start tick during the wait; the duration replaces it at the end, on failure too.
    if (elapsed) *elapsed = start;

    OXAResult result = OXAResult_GeneralError;
    if (count > OxaMaxWaitEvents()) {
        OXA_CRITICAL("Too many event objects, can't wait");
    } else if (count > 0 && events) {
        // The handles are held for the wait, so no event goes away under it.
        OXAEvent::Handle handles[pf::kMaxWaitObjects];
        pf::Waitable* objects[pf::kMaxWaitObjects];
        bool valid = true;
        // Stops at the first null event or missing handle, and then nothing is waited on.
        for (std::uint32_t i = 0; i < count && valid; ++i) {
            valid = events[i] && events[i]->GetHandle();
            if (valid) {
                handles[i] = events[i]->GetHandle();
                objects[i] = handles[i].get();
            }
        }
        if (valid) {
            const pf::MultiWaitResult r = pf::WaitForObjects(objects, count, waitAll != 0, milliseconds);
            // If the wait reports index 2, the result is 2 cast to OXAResult, so callers must read
            // it as a position.
            result = r.status == pf::WaitStatus::Signalled ? static_cast<OXAResult>(r.index)
                                                           : ResultOfWait(r.status);
        }
    }

    // Unsigned subtraction survives a wrap of the 32-bit value: from 0xFFFFFFF0 to 0x10 gives
    // 0x20.
    if (elapsed) *elapsed = OxaGetTicks() - start;
    return result;
}
