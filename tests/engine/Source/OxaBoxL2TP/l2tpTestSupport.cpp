/*
 * Builds the two set-ups of the tests and plays the peer against them. Stack opens a box whose
 * state table only records actions and then puts tunnel and call into ESTABLISHED by hand, while
 * Rig opens a real box, on a second thread if asked, so that the test can answer it meanwhile.
 * Peer works on the scripted lower box: it reads the recorded datagrams in order, and the IDs and
 * sequence numbers it takes from them go into the messages it injects.
 */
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
    // Built once and never changed afterwards, so the pointer handed out stays valid. Eight states
    // with two rows each give 16 rows before the closing one.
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
    // Each call allocates a new array, but the name tables and rows it points to are static and
    // shared by all three phases.
    auto* phases = new DAREPhaseEntry[4];
    const std::int32_t ids[3] = {L2TPPhase_CONTROL, L2TPPhase_LAC_INCOMING_CALL, L2TPPhase_LNS_INCOMING_CALL};
    const char* names[3] = {"CONTROL", "LAC_INCOMING_CALL", "LNS_INCOMING_CALL"};
    for (int i = 0; i < 3; ++i) phases[i] = {ids[i], names[i], kStateNames, kEventNames, kActionNames, Rows(), -1};
    phases[3] = {-1, nullptr, nullptr, nullptr, nullptr, nullptr, -1};
    return phases;
}

Stack::Stack() {
    // Boxes go in from the bottom up.
    conduit.AddBox(lower);
    conduit.AddBox(box);
    conduit.AddBox(upper);
}

Stack::~Stack() { conduit.Close(); }

bool Stack::Open(bool establish) {
    opened = conduit.Open();
    if (opened != OXAResult_NoError) return false;
    L2TPTunnelMgr& tunnels = box->GetTunnelMgr();
    // Opening the test box has initialized the tunnel manager, which provides this pending tunnel
    // and its call. Without establish both stay pending.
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
    // Malformed datagrams are kept too, with ok false, so indices match those of the lower box's
    // record.
    for (const auto& d : lower->Written()) out.push_back(Parse(d.bytes));
    return out;
}


Rig::Rig() {
    conduit.AddBox(lower);
    conduit.AddBox(box);
    conduit.AddBox(upper);
}

Rig::~Rig() {
    // A close asked for while the open waits ends the open.
    conduit.Close();
    // Joining before the close could block on an open that still waits for its peer. The thread is
    // not joinable if OpenAsync was never called.
    if (m_opener.joinable()) m_opener.join();
}

void Rig::OpenAsync() {
    // Call this once per Rig, since assigning to a thread that is still joinable terminates the
    // process. The open runs outside the lock, so WaitOpened can time out meanwhile.
    m_opener = std::thread([this] {
        const OXAResult result = conduit.Open();
        std::lock_guard<std::mutex> lock(m_lock);
        m_result = result;
        m_done = true;
        m_opened.notify_all();
    });
}

OXAResult Rig::WaitOpened(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(m_lock);
    if (!m_opened.wait_for(lock, limit, [&] { return m_done; })) return OXAResult_GeneralError;
    return m_result;
}

std::int32_t Rig::TunnelState() {
    L2TPTunnelMgr::TunnelPtr tunnel = Tunnel();
    // -2 means there is no tunnel, as the named states start at 0.
    return tunnel ? tunnel->GetState() : -2;
}

L2TPCallMgr::CallPtr Rig::Call() {
    L2TPTunnelMgr::TunnelPtr tunnel = Tunnel();
    return tunnel ? tunnel->GetCallMgr().FindCall(0) : nullptr;
}

std::int32_t Rig::CallState() {
    L2TPCallMgr::CallPtr call = Call();
    return call ? call->GetState() : -2;
}

void Peer::Read(const Parsed& p) {
    m_seen.push_back(p);
    if (!p.ok || !p.control || p.messageType == 1000) return;
    // The signed 16-bit difference keeps nr from moving back and survives the wrap. With nr 5, a
    // repeated Ns 3 gives -1 and is ignored; with nr 0xFFFF, Ns 0xFFFF gives 1 and nr becomes 0.
    if (static_cast<std::int16_t>(static_cast<std::uint16_t>(p.ns + 1 - nr)) > 0) nr = static_cast<std::uint16_t>(p.ns + 1);
    if (const ParsedAvp* id = p.Find(9); id && id->value.size() == 2) boxTunnel = static_cast<std::uint16_t>(id->Number());
    if (const ParsedAvp* id = p.Find(14); id && id->value.size() == 2) boxCall = static_cast<std::uint16_t>(id->Number());
}

Parsed Peer::Next(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto all = m_lower.Written();
        while (m_read < all.size()) {
            const Parsed p = Parse(all[m_read++].bytes);
            Read(p);
            if (p.ok && p.control && p.messageType != 1000) return p;
        }
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::milliseconds(0)) return Parsed{};
        const std::size_t have = all.size();
        // Waiting for more than the copied count means a datagram written since the copy ends the
        // wait at once.
        m_lower.WaitUntil([&](const std::vector<ScriptedLowerBox::Datagram>& now) { return now.size() > have; },
                          std::chrono::duration_cast<std::chrono::milliseconds>(left));
    }
}

Parsed Peer::Expect(int messageType, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // One deadline covers all messages passed over, so they don't extend the limit. Next has
        // still read them, so nr counts them.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Parsed{};
        Parsed p = Next(left);
        if (!p.ok || p.messageType == messageType) return p;
    }
}

OXAResult Peer::Send(std::uint16_t messageType, const std::vector<Bytes>& avps) {
    std::vector<Bytes> all{Avp(0, Word(messageType))};
    all.insert(all.end(), avps.begin(), avps.end());
    const bool call = messageType == 10 || messageType == 11 || messageType == 12 || messageType == 14;
    // The message carries the current ns, and the next one gets the number after it, even if the
    // injection fails.
    return m_lower.Inject(Control(boxTunnel, call ? boxCall : 0, ns++, nr, all));
}

// A ZLB uses up no sequence number, so ns stays. After reading Ns 0 to 2, nr is 3.
OXAResult Peer::Ack() { return m_lower.Inject(Control(boxTunnel, 0, ns, nr)); }

void Peer::StartOver() {
    // Datagrams skipped here never reach Seen(), while those read earlier remain in it.
    m_read = m_lower.WrittenCount();
    boxTunnel = 0;
    boxCall = 0;
    ns = 0;
    nr = 0;
}

}  // namespace l2tptest
