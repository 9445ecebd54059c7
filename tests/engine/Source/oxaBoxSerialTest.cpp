// The serial port box in a conduit, on a pseudo-terminal whose far end the test holds.
#include "oxaBoxSerialWin32.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "oxaConduit.h"
#include "oxaCore.h"
#include "oxaSerialTestBoxes.h"
#include "platform/kernel/thread.h"
#include "platform/serial/serial_port.h"
#include "tests/support/log_capture.h"
#include "tests/support/serial_test_support.h"
#include "tests/support/temp_folders.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each test gets its own pseudo-terminal, core and conduit with the serial box below and a Taker
// above it; nothing is open when the test body starts. A test opens either the whole conduit, when
// data or reports have to travel through it, or just the serial box, when the port itself is the
// subject.
class SerialBoxTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty.Ok());
        core = OXACore::Create();
        conduit = new OXAConduit(core, "S");
        reports.Attach(conduit);
        serial = new OXABoxSerial(conduit);
        taker = new oxaserialtest::Taker(conduit);
        // The port name has to be given here, before any open, because the box refuses to change
        // it while the port is open.
        ASSERT_EQ(OXAResult_NoError, serial->SetProperty(OXAProperty_SerialPort, pty.SlavePath().c_str()));
        // A first log line, so that what the log keeps open for the process is open before any
        // descriptors are counted.
        serial->Close();
    }
    // The close comes first so that the box's own thread is done before the conduit goes; it also
    // covers tests that leave the port open. The core goes last because the conduit was built on
    // it.
    void TearDown() override {
        conduit->Close();
        delete conduit;
        OXACore::Release(core);
    }
    // Waits until the box has read the carrier line twice more (so it has seen what is set now).
    void WaitForCarrierReads() {
        // Two further reads are needed, not one: a read already under way when the line was
        // changed may carry the old level and still be counted, while the one after it began
        // later. After 5 seconds the wait gives up without a failure, so the caller's own
        // expectation has to catch that.
        const int start = pf::serial::simulated::CarrierReads(pty.SlavePath());
        const auto deadline = Clock::now() + 5s;
        while (pf::serial::simulated::CarrierReads(pty.SlavePath()) < start + 2 && Clock::now() < deadline)
            std::this_thread::sleep_for(2ms);
    }

    // These members outlive TearDown, so the terminal pair and the reports are still there while
    // the conduit closes and is deleted.
    mivtest::PtyPair pty;
    OXACore* core = nullptr;
    OXAConduit* conduit = nullptr;
    oxaserialtest::Reports reports;
    OXABoxSerial* serial = nullptr;
    oxaserialtest::Taker* taker = nullptr;
};

TEST_F(SerialBoxTest, TheCoreCreatesItByTypeWithItsDefaults) {
    OXABox* made = nullptr;
    ASSERT_EQ(OXAResult_NoError, core->GetRegistrar()->Create(OXABoxType_Serial, &made));
    ASSERT_NE(nullptr, made);
    EXPECT_EQ(OXABoxType_Serial, made->GetType());
    const std::pair<std::uint32_t, OxaInt> defaults[] = {
        {OXAProperty_SerialSpeed, 57600},          {OXAProperty_SerialHardwareFlow, 1},
        {OXAProperty_SerialBufferSizeInput, 24376}, {OXAProperty_SerialBufferSizeOutput, 8192},
        {OXAProperty_SerialOpenDelay, 0},
    };
    for (const auto& [id, value] : defaults) {
        // The start value is none of the defaults, so a getter that returns success without
        // writing anything is noticed.
        OxaInt read = 12345;
        EXPECT_EQ(OXAResult_NoError, made->GetProperty(id, &read)) << std::hex << id;
        EXPECT_EQ(value, read) << std::hex << id;
    }
    // Named in the vocabulary, not answered by this box.
    for (const std::uint32_t id : {OXAProperty_SerialEnableDataNotification, OXAProperty_SerialCheckCD,
                                   OXAProperty_SerialMethodsToUse, OXAProperty_SerialMethodUsed,
                                   OXAProperty_SerialTAPIDeviceID}) {
        // Both directions must give the same answer, so that a caller can tell an unknown property
        // from one that is merely refused at the moment.
        OxaInt read = 0;
        EXPECT_EQ(OXAResult_UnknownProperty, made->GetProperty(id, &read)) << std::hex << id;
        EXPECT_EQ(OXAResult_UnknownProperty, made->SetProperty(id, static_cast<OxaInt>(1))) << std::hex << id;
    }
    // This box was made by the registrar and belongs to no conduit, so the test deletes it.
    delete made;
}

