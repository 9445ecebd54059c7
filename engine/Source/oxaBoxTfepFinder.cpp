/*
 * Looks up a TFEP address with a small UDP query while the box opens. Open settles the tunnel
 * address to ask, then DoUdpQuery sends the query through a private inner conduit and waits.
 * Answers and breaks of that conduit arrive through AnswerCallback, which leaves them in
 * m_tfepAddress and m_innerBroken, the atomics the waiting loop polls. In both addresses zero
 * means "none yet", so Close has to clear the found one before another search can run. Once open,
 * the box adds nothing to the data: writes go to the next box and reads yield nothing.
 */
#include "oxaBoxTfepFinder.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "oxaConduit.h"
#include "oxaCore.h"
#include "oxaLog.h"
#include "oxaNames.h"
#include "oxaPlatform.h"
#include "oxaWait.h"

OXA_BOX_FACTORY(OXABoxType_TfepFinder, OXABoxTfepFinder);

namespace {

// A try's timeout is counted in steps of this length, and a close request is turned into a
// cancellation at the start of a step.
constexpr std::uint32_t kStepMs = 100;
// Within a step the wait looks at the answer, and keeps the thread's messages moving, this often.
constexpr std::uint32_t kSliceMs = 10;
// Same layout as the records in an answer: a type byte, then the number of data bytes that follow.
constexpr std::uint8_t kQuery[2] = {0x01, 0x00};  // a record of type 1 without data
constexpr std::uint8_t kRecordTfepAddress = 1;

// Readable in every state, writable while the box is not Open.
constexpr std::uint32_t kAny = OXAAccess_ReadOnly | OXAAccess_WriteClosed;

unsigned long Address(const void* p) { return static_cast<unsigned long>(reinterpret_cast<OxaInt>(p)); }

// Holds once an answer with an address has come, the try's conduit broke, or the search stops.
class AnswerPredicate : public WaitPredicate {
public:
    // Keeps references, not copies, so that Test sees what the callback stores during the wait.
    // Both atomics must outlive the predicate.
    AnswerPredicate(const std::atomic<std::uint32_t>& found, const std::atomic<OXAResult>& broken, bool (*stop)(void*),
                    void* box)
        : WaitPredicate(box), m_found(found), m_broken(broken), m_stop(stop) {}
    std::uint32_t Test(void* context) override {
        return m_found.load() != 0 || m_broken.load() != 0 || m_stop(context) ? 1u : 0u;
    }

private:
    const std::atomic<std::uint32_t>& m_found;
    const std::atomic<OXAResult>& m_broken;
    bool (*m_stop)(void*);
};

}  // namespace

// The tunnel address has no row here because writing it must also raise m_tunnelAddressGiven;
// GetProperty and SetProperty handle it themselves.
const OXAPropertyRow OXABoxTfepFinder::kPropertyTable[] = {
    OxaIntegerProperty<&OXABoxTfepFinder::m_localAddress>(OXAProperty_TfepFinderLocalAddress, kAny),
    OxaIntegerProperty<&OXABoxTfepFinder::m_setDestination>(OXAProperty_TfepFinderSetDestinationAddress, kAny),
    OxaIntegerProperty<&OXABoxTfepFinder::m_tfepAddress>(OXAProperty_TfepFinderTfepAddress, OXAAccess_ReadOnly),
    OxaIntegerProperty<&OXABoxTfepFinder::m_tunnelMask>(OXAProperty_TfepFinderTunnelMask, kAny),
    OxaIntegerProperty<&OXABoxTfepFinder::m_udpQueryPort>(OXAProperty_TfepFinderUdpQueryPort, kAny),
    OxaIntegerProperty<&OXABoxTfepFinder::m_tfepPort>(OXAProperty_TfepFinderTfepPort,
                                                      OXAAccess_ReadOpen | OXAAccess_WriteClosed),
    OxaIntegerProperty<&OXABoxTfepFinder::m_serviceKind>(OXAProperty_TfepFinderServiceKind, kAny),
    OxaIntegerProperty<&OXABoxTfepFinder::m_serviceProtocol>(OXAProperty_TfepFinderServiceProtocol, kAny),
    OxaIntegerProperty<&OXABoxTfepFinder::m_tries>(OXAProperty_TfepFinderQueryMaxRetries, kAny),
    OxaIntegerProperty<&OXABoxTfepFinder::m_waitSeconds>(OXAProperty_TfepFinderQueryTimeout, kAny),
    OxaEndOfProperties,
};

// The list is a function-local static, so it is built once, on first use, and the tables it hands
// out stay valid between calls.
OXAPropertyHierarchy OXABoxTfepFinder::ClassSearchHierarchy() {
    static const OXAPropertyTableList tables(kPropertyTable, OXABox::ClassSearchHierarchy());
    return tables.Tables();
}

