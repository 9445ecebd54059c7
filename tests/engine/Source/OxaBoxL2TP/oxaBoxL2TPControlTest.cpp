// The L2TP box's control messages, its state machines and its properties: the real box between
// a scripted box below and a recording box above, the test playing the peer (a LAC in front of
// a box that is LNS, an LNS behind one that is LAC) with messages written byte by byte.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OxaBoxL2TP/oxaBoxL2TP.h"
#include "l2tpCable.h"
#include "l2tpTestSupport.h"
#include "oxaCore.h"
#include "oxaNames.h"
#include "oxaRegistry.h"
#include "tests/support/burst_clock.h"
#include "tests/support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using l2tptest::Avp;
using l2tptest::Bytes;
using l2tptest::Dword;
using l2tptest::Parsed;
using l2tptest::Peer;
using l2tptest::RefusedFirst;
using l2tptest::RefusedFirstMessages;
using l2tptest::Rig;
using l2tptest::TunnelAvps;
using l2tptest::Word;
using mivtest::DebugKey;
using mivtest::LogCapture;

constexpr char kSecret[] = "tunnel-secret-1";

// RFC 2661, section 5.1.1: MD5 of the identifier, the secret and the challenge; computed here
// with OpenSSL, not with the engine's digest.
Bytes Response(std::uint8_t identifier, const std::string& secret, const Bytes& challenge) {
    Bytes input{identifier};
    input.insert(input.end(), secret.begin(), secret.end());
    input.insert(input.end(), challenge.begin(), challenge.end());
    Bytes digest(16);
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_md5(), nullptr), 1);
    return digest;
}

std::string Hex(const Bytes& bytes) {
    std::string out;
    char part[4];
    for (std::uint8_t b : bytes) {
        std::snprintf(part, sizeof part, "%.2x ", b);
        out += part;
    }
    return out;
}

