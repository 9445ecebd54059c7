#pragma once
// Helpers of the PPP automaton and service tests: a manual clock for the restart timers, a
// layer 1 that records frames and can carry them to a peer service on a thread of its own
// (as the PPPoE session thread does), a layer 3 that records what the service hands up, and
// builders of PPP packets.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OxaBoxPpp/vekPppDorv.h"
#include "platform/time/mm_timer.h"
#include "tests/engine/Source/OxaBoxPpp/pppTestSupport.h"

namespace ppptest {

// The restart timers run on a clock the test moves, for the scope.
class ManualTimerClock {
public:
    ManualTimerClock() { pf::MmTimerSetManualClock(true); }
    ~ManualTimerClock() { pf::MmTimerSetManualClock(false); }
    void Advance(std::uint32_t ms) { pf::MmTimerAdvance(ms); }
    std::uint64_t Now() const { return pf::MmTimerNow(); }
};

// One PPP packet as the service sees it: protocol and packet bytes.
struct Packet {
    std::uint32_t protocol = 0;
    Bytes bytes;
    std::uint8_t Code() const { return bytes.empty() ? 0 : bytes[0]; }
    std::uint8_t Id() const { return bytes.size() > 1 ? bytes[1] : 0; }
};

// Splits a synchronous frame (optional FF 03, 1- or 2-byte protocol, packet).
inline Packet ParseSyncFrame(const std::uint8_t* data, std::size_t length) {
    Packet p;
    std::size_t at = 0;
    if (length >= 2 && data[0] == 0xFF && data[1] == 0x03) at = 2;
    if (at < length && (data[at] & 1)) {
        p.protocol = data[at];
        at += 1;
    } else if (at + 1 < length) {
        p.protocol = (static_cast<std::uint32_t>(data[at]) << 8) | data[at + 1];
        at += 2;
    }
    p.bytes.assign(data + at, data + length);
    return p;
}

// A synchronous frame: FF 03, 2-byte protocol, packet.
inline Bytes SyncFrame(std::uint32_t protocol, const Bytes& packet) {
    Bytes frame = {0xFF, 0x03, static_cast<std::uint8_t>(protocol >> 8), static_cast<std::uint8_t>(protocol)};
    frame.insert(frame.end(), packet.begin(), packet.end());
    return frame;
}

// An RFC 1661 packet: code, identifier, Length, data.
inline Bytes MakePacket(std::uint8_t code, std::uint8_t id, const Bytes& data) {
    const std::size_t length = 4 + data.size();
    Bytes p = {code, id, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

inline Bytes Be32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v)};
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Waits until the condition holds; false after the time.
inline bool WaitFor(const std::function<bool()>& condition, int timeoutMs = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Layer 1 of a service: records every frame written; with a peer, a thread of its own hands
// each frame to the peer's ReceiveL1Data in order.
class TestLayer1 : public CDorvL1Driver {
public:
    TestLayer1() = default;
    ~TestLayer1() override { StopCarrier(); }

    bool L1Control(std::uint32_t, const PppL1StartRecord*) override { return true; }
    bool RequestL1(bool) override { return true; }
    bool GetL1Status(bool* up) override {
        if (up) *up = true;
        return true;
    }
    bool WriteL1Data(const std::uint8_t* data, std::uint32_t length) override {
        std::lock_guard<std::mutex> lock(m_lock);
        if (dropAll) return true;
        m_written.emplace_back(data, data + length);
        if (m_peer) {
            m_queue.emplace_back(data, data + length);
            m_changed.notify_all();
        }
        return true;
    }
    void GetDriverInfo(PppDriverInfo* info) override {
        if (info) *info = PppDriverInfo{"TestLayer1", "frames of a test"};
    }

    // Carries this side's frames to the peer on the carrier thread.
    void ConnectTo(CDorvL2Driver* peer) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_peer = peer;
        if (!m_thread.joinable()) m_thread = std::thread([this] { Carry(); });
    }
    void StopCarrier() {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_stop = true;
            m_changed.notify_all();
        }
        if (m_thread.joinable()) m_thread.join();
    }
    // Waits until every frame written so far reached the peer.
    bool Drain(int timeoutMs = 5000) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_queue.empty() && !m_busy; });
    }

    // Every frame written, with RFC 1662 framing (a leading flag) undone.
    std::vector<Packet> Written() {
        std::lock_guard<std::mutex> lock(m_lock);
        std::vector<Packet> out;
        for (const Bytes& b : m_written) {
            if (b.empty() || b[0] != 0x7E) {
                out.push_back(ParseSyncFrame(b.data(), b.size()));
                continue;
            }
            CPppHdlcCodec codec;
            codec.Decode(b.data(), b.size(), [&](const std::uint8_t* frame, std::size_t length, bool) {
                out.push_back(ParseSyncFrame(frame, length));
            });
        }
        return out;
    }
    std::vector<Bytes> RawWritten() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_written;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_written.clear();
    }
    // The packets written with the protocol (and the code, when not 0).
    std::vector<Packet> Written(std::uint32_t protocol, std::uint8_t code = 0) {
        std::vector<Packet> out;
        for (Packet& p : Written())
            if (p.protocol == protocol && (code == 0 || p.Code() == code)) out.push_back(std::move(p));
        return out;
    }

    bool dropAll = false;

private:
    void Carry() {
        std::unique_lock<std::mutex> lock(m_lock);
        for (;;) {
            m_changed.wait(lock, [&] { return m_stop || !m_queue.empty(); });
            if (m_stop) return;
            Bytes frame = std::move(m_queue.front());
            m_queue.pop_front();
            m_busy = true;
            CDorvL2Driver* peer = m_peer;
            lock.unlock();
            peer->ReceiveL1Data(frame.data(), static_cast<std::uint32_t>(frame.size()));
            lock.lock();
            m_busy = false;
            m_changed.notify_all();
        }
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Bytes> m_written;
    std::deque<Bytes> m_queue;
    CDorvL2Driver* m_peer = nullptr;
    bool m_stop = false;
    bool m_busy = false;
    std::thread m_thread;
};

