/*
 * Exercises the packet views that read and build PPP control packets inside a CVekPppFrame. A test
 * either takes a frame from Scratch and builds into it, or passes hex bytes to Received and asks
 * for the verdict and the fields. The view comes from GetPppPacket as a raw pointer and is cast to
 * the class of the protocol, so the frame is kept alive while the view is used. Checks that need
 * negotiated values, such as magic numbers, take them from the queues of the TestDriver.
 */
#include <gtest/gtest.h>
#include <openssl/md5.h>

#include <cstring>
#include <string>

#include "OxaBoxPpp/vekPppFrame.h"
#include "pppTestSupport.h"
#include "tests/support/log_capture.h"

namespace {

using ppptest::Bytes;
using ppptest::Hex;
using ppptest::PacketBytes;
using ppptest::Received;
using ppptest::Scratch;
using ppptest::TestDriver;
using ppptest::ToHex;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
Bytes OpensslMd5(const Bytes& input) {
    Bytes digest(16);
    MD5(input.data(), input.size(), digest.data());
    return digest;
}
#pragma GCC diagnostic pop

// Makes the form that CreateChapResponse takes for name and secret: one length byte, then the text
// without a terminator. The length byte holds at most 255, so longer text would get a wrapped
// length; the longest used here is 250.
Bytes LengthPrefixed(const std::string& text) {
    Bytes b{static_cast<std::uint8_t>(text.size())};
    b.insert(b.end(), text.begin(), text.end());
    return b;
}

// The length is 4 header bytes, 1 value-size byte and 14 value bytes, which makes 19 and leaves no
// room for a name.
TEST(PppChapPkt, ChallengeHas14FreshBytesAndLength19) {
    TestDriver driver;
    auto a = Scratch(driver, PPP_PROTOCOL_CHAP);
    auto b = Scratch(driver, PPP_PROTOCOL_CHAP);
    auto* ca = static_cast<CVekPppChapPkt*>(a->GetPppPacket(PPP_PROTOCOL_CHAP));
    auto* cb = static_cast<CVekPppChapPkt*>(b->GetPppPacket(PPP_PROTOCOL_CHAP));
    ca->BuildChapChallenge(7);
    cb->BuildChapChallenge(8);
    EXPECT_EQ(ca->GetPdlPktCodeField(), CHAP_Challenge);
    EXPECT_EQ(ca->GetPdlPktIdentifier(), 7u);
    EXPECT_EQ(ca->GetPdlPktLength(), 19u);
    EXPECT_EQ(ca->GetChapValueSize(), 14u);
    std::uint32_t nameLength = 99;
    EXPECT_EQ(ca->GetChapName(&nameLength), nullptr);
    EXPECT_EQ(nameLength, 0u);
    EXPECT_EQ(ca->ValidateChapPacket(), PIR_Valid);
    // A recorded Response is worth nothing for the next Challenge.
    std::uint32_t sa = 0, sb = 0;
    EXPECT_NE(std::memcmp(ca->GetChapValue(&sa), cb->GetChapValue(&sb), 14), 0);
}

// The response length is 4 header bytes, 1 size byte, a 16-byte digest and the name: 21 + 3 = 24
// and 21 + 58 = 79. The secret enters only the digest, so it leaves the length unchanged.
TEST(PppChapPkt, ResponseIsTheRfc1994DigestOfIdSecretAndChallenge) {
    struct {
        std::string name;
        std::string secret;
        std::uint32_t length;
    } cases[] = {
        {"abc", "", 24},
        {"abc", "geheim", 24},
        {std::string(58, 'g'), "", 79},
    };
    for (const auto& c : cases) {
        TestDriver driver;
        const Bytes challenge = Hex("01 2a 00 1a 0e 00 11 22 33 44 55 66 77 88 99 aa bb cc dd 62 72 61 73 2d 74");
        auto received = Received(driver, PPP_PROTOCOL_CHAP, challenge);
        // The Response is built in a copy of the Challenge frame.
        CVekPppFrame response(*received);
        // The copy comes from a received frame, so it is handed to the send queue and stripped of
        // its old FCS before the packet is rewritten. A checksum over the Challenge would not fit
        // the Response.
        response.SetParentQ(&driver.TxQ());
        response.RemoveFcs();
        auto* chap = static_cast<CVekPppChapPkt*>(response.GetPppPacket(PPP_PROTOCOL_CHAP));
        const Bytes name = LengthPrefixed(c.name), secret = LengthPrefixed(c.secret);
        chap->CreateChapResponse(name.data(), secret.data());

        EXPECT_EQ(chap->GetPdlPktCodeField(), CHAP_Response);
        EXPECT_EQ(chap->GetPdlPktIdentifier(), 0x2Au);
        EXPECT_EQ(chap->GetPdlPktLength(), c.length);
        EXPECT_EQ(chap->GetChapValueSize(), 16u);
        // The digest covers the identifier, the secret and the challenge value in this order, with
        // none of the length bytes. The identifier is that of the Challenge, which the Response
        // has to repeat.
        Bytes input{0x2A};
        input.insert(input.end(), c.secret.begin(), c.secret.end());
        const Bytes value = Hex("00 11 22 33 44 55 66 77 88 99 aa bb cc dd");
        input.insert(input.end(), value.begin(), value.end());
        std::uint32_t size = 0;
        const std::uint8_t* digest = chap->GetChapValue(&size);
        EXPECT_EQ(ToHex(digest, size), ToHex(OpensslMd5(input)));
        std::uint32_t nameLength = 0;
        const std::uint8_t* n = chap->GetChapName(&nameLength);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(n), nameLength), c.name);
        EXPECT_EQ(chap->ValidateChapPacket(), PIR_Valid);
    }
}

