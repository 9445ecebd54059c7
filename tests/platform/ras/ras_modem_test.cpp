// Dial-ups over modem lines: the phonebook's modem entries, the modem dialogue before pppd, the
// states and errors a dial reports, its projection and the telephony's view of the call.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/ras/pppd_runner.h"
#include "platform/ras/ras.h"
#include "platform/registry/registry_store.h"
#include "platform/tapi/tapi.h"
#include "platform/wan/miniport.h"
#include "tests/support/dialup_test_support.h"

namespace {

using namespace std::chrono_literals;
using pf::ras::RasConnHandle;
using Clock = std::chrono::steady_clock;

constexpr char kEntry[] = "VEK";
constexpr char kLine[] = "Lab Modem";

// Notifier appends to seen in the order the reports come, while the test's thread waits and reads,
// so the lock guards each access from the two sides. Searches run from the front: if a state comes
// twice, the first report counts.
struct Events {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::array<std::uint32_t, 3>> seen;  // state, error, extended error
    // A state that was reported before the call counts too. With a timeout of 0 this is a plain
    // question whether the state has come so far.
    bool Wait(std::uint32_t state, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> l(lock);
        return changed.wait_for(l, timeout, [&] {
            for (const auto& s : seen)
                if (s[0] == state) return true;
            return false;
        });
    }
    // Zeros come back when the state was never reported, which looks like a report without an
    // error. Wait for the state first to tell the two apart.
    std::array<std::uint32_t, 3> Of(std::uint32_t state) {
        std::lock_guard<std::mutex> l(lock);
        for (const auto& s : seen)
            if (s[0] == state) return s;
        return {0, 0, 0};
    }
    std::vector<std::uint32_t> States() {
        std::lock_guard<std::mutex> l(lock);
        std::vector<std::uint32_t> states;
        for (const auto& s : seen) states.push_back(s[0]);
        return states;
    }
};
// The notifier gets no context pointer of the caller's, so it finds the running test's Events
// through this global.
Events* g_events = nullptr;

// The five parameters are the form that belongs to notifier type 1, the value that Dial passes to
// RasDial. It uses g_events without a test for null, so the pointer must be set for as long as a
// dial can still report.
void Notifier(RasConnHandle, std::uint32_t, std::uint32_t state, std::uint32_t error, std::uint32_t ext) {
    std::lock_guard<std::mutex> l(g_events->lock);
    g_events->seen.push_back({state, error, ext});
    g_events->changed.notify_all();
}

class RasModemTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Without a miniport the modem line is telephony's device 0, the number TelephonyCallRates
        // opens. TearDown gives the choice back with -1.
        pf::wan::SetMiniportPresenceForTest(0);
        g_events = &events;
    }
    // The order matters: a dial still under way could call Notifier, so the connection has to be
    // gone before g_events is cleared. Tests that hang up themselves set handle to 0 and skip this
    // part.
    void TearDown() override {
        if (handle) {
            pf::ras::RasHangUp(handle);
            WaitGone(handle, 30000ms);
        }
        g_events = nullptr;
        pf::wan::SetMiniportPresenceForTest(-1);
    }

    // The entry's name is fixed, so a second call replaces the entry. The DNS addresses are in
    // network byte order, as inet_addr returns them, and 0 stands for none.
    void WriteEntry(std::uint32_t options = pf::ras::kOptionRemoteDefaultGateway, std::uint32_t dns1 = 0,
                    std::uint32_t dns2 = 0, const char* number = "5551234") {
        pf::ras::EntryRecord e{};
        // The size tells RAS which layout of the record the caller uses, so it has to be set
        // before the call.
        e.size = sizeof e;
        e.options = options;
        e.netProtocols = pf::ras::kNetProtocolIp;
        e.framingProtocol = pf::ras::kFramingPpp;
        e.dnsAddress = dns1;
        e.dnsAddressAlt = dns2;
        std::snprintf(e.deviceType, sizeof e.deviceType, "%s", pf::ras::kDeviceTypeModem);
        std::snprintf(e.deviceName, sizeof e.deviceName, "%s", kLine);
        std::snprintf(e.localPhoneNumber, sizeof e.localPhoneNumber, "%s", number);
        ASSERT_EQ(0u, pf::ras::RasSetEntryProperties(nullptr, kEntry, &e, sizeof e, nullptr, 0));
    }
    // An empty number means that the entry's own is dialled. A result of 0 says only that the dial
    // has begun; how it ends comes through Notifier. A dial refused outright returns its error
    // here and leaves handle at 0.
    std::uint32_t Dial(const char* user = "dial-user", const char* password = "dial-Geheim", const char* number = "") {
        pf::ras::DialParams p{};
        p.size = sizeof p;
        std::snprintf(p.entryName, sizeof p.entryName, "%s", kEntry);
        std::snprintf(p.phoneNumber, sizeof p.phoneNumber, "%s", number);
        std::snprintf(p.userName, sizeof p.userName, "%s", user);
        std::snprintf(p.password, sizeof p.password, "%s", password);
        return pf::ras::RasDial(nullptr, nullptr, &p, 1, reinterpret_cast<void*>(&Notifier), &handle);
    }
    // RasHangUp may return while pppd and the modem are still being ended; the connection is
    // really gone when its handle becomes invalid. This asks every 10 ms, and false means that it
    // was still there at the deadline.
    static bool WaitGone(RasConnHandle h, std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        pf::ras::ConnStatus s{};
        s.size = sizeof s;
        while (pf::ras::RasGetConnectStatus(h, &s) != pf::ras::kErrorInvalidHandle) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
    // The rate of the calls telephony sees on the modem line (device 0: no miniport here).
    std::vector<std::uint32_t> TelephonyCallRates() {
        // A step that fails gives an empty list, the same as no call. An empty result therefore
        // proves something only where the same test has also seen a rate.
        pf::tapi::HLineApp app = 0;
        std::uint32_t devices = 0;
        std::vector<std::uint32_t> rates;
        if (pf::tapi::lineInitialize(&app, nullptr, +[](std::uintptr_t, std::uint32_t, std::uintptr_t, std::uintptr_t,
                                                        std::uintptr_t, std::uintptr_t) {},
                                     nullptr, &devices) != 0)
            return rates;
        pf::tapi::HLine line = 0;
        if (devices > 0 &&
            pf::tapi::lineOpen(app, 0, &line, 0x00020002, 0, 0, pf::tapi::kCallPrivilegeNone, 0, nullptr) == 0) {
            // A call list is a header with the handles behind it in the same buffer, so this makes
            // room for eight. totalSize tells telephony how much it may fill.
            std::vector<std::uint8_t> buffer(sizeof(pf::tapi::LineCallList) + 8 * sizeof(pf::tapi::HCall));
            auto* list = reinterpret_cast<pf::tapi::LineCallList*>(buffer.data());
            list->totalSize = static_cast<std::uint32_t>(buffer.size());
            if (pf::tapi::lineGetNewCalls(line, 0, pf::tapi::kCallSelectLine, list) == 0) {
                for (std::uint32_t i = 0; i < list->callsNum; ++i) {
                    pf::tapi::HCall call = 0;
                    // callsOffset counts bytes from the start of the buffer. The handle is copied
                    // out because nothing promises that its place is aligned for it.
                    std::memcpy(&call, buffer.data() + list->callsOffset + i * sizeof call, sizeof call);
                    pf::tapi::LineCallInfo info{};
                    info.totalSize = sizeof info;
                    if (pf::tapi::lineGetCallInfo(call, &info) == 0) rates.push_back(info.rate);
                }
            }
        }
        // In TAPI, shutting the application down also lets go of its lines and calls, so neither
        // is closed one by one.
        pf::tapi::lineShutdown(app);
        return rates;
    }

    mivtest::dialup::ModemLines lines;
    Events events;
    RasConnHandle handle = 0;
};

