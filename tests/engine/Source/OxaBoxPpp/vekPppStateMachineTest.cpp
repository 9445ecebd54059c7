// The PPP automaton on its own: every cell of the RFC 1661 state table, the deliberate
// deviations from it, restart counting on a manual clock, and the event ring.
#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "OxaBoxPpp/vekPppStateMachine.h"
#include "tests/engine/Source/OxaBoxPpp/pppServiceTestSupport.h"
#include "tests/support/log_capture.h"

namespace {

using namespace ppptest;

// The automaton with its layer actions and sends recorded as words: tls tlu tld tlf, and
// scr sca scn str sta scj ser for the LCP packets sent (by code).
class RecordingFsa : public CVekPppStateMachine {
public:
    // The name and password live in arrays inside the object, so the pointers that GetUserName and
    // GetPassword return stay valid as long as the automaton does.
    RecordingFsa() {
        PppStartupInfo::SetText(m_user, "user");
        PppStartupInfo::SetText(m_password, "");
    }

    bool IsClient() override { return client; }
    const std::uint8_t* GetPassword() override { return m_password; }
    const std::uint8_t* GetUserName() override { return m_user; }
    // The packet's code indexes the word table: 1 gives scr, 5 str, 10 rep, and both 3 (Nak) and 4
    // (Reject) give scn. A code above 10, or a packet of another protocol such as CHAP, is
    // recorded as pkt, so the bound check also keeps the index inside the eleven entries.
    // Returning true tells the automaton that the send succeeded.
    bool SendPppPacket(const std::uint8_t* data, std::uint32_t length, std::uint32_t protocol) override {
        Packet p;
        p.protocol = protocol;
        p.bytes.assign(data, data + length);
        static const char* const names[] = {"?", "scr", "sca", "scn", "scn", "str", "sta", "scj", "spj", "ser", "rep"};
        const char* word = p.Code() <= 10 && protocol == PPP_PROTOCOL_LCP ? names[p.Code()] : "pkt";
        {
            // This block must end before Word is called: Word locks the same std::mutex, which is
            // not recursive, so calling it in here would deadlock.
            std::lock_guard<std::mutex> lock(m_lock);
            sent.push_back(p);
            // The times are kept in step with the packets, so entry i of one list belongs to entry
            // i of the other. They are read from the timer's own clock, which lets a test compare
            // them with ManualTimerClock.
            sentAtMs.push_back(pf::MmTimerNow());
        }
        Word(word);
        return true;
    }
    void ThisLayerUp() override { Word("tlu"); }
    void ThisLayerDown() override { Word("tld"); }
    void ThisLayerStarted() override { Word("tls"); }
    void ThisLayerFinished() override { Word("tlf"); }
    bool IsServiceStarted() override { return true; }

    // Tests read the state and the words straight after this call, so they count on the processing
    // run being over when it returns. A frame passed in is not deleted by the tests.
    void Post(std::uint32_t event, std::uint32_t value = 0, CVekPppFrame* frame = nullptr) {
        FsaGuard guard(*this);
        PostEvent(event, value, frame);
    }
    // Places the automaton in a state without posting an event, so no layer action runs and the
    // word list stays empty for the event under test. The default phase is link establishment, the
    // one the cells of the table are written for.
    void Force(std::uint32_t state, std::uint32_t phase = PPP_PHASE_LinkEstablishment) {
        FsaGuard guard(*this);
        CVekPppStateMachine::SetCurPppPhase(phase);
        CVekPppStateMachine::SetCurFsaState(state);
    }
    // A running restart timer, so that a cell's effect on it shows (the count is then 9).
    void ArmRestartTimer() {
        // The count is loaded first and starting the timer then takes one from it: 10 becomes 9.
        // The reverse order would leave a different count, and the cell test asserts 9 before it
        // posts its event.
        FsaGuard guard(*this);
        InitializeRestartCount(false);
        StartRestartTimer(new CVekPppFrame(nullptr, 0, PPP_PROTOCOL_LCP, &TxQ(), false));
    }
    // Joins the words with commas and no spaces, in the order they were recorded, so one string
    // comparison checks both which actions ran and in what order: "tld,scr" is not equal to
    // "scr,tld".
    std::string Words() {
        std::lock_guard<std::mutex> lock(m_lock);
        std::string all;
        for (const std::string& w : words) all += (all.empty() ? "" : ",") + w;
        return all;
    }
    // Returns a copy taken under the lock. A caller that wants several looks at the same moment
    // keeps the copy, since a second call may already see more packets.
    std::vector<Packet> Sent() {
        std::lock_guard<std::mutex> lock(m_lock);
        return sent;
    }
    std::vector<std::uint64_t> SentAt() {
        std::lock_guard<std::mutex> lock(m_lock);
        return sentAtMs;
    }
    // Tests that end with the restart timer still running call this before the automaton goes out
    // of scope, so that no expiry is left pending for an object that is gone.
    void Stop() {
        FsaGuard guard(*this);
        StopRestartTimer();
    }

