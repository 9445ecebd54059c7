#include "l2tpTestSupport.h"

namespace l2tptest {
namespace {

const OXANameEntry kStateNames[] = {
    {0, "ESTABLISHED"},  {1, "IDLE"},           {2, "WAIT_CONNECT"}, {3, "WAIT_CS_ANSWER"}, {4, "WAIT_CTL_CONN"},
    {5, "WAIT_CTL_REPLY"}, {6, "WAIT_TUNNEL"}, {7, "WAIT_REPLY"},   {0, nullptr},
};
const OXANameEntry kEventNames[] = {{4, "Local Close Request"}, {7, "Tunnel Close"}, {0, nullptr}};
const OXANameEntry kActionNames[] = {{0x800, "Clean up"}, {0, nullptr}};

// In every state, Tunnel Close and Local Close Request run the recorded action and go to IDLE.
const DAREFsaRow* Rows() {
    static const std::vector<DAREFsaRow> rows = [] {
        std::vector<DAREFsaRow> r;
        for (std::int32_t state = 0; state <= 7; ++state) {
            r.push_back({state, static_cast<std::int32_t>(L2TPEvent_TunnelClose), TestL2TPBox::kCloseAction, L2TPState_IDLE});
            r.push_back({state, static_cast<std::int32_t>(L2TPEvent_LocalCloseRequest), TestL2TPBox::kCloseAction,
                         L2TPState_IDLE});
        }
        r.push_back({-1, -1, -1, -1});
        return r;
    }();
    return rows.data();
}

}  // namespace

DAREPhaseEntry* TestL2TPBox::GetProtocolPhaseArray(DAREStateMachine*) {
    auto* phases = new DAREPhaseEntry[4];
    const std::int32_t ids[3] = {L2TPPhase_CONTROL, L2TPPhase_LAC_INCOMING_CALL, L2TPPhase_LNS_INCOMING_CALL};
    const char* names[3] = {"CONTROL", "LAC_INCOMING_CALL", "LNS_INCOMING_CALL"};
    for (int i = 0; i < 3; ++i) phases[i] = {ids[i], names[i], kStateNames, kEventNames, kActionNames, Rows(), -1};
    phases[3] = {-1, nullptr, nullptr, nullptr, nullptr, nullptr, -1};
    return phases;
}

Stack::Stack() {
    conduit.AddBox(lower);
    conduit.AddBox(box);
    conduit.AddBox(upper);
}

Stack::~Stack() { conduit.Close(); }

bool Stack::Open(bool establish) {
    opened = conduit.Open();
    if (opened != OXAResult_NoError) return false;
    L2TPTunnelMgr& tunnels = box->GetTunnelMgr();
    tunnel = tunnels.GetPendingTunnel();
    if (!tunnel) return false;
    call = tunnel->GetCallMgr().GetPendingCall();
    if (!call) return false;
    if (!establish) return true;
    tunnel->SetPeerID(kPeerTunnel);
    if (!tunnels.PromotePendingSession()) return false;
    call->SetPeerID(kPeerCall);
    if (!tunnel->GetCallMgr().PromotePendingSession()) return false;
    tunnel->SetConnected(true);
    call->SetConnected(true);
    tunnel->GetStateMachine().SetCurrentState(L2TPState_ESTABLISHED);
    call->GetStateMachine().SetCurrentState(L2TPState_ESTABLISHED);
    return true;
}

std::vector<Parsed> Stack::Sent() {
    std::vector<Parsed> out;
    for (const auto& d : lower->Written()) out.push_back(Parse(d.bytes));
    return out;
}

}  // namespace l2tptest
