// Serial ports on termios, on pseudo-terminals whose far end the test holds.
#include "platform/serial/serial_port.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "tests/support/serial_test_support.h"
#include "tests/support/temp_folders.h"

namespace {

using namespace std::chrono_literals;
using pf::serial::Port;
using pf::serial::Status;

// Opens the slave side of a pseudo-terminal through Port while the test plays the remote device
// through PtyPair, so no real line is needed. Most tests open, call Apply for raw mode, then
// transfer bytes, and check the returned Status together with the out-parameters. DTR and carrier,
// which a pseudo-terminal lacks, go through simulated lines looked up by path. The pair is
// declared before the port in each test, so the port is destroyed first.
TEST(SerialPort, OnlyTerminalsOpen) {
    mivtest::TempFolders folder("miv-port", {}, false);
    const std::string regular = folder.Root() + "/file";
    std::ofstream(regular) << "x";
    // Counted after the temporary stream has closed its file, so the comparison at the end catches
    // a descriptor leaked by a refused Open as well as by Adopt.
    const int fds = mivtest::OpenDescriptorCount();
    // The regular file and /dev/null can be opened, so only a check for a terminal can refuse
    // them.
    const std::pair<std::string, int> cases[] = {
        {folder.Root() + "/missing", ENOENT},
        {folder.Root(), EISDIR},
        {regular, ENOTTY},
        {"/dev/null", ENOTTY},
    };
    for (const auto& [path, expected] : cases) {
        int error = 0;
        EXPECT_EQ(nullptr, Port::Open(path, &error)) << path;
        EXPECT_EQ(expected, error) << path;
    }
    // Adopting something that is no terminal closes it.
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int error = 0;
    // Adopt owns fd even when it fails. The test must not close it as well, since the number could
    // already belong to another descriptor.
    EXPECT_EQ(nullptr, Port::Adopt(fd, &error));
    EXPECT_EQ(ENOTTY, error);
    EXPECT_EQ(fds, mivtest::OpenDescriptorCount());
}

TEST(SerialPort, APortIsItsOpenersAlone) {
    mivtest::PtyPair pty;
    int error = 0;
    auto first = Port::Open(pty.SlavePath(), &error);
    ASSERT_NE(nullptr, first) << error;
    EXPECT_EQ(nullptr, Port::Open(pty.SlavePath(), &error));
    EXPECT_EQ(EBUSY, error);
    EXPECT_TRUE(first->SimulatedLines());
    // Destroying the port must give up the claim, or the next Open would still get EBUSY.
    first.reset();
    EXPECT_NE(nullptr, Port::Open(pty.SlavePath(), &error)) << "free once closed";
}

TEST(SerialPort, AppliesRawModeSpeedAndFlowControl) {
    mivtest::PtyPair pty;
    auto port = Port::Open(pty.SlavePath(), nullptr);
    ASSERT_NE(nullptr, port);
    ASSERT_EQ(Status::Ok, port->Apply(38400, true, nullptr));
    termios t{};
    // On Linux, termios calls on the master act on the slave's settings, so this sees what Apply
    // did without asking Port.
    ASSERT_EQ(0, tcgetattr(pty.Master(), &t));
    EXPECT_EQ(38400u, pty.Speed());
    EXPECT_TRUE(t.c_cflag & CRTSCTS);
    EXPECT_TRUE(t.c_cflag & CLOCAL) << "I/O never waits for carrier";
    EXPECT_TRUE(t.c_cflag & HUPCL) << "the last close drops DTR";
    // CSIZE masks a field of several bits, so the size is compared whole instead of tested as a
    // flag.
    EXPECT_EQ(CS8, t.c_cflag & CSIZE);
    EXPECT_FALSE(t.c_cflag & PARENB);
    EXPECT_FALSE(t.c_lflag & (ICANON | ECHO));
    EXPECT_FALSE(t.c_iflag & (IXON | IXOFF));
    // 0 keeps the speed; a speed without a constant is refused and changes nothing.
    ASSERT_EQ(Status::Ok, port->Apply(0, false, nullptr));
    EXPECT_EQ(38400u, pty.Speed());
    EXPECT_FALSE(pty.HardwareFlow());
    int error = 0;
    pf::serial::ApplyStep step = pf::serial::ApplyStep::None;
    EXPECT_EQ(Status::Failed, port->Apply(12345, true, &error, &step));
    EXPECT_EQ(EINVAL, error);
    EXPECT_EQ(pf::serial::ApplyStep::SetState, step);
    EXPECT_EQ(38400u, pty.Speed());
}

TEST(SerialPort, ReadsWaitAtMostTheirTimeAndCancelWakesThem) {
    mivtest::PtyPair pty;
    auto port = Port::Open(pty.SlavePath(), nullptr);
    ASSERT_NE(nullptr, port);
    ASSERT_EQ(Status::Ok, port->Apply(0, false, nullptr));
    char buffer[64];
    // Starts at 9 so that the zero checked below must have been written by Read.
    std::size_t count = 9;
    EXPECT_EQ(Status::TimedOut, port->Read(buffer, sizeof buffer, 20, &count, nullptr));
    EXPECT_EQ(0u, count);
    // No newline follows. A terminal in canonical mode would hold these five bytes back until one
    // came.
    ASSERT_TRUE(pty.Write("hello"));
    EXPECT_EQ(Status::Ok, port->Read(buffer, sizeof buffer, 5000, &count, nullptr));
    EXPECT_EQ("hello", std::string(buffer, count));

    // A reader that waits without end is woken by Cancel, and so is every later call.
    std::atomic<int> result{-1};
    std::thread reader([&] {
        std::size_t n = 0;
        result = static_cast<int>(port->Read(buffer, sizeof buffer, 600000, &n, nullptr));
    });
    // The reader may not have entered Read yet. The test holds either way, because a cancellation
    // stays in force for calls that begin later.
    port->Cancel();
    reader.join();
    EXPECT_EQ(static_cast<int>(Status::Cancelled), result.load());
    EXPECT_EQ(Status::Cancelled, port->Read(buffer, sizeof buffer, 10, &count, nullptr));
    std::size_t written = 0;
    EXPECT_EQ(Status::Cancelled, port->Write("x", 1, 10, &written, nullptr));
}

TEST(SerialPort, AWriteThatRunsOutOfTimeSaysHowMuchWentOut) {
    mivtest::PtyPair pty;
    auto port = Port::Open(pty.SlavePath(), nullptr);
    ASSERT_NE(nullptr, port);
    ASSERT_EQ(Status::Ok, port->Apply(0, false, nullptr));
    // Nobody reads the far end: the line's buffer fills.
    const std::string block(4 << 20, 'z');
    std::size_t written = 0;
    EXPECT_EQ(Status::TimedOut, port->Write(block.data(), block.size(), 100, &written, nullptr));
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, block.size());
}

