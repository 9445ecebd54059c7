// The dial-up's own modem dialogue: reading the modem's replies, and the conversation against a
// scripted Hayes modem and against iaxmodem.
#include "platform/ras/modem_dialogue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/serial/serial_port.h"
#include "tests/support/serial_test_support.h"

namespace {

using namespace std::chrono_literals;
using pf::ras::ModemDialogue;
using pf::ras::ModemReply;
using Clock = std::chrono::steady_clock;

// Each row goes through ClassifyModemLine, which returns the reply and writes the speed through
// its second argument. Case and surrounding blanks do not matter, but a result must be the whole
// line: CONNECTED and OK BUT NOT are None, while CONNECT may be followed by a speed.
TEST(ModemReplies, EachLineToWhatItMeans) {
    struct Case {
        const char* line;
        ModemReply reply;
        std::uint32_t speed;
    };
    // The speed is the first number after CONNECT: 2400/1200 gives 2400 and 115200/V42 gives
    // 115200. A decimal form counts thousands, so 28.8 gives 28800, and a number too large for 32
    // bits stops at 0xFFFFFFFF instead of wrapping round.
    const Case cases[] = {
        {"OK", ModemReply::Ok, 0},
        {"  ok\t", ModemReply::Ok, 0},
        {"CONNECT", ModemReply::Connect, 0},
        {"CONNECT 33600", ModemReply::Connect, 33600},
        {"CONNECT 115200/V42", ModemReply::Connect, 115200},
        {"CONNECT 28.8", ModemReply::Connect, 28800},
        {"CONNECT 2400/1200", ModemReply::Connect, 2400},
        {"connect 9600", ModemReply::Connect, 9600},
        {"CONNECT 99999999999999", ModemReply::Connect, 0xFFFFFFFFu},
        {"CONNECTED", ModemReply::None, 0},
        {"BUSY", ModemReply::Busy, 0},
        {"NO ANSWER", ModemReply::NoAnswer, 0},
        {"NO CARRIER", ModemReply::NoCarrier, 0},
        {"NO DIALTONE", ModemReply::NoDialtone, 0},
        {"NO DIAL TONE", ModemReply::NoDialtone, 0},
        {"VOICE", ModemReply::Voice, 0},
        {"ERROR", ModemReply::Error, 0},
        {"+CME ERROR: 30", ModemReply::Error, 0},
        {"DELAYED", ModemReply::Error, 0},
        {"BLACKLISTED", ModemReply::Error, 0},
        // What comes besides the results.
        {"ATDT5551234", ModemReply::None, 0},
        {"RING", ModemReply::None, 0},
        {"CARRIER 28800", ModemReply::None, 0},
        {"PROTOCOL: LAP-M", ModemReply::None, 0},
        {"OK BUT NOT", ModemReply::None, 0},
        {"", ModemReply::None, 0},
    };
    for (const Case& c : cases) {
        // The odd start value proves that the classifier writes the speed even for None: a row
        // that expects 0 fails if 12345 is left standing.
        std::uint32_t speed = 12345;
        EXPECT_EQ(c.reply, pf::ras::ClassifyModemLine(c.line, &speed)) << c.line;
        EXPECT_EQ(c.speed, speed) << c.line;
    }
}

// Connect is the one reply in the table that means no error. A bare OK to a dial is no connection
// either, so it gives 692 just as ERROR does.
TEST(ModemReplies, FinalRepliesOfADialToDialErrors) {
    const std::pair<ModemReply, std::uint32_t> table[] = {
        {ModemReply::Connect, 0},     {ModemReply::Busy, 676},      {ModemReply::Voice, 677},
        {ModemReply::NoAnswer, 678},  {ModemReply::NoCarrier, 679}, {ModemReply::NoDialtone, 680},
        {ModemReply::Error, 692},     {ModemReply::Ok, 692},
    };
    for (const auto& [reply, error] : table)
        EXPECT_EQ(error, pf::ras::DialErrorOfModemReply(reply)) << pf::ras::ModemReplyName(reply);
}

// A semicolon or a line end would close the dial command early and leave the rest to be read as
// something else, so neither belongs to the alphabet. The length counts too: an empty string and
// 129 characters are refused, 128 are accepted.
TEST(ModemReplies, OnlyTheDialAlphabetIsADialString) {
    for (const char* good : {"5551234", "0,0191011", "*31#0800 123-456", "+49 (30) 1234.5", "W9P123T456", "ABCD!@"})
        EXPECT_TRUE(pf::ras::IsDialString(good)) << good;
    // The length 5 keeps the NUL inside the string; without it the text would end as a harmless
    // 12. The literal is split because \034 would be read as one octal escape.
    const std::string nul("12\0" "34", 5);
    for (const std::string& bad : {std::string(), std::string("123;ATH"), std::string("123\rATZ"), std::string("123\n"),
                                   std::string("0800 EVIL"), std::string("$1"), std::string("12'34"), nul,
                                   std::string(129, '1')})
        EXPECT_FALSE(pf::ras::IsDialString(bad)) << bad;
    EXPECT_TRUE(pf::ras::IsDialString(std::string(128, '1')));
}

// Empty pieces between line ends give no line. The line of 300 x and "tail" comes out as 256 x,
// and the rest up to its line end is dropped. "last" has no line end yet, so it is held back.
TEST(ModemReplies, LinesAreCutAtEitherLineEndWhateverTheChunks) {
    const std::string output = "\r\nCONNECT 33600\r\n\nNO CARRIER\rOK\n" + std::string(300, 'x') + "tail\r\nlast";
    const std::vector<std::string> expected = {"CONNECT 33600", "NO CARRIER", "OK", std::string(256, 'x')};
    // Chunks of one byte part each CR from its LF, and the last size feeds the whole output in one
    // call. The result must be the same.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{64}, output.size()}) {
        pf::ras::ModemLineSplitter splitter;
        std::vector<std::string> lines;
        for (std::size_t at = 0; at < output.size(); at += chunk)
            splitter.Feed(std::string_view(output).substr(at, chunk), [&](std::string_view l) { lines.emplace_back(l); });
        EXPECT_EQ(expected, lines) << "chunks of " << chunk;
    }
}

