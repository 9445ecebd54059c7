/*
 * Sends each diagnostic to a hook, to a queue for the file log and to a sink that prints a line.
 * The hook and the sink run on the caller's thread, while a writer thread empties the queue into
 * the file log. The handler that owns queue and writer is built on first use and destroyed at
 * exit; g_users counts who is using it, so each successful ZURDiagAcquireHandler needs one
 * ZURDiagReleaseHandler. ImpZURResultCode feeds result codes into the same path once they pass the
 * level threshold.
 */
#include "conninfo/Zur/Source/Core/zurDiag.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "conninfo/Zur/Source/Core/Win32/zurStackDumpWin32.h"
#include "conninfo/Zur/Source/Core/Win32/zurThreadWin32.h"
#include "conninfo/Zur/Source/Core/zurDiagFileLog.h"
#include "conninfo/Zur/Source/Core/zurDiagHook.h"
#include "conninfo/Zur/Source/Core/zurList.h"
#include "platform/debug/debug_output.h"
#include "platform/ipc/shared_objects.h"

namespace {

// Master switch: at zero ZURDiagIsEnabled refuses every category, nothing is queued and the debug
// sink stays silent.
std::atomic<std::uint32_t> g_realTime{0};
std::atomic<int> g_level{1};
// Highest report level that ImpZURResultCode lets through; at 0, reports of level 1 are passed
// over.
std::atomic<int> g_threshold{0};
std::atomic<ZURDiagSink> g_sink{&ZURDiagDebugSink};
std::atomic<bool> g_stalled{false};

std::uint32_t CurrentThreadId() { return static_cast<std::uint32_t>(syscall(SYS_gettid)); }

// Keeps a thread from queueing a record while it is queueing one already.
class ZURDiagThreadSet {
public:
    // Returns false when the thread is already inside or all 32 slots are taken; the caller then
    // skips queueing and must not call Leave. A slot of 0 is free, which works because Linux gives
    // no user thread the id 0. The whole table is searched before a slot is claimed, since a free
    // slot may come before the thread's own.
    bool Enter(std::uint32_t id) {
        ZURLock lock(&mLock);
        if (mCount != 0)
            for (auto slot : mSlots)
                if (slot == id) return false;
        for (auto& slot : mSlots) {
            if (slot == 0) {
                slot = id;
                ++mCount;
                return true;
            }
        }
        return false;
    }
    void Leave(std::uint32_t id) {
        ZURLock lock(&mLock);
        for (auto& slot : mSlots) {
            if (slot == id) {
                slot = 0;
                --mCount;
                return;
            }
        }
    }

private:
    ZURCriticalSection mLock;
    std::uint32_t mSlots[32] = {};
    std::uint32_t mCount = 0;
};

class ZURDiagHandler;

// Moves the queued records into the file log, which it opens when it starts.
class ZURDiagWriterThread final : public ZURThread {
public:
    explicit ZURDiagWriterThread(ZURDiagHandler* handler) : mHandler(handler) {}
    ZURResult RequestStop() override;
    ZURResult ThreadMain() override;

private:
    ZURDiagHandler* mHandler;
    std::atomic<bool> mStop{false};
};

class ZURDiagHandler {
public:
    ZURDiagHandler();
    ~ZURDiagHandler();

    // Takes ownership of the record in every case. At most ten wait: an eleventh is deleted at
    // once, so a slow disk never holds up the reporting thread. The event is set only when the
    // queue goes from empty to one record, because the writer drains the queue until it is empty.
    void QueueRecord(ZURDiagRecord* record) {
        ZURLock lock(&mLock);
        if (mPending && mPending->GetCount() < 10) {
            const bool wasEmpty = mPending->GetCount() == 0;
            if (!ZURFailed(mPending->AddItem(record))) {
                if (wasEmpty) mAvailable.Set();
                return;
            }
        }
        delete record;  // lines are dropped, never waited for
    }

    // Hands over the oldest record, which the caller then deletes. The event is reset under the
    // same lock that found the queue empty, so a record queued right afterwards sets it again and
    // no wake-up is lost.
    ZURDiagRecord* TakeRecord() {
        ZURLock lock(&mLock);
        if (!mPending || mPending->GetCount() == 0) {
            mAvailable.Reset();
            return nullptr;
        }
        void* item = nullptr;
        mPending->GetItemAt(0, &item);
        mPending->RemoveItemAt(0);
        return static_cast<ZURDiagRecord*>(item);
    }

