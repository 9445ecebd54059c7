// The PPP box in a conduit: below it a box that carries frames to a PPP service of the test
// (the peer) on threads of its own, as the PPPoE box does; above it the conduit's read queue
// or a box of the test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "OxaBoxPpp/oxaBoxPPP.h"
#include "oxaConduit.h"
#include "oxaCore.h"
#include "tests/engine/Source/OxaBoxPpp/pppServiceTestSupport.h"
#include "tests/engine/Source/oxaTestBoxes.h"
#include "tests/support/log_capture.h"

namespace {

using namespace ppptest;
using oxatest::Recorder;

const std::uint32_t kServerIp = Ipv4(10, 64, 0, 1);
const std::uint32_t kClientIp = Ipv4(10, 64, 0, 2);
const std::uint32_t kDns1 = Ipv4(10, 64, 0, 53);
constexpr std::uint32_t kWireBoxType = 0x0420F400u;

// The box below the PPP box: frames written go to the peer service on one thread; what the
// peer writes comes up on another, announced as incoming data.
class WireBox : public OXABox, public CDorvL1Driver {
public:
    explicit WireBox(CDorvL2Driver* peer) : OXABox(kWireBoxType, nullptr), m_peer(peer) {
        m_down = std::thread([this] { Run(m_toPeer, true); });
        m_up = std::thread([this] { Run(m_fromPeer, false); });
    }
    ~WireBox() override { Stop(); }

    void Stop() {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_stop = true;
            m_changed.notify_all();
        }
        if (m_down.joinable()) m_down.join();
        if (m_up.joinable()) m_up.join();
    }

    OXAResult Open() override {
        SetState(OXAObjectState_Open, false);
        return OXAResult_NoError;
    }
    OXAResult Close() override {
        SetState(OXAObjectState_Closed, false);
        return OXAResult_NoError;
    }
    OXAResult Write(const void* buffer, std::uint32_t length) override {
        const auto* bytes = static_cast<const std::uint8_t*>(buffer);
        std::lock_guard<std::mutex> lock(m_lock);
        m_written.push_back(ParseSyncFrame(bytes, length));
        if (!dropToPeer) m_toPeer.emplace_back(bytes, bytes + length);
        m_changed.notify_all();
        return OXAResult_NoError;
    }
    OXAResult ReadPtr(void*& data, std::uint32_t& length) override {
        ++reads;
        if (noReadPtr) return OXAResult_Unimplemented;
        if (m_pending.empty()) {
            length = 0;
            return OXAResult_NoObjectsAvailable;
        }
        m_handedOut.swap(m_pending);
        m_pending.clear();
        data = m_handedOut.data();
        length = static_cast<std::uint32_t>(m_handedOut.size());
        return OXAResult_NoError;
    }
    OXAResult Read(void* buffer, std::uint32_t& length) override {
        ++reads;
        if (OxaFailed(readResult)) return readResult;
        if (m_pending.empty()) {
            length = 0;
            return OXAResult_NoObjectsAvailable;
        }
        const std::uint32_t n = std::min<std::uint32_t>(length, static_cast<std::uint32_t>(m_pending.size()));
        std::memcpy(buffer, m_pending.data(), n);
        m_pending.erase(m_pending.begin(), m_pending.begin() + n);
        length = n;
        return OXAResult_NoError;
    }

    // The peer's layer 1.
    bool L1Control(std::uint32_t, const PppL1StartRecord*) override { return true; }
    bool RequestL1(bool) override { return true; }
    bool GetL1Status(bool* up) override {
        if (up) *up = true;
        return true;
    }
    bool WriteL1Data(const std::uint8_t* data, std::uint32_t length) override {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!dropFromPeer) m_fromPeer.emplace_back(data, data + length);
        m_changed.notify_all();
        return true;
    }
    void GetDriverInfo(PppDriverInfo*) override {}

    // A frame as if the peer had sent it.
    void Inject(const Bytes& frame) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_fromPeer.push_back(frame);
        m_changed.notify_all();
    }
    // The lower layer reports the line gone, on its own thread as a real one would.
    void Break(OXAResult result) {
        std::thread([this, result] { Notify(0, OXAResult_ConduitBroken, result, true); }).join();
    }
    // The peer hangs up below (a PADT): the box is Broken, then tells the boxes above.
    void HangUp(OXAResult result) {
        std::thread([this, result] {
            SetState(GetState() | OXAObjectState_Broken, false);
            Notify(0, OXAResult_ConduitBroken, result, true);
        }).join();
    }
    std::vector<Packet> Written(std::uint32_t protocol, std::uint8_t code = 0) {
        std::lock_guard<std::mutex> lock(m_lock);
        std::vector<Packet> out;
        for (const Packet& p : m_written)
            if (p.protocol == protocol && (code == 0 || p.Code() == code)) out.push_back(p);
        return out;
    }

    std::atomic<bool> dropToPeer{false};
    std::atomic<bool> dropFromPeer{false};
    std::atomic<bool> noReadPtr{false};
    std::atomic<OXAResult> readResult{OXAResult_NoError};
    std::atomic<int> reads{0};

