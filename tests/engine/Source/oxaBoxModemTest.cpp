// The AT-command modem box over the serial port box, against a scripted Hayes modem on the far
// end of a pseudo-terminal.
#include "oxaBoxModem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>

#include "oxaBoxSerialWin32.h"
#include "oxaConduit.h"
#include "oxaCore.h"
#include "oxaSerialTestBoxes.h"
#include "platform/serial/serial_port.h"
#include "tests/support/serial_test_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Script = mivtest::FakeHayesModem::Script;

constexpr char kNumber[] = "5551234";

// Serial box, modem box and a taker on top, over a pty with the scripted modem on its far end.
struct Rig {
    // Without a modem nothing reads the far end, so a test can read from the pty itself and see
    // whatever was written. The reports are attached before the first box is added, and the boxes
    // go in bottom first: serial port, modem, taker.
    explicit Rig(Script script, bool withModem = true) {
        if (withModem) modem = std::make_unique<mivtest::FakeHayesModem>(pty, std::move(script));
        core = OXACore::Create();
        conduit = new OXAConduit(core, "M");
        reports.Attach(conduit);
        serial = new OXABoxSerial(conduit);
        box = new OXABoxModem(conduit);
        taker = new oxaserialtest::Taker(conduit);
        serial->SetProperty(OXAProperty_SerialPort, pty.SlavePath().c_str());
        box->SetProperty(OXAProperty_ModemPhoneNumber, kNumber);
        // Far below the defaults of 4 s and 90 s, so that tests of silence end soon. The dial
        // still gets 10 s, more than the 5 s of silence that may follow a CARRIER line.
        box->SetProperty(OXAProperty_ModemTimeoutCommand, static_cast<OxaInt>(1));
        box->SetProperty(OXAProperty_ModemTimeoutDial, static_cast<OxaInt>(10));
        box->Close();  // a first log line: what the log keeps open is open before anything is counted
    }
    // Closing comes first because a hang-up may need the modem's reaction; taking the modem away
    // earlier would turn it into a wait for time-outs. The modem pointer is null in the tests that
    // run without one.
    ~Rig() {
        conduit->Close();
        delete conduit;
        OXACore::Release(core);
        modem.reset();
    }
    // The reported speed, or -1 when it cannot be read (the box is not open).
    std::int64_t Speed() {
        OxaInt speed = 0;
        // The wider signed type keeps -1 apart from a speed of 0xFFFFFFFF, which ParseConnectSpeed
        // gives for a number that is too large.
        return box->GetProperty(OXAProperty_ModemReportedSpeed, &speed) == OXAResult_NoError
                   ? static_cast<std::int64_t>(speed)
                   : -1;
    }
    // Waits until the serial box has read the carrier line twice more.
    void WaitForCarrierReads() {
        // The serial box polls the line, so a carrier that rises and falls between two reads would
        // never be noticed. Callers wait here before they drop it. After 5 s the wait ends without
        // a failure of its own; the caller's next check then has to tell.
        const int start = pf::serial::simulated::CarrierReads(pty.SlavePath());
        const auto deadline = Clock::now() + 5s;
        while (pf::serial::simulated::CarrierReads(pty.SlavePath()) < start + 2 && Clock::now() < deadline)
            std::this_thread::sleep_for(2ms);
    }

    mivtest::PtyPair pty;
    std::unique_ptr<mivtest::FakeHayesModem> modem;
    OXACore* core = nullptr;
    OXAConduit* conduit = nullptr;
    oxaserialtest::Reports reports;
    OXABoxSerial* serial = nullptr;
    OXABoxModem* box = nullptr;
    oxaserialtest::Taker* taker = nullptr;
};

// The lines are what the modem says after the dial command; an empty list means silence. With
// connect set it also goes into data mode, which tests need when they pass data or hang up a live
// call.
Script Dialing(std::vector<std::string> lines, bool connect = false) {
    Script script;
    script.dial.lines = std::move(lines);
    script.dial.connect = connect;
    return script;
}

