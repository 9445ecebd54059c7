/*
 * Builds the two requests of a session-reconnect exchange and digests their answers, leaving the
 * sending to its user. Reading a buffer property generates a request; writing the received
 * property parses an answer, stores what it carries and reports the outcome through Callback. The
 * order matters: a cookie answer supplies the session id and key that the reconnect request then
 * sends and hashes. Those fields share m_lock, while the numeric settings are atomics. Open and
 * Close concern only the optional VPN monitor and the object state.
 */
#include "oxaBoxReconnectHandler.h"

#include <string.h>

#include <cstring>
#include <new>

#include "MD5Digest.h"
#include "oxaConduit.h"
#include "oxaCore.h"
#include "oxaLog.h"
#include "oxaMemoryBlock.h"
#include "oxaNames.h"
#include "oxaPlatform.h"
#include "oxaSnac.h"
#include "oxaVPNMonitorWin32.h"
#include "platform/random/random.h"

OXA_BOX_FACTORY(OXABoxType_ReconnectHandler, OXABoxReconnectHandler);

namespace {

constexpr std::uint16_t kCookieGroup = 0x048C;
constexpr std::uint16_t kReconnectGroup = 0x0484;
constexpr std::uint16_t kSubtype = 2;

// Tag 0 is used both ways: read from the cookie answer and written into the reconnect request. Tag
// 1 is only read, since the key itself is not sent back, just a digest over it.
constexpr std::uint16_t kTagSessionId = 0;
constexpr std::uint16_t kTagSessionKey = 1;
// The cookie answer's records; the reconnect request numbers its own.
constexpr std::uint16_t kTagTihAddress = 2;
constexpr std::uint16_t kTagTihPort = 3;
constexpr std::uint16_t kTagNonce = 2;
constexpr std::uint16_t kTagVersion = 3;
constexpr std::uint16_t kTagDigest = 4;
constexpr std::uint16_t kTagProtocol = 7;
constexpr std::uint16_t kTagTxSeq = 8;
constexpr std::uint16_t kTagRxSeq = 9;

constexpr char kBadTypeText[] = "Incorrect RECON_REQUEST type.";
// The size counts the terminating zero: 29 characters plus 1. GenerateSNACRequest copies all 30
// bytes.
static_assert(sizeof kBadTypeText == 30, "the text of a wrong request type fills 30 bytes");

unsigned long Address(const void* p) { return static_cast<unsigned long>(reinterpret_cast<OxaInt>(p)); }

}  // namespace

// These three values are bound straight to their atomic members. The protocol and sequence numbers
// have no row here; the GetProperty and SetProperty overloads below handle them by hand.
const OXAPropertyRow OXABoxReconnectHandler::kPropertyTable[] = {
    OxaIntegerProperty<&OXABoxReconnectHandler::m_tihIp>(OXAProperty_ReconnectHandlerTihIP, OXAAccess_Always),
    OxaIntegerProperty<&OXABoxReconnectHandler::m_tihPort>(OXAProperty_ReconnectHandlerTihPort, OXAAccess_Always),
    OxaIntegerProperty<&OXABoxReconnectHandler::m_checkVpnTunnel>(OXAProperty_ReconnectHandlerCheckVPNTunnel,
                                                                  OXAAccess_Always),
    OxaEndOfProperties,
};

OXAPropertyHierarchy OXABoxReconnectHandler::ClassSearchHierarchy() {
    // Built once, on the first call, and shared by all instances; it joins this class's rows to
    // those of the base class.
    static const OXAPropertyTableList tables(kPropertyTable, OXABox::ClassSearchHierarchy());
    return tables.Tables();
}

const OXAPropertyRow* OXABoxReconnectHandler::ClassPropertyTable() { return kPropertyTable; }

OXAPropertyHierarchy OXABoxReconnectHandler::GetPropertySearchHierarchy() const { return ClassSearchHierarchy(); }

const OXAPropertyRow* OXABoxReconnectHandler::GetPropertyTable() const { return kPropertyTable; }

OXABoxReconnectHandler::OXABoxReconnectHandler(OXAConduit* conduit) : OXABox(OXABoxType_ReconnectHandler, conduit) {
    OXA_WHISPER("new OXABoxReconnectHandler, conduit=(0x%08lX)", Address(conduit));
}