private:
    void Run(std::deque<Bytes>& queue, bool toPeer) {
        std::unique_lock<std::mutex> lock(m_lock);
        for (;;) {
            m_changed.wait(lock, [&] { return m_stop || !queue.empty(); });
            if (m_stop) return;
            Bytes frame = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            if (toPeer) {
                m_peer->ReceiveL1Data(frame.data(), static_cast<std::uint32_t>(frame.size()));
            } else if (GetConduit()) {
                m_pending = frame;
                Notify(0, OXAResult_IncomingDataAvailable, static_cast<OxaInt>(frame.size()), false);
            }
            lock.lock();
        }
    }

    CDorvL2Driver* m_peer;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<Bytes> m_toPeer;
    std::deque<Bytes> m_fromPeer;
    std::vector<Packet> m_written;
    Bytes m_pending;     // only touched on the up thread
    Bytes m_handedOut;
    bool m_stop = false;
    std::thread m_down;
    std::thread m_up;
};

// A box above the PPP box that takes no data (or reads it).
class UpperBox : public OXABox {
public:
    UpperBox() : OXABox(0x0400F500u, nullptr) {}
    OXAResult Open() override {
        SetState(OXAObjectState_Open, false);
        return OXAResult_NoError;
    }
    OXAResult Close() override {
        SetState(OXAObjectState_Closed, false);
        return OXAResult_NoError;
    }
    OXAResult Notification(OXAConduit* conduit, OXABox* box, std::uint32_t, OXAResult result, OxaInt parameter) override {
        if (result != OXAResult_IncomingDataAvailable) return OXAResult_NoError;
        notified.fetch_add(1);
        if (readIt) {
            std::uint8_t buffer[2048];
            std::uint32_t length = sizeof buffer;
            if (box->Read(buffer, length) == OXAResult_NoError) received.fetch_add(1);
        }
        (void)conduit;
        (void)parameter;
        return OXAResult_StopNotification;
    }
    std::atomic<bool> readIt{true};
    std::atomic<int> notified{0};
    std::atomic<int> received{0};
};

// A PPP box as client in a conduit over the wire to a peer service of the test.
struct Rig {
    explicit Rig(bool boxIsClient = true, bool withUpper = false)
        : peer(!boxIsClient), wire(new WireBox(peer.service.get())), conduit(nullptr, "ppp-test") {
        peer.info.pL1Driver = wire;
        if (!boxIsClient) {
            peer.SetCredentials("guest", "");
        } else {
            peer.info.configSettings.LocalOptions().IpAddress(true, kServerIp);
            peer.info.configSettings.PeerOptions().IpAddress(true, kClientIp);
            peer.info.configSettings.PeerOptions().PrimaryDns(true, kDns1);
        }
        conduit.AddBox(wire);
        box = new OXABoxPPP(nullptr);
        conduit.AddBox(box);
        if (withUpper) {
            upper = new UpperBox;
            conduit.AddBox(upper);
        }
        recorder.Attach(&conduit);
        box->SetProperty(OXAProperty_PPPIsSynchronous, 1);
        if (!boxIsClient) box->SetProperty(OXAProperty_PPPRunAsPPPServer, 1);
    }
    ~Rig() {
        conduit.Close();
        wire->Stop();
        peer.layer1.StopCarrier();
        // The peer's layer 1 is the wire box, which goes with the conduit.
        if (peer.service->IsServiceStarted()) peer.service->L2StartService(CDorvL2Driver::L2_StopService, nullptr);
        conduit.SetProperty(OXAProperty_ConduitCallback, 0);
    }
    bool StartPeer() { return peer.Start(); }
    // A peer that asks for CHAP and refuses the box's password.
    bool StartRefusingPeer() {
        peer.RequireAuthentication(PPP_PROTOCOL_CHAP);
        peer.SetCredentials("guest", "right");
        box->SetProperty(OXAProperty_PPPUserName, "guest");
        box->SetProperty(OXAProperty_PPPPassword, "wrong");
        return StartPeer();
    }
    // Conduit-Broken reports of the PPP box, with their results.
    std::vector<OxaInt> BrokenReports() {
        std::vector<OxaInt> out;
        for (const auto& r : recorder.Reports())
            if (r.box == box && r.result == OXAResult_ConduitBroken) out.push_back(r.parameter);
        return out;
    }
    std::vector<OxaInt> Progress() {
        std::vector<OxaInt> out;
        for (const auto& r : recorder.Reports())
            if (r.box == box && r.result == OXAResult_ProgressIndication && (r.parameter & 0xFFFFFF00) == 0x04100000)
                out.push_back(r.parameter);
        return out;
    }
    OxaInt Get(std::uint32_t id) {
        OxaInt value = 0;
        EXPECT_EQ(box->GetProperty(id, &value), OXAResult_NoError) << std::hex << id;
        return value;
    }

