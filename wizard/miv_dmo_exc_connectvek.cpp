#include "wizard/miv_dmo_exc_connectvek.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/text/cp1252.h"
#include "wizard/miv_cla_bas_const.h"
#include "wizard/miv_cla_dat_caches.h"
#include "wizard/miv_cla_dat_connectIPT.h"
#include "wizard/miv_cla_dat_connectPPP.h"
#include "wizard/miv_cla_dat_terp.h"
#include "wizard/miv_cla_dat_vekaro.h"
#include "wizard/miv_dmo_global.h"

using namespace pf::cp1252_literals;

namespace {

constexpr OXAResult kProgressIndication = 2;
constexpr OXAResult kConduitBroken = 0x82000001;
constexpr OXAResult kPppAuthenticationFailed = 0x84100003;
constexpr OXAResult kWanTapiDeviceNotFound = 0x84100805;
constexpr OXAResult kPppoeReceivedPadt = 0x84200210;

// Where the reports go; callbacks on the engine's threads take a copy under this lock and post
// outside it.
std::mutex g_receiverLock;
std::shared_ptr<const TMivPhaseReceiver> g_receiver;

std::atomic<std::uint32_t> g_phaseError[5];

// The concentrator's hang-up (a PADT) ends a failure of its phase, a refused login say, and may
// come before the report of that failure: it is held until its phase reports something else,
// which replaces it, or until the test is over. Decided and posted under the lock, so that a
// phase's reports from several threads keep one order.
std::mutex g_failureLock;
bool g_hangUpHeld[5];

// What the page says when the WAN driver is missing (built here, not in a braced list inside
// Execute: clang 14 crashes on compile-time texts there).
TMivStrings MissingWanDriverLines() {
    static const char* const kNeeded = "Eine benötigte Funktionalität wurde nicht gefunden"_cp;
    static const char* const kEither = "Um den Test komplett durchzuführen, müssen Sie entweder"_cp;
    static const char* const kOr = "den VEK Client installieren oder führen Sie das folgende"_cp;
    return {kNeeded,
            "Diese wird normalerweise bei der Installation der",
            "VEK Client Software mitinstalliert.",
            kEither,
            kOr,
            "Programm aus : Tollbrook.exe",
            "Hinweis : Unter Win 98 und ME ist ein Windows Neustart erforderlich",
            "Danach starten Sie bitte diesen Test wieder"};
}

void Post(std::uint32_t message, std::uintptr_t phase, std::intptr_t value) {
    std::shared_ptr<const TMivPhaseReceiver> receiver;
    {
        std::lock_guard<std::mutex> hold(g_receiverLock);
        receiver = g_receiver;
    }
    if (receiver && *receiver) (*receiver)(message, phase, value);
}

void PhaseReport(int phase, OXAResult result, std::uint32_t value) {
    if (result == kProgressIndication) {
        Post(WM_PHASE_PROGRESS, static_cast<std::uintptr_t>(phase), static_cast<std::intptr_t>(value));
    } else if (result & 0x80000000u) {
        // A box that breaks its conduit names its own failure as the parameter: that is the
        // failure the user can act on; the bare conduit-broken code only when it names none.
        const std::uint32_t code = result == kConduitBroken && (value & 0x80000000u) ? value : result;
        std::lock_guard<std::mutex> hold(g_failureLock);
        const std::uint32_t before = g_phaseError[phase].load();
        if (code == kPppoeReceivedPadt) {
            if (before == 0) {
                g_phaseError[phase].store(code);
                g_hangUpHeld[phase] = true;
                return;
            }
            // After another failure of its phase the hang-up is none of its own; a second one
            // while it is held (the open's result) says that nothing else went wrong.
            if (before != code || !g_hangUpHeld[phase]) return;
            g_hangUpHeld[phase] = false;
        } else {
            g_hangUpHeld[phase] = false;
            g_phaseError[phase].store(code);
            // The box's failure usually comes back as the open's result: one report of it is enough.
            if (before == code) return;
        }
        Post(WM_PHASE_ERROR, static_cast<std::uintptr_t>(phase), static_cast<std::intptr_t>(code));
    }
}

// A hang-up that no other failure of its phase followed is the phase's failure after all.
void PostHeldHangUps() {
    std::lock_guard<std::mutex> hold(g_failureLock);
    for (int phase = 1; phase <= 4; ++phase) {
        if (!g_hangUpHeld[phase]) continue;
        g_hangUpHeld[phase] = false;
        Post(WM_PHASE_ERROR, static_cast<std::uintptr_t>(phase), static_cast<std::intptr_t>(kPppoeReceivedPadt));
    }
}

template <std::size_t N>
std::string Field(const char (&text)[N]) {
    return std::string(text, strnlen(text, N));
}

std::string ResultText(std::uint32_t code) { return MivGlobal ? MivGlobal->ResultText(code) : std::string(); }

void RecordFailure(TMivDataCustom* result, std::uint32_t code, int r) {
    result->ResultCode = static_cast<std::int32_t>(code);
    result->CallResult = r;
    result->Status = TMivDataCustom::kFailed;
}

}  // namespace

