#include "oxaBoxDorvPppoe.h"

#include <climits>
#include <cstring>
#include <new>
#include <thread>

#include "oxaConduit.h"
#include "oxaCore.h"
#include "oxaLog.h"
#include "oxaNames.h"
#include "platform/kernel/thread_id.h"

OXA_BOX_FACTORY(OXABoxType_DorvPppoe, OXABoxDorvPppoe);

namespace {

// Every row can be read at any time and written while the box is not open.
constexpr std::uint32_t kAccess = OXAAccess_ReadClosed | OXAAccess_ReadOpen | OXAAccess_WriteClosed;

bool IsRecord(std::uint32_t id) {
    return id == OXAProperty_PPPoESessionStats || id == OXAProperty_PPPoEDriverStats ||
           id == OXAProperty_PPPoEMiscInfo;
}

std::uint32_t RecordSize(std::uint32_t id) {
    switch (id) {
        case OXAProperty_PPPoESessionStats: return sizeof(PPPoESessionStats);
        case OXAProperty_PPPoEDriverStats: return sizeof(PPPoEDriverStats);
        default: return sizeof(PPPoEMiscInfo);
    }
}

constexpr OXAPropertyRow RecordRow(std::uint32_t id, OXAComplexAccess access) { return {id, kAccess, {}, {}, access}; }

}  // namespace

const OXAPropertyRow OXABoxDorvPppoe::kPropertyTable[] = {
    OxaStringProperty<&OXABoxDorvPppoe::m_serviceName>(OXAProperty_PPPoEServiceName, kAccess),
    RecordRow(OXAProperty_PPPoESessionStats, OxaComplexMember<&OXABoxDorvPppoe::m_sessionStats>()),
    OxaIntegerProperty<&OXABoxDorvPppoe::m_pingOnly>(OXAProperty_PPPoEPingACOnly, kAccess),
    RecordRow(OXAProperty_PPPoEDriverStats, OxaComplexMember<&OXABoxDorvPppoe::m_driverStats>()),
    RecordRow(OXAProperty_PPPoEMiscInfo, OxaComplexMember<&OXABoxDorvPppoe::m_miscInfo>()),
    OxaEndOfProperties,
};

OXAPropertyHierarchy OXABoxDorvPppoe::ClassSearchHierarchy() {
    static const OXAPropertyTableList tables(kPropertyTable, OXABox::ClassSearchHierarchy());
    return tables.Tables();
}

const OXAPropertyRow* OXABoxDorvPppoe::ClassPropertyTable() { return kPropertyTable; }

OXAPropertyHierarchy OXABoxDorvPppoe::GetPropertySearchHierarchy() const { return ClassSearchHierarchy(); }

const OXAPropertyRow* OXABoxDorvPppoe::GetPropertyTable() const { return kPropertyTable; }

OXABoxDorvPppoe::OXABoxDorvPppoe(OXAConduit* conduit) : OXABox(OXABoxType_DorvPppoe, conduit) {
    OXA_WHISPER("OXABoxDorvPppoe::OXABoxDorvPppoe: ok");
}

OXABoxDorvPppoe::~OXABoxDorvPppoe() {
    // A conduit closes its boxes before it deletes them; a box deleted on its own still lets
    // its session go, so that the driver and the machine-wide session mutex are released.
    const Closing closing(m_closers);
    CPPPoESession* session = TakeSession();
    CPPPoESession* retired = m_retiredSession;
    m_retiredSession = nullptr;
    if (session) session->SetCallback(nullptr, nullptr);
    if ((session || retired) && OnSessionThread()) {
        // Deleted from the session's own callback: another thread waits for that thread's end
        // and deletes the session. It runs in this thread's network namespace, which is the
        // one the session's driver interface was made in.
        if (session) session->StopSession();
        try {
            std::thread([session, retired] {
                delete session;
                delete retired;
            }).detach();
        } catch (...) {
            OXA_CRITICAL("OXABoxDorvPppoe::~OXABoxDorvPppoe: session left behind");
        }
    } else {
        delete session;
        delete retired;
    }
    OXA_WHISPER("OXABoxDorvPppoe::~OXABoxDorvPppoe: ok");
}

OXABoxDorvPppoe::SessionUse::SessionUse(OXABoxDorvPppoe& box) : m_box(box) {
    if (box.m_barred.load()) return;
    box.m_users.fetch_add(1);
    m_counted = true;
    m_session = box.m_session.load();
}

OXABoxDorvPppoe::SessionUse::~SessionUse() {
    if (!m_counted) return;
    if (m_box.m_users.fetch_sub(1) == 1) {
        std::lock_guard<std::mutex> lock(m_box.m_usersLock);
        m_box.m_usersDone.notify_all();
    }
}