    // Read through IsClient whenever the automaton asks for its role. The server test clears it
    // before posting its event, because the role decides whether a Configure-Request goes out.
    bool client = true;

private:
    void Word(const char* w) {
        std::lock_guard<std::mutex> lock(m_lock);
        words.emplace_back(w);
    }
    // Guards the words, the packets and the times below. Code that holds it must not call Word,
    // Words, Sent or SentAt, as they lock it again.
    std::mutex m_lock;
    std::vector<std::string> words;
    std::vector<Packet> sent;
    std::vector<std::uint64_t> sentAtMs;
    std::uint8_t m_user[256] = {};
    std::uint8_t m_password[256] = {};
};

// A received LCP frame of the automaton's receive queue.
CVekPppFrame* LcpFrame(RecordingFsa& fsa, const Bytes& packet) {
    // The frame is built on the receive queue and gets its check sequence appended, so that it has
    // the shape of one that came in from the line. It is returned as a bare pointer and handed on
    // to Post.
    auto* frame = new CVekPppFrame(packet.data(), static_cast<std::uint32_t>(packet.size()), PPP_PROTOCOL_LCP, &fsa.RxQ(), false);
    frame->ComputeAndAppendFcsToFrame();
    return frame;
}

// These values go to PostEvent unchanged, so their order must match the engine's event numbers,
// from Up = 0 to RXR = 15. Inserting or moving a name would make the table test other events than
// it says. The endings p and m stand for the plus and minus variants of the events.
enum : std::uint32_t { Up, Down, Open, Close, TOp, TOm, RCRp, RCRm, RCA, RCN, RTR, RTA, RUC, RXJp, RXJm, RXR };

// One cell of the table with its expected outcome. For example {6, Close, 4, "str", 'R', 1} says
// that Close in ReqSent sends a Terminate-Request and ends in Closing with the timer running. The
// count is 1 and not 8 because it is loaded afresh with the smaller limit for Terminate-Requests
// before the send takes one off.
struct Cell {
    std::uint32_t state;
    std::uint32_t event;
    std::uint32_t next;     // the state after the whole processing run
    const char* words;      // layer actions and packets, in order; "illegal" / "crossed" for the reports
    char timer;             // the restart timer afterwards: R running, S stopped
    std::uint32_t count;    // the restart count afterwards (9 before the event)
};

// GoogleTest finds this function by argument-dependent lookup and uses it to print the parameter.
// Without it a failing cell would be shown as the raw bytes of the struct.
void PrintTo(const Cell& c, std::ostream* out) {
    *out << GetFsaStateName(c.state) << " x " << GetFsaEventName(c.event);
}

// Expected for a client in phase 1 with the restart option and finish-on-time-out on.
const Cell kCells[] = {
    // 0 Initial
    {0, Up, 2, "", 'R', 9}, {0, Down, 0, "illegal", 'R', 9}, {0, Open, 1, "tls", 'R', 9}, {0, Close, 0, "", 'R', 9},
    {0, TOp, 0, "", 'S', 9}, {0, TOm, 0, "", 'S', 9}, {0, RCRp, 0, "illegal", 'R', 9}, {0, RCRm, 0, "illegal", 'R', 9},
    {0, RCA, 0, "illegal", 'R', 9}, {0, RCN, 0, "illegal", 'R', 9}, {0, RTR, 0, "illegal", 'R', 9},
    {0, RTA, 0, "illegal", 'R', 9}, {0, RUC, 0, "illegal", 'R', 9}, {0, RXJp, 0, "illegal", 'R', 9},
    {0, RXJm, 0, "illegal", 'R', 9}, {0, RXR, 0, "illegal", 'R', 9},
    // 1 Starting
    {1, Up, 6, "scr", 'R', 9}, {1, Down, 1, "illegal", 'R', 9}, {1, Open, 1, "", 'R', 9}, {1, Close, 0, "tlf", 'R', 9},
    {1, TOp, 1, "", 'S', 9}, {1, TOm, 1, "", 'S', 9}, {1, RCRp, 1, "illegal", 'R', 9}, {1, RCRm, 1, "illegal", 'R', 9},
    {1, RCA, 1, "illegal", 'R', 9}, {1, RCN, 1, "illegal", 'R', 9}, {1, RTR, 1, "illegal", 'R', 9},
    {1, RTA, 1, "illegal", 'R', 9}, {1, RUC, 1, "illegal", 'R', 9}, {1, RXJp, 1, "illegal", 'R', 9},
    {1, RXJm, 1, "illegal", 'R', 9}, {1, RXR, 1, "illegal", 'R', 9},
    // 2 Closed
    {2, Up, 2, "illegal", 'R', 9}, {2, Down, 0, "", 'R', 9}, {2, Open, 6, "scr", 'R', 9}, {2, Close, 2, "", 'R', 9},
    {2, TOp, 2, "", 'S', 9}, {2, TOm, 2, "", 'S', 9}, {2, RCRp, 2, "sta", 'R', 9}, {2, RCRm, 2, "sta", 'R', 9},
    {2, RCA, 2, "sta", 'R', 9}, {2, RCN, 2, "sta", 'R', 9}, {2, RTR, 2, "sta", 'R', 9}, {2, RTA, 2, "", 'R', 9},
    {2, RUC, 2, "scj", 'R', 9}, {2, RXJp, 2, "", 'R', 9}, {2, RXJm, 2, "tlf", 'R', 9}, {2, RXR, 2, "", 'R', 9},
    // 3 Stopped
    {3, Up, 3, "illegal", 'R', 9}, {3, Down, 1, "tls", 'R', 9}, {3, Open, 6, "tls,scr", 'R', 9},
    {3, Close, 2, "", 'R', 9}, {3, TOp, 3, "", 'S', 9}, {3, TOm, 3, "", 'S', 9}, {3, RCRp, 8, "scr,sca", 'R', 9},
    {3, RCRm, 6, "scr,scn", 'R', 9}, {3, RCA, 3, "sta", 'R', 9}, {3, RCN, 3, "sta", 'R', 9},
    {3, RTR, 3, "sta", 'R', 9}, {3, RTA, 3, "", 'R', 9}, {3, RUC, 3, "scj", 'R', 9}, {3, RXJp, 3, "", 'R', 9},
    {3, RXJm, 3, "tlf", 'R', 9}, {3, RXR, 3, "", 'R', 9},
    // 4 Closing
    {4, Up, 4, "illegal", 'R', 9}, {4, Down, 0, "", 'R', 9}, {4, Open, 6, "scr", 'R', 9}, {4, Close, 4, "", 'R', 9},
    {4, TOp, 4, "str", 'R', 8}, {4, TOm, 2, "tlf", 'R', 9}, {4, RCRp, 4, "", 'R', 9}, {4, RCRm, 4, "", 'R', 9},
    {4, RCA, 4, "", 'R', 9}, {4, RCN, 4, "", 'R', 9}, {4, RTR, 4, "sta", 'R', 9}, {4, RTA, 2, "tlf", 'R', 9},
    {4, RUC, 4, "scj", 'R', 9}, {4, RXJp, 4, "", 'R', 9}, {4, RXJm, 2, "tlf", 'R', 9}, {4, RXR, 4, "", 'R', 9},
    // 5 Stopping
    {5, Up, 5, "illegal", 'R', 9}, {5, Down, 1, "", 'R', 9}, {5, Open, 6, "scr", 'R', 9}, {5, Close, 4, "", 'R', 9},
    {5, TOp, 5, "str", 'R', 8}, {5, TOm, 3, "tlf", 'R', 9}, {5, RCRp, 5, "", 'R', 9}, {5, RCRm, 5, "", 'R', 9},
    {5, RCA, 5, "", 'R', 9}, {5, RCN, 5, "", 'R', 9}, {5, RTR, 5, "sta", 'R', 9}, {5, RTA, 3, "tlf", 'R', 9},
    {5, RUC, 5, "scj", 'R', 9}, {5, RXJp, 5, "", 'R', 9}, {5, RXJm, 3, "tlf", 'R', 9}, {5, RXR, 5, "", 'R', 9},
    // 6 ReqSent
    {6, Up, 6, "illegal", 'R', 9}, {6, Down, 1, "", 'R', 9}, {6, Open, 6, "", 'R', 9}, {6, Close, 4, "str", 'R', 1},
    {6, TOp, 6, "scr", 'R', 8}, {6, TOm, 3, "tlf", 'R', 9}, {6, RCRp, 8, "sca", 'R', 9}, {6, RCRm, 6, "scn", 'R', 9},
    {6, RCA, 7, "", 'S', 10}, {6, RCN, 6, "scr", 'R', 9}, {6, RTR, 6, "sta", 'R', 9}, {6, RTA, 6, "", 'R', 9},
    {6, RUC, 6, "scj", 'R', 9}, {6, RXJp, 6, "", 'R', 9}, {6, RXJm, 3, "tlf", 'R', 9}, {6, RXR, 6, "", 'R', 9},
    // 7 AckRcvd
    {7, Up, 7, "illegal", 'R', 9}, {7, Down, 1, "", 'R', 9}, {7, Open, 7, "", 'R', 9}, {7, Close, 4, "str", 'R', 1},
    {7, TOp, 6, "scr", 'R', 8}, {7, TOm, 3, "tlf", 'R', 9}, {7, RCRp, 9, "sca,tlu", 'R', 9},
    {7, RCRm, 7, "scn", 'R', 9}, {7, RCA, 6, "scr,crossed", 'R', 8}, {7, RCN, 6, "scr,crossed", 'R', 8},
    {7, RTR, 6, "sta", 'R', 9}, {7, RTA, 6, "", 'R', 9}, {7, RUC, 7, "scj", 'R', 9}, {7, RXJp, 6, "", 'R', 9},
    {7, RXJm, 3, "tlf", 'R', 9}, {7, RXR, 7, "", 'R', 9},
    // 8 AckSent
    {8, Up, 8, "illegal", 'R', 9}, {8, Down, 1, "", 'R', 9}, {8, Open, 8, "", 'R', 9}, {8, Close, 4, "str", 'R', 1},
    {8, TOp, 8, "scr", 'R', 8}, {8, TOm, 3, "tlf", 'R', 9}, {8, RCRp, 8, "sca", 'R', 9}, {8, RCRm, 6, "scn", 'R', 9},
    {8, RCA, 9, "tlu", 'S', 10}, {8, RCN, 8, "scr", 'R', 9}, {8, RTR, 6, "sta", 'R', 9}, {8, RTA, 8, "", 'R', 9},
    {8, RUC, 8, "scj", 'R', 9}, {8, RXJp, 8, "", 'R', 9}, {8, RXJm, 3, "tlf", 'R', 9}, {8, RXR, 8, "", 'R', 9},
    // 9 Opened
    {9, Up, 9, "illegal", 'R', 9}, {9, Down, 1, "tld", 'R', 9}, {9, Open, 6, "tld,scr", 'R', 9},
    {9, Close, 4, "tld,str", 'R', 1}, {9, TOp, 9, "", 'S', 9}, {9, TOm, 9, "", 'S', 9},
    {9, RCRp, 8, "tld,scr,sca", 'R', 8}, {9, RCRm, 6, "tld,scr,scn", 'R', 8}, {9, RCA, 6, "tld,scr,crossed", 'R', 8},
    {9, RCN, 6, "tld,scr,crossed", 'R', 8},
    // A Terminate-Request in Opened ends in Stopped with This-Layer-Finished in the same run.
    {9, RTR, 3, "tld,sta,tlf", 'S', 0}, {9, RTA, 6, "tld,scr", 'R', 8}, {9, RUC, 9, "scj", 'R', 9},
    {9, RXJp, 9, "", 'R', 9}, {9, RXJm, 5, "tld,str", 'R', 1}, {9, RXR, 9, "", 'R', 9},
};

// Runs once for each entry of kCells, with a fresh fixture and so a fresh clock each time.
class FsaCellTest : public testing::TestWithParam<Cell> {
protected:
    // As a fixture member the clock exists before the test body creates its automaton and is
    // destroyed after it. The other timer tests get the same order by declaring the clock first.
    ManualTimerClock clock;
};

// The timer is armed in every state, even where a real link would have none running, because
// otherwise a cell that stops it could not be told from one that leaves it alone. In {6, RCA, 7,
// "", 'S', 10} the S and the 10 show that the event stopped the timer and loaded the count again.
TEST_P(FsaCellTest, RunsTheCellOfTheStateTable) {
    const Cell& c = GetParam();
    RecordingFsa fsa;
    fsa.Force(c.state);
    fsa.ArmRestartTimer();
    ASSERT_EQ(fsa.GetRestartCount(), 9u);

    CVekPppFrame* frame = nullptr;
    std::uint32_t value = 0;
    // The event is posted directly and not worked out from the frame, so the two have to be
    // matched by hand here. Only the events whose answer is built from the received packet get a
    // frame. A request with no options holds nothing to refuse and therefore goes with RCRp.
    if (c.event == RCRp) frame = LcpFrame(fsa, MakePacket(LPC_ConfigureRequest, 7, {}));
    // Quality-Protocol: an option this side rejects.
    if (c.event == RCRm) frame = LcpFrame(fsa, MakePacket(LPC_ConfigureRequest, 7, {0x04, 0x04, 0xC0, 0x25}));
    // The packet stands for a code this side does not handle; the answer expected from Closed
    // onwards is a Code-Reject, recorded as scj.
    if (c.event == RUC) frame = LcpFrame(fsa, MakePacket(LPC_TimeRemaining, 3, Be32(0)));
    // A Terminate-Request is posted without a frame, so its identifier travels in the event's
    // value and should come back in the Terminate-Ack.
    if (c.event == RTR) value = 0x42;

    // Capturing starts after the setup, so that the reports searched for below can only come from
    // the posted event.
    mivtest::LogCapture log;
    fsa.Post(c.event, value, frame);
    const std::string out = log.Stdout();

    std::string words = fsa.Words();
    // The two reports are found in the log and not recorded as they happen, so they are put behind
    // the other words whatever their real order. "scr,crossed" therefore does not say that the
    // request went out before the report.
    if (out.find("illegal state transition") != std::string::npos) words += words.empty() ? "illegal" : ",illegal";
    if (out.find("Crossed connection") != std::string::npos) words += words.empty() ? "crossed" : ",crossed";
    EXPECT_EQ(fsa.GetCurFsaState(), c.next);
    EXPECT_EQ(words, c.words) << out;
    EXPECT_EQ(fsa.RestartTimerRunning() ? 'R' : 'S', c.timer);
    EXPECT_EQ(fsa.GetRestartCount(), c.count);

    // The Terminate-Acks answer with the request's identifier, or a fresh one.
    for (const Packet& p : fsa.Sent())
        if (p.Code() == LPC_TerminateAck) {
            // The automaton is new and the cells that acknowledge without a Terminate-Request send
            // nothing before it, so their fresh identifier is the first one, 0.
            EXPECT_EQ(p.Id(), c.event == RTR ? 0x42 : 0) << "Terminate-Ack identifier";
        }
    fsa.Stop();
}

// GoogleTest accepts only letters, digits and underscores in these names and requires them to be
// unique, so other characters become underscores. Uniqueness rests on each pair of state and event
// standing in the table once.
INSTANTIATE_TEST_SUITE_P(AllCells, FsaCellTest, testing::ValuesIn(kCells), [](const auto& info) {
    std::string name = std::string(GetFsaStateName(info.param.state)) + "_" + GetFsaEventName(info.param.event);
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    // The cast above matters because std::isalnum is undefined for negative values, which a plain
    // char can hold.
    return name;
});

// The passive server: Up in Starting and Open in Closed wait in Stopped without a request.
TEST(FsaDeviations, TheServerWaitsInStoppedForThePeersRequest) {
    ManualTimerClock clock;
    // For a client the same two cells lead to ReqSent (6) with an scr, as the table above shows;
    // here the role is the one difference.
    for (auto [state, event] : {std::pair{1u, Up}, std::pair{2u, Open}}) {
        RecordingFsa fsa;
        fsa.client = false;
        fsa.Force(state);
        fsa.Post(event);
        EXPECT_EQ(fsa.GetCurFsaState(), FSA_STATE_Stopped);
        EXPECT_TRUE(fsa.Sent().empty());
    }
}

// A client's first Configure-Request after reset has identifier 0; each one counts on.
TEST(FsaDeviations, AClientInClosedSendsConfigureRequestZero) {
    ManualTimerClock clock;
    RecordingFsa fsa;
    fsa.Force(FSA_STATE_Closed);
    fsa.Post(Open);
    // A fatal check, because the lines below index the first packet and would read past an empty
    // vector.
    ASSERT_EQ(fsa.Sent().size(), 1u);
    EXPECT_EQ(fsa.Sent()[0].Code(), LPC_ConfigureRequest);
    EXPECT_EQ(fsa.Sent()[0].Id(), 0);
    EXPECT_EQ(fsa.GetCurFsaState(), FSA_STATE_ReqSent);
    fsa.Stop();
}

// TO- finishes the layer only with the finish-on-time-out switch, except in ReqSent during
// authentication; TO+ in phase 3 resends the timed-out authentication frame.
TEST(FsaDeviations, TimeoutsInTheAuthenticationPhase) {
    ManualTimerClock clock;
    {
        RecordingFsa fsa;
        // The second argument is the value to set, here off; the cells of the table run with the
        // switch on.
        fsa.ConfigSettings().FinishOnTimeout(true, false);
        fsa.Force(FSA_STATE_AckSent);
        fsa.Post(TOm);
        EXPECT_EQ(fsa.GetCurFsaState(), FSA_STATE_Stopped);
        // The same cell in the table records tlf. With the switch off the move to Stopped still
        // happens, but the layer action is left out.
        EXPECT_EQ(fsa.Words(), "");
    }
    {
        RecordingFsa fsa;
        fsa.ConfigSettings().FinishOnTimeout(true, false);
        fsa.Force(FSA_STATE_ReqSent, PPP_PHASE_Authentication);
        fsa.Post(TOm);
        // The switch is off here as well, so the tlf can only come from the exception for ReqSent
        // during authentication.
        EXPECT_EQ(fsa.Words(), "tlf");
    }
    {
        RecordingFsa fsa;
        fsa.Force(FSA_STATE_ReqSent, PPP_PHASE_Authentication);
        fsa.ArmRestartTimer();
        // The timer event hands back the frame whose answer did not come. A CHAP frame is used
        // because in phase 1 the same cell sends a Configure-Request, so protocol and code
        // together show which of the two was sent.
        auto* challenge = new CVekPppFrame(nullptr, 0, PPP_PROTOCOL_CHAP, &fsa.TxQ(), false);
        static_cast<CVekPppChapPkt*>(challenge->GetPppPacket(PPP_PROTOCOL_CHAP))->BuildChapChallenge(5);
        fsa.Post(TOp, 0, challenge);
        const auto sent = fsa.Sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].protocol, PPP_PROTOCOL_CHAP);
        EXPECT_EQ(sent[0].Code(), CHAP_Challenge);
        EXPECT_EQ(fsa.GetCurFsaState(), FSA_STATE_ReqSent);
        // The resend must leave the timer running, or a challenge lost twice would never be
        // followed by another timeout.
        EXPECT_TRUE(fsa.RestartTimerRunning());
        fsa.Stop();
    }
}

