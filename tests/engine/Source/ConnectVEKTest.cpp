// The connect test's driver on a road of fake boxes (the registrar makes them in place of the
// PPPoE, PPP, WAN adapter and front-end finder boxes): what goes where, the record, the four
// callbacks, the close order, failures that the orderly close would report, re-entry, and the
// guest login. The real road is tests/lab/road.
#include "ConnectVEK.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DnsQueryWin32.h"
#include "OxaBoxPpp/oxaBoxPPP.h"
#include "mivoryDrivers.h"
#include "oxaBoxIPFilter.h"
#include "oxaConduit.h"
#include "oxaCore.h"
#include "oxaNames.h"
#include "platform/net/network_params.h"
#include "oxaBoxBlockingOpen.h"
#include "tests/engine/Source/oxaTestBoxes.h"
#include "tests/support/dns_lab.h"
#include "tests/support/netns.h"

namespace {

std::uint32_t Ip(const char* dotted) {
    in_addr address{};
    inet_pton(AF_INET, dotted, &address);
    return address.s_addr;
}

// ---- the fake road

class FakeBox;

struct FakeRoad {
    std::mutex lock;
    std::vector<std::string> journal;                       // "open:<box>", "close:<box>"
    std::map<std::string, OXAResult> openResult;            // by box name; missing: success
    std::map<std::string, std::map<std::uint32_t, OxaInt>> served;
    std::map<std::string, std::map<std::uint32_t, OxaInt>> written;
    std::map<std::string, std::string> userName;            // PPPUserName by box
    OXAResult wanBreaksOnClose = 0;                          // the WAN box reports it while closing
    bool wanSilent = false;                                  // the WAN box never reports its dial-up
    std::string hangUpDuring;                                // the PPPoE box hangs up as this box opens
    FakeBox* pppoe = nullptr;
    std::atomic<int> alive{0};
    int pppMade = 0;

    void Reset() {
        std::lock_guard<std::mutex> l(lock);
        journal.clear();
        openResult.clear();
        served.clear();
        written.clear();
        userName.clear();
        wanBreaksOnClose = 0;
        wanSilent = false;
        hangUpDuring.clear();
        pppMade = 0;
    }
    void Add(const std::string& what) {
        std::lock_guard<std::mutex> l(lock);
        journal.push_back(what);
    }
    std::vector<std::string> Journal(const std::string& prefix) {
        std::lock_guard<std::mutex> l(lock);
        std::vector<std::string> out;
        for (const auto& e : journal)
            if (e.rfind(prefix, 0) == 0) out.push_back(e.substr(prefix.size()));
        return out;
    }
};
FakeRoad g_road;

bool Accepts(const std::string& name, std::uint32_t id) {
    if (name.rfind("ppp-", 0) == 0)
        return id == OXAProperty_PPPRunAsPPPServer || id == OXAProperty_PPPIsSynchronous ||
               id == OXAProperty_PPPMyIPAddress || id == OXAProperty_PPPPeerIPAddress || id == OXAProperty_PPPPeerDNS1;
    if (name == "tfep") return id == OXAProperty_TfepFinderLocalAddress;
    return false;
}

class FakeBox : public OXABox {
public:
    FakeBox(std::string name, std::uint32_t type) : OXABox(type, nullptr), m_name(std::move(name)) { ++g_road.alive; }
    ~FakeBox() override {
        --g_road.alive;
        if (g_road.pppoe == this) g_road.pppoe = nullptr;
    }

    // The concentrator ends the session (a PADT): the box is Broken and tells the boxes above.
    void HangUp() {
        SetState(GetState() | OXAObjectState_Broken, false);
        Notify(0, OXAResult_ConduitBroken, OXAResult_PPPoEReceivedPADT, true);
    }