// The full packet would take 4 + 1 + 16 + 250 = 271 bytes. It is cut to 256, which leaves 256 - 21
// = 235 for the name.
TEST(PppChapPkt, LongNamesAreCutAt256BytesWithTheMessage) {
    TestDriver driver;
    auto frame = Scratch(driver, PPP_PROTOCOL_CHAP);
    auto* chap = static_cast<CVekPppChapPkt*>(frame->GetPppPacket(PPP_PROTOCOL_CHAP));
    // The Response is built over the packet already in the frame, so a Challenge has to be there
    // first to supply identifier and value.
    chap->BuildChapChallenge(1);
    const Bytes name = LengthPrefixed(std::string(250, 'n'));
    mivtest::LogCapture capture;
    chap->CreateChapResponse(name.data(), LengthPrefixed("").data());
    EXPECT_NE(capture.Stdout().find("PPP Driver Implementation Error 74: IMPLEMENTATION ERROR 259393"), std::string::npos);
    EXPECT_EQ(chap->GetPdlPktLength(), 256u);
    std::uint32_t nameLength = 0;
    chap->GetChapName(&nameLength);
    EXPECT_EQ(nameLength, 235u);
}

// Value-Size is judged against Length: a size of 16 in a packet of length 8 has only 3 bytes to
// hold it and is too high, while 0 is too low. Success (03) and Failure (04) have no value, so 4
// bytes are enough.
TEST(PppChapPkt, Validation) {
    struct {
        const char* packet;
        std::uint32_t reason;
    } cases[] = {
        {"01 01 00 13 0e 00 00 00 00 00 00 00 00 00 00 00 00 00 00", PIR_Valid},
        {"01 01 00 06 00 00", PIR_ChapValueSizeTooLow},
        {"01 01 00 08 10 00 00 00", PIR_ChapValueSizeTooHigh},
        {"02 01 00 05 01", PIR_ChapLengthTooShort},
        {"03 01 00 04", PIR_Valid},
        {"04 01 00 0a 6e 6f 20 77 61 79", PIR_Valid},
        {"05 01 00 04", PIR_ChapCodeNotSupported},
    };
    for (const auto& c : cases) {
        TestDriver driver;
        auto frame = Received(driver, PPP_PROTOCOL_CHAP, Hex(c.packet));
        auto* chap = static_cast<CVekPppChapPkt*>(frame->GetPppPacket());
        EXPECT_EQ(chap->ValidateChapPacket(), c.reason) << c.packet;
        EXPECT_EQ(chap->GetInvalidReason(), c.reason);
    }
    // Success and Failure carry their message.
    TestDriver driver;
    auto frame = Received(driver, PPP_PROTOCOL_CHAP, Hex("04 01 00 0a 6e 6f 20 77 61 79"));
    std::uint32_t n = 0;
    const std::uint8_t* m = static_cast<CVekPppChapPkt*>(frame->GetPppPacket())->GetChapMessage(&n);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m), n), "no way");
}

