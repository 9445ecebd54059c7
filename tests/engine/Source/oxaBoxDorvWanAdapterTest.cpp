// The WAN adapter box in a conduit, over the miniport substitute with a fake pppd.
#include "oxaBoxDorvWanAdapter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "WanAdapter/AdapterInterface.h"
#include "oxaConduit.h"
#include "oxaCore.h"
#include "oxaTestBoxes.h"
#include "platform/ras/ras_settings.h"
#include "platform/services/service_manager.h"
#include "platform/wan/miniport.h"
#include "tests/support/wan_test_support.h"

namespace {

using namespace std::chrono_literals;

// A box above the WAN box that takes each frame with a buffer of a chosen size, as a PPP box
// does, and accepts the synchronous-framing property.
class FrameTaker : public OXABox {
public:
    explicit FrameTaker(OXAConduit* conduit) : OXABox(0x0420F700u, conduit) {}
    using OXABox::GetProperty;
    using OXABox::SetProperty;
    // The list is built on the first call and kept for later ones. It joins this class's own table
    // to the hierarchy of the base class.
    OXAPropertyHierarchy GetPropertySearchHierarchy() const override {
        static const OXAPropertyTableList tables(kTable, OXABox::ClassSearchHierarchy());
        return tables.Tables();
    }
    const OXAPropertyRow* GetPropertyTable() const override { return kTable; }
    // Opening does nothing but change the state, so in a test that opens the whole conduit the
    // outcome rests on the WAN box.
    OXAResult Open() override {
        SetState(OXAObjectState_Open, false);
        return OXAResult_NoError;
    }
    OXAResult Close() override {
        SetState(OXAObjectState_Closed, false);
        return OXAResult_NoError;
    }

    // Takes the frame inside the notification, because the WAN box has it to give only for that
    // time. This runs on the interface's read thread when a frame comes over the line, and on the
    // test's thread when a test calls AdapterCallback itself.
    OXAResult Notification(OXAConduit* conduit, OXABox* box, std::uint32_t, OXAResult result, OxaInt) override {
        if (result != OXAResult_IncomingDataAvailable || !box) return OXAResult_NoError;
        {
            // Held until both reads are recorded, so a test sees the frame and the two results
            // together. It is released before the conduit is closed below.
            std::lock_guard<std::mutex> l(lock);
            std::vector<std::uint8_t> buffer(room);
            std::uint32_t length = room;
            // The length goes in as the room and comes out as the frame's length. With room for 59
            // bytes and a frame of 60 it comes out as 60, so the copy below is made only on
            // success; otherwise it would run past the buffer.
            readResult = box->Read(buffer.data(), length);
            readLength = length;
            if (readResult == OXAResult_NoError) frames.emplace_back(buffer.begin(), buffer.begin() + length);
            void* again = nullptr;
            std::uint32_t againLength = 0;
            // A second read in the same notification shows whether the first one used the frame
            // up, even when that first read failed.
            againResult = box->ReadPtr(again, againLength);
        }
        if (closeOnFrame) {
            closedFromFrame = conduit->Close();
            closed.Set();  // the last touch of this box by the read thread
        }
        return OXAResult_StopNotification;
    }