// With the restart option off, Open in Stopped does nothing.
TEST(FsaDeviations, RestartOptionOffLeavesStoppedAlone) {
    ManualTimerClock clock;
    RecordingFsa fsa;
    // Set before the event is posted. With the option on, the table's cell for Open in Stopped
    // gives "tls,scr" and moves to ReqSent.
    fsa.ConfigSettings().RestartOption(true, false);
    fsa.Force(FSA_STATE_Stopped);
    fsa.Post(Open);
    EXPECT_EQ(fsa.GetCurFsaState(), FSA_STATE_Stopped);
    EXPECT_EQ(fsa.Words(), "");
}

// An Echo-Request is answered only while LCP is open, before the table; otherwise it is
// dropped without a word.
TEST(FsaDeviations, EchoRequestsAreAnsweredOnlyWhileLcpIsOpen) {
    ManualTimerClock clock;
    struct Case {
        std::uint32_t state, phase;
        // State and phase decide together. Opened in phase 1 is answered, and so is ReqSent in
        // phase 4, where the automaton is already negotiating a later protocol over an open LCP.
        // The same ReqSent in phase 1 is not, nor is Opened in phase 2.
        bool answered;
    } cases[] = {{9, 1, true}, {6, 4, true}, {6, 1, false}, {9, 2, false}, {4, 2, false}};
    for (const Case& c : cases) {
        RecordingFsa fsa;
        fsa.Force(c.state, c.phase);
        mivtest::LogCapture log;
        fsa.Post(RXR, 0, LcpFrame(fsa, MakePacket(LPC_EchoRequest, 9, Be32(0))));
        const std::string out = log.Stdout();
        const auto sent = fsa.Sent();
        EXPECT_EQ(!sent.empty(), c.answered) << c.state << "/" << c.phase;
        if (!sent.empty()) {
            EXPECT_EQ(sent[0].Code(), LPC_EchoReply);
            // The reply must carry the request's identifier, 9, since the peer matches the two by
            // it; a fresh one from this automaton would be 0.
            EXPECT_EQ(sent[0].Id(), 9);
        }
        EXPECT_EQ(fsa.GetCurFsaState(), c.state);
        EXPECT_EQ(out.find("IMPLEMENTATION ERROR"), std::string::npos) << out;
    }
}