// The dialogue on the slave end of a pty, with a scripted modem on the master.
std::unique_ptr<pf::serial::Port> OpenPort(const std::string& path) {
    int error = 0;
    auto port = pf::serial::Port::Open(path, &error);
    if (port) port->Apply(115200, true, &error);
    if (port) port->SetDtr(true, &error);  // as the dial-up does before it talks to the modem
    return port;
}

// The members are built in the order they are declared, and each needs those above it: the modem
// serves the pty, the port opens the pty's slave path, and the dialogue uses the port and stop.
// Moving one of them up would hand an unbuilt member to another.
struct Line {
    explicit Line(mivtest::FakeHayesModem::Script script) : modem(pty, std::move(script)) {}
    bool Ok() const { return port != nullptr; }
    mivtest::PtyPair pty;
    mivtest::FakeHayesModem modem;
    std::unique_ptr<pf::serial::Port> port = OpenPort(pty.SlavePath());
    std::atomic<bool> stop{false};
    // The callback reads stop through this while Dial waits, and a test sets it from another
    // thread, hence the atomic.
    ModemDialogue dialogue{*port, [this] { return stop.load(); }};
};

// The lines are what the modem says after a dial command, and connect decides whether it then goes
// into data mode. Dialing({}) leaves the dial without a reply.
mivtest::FakeHayesModem::Script Dialing(std::vector<std::string> lines, bool connect = false) {
    mivtest::FakeHayesModem::Script script;
    script.dial.lines = std::move(lines);
    script.dial.connect = connect;
    return script;
}

