#include "OxaBoxPpp/vekTimerClient.h"

#include <chrono>
#include <cstring>
#include <new>

#include "OxaBoxPpp/oxaBoxPPP.h"
#include "OxaBoxPpp/vekPppDorv.h"
#include "OxaBoxPpp/vekPppMsgMgr.h"
#include "oxaLog.h"
#include "platform/kernel/thread_id.h"
#include "platform/time/mm_timer.h"

namespace {

// The running records of every client: the multimedia timer callback carries only the id.
struct GlobalTimers {
    OXAMutex lock;
    OXAList records{OXAList::kGrowthStep};
};

GlobalTimers& Globals() {
    // Never destroyed: timers may still be stopped while the process ends.
    static GlobalTimers* globals = new GlobalTimers;
    return *globals;
}

std::uint64_t SteadyMs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

const char* SourceName(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// The heartbeat timer is a named object, whose own log functions would hide the engine's.
void LogTimerImplementationError(const char* file, unsigned long line) {
    OXA_CRITICAL("ERROR Found in DARETimer implemantation.  File: %s, Line: %lu", file, line);
}

void LogHeartbeatFailure(const char* role) {
    OXA_CRITICAL("%-10s => Failed Peer Heartbeat test, sending Conduit Broken message", role);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// CVekTimerClient

CVekTimerClient::CVekTimerClient() : m_timerList(OXAList::kGrowthStep) {}

CVekTimerClient::~CVekTimerClient() {
    for (;;) {
        VekTimerRecord* record = nullptr;
        {
            OXAMutexLock lock(m_listLock);
            if (m_timerList.GetCount() == 0 || m_timerList.GetItemAt(0, record) != 0) break;
        }
        StopTimer(record);
    }
}

std::uint32_t CVekTimerClient::GetTimerCount() {
    OXAMutexLock lock(m_listLock);
    return m_timerList.GetCount();
}

VekTimerRecord* CVekTimerClient::StartTimer(std::uint32_t periodMs, void* userData, std::uint32_t resolutionMs) {
    auto* record = new (std::nothrow) VekTimerRecord{0, this, userData};
    if (!record) {
        CVekPppMsgMgr::ReportError(PPPMSG_OutOfMemory, "CVekTimerClient::StartTimer()", "VEK will not function correctly.");
        return nullptr;
    }
    {
        // Under the process-wide lock, so that a first expiry finds the record with its id.
        GlobalTimers& globals = Globals();
        OXAMutexLock lock(globals.lock);
        record->mmTimerId = pf::MmTimerStart(periodMs, resolutionMs, &CVekTimerClient::CallbackHandler, nullptr);
        if (record->mmTimerId == 0) {
            CVekPppMsgMgr::ReportError(PPPMSG_TimerCreateFailed);
            delete record;
            return nullptr;
        }
        AddGloballyActiveTimer(record);
    }
    OXAMutexLock lock(m_listLock);
    m_timerList.Append(record);
    return record;
}

void* CVekTimerClient::StopTimer(VekTimerRecord* record) {
    {
        OXAMutexLock lock(m_listLock);
        std::uint16_t index = 0;
        if (!record || m_timerList.IndexOf(record, index) != 0) {
            CVekPppMsgMgr::ReportError(PPPMSG_GlobalTimerNotFound2);
            return nullptr;
        }
        m_timerList.RemoveItemAt(index);
    }
    // Waits for a callback of this timer that runs on the timer thread, unless it is this one.
    pf::MmTimerKill(record->mmTimerId);
    RemoveGloballyActiveTimer(record);
    void* data = record->userData;
    delete record;
    return data;
}

void CVekTimerClient::AddGloballyActiveTimer(VekTimerRecord* record) {
    GlobalTimers& globals = Globals();
    OXAMutexLock lock(globals.lock);
    globals.records.Append(record);
}

void CVekTimerClient::RemoveGloballyActiveTimer(VekTimerRecord* record) {
    GlobalTimers& globals = Globals();
    OXAMutexLock lock(globals.lock);
    std::uint16_t index = 0;
    if (globals.records.IndexOf(record, index) != 0) {
        CVekPppMsgMgr::ReportError(PPPMSG_GlobalTimerNotFound1);
        return;
    }
    globals.records.RemoveItemAt(index);
}

VekTimerRecord* CVekTimerClient::FindTimerFromTimerHandle(std::uint32_t timerId) {
    GlobalTimers& globals = Globals();
    OXAMutexLock lock(globals.lock);
    const std::uint16_t count = globals.records.GetCount();
    for (std::uint16_t i = 0; i < count; ++i) {
        VekTimerRecord* record = nullptr;
        if (globals.records.GetItemAt(i, record) != 0 || !record) {
            OXA_CRITICAL("CVekTimerClient::FindTimerFromTimerHandle(): Could not get item. Should have been able to.  Fix this.");
            continue;
        }
        if (record->mmTimerId == timerId) return record;
    }
    return nullptr;
}

void CVekTimerClient::CallbackHandler(std::uint32_t timerId, void*) {
    // The record cannot go away during this call: stopping its timer waits for the callback.
    VekTimerRecord* record = FindTimerFromTimerHandle(timerId);
    if (!record) return;
    if (!record->client) {
        OXA_CRITICAL("CVekTimerClient::CallbackHandler().  pVekTimerClient is NULL.  Investigate and fix!!");
        return;
    }
    record->client->TimerExpired(record, record->userData);
}

// ---------------------------------------------------------------------------------------------
// CEchoRequestTimer

CEchoRequestTimer::CEchoRequestTimer() = default;

CEchoRequestTimer::~CEchoRequestTimer() {
    // No expiry may reach this object while it is half destroyed.
    StopTimerThread();
}

const char* CEchoRequestTimer::GetClassName() const { return "CEchoRequestTimer"; }

bool CEchoRequestTimer::Terminate() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_boxLink.store(nullptr);
        m_runPending = false;
    }
    ClearContext();
    return DARETimer::Terminate();
}

void CEchoRequestTimer::Shutdown() {
    Terminate();
    if (m_expiryThread.load() != pf::CurrentThreadId()) StopTimerThread();
}

void CEchoRequestTimer::StartPeriodicHeartbeat(std::uint32_t periodMs, std::atomic<OXABoxPPP*>* boxLink,
                                               bool repeat) {
    if (periodMs == 0) return;
    m_deadline.store(SteadyMs() + periodMs);
    std::lock_guard<std::mutex> lock(m_lock);
    m_boxLink.store(boxLink);
    // An expiry already on its way looks at the deadline and waits out the rest of it.
    if (m_runPending && m_period == periodMs && GetContext() == boxLink) return;
    m_period = periodMs;
    m_runPending = Start(periodMs, boxLink, repeat);
}

void CEchoRequestTimer::OnTimerExpired() {
    if (!IsArmed()) return;
    std::atomic<OXABoxPPP*>* link = m_boxLink.load();
    if (GetContext() != link) {
        LogTimerImplementationError(SourceName(__FILE__), static_cast<unsigned long>(__LINE__));
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_boxLink.load() != link || !m_runPending) return;
        const std::uint64_t now = SteadyMs();
        const std::uint64_t deadline = m_deadline.load();
        if (now < deadline) {
            // A frame came meanwhile: the quiet period starts from that frame.
            Start(static_cast<std::uint32_t>(deadline - now), link, false);
            return;
        }
        m_runPending = false;
    }
    OXABoxPPP* box = link ? link->load() : nullptr;
    if (!box) return;
    m_testsRun.fetch_add(1);
    m_expiryThread.store(pf::CurrentThreadId());
    const OXAResult result = box->SetProperty(OXAProperty_PPPTestForPeerHeartbeat,
                                              static_cast<OxaInt>(box->GetPeriodicHeartbeat2()));
    const bool failed = OxaFailed(result) && m_boxLink.load() == link && link->load() == box;
    if (failed) {
        CVekPppDorv* service = box->GetService();
        LogHeartbeatFailure(service && service->IsClient() ? "PPP Client" : "PPP Server");
        if (service)
            service->SetLastLinkResult(result == OXAResult_OperationCancelled ? OXAResult_OperationCancelled
                                                                               : OXAResult_PPPDisconnected);
    }
    m_expiryThread.store(0);
    // The conduit's user may destroy the conduit, the box, its service and with it this timer
    // from the notification: nothing of them is touched after it.
    if (failed) box->NotifyConduitBroken();
}
