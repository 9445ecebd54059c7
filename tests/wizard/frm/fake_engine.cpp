/*
 * Plays the engine and three of the executors for the wizard's tests, from a scripted Scenario.
 * Install puts the fake Boot, AppInit and Adapters into the executor table beside the wizard's own
 * ping and connect executors; AppInit then hands the fake entry points to MivGlobal. The entry
 * points log their calls, take the next scripted result, pump the caller's messages and fill the
 * record. The state is global to the program, so Install must come before any executor runs, and
 * the scenario must live until Uninstall.
 */
#include "tests/wizard/frm/fake_engine.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "mivoryDrivers.h"
#include "mivorydll.h"
#include "platform/files/private_folder.h"
#include "platform/messages/message_queue.h"
#include "platform/text/cp1252.h"
#include "wizard/miv_cla_bas_adapter.h"
#include "wizard/miv_cla_bas_const.h"
#include "wizard/miv_cla_bas_executors.h"
#include "wizard/miv_cla_dat_adapter.h"
#include "wizard/miv_cla_dat_appinit.h"
#include "wizard/miv_cla_dat_boot.h"
#include "wizard/miv_cla_dat_caches.h"
#include "wizard/miv_cla_dat_connectIPT.h"
#include "wizard/miv_cla_dat_connectPPP.h"
#include "wizard/miv_cla_dat_pingLAC.h"
#include "wizard/miv_cla_dat_terp.h"
#include "wizard/miv_cla_dat_vekaro.h"
#include "wizard/miv_dmo_global.h"

using namespace pf::cp1252_literals;

