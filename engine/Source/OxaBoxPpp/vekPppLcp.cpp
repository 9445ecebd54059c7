// LCP and IPCP packets: received ones become automaton events; every LCP and IPCP packet the
// automaton sends is built here.

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>
#include <strings.h>

#include "OxaBoxPpp/oxaBoxPPP.h"
#include "OxaBoxPpp/vekPppMsgMgr.h"
#include "OxaBoxPpp/vekPppStateMachine.h"
#include "oxaDynamicBuffer.h"
#include "oxaLog.h"

namespace {

// Size of the stack buffers that the reject, echo and identification packets are built in, header
// included. A Code-Reject so has room for 1500 - 4 = 1496 bytes, a Protocol-Reject for 1494 and an
// echo text for 1492.
constexpr std::uint32_t kLcpMru = 1500;
constexpr char kHeartbeatKeyword[] = "DisablePPPHeartbeat";

// Writes the RFC 1661 header in front of the data that is already at packet + 4.
std::uint32_t FinishPacket(std::uint8_t* packet, std::uint32_t code, std::uint32_t identifier, std::uint32_t length) {
    packet[0] = static_cast<std::uint8_t>(code);
    packet[1] = static_cast<std::uint8_t>(identifier);
    // The length counts the 4 header bytes too. An Echo-Request with 5 bytes of text is 4 + 4 + 5
    // = 13 long, stored as 00 0D.
    PppWriteBE16(packet + 2, length);
    // Handing the length back lets a call stand as the length argument of SendPppPacket(); the
    // header is then complete before the send begins.
    return length;
}

// The bytes as "%.2x " text, for the log lines that show received data.
struct HexText {
    // Owns the text that c_str() points to, so a HexText must be a named object that lives until
    // the log call has returned.
    OXADynamicBuffer buffer{64, false};
    HexText(const std::uint8_t* data, std::uint32_t length) {
        if (data && length)
            buffer.SetHexDump(data, length);
        else
            buffer.SetString("");
    }
    const char* c_str() const {
        const auto* text = reinterpret_cast<const char*>(buffer.GetDataPtr());
        // A null pointer for "%s" is undefined in printf-style calls, so a buffer without data
        // reads as empty text.
        return text ? text : "";
    }
};

}  // namespace

// Makes an empty frame tied to the send queue. It returns null when memory runs out, which callers
// must test, and the frame then belongs to the caller: SendConfigureResponse() holds it in a
// unique_ptr, while the request senders pass it on to StartRestartTimer().
CVekPppFrame* CVekPppStateMachine::NewSendFrame(std::uint32_t protocol) {
    return new (std::nothrow) CVekPppFrame(nullptr, 0, protocol, &TxQ(), false);
}

// Sends the bytes of the packet inside the frame and leaves the frame itself alone, so the caller
// can still hand it to the restart timer or free it. A null frame gives false.
bool CVekPppStateMachine::SendFramePacket(CVekPppFrame* frame) {
    if (!frame) return false;
    const std::uint32_t protocol = frame->GetProtocol();
    CVekPppPkt* packet = frame->GetPppPacket(protocol);
    return SendPppPacket(packet->GetPacketData(), packet->GetEffectiveLength(), protocol);
}

void CVekPppStateMachine::ReportOutOfMemory(const char* operation, const char* text) {
    CVekPppMsgMgr::ReportError(PPPMSG_OutOfMemory, operation, text);
}

// ---------------------------------------------------------------------------------------------
// Received LCP and IPCP packets

