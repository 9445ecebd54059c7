/*
 * Carries a conduit's data over one connected IPv4 socket, UDP for protocol 0 and TCP for 1. Open
 * resolves the host, binds and connects a socket with retries, and starts a thread that runs
 * EventHandler. That loop blocks in Receive and announces each packet with a notification, during
 * which the layer above fetches it with Read or ReadPtr. The socket and its end flags sit in a
 * shared Link, so the thread can finish even if the box is deleted from its own report. Closing
 * marks the Link first, then closes the socket, then disposes of the thread. The IP settings can
 * be changed only while no socket is open.
 */
#include "oxaBoxIPWin32.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "oxaConduit.h"
#include "oxaCore.h"
#include "oxaLog.h"
#include "oxaNames.h"
#include "oxaPlatform.h"
#include "oxaRouteWin32.h"
#include "oxaThreadCommon.h"
#include "platform/kernel/thread_id.h"
#include "platform/sockets/host_lookup.h"
#include "platform/sockets/socket.h"

OXA_BOX_FACTORY(OXABoxType_IP, OXABoxIP);

using namespace pf::sockets;

namespace {

// The pause between two looks at the messages and the conduit state, so a conduit that goes away
// ends a look-up, a connect or a retry wait within a few milliseconds.
constexpr std::uint32_t kPollMs = 5;
// Spent in steps of kPollMs, 20 of them at most.
constexpr std::uint32_t kRetryWaitMs = 100;

// Readable at any time; the box refuses writes itself while its socket is open.
constexpr std::uint32_t kAny = OXAAccess_Always;

struct SocketErrorRow {
    int error;
    OXAResult result;
};

// Windows Sockets errors and the results they stand for; any other error is IPUnknown.
constexpr SocketErrorRow kSocketErrors[] = {
    {kWsaEintr, OXAResult_IPInterrupted},
    {kWsaEfault, OXAResult_IPFault},
    {kWsaEinval, OXAResult_IPSocketNotBound},
    {kWsaEwouldblock, OXAResult_IPWouldBlock},
    {kWsaEinprogress, OXAResult_IPInProgress},
    {kWsaEnotsock, OXAResult_IPNotSocket},
    {kWsaEmsgsize, OXAResult_IPMessageTruncated},
    {kWsaEopnotsupp, OXAResult_IPOptionNotSupported},
    {kWsaEnetdown, OXAResult_IPNetDown},
    {kWsaEnetreset, OXAResult_IPNetReset},
    {kWsaEconnaborted, OXAResult_IPConnectionAborted},
    {kWsaEconnreset, OXAResult_IPCircuitReset},
    {kWsaEnotconn, OXAResult_IPNotConnected},
    {kWsaEshutdown, OXAResult_IPShutdown},
    {kWsaEtimedout, OXAResult_IPTimeout},
    {kWsaNotinitialised, OXAResult_IPNotInitialized},
};

// For log lines only: gives a pointer the type that their %lX expects.
unsigned long Address(const void* p) { return static_cast<unsigned long>(reinterpret_cast<OxaInt>(p)); }

// Ids not listed here go straight to the base class. A new IP property has to be added, or writing
// it would bypass the check for an open socket.
bool IsIpProperty(std::uint32_t id) {
    switch (id) {
        case OXAProperty_IPLocalAddress:
        case OXAProperty_IPLocalPort:
        case OXAProperty_IPRemoteAddress:
        case OXAProperty_IPRemotePort:
        case OXAProperty_IPProtocol:
        case OXAProperty_IPAddressByteOrderConverter:
        case OXAProperty_IPBytesPending:
        case OXAProperty_IPSocket:
        case OXAProperty_IPUseNagle:
        case OXAProperty_IPConnectRetries:
        case OXAProperty_IPProtectRoute:
        case OXAProperty_IPBreakOnErrorReport:
        case OXAProperty_IPErrorReports: return true;
        default: return false;
    }
}

}  // namespace

// Shared by the box, its read thread and any call in progress; whoever holds a copy keeps the
// socket object alive. The flags are atomic because the box's side sets them while the read thread
// tests them.
struct OXABoxIP::Link {
    pf::sockets::Socket socket;
    std::atomic<bool> closing{false};  // the box closes the socket: its read thread ends quietly
    std::atomic<bool> boxGone{false};  // the box was destroyed from the read thread's own report
};

