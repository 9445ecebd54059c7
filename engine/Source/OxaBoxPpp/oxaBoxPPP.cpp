/*
 * Runs a PPP endpoint, client or server, as one box of a conduit, joining the PPP service above to
 * the box below. Bytes announced from below are read in a loop and fed to the service; packets the
 * service decodes are offered upward one at a time, and outgoing IP packets travel the other way
 * through the service to the next box. Status reports from the service are turned into the box's
 * state and progress, and the event they set is what a waiting open or close sleeps on.
 * Configuration lives in a startup record that can be edited while the box is closed and is handed
 * to the service at open. Atomic flags carry closing, link, carrier and heartbeat status between
 * the threads involved.
 */
#include "OxaBoxPpp/oxaBoxPPP.h"

#include <cstring>
#include <functional>
#include <new>

#include "OxaBoxPpp/vekPppMsgMgr.h"
#include "oxaConduit.h"
#include "oxaCore.h"
#include "oxaLog.h"
#include "oxaNames.h"
#include "oxaPlatform.h"
#include "oxaWait.h"

OXA_BOX_FACTORY(OXABoxType_PPP, OXABoxPPP);

namespace {

// Steps of the open's wait: 200 steps of up to 100 ms give at most about 20 seconds of waiting. A
// signalled step ends early but still uses up one step, so the limit counts steps and not elapsed
// time.
constexpr std::uint32_t kOpenWaitSteps = 200;
constexpr std::uint32_t kOpenWaitStepMs = 100;
constexpr std::uint32_t kCloseWaitMs = 1000;
constexpr std::uint32_t kDefaultReplyMs = 5000;
constexpr std::uint32_t kSecondReplyMs = 5000;
constexpr std::uint32_t kReceiveBufferSize = 2052;
// Marks "no progress value". An open stores it as the last progress, so the first real value of
// the new session differs from it and is announced even if the previous session ended on the same
// one.
constexpr std::uint32_t kNoProgress = 0xFFFFFFFFu;

// Sorts ids by type for the property overloads. The integer overloads answer a type mismatch for
// these ids, except that setting the CHAP error text is refused as not settable.
bool IsStringProperty(std::uint32_t id) {
    return id == OXAProperty_PPPUserName || id == OXAProperty_PPPPassword || id == OXAProperty_PPPChapAuthentError;
}

// The PPP properties served by the box itself, with integer values.
bool IsIntegerProperty(std::uint32_t id) {
    // An id missing here is passed on to OXABox. An id added here also needs a case in the integer
    // getter and setter below, or it ends in their UnknownProperty default.
    switch (id) {
        case OXAProperty_PPPMRU:
        case OXAProperty_PPPMTU:
        case OXAProperty_PPPPeerDNS1:
        case OXAProperty_PPPPeerDNS2:
        case OXAProperty_PPPIsSynchronous:
        case OXAProperty_PPPMyIPAddress:
        case OXAProperty_PPPPeerIPAddress:
        case OXAProperty_PPPMaxLCPConfigure:
        case OXAProperty_PPPRunAsPPPServer:
        case OXAProperty_PPPPopUpSpyWindow:
        case OXAProperty_PPPForceAuthentType:
        case OXAProperty_PPPWaitForTermAck:
        case OXAProperty_PPPTestForPeerHeartbeat:
        case OXAProperty_PPPPeriodicHeartbeat:
        case OXAProperty_PPPPeriodicHeartbeat2:
        case OXAProperty_PPPRespondToEchoRequest: return true;
        default: return false;
    }
}

// Waits for the heartbeat test's Echo-Reply, or for anything that ends the test.
class HeartbeatReplyPredicate : public WaitPredicate {
public:
    // The condition is kept as a callable, so the test can capture the box and the service; the
    // base class's own argument is unused and stays null.
    explicit HeartbeatReplyPredicate(std::function<bool()> done) : WaitPredicate(nullptr), m_done(std::move(done)) {}
    std::uint32_t Test(void*) override { return m_done() ? 1 : 0; }

private:
    std::function<bool()> m_done;
};

}  // namespace

// Holds nothing but the end marker, because the PPP properties are answered by the switches in
// GetProperty and SetProperty and not looked up in a table.
const OXAPropertyRow OXABoxPPP::kPropertyTable[] = {OxaEndOfProperties};

OXAPropertyHierarchy OXABoxPPP::ClassSearchHierarchy() {
    // A function-local static is built once, on the first call, so the base class's hierarchy is
    // asked for at that point and not during static initialization.
    static const OXAPropertyTableList tables(kPropertyTable, OXABox::ClassSearchHierarchy());
    return tables.Tables();
}

const OXAPropertyRow* OXABoxPPP::ClassPropertyTable() { return kPropertyTable; }

OXAPropertyHierarchy OXABoxPPP::GetPropertySearchHierarchy() const { return ClassSearchHierarchy(); }

const OXAPropertyRow* OXABoxPPP::GetPropertyTable() const { return kPropertyTable; }

// A failed allocation does not throw: it is logged and leaves a null pointer. That is why the
// methods below test m_pService and m_pStartupInfo before using them, and why an open then returns
// InvalidObject.
OXABoxPPP::OXABoxPPP(OXAConduit* conduit)
    : OXABox(OXABoxType_PPP, conduit),
      m_pStartupInfo(new (std::nothrow) PppStartupInfo),
      m_receiveBuffer(kReceiveBufferSize, true) {
    OXA_WHISPER("new OXABoxPPP()");
    m_receiveBuffer.SetDataLen(kReceiveBufferSize);
    m_pService = static_cast<CVekPppDorv*>(CDorvL2Driver::GetNewL2Driver(this));
    if (!m_pService || !m_pStartupInfo)
        OXA_CRITICAL("OXABoxPPP::OXABoxPPP(): Failed to allocate new PPP driver object.  Cannot use this OXABoxPPP object for PPP operation.");
}

