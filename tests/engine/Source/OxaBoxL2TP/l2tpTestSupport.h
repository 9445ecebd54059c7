#pragma once
// Fixtures of the L2TP tests: messages written byte by byte as a peer would send them, a small
// parser of what the box writes that shares no code with the box, a scripted box below the L2TP
// box that records every datagram, a box above it that records what comes up, and an L2TP box
// whose tunnel and call the test sets up by hand.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "OxaBoxL2TP/oxaBoxL2TP.h"
#include "oxaBox.h"
#include "oxaConduit.h"

namespace l2tptest {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t kLowerType = 0x0420F700u;
inline constexpr std::uint32_t kUpperType = 0x0420F800u;
inline constexpr std::chrono::milliseconds kWaitLimit{20000};

inline void Put16(Bytes& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

inline std::uint16_t Get16(const std::uint8_t* at) { return static_cast<std::uint16_t>((at[0] << 8) | at[1]); }

// One AVP: flags (M, H) and length, vendor, type, value.
inline Bytes Avp(std::uint16_t type, const Bytes& value, bool mandatory = true, std::uint16_t vendor = 0) {
    Bytes out;
    Put16(out, (mandatory ? 0x8000u : 0u) | static_cast<std::uint32_t>(6 + value.size()));
    Put16(out, vendor);
    Put16(out, type);
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

inline Bytes Word(std::uint16_t value) { return {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)}; }

inline Bytes Dword(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

// A control message (T, L, S, version 2) with the AVPs given, its Length filled in.
inline Bytes Control(std::uint16_t tunnel, std::uint16_t session, std::uint16_t ns, std::uint16_t nr,
                     const std::vector<Bytes>& avps = {}) {
    Bytes out;
    Put16(out, 0xC802);
    Put16(out, 0);
    Put16(out, tunnel);
    Put16(out, session);
    Put16(out, ns);
    Put16(out, nr);
    for (const Bytes& avp : avps) out.insert(out.end(), avp.begin(), avp.end());
    out[2] = static_cast<std::uint8_t>(out.size() >> 8);
    out[3] = static_cast<std::uint8_t>(out.size());
    return out;
}

inline Bytes Hello(std::uint16_t tunnel, std::uint16_t ns, std::uint16_t nr) {
    return Control(tunnel, 0, ns, nr, {Avp(0, Word(6))});
}

inline Bytes Zlb(std::uint16_t tunnel, std::uint16_t ns, std::uint16_t nr) { return Control(tunnel, 0, ns, nr); }

// A data message: with L (and S when sequenced), the payload behind the header.
inline Bytes Data(std::uint16_t tunnel, std::uint16_t session, const Bytes& payload, bool sequenced = false,
                  std::uint16_t ns = 0, std::uint16_t nr = 0) {
    Bytes out;
    Put16(out, sequenced ? 0x4802 : 0x4002);
    Put16(out, 0);
    Put16(out, tunnel);
    Put16(out, session);
    if (sequenced) {
        Put16(out, ns);
        Put16(out, nr);
    }
    out.insert(out.end(), payload.begin(), payload.end());
    out[2] = static_cast<std::uint8_t>(out.size() >> 8);
    out[3] = static_cast<std::uint8_t>(out.size());
    return out;
}

// One AVP as it stood in a datagram.
struct ParsedAvp {
    std::uint16_t type = 0;
    bool mandatory = false;
    bool hidden = false;
    std::uint16_t vendor = 0;
    Bytes value;
    std::uint32_t Number() const {
        std::uint32_t n = 0;
        for (std::uint8_t b : value) n = (n << 8) | b;
        return n;
    }
    std::string Text() const { return std::string(value.begin(), value.end()); }
};

// What a datagram of the box holds, read by rules of its own. `ok` is false for anything that
// is not a well-formed L2TP message.
struct Parsed {
    bool ok = false;
    bool control = false;
    bool sequenced = false;
    std::uint16_t tunnel = 0;
    std::uint16_t session = 0;
    std::uint16_t ns = 0;
    std::uint16_t nr = 0;
    int messageType = -1;  // 1000 for a ZLB
    std::vector<std::uint16_t> avpTypes;
    std::vector<ParsedAvp> avps;
    Bytes payload;  // of a data message
    std::string why;
    // The first AVP of a type, or none.
    const ParsedAvp* Find(std::uint16_t type) const {
        for (const ParsedAvp& avp : avps)
            if (avp.type == type) return &avp;
        return nullptr;
    }
};

inline Parsed Parse(const Bytes& d) {
    Parsed p;
    auto fail = [&](const char* why) {
        p.ok = false;
        p.why = why;
        return p;
    };
    if (d.size() < 6) return fail("shorter than any header");
    const std::uint16_t flags = Get16(d.data());
    if ((flags & 0x000F) != 2) return fail("version");
    if (flags & 0x34F0) return fail("reserved bits");
    p.control = (flags & 0x8000) != 0;
    p.sequenced = (flags & 0x0800) != 0;
    std::size_t at = 2;
    if (flags & 0x4000) {
        if (Get16(d.data() + 2) != d.size()) return fail("length field");
        at = 4;
    } else if (p.control) {
        return fail("control message without L");
    }
    if (d.size() < at + 4) return fail("short header");
    p.tunnel = Get16(d.data() + at);
    p.session = Get16(d.data() + at + 2);
    at += 4;
    if (p.sequenced) {
        if (d.size() < at + 4) return fail("short sequence fields");
        p.ns = Get16(d.data() + at);
        p.nr = Get16(d.data() + at + 2);
        at += 4;
    } else if (p.control) {
        return fail("control message without S");
    }
    if (flags & 0x0200) return fail("offset in a message of the box");
    if (!p.control) {
        p.payload.assign(d.begin() + static_cast<long>(at), d.end());
        p.ok = true;
        return p;
    }
    while (at < d.size()) {
        if (d.size() - at < 6) return fail("AVP header cut");
        const std::uint16_t length = Get16(d.data() + at) & 0x3FF;
        if (length < 6 || length > d.size() - at) return fail("AVP length");
        const std::uint16_t type = Get16(d.data() + at + 4);
        if (type == 0 && p.avpTypes.empty()) {
            if (length != 8) return fail("Message Type value");
            p.messageType = Get16(d.data() + at + 6);
        }
        p.avpTypes.push_back(type);
        ParsedAvp avp;
        avp.type = type;
        avp.mandatory = (d[at] & 0x80) != 0;
        avp.hidden = (d[at] & 0x40) != 0;
        avp.vendor = Get16(d.data() + at + 2);
        avp.value.assign(d.begin() + static_cast<long>(at + 6), d.begin() + static_cast<long>(at + length));
        p.avps.push_back(std::move(avp));
        at += length;
    }
    if (p.avpTypes.empty()) p.messageType = 1000;
    if (p.messageType < 0) return fail("no Message Type first");
    p.ok = true;
    return p;
}

// The box below the L2TP box: every datagram written down is recorded with its time; Inject
// offers one datagram upward, as a transport box does when one arrives. Writes may come from
// several threads at once.
class ScriptedLowerBox : public OXABox {
public:
    struct Datagram {
        Bytes bytes;
        std::chrono::steady_clock::time_point at;
    };

    ScriptedLowerBox() : OXABox(kLowerType, nullptr) {}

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
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_written.push_back({Bytes(bytes, bytes + length), std::chrono::steady_clock::now()});
        }
        m_changed.notify_all();
        return OXAResult_NoError;
    }
    // One datagram up; on the calling thread, the box above processes it before this returns
    // (its receive thread is synchronous by default).
    OXAResult Inject(const Bytes& datagram) {
        std::lock_guard<std::mutex> serial(m_injectSerial);
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_pending = datagram;
            m_hasPending = true;
        }
        return Notify(0, OXAResult_IncomingDataAvailable, static_cast<OxaInt>(datagram.size()), true);
    }
    // The box breaks, as a transport box does when its link fails: it tells the boxes above.
    OXAResult Break(OXAResult result) {
        SetState(GetState() | OXAObjectState_Broken, false);
        return Notify(0, OXAResult_ConduitBroken, static_cast<OxaInt>(result), true);
    }
    OXAResult ReadPtr(void*& data, std::uint32_t& length) override {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_hasPending) {
            data = nullptr;
            length = 0;
            return OXAResult_NoObjectsAvailable;
        }
        m_hasPending = false;
        m_handedOut.swap(m_pending);  // stays valid while the notification runs
        data = m_handedOut.data();
        length = static_cast<std::uint32_t>(m_handedOut.size());
        return OXAResult_NoError;
    }

    std::vector<Datagram> Written() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_written;
    }
    std::size_t WrittenCount() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_written.size();
    }
    // Waits until the recorded datagrams satisfy the test (true) or the limit passes.
    bool WaitUntil(const std::function<bool(const std::vector<Datagram>&)>& done,
                   std::chrono::milliseconds limit = kWaitLimit) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, limit, [&] { return done(m_written); });
    }
    bool WaitForCount(std::size_t count, std::chrono::milliseconds limit = kWaitLimit) {
        return WaitUntil([&](const std::vector<Datagram>& all) { return all.size() >= count; }, limit);
    }

