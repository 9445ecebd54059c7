/*
 * Runs a PPPoE client session over the packet driver: it finds a concentrator, opens a session and
 * carries PPP frames both ways. StartSession starts a session thread and waits for its success or
 * failure event; that thread opens the adapters, gives each a read and a write thread for
 * discovery, and steps through RunStateMachine. Once a session stands, SendDataDown sends straight
 * from the caller's thread and the session thread itself reads and passes payloads to the
 * callback. The send lock guards the write buffers and the adapter against a stop. Every thread
 * holds a share of the core, so a thread that does not end in time cannot lose the memory it uses.
 */
#include "PPPoE/PPPoESession.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "PPPoE/PPPoEFrames.h"
#include "PPPoE/PPPoELog.h"
#include "oxaPlatform.h"
#include "oxaWait.h"
#include "platform/kernel/thread_id.h"
#include "platform/named/named_objects.h"
#include "platform/packet/thread_priority.h"

namespace {

// These names are how separate instances find each other: the mutex lets one dialling session run
// at a time, and the state word tells a ping how far that session has come. All instances must use
// the same two names.
constexpr char kMutexName[] = "QEVPPPoEMutex";
constexpr char kStateWordName[] = "Fendrel";
constexpr std::uint32_t kFrameBuffer = static_cast<std::uint32_t>(pppoe::kMaxFrameSize);
constexpr std::uint32_t kMutexWaitMs = 29000;
// The limit for the whole of StartSession's wait. Three unanswered PADI rounds take about 15 s and
// fit in it; a late offer followed by three PADR rounds of 5 s may not, and the start then ends by
// this limit.
constexpr std::uint32_t kStartWaitMs = 27000;
constexpr std::uint32_t kStartPumpSliceMs = 20;
constexpr std::uint32_t kStopWaitMs = 7000;
constexpr std::uint32_t kThreadWaitMs = 5000;
constexpr std::uint32_t kSendWaitMs = 5000;
constexpr std::uint32_t kPadoWaitMs = 5000;
constexpr std::uint32_t kPadiRepeatMs = 4000;
constexpr std::uint32_t kPadsWaitMs = 5000;
constexpr std::uint32_t kPadrRepeatMs = 5000;
constexpr std::uint32_t kPingIdleMs = 3000;
constexpr int kDiscoveryAttempts = 3;

// For log lines only: on a 64-bit system the upper half of the address is lost, so two objects can
// share a value.
std::uint32_t Low32(const void* p) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p)); }

// The state number is the index, so the names must stand in the order of the PPPOE_STATE values 0
// to 8. Any other number gives null, and SetState then logs the number itself.
const char* StateName(int state) {
    static const char* const kNames[] = {
        "PPPOE_STATE_UNKNOWN",     "PPPOE_STATE_SEND_PADI", "PPPOE_STATE_WAIT_PADO",
        "PPPOE_STATE_SEND_PADR",   "PPPOE_STATE_WAIT_PADS", "PPPOE_STATE_PPP_SESSION",
        "PPPOE_STATE_SENT_PADT",   "PPPOE_STATE_ERROR",     "PPPOE_STATE_WAITING"};
    return state >= 0 && state <= 8 ? kNames[state] : nullptr;
}

// A manual or automatic event, or none when it cannot be made.
OXAEvent* NewEvent(bool manual) {
    // Making an event can fail twice, in the allocation and in the handle. Both end as null, so
    // callers have one thing to test.
    auto* event = new (std::nothrow) OXAEvent(manual);
    if (event && !event->GetHandle()) {
        delete event;
        event = nullptr;
    }
    return event;
}

// The trailing parentheses zero the buffer. Null on failure, since the allocation does not throw.
std::uint8_t* NewBuffer() { return new (std::nothrow) std::uint8_t[kFrameBuffer](); }

// Keeps "no tag" and "empty tag" apart: null data gives null, while length 0 gives a one-byte
// block whose non-null pointer makes BuildPADR send the tag again. Null for non-null data means
// that memory ran out. The caller frees the block with delete[].
std::uint8_t* CopyBlock(const std::uint8_t* data, std::uint16_t length) {
    if (!data) return nullptr;
    auto* copy = new (std::nothrow) std::uint8_t[length ? length : 1];
    if (copy && length) std::memcpy(copy, data, length);
    return copy;
}

}  // namespace

namespace {
// What a session's thread is started with: its share of the session, and its adapter's block.
struct ThreadStart {
    // This share keeps the session alive for as long as the thread runs, even when its
    // CPPPoESession is gone.
    std::shared_ptr<PPPoESessionCore> core;
    // Null for the session thread, which serves all adapters.
    PPPoEControlBlock* block;
};

// Starts a thread of the session; its share is let go with its last step.
bool StartThread(OXAThread** thread, OXAThreadFunction function, std::shared_ptr<PPPoESessionCore> core,
                 PPPoEControlBlock* block) {
    // Once the thread runs, its entry function owns this object and deletes it; only when no
    // thread was made is it deleted here.
    auto* start = new (std::nothrow) ThreadStart{std::move(core), block};
    if (!start) return false;
    if (OXAThread::CreateThread(thread, function, nullptr, start->core.get(), start) == OXAResult_Executing) return true;
    delete start;  // it never ran
    return false;
}
}  // namespace

// ---- construction

PPPoESessionCore::PPPoESessionCore(int pingOnly) : m_pingOnly(pingOnly) {
    std::memset(m_adapterDescription, 0, sizeof m_adapterDescription);
    std::memset(m_adapterDeviceName, 0, sizeof m_adapterDeviceName);
    std::memset(m_controlBlocks, 0, sizeof m_controlBlocks);
    std::memset(m_serviceName, 0, sizeof m_serviceName);
    std::memset(m_acMac, 0, sizeof m_acMac);
    std::memset(m_acName, 0, sizeof m_acName);
    std::memset(m_errorText, 0, sizeof m_errorText);
    m_lastResult = new CPPPoEError;

    // An automatic event used as a lock: it is set once here, a successful Wait takes it and Set
    // hands it back. PrintControlBlockInfo is what takes it.
    m_controlBlockLock = NewEvent(false);
    if (m_controlBlockLock) m_controlBlockLock->Set();

    bool existed = false;
    m_runningMutex = pf::NamedMutex::CreateOrOpen(kMutexName, &existed);
    if (!m_runningMutex) {
        PPPOE_WARNING("Unable to create mutex %s", kMutexName);
        m_lastResult->Set(OXAResult_PPPoECreateMutexFailed);
        return;
    }
    // Only a dialling session takes ownership. A ping merely looks whether the mutex existed, so
    // it never holds up a dial.
    if (!m_pingOnly) {
        if (existed) PPPOE_TRACE("During PPPoE connection attempt, another instance is running.  Waiting...");
        const pf::MutexWait wait = m_runningMutex->Wait(kMutexWaitMs);
        if (wait != pf::MutexWait::Obtained && wait != pf::MutexWait::Abandoned) {
            PPPOE_WARNING("During PPPoE connection attempt, timed out waiting for mutex.");
            m_lastResult->Set(OXAResult_PPPoESessionAlreadyActive);
            return;
        }
        m_ownsMutex = true;  // an abandoned mutex is ours as well
    } else if (existed) {
        // A ping does not disturb the running session but answers from its state. If that session
        // has already got past the PADO, a concentrator evidently answers, and the result is 0
        // without a frame being sent; in an earlier state, or without the shared word, the result
        // is SessionAlreadyActive.
        PPPOE_TRACE("During PPPoE ping AC attempt, another instance is running.");
        auto word = pf::NamedSharedMemory::OpenExisting(kStateWordName, sizeof(std::int32_t));
        OXAResult result = OXAResult_PPPoESessionAlreadyActive;
        if (!word) {
            PPPOE_WARNING("Unable to open shared memory");
        } else {
            const int state = static_cast<std::atomic<std::int32_t>*>(word->View())->load();
            // Past the offer: the concentrator answered the other session.
            if (state == PPPOE_STATE_SEND_PADR || state == PPPOE_STATE_WAIT_PADS ||
                state == PPPOE_STATE_PPP_SESSION)
                result = 0;
        }
        m_lastResult->Set(result);
        // The constructor ends here without a driver, so the answer must be read from
        // GetLastResult before StartSession, which would replace it with NoDriverInterface.
        m_runningMutex.reset();
        return;
    }

    // Not fatal when it fails: m_stateWord stays unset, SetState skips it, and only pings of other
    // instances miss the information.
    bool wordExisted = false;
    m_stateMapping = pf::NamedSharedMemory::CreateOrOpen(kStateWordName, sizeof(std::int32_t), &wordExisted);
    if (!m_stateMapping)
        PPPOE_WARNING("Unable to create shared memory");
    else if (!m_stateMapping->View())
        PPPOE_WARNING("Unable to get pointer to shared memory");
    else
        m_stateWord = static_cast<std::atomic<std::int32_t>*>(m_stateMapping->View());

    m_driver = new (std::nothrow) CDriverInterface(PPPoEDriverName);
    if (!m_driver) {
        m_lastResult->Set(OXAResult_PPPoENoDriverInterface);
        return;
    }
    if (!m_driver->IsDriverOpen()) {
        m_lastResult->Set(m_driver->GetLastResult());
        return;
    }
    m_adapterTable = m_driver->GetAdapterTable();
    m_stopEvent = NewEvent(false);
    // The table may count more adapters than the fixed arrays hold; the same limit is applied
    // wherever the table is walked, and adapters beyond it are not used.
    const std::uint32_t count = m_adapterTable->count < kPPPoEMaxAdapters ? m_adapterTable->count
                                                                          : static_cast<std::uint32_t>(kPPPoEMaxAdapters);
    // An adapter without memory for its block is left out. The loops over the blocks skip null
    // entries, so the others still work.
    for (std::uint32_t i = 0; i < count; ++i) {
        m_controlBlocks[i] = AllocateControlBlock(static_cast<int>(i));
        if (m_controlBlocks[i])
            PPPOE_WHISPER("CPPPoESession has allocated memory for adapter %d: %08x", static_cast<int>(i),
                          Low32(m_controlBlocks[i]));
        else
            PPPOE_WARNING("calloc failed in CPPPoESession construction for adapter %d", static_cast<int>(i));
    }
    m_successEvent = NewEvent(false);
    m_failureEvent = NewEvent(false);
    // Manual, unlike the two outcome events: once the session thread has ended, the event stays
    // set until the next start resets it.
    m_sessionEnded = NewEvent(true);
    const bool sendRecord = CDriverInterface::InitPacketRecord(&m_sendRecord);
    // All or nothing: the threads use these events without further tests, so StartSession refuses
    // to run unless this flag is set.
    if (m_stopEvent && m_successEvent && m_failureEvent && m_sessionEnded && m_controlBlockLock && sendRecord)
        m_initialised = 1;
    else
        m_lastResult->Set(OXAResult_PPPoECreateEventFailed);
}

