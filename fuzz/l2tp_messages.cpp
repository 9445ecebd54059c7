#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "OxaBoxDARE/DAREFrame.h"
#include "OxaBoxL2TP/L2TPFramingMgr.h"
#include "OxaBoxL2TP/oxaBoxL2TP.h"
#include "oxaBox.h"
#include "oxaConduit.h"
#include "oxaLog.h"
#include "platform/debug/debug_key.h"

// An L2TP message from a peer, read two ways: by the framing manager alone (header, every AVP,
// un-hiding, every getter), checked against the rules the box relies on; and by an L2TP box
// with an established tunnel and call, through its receive path (window, wait queue,
// acknowledgements, dispatch). The message's Tunnel ID is made the box's own unless its top bit
// is set, and the box's next expected Ns is the message's Ns less the Session ID's low three
// bits, so that inputs reach every position of the receive window. Third, by a listening LNS,
// on tunnel 0; fourth, by the same LNS on the ID of its tunnel that waits for an SCCRQ.
namespace {

[[noreturn]] void Fault() { __builtin_trap(); }

constexpr char kSecret[] = "fuzz-secret";

class SecretOwner : public DAREObjectOwner, public L2TPTunnelSecretSource {
public:
    const char* GetName() override { return "fuzz"; }
    std::uint32_t GetDiagKind() override { return OXADiagKind_L2TPLNS; }
    const char* GetTunnelSecret() override { return kSecret; }
};

class SinkBox : public OXABox {
public:
    SinkBox() : OXABox(0x0420F900u, nullptr) {}
    OXAResult Open() override {
        SetState(OXAObjectState_Open, false);
        return OXAResult_NoError;
    }
    OXAResult Close() override {
        SetState(OXAObjectState_Closed, false);
        return OXAResult_NoError;
    }
    OXAResult Write(const void*, std::uint32_t) override { return OXAResult_NoError; }
    OXAResult ReadPtr(void*& data, std::uint32_t& length) override {
        data = pending;
        length = pendingLength;
        pending = nullptr;
        pendingLength = 0;
        return data ? OXAResult_NoError : OXAResult_NoObjectsAvailable;
    }
    OXAResult Inject(const std::uint8_t* bytes, std::uint32_t length) {
        pending = const_cast<std::uint8_t*>(bytes);
        pendingLength = length;
        return Notify(0, OXAResult_IncomingDataAvailable, length, true);
    }
    std::uint8_t* pending = nullptr;
    std::uint32_t pendingLength = 0;
};

const OXANameEntry kStates[] = {{0, "ESTABLISHED"}, {1, "IDLE"}, {0, nullptr}};
const OXANameEntry kNone[] = {{0, nullptr}};
const DAREFsaRow kRows[] = {{-1, -1, -1, -1}};

class FuzzBox : public OXABoxL2TP {
public:
    FuzzBox() : OXABoxL2TP(nullptr) { std::strcpy(mChapSecret, kSecret); }
    void OnProtocolOpen() override {
        if (GetTunnelMgr().Initialize(this)) SetObjectState(OXAObjectState_Open);
    }
    void OnProtocolClose() override {
        GetTunnelMgr().Terminate();
        SetObjectState(OXAObjectState_Closed);
    }
    DAREPhaseEntry* GetProtocolPhaseArray(DAREStateMachine*) override {
        auto* phases = new DAREPhaseEntry[4];
        phases[0] = {L2TPPhase_CONTROL, "CONTROL", kStates, kNone, kNone, kRows, -1};
        phases[1] = {L2TPPhase_LAC_INCOMING_CALL, "LAC_INCOMING_CALL", kStates, kNone, kNone, kRows, -1};
        phases[2] = {L2TPPhase_LNS_INCOMING_CALL, "LNS_INCOMING_CALL", kStates, kNone, kNone, kRows, -1};
        phases[3] = {-1, nullptr, nullptr, nullptr, nullptr, nullptr, -1};
        return phases;
    }
};

struct Stack {
    Stack() {
        conduit.AddBox(lower);
        conduit.AddBox(box);
        if (conduit.Open() != OXAResult_NoError) Fault();
        tunnel = box->GetTunnelMgr().GetPendingTunnel();
        if (!tunnel) Fault();
        call = tunnel->GetCallMgr().GetPendingCall();
        if (!call) Fault();
        tunnel->SetPeerID(0x4242);
        box->GetTunnelMgr().PromotePendingSession();
        call->SetPeerID(0x4343);
        tunnel->GetCallMgr().PromotePendingSession();
        tunnel->GetStateMachine().SetCurrentState(L2TPState_ESTABLISHED);
        call->GetStateMachine().SetCurrentState(L2TPState_ESTABLISHED);
    }
    OXAConduit conduit{nullptr};
    SinkBox* lower = new SinkBox;
    FuzzBox* box = new FuzzBox;
    L2TPTunnelMgr::TunnelPtr tunnel;
    L2TPCallMgr::CallPtr call;
};

void ReadAlone(const std::uint8_t* data, std::size_t size) {
    static SecretOwner owner;
    DAREFrame frame;
    frame.Initialize(&owner);
    if (!frame.CopyData(data, static_cast<std::uint32_t>(size))) Fault();
    {
        L2TPFramingMgr m(&frame);
        const bool valid = m.IsHeaderValid();
        const std::uint32_t header = m.GetHeaderLength();
        if (valid && header > size) Fault();  // a sound header lies within the frame
        (void)m.GetTunnelID();
        (void)m.GetSessionID();
        (void)m.GetNs();
        (void)m.GetNr();
        std::uint8_t pad[64];
        std::uint32_t copied = 0;
        m.GetOffsetPad(pad, sizeof pad, &copied);
        if (copied > sizeof pad) Fault();
        if (m.ReadAVPs()) {
            (void)m.GetMessageType();
            OXADynamicBuffer text(20, false);
            for (std::uint16_t type = 0; type <= 47; ++type) {
                (void)m.GetAVPWord(type, 0);
                (void)m.GetAVPDword(type, 0);
                if (const char* value = m.GetAVPString(type, text)) {
                    if (text.GetDataLen() != m.FindAVP(type)->GetValueLength()) Fault();
                    if (value[text.GetDataLen()] != '\0') Fault();
                }
            }
            const std::uint16_t count = m.GetAVPCount();
            for (std::uint16_t i = 0; i < count; ++i) {
                L2TPAvPair* avp = m.GetAVPAt(i);
                if (!avp || avp->GetValueLength() > L2TPAvPair::kMaxValueLength) Fault();
                std::uint8_t value[8];
                avp->GetValue(value, 3);  // never more than asked
                m.GetRandomVector(i, text);
                // Hiding and un-hiding any value gives it back.
                const std::vector<std::uint8_t> before(avp->GetValuePtr(), avp->GetValuePtr() + avp->GetValueLength());
                if (!avp->IsValueHidden() && before.size() <= 1000) {
                    const auto* secret = reinterpret_cast<const std::uint8_t*>(kSecret);
                    if (!avp->HideOrUnhideWith(true, secret, sizeof kSecret - 1, text.GetDataPtr(), text.GetDataLen())) Fault();
                    if (!avp->HideOrUnhideWith(false, secret, sizeof kSecret - 1, text.GetDataPtr(), text.GetDataLen())) Fault();
                    if (avp->GetValueLength() != before.size() ||
                        (!before.empty() && std::memcmp(avp->GetValuePtr(), before.data(), before.size()) != 0))
                        Fault();
                }
            }
        }
    }
    frame.Terminate();
}

void ThroughTheBox(const std::uint8_t* data, std::size_t size) {
    static Stack* stack = new Stack;  // lives as long as the process
    std::vector<std::uint8_t> message(data, data + size);
    if (size >= 2) {
        const std::uint16_t flags = static_cast<std::uint16_t>((message[0] << 8) | message[1]);
        const std::size_t at = (flags & 0x4000) ? 4 : 2;
        if (size >= at + 4) {
            if (!(message[at] & 0x80)) {
                const std::uint16_t id = stack->tunnel->GetLocalID();
                message[at] = static_cast<std::uint8_t>(id >> 8);
                message[at + 1] = static_cast<std::uint8_t>(id);
            }
            const std::uint8_t back = message[at + 3] & 7;
            if ((flags & 0x0800) && size >= at + 6) {
                const std::uint16_t ns = static_cast<std::uint16_t>((message[at + 4] << 8) | message[at + 5]);
                stack->tunnel->SetNr(static_cast<std::uint16_t>(ns - back));
            }
        }
    }
    stack->lower->Inject(message.data(), static_cast<std::uint32_t>(message.size()));
}

// A real LNS (its own phase table) waiting for its first SCCRQ, the message put on tunnel 0 with
// Ns 0, as anyone may send it there: what it refuses leaves a tunnel that waits as before.
struct Listening {
    Listening() {
        conduit.AddBox(lower);
        conduit.AddBox(box);
        box->SetProperty(OXAProperty_L2TPIsNetworkServer, static_cast<OxaInt>(1));
        box->SetProperty(OXAProperty_L2TPChapSecret, kSecret);
        if (conduit.Open() != OXAResult_NoError) Fault();
    }
    OXAConduit conduit{nullptr};
    SinkBox* lower = new SinkBox;
    OXABoxL2TP* box = new OXABoxL2TP(nullptr);
};

Listening* TheListeningLns() {
    static Listening* lns = new Listening;  // lives as long as the process
    return lns;
}

void ToAListeningLns(const std::uint8_t* data, std::size_t size) {
    Listening* lns = TheListeningLns();
    std::vector<std::uint8_t> message(data, data + size);
    if (size < 2) return;
    const std::uint16_t flags = static_cast<std::uint16_t>((message[0] << 8) | message[1]);
    const std::size_t at = (flags & 0x4000) ? 4 : 2;
    if (size < at + 8 || !(flags & 0x8000) || !(flags & 0x0800)) return;
    std::memset(&message[at], 0, 2);      // tunnel 0
    std::memset(&message[at + 4], 0, 2);  // Ns 0
    lns->lower->Inject(message.data(), static_cast<std::uint32_t>(message.size()));
    L2TPTunnelMgr& tunnels = lns->box->GetTunnelMgr();
    if (const L2TPTunnelMgr::TunnelPtr waiting = tunnels.GetPendingTunnel()) {
        // Nothing was taken: the SCCRQ expected next is still the first.
        if (waiting->GetNrCount() != 0 || waiting->GetNsCount() != 0) Fault();
        if (lns->box->GetState() & OXAObjectState_Broken) Fault();
    } else {
        // An SCCRQ that was taken gets its tunnel. The next input meets the LNS listening again,
        // without a box of its own (whose threads would outlive the input).
        if (tunnels.GetSessionCount() != 1) Fault();
        const L2TPTunnelMgr::TunnelPtr taken = tunnels.FindTunnel(0);
        if (!taken || !tunnels.FindTunnel(taken->GetLocalID()) || !tunnels.RenewPendingTunnelInPlaceOf(taken->GetLocalID()))
            Fault();
    }
}

// The same LNS, the message put on the ID of its tunnel that waits for an SCCRQ, which no peer
// has been told: whatever it is, it is one for an unknown tunnel and leaves that tunnel as it was.
void ToTheWaitingTunnel(const std::uint8_t* data, std::size_t size) {
    Listening* lns = TheListeningLns();
    L2TPTunnelMgr& tunnels = lns->box->GetTunnelMgr();
    const L2TPTunnelMgr::TunnelPtr waiting = tunnels.GetPendingTunnel();
    if (!waiting) Fault();  // every input before left one
    if (size < 2) return;
    std::vector<std::uint8_t> message(data, data + size);
    const std::uint16_t flags = static_cast<std::uint16_t>((message[0] << 8) | message[1]);
    const std::size_t at = (flags & 0x4000) ? 4 : 2;
    if (size < at + 2) return;
    const std::uint16_t id = waiting->GetLocalID();
    message[at] = static_cast<std::uint8_t>(id >> 8);
    message[at + 1] = static_cast<std::uint8_t>(id);
    const bool zlbArmed = tunnels.GetZLBAckTimer().IsArmed();
    const bool helloArmed = tunnels.GetHelloTimer().IsArmed();
    const std::size_t sessions = tunnels.GetSessionCount();
    lns->lower->Inject(message.data(), static_cast<std::uint32_t>(message.size()));
    if (tunnels.GetPendingTunnel() != waiting || tunnels.GetSessionCount() != sessions) Fault();
    if (waiting->GetNrCount() != 0 || waiting->GetNsCount() != 0 || waiting->GetState() != L2TPState_IDLE) Fault();
    if ((!zlbArmed && tunnels.GetZLBAckTimer().IsArmed()) || (!helloArmed && tunnels.GetHelloTimer().IsArmed())) Fault();
    if (lns->box->GetState() & OXAObjectState_Broken) Fault();
    OXAMutexLock lock(waiting->GetWaitQueueLock());
    if (!waiting->GetReceiveWaitQueue().IsEmpty()) Fault();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        pf::SetDebugKeyForTest(0);
        OxaSetLogEnabled(0);  // the lines take no outside text as their format; writing them only costs time
        return true;
    }();
    (void)quiet;
    if (size > 4096) return 0;
    ReadAlone(data, size);
    ThroughTheBox(data, size);
    ToAListeningLns(data, size);
    ToTheWaitingTunnel(data, size);
    return 0;
}
