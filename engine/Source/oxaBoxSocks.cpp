/*
 * Negotiates with a SOCKS proxy on the thread that calls Open, while the replies come in through
 * Notification, possibly on another thread. Each step builds a message, SendMessage arms the wait
 * and writes it, TakeLocked assembles the reply, and WaitForResponse sleeps until it is complete.
 * m_lock guards the reply state and m_deliverLock the order of data going upward; where both are
 * needed, m_deliverLock comes first. While m_collecting is set, incoming data stays here;
 * DeliverSurplus clears it after a successful negotiation, StopCollecting otherwise.
 */
#include "oxaBoxSocks.h"

#include <arpa/inet.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include "oxaConduit.h"
#include "oxaCore.h"
#include "oxaLog.h"
#include "oxaNames.h"

OXA_BOX_FACTORY(OXABoxType_Socks, OXABoxSocks);

namespace {

// The longest single sleep in WaitForResponse, which bounds how late it sees a change of the
// conduit's state that nobody signals.
constexpr std::uint32_t kStepMs = 100;
constexpr std::uint32_t kAny = OXAAccess_ReadOnly | OXAAccess_WriteClosed;
// The code in the second byte of a SOCKS 4 reply that grants the request.
constexpr std::uint8_t kGranted = 90;
// The SOCKS 4a form: an address 0.0.0.x with x not 0 says that the host name follows.
constexpr std::uint32_t kSocks4aAddress = 1;

unsigned long Address(const void* p) { return static_cast<unsigned long>(reinterpret_cast<OxaInt>(p)); }

// Writes the high byte first, as the protocol wants: port 1080 is 0x0438 and goes out as 04 38.
// Bits above the lower 16 are dropped.
void PutU16(std::vector<std::uint8_t>& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}
void PutU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    PutU16(out, value >> 16);
    PutU16(out, value & 0xFFFF);
}
// A text of at most 255 characters.
std::size_t TextLength(const char* text) { return strnlen(text, 255); }

}  // namespace

// The remote address row ties one id to two members, the number in m_remoteAddress and the text in
// m_remoteHost. The negotiation uses the number when it is not 0 and the text otherwise.
const OXAPropertyRow OXABoxSocks::kPropertyTable[] = {
    OxaIntegerProperty<&OXABoxSocks::m_boundAddress>(OXAProperty_SocksBoundAddress, OXAAccess_ReadOpen),
    OxaIntegerProperty<&OXABoxSocks::m_boundPort>(OXAProperty_SocksBoundPort, OXAAccess_ReadOpen),
    OxaIntegerProperty<&OXABoxSocks::m_connectTimeout>(OXAProperty_SocksConnectTimeout, kAny),
    OxaStringProperty<&OXABoxSocks::m_password>(OXAProperty_SocksPassword, kAny),
    OxaIntegerProperty<&OXABoxSocks::m_proxyResolvesDns>(OXAProperty_SocksProxyResolvesDNS, kAny),
    {OXAProperty_SocksRemoteAddress, kAny, OxaIntegerMember<&OXABoxSocks::m_remoteAddress>(),
     OxaStringMember<&OXABoxSocks::m_remoteHost>(), {}},
    OxaIntegerProperty<&OXABoxSocks::m_remotePort>(OXAProperty_SocksRemotePort, kAny),
    OxaStringProperty<&OXABoxSocks::m_userName>(OXAProperty_SocksUserName, kAny),
    OxaIntegerProperty<&OXABoxSocks::m_version>(OXAProperty_SocksVersion, kAny),
    OxaEndOfProperties,
};

OXAPropertyHierarchy OXABoxSocks::ClassSearchHierarchy() {
    // Built once, on the first call, and kept for the rest of the program, so the returned tables
    // outlive the boxes that use them.
    static const OXAPropertyTableList tables(kPropertyTable, OXABox::ClassSearchHierarchy());
    return tables.Tables();
}

const OXAPropertyRow* OXABoxSocks::ClassPropertyTable() { return kPropertyTable; }

OXAPropertyHierarchy OXABoxSocks::GetPropertySearchHierarchy() const { return ClassSearchHierarchy(); }

const OXAPropertyRow* OXABoxSocks::GetPropertyTable() const { return kPropertyTable; }