// The last share may be let go by a thread's entry function, so this can run on one of the
// session's own threads. Order matters: freeing a block closes its adapter through m_driver, so
// all blocks go before the driver does.
PPPoESessionCore::~PPPoESessionCore() {
    // The last user is gone: no thread of the session runs any more.
    delete m_sessionThread;
    m_sessionThread = nullptr;
    delete[] m_acCookie;
    delete[] m_relaySessionId;
    for (PPPoEControlBlock*& block : m_controlBlocks) {
        // With the mark still set, FreeControlBlock would only put the block on the orphan list
        // instead of freeing it.
        if (block) block->orphaned = false;
        FreeControlBlock(block);
        block = nullptr;
    }
    for (PPPoEControlBlock* block : m_orphanedBlocks) {
        // Clearing the mark also keeps FreeControlBlock from appending to the very list this loop
        // walks.
        block->orphaned = false;
        FreeControlBlock(block);
    }
    CDriverInterface::ReleasePacketRecord(&m_sendRecord);
    delete m_driver;  // stops the driver
    m_driver = nullptr;
    delete m_stopEvent;
    delete m_controlBlockLock;
    delete m_successEvent;
    delete m_failureEvent;
    delete m_sessionEnded;
    delete m_readThreadStarted;
    delete m_writeThreadStarted;
    ReleaseMutex("Destructor: Releasing running mutex");
    // The word lies inside the mapping, so the pointer is dropped before the mapping goes.
    m_stateWord = nullptr;
    m_stateMapping.reset();
    delete m_lastResult;
}

// Tells sessions apart in the log; it is no key to look anything up with.
std::uint32_t PPPoESessionCore::Tag() const { return Low32(this); }

OXAResult PPPoESessionCore::GetLastResult() {
    OXAResult result = 0;
    m_lastResult->Get(&result);
    return result;
}

// One byte stays reserved for the terminator, so a length equal to the array's size is already
// refused and the old name kept. A null name or a length of 0 or less clears the name, which lets
// CheckPADO accept any service.
bool PPPoESessionCore::SetServiceName(const char* name, int length) {
    if (length >= static_cast<int>(sizeof m_serviceName)) {
        m_lastResult->Set(OXAResult_PPPoEBufferTooSmall);
        return false;
    }
    m_lastResult->Set(0);
    if (!name || length <= 0) {
        std::memset(m_serviceName, 0, sizeof m_serviceName);
        return true;
    }
    // The stated length must agree with the text: "gold" with length 4 is stored, while "gold"
    // with length 6 leaves the earlier name in place.
    if (static_cast<int>(strnlen(name, sizeof m_serviceName)) == length) {
        std::memset(m_serviceName, 0, sizeof m_serviceName);
        std::memcpy(m_serviceName, name, static_cast<std::size_t>(length));
    }
    return true;
}

void PPPoESessionCore::SetCallback(PPPoEDataCallback callback, void* user) {
    // Stored before the callback, so that a session thread which already sees a new callback also
    // finds the user pointer belonging to it.
    m_callbackUser.store(user);
    m_callback.store(callback);
}

// Can be called repeatedly: the first call closes the handle and later ones return at once without
// a log line. A ping does not own the mutex, so for it the handle is closed without a release.
void PPPoESessionCore::ReleaseMutex(const char* line) {
    if (!m_runningMutex) return;
    PPPOE_TRACE("%s", line);
    if (m_ownsMutex) m_runningMutex->Release();
    m_ownsMutex = false;
    m_runningMutex.reset();
}

// False for every adapter until an offer is accepted, since the chosen index is -1 till then. The
// frame counters therefore leave out the traffic of adapters still being tried.
bool PPPoESessionCore::IsChosen(const PPPoEControlBlock* block) const {
    return block && block->adapterIndex == m_chosenAdapter.load();
}

// ---- control blocks

PPPoEControlBlock* PPPoESessionCore::AllocateControlBlock(int index) {
    // The braces null all pointers, so FreeControlBlock can clean up a block of which only some
    // buffers were made.
    auto* block = new (std::nothrow) PPPoEControlBlock{};
    if (!block) return nullptr;
    block->owner = this;
    block->adapterIndex = index;
    block->pReadBuffer = NewBuffer();
    block->pWriteBuffer = NewBuffer();
    block->pPreFilledXmitFrame = NewBuffer();
    if (!block->pReadBuffer || !block->pWriteBuffer || !block->pPreFilledXmitFrame) {
        FreeControlBlock(block);
        return nullptr;
    }
    return block;
}

// The pointer comes by value, so the caller must clear its own copy. Both of the block's threads
// must have ended unless it is marked orphaned; an orphan keeps its buffers, its events and its
// open adapter for now.
void PPPoESessionCore::FreeControlBlock(PPPoEControlBlock* block) {
    if (!block) return;
    if (block->orphaned) {
        // A thread of it may still run: it goes with the session's last user.
        m_orphanedBlocks.push_back(block);
        return;
    }
    // Reads are cancelled and the adapter closed while the buffers still exist, because a read
    // that is still out would write into pReadBuffer.
    if (block->OpenInstance && m_driver) {
        m_driver->CancelReadsOnAdapter(block->OpenInstance);
        m_driver->CloseAdapter(block->OpenInstance);
    }
    block->OpenInstance = nullptr;
    delete block->uiReadThread;
    delete block->uiWriteThread;
    delete[] block->pReadBuffer;
    delete[] block->pWriteBuffer;
    delete[] block->pPreFilledXmitFrame;
    CloseControlBlockEvents(block);
    delete block;
}

// Called anew whenever an adapter is set up; the events of an earlier run go first. When only some
// can be made it returns false and leaves them in the block, where FreeControlBlock finds them.
bool PPPoESessionCore::CreateControlBlockEvents(PPPoEControlBlock* block) {
    CloseControlBlockEvents(block);
    block->hReadStopEvent = NewEvent(false);
    block->hWriteStopEvent = NewEvent(false);
    block->hPacketToSendEvent = NewEvent(false);
    block->hPacketSentEvent = NewEvent(false);
    block->hPacketToReadEvent = NewEvent(false);
    block->hPacketReadEvent = NewEvent(false);
    // Manual, because the read and the write thread both wait for it: an automatic event would let
    // only one of them through.
    block->hThreadsGoEvent = NewEvent(true);
    // The two end events are manual as well, so a thread that ended long before anyone asks still
    // counts as ended.
    block->hReadEndedEvent = NewEvent(true);
    block->hWriteEndedEvent = NewEvent(true);
    return block->hReadStopEvent && block->hWriteStopEvent && block->hPacketToSendEvent &&
           block->hPacketSentEvent && block->hPacketToReadEvent && block->hPacketReadEvent &&
           block->hThreadsGoEvent && block->hReadEndedEvent && block->hWriteEndedEvent;
}

// Nothing may be waiting on these events any more. Nulling each pointer makes a second call
// harmless.
void PPPoESessionCore::CloseControlBlockEvents(PPPoEControlBlock* block) {
    OXAEvent** events[] = {&block->hReadStopEvent,    &block->hWriteStopEvent, &block->hPacketToSendEvent,
                           &block->hPacketSentEvent,  &block->hPacketToReadEvent, &block->hPacketReadEvent,
                           &block->hThreadsGoEvent,   &block->hReadEndedEvent,   &block->hWriteEndedEvent};
    for (OXAEvent** event : events) {
        delete *event;
        *event = nullptr;
    }
}

// Goes through all fields even after the first miss, so the log names everything that is missing.
// It tests the thread pointers too, so it can succeed only after SetUpAdapter has stored both.
bool PPPoESessionCore::CheckControlBlock(PPPoEControlBlock* block) {
    if (!block) return false;
    PPPOE_WHISPER("Checking control block info for %08x", Low32(block));
    bool ok = true;
    auto check = [&ok](const void* field, const char* line) {
        if (field) return;
        ok = false;
        PPPOE_WHISPER("%s", line);
    };
    check(block->pReadBuffer, "   pReadBuffer is null");
    check(block->pWriteBuffer, "   pWriteBuffer is null");
    check(block->pPreFilledXmitFrame, "   pPreFilledXmitFrame is null");
    check(block->OpenInstance, "   OpenInstance is null");
    check(block->uiReadThread, "   uiReadThread is null");
    check(block->uiWriteThread, "   uiWriteThread is null");
    check(block->hPacketReadEvent, "   hPacketReadEvent is null");
    check(block->hPacketSentEvent, "   hPacketSentEvent is null");
    check(block->hPacketToReadEvent, "   hPacketToReadEvent is null");
    check(block->hPacketToSendEvent, "   hPacketToSendEvent is null");
    check(block->hReadStopEvent, "   hReadStopEvent is null");
    check(block->hWriteStopEvent, "   hWriteStopEvent is null");
    return ok;
}

void PPPoESessionCore::PrintControlBlockInfo(const char* title) {
    // Waits at most 2 s: a listing for the log must not hold up a stop for long, so it is left out
    // when the lock cannot be had.
    if (!m_controlBlockLock || m_controlBlockLock->Wait(2000) != OXAResult_NoError) {
        PPPOE_WARNING("PrintControlBlockInfo wait failed");
        return;
    }
    PPPOE_WHISPER("%s", title);
    for (int i = 0; i < static_cast<int>(kPPPoEMaxAdapters); ++i) {
        const PPPoEControlBlock* b = m_controlBlocks[i];
        if (!b) {
            PPPOE_WHISPER("   Adapter %d Control block:    NULL", i);
            continue;
        }
        PPPOE_WHISPER("   Adapter %d Control block:       %08x", i, Low32(b));
        PPPOE_WHISPER("   Adapter %d Read buffer:         %08x", i, Low32(b->pReadBuffer));
        PPPOE_WHISPER("   Adapter %d Write buffer:        %08x", i, Low32(b->pWriteBuffer));
        PPPOE_WHISPER("   Adapter %d Prefilled frame:     %08x", i, Low32(b->pPreFilledXmitFrame));
        PPPOE_WHISPER("   Adapter %d Adapter instance:    %08x", i, Low32(b->OpenInstance));
        PPPOE_WHISPER("   Adapter %d Read thread:         %08x", i, Low32(b->uiReadThread));
        PPPOE_WHISPER("   Adapter %d Write thread:        %08x", i, Low32(b->uiWriteThread));
        PPPOE_WHISPER("   Adapter %d packet read event    %08x", i, Low32(b->hPacketReadEvent));
        PPPOE_WHISPER("   Adapter %d packet to read event %08x", i, Low32(b->hPacketToReadEvent));
        PPPOE_WHISPER("   Adapter %d packet sent event    %08x", i, Low32(b->hPacketSentEvent));
        PPPOE_WHISPER("   Adapter %d packet to send event %08x", i, Low32(b->hPacketToSendEvent));
        PPPOE_WHISPER("   Adapter %d read stop event      %08x", i, Low32(b->hReadStopEvent));
        PPPOE_WHISPER("   Adapter %d write stop event     %08x", i, Low32(b->hWriteStopEvent));
    }
    // Hands the lock back; without this the next listing would time out.
    m_controlBlockLock->Set();
}