    // Bound to the property in the table. It starts at 0, so the 1 that a test finds after Open
    // was put there by the WAN box.
    std::atomic<OxaInt> synchronous{0};
    std::atomic<bool> closeOnFrame{false};
    std::atomic<OXAResult> closedFromFrame{1};
    OXAEvent closed{true};
    // Guards the results and frames below, which the read thread may write while a test polls
    // them. The members above are read without it.
    std::mutex lock;
    // The buffer size offered to each read. The short-buffer test lowers it to 59 and then raises
    // it to 60.
    std::uint32_t room = 2048;
    OXAResult readResult = 0, againResult = 0;
    std::uint32_t readLength = 0;
    std::vector<std::vector<std::uint8_t>> frames;

private:
    static const OXAPropertyRow kTable[];
};
// The last row ends the table, which is handed out as a bare pointer with no length.
const OXAPropertyRow FrameTaker::kTable[] = {
    OxaIntegerProperty<&FrameTaker::synchronous>(OXAProperty_PPPIsSynchronous, OXAAccess_Always),
    OxaEndOfProperties,
};

// Each test gets a conduit with the WAN box below and a FrameTaker above, a recorder of the
// reports, and a sandbox that holds the fake pppd. The conduit owns both boxes.
class WanAdapterBoxTest : public ::testing::Test {
protected:
    void SetUp() override {
        pf::wan::SetMiniportPresenceForTest(1);
        pf::SetProgramDirectoryForTest(box.Path() + "/program/");
        // A fake with default behaviour. Tests that need log lines or an exit code call UseFake
        // again before they open the box.
        UseFake({});
        core = OXACore::Create();
        conduit = new OXAConduit(core, "B");
        recorder.Attach(conduit);
        // The WAN box is made before the FrameTaker, which gives it the lower place in the
        // conduit.
        wan = new OXABoxDorvWanAdapter(conduit);
        taker = new FrameTaker(conduit);
    }
    void TearDown() override {
        // The line goes first: its read thread is done with the boxes before they are deleted
        // (a conduit that is closed itself does not close its boxes before deleting them).
        wan->Close();
        delete conduit;
        OXACore::Release(core);
        // These overrides hold for the whole process, so they are undone here and do not reach the
        // next test.
        pf::ras::SetPppdProgramForTest("");
        pf::SetProgramDirectoryForTest("");
        pf::wan::SetMiniportPresenceForTest(-1);
    }
    void UseFake(const mivtest::wan::FakePppd& fake) { pf::ras::SetPppdProgramForTest(box.WriteFakePppd(fake)); }
    // Waits for a report of the WAN box with that result (and parameter, when given).
    bool WaitReport(OXAResult result, OxaInt parameter, std::chrono::milliseconds timeout, bool anyParameter = false) {
        // The reports are searched before the deadline is checked, so they are looked through at
        // least once, even with a time-out of zero.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            for (const auto& r : recorder.Reports())
                if (r.box == wan && r.result == result && (anyParameter || r.parameter == parameter)) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
    }
    std::vector<oxatest::Report> ReportsOf(OXAResult result) {
        std::vector<oxatest::Report> out;
        for (const auto& r : recorder.Reports())
            if (r.box == wan && r.result == result) out.push_back(r);
        return out;
    }

    mivtest::wan::Sandbox box;
    OXACore* core = nullptr;
    OXAConduit* conduit = nullptr;
    oxatest::Recorder recorder;
    OXABoxDorvWanAdapter* wan = nullptr;
    FrameTaker* taker = nullptr;
};

TEST_F(WanAdapterBoxTest, TheCoreCreatesItByType) {
    ASSERT_NE(nullptr, core);
    OXABox* made = nullptr;
    ASSERT_EQ(OXAResult_NoError, core->GetRegistrar()->Create(OXABoxType_DorvWanAdapter, &made));
    ASSERT_NE(nullptr, made);
    EXPECT_EQ(OXABoxType_DorvWanAdapter, made->GetType());
    // Only the low eight bits are compared, so flags in higher bits do not count.
    EXPECT_EQ(OXAObjectState_Closed, made->GetState() & 0xFF);
    // The box was made without a conduit, so the test has to delete it.
    delete made;
}

TEST_F(WanAdapterBoxTest, ConnectedDialReportsProgressAndTheAddressInNetworkOrder) {
    mivtest::wan::FakePppd fake;
    fake.logLines = {"local  IP address 10.64.0.2", "remote IP address 10.64.0.1"};
    UseFake(fake);
    ASSERT_EQ(OXAResult_NoError, wan->Open());
    EXPECT_TRUE(wan->GetState() & OXAObjectState_Open);
    EXPECT_EQ(1u, taker->synchronous.load()) << "the PPP box above is told to expect whole frames";
    // The dial goes on after Open has returned, so its outcome is waited for and not read at once.
    ASSERT_TRUE(WaitReport(OXAResult_ProgressIndication, OXAProgress_DUNConnected, 5000ms));
    EXPECT_TRUE(ReportsOf(OXAResult_ConduitBroken).empty());
    OxaInt address = 0;
    ASSERT_EQ(OXAResult_NoError, wan->GetProperty(OXAProperty_DorvWanAdapterAddress, &address));
    // inet_addr gives network order: the bytes 0A 40 00 02 in memory, which a little-endian
    // machine reads as 0x0200400A.
    EXPECT_EQ(static_cast<OxaInt>(inet_addr("10.64.0.2")), address);
    wan->Close();
    EXPECT_EQ(OXAObjectState_Closed, wan->GetState());
    EXPECT_EQ(OXAResult_PropertyNotGettable, wan->GetProperty(OXAProperty_DorvWanAdapterAddress, &address));
}

TEST_F(WanAdapterBoxTest, AFailedAuthenticationBreaksTheConduitThenReportsDisconnected) {
    mivtest::wan::FakePppd fake;
    fake.exitCode = 19;
    fake.exitAfterMs = 300;
    UseFake(fake);
    ASSERT_EQ(OXAResult_NoError, wan->Open());
    // The disconnection is the later of the two reports. Once it is there, the break must already
    // be recorded, and the checks below need no wait of their own.
    ASSERT_TRUE(WaitReport(OXAResult_ProgressIndication, OXAProgress_DUNDisconnected, 10000ms));
    const auto broken = ReportsOf(OXAResult_ConduitBroken);
    ASSERT_EQ(1u, broken.size());
    EXPECT_EQ(static_cast<OxaInt>(OXAResult_DorvWanAdapterDUNBase + 91), broken[0].parameter);
    EXPECT_TRUE(wan->GetState() & OXAObjectState_Broken);
    EXPECT_TRUE(conduit->GetState() & OXAObjectState_Broken);
    // Broken comes first, then the disconnection.
    const auto all = recorder.Reports();
    // Positions in the whole list of reports. The checks above have shown that both reports exist,
    // so neither position is left at its starting zero.
    std::size_t brokenAt = 0, downAt = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].box != wan) continue;
        if (all[i].result == OXAResult_ConduitBroken) brokenAt = i;
        if (all[i].result == OXAResult_ProgressIndication && all[i].parameter == OXAProgress_DUNDisconnected) downAt = i;
    }
    EXPECT_LT(brokenAt, downAt);
    // Starts at 1, so the zero expected below must have been written by the call. No address came
    // before the dial failed.
    OxaInt address = 1;
    EXPECT_EQ(OXAResult_NoError, wan->GetProperty(OXAProperty_DorvWanAdapterAddress, &address));
    EXPECT_EQ(0u, address);
}