OXABoxSocks::OXABoxSocks(OXAConduit* conduit) : OXABox(OXABoxType_Socks, conduit) {
    OXA_WHISPER("new OXABoxSocks(0x%08lX)", Address(conduit));
    // ResolveRemoteHost needs a core to build a conduit of its own; the destructor gives this one
    // back.
    m_core = OXACore::Create();
}

OXABoxSocks::~OXABoxSocks() {
    OXA_WHISPER("delete OXABoxSocks");
    // A plain memset on an object about to go may be optimised away; explicit_bzero is not.
    explicit_bzero(m_password, sizeof m_password);
    if (m_core) OXACore::Release(m_core);
    m_core = nullptr;
}

// ---- replies

std::uint32_t OXABoxSocks::ReplyLength(Reply kind, const std::uint8_t* reply, std::uint32_t count) {
    switch (kind) {
        case Reply::Socks4Connect: return 8;
        case Reply::Socks5Method:
        case Reply::Socks5Auth: return 2;
        case Reply::Socks5Connect:
            // Version, reply, reserved, address type, then an address of that type and a port.
            if (count < 5) return 5;
            // The fifth byte is the length of the name when the type is 3: a name of 11 bytes
            // gives 4 + 1 + 11 + 2 = 18. An unknown type is given the length of an IPv4 reply, so
            // that the wait can still end.
            switch (reply[3]) {
                case 1: return 4 + 4 + 2;
                case 3: return 4 + 1 + reply[4] + 2;
                case 4: return 4 + 16 + 2;
                default: return 10;
            }
        case Reply::None: break;
    }
    return 0;
}

void OXABoxSocks::TakeLocked(const std::uint8_t* data, std::uint32_t length) {
    // The loop is needed because a connect reply's length is known only after five bytes. If 12
    // bytes arrive for an IPv4 reply, the first pass takes 5, the wanted length then becomes 10,
    // the second pass takes 5 more, and the last 2 become surplus.
    while (length > 0 && m_awaited != Reply::None && !m_replyComplete) {
        const std::uint32_t wanted = ReplyLength(m_awaited, m_replyBuffer.GetStart(), m_replyCount);
        // The loop runs only while the reply is incomplete, so wanted is larger than m_replyCount
        // and the subtraction can't wrap.
        const std::uint32_t take = std::min(wanted - m_replyCount, length);
        // The buffer keeps the reply's first bytes; a longer host name is only counted.
        const std::uint32_t keep = std::min(take, m_replyBuffer.GetRemaining());
        // The longest reply has a name of 255 bytes and 262 bytes in all, 6 more than the buffer
        // holds. Those 6 must still be counted, or they would be taken for data meant for the box
        // above.
        m_replyBuffer.AddData(data, keep);
        m_replyCount += take;
        data += take;
        length -= take;
        m_replyComplete = m_replyCount >= ReplyLength(m_awaited, m_replyBuffer.GetStart(), m_replyCount);
    }
    if (length > 0) m_surplus.insert(m_surplus.end(), data, data + length);
}

OXAResult OXABoxSocks::Notification(OXAConduit*, OXABox* box, std::uint32_t, OXAResult result, OxaInt parameter) {
    if (result != OXAResult_IncomingDataAvailable) {
        // A broken connection ends a wait for a reply at once.
        if (result == OXAResult_ConduitBroken) {
            { std::lock_guard<std::mutex> lock(m_lock); }
            // Passing through m_lock first keeps this wake from falling between the waiter's check
            // of the state and its sleep, where it would be lost.
            m_replyChanged.notify_all();
        }
        return OXAResult_NoError;
    }
    // Data that comes while the bytes past the last reply go upward waits for them.
    std::lock_guard<std::recursive_mutex> deliver(m_deliverLock);
    // Taken after m_deliverLock, as in DeliverSurplus; the opposite order in either place could
    // deadlock the two threads.
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_collecting || !box) return OXAResult_NoError;  // the box is open: data passes upward

    void* pointer = nullptr;
    std::uint32_t length = 0;
    std::vector<std::uint8_t> copy;
    const std::uint8_t* data = nullptr;
    // ReadPtr saves a copy. If the box below refuses it, Read gets a buffer of the size in the
    // parameter, or of 1600 bytes when that is 0.
    if (box->ReadPtr(pointer, length) == OXAResult_NoError) {
        data = static_cast<const std::uint8_t*>(pointer);
    } else {
        copy.resize(parameter ? static_cast<std::size_t>(parameter) : 1600);
        length = static_cast<std::uint32_t>(copy.size());
        if (box->Read(copy.data(), length) == OXAResult_NoError && length <= copy.size()) data = copy.data();
    }
    if (data && length) TakeLocked(data, length);
    // Signalled for a partial reply too; the waiter checks m_replyComplete again and goes back to
    // sleep. Stopping the notification keeps the proxy's replies away from the boxes above.
    m_replyChanged.notify_all();
    return OXAResult_StopNotification;
}