TEST(PppPapPkt, BuildAndRead) {
    TestDriver driver;
    auto frame = Scratch(driver, PPP_PROTOCOL_PAP);
    auto* pap = static_cast<CPppPapPkt*>(frame->GetPppPacket(PPP_PROTOCOL_PAP));
    const std::string user = "guest", password = "pw";
    pap->BuildPapAuthenticate(reinterpret_cast<const std::uint8_t*>(user.data()), 5,
                              reinterpret_cast<const std::uint8_t*>(password.data()), 2, 9);
    // Length 0x0d is 13: 4 header bytes, 1 + 5 for the user and 1 + 2 for the password.
    EXPECT_EQ(ToHex(PacketBytes(*pap)), "01 09 00 0d 05 67 75 65 73 74 02 70 77");
    EXPECT_EQ(pap->ValidatePapPacket(), PIR_Valid);
    EXPECT_EQ(pap->GetPeerIdLength(), 5u);
    EXPECT_EQ(pap->GetPasswordLength(), 2u);
    EXPECT_EQ(std::memcmp(pap->GetPassword(), "pw", 2), 0);
    EXPECT_EQ(pap->GetPeerIdFieldSize(), 6u);

    auto ack = Scratch(driver, PPP_PROTOCOL_PAP);
    auto* a = static_cast<CPppPapPkt*>(ack->GetPppPacket(PPP_PROTOCOL_PAP));
    a->BuildPapAck();
    a->SetPdlPktIdentifier(9);
    EXPECT_EQ(ToHex(PacketBytes(*a)), "02 09 00 04");
    auto nak = Scratch(driver, PPP_PROTOCOL_PAP);
    auto* k = static_cast<CPppPapPkt*>(nak->GetPppPacket(PPP_PROTOCOL_PAP));
    k->BuildPapNak();
    EXPECT_EQ(k->GetPdlPktCodeField(), PAP_AuthenticateNak);
    EXPECT_EQ(k->GetPdlPktLength(), 4u);
}

// Lengths inside the packet are bounded by its Length field, not by the bytes in the frame. In "01
// 01 00 08 01 61 05 70" the password claims 5 bytes where 1 remains, so the packet is a mismatch
// and the reader still reports 1.
TEST(PppPapPkt, ValidationAndFieldsThatLengthDoesNotCover) {
    struct {
        const char* packet;  // what the frame holds; Length may cover less
        std::uint32_t reason;
        std::uint32_t peerIdLength;
        std::uint32_t passwordLength;
    } cases[] = {
        {"01 01 00 06 00 00", PIR_Valid, 0, 0},
        // Length 4: an empty Peer-ID and Password, whatever bytes follow in the frame.
        {"01 01 00 04 05 67 75 65 73 74 02 70 77", PIR_Valid, 0, 0},
        {"01 01 00 07 01 61 00", PIR_Valid, 1, 0},
        {"01 01 00 08 01 61 05 70", PIR_PapLengthMismatch, 1, 1},
        {"01 01 00 06 05 61", PIR_PapLengthMismatch, 1, 0},
        // The Passwd-Length byte itself lies beyond Length.
        {"01 01 00 05 00 03 61 62 63", PIR_PapLengthMismatch, 0, 0},
        {"02 01 00 04", PIR_Valid, 0, 0},
        {"02 01 00 03", PIR_PapLengthTooShort, 0, 0},
        {"03 01 00 07 02 6e 6f", PIR_Valid, 0, 0},
        {"03 01 00 06 05 6e", PIR_PapMessageLengthMismatch, 0, 0},
        {"04 01 00 04", PIR_PapCodeNotSupported, 0, 0},
    };
    for (const auto& c : cases) {
        TestDriver driver;
        auto frame = Received(driver, PPP_PROTOCOL_PAP, Hex(c.packet));
        auto* pap = static_cast<CPppPapPkt*>(frame->GetPppPacket());
        EXPECT_EQ(pap->ValidatePapPacket(), c.reason) << c.packet;
        if (pap->GetPdlPktCodeField() == PAP_AuthenticateRequest) {
            EXPECT_EQ(pap->GetPeerIdLength(), c.peerIdLength) << c.packet;
            EXPECT_EQ(pap->GetPasswordLength(), c.passwordLength) << c.packet;
        }
        EXPECT_EQ(GetPktInvalidReasonText(PIR_PapMessageLengthMismatch), std::string("Reason UNDEFINED"));
    }
}

