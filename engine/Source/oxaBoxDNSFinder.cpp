/*
 * Looks up host names with hand-built DNS queries while its conduit opens. Open asks one or two
 * servers for the service host, the second on a worker thread, and the first address found lands
 * in a shared atomic, where 0 means none yet. If a TFEP host name is set and no address for it,
 * the address just found serves as the DNS server for that second name. Each query runs through an
 * inner conduit of its own, whose callback reads and parses the answers. The worker borrows the
 * query from Open's stack, so it has to be gone before Open returns.
 */
#include "oxaBoxDNSFinder.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "oxaConduit.h"
#include "oxaCore.h"
#include "oxaLog.h"
#include "oxaNames.h"
#include "oxaPlatform.h"
#include "oxaThreadCommon.h"
#include "platform/random/random.h"

OXA_BOX_FACTORY(OXABoxType_DNSFinder, OXABoxDNSFinder);

namespace {

constexpr std::uint16_t kDnsPort = 53;
// The waiting loops sleep this long between looks at the flags, which bounds how late they notice
// an answer, a stop or a close.
constexpr std::uint32_t kStepMs = 10;
constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeCname = 5;
constexpr std::uint16_t kClassIn = 1;
constexpr std::uint8_t kRcodeNameError = 3;
// More pointers than a name of 255 bytes can hold means the answer is broken.
constexpr int kMaxPointers = 127;

// Readable in every state, writable while the box is not Open.
constexpr std::uint32_t kAny = OXAAccess_ReadOnly | OXAAccess_WriteClosed;

unsigned long Address(const void* p) { return static_cast<unsigned long>(reinterpret_cast<OxaInt>(p)); }

// Reads a 16-bit number in network byte order: the bytes 0x00 0x35 give 53. The caller checks that
// both bytes are there.
std::uint16_t Word(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// Leaves out spaces, control characters, DEL and bytes from 0x80 up, so names taken from an answer
// stay printable in the log.
bool HostNameByte(std::uint8_t c) { return c > 0x20 && c < 0x7F; }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// DNS names compare without regard to case. Folding just A to Z keeps the outcome independent of
// the locale.
bool SameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

// A name as the log shows it: at most 255 characters of host-name bytes.
void CopyName(char (&to)[OXAPropertyStringSize], const char* from) {
    OxaCopyPropertyString(to, OXAPropertyStringSize, from ? from : "");
}

}  // namespace

// The found peer and the TFEP address are not in this table: GetProperty and SetProperty handle
// them by hand, since their rules differ from a plain field's.
const OXAPropertyRow OXABoxDNSFinder::kPropertyTable[] = {
    OxaIntegerProperty<&OXABoxDNSFinder::m_peerDns1>(OXAProperty_DNSFinderPeerDNS1, kAny),
    OxaIntegerProperty<&OXABoxDNSFinder::m_peerDns2>(OXAProperty_DNSFinderPeerDNS2, kAny),
    OxaStringProperty<&OXABoxDNSFinder::m_serviceHostName>(OXAProperty_DNSFinderServiceHostname, kAny),
    OxaIntegerProperty<&OXABoxDNSFinder::m_tfepPort>(OXAProperty_DNSFinderTfepPort, kAny),
    OxaIntegerProperty<&OXABoxDNSFinder::m_setDestination>(OXAProperty_DNSFinderSetDestinationAddress, kAny),
    OxaEndOfProperties,
};

OXAPropertyHierarchy OXABoxDNSFinder::ClassSearchHierarchy() {
    static const OXAPropertyTableList tables(kPropertyTable, OXABox::ClassSearchHierarchy());
    return tables.Tables();
}

const OXAPropertyRow* OXABoxDNSFinder::ClassPropertyTable() { return kPropertyTable; }

OXAPropertyHierarchy OXABoxDNSFinder::GetPropertySearchHierarchy() const { return ClassSearchHierarchy(); }

const OXAPropertyRow* OXABoxDNSFinder::GetPropertyTable() const { return kPropertyTable; }

OXABoxDNSFinder::OXABoxDNSFinder(OXAConduit* conduit) : OXABox(OXABoxType_DNSFinder, conduit) {
    OXA_WHISPER("new OXABoxDNSFinder(0x%08lX)", Address(conduit));
    // Needed for the inner conduits that carry the queries; the destructor gives it back.
    m_core = OXACore::Create();
}

OXABoxDNSFinder::~OXABoxDNSFinder() {
    OXA_WHISPER("delete OXABoxDNSFinder");
    // Raised before the worker is deleted, so that a query still running there leaves its waiting
    // loop at the next step.
    m_stopWorker.store(true);
    delete mWorkerThread;
    mWorkerThread = nullptr;
    if (m_core) OXACore::Release(m_core);
}

std::uint32_t OXABoxDNSFinder::ConduitState() const {
    const OXAConduit* conduit = GetConduit();
    // A box without a conduit counts as opening, so CloseRequested does not see a close that
    // nobody asked for.
    return conduit ? conduit->GetState() : OXAObjectState_Opening;
}

bool OXABoxDNSFinder::CloseRequested() const { return (ConduitState() & OXAObjectState_CloseRequested) != 0; }

std::string OXABoxDNSFinder::ServiceHostName() {
    std::lock_guard<std::mutex> lock(m_nameLock);
    // Copied under the lock, so a look-up works on a name that cannot change midway. The bounded
    // length keeps the read inside the array even if it holds no terminator.
    return std::string(m_serviceHostName, strnlen(m_serviceHostName, sizeof m_serviceHostName));
}

std::string OXABoxDNSFinder::TfepHostName() {
    std::lock_guard<std::mutex> lock(m_nameLock);
    return std::string(m_tfepHostName, strnlen(m_tfepHostName, sizeof m_tfepHostName));
}

// ---- properties

OXAResult OXABoxDNSFinder::GetProperty(std::uint32_t id, OxaInt* value) {
    if (id == OXAProperty_DNSFinderPeerFound || id == OXAProperty_DNSFinderTfepAddress) {
        if (!value) return OXAResult_InvalidObject;
        *value = id == OXAProperty_DNSFinderPeerFound ? m_peerFound.load() : m_tfepAddress.load();
        return OXAResult_NoError;
    }
    return OXABox::GetProperty(id, value);
}

OXAResult OXABoxDNSFinder::GetProperty(std::uint32_t id, char (&value)[OXAPropertyStringSize]) {
    if (id != OXAProperty_DNSFinderServiceHostname) return OXABox::GetProperty(id, value);
    // The base class copies straight from the character array, so the lock that guards writes to
    // it has to be held around the call.
    std::lock_guard<std::mutex> lock(m_nameLock);
    return OXABox::GetProperty(id, value);
}

OXAResult OXABoxDNSFinder::SetProperty(std::uint32_t id, OxaInt value) {
    if (id == OXAProperty_DNSFinderTfepAddress) {
        if (GetState() == OXAObjectState_Open) return OXAResult_NoError;  // ignored while open
        m_tfepAddress.store(static_cast<std::uint32_t>(value));
        // Marks the address as the user's own, which makes Close keep it. A value of 0 is marked
        // too, but Open still looks the host name up then.
        m_tfepAddressGiven.store(1);
        return OXAResult_NoError;
    }
    if (id == OXAProperty_DNSFinderPeerFound) return OXAResult_PropertyNotSettable;
    return OXABox::SetProperty(id, value);
}

// The TFEP address accepts text as well: it is stored as a host name for Open to look up and
// leaves the numeric address alone. A numeric address other than 0 takes precedence, as Open then
// skips the look-up.
OXAResult OXABoxDNSFinder::SetProperty(std::uint32_t id, const char* value) {
    if (id == OXAProperty_DNSFinderTfepAddress) {
        if (GetState() == OXAObjectState_Open) return OXAResult_NoError;  // ignored while open
        std::lock_guard<std::mutex> lock(m_nameLock);
        CopyName(m_tfepHostName, value);
        return OXAResult_NoError;
    }
    if (id == OXAProperty_DNSFinderServiceHostname) {
        std::lock_guard<std::mutex> lock(m_nameLock);
        return OXABox::SetProperty(id, value);
    }
    return OXABox::SetProperty(id, value);
}

// ---- the wire

bool OXABoxDNSFinder::BuildQuery(const char* hostName, Query& query) {
    // Clearing the buffer supplies the header bytes that are not written below. The length stays 0
    // until the query is complete, and ParseAnswer turns down a query that short.
    std::memset(query.bytes, 0, sizeof query.bytes);
    query.length = 0;
    if (!hostName) return false;
    // Two characters beyond the limit are enough to tell a name of full length with its root dot
    // from one that is too long, without running to the end of an endless string.
    std::size_t nameLength = strnlen(hostName, kMaxNameLength + 2);
    if (nameLength > 0 && hostName[nameLength - 1] == '.') --nameLength;  // a full name's root dot
    if (nameLength == 0 || nameLength > kMaxNameLength) return false;

    // Every label goes on the wire, also one that begins with a digit (RFC 1123).
    std::uint32_t at = 12;
    std::size_t start = 0;
    // The equality lets a dot at the very end show up as an empty label: "a.." loses its root dot,
    // becomes "a." and is refused in the second round.
    while (start <= nameLength) {
        std::size_t end = start;
        while (end < nameLength && hostName[end] != '.') ++end;
        const std::size_t label = end - start;
        if (label == 0 || label > 63) return false;
        // Checked before anything is written: the length byte, the label, the closing zero and
        // four bytes of type and class must fit. The second test counts the encoded name alone,
        // without the 12 header bytes.
        if (at + 1 + label + 1 + 4 > sizeof query.bytes || at + 1 + label - 12 > kMaxNameLength) return false;
        query.bytes[at++] = static_cast<std::uint8_t>(label);
        for (std::size_t i = start; i < end; ++i) {
            const auto c = static_cast<std::uint8_t>(hostName[i]);
            if (!HostNameByte(c)) return false;
            query.bytes[at++] = c;
        }
        start = end + 1;
    }
    query.bytes[at++] = 0;

    // A number a peer cannot guess, from 1 to 65534, low byte first.
    query.id = static_cast<std::uint16_t>(pf::Random32() % 65534u + 1u);
    // The byte order does not matter to a server, which returns the identifier unchanged;
    // ParseAnswer compares it byte by byte. An identifier of 0x1234 goes out as 34 12.
    query.bytes[0] = static_cast<std::uint8_t>(query.id & 0xFF);
    query.bytes[1] = static_cast<std::uint8_t>(query.id >> 8);
    query.bytes[2] = 0x01;  // standard query, recursion desired
    query.bytes[3] = 0x00;
    query.bytes[5] = 1;  // one question
    query.bytes[at++] = 0;
    query.bytes[at++] = kTypeA;
    query.bytes[at++] = 0;
    query.bytes[at++] = kClassIn;
    // For "ab.c" the name takes 6 bytes (2 a b 1 c 0), which makes 12 + 6 + 4 = 22 in all.
    query.length = at;
    return true;
}

// Decodes a name, compressed or not, from `position` into dotted text and moves `position` behind
// it. On failure `position` stays as it was, and `text` may hold part of a name. The root name
// gives an empty text and succeeds.
bool OXABoxDNSFinder::GetName(const std::uint8_t* answer, std::uint32_t length, std::uint32_t& position,
                              std::string& text, bool* exact) {
    text.clear();
    if (exact) *exact = true;
    std::uint32_t at = position;
    std::uint32_t after = 0;     // where the caller goes on: set at the first pointer
    std::uint32_t lowest = at;   // a pointer must lead before every place read so far
    std::uint32_t wireLength = 0;
    int pointers = 0;
    for (;;) {
        if (at >= length) return false;
        const std::uint8_t head = answer[at];
        if (head == 0) {
            ++at;
            break;
        }
        // Two set top bits mark a pointer; the other 14 bits are an offset from the start of the
        // message. C0 0C leads to byte 12, where the question's name begins.
        if ((head & 0xC0) == 0xC0) {
            if (at + 1 >= length) return false;
            const std::uint32_t target = static_cast<std::uint32_t>((head & 0x3F) << 8 | answer[at + 1]);
            // Each jump has to land lower than the one before, so the walk ends whatever the
            // answer contains.
            if (target >= lowest || ++pointers > kMaxPointers) return false;  // forward or looping
            // Just the first pointer counts: a name with C0 0C at byte 30 ends for the caller at
            // 32, however far the jumps lead. 0 can stand for "no pointer yet", since this sum is
            // at least 2.
            if (after == 0) after = at + 2;
            at = target;
            lowest = target;
            continue;
        }
        if (head & 0xC0) return false;  // label types of no use here
        const std::uint32_t label = head;
        if (at + 1 + label > length) return false;
        wireLength += 1 + label;
        // The added 1 is the closing zero. Counting across pointers keeps a short message from
        // unfolding into a very long name.
        if (wireLength + 1 > kMaxNameLength) return false;
        if (!text.empty()) text += '.';
        for (std::uint32_t i = 0; i < label; ++i) {
            const std::uint8_t c = answer[at + 1 + i];
            // A dot inside a label would make one label look like two and could match a different
            // name. It turns into '?' and clears `exact`, so callers can refuse the name yet still
            // step over it.
            if (!HostNameByte(c) || c == '.') {
                text += '?';
                if (exact) *exact = false;
            } else {
                text += static_cast<char>(c);
            }
        }
        at += 1 + label;
    }
    if (text.size() > kMaxNameLength) return false;
    position = after != 0 ? after : at;
    OXA_WHISPER("OXABoxDNSFinder::GetName(..): DNS Name: %s", text.c_str());
    return true;
}

OXABoxDNSFinder::Answer OXABoxDNSFinder::ParseAnswer(const std::uint8_t* answer, std::uint32_t length,
                                                     const Query& query, std::uint32_t* address) {
    // 17 bytes are the least a query can have: 12 of header, the closing zero of a name and four
    // of type and class.
    if (!answer || query.length < 17) return Answer::Ignored;
    // A response to this query (its identifier, one question), as the header says.
    const bool header = length > 12 && (answer[2] & 0x80) != 0 && Word(answer + 4) == 1 &&
                        answer[0] == query.bytes[0] && answer[1] == query.bytes[1];
    // Too short a message gets zeros here instead of a read past its end; the header test below
    // then turns it down.
    const std::uint16_t answers = length > 12 ? Word(answer + 6) : 0;
    const std::uint8_t rcode = length > 12 ? answer[3] & 0x0F : 0;
    // A negative answer ends the asking of this server: the name does not exist or has no
    // address (no answer records), or the server refuses or fails.
    const bool negative = rcode != 0 || answers == 0;
    // A response code above 5 is ignored rather than taken as a refusal, so the server may still
    // be asked again.
    if (!header || (negative && rcode > 5)) {
        OXA_WHISPER("OXABoxDNSFinder::IsResponseValid(..): Invalid DNS Response");
        return Answer::Ignored;
    }

    // The question must be the one asked.
    std::uint32_t queryAt = 12;
    std::string asked;
    // The asked name is decoded from the query's own bytes, so both sides of the comparison went
    // through the same decoding.
    if (!GetName(query.bytes, query.length, queryAt, asked)) return Answer::Ignored;
    std::uint32_t at = 12;
    std::string question;
    bool exact = true;
    if (!GetName(answer, length, at, question, &exact) || at + 4 > length) return Answer::Ignored;
    if (!exact || !SameName(question, asked) || Word(answer + at) != kTypeA || Word(answer + at + 2) != kClassIn)
        return Answer::Ignored;
    at += 4;
    // Code 0 without records and code 3 speak about the name; 1, 2, 4 and 5 speak about the
    // server. Both end the asking of this server, with different results for the caller.
    if (negative) return rcode == 0 || rcode == kRcodeNameError ? Answer::NameError : Answer::ServerError;

    // The first A record of the name, following the aliases the answer gives for it.
    std::string current = asked;
    // One forward pass: after an alias record for the asked name, `current` holds its target, and
    // a later A record of that target counts. Records of other names are stepped over.
    for (std::uint16_t record = 0; record < answers; ++record) {
        std::string owner;
        // Ten fixed bytes follow the owner's name: type, class, a four-byte lifetime and, at
        // offset 8, the length of the data.
        if (!GetName(answer, length, at, owner, &exact) || at + 10 > length) return Answer::Ignored;
        const bool ours = exact && SameName(owner, current);
        const std::uint16_t type = Word(answer + at);
        const std::uint16_t klass = Word(answer + at + 2);
        const std::uint16_t dataLength = Word(answer + at + 8);
        at += 10;
        // Checked before the data is touched, for the address copy and for the alias' name alike.
        if (at + dataLength > length) return Answer::Ignored;
        if (ours && klass == kClassIn && type == kTypeA && dataLength == 4) {
            std::uint32_t found;
            std::memcpy(&found, answer + at, 4);  // kept in wire order
            if (address) *address = found;
            return Answer::Address;
        }
        if (ours && klass == kClassIn && type == kTypeCname) {
            // The alias' target must lie in the record's own data.
            std::uint32_t targetAt = at;
            std::string target;
            // Passing the record's end as the message length stops the name from running into the
            // next record, while pointers back to earlier bytes still work. The walk then advances
            // by the data length, not by where the name ended.
            if (GetName(answer, at + dataLength, targetAt, target, &exact) && exact) current = target;
        }
        at += dataLength;
    }
    // Records without a usable address are no refusal: the query goes on waiting and may be sent
    // again.
    return Answer::Ignored;
}

// ---- open and close

OXAResult OXABoxDNSFinder::Open() {
    SetState(OXAObjectState_Opening, false);
    Callback(0, OXAResult_ProgressIndication, OXAProgress_DNSFinderStarting);
    // Starts as a failure, so an empty service name or one that cannot be encoded falls through to
    // the failing end.
    OXAResult result = OXAResult_GeneralError;

    // A server set beforehand is kept; otherwise the address the conduit reports from PPP is taken
    // over. If that is missing too, DoUdpQuery turns the 0 down.
    if (m_peerDns1.load() == 0) {
        OxaInt value = 0;
        if (OXAConduit* conduit = GetConduit(); conduit && conduit->GetProperty(OXAProperty_PPPPeerDNS1, &value) == 0)
            m_peerDns1.store(static_cast<std::uint32_t>(value));
    }
    if (m_peerDns2.load() == 0) {
        OxaInt value = 0;
        if (OXAConduit* conduit = GetConduit(); conduit && conduit->GetProperty(OXAProperty_PPPPeerDNS2, &value) == 0)
            m_peerDns2.store(static_cast<std::uint32_t>(value));
    }

    const std::string serviceHost = ServiceHostName();
    Query query;
    if (!serviceHost.empty()) {
        OXA_WHISPER("OXABoxDNSFinder::Open(): Service Hostname: %s", serviceHost.c_str());
        if (!BuildQuery(serviceHost.c_str(), query)) {
            OXA_WARNING("OXABoxDNSFinder::Open(): the name cannot be asked for: %s", serviceHost.c_str());
        } else {
            m_queryId.store(query.id);
            // Both flags still hold the values of an earlier open, so they are reset before the
            // thread starts; a stale stop would end the new worker's query at once.
            m_stopWorker.store(false);
            m_workerDone.store(false);
            if (m_peerDns2.load() != 0) {
                delete mWorkerThread;
                mWorkerThread = nullptr;
                // The thread gets the address of the local `query`. The 2 is the code EventHandler
                // expects, and the done flag is raised last, so the waiting loop below does not
                // hang when the second server brings nothing.
                if (OXAThread::CreateThread(&mWorkerThread,
                                            [](void* object, void* argument) -> OXAResult {
                                                auto* box = static_cast<OXABoxDNSFinder*>(object);
                                                const OXAResult r =
                                                    box->EventHandler(2, reinterpret_cast<OxaInt>(argument), 0);
                                                box->m_workerDone.store(true);
                                                return r;
                                            },
                                            nullptr, this, &query) != OXAResult_Executing) {
                    // Without a worker the look-up goes on with the first server alone; the null
                    // pointer skips the wait below.
                    delete mWorkerThread;
                    mWorkerThread = nullptr;
                }
                OxaSleep(1);
            }
            result = DoUdpQuery(m_peerDns1.load(), query);
            if (OxaFailed(result)) OXA_WHISPER("OXABoxDNSFinder::Open(): Error Querying DNS1, peer failed");
            if (mWorkerThread) {
                // The first server's tries may be over while the second is still being asked, so
                // its worker gets to finish unless an address turns up or a close is asked for.
                while (m_peerFound.load() == 0 && !m_workerDone.load() && !CloseRequested()) {
                    OxaSleep(kStepMs);
                    OxaPumpMessages(0);
                }
                // The stop comes before the delete, and both before `query` goes out of scope.
                m_stopWorker.store(true);
                delete mWorkerThread;
                mWorkerThread = nullptr;
                if (m_peerFound.load() == 0) {
                    OXA_WHISPER("OXABoxDNSFinder::Open(): Lookup DNS peer failed");
                } else if (OxaFailed(result) && result != OXAResult_OperationCancelled) {
                    // The first server's tries can end before the second server answers (a
                    // refusal ends them at once): that answer is the look-up's all the same.
                    result = OXAResult_NoError;
                }
            }
        }
    }

    if (OxaFailed(result) || m_peerFound.load() == 0) {
        OXA_WARNING("OXABoxDNSFinder::Open(): Unable to find the Service DNS Address");
    } else {
        const std::string tfepHost = TfepHostName();
        if (m_tfepAddress.load() == 0 && !tfepHost.empty()) {
            // Taking the address out also clears it. Left in place, it would count as the answer
            // to the next query, and DoUdpQuery would send nothing.
            const std::uint32_t server = m_peerFound.exchange(0);
            OXA_WHISPER("OXABoxDNSFinder::Open(): Tfep Hostname: %s, Tfep Port: %d", tfepHost.c_str(),
                        static_cast<int>(m_tfepPort.load()));
            Query tfepQuery;
            if (!BuildQuery(tfepHost.c_str(), tfepQuery)) {
                result = OXAResult_GeneralError;
            } else {
                m_queryId.store(tfepQuery.id);
                result = DoUdpQuery(server, tfepQuery);
            }
            if (!OxaFailed(result) && m_peerFound.load() != 0) {
                m_tfepAddress.store(m_peerFound.load());
                Callback(0, OXAResult_ProgressIndication, OXAProgress_DNSFinderIPResolved);
            } else {
                if (!OxaFailed(result)) result = OXAResult_DNSFinderUnavailable;
                OXA_WARNING("OXABoxDNSFinder::Open(): Unable to find the Tfep DNS Address");
            }
        }
        if (!OxaFailed(result) && m_peerFound.load() == 0) result = OXAResult_DNSFinderUnavailable;
    }

    // A destination is passed on just for the setting 1, not for other non-zero values. The
    // address goes over as it was stored, in wire order when it came from an answer.
    if (!OxaFailed(result) && m_setDestination.load() == 1 && m_tfepAddress.load() != 0) {
        if (OXAConduit* conduit = GetConduit()) {
            conduit->SetProperty(OXAProperty_IPRemoteAddress, static_cast<OxaInt>(m_tfepAddress.load()));
            conduit->SetProperty(OXAProperty_IPRemotePort, static_cast<OxaInt>(m_tfepPort.load()));
        }
    }
    // Guards the success state: the box opens only with an address found, even if the TFEP address
    // was given by hand.
    if (!OxaFailed(result) && m_peerFound.load() == 0) result = OXAResult_GeneralError;
    SetState(OxaFailed(result) ? OXAObjectState_Closed : OXAObjectState_Open, false);
    return result;
}

// Runs on the worker thread: `second` is the address of Open's query, and the final true lets the
// stop flag end this query.
OXAResult OXABoxDNSFinder::EventHandler(OxaInt first, OxaInt second, OxaInt) {
    if (first != 2 || second == 0) return OXAResult_Error;
    return DoUdpQuery(m_peerDns2.load(), *reinterpret_cast<const Query*>(second), true);
}

// Sends one query to one server, several times if need be, and waits for an outcome. An address
// found by the other server ends it as well, since both runs watch the same atomic.
OXAResult OXABoxDNSFinder::DoUdpQuery(std::uint32_t server, const Query& query, bool onWorker) {
    // An unset server would be this machine itself: nothing to ask.
    if (server == 0) return OXAResult_InvalidConfiguration;
    char name[30];
    // The counter keeps the names of conduits that exist side by side apart. The longest name
    // needs 15 + 10 + 1 = 26 bytes and fits.
    std::snprintf(name, sizeof name, "DNSFinderQuery_%u", static_cast<unsigned>(m_queryCounter.fetch_add(1)));
    auto* inner = new (std::nothrow) OXAConduit(m_core, name);
    if (!inner) return OXAResult_OutOfMemory;
    // Lives on this stack while the inner conduit's callback holds its address, so the conduit has
    // to be closed and deleted before the return.
    Exchange exchange;
    exchange.box = this;
    exchange.query = &query;

    OXAResult result = inner->AddBox(OXABoxType_IP);
    if (!OxaFailed(result)) {
        inner->SetProperty(OXAProperty_IPProtocol, static_cast<OxaInt>(0));
        // A server where nobody listens is left at once: the refusal breaks this conduit.
        inner->SetProperty(OXAProperty_IPBreakOnErrorReport, static_cast<OxaInt>(1));
        inner->SetProperty(OXAProperty_ConduitIsAsync, static_cast<OxaInt>(0));
        // Callback and context are set before Open, so that no report comes in without its
        // exchange.
        inner->SetProperty(OXAProperty_ConduitCallback, reinterpret_cast<OxaInt>(&OXABoxDNSFinder::AnswerCallback));
        inner->SetProperty(OXAProperty_ConduitRefCon, reinterpret_cast<OxaInt>(&exchange));
        inner->SetProperty(OXAProperty_IPRemoteAddress, static_cast<OxaInt>(server));
        inner->SetProperty(OXAProperty_IPRemotePort, static_cast<OxaInt>(kDnsPort));
        result = inner->Open();
    }
    if (!OxaFailed(result)) {
        // A broken inner conduit hears nothing more: that server's tries end with it.
        const auto over = [&] {
            return m_peerFound.load() != 0 || exchange.refusal.load() != 0 || exchange.broken.load() != 0;
        };
        for (std::uint32_t attempt = 0; attempt < kTries && !over(); ++attempt) {
            const OXAResult written = inner->Write(query.bytes, query.length);
            // A failed write uses up one try without waiting.
            if (OxaFailed(written)) {
                result = written;
                continue;
            }
            OXA_WHISPER("OXABoxDNSFinder::DoUdpQuery(): sending query");
            Callback(0, OXAResult_ProgressIndication, OXAProgress_DNSFinderQuerySent);
            bool cancelled = false;
            for (std::uint32_t waited = 0; waited < kWaitPerTryMs; waited += kStepMs) {
                if (over()) break;
                // The stop is the worker's alone: the open's own queries (the TFEP host's
                // among them, asked after the worker was stopped) end only with a close.
                if (CloseRequested() || (onWorker && m_stopWorker.load())) {
                    cancelled = true;
                    break;
                }
                OxaSleep(kStepMs);
                OxaPumpMessages(0);
            }
            if (cancelled) {
                result = OXAResult_OperationCancelled;
                break;
            }
        }
        // The server answered without an address: asking it again changes nothing.
        if (m_peerFound.load() == 0 && exchange.refusal.load() != 0 && !OxaFailed(result))
            result = exchange.refusal.load();
        // A break outranks a refusal, but not a cancellation: a close must be reported as such
        // even if the link broke as well.
        if (m_peerFound.load() == 0 && exchange.broken.load() != 0 && result != OXAResult_OperationCancelled) {
            OXA_TRACE("OXABoxDNSFinder::DoUdpQuery(): the link to the server broke, result = 0x%08X",
                      exchange.broken.load());
            result = exchange.broken.load();
        }
        // Tries that ran out in silence become a failure, so NoError from here means that an
        // address was found.
        if (m_peerFound.load() == 0 && !OxaFailed(result)) result = OXAResult_DNSFinderUnavailable;
    }
    inner->Close();
    delete inner;  // its read thread has ended: no answer reaches the exchange any more
    if (OxaFailed(result)) OXA_DIAG_RESULT(result, "OXABoxDNSFinder::DoUdpQuery()");
    return result;
}

// Entry for the inner conduit's reports; `refCon` leads back to the exchange of the query it
// belongs to. A break is just recorded here, and the waiting loop picks it up at its next step.
void OXABoxDNSFinder::AnswerCallback(OXAConduit* conduit, OXABox*, std::uint32_t, OXAResult result, OxaInt parameter,
                                     OxaInt refCon) {
    if (!conduit || refCon == 0) return;
    auto* exchange = reinterpret_cast<Exchange*>(refCon);
    if (result == OXAResult_ConduitBroken) {
        exchange->broken.store(OxaBreakResult(parameter));
        return;
    }
    if (result != OXAResult_IncomingDataAvailable || !exchange->box) return;
    exchange->box->OnAnswer(conduit, *exchange);
}

void OXABoxDNSFinder::OnAnswer(OXAConduit* inner, Exchange& exchange) {
    std::uint8_t answer[kAnswerBufferSize];
    std::uint32_t length = sizeof answer;
    OXAResult read = inner->Read(answer, length);
    // The length left by the failed read sizes the buffer for the second one. If that allocation
    // fails, the data stays unread.
    if (read == OXAResult_OutOfMemory) {
        // Longer than any answer to one question: dropped, so that it does not block the
        // answers behind it.
        std::uint8_t* drop = new (std::nothrow) std::uint8_t[length];
        if (drop) inner->Read(drop, length);
        delete[] drop;
        return;
    }
    if (read != OXAResult_NoError) return;
    std::uint32_t address = 0;
    switch (ParseAnswer(answer, length, *exchange.query, &address)) {
        case Answer::Address:
            if (address != 0) {
                std::uint32_t none = 0;
                m_peerFound.compare_exchange_strong(none, address);
            }
            break;
        // Refusals go into the exchange, not into the box: one server's "no" leaves the query to
        // the other running.
        case Answer::NameError: exchange.refusal.store(OXAResult_DNSFinderAllServerCantResolve); break;
        case Answer::ServerError: exchange.refusal.store(OXAResult_DNSFinderSomeServerCantResolve); break;
        case Answer::Ignored: break;
    }
}

// Does not touch the worker, which Open removes before it returns; an Open in progress sees the
// close through the conduit's state. An address that was looked up is forgotten, so the next Open
// asks again, while one set by number stays.
OXAResult OXABoxDNSFinder::Close() {
    m_peerFound.store(0);
    m_queryId.store(0);
    if (m_tfepAddressGiven.load() == 0) m_tfepAddress.store(0);
    SetState(OXAObjectState_Closed, false);
    return OXAResult_NoError;
}

// No user data passes through this box: its own traffic runs over the inner conduits, so reads
// report a length of 0 and writes are turned down.
OXAResult OXABoxDNSFinder::Read(void*, std::uint32_t& length) {
    length = 0;
    return OXAResult_Unimplemented;
}

OXAResult OXABoxDNSFinder::ReadPtr(void*&, std::uint32_t& length) {
    length = 0;
    return OXAResult_Unimplemented;
}

OXAResult OXABoxDNSFinder::Write(const void*, std::uint32_t) { return OXAResult_Unimplemented; }
