#pragma once
// Fixtures of the relay box tests: boxes at the bottom and the top of a conduit that keep a copy
// of every frame they see, and IPv4/UDP packets built and checked from first principles.
#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "oxaBox.h"
#include "oxaConduit.h"

namespace relaytest {

inline constexpr std::uint32_t kBottomType = 0x0420F700u;
inline constexpr std::uint32_t kTopType = 0x0420F800u;

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

struct Frame {
    Bytes bytes;
    Clock::time_point at;
};

// Frames in the order they arrived, with the time of arrival.
class FrameLog {
public:
    void Add(const void* data, std::uint32_t length) {
        const auto* b = static_cast<const std::uint8_t*>(data);
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_frames.push_back({Bytes(b, b + length), Clock::now()});
        }
        m_changed.notify_all();
    }
    bool WaitFor(std::size_t count, std::chrono::milliseconds limit = std::chrono::milliseconds(60000)) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, limit, [&] { return m_frames.size() >= count; });
    }
    // Waits until a frame for which `holds` is true has arrived.
    template <class Predicate>
    bool WaitForFrame(Predicate holds, std::chrono::milliseconds limit = std::chrono::milliseconds(60000)) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, limit, [&] {
            for (const Frame& frame : m_frames)
                if (holds(frame.bytes)) return true;
            return false;
        });
    }
    std::vector<Frame> Frames() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_frames;
    }
    std::size_t Count() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_frames.size();
    }
    Bytes Last() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_frames.empty() ? Bytes() : m_frames.back().bytes;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_frames.clear();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Frame> m_frames;
};

// The bottom of a conduit: Inject offers a block upward as a device box does; what the boxes
// above write is kept.
class BottomBox : public OXABox {
public:
    BottomBox() : OXABox(kBottomType, nullptr) {}
    OXAResult Open() override {
        SetState(OXAObjectState_Open, false);
        return OXAResult_NoError;
    }
    OXAResult Close() override {
        SetState(OXAObjectState_Closed, false);
        return OXAResult_NoError;
    }
    OXAResult Inject(const void* data, std::uint32_t length) {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_pending = static_cast<const std::uint8_t*>(data);
            m_pendingLength = length;
        }
        const OXAResult result = Notify(0, OXAResult_IncomingDataAvailable, length, true);
        std::lock_guard<std::mutex> lock(m_lock);
        m_pending = nullptr;
        m_pendingLength = 0;
        return result;
    }
    OXAResult Inject(const Bytes& bytes) { return Inject(bytes.data(), static_cast<std::uint32_t>(bytes.size())); }
    OXAResult ReadPtr(void*& data, std::uint32_t& length) override {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_pending) {
            length = 0;
            return OXAResult_NoObjectsAvailable;
        }
        data = const_cast<std::uint8_t*>(m_pending);
        length = m_pendingLength;
        m_pending = nullptr;
        m_pendingLength = 0;
        return OXAResult_NoError;
    }
    OXAResult Write(const void* buffer, std::uint32_t length) override {
        if (!(GetState() & OXAObjectState_Open)) return OXAResult_ObjectNotOpen;
        written.Add(buffer, length);
        return OXAResult_NoError;
    }
    FrameLog written;

private:
    std::mutex m_lock;
    const std::uint8_t* m_pending = nullptr;
    std::uint32_t m_pendingLength = 0;
};

// The top of a conduit: keeps every block that comes up (by pointer) and writes down.
class TopBox : public OXABox {
public:
    TopBox() : OXABox(kTopType, nullptr) {}
    OXAResult Open() override {
        SetState(OXAObjectState_Open, false);
        return OXAResult_NoError;
    }
    OXAResult Close() override {
        SetState(OXAObjectState_Closed, false);
        return OXAResult_NoError;
    }
    OXAResult Write(const void* buffer, std::uint32_t length) override {
        OXAConduit* conduit = GetConduit();
        return conduit ? conduit->WriteNext(this, buffer, length) : OXAResult_NoObjectsAvailable;
    }
    OXAResult Write(const Bytes& bytes) { return Write(bytes.data(), static_cast<std::uint32_t>(bytes.size())); }
    OXAResult Notification(OXAConduit* conduit, OXABox*, std::uint32_t, OXAResult result, OxaInt) override {
        if (result != OXAResult_IncomingDataAvailable) return OXAResult_NoError;
        OXABox* below = conduit->NextBox(this);
        void* data = nullptr;
        std::uint32_t length = 0;
        if (below && below->ReadPtr(data, length) == OXAResult_NoError) {
            if (onFrame) onFrame(data, length, context);
            received.Add(data, length);
        }
        return OXAResult_StopNotification;
    }
    FrameLog received;
    // Told of each frame before it is kept (on the thread that delivers it).
    void (*onFrame)(const void* data, std::uint32_t length, void* context) = nullptr;
    void* context = nullptr;
};