TEST_F(RasModemTest, TheModemLinesAreDevices) {
    lines.Add(kLine, mivtest::dialup::Connecting());
    lines.Add("Second Modem", mivtest::dialup::Connecting());
    pf::ras::DeviceRecord records[4] = {};
    // The size goes into the first record alone, and bytes gives the room in the whole array, here
    // four records for two modems. The devices come back in the order in which they were added.
    records[0].size = sizeof records[0];
    std::uint32_t bytes = sizeof records, count = 0;
    ASSERT_EQ(0u, pf::ras::RasEnumDevices(records, &bytes, &count));
    ASSERT_EQ(2u, count);
    EXPECT_STREQ("modem", records[0].deviceType);
    EXPECT_STREQ(kLine, records[0].deviceName);
    EXPECT_STREQ("Second Modem", records[1].deviceName);
}

TEST_F(RasModemTest, AModemDialTalksToTheModemThenRunsPppdOnItsLine) {
    lines.Add(kLine, mivtest::dialup::Connecting("CONNECT 33600/V42"));
    mivtest::wan::FakePppd fake;
    fake.logLines = mivtest::dialup::LinkUpLog("10.20.0.2", "10.20.0.1", "10.20.0.53", "10.20.0.54");
    lines.UseFakePppd(fake);
    WriteEntry();
    ASSERT_EQ(0u, Dial());
    ASSERT_TRUE(events.Wait(pf::ras::kStateConnected, 10000ms)) << lines.Modem().Received();
    // The whole sequence is compared, so a state that is missing, repeated or out of order fails.
    // AllDevicesConnected marks the step from the modem to pppd: a dial that fails at the modem
    // does not reach it.
    const std::vector<std::uint32_t> states = {pf::ras::kStateOpenPort,        pf::ras::kStatePortOpened,
                                               pf::ras::kStateConnectDevice,   pf::ras::kStateDeviceConnected,
                                               pf::ras::kStateAllDevicesConnected, pf::ras::kStateAuthenticate,
                                               pf::ras::kStateAuthenticated,   pf::ras::kStateConnected};
    EXPECT_EQ(states, events.States());
    EXPECT_EQ((std::vector<std::string>{"AT", "ATE0V1", "ATDT5551234"}), lines.Modem().Commands());

    // The same projection is asked for in two layouts, told apart by the size field: this longer
    // one has room for the name servers, the plain one has only the addresses.
    pf::ras::PppIpProjectionNameServers full{};
    full.size = sizeof full;
    std::uint32_t size = sizeof full;
    ASSERT_EQ(0u, pf::ras::RasGetProjectionInfo(handle, pf::ras::kProjectionPppIp, &full, &size));
    EXPECT_STREQ("10.20.0.2", full.ipAddress);
    EXPECT_STREQ("10.20.0.1", full.serverIpAddress);
    EXPECT_STREQ("10.20.0.53", full.dnsAddress);
    EXPECT_STREQ("10.20.0.54", full.dnsAddressAlt);
    pf::ras::PppIpProjection plain{};
    plain.size = sizeof plain;
    // The size goes in and out through the same variable, so it is set anew for the shorter
    // record.
    size = sizeof plain;
    ASSERT_EQ(0u, pf::ras::RasGetProjectionInfo(handle, pf::ras::kProjectionPppIp, &plain, &size));
    EXPECT_STREQ("10.20.0.2", plain.ipAddress);

    // pppd runs on the modem's port, watching its lines, with the login; the password only on
    // its descriptor.
    const std::string args = lines.Box().Read("args").value_or("");
    // The fake writes one argument to a line. The port has to be the first, so its path is looked
    // for at position 0, with the line end to make sure that it is the whole argument.
    EXPECT_EQ(0u, args.find(lines.Pty().SlavePath() + "\n")) << args;
    // The line ends round each word make it match whole arguments only, and in the case of user
    // they also show that the name follows directly as its value.
    for (const char* word : {"\nmodem\n", "\ncrtscts\n", "\nuser\ndial-user\n", "\ndefaultroute\n"})
        EXPECT_NE(std::string::npos, args.find(word)) << word << args;
    EXPECT_EQ(std::string::npos, args.find("\nmtu\n")) << "no MTU set for dial-up links here";
    EXPECT_EQ(std::string::npos, args.find("dial-Geheim"));
    EXPECT_EQ("dial-Geheim", lines.Box().Read("password").value_or(""));

    pf::ras::ConnRecord connections[2] = {};
    connections[0].size = sizeof connections[0];
    std::uint32_t bytes = sizeof connections, count = 0;
    ASSERT_EQ(0u, pf::ras::RasEnumConnections(connections, &bytes, &count));
    ASSERT_EQ(1u, count);
    EXPECT_STREQ(kEntry, connections[0].entryName);
    EXPECT_STREQ("modem", connections[0].deviceType);
    EXPECT_STREQ(kLine, connections[0].deviceName);
    // The rate is the number from the modem's CONNECT 33600/V42, carried through the dialogue and
    // the connection to telephony.
    EXPECT_EQ(std::vector<std::uint32_t>{33600}, TelephonyCallRates());

    const auto started = Clock::now();
    EXPECT_EQ(0u, pf::ras::RasHangUp(handle));
    EXPECT_TRUE(WaitGone(handle, 20000ms));
    EXPECT_LT(Clock::now() - started, 5s) << "pppd ends at once on SIGTERM; the modem confirms the DTR drop";
    EXPECT_EQ(1, lines.Modem().DtrDrops());
    EXPECT_FALSE(lines.Modem().InDataMode());
    // The helper found the call a moment ago with the same steps, so an empty list now means that
    // the call has ended.
    EXPECT_TRUE(TelephonyCallRates().empty());
    EXPECT_FALSE(events.Wait(pf::ras::kStateDisconnected, 50ms)) << "nothing is reported after the hang-up";
    // The connection is gone, and 0 keeps TearDown from hanging it up a second time.
    handle = 0;
}

