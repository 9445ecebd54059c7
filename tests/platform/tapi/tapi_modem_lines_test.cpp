// Telephony's modem lines: from the line folder and the system's serial devices, and the
// pass-through calls that hand out their ports.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/kernel/thread_id.h"
#include "platform/serial/serial_port.h"
#include "platform/tapi/tapi.h"
#include "platform/wan/miniport.h"
#include "tests/support/serial_test_support.h"
#include "tests/support/temp_folders.h"

namespace {

using namespace std::chrono_literals;
namespace tapi = pf::tapi;

// Checks how modem lines are gathered from line files and a sysfs-like tree, how one line file is
// parsed, and how a pass-through call opens a line's port and gives a descriptor for it to the
// caller. The fixture keeps both sources in temporary folders, so a test sets up its devices
// before it asks for lines or starts an application. Replies to asynchronous requests arrive in
// Callback, which stores them in the shared g_reply while WaitForReply runs the thread's messages.
// A test then compares the number that lineMakeCall or lineDrop returned with the one in g_reply.
struct Reply {
    std::atomic<int> count{0};
    std::atomic<std::uint32_t> thread{0};
    std::atomic<std::uintptr_t> instance{0};
    std::atomic<std::int64_t> request{0};
    std::atomic<std::uint64_t> result{0};
};
// Only count is reset between tests. The other fields keep what the last reply left, so read them
// only after WaitForReply has succeeded.
Reply g_reply;

void Callback(std::uintptr_t, std::uint32_t message, std::uintptr_t instance, std::uintptr_t p1, std::uintptr_t p2,
              std::uintptr_t) {
    // Other messages are dropped, so that count stands for replies alone.
    if (message != tapi::kLineMessageReply) return;
    g_reply.instance = instance;
    // Narrowed to a signed 32-bit number, the type in which lineMakeCall and lineDrop return their
    // request.
    g_reply.request = static_cast<std::int32_t>(p1);
    g_reply.result = p2;
    g_reply.thread = pf::CurrentThreadId();
    // Raised last: whoever sees the new count also sees the fields stored above.
    ++g_reply.count;
}

// Starts without the miniport's lines, so that a test's own lines get the device numbers from 0
// up.
class ModemLinesTest : public ::testing::Test {
protected:
    void SetUp() override {
        pf::wan::SetMiniportPresenceForTest(0);
        g_reply.count = 0;
    }
    // These settings outlive the fixture object. TearDown also runs after a failed ASSERT, so they
    // cannot leak into the next test.
    void TearDown() override {
        tapi::FailNextMakeCallForTest(0, false);
        tapi::HoldCallRepliesForTest(false);
        pf::wan::SetMiniportPresenceForTest(-1);
    }
    void WriteLine(const std::string& file, const std::string& text) {
        // The stream is a temporary: the file is closed and complete when this returns, ready to
        // be read by the telephony.
        std::ofstream(folders.Path("lines") + "/" + file) << text;
    }
    std::string Sys(const std::string& path) { return folders.Path("sys") + "/" + path; }
    void MakeDirs(const std::string& path) {
        std::string so_far;
        // Creates the path prefix by prefix. For "/a/b" the search starts at 1, behind the leading
        // slash, finds 2 and makes "/a"; the next search finds nothing, makes "/a/b" and ends the
        // loop. Folders that exist already just make mkdir fail, which is ignored.
        for (std::size_t at = 0; at != std::string::npos;) {
            at = path.find('/', at + 1);
            mkdir(path.substr(0, at).c_str(), 0700);
        }
    }
    // Runs the telephony's replies while waiting for one.
    bool WaitForReply(int count) {
        // The count is the total since SetUp, so a test's second reply is awaited with 2. Call
        // this on the thread that called lineInitialize, because replies are delivered in that
        // thread's loop. The limit of 250 rounds turns a lost reply into a failure instead of a
        // hang.
        for (int i = 0; i < 250 && g_reply.count < count; ++i) tapi::WaitLineThreadMessages(20);
        return g_reply.count >= count;
    }
    std::string Name(tapi::HLineApp app, std::uint32_t device) {
        // The name lies behind the fixed record in the same buffer, at an offset counted from the
        // record's start, so the buffer must be larger than the record.
        std::vector<std::uint8_t> caps(4096);
        auto* c = reinterpret_cast<tapi::LineDevCaps*>(caps.data());
        c->totalSize = 4096;
        if (tapi::lineGetDevCaps(app, device, 0x00020000, 0, c) != 0) return "?";
        return std::string(reinterpret_cast<const char*>(caps.data() + c->lineNameOffset));
    }