// ---- start and stop

bool PPPoESessionCore::StartSession() {
    // Each refusal below leaves its own code in m_lastResult, and nothing has been started by
    // then.
    if (m_started.load()) {
        m_lastResult->Set(OXAResult_PPPoESessionAlreadyActive);
        return false;
    }
    m_lastResult->Set(0);
    if (!m_driver) {
        m_lastResult->Set(OXAResult_PPPoENoDriverInterface);
        return false;
    }
    if (!m_initialised) {
        m_lastResult->Set(OXAResult_PPPoECreateEventFailed);
        return false;
    }
    if (m_abandoned) {
        // A thread of an earlier start still holds the adapters.
        m_lastResult->Set(OXAResult_PPPoESessionAlreadyActive);
        return false;
    }
    // A failed start returns without joining its thread, so this is done here before
    // m_sessionThread is used again. StopSession also frees the control blocks, and the loop below
    // makes new ones.
    if (m_sessionThread && !StopSession() && m_abandoned) return false;  // the thread of an earlier start that failed

    int count = 0;
    // Waits for an adapter to appear: up to five looks, with a second after each that finds none.
    // A negative count is an error and ends the start at once.
    for (int attempt = 0; attempt < 5; ++attempt) {
        count = m_driver->GetAdapterList();
        if (count < 0) {
            PPPOE_WARNING("Unable to determine what adapters are available");
            m_lastResult->Set(OXAResult_PPPoEUnknownNumOfAdapters);
            return false;
        }
        // Brings the blocks in line with the present number of adapters. With 2 adapters, blocks 0
        // and 1 are kept or made, and those from 2 on are freed.
        const int kept = count < static_cast<int>(kPPPoEMaxAdapters) ? count : static_cast<int>(kPPPoEMaxAdapters);
        for (int i = 0; i < static_cast<int>(kPPPoEMaxAdapters); ++i) {
            if (i < kept) {
                if (m_controlBlocks[i]) continue;
                m_controlBlocks[i] = AllocateControlBlock(i);
                if (m_controlBlocks[i])
                    PPPOE_WHISPER("CPPPoESession has allocated memory for adapter %d: %08x (additional adapter)",
                                  i, Low32(m_controlBlocks[i]));
                else
                    PPPOE_WARNING("calloc failed in CPPPoESession::StartSession for adapter %d (additional adapter)", i);
            } else if (m_controlBlocks[i]) {
                FreeControlBlock(m_controlBlocks[i]);
                m_controlBlocks[i] = nullptr;
            }
        }
        if (count != 0) break;
        SleepPumpingMessages(1000);
    }
    if (count == 0) {
        m_lastResult->Set(OXAResult_PPPoENoAdapters);
        return false;
    }

    // Everything the session thread fills in is cleared before that thread exists, so no value of
    // an earlier session can pass for one of this session.
    m_chosenAdapter.store(-1);
    m_sessionId = 0;
    std::memset(m_acMac, 0, sizeof m_acMac);
    std::memset(m_acName, 0, sizeof m_acName);
    std::memset(m_errorText, 0, sizeof m_errorText);
    std::memset(m_adapterDescription, 0, sizeof m_adapterDescription);
    std::memset(m_adapterDeviceName, 0, sizeof m_adapterDeviceName);
    // A stop or an outcome left over from the last run would otherwise end the new thread in its
    // first wait, or end the wait below before discovery had begun.
    m_stopEvent->Reset();
    m_successEvent->Reset();
    m_failureEvent->Reset();
    m_sessionEnded->Reset();

    // shared_from_this needs the object to be owned by a shared_ptr, which the CPPPoESession
    // constructor provides.
    if (!StartThread(&m_sessionThread, &SessionThreadEntry, shared_from_this(), nullptr)) {
        PPPOE_WARNING("Unable to create session thread");
        delete m_sessionThread;
        m_sessionThread = nullptr;
        m_lastResult->Set(OXAResult_PPPoEUnableToCreateSessionThread);
        return false;
    }

    // The ping's discovery runs while its caller waits here, and that caller may be a window's
    // thread (the wizard's): its messages move on between short waits, so the window stays live.
    OXAEvent* outcome[2] = {m_successEvent, m_failureEvent};
    OXAResult wait = OXAResult_EventTimeout;
    const std::uint32_t waitStart = OxaGetTicks();
    // Unsigned subtraction keeps `waited` right when the tick counter wraps. The last slice is cut
    // to what is left: at 26990 ms it is 10 ms instead of 20.
    for (std::uint32_t waited = 0; waited < kStartWaitMs; waited = OxaGetTicks() - waitStart) {
        const std::uint32_t slice = kStartWaitMs - waited < kStartPumpSliceMs ? kStartWaitMs - waited : kStartPumpSliceMs;
        wait = OxaWaitForEvents(2, outcome, 0, slice);
        if (wait != OXAResult_EventTimeout) break;
        OxaPumpMessages(0);
    }
    // The result is the index in `outcome`: 0 is success, 1 is failure.
    if (wait == 0) {
        m_started.store(1);
        return true;
    }
    // The reason recorded by the session thread stands; the general code is used only when it left
    // none. The thread is ending by itself and is joined by the next StartSession or StopSession.
    if (wait == 1) {
        if (GetLastResult() == 0) m_lastResult->Set(OXAResult_PPPoEDiscoveryFailed);
        return false;
    }
    if (wait == OXAResult_EventTimeout) {
        PPPOE_WARNING("PPPoE session start timed out");
        m_lastResult->Set(OXAResult_PPPoEDiscoveryTimedOut);
        StopSession();
        // Set a second time because StopSession, or the session thread on its way out, may have
        // recorded something else meanwhile.
        m_lastResult->Set(OXAResult_PPPoEDiscoveryTimedOut);
        return false;
    }
    PPPOE_WARNING("PPPoE session start wait failed");
    m_lastResult->Set(OXAResult_PPPoEEventWaitFailed);
    return false;
}

// Signals the session thread, waits for its end, then frees blocks, events and mutex. False means
// that there was nothing to stop, or that the thread did not end within 7 s and was let go.
bool PPPoESessionCore::StopSession() {
    PPPOE_TRACE("StopSession");
    if (!m_sessionThread || !m_stopEvent) {
        m_lastResult->Set(OXAResult_PPPoESessionAlreadyStopped);
        return false;
    }
    PPPOE_TRACE("CPPPoESession StopSession for session %08x", Tag());
    // Must come before the wake-up below: the woken thread looks at this event next, and finding
    // it unset it would go back to waiting for a frame.
    m_stopEvent->Set();
    if (m_carrying.load()) {
        // The session thread may wait in the driver for the next frame: it is woken to stop.
        const int chosen = m_chosenAdapter.load();
        // The session thread leaves the blocks in place while it carries frames, and only this
        // function and StartSession free them, so the entry can be used here.
        PPPoEControlBlock* block = chosen >= 0 ? m_controlBlocks[chosen] : nullptr;
        if (block) m_driver->WakeReceiver(block->OpenInstance);
    }
    // The thread cannot wait for its own end: m_sessionEnded is set only after the callback has
    // returned, so the wait below would run out and the healthy thread would be let go.
    if (m_sessionThread->GetThreadId() == pf::CurrentThreadId()) {
        // Asked from the session's own callback: the thread ends when the callback returns, and
        // the next StopSession (or the last user of the session) frees what it used.
        m_started.store(0);
        return true;
    }
    const OXAResult wait = m_sessionEnded->Wait(kStopWaitMs);
    if (wait != OXAResult_NoError) {
        if (wait == OXAResult_EventTimeout)
            PPPOE_WARNING("The stopping of session %08x timed out", Tag());
        else
            PPPOE_WARNING("The stopping of session %08x failed", Tag());
        // The thread is let go. Its control blocks, the driver and this object stay alive
        // while it runs (it holds its share of them) and go with the last of its threads.
        m_sessionThread->Terminate();
        delete m_sessionThread;
        m_sessionThread = nullptr;
        // From now on StartSession refuses: the old thread may still use the blocks and the
        // driver, and a second one must not share them.
        m_abandoned = true;
        // Other instances need not wait for the stuck thread; they may dial as soon as the mutex
        // is free.
        ReleaseMutex("StopSession: Releasing running mutex");
        m_started.store(0);
        m_lastResult->Set(OXAResult_EventTimeout);
        return false;
    }
    PPPOE_TRACE("Session %08x has stopped", Tag());
    delete m_sessionThread;  // ended: this only joins it
    m_sessionThread = nullptr;

    PrintControlBlockInfo("In StopSession:");
    {
        OXAMutexLock lock(m_sendLock);  // no sender is in a write buffer now
        for (int i = 0; i < static_cast<int>(kPPPoEMaxAdapters); ++i) {
            PPPoEControlBlock* block = m_controlBlocks[i];
            if (!block) continue;
            PPPOE_TRACE("Clearing data for session %08x adapter %d", Tag(), i);
            // The session thread stops the threads of the adapters its table counts; this pass
            // goes over all slots and catches what is left. It must precede FreeControlBlock,
            // because it may mark the block as orphaned.
            if (block->uiReadThread || block->uiWriteThread) StopAdapterThreads(block, "During session stop");
            FreeControlBlock(block);
            m_controlBlocks[i] = nullptr;
        }
    }
    // The adapter threads signal these two events when they start, so they go after the threads
    // have been stopped.
    delete m_readThreadStarted;
    m_readThreadStarted = nullptr;
    delete m_writeThreadStarted;
    m_writeThreadStarted = nullptr;
    ReleaseMutex("StopSession: Releasing running mutex");
    m_started.store(0);
    return true;
}