// The order matters: cancel a running heartbeat test, close the service, stop its timer, detach
// this box, then free. The startup record goes after the service, which was given its address when
// it was started.
OXABoxPPP::~OXABoxPPP() {
    OXA_WHISPER("delete OXABoxPPP()");
    if (m_pService) {
        // Makes a heartbeat test that is still waiting see itself as cancelled, so that the Close
        // below does not have to sit out its reply time.
        m_heartbeatAbort.store(1);
        if (m_pService->IsServiceStarted()) Close();
        // No heartbeat expiry may reach this box or its service once they start to go.
        m_pService->HeartbeatTimer().Shutdown();
        // Close also detaches the box, but it is skipped when the service was not started, so the
        // owner is cleared here as well.
        m_pService->SetOwnerBox(nullptr);
    }
    CDorvL2Driver::DeleteL2Driver(m_pService);
    m_pService = nullptr;
    delete m_pStartupInfo;
}

// The running service's answer comes first, and the configured role stands in when there is no
// service. With neither of them the box reports itself as a server.
std::uint32_t OXABoxPPP::RoleKind() const {
    const bool client = m_pService ? m_pService->IsClient() : (m_pStartupInfo && m_pStartupInfo->isClient);
    return client ? OXADiagKind_PPPClient : OXADiagKind_PPPServer;
}

const char* OXABoxPPP::RoleText() const { return RoleKind() == OXADiagKind_PPPClient ? "PPP Client" : "PPP Server"; }

// Broken is a flag on top of the basic state, so it is masked off first: Closed with Broken still
// counts as closed, and configuration may then be changed.
bool OXABoxPPP::IsClosedState() const { return (GetState() & ~OXAObjectState_Broken) == OXAObjectState_Closed; }

// A box without a conduit gives false here: there is nothing that could be broken or closing.
bool OXABoxPPP::ConduitBrokenOrClosing() const {
    OXAConduit* conduit = GetConduit();
    return conduit && (conduit->GetState() & (OXAObjectState_Broken | OXAObjectState_CloseRequested)) != 0;
}

// m_closing is checked apart from the state, because Close sets it before the service has reported
// any change and the state can still say Open at that moment.
bool OXABoxPPP::HeartbeatMayRun() const {
    return !m_closing.load() && IsOpenState() && !ConduitBrokenOrClosing();
}

void OXABoxPPP::DumpProperties(std::uint32_t kind) { OxaDumpProperties(*this, kind, "OXABoxPPP"); }

// ---------------------------------------------------------------------------------------------
// Properties

OXAResult OXABoxPPP::GetProperty(std::uint32_t id, OxaInt* value) {
    if (IsStringProperty(id)) return OXAResult_PropertyTypeMismatch;
    if (!IsIntegerProperty(id)) return OXABox::GetProperty(id, value);
    // These two can be set but not read: one is ignored and the other is an action that runs a
    // test, so neither has a value to return.
    if (id == OXAProperty_PPPPopUpSpyWindow || id == OXAProperty_PPPTestForPeerHeartbeat)
        return OXAResult_PropertyNotGettable;
    if (!value) return OXAResult_InvalidObject;
    // The heartbeat settings live in atomics of the box itself, so they are answered in any state
    // and before the check for a missing service or startup record.
    switch (id) {
        case OXAProperty_PPPPeriodicHeartbeat: *value = m_periodicHeartbeat.load(); return OXAResult_NoError;
        case OXAProperty_PPPPeriodicHeartbeat2: *value = m_periodicHeartbeat2.load(); return OXAResult_NoError;
        case OXAProperty_PPPRespondToEchoRequest: *value = m_respondToEcho.load(); return OXAResult_NoError;
        default: break;
    }
    if (!m_pStartupInfo || !m_pService) return OXAResult_InvalidObject;

    // While closed the configuration is read, otherwise the running service.
    const bool closed = IsClosedState();
    CPppConfigSettings running;
    PppIpConfig ip;
    if (!closed) {
        m_pService->GetConfigSettings(&running);
        m_pService->GetIpConfig(&ip);
    }
    // Binds to the editable record or to the local copy filled from the service. The cases below
    // can then read either through one name.
    CPppConfigSettings& settings = closed ? m_pStartupInfo->configSettings : running;
    switch (id) {
        case OXAProperty_PPPMRU: *value = settings.LocalOptions().Mru(0); break;
        // While closed this is the configured upper limit; once started it is the MRU held in the
        // peer's options, since the peer's receive limit bounds what may be sent.
        case OXAProperty_PPPMTU: *value = closed ? settings.MaxMru() : settings.PeerOptions().Mru(0); break;
        case OXAProperty_PPPPeerDNS1: *value = closed ? settings.PeerOptions().PrimaryDns() : ip.primaryDns; break;
        case OXAProperty_PPPPeerDNS2: *value = closed ? settings.PeerOptions().SecondaryDns() : ip.secondaryDns; break;
        // Derived from flag sequences alone, as the setter switches framing, FCS and byte stuffing
        // together. Flag sequences in use mean asynchronous, hence 0.
        case OXAProperty_PPPIsSynchronous: *value = settings.LocalOptions().UseFlagSequences() ? 0 : 1; break;
        case OXAProperty_PPPMyIPAddress: *value = closed ? settings.LocalOptions().IpAddress() : ip.localAddress; break;
        case OXAProperty_PPPPeerIPAddress: *value = closed ? settings.PeerOptions().IpAddress() : ip.peerAddress; break;
        case OXAProperty_PPPMaxLCPConfigure: *value = settings.MaxConfigure(); break;
        case OXAProperty_PPPRunAsPPPServer:
            *value = (closed ? m_pStartupInfo->isClient != 0 : m_pService->IsClient()) ? 0 : 1;
            break;
        case OXAProperty_PPPForceAuthentType: *value = settings.ForceAuthentType(); break;
        case OXAProperty_PPPWaitForTermAck: *value = settings.WaitForTermAck() ? 1 : 0; break;
        default: return OXAResult_UnknownProperty;
    }
    return OXAResult_NoError;
}

