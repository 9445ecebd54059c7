/*
 * Asks the tunnel end, over UDP, for the front end's address and port, for routes and for a
 * reconnect realm, and keeps what comes back as properties of the box. Open settles the tunnel
 * address, then blocks in DoUdpQuery, which builds a short-lived inner conduit, sends the request
 * and waits in small steps. The inner conduit's callback parses the datagram, fills the members
 * under m_answerLock and wakes the wait through m_answered and m_answerArrived. Open then hands
 * address and port to the box's own conduit. Routes entered in the system's table outlive Close
 * and are withdrawn by the destructor.
 */
#include "oxaBoxTfepInfo.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "oxaConduit.h"
#include "oxaCore.h"
#include "oxaLog.h"
#include "oxaNames.h"
#include "oxaRouteWin32.h"
#include "oxaSnac.h"

OXA_BOX_FACTORY(OXABoxType_TfepInfo, OXABoxTfepInfo);

namespace {

// Request and answer share the food group and differ only in the subtype; ProcessSNACPaket turns
// away a packet in which either value differs.
constexpr std::uint16_t kFoodGroup = 0x040B;
constexpr std::uint16_t kSubtypeRequest = 0x000E;
constexpr std::uint16_t kSubtypeAnswer = 0x000F;
constexpr std::uint32_t kStepMs = 100;
// Access flags of the settings; the rows that hold results of the query carry the read flag alone.
constexpr std::uint32_t kAny = OXAAccess_ReadOnly | OXAAccess_WriteClosed;

// For log lines only: where long has 32 bits the upper half of a 64-bit pointer is lost, so the
// value must not be turned back into a pointer.
unsigned long Address(const void* p) { return static_cast<unsigned long>(reinterpret_cast<OxaInt>(p)); }

struct Octets {
    int a, b, c, d;
};
// The four octets of an address in network byte order, first octet first.
Octets OctetsOf(std::uint32_t address) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&address);
    return {p[0], p[1], p[2], p[3]};
}

// The mask of a prefix length, in network byte order; lengths above 32 count as 32.
std::uint32_t MaskOfPrefix(unsigned prefix) {
    // Without the limit, 32 - prefix would wrap around to a huge shift count. The prefix comes
    // straight from a byte of the answer, so values up to 255 can occur.
    if (prefix > 32) prefix = 32;
    // Prefix 0 needs its own case because shifting a 32-bit value by 32 is undefined. Prefix 24
    // shifts by 8 and gives 0xFFFFFF00, which is 255.255.255.0.
    const std::uint32_t host = prefix == 0 ? 0u : (0xFFFFFFFFu << (32 - prefix));
    return htonl(host);
}

}  // namespace

// The tunnel address and the query type have no row here: writing them does more than store a
// number, so GetProperty and SetProperty treat them in their switches.
const OXAPropertyRow OXABoxTfepInfo::kPropertyTable[] = {
    OxaIntegerProperty<&OXABoxTfepInfo::m_localAddress>(OXAProperty_TfepInfoLocalAddress, kAny),
    OxaIntegerProperty<&OXABoxTfepInfo::m_setDestination>(OXAProperty_TfepInfoSetDestinationAddress, kAny),
    OxaIntegerProperty<&OXABoxTfepInfo::m_tfepAddress>(OXAProperty_TfepInfoTfepAddress, OXAAccess_ReadOnly),
    OxaIntegerProperty<&OXABoxTfepInfo::m_tunnelMask>(OXAProperty_TfepInfoTunnelMask, kAny),
    OxaIntegerProperty<&OXABoxTfepInfo::m_udpQueryPort>(OXAProperty_TfepInfoUdpQueryPort, kAny),
    OxaIntegerProperty<&OXABoxTfepInfo::m_tfepPort>(OXAProperty_TfepInfoTfepPort, OXAAccess_ReadOnly),
    OxaIntegerProperty<&OXABoxTfepInfo::m_serviceKind>(OXAProperty_TfepInfoServiceKind, kAny),
    OxaIntegerProperty<&OXABoxTfepInfo::m_serviceProtocol>(OXAProperty_TfepInfoServiceProtocol, kAny),
    OxaIntegerProperty<&OXABoxTfepInfo::m_tries>(OXAProperty_TfepInfoQueryMaxRetries, kAny),
    OxaIntegerProperty<&OXABoxTfepInfo::m_waitPerTry>(OXAProperty_TfepInfoQueryTimeout, kAny),
    OxaEndOfProperties,
};

