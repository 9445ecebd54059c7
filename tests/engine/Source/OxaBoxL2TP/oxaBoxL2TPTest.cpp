// The receive and send paths of the L2TP box, the tunnel manager's timers and retransmission,
// against a scripted box below that records every datagram and plays the peer. The tunnel and
// the call are set up by hand (the control messages that set them up are not part of these
// tests), so that every case starts from a known Ns, Nr and window.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "OxaBoxL2TP/oxaBoxL2TP.h"
#include "l2tpTestSupport.h"
#include "oxaNames.h"
#include "tests/support/burst_clock.h"
#include "tests/support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using l2tptest::Avp;
using l2tptest::Bytes;
using l2tptest::Control;
using l2tptest::Data;
using l2tptest::Hello;
using l2tptest::Occurrences;
using l2tptest::Parsed;
using l2tptest::ScriptedLowerBox;
using l2tptest::Stack;
using l2tptest::TestL2TPBox;
using l2tptest::Word;
using l2tptest::Zlb;
using mivtest::DebugKey;
using mivtest::LogCapture;
using Datagrams = std::vector<ScriptedLowerBox::Datagram>;

std::size_t CountOf(const Datagrams& all, int messageType) {
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const ScriptedLowerBox::Datagram& d) {
        const Parsed p = l2tptest::Parse(d.bytes);
        return p.ok && p.control && p.messageType == messageType;
    }));
}

std::vector<Parsed> OfType(Stack& s, int messageType) {
    std::vector<Parsed> out;
    for (const Parsed& p : s.Sent())
        if (p.ok && p.control && p.messageType == messageType) out.push_back(p);
    return out;
}

std::size_t SendQueueSize(L2TPTunnelItem& tunnel) {
    OXAMutexLock lock(tunnel.GetWaitQueueLock());
    return tunnel.GetSendWaitQueue().GetCount();
}

std::size_t ReceiveQueueSize(L2TPTunnelItem& tunnel) {
    OXAMutexLock lock(tunnel.GetWaitQueueLock());
    return tunnel.GetReceiveWaitQueue().GetCount();
}

class L2TPBoxTest : public ::testing::Test {
protected:
    void TearDown() override { L2TPTunnelMgr::SetTimeScaleForTest(1); }
};

TEST_F(L2TPBoxTest, TheBoxIsTheL2TPBoxAndItsObjectsLogUnderIt) {
    TestL2TPBox box;
    EXPECT_EQ(box.GetType(), 0x05100900u);
    EXPECT_STREQ(box.GetClassName(), "OXABoxL2TP");
    EXPECT_EQ(box.GetDiagKind(), 13u);
    box.SetNetworkServer(true);
    EXPECT_EQ(box.GetDiagKind(), 14u);
    EXPECT_EQ(OXABoxL2TP::RetransmitDelay(0), 10000u);
    EXPECT_EQ(OXABoxL2TP::RetransmitDelay(1), 2000u);
    EXPECT_EQ(OXABoxL2TP::RetransmitDelay(2), 3000u);
    EXPECT_EQ(OXABoxL2TP::RetransmitDelay(3), 5000u);
    EXPECT_EQ(OXABoxL2TP::RetransmitDelay(4), 8000u);
    EXPECT_EQ(OXABoxL2TP::RetransmitDelay(9), 8000u);
}

TEST_F(L2TPBoxTest, TheReceiveWindowCountsModulo16Bits) {
    using W = OXABoxL2TP::Window;
    struct Case {
        std::uint16_t ns, sr;
        std::uint32_t size;
        W expected;
    };
    const Case cases[] = {
        {5, 5, 10, W::Within},      {14, 5, 10, W::Within},    {15, 5, 10, W::Beyond},   {4, 5, 10, W::Before},
        {65535, 65534, 10, W::Within}, {3, 65534, 10, W::Within}, {8, 65534, 10, W::Beyond}, {65533, 0, 10, W::Before},
        {5, 5, 0, W::Beyond},       {40000, 5, 70000, W::Before}, {30000, 5, 70000, W::Within},
    };
    for (const Case& c : cases) EXPECT_EQ(OXABoxL2TP::IsInReceiveWindow(c.ns, c.sr, c.size), c.expected) << c.ns << " " << c.sr;
}

TEST_F(L2TPBoxTest, IsSessionOpenGivesTheReasonWhenDataMayNotFlow) {
    Stack s;
    L2TPTunnelMgr& tunnels = s.box->GetTunnelMgr();
    EXPECT_FALSE(tunnels.IsSessionOpen(nullptr, 0));
    EXPECT_EQ(tunnels.GetResult(), OXAResult_ObjectNotOpen);  // the box is not open yet
    ASSERT_TRUE(s.Open(false));
    struct Case {
        const char* what;
        std::int32_t tunnelState;
        std::int32_t callState;
        bool withTunnel;
        std::uint16_t call;
        OXAResult expected;
    };
    const Case cases[] = {
        {"no tunnel", L2TPState_ESTABLISHED, L2TPState_ESTABLISHED, false, 0, OXAResult_L2TPBadTunnelID},
        {"no such call", L2TPState_ESTABLISHED, L2TPState_ESTABLISHED, true, 0x7777, OXAResult_L2TPBadSessionID},
        {"tunnel IDLE", L2TPState_IDLE, L2TPState_ESTABLISHED, true, 0, OXAResult_L2TPTunnelNotOpen},
        {"call waits for ICCN", L2TPState_ESTABLISHED, L2TPState_WAIT_CONNECT, true, 0, OXAResult_L2TPSessionNotOpen},
        {"both established", L2TPState_ESTABLISHED, L2TPState_ESTABLISHED, true, 0, OXAResult_NoError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        s.tunnel->GetStateMachine().SetCurrentState(c.tunnelState);
        s.call->GetStateMachine().SetCurrentState(c.callState);
        const std::uint16_t call = c.call == 0x7777 && s.call->GetLocalID() == 0x7777 ? 0x7778 : c.call;
        EXPECT_EQ(tunnels.IsSessionOpen(c.withTunnel ? s.tunnel.get() : nullptr, call), c.expected == OXAResult_NoError);
        EXPECT_EQ(tunnels.GetResult(), c.expected);
    }
}

TEST_F(L2TPBoxTest, TimerStartsFollowTheBoxState) {
    DebugKey key(true);
    Stack s;
    ASSERT_TRUE(s.Open());
    L2TPTunnelMgr& tunnels = s.box->GetTunnelMgr();
    {
        LogCapture capture;
        tunnels.StartHelloTimer(true, s.Tunnel(), 0);
        EXPECT_NE(capture.Stdout().find("StartHelloTimer(): Hello timer set to 0, not starting"), std::string::npos);
    }
    EXPECT_FALSE(tunnels.GetHelloTimer().IsArmed());
    tunnels.StartHelloTimer(true, s.Tunnel(), 60000);
    EXPECT_TRUE(tunnels.GetHelloTimer().IsArmed());
    tunnels.StartHelloTimer(false, s.Tunnel(), 0);  // a stop works whatever the period
    EXPECT_EQ(tunnels.GetHelloTimer().GetContext(), nullptr);

    // A restart replaces the context: the expiry acts on the last start's IDs.
    tunnels.StartZLBAckTimer(true, s.Tunnel(), 1);
    tunnels.StartZLBAckTimer(true, s.Tunnel(), 2);
    const auto* context = static_cast<const L2TPTimerContext*>(tunnels.GetZLBAckTimer().GetContext());
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->kind, 0u);
    EXPECT_EQ(context->tunnelID, s.Tunnel());
    EXPECT_EQ(context->callID, 2);
    tunnels.StartZLBAckTimer(false, 0, 0);

    s.box->SetObjectState(OXAObjectState_Closing);
    {
        LogCapture capture;
        tunnels.StartZLBAckTimer(true, s.Tunnel(), 0);
        EXPECT_NE(capture.Stdout().find("ZLBAck timer  =>  Not restarting timer since box is Closing or Closed"),
                  std::string::npos);
    }
    EXPECT_FALSE(tunnels.GetZLBAckTimer().IsArmed());
    s.box->SetObjectState(OXAObjectState_Open);
}

