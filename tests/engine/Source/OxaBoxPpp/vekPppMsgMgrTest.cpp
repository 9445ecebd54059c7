/*
 * Checks the fixed vocabulary of PPP diagnostics in CVekPppMsgMgr against a second copy of its ids
 * and texts. Each row passes through two helpers: Parameter makes the single value handed to the
 * manager, and Expected fills the same text with the same values by snprintf, so both switches
 * must name the same ids in the same groups. One test compares the formatted text alone, the next
 * compares the logged line with its head, and the last two cover ids outside the table, the
 * two-text call and absent texts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>

#include "OxaBoxPpp/vekPppEnums.h"
#include "OxaBoxPpp/vekPppMsgMgr.h"
#include "tests/support/log_capture.h"

namespace {

using mivtest::LogCapture;

// The id carries two facts: its high part selects the kind of error named in the log line, and its
// low 16 bits are the number printed after it. 0x2000001B is therefore printed as a PPP Driver
// Implementation Error with number 27.
struct MessageRow {
    std::uint32_t id;
    // Used directly as a printf format for the ids that Expected lists, so the number, order and
    // type of its conversions must agree with the arguments there. A %s row given the number 7
    // would make snprintf read that number as an address.
    const char* text;  // with its placeholders
};

// The whole table, as the PPP layer's diagnostic vocabulary defines it.
const MessageRow kMessages[] = {
    {0x20000010, "IMPLEMENTATION ERROR 454459: CVekTimerClient::StartTimer() : Could not create new timer."},
    {0x20000012, "IMPLEMENTATION ERROR 19993: OUT_pStatus should never be NULL.  Fix this."},
    {0x20000013, "IMPLEMENTATION ERROR 19293: OUT_pStatus should never be NULL.  Fix this."},
    {0x20000016, "IMPLEMENTATION ERROR 298244: CVekPppDorv::L2StartService(): m_pL1Driver should not be NULL here.  Fix this."},
    {0x20000017, "IMPLEMENTATION ERROR 128944: Impossible case reached in CVekPppDorv::L2StartService()"},
    {0x20000018, "IMPLEMENTATION ERROR 328440: CVekPppDorv::PerformL1DownTasks():  Got L1 Down indication, but it was already marked as Down.  Investigate and fix."},
    {0x2000001A, "IMPLEMENTATION ERROR 110039: CVekPppDorv::ProcessIncomingFrame(): pFrame->GetPppPacket() should never be NULL. Fix this."},
    {0x2000001B, "IMPLEMENTATION ERROR 21221: CVekPppDorv::ProcessIncomingFrame(): the pEmbdedPkt->TypeOfEncapsulatedPacket() should only returned known protocols; pFrame->GetPppPacket() should've made sure of that--if not, the PacketIsValid() test should've gotten rid of the frame.  Fix this."},
    {0x2000001C, "IMPLEMENTATION ERROR 299354: CVekPppDorv::SetCurPppPhase(): newPhase is out of range. Fix this."},
    {0x2000001D, "IMPLEMENTATION ERROR 292938: CVekPppDorv::ThisLayerDown(): This case should never happen.  Fix this."},
    {0x2000001E, "IMPLEMENTATION ERROR 192938: CVekPppDorv::ThisLayerFinished(): This case should never happen.  Fix this."},
    {0x2000001F, "IMPLEMENTATION ERROR 122338: CVekPppDorv::ThisLayerStarted(): TLS should never be called while in Link Termination phase.  Fix this."},
    {0x20000020, "IMPLEMENTATION ERROR 132938: CVekPppDorv::ThisLayerStarted(): This case should never happen.  Fix this."},
    {0x20000021, "IMPLEMENTATION ERROR 192239: CVekPppDorv::ThisLayerUp(): This case should never happen.  The L1-Up handler should ensure TLU is never called while in Link Termination phase.  Fix this."},
    {0x20000022, "IMPLEMENTATION ERROR 292939: CVekPppDorv::ThisLayerUp(): This case should never happen.  Fix this."},
    {0x20000023, "IMPLEMENTATION ERROR 292043: CVekPppStateMachine::AdjustRxQOptionsAccordingToCfgNakRejPkt(): This case should never happen.  Fix this."},
    {0x20000024, "IMPLEMENTATION ERROR 190043: CVekPppStateMachine::AdjustRxQOptionsAccordingToCfgNakRejPkt(): This case should never happen.  Fix this."},
    {0x20000025, "IMPLEMENTATION ERROR 283934: StopTimer should never return NULL.  Fix this."},
    {0x20000026, "IMPLEMENTATION ERROR 894852: %s: both pPktToRespondTo and pResendFrame should never bull NULL.  Fix this."},
    {0x20000027, "IMPLEMENTATION ERROR 193948: CVekPppStateMachine::SendConfigureAck() should never have received an item where All Options Are Not Acceptable. Fix this."},
    {0x20000028, "IMPLEMENTATION ERROR 193949: CVekPppStateMachine::SendConfigureNakRej() should never have received an item where All Options Are Acceptable. Fix this."},
    {0x20000029, "IMPLEMENTATION ERROR 263211: CVekPppStateMachine::StartRestartTimer(): Could not start timer."},
    {0x2000002A, "IMPLEMENTATION ERROR 123232: TimerExpired(), but wasn't the expected timer."},
    {0x2000002D, "IMPLEMENTATION ERROR 929334: CVekPppFrameQ::AppendIncomingBytesToFCB: Should never get this many loopthru's"},
    {0x2000002E, "IMPLEMENTATION ERROR 83832: CVekPppCfgOptsPktBase::GetConfigOptionData(): OUT_data should never be NULL.  Fix this!"},
    {0x2000002F, "IMPLEMENTATION ERROR 348820: CVekPppCfgOptsPktBase::LcpPktIDsMatch(): Caller should have already ensured that this case would never happen.  Fix this."},
    {0x20000030, "IMPLEMENTATION ERROR 293997: CVekPppPkt::IsADatalinkPacket() logic error: GetPacketData() and GetParentFrame() should not be NULL when this func is called.  Fix this."},
    {0x20000031, "IMPLEMENTATION ERROR 898203: CPktPtrBase::SetPacketStartAndLength(): Callers should always call SetParentFrame() first.  Fix this."},
    {0x20000032, "IMPLEMENTATION ERROR 785752: CPppCfgOptBase::GetParentQPppDriver(): This case should never happen.  Fix this."},
    {0x20000033, "IMPLEMENTATION ERROR 83723: pDataMaxBytesToCopy is too small (caller needs to make sure it's not).  Cannot get Authentication Protocol option information from the Config-Request packet."},
    {0x20000034, "IMPLEMENTATION ERROR 74820: CPppLcpCfgOpt::SetOption_AuthentPrtcl(): dwDataLen > OptionLength_AuthentPrtcl_HI, which cannot be the case.  Fix this."},
    {0x20000035, "IMPLEMENTATION ERROR 934884: CPppLcpCfgOpt::SetOption_MultilnkEndpntDscrmntr(): Non-standard Option length specified for Multilink Endpoint Discriminator option."},
    {0x20000036, "IMPLEMENTATION ERROR 558304: CPppLcpCfgOpt::SetOptionToClosestAcceptableRange(): These items should never be the option type when this func is called.  Fix this."},
    {0x20000037, "IMPLEMENTATION ERROR 785753: CLcpConfigPkt::FindAndMarkInvalidCfgOptions(): This case should never happen.  Fix this."},
    {0x20000039, "IMPLEMENTATION ERROR 785854: CIpcpConfigPkt::FindAndMarkInvalidCfgOptions(): This case should never happen.  Fix this."},
    {0x2000003A, "IMPLEMENTATION ERROR 884442: CIpcpConfigPkt::GetOption(): Was passed an invalid index.  Fix this."},
    {0x2000003B, "IMPLEMENTATION ERROR 558305: CPppIpcpCfgOpt::SetOptionToClosestAcceptableRange(): These items should never be the option type when this func is called.  Fix this."},
    {0x2000003C, "IMPLEMENTATION ERROR 383845: CVekTimerClient::RemoveGloballyActiveTimer(): Could not find global timer in list.  Fix this."},
    {0x2000003D, "IMPLEMENTATION ERROR 627221: CVekTimerClient::RemoveGloballyActiveTimer(): Could not find global timer in list.  Fix this."},
    {0x2000003F, "IMPLEMENTATION ERROR 125321: OXABoxPPP::Write(): SendL2Frame call failed: this shouldn't happen.  Fix this."},
    {0x20000040, "IMPLEMENTATION ERROR 5854032: CDorvL2Driver::GetNewL2Driver(): A NULL client L3 driver was passed.  Cannot start Layer 2 PPP."},
    {0x20000041, "IMPLEMENTATION ERROR 439294: Peer included an unsupported option type within a IPCP Configure-Nak.  This should never happen, seeing as how we would never send a Config-Request with options we don't support.  Investigate this."},
    {0x20000042, "IMPLEMENTATION ERROR 439293: Peer included a CRT_ProtocolFieldCmprshn option within a Configure-Nak.  This should never happen.  May want to adjust this implementation to not be so strict, and to process those option types as we would if they were received in a Configure-Reject."},
    {0x20000043, "IMPLEMENTATION ERROR 419292: Peer included a CRT_AddrAndCtrlFieldCmprshn option within a Configure-Nak.  This should never happen.  May want to adjust this implementation to not be so strict, and to process those option types as we would if they were received in a Configure-Reject."},
    {0x20000044, "IMPLEMENTATION ERROR 439295: Peer included an unsupported option type within a IPCP Configure-Nak.  This should never happen, seeing as how we would never send a Config-Request with options we don't support.  Investigate this."},
    {0x20000046, "IMPLEMENTATION ERROR 449923: Cannot re-open Layer 2 while link is terminating.  Wait until PPP driver is out of the Link Termination phase first."},
    {0x20000049, "IMPLEMENTATION ERROR 442923: CVekPppDorv: Couldn't get Proc Address"},
    {0x2000004A, "IMPLEMENTATION ERROR 259393: CVekPppChapPkt::CreateChapResponse(): Unexpectedly large length.  Investigate."},
    {0x2000004B, "IMPLEMENTATION ERROR 231393: CVekPppChapPkt::SetChapMessageField(): Unexpectedly large newMsgSize.  Investigate."},
    {0x2000004C, "IMPLEMENTATION ERROR 299393: CVekPppChapPkt::SetChapNameField(): Unexpectedly large newNameSize.  Investigate."},
    {0x2000004D, "IMPLEMENTATION ERROR 111222: CPppLcpCfgOpt::GetOption_MultilnkEndpntDscrmntr(): Non-standard Option length for Multilink Endpoint Discriminator option."},
    {0x20000050, "IMPLEMENTATION ERROR 777383: %s: FATAL ERROR: GetL3Driver()->GetNextPacketToSendUp(OXATrue) == pNextPacketToSend should always be OXATrue.  Investigate and fix."},
    {0x40000002, "The PPP state machine was passed an undefined Event ID (%d) for processing."},
    {0x40000003, "An attempt was made to set an undefined state (%d) in the PPP state machine."},
    {0x40000004, "An attempt was made to set an undefined phase (%d) in the PPP state machine."},
    {0x40000005, "The PPP state machine was in an undefined state (%d) before attempting to process a new PPP event."},
    {0x40000006, "The PPP state machine attempted an illegal state transition: current state=%s; event=%s."},
    {0x40000007, "A PPP state-machine queue-buffer overflow has occurred (this error requires a queue implementation review, perhaps increasing the queue size)."},
    {0x40000009, "Crossed connection: PPP Driver processed a %s event while in the %s state (probably an implementation error; see meaning of the '6x next state' in the PPP RFC)."},
    {0x4000000A, "The PPP %s Frame Queue could not transmit a frame to layer 1 because the frame had a bad FCS."},
    {0x4000000C, "Implementation error: CVekPppFrame::GetParentQ detected that m_pParentQueue was not assigned to a frame object."},
    {0x4000000D, "Even though FrameQueueEmpty() returned OXAFalse, a NULL frame was still popped from an CVekPppFrameQ object."},
    {0x4000000E, "Maximum frame size exceeded in CVekPppFrame::ComputeAndAppendFcsToFrame().  This is an implementation error, for the PPP state machine should not have allowed a frame to be appended to the Send frame queue that exceeded the max frame size."},
    {0x4000000F, "The %s too small to process incoming data.  An implementation change is required for %s--perhaps use a dynamically-sized %s."},
    {0x80000001, "Out of memory: cannot dynamically allocate from heap within function %s.  %s"},
};

// The text with its placeholders filled the way each id's parameter fills them.
std::string Expected(const MessageRow& row) {
    char out[1024];
    const std::string t = row.text;
    // A new row with a placeholder needs a case both here and in Parameter. Without one here the
    // raw text, with its %s or %d still in it, would become the expectation.
    switch (row.id) {
        case 0x40000002:
        case 0x40000003:
        case 0x40000004:
        // These four texts hold a single %d, and 7 has to be the same number that Parameter
        // returns for them. Returning out builds the string from the local buffer before it goes
        // out of scope.
        case 0x40000005: std::snprintf(out, sizeof out, row.text, 7); return out;
        case 0x20000026:
        case 0x20000050:
        case 0x4000000A: std::snprintf(out, sizeof out, row.text, "ONE"); return out;
        // {event, state}: the text names the state first.
        case 0x40000006: std::snprintf(out, sizeof out, row.text, "TWO", "ONE"); return out;
        case 0x40000009:
        case 0x80000001: std::snprintf(out, sizeof out, row.text, "ONE", "TWO"); return out;
        // Three placeholders are served by two texts: the first text fills the first and the
        // third, giving "The ONE too small ... required for TWO--perhaps use a dynamically-sized
        // ONE".
        case 0x4000000F: std::snprintf(out, sizeof out, row.text, "ONE", "TWO", "ONE"); return out;
        default: return t;
    }
}

// Packs what a message needs into one OxaInt, whose meaning depends on the id: a plain number, the
// address of one text, or the address of a pair of texts. Nothing in the value itself tells these
// apart, so a wrong group here would have the manager treat a number as a pointer or the reverse.
// The pair is taken by reference and its address returned, so the caller's pair must outlive the
// use of the result.
OxaInt Parameter(std::uint32_t id, const PppMsgTextPair& pair) {
    switch (id) {
        case 0x40000002:
        case 0x40000003:
        case 0x40000004:
        case 0x40000005: return 7;
        case 0x20000026:
        case 0x20000050:
        case 0x4000000A: return reinterpret_cast<OxaInt>("ONE");
        case 0x40000006:
        case 0x40000009:
        case 0x80000001:
        // The address is that of the caller's object, not of a local copy, because pair is a
        // reference. Four ids read both texts from it, although their texts use them in different
        // orders.
        case 0x4000000F: return reinterpret_cast<OxaInt>(&pair);
        default: return 0;
    }
}

TEST(PppMessages, EveryMessageFillsItsParameters) {
    // The counts are compared first: the loop visits only the rows of this table, so a message
    // known to the manager alone would otherwise go unnoticed.
    ASSERT_EQ(CVekPppMsgMgr::MessageCount(), static_cast<int>(sizeof kMessages / sizeof kMessages[0]));
    // The literal makes a change of size deliberate, since adding or dropping a row in both places
    // keeps the first comparison equal but fails this one.
    ASSERT_EQ(CVekPppMsgMgr::MessageCount(), 65);
    const PppMsgTextPair pair{"ONE", "TWO"};
    std::set<std::uint32_t> seen;
    for (const MessageRow& row : kMessages) {
        // insert() reports false for an id already in the set. A repeated row could otherwise make
        // up the count of 65 while some other message stayed unchecked.
        EXPECT_TRUE(seen.insert(row.id).second) << std::hex << row.id;
        char out[1024];
        CVekPppMsgMgr::FormatMessage(row.id, Parameter(row.id, pair), out, sizeof out);
        EXPECT_EQ(std::string(out), Expected(row)) << std::hex << row.id;
    }
}

TEST(PppMessages, EveryMessageIsOneCriticalLineWithItsHead) {
    const PppMsgTextPair pair{"ONE", "TWO"};
    for (const MessageRow& row : kMessages) {
        // Made anew for each row, so that the text read back belongs to one ReportError call. The
        // count of line breaks below relies on this.
        LogCapture capture;
        CVekPppMsgMgr::ReportError(row.id, Parameter(row.id, pair));
        const std::string out = capture.Stdout();
        char head[128];
        // Builds the head from the kind of error and the low half of the id: 0x4000000A keeps
        // 0x000A and gives number 10, while the mask drops the bits that select the kind.
        std::snprintf(head, sizeof head, "%s %d: ", GetPppMsgTypeText(row.id), static_cast<int>(row.id & 0xFFFF));
        // The log keeps 511 characters of a line.
        const std::string expected = (std::string(head) + Expected(row)).substr(0, 511);
        EXPECT_NE(out.find("    vekPppMsgMgr ("), std::string::npos) << out;
        EXPECT_NE(out.find(expected), std::string::npos) << std::hex << row.id << "\n" << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    }
}

// Exact line ends matter in the first three blocks: the searched text closes with the line break,
// so nothing may be appended to the message. Each block has its own capture, which keeps a match
// from an earlier call out of the search.
TEST(PppMessages, EdgeLines) {
    {
        LogCapture capture;
        CVekPppMsgMgr::ReportError(PPPMSG_FrameWithoutQueue);
        EXPECT_NE(capture.Stdout().find(
                      "PPP State Machine Error 12: Implementation error: CVekPppFrame::GetParentQ detected that "
                      "m_pParentQueue was not assigned to a frame object.\n"),
                  std::string::npos);
    }
    {
        LogCapture capture;
        // This id lies in a gap of the table, between 0x2000002A and 0x2000002D. The kind still
        // comes from its high part, and the low part 0x2C appears as 44 both in the head and in
        // the replacement text.
        CVekPppMsgMgr::ReportError(0x2000002C);
        EXPECT_NE(capture.Stdout().find("PPP Driver Implementation Error 44: An invalid error message ID (44) was "
                                        "passed to CVekPppMsgMgr::ReportError().\n"),
                  std::string::npos);
    }
    {
        LogCapture capture;
        // With two texts in the call the caller needs no PppMsgTextPair: the first fills the
        // function name and the second the sentence after it.
        CVekPppMsgMgr::ReportError(PPPMSG_OutOfMemory, "CVekPppFrameQ::CreateAndAppendFrame",
                                   "Will not be able to send or receive PPP traffic.");
        EXPECT_NE(capture.Stdout().find("General System Error 1: Out of memory: cannot dynamically allocate from heap "
                                        "within function CVekPppFrameQ::CreateAndAppendFrame.  Will not be able to "
                                        "send or receive PPP traffic.\n"),
                  std::string::npos);
    }
    {
        // An id outside every range.
        LogCapture capture;
        // The high part matches none of the kinds, so the head falls back to its UNDEFINED
        // wording, yet the low part is still printed as 1.
        CVekPppMsgMgr::ReportError(0x60000001);
        EXPECT_NE(capture.Stdout().find("VMM_ErrType_XXX constant UNDEFINED 1: An invalid error message ID (1)"),
                  std::string::npos);
    }
}

// A parameter of 0 must not be followed as a pointer: a text that is absent prints as nothing and
// the words around it stay.
TEST(PppMessages, MissingTextsPrintEmpty) {
    char out[512];
    // This id expects a pair, so 0 stands for both texts at once. The blank before the full stop
    // and the two blanks at the end are all that is left around the two empty places.
    CVekPppMsgMgr::FormatMessage(PPPMSG_OutOfMemory, 0, out, sizeof out);
    EXPECT_STREQ(out, "Out of memory: cannot dynamically allocate from heap within function .  ");
    // This id expects one text instead of a pair, which is the other way a zero parameter can
    // arrive. "PPP" and "Frame" end up two blanks apart.
    CVekPppMsgMgr::FormatMessage(PPPMSG_TxBadFcs, 0, out, sizeof out);
    EXPECT_STREQ(out, "The PPP  Frame Queue could not transmit a frame to layer 1 because the frame had a bad FCS.");
}

}  // namespace