// The remote address has a number and a text, which the setters keep in step. Pending bytes and
// the socket handle have no row, because GetProperty asks the live socket for them.
const OXAPropertyRow OXABoxIP::kPropertyTable[] = {
    OxaIntegerProperty<&OXABoxIP::m_localAddress>(OXAProperty_IPLocalAddress, kAny),
    OxaIntegerProperty<&OXABoxIP::m_localPort>(OXAProperty_IPLocalPort, kAny),
    {OXAProperty_IPRemoteAddress, kAny, OxaIntegerMember<&OXABoxIP::m_remoteAddress>(),
     OxaStringMember<&OXABoxIP::m_remoteHost>(), {}},
    OxaIntegerProperty<&OXABoxIP::m_remotePort>(OXAProperty_IPRemotePort, kAny),
    OxaIntegerProperty<&OXABoxIP::m_protocol>(OXAProperty_IPProtocol, kAny),
    OxaIntegerProperty<&OXABoxIP::m_byteOrderConverter>(OXAProperty_IPAddressByteOrderConverter, kAny),
    OxaIntegerProperty<&OXABoxIP::m_useNagle>(OXAProperty_IPUseNagle, kAny),
    OxaIntegerProperty<&OXABoxIP::m_connectRetries>(OXAProperty_IPConnectRetries, kAny),
    OxaIntegerProperty<&OXABoxIP::m_protectRoute>(OXAProperty_IPProtectRoute, kAny),
    OxaIntegerProperty<&OXABoxIP::m_breakOnErrorReport>(OXAProperty_IPBreakOnErrorReport, kAny),
    OxaIntegerProperty<&OXABoxIP::m_errorReports>(OXAProperty_IPErrorReports, OXAAccess_ReadOnly),
    OxaEndOfProperties,
};

// Built once, on the first call; the class's own rows come before those of the base.
OXAPropertyHierarchy OXABoxIP::ClassSearchHierarchy() {
    static const OXAPropertyTableList tables(kPropertyTable, OXABox::ClassSearchHierarchy());
    return tables.Tables();
}

const OXAPropertyRow* OXABoxIP::ClassPropertyTable() { return kPropertyTable; }

OXAPropertyHierarchy OXABoxIP::GetPropertySearchHierarchy() const { return ClassSearchHierarchy(); }

const OXAPropertyRow* OXABoxIP::GetPropertyTable() const { return kPropertyTable; }

// For errors of a socket in use. Failed connects go through ResultOfConnectError, which gives the
// same code another meaning: a timeout is IPTimeout here and IPConnectTimedOut there.
OXAResult OXABoxIP::ResultOfSocketError(int error) {
    if (error == 0) return OXAResult_NoError;
    for (const SocketErrorRow& row : kSocketErrors)
        if (row.error == error) return row.result;
    return OXAResult_IPUnknown;
}

OXAResult OXABoxIP::ResultOfConnectError(int error) {
    switch (error) {
        case 0: return OXAResult_NoError;
        case kWsaEnetunreach: return OXAResult_IPConnectUnreachable;
        case kWsaEtimedout: return OXAResult_IPConnectTimedOut;
        case kWsaEconnrefused: return OXAResult_IPConnectRefused;
        default: return OXAResult_IPCantConnect;
    }
}

OXABoxIP::OXABoxIP(OXAConduit* conduit) : OXABox(OXABoxType_IP, conduit) {
    OXA_WHISPER("new OXABoxIP(0x%08lX)", Address(conduit));
}

// Closes the socket without going through Close, so no state change is reported from a box that is
// being destroyed.
OXABoxIP::~OXABoxIP() {
    OXA_WHISPER("delete OXABoxIP");
    std::shared_ptr<Link> link = CurrentLink();
    // Destroyed from its read thread's own report: that thread must not come back to the box.
    if (link) link->boxGone.store(true);
    if (link && link->socket.IsOpen()) {
        // Set before the socket closes: the close wakes the thread from Receive, and it tests this
        // flag next. In the other order it could report a broken conduit.
        link->closing.store(true);
        link->socket.Close();
    }
    delete m_readThread;  // joins it, or lets it end by itself when it is the calling thread
    m_readThread = nullptr;
}

// The caller gets its own reference, so the Link stays valid even if a later Open installs another
// one meanwhile.
std::shared_ptr<OXABoxIP::Link> OXABoxIP::CurrentLink() const {
    std::lock_guard<std::mutex> lock(m_linkLock);
    return m_link;
}

bool OXABoxIP::IsSocketOpen() const {
    std::shared_ptr<Link> link = CurrentLink();
    return link && link->socket.IsOpen();
}

std::uint32_t OXABoxIP::ConduitState() const {
    // Outside a conduit the box behaves as if its conduit were opening.
    OXAConduit* conduit = GetConduit();
    // Opening is the state in which the look-up and the connect go on waiting, so both also work
    // in a box without a conduit.
    return conduit ? conduit->GetState() : OXAObjectState_Opening;
}

// ---- properties