    std::uint32_t PendingCount() {
        ZURLock lock(&mLock);
        return mPending ? mPending->GetCount() : 0;
    }

    ZURCriticalSection mLock;
    ZURList* mPending = nullptr;
    // Null when the thread could not be started.
    ZURDiagWriterThread* mWriter = nullptr;
    // Made by the writer thread when it starts; goes with the handler.
    std::atomic<ZURDiagFileLog*> mFileLog{nullptr};
    ZURDiagThreadSet mThreads;
    ZUREvent mAvailable{true};
    char mModule[256] = {};
};

std::atomic<std::uint32_t> g_switchWaits{0};

ZURDiagHandler* ZURDiagAcquireHandler();
void ZURDiagReleaseHandler();

// The flag is set before the event, so that a writer woken by it already sees the stop.
ZURResult ZURDiagWriterThread::RequestStop() {
    mStop.store(true);
    mHandler->mAvailable.Set();
    return 0;
}

ZURResult ZURDiagWriterThread::ThreadMain() {
    // The file log's switch comes on with the library's static initialisation; a handler made
    // before that gives it a little time.
    for (int i = 0; i < 5 && !ZURDiagFileLogSwitch(); ++i) {
        // At most five waits of 100 ms, so half a second in all.
        g_switchWaits.fetch_add(1);
        ZURSleep(100);
    }
    ZURDiagFileLog* log = ZURDiagOpenFileLog();
    if (!log) {
        ZURDiagSetRealTime(0);  // no file log: diagnostics end, and so does this thread
        return 0;
    }
    mHandler->mFileLog.store(log);
    // This thread can get here while the handler's constructor is still running. The acquire then
    // waits until g_handler is set, and it returns null once shutdown has begun, which ends the
    // loop.
    while (!mStop.load()) {
        // Held while records go out, so that the handler's destruction waits for them.
        if (!ZURDiagAcquireHandler()) break;
        // The event is reset before the queue is drained: a record that came before the reset is
        // still found by TakeRecord. After 3000 ms without a signal the queue is looked at anyway.
        if (mHandler->mAvailable.WaitForSignal(3000) == 0) mHandler->mAvailable.Reset();
        bool first = true;
        // While stalled, records stay in the queue instead of being taken out and lost.
        while (!mStop.load() && !g_stalled.load()) {
            ZURDiagRecord* record = mHandler->TakeRecord();
            if (!record) break;
            // Records go out one by one, 10 ms apart: the disk work stays in the background.
            if (!first) ZURSleep(10);
            first = false;
            log->WriteRecord(*record);  // a record that cannot be written is lost
            delete record;
        }
        ZURDiagReleaseHandler();
        ZURSleep(10);
    }
    return 0;
}

ZURDiagHandler::ZURDiagHandler() {
    mPending = new ZURList(64);
    mWriter = new ZURDiagWriterThread(this);
    // Without a writer nothing would empty the queue, so the master switch goes off too.
    if (ZURFailed(mWriter->Run())) {
        delete mWriter;
        mWriter = nullptr;
        g_realTime.store(0);
    }
    if (!ZURGetHostModuleName(mModule, sizeof mModule)) mModule[0] = '\0';
}

// Number of acquires not yet released, the writer thread's included.
std::atomic<std::uint32_t> g_users{0};
// Whoever raises this from 0 builds the handler. It goes back to 0 only in ZURDiagResetForTest, so
// a handler destroyed at exit is not built a second time.
std::atomic<std::uint32_t> g_claim{0};
std::atomic<std::uint32_t> g_shuttingDown{0};
std::atomic<ZURDiagHandler*> g_handler{nullptr};

// The order matters: new users are turned away first, then the writer is stopped, then the users
// still counted are waited for, and only then are log and queue freed. Each wait lasts at most 20
// x 50 ms, one second, so a stuck thread cannot hold up the exit for good.
ZURDiagHandler::~ZURDiagHandler() {
    g_shuttingDown.store(1);
    mAvailable.Set();
    bool writerGone = true;
    if (mWriter) {
        mWriter->RequestStop();
        for (int i = 0; i < 20 && mWriter->IsRunning(); ++i) ZURSleep(50);
        writerGone = !mWriter->IsRunning();
        if (writerGone) delete mWriter;  // else it is let go with its control
    }
    for (int i = 0; i < 20 && g_users.load() != 0; ++i) ZURSleep(50);
    // A writer that is still running may still write: it keeps the log.
    if (writerGone) delete mFileLog.exchange(nullptr);
    if (mPending) {
        while (ZURDiagRecord* record = TakeRecord()) delete record;
        delete mPending;
        mPending = nullptr;
    }
    mAvailable.Close();
}

void DestroyHandler() {
    // The exchange lets one call alone get the pointer. A second call, such as the one at exit
    // after a test's reset, gets null, and deleting null does nothing.
    ZURDiagHandler* handler = g_handler.exchange(nullptr);
    delete handler;
}

ZURDiagHandler* ZURDiagAcquireHandler() {
    // Counted before the shutdown flag is read, while the destructor sets the flag before it reads
    // the count. So either this caller sees the flag or the destructor sees the caller and waits
    // for it.
    g_users.fetch_add(1);
    if (g_shuttingDown.load() == 0) {
        if (!g_handler.load()) {
            // fetch_add returns the old value, so only the first caller gets 0 + 1 == 1 and
            // builds. The others poll every 10 ms until the handler appears or shutdown begins.
            if (g_claim.fetch_add(1) + 1 == 1) {
                std::atexit(DestroyHandler);
                g_handler.store(new ZURDiagHandler);
            } else {
                while (!g_handler.load() && g_shuttingDown.load() == 0) ZURSleep(10);
            }
        }
        if (ZURDiagHandler* handler = g_handler.load()) return handler;
    }
    // A failed acquire gives its count back itself, so a null result must not be released.
    g_users.fetch_sub(1);
    return nullptr;
}

void ZURDiagReleaseHandler() { g_users.fetch_sub(1); }

// Copies as much as fits; the rest is cut off.
void CopyCut(char* destination, std::size_t size, const char* source) {
    // Null is copied as an empty string, and a failed snprintf leaves an empty string too. The
    // result is terminated even when it is cut: 300 characters into 256 bytes keep the first 255.
    if (std::snprintf(destination, size, "%s", source ? source : "") < 0) destination[0] = '\0';
}

// The global object's constructor runs during static initialisation, so switch and level are read
// once at load. The atomics it writes have constant initial values and are ready by then.
struct LoadTimeSettings {
    LoadTimeSettings() {
        ZURDiagCheckRealTime();
        ZURDiagLevelFromEnvironment();
    }
} g_loadTimeSettings;

}  // namespace