    using OXABox::GetProperty;
    using OXABox::SetProperty;
    OXAResult GetProperty(std::uint32_t id, OxaInt* value) override {
        std::lock_guard<std::mutex> l(g_road.lock);
        auto& served = g_road.served[m_name];
        if (auto it = served.find(id); it != served.end()) {
            *value = it->second;
            return OXAResult_NoError;
        }
        return OXABox::GetProperty(id, value);
    }
    OXAResult SetProperty(std::uint32_t id, OxaInt value) override {
        if (!Accepts(m_name, id)) return OXABox::SetProperty(id, value);
        std::lock_guard<std::mutex> l(g_road.lock);
        g_road.written[m_name][id] = value;
        return OXAResult_NoError;
    }
    OXAResult SetProperty(std::uint32_t id, const char* value) override {
        if (id != OXAProperty_PPPUserName || m_name.rfind("ppp-", 0) != 0) return OXABox::SetProperty(id, value);
        std::lock_guard<std::mutex> l(g_road.lock);
        g_road.userName[m_name] = value ? value : "";
        return OXAResult_NoError;
    }
    OXAResult Open() override {
        g_road.Add("open:" + m_name);
        if (m_name == g_road.hangUpDuring && g_road.pppoe) g_road.pppoe->HangUp();
        SetState(OXAObjectState_Opening, false);
        OXAResult result = OXAResult_NoError;
        {
            std::lock_guard<std::mutex> l(g_road.lock);
            if (auto it = g_road.openResult.find(m_name); it != g_road.openResult.end()) result = it->second;
        }
        if (OxaFailed(result)) {
            SetState(OXAObjectState_Closed, false);
            return result;
        }
        // The dial-up is up at once: the blocking open above lets the open go on.
        if (m_name == "wan" && !g_road.wanSilent) Notify(0, OXAResult_ProgressIndication, OXAProgress_DUNConnected, true);
        SetState(OXAObjectState_Open, false);
        return OXAResult_NoError;
    }
    OXAResult Close() override {
        if (GetState() == OXAObjectState_Closed) return OXAResult_NoError;
        g_road.Add("close:" + m_name);
        if (m_name == "wan" && g_road.wanBreaksOnClose)
            Notify(0, OXAResult_ConduitBroken, static_cast<OxaInt>(g_road.wanBreaksOnClose), true);
        SetState(OXAObjectState_Closed, false);
        return OXAResult_NoError;
    }
    OXAResult Write(const void* buffer, std::uint32_t length) override {
        OXAConduit* conduit = GetConduit();
        return conduit ? conduit->WriteNext(this, buffer, length) : OXAResult_NoObjectsAvailable;
    }

private:
    std::string m_name;
};

OXABox* MakePppoe() {
    auto* box = new FakeBox("pppoe", OXABoxType_DorvPppoe);
    g_road.pppoe = box;
    return box;
}
OXABox* MakeWan() { return new FakeBox("wan", OXABoxType_DorvWanAdapter); }
OXABox* MakeTfep() { return new FakeBox("tfep", OXABoxType_TfepFinder); }
OXABox* MakePpp() {
    // Conduit B's boxes are added first: its PPP box is the first one made.
    std::lock_guard<std::mutex> l(g_road.lock);
    return new FakeBox(g_road.pppMade++ == 0 ? "ppp-b" : "ppp-a", OXABoxType_PPP);
}

class Slot {
public:
    Slot(std::uint32_t type, OXABoxFactory factory) : m_type(type), m_saved(OxaSetBoxFactory(type, factory)) {}
    ~Slot() { OxaSetBoxFactory(m_type, m_saved); }

private:
    std::uint32_t m_type;
    OXABoxFactory m_saved;
};

// What the four callbacks received.
struct Call {
    int phase;
    OXAConduit* conduit;
    OXABox* box;
    OXAResult result;
    std::uint32_t value;
};
std::mutex g_callLock;
std::vector<Call> g_calls;
void (*g_firstHook)() = nullptr;

template <int Phase>
void OnPhase(OXAConduit* conduit, OXABox* box, std::uint32_t, OXAResult result, std::uint32_t value) {
    {
        std::lock_guard<std::mutex> l(g_callLock);
        g_calls.push_back({Phase, conduit, box, result, value});
    }
    if (Phase == 1 && g_firstHook) g_firstHook();
}

std::vector<Call> Calls(int phase) {
    std::lock_guard<std::mutex> l(g_callLock);
    std::vector<Call> out;
    for (const Call& c : g_calls)
        if (c.phase == phase) out.push_back(c);
    return out;
}

std::vector<OXAResult> Failures(int phase) {
    std::vector<OXAResult> out;
    for (const Call& c : Calls(phase))
        if (OxaFailed(c.result)) out.push_back(c.result);
    return out;
}

bool AllZero(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i)
        if (bytes[i]) return false;
    return true;
}

