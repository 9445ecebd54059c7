/*
 * Holds up the opening of a conduit until a report from another box tells how the connection
 * beneath it fared. Open waits on an event in short slices, while Notification turns progress and
 * break reports into a result and hands it over through Unblock. The two share the stored result,
 * kept under a lock, and the event that announces it, so the result has to be written before the
 * event is set. Close clears the event, which readies the box for its next Open.
 */
#include "oxaBoxBlockingOpen.h"

#include "oxaConduit.h"
#include "oxaCore.h"
#include "oxaLog.h"
#include "oxaNames.h"
#include "oxaPlatform.h"

OXA_BOX_FACTORY(OXABoxType_BlockingOpen, OXABoxBlockingOpen);

namespace {

// The wait looks at its conduit this often, so that a close asked for from another thread
// does not wait for the time-out.
constexpr std::uint32_t kSliceMs = 20;

unsigned long Address(const void* p) { return static_cast<unsigned long>(reinterpret_cast<OxaInt>(p)); }

std::atomic<OXABoxBlockingOpen::TimeoutHook> g_timeoutHook{nullptr};

}  // namespace

void OXABoxBlockingOpen::SetTimeoutHookForTest(TimeoutHook hook) { g_timeoutHook.store(hook); }

const OXAPropertyRow OXABoxBlockingOpen::kPropertyTable[] = {
    OxaEndOfProperties,
};

OXAPropertyHierarchy OXABoxBlockingOpen::ClassSearchHierarchy() {
    static const OXAPropertyTableList tables(kPropertyTable, OXABox::ClassSearchHierarchy());
    return tables.Tables();
}

const OXAPropertyRow* OXABoxBlockingOpen::ClassPropertyTable() { return kPropertyTable; }

OXAPropertyHierarchy OXABoxBlockingOpen::GetPropertySearchHierarchy() const { return ClassSearchHierarchy(); }

const OXAPropertyRow* OXABoxBlockingOpen::GetPropertyTable() const { return kPropertyTable; }

OXABoxBlockingOpen::OXABoxBlockingOpen(OXAConduit* conduit) : OXABox(OXABoxType_BlockingOpen, conduit) {
    OXA_WHISPER("new OXABoxBlockingOpen(0x%08lX)", Address(conduit));
    m_unblock.Reset();
}

OXABoxBlockingOpen::~OXABoxBlockingOpen() { OXA_WHISPER("OXABoxBlockingOpen::~OXABoxBlockingOpen()"); }

OXAResult OXABoxBlockingOpen::GetProperty(std::uint32_t id, OxaInt* value) {
    if (id != OXAProperty_BlockingOpenTimeout && id != OXAProperty_BlockingOpenFullOpen)
        return OXABox::GetProperty(id, value);
    if (!value) return OXAResult_InvalidObject;
    *value = id == OXAProperty_BlockingOpenTimeout ? m_timeout.load() : m_fullOpen.load();
    return OXAResult_NoError;
}

OXAResult OXABoxBlockingOpen::SetProperty(std::uint32_t id, OxaInt value) {
    if (id == OXAProperty_BlockingOpenTimeout) {
        // Narrowing turns -1 into 0xFFFFFFFF, the value the field starts with. An Open that is
        // already waiting keeps the time-out it read at its start.
        m_timeout.store(static_cast<std::uint32_t>(value));
        return OXAResult_NoError;
    }
    if (id == OXAProperty_BlockingOpenFullOpen) {
        m_fullOpen.store(static_cast<std::uint32_t>(value));
        return OXAResult_NoError;
    }
    return OXABox::SetProperty(id, value);
}