OXABoxReconnectHandler::~OXABoxReconnectHandler() {
    OXA_WHISPER("delete OXABoxReconnectHandler");
    // Covers a box destroyed without Close. Close nulls the pointer after its own delete, so the
    // monitor is not deleted twice.
    delete m_vpnMonitor;
    m_vpnMonitor = nullptr;
    // The session key is a secret: it does not stay behind in freed memory.
    std::lock_guard<std::mutex> lock(m_lock);
    // A plain memset on an object about to die may be optimised away; explicit_bzero is not. The
    // digest is wiped too because it is derived from the key.
    explicit_bzero(m_sessionKey, sizeof m_sessionKey);
    explicit_bzero(m_digest, sizeof m_digest);
}

// ---- properties

OXAResult OXABoxReconnectHandler::GetProperty(std::uint32_t id, void** buffer, std::uint32_t size) {
    if (id != OXAProperty_ReconnectHandlerSendReq && id != OXAProperty_ReconnectHandlerSendConnect)
        return OXABox::GetProperty(id, buffer, size);
    if (!buffer) return OXAResult_InvalidObject;
    std::vector<std::uint8_t> request;
    // Each read generates a new request. For the reconnect that means a new nonce and digest, so
    // reading twice gives two different requests and the members keep the later one.
    const OXAResult result = GenerateSNACRequest(id == OXAProperty_ReconnectHandlerSendReq ? 0u : 1u, &request);
    if (OxaFailed(result)) return result;
    auto* block = new (std::nothrow) OXAMemoryBlock(request.data(), static_cast<std::uint32_t>(request.size()));
    // Two allocations can fail: the block object and the data it holds. Deleting a null block is
    // harmless, and *buffer is written only on success.
    if (!block || !block->GetDataPointer()) {
        delete block;
        return OXAResult_OutOfMemory;
    }
    *buffer = block;
    return OXAResult_NoError;
}

OXAResult OXABoxReconnectHandler::GetProperty(std::uint32_t id, OxaInt* value) {
    std::uint32_t word = 0;
    switch (id) {
        case OXAProperty_ReconnectHandlerProtocol: word = m_protocol.load(); break;
        case OXAProperty_ReconnectHandlerTxSeq: word = m_txSeq.load(); break;
        case OXAProperty_ReconnectHandlerRxSeq: word = m_rxSeq.load(); break;
        default: return OXABox::GetProperty(id, value);
    }
    // Checked after the switch, so ids not handled here reach the base class with their pointer
    // untouched.
    if (!value) return OXAResult_InvalidObject;
    *value = word;
    return OXAResult_NoError;
}

OXAResult OXABoxReconnectHandler::SetProperty(std::uint32_t id, const void* value, std::uint32_t size) {
    if (id != OXAProperty_ReconnectHandlerReceived) return OXABox::SetProperty(id, value, size);
    // The answer is processed within this call, and its result becomes the property's result. A
    // null pointer is passed on with length 0, whatever size the caller gave.
    return ProcessResponse(static_cast<const std::uint8_t*>(value), value ? size : 0);
}

OXAResult OXABoxReconnectHandler::SetProperty(std::uint32_t id, OxaInt value) {
    // Only the low 32 bits are kept, so -1 is stored as 4294967295.
    const auto word = static_cast<std::uint32_t>(value);
    switch (id) {
        case OXAProperty_ReconnectHandlerProtocol: m_protocol.store(word); return OXAResult_NoError;
        case OXAProperty_ReconnectHandlerTxSeq: m_txSeq.store(word); return OXAResult_NoError;
        case OXAProperty_ReconnectHandlerRxSeq: m_rxSeq.store(word); return OXAResult_NoError;
        default: return OXABox::SetProperty(id, value);
    }
}

// ---- open and close

OXAResult OXABoxReconnectHandler::Open() {
    OXA_WHISPER("OXABoxReconnectHandler::Open()");
    SetState(OXAObjectState_Open, false);
    // The setting is read only here, so it must be 1 before Open. The null check keeps a repeated
    // Open from starting a second monitor. A monitor that fails to start does not fail Open, and
    // one that starts makes Open wait kVpnStartWaitMs.
    if (m_checkVpnTunnel.load() == 1 && !m_vpnMonitor) StartVPNMonitor();
    return OXAResult_NoError;
}

