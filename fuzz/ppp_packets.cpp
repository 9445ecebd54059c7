// Fuzzes the PPP packet views on received frames: header and field accessors, the CHAP and
// PAP checks, LCP Identification, Code- and Protocol-Reject, Configure-Ack matching, the CHAP
// Response built from a received Challenge, and the frame trace. The first byte chooses the
// protocol and the framing; the rest is the frame as layer 1 hands it over.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ppp_fuzz_common.h"

namespace {

const std::uint32_t kProtocols[] = {PPP_PROTOCOL_LCP, PPP_PROTOCOL_IPCP, PPP_PROTOCOL_PAP,
                                    PPP_PROTOCOL_CHAP, PPP_PROTOCOL_IP, 0};

void Check(bool holds) {
    if (!holds) std::abort();
}

void Exercise(pppfuzz::Driver& driver, CVekPppFrame* frame) {
    CVekPppPkt* packet = frame->GetPppPacket();
    const std::uint32_t effective = packet->GetEffectiveLength();
    Check(effective <= packet->GetDataLength());
    Check(frame->GetHeaderLength() <= frame->GetFrameLength());
    std::uint32_t n = 0;
    packet->GetDataAfterHeader(&n);
    Check(n + 4 <= effective || n == 0);
    packet->GetDataAfterMagic(&n);
    Check(n + 8 <= effective || n == 0);
    packet->GetMagicNumber();
    packet->GetWordAt4();

    switch (packet->TypeOfEncapsulatedPacket()) {
        case PPP_PROTOCOL_CHAP: {
            auto* chap = static_cast<CVekPppChapPkt*>(packet);
            chap->ValidateChapPacket();
            std::uint32_t size = 0;
            chap->GetChapValue(&size);
            Check(size == 0 || size + 5 <= effective);
            chap->GetChapName(&size);
            Check(size == 0 || chap->GetChapNameOffset() + size <= effective);
            chap->GetChapMessage(&size);
            // The Response is built in a copy of the frame, as the automaton does.
            CVekPppFrame copy(*frame);
            copy.SetParentQ(&driver.TxQ());
            copy.RemoveFcs();
            auto* response = static_cast<CVekPppChapPkt*>(copy.GetPppPacket(PPP_PROTOCOL_CHAP));
            const std::uint8_t name[] = {4, 'u', 's', 'e', 'r'};
            const std::uint8_t secret[] = {0};
            response->CreateChapResponse(name, secret);
            Check(response->GetPdlPktLength() <= CVekPppChapPkt::kMaxLength);
            break;
        }
        case PPP_PROTOCOL_PAP: {
            auto* pap = static_cast<CPppPapPkt*>(packet);
            const std::uint32_t reason = pap->ValidatePapPacket();
            const std::uint32_t peer = pap->GetPeerIdLength();
            const std::uint32_t password = pap->GetPasswordLength();
            if (pap->GetPdlPktCodeField() == PAP_AuthenticateRequest && reason == PIR_Valid && effective > 4)
                Check(6 + peer + password <= effective);
            if (peer) Check(5 + peer <= effective);
            pap->GetPapMessageLength();
            break;
        }
        case PPP_PROTOCOL_LCP: {
            auto* lcp = static_cast<CVekPppLcpPkt*>(packet);
            lcp->CodeRejectIsCatastrophic();
            lcp->ProtocolRejectIsCatastrophic();
            if (packet->PacketIsValid() && lcp->GetPdlPktCodeField() == LPC_Identification)
                lcp->ProcessReceivedLcpIdentificationPkt();
            lcp->ConfigAckMatchesSentConfigRequest(lcp);
            lcp->LcpPktIDsMatch(LPC_ConfigureNak, lcp);
            break;
        }
        default: break;
    }
    driver.TraceFrame(frame);
    if (!packet->PacketIsValid()) driver.DiscardFrame(frame);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    pppfuzz::QuietLogWithDebugKey();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t control = data[0];
    ++data;
    --size;
    pppfuzz::Driver driver;
    driver.TxQ().MagicNumber(true, 0x01020304);
    const std::uint32_t protocol = kProtocols[control % 6];
    if (control & 0x80) {
        // Synchronous: the bytes are the whole frame, its header included.
        driver.RxQ().UseFcs(true, false);
        driver.RxQ().UseFlagSequences(true, false);
        driver.RxQ().UseByteStuffing(true, false);
        driver.RxQ().AppendIncomingBytesToFCB(data, static_cast<std::uint32_t>(size));
        while (!driver.RxQ().FrameQueueEmpty()) {
            CVekPppFrame* frame = driver.RxQ().PopFrame();
            Exercise(driver, frame);
            delete frame;
        }
    } else {
        // The packet of the chosen protocol behind a header of our own, with a good FCS.
        CVekPppFrame frame(data, static_cast<std::uint32_t>(size), protocol ? protocol : 0x80FD, &driver.RxQ(),
                           false);
        frame.ComputeAndAppendFcsToFrame();
        Exercise(driver, &frame);
    }
    return 0;
}