TEST_F(WanAdapterBoxTest, DialErrorsOutsideTheDialUpRangeBreakWithTheUnknownCode) {
    RasStatusRecord record{0, 0, 0x2001, 5, 0};
    // The callback is called directly on a box that was never opened. It reports before it
    // returns, so nothing has to be waited for.
    OXABoxDorvWanAdapter::AdapterCallback(kWanAdapterDialEvent, &record, sizeof record, wan);
    const auto broken = ReportsOf(OXAResult_ConduitBroken);
    ASSERT_EQ(1u, broken.size());
    EXPECT_EQ(static_cast<OxaInt>(OXAResult_DorvWanAdapterUnknown), broken[0].parameter);
    // Without data or box nothing happens.
    OXABoxDorvWanAdapter::AdapterCallback(kWanAdapterDialEvent, nullptr, 20, wan);
    OXABoxDorvWanAdapter::AdapterCallback(kWanAdapterDialEvent, &record, 20, nullptr);
    // The count is still one, so neither of the two calls above added a report.
    EXPECT_EQ(1u, ReportsOf(OXAResult_ConduitBroken).size());
}

TEST_F(WanAdapterBoxTest, ConnectedWithoutErrorGivesOnlyTheProgress) {
    RasStatusRecord record{0, 0, 0x2000, 0, 0};
    OXABoxDorvWanAdapter::AdapterCallback(kWanAdapterDialEvent, &record, sizeof record, wan);
    EXPECT_TRUE(ReportsOf(OXAResult_ConduitBroken).empty());
    EXPECT_EQ(1u, ReportsOf(OXAResult_ProgressIndication).size());
}

TEST_F(WanAdapterBoxTest, AnAddressThatIsNotIPv4BecomesZeroNotAllOnes) {
    mivtest::wan::FakePppd fake;
    // inet_addr answers all ones for text that is not an IPv4 address. That value must not come
    // out as the box's address, although the connection itself counts as made.
    fake.logLines = {"local  IP address fe80::1", "remote IP address 10.64.0.1"};
    UseFake(fake);
    ASSERT_EQ(OXAResult_NoError, wan->Open());
    ASSERT_TRUE(WaitReport(OXAResult_ProgressIndication, OXAProgress_DUNConnected, 5000ms));
    OxaInt address = 0x1234;
    ASSERT_EQ(OXAResult_NoError, wan->GetProperty(OXAProperty_DorvWanAdapterAddress, &address));
    EXPECT_EQ(0u, address);
}