const char* ZURDiagCategoryName(std::uint32_t category) {
    static const char* const kNames[] = {"DiagWhisper", "DiagTrace",  "DiagWarning", "DiagCritical",
                                         "DiagAssert",  "DiagNoEntry", "DiagLog",    "DiagData",
                                         "DiagResult",  "DiagFull",   "DiagTime"};
    // The category is the index into the table, so the names must stay in the order of the
    // category values.
    return category <= 10 ? kNames[category] : "DiagDefault";
}

// The switch is on while an object of this name can be found; the probe's answer replaces whatever
// value was set before.
void ZURDiagCheckRealTime() { g_realTime.store(pf::ipc::Presence::Probe("Global\\VEK Real-Time Diag") ? 1 : 0); }
void ZURDiagSetRealTime(std::uint32_t flag) { g_realTime.store(flag); }
std::uint32_t ZURDiagGetRealTime() { return g_realTime.load(); }

void ZURDiagSetLevel(int level) {
    // Levels are held to 1..10: 0 becomes 1 with threshold 0, and 12 becomes 10 with threshold 1.
    if (level <= 0) level = 1;
    if (level > 10) level = 10;
    g_level.store(level);
    // From level 2 on, the callers' usual reports (level 1) are logged too.
    g_threshold.store(level >= 2 ? 1 : 0);
}
int ZURDiagGetLevel() { return g_level.load(); }
int ZURDiagGetThreshold() { return g_threshold.load(); }

