// The PPPoE packet driver's privileged helper. Started as a service (see
// platform/services/service_manager.h), it answers the driver's control codes on the device
// endpoint "QEVPKTDE" of its network namespace and hands raw ports over to its clients, who
// then send and receive frames themselves.
//
// It needs CAP_NET_RAW and nothing else: root, or `setcap cap_net_raw+ep qevpktde`. It serves
// only its own user (and root), opens ports only on Ethernet interfaces of its namespace, and
// never in the machine's own namespace while the test guard is armed.
#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "adapters.h"
#include "platform/packet/netns_guard.h"
#include "platform/packet/packet_driver.h"
#include "platform/packet/packet_wire.h"
#include "platform/services/local_endpoint.h"
#include "platform/services/service_host.h"
#include "ports.h"

namespace {

using namespace pf::packetwire;

constexpr std::size_t kMaxClients = 64;
constexpr int kIdleExitMs = 60000;  // a helper nobody uses goes away on its own
constexpr int kStopGraceMs = 1000;  // after a stop: how long it stays for a user who comes back
constexpr char kDeviceName[] = "QEVPKTDE";

struct Client {
    int fd = -1;
    bool opened = false;
    int port = -1;  // our copy of the raw port of an adapter instance
    int ifindex = 0;
    std::string ifname;
};

long long NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void CloseClient(Client& c) {
    if (c.port >= 0) close(c.port);
    if (c.fd >= 0) close(c.fd);
    c = Client{};
}

int HandleOpen(Client& c, const unsigned char* data, ssize_t length, int* portToPass) {
    *portToPass = -1;
    if (length != static_cast<ssize_t>(sizeof(OpenRequest))) return EPROTO;
    OpenRequest request;
    std::memcpy(&request, data, sizeof request);
    if (request.magic != kOpenMagic || request.version != kVersion) return EPROTO;
    if (std::memchr(request.adapter, 0, sizeof request.adapter) == nullptr) return EINVAL;
    if (request.adapter[0] == 0) {
        c.opened = true;  // the control device
        return 0;
    }
    if (pf::RawPortsRefusedHere()) return EPERM;
    qevpktde::Adapter adapter;
    if (!qevpktde::FindAdapter(request.adapter, &adapter)) return ENODEV;
    const int port = qevpktde::OpenPort(adapter.index);
    if (port < 0) return errno;
    c.opened = true;
    c.port = port;
    c.ifindex = adapter.index;
    c.ifname = adapter.name;
    *portToPass = port;
    return 0;
}

// Answers an OID request (adapter id, OID, length, data) on an adapter instance.
int HandleOid(Client& c, bool set, const unsigned char* in, std::uint32_t inLength,
              unsigned char* out, std::uint32_t outCapacity, std::uint32_t* returned) {
    if (c.port < 0) return EBADF;
    if (inLength < 12 || outCapacity < inLength) return EINVAL;
    std::uint32_t oid, length;
    std::memcpy(&oid, in + 4, 4);
    std::memcpy(&length, in + 8, 4);
    if (length > inLength - 12) return EINVAL;
    std::memcpy(out, in, inLength);
    *returned = inLength;
    if (!set && oid == pf::kOidCurrentAddress) {
        if (length < 6) return EINVAL;
        qevpktde::Adapter a;
        if (!qevpktde::FindAdapter(c.ifname.c_str(), &a)) return ENODEV;
        std::memcpy(out + 12, a.mac, 6);
        const std::uint32_t written = 6;
        std::memcpy(out + 8, &written, 4);
        return 0;
    }
    if (!set && oid == pf::kOidMediaConnectStatus) {
        if (length < 4) return EINVAL;
        qevpktde::Adapter a;
        if (!qevpktde::FindAdapter(c.ifname.c_str(), &a)) return ENODEV;
        const std::uint32_t state = a.lowerUp ? 0 : 1;  // 0 connected, 1 disconnected
        std::memcpy(out + 12, &state, 4);
        const std::uint32_t written = 4;
        std::memcpy(out + 8, &written, 4);
        return 0;
    }
    if (set && oid == pf::kOidCurrentPacketFilter) {
        if (length < 4) return EINVAL;
        std::uint32_t filter;
        std::memcpy(&filter, in + 12, 4);
        return qevpktde::SetPortFilter(filter);
    }
    return EOPNOTSUPP;
}

void HandleRequest(Client& c) {
    unsigned char in[sizeof(OpenRequest) + sizeof(IoRequest) + kMaxIoData];
    const ssize_t n = pf::ReceiveMessage(c.fd, in, sizeof in, 0);
    if (n <= 0) {
        CloseClient(c);
        return;
    }
    if (!c.opened) {
        int port = -1;
        const OpenReply reply{HandleOpen(c, in, n, &port), 0};
        if (!pf::SendMessage(c.fd, &reply, sizeof reply, reply.status == 0 ? port : -1) ||
            reply.status != 0)
            CloseClient(c);
        return;
    }
    if (n < static_cast<ssize_t>(sizeof(IoRequest))) {
        CloseClient(c);
        return;
    }
    IoRequest request;
    std::memcpy(&request, in, sizeof request);
    const std::size_t carried = static_cast<std::size_t>(n) - sizeof request;
    if (request.inLength != carried || request.inLength > kMaxIoData || request.outCapacity > kMaxIoData) {
        CloseClient(c);
        return;
    }
    const unsigned char* data = in + sizeof request;
    unsigned char reply[sizeof(IoReply) + kMaxIoData];
    unsigned char* out = reply + sizeof(IoReply);
    std::uint32_t returned = 0;
    int status = 0;
    switch (request.code) {
    case pf::kPacketGetAdapterList: {
        std::vector<qevpktde::Adapter> adapters;
        if (c.port >= 0 || request.outCapacity < pf::kAdapterListSize) {
            status = EINVAL;
        } else if (!qevpktde::ListAdapters(&adapters)) {
            status = EIO;
        } else {
            qevpktde::BuildAdapterList(adapters, out, pf::kAdapterListSize);
            returned = pf::kAdapterListSize;
        }
        break;
    }
    case pf::kPacketSetExportName:
        // The adapters are the interfaces of the namespace; names of bindings are taken as given.
        if (request.outCapacity < request.inLength) {
            status = EINVAL;
        } else {
            std::memcpy(out, data, request.inLength);
            returned = request.inLength;
        }
        break;
    case pf::kPacketQueryOid:
    case pf::kPacketSetOid:
        status = HandleOid(c, request.code == pf::kPacketSetOid, data, request.inLength, out,
                           request.outCapacity, &returned);
        break;
    default:
        status = EOPNOTSUPP;
        break;
    }
    if (status != 0) returned = 0;
    const IoReply header{status, returned};
    std::memcpy(reply, &header, sizeof header);
    if (!pf::SendMessage(c.fd, reply, sizeof header + returned)) CloseClient(c);
}

}  // namespace