// ---- threads

OXAResult PPPoESessionCore::SessionThreadEntry(void*, void* argument) {
    // Taken over at once, so the share is dropped on return, after SessionThread has set
    // m_sessionEnded. If it is the last share, the core is destroyed right here.
    const std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(argument));
    start->core->SessionThread();
    return OXAResult_NoError;
}

// Each adapter thread is handed its control block when it starts, so that a thread that
// starts late can never take up another adapter.
OXAResult PPPoESessionCore::ReadThreadEntry(void*, void* argument) {
    const std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(argument));
    start->core->AdapterReadThread(start->block);
    return OXAResult_NoError;
}

OXAResult PPPoESessionCore::WriteThreadEntry(void*, void* argument) {
    const std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(argument));
    start->core->AdapterWriteThread(start->block);
    return OXAResult_NoError;
}

// False means that the session cannot run at all. An adapter that does not open is no such case:
// it returns true with OpenInstance null, the adapter is passed over, and discovery goes on with
// the others.
bool PPPoESessionCore::SetUpAdapter(int k) {
    PPPoEControlBlock* block = m_controlBlocks[k];
    AdapterInstance* instance = m_driver->OpenAdapter(m_adapterTable->deviceNames[k]);
    if (!instance) {
        PPPOE_WARNING("Session %08x adapter %d open failed", Tag(), k);
        return true;
    }
    if (!m_driver->SetFilter(instance, pf::kFilterDirected)) PPPOE_WARNING("Set Filter Failed");
    // Stored before anything else can fail, so that freeing the block also closes the adapter.
    block->OpenInstance = instance;
    // The events must exist before the threads, which read them from the block as soon as they
    // run.
    if (!CreateControlBlockEvents(block)) {
        m_lastResult->Set(OXAResult_PPPoECreateEventFailed);
        return false;
    }
    if (!StartThread(&block->uiReadThread, &ReadThreadEntry, shared_from_this(), block)) {
        PPPOE_WARNING("Unable to create read thread for session %08x adapter %d", Tag(), k);
        delete block->uiReadThread;
        block->uiReadThread = nullptr;
        m_lastResult->Set(OXAResult_PPPoEUnableToCreateSessionThread);
        return false;
    }
    // If this one cannot be made, the read thread is already waiting for its go or stop event.
    // SessionThread then stops it in its closing loop, so nothing more is undone here.
    if (!StartThread(&block->uiWriteThread, &WriteThreadEntry, shared_from_this(), block)) {
        PPPOE_WARNING("Unable to create write thread for session %08x adapter %d", Tag(), k);
        delete block->uiWriteThread;
        block->uiWriteThread = nullptr;
        m_lastResult->Set(OXAResult_PPPoEUnableToCreateSessionThread);
        return false;
    }
    // One pair of start events serves all adapters, which works because they are set up one after
    // the other. A thread that does not report within 5 s only causes a warning: the go event
    // stays set, so it can pass later.
    OXAEvent* started[2] = {m_readThreadStarted, m_writeThreadStarted};
    for (OXAEvent* event : started) {
        const OXAResult wait = event->Wait(kThreadWaitMs);
        if (wait == OXAResult_EventTimeout)
            PPPOE_WARNING("Thread sync timeout on adapter %d", k);
        else if (wait != OXAResult_NoError)
            PPPOE_WARNING("Thread sync failed on adapter %d", k);
    }
    // Only now are both thread pointers in the block. Without this gate the read thread could run
    // CheckControlBlock before uiWriteThread was stored, find it null and end.
    block->hThreadsGoEvent->Set();
    return true;
}

// Sets up the adapters, runs the state machine until it stops or fails, then ends all adapter
// threads. It frees no control blocks; StopSession does that after this thread has ended.
void PPPoESessionCore::SessionThread() {
    pf::RaiseCurrentThreadPriority();
    PPPOE_TRACE("This is session thread %08x", Tag());
    delete m_readThreadStarted;
    delete m_writeThreadStarted;
    m_readThreadStarted = NewEvent(false);
    m_writeThreadStarted = NewEvent(false);
    const int count = static_cast<int>(m_adapterTable->count < kPPPoEMaxAdapters ? m_adapterTable->count
                                                                               : kPPPoEMaxAdapters);
    // The first adapter that reports a fatal failure clears this flag and ends the loop. The
    // threads of adapters set up before it are still stopped at the end.
    bool ready = m_readThreadStarted && m_writeThreadStarted;
    if (!ready) m_lastResult->Set(OXAResult_PPPoECreateEventFailed);
    for (int k = 0; ready && k < count; ++k) {
        PPPoEControlBlock* block = m_controlBlocks[k];
        if (!block) {
            PPPOE_WARNING("Control block not set up properly for adapter %d", k);
            continue;
        }
        if (block->OpenInstance) continue;
        ready = SetUpAdapter(k);
    }
    if (ready) {
        PrintControlBlockInfo("In SessionThread:");
        RunStateMachine();
        // Frames stop here: a sender holds the send lock while it uses the adapter.
        OXAMutexLock lock(m_sendLock);
        // SendDataDown tests this flag under the same lock. A send in progress finishes first, and
        // every later one is refused before it touches the adapter.
        m_carrying.store(false);
    } else {
        // Discovery cannot run: StartSession learns so at once.
        SetState(PPPOE_STATE_ERROR);
        m_failureEvent->Set();
    }

    // Runs on every way out. After a successful discovery most of the work is done already, as
    // DisableUnusedThreads has stopped the threads of the other adapters.
    for (int k = 0; k < count; ++k) {
        PPPoEControlBlock* block = m_controlBlocks[k];
        if (!block) {
            PPPOE_WARNING("Session %08x wants to stop adapter n read/write threads, but control block is NULL", Tag());
            continue;
        }
        PPPOE_TRACE("Session %08x is stopping adapter %d read/write", Tag(), k);
        StopAdapterThreads(block, "During session stop");
    }
    PPPOE_TRACE("Session thread %08x exiting", Tag());
    m_sessionEnded->Set();  // the last touch of this object
}

// Asks each of the two threads to stop, gives it 5 s, and joins it or lets it go. One call can
// therefore take about 10 s. Both thread pointers are null afterwards, whatever happened.
void PPPoESessionCore::StopAdapterThreads(PPPoEControlBlock* block, const char* context) {
    struct Side {
        OXAThread** thread;
        OXAEvent* stop;
        OXAEvent* ended;
        const char* name;
    } sides[2] = {{&block->uiReadThread, block->hReadStopEvent, block->hReadEndedEvent, "read"},
                  {&block->uiWriteThread, block->hWriteStopEvent, block->hWriteEndedEvent, "write"}};
    for (Side& side : sides) {
        // Null means never started or stopped already, so the function can be called again for the
        // same block. The stop and end events surely exist when the thread does.
        if (!*side.thread) continue;
        side.stop->Set();
        const OXAResult wait = side.ended->Wait(kThreadWaitMs);
        if (wait == OXAResult_NoError) {
            delete *side.thread;  // ended: this only joins it
            *side.thread = nullptr;
            continue;
        }
        if (wait == OXAResult_EventTimeout) {
            PPPOE_WARNING("%s: wait timeout on %s thread for session %08x adapter %d handle 0x%08x", context,
                          side.name, Tag(), block->adapterIndex, Low32(*side.thread));
        } else {
            PPPOE_WARNING("%s: wait failed on %s thread for session %08x adapter %d handle 0x%08x", context,
                          side.name, Tag(), block->adapterIndex, Low32(*side.thread));
            PPPOE_WARNING("%s: %s", context, "the wait for the thread failed");
        }
        // A thread that does not end keeps its control block: it is let go at once, and the
        // block is freed only with the session's last user.
        block->orphaned = true;
        (*side.thread)->Terminate();
        delete *side.thread;
        *side.thread = nullptr;
    }
}

// Reads one frame at a time during discovery. The session thread asks with hPacketToReadEvent;
// this thread posts the read, stores the byte count and answers with hPacketReadEvent. Between
// that answer and the next request it leaves pReadBuffer alone, so the session thread can examine
// the frame.
void PPPoESessionCore::AdapterReadThread(PPPoEControlBlock* block) {
    const int index = block->adapterIndex;
    m_readThreadStarted->Set();
    PPPOE_WHISPER("This is read thread for session %08x, adapter %d, handle %08x", Tag(), index,
                  Low32(block->OpenInstance));
    OXAEvent* ended = block->hReadEndedEvent;
    OXAEvent* go[2] = {block->hThreadsGoEvent, block->hReadStopEvent};
    // Index 0 is the go event. Anything else, such as a stop during set-up, ends the thread before
    // it uses the adapter; the end event is set on every such exit, or StopAdapterThreads would
    // wait its full 5 s.
    if (OxaWaitForEvents(2, go, 0, OxaWaitForever) != 0) {
        ended->Set();
        return;
    }
    if (!CheckControlBlock(block)) {
        PPPOE_WARNING("Missing data in control block for session %08x adapter %d", Tag(), index);
        ended->Set();
        return;
    }
    PacketRecord record{};
    if (!CDriverInterface::InitPacketRecord(&record)) {
        PPPOE_WARNING("CreateEvent failed in read thread for packet");
        block->hReadStopEvent->Set();
        ended->Set();
        return;
    }
    m_driver->SetPacketBuffer(&record, block->pReadBuffer, kFrameBuffer);
    // The position decides what `wait` means below: 0 stop, 1 a read is wanted, 2 the posted read
    // has finished.
    OXAEvent* events[3] = {block->hReadStopEvent, block->hPacketToReadEvent, record.overlapped.event};
    bool outstanding = false;
    bool raised = false;
    for (;;) {
        // Set by the session thread once the PADS is in and noticed when the next event turns this
        // loop. `raised` limits it to one call.
        if (!raised && block->raise.load()) {
            pf::RaiseCurrentThreadPriority();
            raised = true;
        }
        const OXAResult wait = OxaWaitForEvents(3, events, 0, OxaWaitForever);
        if (wait == 0) {
            // A read may still be out; it must be cancelled before the record it refers to is
            // released below.
            m_driver->CancelReadsOnAdapter(block->OpenInstance);
            break;
        }
        if (wait == 1) {
            // Each PADI and PADR asks for a read, but only one can use the record and the buffer.
            // If three PADIs go out and nothing arrives, the first read is still posted and the
            // two later requests are dropped here.
            if (outstanding) continue;
            if (!block->OpenInstance) {
                PPPOE_WARNING("Can't read because adapter %d is not open", index);
                break;
            }
            PPPOE_WHISPER("Adapter %d starting read", index);
            unsigned bytes = 0;
            // When posting fails, `outstanding` stays false, so the next request tries again.
            if (m_driver->ReceivePacket(block->OpenInstance, &record, false, &bytes))
                outstanding = true;
            else
                PPPOE_WARNING("PacketReceivePacket() failed");
            continue;
        }
        if (wait == 2) {
            unsigned bytes = 0;
            // The event says only that the read is over; this call fetches its outcome and byte
            // count.
            const bool ok = m_driver->WaitPacket(block->OpenInstance, &record, &bytes);
            // Reset by hand, so that the same completion is not reported again on the next turn.
            record.overlapped.event->Reset();
            outstanding = false;
            // Stored before the event that announces it. A failed read counts as 0 bytes: the
            // parser refuses it as too short, and the session thread simply asks for another read.
            block->bytesRead.store(ok ? bytes : 0);
            if (ok) {
                PPPOE_WHISPER("Received %d bytes on adapter %d", static_cast<int>(bytes), index);
                if (IsChosen(block)) m_framesRead.fetch_add(1, std::memory_order_relaxed);
            }
            block->hPacketReadEvent->Set();
            continue;
        }
        if (wait == OXAResult_GeneralError) {
            PPPOE_WARNING("Session %08x Adapter %d Read: wait failed: %s", Tag(), index, "no such event");
            // A wait that fails at once would otherwise make this loop spin at full speed.
            OxaSleep(100);
        } else {
            PPPOE_WARNING("Session %08x adapter %d Read: unknown wait rc %d waiting for packet", Tag(), index,
                          static_cast<int>(wait));
        }
    }
    CDriverInterface::ReleasePacketRecord(&record);
    PPPOE_WHISPER("Read thread exiting for session %08x, adapter %d, handle %08x", Tag(), index,
                  Low32(block->OpenInstance));
    ended->Set();  // the last touch of the control block
}

