// Telephony over the WAN miniport's lines.
#include "platform/tapi/tapi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "WanAdapter/WanLineCodec.h"
#include "platform/kernel/thread_id.h"
#include "platform/wan/miniport.h"
#include "tests/support/temp_folders.h"
#include "tests/support/wan_test_support.h"

namespace {

using namespace std::chrono_literals;

// Drives the telephony calls over the two WAN miniport lines: start and shutdown, versions,
// capability and configuration records, opens, and frames that arrive on an open line. The fixture
// turns the miniport on and leaves the modem sources empty, so the lines are devices 0 and 1
// unless a test adds extra lines, which come first. Messages reach Callback on the thread that
// initialised the application, while it runs WaitLineThreadMessages, and are kept in the shared
// g_heard. For the variable-size records the caller sets totalSize before the call and reads
// neededSize afterwards to learn how much room the full answer takes.
struct Heard {
    std::atomic<int> count{0};
    std::atomic<std::uint32_t> thread{0};
    std::atomic<std::uint32_t> message{0};
    std::atomic<std::uintptr_t> instance{0};
    std::atomic<std::uintptr_t> param1{0};
};
Heard g_heard;

// Takes messages of every kind without a filter, so a count of 0 proves that nothing at all was
// delivered.
void Callback(std::uintptr_t, std::uint32_t message, std::uintptr_t instance, std::uintptr_t p1, std::uintptr_t,
              std::uintptr_t) {
    g_heard.message = message;
    g_heard.instance = instance;
    g_heard.param1 = p1;
    g_heard.thread = pf::CurrentThreadId();
    // Raised after the other fields are stored, so a test that sees the new count can read them.
    ++g_heard.count;
}

std::string NameOf(pf::tapi::HLineApp app, std::uint32_t device) {
    // The record and the name behind it share this buffer, and lineNameOffset counts from its
    // start. A refused query gives "?", which no test expects as a name.
    std::vector<std::uint8_t> caps(4096);
    auto* c = reinterpret_cast<pf::tapi::LineDevCaps*>(caps.data());
    c->totalSize = 4096;
    if (pf::tapi::lineGetDevCaps(app, device, 0x00010004, 0, c) != 0) return "?";
    return std::string(reinterpret_cast<const char*>(caps.data() + c->lineNameOffset));
}

class TapiTest : public ::testing::Test {
protected:
    void SetUp() override {
        WanInstallLineCodec();
        pf::wan::SetMiniportPresenceForTest(1);
        // The other fields keep their old values, so they mean something only once count has
        // risen.
        g_heard.count = 0;
    }
    void TearDown() override {
        // The extra lines and the miniport's presence are not part of the fixture object, so they
        // are put back for the next test.
        pf::tapi::SetExtraLinesForTest({});
        pf::wan::SetMiniportPresenceForTest(-1);
    }
    // No modem lines: an empty line folder and an empty system.
    mivtest::TempFolders folders{"miv-tapi", {{"MIV_TELEPHONY_DIR", "lines"}, {"MIV_SYSFS_DIR", "sys"}}, true};
};

TEST_F(TapiTest, ListsTheMiniportLinesOnlyWhileItIsInstalled) {
    pf::tapi::HLineApp app = 0;
    std::uint32_t devices = 0;
    ASSERT_EQ(0u, pf::tapi::lineInitialize(&app, nullptr, &Callback, "test", &devices));
    ASSERT_EQ(2u, devices);
    EXPECT_EQ("WAN Miniport (QEV) 1", NameOf(app, 0));
    EXPECT_EQ("WAN Miniport (QEV) 2", NameOf(app, 1));
    pf::tapi::lineShutdown(app);

    // The device list is taken in lineInitialize, so the change is checked with an application
    // started after it.
    pf::wan::SetMiniportPresenceForTest(0);
    ASSERT_EQ(0u, pf::tapi::lineInitialize(&app, nullptr, &Callback, "test", &devices));
    EXPECT_EQ(0u, devices);
    pf::tapi::lineShutdown(app);
}

TEST_F(TapiTest, NegotiatesVersionsWithinItsRange) {
    pf::tapi::HLineApp app = 0;
    std::uint32_t devices = 0, version = 0;
    pf::tapi::LineExtensionId ext{};
    ASSERT_EQ(0u, pf::tapi::lineInitialize(&app, nullptr, &Callback, "test", &devices));
    // The answer is the highest version both sides know: from an offer of 1.3 to 1.4 it is 1.4,
    // with the major number in the high word. An offer that ends at 1.2 has nothing in common with
    // the telephony's range.
    EXPECT_EQ(0u, pf::tapi::lineNegotiateAPIVersion(app, 0, 0x00010003, 0x00010004, &version, &ext));
    EXPECT_EQ(0x00010004u, version);
    EXPECT_EQ(pf::tapi::kErrIncompatibleApiVersion,
              pf::tapi::lineNegotiateAPIVersion(app, 0, 0x00010000, 0x00010002, &version, &ext));
    EXPECT_EQ(pf::tapi::kErrBadDeviceId, pf::tapi::lineNegotiateAPIVersion(app, 7, 0x00010003, 0x00010004, &version, &ext));
    pf::tapi::lineShutdown(app);
    // Shutdown ends the handle: the same arguments that worked above are now refused because of
    // the application.
    EXPECT_EQ(pf::tapi::kErrInvalAppHandle,
              pf::tapi::lineNegotiateAPIVersion(app, 0, 0x00010003, 0x00010004, &version, &ext));
}

TEST_F(TapiTest, CapsRecordTooSmallForTheNameReportsTheNeededSize) {
    pf::tapi::HLineApp app = 0;
    std::uint32_t devices = 0;
    ASSERT_EQ(0u, pf::tapi::lineInitialize(&app, nullptr, &Callback, "test", &devices));
    pf::tapi::LineDevCaps caps{};
    // Room for the fixed part only. That is still a success: the name is left out with size 0, and
    // neededSize asks for its 20 characters and the closing zero, 21 bytes more than the record.
    caps.totalSize = sizeof caps;
    ASSERT_EQ(0u, pf::tapi::lineGetDevCaps(app, 0, 0x00010004, 0, &caps));
    EXPECT_EQ(sizeof caps + std::strlen("WAN Miniport (QEV) 1") + 1, caps.neededSize);
    EXPECT_EQ(0u, caps.lineNameSize);
    // Less than the fixed part cannot even hold neededSize reliably, so this is an error instead
    // of a short answer.
    caps.totalSize = 8;
    EXPECT_EQ(pf::tapi::kErrStructureTooSmall, pf::tapi::lineGetDevCaps(app, 0, 0x00010004, 0, &caps));
    pf::tapi::lineShutdown(app);
}

// One thread initialises and runs the loop while the test thread plays the far end of the line, so
// the callback's thread number shows where messages are delivered.
TEST_F(TapiTest, DataOnAnOpenLineReachesTheInitialisingThreadsLoop) {
    std::atomic<bool> opened{false}, stop{false};
    std::atomic<std::uint32_t> loopThread{0};
    pf::tapi::HLine line = 0;
    pf::tapi::HLineApp app = 0;
    std::thread loop([&] {
        loopThread = pf::CurrentThreadId();
        std::uint32_t devices = 0;
        ASSERT_EQ(0u, pf::tapi::lineInitialize(&app, nullptr, &Callback, "test", &devices));
        ASSERT_EQ(0u, pf::tapi::lineOpen(app, 0, &line, 0x00010004, 0, 0x1234, pf::tapi::kCallPrivilegeOwner,
                                         pf::tapi::kMediaModeDataModem, nullptr));
        // Set after the open. line and app are plain variables, and this atomic store is what
        // makes their values visible to the test thread.
        opened = true;
        while (!stop) pf::tapi::WaitLineThreadMessages(50);
    });
    while (!opened) std::this_thread::sleep_for(1ms);

    mivtest::wan::HdlcPeer peer(pf::wan::Line(0).PeerPath());
    ASSERT_TRUE(peer.Ok());
    // Without status messages asked for, nobody is told.
    ASSERT_TRUE(peer.SendFrame(mivtest::wan::LcpConfigureRequest(1)));
    // Gives a wrongly sent message time to arrive. The frame itself stays queued on the line and
    // is announced later.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(0, g_heard.count.load());
    // Asked for, the waiting frame is announced at once, and so is the next.
    ASSERT_EQ(0u, pf::tapi::lineSetStatusMessages(line, pf::tapi::kLineDevStateDevSpecific, 0));
    // Polls for about two seconds at most, while the loop thread delivers the message.
    for (int i = 0; i < 400 && g_heard.count == 0; ++i) std::this_thread::sleep_for(5ms);
    // At least one, as the number of announcements is not fixed here.
    ASSERT_GE(g_heard.count.load(), 1);
    EXPECT_EQ(pf::tapi::kLineMessageLineDevState, g_heard.message.load());
    EXPECT_EQ(pf::tapi::kLineDevStateDevSpecific, g_heard.param1.load());
    // The value given to lineOpen comes back with the message, which is how a callback tells its
    // lines apart.
    EXPECT_EQ(0x1234u, g_heard.instance.load());
    EXPECT_EQ(loopThread.load(), g_heard.thread.load());

    // The frames come out through the device configuration.
    std::vector<std::uint8_t> buffer(24 + 16 + 24 + 2048);
    auto* record = reinterpret_cast<pf::tapi::VarString*>(buffer.data());
    record->totalSize = static_cast<std::uint32_t>(buffer.size());
    ASSERT_EQ(0u, pf::tapi::lineGetDevConfig(0, record, "wanqev/get"));
    EXPECT_EQ(pf::tapi::kStringFormatBinary, record->stringFormat);
    EXPECT_EQ(24u, record->stringOffset);
    EXPECT_EQ(buffer.size(), record->neededSize);
    pf::wan::DataHeader header;
    // Copied out because the bytes in the buffer are no DataHeader object.
    std::memcpy(&header, buffer.data() + 24 + 16, sizeof header);
    // A zero here means that a frame came along; its length must be that of the request the peer
    // sent.
    EXPECT_EQ(0u, header.noFrame);
    EXPECT_EQ(mivtest::wan::LcpConfigureRequest(1).size(), header.length);

    // The loop has to end before the line is closed and the application shut down, since those
    // calls are made from this thread. After the join, line and app are no longer shared.
    stop = true;
    loop.join();
    EXPECT_EQ(0u, pf::tapi::lineClose(line));
    // The handle died with the first close, so a second one is refused.
    EXPECT_EQ(pf::tapi::kErrInvalLineHandle, pf::tapi::lineClose(line));
    pf::tapi::lineShutdown(app);
    EXPECT_FALSE(pf::wan::Line(0).IsOpen());
}

TEST_F(TapiTest, DeviceConfigurationErrors) {
    // These first calls need no application: lineGetDevConfig goes by device number alone.
    pf::tapi::VarString small{};
    // Smaller than the fixed record, so the size is refused although device and class are right.
    small.totalSize = 10;
    EXPECT_EQ(pf::tapi::kErrStructureTooSmall, pf::tapi::lineGetDevConfig(0, &small, "wanqev/get"));
    pf::tapi::VarString probe{};
    probe.totalSize = sizeof probe;
    EXPECT_EQ(pf::tapi::kErrBadDeviceId, pf::tapi::lineGetDevConfig(5, &probe, "wanqev/get"));
    EXPECT_EQ(pf::tapi::kErrInvalPointer, pf::tapi::lineGetDevConfig(0, nullptr, "wanqev/get"));
    // A line that is not open has no data channel.
    EXPECT_EQ(pf::tapi::kErrOperationFailed, pf::tapi::lineGetDevConfig(0, &probe, "wanqev/get"));

    pf::tapi::HLineApp app = 0;
    pf::tapi::HLine line = 0;
    std::uint32_t devices = 0;
    ASSERT_EQ(0u, pf::tapi::lineInitialize(&app, nullptr, &Callback, "test", &devices));
    ASSERT_EQ(0u, pf::tapi::lineOpen(app, 1, &line, 0x00010004, 0, 0, pf::tapi::kCallPrivilegeOwner,
                                     pf::tapi::kMediaModeDataModem, nullptr));
    EXPECT_EQ(0u, pf::tapi::lineGetDevConfig(1, &probe, "wanqev/get"));
    EXPECT_EQ(24u + 16 + 24 + 2048, probe.neededSize);
    EXPECT_EQ(pf::tapi::kErrInvalDeviceClass, pf::tapi::lineGetDevConfig(1, &probe, "comm/datamodem"));
    const std::uint8_t junk[8] = {};
    // The class is accepted for this line, but eight zero bytes are not accepted as its content.
    EXPECT_EQ(pf::tapi::kErrInvalParam, pf::tapi::lineSetDevConfig(1, junk, sizeof junk, "wanqev/set"));
    // The same line cannot be opened twice.
    pf::tapi::HLine second = 0;
    // Both opens ask for ownership, and a line's data path has one owner at a time.
    EXPECT_EQ(pf::tapi::kErrResourceUnavail, pf::tapi::lineOpen(app, 1, &second, 0x00010004, 0, 0,
                                                                pf::tapi::kCallPrivilegeOwner,
                                                                pf::tapi::kMediaModeDataModem, nullptr));
    // Shutting down closes the application's lines.
    pf::tapi::lineShutdown(app);
    EXPECT_FALSE(pf::wan::Line(1).IsOpen());
}

TEST_F(TapiTest, InitialisationFailureCanBeArranged) {
    pf::tapi::HLineApp app = 0;
    std::uint32_t devices = 0;
    // The arranged error is used up by one call: the next lineInitialize, with the same arguments,
    // succeeds.
    pf::tapi::FailNextInitializeForTest(pf::tapi::kErrNoMem);
    EXPECT_EQ(pf::tapi::kErrNoMem, pf::tapi::lineInitialize(&app, nullptr, &Callback, "test", &devices));
    EXPECT_EQ(0u, pf::tapi::lineInitialize(&app, nullptr, &Callback, "test", &devices));
    pf::tapi::lineShutdown(app);
    // Without a callback there is nowhere to deliver messages, so a null one is refused.
    EXPECT_EQ(pf::tapi::kErrInvalPointer, pf::tapi::lineInitialize(&app, nullptr, nullptr, "test", &devices));
}

TEST_F(TapiTest, ExtraLinesComeFirstAndHaveNoDataChannel) {
    pf::tapi::SetExtraLinesForTest({"Standard Modem"});
    pf::tapi::HLineApp app = 0;
    std::uint32_t devices = 0;
    ASSERT_EQ(0u, pf::tapi::lineInitialize(&app, nullptr, &Callback, "test", &devices));
    // One extra line and two miniport lines. The miniport's numbers move up by one, so device 0 is
    // now the extra line, also for lineGetDevConfig.
    EXPECT_EQ(3u, devices);
    EXPECT_EQ("Standard Modem", NameOf(app, 0));
    EXPECT_EQ("WAN Miniport (QEV) 1", NameOf(app, 1));
    pf::tapi::VarString probe{};
    probe.totalSize = sizeof probe;
    EXPECT_EQ(pf::tapi::kErrInvalDeviceClass, pf::tapi::lineGetDevConfig(0, &probe, "wanqev/get"));
    pf::tapi::lineShutdown(app);
}

}  // namespace

