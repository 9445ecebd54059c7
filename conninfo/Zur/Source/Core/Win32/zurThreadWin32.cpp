/*
 * Supplies locks, events, a millisecond clock, threads and small system wrappers. A ZURThread and
 * its running function share a Control block through a shared_ptr, so the state flags and the done
 * event outlive whichever side goes first. ZURReapThread hands a thread to a background reaper,
 * which looks through its list at intervals and deletes the threads that have finished. After that
 * call the thread object belongs to the reaper.
 */
#include "conninfo/Zur/Source/Core/Win32/zurThreadWin32.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "conninfo/Zur/Source/Core/zurList.h"
#include "conninfo/Zur/Source/Core/zurMemory.h"
#include "platform/debug/debug_key.h"
#include "platform/debug/lock_keys.h"
#include "platform/ipc/process.h"
#include "platform/kernel/waitable.h"
#include "platform/time/ticks.h"

// --- locks and events ----------------------------------------------------------------------

ZURCriticalSection::ZURCriticalSection() : mSection(new std::recursive_mutex) {}
ZURCriticalSection::~ZURCriticalSection() { delete mSection; }
// The mutex is recursive: a thread may enter again while inside, and must leave as many times as
// it entered.
void ZURCriticalSection::Enter() {
    if (mSection) mSection->lock();
}
void ZURCriticalSection::Leave() {
    if (mSection) mSection->unlock();
}

ZUREvent::ZUREvent(bool manualReset) : mHandle(pf::Event::Create(manualReset, false)) {}
void ZUREvent::Set() {
    if (mHandle) mHandle->Set();
}
void ZUREvent::Reset() {
    if (mHandle) mHandle->Reset();
}
void ZUREvent::Close() { mHandle.reset(); }

ZURResult ZUREvent::WaitForSignal(std::uint32_t ms) {
    // The copy keeps the event alive if Close drops mHandle during the wait. An event already
    // closed answers 0, as if it had been signalled.
    auto handle = mHandle;
    if (!handle) return 0;
    switch (handle->Wait(ms)) {
        case pf::WaitStatus::Signalled: return 0;
        case pf::WaitStatus::TimedOut: return ZURResult_EventTimeout;
        default: return ZUR_REPORT(ZURResult_GeneralError, "Failure in WaitForSignal");
    }
}

// --- clock ---------------------------------------------------------------------------------

std::uint32_t ZURGetTickCount() { return pf::TickCountMs(); }
std::uint32_t ZURGetMilliseconds() { return ZURGetTickCount(); }
void ZURSleep(std::uint32_t ms) { pf::SleepMs(ms); }

void ZURStopwatch::Start() { mStart = ZURGetMilliseconds(); }
// Unsigned subtraction stays right across one wrap of the counter: a start of 0xFFFFFFF0 and a
// reading of 0x10 give 32 ms.
std::uint32_t ZURStopwatch::GetElapsedMs() const { return ZURGetMilliseconds() - mStart; }

// --- threads -------------------------------------------------------------------------------

ZURThreadArgs::ZURThreadArgs(std::uint32_t size) {
    if (size) mBlock = new ZURMemoryBlock(size, 1);
}
ZURThreadArgs::~ZURThreadArgs() { delete mBlock; }

// Takes ownership of args; the destructor deletes them.
ZURThread::ZURThread(ZURThreadArgs* args) : mArgs(args), mControl(std::make_shared<Control>()) {
    mControl->done = pf::Event::Create(true, false);
}

// done is set as the last step of RunStatic, so the join below waits only for the thread's final
// return.
ZURThread::~ZURThread() {
    delete mArgs;
    mControl->objectGone.store(true);
    if (mThread.joinable()) {
        // A thread that has returned is joined; one still running is left to itself (it must
        // not be deleted while running: the library stops its threads before deleting them).
        if (mControl->done->IsSet())
            mThread.join();
        else
            mThread.detach();
    }
}

// The control is taken by value so that the thread holds its own reference to it. self must stay
// valid until ThreadMain returns; afterwards only its address is printed.
void ZURThread::RunStatic(ZURThread* self, std::shared_ptr<Control> control) {
    self->ThreadMain();
    // The object may be gone once its thread function returned; only the control is touched.
    if (control->objectGone.load())
        ZURLOG(DiagWarning, "ZURThread::RunStatic", "Thread returned but its associated object had been deleted %x",
               static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(self)));
    // running is cleared before done is set, so that Cancel, woken by the event, finds the thread
    // no longer running.
    control->running.store(0);
    control->done->Set();
}