OXAPropertyHierarchy OXABoxTfepInfo::ClassSearchHierarchy() {
    // Built on the first call from this class's table and the base class's hierarchy; being
    // static, it is set up once even when several threads come first together.
    static const OXAPropertyTableList tables(kPropertyTable, OXABox::ClassSearchHierarchy());
    return tables.Tables();
}

const OXAPropertyRow* OXABoxTfepInfo::ClassPropertyTable() { return kPropertyTable; }

OXAPropertyHierarchy OXABoxTfepInfo::GetPropertySearchHierarchy() const { return ClassSearchHierarchy(); }

const OXAPropertyRow* OXABoxTfepInfo::GetPropertyTable() const { return kPropertyTable; }

OXABoxTfepInfo::OXABoxTfepInfo(OXAConduit* conduit) : OXABox(OXABoxType_TfepInfo, conduit) {
    OXA_WHISPER("new OXABoxTfepInfo(0x%08lX)", Address(conduit));
    // Kept in network byte order like the addresses, so that Open and MayEnter can combine them
    // bit by bit without converting.
    m_tunnelMask.store(htonl(0xFFFFFF00u));
    // The destructor gives this back with Release. Open refuses to run when there is no core.
    m_core = OXACore::Create();
}

OXABoxTfepInfo::~OXABoxTfepInfo() {
    OXA_WHISPER("delete OXABoxTfepInfo");
    // Entered routes are taken back here and not in Close, so they stay in force after the box is
    // closed, until it is deleted.
    if (m_routesEntered.load()) RemoveRoute();
    if (m_innerConduit) {
        m_innerConduit->Close();
        delete m_innerConduit;
        m_innerConduit = nullptr;
    }
    // Released after the inner conduit is gone, since that conduit was built on this core.
    if (m_core) OXACore::Release(m_core);
    m_core = nullptr;
}

// ---- properties

OXAResult OXABoxTfepInfo::GetProperty(std::uint32_t id, OxaInt* value) {
    std::uint32_t word = 0;
    switch (id) {
        case OXAProperty_TfepInfoTfepAddress: word = m_tfepAddress.load(); break;
        case OXAProperty_TfepInfoTfepPort: word = m_tfepPort.load(); break;
        case OXAProperty_TfepInfoTunnelAddress: word = m_tunnelAddress.load(); break;
        case OXAProperty_TfepInfoQueryType: word = m_queryType.load(); break;
        default: return OXABox::GetProperty(id, value);
    }
    // Checked only for the ids handled above; any other id has already gone to the base class
    // together with its pointer.
    if (!value) return OXAResult_InvalidObject;
    *value = word;
    return OXAResult_NoError;
}

OXAResult OXABoxTfepInfo::SetProperty(std::uint32_t id, OxaInt value) {
    const auto word = static_cast<std::uint32_t>(value);
    switch (id) {
        case OXAProperty_TfepInfoTunnelAddress:
            m_tunnelAddress.store(word);
            // The flag makes Open skip its own derivation and Close keep the address. A given
            // address of 0 counts as given too, and Open then ends with InvalidConfiguration.
            m_tunnelAddressGiven.store(1);
            return OXAResult_NoError;
        case OXAProperty_TfepInfoQueryType:
            // Entering routes asks for them too.
            m_queryType.store(word == kEnterRoutes ? (kEnterRoutes | kAskRoutes) : word);
            return OXAResult_NoError;
        default: return OXABox::SetProperty(id, value);
    }
}