bool CVekPppStateMachine::ProcessInboundLcpPacket(CVekPppCfgOptsPktBase* packet, std::uint32_t protocol) {
    // The result tells whether the packet was accepted: true after an event was posted, false with
    // the reason stored in the packet. A null packet gives false and stores nothing. An unknown
    // code does both, posting an event and returning false.
    if (!packet) return false;
    const bool lcp = protocol == PPP_PROTOCOL_LCP;
    CVekPppFrame* frame = packet->GetParentFrame();
    const std::uint32_t code = packet->GetPdlPktCodeField();
    auto refuse = [packet](std::uint32_t reason) {
        packet->SetInvalidReason(reason);
        return false;
    };
    auto unknownCode = [&] {
        // The event gets its own heap copy, so it does not depend on how long the received frame
        // lives. If the allocation fails, the event carries null, and the Send methods that take a
        // frame return at once for null.
        PostEvent(FSA_EVENT_RecvUnknownCode, 0, new (std::nothrow) CVekPppFrame(*frame));
        return refuse(PIR_LcpCodeNotSupported);
    };

    switch (code) {
        case LPC_ConfigureRequest: {
            CPppConfigPktBase* list = packet->GetConfigPkt();
            // Parsing fills the list that is judged below. A request that does not parse is
            // refused here, before the phase changes or an event is posted.
            const std::uint32_t reason = packet->GetConfigOptionData(list);
            if (reason != PIR_Valid) return refuse(reason);
            if (lcp) {
                RxQ().IdentificationMessage(0, true, nullptr);
                // The phase is set before the event is posted, so the automaton already finds the
                // new phase. An IPCP request leaves it alone, because IPCP is negotiated over a
                // link on which LCP is already up.
                SetCurPppPhase(PPP_PHASE_LinkEstablishment);
            }
            // This verdict just picks the event. SendConfigureAck() and SendConfigureNakRej()
            // parse the copied frame and judge it again before they answer.
            const bool acceptable = list->AllOptionsAcceptable(nullptr);
            PostEvent(acceptable ? FSA_EVENT_RcvCfgRqstGood : FSA_EVENT_RcvCfgRqstBad, 0,
                      new (std::nothrow) CVekPppFrame(*frame));
            return true;
        }

        case LPC_ConfigureAck: {
            const std::uint32_t reason = packet->GetConfigOptionData(packet->GetConfigPkt());
            if (reason != PIR_Valid) return refuse(reason);
            // Relies on the numeric order of the phase constants: an LCP Ack is refused in phases
            // that rank above LinkTermination. Renumbering the phases would change which Acks get
            // through.
            if (lcp && GetCurPppPhase() > PPP_PHASE_LinkTermination) return refuse(PIR_ConfigAckIgnored);
            // The restart timer keeps the frame that SendConfigureRequest() sent last. It is the
            // reference for the Ack, so without it the Ack can't be verified and is refused.
            CVekPppFrame* sent = GetRestartTimerFrame();
            if (!sent) {
                OXA_CRITICAL("ERROR: Could not get frame from Timer Data.  What happened to it?  Cannot verify that Config Ack ID matches Config Request.");
                return refuse(PIR_ConfigAckMismatch);
            }
            // The protocol is compared first, because the cast on the right needs a packet of the
            // same protocol. An IPCP Ack that arrives while an LCP request is being timed stops
            // here and ends as a mismatch.
            if (sent->GetProtocol() == protocol &&
                packet->ConfigAckMatchesSentConfigRequest(static_cast<CVekPppCfgOptsPktBase*>(sent->GetPppPacket(protocol)))) {
                PostEvent(FSA_EVENT_RecvConfigAck);
                return true;
            }
            return refuse(PIR_ConfigAckMismatch);
        }

        case LPC_ConfigureNak:
        case LPC_ConfigureReject: {
            // Nak and Reject share the same checks and the same event. They differ in the values
            // that AdjustRxQOptionsAccordingToCfgNakRejPkt() stores, which is why it is given the
            // code.
            CPppConfigPktBase* list = packet->GetConfigPkt();
            const std::uint32_t reason = packet->GetConfigOptionData(list);
            if (reason != PIR_Valid) return refuse(reason);
            CVekPppFrame* sent = GetRestartTimerFrame();
            if (!sent || sent->GetProtocol() != protocol) {
                OXA_CRITICAL("IMPLEMENTATION ERROR: CVekPppStateMachine::ProcessInboundLcpPacket(): Could not get frame from timer.  Fix this.");
                return refuse(PIR_ImplementationError);
            }
            auto* request = static_cast<CVekPppCfgOptsPktBase*>(sent->GetPppPacket(protocol));
            // An answer to an earlier request carries an old identifier. It is dropped before it
            // can touch the phase or the options.
            if (!packet->LcpPktIDsMatch(code, request)) return refuse(PIR_ConfigNakRejBadId);
            // Only an answer to this side's own request takes the link back to LCP negotiation.
            if (lcp) SetCurPppPhase(PPP_PHASE_LinkEstablishment);
            // The options are changed before the event is posted, so they are in place when the
            // automaton reacts to it.
            AdjustRxQOptionsAccordingToCfgNakRejPkt(list, code);
            PostEvent(FSA_EVENT_RecvConfigNak);
            return true;
        }

        case LPC_TerminateRequest: {
            if (lcp) SetCurPppPhase(PPP_PHASE_LinkEstablishment);
            // The identifier travels as the event's number, because a Terminate-Ack must repeat
            // the identifier of the request; SendTerminateAck() takes such a number.
            PostEvent(FSA_EVENT_RcvTerminateRqst, packet->GetPdlPktIdentifier());
            std::uint32_t length = 0;
            const std::uint8_t* data = packet->GetDataAfterHeader(&length);
            const HexText hex(data, length);
            // The peer's data has no terminator, so "%.*s" bounds it by its length. Without data
            // the placeholder is printed instead, and 14 is the length of "<No data sent>".
            if (length)
                OXA_TRACE("%-10s => Termination Request received => Data: '%.*s'  (bytes: %s)", RoleText(),
                          static_cast<int>(length), reinterpret_cast<const char*>(data), hex.c_str());
            else
                OXA_TRACE("%-10s => Termination Request received => Data: '%.*s'  (bytes: %s)", RoleText(), 14,
                          "<No data sent>", hex.c_str());
            return true;
        }

        case LPC_TerminateAck:
            if (lcp) SetCurPppPhase(PPP_PHASE_LinkEstablishment);
            // Counterpart of the Reset() in SendTerminateRequest(): it marks that the peer has
            // answered.
            m_terminationComplete.Set();
            PostEvent(FSA_EVENT_RecvTerminateAck);
            return true;

        case LPC_CodeReject:
        case LPC_ProtocolReject: {
            // Protocol-Reject is defined for LCP alone, so inside IPCP it is treated like any
            // other unknown code.
            if (code == LPC_ProtocolReject && !lcp) {
                OXA_WARNING("ERROR: Peer sent a Protocol-Reject inside an IPCP packet, rather than inside an LCP packet.");
                return unknownCode();
            }
            bool catastrophic = false;
            if (code == LPC_CodeReject) {
                std::uint32_t length = 0;
                const std::uint8_t* rejected = packet->GetDataAfterHeader(&length);
                // The data of a Code-Reject is the packet the peer refused, and its first byte is
                // that packet's code. A refused Configure-Request (1) or Terminate-Request (5) is
                // catastrophic, since the link can't be negotiated or closed without them; a
                // refused Echo-Request (9) is not. Empty data counts as permitted.
                catastrophic = length > 0 && rejected[0] >= LPC_ConfigureRequest && rejected[0] <= LPC_TerminateRequest;
            } else {
                catastrophic = static_cast<CVekPppLcpPkt*>(packet)->ProtocolRejectIsCatastrophic();
            }
            if (catastrophic) {
                if (lcp) SetCurPppPhase(PPP_PHASE_LinkEstablishment);
                PostEvent(FSA_EVENT_RcvCodeRjctCtstrphc);
            } else {
                // A permitted reject leaves the phase as it is, so an open link stays open as far
                // as this method is concerned.
                PostEvent(FSA_EVENT_RcvCodeRjctPrmttd);
            }
            return true;
        }

        case LPC_EchoRequest:
        case LPC_EchoReply: {
            if (!lcp) return unknownCode();
            // The send queue holds the options taken over from the peer's own Configure-Request,
            // so the number compared here is the peer's. Packets built in this file carry the
            // receive queue's number instead.
            if (packet->GetMagicNumber() != TxQ().MagicNumber()) return refuse(PIR_BadMagicNumber);
            if (code == LPC_EchoRequest) {
                PostEvent(FSA_EVENT_RecvEchoRequest, 0, new (std::nothrow) CVekPppFrame(*frame));
            } else {
                // SendEchoRequest() clears this flag; a 1 means that a reply has come in since
                // then.
                m_echoReplyReceived.store(1);
                // A reply uses the same event as a request but brings no frame, and
                // SendEchoReply() sends nothing for a null request. Replies are so never answered
                // with replies.
                PostEvent(FSA_EVENT_RecvEchoRequest);
            }
            std::uint32_t length = 0;
            // From here on requests and replies are handled alike: both are logged, and both can
            // carry the heartbeat command.
            const std::uint8_t* data = packet->GetDataAfterMagic(&length);
            if (length) {
                const HexText hex(data, length);
                OXA_LOG_KIND(RoleKind(), 0, "Echo Request data received => '%.*s'  (bytes: %s)", static_cast<int>(length),
                             reinterpret_cast<const char*>(data), hex.c_str());
            }
            // The peer may change the periodic heartbeat: "DisablePPPHeartbeat <ms>".
            const std::uint32_t keyword = sizeof kHeartbeatKeyword - 1;
            // The length is tested first, so the comparison stays inside the received data, which
            // has no terminator. Case is ignored.
            if (length >= keyword && strncasecmp(reinterpret_cast<const char*>(data), kHeartbeatKeyword, keyword) == 0) {
                std::uint32_t at = keyword;
                while (at < length && data[at] == ' ') ++at;
                // 64 bits leave room for the digit that passes the 32-bit limit. The loop ends
                // after it: for "99999999999" the value is 9999999999 after ten digits, the
                // eleventh is not read, and the period becomes 0xFFFFFFFF.
                std::uint64_t value = 0;
                while (at < length && std::isdigit(data[at]) && value <= 0xFFFFFFFFu) value = value * 10 + (data[at++] - '0');
                std::uint32_t period = value > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(value);
                // Periods from 1 to 9999 are raised to 10000, so "DisablePPPHeartbeat 500" gives
                // 10000. Zero stays zero and disables the heartbeat, as does the keyword with no
                // digits after it.
                if (period >= 1 && period <= 9999) period = 10000;
                if (period)
                    OXA_TRACE("%-10s => Received request from peer to change the Periodic PPP Heartbeat to %lu milliseconds",
                              RoleText(), static_cast<unsigned long>(period));
                else
                    OXA_TRACE("%-10s => Received request from peer to disable the Periodic PPP Heartbeat", RoleText());
                // Without an owner box the wish is logged and has no further effect.
                if (OXABoxPPP* box = GetOwnerBox()) box->SetPeriodicHeartbeat(period);
            }
            return true;
        }

        case LPC_Identification: {
            if (!lcp) return unknownCode();
            const std::uint32_t reason = static_cast<CVekPppLcpPkt*>(packet)->ProcessReceivedLcpIdentificationPkt();
            if (reason != PIR_Valid) return refuse(reason);
            // As with an Echo-Reply, the event brings no frame, so there is nothing to answer.
            PostEvent(FSA_EVENT_RecvEchoRequest);
            return true;
        }

        default: return unknownCode();
    }
}

