// The dial-up networking box over the dial-up substitute, dialling a scripted Hayes modem on a
// pty with a fake pppd behind it.
#include "oxaBoxDUN.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "oxaConduit.h"
#include "oxaCore.h"
#include "oxaSerialTestBoxes.h"
#include "platform/ras/pppd_runner.h"
#include "platform/ras/ras.h"
#include "platform/registry/registry_store.h"
#include "platform/system/os_version.h"
#include "platform/wan/miniport.h"
#include "tests/support/dialup_test_support.h"
#include "tests/support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using mivtest::dialup::Answering;
using mivtest::dialup::Connecting;
using mivtest::dialup::LinkUpLog;

// The line is registered under this name, and the tests expect it back as the device name when the
// box was given none.
constexpr char kLine[] = "Lab Modem";
// The tests search pppd's arguments, the property dump and the log for this text as a substring,
// so no other value of the rig may contain it, or those searches would find it without a leak.
constexpr char kPassword[] = "dun-Geheim-42";

// A box above the dial-up box that keeps every notification that reaches it.
class Watcher : public OXABox {
public:
    explicit Watcher(OXAConduit* conduit) : OXABox(0x0410F900u, conduit) {}
    // The watcher has nothing to open and just sets its state, so it adds no failure of its own to
    // the conduit's open.
    OXAResult Open() override {
        SetState(OXAObjectState_Open, false);
        return OXAResult_NoError;
    }
    OXAResult Close() override {
        SetState(OXAObjectState_Closed, false);
        return OXAResult_NoError;
    }
    // Keeps the result and the parameter and drops the sender. The list is written and copied
    // under the same lock, so a notification may come from another thread than the one that calls
    // Heard().
    OXAResult Notification(OXAConduit*, OXABox*, std::uint32_t, OXAResult result, OxaInt parameter) override {
        std::lock_guard<std::mutex> lock(m_lock);
        heard.emplace_back(result, parameter);
        return OXAResult_NoError;
    }
    // Returns a copy taken under the lock, so a test can walk it while further notifications
    // arrive.
    std::vector<std::pair<OXAResult, OxaInt>> Heard() {
        std::lock_guard<std::mutex> lock(m_lock);
        return heard;
    }

private:
    std::mutex m_lock;
    std::vector<std::pair<OXAResult, OxaInt>> heard;
};

// A pppd whose log announces a link. The addresses are, in order, the local one, the peer's and
// the two name servers, and the tests read them back from the box's properties in these roles.
mivtest::wan::FakePppd Linking() {
    mivtest::wan::FakePppd fake;
    fake.logLines = LinkUpLog("10.30.0.2", "10.30.0.1", "10.30.0.53", "10.30.0.54");
    return fake;
}

// A conduit with the dial-up box (and a watcher above it) over one modem line of the test.
struct Rig {
    // The modem line and the fake pppd are in place before the conduit and its boxes exist, so a
    // test has just to open the conduit. Both parameters have defaults that lead to a working
    // link; a test replaces one of them to make the dial or the negotiation go differently.
    explicit Rig(mivtest::FakeHayesModem::Script script = Connecting(),
                 const mivtest::wan::FakePppd& fake = Linking()) {
        // Set before the core and the box are made. The destructor sets it to -1 again, so the 0
        // does not carry over from one rig to whatever runs next.
        pf::wan::SetMiniportPresenceForTest(0);
        lines.Add(kLine, std::move(script));
        lines.UseFakePppd(fake);
        core = OXACore::Create();
        conduit = new OXAConduit(core, "DUN");
        // Attached before the boxes are made and long before the open, so the first progress of a
        // dial is not missed.
        reports.Attach(conduit);
        // Each box joins the conduit through its constructor, so the order of creation is the
        // order in the stack: the dial-up box first, the watcher above it. The rig keeps plain
        // pointers to both and deletes the conduit alone.
        box = new OXABoxDUN(conduit);
        watcher = new Watcher(conduit);
        // The device name is left unset on purpose of the lookup: the box has to find a device of
        // this type by itself. The entry name is left at its default too.
        box->SetProperty(OXAProperty_DUNDeviceType, "modem");
        box->SetProperty(OXAProperty_DUNPhoneNumber, "5551234");
        box->SetProperty(OXAProperty_DUNUserName, "dun-user");
        box->SetProperty(OXAProperty_DUNPassword, kPassword);
    }
    // The conduit is closed and deleted before the core it was made with is released. The members
    // are destroyed after this body, so the modem, the fake pppd and the reports are still there
    // while the connection is hung up.
    ~Rig() {
        conduit->Close();
        delete conduit;
        OXACore::Release(core);
        pf::wan::SetMiniportPresenceForTest(-1);
    }
    OxaInt Integer(std::uint32_t id) {
        // Starts at a value the tests do not expect, so a get that reports success without writing
        // anything shows up in the caller's comparison.
        OxaInt value = 0xDEAD;
        EXPECT_EQ(OXAResult_NoError, box->GetProperty(id, &value)) << std::hex << id;
        return value;
    }
    std::string Text(std::uint32_t id) {
        // Zeroed first, so a failed get gives an empty string rather than stray bytes. The failure
        // is recorded but does not stop the test.
        OXAPropertyString text = {};
        EXPECT_EQ(OXAResult_NoError, box->GetProperty(id, text)) << std::hex << id;
        return text;
    }
    // Opens the conduit on a thread of its own.
    std::future<OXAResult> OpenAsync() {
        // The async policy forces a real thread; otherwise the open could be deferred until get()
        // and a close could never overlap it. The thread uses the rig, so the future must go
        // before the rig does. Declared after it, it does, and its destructor waits for the open
        // to return.
        return std::async(std::launch::async, [this] { return conduit->OpenSync(); });
    }
    // Counts the connections known to the RAS layer, including those of boxes in other conduits,
    // which is how a test sees two at once. There is room for four records, and the size has to be
    // filled in on the first one before the call.
    std::size_t Connections() {
        pf::ras::ConnRecord records[4] = {};
        records[0].size = sizeof records[0];
        std::uint32_t bytes = sizeof records, count = 0;
        pf::ras::RasEnumConnections(records, &bytes, &count);
        return count;
    }