// Sends the PADI and PADR frames that SendFrame leaves in pWriteBuffer, and reports each through
// writeOk and hPacketSentEvent. PPP data does not pass through here: SendDataDown hands it to the
// driver itself.
void PPPoESessionCore::AdapterWriteThread(PPPoEControlBlock* block) {
    const int index = block->adapterIndex;
    m_writeThreadStarted->Set();
    PPPOE_WHISPER("This is write thread for session %08x, adapter %d, handle %08x", Tag(), index,
                  Low32(block->OpenInstance));
    OXAEvent* ended = block->hWriteEndedEvent;
    OXAEvent* go[2] = {block->hThreadsGoEvent, block->hWriteStopEvent};
    if (OxaWaitForEvents(2, go, 0, OxaWaitForever) != 0) {
        ended->Set();
        return;
    }
    if (!CheckControlBlock(block)) {
        PPPOE_WARNING("Missing data in control block for session %08x adapter %d", Tag(), index);
        ended->Set();
        return;
    }
    PacketRecord record{};
    if (!CDriverInterface::InitPacketRecord(&record)) {
        PPPOE_WARNING("CreateEvent failed in write thread for packet");
        ended->Set();
        return;
    }
    OXAEvent* events[2] = {block->hWriteStopEvent, block->hPacketToSendEvent};
    // While a frame is with the driver, a stop must still get through, so the completion is
    // awaited together with the stop event.
    OXAEvent* sending[2] = {block->hWriteStopEvent, record.overlapped.event};
    bool pending = false;  // a frame that did not go out in time is still with the driver
    bool raised = false;
    for (;;) {
        if (!raised && block->raise.load()) {
            pf::RaiseCurrentThreadPriority();
            raised = true;
        }
        const OXAResult wait = OxaWaitForEvents(2, events, 0, OxaWaitForever);
        if (wait == 0) break;
        if (wait != 1) {
            PPPOE_WARNING("Write thread session %08x adapter %d: unknown wait rc %d", Tag(), index,
                          static_cast<int>(wait));
            OxaSleep(100);
            continue;
        }
        if (!block->OpenInstance) {
            PPPOE_WARNING("PacketSendPacket() failed because adapter is not opened.");
            continue;
        }
        // The record cannot be used for a new frame while the driver still has the old one. It
        // gets another 5 s to finish; if that is not enough, the new frame is reported as not sent
        // and the old one stays pending.
        if (pending) {
            if (record.overlapped.event->Wait(kSendWaitMs) != OXAResult_NoError) {
                block->writeOk.store(false);
                block->hPacketSentEvent->Set();
                continue;
            }
            pending = false;
        }
        // Done for each frame, because writeLength changes with every one.
        m_driver->SetPacketBuffer(&record, block->pWriteBuffer, block->writeLength);
        if (!m_driver->SendPacket(block->OpenInstance, &record, false)) {
            PPPOE_WARNING("SendPacket() failed");
            block->writeOk.store(false);
            block->hPacketSentEvent->Set();
            continue;
        }
        const OXAResult done = OxaWaitForEvents(2, sending, 0, kSendWaitMs);
        if (done == 0) {
            // EINPROGRESS means that the driver has not finished with the frame, so it has to be
            // cancelled after the loop. Any other status is final.
            pending = record.overlapped.operation.status.load() == EINPROGRESS;
            break;
        }
        if (done == 1) {
            // The completion event comes for failures as well; only a status of 0 means the frame
            // went out.
            const bool ok = record.overlapped.operation.status.load() == 0;
            if (ok) {
                PPPOE_WHISPER("Packet successfully sent on adapter %d", index);
                if (IsChosen(block)) m_framesSent.fetch_add(1, std::memory_order_relaxed);
            }
            block->writeOk.store(ok);
            block->hPacketSentEvent->Set();
        } else if (done == OXAResult_EventTimeout) {
            PPPOE_WARNING("Write thread session %08x adapter %d: SendPacket timed out", Tag(), index);
            // The sender is told of the failure, but the driver keeps the frame; the flag makes
            // the next request, or the end of the thread, deal with it first.
            pending = true;
            block->writeOk.store(false);
            block->hPacketSentEvent->Set();
        } else {
            PPPOE_WARNING("Write thread session %08x adapter %d: wait failed: %s", Tag(), index, "no such event");
            PPPOE_WARNING("Write thread session %08x adapter %d: unknown wait rc %d", Tag(), index,
                          static_cast<int>(done));
        }
    }
    // The operation lives inside the record, so the driver must let go of it before the record is
    // released.
    if (pending) pf::PacketCancel(block->OpenInstance->handle, &record.overlapped.operation);
    CDriverInterface::ReleasePacketRecord(&record);
    PPPOE_WHISPER("Write thread exiting for session %08x, adapter %d, handle %08x", Tag(), index,
                  Low32(block->OpenInstance));
    // A sender that still waits learns at once that nothing goes out any more.
    block->writeOk.store(false);
    block->hPacketSentEvent->Set();
    ended->Set();  // the last touch of the control block
}

// ---- the state machine

void PPPoESessionCore::SetState(int state) {
    // Only a dialling session copies its state to the shared word. A ping leaves the word alone,
    // so it cannot make another instance believe that a dialled session has moved on or failed.
    m_state.store(state);
    if (!m_pingOnly && m_stateWord) m_stateWord->store(state);
    if (const char* name = StateName(state))
        PPPOE_TRACE("PPPoE session %08x state is now: %s", Tag(), name);
    else
        PPPOE_TRACE("PPPoE session %08x state is now: %d", Tag(), state);
}