TEST_F(L2TPBoxTest, AnUnansweredMessageIsSentSixTimesThenTheTunnelCloses) {
    L2TPTunnelMgr::SetTimeScaleForTest(100);  // 20, 30, 50, 80, 80, 80 ms
    DebugKey key(true);
    Stack s;
    ASSERT_TRUE(s.Open());
    LogCapture capture;
    ASSERT_EQ(s.box->SendHello(s.Tunnel()), OXAResult_NoError);
    ASSERT_TRUE(s.box->WaitForActions(1));  // Tunnel Close
    const std::string out = capture.Stdout();

    const Datagrams sent = s.lower->Written();
    ASSERT_EQ(sent.size(), 6u);  // nothing more after the give-up
    for (const auto& d : sent) {
        const Parsed p = l2tptest::Parse(d.bytes);
        ASSERT_TRUE(p.ok) << p.why;
        EXPECT_EQ(p.messageType, L2TPMsg_Hello);
        EXPECT_EQ(p.ns, 0);
        EXPECT_EQ(p.tunnel, Stack::kPeerTunnel);
    }
    // Timers never end early: each gap is at least its delay.
    const std::chrono::milliseconds delays[] = {20ms, 30ms, 50ms, 80ms, 80ms};
    for (std::size_t i = 1; i < sent.size(); ++i)
        EXPECT_GE(sent[i].at - sent[i - 1].at, delays[i - 1] - 2ms) << "gap " << i;
    // The schedule in the box's own terms: 2, 3, 5, 8, 8 and 8 s, give-up 34 s after the first.
    std::vector<std::string> started;
    const std::string mark = "Retransmit timer  =>  Started for ";
    for (std::size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1))
        started.push_back(out.substr(at + mark.size(), out.find(' ', at + mark.size()) - at - mark.size()));
    EXPECT_EQ(started, (std::vector<std::string>{"2000", "3000", "5000", "8000", "8000", "8000"}));
    char closing[160];
    std::snprintf(closing, sizeof closing,
                  "Closing Tunnel ID 0x%.4X because the peer has not responded after 5 retransmits", s.Tunnel());
    EXPECT_NE(out.find(closing), std::string::npos) << out;

    const auto actions = s.box->Actions();
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].phase, L2TPPhase_CONTROL);
    EXPECT_EQ(actions[0].value, static_cast<std::uint32_t>(s.Tunnel()) << 16);
    EXPECT_EQ(s.box->GetLastResult(), OXAResult_L2TPNoPeerResponse);
    EXPECT_TRUE(s.box->GetState() & OXAObjectState_Broken);
    EXPECT_FALSE(s.box->GetTunnelMgr().GetRetransmitTimer().IsArmed());
    EXPECT_EQ(SendQueueSize(*s.tunnel), 1u);  // kept, not resent
}

TEST_F(L2TPBoxTest, TheFirstRetransmissionComesTwoSecondsAfterTheSending) {
    Stack s;
    ASSERT_TRUE(s.Open());
    ASSERT_EQ(s.box->SendHello(s.Tunnel()), OXAResult_NoError);
    ASSERT_TRUE(s.lower->WaitForCount(2));
    const Datagrams sent = s.lower->Written();
    EXPECT_GE(sent[1].at - sent[0].at, 1998ms);
}

TEST_F(L2TPBoxTest, ARetransmissionCarriesTheCurrentNr) {
    Stack s;
    s.box->SetSendZLBTimer(100000);  // no ZLB in between
    ASSERT_TRUE(s.Open());
    ASSERT_EQ(s.box->SendHello(s.Tunnel()), OXAResult_NoError);
    // The peer's own messages (not acknowledging ours) move Nr on, long before the first
    // retransmission 2 s later.
    ASSERT_EQ(s.lower->Inject(Hello(s.Tunnel(), 0, 0)), OXAResult_StopNotification);
    ASSERT_EQ(s.lower->Inject(Hello(s.Tunnel(), 1, 0)), OXAResult_StopNotification);
    ASSERT_TRUE(s.lower->WaitForCount(2));
    const std::vector<Parsed> hellos = OfType(s, L2TPMsg_Hello);
    ASSERT_GE(hellos.size(), 2u);
    EXPECT_EQ(hellos[0].nr, 0);
    EXPECT_EQ(hellos[1].ns, 0);  // the same message
    EXPECT_EQ(hellos[1].nr, 2);
}

TEST_F(L2TPBoxTest, MessagesOutOfOrderAreQueuedThenProcessedInOrder) {
    DebugKey key(true);
    Stack s;
    s.box->SetSendZLBTimer(20);
    s.box->SetProperty(OXAProperty_DAREEnableFrameDiags, static_cast<OxaInt>(1));
    ASSERT_TRUE(s.Open());
    LogCapture capture;
    ASSERT_EQ(s.lower->Inject(Hello(s.Tunnel(), 2, 0)), OXAResult_StopNotification);
    ASSERT_EQ(s.lower->Inject(Hello(s.Tunnel(), 1, 0)), OXAResult_StopNotification);
    EXPECT_EQ(s.tunnel->GetNr(), 0);
    EXPECT_EQ(ReceiveQueueSize(*s.tunnel), 2u);
    EXPECT_FALSE(s.box->GetTunnelMgr().GetZLBAckTimer().IsArmed());  // nothing to acknowledge yet
    ASSERT_EQ(s.lower->Inject(Hello(s.Tunnel(), 0, 0)), OXAResult_StopNotification);
    EXPECT_EQ(s.tunnel->GetNr(), 3);
    EXPECT_EQ(ReceiveQueueSize(*s.tunnel), 0u);
    const std::string out = capture.Stdout();
    std::vector<int> order;
    const std::string mark = "Control packet: Hello  =>  seq-num:";
    for (std::size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1))
        order.push_back(std::stoi(out.substr(at + mark.size())));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(Occurrences(out, "This is the next expected frame (Ns = 0), processing now"), 1u);
    EXPECT_EQ(Occurrences(out, "RX wait queue is empty, starting ZLB Ack timer"), 1u);

    // One acknowledgement of all three.
    ASSERT_TRUE(s.lower->WaitForCount(1));
    const std::vector<Parsed> zlbs = OfType(s, L2TPMsg_ZLB);
    ASSERT_EQ(zlbs.size(), 1u);
    EXPECT_EQ(zlbs[0].nr, 3);
    EXPECT_EQ(zlbs[0].ns, 0);  // a ZLB takes no number
    EXPECT_EQ(s.tunnel->GetNs(), 0);
}