TEST(ModemBox, TheCoreCreatesItByType) {
    OXACore* core = OXACore::Create();
    OXABox* made = nullptr;
    ASSERT_EQ(OXAResult_NoError, core->GetRegistrar()->Create(OXABoxType_Modem, &made));
    ASSERT_NE(nullptr, made);
    EXPECT_EQ(OXABoxType_Modem, made->GetType());
    // The ATI properties are numbers when read as an integer, flags that say whether the command
    // is to be sent; the same id read as a string gives the reply text.
    const std::pair<std::uint32_t, OxaInt> defaults[] = {
        {OXAProperty_ModemHangupOnClose, 1}, {OXAProperty_ModemTimeoutCommand, 4}, {OXAProperty_ModemTimeoutDial, 90},
        {OXAProperty_ModemTouchTone, 1},     {OXAProperty_ModemBlindDial, 0},      {OXAProperty_ModemResetOnOpen, 1},
        {OXAProperty_ModemIsdnDial, 0},      {OXAProperty_ModemATI3, 0},
    };
    for (const auto& [id, value] : defaults) {
        OxaInt read = 77;
        EXPECT_EQ(OXAResult_NoError, made->GetProperty(id, &read)) << std::hex << id;
        EXPECT_EQ(value, read) << std::hex << id;
    }
    OxaInt speed = 0;
    // Four refusals are told apart here: the speed is known but not readable until the box is
    // open, it can never be set, the password is not answered at all, and the diagnostics need an
    // open box.
    EXPECT_EQ(OXAResult_PropertyNotGettable, made->GetProperty(OXAProperty_ModemReportedSpeed, &speed));
    EXPECT_EQ(OXAResult_PropertyNotSettable, made->SetProperty(OXAProperty_ModemReportedSpeed, static_cast<OxaInt>(1)));
    char text[OXAPropertyStringSize];
    EXPECT_EQ(OXAResult_UnknownProperty, made->GetProperty(OXAProperty_ModemLoginPassword, text));
    EXPECT_EQ(OXAResult_ObjectNotOpen, made->GetProperty(OXAProperty_ModemDiagnostics, text));
    void* data = nullptr;
    std::uint32_t length = 0;
    EXPECT_EQ(OXAResult_Unimplemented, made->Read(data, length));
    EXPECT_EQ(OXAResult_Unimplemented, made->ReadPtr(data, length));
    // A write without a connection reports success although nothing is sent, so callers cannot
    // take the result as proof of delivery.
    EXPECT_EQ(OXAResult_NoError, made->Write("x", 1)) << "not connected: dropped";
    delete made;
    OXACore::Release(core);
}