TEST_F(SerialBoxTest, OpensTheLineRawWithTheSpeedAndFlowControlAsked) {
    ASSERT_EQ(OXAResult_NoError, conduit->OpenSync());
    EXPECT_EQ(OXAObjectState_Open, serial->GetState());
    EXPECT_EQ(57600u, pty.Speed());
    EXPECT_TRUE(pty.HardwareFlow());
    EXPECT_EQ(0, taker->synchronous.load()) << "a PPP box above frames for an asynchronous line";
    EXPECT_EQ(1, pty.Dtr());
    // Exactly one report per open; the bounce and open-close tests count opens by it.
    EXPECT_EQ(1, reports.Count(OXAResult_ProgressIndication, OXAProgress_SerialPortOpen));

    // Off is off; only 1 turns it on.
    for (const auto& [value, on] : {std::pair<OxaInt, bool>{0, false}, {1, true}, {2, false}, {1, true}}) {
        // The port is open and starts with flow control on, so each row flips the line: 0 turns it
        // off, 1 on, 2 off again, 1 on. A setter that ignored a value would fail on that row.
        EXPECT_EQ(OXAResult_NoError, serial->SetProperty(OXAProperty_SerialHardwareFlow, value));
        EXPECT_EQ(on, pty.HardwareFlow()) << value;
    }
    // A second open is refused and must not disturb the port that is already open.
    EXPECT_EQ(OXAResult_ObjectBusy, serial->Open());
    EXPECT_EQ(OXAObjectState_Open, serial->GetState());
}

TEST_F(SerialBoxTest, TheSpeedTable) {
    ASSERT_EQ(OXAResult_NoError, conduit->OpenSync());
    // Pairs of the speed asked for and the speed the terminal then shows. Two speeds have no rate
    // of their own and go up to the next one: 14400 gives 19200 and 28800 gives 38400.
    const std::pair<std::uint32_t, std::uint32_t> table[] = {
        {300, 300},     {1200, 1200},   {2400, 2400},   {4800, 4800},   {9600, 9600},     {14400, 19200},
        {19200, 19200}, {28800, 38400}, {38400, 38400}, {57600, 57600}, {115200, 115200},
    };
    for (const auto& [asked, programmed] : table) {
        // The port is open, so each speed has to reach the terminal at once, without a reopen.
        EXPECT_EQ(OXAResult_NoError, serial->SetProperty(OXAProperty_SerialSpeed, static_cast<OxaInt>(asked)));
        EXPECT_EQ(programmed, pty.Speed()) << asked;
        OxaInt read = 0;
        EXPECT_EQ(OXAResult_NoError, serial->GetProperty(OXAProperty_SerialSpeed, &read));
        EXPECT_EQ(asked, read) << "the box keeps the speed it was asked for";
    }
    // An unknown speed is logged, stored, and the port keeps its rate.
    mivtest::LogCapture log;
    EXPECT_EQ(OXAResult_NoError, serial->SetProperty(OXAProperty_SerialSpeed, static_cast<OxaInt>(12345)));
    const std::string out = log.Stdout();
    EXPECT_NE(std::string::npos, out.find("OXABoxSerial::MapBaudRate(): unknown input speed 12345")) << out;
    // 115200 is what the last row of the table left behind, so this depends on the order of the
    // rows.
    EXPECT_EQ(115200u, pty.Speed());
}

