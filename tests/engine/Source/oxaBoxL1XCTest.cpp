// The layer-1 crossover between two conduits: properties, the opens that must fail, frames that
// cross unchanged and no earlier than the delay, a side that is not open, and closing or
// destroying either side while frames flow.
#include "oxaBoxL1XC.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "oxaConduit.h"
#include "oxaCore.h"
#include "relayTestSupport.h"
#include "tests/support/log_capture.h"

namespace {

using relaytest::Bytes;
using relaytest::Clock;
using relaytest::TopBox;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Frame n: its number, then bytes that follow from it; 5 to 304 bytes long.
Bytes NumberedFrame(std::uint32_t n) {
    Bytes frame(4 + 1 + n % 300);
    frame[0] = static_cast<std::uint8_t>(n >> 24);
    frame[1] = static_cast<std::uint8_t>(n >> 16);
    frame[2] = static_cast<std::uint8_t>(n >> 8);
    frame[3] = static_cast<std::uint8_t>(n);
    for (std::size_t i = 4; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(n * 31 + i * 7);
    return frame;
}
std::uint32_t NumberOf(const Bytes& frame) {
    if (frame.size() < 4) return 0xFFFFFFFFu;
    return (std::uint32_t(frame[0]) << 24) | (std::uint32_t(frame[1]) << 16) | (std::uint32_t(frame[2]) << 8) | frame[3];
}

// One side: a crossover box at the bottom, a user on top.
struct Side {
    Side() {
        conduit->AddBox(box);
        conduit->AddBox(top);
    }
    std::unique_ptr<OXAConduit> conduit = std::make_unique<OXAConduit>(nullptr);
    OXABoxL1XC* box = new OXABoxL1XC(nullptr);
    TopBox* top = new TopBox;
};

// Two sides joined by their crossover boxes.
struct Wire {
    explicit Wire(std::uint32_t delayMs = 1) {
        for (Side* s : {&a, &b}) s->box->SetProperty(OXAProperty_L1XCCrossoverDelay, static_cast<OxaInt>(delayMs));
        a.conduit->SetProperty(OXAProperty_L1XCPeerConduit, reinterpret_cast<OxaInt>(b.conduit.get()));
        b.conduit->SetProperty(OXAProperty_L1XCPeerConduit, reinterpret_cast<OxaInt>(a.conduit.get()));
    }
    ~Wire() {
        if (a.conduit) a.conduit->Close();
        if (b.conduit) b.conduit->Close();
    }
    Side a;
    Side b;
};

TEST(L1XC, TheRegistrarMakesTheBoxWithItsDefaults) {
    OXACore* core = OXACore::Create();
    ASSERT_NE(core, nullptr);
    {
        OXAConduit conduit(core);
        ASSERT_EQ(conduit.AddBox(OXABoxType_L1XC), OXAResult_NoError);
        auto* box = dynamic_cast<OXABoxL1XC*>(conduit.TopBox());
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->GetType(), 0x05200500u);
        EXPECT_STREQ(box->GetClassName(), "OXABoxL1XC");
        EXPECT_EQ(box->GetDiagKind(), 12u);
        OxaInt value = 0;
        EXPECT_EQ(conduit.GetProperty(OXAProperty_L1XCCrossoverDelay, &value), OXAResult_NoError);
        EXPECT_EQ(value, 1u);
        EXPECT_EQ(conduit.GetProperty(OXAProperty_DAREUseAsyncRX, &value), OXAResult_NoError);
        EXPECT_EQ(value, 1u);
        EXPECT_EQ(conduit.GetProperty(OXAProperty_DAREUseAsyncTX, &value), OXAResult_NoError);
        EXPECT_EQ(value, 1u);
        EXPECT_EQ(conduit.GetProperty(OXAProperty_L1XCPeerConduit, &value), OXAResult_NoError);
        EXPECT_EQ(value, 0u);
        EXPECT_EQ(conduit.GetProperty(OXAProperty_L1XCPeerL1XCBox, &value), OXAResult_NoError);
        EXPECT_EQ(value, 0u);
    }
    OXACore::Release(core);
}

TEST(L1XC, PropertiesKeepWhatIsSetAndTheDelayIsNeverZero) {
    Side side;
    OXAConduit& c = *side.conduit;
    OxaInt value = 0;
    EXPECT_EQ(c.SetProperty(OXAProperty_L1XCCrossoverDelay, static_cast<OxaInt>(0)), OXAResult_NoError);
    c.GetProperty(OXAProperty_L1XCCrossoverDelay, &value);
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(c.SetProperty(OXAProperty_L1XCCrossoverDelay, static_cast<OxaInt>(250)), OXAResult_NoError);
    c.GetProperty(OXAProperty_L1XCCrossoverDelay, &value);
    EXPECT_EQ(value, 250u);

    OXAConduit other(nullptr);
    EXPECT_EQ(c.SetProperty(OXAProperty_L1XCPeerConduit, reinterpret_cast<OxaInt>(&other)), OXAResult_NoError);
    c.GetProperty(OXAProperty_L1XCPeerConduit, &value);
    EXPECT_EQ(value, reinterpret_cast<OxaInt>(&other));

    // A peer box is a crossover box that exists; anything else is refused.
    Side peer;
    EXPECT_EQ(c.SetProperty(OXAProperty_L1XCPeerL1XCBox, reinterpret_cast<OxaInt>(peer.box)), OXAResult_NoError);
    c.GetProperty(OXAProperty_L1XCPeerL1XCBox, &value);
    EXPECT_EQ(value, reinterpret_cast<OxaInt>(peer.box));
    EXPECT_EQ(side.box->SetProperty(OXAProperty_L1XCPeerL1XCBox, reinterpret_cast<OxaInt>(peer.top)),
              OXAResult_InvalidObject);
    EXPECT_EQ(side.box->GetPeerBox(), peer.box);
    EXPECT_EQ(c.SetProperty(OXAProperty_L1XCPeerL1XCBox, static_cast<OxaInt>(0)), OXAResult_NoError);
    EXPECT_EQ(side.box->GetPeerBox(), nullptr);

    char text[OXAPropertyStringSize];
    EXPECT_EQ(side.box->GetProperty(OXAProperty_L1XCCrossoverDelay, text), OXAResult_PropertyTypeMismatch);
    EXPECT_EQ(side.box->SetProperty(OXAProperty_L1XCCrossoverDelay, "5"), OXAResult_PropertyTypeMismatch);
}

TEST(L1XC, OpenFailsWithoutAPeerConduitAndWhenThePeerConduitHasNoCrossoverBox) {
    Side side;
    {
        mivtest::LogCapture capture;
        EXPECT_EQ(side.conduit->Open(), OXAResult_DARETimeout);
        const std::string out = capture.Stdout();
        EXPECT_TRUE(Contains(out, "OXABoxL1XC::OnProtocolOpen(): Cannot open unless Peer Conduit is set")) << out;
    }
    EXPECT_EQ(side.box->GetState(), OXAObjectState_Closed);
    side.conduit->Close();

    OXAConduit plain(nullptr);
    plain.AddBox(new TopBox);
    side.box->SetProperty(OXAProperty_L1XCPeerConduit, reinterpret_cast<OxaInt>(&plain));
    {
        mivtest::LogCapture capture;
        EXPECT_EQ(side.conduit->Open(), OXAResult_DARETimeout);
        const std::string out = capture.Stdout();
        EXPECT_TRUE(Contains(out,
                             "OXABoxL1XC::OnProtocolOpen(): Cannot open because of failure to set L1XCPeerL1XCBox "
                             "property on peer conduit"))
            << out;
    }
    EXPECT_EQ(side.box->GetState(), OXAObjectState_Closed);
    side.conduit->Close();
}

TEST(L1XC, FramesCrossUnchangedBothWaysAndNoEarlierThanTheDelay) {
    constexpr auto kDelay = std::chrono::milliseconds(40);
    Wire wire(40);
    ASSERT_EQ(wire.a.conduit->Open(), OXAResult_NoError);
    ASSERT_EQ(wire.b.conduit->Open(), OXAResult_NoError);
    EXPECT_EQ(wire.a.box->GetPeerBox(), wire.b.box);
    EXPECT_EQ(wire.b.box->GetPeerBox(), wire.a.box);

    const Bytes there = NumberedFrame(7);
    const Bytes back = NumberedFrame(299);
    const Clock::time_point sent = Clock::now();
    ASSERT_EQ(wire.a.top->Write(there), OXAResult_NoError);
    ASSERT_EQ(wire.b.top->Write(back), OXAResult_NoError);
    ASSERT_TRUE(wire.b.top->received.WaitFor(1));
    ASSERT_TRUE(wire.a.top->received.WaitFor(1));
    const auto atB = wire.b.top->received.Frames();
    const auto atA = wire.a.top->received.Frames();
    EXPECT_EQ(atB[0].bytes, there);
    EXPECT_EQ(atA[0].bytes, back);
    EXPECT_GE(atB[0].at - sent, kDelay);
    EXPECT_GE(atA[0].at - sent, kDelay);
    // Nothing came up on the side that wrote.
    EXPECT_EQ(wire.a.top->received.Count(), 1u);
    EXPECT_EQ(wire.b.top->received.Count(), 1u);
}

TEST(L1XC, FramesTowardASideThatIsNotOpenAreDroppedUntilItOpens) {
    Wire wire;
    mivtest::DebugKey key(true);
    // Once a write returns, the frame written before it has been handled: frame 100 only makes
    // sure of the ones before it, and may itself go either way.
    const auto is = [](std::uint32_t n) { return [n](const Bytes& f) { return NumberOf(f) == n; }; };
    // A opens alone: it is open, with no peer box yet.
    ASSERT_EQ(wire.a.conduit->Open(), OXAResult_NoError);
    EXPECT_EQ(wire.a.box->GetPeerBox(), nullptr);
    mivtest::LogCapture capture;
    for (std::uint32_t n = 1; n <= 5; ++n) ASSERT_EQ(wire.a.top->Write(NumberedFrame(n)), OXAResult_NoError);
    ASSERT_EQ(wire.a.top->Write(NumberedFrame(100)), OXAResult_NoError);
    ASSERT_EQ(wire.b.conduit->Open(), OXAResult_NoError);
    EXPECT_EQ(wire.a.box->GetPeerBox(), wire.b.box);
    ASSERT_EQ(wire.a.top->Write(NumberedFrame(6)), OXAResult_NoError);
    ASSERT_TRUE(wire.b.top->received.WaitForFrame(is(6)));

    // B closes: A's frames toward it are dropped; B opens again and they flow.
    ASSERT_EQ(wire.b.conduit->Close(), OXAResult_NoError);
    EXPECT_EQ(wire.a.box->GetPeerBox(), nullptr);
    for (std::uint32_t n = 7; n <= 9; ++n) ASSERT_EQ(wire.a.top->Write(NumberedFrame(n)), OXAResult_NoError);
    ASSERT_EQ(wire.a.top->Write(NumberedFrame(100)), OXAResult_NoError);
    ASSERT_EQ(wire.b.conduit->Open(), OXAResult_NoError);
    ASSERT_EQ(wire.a.top->Write(NumberedFrame(10)), OXAResult_NoError);
    ASSERT_TRUE(wire.b.top->received.WaitForFrame(is(10)));
    const std::string out = capture.Stdout();

    std::vector<std::uint32_t> arrived;
    for (const auto& frame : wire.b.top->received.Frames())
        if (NumberOf(frame.bytes) != 100) arrived.push_back(NumberOf(frame.bytes));
    EXPECT_EQ(arrived, (std::vector<std::uint32_t>{6, 10}));
    EXPECT_TRUE(Contains(out, "OXABoxL1XC::OnProcessOutgoingFrame(): Peer L1XC Box is DOWN!...did not transfer frame"))
        << out;
    // B's frames reach A too.
    ASSERT_EQ(wire.b.top->Write(NumberedFrame(11)), OXAResult_NoError);
    ASSERT_TRUE(wire.a.top->received.WaitForFrame(is(11)));
    EXPECT_EQ(wire.a.top->received.Count(), 1u);
}

// Writes frames 1..count into a side, recording when each was handed over.
void WriteFrames(Side& side, std::uint32_t count, std::vector<Clock::time_point>* sent,
                 std::atomic<std::uint32_t>* written) {
    for (std::uint32_t n = 1; n <= count; ++n) {
        (*sent)[n] = Clock::now();
        side.top->Write(NumberedFrame(n));
        written->store(n);
    }
}

// Every frame that arrived is one that was written, whole, in order, after its delay.
void ExpectIntactFrames(const std::vector<relaytest::Frame>& frames, const std::vector<Clock::time_point>& sent,
                        std::chrono::milliseconds delay) {
    std::uint32_t last = 0;
    int changed = 0;
    int early = 0;
    for (const auto& frame : frames) {
        const std::uint32_t n = NumberOf(frame.bytes);
        ASSERT_TRUE(n > last && n < sent.size()) << "frame " << n << " after " << last;
        last = n;
        if (frame.bytes != NumberedFrame(n)) ++changed;
        if (frame.at - sent[n] < delay) ++early;
    }
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(early, 0);
}

constexpr std::uint32_t kFrames = 10000;

TEST(L1XC, TenThousandFramesCrossWhileTheReceivingSideClosesAndOpensAgain) {
    Wire wire;
    ASSERT_EQ(wire.a.conduit->Open(), OXAResult_NoError);
    ASSERT_EQ(wire.b.conduit->Open(), OXAResult_NoError);
    std::vector<Clock::time_point> sent(kFrames + 1);
    std::atomic<std::uint32_t> written{0};
    std::thread writer([&] { WriteFrames(wire.a, kFrames, &sent, &written); });
    int cycles = 0;
    while (written.load() < kFrames) {
        // Each cycle waits for traffic, so that closes meet frames in flight.
        const std::uint32_t before = written.load();
        while (written.load() < std::min(before + 200, kFrames)) std::this_thread::sleep_for(std::chrono::microseconds(100));
        EXPECT_EQ(wire.b.conduit->Close(), OXAResult_NoError);
        EXPECT_EQ(wire.b.conduit->Open(), OXAResult_NoError);
        ++cycles;
    }
    writer.join();
    // A last frame through the open link: everything before it has been handled.
    ASSERT_EQ(wire.a.top->Write(NumberedFrame(kFrames + 1)), OXAResult_NoError);
    ASSERT_TRUE(wire.b.top->received.WaitForFrame([](const Bytes& f) { return NumberOf(f) == kFrames + 1; }));
    auto frames = wire.b.top->received.Frames();
    ASSERT_EQ(NumberOf(frames.back().bytes), kFrames + 1);
    frames.pop_back();
    EXPECT_GT(cycles, 10);
    EXPECT_GT(frames.size(), 0u);
    ExpectIntactFrames(frames, sent, std::chrono::milliseconds(1));
}

TEST(L1XC, TenThousandFramesCrossWhileTheSendingSideClosesAndOpensAgain) {
    Wire wire;
    ASSERT_EQ(wire.a.conduit->Open(), OXAResult_NoError);
    ASSERT_EQ(wire.b.conduit->Open(), OXAResult_NoError);
    std::vector<Clock::time_point> sent(kFrames + 1);
    std::atomic<std::uint32_t> written{0};
    std::thread writer([&] { WriteFrames(wire.a, kFrames, &sent, &written); });
    while (written.load() < kFrames) {
        const std::uint32_t before = written.load();
        while (written.load() < std::min(before + 200, kFrames)) std::this_thread::sleep_for(std::chrono::microseconds(100));
        EXPECT_EQ(wire.a.conduit->Close(), OXAResult_NoError);
        EXPECT_EQ(wire.a.conduit->Open(), OXAResult_NoError);
    }
    writer.join();
    ASSERT_EQ(wire.a.top->Write(NumberedFrame(kFrames + 1)), OXAResult_NoError);
    ASSERT_TRUE(wire.b.top->received.WaitForFrame([](const Bytes& f) { return NumberOf(f) == kFrames + 1; }));
    auto frames = wire.b.top->received.Frames();
    ASSERT_EQ(NumberOf(frames.back().bytes), kFrames + 1);
    frames.pop_back();
    EXPECT_GT(frames.size(), 0u);
    ExpectIntactFrames(frames, sent, std::chrono::milliseconds(1));
}

// Either side is destroyed while frames cross, and the other goes on, closes and goes.
TEST(L1XC, DestroyingTheReceivingSideWhileFramesCrossLeavesTheSenderWorking) {
    Wire wire;
    ASSERT_EQ(wire.a.conduit->Open(), OXAResult_NoError);
    ASSERT_EQ(wire.b.conduit->Open(), OXAResult_NoError);
    std::vector<Clock::time_point> sent(kFrames + 1);
    std::atomic<std::uint32_t> written{0};
    std::thread writer([&] { WriteFrames(wire.a, kFrames, &sent, &written); });
    while (written.load() < kFrames / 2) std::this_thread::sleep_for(std::chrono::microseconds(100));
    // What B received so far is kept before B goes.
    const auto frames = wire.b.top->received.Frames();
    wire.b.conduit.reset();  // closes and destroys B while A sends
    writer.join();
    EXPECT_EQ(wire.a.box->GetPeerBox(), nullptr);
    EXPECT_GT(frames.size(), 0u);
    ExpectIntactFrames(frames, sent, std::chrono::milliseconds(1));
    // A closes after its peer conduit has gone, and cannot open toward it again.
    EXPECT_EQ(wire.a.conduit->Close(), OXAResult_NoError);
    EXPECT_EQ(wire.a.conduit->Open(), OXAResult_DARETimeout);
}

TEST(L1XC, DestroyingASideWhileItsFrameWaitsOutTheDelayLeavesTheOtherWorking) {
    Wire wire(1);
    ASSERT_EQ(wire.a.conduit->Open(), OXAResult_NoError);
    ASSERT_EQ(wire.b.conduit->Open(), OXAResult_NoError);
    std::vector<Clock::time_point> sent(201);
    for (std::uint32_t n = 1; n <= 200; ++n) {
        sent[n] = Clock::now();
        ASSERT_EQ(wire.b.top->Write(NumberedFrame(n)), OXAResult_NoError);
    }
    ASSERT_TRUE(wire.a.top->received.WaitFor(200));
    const auto frames = wire.a.top->received.Frames();
    ExpectIntactFrames(frames, sent, std::chrono::milliseconds(1));
    // A long delay: A's frame is still on A's worker when A goes, which must not wait it out.
    wire.a.box->SetProperty(OXAProperty_L1XCCrossoverDelay, static_cast<OxaInt>(60000));
    ASSERT_EQ(wire.a.top->Write(NumberedFrame(1)), OXAResult_NoError);
    const Clock::time_point destroyed = Clock::now();
    wire.a.conduit.reset();
    EXPECT_LT(Clock::now() - destroyed, std::chrono::seconds(30));
    EXPECT_EQ(wire.b.box->GetPeerBox(), nullptr);
    EXPECT_EQ(wire.b.top->received.Count(), 0u);
    // B goes on: its frames are dropped, it closes, and it refuses to open toward the conduit
    // that has gone.
    EXPECT_EQ(wire.b.top->Write(NumberedFrame(1)), OXAResult_NoError);
    EXPECT_EQ(wire.b.conduit->Close(), OXAResult_NoError);
    EXPECT_EQ(wire.b.conduit->Open(), OXAResult_DARETimeout);
}

}  // namespace