OXAResult OXABoxIP::GetProperty(std::uint32_t id, OxaInt* value) {
    // The remote address, the pending bytes and the socket handle are worked out below; the other
    // IP properties are read by the base class through the property table.
    if (!IsIpProperty(id)) return OXABox::GetProperty(id, value);
    OXAResult result = OXAResult_NoError;
    OxaInt out = 0;
    switch (id) {
        case OXAProperty_IPRemoteAddress: {
            // Zero means not resolved yet. The first read then does the look-up, which may take
            // time and handles the thread's messages meanwhile; a success is stored, so later
            // reads return at once.
            if (m_remoteAddress.load() == 0) {
                char host[OXAPropertyStringSize];
                {
                    std::lock_guard<std::mutex> lock(m_linkLock);
                    // Copied so that the lock is not held during the look-up, which can be long.
                    std::memcpy(host, m_remoteHost, sizeof host);
                }
                std::uint32_t resolved = 0;
                result = LookupHostByName(host, &resolved);
                if (result == OXAResult_NoError) m_remoteAddress.store(resolved);
            }
            out = m_remoteAddress.load();
            break;
        }
        case OXAProperty_IPBytesPending: {
            std::shared_ptr<Link> link = CurrentLink();
            std::uint32_t pending = 0;
            if (!link || !link->socket.IsOpen()) {
                result = OXAResult_ObjectNotOpen;
            } else if (const int error = link->socket.BytesPending(&pending); error != 0) {
                OXA_WARNING("OXABoxIP::GetProperty(): ioctl failed, errno = %d", error);
                result = OXAResult_GeneralError;
            }
            out = pending;
            break;
        }
        case OXAProperty_IPSocket: {
            std::shared_ptr<Link> link = CurrentLink();
            const int handle = link ? link->socket.Handle() : -1;
            if (handle < 0)
                result = OXAResult_PropertyNotGettable;
            else
                out = static_cast<OxaInt>(handle);
            break;
        }
        default: result = OXABox::GetProperty(id, &out); break;
    }
    // Written on failure too, with 0 when nothing was found; a caller that wants only the result
    // may pass null.
    if (value) *value = out;
    OXA_WHISPER("0x%X = OXABoxIP::GetProperty(0x%X, %d)", result, id, static_cast<int>(out));
    return result;
}

OXAResult OXABoxIP::GetProperty(std::uint32_t id, char (&value)[OXAPropertyStringSize]) {
    if (id != OXAProperty_IPRemoteAddress) return OXABox::GetProperty(id, value);
    // The text is an array and cannot be read atomically, so it shares the lock that guards the
    // Link.
    std::lock_guard<std::mutex> lock(m_linkLock);
    OxaCopyPropertyString(value, OXAPropertyStringSize, m_remoteHost);
    return OXAResult_NoError;
}

OXAResult OXABoxIP::SetProperty(std::uint32_t id, OxaInt value) {
    if (!IsIpProperty(id)) return OXABox::SetProperty(id, value);
    OXAResult result = OXAResult_NoError;
    const auto word = static_cast<std::uint32_t>(value);
    // These are refused in any state, since the box produces them itself. The check comes before
    // the one for an open socket, so the answer does not depend on the connection.
    if (id == OXAProperty_IPBytesPending || id == OXAProperty_IPSocket || id == OXAProperty_IPErrorReports) {
        result = OXAResult_PropertyNotSettable;
    } else if (IsSocketOpen()) {
        // The open connection was built from these settings and Close still needs them: it removes
        // the route to the remote address, which must be the address that Open protected.
        result = OXAResult_ObjectBusy;
    } else {
        switch (id) {
            case OXAProperty_IPLocalAddress:
                m_localAddress.store(word);
                // Open later overwrites the local address with the one the socket reports. This
                // flag tells Close that the caller chose an address, which then has to survive.
                m_localAddressGiven.store(1);
                break;
            case OXAProperty_IPRemoteAddress: {
                char text[16];
                OxaFormatIPAddress(word, text);
                {
                    std::lock_guard<std::mutex> lock(m_linkLock);
                    // The number is also written as text because Open resolves the text and
                    // ignores the number.
                    OxaCopyPropertyString(m_remoteHost, OXAPropertyStringSize, text);
                }
                m_remoteAddress.store(word);
                OXA_TRACE("Server set to %s", text);
                break;
            }
            case OXAProperty_IPProtocol:
                // 0 makes a datagram socket, 1 a stream socket; nothing else is accepted.
                if (word > 1)
                    result = OXAResult_InvalidConfiguration;
                else
                    m_protocol.store(word);
                break;
            // Converts on writing, so reading the property back gives the address in network
            // order: 0x01020304 set on a little-endian host reads as 0x04030201.
            case OXAProperty_IPAddressByteOrderConverter: m_byteOrderConverter.store(htonl(word)); break;
            default: result = OXABox::SetProperty(id, value); break;
        }
    }
    OXA_WHISPER("0x%X = OXABoxIP::SetProperty(0x%X, %d)", result, id, static_cast<int>(value));
    return result;
}

