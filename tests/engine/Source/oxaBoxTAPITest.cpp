// The telephony line box over modem lines of the line folder, each a pseudo-terminal whose far
// end the test holds.
#include "oxaBoxTAPI.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <thread>

#include "oxaBoxModem.h"
#include "oxaConduit.h"
#include "oxaCore.h"
#include "oxaSerialTestBoxes.h"
#include "platform/serial/serial_port.h"
#include "platform/tapi/tapi.h"
#include "platform/wan/miniport.h"
#include "tests/support/serial_test_support.h"
#include "tests/support/temp_folders.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The box under test lies at the bottom of the conduit, with the taker above it collecting what
// arrives. The tests delete neither of the two, only the conduit they were constructed with.
class TapiBoxTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(lineA.Ok() && lineB.Ok());
        // This setting belongs to the process and not to the fixture, so TearDown has to put it
        // back to -1.
        pf::wan::SetMiniportPresenceForTest(0);
        // The files are numbered because the tests also select by index: Modem A answers to index
        // 0 and Modem B to index 1. A file that sorted before them would shift both.
        WriteLine("1-a.line", "name = Modem A\nport = " + lineA.SlavePath() + "\n");
        WriteLine("2-b.line", "name = Modem B\nport = " + lineB.SlavePath() + "\nalias = COM3\n");
        // This port path is never created, which gives a line that can be found by name but whose
        // port cannot be opened.
        WriteLine("3-gone.line", "name = Modem Gone\nport = " + folders.Root() + "/none\n");
        core = OXACore::Create();
        conduit = new OXAConduit(core, "T");
        reports.Attach(conduit);
        // Boxes stack from the bottom up, so the line box has to be constructed before the taker
        // for its data to rise to it.
        box = new OXABoxTAPI(conduit);
        taker = new oxaserialtest::Taker(conduit);
        box->Close();  // a first log line: what the log keeps open is open before anything is counted
    }
    // The conduit goes before the core it was made on. The switches are reset here and not just in
    // the tests, because a failed ASSERT leaves a test early and would pass a held reply or an
    // armed failure on to the next one.
    void TearDown() override {
        conduit->Close();
        delete conduit;
        OXACore::Release(core);
        pf::tapi::FailNextMakeCallForTest(0, false);
        pf::tapi::HoldCallRepliesForTest(false);
        pf::wan::SetMiniportPresenceForTest(-1);
    }
    // The temporary stream is destroyed at the end of the statement, so the file is flushed and
    // closed before a box can look for lines.
    void WriteLine(const std::string& file, const std::string& text) {
        std::ofstream(folders.Path("lines") + "/" + file) << text;
    }
    // Which line the box took: the one whose port this process has open.
    static bool Held(const mivtest::PtyPair& pty) { return mivtest::DescriptorOpenOn(pty.SlavePath()); }

    // Declared first, so the folders are set up before the terminals and destroyed after them.
    mivtest::TempFolders folders{"miv-tapibox", {{"MIV_TELEPHONY_DIR", "lines"}, {"MIV_SYSFS_DIR", "sys"}}, true};
    mivtest::PtyPair lineA, lineB;
    OXACore* core = nullptr;
    OXAConduit* conduit = nullptr;
    oxaserialtest::Reports reports;
    OXABoxTAPI* box = nullptr;
    oxaserialtest::Taker* taker = nullptr;
};

// The box is made without a conduit and is never opened, so this covers what it answers while
// closed.
TEST_F(TapiBoxTest, TheCoreCreatesItByType) {
    OXABox* made = nullptr;
    ASSERT_EQ(OXAResult_NoError, core->GetRegistrar()->Create(OXABoxType_TAPI, &made));
    ASSERT_NE(nullptr, made);
    EXPECT_EQ(OXABoxType_TAPI, made->GetType());
    // One port name under both ids.
    ASSERT_EQ(OXAResult_NoError, made->SetProperty(OXAProperty_TAPISerialPort, "COM9"));
    char name[OXAPropertyStringSize];
    ASSERT_EQ(OXAResult_NoError, made->GetProperty(OXAProperty_SerialPort, name));
    EXPECT_STREQ("COM9", name);
    // The device id can be written but not read back: the same id that is accepted here is an
    // unknown property to GetProperty.
    EXPECT_EQ(OXAResult_NoError, made->SetProperty(OXAProperty_TAPIDeviceId, static_cast<OxaInt>(3)));
    OxaInt value = 0;
    EXPECT_EQ(OXAResult_UnknownProperty, made->GetProperty(OXAProperty_TAPIDeviceId, &value));
    // Nothing has set the speed, so 57600 is the box's own default.
    EXPECT_EQ(OXAResult_NoError, made->GetProperty(OXAProperty_SerialSpeed, &value));
    EXPECT_EQ(57600u, value);
    // No conduit has taken the box, so it is the test's to delete.
    delete made;
}