namespace {

TEST_F(TapiTest, InitializeExOffersItsVersionAndOnlyTheWindowWay) {
    pf::tapi::HLineApp app = 0;
    std::uint32_t devices = 0;
    // Goes in as the version the caller would like and comes out as the one it gets. 3.0 is more
    // than the telephony offers, so it is lowered to the highest it knows.
    std::uint32_t version = 0x00030000;
    pf::tapi::LineInitializeExParams params{};
    params.totalSize = sizeof params;
    params.options = pf::tapi::kInitializeExUseEvent;
    EXPECT_EQ(pf::tapi::kErrInvalParam,
              pf::tapi::lineInitializeEx(&app, nullptr, &Callback, "test", &devices, &version, &params));
    // The option is valid from here on, so that the next refusal can only come from the size.
    params.options = pf::tapi::kInitializeExUseHiddenWindow;
    params.totalSize = 8;
    EXPECT_EQ(pf::tapi::kErrStructureTooSmall,
              pf::tapi::lineInitializeEx(&app, nullptr, &Callback, "test", &devices, &version, &params));
    params.totalSize = sizeof params;
    ASSERT_EQ(0u, pf::tapi::lineInitializeEx(&app, nullptr, &Callback, "test", &devices, &version, &params));
    EXPECT_EQ(pf::tapi::kApiVersionHighest, version);
    EXPECT_EQ(2u, devices);
    pf::tapi::lineShutdown(app);
}

TEST_F(TapiTest, AnOpenOnlyToLookLeavesTheMiniportsDataPathAlone) {
    pf::tapi::HLineApp app = 0;
    std::uint32_t devices = 0;
    ASSERT_EQ(0u, pf::tapi::lineInitialize(&app, nullptr, &Callback, "test", &devices));
    pf::tapi::HLine look = 0;
    // No privilege and no media mode: such an open takes no ownership, so the owner's open of the
    // same device still succeeds. Two owners would collide.
    ASSERT_EQ(0u, pf::tapi::lineOpen(app, 0, &look, 0x00020002, 0, 0, pf::tapi::kCallPrivilegeNone, 0, nullptr));
    // The line's data path is still free for its owner.
    pf::tapi::HLine owner = 0;
    ASSERT_EQ(0u, pf::tapi::lineOpen(app, 0, &owner, 0x00010004, 0, 0, pf::tapi::kCallPrivilegeOwner,
                                     pf::tapi::kMediaModeDataModem, nullptr));
    // The fixed part is enough, because with no calls there are no handles to list behind it.
    std::vector<std::uint8_t> buffer(sizeof(pf::tapi::LineCallList));
    auto* list = reinterpret_cast<pf::tapi::LineCallList*>(buffer.data());
    list->totalSize = static_cast<std::uint32_t>(buffer.size());
    ASSERT_EQ(0u, pf::tapi::lineGetNewCalls(look, 0, pf::tapi::kCallSelectLine, list));
    EXPECT_EQ(0u, list->callsNum);
    pf::tapi::LineCallInfo info{};
    info.totalSize = sizeof info;
    // No call was made, so this number cannot be a call handle.
    EXPECT_EQ(pf::tapi::kErrInvalCallHandle, pf::tapi::lineGetCallInfo(0x1234, &info));
    // Closes both lines as well; neither is closed by hand.
    pf::tapi::lineShutdown(app);
}

}  // namespace
