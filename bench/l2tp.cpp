/*
 * Measures the L2TP box alone and under a full PPP link. One benchmark parses a stored control
 * message; two send data through a tunnel and call that are put straight into the established
 * state, with a Wire below and a Top above; the last runs PPP between two ends from a test helper.
 * Downward, a write enters at Top and reaches Wire with a header in front. Upward, Wire announces
 * a message and Top pulls the payload. The data benchmarks compare the bytes at the far end with
 * what was sent and report a mismatch as an error.
 */
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "OxaBoxDARE/DAREFrame.h"
#include "OxaBoxL2TP/L2TPFramingMgr.h"
#include "OxaBoxL2TP/oxaBoxL2TP.h"
#include "oxaBox.h"
#include "oxaConduit.h"
#include "platform/debug/debug_key.h"
#include "tests/engine/Source/OxaBoxL2TP/l2tpCable.h"

// The L2TP box's costs per message: reading a control message (header and AVPs), and data
// messages through an established call in both directions (header added, header stripped).
namespace {

constexpr std::uint32_t kFrameBytes = 1500;

// xl2tpd's SCCRQ with challenge, as captured (fuzz/corpus/l2tp_messages/xl2tpd-01-SCCRQ).
const std::uint8_t kSccrq[] = {
    0xc8, 0x02, 0x00, 0x7b, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x08, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x01, 0x80, 0x08, 0x00, 0x00, 0x00, 0x02, 0x01, 0x00, 0x80, 0x0a, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00,
    0x00, 0x03, 0x80, 0x0a, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x06,
    0x06, 0x90, 0x80, 0x0a, 0x00, 0x00, 0x00, 0x07, 0x78, 0x6c, 0x61, 0x63, 0x00, 0x13, 0x00, 0x00, 0x00, 0x08,
    0x78, 0x65, 0x6c, 0x65, 0x72, 0x61, 0x6e, 0x63, 0x65, 0x2e, 0x63, 0x6f, 0x6d, 0x80, 0x08, 0x00, 0x00, 0x00,
    0x09, 0x4f, 0x47, 0x80, 0x08, 0x00, 0x00, 0x00, 0x0a, 0x00, 0x04, 0x80, 0x16, 0x00, 0x00, 0x00, 0x0b, 0x02,
    0x82, 0xf3, 0xa4, 0xc1, 0x1d, 0x2d, 0x9d, 0x47, 0x1e, 0x03, 0x8e, 0x70, 0xd3, 0x0e, 0xf1,
};

class Wire : public OXABox {
public:
    Wire() : OXABox(0x0420FC00u, nullptr) {}
    OXAResult Open() override {
        SetState(OXAObjectState_Open, false);
        return OXAResult_NoError;
    }
    OXAResult Close() override {
        SetState(OXAObjectState_Closed, false);
        return OXAResult_NoError;
    }
    // Keeps only the pointer, so the message must outlive the read that the notification sets off.
    // ReadPtr then clears it, and a second read finds nothing.
    OXAResult Inject(const void* data, std::uint32_t length) {
        m_pending = data;
        m_length = length;
        return Notify(0, OXAResult_IncomingDataAvailable, length, true);
    }
    OXAResult ReadPtr(void*& data, std::uint32_t& length) override {
        if (!m_pending) return OXAResult_NoObjectsAvailable;
        data = const_cast<void*>(m_pending);
        length = m_length;
        m_pending = nullptr;
        return OXAResult_NoError;
    }
    OXAResult Write(const void* buffer, std::uint32_t length) override {
        benchmark::DoNotOptimize(buffer);
        bytes += length;
        return OXAResult_NoError;
    }
    std::uint64_t bytes = 0;

private:
    const void* m_pending = nullptr;
    std::uint32_t m_length = 0;
};

class Top : public OXABox {
public:
    Top() : OXABox(0x0420FD00u, nullptr) {}
    OXAResult Open() override {
        SetState(OXAObjectState_Open, false);
        return OXAResult_NoError;
    }
    OXAResult Close() override {
        SetState(OXAObjectState_Closed, false);
        return OXAResult_NoError;
    }
    OXAResult Write(const void* buffer, std::uint32_t length) override {
        return GetConduit()->WriteNext(this, buffer, length);
    }
    // Pulls the payload from the box below, which has taken the header off by then; the byte count
    // therefore holds payload only.
    OXAResult Notification(OXAConduit* conduit, OXABox*, std::uint32_t, OXAResult result, OxaInt) override {
        if (result != OXAResult_IncomingDataAvailable) return OXAResult_NoError;
        void* data = nullptr;
        std::uint32_t length = 0;
        if (conduit->NextBox(this)->ReadPtr(data, length) == OXAResult_NoError) bytes += length;
        return OXAResult_StopNotification;
    }
    std::uint64_t bytes = 0;
};

// The null name ends the table. The value 0 could not do so, since ESTABLISHED has it here.
const OXANameEntry kStates[] = {{0, "ESTABLISHED"}, {1, "IDLE"}, {0, nullptr}};
const OXANameEntry kNone[] = {{0, nullptr}};
// Nothing but a row of -1, so these phases bring no transitions of their own; Established sets the
// states by hand instead.
const DAREFsaRow kRows[] = {{-1, -1, -1, -1}};

// An L2TP box without a protocol exchange: it counts as open once its tunnel manager is
// initialized, and waits for no peer.
class Box : public OXABoxL2TP {
public:
    Box() : OXABoxL2TP(nullptr) {}
    void OnProtocolOpen() override {
        // If Initialize fails, the state is not set to Open here.
        if (GetTunnelMgr().Initialize(this)) SetObjectState(OXAObjectState_Open);
    }
    void OnProtocolClose() override {
        GetTunnelMgr().Terminate();
        SetObjectState(OXAObjectState_Closed);
    }
    // Gives the state machine its phases, closed by an entry with phase -1. The array is new on
    // each call and not kept here, so only the caller can free it; the names and tables it points
    // to are static.
    DAREPhaseEntry* GetProtocolPhaseArray(DAREStateMachine*) override {
        auto* phases = new DAREPhaseEntry[3];
        phases[0] = {L2TPPhase_CONTROL, "CONTROL", kStates, kNone, kNone, kRows, -1};
        phases[1] = {L2TPPhase_LAC_INCOMING_CALL, "LAC_INCOMING_CALL", kStates, kNone, kNone, kRows, -1};
        phases[2] = {-1, nullptr, nullptr, nullptr, nullptr, nullptr, -1};
        return phases;
    }
};

// wire, an L2TP box with an established tunnel and call, top.
struct Established {
    // Brings tunnel and call up without a handshake, and the order matters. The conduit is opened
    // first because that initializes the tunnel manager, which is then asked for the pending
    // tunnel, and the tunnel for its pending call. Each gets its peer ID before it is promoted,
    // and both are set to ESTABLISHED last.
    Established() {
        conduit.AddBox(wire);
        conduit.AddBox(box);
        conduit.AddBox(top);
        conduit.Open();
        tunnel = box->GetTunnelMgr().GetPendingTunnel();
        call = tunnel->GetCallMgr().GetPendingCall();
        // This ID and the call's 0x2222 take the place of those a peer would have assigned.
        tunnel->SetPeerID(0x1111);
        box->GetTunnelMgr().PromotePendingSession();
        call->SetPeerID(0x2222);
        tunnel->GetCallMgr().PromotePendingSession();
        tunnel->GetStateMachine().SetCurrentState(L2TPState_ESTABLISHED);
        call->GetStateMachine().SetCurrentState(L2TPState_ESTABLISHED);
    }
    // Closes while all members still exist. The tunnel and call pointers are declared after the
    // conduit, so they are released before it.
    ~Established() { conduit.Close(); }
    OXAConduit conduit{nullptr};
    Wire* wire = new Wire;
    Box* box = new Box;
    Top* top = new Top;
    L2TPTunnelMgr::TunnelPtr tunnel;
    L2TPCallMgr::CallPtr call;
};

void BM_L2TPReadControlMessage(benchmark::State& state) {
    pf::SetDebugKeyForTest(0);
    DAREFrame frame;
    frame.AttachData(kSccrq, sizeof kSccrq);
    for (auto _ : state) {
        // A new manager for each round makes the header check and the AVP reading start afresh on
        // the same attached bytes. The two getters follow ReadAVPs because they ask for what it
        // has found.
        L2TPFramingMgr m(&frame);
        benchmark::DoNotOptimize(m.IsHeaderValid());
        benchmark::DoNotOptimize(m.ReadAVPs());
        benchmark::DoNotOptimize(m.GetMessageType());
        benchmark::DoNotOptimize(m.GetAVPWord(L2TPAttr_AssignedTunnelID, 0));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_L2TPReadControlMessage);

void BM_L2TPDataDown(benchmark::State& state) {
    pf::SetDebugKeyForTest(0);
    Established s;
    std::vector<std::uint8_t> frame(kFrameBytes, 0x5A);
    for (auto _ : state) s.conduit.Write(frame.data(), kFrameBytes);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFrameBytes);
    // Each 1500-byte frame must arrive at the wire as 1508 bytes, so 10 iterations have to give
    // 15080. The results of the writes are not looked at in the loop; a refused one shows up here.
    if (s.wire->bytes != std::uint64_t(state.iterations()) * (kFrameBytes + 8)) state.SkipWithError("data lost");
}
BENCHMARK(BM_L2TPDataDown);

void BM_L2TPDataUp(benchmark::State& state) {
    pf::SetDebugKeyForTest(0);
    Established s;
    std::vector<std::uint8_t> message(kFrameBytes + 8, 0x5A);
    // The message plays one sent by the peer, so it carries the IDs this side has given out, not
    // the 0x1111 and 0x2222 used for sending.
    const std::uint16_t tunnel = s.tunnel->GetLocalID();
    const std::uint16_t call = s.call->GetLocalID();
    // An L2TP version 2 data header with the length bit set and no sequence or offset fields:
    // flags, length, tunnel ID and call ID, two bytes each, high byte first. The length includes
    // the header: 1508 is 0x05E4, written as 0x05, 0xE4.
    const std::uint8_t header[8] = {0x40, 0x02, static_cast<std::uint8_t>((kFrameBytes + 8) >> 8),
                                    static_cast<std::uint8_t>(kFrameBytes + 8), static_cast<std::uint8_t>(tunnel >> 8),
                                    static_cast<std::uint8_t>(tunnel), static_cast<std::uint8_t>(call >> 8),
                                    static_cast<std::uint8_t>(call)};
    std::memcpy(message.data(), header, sizeof header);
    for (auto _ : state) s.wire->Inject(message.data(), static_cast<std::uint32_t>(message.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFrameBytes);
    // Only the 1500 payload bytes count here. Checked straight after the loop, this relies on
    // Inject returning once the message has reached Top.
    if (s.top->bytes != std::uint64_t(state.iterations()) * kFrameBytes) state.SkipWithError("data lost");
}
BENCHMARK(BM_L2TPDataUp);

}  // namespace

// PPP over L2TP, this engine at both ends: a LAC with a PPP client, an LNS with a PPP server,
// over an in-process cable whose ends hand datagrams up on threads of their own. One iteration
// is 10^4 IP packets of 1400 bytes from the client's side, counted as they reach the top of the
// LNS; the rate is reported as frames per second. The same through xl2tpd and pppd is measured
// in the lab (tests/lab/l2tp).
namespace {

constexpr std::uint32_t kPppFrames = 10000;

void BM_L2TPPppLacToLns(benchmark::State& state) {
    pf::SetDebugKeyForTest(0);
    l2tptest::PppOverL2tp link;
    if (!link.Open()) {
        state.SkipWithError("LCP and IPCP did not come up");
        return;
    }
    // The packets are built before the loop, so that making 14 MB of test data is not timed.
    std::vector<std::vector<std::uint8_t>> packets;
    packets.reserve(kPppFrames);
    for (std::uint32_t i = 0; i < kPppFrames; ++i) packets.push_back(l2tptest::PacketSink::Packet(i, 1400));
    std::uint64_t sent = 0;
    for (auto _ : state) {
        for (const auto& packet : packets)
            if (link.lacTop->Write(packet.data(), static_cast<std::uint32_t>(packet.size())) != OXAResult_NoError) {
                state.SkipWithError("write refused");
                return;
            }
        sent += kPppFrames;
        // The total runs on across iterations, because the count at the LNS does too: the third
        // iteration waits for 30000 packets. Waiting inside the loop makes the time include
        // delivery, and the 60-second limit turns a lost packet into an error instead of a hang.
        if (!link.lnsTop->WaitFor(sent, std::chrono::seconds(60))) {
            state.SkipWithError("frames lost");
            return;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(sent));
    state.SetBytesProcessed(static_cast<std::int64_t>(sent) * 1400);
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
}
// Real time, because the cable's threads do part of the work and their CPU time is not this
// thread's.
BENCHMARK(BM_L2TPPppLacToLns)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