class ConnectDriver : public testing::Test {
protected:
    void SetUp() override {
        g_road.Reset();
        {
            std::lock_guard<std::mutex> l(g_callLock);
            g_calls.clear();
        }
        g_firstHook = nullptr;
        g_road.served["ppp-a"] = {{OXAProperty_PPPMyIPAddress, Ip("10.64.0.23")},
                                  {OXAProperty_PPPPeerIPAddress, Ip("10.64.0.1")},
                                  {OXAProperty_PPPPeerDNS1, Ip("10.64.0.53")}};
        g_road.served["tfep"] = {{OXAProperty_TfepFinderTfepAddress, Ip("10.64.1.7")},
                                 {OXAProperty_TfepFinderTfepPort, 13784}};
        // No DNS server at all unless a test names some: the look-ups end at once.
        m_servers = std::make_unique<mivtest::TestNameServers>(std::vector<std::string>{});
    }
    void TearDown() override {
        m_servers.reset();
        OXABoxBlockingOpen::SetTimeoutHookForTest(nullptr);
    }

    // Runs the test with the fake boxes in place of the real ones.
    int Run(_s_Result_CONNECT& record) {
        Slot pppoe(OXABoxType_DorvPppoe, &MakePppoe);
        Slot ppp(OXABoxType_PPP, &MakePpp);
        Slot wan(OXABoxType_DorvWanAdapter, &MakeWan);
        Slot tfep(OXABoxType_TfepFinder, &MakeTfep);
        OxaMivoryStartup();
        std::memset(&record, 0, sizeof record);
        const int returned = OxaConnectVEK(&record, &OnPhase<1>, &OnPhase<2>, &OnPhase<3>, &OnPhase<4>);
        OxaMivoryShutdown();
        return returned;
    }

    std::unique_ptr<mivtest::TestNameServers> m_servers;
};

TEST_F(ConnectDriver, AllPhasesOnTheFakeRoad) {
    _s_Result_CONNECT record;
    ASSERT_EQ(Run(record), 0);
    EXPECT_EQ(record.result, 0);
    EXPECT_STREQ(record.errorText, "");
    EXPECT_STREQ(record.ownAddress, "10.64.0.23");
    EXPECT_STREQ(record.peerAddress, "10.64.0.1");
    EXPECT_STREQ(record.dns1Address, "10.64.0.53");
    EXPECT_STREQ(record.tfepAddress, "10.64.1.7");
    EXPECT_EQ(record.tfepPort, 13784);
    EXPECT_STREQ(record.mainHostAddress, "");  // no DNS server: not resolved
    EXPECT_STREQ(record.proxyHostAddress, "");
    EXPECT_TRUE(AllZero(record.reserved, sizeof record.reserved));
    EXPECT_TRUE(AllZero(record.dns2Address, sizeof record.dns2Address));
    EXPECT_TRUE(AllZero(record.unused, sizeof record.unused));

    // A's addresses went to B's server turned round, A's own address to the front-end finder.
    std::lock_guard<std::mutex> l(g_road.lock);
    auto& b = g_road.written["ppp-b"];
    EXPECT_EQ(b[OXAProperty_PPPPeerIPAddress], Ip("10.64.0.23"));
    EXPECT_EQ(b[OXAProperty_PPPMyIPAddress], Ip("10.64.0.1"));
    EXPECT_EQ(b[OXAProperty_PPPPeerDNS1], Ip("10.64.0.53"));
    EXPECT_EQ(b[OXAProperty_PPPRunAsPPPServer], 1u);
    EXPECT_EQ(b[OXAProperty_PPPIsSynchronous], 1u);
    auto& a = g_road.written["ppp-a"];
    EXPECT_EQ(a[OXAProperty_PPPRunAsPPPServer], 0u);
    EXPECT_EQ(a[OXAProperty_PPPIsSynchronous], 1u);
    EXPECT_EQ(g_road.userName["ppp-a"], OxaGuestLoginName());
    EXPECT_EQ(g_road.written["tfep"][OXAProperty_TfepFinderLocalAddress], Ip("10.64.0.23"));
    EXPECT_EQ(g_road.alive.load(), 0) << "the conduits went before the call returned";
}