// Each turn handles the current state and may set the next; the loop ends on a stop or through the
// error state. The attempt counters cover the whole run and count frames that were sent, since a
// failed send leads straight to the error state.
void PPPoESessionCore::RunStateMachine() {
    const int count = static_cast<int>(m_adapterTable->count < kPPPoEMaxAdapters ? m_adapterTable->count
                                                                               : kPPPoEMaxAdapters);
    int padis = 0;
    int padrs = 0;
    std::uint32_t lastPadi = 0;
    std::uint32_t lastPadr = 0;
    SetState(PPPOE_STATE_SEND_PADI);
    for (bool running = true; running;) {
        switch (m_state.load()) {
        case PPPOE_STATE_SEND_PADI:
            // Taken before sending, so the time the adapters need to send counts towards the
            // repeat interval.
            lastPadi = OxaGetTicks();
            // Relay id and cookie belong to one offer. They are dropped before a new search, so
            // that a PADR can only return what its own PADO brought.
            delete[] m_relaySessionId;
            m_relaySessionId = nullptr;
            m_relaySessionIdLength = 0;
            delete[] m_acCookie;
            m_acCookie = nullptr;
            m_acCookieLength = 0;
            PPPOE_TRACE("This is PADI attempt %d", padis + 1);
            if (SendPADI()) {
                ++padis;
                SetState(PPPOE_STATE_WAIT_PADO);
            } else {
                m_lastResult->Set(OXAResult_PPPoESendingPADI);
                SetState(PPPOE_STATE_ERROR);
            }
            break;

        case PPPOE_STATE_WAIT_PADO: {
            // Closed adapters are left out, so positions here differ from adapter numbers. With
            // adapters 0 and 2 open, events[0] belongs to 0, events[1] to 2, and the stop event
            // stands at n = 2; `adapters` leads back from position to number.
            OXAEvent* events[kPPPoEMaxAdapters + 1];
            int adapters[kPPPoEMaxAdapters];
            std::uint32_t n = 0;
            for (int i = 0; i < count; ++i) {
                PPPoEControlBlock* block = m_controlBlocks[i];
                if (!block || !block->OpenInstance || !block->hPacketReadEvent) continue;
                adapters[n] = i;
                events[n++] = block->hPacketReadEvent;
            }
            events[n] = m_stopEvent;
            const OXAResult wait = OxaWaitForEvents(n + 1, events, 0, kPadoWaitMs);
            // The stop event was placed last, so its index is n. The state stays as it is and the
            // thread winds up.
            if (wait == n) {
                running = false;
                break;
            }
            if (wait < n) {
                const int i = adapters[wait];
                PPPOE_WHISPER("Session %08x now checking for any PADOs", Tag());
                const int offer = CheckForReceivedPADO(i);
                if (offer == 1) {
                    PPPOE_TRACE("Session %08x adapter %d got PADO", Tag(), i);
                    // CheckForReceivedPADO has stored the chosen adapter, which this call needs in
                    // order to spare it. A ping has its answer now and asks for no session.
                    DisableUnusedThreads();
                    SetState(m_pingOnly ? PPPOE_STATE_WAITING : PPPOE_STATE_SEND_PADR);
                } else if (offer < 0) {
                    m_lastResult->Set(OXAResult_PPPoECheckingForPADO);
                    SetState(PPPOE_STATE_ERROR);
                } else {
                    // The frame was not our offer: the buffer is free again, and the same adapter
                    // reads the next one.
                    m_controlBlocks[i]->hPacketToReadEvent->Set();
                }
            } else if (wait != OXAResult_EventTimeout) {
                PPPOE_WARNING("Session %08x read loop wait failed in state PPPOE_STATE_WAIT_PADO", Tag());
                PPPOE_WARNING("Error: %s", "the wait for the adapters failed");
                m_lastResult->Set(OXAResult_PPPoEWaitingForPADO);
                SetState(PPPOE_STATE_ERROR);
            }
            // Looked at after every wait, so unrelated traffic cannot put off the repeat. In
            // silence the wait itself lasts 5 s, so a round takes about 5 s rather than 4, and
            // three rounds about 15 s. With frames coming in, the repeat follows the first one
            // examined after 4 s.
            if (m_state.load() == PPPOE_STATE_WAIT_PADO && OxaGetTicks() - lastPadi >= kPadiRepeatMs) {
                if (padis < kDiscoveryAttempts) {
                    SetState(PPPOE_STATE_SEND_PADI);
                } else {
                    m_lastResult->Set(OXAResult_PPPoEDiscoveryTimedOut);
                    SetState(PPPOE_STATE_ERROR);
                }
            }
            break;
        }

        case PPPOE_STATE_SEND_PADR:
            lastPadr = OxaGetTicks();
            PPPOE_TRACE("This is PADR attempt %d", padrs + 1);
            // A repeat uses the same offer: concentrator, relay id and cookie stay as the PADO
            // gave them.
            if (SendPADR()) {
                ++padrs;
                SetState(PPPOE_STATE_WAIT_PADS);
            } else {
                m_lastResult->Set(OXAResult_PPPoESendingPADR);
                SetState(PPPOE_STATE_ERROR);
            }
            break;

        case PPPOE_STATE_WAIT_PADS: {
            const int chosen = m_chosenAdapter.load();
            // This state is reached only after an accepted PADO, so the index is not -1 here.
            PPPoEControlBlock* block = m_controlBlocks[chosen];
            OXAEvent* events[2] = {block->hPacketReadEvent, m_stopEvent};
            const OXAResult wait = OxaWaitForEvents(2, events, 0, kPadsWaitMs);
            if (wait == 1) {
                running = false;
                break;
            }
            if (wait == 0) {
                PPPOE_WHISPER("Session %08x now checking for a PADS", Tag());
                const int confirm = CheckForReceivedPADS();
                if (confirm == 1) {
                    PPPOE_TRACE("Session %08x adapter %d got PADS", Tag(), chosen);
                    // The order lets a sender in only when all is ready: the header with the
                    // session id first, then the flag, then the state. SendDataDown wants both
                    // flag and state, and StartSession returns success only after the event at the
                    // end.
                    PrefillSessionFrame();
                    block->raise.store(true);
                    m_carrying.store(true);
                    SetState(PPPOE_STATE_PPP_SESSION);
                    m_successEvent->Set();
                } else if (confirm < 0) {
                    m_lastResult->Set(OXAResult_PPPoECheckingForPADS);
                    SetState(PPPOE_STATE_ERROR);
                } else {
                    block->hPacketToReadEvent->Set();
                }
            } else if (wait != OXAResult_EventTimeout) {
                PPPOE_WARNING("Session %08x read loop wait failed in state PPPOE_STATE_WAIT_PADS", Tag());
                PPPOE_WARNING("Error: %s", "the wait for the adapter failed");
                m_lastResult->Set(OXAResult_PPPoEWaitingForPADS);
                SetState(PPPOE_STATE_ERROR);
            }
            // Wait and repeat are both 5 s here, so three unanswered PADRs end the attempt after
            // about 15 s.
            if (m_state.load() == PPPOE_STATE_WAIT_PADS && OxaGetTicks() - lastPadr >= kPadrRepeatMs) {
                if (padrs < kDiscoveryAttempts) {
                    SetState(PPPOE_STATE_SEND_PADR);
                } else {
                    m_lastResult->Set(OXAResult_PPPoETimeoutOnPADS);
                    SetState(PPPOE_STATE_ERROR);
                }
            }
            break;
        }

        case PPPOE_STATE_PPP_SESSION:
            // Returns in the same state after a stop, which ends the loop, or in the error state
            // after a PADT or a failed read, which the next turn handles.
            RunSessionState(m_controlBlocks[m_chosenAdapter.load()]);
            if (m_state.load() == PPPOE_STATE_PPP_SESSION) running = false;  // stopped
            break;

        case PPPOE_STATE_ERROR:
            // Ends StartSession's wait when discovery failed. After an established session nobody
            // waits for it, and the next start resets it.
            m_failureEvent->Set();
            running = false;
            break;

        case PPPOE_STATE_WAITING: {
            // Tells StartSession that a concentrator answered. The thread then stays in this
            // state, setting the event again about every 3 s, until StopSession is called; the
            // next start clears what is left.
            m_successEvent->Set();
            const OXAResult wait = m_stopEvent->Wait(kPingIdleMs);
            if (wait == OXAResult_NoError) {
                running = false;
            } else if (wait != OXAResult_EventTimeout) {
                PPPOE_WARNING("Session %08x wait failed in state PPPOE_STATE_WAITING", Tag());
                OxaSleep(100);
            }
            break;
        }

        default:
            running = false;
            break;
        }
    }
}

// Runs once an adapter has been chosen and leaves that one as the only one open. The other blocks
// stay allocated with OpenInstance null until the session stops.
void PPPoESessionCore::DisableUnusedThreads() {
    const int count = static_cast<int>(m_adapterTable->count < kPPPoEMaxAdapters ? m_adapterTable->count
                                                                               : kPPPoEMaxAdapters);
    for (int i = 0; i < count; ++i) {
        if (i == m_chosenAdapter.load()) continue;
        PPPoEControlBlock* block = m_controlBlocks[i];
        if (!block) {
            PPPOE_WARNING("Warning: control block for adapter %d is unexpectedly null", i);
            continue;
        }
        StopAdapterThreads(block, "DisableUnusedThreads");
        // An orphaned block keeps its adapter open, because the thread that did not end may still
        // be using it.
        if (block->OpenInstance && !block->orphaned) {
            PPPOE_TRACE("DisableUnusedThreads is cancelling reads and closing adapter %d", i);
            m_driver->CancelReadsOnAdapter(block->OpenInstance);
            m_driver->CloseAdapter(block->OpenInstance);
            block->OpenInstance = nullptr;
        }
    }
}

// ---- sending

PPPoESessionCore::SendOutcome PPPoESessionCore::SendFrame(PPPoEControlBlock* block, bool discovery,
                                                    std::uint32_t timeoutMs) {
    // The caller holds m_sendLock and has put the frame in the write buffer.
    if (discovery) block->hPacketToReadEvent->Set();  // a read waits for the answer
    // Clears what an earlier frame left behind. A send that timed out may have been reported
    // later, and that late signal would otherwise be taken for the answer to this frame.
    block->writeOk.store(false);
    block->hPacketSentEvent->Reset();
    block->hPacketToSendEvent->Set();
    const OXAResult wait = block->hPacketSentEvent->Wait(timeoutMs);
    if (wait == OXAResult_EventTimeout) return SendOutcome::TimedOut;
    if (wait != OXAResult_NoError) return SendOutcome::WaitFailed;
    // NotSent covers a driver that refused the frame as well as a write thread that is ending and
    // reports failure to whoever still waits.
    return block->writeOk.load() ? SendOutcome::Sent : SendOutcome::NotSent;
}

// Sends on the open adapters one after the other, waiting up to 5 s for each. One success is
// enough for true, so a dead adapter does not spoil the search on the others; with none sent, the
// state machine goes to the error state.
bool PPPoESessionCore::SendPADI() {
    PPPOE_WHISPER("SendPADI()");
    OXAMutexLock lock(m_sendLock);
    const int count = static_cast<int>(m_adapterTable->count < kPPPoEMaxAdapters ? m_adapterTable->count
                                                                               : kPPPoEMaxAdapters);
    bool any = false;
    for (int i = 0; i < count; ++i) {
        PPPoEControlBlock* block = m_controlBlocks[i];
        // Only adapters that are open have a write thread to send with.
        if (!block || !block->pWriteBuffer || !block->OpenInstance || !block->hPacketToSendEvent) continue;
        std::memset(block->pWriteBuffer, 0, kFrameBuffer);
        // The source is each adapter's own address, so the frame has to be built anew for every
        // one of them.
        const std::size_t length =
            pppoe::BuildPADI(block->pWriteBuffer, kFrameBuffer, m_adapterTable->macAddresses[i], m_serviceName);
        PPPOE_WHISPER("PADI send buffer length = %d", static_cast<int>(length));
        if (length == 0) continue;
        block->writeLength = static_cast<std::uint32_t>(length);
        const SendOutcome outcome = SendFrame(block, true, kSendWaitMs);
        if (outcome == SendOutcome::Sent) {
            PPPOE_TRACE("Session %08x adapter %d thinks PADI packet was sent", Tag(), i);
            any = true;
        } else if (outcome == SendOutcome::TimedOut) {
            PPPOE_WARNING("Session %08x adapter %d thinks PADI packet send timed out", Tag(), i);
        } else {
            PPPOE_WARNING("Session %08x adapter %d thinks packet send timed out", Tag(), i);
        }
    }
    return any;
}

// Sends on the chosen adapter only, to the address its PADO came from. Relay id and cookie are
// null when the offer had none, and BuildPADR then leaves their tags out.
bool PPPoESessionCore::SendPADR() {
    PPPOE_WHISPER("SendPADR()");
    const int chosen = m_chosenAdapter.load();
    if (chosen < 0) return false;
    OXAMutexLock lock(m_sendLock);
    PPPoEControlBlock* block = m_controlBlocks[chosen];
    if (!block || !block->pWriteBuffer || !block->OpenInstance) return false;
    std::memset(block->pWriteBuffer, 0, kFrameBuffer);
    const std::size_t length = pppoe::BuildPADR(block->pWriteBuffer, kFrameBuffer, m_acMac,
                                                m_adapterTable->macAddresses[chosen], m_serviceName,
                                                m_relaySessionId, m_relaySessionIdLength, m_acCookie, m_acCookieLength);
    PPPOE_WHISPER("PADR send buffer length = %d", static_cast<int>(length));
    if (length == 0) return false;
    block->writeLength = static_cast<std::uint32_t>(length);
    if (SendFrame(block, true, kSendWaitMs) == SendOutcome::Sent) {
        PPPOE_TRACE("Session %08x adapter %d thinks PADR packet was sent", Tag(), chosen);
        return true;
    }
    PPPOE_WARNING("Session %08x adapter %d thinks PADR packet send timed out", Tag(), chosen);
    return false;
}