TEST_F(RasModemTest, EveryModemOutcomeAndPppdExitEndsTheDialWithItsError) {
    struct Case {
        std::vector<std::string> modem;  // dial outcome; empty: CONNECT, then pppd exits
        int pppdExit;
        std::uint32_t error;
    };
    // An empty modem list stands for a call that connects, after which pppd ends with the given
    // code: 19 gives the authentication failure, for example. The last row is a pppd that ends
    // without a fault, so the dial ends as disconnected with error 0.
    const Case cases[] = {
        {{"BUSY"}, 0, pf::ras::kErrorLineBusy},
        {{"VOICE"}, 0, pf::ras::kErrorVoiceAnswer},
        {{"NO ANSWER"}, 0, pf::ras::kErrorNoAnswer},
        {{"NO CARRIER"}, 0, pf::ras::kErrorNoCarrier},
        {{"NO DIALTONE"}, 0, pf::ras::kErrorNoDialtone},
        {{"ERROR"}, 0, pf::ras::kErrorHardwareFailure},
        {{}, 19, pf::ras::kErrorAuthenticationFailure},
        {{}, 10, pf::ras::kErrorPppTimeout},
        {{}, 16, pf::ras::kErrorPortDisconnected},
        {{}, 2, pf::ras::kErrorPortNotAvailable},
        {{}, 0, 0},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        // Each case gets a modem and a pppd of its own; the fixture's lines stay empty in this
        // test.
        mivtest::dialup::ModemLines rig;
        rig.Add(kLine, c.modem.empty() ? mivtest::dialup::Connecting() : mivtest::dialup::Answering(c.modem));
        mivtest::wan::FakePppd fake;
        // The log stops before an address, so the link never comes up and Connected must not be
        // reported, whatever the exit code.
        fake.logLines = {"Connect: ppp0 <--> /dev/pts/0"};
        fake.exitCode = c.pppdExit;
        rig.UseFakePppd(fake);
        WriteEntry();
        // States left from the case before would satisfy the waits below at once.
        events.seen.clear();
        ASSERT_EQ(0u, Dial()) << i;
        ASSERT_TRUE(events.Wait(pf::ras::kStateDisconnected, 10000ms)) << i;
        EXPECT_EQ(c.error, events.Of(pf::ras::kStateDisconnected)[1]) << i;
        EXPECT_FALSE(events.Wait(pf::ras::kStateConnected, 0ms)) << i;
        // The end has been reported by now, so what was to come before it is already in the list
        // and a wait of 0 is enough. AllDevicesConnected must have come exactly when the modem
        // connected.
        EXPECT_EQ(c.modem.empty(), events.Wait(pf::ras::kStateAllDevicesConnected, 0ms)) << i;
        pf::ras::ConnStatus status{};
        status.size = sizeof status;
        ASSERT_EQ(0u, pf::ras::RasGetConnectStatus(handle, &status)) << "the handle stays until the hang-up";
        EXPECT_EQ(pf::ras::kStateDisconnected, status.state);
        EXPECT_EQ(c.error, status.error);
        // The modem was hung up and the port let go before the end was reported.
        EXPECT_FALSE(mivtest::DescriptorOpenOn(rig.Pty().SlavePath())) << i;
        EXPECT_EQ(0u, pf::ras::RasHangUp(handle));
        // There is no WaitGone here: the dial had already ended and released its port, so the
        // hang-up has only the handle to give up and it is invalid at once.
        EXPECT_EQ(pf::ras::kErrorInvalidHandle, pf::ras::RasGetConnectStatus(handle, &status));
        handle = 0;
    }
}

