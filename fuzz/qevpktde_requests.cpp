// What a client may send the packet driver's privileged helper: a connection's messages (the
// open of the control device or an adapter, then control codes) as the helper answers them,
// and frames written into an adapter's data channel, checked against the send rule.
//
// Input: a byte of settings (low bits: the backend's failures; high four bits: how many of the
// messages are requests), then messages, each a 16-bit little-endian length and its bytes. The
// messages after the requests are frames (the last one may be cut by the end of the input).
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/packet/helper_protocol.h"
#include "platform/packet/packet_driver.h"
#include "platform/packet/packet_wire.h"

namespace {

namespace ph = pf::packethelper;
namespace wire = pf::packetwire;

const std::uint8_t kMac[6] = {0x02, 0x10, 0x20, 0x30, 0x40, 0x50};

// Adapters as odd as the kernel allows: long names, an alias of invalid UTF-8, many of them.
class FakeBackend final : public ph::Backend {
public:
    explicit FakeBackend(std::uint8_t settings) : m_settings(settings) {
        for (int i = 0; i < 12; ++i) {
            ph::Adapter a;
            a.index = i + 2;
            a.name = "eth" + std::to_string(i);
            a.description = i == 3 ? std::string("\xC3\x28\xF0\x9F\x98\x80 alias \xFF", 14)
                                   : std::string(static_cast<std::size_t>(40 + 20 * i), 'd');
            std::memcpy(a.mac, kMac, 6);
            a.mac[5] = static_cast<std::uint8_t>(i);
            a.lowerUp = (i & 1) != 0;
            m_adapters.push_back(a);
        }
    }
    bool RawPortsRefused() override { return (m_settings & 1) != 0; }
    bool ListAdapters(std::vector<ph::Adapter>* adapters) override {
        if (m_settings & 2) return false;
        *adapters = m_adapters;
        return true;
    }
    bool FindAdapter(const char* name, ph::Adapter* adapter) override {
        for (const ph::Adapter& a : m_adapters)
            if (a.name == name) {
                *adapter = a;
                return true;
            }
        return false;
    }
    int Attach(ph::Client& client, const ph::Adapter&, int* channel) override {
        if (m_settings & 4) return EMFILE;
        *channel = eventfd(0, EFD_CLOEXEC);
        if (*channel < 0) return errno;
        client.instance = this;
        return 0;
    }
    ph::InstanceCounters Counters(ph::Client& client, bool reset) override {
        if (client.instance != this) __builtin_trap();  // only an attached instance is asked
        if (reset) m_counters = {};
        m_counters.received += 3;
        return m_counters;
    }

private:
    std::uint8_t m_settings;
    std::vector<ph::Adapter> m_adapters;
    ph::InstanceCounters m_counters;
};

void CheckReply(const ph::Client& before, const ph::Reply& reply, std::size_t requestLength,
                const unsigned char* request) {
    if (reply.length > sizeof reply.bytes) __builtin_trap();
    if (!before.opened) {
        // Every open is answered with an open reply; a refused one ends the connection.
        if (reply.length != sizeof(wire::OpenReply) || !reply.send) __builtin_trap();
        wire::OpenReply answer;
        std::memcpy(&answer, reply.bytes, sizeof answer);
        if ((answer.status != 0) != reply.close) __builtin_trap();
        if (reply.fd >= 0 && answer.status != 0) __builtin_trap();
        return;
    }
    if (!reply.send) return;
    if (reply.length < sizeof(wire::IoReply) || reply.fd >= 0) __builtin_trap();
    wire::IoReply answer;
    std::memcpy(&answer, reply.bytes, sizeof answer);
    wire::IoRequest asked;
    if (requestLength < sizeof asked) __builtin_trap();  // such a request gets no answer
    std::memcpy(&asked, request, sizeof asked);
    // Never more than the client has room for, and nothing with a failure.
    if (answer.returned != reply.length - sizeof answer || answer.returned > asked.outCapacity) __builtin_trap();
    if (answer.status != 0 && answer.returned != 0) __builtin_trap();
}

void CheckFrame(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> frame(data, data + size);  // its own buffer: reads past it are caught
    const wire::FrameVerdict verdict = wire::CheckOutgoingFrame(frame.data(), frame.size(), kMac);
    if (verdict != wire::FrameVerdict::Send) {
        if (wire::FrameVerdictError(verdict) == 0) __builtin_trap();
        return;
    }
    // What is sent: a host's PPPoE frame from our address, whole.
    if (size < 20 || size > wire::kMaxFrame || std::memcmp(frame.data() + 6, kMac, 6) != 0) __builtin_trap();
    const unsigned type = static_cast<unsigned>(frame[12] << 8 | frame[13]);
    if ((type != wire::kEtherTypeDiscovery && type != wire::kEtherTypeSession) || frame[14] != 0x11) __builtin_trap();
    if (20u + static_cast<std::size_t>(frame[18] << 8 | frame[19]) > size) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    FakeBackend backend(data[0]);
    ph::Client client;
    std::size_t at = 1;
    bool open = true;
    unsigned requests = data[0] >> 4;
    while (at + 2 <= size) {
        const std::size_t length = static_cast<std::size_t>(data[at] | data[at + 1] << 8);
        at += 2;
        const std::size_t n = length <= size - at ? length : size - at;
        if (requests > 0 && n == length) {
            --requests;
            if (!open) {
                at += n;
                continue;  // the connection has ended
            }
            // A message in a buffer of its own, as the helper receives it.
            std::vector<unsigned char> message(data + at, data + at + n);
            const ph::Client before = client;
            ph::Reply reply;
            ph::HandleRequest(backend, client, message.data(), message.size(), &reply);
            CheckReply(before, reply, message.size(), message.data());
            if (reply.fd >= 0) close(reply.fd);
            if (reply.close) open = false;
        } else {
            CheckFrame(data + at, n);
        }
        at += n;
    }
    return 0;
}