private:
    std::mutex m_injectSerial;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Datagram> m_written;
    Bytes m_pending;
    Bytes m_handedOut;
    bool m_hasPending = false;
};

// The box above: takes what comes up and records it, and writes down through the conduit.
class UpperSinkBox : public OXABox {
public:
    UpperSinkBox() : OXABox(kUpperType, nullptr) {}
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
        if (below && below->ReadPtr(data, length) == OXAResult_NoError) {
            const auto* bytes = static_cast<const std::uint8_t*>(data);
            std::lock_guard<std::mutex> lock(m_lock);
            m_received.emplace_back(bytes, bytes + length);
        }
        return OXAResult_StopNotification;
    }
    std::vector<Bytes> Received() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_received;
    }

private:
    std::mutex m_lock;
    std::vector<Bytes> m_received;
};

// An L2TP box whose open binds the tunnel manager (pending tunnel and call) and opens at once,
// with a state table that only records the actions it is asked for, so that the test sets up
// tunnel and call itself.
class TestL2TPBox : public OXABoxL2TP {
public:
    struct Action {
        std::int32_t phase;
        std::uint32_t action;
        std::uint32_t value;
    };

    TestL2TPBox() : OXABoxL2TP(nullptr) {}

    void OnProtocolOpen() override {
        if (GetTunnelMgr().Initialize(this))
            SetObjectState(OXAObjectState_Open);
        else
            SetLastResult(OXAResult_InvalidObject);
    }
    void OnProtocolClose() override {
        GetTunnelMgr().Terminate();
        SetObjectState(OXAObjectState_Closed);
    }
    DAREPhaseEntry* GetProtocolPhaseArray(DAREStateMachine*) override;
    void OnStateMachineAction(DAREStateMachine* machine, std::uint32_t action, std::uint32_t value) override {
        OXABoxDARE::OnStateMachineAction(machine, action, value);  // the log line; no action runs
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_actions.push_back({machine ? machine->GetCurrentPhaseId() : -1, action, value});
        }
        m_changed.notify_all();
    }
    std::vector<Action> Actions() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_actions;
    }
    bool WaitForActions(std::size_t count, std::chrono::milliseconds limit = kWaitLimit) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, limit, [&] { return m_actions.size() >= count; });
    }

    void SetSecret(const char* secret) { std::snprintf(mChapSecret, sizeof mChapSecret, "%s", secret); }
    void SetRXWindowSize(std::uint32_t value) { mRXWindowSize = value; }
    void SetSendZLBTimer(std::uint32_t value) { mSendZLBTimer = value; }
    void SetHelloPeriod(std::uint32_t value) { mHelloTimer = value; }
    void SetMaxRetransmits(std::uint32_t value) { mMaxRetransmits = value; }
    void SetNetworkServer(bool lns) { mIsNetworkServer = lns ? 1 : 0; }

    // The action the test table runs for Tunnel Close and Local Close Request.
    static constexpr std::uint32_t kCloseAction = 0x800;

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Action> m_actions;
};