// Layer 3 of a service: records the statuses and packets handed up.
class TestLayer3 : public CDorvL3Driver {
public:
    void L2StatusChanged(const PppDriverStatus& status, CDorvL2Driver*) override {
        std::lock_guard<std::mutex> lock(m_lock);
        m_statuses.push_back(status);
        m_changed.notify_all();
    }
    void L2PacketReceived(CVekPppFrame*, CDorvL2Driver*, const std::uint8_t* data, std::uint32_t length) override {
        std::lock_guard<std::mutex> lock(m_lock);
        ++m_packetCount;
        if (keepPackets) m_packets.emplace_back(data, data + length);
        m_changed.notify_all();
    }

    PppDriverStatus Last() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_statuses.empty() ? PppDriverStatus{} : m_statuses.back();
    }
    bool WaitForLayer2Open(bool open, int timeoutMs = 10000) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [&] { return !m_statuses.empty() && (m_statuses.back().layer2Open != 0) == open; });
    }
    std::vector<Bytes> Packets() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_packets;
    }
    std::uint64_t PacketCount() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_packetCount;
    }
    bool WaitForPackets(std::uint64_t count, int timeoutMs = 10000) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_packetCount >= count; });
    }
    std::vector<PppDriverStatus> Statuses() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_statuses;
    }

    bool keepPackets = true;

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<PppDriverStatus> m_statuses;
    std::vector<Bytes> m_packets;
    std::uint64_t m_packetCount = 0;
};

// One service with its test layers, synchronous framing (as over PPPoE) unless asked for
// RFC 1662 framing.
struct TestService {
    explicit TestService(bool client, bool synchronous = true) {
        service.reset(static_cast<CVekPppDorv*>(CDorvL2Driver::GetNewL2Driver(&layer3)));
        info.isClient = client ? 1 : 0;
        info.pL1Driver = &layer1;
        CPppOptionSet& local = info.configSettings.LocalOptions();
        for (CPppOptionSet* set : {&local, &info.configSettings.PeerOptions()}) {
            set->UseFcs(true, !synchronous);
            set->UseFlagSequences(true, !synchronous);
            set->UseByteStuffing(true, !synchronous);
        }
        local.MagicNumber(true, client ? 0x11111111u : 0x22222222u);
        local.Accm(true, 0);
        if (client) {
            local.IpAddress(true, 0);
            local.PrimaryDns(true, 0);
            local.SecondaryDns(true, 0);
        } else {
            info.permitted.ipcpPrimaryDns = 1;
            info.permitted.ipcpSecondaryDns = 1;
        }
    }
    ~TestService() {
        layer1.StopCarrier();
        if (service && service->IsServiceStarted()) service->L2StartService(CDorvL2Driver::L2_StopService, nullptr);
    }

    void SetCredentials(const char* user, const char* password) {
        PppStartupInfo::SetText(info.userName, user);
        PppStartupInfo::SetText(info.password, password);
    }
    // This side asks the peer to authenticate with CHAP-MD5 (or PAP).
    void RequireAuthentication(std::uint32_t protocol) {
        CPppOptionSet& local = info.configSettings.LocalOptions();
        local.AuthProtocol(true, protocol);
        const std::uint8_t md5 = 5;
        int length = protocol == PPP_PROTOCOL_CHAP ? 1 : 0;
        local.AuthProtocolData(&length, true, protocol == PPP_PROTOCOL_CHAP ? &md5 : nullptr);
    }

    // Start, layer 1 up and layer 2 open.
    bool Start() {
        return service->L2StartService(CDorvL2Driver::L2_StartService, &info) && service->L1StatusChanged(true) &&
               service->OpenLayer2(true);
    }

    // Hands the service a received packet (synchronous frame).
    void Receive(std::uint32_t protocol, const Bytes& packet) {
        const Bytes frame = SyncFrame(protocol, packet);
        service->ReceiveL1Data(frame.data(), static_cast<std::uint32_t>(frame.size()));
    }
    void ReceiveRaw(const Bytes& frame) {
        service->ReceiveL1Data(frame.data(), static_cast<std::uint32_t>(frame.size()));
    }

    PppIpConfig Ip() {
        PppIpConfig ip;
        service->GetIpConfig(&ip);
        return ip;
    }

    TestLayer1 layer1;
    TestLayer3 layer3;
    PppStartupInfo info;
    std::unique_ptr<CVekPppDorv> service;
};

// A client and a server joined by their layers 1.
struct ServicePair {
    explicit ServicePair(bool synchronous = true) : client(true, synchronous), server(false, synchronous) {
        client.layer1.ConnectTo(server.service.get());
        server.layer1.ConnectTo(client.service.get());
    }
    bool Start() { return server.Start() && client.Start(); }
    bool WaitForNetwork(int timeoutMs = 10000) {
        return client.layer3.WaitForLayer2Open(true, timeoutMs) && server.layer3.WaitForLayer2Open(true, timeoutMs);
    }
    // Ends the carriers first, so that no frame is in flight while the services go.
    ~ServicePair() {
        client.layer1.StopCarrier();
        server.layer1.StopCarrier();
    }

    TestService client;
    TestService server;
};

// IPv4 address in network byte order, as the option sets keep it.
inline std::uint32_t Ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    const std::uint8_t bytes[4] = {a, b, c, d};
    std::uint32_t value;
    std::memcpy(&value, bytes, 4);
    return value;
}

}  // namespace ppptest
