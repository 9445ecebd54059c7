/*
 * Turns PPP message numbers into log text. A constant table pairs each number with a printf format
 * and a tag that says which arguments the format takes. FormatMessage() looks up the row and lets
 * the tag decide how to read its single OxaInt parameter: as a number, as a pointer to a text or
 * as a pointer to a pair of texts. ReportError() asks the log first whether the message is wanted,
 * then formats it on the stack and writes it out as one entry. Nothing here changes after
 * start-up, so the calls need no set order.
 */
#include "OxaBoxPpp/vekPppMsgMgr.h"

#include <cstdio>

#include "OxaBoxPpp/vekPppEnums.h"
#include "oxaLog.h"

namespace {

// Says how the parameter is read and in which order its parts fill the format. The tag must fit
// the conversions in the row's text: a wrong one makes snprintf read arguments that don't match,
// which is undefined, and the compiler can't warn because the formats are not literals at the
// call.
enum class Param { None, Number, Text, Pair, PairStateFirst, PairFirstTwice };

struct PppMsgRow {
    // The low 16 bits are the number shown in the log: 0x40000009 appears as 9. The full value is
    // what the search compares.
    std::uint32_t id;
    Param param;
    // A printf format, except in rows tagged None, whose text is printed through "%s" and may
    // therefore hold a plain percent sign.
    const char* text;
};

// Rows are found by number, so gaps do no harm and the order matters just for MessageIdAt(). A new
// row needs a number not yet used, since the search stops at the first match, and a tag that fits
// its text: "%d" goes with Number, one "%s" with Text.
const PppMsgRow kMessages[] = {
    {0x20000010, Param::None, "IMPLEMENTATION ERROR 454459: CVekTimerClient::StartTimer() : Could not create new timer."},
    {0x20000012, Param::None, "IMPLEMENTATION ERROR 19993: OUT_pStatus should never be NULL.  Fix this."},
    {0x20000013, Param::None, "IMPLEMENTATION ERROR 19293: OUT_pStatus should never be NULL.  Fix this."},
    {0x20000016, Param::None, "IMPLEMENTATION ERROR 298244: CVekPppDorv::L2StartService(): m_pL1Driver should not be NULL here.  Fix this."},
    {0x20000017, Param::None, "IMPLEMENTATION ERROR 128944: Impossible case reached in CVekPppDorv::L2StartService()"},
    {0x20000018, Param::None, "IMPLEMENTATION ERROR 328440: CVekPppDorv::PerformL1DownTasks():  Got L1 Down indication, but it was already marked as Down.  Investigate and fix."},
    {0x2000001A, Param::None, "IMPLEMENTATION ERROR 110039: CVekPppDorv::ProcessIncomingFrame(): pFrame->GetPppPacket() should never be NULL. Fix this."},
    {0x2000001B, Param::None, "IMPLEMENTATION ERROR 21221: CVekPppDorv::ProcessIncomingFrame(): the pEmbdedPkt->TypeOfEncapsulatedPacket() should only returned known protocols; pFrame->GetPppPacket() should've made sure of that--if not, the PacketIsValid() test should've gotten rid of the frame.  Fix this."},
    {0x2000001C, Param::None, "IMPLEMENTATION ERROR 299354: CVekPppDorv::SetCurPppPhase(): newPhase is out of range. Fix this."},
    {0x2000001D, Param::None, "IMPLEMENTATION ERROR 292938: CVekPppDorv::ThisLayerDown(): This case should never happen.  Fix this."},
    {0x2000001E, Param::None, "IMPLEMENTATION ERROR 192938: CVekPppDorv::ThisLayerFinished(): This case should never happen.  Fix this."},
    {0x2000001F, Param::None, "IMPLEMENTATION ERROR 122338: CVekPppDorv::ThisLayerStarted(): TLS should never be called while in Link Termination phase.  Fix this."},
    {0x20000020, Param::None, "IMPLEMENTATION ERROR 132938: CVekPppDorv::ThisLayerStarted(): This case should never happen.  Fix this."},
    {0x20000021, Param::None, "IMPLEMENTATION ERROR 192239: CVekPppDorv::ThisLayerUp(): This case should never happen.  The L1-Up handler should ensure TLU is never called while in Link Termination phase.  Fix this."},
    {0x20000022, Param::None, "IMPLEMENTATION ERROR 292939: CVekPppDorv::ThisLayerUp(): This case should never happen.  Fix this."},
    {0x20000023, Param::None, "IMPLEMENTATION ERROR 292043: CVekPppStateMachine::AdjustRxQOptionsAccordingToCfgNakRejPkt(): This case should never happen.  Fix this."},
    {0x20000024, Param::None, "IMPLEMENTATION ERROR 190043: CVekPppStateMachine::AdjustRxQOptionsAccordingToCfgNakRejPkt(): This case should never happen.  Fix this."},
    {0x20000025, Param::None, "IMPLEMENTATION ERROR 283934: StopTimer should never return NULL.  Fix this."},
    {0x20000026, Param::Text, "IMPLEMENTATION ERROR 894852: %s: both pPktToRespondTo and pResendFrame should never bull NULL.  Fix this."},
    {0x20000027, Param::None, "IMPLEMENTATION ERROR 193948: CVekPppStateMachine::SendConfigureAck() should never have received an item where All Options Are Not Acceptable. Fix this."},
    {0x20000028, Param::None, "IMPLEMENTATION ERROR 193949: CVekPppStateMachine::SendConfigureNakRej() should never have received an item where All Options Are Acceptable. Fix this."},
    {0x20000029, Param::None, "IMPLEMENTATION ERROR 263211: CVekPppStateMachine::StartRestartTimer(): Could not start timer."},
    {0x2000002A, Param::None, "IMPLEMENTATION ERROR 123232: TimerExpired(), but wasn't the expected timer."},
    {0x2000002D, Param::None, "IMPLEMENTATION ERROR 929334: CVekPppFrameQ::AppendIncomingBytesToFCB: Should never get this many loopthru's"},
    {0x2000002E, Param::None, "IMPLEMENTATION ERROR 83832: CVekPppCfgOptsPktBase::GetConfigOptionData(): OUT_data should never be NULL.  Fix this!"},
    {0x2000002F, Param::None, "IMPLEMENTATION ERROR 348820: CVekPppCfgOptsPktBase::LcpPktIDsMatch(): Caller should have already ensured that this case would never happen.  Fix this."},
    {0x20000030, Param::None, "IMPLEMENTATION ERROR 293997: CVekPppPkt::IsADatalinkPacket() logic error: GetPacketData() and GetParentFrame() should not be NULL when this func is called.  Fix this."},
    {0x20000031, Param::None, "IMPLEMENTATION ERROR 898203: CPktPtrBase::SetPacketStartAndLength(): Callers should always call SetParentFrame() first.  Fix this."},
    {0x20000032, Param::None, "IMPLEMENTATION ERROR 785752: CPppCfgOptBase::GetParentQPppDriver(): This case should never happen.  Fix this."},
    {0x20000033, Param::None, "IMPLEMENTATION ERROR 83723: pDataMaxBytesToCopy is too small (caller needs to make sure it's not).  Cannot get Authentication Protocol option information from the Config-Request packet."},
    {0x20000034, Param::None, "IMPLEMENTATION ERROR 74820: CPppLcpCfgOpt::SetOption_AuthentPrtcl(): dwDataLen > OptionLength_AuthentPrtcl_HI, which cannot be the case.  Fix this."},
    {0x20000035, Param::None, "IMPLEMENTATION ERROR 934884: CPppLcpCfgOpt::SetOption_MultilnkEndpntDscrmntr(): Non-standard Option length specified for Multilink Endpoint Discriminator option."},
    {0x20000036, Param::None, "IMPLEMENTATION ERROR 558304: CPppLcpCfgOpt::SetOptionToClosestAcceptableRange(): These items should never be the option type when this func is called.  Fix this."},
    {0x20000037, Param::None, "IMPLEMENTATION ERROR 785753: CLcpConfigPkt::FindAndMarkInvalidCfgOptions(): This case should never happen.  Fix this."},
    {0x20000039, Param::None, "IMPLEMENTATION ERROR 785854: CIpcpConfigPkt::FindAndMarkInvalidCfgOptions(): This case should never happen.  Fix this."},
    {0x2000003A, Param::None, "IMPLEMENTATION ERROR 884442: CIpcpConfigPkt::GetOption(): Was passed an invalid index.  Fix this."},
    {0x2000003B, Param::None, "IMPLEMENTATION ERROR 558305: CPppIpcpCfgOpt::SetOptionToClosestAcceptableRange(): These items should never be the option type when this func is called.  Fix this."},
    {0x2000003C, Param::None, "IMPLEMENTATION ERROR 383845: CVekTimerClient::RemoveGloballyActiveTimer(): Could not find global timer in list.  Fix this."},
    {0x2000003D, Param::None, "IMPLEMENTATION ERROR 627221: CVekTimerClient::RemoveGloballyActiveTimer(): Could not find global timer in list.  Fix this."},
    {0x2000003F, Param::None, "IMPLEMENTATION ERROR 125321: OXABoxPPP::Write(): SendL2Frame call failed: this shouldn't happen.  Fix this."},
    {0x20000040, Param::None, "IMPLEMENTATION ERROR 5854032: CDorvL2Driver::GetNewL2Driver(): A NULL client L3 driver was passed.  Cannot start Layer 2 PPP."},
    {0x20000041, Param::None, "IMPLEMENTATION ERROR 439294: Peer included an unsupported option type within a IPCP Configure-Nak.  This should never happen, seeing as how we would never send a Config-Request with options we don't support.  Investigate this."},
    {0x20000042, Param::None, "IMPLEMENTATION ERROR 439293: Peer included a CRT_ProtocolFieldCmprshn option within a Configure-Nak.  This should never happen.  May want to adjust this implementation to not be so strict, and to process those option types as we would if they were received in a Configure-Reject."},
    {0x20000043, Param::None, "IMPLEMENTATION ERROR 419292: Peer included a CRT_AddrAndCtrlFieldCmprshn option within a Configure-Nak.  This should never happen.  May want to adjust this implementation to not be so strict, and to process those option types as we would if they were received in a Configure-Reject."},
    {0x20000044, Param::None, "IMPLEMENTATION ERROR 439295: Peer included an unsupported option type within a IPCP Configure-Nak.  This should never happen, seeing as how we would never send a Config-Request with options we don't support.  Investigate this."},
    {0x20000046, Param::None, "IMPLEMENTATION ERROR 449923: Cannot re-open Layer 2 while link is terminating.  Wait until PPP driver is out of the Link Termination phase first."},
    {0x20000049, Param::None, "IMPLEMENTATION ERROR 442923: CVekPppDorv: Couldn't get Proc Address"},
    {0x2000004A, Param::None, "IMPLEMENTATION ERROR 259393: CVekPppChapPkt::CreateChapResponse(): Unexpectedly large length.  Investigate."},
    {0x2000004B, Param::None, "IMPLEMENTATION ERROR 231393: CVekPppChapPkt::SetChapMessageField(): Unexpectedly large newMsgSize.  Investigate."},
    {0x2000004C, Param::None, "IMPLEMENTATION ERROR 299393: CVekPppChapPkt::SetChapNameField(): Unexpectedly large newNameSize.  Investigate."},
    {0x2000004D, Param::None, "IMPLEMENTATION ERROR 111222: CPppLcpCfgOpt::GetOption_MultilnkEndpntDscrmntr(): Non-standard Option length for Multilink Endpoint Discriminator option."},
    {0x20000050, Param::Text, "IMPLEMENTATION ERROR 777383: %s: FATAL ERROR: GetL3Driver()->GetNextPacketToSendUp(OXATrue) == pNextPacketToSend should always be OXATrue.  Investigate and fix."},
    {0x40000002, Param::Number, "The PPP state machine was passed an undefined Event ID (%d) for processing."},
    {0x40000003, Param::Number, "An attempt was made to set an undefined state (%d) in the PPP state machine."},
    {0x40000004, Param::Number, "An attempt was made to set an undefined phase (%d) in the PPP state machine."},
    {0x40000005, Param::Number, "The PPP state machine was in an undefined state (%d) before attempting to process a new PPP event."},
    // The pair is {event, state}; the text names the state first.
    {0x40000006, Param::PairStateFirst, "The PPP state machine attempted an illegal state transition: current state=%s; event=%s."},
    {0x40000007, Param::None, "A PPP state-machine queue-buffer overflow has occurred (this error requires a queue implementation review, perhaps increasing the queue size)."},
    {0x40000009, Param::Pair, "Crossed connection: PPP Driver processed a %s event while in the %s state (probably an implementation error; see meaning of the '6x next state' in the PPP RFC)."},
    {0x4000000A, Param::Text, "The PPP %s Frame Queue could not transmit a frame to layer 1 because the frame had a bad FCS."},
    {0x4000000C, Param::None, "Implementation error: CVekPppFrame::GetParentQ detected that m_pParentQueue was not assigned to a frame object."},
    {0x4000000D, Param::None, "Even though FrameQueueEmpty() returned OXAFalse, a NULL frame was still popped from an CVekPppFrameQ object."},
    {0x4000000E, Param::None, "Maximum frame size exceeded in CVekPppFrame::ComputeAndAppendFcsToFrame().  This is an implementation error, for the PPP state machine should not have allowed a frame to be appended to the Send frame queue that exceeded the max frame size."},
    {0x4000000F, Param::PairFirstTwice, "The %s too small to process incoming data.  An implementation change is required for %s--perhaps use a dynamically-sized %s."},
    {0x80000001, Param::Pair, "Out of memory: cannot dynamically allocate from heap within function %s.  %s"},
};

// Searches from the top and returns a pointer into the constant table, which stays valid for the
// whole run, or null for an unknown number. The search is linear, which is enough for a short
// table that is read when something has gone wrong.
const PppMsgRow* FindMessage(std::uint32_t id) {
    for (const PppMsgRow& row : kMessages)
        if (row.id == id) return &row;
    return nullptr;
}

// Passing null for "%s" is undefined, so each text taken from a parameter goes through here before
// it reaches snprintf.
const char* TextOrEmpty(const char* text) { return text ? text : ""; }

}  // namespace