TMivExecConnectVEK::TMivExecConnectVEK(TMivPhaseReceiver receiver) {
    auto held = std::make_shared<const TMivPhaseReceiver>(std::move(receiver));
    std::lock_guard<std::mutex> hold(g_receiverLock);
    g_receiver = std::move(held);
}

TMivExecConnectVEK::~TMivExecConnectVEK() { DataModuleDestroy(); }

void TMivExecConnectVEK::DataModuleDestroy() {
    if (m_destroyed) return;
    m_destroyed = true;
    std::lock_guard<std::mutex> hold(g_receiverLock);
    g_receiver.reset();
}

void TMivExecConnectVEK::ConnectPhase1Callback(OXAConduit*, OXABox*, std::uint32_t, OXAResult result,
                                               std::uint32_t value) {
    PhaseReport(1, result, value);
}
void TMivExecConnectVEK::ConnectPhase2Callback(OXAConduit*, OXABox*, std::uint32_t, OXAResult result,
                                               std::uint32_t value) {
    PhaseReport(2, result, value);
}
void TMivExecConnectVEK::ConnectPhase3Callback(OXAConduit*, OXABox*, std::uint32_t, OXAResult result,
                                               std::uint32_t value) {
    PhaseReport(3, result, value);
}
void TMivExecConnectVEK::ConnectPhase4Callback(OXAConduit*, OXABox*, std::uint32_t, OXAResult result,
                                               std::uint32_t value) {
    PhaseReport(4, result, value);
}

std::uint32_t TMivExecConnectVEK::PhaseError(int phase) {
    return phase >= 1 && phase <= 4 ? g_phaseError[phase].load() : 0;
}