// A fresh box for each case keeps the properties of one case from deciding the next. Without a
// conduit, Open runs directly and its result is the verdict on the selection.
TEST_F(TapiBoxTest, TheLineSelectionRules) {
    struct Case {
        // A null port stands for the slave path of line B, which is known only at run time.
        const char* port;
        const char* device;
        int deviceId;  // -1: not written
        int line;      // 0 A, 1 B, -1 none
    };
    const Case cases[] = {
        {"", "Modem A", -1, 0},
        {nullptr, "Modem A", -1, 1},  // the port name (of B) decides over the device name
        {"COM3", "", -1, 1},          // another name of B's port
        {"", "", 0, 0},               // line index 0: the set flag enables the rule, not the value
        {"", "", 1, 1},
        {"", "", -1, -1},             // no rule applies
        {"", "Modem C", -1, -1},
        {"COM4", "Modem A", 0, -1},   // a port name that no line has: the other rules are not asked
        {"", "modem a", -1, -1},      // names are compared exactly
    };
    for (const Case& c : cases) {
        const std::string port = c.port ? c.port : lineB.SlavePath();
        SCOPED_TRACE(port + " / " + c.device + " / " + std::to_string(c.deviceId));
        OXABoxTAPI tapi(nullptr);
        // Port and device name are written even when empty, so an empty name has to count as no
        // name. In the first case the empty port must let "Modem A" decide.
        tapi.SetProperty(OXAProperty_TAPISerialPort, port.c_str());
        tapi.SetProperty(OXAProperty_TAPIDeviceName, c.device);
        // Writing the id is what enables the index rule, even with value 0, so -1 must skip the
        // call altogether.
        if (c.deviceId >= 0) tapi.SetProperty(OXAProperty_TAPIDeviceId, static_cast<OxaInt>(c.deviceId));
        const OXAResult opened = tapi.Open();
        if (c.line < 0) {
            EXPECT_EQ(OXAResult_TAPICantOpenPort, opened);
            EXPECT_EQ(OXAObjectState_Closed, tapi.GetState());
            EXPECT_FALSE(Held(lineA));
            EXPECT_FALSE(Held(lineB));
        } else {
            ASSERT_EQ(OXAResult_NoError, opened);
            EXPECT_EQ(OXAObjectState_Open, tapi.GetState());
            // Both lines are checked, so the test also fails if the box opened the right port and
            // left the other one open as well.
            EXPECT_EQ(c.line == 0, Held(lineA));
            EXPECT_EQ(c.line == 1, Held(lineB));
            EXPECT_EQ(57600u, (c.line == 0 ? lineA : lineB).Speed());
        }
        // Close is also called after a failed open, where it has nothing to release and must leave
        // both ports unheld.
        tapi.Close();
        EXPECT_FALSE(Held(lineA));
        EXPECT_FALSE(Held(lineB));
    }
}