TEST(ModemBox, EveryDialOutcomeToItsResult) {
    struct Case {
        std::vector<std::string> lines;
        OXAResult result;
        std::int64_t speed;  // -1: not open
    };
    // Of two speeds the first counts, so "2400/1200" gives 2400, and a fraction is read as
    // thousands, so "28.8" gives 28800. Both spellings of the missing dial tone lead to one
    // result, and the empty list stands for a modem that says nothing until the dial time-out.
    const Case cases[] = {
        {{"CONNECT 115200/V42"}, OXAResult_NoError, 115200},
        {{"CONNECT 28.8"}, OXAResult_NoError, 28800},
        {{"CONNECT 2400/1200"}, OXAResult_NoError, 2400},
        {{"CONNECT"}, OXAResult_NoError, 57600},  // the port's speed
        {{"BUSY"}, OXAResult_ModemBusy, -1},
        {{"NO CARRIER"}, OXAResult_ModemNoCarrier, -1},
        {{"NO DIALTONE"}, OXAResult_ModemNoDialTone, -1},
        {{"NO DIAL TONE"}, OXAResult_ModemNoDialTone, -1},
        {{"NO ANSWER"}, OXAResult_ModemNoAnswer, -1},
        {{"VOICE"}, OXAResult_ModemVoice, -1},
        {{"ERROR"}, OXAResult_ModemDialError, -1},
        {{}, OXAResult_ModemDialTimeout, -1},
    };
    for (const Case& c : cases) {
        const std::string name = c.lines.empty() ? "(silence)" : c.lines[0];
        // The modem goes into data mode just for the outcomes that should succeed; after the
        // others it stays in command state.
        Rig rig(Dialing(c.lines, c.result == OXAResult_NoError));
        rig.box->SetProperty(OXAProperty_ModemTimeoutDial, static_cast<OxaInt>(1));
        EXPECT_EQ(c.result, rig.conduit->OpenSync()) << name;
        EXPECT_EQ(c.speed, rig.Speed()) << name;
        const auto commands = rig.modem->Commands();
        // Stops the test before the indexing below could run past the end. More than three
        // commands are allowed, because what a hang-up may send after the dial is not checked
        // here.
        ASSERT_GE(commands.size(), 3u) << name;
        EXPECT_EQ("AT", commands[0]);
        EXPECT_EQ("AT&F", commands[1]);
        EXPECT_EQ(std::string("ATDT") + kNumber, commands[2]);
        if (c.result == OXAResult_NoError) {
            // The whole sequence is compared, so a step reported twice or out of order fails. In
            // particular the port is opened once: a modem that answers the first AT is not
            // bounced.
            const std::vector<OxaInt> expected = {OXAProgress_SerialPortOpen, OXAProgress_ModemInitializing,
                                                  OXAProgress_ModemDialing, OXAProgress_ModemWaitingToConnect,
                                                  OXAProgress_ModemConnected};
            EXPECT_EQ(expected, rig.reports.Progress()) << name;
        } else {
            EXPECT_EQ(OXAObjectState_Closed, rig.box->GetState()) << name;
            EXPECT_GE(rig.modem->DtrDrops(), 1) << name << ": a failed dial hangs up";
        }
    }
}

TEST(ModemBox, CarrierFollowedBySilenceSucceedsAfterFiveSeconds) {
    // The modem announces a carrier and then never sends CONNECT. The speed is taken from the
    // CARRIER line, and 5 s of silence after it count as a connection, well before the dial
    // time-out of 10 s.
    Rig rig(Dialing({"CARRIER 28800"}));
    const auto start = Clock::now();
    EXPECT_EQ(OXAResult_NoError, rig.conduit->OpenSync());
    EXPECT_GE(Clock::now() - start, 5s);
    EXPECT_EQ(28800, rig.Speed());
}

TEST(ModemBox, DialCommandParts) {
    struct Case {
        std::uint32_t blind, tone, isdn;
        std::string command;
    };
    // The command is built in the order AT, X3 for blind dialling, D, then T or P, then the
    // number. ISDN dialling leaves out the tone letter even though tone is set, as the last row
    // shows.
    const Case cases[] = {
        {0, 1, 0, std::string("ATDT") + kNumber},
        {0, 0, 0, std::string("ATDP") + kNumber},
        {1, 1, 0, std::string("ATX3DT") + kNumber},
        {0, 1, 1, std::string("ATD") + kNumber},
    };
    for (const Case& c : cases) {
        Rig rig(Dialing({"CONNECT 9600"}, true));
        rig.box->SetProperty(OXAProperty_ModemBlindDial, static_cast<OxaInt>(c.blind));
        rig.box->SetProperty(OXAProperty_ModemTouchTone, static_cast<OxaInt>(c.tone));
        rig.box->SetProperty(OXAProperty_ModemIsdnDial, static_cast<OxaInt>(c.isdn));
        EXPECT_EQ(OXAResult_NoError, rig.conduit->OpenSync()) << c.command;
        EXPECT_TRUE(rig.modem->WaitForCommand(c.command, 1s)) << c.command;
    }
}