OXAResult OXABoxIP::SetProperty(std::uint32_t id, const char* value) {
    if (id != OXAProperty_IPRemoteAddress) return OXABox::SetProperty(id, value);
    OXAResult result = OXAResult_NoError;
    if (!value) {
        result = OXAResult_InvalidObject;
    } else if (IsSocketOpen()) {
        result = OXAResult_ObjectBusy;
    } else {
        char text[OXAPropertyStringSize];
        {
            std::lock_guard<std::mutex> lock(m_linkLock);
            OxaCopyPropertyString(m_remoteHost, OXAPropertyStringSize, value);
            // The stored text is copied out, so the trace line runs without the lock and shows
            // what was really kept.
            std::memcpy(text, m_remoteHost, sizeof text);
        }
        // A new host is resolved anew: an address found for the old one no longer holds.
        m_remoteAddress.store(0);
        OXA_TRACE("Server set to %s", text);
    }
    OXA_WHISPER("0x%X = OXABoxIP::SetProperty(0x%X, 0x%X)", result, id, static_cast<unsigned>(Address(value)));
    return result;
}

// ---- look-up and connect

OXAResult OXABoxIP::LookupHostByName(const char* host, std::uint32_t* address) {
    if (!host || !*host) return OXAResult_IPCantResolveAddress;
    // A dotted address is parsed on the spot and needs no look-up and no message handling.
    if (ParseIpv4(host, address)) return OXAResult_NoError;

    // The look-up reports to this thread's messages, as to a helper window of the thread.
    struct Answer {
        bool done = false;
        int error = 0;
        std::vector<std::uint32_t> addresses;
    };
    // Shared with the callback: if the look-up is abandoned, a late answer still writes to live
    // memory and not to this function's stack.
    auto answer = std::make_shared<Answer>();
    int error = kWsaHostNotFound;
    std::vector<std::uint32_t> addresses;
    HostLookup lookup;
    const bool started = lookup.Start(host, pf::CurrentThreadId(),
                                      [answer](int e, const std::vector<std::uint32_t>& found) {
                                          answer->done = true;
                                          answer->error = e;
                                          answer->addresses = found;
                                      });
    if (started) {
        for (;;) {
            OxaPumpMessages(1);
            if (answer->done) {
                OXA_WHISPER("WM_USER received");
                break;
            }
            // Only states that mean the end stop the look-up. AsyncConnect is stricter and goes on
            // only while opening, but this look-up also serves the property getter, which may be
            // called in other states.
            if (ConduitState() & (OXAObjectState_Broken | OXAObjectState_Closing | OXAObjectState_CloseRequested)) {
                OXA_WHISPER("Conduit closed.  killing lookup");
                break;
            }
            OxaSleep(kPollMs);
        }
        lookup.Cancel();
        OXA_WHISPER("Async request completed - error = 0x%08X", static_cast<unsigned>(answer->error));
        // Not done means the conduit ended the wait, so the default error in the answer says
        // nothing and is not looked at.
        if (!answer->done) return OXAResult_IPCantResolveAddress;
        error = answer->error;
        addresses = answer->addresses;
    } else {
        OXA_TRACE("WSAAsyncGetHostByName() failed");
        OXA_TRACE("Async lookup failed, switching to sync");
        // Blocks until the resolver answers; the conduit state is not checked during this wait.
        error = LookupHostBlocking(host, &addresses);
    }

    if (error != 0) {
        OXA_TRACE("OXABoxIP::LookupHostByName(): gethostbyname() failed, errno = %d", error);
        return OXAResult_IPCantResolveAddress;
    }
    OXA_WHISPER("Host lookup complete, decoding response");
    // A look-up can succeed and still bring no address, and front() must not be called on an empty
    // vector.
    if (addresses.empty()) {
        OXA_TRACE("OXABoxIP::LookupHostByName(): gethostbyname() returned null pointer?!");
        return OXAResult_IPCantResolveAddress;
    }
    char text[16];
    OXA_WHISPER("OXABoxIP::LookupHostByName(): resolved %s to %s", host, OxaFormatIPAddress(addresses.front(), text));
    // The first address is the one used; the others are not tried, not even when the connect
    // fails.
    if (address) *address = addresses.front();
    return OXAResult_NoError;
}