// Values fall into three groups: the spy window is accepted and ignored, heartbeat settings take
// effect in any state, and the rest change the startup record and are refused with ObjectBusy
// unless the box is closed.
OXAResult OXABoxPPP::SetProperty(std::uint32_t id, OxaInt value) {
    if (IsStringProperty(id))
        return id == OXAProperty_PPPChapAuthentError ? OXAResult_PropertyNotSettable : OXAResult_PropertyTypeMismatch;
    if (!IsIntegerProperty(id)) return OXABox::SetProperty(id, value);
    const auto v = static_cast<std::uint32_t>(value);
    switch (id) {
        case OXAProperty_PPPPopUpSpyWindow: return OXAResult_NoError;  // there is no spy window here
        // Setting this property runs the test at once on the caller's thread and returns its
        // outcome. The value is the reply time in milliseconds, with 0 choosing the default.
        case OXAProperty_PPPTestForPeerHeartbeat: return TestForPeerHeartbeat(v);
        case OXAProperty_PPPPeriodicHeartbeat: m_periodicHeartbeat.store(v); return OXAResult_NoError;
        case OXAProperty_PPPPeriodicHeartbeat2: m_periodicHeartbeat2.store(v); return OXAResult_NoError;
        case OXAProperty_PPPRespondToEchoRequest: m_respondToEcho.store(v ? 1 : 0); return OXAResult_NoError;
        default: break;
    }
    if (!m_pStartupInfo) return OXAResult_InvalidObject;
    if (!IsClosedState()) return OXAResult_ObjectBusy;
    CPppConfigSettings& settings = m_pStartupInfo->configSettings;
    switch (id) {
        // The MRU is a 16-bit option in LCP, so higher bits are cut off: 67036 (0x105DC) is stored
        // as 1500 (0x5DC).
        case OXAProperty_PPPMRU: settings.LocalOptions().Mru(0, true, v & 0xFFFFu); break;
        case OXAProperty_PPPMTU: settings.MaxMru(true, v); break;
        case OXAProperty_PPPPeerDNS1: settings.PeerOptions().PrimaryDns(true, v); break;
        case OXAProperty_PPPPeerDNS2: settings.PeerOptions().SecondaryDns(true, v); break;
        case OXAProperty_PPPIsSynchronous:
            // Both directions must agree on framing, so the local and the peer options change
            // together. A value of 0 (asynchronous) turns FCS, flag sequences and byte stuffing
            // on; any other value turns all three off.
            for (CPppOptionSet* set : {&settings.LocalOptions(), &settings.PeerOptions()}) {
                set->UseFcs(true, v == 0);
                set->UseFlagSequences(true, v == 0);
                set->UseByteStuffing(true, v == 0);
            }
            break;
        case OXAProperty_PPPMyIPAddress: settings.LocalOptions().IpAddress(true, v); break;
        case OXAProperty_PPPPeerIPAddress: settings.PeerOptions().IpAddress(true, v); break;
        case OXAProperty_PPPMaxLCPConfigure: settings.MaxConfigure(true, v); break;
        // The record stores the client role, the opposite of this property: setting 1 stores
        // isClient = 0, and the getter inverts it again.
        case OXAProperty_PPPRunAsPPPServer: m_pStartupInfo->isClient = v == 0 ? 1 : 0; break;
        case OXAProperty_PPPForceAuthentType: settings.ForceAuthentType(true, v); break;
        case OXAProperty_PPPWaitForTermAck: settings.WaitForTermAck(true, v != 0); break;
        default: return OXAResult_UnknownProperty;
    }
    return OXAResult_NoError;
}

OXAResult OXABoxPPP::GetProperty(std::uint32_t id, char (&value)[OXAPropertyStringSize]) {
    if (!IsStringProperty(id)) {
        if (IsIntegerProperty(id)) return OXAResult_PropertyTypeMismatch;
        return OXABox::GetProperty(id, value);
    }
    if (!m_pStartupInfo || !m_pService) return OXAResult_InvalidObject;
    switch (id) {
        case OXAProperty_PPPUserName:
            OxaCopyPropertyString(value, OXAPropertyStringSize, PppStartupInfo::Text(m_pStartupInfo->userName));
            return OXAResult_NoError;
        case OXAProperty_PPPPassword:
            OxaCopyPropertyString(value, OXAPropertyStringSize, PppStartupInfo::Text(m_pStartupInfo->password));
            return OXAResult_NoError;
        default:
            // What is left is the CHAP error text. It comes from the service and not from the
            // startup record, so it is refused while the box is closed.
            if (IsClosedState()) return OXAResult_ObjectNotOpen;
            m_pService->GetAuthenticationFailureText(value, OXAPropertyStringSize);
            return OXAResult_NoError;
    }
}

// The buffer is passed as a pointer to the caller's pointer, and both must be non-null. The text
// is fetched through the fixed-size overload and then copied, limited by the smaller of the given
// size and OXAPropertyStringSize.
OXAResult OXABoxPPP::GetProperty(std::uint32_t id, void** buffer, std::uint32_t size) {
    if (!IsStringProperty(id)) {
        if (IsIntegerProperty(id)) return OXAResult_PropertyTypeMismatch;
        return OXABox::GetProperty(id, buffer, size);
    }
    if (!buffer || !*buffer) return OXAResult_InvalidObject;
    char text[OXAPropertyStringSize];
    const OXAResult result = GetProperty(id, text);
    if (result == OXAResult_NoError)
        OxaCopyPropertyString(static_cast<char*>(*buffer), size < OXAPropertyStringSize ? size : OXAPropertyStringSize,
                              text);
    std::memset(text, 0, sizeof text);
    return result;
}