TEST_F(SerialBoxTest, SettingsGivenWhileClosedTakeEffectAtOpen) {
    // The three values differ from the defaults (57600, 1 and 24376), so finding them after the
    // open shows they were kept. For the buffer size just the acceptance is checked.
    EXPECT_EQ(OXAResult_NoError, serial->SetProperty(OXAProperty_SerialSpeed, static_cast<OxaInt>(9600)));
    EXPECT_EQ(OXAResult_NoError, serial->SetProperty(OXAProperty_SerialHardwareFlow, static_cast<OxaInt>(0)));
    EXPECT_EQ(OXAResult_NoError, serial->SetProperty(OXAProperty_SerialBufferSizeInput, static_cast<OxaInt>(4096)));
    ASSERT_EQ(OXAResult_NoError, serial->Open());
    EXPECT_EQ(9600u, pty.Speed());
    EXPECT_FALSE(pty.HardwareFlow());
    // The port name is fixed while open.
    EXPECT_EQ(OXAResult_PropertyNotSettable, serial->SetProperty(OXAProperty_SerialPort, "/dev/null"));
}

TEST_F(SerialBoxTest, StreamsOneMebibyteInOrder) {
    ASSERT_EQ(OXAResult_NoError, conduit->OpenSync());
    std::string pattern(1 << 20, '\0');
    // Byte i is i * 131 + i / 4096, cut to 8 bits. The first term runs through all 256 values, and
    // the second shifts every block of 4096 by one: byte 0 is 0 and byte 4096 is 1. Lost, doubled
    // or swapped blocks therefore show, and the pattern does not repeat within the mebibyte.
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>((i * 131 + i / 4096) & 0xFF);
    // The terminal buffers far less than a mebibyte, so this write finishes only as the box takes
    // bytes. On a thread of its own it cannot hold up the 60-second limit below.
    std::thread writer([&] { EXPECT_TRUE(pty.Write(pattern)); });
    EXPECT_TRUE(taker->WaitForBytes(pattern.size(), 60s));
    writer.join();
    const std::string got = taker->Bytes();
    ASSERT_EQ(pattern.size(), got.size());
    // Compared as a truth value, so that a failure does not print two strings of a mebibyte each.
    EXPECT_TRUE(got == pattern) << "bytes arrived out of order or changed";
}

TEST_F(SerialBoxTest, WritesReachTheFarEnd) {
    ASSERT_EQ(OXAResult_NoError, conduit->OpenSync());
    std::string block(20000, 'x');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
    std::string far;
    // The far end has to be reading while the box writes: the line may hold less than the 20000
    // bytes, and the write would then wait for room.
    std::thread reader([&] { far = pty.Read(20s, block); });
    EXPECT_EQ(OXAResult_NoError, conduit->Write(block.data(), static_cast<std::uint32_t>(block.size())));
    reader.join();
    EXPECT_EQ(block, far);
}

TEST_F(SerialBoxTest, TheFarEndClosingBreaksTheConduitWithin600ms) {
    ASSERT_EQ(OXAResult_NoError, conduit->OpenSync());
    // Taken before the close, so that the measured time covers all of it.
    const auto closed = Clock::now();
    pty.CloseMaster();
    // The wait is much longer than the 600 ms allowed, so that a late report fails below with its
    // measured time and not here as a missing one.
    ASSERT_TRUE(reports.WaitFor(OXAResult_ConduitBroken, OXAResult_SerialPortGone, 5s));
    Clock::time_point heard{};
    // The time comes from the report itself, not from when this thread woke up, so a slow test
    // thread does not add to it.
    for (const auto& h : reports.All())
        if (h.result == OXAResult_ConduitBroken) heard = h.when;
    EXPECT_LT(heard - closed, 600ms);
    EXPECT_EQ(1, reports.Count(OXAResult_ConduitBroken, OXAResult_SerialPortGone));
    // The port counts as closed; the conduit's close ends the box normally.
    EXPECT_EQ(OXAResult_ObjectNotOpen, serial->Write("x", 1));
    // Starting from 7 shows that the getter writes 0 even though it returns an error.
    OxaInt pending = 7;
    EXPECT_EQ(OXAResult_ObjectNotOpen, serial->GetProperty(OXAProperty_SerialBytesPending, &pending));
    EXPECT_EQ(0, pending);
    EXPECT_EQ(OXAResult_NoError, conduit->Close());
    EXPECT_EQ(OXAObjectState_Closed, serial->GetState());
}