// ---- IPv4 and UDP

// An address as the packet holds it: the first octet in the lowest byte.
inline std::uint32_t Ip(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

inline std::uint16_t Get16(const std::uint8_t* at) { return static_cast<std::uint16_t>((at[0] << 8) | at[1]); }
inline void Put16(std::uint8_t* at, std::uint32_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value);
}

inline std::uint32_t Sum16(const std::uint8_t* data, std::size_t length, std::uint32_t sum = 0) {
    for (std::size_t i = 0; i + 1 < length; i += 2) sum += Get16(data + i);
    if (length & 1) sum += static_cast<std::uint32_t>(data[length - 1]) << 8;
    return sum;
}
inline std::uint16_t Fold(std::uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFFu) + (sum >> 16);
    return static_cast<std::uint16_t>(sum);
}

inline std::uint32_t HeaderLength(const std::uint8_t* ip) { return (ip[0] & 0x0Fu) * 4u; }

// The sum over the pseudo header and the datagram (checksum field included).
inline std::uint16_t UdpSum(const std::uint8_t* ip) {
    const std::uint32_t header = HeaderLength(ip);
    const std::uint32_t udpLength = Get16(ip + header + 4);
    std::uint32_t sum = Sum16(ip + 12, 8);
    sum += 17 + udpLength;
    return Fold(Sum16(ip + header, udpLength, sum));
}
inline bool IpHeaderChecksumOk(const std::uint8_t* ip) { return Fold(Sum16(ip, HeaderLength(ip))) == 0xFFFF; }
inline bool UdpChecksumOk(const std::uint8_t* ip) {
    const std::uint32_t header = HeaderLength(ip);
    if (Get16(ip + header + 6) == 0) return true;  // none in use
    return UdpSum(ip) == 0xFFFF;
}
// Writes both checksums afresh.
inline void FixChecksums(std::uint8_t* ip) {
    const std::uint32_t header = HeaderLength(ip);
    Put16(ip + 10, 0);
    Put16(ip + 10, static_cast<std::uint16_t>(~Fold(Sum16(ip, header))));
    Put16(ip + header + 6, 0);
    std::uint16_t udp = static_cast<std::uint16_t>(~UdpSum(ip));
    Put16(ip + header + 6, udp == 0 ? 0xFFFF : udp);
}

// An IPv4 UDP packet with right checksums; `optionWords` 32-bit words of options (NOPs).
inline Bytes UdpPacket(std::uint32_t source, std::uint16_t sourcePort, std::uint32_t destination,
                       std::uint16_t destinationPort, const Bytes& payload, std::uint32_t optionWords = 0) {
    const std::uint32_t header = 20 + optionWords * 4;
    const std::uint32_t total = header + 8 + static_cast<std::uint32_t>(payload.size());
    Bytes ip(total, 0);
    ip[0] = static_cast<std::uint8_t>(0x40 | (header / 4));
    Put16(&ip[2], total);
    Put16(&ip[4], 0x1234);
    ip[8] = 64;
    ip[9] = 17;
    std::memcpy(&ip[12], &source, 4);
    std::memcpy(&ip[16], &destination, 4);
    for (std::uint32_t i = 20; i < header; ++i) ip[i] = 0x01;  // NOP options
    Put16(&ip[header], sourcePort);
    Put16(&ip[header + 2], destinationPort);
    Put16(&ip[header + 4], 8 + static_cast<std::uint32_t>(payload.size()));
    std::copy(payload.begin(), payload.end(), ip.begin() + header + 8);
    FixChecksums(ip.data());
    return ip;
}

// A DNS query for the name (type A, class IN) with the given id.
inline Bytes DnsQuery(const std::string& name, std::uint16_t id) {
    Bytes q = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        q.push_back(static_cast<std::uint8_t>(dot - start));
        q.insert(q.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    q.push_back(0);
    q.insert(q.end(), {0, 1, 0, 1});
    return q;
}

inline const Bytes kPppIp = {0xFF, 0x03, 0x00, 0x21};

inline Bytes WithHeader(const Bytes& header, const Bytes& ip) {
    Bytes frame(header);
    frame.insert(frame.end(), ip.begin(), ip.end());
    return frame;
}
inline Bytes InPpp(const Bytes& ip) { return WithHeader(kPppIp, ip); }

inline std::uint32_t SourceOf(const std::uint8_t* ip) {
    std::uint32_t a;
    std::memcpy(&a, ip + 12, 4);
    return a;
}
inline std::uint32_t DestinationOf(const std::uint8_t* ip) {
    std::uint32_t a;
    std::memcpy(&a, ip + 16, 4);
    return a;
}

}  // namespace relaytest