// With no answer at all a client sends 10 Configure-Requests 3 s apart, then gives up:
// TO- moves it to Stopped and finishes the layer.
TEST(FsaRestart, TenConfigureRequestsThreeSecondsApartThenTheGiveUp) {
    ManualTimerClock clock;
    RecordingFsa fsa;
    fsa.Force(FSA_STATE_Closed);
    // Taken before Open, because the first request goes out at once and its expected offset is 0.
    const std::uint64_t start = clock.Now();
    fsa.Post(Open);
    for (int i = 1; i < 10; ++i) {
        // Stopping 1 ms short of each expiry pins the interval from both sides. For i = 1 there is
        // still one request at 2999 ms and there are two at 3000. The loop ends at 27000 ms with
        // ten requests sent.
        clock.Advance(2999);
        ASSERT_EQ(fsa.Sent().size(), static_cast<std::size_t>(i)) << "too early at request " << i;
        clock.Advance(1);
        ASSERT_EQ(fsa.Sent().size(), static_cast<std::size_t>(i + 1));
    }
    EXPECT_EQ(fsa.GetCurFsaState(), FSA_STATE_ReqSent);
    EXPECT_EQ(fsa.Words().find("tlf"), std::string::npos);
    // The tenth expiry, at 30000 ms, finds the count used up: it sends no eleventh request and
    // gives up instead.
    clock.Advance(3000);
    EXPECT_EQ(fsa.Sent().size(), 10u);
    EXPECT_EQ(fsa.GetCurFsaState(), FSA_STATE_Stopped);
    EXPECT_EQ(fsa.Words(), "scr,scr,scr,scr,scr,scr,scr,scr,scr,scr,tlf");
    EXPECT_FALSE(fsa.RestartTimerRunning());

    const auto at = fsa.SentAt();
    for (std::size_t i = 0; i < at.size(); ++i) EXPECT_EQ(at[i] - start, 3000u * i) << "request " << i;
    // A new identifier for every transmission.
    const auto sent = fsa.Sent();
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].Id(), i);
    // Ten more intervals pass to show that giving up left no timer behind that would send again.
    clock.Advance(30000);
    EXPECT_EQ(fsa.Sent().size(), 10u);
}