namespace fake {
namespace {

// The test's own object, not a copy: pings and connect tests are popped from it as they are used.
// EngineShutdown does not read it, so a shutdown may still come after Uninstall.
Scenario* g_scenario = nullptr;
Calls g_calls;
// The wizard's own adapter detection, for a scenario that asks for it.
std::function<bool(TMivDataAdapter*)> g_ownAdapters;
// The linked engine was started and is to be shut down (also after its scenario has gone).
bool g_inProcessStarted = false;
// True for the whole of EngineConnect, so that a shutdown made meanwhile is logged under a name of
// its own.
bool g_inConnect = false;
// The pings and connect tests that run now, one inside the other when the window re-entered.
int g_running = 0;

// Marks one call of an entry point: one made while a ping or a connect test runs is nested.
class EngineCall {
public:
    // Nesting is judged before this call counts itself. A ping made inside a ping finds g_running
    // at 1, so it is nested and raises the count to 2; a startup or shutdown can be nested but
    // makes no other call so.
    explicit EngineCall(bool runs) : m_runs(runs) {
        m_nested = g_running > 0;
        if (m_nested) ++g_calls.nested;
        if (m_runs) ++g_running;
    }
    ~EngineCall() {
        if (m_runs) --g_running;
    }
    EngineCall(const EngineCall&) = delete;
    EngineCall& operator=(const EngineCall&) = delete;
    bool Nested() const { return m_nested; }

private:
    bool m_runs;
    bool m_nested;
};

// --- the engine's entry points ---------------------------------------------------------------

void EngineStartup() {
    const EngineCall call(false);
    g_calls.log.push_back("Startup");
    if (g_scenario->inProcessEngine && !g_inProcessStarted) {
        OxaMivoryStartup();
        g_inProcessStarted = true;
    }
}

void EngineShutdown() {
    const EngineCall call(false);
    // Calls::Count compares whole entries, so a shutdown inside Connect is not counted as
    // "Shutdown".
    g_calls.log.push_back(g_inConnect ? "Shutdown inside Connect" : "Shutdown");
    if (g_inProcessStarted) {
        OxaMivoryShutdown();
        g_inProcessStarted = false;
    }
}

// Clearing the field first leaves no old bytes behind a shorter text: "abc" in a field of 8 gives
// three letters and five zeros. A longer text is cut at N.
template <std::size_t N>
void CopyText(char (&field)[N], const std::string& text) {
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(text.size(), N));
}

int EnginePingLAC(_s_Result_PINGLAC* record) {
    const EngineCall call(true);
    g_calls.log.push_back("PingLAC");
    if (g_scenario->inProcessEngine) return OxaMivoryPingLAC(record);
    Ping ping;
    // With the list used up, further pings get this code.
    if (g_scenario->pings.empty()) {
        ping.code = 0x84200207;
    } else {
        // Taken off the list before the messages are pumped, so a ping nested in this one gets the
        // next entry, not the same one again.
        ping = g_scenario->pings.front();
        g_scenario->pings.pop_front();
    }
    // The engine waits for the concentrator's answer, pumping this thread's messages.
    pf::PumpThreadMessages(true);
    // Only the outermost ping runs the hook; a hook that leads to another ping would otherwise
    // call itself again.
    if (g_scenario->duringPing && !call.Nested()) g_scenario->duringPing();
    std::memset(record, 0, sizeof *record);
    record->result = static_cast<std::int32_t>(ping.code);
    if (ping.ret == 0 && ping.code == 0) {
        CopyText(record->acName, ping.concentrator);
        std::memcpy(record->acAddress, ping.mac, 6);
        // A ping without an adapter name takes the first active one, so a successful ping needs
        // either a name or an active adapter in the scenario.
        CopyText(record->adapterName, ping.adapter.empty() ? g_scenario->active.front().name : ping.adapter);
    }
    return ping.ret;
}

int EngineConnect(_s_Result_CONNECT* record, MivoryPhaseCallback first, MivoryPhaseCallback second,
                  MivoryPhaseCallback third, MivoryPhaseCallback fourth) {
    const EngineCall call(true);
    g_calls.log.push_back("Connect");
    // Put back at the end, so that a nested connect test does not clear the flag while the outer
    // one still runs.
    const bool outerInConnect = g_inConnect;
    g_inConnect = true;
    // The access server's CHAP name, as the engine appends it to its file in phase 1.
    static const char kChapHost[] = "bras-frankfurt-01\r\n";
    pf::AppendPrivateFile(FILE_CHAPHOSTS, kChapHost, sizeof kChapHost - 1);
    Connect test = PassingConnect();
    if (!g_scenario->connects.empty()) {
        test = g_scenario->connects.front();
        g_scenario->connects.pop_front();
    }
    // Slot 0 is a filler, so that phases 1 to 4 index the array directly; reports of other phases
    // are not sent.
    const MivoryPhaseCallback callbacks[5] = {nullptr, first, second, third, fourth};
    const auto send = [&](const Report& r) {
        if (r.phase >= 1 && r.phase <= 4) callbacks[r.phase](nullptr, nullptr, 0, r.result, r.value);
    };

    // Two engine threads report in turns (the even reports and the odd ones), so that the order
    // in which the engine made the reports is the list's order; the calling thread pumps its
    // messages while it waits for them, as the engine's waits do.
    std::mutex lock;
    std::condition_variable ended, turn;
    int running = 2;
    std::size_t next = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            // Thread 0 takes reports 0, 2, 4 and thread 1 takes 1, 3, 5; next holds the index
            // whose turn it is and moves on only when that report's callback has returned.
            for (std::size_t i = static_cast<std::size_t>(t); i < test.fromThreads.size(); i += 2) {
                std::unique_lock<std::mutex> hold(lock);
                turn.wait(hold, [&] { return next == i; });
                // The callback runs without the lock. If it waits for the calling thread's
                // messages, the loop below can still take the lock and pump them.
                hold.unlock();
                send(test.fromThreads[i]);
                hold.lock();
                ++next;
                turn.notify_all();
            }
            std::lock_guard<std::mutex> hold(lock);
            --running;
            ended.notify_all();
        });
    }
    for (;;) {
        pf::PumpThreadMessages(false);
        std::unique_lock<std::mutex> hold(lock);
        // The short wait brings the loop back to the pump while reports are still being made.
        if (ended.wait_for(hold, std::chrono::milliseconds(1), [&] { return running == 0; })) break;
    }
    for (std::thread& t : threads) t.join();
    for (const Report& r : test.fromCaller) send(r);
    pf::PumpThreadMessages(true);
    if (g_scenario->duringConnect && !call.Nested()) g_scenario->duringConnect();

    // Ends as the lowest phase with a failed report (top bit of the result set); 5 means none. A
    // failure in phase 3 fills the own, peer and DNS addresses only, and the later fields stay as
    // the caller passed them.
    int failed = 5;
    for (const auto* list : {&test.fromThreads, &test.fromCaller})
        for (const Report& r : *list)
            if (r.result & 0x80000000u) failed = std::min(failed, r.phase);
    if (failed > 1) {
        CopyText(record->ownAddress, test.ownAddress);
        CopyText(record->peerAddress, test.peerAddress);
        CopyText(record->dns1Address, test.dns1);
    }
    if (failed > 3) {
        CopyText(record->tfepAddress, test.tfepAddress);
        record->tfepPort = test.tfepPort;
    }
    if (failed > 4) {
        CopyText(record->mainHostAddress, test.mainHost);
        CopyText(record->proxyHostAddress, test.proxyHost);
    }
    g_inConnect = outerInConnect;
    g_calls.log.push_back("Connect returned");
    return test.ret;
}

// --- the executors ---------------------------------------------------------------------------