bool TMivExecConnectVEK::Execute(TMivDataConnectPPP* ppp, TMivDataConnectIPT* ipt, TMivDataTerp* terp,
                                 TMivDataVekaro* vekaro, TMivDataCaches* caches) {
    if (!ppp || !ipt || !terp || !vekaro || !caches) return false;
    TMivDataCustom* const all[] = {ppp, ipt, terp, vekaro, caches};
    if (!MivGlobal || !MivGlobal->MivoryConnectEntry) {
        for (TMivDataCustom* result : all) result->Status = TMivDataCustom::kNotRun;
        return false;
    }

    // Only this test's reports count, and only its CHAP host names.
    {
        std::lock_guard<std::mutex> hold(g_failureLock);
        for (auto& slot : g_phaseError) slot.store(0);
        for (bool& held : g_hangUpHeld) held = false;
    }
    MivGlobal->RemoveChapHosts();

    _s_Result_CONNECT record;
    std::memset(&record, 0, sizeof record);
    const int r = MivGlobal->MivoryConnectEntry(&record, &ConnectPhase1Callback, &ConnectPhase2Callback,
                                                &ConnectPhase3Callback, &ConnectPhase4Callback);
    // No callback runs once the test has returned.
    PostHeldHangUps();
    if (r != 0) {
        for (TMivDataCustom* result : all) result->Status = TMivDataCustom::kNotRun;
        return false;
    }
    std::uint32_t error[5];
    for (int i = 1; i <= 4; ++i) error[i] = g_phaseError[i].load();

    // Phase 1: PPPoE and PPP to the access server.
    MivGlobal->LoadChapHosts(&ppp->ChapHosts);
    if (error[1] != 0) {
        RecordFailure(ppp, error[1], r);
        if (error[1] == kPppAuthenticationFailed)
            ppp->AddInfo(ERR_PPP_AUTHERROR, {"Dieser Fehler sollte in der aktuellen Version nur in ",
                                             "dem Falle auftreten, wenn  ein Verbindungsaufbau  in ein ",
                                             "fremdes Netzwerk versucht wurde. "});
        else
            ppp->AddInfoLine(ERR_OXA_SOMEERROR, ResultText(error[1]));
        for (TMivDataCustom* result : {static_cast<TMivDataCustom*>(ipt), static_cast<TMivDataCustom*>(terp),
                                       static_cast<TMivDataCustom*>(vekaro), static_cast<TMivDataCustom*>(caches)})
            result->Status = TMivDataCustom::kNotRun;
        return false;
    }
    ppp->Status = TMivDataCustom::kSuccessful;

    // Phase 2: the WAN dial-up and the IP relay.
    if (error[2] != 0) {
        RecordFailure(ipt, error[2], r);
        // What the system knows of the failed dial: pppd's last word, or the missing piece.
        TMivStrings details = MivGlobal->ResultDetails(error[2]);
        if (error[2] == kWanTapiDeviceNotFound && !MivGlobal->WanDriverFound) {
            TMivStrings lines = MissingWanDriverLines();
            lines.insert(lines.end(), details.begin(), details.end());
            ipt->AddInfoLines(std::move(lines));
        } else {
            details.insert(details.begin(), ResultText(error[2]));
            ipt->AddInfo(ERR_OXA_SOMEERROR, std::move(details));
        }
        // A kernel without PPP leaves this PC no PPP on any line: the PPP check has failed as
        // well, however far the engine's own session to the access server came.
        if (std::string why = MivGlobal->MissingKernelPpp(error[2]); !why.empty()) {
            RecordFailure(ppp, error[2], r);
            ppp->AddInfoLine(ERR_OXA_SOMEERROR, std::move(why));
        }
        for (TMivDataCustom* result : {static_cast<TMivDataCustom*>(terp), static_cast<TMivDataCustom*>(vekaro),
                                       static_cast<TMivDataCustom*>(caches)})
            result->Status = TMivDataCustom::kNotRun;
        return false;
    }
    ipt->OwnAddress = Field(record.ownAddress);
    ipt->ServerAddress = Field(record.peerAddress);
    ipt->FirstDnsServer = Field(record.dns1Address);
    ipt->SecondDnsServer = Field(record.dns2Address);
    ipt->Status = TMivDataCustom::kSuccessful;

    // Phase 3: the front end.
    if (error[3] != 0) {
        RecordFailure(terp, error[3], r);
        terp->AddInfoLine(ERR_OXA_SOMEERROR, ResultText(error[3]));
        vekaro->Status = caches->Status = TMivDataCustom::kNotRun;
        return false;
    }
    terp->Address = Field(record.tfepAddress);
    terp->Port = record.tfepPort;
    terp->Status = TMivDataCustom::kSuccessful;

    // Phase 4: the two service hosts.
    if (error[4] != 0) {
        for (TMivDataCustom* result : {static_cast<TMivDataCustom*>(vekaro), static_cast<TMivDataCustom*>(caches)}) {
            RecordFailure(result, error[4], r);
            result->AddInfoLine(ERR_OXA_SOMEERROR, ResultText(error[4]));
        }
        return false;
    }
    vekaro->Address = Field(record.mainHostAddress);
    caches->Address = Field(record.proxyHostAddress);
    vekaro->Status = vekaro->Address.empty() ? TMivDataCustom::kNotDeterminable : TMivDataCustom::kSuccessful;
    caches->Status = caches->Address.empty() ? TMivDataCustom::kNotDeterminable : TMivDataCustom::kSuccessful;
    return true;
}
