// Fuzzes the receive side of RFC 1662 framing: the collector that finds frames in a byte stream,
// the unescaping, the FCS check and the frame views over what it finds. The first byte chooses
// where the stream is cut into reads; whatever the cuts, the frames found must be the same.

#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "OxaBoxPpp/vekPppHdlc.h"
#include "ppp_fuzz_common.h"

namespace {

using Frames = std::vector<std::vector<std::uint8_t>>;

Frames Decode(const std::uint8_t* data, std::size_t size, std::size_t step) {
    CPppHdlcCodec codec;
    Frames frames;
    for (std::size_t at = 0; at < size; at += step) {
        codec.Decode(data + at, std::min(step, size - at), [&](const std::uint8_t* f, std::size_t n, bool good) {
            std::vector<std::uint8_t> frame(f, f + n);
            frame.push_back(good ? 1 : 0);
            frames.push_back(std::move(frame));
        });
        if (codec.Collector().Length() > CPppHdlcCollector::kDefaultLimit + step) std::abort();
    }
    return frames;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    pppfuzz::QuietLogWithDebugKey();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t step = 1 + data[0] % 17;
    ++data;
    --size;

    // The codec alone: any cutting gives the same frames, and so does the plain code.
    const Frames whole = Decode(data, size, size ? size : 1);
    if (Decode(data, size, step) != whole) std::abort();
    PppHdlcAllowVectorCode(false);
    const Frames plain = Decode(data, size, step);
    PppHdlcAllowVectorCode(true);
    if (plain != whole) std::abort();

    // The bytes as a frame to send: encoded by either code alike, and decoded back to themselves.
    if (size >= 4) {
        CPppEscapeMap map;
        map.BuildFromAccm(static_cast<std::uint32_t>(data[0]) << 24 | data[1] << 16 | data[2] << 8 | data[3]);
        std::vector<std::uint8_t> line, plainLine;
        PppHdlcEncodeFrame(data, size, map, line);
        PppHdlcAllowVectorCode(false);
        PppHdlcEncodeFrame(data, size, map, plainLine);
        PppHdlcAllowVectorCode(true);
        if (line != plainLine) std::abort();
        const Frames back = Decode(line.data(), line.size(), step);
        if (back.size() != 1 || back[0].back() != 1 ||
            !std::equal(data, data + size, back[0].begin(), back[0].end() - 1))
            std::abort();
    }

    // The frame queue of a PPP service, asynchronous, fed in the same reads.
    pppfuzz::Driver driver;
    driver.SetClient(size % 2 == 0);
    CVekPppFrameQ& rx = driver.RxQ();
    if (size > 3 && data[1] & 1) rx.Accm(true, 0);
    for (std::size_t at = 0; at < size; at += step) {
        rx.AppendIncomingBytesToFCB(data + at, static_cast<std::uint32_t>(std::min(step, size - at)));
        if (rx.GetFCBLength() > CPppHdlcCollector::kDefaultLimit + step) std::abort();
        while (!rx.FrameQueueEmpty()) {
            CVekPppFrame* frame = rx.PopFrame();
            CVekPppPkt* packet = frame->GetPppPacket();
            std::uint32_t n = 0;
            packet->GetDataAfterHeader(&n);
            packet->GetBytesBeyondLength(&n);
            if (packet->GetEffectiveLength() > packet->GetDataLength()) std::abort();
            driver.TraceFrame(frame);
            if (!packet->PacketIsValid()) driver.DiscardFrame(frame);
            delete frame;
        }
    }
    rx.EndsWithNoCarrier();
    return 0;
}