TEST_F(TapiBoxTest, TheOpenPortReadsAndWritesAsASerialPort) {
    ASSERT_EQ(OXAResult_NoError, box->SetProperty(OXAProperty_TAPIDeviceName, "Modem A"));
    ASSERT_EQ(OXAResult_NoError, conduit->OpenSync());
    EXPECT_EQ(1, reports.Count(OXAResult_ProgressIndication, OXAProgress_TAPIPortOpen));
    EXPECT_EQ(OXAResult_ObjectBusy, box->Open());
    EXPECT_TRUE(lineA.HardwareFlow());
    // The speed changes while the port is open. Termios has no constant for 28800, so the terminal
    // ends up at the next one above, 38400.
    EXPECT_EQ(OXAResult_NoError, box->SetProperty(OXAProperty_SerialSpeed, static_cast<OxaInt>(28800)));
    EXPECT_EQ(38400u, lineA.Speed());
    ASSERT_TRUE(lineA.Write("over the line"));
    // The 13 bytes may arrive in several pieces, so the wait is for the total and the text is
    // compared afterwards.
    EXPECT_TRUE(taker->WaitForBytes(13, 5s));
    EXPECT_EQ("over the line", taker->Bytes());
    EXPECT_EQ(OXAResult_NoError, conduit->Write("back", 4));
    EXPECT_EQ("back", lineA.Read(5s, "back"));
    EXPECT_EQ(1, lineA.Dtr());

    // Closing the far end hangs up the terminal. The box has to notice by itself and report the
    // broken conduit, and from then on it refuses writes although nobody called Close.
    lineA.CloseMaster();
    ASSERT_TRUE(reports.WaitFor(OXAResult_ConduitBroken, OXAResult_TAPIPortGone, 5s));
    EXPECT_EQ(OXAResult_ObjectNotOpen, box->Write("x", 1));
}

TEST_F(TapiBoxTest, AModemBoxDialsOverTheLine) {
    mivtest::FakeHayesModem::Script script;
    // The number in the CONNECT line is what the modem box must later give as its reported speed.
    script.dial.lines = {"CONNECT 57600"};
    script.dial.connect = true;
    mivtest::FakeHayesModem modem(lineB, script);
    OXAConduit dial(core, "D");
    // The line box is created first and so lies below the modem box, whose commands travel down
    // through it to the fake modem on line B.
    auto* tapi = new OXABoxTAPI(&dial);
    auto* at = new OXABoxModem(&dial);
    tapi->SetProperty(OXAProperty_TAPIDeviceName, "Modem B");
    at->SetProperty(OXAProperty_ModemPhoneNumber, "0800123");
    at->SetProperty(OXAProperty_ModemTimeoutCommand, static_cast<OxaInt>(1));
    ASSERT_EQ(OXAResult_NoError, dial.OpenSync());
    EXPECT_TRUE(modem.WaitForCommand("ATDT0800123", 1s));
    OxaInt speed = 0;
    EXPECT_EQ(OXAResult_NoError, at->GetProperty(OXAProperty_ModemReportedSpeed, &speed));
    EXPECT_EQ(57600u, speed);
    EXPECT_EQ(OXAResult_NoError, dial.Close());
    // Closing the conduit must hang up, seen at the far end as exactly one drop of DTR.
    EXPECT_EQ(1, modem.DtrDrops());
}

TEST_F(TapiBoxTest, FailedOpensLeaveNoLineDescriptorOrThread) {
    // Once, so that what exists once per process is there.
    box->SetProperty(OXAProperty_TAPIDeviceName, "Modem A");
    ASSERT_EQ(OXAResult_NoError, box->Open());
    box->Close();
    // Both baselines are taken with the box closed, after one full open and close. Any growth from
    // here on is a leak.
    const int fds = mivtest::OpenDescriptorCount();
    const int threads = mivtest::ThreadCount();

    struct Case {
        const char* device;
        std::uint32_t failCall;  // 0: none
        bool atOnce;
    };
    const Case cases[] = {
        {"Modem Gone", 0, false},                              // its port is not there
        {"Modem A", pf::tapi::kErrResourceUnavail, true},      // the call is refused at once
        {"Modem A", pf::tapi::kErrResourceUnavail, false},     // the call is refused in its reply
        {"Modem Nowhere", 0, false},                           // no line
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        // The switch is set for each case, with 0 disarming it, so that "Modem Nowhere" fails for
        // want of a line and not through a failure left armed.
        pf::tapi::FailNextMakeCallForTest(c.failCall, c.atOnce);
        box->SetProperty(OXAProperty_TAPIDeviceName, c.device);
        EXPECT_EQ(OXAResult_TAPICantOpenPort, box->Open());
        EXPECT_EQ(OXAObjectState_Closed, box->GetState());
        EXPECT_EQ(fds, mivtest::OpenDescriptorCount());
        // Descriptors must be back when Open returns, but a thread may take a moment longer to
        // end, so its count is waited for. Fewer threads than before is fine.
        EXPECT_LE(mivtest::WaitForThreadCount(threads, 5s), threads);
    }
    pf::tapi::FailNextMakeCallForTest(0, false);
    // And nothing holds the lines: another box opens them.
    OXABoxTAPI other(nullptr);
    other.SetProperty(OXAProperty_TAPIDeviceName, "Modem A");
    EXPECT_EQ(OXAResult_NoError, other.Open());
    other.Close();
    // Repeating the open makes a small leak plain: one descriptor lost per round would leave the
    // count 20 too high.
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(OXAResult_NoError, box->SetProperty(OXAProperty_TAPIDeviceName, "Modem A"));
        ASSERT_EQ(OXAResult_NoError, box->Open()) << i;
        box->Close();
    }
    EXPECT_EQ(fds, mivtest::OpenDescriptorCount());
    EXPECT_LE(mivtest::WaitForThreadCount(threads, 5s), threads);
}