    // Declared first and therefore destroyed last, after the other members.
    mivtest::dialup::ModemLines lines;
    OXACore* core = nullptr;
    OXAConduit* conduit = nullptr;
    oxaserialtest::Reports reports;
    OXABoxDUN* box = nullptr;
    Watcher* watcher = nullptr;
};

TEST(DunBox, TheCoreCreatesItWithItsDefaultsAndItMovesNoData) {
    OXACore* core = OXACore::Create();
    OXABox* made = nullptr;
    // The box is made by the registrar alone, with no conduit, so this test owns it and deletes it
    // below, before the core is released.
    ASSERT_EQ(OXAResult_NoError, core->GetRegistrar()->Create(OXABoxType_DUN, &made));
    ASSERT_NE(nullptr, made);
    EXPECT_EQ(OXABoxType_DUN, made->GetType());
    const std::pair<std::uint32_t, OxaInt> defaults[] = {
        {OXAProperty_DUNMTU, 1450}, {OXAProperty_PPPMTU, 1450}, {OXAProperty_PPPMRU, 1500},
        {OXAProperty_PPPIsSynchronous, 1},
    };
    for (const auto& [id, value] : defaults) {
        // 77 is none of the expected defaults, so a get that leaves the variable alone fails the
        // comparison.
        OxaInt read = 77;
        EXPECT_EQ(OXAResult_NoError, made->GetProperty(id, &read)) << std::hex << id;
        EXPECT_EQ(value, read) << std::hex << id;
    }
    OXAPropertyString text;
    ASSERT_EQ(OXAResult_NoError, made->GetProperty(OXAProperty_DUNEntryName, text));
    EXPECT_STREQ("VEK", text);
    // What exists only while a connection is up.
    OxaInt value = 0;
    // The box is closed here, so its link values must be refused rather than read as 0. The list
    // takes in a PPP name beside the DUN names, as both lead to the same rule.
    for (std::uint32_t id : {OXAProperty_DUNMyIPAddress, OXAProperty_DUNPeerIPAddress, OXAProperty_DUNConnectionHandle,
                             OXAProperty_DUNPeerDNS1, OXAProperty_PPPPeerIPAddress})
        EXPECT_EQ(OXAResult_PropertyNotGettable, made->GetProperty(id, &value)) << std::hex << id;
    // A name server can be configured while the box is closed, although the first one cannot be
    // read in that state. The speed and the local address are results of a dial and refuse to be
    // set.
    EXPECT_EQ(OXAResult_NoError, made->SetProperty(OXAProperty_DUNPeerDNS2, static_cast<OxaInt>(inet_addr("192.0.2.1"))));
    EXPECT_EQ(OXAResult_PropertyNotSettable, made->SetProperty(OXAProperty_DUNReportedSpeed, static_cast<OxaInt>(1)));
    EXPECT_EQ(OXAResult_PropertyNotSettable, made->SetProperty(OXAProperty_DUNMyIPAddress, static_cast<OxaInt>(1)));
    // The modem's and the PPP layer's names reach the same fields.
    ASSERT_EQ(OXAResult_NoError, made->SetProperty(OXAProperty_ModemPhoneNumber, "0191011"));
    ASSERT_EQ(OXAResult_NoError, made->GetProperty(OXAProperty_DUNPhoneNumber, text));
    EXPECT_STREQ("0191011", text);
    ASSERT_EQ(OXAResult_NoError, made->SetProperty(OXAProperty_PPPUserName, "someone"));
    ASSERT_EQ(OXAResult_NoError, made->GetProperty(OXAProperty_DUNUserName, text));
    EXPECT_STREQ("someone", text);

    char buffer[8];
    std::uint32_t length = sizeof buffer;
    EXPECT_EQ(OXAResult_Unimplemented, made->Read(buffer, length));
    EXPECT_EQ(OXAResult_Unimplemented, made->Write("x", 1));
    delete made;
    OXACore::Release(core);
}