OXAResult OXABoxSocks::SendMessage(Reply kind, const std::vector<std::uint8_t>& message) {
    {
        // The wait is armed before the message is written, since the reply can arrive on another
        // thread before WriteNext returns. Armed later, it would be filed as surplus and the wait
        // would time out.
        std::lock_guard<std::mutex> lock(m_lock);
        m_replyBuffer.Reset(true);
        m_replyCount = 0;
        m_replyComplete = false;
        m_surplus.clear();
        m_awaited = kind;
    }
    // The write runs without m_lock, which Notification needs to store a reply that comes
    // meanwhile.
    OXAConduit* conduit = GetConduit();
    const OXAResult result = conduit ? conduit->WriteNext(this, message.data(), static_cast<std::uint32_t>(message.size()))
                                     : OXAResult_NoObjectsAvailable;
    if (OxaFailed(result)) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_awaited = Reply::None;
    }
    return result;
}

OXAResult OXABoxSocks::WaitForResponse(std::uint8_t* destination, std::uint32_t capacity, std::uint32_t* length) {
    OXA_WHISPER("OXABoxSocks::WaitForResponse(0x%lX, %d)", Address(destination), static_cast<int>(*length));
    // The steady clock keeps the timeout right when the system time is changed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(m_connectTimeout.load());
    OXAResult result = OXAResult_NoError;
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
        // Completion is tested before the conduit's state, so a reply that came in just before the
        // connection broke still counts.
        if (m_replyComplete) {
            if (m_replyCount != *length)
                OXA_TRACE("OXABoxSocks::WaitForResponse(): responseLen = %d, expected = %d",
                          static_cast<int>(m_replyCount), static_cast<int>(*length));
            // m_replyCount can exceed what was stored, so the copy is bounded by the bytes in the
            // buffer and by the destination as well.
            const std::uint32_t copied = std::min({m_replyCount, m_replyBuffer.GetLength(), capacity});
            std::memcpy(destination, m_replyBuffer.GetStart(), copied);
            *length = copied;
            m_awaited = Reply::None;
            return OXAResult_NoError;
        }
        const OXAConduit* conduit = GetConduit();
        const std::uint32_t state = conduit ? conduit->GetState() : 0;
        if (state & OXAObjectState_CloseRequested) {
            result = OXAResult_OperationCancelled;
            break;
        }
        if (state & OXAObjectState_Broken) {
            // The connection to the proxy is gone: no reply will come.
            OXA_TRACE("OXABoxSocks::WaitForResponse(): the connection to the proxy broke");
            result = OXAResult_SocksGeneralError;
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            result = OXAResult_SocksTimeout;
            break;
        }
        // The wait releases m_lock while it sleeps, which lets Notification add bytes. It ends at
        // the signal, at the deadline or after one step, whichever is first, and the loop then
        // checks everything again.
        m_replyChanged.wait_for(lock, std::min<std::chrono::steady_clock::duration>(
                                          deadline - now, std::chrono::milliseconds(kStepMs)));
    }
    // With no reply awaited, bytes that come late go to the surplus, which Open discards when it
    // fails.
    m_awaited = Reply::None;
    lock.unlock();
    OXA_DIAG_RESULT(result, "OXABoxSocks::WaitForResponse()");
    return result;
}

// ---- negotiation