OXAResult OXABoxIP::AsyncConnect(Socket& socket) {
    int error = socket.StartConnect(m_remoteAddress.load(), static_cast<std::uint16_t>(m_remotePort.load()));
    OXAResult result = OXAResult_NoError;
    // The usual start of a non-blocking connect. An error of 0 means it is already complete, as
    // with a datagram socket, which only notes its peer; the wait is then skipped.
    if (error == kWsaEwouldblock) {
        // The connect's end comes as a message to this thread, as to a helper window.
        struct Answer {
            bool done = false;
            int error = 0;
        };
        // Shared for the same reason as in the look-up: the callback may outlast this wait.
        auto answer = std::make_shared<Answer>();
        ConnectWatch watch;
        if (watch.Start(socket, pf::CurrentThreadId(), [answer](int e) {
                answer->done = true;
                answer->error = e;
            })) {
            bool abandoned = false;
            for (;;) {
                OxaPumpMessages(1);
                if (answer->done) {
                    OXA_TRACE("WM_USER received");
                    break;
                }
                // Any state but opening gives up, so a conduit closed during a slow connect does
                // not have to wait for the timeout.
                if (ConduitState() != OXAObjectState_Opening) {
                    OXA_TRACE("Conduit closed.  killing connect");
                    abandoned = true;
                    break;
                }
                OxaSleep(kPollMs);
            }
            watch.Stop();
            // After an abandoned wait the answer still holds its initial 0, which would read as
            // success, so that case gets its own result.
            result = abandoned ? OXAResult_IPCantConnect : ResultOfConnectError(answer->error);
        } else {
            OXA_TRACE("Async connect failed, switching to sync");
            // Without a watch the thread waits in the socket itself and does not see the conduit
            // state until the connect has ended.
            error = socket.WaitForConnect(-1, -1);
            if (error != 0) OXA_TRACE("connect() failed, errno = %d", error);
            result = ResultOfConnectError(error);
        }
    } else if (error != 0) {
        OXA_TRACE("WSAConnect() failed");
        result = ResultOfConnectError(error);
    }
    // The read thread relies on Receive waiting for data. On a non-blocking stream it would get a
    // would-block error at once and report the conduit as broken.
    socket.SetBlocking(true);
    return result;
}

OXAResult OXABoxIP::MakeSocket(Socket& socket) {
    const int kind = m_protocol.load() == 0 ? 0 : 1;
    if (const int error = socket.Create(kind == 0 ? SocketKind::Datagram : SocketKind::Stream); error != 0) {
        OXA_WARNING("OXABoxIP::Open(): socket() failed, errno = %d", error);
        return OXAResult_InvalidConfiguration;
    }
    const std::uint32_t local = m_localAddress.load();
    if (local != 0)
        OXA_WHISPER("Binding socket to local IP address: %d.%d.%d.%d", static_cast<int>(local & 0xFF),
                    static_cast<int>((local >> 8) & 0xFF), static_cast<int>((local >> 16) & 0xFF),
                    static_cast<int>(local >> 24));
    // Also done with address 0 and port 0, which leave the choice to the system; Open asks
    // afterwards what was chosen.
    if (const int error = socket.Bind(local, static_cast<std::uint16_t>(m_localPort.load())); error != 0) {
        OXA_WARNING("OXABoxIP::Open(): bind() failed, errno = %d", error);
        // A socket that could not be bound must not stay open, or IsSocketOpen would go on calling
        // the box busy.
        socket.Close();
        return OXAResult_InvalidConfiguration;
    }
    return OXAResult_NoError;
}

// ---- open and close

