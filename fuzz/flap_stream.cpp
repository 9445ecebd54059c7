// Fuzzes the FLAP box's reassembly and checking of frames: the input is a stream of bytes from
// the peer behind an opened box, and a list of cuts. However the stream is cut, the box must hand
// up the same data frames and end with the same result, every frame's data at most 65535 bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "oxaBoxFLAP.h"
#include "oxaConduit.h"
#include "oxaLog.h"

namespace {

void Check(bool holds) {
    if (!holds) std::abort();
}

// The peer's side: it answers the box's sign-on with its own and takes every other write.
class Peer : public OXABox {
public:
    Peer() : OXABox(0x0420FA00u, nullptr) {}
    OXAResult Open() override {
        SetState(OXAObjectState_Open, false);
        return OXAResult_NoError;
    }
    OXAResult Close() override {
        SetState(OXAObjectState_Closed, false);
        return OXAResult_NoError;
    }
    OXAResult Write(const void* data, std::uint32_t length) override {
        if (!m_signedOn && length >= 2 && static_cast<const std::uint8_t*>(data)[1] == 1) {
            m_signedOn = true;
            static const std::uint8_t signon[] = {0x2A, 0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01};
            m_flap->Receive(signon, sizeof signon);
        }
        return OXAResult_NoError;
    }
    OXABoxFLAP* m_flap = nullptr;

private:
    bool m_signedOn = false;
};

struct Outcome {
    std::vector<std::string> packets;
    OXAResult last = OXAResult_NoError;
};

Outcome Run(const std::uint8_t* stream, std::size_t length, const std::vector<std::size_t>& cuts) {
    Outcome outcome;
    OXAConduit conduit(nullptr);
    auto* peer = new Peer;
    auto* flap = new OXABoxFLAP(nullptr);
    peer->m_flap = flap;
    conduit.AddBox(peer);
    conduit.AddBox(flap);
    if (conduit.Open() != OXAResult_NoError) std::abort();
    std::vector<char> buffer(70000);
    std::size_t at = 0;
    for (std::size_t i = 0; at < length; ++i) {
        std::size_t piece = cuts.empty() ? length : cuts[i % cuts.size()];
        if (piece > length - at) piece = length - at;
        // An exact-size copy, so that a read past the piece is caught.
        std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[piece]);
        std::memcpy(copy.get(), stream + at, piece);
        outcome.last = flap->Receive(copy.get(), static_cast<std::uint32_t>(piece));
        at += piece;
        for (;;) {
            std::uint32_t size = static_cast<std::uint32_t>(buffer.size());
            if (conduit.Read(buffer.data(), size) != OXAResult_NoError) break;
            Check(size >= 1 && size <= 65535);
            outcome.packets.emplace_back(buffer.data(), size);
        }
    }
    conduit.Close();
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = (OxaSetLogEnabled(0), true);
    (void)quiet;
    if (size < 1) return 0;
    // The first byte tells how many cut lengths follow; a cut of 0 counts as 1.
    const std::size_t count = data[0] % 8;
    if (size < 1 + count) return 0;
    std::vector<std::size_t> cuts;
    for (std::size_t i = 0; i < count; ++i) cuts.push_back(data[1 + i] ? data[1 + i] : 1);
    const std::uint8_t* stream = data + 1 + count;
    const std::size_t length = size - 1 - count;
    const Outcome whole = Run(stream, length, {});
    const Outcome cut = Run(stream, length, cuts);
    Check(whole.packets == cut.packets);
    Check((whole.last & 0x80000000u) == (cut.last & 0x80000000u));
    return 0;
}