TEST(DunBox, TextsAreCutToTheirFieldsWidth) {
    OXABoxDUN box(nullptr);
    // Longer than the widest field, so each set below has to cut, and still has to report success.
    const std::string longText(300, 'n');
    // The widths are counts of characters as strlen sees them, without the terminator.
    const std::pair<std::uint32_t, std::size_t> widths[] = {
        {OXAProperty_DUNPhoneNumber, 128}, {OXAProperty_DUNDeviceType, 16}, {OXAProperty_DUNDeviceName, 128},
        {OXAProperty_DUNUserName, 255},    {OXAProperty_DUNEntryName, 255},
    };
    for (const auto& [id, width] : widths) {
        ASSERT_EQ(OXAResult_NoError, box.SetProperty(id, longText.c_str())) << std::hex << id;
        OXAPropertyString text;
        ASSERT_EQ(OXAResult_NoError, box.GetProperty(id, text));
        EXPECT_EQ(width, std::strlen(text)) << std::hex << id;
        // The set with a length takes 200 characters of a text that goes on after them. A field of
        // 255 then holds 200, while one of 128 or 16 still cuts to its own width, hence the
        // minimum of the two.
        ASSERT_EQ(OXAResult_NoError, box.SetProperty(id, longText.data(), 200));
        ASSERT_EQ(OXAResult_NoError, box.GetProperty(id, text));
        EXPECT_EQ(std::min<std::size_t>(width, 200), std::strlen(text)) << std::hex << id;
    }
}

TEST(DunBox, DialsThroughTheModemReportsTheStatesAndReadsTheLink) {
    // The speed in the modem's answer is the one the box has to report further down.
    Rig rig(Connecting("CONNECT 33600"));
    mivtest::LogCapture log;
    // The capture and the debug key are set up before the open, because the checks at the end look
    // for the box's trace lines from the open as well as from the dump.
    const mivtest::DebugKey verbose(true);
    ASSERT_EQ(OXAResult_NoError, rig.conduit->OpenSync()) << rig.lines.Modem().Received();
    // The whole vector is compared, so a missing, repeated or misplaced step fails. The modem's
    // steps come first, then the authentication, and the connected report last.
    const std::vector<OxaInt> progress = {
        OXAProgress_ModemInitializing, OXAProgress_ModemInitialized, OXAProgress_ModemDialing,
        OXAProgress_ModemConnected,    OXAProgress_DUNAuthenticating, OXAProgress_DUNAuthenticated,
        OXAProgress_DUNConnected,
    };
    EXPECT_EQ(progress, rig.reports.Progress());
    // A progress report has to name the dial-up box as its sender. The two state changes of the
    // conduit and its boxes are left out, as they are not steps of the dial.
    for (const auto& h : rig.reports.All()) {
        if (h.result == OXAResult_ProgressIndication && h.parameter != OXAProgress_ConduitBoxStateChanged &&
            h.parameter != OXAProgress_ConduitStateChanged) {
            EXPECT_EQ(rig.box, h.box);
        }
    }
    // Nothing of it reaches the boxes above.
    for (const auto& [result, parameter] : rig.watcher->Heard())
        EXPECT_NE(OXAResult_ProgressIndication, result) << std::hex << parameter;

    EXPECT_EQ(OXAObjectState_Open, rig.box->GetState());
    // inet_addr gives the address in network byte order, and the properties hold the same form in
    // an integer. Some values are read by their DUN name and some by their PPP name, so both ways
    // are covered while connected.
    EXPECT_EQ(static_cast<OxaInt>(inet_addr("10.30.0.2")), rig.Integer(OXAProperty_DUNMyIPAddress));
    EXPECT_EQ(static_cast<OxaInt>(inet_addr("10.30.0.1")), rig.Integer(OXAProperty_DUNPeerIPAddress));
    EXPECT_EQ(static_cast<OxaInt>(inet_addr("10.30.0.2")), rig.Integer(OXAProperty_PPPMyIPAddress));
    EXPECT_EQ(static_cast<OxaInt>(inet_addr("10.30.0.53")), rig.Integer(OXAProperty_DUNPeerDNS1));
    EXPECT_EQ(static_cast<OxaInt>(inet_addr("10.30.0.54")), rig.Integer(OXAProperty_PPPPeerDNS2));
    EXPECT_EQ(33600u, rig.Integer(OXAProperty_DUNReportedSpeed));
    EXPECT_EQ(33600u, rig.Integer(OXAProperty_ModemReportedSpeed));
    EXPECT_NE(0u, rig.Integer(OXAProperty_DUNConnectionHandle));
    EXPECT_EQ(kLine, rig.Text(OXAProperty_DUNDeviceName)) << "the first modem, as none was named";
    // A wait of 0 ms is enough, as the command must have arrived before the open could succeed.
    EXPECT_TRUE(rig.lines.Modem().WaitForCommand("ATDT5551234", 0ms));

    // The entry it wrote.
    pf::ras::EntryRecord entry{};
    entry.size = sizeof entry;
    std::uint32_t size = sizeof entry;
    // Looked up under "VEK", the default entry name, since the rig sets none. The record's size
    // field and the separate size variable are both filled in before the call.
    ASSERT_EQ(0u, pf::ras::RasGetEntryProperties(nullptr, "VEK", &entry, &size, nullptr, nullptr));
    EXPECT_EQ(0x2010u, entry.options);
    EXPECT_STREQ("5551234", entry.localPhoneNumber);
    EXPECT_STREQ("modem", entry.deviceType);
    EXPECT_STREQ(kLine, entry.deviceName);

    // The password went to pppd on its descriptor and nowhere else: not on its command line,
    // not in the dump of the open box, not in any log line.
    EXPECT_EQ(kPassword, rig.lines.Box().Read("password").value_or(""));
    const std::string args = rig.lines.Box().Read("args").value_or("");
    // The arguments are recorded one to a line, so the newlines around the text make it match
    // whole arguments, with the name directly after its option.
    EXPECT_NE(std::string::npos, args.find("\nuser\ndun-user\n"));
    EXPECT_EQ(std::string::npos, args.find(kPassword));
    // Dumped while the box is open, when the password is still set. The masked line must be
    // present, so the search for the password is made in a dump that really came to that property.
    rig.box->DumpProperties(OXADiagKind_Trace);
    const std::string out = log.Stdout();
    EXPECT_NE(std::string::npos, out.find("OXABoxDUN::DumpProperties(): DUNPassword = ********")) << out;
    // Finding the trace of the open shows that the capture covers the dial too; without it the
    // absence of the password would prove little.
    EXPECT_NE(std::string::npos, out.find("OXABoxDUN::Open()"));
    EXPECT_EQ(std::string::npos, out.find(kPassword));
    for (const std::string& text : log.DebugTexts()) EXPECT_EQ(std::string::npos, text.find(kPassword));

    // Drops the reports of the dial, so the comparison after the close sees the hang-up's two
    // steps and nothing before them.
    rig.reports.Clear();
    const auto closing = Clock::now();
    EXPECT_EQ(OXAResult_NoError, rig.conduit->Close());
    EXPECT_LT(Clock::now() - closing, 5s);
    EXPECT_EQ((std::vector<OxaInt>{OXAProgress_ModemDisconnecting, OXAProgress_ModemDisconnected}),
              rig.reports.Progress());
    EXPECT_EQ(0u, rig.Connections());
    // The modem saw DTR fall exactly once: the line was really hung up, and not a second time by a
    // later step of the close.
    EXPECT_EQ(1, rig.lines.Modem().DtrDrops());
    EXPECT_EQ(OXAObjectState_Closed, rig.box->GetState());
    OxaInt value = 0;
    EXPECT_EQ(OXAResult_PropertyNotGettable, rig.box->GetProperty(OXAProperty_DUNMyIPAddress, &value));
    // The link's name servers were the link's: the next dial names none of its own.
    rig.box->SetState(OXAObjectState_Open, false);
    EXPECT_EQ(0u, rig.Integer(OXAProperty_DUNPeerDNS1));
    rig.box->SetState(OXAObjectState_Closed, false);
}