// The least Length depends on the LCP code: 4 for the bare header, 6 for a Protocol-Reject with
// its protocol number, and 8 for codes 09 to 0c, which carry a magic number. A Length above the
// bytes received fails the other way, as 9 does against 7 bytes.
TEST(PppLcpPkt, LengthFieldsAreCheckedFromBelowAndAbove) {
    struct {
        std::uint32_t protocol;
        const char* packet;
        std::uint32_t reason;
    } cases[] = {
        {PPP_PROTOCOL_LCP, "01 01 00 04", PIR_Valid},
        {PPP_PROTOCOL_LCP, "01 01 00 03 00", PIR_FrameTooShort},
        {PPP_PROTOCOL_LCP, "01 01 00 00 00", PIR_FrameTooShort},
        {PPP_PROTOCOL_LCP, "01 01 00 09 01 04 05", PIR_LengthFieldTooLong},
        {PPP_PROTOCOL_LCP, "09 01 00 08 00 00 00 01", PIR_Valid},
        {PPP_PROTOCOL_LCP, "09 01 00 06 00 00 00 01", PIR_FrameTooShort},
        {PPP_PROTOCOL_LCP, "0a 01 00 07 00 00 00 01", PIR_FrameTooShort},
        {PPP_PROTOCOL_LCP, "0b 01 00 04 00 00 00 01", PIR_FrameTooShort},
        {PPP_PROTOCOL_LCP, "0c 01 00 05 00 00 00 01", PIR_FrameTooShort},
        {PPP_PROTOCOL_LCP, "08 01 00 06 80 21", PIR_Valid},
        {PPP_PROTOCOL_LCP, "08 01 00 05 80 21", PIR_FrameTooShort},
        {PPP_PROTOCOL_LCP, "05 01 00 04", PIR_Valid},
        {PPP_PROTOCOL_IPCP, "01 01 00 04", PIR_Valid},
        {PPP_PROTOCOL_IPCP, "01 01 00 02 00 00", PIR_FrameTooShort},
        // Inside IPCP an Echo is an unknown code: only the header must be there.
        {PPP_PROTOCOL_IPCP, "09 01 00 04", PIR_Valid},
        {PPP_PROTOCOL_LCP, "01 01 00", PIR_FrameTooShort},
    };
    for (const auto& c : cases) {
        TestDriver driver;
        auto frame = Received(driver, c.protocol, Hex(c.packet));
        EXPECT_EQ(frame->GetInvalidReason(), c.reason) << c.packet;
    }
}

// The readers count from Length, not from the frame: 8 less the header gives 4 bytes, all taken by
// the magic number, so nothing follows it. The two bytes past Length show up in
// GetBytesBeyondLength instead.
TEST(PppLcpPkt, AccessorsStayWithinLength) {
    TestDriver driver;
    // Length 8, two stale bytes after it.
    auto frame = Received(driver, PPP_PROTOCOL_LCP, Hex("0a 03 00 08 11 22 33 44 ee ff"));
    auto* lcp = static_cast<CVekPppLcpPkt*>(frame->GetPppPacket());
    EXPECT_EQ(lcp->GetMagicNumber(), 0x11223344u);
    std::uint32_t n = 99;
    lcp->GetDataAfterMagic(&n);
    EXPECT_EQ(n, 0u);
    lcp->GetDataAfterHeader(&n);
    EXPECT_EQ(n, 4u);
    const std::uint8_t* beyond = lcp->GetBytesBeyondLength(&n);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(ToHex(beyond, n), "ee ff");
}

// A rejected code or protocol is read from the bytes after the header. Losing Configure-Request
// (01) or Terminate-Request (05) is catastrophic, losing Terminate-Ack (06) or Discard-Request
// (0b) is not. Among protocols, IP, IPCP, LCP, PAP and CHAP count, but 0x80FD and 0x8057 do not.
TEST(PppLcpPkt, CatastrophicRejects) {
    struct {
        const char* packet;
        bool code;
        bool protocol;
    } cases[] = {
        {"07 01 00 08 01 02 00 04", true, false},  {"07 01 00 08 05 02 00 04", true, false},
        {"07 01 00 08 06 02 00 04", false, false}, {"07 01 00 08 0b 02 00 04", false, false},
        {"08 01 00 06 00 21", false, true},         {"08 01 00 06 80 21", false, true},
        {"08 01 00 06 c0 21", false, true},         {"08 01 00 06 c0 23", false, true},
        {"08 01 00 06 c2 23", false, true},         {"08 01 00 06 80 fd", false, false},
        {"08 01 00 06 80 57", false, false},
    };
    for (const auto& c : cases) {
        TestDriver driver;
        auto frame = Received(driver, PPP_PROTOCOL_LCP, Hex(c.packet));
        auto* lcp = static_cast<CVekPppLcpPkt*>(frame->GetPppPacket());
        if (lcp->GetPdlPktCodeField() == LPC_CodeReject) {
            EXPECT_EQ(lcp->CodeRejectIsCatastrophic(), c.code) << c.packet;
        } else {
            EXPECT_EQ(lcp->ProtocolRejectIsCatastrophic(), c.protocol) << c.packet;
        }
    }
}