CPPPoESession* OXABoxDorvPppoe::TakeSession() {
    m_barred.store(true);
    CPPPoESession* session = m_session.exchange(nullptr);
    {
        // A user counted in before the exchange may hold the old session; one counted in
        // after it finds none.
        std::unique_lock<std::mutex> lock(m_usersLock);
        m_usersDone.wait(lock, [this] { return m_users.load() == 0; });
    }
    m_barred.store(false);
    return session;
}

bool OXABoxDorvPppoe::OnSessionThread() const {
    const std::uint32_t thread = m_sessionThread.load();
    return thread != 0 && thread == pf::CurrentThreadId();
}

void OXABoxDorvPppoe::DisposeSession(CPPPoESession* session) {
    if (!session) return;
    // Nothing of a session that goes reaches the box any more: no payload, no PADT.
    session->SetCallback(nullptr, nullptr);
    if (OnSessionThread()) {
        session->StopSession();  // only asks its thread to end
        if (m_retiredSession) delete m_retiredSession;  // an earlier one: not this thread's
        m_retiredSession = session;
        return;
    }
    if (session->IsInitialised()) session->StopSession();
    delete session;  // unloads the driver and releases the session mutex
}

void OXABoxDorvPppoe::DisposeRetiredSession() {
    if (!m_retiredSession || OnSessionThread()) return;
    delete m_retiredSession;
    m_retiredSession = nullptr;
}

// ---- properties

OXAResult OXABoxDorvPppoe::CopyRecord(std::uint32_t id, void* destination, std::uint32_t size) {
    const std::uint32_t needed = RecordSize(id);
    if (size < needed) {
        OXA_WARNING("OXABoxDorvPppoe::GetProperty: buf too small; buf size=%ld; need=%ld", static_cast<long>(size),
                    static_cast<long>(needed));
        return OXAResult_OutOfMemory;
    }
    SessionUse use(*this);
    CPPPoESession* session = use.Get();
    if (!session) return OXAResult_NoError;  // the records belong to a session: nothing to give
    std::lock_guard<std::mutex> records(m_recordLock);
    switch (id) {
        case OXAProperty_PPPoESessionStats: {
            const PPPoESessionStats* stats = session->GetSessionStats();
            m_sessionStats = stats ? *stats : PPPoESessionStats{};
            std::memcpy(destination, &m_sessionStats, sizeof m_sessionStats);
            break;
        }
        case OXAProperty_PPPoEDriverStats: {
            const PPPoEDriverStats* stats = session->GetDriverStats();
            m_driverStats = stats ? *stats : PPPoEDriverStats{};
            std::memcpy(destination, &m_driverStats, sizeof m_driverStats);
            break;
        }
        default: {
            // While discovery runs, its thread fills what the record is made of: until it has
            // ended, the record stays as it was when the session started (empty).
            if (!m_discovering.load()) {
                const PPPoEMiscInfo* info = session->GetMiscInfo();
                if (info)
                    std::memcpy(&m_miscInfo, info, sizeof m_miscInfo);
                else
                    std::memset(&m_miscInfo, 0, sizeof m_miscInfo);
            }
            std::memcpy(destination, &m_miscInfo, sizeof m_miscInfo);
            break;
        }
    }
    return OXAResult_NoError;
}

OXAResult OXABoxDorvPppoe::GetProperty(std::uint32_t id, void** buffer, std::uint32_t size) {
    if (IsRecord(id)) {
        if (!buffer || !*buffer) return OXAResult_NoError;
        return CopyRecord(id, *buffer, size);
    }
    if (id == OXAProperty_PPPoEPingACOnly) {
        if (!buffer || !*buffer) return OXAResult_InvalidObject;
        const std::uint32_t flag = m_pingOnly.load();
        if (size < sizeof flag) return OXAResult_OutOfMemory;
        std::memcpy(*buffer, &flag, sizeof flag);
        return OXAResult_NoError;
    }
    return OXABox::GetProperty(id, buffer, size);
}

OXAResult OXABoxDorvPppoe::GetProperty(std::uint32_t id, char (&value)[OXAPropertyStringSize]) {
    if (IsRecord(id)) return CopyRecord(id, value, sizeof value);
    if (id == OXAProperty_PPPoEPingACOnly) {
        const std::uint32_t flag = m_pingOnly.load();
        std::memcpy(value, &flag, sizeof flag);
        return OXAResult_NoError;
    }
    return OXABox::GetProperty(id, value);
}