OXAResult OXABoxPPP::SetProperty(std::uint32_t id, const char* value) {
    if (!IsStringProperty(id)) {
        if (IsIntegerProperty(id)) return OXAResult_PropertyTypeMismatch;
        return OXABox::SetProperty(id, value);
    }
    if (id == OXAProperty_PPPChapAuthentError) return OXAResult_PropertyNotSettable;
    if (!m_pStartupInfo) return OXAResult_InvalidObject;
    if (!IsClosedState()) return OXAResult_ObjectBusy;
    // The CHAP error text was refused above, so an id other than the user name can only be the
    // password here.
    PppStartupInfo::SetText(id == OXAProperty_PPPUserName ? m_pStartupInfo->userName : m_pStartupInfo->password, value);
    return OXAResult_NoError;
}

OXAResult OXABoxPPP::SetProperty(std::uint32_t id, const void* value, std::uint32_t size) {
    if (!IsStringProperty(id)) {
        if (IsIntegerProperty(id)) return OXAResult_PropertyTypeMismatch;
        return OXABox::SetProperty(id, value, size);
    }
    // Starting out zeroed means that a null value stores an empty text instead of failing.
    char text[OXAPropertyStringSize] = {};
    if (value) OxaCopyPropertyString(text, OXAPropertyStringSize, static_cast<const char*>(value), size);
    const OXAResult result = SetProperty(id, static_cast<const char*>(text));
    std::memset(text, 0, sizeof text);
    return result;
}

// ---------------------------------------------------------------------------------------------
// Open and close

OXAResult OXABoxPPP::Open() {
    OXAResult result = OXAResult_NoError;
    {
        // Held for the whole attempt, including the wait. Close uses a different lock, which is
        // what lets it interrupt an open that is still waiting.
        OXAMutexLock lock(m_openLock);
        const std::uint32_t state = GetState();
        // Opening an open box succeeds without touching the service. An open already under way
        // gives Executing, and a close under way gives ObjectBusy.
        if (state & OXAObjectState_Open) return OXAResult_NoError;
        if (state & OXAObjectState_Opening) return OXAResult_Executing;
        if (state & OXAObjectState_Closing) return OXAResult_ObjectBusy;
        result = BringPppDriverUp();
        if (OxaFailed(result)) OXA_WARNING("OXABoxPPP::Open() could not open PPP driver object");
    }
    // Reported after m_openLock has been released, so the diagnostic does not run under the lock.
    if (OxaFailed(result)) OXA_DIAG_RESULT(result, "OXABoxPPP::Open()");
    return result;
}

