// The modem-detection box over the serial port box, against a scripted Hayes modem on the far end
// of a pseudo-terminal, with command trees written for each test.
#include "oxaBoxModemDetection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "oxaBoxSerialWin32.h"
#include "oxaConduit.h"
#include "oxaCore.h"
#include "oxaModemTreeFiles.h"
#include "tests/support/serial_test_support.h"
#include "tests/support/temp_folders.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Script = mivtest::FakeHayesModem::Script;
using oxatreetest::WriteTree;

// The doubled backslash leaves the two characters \r in the tree text, so turning them into a
// carriage return is up to the reader of the tree. The raw-string trees further down write the
// same pair with a single backslash.
constexpr char kSpeedTree[] = "send \"AT\\r\"\n    match \"ok\" result \"answers\"\n";
// The semicolon keeps a Hayes modem in command state after it has gone off hook, so that an OK can
// come back at all; without it the modem would go on waiting for a carrier. The line is left off
// hook, which is why a hang-up follows this step.
constexpr char kToneTree[] = "send \"ATX4DT;\\r\"\n    match \"ok\" result \"tone\"\n";

// Serial box and detection box over a pty with the scripted modem on its far end; the trees in a
// folder of the test.
struct Rig {
    // The scripted modem is listening before a box can write, and the boxes join the conduit
    // bottom first: serial port, then detection. The time-out of 1 s keeps every unanswered
    // command short; tests that need a longer wait set it again before they open.
    explicit Rig(Script script) {
        modem = std::make_unique<mivtest::FakeHayesModem>(pty, std::move(script));
        core = OXACore::Create();
        conduit = new OXAConduit(core, "MD");
        serial = new OXABoxSerial(conduit);
        box = new OXABoxModemDetection(conduit);
        serial->SetProperty(OXAProperty_SerialPort, pty.SlavePath().c_str());
        box->SetProperty(OXAProperty_ModemDetectTreePath, trees.Root().c_str());
        box->SetProperty(OXAProperty_ModemDetectTimeout, static_cast<OxaInt>(1));
    }
    // The order matters: Close ends any exchange while the modem is still there to answer it, the
    // conduit goes before the core it was made from, and the modem goes last. The boxes were
    // handed to the conduit when constructed and are not deleted here.
    ~Rig() {
        conduit->Close();
        delete conduit;
        OXACore::Release(core);
        modem.reset();
    }
    void Tree(const char* name, const std::string& source) { WriteTree(trees.Path(name), source); }
    // The start value is neither 0 nor a speed, so a getter that reports success without writing
    // anything shows up in the caller's comparison. A failed read is recorded but does not stop
    // the test.
    OxaInt Integer(std::uint32_t id) {
        OxaInt value = 0xDEAD;
        EXPECT_EQ(OXAResult_NoError, box->GetProperty(id, &value)) << std::hex << id;
        return value;
    }
    std::string Text(std::uint32_t id) {
        char text[OXAPropertyStringSize] = {};
        EXPECT_EQ(OXAResult_NoError, box->GetProperty(id, text)) << std::hex << id;
        return text;
    }
    // The command lines the modem got, once it got at least `count` of them (the last write of
    // an Open may still be on its way when the Open returns).
    std::vector<std::string> Commands(std::size_t count) { return modem->WaitForCommands(count, 10s); }
    // Counts exact matches among the lines received so far and does not wait, so call it once the
    // exchange in question is over, for instance after OpenSync has returned. Lines are held
    // without their carriage return.
    int Sent(const std::string& command) {
        const auto commands = modem->Commands();
        return static_cast<int>(std::count(commands.begin(), commands.end(), command));
    }

    mivtest::TempFolders trees{"miv-trees", {}, true};
    // Declared before the modem that is built on it, so that it is destroyed after it.
    mivtest::PtyPair pty;
    std::unique_ptr<mivtest::FakeHayesModem> modem;
    OXACore* core = nullptr;
    OXAConduit* conduit = nullptr;
    OXABoxSerial* serial = nullptr;
    OXABoxModemDetection* box = nullptr;
};