OXAResult OXABoxDorvPppoe::SetProperty(std::uint32_t id, OxaInt value) {
    if (id == OXAProperty_PPPoEPingACOnly) {
        m_pingOnly.store(static_cast<std::uint32_t>(value));
        return OXAResult_NoError;
    }
    if (id == OXAProperty_PPPoEDriverStats || id == OXAProperty_PPPoESessionStats) {
        if (value != 0) return OXAResult_NoError;
        SessionUse use(*this);
        CPPPoESession* session = use.Get();
        if (!session) return OXAResult_NoError;
        std::lock_guard<std::mutex> records(m_recordLock);
        if (id == OXAProperty_PPPoEDriverStats) {
            const PPPoEDriverStats* stats = session->ResetDriverStats();
            m_driverStats = stats ? *stats : PPPoEDriverStats{};
        } else {
            const PPPoESessionStats* stats = session->ClearSessionStats();
            m_sessionStats = stats ? *stats : PPPoESessionStats{};
        }
        return OXAResult_NoError;
    }
    return OXABox::SetProperty(id, value);
}

// ---- open and close

OXAResult OXABoxDorvPppoe::Open() {
    OXA_WHISPER("OXABoxDorvPppoe::Open: enter");
    OXAMutexLock serial(m_openCloseLock);
    if (GetState() & OXAObjectState_Open) {
        OXA_WHISPER("OXABoxDorvPppoe::Open: exit");
        return OXAResult_NoError;
    }
    // A session left by an earlier open that failed goes first: one session per open.
    DisposeRetiredSession();
    DisposeSession(TakeSession());
    {
        std::lock_guard<std::mutex> records(m_recordLock);
        m_sessionStats = PPPoESessionStats{};
        m_driverStats = PPPoEDriverStats{};
        std::memset(&m_miscInfo, 0, sizeof m_miscInfo);
    }
    if (!m_retiredSession) m_sessionThread.store(0);  // a kept one is known by its thread

    const std::uint32_t pingOnly = m_pingOnly.load();
    auto* session = new (std::nothrow) CPPPoESession(pingOnly != 0 ? 1 : 0);
    if (!session) {
        OXA_WARNING("OXABoxDorvPppoe::Open: session not initialized");
        return OXAResult_PPPoEUnableToCreateSessionObject;
    }
    session->SetCallback(&OXABoxDorvPppoe::DataAvailable, this);
    m_discovering.store(true);
    m_session.store(session);

    OXAResult result = OXAResult_NoError;
    if (!session->IsInitialised()) {
        m_discovering.store(false);
        OXA_WARNING("OXABoxDorvPppoe::Open: session not initialized");
        result = session->GetLastResult();
        // Only a ping may pass without a session of its own (another one is past discovery);
        // a connect that has no session must not look like one that has.
        if (result == OXAResult_NoError && pingOnly == 0) result = OXAResult_PPPoEUnableToCreateSessionObject;
        OXA_WHISPER("OXABoxDorvPppoe::Open: exit");
        return result;
    }

    const std::size_t length = strnlen(m_serviceName, sizeof m_serviceName);
    if (!session->SetServiceName(m_serviceName, static_cast<int>(length))) {
        // Discovery with another service than the one asked for would find the wrong one.
        result = session->GetLastResult();
        if (result == OXAResult_NoError) result = OXAResult_PPPoEBufferTooSmall;
        OXA_WARNING("OXABoxDorvPppoe::Open: service name refused, length=%ld", static_cast<long>(length));
        m_discovering.store(false);
        SetState(OXAObjectState_Closed, false);
        OXA_WHISPER("OXABoxDorvPppoe::Open: exit");
        return result;
    }

    Notify(0, OXAResult_ProgressIndication, OXAProgress_PPPoEStartingDiscovery, true);
    const bool started = session->StartSession();
    m_discovering.store(false);
    if (started) {
        OXA_WHISPER("OXABoxDorvPppoe::Open: ok");
        Notify(0, OXAResult_ProgressIndication, OXAProgress_PPPoEACFound, true);
        // A PADT that came before this point has already marked the box Broken: it stays so.
        SetState(OXAObjectState_Open, true);
    } else {
        OXA_WARNING("OXABoxDorvPppoe::Open: StartSession fail");
        SetState(OXAObjectState_Closed, false);
        result = session->GetLastResult();
        if (result == OXAResult_NoError) result = OXAResult_PPPoEDiscoveryFailed;
    }
    OXA_WHISPER("OXABoxDorvPppoe::Open: exit");
    return result;
}

OXAResult OXABoxDorvPppoe::Close() {
    OXA_WHISPER("OXABoxDorvPppoe::Close: enter");
    if (OnSessionThread() && m_closers.load() > 0) {
        // Another thread is closing the box and waits for this thread to leave the session's
        // callback: it does the work, and waiting for it here would hold both up.
        OXA_WHISPER("OXABoxDorvPppoe::Close: exit");
        return OXAResult_NoError;
    }
    const Closing closing(m_closers);
    OXAMutexLock serial(m_openCloseLock);
    // Writers and readers of records that hold the session finish first.
    DisposeSession(TakeSession());
    DisposeRetiredSession();
    SetState(OXAObjectState_Closed, false);
    OXA_WHISPER("OXABoxDorvPppoe::Close: exit");
    return OXAResult_NoError;
}