TEST_F(ConnectDriver, OpensInTurnAndClosesFrontEndDialUpAndSessionInThatOrder) {
    _s_Result_CONNECT record;
    ASSERT_EQ(Run(record), 0);
    EXPECT_EQ(g_road.Journal("open:"), (std::vector<std::string>{"pppoe", "ppp-a", "wan", "ppp-b", "tfep"}));
    EXPECT_EQ(g_road.Journal("close:"), (std::vector<std::string>{"tfep", "ppp-b", "wan", "ppp-a", "pppoe"}));
}

TEST_F(ConnectDriver, TheCallbacksHearTheirPhasesAndTheFourthOnlyProgress) {
    _s_Result_CONNECT record;
    ASSERT_EQ(Run(record), 0);
    for (int phase = 1; phase <= 3; ++phase) {
        EXPECT_EQ(Failures(phase), std::vector<OXAResult>{}) << phase;
        // Each conduit's open result reaches its callback, as a report of the conduit itself.
        bool opened = false;
        for (const Call& c : Calls(phase)) opened = opened || (c.box == nullptr && c.result == OXAResult_NoError);
        EXPECT_TRUE(opened) << phase;
    }
    std::vector<std::uint32_t> dns;
    for (const Call& c : Calls(4)) {
        EXPECT_EQ(c.conduit, nullptr);
        EXPECT_EQ(c.box, nullptr);
        EXPECT_EQ(c.result, OXAResult_ProgressIndication);
        dns.push_back(c.value);
    }
    EXPECT_EQ(dns, (std::vector<std::uint32_t>{OXAProgress_DNSFinderStarting, OXAProgress_DNSFinderQuerySent,
                                               OXAProgress_DNSFinderStarting, OXAProgress_DNSFinderQuerySent}));
}

// What breaks while the test takes its conduits down is no failure of a phase.
TEST_F(ConnectDriver, TheOrderlyCloseReportsNoFailure) {
    g_road.wanBreaksOnClose = OXAResult_DorvWanAdapterUnknown;
    _s_Result_CONNECT record;
    ASSERT_EQ(Run(record), 0);
    EXPECT_EQ(g_road.Journal("close:").size(), 5u);
    for (int phase = 1; phase <= 4; ++phase) EXPECT_EQ(Failures(phase), std::vector<OXAResult>{}) << phase;
}

TEST_F(ConnectDriver, AFailedStepIsWrittenAndReachesItsPhaseOnce) {
    struct Case {
        const char* box;
        OXAResult failure;
        const char* text;
        int phase;
        bool addresses;
    };
    const Case cases[] = {
        {"pppoe", OXAResult_PPPoEDiscoveryTimedOut, "", 1, false},
        {"wan", OXAResult_DorvWanAdapterTapiDeviceNotFound, "Schritt 2 : WAN Sitzung fehlgeschlagen", 2, true},
        {"tfep", OXAResult_TfepFinderUnavailable, "Schritt 3 : TFep Sitzung fehlgeschlagen", 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.box);
        SetUp();
        g_road.openResult[c.box] = c.failure;
        g_road.wanBreaksOnClose = OXAResult_DorvWanAdapterUnknown;
        _s_Result_CONNECT record;
        ASSERT_EQ(Run(record), 0);
        EXPECT_STREQ(record.errorText, c.text);
        // Conduit A that does not open writes nothing: its failure goes to the first callback.
        EXPECT_EQ(static_cast<OXAResult>(record.result), *c.text ? c.failure : 0u);
        EXPECT_EQ(record.ownAddress[0] != 0, c.addresses);
        EXPECT_STREQ(record.tfepAddress, "");
        EXPECT_EQ(record.tfepPort, 0);
        for (int phase = 1; phase <= 3; ++phase) {
            if (phase == c.phase)
                EXPECT_EQ(Failures(phase), std::vector<OXAResult>{c.failure}) << phase;
            else
                EXPECT_EQ(Failures(phase), std::vector<OXAResult>{}) << phase;
        }
        EXPECT_TRUE(Calls(4).empty());  // no look-up after a failed step
        EXPECT_EQ(g_road.alive.load(), 0);
    }
}