TEST_F(WanAdapterBoxTest, ASecondOpenIsBusyAndLeavesTheDialAlone) {
    ASSERT_EQ(OXAResult_NoError, wan->Open());
    // The fake's pid file shows that a process is running before the second open is tried.
    ASSERT_TRUE(box.WaitFor("pid", 5000ms));
    // Without a pid the path would be /proc/0, which does not exist, so the check below would fail
    // and not pass by accident.
    const std::string proc = "/proc/" + std::to_string(std::stoi(box.Read("pid").value_or("0")));
    EXPECT_EQ(OXAResult_ObjectBusy, wan->Open());
    // Gives a wrongly ended process time to disappear before it is looked for.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(0, access(proc.c_str(), F_OK)) << "the running pppd is left alone";
    EXPECT_TRUE(wan->GetState() & OXAObjectState_Open);
}

TEST_F(WanAdapterBoxTest, AFailedOpenLeavesTheBoxClosedAndReady) {
    pf::wan::SetMiniportPresenceForTest(0);
    EXPECT_EQ(OXAResult_DorvWanAdapterTapiDeviceNotFound, wan->Open());
    EXPECT_EQ(OXAObjectState_Closed, wan->GetState());
    pf::wan::SetMiniportPresenceForTest(1);
    // The same box opens without a Close in between, so the failed attempt left nothing behind
    // that blocks a new one.
    EXPECT_EQ(OXAResult_NoError, wan->Open());
}

TEST_F(WanAdapterBoxTest, PropertiesKeepTheirAccessRules) {
    EXPECT_EQ(OXAResult_NoError, wan->SetProperty(OXAProperty_DorvWanAdapterUserName, "guest"));
    EXPECT_EQ(OXAResult_NoError, wan->SetProperty(OXAProperty_DorvWanAdapterPassword, "secret"));
    OXAPropertyString text = {};
    EXPECT_EQ(OXAResult_NoError, wan->GetProperty(OXAProperty_DorvWanAdapterUserName, text));
    EXPECT_STREQ("guest", text);
    // The password is never handed back.
    EXPECT_EQ(OXAResult_PropertyNotGettable, wan->GetProperty(OXAProperty_DorvWanAdapterPassword, text));
    OxaInt value = 0;
    ASSERT_EQ(OXAResult_NoError, wan->GetProperty(OXAProperty_DorvWanAdapterSetDefaultRoute, &value));
    EXPECT_EQ(1u, value);
    ASSERT_EQ(OXAResult_NoError, wan->GetProperty(OXAProperty_DorvWanAdapterDeleteEntryOnOpen, &value));
    EXPECT_EQ(1u, value);
    ASSERT_EQ(OXAResult_NoError, wan->GetProperty(OXAProperty_DorvWanAdapterLine, &value));
    EXPECT_EQ(0u, value);

    ASSERT_EQ(OXAResult_NoError, wan->Open());
    // Both properties could be set while the box was closed or belong to the dial's settings; once
    // it is open they are refused.
    EXPECT_EQ(OXAResult_PropertyNotSettable, wan->SetProperty(OXAProperty_DorvWanAdapterLine, static_cast<OxaInt>(1)));
    EXPECT_EQ(OXAResult_PropertyNotSettable, wan->SetProperty(OXAProperty_DorvWanAdapterUserName, "other"));
    // The fake writes down the password it was given. This shows that the value reached pppd
    // although the property cannot be read back.
    ASSERT_TRUE(box.WaitFor("password", 5000ms));
    EXPECT_EQ("secret", box.Read("password").value_or(""));
}

TEST_F(WanAdapterBoxTest, TheOkPropertyTestsTheMiniportEvenWhileClosed) {
    // Neither 0 nor 1, so the answer is known to come from the call.
    OxaInt ok = 7;
    ASSERT_EQ(OXAResult_NoError, wan->GetProperty(OXAProperty_DorvWanAdapterOK, &ok));
    EXPECT_EQ(1u, ok);
    // Only the miniport changes here, not the box. The second answer differs, so the property is
    // worked out at each read and not remembered.
    pf::wan::SetMiniportPresenceForTest(0);
    ASSERT_EQ(OXAResult_NoError, wan->GetProperty(OXAProperty_DorvWanAdapterOK, &ok));
    EXPECT_EQ(0u, ok);
}