TEST(ModemBox, SetupStringsReplaceTheFactoryReset) {
    {
        Rig rig(Dialing({"CONNECT 9600"}, true));
        // The string carries its own carriage return. It takes the place of AT&F in the sequence,
        // and the modem lists it without the return.
        rig.box->SetProperty(OXAProperty_ModemSetupString1, "ATE1V1\r");
        EXPECT_EQ(OXAResult_NoError, rig.conduit->OpenSync());
        const std::vector<std::string> expected = {"AT", "ATE1V1", std::string("ATDT") + kNumber};
        EXPECT_EQ(expected, rig.modem->Commands());
    }
    struct Case {
        const char* one;
        const char* two;
        Script script;
        OXAResult result;
    };
    // Script keys are the commands without their AT. Each script would answer the dial with
    // CONNECT, so a setup failure that was overlooked would end in success and not in the expected
    // error. ERROR and silence have results of their own, and so do the first string, the second
    // string and the factory reset.
    Script error1 = Dialing({"CONNECT"});
    error1.replies["S7=60"] = {"ERROR"};
    Script silent1 = Dialing({"CONNECT"});
    silent1.ignore = {"S7=60"};
    Script error2 = Dialing({"CONNECT"});
    error2.replies["L0"] = {"ERROR"};
    Script silent2 = Dialing({"CONNECT"});
    silent2.ignore = {"L0"};
    Script silentReset = Dialing({"CONNECT"});
    silentReset.ignore = {"&F"};
    const Case cases[] = {
        {"ATS7=60\r", "", error1, OXAResult_ModemSetup1Error},
        {"ATS7=60\r", "", silent1, OXAResult_ModemSetup1Timeout},
        {"ATS7=60\r", "ATL0\r", error2, OXAResult_ModemSetup2Error},
        {"", "ATL0\r", silent2, OXAResult_ModemSetup2Timeout},
        {"", "", silentReset, OXAResult_ModemSetupTimeout},
    };
    for (const Case& c : cases) {
        Rig rig(c.script);
        rig.box->SetProperty(OXAProperty_ModemSetupString1, c.one);
        rig.box->SetProperty(OXAProperty_ModemSetupString2, c.two);
        EXPECT_EQ(c.result, rig.conduit->OpenSync()) << c.one << "|" << c.two;
        // A search that may only start at position 0 returns 0 exactly when the line begins with
        // ATD, so an ATD further inside a line would not count.
        for (const std::string& command : rig.modem->Commands())
            EXPECT_NE(0u, command.rfind("ATD", 0)) << "no dial after a failed setup";
    }
}

TEST(ModemBox, ASilentModemIsBouncedHungUpAndTimedOut) {
    Script script;
    // More than an Open will ever send, so the modem stays silent throughout. AT goes unanswered,
    // the hang-up sequence ends in ATH, AT is tried once more, and the second silence ends the
    // Open.
    script.silentCommands = 1000;
    Rig rig(script);
    EXPECT_EQ(OXAResult_ModemSetupResetTimeout, rig.conduit->OpenSync());
    EXPECT_EQ(2, rig.reports.Count(OXAResult_ProgressIndication, OXAProgress_SerialPortOpen)) << "the port was bounced";
    EXPECT_EQ(std::vector<std::string>({"AT", "ATH", "AT"}), rig.modem->WaitForCommands(3, 5s));
    const std::string received = rig.modem->Received();
    const auto escape = received.find("+++");
    ASSERT_NE(std::string::npos, escape) << "the hang-up sequence follows a DTR drop nobody answered";
    // The search starts at the escape, so an ATH sent before it would not satisfy the check.
    EXPECT_NE(std::string::npos, received.find("ATH\r", escape));
}

TEST(ModemBox, AModemThatAnswersOnceBouncedGoesOn) {
    Script script = Dialing({"CONNECT 33.6"}, true);
    // Just the first command is lost, so the retry after the bounce succeeds and the Open carries
    // on to the dial, where "33.6" is read as 33600.
    script.silentCommands = 1;
    Rig rig(script);
    EXPECT_EQ(OXAResult_NoError, rig.conduit->OpenSync());
    EXPECT_EQ(33600, rig.Speed());
}