OXAResult OXABoxPPP::BringPppDriverUp() {
    if (!m_pService || !m_pStartupInfo) return OXAResult_InvalidObject;
    // Clears what the last session left behind. A leftover m_closing would cancel the wait below
    // at its first step, and a leftover m_brokenNotified would suppress this session's broken
    // notification.
    m_heartbeatAbort.store(0);
    m_heartbeatActive.store(0);
    m_linkWasOpen.store(0);
    m_brokenNotified.store(0);
    m_layer1Running.store(0);
    m_closing.store(0);
    m_lastPhase.store(6);
    m_lastProgress.store(kNoProgress);
    m_lastBrokenResult.store(OXAResult_NoError);

    // A close detaches the box, so it has to be attached again before the service starts, or the
    // first status reports would have no owner to go to.
    m_pService->SetOwnerBox(this);
    // The box plays the service's layer-1 driver: outgoing bytes come back through WriteL1Data and
    // go to the box below.
    m_pStartupInfo->pL1Driver = this;
    OxaInt synchronous = 0;
    if (OxaFailed(GetProperty(OXAProperty_PPPIsSynchronous, &synchronous))) {
        OXA_CRITICAL("INVALID CONFIGURATION: Why can't we get the PPPIsSynchronous property?");
        return OXAResult_InvalidObject;
    }
    // Into the configuration itself: the service takes it again at every reset.
    CPppOptionSet& local = m_pStartupInfo->configSettings.LocalOptions();
    const char* framing = synchronous ? "Synchronous PPP" : "Async PPP";
    // In IPCP a zero address or DNS server asks the peer to supply one. A client therefore opens
    // with all three at zero, which also replaces an own address or DNS value configured earlier
    // in these options.
    if (m_pStartupInfo->isClient) {
        local.IpAddress(true, 0);
        local.PrimaryDns(true, 0);
        local.SecondaryDns(true, 0);
        OXA_LOG_KIND(OXADiagKind_PPPClient, 0, "Framing mode = %s", framing);
    } else {
        m_pStartupInfo->permitted.ipcpPrimaryDns = 1;
        m_pStartupInfo->permitted.ipcpSecondaryDns = 1;
        OXA_LOG_KIND(OXADiagKind_PPPServer, 0, "Framing mode = %s", framing);
        if (!synchronous)
            OXA_WHISPER("PPP WARNING: An implementation change may cause a PPP communication problem.  If you have no PPP communication, try setting OXAProperty_PPPIsSynchronous to true");
    }
    // A new number for each open. LCP uses the magic number to notice a line that is looped back
    // to itself.
    local.MagicNumber(true, GenerateMagicNumber());
    local.AddrCtrlFieldCompression(0, true, true);
    local.ProtocolFieldCompression(0, true, true);
    // An empty control character map asks for no control characters to be escaped on the line,
    // which saves bytes when framing is asynchronous.
    local.Accm(true, 0);

    if (!m_pService->L2StartService(CDorvL2Driver::L2_StartService, m_pStartupInfo)) {
        OXA_CRITICAL("Could not start PPP service.  Investigate and fix!");
        return OXAResult_PPPImplementationError;
    }
    // Set before the service learns that the line is up, because WriteL1Data drops bytes while
    // this is 0 and the first negotiation frames would be lost.
    m_layer1Running.store(1);
    m_pService->L1StatusChanged(true);
    // Discards signals left from starting the service. It must come before OpenLayer2: a reset
    // after that call could wipe out the signal of a link that opened or failed at once.
    m_stateEvent.Reset();
    if (!m_pService->OpenLayer2(true)) {
        OXA_CRITICAL("Failed on call to Open the PPP driver.  Investigate and fix!");
        return OXAResult_PPPImplementationError;
    }

    // Timeout is the answer unless a step below decides otherwise. Each step waits for a state
    // change or for the step time, then judges the box's state together with the conduit's.
    OXAResult result = OXAResult_PPPTimeout;
    bool decided = false;
    for (std::uint32_t step = 0; step < kOpenWaitSteps && !decided; ++step) {
        const bool signalled = m_stateEvent.Wait(kOpenWaitStepMs) == OXAResult_NoError;
        // The open may run on the caller's window thread (the wizard's): its messages move on.
        if (!signalled) OxaPumpMessages(0);
        // Reset before the state is read, so that no change between the two is missed.
        if (signalled) m_stateEvent.Reset();
        const std::uint32_t state = GetState();
        OXAConduit* conduit = GetConduit();
        const std::uint32_t conduitState = conduit ? conduit->GetState() : 0;
        // A state whose announcement still runs on another thread is not decided on yet: its
        // end signals the event.
        const bool settled = m_announcing.load() == 0;
        if (settled && (state & OXAObjectState_Open)) {
            result = OXAResult_NoError;
            decided = true;
        } else if (settled && ((state | conduitState) & OXAObjectState_Broken)) {
            const OXAResult broken = m_lastBrokenResult.load();
            result = OxaFailed(broken) ? broken : OXAResult_ConduitBroken;
            decided = true;
        } else if ((conduitState & OXAObjectState_CloseRequested) || m_closing.load()) {
            result = OXAResult_OperationCancelled;
            decided = true;
        } else if (settled && signalled && (state & ~OXAObjectState_Broken) == OXAObjectState_Closed) {
            OXA_CRITICAL("IMPLEMENTATION ERROR: PPP should be in the Opened state (since WaitForSignal() returned NoError), but is not.  Investigate and fix.");
            result = OXAResult_GeneralError;
            decided = true;
        }
    }
    if (!decided) OXA_CRITICAL("Timed out waiting for the PPP driver to complete it's Open attempt.");
    // The link's first failure is what the open returns.
    if (OxaFailed(result)) m_pService->SetLastLinkResult(result);
    return m_pService->GetLastLinkResult();
}

OXAResult OXABoxPPP::Close() {
    OXAMutexLock lock(m_closeLock);
    const std::uint32_t state = GetState();
    // Closing a closed box succeeds, with or without the Broken flag.
    if ((state & ~OXAObjectState_Broken) == OXAObjectState_Closed) return OXAResult_NoError;
    if (state & OXAObjectState_Closing) return OXAResult_Executing;
    // Set before the service is stopped, so the status reports that follow are read as an intended
    // close and not as a lost link. It stays set until the next open, and it also cancels an open
    // that is still waiting.
    m_closing.store(1);
    const OXAResult result = BringPppDriverDown();
    if (OxaFailed(result)) OXA_DIAG_RESULT(result, "OXABoxPPP::Close()");
    return result;
}

OXAResult OXABoxPPP::BringPppDriverDown() {
    if (!m_pService) return OXAResult_InvalidObject;
    // A running test still uses the service, so the stop waits until the test has seen the abort
    // flag and left. The flag stays set until the next open.
    if (m_heartbeatActive.load()) {
        m_heartbeatAbort.store(1);
        OXA_WARNING("%-10s => Heartbeat test still active, waiting for completion...", RoleText());
        while (m_heartbeatActive.load()) SleepPumpingMessages(50);
        OXA_WARNING("%-10s => Heartbeat test finished", RoleText());
    }
    OXAResult result = OXAResult_NoError;
    // Reset before the stop request, so that the signal waited for below belongs to this close and
    // not to an earlier change.
    m_stateEvent.Reset();
    if (!m_pService->L2StartService(CDorvL2Driver::L2_StopService, nullptr)) {
        OXA_CRITICAL("IMPLEMENTATION ERROR: OXABoxPPP::BringPppDriverDown(): Could not stop PPP service.  Investigate and fix!");
        result = OXAResult_GeneralError;
    } else {
        // Ends at a state change other than Closing, which does not set the event. Running out of
        // time is logged but is not a failure by itself: the state checked below decides.
        if (m_stateEvent.Wait(kCloseWaitMs) != OXAResult_NoError)
            OXA_CRITICAL("IMPLEMENTATION ERROR: OXABoxPPP::BringPppDriverDown(): Timed out waiting for the PPP driver to stop service.");
        if (IsOpenState()) {
            OXA_CRITICAL("PPP driver is still open aftering attempting close.  Investigate.");
            result = OXAResult_GeneralError;
        } else {
            // The line is marked down only after the service has stopped, so frames the service
            // sends while terminating still pass through WriteL1Data.
            m_layer1Running.store(0);
            m_pService->L1StatusChanged(false);
        }
    }
    // The state has the last word: once the box is closed the close succeeded, even if the stop
    // request reported a failure.
    if (IsClosedState()) result = OXAResult_NoError;
    m_pService->SetOwnerBox(nullptr);
    return result;
}