TEST(ModemDialogueTest, ResetsThenDialsAndReadsTheSpeed) {
    // CONNECT names no speed here, so Dial has to remember the number from the CARRIER line, which
    // the classifier itself reports as None.
    Line line(Dialing({"CARRIER 26400", "PROTOCOL: LAP-M", "CONNECT"}, true));
    ASSERT_TRUE(line.Ok());
    const auto reset = line.dialogue.Reset(2000);
    EXPECT_EQ(ModemDialogue::Outcome::Reply, reset.outcome);
    EXPECT_EQ(ModemReply::Ok, reset.reply);
    const auto call = line.dialogue.Dial("0191011", true, 5000);
    EXPECT_EQ(ModemDialogue::Outcome::Reply, call.outcome);
    EXPECT_EQ(ModemReply::Connect, call.reply);
    EXPECT_EQ(26400u, call.speed) << "the carrier's speed when CONNECT names none";
    // ATE0V1 turns the echo off and asks for results in words, which is the form the classifier
    // reads. The true passed to Dial chooses tone dialling, ATDT.
    const std::vector<std::string> sent = {"AT", "ATE0V1", "ATDT0191011"};
    EXPECT_EQ(sent, line.modem.Commands());
    EXPECT_TRUE(line.modem.InDataMode());
}

// RING comes first in each case and must be passed over: Dial reads on until a final reply
// arrives.
TEST(ModemDialogueTest, EveryFinalReplyEndsTheDial) {
    const std::pair<const char*, ModemReply> cases[] = {
        {"BUSY", ModemReply::Busy},           {"NO ANSWER", ModemReply::NoAnswer},
        {"NO CARRIER", ModemReply::NoCarrier}, {"NO DIALTONE", ModemReply::NoDialtone},
        {"VOICE", ModemReply::Voice},         {"ERROR", ModemReply::Error},
    };
    for (const auto& [text, reply] : cases) {
        Line line(Dialing({"RING", text}));
        ASSERT_TRUE(line.Ok());
        const auto call = line.dialogue.Dial("5551234", false, 5000);
        EXPECT_EQ(ModemDialogue::Outcome::Reply, call.outcome) << text;
        EXPECT_EQ(reply, call.reply) << text;
        // The false passed to Dial chooses pulse dialling, ATDP. The single command also shows
        // that Dial does no reset of its own.
        EXPECT_EQ(std::vector<std::string>{"ATDP5551234"}, line.modem.Commands()) << text;
    }
}

// The number is checked before a byte is written, and a refusal comes back as an Error reply, as
// if the modem had said it.
TEST(ModemDialogueTest, ANumberOutsideTheDialAlphabetNeverReachesTheModem) {
    Line line(Dialing({"CONNECT"}, true));
    ASSERT_TRUE(line.Ok());
    for (const char* number : {"123;H", "123\rATZ", "123\nATH"}) {
        const auto call = line.dialogue.Dial(number, true, 1000);
        EXPECT_EQ(ModemReply::Error, call.reply) << number;
    }
    EXPECT_TRUE(line.modem.Commands().empty());
    EXPECT_TRUE(line.modem.Received().empty());
}

// More commands are swallowed than Reset sends, so no reply comes at all. Reset repeats AT once
// and gives up without going on to ATE0V1.
TEST(ModemDialogueTest, ASilentModemIsAskedTwiceThenTimesOut) {
    mivtest::FakeHayesModem::Script script;
    script.silentCommands = 100;
    Line line(std::move(script));
    ASSERT_TRUE(line.Ok());
    const auto reset = line.dialogue.Reset(300);
    EXPECT_EQ(ModemDialogue::Outcome::TimedOut, reset.outcome);
    EXPECT_EQ((std::vector<std::string>{"AT", "AT"}), line.modem.Commands());
}