const OXAPropertyRow* OXABoxTfepFinder::ClassPropertyTable() { return kPropertyTable; }

OXAPropertyHierarchy OXABoxTfepFinder::GetPropertySearchHierarchy() const { return ClassSearchHierarchy(); }

const OXAPropertyRow* OXABoxTfepFinder::GetPropertyTable() const { return kPropertyTable; }

OXABoxTfepFinder::OXABoxTfepFinder(OXAConduit* conduit) : OXABox(OXABoxType_TfepFinder, conduit) {
    OXA_WHISPER("new OXABoxTfepFinder(0x%08lX)", Address(conduit));
    m_core = OXACore::Create();
}

OXABoxTfepFinder::~OXABoxTfepFinder() {
    OXA_WHISPER("delete OXABoxTfepFinder");
    // The exchange takes the pointer out of m_inner before the conduit is closed and deleted. The
    // core goes last, since the inner conduit was created on it.
    if (OXAConduit* inner = m_inner.exchange(nullptr)) {
        inner->Close();
        delete inner;
    }
    if (m_core) OXACore::Release(m_core);
}

// Polled by the waiting loop and by its predicate, so a close request can end a search early. A
// box without a conduit counts as not asked to close.
bool OXABoxTfepFinder::CloseRequested() const {
    const OXAConduit* conduit = GetConduit();
    return conduit && (conduit->GetState() & OXAObjectState_CloseRequested) != 0;
}

// ---- properties

OXAResult OXABoxTfepFinder::GetProperty(std::uint32_t id, OxaInt* value) {
    if (id == OXAProperty_TfepFinderTunnelAddress) {
        if (!value) return OXAResult_InvalidObject;
        *value = m_tunnelAddress.load();
        return OXAResult_NoError;
    }
    return OXABox::GetProperty(id, value);
}

OXAResult OXABoxTfepFinder::SetProperty(std::uint32_t id, OxaInt value) {
    if (id == OXAProperty_TfepFinderTunnelAddress) {
        m_tunnelAddress.store(static_cast<std::uint32_t>(value));
        // From now on Open no longer derives the address and Close no longer clears it. Writing 0
        // also counts as given, and Open then fails with InvalidConfiguration.
        m_tunnelAddressGiven.store(1);
        return OXAResult_NoError;
    }
    return OXABox::SetProperty(id, value);
}

// ---- the wire

bool OXABoxTfepFinder::FindTfepAddress(const std::uint8_t* answer, std::uint32_t length, std::uint32_t* address) {
    // The shortest answer that can hold an address has six bytes: two of header and four of data.
    if (!answer || length <= 5) return false;
    std::uint32_t at = 0;
    // A record counts only when its two header bytes and its data lie within the answer.
    while (at + 2 <= length) {
        const std::uint8_t type = answer[at];
        const std::uint32_t size = answer[at + 1];
        // For example, in the nine bytes 02 01 FF 01 04 0A 00 00 01 the first record ends at 3.
        // The second needs 3 + 2 + 4 = 9 bytes, which just fits, and yields 0A 00 00 01. With one
        // byte less the whole answer would be rejected.
        if (at + 2 + size > length) return false;
        if (type == kRecordTfepAddress && size == 4) {
            std::uint32_t found;
            // The data may start at an odd offset, so it is copied rather than read through a cast
            // pointer. The bytes keep their wire order.
            std::memcpy(&found, answer + at + 2, 4);
            if (address) *address = found;
            return true;
        }
        // A record without data still moves on by its two header bytes, so the loop always ends.
        at += 2 + size;
    }
    return false;
}

// Used by Open only when no port was set; a kind other than 0 or 1 gets 5190.
std::uint32_t OXABoxTfepFinder::PortOfServiceKind(std::uint32_t kind) {
    switch (kind) {
        case 0: return 13784;
        case 1: return 17672;
        default: return 5190;
    }
}

// ---- open and close