// ---------------------------------------------------------------------------------------------
// State and progress from the service's status

void OXABoxPPP::L2StatusChanged(const PppDriverStatus& status, CDorvL2Driver*) {
    m_lastPhase.store(status.pppPhase);
    const std::uint32_t current = GetState();
    const bool closing = m_closing.load() != 0;
    const bool linkWasOpen = m_linkWasOpen.load() != 0;
    std::uint32_t state;
    if (!status.serviceStarted) {
        state = OXAObjectState_Closed;
    } else if (status.layer2Open) {
        state = OXAObjectState_Open;
        m_linkWasOpen.store(1);
    } else if (status.pppPhase == PPP_PHASE_LinkEstablishment && status.fsaState < FSA_STATE_Closing && linkWasOpen) {
        state = current | (closing ? 0 : OXAObjectState_Broken);
    } else if (closing) {
        state = OXAObjectState_Closing;
    } else if (status.pppPhase == PPP_PHASE_LinkTermination ||
               (status.pppPhase == PPP_PHASE_LinkEstablishment &&
                (status.fsaState == FSA_STATE_Closing || status.fsaState == FSA_STATE_Stopping))) {
        // The basic state is kept while the link terminates. Broken is added only if the link had
        // been open; a refused login during Opening stays Opening here.
        state = current | (linkWasOpen && !closing ? OXAObjectState_Broken : 0);
    } else {
        state = OXAObjectState_Opening;
    }

    OXAConduit* conduit = GetConduit();
    const bool conduitClosing = conduit && (conduit->GetState() & OXAObjectState_Closing);
    std::uint32_t progress;
    if (state == OXAObjectState_Open)
        progress = OXAProgress_PPPIPCPLayerUp;
    else if (state == OXAObjectState_Closed)
        progress = OXAProgress_PPPLinkDead;
    else if (state == OXAObjectState_Closing || conduitClosing)
        progress = OXAProgress_PPPTerminating;
    else
        switch (status.pppPhase) {
            case PPP_PHASE_LinkEstablishment:
                // A link that terminated (a refused login, say) rests here until it ends: that
                // is no new start. Only a new negotiation starts it again.
                progress = m_lastProgress.load() == OXAProgress_PPPTerminating && status.fsaState < FSA_STATE_ReqSent
                               ? OXAProgress_PPPTerminating
                               : OXAProgress_PPPStarting;
                break;
            case PPP_PHASE_LinkTermination: progress = OXAProgress_PPPTerminating; break;
            case PPP_PHASE_Authentication: progress = OXAProgress_PPPAuthenticating; break;
            default: progress = OXAProgress_PPPNegotiatingIP; break;
        }
    // Broken sticks until the link is Open again or Closed. With Opening and Broken current, a
    // report that yields plain Opening gives the same state as before, so nothing is announced
    // twice.
    if ((current & OXAObjectState_Broken) && state != OXAObjectState_Open && state != OXAObjectState_Closed)
        state |= OXAObjectState_Broken;
    SetStateAndProgress(progress, state);
}

// Announces a change of state and of progress, each only when it differs from the last one. A
// state of 0 leaves the state alone, and kNoProgress leaves the progress alone.
void OXABoxPPP::SetStateAndProgress(std::uint32_t progress, std::uint32_t state) {
    // Closed ends the session, so Broken is not carried into it.
    if ((state & ~OXAObjectState_Broken) == OXAObjectState_Closed) state = OXAObjectState_Closed;
    bool changed = false;
    if (state != 0 && state != GetState()) {
        changed = true;
        // Raised before SetState. Otherwise the opener could see Open in between and return before
        // the callbacks below had run.
        m_announcing.fetch_add(1);
        OXA_LOG_KIND(RoleKind(), 0, "New state = %s", OxaObjectStateName(state));
        SetState(state, false);
        if (state & OXAObjectState_Broken) NotifyConduitBroken();
    }
    if (progress != kNoProgress && progress != m_lastProgress.load()) {
        // Stored before the callback, so a report arriving during the callback with the same
        // progress is not announced again.
        m_lastProgress.store(progress);
        OXA_LOG_KIND(RoleKind(), 0, "Progress = %s", OxaProgressName(progress));
        Callback(0, OXAResult_ProgressIndication, progress);
    }
    // The opener and the closer wake only once the change is announced: an open returns after
    // its own IPCP-Layer-Up, a close after its Link-Dead, an open that broke with the PPP result.
    if (changed) {
        // The count drops before the event is set, so a woken opener finds the state settled.
        // Closing sets no event, because a closer waits for what comes after it.
        m_announcing.fetch_sub(1);
        if (state != OXAObjectState_Closing) m_stateEvent.Set();
    }
}

// Tells the conduit of a break at most once per open. It is reached from a state change and from a
// carrier loss reported below, which may come close together, so the flag is tested and set under
// m_brokenLock.
void OXABoxPPP::NotifyConduitBroken() {
    if (!m_pService) return;
    OXAResult result;
    {
        OXAMutexLock lock(m_brokenLock);
        if (m_brokenNotified.load()) return;
        m_brokenNotified.store(1);
        const std::uint32_t state = GetState() & ~OXAObjectState_Broken;
        // The result names how far the link had come. Having been open outranks the rest;
        // otherwise the state and then the last phase decide. A break during authentication,
        // before the link opened, gives PPPLostCarrierAUTHENT.
        if (m_linkWasOpen.load())
            result = OXAResult_PPPLostCarrierOPEN;
        else if (state == OXAObjectState_Closed)
            result = OXAResult_PPPLostCarrierCLOSED;
        else if (state == OXAObjectState_Closing)
            result = OXAResult_PPPLostCarrierCLOSING;
        else if (m_lastPhase.load() == PPP_PHASE_Authentication)
            result = OXAResult_PPPLostCarrierAUTHENT;
        else if (m_lastPhase.load() == PPP_PHASE_NetworkLayer)
            result = OXAResult_PPPLostCarrierIPCP;
        else
            result = OXAResult_PPPLostCarrierLCP;
        m_pService->SetLastLinkResult(result);
    }
    OXA_LOG_KIND(RoleKind(), 0, "Notifying conduit of Conduit-Broken result = %s", OxaResultName(result));
    // Sent after the lock is released, so handlers do not run under it. The value is read back
    // from the service, which may hold a different result from the one just logged.
    Notify(0, OXAResult_ConduitBroken, m_pService->GetLastLinkResult(), true);
}