// Called from the PPP layer's thread. True means that the driver reported the frame as sent; on a
// refused or failed send m_lastResult gives the reason.
bool PPPoESessionCore::SendDataDown(const void* data, int length) {
    m_lastResult->Set(0);
    const int chosen = m_chosenAdapter.load();
    if (chosen < 0) {
        m_lastResult->Set(OXAResult_PPPoENoAdapterToSendDataTo);
        return false;
    }
    // Held to the end: write buffer, send record and open adapter are shared with other senders
    // and with the stop, which takes the same lock before it frees them.
    OXAMutexLock lock(m_sendLock);
    PPPoEControlBlock* block = m_controlBlocks[chosen];
    if (!block) return false;
    if (!block->pWriteBuffer) {
        m_lastResult->Set(OXAResult_PPPoEInternalControlBlockError);
        return false;
    }
    if (!m_carrying.load() || m_state.load() != PPPOE_STATE_PPP_SESSION || !block->OpenInstance) {
        // Nothing carries frames any more (the session ended or never began).
        m_lastResult->Set(OXAResult_PPPoESendPacketTimeout);
        return false;
    }
    // Null data or a negative length becomes 0 here, before the cast could turn -1 into a huge
    // size. An empty payload is no such case: it gives a frame of 20 bytes.
    const std::size_t frame = (data && length >= 0)
                                  ? pppoe::BuildSessionFrame(block->pWriteBuffer, kFrameBuffer, block->pPreFilledXmitFrame,
                                                             static_cast<const std::uint8_t*>(data),
                                                             static_cast<std::size_t>(length))
                                  : 0;
    if (frame == 0) {
        // Longer than a frame can carry: the PPP layer negotiates smaller ones.
        m_lastResult->Set(OXAResult_PPPoEBufferTooSmall);
        return false;
    }
    block->writeLength = static_cast<std::uint32_t>(frame);
    PPPOE_WHISPER("Session %08x SendDataDown %d bytes (%d byte frame)", Tag(),
                  static_cast<int>(frame - pppoe::kHeaderSize), static_cast<int>(frame));
    // Straight to the driver from this thread: a frame handed to the write thread and waited
    // for costs two thread switches. The driver takes it at once unless its queue is full.
    m_driver->SetPacketBuffer(&m_sendRecord, block->pWriteBuffer, block->writeLength);
    // The call does not wait: false means the driver did not accept the frame, so there is no
    // completion to wait for either.
    if (!m_driver->SendPacket(block->OpenInstance, &m_sendRecord, false)) {
        PPPOE_WARNING("Session %08x adapter %d PPP packet send timed out", Tag(), chosen);
        m_lastResult->Set(OXAResult_PPPoeWriteError);  // the driver did not take it
        return false;
    }
    pf::PacketOverlapped& op = m_sendRecord.overlapped.operation;
    const OXAResult wait = m_sendRecord.overlapped.event->Wait(kSendWaitMs);
    if (wait != OXAResult_NoError) {
        PPPOE_WARNING("Session %08x adapter %d PPP packet send timed out", Tag(), chosen);
        // When the cancel fails, the frame has just completed, and its event is awaited so that
        // the record is free for the next send. The caller is still told of a failure, although
        // the frame may have gone out.
        if (!pf::PacketCancel(block->OpenInstance->handle, &op)) m_sendRecord.overlapped.event->Wait();  // it completed meanwhile
        m_lastResult->Set(wait == OXAResult_EventTimeout ? OXAResult_PPPoESendPacketTimeout
                                                         : OXAResult_PPPoEEventWaitFailed);
        return false;
    }
    // The event reports completion, not success; the status holds the outcome.
    if (op.status.load(std::memory_order_acquire) != 0) {
        PPPOE_WARNING("Session %08x adapter %d PPP packet send timed out", Tag(), chosen);
        m_lastResult->Set(OXAResult_PPPoeWriteError);
        return false;
    }
    m_framesSent.fetch_add(1, std::memory_order_relaxed);
    PPPOE_WHISPER("Session %08x adapter %d PPP packet was sent", Tag(), chosen);
    return true;
}

// Needs the chosen adapter, the concentrator's address and the session id, so it runs after the
// PADS is accepted. Addresses, codes and id then stay the same for the whole session, and
// BuildSessionFrame only changes the length in its copy.
void PPPoESessionCore::PrefillSessionFrame() {
    const int chosen = m_chosenAdapter.load();
    PPPoEControlBlock* block = chosen >= 0 ? m_controlBlocks[chosen] : nullptr;
    if (!block || !block->pPreFilledXmitFrame) return;
    std::memset(block->pPreFilledXmitFrame, 0, kFrameBuffer);
    pppoe::PrefillSessionHeader(block->pPreFilledXmitFrame, m_acMac, m_adapterTable->macAddresses[chosen],
                                m_sessionId);
}

// ---- receiving

int PPPoESessionCore::CheckForReceivedPADO(int adapter) {
    // Returns 1 for an accepted offer, 0 to go on waiting, and -1 when the concentrator refused or
    // the block is unusable. Members of the session change only for 1, apart from the error text
    // of a refusal.
    const int count = static_cast<int>(m_adapterTable->count < kPPPoEMaxAdapters ? m_adapterTable->count
                                                                               : kPPPoEMaxAdapters);
    if (adapter < 0 || adapter >= count) {
        PPPOE_WARNING("CheckForReceivedPADO bad adapter index %d", adapter);
        return 0;
    }
    PPPoEControlBlock* block = m_controlBlocks[adapter];
    if (!block || !block->pReadBuffer) return -1;
    pppoe::Offer offer;
    const pppoe::Verdict verdict =
        pppoe::CheckPADO(block->pReadBuffer, block->bytesRead.load(), m_serviceName, &offer);
    if (verdict == pppoe::Verdict::Ignore) {
        switch (offer.reason) {
        case pppoe::IgnoreReason::NotDiscovery:
            PPPOE_WHISPER("Not PADO because ethertype not discovery: %04X", offer.value);
            break;
        case pppoe::IgnoreReason::WrongCode:
            PPPOE_WHISPER("Not PADO because code not PADO: %02X", offer.value);
            break;
        case pppoe::IgnoreReason::ServiceMismatch: {
            // The tag's text has no terminator and may be longer than this array; CopyTagText cuts
            // it to 255 bytes.
            char name[256];
            pppoe::CopyTagText(offer.serviceName, offer.serviceNameLength, name, sizeof name);
            PPPOE_TRACE("Rejected PADO because service name did not match: %s", name);
            break;
        }
        case pppoe::IgnoreReason::WrongHostUniq:
            PPPOE_TRACE("Rejected PADO because Host-Uniq did not match");
            break;
        case pppoe::IgnoreReason::ForeignSource:
            PPPOE_TRACE("Rejected PADO from a group address");
            break;
        default:
            PPPOE_TRACE("Rejected malformed PADO on adapter %d", adapter);
            break;
        }
        return 0;
    }
    if (verdict == pppoe::Verdict::Error) {
        // Copied at once, because the offer points into the read buffer.
        pppoe::CopyTagText(offer.errorText, offer.errorTextLength, m_errorText, sizeof m_errorText);
        return -1;
    }
    // Both copies are made before any member changes. If memory runs out for either, the session
    // stays as it was and the PADO is passed over like a foreign one.
    std::uint8_t* relay = CopyBlock(offer.relaySessionId, offer.relaySessionIdLength);
    std::uint8_t* cookie = CopyBlock(offer.cookie, offer.cookieLength);
    if ((offer.relaySessionId && !relay) || (offer.cookie && !cookie)) {
        delete[] relay;
        delete[] cookie;
        return 0;
    }
    // From here on IsChosen is true for this adapter, and the caller can close the others.
    m_chosenAdapter.store(adapter);
    std::memcpy(m_acMac, offer.acMac, 6);
    std::memcpy(m_adapterDescription, m_adapterTable->descriptions[adapter], sizeof m_adapterDescription);
    std::memcpy(m_adapterDeviceName, m_adapterTable->deviceNames[adapter], sizeof m_adapterDeviceName);
    pppoe::CopyTagText(offer.acName, offer.acNameLength, m_acName, sizeof m_acName);
    delete[] m_relaySessionId;
    m_relaySessionId = relay;
    m_relaySessionIdLength = relay ? offer.relaySessionIdLength : 0;
    delete[] m_acCookie;
    m_acCookie = cookie;
    m_acCookieLength = cookie ? offer.cookieLength : 0;
    return 1;
}

// Same return values as for the PADO: 1 confirmed, 0 keep waiting, -1 refused. m_acMac must hold
// the chosen concentrator's address, as frames from other sources are ignored.
int PPPoESessionCore::CheckForReceivedPADS() {
    const int chosen = m_chosenAdapter.load();
    PPPoEControlBlock* block = chosen >= 0 ? m_controlBlocks[chosen] : nullptr;
    if (!block || !block->pReadBuffer) return -1;
    pppoe::Offer offer;
    const pppoe::Verdict verdict = pppoe::CheckPADS(block->pReadBuffer, block->bytesRead.load(), m_acMac, &offer);
    if (verdict == pppoe::Verdict::Ignore) {
        switch (offer.reason) {
        case pppoe::IgnoreReason::NotDiscovery:
            PPPOE_WHISPER("Not PADS because ethertype not discovery: %04X", offer.value);
            break;
        case pppoe::IgnoreReason::WrongCode:
            PPPOE_WHISPER("Not PADS because code not PADS: %02X", offer.value);
            break;
        case pppoe::IgnoreReason::ForeignSource:
            PPPOE_TRACE("Ignored PADS that did not come from the chosen concentrator");
            break;
        case pppoe::IgnoreReason::WrongHostUniq:
            PPPOE_TRACE("Ignored PADS because Host-Uniq did not match");
            break;
        default:
            PPPOE_TRACE("Ignored malformed PADS on adapter %d", chosen);
            break;
        }
        return 0;
    }
    if (verdict == pppoe::Verdict::Error) {
        pppoe::CopyTagText(offer.errorText, offer.errorTextLength, m_errorText, sizeof m_errorText);
        return -1;
    }
    m_sessionId = offer.sessionId;
    // A relay id in the PADS replaces the one from the PADO; without one, or without memory for
    // the copy, the earlier id stays.
    if (offer.relaySessionId) {
        std::uint8_t* relay = CopyBlock(offer.relaySessionId, offer.relaySessionIdLength);
        if (relay) {
            delete[] m_relaySessionId;
            m_relaySessionId = relay;
            m_relaySessionIdLength = offer.relaySessionIdLength;
        }
    }
    return 1;
}