    TestService peer;
    WireBox* wire;
    OXABoxPPP* box = nullptr;
    UpperBox* upper = nullptr;
    OXAConduit conduit;
    Recorder recorder;
};

TEST(OXABoxPPP, PropertiesWhileClosed) {
    OXABoxPPP box(nullptr);
    OxaInt v = 0;
    const struct {
        std::uint32_t id;
        OxaInt value;
    } defaults[] = {{OXAProperty_PPPMRU, 1500},
                    {OXAProperty_PPPMTU, 1948},
                    {OXAProperty_PPPMaxLCPConfigure, 10},
                    {OXAProperty_PPPRespondToEchoRequest, 1},
                    {OXAProperty_PPPRunAsPPPServer, 0},
                    {OXAProperty_PPPIsSynchronous, 0},
                    {OXAProperty_PPPPeerIPAddress, 0xFFFFFFFFu},
                    {OXAProperty_PPPPeerDNS1, 0xFFFFFFFFu},
                    {OXAProperty_PPPForceAuthentType, 0},
                    {OXAProperty_PPPWaitForTermAck, 0},
                    {OXAProperty_PPPPeriodicHeartbeat, 0}};
    for (const auto& d : defaults) {
        ASSERT_EQ(box.GetProperty(d.id, &v), OXAResult_NoError) << std::hex << d.id;
        EXPECT_EQ(v, d.value) << std::hex << d.id;
    }
    char text[256];
    EXPECT_EQ(box.GetProperty(OXAProperty_PPPChapAuthentError, text), OXAResult_ObjectNotOpen);
    EXPECT_EQ(box.SetProperty(OXAProperty_PPPChapAuthentError, "x"), OXAResult_PropertyNotSettable);
    EXPECT_EQ(box.GetProperty(OXAProperty_PPPPopUpSpyWindow, &v), OXAResult_PropertyNotGettable);
    EXPECT_EQ(box.SetProperty(OXAProperty_PPPPopUpSpyWindow, 1), OXAResult_NoError);
    EXPECT_EQ(box.GetProperty(OXAProperty_PPPTestForPeerHeartbeat, &v), OXAResult_PropertyNotGettable);
    EXPECT_EQ(box.GetProperty(OXAProperty_PPPUserName, &v), OXAResult_PropertyTypeMismatch);

    EXPECT_EQ(box.SetProperty(OXAProperty_PPPMRU, 50), OXAResult_NoError);
    EXPECT_EQ(box.GetProperty(OXAProperty_PPPMRU, &v), OXAResult_NoError);
    EXPECT_EQ(v, 100u);
    const std::string longName(300, 'u');
    EXPECT_EQ(box.SetProperty(OXAProperty_PPPUserName, longName.c_str()), OXAResult_NoError);
    ASSERT_EQ(box.GetProperty(OXAProperty_PPPUserName, text), OXAResult_NoError);
    EXPECT_EQ(std::string(text), std::string(254, 'u'));
    EXPECT_EQ(box.SetProperty(OXAProperty_PPPIsSynchronous, 1), OXAResult_NoError);
    EXPECT_EQ(box.GetProperty(OXAProperty_PPPIsSynchronous, &v), OXAResult_NoError);
    EXPECT_EQ(v, 1u);

    PppDriverInfo info;
    box.GetDriverInfo(&info);
    EXPECT_STREQ(info.name, "OXABoxPPP");
}

// The property dump (also written when the box opens) never shows a PPP value.
TEST(OXABoxPPP, DumpsShowNoCredential) {
    Rig rig;
    ASSERT_TRUE(rig.StartPeer());
    rig.box->SetProperty(OXAProperty_PPPUserName, "guest-name");
    rig.box->SetProperty(OXAProperty_PPPPassword, "s3cr3t-pw");
    mivtest::LogCapture log;
    const OXAResult opened = rig.conduit.Open();
    rig.box->DumpProperties(OXADiagKind_Critical);
    const std::string out = log.Stdout();
    ASSERT_EQ(opened, OXAResult_NoError);
    EXPECT_NE(out.find("OXABoxPPP::DumpProperties()"), std::string::npos) << out;
    EXPECT_EQ(out.find("s3cr3t-pw"), std::string::npos) << out;
    EXPECT_EQ(out.find("guest-name"), std::string::npos) << out;
}

