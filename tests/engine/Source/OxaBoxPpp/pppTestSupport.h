#pragma once
// Helpers of the PPP wire-layer tests: hex text to bytes, a layer-2 service whose layer 1 is
// a list of written byte strings, and frames of its queues.

#include <cctype>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "OxaBoxPpp/vekPppFrame.h"

namespace ppptest {

using Bytes = std::vector<std::uint8_t>;

// "7e ff 03" (spaces and other separators allowed) as bytes.
inline Bytes Hex(const std::string& text) {
    Bytes out;
    int high = -1;
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) continue;
        const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    return out;
}

inline std::string ToHex(const std::uint8_t* data, std::size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < length; ++i) {
        if (i) s += ' ';
        s += digits[data[i] >> 4];
        s += digits[data[i] & 15];
    }
    return s;
}
inline std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }

// A service whose layer 1 records what it is given.
class TestDriver : public CVekPppDriverBase {
public:
    bool WriteToL1(const std::uint8_t* data, std::uint32_t length) override {
        if (!layer1Open) return false;
        written.emplace_back(data, data + length);
        return true;
    }
    void FrameAboutToBeSent(CVekPppFrame*) override { ++aboutToBeSent; }
    void NotifyStatusChanged() override { ++statusNotifications; }

    // Synchronous framing (PPPoE) in both directions: no flags, stuffing or FCS.
    void SetSynchronous() {
        for (CVekPppFrameQ* q : {&RxQ(), &TxQ()}) {
            q->UseFcs(true, false);
            q->UseFlagSequences(true, false);
            q->UseByteStuffing(true, false);
        }
    }

    std::vector<std::unique_ptr<CVekPppFrame>> PopReceived() {
        std::vector<std::unique_ptr<CVekPppFrame>> frames;
        while (!RxQ().FrameQueueEmpty()) frames.emplace_back(RxQ().PopFrame());
        return frames;
    }

    bool layer1Open = true;
    std::vector<Bytes> written;
    int aboutToBeSent = 0;
    int statusNotifications = 0;
};

// A received frame holding the packet of the protocol (with FF 03 and a 2-byte protocol).
inline std::unique_ptr<CVekPppFrame> Received(TestDriver& driver, std::uint32_t protocol, const Bytes& packet) {
    auto frame = std::make_unique<CVekPppFrame>(packet.data(), static_cast<std::uint32_t>(packet.size()), protocol,
                                                &driver.RxQ(), false);
    frame->ComputeAndAppendFcsToFrame();
    driver.StampNewFrame(frame.get());
    return frame;
}

// An empty frame of the send queue, for building a packet in place.
inline std::unique_ptr<CVekPppFrame> Scratch(TestDriver& driver, std::uint32_t protocol) {
    return std::make_unique<CVekPppFrame>(nullptr, 0, protocol, &driver.TxQ(), false);
}

// The packet bytes (header and data up to Length) of a view.
inline Bytes PacketBytes(const CVekPppPkt& packet) {
    const std::uint8_t* data = packet.GetPacketData();
    return Bytes(data, data + packet.GetEffectiveLength());
}

}  // namespace ppptest