// ---- data

void OXABoxDorvPppoe::DataAvailable(int kind, const void* data, int length, void* user) {
    auto* box = static_cast<OXABoxDorvPppoe*>(user);
    if (!box) {
        OXA_ASSERTION("false");
        return;
    }
    box->m_sessionThread.store(pf::CurrentThreadId());
    if (kind == PPPoEDataKind_Terminated) {
        box->OnTerminated();
        return;
    }
    if (kind != PPPoEDataKind_Payload) return;
    if (!data) {
        OXA_ASSERTION("false");
        return;
    }
    box->OnPayload(data, length);
}

void OXABoxDorvPppoe::OnPayload(const void* data, int length) {
    if (length <= 0) return;  // a session frame without payload carries nothing to pass up
    OXA_WHISPER("OXABoxDorvPppoe::DataAvailable: data available, size=%ld", static_cast<long>(length));
    m_pendingData = data;
    m_pendingLength = static_cast<std::uint32_t>(length);
    m_pendingThread.store(pf::CurrentThreadId(), std::memory_order_release);
    Notify(0, OXAResult_IncomingDataAvailable, static_cast<OxaInt>(length), true);
    ClearPending();
}

void OXABoxDorvPppoe::OnTerminated() {
    // The concentrator ended the session: the link is gone, and the layers above learn it.
    OXA_TRACE("OXABoxDorvPppoe::DataAvailable: session terminated by the access concentrator");
    SetState(GetState() | OXAObjectState_Broken, false);
    Notify(0, OXAResult_ConduitBroken, OXAResult_PPPoEReceivedPADT, true);
}

bool OXABoxDorvPppoe::HasPending() const {
    return m_pendingThread.load(std::memory_order_acquire) == pf::CurrentThreadId() && m_pendingData != nullptr;
}

void OXABoxDorvPppoe::ClearPending() {
    if (m_pendingThread.load(std::memory_order_acquire) != pf::CurrentThreadId()) return;
    m_pendingData = nullptr;
    m_pendingLength = 0;
    m_pendingThread.store(0, std::memory_order_release);
}

OXAResult OXABoxDorvPppoe::Read(void* buffer, std::uint32_t& length) {
    const bool pending = HasPending();
    if (pending && buffer && length >= m_pendingLength) {
        std::memcpy(buffer, m_pendingData, m_pendingLength);
        length = m_pendingLength;
        ClearPending();
        OXA_WHISPER("OXABoxDorvPppoe::Read: ok, bytes read=%ld", static_cast<long>(length));
        return OXAResult_NoError;
    }
    if (pending) {
        // Too small, or no buffer at all: the caller learns the size; the payload stays.
        OXA_WHISPER("OXABoxDorvPppoe::Read: buf too small; buf size=%ld; need=%ld", static_cast<long>(length),
                    static_cast<long>(m_pendingLength));
        length = m_pendingLength;
        return OXAResult_OutOfMemory;
    }
    OXA_WHISPER("OXABoxDorvPppoe::Read: nothing to read");
    length = 0;
    return OXAResult_GeneralError;
}

OXAResult OXABoxDorvPppoe::ReadPtr(void*& data, std::uint32_t& length) {
    if (HasPending()) {
        data = const_cast<void*>(m_pendingData);  // the reader only reads it
        length = m_pendingLength;
        ClearPending();
        OXA_WHISPER("OXABoxDorvPppoe::ReadPtr: ok, bytes read=%ld", static_cast<long>(length));
        return OXAResult_NoError;
    }
    data = nullptr;
    length = 0;
    return OXAResult_NoObjectsAvailable;
}

OXAResult OXABoxDorvPppoe::Write(const void* buffer, std::uint32_t length) {
    OXA_WHISPER("OXABoxDorvPppoe::Write: enter");
    OXAResult result = OXAResult_GeneralError;
    {
        SessionUse use(*this);
        CPPPoESession* session = use.Get();
        if (!session) {
            OXA_WHISPER("OXABoxDorvPppoe::Write: exit");
            return OXAResult_GeneralError;
        }
        if (length <= static_cast<std::uint32_t>(INT_MAX) && session->SendDataDown(buffer, static_cast<int>(length))) {
            OXA_WHISPER("OXABoxDorvPppoe::Write: ok, size=%ld", static_cast<long>(length));
            result = OXAResult_NoError;
        } else {
            OXA_WARNING("OXABoxDorvPppoe::Write: fail");
        }
    }
    if (result == OXAResult_NoError) {
        OXAConduit* conduit = GetConduit();
        if (conduit && conduit->IsSnifferEnabled() == 1) conduit->WriteNext(this, buffer, length);
    }
    OXA_WHISPER("OXABoxDorvPppoe::Write: exit");
    return result;
}