// A client opens against a server that asks for CHAP: the progress runs Starting,
// Authenticating, Negotiating-IP, IPCP-Layer-Up, and the addresses read as negotiated.
TEST(OXABoxPPP, OpensWithProgressAndTheNegotiatedAddresses) {
    Rig rig;
    rig.peer.RequireAuthentication(PPP_PROTOCOL_CHAP);
    rig.peer.SetCredentials("guest", "pw");
    ASSERT_TRUE(rig.StartPeer());
    rig.box->SetProperty(OXAProperty_PPPUserName, "guest");
    rig.box->SetProperty(OXAProperty_PPPPassword, "pw");
    ASSERT_EQ(rig.conduit.Open(), OXAResult_NoError);
    EXPECT_EQ(rig.box->GetState(), OXAObjectState_Open);
    EXPECT_EQ(rig.Progress(), (std::vector<OxaInt>{OXAProgress_PPPStarting, OXAProgress_PPPAuthenticating,
                                                    OXAProgress_PPPNegotiatingIP, OXAProgress_PPPIPCPLayerUp}));
    EXPECT_EQ(rig.Get(OXAProperty_PPPMyIPAddress), kClientIp);
    EXPECT_EQ(rig.Get(OXAProperty_PPPPeerIPAddress), kServerIp);
    EXPECT_EQ(rig.Get(OXAProperty_PPPPeerDNS1), kDns1);
    EXPECT_EQ(rig.Get(OXAProperty_PPPPeerDNS2), 0xFFFFFFFFu);
    char text[256];
    EXPECT_EQ(rig.box->GetProperty(OXAProperty_PPPChapAuthentError, text), OXAResult_NoError);
    EXPECT_STREQ(text, "");

    // Written while open: busy, and the old name stays for the next open.
    EXPECT_EQ(rig.box->SetProperty(OXAProperty_PPPUserName, "other"), OXAResult_ObjectBusy);
    EXPECT_EQ(rig.box->SetProperty(OXAProperty_PPPMRU, 1400), OXAResult_ObjectBusy);
    ASSERT_EQ(rig.box->GetProperty(OXAProperty_PPPUserName, text), OXAResult_NoError);
    EXPECT_STREQ(text, "guest");

    // IP through the conduit, both ways.
    const Bytes ip = Hex("45 00 00 14 00 00 00 00 40 00 00 00 0a 40 00 02 0a 40 00 01");
    ASSERT_EQ(rig.conduit.Write(ip.data(), static_cast<std::uint32_t>(ip.size())), OXAResult_NoError);
    ASSERT_TRUE(rig.peer.layer3.WaitForPackets(1));
    EXPECT_EQ(rig.peer.layer3.Packets()[0], ip);
    EXPECT_EQ(rig.wire->Written(PPP_PROTOCOL_IP).size(), 1u);
    rig.peer.service->SendL2Frame(ip.data(), static_cast<std::uint32_t>(ip.size()), PPP_PROTOCOL_IP);
    std::uint8_t buffer[64];
    std::uint32_t length = 0;
    ASSERT_TRUE(WaitFor([&] {
        length = sizeof buffer;
        return rig.conduit.Read(buffer, length) == OXAResult_NoError;
    }));
    EXPECT_EQ(Bytes(buffer, buffer + length), ip);

    // Closing terminates with LCP and ends Link-Dead.
    ASSERT_EQ(rig.conduit.Close(), OXAResult_NoError);
    EXPECT_EQ(rig.box->GetState(), OXAObjectState_Closed);
    EXPECT_EQ(rig.wire->Written(PPP_PROTOCOL_LCP, LPC_TerminateRequest).size(), 1u);
    EXPECT_EQ(rig.Progress().back(), OXAProgress_PPPLinkDead);
    EXPECT_TRUE(rig.BrokenReports().empty());
    EXPECT_EQ(rig.box->Write(ip.data(), 20), OXAResult_ObjectNotOpen);
}

// An IP packet longer than the peer's MRU is not sent, and the write says so; one of exactly
// the MRU goes out.
TEST(OXABoxPPP, APacketLongerThanThePeersMruIsRefused) {
    Rig rig;
    rig.peer.info.configSettings.LocalOptions().Mru(0, true, 1200);
    ASSERT_TRUE(rig.StartPeer());
    ASSERT_EQ(rig.conduit.Open(), OXAResult_NoError);
    ASSERT_EQ(rig.Get(OXAProperty_PPPMTU), 1200u);
    Bytes ip = Hex("45 00 00 14 00 00 00 00 40 00 00 00 0a 40 00 02 0a 40 00 01");
    const struct {
        std::uint32_t length;
        OXAResult result;
    } cases[] = {{1201, OXAResult_IPMessageTruncated},
                 {1948, OXAResult_IPMessageTruncated},
                 {4000, OXAResult_IPMessageTruncated},  // more than a frame holds
                 {1200, OXAResult_NoError}};
    for (const auto& c : cases) {
        ip.resize(c.length, 0x5A);
        EXPECT_EQ(rig.conduit.Write(ip.data(), c.length), c.result) << c.length;
    }
    ASSERT_TRUE(rig.peer.layer3.WaitForPackets(1));
    EXPECT_EQ(rig.peer.layer3.Packets().size(), 1u);
    EXPECT_EQ(rig.peer.layer3.Packets()[0].size(), 1200u);
    const auto written = rig.wire->Written(PPP_PROTOCOL_IP);
    ASSERT_EQ(written.size(), 1u);
}