TEST(ModemDetectionBox, TheCoreCreatesItByTypeAndItAnswersItsProperties) {
    OXACore* core = OXACore::Create();
    OXABox* made = nullptr;
    ASSERT_EQ(OXAResult_NoError, core->GetRegistrar()->Create(OXABoxType_ModemDetection, &made));
    ASSERT_NE(nullptr, made);
    EXPECT_EQ(OXABoxType_ModemDetection, made->GetType());
    // A value that none of the properties has, so the first 0 read back must have been written by
    // the getter.
    OxaInt value = 77;
    for (const std::uint32_t id : {OXAProperty_ModemSpeed, OXAProperty_ModemPhoneLineConnected, OXAProperty_ModemDTMF,
                                   OXAProperty_ModemDial9, OXAProperty_ModemCallWaiting}) {
        EXPECT_EQ(OXAResult_NoError, made->GetProperty(id, &value)) << std::hex << id;
        EXPECT_EQ(0u, value) << std::hex << id;
        EXPECT_EQ(OXAResult_UnknownProperty, made->SetProperty(id, static_cast<OxaInt>(1))) << std::hex << id;
    }
    EXPECT_EQ(OXAResult_NoError, made->GetProperty(OXAProperty_DeviceCount, &value));
    EXPECT_EQ(1u, value);
    for (const std::uint32_t id : {OXAProperty_ModemDetectTimeout, OXAProperty_ModemDetectTreeTimeout}) {
        EXPECT_EQ(OXAResult_NoError, made->SetProperty(id, static_cast<OxaInt>(3)));
        EXPECT_EQ(OXAResult_UnknownProperty, made->GetProperty(id, &value)) << "set only";
    }
    // Starts non-empty, so that an empty result proves that the getter wrote a terminator and did
    // not merely leave the buffer alone.
    char text[OXAPropertyStringSize] = "x";
    EXPECT_EQ(OXAResult_NoError, made->GetProperty(OXAProperty_ModemSetupString, text));
    EXPECT_STREQ("", text) << "empty before Open";
    EXPECT_EQ(OXAResult_NoError, made->GetProperty(OXAProperty_ModemDetectionATI10, text));
    EXPECT_STREQ("", text);
    // The path is taken and read back as it stands, with no check that the folder exists. The
    // missing folder shows only in the Open further down, which finds no identification tree
    // there.
    EXPECT_EQ(OXAResult_NoError, made->SetProperty(OXAProperty_ModemDetectTreePath, "/nowhere"));
    EXPECT_EQ(OXAResult_NoError, made->GetProperty(OXAProperty_ModemDetectTreePath, text));
    EXPECT_STREQ("/nowhere", text);
    // The other ids of this box type in the vocabulary are not answered.
    for (const std::uint32_t id : {OXAProperty_ModemDetectionName, OXAProperty_DeviceName, OXAProperty_ModemPort,
                                   OXAProperty_ModemStringsPath, OXAProperty_ModemEscString})
        EXPECT_EQ(OXAResult_UnknownProperty, made->GetProperty(id, text)) << std::hex << id;
    for (const std::uint32_t id : {OXAProperty_PortCount, OXAProperty_DeviceIndex, OXAProperty_ModemTAPIEnabled})
        EXPECT_EQ(OXAResult_UnknownProperty, made->GetProperty(id, &value)) << std::hex << id;

    void* data = nullptr;
    // Starts at 99 to show that a Read with nothing to give also sets the length to 0, so a caller
    // that looks only at the length sees no data.
    std::uint32_t length = 99;
    EXPECT_EQ(OXAResult_NoObjectsAvailable, made->Read(data, length));
    EXPECT_EQ(0u, length);
    EXPECT_EQ(OXAResult_NoObjectsAvailable, made->Write("AT\r", 3)) << "nothing below it";
    EXPECT_EQ(OXAResult_Error, made->Open()) << "no identification tree in the folder";
    EXPECT_EQ(OXAObjectState_Closed, made->GetState());
    EXPECT_EQ(OXAResult_NoError, made->Close());
    // The device count is a fixed answer, not a detection result: it is 1 before any Open and
    // still 1 after a failed Open and a Close, which clears the results.
    EXPECT_EQ(OXAResult_NoError, made->GetProperty(OXAProperty_DeviceCount, &value));
    EXPECT_EQ(1u, value);
    delete made;
    OXACore::Release(core);
}

TEST(ModemDetectionBox, ReplyCacheSlots) {
    // Slots run from 0 to 10. The whole number after ATI counts, so "ATI100" gives -1 and is not
    // cut short to slot 10, and an ATI without digits has no slot. Case, a missing carriage return
    // and other commands ahead of the ATI make no difference: "AT E1 ATI7" is slot 7.
    const std::pair<const char*, int> cases[] = {
        {"ATI0\r", 0},   {"ati3\r", 3},    {"ATI10\r", 10}, {"AT E1 ATI7\r", 7}, {"ATI9", 9},
        {"ATI11\r", -1}, {"ATI100\r", -1}, {"ATI\r", -1},   {"AT&V\r", -1},      {"", -1},
    };
    for (const auto& [command, slot] : cases) EXPECT_EQ(slot, OXABoxModemDetection::ReplyCacheSlot(command)) << command;
}

