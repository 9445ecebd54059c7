#include "PingLAC.h"

#include <cstring>
#include <new>

#include "PPPoE/PPPoESession.h"
#include "mivoryDrivers.h"
#include "oxaConduit.h"
#include "oxaCore.h"
#include "oxaNames.h"

namespace {

// The ping's conduit reports to nobody.
void IgnoreReports(OXAConduit*, OXABox*, std::uint32_t, OXAResult, OxaInt, OxaInt) {}

// Copies a text field up to its zero, at most the smaller of the two sizes, and fills the rest
// of the destination with zeros (no terminator when the text fills it).
template <std::size_t To, std::size_t From>
void CopyField(char (&destination)[To], const char (&source)[From]) {
    constexpr std::size_t limit = To < From ? To : From;
    const std::size_t n = strnlen(source, limit);
    std::memcpy(destination, source, n);
    std::memset(destination + n, 0, To - n);
}

}  // namespace

int OxaPingLAC(_s_Result_PINGLAC* record) {
    if (!record) return 1;
    record->result = 0;
    auto* conduit = new (std::nothrow) OXAConduit(OXACore::GetCore(), nullptr);
    if (!conduit) {
        record->result = static_cast<std::int32_t>(OXAResult_Error);
        return 1;
    }
    conduit->SetProperty(OXAProperty_ConduitCallback, reinterpret_cast<OxaInt>(&IgnoreReports));
    OXAResult result = conduit->AddBox(OXABoxType_DorvPppoe);
    if (!OxaFailed(result)) {
        conduit->SetProperty(OXAProperty_PPPoEPingACOnly, 1);
        conduit->SetProperty(OXAProperty_ConduitIsAsync, 0);
        result = conduit->Open();
    }
    if (!OxaFailed(result)) {
        // Zeroed first: without a session of its own (another one is past discovery) the box
        // writes nothing, and the record then gets empty fields.
        PPPoEMiscInfo info;
        std::memset(&info, 0, sizeof info);
        void* destination = &info;
        conduit->GetProperty(OXAProperty_PPPoEMiscInfo, &destination, sizeof info);
        std::memcpy(record->acAddress, info.acMac, sizeof record->acAddress);
        CopyField(record->acName, info.acName);
        CopyField(record->adapterName, info.adapterDescription);
        record->result = 0;
        conduit->Close();
    } else {
        record->result = static_cast<std::int32_t>(result);
    }
    delete conduit;
    return 0;
}