TEST_F(TapiBoxTest, ACloseAskedForWhileTheCallIsOutstandingEndsTheOpen) {
    box->SetProperty(OXAProperty_TAPIDeviceName, "Modem A");
    // Once, so that what exists once per process (a sanitizer's own thread, say) is there.
    ASSERT_EQ(OXAResult_NoError, box->Open());
    box->Close();
    // The open above may have reported its progress already, which would spoil the count of zero
    // expected below.
    reports.Clear();
    const int fds = mivtest::OpenDescriptorCount();
    const int threads = mivtest::ThreadCount();
    // The replies must be held before the open starts, or the call could complete before Close is
    // asked for.
    pf::tapi::HoldCallRepliesForTest(true);
    // An asynchronous open returns Executing at once, which leaves this thread free to call Close
    // while the call is pending.
    conduit->SetProperty(OXAProperty_ConduitIsAsync, static_cast<OxaInt>(1));
    ASSERT_EQ(OXAResult_Executing, conduit->Open());
    // The call request is out (it holds the port) and its reply is held back.
    const auto deadline = Clock::now() + 10s;
    while (!Held(lineA) && Clock::now() < deadline) std::this_thread::sleep_for(2ms);
    // Without this check a slow start would let Close run before the call was made, and the test
    // would pass without testing anything.
    ASSERT_TRUE(Held(lineA));
    const auto start = Clock::now();
    // The held reply will not come, so Close has to break off the wait. The limit of 200 ms tells
    // that from waiting for a timeout.
    EXPECT_EQ(OXAResult_NoError, conduit->Close());
    const auto took = Clock::now() - start;
    EXPECT_LT(took, 200ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(OXAObjectState_Closed, box->GetState());
    EXPECT_EQ(0, reports.Count(OXAResult_ProgressIndication, OXAProgress_TAPIPortOpen));
    pf::tapi::HoldCallRepliesForTest(false);
    EXPECT_FALSE(Held(lineA));
    EXPECT_EQ(fds, mivtest::OpenDescriptorCount());
    EXPECT_LE(mivtest::WaitForThreadCount(threads, 5s), threads);
}

TEST_F(TapiBoxTest, BouncePortReopensTheLine) {
    box->SetProperty(OXAProperty_TAPIDeviceName, "Modem B");
    // Bouncing needs an open port. On a closed box the property is refused.
    EXPECT_EQ(OXAResult_Error, box->SetProperty(OXAProperty_SerialBouncePort, static_cast<OxaInt>(50)));
    ASSERT_EQ(OXAResult_NoError, conduit->OpenSync());
    EXPECT_EQ(OXAResult_NoError, box->SetProperty(OXAProperty_SerialBouncePort, static_cast<OxaInt>(50)));
    // One report comes from the open and one from the bounce. Nothing is waited for, so the line
    // must be open again when SetProperty returns.
    EXPECT_EQ(2, reports.Count(OXAResult_ProgressIndication, OXAProgress_TAPIPortOpen));
    EXPECT_TRUE(Held(lineB));
    // Holding the port is not enough: the five bytes prove that reading was started again too.
    ASSERT_TRUE(lineB.Write("still"));
    EXPECT_TRUE(taker->WaitForBytes(5, 5s));
}

}  // namespace
