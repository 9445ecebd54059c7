/*
 * Drives the PPP frame queues from both ends. Received bytes go into the RxQ of a TestDriver,
 * which cuts them into frames that are popped and read through their packet view; packets to send
 * go into the TxQ, which frames them and hands the line bytes to the driver, where they are
 * compared. Most tests build their own driver, so frame numbers and discard counters start afresh.
 * Where a test reads the log, the capture has to exist before the call that writes the message.
 * Both asynchronous framing, with flags, escapes and FCS, and synchronous framing, with none of
 * these, are covered.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>
#include <iterator>
#include <string>
#include <vector>

#include "OxaBoxPpp/vekPppFrame.h"
#include "pppTestSupport.h"
#include "tests/support/log_capture.h"

namespace {

using ppptest::Bytes;
using ppptest::Hex;
using ppptest::TestDriver;
using ppptest::ToHex;

// pppd_async_lcp_capture.bin holds the bytes that a real pppd (Debian ppp 2.4.9) wrote on a
// serial line when it started: three LCP Configure-Requests and two Terminate-Requests. pppd
// ran inside Debian's user-mode Linux 6.1.176 (the host has no PPP), on the guest's /dev/ttyS1,
// which the UML command line mapped to one end of a host socketpair (ssl1=fd:N); the host read
// the other end. Inside the guest:
//   pppd /dev/ttyS1 115200 local nolock nodetach noauth noipdefault debug logfd 2 maxfail 1
//        lcp-max-configure 3
// ended by timeout (SIGTERM) after 8 seconds. pppd logged
//   sent [LCP ConfReq id=0x1 <asyncmap 0x0> <magic 0x2c5249cc> <pcomp> <accomp>]
//   sent [LCP TermReq id=0x2 "User request"]
Bytes PppdCapture() {
    // The path is put together from a build-time macro, so the test does not depend on the working
    // directory. A file that cannot be opened yields no bytes rather than an error here.
    std::ifstream in(std::string(MIV_SOURCE_DIR) + "/tests/engine/Source/OxaBoxPpp/pppd_async_lcp_capture.bin",
                     std::ios::binary);
    // The stream buffer iterators take every byte as it is; the formatted istream_iterator would
    // skip those that count as white space, such as 0x0A and 0x20.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Belongs to the recorded bytes: it is expected when they are decoded and put in when the same
// request is built. A new recording needs a new value here.
constexpr std::uint32_t kPppdMagic = 0x2c5249cc;

// An asynchronous line frame of the given bytes (header included), with its FCS.
Bytes LineFrame(const Bytes& frame, std::uint32_t accm = 0xFFFFFFFF) {
    // Each bit of the map stands for one control character below 0x20. The default sets all 32
    // bits, so all of them are escaped; 0 leaves them as they are.
    CPppEscapeMap map;
    map.BuildFromAccm(accm);
    std::vector<std::uint8_t> line;
    PppHdlcEncodeFrame(frame.data(), frame.size(), map, line);
    return line;
}

// May be called with any piece of a stream. The queue keeps an unfinished frame between calls,
// which the byte-by-byte tests depend on.
void Feed(CVekPppFrameQ& q, const Bytes& bytes) {
    q.AppendIncomingBytesToFCB(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

Bytes FrameBytes(const CVekPppFrame& f) { return Bytes(f.GetFrameData(), f.GetFrameData() + f.GetFrameLength()); }

// Checks the count after every single byte, so a frame that appears too early is caught as well as
// one that never appears.
TEST(PppFrameQ, ByteByByteQueuesTheFrameOnlyAtItsClosingFlag) {
    TestDriver driver;
    // Flags side by side enclose nothing and must not be queued as an empty frame.
    Bytes stream = Hex("7e 7e");
    const Bytes line = LineFrame(Hex("ff 03 c0 21 01 07 00 04"));
    stream.insert(stream.end(), line.begin(), line.end());
    for (std::size_t i = 0; i < stream.size(); ++i) {
        Feed(driver.RxQ(), Bytes{stream[i]});
        EXPECT_EQ(driver.RxQ().GetFrameCount(), i + 1 == stream.size() ? 1u : 0u) << i;
    }
    auto frames = driver.PopReceived();
    ASSERT_EQ(frames.size(), 1u);
    CVekPppPkt* packet = frames[0]->GetPppPacket();
    EXPECT_EQ(packet->TypeOfEncapsulatedPacket(), PPP_PROTOCOL_LCP);
    EXPECT_TRUE(packet->PacketIsValid());
    // The packet after the protocol is 01 07 00 04: code 1, identifier 7, length 4.
    EXPECT_EQ(packet->GetPdlPktIdentifier(), 7u);
    EXPECT_EQ(frames[0]->GetSequenceNumber(), 1u);
}

// Runs the same recording through the queue twice, once in one call and once byte by byte, and
// expects the same frames, since a serial line may split the stream anywhere.
TEST(PppFrameQ, PppdBytesDecodeToItsConfigureRequest) {
    const Bytes capture = PppdCapture();
    for (bool bytewise : {false, true}) {
        TestDriver driver;
        driver.SetClient(false);
        if (bytewise)
            for (std::uint8_t b : capture) Feed(driver.RxQ(), Bytes{b});
        else
            Feed(driver.RxQ(), capture);
        auto frames = driver.PopReceived();
        // Has to stop the test on a mismatch, because frames 0 and 3 are indexed below.
        ASSERT_EQ(frames.size(), 5u);
        auto* request = static_cast<CVekPppLcpPkt*>(frames[0]->GetPppPacket());
        ASSERT_EQ(request->TypeOfEncapsulatedPacket(), PPP_PROTOCOL_LCP);
        EXPECT_TRUE(request->PacketIsValid());
        EXPECT_EQ(request->GetPdlPktCodeField(), LPC_ConfigureRequest);
        // 4 bytes of header, 6 each for the ACCM and the magic number, and 2 each for the two
        // compressions make 20.
        EXPECT_EQ(request->GetPdlPktLength(), 20u);

        CLcpConfigPkt options;
        EXPECT_EQ(request->GetConfigOptionData(&options), PIR_Valid);
        ASSERT_EQ(options.GetActiveCount(), 4u);
        EXPECT_EQ(options.GetLcpOption(0)->GetOptionType(), CRT_AsyncCtrlCharMap);
        EXPECT_EQ(options.GetLcpOption(0)->GetOption_Accm(), 0u);
        EXPECT_EQ(options.GetLcpOption(1)->GetOptionType(), CRT_MagicNumber);
        EXPECT_EQ(options.GetLcpOption(1)->GetOption_MagicNumber(), kPppdMagic);
        EXPECT_TRUE(options.GetLcpOption(2)->GetOption_ProtocolFieldCmprshn());
        EXPECT_TRUE(options.GetLcpOption(3)->GetOption_AddrAndCtrlFieldCmprshn());
        // A value that is not expected as the result, so the check below also proves that the call
        // wrote to it.
        std::uint32_t action = 99;
        EXPECT_TRUE(options.AllOptionsAcceptable(&action));
        EXPECT_EQ(action, CFGOPT_ACTION_None);

        CPppOptionSet peer;
        options.CopyOptionsToOptionSet(&peer);
        EXPECT_EQ(peer.Accm(), 0u);
        EXPECT_EQ(peer.MagicNumber(), kPppdMagic);
        EXPECT_TRUE(peer.ProtocolFieldCompression(PPP_PROTOCOL_IP));
        EXPECT_TRUE(peer.AddrCtrlFieldCompression(PPP_PROTOCOL_IPCP));
        // The request carries no MRU option, so the set must keep the default of 1500.
        EXPECT_EQ(peer.Mru(PPP_PROTOCOL_IP), 1500u);

        // Frames 0 to 2 are the repeated Configure-Requests, so index 3 is the first
        // Terminate-Request.
        auto* terminate = static_cast<CVekPppLcpPkt*>(frames[3]->GetPppPacket());
        EXPECT_EQ(terminate->GetPdlPktCodeField(), LPC_TerminateRequest);
        std::uint32_t n = 0;
        // The text in the packet has no terminating zero; its length comes back through n and
        // limits the string built from it.
        const std::uint8_t* text = terminate->GetDataAfterHeader(&n);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(text), n), "User request");
    }
}

TEST(PppFrameQ, OurConfigureRequestIsByteIdenticalToPppds) {
    TestDriver driver;
    // The options of the receive queue describe how the peer may send to us, and these are what
    // our request asks for. They have to be set before the request is built.
    driver.RxQ().Accm(true, 0);
    driver.RxQ().MagicNumber(true, kPppdMagic);
    driver.RxQ().ProtocolFieldCompression(0, true, true);
    driver.RxQ().AddrCtrlFieldCompression(0, true, true);
    // The peer's ACCM 0 and compressions in force for sending change nothing for LCP.
    driver.TxQ().Accm(true, 0);
    driver.TxQ().ProtocolFieldCompression(0, true, true);
    driver.TxQ().AddrCtrlFieldCompression(0, true, true);

    // The packet is a view inside this scratch frame, so the frame must stay alive until the bytes
    // have been queued.
    auto scratch = ppptest::Scratch(driver, PPP_PROTOCOL_LCP);
    auto* packet = static_cast<CVekPppLcpPkt*>(scratch->GetPppPacket(PPP_PROTOCOL_LCP));
    const std::uint32_t length = packet->GetLcpConfigPkt()->BuildConfigureRequest(scratch.get(), 1);
    EXPECT_EQ(length, 20u);
    driver.TxQ().CreateAndAppendFrame(packet->GetPacketData(), length, PPP_PROTOCOL_LCP, true);
    driver.TxQ().TransmitAllFrames();
    ASSERT_EQ(driver.written.size(), 1u);
    const Bytes capture = PppdCapture();
    // The first request takes 45 bytes on the line: 2 flags, 5 for ff 03 c0 21 with 03 escaped, 8
    // for the fully escaped LCP header, 28 for the options and 2 for the FCS. In the options only
    // the four magic number bytes go out unescaped.
    EXPECT_EQ(ToHex(driver.written[0]), ToHex(Bytes(capture.begin(), capture.begin() + 45)));
    EXPECT_EQ(driver.aboutToBeSent, 1);
}

TEST(PppFrameQ, LeadingBytesAndMissingFlagsAreLoggedAtTheRoleKind) {
    mivtest::DebugKey key(true);
    TestDriver driver;
    driver.SetClient(false);
    mivtest::LogCapture capture;
    // No flag in the whole piece, so there is nothing to wait for and all 3 bytes are dropped at
    // once.
    Feed(driver.RxQ(), Hex("41 42 43"));
    // The index in the message counts from 44, because the earlier bytes are already gone. Only
    // the 2 bytes before the flag are lost; the frame 01 behind it is still queued.
    Feed(driver.RxQ(), Hex("44 45 7e 01 7e"));
    const std::string log = capture.Stdout();
    EXPECT_NE(log.find("PPP Server => Discarding 3 bytes.  Reason: no beginning flag sequence"), std::string::npos)
        << log;
    EXPECT_NE(log.find("PPP Server => Discarding 2 Leftmost bytes.  Reason = flag sequence begins at index 2"),
              std::string::npos)
        << log;
    EXPECT_EQ(driver.RxQ().GetFrameCount(), 1u);
}

// In the first case 7d 5e gives 5e ^ 20 = 7e as data, which must not close the frame. In the
// second a 7d stands right before the closing flag and is dropped, and the flag still closes the
// frame. In the third 7d 20 gives a zero byte, which must be kept.
TEST(PppFrameQ, EscapesAtTheEdges) {
    struct {
        const char* stream;
        const char* frame;
    } cases[] = {{"7e 7d 5e 7e", "7e"}, {"7e 01 7d 7e", "01"}, {"7e 7d 20 41 7e", "00 41"}};
    for (const auto& c : cases) {
        TestDriver driver;
        Feed(driver.RxQ(), Hex(c.stream));
        auto frames = driver.PopReceived();
        ASSERT_EQ(frames.size(), 1u) << c.stream;
        EXPECT_EQ(ToHex(FrameBytes(*frames[0])), c.frame);
        // Too short to hold an FCS that checks.
        EXPECT_EQ(frames[0]->GetInvalidReason(), PIR_BadFcs);
    }
}

TEST(PppFrameQ, ACompressedIpFrameIsIpWhateverWasNegotiated) {
    for (bool compressionsNegotiated : {false, true}) {
        TestDriver driver;
        driver.RxQ().ProtocolFieldCompression(0, true, compressionsNegotiated);
        driver.RxQ().AddrCtrlFieldCompression(0, true, compressionsNegotiated);
        // Neither ff 03 nor a two-byte protocol is present: the single byte 21 stands for 0x0021.
        // The receiver must accept this even when it never agreed to the compressions.
        Feed(driver.RxQ(), LineFrame(Hex("21 45 00 00 14 00 00 40 00 40 11"), 0));
        auto frames = driver.PopReceived();
        ASSERT_EQ(frames.size(), 1u);
        CVekPppPkt* packet = frames[0]->GetPppPacket();
        EXPECT_EQ(packet->TypeOfEncapsulatedPacket(), PPP_PROTOCOL_IP);
        EXPECT_TRUE(packet->PacketIsValid());
        EXPECT_EQ(frames[0]->GetHeaderLength(), 1u);
        // 11 bytes went in and 1 is header, which leaves 10; the FCS is not counted as data.
        EXPECT_EQ(packet->GetDataLength(), 10u);
    }
}

// The bytes that follow a 0x7D on the line, and whether any byte below 0x20 went unescaped.
void EscapedBytes(const Bytes& line, std::vector<std::uint8_t>* escaped, bool* rawControl) {
    *rawControl = false;
    // Starts after the opening flag and stops before the closing one, so neither is examined.
    // Results are appended to the vector, and a caller that reuses it has to clear it first.
    for (std::size_t i = 1; i + 1 < line.size(); ++i) {
        if (line[i] == 0x7D) {
            escaped->push_back(line[i + 1] ^ 0x20);
            // Steps over the byte just decoded, so that it is not examined a second time as a
            // plain byte.
            ++i;
        } else if (line[i] < 0x20) {
            *rawControl = true;
        }
    }
}

TEST(PppFrameQ, LcpKeepsItsHeaderAndEscapesEveryControlCharacter) {
    TestDriver driver;
    CVekPppFrameQ& tx = driver.TxQ();
    // All three settings would shorten or simplify the line bytes. They are in force for the three
    // packets below, so any difference between those comes from the protocol alone.
    tx.Accm(true, 0);
    tx.ProtocolFieldCompression(0, true, true);
    tx.AddrCtrlFieldCompression(0, true, true);

    const Bytes lcp = Hex("09 01 00 0c 00 01 02 03 7d 7e 1f 41");
    tx.CreateAndAppendFrame(lcp.data(), static_cast<std::uint32_t>(lcp.size()), PPP_PROTOCOL_LCP, true);
    const Bytes ipcp = Hex("01 01 00 0a 03 06 00 00 00 00");
    tx.CreateAndAppendFrame(ipcp.data(), static_cast<std::uint32_t>(ipcp.size()), PPP_PROTOCOL_IPCP, true);
    const Bytes ip = Hex("45 00 00 05 01");
    tx.CreateAndAppendFrame(ip.data(), static_cast<std::uint32_t>(ip.size()), PPP_PROTOCOL_IP, true);
    tx.TransmitAllFrames();
    ASSERT_EQ(driver.written.size(), 3u);

    // LCP: FF 03 and the 2-byte protocol, all controls escaped.
    const Bytes& l = driver.written[0];
    // 03 is a control character and goes out as 7d 23, since 03 ^ 20 = 23.
    EXPECT_EQ(ToHex(Bytes(l.begin(), l.begin() + 6)), "7e ff 7d 23 c0 21");
    std::vector<std::uint8_t> escaped;
    // Starts as true, so the false expected below has to come from the helper.
    bool raw = true;
    EscapedBytes(l, &escaped, &raw);
    EXPECT_FALSE(raw);
    // IPCP: no FF 03 (ACFC), the full protocol (no PFC), only 7D and 7E would be escaped.
    const Bytes& c = driver.written[1];
    // 0x8021 does not fit into one byte, so the protocol keeps both although the compression was
    // agreed.
    EXPECT_EQ(ToHex(Bytes(c.begin(), c.begin() + 7)), "7e 80 21 01 01 00 0a");
    escaped.clear();
    EscapedBytes(c, &escaped, &raw);
    for (std::uint8_t e : escaped) EXPECT_TRUE(e == 0x7D || e == 0x7E) << int(e);
    // With an ACCM of 0 the bytes 01 01 00 of the packet go out unescaped.
    EXPECT_TRUE(raw);
    // IP: both compressions.
    const Bytes& p = driver.written[2];
    EXPECT_EQ(ToHex(Bytes(p.begin(), p.begin() + 3)), "7e 21 45");

    // Each frame decodes back to itself.
    TestDriver peer;
    // The receiver has its default settings, and still has to read the compressed and uncompressed
    // headers alike.
    for (const Bytes& w : driver.written) Feed(peer.RxQ(), w);
    auto frames = peer.PopReceived();
    ASSERT_EQ(frames.size(), 3u);
    for (auto& f : frames) EXPECT_TRUE(f->GetPppPacket()->PacketIsValid());
    EXPECT_EQ(frames[0]->GetPppPacket()->GetPdlPktLength(), 12u);
}

TEST(PppFrameQ, SynchronousFramingIsWholeFramesWithoutFlagsEscapesOrFcs) {
    TestDriver driver;
    driver.SetSynchronous();
    // The 2 bytes of protocol and the 10 that the length field 00 0a announces make 12, so the
    // final 7e lies beyond the packet. It must be kept as an ordinary byte and found at offset 12.
    const Bytes frame = Hex("c0 21 01 01 00 0a 05 06 7e 7d 00 01 7e");
    Feed(driver.RxQ(), frame);
    auto frames = driver.PopReceived();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(FrameBytes(*frames[0]), frame);
    EXPECT_TRUE(frames[0]->GetPppPacket()->PacketIsValid());
    EXPECT_EQ(frames[0]->GetPppPacket()->GetBytesBeyondLength(nullptr), frames[0]->GetFrameData() + 12);

    const Bytes packet = Hex("01 02 00 08 7e 7d 00 11");
    driver.TxQ().CreateAndAppendFrame(packet.data(), 8, PPP_PROTOCOL_LCP, true);
    driver.TxQ().TransmitAllFrames();
    ASSERT_EQ(driver.written.size(), 1u);
    EXPECT_EQ(ToHex(driver.written[0]), "ff 03 c0 21 01 02 00 08 7e 7d 00 11");
}

TEST(PppFrameQ, DamagedFcsIsReasonFiveAndIsDiscardedWithItsText) {
    mivtest::DebugKey key(false);
    TestDriver driver;
    // The FCS of the frame before one bit of it flipped.
    Bytes frame = Hex("ff 03 c0 21 05 01 00 04");
    // The FCS on the line is the complement of the computed register. It is taken before the bit
    // is flipped, so it belongs to the undamaged bytes.
    const std::uint16_t fcs = static_cast<std::uint16_t>(~PppFcs16(kPppInitFcs16, frame.data(), frame.size()));
    frame[5] ^= 0x40;
    // The FCS travels with its low byte first, unlike the numbers in the PPP headers.
    frame.push_back(static_cast<std::uint8_t>(fcs & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(fcs >> 8));
    // Escaping can at most double the length, and 2 more bytes hold the flags. The vector is cut
    // to the true size once that is known.
    Bytes line(2 * frame.size() + 2);
    line[0] = 0x7E;
    const std::size_t n = CPppEscapeMap().Escape(frame.data(), frame.size(), line.data() + 1);
    line[n + 1] = 0x7E;
    line.resize(n + 2);
    Feed(driver.RxQ(), line);
    auto frames = driver.PopReceived();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]->GetInvalidReason(), PIR_BadFcs);
    EXPECT_FALSE(frames[0]->FcsIsValid());
    mivtest::LogCapture capture;
    driver.DiscardFrame(frames[0].get());
    const std::string log = capture.Stdout();
    EXPECT_NE(log.find("PPP Client => Discarding frame 1: Frame FCS is invalid"), std::string::npos) << log;
    EXPECT_EQ(driver.ReceivedFramesDiscarded(), 1u);
    // The 8 bytes of the frame and the 2 of the FCS, counted after unescaping and without flags.
    EXPECT_EQ(driver.ReceivedBytesDiscarded(), 10u);
    EXPECT_EQ(driver.statusNotifications, 1);
}

// Tries each limit at its exact value and one above it: 1000 is the agreed size for IP, while LCP
// keeps 1500 so that it can still negotiate.
TEST(PppFrameQ, SendMruAppliesToIpButLcpMayAlwaysCarry1500) {
    struct {
        std::uint32_t protocol;
        std::uint32_t length;
        bool sent;
    } cases[] = {
        {PPP_PROTOCOL_IP, 1000, true},  {PPP_PROTOCOL_IP, 1001, false},   {PPP_PROTOCOL_IPCP, 1001, false},
        {PPP_PROTOCOL_LCP, 1500, true}, {PPP_PROTOCOL_LCP, 1501, false},
    };
    for (const auto& c : cases) {
        // A new driver for each row keeps the frame number in the message at 1 and the counters at
        // 0 or 1.
        TestDriver driver;
        driver.TxQ().Mru(0, true, 1000);
        Bytes packet(c.length, 0x41);
        driver.TxQ().CreateAndAppendFrame(packet.data(), c.length, c.protocol, true);
        mivtest::LogCapture capture;
        EXPECT_EQ(driver.TxQ().TransmitNextFrame(), c.sent);
        const std::string log = capture.Stdout();
        EXPECT_EQ(driver.written.size(), c.sent ? 1u : 0u);
        EXPECT_EQ(driver.SentFramesDiscarded(), c.sent ? 0u : 1u);
        if (!c.sent) {
            EXPECT_NE(log.find("Discarding frame 1: Packet too long to transmit (exceeds the Maximum Transmit Unit)"),
                      std::string::npos);
        }
    }
}

TEST(PppFrameQ, ClosedLayerOneIsReasonSixteen) {
    TestDriver driver;
    driver.layer1Open = false;
    const Bytes ip = Hex("45 00");
    driver.TxQ().CreateAndAppendFrame(ip.data(), 2, PPP_PROTOCOL_IP, true);
    mivtest::LogCapture capture;
    // The frame is taken off the queue and counted as discarded, not kept until the layer opens.
    EXPECT_FALSE(driver.TxQ().TransmitNextFrame());
    EXPECT_NE(capture.Stdout().find("Discarding frame 1: Layer 1 was not open"), std::string::npos);
    EXPECT_EQ(driver.SentFramesDiscarded(), 1u);
    EXPECT_FALSE(driver.TxQ().TransmitNextFrame());  // empty now
}

TEST(PppFrameQ, FramesAreNumberedAndStamped) {
    TestDriver driver;
    // The counter holds the next number to give out, so the three frames get 41, 42 and 43, and 44
    // is left.
    driver.SetFrameCounter(41);
    // One flag closes a frame and opens the next, so four flags enclose three frames.
    Feed(driver.RxQ(), Hex("7e 01 7e 02 7e 03 7e"));
    auto frames = driver.PopReceived();
    ASSERT_EQ(frames.size(), 3u);
    for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(frames[i]->GetSequenceNumber(), 41 + i);
    EXPECT_LT(frames[0]->GetTimeStamp(), frames[1]->GetTimeStamp());
    EXPECT_EQ(driver.GetFrameCounter(), 44u);
    // The stamp counts within one tick and starts again with the next.
    const std::uint32_t a = PppTickStamp();
    const std::uint32_t b = PppTickStamp();
    // The low 10 bits count within a tick and the bits above hold the tick. Either the tick has
    // moved on between the two calls, or the count went up by one, with 1023 followed by 0.
    EXPECT_TRUE((b >> 10) > (a >> 10) || (b & 0x3FF) == ((a & 0x3FF) + 1) % 1024);
}

TEST(PppFrameQ, AFrameWithoutAQueueWorksThroughTheEmergencyQueueAndSaysSo) {
    mivtest::LogCapture capture;
    const Bytes ip = Hex("21 45 00");
    CVekPppFrame frame(ip.data(), 3, 0, nullptr, false);
    // Each call on a frame without a queue logs the error again, so two calls must give two
    // messages. The call further down comes after the log was read and is not counted.
    frame.GetParentQ();
    frame.GetParentQ();
    const std::string log = capture.Stdout();
    std::size_t count = 0;
    for (std::size_t at = log.find("PPP State Machine Error 12:"); at != std::string::npos;
         at = log.find("PPP State Machine Error 12:", at + 1))
        ++count;
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(frame.GetParentQ(), CVekPppFrameQ::EmergencyReceiveQueue());
    EXPECT_EQ(frame.GetProtocol(), PPP_PROTOCOL_IP);
}

TEST(PppFrameQ, ModemTextAfterAFrameIsSeen) {
    TestDriver driver;
    Feed(driver.RxQ(), Hex("7e 01 02"));
    const std::string text = "\r\nNO CARRIER\r\n";
    Feed(driver.RxQ(), Bytes(text.begin(), text.end()));
    EXPECT_TRUE(driver.RxQ().EndsWithNoCarrier());
    std::uint8_t copy[4] = {};
    // The 3 bytes of the open frame and the 14 of the text make 17. The return value is the whole
    // buffered length although only 4 bytes fit into the copy.
    EXPECT_EQ(driver.RxQ().CopyFCB(copy, sizeof copy), 17u);
    EXPECT_EQ(ToHex(copy, 4), "7e 01 02 0d");
    driver.RxQ().ClearFCB();
    EXPECT_FALSE(driver.RxQ().EndsWithNoCarrier());
}

// Synchronous framing takes each call as one frame, so 5000 bytes arrive as one. The frame is not
// lost without trace: it is queued with length 0, and its reason tells the reader to discard it.
TEST(PppFrameQ, AFrameTooLongForItsBufferIsQueuedEmptyAndTooShort) {
    TestDriver driver;
    driver.SetSynchronous();
    Bytes big(5000, 0x21);
    Feed(driver.RxQ(), big);
    auto frames = driver.PopReceived();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]->GetFrameLength(), 0u);
    EXPECT_EQ(frames[0]->GetInvalidReason(), PIR_FrameTooShort);
}

TEST(PppFrameQ, MoreThan2000FramesInOneCallLeaveTheRestForTheNext) {
    TestDriver driver;
    Bytes stream{0x7E};
    for (int i = 0; i < 2500; ++i) {
        stream.push_back(0x01);
        stream.push_back(0x7E);
    }
    mivtest::LogCapture capture;
    Feed(driver.RxQ(), stream);
    // The first call stops at 2001 frames and keeps the other 499 in its buffer. The single flag
    // fed next adds no frame of its own but makes the queue cut out the rest.
    const std::uint32_t first = driver.RxQ().GetFrameCount();
    Feed(driver.RxQ(), Bytes{0x7E});
    const std::string log = capture.Stdout();
    EXPECT_EQ(first, 2001u);
    EXPECT_EQ(driver.RxQ().GetFrameCount(), 2500u);
    EXPECT_NE(log.find("PPP Driver Implementation Error 45: IMPLEMENTATION ERROR 929334"), std::string::npos);
}

TEST(PppFrameQ, AnUnclosedFlagCannotGrowTheBufferBeyondItsLimit) {
    TestDriver driver;
    // One opening flag and then a mebibyte with no second one, so no frame can ever be completed
    // from it.
    Bytes noise(1 << 20, 0x55);
    noise[0] = 0x7E;
    Feed(driver.RxQ(), noise);
    EXPECT_LE(driver.RxQ().GetFCBLength(), CPppHdlcCollector::kDefaultLimit);
    EXPECT_EQ(driver.RxQ().GetOverlongDiscards(), 1u);
    EXPECT_EQ(driver.RxQ().GetFrameCount(), 0u);
    // The collector must be usable again after the discard, so a good frame that follows has to
    // come through whole.
    Feed(driver.RxQ(), LineFrame(Hex("ff 03 c0 21 05 01 00 04")));
    auto frames = driver.PopReceived();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames[0]->GetPppPacket()->PacketIsValid());
}

// Two producers and one consumer use the queue at once. Numbers are put into a set, so a number
// given twice would leave it with fewer than 1000 entries; with the smallest at 1 and the largest
// at 1000 there can be no gap either.
TEST(PppFrameQ, FramesQueuedFromSeveralThreadsGetDistinctNumbers) {
    TestDriver driver;
    const Bytes ip = Hex("45 00 00 14");
    auto produce = [&] {
        for (int i = 0; i < 500; ++i) driver.TxQ().CreateAndAppendFrame(ip.data(), 4, PPP_PROTOCOL_IP, true);
    };
    std::set<std::uint32_t> numbers;
    std::thread a(produce), b(produce);
    // Meanwhile frames are taken off the queue as they come.
    int popped = 0;
    while (popped < 1000) {
        // Only this thread takes frames off, so a queue seen as not empty still has a frame for
        // the pop below.
        if (driver.TxQ().FrameQueueEmpty()) {
            std::this_thread::yield();
            continue;
        }
        // The popped frame belongs to the caller, and the smart pointer frees it at the end of
        // each round.
        std::unique_ptr<CVekPppFrame> frame(driver.TxQ().PopFrame());
        if (!frame) {
            ADD_FAILURE() << "a frame went missing";
            // Leaves the loop rather than the test, because destroying a thread that has not been
            // joined ends the program.
            break;
        }
        numbers.insert(frame->GetSequenceNumber());
        ++popped;
    }
    a.join();
    b.join();
    EXPECT_EQ(numbers.size(), 1000u);
    EXPECT_EQ(*numbers.begin(), 1u);
    EXPECT_EQ(*numbers.rbegin(), 1000u);
}

TEST(PppFrame, CopiesCarryBytesNumbersAndQueueButNotTheCachedView) {
    TestDriver driver;
    auto original = ppptest::Received(driver, PPP_PROTOCOL_LCP, Hex("09 01 00 08 00 00 00 00"));
    original->SetSequenceNumber(12);
    CVekPppFrame copy(*original);
    EXPECT_EQ(FrameBytes(copy), FrameBytes(*original));
    EXPECT_EQ(copy.GetSequenceNumber(), 12u);
    EXPECT_EQ(copy.GetParentQ(), &driver.RxQ());
    EXPECT_TRUE(copy.FcsPresent());
    CVekPppPkt* packet = copy.GetPppPacket();
    // The view must refer to the copy. One taken over from the original would point into a frame
    // that may be gone sooner.
    EXPECT_EQ(packet->GetParentFrameOrNull(), &copy);
    EXPECT_TRUE(packet->PacketIsValid());
}

TEST(PppFrame, Fcs32IsNotImplementedAndFailsBothWays) {
    TestDriver driver;
    // Asks for the 32-bit FCS before anything is queued. The transmit call then has to fail and
    // drop the frame instead of sending it with a different checksum.
    driver.TxQ().UseFcs32(true, true);
    const Bytes ip = Hex("45 00");
    // Begins before the packet is queued, so both messages are caught whichever of the two calls
    // writes them.
    mivtest::LogCapture capture;
    driver.TxQ().CreateAndAppendFrame(ip.data(), 2, PPP_PROTOCOL_IP, true);
    EXPECT_FALSE(driver.TxQ().TransmitNextFrame());
    const std::string log = capture.Stdout();
    EXPECT_NE(log.find("The Send Frame Queue was instructed to use a 32-bit FCS (feature is not currently implemented)"),
              std::string::npos);
    EXPECT_NE(log.find("Discarding frame 1: Frame FCS is invalid"), std::string::npos);
}

}  // namespace