// The concentrator hangs up (a PADT from the PPPoE box). While A opens that is the end of A's
// open, whose result names the failure: the first callback hears it once. Once A is open, the
// hang-up is news of its own.
TEST_F(ConnectDriver, AHangUpWhileTheSessionOpensIsReportedOnlyAsTheOpensResult) {
    struct Case {
        const char* what;
        const char* during;  // the box whose open the hang-up comes with
        OXAResult pppOpen;   // what A's PPP box's open returns
        std::vector<OXAResult> heard;
    };
    const Case cases[] = {
        {"a refused login, then the hang-up", "ppp-a", OXAResult_PPPAuthenticationFailed,
         {OXAResult_PPPAuthenticationFailed}},
        {"the hang-up alone", "ppp-a", OXAResult_PPPoEReceivedPADT, {OXAResult_PPPoEReceivedPADT}},
        {"the hang-up once A is open", "wan", OXAResult_NoError, {OXAResult_ConduitBroken}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        g_road.hangUpDuring = c.during;
        if (OxaFailed(c.pppOpen)) g_road.openResult["ppp-a"] = c.pppOpen;
        _s_Result_CONNECT record;
        ASSERT_EQ(Run(record), 0);
        EXPECT_EQ(Failures(1), c.heard);
        EXPECT_EQ(g_road.alive.load(), 0);
    }
}

// The dial-up of conduit B never reports: the blocking open gives up after the 40000 ms the test
// sets (the hook shortens the wait), and the record holds its time-out, step 2's text and the
// addresses of step 1.
std::atomic<std::uint32_t> g_blockingTimeout{0};
TEST_F(ConnectDriver, ADialUpThatNeverReportsEndsStepTwoWithTheBlockingOpensTimeOut) {
    g_road.wanSilent = true;
    g_blockingTimeout = 0;
    OXABoxBlockingOpen::SetTimeoutHookForTest([](std::uint32_t configured) -> std::uint32_t {
        g_blockingTimeout = configured;
        return 50;
    });
    _s_Result_CONNECT record;
    ASSERT_EQ(Run(record), 0);
    EXPECT_EQ(g_blockingTimeout.load(), 40000u);
    EXPECT_EQ(static_cast<OXAResult>(record.result), OXAResult_Timeout);
    EXPECT_EQ(record.result, static_cast<std::int32_t>(0x90000013));
    EXPECT_STREQ(record.errorText, "Schritt 2 : WAN Sitzung fehlgeschlagen");
    EXPECT_STREQ(record.ownAddress, "10.64.0.23");
    EXPECT_STREQ(record.peerAddress, "10.64.0.1");
    EXPECT_STREQ(record.dns1Address, "10.64.0.53");
    EXPECT_STREQ(record.tfepAddress, "");
    EXPECT_EQ(Failures(2), std::vector<OXAResult>{OXAResult_Timeout});
    EXPECT_TRUE(Calls(3).empty());
    EXPECT_TRUE(Calls(4).empty());
}

// Conduit A without boxes fails its open at once, and the first callback hears it.
TEST_F(ConnectDriver, AnOpenThatFailsAtOnceReachesTheFirstCallback) {
    Slot pppoe(OXABoxType_DorvPppoe, nullptr);
    Slot ppp(OXABoxType_PPP, nullptr);
    Slot redirector(OXABoxType_Redirector, nullptr);
    OxaMivoryStartup();
    _s_Result_CONNECT record;
    std::memset(&record, 0, sizeof record);
    EXPECT_EQ(OxaConnectVEK(&record, &OnPhase<1>, &OnPhase<2>, &OnPhase<3>, &OnPhase<4>), 0);
    OxaMivoryShutdown();
    EXPECT_EQ(static_cast<OXAResult>(record.result), OXAResult_NoObjectsAvailable);
    EXPECT_STREQ(record.errorText, "Schritt 1 : PPPoE Sitzung fehlgeschlagen");
    EXPECT_EQ(Failures(1), std::vector<OXAResult>{OXAResult_NoObjectsAvailable});
    EXPECT_TRUE(Calls(2).empty());
    EXPECT_TRUE(Calls(3).empty());
}

// Entered again while it runs (here from its own callback), the test answers 1 and touches
// nothing.
_s_Result_CONNECT g_inner;
std::atomic<int> g_innerReturned{-1};
TEST_F(ConnectDriver, ReenteredItAnswersOneAndTouchesNothing) {
    std::memset(&g_inner, 0x5A, sizeof g_inner);
    g_innerReturned = -1;
    g_firstHook = [] {
        if (g_innerReturned.load() == -1)
            g_innerReturned = OxaConnectVEK(&g_inner, &OnPhase<1>, &OnPhase<2>, &OnPhase<3>, &OnPhase<4>);
    };
    _s_Result_CONNECT record;
    ASSERT_EQ(Run(record), 0);
    g_firstHook = nullptr;
    EXPECT_EQ(g_innerReturned.load(), 1);
    for (std::size_t i = 0; i < sizeof g_inner; ++i)
        ASSERT_EQ(reinterpret_cast<unsigned char*>(&g_inner)[i], 0x5Au) << i;
    EXPECT_STREQ(record.tfepAddress, "10.64.1.7");  // the running test went on
    // Afterwards it runs again; a missing record is refused.
    ASSERT_EQ(Run(record), 0);
    EXPECT_EQ(OxaConnectVEK(nullptr, &OnPhase<1>, &OnPhase<2>, &OnPhase<3>, &OnPhase<4>), 1);
}

// ---- the guest login and the service hosts

class Environment {
public:
    void Set(const char* name, const char* value) {
        if (!m_saved.count(name)) {
            const char* old = std::getenv(name);
            m_saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~Environment() {
        for (const auto& [name, value] : m_saved) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> m_saved;
};

TEST(GuestLogin, TheDefaultHasTheFormOfFiftyEightCharacters) {
    Environment env;
    for (const char* name : {"MIV_GUEST_REALM", "MIV_GUEST_SERVICE", "MIV_GUEST_MEDIUM", "MIV_GUEST_ACCOUNT",
                             "MIV_GUEST_CLIENT_NUMBERS", "MIV_GUEST_COUNTRY", "MIV_GUEST_DIGITS", "MIV_GUEST_ENVIRONMENT"})
        env.Set(name, nullptr);
    const std::string login = OxaGuestLoginName();
    ASSERT_EQ(login.size(), 58u) << login;
    EXPECT_EQ(login, "vekdsl1/dsl.adl.guest.00010002000300040005DE0006.0001.test");
    const std::size_t slash = login.find('/');
    EXPECT_EQ(slash, 7u);
    std::vector<std::size_t> fields;
    std::size_t start = slash + 1;
    for (std::size_t dot; (dot = login.find('.', start)) != std::string::npos; start = dot + 1) fields.push_back(dot - start);
    fields.push_back(login.size() - start);
    EXPECT_EQ(fields, (std::vector<std::size_t>{3, 3, 5, 26, 4, 4}));
}

TEST(GuestLogin, SettingsOfTheirFormReplaceThePieces) {
    Environment env;
    env.Set("MIV_GUEST_REALM", "lab2024");
    env.Set("MIV_GUEST_SERVICE", "vdi");
    env.Set("MIV_GUEST_MEDIUM", "xdl");
    env.Set("MIV_GUEST_ACCOUNT", "tests");
    env.Set("MIV_GUEST_CLIENT_NUMBERS", "ABCD,1,ff,1234,0,FFFF");
    env.Set("MIV_GUEST_COUNTRY", "AT");
    env.Set("MIV_GUEST_DIGITS", "4711");
    env.Set("MIV_GUEST_ENVIRONMENT", "prod");
    EXPECT_EQ(OxaGuestLoginName(), "lab2024/vdi.xdl.tests.ABCD000100FF12340000ATFFFF.4711.prod");

    // A setting not of its piece's form leaves the default.
    struct Case {
        const char* name;
        const char* value;
    };
    for (const Case& c : {Case{"MIV_GUEST_REALM", "toolong1"}, Case{"MIV_GUEST_SERVICE", "d1l"},
                          Case{"MIV_GUEST_CLIENT_NUMBERS", "1,2,3,4,5"}, Case{"MIV_GUEST_CLIENT_NUMBERS", "1,2,3,4,5,10000"},
                          Case{"MIV_GUEST_COUNTRY", "\xC4X"}, Case{"MIV_GUEST_DIGITS", "12a4"},
                          Case{"MIV_GUEST_ENVIRONMENT", "te st"}}) {
        SCOPED_TRACE(c.name);
        Environment one;
        one.Set(c.name, c.value);
        EXPECT_EQ(OxaGuestLoginName().size(), 58u);
        EXPECT_EQ(OxaGuestLoginName().find(c.value), std::string::npos);
    }
}

TEST(ServiceHosts, SettingsNameTheHosts) {
    Environment env;
    env.Set("MIV_SERVICE_MAIN_HOST", nullptr);
    env.Set("MIV_SERVICE_PROXY_HOST", nullptr);
    EXPECT_EQ(OxaServiceMainHost(), "www.vekaro.de");
    EXPECT_EQ(OxaServiceProxyHost(), "proxy.vekaro.de");
    env.Set("MIV_SERVICE_MAIN_HOST", "main.lab.example");
    env.Set("MIV_SERVICE_PROXY_HOST", "bad name");
    EXPECT_EQ(OxaServiceMainHost(), "main.lab.example");
    EXPECT_EQ(OxaServiceProxyHost(), "proxy.vekaro.de");
}

// ---- step 4 against real name servers

// The first DNS server refuses (nothing listens on its port: the kernel answers with ICMP port
// unreachable), the second is dnsmasq: each look-up leaves the first server after its one refused
// query and the second resolves both hosts.
TEST_F(ConnectDriver, StepFourPassesARefusingNameServerForTheNext) {
    std::string why;
    if (!mivtest::CanMakeNetNamespaces(&why)) GTEST_SKIP() << why;
    if (mivtest::FindProgram("dnsmasq").empty()) GTEST_SKIP() << "dnsmasq is not installed";
    mivtest::NetNamespace ns;
    ASSERT_TRUE(ns.Ok()) << ns.Error();
    ASSERT_TRUE(ns.AddDummy("d0", "10.79.0.1/24"));
    ASSERT_TRUE(ns.AddAddress("d0", "10.79.0.9/24"));  // refuses
    mivtest::Dnsmasq dnsmasq(ns, "10.79.0.1",
                             {"--local=/mivtest/", "--host-record=main.mivtest,10.79.1.10",
                              "--host-record=proxy.mivtest,10.79.1.11"});
    ASSERT_TRUE(dnsmasq.Ok());
    Environment env;
    env.Set("MIV_SERVICE_MAIN_HOST", "main.mivtest");
    env.Set("MIV_SERVICE_PROXY_HOST", "proxy.mivtest");
    m_servers->Use({"10.79.0.9", "10.79.0.1"});

    _s_Result_CONNECT record;
    int returned = -1;
    long refused = -1;
    std::chrono::steady_clock::duration took{};
    ASSERT_TRUE(ns.RunInThread([&] {
        const long before = mivtest::RefusedUdpDatagrams();
        const auto start = std::chrono::steady_clock::now();
        returned = Run(record);
        took = std::chrono::steady_clock::now() - start;
        refused = mivtest::RefusedUdpDatagrams() - before;
    }));
    EXPECT_EQ(returned, 0);
    EXPECT_EQ(record.result, 0);
    EXPECT_STREQ(record.mainHostAddress, "10.79.1.10");
    EXPECT_STREQ(record.proxyHostAddress, "10.79.1.11");
    std::vector<std::uint32_t> dns;
    for (const Call& c : Calls(4)) dns.push_back(c.value);
    EXPECT_EQ(dns, (std::vector<std::uint32_t>{OXAProgress_DNSFinderStarting, OXAProgress_DNSFinderQuerySent,
                                               OXAProgress_DNSFinderIPResolved, OXAProgress_DNSFinderStarting,
                                               OXAProgress_DNSFinderQuerySent, OXAProgress_DNSFinderIPResolved}));
    EXPECT_EQ(refused, 2) << "one refused query for each host";
    const std::string log = dnsmasq.Log();
    EXPECT_LT(log.find("query[A] main.mivtest"), log.find("query[A] proxy.mivtest")) << log;
    RecordProperty("connect_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

// ---- conduit B's PPP server before its IPCP is up

// The wire below the IP filter: takes every frame.
class Wire : public OXABox {
public:
    Wire() : OXABox(0x0420F700u, nullptr) {}
    OXAResult Open() override {
        SetState(OXAObjectState_Open, false);
        return OXAResult_NoError;
    }
    OXAResult Close() override {
        SetState(OXAObjectState_Closed, false);
        return OXAResult_NoError;
    }
    OXAResult Write(const void* buffer, std::uint32_t length) override {
        const auto* b = static_cast<const std::uint8_t*>(buffer);
        std::uint32_t at = length >= 2 && b[0] == 0xFF && b[1] == 0x03 ? 2 : 0;
        const bool ip = at + 2 <= length && b[at] == 0x00 && b[at + 1] == 0x21;
        std::lock_guard<std::mutex> l(lock);
        ++frames;
        if (ip) ++ipFrames;
        written.notify_all();
        return OXAResult_NoError;
    }
    std::mutex lock;
    std::condition_variable written;
    int frames = 0;
    int ipFrames = 0;
};

// The IP filter counts IP in both directions: were the server to pass IP down before its IPCP
// is up, the blocking open of conduit B would end before the dial-up is usable.
TEST(ConnectDriverConduitB, TheServerPassesNoIpDownBeforeItsIpcpIsUp) {
    OXACore* core = OXACore::Create();
    {
        oxatest::Recorder recorder;  // outlives the conduit that reports to it
        OXAConduit b(core);
        auto* wire = new Wire;
        b.AddBox(wire);
        b.AddBox(OXABoxType_IPFilter);
        auto* ppp = new OXABoxPPP(nullptr);
        b.AddBox(ppp);
        b.SetProperty(OXAProperty_IPFilterSyncPPP, static_cast<OxaInt>(1));
        b.SetProperty(OXAProperty_PPPRunAsPPPServer, static_cast<OxaInt>(1));
        b.SetProperty(OXAProperty_PPPIsSynchronous, static_cast<OxaInt>(1));
        b.SetProperty(OXAProperty_ConduitIsAsync, static_cast<OxaInt>(1));
        recorder.Attach(&b);
        ASSERT_EQ(b.Open(), OXAResult_Executing);
        // The server's open is under way, and no client answers it.
        for (int i = 0; i < 20000 && ppp->GetState() != OXAObjectState_Opening; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(ppp->GetState(), OXAObjectState_Opening);
        const std::uint8_t ipPacket[28] = {0x45, 0, 0, 28, 0, 1, 0, 0, 64, 17, 0, 0, 10, 64, 0, 1, 10, 64, 0, 23};
        EXPECT_EQ(ppp->Write(ipPacket, sizeof ipPacket), OXAResult_ObjectNotOpen);
        // Nor does what the conduit is given from above, where the redirector's packets come.
        EXPECT_TRUE(OxaFailed(b.Write(ipPacket, sizeof ipPacket)));
        b.Close();
        std::lock_guard<std::mutex> l(wire->lock);
        EXPECT_EQ(wire->ipFrames, 0);
        for (const auto& r : recorder.Reports())
            EXPECT_FALSE(r.result == OXAResult_ProgressIndication && r.parameter == OXAProgress_IPFilterIPFlowing);
    }
    OXACore::Release(core);
}

}  // namespace