void ZURDiagLevelFromEnvironment() {
    const char* env = std::getenv("ZUR_DEBUG_LEVEL");
    // atoi gives 0 for text that is not a number, which ZURDiagSetLevel turns into level 1.
    if (env && *env) ZURDiagSetLevel(std::atoi(env));
}

// The two noisiest choices hang on the keyboard: DiagWhisper needs Scroll Lock or Caps Lock,
// DiagFull needs Scroll Lock. The other categories follow the master switch alone. The relaxed
// load keeps a switched-off call cheap; no other data depends on its order.
bool ZURDiagIsEnabled(std::uint32_t category) {
    if (!g_realTime.load(std::memory_order_relaxed)) return false;
    if (category == DiagWhisper) return ZURIsScrollLockOn() || ZURIsCapsLockOn();
    if (category == DiagFull) return ZURIsScrollLockOn();
    return true;
}

void ZURDiagFormat(ZURDiagData* record, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(record->text, sizeof record->text, format, args);
    va_end(args);
}

void ZURDiagBaseFileName(const char* path, char* destination, std::uint32_t size) {
    if (!destination || size == 0) return;
    const char* base = path ? path : "";
    // A backslash is looked for only when there is no slash at all: "a\b.cpp" gives "b.cpp", but
    // "src/a\b.cpp" gives "a\b.cpp".
    if (const char* slash = std::strrchr(base, '/'))
        base = slash + 1;
    else if (const char* backslash = std::strrchr(base, '\\'))
        base = backslash + 1;
    CopyCut(destination, size, base);
}

void ZURDiagDebugSink(std::uint32_t /*category*/, const char* line) {
    if (g_realTime.load()) pf::DebugOutput(line, std::strlen(line));
}

// Null brings the debug sink back, so g_sink always holds a function.
void ZURDiagSetSinkForTest(ZURDiagSink sink) { g_sink.store(sink ? sink : &ZURDiagDebugSink); }
void ZURDiagStallWriterForTest(bool stalled) {
    g_stalled.store(stalled);
    if (stalled) return;
    // The writer may be waiting for records that came while it was held back.
    if (ZURDiagHandler* handler = ZURDiagAcquireHandler()) {
        // Records added to a queue that is not empty do not set the event, so without this the
        // writer could sleep on for up to 3000 ms.
        handler->mAvailable.Set();
        ZURDiagReleaseHandler();
    }
}

bool ZURDiagWriterRunningForTest() {
    // Asking builds the handler, and with it the writer, when there is none yet.
    ZURDiagHandler* handler = ZURDiagAcquireHandler();
    const bool running = handler && handler->mWriter && handler->mWriter->IsRunning();
    if (handler) ZURDiagReleaseHandler();
    return running;
}

std::uint32_t ZURDiagWriterSwitchWaitsForTest() { return g_switchWaits.load(); }

// The shutdown flag is cleared last: a thread that acquires after that finds the claim at 0 and
// can build the new handler. Were the flag cleared first, it could find the old claim and wait for
// a handler that nobody is building.
void ZURDiagResetForTest() {
    DestroyHandler();
    g_switchWaits.store(0);
    g_claim.store(0);
    g_shuttingDown.store(0);
}

std::uint32_t ZURDiagPendingCountForTest() {
    ZURDiagHandler* handler = ZURDiagAcquireHandler();
    const std::uint32_t n = handler ? handler->PendingCount() : 0;
    if (handler) ZURDiagReleaseHandler();
    return n;
}