// The user destroys the conduit from the Conduit-Broken report of a failed periodic heartbeat,
// which runs on the heartbeat's own timer thread: the destruction does not wait for that
// thread, and the thread touches nothing that went.
TEST(OXABoxPPP, DestroyedFromTheHeartbeatsBrokenReportWithoutWaitingForItself) {
    // The peer's frames reach the wire box only while it exists.
    struct PeerLink : CDorvL1Driver {
        bool L1Control(std::uint32_t, const PppL1StartRecord*) override { return true; }
        bool RequestL1(bool) override { return true; }
        bool GetL1Status(bool* up) override {
            if (up) *up = true;
            return true;
        }
        bool WriteL1Data(const std::uint8_t* data, std::uint32_t length) override {
            std::lock_guard<std::mutex> lock(m_lock);
            return wire ? wire->WriteL1Data(data, length) : true;
        }
        void GetDriverInfo(PppDriverInfo*) override {}
        void Cut() {
            std::lock_guard<std::mutex> lock(m_lock);
            wire = nullptr;
        }
        std::mutex m_lock;
        WireBox* wire = nullptr;
    };
    struct Scene {
        PeerLink link;
        OXAConduit* conduit = nullptr;
        OXABoxPPP* box = nullptr;
        std::atomic<double> destroySeconds{-1};
        OXAEvent destroyed{true};
    };
    static Scene* scene = nullptr;

    Scene local;  // outlives the peer, which says goodbye through the link
    scene = &local;
    TestService peer(false);
    peer.info.configSettings.LocalOptions().IpAddress(true, kServerIp);
    peer.info.configSettings.PeerOptions().IpAddress(true, kClientIp);
    auto* wire = new WireBox(peer.service.get());
    local.link.wire = wire;
    peer.info.pL1Driver = &local.link;
    local.conduit = new OXAConduit(nullptr, "ppp-heartbeat");
    local.conduit->AddBox(wire);
    local.box = new OXABoxPPP(nullptr);
    local.conduit->AddBox(local.box);
    local.box->SetProperty(OXAProperty_PPPIsSynchronous, 1);
    local.box->SetProperty(OXAProperty_PPPPeriodicHeartbeat, 300);
    auto callback = [](OXAConduit* conduit, OXABox* box, std::uint32_t, OXAResult result, OxaInt, OxaInt) {
        if (box != scene->box || result != OXAResult_ConduitBroken) return;
        scene->link.Cut();
        const auto start = std::chrono::steady_clock::now();
        delete conduit;
        scene->destroySeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        scene->destroyed.Set();
    };
    local.conduit->SetProperty(OXAProperty_ConduitCallback,
                               reinterpret_cast<OxaInt>(static_cast<OXAConduitCallback>(callback)));
    ASSERT_TRUE(peer.Start());
    ASSERT_EQ(local.conduit->Open(), OXAResult_NoError);

    mivtest::LogCapture log;
    wire->dropToPeer = true;  // the peer hears nothing more, so it answers no Echo-Request
    // A frame from the peer arms the heartbeat; silence follows.
    const Bytes ip = Hex("45 00 00 14 00 00 00 00 40 00 00 00 0a 40 00 02 0a 40 00 01");
    peer.service->SendL2Frame(ip.data(), static_cast<std::uint32_t>(ip.size()), PPP_PROTOCOL_IP);
    const OXAResult waited = local.destroyed.Wait(30000);
    const std::string out = log.Stdout();
    if (waited != OXAResult_NoError) {
        local.link.Cut();
        delete local.conduit;
    }
    ASSERT_EQ(waited, OXAResult_NoError);
    EXPECT_NE(out.find("Failed Peer Heartbeat test"), std::string::npos);
    EXPECT_EQ(out.find("Have waited"), std::string::npos) << out;
    EXPECT_EQ(out.find("Terminating the thread"), std::string::npos) << out;
    EXPECT_LT(local.destroySeconds.load(), 10.0);
    scene = nullptr;
}