// Two kinds of failure share the table. A modem answer other than CONNECT ends the open before
// pppd matters; with an empty answer list the modem connects and pppd's exit code decides the
// result.
TEST(DunBox, EveryModemOutcomeAndPppdExitToItsResult) {
    struct Case {
        std::vector<std::string> modem;  // the dial's outcome; empty: CONNECT, then pppd ends
        // Left at 0 in the rows where the modem refuses the call, as the result then comes from
        // the modem's answer.
        int pppdExit;
        OXAResult result;
    };
    const Case cases[] = {
        {{"BUSY"}, 0, OXAResult_ModemBusy},
        {{"VOICE"}, 0, OXAResult_ModemVoice},
        {{"NO ANSWER"}, 0, OXAResult_ModemNoAnswer},
        {{"NO CARRIER"}, 0, OXAResult_ModemNoCarrier},
        {{"NO DIALTONE"}, 0, OXAResult_ModemNoDialTone},
        {{"ERROR"}, 0, OXAResult_ModemDialError},
        {{}, 19, OXAResult_DUNAuthenticationFailed},  // pppd: authentication failed
        {{}, 10, OXAResult_PPPTimeout},               // negotiation failed
        {{}, 16, OXAResult_DUNAuthenticationFailed},  // the modem hung up: "port disconnected"
        {{}, 15, OXAResult_DUNAuthenticationFailed},  // the peer stopped answering
        {{}, 17, OXAResult_Error},                    // loop-back
        {{}, 2, OXAResult_Error},                     // bad options
        {{}, 4, OXAResult_Error},                     // no kernel PPP
        {{}, 7, OXAResult_Error},                     // the line could not be opened
        {{}, 5, OXAResult_Error},                     // ended by a signal that was not ours
        {{}, 0, OXAResult_Error},                     // ended without a link and without an error
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        mivtest::wan::FakePppd fake;
        // The log stops at the connect line and names no addresses, so no link comes up before
        // pppd exits with the code of the row.
        fake.logLines = {"Connect: ppp0 <--> /dev/pts/0"};
        fake.exitCode = c.pppdExit;
        // A new rig for each row, so that neither the broken state nor the counts of one failure
        // reach the next. The row's index is added to the messages to tell which one failed.
        Rig rig(c.modem.empty() ? Connecting() : Answering(c.modem), fake);
        const auto started = Clock::now();
        EXPECT_EQ(c.result, rig.conduit->OpenSync()) << i;
        EXPECT_LT(Clock::now() - started, 5s) << i;
        EXPECT_EQ(0u, rig.reports.Count(OXAResult_ProgressIndication, OXAProgress_DUNConnected)) << i;
        // The modem's connect is reported once even though the open fails later in pppd, and not
        // at all when the modem refused the call.
        EXPECT_EQ(c.modem.empty() ? 1 : 0, rig.reports.Count(OXAResult_ProgressIndication, OXAProgress_ModemConnected))
            << i;
        // The failed open closed the conduit, which hung the box's connection up.
        EXPECT_EQ(0u, rig.Connections()) << i;
        // Tested as a bit, because it can be set together with another state.
        EXPECT_TRUE(rig.box->GetState() & OXAObjectState_Broken) << i;
    }
}