TEST_F(L2TPBoxTest, TheWindowDecidesWhatIsKeptAcknowledgedOrDropped) {
    Stack s;
    s.box->SetSendZLBTimer(100000);  // the timer is looked at, not waited for
    ASSERT_TRUE(s.Open());
    s.tunnel->SetNr(100);
    L2TPTunnelMgr& tunnels = s.box->GetTunnelMgr();

    // Ns = Sr + window: beyond, dropped, no acknowledgement.
    ASSERT_EQ(s.lower->Inject(Hello(s.Tunnel(), 110, 0)), OXAResult_StopNotification);
    EXPECT_EQ(s.box->GetResult(), OXAResult_L2TPPacketNotInRxWindow);
    EXPECT_FALSE(tunnels.GetZLBAckTimer().IsArmed());
    EXPECT_EQ(ReceiveQueueSize(*s.tunnel), 0u);

    // The last one of the window is kept; a second copy of it is a duplicate.
    ASSERT_EQ(s.lower->Inject(Hello(s.Tunnel(), 109, 0)), OXAResult_StopNotification);
    EXPECT_EQ(s.box->GetResult(), OXAResult_L2TPControlPacketDone);
    EXPECT_EQ(ReceiveQueueSize(*s.tunnel), 1u);
    ASSERT_EQ(s.lower->Inject(Hello(s.Tunnel(), 109, 0)), OXAResult_StopNotification);
    EXPECT_EQ(s.box->GetResult(), OXAResult_L2TPDuplicatePacket);
    EXPECT_EQ(ReceiveQueueSize(*s.tunnel), 1u);

    // Ns = Sr - 1: before the window, acknowledged again.
    ASSERT_EQ(s.lower->Inject(Hello(s.Tunnel(), 99, 0)), OXAResult_StopNotification);
    EXPECT_EQ(s.box->GetResult(), OXAResult_L2TPControlPacketDone);
    EXPECT_TRUE(tunnels.GetZLBAckTimer().IsArmed());
    EXPECT_EQ(s.tunnel->GetNr(), 100);
    EXPECT_EQ(s.lower->WrittenCount(), 0u);
}

TEST_F(L2TPBoxTest, AZLBAcknowledgesWhatItsNrPassesAndIsNotCounted) {
    Stack s;
    ASSERT_TRUE(s.Open());
    s.tunnel->SetPeerRXWindowSize(8);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(s.box->SendHello(s.Tunnel()), OXAResult_NoError);
    EXPECT_EQ(SendQueueSize(*s.tunnel), 3u);
    EXPECT_TRUE(s.box->GetTunnelMgr().GetRetransmitTimer().IsArmed());
    ASSERT_EQ(s.lower->Inject(Zlb(s.Tunnel(), 0, 2)), OXAResult_StopNotification);
    EXPECT_EQ(s.box->GetResult(), OXAResult_L2TPControlPacketDone);
    EXPECT_EQ(SendQueueSize(*s.tunnel), 1u);  // Ns 2 is not below 2
    EXPECT_EQ(s.tunnel->GetNr(), 0);
    ASSERT_EQ(s.lower->Inject(Zlb(s.Tunnel(), 0, 3)), OXAResult_StopNotification);
    EXPECT_EQ(SendQueueSize(*s.tunnel), 0u);
    EXPECT_FALSE(s.box->GetTunnelMgr().GetRetransmitTimer().IsArmed());
    // A ZLB beyond the window acknowledges nothing.
    ASSERT_EQ(s.box->SendHello(s.Tunnel()), OXAResult_NoError);
    ASSERT_EQ(s.lower->Inject(Zlb(s.Tunnel(), 20, 4)), OXAResult_StopNotification);
    EXPECT_EQ(s.box->GetResult(), OXAResult_L2TPPacketNotInRxWindow);
    EXPECT_EQ(SendQueueSize(*s.tunnel), 1u);
}