OXAResult OXABoxIP::Open() {
    OXA_WHISPER("OXABoxIP::Open()");
    if (IsSocketOpen()) return OXAResult_ObjectBusy;
    SetState(OXAObjectState_Opening, false);
    Notify(0, OXAResult_ProgressIndication, OXAProgress_IPFinding, true);

    char host[OXAPropertyStringSize];
    {
        std::lock_guard<std::mutex> lock(m_linkLock);
        std::memcpy(host, m_remoteHost, sizeof host);
    }
    std::uint32_t remote = 0;
    // Resolved on each open, even if an address is already stored, so a host that has moved is
    // found again.
    OXAResult result = LookupHostByName(host, &remote);
    if (OxaFailed(result)) {
        SetState(OXAObjectState_Closed, false);
        return result;
    }
    m_remoteAddress.store(remote);
    Notify(0, OXAResult_ProgressIndication, OXAProgress_IPStarting, true);

    // Each open gets a new Link. A thread left from an earlier connection keeps the old one, whose
    // closing flag stays set, and cannot touch the new socket.
    auto link = std::make_shared<Link>();
    result = MakeSocket(link->socket);
    if (OxaFailed(result)) {
        SetState(OXAObjectState_Closed, false);
        return result;
    }
    {
        std::lock_guard<std::mutex> lock(m_linkLock);
        // Published before the connect starts: a Close that comes while the connect waits then
        // finds the socket and can close it.
        m_link = link;
    }
    // Reset before the read thread starts, so that the new connection can report its own break and
    // counts only its own error reports.
    m_brokenReported.store(false);
    m_errorReports.store(0);
    m_errorReportBurst.Reset();

    // The first connect counts too, so the property is the total number of attempts: 3 allows two
    // more after the first, while 0 and 1 both allow just one.
    std::uint32_t attempts = 1;
    result = AsyncConnect(link->socket);
    while (OxaFailed(result)) {
        OXA_WHISPER("AsyncConnect failed - 0x%08X", result);
        if (ConduitState() != OXAObjectState_Opening || attempts >= m_connectRetries.load()) break;
        // The pause ends early when the conduit stops opening.
        for (std::uint32_t waited = 0; waited < kRetryWaitMs && ConduitState() == OXAObjectState_Opening;
             waited += kPollMs)
            OxaSleep(kPollMs);
        if (ConduitState() != OXAObjectState_Opening) break;
        // A socket whose connect failed is not connected again: each attempt gets a fresh one.
        const OXAResult made = MakeSocket(link->socket);
        // The loop ends with this result and not with that of the connect before it, so the caller
        // learns why no further attempt was made.
        if (OxaFailed(made)) {
            result = made;
            break;
        }
        ++attempts;
        result = AsyncConnect(link->socket);
    }
    if (OxaFailed(result)) {
        OXA_WARNING("OXABoxIP::Open(): connect() failed, result = 0x%08X", result);
        Close();
        // Close sets the state only if it finds the socket open. After a failed MakeSocket it is
        // not, so the state is set here in any case.
        SetState(OXAObjectState_Closed, false);
        return result;
    }

    if (m_useNagle.load() != 1) {
        OXA_WHISPER("OXABoxIP::Open(): disabling Nagle");
        // Nagle's algorithm belongs to TCP, so a datagram socket is left alone. Any property value
        // other than 1 turns it off.
        if (m_protocol.load() == 1) link->socket.SetNoDelay(true);
    } else {
        OXA_WHISPER("OXABoxIP::Open(): Nagle left on");
    }

    std::uint32_t localAddress = 0;
    std::uint16_t localPort = 0;
    // Replaces a wildcard address and port by the real ones. If the call fails the stored values
    // stay as they were and the open goes on.
    if (const int error = link->socket.GetLocalAddress(&localAddress, &localPort); error != 0) {
        OXA_WARNING("OXABoxIP::Open(): getsockname() failed, errno = %d, continuing without error", error);
    } else {
        m_localAddress.store(localAddress);
        m_localPort.store(localPort);
    }

    if (m_protectRoute.load() == 1) {
        auto table = std::make_unique<OXARouteTable>();
        // Comes after the connect because it needs the local address, which may be known only
        // since the lines above.
        table->ProtectRoute(m_remoteAddress.load(), m_localAddress.load(), 0);
    }

    // OXAResult_Executing is the success value here. From this point the read thread may report
    // data or a break, even before the state becomes open.
    if (OXAThread::CreateThread(&m_readThread, &OXABoxIP::ReadThreadMain, nullptr, this, nullptr) !=
        OXAResult_Executing) {
        OXA_WARNING("OXABoxIP::Open() failed to create the read thread");
        delete m_readThread;
        m_readThread = nullptr;
    }
    Callback(0, OXAResult_ProgressIndication, OXAProgress_IPConnected);

    if (m_protocol.load() == 0) {
        int size = 0;
        if (const int error = link->socket.GetReceiveBufferSize(&size); error != 0)
            OXA_TRACE("OXABoxIP::Open(): getsockopt() failed, error = %d", error);
        else
            OXA_TRACE("OXABoxIP::Open(): default rcv buf size = %d", size);
        // Enlarging the buffer is an attempt only: its outcome does not fail the open, and the
        // size is read back so that the log shows what the system granted.
        link->socket.SetReceiveBufferSize(kUdpReceiveBufferBytes);
        if (const int error = link->socket.GetReceiveBufferSize(&size); error != 0)
            OXA_TRACE("OXABoxIP::Open(): getsockopt() (2) failed, error = %d", error);
        else
            OXA_TRACE("OXABoxIP::Open(): changed rcv buf size to %d", size);
    }

    SetState(OXAObjectState_Open, false);
    return OXAResult_NoError;
}

OXAResult OXABoxIP::Close() {
    OXA_WHISPER("OXABoxIP::Close()");
    OXAResult result = OXAResult_NoError;
    std::shared_ptr<Link> link = CurrentLink();
    if (link && link->socket.IsOpen()) {
        SetState(OXAObjectState_Closing, true);
        // Set before the socket closes, so that the read thread takes the error from Receive as a
        // wish to end and not as a broken link.
        link->closing.store(true);
        if (const int error = link->socket.Close(); error != 0) {
            OXA_WARNING("OXABoxIP::Close(): closesocket() failed, errno = %d", error);
            result = OXAResult_GeneralError;
        }
        if (m_protectRoute.load() == 1) {
            auto table = std::make_unique<OXARouteTable>();
            table->DeleteRoute(m_remoteAddress.load());
        }
        // If the socket could not be closed, the state stays at closing and the caller gets the
        // error.
        if (!OxaFailed(result)) SetState(OXAObjectState_Closed, false);
        if (const std::uint32_t reports = m_errorReports.load(); reports != 0)
            OXA_TRACE("OXABoxIP::Close(): %u ICMP error reports while open, each for a lost datagram",
                      static_cast<unsigned>(reports));
    } else {
        OXA_WHISPER("OXABoxIP::Close(): object not open, continuing without error");
    }
    // The read thread ends now that its socket is closed.
    delete m_readThread;
    // Keeps a second Close, or the destructor after this one, from deleting the thread twice.
    m_readThread = nullptr;
    // Open stored the address the system had picked. Left in place, it would tie the next open to
    // that address even if the host's own address has changed since.
    if (m_localAddressGiven.load() == 0) {
        m_localAddress.store(0);
        m_localPort.store(0);
    }
    return result;
}