// Returns a copy taken under the lock, so the caller can walk it while a new answer replaces the
// list. AddRoutes depends on this: it takes the same non-recursive lock again inside its loop.
std::vector<OXABoxTfepInfo::Route> OXABoxTfepInfo::Routes() const {
    std::lock_guard<std::mutex> lock(m_answerLock);
    return m_routes;
}

// Holds only routes that the system's table accepted, not all that were answered; RemoveRoute
// works from this list.
std::vector<OXABoxTfepInfo::Route> OXABoxTfepInfo::EnteredRoutes() const {
    std::lock_guard<std::mutex> lock(m_answerLock);
    return m_entered;
}

// The array reference fixes the caller's buffer size at compile time. A realm stored by
// ProcessResponse is zero-terminated, as it leaves at least the last byte zero.
void OXABoxTfepInfo::GetReconnectRealm(char (&realm)[kRealmSize]) const {
    std::lock_guard<std::mutex> lock(m_answerLock);
    std::memcpy(realm, m_realm, sizeof realm);
}

// ---- open and close

OXAResult OXABoxTfepInfo::Open() {
    OXA_WHISPER("OXABoxTfepInfo::Open()");
    SetState(OXAObjectState_Opening, false);
    Callback(0, OXAResult_ProgressIndication, OXAProgress_TfepInfoStarting);

    // A given tunnel address is used as it is. Otherwise it is derived from the local address,
    // which is the one set as a property or, failing that, the PPP address known to the conduit.
    if (m_tunnelAddressGiven.load() == 0) {
        std::uint32_t local = m_localAddress.load();
        if (local == 0) {
            OXAConduit* conduit = GetConduit();
            OxaInt mine = 0;
            if (conduit && conduit->GetProperty(OXAProperty_PPPMyIPAddress, &mine) == OXAResult_NoError) {
                local = static_cast<std::uint32_t>(mine);
                // Kept because DoUdpQuery sets it as the inner conduit's local address and
                // AddRoutes uses it as interface and for the gateway.
                m_localAddress.store(local);
            }
        }
        const std::uint32_t network = local & m_tunnelMask.load();
        if (network != 0) {
            const std::uint32_t tunnel = network | htonl(1u);
            m_tunnelAddress.store(tunnel);
            OXA_TRACE("OXABoxTfepInfo::Open(): LocalAddr = 0x%8X, TunnelAddr = 0x%8X", local, tunnel);
        } else {
            OXA_WARNING("OXABoxTfepInfo::Open(): can't determine local address");
        }
    }
    // Catches a failed derivation, a given address of 0 and a missing core alike, before any
    // conduit is built.
    if (m_tunnelAddress.load() == 0 || !m_core) {
        OXA_WARNING("OXABoxTfepInfo::Open(): can't determine tunnel address");
        SetState(OXAObjectState_Closed, false);
        return OXAResult_InvalidConfiguration;
    }

    // Blocks the calling thread until an answer comes, the tries run out or the conduit is asked
    // to close.
    const OXAResult result = DoUdpQuery();
    if (OxaFailed(result)) {
        SetState(OXAObjectState_Closed, false);
        return result;
    }

    // The port is the one answered, else the default that the box started with.
    if (m_setDestination.load() == 1 && m_tfepAddress.load() != 0) {
        // The destination is written before the state turns to Open, so it is in place by the time
        // this box counts as open.
        if (OXAConduit* conduit = GetConduit()) {
            conduit->SetProperty(OXAProperty_IPRemoteAddress, static_cast<OxaInt>(m_tfepAddress.load()));
            conduit->SetProperty(OXAProperty_IPRemotePort, static_cast<OxaInt>(m_tfepPort.load()));
        }
    }
    SetState(OXAObjectState_Open, false);
    return OXAResult_NoError;
}