// The count follows from the size of the table, so adding a row needs no change here. It is an int
// so that it can be compared with the signed index below.
int CVekPppMsgMgr::MessageCount() { return static_cast<int>(sizeof kMessages / sizeof kMessages[0]); }

// Valid positions run from 0 to MessageCount() - 1. Others give 0, which no row uses as its
// number, so a caller can tell the end of the table from a message.
std::uint32_t CVekPppMsgMgr::MessageIdAt(int index) {
    if (index < 0 || index >= MessageCount()) return 0;
    return kMessages[index].id;
}

// Returns what snprintf returns: the length of the full text without its terminator, even if the
// buffer was too small. With a size of 10 and a text of 40 characters, 9 characters and the
// terminator are written and the result is 40. A result equal to or above the size therefore means
// that the text was cut.
int CVekPppMsgMgr::FormatMessage(std::uint32_t messageId, OxaInt parameter, char* out, int size) {
    // With no usable buffer nothing is written, not even a terminator.
    if (!out || size <= 0) return 0;
    const std::size_t room = static_cast<std::size_t>(size);
    const PppMsgRow* row = FindMessage(messageId);
    // An unknown number still gives a readable text instead of an empty one. 0x20000099 is not in
    // the table and is named there as 153, its low 16 bits.
    if (!row)
        return std::snprintf(out, room,
                             "An invalid error message ID (%d) was passed to CVekPppMsgMgr::ReportError().",
                             static_cast<int>(messageId & 0xFFFFu));

    // The cast is made before the tag is looked at, and that alone reads no memory. The pointer is
    // followed just in the three pair cases, so a plain number in the parameter is never used as
    // an address.
    const auto* pair = reinterpret_cast<const PppMsgTextPair*>(parameter);
    const PppMsgTextPair none{nullptr, nullptr};
    // A missing pair becomes a pair of null texts, which TextOrEmpty() then prints as nothing. The
    // pair cases so need no null test of their own.
    if (!pair) pair = &none;
    // The table's texts are constants of this file; each row says which arguments it takes.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    switch (row->param) {
        // The text is an argument here and not the format, and the parameter is ignored.
        case Param::None: return std::snprintf(out, room, "%s", row->text);
        case Param::Number:
            // "%d" takes an int, so the parameter is narrowed to 32 bits first; passing a wider
            // type would not match the format.
            return std::snprintf(out, room, row->text, static_cast<int>(static_cast<std::uint32_t>(parameter)));
        case Param::Text:
            // The parameter is the address of a terminated text, and it must stay valid until this
            // call returns. Zero prints as empty text.
            return std::snprintf(out, room, row->text, TextOrEmpty(reinterpret_cast<const char*>(parameter)));
        case Param::Pair:
            // The texts are used in the order of the pair: {"Up", "Opened"} gives "a Up event
            // while in the Opened state".
            return std::snprintf(out, room, row->text, TextOrEmpty(pair->first), TextOrEmpty(pair->second));
        case Param::PairStateFirst:
            // The same pair in swapped order: {"Up", "Opened"} gives "current state=Opened;
            // event=Up". Callers can so pass event and state the same way for both messages.
            return std::snprintf(out, room, row->text, TextOrEmpty(pair->second), TextOrEmpty(pair->first));
        case Param::PairFirstTwice:
            // The format has three places for two texts, and the first text returns at the end.
            // With {"buffer", "Rx"} it begins "The buffer too small" and ends "dynamically-sized
            // buffer."
            return std::snprintf(out, room, row->text, TextOrEmpty(pair->first), TextOrEmpty(pair->second),
                                 TextOrEmpty(pair->first));
    }