TEST(ModemDetectionBox, FindsTheOneSpeedTheModemAnswersAt) {
    Script script;
    // The port has to be at 57600 for the first AT as well, or the presence check would fail
    // before any probing. The probe then starts over from 115200, hears nothing for the 1 s
    // time-out and steps down to 57600.
    script.answerSpeeds = {57600};
    script.replies["I3"] = {"ACME 56K"};
    Rig rig(script);
    rig.Tree("SPEED.DAT", kSpeedTree);
    // The result text of the matching branch becomes the setup string. Matching ignores case:
    // "acme" is found in the reply "ACME 56K".
    rig.Tree("MODEMID.DAT", "send \"ATI3\\r\"\n    match \"acme\" result \"AT&FE0\\r\"\n");
    rig.Tree("DTMF.DAT", kToneTree);
    EXPECT_EQ(OXAResult_NoError, rig.conduit->OpenSync());
    EXPECT_EQ(57600u, rig.Integer(OXAProperty_ModemSpeed));
    EXPECT_EQ(57600u, rig.pty.Speed()) << "the port stays at the speed found";
    EXPECT_EQ("AT&FE0\r", rig.Text(OXAProperty_ModemSetupString));
    EXPECT_EQ(1u, rig.Integer(OXAProperty_ModemPhoneLineConnected));
    EXPECT_EQ(1u, rig.Integer(OXAProperty_ModemDTMF));
    EXPECT_EQ(0u, rig.Integer(OXAProperty_ModemDial9)) << "no dial-9 tree";
    EXPECT_EQ(0u, rig.Integer(OXAProperty_ModemCallWaiting)) << "not reached";
    // Presence, the speed probe at 115200 (unheard) and at 57600, identification, tone dialling
    // and the hang-ups after the tone and dial-9 steps.
    const std::vector<std::string> expected = {"AT", "AT", "AT", "ATI3", "ATX4DT;", "ATH", "ATH"};
    EXPECT_EQ(expected, rig.Commands(expected.size()));
    // This looks at the raw bytes, not at the command lines. The guard times around the escape are
    // silence and leave no bytes, so "+++" and "ATH" stand next to each other here.
    EXPECT_TRUE(rig.modem->WaitForReceived("+++ATH\r", 10s)) << "the escape, then the hang-up";
    EXPECT_EQ(OXAObjectState_Closed, rig.box->GetState()) << "the box's own state never changes";

    // The results have to be read before this point. The destructor closes the conduit once more,
    // so a second Close must do no harm.
    rig.conduit->Close();
    EXPECT_EQ(0u, rig.Integer(OXAProperty_ModemSpeed)) << "Close clears the results";
    EXPECT_EQ(0u, rig.Integer(OXAProperty_ModemDTMF));
    EXPECT_EQ("", rig.Text(OXAProperty_ModemSetupString));
}

TEST(ModemDetectionBox, WithOnlyTheIdentificationTreeTheSpeedStaysAt9600) {
    Script script;
    script.replies["I0"] = {"spandsp"};
    Rig rig(script);
    rig.Tree("MODEMID.DAT", "send \"ATI0\\r\"\n    match \"spandsp\" result \"ATE0V1\\r\"\n");
    EXPECT_EQ(OXAResult_NoError, rig.conduit->OpenSync());
    // With no SPEED.DAT no probe is sent: the one AT in the list below is the presence check. The
    // port is still stepped down to 19200, and 9600 is reported as the fallback, so the reported
    // speed and the port's speed differ here.
    EXPECT_EQ(9600u, rig.Integer(OXAProperty_ModemSpeed));
    EXPECT_EQ(19200u, rig.pty.Speed()) << "the last speed tried; 9600 itself is never tried";
    EXPECT_EQ("ATE0V1\r", rig.Text(OXAProperty_ModemSetupString));
    // Tone dialling reads 1 without any dial command having been sent. The chain stops after this
    // step, so there is one ATH and not the two seen when the dial-9 step is reached.
    EXPECT_EQ(1u, rig.Integer(OXAProperty_ModemDTMF));
    EXPECT_EQ(0u, rig.Integer(OXAProperty_ModemDial9)) << "the empty tone tree ends the chain";
    const std::vector<std::string> expected = {"AT", "ATI0", "ATH"};
    EXPECT_EQ(expected, rig.Commands(expected.size()));
}

