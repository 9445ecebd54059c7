#pragma once
// Two L2TP boxes back to back with PPP above each: a LAC conduit (cable end, L2TP LAC, PPP
// client, packet sink) and an LNS conduit (cable end, L2TP LNS, PPP server, packet sink). The
// cable carries each datagram to the other end, where a thread of that end hands it upward as a
// transport box does. Header only: the tests and the benchmarks use it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "OxaBoxL2TP/oxaBoxL2TP.h"
#include "OxaBoxPpp/oxaBoxPPP.h"
#include "oxaBox.h"
#include "oxaConduit.h"

namespace l2tptest {

// The two directions of the cable; each end takes what is queued for it.
struct Cable {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::vector<std::uint8_t>> queued[2];
    bool stopped[2] = {false, false};
};

class CableEnd : public OXABox {
public:
    static constexpr std::uint32_t kType = 0x0420FA00u;

    CableEnd(std::shared_ptr<Cable> cable, int side)
        : OXABox(kType, nullptr), m_cable(std::move(cable)), m_side(side) {
        m_thread = std::thread([this] { Run(); });
    }
    ~CableEnd() override { Stop(); }

    // Ends the deliveries of this end: before the boxes above it go.
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(m_cable->lock);
            m_cable->stopped[m_side] = true;
            m_cable->changed.notify_all();
        }
        if (m_thread.joinable()) m_thread.join();
    }

    OXAResult Open() override {
        SetState(OXAObjectState_Open, false);
        return OXAResult_NoError;
    }
    OXAResult Close() override {
        SetState(OXAObjectState_Closed, false);
        return OXAResult_NoError;
    }
    OXAResult Write(const void* buffer, std::uint32_t length) override {
        const auto* bytes = static_cast<const std::uint8_t*>(buffer);
        std::lock_guard<std::mutex> lock(m_cable->lock);
        if (cut.load()) return OXAResult_NoError;  // lost on the way
        if (record.load()) m_sent.emplace_back(bytes, bytes + length);
        m_cable->queued[1 - m_side].emplace_back(bytes, bytes + length);
        m_cable->changed.notify_all();
        written.fetch_add(1);
        return OXAResult_NoError;
    }
    OXAResult ReadPtr(void*& data, std::uint32_t& length) override {
        if (!m_hasPending) {
            data = nullptr;
            length = 0;
            return OXAResult_NoObjectsAvailable;
        }
        m_hasPending = false;
        data = m_pending.data();
        length = static_cast<std::uint32_t>(m_pending.size());
        return OXAResult_NoError;
    }

    // A datagram that comes to this end as if the other end had sent it (a forged one, say):
    // it is handed up before anything written to this end later.
    void Arrive(std::vector<std::uint8_t> datagram) {
        std::lock_guard<std::mutex> lock(m_cable->lock);
        m_cable->queued[m_side].push_back(std::move(datagram));
        m_cable->changed.notify_all();
    }

    // While set, what this end writes is lost.
    std::atomic<bool> cut{false};
    std::atomic<std::uint64_t> written{0};
    // While set, what this end writes is also kept, in order (Sent).
    std::atomic<bool> record{false};
    std::vector<std::vector<std::uint8_t>> Sent() {
        std::lock_guard<std::mutex> lock(m_cable->lock);
        return m_sent;
    }

private:
    void Run() {
        std::unique_lock<std::mutex> lock(m_cable->lock);
        for (;;) {
            m_cable->changed.wait(lock, [&] { return m_cable->stopped[m_side] || !m_cable->queued[m_side].empty(); });
            if (m_cable->stopped[m_side]) return;
            m_pending = std::move(m_cable->queued[m_side].front());
            m_cable->queued[m_side].pop_front();
            m_hasPending = true;
            lock.unlock();
            if (GetConduit()) Notify(0, OXAResult_IncomingDataAvailable, static_cast<OxaInt>(m_pending.size()), true);
            m_hasPending = false;
            lock.lock();
        }
    }

    std::shared_ptr<Cable> m_cable;
    int m_side;
    std::vector<std::vector<std::uint8_t>> m_sent;  // under the cable's lock
    std::vector<std::uint8_t> m_pending;  // only touched on this end's thread
    bool m_hasPending = false;
    std::thread m_thread;
};

// The box above PPP: counts the IP packets that come up and checks that each carries the next
// number; writes go down through the conduit.
class PacketSink : public OXABox {
public:
    static constexpr std::uint32_t kType = 0x0420FB00u;