TEST_F(RasModemTest, TextsThatCouldBecomeCommandsAreRefusedBeforeAnythingRuns) {
    lines.Add(kLine, mivtest::dialup::Connecting());
    lines.UseFakePppd({});
    WriteEntry();
    // The refusal is RasDial's own result, before a connection exists, so no state has to be
    // waited for. The semicolon and the line end would let the modem read more than a number; in
    // the user name the line break is refused as well.
    EXPECT_EQ(pf::ras::kErrorInvalidParameter, Dial("dial-user", "x", "5551234;H"));
    EXPECT_EQ(pf::ras::kErrorInvalidParameter, Dial("dial-user", "x", "5551234\rATZ"));
    EXPECT_EQ(pf::ras::kErrorInvalidParameter, Dial("user\nplugin evil.so", "x"));
    EXPECT_EQ(0u, handle);
    // WriteEntry expects the entry to be stored even with this number. The check therefore has to
    // come at the dial, for the entry's number as much as for one given with the call.
    WriteEntry(pf::ras::kOptionRemoteDefaultGateway, 0, 0, "0800 DIAL ME");
    EXPECT_EQ(pf::ras::kErrorInvalidParameter, Dial());
    EXPECT_TRUE(lines.Modem().Received().empty());
    EXPECT_FALSE(lines.Box().Read("args").has_value()) << "no pppd ran";

    // A user name that looks like options is one argument, the value of "user".
    WriteEntry();
    mivtest::wan::FakePppd fake;
    fake.logLines = {"Connect: ppp0 <--> /dev/pts/0"};
    lines.UseFakePppd(fake);
    ASSERT_EQ(0u, Dial("--plugin evil.so", "x"));
    ASSERT_TRUE(lines.Box().WaitFor("args", 10000ms));
    const std::string args = lines.Box().Read("args").value_or("");
    const auto at = args.find("\nuser\n--plugin evil.so\n");
    EXPECT_NE(std::string::npos, at) << args;
    // "\nuser\n" is six characters long, so at + 6 is where the value begins. That the first
    // --plugin is found there shows that the text does not turn up earlier as an option.
    EXPECT_EQ(at + 6, args.find("--plugin")) << "nowhere else" << args;
}