// ---- data

OXAResult OXABoxIP::ReadThreadMain(void* object, void*) {
    return static_cast<OXABoxIP*>(object)->EventHandler(0, 0, 0);
}

void OXABoxIP::ReportBroken(OXAResult result) {
    // The read thread and a Write can both notice the failure; the exchange lets only the first
    // through, so the conduit hears of it once per open.
    if (m_brokenReported.exchange(true)) return;
    // The broken bit is added to the present state, which stays readable beside it.
    SetState(GetState() | OXAObjectState_Broken, false);
    Notify(0, OXAResult_ConduitBroken, result, true);
}

void OXABoxIP::NoteErrorReport(const char* where, int error) {
    // A forger may send them by the thousand: the log hears of the first of each burst, and of
    // a stream that never pauses once for each stretch of it. The line names the peer, which
    // tells the reports of one conduit from those of another.
    const OXABurst::Event event = m_errorReportBurst.Count(OXABurst::Now());
    m_errorReports.fetch_add(1);  // once the burst has it: whoever reads the count sees it there
    char peer[16];
    OxaFormatIPAddress(m_remoteAddress.load(), peer);
    const auto port = static_cast<unsigned>(m_remotePort.load());
    // Three outcomes: a stream that goes on gets one summary line and returns; otherwise the size
    // of a finished burst is logged first, then the first report of the new one; a report inside a
    // burst is only counted.
    if (event.goesOn) {
        OXA_WARNING("%s - %u ICMP error reports in the %u s before this one, each for a lost datagram; this one for a "
                    "datagram to %s:%u, errno = %d",
                    where, static_cast<unsigned>(event.ended), static_cast<unsigned>(event.lastedMs / 1000), peer, port,
                    error);
        return;
    }
    if (event.ended != 0)
        OXA_TRACE("%s - the burst of ICMP error reports before this one held %u, each for a lost datagram", where,
                  static_cast<unsigned>(event.ended));
    if (event.first)
        OXA_WARNING("%s - ICMP error report for an earlier datagram to %s:%u, errno = %d: that datagram is lost, the "
                    "conduit goes on",
                    where, peer, port, error);
}

OXAResult OXABoxIP::EventHandler(OxaInt, OxaInt, OxaInt) {
    OXA_WHISPER("OXABoxIP::EventHandler() started");
    // The box outlives this copy as long as the thread is not asked to leave it.
    const std::shared_ptr<Link> link = CurrentLink();
    if (!link) return OXAResult_NoError;
    // Asked once, since the kind does not change for this thread: a stream's end and a datagram's
    // error are treated differently below.
    const bool stream = link->socket.Kind() == SocketKind::Stream;
    for (;;) {
        std::size_t received = 0;
        const int error = link->socket.Receive(m_receiveBuffer, sizeof m_receiveBuffer, &received);
        // Tested before the outcome is used, because after a close both the error and the data
        // have lost their meaning.
        if (link->closing.load() || error == kWsaEintr) break;
        if (error == 0 && received > 0) {
            OXA_WHISPER("OXABoxIP::EventHandler() received %d bytes", static_cast<int>(received));
            m_pending.Set(m_receiveBuffer, static_cast<std::uint32_t>(received));
            // The layer above has to fetch the packet inside this call: afterwards the pending
            // entry is cleared and the next Receive overwrites the buffer.
            Notify(0, OXAResult_IncomingDataAvailable, static_cast<OxaInt>(received), true);
            // The report may have deleted the box. Only the local Link may be touched then, so
            // this test has to come before the next use of a member.
            if (link->boxGone.load()) return OXAResult_NoError;  // deleted from that report
            m_pending.Clear();
            continue;
        }
        if (error == kWsaEmsgsize && received > 0) {
            // Anyone who reaches the port can send a datagram too large: it alone is lost.
            OXA_TRACE("OXABoxIP::EventHandler() - incoming packet too large....dropped");
            continue;
        }
        // With the break property set, an error report falls through and breaks the conduit like
        // any other error. A too-large message is the exception and only counts, whatever the
        // property says.
        if (!stream && IsDatagramErrorReport(error) &&
            (m_breakOnErrorReport.load() == 0 || error == kWsaEmsgsize)) {
            // What came back for an earlier datagram: no datagram waiting here is lost by it.
            NoteErrorReport("OXABoxIP::EventHandler()", error);
            continue;
        }
        if (error == 0 && !stream) continue;  // an empty datagram carries nothing to hand up
        // The peer closed the stream or the link failed: the conduit learns it once, also when
        // it is still opening (the box would stay open and deaf otherwise), but not while it
        // goes away.
        const std::uint32_t state = ConduitState();
        const bool goingAway = (state & (OXAObjectState_Closing | OXAObjectState_CloseRequested)) ||
                               state == OXAObjectState_Closed;
        // On a stream, no error and no bytes means that the peer closed in an orderly way, which
        // is passed on as IPShutdown; other errors are translated.
        if (!goingAway) ReportBroken(error == 0 ? OXAResult_IPShutdown : ResultOfSocketError(error));
        break;
    }
    OXA_WHISPER("OXABoxIP::EventHandler() finished");
    return OXAResult_NoError;
}