// The Result Code value a box's StopCCN or CDN carries: result 2, error 6 and the text, or the
// value of a message sent without a failure.
Bytes ResultValue(std::uint16_t result, std::uint16_t error, const std::string& text = "") {
    Bytes out = Word(result);
    const Bytes e = Word(error);
    out.insert(out.end(), e.begin(), e.end());
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

std::vector<std::uint16_t> Types(const Parsed& p) { return p.avpTypes; }

OxaInt GetInt(OXABoxL2TP& box, std::uint32_t id, OXAResult* result = nullptr) {
    OxaInt value = -1;
    const OXAResult r = box.GetProperty(id, &value);
    if (result) *result = r;
    return value;
}

std::string GetText(OXABoxL2TP& box, std::uint32_t id, OXAResult* result = nullptr) {
    char text[OXAPropertyStringSize] = {};
    const OXAResult r = box.GetProperty(id, text);
    if (result) *result = r;
    return text;
}

// A box that is LNS, opened, with the peer (a LAC) to hand.
struct Lns {
    explicit Lns(std::uint32_t authentication = 4, const char* secret = kSecret) {
        rig.box->SetProperty(OXAProperty_L2TPIsNetworkServer, static_cast<OxaInt>(1));
        rig.box->SetProperty(OXAProperty_L2TPAuthentication, static_cast<OxaInt>(authentication));
        if (secret) rig.box->SetProperty(OXAProperty_L2TPChapSecret, secret);
    }
    bool Open() { return rig.conduit.Open() == OXAResult_NoError; }
    // SCCRQ, SCCCN, ICRQ and ICCN of the peer, each answered as it should be.
    bool Establish() {
        if (peer.Send(1, TunnelAvps("peer-lac")) != OXAResult_StopNotification) return false;
        if (!peer.Expect(2).ok) return false;
        return ConfirmAndCall();
    }
    // The SCCCN to the SCCRP the peer read last, then ICRQ and ICCN, each answered as it should be.
    bool ConfirmAndCall() {
        peer.Send(3, {});
        peer.Send(10, {Avp(14, Word(Peer::kCall)), Avp(15, Dword(7))});
        if (!peer.Expect(11).ok) return false;
        peer.Send(12, {Avp(24, Dword(1000000)), Avp(19, Dword(1))});
        return rig.CallState() == L2TPState_ESTABLISHED;
    }
    Rig rig;
    Peer peer{*rig.lower};
};

// A box that is LAC, opening on its own thread; the test is its LNS.
struct Lac {
    explicit Lac(std::uint32_t authentication = 4, const char* secret = kSecret) {
        rig.box->SetProperty(OXAProperty_L2TPAuthentication, static_cast<OxaInt>(authentication));
        if (secret) rig.box->SetProperty(OXAProperty_L2TPChapSecret, secret);
    }
    // SCCRP to the SCCRQ, ICRP to the ICRQ: the box is then open.
    bool Establish() {
        rig.OpenAsync();
        if (!peer.Expect(1).ok) return false;
        peer.Send(2, TunnelAvps("peer-lns"));
        if (!peer.Expect(3).ok || !peer.Expect(10).ok) return false;
        peer.Send(11, {Avp(14, Word(Peer::kCall))});
        if (!peer.Expect(12).ok) return false;
        peer.Ack();  // nothing of the box is left to send again
        return rig.WaitOpened() == OXAResult_NoError;
    }
    Rig rig;
    Peer peer{*rig.lower};
};

class L2TPControlTest : public ::testing::Test {
protected:
    // Waits for acknowledgements that the test's peer leaves out are a tenth as long; tests of
    // timing set their own scale.
    void SetUp() override { L2TPTunnelMgr::SetTimeScaleForTest(10); }
    void TearDown() override {
        L2TPTunnelMgr::SetTimeScaleForTest(1);
        OXARegistry registry(pf::registry::Root::CurrentUser);
        registry.GetCurrentKey().DeleteTree(kL2TPSettingsKey);
    }
};

// ---- set-up as LAC and as LNS

TEST_F(L2TPControlTest, ALacSetsUpTunnelAndCallAndOpensWhenItSendsICCN) {
    Lac lac;
    Rig& r = lac.rig;
    Peer& peer = lac.peer;
    r.OpenAsync();
    const Parsed sccrq = peer.Expect(1);
    ASSERT_TRUE(sccrq.ok) << sccrq.why;
    EXPECT_EQ(sccrq.tunnel, 0);
    EXPECT_EQ(sccrq.session, 0);
    EXPECT_EQ(sccrq.ns, 0);
    EXPECT_EQ(sccrq.nr, 0);
    // With the defaults: no Challenge, the window of 10, the default names, Vendor Name not mandatory.
    EXPECT_EQ(Types(sccrq), (std::vector<std::uint16_t>{0, 9, 2, 7, 3, 4, 10, 8}));
    EXPECT_EQ(sccrq.Find(9)->Number(), r.Tunnel()->GetLocalID());
    EXPECT_EQ(sccrq.Find(2)->value, Word(0x0100));
    EXPECT_EQ(sccrq.Find(7)->Text(), "VEK LAC Client");
    EXPECT_EQ(sccrq.Find(3)->value, Dword(3));
    EXPECT_EQ(sccrq.Find(4)->value, Dword(3));
    EXPECT_EQ(sccrq.Find(10)->value, Word(10));
    EXPECT_EQ(sccrq.Find(8)->Text(), "VEK LAC Vendor");
    for (const auto& avp : sccrq.avps) EXPECT_EQ(avp.mandatory, avp.type != 8) << avp.type;
    EXPECT_TRUE(r.box->GetState() & OXAObjectState_Opening);
    // The states change once the rows' actions are done.
    EXPECT_TRUE(l2tptest::WaitUntilTrue(
        [&] { return r.CallState() == L2TPState_WAIT_TUNNEL && r.TunnelState() == L2TPState_WAIT_CTL_REPLY; }))
        << r.CallState() << " " << r.TunnelState();

    ASSERT_EQ(peer.Send(2, TunnelAvps("peer-lns")), OXAResult_StopNotification);
    const Parsed scccn = peer.Expect(3);
    ASSERT_TRUE(scccn.ok);
    EXPECT_EQ(Types(scccn), (std::vector<std::uint16_t>{0}));
    EXPECT_EQ(scccn.tunnel, Peer::kTunnel);
    EXPECT_EQ(scccn.ns, 1);
    EXPECT_EQ(scccn.nr, 1);
    const Parsed icrq = peer.Expect(10);
    ASSERT_TRUE(icrq.ok);
    EXPECT_EQ(Types(icrq), (std::vector<std::uint16_t>{0, 14, 15}));
    EXPECT_EQ(icrq.session, 0);  // the LNS has not named the call yet
    EXPECT_EQ(icrq.Find(15)->value, Dword(0));
    EXPECT_EQ(icrq.Find(14)->Number(), r.Call()->GetLocalID());
    EXPECT_EQ(r.TunnelState(), L2TPState_ESTABLISHED);
    EXPECT_EQ(r.CallState(), L2TPState_WAIT_REPLY);
    EXPECT_TRUE(r.box->GetState() & OXAObjectState_Opening);  // not before ICCN

    ASSERT_EQ(peer.Send(11, {Avp(14, Word(Peer::kCall))}), OXAResult_StopNotification);
    const Parsed iccn = peer.Expect(12);
    ASSERT_TRUE(iccn.ok);
    EXPECT_EQ(Types(iccn), (std::vector<std::uint16_t>{0, 19, 24}));
    EXPECT_EQ(iccn.session, Peer::kCall);
    EXPECT_EQ(iccn.Find(19)->value, Dword(1));
    EXPECT_EQ(iccn.Find(24)->value, Dword(56000));
    peer.Ack();
    ASSERT_EQ(r.WaitOpened(), OXAResult_NoError);
    EXPECT_EQ(r.CallState(), L2TPState_ESTABLISHED);
    EXPECT_TRUE(r.Tunnel()->IsConnected());
    EXPECT_TRUE(r.Call()->IsConnected());

    // What the peer said, as properties of the open box.
    EXPECT_EQ(GetText(*r.box, OXAProperty_L2TPPeerHostName), "peer-lns");
    EXPECT_EQ(GetText(*r.box, OXAProperty_L2TPPeerVendorName), "peer");
    EXPECT_EQ(GetInt(*r.box, OXAProperty_L2TPPeerRXWindowSize), 8);

    // Data both ways.
    const Bytes ppp = {0xFF, 0x03, 0xC0, 0x21, 0x01, 0x07, 0x00, 0x04};
    ASSERT_EQ(r.conduit.Write(ppp.data(), static_cast<std::uint32_t>(ppp.size())), OXAResult_NoError);
    ASSERT_TRUE(r.lower->WaitUntil([&](const auto& all) {
        const Parsed last = l2tptest::Parse(all.back().bytes);
        return last.ok && !last.control;
    }));
    const Parsed data = l2tptest::Parse(r.lower->Written().back().bytes);
    EXPECT_EQ(data.tunnel, Peer::kTunnel);
    EXPECT_EQ(data.session, Peer::kCall);
    EXPECT_EQ(data.payload, ppp);
    ASSERT_EQ(r.lower->Inject(l2tptest::Data(r.Tunnel()->GetLocalID(), r.Call()->GetLocalID(), ppp)),
              OXAResult_StopNotification);
    EXPECT_EQ(r.upper->Received(), std::vector<Bytes>{ppp});
}

TEST_F(L2TPControlTest, AnLnsOpensAtOnceAndAnswersTheLac) {
    DebugKey key(true);
    Lns lns;
    Rig& r = lns.rig;
    Peer& peer = lns.peer;
    {
        LogCapture capture;
        ASSERT_TRUE(lns.Open());
        EXPECT_NE(capture.Stdout().find("Waiting for SCCRQ from LAC"), std::string::npos);
    }
    EXPECT_EQ(GetInt(*r.box, OXAProperty_L2TPPeerRXWindowSize), 4);  // nothing heard yet

    ASSERT_EQ(peer.Send(1, TunnelAvps("peer-lac")), OXAResult_StopNotification);
    const Parsed sccrp = peer.Expect(2);
    ASSERT_TRUE(sccrp.ok);
    EXPECT_EQ(sccrp.tunnel, Peer::kTunnel);
    EXPECT_EQ(Types(sccrp), (std::vector<std::uint16_t>{0, 9, 2, 7, 3, 4, 10, 8}));
    EXPECT_EQ(sccrp.Find(7)->Text(), "VEK LNS Host");
    EXPECT_EQ(sccrp.Find(8)->Text(), "VEK LNS Vendor");
    EXPECT_EQ(sccrp.nr, 1);
    EXPECT_EQ(r.TunnelState(), L2TPState_WAIT_CTL_CONN);
    EXPECT_EQ(GetText(*r.box, OXAProperty_L2TPPeerHostName), "peer-lac");
    EXPECT_EQ(GetInt(*r.box, OXAProperty_L2TPPeerRXWindowSize), 8);

    ASSERT_EQ(peer.Send(3, {}), OXAResult_StopNotification);
    EXPECT_EQ(r.TunnelState(), L2TPState_ESTABLISHED);
    EXPECT_TRUE(r.Tunnel()->IsConnected());

    ASSERT_EQ(peer.Send(10, {Avp(14, Word(Peer::kCall)), Avp(15, Dword(7))}), OXAResult_StopNotification);
    const Parsed icrp = peer.Expect(11);
    ASSERT_TRUE(icrp.ok);
    EXPECT_EQ(Types(icrp), (std::vector<std::uint16_t>{0, 14}));
    EXPECT_EQ(icrp.session, Peer::kCall);
    EXPECT_EQ(r.CallState(), L2TPState_WAIT_CONNECT);

    ASSERT_EQ(peer.Send(12, {Avp(24, Dword(1000000)), Avp(19, Dword(1))}), OXAResult_StopNotification);
    EXPECT_EQ(r.CallState(), L2TPState_ESTABLISHED);
    EXPECT_EQ(GetInt(*r.box, OXAProperty_L2TPPeerTXConnectSpeed), 1000000);
    EXPECT_FALSE(r.Call()->IsDataSequencing());
    EXPECT_FALSE(r.box->GetState() & OXAObjectState_Broken);
}

TEST_F(L2TPControlTest, AnICCNThatAsksForSequencingSwitchesItOn) {
    Lns lns;
    ASSERT_TRUE(lns.Open());
    lns.peer.Send(1, TunnelAvps());
    ASSERT_TRUE(lns.peer.Expect(2).ok);
    lns.peer.Send(3, {});
    lns.peer.Send(10, {Avp(14, Word(Peer::kCall))});  // no Call Serial Number: no failure
    ASSERT_TRUE(lns.peer.Expect(11).ok);
    lns.peer.Send(12, {Avp(24, Dword(9600)), Avp(19, Dword(2)), Avp(39, {})});
    EXPECT_EQ(lns.rig.CallState(), L2TPState_ESTABLISHED);
    EXPECT_TRUE(lns.rig.Call()->IsDataSequencing());
}

// ---- what an LNS refuses

TEST_F(L2TPControlTest, AnUnacceptableSCCRQIsAnsweredWithStopCCNAndTheLnsWaitsOn) {
    struct Case {
        const char* what;
        std::vector<Bytes> avps;
        std::string text;
    };
    auto without = [](std::uint16_t type) {
        std::vector<Bytes> out;
        for (const Bytes& avp : TunnelAvps())
            if (l2tptest::Get16(avp.data() + 4) != type) out.push_back(avp);
        return out;
    };
    auto with = [&](std::uint16_t type, const Bytes& value) {
        std::vector<Bytes> out = without(type);
        out.push_back(Avp(type, value));
        return out;
    };
    const Case cases[] = {
        {"no Host Name", without(7), "Bad AVP: Host Name"},
        {"version 1.1", with(2, Word(0x0101)), "Bad AVP: Protocol Version"},
        {"no Protocol Version", without(2), "Bad AVP: Protocol Version"},
        {"framing neither sync nor async", with(3, Dword(4)), "Bad AVP: Framing Capabilities"},
        {"tunnel ID 0", with(9, Word(0)), "Bad AVP: Assigned Tunnel ID"},
        {"window 0", with(10, Word(0)), "Bad AVP: Recv Window Size"},
        {"a window of three bytes", with(10, {0, 0, 8}), "Bad AVP: Recv Window Size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Lns lns;
        ASSERT_TRUE(lns.Open());
        ASSERT_EQ(lns.peer.Send(1, c.avps), OXAResult_StopNotification);
        const Parsed stop = lns.peer.Expect(4);
        ASSERT_TRUE(stop.ok);
        EXPECT_EQ(Types(stop), (std::vector<std::uint16_t>{0, 9, 1}));
        EXPECT_EQ(stop.Find(1)->value, ResultValue(2, 6, c.text));
        EXPECT_EQ(lns.rig.TunnelState(), L2TPState_IDLE);
        // The attempt's tunnel is gone; a new one waits for the next SCCRQ.
        EXPECT_NE(lns.rig.Tunnel()->GetLocalID(), stop.Find(9)->Number());
        EXPECT_FALSE(lns.rig.box->GetState() & OXAObjectState_Broken);
        EXPECT_EQ(lns.rig.box->GetLastResult(), OXAResult_NoError);
    }
}

// ---- a message refused on tunnel 0

// A forged datagram on tunnel 0 with Ns 0, refused (l2tptest::RefusedFirstMessages): with it
// refused that way, the genuine LAC's SCCRQ is the first message again.
TEST_F(L2TPControlTest, AMessageRefusedOnTunnelZeroLeavesTheLnsListening) {
    for (const RefusedFirst& c : RefusedFirstMessages()) {
        SCOPED_TRACE(c.what);
        Lns lns;
        ASSERT_TRUE(lns.Open());
        const std::uint16_t listening = lns.rig.Tunnel()->GetLocalID();
        lns.rig.lower->Inject(c.Datagram());
        if (c.stopCCN) {
            const Parsed stop = lns.peer.Expect(4);
            ASSERT_TRUE(stop.ok);
            EXPECT_EQ(stop.Find(1)->value, ResultValue(2, c.error, c.text));
            EXPECT_EQ(stop.nr, 1) << "it acknowledges what it refuses";
        }
        EXPECT_FALSE(lns.rig.box->GetState() & OXAObjectState_Broken);
        EXPECT_EQ(lns.rig.TunnelState(), L2TPState_IDLE);
        // A refused attempt leaves no trace: the tunnel that waits is a new one after an SCCRQ.
        EXPECT_EQ(lns.rig.Tunnel()->GetNr(), 0);
        EXPECT_EQ(lns.rig.Tunnel()->GetNs(), 0);
        EXPECT_EQ(lns.rig.Tunnel()->GetLocalID() != listening, c.IsSCCRQ());

        // The genuine LAC, which saw nothing of it.
        lns.peer.nr = 0;
        lns.peer.boxTunnel = 0;
        ASSERT_TRUE(lns.Establish());
        EXPECT_EQ(lns.rig.TunnelState(), L2TPState_ESTABLISHED);
        EXPECT_EQ(lns.rig.Tunnel()->GetPeerID(), Peer::kTunnel);
        EXPECT_EQ(lns.rig.box->GetLastResult(), OXAResult_NoError);
        EXPECT_FALSE(lns.rig.box->GetState() & OXAObjectState_Broken);
    }
}

// Both ends of a cable have their tunnel and call established, neither is broken, and the LNS's
// tunnel is the LAC's.
void ExpectTunnelAndCallBothEnds(l2tptest::PppOverL2tp& link) {
    for (OXABoxL2TP* box : {link.lacBox, link.lnsBox}) {
        L2TPTunnelMgr::TunnelPtr tunnel = box->GetTunnelMgr().FindTunnel(0);
        ASSERT_TRUE(tunnel);
        EXPECT_EQ(tunnel->GetState(), L2TPState_ESTABLISHED);
        EXPECT_EQ(tunnel->GetCallMgr().FindCall(0)->GetState(), L2TPState_ESTABLISHED);
        EXPECT_FALSE(box->GetState() & OXAObjectState_Broken);
    }
    EXPECT_EQ(link.lnsBox->GetTunnelMgr().FindTunnel(0)->GetPeerID(),
              link.lacBox->GetTunnelMgr().FindTunnel(0)->GetLocalID());
}

// The same before our own LAC, over a cable: the forged message reaches the LNS first, then the
// LAC sets up its tunnel and call, and PPP comes up over them.
TEST_F(L2TPControlTest, AMessageRefusedOnTunnelZeroLeavesTheLnsToOurLac) {
    for (const RefusedFirst& c : RefusedFirstMessages()) {
        SCOPED_TRACE(c.what);
        l2tptest::PppOverL2tp link;
        ASSERT_TRUE(link.Open([&] { link.lnsWire->Arrive(c.Datagram()); }))
            << std::hex << link.lacResult << " " << link.lnsResult;
        ExpectTunnelAndCallBothEnds(link);
    }
}

// ---- a forged SCCRQ that an LNS took

// The control messages a box wrote, each as its Tunnel ID and message type, in order.
std::vector<std::pair<std::uint16_t, int>> ControlMessages(const std::vector<Bytes>& datagrams) {
    std::vector<std::pair<std::uint16_t, int>> out;
    for (const Bytes& d : datagrams)
        if (const Parsed p = l2tptest::Parse(d); p.ok && p.control) out.emplace_back(p.tunnel, p.messageType);
    return out;
}

std::vector<Bytes> WrittenBy(l2tptest::ScriptedLowerBox& lower) {
    std::vector<Bytes> out;
    for (const auto& d : lower.Written()) out.push_back(d.bytes);
    return out;
}

// The next SCCRP to the peer's tunnel `tunnel`; those to other tunnels are passed over.
Parsed ExpectSCCRPTo(Peer& peer, std::uint16_t tunnel) {
    for (;;) {
        const Parsed p = peer.Expect(2);
        if (!p.ok || p.tunnel == tunnel) return p;
    }
}

// The LNS's tunnel is the genuine LAC's (the test's peer), established, and the LNS is whole.
void ExpectTheGenuineLacsTunnel(Lns& lns) {
    EXPECT_EQ(lns.rig.TunnelState(), L2TPState_ESTABLISHED);
    EXPECT_EQ(lns.rig.Tunnel()->GetPeerID(), Peer::kTunnel);
    EXPECT_EQ(GetText(*lns.rig.box, OXAProperty_L2TPPeerHostName), "peer-lac");
    EXPECT_EQ(lns.rig.box->GetLastResult(), OXAResult_NoError);
    EXPECT_FALSE(lns.rig.box->GetState() & OXAObjectState_Broken);
}

// However it ends, an attempt that an SCCRQ began and that no SCCCN established is refused
// alone: the LNS waits for the next SCCRQ with a new tunnel, is not broken, and the genuine LAC
// then gets its tunnel and call.
TEST_F(L2TPControlTest, AnAttemptThatEndsBeforeItsSCCCNLeavesTheLnsWaiting) {
    constexpr std::uint16_t kForged = 0x3333;
    struct Case {
        const char* what;
        std::uint16_t type;  // what the attempt's peer sends after the SCCRP (0: nothing)
        std::vector<Bytes> avps;
        bool stopCCN;  // the LNS ends the attempt with a StopCCN of its own
    };
    const Case cases[] = {
        {"its peer never answers the SCCRP", 0, {}, true},
        {"its peer refuses it with a StopCCN", 4, {Avp(9, Word(kForged)), Avp(1, ResultValue(1, 0))}, false},
        {"its peer sends an SCCRP in place of the SCCCN", 2, TunnelAvps("forger", kForged), true},
        {"its peer sends a second SCCRQ on the attempt's tunnel", 1, TunnelAvps("forger", kForged), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An unanswered SCCRP is given up after 340 ms; an answered one is sent again no sooner
        // than 2 s after it went out.
        L2TPTunnelMgr::SetTimeScaleForTest(c.type == 0 ? 100 : 1);
        Lns lns;
        ASSERT_TRUE(lns.Open());
        L2TPTunnelMgr& tunnels = lns.rig.box->GetTunnelMgr();
        ASSERT_EQ(lns.peer.Send(1, TunnelAvps("forger", kForged)), OXAResult_StopNotification);
        const Parsed sccrp = lns.peer.Expect(2);
        ASSERT_TRUE(sccrp.ok);
        ASSERT_EQ(sccrp.tunnel, kForged);
        const std::uint16_t attempt = lns.peer.boxTunnel;
        if (c.type != 0) lns.peer.Send(c.type, c.avps);
        if (c.stopCCN) {
            const Parsed stop = lns.peer.Expect(4);
            ASSERT_TRUE(stop.ok);
            EXPECT_EQ(stop.tunnel, kForged);
        }
        ASSERT_TRUE(l2tptest::WaitUntilTrue([&] { return tunnels.GetPendingTunnel() != nullptr; }));
        if (c.type == 0) {
            // The SCCRP went out six times, then the StopCCN.
            int sccrps = 0;
            for (const auto& [tunnel, type] : ControlMessages(WrittenBy(*lns.rig.lower)))
                if (tunnel == kForged && type == 2) ++sccrps;
            EXPECT_EQ(sccrps, 6);
        }
        if (c.type == 4) {
            // Its StopCCN is acknowledged.
            const Parsed zlb = l2tptest::Parse(lns.rig.lower->Written().back().bytes);
            EXPECT_EQ(zlb.messageType, 1000);
            EXPECT_EQ(zlb.tunnel, kForged);
            EXPECT_EQ(zlb.nr, 2);
        }
        EXPECT_FALSE(lns.rig.box->GetState() & OXAObjectState_Broken);
        EXPECT_EQ(lns.rig.box->GetLastResult(), OXAResult_NoError);
        // The attempt is gone; the tunnel that waits has heard nothing.
        EXPECT_EQ(tunnels.GetSessionCount(), 0u);
        EXPECT_FALSE(tunnels.FindTunnel(attempt));
        const L2TPTunnelMgr::TunnelPtr waiting = tunnels.GetPendingTunnel();
        EXPECT_NE(waiting->GetLocalID(), attempt);
        EXPECT_EQ(waiting->GetState(), L2TPState_IDLE);
        EXPECT_EQ(waiting->GetNrCount(), 0u);
        EXPECT_EQ(waiting->GetNsCount(), 0u);

        // The genuine LAC.
        L2TPTunnelMgr::SetTimeScaleForTest(10);
        lns.peer.StartOver();
        ASSERT_TRUE(lns.Establish());
        ExpectTheGenuineLacsTunnel(lns);
    }
}

// While the attempt that a forged SCCRQ began waits for its SCCCN, the genuine LAC's SCCRQ
// (Ns 0, its own Assigned Tunnel ID) takes its place: it is answered before its Inject returns,
// not after the attempt's retransmissions, and nothing more goes to the attempt. The same holds
// after several forged SCCRQs: each takes the place of the one before.
TEST_F(L2TPControlTest, TheGenuineSCCRQTakesThePlaceOfAForgedAttempt) {
    L2TPTunnelMgr::SetTimeScaleForTest(1);  // retransmissions 2, 3, 5 ... s apart, as on the wire
    const std::vector<std::uint16_t> cases[] = {{0x3333}, {0x3333, 0x4444, 0x5555}};
    for (const std::vector<std::uint16_t>& forged : cases) {
        SCOPED_TRACE(forged.size());
        Lns lns;
        ASSERT_TRUE(lns.Open());
        L2TPTunnelMgr& tunnels = lns.rig.box->GetTunnelMgr();
        std::vector<std::uint16_t> attempts;
        for (std::uint16_t id : forged) {
            ASSERT_EQ(lns.rig.lower->Inject(l2tptest::ForgedSCCRQ(id)), OXAResult_StopNotification);
            const Parsed sccrp = l2tptest::Parse(lns.rig.lower->Written().back().bytes);
            ASSERT_EQ(sccrp.messageType, 2);  // each one answered at once
            ASSERT_EQ(sccrp.tunnel, id);
            attempts.push_back(static_cast<std::uint16_t>(sccrp.Find(9)->Number()));
            EXPECT_EQ(tunnels.GetSessionCount(), 1u);
        }

        lns.peer.StartOver();
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_EQ(lns.peer.Send(1, TunnelAvps("peer-lac")), OXAResult_StopNotification);
        const auto answered = std::chrono::steady_clock::now();
        const l2tptest::AnswerOrder order =
            l2tptest::OrderOfAnswers(ControlMessages(WrittenBy(*lns.rig.lower)), forged.back(), Peer::kTunnel);
        EXPECT_TRUE(order.genuineAnswered) << order;
        EXPECT_FALSE(order.forgedStopCCNBefore) << order;
        EXPECT_LE(order.forgedSCCRPsBefore, 2) << order;
        RecordProperty("genuine_sccrp_us",
                       static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(answered - sent).count()));
        // One tunnel: the genuine LAC's; the attempts are gone.
        EXPECT_EQ(tunnels.GetSessionCount(), 1u);
        for (std::uint16_t attempt : attempts) EXPECT_FALSE(tunnels.FindTunnel(attempt)) << attempt;
        EXPECT_EQ(lns.rig.Tunnel()->GetPeerID(), Peer::kTunnel);
        EXPECT_EQ(GetText(*lns.rig.box, OXAProperty_L2TPPeerHostName), "peer-lac");

        ASSERT_TRUE(ExpectSCCRPTo(lns.peer, Peer::kTunnel).ok);
        EXPECT_TRUE(lns.ConfirmAndCall());
        EXPECT_EQ(lns.rig.TunnelState(), L2TPState_ESTABLISHED);
        EXPECT_FALSE(lns.rig.box->GetState() & OXAObjectState_Broken);
    }
}

// Conservative limits of that: an SCCRQ with the Assigned Tunnel ID of the attempt that waits is
// that SCCRQ sent again (its SCCRP, sent again, answers it), and an established tunnel is the
// box's until it ends.
TEST_F(L2TPControlTest, OnlyAnotherTunnelsSCCRQTakesThePlaceOfAnAttempt) {
    {
        SCOPED_TRACE("a forged SCCRQ with the genuine LAC's Assigned Tunnel ID");
        Lns lns;
        ASSERT_TRUE(lns.Open());
        ASSERT_EQ(lns.rig.lower->Inject(l2tptest::ForgedSCCRQ(Peer::kTunnel)), OXAResult_StopNotification);
        const std::uint16_t attempt = lns.rig.Tunnel()->GetLocalID();
        lns.peer.StartOver();
        ASSERT_EQ(lns.peer.Send(1, TunnelAvps("peer-lac")), OXAResult_StopNotification);
        // No answer of its own: every SCCRP is the attempt's.
        for (const auto& d : lns.rig.lower->Written()) {
            if (const Parsed p = l2tptest::Parse(d.bytes); p.messageType == 2) {
                EXPECT_EQ(p.Find(9)->Number(), attempt);
            }
        }
        EXPECT_EQ(lns.rig.Tunnel()->GetLocalID(), attempt);
        EXPECT_EQ(lns.rig.box->GetTunnelMgr().GetSessionCount(), 1u);
        EXPECT_EQ(GetText(*lns.rig.box, OXAProperty_L2TPPeerHostName), "forger");
        // The SCCRP sent again reaches the genuine LAC's tunnel, which goes on with it.
        const Parsed again = lns.peer.Expect(2);
        ASSERT_TRUE(again.ok);
        EXPECT_EQ(again.tunnel, Peer::kTunnel);
        EXPECT_EQ(lns.peer.boxTunnel, attempt);
        lns.peer.Send(3, {});
        EXPECT_EQ(lns.rig.TunnelState(), L2TPState_ESTABLISHED);
        EXPECT_FALSE(lns.rig.box->GetState() & OXAObjectState_Broken);
    }
    {
        SCOPED_TRACE("a forged SCCRQ on an established tunnel");
        Lns lns;
        ASSERT_TRUE(lns.Open());
        ASSERT_TRUE(lns.Establish());
        ASSERT_EQ(lns.rig.lower->Inject(l2tptest::ForgedSCCRQ()), OXAResult_StopNotification);
        for (const auto& [tunnel, type] : ControlMessages(WrittenBy(*lns.rig.lower))) EXPECT_NE(tunnel, 0x3333);
        EXPECT_EQ(lns.rig.TunnelState(), L2TPState_ESTABLISHED);
        EXPECT_EQ(lns.rig.CallState(), L2TPState_ESTABLISHED);
        EXPECT_EQ(lns.rig.Tunnel()->GetPeerID(), Peer::kTunnel);
        EXPECT_EQ(lns.rig.box->GetTunnelMgr().GetSessionCount(), 1u);
    }
}

// The other side of it: a forged SCCRQ between the genuine LAC's SCCRQ and its SCCCN takes the
// genuine attempt's place. The genuine SCCCN then finds no tunnel and is dropped, the LNS does
// not break, and the LAC's next attempt (a new tunnel) takes the forged one's place in turn.
TEST_F(L2TPControlTest, AForgedSCCRQHoldsTheLnsOnlyUntilTheLacStartsOver) {
    L2TPTunnelMgr::SetTimeScaleForTest(1);  // retransmissions 2, 3, 5 ... s apart, as on the wire
    Lns lns;
    ASSERT_TRUE(lns.Open());
    L2TPTunnelMgr& tunnels = lns.rig.box->GetTunnelMgr();
    ASSERT_EQ(lns.peer.Send(1, TunnelAvps("peer-lac")), OXAResult_StopNotification);
    ASSERT_TRUE(lns.peer.Expect(2).ok);
    const std::uint16_t genuine = lns.peer.boxTunnel;
    ASSERT_EQ(lns.rig.lower->Inject(l2tptest::ForgedSCCRQ()), OXAResult_StopNotification);
    EXPECT_EQ(l2tptest::Parse(lns.rig.lower->Written().back().bytes).tunnel, 0x3333);
    EXPECT_FALSE(tunnels.FindTunnel(genuine));

    const std::size_t before = lns.rig.lower->WrittenCount();
    lns.peer.Send(3, {});  // to the tunnel that is gone: no answer
    const auto written = lns.rig.lower->Written();
    for (std::size_t i = before; i < written.size(); ++i) EXPECT_NE(l2tptest::Parse(written[i].bytes).tunnel, Peer::kTunnel);
    EXPECT_FALSE(tunnels.FindTunnel(genuine));
    EXPECT_EQ(lns.rig.Tunnel()->GetPeerID(), 0x3333);
    EXPECT_FALSE(lns.rig.box->GetState() & OXAObjectState_Broken);

    lns.peer.StartOver();
    const std::vector<Bytes> again = TunnelAvps("peer-lac", Peer::kTunnel + 1);
    ASSERT_EQ(lns.peer.Send(1, again), OXAResult_StopNotification);
    ASSERT_TRUE(ExpectSCCRPTo(lns.peer, Peer::kTunnel + 1).ok);
    lns.peer.Send(3, {});
    EXPECT_EQ(lns.rig.TunnelState(), L2TPState_ESTABLISHED);
    EXPECT_EQ(tunnels.GetSessionCount(), 1u);
    EXPECT_EQ(lns.rig.box->GetLastResult(), OXAResult_NoError);
}

// Our LAC over a cable, after a forged SCCRQ that the LNS took: its SCCRQ is answered before the
// forged attempt's second retransmission (let alone its StopCCN), nothing more goes to the
// forged attempt, and tunnel, call and PPP come up.
TEST_F(L2TPControlTest, OurLacIsAnsweredAtOnceAfterAForgedSCCRQWasTaken) {
    L2TPTunnelMgr::SetTimeScaleForTest(1);  // retransmissions 2, 3, 5 ... s apart, as on the wire
    constexpr std::uint16_t kForged = 0x3333;
    l2tptest::PppOverL2tp link;
    link.lnsWire->record = true;
    std::chrono::steady_clock::time_point lacStarts;
    ASSERT_TRUE(link.Open([&] {
        link.lnsWire->Arrive(l2tptest::ForgedSCCRQ(kForged));
        lacStarts = std::chrono::steady_clock::now();
    })) << std::hex << link.lacResult << " " << link.lnsResult;
    RecordProperty("lac_open_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       std::chrono::steady_clock::now() - lacStarts)
                                                       .count()));
    const std::uint16_t genuine = link.lacBox->GetTunnelMgr().FindTunnel(0)->GetLocalID();
    const l2tptest::AnswerOrder order = l2tptest::OrderOfAnswers(ControlMessages(link.lnsWire->Sent()), kForged, genuine);
    EXPECT_TRUE(order.genuineAnswered) << order;
    EXPECT_LE(order.forgedSCCRPsBefore, 2) << order;
    EXPECT_FALSE(order.forgedStopCCNBefore) << order;
    EXPECT_EQ(order.toForgedAfter, 0) << order;
    ExpectTunnelAndCallBothEnds(link);
    EXPECT_EQ(link.lnsBox->GetTunnelMgr().GetSessionCount(), 1u);
}

// A forged SCCRQ every 50 ms from the peer's address and port, begun before the genuine LAC
// dials, always with the same Assigned Tunnel ID (a forger needs to guess nothing): the attempt
// its first one began has each next one, the same SCCRQ sent again, acknowledged at once with a
// ZLB from the attempt's own numbers. The genuine LAC's SCCRQ takes that attempt's place, and
// while the stream goes on its SCCCN is acknowledged once the ZLB delay is over, its call is set
// up and its ICCN acknowledged in turn. (A forged SCCRQ that comes between the genuine SCCRQ and
// SCCCN takes the genuine attempt's place, AForgedSCCRQHoldsTheLnsOnlyUntilTheLacStartsOver:
// the stream is kept out of that moment here.)
TEST_F(L2TPControlTest, TheGenuineSCCCNIsAcknowledgedUnderAStreamOfForgedSCCRQs) {
    L2TPTunnelMgr::SetTimeScaleForTest(1);  // the ZLB delay as it is set
    constexpr std::uint16_t kForged = 0x3333;
    constexpr auto kDelay = 300ms;
    using Datagrams = std::vector<l2tptest::ScriptedLowerBox::Datagram>;
    Lns lns;
    lns.rig.box->SetProperty(OXAProperty_L2TPSendZLBTimer, static_cast<OxaInt>(kDelay.count()));
    ASSERT_TRUE(lns.Open());
    l2tptest::ScriptedLowerBox& lower = *lns.rig.lower;
    ASSERT_EQ(lower.Inject(l2tptest::ForgedSCCRQ(kForged)), OXAResult_StopNotification);
    ASSERT_EQ(l2tptest::Parse(lower.Written().back().bytes).messageType, 2);
    for (int i = 0; i < 3; ++i) {
        const std::size_t before = lower.WrittenCount();
        ASSERT_EQ(lower.Inject(l2tptest::ForgedSCCRQ(kForged)), OXAResult_StopNotification);
        // Written before the Inject returned (the attempt's SCCRP, sent again, may come as well).
        const Datagrams written = lower.Written();
        const Datagrams after(written.begin() + static_cast<std::ptrdiff_t>(before), written.end());
        const auto* zlb = l2tptest::FirstAck(after, kForged, 0);
        ASSERT_NE(zlb, nullptr) << i;
        EXPECT_EQ(l2tptest::Parse(zlb->bytes).ns, 1);
        EXPECT_EQ(l2tptest::Parse(zlb->bytes).nr, 1);
    }

    std::mutex order;
    l2tptest::EveryPeriod stream(50ms, [&] {
        std::lock_guard<std::mutex> lock(order);
        lower.Inject(l2tptest::ForgedSCCRQ(kForged));
    });

    std::chrono::steady_clock::time_point confirmed;
    {
        std::lock_guard<std::mutex> lock(order);
        lns.peer.StartOver();
        ASSERT_EQ(lns.peer.Send(1, TunnelAvps("peer-lac")), OXAResult_StopNotification);
        ASSERT_TRUE(ExpectSCCRPTo(lns.peer, Peer::kTunnel).ok);
        confirmed = std::chrono::steady_clock::now();
        lns.peer.Send(3, {});
    }
    ASSERT_TRUE(lower.WaitUntil([](const Datagrams& all) { return l2tptest::FirstAck(all, Peer::kTunnel, 1) != nullptr; },
                                20 * kDelay))
        << "the SCCCN is not acknowledged while the stream goes on";
    EXPECT_GE(l2tptest::FirstAck(lower.Written(), Peer::kTunnel, 1)->at - confirmed, kDelay - 2ms);
    ExpectTheGenuineLacsTunnel(lns);

    lns.peer.Send(10, {Avp(14, Word(Peer::kCall)), Avp(15, Dword(7))});
    ASSERT_TRUE(lns.peer.Expect(11).ok);
    lns.peer.Send(12, {Avp(24, Dword(1000000)), Avp(19, Dword(1))});
    EXPECT_EQ(lns.rig.CallState(), L2TPState_ESTABLISHED);
    const std::uint16_t iccn = static_cast<std::uint16_t>(lns.peer.ns - 1);
    EXPECT_TRUE(lower.WaitUntil(
        [&](const Datagrams& all) { return l2tptest::FirstAck(all, Peer::kTunnel, iccn) != nullptr; }, 20 * kDelay))
        << "the ICCN is not acknowledged while the stream goes on";
    EXPECT_GT(lns.rig.box->GetStrayFrames(OXABoxL2TP::kStraySCCRQ), 0u);
    EXPECT_EQ(lns.rig.box->GetTunnelMgr().GetSessionCount(), 1u);
    ExpectTheGenuineLacsTunnel(lns);
    L2TPTunnelMgr::SetTimeScaleForTest(10);  // the close waits for the peer, who answers nothing
}

// A stream of forged SCCRQs from the LAC's address and port, each for a tunnel of its own (the
// Assigned Tunnel ID changes every time), before the genuine LAC dials: each takes the place of
// the attempt before it, and the log tells the stream in its first line, not in one line each;
// the close tells how many there were. The genuine LAC's SCCRQ, after them, takes the last one's
// place, is answered before its Inject returns, and its tunnel and call come up. The bursts'
// clock stands still: the stream is one burst however long this machine takes to send it.
TEST_F(L2TPControlTest, AStreamOfSCCRQsOfChangingTunnelsAddsAFewLogLines) {
    constexpr std::uint16_t kForged = 20000;
    constexpr std::uint16_t kFirst = 0x3000;  // the Assigned Tunnel IDs: 0x3000 to 0x7E1F
    mivtest::BurstClock clock;
    Lns lns;
    ASSERT_TRUE(lns.Open());
    L2TPTunnelMgr& tunnels = lns.rig.box->GetTunnelMgr();
    l2tptest::ScriptedLowerBox& lower = *lns.rig.lower;
    LogCapture capture;
    for (std::uint16_t i = 0; i < kForged; ++i) {
        const auto assigned = static_cast<std::uint16_t>(kFirst + i);
        ASSERT_EQ(lower.Inject(l2tptest::ForgedSCCRQ(assigned)), OXAResult_StopNotification) << i;
        if (i % 1000 != 0) continue;
        const Parsed sccrp = l2tptest::Parse(lower.Written().back().bytes);  // answered at once
        ASSERT_EQ(sccrp.messageType, 2) << i;
        ASSERT_EQ(sccrp.tunnel, assigned) << i;
        ASSERT_EQ(tunnels.GetSessionCount(), 1u) << i;
    }

    lns.peer.StartOver();
    ASSERT_EQ(lns.peer.Send(1, TunnelAvps("peer-lac")), OXAResult_StopNotification);
    const std::string log = capture.Stdout();
    const Parsed answer = l2tptest::Parse(lower.Written().back().bytes);
    EXPECT_EQ(answer.messageType, 2);
    EXPECT_EQ(answer.tunnel, Peer::kTunnel);
    EXPECT_EQ(l2tptest::Occurrences(log, "takes the place of tunnel"), 1u) << log.substr(0, 2000);
    EXPECT_LE(l2tptest::Occurrences(log, "\n"), 3u) << log.substr(0, 2000);
    // The first forged SCCRQ took the tunnel that waited; each after it, the genuine one too,
    // took the place of an attempt.
    EXPECT_EQ(lns.rig.box->GetStrayFrames(OXABoxL2TP::kReplacingSCCRQ), kForged);

    ASSERT_TRUE(ExpectSCCRPTo(lns.peer, Peer::kTunnel).ok);
    EXPECT_TRUE(lns.ConfirmAndCall());
    EXPECT_EQ(tunnels.GetSessionCount(), 1u);
    ExpectTheGenuineLacsTunnel(lns);

    LogCapture closing;
    lns.rig.conduit.Close();
    const std::string closed = closing.Stdout();
    EXPECT_EQ(l2tptest::Occurrences(closed, std::to_string(kForged) +
                                     " SCCRQs of another tunnel of the peer while open, each in the place of the attempt "
                                     "before it"),
              1u)
        << closed;
}

// ---- a forged message to the tunnel that waits for its SCCRQ

// A message for the waiting tunnel's own ID (l2tptest::ToTheWaitingTunnelMessages) is one for an
// unknown tunnel: dropped with L2TPBadTunnelID, nothing answered, no acknowledgement and no Hello
// started, the waiting tunnel's numbers and queues untouched. The genuine LAC's SCCRQ (Ns 0) is
// then the next expected, and the waiting tunnel becomes its tunnel, with its call.
TEST_F(L2TPControlTest, AMessageToTheWaitingTunnelsIDLeavesItWaiting) {
    for (const l2tptest::ToTheWaitingTunnel& c : l2tptest::ToTheWaitingTunnelMessages()) {
        SCOPED_TRACE(c.what);
        Lns lns;
        lns.rig.box->SetProperty(OXAProperty_L2TPHelloTimer, static_cast<OxaInt>(60000));
        ASSERT_TRUE(lns.Open());
        L2TPTunnelMgr& tunnels = lns.rig.box->GetTunnelMgr();
        const L2TPTunnelMgr::TunnelPtr waiting = tunnels.GetPendingTunnel();
        ASSERT_TRUE(waiting);
        const Bytes forged = c.DatagramFor(tunnels);
        ASSERT_FALSE(forged.empty());
        lns.rig.lower->Inject(forged);
        EXPECT_EQ(lns.rig.box->GetResult(), OXAResult_L2TPBadTunnelID);
        EXPECT_EQ(lns.rig.lower->WrittenCount(), 0u);
        EXPECT_FALSE(tunnels.GetZLBAckTimer().IsArmed());
        EXPECT_FALSE(tunnels.GetHelloTimer().IsArmed());
        EXPECT_FALSE(tunnels.GetRetransmitTimer().IsArmed());
        EXPECT_EQ(tunnels.GetPendingTunnel(), waiting);
        EXPECT_EQ(tunnels.GetSessionCount(), 0u);
        EXPECT_EQ(waiting->GetState(), L2TPState_IDLE);
        EXPECT_EQ(waiting->GetNrCount(), 0u);
        EXPECT_EQ(waiting->GetNsCount(), 0u);
        {
            OXAMutexLock lock(waiting->GetWaitQueueLock());
            EXPECT_TRUE(waiting->GetReceiveWaitQueue().IsEmpty());
        }
        EXPECT_FALSE(lns.rig.box->GetState() & OXAObjectState_Broken);
        EXPECT_EQ(lns.rig.box->GetLastResult(), OXAResult_NoError);

        // The genuine LAC, which saw nothing of it.
        ASSERT_TRUE(lns.Establish());
        EXPECT_EQ(lns.rig.Tunnel(), waiting);
        ExpectTheGenuineLacsTunnel(lns);
    }
}

// The same before our own LAC, over a cable: the forged message reaches the LNS first, then the
// LAC sets up its tunnel and call, and PPP comes up over them.
TEST_F(L2TPControlTest, AMessageToTheWaitingTunnelsIDLeavesTheLnsToOurLac) {
    for (const l2tptest::ToTheWaitingTunnel& c : l2tptest::ToTheWaitingTunnelMessages()) {
        SCOPED_TRACE(c.what);
        l2tptest::PppOverL2tp link;
        bool forged = false;
        ASSERT_TRUE(link.Open([&] {
            const Bytes datagram = c.DatagramFor(link.lnsBox->GetTunnelMgr());
            forged = !datagram.empty();
            link.lnsWire->Arrive(datagram);
        })) << std::hex << link.lacResult << " " << link.lnsResult;
        EXPECT_TRUE(forged);
        ExpectTunnelAndCallBothEnds(link);
        EXPECT_EQ(link.lnsBox->GetTunnelMgr().GetSessionCount(), 1u);
    }
}

TEST_F(L2TPControlTest, AnSCCRQWithoutWindowKeepsThePeerWindowOfFour) {
    Lns lns;
    ASSERT_TRUE(lns.Open());
    std::vector<Bytes> avps;
    for (const Bytes& avp : TunnelAvps())
        if (l2tptest::Get16(avp.data() + 4) != 10) avps.push_back(avp);
    lns.peer.Send(1, avps);
    ASSERT_TRUE(lns.peer.Expect(2).ok);
    EXPECT_EQ(lns.rig.Tunnel()->GetPeerRXWindowSize(), 4);
}

TEST_F(L2TPControlTest, MessagesOutOfPlaceEndTheirTunnelOrCall) {
    struct Case {
        const char* what;
        std::uint16_t type;
        std::vector<Bytes> avps;
        bool establishFirst;
        int answer;  // StopCCN or CDN
    };
    const Case cases[] = {
        {"SCCRP while waiting for SCCCN", 2, TunnelAvps(), false, 4},
        {"a second SCCRQ on an established tunnel", 1, TunnelAvps("again", 0x3333), true, 4},
        {"an ICRP on an established call", 11, {Avp(14, Word(Peer::kCall))}, true, 14},
        {"an ICCN with TX Connect Speed 0", 12, {Avp(24, Dword(0)), Avp(19, Dword(1))}, false, 14},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Lns lns;
        ASSERT_TRUE(lns.Open());
        if (c.establishFirst) {
            ASSERT_TRUE(lns.Establish());
        } else {
            lns.peer.Send(1, TunnelAvps());
            ASSERT_TRUE(lns.peer.Expect(2).ok);
            if (c.type == 12) {
                lns.peer.Send(3, {});
                lns.peer.Send(10, {Avp(14, Word(Peer::kCall))});
                ASSERT_TRUE(lns.peer.Expect(11).ok);
            }
        }
        lns.peer.Send(c.type, c.avps);
        const Parsed answer = lns.peer.Expect(c.answer);
        ASSERT_TRUE(answer.ok);
        if (c.answer == 14) {
            EXPECT_EQ(lns.rig.CallState(), L2TPState_IDLE);
            EXPECT_NE(lns.rig.TunnelState(), L2TPState_IDLE);  // a call's end leaves its tunnel
        } else {
            EXPECT_EQ(lns.rig.TunnelState(), L2TPState_IDLE);
        }
    }
}

// ---- what the peer's StopCCN and CDN do

TEST_F(L2TPControlTest, AStopCCNOrCDNOfThePeerReachesTheBoxsResult) {
    DebugKey key(true);
    struct Case {
        const char* what;
        std::uint16_t type;
        Bytes result;
        std::vector<Bytes> more;
        OXAResult last;
        bool tunnelStays;
        std::string line;
    };
    const Case cases[] = {
        {"StopCCN 1: a request to clear", 4, ResultValue(1, 0), {}, OXAResult_L2TPPtdr_GEN_REQ_TO_CLR_CTL_CON, false,
         "Reason for Tunnel disconnect  =>  General request to clear control connection "},
        {"StopCCN 2/0 with a text", 4, ResultValue(2, 0, "bye"), {}, OXAResult_OperationCancelled, false,
         "Reason for Tunnel disconnect  =>  General error: No error: bye"},
        {"CDN 3: administrative", 14, ResultValue(3, 0), {}, OXAResult_NoError, true,
         "Reason for Call-Session disconnect  =>  Call disconnected for administrative reasons "},
        {"CDN 2/6", 14, ResultValue(2, 6), {}, OXAResult_L2TPPgdr_LAC_VENDOR_ERROR, true,
         "Reason for Call-Session disconnect  =>  General Call disconnect error: A generic vendor-specific error occurred in the LAC "},
        {"CDN with a PPP Disconnect Cause of code 7", 14, ResultValue(3, 0),
         {Avp(46, {0x00, 0x07, 0xC0, 0x21, 0x01, 'l', 'o', 'o', 'p'}, false)}, OXAResult_L2TPPdrPpp_MAGIC_NUMBER_ERROR, true,
         "PPP disconnect reason  =>  LCP failure: Magic Number error; link possibly looped back: loop"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Lns lns;
        ASSERT_TRUE(lns.Open());
        ASSERT_TRUE(lns.Establish());
        std::vector<Bytes> avps = c.type == 4 ? std::vector<Bytes>{Avp(9, Word(Peer::kTunnel))}
                                              : std::vector<Bytes>{Avp(14, Word(Peer::kCall))};
        avps.push_back(Avp(1, c.result));
        avps.insert(avps.end(), c.more.begin(), c.more.end());
        LogCapture capture;
        ASSERT_EQ(lns.peer.Send(c.type, avps), OXAResult_StopNotification);
        const std::string out = capture.Stdout();
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        if (!c.more.empty()) {
            const auto unknown = out.find("Unknown PPP Disconnect Cause code = 7");
            EXPECT_NE(unknown, std::string::npos);
            EXPECT_LT(unknown, out.find("PPP disconnect reason"));
        }
        // The last message is acknowledged at once.
        const auto written = lns.rig.lower->Written();
        const Parsed zlb = l2tptest::Parse(written.back().bytes);
        EXPECT_EQ(zlb.messageType, 1000);
        EXPECT_EQ(zlb.nr, lns.peer.ns);
        EXPECT_EQ(lns.rig.box->GetLastResult(), c.last);
        EXPECT_EQ((lns.rig.box->GetState() & OXAObjectState_Broken) != 0, c.last != OXAResult_NoError);
        EXPECT_EQ(lns.rig.TunnelState() == L2TPState_ESTABLISHED, c.tunnelStays);
        if (c.tunnelStays) {
            EXPECT_EQ(lns.rig.CallState(), L2TPState_IDLE);
            // The call is gone: data is refused.
            const Bytes ppp = {0xFF, 0x03, 0x00, 0x21, 0x45};
            lns.rig.conduit.Write(ppp.data(), static_cast<std::uint32_t>(ppp.size()));
            if (c.last == OXAResult_NoError) {
                EXPECT_EQ(lns.rig.box->GetResult(), OXAResult_L2TPSessionNotOpen);
            }
        }
    }
}

// The box below breaks (its transport is gone): an open LNS breaks with the result it names and
// tells the boxes above itself, in place of the box below; a LAC that opens fails its open with
// that result.
TEST_F(L2TPControlTest, ABreakOfTheBoxBelowIsTheBoxsBreak) {
    {
        Lns lns;
        ASSERT_TRUE(lns.Open());
        ASSERT_TRUE(lns.Establish());
        EXPECT_EQ(lns.rig.lower->Break(OXAResult_IPCircuitReset), OXAResult_StopNotification);
        EXPECT_NE(lns.rig.box->GetState() & OXAObjectState_Broken, 0u);
        EXPECT_EQ(lns.rig.box->GetLastResult(), OXAResult_IPCircuitReset);
        EXPECT_NE(lns.rig.conduit.GetState() & OXAObjectState_Broken, 0u);
    }
    {
        Lac lac;
        lac.rig.OpenAsync();
        ASSERT_TRUE(lac.peer.Expect(1).ok);
        EXPECT_EQ(lac.rig.lower->Break(OXAResult_IPNetDown), OXAResult_NoError);
        EXPECT_EQ(lac.rig.WaitOpened(), OXAResult_IPNetDown);
        EXPECT_EQ(lac.rig.box->GetLastResult(), OXAResult_IPNetDown);
    }
}

// ---- tunnel authentication

TEST_F(L2TPControlTest, AnLnsThatChallengesAcceptsOnlyTheRightResponse) {
    struct Case {
        const char* what;
        int response;  // 0 none, 1 right (identifier 3), 2 wrong secret, 3 short, 4 identifier 2
        bool accepted;
    };
    const Case cases[] = {
        {"the right response", 1, true},   {"no response", 0, false},           {"another secret", 2, false},
        {"eight bytes", 3, false},         {"identifier 2 in an SCCCN", 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Lns lns(2);
        ASSERT_TRUE(lns.Open());
        lns.peer.Send(1, TunnelAvps());
        const Parsed sccrp = lns.peer.Expect(2);
        ASSERT_TRUE(sccrp.ok);
        EXPECT_EQ(Types(sccrp), (std::vector<std::uint16_t>{0, 9, 2, 7, 3, 4, 10, 11, 8}));
        const Bytes challenge = sccrp.Find(11)->value;
        ASSERT_EQ(challenge.size(), 16u);
        const Bytes right = Response(3, kSecret, challenge);
        std::vector<Bytes> avps;
        if (c.response == 1) avps.push_back(Avp(13, right));
        if (c.response == 2) avps.push_back(Avp(13, Response(3, "other-secret", challenge)));
        if (c.response == 3) avps.push_back(Avp(13, Bytes(right.begin(), right.begin() + 8)));
        if (c.response == 4) avps.push_back(Avp(13, Response(2, kSecret, challenge)));
        lns.peer.Send(3, avps);
        if (c.accepted) {
            EXPECT_EQ(lns.rig.TunnelState(), L2TPState_ESTABLISHED);
            continue;
        }
        const Parsed stop = lns.peer.Expect(4);
        ASSERT_TRUE(stop.ok);
        EXPECT_EQ(stop.Find(1)->value, ResultValue(2, 6, "Bad AVP: Challenge Response"));
        // A refused attempt: the LNS waits for the next SCCRQ with a new tunnel, and the LAC's
        // next attempt, answered rightly, gets its tunnel.
        EXPECT_FALSE(lns.rig.box->GetState() & OXAObjectState_Broken);
        EXPECT_EQ(lns.rig.box->GetLastResult(), OXAResult_NoError);
        const L2TPTunnelMgr::TunnelPtr waiting = lns.rig.box->GetTunnelMgr().GetPendingTunnel();
        ASSERT_TRUE(waiting);
        EXPECT_NE(waiting->GetLocalID(), stop.Find(9)->Number());
        lns.peer.StartOver();
        lns.peer.Send(1, TunnelAvps());
        const Parsed again = lns.peer.Expect(2);
        ASSERT_TRUE(again.ok);
        lns.peer.Send(3, {Avp(13, Response(3, kSecret, again.Find(11)->value))});
        EXPECT_EQ(lns.rig.TunnelState(), L2TPState_ESTABLISHED);
    }
}

TEST_F(L2TPControlTest, AChallengeIsAnsweredWithTheIdentifierOfItsMessage) {
    // As LNS: the response goes in the SCCRP, with identifier 2.
    {
        Lns lns;  // no challenge of its own
        ASSERT_TRUE(lns.Open());
        const Bytes challenge = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
        std::vector<Bytes> avps = TunnelAvps();
        avps.push_back(Avp(11, challenge));
        lns.peer.Send(1, avps);
        const Parsed sccrp = lns.peer.Expect(2);
        ASSERT_TRUE(sccrp.ok);
        EXPECT_EQ(Types(sccrp), (std::vector<std::uint16_t>{0, 9, 13, 2, 7, 3, 4, 10, 8}));
        EXPECT_EQ(sccrp.Find(13)->value, Response(2, kSecret, challenge));
    }
    // As LAC: in the SCCCN, with identifier 3.
    {
        Lac lac;
        lac.rig.OpenAsync();
        ASSERT_TRUE(lac.peer.Expect(1).ok);
        const Bytes challenge(16, 0x5A);
        std::vector<Bytes> avps = TunnelAvps();
        avps.push_back(Avp(11, challenge));
        lac.peer.Send(2, avps);
        const Parsed scccn = lac.peer.Expect(3);
        ASSERT_TRUE(scccn.ok);
        EXPECT_EQ(Types(scccn), (std::vector<std::uint16_t>{0, 13}));
        EXPECT_EQ(scccn.Find(13)->value, Response(3, kSecret, challenge));
    }
}

TEST_F(L2TPControlTest, ALacThatChallengesChecksTheSCCRP) {
    struct Case {
        const char* what;
        std::uint8_t identifier;
        const char* secret;
        bool accepted;
    };
    const Case cases[] = {
        {"identifier 2, as RFC 2661 has it", 2, kSecret, true},
        {"identifier 3, as older instances answer", 3, kSecret, true},
        {"another secret", 2, "not-the-secret", false},
        {"another identifier", 4, kSecret, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Lac lac(2);
        lac.rig.OpenAsync();
        const Parsed sccrq = lac.peer.Expect(1);
        ASSERT_TRUE(sccrq.ok);
        EXPECT_EQ(Types(sccrq), (std::vector<std::uint16_t>{0, 9, 2, 7, 3, 4, 10, 11, 8}));
        std::vector<Bytes> avps = TunnelAvps();
        avps.push_back(Avp(13, Response(c.identifier, c.secret, sccrq.Find(11)->value)));
        const auto sent = std::chrono::steady_clock::now();
        lac.peer.Send(2, avps);
        if (c.accepted) {
            EXPECT_TRUE(lac.peer.Expect(3).ok);
            EXPECT_EQ(lac.rig.TunnelState(), L2TPState_ESTABLISHED);
            lac.rig.conduit.Close();
            continue;
        }
        const Parsed stop = lac.peer.Expect(4);
        ASSERT_TRUE(stop.ok);
        EXPECT_EQ(stop.Find(1)->value, ResultValue(2, 6, "Bad AVP: Challenge Response"));
        // The open ends with the box broken, at once.
        EXPECT_EQ(lac.rig.WaitOpened(), OXAResult_OperationCancelled);
        EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s);
        EXPECT_EQ(lac.rig.box->GetLastResult(), OXAResult_OperationCancelled);
    }
}

TEST_F(L2TPControlTest, WithoutATunnelSecretNothingIsAuthenticated) {
    // A box that is to challenge does not open.
    {
        Lac lac(2, nullptr);
        LogCapture capture;
        EXPECT_EQ(lac.rig.conduit.Open(), OXAResult_InvalidConfiguration);
        EXPECT_NE(capture.Stdout().find("No tunnel secret configured"), std::string::npos);
        EXPECT_EQ(lac.rig.lower->WrittenCount(), 0u);
    }
    // A Challenge of the peer is refused.
    Lns lns(4, nullptr);
    ASSERT_TRUE(lns.Open());
    std::vector<Bytes> avps = TunnelAvps();
    avps.push_back(Avp(11, Bytes(16, 1)));
    lns.peer.Send(1, avps);
    const Parsed stop = lns.peer.Expect(4);
    ASSERT_TRUE(stop.ok);
    EXPECT_EQ(stop.Find(1)->value, ResultValue(2, 6, "No tunnel secret configured"));
}

TEST_F(L2TPControlTest, TheDefaultSecretAndTheFixedIdentifierAreSettings) {
    OXARegistry registry(pf::registry::Root::CurrentUser);
    const char secret[] = "from-the-registry";
    ASSERT_EQ(registry.CreateKey(kL2TPSettingsKey), OXAResult_NoError);
    ASSERT_EQ(registry.WriteValue(nullptr, pf::registry::kTypeString, kL2TPDefaultSecretValue, secret), OXAResult_NoError);
    const std::uint32_t on = 1;
    ASSERT_EQ(registry.WriteValue(nullptr, pf::registry::kTypeDword, kL2TPFixedIdentifierValue, &on), OXAResult_NoError);

    Lns lns(2, nullptr);
    ASSERT_TRUE(lns.Open());
    const Bytes challenge(16, 0x33);
    std::vector<Bytes> avps = TunnelAvps();
    avps.push_back(Avp(11, challenge));
    lns.peer.Send(1, avps);
    const Parsed sccrp = lns.peer.Expect(2);
    ASSERT_TRUE(sccrp.ok);
    EXPECT_EQ(sccrp.Find(13)->value, Response(3, secret, challenge));  // the fixed identifier
    lns.peer.Send(3, {Avp(13, Response(3, secret, sccrp.Find(11)->value))});
    EXPECT_EQ(lns.rig.TunnelState(), L2TPState_ESTABLISHED);
}

// Frame diagnostics and every verbose line on through a challenge in each direction: neither
// the secret nor a response is in the log.
TEST_F(L2TPControlTest, NoLogLineHoldsTheSecretOrAResponse) {
    DebugKey key(true);
    LogCapture capture;
    Lns lns(2);
    lns.rig.box->SetProperty(OXAProperty_DAREEnableFrameDiags, static_cast<OxaInt>(1));
    ASSERT_TRUE(lns.Open());
    const Bytes challenge(16, 0x77);
    std::vector<Bytes> avps = TunnelAvps();
    avps.push_back(Avp(11, challenge));
    lns.peer.Send(1, avps);
    const Parsed sccrp = lns.peer.Expect(2);
    ASSERT_TRUE(sccrp.ok);
    const Bytes wrong = Response(3, "guess", sccrp.Find(11)->value);
    lns.peer.Send(3, {Avp(13, wrong)});
    ASSERT_TRUE(lns.peer.Expect(4).ok);
    lns.rig.conduit.Close();
    const std::string out = capture.Stdout();
    EXPECT_NE(out.find("CHAP response in frame"), std::string::npos) << out;
    EXPECT_EQ(out.find(kSecret), std::string::npos);
    for (const Bytes& value : {sccrp.Find(13)->value, Response(3, kSecret, sccrp.Find(11)->value), wrong,
                               sccrp.Find(11)->value})
        EXPECT_EQ(out.find(Hex(value).substr(0, 24)), std::string::npos) << Hex(value);
}

// ---- retransmission and close

TEST_F(L2TPControlTest, AnUnansweredSCCRQIsSentAgainWhileTheBoxOpens) {
    L2TPTunnelMgr::SetTimeScaleForTest(100);  // 20, 30, 50, 80 ms
    Lac lac;
    lac.rig.box->SetProperty(OXAProperty_DARETimeoutOpen, static_cast<OxaInt>(30));
    lac.rig.OpenAsync();
    ASSERT_TRUE(lac.rig.lower->WaitForCount(5));
    const auto sent = lac.rig.lower->Written();
    for (std::size_t i = 0; i < 5; ++i) {
        const Parsed p = l2tptest::Parse(sent[i].bytes);
        EXPECT_EQ(p.messageType, 1);
        EXPECT_EQ(p.ns, 0);
    }
    const std::chrono::milliseconds gaps[] = {20ms, 30ms, 50ms, 80ms};
    for (std::size_t i = 1; i < 5; ++i) EXPECT_GE(sent[i].at - sent[i - 1].at, gaps[i - 1] - 2ms) << i;
    EXPECT_EQ(lac.rig.TunnelState(), L2TPState_WAIT_CTL_REPLY);
    EXPECT_EQ(lac.rig.CallState(), L2TPState_WAIT_TUNNEL);
    EXPECT_TRUE(lac.rig.box->GetState() & OXAObjectState_Opening);
    // After the sixth sending the box gives up: the tunnel closes (with a StopCCN).
    EXPECT_EQ(lac.rig.WaitOpened(), OXAResult_L2TPNoPeerResponse);
    std::size_t requests = 0;
    for (const auto& d : lac.rig.lower->Written()) requests += l2tptest::Parse(d.bytes).messageType == 1;
    EXPECT_EQ(requests, 6u);
    EXPECT_EQ(l2tptest::Parse(lac.rig.lower->Written().back().bytes).messageType, 4);
}

TEST_F(L2TPControlTest, CloseSendsCDNThenStopCCNEachAcknowledged) {
    L2TPTunnelMgr::SetTimeScaleForTest(1);  // the peer has its 2 s to acknowledge
    DebugKey key(true);
    Lac lac;
    ASSERT_TRUE(lac.Establish());
    LogCapture capture;
    const auto start = std::chrono::steady_clock::now();
    std::thread closer([&] { EXPECT_EQ(lac.rig.conduit.Close(), OXAResult_NoError); });
    const Parsed cdn = lac.peer.Expect(14);
    ASSERT_TRUE(cdn.ok);
    EXPECT_EQ(Types(cdn), (std::vector<std::uint16_t>{0, 14, 1}));
    EXPECT_EQ(cdn.session, Peer::kCall);
    EXPECT_EQ(cdn.Find(1)->value, ResultValue(2, 0));  // no failure: result 2, error 0, no text
    lac.peer.Ack();
    const Parsed stop = lac.peer.Expect(4);
    ASSERT_TRUE(stop.ok);
    EXPECT_EQ(stop.Find(1)->value, ResultValue(2, 0));
    lac.peer.Ack();
    closer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // Each wait ended with the acknowledgement it waited for.
    const std::string out = capture.Stdout();
    EXPECT_NE(out.find("Tunnel/Call TX-Wait queue is EMPTY (all frames in the Wait Q were acked)"), std::string::npos) << out;
    EXPECT_NE(out.find("Tunnel TX-Wait queue is EMPTY (all frames in the Wait Q were acked)"), std::string::npos) << out;
    EXPECT_EQ(out.find("NOT Empty"), std::string::npos);
    // No Broken report for an orderly close.
    EXPECT_FALSE(lac.rig.box->GetState() & OXAObjectState_Broken);
    EXPECT_EQ(lac.rig.box->GetLastResult(), OXAResult_NoError);
}

TEST_F(L2TPControlTest, AClosingLnsWaitsForEachAcknowledgementAWhileOnly) {
    L2TPTunnelMgr::SetTimeScaleForTest(10);  // each wait 200 ms
    DebugKey key(true);
    Lns lns;
    ASSERT_TRUE(lns.Open());
    ASSERT_TRUE(lns.Establish());
    LogCapture capture;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(lns.rig.conduit.Close(), OXAResult_NoError);  // the peer acknowledges nothing
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 390ms);
    const std::string out = capture.Stdout();
    EXPECT_NE(out.find("Tunnel/Call TX-Wait queue is NOT Empty"), std::string::npos) << out;
    EXPECT_NE(out.find("Tunnel TX-Wait queue is NOT Empty"), std::string::npos) << out;
    const auto cdn = lns.peer.Expect(14);
    ASSERT_TRUE(cdn.ok);
    EXPECT_TRUE(lns.peer.Expect(4).ok);
    EXPECT_EQ(lns.rig.box->GetTunnelMgr().FindTunnel(0), nullptr);
}

// ---- properties, defaults, the unit test, the registrar

TEST_F(L2TPControlTest, PropertiesKeepTheirRules) {
    Lns lns;
    OXABoxL2TP& box = *lns.rig.box;
    OXAResult r = 0;
    // Defaults.
    EXPECT_EQ(GetInt(box, OXAProperty_L2TPAuthentication), 4);
    EXPECT_EQ(GetInt(box, OXAProperty_L2TPDataChannelSequencing), 0);
    EXPECT_EQ(GetInt(box, OXAProperty_L2TPHelloTimer), 0);
    EXPECT_EQ(GetInt(box, OXAProperty_L2TPMaxRetransmits), 5);
    EXPECT_EQ(GetInt(box, OXAProperty_L2TPRXWindowSize), 10);
    EXPECT_EQ(GetInt(box, OXAProperty_L2TPSendZLBTimer), 1000);
    EXPECT_EQ(GetInt(box, OXAProperty_L2TPTXConnectSpeed), 56000);
    // The secret is never read back; an authentication other than 2 or 4 is refused.
    GetText(box, OXAProperty_L2TPChapSecret, &r);
    EXPECT_EQ(r, OXAResult_PropertyNotGettable);
    {
        LogCapture capture;
        EXPECT_EQ(box.SetProperty(OXAProperty_L2TPAuthentication, static_cast<OxaInt>(3)), OXAResult_InvalidConfiguration);
        EXPECT_NE(capture.Stdout().find("ERROR: Error setting authentication type  =>  unknown value = 0x00000003"),
                  std::string::npos);
    }
    EXPECT_EQ(GetInt(box, OXAProperty_L2TPAuthentication), 4);
    // The peer's values exist only while the box is not closed.
    GetText(box, OXAProperty_L2TPPeerHostName, &r);
    EXPECT_EQ(r, OXAResult_ObjectNotOpen);
    GetInt(box, OXAProperty_L2TPPeerTXConnectSpeed, &r);
    EXPECT_EQ(r, OXAResult_ObjectNotOpen);
    EXPECT_EQ(box.SetProperty(OXAProperty_L2TPPeerHostName, "x"), OXAResult_PropertyNotSettable);
    EXPECT_EQ(box.SetProperty(OXAProperty_L2TPPeerRXWindowSize, static_cast<OxaInt>(3)), OXAResult_PropertyNotSettable);
    EXPECT_EQ(box.SetProperty(OXAProperty_L2TPHostName, static_cast<OxaInt>(3)), OXAResult_PropertyTypeMismatch);
    // Texts are cut: 49 characters of a secret, 255 of a name.
    const std::string longName(300, 'n');
    EXPECT_EQ(box.SetProperty(OXAProperty_L2TPHostName, longName.c_str()), OXAResult_NoError);
    EXPECT_EQ(GetText(box, OXAProperty_L2TPHostName), longName.substr(0, 255));

    ASSERT_TRUE(lns.Open());
    struct Write {
        std::uint32_t id;
        OxaInt value;
        OXAResult expected;
    };
    const Write writes[] = {
        {OXAProperty_L2TPRXWindowSize, 4, OXAResult_ObjectBusy},     {OXAProperty_L2TPAuthentication, 2, OXAResult_ObjectBusy},
        {OXAProperty_L2TPIsNetworkServer, 0, OXAResult_ObjectBusy},  {OXAProperty_L2TPMaxRetransmits, 1, OXAResult_ObjectBusy},
        {OXAProperty_L2TPSendZLBTimer, 5, OXAResult_ObjectBusy},     {OXAProperty_L2TPTXConnectSpeed, 5, OXAResult_ObjectBusy},
        {OXAProperty_L2TPDataChannelSequencing, 1, OXAResult_ObjectBusy}, {OXAProperty_L2TPHelloTimer, 60000, OXAResult_NoError},
    };
    for (const Write& w : writes) EXPECT_EQ(box.SetProperty(w.id, w.value), w.expected) << std::hex << w.id;
    EXPECT_EQ(box.SetProperty(OXAProperty_L2TPChapSecret, "new"), OXAResult_ObjectBusy);
    EXPECT_EQ(box.SetProperty(OXAProperty_L2TPHostName, "new"), OXAResult_ObjectBusy);
    EXPECT_EQ(GetInt(box, OXAProperty_L2TPHelloTimer), 60000);
    EXPECT_EQ(GetInt(box, OXAProperty_L2TPRXWindowSize), 10);
    EXPECT_EQ(GetText(box, OXAProperty_L2TPPeerHostName, &r), "");  // no SCCRQ yet
    EXPECT_EQ(r, OXAResult_NoError);
    // The DARE box's properties are still there.
    EXPECT_EQ(GetInt(box, OXAProperty_DARETimeoutOpen), 15);
}

TEST_F(L2TPControlTest, AnOpenFillsInTheNamesThatAreEmpty) {
    {
        Lns lns;
        ASSERT_TRUE(lns.Open());
        EXPECT_EQ(GetText(*lns.rig.box, OXAProperty_L2TPHostName), "VEK LNS Host");
        EXPECT_EQ(GetText(*lns.rig.box, OXAProperty_L2TPVendorName), "VEK LNS Vendor");
    }
    Lac lac;
    lac.rig.box->SetProperty(OXAProperty_L2TPHostName, "my-host");
    lac.rig.OpenAsync();
    const Parsed sccrq = lac.peer.Expect(1);
    ASSERT_TRUE(sccrq.ok);
    EXPECT_EQ(sccrq.Find(7)->Text(), "my-host");
    EXPECT_EQ(sccrq.Find(8)->Text(), "VEK LAC Vendor");
    EXPECT_EQ(GetText(*lac.rig.box, OXAProperty_L2TPVendorName), "VEK LAC Vendor");
    lac.rig.conduit.Close();
}

TEST_F(L2TPControlTest, WithAWindowOfFourNoWindowSizeIsSent) {
    Lac lac;
    lac.rig.box->SetProperty(OXAProperty_L2TPRXWindowSize, static_cast<OxaInt>(4));
    lac.rig.box->SetProperty(OXAProperty_L2TPDataChannelSequencing, static_cast<OxaInt>(1));
    lac.rig.OpenAsync();
    const Parsed sccrq = lac.peer.Expect(1);
    ASSERT_TRUE(sccrq.ok);
    EXPECT_EQ(Types(sccrq), (std::vector<std::uint16_t>{0, 9, 2, 7, 3, 4, 8}));
    lac.peer.Send(2, TunnelAvps());
    ASSERT_TRUE(lac.peer.Expect(10).ok);
    lac.peer.Send(11, {Avp(14, Word(Peer::kCall))});
    const Parsed iccn = lac.peer.Expect(12);
    ASSERT_TRUE(iccn.ok);
    EXPECT_EQ(Types(iccn), (std::vector<std::uint16_t>{0, 19, 24, 39}));  // Sequencing Required, empty
    EXPECT_TRUE(iccn.Find(39)->value.empty());
    EXPECT_EQ(lac.rig.WaitOpened(), OXAResult_NoError);
}

TEST_F(L2TPControlTest, OutgoingCallsAreNotServed) {
    DebugKey key(true);
    Lns lns;
    ASSERT_TRUE(lns.Open());
    ASSERT_TRUE(lns.Establish());
    LogCapture capture;
    lns.peer.Send(7, {Avp(14, Word(5)), Avp(15, Dword(1))});
    EXPECT_NE(capture.Stdout().find("OCRQ packet (not currently implemented)"), std::string::npos);
    EXPECT_EQ(lns.rig.TunnelState(), L2TPState_ESTABLISHED);
    EXPECT_EQ(lns.rig.CallState(), L2TPState_ESTABLISHED);
    for (auto send : {&OXABoxL2TP::SendOCRQ, &OXABoxL2TP::SendOCRP, &OXABoxL2TP::SendOCCN, &OXABoxL2TP::SendWEN,
                      &OXABoxL2TP::SendSLI})
        EXPECT_EQ((lns.rig.box->*send)(), OXAResult_Unimplemented);
}

TEST_F(L2TPControlTest, TheUnitTestOfALacOnlySaysItSkips) {
    Lac lac;
    ASSERT_TRUE(lac.Establish());
    LogCapture capture;
    EXPECT_EQ(lac.rig.box->SetProperty(OXAProperty_DARERunUnitTest, static_cast<OxaInt>(1)), OXAResult_NoError);
    const std::string out = capture.Stdout();
    EXPECT_NE(out.find("OXABoxL2TP Unit Test => Skipping Data-Packet-Sequencing Test (run from LNS side)"),
              std::string::npos);
    EXPECT_NE(out.find("OXABoxL2TP Unit Test => Passed"), std::string::npos);
    EXPECT_EQ(out.find("Start Data-Packet-Sequencing Test"), std::string::npos);
}

TEST_F(L2TPControlTest, TheRegistrarMakesIt) {
    OXACore* core = OXACore::Create();
    ASSERT_NE(core, nullptr);
    {
        OXAConduit conduit(core);
        ASSERT_EQ(conduit.AddBox(OXABoxType_L2TP), OXAResult_NoError);
        auto* box = dynamic_cast<OXABoxL2TP*>(conduit.TopBox());
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->GetType(), 0x05100900u);
    }
    OXACore::Release(core);
}

}  // namespace