TEST_F(RasModemTest, AHangUpDuringTheDialogueEndsTheDialAtOnce) {
    lines.Add(kLine, mivtest::dialup::Answering({}));  // the far end never answers
    lines.UseFakePppd({});
    WriteEntry();
    ASSERT_EQ(0u, Dial());
    // The hang-up is to meet a dialogue that waits for the far end, so it has to come after the
    // dial command has reached the modem.
    ASSERT_TRUE(lines.Modem().WaitForCommand("ATDT5551234", 10000ms));
    const auto started = Clock::now();
    EXPECT_EQ(0u, pf::ras::RasHangUp(handle));
    EXPECT_TRUE(WaitGone(handle, 10000ms));
    // No reply is ever coming, so an end within 2 s shows that the hang-up broke off the wait and
    // did not sit out the dial's time limit.
    EXPECT_LT(Clock::now() - started, 2s);
    EXPECT_EQ(1, lines.Modem().DtrDrops());
    EXPECT_FALSE(mivtest::DescriptorOpenOn(lines.Pty().SlavePath()));
    EXPECT_FALSE(lines.Box().Read("args").has_value()) << "no pppd ran";
    handle = 0;
}

TEST_F(RasModemTest, APppdThatIgnoresTheHangUpIsKilledInTime) {
    lines.Add(kLine, mivtest::dialup::Connecting());
    // It reports the link and then ignores SIGTERM.
    lines.UsePppdScript("trap '' TERM\n"
                        "echo $$ >\"" + lines.Box().Path() + "/pid\"\n"
                        "printf 'local  IP address 10.1.0.2\\nremote IP address 10.1.0.1\\n' >&4\n"
                        "exec sleep 1000\n",  // TERM stays ignored; killed, it leaves no child
                        "stubborn-pppd");
    // This is the time a pppd has to end after the hang-up before it is killed. Shortened to 700
    // ms, it lets the whole hang-up fit into the 5 s below.
    pf::ras::SetHangUpGraceForTest(700ms);
    WriteEntry();
    ASSERT_EQ(0u, Dial());
    ASSERT_TRUE(events.Wait(pf::ras::kStateConnected, 10000ms));
    // The script writes the shell's own pid, and exec keeps that pid for sleep, so this is the
    // very process the runner signals.
    const pid_t pid = std::stoi(lines.Box().Read("pid").value_or("0"));
    // With 0, the kill further down would ask about this test's own process group and always find
    // it.
    ASSERT_GT(pid, 0);
    const auto started = Clock::now();
    EXPECT_EQ(0u, pf::ras::RasHangUp(handle));
    EXPECT_TRUE(WaitGone(handle, 20000ms));
    EXPECT_LT(Clock::now() - started, 5s);
    // Signal 0 is not delivered; it only asks whether the process exists. A killed process nobody
    // has waited for still exists, so a failure here also shows that it was collected.
    EXPECT_NE(0, kill(pid, 0)) << "pppd was killed";
    EXPECT_EQ(1, lines.Modem().DtrDrops());
    handle = 0;
}