OXAResult OXABoxSocks::DoSocks4() {
    OXA_WHISPER("OXABoxSocks::DoSocks4()");
    const std::uint32_t address = m_remoteAddress.load();
    std::vector<std::uint8_t> message = {0x04, 0x01};
    PutU16(message, m_remotePort.load());
    PutU32(message, address != 0 ? address : kSocks4aAddress);
    message.insert(message.end(), m_userName, m_userName + TextLength(m_userName));
    message.push_back(0);
    if (address == 0) {
        message.insert(message.end(), m_remoteHost, m_remoteHost + TextLength(m_remoteHost));
        message.push_back(0);
    }
    OXAResult result = SendMessage(Reply::Socks4Connect, message);
    std::uint8_t reply[kReplyBufferSize] = {};
    std::uint32_t length = 8;
    if (!OxaFailed(result)) result = WaitForResponse(reply, sizeof reply, &length);
    // A SOCKS 4 reply starts with 0, not with the protocol version 4 of the request.
    if (!OxaFailed(result) && (reply[0] != 0 || reply[1] != kGranted)) {
        OXA_TRACE("OXABoxSocks::DoSock4(): bad response, version = %d, code = %d", static_cast<int>(reply[0]),
                  static_cast<int>(reply[1]));
        result = OXAResult_SocksGeneralError;
    }
    if (OxaFailed(result)) OXA_DIAG_RESULT(result, "OXABoxSocks::DoSocks4()");
    return result;
}

OXAResult OXABoxSocks::DoSocks5MethodUserNamePassword() {
    OXA_WHISPER("OXABoxSocks::DoSocks5MethodUserNamePassword()");
    const std::size_t userLength = TextLength(m_userName);
    const std::size_t passwordLength = TextLength(m_password);
    OXAResult result = OXAResult_NoError;
    // Each text is preceded by its length in one byte and may not be empty. TextLength sets the
    // upper limit of 255, this check the lower one.
    if (userLength == 0 || passwordLength == 0) {
        result = OXAResult_InvalidConfiguration;
    } else {
        Callback(0, OXAResult_ProgressIndication, OXAProgress_SocksAuthenticating);
        std::vector<std::uint8_t> message;
        // Reserving the exact size keeps the vector from growing, which would leave a copy of the
        // password in a freed block. The 3 stands for the version and two length bytes: "bob" and
        // "secret" need 3 + 3 + 6 = 12.
        message.reserve(3 + userLength + passwordLength);
        // This is the version of the user name and password exchange, which is numbered apart from
        // SOCKS itself.
        message.push_back(0x01);
        message.push_back(static_cast<std::uint8_t>(userLength));
        message.insert(message.end(), m_userName, m_userName + userLength);
        message.push_back(static_cast<std::uint8_t>(passwordLength));
        message.insert(message.end(), m_password, m_password + passwordLength);
        result = SendMessage(Reply::Socks5Auth, message);
        // The password does not stay in freed memory.
        explicit_bzero(message.data(), message.size());
        std::uint8_t reply[kReplyBufferSize] = {};
        std::uint32_t length = 2;
        if (!OxaFailed(result)) result = WaitForResponse(reply, sizeof reply, &length);
        if (!OxaFailed(result)) {
            if (reply[1] != 0) {
                OXA_WARNING("OXABoxSocks::DoSocks5MethodUserNamePassword(): response status = %d",
                            static_cast<int>(reply[1]));
                result = OXAResult_SocksAuthenticationFailed;
            } else {
                Callback(0, OXAResult_ProgressIndication, OXAProgress_SocksAuthenticated);
            }
        }
    }
    if (OxaFailed(result)) OXA_DIAG_RESULT(result, "OXABoxSocks::DoSocks5MethodUserNamePassword()");
    return result;
}