ZURResult ZURThread::Run() {
    std::lock_guard<std::mutex> lock(mControl->lock);
    if (mThread.joinable()) {
        // An object can run again only after its earlier thread has finished. That thread is
        // joined first, because assigning to a joinable std::thread ends the process.
        if (!mControl->done->IsSet()) return ZUR_REPORT(ZURResult_AsyncNotPossible, "Failed to run thread");
        mThread.join();
    }
    // Both flags are set before the thread exists. Set afterwards, they could overwrite what a
    // very short thread had already stored, and it would seem to run for ever.
    SetRunning(1);
    mControl->done->Reset();
    try {
        mThread = std::thread(RunStatic, this, mControl);
    } catch (...) {
        // std::thread throws when the system can't start one. The flags go back to the finished
        // state so that nobody waits for a thread that never began.
        SetRunning(0);
        mControl->done->Set();
        return ZUR_REPORT(ZURResult_AsyncNotPossible, "Failed to run thread");
    }
    mControl->started.store(true);
    return 0;
}

// Stopping is cooperative: RequestStop asks, and the thread must notice. With ms 0 there is no
// wait, so a thread still at work gives ZURResult_ObjectBusy and goes on running.
ZURResult ZURThread::Cancel(std::uint32_t ms) {
    RequestStop();
    if (!IsRunning()) return 0;
    if (ms > 0 && mControl->done) mControl->done->Wait(ms);
    if (IsRunning()) return ZUR_REPORT(ZURResult_ObjectBusy, "Event object busy during cancel");
    return 0;
}

ZURResult ZURThread::Kill() {
    ZURLOG(DiagWarning, "ZURThread::Kill", "ZURThread::Kill(): not recommended");
    // No thread can be ended safely from outside here: the thread is let go and keeps its
    // shared control, so it never touches freed memory.
    std::lock_guard<std::mutex> lock(mControl->lock);
    if (mThread.joinable()) mThread.detach();
    return 0;
}

// Afterwards the thread is not joinable, so the destructor neither joins nor detaches it.
void ZURThread::Detach() {
    std::lock_guard<std::mutex> lock(mControl->lock);
    if (mThread.joinable()) mThread.detach();
}

// --- the reaper ----------------------------------------------------------------------------

namespace {

// In milliseconds; atomic because it can be changed while the reaper reads it.
std::atomic<std::uint32_t> g_reaperInterval{10000};

// Owns the threads on its list until it deletes them; mListLock guards the list.
class ZURThreadReaper final : public ZURThread {
public:
    ZURThreadReaper() : mList(64) {}
    ~ZURThreadReaper() override { mStop.store(1); }

    ZURResult RequestStop() override {
        mStop.store(1);
        return 0;
    }

    ZURResult ThreadMain() override {
        while (!mStop.load()) {
            // Sleeps in short steps so that a changed interval takes effect.
            const std::uint32_t start = ZURGetMilliseconds();
            while (!mStop.load() && ZURGetMilliseconds() - start < g_reaperInterval.load()) ZURSleep(10);
            // Held for the pass over the list but not for the sleep, so Add and Count wait at most
            // for one pass.
            ZURLock lock(&mListLock);
            std::uint32_t i = 0;
            while (i < mList.GetCount() && !mStop.load()) {
                void* item = nullptr;
                if (ZURFailed(mList.GetItemAt(i, &item))) break;
                auto* thread = static_cast<ZURThread*>(item);
                if (!thread->IsRunning()) {
                    // The index stays put after a removal, because the next item moves into its
                    // place: with A, B, C and B removed at 1, C is looked at next, at 1.
                    mList.RemoveItemAt(i);
                    delete thread;
                } else {
                    ++i;
                }
            }
        }
        return 0;
    }

    void Add(ZURThread* thread) {
        ZURLock lock(&mListLock);
        mList.AddItem(thread);
    }

    std::uint32_t Count() {
        ZURLock lock(&mListLock);
        return mList.GetCount();
    }

private:
    ZURList mList;
    ZURCriticalSection mListLock;
    std::atomic<std::uint32_t> mStop{0};
};

std::mutex g_reaperCreate;
ZURThreadReaper* g_reaper = nullptr;  // lives until the process ends

}  // namespace