// ---------------------------------------------------------------------------------------------
// Data

OXAResult OXABoxPPP::Notification(OXAConduit* conduit, OXABox*, std::uint32_t, OXAResult result, OxaInt parameter) {
    if (!m_pService) return OXAResult_NoError;
    if (result == OXAResult_ConduitBroken) {
        // Kept first, so that an open waiting in BringPppDriverUp can return the reason from below
        // once it sees the break.
        m_lastBrokenResult.store(static_cast<OXAResult>(parameter));
        m_layer1Running.store(0);
        m_pService->L1StatusChanged(false);
        // A lost carrier is replaced by the PPP box's own notification with a PPP result, so the
        // original stops here. Other reasons pass on unchanged.
        if (static_cast<OXAResult>(parameter) == OXAResult_ModemLostCarrier) {
            SetState(0, true);
            NotifyConduitBroken();
            return OXAResult_StopNotification;
        }
        return OXAResult_NoError;
    }
    if (result != OXAResult_IncomingDataAvailable) return OXAResult_NoError;

    OXABox* below = conduit ? conduit->NextBox(this) : nullptr;
    // Reads until the box below has nothing more, since one notification may stand for several
    // pieces of data. A failed read, a null pointer or a zero length ends the loop.
    while (below) {
        void* data = nullptr;
        std::uint32_t length = 0;
        OXAResult read = below->ReadPtr(data, length);
        // ReadPtr is tried first because it needs no copy here. A box without it reads into
        // m_receiveBuffer, and the length is set to the full buffer size on each pass because Read
        // changes it.
        if (read == OXAResult_Unimplemented) {
            length = m_receiveBuffer.GetBufferSize();
            data = m_receiveBuffer.GetDataPtr();
            read = below->Read(data, length);
            if (read == OXAResult_OutOfMemory)
                OXA_CRITICAL("IMPLEMENTATION ERROR: OXABoxPPP::Notification(): lower layer box returned OXAResult_OutOfMemory.  This should never happen from the PPP box.  The lower layer should be able to return 1 byte at a time if called upon to do so.  Fix the implementation in the lower box.");
        }
        if (OxaFailed(read) || !data || length == 0) break;
        m_pService->ReceiveL1Data(static_cast<const std::uint8_t*>(data), length);
    }
    // The raw line bytes are used up here. Boxes above are told of data separately, when
    // L2PacketReceived has a whole packet.
    return OXAResult_StopNotification;
}

// Offers one decoded packet to the box above, which must fetch it through Read or ReadPtr during
// the Notify call. The packet is not copied: the pointer belongs to the caller, so it is forgotten
// before returning.
void OXABoxPPP::L2PacketReceived(CVekPppFrame* frame, CDorvL2Driver*, const std::uint8_t* data, std::uint32_t length) {
    {
        std::lock_guard<std::mutex> lock(m_pendingLock);
        m_pendingData = data;
        m_pendingLength = length;
    }
    // Must run without m_pendingLock: the reader takes the same non-recursive mutex from inside
    // this call and would deadlock.
    Notify(0, OXAResult_IncomingDataAvailable, length, true);
    std::lock_guard<std::mutex> lock(m_pendingLock);
    if (m_pendingData) {
        OXA_WARNING("%-10s => The upper box did not correctly read data.  Frame %lu discarded", RoleText(),
                    static_cast<unsigned long>(frame ? frame->GetSequenceNumber() : 0));
        m_pendingData = nullptr;
        m_pendingLength = 0;
    }
}

// Delivers a whole packet or nothing. The length goes in as the room available and comes back as
// the bytes copied, the size needed, or 0.
OXAResult OXABoxPPP::Read(void* buffer, std::uint32_t& length) {
    OXAResult result = OXAResult_NoError;
    if (!IsOpenState()) {
        length = 0;
        result = OXAResult_ObjectNotOpen;
    } else {
        std::lock_guard<std::mutex> lock(m_pendingLock);
        if (!m_pendingData) {
            length = 0;
            result = OXAResult_NoObjectsAvailable;
        } else if (!buffer || length < m_pendingLength) {
            // A short buffer leaves the packet pending and reports its size. With 1500 bytes
            // waiting and room for 576, the caller gets OutOfMemory and length 1500, and can read
            // again with a larger buffer before its notification returns.
            length = m_pendingLength;
            result = OXAResult_OutOfMemory;
        } else {
            std::memcpy(buffer, m_pendingData, m_pendingLength);
            length = m_pendingLength;
            m_pendingData = nullptr;
            m_pendingLength = 0;
        }
    }
    if (OxaFailed(result)) OXA_DIAG_RESULT(result, "OXABoxPPP::Read()");
    return result;
}