// Closes the conduit from the test's thread while another thread is still inside OpenSync, once in
// the modem's part of the dial and once in pppd's.
TEST(DunBox, ACloseDuringTheDialEndsTheOpenInTime) {
    struct Case {
        const char* what;
        mivtest::FakeHayesModem::Script modem;
        mivtest::wan::FakePppd pppd;
    };
    mivtest::wan::FakePppd authenticating;
    authenticating.logLines = {"Connect: ppp0 <--> /dev/pts/0"};  // and then nothing, until it is hung up
    // Not const, because the loop moves the modem script out of each case. An empty pppd log marks
    // the case that stops at the modem, and the loop chooses its wait by that.
    Case cases[] = {
        {"modem dialling", Answering({}), {}},
        {"pppd negotiating", Connecting(), authenticating},
    };
    for (Case& c : cases) {
        Rig rig(std::move(c.modem), c.pppd);
        auto open = rig.OpenAsync();
        // Waits for the progress of the wanted phase, so the close lands inside it. A close right
        // after starting the thread could come before the dial had begun and would test something
        // else.
        ASSERT_TRUE(rig.reports.WaitFor(OXAResult_ProgressIndication,
                                        c.pppd.logLines.empty() ? OXAProgress_ModemDialing : OXAProgress_DUNAuthenticating,
                                        10s))
            << c.what;
        if (c.pppd.logLines.empty()) {
            // The progress report may come before the command is on the wire, so the modem is also
            // asked whether the dial command has arrived.
            ASSERT_TRUE(rig.lines.Modem().WaitForCommand("ATDT5551234", 5s));
        }
        const auto closing = Clock::now();
        EXPECT_EQ(OXAResult_NoError, rig.conduit->Close()) << c.what;
        EXPECT_LT(Clock::now() - closing, 3s) << c.what;
        // The conduit's close returns once the open has let go of the boxes; its thread then returns.
        ASSERT_EQ(std::future_status::ready, open.wait_for(2s)) << c.what;
        // The interrupted open returns a cancellation of its own, not one of the modem or
        // authentication errors that the same hang-up could look like.
        EXPECT_EQ(OXAResult_OperationCancelled, open.get()) << c.what;
        // The broken bit is masked out, so the box may or may not carry it after a cancelled open;
        // apart from that it must be closed.
        EXPECT_EQ(OXAObjectState_Closed, rig.box->GetState() & ~OXAObjectState_Broken) << c.what;
        EXPECT_EQ(0u, rig.Connections()) << c.what;
        EXPECT_EQ(1, rig.lines.Modem().DtrDrops()) << c.what;
        EXPECT_EQ(0, rig.reports.Count(OXAResult_ProgressIndication, OXAProgress_DUNConnected)) << c.what;
    }
}

TEST(DunBox, TheHangUpIsBoundedWhenPppdIgnoresIt) {
    Rig rig;
    // This script stands in for a pppd that will not end. An ignored signal stays ignored across
    // exec, and exec keeps the process id, so the number written to the file is that of the sleep.
    // The two address lines go to descriptor 4, where they are read as the log of a link that came
    // up, so the open succeeds first.
    rig.lines.UsePppdScript("trap '' TERM\n"
                            "echo $$ >\"" + rig.lines.Box().Path() + "/pid\"\n"
                            "printf 'local  IP address 10.1.0.2\\nremote IP address 10.1.0.1\\n' >&4\n"
                            "exec sleep 1000\n",  // TERM stays ignored; killed, it leaves no child
                            "stubborn-pppd");
    // Shortens the time the hang-up waits for pppd to end by itself, so the kill comes well inside
    // the five seconds allowed below.
    pf::ras::SetHangUpGraceForTest(700ms);
    ASSERT_EQ(OXAResult_NoError, rig.conduit->OpenSync());
    // A missing file gives "0", which the next check turns into a plain failure. It also matters
    // for the kill further down, where process id 0 would mean the test's own process group.
    const pid_t pid = std::stoi(rig.lines.Box().Read("pid").value_or("0"));
    ASSERT_GT(pid, 0);
    const auto closing = Clock::now();
    EXPECT_EQ(OXAResult_NoError, rig.conduit->Close());
    EXPECT_LT(Clock::now() - closing, 5s);
    // Signal 0 delivers nothing and just asks whether the process exists. A killed child that
    // nobody has waited for would still be found, so this also shows that it was reaped.
    EXPECT_NE(0, kill(pid, 0)) << "pppd was killed";
    EXPECT_EQ(1, rig.reports.Count(OXAResult_ProgressIndication, OXAProgress_ModemDisconnected));
}