OXAResult OXABoxTfepInfo::Close() {
    OXA_WHISPER("OXABoxTfepInfo::Close()");
    SetState(OXAObjectState_Closed, false);
    // A derived address is dropped so that the next Open works it out again; one given through
    // SetProperty is kept.
    if (m_tunnelAddressGiven.load() == 0) m_tunnelAddress.store(0);
    // With the address at 0, a later Open whose answer carries no address leaves the conduit's
    // destination alone instead of setting the old one.
    m_tfepAddress.store(0);
    return OXAResult_NoError;
}

OXAResult OXABoxTfepInfo::Read(void*, std::uint32_t& length) {
    // The box has no data to offer, since answers are read from the inner conduit; the length is
    // cleared so that no caller takes its buffer for filled.
    length = 0;
    return OXAResult_NoObjectsAvailable;
}

// Data written to the box goes on unchanged through the conduit, so the box does not stand in the
// way of sending.
OXAResult OXABoxTfepInfo::Write(const void* buffer, std::uint32_t length) {
    OXAConduit* conduit = GetConduit();
    return conduit ? conduit->WriteNext(this, buffer, length) : OXAResult_NoObjectsAvailable;
}

// ---- the query

OXAResult OXABoxTfepInfo::GenerateSNACRequest(std::vector<std::uint8_t>* request) {
    const std::uint32_t type = m_queryType.load();
    // With nothing to ask, no request is built; the error keeps DoUdpQuery from even opening the
    // inner conduit.
    if (type == 0) {
        OXA_WARNING("OXABoxTfepInfo::GenerateSNACRequest():Query type is not set, not SNAC packet generated.");
        return OXAResult_TfepInfoUnavailable;
    }
    oxasnac::Writer writer({kFoodGroup, kSubtypeRequest, 0, 0});
    // Ties each question bit to the record tag that asks for it. An asked item is an empty record,
    // and the answer uses the same tags with data: address and port bits together give two
    // records. kEnterRoutes has no pair because it only tells this side what to do with the
    // routes.
    const std::pair<std::uint32_t, std::uint16_t> asked[] = {
        {kAskAddress, kTagAddress}, {kAskPort, kTagPort}, {kAskRoutes, kTagRoute}, {kAskRealm, kTagRealm}};
    for (const auto& [bit, tag] : asked)
        if (type & bit) writer.Record(tag, nullptr, 0);
    *request = writer.Take();
    return OXAResult_NoError;
}

void OXABoxTfepInfo::QueryCallback(OXAConduit* conduit, OXABox*, std::uint32_t, OXAResult result, OxaInt,
                                   OxaInt refCon) {
    // The refCon is the box itself, as set in DoUdpQuery. Events other than incoming data are
    // ignored; a failing try shows itself there by its timeout.
    if (result != OXAResult_IncomingDataAvailable || !conduit || !refCon) return;
    auto* self = reinterpret_cast<OXABoxTfepInfo*>(refCon);
    std::uint8_t answer[kMaxAnswer];
    std::uint32_t length = sizeof answer;
    OXAResult read = conduit->Read(answer, length);
    // Here the read reports the size it needs in length, which is what the larger buffer is made
    // from.
    if (read == OXAResult_OutOfMemory && length > sizeof answer) {
        // A longer datagram is taken out of the queue all the same, so that the next answer is
        // not stuck behind it; only its first bytes count.
        std::vector<std::uint8_t> whole(length);
        std::uint32_t size = length;
        read = conduit->Read(whole.data(), size);
        // From here on the answer counts as exactly as long as the fixed buffer, so the parser
        // stays within the bytes that were copied.
        length = sizeof answer;
        if (read == OXAResult_NoError) std::memcpy(answer, whole.data(), length);
    }
    if (read != OXAResult_NoError) return;
    // A datagram without a full header is dropped without waking DoUdpQuery, which goes on waiting
    // for a proper answer.
    if (length < oxasnac::kHeaderSize) {
        OXA_WARNING("OXABoxTfepInfo::QueryCallback():Incorrect SNAC response packet format.");
        return;
    }
    self->ProcessResponse(answer, length);
}