TEST(ModemBox, AKeyPromptIsAnsweredOnce) {
    Script script = Dialing({"CONNECT 9600"}, true);
    script.keyPrompts["&F"] = "Press any key to continue";
    Rig rig(script);
    EXPECT_EQ(OXAResult_NoError, rig.conduit->OpenSync());
    const std::string received = rig.modem->Received();
    std::size_t answers = 0;
    // The answer to a prompt is a carriage return followed by a zero byte. The explicit length of
    // 2 is needed: built from the literal alone, the string would stop at the zero and match the
    // end of every command.
    for (std::size_t at = received.find(std::string("\r\0", 2)); at != std::string::npos;
         at = received.find(std::string("\r\0", 2), at + 1))
        ++answers;
    EXPECT_EQ(1u, answers);
}

TEST(ModemBox, AReplyThatKeepsGrowingIsNotTimedOut) {
    Script script = Dialing({"CONNECT 9600"}, true);
    // Six dots in 1.8 s come about 0.3 s apart, each well within the 1 s. The command time-out
    // therefore has to start afresh whenever the reply grows; a limit on the whole reply would end
    // this Open with a setup time-out.
    script.trickle["&F"] = 6;  // 1.8 s of dots, with a command time-out of 1 s
    Rig rig(script);
    EXPECT_EQ(OXAResult_NoError, rig.conduit->OpenSync());
}

TEST(ModemBox, IdentificationTextsAreCollapsedAndBounded) {
    Script script = Dialing({"CONNECT 9600"}, true);
    // The double space and the tab each become one space, and so do the line ends. The text
    // therefore runs from the echoed command to the final OK with a space after each part, as
    // compared below.
    script.replies["I3"] = {"Fake  Modem\tv1.0"};
    script.replies["I5"] = {"ERROR"};
    script.replies["I7"] = {std::string(400, 'w')};
    Rig rig(script);
    // Setting the integer to 1 asks for the command to be sent during Open. The chosen ones go out
    // in rising order between the reset and the dial, and the ERROR for ATI5 does not stop the
    // Open.
    for (const std::uint32_t id : {OXAProperty_ModemATI3, OXAProperty_ModemATI5, OXAProperty_ModemATI7})
        rig.box->SetProperty(id, static_cast<OxaInt>(1));
    EXPECT_EQ(OXAResult_NoError, rig.conduit->OpenSync());
    const std::vector<std::string> expected = {"AT", "AT&F", "ATI3", "ATI5", "ATI7", std::string("ATDT") + kNumber};
    EXPECT_EQ(expected, rig.modem->Commands());
    char text[OXAPropertyStringSize];
    ASSERT_EQ(OXAResult_NoError, rig.box->GetProperty(OXAProperty_ModemATI3, text));
    EXPECT_STREQ("ATI3 Fake Modem v1.0 OK ", text);
    ASSERT_EQ(OXAResult_NoError, rig.box->GetProperty(OXAProperty_ModemATI5, text));
    EXPECT_STREQ("", text) << "a failed command leaves the text empty";
    ASSERT_EQ(OXAResult_NoError, rig.box->GetProperty(OXAProperty_ModemATI7, text));
    // The reply of 400 characters is cut to 254 and still terminated, with the echoed command
    // counted in.
    EXPECT_EQ(254u, std::strlen(text));
    ASSERT_EQ(OXAResult_NoError, rig.box->GetProperty(OXAProperty_ModemATI4, text));
    EXPECT_STREQ("", text) << "its flag is 0";
}

TEST(ModemBox, ConnectedDataPassesBothWays) {
    Rig rig(Dialing({"CONNECT 115200"}, true));
    ASSERT_EQ(OXAResult_NoError, rig.conduit->OpenSync());
    ASSERT_TRUE(rig.modem->InDataMode());
    rig.modem->SendData("from the far end");
    // 16 is the length of the text sent. Waiting for the count first lets the comparison below see
    // the whole text even if it arrives in several pieces.
    EXPECT_TRUE(rig.taker->WaitForBytes(16, 5s));
    EXPECT_EQ("from the far end", rig.taker->Bytes());
    // The write enters at the top of the conduit and passes through the modem box, which would
    // drop it if the box did not count itself as connected.
    EXPECT_EQ(OXAResult_NoError, rig.conduit->Write("to the far end", 14));
    EXPECT_TRUE(rig.modem->WaitForData("to the far end", 5s));
}

