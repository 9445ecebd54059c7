/*
 * Checks the data access of DAREFrame and what becomes of a frame on release. Data is either
 * attached, when the frame points at the caller's bytes, or copied into a buffer of its own, and
 * the first write to attached data makes that copy. Release then has three outcomes: the box takes
 * the frame for its wait queue, the owning thread keeps it as an idle frame, or it is destroyed.
 * Tests of release use frames bound to a box and its receive thread, while those of data access
 * get by with unbound local ones. Destroyed frames are counted in a global that each test using it
 * sets to zero first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "OxaBoxDARE/DAREFrame.h"
#include "OxaBoxDARE/oxaBoxDARE.h"
#include "dareTestBoxes.h"
#include "oxaConduit.h"
#include "tests/support/log_capture.h"

namespace {

using mivtest::DebugKey;
using mivtest::LogCapture;

std::atomic<int> g_framesDestroyed{0};

// A frame whose destruction is counted.
class CountedFrame : public DAREFrame {
public:
    // The base destructor is virtual, so the count also rises when the frame is deleted through a
    // DAREFrame pointer by code that does not know this class.
    ~CountedFrame() override { g_framesDestroyed.fetch_add(1); }
};

// A box that takes frames onto a list of its own when they are marked for a wait queue.
class KeepingBox : public OXABoxDARE {
public:
    KeepingBox() : OXABoxDARE(0x0520F000u, nullptr) {}
    // Returns 1 if the frame was taken and 0 if it was refused. Release hands the 1 on to its
    // caller, and after a 0 it recycles the frame.
    int OnPlaceFrameOnWaitQueue(DAREFrame* frame) override {
        if (!keeps) return 0;
        kept.PushBack(frame);
        return 1;
    }
    bool keeps = true;
    OXAQueue kept;
};

// A frame of the box's receive thread, as the thread hands it out.
DAREFrame* NewFrame(OXABoxDARE& box, bool counted = true) {
    DAREFrame* frame = counted ? new CountedFrame : new DAREFrame;
    frame->Initialize(&box);
    frame->SetOwningThread(box.GetRxThread());
    return frame;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

const std::uint8_t kBytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};

TEST(DAREFrame, ReadsAtOffsetsWithinTheData) {
    // Without raw, sizes 1, 2 and 4 are read as numbers: offset 2 with size 4 covers 03 04 05 06,
    // the number 0x03040506, which this machine stores as 06 05 04 03. Other sizes within the data
    // succeed but copy nothing. The wrapping cases guard the bounds check: in 32 bits 0xFFFFFFFF +
    // 2 is 1, which would look like an end within the six bytes.
    struct Case {
        const char* name;
        std::uint32_t offset;
        std::uint32_t size;
        bool raw;
        bool ok;
        std::vector<std::uint8_t> expected;  // the destination's first bytes afterwards
    };
    // Host-order values, as bytes of this (little-endian) machine.
    const Case cases[] = {
        {"one byte", 0, 1, false, true, {0x01, 0xEE}},
        {"16 bits in network order", 0, 2, false, true, {0x02, 0x01, 0xEE}},
        {"32 bits in network order", 0, 4, false, true, {0x04, 0x03, 0x02, 0x01}},
        {"ending at the end", 2, 4, false, true, {0x06, 0x05, 0x04, 0x03}},
        {"one byte past the end", 3, 4, false, false, {0xEE, 0xEE, 0xEE, 0xEE}},
        {"nothing at the end", 6, 0, false, true, {0xEE}},
        {"nothing beyond the end", 7, 0, false, false, {0xEE}},
        {"offset that would wrap", 0xFFFFFFFFu, 2, false, false, {0xEE, 0xEE}},
        {"size that would wrap", 2, 0xFFFFFFFFu, false, false, {0xEE, 0xEE}},
        {"size 3 copies nothing", 0, 3, false, true, {0xEE, 0xEE, 0xEE}},
        {"raw bytes as they are", 1, 3, true, true, {0x02, 0x03, 0x04, 0xEE}},
    };
    OXABoxDARE box(nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DAREFrame frame;
        frame.AttachData(kBytes, sizeof kBytes);
        std::uint8_t destination[8];
        // The filler shows which bytes were written: a refused read must leave the whole
        // destination at 0xEE, and a good one must not write beyond its size.
        std::memset(destination, 0xEE, sizeof destination);
        EXPECT_EQ(frame.GetDataAtOffset(c.offset, c.size, destination, c.raw), c.ok);
        EXPECT_EQ(frame.GetResult(), c.ok ? OXAResult_NoError : OXAResult_DAREDataSizeInvalid);
        EXPECT_EQ(std::vector<std::uint8_t>(destination, destination + c.expected.size()), c.expected);
    }
}

TEST(DAREFrame, WritesNumbersInNetworkOrder) {
    struct Case {
        const char* name;
        // Holds offset, size and value in that order.
        DAREValueAtOffset value;
        std::vector<std::uint8_t> expected;
    };
    // A value wider than its size loses its upper bits, so 0x1FF in one byte becomes FF. Four
    // bytes at offset 4 end at 8, so the six bytes of data grow by two instead of the write being
    // refused.
    const Case cases[] = {
        {"one byte", {1, 1, 0x1FF}, {0x01, 0xFF, 0x03, 0x04, 0x05, 0x06}},
        {"16 bits", {1, 2, 0xABCD}, {0x01, 0xAB, 0xCD, 0x04, 0x05, 0x06}},
        {"32 bits", {2, 4, 0xA1B2C3D4}, {0x01, 0x02, 0xA1, 0xB2, 0xC3, 0xD4}},
        {"32 bits growing the data", {4, 4, 0x0A0B0C0D}, {0x01, 0x02, 0x03, 0x04, 0x0A, 0x0B, 0x0C, 0x0D}},
        {"size 3 writes nothing", {0, 3, 0xFFFFFF}, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DAREFrame frame;
        frame.CopyData(kBytes, sizeof kBytes);
        EXPECT_TRUE(frame.SetValueAtOffset(c.value));
        EXPECT_EQ(std::vector<std::uint8_t>(frame.GetDataPtr(), frame.GetDataPtr() + frame.GetDataLen()), c.expected);
    }
}

TEST(DAREFrame, WritersNeverTouchTheCallersMemory) {
    using Edit = void (*)(DAREFrame&);
    struct Case {
        const char* name;
        Edit edit;
        std::vector<std::uint8_t> expected;
    };
    // Each edit changes the data in a different way. The last makes room and then fills it:
    // shifting right by 2 turns six bytes into eight, and the two new ones at the front take the
    // header.
    const Case cases[] = {
        {"value", [](DAREFrame& f) { f.SetValueAtOffset({0, 2, 0xFFFF}); }, {0xFF, 0xFF, 0x03, 0x04, 0x05, 0x06}},
        {"bytes", [](DAREFrame& f) { f.SetDataAtOffset(5, "\x99", 1); }, {0x01, 0x02, 0x03, 0x04, 0x05, 0x99}},
        {"discard front", [](DAREFrame& f) { f.DiscardFront(4); }, {0x05, 0x06}},
        {"room for a header", [](DAREFrame& f) { f.ShiftDataRight(2); f.SetDataAtOffset(0, "\xC8\x02", 2); },
         {0xC8, 0x02, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint8_t callers[sizeof kBytes];
        std::memcpy(callers, kBytes, sizeof kBytes);
        DAREFrame frame;
        frame.AttachData(callers, sizeof callers);
        // Shows that the frame really starts on the caller's array. Without this the check after
        // the edit could pass for a frame that had copied at once.
        EXPECT_EQ(frame.GetDataPtr(), callers);
        c.edit(frame);
        EXPECT_FALSE(frame.IsExternalData());
        EXPECT_NE(frame.GetDataPtr(), callers);
        EXPECT_EQ(std::memcmp(callers, kBytes, sizeof kBytes), 0);
        EXPECT_EQ(std::vector<std::uint8_t>(frame.GetDataPtr(), frame.GetDataPtr() + frame.GetDataLen()), c.expected);
    }
}

TEST(DAREFrame, AGapBehindTheEndIsZeroedNotLeftOverData) {
    DAREFrame frame;
    const std::string old(64, 'S');  // an earlier message in the reused buffer
    frame.CopyData(old.data(), static_cast<std::uint32_t>(old.size()));
    // Sets the length back to zero for the next use, while the buffer may still hold the old
    // bytes. The 64 written before reach well beyond the 11 used below, so a gap that was not
    // cleared would show "S".
    frame.Initialize(nullptr);
    ASSERT_EQ(frame.GetDataLen(), 0u);
    // Writing one byte at offset 10 of an empty frame makes the length 11 and leaves bytes 0 to 9
    // as the gap.
    ASSERT_TRUE(frame.SetDataAtOffset(10, "\x7F", 1));
    ASSERT_EQ(frame.GetDataLen(), 11u);
    for (std::uint32_t i = 0; i < 10; ++i) EXPECT_EQ(frame.GetDataPtr()[i], 0) << i;
    EXPECT_EQ(frame.GetDataPtr()[10], 0x7F);
}

TEST(DAREFrame, ReleaseKeepsAtMostTenIdleFramesPerThread) {
    OXABoxDARE box(nullptr);
    ASSERT_EQ(box.Open(), OXAResult_NoError);
    DARERxThread* rx = box.GetRxThread();
    std::vector<DAREFrame*> frames;
    for (int i = 0; i < 11; ++i) frames.push_back(NewFrame(box));
    // Reset once all eleven frames exist, so that only destructions from here on are counted.
    g_framesDestroyed = 0;
    for (int i = 0; i < 10; ++i) EXPECT_EQ(frames[i]->Release(false), 0);
    EXPECT_EQ(rx->GetFreeFrameCount(), 10u);
    EXPECT_EQ(g_framesDestroyed.load(), 0);
    // The list already holds its ten frames, so this one is destroyed instead of stored, and the
    // call returns 0 just as for the others.
    EXPECT_EQ(frames[10]->Release(false), 0);  // the eleventh
    EXPECT_EQ(rx->GetFreeFrameCount(), 10u);
    EXPECT_EQ(g_framesDestroyed.load(), 1);
    // Idle frames are unbound.
    EXPECT_EQ(frames[0]->GetOwner(), nullptr);
    EXPECT_EQ(frames[0]->GetOwningThread(), nullptr);
    EXPECT_EQ(box.Close(), OXAResult_NoError);  // frees the idle frames
    // One frame was destroyed by the eleventh release and ten by closing the box.
    EXPECT_EQ(g_framesDestroyed.load(), 11);
}

TEST(DAREFrame, AFrameForTheWaitQueueGoesToTheBoxOrIsRecycledWithALine) {
    DebugKey key(false);
    {
        KeepingBox box;
        ASSERT_EQ(box.Open(), OXAResult_NoError);
        DAREFrame* frame = NewFrame(box);
        frame->SetPlaceOnWaitQueue(true);
        EXPECT_EQ(frame->Release(false), 1);
        EXPECT_TRUE(box.kept.Contains(frame));
        EXPECT_FALSE(frame->GetPlaceOnWaitQueue());
        // The box's list has the frame now, so the test takes it off again and destroys it itself
        // before the box goes away.
        box.kept.Remove(frame);
        frame->Release(true);
        box.Close();
    }
    {
        KeepingBox box;
        // Makes the box refuse the frame, which leads Release to log the line and to put the frame
        // on the idle list.
        box.keeps = false;
        ASSERT_EQ(box.Open(), OXAResult_NoError);
        DAREFrame* frame = NewFrame(box);
        frame->SetFrameNumber(42);
        frame->SetPlaceOnWaitQueue(true);
        const std::uint32_t idle = box.GetRxThread()->GetFreeFrameCount();
        LogCapture capture;
        EXPECT_EQ(frame->Release(false), 0);
        const std::string out = capture.Stdout();
        EXPECT_TRUE(Contains(out, "ERROR: Frame 42 could not be added to wait queue...it will be destroyed instead")) << out;
        EXPECT_EQ(box.GetRxThread()->GetFreeFrameCount(), idle + 1);
        box.Close();
    }
}

TEST(DAREFrame, ReleaseWithDestroyNowAlwaysFrees) {
    KeepingBox box;
    ASSERT_EQ(box.Open(), OXAResult_NoError);
    g_framesDestroyed = 0;
    DAREFrame* frame = NewFrame(box);
    // Marked for the wait queue on purpose: destroying at once has to win over the mark, so the
    // box is not asked and no line about the queue is logged.
    frame->SetPlaceOnWaitQueue(true);
    LogCapture capture;
    EXPECT_EQ(frame->Release(true), 0);
    EXPECT_EQ(g_framesDestroyed.load(), 1);
    EXPECT_EQ(box.GetRxThread()->GetFreeFrameCount(), 0u);
    EXPECT_TRUE(box.kept.IsEmpty());
    EXPECT_FALSE(Contains(capture.Stdout(), "could not be added"));
    box.Close();
}

TEST(DAREFrame, SendToLowerBox) {
    OXAConduit conduit(nullptr);
    auto* wire = new daretest::WireBox;
    conduit.AddBox(wire);
    // This box gets its conduit through the constructor and not by AddBox. It still sits above the
    // wire, as the write counted below shows.
    auto* box = new OXABoxDARE(&conduit);
    ASSERT_EQ(conduit.Open(), OXAResult_NoError);

    DAREFrame* empty = NewFrame(*box, false);
    // A frame without data counts as sent, although nothing reaches the wire.
    EXPECT_TRUE(empty->SendToLowerBox());
    EXPECT_EQ(wire->written.Count(), 0u);
    empty->Release(true);

    DAREFrame* data = NewFrame(*box, false);
    data->CopyData("\0\0\0\1abc", 7);
    EXPECT_TRUE(data->SendToLowerBox());
    EXPECT_EQ(wire->written.Count(), 1u);
    wire->writeResult = OXAResult_GeneralError;
    // The same frame is sent a second time, so sending does not release it. The caller keeps it
    // and has to release it, also after a failure, when the result of the lower box can be read
    // from the frame.
    EXPECT_FALSE(data->SendToLowerBox());
    EXPECT_EQ(data->GetResult(), OXAResult_GeneralError);
    data->Release(true);

    // Has data but was never bound to a box, so there is no lower box to send to.
    DAREFrame unbound;
    unbound.CopyData("x", 1);
    EXPECT_FALSE(unbound.SendToLowerBox());
    EXPECT_EQ(unbound.GetResult(), OXAResult_InvalidObject);
    conduit.Close();
}

}  // namespace