TEST(ModemDetectionBox, ACommandAskedAgainIsAnsweredFromTheCache) {
    Script script;
    // 605 characters, far more than a string property can hold. The tree must still match on the
    // reply while the property gives only its beginning.
    const std::string longText = "ACME " + std::string(600, 'z');
    script.replies["I3"] = {longText};
    Rig rig(script);
    // The first ATI3 goes to the modem and its reply lacks "other", so the walk moves on to the
    // second send. That one finds the reply in slot 3 and matches "acme" without writing anything,
    // which is why the modem sees ATI3 once.
    rig.Tree("MODEMID.DAT", R"(send "ATI3\r"
    match "other" result "wrong"
send "ATI3\r"
    match "acme" result "AT&FACME\r"
)");
    EXPECT_EQ(OXAResult_NoError, rig.conduit->OpenSync());
    EXPECT_EQ(1, rig.Sent("ATI3"));
    EXPECT_EQ("AT&FACME\r", rig.Text(OXAProperty_ModemSetupString));
    const std::string cached = rig.Text(OXAProperty_ModemDetectionATI3);
    EXPECT_EQ(255u, cached.size()) << "a reply read as a property is cut to 255 characters";
    EXPECT_NE(std::string::npos, cached.find("ACME zzz")) << cached;
    EXPECT_EQ("", rig.Text(OXAProperty_ModemDetectionATI0)) << "never asked";
}

TEST(ModemDetectionBox, ABestResultIsRememberedUntilTheAlternativesFail) {
    Script script;
    script.replies["I0"] = {"ACME"};
    Rig rig(script);
    // The first "acme" branch gives a result, but the walk keeps it only as the best so far and
    // tries the second. There ATI3 is sent, its reply lacks "never", and with no alternatives left
    // the remembered result is returned.
    rig.Tree("MODEMID.DAT", R"(send "ATI0\r"
    match "acme" result "remembered"
    match "acme" send "ATI3\r"
        match "never" result "wrong"
)");
    EXPECT_EQ(OXAResult_NoError, rig.conduit->OpenSync());
    EXPECT_EQ(1, rig.Sent("ATI3")) << "the walk went on past the remembered result";
    EXPECT_EQ("remembered", rig.Text(OXAProperty_ModemSetupString));
}

TEST(ModemDetectionBox, WithoutTheIdentificationTreeNothingIsSent) {
    Script script;
    Rig rig(script);
    rig.Tree("SPEED.DAT", kSpeedTree);
    rig.Tree("DTMF.DAT", kToneTree);
    // The identification tree is a precondition of the whole detection: the speed and tone trees
    // are there, yet Open gives up before even the presence AT. Received() holds raw bytes, so a
    // single stray character would fail the check at the end.
    EXPECT_EQ(OXAResult_Error, rig.conduit->OpenSync());
    rig.box->SetProperty(OXAProperty_ModemDetectTreePath, "");
    EXPECT_EQ(OXAResult_Error, rig.conduit->OpenSync());
    EXPECT_EQ("", rig.modem->Received());
}

TEST(ModemDetectionBox, AModemThatNeverAnswersIsNotPresent) {
    Script script;
    script.answerSpeeds = {1200};
    Rig rig(script);
    // This tree is walked when the plain AT stays unanswered. The modem records what it gets at
    // the wrong speed but does not reply, so each send runs into its time-out and the walk goes on
    // to the next. With both used up, the modem counts as absent.
    rig.Tree("ATMODEM.DAT", R"(send "ATQ0V1E1\r"
    match "ok" result "present"
send "ATZ\r"
    match "ok" result "present"
)");
    // Needed to get past the check for an identification tree, so that the error below can only
    // come from the missing modem. The tree itself is never reached.
    rig.Tree("MODEMID.DAT", "match \"\" result \"any\"\n");
    EXPECT_EQ(OXAResult_ModemDetectionError, rig.conduit->OpenSync());
    const std::vector<std::string> expected = {"AT", "ATQ0V1E1", "ATZ"};
    EXPECT_EQ(expected, rig.Commands(expected.size())) << "the plain AT, then each way back to verbose results";
}