// Two automata in one process: each timer's expiry reaches the automaton whose timer it is.
TEST(FsaRestart, TwoAutomataKeepTheirOwnTimers) {
    ManualTimerClock clock;
    RecordingFsa a, b;
    a.Force(FSA_STATE_Closed);
    b.Force(FSA_STATE_Closed);
    // Changed before b opens, so that its first wait already lasts 5 s. The different periods make
    // a mixed-up expiry visible in the counts.
    b.ConfigSettings().RestartTimerSeconds(true, 5);
    a.Post(Open);
    clock.Advance(1000);
    b.Post(Open);
    clock.Advance(5000);  // a: at 3000 and 6000; b: at 6000
    // The first request plus two resends for a, and the first plus one for b. Both timers run out
    // at 6000 ms, so the test also covers two expiries at the same moment.
    EXPECT_EQ(a.Sent().size(), 3u);
    EXPECT_EQ(b.Sent().size(), 2u);
    a.Stop();
    b.Stop();
}

// The ring holds 50 events: the 51st posted before any is taken is dropped and reported.
TEST(FsaRing, TheFiftyFirstEventIsDropped) {
    // The ring is used by itself here, so nothing takes events out between the posts.
    CPppFsaEventRing ring;
    // The value serves as a running number, so that taking the events can prove both their order
    // and that none is missing.
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(ring.PostFsaEvent(FSA_EVENT_RecvEchoRequest, static_cast<std::uint32_t>(i)));
    mivtest::LogCapture log;
    EXPECT_FALSE(ring.PostFsaEvent(FSA_EVENT_RecvEchoRequest, 50, new CVekPppFrame()));
    EXPECT_NE(log.Stdout().find("queue-buffer overflow"), std::string::npos);
    PppFsaEventSlot slot;
    // Values 0 to 49 come out in the order they were posted, so the overflow cost the newest event
    // and left the waiting ones untouched.
    for (std::uint32_t i = 0; i < 50; ++i) {
        ASSERT_TRUE(ring.TakeFsaEvent(&slot));
        EXPECT_EQ(slot.value, i);
    }
    EXPECT_FALSE(ring.TakeFsaEvent(&slot));
    // The ring wraps around.
    for (std::uint32_t round = 0; round < 3; ++round) {
        // Each round empties the ring again, so 40 events fit. Three rounds post 120, more than
        // twice the capacity, so the positions have to pass the end of the storage.
        for (std::uint32_t i = 0; i < 40; ++i) ring.PostFsaEvent(FSA_EVENT_LowerLayerUp, i);
        for (std::uint32_t i = 0; i < 40; ++i) {
            ASSERT_TRUE(ring.TakeFsaEvent(&slot));
            EXPECT_EQ(slot.value, i);
        }
    }
}