// The event is not cleared here: a report that came after the last Close ends the wait in its
// first pass, so a connection that was up early is not missed.
OXAResult OXABoxBlockingOpen::Open() {
    OXA_WHISPER("OXABoxBlockingOpen::Open()");
    SetState(OXAObjectState_Opening, false);
    std::uint32_t timeout = m_timeout.load();
    if (TimeoutHook hook = g_timeoutHook.load()) timeout = hook(timeout);
    const std::uint32_t start = OxaTickCountMs();
    OXAResult result = OXAResult_NoError;
    for (;;) {
        std::uint32_t slice = kSliceMs;
        if (timeout != OxaWaitForever) {
            // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10
            // it gives 32 ms.
            const std::uint32_t elapsed = OxaTickCountMs() - start;
            if (elapsed >= timeout) {
                result = OXAResult_Timeout;
                break;
            }
            // Trims the last slice to what is left: a time-out of 50 ms is waited for as 20, 20
            // and 10. A time-out of 0 has ended above, before the event is looked at.
            if (timeout - elapsed < slice) slice = timeout - elapsed;
        }
        if (m_unblock.Wait(slice) == OXAResult_NoError) {
            std::lock_guard<std::mutex> lock(m_resultLock);
            result = m_openResult;
            break;
        }
        const OXAConduit* conduit = GetConduit();
        // Looked at after the event, so a result that has arrived wins over a close. Without a
        // conduit, the event and the time-out alone end the wait.
        if (conduit && (conduit->GetState() & (OXAObjectState_CloseRequested | OXAObjectState_Closing))) {
            result = OXAResult_OperationCancelled;
            break;
        }
        // The open may run on the caller's window thread (the wizard's): its messages move on.
        OxaPumpMessages(0);
    }
    if (OxaFailed(result)) OXA_DIAG_RESULT(result, "0x%X = OXABoxBlockingOpen::Open()", result);
    SetState(OxaFailed(result) ? OXAObjectState_Closed : OXAObjectState_Open, false);
    return result;
}

OXAResult OXABoxBlockingOpen::Close() {
    // A blocked Open is not woken from here; it leaves through its own look at the conduit's
    // state. Clearing the event keeps an old report from ending the next Open at once.
    m_unblock.Reset();
    SetState(OXAObjectState_Closed, false);
    return OXAResult_NoError;
}

OXAResult OXABoxBlockingOpen::Read(void*, std::uint32_t& length) {
    length = 0;
    return OXAResult_NoObjectsAvailable;
}

OXAResult OXABoxBlockingOpen::Write(const void* buffer, std::uint32_t length) {
    if (OXAConduit* conduit = GetConduit()) conduit->WriteNext(this, buffer, length);
    return OXAResult_NoError;
}

void OXABoxBlockingOpen::Unblock(OXAResult result, bool keepFailure) {
    {
        std::lock_guard<std::mutex> lock(m_resultLock);
        // With keepFailure, a failure already stored stays: after a break with a precise code, a
        // following DUN disconnect does not replace it with the general one.
        if (!(keepFailure && OxaFailed(m_openResult))) m_openResult = result;
    }
    m_unblock.Set();
}

OXAResult OXABoxBlockingOpen::Notification(OXAConduit* conduit, OXABox* box, std::uint32_t event, OXAResult result,
                                           OxaInt parameter) {
    if (result != OXAResult_IncomingDataAvailable)
        OXA_WHISPER("OXABoxBlockingOpen::Notification(0x%08lX, 0x%08lX, %u, %u, %u)", Address(conduit), Address(box),
                    event, result, static_cast<unsigned>(parameter));
    if (result == OXAResult_ProgressIndication) {
        if (parameter == OXAProgress_DUNConnected) {
            OXA_WHISPER("DUN Connected received...unblocking the open");
            Unblock(OXAResult_NoError, false);
        } else if (parameter == OXAProgress_DUNDisconnected) {
            OXA_WHISPER("DUN Disconnected received...unblocking the open");
            Unblock(OXAResult_BlockingOpenUnknown, true);
        } else if (parameter == OXAProgress_IPFilterIPFlowing && m_fullOpen.load() == 0) {
            OXA_WHISPER("IPFilter reported that IP is flowing...unblocking the open");
            Unblock(OXAResult_NoError, false);
        }
    } else if (result == OXAResult_ConduitBroken) {
        // The parameter carries the reason for the break. A code that is no failure would let Open
        // succeed on a broken conduit, so it is replaced.
        const auto code = static_cast<OXAResult>(parameter);
        OXA_WHISPER("Conduit Broken received (0x%08X)...unblocking the open", code);
        Unblock(OxaFailed(code) ? code : OXAResult_BlockingOpenUnknown, false);
    }
    return OXAResult_NoError;
}