// The server of conduit B assigns the addresses set on it.
TEST(OXABoxPPP, AsServerAssignsItsAddresses) {
    Rig rig(false);
    rig.box->SetProperty(OXAProperty_PPPMyIPAddress, kServerIp);
    rig.box->SetProperty(OXAProperty_PPPPeerIPAddress, kClientIp);
    rig.box->SetProperty(OXAProperty_PPPPeerDNS1, kDns1);
    ASSERT_TRUE(rig.StartPeer());
    ASSERT_EQ(rig.conduit.Open(), OXAResult_NoError);
    ASSERT_TRUE(rig.peer.layer3.WaitForLayer2Open(true));
    const PppIpConfig ip = rig.peer.Ip();
    EXPECT_EQ(ip.localAddress, kClientIp);
    EXPECT_EQ(ip.peerAddress, kServerIp);
    EXPECT_EQ(ip.primaryDns, kDns1);
    EXPECT_EQ(rig.Get(OXAProperty_PPPRunAsPPPServer), 1u);
    EXPECT_EQ(rig.Get(OXAProperty_PPPPeerDNS1), kDns1);
}

// The lower box breaks after the link was open: the service learns layer 1 is down and the
// conduit hears once from the PPP box, with PPPLostCarrierOPEN.
TEST(OXABoxPPP, ALowerBreakIsReportedOnceAsLostCarrierOpen) {
    Rig rig;
    ASSERT_TRUE(rig.StartPeer());
    ASSERT_EQ(rig.conduit.Open(), OXAResult_NoError);
    rig.wire->Break(OXAResult_PPPoEReceivedPADT);
    rig.wire->Break(OXAResult_PPPoEReceivedPADT);
    EXPECT_EQ(rig.BrokenReports(), (std::vector<OxaInt>{OXAResult_PPPLostCarrierOPEN}));
    EXPECT_TRUE(rig.box->GetState() & OXAObjectState_Broken);
    EXPECT_FALSE(rig.box->GetService()->IsLayer1Up());
    ASSERT_EQ(rig.conduit.Close(), OXAResult_NoError);
    EXPECT_EQ(rig.box->GetState(), OXAObjectState_Closed);
}

// A modem's lost carrier is stopped and reported as the box's own result.
TEST(OXABoxPPP, AModemLostCarrierIsStoppedAndReportedAsItsOwn) {
    Rig rig;
    ASSERT_TRUE(rig.StartPeer());
    ASSERT_EQ(rig.conduit.Open(), OXAResult_NoError);
    rig.wire->Break(OXAResult_ModemLostCarrier);
    EXPECT_EQ(rig.BrokenReports(), (std::vector<OxaInt>{OXAResult_PPPLostCarrierOPEN}));
    for (const auto& r : rig.recorder.Reports())
        EXPECT_FALSE(r.box == rig.wire && r.result == OXAResult_ConduitBroken) << "the lower report went on upward";
}

// Without IPCP within 20 s the open returns PPPTimeout, or the first failure recorded before.
TEST(OXABoxPPP, AnOpenThatSeesNoIpcpTimesOutAfterTwentySeconds) {
    Rig silent;
    silent.wire->dropToPeer = true;
    Rig refused;
    ASSERT_TRUE(refused.StartRefusingPeer());
    OXAResult silentResult = 0, refusedResult = 0;
    const auto start = std::chrono::steady_clock::now();
    std::thread other([&] { refusedResult = refused.conduit.Open(); });
    silentResult = silent.conduit.Open();
    other.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(silentResult, OXAResult_PPPTimeout);
    EXPECT_EQ(refusedResult, OXAResult_PPPAuthenticationFailed);
    EXPECT_GE(seconds, 19.5);
    // Configure-Requests every 3 s meanwhile: at 0, 3, ... 18 s (a loaded machine may be late).
    const std::size_t requests = silent.wire->Written(PPP_PROTOCOL_LCP, LPC_ConfigureRequest).size();
    EXPECT_GE(requests, 6u);
    EXPECT_LE(requests, 8u);
}

// A refused login, as an access concentrator ends it: its CHAP Failure, the Terminate exchange,
// then its hang-up from below. The link started once; its end is no new start, and the open
// returns the refusal.
TEST(OXABoxPPP, ARefusedLoginEndsTheLinkWithoutStartingItAgain) {
    Rig rig;
    ASSERT_TRUE(rig.StartRefusingPeer());
    OXAResult opened = OXAResult_NoError;
    std::thread opener([&] { opened = rig.conduit.Open(); });
    // The client has sent its Terminate-Request and had it acknowledged: its automaton rests.
    const bool ended = WaitFor([&] {
        CVekPppDorv* service = rig.box->GetService();
        const std::uint32_t state = service->GetCurFsaState();
        return !rig.wire->Written(PPP_PROTOCOL_LCP, LPC_TerminateRequest).empty() &&
               service->GetCurPppPhase() == PPP_PHASE_LinkEstablishment &&
               (state == FSA_STATE_Closed || state == FSA_STATE_Stopped);
    });
    rig.wire->HangUp(OXAResult_PPPoEReceivedPADT);
    opener.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(opened, OXAResult_PPPAuthenticationFailed);
    EXPECT_EQ(rig.box->GetState(), OXAObjectState_Closed);
    EXPECT_EQ(rig.Progress(), (std::vector<OxaInt>{OXAProgress_PPPStarting, OXAProgress_PPPAuthenticating,
                                                    OXAProgress_PPPTerminating, OXAProgress_PPPLinkDead}));
    EXPECT_TRUE(rig.BrokenReports().empty());
}

