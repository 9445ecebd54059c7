/*
 * Drives a DARE box on its own and inside a conduit through opening, closing, failure, naming,
 * properties and data in both directions. A block injected at the wire box is announced upward,
 * fetched by the DARE box from below and taken by the user box, which counts it; a write goes down
 * the same stack and is counted at the wire. The state tests steer a subclass whose hooks can
 * withhold or reverse a state change, and its events let a second thread act while an open or
 * close is still in progress. Boxes made with new are handed to a conduit and not deleted here,
 * while boxes on the stack are used without one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "OxaBoxDARE/oxaBoxDARE.h"
#include "dareTestBoxes.h"
#include "oxaConduit.h"
#include "oxaCore.h"
#include "tests/engine/Source/oxaTestBoxes.h"
#include "tests/support/log_capture.h"

namespace {

using daretest::UserBox;
using daretest::WireBox;
using mivtest::DebugKey;
using mivtest::LogCapture;

constexpr std::uint32_t kTestDareType = 0x0520F300u;
// Upper bound for waits on a hook's event, so a hook that is not reached fails the test instead of
// hanging it.
constexpr std::uint32_t kWaitMs = 10000;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A DARE box whose open and close hooks do what the test says: reach the state at once, reach
// the other end state, or leave the state to someone else.
class TestDareBox : public OXABoxDARE {
public:
    // Normal reaches the state the hook is meant to reach. Nothing returns with the state
    // untouched, so the caller of Open or Close goes on waiting. Closed ends an open in the
    // opposite state; the close hook treats it like Nothing.
    enum class Hook { Normal, Nothing, Closed };
    TestDareBox() : OXABoxDARE(kTestDareType, nullptr) {}
    const char* GetClassName() const override { return "TestDareBox"; }
    void OnProtocolOpen() override {
        // Calls Open from inside the running open, on the same thread. The answer is kept in a
        // field because the outer Open returns its own result.
        if (reenter) reentered = Open();
        // Signalled before the state changes: with Nothing, a thread woken here finds the box
        // still Opening.
        openEntered.Set();
        if (openHook == Hook::Normal) SetObjectState(OXAObjectState_Open);
        if (openHook == Hook::Closed) SetObjectState(OXAObjectState_Closed);
    }
    void OnProtocolClose() override {
        // Wakes the test while the box is still Closing, provided the hook is told not to finish
        // the close.
        closeEntered.Set();
        if (closeHook == Hook::Normal) SetObjectState(OXAObjectState_Closed);
    }
    std::atomic<bool> reenter{false};
    // The start value is no result these tests expect, so a hook that did not re-enter cannot pass
    // for a real answer.
    std::atomic<OXAResult> reentered{0xFFFFFFFFu};
    std::atomic<Hook> openHook{Hook::Normal};
    std::atomic<Hook> closeHook{Hook::Normal};
    OXAEvent openEntered{true};
    OXAEvent closeEntered{true};
};

TEST(OXABoxDARE, TheRegistrarMakesThePlainBoxWhichOpensAtOnce) {
    OXACore* core = OXACore::Create();
    ASSERT_NE(core, nullptr);
    {
        // The block ends the conduit's life before the core it was built on is released.
        OXAConduit conduit(core);
        conduit.AddBox(new WireBox);
        ASSERT_EQ(conduit.AddBox(OXABoxType_DARE), OXAResult_NoError);
        // Adding by type number yields no pointer, so the new box is fetched from the top of the
        // conduit. The cast gives null if the registrar made some other class.
        auto* box = dynamic_cast<OXABoxDARE*>(conduit.TopBox());
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->GetType(), 0x05008700u);
        EXPECT_STREQ(box->GetClassName(), "OXABoxDARE");
        EXPECT_EQ(box->GetDiagKind(), 11u);
        EXPECT_EQ(box->GetState(), OXAObjectState_Closed);
        EXPECT_EQ(box->Open(), OXAResult_NoError);
        EXPECT_EQ(box->GetState(), OXAObjectState_Open);
        EXPECT_EQ(box->Open(), OXAResult_NoError);
        EXPECT_EQ(box->Close(), OXAResult_NoError);
        EXPECT_EQ(box->GetState(), OXAObjectState_Closed);
        EXPECT_EQ(box->Close(), OXAResult_NoError);  // harmless again
    }
    OXACore::Release(core);
}

TEST(OXABoxDARE, OpenAnswersByTheStateItFinds) {
    TestDareBox box;
    // Generous: the waits end on the state, not on the time.
    box.SetProperty(OXAProperty_DARETimeoutClose, static_cast<OxaInt>(60));
    // While Opening (asked from inside the open; another thread waits for the open lock).
    box.reenter = true;
    // Two answers come from this one call: the nested Open inside the hook gets Executing, then
    // the hook sets Open and the outer call succeeds.
    EXPECT_EQ(box.Open(), OXAResult_NoError);
    EXPECT_EQ(box.reentered.load(), OXAResult_Executing);
    EXPECT_EQ(box.Open(), OXAResult_NoError);  // while Open

    // With this hook Close stays blocked in Closing until someone else sets the end state, so it
    // has to run on its own thread.
    box.closeHook = TestDareBox::Hook::Nothing;
    OXAResult firstClose = 0;
    std::thread closer([&] { firstClose = box.Close(); });
    // Without this wait the next Open could run before the close has begun, find the box Open and
    // answer NoError.
    ASSERT_EQ(box.closeEntered.Wait(kWaitMs), OXAResult_NoError);
    EXPECT_EQ(box.Open(), OXAResult_ObjectBusy);  // while Closing
    // Plays the part of the driver that finishes late: the state set here is what lets the blocked
    // Close return. The join then orders the write to firstClose before it is read.
    box.SetObjectState(OXAObjectState_Closed);
    closer.join();
    EXPECT_EQ(firstClose, OXAResult_NoError);
}

TEST(OXABoxDARE, AnOpenThatNeverArrivesTimesOutAndBreaksTheBox) {
    DebugKey key(false);
    TestDareBox box;
    box.openHook = TestDareBox::Hook::Nothing;
    // A limit of 1 instead of the default 15 keeps the test short; the hook does nothing, so the
    // full limit is always spent.
    box.SetProperty(OXAProperty_DARETimeoutOpen, static_cast<OxaInt>(1));
    LogCapture capture;
    EXPECT_EQ(box.Open(), OXAResult_EventTimeout);
    const std::string out = capture.Stdout();
    EXPECT_TRUE(Contains(out, "Timed out waiting for the TestDareBox driver to complete it's Open attempt.")) << out;
    EXPECT_TRUE(Contains(out, "TestDareBox::Open() = 0x90000012")) << out;
    // Broken is a flag added to the state, not a state of its own. Opening remains underneath,
    // which is why the next Open answers Executing and does not start over.
    EXPECT_EQ(box.GetState(), OXAObjectState_Opening | OXAObjectState_Broken);
    EXPECT_EQ(box.GetLastResult(), OXAResult_EventTimeout);
    EXPECT_EQ(box.Open(), OXAResult_Executing);
    // A later Close still unbinds the threads.
    EXPECT_EQ(box.Close(), OXAResult_NoError);
    EXPECT_EQ(box.GetRxThread()->GetOwner(), nullptr);
    EXPECT_EQ(box.GetTxThread()->GetOwner(), nullptr);
    EXPECT_EQ(box.GetState(), OXAObjectState_Closed);
}

TEST(OXABoxDARE, AnOpenHookThatClosesTheBoxAnswersDareTimeoutAtOnce) {
    TestDareBox box;
    // The hook sets Closed before it returns, so Open has an end state to judge and no reason to
    // wait out its limit.
    box.openHook = TestDareBox::Hook::Closed;
    // The other end state was reached: not the time-out's EventTimeout.
    EXPECT_EQ(box.Open(), OXAResult_DARETimeout);
    EXPECT_EQ(box.GetState(), OXAObjectState_Closed);
    box.Close();
}

TEST(OXABoxDARE, AConduitThatBeginsToCloseCancelsTheOpen) {
    OXAConduit conduit(nullptr);
    conduit.AddBox(new WireBox);
    auto* box = new TestDareBox;
    conduit.AddBox(box);
    box->openHook = TestDareBox::Hook::Nothing;
    OXAResult opened = 0;
    // The hook leaves the box Opening, so this Open blocks and needs its own thread. The event
    // below makes sure that Close meets an open in progress, not a box that has yet to start.
    std::thread opener([&] { opened = conduit.Open(); });
    ASSERT_EQ(box->openEntered.Wait(kWaitMs), OXAResult_NoError);
    EXPECT_EQ(conduit.Close(), OXAResult_NoError);
    opener.join();
    // The cancelled open reports its own code, distinct from the EventTimeout of an expired limit
    // and from the DARETimeout of a hook that closes the box.
    EXPECT_EQ(opened, OXAResult_OperationCancelled);
    EXPECT_EQ(box->GetLastResult(), OXAResult_OperationCancelled);
    EXPECT_EQ(box->GetState(), OXAObjectState_Closed);
}

TEST(OXABoxDARE, TheFirstFailureStaysAndBrokenIsReportedOncePerOpen) {
    OXAConduit conduit(nullptr);
    oxatest::Recorder recorder;
    recorder.Attach(&conduit);
    conduit.AddBox(new WireBox);
    // Passing the conduit to the constructor places the box in it, above the wire, so no AddBox
    // follows.
    auto* box = new OXABoxDARE(&conduit);
    // Counts over the recorder's whole life, not per round, so the expected total equals the round
    // number: 1 after the first failure, 2 after the second round's. Each matching report must
    // also carry the first failure's code.
    auto brokenReports = [&] {
        int n = 0;
        for (const oxatest::Report& r : recorder.Reports())
            if (r.result == OXAResult_ConduitBroken && r.box == box) {
                ++n;
                EXPECT_EQ(r.parameter, 0x90000111u);
            }
        return n;
    };
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(conduit.Open(), OXAResult_NoError);
        // The return value tells failure from success: zero for NoError, non-zero for a failing
        // code, even one that is not stored.
        EXPECT_EQ(box->SetLastResult(OXAResult_NoError), 0);
        EXPECT_NE(box->SetLastResult(0x90000111u), 0);
        EXPECT_EQ(box->GetState(), OXAObjectState_Open | OXAObjectState_Broken);
        EXPECT_TRUE(conduit.GetState() & OXAObjectState_Broken);
        // The second failure is still answered as a failure but does not replace the first:
        // 0x90000111 stays the last result and no further report goes out.
        EXPECT_NE(box->SetLastResult(0x90000222u), 0);
        EXPECT_EQ(box->GetLastResult(), 0x90000111u);
        EXPECT_EQ(brokenReports(), round);
        box->SetObjectState(OXAObjectState_Open);  // still broken, not reported again
        EXPECT_EQ(brokenReports(), round);
        // Closing clears Broken along with Open, which is what allows the next round to report the
        // failure again.
        conduit.Close();
        EXPECT_EQ(box->GetState(), OXAObjectState_Closed);
    }
}

TEST(OXABoxDARE, AliasNames) {
    OXABoxDARE box(nullptr);
    OXAPropertyString text = {};
    EXPECT_EQ(box.GetProperty(OXAProperty_DAREAliasName, text), OXAResult_NoError);
    EXPECT_STREQ(text, "");
    ASSERT_EQ(box.Open(), OXAResult_NoError);
    // An unset alias is filled in at Open from the class name and the box's address. The cast
    // matches the %lX format; where unsigned long has 32 bits it drops the upper half of a 64-bit
    // address.
    char expected[64];
    std::snprintf(expected, sizeof expected, "[OXABoxDARE:%.8lX]",
                  static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(&box)));
    EXPECT_STREQ(box.GetName(), expected);
    box.Close();

    // An alias that is too long is cut, not refused: 60 characters go in with NoError and 49 come
    // back.
    const std::string sixty(60, 'a');
    EXPECT_EQ(box.SetProperty(OXAProperty_DAREAliasName, sixty.c_str()), OXAResult_NoError);
    EXPECT_EQ(box.GetProperty(OXAProperty_DAREAliasName, text), OXAResult_NoError);
    EXPECT_EQ(std::string(text), std::string(49, 'a'));
    ASSERT_EQ(box.SetProperty(OXAProperty_DAREAliasName, "Tunnel-7"), OXAResult_NoError);
    ASSERT_EQ(box.Open(), OXAResult_NoError);  // a set alias is kept
    EXPECT_STREQ(box.GetName(), "Tunnel-7");
    {
        // The inner block limits the key and the capture to the unit test's own output.
        DebugKey key(true);
        LogCapture capture;
        box.RunUnitTest();
        EXPECT_TRUE(Contains(capture.Stdout(), "[Tunnel-7] => DARE box name = OXABoxDARE"));
    }
    box.Close();
}

TEST(OXABoxDARE, PropertiesThroughTheHooks) {
    OXABoxDARE box(nullptr);
    struct Case {
        const char* name;
        std::uint32_t id;
        // The default expected from a fresh box; it is read before anything is set.
        OxaInt initial;
        OxaInt set;
        // Differs from the value set where a property is kept as a flag: asynchronous receiving is
        // given 7 and reads back 1.
        OxaInt readBack;
    };
    const Case cases[] = {
        {"frame diagnostics", OXAProperty_DAREEnableFrameDiags, 0, 1, 1},
        {"close time-out", OXAProperty_DARETimeoutClose, 5, 9, 9},
        {"open time-out", OXAProperty_DARETimeoutOpen, 15, 40, 40},
        {"asynchronous receiving", OXAProperty_DAREUseAsyncRX, 0, 7, 1},
        {"asynchronous sending", OXAProperty_DAREUseAsyncTX, 0, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No default in the table equals 12345, so a getter that reports success without writing
        // is noticed.
        OxaInt value = 12345;
        EXPECT_EQ(box.GetProperty(c.id, &value), OXAResult_NoError);
        EXPECT_EQ(value, c.initial);
        EXPECT_EQ(box.SetProperty(c.id, c.set), OXAResult_NoError);
        EXPECT_EQ(box.GetProperty(c.id, &value), OXAResult_NoError);
        EXPECT_EQ(value, c.readBack);
        // Texts of integer properties are not served.
        OXAPropertyString text = {};
        EXPECT_EQ(box.GetProperty(c.id, text), OXAResult_PropertyTypeMismatch);
        EXPECT_EQ(box.SetProperty(c.id, "1"), OXAResult_PropertyTypeMismatch);
    }
    // The last two rows switched both modes on. Asking the threads themselves shows that the
    // properties reached them and were not merely stored in the box.
    EXPECT_EQ(box.GetRxThread()->UseAsync(0, 0), 1);
    EXPECT_EQ(box.GetTxThread()->UseAsync(0, 0), 1);

    OxaInt value = 0;
    EXPECT_EQ(box.GetProperty(OXAProperty_DAREAliasName, &value), OXAResult_PropertyTypeMismatch);
    EXPECT_EQ(box.SetProperty(OXAProperty_DAREAliasName, static_cast<OxaInt>(1)), OXAResult_PropertyTypeMismatch);
    // This property is an action: setting it runs the unit test, and there is nothing to read.
    EXPECT_EQ(box.GetProperty(OXAProperty_DARERunUnitTest, &value), OXAResult_PropertyNotGettable);
    // Ids the hooks do not know go to the framework's tables.
    EXPECT_EQ(box.GetProperty(OXAProperty_ObjectType, &value), OXAResult_NoError);
    EXPECT_EQ(value, 0x05008700u);
    EXPECT_EQ(box.GetProperty(0x8500FFFFu, &value), OXAResult_UnknownProperty);
}

TEST(OXABoxDARE, AConduitHandsTheDarePropertiesToItsBox) {
    OXAConduit conduit(nullptr);
    conduit.AddBox(new WireBox);
    auto* box = new OXABoxDARE(&conduit);
    conduit.AddBox(new UserBox);
    // The conduit is given the property, not the box; it has to find the one among its three boxes
    // that knows the id.
    EXPECT_EQ(conduit.SetProperty(OXAProperty_DAREUseAsyncTX, static_cast<OxaInt>(1)), OXAResult_NoError);
    EXPECT_EQ(box->GetTxThread()->UseAsync(0, 0), 1);
    EXPECT_EQ(conduit.SetProperty(OXAProperty_DAREAliasName, "via conduit"), OXAResult_NoError);
    EXPECT_STREQ(box->GetName(), "via conduit");
}

TEST(OXABoxDARE, TheUnitTestWritesItsLines) {
    struct Case {
        const char* name;
        bool open;
        bool key;
        // Parts of lines that must appear in the captured output; those in the next field must
        // not.
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        {"closed, key off", false, false,
         {"DARE box name = OXABoxDARE", "OXA Object State = Closed", "Receive thread is running in Sync mode",
          "Send thread is running in Async mode", "(1) DareTrace ================BEGIN================",
          "[2] Note: DareWhisper call skipped because CAPS-lock is not on", "(3) DareWarning",
          "[5] Note: if CAPS-lock in on, DareAssert will isssue an assertion here instead of this message.",
          "(6) DareCritical ================END================", "OXABoxDARE Unit Test => Passed"},
         {"(2) DareWhisper"}},
        {"closed, key on", false, true, {"(2) DareWhisper", "(3) DareWarning"}, {"[2] Note", "[5] Note"}},
        {"open", true, false, {"OXA Object State = Open", "OXABoxDARE Unit Test => Passed"}, {"DareTrace", "DareWarning"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OXABoxDARE box(nullptr);
        // Only sending is made asynchronous, so the first case can tell the two mode lines apart:
        // Sync for receiving, Async for sending.
        box.SetProperty(OXAProperty_DAREUseAsyncTX, static_cast<OxaInt>(1));
        // Opened before the capture starts, so lines written by Open do not mix with those of the
        // unit test. An open box leaves out the trace samples that a closed one prints.
        if (c.open) {
            ASSERT_EQ(box.Open(), OXAResult_NoError);
        }
        DebugKey key(c.key);
        LogCapture capture;
        // Setting the property is what runs the test; the value 0 does not mean off.
        EXPECT_EQ(box.SetProperty(OXAProperty_DARERunUnitTest, static_cast<OxaInt>(0)), OXAResult_NoError);
        const std::string out = capture.Stdout();
        for (const std::string& line : c.present) EXPECT_TRUE(Contains(out, line)) << line << "\n" << out;
        for (const std::string& line : c.absent) EXPECT_FALSE(Contains(out, line)) << line << "\n" << out;
        box.Close();
    }
}

// ---- data

struct Stack {
    // Boxes are added from the bottom up, so this order makes the wire the source, the DARE box
    // the middle and the user the top. The members below are already built when this body runs.
    Stack() {
        conduit.AddBox(wire);
        conduit.AddBox(box);
        conduit.AddBox(user);
    }
    OXAConduit conduit{nullptr};
    WireBox* wire = new WireBox;
    OXABoxDARE* box = new OXABoxDARE(nullptr);
    UserBox* user = new UserBox;
};

TEST(OXABoxDARE, ABoxBelowWithoutPointersIsReadIntoTheGrowingReadBuffer) {
    DebugKey key(false);
    Stack s;
    // ReadPtr on the wire now answers Unimplemented, which forces the DARE box to read into a
    // buffer of its own. When that is too small, the wire reports the size needed and keeps the
    // block, so a second read can fetch it.
    s.wire->handsOutPointers = false;
    ASSERT_EQ(s.conduit.Open(), OXAResult_NoError);
    LogCapture capture;
    // The sizes climb to make the buffer grow, then drop to 64, where a length left over from the
    // 70000-byte block would show in the byte count.
    for (std::uint32_t size : {100u, 2048u, 5000u, 70000u, 64u}) {
        SCOPED_TRACE(size);
        std::vector<std::uint8_t> block(size);
        for (std::uint32_t i = 0; i < size; ++i) block[i] = static_cast<std::uint8_t>(i * 7);
        // The block's size doubles as its sequence number, so Last() identifies the block that
        // arrived.
        daretest::PutNumber(block.data(), size);
        const std::uint64_t before = s.user->received.Count();
        const std::uint64_t bytes = s.user->received.Bytes();
        // Receiving is synchronous by default, so the block has been delivered when Inject returns
        // and the counters can be compared without waiting.
        ASSERT_EQ(s.wire->Inject(block.data(), size), OXAResult_StopNotification);
        EXPECT_EQ(s.user->received.Count(), before + 1);
        EXPECT_EQ(s.user->received.Bytes(), bytes + size);
        EXPECT_EQ(s.user->received.Last(), size);
    }
    EXPECT_FALSE(Contains(capture.Stdout(), "Implementation Error")) << capture.Stdout();
    s.conduit.Close();
}

TEST(OXABoxDARE, DataTheUpperBoxDoesNotTakeIsDiscardedWithALine) {
    DebugKey key(false);
    Stack s;
    // The user box now stops the notification without calling ReadPtr, which leaves the frame
    // untaken in the DARE box.
    s.user->takes = false;
    ASSERT_EQ(s.conduit.Open(), OXAResult_NoError);
    LogCapture capture;
    s.wire->Inject("\0\0\0\1", 4);
    const std::string out = capture.Stdout();
    EXPECT_TRUE(Contains(out, "Upper box did not correctly read data, frame 1 discarded")) << out;
    s.conduit.Close();
}

TEST(OXABoxDARE, AtTheTopItsDataGoesToTheConduitsReadQueue) {
    OXAConduit conduit(nullptr);
    auto* wire = new WireBox;
    conduit.AddBox(wire);
    conduit.AddBox(new OXABoxDARE(nullptr));
    ASSERT_EQ(conduit.Open(), OXAResult_NoError);
    // Nine bytes: the four-byte number 7 and five letters. The length is given because the literal
    // begins with NUL bytes.
    wire->Inject("\0\0\0\7hello", 9);
    char buffer[4];
    std::uint32_t length = sizeof buffer;
    // A buffer that is too small gets the needed size in length and the block stays queued, so the
    // larger read below still finds all nine bytes.
    EXPECT_EQ(conduit.Read(buffer, length), OXAResult_OutOfMemory);
    EXPECT_EQ(length, 9u);
    char big[16];
    length = sizeof big;
    ASSERT_EQ(conduit.Read(big, length), OXAResult_NoError);
    EXPECT_EQ(std::string(big, length), std::string("\0\0\0\7hello", 9));
    conduit.Close();
}

TEST(OXABoxDARE, WritesReachTheBoxBelowAndItsFailureComesBack) {
    Stack s;
    EXPECT_EQ(s.box->Write("abcd", 4), OXAResult_ObjectNotOpen);
    std::uint8_t data[] = {0, 0, 0, 1, 'x'};
    std::uint32_t room = sizeof data;
    // A refused Read also sets the length to 0, so the caller cannot take the five bytes of room
    // for data.
    EXPECT_EQ(s.box->Read(data, room), OXAResult_ObjectNotOpen);
    EXPECT_EQ(room, 0u);
    ASSERT_EQ(s.conduit.Open(), OXAResult_NoError);
    EXPECT_EQ(s.conduit.Write(data, sizeof data), OXAResult_NoError);
    EXPECT_EQ(s.wire->written.Count(), 1u);
    EXPECT_EQ(s.wire->lastWritten.load(), data);  // synchronously: the writer's own bytes, no copy
    // The wire now refuses writes, and its code must come back unchanged through the DARE box and
    // the conduit.
    s.wire->writeResult = OXAResult_GeneralError;
    EXPECT_EQ(s.conduit.Write(data, sizeof data), OXAResult_GeneralError);
    s.conduit.Close();
    EXPECT_EQ(s.box->Write("abcd", 4), OXAResult_ObjectNotOpen);
}

TEST(OXABoxDARE, FramesAreNumberedFromOneAtEveryOpen) {
    Stack s;
    for (int open = 0; open < 2; ++open) {
        ASSERT_EQ(s.conduit.Open(), OXAResult_NoError);
        for (std::uint32_t n = 1; n <= 3; ++n) {
            DARERxThread* rx = s.box->GetRxThread();
            DAREFrame* frame = rx->GetPendingFrame();
            ASSERT_NE(frame, nullptr);
            // Fills and stamps the pending frame by hand, without a notification, so the numbering
            // can be checked on its own.
            frame->CopyData("\0\0\0\0", 4);
            s.box->StampFrame(frame);
            EXPECT_EQ(frame->GetFrameNumber(), n);
            EXPECT_EQ(frame->GetDeliveryCount(), 1u);
            // Clearing the slot lets the next pass obtain a fresh frame; stamping it gives the
            // next number. After Close and a new Open the count starts again at 1.
            rx->SetPendingFrame(nullptr);  // releases it
        }
        s.conduit.Close();
    }
}

}  // namespace