OXAResult OXABoxReconnectHandler::Close() {
    OXA_WHISPER("OXABoxReconnectHandler::Close()");
    // Only the monitor is released. Session id, key and the last VPN state survive Close, and the
    // monitor is gone before the state becomes Closed.
    if (m_vpnMonitor) {
        m_vpnMonitor->Close();
        delete m_vpnMonitor;
        m_vpnMonitor = nullptr;
    }
    SetState(OXAObjectState_Closed, false);
    return OXAResult_NoError;
}

OXAResult OXABoxReconnectHandler::StartVPNMonitor() {
    auto* monitor = new (std::nothrow) OXAVPNMonitor(this);
    // The member is set only once the monitor runs, so a failure leaves it null and a later Open
    // can try again. The caller must make sure that no monitor is held yet, as Open does.
    if (!monitor || monitor->StartMonitor() != OXAResult_NoError) {
        delete monitor;
        OXA_WARNING("OXABoxReconnectHandler::StartVPNMonitor() failed to create the monitor thread for VPN tunnel.");
        return OXAResult_Error;
    }
    m_vpnMonitor = monitor;
    // The monitor reads the clients' state once as it starts; what it found is kept here.
    OxaSleep(kVpnStartWaitMs);
    // A snapshot: VpnState() returns this value and does not ask the monitor again.
    m_vpnState.store(monitor->GetFlags());
    return OXAResult_NoError;
}

// ---- requests

std::uint32_t OXABoxReconnectHandler::RandomNumber() { return pf::Random32() % 2147483647u; }

OXAResult OXABoxReconnectHandler::GenerateSNACRequest(std::uint32_t type, std::vector<std::uint8_t>* request) {
    if (type == 0) {
        // The cookie request uses no session data and so takes no lock. Its body is a single byte,
        // the request type 0.
        oxasnac::Writer writer({kCookieGroup, kSubtype, 0, RandomNumber()});
        writer.Byte(0);
        *request = writer.Take();
        return OXAResult_NoError;
    }
    if (type == 1) {
        // Held until the request is complete, so that id, key, nonce and digest belong together
        // even if a cookie answer arrives on another thread.
        std::lock_guard<std::mutex> lock(m_lock);
        const std::uint32_t nonce = RandomNumber();
        // Stored high byte first whatever the host's byte order: 0x01020304 becomes 01 02 03 04.
        // The digest and the nonce record both use these bytes, so they agree.
        m_nonce[0] = static_cast<std::uint8_t>(nonce >> 24);
        m_nonce[1] = static_cast<std::uint8_t>(nonce >> 16);
        m_nonce[2] = static_cast<std::uint8_t>(nonce >> 8);
        m_nonce[3] = static_cast<std::uint8_t>(nonce);
        MD5Digest md5;
        md5.Init();
        // The digest covers the nonce first, then the key; the receiver must hash in the same
        // order to get the same value. With a 16-byte key that is 20 bytes of input. Before any
        // cookie answer the key length is 0 and only the nonce is hashed.
        md5.Update(m_nonce, sizeof m_nonce);
        md5.Update(m_sessionKey, m_sessionKeyLength);
        md5.Final(m_digest);
        // m_digest has room for 100 bytes but MD5 fills 16, and only those go into the record.
        m_digestLength = kDigestSize;

        oxasnac::Writer writer({kReconnectGroup, kSubtype, 0, RandomNumber()});
        writer.Byte(1);
        writer.Record(kTagSessionId, m_sessionId, m_sessionIdLength);
        // The nonce travels with the digest because the receiver needs it to repeat the hash.
        writer.Record(kTagNonce, m_nonce, sizeof m_nonce);
        writer.RecordU32(kTagVersion, m_requestVersion);
        writer.Record(kTagDigest, m_digest, m_digestLength);
        // The user sets these three through SetProperty before reading the request; otherwise the
        // defaults 1, 0 and 0 are sent.
        writer.RecordU32(kTagProtocol, m_protocol.load());
        writer.RecordU32(kTagTxSeq, m_txSeq.load());
        writer.RecordU32(kTagRxSeq, m_rxSeq.load());
        *request = writer.Take();
        return OXAResult_NoError;
    }
    OXA_WARNING("OXABoxReconnectHandler::GenerateSNACRequest():OXAResult_Error: incorrect RECON_REQUEST type.");
    // The caller's vector receives the error text in place of a request, so the result must be
    // checked before sending. GetProperty passes only 0 or 1 and does not get here.
    request->assign(kBadTypeText, kBadTypeText + sizeof kBadTypeText);
    return OXAResult_Error;
}