// A close asked for while the box opens cancels the open.
TEST(OXABoxPPP, ACloseRequestCancelsTheOpen) {
    Rig rig;
    rig.wire->dropToPeer = true;
    rig.conduit.SetProperty(OXAProperty_ConduitIsAsync, 1);
    ASSERT_EQ(rig.conduit.Open(), OXAResult_Executing);
    ASSERT_TRUE(WaitFor([&] { return (rig.box->GetState() & OXAObjectState_Opening) != 0; }));
    ASSERT_EQ(rig.conduit.Close(), OXAResult_NoError);
    ASSERT_EQ(rig.recorder.openReported.Wait(10000), OXAResult_NoError);
    bool cancelled = false;
    for (const auto& r : rig.recorder.Reports())
        if (!r.box && r.result == OXAResult_OperationCancelled) cancelled = true;
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(rig.box->GetState(), OXAObjectState_Closed);
}

// The heartbeat test: 0 sends one Echo-Request and waits 5000 ms; with 3000 it waits 3000 ms,
// sends a second one and waits 5000 ms.
class HeartbeatTest : public testing::TestWithParam<std::uint32_t> {};

TEST_P(HeartbeatTest, WaitsForTheEchoReply) {
    const std::uint32_t reply = GetParam();
    Rig rig;
    ASSERT_TRUE(rig.StartPeer());
    ASSERT_EQ(rig.conduit.Open(), OXAResult_NoError);
    // First with a peer that answers.
    EXPECT_EQ(rig.box->SetProperty(OXAProperty_PPPTestForPeerHeartbeat, reply), OXAResult_NoError);
    const std::size_t before = rig.wire->Written(PPP_PROTOCOL_LCP, LPC_EchoRequest).size();
    rig.wire->dropToPeer = true;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rig.box->SetProperty(OXAProperty_PPPTestForPeerHeartbeat, reply), OXAResult_Timeout);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::size_t echoes = rig.wire->Written(PPP_PROTOCOL_LCP, LPC_EchoRequest).size() - before;
    if (reply == 0) {
        EXPECT_EQ(echoes, 1u);
        EXPECT_GE(seconds, 4.9);
    } else {
        EXPECT_EQ(echoes, 2u);
        EXPECT_GE(seconds, (reply + 5000) / 1000.0 - 0.1);
    }
}

INSTANTIATE_TEST_SUITE_P(ReplyTimes, HeartbeatTest, testing::Values(0u, 3000u));

