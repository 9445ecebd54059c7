#include "mivoryDrivers.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "PPPoE/PPPoEDriverPreload.h"
#include "oxaCore.h"
#include "oxaLog.h"
#include "oxaNames.h"
#include "oxaPlatform.h"

namespace {

std::atomic<OxaPingLACDriver> g_pingDriver{nullptr};
std::atomic<OxaConnectDriver> g_connectDriver{nullptr};

// The ping's conduit reports to nobody.
void IgnoreReports(OXAConduit*, OXABox*, std::uint32_t, OXAResult, OxaInt, OxaInt) {}

void WriteText(char (&field)[100], const char* text) { std::snprintf(field, sizeof field, "%s", text); }

// The ping as far as this build can run it: its conduit and its PPPoE box.
int PingWithoutDriver(_s_Result_PINGLAC* record) {
    record->result = 0;
    auto* conduit = new (std::nothrow) OXAConduit(OXACore::GetCore(), nullptr);
    if (!conduit) {
        record->result = static_cast<std::int32_t>(OXAResult_Error);
        return 1;
    }
    conduit->SetProperty(OXAProperty_ConduitCallback, reinterpret_cast<OxaInt>(&IgnoreReports));
    const OXAResult added = conduit->AddBox(OXABoxType_DorvPppoe);
    // With its box in place the ping still has no driver in this build: it cannot report success.
    record->result = static_cast<std::int32_t>(OxaFailed(added) ? added : OXAResult_Unimplemented);
    delete conduit;
    return 0;
}

// The connect test as far as this build can run it: its first step, conduit A.
int ConnectWithoutDriver(_s_Result_CONNECT* record, MivoryPhaseCallback first) {
    auto* conduit = new (std::nothrow) OXAConduit(OXACore::GetCore(), nullptr);
    if (!conduit) {
        record->result = static_cast<std::int32_t>(OXAResult_Error);
        WriteText(record->errorText, MivoryTextConduitsNotBuilt);
        return 1;
    }
    conduit->AddBox(OXABoxType_DorvPppoe);
    conduit->AddBox(OXABoxType_PPP);
    conduit->AddBox(OXABoxType_Redirector);
    conduit->SetProperty(OXAProperty_ConduitIsAsync, 1);
    OxaSetPhaseCallback(conduit, first);
    const OXAResult opened = conduit->Open();
    OxaSleep(100);
    if (OxaFailed(opened)) {
        WriteText(record->errorText, MivoryTextStep1Failed);
        record->result = static_cast<std::int32_t>(opened);
        // The caller learns of a phase's failure from its callback alone.
        if (first) first(conduit, nullptr, 0, opened, 0);
    } else {
        record->result = static_cast<std::int32_t>(OXAResult_Unimplemented);
    }
    if (conduit->GetState() != OXAObjectState_Closed) conduit->Close();
    delete conduit;
    return 0;
}

}  // namespace

void OxaMivoryStartup() {
    OXACore::SetApplicationName(MivoryApplicationName);
    if (!OXACore::Create(0, 0, 0)) OXA_CRITICAL("MivoryStartup(): the engine core could not be created");
    // The ping comes long after: the packet driver loads meanwhile.
    if (OXACore::GetUseCount() == 1) PPPoEPreloadDriver();
}

void OxaMivoryShutdown() {
    const bool last = OXACore::GetUseCount() == 1;
    OXACore::Release(OXACore::GetCore());
    if (last) PPPoEReleasePreloadedDriver();
}

int OxaMivoryPingLAC(_s_Result_PINGLAC* record) {
    if (!record) return 1;
    if (OxaPingLACDriver driver = g_pingDriver.load()) return driver(record);
    return PingWithoutDriver(record);
}

int OxaMivoryConnect(_s_Result_CONNECT* record, MivoryPhaseCallback first, MivoryPhaseCallback second,
                     MivoryPhaseCallback third, MivoryPhaseCallback fourth) {
    if (!record) return 1;
    if (OxaConnectDriver driver = g_connectDriver.load()) return driver(record, first, second, third, fourth);
    return ConnectWithoutDriver(record, first);
}

OxaPingLACDriver OxaSetPingLACDriver(OxaPingLACDriver driver) { return g_pingDriver.exchange(driver); }

OxaConnectDriver OxaSetConnectDriver(OxaConnectDriver driver) { return g_connectDriver.exchange(driver); }

void OxaPhaseCallbackAdapter(OXAConduit* conduit, OXABox* box, std::uint32_t event, OXAResult result,
                             OxaInt parameter, OxaInt refCon) {
    // Every value a conduit reports fits the phase callback's 32-bit value.
    if (auto callback = reinterpret_cast<MivoryPhaseCallback>(refCon))
        callback(conduit, box, event, result, static_cast<std::uint32_t>(parameter));
}

OXAResult OxaSetPhaseCallback(OXAConduit* conduit, MivoryPhaseCallback callback) {
    if (!conduit) return OXAResult_InvalidObject;
    // The reference value first, so that no report finds the adapter without its callback.
    OXAResult result = conduit->SetProperty(OXAProperty_ConduitRefCon, reinterpret_cast<OxaInt>(callback));
    if (result == OXAResult_NoError)
        result = conduit->SetProperty(OXAProperty_ConduitCallback, reinterpret_cast<OxaInt>(&OxaPhaseCallbackAdapter));
    return result;
}