// The hook comes first and gets every call, whatever the switch says. The sink comes last and
// still gets its line when the handler is gone, when the record was refused or when memory ran
// out.
void ZURDiagWrite(const char* file, const char* function, int line, ZURResult code, std::uint32_t category,
                  const ZURDiagData& record) {
    const auto now = static_cast<std::uint32_t>(std::time(nullptr));
    const std::uint32_t thread = CurrentThreadId();
    char base[256];
    ZURDiagBaseFileName(file, base, sizeof base);
    ZURDiagHookDiag(file, function, line, code, category, record.text);
    ZURDiagHandler* handler = ZURDiagAcquireHandler();
    // Enter stands last in the condition, so a slot is taken only when the block runs and Leave
    // gives it back.
    if (handler && g_realTime.load() && handler->mThreads.Enter(thread)) {
        auto* queued = new (std::nothrow) ZURDiagRecord;
        if (queued) {
            queued->category = category;
            queued->time = now;
            queued->threadId = thread;
            queued->line = static_cast<std::uint32_t>(line);
            queued->code = code;
            CopyCut(queued->function, sizeof queued->function, function);
            CopyCut(queued->module, sizeof queued->module, handler->mModule);
            CopyCut(queued->text, sizeof queued->text, record.text);
            // From here the queue owns the record, and the writer may already have deleted it.
            handler->QueueRecord(queued);
        }
        handler->mThreads.Leave(thread);
    }
    if (ZURDiagSink sink = g_sink.load()) {
        char text[1024];
        // A line longer than 1023 characters loses its end, the newline with it.
        if (std::snprintf(text, sizeof text, "[%5d] : %15s : %16s (%4d): %s : %s%c", static_cast<int>(thread),
                          ZURDiagCategoryName(category), base, line, function ? function : "", record.text, '\n') < 0)
            text[0] = '\0';
        sink(category, text);
    }
    if (handler) ZURDiagReleaseHandler();
}

// Hands result back unchanged, so a caller can report and return in one statement. The level is
// tested first, which spares an unlogged result all the formatting.
ZURResult ImpZURResultCode(int level, ZURResult result, const char* name, const char* message, const char* file,
                           int line) {
    if (g_threshold.load(std::memory_order_relaxed) < level) return result;
    if (ZURDiagIsEnabled(DiagTrace)) {
        ZURDiagData record;
        const char* shown = name ? name : "<Unknown>";
        const bool failure = ZURFailed(result);
        if (message)
            ZURDiagFormat(&record, failure ? "ZURError: [%s - 0x%08X]: %s" : "ZURInfo: [%s - 0x%08X]: %s", shown,
                          result, message);
        else
            ZURDiagFormat(&record, failure ? "ZURError: [%s - 0x%08X]" : "ZURInfo: [%s - 0x%08X]", shown, result);
        // The code argument is 0 because the result already stands in the text.
        ZURDiagWrite(file, "CZURDiagHandlerUtil::ImpZURResultCode", line, 0, DiagTrace, record);
    }
    // Failures that pass the threshold get a stack walk even when DiagTrace is switched off.
    if (ZURFailed(result)) _DiagStackWalk();
    return result;
}

// Returns string literals, which the caller must not free; a code without a case gives
// "<Unknown>".
const char* ZURResultName(ZURResult r) {
    switch (r) {
        case ZURResult_NoError: return "ZURResult_NoError";
        case ZURResult_GeneralError: return "ZURResult_GeneralError";
        case ZURResult_UnknownProperty: return "ZURResult_UnknownProperty";
        case ZURResult_PropertyTypeMismatch: return "ZURResult_PropertyTypeMismatch";
        case ZURResult_InvalidIndex: return "ZURResult_InvalidIndex";
        case ZURResult_InvalidObject: return "ZURResult_InvalidObject";
        case ZURResult_ObjectBusy: return "ZURResult_ObjectBusy";
        case ZURResult_PropertyNotGettable: return "ZURResult_PropertyNotGettable";
        case ZURResult_PropertyNotSettable: return "ZURResult_PropertyNotSettable";
        case ZURResult_ItemNotFound: return "ZURResult_ItemNotFound";
        case ZURResult_InvalidConfiguration: return "ZURResult_InvalidConfiguration";
        case ZURResult_OutOfMemory: return "ZURResult_OutOfMemory";
        case ZURResult_AsyncNotPossible: return "ZURResult_AsyncNotPossible";
        case ZURResult_OperationCancelled: return "ZURResult_OperationCancelled";
        case ZURResult_DaemonUnavailable: return "ZURResult_DaemonUnavailable";
        case ZURResult_EventTimeout: return "ZURResult_EventTimeout";
        case ZURResult_Timeout: return "ZURResult_Timeout";
        case ZURResult_ClientCrash: return "ZURResult_ClientCrash";
        case ZURResult_InvalidSemaphore: return "ZURResult_InvalidSemaphore";
        case ZURResult_ADCondiutDescBadCommand: return "ZURResult_ADCondiutDescBadCommand";
        default: return "<Unknown>";
    }
}