// ---- answers

OXAResult OXABoxReconnectHandler::ProcessSNACPaket(const std::uint8_t* answer, std::uint32_t length,
                                                   std::uint16_t* foodGroup, const std::uint8_t** data,
                                                   std::uint32_t* size) {
    *data = nullptr;
    *size = 0;
    oxasnac::Body body;
    const oxasnac::BodyKind kind = oxasnac::ParseAnswer(answer, length, &body);
    // On this failure *foodGroup is left as the caller set it, while data and size are already
    // cleared.
    if (kind == oxasnac::BodyKind::TooShort) {
        OXA_WARNING("OXABoxReconnectHandler::ProcessSNACPaket():OXAResult_Error: incorrect response packet format.");
        return OXAResult_Error;
    }
    *foodGroup = body.header.foodGroup;
    // Counts as success here, with data still null; ProcessResponse is the one that turns an empty
    // answer into an error.
    if (kind == oxasnac::BodyKind::NoData) {
        OXA_WHISPER("OXABoxReconnectHandler::ProcessSNACPaket():no data with the response");
        return OXAResult_NoError;
    }
    OXA_TRACE("OXABoxReconnectHandler::ProcessSNACPaket(0x%08lX, %d)", Address(answer), static_cast<int>(length));
    *data = body.data;
    *size = static_cast<std::uint32_t>(body.size);
    return OXAResult_NoError;
}

OXABoxReconnectHandler::Outcome OXABoxReconnectHandler::ProcessCookie(std::uint8_t status,
                                                                      const std::uint8_t* records,
                                                                      std::uint32_t size) {
    // A denial is an understood answer, so it is reported to the user. Stored session data changes
    // only under status 0.
    if (status == 1) {
        OXA_WARNING("OXABoxReconnectHandler::ProcessResponse():Gatewarden denied the reconnection.");
        return Outcome::NotAllowed;
    }
    if (status != 0) {
        OXA_WARNING("OXABoxReconnectHandler::ProcessResponse():unknow SNAC reply code.");
        return Outcome::NotUnderstood;
    }
    // Held across all records, so a reconnect request cannot combine a new session id with the old
    // key.
    std::lock_guard<std::mutex> lock(m_lock);
    oxasnac::RecordReader reader(records, size);
    oxasnac::Record record;
    // Records may come in any order, and a repeated tag overwrites the earlier one. Each break
    // leaves the switch, not the loop: an empty, short or unknown record is logged and skipped,
    // the old value stays, and the outcome is still Cookie.
    while (reader.Next(&record)) {
        switch (record.tag) {
            case kTagSessionId:
                if (record.length == 0) {
                    OXA_WARNING("OXABoxReconnectHandler::ProcessResponse():no session id is received.");
                    break;
                }
                // Longer ids are cut to the buffer: a 120-byte record keeps its first 100 bytes.
                m_sessionIdLength = record.length < kFieldSize ? record.length : kFieldSize;
                std::memcpy(m_sessionId, record.data, m_sessionIdLength);
                OXA_TRACE("OXABoxReconnectHandler::ProcessResponse(): session id received.");
                break;
            case kTagSessionKey:
                if (record.length == 0) {
                    OXA_WARNING("OXABoxReconnectHandler::ProcessResponse():no key is received.");
                    break;
                }
                // Without the wipe, a 16-byte key following a 32-byte one would leave the old
                // key's last 16 bytes in the buffer.
                explicit_bzero(m_sessionKey, sizeof m_sessionKey);
                m_sessionKeyLength = record.length < kFieldSize ? record.length : kFieldSize;
                std::memcpy(m_sessionKey, record.data, m_sessionKeyLength);
                OXA_TRACE("OXABoxReconnectHandler::ProcessResponse(): encryption key received.");
                break;
            case kTagTihAddress:
                if (record.length < 4) {
                    OXA_WARNING("OXABoxReconnectHandler::ProcessResponse():no TIH IP address returned.");
                    break;
                }
                {
                    std::uint32_t address = 0;
                    // The four bytes are kept in the order received, without a swap, unlike the
                    // port below, which goes through ReadU16. memcpy also copes with record data
                    // that is not aligned.
                    std::memcpy(&address, record.data, 4);
                    m_tihIp.store(address);
                    char text[16];
                    OXA_TRACE("OXABoxReconnectHandler::ProcessResponse(): received TIH IP address: %s, 0x%8X",
                              OxaFormatIPAddress(address, text), address);
                }
                break;
            case kTagTihPort:
                if (record.length < 2) {
                    OXA_WARNING("OXABoxReconnectHandler::ProcessResponse():no TIH port returned.");
                    break;
                }
                m_tihPort.store(oxasnac::ReadU16(record.data));
                OXA_TRACE("OXABoxReconnectHandler::ProcessResponse(): received TIH port: 0d%8d",
                          static_cast<int>(m_tihPort.load()));
                break;
            default: OXA_WARNING("OXABoxReconnectHandler::ProcessResponse():unknow SNAC return tag type."); break;
        }
    }
    return Outcome::Cookie;
}

