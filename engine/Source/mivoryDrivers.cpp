#include "mivoryDrivers.h"

#include "ConnectVEK.h"
#include "PPPoE/PPPoEDriverPreload.h"
#include "PingLAC.h"
#include "oxaCore.h"
#include "oxaLog.h"
#include "oxaNames.h"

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

int OxaMivoryPingLAC(_s_Result_PINGLAC* record) { return OxaPingLAC(record); }

int OxaMivoryConnect(_s_Result_CONNECT* record, MivoryPhaseCallback first, MivoryPhaseCallback second,
                     MivoryPhaseCallback third, MivoryPhaseCallback fourth) {
    return OxaConnectVEK(record, first, second, third, fourth);
}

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