OXAResult OXABoxIP::Read(void* buffer, std::uint32_t& length) {
    if (!IsSocketOpen()) {
        OXA_WARNING("OXABoxIP::Read(): object not open");
        return OXAResult_ObjectNotOpen;
    }
    const void* data = nullptr;
    std::uint32_t size = 0;
    // Nothing pending is an ordinary answer, with the length set to 0.
    if (!m_pending.Get(&data, &size)) {
        length = 0;
        return OXAResult_NoObjectsAvailable;
    }
    // The packet stays pending, so the caller can try again with a larger buffer during the same
    // notification. With 1400 bytes waiting and room for 1000, the call fails and sets the length
    // to 1400.
    if (!buffer || size > length) {
        OXA_WARNING("OXABoxIP::Read(0x%lX, %d): insufficient buffer to copy %d byte packet", Address(buffer),
                    static_cast<int>(length), static_cast<int>(size));
        length = size;
        return OXAResult_OutOfMemory;
    }
    std::memcpy(buffer, data, size);
    length = size;
    m_pending.Clear();
    return OXAResult_NoError;
}

// Hands out the packet without copying it. The pointer is good only until the read thread receives
// again, so the data must be used or copied during the notification.
OXAResult OXABoxIP::ReadPtr(void*& data, std::uint32_t& length) {
    if (!IsSocketOpen()) {
        OXA_WARNING("OXABoxIP::ReadPtr(): object not open");
        m_pending.Clear();
        return OXAResult_ObjectNotOpen;
    }
    const void* pending = nullptr;
    std::uint32_t size = 0;
    const bool has = m_pending.Get(&pending, &size);
    // Cleared in every case, so unlike Read this call uses the packet up at once and a second one
    // finds nothing.
    m_pending.Clear();
    if (!has) return OXAResult_NoObjectsAvailable;
    data = const_cast<void*>(pending);  // the box's own receive buffer
    length = size;
    return OXAResult_NoError;
}

OXAResult OXABoxIP::Write(const void* buffer, std::uint32_t length) {
    OXA_WHISPER("OXABoxIP::Write()");
    std::shared_ptr<Link> link = CurrentLink();
    if (!link || !link->socket.IsOpen()) {
        OXA_WARNING("OXABoxIP::Write(): object not open");
        return OXAResult_ObjectNotOpen;
    }
    OXAResult result = OXAResult_NoError;
    std::size_t sent = 0;
    // On a connected datagram socket, an error here may belong to an earlier datagram and say
    // nothing about this one; the branch below sorts that out.
    int error = link->socket.Send(buffer, length, &sent);
    if (error != 0 && link->socket.Kind() == SocketKind::Datagram && m_breakOnErrorReport.load() == 0 &&
        IsDatagramErrorReport(error)) {
        // The report of an earlier datagram took this send's turn: it goes now.
        NoteErrorReport("OXABoxIP::Write()", error);
        // Tried once more and no further, so a peer that keeps sending error reports cannot hold
        // the caller in a loop.
        error = link->socket.Send(buffer, length, &sent);
        if (error != 0 && IsDatagramErrorReport(error)) {
            // Reported again (no route, say): this datagram is lost, the conduit is not.
            NoteErrorReport("OXABoxIP::Write()", error);
            // Returns without ReportBroken: the caller learns that this datagram failed while the
            // conduit stays usable.
            return ResultOfSocketError(error);
        }
    }
    if (error != 0) {
        OXA_WARNING("OXABoxIP::Write(): send() failed, errno = %d", error);
        result = ResultOfSocketError(error);
        // While the conduit is still opening or already closing, the caller only gets the error; a
        // break is reported for an open conduit alone.
        if (ConduitState() == OXAObjectState_Open) ReportBroken(result);
    } else {
        if (sent != length)
            OXA_WARNING("OXABoxIP::Write(): written = %d, size = %d", static_cast<int>(sent), static_cast<int>(length));
        OXAConduit* conduit = GetConduit();
        // With the sniffer on, the data also goes on to the next box after it was sent, and the
        // result of that call becomes the result of this write.
        if (conduit && conduit->IsSnifferEnabled() == 1) result = conduit->WriteNext(this, buffer, length);
    }
    if (OxaFailed(result)) OXA_DIAG_RESULT(result, "OXABoxIP::Write(0x%8lX, %d)", Address(buffer), static_cast<int>(length));
    return result;
}
