// The dial-up library: its phonebook, its devices, and dials with a fake pppd.
#include "platform/ras/ras.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "WanAdapter/WanLineCodec.h"
#include "platform/net/network_params.h"
#include "platform/pipes/message_pipe.h"
#include "platform/ras/pppd_runner.h"
#include "platform/ras/ras_service.h"
#include "platform/ras/ras_settings.h"
#include "platform/wan/miniport.h"
#include "tests/support/other_user.h"
#include "tests/support/temp_folders.h"
#include "tests/support/wan_test_support.h"

namespace {

using namespace std::chrono_literals;
using pf::ras::RasConnHandle;

pf::ras::EntryRecord MiniportEntry(unsigned line, std::uint32_t options) {
    pf::ras::EntryRecord e{};
    e.size = sizeof e;
    e.options = options;
    e.netProtocols = pf::ras::kNetProtocolIp;
    e.framingProtocol = pf::ras::kFramingPpp;
    // snprintf is given the field's own size, so a name that is too long is cut and still ends in
    // a zero byte.
    std::snprintf(e.deviceName, sizeof e.deviceName, "%s", pf::wan::LineName(line).c_str());
    std::snprintf(e.deviceType, sizeof e.deviceType, "%s", pf::ras::kDeviceTypeMiniport);
    std::snprintf(e.localPhoneNumber, sizeof e.localPhoneNumber, "0.0.0.0");
    return e;
}

// Shared ground for the tests that need lines but no running dial. The settings it touches belong
// to the process, so whatever SetUp or a test changes has to be put back in TearDown.
class RasTest : public ::testing::Test {
protected:
    void SetUp() override {
        WanInstallLineCodec();
        // 1 makes the miniport lines present whatever the machine has, 0 takes them away, and the
        // -1 in TearDown drops the override.
        pf::wan::SetMiniportPresenceForTest(1);
    }
    void TearDown() override {
        pf::ras::SetPppdProgramForTest("");
        pf::ras::SetPppdRunner(nullptr);
        pf::wan::Line(0).Close();
        pf::wan::Line(1).Close();
        pf::wan::SetMiniportPresenceForTest(-1);
    }
    // Both folders are members, so they are destroyed after TearDown has run: the fake pppd's file
    // is still there while the library is being told to forget it.
    mivtest::wan::Sandbox box;
    // No modem lines but those a test writes: the machine's serial devices stay out.
    mivtest::TempFolders lines{"miv-ras-lines", {{"MIV_TELEPHONY_DIR", "lines"}, {"MIV_SYSFS_DIR", "sys"}}, true};
};

// Stores an entry, reads it back and deletes it. The read uses another letter case than the store,
// so lookup by name must ignore case.
TEST_F(RasTest, PhonebookEntriesRoundTripAndGo) {
    const auto entry = MiniportEntry(0, pf::ras::kOptionRemoteDefaultGateway);
    ASSERT_EQ(0u, pf::ras::RasSetEntryProperties(nullptr, "The Internet (1)", &entry, sizeof entry, nullptr, 0));
    pf::ras::EntryRecord back{};
    // The size goes in twice, inside the record and through the pointer.
    back.size = sizeof back;
    std::uint32_t size = sizeof back;
    ASSERT_EQ(0u, pf::ras::RasGetEntryProperties(nullptr, "the internet (1)", &back, &size, nullptr, nullptr));
    EXPECT_EQ(pf::ras::kOptionRemoteDefaultGateway, back.options);
    EXPECT_STREQ("WAN Miniport (QEV) 1", back.deviceName);
    EXPECT_STREQ("0.0.0.0", back.localPhoneNumber);
    EXPECT_EQ(pf::ras::kFramingPpp, back.framingProtocol);
    EXPECT_EQ(0u, pf::ras::RasDeleteEntry(nullptr, "The Internet (1)"));
    // The second delete and the read after it must both report the entry as missing, which shows
    // that the first delete really removed it.
    EXPECT_EQ(pf::ras::kErrorCannotFindEntry, pf::ras::RasDeleteEntry(nullptr, "The Internet (1)"));
    EXPECT_EQ(pf::ras::kErrorCannotFindEntry,
              pf::ras::RasGetEntryProperties(nullptr, "The Internet (1)", &back, &size, nullptr, nullptr));
}

// Each refusal changes one thing in a record that would otherwise be accepted, so the error code
// points at that one cause.
TEST_F(RasTest, PhonebookRefusesBadNamesSizesAndRecords) {
    auto entry = MiniportEntry(0, 0);
    EXPECT_EQ(pf::ras::kErrorInvalidName, pf::ras::RasSetEntryProperties(nullptr, "", &entry, sizeof entry, nullptr, 0));
    EXPECT_EQ(pf::ras::kErrorInvalidName,
              pf::ras::RasSetEntryProperties(nullptr, "a\\b", &entry, sizeof entry, nullptr, 0));
    EXPECT_EQ(pf::ras::kErrorInvalidName,
              pf::ras::RasSetEntryProperties(nullptr, "line\nbreak", &entry, sizeof entry, nullptr, 0));
    EXPECT_EQ(pf::ras::kErrorInvalidSize, pf::ras::RasSetEntryProperties(nullptr, "x", &entry, 10, nullptr, 0));
    // With no record and a size of 0, the missing record is what gets reported, not the bad size.
    EXPECT_EQ(pf::ras::kErrorBufferInvalid, pf::ras::RasSetEntryProperties(nullptr, "x", nullptr, 0, nullptr, 0));
    entry.framingProtocol = 2;
    EXPECT_EQ(pf::ras::kErrorInvalidParameter,
              pf::ras::RasSetEntryProperties(nullptr, "x", &entry, sizeof entry, nullptr, 0));
    // A fresh record undoes the framing change above, so the foreign phonebook path is the only
    // thing left to refuse.
    entry = MiniportEntry(0, 0);
    EXPECT_EQ(pf::ras::kErrorCannotOpenPhonebook,
              pf::ras::RasSetEntryProperties("/tmp/other.pbk", "x", &entry, sizeof entry, nullptr, 0));

    // The usual two steps for a record of unknown size: a call without a buffer fails but writes
    // the needed size, and the second call then passes a record of that size.
    pf::ras::EntryRecord defaults{};
    std::uint32_t size = 0;
    EXPECT_EQ(pf::ras::kErrorBufferTooSmall, pf::ras::RasGetEntryProperties(nullptr, "", nullptr, &size, nullptr, nullptr));
    EXPECT_EQ(sizeof defaults, size);
    defaults.size = sizeof defaults;
    ASSERT_EQ(0u, pf::ras::RasGetEntryProperties(nullptr, "", &defaults, &size, nullptr, nullptr));
    EXPECT_EQ(pf::ras::kNetProtocolIp, defaults.netProtocols);
}

// Enumerates into room for four records, then into too little room, then with the lines taken
// away.
TEST_F(RasTest, DevicesAreTheMiniportLines) {
    pf::ras::DeviceRecord records[4] = {};
    // Setting the size in the first record is enough; it tells the library the layout of the whole
    // array.
    records[0].size = sizeof records[0];
    std::uint32_t bytes = sizeof records, count = 0;
    ASSERT_EQ(0u, pf::ras::RasEnumDevices(records, &bytes, &count));
    ASSERT_EQ(2u, count);
    EXPECT_STREQ("WAN Miniport (QEV) 1", records[0].deviceName);
    EXPECT_STREQ("WAN Miniport (QEV) 2", records[1].deviceName);
    // The byte count goes in as the room available and comes back as the room needed, so it must
    // be set again before each call. Here there is room for one record, two exist, and the count
    // comes back as twice the record size.
    bytes = sizeof records[0];
    EXPECT_EQ(pf::ras::kErrorBufferTooSmall, pf::ras::RasEnumDevices(records, &bytes, &count));
    EXPECT_EQ(2 * sizeof records[0], bytes);
    // No devices is a success with a count of 0, not an error.
    pf::wan::SetMiniportPresenceForTest(0);
    bytes = sizeof records;
    ASSERT_EQ(0u, pf::ras::RasEnumDevices(records, &bytes, &count));
    EXPECT_EQ(0u, count);
}

// Callers look functions up by name as they would in a loaded library, so a name that is not
// offered must give null rather than a stub. The two credential functions are checked for exactly
// that.
TEST_F(RasTest, TheLibraryOffersItsEntryPointsByNameButNoCredentialStore) {
    const auto* library = pf::ras::OpenDialupLibrary("rasapi32.dll");
    ASSERT_NE(nullptr, library);
    EXPECT_EQ(nullptr, pf::ras::OpenDialupLibrary("other.dll"));
    for (const char* name : {"RasDialA", "RasEnumConnectionsA", "RasGetConnectStatusA", "RasHangUpA",
                             "RasGetProjectionInfoA", "RasEnumDevicesA", "RasGetEntryPropertiesA",
                             "RasSetEntryPropertiesA", "RasDeleteEntryA"})
        EXPECT_NE(nullptr, pf::ras::DialupProc(library, name)) << name;
    EXPECT_EQ(nullptr, pf::ras::DialupProc(library, "RasSetCredentialsA"));
    EXPECT_EQ(nullptr, pf::ras::DialupProc(library, "RasGetCredentialsA"));
}

// Events of one dial, in order.
struct Events {
    // Guards seen, which the notifier fills while the test waits.
    std::mutex lock;
    std::condition_variable changed;
    // States are kept in the order they came and are not removed by waiting, so a test can ask
    // about an earlier state after a later one.
    std::vector<std::array<std::uint32_t, 3>> seen;  // state, error, extended error
    // Returns true as soon as the state is anywhere in the history, even if it came before the
    // call. A timeout of 0 therefore just asks whether it has been seen.
    bool Wait(std::uint32_t state, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> l(lock);
        return changed.wait_for(l, timeout, [&] {
            for (const auto& s : seen)
                if (s[0] == state) return true;
            return false;
        });
    }
    // Gives the first event with that state, or three zeros if there is none. Error and exit code
    // may be 0 in a real event too, so callers first make sure with Wait that the state was
    // reported.
    std::array<std::uint32_t, 3> Of(std::uint32_t state) {
        std::lock_guard<std::mutex> l(lock);
        for (const auto& s : seen)
            if (s[0] == state) return s;
        return {0, 0, 0};
    }
};
// The notifier is a plain function without a context argument, so it finds the running test's
// events through this pointer. It is set from RasDialTest::SetUp until its TearDown.
Events* g_events = nullptr;

// Records one report and wakes the waiting test. It uses g_events without a check, so no dial that
// was given this notifier may still report once the pointer is cleared.
void Notifier(RasConnHandle, std::uint32_t message, std::uint32_t state, std::uint32_t error, std::uint32_t ext) {
    EXPECT_EQ(pf::ras::kDialEventMessage, message);
    std::lock_guard<std::mutex> l(g_events->lock);
    g_events->seen.push_back({state, error, ext});
    g_events->changed.notify_all();
}

class RasDialTest : public RasTest {
protected:
    void SetUp() override {
        RasTest::SetUp();
        g_events = &events;
        // A dial needs its line open beforehand: with the line closed it fails with
        // kErrorPortNotAvailable, as DialFailsWithoutEntryLineOrProgram shows.
        ASSERT_EQ(0, pf::wan::Line(0).Open(nullptr));
        const auto entry = MiniportEntry(0, 0);
        ASSERT_EQ(0u, pf::ras::RasSetEntryProperties(nullptr, "The Internet (1)", &entry, sizeof entry, nullptr, 0));
    }
    void TearDown() override {
        // A handle that is not 0 means the test left its connection up, perhaps because an ASSERT
        // ended it early. The connection is hung up and waited for before g_events is cleared,
        // since a late report would go through that pointer. Tests that hang up themselves set
        // handle to 0.
        if (handle) {
            pf::ras::RasHangUp(handle);
            WaitGone(handle, 20000ms);
        }
        g_events = nullptr;
        RasTest::TearDown();
    }
    // Dials the entry from SetUp and returns the library's error, 0 for a started dial. That does
    // not mean connected: the outcome comes later through Notifier. The handle goes into the
    // member, where TearDown finds it.
    std::uint32_t Dial(const char* user, const char* password) {
        pf::ras::DialParams p{};
        p.size = sizeof p;
        std::snprintf(p.entryName, sizeof p.entryName, "The Internet (1)");
        std::snprintf(p.userName, sizeof p.userName, "%s", user);
        std::snprintf(p.password, sizeof p.password, "%s", password);
        // The cast hides the notifier's type from the compiler, so a change to Notifier's
        // parameters would still build but break the call.
        return pf::ras::RasDial(nullptr, nullptr, &p, 1, reinterpret_cast<void*>(&Notifier), &handle);
    }
    // Polls every 10 ms until the library no longer knows the handle. RasHangUp may return before
    // pppd has ended, and the handle becoming invalid is the sign that the connection is over.
    // False means it was still known at the deadline.
    static bool WaitGone(RasConnHandle h, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        pf::ras::ConnStatus s{};
        s.size = sizeof s;
        while (pf::ras::RasGetConnectStatus(h, &s) != pf::ras::kErrorInvalidHandle) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
    Events events;
    RasConnHandle handle = 0;
};

// Follows one dial through its whole life: states, addresses, pppd's arguments, the connection
// list and the hang-up.
TEST_F(RasDialTest, ConnectedWithTheProjectedAddressesThenHangUpEndsPppd) {
    mivtest::wan::FakePppd fake;
    // The fake logs these lines as pppd would, and the projected addresses checked below must be
    // the ones read from them.
    fake.logLines = {"Using interface ppp0", "Connect: ppp0 <--> /dev/pts/0", "PAP authentication succeeded",
                     "local  IP address 10.64.0.2", "remote IP address 10.64.0.1"};
    pf::ras::SetPppdProgramForTest(box.WriteFakePppd(fake));
    ASSERT_EQ(0u, Dial("guest", "pw-Geheim"));
    ASSERT_NE(0u, handle);
    ASSERT_TRUE(events.Wait(pf::ras::kStateConnected, 5000ms));
    // The earlier states must already be in the history when Connected arrives, hence no waiting
    // time.
    EXPECT_TRUE(events.Wait(pf::ras::kStateDeviceConnected, 0ms));
    EXPECT_TRUE(events.Wait(pf::ras::kStateAuthenticated, 0ms));

    pf::ras::PppIpProjection projection{};
    projection.size = sizeof projection;
    std::uint32_t size = sizeof projection;
    ASSERT_EQ(0u, pf::ras::RasGetProjectionInfo(handle, pf::ras::kProjectionPppIp, &projection, &size));
    EXPECT_STREQ("10.64.0.2", projection.ipAddress);
    EXPECT_STREQ("10.64.0.1", projection.serverIpAddress);

    // pppd runs on the line's far end, with the login and without the password.
    const std::string args = box.Read("args").value_or("");
    // The fake writes its arguments one to a line. A find result of 0 means the line's path is the
    // very first one, not merely present.
    EXPECT_EQ(0u, args.find(pf::wan::Line(0).PeerPath() + "\n"));
    EXPECT_NE(std::string::npos, args.find("user\nguest\n"));
    EXPECT_EQ(std::string::npos, args.find("pw-Geheim"));
    // The password did reach pppd, but by another way than its arguments, which other users of the
    // machine can list.
    EXPECT_EQ("pw-Geheim", box.Read("password").value_or(""));

    pf::ras::ConnRecord connections[4] = {};
    connections[0].size = sizeof connections[0];
    std::uint32_t bytes = sizeof connections, count = 0;
    ASSERT_EQ(0u, pf::ras::RasEnumConnections(connections, &bytes, &count));
    ASSERT_EQ(1u, count);
    EXPECT_EQ(handle, connections[0].handle);
    EXPECT_STREQ("The Internet (1)", connections[0].entryName);

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(0u, pf::ras::RasHangUp(handle));
    EXPECT_TRUE(WaitGone(handle, 20000ms));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    // Nothing more is reported after the caller hung up.
    EXPECT_FALSE(events.Wait(pf::ras::kStateDisconnected, 100ms));
    handle = 0;
}

// The DNS servers that the peer gave pppd are the system's first ones while the dial-up is up.
TEST_F(RasDialTest, TheDialUpsDnsServersComeFirstWhileItIsUp) {
    mivtest::wan::FakePppd fake;
    fake.logLines = {"local  IP address 10.64.0.2", "primary   DNS address 10.64.0.53",
                     "secondary DNS address 10.64.0.54", "remote IP address 10.64.0.1"};
    pf::ras::SetPppdProgramForTest(box.WriteFakePppd(fake));
    const std::string resolver = box.Path() + "/resolv.conf";
    {
        std::FILE* f = std::fopen(resolver.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("nameserver 10.64.0.54\nnameserver 192.0.2.9\n", f);
        std::fclose(f);
    }
    // Points the resolver lookup at the test's own file. The variable holds for the whole process,
    // so it is removed again at the end.
    setenv("MIV_RESOLV_CONF", resolver.c_str(), 1);
    EXPECT_EQ(pf::net::DnsServerList(), (std::vector<std::string>{"10.64.0.54", "192.0.2.9"}));

    ASSERT_EQ(0u, Dial("guest", "pw"));
    ASSERT_TRUE(events.Wait(pf::ras::kStateConnected, 5000ms));
    EXPECT_EQ(pf::ras::ConnectedDnsServers(), (std::vector<std::string>{"10.64.0.53", "10.64.0.54"}));
    EXPECT_EQ(pf::net::DnsServerList(), (std::vector<std::string>{"10.64.0.53", "10.64.0.54", "192.0.2.9"}));

    EXPECT_EQ(0u, pf::ras::RasHangUp(handle));
    EXPECT_TRUE(WaitGone(handle, 20000ms));
    handle = 0;
    // After the hang-up the peer's servers are gone and the file's list is back in its own order,
    // so the merge changed nothing lasting.
    EXPECT_EQ(pf::ras::ConnectedDnsServers(), std::vector<std::string>{});
    EXPECT_EQ(pf::net::DnsServerList(), (std::vector<std::string>{"10.64.0.54", "192.0.2.9"}));
    unsetenv("MIV_RESOLV_CONF");
}

// Each pair is pppd's exit code and the dial-up error it must become. Exit code 19 arrives as
// error 691 with 19 kept as the extended error, and exit code 0 is a disconnect with error 0.
TEST_F(RasDialTest, PppdExitBecomesTheDisconnectedEventWithItsError) {
    const std::pair<int, std::uint32_t> cases[] = {{19, 691}, {10, 718}, {16, 629}, {4, 633}, {0, 0}};
    for (const auto& [code, error] : cases) {
        // Wait looks through the whole history, so the last round's Disconnected would satisfy
        // this round at once if it stayed.
        events.seen.clear();
        mivtest::wan::FakePppd fake;
        fake.exitCode = code;
        fake.exitAfterMs = 20;
        // The code is part of the file name, so each round runs a program of its own.
        pf::ras::SetPppdProgramForTest(box.WriteFakePppd(fake, "fake-" + std::to_string(code)));
        ASSERT_EQ(0u, Dial("guest", "x"));
        ASSERT_TRUE(events.Wait(pf::ras::kStateDisconnected, 10000ms)) << code;
        EXPECT_EQ(error, events.Of(pf::ras::kStateDisconnected)[1]) << code;
        EXPECT_EQ(static_cast<std::uint32_t>(code), events.Of(pf::ras::kStateDisconnected)[2]) << code;
        // The handle stays until it is hung up, and then goes at once.
        pf::ras::ConnStatus status{};
        status.size = sizeof status;
        ASSERT_EQ(0u, pf::ras::RasGetConnectStatus(handle, &status));
        EXPECT_EQ(pf::ras::kStateDisconnected, status.state);
        EXPECT_EQ(error, status.error);
        EXPECT_EQ(0u, pf::ras::RasHangUp(handle));
        // No WaitGone here: pppd has already ended, so the hang-up has nothing left to wait for.
        EXPECT_EQ(pf::ras::kErrorInvalidHandle, pf::ras::RasGetConnectStatus(handle, &status));
        handle = 0;
    }
}

// Checks what is remembered of a failed pppd: its exit code and the last log line that tells
// something.
TEST_F(RasDialTest, AFailedPppdLeavesItsExitCodeAndLastWordUntilTheNextDial) {
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        int exitCode;
        pf::ras::PppdFailure expected;
    };
    // The last line in the log is often just a farewell. In the second case the closing, time,
    // byte count and "Exit." lines are passed over and the LCP timeout is kept. An exit code of -1
    // with no text means that there is no failure to report.
    const Case cases[] = {
        {"options refused", {"In file /etc/ppp/peers/mivory: unrecognized option 'passwordfd'", "Exit."}, 2,
         {2, "In file /etc/ppp/peers/mivory: unrecognized option 'passwordfd'"}},
        {"no answer in LCP",
         {"Using interface ppp0", "LCP: timeout sending Config-Requests", "Connection terminated.",
          "Connect time 0.5 minutes.", "Sent 0 bytes, received 0 bytes.", "Exit."},
         10, {10, "LCP: timeout sending Config-Requests"}},
        {"no kernel PPP, nothing logged", {}, 4, {4, ""}},
        {"a clean end is no failure", {"Connection terminated.", "Exit."}, 0, {-1, ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Plants a failure that no case expects. If a dial did not clear it, the 99 would show up,
        // most plainly in the case of the clean end.
        pf::ras::SetLastPppdFailureForTest({99, "from before"});
        events.seen.clear();
        mivtest::wan::FakePppd fake;
        fake.logLines = c.lines;
        fake.exitCode = c.exitCode;
        pf::ras::SetPppdProgramForTest(box.WriteFakePppd(fake));
        ASSERT_EQ(0u, Dial("guest", "x"));
        // The dial's start forgets the one before; the end is known before it is reported.
        ASSERT_TRUE(events.Wait(pf::ras::kStateDisconnected, 10000ms));
        // Read right after the event, without another wait, so the failure must be stored before
        // the event goes out.
        const pf::ras::PppdFailure failure = pf::ras::LastPppdFailure();
        EXPECT_EQ(failure.exitCode, c.expected.exitCode);
        EXPECT_EQ(failure.lastLine, c.expected.lastLine);
        EXPECT_EQ(0u, pf::ras::RasHangUp(handle));
        handle = 0;
    }
}

// pppd also ends when the caller hangs up, but that end must not be kept as a failure.
TEST_F(RasDialTest, OurOwnHangUpIsNoFailure) {
    mivtest::wan::FakePppd fake;
    fake.logLines = {"Using interface ppp0", "local  IP address 10.64.0.2", "remote IP address 10.64.0.1"};
    pf::ras::SetPppdProgramForTest(box.WriteFakePppd(fake));
    ASSERT_EQ(0u, Dial("guest", "x"));
    ASSERT_TRUE(events.Wait(pf::ras::kStateConnected, 5000ms));
    // A copy, because handle is set to 0 for TearDown while the test still has to wait for this
    // connection.
    const RasConnHandle dialed = handle;
    ASSERT_EQ(0u, pf::ras::RasHangUp(dialed));
    handle = 0;
    // The failure is read after the connection is gone; before that, pppd's end might not have
    // been handled yet.
    ASSERT_TRUE(WaitGone(dialed, 10000ms));
    EXPECT_EQ(pf::ras::LastPppdFailure().exitCode, -1);
    EXPECT_EQ(pf::ras::LastPppdFailure().lastLine, "");
}

// Goes through the things a dial needs and takes away one at a time. Each must be refused by
// RasDial itself, with no event to wait for.
TEST_F(RasDialTest, DialFailsWithoutEntryLineOrProgram) {
    pf::ras::DialParams p{};
    p.size = sizeof p;
    std::snprintf(p.entryName, sizeof p.entryName, "No Such Entry");
    EXPECT_EQ(pf::ras::kErrorCannotFindEntry, pf::ras::RasDial(nullptr, nullptr, &p, 1, nullptr, &handle));
    p.size = 12;
    EXPECT_EQ(pf::ras::kErrorInvalidSize, pf::ras::RasDial(nullptr, nullptr, &p, 1, nullptr, &handle));

    // Entry and line are in order here, so the missing program alone causes the error. The handle
    // must stay 0, or TearDown would try to hang up a dial that never began.
    pf::ras::SetPppdProgramForTest("/nonexistent/pppd");
    EXPECT_EQ(pf::ras::kErrorPortNotAvailable, Dial("guest", "x"));
    EXPECT_EQ(0u, handle);

    // Now the other way round: a program that can run, but a closed line. The error is the same
    // one.
    pf::wan::Line(0).Close();
    pf::ras::SetPppdProgramForTest(box.WriteFakePppd({}));
    EXPECT_EQ(pf::ras::kErrorPortNotAvailable, Dial("guest", "x"));
    EXPECT_EQ(pf::ras::kErrorInvalidHandle, pf::ras::RasHangUp(0));
}

// A line break in the name could turn its rest, here "noauth", into a line of its own wherever the
// name is written out by lines. The fake pppd is in place, so the refusal is due to the name.
TEST_F(RasDialTest, ControlCharactersInTheUserNameAreRefused) {
    pf::ras::SetPppdProgramForTest(box.WriteFakePppd({}));
    EXPECT_EQ(pf::ras::kErrorInvalidParameter, Dial("guest\nnoauth", "x"));
}

// A runner of the test's own: what a lab uses to run pppd elsewhere.
class RecordingRunner : public pf::ras::PppdRunner {
public:
    // Stands for a pppd that is not a local process: it cannot be killed and has 0 for a process
    // id. It shares ownership of the events so that it can report its end later.
    struct Process : pf::ras::PppdProcess {
        std::shared_ptr<pf::ras::PppdEvents> events;
        std::atomic<bool> hungUp{false};
        // Returns at once and reports exit code 5 from another thread, as a real pppd's end would
        // come. The thread holds its own reference to the events, so they outlive this object if
        // it is destroyed first.
        bool HangUp() override {
            hungUp = true;
            std::thread([e = events] { e->OnExit(5); }).detach();
            return true;
        }
        bool Kill() override { return false; }
        pid_t Pid() const override { return 0; }
    };
    // Notes what the library handed over, then reports the link as up. The fields are filled
    // before that thread starts, and the test reads them after Connected, so they need no lock.
    std::unique_ptr<pf::ras::PppdProcess> Start(const pf::ras::PppdLaunch& launch,
                                                std::shared_ptr<pf::ras::PppdEvents> events, int*) override {
        user = launch.user;
        marker = launch.marker;
        // F_GETFD succeeds on an open descriptor alone, so this tells a usable line from a mere
        // number.
        ttyOpen = launch.ttyFd >= 0 && fcntl(launch.ttyFd, F_GETFD) >= 0;
        char buffer[300] = {};
        // One byte of the buffer is left unread and zero. A failed read gives -1, which becomes an
        // empty password below instead of a huge length.
        const ssize_t n = read(launch.passwordFd, buffer, sizeof buffer - 1);
        password.assign(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
        auto p = std::make_unique<Process>();
        p->events = events;
        // Can run before Start has returned, so the library must be ready for a link that comes up
        // while it is still starting the process.
        std::thread([events] { events->OnLinkUp("ppp9", "10.1.1.2", "10.1.1.1"); }).detach();
        return p;
    }
    std::string user, marker, password;
    bool ttyOpen = false;
};

// The test keeps its own reference to the runner to read the fields after the dial. TearDown then
// hangs up through Process::HangUp, whose OnExit ends the connection.
TEST_F(RasDialTest, ARunnerOfOurOwnGetsTheLineTheLoginAndThePasswordDescriptor) {
    auto runner = std::make_shared<RecordingRunner>();
    pf::ras::SetPppdRunner(runner);
    EXPECT_TRUE(pf::ras::DialupClientAvailable());
    ASSERT_EQ(0u, Dial("lab-user", "lab-secret"));
    ASSERT_TRUE(events.Wait(pf::ras::kStateConnected, 5000ms));
    EXPECT_EQ("lab-user", runner->user);
    EXPECT_EQ("lab-secret", runner->password);
    EXPECT_TRUE(runner->ttyOpen);
    EXPECT_EQ(0u, runner->marker.find("mivras-"));
}

// WhyNoDialupClient names one problem even if there are several, and DialupClientAvailable must
// agree with it: true exactly when the answer is None.
TEST(DialupClient, TheFirstMissingPieceIsNamed) {
    using P = pf::ras::DialupClientProblem;
    mivtest::wan::Sandbox box;
    const std::string plainFile = box.Path() + "/not-a-program";
    // Mode 0644 has no execute bit for anyone, so even root cannot run this file.
    const int made = open(plainFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(made, 0);
    close(made);
    // This test has no fixture to clean up after it. A destructor also runs when a failed ASSERT
    // or a GTEST_SKIP leaves the test early.
    struct Restore {
        ~Restore() {
            pf::ras::SetPppdProgramForTest("");
            pf::ras::SetPppDevicePathForTest("");
            pf::ras::SetPppdUsesPeersFileForTest(-1);
        }
    } restore;
    struct Case {
        const char* what;
        std::string program, device;
        P expected;
    };
    // /dev/null passes for the PPP device because it is a character device that can be opened,
    // while the plain file in the fourth case exists but is no device.
    const Case cases[] = {
        {"no pppd", "/nonexistent/pppd", "/dev/null", P::NoPppd},
        {"pppd that may not be run", plainFile, "/dev/null", P::PppdNotPermitted},
        {"no PPP device", "/bin/true", "/nonexistent/ppp", P::NoKernelPpp},
        {"a PPP device that is no device", "/bin/true", plainFile, P::NoKernelPpp},
        {"everything there", "/bin/true", "/dev/null", P::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pf::ras::SetPppdProgramForTest(c.program);
        pf::ras::SetPppDevicePathForTest(c.device);
        EXPECT_EQ(pf::ras::WhyNoDialupClient(), c.expected);
        EXPECT_EQ(pf::ras::DialupClientAvailable(), c.expected == P::None);
    }

    // An ordinary user, who cannot open the device itself, needs a set-user-id pppd and the
    // peers file.
    std::string why;
    // The skips stand after the table, so its cases are checked even on machines that cannot run
    // the rest.
    if (!mivtest::CanRunAsOtherUser(&why)) GTEST_SKIP() << why;
    struct stat kmsg {};
    if (stat("/dev/kmsg", &kmsg) != 0 || !S_ISCHR(kmsg.st_mode)) GTEST_SKIP() << "no /dev/kmsg to stand for a device";
    struct stat passwd {};
    if (stat("/usr/bin/passwd", &passwd) != 0 || passwd.st_uid != 0 || !(passwd.st_mode & S_ISUID))
        GTEST_SKIP() << "no set-user-id program to stand for pppd";
    pf::ras::SetPppDevicePathForTest("/dev/kmsg");  // not writable by others
    // The result comes back as a number: 1 if the missing set-user-id bit was not named, 2 if the
    // answer about the peers file was wrong, 0 if both were right.
    const int rc = mivtest::RunAsOtherUser([] {
        pf::ras::SetPppdUsesPeersFileForTest(1);
        pf::ras::SetPppdProgramForTest("/bin/true");
        if (pf::ras::WhyNoDialupClient() != P::PppdNotSetuid) return 1;
        pf::ras::SetPppdProgramForTest("/usr/bin/passwd");
        // The peers file may or may not be on the machine, so the expected answer follows from
        // what this user can read.
        const bool peers = access("/etc/ppp/peers/mivory", R_OK) == 0;
        if (pf::ras::WhyNoDialupClient() != (peers ? P::None : P::NoPeersFile)) return 2;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// ---- the dial-up service

TEST_F(RasDialTest, ServiceDialsForItsClientAndReportsTheAddressInNetworkOrder) {
    mivtest::wan::FakePppd fake;
    fake.logLines = {"local  IP address 10.64.0.7", "remote IP address 10.64.0.1"};
    pf::ras::SetPppdProgramForTest(box.WriteFakePppd(fake));
    pf::pipes::Server server;
    ASSERT_EQ(pf::pipes::Status::Ok,
              pf::pipes::Server::Listen(pf::ras::kRasServicePipe1, pf::pipes::PeerPolicy::RootOrSelf(), &server));
    std::atomic<bool> stop{false};
    // Filled on the serving thread and read here, hence the lock beside it.
    std::vector<std::string> log;
    std::mutex logLock;
    pf::ras::RasService service(0);
    std::thread serving([&] {
        service.Serve(server, stop, [&](const std::string& line) {
            std::lock_guard<std::mutex> l(logLock);
            log.push_back(line);
        });
    });

    pf::pipes::Connection client;
    ASSERT_EQ(pf::pipes::Status::Ok, pf::pipes::Connection::Connect(pf::ras::kRasServicePipe1, 1000,
                                                                    pf::pipes::PeerPolicy::RootOrSelf(), &client));
    // Two words come first, then two fields of 256 bytes: the user at 8 and the password at 8 +
    // 256 = 264, which ends at 520. The zero fill ends both texts.
    std::uint8_t request[520] = {};
    request[0] = 1;
    std::memcpy(request + 8, "svc-user", 8);
    std::memcpy(request + 264, "svc-secret", 10);
    ASSERT_EQ(pf::pipes::Status::Ok, client.Write(request, sizeof request, 2000));
    std::uint8_t reply[1000];
    std::size_t size = 0;
    ASSERT_EQ(pf::pipes::Status::Ok, client.Read(reply, sizeof reply, &size, 5000));
    // The answer to the request is 8 bytes, zero in both checked places for success; the state
    // events that follow it are 20 bytes each.
    ASSERT_EQ(8u, size);
    EXPECT_EQ(0u, reply[0]);
    EXPECT_EQ(0u, reply[4]);
    bool connected = false;
    // Several states come before Connected, so up to ten messages are read. Each Read has its own
    // time limit, so a silent service fails the test instead of hanging it.
    for (int i = 0; i < 10 && !connected; ++i) {
        ASSERT_EQ(pf::pipes::Status::Ok, client.Read(reply, sizeof reply, &size, 5000));
        ASSERT_EQ(20u, size);
        ASSERT_EQ(3u, reply[0]);
        std::uint32_t state;
        // Copied out because a byte buffer need not be aligned for a 32-bit read.
        std::memcpy(&state, reply + 4, 4);
        if (state == pf::ras::kStateConnected) {
            connected = true;
            in_addr expected{};
            inet_pton(AF_INET, "10.64.0.7", &expected);
            // inet_pton writes network order, and comparing the bytes as they lie shows that the
            // service did not swap them.
            EXPECT_EQ(0, std::memcmp(reply + 16, &expected.s_addr, 4));
        }
    }
    EXPECT_TRUE(connected);
    EXPECT_EQ("svc-secret", box.Read("password").value_or(""));

    // A short request is answered with an error and changes nothing.
    ASSERT_EQ(pf::pipes::Status::Ok, client.Write(request, 8, 2000));
    ASSERT_EQ(pf::pipes::Status::Ok, client.Read(reply, sizeof reply, &size, 5000));
    EXPECT_EQ(87u, reply[4]);
    // So is one longer than the service's buffer: what it read of it was cut.
    std::vector<std::uint8_t> longRequest(1200, 0);
    // The first 520 bytes are a valid request, so it is the length that must cause the refusal.
    std::memcpy(longRequest.data(), request, sizeof request);
    ASSERT_EQ(pf::pipes::Status::Ok, client.Write(longRequest.data(), longRequest.size(), 2000));
    ASSERT_EQ(pf::pipes::Status::Ok, client.Read(reply, sizeof reply, &size, 5000));
    EXPECT_EQ(87u, reply[4]);

    // Closing the pipe hangs up: pppd ends.
    const std::string pid = box.Read("pid").value_or("0");
    client.Close();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // The process's folder under /proc stays until the process has ended and been waited for, so
    // its going also shows that no zombie was left.
    while (access(("/proc/" + std::to_string(std::stoi(pid))).c_str(), F_OK) == 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_NE(0, access(("/proc/" + std::to_string(std::stoi(pid)) + "/cmdline").c_str(), F_OK));
    // The serving thread uses server, stop, service and the log by reference, so it has to be
    // joined before they go out of scope.
    stop = true;
    serving.join();
    std::lock_guard<std::mutex> l(logLock);
    // The service may log what it likes about the client, but not the password.
    for (const auto& line : log) EXPECT_EQ(std::string::npos, line.find("svc-secret")) << line;
}

// The smallest exchange with this service: a 4-byte request holding 1 is answered with 8 bytes.
TEST_F(RasTest, TelephonyServiceAnswersInitialise) {
    pf::pipes::Server server;
    ASSERT_EQ(pf::pipes::Status::Ok,
              pf::pipes::Server::Listen(pf::ras::kTapiServicePipe, pf::pipes::PeerPolicy::RootOrSelf(), &server));
    std::atomic<bool> stop{false};
    pf::ras::TapiService service;
    std::thread serving([&] { service.Serve(server, stop, [](const std::string&) {}); });
    pf::pipes::Connection client;
    ASSERT_EQ(pf::pipes::Status::Ok, pf::pipes::Connection::Connect(pf::ras::kTapiServicePipe, 1000,
                                                                    pf::pipes::PeerPolicy::RootOrSelf(), &client));
    const std::uint32_t one = 1;
    ASSERT_EQ(pf::pipes::Status::Ok, client.Write(&one, 4, 2000));
    std::uint8_t reply[16];
    std::size_t size = 0;
    ASSERT_EQ(pf::pipes::Status::Ok, client.Read(reply, sizeof reply, &size, 5000));
    ASSERT_EQ(8u, size);
    // The OR is 0 only if both bytes are, so one check covers the two words' low bytes.
    EXPECT_EQ(0, reply[0] | reply[4]);
    client.Close();
    stop = true;
    serving.join();
}

// Feeds the decoder directly, without a pipe, to check the edges of the request: a full field, one
// byte too few and another request number.
TEST(RasServiceRequestTest, OnlyAWholeConnectRequestIsTaken) {
    std::vector<std::uint8_t> request(pf::ras::kRasConnectRequestSize, 0);
    request[0] = 1;
    request[4] = 1;
    std::memcpy(request.data() + 8, "user", 4);
    // 264 + 256 = 520, so the text runs right up to the end of the request. A decoder that looked
    // for a zero byte would read past the buffer; it must stop at 256 characters.
    std::memset(request.data() + 264, 'p', 256);  // a password without its zero byte
    pf::ras::ConnectRequest parsed;
    ASSERT_EQ(pf::ras::DecodeConnectRequest(request.data(), request.size(), &parsed), 0u);
    EXPECT_TRUE(parsed.defaultRoute);
    EXPECT_EQ(parsed.user, "user");
    EXPECT_EQ(parsed.password, std::string(256, 'p')) << "it ends with its field";
    EXPECT_EQ(pf::ras::DecodeConnectRequest(request.data(), request.size() - 1, &parsed), pf::ras::kErrorInvalidParameter);
    request[0] = 2;
    EXPECT_EQ(pf::ras::DecodeConnectRequest(request.data(), request.size(), &parsed), pf::ras::kErrorInvalidParameter);
    const std::uint32_t init = 1, other = 7;
    EXPECT_EQ(pf::ras::TapiRequestResult(reinterpret_cast<const std::uint8_t*>(&init), 4), 0u);
    // One byte less than the 4-byte word is refused even though the value behind it is right.
    EXPECT_EQ(pf::ras::TapiRequestResult(reinterpret_cast<const std::uint8_t*>(&init), 3), pf::ras::kErrorInvalidParameter);
    EXPECT_EQ(pf::ras::TapiRequestResult(reinterpret_cast<const std::uint8_t*>(&other), 4), pf::ras::kErrorInvalidParameter);
}

TEST(RasServiceRequestTest, AClientsNameWritesNoLineOfItsOwnIntoTheLog) {
    EXPECT_EQ(pf::ras::LogSafeText("guest@vekaro"), "guest@vekaro");
    // The line break becomes \x0a and the escape character \x1b. The backslash is escaped too, as
    // \x5c, so a name that contains the text "\x0a" cannot be mistaken for an escaped line break.
    EXPECT_EQ(pf::ras::LogSafeText("a\nb\\c\x1b"), "a\\x0ab\\x5cc\\x1b");
    // 100 characters are cut to 64, and the three dots show that something is left out.
    EXPECT_EQ(pf::ras::LogSafeText(std::string(100, 'u')), std::string(64, 'u') + "...");
}

}  // namespace
