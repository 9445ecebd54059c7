// The data-flow tracker: every frame reported once, with its direction, on its way through
// unchanged, in the synchronous and the asynchronous mode of the control threads.
#include "oxaBoxDataFlowTracker.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "oxaConduit.h"
#include "oxaCore.h"
#include "relayTestSupport.h"
#include "tests/support/log_capture.h"

namespace {

using relaytest::BottomBox;
using relaytest::Bytes;
using relaytest::TopBox;

struct Report {
    OXABoxDataFlowTracker* box;
    std::uint32_t direction;
    Bytes bytes;
};

// Guards the list below, as in the asynchronous mode the callback can run on other threads than
// the test's.
std::mutex g_lock;
std::vector<Report> g_reports;

// The callback is a plain function without a context argument, so its reports go to globals. The
// bytes are copied during the call, and a report therefore does not depend on the box's buffer
// afterwards.
void Record(OXABoxDataFlowTracker* box, std::uint32_t direction, const void* data, std::uint32_t length) {
    const auto* b = static_cast<const std::uint8_t*>(data);
    std::lock_guard<std::mutex> lock(g_lock);
    g_reports.push_back({box, direction, Bytes(b, b + length)});
}

std::vector<Report> Reports() {
    std::lock_guard<std::mutex> lock(g_lock);
    return g_reports;
}

// Builds a frame that tells its number: the first byte is the high part, the others the low byte,
// and the length runs from 3 to 42. For n = 300 that is 23 bytes, a 1 followed by bytes of 44; n =
// 1000 gives the three bytes 3, 232, 232.
Bytes FrameOf(std::uint32_t n) {
    Bytes frame(3 + n % 40, static_cast<std::uint8_t>(n));
    frame[0] = static_cast<std::uint8_t>(n >> 8);
    return frame;
}

TEST(DataFlowTracker, TheRegistrarMakesTheBoxAndTheCallbackIsAPropertyOfEveryState) {
    OXACore* core = OXACore::Create();
    ASSERT_NE(core, nullptr);
    {
        OXAConduit conduit(core);
        conduit.AddBox(new BottomBox);
        ASSERT_EQ(conduit.AddBox(OXABoxType_DataFlowTracker), OXAResult_NoError);
        auto* box = dynamic_cast<OXABoxDataFlowTracker*>(conduit.TopBox());
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->GetType(), 0x05040100u);
        EXPECT_STREQ(box->GetClassName(), "OXABoxDataFlowTracker");
        EXPECT_EQ(box->GetDiagKind(), 15u);
        // Starts at 1 so that the expected 0, meaning no callback, must really have been written.
        OxaInt value = 1;
        EXPECT_EQ(conduit.GetProperty(OXAProperty_DataFlowTrackerCallback, &value), OXAResult_NoError);
        EXPECT_EQ(value, 0u);
        // The function's address travels as an integer property, so OxaInt has to be wide enough
        // for a pointer.
        const auto callback = reinterpret_cast<OxaInt>(&Record);
        EXPECT_EQ(conduit.SetProperty(OXAProperty_DataFlowTrackerCallback, callback), OXAResult_NoError);
        // The same property is read and then cleared while the conduit is open, so the callback
        // can be changed without a close.
        ASSERT_EQ(conduit.Open(), OXAResult_NoError);
        EXPECT_EQ(conduit.GetProperty(OXAProperty_DataFlowTrackerCallback, &value), OXAResult_NoError);
        EXPECT_EQ(value, callback);
        EXPECT_EQ(conduit.SetProperty(OXAProperty_DataFlowTrackerCallback, static_cast<OxaInt>(0)), OXAResult_NoError);
        EXPECT_EQ(box->m_DataFlowCallback.load(), nullptr);
        conduit.Close();
    }
    OXACore::Release(core);
}