TEST_F(SerialBoxTest, AHundredOpenCloseCyclesLeaveNoDescriptorOrThread) {
    // One cycle first, so that everything made once per process exists.
    ASSERT_EQ(OXAResult_NoError, serial->Open());
    ASSERT_EQ(OXAResult_NoError, serial->Close());
    // Counted after the warm-up cycle and with the port closed, so that any difference at the end
    // comes from the hundred cycles.
    const int fds = mivtest::OpenDescriptorCount();
    const int threads = mivtest::ThreadCount();
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(OXAResult_NoError, serial->Open()) << i;
        ASSERT_EQ(OXAResult_NoError, serial->Close()) << i;
    }
    EXPECT_EQ(fds, mivtest::OpenDescriptorCount());
    // A thread that has ended can stay in the process's count for a moment, hence the wait. Fewer
    // threads than before are accepted.
    EXPECT_LE(mivtest::WaitForThreadCount(threads, 5s), threads);
    // One warm-up open and a hundred in the loop; SetUp merely closes.
    EXPECT_EQ(101, reports.Count(OXAResult_ProgressIndication, OXAProgress_SerialPortOpen));
}

TEST_F(SerialBoxTest, CarrierLossIsReportedOncePerDrop) {
    ASSERT_EQ(OXAResult_NoError, conduit->OpenSync());
    for (int drop = 1; drop <= 2; ++drop) {
        // A loss is a change from up to down. Without the wait that follows, the line could rise
        // and fall between two reads of the box, and no loss would be seen.
        ASSERT_TRUE(pty.SetCarrier(true));
        WaitForCarrierReads();
        EXPECT_EQ(drop - 1, reports.Count(OXAResult_ProgressIndication, OXAProgress_SerialCDLost))
            << "carrier coming up is only logged";
        ASSERT_TRUE(pty.SetCarrier(false));
        ASSERT_TRUE(reports.WaitFor(OXAResult_ProgressIndication, OXAProgress_SerialCDLost, 5s, drop));
        // The line stays down for at least two more reads, which shows that the report belongs to
        // the change and is not repeated on every read. In the second round the total is 2.
        WaitForCarrierReads();
        EXPECT_EQ(drop, reports.Count(OXAResult_ProgressIndication, OXAProgress_SerialCDLost));
    }
}

TEST_F(SerialBoxTest, DtrFollowsTheProperty) {
    // Unlike speed or flow control, this one is not stored for a later open: a closed box refuses
    // it.
    EXPECT_EQ(OXAResult_PropertyNotSettable, serial->SetProperty(OXAProperty_SerialSetDTR, static_cast<OxaInt>(1)));
    ASSERT_EQ(OXAResult_NoError, serial->Open());
    EXPECT_EQ(1, pty.Dtr());
    EXPECT_EQ(OXAResult_NoError, serial->SetProperty(OXAProperty_SerialSetDTR, static_cast<OxaInt>(0)));
    EXPECT_EQ(0, pty.Dtr());
    EXPECT_EQ(OXAResult_NoError, serial->SetProperty(OXAProperty_SerialSetDTR, static_cast<OxaInt>(1)));
    EXPECT_EQ(1, pty.Dtr());
    serial->Close();
    EXPECT_EQ(0, pty.Dtr()) << "closing the port drops DTR";
}

TEST_F(SerialBoxTest, BytesPendingOnlyPurges) {
    OxaInt pending = 9;
    EXPECT_EQ(OXAResult_ObjectNotOpen, serial->GetProperty(OXAProperty_SerialBytesPending, &pending));
    EXPECT_EQ(0, pending);
    // Zero, the purge, is accepted even on a closed box, where reading the same property fails.
    EXPECT_EQ(OXAResult_NoError, serial->SetProperty(OXAProperty_SerialBytesPending, static_cast<OxaInt>(0)));
    ASSERT_EQ(OXAResult_NoError, serial->Open());
    mivtest::LogCapture log;
    EXPECT_EQ(OXAResult_PropertyNotSettable, serial->SetProperty(OXAProperty_SerialBytesPending, static_cast<OxaInt>(5)));
    const std::string out = log.Stdout();
    EXPECT_NE(std::string::npos, out.find("OXABoxSerial::SetProperty(): attempt to set SerialBytesPending to 5")) << out;
    EXPECT_EQ(OXAResult_NoError, serial->SetProperty(OXAProperty_SerialBytesPending, static_cast<OxaInt>(0)));
    // Just the result is checked here, since the port is open and the getter has to answer.
    EXPECT_EQ(OXAResult_NoError, serial->GetProperty(OXAProperty_SerialBytesPending, &pending));
}