OXAResult OXABoxTfepFinder::Open() {
    OXA_WHISPER("OXABoxTfepFinder::Open()");
    SetState(OXAObjectState_Opening, false);
    Callback(0, OXAResult_ProgressIndication, OXAProgress_TfepFinderStarting);

    // An address set through SetProperty wins. Otherwise it is worked out from the local address,
    // which is asked of the conduit if it was not set either.
    if (m_tunnelAddressGiven.load() == 0) {
        if (m_localAddress.load() == 0) {
            OxaInt value = 0;
            if (OXAConduit* conduit = GetConduit();
                conduit && conduit->GetProperty(OXAProperty_PPPMyIPAddress, &value) == OXAResult_NoError)
                m_localAddress.store(static_cast<std::uint32_t>(value));
        }
        const std::uint32_t local = m_localAddress.load();
        if (local != 0) {
            const std::uint32_t masked = local & m_tunnelMask.load();
            if (masked != 0) m_tunnelAddress.store(masked | htonl(1));
            OXA_TRACE("OXABoxTfepFinder::Open(): LocalAddr = 0x%8X, TunnelAddr = 0x%8X", local,
                      m_tunnelAddress.load());
        } else {
            OXA_WARNING("OXABoxTfepFinder::Open(): can't determine local address");
        }
    }
    if (m_tunnelAddress.load() == 0 || !m_core) {
        OXA_WARNING("OXABoxTfepFinder::Open(): can't determine tunnel address");
        return OXAResult_InvalidConfiguration;
    }

    const OXAResult result = DoUdpQuery();
    if (OxaFailed(result)) return result;

    if (m_tfepPort.load() == 0) m_tfepPort.store(PortOfServiceKind(m_serviceKind.load()));
    // The outer conduit gets the found address and port before the box reports itself Open.
    if (m_setDestination.load() == 1) {
        if (OXAConduit* conduit = GetConduit()) {
            conduit->SetProperty(OXAProperty_IPRemoteAddress, static_cast<OxaInt>(m_tfepAddress.load()));
            conduit->SetProperty(OXAProperty_IPRemotePort, static_cast<OxaInt>(m_tfepPort.load()));
        }
    }
    SetState(OXAObjectState_Open, false);
    return OXAResult_NoError;
}

// Hands out the conduit even when adding the box or opening fails, so the caller must pass it to
// CloseInner whatever the result. Only a failed allocation leaves the pointer null.
OXAResult OXABoxTfepFinder::OpenInner(OXAConduit** opened) {
    *opened = nullptr;
    // Large enough: 16 characters of prefix, at most 10 digits and the terminator make 27. The
    // counter gives successive conduits different names.
    char name[30];
    std::snprintf(name, sizeof name, "TFEPFinderQuery_%u", static_cast<unsigned>(m_queryCounter.fetch_add(1)));
    auto* inner = new (std::nothrow) OXAConduit(m_core, name);
    if (!inner) return OXAResult_OutOfMemory;
    // Cleared before the new conduit can report anything, or the previous conduit's break would
    // end the next try at once.
    m_innerBroken.store(0);
    m_inner.store(inner);
    *opened = inner;

    OXAResult result = inner->AddBox(OXABoxType_IP);
    if (!OxaFailed(result)) {
        inner->SetProperty(OXAProperty_IPProtocol, static_cast<OxaInt>(0));
        // A try that the front end refuses ends at once: the refusal breaks this conduit.
        inner->SetProperty(OXAProperty_IPBreakOnErrorReport, static_cast<OxaInt>(1));
        inner->SetProperty(OXAProperty_IPLocalAddress, static_cast<OxaInt>(m_localAddress.load()));
        inner->SetProperty(OXAProperty_IPRemoteAddress, static_cast<OxaInt>(m_tunnelAddress.load()));
        inner->SetProperty(OXAProperty_IPRemotePort, static_cast<OxaInt>(m_udpQueryPort.load()));
        inner->SetProperty(OXAProperty_ConduitIsAsync, static_cast<OxaInt>(0));
        // Callback and box pointer are in place before Open, so that a break or an answer finds
        // its way back from the start.
        inner->SetProperty(OXAProperty_ConduitCallback, reinterpret_cast<OxaInt>(&OXABoxTfepFinder::AnswerCallback));
        inner->SetProperty(OXAProperty_ConduitRefCon, reinterpret_cast<OxaInt>(this));
        result = inner->Open();
    }
    return result;
}

// Accepts null, so DoUdpQuery can call it on every way out. m_inner is cleared first, which keeps
// the destructor from deleting the same conduit again.
void OXABoxTfepFinder::CloseInner(OXAConduit* inner) {
    if (!inner) return;
    m_inner.store(nullptr);
    inner->Close();
    delete inner;  // its read thread has ended: no answer comes any more
}