TEST(DataFlowTracker, EachFrameIsReportedOncePerDirectionAndPassesUnchanged) {
    for (const bool async : {false, true}) {
        SCOPED_TRACE(async ? "asynchronous" : "synchronous");
        {
            std::lock_guard<std::mutex> lock(g_lock);
            // The list is global and outlives a pass, so without this the second mode would count
            // the frames of the first as well.
            g_reports.clear();
        }
        OXAConduit conduit(nullptr);
        auto* bottom = new BottomBox;
        auto* tracker = new OXABoxDataFlowTracker(nullptr);
        auto* top = new TopBox;
        conduit.AddBox(bottom);
        conduit.AddBox(tracker);
        conduit.AddBox(top);
        // The mode is chosen before the open, for both directions alike.
        tracker->SetProperty(OXAProperty_DAREUseAsyncRX, static_cast<OxaInt>(async));
        tracker->SetProperty(OXAProperty_DAREUseAsyncTX, static_cast<OxaInt>(async));
        conduit.SetProperty(OXAProperty_DataFlowTrackerCallback, reinterpret_cast<OxaInt>(&Record));
        ASSERT_EQ(conduit.Open(), OXAResult_NoError);

        constexpr std::uint32_t kFrames = 300;
        // The two directions alternate, and their numbers do not overlap: 0 to 299 go up and 1000
        // to 1299 go down. A frame reported with the wrong direction would therefore not match
        // below.
        for (std::uint32_t n = 0; n < kFrames; ++n) {
            bottom->Inject(FrameOf(n));
            ASSERT_EQ(top->Write(FrameOf(1000 + n)), OXAResult_NoError);
        }
        // In the asynchronous mode frames may still be on their way when the loop ends, so the
        // test waits for both ends before it closes the conduit.
        ASSERT_TRUE(top->received.WaitFor(kFrames));
        ASSERT_TRUE(bottom->written.WaitFor(kFrames));
        conduit.Close();

        const auto reports = Reports();
        std::vector<Bytes> incoming;
        std::vector<Bytes> outgoing;
        for (const Report& r : reports) {
            EXPECT_EQ(r.box, tracker);
            (r.direction == 1 ? incoming : outgoing).push_back(r.bytes);
            // Direction 1 is incoming and 0 outgoing. The sorting above puts anything but 1 with
            // the outgoing frames, so this check is what catches a third value.
            EXPECT_LE(r.direction, 1u);
        }
        // The counts are asserted before the loop, which indexes both lists up to kFrames. Equal
        // counts also rule out frames reported twice.
        ASSERT_EQ(incoming.size(), kFrames);
        ASSERT_EQ(outgoing.size(), kFrames);
        const auto up = top->received.Frames();
        const auto down = bottom->written.Frames();
        // Compares by position, so the frames and their reports must keep their order within each
        // direction.
        for (std::uint32_t n = 0; n < kFrames; ++n) {
            EXPECT_EQ(incoming[n], FrameOf(n));
            EXPECT_EQ(outgoing[n], FrameOf(1000 + n));
            EXPECT_EQ(up[n].bytes, FrameOf(n));
            EXPECT_EQ(down[n].bytes, FrameOf(1000 + n));
        }
    }
}

TEST(DataFlowTracker, WithoutACallbackFramesPassAndEachIsNoted) {
    mivtest::DebugKey key(true);
    OXAConduit conduit(nullptr);
    auto* bottom = new BottomBox;
    auto* top = new TopBox;
    conduit.AddBox(bottom);
    conduit.AddBox(new OXABoxDataFlowTracker(nullptr));
    conduit.AddBox(top);
    ASSERT_EQ(conduit.Open(), OXAResult_NoError);
    // Starts after the open, so the captured text covers the two frames and not the opening.
    mivtest::LogCapture capture;
    bottom->Inject(FrameOf(1));
    ASSERT_EQ(top->Write(FrameOf(2)), OXAResult_NoError);
    const std::string out = capture.Stdout();
    EXPECT_EQ(top->received.Last(), FrameOf(1));
    EXPECT_EQ(bottom->written.Last(), FrameOf(2));
    const std::string line = "OXABoxDataFlowTracker => m_DataFlowCallback is NULL...not sending data flow info to callback";
    std::size_t count = 0;
    // Moves one character on from each hit to find the next. One frame went each way, so two notes
    // are expected; more would mean that a frame was noted twice.
    for (std::size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++count;
    EXPECT_EQ(count, 2u) << out;
    conduit.Close();
}

}  // namespace