#pragma GCC diagnostic pop
    // Each tag of the enum returns inside the switch, so this is reached just for a value outside
    // it. There is no default case, which lets the compiler point out a newly added tag that isn't
    // handled.
    return 0;
}

void CVekPppMsgMgr::ReportError(std::uint32_t messageId, OxaInt parameter) {
    // Asked before any formatting, so a message the log doesn't want costs no more than this call.
    // All messages are logged as critical, whatever their number, and the place given is this line
    // and not that of the caller.
    if (!ShouldLog(__FILE__, __LINE__, OXADiagKind_Critical, 0, nullptr)) return;
    char head[128];
    // The type text is cut at 90 characters. With a space and at most five digits (65535) the head
    // takes up to 96 characters, which fits the 128 bytes.
    std::snprintf(head, sizeof head, "%.*s %d", 90, GetPppMsgTypeText(messageId),
                  static_cast<int>(messageId & 0xFFFFu));
    char message[600];
    // Texts longer than 599 characters are cut and still terminated, so the result can be printed
    // without looking at the returned length. Pointers in the parameter are read during this call,
    // so they need not outlive ReportError().
    FormatMessage(messageId, parameter, message, static_cast<int>(sizeof message));
    // The finished message is passed as an argument, so a percent sign that came in with a
    // caller's text is printed and not taken as a conversion.
    LogMessage("%s: %s", head, message);
}