// Returns success only when an address was found. Each try is one query and one wait; a conduit is
// reused from try to try until it breaks.
OXAResult OXABoxTfepFinder::DoUdpQuery() {
    OXA_TRACE("OXABoxTfepFinder::DoUdpQuery called()");
    OXAConduit* inner = nullptr;
    OXAResult result = OpenInner(&inner);
    if (!OxaFailed(result)) {
        bool cancelled = false;
        const std::uint32_t tries = m_tries.load();
        const std::uint32_t waitMs = m_waitSeconds.load() * 1000u;
        for (std::uint32_t attempt = 0; attempt < tries && m_tfepAddress.load() == 0 && !cancelled; ++attempt) {
            if (m_innerBroken.load() != 0) {
                // The last try broke its conduit (the port refused it): this one gets a new one.
                CloseInner(inner);
                result = OpenInner(&inner);
                if (OxaFailed(result)) break;
            }
            result = inner->Write(kQuery, sizeof kQuery);
            // A failed write uses up the try without waiting. Its result stands unless a later try
            // replaces it.
            if (OxaFailed(result)) continue;
            OXA_WHISPER("OXABoxTfepFinder::DoUdpQuery(): sending query");
            Callback(0, OXAResult_ProgressIndication, OXAProgress_TfepFinderQuerySent);
            AnswerPredicate answered(
                m_tfepAddress, m_innerBroken,
                [](void* box) { return static_cast<OXABoxTfepFinder*>(box)->CloseRequested(); }, this);
            // Counts steps, not measured time: 3 seconds give 3000 ms, or 30 steps. The predicate
            // can end a step early, and the loop conditions then decide whether the try is over.
            for (std::uint32_t waited = 0; waited < waitMs && m_tfepAddress.load() == 0 && m_innerBroken.load() == 0;
                 waited += kStepMs) {
                if (CloseRequested()) {
                    result = OXAResult_OperationCancelled;
                    cancelled = true;
                    break;
                }
                answered.WaitUntil(kStepMs, kSliceMs);
            }
            // A try whose conduit broke ends at once, with the break's result unless a later one answers.
            if (m_tfepAddress.load() == 0 && !cancelled && m_innerBroken.load() != 0) {
                result = m_innerBroken.load();
                OXA_TRACE("OXABoxTfepFinder::DoUdpQuery(): the query was refused, result = 0x%08X", result);
            }
        }
        // Silence is not a failure of any call, so it gets its own result here, also when the
        // number of tries is 0. Every write replaces the result, so a refusal followed by a silent
        // try ends here too.
        if (m_tfepAddress.load() == 0 && !cancelled && !OxaFailed(result)) result = OXAResult_TfepFinderUnavailable;
    }
    CloseInner(inner);
    if (OxaFailed(result)) OXA_DIAG_RESULT(result, "OXABoxTfepFinder::DoUdpQuery()");
    return result;
}

// The box arrives as the reference value set in OpenInner. A break is only recorded; DoUdpQuery
// does the closing and replacing.
void OXABoxTfepFinder::AnswerCallback(OXAConduit* conduit, OXABox*, std::uint32_t, OXAResult result, OxaInt parameter,
                                      OxaInt refCon) {
    if (!conduit || refCon == 0) return;
    auto* box = reinterpret_cast<OXABoxTfepFinder*>(refCon);
    if (result == OXAResult_ConduitBroken) {
        box->m_innerBroken.store(OxaBreakResult(parameter));
        return;
    }
    if (result == OXAResult_IncomingDataAvailable) box->OnAnswer(conduit);
}

void OXABoxTfepFinder::OnAnswer(OXAConduit* inner) {
    std::uint8_t answer[kAnswerBufferSize];
    std::uint32_t length = sizeof answer;
    const OXAResult read = inner->Read(answer, length);
    // Relies on Read having put the size it needs into length; that size is used for the
    // allocation.
    if (read == OXAResult_OutOfMemory) {
        // Longer than any answer: dropped, so that it does not block the answers behind it.
        std::uint8_t* drop = new (std::nothrow) std::uint8_t[length];
        if (drop) inner->Read(drop, length);
        delete[] drop;
        return;
    }
    if (read != OXAResult_NoError || length <= 5) return;
    std::uint32_t address = 0;
    // Address 0 is refused because m_tfepAddress uses it for "not found".
    if (FindTfepAddress(answer, length, &address) && address != 0) {
        std::uint32_t none = 0;
        // The first answer wins. Several tries may each be answered, but only the exchange that
        // finds 0 stores its address and reports progress.
        if (m_tfepAddress.compare_exchange_strong(none, address))
            Callback(0, OXAResult_ProgressIndication, OXAProgress_TfepFinderIPResolved);
        return;
    }
    OXA_WARNING("OXABoxTfepFinder::DoUdpQuery(): tunnel response didn't include TFEP_ADDR");
}

OXAResult OXABoxTfepFinder::Close() {
    OXA_WHISPER("OXABoxTfepFinder::Close()");
    SetState(OXAObjectState_Closed, false);
    // A derived tunnel address is dropped so that the next Open works it out again from the local
    // address and mask.
    if (m_tunnelAddressGiven.load() == 0) m_tunnelAddress.store(0);
    m_tfepAddress.store(0);
    return OXAResult_NoError;
}

OXAResult OXABoxTfepFinder::Read(void*, std::uint32_t& length) {
    length = 0;
    return OXAResult_NoObjectsAvailable;
}

OXAResult OXABoxTfepFinder::Write(const void* buffer, std::uint32_t length) {
    OXAConduit* conduit = GetConduit();
    return conduit ? conduit->WriteNext(this, buffer, length) : OXAResult_NoObjectsAvailable;
}
