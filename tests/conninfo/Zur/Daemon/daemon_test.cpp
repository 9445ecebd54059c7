/*
 * Runs the client side of the Zur connection against a daemon process whose behaviour a JSON
 * scenario sets. The CoreFixture tests hold a ZURCore and talk through its proxies or through raw
 * blocks: Echo gets its payload back, Inject makes the daemon send a message of its own. The
 * ZurTransport tests drive the protocol, the shared memory, the launch or the start of a core
 * without the fixture. The daemon's record file shows which requests arrived and in what order.
 * Data paths and launch state outlive a test, so each test resets them before it makes its world.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "conninfo/Zur/Daemon/Win32/zurIPCProtocolWin32.h"
#include "conninfo/Zur/Daemon/zurCore.h"
#include "conninfo/Zur/Daemon/zurIPCBlock.h"
#include "conninfo/Zur/Daemon/zurIPCSharedMem.h"
#include "conninfo/Zur/Daemon/zurIPCStub.h"
#include "conninfo/Zur/Source/Core/Win32/zurUtilsWin32.h"
#include "conninfo/Zur/Source/Core/zurSharedMem.h"
#include "conninfo/Zur/Source/Features/AutoDetection/ZURConduitDescriptor.h"
#include "conninfo/Zur/Source/Features/AutoDetection/ZURDevice.h"
#include "conninfo/Zur/Source/Features/AutoDetection/ZURDeviceList.h"
#include "tests/support/trusted_files.h"
#include "tests/support/wait_for.h"
#include "tests/support/zur_fixture.h"
#include "tests/support/zur_report_capture.h"

namespace {

using mivtest::WaitFor;

// The daemon answers this command with the payload it was sent. The scenarios with delays name it
// as the text "0x7E000003", so a change here must be made there too.
constexpr std::uint32_t kEcho = 0x7E000003;
constexpr std::uint32_t kInject = 0x7E000001;

// A file that cannot be opened gives an empty string, so a record that does not exist yet reads as
// one without requests.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The requests the daemon received, in order: "<command> <handle>".
std::vector<std::string> Requests(const std::string& record) {
    std::vector<std::string> requests;
    std::stringstream in(ReadFile(record));
    // A line that starts "REQ 02000001 00000000" gives "02000001 00000000"; getline takes the rest
    // of the line, so the next round starts on a new one. A last line that breaks off within its
    // first three words is not counted.
    for (std::string direction, command, handle, rest; in >> direction >> command >> handle && std::getline(in, rest);)
        requests.push_back(command + " " + handle);
    return requests;
}

std::string DemoScenario() {
    return ReadFile(std::string(MIV_SOURCE_DIR) + "/conninfo/Zur/Daemon/Fixture/scenarios/demo.json");
}

// One core for a test, released at the end.
struct CoreFixture : ::testing::Test {
    std::unique_ptr<mivtest::ZurWorld> world;
    ZURCore* core = nullptr;
    // A test that calls this again has to release its cores first, since Instantiate returns the
    // existing core as long as one is held.
    void Start(const std::string& scenario) {
        ZURResetDataPathsForTest();
        ZURIPCResetLaunchStateForTest();
        ZURIPCSetPollPauseForTest(20);
        world = std::make_unique<mivtest::ZurWorld>(scenario);
        ASSERT_TRUE(world->StartDaemon());
        core = ZURCore::Instantiate(nullptr, 0, 0, "DE", nullptr, 0);
        ASSERT_NE(core, nullptr);
    }
    void TearDown() override {
        while (ZURCore::Current()) ZURCore::Current()->Release();
        // The daemon goes after the cores, because the last release still closes the connection to
        // it. The loop above also covers a test that stopped early with several references held.
        world.reset();
        ZURIPCSetPollPauseForTest(0);
        ZURResetDataPathsForTest();
    }
    // answer may be null when only the result matters, and it keeps its old content when no reply
    // came.
    static ZURResult Echo(const std::vector<std::uint8_t>& payload, std::vector<std::uint8_t>* answer,
                          std::uint32_t timeout = ZURRequestTimeoutMs) {
        ZURIPCBlock block(0, kEcho);
        block.AddData(payload.data(), static_cast<std::uint32_t>(payload.size()));
        ZURIPCBlock* reply = nullptr;
        const ZURResult r = StubRequestResponse(&block, &reply, timeout);
        // The reply's payload begins with a 4-byte word that is not part of the echo: 5 bytes sent
        // come back as 9, of which the last 5 are compared.
        if (reply && answer) answer->assign(reply->GetPayload() + 4, reply->GetPayload() + reply->GetPayloadLength());
        // The reply belongs to the caller. After a failed request it is still null, which delete
        // accepts.
        delete reply;
        return r;
    }
    // Has the daemon send a message of its own (command, payload).
    static void Inject(std::uint32_t command, const std::vector<std::uint32_t>& words) {
        // The answer to this request says that the daemon took the order, not that the client has
        // handled the message that follows from it. Tests therefore wait for the effect before
        // they check it.
        ZURIPCBlock block(0, kInject);
        block.AddWord(command);
        for (auto w : words) block.AddWord(w);
        ZURIPCBlock* reply = nullptr;
        EXPECT_EQ(StubRequestResponse(&block, &reply, ZURRequestTimeoutMs), 0u);
        delete reply;
    }
};

TEST_F(CoreFixture, DemoScenarioThroughTheProxies) {
    Start(DemoScenario());
    ZURLocalityManager* manager = core->GetLocalityManager();
    ASSERT_NE(manager, nullptr);
    std::uint32_t count = 0;
    // The first two arguments are indices that count from 1, with 0 for the level above: (0, 0)
    // asks about the whole, (2, 0) about the second location and (1, 1) about the first connection
    // of the first location.
    EXPECT_EQ(manager->GetIntProperty(0, 0, 0x89008000, &count), 0u);
    EXPECT_EQ(count, 2u);
    char name[256];
    EXPECT_EQ(manager->GetStringProperty(2, 0, 0x29008100, name), 0u);
    EXPECT_STREQ(name, "Buero");
    std::uint32_t connections = 0;
    manager->GetIntProperty(1, 0, 0x89008102, &connections);
    EXPECT_EQ(connections, 2u);
    std::uint32_t size = 0;
    // A null buffer asks only for the size, which the next calls need.
    EXPECT_EQ(manager->GetBlobProperty(1, 1, 0x49008182, nullptr, &size), 0u);
    ASSERT_GT(size, 2u);
    std::vector<std::uint8_t> blob(size);
    std::uint32_t tooSmall = size - 1;
    // A buffer one byte short is refused and the needed size is written back, so a caller can make
    // room and ask again.
    EXPECT_EQ(manager->GetBlobProperty(1, 1, 0x49008182, blob.data(), &tooSmall), ZURResult_OutOfMemory);
    EXPECT_EQ(tooSmall, size);
    ASSERT_EQ(manager->GetBlobProperty(1, 1, 0x49008182, blob.data(), &size), 0u);
    ZURConduitDescriptor descriptor(blob.data(), size);
    char area[256];
    EXPECT_EQ(descriptor.GetProperty(0xA4200118, area), 0u);
    EXPECT_STREQ(area, "030");
    EXPECT_EQ(manager->QueryState(), 0u);

    ZURDeviceDetectionAgent agent(core);
    EXPECT_NE(agent.GetHandle(), 0u);
    ZURDeviceList devices;
    EXPECT_EQ(agent.EnumerateDevices(&devices, 0), 0u);
    ASSERT_EQ(devices.GetCount(), 3u);
    EXPECT_STREQ(devices.At(1)->mName, "eth0");
    EXPECT_EQ(devices.At(1)->mDeviceType, 0x40080001u);
    EXPECT_EQ(agent.IsDeviceAvailable(devices.At(1), 2), 0u);
    EXPECT_EQ(agent.IsDeviceAvailable(nullptr, 2), ZURResult_GeneralError);

    // A second instantiation gives the same core; it goes with its last reference.
    ZURCore* again = ZURCore::Instantiate(nullptr, 0, 0, "US", nullptr, 0);
    EXPECT_EQ(again, core);
    EXPECT_EQ(ZURCore::ReferenceCountForTest(), 2u);
    again->Release();
    EXPECT_EQ(ZURCore::Current(), core);
    core->Release();
    EXPECT_EQ(ZURCore::Current(), nullptr);
    EXPECT_EQ(ZURGetCurrentStub(), nullptr);
}

TEST_F(CoreFixture, GoldenRequestBytes) {
    Start(R"({"locations":[{"name":"A"}]})");
    core->GetLocalityManager()->QueryState();
    ZURLinkConduit conduit(core->GetLinkConduitSource());
    conduit.SetStringProperty(0x25000001, "xy");
    const std::string record = ReadFile(world->RecordPath());
    // Writes a word as its bytes lie in a block, lowest first: 0x25000001 becomes "01000025".
    // Eight digits and the closing zero fill the 9 bytes.
    auto hex = [](std::uint32_t v) {
        char b[9];
        std::snprintf(b, sizeof b, "%02x%02x%02x%02x", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, v >> 24);
        return std::string(b);
    };
    const std::string pid = hex(static_cast<std::uint32_t>(getpid()));
    std::vector<std::string> lines;
    std::stringstream in(record);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_GE(lines.size(), 8u);
    // Word n of a record line, counted from 0: direction, command, handle, sequence number,
    // payload. A line with fewer words gives "", which is how a request without a payload shows in
    // field 4.
    auto field = [](const std::string& line, int n) {
        std::stringstream s(line);
        std::string f;
        for (int i = 0; i <= n; ++i)
            if (!(s >> f)) return std::string();
        return f;
    };
    EXPECT_EQ(field(lines[0], 1), "11000006");
    EXPECT_EQ(field(lines[0], 4), "01000000");
    EXPECT_EQ(field(lines[1], 1), "11000008");
    EXPECT_EQ(field(lines[1], 4), pid);
    EXPECT_EQ(field(lines[2], 1), "11000000");
    EXPECT_EQ(field(lines[2], 2), "00000000");
    // The process id as a word, then the "DE" given to Instantiate (bytes 44 and 45) and 62 zero
    // bytes, so that the text fills a field of 64 bytes.
    EXPECT_EQ(field(lines[2], 4), pid + "4445" + std::string(124, '0'));
    EXPECT_EQ(field(lines[3], 1), "01008400");  // the core's own agent
    EXPECT_EQ(field(lines[4], 1), "11000007");  // adapter check without a result slot
    EXPECT_EQ(field(lines[4], 4), "");
    EXPECT_EQ(field(lines[5], 1), "11000002");
    EXPECT_EQ(field(lines[6], 1), "0900811A");
    EXPECT_EQ(field(lines[6], 2), "4C4D0001");
    // Sequence numbers come from one counter that starts at 0x01000000.
    EXPECT_GT(std::stoul(field(lines[1], 3), nullptr, 16), std::stoul(field(lines[0], 3), nullptr, 16));
    EXPECT_GT(std::stoul(field(lines[0], 3), nullptr, 16), 0x01000000ul);
    // The record was read right after SetStringProperty, while the conduit was still in use, so
    // that request is the last line.
    const std::string& setString = lines.back();
    EXPECT_EQ(field(setString, 1), "02000008");
    // The property number, then "xy" (bytes 78 and 79) and 254 zero bytes: a string travels in a
    // fixed field of 256 bytes, however short it is.
    EXPECT_EQ(field(setString, 4), "01000025" + std::string("7879") + std::string(2 * 254, '0'));
}

TEST_F(CoreFixture, SixteenThreadsGetTheirOwnReplies) {
    Start(R"({"reorder_window": 8})");
    constexpr int kThreads = 16, kEach = 1000;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Sizes run from 8 to 31 bytes. The first 8 hold the thread and the round, so no
                // two requests are alike and a reply meant for another one cannot pass as right.
                std::vector<std::uint8_t> payload(8 + (i % 24));
                const std::uint32_t id[2] = {static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(i)};
                std::memcpy(payload.data(), id, 8);
                std::vector<std::uint8_t> answer;
                // Mistakes are only counted here and judged after the joins, so every thread
                // finishes its rounds and the load stays the same to the end.
                if (Echo(payload, &answer) != 0 || answer != payload) ++wrong;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(CoreFixture, LateReplyIsDiscarded) {
    Start(R"({"delays": {"0x7E000003": 400}})");
    std::vector<std::uint8_t> first = {1, 2, 3, 4}, answer;
    // The echo takes 400 ms but is waited for only 100 ms, so this request ends with the result of
    // a timeout while its reply is still on the way.
    EXPECT_EQ(Echo(first, &answer, 100), ZURResult_GeneralError);
    // The late reply comes while this request waits: it must get its own.
    std::vector<std::uint8_t> second = {9, 9, 9, 9, 9};
    // This echo is delayed as well, so the first reply arrives during the wait. The two payloads
    // differ in length and content, which would show a mix-up.
    EXPECT_EQ(Echo(second, &answer), 0u);
    EXPECT_EQ(answer, second);
}

TEST_F(CoreFixture, KilledPeerWakesEveryWaiter) {
    // The delay is far longer than the test runs, so no waiter can be woken by a reply; only the
    // end of the daemon can do it.
    Start(R"({"delays": {"0x7E000003": 60000}})");
    constexpr int kWaiters = 8;
    std::atomic<int> started{0};
    // Each thread writes its own element only, so the vectors need no lock, and the joins come
    // before the results are read.
    std::vector<ZURResult> results(kWaiters, 0);
    std::vector<long long> woke(kWaiters, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWaiters; ++i)
        threads.emplace_back([&, i] {
            ++started;
            results[i] = Echo({static_cast<std::uint8_t>(i)}, nullptr);
            woke[i] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
        });
    while (started.load() < kWaiters) std::this_thread::yield();
    // The daemon holds the first request; the others are sent and wait behind it.
    for (int i = 0; i < 2000; ++i) {
        // Looks at the record up to 2000 times with pauses of 5 ms, about ten seconds at most,
        // until the daemon has the first echo in hand.
        const std::string record = ReadFile(world->RecordPath());
        std::size_t n = 0;
        for (std::size_t at = record.find("REQ 7E000003"); at != std::string::npos; at = record.find("REQ 7E000003", at + 1)) ++n;
        if (n >= 1) break;  // the others wait in the ring behind it
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Taken before the stop, so the 1500 ms allowed below include the time that the stop itself
    // needs.
    const long long killed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    world->StopDaemon(true);
    for (auto& t : threads) t.join();
    for (int i = 0; i < kWaiters; ++i) {
        // A timeout would give ZURResult_GeneralError; this result shows that the waiters learned
        // of the daemon's end.
        EXPECT_EQ(results[i], ZURResult_DaemonUnavailable);
        EXPECT_LE(woke[i] - killed, 1500) << i;
    }
    EXPECT_EQ(Echo({1}, nullptr), ZURResult_DaemonUnavailable);
    EXPECT_EQ(world->DaemonPid(), 0);
}

// The callbacks leave their marks in atomics, which the tests poll while the client handles the
// daemon's messages. Nothing sets them back to 0, so a test that wants a count of its own needs
// its own variable, as g_notify21 is.
std::atomic<int> g_notified{0};
std::atomic<std::uint32_t> g_notifiedType{0};
std::atomic<int> g_threadNotified{0};
void OnNotify(std::uint32_t type, const std::uint8_t*, std::uint32_t, std::uint32_t) {
    // The type is stored before the count goes up, so whoever sees the new count also sees the
    // type that belongs to it. OnLink keeps the same order.
    g_notifiedType = type;
    ++g_notified;
}
// Keeps the value instead of a count, so the test has to send one other than 0 to see the call.
void OnNotifyThread(const std::uint8_t*, std::uint32_t value, std::uint32_t) { g_threadNotified = static_cast<int>(value); }
std::atomic<int> g_neverCalled{0};
void OnNeverSent(std::uint32_t, const std::uint8_t*, std::uint32_t, std::uint32_t) { ++g_neverCalled; }
std::atomic<int> g_linkCalls{0};
std::atomic<std::uint32_t> g_linkCode{0};
void OnLink(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t code, std::uint32_t, std::uint32_t) {
    g_linkCode = code;
    ++g_linkCalls;
}

TEST_F(CoreFixture, DaemonCallsOnlyFunctionsItWasGiven) {
    Start("{}");
    // The daemon gets a token instead of the function itself. The token carries the kind of the
    // callback, and the client follows it only after ZURCallbackSent has marked it as handed out.
    const std::uint32_t notify = ZURCallbackTokenOf(ZURCallbackKind::Notify, &OnNotify);
    const std::uint32_t threadNotify = ZURCallbackTokenOf(ZURCallbackKind::NotifyThread, &OnNotifyThread);
    // Never sent: dropped. (The handler takes notifications in order, so once a later one
    // has arrived, this one has been dealt with.)
    const std::uint32_t neverSent = ZURCallbackTokenOf(ZURCallbackKind::Notify, &OnNeverSent);
    // The third word is the notification type; the fourth is what a thread callback receives as
    // its value.
    Inject(0x01009A02, {neverSent, 0, 99, 0});
    ZURCallbackSent(notify);
    ZURCallbackSent(threadNotify);
    Inject(0x01009A02, {notify, 5, 13, 0});  // attach: never calls the function
    Inject(0x01009A02, {notify, 5, 14, 0});
    Inject(0x01009A02, {notify, 5, 99, 7});
    for (int i = 0; i < 1000 && g_notified.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Notifications are handled in order, so 13 and 14 are done once 99 has made its call. Three
    // were sent with this token, and a count of 1 shows that the first two did not call the
    // function.
    EXPECT_EQ(g_notified.load(), 1);
    EXPECT_EQ(g_notifiedType.load(), 99u);
    Inject(0x01009A02, {threadNotify, 5, 23, 42});
    for (int i = 0; i < 1000 && g_threadNotified.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(g_threadNotified.load(), 42);
    // A function of the wrong kind is never called with another's arguments.
    Inject(0x01009A02, {threadNotify, 5, 99, 1});

    // Conduit callbacks reach tracked link conduits only.
    ZURLinkConduit conduit(core->GetLinkConduitSource());
    const std::uint32_t link = ZURCallbackTokenOf(ZURCallbackKind::Link, &OnLink);
    EXPECT_EQ(conduit.SetProperty(ZURConduitPropertyCallback, link), 0u);
    std::uint32_t stored = 0;
    EXPECT_EQ(conduit.GetProperty(ZURConduitPropertyCallback, &stored), 0u);
    EXPECT_EQ(stored, link);
    // This token fits no tracked conduit, so only the next message counts: one call, the handle
    // 0x777 and one queued record. Had both got through, the count would reach 2.
    Inject(0x0200000E, {conduit.GetToken() + 1000, 1, 2, 3, 4, 5});
    Inject(0x0200000E, {conduit.GetToken(), 0x777, 2, 3, 3, 5});
    for (int i = 0; i < 1000 && g_linkCalls.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(g_linkCalls.load(), 1);
    EXPECT_EQ(g_linkCode.load(), 3u);
    EXPECT_EQ(conduit.GetHandle(), 0x777u);
    EXPECT_EQ(conduit.QueuedRecords(), 1u);
    // Checked again at the end, after the notification with the wrong kind of token: the count
    // still stands at 1.
    EXPECT_EQ(g_notified.load(), 1);
    EXPECT_EQ(g_neverCalled.load(), 0);
}

TEST_F(CoreFixture, StringsAreCutAndBadBlocksEndTheReader) {
    const std::string longName(300, 'n');
    Start(R"({"locations":[{"name":")" + longName + R"("}]})");
    char name[256];
    ASSERT_EQ(core->GetLocalityManager()->GetStringProperty(1, 0, 0x29008100, name), 0u);
    // The name has 300 characters, but the buffer of a string property has 256 bytes: 255 of them
    // come back with the closing zero behind them.
    EXPECT_EQ(std::string(name), std::string(255, 'n'));
    // A header that is no block ends the connection: the waiting request wakes, later ones
    // fail at once.
    ZURIPCBlock garbage(0, 0x7E000002);
    const std::uint32_t bad[5] = {0x12345678, 20, 0, 0, 0};
    garbage.AddData(bad, sizeof bad);
    EXPECT_EQ(StubRequestResponse(&garbage, nullptr, ZURRequestTimeoutMs), ZURResult_DaemonUnavailable);
    EXPECT_EQ(Echo({1}, nullptr), ZURResult_DaemonUnavailable);
}

// A block header that announces 16 MiB and sends nothing more: once the rest is late, the
// connection counts as broken, every waiter wakes, and a new core builds a new one.
TEST_F(CoreFixture, AStalledBlockBreaksTheConnectionWhichIsBuiltAgain) {
    ZURIPCSetBlockRestTimeForTest(300);
    Start("{}");
    EXPECT_EQ(Echo({1, 2}, nullptr), 0u);
    ZURIPCBlock stall(0, 0x7E000002);
    const std::uint32_t header[5] = {ZURIPCBlockMagic, ZURIPCHeaderSize + ZURIPCMaxPayload, 0, 0, kEcho};
    stall.AddData(header, sizeof header);
    // The rest of the block counts as late after 300 ms, long before the 20000 ms of the request
    // run out. The result therefore names the broken connection and not a timeout.
    EXPECT_EQ(StubRequestResponse(&stall, nullptr, 20000), ZURResult_DaemonUnavailable);
    EXPECT_EQ(Echo({3}, nullptr), ZURResult_DaemonUnavailable);
    // A broken connection is not mended in place. As long as the old core is held, Instantiate
    // would return it with its dead stub, so it has to go first.
    core->Release();
    core = ZURCore::Instantiate(nullptr, 0, 0, "DE", nullptr, 0);
    ASSERT_NE(core, nullptr);
    std::vector<std::uint8_t> answer;
    EXPECT_EQ(Echo({4, 5, 6}, &answer), 0u);
    EXPECT_EQ(answer, (std::vector<std::uint8_t>{4, 5, 6}));
    ZURIPCSetBlockRestTimeForTest(0);
}

// After the daemon was marked dead, reads and writes fail with the result that says who died,
// reported under that result's own name.
TEST(ZurTransport, ADeadPeerIsReportedUnderItsName) {
    ZURResetDataPathsForTest();
    ZURIPCResetLaunchStateForTest();
    mivtest::ZurWorld world("{}");
    ASSERT_TRUE(world.StartDaemon());
    struct Case {
        bool open;
        ZURResult result;
        const char* line;
    } cases[] = {{true, ZURResult_ClientCrash, "ZURError: [ZURResult_ClientCrash - 0x90000019]"},
                 {false, ZURResult_DaemonUnavailable, "ZURError: [ZURResult_DaemonUnavailable - 0x90000011]"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Whether the protocol was opened decides the result: with a connection a dead peer gives
        // ZURResult_ClientCrash, without one ZURResult_DaemonUnavailable.
        ZURIPCProtocol protocol;
        if (c.open) {
            ASSERT_EQ(protocol.Open(nullptr, 0, 0), 0u);
        }
        protocol.SetRemoteIsAlive(false);
        // Made after the peer was marked dead, so it holds what Read and Write report and nothing
        // from the opening.
        mivtest::ZurReportCapture capture;
        std::uint8_t bytes[4] = {};
        std::uint32_t length = sizeof bytes;
        EXPECT_EQ(protocol.Read(bytes, &length), c.result);
        EXPECT_EQ(protocol.Write(bytes, sizeof bytes), c.result);
        std::size_t named = 0;
        for (const auto& line : capture.Lines()) {
            // The line must carry the name of the result itself; DeadPeerResult in its place would
            // not say which of the two it was.
            EXPECT_EQ(line.find("DeadPeerResult"), std::string::npos) << line;
            if (line.find(c.line) != std::string::npos) ++named;
        }
        // One line from Read and one from Write.
        EXPECT_EQ(named, 2u);
        protocol.Close();
    }
}

// Another process of the user shrinks a shared block of the connection under the client: the
// client does not die of it, reports the connection broken and connects again.
TEST_F(CoreFixture, AShrunkBlockBreaksTheConnectionAndTheClientGoesOn) {
    struct Case {
        const char* file;  // in the objects' folder
        bool wholeDaemon;  // the daemon itself is lost with it
    } cases[] = {{"VekZurIpc00b.shm", false},
                 {"VekZurIpc00a.shm", false},
                 {"VekZurIpc00asem.sem", false},
                 {"VekZurIpcConnTableV1.shm", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        while (ZURCore::Current()) ZURCore::Current()->Release();
        // Start makes the new world before the assignment destroys an old one. The old daemon and
        // its folder are therefore taken down here, so that two worlds never exist side by side.
        world.reset();
        Start("{}");
        std::vector<std::uint8_t> answer;
        ASSERT_EQ(Echo({1}, &answer), 0u);
        ZURIPCStub* stub = ZURGetCurrentStub();
        // The file names in the cases belong to connection 0. With any other number the test would
        // shrink blocks that this client does not use.
        ASSERT_EQ(stub->GetProtocol()->GetSharedMem()->GetConnectionNumber(), 0u);
        const std::string file = world->Root() + "/ipc/" + c.file;
        // The mapping stays, but touching a page beyond the end of its file raises SIGBUS, which
        // would end the process if the client did not deal with it.
        ASSERT_EQ(truncate(file.c_str(), 0), 0) << file;
        EXPECT_EQ(Echo({2}, nullptr, 20000), ZURResult_DaemonUnavailable);
        // The failed request may return before the stub is marked dead, so the mark is waited for.
        ASSERT_TRUE(WaitFor([&] { return stub->IsDead(); }));
        EXPECT_EQ(Echo({3}, nullptr), ZURResult_DaemonUnavailable);
        core->Release();
        // The connection table serves the whole daemon, so that case needs a new one. In the
        // others the same daemon goes on and takes the next connection.
        if (c.wholeDaemon) {
            world->StopDaemon();
            ASSERT_TRUE(world->StartDaemon());
        }
        core = ZURCore::Instantiate(nullptr, 0, 0, "DE", nullptr, 0);
        ASSERT_NE(core, nullptr);
        EXPECT_EQ(Echo({4, 4}, &answer), 0u);
        EXPECT_EQ(answer, (std::vector<std::uint8_t>{4, 4}));
    }
}

// --- the stub link conduit -------------------------------------------------------------------

constexpr std::uint32_t kNotify = 0x01009A02;

// What the attach does with the daemon's answer: a new handle is taken, a handle of 0 lets the
// conduit go (its delete request carries handle 0), a failed request lets it go and fails.
TEST_F(CoreFixture, StubLinkConduitAttach) {
    struct Case {
        const char* what;
        std::string scenario;
        ZURResult result;
        std::uint32_t handle;  // of the stub link conduit afterwards; 0: none is left
    } cases[] = {
        {"a handle", R"({"attach_handle": "0x4C4B0077"})", 0, 0x4C4B0077},
        {"a handle with the daemon's failure", R"({"attach_handle": "0x4C4B0078", "attach_result": "0x90000009"})",
         0x90000009, 0x4C4B0078},
        {"handle 0", R"({"attach_handle": 0})", 0, 0},
        {"a failed request", R"({"die_on": "0x09008119"})", ZURResult_DaemonUnavailable, 0},
    };
    Start("{}");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Ends the core of the round before (or of Start), so that each case begins with a new
        // connection and without a stub link conduit.
        core->Release();
        if (!world->DaemonPid()) {
            ASSERT_TRUE(world->StartDaemon());
        }
        // Written while no core is connected, so the next core meets the new behaviour, even from
        // a daemon that was already running.
        world->WriteScenario(c.scenario);
        core = ZURCore::Instantiate(nullptr, 0, 0, "DE", nullptr, 0);
        ASSERT_NE(core, nullptr);
        // The record goes on growing from case to case, so the attach is measured against its
        // length at this point.
        const std::size_t before = Requests(world->RecordPath()).size();
        // An address that no conduit can have: the comparison below fails unless the attach writes
        // its answer, null included.
        ZURLinkConduit* conduit = reinterpret_cast<ZURLinkConduit*>(1);
        // A handle counts even when the daemon reports a failure: the second case returns
        // 0x90000009 and still leaves a conduit with the handle 0x4C4B0078.
        EXPECT_EQ(core->GetLocalityManager()->AttachLinkConduit(&conduit), c.result);
        EXPECT_EQ(ZURGetStubLinkConduit(), conduit);
        EXPECT_EQ(conduit ? conduit->GetHandle() : 0u, c.handle);
        const auto requests = Requests(world->RecordPath());
        ASSERT_GE(requests.size(), before + 3);
        // The conduit made from the link-conduit source, then the attach with its handle.
        EXPECT_EQ(requests[requests.size() - (c.handle || c.result == ZURResult_DaemonUnavailable ? 2 : 3)].substr(0, 8), "02000000");
        if (c.handle == 0 && c.result == 0) {
            EXPECT_EQ(requests.back(), "02000001 00000000");
        }
        if (c.result == ZURResult_DaemonUnavailable) {
            EXPECT_EQ(requests.back().substr(0, 8), "09008119");
            world->StopDaemon();
        }
    }
}

std::atomic<int> g_notify21{0};
void OnNotify21(std::uint32_t type, const std::uint8_t*, std::uint32_t, std::uint32_t) {
    // Types 13 and 14 come with the same function in this test; counting 21 alone keeps them from
    // ending the wait early.
    if (type == 21) ++g_notify21;
}

// The daemon binds the stub link conduit with notify 13, lets it go with 14, and takes it out
// of use with 21, whose function is then called as for other types.
TEST_F(CoreFixture, StubLinkConduitByNotifications) {
    Start(R"({"attach_handle": "0x4C4B0042"})");
    const std::uint32_t function = ZURCallbackTokenOf(ZURCallbackKind::Notify, &OnNotify21);
    // A token that was never marked as sent is dropped, and the function would not be reached.
    ZURCallbackSent(function);
    Inject(kNotify, {function, 0, 13, 0});
    // The conduit exists before the attach gives it its handle, so the wait asks for both.
    ASSERT_TRUE(WaitFor([] { return ZURGetStubLinkConduit() && ZURGetStubLinkConduit()->GetHandle() == 0x4C4B0042; }));
    // The token is kept and not the pointer, because the conduit is gone after type 14 and can
    // then only be looked up.
    const std::uint32_t first = ZURGetStubLinkConduit()->GetToken();
    Inject(kNotify, {function, 0, 14, 0});
    ASSERT_TRUE(WaitFor([] { return ZURGetStubLinkConduit() == nullptr; }));
    EXPECT_EQ(ZURFindLinkConduit(first), nullptr);
    EXPECT_EQ(Requests(world->RecordPath()).back(), "02000001 00000000");
    // A new attach after it was let go makes a new one.
    Inject(kNotify, {function, 0, 13, 0});
    ASSERT_TRUE(WaitFor([] { return ZURGetStubLinkConduit() != nullptr; }));
    const std::uint32_t second = ZURGetStubLinkConduit()->GetToken();
    EXPECT_NE(second, first);
    Inject(kNotify, {function, 0, 21, 0});
    ASSERT_TRUE(WaitFor([] { return g_notify21.load() == 1; }));
    // No further wait is needed: the function is called after the conduit was taken out of use, so
    // its count shows that this is done.
    EXPECT_EQ(ZURGetStubLinkConduit(), nullptr);
    EXPECT_EQ(ZURFindLinkConduit(second), nullptr);
    EXPECT_EQ(Requests(world->RecordPath()).back(), "02000001 00000000");
    // The page's own attach takes the locks in the same order as the notifications.
    ZURLinkConduit* conduit = nullptr;
    EXPECT_EQ(core->GetLocalityManager()->AttachLinkConduit(&conduit), 0u);
    EXPECT_EQ(conduit, ZURGetStubLinkConduit());
}

// The daemon's death parks the stub link conduit, which lives on until the stub goes; a link
// conduit counts as alive while the daemon is unavailable.
TEST_F(CoreFixture, StubLinkConduitWhenTheDaemonDies) {
    Start("{}");
    ZURLinkConduit* conduit = nullptr;
    ASSERT_EQ(core->GetLocalityManager()->AttachLinkConduit(&conduit), 0u);
    ASSERT_NE(conduit, nullptr);
    const std::uint32_t token = conduit->GetToken();
    EXPECT_EQ(ZURLinkConduit::IsAlive(conduit), 1u);
    // The pointer stays good after the daemon's death, because the stub goes with the core and the
    // core is still held.
    ZURIPCStub* stub = ZURGetCurrentStub();
    world->StopDaemon(true);
    ASSERT_TRUE(WaitFor([&] { return ZURGetStubLinkConduit() == nullptr; }));
    EXPECT_TRUE(stub->IsDead());
    // It is no longer the current stub link conduit but is still found by its token, so a pointer
    // that a caller kept does not dangle until the core is released.
    EXPECT_EQ(ZURFindLinkConduit(token), conduit);
    EXPECT_EQ(ZURLinkConduit::IsAlive(conduit), 1u);
    EXPECT_EQ(ZURLinkConduit::IsAlive(nullptr), 0u);
    core->Release();
    core = nullptr;
    EXPECT_EQ(ZURFindLinkConduit(token), nullptr);
}

// A connection that broke without the daemon's death (a bad block): the stub link conduit is
// still alive for the client, and a new attach keeps it.
TEST_F(CoreFixture, StubLinkConduitKeptWhileTheDaemonIsUnavailable) {
    Start("{}");
    ZURLinkConduit* conduit = nullptr;
    ASSERT_EQ(core->GetLocalityManager()->AttachLinkConduit(&conduit), 0u);
    ZURIPCBlock garbage(0, 0x7E000002);
    const std::uint32_t bad[5] = {0x12345678, 20, 0, 0, 0};
    garbage.AddData(bad, sizeof bad);
    EXPECT_EQ(StubRequestResponse(&garbage, nullptr, ZURRequestTimeoutMs), ZURResult_DaemonUnavailable);
    EXPECT_EQ(ZURLinkConduit::IsAlive(conduit), 1u);
    // A request would fail on the broken connection. The result 0 shows that none was needed,
    // because the conduit at hand is kept.
    EXPECT_EQ(AllocateStubLinkConduitIfNecessary(__LINE__), 0u);
    EXPECT_EQ(ZURGetStubLinkConduit(), conduit);
}

TEST(ZurTransport, ClosingReleasesTheEntryAndABusyTableRefuses) {
    ZURResetDataPathsForTest();
    ZURIPCResetLaunchStateForTest();
    // With a single entry in the connection table, the first client fills it and the second one
    // has to be turned away.
    mivtest::ZurWorld world(R"({"entries": 1, "release_wait_ms": 60000})");
    ASSERT_TRUE(world.StartDaemon());
    ZURIPCProtocol protocol;
    ASSERT_EQ(protocol.Open(nullptr, 0, 0), 0u);
    ZURIPCSharedMem second;
    EXPECT_EQ(second.ClientConnect(), ZURResult_ObjectBusy);
    std::uint32_t now = 0;
    // Taken before the close, so the time that Close writes cannot lie before it.
    ZURGetTimeStamp(&now, nullptr);
    EXPECT_EQ(protocol.Close(), 0u);
    ZURSharedMem table;
    // The protocol is closed and shows nothing more, so the table is opened by its name to see
    // what was left in the entry.
    ASSERT_EQ(table.Open("VekZurIpcConnTableV1"), 0u);
    std::uint32_t state = 0, time = 0;
    table.ReadAt(0x10, 4, &state);
    table.ReadAt(0x18, 4, &time);
    // State 4 is what Close leaves in the entry at 0x10. The time at 0x18 lies 15 ahead of the
    // moment of closing, and the upper limit of 17 allows for the clock moving on between the two
    // readings.
    EXPECT_EQ(state, 4u);
    EXPECT_GE(time, now + 15);
    EXPECT_LE(time, now + 17);
}

TEST(ZurTransport, ClientStartsTheDaemonItself) {
    ZURResetDataPathsForTest();
    ZURIPCResetLaunchStateForTest();
    ZURIPCSetPollPauseForTest(20);
    {
        // The inner block ends the world before the poll pause and the paths are put back, the
        // same order as in TearDown.
        mivtest::ZurWorld world("{}");
        // StartDaemon is not called in this test. The check makes sure that nothing is running
        // yet, so the daemon found below was launched by Instantiate.
        EXPECT_FALSE(ZURIPCProtocol::DaemonIsRunning());
        ZURCore* core = ZURCore::Instantiate(nullptr, 0, 0, "DE", nullptr, 0);
        ASSERT_NE(core, nullptr);
        EXPECT_TRUE(ZURIPCProtocol::DaemonIsRunning());
        core->Release();
    }
    ZURIPCSetPollPauseForTest(0);
    ZURResetDataPathsForTest();
}

// The daemon runs as the user: a program that others may change is not started, be it through
// a group shared with another user, a folder of such a group, or a folder swapped for one that
// others may change.
TEST(ZurTransport, ADaemonProgramOthersMayChangeIsNotStarted) {
    ZURResetDataPathsForTest();
    ZURIPCResetLaunchStateForTest();
    mivtest::ZurWorld world("{}");
    const std::string daemon = world.DaemonPath();
    const std::string folder = daemon.substr(0, daemon.rfind('/'));
    const std::string open = world.Root() + "/open";
    // Lives outside the cases because the accounts made by one have to last until the launch was
    // tried; the loop drops them afterwards.
    std::unique_ptr<mivtest::GroupAccounts> accounts;
    // make sets up one situation and says whether that worked; undo puts the program's path back,
    // so that the next case fails for its own reason only.
    struct Case {
        const char* what;
        std::function<bool()> make;
        std::function<void()> undo;
    };
    const Case cases[] = {
        {"writable by a group that another user shares",
         [&] {
             accounts = std::make_unique<mivtest::GroupAccounts>(true);
             return mivtest::AllowGroupWrite(daemon);
         },
         [&] { chmod(daemon.c_str(), 0755); }},
        {"in a folder that a group another user shares may change",
         [&] {
             accounts = std::make_unique<mivtest::GroupAccounts>(true);
             return mivtest::AllowGroupWrite(folder);
         },
         [&] { chmod(folder.c_str(), 0755); }},
        {"its folder swapped for one that others may change",
         [&] {
             // The chmod is needed because the umask takes bits from mkdir's mode: with 022, 0777
             // would become 0755. The hard link brings in the same program file, so only the
             // folder can be the reason for the refusal. The symbolic link then stands under the
             // old name, and the path given to the launch stays as it was.
             return mkdir(open.c_str(), 0777) == 0 && chmod(open.c_str(), 0777) == 0 &&
                    link(daemon.c_str(), (open + "/VEKzurd.exe").c_str()) == 0 &&
                    rename(folder.c_str(), (folder + ".away").c_str()) == 0 && symlink(open.c_str(), folder.c_str()) == 0;
         },
         [&] {
             // Removes the symbolic link alone; the folder it led to stays, and the real one gets
             // its name back.
             unlink(folder.c_str());
             rename((folder + ".away").c_str(), folder.c_str());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A setup that failed stops the test here, since a launch in an unchanged folder would
        // prove nothing.
        ASSERT_TRUE(c.make());
        ZURIPCProtocol protocol;
        EXPECT_EQ(protocol.LaunchDaemon(daemon.c_str()), ZURResult_DaemonUnavailable);
        accounts.reset();
        c.undo();
    }
}

TEST(ZurTransport, RefusedRegistrationGivesNoCore) {
    ZURResetDataPathsForTest();
    ZURIPCResetLaunchStateForTest();
    ZURIPCSetPollPauseForTest(20);
    mivtest::ZurWorld world(R"({"refuse_register": true})");
    ASSERT_TRUE(world.StartDaemon());
    ZURResult result = 1;
    EXPECT_EQ(ZURCore::Instantiate(nullptr, 0, 0, "DE", &result, 0), nullptr);
    // The stub has to go along with the refused core, so that the next try starts with a
    // connection of its own.
    EXPECT_EQ(ZURGetCurrentStub(), nullptr);
    world.StopDaemon();
    world.WriteScenario(R"({"adapter_check": "0x90000004"})");
    ASSERT_TRUE(world.StartDaemon());
    EXPECT_EQ(ZURCore::Instantiate(nullptr, 0, 0, "DE", &result, 0), nullptr);
    // The result of the adapter check reaches the caller unchanged.
    EXPECT_EQ(result, 0x90000004u);
    world.StopDaemon();
    world.WriteScenario("{}");
    ASSERT_TRUE(world.StartDaemon());
    // After two refusals the third try succeeds, which shows that the failed ones left nothing
    // behind to hinder it.
    ZURCore* core = ZURCore::Instantiate(nullptr, 0, 0, "DE", &result, 1);
    ASSERT_NE(core, nullptr);
    core->Release();
    ZURIPCSetPollPauseForTest(0);
}

}  // namespace
