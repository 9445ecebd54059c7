#include "platform/packet/helper_protocol.h"

#include <cerrno>
#include <cstring>

#include "platform/packet/packet_driver.h"

namespace pf::packethelper {
namespace {

using namespace pf::packetwire;

void OpenAnswer(Reply* reply, int status, const Adapter* adapter) {
    OpenReply answer{};
    answer.status = status;
    if (status == 0 && adapter) {
        answer.maxFrame = static_cast<std::uint32_t>(kMaxFrame);
        std::memcpy(answer.mac, adapter->mac, sizeof answer.mac);
    }
    std::memcpy(reply->bytes, &answer, sizeof answer);
    reply->length = sizeof answer;
    reply->close = status != 0;
}

void HandleOpen(Backend& backend, Client& client, const unsigned char* data, std::size_t length, Reply* reply) {
    if (length != sizeof(OpenRequest)) return OpenAnswer(reply, EPROTO, nullptr);
    OpenRequest request;
    std::memcpy(&request, data, sizeof request);
    if (request.magic != kOpenMagic || request.version != kVersion) return OpenAnswer(reply, EPROTO, nullptr);
    if (std::memchr(request.adapter, 0, sizeof request.adapter) == nullptr) return OpenAnswer(reply, EINVAL, nullptr);
    if (request.adapter[0] == 0) {
        client.opened = true;  // the control device
        return OpenAnswer(reply, 0, nullptr);
    }
    if (backend.RawPortsRefused()) return OpenAnswer(reply, EPERM, nullptr);
    Adapter adapter;
    if (!backend.FindAdapter(request.adapter, &adapter)) return OpenAnswer(reply, ENODEV, nullptr);
    int channel = -1;
    if (const int rc = backend.Attach(client, adapter, &channel); rc != 0 || channel < 0)
        return OpenAnswer(reply, rc != 0 ? rc : EIO, nullptr);
    client.opened = true;
    client.adapterOpened = true;
    client.adapter = adapter;
    reply->fd = channel;
    OpenAnswer(reply, 0, &adapter);
}

// An OID request (adapter id, OID, length, data) on an adapter instance.
int HandleOid(Backend& backend, Client& client, bool set, const unsigned char* in, std::uint32_t inLength,
              unsigned char* out, std::uint32_t outCapacity, std::uint32_t* returned) {
    if (!client.adapterOpened) return EBADF;
    if (inLength < 12 || outCapacity < inLength) return EINVAL;
    std::uint32_t oid, length;
    std::memcpy(&oid, in + 4, 4);
    std::memcpy(&length, in + 8, 4);
    if (length > inLength - 12) return EINVAL;
    std::memcpy(out, in, inLength);
    *returned = inLength;
    if (!set && (oid == kOidCurrentAddress || oid == kOidMediaConnectStatus)) {
        const std::uint32_t need = oid == kOidCurrentAddress ? 6 : 4;
        if (length < need) return EINVAL;
        Adapter now;
        if (!backend.FindAdapter(client.adapter.name.c_str(), &now) || now.index != client.adapter.index)
            return ENODEV;
        if (oid == kOidCurrentAddress) {
            std::memcpy(out + 12, now.mac, 6);
        } else {
            const std::uint32_t state = now.lowerUp ? 0 : 1;  // 0 connected, 1 disconnected
            std::memcpy(out + 12, &state, 4);
        }
        std::memcpy(out + 8, &need, 4);
        return 0;
    }
    if (set && oid == kOidCurrentPacketFilter) {
        if (length < 4) return EINVAL;
        std::uint32_t filter;
        std::memcpy(&filter, in + 12, 4);
        // The filter is fixed at directed PPPoE frames: nobody gets to see other hosts' traffic.
        return filter == kFilterDirected ? 0 : EOPNOTSUPP;
    }
    return EOPNOTSUPP;
}

int HandleStats(Backend& backend, Client& client, bool reset, const unsigned char* in, std::uint32_t inLength,
                unsigned char* out, std::uint32_t outCapacity, std::uint32_t* returned) {
    if (!client.adapterOpened) return EBADF;
    if (outCapacity < kStatsBufferSize) return EINVAL;
    std::memset(out, 0, kStatsBufferSize);
    if (inLength) std::memcpy(out, in, inLength < kStatsBufferSize ? inLength : kStatsBufferSize);
    const InstanceCounters c = backend.Counters(client, reset);
    const std::uint32_t counters[4] = {c.received, c.sent, c.dropped, c.failed};
    std::memcpy(out + 4, counters, sizeof counters);
    *returned = kStatsBufferSize;
    return 0;
}

}  // namespace

void HandleRequest(Backend& backend, Client& client, const unsigned char* data, std::size_t length, Reply* reply) {
    reply->length = 0;
    reply->fd = -1;
    reply->close = false;
    reply->send = true;
    if (!data) length = 0;
    if (!client.opened) return HandleOpen(backend, client, data, length, reply);

    IoRequest request{};
    if (length < sizeof request) {
        reply->send = false;
        reply->close = true;
        return;
    }
    std::memcpy(&request, data, sizeof request);
    const std::size_t carried = length - sizeof request;
    if (request.inLength != carried || request.inLength > kMaxIoData || request.outCapacity > kMaxIoData) {
        reply->send = false;
        reply->close = true;
        return;
    }
    const unsigned char* in = data + sizeof request;
    unsigned char* out = reply->bytes + sizeof(IoReply);
    std::uint32_t returned = 0;
    int status = 0;
    switch (request.code) {
        case kPacketGetAdapterList: {
            std::vector<Adapter> adapters;
            if (client.adapterOpened || request.outCapacity < kAdapterListSize) {
                status = EINVAL;
            } else if (!backend.ListAdapters(&adapters)) {
                status = EIO;
            } else {
                BuildAdapterList(adapters, out, kAdapterListSize);
                returned = kAdapterListSize;
            }
            break;
        }
        case kPacketSetExportName:
            // The adapters are the interfaces of the namespace; names of bindings are taken as given.
            if (client.adapterOpened || request.outCapacity < request.inLength) {
                status = EINVAL;
            } else {
                if (request.inLength) std::memcpy(out, in, request.inLength);
                returned = request.inLength;
            }
            break;
        case kPacketQueryOid:
        case kPacketSetOid:
            status = HandleOid(backend, client, request.code == kPacketSetOid, in, request.inLength, out,
                               request.outCapacity, &returned);
            break;
        case kPacketGetStats:
        case kPacketResetStats:
            status = HandleStats(backend, client, request.code == kPacketResetStats, in, request.inLength, out,
                                 request.outCapacity, &returned);
            break;
        default:
            status = EOPNOTSUPP;
            break;
    }
    if (status != 0) returned = 0;
    const IoReply header{status, returned};
    std::memcpy(reply->bytes, &header, sizeof header);
    reply->length = sizeof header + returned;
}

std::u16string Utf8ToUtf16(const std::string& text, std::size_t maxUnits) {
    std::u16string out;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        char32_t cp = 0xFFFD;
        std::size_t used = 1;
        const unsigned char c = s[i];
        if (c < 0x80) {
            cp = c;
        } else {
            std::size_t extra = 0;
            char32_t min = 0;
            if ((c & 0xE0) == 0xC0) {
                extra = 1, cp = c & 0x1F, min = 0x80;
            } else if ((c & 0xF0) == 0xE0) {
                extra = 2, cp = c & 0x0F, min = 0x800;
            } else if ((c & 0xF8) == 0xF0) {
                extra = 3, cp = c & 0x07, min = 0x10000;
            }
            bool ok = extra > 0;
            for (std::size_t k = 1; ok && k <= extra; ++k) {
                if (i + k >= n || (s[i + k] & 0xC0) != 0x80) {
                    ok = false;
                    break;
                }
                cp = (cp << 6) | (s[i + k] & 0x3F);
            }
            if (ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
                used = extra + 1;
            } else {
                cp = 0xFFFD;
            }
        }
        if (cp >= 0x10000) {
            if (out.size() + 2 > maxUnits) break;
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            if (out.size() + 1 > maxUnits) break;
            out.push_back(static_cast<char16_t>(cp));
        }
        i += used;
    }
    return out;
}

void BuildAdapterList(const std::vector<Adapter>& adapters, unsigned char* buffer, std::uint32_t size) {
    std::memset(buffer, 0, size);
    if (size < 4) return;
    std::uint32_t count = 0;
    std::size_t at = 4;
    auto put = [&](const std::u16string& text, std::size_t* pos) {
        for (char16_t unit : text) {
            buffer[(*pos)++] = static_cast<unsigned char>(unit & 0xFF);
            buffer[(*pos)++] = static_cast<unsigned char>(unit >> 8);
        }
        buffer[(*pos)++] = 0;
        buffer[(*pos)++] = 0;
    };
    for (const Adapter& a : adapters) {
        // Texts that the reader keeps in 128 and 256 bytes.
        const std::u16string description = Utf8ToUtf16(a.description, 127);
        const std::u16string name = Utf8ToUtf16(a.name, 255);
        const std::size_t need = (description.size() + 1 + name.size() + 1) * 2;
        if (at + need > size) break;
        std::size_t pos = at;
        put(description, &pos);
        put(name, &pos);
        at = pos;
        ++count;
    }
    std::memcpy(buffer, &count, sizeof count);
}

}  // namespace pf::packethelper
