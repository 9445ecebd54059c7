#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "conninfo/Zur/Source/Core/zurResult.h"

namespace pf {
class Event;
}

class ZURMemoryBlock;

// A recursive lock (a critical section): the thread holding it may take it again.
class ZURCriticalSection {
public:
    ZURCriticalSection();
    ~ZURCriticalSection();
    ZURCriticalSection(const ZURCriticalSection&) = delete;
    ZURCriticalSection& operator=(const ZURCriticalSection&) = delete;
    void Enter();
    void Leave();

private:
    std::recursive_mutex* mSection;
};

class ZURLock {
public:
    explicit ZURLock(ZURCriticalSection* section) : mSection(section) {
        if (mSection) mSection->Enter();
    }
    virtual ~ZURLock() {
        if (mSection) mSection->Leave();
    }
    ZURLock(const ZURLock&) = delete;
    ZURLock& operator=(const ZURLock&) = delete;

private:
    ZURCriticalSection* mSection;
};

// An unnamed event; the owner calls Close.
class ZUREvent {
public:
    explicit ZUREvent(bool manualReset);
    ZUREvent() : ZUREvent(true) {}
    void Set();
    void Reset();
    void Close();
    // 0 when signalled, ZURResult_EventTimeout on time-out; 0 at once without an event.
    ZURResult WaitForSignal(std::uint32_t ms);
    bool IsOpen() const { return mHandle != nullptr; }

private:
    std::shared_ptr<pf::Event> mHandle;
};

class ZURStopwatch {
public:
    ZURStopwatch() { Start(); }
    virtual ~ZURStopwatch() = default;
    void Start();
    std::uint32_t GetElapsedMs() const;

private:
    std::uint32_t mStart = 0;
};

std::uint32_t ZURGetMilliseconds();
std::uint32_t ZURGetTickCount();
void ZURSleep(std::uint32_t ms);

// An argument object that a thread owns.
class ZURThreadArgs {
public:
    explicit ZURThreadArgs(std::uint32_t size);
    virtual ~ZURThreadArgs();
    virtual ZURMemoryBlock* GetBlock() { return mBlock; }

private:
    ZURMemoryBlock* mBlock = nullptr;
};

// Base of every thread of the library: cooperative stop through RequestStop and Cancel.
class ZURThread {
public:
    explicit ZURThread(ZURThreadArgs* args = nullptr);
    virtual ~ZURThread();
    ZURThread(const ZURThread&) = delete;
    ZURThread& operator=(const ZURThread&) = delete;

    virtual ZURResult Cancel(std::uint32_t ms);
    virtual std::uint32_t IsRunning() { return mControl->running.load(); }
    virtual ZURResult Kill();
    virtual ZURResult Run();
    virtual ZURResult RequestStop() = 0;
    virtual ZURResult ThreadMain() = 0;
    virtual ZURResult SetRunning(std::uint32_t flag) {
        mControl->running.store(flag);
        return 0;
    }

    // Lets the OS thread go its own way: its end is still seen through IsRunning, and it
    // touches only the shared control once its function has returned.
    void Detach();

    // Whether an OS thread was ever started for this object.
    bool WasStarted() const { return mControl->started.load(); }
    ZURThreadArgs* GetArgs() const { return mArgs; }

    // What the OS thread and the object share, so that the thread never touches an object
    // that has gone.
    struct Control {
        std::atomic<std::uint32_t> running{0};
        std::atomic<bool> started{false};
        std::atomic<bool> objectGone{false};
        std::mutex lock;
        std::shared_ptr<pf::Event> done;  // set when the thread function has returned
    };

protected:
    static void RunStatic(ZURThread* self, std::shared_ptr<Control> control);

    ZURThreadArgs* mArgs;
    std::thread mThread;
    std::uint32_t mThreadId = 0;
    ZURStopwatch mStopwatch;
    std::uint32_t mReserved = 0;
    std::shared_ptr<Control> mControl;
};

// Hands a thread object to the reaper, which starts it when it never ran and deletes it once
// it has finished. The reaper owns it from then on.
void ZURReapThread(ZURThread* thread);
// Tests shorten the reaper's pause (10000 ms); 0 restores it.
void ZURSetReaperIntervalForTest(std::uint32_t ms);
// Number of threads the reaper still holds (for tests).
std::uint32_t ZURReaperCountForTest();

// Wrappers of single system functions.
std::uint32_t ZURInterlockedIncrement(std::uint32_t* target);
std::uint32_t ZURInterlockedDecrement(std::uint32_t* target);
std::uint32_t ZURInterlockedCompareExchange(std::uint32_t* target, std::uint32_t exchange,
                                            std::uint32_t comparand);
std::uint32_t ZURByteSwap32(std::uint32_t value);
bool ZURIsCapsLockOn();
bool ZURIsScrollLockOn();

inline constexpr std::uint32_t ZURProcessStillActive = 0x80000000u;
inline constexpr std::uint32_t ZURProcessNotThere = 0x10000000u;
// ZURProcessStillActive, ZURProcessNotThere, or 0 when it cannot be told.
std::uint32_t ZURIsProcessAlive(pid_t pid);

// The host program's name without folder and extension; 0 on failure.
int ZURGetHostModuleName(char* destination, std::size_t size);
// The same for a given program path (separators "/" and "\").
int ZURModuleNameFromPath(const char* path, char* destination, std::size_t size);
std::uint32_t ZURGetTimeStamp(std::uint32_t* seconds, std::uint32_t* micro);