// The entry name decides what counts as stale. A box with another entry name must leave the first
// connection up, while one with the same name must take it down before its own dial.
TEST(DunBox, AStaleConnectionOfItsEntryIsHungUpButNoOther) {
    Rig first;
    first.lines.Add("Second Modem", Connecting());
    ASSERT_EQ(OXAResult_NoError, first.conduit->OpenSync());
    ASSERT_EQ(1u, first.Connections());

    // Another entry on the second line leaves the first connection alone.
    auto* other = new OXAConduit(first.core, "other");
    auto* otherBox = new OXABoxDUN(other);
    otherBox->SetProperty(OXAProperty_DUNEntryName, "Other");
    otherBox->SetProperty(OXAProperty_DUNDeviceType, "modem");
    otherBox->SetProperty(OXAProperty_DUNDeviceName, "Second Modem");
    otherBox->SetProperty(OXAProperty_DUNPhoneNumber, "777");
    ASSERT_EQ(OXAResult_NoError, other->OpenSync());
    EXPECT_EQ(2u, first.Connections());
    EXPECT_EQ(0, first.lines.Modem(0).DtrDrops());
    // Frees the second line, which the next box needs for its dial.
    EXPECT_EQ(OXAResult_NoError, other->Close());

    // A second box of the entry "VEK" hangs the first one's connection up before it dials.
    auto* again = new OXAConduit(first.core, "again");
    oxaserialtest::Reports againReports;
    againReports.Attach(again);
    // Sets no entry name and so has the default "VEK", the same as the rig's box.
    auto* againBox = new OXABoxDUN(again);
    againBox->SetProperty(OXAProperty_DUNDeviceType, "modem");
    againBox->SetProperty(OXAProperty_DUNDeviceName, "Second Modem");
    againBox->SetProperty(OXAProperty_DUNPhoneNumber, "888");
    ASSERT_EQ(OXAResult_NoError, again->OpenSync());
    EXPECT_EQ(1, first.lines.Modem(0).DtrDrops()) << "the first line was hung up";
    // One connection and not two: the old one is gone and the new one has taken its place.
    EXPECT_EQ(1u, first.Connections());
    const auto progress = againReports.Progress();
    ASSERT_GE(progress.size(), 2u);
    // The hang-up of the old connection is reported to the new conduit, ahead of its own dial
    // steps.
    EXPECT_EQ(OXAProgress_ModemDisconnecting, progress[0]);
    EXPECT_EQ(OXAProgress_ModemDisconnected, progress[1]);
    EXPECT_EQ(OXAResult_NoError, again->Close());
    delete again;
    delete other;
}

// The value is changed for the time of the connection and put right at the close. A value that was
// there comes back, 1400 to 1450 to 1400; where there was none, 1500 is left behind instead of the
// value being removed.
TEST(DunBox, TheAdaptersIpMtuIsTheBoxsWhileConnected) {
    struct Case {
        const char* before;  // the value before; none: no value
        const char* after;
    };
    const Case cases[] = {{"1400", "1400"}, {nullptr, "1500"}};
    for (const Case& c : cases) {
        // The last part of this test expects the adapter's key to be absent, so a key made under
        // one rig must not be seen under the next.
        Rig rig;
        pf::registry::Key root = pf::registry::Key::RootKey(pf::registry::Root::LocalMachine);
        pf::registry::Key key;
        ASSERT_EQ(pf::registry::Status::Ok, root.Create(pf::ras::kDialupAdapterKey, &key));
        if (c.before) {
            // The terminator is added by hand, because the string is stored with the length it
            // has.
            ASSERT_EQ(pf::registry::Status::Ok,
                      key.SetValue("IPMTU", pf::registry::kTypeString, std::string(c.before) + '\0'));
        }
        // Reads the value afresh at each call. A missing value reads as "none", which keeps it
        // apart from an empty one, and c_str() cuts the stored terminator off.
        const auto value = [&] {
            std::uint32_t type = 0;
            std::string data;
            if (key.QueryValue("IPMTU", &type, &data) != pf::registry::Status::Ok) return std::string("none");
            return std::string(data.c_str());
        };
        ASSERT_EQ(OXAResult_NoError, rig.conduit->OpenSync());
        // 1450 is the box's default MTU, as the rig sets no other. The same number must reach pppd
        // as the argument after "mtu".
        EXPECT_EQ("1450", value());
        EXPECT_NE(std::string::npos, rig.lines.Box().Read("args").value_or("").find("\nmtu\n1450\n"));
        EXPECT_EQ(OXAResult_NoError, rig.conduit->Close());
        EXPECT_EQ(c.after, value());
    }
    // Without the adapter's key nothing is written.
    Rig rig;
    ASSERT_EQ(OXAResult_NoError, rig.conduit->OpenSync());
    pf::registry::Key key;
    EXPECT_NE(pf::registry::Status::Ok,
              pf::registry::Key::RootKey(pf::registry::Root::LocalMachine).Open(pf::ras::kDialupAdapterKey, &key));
    // Without the key the MTU is not handed to pppd either, so the two go together.
    EXPECT_EQ(std::string::npos, rig.lines.Box().Read("args").value_or("").find("\nmtu\n"));
}

