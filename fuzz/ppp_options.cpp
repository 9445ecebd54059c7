// Fuzzes the LCP and IPCP option lists: parsing, the checks against the configuration, the
// Ack, Nak or Reject built in reply, and copying agreed options into an option set. The reply
// must be a well-formed Configure packet whose options echo only bytes that were received.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ppp_fuzz_common.h"

namespace {

void Check(bool holds) {
    if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    pppfuzz::QuietLogWithDebugKey();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::uint8_t control = data[0];
    const std::uint8_t settings = data[1];
    const std::uint8_t code = static_cast<std::uint8_t>(1 + data[2] % 4);
    data += 3;
    size -= 3;
    if (size > 1400) size = 1400;

    pppfuzz::Driver driver;
    driver.SetClient(control & 1);
    const std::uint32_t protocol = (control & 2) ? PPP_PROTOCOL_IPCP : PPP_PROTOCOL_LCP;
    const std::uint32_t enforced[] = {0, PPP_PROTOCOL_PAP, PPP_PROTOCOL_CHAP, 0};
    driver.ConfigSettings().ForceAuthentType(true, enforced[settings & 3]);
    driver.ConfigSettings().MaxMru(true, (settings & 4) ? 1492 : 1948);
    driver.OneTimePapNakSent(true, settings & 8);
    driver.NegotiationPermitted().lcpMed = (settings >> 4) & 1;
    driver.NegotiationPermitted().ipcpPrimaryDns = (settings >> 5) & 1;
    driver.NegotiationPermitted().ipcpSecondaryDns = (settings >> 6) & 1;
    driver.RxQ().MagicNumber(true, 0x2c5249cc);
    if (settings & 0x80) {
        driver.TxQ().IpAddress(true, 0x0200000A);
        driver.TxQ().PrimaryDns(true, 0x3500000A);
    }

    // The packet: a Configure header, then the fuzzed option bytes. Its Length may also be
    // shorter than the bytes (the rest is stale data the reply must never echo).
    std::uint8_t packet[1404];
    std::uint32_t length = static_cast<std::uint32_t>(size + 4);
    if (control & 4) length = 4 + (size ? (control >> 3) % (size + 1) : 0);
    packet[0] = code;
    packet[1] = 0x17;
    PppWriteBE16(packet + 2, length);
    std::memcpy(packet + 4, data, size);
    // Peer-requests arrive in the receive queue (Configure-Request); our replies sit in the send queue.
    CVekPppFrameQ& queue = (control & 0x40) ? driver.TxQ() : driver.RxQ();
    CVekPppFrame frame(packet, static_cast<std::uint32_t>(size + 4), protocol, &queue, false);
    frame.ComputeAndAppendFcsToFrame();
    auto* view = static_cast<CVekPppCfgOptsPktBase*>(frame.GetPppPacket());
    CLcpConfigPkt lcp;
    CIpcpConfigPkt ipcp;
    CPppConfigPktBase* list = protocol == PPP_PROTOCOL_LCP ? static_cast<CPppConfigPktBase*>(&lcp) : &ipcp;
    view->GetConfigOptionData(list);
    Check(list->GetOptionsLength() <= (length > 4 ? length - 4 : 0));

    CPppOptionSet set;
    list->CopyOptionsToOptionSet(&set);
    Check(set.Mru(0) >= CPppOptionSet::kMinMru && set.Mru(0) <= CPppOptionSet::kMaxMru);

    CVekPppFrame reply(nullptr, 0, protocol, &driver.TxQ(), false);
    auto* replyView = static_cast<CVekPppCfgOptsPktBase*>(reply.GetPppPacket(protocol));
    const std::uint32_t replyCode = list->BuildConfigureResponse(replyView, protocol, 0x17);
    Check(replyCode >= LPC_ConfigureAck && replyCode <= LPC_ConfigureReject);

    // The reply as the peer would see it: a well-formed list, within the frame.
    const std::uint32_t replyLength = replyView->GetPdlPktLength();
    Check(replyLength >= 4 && replyLength == replyView->GetEffectiveLength());
    const std::uint8_t* r = replyView->GetPacketData();
    std::uint32_t at = 4;
    while (at < replyLength) {
        Check(at + 2 <= replyLength);
        const std::uint32_t optionLength = r[at + 1];
        Check(optionLength >= 2 && at + optionLength <= replyLength);
        at += optionLength;
    }
    // A Reject repeats received bytes only: each option's type and the bytes after its length
    // byte are found, in order, inside what Length covered. (An option that arrived as a lone
    // type byte goes back with a length byte of 2.)
    if (replyCode == LPC_ConfigureReject) {
        const std::uint8_t* received = view->GetPacketData();
        const std::uint32_t receivedLength = view->GetEffectiveLength();
        std::uint32_t from = 4;
        for (at = 4; at < replyLength; at += r[at + 1]) {
            const std::uint32_t n = r[at + 1];
            bool found = false;
            const std::uint32_t needed = n == 2 ? 1 : n;
            for (std::uint32_t p = from; p + needed <= receivedLength && !found; ++p) {
                if (received[p] == r[at] && std::memcmp(received + p + 2, r + at + 2, n - 2) == 0) {
                    found = true;
                    from = p + needed;
                }
            }
            Check(found);
        }
    }
    driver.TraceFrame(&frame);
    driver.TraceFrame(&reply);
    return 0;
}