    // GoogleTest builds a new fixture for each test, so no line file or device of one test is seen
    // by another.
    mivtest::TempFolders folders{"miv-lines", {{"MIV_TELEPHONY_DIR", "lines"}, {"MIV_SYSFS_DIR", "sys"}}, true};
};

TEST_F(ModemLinesTest, TheLineFolderInNameOrderThenTheSystemsSerialDevices) {
    // Blanks around the equals sign are optional, and a repeated alias key adds to the list in
    // file order.
    WriteLine("b.line", "# the second\nname = Modem B\nport = /dev/ttyB\nalias = COM3\nalias=/dev/modem\n");
    WriteLine("a.line", "port=/dev/ttyA\n");
    WriteLine("bad.line", "name = no port\n");
    WriteLine("c.line", "port = relative/path\n");
    WriteLine("ignored.txt", "port=/dev/ttyX\n");
    // sysfs: a UART port, a placeholder port without a UART, a USB serial adapter, a console.
    MakeDirs(Sys("class/tty/ttyS0/device"));
    std::ofstream(Sys("class/tty/ttyS0/type")) << "4\n";
    MakeDirs(Sys("class/tty/ttyS1/device"));
    std::ofstream(Sys("class/tty/ttyS1/type")) << "0\n";
    MakeDirs(Sys("devices/usb1/1-1/1-1:1.0/ttyUSB0"));
    std::ofstream(Sys("devices/usb1/1-1/product")) << "USB Modem 56K\n";
    MakeDirs(Sys("class/tty/ttyUSB0"));
    // The relative target is resolved from the folder holding the link: three steps up from
    // class/tty/ttyUSB0 is the root of the tree. The product file lies two levels above the folder
    // the link leads to.
    ASSERT_EQ(0, symlink("../../../devices/usb1/1-1/1-1:1.0/ttyUSB0", Sys("class/tty/ttyUSB0/device").c_str()));
    MakeDirs(Sys("class/tty/tty1"));

    const auto lines = tapi::ModemLines();
    // Two files and two devices remain. bad.line has no port, c.line a relative one and
    // ignored.txt the wrong ending; ttyS1 has type 0, and tty1 has no device entry.
    ASSERT_EQ(4u, lines.size());
    // Without a name key the line is called after its file. The order also follows the file names,
    // not the names inside.
    EXPECT_EQ("a", lines[0].name);
    EXPECT_EQ("/dev/ttyA", lines[0].port);
    EXPECT_EQ("Modem B", lines[1].name);
    EXPECT_EQ(std::vector<std::string>({"COM3", "/dev/modem"}), lines[1].aliases);
    EXPECT_EQ("ttyS0", lines[2].name);
    EXPECT_EQ("/dev/ttyS0", lines[2].port);
    EXPECT_EQ("USB Modem 56K (ttyUSB0)", lines[3].name);
    EXPECT_EQ("/dev/ttyUSB0", lines[3].port);

    // A device the folder names is not listed twice.
    WriteLine("s.line", "name = Office modem\nport = /dev/ttyUSB0\n");
    // The folder is read again at this call. The new file sorts behind b.line and takes the place
    // of the USB device, so the total stays at four.
    const auto again = tapi::ModemLines();
    ASSERT_EQ(4u, again.size());
    EXPECT_EQ("Office modem", again[2].name);
    EXPECT_EQ("ttyS0", again[3].name);

    // They follow the miniport's lines, each application with the list of its start.
    pf::wan::SetMiniportPresenceForTest(1);
    tapi::HLineApp app = 0;
    std::uint32_t devices = 0;
    ASSERT_EQ(0u, tapi::lineInitialize(&app, nullptr, &Callback, "test", &devices));
    // Two miniport lines and four modem lines: devices 0 and 1 are the miniport's, 2 to 4 come
    // from the files, and 5 is ttyS0.
    EXPECT_EQ(6u, devices);
    EXPECT_EQ("WAN Miniport (QEV) 2", Name(app, 1));
    EXPECT_EQ("a", Name(app, 2));
    EXPECT_EQ("ttyS0", Name(app, 5));
    tapi::VarString probe{};
    probe.totalSize = sizeof probe;
    // Device 2 exists but is no miniport line, so the class is refused. Device 6 is one past the
    // last, so the number itself is.
    EXPECT_EQ(tapi::kErrInvalDeviceClass, tapi::lineGetDevConfig(2, &probe, "wanqev/get"));
    EXPECT_EQ(tapi::kErrBadDeviceId, tapi::lineGetDevConfig(6, &probe, "wanqev/get"));
    tapi::lineShutdown(app);
}

// The second argument is the name used when the text gives none. A refused text must leave the
// caller's record as it was, which the preset name reveals.
TEST_F(ModemLinesTest, LineFiles) {
    struct Case {
        std::string text;
        bool ok;
        std::string name, port;
        std::size_t aliases;
    };
    // Outer blanks and the carriage return are trimmed, while blanks inside a value stay. Refused
    // are a missing, empty or relative port, an unknown key, a line without an equals sign, a port
    // of 301 characters and a zero byte. The explicit length 9 keeps that zero byte and the letter
    // after it in the string.
    const Case cases[] = {
        {"port=/dev/ttyS0", true, "file", "/dev/ttyS0", 0},
        {"  name =  A  modem \r\nport=/dev/x\r\n", true, "A  modem", "/dev/x", 0},
        {"\n\n# c\nport=/p\nalias=a\nalias=b\n", true, "file", "/p", 2},
        {"", false, "", "", 0},
        {"name=x", false, "", "", 0},
        {"port=dev/x", false, "", "", 0},
        {"port=/x\nspeed=9600", false, "", "", 0},
        {"port=/x\nnonsense", false, "", "", 0},
        {"port=", false, "", "", 0},
        {"port=/" + std::string(300, 'x'), false, "", "", 0},
        {std::string("port=/a\0b", 9), false, "", "", 0},
    };
    for (const Case& c : cases) {
        // Made anew for each case, so that aliases of an earlier case cannot be counted.
        tapi::ModemLine line;
        line.name = "untouched";
        EXPECT_EQ(c.ok, tapi::ParseLineFile(c.text, "file", &line)) << c.text;
        if (c.ok) {
            EXPECT_EQ(c.name, line.name) << c.text;
            EXPECT_EQ(c.port, line.port) << c.text;
            EXPECT_EQ(c.aliases, line.aliases.size()) << c.text;
        } else {
            EXPECT_EQ("untouched", line.name) << c.text;
        }
    }
    // Two aliases were accepted above; seventeen make the whole file invalid, although each line
    // is well formed.
    std::string many = "port=/x\n";
    for (int i = 0; i < 17; ++i) many += "alias=a\n";
    tapi::ModemLine line;
    EXPECT_FALSE(tapi::ParseLineFile(many, "f", &line));
}

TEST_F(ModemLinesTest, APassThroughCallHandsOutItsPort) {
    // The slave side of a pseudo-terminal is the line's port, and what is written to it can be
    // read back through the pair.
    mivtest::PtyPair pty;
    WriteLine("m.line", "name = Test Modem\nport = " + pty.SlavePath() + "\nalias = COM7\n");
    tapi::HLineApp app = 0;
    std::uint32_t devices = 0;
    ASSERT_EQ(0u, tapi::lineInitialize(&app, nullptr, &Callback, "test", &devices));
    ASSERT_EQ(1u, devices);
    tapi::HLine line = 0;
    // 0x55 is the caller's own value; it must come back as the instance of each reply for this
    // line.
    ASSERT_EQ(0u, tapi::lineOpen(app, 0, &line, 0x00020000, 0, 0x55, tapi::kCallPrivilegeNone,
                                 tapi::kMediaModeDataModem, nullptr));

    // The port's names need no call.
    std::vector<std::uint8_t> buffer(256);
    auto* id = reinterpret_cast<tapi::VarString*>(buffer.data());
    id->totalSize = static_cast<std::uint32_t>(buffer.size());
    ASSERT_EQ(0u, tapi::lineGetID(line, 0, 0, tapi::kCallSelectLine, id, tapi::kClassPortName));
    EXPECT_EQ(pty.SlavePath(), std::string(reinterpret_cast<char*>(buffer.data() + id->stringOffset)));
    ASSERT_EQ(0u, tapi::lineGetID(line, 0, 0, tapi::kCallSelectLine, id, tapi::kClassPortAliases));
    // Each alias ends with a zero and the list with one more: four letters and two zeros make 6
    // bytes. Compare by stringSize, as a C string would stop at the first zero.
    EXPECT_EQ(std::string("COM7\0\0", 6),
              std::string(reinterpret_cast<char*>(buffer.data() + id->stringOffset), id->stringSize));
    // The port itself needs the call.
    EXPECT_EQ(tapi::kErrOperationFailed, tapi::lineGetID(line, 0, 0, tapi::kCallSelectLine, id, tapi::kClassDataModem));

    tapi::LineCallParams params{};
    params.totalSize = sizeof params;
    params.bearerMode = tapi::kBearerModePassThrough;
    tapi::HCall call = 0;
    // A positive result only means that the request was taken. The outcome comes later, in the
    // reply with the same number.
    const std::int32_t request = tapi::lineMakeCall(line, &call, nullptr, 0, &params);
    ASSERT_GT(request, 0);
    ASSERT_TRUE(WaitForReply(1));
    EXPECT_EQ(request, g_reply.request.load());
    EXPECT_EQ(0u, g_reply.result.load());
    EXPECT_EQ(0x55u, g_reply.instance.load());
    EXPECT_EQ(pf::CurrentThreadId(), g_reply.thread.load()) << "on the initialising thread's loop";
    tapi::HCall second = 0;
    // Refused at once and without a reply, so the wait for a second reply further down is for the
    // drop.
    EXPECT_EQ(static_cast<std::int32_t>(tapi::kErrCallUnavail), tapi::lineMakeCall(line, &second, nullptr, 0, &params));
    EXPECT_EQ(nullptr, pf::serial::Port::Open(pty.SlavePath(), nullptr)) << "the call holds the port";

    // Asking for the size makes no descriptor; the answer makes one, the caller's.
    const int fds = mivtest::OpenDescriptorCount();
    tapi::VarString small{};
    small.totalSize = sizeof small;
    ASSERT_EQ(0u, tapi::lineGetID(line, 0, 0, tapi::kCallSelectLine, &small, tapi::kClassDataModem));
    // The data is a 4-byte descriptor, the port's path and a closing zero: a path of 10 characters
    // needs 15 bytes beyond the record.
    EXPECT_EQ(sizeof small + 4 + pty.SlavePath().size() + 1, small.neededSize);
    EXPECT_EQ(fds, mivtest::OpenDescriptorCount());
    ASSERT_EQ(0u, tapi::lineGetID(0, 0, call, tapi::kCallSelectCall, id, tapi::kClassDataModem));
    std::int32_t fd = -1;
    // Copied rather than read through a cast pointer, since the offset promises no alignment. The
    // path follows 4 bytes later.
    std::memcpy(&fd, buffer.data() + id->stringOffset, sizeof fd);
    EXPECT_EQ(pty.SlavePath(), std::string(reinterpret_cast<char*>(buffer.data() + id->stringOffset + 4)));
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fds + 1, mivtest::OpenDescriptorCount());
    ASSERT_EQ(5, write(fd, "hello", 5));
    EXPECT_EQ("hello", pty.Read(5s, "hello"));