OXAResult OXABoxTfepInfo::DoUdpQuery() {
    OXAResult result = OXAResult_NoError;
    std::vector<std::uint8_t> request;
    // Each query gets its own conduit, which does not outlive this call.
    auto inner = std::make_unique<OXAConduit>(m_core);
    result = inner->AddBox(OXABoxType_IP);
    if (!OxaFailed(result)) {
        inner->SetProperty(OXAProperty_IPProtocol, static_cast<OxaInt>(0));
        inner->SetProperty(OXAProperty_IPLocalAddress, static_cast<OxaInt>(m_localAddress.load()));
        inner->SetProperty(OXAProperty_IPRemoteAddress, static_cast<OxaInt>(m_tunnelAddress.load()));
        inner->SetProperty(OXAProperty_IPRemotePort, static_cast<OxaInt>(m_udpQueryPort.load()));
        inner->SetProperty(OXAProperty_ConduitIsAsync, static_cast<OxaInt>(0));
        inner->SetProperty(OXAProperty_ConduitCallback, reinterpret_cast<OxaInt>(&OXABoxTfepInfo::QueryCallback));
        // The raw pointer to this box stays valid for as long as the conduit has it, because the
        // conduit is destroyed before this method returns.
        inner->SetProperty(OXAProperty_ConduitRefCon, reinterpret_cast<OxaInt>(this));
        result = GenerateSNACRequest(&request);
    }
    // The member only refers to the conduit; the unique_ptr keeps ownership, and the member is
    // cleared again before it lets go.
    m_innerConduit = inner.get();
    if (!OxaFailed(result)) {
        // Cleared before Open: an answer to an earlier query must not count for this one, and
        // clearing it later could wipe out an answer that has just come in.
        m_answered.store(false);
        result = inner->Open();
    }

    bool answered = false;
    if (!OxaFailed(result)) {
        // Tries and timeout are read once, so changing the properties during a query affects only
        // the next one. With 3 tries of 2 seconds each, an unanswered query takes about 6 seconds.
        const std::uint32_t tries = m_tries.load();
        const std::uint32_t waitMs = m_waitPerTry.load() * 1000u;
        bool cancelled = false;
        for (std::uint32_t attempt = 0; attempt < tries && !answered && !cancelled; ++attempt) {
            result = inner->Write(request.data(), static_cast<std::uint32_t>(request.size()));
            // A later successful write replaces this error; if the last try is the one that fails,
            // its error is what the caller gets.
            if (OxaFailed(result)) continue;  // the next try at once
            OXA_WHISPER("OXABoxTfepInfo::DoUdpQuery(): sending query");
            Callback(0, OXAResult_ProgressIndication, OXAProgress_TfepInfoQuerySent);
            // The answer wakes the wait; the conduit's close is looked at every 100 ms.
            for (std::uint32_t waited = 0; waited < waitMs; waited += kStepMs) {
                {
                    std::unique_lock<std::mutex> lock(m_answerLock);
                    const std::uint32_t step = waitMs - waited < kStepMs ? waitMs - waited : kStepMs;
                    // The predicate is tested before sleeping, so an answer that came right after
                    // the write is not missed, and a wake-up without an answer does not end the
                    // step.
                    answered = m_answerArrived.wait_for(lock, std::chrono::milliseconds(step),
                                                        [this] { return m_answered.load(); });
                }
                if (answered) break;
                OXAConduit* conduit = GetConduit();
                // This is the box's own conduit, not the inner one: a request to close it ends the
                // query within about one step.
                if (conduit && (conduit->GetState() & OXAObjectState_CloseRequested)) {
                    result = OXAResult_OperationCancelled;
                    cancelled = true;
                    break;
                }
            }
        }
        if (answered) {
            // Set before the routes are entered, and the outcome of AddRoutes is not looked at, so
            // the query succeeds even when no route could be entered.
            result = OXAResult_NoError;
            if (m_queryType.load() & kEnterRoutes) AddRoutes();
        } else if (!cancelled && !OxaFailed(result)) {
            // Reached when every wait ran out, and also with 0 tries, where the result is still
            // the success of the inner Open.
            result = OXAResult_TfepInfoUnavailable;
        }
    }

    inner->Close();
    // Cleared before the conduit is deleted, so that the member does not point to a dead object.
    m_innerConduit = nullptr;
    inner.reset();
    if (OxaFailed(result)) OXA_DIAG_RESULT(result, "OXABoxTfepInfo::DoUdpQuery()");
    return result;
}