// Undefined events and states are reported and change nothing.
TEST(FsaRing, UndefinedEventsAndStatesAreReported) {
    ManualTimerClock clock;
    RecordingFsa fsa;
    fsa.Force(FSA_STATE_Opened);
    mivtest::LogCapture log;
    // 16, 10 and 5 each lie one past the last defined value: event RXR is 15, state Opened is 9
    // and the highest phase is 4. An off-by-one in a range check would let one of them through.
    fsa.Post(16);
    fsa.SetCurFsaState(10);
    fsa.SetCurPppPhase(5);
    const std::string out = log.Stdout();
    EXPECT_NE(out.find("undefined Event ID (16)"), std::string::npos) << out;
    EXPECT_NE(out.find("undefined state (10)"), std::string::npos) << out;
    EXPECT_NE(out.find("undefined phase (5)"), std::string::npos) << out;
    // Force set Opened in the link establishment phase, and both must survive the refused values.
    EXPECT_EQ(fsa.GetCurFsaState(), FSA_STATE_Opened);
    EXPECT_EQ(fsa.GetCurPppPhase(), PPP_PHASE_LinkEstablishment);
}

// The first failure of the link stays its result.
TEST(FsaResult, TheFirstFailureStays) {
    // No clock is needed, as no event is posted and no timer starts. The initial NoError does not
    // count as a result to keep, so the failure after it is stored, while the second failure is
    // ignored until Reset clears the first.
    RecordingFsa fsa;
    fsa.SetLastLinkResult(OXAResult_NoError);
    fsa.SetLastLinkResult(OXAResult_PPPAuthenticationFailed);
    fsa.SetLastLinkResult(OXAResult_PPPLostCarrierOPEN);
    EXPECT_EQ(fsa.GetLastLinkResult(), OXAResult_PPPAuthenticationFailed);
    fsa.Reset();
    EXPECT_EQ(fsa.GetLastLinkResult(), OXAResult_NoError);
}

}  // namespace
