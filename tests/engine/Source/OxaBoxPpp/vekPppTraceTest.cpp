/*
 * Checks the text that the frame trace writes to the log when the debug key is on, and that it
 * writes nothing when the key is off. A test builds a frame from hex bytes on a TestDriver, passes
 * it through TraceLines, which captures the log and strips the prefix, and compares the lines. The
 * packets carry consistent length fields, so the sizes in the expected text can be worked out from
 * the bytes. Secrets must appear masked and control characters as dots. The last test goes through
 * the transmit queue instead of calling the trace itself.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "OxaBoxPpp/vekPppFrame.h"
#include "OxaBoxPpp/vekPppTrace.h"
#include "pppTestSupport.h"
#include "tests/support/log_capture.h"

namespace {

using ppptest::Bytes;
using ppptest::Hex;
using ppptest::Received;
using ppptest::TestDriver;

// The trace's lines, without the place the log puts in front.
std::vector<std::string> TraceLines(CVekPppFrame* frame) {
    // The capture has to exist before TraceFrame runs, or the lines would go past it.
    mivtest::LogCapture capture;
    TraceFrame(frame);
    std::vector<std::string> lines;
    std::istringstream in(capture.Stdout());
    for (std::string line; std::getline(in, line);) {
        // The log's prefix ends at the first "): ", three characters that are skipped. Searching
        // from the front leaves a later "): " in the traced text alone, and a line without the
        // mark is kept whole.
        const std::size_t at = line.find("): ");
        lines.push_back(at == std::string::npos ? line : line.substr(at + 3));
    }
    return lines;
}

// One string for searching across lines and for showing the whole trace when a check fails.
std::string Joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
}

TEST(PppTrace, NothingIsFormedWhileTheDebugKeyIsOff) {
    // The key is held by a local object and stated in every test, so no test depends on the
    // setting another one used.
    mivtest::DebugKey key(false);
    TestDriver driver;
    auto frame = Received(driver, PPP_PROTOCOL_PAP, Hex("01 01 00 0c 04 75 73 65 72 02 70 77"));
    EXPECT_TRUE(TraceLines(frame.get()).empty());
    // Not even the frame is looked at: a frame without a queue would be reported.
    CVekPppFrame orphan(nullptr, 0, 0, nullptr, false);
    EXPECT_TRUE(TraceLines(&orphan).empty());
}

TEST(PppTrace, PapShowsThePeerIdButNeverThePasswordNorItsLength) {
    mivtest::DebugKey key(true);
    TestDriver driver;
    driver.RxQ().UseFcs(true, true);
    // Length 0x11 is 17: 4 header bytes, 1 + 4 for the name and 1 + 7 for the password.
    auto frame = Received(driver, PPP_PROTOCOL_PAP, Hex("01 05 00 11 04 75 73 65 72 07 73 65 63 72 65 74 21"));
    frame->SetSequenceNumber(3);
    const std::vector<std::string> lines = TraceLines(frame.get());
    const std::string all = Joined(lines);
    ASSERT_EQ(lines.size(), 4u) << all;
    EXPECT_EQ(lines[0], "PPP Client => Receive frame 3 = PAP Authenticate  (id = 5, length = 17)");
    EXPECT_EQ(lines[1], "PPP Client =>      Peer-ID length = 4 (0x4)");
    EXPECT_EQ(lines[2], "PPP Client =>      Peer-ID = 'user'");
    EXPECT_EQ(lines[3], "PPP Client =>      Password = '********'");
    EXPECT_EQ(all.find("secret"), std::string::npos);
    // The password has seven characters, so a mask of seven stars would give its length away. The
    // first run of seven stars and a quote must start one place into the eight-star mask, which
    // means it is merely the tail of that mask.
    EXPECT_EQ(all.find("*******'"), all.find("********'") + 1);
}

TEST(PppTrace, ChapHidesTheResponseValueAndCleansTheName) {
    mivtest::DebugKey key(true);
    TestDriver driver;
    // Length 24 is 4 header bytes, the size byte, 16 value bytes and a 3-byte name. The name ends
    // in a carriage return and a line feed, shown as two dots, so that a peer's name cannot break
    // up a log line.
    auto response = Received(driver, PPP_PROTOCOL_CHAP,
                             Hex("02 07 00 18 10 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 61 0d 0a"));
    const std::string r = Joined(TraceLines(response.get()));
    EXPECT_NE(r.find("CHAP Response  (id = 7, length = 24)"), std::string::npos) << r;
    EXPECT_NE(r.find("     Value-Size = 16 (0x10)"), std::string::npos);
    EXPECT_NE(r.find("     Value = '********'"), std::string::npos);
    EXPECT_NE(r.find("     Name = 'a..'"), std::string::npos) << r;

    // A challenge travels in the open and is shown in hex, unlike the response value. The name has
    // no size field of its own: 10 - 4 - 1 - 2 leaves 3 bytes.
    auto challenge = Received(driver, PPP_PROTOCOL_CHAP, Hex("01 08 00 0a 02 ab cd 62 72 61"));
    const std::string c = Joined(TraceLines(challenge.get()));
    EXPECT_NE(c.find("     Value = 'ab cd'"), std::string::npos) << c;
    EXPECT_NE(c.find("     Name-Size = 3 (0x3)"), std::string::npos);
    EXPECT_NE(c.find("     Name = 'bra'"), std::string::npos);

    auto failure = Received(driver, PPP_PROTOCOL_CHAP, Hex("04 08 00 08 62 61 64 21"));
    const std::string f = Joined(TraceLines(failure.get()));
    EXPECT_NE(f.find("     Message-Size = 4 (0x4)"), std::string::npos) << f;
    EXPECT_NE(f.find("     Message = 'bad!'"), std::string::npos);
}

// The payload is not listed, and changing the role shows that the prefix follows the driver's side
// of the link.
TEST(PppTrace, AnIpFrameIsOneHeadingLine) {
    mivtest::DebugKey key(true);
    TestDriver driver;
    driver.SetClient(false);
    auto frame = Received(driver, PPP_PROTOCOL_IP, Hex("45 00 00 14"));
    frame->SetSequenceNumber(9);
    const std::vector<std::string> lines = TraceLines(frame.get());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "PPP Server => Receive frame 9 = IP");
}

TEST(PppTrace, AConfigureRequestListsEveryOptionAndMarksTheInvalidOne) {
    mivtest::DebugKey key(true);
    TestDriver driver;
    // Length 29 is the 4-byte header plus options of 4, 6, 5, 6 and 4 bytes. The number in the
    // trace is the option's position and not its type: the magic number has type 5 but is listed
    // as option 4. An MRU of 64 is too low, yet the options after it are still listed.
    auto frame = Received(driver, PPP_PROTOCOL_LCP,
                          Hex("01 02 00 1d 01 04 00 40 02 06 00 00 00 00 03 05 c2 23 05 05 06 2c 52 49 cc 04 04 00 00"));
    const std::vector<std::string> lines = TraceLines(frame.get());
    const std::string all = Joined(lines);
    const char* expected[] = {
        "PPP Client => Receive frame 1 = LCP Configure-Request  (id = 2, length = 29)",
        "PPP Client =>      Option 1 = Maximum-Receive-Unit [INVALID]",
        "PPP Client =>           Length = 4 (0x4)",
        "PPP Client =>           MRU = 64 bytes (0x0040)",
        "PPP Client =>           Reason option is invalid = The option value is too low",
        "PPP Client =>      Option 2 = Async-Control-Char-Map",
        "PPP Client =>           Length = 6 (0x6)",
        "PPP Client =>           ACCM = 0x00000000",
        "PPP Client =>      Option 3 = Authentication-Protocol",
        "PPP Client =>           Length = 5 (0x5)",
        "PPP Client =>           Authentication Protocol = CHAP",
        "PPP Client =>           Data = '05'",
        "PPP Client =>      Option 4 = Magic-Number",
        "PPP Client =>           Length = 6 (0x6)",
        "PPP Client =>           Magic Number = 0x2C5249CC",
        "PPP Client =>      Option 5 = Quality-Protocol [INVALID]",
        "PPP Client =>           Length = 4 (0x4)",
        "PPP Client =>           Option is unknown or unsupported",
        "PPP Client =>           Reason option is invalid = Peer has been forbidden to negotiate this option",
    };
    // Comparing the counts first keeps the loop from reading past the expected array and catches
    // extra lines.
    ASSERT_EQ(lines.size(), sizeof expected / sizeof expected[0]) << all;
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], expected[i]);
}

TEST(PppTrace, IpcpAddressesAreDotted) {
    mivtest::DebugKey key(true);
    TestDriver driver;
    auto frame = Received(driver, PPP_PROTOCOL_IPCP, Hex("03 01 00 10 03 06 0a 00 00 02 81 06 0a 00 00 35"));
    const std::string all = Joined(TraceLines(frame.get()));
    EXPECT_NE(all.find("IPCP Configure-Nak  (id = 1, length = 16)"), std::string::npos) << all;
    EXPECT_NE(all.find("          IP Address = 10.0.0.2 (0x0A000002)"), std::string::npos) << all;
    EXPECT_NE(all.find("          Primary DNS = 10.0.0.53 (0x0A000035)"), std::string::npos) << all;
}

TEST(PppTrace, LcpCodesShowTheirFields) {
    mivtest::DebugKey key(true);
    TestDriver driver;
    struct {
        const char* packet;
        // Holds the lines after the heading, without their common prefix. An empty list, as for
        // the Terminate-Request without data, means that the heading stands alone.
        std::vector<std::string> body;
    } cases[] = {
        {"09 01 00 0a 01 02 03 04 61 62", {"     Magic number = 0x01020304", "     Data = 2 bytes"}},
        {"08 01 00 08 80 57 00 00", {"     Rejected protocol = 0x8057", "     Rejected info = 2 bytes"}},
        {"07 01 00 08 0e 01 00 04", {"     Rejected packet = 4 bytes"}},
        {"0c 01 00 0b 01 02 03 04 68 0a 69", {"     Magic number = 0x01020304", "     Message = h.i"}},
        {"05 01 00 04", {}},
    };
    for (const auto& c : cases) {
        auto frame = Received(driver, PPP_PROTOCOL_LCP, Hex(c.packet));
        std::vector<std::string> lines = TraceLines(frame.get());
        // The extra one is the heading, which is also why line i of the body is compared with line
        // i + 1 of the trace.
        ASSERT_EQ(lines.size(), c.body.size() + 1) << Joined(lines);
        for (std::size_t i = 0; i < c.body.size(); ++i) EXPECT_EQ(lines[i + 1], "PPP Client => " + c.body[i]);
    }
}

TEST(PppTrace, AnUnknownProtocolGivesItsLineAndTheInvalidLine) {
    mivtest::DebugKey key(true);
    TestDriver driver;
    // No heading of the usual kind is written for such a frame; the sequence number in both lines
    // ties them to it.
    auto frame = Received(driver, 0x80FD, Hex("01 01 00 04"));
    frame->SetSequenceNumber(4);
    const std::vector<std::string> lines = TraceLines(frame.get());
    ASSERT_EQ(lines.size(), 2u) << Joined(lines);
    EXPECT_EQ(lines[0], "PPP Client =>      Frame 4 is invalid: unknown protocol (0x80FD)");
    EXPECT_EQ(lines[1],
              "PPP Client => Frame 4 (Protocol UNDEFINED) is invalid because: Frame contained unsupported or unknown protocol");
}

TEST(PppTrace, SentFramesAreTracedAfterTheyGoOut) {
    mivtest::DebugKey key(true);
    TestDriver driver;
    const Bytes terminate = Hex("05 03 00 04");
    driver.TxQ().CreateAndAppendFrame(terminate.data(), 4, PPP_PROTOCOL_LCP, true);
    // Starting the capture after the frame is queued proves that the line comes from transmitting
    // it and not from appending it.
    mivtest::LogCapture capture;
    driver.TxQ().TransmitAllFrames();
    EXPECT_NE(capture.Stdout().find("PPP Client => Send frame 1 = LCP Terminate-Request  (id = 3, length = 4)"),
              std::string::npos);
}

}  // namespace