// The number in the packet is compared with the one in the send queue, but accepted text goes to
// the receive queue. After the wrong number nothing may have been stored, hence the count of 0.
TEST(PppLcpPkt, IdentificationNeedsThePeersMagicNumberAndKeepsTheTwoNewest) {
    TestDriver driver;
    driver.TxQ().MagicNumber(true, 0x0A0B0C0D);
    {
        mivtest::LogCapture capture;
        auto wrong = Received(driver, PPP_PROTOCOL_LCP, Hex("0c 01 00 0b 01 02 03 04 61 62 63"));
        EXPECT_EQ(static_cast<CVekPppLcpPkt*>(wrong->GetPppPacket())->ProcessReceivedLcpIdentificationPkt(),
                  PIR_BadMagicNumber);
        const std::string log = capture.Stdout();
        EXPECT_NE(log.find("Lcp Magic Number Field Incorrect: 0x01020304 != 0x0A0B0C0D"), std::string::npos);
        EXPECT_NE(log.find("TX Q Magic Number Field...: 0x0A0B0C0D"), std::string::npos);
    }
    EXPECT_EQ(driver.RxQ().IdentificationMessageCount(), 0);
    for (const char* text : {"61", "62 62", "63 63 63"}) {
        Bytes packet = Hex("0c 01 00 00 0a 0b 0c 0d");
        const Bytes message = Hex(text);
        packet.insert(packet.end(), message.begin(), message.end());
        // Length is filled in once the message is attached: 8 + 1 = 9 for the first text, then 10
        // and 11. Only its low byte is written, which suffices below 256.
        packet[3] = static_cast<std::uint8_t>(packet.size());
        auto frame = Received(driver, PPP_PROTOCOL_LCP, packet);
        EXPECT_EQ(static_cast<CVekPppLcpPkt*>(frame->GetPppPacket())->ProcessReceivedLcpIdentificationPkt(), PIR_Valid);
    }
    EXPECT_STREQ(driver.RxQ().IdentificationMessage(0), "bb");
    EXPECT_STREQ(driver.RxQ().IdentificationMessage(1), "ccc");
}

