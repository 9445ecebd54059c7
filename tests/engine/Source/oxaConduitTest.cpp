/*
 * Builds conduits over stacks of fixture boxes and checks opening, closing, notifying, reading,
 * writing and property access. Boxes write their calls to a shared journal, while the recorder
 * keeps what reached the user callback; the tests compare both with expected lists. Where
 * operations overlap, a test holds a box inside its open or close with an event, waits until the
 * box has entered it, starts the rival call and then lets the box go. Hook functions make calls
 * back into the conduit from inside an open or a report. The conduit owns boxes that were put into
 * it, so the raw box pointers in the tests end with it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "oxaConduit.h"
#include "oxaPlatform.h"
#include "oxaTestBoxes.h"
#include "platform/kernel/thread.h"
#include "tests/support/log_capture.h"

namespace {

using mivtest::LogCapture;
using oxatest::Journal;
using oxatest::Recorder;
using oxatest::TestBox;
using Texts = std::vector<std::string>;

// Limit for waiting on a fixture event, so that a hang becomes a failed assertion.
// WorkerBox::Close uses the same limit to detect two closes waiting for each other.
constexpr std::uint32_t kWaitMs = 10000;
// Must count as a failure for OxaFailed, since ReopenOnFailure acts only on failed results.
constexpr OXAResult kBoxFailure = 0x84200207u;

// A conduit over fixture boxes b0 (bottom) .. bn (top), with a recording callback. The journal
// and recorder outlive the conduit, which still reports while it is destroyed.
struct Stack {
    Journal journal;
    Recorder recorder;
    std::unique_ptr<OXAConduit> conduit = std::make_unique<OXAConduit>(nullptr);
    std::vector<TestBox*> boxes;

    // Boxes are made in index order and given the conduit, which puts each new one on top:
    // openResults[0] belongs to the bottom box. A types list shorter than openResults leaves the
    // remaining boxes with kTypeA.
    Stack(std::vector<OXAResult> openResults, bool async, std::vector<std::uint32_t> types = {}) {
        recorder.Attach(conduit.get());
        for (std::size_t i = 0; i < openResults.size(); ++i) {
            const std::uint32_t type = i < types.size() ? types[i] : oxatest::kTypeA;
            auto* box = new TestBox("b" + std::to_string(i), &journal, type, conduit.get());
            box->openResult = openResults[i];
            boxes.push_back(box);
        }
        conduit->SetProperty(OXAProperty_ConduitIsAsync, async ? 1 : 0);
    }
    // Members are destroyed in reverse order of declaration, which would end the vector of boxes
    // before the conduit. The explicit reset destroys the conduit while the other members still
    // exist.
    ~Stack() { conduit.reset(); }

    // The open result that reached the callback (no box, not a progress report).
    std::vector<OXAResult> OpenReports() {
        std::vector<OXAResult> out;
        for (const auto& r : recorder.Reports())
            if (!r.box && r.result != OXAResult_ProgressIndication) out.push_back(r.result);
        return out;
    }
    // Polls for up to about 10 s (2000 sleeps of 5 ms). More reports than asked for also give
    // true, so callers compare the whole list afterwards to catch a surplus one.
    bool WaitForOpenReports(std::size_t count) {
        for (int i = 0; i < 2000 && OpenReports().size() < count; ++i) OxaSleep(5);
        return OpenReports().size() >= count;
    }
};

// One matching bit is enough: passing Open and Closed together waits for whichever end state comes
// first. Gives up after 10000 sleeps of 1 ms.
bool WaitForState(OXAConduit* conduit, std::uint32_t bits) {
    for (int i = 0; i < 10000; ++i) {
        if (conduit->GetState() & bits) return true;
        OxaSleep(1);
    }
    return false;
}

// ---- open and close over a table of stacks

struct StackCase {
    const char* name;
    // Bottom box first, as in the Stack constructor; the length sets the number of boxes.
    std::vector<OXAResult> openResults;
    bool async;
    // What Open returns, as opposed to the result the callback gets: an asynchronous open returns
    // Executing and its real outcome comes later as a report.
    OXAResult openReturns;
    OXAResult reported;
    Texts opens;
    // Closes made by the failing open itself, before the test calls Close.
    Texts closesAfterOpen;
    std::uint32_t stateAfterOpen;
};

class ConduitStacks : public testing::TestWithParam<StackCase> {};

TEST_P(ConduitStacks, OpenBottomFirstCloseTopFirst) {
    const StackCase& c = GetParam();
    Stack s(c.openResults, c.async);
    const std::uint32_t caller = pf::CurrentThreadId();
    EXPECT_EQ(s.conduit->Open(), c.openReturns);
    ASSERT_TRUE(s.WaitForOpenReports(1));
    // The state is compared below, so an asynchronous open must first have reached one of its two
    // end states.
    if (c.async) WaitForState(s.conduit.get(), OXAObjectState_Open | OXAObjectState_Closed);
    EXPECT_EQ(s.OpenReports(), std::vector<OXAResult>{c.reported});
    EXPECT_EQ(s.journal.Matching("open:"), c.opens);
    EXPECT_EQ(s.journal.Matching("close:"), c.closesAfterOpen);
    EXPECT_EQ(s.conduit->GetState(), c.stateAfterOpen);

    // The open ran on the caller's thread, or on another thread when asynchronous.
    const std::uint32_t opener = s.journal.ThreadOf("open:b0");
    // Comparing two truths checks both modes at once: the threads must be equal for a synchronous
    // open and different for an asynchronous one.
    EXPECT_EQ(opener == caller, !c.async);
    for (const auto& r : s.recorder.Reports()) {
        if (!r.box && r.result == c.reported) {
            EXPECT_EQ(r.thread == caller, !c.async);
        }
    }

    // Drops the closes of a failed open, so that what follows shows this Close alone. On a conduit
    // that is closed already it returns no error and calls no box.
    s.journal.Clear();
    EXPECT_EQ(s.conduit->Close(), OXAResult_NoError);
    EXPECT_EQ(s.conduit->GetState(), OXAObjectState_Closed);
    if (c.stateAfterOpen == OXAObjectState_Open) {
        Texts topFirst;
        // The index is unsigned, so the test and the decrement are one step: for three boxes, i
        // runs 2, 1, 0 and the loop ends before it could wrap.
        for (std::size_t i = c.openResults.size(); i-- > 0;) topFirst.push_back("b" + std::to_string(i));
        EXPECT_EQ(s.journal.Matching("close:"), topFirst);
    } else {
        EXPECT_TRUE(s.journal.Matching("close:").empty());
    }
}

// A failed open closes the whole stack from the top, including boxes it did not reach. In
// MiddleFails b0 opens and b1 fails, so b2 is not opened, yet the closes are b2, b1, b0.
const StackCase kStackCases[] = {
    {"ThreeOpen", {0, 0, 0}, false, 0, 0, {"b0", "b1", "b2"}, {}, OXAObjectState_Open},
    {"MiddleFails", {0, kBoxFailure, 0}, false, kBoxFailure, kBoxFailure, {"b0", "b1"}, {"b2", "b1", "b0"},
     OXAObjectState_Closed},
    {"BottomFails", {kBoxFailure, 0}, false, kBoxFailure, kBoxFailure, {"b0"}, {"b1", "b0"}, OXAObjectState_Closed},
    {"TopFails", {0, 0, kBoxFailure}, false, kBoxFailure, kBoxFailure, {"b0", "b1", "b2"}, {"b2", "b1", "b0"},
     OXAObjectState_Closed},
    {"AsyncThreeOpen", {0, 0, 0}, true, OXAResult_Executing, 0, {"b0", "b1", "b2"}, {}, OXAObjectState_Open},
    {"AsyncMiddleFails", {0, kBoxFailure, 0}, true, OXAResult_Executing, kBoxFailure, {"b0", "b1"},
     {"b2", "b1", "b0"}, OXAObjectState_Closed},
};

// The name becomes part of the test's name, so gtest needs it unique within the table and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Table, ConduitStacks, testing::ValuesIn(kStackCases),
                         [](const testing::TestParamInfo<StackCase>& info) { return std::string(info.param.name); });

TEST(Conduit, ReportsOfASynchronousOpenInOrder) {
    Stack s({0}, false);
    ASSERT_EQ(s.conduit->Open(), OXAResult_NoError);
    // The open is synchronous, so the reports are complete when Open returns. S is a state change
    // of the conduit, B one of the named box, and R the result in hex: the conduit and the box
    // each change state twice before the result.
    EXPECT_EQ(s.recorder.Texts(), (Texts{"S", "B:b0", "B:b0", "S", "R=00000000"}));
    s.recorder.Clear();
    EXPECT_EQ(s.conduit->Open(), OXAResult_NoError);  // already open: nothing happens
    EXPECT_TRUE(s.recorder.Texts().empty());
}

// The failure result comes after the conduit has reported Closed. A callback can therefore open
// the conduit again from that report, as ReopenFromTheOpenReport does.
TEST(Conduit, ReportsOfAFailedOpenInOrder) {
    Stack s({kBoxFailure}, false);
    ASSERT_EQ(s.conduit->Open(), kBoxFailure);
    // Opening, the box opening and failing, Close Requested, Closing, Closed, the result.
    EXPECT_EQ(s.recorder.Texts(), (Texts{"S", "B:b0", "B:b0", "S", "S", "S", "R=84200207"}));
}

TEST(Conduit, OpenWithoutBoxesReportsNothing) {
    Journal journal;
    Recorder recorder;
    // Declared after the recorder and so destroyed before it, which keeps the recorder there for
    // reports made during destruction.
    OXAConduit conduit(nullptr);
    recorder.Attach(&conduit);
    EXPECT_EQ(conduit.Open(), OXAResult_NoObjectsAvailable);
    EXPECT_EQ(conduit.OpenSync(), OXAResult_NoObjectsAvailable);
    EXPECT_TRUE(recorder.Reports().empty());
    EXPECT_EQ(conduit.GetState(), OXAObjectState_Closed);
}

TEST(Conduit, SecondOpenDuringAnAsynchronousOpenIsExecuting) {
    Stack s({0, 0}, true);
    s.boxes[1]->holdOpen = true;
    ASSERT_EQ(s.conduit->Open(), OXAResult_Executing);
    // Makes sure the first open is inside b1 before the second one is tried. The second returns
    // Executing and starts nothing: one result is reported and each box is opened once.
    ASSERT_EQ(s.boxes[1]->openEntered.Wait(kWaitMs), OXAResult_NoError);
    EXPECT_EQ(s.conduit->Open(), OXAResult_Executing);
    s.boxes[1]->openGate.Set();
    ASSERT_TRUE(s.WaitForOpenReports(1));
    EXPECT_EQ(s.OpenReports(), std::vector<OXAResult>{OXAResult_NoError});
    EXPECT_EQ(s.journal.Matching("open:"), (Texts{"b0", "b1"}));
}

TEST(Conduit, AsynchronousOpenWithoutAThread) {
    Stack s({0}, true);
    // Makes a single thread start fail with EAGAIN. The open then both returns and reports
    // AsyncNotPossible and leaves the conduit closed, so the later Open gets its thread and
    // succeeds.
    pf::FailThreadStartsForTest(1, EAGAIN);
    EXPECT_EQ(s.conduit->Open(), OXAResult_AsyncNotPossible);
    EXPECT_EQ(s.conduit->GetState(), OXAObjectState_Closed);
    EXPECT_EQ(s.OpenReports(), std::vector<OXAResult>{OXAResult_AsyncNotPossible});
    EXPECT_TRUE(s.journal.Matching("open:").empty());
    // The next open works.
    s.recorder.Clear();
    EXPECT_EQ(s.conduit->Open(), OXAResult_Executing);
    ASSERT_TRUE(s.WaitForOpenReports(1));
    EXPECT_EQ(s.OpenReports(), std::vector<OXAResult>{OXAResult_NoError});
}

// The walk runs from the top: b2 closes, b1 fails and b0 is not asked. Close returns the box's
// failure, but the conduit still ends up in the Closed state.
TEST(Conduit, CloseStopsAtTheFirstFailingBox) {
    Stack s({0, 0, 0}, false);
    ASSERT_EQ(s.conduit->Open(), OXAResult_NoError);
    s.boxes[1]->closeResult = 0x84FF0001u;
    s.journal.Clear();
    EXPECT_EQ(s.conduit->Close(), 0x84FF0001u);
    EXPECT_EQ(s.journal.Matching("close:"), (Texts{"b2", "b1"}));
    EXPECT_EQ(s.conduit->GetState(), OXAObjectState_Closed);
    // Put back before teardown, where each box is closed once more as it is destroyed.
    s.boxes[1]->closeResult = OXAResult_NoError;
}

TEST(Conduit, OpenWhileClosingIsBusy) {
    Stack s({0}, false);
    ASSERT_EQ(s.conduit->Open(), OXAResult_NoError);
    s.boxes[0]->holdClose = true;
    std::thread closer([&] { s.conduit->Close(); });
    // From here until closeGate is set the conduit is in the middle of closing, so the Open below
    // must be refused. The refusal is both returned and reported to the callback.
    ASSERT_EQ(s.boxes[0]->closeEntered.Wait(kWaitMs), OXAResult_NoError);
    s.recorder.Clear();
    EXPECT_EQ(s.conduit->Open(), OXAResult_ObjectBusy);
    EXPECT_EQ(s.OpenReports(), std::vector<OXAResult>{OXAResult_ObjectBusy});
    s.boxes[0]->openGate.Set();
    s.boxes[0]->closeGate.Set();
    closer.join();
}

// ---- closes that overlap opens and other closes

TEST(Conduit, CloseDuringAnAsynchronousOpen) {
    // Repeated because the interleaving of the closer, the open thread and the releaser differs
    // from round to round.
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        Stack s({0, 0, 0}, true);
        TestBox* slow = s.boxes[1];
        slow->holdOpen = true;
        ASSERT_EQ(s.conduit->Open(), OXAResult_Executing);
        ASSERT_EQ(slow->openEntered.Wait(kWaitMs), OXAResult_NoError);
        OXAConduit* conduit = s.conduit.get();
        // The main thread blocks in Close until the open has ended, so another thread must release
        // the box. Waiting for CloseRequested first guarantees that the close overlaps the open.
        std::thread releaser([conduit, slow] {
            WaitForState(conduit, OXAObjectState_CloseRequested);
            slow->openGate.Set();
        });
        EXPECT_EQ(s.conduit->Close(), OXAResult_NoError);
        releaser.join();
        EXPECT_EQ(s.conduit->GetState(), OXAObjectState_Closed);
        // The open stopped after the box that was opening, which it closed again; the close
        // then closed every box from the top.
        EXPECT_EQ(s.journal.Matching("open:"), (Texts{"b0", "b1"}));
        EXPECT_EQ(s.journal.Matching("close:"), (Texts{"b1", "b2", "b1", "b0"}));
        ASSERT_TRUE(s.WaitForOpenReports(1));
        EXPECT_EQ(s.OpenReports(), std::vector<OXAResult>{OXAResult_OperationCancelled});
    }
}

TEST(Conduit, CloseWhileAnOpenWaitsReportsEverySecond) {
    Stack s({0, 0}, true);
    TestBox* slow = s.boxes[0];
    slow->holdOpen = true;
    ASSERT_EQ(s.conduit->Open(), OXAResult_Executing);
    ASSERT_EQ(slow->openEntered.Wait(kWaitMs), OXAResult_NoError);
    std::thread releaser([&] {
        // Released only once the closer has reported that it waited a second.
        for (int i = 0; i < 2000; ++i) {
            // W is the report of a closer that is still waiting. If none appears, the loop ends
            // after about 10 s and the box is released anyway, so the test fails on its count and
            // does not hang.
            bool waited = false;
            for (const auto& t : s.recorder.Texts()) waited = waited || t == "W";
            if (waited) break;
            OxaSleep(5);
        }
        slow->openGate.Set();
    });
    EXPECT_EQ(s.conduit->Close(), OXAResult_NoError);
    releaser.join();
    int waits = 0;
    for (const auto& t : s.recorder.Texts()) waits += t == "W";
    // A lower bound, because the number of reports depends on how fast the releaser is scheduled.
    EXPECT_GE(waits, 1);
}

// The hook has no result of its own to give back, so it leaves the answer of Close in closeResult,
// where the test reads it.
void CloseFromInsideTheOpen(TestBox* box) { box->closeResult = box->GetConduit()->Close(); }

// Waiting for the open on the open's own thread would block forever. Close therefore records the
// request and returns Executing; the open sees it when b0 returns, closes b0 again and ends as
// cancelled, and then the stack is closed from the top.
TEST(Conduit, CloseOnTheOpensOwnThreadDoesNotWaitForItself) {
    for (bool async : {false, true}) {
        SCOPED_TRACE(async);
        Stack s({0, 0}, async);
        s.boxes[0]->openHook = &CloseFromInsideTheOpen;
        const OXAResult opened = s.conduit->Open();
        ASSERT_TRUE(s.WaitForOpenReports(1));
        EXPECT_EQ(opened, async ? OXAResult_Executing : OXAResult_OperationCancelled);
        EXPECT_EQ(s.OpenReports(), std::vector<OXAResult>{OXAResult_OperationCancelled});
        EXPECT_EQ(s.boxes[0]->closeResult, OXAResult_Executing);  // the request, from inside
        // The field only carried the hook's answer; this restores the normal result of the box's
        // close.
        s.boxes[0]->closeResult = OXAResult_NoError;
        ASSERT_TRUE(WaitForState(s.conduit.get(), OXAObjectState_Closed));
        EXPECT_EQ(s.journal.Matching("open:"), (Texts{"b0"}));
        EXPECT_EQ(s.journal.Matching("close:"), (Texts{"b0", "b1", "b0"}));
    }
}

void CloseFromTheCallback(Recorder* recorder, OXAConduit* conduit, OXABox* box, OXAResult result, OxaInt parameter) {
    // On the first report of the top box's state: the box is opening.
    if (box && result == OXAResult_ProgressIndication && parameter == OXAProgress_ConduitBoxStateChanged &&
        static_cast<TestBox*>(box)->Name() == "b1" && recorder->context == nullptr) {
        // Set before Close is called, because closing changes the state of b1 as well, and those
        // reports come back into this hook. A context that is no longer null keeps it from calling
        // Close a second time.
        recorder->context = conduit;
        conduit->Close();
    }
}

TEST(Conduit, CloseFromTheUserCallbackDuringAnOpen) {
    Stack s({0, 0}, false);
    s.recorder.hook = &CloseFromTheCallback;
    EXPECT_EQ(s.conduit->Open(), OXAResult_OperationCancelled);
    EXPECT_EQ(s.conduit->GetState(), OXAObjectState_Closed);
    // b1 is in the list although the close was requested from its own opening report: a box
    // already being opened is still finished, and the request takes effect after it.
    EXPECT_EQ(s.journal.Matching("open:"), (Texts{"b0", "b1"}));
}

TEST(Conduit, DestroyedDuringAnAsynchronousOpen) {
    for (int round = 0; round < 20; ++round) {
        auto s = std::make_unique<Stack>(std::vector<OXAResult>{0, 0}, true);
        TestBox* slow = s->boxes[1];
        slow->holdOpen = true;
        ASSERT_EQ(s->conduit->Open(), OXAResult_Executing);
        ASSERT_EQ(slow->openEntered.Wait(kWaitMs), OXAResult_NoError);
        OXAConduit* conduit = s->conduit.get();
        // The destructor waits for the held open, so the conduit still exists while this thread
        // polls its state. Without this thread the destructor would not get past that wait.
        std::thread releaser([conduit, slow] {
            WaitForState(conduit, OXAObjectState_CloseRequested);
            slow->openGate.Set();
        });
        LogCapture capture;
        s->conduit.reset();  // closes, waits for the open, joins its thread, deletes the boxes
        releaser.join();
        const std::string out = capture.Stdout();
        EXPECT_NE(out.find("OXAConduit::~OXAConduit(): destroying a non-closed conduit (state = 4)"),
                  std::string::npos)
            << out;
        // Needs no waiting, since the destructor has joined the open thread. The recorder belongs
        // to the Stack, which is why its reports can still be read after the conduit is gone.
        EXPECT_EQ(s->OpenReports(), std::vector<OXAResult>{OXAResult_OperationCancelled});
    }
}

TEST(Conduit, DestroyedOpenClosesItsBoxes) {
    auto s = std::make_unique<Stack>(std::vector<OXAResult>{0, 0}, false);
    ASSERT_EQ(s->conduit->Open(), OXAResult_NoError);
    s->journal.Clear();
    s->conduit.reset();
    // The close, then once more each box as it is destroyed.
    EXPECT_EQ(s->journal.Matching("close:"), (Texts{"b1", "b0", "b1", "b0"}));
}

TEST(Conduit, ConcurrentClosesWalkTheBoxesOnce) {
    for (int round = 0; round < 20; ++round) {
        Stack s({0, 0, 0}, false);
        ASSERT_EQ(s.conduit->Open(), OXAResult_NoError);
        s.journal.Clear();
        // Both threads spin on this flag, so that their closes start as close together as
        // possible. Whichever comes second must return no error without walking the boxes again.
        std::atomic<int> go{0};
        // Starts at a value other than NoError, so that a result that was not written cannot pass.
        OXAResult results[2] = {1, 1};
        std::thread a([&] {
            while (!go) {
            }
            results[0] = s.conduit->Close();
        });
        std::thread b([&] {
            while (!go) {
            }
            results[1] = s.conduit->Close();
        });
        go = 1;
        a.join();
        b.join();
        EXPECT_EQ(results[0], OXAResult_NoError);
        EXPECT_EQ(results[1], OXAResult_NoError);
        EXPECT_EQ(s.journal.Matching("close:"), (Texts{"b2", "b1", "b0"}));
    }
}

TEST(Conduit, SecondCloserWaitsUntilClosed) {
    Stack s({0, 0}, false);
    ASSERT_EQ(s.conduit->Open(), OXAResult_NoError);
    s.boxes[1]->holdClose = true;
    std::thread first([&] { s.conduit->Close(); });
    ASSERT_EQ(s.boxes[1]->closeEntered.Wait(kWaitMs), OXAResult_NoError);
    std::atomic<bool> secondDone{false};
    OXAResult second = 1;
    std::thread other([&] {
        second = s.conduit->Close();
        secondDone = true;
    });
    // Time enough for a Close that does not wait to return and set secondDone, while the first
    // closer is held inside b1.
    OxaSleep(50);
    EXPECT_FALSE(secondDone.load());  // still closing
    s.boxes[1]->closeGate.Set();
    first.join();
    other.join();
    EXPECT_EQ(second, OXAResult_NoError);
    EXPECT_EQ(s.conduit->GetState(), OXAObjectState_Closed);
}

// A box with a worker thread of its own (as the PPPoE session has): its close ends the worker
// and waits for it, as a session's stop does, at most 10 s.
class WorkerBox : public TestBox {
public:
    // Passing the conduit puts the box on top of its stack and hands over ownership. It has no
    // journal, as the test looks at joinedInTime and the hook's result instead.
    explicit WorkerBox(OXAConduit* conduit) : TestBox("worker", nullptr, oxatest::kTypeB, conduit) {}
    ~WorkerBox() override {
        // Destroying a std::thread that is still joinable ends the program, so the worker is
        // joined here.
        if (m_worker.joinable()) m_worker.join();
    }
    // The worker reports a broken line; the user closes the conduit from that report.
    void StartWorker() {
        m_worker = std::thread([this] {
            // Close sets this event, so the report is made while the closing thread is inside this
            // box's Close, which is the overlap the test needs.
            go.Wait();
            Notify(0, OXAResult_ConduitBroken, OXAResult_GeneralError, true);
            // Reached only after Notify has returned, and with it the user's Close made from the
            // callback. If that Close waited for the outer one, this event would come too late.
            workerDone.Set();
        });
    }
    OXAResult Close() override {
        go.Set();
        // False after 10 s without the worker's signal, so two closes waiting for each other show
        // up as a failed check and not as a hang.
        joinedInTime = workerDone.Wait(kWaitMs) == OXAResult_NoError;
        return TestBox::Close();
    }
    OXAEvent go{true};
    OXAEvent workerDone{true};
    std::atomic<bool> joinedInTime{false};

private:
    std::thread m_worker;
};

// The hook is a plain function and runs on the worker's thread, so its result goes through an
// atomic global.
std::atomic<OXAResult> gCloseFromReport{0};

void CloseOnBreak(Recorder*, OXAConduit* conduit, OXABox* box, OXAResult result, OxaInt) {
    if (box && result == OXAResult_ConduitBroken) gCloseFromReport = conduit->Close();
}

// A user closes the conduit from a box worker's report while another thread closes it and, in
// a box's close, waits for that worker: the close from the report returns at once (executing),
// so neither waits for the other.
TEST(Conduit, CloseFromAWorkersReportWhileAnotherThreadCloses) {
    Stack s({0}, false);
    auto* worker = new WorkerBox(s.conduit.get());
    s.recorder.hook = &CloseOnBreak;
    // A start value that differs from the expected Executing, so the check below also proves that
    // the hook ran.
    gCloseFromReport = 0x12345678u;
    ASSERT_EQ(s.conduit->Open(), OXAResult_NoError);
    worker->StartWorker();
    EXPECT_EQ(s.conduit->Close(), OXAResult_NoError);
    EXPECT_TRUE(worker->joinedInTime.load());
    EXPECT_EQ(gCloseFromReport.load(), OXAResult_Executing);
    EXPECT_EQ(s.conduit->GetState(), OXAObjectState_Closed);
}

void ReopenOnFailure(Recorder* recorder, OXAConduit* conduit, OXABox* box, OXAResult result, OxaInt) {
    // The null context limits this to one reopening, and the new value is stored before Open so
    // that a further failure would not start another.
    if (!box && OxaFailed(result) && recorder->context == nullptr) {
        recorder->context = conduit;
        // The stack has one box, so the top box is the one that failed; it must be set to succeed
        // before the conduit is opened again.
        static_cast<TestBox*>(conduit->TopBox())->openResult = OXAResult_NoError;
        conduit->Open();  // from the open thread's own report
    }
}

TEST(Conduit, ReopenFromTheOpenReport) {
    Stack s({kBoxFailure}, true);
    s.recorder.hook = &ReopenOnFailure;
    ASSERT_EQ(s.conduit->Open(), OXAResult_Executing);
    ASSERT_TRUE(s.WaitForOpenReports(2));
    EXPECT_EQ(s.OpenReports(), (std::vector<OXAResult>{kBoxFailure, OXAResult_NoError}));
    ASSERT_TRUE(WaitForState(s.conduit.get(), OXAObjectState_Open));
}

// ---- boxes

TEST(Conduit, BoxesAreAddedAndRemovedOnlyWhileClosed) {
    Stack s({0}, false);
    // Made without a conduit, so the test owns it until AddBox takes it. RemoveBox gives it back,
    // which is why the test deletes it at the end.
    auto* extra = new TestBox("x", nullptr);
    ASSERT_EQ(s.conduit->Open(), OXAResult_NoError);
    EXPECT_EQ(s.conduit->AddBox(extra), OXAResult_ObjectBusy);
    EXPECT_EQ(s.conduit->AddBox(oxatest::kTypeA), OXAResult_ObjectBusy);
    EXPECT_EQ(s.conduit->RemoveBox(s.boxes[0]), OXAResult_ObjectBusy);
    ASSERT_EQ(s.conduit->Close(), OXAResult_NoError);

    EXPECT_EQ(s.conduit->AddBox(static_cast<OXABox*>(nullptr)), OXAResult_InvalidObject);
    EXPECT_EQ(s.conduit->AddBox(oxatest::kTypeA), OXAResult_InvalidObject);  // no core
    ASSERT_EQ(s.conduit->AddBox(extra), OXAResult_NoError);
    // AddBox puts a box on top. NextBox goes down towards the bottom and PrevBox goes up, with
    // null below the lowest box.
    EXPECT_EQ(s.conduit->TopBox(), extra);
    EXPECT_EQ(s.conduit->NextBox(extra), s.boxes[0]);
    EXPECT_EQ(s.conduit->PrevBox(s.boxes[0]), extra);
    EXPECT_EQ(s.conduit->NextBox(s.boxes[0]), nullptr);
    EXPECT_EQ(s.conduit->AddBox(extra), OXAResult_InvalidObject);  // it is in already

    OXAConduit other(nullptr);
    // A box that sits in another conduit is an invalid object here, whereas a box that is in no
    // conduit can be removed again without error.
    EXPECT_EQ(other.RemoveBox(s.boxes[0]), OXAResult_InvalidObject);
    EXPECT_EQ(s.conduit->RemoveBox(extra), OXAResult_NoError);
    EXPECT_EQ(s.conduit->RemoveBox(extra), OXAResult_NoError);  // removed before: no error
    EXPECT_EQ(s.conduit->TopBox(), s.boxes[0]);
    delete extra;
}

// ---- notifications and data

TEST(Conduit, NotificationsWalkUpward) {
    struct Case {
        const char* name;
        OXAResult middleAnswer;
        bool fromBottom;  // reported by b0, else by none
        Texts notified;
        bool userCalled;
        OXAResult returned;
    };
    // A box's report goes to the boxes above it and not to itself; one without a box starts at the
    // bottom. Both a stop and a failure end the walk at b1, but after a failure the user is still
    // called and Notify returns 0, while a stop keeps the report from the user and is returned.
    const Case cases[] = {
        {"passes", 0, true, {"b1", "b2"}, true, 0},
        {"stopped", OXAResult_StopNotification, true, {"b1"}, false, OXAResult_StopNotification},
        {"failed", 0x84FF0002u, true, {"b1"}, true, 0},
        {"conduit's own", 0, false, {"b0", "b1", "b2"}, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stack s({0, 0, 0}, false);
        s.boxes[1]->notificationAnswer = c.middleAnswer;
        const OXAResult returned =
            c.fromBottom ? s.boxes[0]->Notify(0, OXAResult_ProgressIndication, 0x04100001, true)
                         : s.conduit->Notify(nullptr, 0, OXAResult_ProgressIndication, 0x04100001, true);
        EXPECT_EQ(returned, c.returned);
        EXPECT_EQ(s.journal.Matching("notify:"), c.notified);
        bool called = false;
        // The parameter value singles out the report sent above from others the recorder may hold.
        for (const auto& r : s.recorder.Reports()) called = called || r.parameter == 0x04100001;
        EXPECT_EQ(called, c.userCalled);
    }
}

TEST(Conduit, WrittenDataComesBackThroughTheReadQueue) {
    Stack s({0, 0}, false);
    s.boxes[0]->echo = true;  // bottom: hands written data back up
    ASSERT_EQ(s.conduit->Write("hello, conduit", 14), OXAResult_NoError);
    EXPECT_EQ(s.journal.Matching("write:"), (Texts{"b1", "b0"}));
    OxaInt waiting = 0;
    ASSERT_EQ(s.conduit->GetProperty(OXAProperty_ConduitPacketsWaiting, &waiting), OXAResult_NoError);
    EXPECT_EQ(waiting, 1u);
    EXPECT_EQ(s.conduit->SetProperty(OXAProperty_ConduitPacketsWaiting, 0), OXAResult_UnknownProperty);

    char buffer[32] = {};
    // A buffer that is too small leaves the packet in the queue and sets length to the size
    // needed: 13 goes in, 14 comes out, and the second Read gets the whole text.
    std::uint32_t length = 13;  // one byte too small
    EXPECT_EQ(s.conduit->Read(buffer, length), OXAResult_OutOfMemory);
    EXPECT_EQ(length, 14u);
    length = sizeof buffer;
    ASSERT_EQ(s.conduit->Read(buffer, length), OXAResult_NoError);
    EXPECT_EQ(length, 14u);
    EXPECT_EQ(std::string(buffer, length), "hello, conduit");
    length = sizeof buffer;
    EXPECT_EQ(s.conduit->Read(buffer, length), OXAResult_NoObjectsAvailable);
    EXPECT_EQ(length, 0u);
}

TEST(Conduit, IncomingDataWithoutASize) {
    Stack s({0}, false);
    s.boxes[0]->echo = true;
    // The box announces its data with a size of zero. The conduit logs a warning and assumes 1K,
    // but Read still returns the real length, 3 bytes here.
    s.boxes[0]->announceZero = true;
    LogCapture capture;
    ASSERT_EQ(s.conduit->Write("abc", 3), OXAResult_NoError);
    EXPECT_NE(capture.Stdout().find("OXAConduit::Notification(OXAResult_IncomingDataAvailable): WARNING, no size "
                                    "provided, assuming 1K"),
              std::string::npos);
    char buffer[8];
    std::uint32_t length = sizeof buffer;
    ASSERT_EQ(s.conduit->Read(buffer, length), OXAResult_NoError);
    EXPECT_EQ(std::string(buffer, length), "abc");
}

TEST(Conduit, WritesEndAtTheBottom) {
    Stack s({0}, false);
    LogCapture capture;
    // The bottom box has nothing below: the conduit counts that as written.
    EXPECT_EQ(s.conduit->Write("x", 1), OXAResult_NoError);
    // WriteNext passes on that there is no box below, and Write on the conduit turns this into
    // success once a box has had the data. With no boxes at all, Write fails too.
    EXPECT_EQ(s.conduit->WriteNext(s.boxes[0], "x", 1), OXAResult_NoObjectsAvailable);
    EXPECT_EQ(s.conduit->WriteNext(nullptr, "x", 1), OXAResult_NoObjectsAvailable);
    EXPECT_NE(capture.Stdout().find("OXAConduit::WriteNext(0x"), std::string::npos);
    OXAConduit empty(nullptr);
    EXPECT_EQ(empty.Write("x", 1), OXAResult_NoObjectsAvailable);
}

// ---- properties

TEST(Conduit, BoxPropertiesAreRoutedFromTheTopWithAFilter) {
    Stack s({0, 0, 0}, false, {oxatest::kTypeA, oxatest::kTypeB, oxatest::kTypeA});
    // Tags are 1, 2, 3 from the bottom up, so the value read tells which box answered. Filter 0
    // takes the top box (3), kTypeA the topmost of its two (3) and kTypeB the middle one (2); with
    // no match the value stays 0.
    for (int i = 0; i < 3; ++i) s.boxes[i]->tag = static_cast<OxaInt>(i + 1);
    struct Case {
        std::uint32_t filter;
        OXAResult result;
        OxaInt value;
    };
    for (const Case& c : {Case{0, 0, 3}, Case{oxatest::kTypeA, 0, 3}, Case{oxatest::kTypeB, 0, 2},
                          Case{oxatest::kTypeC, OXAResult_UnknownProperty, 0}}) {
        SCOPED_TRACE(c.filter);
        OxaInt value = 0;
        EXPECT_EQ(s.conduit->GetProperty(oxatest::kTagProperty, &value, c.filter), c.result);
        EXPECT_EQ(value, c.value);
    }
    std::uint32_t narrow = 0;
    EXPECT_EQ(s.conduit->GetProperty(oxatest::kTagProperty, &narrow, oxatest::kTypeB), OXAResult_NoError);
    EXPECT_EQ(narrow, 2u);
    // Setting follows the same route as reading: the box that matches the filter takes the value
    // and the other two keep theirs.
    ASSERT_EQ(s.conduit->SetProperty(oxatest::kTagProperty, 9, oxatest::kTypeB), OXAResult_NoError);
    EXPECT_EQ(s.boxes[0]->tag.load(), 1u);
    EXPECT_EQ(s.boxes[1]->tag.load(), 9u);
    EXPECT_EQ(s.boxes[2]->tag.load(), 3u);
    // A box id that no box serves.
    OxaInt value = 0;
    EXPECT_EQ(s.conduit->GetProperty(OXAProperty_PPPIsSynchronous, &value), OXAResult_UnknownProperty);
    OXAPropertyString text;
    EXPECT_EQ(s.conduit->GetProperty(OXAProperty_PPPUserName, text), OXAResult_UnknownProperty);
    char record[16];
    void* buffer = record;
    EXPECT_EQ(s.conduit->GetProperty(OXAProperty_ObjectId, &buffer, sizeof record), OXAResult_UnknownProperty);
}

TEST(Conduit, OwnProperties) {
    OXAConduit conduit(nullptr);
    const std::uint32_t ids[] = {OXAProperty_ConduitIsAsync, OXAProperty_ConduitProxyConduit,
                                 OXAProperty_ConduitDaemonEngine, OXAProperty_ConduitRefCon,
                                 OXAProperty_ConduitCallback2};
    for (std::uint32_t id : ids) {
        SCOPED_TRACE(id);
        // A pointer-sized value that differs for each id, so an answer left over from another
        // property cannot pass.
        const OxaInt value = reinterpret_cast<OxaInt>(&conduit) + id;
        ASSERT_EQ(conduit.SetProperty(id, value), OXAResult_NoError);
        OxaInt read = 0;
        ASSERT_EQ(conduit.GetProperty(id, &read), OXAResult_NoError);
        EXPECT_EQ(read, value);
    }
    // The reference value as "text": the pointer itself.
    const char* marker = "marker";
    ASSERT_EQ(conduit.SetProperty(OXAProperty_ConduitRefCon, marker), OXAResult_NoError);
    OXAPropertyString text;
    ASSERT_EQ(conduit.GetProperty(OXAProperty_ConduitRefCon, text), OXAResult_NoError);
    OxaInt stored = 0;
    // The property string holds the bytes of the pointer and not the characters of the marker, so
    // they are copied out as a number and compared with the address.
    std::memcpy(&stored, text, sizeof stored);
    EXPECT_EQ(stored, reinterpret_cast<OxaInt>(marker));
    // Object properties as for every object; other conduit ids are not served.
    OxaInt read = 0;
    ASSERT_EQ(conduit.GetProperty(OXAProperty_ObjectType, &read), OXAResult_NoError);
    EXPECT_EQ(read, OXAObjectClass_Conduit);
    EXPECT_EQ(conduit.GetProperty(OXAProperty_ConduitTruePointer, &read), OXAResult_UnknownProperty);
}

TEST(Conduit, Names) {
    OXAConduit unnamed(nullptr);
    char expected[40];
    std::snprintf(expected, sizeof expected, "Conduit:0x%08lX", static_cast<unsigned long>(unnamed.GetId()));
    // Names are cut to 29 characters. The prefix takes 10 and the id at least 8 hex digits, so a
    // generated name normally fits; the 40 digits given to the next conduit lose their last 11.
    EXPECT_EQ(std::string(unnamed.GetName()), std::string(expected).substr(0, 29));
    OXAConduit named(nullptr, "0123456789012345678901234567890123456789");
    EXPECT_STREQ(named.GetName(), "01234567890123456789012345678");
    named.SetName("A");
    EXPECT_STREQ(named.GetName(), "A");
}

}  // namespace