TEST(ModemDialogueTest, AStopEndsADialThatWaitsAndTheHangUpDropsDtr) {
    Line line(Dialing({}));  // the far end never answers
    ASSERT_TRUE(line.Ok());
    std::thread stopper([&] {
        // Waiting for the command makes sure that the stop meets a Dial that already waits for its
        // reply, not one that has yet to begin.
        line.modem.WaitForCommand("ATDT5551234", 5s);
        line.stop = true;
    });
    const auto started = Clock::now();
    // The limit of 60 s is far above the 5 s allowed below, so an early return can only be the
    // work of stop.
    const auto call = line.dialogue.Dial("5551234", true, 60000);
    stopper.join();
    EXPECT_EQ(ModemDialogue::Outcome::Stopped, call.outcome);
    EXPECT_LT(Clock::now() - started, 5s);
    const auto hangUp = Clock::now();
    line.dialogue.HangUp(false);
    EXPECT_LT(Clock::now() - hangUp, 1s) << "the modem confirmed the DTR drop";
    EXPECT_EQ(1, line.modem.DtrDrops());
    EXPECT_EQ(1, line.pty.Dtr()) << "DTR is up again after the hang-up";
}

TEST(ModemDialogueTest, AModemThatIgnoresDtrIsHungUpWithTheEscapeSequence) {
    auto script = Dialing({"CONNECT 14400"}, true);
    // With DTR ignored, HangUp has to fall back on the escape sequence and ATH. A modem in data
    // mode would pass a plain ATH on as data, so the escape must come first; its pauses are part
    // of why 8 s are allowed.
    script.hangUpOnDtr = false;
    Line line(std::move(script));
    ASSERT_TRUE(line.Ok());
    ASSERT_EQ(ModemReply::Connect, line.dialogue.Dial("5551234", true, 5000).reply);
    const auto started = Clock::now();
    line.dialogue.HangUp(true);
    EXPECT_LT(Clock::now() - started, 8s);
    EXPECT_TRUE(line.modem.WaitForCommand("ATH", 1s));
    EXPECT_FALSE(line.modem.InDataMode());
}

TEST(ModemDialogueTest, AGonePortFailsTheStep) {
    Line line(Dialing({}));
    ASSERT_TRUE(line.Ok());
    std::thread unplug([&] {
        // The master is closed only after the dial command has come through, so the port vanishes
        // while Dial waits for the reply. That must be told apart from a timeout.
        line.modem.WaitForCommand("ATDT1", 5s);
        line.pty.CloseMaster();
    });
    const auto call = line.dialogue.Dial("1", true, 10000);
    unplug.join();
    EXPECT_EQ(ModemDialogue::Outcome::PortFailed, call.outcome);
}

TEST(ModemDialogueTest, IaxmodemAnswersTheReset) {
    mivtest::IaxModem iax;
    if (!iax.Ok()) GTEST_SKIP() << iax.Error();
    int error = 0;
    auto port = pf::serial::Port::Open(iax.Device(), &error);
    ASSERT_TRUE(port) << error;
    ASSERT_EQ(pf::serial::Status::Ok, port->Apply(115200, true, &error));
    ModemDialogue dialogue(*port, [] { return false; });
    const auto reset = dialogue.Reset(4000);
    EXPECT_EQ(ModemDialogue::Outcome::Reply, reset.outcome) << iax.Output();
    EXPECT_EQ(ModemReply::Ok, reset.reply) << iax.Output();
    // No telephony behind it: the dial gets no answer; the hang-up ends it.
    const auto call = dialogue.Dial("5551234", true, 1500);
    EXPECT_NE(ModemReply::Connect, call.reply);
    dialogue.HangUp(false);
    // An OK to a plain AT shows that the hang-up left the modem in command state and listening.
    // Command takes its text with the closing CR.
    EXPECT_EQ(ModemReply::Ok, dialogue.Command("AT\r", 4000).reply) << iax.Output();
}

}  // namespace
