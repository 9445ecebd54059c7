/*
 * Exercises a box on its own and inside a conduit: default results of operations a subclass leaves
 * alone, reports with nobody to take them, membership, and how a state change travels from box to
 * conduit. A recorder attached to the conduit gathers the reports as short texts, "S" for the
 * conduit and "B:a" for box a, and tests compare the whole list, so order and count both matter.
 * Recorders are declared before the conduit they watch, since destruction runs in reverse. Boxes
 * come from new; a test deletes one itself only after removing it or to check what its destructor
 * does.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oxaBox.h"
#include "oxaConduit.h"
#include "oxaTestBoxes.h"
#include "tests/support/log_capture.h"

namespace {

using mivtest::DebugKey;
using mivtest::LogCapture;
using oxatest::Journal;
using oxatest::Recorder;
using oxatest::TestBox;

// A box that overrides nothing.
class PlainBox : public OXABox {
public:
    // Starts outside any conduit, so a test can use the box alone or add it to a conduit itself.
    PlainBox() : OXABox(0x04FF0F00u, nullptr) {}
};

TEST(Box, DataOperationsDefaultToUnimplemented) {
    PlainBox box;
    LogCapture capture;
    char buffer[8];
    std::uint32_t length = 8;
    // Points at buffer so that a ReadPtr which touched its output would show in the comparison
    // below.
    void* data = buffer;
    EXPECT_EQ(box.Close(), OXAResult_Unimplemented);
    EXPECT_EQ(box.Open(), OXAResult_Unimplemented);
    EXPECT_EQ(box.Read(buffer, length), OXAResult_Unimplemented);
    EXPECT_EQ(length, 8u);
    EXPECT_EQ(box.ReadPtr(data, length), OXAResult_Unimplemented);
    EXPECT_EQ(data, buffer);
    EXPECT_EQ(box.Write(buffer, 3), OXAResult_Unimplemented);
    // Unlike the data operations, notifications and events nobody handles count as success.
    EXPECT_EQ(box.Notification(nullptr, nullptr, 0, OXAResult_IncomingDataAvailable, 5), OXAResult_NoError);
    EXPECT_EQ(box.EventHandler(1, 2, 3), OXAResult_NoError);
    const std::string out = capture.Stdout();
    // The pieces leave out the printed pointers, which differ from run to run. ", 8)" is Read's
    // length in decimal, ", 0x00000008)" ReadPtr's in hex and ", 3)" Write's.
    for (const char* text : {"OXABox::Close() unhandled\n", "OXABox::Open() unhandled\n", ", 8) unhandled\n",
                             "OXABox::ReadPtr(0x", ", 0x00000008) unhandled\n", ", 3) unhandled\n"})
        EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
}

TEST(Box, ReportsWithoutConduitFindNobody) {
    PlainBox box;
    LogCapture capture;
    EXPECT_EQ(box.Callback(0, OXAResult_ProgressIndication, 1), OXAResult_NoObjectsAvailable);
    EXPECT_EQ(box.Notify(0, OXAResult_ProgressIndication, 1, true), OXAResult_NoObjectsAvailable);
    EXPECT_EQ(box.GetConduit(), nullptr);
    EXPECT_EQ(box.GetCore(), nullptr);
    const std::string out = capture.Stdout();
    EXPECT_NE(out.find("OXABox::Callback(): no conduit available\n"), std::string::npos) << out;
    EXPECT_NE(out.find("OXABox::Notify(): no conduit available\n"), std::string::npos) << out;
}

TEST(Box, BoxConduitFollowsMembership) {
    OXAConduit conduit(nullptr);
    auto* box = new TestBox("a", nullptr, oxatest::kTypeA, &conduit);  // adds itself on top
    EXPECT_EQ(conduit.TopBox(), box);
    OxaInt value = 0;
    ASSERT_EQ(box->GetProperty(OXAProperty_BoxConduit, &value), OXAResult_NoError);
    EXPECT_EQ(value, reinterpret_cast<OxaInt>(&conduit));
    ASSERT_EQ(conduit.RemoveBox(box), OXAResult_NoError);
    ASSERT_EQ(box->GetProperty(OXAProperty_BoxConduit, &value), OXAResult_NoError);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(conduit.TopBox(), nullptr);
    // Once removed, the box belongs to the test again.
    delete box;
}

TEST(Box, OpenFromClosingReportsOnceAndDumpsOnce) {
    Recorder recorder;  // outlives the conduit, which reports while it is destroyed
    OXAConduit conduit(nullptr);
    recorder.Attach(&conduit);
    auto* box = new TestBox("a", nullptr, oxatest::kTypeA, &conduit);
    box->SetState(OXAObjectState_Closing, false);
    recorder.Clear();
    box->SetState(OXAObjectState_Open, false);
    // Setting the same state twice is no change, so the list below holds one entry, not two.
    box->SetState(OXAObjectState_Open, false);
    EXPECT_EQ(recorder.Texts(), (std::vector<std::string>{"B:a"}));
    EXPECT_EQ(box->dumpKind, static_cast<std::uint32_t>(OXADiagKind_Critical));
    // Open with the Broken flag is not "exactly Open": no dump.
    box->dumpKind = 0xFFFFFFFF;
    // Leaves Open first, so that the next call is a real change of state.
    box->SetState(OXAObjectState_Closed, false);
    box->SetState(OXAObjectState_Open | OXAObjectState_Broken, false);
    EXPECT_EQ(box->dumpKind, 0xFFFFFFFFu);
}

TEST(Box, BrokenBoxBreaksItsConduitFirst) {
    Recorder recorder;  // outlives the conduit, which reports while it is destroyed
    OXAConduit conduit(nullptr);
    recorder.Attach(&conduit);
    auto* box = new TestBox("a", nullptr, oxatest::kTypeA, &conduit);
    box->SetState(OXAObjectState_Open, false);
    recorder.Clear();
    box->SetState(box->GetState() | OXAObjectState_Broken, false);
    // The conduit was never opened, so it gains the Broken flag on top of Closed.
    EXPECT_EQ(conduit.GetState(), OXAObjectState_Closed | OXAObjectState_Broken);
    EXPECT_EQ(recorder.Texts(), (std::vector<std::string>{"S", "B:a"}));
    // A conduit that is broken already does not report it again.
    recorder.Clear();
    box->SetState(OXAObjectState_Closing | OXAObjectState_Broken, false);
    EXPECT_EQ(recorder.Texts(), (std::vector<std::string>{"B:a"}));
}

TEST(Box, BaseDumpPrintsNothing) {
    DebugKey key(true);
    OXAConduit conduit(nullptr);
    auto* box = new PlainBox;
    ASSERT_EQ(conduit.AddBox(box), OXAResult_NoError);
    LogCapture capture;
    box->SetState(OXAObjectState_Open, false);
    box->DumpProperties(OXADiagKind_Critical);
    EXPECT_EQ(capture.Stdout().find("DumpProperties"), std::string::npos);
    box->SetState(OXAObjectState_Closed, false);
}

TEST(Box, DestroyedBoxLeavesItsConduit) {
    OXAConduit conduit(nullptr);
    auto* lower = new TestBox("lower", nullptr, oxatest::kTypeA, &conduit);
    auto* upper = new TestBox("upper", nullptr, oxatest::kTypeA, &conduit);
    // Deleted while still a member: the destructor itself has to unlink the box, or TopBox would
    // return a dangling pointer.
    delete upper;
    EXPECT_EQ(conduit.TopBox(), lower);
    // Even from a conduit that is not closed, where a removal would be refused.
    conduit.SetState(OXAObjectState_Open, false);
    delete lower;
    EXPECT_EQ(conduit.TopBox(), nullptr);
    // Undoes the Open state that was forced by hand above before the conduit is destroyed.
    conduit.SetState(OXAObjectState_Closed, false);
}

}  // namespace