TEST_F(L2TPBoxTest, TheSendWindowOfThePeerLimitsWhatIsOutstanding) {
    Stack s;
    s.box->SetSendZLBTimer(100000);
    ASSERT_TRUE(s.Open());
    ASSERT_EQ(s.tunnel->GetPeerRXWindowSize(), 4);  // the peer sent none
    for (int i = 0; i < 6; ++i) ASSERT_EQ(s.box->SendHello(s.Tunnel()), OXAResult_NoError);
    EXPECT_EQ(s.lower->WrittenCount(), 4u);  // the fifth and sixth wait: four are outstanding
    EXPECT_EQ(SendQueueSize(*s.tunnel), 4u);
    // A message of the peer that acknowledges nothing changes nothing of that.
    ASSERT_EQ(s.lower->Inject(Hello(s.Tunnel(), 0, 0)), OXAResult_StopNotification);
    EXPECT_EQ(s.lower->WrittenCount(), 4u);
    // Each message stays until a received Nr passes its Ns; then those waiting go out in order.
    ASSERT_EQ(s.lower->Inject(Zlb(s.Tunnel(), 1, 1)), OXAResult_StopNotification);
    EXPECT_EQ(s.lower->WrittenCount(), 5u);
    ASSERT_EQ(s.lower->Inject(Hello(s.Tunnel(), 1, 3)), OXAResult_StopNotification);
    EXPECT_EQ(s.lower->WrittenCount(), 6u);
    EXPECT_EQ(SendQueueSize(*s.tunnel), 3u);
    const std::vector<Parsed> hellos = OfType(s, L2TPMsg_Hello);
    ASSERT_EQ(hellos.size(), 6u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(hellos[i].ns, i);  // no number is left out
    EXPECT_EQ(hellos[3].nr, 0);
    EXPECT_EQ(hellos[4].nr, 1);  // each acknowledges what is known when it goes
    EXPECT_TRUE(s.box->GetTunnelMgr().GetRetransmitTimer().IsArmed());
}

TEST_F(L2TPBoxTest, SequenceNumbersWrapAndTheTunnelLivesOn) {
    Stack s;
    s.box->SetSendZLBTimer(20);
    ASSERT_TRUE(s.Open());
    s.tunnel->SetNs(65534);
    s.tunnel->SetNr(65534);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(s.box->SendHello(s.Tunnel()), OXAResult_NoError);  // 65534, 65535, 0, 1
    EXPECT_EQ(SendQueueSize(*s.tunnel), 4u);
    // The peer's Nr of 2 acknowledges all four.
    ASSERT_EQ(s.lower->Inject(Hello(s.Tunnel(), 65534, 2)), OXAResult_StopNotification);
    EXPECT_EQ(SendQueueSize(*s.tunnel), 0u);
    EXPECT_FALSE(s.box->GetTunnelMgr().GetRetransmitTimer().IsArmed());
    // The peer's own numbers wrap too, out of order across the wrap.
    ASSERT_EQ(s.lower->Inject(Hello(s.Tunnel(), 0, 2)), OXAResult_StopNotification);
    EXPECT_EQ(ReceiveQueueSize(*s.tunnel), 1u);
    ASSERT_EQ(s.lower->Inject(Hello(s.Tunnel(), 65535, 2)), OXAResult_StopNotification);
    EXPECT_EQ(ReceiveQueueSize(*s.tunnel), 0u);
    ASSERT_EQ(s.lower->Inject(Hello(s.Tunnel(), 1, 2)), OXAResult_StopNotification);
    EXPECT_EQ(s.tunnel->GetNr(), 2);
    // The acknowledgement of them all (an earlier one may have gone out between).
    EXPECT_TRUE(s.lower->WaitUntil([](const Datagrams& all) {
        return std::any_of(all.begin(), all.end(), [](const ScriptedLowerBox::Datagram& d) {
            const Parsed p = l2tptest::Parse(d.bytes);
            return p.ok && p.messageType == L2TPMsg_ZLB && p.nr == 2;
        });
    }));
    const std::vector<Parsed> hellos = OfType(s, L2TPMsg_Hello);
    ASSERT_EQ(hellos.size(), 4u);  // none retransmitted
    EXPECT_EQ(hellos[1].ns, 65535);
    EXPECT_EQ(hellos[2].ns, 0);
    EXPECT_TRUE(s.box->Actions().empty());
    EXPECT_FALSE(s.box->GetState() & OXAObjectState_Broken);
}

TEST_F(L2TPBoxTest, AHelloIsAcknowledgedUnlessAControlMessageGoesOutFirst) {
    Stack s;
    s.box->SetSendZLBTimer(30);
    ASSERT_TRUE(s.Open());
    const auto before = std::chrono::steady_clock::now();
    ASSERT_EQ(s.lower->Inject(Hello(s.Tunnel(), 0, 0)), OXAResult_StopNotification);
    ASSERT_TRUE(s.lower->WaitForCount(1));
    const Datagrams first = s.lower->Written();
    const Parsed zlb = l2tptest::Parse(first[0].bytes);
    EXPECT_EQ(zlb.messageType, L2TPMsg_ZLB);
    EXPECT_EQ(zlb.nr, 1);
    EXPECT_GE(first[0].at - before, 28ms);

    // A message of ours carries the Nr: no ZLB is needed, the timer stops.
    s.box->SetSendZLBTimer(100000);  // it is looked at, not waited for
    ASSERT_EQ(s.lower->Inject(Hello(s.Tunnel(), 1, 0)), OXAResult_StopNotification);
    EXPECT_TRUE(s.box->GetTunnelMgr().GetZLBAckTimer().IsArmed());
    ASSERT_EQ(s.box->SendHello(s.Tunnel()), OXAResult_NoError);
    EXPECT_FALSE(s.box->GetTunnelMgr().GetZLBAckTimer().IsArmed());
    const std::vector<Parsed> hellos = OfType(s, L2TPMsg_Hello);
    ASSERT_EQ(hellos.size(), 1u);
    EXPECT_EQ(hellos[0].nr, 2);
    EXPECT_EQ(CountOf(s.lower->Written(), L2TPMsg_ZLB), 1u);
}

// Whatever comes while the peer is owed an acknowledgement (its message again, its next
// messages, a forged SCCRQ on tunnel 0), every 50 ms: the ZLB goes out once the first message
// it acknowledges has waited the ZLB delay, while they still come. A later start of the ZLB
// Ack timer never puts an acknowledgement off.
TEST_F(L2TPBoxTest, AnOwedAcknowledgementIsNeverPutOff) {
    constexpr auto kDelay = 300ms;
    struct Case {
        const char* what;
        std::function<Bytes(Stack&, std::uint16_t)> meanwhile;  // the n-th datagram after the Hello
    };
    const Case cases[] = {
        {"the same Hello again", [](Stack& s, std::uint16_t) { return Hello(s.Tunnel(), 0, 0); }},
        {"the peer's next Hellos", [](Stack& s, std::uint16_t n) { return Hello(s.Tunnel(), n, 0); }},
        {"a forged SCCRQ on tunnel 0", [](Stack&, std::uint16_t) { return l2tptest::ForgedSCCRQ(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Stack s;
        s.box->SetSendZLBTimer(static_cast<std::uint32_t>(kDelay.count()));
        ASSERT_TRUE(s.Open());
        const auto first = std::chrono::steady_clock::now();
        ASSERT_EQ(s.lower->Inject(Hello(s.Tunnel(), 0, 0)), OXAResult_StopNotification);
        const auto acked = [&](const Datagrams& all) { return l2tptest::FirstAck(all, Stack::kPeerTunnel, 0) != nullptr; };
        std::uint16_t n = 1;
        bool seen = false;
        // The stream goes on until the acknowledgement is out, 20 delays at most.
        while (!(seen = s.lower->WaitUntil(acked, 50ms)) && std::chrono::steady_clock::now() - first < 20 * kDelay)
            s.lower->Inject(c.meanwhile(s, n++));
        EXPECT_TRUE(seen) << "no acknowledgement while the stream went on";
        if (!seen) continue;
        const Datagrams all = s.lower->Written();
        EXPECT_GE(l2tptest::FirstAck(all, Stack::kPeerTunnel, 0)->at - first, kDelay - 2ms);  // it waited for a message to ride on
        EXPECT_EQ(s.tunnel->GetState(), L2TPState_ESTABLISHED);
        EXPECT_TRUE(s.box->Actions().empty());
    }
}

// Two tunnels: the acknowledgement owed to one goes to that tunnel's peer when it is due,
// whatever the other one hears meanwhile or sends (a message of ours on the other tunnel
// carries that tunnel's Nr only); each is acknowledged with its own numbers.
TEST_F(L2TPBoxTest, EachTunnelGetsItsOwnAcknowledgement) {
    constexpr std::uint16_t kOtherPeer = 0x3131;
    struct Case {
        const char* what;
        bool otherHears;  // the other tunnel receives a Hello (else we send one on it)
    };
    for (const Case c : {Case{"the other tunnel hears a Hello", true}, Case{"we send a Hello on the other", false}}) {
        SCOPED_TRACE(c.what);
        Stack s;
        s.box->SetSendZLBTimer(100);
        ASSERT_TRUE(s.Open());
        L2TPTunnelMgr& tunnels = s.box->GetTunnelMgr();
        ASSERT_TRUE(tunnels.CreatePendingTunnel());
        const L2TPTunnelMgr::TunnelPtr other = tunnels.GetPendingTunnel();
        other->SetPeerID(kOtherPeer);
        ASSERT_TRUE(tunnels.PromotePendingSession());
        other->SetConnected(true);
        other->GetStateMachine().SetCurrentState(L2TPState_ESTABLISHED);
        other->SetNr(40);

        const auto first = std::chrono::steady_clock::now();
        ASSERT_EQ(s.lower->Inject(Hello(s.Tunnel(), 0, 0)), OXAResult_StopNotification);
        if (c.otherHears)
            ASSERT_EQ(s.lower->Inject(Hello(other->GetLocalID(), 40, 0)), OXAResult_StopNotification);
        else
            ASSERT_EQ(s.box->SendHello(other->GetLocalID()), OXAResult_NoError);
        const bool acked =
            s.lower->WaitUntil([](const Datagrams& all) { return l2tptest::FirstAck(all, Stack::kPeerTunnel, 0) != nullptr; });
        EXPECT_TRUE(acked) << "the first tunnel's peer is not acknowledged";
        if (!acked) continue;
        const Datagrams all = s.lower->Written();
        const auto* ack = l2tptest::FirstAck(all, Stack::kPeerTunnel, 0);
        EXPECT_GE(ack->at - first, 98ms);
        EXPECT_EQ(l2tptest::Parse(ack->bytes).nr, 1);
        if (c.otherHears) {
            ASSERT_TRUE(s.lower->WaitUntil([](const Datagrams& now) { return l2tptest::FirstAck(now, kOtherPeer, 40) != nullptr; }))
                << "the other tunnel's peer is not acknowledged";
            EXPECT_EQ(l2tptest::Parse(l2tptest::FirstAck(s.lower->Written(), kOtherPeer, 40)->bytes).nr, 41);
        }
    }
}

TEST_F(L2TPBoxTest, TheHelloTimerRunsFromTheLastReceivedFrame) {
    {
        Stack s;
        s.box->SetSendZLBTimer(100000);
        ASSERT_TRUE(s.Open());
        ASSERT_EQ(s.lower->Inject(Hello(s.Tunnel(), 0, 0)), OXAResult_StopNotification);
        EXPECT_FALSE(s.box->GetTunnelMgr().GetHelloTimer().IsArmed());  // L2TPHelloTimer 0: never
    }
    Stack s;
    s.box->SetSendZLBTimer(100000);
    s.box->SetHelloPeriod(40);
    ASSERT_TRUE(s.Open());
    const auto received = std::chrono::steady_clock::now();
    ASSERT_EQ(s.lower->Inject(Hello(s.Tunnel(), 0, 0)), OXAResult_StopNotification);
    ASSERT_TRUE(s.lower->WaitUntil([](const Datagrams& all) { return CountOf(all, L2TPMsg_Hello) >= 1; }));
    const Datagrams sent = s.lower->Written();
    EXPECT_GE(sent[0].at - received, 38ms);
    const Parsed hello = l2tptest::Parse(sent[0].bytes);
    EXPECT_EQ(hello.messageType, L2TPMsg_Hello);
    EXPECT_EQ(hello.nr, 1);
}

// The Hello tells whether the peer is still there: only a frame that the sequence check takes
// (the next message, one kept for later in the window, a ZLB in the window, data in its order)
// puts it off. What the check refuses, or only acknowledges again, may come from anyone who has
// guessed the tunnel's ID, and a stream of it would hide a peer that is gone. Each frame comes
// after what the case sends first, with the Hello timer stopped; Sr is 100, the window 10.
TEST_F(L2TPBoxTest, OnlyWhatTheSequenceCheckTakesPutsTheNextHelloOff) {
    const Bytes ppp = {0xFF, 0x03, 0xC0, 0x21, 0x01, 0x01, 0x00, 0x04};
    using Frames = std::vector<Bytes>;
    struct Case {
        const char* what;
        std::function<Frames(std::uint16_t tunnel, std::uint16_t call)> frames;  // the last one is looked at
        OXAResult result;  // of the last one
        bool takes;
    };
    const OXAResult outside = OXAResult_L2TPPacketNotInRxWindow;
    const OXAResult done = OXAResult_L2TPControlPacketDone;
    const Case cases[] = {
        {"a ZLB far outside the window", [](auto t, auto) { return Frames{Zlb(t, 0x4064, 0)}; }, outside, false},
        {"a ZLB just beyond the window", [](auto t, auto) { return Frames{Zlb(t, 110, 0)}; }, outside, false},
        {"a ZLB before the window", [](auto t, auto) { return Frames{Zlb(t, 99, 0)}; }, outside, false},
        {"a Hello beyond the window", [](auto t, auto) { return Frames{Hello(t, 110, 0)}; }, outside, false},
        {"a Hello far before the window, acknowledged again only", [](auto t, auto) { return Frames{Hello(t, 0xC064, 0)}; },
         done, false},
        {"a second copy of a Hello kept for later", [](auto t, auto) { return Frames{Hello(t, 102, 0), Hello(t, 102, 0)}; },
         OXAResult_L2TPDuplicatePacket, false},
        {"a Hello whose AVPs cannot be read",
         [](auto t, auto) { return Frames{Control(t, 0, 100, 0, {Avp(0, Word(6)), {0x80, 0x03}})}; },
         OXAResult_L2TPBadAVPLength, false},
        {"sequenced data older than the call expects",
         [&](auto t, auto c) { return Frames{Data(t, c, ppp, true, 6), Data(t, c, ppp, true, 5)}; }, outside, false},
        {"the next Hello", [](auto t, auto) { return Frames{Hello(t, 100, 0)}; }, done, true},
        {"a Hello kept for later in the window", [](auto t, auto) { return Frames{Hello(t, 109, 0)}; }, done, true},
        {"a ZLB in the window", [](auto t, auto) { return Frames{Zlb(t, 100, 0)}; }, done, true},
        {"data of the call", [&](auto t, auto c) { return Frames{Data(t, c, ppp)}; }, OXAResult_NoError, true},
        {"sequenced data in its order", [&](auto t, auto c) { return Frames{Data(t, c, ppp, true, 6), Data(t, c, ppp, true, 7)}; },
         OXAResult_NoError, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Stack s;
        s.box->SetSendZLBTimer(100000);  // the timers are looked at, not waited for
        s.box->SetHelloPeriod(60000);
        ASSERT_TRUE(s.Open());
        s.tunnel->SetNr(100);
        L2TPTunnelMgr& tunnels = s.box->GetTunnelMgr();
        const Frames frames = c.frames(s.Tunnel(), s.Call());
        for (std::size_t i = 0; i + 1 < frames.size(); ++i) ASSERT_EQ(s.lower->Inject(frames[i]), OXAResult_StopNotification);
        tunnels.StartHelloTimer(false, s.Tunnel(), 0);
        ASSERT_FALSE(tunnels.GetHelloTimer().IsArmed());
        ASSERT_EQ(s.lower->Inject(frames.back()), OXAResult_StopNotification);
        EXPECT_EQ(s.box->GetResult(), c.result) << OxaResultName(s.box->GetResult());
        EXPECT_EQ(tunnels.GetHelloTimer().IsArmed(), c.takes);
        EXPECT_FALSE(s.box->GetState() & OXAObjectState_Broken);
    }
}

TEST_F(L2TPBoxTest, FramesOfUnknownTunnelsAndCallsAreDroppedWithoutReply) {
    Stack s;
    ASSERT_TRUE(s.Open());
    const std::uint16_t other = static_cast<std::uint16_t>(s.Tunnel() ^ 0x5555);
    LogCapture capture;
    ASSERT_EQ(s.lower->Inject(Hello(other, 0, 0)), OXAResult_StopNotification);
    EXPECT_EQ(s.box->GetResult(), OXAResult_L2TPBadTunnelID);
    const std::uint16_t otherCall = static_cast<std::uint16_t>(s.Call() ^ 0x5555);
    ASSERT_EQ(s.lower->Inject(Data(s.Tunnel(), otherCall, {0xFF, 0x03, 0xC0, 0x21})), OXAResult_StopNotification);
    EXPECT_EQ(s.box->GetResult(), OXAResult_L2TPBadSessionID);
    // Session ID 0 names the tunnel, not its call: its data reaches no call.
    for (const bool sequenced : {false, true}) {
        ASSERT_EQ(s.lower->Inject(Data(s.Tunnel(), 0, {0xFF, 0x03, 0xC0, 0x21}, sequenced)), OXAResult_StopNotification);
        EXPECT_EQ(s.box->GetResult(), OXAResult_L2TPBadSessionID) << sequenced;
    }
    EXPECT_EQ(s.box->GetStrayFrames(OXABoxL2TP::kStrayCall), 3u);
    const std::string out = capture.Stdout();
    char line[200];
    std::snprintf(line, sizeof line, "Frame header contained invalid Tunnel ID of 0x%.4X, no such local ID exists", other);
    EXPECT_NE(out.find(line), std::string::npos) << out;
    std::snprintf(line, sizeof line, "Frame header contained invalid Call-Session ID of 0x%.4X", otherCall);
    EXPECT_NE(out.find(line), std::string::npos) << out;
    EXPECT_FALSE(s.box->GetTunnelMgr().GetZLBAckTimer().IsArmed());
    EXPECT_EQ(s.tunnel->GetNr(), 0);
    EXPECT_TRUE(s.upper->Received().empty());
}

// A forger's trickle, one frame every 9 s, never pauses the 10 s that end a burst: the log hears
// of its first frame, then once a minute of how many came and of the frame at hand, by the ID
// that tells one source from another (the frame at the minute is each time another one's, as a
// genuine frame among forged ones would be). A pause ends the burst as before. The bursts' clock
// is the test's: ten minutes pass in no time.
TEST_F(L2TPBoxTest, AStrayFrameEveryNineSecondsIsToldOnceAMinute) {
    struct Case {
        const char* what;
        std::function<Bytes(Stack&, std::uint16_t id)> frame;
        const char* kind;   // as the lines name it
        const char* named;  // what the frame names
        const char* first;  // the line of the first frame
    };
    const Bytes lcp = {0xFF, 0x03, 0xC0, 0x21};
    const Case cases[] = {
        {"frames for no tunnel", [](Stack&, std::uint16_t id) { return Hello(id, 0, 0); }, "frames for no tunnel", "Tunnel ID",
         "Frame header contained invalid Tunnel ID of 0x"},
        {"frames for no call", [&](Stack& s, std::uint16_t id) { return Data(s.Tunnel(), id, lcp); }, "frames for no call",
         "Call-Session ID", "Frame header contained invalid Call-Session ID of 0x"},
        {"SCCRQs for which no tunnel waits", [](Stack&, std::uint16_t id) { return l2tptest::ForgedSCCRQ(id); },
         "SCCRQs for which no tunnel waits", "Assigned Tunnel ID", "for which no tunnel waits, dropped"},
    };
    constexpr int kFrames = 67;  // 0 to 594 s
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mivtest::BurstClock clock(0xFFFF0000u);  // the tick count wraps on the way
        Stack s;
        ASSERT_TRUE(s.Open());
        // IDs that are none of the box's, each frame its own.
        std::uint16_t base = 0x4000;
        while ((s.Tunnel() & 0xFF00) == base || (s.Call() & 0xFF00) == base) base = static_cast<std::uint16_t>(base + 0x100);
        LogCapture capture;
        for (int i = 0; i < kFrames; ++i) {
            ASSERT_EQ(s.lower->Inject(c.frame(s, static_cast<std::uint16_t>(base + i))), OXAResult_StopNotification);
            clock.Advance(9000);
        }
        clock.Advance(20000);
        ASSERT_EQ(s.lower->Inject(c.frame(s, static_cast<std::uint16_t>(base + kFrames))), OXAResult_StopNotification);
        const std::string log = capture.Stdout();

        EXPECT_EQ(Occurrences(log, c.first), 2u) << log;  // the first of each burst
        EXPECT_EQ(Occurrences(log, "Discarding frame"), 2u) << log;
        // At 63, 126, ... 567 s: seven frames each time, and the frame at hand.
        EXPECT_EQ(Occurrences(log, std::string(" 7 ") + c.kind + " in the 63 s before this one, each dropped without reply"),
                  9u)
            << log;
        for (int i = 7; i < kFrames; i += 7) {
            char named[80];
            std::snprintf(named, sizeof named, "this one names %s 0x%.4X\n", c.named, static_cast<unsigned>(base + i));
            EXPECT_EQ(Occurrences(log, named), 1u) << named << "\n" << log;
        }
        // The last four, then the pause.
        EXPECT_EQ(Occurrences(log, std::string("The burst of ") + c.kind + " before this one held 4, each dropped without reply"),
                  1u)
            << log;
        EXPECT_EQ(Occurrences(log, "\n"), 2u + 9u + 3u) << log;
    }
}

TEST_F(L2TPBoxTest, DataGoesOutOnlyOnceTheCallIsEstablished) {
    Stack s;
    ASSERT_TRUE(s.Open(false));
    const Bytes ppp = {0xFF, 0x03, 0xC0, 0x21, 0x01, 0x01, 0x00, 0x04};
    auto write = [&] { return s.conduit.Write(ppp.data(), static_cast<std::uint32_t>(ppp.size())); };
    ASSERT_EQ(write(), OXAResult_NoError);
    EXPECT_EQ(s.box->GetResult(), OXAResult_L2TPBadTunnelID);  // the peer's tunnel ID is 0
    s.tunnel->SetPeerID(Stack::kPeerTunnel);
    ASSERT_EQ(write(), OXAResult_NoError);
    EXPECT_EQ(s.box->GetResult(), OXAResult_L2TPBadSessionID);
    s.call->SetPeerID(Stack::kPeerCall);
    s.tunnel->GetStateMachine().SetCurrentState(L2TPState_ESTABLISHED);
    s.call->GetStateMachine().SetCurrentState(L2TPState_WAIT_CONNECT);
    ASSERT_EQ(write(), OXAResult_NoError);
    EXPECT_EQ(s.box->GetResult(), OXAResult_L2TPSessionNotOpen);
    EXPECT_EQ(s.lower->WrittenCount(), 0u);

    s.call->GetStateMachine().SetCurrentState(L2TPState_ESTABLISHED);
    ASSERT_EQ(write(), OXAResult_NoError);
    ASSERT_EQ(s.lower->WrittenCount(), 1u);
    const Bytes expected = {0x40, 0x02, 0x00, 0x10, 0x11, 0x11, 0x22, 0x22, 0xFF, 0x03, 0xC0, 0x21, 0x01, 0x01, 0x00, 0x04};
    EXPECT_EQ(s.lower->Written()[0].bytes, expected);
}

TEST_F(L2TPBoxTest, SequencedDataCountsItsOwnNumbers) {
    Stack s;
    ASSERT_TRUE(s.Open());
    const Bytes ppp = {0xFF, 0x03, 0x00, 0x21, 0x45};
    s.call->SetDataSequencing(true);
    s.call->SetDataNr(7);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(s.conduit.Write(ppp.data(), static_cast<std::uint32_t>(ppp.size())), OXAResult_NoError);
    const std::vector<Parsed> sent = s.Sent();
    ASSERT_EQ(sent.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(sent[i].ok) << sent[i].why;
        EXPECT_FALSE(sent[i].control);
        EXPECT_TRUE(sent[i].sequenced);
        EXPECT_EQ(sent[i].ns, i);
        EXPECT_EQ(sent[i].nr, 7);
        EXPECT_EQ(s.lower->Written()[i].bytes.size(), 12u + ppp.size());
        EXPECT_EQ(sent[i].payload, ppp);
    }
    EXPECT_EQ(s.tunnel->GetNs(), 0);  // data numbers are the call's
    EXPECT_TRUE(s.box->GetTunnelMgr().GetRetransmitTimer().GetContext() == nullptr);  // data is never kept
}

TEST_F(L2TPBoxTest, ReceivedDataGoesUpWithoutItsHeader) {
    Stack s;
    s.box->SetSendZLBTimer(100000);
    ASSERT_TRUE(s.Open());
    const Bytes a = {0xFF, 0x03, 0xC0, 0x21, 0x01};
    const Bytes b = {0xFF, 0x03, 0x00, 0x21, 0x02};
    const Bytes c = {0xFF, 0x03, 0x00, 0x21, 0x03};
    ASSERT_EQ(s.lower->Inject(Data(s.Tunnel(), s.Call(), a)), OXAResult_StopNotification);
    EXPECT_FALSE(s.call->IsDataSequencing());
    // A message with S switches the call's sequencing on; one older than expected is dropped.
    ASSERT_EQ(s.lower->Inject(Data(s.Tunnel(), s.Call(), b, true, 5, 0)), OXAResult_StopNotification);
    EXPECT_TRUE(s.call->IsDataSequencing());
    EXPECT_EQ(s.call->GetDataNr(), 6);
    ASSERT_EQ(s.lower->Inject(Data(s.Tunnel(), s.Call(), c, true, 4, 0)), OXAResult_StopNotification);
    EXPECT_EQ(s.box->GetResult(), OXAResult_L2TPPacketNotInRxWindow);
    ASSERT_EQ(s.lower->Inject(Data(s.Tunnel(), s.Call(), c, true, 9, 0)), OXAResult_StopNotification);  // a gap is fine
    EXPECT_EQ(s.call->GetDataNr(), 10);
    EXPECT_EQ(s.upper->Received(), (std::vector<Bytes>{a, b, c}));
    // Sequenced data neither acknowledges control messages nor is acknowledged.
    EXPECT_EQ(s.tunnel->GetNr(), 0);
    EXPECT_FALSE(s.box->GetTunnelMgr().GetZLBAckTimer().IsArmed());

    // Data of a call that is not established is dropped.
    s.call->GetStateMachine().SetCurrentState(L2TPState_WAIT_CONNECT);
    LogCapture capture;
    ASSERT_EQ(s.lower->Inject(Data(s.Tunnel(), s.Call(), a)), OXAResult_StopNotification);
    EXPECT_NE(capture.Stdout().find("Data Packet  =>  Will discard because Tunnel/Session not open"), std::string::npos);
    EXPECT_EQ(s.upper->Received().size(), 3u);
}

TEST_F(L2TPBoxTest, TheSendWaitQueueIsWaitedForOnlyOnceTheTunnelIsConnected) {
    L2TPTunnelMgr::SetTimeScaleForTest(10);  // 40 polls of 5 ms
    Stack s;
    ASSERT_TRUE(s.Open());
    ASSERT_EQ(s.box->SendHello(s.Tunnel()), OXAResult_NoError);
    L2TPTunnelMgr& tunnels = s.box->GetTunnelMgr();
    s.tunnel->SetConnected(false);
    EXPECT_TRUE(tunnels.TxWaitQIsEmptyForTunnelAndCall(s.tunnel.get(), nullptr));  // whatever the queue holds
    s.tunnel->SetConnected(true);
    EXPECT_FALSE(tunnels.TxWaitQIsEmptyForTunnelAndCall(s.tunnel.get(), nullptr));
    EXPECT_TRUE(tunnels.TxWaitQIsEmptyForTunnelAndCall(s.tunnel.get(), s.call.get()));  // the Hello is the tunnel's

    LogCapture capture;
    const auto start = std::chrono::steady_clock::now();
    tunnels.WaitForTunnelSendWaitQToEmpty(s.tunnel.get(), nullptr);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 195ms);
    const std::string out = capture.Stdout();
    EXPECT_NE(out.find("WaitForTunnelSendWaitQToEmpty => Tunnel TX-Wait queue is NOT Empty (not all frames in the Wait Q were acked)"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Have waited 2 seconds for Tunnel => TX Wait Q to empty"), std::string::npos);
}

TEST_F(L2TPBoxTest, CloseAsksTheCallThenTheTunnelToClose) {
    Stack s;
    ASSERT_TRUE(s.Open());
    const std::uint16_t tunnel = s.Tunnel();
    const std::uint16_t call = s.Call();
    ASSERT_EQ(s.conduit.Close(), OXAResult_NoError);
    const auto actions = s.box->Actions();
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(actions[0].phase, L2TPPhase_LAC_INCOMING_CALL);
    EXPECT_EQ(actions[0].value, (static_cast<std::uint32_t>(tunnel) << 16) | call);
    EXPECT_EQ(actions[1].phase, L2TPPhase_CONTROL);
    EXPECT_EQ(actions[1].value, static_cast<std::uint32_t>(tunnel) << 16);
    EXPECT_EQ(s.box->GetTunnelMgr().FindTunnel(0), nullptr);
}

TEST_F(L2TPBoxTest, FrameDiagnosticsShowNoSecretAndNoFormat) {
    DebugKey key(true);
    Stack s;
    s.box->SetSendZLBTimer(100000);
    s.box->SetSecret("diag-secret");
    s.box->SetProperty(OXAProperty_DAREEnableFrameDiags, static_cast<OxaInt>(1));
    ASSERT_TRUE(s.Open());
    const Bytes challenge = {0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const Bytes vector(16, 0x22);
    const std::string secret = "diag-secret";
    L2TPAvPair group(nullptr, nullptr, 0);
    const Bytes groupID(18, 0x41);
    ASSERT_TRUE(group.CreateAVP(37, 0xC000, reinterpret_cast<std::uintptr_t>(groupID.data()), 18));
    ASSERT_TRUE(group.HideOrUnhideWith(true, reinterpret_cast<const std::uint8_t*>(secret.data()),
                                       static_cast<std::uint32_t>(secret.size()), vector.data(), 16));
    const Bytes hidden(group.GetAVPPtr(), group.GetAVPPtr() + group.GetLength());
    const Bytes message = Control(s.Tunnel(), 0, 0, 0,
                                  {Avp(0, l2tptest::Word(6)), Avp(7, {'%', 's', '%', 'n', '%', 'x'}),
                                   Avp(11, challenge), Avp(13, challenge), Avp(36, vector), hidden,
                                   Avp(45, {1, 2, 3})});
    LogCapture capture;
    ASSERT_EQ(s.lower->Inject(message), OXAResult_StopNotification);
    const std::string out = capture.Stdout();
    EXPECT_NE(out.find("Host Name = '%s%n%x'"), std::string::npos) << out;
    EXPECT_NE(out.find("Challenge = (not shown)"), std::string::npos) << out;
    EXPECT_NE(out.find("Challenge Response = (not shown)"), std::string::npos) << out;
    EXPECT_NE(out.find("Private Group ID = (not shown)"), std::string::npos) << out;
    EXPECT_NE(out.find("Unknown L2TP Attribute Type passed = 45 (0x002D)"), std::string::npos) << out;
    EXPECT_EQ(out.find("de ad be ef"), std::string::npos) << out;
    EXPECT_EQ(out.find("41 41 41"), std::string::npos) << out;
    EXPECT_EQ(s.tunnel->GetNr(), 1);  // read whole, un-hidden, counted
}

// The box above writes PPP frames as fast as it can while the peer sends Hellos and data and
// acknowledges the box's own Hellos: every datagram on the wire is a well-formed L2TP message,
// each data message carries one whole frame of the writer, in order.
TEST_F(L2TPBoxTest, ADataFloodDuringHelloTrafficKeepsEveryDatagramWellFormed) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    constexpr std::uint32_t kFrames = 4000;
#else
    constexpr std::uint32_t kFrames = 40000;
#endif
    Stack s;
    s.box->SetSendZLBTimer(2);
    s.box->SetHelloPeriod(3);
    ASSERT_TRUE(s.Open());
    s.tunnel->SetPeerRXWindowSize(16);

    std::atomic<bool> writing{true};
    std::atomic<std::uint32_t> peerHellos{0};
    std::thread peer([&] {
        std::uint16_t ns = 0;
        std::size_t seen = 0;
        std::uint16_t acked = 0;  // our next expected Ns of the box's messages
        std::uint8_t n = 0;
        while (writing.load()) {
            // Acknowledge the box's Hellos that came since the last look.
            const Datagrams all = s.lower->Written();
            for (; seen < all.size(); ++seen) {
                const Parsed p = l2tptest::Parse(all[seen].bytes);
                if (p.ok && p.control && p.messageType == L2TPMsg_Hello && p.ns == acked) ++acked;
            }
            s.lower->Inject(Hello(s.Tunnel(), ns++, acked));
            peerHellos.fetch_add(1);
            s.lower->Inject(Data(s.Tunnel(), s.Call(), {0xFF, 0x03, 0x00, 0x21, n++}));
            // Paced so that the box's own Hello (3 ms after the last frame it received) and ZLB
            // (2 ms) go out between.
            std::this_thread::sleep_for(5ms);
        }
    });
    std::thread writer([&] {
        Bytes frame(96);
        for (std::uint32_t i = 0; i < kFrames; ++i) {
            frame[0] = 0xFF;
            frame[1] = 0x03;
            frame[2] = 0x00;
            frame[3] = 0x21;
            l2tptest::Bytes number = l2tptest::Dword(i);
            std::copy(number.begin(), number.end(), frame.begin() + 4);
            for (std::size_t j = 8; j < frame.size(); ++j) frame[j] = static_cast<std::uint8_t>(i + j);
            s.conduit.Write(frame.data(), static_cast<std::uint32_t>(frame.size()));
        }
    });
    writer.join();
    // Enough Hellos from both sides to have met the flood.
    ASSERT_TRUE(s.lower->WaitUntil([](const Datagrams& all) { return CountOf(all, L2TPMsg_Hello) >= 3; }));
    writing = false;
    peer.join();

    std::uint32_t data = 0;
    std::uint32_t control = 0;
    for (const auto& d : s.lower->Written()) {
        const Parsed p = l2tptest::Parse(d.bytes);
        ASSERT_TRUE(p.ok) << p.why;
        EXPECT_EQ(p.tunnel, Stack::kPeerTunnel);
        if (p.control) {
            ++control;
            EXPECT_TRUE(p.messageType == L2TPMsg_ZLB || p.messageType == L2TPMsg_Hello) << p.messageType;
            continue;
        }
        ASSERT_EQ(p.session, Stack::kPeerCall);
        ASSERT_EQ(p.payload.size(), 96u);
        const std::uint32_t i = (std::uint32_t(p.payload[4]) << 24) | (std::uint32_t(p.payload[5]) << 16) |
                                (std::uint32_t(p.payload[6]) << 8) | p.payload[7];
        ASSERT_EQ(i, data) << "data out of order or lost";
        for (std::size_t j = 8; j < p.payload.size(); ++j) ASSERT_EQ(p.payload[j], static_cast<std::uint8_t>(i + j));
        ++data;
    }
    EXPECT_EQ(data, kFrames);
    EXPECT_GT(control, 0u);
    EXPECT_EQ(s.upper->Received().size(), peerHellos.load());
    EXPECT_FALSE(s.box->GetState() & OXAObjectState_Broken);
}

// Closing while both directions flood: nothing is used after it is gone.
TEST_F(L2TPBoxTest, ClosingDuringTrafficIsSafe) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        Stack s;
        s.box->SetSendZLBTimer(1);
        ASSERT_TRUE(s.Open());
        std::atomic<bool> run{true};
        std::thread peer([&] {
            std::uint16_t ns = 0;
            while (run.load()) {
                s.lower->Inject(Hello(s.Tunnel(), ns++, 0));
                s.lower->Inject(Data(s.Tunnel(), s.Call(), {0xFF, 0x03, 0x00, 0x21, 1}));
            }
        });
        std::thread writer([&] {
            const Bytes frame(64, 0x21);
            while (run.load()) s.conduit.Write(frame.data(), static_cast<std::uint32_t>(frame.size()));
        });
        ASSERT_TRUE(s.lower->WaitForCount(50));
        EXPECT_EQ(s.conduit.Close(), OXAResult_NoError);
        run = false;
        peer.join();
        writer.join();
    }
}

}  // namespace