void ZURReapThread(ZURThread* thread) {
    ZURThreadReaper* reaper;
    {
        // Covers both the test and the creation, so two first callers cannot make two reapers.
        std::lock_guard<std::mutex> lock(g_reaperCreate);
        if (!g_reaper) {
            g_reaper = new ZURThreadReaper;
            g_reaper->Run();
            g_reaper->Detach();  // it lives as long as the process
        }
        reaper = g_reaper;
    }
    // An unstarted thread is started before it is added, since the reaper would take it for a
    // finished one and delete it unrun. WasStarted keeps a thread that has already finished from
    // running twice.
    if (!thread->IsRunning() && !thread->WasStarted()) thread->Run();
    thread->Detach();  // the reaper deletes it once it has finished; nobody joins it
    // Must be the last use of thread: once it is on the list, the reaper may delete it at any
    // moment.
    reaper->Add(thread);
}

// An interval of 0 restores the usual 10000 ms.
void ZURSetReaperIntervalForTest(std::uint32_t ms) { g_reaperInterval.store(ms ? ms : 10000); }

std::uint32_t ZURReaperCountForTest() {
    std::lock_guard<std::mutex> lock(g_reaperCreate);
    return g_reaper ? g_reaper->Count() : 0;
}

// --- wrappers ------------------------------------------------------------------------------

std::uint32_t ZURInterlockedIncrement(std::uint32_t* target) {
    // fetch_add returns the old value, so adding 1 gives the new one; 0xFFFFFFFF wraps to 0.
    return std::atomic_ref<std::uint32_t>(*target).fetch_add(1) + 1;
}
std::uint32_t ZURInterlockedDecrement(std::uint32_t* target) {
    return std::atomic_ref<std::uint32_t>(*target).fetch_sub(1) - 1;
}
std::uint32_t ZURInterlockedCompareExchange(std::uint32_t* target, std::uint32_t exchange,
                                            std::uint32_t comparand) {
    // On a mismatch the call stores the value it found in comparand; on a match comparand already
    // equals it. With comparand 5 and exchange 9, a target of 5 becomes 9 and 5 is returned, while
    // a target of 7 stays and 7 is returned.
    std::atomic_ref<std::uint32_t>(*target).compare_exchange_strong(comparand, exchange);
    return comparand;  // the value found
}

std::uint32_t ZURByteSwap32(std::uint32_t value) { return __builtin_bswap32(value); }
bool ZURIsCapsLockOn() { return pf::IsDebugKeyOn(); }
bool ZURIsScrollLockOn() { return pf::IsScrollLockOn(); }

std::uint32_t ZURIsProcessAlive(pid_t pid) {
    switch (pf::ipc::QueryProcess(pid)) {
        case pf::ipc::ProcessState::Running: return ZURProcessStillActive;
        case pf::ipc::ProcessState::Ended: return ZURProcessNotThere;
        // A state that is neither running nor ended gives 0, which differs from a definite answer
        // only if the caller checks for it.
        default: return 0;
    }
}

// Turns "/usr/bin/tool.exe" into "tool" and "/usr/bin/tool" into "tool". Paths of four characters
// or fewer, or without a separator, give 0 and leave the destination untouched.
int ZURModuleNameFromPath(const char* path, char* destination, std::size_t size) {
    if (!path || !destination || size == 0) return 0;
    const std::size_t length = std::strlen(path);
    if (length <= 4) return 0;
    const char* slash = std::strrchr(path, '/');
    const char* backslash = std::strrchr(path, '\\');
    const char* separator = slash > backslash ? slash : backslash;
    if (!separator) return 0;
    std::string name(separator + 1);
    // Only a real extension is cut (programs here rarely have one).
    if (name.size() > 4 && name[name.size() - 4] == '.') name.resize(name.size() - 4);
    std::snprintf(destination, size, "%s", name.c_str());
    return 1;
}

int ZURGetHostModuleName(char* destination, std::size_t size) {
    const std::string path = pf::ipc::SelfExecutablePath();
    if (path.size() >= 512) return 0;
    return ZURModuleNameFromPath(path.c_str(), destination, size);
}

std::uint32_t ZURGetTimeStamp(std::uint32_t* seconds, std::uint32_t* micro) {
    if (seconds) *seconds = static_cast<std::uint32_t>(std::time(nullptr));
    // Only the millisecond part of the tick count is used, so tick 12345 gives 345000 and the
    // largest value is 999000.
    if (micro) *micro = (ZURGetTickCount() % 1000) * 1000;
    return 0;
}