// Brings this side's own options, held by the receive queue, into line with the peer's answer. A
// Nak stores the value the peer suggests; a Reject puts the option back to its default or unset
// value, since the peer won't discuss it.
void CVekPppStateMachine::AdjustRxQOptionsAccordingToCfgNakRejPkt(CPppConfigPktBase* list, std::uint32_t code) {
    if (!list) return;
    // The kind of list decides which option class the casts below use, so it is taken from the
    // list itself and not from the caller.
    const bool ipcp = list->TypeOfEncapsulatedPacket() == PPP_PROTOCOL_IPCP;
    if (code != LPC_ConfigureNak && code != LPC_ConfigureReject) {
        CVekPppMsgMgr::ReportError(ipcp ? PPPMSG_AdjustRxQImpossible1 : PPPMSG_AdjustRxQImpossible2);
        return;
    }
    const bool nak = code == LPC_ConfigureNak;
    CVekPppFrameQ& local = RxQ();
    for (std::uint32_t i = 0; i < list->GetActiveCount(); ++i) {
        CPppCfgOptBase* base = list->GetOption(static_cast<int>(i));
        // One malformed option is passed over, and the remaining ones still take effect.
        if (!base || base->IsMalformed()) continue;
        if (ipcp) {
            auto* option = static_cast<CPppIpcpCfgOpt*>(base);
            const std::uint32_t value = nak ? option->GetOption_Address() : CPppOptionSet::kAddressNotSet;
            switch (option->GetOptionType()) {
                case IPCP_OPT_IpAddress: local.IpAddress(true, value); break;
                case IPCP_OPT_PrimaryDns: local.PrimaryDns(true, value); break;
                case IPCP_OPT_SecondaryDns: local.SecondaryDns(true, value); break;
                default: CVekPppMsgMgr::ReportError(PPPMSG_UnsupportedNakOption2); break;
            }
            continue;
        }
        auto* option = static_cast<CPppLcpCfgOpt*>(base);
        int none = 0;
        switch (option->GetOptionType()) {
            // A Nak that suggests 1400 stores 1400, while a Reject restores the default MRU.
            case CRT_MaxReceiveUnit: local.Mru(0, true, nak ? option->GetOption_Mru() : CPppOptionSet::kDefaultMru); break;
            case CRT_AsyncCtrlCharMap: local.Accm(true, nak ? option->GetOption_Accm() : CPppOptionSet::kDefaultAccm); break;
            case CRT_AuthentPrtcl:
                if (nak) {
                    std::uint8_t data[CPppCfgOptBase::MaxAuthentPrtclData];
                    // On entry the count is the size of the buffer. The getter replaces it with
                    // the number of bytes it wrote, so it must run before the count is converted
                    // for AuthProtocolData().
                    std::uint32_t count = sizeof data;
                    local.AuthProtocol(true, option->GetOption_AuthentPrtcl(data, &count));
                    int n = static_cast<int>(count);
                    local.AuthProtocolData(&n, true, data);
                } else {
                    // Protocol and data are cleared together, so that no data of the rejected
                    // protocol is left behind.
                    local.AuthProtocol(true, 0);
                    local.AuthProtocolData(&none, true, nullptr);
                }
                break;
            // After a Reject the number is 0, the value RFC 1661 prescribes for the magic field
            // when no number was negotiated; the echo packets below then carry 0.
            case CRT_MagicNumber: local.MagicNumber(true, nak ? option->GetOption_MagicNumber() : 0); break;
            case CRT_ProtocolFieldCmprshn:
                // This option is a plain on or off and has no value a Nak could suggest. A Nak is
                // therefore reported and changes nothing; a Reject turns the compression off. The
                // address and control field option below works the same way.
                if (nak)
                    CVekPppMsgMgr::ReportError(PPPMSG_NakWithPfc);
                else
                    local.ProtocolFieldCompression(0, true, false);
                break;
            case CRT_AddrAndCtrlFieldCmprshn:
                if (nak)
                    CVekPppMsgMgr::ReportError(PPPMSG_NakWithAcfc);
                else
                    local.AddrCtrlFieldCompression(0, true, false);
                break;
            case CRT_MultilnkEndpntDscrmntr:
                if (nak) {
                    std::uint8_t address[CPppCfgOptBase::MaxMedAddress];
                    std::uint32_t count = 0;
                    // The class is the return value, while the address and its length come back
                    // through the arguments. The call must therefore come before MedAddress().
                    local.MedClass(true, option->GetOption_MultilnkEndpntDscrmntr(address, &count));
                    int n = static_cast<int>(count);
                    local.MedAddress(&n, true, address);
                } else {
                    local.MedClass(true, 0);
                    local.MedAddress(&none, true, nullptr);
                }
                break;
            default: CVekPppMsgMgr::ReportError(PPPMSG_UnsupportedNakOption1); break;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Configure packets

void CVekPppStateMachine::SendConfigureRequest() {
    const std::uint32_t protocol = ConfigProtocol();
    CVekPppFrame* frame = NewSendFrame(protocol);
    if (!frame) {
        // With no frame there is nothing to repeat, so the restart timer isn't started either.
        ReportOutOfMemory("CVekPppStateMachine::SendConfigureRequest()", "Can't send an LCP Configure Request packet.");
        return;
    }
    auto* packet = static_cast<CVekPppCfgOptsPktBase*>(frame->GetPppPacket(protocol));
    // Each request takes a new identifier. The peer's Ack, Nak or Reject is checked against this
    // very packet, so a late answer to an older request can be told apart.
    packet->GetConfigPkt()->BuildConfigureRequest(frame, NextIdentifier(ID_ConfigureRequest));
    SendFramePacket(frame);
    // The frame goes to the timer after it was sent and is not freed here. GetRestartTimerFrame()
    // later finds it for checking the answer.
    StartRestartTimer(frame);
}

void CVekPppStateMachine::SendConfigureAck(CVekPppFrame* request) {
    if (!request) return;
    const std::uint32_t protocol = request->GetProtocol();
    auto* packet = static_cast<CVekPppCfgOptsPktBase*>(request->GetPppPacket(protocol));
    CPppConfigPktBase* list = packet->GetConfigPkt();
    // The frame is a copy made when the request arrived, so its options are parsed into the list
    // again before they are judged.
    packet->GetConfigOptionData(list);
    // Guards the rule that just a fully acceptable request is acknowledged. Otherwise nothing is
    // sent and the send options stay as they were.
    if (!list->AllOptionsAcceptable(nullptr)) {
        CVekPppMsgMgr::ReportError(PPPMSG_AckWithUnacceptable);
        return;
    }
    // What the peer asked for is from now on in force for sending. The snapshot starts from the
    // send queue's current options, so that an IPCP Ack keeps the LCP values already agreed.
    CPppOptionSet snapshot;
    {
        OXAMutexLock lock(m_sendLock);
        snapshot.CopyOptions(&TxQ());
    }
    // The peer's options are merged into the private snapshot between the two locked copies, so
    // m_sendLock is not held during this step.
    list->CopyOptionsToOptionSet(&snapshot);
    {
        OXAMutexLock lock(m_sendLock);
        TxQ().CopyOptions(&snapshot);
    }
    // The new send options are already stored at this point, before the Ack is built and sent.
    SendConfigureResponse(request);
}

void CVekPppStateMachine::SendConfigureNakRej(CVekPppFrame* request) {
    if (!request) return;
    const std::uint32_t protocol = request->GetProtocol();
    auto* packet = static_cast<CVekPppCfgOptsPktBase*>(request->GetPppPacket(protocol));
    CPppConfigPktBase* list = packet->GetConfigPkt();
    packet->GetConfigOptionData(list);
    // The mirror image of the test in SendConfigureAck(): a request with nothing to object to must
    // not get a Nak or Reject, so it is reported and left unanswered.
    if (list->AllOptionsAcceptable(nullptr)) {
        CVekPppMsgMgr::ReportError(PPPMSG_NakRejWithAcceptable);
        return;
    }
    SendConfigureResponse(request);
}

void CVekPppStateMachine::SendConfigureResponse(CVekPppFrame* request) {
    if (!request) return;
    const std::uint32_t protocol = request->GetProtocol();
    auto* packet = static_cast<CVekPppCfgOptsPktBase*>(request->GetPppPacket(protocol));
    CPppConfigPktBase* list = packet->GetConfigPkt();
    packet->GetConfigOptionData(list);
    // Unlike a request, a response isn't given to the restart timer, so the frame is freed when
    // this method returns.
    std::unique_ptr<CVekPppFrame> frame(NewSendFrame(protocol));
    if (!frame) {
        ReportOutOfMemory("CVekPppStateMachine::SendConfigureResponse()", "Can't send a Configure response.");
        return;
    }
    auto* reply = static_cast<CVekPppCfgOptsPktBase*>(frame->GetPppPacket(protocol));
    // The list itself picks Ack, Nak or Reject and returns the code it wrote. The reply repeats
    // the request's identifier, by which the peer matches the two.
    const std::uint32_t code = list->BuildConfigureResponse(reply, protocol, packet->GetPdlPktIdentifier());
    if (code == LPC_ConfigureNak) {
        // Just Naks use up the allowance. With 2 left, the next two Naks go out as they are (2 to
        // 1, 1 to 0) and the third becomes a Reject.
        if (m_remainingMaxFailure > 0) {
            --m_remainingMaxFailure;
        } else {
            // Max-Failure Naks were not enough: the options are rejected, and a Reject carries
            // them as the peer sent them (RFC 1661 5.4), not the values suggested.
            reply->SetPdlPktCodeField(LPC_ConfigureReject);
            CPppConfigPktBase* out = reply->GetConfigPkt();
            out->BindToPacket(*reply, 0);
            // Drops the suggested values that BuildConfigureResponse() put in, so that the peer's
            // own options can take their place.
            out->ClearOptionList();
            for (std::uint32_t i = 0; i < list->GetActiveCount(); ++i) {
                CPppCfgOptBase* option = list->GetOption(static_cast<int>(i));
                std::uint32_t reason = 0, action = 0;
                // Options without an objection are left out, because a Reject lists just the
                // refused ones.
                if (option && option->GetInvalidAction(&reason, &action) && action == CFGOPT_ACTION_Nak)
                    out->AppendOptionCopy(option);
            }
            // Has to follow the loop, when the size of the options is final. A single 4-byte MRU
            // option gives 4 + 4 = 8.
            reply->SetPdlPktLength(out->GetOptionsLength() + 4);
            out->SetState_WasParsed(false, nullptr);
        }
    }
    SendFramePacket(frame.get());
}

// ---------------------------------------------------------------------------------------------
// Terminate, reject, echo and identification packets (always LCP)

void CVekPppStateMachine::SendTerminateRequest(const char* text) {
    if (!text) text = "Admin disconnect";
    // The phase changes before the frame is made, so the link counts as terminating even if no
    // memory is left for the packet.
    if (GetCurPppPhase() != PPP_PHASE_LinkTermination) SetCurPppPhase(PPP_PHASE_LinkTermination);
    CVekPppFrame* frame = NewSendFrame(PPP_PROTOCOL_LCP);
    if (!frame) {
        ReportOutOfMemory("CVekPppStateMachine::SendTerminateRequest()", "Can't send Terminate Request packet.");
        return;
    }
    CVekPppPkt* packet = frame->GetPppPacket(PPP_PROTOCOL_LCP);
    // The text goes in behind the 4-byte header. The returned count, not the length of the text,
    // enters the packet's length field, so the two agree even if less was copied.
    const std::uint32_t copied = packet->SetTextField(text, 4);
    packet->SetPdlPktCodeField(LPC_TerminateRequest);
    packet->SetPdlPktIdentifier(NextIdentifier(ID_TerminateRequest));
    packet->SetPdlPktLength(4 + copied);
    // Must come before the send: a quick Terminate-Ack could otherwise set the event first, and
    // this reset would wipe it out.
    m_terminationComplete.Reset();
    SendFramePacket(frame);
    StartRestartTimer(frame);
}

void CVekPppStateMachine::SendTerminateAck(int identifier) {
    std::uint8_t packet[4];
    // A negative number means that there is no request to answer, so a new identifier is drawn;
    // zero and above is repeated as it stands.
    const std::uint32_t id = identifier < 0 ? NextIdentifier(ID_TerminateRequest) : static_cast<std::uint32_t>(identifier);
    SendPppPacket(packet, FinishPacket(packet, LPC_TerminateAck, id, 4), PPP_PROTOCOL_LCP);
}

void CVekPppStateMachine::SendCodeReject(CVekPppFrame* frame) {
    if (!frame) return;
    CVekPppPkt* rejected = frame->GetPppPacket(0);
    std::uint8_t packet[kLcpMru];
    // Cuts the copy so that the whole packet fits the buffer: of a 1600-byte packet 1496 bytes are
    // kept, and the reject is 1500 long.
    const std::uint32_t count = std::min(rejected->GetDataLength(), kLcpMru - 4);
    if (count) std::memcpy(packet + 4, rejected->GetPacketData(), count);
    SendPppPacket(packet, FinishPacket(packet, LPC_CodeReject, NextIdentifier(ID_CodeReject), 4 + count), PPP_PROTOCOL_LCP);
}

void CVekPppStateMachine::SendProtocolReject(CVekPppPkt* rejected) {
    if (!rejected) return;
    CVekPppFrame* frame = rejected->GetParentFrame();
    std::uint8_t packet[kLcpMru];
    // The refused protocol number stands in front of the copied data, high byte first: 0x8057
    // becomes 80 57. These two bytes are why the data starts at 6 and may take up at most 1494
    // bytes.
    PppWriteBE16(packet + 4, frame->GetProtocol());
    const std::uint32_t count = std::min(rejected->GetDataLength(), kLcpMru - 6);
    if (count) std::memcpy(packet + 6, rejected->GetPacketData(), count);
    SendPppPacket(packet, FinishPacket(packet, LPC_ProtocolReject, NextIdentifier(ID_ProtocolReject), 6 + count),
                  PPP_PROTOCOL_LCP);
}

bool CVekPppStateMachine::SendEchoRequest(const char* text) {
    // Cleared before anything can fail, so that an earlier reply is never taken for an answer to
    // this attempt.
    m_echoReplyReceived.store(0);
    if (!Layer2IsOpen()) {
        OXA_WARNING("SendEchoRequest => Can't send echo request because PPP driver is not open");
        return false;
    }
    std::uint8_t packet[kLcpMru];
    PppWriteBE32(packet + 4, RxQ().MagicNumber());
    // A null text gives an 8-byte packet of header and magic number. "ping" makes it 12, and
    // longer texts are cut at 1492 bytes.
    const std::uint32_t count = text ? static_cast<std::uint32_t>(std::min<std::size_t>(std::strlen(text), kLcpMru - 8)) : 0;
    if (count) std::memcpy(packet + 8, text, count);
    SendPppPacket(packet, FinishPacket(packet, LPC_EchoRequest, NextIdentifier(ID_EchoRequest), 8 + count),
                  PPP_PROTOCOL_LCP);
    // True means that the request was handed to SendPppPacket(). Whether the peer answered shows
    // later in m_echoReplyReceived.
    return true;
}

void CVekPppStateMachine::SendEchoReply(CVekPppFrame* request, const char* text) {
    if (!request) return;
    std::uint8_t packet[kLcpMru];
    PppWriteBE32(packet + 4, RxQ().MagicNumber());
    const std::uint32_t count = text ? static_cast<std::uint32_t>(std::min<std::size_t>(std::strlen(text), kLcpMru - 8)) : 0;
    if (count) std::memcpy(packet + 8, text, count);
    // The reply repeats the request's identifier instead of drawing a new one, so the peer can
    // tell which request it belongs to.
    const std::uint32_t id = request->GetPppPacket(PPP_PROTOCOL_LCP)->GetPdlPktIdentifier();
    SendPppPacket(packet, FinishPacket(packet, LPC_EchoReply, id, 8 + count), PPP_PROTOCOL_LCP);
}

void CVekPppStateMachine::SendLcpIdentificationPkt() {
    // Each of the two slots that holds a message gives a packet with its own identifier. A null
    // slot is skipped, so the method may send none, one or two packets.
    for (int slot = 0; slot < 2; ++slot) {
        const char* message = TxQ().IdentificationMessage(slot);
        if (!message) continue;
        std::uint8_t packet[kLcpMru];
        PppWriteBE32(packet + 4, RxQ().MagicNumber());
        const std::uint32_t count = static_cast<std::uint32_t>(std::min<std::size_t>(std::strlen(message), kLcpMru - 8));
        std::memcpy(packet + 8, message, count);
        SendPppPacket(packet, FinishPacket(packet, LPC_Identification, NextIdentifier(ID_Identification), 8 + count),
                      PPP_PROTOCOL_LCP);
    }
}
