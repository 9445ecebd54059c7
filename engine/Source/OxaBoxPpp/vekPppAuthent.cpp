// The authentication phase of the PPP automaton: PAP (RFC 1334) and CHAP with MD5 (RFC 1994),
// as authenticator and as authenticatee, and the CHAP host file.
//
// Each direction is settled on its own: this side's own authentication (answered by the peer's
// Success/Ack) and the peer's (answered by this side). The automaton state tracks them during
// phase 3: 6 both pending, 7 this side done, 8 the peer done; when both are done the link moves
// on to the network phase, in whichever order they finished.

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "MD5Digest.h"
#include "OxaBoxPpp/vekPppChapHosts.h"
#include "OxaBoxPpp/vekPppMsgMgr.h"
#include "OxaBoxPpp/vekPppStateMachine.h"
#include "oxaLog.h"
#include "platform/files/private_folder.h"

namespace {

// Compares without an early exit, so that the time taken tells nothing about the secret.
bool SameBytes(const std::uint8_t* a, std::uint32_t aLength, const std::uint8_t* b, std::uint32_t bLength) {
    if (aLength != bLength) return false;
    std::uint8_t difference = 0;
    // XOR gives 0 for equal bytes and OR keeps each bit once set, so one mismatch anywhere decides
    // the result: 0x41 against 0x43 leaves 0x02, and equal bytes after it cannot clear it. Two
    // empty ranges skip the loop and compare as equal.
    for (std::uint32_t i = 0; i < aLength; ++i) difference |= static_cast<std::uint8_t>(a[i] ^ b[i]);
    return difference == 0;
}

// A value that is neither PAP nor CHAP, 0 included, gets the general word, so a trace line has a
// prefix in every case.
const char* AuthProtocolName(std::uint32_t protocol) {
    return protocol == PPP_PROTOCOL_PAP ? "PAP" : protocol == PPP_PROTOCOL_CHAP ? "CHAP" : "Authentication";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The CHAP host file

std::string PppChapHostLine(const std::uint8_t* name, std::uint32_t length) {
    std::string line;
    // The limit counts the characters kept, not the bytes read, because skipped control bytes do
    // not grow the line. The bytes 'a', 0x1B, 'b', 0, 'c' give "ab" and the line end. A null or
    // empty name gives the line end alone.
    for (std::uint32_t i = 0; name && i < length && line.size() < kPppChapHostNameMax; ++i) {
        const std::uint8_t c = name[i];
        if (c == 0) break;
        // A name chosen by the peer must not start a line of its own or carry terminal codes.
        if (c < 0x20 || c == 0x7F) continue;
        line.push_back(static_cast<char>(c));
    }
    line += "\r\n";
    return line;
}

// True means that the name is in the file afterwards, whether this call wrote it or an earlier one
// did. The comparison is made on the cleaned and shortened line, so two names that differ just in
// dropped bytes count as the same entry.
bool PppAppendChapHost(const std::uint8_t* name, std::uint32_t length) {
    const std::string line = PppChapHostLine(name, length);
    // Each name once, and the file bounded: a peer that challenges again and again (or with
    // ever new names) cannot fill the disk.
    const pf::PrivateLineResult result =
        pf::AppendPrivateLineOnce(kPppChapHostsFileName, line, kPppChapHostsFileMax);
    return result == pf::PrivateLineResult::Written || result == pf::PrivateLineResult::Present;
}

void CVekPppStateMachine::AppendChapHost(CVekPppChapPkt* challenge) {
    std::uint32_t length = 0;
    const std::uint8_t* name = challenge->GetChapName(&length);
    // Silent when the folder or the file cannot be used: the handshake goes on.
    PppAppendChapHost(name, length);
}

// ---------------------------------------------------------------------------------------------
// Starting the phase and keeping the two directions

int CVekPppStateMachine::StartAuthentication() {
    // The two queues hold the negotiated options of the two directions. The result is 0 when
    // neither side asked for authentication, and then phase, state and flags stay as they were; it
    // is 1 once the phase has been entered.
    const std::uint32_t local = RxQ().AuthProtocol();  // this side authenticates the peer
    const std::uint32_t peer = TxQ().AuthProtocol();   // the peer authenticates this side
    if (local == 0 && peer == 0) return 0;

    SetCurPppPhase(PPP_PHASE_Authentication);
    // Frames kept from an earlier run must go first: replies are matched against these copies, and
    // a leftover one could be taken for the current request.
    m_sentChallenge.reset();
    m_sentAuthRequest.reset();
    // A direction without a negotiated protocol counts as settled from the start. With peer = CHAP
    // and local = 0 the flags become false and true, so this side's own success alone completes
    // the phase.
    m_selfAuthenticated = peer == 0;
    m_peerAuthenticated = local == 0;
    // Only the side that has to speak first sends here: the authenticatee in PAP, the
    // authenticator in CHAP. In the other two roles this side waits for the peer's
    // Authenticate-Request or Challenge.
    if (peer == PPP_PROTOCOL_PAP) {
        SetCurFsaState(FSA_STATE_ReqSent);
        InitializeRestartCount(false);
        SendPapAuthenticate(GetUserName(), GetPassword(), nullptr);
    }
    if (local == PPP_PROTOCOL_CHAP) {
        SetCurFsaState(FSA_STATE_ReqSent);
        InitializeRestartCount(false);
        SendChapChallenge(nullptr);
    }
    // This comes after the sends because they set ReqSent first. With peer = PAP and local = 0 the
    // state goes to ReqSent and then to AckSent (8), since the peer has nothing to prove.
    if (local == 0)
        SetCurFsaState(FSA_STATE_AckSent);
    else if (peer == 0)
        SetCurFsaState(FSA_STATE_AckRcvd);
    return 1;
}

// Derives the state from the two flags, so callers set their flag before calling. The phase test
// keeps a late packet from resetting the state of a link that has already moved on, or from
// bringing the layer up a second time.
void CVekPppStateMachine::UpdateAuthenticationState() {
    if (GetCurPppPhase() > PPP_PHASE_Authentication) return;
    if (m_selfAuthenticated && m_peerAuthenticated) {
        ThisLayerUp();
        return;
    }
    SetCurFsaState(m_selfAuthenticated ? FSA_STATE_AckRcvd
                                       : m_peerAuthenticated ? FSA_STATE_AckSent : FSA_STATE_ReqSent);
}

// One direction is settled: the restart timer goes on resending only what the other still waits for.
void CVekPppStateMachine::OneDirectionDone() {
    // The timer is stopped before the phase is looked at, so this must run before
    // UpdateAuthenticationState(): that call can move the link on, and the timer would then be
    // serving IPCP.
    StopRestartTimer(false);
    if (GetCurPppPhase() > PPP_PHASE_Authentication) return;
    // The timer takes over the frame it is given, so it gets a copy while the stored one stays for
    // matching replies. If this side still waits for the peer's first CHAP Challenge, there is
    // nothing to resend and the timer stays stopped.
    CVekPppFrame* pending = nullptr;
    if (!m_selfAuthenticated && m_sentAuthRequest)
        pending = new (std::nothrow) CVekPppFrame(*m_sentAuthRequest);
    else if (!m_peerAuthenticated && m_sentChallenge)
        pending = new (std::nothrow) CVekPppFrame(*m_sentChallenge);
    if (pending) StartRestartTimer(pending);
}

// Records the failure but does not end the link; callers follow with ThisLayerFinished() where the
// packet really counts. The trace reads the text back from the settings because the argument comes
// with a length and need not end in a zero. Lines beyond 599 characters are cut.
void CVekPppStateMachine::SetAuthenticationFailure(const char* text, int length, std::uint32_t protocol) {
    SetLastLinkResult(OXAResult_PPPAuthenticationFailed);
    ConfigSettings().AuthentErrorText(true, text, length);
    char line[600];
    std::snprintf(line, sizeof line, "%s Failure: %s", AuthProtocolName(protocol), ConfigSettings().AuthentErrorText());
    Trace(line);
}

// ---------------------------------------------------------------------------------------------
// CHAP

bool CVekPppStateMachine::ProcessInboundChapPacket(CVekPppChapPkt* packet) {
    // False means that the packet was refused. True means that it was dealt with, which includes a
    // peer that failed authentication and a reply for which no sent packet is on record.
    if (!packet) return false;
    if (packet->ValidateChapPacket() != PIR_Valid) return false;
    const bool authPhase = GetCurPppPhase() <= PPP_PHASE_Authentication;

    switch (packet->GetPdlPktCodeField()) {
        case CHAP_Challenge: {
            // TxQ() holds what the peer demands of this side, RxQ() what this side demands of the
            // peer. A Challenge is therefore checked against the first and a Response against the
            // second.
            if (TxQ().AuthProtocol() != PPP_PROTOCOL_CHAP) {
                packet->SetInvalidReason(PIR_AuthNotNegotiated);
                return false;
            }
            if (authPhase) UpdateAuthenticationState();
            AppendChapHost(packet);
            // In the network phase the restart timer belongs to IPCP: a new challenge of the
            // peer is only answered.
            if (authPhase) InitializeRestartCount(false);
            SendChapResponse(packet, nullptr);
            return true;
        }
        case CHAP_Response: {
            if (RxQ().AuthProtocol() != PPP_PROTOCOL_CHAP) {
                packet->SetInvalidReason(PIR_AuthNotNegotiated);
                return false;
            }
            if (!m_sentChallenge) {
                OXA_CRITICAL("IMPLEMENTATION ERROR: No CHAP Challenge packet was originally sent (only okay if bytes were inserted directly by test program)");
                return true;
            }
            auto* challenge = static_cast<CVekPppChapPkt*>(m_sentChallenge->GetPppPacket(PPP_PROTOCOL_CHAP));
            // A Response answers the Challenge with the same identifier, or nothing.
            if (packet->GetPdlPktIdentifier() != challenge->GetPdlPktIdentifier()) {
                packet->SetInvalidReason(PIR_ChapIdMismatch);
                return false;
            }
            // The answer goes out before the layer is finished, so the peer is told of the failure
            // while the link can still carry it.
            const std::uint32_t code = SendChapSuccessOrFailure(packet);
            if (code != CHAP_Success) {
                static const char text[] = "Peer has failed CHAP authentication!";
                SetAuthenticationFailure(text, static_cast<int>(sizeof text - 1), PPP_PROTOCOL_CHAP);
                ThisLayerFinished();
                return true;
            }
            // A repeated correct Response, as after a lost Success, is answered again above but
            // changes nothing here. Without the test it would stop a timer that may by then belong
            // to the network phase.
            if (!m_peerAuthenticated) {
                m_peerAuthenticated = true;
                // The order matters: the flag first, so that the settled Challenge is not picked
                // for resending, then the timer, then the state, which may take the link into the
                // next phase.
                OneDirectionDone();
                UpdateAuthenticationState();
            }
            return true;
        }
        case CHAP_Success:
        case CHAP_Failure: {
            const bool success = packet->GetPdlPktCodeField() == CHAP_Success;
            CVekPppFrame* sent = m_sentAuthRequest.get();
            // The stored request may be a PAP one, as both protocols share this slot, so its
            // protocol is checked before the frame is read as CHAP.
            if (!sent || sent->GetProtocol() != PPP_PROTOCOL_CHAP) {
                OXA_CRITICAL("IMPLEMENTATION ERROR: No CHAP response was originally sent (only okay if bytes were inserted directly by test program)");
                return true;
            }
            const bool idsMatch =
                sent->GetPppPacket(PPP_PROTOCOL_CHAP)->GetPdlPktIdentifier() == packet->GetPdlPktIdentifier();
            std::uint32_t messageLength = 0;
            const std::uint8_t* message = packet->GetChapMessage(&messageLength);
            if (!success) {
                // The peer's message is kept whatever the identifier.
                SetAuthenticationFailure(reinterpret_cast<const char*>(message), static_cast<int>(messageLength),
                                         PPP_PROTOCOL_CHAP);
            } else {
                ConfigSettings().AuthentErrorText(true, "", 0);
            }
            // A reply to another Response stops here: it neither finishes the layer nor settles
            // this side's direction.
            if (!idsMatch) {
                packet->SetInvalidReason(PIR_ChapIdMismatch);
                return false;
            }
            if (!success) {
                ThisLayerFinished();
            } else if (authPhase && !m_selfAuthenticated) {
                m_selfAuthenticated = true;
                OneDirectionDone();
                UpdateAuthenticationState();
            }
            return true;
        }
        default: packet->SetInvalidReason(PIR_ChapCodeNotSupported); return false;
    }
}

// Builds a new Challenge when called with null, otherwise sends the given frame again under a new
// identifier. The stored copy is replaced each time, so only the latest one can be answered: if 5
// timed out and 6 was sent, a late Response with 5 is refused as a mismatch. The frame passes to
// the restart timer at the end.
void CVekPppStateMachine::SendChapChallenge(CVekPppFrame* resend) {
    CVekPppFrame* frame = resend;
    if (frame) {
        frame->GetPppPacket(PPP_PROTOCOL_CHAP)->SetPdlPktIdentifier(NextIdentifier(ID_ChapChallenge));
    } else {
        frame = NewSendFrame(PPP_PROTOCOL_CHAP);
        if (!frame) {
            ReportOutOfMemory("CVekPppStateMachine::SendChapChallenge()", "Can't send CHAP challenge.");
            return;
        }
        static_cast<CVekPppChapPkt*>(frame->GetPppPacket(PPP_PROTOCOL_CHAP))
            ->BuildChapChallenge(NextIdentifier(ID_ChapChallenge));
    }
    m_sentChallenge.reset(new (std::nothrow) CVekPppFrame(*frame));
    SendFramePacket(frame);
    StartRestartTimer(frame);
}

// Takes either a Challenge to answer or a frame to send again. Unlike a Challenge or a PAP
// request, a resent Response keeps its identifier, because that must equal the identifier of the
// Challenge it answers.
void CVekPppStateMachine::SendChapResponse(CVekPppChapPkt* challenge, CVekPppFrame* resend) {
    CVekPppFrame* frame = resend;
    if (!frame) {
        if (!challenge) {
            CVekPppMsgMgr::ReportError(PPPMSG_NoPktOrResendFrame, "CVekPppStateMachine::SendChapResponse()");
            return;
        }
        // The Challenge is copied and turned into the Response in place.
        frame = new (std::nothrow)
            CVekPppFrame(challenge->GetPacketData(), challenge->GetEffectiveLength(), PPP_PROTOCOL_CHAP, &TxQ(), false);
        if (!frame) {
            ReportOutOfMemory("CVekPppStateMachine::SendChapResponse()", "Can't send CHAP response.");
            return;
        }
        static_cast<CVekPppChapPkt*>(frame->GetPppPacket(PPP_PROTOCOL_CHAP))->CreateChapResponse(GetUserName(), GetPassword());
    }
    // The copy is stored before sending, so that the Response is on record by the time the peer's
    // Success or Failure comes in.
    m_sentAuthRequest.reset(new (std::nothrow) CVekPppFrame(*frame));
    SendFramePacket(frame);
    // Outside the phase no timer takes the frame over, so it is deleted here. The peer can send
    // its Challenge again if this Response gets lost.
    if (GetCurPppPhase() <= PPP_PHASE_Authentication)
        StartRestartTimer(frame);
    else
        delete frame;
}

// Recomputes the digest the peer should have sent and returns the code that was answered. The
// caller has already matched the identifiers, so the one in the Response is also that of the
// stored Challenge. The result for null differs from CHAP_Success and so would count as a failure.
std::uint32_t CVekPppStateMachine::SendChapSuccessOrFailure(CVekPppChapPkt* response) {
    if (!response) {
        OXA_CRITICAL("IMPLEMENTATION ERROR: CVekPppStateMachine::SendChapSuccessOrFailure(): pPktToRespondTo should never be NULL.  Fix this.");
        return 6;
    }
    std::uint32_t code = CHAP_Failure;
    if (m_sentChallenge) {
        auto* challenge = static_cast<CVekPppChapPkt*>(m_sentChallenge->GetPppPacket(PPP_PROTOCOL_CHAP));
        std::uint32_t challengeSize = 0;
        const std::uint8_t* challengeValue = challenge->GetChapValue(&challengeSize);
        // The password is stored with its length in the first byte: secret[0] is the count and the
        // characters start at secret + 1. The same password serves for checking the peer and for
        // answering it.
        const std::uint8_t* secret = GetPassword();
        std::uint8_t expected[CVekPppChapPkt::kResponseValueSize];
        CVekPppChapPkt::ComputeResponseValue(response->GetPdlPktIdentifier(), secret + 1, secret[0], challengeValue,
                                             challengeSize, expected);
        std::uint32_t valueSize = 0;
        const std::uint8_t* value = response->GetChapValue(&valueSize);
        if (response->GetChapValueSize() == CVekPppChapPkt::kResponseValueSize &&
            SameBytes(value, valueSize, expected, sizeof expected))
            code = CHAP_Success;
        std::memset(expected, 0, sizeof expected);
    }
    // A bare header without a message: code, identifier, and the length 4 with its high byte
    // first. Success (3) for identifier 7 goes out as 03 07 00 04.
    std::uint8_t answer[4] = {static_cast<std::uint8_t>(code), static_cast<std::uint8_t>(response->GetPdlPktIdentifier()),
                              0, 4};
    SendPppPacket(answer, sizeof answer, PPP_PROTOCOL_CHAP);
    return code;
}

// ---------------------------------------------------------------------------------------------
// PAP

bool CVekPppStateMachine::ProcessInboundPapPacket(CPppPapPkt* packet) {
    if (!packet) return false;
    if (packet->ValidatePapPacket() != PIR_Valid) return false;
    const bool authPhase = GetCurPppPhase() <= PPP_PHASE_Authentication;

    switch (packet->GetPdlPktCodeField()) {
        case PAP_AuthenticateRequest: {
            if (RxQ().AuthProtocol() != PPP_PROTOCOL_PAP) {
                packet->SetInvalidReason(PIR_AuthNotNegotiated);
                return false;
            }
            // Each request is answered, even when the peer is already authenticated, since a lost
            // Ack makes the peer ask again. The flag below keeps such a repeat from changing the
            // state, but a repeat with wrong credentials still finishes the layer.
            const std::uint32_t code = SendPapAckOrNakResponse(packet);
            if (code != PAP_AuthenticateAck) {
                static const char text[] = "Peer has failed PAP authentication!";
                SetAuthenticationFailure(text, static_cast<int>(sizeof text), PPP_PROTOCOL_PAP);
                ThisLayerFinished();
                return true;
            }
            if (!m_peerAuthenticated) {
                m_peerAuthenticated = true;
                OneDirectionDone();
                UpdateAuthenticationState();
            }
            return true;
        }
        case PAP_AuthenticateAck:
        case PAP_AuthenticateNak: {
            const bool ack = packet->GetPdlPktCodeField() == PAP_AuthenticateAck;
            CVekPppFrame* sent = m_sentAuthRequest.get();
            if (!sent || sent->GetProtocol() != PPP_PROTOCOL_PAP) {
                OXA_CRITICAL("IMPLEMENTATION ERROR: No PAP Authenticate was originally sent (only okay if bytes were inserted directly by test program)");
                return true;
            }
            // Checked before the message is used, so a Nak for an older request leaves the error
            // text and the link result untouched.
            if (sent->GetPppPacket(PPP_PROTOCOL_PAP)->GetPdlPktIdentifier() != packet->GetPdlPktIdentifier()) {
                packet->SetInvalidReason(PIR_PapIdMismatch);
                return false;
            }
            if (!ack) {
                SetAuthenticationFailure(reinterpret_cast<const char*>(packet->GetPapMessage()),
                                         static_cast<int>(packet->GetPapMessageLength()), PPP_PROTOCOL_PAP);
                ThisLayerFinished();
                return true;
            }
            ConfigSettings().AuthentErrorText(true, "", 0);
            if (authPhase && !m_selfAuthenticated) {
                m_selfAuthenticated = true;
                OneDirectionDone();
                UpdateAuthenticationState();
            }
            return true;
        }
        default: packet->SetInvalidReason(PIR_PapCodeNotSupported); return false;
    }
}

// The credentials carry their length in the first byte and are read only for a new request; a
// resent frame already holds them. A resend gets a new identifier and replaces the stored copy, so
// an Ack for the earlier one no longer matches.
void CVekPppStateMachine::SendPapAuthenticate(const std::uint8_t* userName, const std::uint8_t* password,
                                              CVekPppFrame* resend) {
    CVekPppFrame* frame = resend;
    if (frame) {
        frame->GetPppPacket(PPP_PROTOCOL_PAP)->SetPdlPktIdentifier(NextIdentifier(ID_PapAuthenticate));
    } else {
        frame = NewSendFrame(PPP_PROTOCOL_PAP);
        if (!frame) {
            ReportOutOfMemory("CVekPppStateMachine::SendPapAuthenticate()", "Can't send PAP Authenticate.");
            return;
        }
        // A null credential becomes a zero length byte. The pointer one past it is formed but has
        // no bytes to be read.
        static const std::uint8_t empty[1] = {0};
        if (!userName) userName = empty;
        if (!password) password = empty;
        static_cast<CPppPapPkt*>(frame->GetPppPacket(PPP_PROTOCOL_PAP))
            ->BuildPapAuthenticate(userName + 1, userName[0], password + 1, password[0],
                                   NextIdentifier(ID_PapAuthenticate));
    }
    m_sentAuthRequest.reset(new (std::nothrow) CVekPppFrame(*frame));
    SendFramePacket(frame);
    StartRestartTimer(frame);
}

std::uint32_t CVekPppStateMachine::SendPapAckOrNakResponse(CPppPapPkt* request) {
    if (!request) {
        CVekPppMsgMgr::ReportError(PPPMSG_NoPktOrResendFrame, "CVekPppStateMachine::SendPapAckOrNakResponse()");
        return 6;
    }
    // A request without fields (Length 4) carries an empty Peer-ID and an empty Password: it
    // passes only where the configured credentials are empty too.
    const std::uint8_t* user = GetUserName();
    const std::uint8_t* password = GetPassword();
    // Both comparisons are finished before they are combined, so a wrong name does not skip the
    // password check. The expected values are the same name and password that this side sends in
    // its own request.
    const bool userOk = SameBytes(request->GetPeerId(), request->GetPeerIdLength(), user + 1, user[0]);
    const bool passwordOk = SameBytes(request->GetPassword(), request->GetPasswordLength(), password + 1, password[0]);
    const std::uint32_t code = userOk && passwordOk ? PAP_AuthenticateAck : PAP_AuthenticateNak;
    const std::uint8_t answer[4] = {static_cast<std::uint8_t>(code),
                                    static_cast<std::uint8_t>(request->GetPdlPktIdentifier()), 0, 4};
    SendPppPacket(answer, sizeof answer, PPP_PROTOCOL_PAP);
    return code;
}

// ---------------------------------------------------------------------------------------------
// Resending on time-out

void CVekPppStateMachine::ResendAuthenticationFrame(CVekPppFrame* frame) {
    // The frame belongs to this method from the start, so the error paths below free it by
    // returning. release() hands it to the send method, which passes it on to the timer or deletes
    // it.
    std::unique_ptr<CVekPppFrame> owned(frame);
    if (!frame) {
        OXA_CRITICAL("IMPLEMENTATION ERROR: CVekPppStateMachine::ResendAuthenticationFrame(): Impossible case reached.  Fix this!");
        return;
    }
    switch (frame->GetProtocol()) {
        case PPP_PROTOCOL_PAP:
            if (frame->GetPppPacket(PPP_PROTOCOL_PAP)->GetPdlPktCodeField() == PAP_AuthenticateRequest) {
                // Null credentials are fine here because the send method does not look at them
                // when it is given a frame.
                SendPapAuthenticate(nullptr, nullptr, owned.release());
                return;
            }
            OXA_CRITICAL("IMPLEMENTATION ERROR: A PAP Authenticate is the only PAP packet we should be resending.  Investigate why it was not a PAP Authenticate packet.");
            return;
        case PPP_PROTOCOL_CHAP: {
            const std::uint32_t code = frame->GetPppPacket(PPP_PROTOCOL_CHAP)->GetPdlPktCodeField();
            if (code == CHAP_Challenge) {
                SendChapChallenge(owned.release());
                return;
            }
            if (code == CHAP_Response) {
                SendChapResponse(nullptr, owned.release());
                return;
            }
            OXA_CRITICAL("IMPLEMENTATION ERROR: CHAP Challenges and Responses are the only PAP packets we should be resending.  Investigate why it was not one of these.");
            return;
        }
        default:
            OXA_CRITICAL("IMPLEMENTATION ERROR: CVekPppStateMachine::ResendAuthenticationFrame(): Impossible case reached.  Fix this!");
            return;
    }
}