void PPPoESessionCore::RunSessionState(PPPoEControlBlock* block) {
    // From the PADS on the adapter's read thread posts no read: the session thread reads each
    // frame into pReadBuffer itself and examines it before it reads the next.
    m_driver->SetPacketBuffer(&m_sessionRead, block->pReadBuffer, kFrameBuffer);
    // SendDataUp changes the state when a PADT arrives, which ends this loop without a further
    // read.
    while (m_state.load() == PPPOE_STATE_PPP_SESSION) {
        // The stop comes first: a steady stream of frames does not hold it off.
        if (m_stopEvent->Wait(0) == OXAResult_NoError) return;
        unsigned bytes = 0;
        bool woken = false;
        if (!m_driver->ReceivePacketHere(block->OpenInstance, &m_sessionRead, &bytes, &woken)) {
            PPPOE_WARNING("Session %08x read loop wait failed in state PPPOE_STATE_PPP_SESSION", Tag());
            m_lastResult->Set(OXAResult_PPPoEWaitingForPPPPacket);
            SetState(PPPOE_STATE_ERROR);
            return;
        }
        // StopSession woke the driver wait and no frame was read, so the buffer must not be
        // examined; the stop event is found at the top of the loop.
        if (woken) continue;
        block->bytesRead.store(bytes);
        m_framesRead.fetch_add(1, std::memory_order_relaxed);
        PPPOE_WHISPER("Received %d bytes on adapter %d", static_cast<int>(bytes), block->adapterIndex);
        SendDataUp();
    }
}

// Examines the one frame in pReadBuffer on the session thread. Each frame ends in one counter or,
// for a PADT, in the end of the session.
void PPPoESessionCore::SendDataUp() {
    const int chosen = m_chosenAdapter.load();
    PPPoEControlBlock* block = chosen >= 0 ? m_controlBlocks[chosen] : nullptr;
    if (!block || !block->pReadBuffer) {
        m_droppedNoBuffer.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const std::uint8_t* payload = nullptr;
    std::uint16_t length = 0;
    std::uint16_t other = 0;
    switch (pppoe::CheckSessionFrame(block->pReadBuffer, block->bytesRead.load(), m_acMac, m_sessionId, &payload,
                                     &length, &other)) {
    case pppoe::SessionFrame::Payload: {
        // Loaded once, so the pointer that is tested is also the one that is called, even if
        // SetCallback clears it in between.
        const PPPoEDataCallback callback = m_callback.load();
        if (!callback) {
            m_droppedNoCallback.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        PPPOE_WHISPER("Session %08x SendDataUp received %d bytes", Tag(), static_cast<int>(length));
        // Counted first: whoever the callback tells finds the payload in the count.
        m_payloadsPassedUp.fetch_add(1, std::memory_order_relaxed);
        // The payload lies in pReadBuffer and is overwritten by the next read, so the callback
        // must copy what it wants to keep. No frame is read until it returns.
        callback(PPPoEDataKind_Payload, payload, length, m_callbackUser.load());
        return;
    }
    case pppoe::SessionFrame::Terminate: {
        PPPOE_TRACE("Session %08x received PADT.  Terminating session.", Tag());
        // Recorded before the callback runs, so a callback that asks for the last result finds the
        // reason.
        m_lastResult->Set(OXAResult_PPPoEReceivedPADT);
        // The session is over: other users of the driver no longer see it as connected.
        SetState(PPPOE_STATE_ERROR);
        if (const PPPoEDataCallback callback = m_callback.load())
            callback(PPPoEDataKind_Terminated, nullptr, 0, m_callbackUser.load());
        // The state has already ended the read loop; the signal is for anything else that waits
        // for a stop. StartSession resets it before a new session.
        m_stopEvent->Set();
        return;
    }
    case pppoe::SessionFrame::OtherSession:
        m_framesIgnored.fetch_add(1, std::memory_order_relaxed);
        PPPOE_WHISPER("Session %08x ignoring packet that isn't ours: our session id=%x, packet had %x", Tag(),
                      m_sessionId, other);
        return;
    case pppoe::SessionFrame::ForeignSource:
    case pppoe::SessionFrame::NotOurs:
        m_framesIgnored.fetch_add(1, std::memory_order_relaxed);
        PPPOE_WHISPER("Session %08x ignoring non-PPPoE/PPP session packet", Tag());
        return;
    }
}

// ---- records

PPPoESessionStats* PPPoESessionCore::GetSessionStats() {
    // The record is a member and is overwritten by the next call, so the pointer shows one
    // snapshot at a time. The counters are loaded one by one while frames may still flow, so they
    // need not belong to the same instant.
    m_statsRecord.framesRead = m_framesRead.load();
    m_statsRecord.framesSent = m_framesSent.load();
    m_statsRecord.payloadsPassedUp = m_payloadsPassedUp.load();
    m_statsRecord.framesIgnored = m_framesIgnored.load();
    m_statsRecord.droppedNoBuffer = m_droppedNoBuffer.load();
    m_statsRecord.droppedNoCallback = m_droppedNoCallback.load();
    return &m_statsRecord;
}

// Clears the counters and the record handed out earlier, so a pointer kept from GetSessionStats
// shows zeros as well.
PPPoESessionStats* PPPoESessionCore::ClearSessionStats() {
    m_framesRead.store(0);
    m_framesSent.store(0);
    m_payloadsPassedUp.store(0);
    m_framesIgnored.store(0);
    m_droppedNoBuffer.store(0);
    m_droppedNoCallback.store(0);
    std::memset(&m_statsRecord, 0, sizeof m_statsRecord);
    return &m_statsRecord;
}

// Null only without a driver. Without a chosen open adapter, or when the driver gives no figures,
// the record is returned filled with zeros.
PPPoEDriverStats* PPPoESessionCore::GetDriverStats() {
    if (!m_driver) return nullptr;
    std::memset(&m_driverStatsRecord, 0, sizeof m_driverStatsRecord);
    OXAMutexLock lock(m_sendLock);  // the instance is not closed meanwhile
    const int chosen = m_chosenAdapter.load();
    PPPoEControlBlock* block = chosen >= 0 ? m_controlBlocks[chosen] : nullptr;
    if (!block || !block->OpenInstance) return &m_driverStatsRecord;  // no adapter to ask yet
    unsigned char buffer[pf::kStatsBufferSize] = {};
    PacketRecord record{};
    record.buffer = buffer;
    record.length = sizeof buffer;
    // The counters begin 4 bytes into the buffer, and only as many bytes are taken as the record
    // holds.
    if (m_driver->GetStats(block->OpenInstance, &record))
        std::memcpy(m_driverStatsRecord.counters, buffer + 4, sizeof m_driverStatsRecord.counters);
    return &m_driverStatsRecord;
}

PPPoEDriverStats* PPPoESessionCore::ResetDriverStats() {
    if (!m_driver) return nullptr;
    {
        OXAMutexLock lock(m_sendLock);
        const int chosen = m_chosenAdapter.load();
        PPPoEControlBlock* block = chosen >= 0 ? m_controlBlocks[chosen] : nullptr;
        // Without an open adapter there is nothing to reset in the driver, but the record is still
        // cleared below.
        if (block && block->OpenInstance) {
            unsigned char buffer[pf::kStatsBufferSize] = {};
            PacketRecord record{};
            record.buffer = buffer;
            record.length = sizeof buffer;
            m_driver->ResetStats(block->OpenInstance, &record);
        }
    }
    std::memset(&m_driverStatsRecord, 0, sizeof m_driverStatsRecord);
    return &m_driverStatsRecord;
}

// Gathers what discovery found into one member record, which the next call overwrites. The sizes
// come from the record's fields, so the session's own arrays must be at least as long.
PPPoEMiscInfo* PPPoESessionCore::GetMiscInfo() {
    std::memset(&m_miscInfoRecord, 0, sizeof m_miscInfoRecord);
    std::memcpy(m_miscInfoRecord.acMac, m_acMac, sizeof m_miscInfoRecord.acMac);
    std::memcpy(m_miscInfoRecord.acName, m_acName, sizeof m_miscInfoRecord.acName);
    std::memcpy(m_miscInfoRecord.errorText, m_errorText, sizeof m_miscInfoRecord.errorText);
    std::memcpy(m_miscInfoRecord.adapterDescription, m_adapterDescription, sizeof m_miscInfoRecord.adapterDescription);
    std::memcpy(m_miscInfoRecord.adapterDeviceName, m_adapterDeviceName, sizeof m_miscInfoRecord.adapterDeviceName);
    if (m_relaySessionId) {
        // The relay id has any length the concentrator chose; only what fits is copied. A shorter
        // one is followed by zeros from the clearing above, and its length is not given.
        const std::size_t n = m_relaySessionIdLength < sizeof m_miscInfoRecord.relaySessionId
                                  ? m_relaySessionIdLength
                                  : sizeof m_miscInfoRecord.relaySessionId;
        std::memcpy(m_miscInfoRecord.relaySessionId, m_relaySessionId, n);
    }
    m_miscInfoRecord.lastResult = GetLastResult();
    return &m_miscInfoRecord;
}

// ---- the session object

CPPPoESession::CPPPoESession(int pingOnly) : m_core(std::make_shared<PPPoESessionCore>(pingOnly)) {}

// The callback is cleared first, so that a stop which has to let the thread go leaves nothing that
// calls into a user object already gone. The core itself lives on until its last thread ends.
CPPPoESession::~CPPPoESession() {
    m_core->SetCallback(nullptr, nullptr);  // a thread let go reports to nobody
    m_core->StopSession();
    // StopSession returns early when no thread was ever started, and then the mutex is still held;
    // after a full stop this call does nothing.
    m_core->ReleaseMutex("Destructor: Releasing running mutex");
    // What a thread that was let go still uses goes with it.
}