// lower box, L2TP box, upper box in one conduit, opened, with a tunnel and a call promoted and
// ESTABLISHED and the peer's IDs set.
struct Stack {
    static constexpr std::uint16_t kPeerTunnel = 0x1111;
    static constexpr std::uint16_t kPeerCall = 0x2222;

    Stack();
    ~Stack();
    // Opens the conduit (the box's settings are made before); with `establish`, the tunnel and
    // the call are set up as if the peer had answered.
    bool Open(bool establish = true);

    // The IDs the box drew for its tunnel and call.
    std::uint16_t Tunnel() const { return tunnel->GetLocalID(); }
    std::uint16_t Call() const { return call->GetLocalID(); }
    // Datagrams written so far, parsed.
    std::vector<Parsed> Sent();

    OXAConduit conduit{nullptr};
    ScriptedLowerBox* lower = new ScriptedLowerBox;
    TestL2TPBox* box = new TestL2TPBox;
    UpperSinkBox* upper = new UpperSinkBox;
    L2TPTunnelMgr::TunnelPtr tunnel;
    L2TPCallMgr::CallPtr call;
    OXAResult opened = OXAResult_GeneralError;
};


// Polls until the condition holds (true) or the limit passes (false): for states that change on
// another thread without telling anyone.
inline bool WaitUntilTrue(const std::function<bool()>& done, std::chrono::milliseconds limit = kWaitLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The box's next Hello (its L2TPHelloTimer set) is acknowledged by the peer, and the box hears
// it: the tunnel's send queue, which holds each message until it is acknowledged, is empty
// after it.
inline bool HelloIsAcknowledged(OXABoxL2TP& box) {
    L2TPTunnelMgr::TunnelPtr tunnel = box.GetTunnelMgr().FindTunnel(0);
    if (!tunnel) return false;
    const std::uint32_t before = tunnel->GetNsCount();
    return WaitUntilTrue([&] {
        OXAMutexLock lock(tunnel->GetWaitQueueLock());
        return tunnel->GetNsCount() > before && tunnel->GetSendWaitQueue().IsEmpty();
    });
}

// How often `part` stands in `text` (lines of a log that hold it, say).
inline std::size_t Occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// The first ZLB of those written to the peer's tunnel `tunnel` that acknowledges its message
// `ns` (an Nr beyond it), or none.
inline const ScriptedLowerBox::Datagram* FirstAck(const std::vector<ScriptedLowerBox::Datagram>& all,
                                                  std::uint16_t tunnel, std::uint16_t ns) {
    for (const auto& d : all) {
        const Parsed p = Parse(d.bytes);
        if (p.ok && p.messageType == 1000 && p.tunnel == tunnel &&
            static_cast<std::int16_t>(static_cast<std::uint16_t>(p.nr - ns)) > 0)
            return &d;
    }
    return nullptr;
}

// Runs `step` every `period` on a thread of its own (which is in the caller's network
// namespace) until it is stopped or destroyed: a forger's stream.
class EveryPeriod {
public:
    EveryPeriod(std::chrono::milliseconds period, std::function<void()> step)
        : m_thread([this, period, step = std::move(step)] {
              while (!m_stop.load()) {
                  step();
                  std::this_thread::sleep_for(period);
              }
          }) {}
    ~EveryPeriod() { Stop(); }
    EveryPeriod(const EveryPeriod&) = delete;
    EveryPeriod& operator=(const EveryPeriod&) = delete;
    void Stop() {
        m_stop.store(true);
        if (m_thread.joinable()) m_thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The real box between the scripted box below and the recording box above. A LAC's open waits
// for its peer, so the rig can open on a thread of its own while the test plays the peer.
struct Rig {
    Rig();
    ~Rig();
    void OpenAsync();
    // The open's result, once it returned (GeneralError when it did not within the limit).
    OXAResult WaitOpened(std::chrono::milliseconds limit = kWaitLimit);
    std::int32_t TunnelState();
    std::int32_t CallState();
    L2TPTunnelMgr::TunnelPtr Tunnel() { return box->GetTunnelMgr().FindTunnel(0); }
    L2TPCallMgr::CallPtr Call();

    OXAConduit conduit{nullptr};
    ScriptedLowerBox* lower = new ScriptedLowerBox;
    OXABoxL2TP* box = new OXABoxL2TP(nullptr);
    UpperSinkBox* upper = new UpperSinkBox;

private:
    std::thread m_opener;
    std::mutex m_lock;
    std::condition_variable m_opened;
    bool m_done = false;
    OXAResult m_result = OXAResult_GeneralError;
};

// The other end of the tunnel, played by the test: it reads the box's control messages in
// order, learns the box's IDs and numbers from them, and sends messages of its own, numbered and
// acknowledging what it has read.
class Peer {
public:
    static constexpr std::uint16_t kTunnel = 0x1111;
    static constexpr std::uint16_t kCall = 0x2222;

    explicit Peer(ScriptedLowerBox& lower) : m_lower(lower) {}

    // The box's next control message that is not a ZLB (ok false when none came in time).
    Parsed Next(std::chrono::milliseconds limit = kWaitLimit);
    // The next one of this type; messages of other types before it are passed over.
    Parsed Expect(int messageType, std::chrono::milliseconds limit = kWaitLimit);
    // Sends a message of the peer: Message Type, then the AVPs. Call messages go to the box's
    // call (0 before the box named it), tunnel messages carry Session ID 0.
    OXAResult Send(std::uint16_t messageType, const std::vector<Bytes>& avps);
    // A ZLB that acknowledges everything read so far.
    OXAResult Ack();
    // The peer begins a new tunnel: what the box wrote so far is passed over, the box's IDs are
    // not known yet and the numbers start again.
    void StartOver();
    // Every datagram of the box read so far, parsed.
    const std::vector<Parsed>& Seen() const { return m_seen; }

    std::uint16_t boxTunnel = 0;
    std::uint16_t boxCall = 0;
    std::uint16_t ns = 0;
    std::uint16_t nr = 0;

private:
    void Read(const Parsed& p);
    ScriptedLowerBox& m_lower;
    std::size_t m_read = 0;
    std::vector<Parsed> m_seen;
};

// The AVPs a LAC puts into its SCCRQ (and an LNS, with its own Assigned Tunnel ID, into its
// SCCRP), as a peer of the box would send them.
inline std::vector<Bytes> TunnelAvps(const std::string& host = "peer-host", std::uint16_t assigned = Peer::kTunnel) {
    return {Avp(2, Word(0x0100)), Avp(7, Bytes(host.begin(), host.end())), Avp(3, Dword(3)), Avp(4, Dword(3)),
            Avp(9, Word(assigned)), Avp(10, Word(8)), Avp(8, {'p', 'e', 'e', 'r'}, false)};
}

// A well-formed SCCRQ as a forger sends it from the LAC's address and port, on tunnel 0 with
// Ns 0, for a tunnel of its own that the genuine LAC does not know.
inline std::vector<Bytes> ForgedSCCRQAvps(std::uint16_t assigned = 0x3333, const std::string& host = "forger") {
    std::vector<Bytes> avps{Avp(0, Word(1))};
    for (const Bytes& avp : TunnelAvps(host, assigned)) avps.push_back(avp);
    return avps;
}

inline Bytes ForgedSCCRQ(std::uint16_t assigned = 0x3333, const std::string& host = "forger") {
    return Control(0, 0, 0, 0, ForgedSCCRQAvps(assigned, host));
}

// What an LNS sent after a forged SCCRQ had taken its waiting tunnel, read in the order it was
// sent (each message as its Tunnel ID and message type): the genuine LAC's tunnel `genuine` is
// answered at once when its SCCRP comes before the forged attempt (`forged`) could run out its
// retransmissions, and the forged attempt is over when nothing more goes to it afterwards.
struct AnswerOrder {
    bool genuineAnswered = false;      // an SCCRP went to the genuine tunnel
    int forgedSCCRPsBefore = 0;        // SCCRPs to the forged tunnel before it (1: no retransmission)
    bool forgedStopCCNBefore = false;  // the forged attempt had run out before it
    int toForgedAfter = 0;             // messages to the forged tunnel after it
};

inline AnswerOrder OrderOfAnswers(const std::vector<std::pair<std::uint16_t, int>>& sent, std::uint16_t forged,
                                  std::uint16_t genuine) {
    AnswerOrder order;
    for (const auto& [tunnel, type] : sent) {
        if (!order.genuineAnswered && tunnel == genuine && type == 2) {
            order.genuineAnswered = true;
        } else if (tunnel == forged && order.genuineAnswered) {
            ++order.toForgedAfter;
        } else if (tunnel == forged) {
            if (type == 2) ++order.forgedSCCRPsBefore;
            if (type == 4) order.forgedStopCCNBefore = true;
        }
    }
    return order;
}

inline std::ostream& operator<<(std::ostream& out, const AnswerOrder& o) {
    return out << "genuine answered " << o.genuineAnswered << ", forged SCCRPs before " << o.forgedSCCRPsBefore
               << ", forged StopCCN before " << o.forgedStopCCNBefore << ", to the forged tunnel after " << o.toForgedAfter;
}

// Messages that a forged datagram brings to an LNS on tunnel 0 with Ns 0, each of them refused:
// dropped, or answered with a StopCCN.
struct RefusedFirst {
    const char* what;
    std::vector<Bytes> avps;  // from the Message Type on
    bool stopCCN;             // answered (else dropped without a word)
    std::uint16_t error;      // of the StopCCN's Result Code
    std::string text;
    std::uint16_t session = 0;  // of the header
    // The datagram, on tunnel 0 with Ns 0 and Nr 0.
    Bytes Datagram() const { return Control(0, session, 0, 0, avps); }
    // An SCCRQ that is not taken leaves a new tunnel waiting in place of the old one.
    bool IsSCCRQ() const { return !avps.empty() && avps[0] == Avp(0, Word(1)); }
};

inline void PrintTo(const RefusedFirst& message, std::ostream* out) { *out << message.what; }

inline std::vector<RefusedFirst> RefusedFirstMessages() {
    const std::vector<Bytes> good = TunnelAvps("forger", 0x3333);
    auto replaced = [&](std::uint16_t type, const Bytes& avp) {
        std::vector<Bytes> out{Avp(0, Word(1))};
        for (const Bytes& a : good) out.push_back(Get16(a.data() + 4) == type ? avp : a);
        return out;
    };
    auto behind = [&](const Bytes& first) {
        std::vector<Bytes> out{first};
        out.insert(out.end(), good.begin(), good.end());
        return out;
    };
    std::vector<Bytes> typeSecond = good;
    typeSecond.insert(typeSecond.begin() + 1, Avp(0, Word(1)));
    std::vector<Bytes> unknown = behind(Avp(0, Word(1)));
    unknown.push_back(Avp(200, {1, 2}));
    return {
        {"message type 0xFFFF", behind(Avp(0, Word(0xFFFF))), false, 0, ""},
        {"a Message Type of length 6", behind(Avp(0, {})), false, 0, ""},
        {"a Protocol Version of length 6", replaced(2, Avp(2, {})), true, 6, "Bad AVP: Protocol Version"},
        {"Message Type not first", typeSecond, false, 0, ""},
        {"an unknown mandatory AVP", unknown, true, 8, "Bad AVP: Unknown L2TP Attribute Type"},
        {"Assigned Tunnel ID 0", replaced(9, Avp(9, Word(0))), true, 6, "Bad AVP: Assigned Tunnel ID"},
        {"an SCCRQ that names a call", behind(Avp(0, Word(1))), false, 0, "", 0x7B00},
    };
}

// Messages that a forger sends to an LNS before any SCCRQ has come, for the tunnel that waits
// for it, by that tunnel's own ID (16 bits, guessed; a data message also guesses the waiting
// call's ID): no peer has been told that ID, so each one is a message for an unknown tunnel,
// dropped without a word, and the waiting tunnel is left as it was.
struct ToTheWaitingTunnel {
    const char* what;
    std::vector<Bytes> avps;  // from the Message Type on; none: a ZLB
    std::uint16_t ns = 0;
    bool data = false;  // a data message in place of a control message
    Bytes Datagram(std::uint16_t tunnel, std::uint16_t call) const {
        return data ? Data(tunnel, call, {0xFF, 0x03, 0xC0, 0x21, 0x01, 0x01, 0x00, 0x04}) : Control(tunnel, 0, ns, 0, avps);
    }
    // The datagram for the IDs of the tunnel and the call that wait in `tunnels` (none when
    // nothing waits).
    Bytes DatagramFor(L2TPTunnelMgr& tunnels) const {
        const L2TPTunnelMgr::TunnelPtr waiting = tunnels.GetPendingTunnel();
        const L2TPCallMgr::CallPtr call = waiting ? waiting->GetCallMgr().GetPendingCall() : nullptr;
        return call ? Datagram(waiting->GetLocalID(), call->GetLocalID()) : Bytes{};
    }
};

inline void PrintTo(const ToTheWaitingTunnel& message, std::ostream* out) { *out << message.what; }

inline std::vector<ToTheWaitingTunnel> ToTheWaitingTunnelMessages() {
    return {
        {"a Hello", {Avp(0, Word(6))}},
        {"a Hello ahead of the next Ns", {Avp(0, Word(6))}, 2},
        {"an SCCCN", {Avp(0, Word(3))}},
        {"a StopCCN", {Avp(0, Word(4)), Avp(9, Word(0x3333)), Avp(1, Word(1))}},
        {"a ZLB", {}},
        {"an SCCRQ", ForgedSCCRQAvps()},
        {"a data message", {}, 0, true},
    };
}

}  // namespace l2tptest