TEST(PppLcpPkt, ConfigureAckMustRepeatTheRequestButMayCarryAnotherId) {
    TestDriver driver;
    auto sent = ppptest::Scratch(driver, PPP_PROTOCOL_LCP);
    // Must come before the request is built, because the request takes its magic number option
    // from the receive queue. The Ack expected below repeats that option as 05 06 01 02 03 04.
    driver.RxQ().MagicNumber(true, 0x01020304);
    auto* request = static_cast<CVekPppLcpPkt*>(sent->GetPppPacket(PPP_PROTOCOL_LCP));
    request->GetLcpConfigPkt()->BuildConfigureRequest(sent.get(), 5);

    auto same = Received(driver, PPP_PROTOCOL_LCP, Hex("02 05 00 0a 05 06 01 02 03 04"));
    EXPECT_TRUE(static_cast<CVekPppLcpPkt*>(same->GetPppPacket())->ConfigAckMatchesSentConfigRequest(request));

    auto otherId = Received(driver, PPP_PROTOCOL_LCP, Hex("02 06 00 0a 05 06 01 02 03 04"));
    {
        mivtest::LogCapture capture;
        EXPECT_TRUE(static_cast<CVekPppLcpPkt*>(otherId->GetPppPacket())->ConfigAckMatchesSentConfigRequest(request));
        EXPECT_NE(capture.Stdout().find("PPP Client  =>  Config-Ack did not contain correct ID (received 6, was "
                                        "expecting 5).  Will permit anyway"),
                  std::string::npos);
    }
    auto otherOptions = Received(driver, PPP_PROTOCOL_LCP, Hex("02 05 00 0a 05 06 01 02 03 05"));
    EXPECT_FALSE(static_cast<CVekPppLcpPkt*>(otherOptions->GetPppPacket())->ConfigAckMatchesSentConfigRequest(request));
    auto shorter = Received(driver, PPP_PROTOCOL_LCP, Hex("02 05 00 04"));
    EXPECT_FALSE(static_cast<CVekPppLcpPkt*>(shorter->GetPppPacket())->ConfigAckMatchesSentConfigRequest(request));
    auto nak = Received(driver, PPP_PROTOCOL_LCP, Hex("03 05 00 0a 05 06 01 02 03 04"));
    {
        mivtest::LogCapture capture;
        auto* n = static_cast<CVekPppLcpPkt*>(nak->GetPppPacket());
        EXPECT_FALSE(n->ConfigAckMatchesSentConfigRequest(request));
        EXPECT_NE(capture.Stdout().find("Config Ack Received: GetPdlPktCodeField() != LPC_ConfigureAck"), std::string::npos);
    }
    // The Nak's identifier is the test for Naks and Rejects.
    auto* n = static_cast<CVekPppLcpPkt*>(nak->GetPppPacket());
    EXPECT_TRUE(n->LcpPktIDsMatch(LPC_ConfigureNak, request));
    auto otherNak = Received(driver, PPP_PROTOCOL_LCP, Hex("03 09 00 0a 05 06 01 02 03 04"));
    EXPECT_FALSE(static_cast<CVekPppLcpPkt*>(otherNak->GetPppPacket())->LcpPktIDsMatch(LPC_ConfigureNak, request));
    mivtest::LogCapture capture;
    // The packet is a Nak, so asking for a Reject breaks the caller's duty to check the code
    // first; the answer is false and message 0x2000002F, number 47, is logged.
    EXPECT_FALSE(n->LcpPktIDsMatch(LPC_ConfigureReject, request));
    EXPECT_NE(capture.Stdout().find("PPP Driver Implementation Error 47:"), std::string::npos);
}

// With an MRU of 1500, text at offset 8 has 1500 - 8 = 1492 bytes, the last of which is the
// terminator at index 1499. The short text returns 16, its length without a terminator, while the
// cut one returns 1492 with it.
TEST(PppPkt, TextFieldsStayWithinTheMru) {
    TestDriver driver;
    auto frame = Scratch(driver, PPP_PROTOCOL_LCP);
    auto* lcp = static_cast<CVekPppLcpPkt*>(frame->GetPppPacket(PPP_PROTOCOL_LCP));
    EXPECT_EQ(lcp->SetTextField("Admin disconnect", 4), 16u);
    const std::string big(2000, 'x');
    EXPECT_EQ(lcp->SetTextField(big.c_str(), 8), 1492u);
    EXPECT_EQ(lcp->GetPacketData()[1499], 0);
    EXPECT_EQ(lcp->GetPacketData()[1498], 'x');
}

// A view not attached to a frame must still answer: a null pointer, the shared emergency frame or
// false, each with its own message. No frame has been set in any of these steps, since
// SetPacketStartAndLength does not supply one.
TEST(PppPkt, ViewsWithoutAFrameSayWhatIsWrong) {
    CPppIpPkt view;
    mivtest::LogCapture capture;
    EXPECT_EQ(view.GetPacketData(), nullptr);
    EXPECT_EQ(view.GetParentFrame(), CVekPppFrame::EmergencyFrame());
    const std::uint8_t byte = 0;
    view.SetPacketStartAndLength(&byte, 1);
    EXPECT_FALSE(view.IsADatalinkPacket());
    const std::string log = capture.Stdout();
    EXPECT_NE(log.find("CPktPtrBase::GetPacketData(): Returning NULL--this should never happen! Fix this."), std::string::npos);
    EXPECT_NE(log.find("IMPLEMENTATION ERROR 048489: CPktPtrBase::GetParentFrame(): FATAL ERROR: Returning emergency frame."),
              std::string::npos);
    EXPECT_NE(log.find("IMPLEMENTATION ERROR 898203"), std::string::npos);
    EXPECT_NE(log.find("IMPLEMENTATION ERROR 293997"), std::string::npos);
}

}  // namespace