TEST_F(SerialBoxTest, AReadWithTooSmallABufferGetsTheNeededLengthAndTheBlockStays) {
    // Set before the open, because the taker uses them in its notification. Its first read offers
    // 10 bytes for a block of 40 and must be told 40; the second then gets the whole block.
    taker->useRead = true;
    taker->room = 10;
    ASSERT_EQ(OXAResult_NoError, conduit->OpenSync());
    const std::string block(40, 'k');
    ASSERT_TRUE(pty.Write(block));
    ASSERT_TRUE(taker->WaitForBytes(block.size(), 5s));
    // A precondition: had the terminal split the block, the lengths expected below would mean
    // nothing.
    ASSERT_EQ(40u, taker->lastParameter) << "the block came in one read";
    EXPECT_EQ(OXAResult_OutOfMemory, taker->firstRead);
    EXPECT_EQ(40u, taker->firstLength);
    EXPECT_EQ(OXAResult_NoError, taker->secondRead);
    EXPECT_EQ(OXAResult_NoObjectsAvailable, taker->afterRead) << "a block is handed out once";
    EXPECT_EQ(block, taker->Bytes());

    void* data = nullptr;
    std::uint32_t length = 5;
    EXPECT_EQ(OXAResult_NoObjectsAvailable, serial->ReadPtr(data, length)) << "outside a notification";
    EXPECT_EQ(nullptr, data);
    serial->Close();
    // Once closed, the answer changes from "nothing there" to "not open", so the state is judged
    // before the block.
    EXPECT_EQ(OXAResult_ObjectNotOpen, serial->Read(&data, length));
    EXPECT_EQ(OXAResult_ObjectNotOpen, serial->ReadPtr(data, length));
    EXPECT_EQ(OXAResult_ObjectNotOpen, serial->Write("x", 1));
}

TEST_F(SerialBoxTest, APortThatCannotBeOpenedLeavesNothingBehind) {
    mivtest::TempFolders folder("miv-serial", {}, false);
    const std::string regular = folder.Root() + "/file";
    // The stream is a temporary and closes at the end of this statement, so its descriptor is not
    // in the count below.
    std::ofstream(regular) << "not a port";
    const int fds = mivtest::OpenDescriptorCount();
    const int threads = mivtest::ThreadCount();
    // Each name fails in its own way: no such entry, a folder, a file that can be opened but is no
    // terminal, and an empty name. The regular file matters most for the count, as a descriptor
    // may already be open when it is turned down.
    for (const std::string& name : {folder.Root() + "/missing", folder.Root(), regular, std::string()}) {
        ASSERT_EQ(OXAResult_NoError, serial->SetProperty(OXAProperty_SerialPort, name.c_str()));
        EXPECT_EQ(OXAResult_SerialCantOpenPort, serial->Open()) << name;
        EXPECT_EQ(OXAObjectState_Closed, serial->GetState()) << name;
    }
    EXPECT_EQ(fds, mivtest::OpenDescriptorCount());
    EXPECT_EQ(threads, mivtest::ThreadCount());
    EXPECT_EQ(0, reports.Count(OXAResult_ProgressIndication, OXAProgress_SerialPortOpen));
}

TEST_F(SerialBoxTest, ThePortIsTheBoxsAlone) {
    ASSERT_EQ(OXAResult_NoError, serial->Open());
    // A box without a conduit is enough here, as it is opened directly and takes no data.
    OXABoxSerial second(nullptr);
    ASSERT_EQ(OXAResult_NoError, second.SetProperty(OXAProperty_SerialPort, pty.SlavePath().c_str()));
    EXPECT_EQ(OXAResult_SerialCantOpenPort, second.Open());
    serial->Close();
    EXPECT_EQ(OXAResult_NoError, second.Open()) << "free again once closed";
    second.Close();
}