// ---- answers

OXAResult OXABoxTfepInfo::ProcessSNACPaket(const std::uint8_t* answer, std::uint32_t length,
                                           const std::uint8_t** data, std::uint32_t* size) {
    *data = nullptr;
    *size = 0;
    oxasnac::Body body;
    const oxasnac::BodyKind kind = oxasnac::ParseAnswer(answer, length, &body);
    // The header fields are looked at only once the packet is known to be long enough for them.
    if (kind == oxasnac::BodyKind::TooShort) {
        OXA_WARNING("OXABoxTfepInfo::ProcessSNACPaket():OXAResult_Error: incorrect response packet format.");
        return OXAResult_Error;
    }
    // Tested before the empty case, so that a foreign packet without data is an error and not an
    // empty answer.
    if (body.header.foodGroup != kFoodGroup || body.header.subtype != kSubtypeAnswer) {
        OXA_WARNING("OXABoxTfepInfo::ProcessSNACPaket():OXAResult_Error: incorrect foodgroup or type.");
        return OXAResult_Error;
    }
    if (kind == oxasnac::BodyKind::NoData) {
        OXA_WHISPER("OXABoxTfepInfo::ProcessSNACPaket():no data with the response");
        return OXAResult_NoError;
    }
    OXA_TRACE("OXABoxTfepInfo::ProcessSNACPaket(0x%08lX, %d)", Address(answer), static_cast<int>(length));
    *data = body.data;
    *size = static_cast<std::uint32_t>(body.size);
    return OXAResult_NoError;
}