// The periodic heartbeat: a steady stream of frames keeps it from expiring; silence for one
// period runs exactly one heartbeat test, whose failure breaks the conduit with PPPDisconnected.
TEST(OXABoxPPP, PeriodicHeartbeat) {
    Rig rig;
    ASSERT_TRUE(rig.StartPeer());
    rig.box->SetProperty(OXAProperty_PPPPeriodicHeartbeat, 2000);
    rig.box->SetProperty(OXAProperty_PPPPeriodicHeartbeat2, 300);
    ASSERT_EQ(rig.conduit.Open(), OXAResult_NoError);
    const Bytes ip = Hex("45 00 00 14 00 00 00 00 40 00 00 00 0a 40 00 02 0a 40 00 01");
    for (int i = 0; i < 15; ++i) {
        rig.peer.service->SendL2Frame(ip.data(), static_cast<std::uint32_t>(ip.size()), PPP_PROTOCOL_IP);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(rig.wire->Written(PPP_PROTOCOL_LCP, LPC_EchoRequest).empty());
    EXPECT_EQ(rig.box->GetService()->HeartbeatTimer().GetTestsRun(), 0u);

    rig.wire->dropToPeer = true;
    ASSERT_TRUE(WaitFor([&] { return !rig.BrokenReports().empty(); }, 20000));
    EXPECT_EQ(rig.BrokenReports(), (std::vector<OxaInt>{OXAResult_PPPDisconnected}));
    EXPECT_EQ(rig.box->GetService()->HeartbeatTimer().GetTestsRun(), 1u);
    EXPECT_EQ(rig.wire->Written(PPP_PROTOCOL_LCP, LPC_EchoRequest).size(), 2u);
}

TEST(OXABoxPPP, NoHeartbeatWithoutAPeriod) {
    Rig rig;
    ASSERT_TRUE(rig.StartPeer());
    ASSERT_EQ(rig.conduit.Open(), OXAResult_NoError);
    rig.wire->dropToPeer = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(rig.box->GetService()->HeartbeatTimer().GetTestsRun(), 0u);
    EXPECT_TRUE(rig.wire->Written(PPP_PROTOCOL_LCP, LPC_EchoRequest).empty());
}

// The peer changes the heartbeat through Echo data.
TEST(OXABoxPPP, EchoDataCommandsTheHeartbeat) {
    Rig rig;
    ASSERT_TRUE(rig.StartPeer());
    ASSERT_EQ(rig.conduit.Open(), OXAResult_NoError);
    const std::uint32_t peerMagic = 0x22222222u;
    auto echo = [&](std::uint8_t code, const std::string& text) {
        rig.wire->Inject(SyncFrame(PPP_PROTOCOL_LCP, MakePacket(code, 1, Concat({Be32(peerMagic), Bytes(text.begin(), text.end())}))));
    };
    echo(LPC_EchoRequest, "disablepppheartbeat 5000");
    EXPECT_TRUE(WaitFor([&] { return rig.box->GetPeriodicHeartbeat() == 10000; }));
    echo(LPC_EchoReply, "DisablePPPHeartbeat   25000");
    EXPECT_TRUE(WaitFor([&] { return rig.box->GetPeriodicHeartbeat() == 25000; }));
    echo(LPC_EchoRequest, "DisablePPPHeartbeat");
    EXPECT_TRUE(WaitFor([&] { return rig.box->GetPeriodicHeartbeat() == 0; }));
    EXPECT_TRUE(WaitFor([&] { return rig.wire->Written(PPP_PROTOCOL_LCP, LPC_EchoReply).size() == 2; }));

    // With PPPRespondToEchoRequest off, Echo-Requests go unanswered.
    rig.box->SetProperty(OXAProperty_PPPRespondToEchoRequest, 0);
    echo(LPC_EchoRequest, "");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(rig.wire->Written(PPP_PROTOCOL_LCP, LPC_EchoReply).size(), 2u);
}

// A packet that no upper box reads during the notification is dropped with a warning.
TEST(OXABoxPPP, APacketTheUpperBoxDoesNotReadIsDropped) {
    Rig rig(true, true);
    rig.upper->readIt = false;
    ASSERT_TRUE(rig.StartPeer());
    ASSERT_EQ(rig.conduit.Open(), OXAResult_NoError);
    const Bytes ip = Hex("45 00 00 14 00 00 00 00 40 00 00 00 0a 40 00 02 0a 40 00 01");
    mivtest::LogCapture log;
    rig.peer.service->SendL2Frame(ip.data(), static_cast<std::uint32_t>(ip.size()), PPP_PROTOCOL_IP);
    ASSERT_TRUE(WaitFor([&] { return rig.upper->notified.load() == 1; }));
    rig.upper->readIt = true;
    // Frames come up in order on one thread: once the second is read, the first was dealt with.
    rig.peer.service->SendL2Frame(ip.data(), static_cast<std::uint32_t>(ip.size()), PPP_PROTOCOL_IP);
    const bool read = WaitFor([&] { return rig.upper->received.load() == 1; });
    const std::string out = log.Stdout();
    EXPECT_TRUE(read);
    EXPECT_NE(out.find("The upper box did not correctly read data.  Frame"), std::string::npos);
}

// A lower box that cannot hand out a pointer is read into the box's buffer; one that answers
// OutOfMemory is reported and not asked again.
TEST(OXABoxPPP, LowerBoxesWithoutPointersAndWithFailingReads) {
    Rig rig;
    rig.wire->noReadPtr = true;
    ASSERT_TRUE(rig.StartPeer());
    ASSERT_EQ(rig.conduit.Open(), OXAResult_NoError);

    // Only the injected frame comes up from now on.
    rig.wire->dropFromPeer = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    rig.wire->readResult = OXAResult_OutOfMemory;
    const int before = rig.wire->reads.load();
    mivtest::LogCapture log;
    rig.wire->Inject(SyncFrame(PPP_PROTOCOL_IP, Hex("45 00 00 04")));
    const bool read = WaitFor([&] { return rig.wire->reads.load() >= before + 2; });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string out = log.Stdout();
    ASSERT_TRUE(read);
    EXPECT_EQ(rig.wire->reads.load(), before + 2) << "ReadPtr, then one Read";
    EXPECT_NE(out.find("lower layer box returned OXAResult_OutOfMemory"), std::string::npos);
}

// The registrar makes PPP boxes by type.
TEST(OXABoxPPP, TheRegistrarMakesIt) {
    OXACore* core = OXACore::Create();
    ASSERT_NE(core, nullptr);
    {
        OXAConduit conduit(core);
        ASSERT_EQ(conduit.AddBox(OXABoxType_PPP), OXAResult_NoError);
        EXPECT_NE(dynamic_cast<OXABoxPPP*>(conduit.TopBox()), nullptr);
    }
    OXACore::Release(core);
}

}  // namespace