OXAResult OXABoxPPP::ReadPtr(void*& data, std::uint32_t& length) {
    OXAResult result = OXAResult_NoError;
    if (!IsOpenState()) {
        length = 0;
        result = OXAResult_ObjectNotOpen;
    } else {
        std::lock_guard<std::mutex> lock(m_pendingLock);
        if (!m_pendingData) {
            length = 0;
            result = OXAResult_NoObjectsAvailable;
        } else {
            // Gives away the packet's own memory without a copy and clears the pending mark, so
            // the same packet cannot be read twice. The caller must not write to it or free it,
            // and should be done with it when its notification handler returns.
            data = const_cast<std::uint8_t*>(m_pendingData);
            length = m_pendingLength;
            m_pendingData = nullptr;
            m_pendingLength = 0;
        }
    }
    if (OxaFailed(result)) OXA_DIAG_RESULT(result, "OXABoxPPP::ReadPtr()");
    return result;
}

OXAResult OXABoxPPP::Write(const void* buffer, std::uint32_t length) {
    if (!IsOpenState() || !m_pService) return OXAResult_ObjectNotOpen;
    // A packet that is not sent is the writer's failure, with why: the service has already
    // logged the discarded frame.
    switch (m_pService->SendL2FrameWithReason(static_cast<const std::uint8_t*>(buffer), length, PPP_PROTOCOL_IP)) {
        case PIR_Valid: return OXAResult_NoError;
        case PIR_ExceedsMtu: return OXAResult_IPMessageTruncated;  // longer than the peer's MRU
        case PIR_Layer1NotOpen: return OXAResult_ObjectNotOpen;   // the line below is down
        case PIR_TxBufferingFailed:
        case PIR_TxEscapingFailed: return OXAResult_OutOfMemory;
        default:
            CVekPppMsgMgr::ReportError(PPPMSG_BoxWriteSendFailed);
            return OXAResult_GeneralError;
    }
}

// ---------------------------------------------------------------------------------------------
// Layer-1 side

bool OXABoxPPP::L1Control(std::uint32_t, const PppL1StartRecord*) {
    m_layer1Running.store(0);
    return true;
}

bool OXABoxPPP::RequestL1(bool) { return true; }

// The return value says that the status could be given, not that the line is up. A null pointer is
// accepted and skipped.
bool OXABoxPPP::GetL1Status(bool* up) {
    if (up) *up = m_layer1Running.load() != 0;
    return true;
}

// Reports true even when bytes were dropped or the write below failed, so the service cannot learn
// of a loss from the result; a failed write shows up only in the diagnostics.
bool OXABoxPPP::WriteL1Data(const std::uint8_t* data, std::uint32_t length) {
    if (!m_layer1Running.load()) return true;
    OXAConduit* conduit = GetConduit();
    const OXAResult result = conduit ? conduit->WriteNext(this, data, length) : OXAResult_NoObjectsAvailable;
    if (OxaFailed(result)) OXA_DIAG_RESULT(result, "WriteNext()");
    return true;
}

void OXABoxPPP::GetDriverInfo(PppDriverInfo* info) {
    if (!info) return;
    std::memset(info, 0, sizeof *info);
    // strncpy adds no terminator when the text fills the space. Copying one byte less than the
    // size into zeroed memory keeps the last byte 0.
    std::strncpy(info->name, "OXABoxPPP", sizeof info->name - 1);
    std::strncpy(info->description,
                 "Shim Layer 1 driver that interfaces the DORV PPP driver to the OXA framework via class OXABoxPPP",
                 sizeof info->description - 1);
}

// ---------------------------------------------------------------------------------------------
// Peer heartbeat

OXAResult OXABoxPPP::TestForPeerHeartbeat(std::uint32_t replyMs) {
    const std::uint32_t firstWait = replyMs ? replyMs : kDefaultReplyMs;
    // Checked before the start and again during each wait, so closing the box, losing the conduit
    // or the abort flag ends the test early.
    auto cancelled = [this] { return m_heartbeatAbort.load() || !IsOpenState() || ConduitBrokenOrClosing(); };
    if (!m_pService || cancelled()) return OXAResult_OperationCancelled;

    // From here on a close waits for this flag to drop, so every way out of the loop must reach
    // the store at the end; an early return in between would leave the close waiting forever.
    m_heartbeatActive.store(1);
    OXAResult result = OXAResult_Timeout;
    for (int attempt = 1; attempt <= 2; ++attempt) {
        if (attempt == 2 && replyMs == 0) break;
        if (!m_pService->SendHeartbeatEchoRequest()) {
            result = OXAResult_ObjectNotOpen;
            break;
        }
        HeartbeatReplyPredicate done([&] { return m_pService->EchoReplyReceived() || cancelled(); });
        if (done.WaitUntil(attempt == 1 ? firstWait : kSecondReplyMs, 10)) {
            // The wait ends on a reply or on a cancellation, so the reply is checked again to tell
            // them apart. A reply that arrived counts as success even if the test was cancelled at
            // the same moment.
            result = m_pService->EchoReplyReceived() ? OXAResult_NoError : OXAResult_OperationCancelled;
            break;
        }
        if (attempt == 1)
            OXA_WARNING("%-10s => TestForPeerHeartbeat => Peer did not respond to 1st Echo-Reply%s", RoleText(),
                        replyMs ? ", sending one more" : "");
        else
            OXA_WARNING("%-10s => TestForPeerHeartbeat => Peer did not respond to 2nd Echo-Reply", RoleText());
    }
    if (result == OXAResult_NoError)
        OXA_LOG_KIND(RoleKind(), 0, "TestForPeerHeartbeat => Peer responded with an Echo-Reply");
    else
        OXA_WARNING("%-10s => TestForPeerHeartbeat => Peer failed to respond with an Echo-Reply: %s", RoleText(),
                    OxaResultName(result));
    // Cleared last, after the final use of the service, because a waiting close goes on to stop it
    // as soon as this is 0.
    m_heartbeatActive.store(0);
    return result;
}