OXABoxReconnectHandler::Outcome OXABoxReconnectHandler::ProcessReconnect(std::uint8_t status) {
    // The codes differ from those of the cookie answer: 1 means success here but denial there, and
    // 0 is not understood. Codes 2 and 3 both become Failed and are told apart only in the log.
    switch (status) {
        case 1:
            OXA_TRACE("OXABoxReconnectHandler::ProcessResponse(): session is successfully reestablished.");
            return Outcome::Success;
        case 2:
            OXA_TRACE("OXABoxReconnectHandler::ProcessResponse(): Invalid request or hashed values did not match.");
            return Outcome::Failed;
        case 3:
            OXA_TRACE("OXABoxReconnectHandler::ProcessResponse(): The session ID doesn't exist.");
            return Outcome::Failed;
        case 4:
            OXA_TRACE("OXABoxReconnectHandler::ProcessResponse(): This session is not allowed to reconnect.");
            return Outcome::NotAllowed;
        default:
            OXA_WARNING("OXABoxReconnectHandler::ProcessResponse():unknow SNAC reply code.");
            return Outcome::NotUnderstood;
    }
}

OXAResult OXABoxReconnectHandler::ProcessResponse(const std::uint8_t* answer, std::uint32_t length) {
    std::uint16_t foodGroup = 0;
    const std::uint8_t* data = nullptr;
    std::uint32_t size = 0;
    if (OxaFailed(ProcessSNACPaket(answer, length, &foodGroup, &data, &size))) return OXAResult_Error;
    if (!data || size == 0) {
        OXA_WARNING("OXABoxReconnectHandler::ProcessResponse():There is nothing to process: pass in NULL.");
        return OXAResult_Error;
    }
    // Size is at least 1 here, so size - 1 below cannot wrap; a one-byte cookie answer simply has
    // no records.
    const std::uint8_t status = data[0];
    Outcome outcome = Outcome::NotUnderstood;
    if (foodGroup == kCookieGroup)
        outcome = ProcessCookie(status, data + 1, size - 1);
    else if (foodGroup == kReconnectGroup)
        outcome = ProcessReconnect(status);
    else
        OXA_WARNING("OXABoxReconnectHandler::ProcessResponse():unknow SNAC foodgroup - %d.", static_cast<int>(foodGroup));
    // An answer that is not understood sets no flag and sends no progress report; the caller sees
    // only the error.
    if (outcome == Outcome::NotUnderstood) return OXAResult_Error;

    // Set before the callbacks, so a handler already sees Answered() as true. It is not reset
    // afterwards.
    m_answered.store(true);
    // Sent for every understood answer, not just cookies: reconnect status 4 gives this report and
    // then ReconnectNotAllowed. m_lock is already released, so a handler may read the reconnect
    // request from inside the callback without deadlock.
    Callback(0, OXAResult_ProgressIndication, OXAProgress_ReconnectCookieReceived);
    switch (outcome) {
        case Outcome::Success: Callback(0, OXAResult_ProgressIndication, OXAProgress_ReconnectOK); break;
        case Outcome::NotAllowed: Callback(0, OXAResult_ProgressIndication, OXAProgress_ReconnectNotAllowed); break;
        case Outcome::Failed: Callback(0, OXAResult_ProgressIndication, OXAProgress_ReconnectFailed); break;
        // A cookie needs no second report, and NotUnderstood has already returned above.
        case Outcome::Cookie:
        case Outcome::NotUnderstood: break;
    }
    return OXAResult_NoError;
}