OXAResult OXABoxSocks::DoSocks5() {
    OXA_WHISPER("OXABoxSocks::DoSocks5()");
    std::uint8_t reply[kReplyBufferSize] = {};
    std::uint32_t length = 2;
    // One method offered: user name and password.
    OXAResult result = SendMessage(Reply::Socks5Method, {0x05, 0x01, 0x02});
    if (!OxaFailed(result)) result = WaitForResponse(reply, sizeof reply, &length);
    if (!OxaFailed(result)) {
        // The second byte is the method the proxy chose: 2 starts the password exchange, 0 goes
        // straight on to the connect request, and other values, such as 0xFF for none acceptable,
        // end the negotiation.
        if (reply[1] == 2)
            result = DoSocks5MethodUserNamePassword();
        else if (reply[1] != 0)
            result = OXAResult_SocksMethodUnacceptable;
    }

    if (!OxaFailed(result)) {
        // Version, connect command and a reserved byte, then the destination with its type in
        // front. For "example.com" and port 443 the rest is 03 0B, the 11 letters and 01 BB, 18
        // bytes in all.
        std::vector<std::uint8_t> message = {0x05, 0x01, 0x00};
        const std::uint32_t address = m_remoteAddress.load();
        if (address != 0) {
            message.push_back(0x01);
            PutU32(message, address);
        } else {
            const std::size_t hostLength = TextLength(m_remoteHost);
            message.push_back(0x03);
            message.push_back(static_cast<std::uint8_t>(hostLength));
            message.insert(message.end(), m_remoteHost, m_remoteHost + hostLength);
        }
        PutU16(message, m_remotePort.load());
        result = SendMessage(Reply::Socks5Connect, message);
        // The buffer still holds the reply to the method offer, whose bytes must not be read as
        // part of a shorter connect reply.
        std::memset(reply, 0, sizeof reply);
        // Ten bytes is the length of an IPv4 reply. WaitForResponse traces a different length but
        // does not refuse it.
        length = 10;
        if (!OxaFailed(result)) result = WaitForResponse(reply, sizeof reply, &length);
    }
    if (!OxaFailed(result) && reply[0] != 5) result = OXAResult_SocksInvalidVersion;
    if (!OxaFailed(result)) {
        switch (reply[1]) {
            case 0:
                // Only an IPv4 reply fills the bound address; for the other types it stays at the
                // 0 that Open stored. The bytes 0A 00 00 05 04 38 give the address 0x0A000005 and
                // port 1080.
                if (reply[3] == 1 && length >= 10) {
                    m_boundAddress.store((static_cast<std::uint32_t>(reply[4]) << 24) |
                                         (static_cast<std::uint32_t>(reply[5]) << 16) |
                                         (static_cast<std::uint32_t>(reply[6]) << 8) | reply[7]);
                    m_boundPort.store((static_cast<std::uint32_t>(reply[8]) << 8) | reply[9]);
                }
                break;
            case 2: result = OXAResult_SocksBlockedByRule; break;
            case 3: result = OXAResult_SocksNetworkUnreachable; break;
            case 4: result = OXAResult_SocksHostUnreachable; break;
            case 5: result = OXAResult_SocksConnectionRefused; break;
            default:
                OXA_WARNING("OXABoxSocks::DoSocks5(): failed, reply code = %d", static_cast<int>(reply[1]));
                result = OXAResult_SocksGeneralError;
                break;
        }
    }
    if (OxaFailed(result)) OXA_DIAG_RESULT(result, "OXABoxSocks::DoSocks5()");
    return result;
}

void OXABoxSocks::ResolveRemoteHost() {
    if (!m_core) return;
    // A short-lived conduit with an IP box does the lookup: the name goes in as text, and the same
    // property is read back as a number.
    OXAConduit conduit(m_core);
    if (OxaFailed(conduit.AddBox(OXABoxType_IP))) return;
    conduit.SetProperty(OXAProperty_IPRemoteAddress, static_cast<const char*>(m_remoteHost));
    OxaInt address = 0;
    // A name that does not resolve leaves the address unknown: the proxy gets the name.
    if (conduit.GetProperty(OXAProperty_IPRemoteAddress, &address) == OXAResult_NoError && address != 0)
        m_remoteAddress.store(ntohl(static_cast<std::uint32_t>(address)));
}

// ---- open and close

void OXABoxSocks::StopCollecting() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_collecting = false;
    m_awaited = Reply::None;
    m_surplus.clear();
}