    PacketSink() : OXABox(kType, nullptr) {}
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
    OXAResult Notification(OXAConduit* conduit, OXABox*, std::uint32_t, OXAResult result, OxaInt) override {
        if (result != OXAResult_IncomingDataAvailable) return OXAResult_NoError;
        OXABox* below = conduit ? conduit->NextBox(this) : nullptr;
        void* data = nullptr;
        std::uint32_t length = 0;
        if (below && below->ReadPtr(data, length) == OXAResult_NoError && length >= kNumberAt + 4) {
            std::uint32_t number = 0;
            std::memcpy(&number, static_cast<const std::uint8_t*>(data) + kNumberAt, 4);
            std::lock_guard<std::mutex> lock(m_lock);
            if (number != m_next) ++m_outOfOrder;
            m_next = number + 1;
            ++m_received;
            m_changed.notify_all();
        }
        return OXAResult_StopNotification;
    }
    bool WaitFor(std::uint64_t count, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, limit, [&] { return m_received >= count; });
    }
    std::uint64_t Received() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_received;
    }
    std::uint64_t OutOfOrder() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_outOfOrder;
    }

    // An IPv4 packet of `size` bytes (at least 32) carrying `number` at kNumberAt.
    static std::vector<std::uint8_t> Packet(std::uint32_t number, std::size_t size = 100) {
        std::vector<std::uint8_t> p(size, 0x5A);
        p[0] = 0x45;
        p[1] = 0;
        p[2] = static_cast<std::uint8_t>(size >> 8);
        p[3] = static_cast<std::uint8_t>(size);
        p[8] = 64;
        p[9] = 17;  // UDP
        const std::uint8_t source[4] = {10, 64, 0, 2};
        const std::uint8_t destination[4] = {10, 64, 0, 1};
        std::memcpy(&p[12], source, 4);
        std::memcpy(&p[16], destination, 4);
        std::memcpy(&p[kNumberAt], &number, 4);
        return p;
    }
    static constexpr std::size_t kNumberAt = 28;

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::uint64_t m_received = 0;
    std::uint64_t m_outOfOrder = 0;
    std::uint32_t m_next = 0;
};

// The LAC and the LNS conduits over one cable, PPP client above the LAC, PPP server above the
// LNS.
struct PppOverL2tp {
    static constexpr std::uint32_t kServerIp = 0x0100400Au;  // 10.64.0.1, first octet low
    static constexpr std::uint32_t kClientIp = 0x0200400Au;  // 10.64.0.2

    PppOverL2tp() {
        auto cable = std::make_shared<Cable>();
        lacWire = new CableEnd(cable, 0);
        lnsWire = new CableEnd(cable, 1);
        lacBox = new OXABoxL2TP(nullptr);
        lnsBox = new OXABoxL2TP(nullptr);
        client = new OXABoxPPP(nullptr);
        server = new OXABoxPPP(nullptr);
        lacTop = new PacketSink;
        lnsTop = new PacketSink;
        lac.AddBox(lacWire);
        lac.AddBox(lacBox);
        lac.AddBox(client);
        lac.AddBox(lacTop);
        lns.AddBox(lnsWire);
        lns.AddBox(lnsBox);
        lns.AddBox(server);
        lns.AddBox(lnsTop);
        lnsBox->SetProperty(OXAProperty_L2TPIsNetworkServer, static_cast<OxaInt>(1));
        // L2TP carries PPP frames as they are, without HDLC framing.
        client->SetProperty(OXAProperty_PPPIsSynchronous, static_cast<OxaInt>(1));
        client->SetProperty(OXAProperty_PPPUserName, "guest");
        client->SetProperty(OXAProperty_PPPPassword, "guest-password");
        server->SetProperty(OXAProperty_PPPIsSynchronous, static_cast<OxaInt>(1));
        server->SetProperty(OXAProperty_PPPRunAsPPPServer, static_cast<OxaInt>(1));
        server->SetProperty(OXAProperty_PPPMyIPAddress, static_cast<OxaInt>(kServerIp));
        server->SetProperty(OXAProperty_PPPPeerIPAddress, static_cast<OxaInt>(kClientIp));
    }
    ~PppOverL2tp() {
        std::thread closeLns([&] { lns.Close(); });
        lac.Close();
        closeLns.join();
        lacWire->Stop();
        lnsWire->Stop();
    }
    PppOverL2tp(const PppOverL2tp&) = delete;
    PppOverL2tp& operator=(const PppOverL2tp&) = delete;

    // Opens both conduits (each open waits for the other end); the LAC starts once the LNS
    // listens, and after `beforeLac` when one is given.
    bool Open(const std::function<void()>& beforeLac = {}) {
        OXAResult lnsResult = OXAResult_GeneralError;
        std::thread openLns([&] { lnsResult = lns.Open(); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!lnsBox->IsOpen() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (beforeLac) beforeLac();
        lacResult = lac.Open();
        openLns.join();
        this->lnsResult = lnsResult;
        return lacResult == OXAResult_NoError && lnsResult == OXAResult_NoError;
    }

    OXAConduit lac{nullptr, "l2tp-lac"};
    OXAConduit lns{nullptr, "l2tp-lns"};
    CableEnd* lacWire;
    CableEnd* lnsWire;
    OXABoxL2TP* lacBox;
    OXABoxL2TP* lnsBox;
    OXABoxPPP* client;
    OXABoxPPP* server;
    PacketSink* lacTop;
    PacketSink* lnsTop;
    OXAResult lacResult = OXAResult_GeneralError;
    OXAResult lnsResult = OXAResult_GeneralError;
};

}  // namespace l2tptest
