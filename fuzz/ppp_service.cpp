// Fuzzes a whole PPP layer-2 service with what a peer may send: every frame goes through the
// framing, the packet checks, LCP, IPCP, PAP and CHAP handling and the automaton, and the
// service answers. The first byte chooses the role (bit 0 server), RFC 1662 framing (bit 1)
// and whether this side asks for CHAP (bit 2) or PAP (bit 3); then come reads, each a length
// byte and the bytes.

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "OxaBoxPpp/vekPppDorv.h"
#include "ppp_fuzz_common.h"

namespace {

class NullLayer1 : public CDorvL1Driver {
public:
    bool L1Control(std::uint32_t, const PppL1StartRecord*) override { return true; }
    bool RequestL1(bool) override { return true; }
    bool GetL1Status(bool* up) override {
        if (up) *up = true;
        return true;
    }
    bool WriteL1Data(const std::uint8_t* data, std::uint32_t length) override {
        // What the service sends must be a whole frame within the limits.
        if (length == 0 || length > 2 * 2052 + 10) std::abort();
        sum += data[0] + data[length - 1];
        return true;
    }
    void GetDriverInfo(PppDriverInfo*) override {}
    std::uint64_t sum = 0;
};

class NullLayer3 : public CDorvL3Driver {
public:
    void L2StatusChanged(const PppDriverStatus& status, CDorvL2Driver*) override {
        if (status.pppPhase < 1 || status.pppPhase > 4 || status.fsaState > 9) std::abort();
    }
    void L2PacketReceived(CVekPppFrame*, CDorvL2Driver*, const std::uint8_t* data, std::uint32_t length) override {
        if (length) sum += data[0] + data[length - 1];
    }
    std::uint64_t sum = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    pppfuzz::QuietLogWithDebugKey();
    // The frame trace has a target of its own; without it the service runs many times faster.
    pf::SetDebugKeyForTest(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static NullLayer1 layer1;
    static NullLayer3 layer3;
    static CVekPppDorv* service = static_cast<CVekPppDorv*>(CDorvL2Driver::GetNewL2Driver(&layer3));

    const std::uint8_t mode = data[0];
    PppStartupInfo info;
    info.isClient = (mode & 1) ? 0 : 1;
    info.pL1Driver = &layer1;
    PppStartupInfo::SetText(info.userName, "guest");
    PppStartupInfo::SetText(info.password, "secret");
    const bool async = (mode & 2) != 0;
    CPppOptionSet& local = info.configSettings.LocalOptions();
    for (CPppOptionSet* set : {&local, &info.configSettings.PeerOptions()}) {
        set->UseFcs(true, async);
        set->UseFlagSequences(true, async);
        set->UseByteStuffing(true, async);
    }
    local.MagicNumber(true, 0x12345678u);
    if (mode & 4) {
        const std::uint8_t md5 = 5;
        int one = 1;
        local.AuthProtocol(true, PPP_PROTOCOL_CHAP);
        local.AuthProtocolData(&one, true, &md5);
    } else if (mode & 8) {
        local.AuthProtocol(true, PPP_PROTOCOL_PAP);
    }
    if (info.isClient) {
        local.IpAddress(true, 0);
        local.PrimaryDns(true, 0);
    } else {
        info.configSettings.PeerOptions().IpAddress(true, 0x0200000Au);
        info.permitted.ipcpPrimaryDns = 1;
    }
    info.configSettings.ForceAuthentType(true, (mode & 16) ? PPP_PROTOCOL_PAP : 0);

    // A full stop and start now and then; otherwise layer 1 goes down and up again, which resets
    // the service to the new configuration much faster.
    static unsigned runs = 0;
    if (++runs % 64 == 0 || !service->IsServiceStarted() || service->GetCurPppPhase() == PPP_PHASE_LinkTermination) {
        service->L2StartService(CDorvL2Driver::L2_StopService, nullptr);
        service->L2StartService(CDorvL2Driver::L2_StartService, &info);
    } else {
        service->SetStartupInfo(&info);
        service->L1StatusChanged(false);
    }
    service->L1StatusChanged(true);
    service->OpenLayer2(true);
    std::size_t at = 1;
    while (at < size) {
        const std::size_t length = std::min<std::size_t>(data[at], size - at - 1);
        ++at;
        if (length) service->ReceiveL1Data(data + at, static_cast<std::uint32_t>(length));
        at += length;
    }
    PppIpConfig ip;
    service->GetIpConfig(&ip);
    return 0;
}