TEST(DunBox, ConfiguredNameServersMakeTheEntryNameItsOwn) {
    Rig rig;
    // Just the second server is set, which leaves the first at 0 and shows below that the pair is
    // taken as configured and not filled up from the link.
    ASSERT_EQ(OXAResult_NoError, rig.box->SetProperty(OXAProperty_DUNPeerDNS2, static_cast<OxaInt>(inet_addr("192.0.2.9"))));
    ASSERT_EQ(OXAResult_NoError, rig.conduit->OpenSync());
    pf::ras::EntryRecord entry{};
    entry.size = sizeof entry;
    std::uint32_t size = sizeof entry;
    ASSERT_EQ(0u, pf::ras::RasGetEntryProperties(nullptr, "VEK", &entry, &size, nullptr, nullptr));
    // This is the 0x2010 of an entry without name servers plus the bit 0x4, which is set when the
    // box brings its own.
    EXPECT_EQ(0x2014u, entry.options);
    EXPECT_EQ(0u, entry.dnsAddress);
    EXPECT_EQ(inet_addr("192.0.2.9"), entry.dnsAddressAlt);
    // The connection's name servers are the entry's, not the peer's.
    EXPECT_EQ(0u, rig.Integer(OXAProperty_DUNPeerDNS1));
    EXPECT_EQ(static_cast<OxaInt>(inet_addr("192.0.2.9")), rig.Integer(OXAProperty_DUNPeerDNS2));
    EXPECT_EQ(OXAResult_NoError, rig.conduit->Close());
    // A configured one stays after Close.
    ASSERT_EQ(OXAResult_NoError, rig.box->SetProperty(OXAProperty_DUNPeerDNS2, static_cast<OxaInt>(inet_addr("192.0.2.9"))));
}

TEST(DunBox, TheDeviceIsChosenByTypeAndName) {
    // The first of its type when no name is set, the named one when one is, none of another type.
    Rig rig;
    rig.lines.Add("Second Modem", Connecting());
    rig.box->SetProperty(OXAProperty_DUNDeviceName, "Second Modem");
    ASSERT_EQ(OXAResult_NoError, rig.conduit->OpenSync());
    EXPECT_TRUE(rig.lines.Modem(1).WaitForCommand("ATDT5551234", 0ms));
    // The modem that was not chosen must not have seen a single command, not even one of the
    // initialization.
    EXPECT_TRUE(rig.lines.Modem(0).Commands().empty());
    EXPECT_EQ(OXAResult_NoError, rig.conduit->Close());

    rig.box->SetProperty(OXAProperty_DUNDeviceType, "isdn");
    // The name has to be cleared, as otherwise the box would still ask for the second modem
    // instead of searching by type.
    rig.box->SetProperty(OXAProperty_DUNDeviceName, "");
    rig.reports.Clear();
    EXPECT_EQ(OXAResult_Error, rig.conduit->OpenSync()) << "no ISDN device: the entry cannot be written";
    // The name stays empty: a failed search must not fall back to one of the two modems.
    EXPECT_EQ("", rig.Text(OXAProperty_DUNDeviceName));
    EXPECT_TRUE(rig.box->GetState() & OXAObjectState_Broken);
    EXPECT_EQ(0u, rig.Connections());
}

TEST(DunBox, TheReportedSpeedIsLookedUpAndLimitedByTheDeviceType) {
    // Each row holds the type, the speed put in and the speed expected. A 0 becomes the limit of
    // the type, a higher speed is cut to it and a lower one is kept: for a modem 0 gives 57600,
    // 115200 gives 57600 and 28800 stays. A type without a limit passes the number through, so its
    // 0 stays 0.
    const std::tuple<const char*, std::uint32_t, std::uint32_t> table[] = {
        {"modem", 0, 57600},  {"modem", 28800, 28800}, {"modem", 115200, 57600},
        {"isdn", 0, 64000},   {"isdn", 128000, 64000}, {"isdn", 56000, 56000},
        {"GENERIC", 0, 0},    {"GENERIC", 1000000, 1000000},
    };
    for (const auto& [type, speed, limited] : table)
        EXPECT_EQ(limited, OXABoxDUN::LimitReportedSpeed(type, speed)) << type << " " << speed;

    // Read while 0: telephony is asked; a modem line without a call reports the modem's limit.
    Rig rig;
    // Named by hand, since no open has run that could have chosen the device.
    rig.box->SetProperty(OXAProperty_DUNDeviceName, kLine);
    EXPECT_EQ(57600u, rig.Integer(OXAProperty_DUNReportedSpeed));
    rig.box->SetProperty(OXAProperty_DUNDeviceType, "isdn");
    rig.box->Close();  // a reset of the speed
    EXPECT_EQ(64000u, rig.Integer(OXAProperty_ModemReportedSpeed));
}

