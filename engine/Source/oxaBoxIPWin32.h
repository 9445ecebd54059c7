#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "oxaBox.h"
#include "oxaBurst.h"
#include "oxaPendingData.h"
#include "oxaTypes.h"

class OXAConduit;
class OXAThread;

namespace pf::sockets {
class Socket;
}

// The socket box: the bottom box of a conduit that talks UDP or TCP to one remote host and
// port. Its open resolves the remote host and connects while the opening thread keeps its
// messages flowing, then a read thread of its own hands every datagram or stream chunk upward
// as incoming data, which the box above (or the conduit) reads during that notification.
//
// On UDP, the system reports an ICMP error message that came back for an earlier datagram (the
// peer's port, host or network unreachable, and the like) as the error of the next receive or
// send. Anyone who can send to this host can send such a message, so by itself it is one lost
// datagram: the box logs it once per burst, counts it (IPErrorReports) and goes on receiving
// and sending; a send that such a report failed is made again at once. Only a real failure of
// the socket breaks the conduit. A client that asks one server after another and wants to learn
// at once that nobody listens sets IPBreakOnErrorReport: every such report then breaks it.
class OXABoxIP : public OXABox {
public:
    static constexpr std::uint32_t kReceiveBufferSize = 1600;
    static constexpr int kUdpReceiveBufferBytes = 61440;
    explicit OXABoxIP(OXAConduit* conduit);
    ~OXABoxIP() override;

    using OXABox::GetProperty;
    using OXABox::SetProperty;
    OXAResult GetProperty(std::uint32_t id, OxaInt* value) override;
    OXAResult GetProperty(std::uint32_t id, char (&value)[OXAPropertyStringSize]) override;
    OXAResult SetProperty(std::uint32_t id, const char* value) override;
    OXAResult SetProperty(std::uint32_t id, OxaInt value) override;
    OXAPropertyHierarchy GetPropertySearchHierarchy() const override;
    const OXAPropertyRow* GetPropertyTable() const override;
    OXAResult Close() override;
    OXAResult Open() override;
    OXAResult Read(void* buffer, std::uint32_t& length) override;
    OXAResult ReadPtr(void*& data, std::uint32_t& length) override;
    OXAResult Write(const void* buffer, std::uint32_t length) override;
    // The read thread's body.
    OXAResult EventHandler(OxaInt first, OxaInt second, OxaInt third) override;

    // Resolves a host name or dotted address into an address (network byte order).
    OXAResult LookupHostByName(const char* host, std::uint32_t* address);

    // The result of a Windows Sockets error number, and of one that ended a connect.
    static OXAResult ResultOfSocketError(int error);
    static OXAResult ResultOfConnectError(int error);

    static OXAPropertyHierarchy ClassSearchHierarchy();
    static const OXAPropertyRow* ClassPropertyTable();

private:
    // What one open shares with its read thread: the socket and whether the box is still
    // there. A new open makes a new one, so a read thread of an earlier open never touches the
    // socket of a later one.
    struct Link;

    OXAResult AsyncConnect(pf::sockets::Socket& socket);
    // Creates the socket of an open and binds it.
    OXAResult MakeSocket(pf::sockets::Socket& socket);
    std::shared_ptr<Link> CurrentLink() const;
    bool IsSocketOpen() const;
    std::uint32_t ConduitState() const;
    // Marks the box and conduit Broken and tells the boxes above and the user, once per open.
    void ReportBroken(OXAResult result);
    // Counts an ICMP error report that the conduit goes on after; the first of a burst is
    // logged, by the function that met it, with the number of the burst before it.
    void NoteErrorReport(const char* where, int error);
    static OXAResult ReadThreadMain(void* object, void* argument);

    static const OXAPropertyRow kPropertyTable[];

    OXAThread* m_readThread = nullptr;
    std::atomic<std::uint32_t> m_byteOrderConverter{0};
    std::atomic<std::uint32_t> m_localAddress{0};
    std::atomic<std::uint32_t> m_localAddressGiven{0};
    std::atomic<std::uint32_t> m_localPort{0};
    std::atomic<std::uint32_t> m_protocol{1};
    std::atomic<std::uint32_t> m_remoteAddress{0};
    OXAPropertyString m_remoteHost = {};
    std::atomic<std::uint32_t> m_remotePort{0};
    std::atomic<std::uint32_t> m_useNagle{0};
    std::atomic<std::uint32_t> m_connectRetries{5};
    std::atomic<std::uint32_t> m_protectRoute{0};
    std::atomic<std::uint32_t> m_breakOnErrorReport{0};
    std::atomic<std::uint32_t> m_errorReports{0};  // since the last open
    OXABurst m_errorReportBurst;  // since the last open
    std::uint8_t m_receiveBuffer[kReceiveBufferSize] = {};
    OXAPendingData m_pending;

    mutable std::mutex m_linkLock;  // guards m_link and m_remoteHost
    std::shared_ptr<Link> m_link;
    std::atomic<bool> m_brokenReported{false};
};