int main(int argc, char** argv) {
    pf::ServiceHost host;
    if (!host.Parse(argc, argv)) {
        std::fprintf(stderr, "%s: started by the service manager only\n", argc > 0 ? argv[0] : kDeviceName);
        return 2;
    }
    host.Detach();
    int error = 0;
    if (!qevpktde::CanOpenRawPorts(&error)) {
        host.ReportFailed(error);
        return 1;
    }
    if (int rc = host.BindControl(); rc != 0) {
        host.ReportFailed(rc);
        return 1;
    }
    const int device = pf::ListenOnEndpoint(pf::ServiceDeviceEndpoint(host.Scope(), kDeviceName), 16);
    if (device < 0) {
        host.ReportFailed(errno);
        return 1;
    }
    host.ReportRunning();

    std::vector<Client> clients(kMaxClients);
    // A stop ends the helper once nobody has used it for a moment; a new user in that time
    // keeps it (and stops it in turn when done). Users that crash count as gone.
    bool stopping = false;
    long long idleSince = NowMs();
    for (;;) {
        std::vector<pollfd> fds;
        fds.push_back({host.ControlFd(), POLLIN, 0});
        fds.push_back({device, POLLIN, 0});
        std::vector<std::size_t> owner;
        for (std::size_t i = 0; i < clients.size(); ++i) {
            if (clients[i].fd < 0) continue;
            fds.push_back({clients[i].fd, POLLIN, 0});
            owner.push_back(i);
        }
        const long long now = NowMs();
        if (!owner.empty()) {
            idleSince = now;
        } else if ((stopping && now - idleSince >= kStopGraceMs) || now - idleSince >= kIdleExitMs) {
            return 0;
        }
        const int rc = poll(fds.data(), fds.size(), stopping ? 100 : 1000);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        if (fds[0].revents & POLLIN) {
            const bool wasStopping = stopping;
            host.HandleControl(&stopping);
            if (stopping && !wasStopping && owner.empty()) idleSince = NowMs();
        }
        if (fds[1].revents & POLLIN) {
            const int fd = pf::AcceptFromEndpoint(device);
            if (fd >= 0) {
                bool placed = false;
                for (Client& c : clients) {
                    if (c.fd < 0) {
                        c.fd = fd;
                        placed = true;
                        break;
                    }
                }
                if (placed)
                    stopping = false;
                else
                    close(fd);
            }
        }
        for (std::size_t k = 2; k < fds.size(); ++k) {
            if (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) {
                Client& c = clients[owner[k - 2]];
                if (c.fd >= 0) HandleRequest(c);
            }
        }
    }
}