TEST(SerialPort, TheFarEndClosingIsGone) {
    mivtest::PtyPair pty;
    auto port = Port::Open(pty.SlavePath(), nullptr);
    ASSERT_NE(nullptr, port);
    ASSERT_EQ(Status::Ok, port->Apply(0, false, nullptr));
    pty.CloseMaster();
    char buffer[16];
    std::size_t count = 0;
    // A hang-up has its own status, so callers can tell it from a quiet line, which gives
    // TimedOut.
    EXPECT_EQ(Status::Gone, port->Read(buffer, sizeof buffer, 5000, &count, nullptr));
    std::size_t written = 0;
    EXPECT_EQ(Status::Gone, port->Write("x", 1, 100, &written, nullptr));
}

TEST(SerialPort, PseudoTerminalsHaveSimulatedLines) {
    mivtest::PtyPair pty;
    std::atomic<int> drops{0}, raises{0};
    // The counters are captured by reference. They are declared before both ports, so they still
    // exist when the last close reports its drop.
    ASSERT_TRUE(pf::serial::simulated::SetDtrListener(pty.SlavePath(), [&](bool high) { ++(high ? raises : drops); }));
    auto port = Port::Open(pty.SlavePath(), nullptr);
    ASSERT_NE(nullptr, port);
    bool carrier = true;
    EXPECT_EQ(Status::Ok, port->Carrier(&carrier, nullptr));
    EXPECT_FALSE(carrier) << "no carrier until the far end says so";
    ASSERT_TRUE(pty.SetCarrier(true));
    EXPECT_EQ(Status::Ok, port->Carrier(&carrier, nullptr));
    EXPECT_TRUE(carrier);
    // Two Carrier calls so far; setting the level from the far end does not count as a read.
    EXPECT_EQ(2, pf::serial::simulated::CarrierReads(pty.SlavePath()));

    EXPECT_EQ(0, pty.Dtr());
    EXPECT_EQ(Status::Ok, port->SetDtr(true, nullptr));
    EXPECT_EQ(Status::Ok, port->SetDtr(true, nullptr));  // no change, no call
    EXPECT_EQ(1, pty.Dtr());
    EXPECT_EQ(Status::Ok, port->SetDtr(false, nullptr));
    EXPECT_EQ(Status::Ok, port->SetDtr(true, nullptr));
    // The calls go high, high, low, high: the repeat is no edge, which leaves two raises and one
    // drop.
    EXPECT_EQ(2, raises.load());
    EXPECT_EQ(1, drops.load());
    port.reset();
    EXPECT_EQ(0, pty.Dtr()) << "the last close drops DTR";
    EXPECT_EQ(2, drops.load());

    // A link names the same lines.
    mivtest::TempFolders folder("miv-port", {}, false);
    const std::string link = folder.Root() + "/modem";
    ASSERT_EQ(0, symlink(pty.SlavePath().c_str(), link.c_str()));
    // No port is open here, so the level belongs to the terminal and waits for the next opener.
    EXPECT_TRUE(pf::serial::simulated::SetCarrier(link, false));
    auto again = Port::Open(link, nullptr);
    ASSERT_NE(nullptr, again);
    EXPECT_EQ(Status::Ok, again->Carrier(&carrier, nullptr));
    EXPECT_FALSE(carrier);
    EXPECT_FALSE(pf::serial::simulated::SetCarrier(folder.Root() + "/none", true));
    EXPECT_EQ(-1, pf::serial::simulated::Dtr(folder.Root() + "/none"));
}

TEST(SerialPort, SpeedConstants) {
    // Converting there and back avoids relying on the platform's numeric values for the constants.
    for (const std::uint32_t bps : {300u, 1200u, 9600u, 19200u, 38400u, 57600u, 115200u, 230400u})
        EXPECT_EQ(bps, pf::serial::SpeedOfConstant(pf::serial::SpeedConstant(bps))) << bps;
    // 0 means that there is no constant. B0, which hangs up, is also 0 on Linux, so this result
    // must not be used as a speed.
    EXPECT_EQ(0u, pf::serial::SpeedConstant(14400));
    EXPECT_EQ(0u, pf::serial::SpeedConstant(28800));
}

}  // namespace