OXAResult OXABoxTfepInfo::ProcessResponse(const std::uint8_t* answer, std::uint32_t length) {
    const std::uint8_t* data = nullptr;
    std::uint32_t size = 0;
    const OXAResult parsed = ProcessSNACPaket(answer, length, &data, &size);
    // A packet that is not a proper answer does not set m_answered, so the wait and the remaining
    // tries go on.
    if (OxaFailed(parsed)) return parsed;
    // An answer without a body is no error, but it does not end the query either.
    if (!data || size == 0) {
        OXA_WARNING("OXABoxTfepInfo::ProcessResponse():There is nothing to process: pass in NULL.");
        return OXAResult_NoError;
    }
    // The body starts with a status byte, 0 for success; the records follow it.
    if (data[0] != 0) {
        OXA_WARNING("OXABoxTfepInfo::ProcessResponse():Server reported error: possible querying with a wrong tunnel.");
        {
            std::lock_guard<std::mutex> lock(m_answerLock);
            // An error from the server ends the wait, so no more tries are spent on it. The flag
            // is set under the lock, otherwise the notification could fall between the waiter's
            // test and its sleep and be lost.
            m_answered.store(true);
        }
        m_answerArrived.notify_all();
        return OXAResult_NoError;
    }

    bool used = false;
    bool gotAddress = false;
    bool gotRoute = false;
    {
        // Held over the whole walk, so that Routes and GetReconnectRealm see either the old answer
        // or the complete new one.
        std::lock_guard<std::mutex> lock(m_answerLock);
        // The routes of this answer replace those of an earlier one.
        m_routes.clear();
        bool overflowReported = false;
        // Skips the status byte. The size is at least 1 here, so the subtraction cannot wrap; a
        // size of 1 simply gives no records.
        oxasnac::RecordReader records(data + 1, size - 1);
        oxasnac::Record record;
        while (records.Next(&record)) {
            switch (record.tag) {
                case kTagAddress:
                    // The break leaves only the switch: a record that is too short is skipped and
                    // the walk goes on. Longer ones are accepted, and their first four bytes
                    // count.
                    if (record.length < 4) {
                        OXA_WARNING("OXABoxTfepInfo::ProcessResponse():no Tfep IP address returned.");
                        break;
                    }
                    {
                        std::uint32_t address = 0;
                        // Copied bytewise because the data may be unaligned; the address stays in
                        // network byte order, as Open passes it on.
                        std::memcpy(&address, record.data, 4);
                        m_tfepAddress.store(address);
                        OXA_TRACE("OXABoxTfepInfo::ProcessResponse(): Setting TfepIPAddress to: 0x%8X", address);
                    }
                    used = gotAddress = true;
                    break;
                case kTagRoute:
                    if (record.length < 5) {
                        OXA_WARNING("OXABoxTfepInfo::ProcessResponse():no route is returned.");
                        break;
                    }
                    used = true;
                    // Limits the list however many routes the answer carries. Further ones are
                    // dropped with a single warning, while records of other kinds are still read.
                    if (m_routes.size() >= kMaxRoutes) {
                        if (!overflowReported)
                            OXA_WARNING("OXABoxTfepInfo::ProcessResponse():Returned routes are over "
                                        "MAX_TFEP_ROUTES. do not save any more.");
                        overflowReported = true;
                        break;
                    }
                    {
                        Route route{};
                        route.mask = MaskOfPrefix(record.data[0]);
                        std::memcpy(&route.destination, record.data + 1, 4);
                        m_routes.push_back(route);
                        const Octets d = OctetsOf(route.destination);
                        const Octets m = OctetsOf(route.mask);
                        OXA_TRACE("OXABoxTfepInfo::ProcessResponse(): Add one route: IP=%d.%d.%d.%d, MASK=%d.%d.%d.%d",
                                  d.a, d.b, d.c, d.d, m.a, m.b, m.c, m.d);
                    }
                    gotRoute = true;
                    break;
                case kTagPort:
                    if (record.length < 2) {
                        OXA_WARNING("OXABoxTfepInfo::ProcessResponse():no Tfep port number returned.");
                        break;
                    }
                    m_tfepPort.store(oxasnac::ReadU16(record.data));
                    OXA_TRACE("OXABoxTfepInfo::ProcessResponse(): Setting Tfep port to: 0d%8d",
                              static_cast<int>(m_tfepPort.load()));
                    used = true;
                    break;
                case kTagRealm:
                    if (record.length == 0) {
                        OXA_WARNING("OXABoxTfepInfo::ProcessResponse():no reconnect realm string received.");
                        break;
                    }
                    {
                        // Leaves room for the terminator, then cuts at the first zero byte if
                        // there is one: the bytes of "abc", a zero and "xyz" give "abc".
                        std::size_t n = record.length < kRealmSize - 1 ? record.length : kRealmSize - 1;
                        const void* zero = std::memchr(record.data, 0, n);
                        if (zero) n = static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - record.data);
                        // Clearing the whole buffer supplies the terminator and removes the tail
                        // of a longer realm from an earlier answer.
                        std::memset(m_realm, 0, sizeof m_realm);
                        std::memcpy(m_realm, record.data, n);
                        OXA_TRACE("OXABoxTfepInfo::ProcessResponse(): Reconnect realm string: %s", m_realm);
                    }
                    used = true;
                    break;
                // An unknown tag is stepped over, so the records after it still count.
                default: OXA_WARNING("OXABoxTfepInfo::ProcessResponse():unknow SNAC return tag type."); break;
            }
        }
        // Set even when no record was usable, so that a well-formed answer ends the query in any
        // case.
        m_answered.store(true);
    }
    m_answerArrived.notify_all();

    // The progress calls come after the lock is released: a callback that asks for Routes or the
    // realm would otherwise block on the same mutex.
    if (used) {
        if (gotAddress) Callback(0, OXAResult_ProgressIndication, OXAProgress_TfepInfoIPResolved);
        if (gotRoute) Callback(0, OXAResult_ProgressIndication, OXAProgress_TfepInfoRouteReceived);
    } else {
        OXA_WARNING("OXABoxTfepInfo::ProcessResponse(): tunnel response didn't include TFEP Inforation.");
    }
    return OXAResult_NoError;
}