    // Dropping the call keeps what was handed out; the port is free once that is closed too.
    const std::int32_t drop = tapi::lineDrop(call, nullptr, 0);
    EXPECT_GT(drop, 0);
    ASSERT_TRUE(WaitForReply(2));
    EXPECT_EQ(drop, g_reply.request.load());
    EXPECT_EQ(nullptr, pf::serial::Port::Open(pty.SlavePath(), nullptr));
    // The descriptor belongs to the caller, and lineDrop has not closed it.
    close(fd);
    EXPECT_NE(nullptr, pf::serial::Port::Open(pty.SlavePath(), nullptr));
    EXPECT_EQ(static_cast<std::int32_t>(tapi::kErrInvalCallHandle), tapi::lineDrop(call, nullptr, 0));
    EXPECT_EQ(0u, tapi::lineClose(line));
    EXPECT_EQ(0u, tapi::lineShutdown(app));
}

TEST_F(ModemLinesTest, CallsThatCannotBeMade) {
    // Provides a root path under which "none" is not created, so opening the port must fail.
    mivtest::TempFolders missing("miv-nodev", {}, false);
    WriteLine("m.line", "port = " + missing.Root() + "/none\n");
    // Set before lineInitialize, because an application keeps the list of its start. The extra
    // line becomes device 0 and the modem line device 1.
    pf::tapi::SetExtraLinesForTest({"Standard Modem"});
    tapi::HLineApp app = 0;
    std::uint32_t devices = 0;
    ASSERT_EQ(0u, tapi::lineInitialize(&app, nullptr, &Callback, "test", &devices));
    ASSERT_EQ(2u, devices);
    tapi::HLine extra = 0, line = 0;
    ASSERT_EQ(0u, tapi::lineOpen(app, 0, &extra, 0x00020000, 0, 0, tapi::kCallPrivilegeNone, 0, nullptr));
    ASSERT_EQ(0u, tapi::lineOpen(app, 1, &line, 0x00020000, 0, 0, tapi::kCallPrivilegeNone, tapi::kMediaModeDataModem,
                                 nullptr));
    tapi::LineCallParams params{};
    params.totalSize = sizeof params;
    params.bearerMode = tapi::kBearerModePassThrough;
    tapi::HCall call = 0;
    // The four refusals here come back directly: a line without a port, a number to dial, no
    // parameters, and an unknown line handle. None of them sends a reply, so the first reply
    // belongs to the request below.
    EXPECT_EQ(static_cast<std::int32_t>(tapi::kErrOperationUnavail), tapi::lineMakeCall(extra, &call, nullptr, 0, &params));
    EXPECT_EQ(static_cast<std::int32_t>(tapi::kErrInvalBearerMode), tapi::lineMakeCall(line, &call, "5551234", 0, &params));
    EXPECT_EQ(static_cast<std::int32_t>(tapi::kErrInvalBearerMode), tapi::lineMakeCall(line, &call, nullptr, 0, nullptr));
    EXPECT_EQ(static_cast<std::int32_t>(tapi::kErrInvalLineHandle), tapi::lineMakeCall(12345, &call, nullptr, 0, &params));

    // A port that is not there: the request is taken, its reply says no, and the call is gone.
    const std::int32_t request = tapi::lineMakeCall(line, &call, nullptr, 0, &params);
    ASSERT_GT(request, 0);
    ASSERT_TRUE(WaitForReply(1));
    EXPECT_EQ(request, g_reply.request.load());
    EXPECT_EQ(tapi::kErrOperationFailed, g_reply.result.load());
    std::vector<std::uint8_t> buffer(256);
    auto* id = reinterpret_cast<tapi::VarString*>(buffer.data());
    id->totalSize = static_cast<std::uint32_t>(buffer.size());
    EXPECT_EQ(tapi::kErrInvalCallHandle, tapi::lineGetID(0, 0, call, tapi::kCallSelectCall, id, tapi::kClassDataModem));

    // Arranged refusals: at once, and in the reply.
    tapi::FailNextMakeCallForTest(tapi::kErrResourceUnavail, true);
    EXPECT_EQ(static_cast<std::int32_t>(tapi::kErrResourceUnavail), tapi::lineMakeCall(line, &call, nullptr, 0, &params));
    tapi::FailNextMakeCallForTest(tapi::kErrResourceUnavail, false);
    EXPECT_GT(tapi::lineMakeCall(line, &call, nullptr, 0, &params), 0);
    // The second reply, not the third: the refusal made at once sent none.
    ASSERT_TRUE(WaitForReply(2));
    EXPECT_EQ(tapi::kErrResourceUnavail, g_reply.result.load());
    tapi::lineShutdown(app);
    pf::tapi::SetExtraLinesForTest({});
}

}  // namespace