TEST_F(SerialBoxTest, BouncePortReopensWithTheGivenDelayAndKeepsTheConfiguredOne) {
    EXPECT_EQ(OXAResult_Error, serial->SetProperty(OXAProperty_SerialBouncePort, static_cast<OxaInt>(100)));
    EXPECT_EQ(0, reports.Count(OXAResult_ProgressIndication, OXAProgress_SerialPortOpen)) << "a closed box stays closed";
    ASSERT_EQ(OXAResult_NoError, serial->SetProperty(OXAProperty_SerialOpenDelay, static_cast<OxaInt>(10)));
    ASSERT_EQ(OXAResult_NoError, conduit->OpenSync());
    const auto start = Clock::now();
    // The 300 applies to this one reopening in place of the configured 10. The call returns after
    // the port is open again, so the elapsed time has to be at least the delay.
    EXPECT_EQ(OXAResult_NoError, serial->SetProperty(OXAProperty_SerialBouncePort, static_cast<OxaInt>(300)));
    EXPECT_GE(Clock::now() - start, 300ms);
    EXPECT_EQ(OXAObjectState_Open, serial->GetState());
    // One from the conduit's open and one from the bounce.
    EXPECT_EQ(2, reports.Count(OXAResult_ProgressIndication, OXAProgress_SerialPortOpen));
    OxaInt delay = 0;
    EXPECT_EQ(OXAResult_NoError, serial->GetProperty(OXAProperty_SerialOpenDelay, &delay));
    EXPECT_EQ(10, delay);
    // The reopened port reads again.
    ASSERT_TRUE(pty.Write("again"));
    EXPECT_TRUE(taker->WaitForBytes(5, 5s));
    EXPECT_EQ("again", taker->Bytes());
}

TEST_F(SerialBoxTest, AReaderThatCannotStartFailsTheOpen) {
    const int fds = mivtest::OpenDescriptorCount();
    // Makes the next single thread start fail with EAGAIN; the later open in this test gets its
    // thread again.
    pf::FailThreadStartsForTest(1, EAGAIN);
    EXPECT_EQ(OXAResult_SerialThreadError, serial->Open());
    EXPECT_EQ(OXAObjectState_Closed, serial->GetState());
    // The port must not stay open when its reader could not be started, or the next open would
    // find it taken.
    EXPECT_EQ(fds, mivtest::OpenDescriptorCount());
    EXPECT_EQ(0, reports.Count(OXAResult_ProgressIndication, OXAProgress_SerialPortOpen));
    EXPECT_EQ(OXAResult_NoError, serial->Open()) << "and the next open works";
}

TEST_F(SerialBoxTest, ACloseFromTheReadersOwnNotificationDoesNotWaitForItself) {
    ASSERT_EQ(OXAResult_NoError, conduit->OpenSync());
    // Atomic because the hook stores it on the box's thread. Executing is a start value that a
    // finished close would not leave behind.
    std::atomic<OXAResult> closed{OXAResult_Executing};
    OXAEvent done(true);
    reports.SetHook([&](OXABox* box, OXAResult result, OxaInt) {
        if (box == serial && result == OXAResult_ConduitBroken) {
            // This runs on the thread that reported the break, which the close would normally wait
            // for.
            closed = conduit->Close();
            // Signalled after the result is stored, so that the test reads the finished value.
            done.Set();
        }
    });
    const auto start = Clock::now();
    pty.CloseMaster();
    ASSERT_EQ(OXAResult_NoError, done.Wait(10000));
    EXPECT_LT(Clock::now() - start, 4s) << "no 5-second wait for a thread that waits for itself";
    EXPECT_EQ(OXAResult_NoError, closed.load());
    EXPECT_EQ(OXAObjectState_Closed, serial->GetState());
    // The hook refers to locals of this test, and TearDown closes the conduit once more after they
    // are gone, so it has to be removed here.
    reports.SetHook(nullptr);
}

}  // namespace
