// The L2TP box's phase table, row by row: every (state, event) pair of every phase is driven
// through a state machine of the box, and the actions it asks for (in their order) and the state
// it ends in are compared with the table below, written out by hand from RFC 2661's state
// machines as this box keeps them. Nothing here is taken from the box's own tables.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "OxaBoxDARE/DAREStateMachine.h"
#include "OxaBoxL2TP/oxaBoxL2TP.h"
#include "oxaNames.h"

namespace {

// The numbers are written out rather than taken from the box's enum, so renumbering a state there
// shows up as a failure here. The main test runs through 0 to 7, so a new state needs its loop
// widened too.
const std::map<std::string, std::int32_t> kStates = {
    {"ESTABLISHED", 0}, {"IDLE", 1},          {"WAIT_CONNECT", 2}, {"WAIT_CS_ANSWER", 3},
    {"WAIT_CTL_CONN", 4}, {"WAIT_CTL_REPLY", 5}, {"WAIT_TUNNEL", 6},  {"WAIT_REPLY", 7},
};

// Each action is a bit of its own, yet the machine asks for them one call at a time, which is why
// the test can compare their order.
const std::map<std::string, std::uint32_t> kActions = {
    {"Send CDN", 0x1},
    {"Send ICCN", 0x2},
    {"Send ICRP", 0x4},
    {"Send ICRQ", 0x8},
    {"Send OCCN", 0x10},
    {"Send OCRP", 0x20},
    {"Send OCRQ", 0x40},
    {"Send SCCCN", 0x80},
    {"Send SCCRP", 0x100},
    {"Send SCCRQ", 0x200},
    {"Send StopCCN", 0x400},
    {"Clean up", 0x800},
    {"Open Bearer", 0x1000},
    {"Initiate local tunnel open", 0x2000},
    {"Prepare for data", 0x4000},
    {"Re-queue SCCRQ for idle state", 0x8000},
    {"Send tunnel-open event to waiting sessions", 0x10000},
};

// The position in this list is the event number used in kRows, from 0 for Bearer Answer to 28 for
// Receive StopCCN. Inserting a name in the middle shifts the numbers behind it and makes the rows
// below mean other events.
const std::vector<std::string> kEvents = {
    "Bearer Answer",
    "Bearer Failure",
    "Bearer Line Drop",
    "Bearer Ring",
    "Local Close Request",
    "Local Open Request",
    "TX Retransmit Request",
    "Tunnel Close",
    "Tunnel Open",
    "Receive CDN",
    "Receive ICCN unacceptable",
    "Receive ICCN acceptable",
    "Receive ICRP unacceptable",
    "Receive ICRP acceptable",
    "Receive ICRQ unacceptable",
    "Receive ICRQ acceptable",
    "Receive OCCN",
    "Receive OCRP unacceptable",
    "Receive OCRP acceptable",
    "Receive OCRQ unacceptable",
    "Receive OCRQ acceptable",
    "Receive SCCCN unacceptable",
    "Receive SCCCN acceptable",
    "Receive SCCRP unacceptable",
    "Receive SCCRP acceptable",
    "Receive SCCRQ unacceptable",
    "Receive SCCRQ acceptable",
    "Receive SCCRQ lose tiebreaker",
    "Receive StopCCN",
};

// One row covers several events that share a phase, a state, the actions and the next state. The
// next state is given even when the machine stays where it is.
struct Row {
    std::int32_t phase;
    const char* state;
    std::vector<std::int32_t> events;
    std::vector<const char*> actions;
    const char* next;
};

// The order inside these lists is part of the expectation: the message goes out before the clean
// up.
const std::vector<const char*> kStopAndClean = {"Send StopCCN", "Clean up"};
const std::vector<const char*> kCdnAndClean = {"Send CDN", "Clean up"};
const std::vector<const char*> kClean = {"Clean up"};

// A pair that is not listed must cause no action and leave the state alone; event 6, TX Retransmit
// Request, is in no row and so does nothing anywhere. An empty action list is different: in phase
// 4, event 18 moves WAIT_REPLY to WAIT_CONNECT without asking for anything. The reverse also
// occurs: in phase 0, event 5 in ESTABLISHED asks for an action but keeps the state.
const std::vector<Row> kRows = {
    // 0 CONTROL
    {0, "IDLE", {5}, {"Send SCCRQ"}, "WAIT_CTL_REPLY"},
    {0, "IDLE", {7, 21, 22, 28}, kClean, "IDLE"},
    {0, "IDLE", {23, 24, 25}, kStopAndClean, "IDLE"},
    {0, "IDLE", {26}, {"Send SCCRP"}, "WAIT_CTL_CONN"},
    {0, "WAIT_CTL_REPLY", {7, 21, 22, 23}, kStopAndClean, "IDLE"},
    {0, "WAIT_CTL_REPLY", {24}, {"Send SCCCN", "Send tunnel-open event to waiting sessions"}, "ESTABLISHED"},
    {0, "WAIT_CTL_REPLY", {27}, {"Clean up", "Re-queue SCCRQ for idle state"}, "IDLE"},
    {0, "WAIT_CTL_REPLY", {28}, kClean, "IDLE"},
    {0, "WAIT_CTL_CONN", {7, 21, 23, 24, 25, 26}, kStopAndClean, "IDLE"},
    {0, "WAIT_CTL_CONN", {22}, {"Send tunnel-open event to waiting sessions"}, "ESTABLISHED"},
    {0, "WAIT_CTL_CONN", {28}, kClean, "IDLE"},
    {0, "ESTABLISHED", {5}, {"Send tunnel-open event to waiting sessions"}, "ESTABLISHED"},
    {0, "ESTABLISHED", {7, 21, 22, 23, 24, 25, 26}, kStopAndClean, "IDLE"},
    {0, "ESTABLISHED", {28}, kClean, "IDLE"},
    // 1 LAC_INCOMING_CALL
    {1, "IDLE", {3}, {"Initiate local tunnel open"}, "WAIT_TUNNEL"},
    {1, "IDLE", {9, 10, 11, 12, 13}, kClean, "IDLE"},
    {1, "WAIT_TUNNEL", {2, 4}, kClean, "IDLE"},
    {1, "WAIT_TUNNEL", {8}, {"Send ICRQ"}, "WAIT_REPLY"},
    {1, "WAIT_REPLY", {2, 4, 12, 14, 15}, kCdnAndClean, "IDLE"},
    {1, "WAIT_REPLY", {9, 10, 11}, kClean, "IDLE"},
    {1, "WAIT_REPLY", {13}, {"Send ICCN", "Prepare for data"}, "ESTABLISHED"},
    {1, "ESTABLISHED", {2, 4, 10, 11, 12, 13, 14, 15}, kCdnAndClean, "IDLE"},
    {1, "ESTABLISHED", {9}, kClean, "IDLE"},
    // 2 LAC_OUTGOING_CALL
    {2, "IDLE", {9, 16}, kClean, "IDLE"},
    {2, "IDLE", {17, 18, 19}, kCdnAndClean, "IDLE"},
    {2, "IDLE", {20}, {"Send OCRP", "Open Bearer"}, "WAIT_CS_ANSWER"},
    {2, "WAIT_CS_ANSWER", {0}, {"Send OCCN", "Prepare for data"}, "ESTABLISHED"},
    {2, "WAIT_CS_ANSWER", {1, 16, 17, 18, 19, 20}, kCdnAndClean, "IDLE"},
    {2, "WAIT_CS_ANSWER", {9}, kClean, "IDLE"},
    {2, "ESTABLISHED", {2, 4, 16, 17, 18, 19, 20}, kCdnAndClean, "IDLE"},
    {2, "ESTABLISHED", {9}, kClean, "IDLE"},
    // 3 LNS_INCOMING_CALL
    {3, "IDLE", {9, 10, 11}, kClean, "IDLE"},
    {3, "IDLE", {12, 13, 14}, kCdnAndClean, "IDLE"},
    {3, "IDLE", {15}, {"Send ICRP"}, "WAIT_CONNECT"},
    {3, "WAIT_CONNECT", {4, 10, 12, 13, 14, 15}, kCdnAndClean, "IDLE"},
    {3, "WAIT_CONNECT", {9}, kClean, "IDLE"},
    {3, "WAIT_CONNECT", {11}, {"Prepare for data"}, "ESTABLISHED"},
    {3, "ESTABLISHED", {4, 10, 11, 12, 13, 14, 15}, kCdnAndClean, "IDLE"},
    {3, "ESTABLISHED", {9}, kClean, "IDLE"},
    // 4 LNS_OUTGOING_CALL
    {4, "IDLE", {5}, {"Initiate local tunnel open"}, "WAIT_TUNNEL"},
    {4, "IDLE", {9, 17, 18, 19, 20}, kClean, "IDLE"},
    {4, "WAIT_TUNNEL", {4}, kClean, "IDLE"},
    {4, "WAIT_TUNNEL", {8}, {"Send OCRQ"}, "WAIT_REPLY"},
    {4, "WAIT_REPLY", {4, 16, 17, 19, 20}, kCdnAndClean, "IDLE"},
    {4, "WAIT_REPLY", {9}, kClean, "IDLE"},
    {4, "WAIT_REPLY", {18}, {}, "WAIT_CONNECT"},
    {4, "WAIT_CONNECT", {4, 17, 18, 19, 20}, kCdnAndClean, "IDLE"},
    {4, "WAIT_CONNECT", {9}, kClean, "IDLE"},
    {4, "WAIT_CONNECT", {16}, {"Prepare for data"}, "ESTABLISHED"},
    {4, "ESTABLISHED", {4, 16, 17, 18, 19, 20}, kCdnAndClean, "IDLE"},
    {4, "ESTABLISHED", {9}, kClean, "IDLE"},
};

// The rows each phase stores; in phase 4 the pair IDLE and Receive CDN stands twice.
const std::int32_t kRowCounts[5] = {33, 27, 22, 23, 30};

// A box whose machines only record the actions they are asked for.
class RecordingBox : public OXABoxL2TP {
public:
    RecordingBox() : OXABoxL2TP(nullptr) {}
    // Replaces the box's own handling, so no message is sent and nothing is cleaned up. The
    // machine's requests are just noted, in the order they come.
    void OnStateMachineAction(DAREStateMachine*, std::uint32_t action, std::uint32_t value) override {
        actions.push_back(action);
        values.push_back(value);
    }
    // The two lists grow together: the value at a position belongs to the action at the same
    // position.
    std::vector<std::uint32_t> actions;
    std::vector<std::uint32_t> values;
};

// An unknown number gives "(none)", which matches no name in the tables above, so a missing entry
// fails the comparison.
std::string Name(const OXANameEntry* table, std::uint32_t value) { return OxaNameFromId(value, table, "(none)"); }

// Walks 5 phases, 8 states and 29 events, 1160 pairs in all, including those a phase never reaches
// by itself. One machine serves them all, so each round has to set its starting point and empty
// the records.
TEST(L2TPPhaseTable, EveryStateAndEventOfEveryPhaseDoesWhatTheTableSays) {
    RecordingBox box;
    // Declared after the box it is tied to, so it is destroyed first.
    DAREStateMachine machine;
    ASSERT_TRUE(machine.Initialize(&box));
    ASSERT_EQ(machine.GetPhaseCount(), 5u);
    for (std::int32_t phase = 0; phase <= 4; ++phase) {
        for (std::int32_t state = 0; state <= 7; ++state) {
            for (std::int32_t event = 0; event <= 28; ++event) {
                // Stays null when no row names the pair, which means that nothing may happen.
                const Row* expected = nullptr;
                // The search has no early exit, so the last match would win; this matters only if
                // a pair were listed twice, and kRows lists none twice. A misspelt state name
                // makes at() throw instead of passing unnoticed.
                for (const Row& row : kRows)
                    if (row.phase == phase && kStates.at(row.state) == state)
                        for (std::int32_t e : row.events)
                            if (e == event) expected = &row;
                SCOPED_TRACE(testing::Message() << "phase " << phase << ", state " << Name(g_L2TPStateNames, state)
                                                << ", event " << kEvents[event]);
                // The event before may have moved the machine, so both phase and state are set
                // anew. The phase comes first because a state has its meaning within a phase.
                machine.SetCurrentPhase(phase);
                machine.SetCurrentState(state);
                box.actions.clear();
                box.values.clear();
                // A value that differs per event, such as 0x12340005 for event 5, shows that the
                // machine hands on the value of this very event and not an old one.
                const std::uint32_t value = 0x12340000u | static_cast<std::uint32_t>(event);
                // The checks below follow at once, so they rely on the event being worked off
                // before this call returns.
                machine.AppendEvent(static_cast<std::uint32_t>(event), value);
                std::vector<std::uint32_t> wanted;
                if (expected)
                    for (const char* action : expected->actions) wanted.push_back(kActions.at(action));
                // Comparing whole lists checks number and order together. Event 24 in
                // WAIT_CTL_REPLY must give 0x80 and then 0x10000.
                EXPECT_EQ(box.actions, wanted);
                for (std::uint32_t v : box.values) EXPECT_EQ(v, value);
                // Without a matching row the machine must still be in the state it was put in.
                EXPECT_EQ(machine.GetCurrentState(), expected ? kStates.at(expected->next) : state);
            }
        }
    }
    machine.Terminate();
}

// Looks at the stored tables themselves, which the run through the machine cannot do: a pair
// stored twice behaves the same there but still counts as a row here.
TEST(L2TPPhaseTable, EachPhaseStoresItsRowsAndNames) {
    RecordingBox box;
    // The caller owns the returned array and has to free it with delete[], as at the end of this
    // test.
    DAREPhaseEntry* phases = box.GetProtocolPhaseArray(nullptr);
    ASSERT_NE(phases, nullptr);
    const char* names[5] = {"CONTROL", "LAC_INCOMING_CALL", "LAC_OUTGOING_CALL", "LNS_INCOMING_CALL", "LNS_OUTGOING_CALL"};
    for (std::int32_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(phases[i].phaseId, i);
        EXPECT_STREQ(phases[i].phaseName, names[i]);
        EXPECT_EQ(phases[i].savedState, -1);
        std::int32_t rows = 0;
        // The rows end at the one whose state and event are both -1; a row with -1 in just one of
        // them still counts. Phase 0 gives 9 + 7 + 8 + 9 = 33.
        for (const DAREFsaRow* row = phases[i].rows; row->state != -1 || row->event != -1; ++row) ++rows;
        EXPECT_EQ(rows, kRowCounts[i]);
    }
    // The array holds a sixth entry whose null stateNames marks the end, so code walking the
    // phases needs no count.
    EXPECT_EQ(phases[5].stateNames, nullptr);  // the end

    // The names the logs write.
    for (const auto& [name, value] : kStates) EXPECT_EQ(Name(phases[0].stateNames, value), name);
    // The names are looked up by position, which also ties the order of kEvents to the event
    // numbers of the box.
    for (std::size_t e = 0; e < kEvents.size(); ++e) EXPECT_EQ(Name(phases[0].eventNames, e), kEvents[e]);
    for (const auto& [name, bit] : kActions) EXPECT_EQ(Name(phases[0].actionNames, bit), name);
    EXPECT_EQ(Name(g_L2TPPhaseNames, 4), "LNS_OUTGOING_CALL");
    // The phases run from 0 to 4, so 5 is the first number without a name and must give the
    // fallback text.
    EXPECT_EQ(OxaNameFromId(5, g_L2TPPhaseNames, "Unknown L2TP Phase"), std::string("Unknown L2TP Phase"));
    EXPECT_EQ(Name(g_L2TPTimerNames, 0), "ZLBAck");
    EXPECT_EQ(Name(g_L2TPTimerNames, 1), "Retransmit");
    EXPECT_EQ(Name(g_L2TPTimerNames, 2), "Hello");

    // Every machine gets a copy of its own.
    DAREPhaseEntry* other = box.GetProtocolPhaseArray(nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, phases);
    // Writing to one array and reading the other shows that savedState is not shared, which two
    // machines on one box depend on.
    phases[0].savedState = 3;
    EXPECT_EQ(other[0].savedState, -1);
    delete[] other;
    delete[] phases;
}

// A tunnel and a call of one box keep their states apart, each in its own phase.
TEST(L2TPPhaseTable, ATunnelAndACallKeepTheirOwnStates) {
    // Both machines are tied to the same box and start in IDLE, but in different phases, so the
    // same state number leads to different rows.
    RecordingBox box;
    DAREStateMachine tunnel;
    DAREStateMachine call;
    ASSERT_TRUE(tunnel.Initialize(&box));
    ASSERT_TRUE(call.Initialize(&box));
    tunnel.SetCurrentPhase(L2TPPhase_CONTROL);
    tunnel.SetCurrentState(L2TPState_IDLE);
    call.SetCurrentPhase(L2TPPhase_LAC_INCOMING_CALL);
    call.SetCurrentState(L2TPState_IDLE);
    tunnel.AppendEvent(L2TPEvent_LocalOpenRequest, 0);
    call.AppendEvent(L2TPEvent_BearerRing, 0);
    // Read only after both events were handled, so the call's event would be caught if it
    // disturbed the tunnel. Local Open Request takes the tunnel to WAIT_CTL_REPLY, and Bearer Ring
    // takes the call to WAIT_TUNNEL.
    EXPECT_EQ(tunnel.GetCurrentState(), L2TPState_WAIT_CTL_REPLY);
    EXPECT_EQ(call.GetCurrentState(), L2TPState_WAIT_TUNNEL);
    tunnel.Terminate();
    call.Terminate();
}

}  // namespace