void OXABoxSocks::DeliverSurplus() {
    // Held until the surplus has gone upward, so newer data on another thread can't overtake it.
    // The mutex is recursive because a notification may come back in on this same thread during
    // Notify.
    std::lock_guard<std::recursive_mutex> deliver(m_deliverLock);
    std::vector<std::uint8_t> bytes;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Taking the surplus and ending the collecting under one lock leaves no gap in which a
        // byte could be added to m_surplus and stay there.
        bytes.swap(m_surplus);
        m_collecting = false;
    }
    if (bytes.empty()) return;
    m_pending.Set(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    Notify(0, OXAResult_IncomingDataAvailable, static_cast<OxaInt>(bytes.size()), true);
    m_pending.Clear();
}

OXAResult OXABoxSocks::Open() {
    OXA_WHISPER("OXABoxSocks::Open()");
    if (GetState() != OXAObjectState_Closed) return OXAResult_ObjectBusy;
    // Either form of the destination will do, but a port is required in both cases.
    if ((m_remoteAddress.load() == 0 && m_remoteHost[0] == '\0') || m_remotePort.load() == 0)
        return OXAResult_InvalidConfiguration;

    SetState(OXAObjectState_Opening, false);
    Callback(0, OXAResult_ProgressIndication, OXAProgress_SocksStarting);
    // Values from an earlier open must not remain; DoSocks4 doesn't set them, so they read 0 after
    // a SOCKS 4 connect.
    m_boundAddress.store(0);
    m_boundPort.store(0);
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Set before the first message goes out, since Notification would otherwise pass the
        // proxy's reply upward.
        m_collecting = true;
        m_surplus.clear();
    }

    // With m_proxyResolvesDns at its default of 1 the name is left to the proxy; a lookup here
    // happens only at 0 and without an address.
    if (m_remoteAddress.load() == 0 && m_proxyResolvesDns.load() == 0) ResolveRemoteHost();

    OXAResult result = OXAResult_NoError;
    switch (m_version.load()) {
        case 4: result = DoSocks4(); break;
        case 5: result = DoSocks5(); break;
        default: result = OXAResult_SocksInvalidVersion; break;
    }
    if (OxaFailed(result)) {
        StopCollecting();
        SetState(OXAObjectState_Closed, false);
        OXA_DIAG_RESULT(result, "OXABoxSocks::Open()");
        return result;
    }
    // The state changes before the surplus is delivered, so the box above meets an open box when
    // its first data arrives.
    SetState(OXAObjectState_Open, false);
    Callback(0, OXAResult_ProgressIndication, OXAProgress_SocksConnected);
    DeliverSurplus();
    return OXAResult_NoError;
}

OXAResult OXABoxSocks::Close() {
    OXA_WHISPER("OXABoxSocks::Close()");
    StopCollecting();
    // Makes a waiting Open look at the conduit's state at once rather than at the end of its step.
    m_replyChanged.notify_all();
    SetState(OXAObjectState_Closed, false);
    return OXAResult_NoError;
}

// ---- data

OXAResult OXABoxSocks::Read(void* buffer, std::uint32_t& length) {
    const void* data = nullptr;
    std::uint32_t size = 0;
    if (!m_pending.Get(&data, &size)) {
        length = 0;
        return OXAResult_NoObjectsAvailable;
    }
    // The bytes stay pending after this refusal and length tells the size needed, so the read can
    // be repeated.
    if (!buffer || size > length) {
        length = size;
        return OXAResult_OutOfMemory;
    }
    std::memcpy(buffer, data, size);
    length = size;
    m_pending.Clear();
    return OXAResult_NoError;
}

OXAResult OXABoxSocks::ReadPtr(void*& data, std::uint32_t& length) {
    const void* pending = nullptr;
    std::uint32_t size = 0;
    if (!m_pending.Get(&pending, &size)) {
        length = 0;
        return OXAResult_NoObjectsAvailable;
    }
    // The bytes count as consumed from here on, though only their address is handed out; the
    // pointer is meant for use during the notification.
    m_pending.Clear();
    data = const_cast<void*>(pending);
    length = size;
    return OXAResult_NoError;
}

OXAResult OXABoxSocks::Write(const void* buffer, std::uint32_t length) {
    OXAConduit* conduit = GetConduit();
    return conduit ? conduit->WriteNext(this, buffer, length) : OXAResult_NoObjectsAvailable;
}