TEST(ModemBox, CloseHangsUpByDtrOrByTheEscapeSequence) {
    {
        Rig rig(Dialing({"CONNECT 115200"}, true));
        ASSERT_EQ(OXAResult_NoError, rig.conduit->OpenSync());
        EXPECT_EQ(OXAResult_NoError, rig.conduit->Close());
        EXPECT_EQ(1, rig.modem->DtrDrops()) << "the modem hung up on the DTR drop";
        EXPECT_EQ(std::string::npos, rig.modem->Received().find("+++"));
        // Disconnecting is the modem's last word; the serial port below may still see the carrier
        // go, which the DTR drop brought about.
        const auto progress = rig.reports.Progress();
        const auto last = std::find(progress.rbegin(), progress.rend(), OXAProgress_ModemDisconnecting);
        // The search runs backwards to find the latest disconnecting report. It must exist,
        // because the loop below walks from the end of the list to that position.
        ASSERT_NE(progress.rend(), last);
        for (auto later = progress.rbegin(); later != last; ++later)
            EXPECT_EQ(OXAProgress_SerialCDLost, *later);
    }
    {
        Script script = Dialing({"CONNECT 115200"}, true);
        // The DTR drop then has no effect, and the box has to fall back on the escape followed by
        // ATH. Searching from the escape makes sure that they come in that order.
        script.hangUpOnDtr = false;  // a modem that ignores DTR
        Rig rig(script);
        ASSERT_EQ(OXAResult_NoError, rig.conduit->OpenSync());
        EXPECT_EQ(OXAResult_NoError, rig.conduit->Close());
        EXPECT_TRUE(rig.modem->WaitForCommand("ATH", 5s));
        const std::string received = rig.modem->Received();
        const auto escape = received.find("+++");
        ASSERT_NE(std::string::npos, escape);
        EXPECT_NE(std::string::npos, received.find("ATH\r", escape));
    }
    {
        Rig rig(Dialing({"CONNECT 115200"}, true));
        rig.box->SetProperty(OXAProperty_ModemHangupOnClose, static_cast<OxaInt>(0));
        ASSERT_EQ(OXAResult_NoError, rig.conduit->OpenSync());
        // Closes the modem box alone and not the conduit, so that the count shows what this box
        // does and not what happens when the serial port below it goes down.
        rig.box->Close();
        EXPECT_EQ(0, rig.modem->DtrDrops()) << "no hang-up asked for";
    }
}

TEST(ModemBox, CarrierLostWhileConnectedBreaksTheConduit) {
    Rig rig(Dialing({"CONNECT 115200"}, true));
    ASSERT_EQ(OXAResult_NoError, rig.conduit->OpenSync());
    // The serial box must have seen the carrier up before it is dropped, or there would be no fall
    // to report.
    rig.WaitForCarrierReads();
    rig.modem->DropCarrier();
    ASSERT_TRUE(rig.reports.WaitFor(OXAResult_ConduitBroken, OXAResult_ModemLostCarrier, 5s));
    // A lost carrier marks the box as broken but does not close it: both bits stay set until
    // someone calls Close.
    EXPECT_EQ(OXAObjectState_Open | OXAObjectState_Broken, rig.box->GetState());
    EXPECT_TRUE(rig.conduit->GetState() & OXAObjectState_Broken);
    EXPECT_EQ(OXAResult_NoError, rig.conduit->Close());
    EXPECT_EQ(0, rig.modem->DtrDrops()) << "no call is active any more: nothing to hang up";
}