// ---- routes

bool OXABoxTfepInfo::MayEnter(const Route& route, std::uint32_t tunnel, std::uint32_t local) const {
    // Anyone on the path can answer a UDP query: only host routes inside the tunnel's own
    // network are taken, and none that would lead the tunnel end or this host elsewhere.
    const std::uint32_t mask = m_tunnelMask.load();
    if (route.mask != 0xFFFFFFFFu) return false;
    if ((route.destination & mask) != (tunnel & mask)) return false;
    return route.destination != tunnel && route.destination != local;
}

OXAResult OXABoxTfepInfo::AddRoutes() {
    const std::uint32_t local = m_localAddress.load();
    // The local address is needed both as interface and for the gateway. Open looks it up only
    // when it derives the tunnel address, so with a given tunnel address it must have been set as
    // a property.
    if (local == 0) return OXAResult_TfepInfoUnavailable;
    const std::uint32_t tunnel = m_tunnelAddress.load();
    // The gateway is the local address with the lowest bit of its last octet inverted.
    const std::uint32_t gateway = local ^ htonl(1u);
    OXAResult result = OXAResult_NoError;
    const std::vector<Route> routes = Routes();
    auto table = std::make_unique<OXARouteTable>();
    for (const Route& route : routes) {
        const Octets d = OctetsOf(route.destination);
        const Octets m = OctetsOf(route.mask);
        const Octets i = OctetsOf(local);
        if (!MayEnter(route, tunnel, local)) {
            OXA_WARNING("OXABoxTfepInfo::AddRoutes(): refusing route Des=%d.%d.%d.%d, Mask=%d.%d.%d.%d: not a host "
                        "route inside the tunnel's network",
                        d.a, d.b, d.c, d.d, m.a, m.b, m.c, m.d);
            continue;
        }
        OXA_TRACE("OXABoxTfepInfo::AddRoutes(): Add route to table: Des=%d.%d.%d.%d, Mask=%d.%d.%d.%d, "
                  "Intf=%d.%d.%d.%d",
                  d.a, d.b, d.c, d.d, m.a, m.b, m.c, m.d, i.a, i.b, i.c, i.d);
        result = table->AddRoute(route.destination, gateway, local, route.mask, 0);
        if (OxaFailed(result)) {
            OXA_WHISPER("OXABoxTfepInfo::AddRoutes():Add route to routing table failed.");
            // A route that was not accepted is not recorded, so RemoveRoute does not later delete
            // an entry that this box did not make.
            continue;
        }
        // The lock covers only the list, not the call into the system's table before it.
        std::lock_guard<std::mutex> lock(m_answerLock);
        m_entered.push_back(route);
    }
    table.reset();
    {
        std::lock_guard<std::mutex> lock(m_answerLock);
        // The list also keeps routes from earlier queries; the flag tells the destructor that
        // there is something to withdraw.
        if (!m_entered.empty()) m_routesEntered.store(1);
    }
    return result;
}

void OXABoxTfepInfo::RemoveRoute() {
    const std::vector<Route> entered = EnteredRoutes();
    auto table = std::make_unique<OXARouteTable>();
    for (const Route& route : entered) {
        // Routes are deleted by destination alone; MayEnter has let only host routes in, so each
        // destination stands for a single address.
        table->DeleteRoute(route.destination);
        const Octets d = OctetsOf(route.destination);
        OXA_TRACE("OXABoxTfepInfo::RemoveRoute(): Remove route from table: Des=%d.%d.%d.%d", d.a, d.b, d.c, d.d);
    }
    // Taken only now because EnteredRoutes locks the same mutex itself. List and flag are reset
    // together, so the routes are not removed a second time.
    std::lock_guard<std::mutex> lock(m_answerLock);
    m_entered.clear();
    m_routesEntered.store(0);
}
