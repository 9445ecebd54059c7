#include "ConnectVEK.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "DnsQueryWin32.h"
#include "mivoryDrivers.h"
#include "oxaBoxDNSFinder.h"
#include "oxaConduit.h"
#include "oxaCore.h"
#include "oxaLog.h"
#include "oxaNames.h"
#include "oxaPlatform.h"
#include "oxaThreadCommon.h"
#include "oxaWait.h"

namespace {

constexpr std::uint32_t kPollMs = 100;
constexpr OxaInt kIpFilterMtu = 1400;
constexpr OxaInt kBlockingOpenTimeoutMs = 40000;
constexpr std::uint32_t kMaxTransmissions = 3;
// Conduit A's open thread reports the open's result right after the open: this only bounds a
// wait that ends within moments.
constexpr std::uint32_t kOpenReportWaitMs = 60000;

// The reference values of the three conduits.
constexpr OxaInt kRefB = 1;
constexpr OxaInt kRefA = 2;
constexpr OxaInt kRefC = 3;

// ---- process-wide values of the test

OXAConduit* g_conduitA = nullptr;
OXAConduit* g_conduitB = nullptr;
OXAConduit* g_conduitC = nullptr;
char g_loginName[256];
std::atomic<bool> g_running{false};

// What the conduits report goes to the phase callbacks through one adapter, which finds the
// callback by the conduit's reference value. The adapter runs on engine threads as well.
std::atomic<MivoryPhaseCallback> g_phase[4];   // by reference value: 1 B, 2 A, 3 C
std::atomic<bool> g_failureSeen[4];            // a failure reached that phase's callback
std::atomic<bool> g_closing{false};            // the orderly close runs: failures stay silent
std::atomic<bool> g_aOpened{false};            // conduit A's open reported success
// Conduit A's open result reached its callback. Made on first use, so that loading the library
// makes nothing, and never destroyed, so that no late report finds it gone.
OXAEvent& AOpenReported() {
    static OXAEvent* event = new OXAEvent(true);
    return *event;
}

void PhaseAdapter(OXAConduit* conduit, OXABox* box, std::uint32_t event, OXAResult result, OxaInt parameter,
                  OxaInt refCon) {
    if (refCon < kRefB || refCon > kRefC) return;
    const std::size_t phase = static_cast<std::size_t>(refCon);
    MivoryPhaseCallback callback = g_phase[phase].load();
    const bool openResult = box == nullptr && result != OXAResult_ProgressIndication;
    // A box of A that breaks before A is open (the concentrator hanging up after it refused the
    // login, say) ends A's open, whose result names the link's first failure: one report of it.
    if (refCon == kRefA && box != nullptr && result == OXAResult_ConduitBroken && !g_aOpened.load()) return;
    if (openResult && refCon == kRefA && result == OXAResult_NoError) g_aOpened.store(true);
    if (OxaFailed(result)) {
        // What breaks while the test takes its conduits down is no failure of a phase.
        if (g_closing.load()) {
            if (openResult && refCon == kRefA) AOpenReported().Set();
            return;
        }
        g_failureSeen[phase].store(true);
    }
    if (callback) callback(conduit, box, event, result, static_cast<std::uint32_t>(parameter));
    if (openResult && refCon == kRefA) AOpenReported().Set();
}

// A failed open that its conduit did not report (no box in it, say) reaches the phase's
// callback all the same, so that the caller never takes it for success.
void ReportOpenFailure(OXAConduit* conduit, OxaInt refCon, OXAResult result) {
    if (!OxaFailed(result) || g_failureSeen[static_cast<std::size_t>(refCon)].load()) return;
    PhaseAdapter(conduit, nullptr, 0, result, 0, refCon);
}

void WriteText(char (&field)[100], const char* text) { std::snprintf(field, sizeof field, "%s", text); }

template <std::size_t N>
void WriteAddress(char (&field)[N], std::uint32_t address) {
    char text[16];
    std::snprintf(field, N, "%s", OxaFormatIPAddress(address, text));
}

// Sleeps the poll's step while the caller's messages keep moving (the wizard shows progress).
void PollPause() { SleepPumpingMessages(kPollMs); }

void WaitWhileOpening(OXAConduit* conduit) {
    while (conduit->GetState() == OXAObjectState_Opening) PollPause();
}

class EventPredicate : public WaitPredicate {
public:
    explicit EventPredicate(OXAEvent& event) : WaitPredicate(nullptr), m_event(event) {}
    std::uint32_t Test(void*) override { return m_event.Wait(0) == OXAResult_NoError ? 1u : 0u; }

private:
    OXAEvent& m_event;
};

// ---- settings

std::string Setting(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

bool AllOf(const std::string& text, int (*test)(int)) {
    for (unsigned char c : text)
        if (c >= 0x80 || !test(c)) return false;
    return true;
}

// The setting when it has the piece's length and characters, else the default.
std::string Piece(const char* name, std::size_t length, int (*test)(int), const char* fallback) {
    const std::string value = Setting(name);
    if (value.empty()) return fallback;
    if (value.size() == length && AllOf(value, test)) return value;
    OXA_WARNING("MivoryConnect(): the setting %s is not of its form; the default is used", name);
    return fallback;
}

bool ParseClientNumbers(const std::string& text, unsigned (&numbers)[6]) {
    const char* at = text.c_str();
    for (int i = 0; i < 6; ++i) {
        if (!std::isxdigit(static_cast<unsigned char>(*at))) return false;
        char* end = nullptr;
        const unsigned long value = std::strtoul(at, &end, 16);
        if (end == at || end - at > 4 || value > 0xFFFF) return false;
        numbers[i] = static_cast<unsigned>(value);
        at = end;
        if (i < 5) {
            if (*at != ',') return false;
            ++at;
        }
    }
    return *at == 0;
}

std::string HostSetting(const char* name, const char* fallback) {
    const std::string value = Setting(name);
    if (value.empty()) return fallback;
    OXABoxDNSFinder::Query probe;
    if (OXABoxDNSFinder::BuildQuery(value.c_str(), probe)) return value;
    OXA_WARNING("MivoryConnect(): the setting %s is no host name; the default is used", name);
    return fallback;
}

// ---- the conduits

void DestroyConduits(OXAConduit*& first, OXAConduit*& second, OXAConduit*& third) {
    for (OXAConduit** conduit : {&first, &second, &third}) {
        delete *conduit;
        *conduit = nullptr;
    }
}

void CloseConduits() {
    g_closing.store(true);
    for (OXAConduit* conduit : {g_conduitC, g_conduitB, g_conduitA})
        if (conduit && conduit->GetState() != OXAObjectState_Closed) conduit->Close();
}

bool BuildConduits() {
    DestroyConduits(g_conduitB, g_conduitA, g_conduitC);
    OXACore* core = OXACore::GetCore();
    g_conduitA = new (std::nothrow) OXAConduit(core, nullptr);
    g_conduitB = new (std::nothrow) OXAConduit(core, nullptr);
    g_conduitC = new (std::nothrow) OXAConduit(core, nullptr);
    if (!g_conduitA || !g_conduitB || !g_conduitC) {
        DestroyConduits(g_conduitB, g_conduitA, g_conduitC);
        return false;
    }
    OXAConduit& a = *g_conduitA;
    OXAConduit& b = *g_conduitB;
    OXAConduit& c = *g_conduitC;
    const OxaInt adapter = reinterpret_cast<OxaInt>(&PhaseAdapter);

    b.AddBox(OXABoxType_DorvWanAdapter);
    b.AddBox(OXABoxType_IPFilter);
    b.AddBox(OXABoxType_PPP);
    b.AddBox(OXABoxType_Redirector);
    b.AddBox(OXABoxType_BlockingOpen);
    b.SetProperty(OXAProperty_IPFilterSyncPPP, static_cast<OxaInt>(1));
    b.SetProperty(OXAProperty_PPPRunAsPPPServer, static_cast<OxaInt>(1));
    b.SetProperty(OXAProperty_PPPIsSynchronous, static_cast<OxaInt>(1));
    b.SetProperty(OXAProperty_IPFilterMTU, kIpFilterMtu);
    b.SetProperty(OXAProperty_BlockingOpenTimeout, kBlockingOpenTimeoutMs);
    b.SetProperty(OXAProperty_ConduitCallback, adapter);

    a.AddBox(OXABoxType_DorvPppoe);
    a.AddBox(OXABoxType_PPP);
    a.AddBox(OXABoxType_Redirector);
    a.SetProperty(OXAProperty_ConduitIsAsync, static_cast<OxaInt>(1));
    a.SetProperty(OXAProperty_PPPRunAsPPPServer, static_cast<OxaInt>(0));
    a.SetProperty(OXAProperty_PPPIsSynchronous, static_cast<OxaInt>(1));
    a.SetProperty(OXAProperty_ConduitCallback, adapter);

    c.AddBox(OXABoxType_TfepFinder);
    c.SetProperty(OXAProperty_ConduitCallback, adapter);

    // B's redirector, read from B, becomes A's partner: the two are linked both ways.
    OxaInt redirectorB = 0;
    if (b.GetProperty(OXAProperty_RedirectorLinkTo, &redirectorB) == OXAResult_NoError)
        a.SetProperty(OXAProperty_RedirectorLinkTo, redirectorB);

    b.SetProperty(OXAProperty_ConduitRefCon, kRefB);
    a.SetProperty(OXAProperty_ConduitRefCon, kRefA);
    if (OxaFailed(c.SetProperty(OXAProperty_ConduitRefCon, kRefC))) {
        DestroyConduits(g_conduitB, g_conduitA, g_conduitC);
        return false;
    }
    return true;
}

void BuildLoginName() {
    std::snprintf(g_loginName, sizeof g_loginName, "%s", OxaGuestLoginName().c_str());
}

OxaInt Get(OXAConduit& conduit, std::uint32_t id) {
    OxaInt value = 0;
    conduit.GetProperty(id, &value);
    return value;
}

OXAResult ResolveServiceHost(const std::string& hostName, char (&destination)[40], MivoryPhaseCallback fourth) {
    if (fourth) fourth(nullptr, nullptr, 0, OXAResult_ProgressIndication, OXAProgress_DNSFinderStarting);
    DnsQuery query;
    query.Init(OXACore::GetCore());
    OXAResult error = 0;
    const std::uint32_t address = query.Query(hostName.c_str(), kMaxTransmissions, &error);
    if (fourth) fourth(nullptr, nullptr, 0, OXAResult_ProgressIndication, OXAProgress_DNSFinderQuerySent);
    if (!OxaFailed(error) && address != 0) {
        WriteAddress(destination, address);
        if (fourth) fourth(nullptr, nullptr, 0, OXAResult_ProgressIndication, OXAProgress_DNSFinderIPResolved);
        return OXAResult_NoError;
    }
    return OxaFailed(error) ? error : OXAResult_Error;
}

// False when the steps could not run.
bool RunConnectSteps(_s_Result_CONNECT* record, MivoryPhaseCallback fourth) {
    if (!g_conduitA || !g_conduitB) {
        WriteText(record->errorText, MivoryTextNotPrepared);
        record->result = static_cast<std::int32_t>(OXAResult_Error);
        return false;
    }
    OXAConduit& a = *g_conduitA;
    OXAConduit& b = *g_conduitB;

    // Step 1: PPPoE and PPP to the access server, opened on A's own thread.
    a.SetProperty(OXAProperty_PPPUserName, g_loginName);
    const OXAResult openedA = a.Open();
    PollPause();
    if (OxaFailed(openedA)) {
        WriteText(record->errorText, MivoryTextStep1Failed);
        record->result = static_cast<std::int32_t>(openedA);
        ReportOpenFailure(&a, kRefA, openedA);
        return true;
    }
    WaitWhileOpening(&a);
    if (a.GetState() != OXAObjectState_Open) {
        // The failure reaches the first callback as A's open result, before anything closes.
        EventPredicate reported(AOpenReported());
        reported.WaitUntil(kOpenReportWaitMs, 10);
        CloseConduits();
        return true;
    }

    // A's addresses go to B's PPP server: the dial-up client gets A's own address and sees
    // the access server as its peer.
    const auto own = static_cast<std::uint32_t>(Get(a, OXAProperty_PPPMyIPAddress));
    const auto peer = static_cast<std::uint32_t>(Get(a, OXAProperty_PPPPeerIPAddress));
    const auto dns1 = static_cast<std::uint32_t>(Get(a, OXAProperty_PPPPeerDNS1));
    b.SetProperty(OXAProperty_PPPPeerIPAddress, static_cast<OxaInt>(own));
    b.SetProperty(OXAProperty_PPPMyIPAddress, static_cast<OxaInt>(peer));
    b.SetProperty(OXAProperty_PPPPeerDNS1, static_cast<OxaInt>(dns1));
    WriteAddress(record->ownAddress, own);
    WriteAddress(record->peerAddress, peer);
    WriteAddress(record->dns1Address, dns1);

    // Step 2: the local dial-up over the WAN miniport, relayed onto A.
    const OXAResult openedB = b.Open();
    WaitWhileOpening(&b);
    if (OxaFailed(openedB)) {
        WriteText(record->errorText, MivoryTextStep2Failed);
        record->result = static_cast<std::int32_t>(openedB);
        ReportOpenFailure(&b, kRefB, openedB);
        CloseConduits();
        return true;
    }

    // Step 3: the front end, asked from A's own address.
    if (g_conduitC) {
        OXAConduit& c = *g_conduitC;
        c.SetProperty(OXAProperty_TfepFinderLocalAddress, static_cast<OxaInt>(own));
        const OXAResult openedC = c.Open();
        WaitWhileOpening(&c);
        if (OxaFailed(openedC)) {
            WriteText(record->errorText, MivoryTextStep3Failed);
            record->result = static_cast<std::int32_t>(openedC);
            ReportOpenFailure(&c, kRefC, openedC);
            CloseConduits();
            return true;
        }
        WriteAddress(record->tfepAddress, static_cast<std::uint32_t>(Get(c, OXAProperty_TfepFinderTfepAddress)));
        record->tfepPort = static_cast<std::int32_t>(Get(c, OXAProperty_TfepFinderTfepPort));
    }

    // Step 4: the two service hosts; one that is not found keeps an empty text.
    if (OxaFailed(ResolveServiceHost(OxaServiceMainHost(), record->mainHostAddress, fourth)))
        record->mainHostAddress[0] = 0;
    if (OxaFailed(ResolveServiceHost(OxaServiceProxyHost(), record->proxyHostAddress, fourth)))
        record->proxyHostAddress[0] = 0;

    CloseConduits();
    return true;
}

}  // namespace

std::string OxaGuestLoginName() {
    const std::string realm = Piece("MIV_GUEST_REALM", 7, [](int c) { return std::isalnum(c); }, "vekdsl1");
    const std::string service = Piece("MIV_GUEST_SERVICE", 3, [](int c) { return std::isalpha(c); }, "dsl");
    const std::string medium = Piece("MIV_GUEST_MEDIUM", 3, [](int c) { return std::isalpha(c); }, "adl");
    const std::string account = Piece("MIV_GUEST_ACCOUNT", 5, [](int c) { return std::isalpha(c); }, "guest");
    const std::string country = Piece("MIV_GUEST_COUNTRY", 2, [](int c) { return std::isalpha(c); }, "DE");
    const std::string digits = Piece("MIV_GUEST_DIGITS", 4, [](int c) { return std::isdigit(c); }, "0001");
    const std::string environment =
        Piece("MIV_GUEST_ENVIRONMENT", 4, [](int c) { return std::isalpha(c); }, "test");
    unsigned numbers[6] = {1, 2, 3, 4, 5, 6};
    if (const std::string text = Setting("MIV_GUEST_CLIENT_NUMBERS"); !text.empty()) {
        unsigned parsed[6];
        if (ParseClientNumbers(text, parsed))
            std::memcpy(numbers, parsed, sizeof numbers);
        else
            OXA_WARNING("MivoryConnect(): the setting MIV_GUEST_CLIENT_NUMBERS is not of its form; the default is used");
    }
    // The country code's two characters, high byte first, as single-byte characters.
    const unsigned countryCode = static_cast<unsigned>(static_cast<unsigned char>(country[0])) << 8 |
                                 static_cast<unsigned char>(country[1]);
    char client[32];
    std::snprintf(client, sizeof client, "%04X%04X%04X%04X%04X%c%c%04X", numbers[0], numbers[1], numbers[2],
                  numbers[3], numbers[4], static_cast<char>(countryCode >> 8), static_cast<char>(countryCode & 0xFF),
                  numbers[5]);
    char login[256];
    std::snprintf(login, sizeof login, "%s/%s.%s.%s.%s.%s.%s", realm.c_str(), service.c_str(), medium.c_str(),
                  account.c_str(), client, digits.c_str(), environment.c_str());
    return login;
}

std::string OxaServiceMainHost() { return HostSetting("MIV_SERVICE_MAIN_HOST", "www.vekaro.de"); }

std::string OxaServiceProxyHost() { return HostSetting("MIV_SERVICE_PROXY_HOST", "proxy.vekaro.de"); }

int OxaConnectVEK(_s_Result_CONNECT* record, MivoryPhaseCallback first, MivoryPhaseCallback second,
                  MivoryPhaseCallback third, MivoryPhaseCallback fourth) {
    if (!record) return 1;
    // One test at a time: a second caller, or a callback of the running test, is turned away.
    if (g_running.exchange(true)) return 1;

    g_closing.store(false);
    g_aOpened.store(false);
    AOpenReported().Reset();
    for (auto& seen : g_failureSeen) seen.store(false);
    g_phase[kRefA].store(first);
    g_phase[kRefB].store(second);
    g_phase[kRefC].store(third);

    int outcome = 0;
    if (!BuildConduits()) {
        record->result = static_cast<std::int32_t>(OXAResult_Error);
        WriteText(record->errorText, MivoryTextConduitsNotBuilt);
        outcome = 1;
    } else {
        BuildLoginName();
        if (!RunConnectSteps(record, fourth)) outcome = 1;
        CloseConduits();
    }
    // Nothing of the test outlives the call, also when it could not run.
    DestroyConduits(g_conduitC, g_conduitB, g_conduitA);
    for (auto& phase : g_phase) phase.store(nullptr);
    g_running.store(false);
    return outcome;
}