TEST(DunBox, TextsThatCouldBecomeCommandsFailTheOpenBeforeAnythingRuns) {
    // The phone numbers hold a separator, a carriage return or letters, the user name holds a line
    // break that would start a new option, and the entry names hold path parts or a line break.
    const std::pair<std::uint32_t, const char*> bad[] = {
        {OXAProperty_DUNPhoneNumber, "5551234;H"},   {OXAProperty_DUNPhoneNumber, "5551234\rATZ"},
        {OXAProperty_DUNPhoneNumber, "call me"},     {OXAProperty_DUNUserName, "user\nplugin x.so"},
        {OXAProperty_DUNEntryName, "VEK\\..\\x"},    {OXAProperty_DUNEntryName, "VEK\nname"},
    };
    for (const auto& [id, text] : bad) {
        Rig rig;
        // The set accepts the text as it is; the refusal comes from the open. A caller therefore
        // cannot take a successful set as proof that the text is usable.
        ASSERT_EQ(OXAResult_NoError, rig.box->SetProperty(id, text));
        EXPECT_EQ(OXAResult_Error, rig.conduit->OpenSync()) << text;
        // No byte reached the modem and no arguments were recorded for pppd, so the texts are
        // checked before the first of them is used.
        EXPECT_TRUE(rig.lines.Modem().Received().empty()) << text;
        EXPECT_FALSE(rig.lines.Box().Read("args").has_value()) << text;
        EXPECT_EQ(0u, rig.Connections()) << text;
    }
}

TEST(DunBox, ANotifierCallForAnUnknownConnectionIsIgnored) {
    mivtest::LogCapture log;
    // Called directly with no box in existence, so the lookup must end in a log line and nothing
    // else.
    OXABoxDUN::DunCallback(0x7777, 0xCCCD, pf::ras::kStateConnected, 0, 0);
    EXPECT_NE(std::string::npos, log.Stdout().find("OXABoxDUN::DunCallback(..) : DUN Instantiation not found."));
}

TEST(DunBox, OnWindows9xTheMtuLivesInTheDialUpAdaptersClassKey) {
    pf::OsPersonality windows98;
    ASSERT_TRUE(pf::ParseOsPersonality("1:4.10.2222: A ", &windows98));
    // The pointer is handed over, so the variable must live until the reset at the end of the
    // test. It is set before the rig is made, so the box never runs under another system version
    // here.
    pf::SetOsPersonalityForTest(&windows98);
    Rig rig;
    pf::registry::Key root = pf::registry::Key::RootKey(pf::registry::Root::LocalMachine);
    pf::registry::Key net, other, adapter;
    // Under this key the adapters are numbered subkeys, and the box has to find its own by the
    // description. The network card comes first, so taking the first subkey would fail the test.
    ASSERT_EQ(pf::registry::Status::Ok, root.Create("System\\CurrentControlSet\\Services\\Class\\Net", &net));
    ASSERT_EQ(pf::registry::Status::Ok, net.Create("0000", &other));
    // The explicit lengths keep the terminator in the stored data: 6 characters and 1 for the
    // card, 15 and 1 for the dial-up adapter.
    ASSERT_EQ(pf::registry::Status::Ok, other.SetValue("DriverDesc", pf::registry::kTypeString, std::string("NE2000\0", 7)));
    ASSERT_EQ(pf::registry::Status::Ok, net.Create("0001", &adapter));
    ASSERT_EQ(pf::registry::Status::Ok,
              adapter.SetValue("DriverDesc", pf::registry::kTypeString, std::string("Dial-Up Adapter\0", 16)));
    ASSERT_EQ(OXAResult_NoError, rig.conduit->OpenSync());
    std::uint32_t type = 0;
    std::string data;
    ASSERT_EQ(pf::registry::Status::Ok, adapter.QueryValue("IPMTU", &type, &data));
    EXPECT_STREQ("1450", data.c_str());
    // The card's subkey must have gained no value while the dial-up adapter's was written.
    EXPECT_NE(pf::registry::Status::Ok, other.QueryValue("IPMTU", &type, &data));
    EXPECT_EQ(OXAResult_NoError, rig.conduit->Close());
    ASSERT_EQ(pf::registry::Status::Ok, adapter.QueryValue("IPMTU", &type, &data));
    // There was no value before, so the close leaves 1500 here as well.
    EXPECT_STREQ("1500", data.c_str());
    pf::SetOsPersonalityForTest(nullptr);
}

}  // namespace