TEST_F(WanAdapterBoxTest, FramesPassUpAndDown) {
    ASSERT_EQ(OXAResult_NoError, wan->Open());
    mivtest::wan::HdlcPeer peer(pf::wan::Line(0).PeerPath());
    ASSERT_TRUE(peer.Ok());
    const auto request = mivtest::wan::LcpConfigureRequest(3, 30);
    ASSERT_TRUE(peer.SendFrame(request));
    // Polls for up to 500 times 5 ms, about 2.5 seconds. The lock is dropped before each sleep so
    // that the read thread can deliver the frame.
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard<std::mutex> l(taker->lock);
            if (!taker->frames.empty()) break;
        }
        std::this_thread::sleep_for(5ms);
    }
    {
        std::lock_guard<std::mutex> l(taker->lock);
        ASSERT_EQ(1u, taker->frames.size());
        EXPECT_EQ(request, taker->frames[0]);
        EXPECT_EQ(OXAResult_NoObjectsAvailable, taker->againResult) << "a frame is taken once";
    }
    const auto reply = mivtest::wan::LcpConfigureRequest(4, 10);
    EXPECT_EQ(OXAResult_NoError, wan->Write(reply.data(), static_cast<std::uint32_t>(reply.size())));
    auto got = peer.ReadFrame(5000ms);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->fcsGood);
    EXPECT_EQ(reply, got->frame);
    std::vector<std::uint8_t> over(1533, 1);
    EXPECT_EQ(OXAResult_GeneralError, wan->Write(over.data(), 1533));
}

// The box above closes the conduit while it takes a frame, on the interface's read thread (a
// PPP server whose link ended): the close does not wait for that thread, and the thread touches
// nothing of the interface that went.
TEST_F(WanAdapterBoxTest, ClosedFromAFramesNotification) {
    ASSERT_EQ(OXAResult_NoError, conduit->Open());
    mivtest::wan::HdlcPeer peer(pf::wan::Line(0).PeerPath());
    ASSERT_TRUE(peer.Ok());
    // Set before the frame is sent, because the read thread looks at it while it delivers that
    // frame.
    taker->closeOnFrame = true;
    ASSERT_TRUE(peer.SendFrame(mivtest::wan::LcpConfigureRequest(3, 30)));
    // The wait ends after the read thread has stored the result of the close, so the result and
    // the states can be read without a lock.
    ASSERT_EQ(OXAResult_NoError, taker->closed.Wait(10000));
    EXPECT_EQ(OXAResult_NoError, taker->closedFromFrame.load());
    EXPECT_EQ(OXAObjectState_Closed, conduit->GetState());
    EXPECT_EQ(OXAObjectState_Closed, wan->GetState());
}

TEST_F(WanAdapterBoxTest, AFrameReadWithABufferOneByteShortIsLost) {
    const std::vector<std::uint8_t> frame(60, 0x42);
    taker->room = 59;
    OXABoxDorvWanAdapter::AdapterCallback(kWanAdapterFrame, frame.data(), 60, wan);
    {
        // The callback has already returned here, so the results are complete. The block ends
        // before the next callback, which takes the same non-recursive mutex on this thread and
        // would otherwise block.
        std::lock_guard<std::mutex> l(taker->lock);
        EXPECT_EQ(OXAResult_OutOfMemory, taker->readResult);
        // The length tells what the frame needed, 60 bytes, but the frame is gone all the same:
        // the second read finds nothing.
        EXPECT_EQ(60u, taker->readLength);
        EXPECT_EQ(OXAResult_NoObjectsAvailable, taker->againResult);
        EXPECT_TRUE(taker->frames.empty());
    }
    taker->room = 60;
    OXABoxDorvWanAdapter::AdapterCallback(kWanAdapterFrame, frame.data(), 60, wan);
    std::lock_guard<std::mutex> l(taker->lock);
    EXPECT_EQ(OXAResult_NoError, taker->readResult);
    ASSERT_EQ(1u, taker->frames.size());
    EXPECT_EQ(frame, taker->frames[0]);
    // Outside a notification there is nothing to read.
    std::uint32_t length = 100;
    std::uint8_t buffer[100];
    // The result differs from that of a second read within a notification, which is
    // OXAResult_NoObjectsAvailable.
    EXPECT_EQ(OXAResult_GeneralError, wan->Read(buffer, length));
}

TEST_F(WanAdapterBoxTest, WritingAClosedBoxFails) {
    // The start of an ordinary LCP frame: address, control and protocol C021. The refusal is
    // therefore due to the closed box.
    const std::uint8_t frame[4] = {0xFF, 0x03, 0xC0, 0x21};
    EXPECT_EQ(OXAResult_GeneralError, wan->Write(frame, sizeof frame));
}

}  // namespace