TEST(ModemBox, CarrierLostWhileDiallingEndsTheDial) {
    Rig rig(Dialing({}));
    // Longer than the test should take, so that a time-out of the dial cannot be mistaken for the
    // carrier loss.
    rig.box->SetProperty(OXAProperty_ModemTimeoutDial, static_cast<OxaInt>(30));
    std::atomic<OXAResult> opened{OXAResult_Executing};
    // OpenSync blocks until the dial ends, so it runs on a thread of its own while this one moves
    // the carrier line. The result is atomic because both threads touch it, and it is read after
    // the join.
    std::thread opener([&] { opened = rig.conduit->OpenSync(); });
    ASSERT_TRUE(rig.modem->WaitForCommand(std::string("ATDT") + kNumber, 10s));
    // The line is moved directly on the pty while the modem says nothing, so the dial can end only
    // through the carrier and not through a reply. It has to be seen up before it falls.
    ASSERT_TRUE(rig.pty.SetCarrier(true));
    rig.WaitForCarrierReads();
    ASSERT_TRUE(rig.pty.SetCarrier(false));
    opener.join();
    EXPECT_EQ(OXAResult_ModemNoCarrier, opened.load());
}

TEST(ModemBox, ClosingDuringTheDialReturnsWithin200msAndLeavesNothing) {
    Rig rig(Dialing({}));
    rig.box->SetProperty(OXAProperty_ModemTimeoutDial, static_cast<OxaInt>(90));
    // Counted after the rig is built, so the pty, the modem and the log are already included, and
    // any difference later comes from the Open and the Close.
    const int fds = mivtest::OpenDescriptorCount();
    const int threads = mivtest::ThreadCount();
    rig.conduit->SetProperty(OXAProperty_ConduitIsAsync, static_cast<OxaInt>(1));
    ASSERT_EQ(OXAResult_Executing, rig.conduit->Open());
    ASSERT_TRUE(rig.modem->WaitForCommand(std::string("ATDT") + kNumber, 10s));
    const auto start = Clock::now();
    EXPECT_EQ(OXAResult_NoError, rig.conduit->Close());
    const auto took = Clock::now() - start;
    EXPECT_LT(took, 200ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(OXAObjectState_Closed, rig.box->GetState());
    EXPECT_EQ(OXAObjectState_Closed, rig.serial->GetState());
    EXPECT_EQ(fds, mivtest::OpenDescriptorCount());
    // The descriptors must match at once, but an ended thread may take a moment to leave the
    // count, hence the wait of up to 5 s.
    EXPECT_LE(mivtest::WaitForThreadCount(threads, 5s), threads);
    EXPECT_GE(rig.modem->DtrDrops(), 1) << "the dial was ended";
}

TEST(ModemBox, NumbersOutsideTheDialAlphabetAreRefusedBeforeAnythingIsWritten) {
    // Each number has a character that may not reach the modem. In the first, the carriage return
    // would end the dial command and let AT&W run as a second one.
    for (const char* number : {"123\rAT&W", "555;", "12x4", "ATZ", "1\n2"}) {
        Rig rig(Script{}, false);
        rig.box->SetProperty(OXAProperty_ModemPhoneNumber, number);
        EXPECT_EQ(OXAResult_InvalidConfiguration, rig.conduit->OpenSync()) << number;
        // With no scripted modem to take the bytes, this read would see even the first AT. The
        // number is therefore checked before the modem is spoken to at all.
        EXPECT_EQ("", rig.pty.Read(50ms)) << number << ": nothing went to the modem";
    }
    Rig rig(Script{}, false);
    rig.box->SetProperty(OXAProperty_ModemPhoneNumber, "");
    // Opens the modem box itself and not the conduit, so the refusal and the closed state are the
    // box's own.
    EXPECT_EQ(OXAResult_InvalidConfiguration, rig.box->Open());
    EXPECT_EQ(OXAObjectState_Closed, rig.box->GetState());
    EXPECT_EQ("", rig.pty.Read(50ms));
}

TEST(ModemBox, DiagnosticsAreReadFromAnOpenModem) {
    Script script = Dialing({"CONNECT 115200"}, true);
    // The items with an equals sign are kept. The opening word, the angle brackets and the quotes
    // are dropped, so 61="x" comes out as 61=x.
    script.replies["#UD"] = {"DIAG <2A4D3263 0=11 1=04 5=20 60=3 61=\"x\">"};
    Rig rig(script);
    ASSERT_EQ(OXAResult_NoError, rig.conduit->OpenSync());
    char text[OXAPropertyStringSize];
    // The query is sent when the property is read and not during Open, whose command lists in the
    // tests above contain no AT#UD. That is why the box has to be open.
    ASSERT_EQ(OXAResult_NoError, rig.box->GetProperty(OXAProperty_ModemDiagnostics, text));
    EXPECT_STREQ("0=11 1=04 5=20 60=3 61=x", text);
    EXPECT_TRUE(rig.modem->WaitForCommand("AT#UD", 1s));
}

TEST(ModemBox, ParseConnectSpeed) {
    // Reading starts at the first digit and stops at the first character that does not belong to
    // the number: "56000V.90" ends at the V. A decimal point means thousands, so "28.8" is 28
    // times 1000 plus 800, and "7." is 7000. Too large a number stays at 0xFFFFFFFF, and no number
    // gives 0, in which case the box reports the port's speed.
    const std::pair<const char*, std::uint32_t> cases[] = {
        {" 115200/V42", 115200}, {" 28.8", 28800},     {" 2400/1200", 2400}, {"", 0},
        {" 9600\r\n", 9600},     {": 14400 ", 14400},  {" 33.6 LAPM", 33600}, {" 99999999999", 0xFFFFFFFFu},
        {" 56000V.90", 56000},   {" 7.", 7000},
    };
    for (const auto& [text, speed] : cases) EXPECT_EQ(speed, OXABoxModem::ParseConnectSpeed(text)) << text;
}

TEST(ModemBox, ParseDiagnosticsStaysWithinItsBuffer) {
    struct Case {
        std::string reply;
        std::string output;
    };
    // A space before the equals sign is skipped, but a space after it ends the value, so "a = b"
    // yields "a=". An item with a value of 150 characters is left out whole, not cut, and parsing
    // goes on with the next one.
    const Case cases[] = {
        {"DIAG <2A4D3263 0=11 1=04 2=1F>", "0=11 1=04 2=1F"},
        {"a=\"b\" c=d", "a=b c=d"},
        {"ab =1", "ab=1"},
        {"a = b", "a="},
        {"=x", "=x"},
        {"no items", ""},
        {"key=" + std::string(150, 'v') + " k=1", "k=1"},
    };
    for (const Case& c : cases) {
        // The parser takes a writable pointer, so it gets a copy and the text in the table stays
        // intact for the failure message.
        std::string reply = c.reply;
        char out[256];
        OXABoxModem::ParseDiagnostics(reply.data(), out, sizeof out);
        EXPECT_EQ(c.output, out) << c.reply;
    }
    // Short items numbered 60 are always appended: never beyond the caller's 256 bytes.
    std::string many;
    // 200 items of 5 characters make 1000, about four times what the buffer can hold.
    for (int i = 0; i < 200; ++i) many += " 60=1";
    // The 16 extra bytes are a guard zone. The parser is told of 256 bytes only, so if one of the
    // others no longer holds the fill value, it wrote past its limit.
    char out[256 + 16];
    std::memset(out, 0x5A, sizeof out);
    OXABoxModem::ParseDiagnostics(many.data(), out, 256);
    EXPECT_LE(std::strlen(out), 255u);
    for (std::size_t i = 256; i < sizeof out; ++i) EXPECT_EQ(0x5A, static_cast<unsigned char>(out[i])) << i;
}

TEST(ModemBox, TheDialAlphabet) {
    // Besides digits this takes in the pause, wait, flash and tone or pulse marks, the plus sign,
    // star and hash, and the letters A to D.
    for (const char* good : {"5551234", "0,W123", "*31#0800", "T0P1", "+4930123", "9@123!", "ABCD"})
        EXPECT_TRUE(OXABoxModem::IsDialString(good)) << good;
    // "12E4" marks the edge of the letters allowed: D passes, E does not. The semicolon and the
    // line ends matter most, since they could end the dial command early or begin another.
    for (const char* bad : {"", "123;", "1\r2", "1\n", "12E4", "AT&W", "1=2", "\x01", "12\"3", "L", "S=1"})
        EXPECT_FALSE(OXABoxModem::IsDialString(bad)) << bad;
}

}  // namespace
