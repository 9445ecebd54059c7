/*
 * Drives a protocol state machine with small hand-written tables and checks the order in which it
 * runs actions, reports progress and changes state. ProtocolBox supplies the phase array and logs
 * each callback, and the Machine fixture opens the box before it binds the machine to it.
 * AppendEvent looks up the row for the current state and event, runs that row's actions through
 * the box and sets the next state last. The later tests put frames into the machine's receive and
 * send wait queues, where order, window size and ownership matter.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "OxaBoxDARE/DAREStateMachine.h"
#include "OxaBoxDARE/oxaBoxDARE.h"
#include "tests/support/log_capture.h"

namespace {

using mivtest::DebugKey;
using mivtest::LogCapture;

enum : std::int32_t { kAlpha = 10, kBeta = 20 };
enum : std::int32_t { S0 = 0, S1 = 1, S2 = 2 };
enum : std::int32_t { E1 = 1, E2 = 2, E3 = 3 };

// Number 0 is a real state here, so the end of a table is marked by the null name and not by the
// number.
const OXANameEntry kStates[] = {{0, "S0"}, {1, "S1"}, {2, "S2"}, {0, nullptr}};
const OXANameEntry kEvents[] = {{1, "E1"}, {2, "E2"}, {3, "E3"}, {0, nullptr}};
// Actions are named by their bit value, 1, 2 and 4, and not by their position in the mask.
const OXANameEntry kActions[] = {{1, "A1"}, {2, "A2"}, {4, "A4"}, {0, nullptr}};

// A row holds state, event, action mask and next state. Mask 0x5 has bits 1 and 4 set, so two
// actions run; mask 0x0 changes the state without an action.
const DAREFsaRow kAlphaRows[] = {
    {S0, E1, 0x5, S1},  // A1, then A4
    {S0, E1, 0x2, S2},  // a second row for the same pair never runs
    {S1, E2, 0x2, S2},  // A2 appends E3, which is processed inside it
    {S1, E3, 0x0, S0},
    {-1, -1, -1, -1},
};
// With just the end row, no event in this phase finds a match.
const DAREFsaRow kBetaRows[] = {{-1, -1, -1, -1}};

// A DARE box with a two-phase protocol that records what its machine asks of it.
class ProtocolBox : public OXABoxDARE {
public:
    ProtocolBox() : OXABoxDARE(0x0520F100u, nullptr) {}

    // Hands out a new array on each call and keeps no pointer to it; the machine frees it. The
    // entry with the null name ends the array.
    DAREPhaseEntry* GetProtocolPhaseArray(DAREStateMachine*) override {
        ++arraysMade;
        return new DAREPhaseEntry[3]{
            {kAlpha, "ALPHA", kStates, kEvents, kActions, kAlphaRows, 0},
            {kBeta, "BETA", kStates, kEvents, kActions, kBetaRows, 0},
            {0, nullptr, nullptr, nullptr, nullptr, nullptr, 0},
        };
    }
    // The entry is logged before anything else happens, so the effects of a nested event appear
    // after the action that caused it.
    void OnStateMachineAction(DAREStateMachine* machine, std::uint32_t action, std::uint32_t value) override {
        log.push_back("action " + std::to_string(action) + " value " + std::to_string(value));
        // Appends an event from inside an action: E2 with value 5 leads to E3 with value 6 while
        // the row for E2 is still being worked on.
        if (action == 2) machine->AppendEvent(E3, value + 1);
        OXABoxDARE::OnStateMachineAction(machine, action, value);
    }
    void OnStateMachineProgress(DAREStateMachine* machine, std::uint32_t kind, std::uint32_t value) override {
        // Kind 0 reports a phase; other kinds are logged as a state. The signed cast makes an
        // unset state read as -1 and not as 4294967295.
        log.push_back((kind == 0 ? "phase " : "state ") + std::to_string(static_cast<std::int32_t>(value)));
        OXABoxDARE::OnStateMachineProgress(machine, kind, value);
    }

    std::vector<std::string> log;
    int arraysMade = 0;
};

struct Machine : ::testing::Test {
    // The box is opened first, then the machine fetches its phase array from it. TearDown undoes
    // this in reverse, while the box is still there.
    void SetUp() override {
        ASSERT_EQ(box.Open(), OXAResult_NoError);
        ASSERT_TRUE(machine.Initialize(&box));
    }
    void TearDown() override {
        machine.Terminate();
        box.Close();
    }
    ProtocolBox box;
    DAREStateMachine machine;
};

TEST_F(Machine, RowsRunTheirActionsLowestBitFirstThenSetTheNextState) {
    machine.SetCurrentPhase(kAlpha);
    machine.SetCurrentState(S0);
    // Drops the entries that setting the phase and the state has just logged.
    box.log.clear();
    machine.AppendEvent(E1, 77);
    // The first row for (S0, E1) runs, the second never does.
    EXPECT_EQ(box.log, (std::vector<std::string>{"action 1 value 77", "action 4 value 77", "state 1"}));
    EXPECT_EQ(machine.GetCurrentState(), S1);
}

// E2 in S1 runs action 2, which appends E3. The state is still S1 then, so the row for S1 and E3
// matches and sets S0. Only afterwards does the outer row set S2, which stays.
TEST_F(Machine, AnEventAppendedByAnActionRunsBeforeTheOuterNextStateWhichWins) {
    machine.SetCurrentPhase(kAlpha);
    machine.SetCurrentState(S1);
    box.log.clear();
    machine.AppendEvent(E2, 5);
    EXPECT_EQ(box.log, (std::vector<std::string>{"action 2 value 5", "state 0", "state 2"}));
    EXPECT_EQ(machine.GetCurrentState(), S2);
}

TEST_F(Machine, EventsWithoutARowAreIgnoredWithAWhisperLine) {
    DebugKey key(true);
    struct Case {
        const char* name;
        std::int32_t phase;
        std::int32_t state;
        std::uint32_t event;
        const char* line;
    };
    // Phase and state are set anew for each case, so no case depends on the one before. State 9
    // and event 44 stand in no name table and get the UNDEFINED texts.
    const Case cases[] = {
        {"no row for the pair", kAlpha, S2, E1, "NOTE =>  Ignoring ALPHA event: E1 (current state = S2)"},
        {"a table of the end row only", kBeta, S0, E1, "NOTE =>  Ignoring BETA event: E1 (current state = S0)"},
        {"unnamed event and state", kBeta, 9, 44, "NOTE =>  Ignoring BETA event: Event UNDEFINED (current state = State UNDEFINED)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        machine.SetCurrentPhase(c.phase);
        machine.SetCurrentState(c.state);
        LogCapture capture;
        machine.AppendEvent(c.event, 0);
        const std::string out = capture.Stdout();
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_EQ(machine.GetCurrentState(), c.state);
    }
}

TEST_F(Machine, APhaseResumesTheStateItWasLeftIn) {
    machine.SetCurrentPhase(kAlpha);
    // A phase that has not been given a state reports -1.
    EXPECT_EQ(machine.GetCurrentState(), -1);
    machine.SetCurrentState(S1);
    machine.SetCurrentPhase(kBeta);
    EXPECT_EQ(machine.GetCurrentState(), -1);
    machine.SetCurrentState(S2);
    // Each phase keeps its own state: going back to alpha finds S1 although S2 was set in beta,
    // and beta finds S2 again afterwards.
    machine.SetCurrentPhase(kAlpha);
    EXPECT_EQ(machine.GetCurrentState(), S1);
    machine.SetCurrentPhase(kBeta);
    EXPECT_EQ(machine.GetCurrentState(), S2);
    EXPECT_EQ(machine.GetCurrentPhaseId(), kBeta);
}

// The box hears of phase 99 although the machine stays in alpha with state S1, so a progress
// report alone does not prove that a change took place.
TEST_F(Machine, AnUnknownPhaseKeepsTheOldOneButIsStillReported) {
    machine.SetCurrentPhase(kAlpha);
    machine.SetCurrentState(S1);
    box.log.clear();
    machine.SetCurrentPhase(99);
    EXPECT_EQ(box.log, std::vector<std::string>{"phase 99"});
    EXPECT_EQ(machine.GetCurrentPhaseId(), kAlpha);
    EXPECT_EQ(machine.GetCurrentState(), S1);
    ASSERT_NE(machine.GetCurrentPhase(), nullptr);
    EXPECT_STREQ(machine.GetCurrentPhase()->phaseName, "ALPHA");
}

TEST_F(Machine, TerminateFreesTheArrayAndInitializeFetchesAFreshOne) {
    machine.SetCurrentPhase(kAlpha);
    machine.SetCurrentState(S2);
    machine.Terminate();
    EXPECT_EQ(machine.GetCurrentPhase(), nullptr);
    {
        LogCapture capture;
        machine.AppendEvent(E1, 0);
        EXPECT_NE(capture.Stdout().find("AppendEvent => There is no protocol state machine for this box"),
                  std::string::npos);
    }
    ASSERT_TRUE(machine.Initialize(&box));
    // The second Initialize asks the box again instead of reusing the old array, which Terminate
    // has freed.
    EXPECT_EQ(box.arraysMade, 2);
    EXPECT_EQ(machine.GetCurrentState(), -1);
    machine.SetCurrentPhase(kBeta);
    machine.SetCurrentPhase(kAlpha);
    EXPECT_EQ(machine.GetCurrentState(), -1);  // the fresh array remembers nothing
}

// The machine is not bound to a box here, so the calls have no table to work on. They must report
// and return without a crash, FindFsaAction with a null result.
TEST(DAREStateMachine, WithoutAPhaseArrayEveryUseIsReportedAndIgnored) {
    DebugKey key(true);
    DAREStateMachine machine;
    LogCapture capture;
    machine.SetProtocolPhaseArray(nullptr);
    machine.AppendEvent(1, 0);
    machine.ProcessPendingEvents();
    EXPECT_EQ(machine.FindFsaAction(1, 0), nullptr);
    machine.SetCurrentPhase(1);
    machine.SetCurrentState(1);
    const std::string out = capture.Stdout();
    for (const char* line :
         {"NOTE: DAREStateMachine::SetProtocolPhaseArray(): There will be no protocol state machine for this box",
          "AppendEvent => There is no protocol state machine for this box",
          "ProcessPendingEvents => There is no protocol state machine for this box",
          "FindFsaAction => There is no protocol state machine for this box",
          "SetCurrentPhase => There is no protocol state machine for this box",
          "SetCurrentState => There is no protocol state machine for this box"})
        EXPECT_NE(out.find(line), std::string::npos) << line;
    EXPECT_EQ(machine.GetCurrentState(), -1);
}

// ---- wait queues

std::vector<std::uint32_t> Numbers(OXAQueue& queue) {
    std::vector<std::uint32_t> out;
    // Walks the queue without removing anything. The cast holds because the tests put only
    // DAREFrame objects into these queues.
    for (OXAQueueItem* item = queue.First(); item; item = queue.Next(item))
        out.push_back(static_cast<DAREFrame*>(item)->GetSequenceNumber());
    return out;
}

// The owning thread decides which wait queue takes the frame: the receive thread leads to the
// receive queue, the send thread to the send queue. The caller owns the frame until a queue
// accepts it.
DAREFrame* FrameOf(OXABoxDARE& box, DAREControlThread* thread, std::uint32_t sequence, std::uint32_t number = 0) {
    auto* frame = new DAREFrame;
    frame->Initialize(&box);
    frame->SetOwningThread(thread);
    frame->SetSequenceNumber(sequence);
    frame->SetFrameNumber(number);
    return frame;
}

// The last argument limits the send queue only: six frames enter the receive queue here although
// it is 4.
TEST_F(Machine, WaitQueuesStayInAscendingSequenceOrder) {
    DARERxThread* rx = box.GetRxThread();
    for (std::uint32_t n : {7u, 5u, 6u}) ASSERT_TRUE(machine.AddFrameToWaitQueue(FrameOf(box, rx, n), 10, 4));
    EXPECT_EQ(Numbers(machine.GetReceiveWaitQueue()), (std::vector<std::uint32_t>{5, 6, 7}));
    EXPECT_TRUE(machine.GetSendWaitQueue().IsEmpty());

    // Equal numbers keep their order of arrival; the numbers are plain unsigned values.
    DAREFrame* first = FrameOf(box, rx, 6, 1);
    // The frame number tells frames of equal sequence number apart, so their order of arrival can
    // be checked.
    DAREFrame* second = FrameOf(box, rx, 6, 2);
    ASSERT_TRUE(machine.AddFrameToWaitQueue(first, 10, 4));
    ASSERT_TRUE(machine.AddFrameToWaitQueue(second, 10, 4));
    // The largest unsigned value sorts behind 7; there is no wrap-around that would take it for -1
    // and put it first.
    ASSERT_TRUE(machine.AddFrameToWaitQueue(FrameOf(box, rx, 0xFFFFFFFFu), 10, 4));
    EXPECT_EQ(Numbers(machine.GetReceiveWaitQueue()), (std::vector<std::uint32_t>{5, 6, 6, 6, 7, 0xFFFFFFFFu}));
    std::vector<std::uint32_t> order;
    for (OXAQueueItem* item = machine.GetReceiveWaitQueue().First(); item; item = machine.GetReceiveWaitQueue().Next(item))
        if (static_cast<DAREFrame*>(item)->GetSequenceNumber() == 6) order.push_back(static_cast<DAREFrame*>(item)->GetFrameNumber());
    EXPECT_EQ(order, (std::vector<std::uint32_t>{0, 1, 2}));
}

// Frames 0 to 3 fill a send window of 4, so the fifth is refused with an error result. With a
// window of 5 the next frame fits, and the result is cleared.
TEST_F(Machine, AFullWindowRefusesTheFrame) {
    DebugKey key(false);
    DARETxThread* tx = box.GetTxThread();
    for (std::uint32_t n = 0; n < 4; ++n) ASSERT_TRUE(machine.AddFrameToWaitQueue(FrameOf(box, tx, n), 10, 4));
    DAREFrame* fifth = FrameOf(box, tx, 4, 55);
    LogCapture capture;
    EXPECT_FALSE(machine.AddFrameToWaitQueue(fifth, 10, 4));
    EXPECT_EQ(machine.GetResult(), OXAResult_L2TPPacketNotInRxWindow);
    const std::string out = capture.Stdout();
    EXPECT_NE(out.find("Cannot add frame 55 to the Send wait queue, will exceed the maximum Send window size of 4"),
              std::string::npos)
        << out;
    EXPECT_EQ(machine.GetSendWaitQueue().GetCount(), 4u);
    EXPECT_EQ(fifth->GetQueue(), nullptr);
    // A refused frame was not queued and still belongs to the caller, who has to release it.
    fifth->Release(true);
    EXPECT_TRUE(machine.AddFrameToWaitQueue(FrameOf(box, tx, 9), 10, 5));
    EXPECT_EQ(machine.GetResult(), OXAResult_NoError);
}

TEST_F(Machine, AFrameMovesFromTheQueueItSitsInAndTerminateFreesQueuedFrames) {
    DARERxThread* rx = box.GetRxThread();
    OXAQueue elsewhere;
    DAREFrame* frame = FrameOf(box, rx, 3);
    elsewhere.PushBack(frame);
    // The frame is taken out of its old queue on the way in, as an item can be linked into one
    // queue at a time.
    ASSERT_TRUE(machine.AddFrameToWaitQueue(frame, 10, 4));
    EXPECT_TRUE(elsewhere.IsEmpty());
    ASSERT_TRUE(machine.AddFrameToWaitQueue(FrameOf(box, box.GetTxThread(), 1), 10, 4));
    machine.Terminate();  // frees both (checked by the leak sanitizer)
    EXPECT_TRUE(machine.GetReceiveWaitQueue().IsEmpty());
    EXPECT_TRUE(machine.GetSendWaitQueue().IsEmpty());
    // Gives TearDown a bound machine again.
    ASSERT_TRUE(machine.Initialize(&box));
}

}  // namespace