bool Boot(TMivDataBoot* result) {
    result->OsName = MivGlobal->WindowsInfo.ProductName;
    result->PlatformId = static_cast<std::int32_t>(MivGlobal->WindowsInfo.PlatformId);
    result->MajorVersion = 5;
    result->MinorVersion = 1;
    result->BuildNumber = 2600;
    // 8 GiB; the shift needs the 64-bit type, as 2 to the power 33 does not fit in 32 bits.
    result->MemorySize = 8ull << 30;
    MivGlobal->NetworkReachable = g_scenario->networkReachable;
    MivGlobal->WanDriverFound = g_scenario->wanDriverFound;
    // A failed boot shows in the status and the reasons; the return value stays true.
    result->Status = g_scenario->bootStatus;
    for (const std::string& reason : g_scenario->bootReasons) result->AddInfoTitle(reason);
    return true;
}

// The entry points are set only on success; a scripted failure leaves MivGlobal's as they were.
bool AppInit(TMivDataAppInit* result) {
    if (!g_scenario->appInitOk) {
        result->AddInfoLine(ERR_DLL_NOT_FOUND, "DLL : /opt/mivory/mivorydll.so");
        result->Status = TMivDataCustom::kFailed;
        return false;
    }
    MivGlobal->MivoryStartupEntry = &EngineStartup;
    MivGlobal->MivoryShutdownEntry = &EngineShutdown;
    MivGlobal->MivoryPingLACEntry = &EnginePingLAC;
    MivGlobal->MivoryConnectEntry = &EngineConnect;
    result->Status = TMivDataCustom::kSuccessful;
    return true;
}

bool Adapters(TMivDataAdapter* result) {
    // Comes first, so the scenario's adapter lists and adapterOk do not matter here.
    if (g_scenario->ownAdapterDetection) return g_ownAdapters(result);
    if (!g_scenario->adapterOk) return false;
    int device = 0;
    for (const Adapter& a : g_scenario->active) {
        auto adapter = std::make_unique<TMivAdapter>();
        adapter->Name = a.name;
        adapter->Description = "eth" + std::to_string(device++);
        adapter->Tested = true;
        adapter->MediaConnected = a.mediaConnected;
        adapter->MediaKnown = true;
        result->ActiveAdapters->AddAdapter(std::move(adapter));
    }
    for (const Adapter& a : g_scenario->deactivated) {
        auto adapter = std::make_unique<TMivAdapter>();
        adapter->Name = a.name;
        adapter->Notes = {"Dieser Adapter ist nicht aktiv."};
        result->DeactivatedAdapters->AddAdapter(std::move(adapter));
    }
    result->Status = TMivDataCustom::kSuccessful;
    return true;
}

}  // namespace

int Calls::Count(const std::string& name) const {
    return static_cast<int>(std::count(log.begin(), log.end(), name));
}

// No result here has its top bit set, so EngineConnect finds no failed phase and fills the whole
// record.
Connect PassingConnect() {
    Connect test;
    test.fromThreads = {{1, 2, 0x04200202}, {1, 2, 0x04100001}, {1, 2, 0x04100002}, {1, 2, 0x04100008},
                        {1, 2, 0x02000001}, {1, 2, 0x04100003}, {1, 2, 0x04100004}, {2, 2, 0x04100001},
                        {2, 2, 0x04100004}, {2, 2, 0x04008201}, {3, 2, 0x04008001}, {3, 2, 0x04008003}};
    test.fromCaller = {{3, 2, 0x04008002}, {4, 2, 0x04008501}, {4, 2, 0x04008502}, {4, 2, 0x04008503}};
    return test;
}

// Once its pings are used up, a further ping fails, while a further connect test still passes.
Scenario Passing() {
    Scenario s;
    Ping ping;
    ping.adapter = s.active.front().name;
    s.pings.push_back(ping);
    s.connects.push_back(PassingConnect());
    return s;
}

// g_inProcessStarted is left alone, since the linked engine may still run from an earlier
// scenario.
void Install(Scenario& scenario) {
    g_scenario = &scenario;
    g_calls = Calls{};
    g_inConnect = false;
    g_running = 0;
    TMivExecutors& executors = MivExecutors();
    executors.Boot = &Boot;
    executors.AppInit = &AppInit;
    executors.Adapter = &Adapters;
    // The wizard's own ping and connect executors, on the fake's entry points.
    const TMivExecutors own = [] {
        // UseWizardExecutors writes to the shared table, so the table is saved, read and put back;
        // otherwise the fakes set above would be lost.
        TMivExecutors saved = MivExecutors();
        UseWizardExecutors();
        TMivExecutors wizard = MivExecutors();
        MivExecutors() = saved;
        return wizard;
    }();
    executors.PingLAC = own.PingLAC;
    executors.ConnectVEK = own.ConnectVEK;
    g_ownAdapters = own.Adapter;
}

// The call log is kept, so a test can still read it until the next Install.
void Uninstall() {
    MivExecutors() = TMivExecutors{};
    g_scenario = nullptr;
}

const Calls& EngineCalls() { return g_calls; }

}  // namespace fake