TEST(ModemDetectionBox, TheTwoTimeOutPropertiesSetOneTimeOut) {
    struct Case {
        std::uint32_t first, second;
    };
    // Both orders are tried because, with two separate limits, one order alone could pass by luck:
    // the 60 might land in the one that is not used. Whichever property is set last has to win.
    for (const Case& c : {Case{OXAProperty_ModemDetectTimeout, OXAProperty_ModemDetectTreeTimeout},
                          Case{OXAProperty_ModemDetectTreeTimeout, OXAProperty_ModemDetectTimeout}}) {
        Script script;
        script.answerSpeeds = {1200};
        Rig rig(script);
        rig.Tree("MODEMID.DAT", "match \"\" result \"any\"\n");
        rig.box->SetProperty(c.first, static_cast<OxaInt>(60));
        rig.box->SetProperty(c.second, static_cast<OxaInt>(1));
        const auto start = Clock::now();
        EXPECT_EQ(OXAResult_ModemDetectionError, rig.conduit->OpenSync());
        const auto took = Clock::now() - start;
        // The lower bound shows that the full second was waited for the unanswered AT. The upper
        // one leaves room for a slow machine and still rules out the 60 s set first.
        EXPECT_GE(took, 1s);
        EXPECT_LT(took, 30s) << "the second setting replaced the first";
    }
}

TEST(ModemDetectionBox, AModemThatKeepsPromptingGetsOneKeyAndOneExtension) {
    Script script;
    script.keyPrompts["I4"] = "Press any key";
    script.keyPromptRepeats = true;
    Rig rig(script);
    // The prompt contains "key", yet the first branch must not match, since a prompt is not taken
    // as reply text. After the one key press the modem prompts again, the extended time runs out,
    // and the empty match accepts an exchange that has no reply: 1 s plus 1 s gives the 2 s below.
    rig.Tree("MODEMID.DAT", R"(header 0 0 1000
send "ATI4\r"
    match "key" result "the prompt is no reply"
    match "" result "after"
)");
    const auto start = Clock::now();
    EXPECT_EQ(OXAResult_NoError, rig.conduit->OpenSync());
    const auto took = Clock::now() - start;
    EXPECT_EQ(1, rig.modem->KeyPresses());
    EXPECT_EQ("after", rig.Text(OXAProperty_ModemSetupString)) << "the exchange ran out of time: no reply text";
    EXPECT_GE(took, 2s) << "one time-out and one extension";
    EXPECT_LT(took, 60s);
}

TEST(ModemDetectionBox, ACloseEndsTheDetectionAtOnce) {
    Script script;
    script.ignore = {"X4DT;"};  // the dial never comes back
    Rig rig(script);
    // A match with no send above it accepts without asking the modem anything, so the tone dial
    // follows directly after the presence AT.
    rig.Tree("MODEMID.DAT", "match \"\" result \"any\"\n");
    rig.Tree("DTMF.DAT", kToneTree);
    // Here to catch a walk that goes on after the Close: ATX4DT9; would then turn up among the
    // commands checked at the end.
    rig.Tree("DIAL9.DAT", "send \"ATX4DT9;\\r\"\n    match \"ok\" result \"9\"\n");
    rig.box->SetProperty(OXAProperty_ModemDetectTimeout, static_cast<OxaInt>(60));
    // Open has to return while the detection is still running, so that this thread can close the
    // conduit in the middle of the dial. Waiting for ATX4DT; below makes sure that the Close
    // arrives during that exchange and not before it.
    rig.conduit->SetProperty(OXAProperty_ConduitIsAsync, static_cast<OxaInt>(1));
    ASSERT_EQ(OXAResult_Executing, rig.conduit->Open());
    ASSERT_TRUE(rig.modem->WaitForCommand("ATX4DT;", 30s));
    const auto start = Clock::now();
    EXPECT_EQ(OXAResult_NoError, rig.conduit->Close());
    EXPECT_LT(Clock::now() - start, 5s) << "not the 60 s of the reply time-out";
    // The walk ended with the exchange; the modem, perhaps off hook, is told to hang up without
    // the guard times of the escape.
    EXPECT_EQ(OXAObjectState_Closed, rig.serial->GetState());
    const std::vector<std::string> expected = {"AT", "ATX4DT;", "ATH"};
    EXPECT_EQ(expected, rig.Commands(expected.size()));
    EXPECT_EQ(std::string::npos, rig.modem->Received().find("+++"));
}

}  // namespace