TEST_F(RasModemTest, TheEntrysNameServersStandForThePeers) {
    lines.Add(kLine, mivtest::dialup::Connecting());
    mivtest::wan::FakePppd fake;
    fake.logLines = mivtest::dialup::LinkUpLog("10.20.0.2", "10.20.0.1", "10.20.0.53", "10.20.0.54");
    lines.UseFakePppd(fake);
    WriteEntry(pf::ras::kOptionRemoteDefaultGateway | pf::ras::kOptionSpecificNameServers, 0, inet_addr("192.0.2.7"));
    // Reading the entry back shows that the phonebook keeps the empty first place and does not
    // move the second address up.
    pf::ras::EntryRecord back{};
    back.size = sizeof back;
    std::uint32_t size = sizeof back;
    ASSERT_EQ(0u, pf::ras::RasGetEntryProperties(nullptr, kEntry, &back, &size, nullptr, nullptr));
    EXPECT_EQ(0u, back.dnsAddress);
    EXPECT_EQ(inet_addr("192.0.2.7"), back.dnsAddressAlt);
    ASSERT_EQ(0u, Dial());
    ASSERT_TRUE(events.Wait(pf::ras::kStateConnected, 10000ms));
    pf::ras::PppIpProjectionNameServers full{};
    full.size = sizeof full;
    size = sizeof full;
    ASSERT_EQ(0u, pf::ras::RasGetProjectionInfo(handle, pf::ras::kProjectionPppIp, &full, &size));
    EXPECT_STREQ("", full.dnsAddress);
    EXPECT_STREQ("192.0.2.7", full.dnsAddressAlt);
}

TEST_F(RasModemTest, TheDialupAdaptersMtuBecomesPppds) {
    lines.Add(kLine, mivtest::dialup::Connecting());
    mivtest::wan::FakePppd fake;
    fake.logLines = {"Connect: ppp0 <--> /dev/pts/0"};
    lines.UseFakePppd(fake);
    pf::registry::Key root = pf::registry::Key::RootKey(pf::registry::Root::LocalMachine);
    pf::registry::Key key;
    ASSERT_EQ(pf::registry::Status::Ok, root.Create(pf::ras::kDialupAdapterKey, &key));
    // The value is stored as a string with its closing NUL, hence 5 bytes for four digits. The NUL
    // must not reach pppd: the argument expected below is exactly 1400.
    ASSERT_EQ(pf::registry::Status::Ok, key.SetValue(pf::ras::kDialupAdapterMtuValue, pf::registry::kTypeString,
                                                     std::string_view("1400\0", 5)));
    WriteEntry();
    ASSERT_EQ(0u, Dial());
    // The log brings no addresses, so this dial never reports Connected. The arguments are there
    // as soon as pppd starts, and TearDown ends what is left of the dial.
    ASSERT_TRUE(lines.Box().WaitFor("args", 10000ms));
    EXPECT_NE(std::string::npos, lines.Box().Read("args").value_or("").find("\nmtu\n1400\n"));
}

}  // namespace
