// The WAN adapter interface over the miniport substitute, with a scripted HDLC peer on the
// line's far end and a fake pppd as the dial-up client.
#include "WanAdapter/AdapterInterface.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "oxaRegistry.h"
#include "platform/kernel/thread.h"
#include "platform/pipes/message_pipe.h"
#include "platform/ras/pppd_runner.h"
#include "platform/ras/ras.h"
#include "platform/ras/ras_service.h"
#include "platform/ras/ras_settings.h"
#include "platform/services/service_manager.h"
#include "platform/system/os_version.h"
#include "platform/tapi/tapi.h"
#include "platform/wan/miniport.h"
#include "tests/support/log_capture.h"
#include "tests/support/proc_files.h"
#include "tests/support/wan_test_support.h"

namespace {

using namespace std::chrono_literals;
using mivtest::wan::HdlcPeer;
using mivtest::wan::LcpConfigureRequest;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Factor for the wake limit in AReadIsWokenWithin50msOfData: a sanitizer build gets 50 * 8 = 400
// ms where a plain build gets 50 ms.
constexpr int kSlowdown = 8;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The feature test sits in an #if of its own because a preprocessor without __has_feature could
// not parse the call, even behind a defined() check on the same line.
constexpr int kSlowdown = 8;
#else
constexpr int kSlowdown = 1;
#endif
#else
constexpr int kSlowdown = 1;
#endif

// What the interface hands to its callback.
class Collector {
public:
    // A plain static function, as the callback has to be a function pointer; the collector itself
    // comes back through user. The lock is held for the whole call, so a waiting test sees a frame
    // together with its time, or a dial event together with the address.
    static void Callback(int kind, const void* data, int length, void* user) {
        auto* self = static_cast<Collector*>(user);
        std::lock_guard<std::mutex> l(self->lock);
        if (kind == kWanAdapterFrame) {
            const auto* bytes = static_cast<const std::uint8_t*>(data);
            // Copied, since the tests look at the frame long after this call has returned.
            self->frames.emplace_back(bytes, bytes + length);
            self->frameTimes.push_back(std::chrono::steady_clock::now());
        } else {
            RasStatusRecord r;
            // Copied bytewise, so nothing is assumed about the alignment of data.
            std::memcpy(&r, data, sizeof r);
            self->dialEvents.push_back(r);
            // The address is asked for inside the callback to prove that it is already known when
            // the connected event is delivered. This calls into the adapter with the collector's
            // lock held: GetIPAddressText must not lead back into Callback on this thread, as the
            // mutex is not recursive.
            if (r.state == 0x2000) self->addressAtConnect = self->owner ? self->owner->GetIPAddressText() : "";
        }
        self->changed.notify_all();
    }
    std::size_t FrameCount() {
        std::lock_guard<std::mutex> l(lock);
        return frames.size();
    }
    // The count is a total since the collector was made, not a number of new frames. For new ones
    // a test takes FrameCount() first and waits for that plus the number it expects.
    bool WaitFrames(std::size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> l(lock);
        return changed.wait_for(l, timeout, [&] { return frames.size() >= count; });
    }
    // Searches the whole history, so an event that came before the call counts too. A test that
    // dials several times has to clear dialEvents before each round, or the previous round's event
    // would satisfy the wait at once.
    bool WaitState(std::uint32_t state, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> l(lock);
        return changed.wait_for(l, timeout, [&] {
            return std::any_of(dialEvents.begin(), dialEvents.end(), [&](const RasStatusRecord& r) { return r.state == state; });
        });
    }
    // Gives the first event with this state, or an empty record if there is none; wait with
    // WaitState first, or a zero error may just mean that nothing has arrived.
    RasStatusRecord Event(std::uint32_t state) {
        std::lock_guard<std::mutex> l(lock);
        for (const auto& r : dialEvents)
            if (r.state == state) return r;
        return {};
    }

    // Not owned. The adapter that is asked for its address at connect; it has to be the one that
    // dials for addressAtConnect to mean anything, and ServiceTest points it at its own client for
    // that reason.
    CAdapterInterface* owner = nullptr;
    // Guards the lists and the address below, which the callback fills while a test waits on
    // changed.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::vector<std::uint8_t>> frames;
    // Parallel to frames: entry i is the arrival time of frame i.
    std::vector<std::chrono::steady_clock::time_point> frameTimes;
    std::vector<RasStatusRecord> dialEvents;
    std::string addressAtConnect;
};

class AdapterInterfaceTest : public ::testing::Test {
protected:
    // The environment is in place before the callback is registered, and UseFake({}) gives a pppd
    // that logs no addresses, so a test that needs the connected state installs a fake with
    // logLines of its own. The program directory is where the VPN test puts its wan.ini.
    void SetUp() override {
        pf::wan::SetMiniportPresenceForTest(1);
        pf::SetProgramDirectoryForTest(box.Path() + "/program/");
        UseFake({});
        collector.owner = &adapter;
        adapter.SetCallback(&Collector::Callback, &collector);
    }
    // Disconnect comes first, so the connection ends while the hooks and the fake it was made with
    // are still set. The rest are process-wide settings that would otherwise leak into the next
    // test.
    void TearDown() override {
        adapter.Disconnect();
        pf::ras::SetDialupProcFilterForTest(nullptr);
        pf::tapi::SetDevConfigHookForTest(nullptr);
        pf::ras::SetPppdProgramForTest("");
        pf::SetOsPersonalityForTest(nullptr);
        pf::SetProgramDirectoryForTest("");
        pf::wan::SetMiniportPresenceForTest(-1);
    }
    // Writes the fake into the sandbox and makes its path the pppd program for the dials that
    // follow. Another name gives another file, so a test can switch fakes between dials.
    void UseFake(const mivtest::wan::FakePppd& fake, const std::string& name = "fake-pppd") {
        pf::ras::SetPppdProgramForTest(box.WriteFakePppd(fake, name));
    }
    // Connects first and then attaches the peer to the far end of the line. The checks are EXPECT,
    // not ASSERT, because a fatal check cannot be used in a function that returns a value.
    std::unique_ptr<HdlcPeer> ConnectWithPeer(unsigned line = 0) {
        EXPECT_EQ(OXAResult_NoError, adapter.Connect(line));
        auto peer = std::make_unique<HdlcPeer>(pf::wan::Line(line).PeerPath());
        EXPECT_TRUE(peer->Ok());
        return peer;
    }
    // The fake's arguments, one per line, hence the searches with "\n" around a word that match a
    // whole argument. A file not yet written reads as empty, so tests wait for "args" or "pid"
    // first.
    static std::string ArgsOfFake(const mivtest::wan::Sandbox& box) { return box.Read("args").value_or(""); }
    // The process directory of the fake, whose existence tells whether the process is still there.
    // A missing pid file reads as pid 0.
    static std::string ProcOfFake(const mivtest::wan::Sandbox& box) {
        return "/proc/" + std::to_string(std::stoi(box.Read("pid").value_or("0")));
    }

    // The order of these three matters: members are destroyed in reverse, so the adapter goes
    // first, while the collector it calls and the sandbox with its fake still exist.
    mivtest::wan::Sandbox box;
    Collector collector;
    CAdapterInterface adapter;
};

TEST_F(AdapterInterfaceTest, FramesPassBothWaysThroughTheMiniport) {
    auto peer = ConnectWithPeer();
    const auto request = LcpConfigureRequest(7, 100);
    ASSERT_TRUE(peer->SendFrame(request, mivtest::wan::Escaping::Minimal));
    ASSERT_TRUE(collector.WaitFrames(1, 5000ms));
    EXPECT_EQ(request, collector.frames[0]);

    // The other direction, with a different identifier and size, so an echo of the first frame
    // could not pass for it.
    const auto ack = LcpConfigureRequest(8, 200);
    ASSERT_TRUE(adapter.WriteToMiniport(ack.data(), static_cast<int>(ack.size())));
    auto got = peer->ReadFrame(5000ms);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->fcsGood);
    EXPECT_EQ(ack, got->frame);
    EXPECT_EQ(1u, adapter.GetFramesSent());
    EXPECT_EQ(1u, adapter.GetFramesReceived());
}

TEST_F(AdapterInterfaceTest, WritesAFrameOf1532BytesAndRefuses1533) {
    auto peer = ConnectWithPeer();
    std::vector<std::uint8_t> largest(1532), over(1533);
    // One loop fills both buffers with i * 7 modulo 256. The last step, i = 1532, wraps to
    // largest[0] and overwrites it with 10724 % 256 = 228, so the two buffers differ in their
    // first byte; largest is compared as it finally stands, so this does no harm.
    for (std::size_t i = 0; i < over.size(); ++i) largest[i % 1532] = over[i] = static_cast<std::uint8_t>(i * 7);
    EXPECT_TRUE(adapter.WriteToMiniport(largest.data(), 1532));
    auto got = peer->ReadFrame(5000ms);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->fcsGood);
    EXPECT_EQ(largest, got->frame);
    EXPECT_FALSE(adapter.WriteToMiniport(over.data(), 1533));
    // A refused frame must leave nothing on the line, not even a truncated part: 200 ms of silence
    // are taken as proof.
    EXPECT_FALSE(peer->ReadFrame(200ms));
}

TEST_F(AdapterInterfaceTest, ABurstOfFiftyFramesIsDrainedWithoutWaitingForThePoll) {
    auto peer = ConnectWithPeer();
    std::vector<std::uint8_t> burst;
    std::vector<std::vector<std::uint8_t>> sent;
    for (int i = 0; i < 50; ++i) {
        // Identifier and size both change with i, the size argument running from 0 to 147, so a
        // lost, doubled or swapped frame shows up in the final comparison.
        sent.push_back(LcpConfigureRequest(static_cast<std::uint8_t>(i), static_cast<std::size_t>(i) * 3));
        const auto bytes = mivtest::wan::HdlcEncode(sent.back(), mivtest::wan::Escaping::Controls);
        burst.insert(burst.end(), bytes.begin(), bytes.end());
    }
    const auto start = std::chrono::steady_clock::now();
    // All fifty encoded frames go out in one write, so several can be waiting by the time the
    // reader wakes. Fetching one frame per poll would take far longer than the limit below.
    ASSERT_TRUE(peer->SendRaw(burst));
    ASSERT_TRUE(collector.WaitFrames(50, 10000ms));
    // Well inside the read thread's 2000 ms poll: the frames were fetched as they came.
    EXPECT_LT(collector.frameTimes.back() - start, std::chrono::milliseconds(1500));
    EXPECT_EQ(sent, collector.frames);
}

TEST_F(AdapterInterfaceTest, AReadIsWokenWithin50msOfData) {
    auto peer = ConnectWithPeer();
    std::vector<std::chrono::microseconds> delays;
    for (int i = 0; i < 7; ++i) {
        // The pause gives the read thread time to finish with the previous frame and wait again,
        // so each round measures a fresh wake.
        std::this_thread::sleep_for(30ms);
        const std::size_t before = collector.FrameCount();
        const auto sentAt = std::chrono::steady_clock::now();
        ASSERT_TRUE(peer->SendFrame(LcpConfigureRequest(static_cast<std::uint8_t>(i))));
        ASSERT_TRUE(collector.WaitFrames(before + 1, 5000ms));
        // WaitFrames has released the lock by now, so it is taken again to read the time of the
        // newest frame.
        std::lock_guard<std::mutex> l(collector.lock);
        delays.push_back(std::chrono::duration_cast<std::chrono::microseconds>(collector.frameTimes.back() - sentAt));
    }
    std::sort(delays.begin(), delays.end());
    // Of seven sorted delays, index 3 is the median: up to three rounds may be held up by a busy
    // machine without failing the test.
    EXPECT_LT(delays[delays.size() / 2], std::chrono::milliseconds(50 * kSlowdown)) << "median wake";
}

TEST_F(AdapterInterfaceTest, ConcurrentWritersNeverMixTheirFrames) {
    auto peer = ConnectWithPeer();
    constexpr int kPerThread = 150;
    // Frames are 40 to 189 bytes long and filled with the writer's mark; byte 1 carries the
    // running number, which stays below 150 and fits a byte. A refused write is tried again after
    // a yield, so every frame is sent in the end and the reader can count on exactly 300.
    auto writer = [&](std::uint8_t mark) {
        for (int i = 0; i < kPerThread; ++i) {
            std::vector<std::uint8_t> frame(40 + (i % 300), mark);
            frame[1] = static_cast<std::uint8_t>(i);
            while (!adapter.WriteToMiniport(frame.data(), static_cast<int>(frame.size()))) std::this_thread::yield();
        }
    };
    std::thread a(writer, 0xA1), b(writer, 0xB2);
    int good = 0;
    for (int n = 0; n < 2 * kPerThread; ++n) {
        // Read while the writers are still running, so the line is drained and their writes
        // overlap with the traffic.
        auto got = peer->ReadFrame(10000ms);
        ASSERT_TRUE(got) << n;
        ASSERT_TRUE(got->fcsGood) << n;
        const std::uint8_t mark = got->frame[0];
        ASSERT_TRUE(mark == 0xA1 || mark == 0xB2);
        // Starts at 2 because byte 0 is the mark itself and byte 1 the number. One byte of the
        // other writer's mark anywhere in the rest would mean that two frames were mixed.
        for (std::size_t i = 2; i < got->frame.size(); ++i) ASSERT_EQ(mark, got->frame[i]) << n;
        ++good;
    }
    a.join();
    b.join();
    EXPECT_EQ(2 * kPerThread, good);
}

// A crafted "wanqev/get" answer of a misbehaving miniport.
void CraftAnswer(pf::tapi::VarString* record, std::uint32_t signature, std::uint32_t length) {
    // The three sizes are made equal, so the record claims to be complete and the reader has no
    // cause to ask again with a larger buffer.
    record->neededSize = record->totalSize;
    record->usedSize = record->totalSize;
    record->stringFormat = pf::tapi::kStringFormatBinary;
    // The data starts straight after the record's six 32-bit fields, 6 * 4 = 24 bytes. It holds
    // the configuration block, which opens with the magic number, and then the data header.
    record->stringOffset = 24;
    record->stringSize = record->totalSize - 24;
    auto* bytes = reinterpret_cast<std::uint8_t*>(record);
    std::uint32_t magic = pf::wan::kConfigMagic;
    // A valid magic number gets the answer past the configuration check, so the header's own
    // faults are what the reader stumbles on.
    std::memcpy(bytes + 24, &magic, 4);
    pf::wan::DataHeader h{};
    h.signature = signature;
    h.noFrame = 0;
    h.length = length;
    h.offset = 24;
    h.lastFrame = 0;  // says more frames wait
    std::memcpy(bytes + 24 + pf::wan::kConfigSize, &h, sizeof h);
}

TEST_F(AdapterInterfaceTest, BadAnswersAreLoggedAndTheReadThreadGoesOn) {
    auto peer = ConnectWithPeer();
    struct Case {
        const char* line;
        std::uint32_t signature, length;
    };
    // The first case spoils the signature and has a harmless length. The second has the right
    // signature but claims 100000 bytes, far beyond the 1532 that a frame may have.
    const Case cases[] = {{"header signature did not match", 0xBAD, 10},
                          {"invalid data size", pf::wan::kDataSignature, 100000}};
    for (const Case& c : cases) {
        std::atomic<int> calls{0};
        // Returning false leaves the request to the normal handling; returning true means the hook
        // has answered it, with *r as the result. Only the frame fetch, "wanqev/get", is
        // intercepted.
        pf::tapi::SetDevConfigHookForTest([&](std::uint32_t, pf::tapi::VarString* record, const char* cls, std::uint32_t* r) {
            if (std::strcmp(cls, "wanqev/get") != 0) return false;
            ++calls;
            CraftAnswer(record, c.signature, c.length);
            *r = 0;
            return true;
        });
        mivtest::LogCapture capture;
        ASSERT_TRUE(peer->SendFrame(LcpConfigureRequest(1)));
        // Waits up to 2.5 s for the first fetch; the further 300 ms give a reader that loops on
        // the bad answer time to push the count past the limit.
        for (int i = 0; i < 500 && calls == 0; ++i) std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(300ms);
        // One pass per wake: a bad answer ends it at once, however much it claims is waiting.
        EXPECT_LE(calls.load(), 3) << c.line;
        // The hook holds references to calls and c, so it has to be gone before this round of the
        // loop ends.
        pf::tapi::SetDevConfigHookForTest(nullptr);
        EXPECT_NE(std::string::npos, capture.Stdout().find(c.line));
    }
    // The queued frames come through on the next wake.
    const std::size_t before = collector.FrameCount();
    ASSERT_TRUE(peer->SendFrame(LcpConfigureRequest(2)));
    // Three frames: the one sent in each of the two cases, still queued because the hook answered
    // in the miniport's place, and the one just sent.
    ASSERT_TRUE(collector.WaitFrames(before + 3, 5000ms));
}

TEST_F(AdapterInterfaceTest, RepeatedReadErrorsNeverSpin) {
    auto peer = ConnectWithPeer();
    std::atomic<int> calls{0};
    // Every fetch fails while the frame stays queued, which would tempt a reader that retries at
    // once into a busy loop. One second is shorter than the 2000 ms poll, so a handful of calls is
    // the most that wakes can explain.
    pf::tapi::SetDevConfigHookForTest([&](std::uint32_t, pf::tapi::VarString*, const char* cls, std::uint32_t* r) {
        if (std::strcmp(cls, "wanqev/get") != 0) return false;
        ++calls;
        *r = pf::tapi::kErrOperationFailed;
        return true;
    });
    ASSERT_TRUE(peer->SendFrame(LcpConfigureRequest(1)));
    std::this_thread::sleep_for(1000ms);
    // Taken before the hook is removed, so it covers the failing second and nothing after it.
    const int seen = calls.load();
    pf::tapi::SetDevConfigHookForTest(nullptr);
    EXPECT_GE(seen, 1);
    EXPECT_LE(seen, 3);
}

TEST_F(AdapterInterfaceTest, WithoutTheMiniportConnectFindsNoLine) {
    pf::wan::SetMiniportPresenceForTest(0);
    EXPECT_EQ(OXAResult_DorvWanAdapterTapiDeviceNotFound, adapter.Connect(0));
    EXPECT_FALSE(adapter.IsAdapterOK());
    pf::wan::SetMiniportPresenceForTest(1);
    // The answer follows the miniport's presence at the moment of asking; the same adapter object
    // recovers without being made anew.
    EXPECT_TRUE(adapter.IsAdapterOK());
}

TEST_F(AdapterInterfaceTest, DisconnectWithoutConnectIsHarmless) {
    // An object that never connected, disconnected twice: neither the missing connection nor the
    // repetition may turn into an error.
    CAdapterInterface fresh;
    EXPECT_TRUE(fresh.Disconnect());
    EXPECT_TRUE(fresh.Disconnect());
}

TEST_F(AdapterInterfaceTest, LineIndexOneUsesTheSecondLineAndEntry) {
    // The index counts from 0 while the names count from 1: index 1 gives the entry "The Internet
    // (2)" and the device "WAN Miniport (QEV) 2".
    auto peer = ConnectWithPeer(1);
    EXPECT_STREQ("The Internet (2)", adapter.GetEntryName());
    EXPECT_TRUE(pf::wan::Line(1).IsOpen());
    EXPECT_FALSE(pf::wan::Line(0).IsOpen());
    ASSERT_TRUE(box.WaitFor("pid", 5000ms));
    // Position 0 means that the line's peer path is the very first argument pppd gets.
    EXPECT_EQ(0u, ArgsOfFake(box).find(pf::wan::Line(1).PeerPath() + "\n"));
    pf::ras::EntryRecord entry{};
    entry.size = sizeof entry;
    // An in and out value: the buffer size goes in, and the call may change it.
    std::uint32_t size = sizeof entry;
    ASSERT_EQ(0u, pf::ras::RasGetEntryProperties(nullptr, "The Internet (2)", &entry, &size, nullptr, nullptr));
    EXPECT_STREQ("WAN Miniport (QEV) 2", entry.deviceName);
    // This fake reports no addresses, so the entry was still there above; here it is Disconnect
    // that removes it and closes the line.
    adapter.Disconnect();
    EXPECT_FALSE(pf::wan::Line(1).IsOpen());
    EXPECT_EQ(pf::ras::kErrorCannotFindEntry,
              pf::ras::RasGetEntryProperties(nullptr, "The Internet (2)", &entry, &size, nullptr, nullptr));
}

TEST_F(AdapterInterfaceTest, LineInitialiseErrorsMapToResults) {
    // Pairs of line error and result. The first ten errors have a result each, covering 0x8410080D
    // to 0x84100816 without a gap; the last row's error gives 0x84100804, which lies outside that
    // run.
    const std::pair<std::uint32_t, OXAResult> table[] = {
        {0x8000000E, 0x8410080F}, {0x80000015, 0x8410080D}, {0x80000035, 0x84100811}, {0x80000042, 0x84100814},
        {0x80000043, 0x84100813}, {0x80000044, 0x84100815}, {0x80000048, 0x8410080E}, {0x8000004B, 0x84100810},
        {0x80000052, 0x84100812}, {0x80000056, 0x84100816}, {0x80000001, 0x84100804},
    };
    for (const auto& [error, result] : table) {
        // Arms one failure, so it is set again for each row. The line must be closed after each
        // failed attempt, or the next row would start from a half-open state.
        pf::tapi::FailNextInitializeForTest(error);
        EXPECT_EQ(result, adapter.Connect(0)) << std::hex << error;
        EXPECT_FALSE(pf::wan::Line(0).IsOpen());
    }
}

TEST_F(AdapterInterfaceTest, ATapiThreadThatCannotStartIsReported) {
    // One thread start is made to fail with EAGAIN, the system's answer when it lacks the
    // resources for another thread. Connect has to return that as a result of its own, not hang or
    // crash.
    pf::FailThreadStartsForTest(1, EAGAIN);
    EXPECT_EQ(OXAResult_DorvWanAdapterTapiThreadStartFailed, adapter.Connect(0));
}

TEST_F(AdapterInterfaceTest, EntryFollowsTheDefaultRouteFlagAndProfileValuesAreZero) {
    // Both settings go through the same adapter object, so the second round also shows that the
    // flag is taken anew at each Connect and nothing of the first sticks.
    for (bool route : {true, false}) {
        adapter.SetDefaultRoute(route);
        ASSERT_EQ(OXAResult_NoError, adapter.Connect(0));
        pf::ras::EntryRecord entry{};
        entry.size = sizeof entry;
        std::uint32_t size = sizeof entry;
        ASSERT_EQ(0u, pf::ras::RasGetEntryProperties(nullptr, "The Internet (1)", &entry, &size, nullptr, nullptr));
        // 0x10 is the RAS option bit for using the remote default gateway, 4 the protocol bit for
        // IP and 1 the framing value for PPP.
        EXPECT_EQ(route ? 0x10u : 0u, entry.options);
        EXPECT_EQ(4u, entry.netProtocols);
        EXPECT_EQ(1u, entry.framingProtocol);
        EXPECT_STREQ("0.0.0.0", entry.localPhoneNumber);
        ASSERT_TRUE(box.WaitFor("args", 5000ms));
        const std::string args = ArgsOfFake(box);
        // The phonebook entry and pppd's arguments have to agree: the flag must reach pppd as an
        // argument, not just be stored.
        EXPECT_EQ(route, args.find("\ndefaultroute\n") != std::string::npos);
        adapter.Disconnect();
        // Without this the second round's WaitFor would find the first round's file at once and
        // check the old arguments.
        std::remove((box.Path() + "/args").c_str());
    }
    // Read after the last Disconnect: the profile values stay in the registry although the
    // phonebook entry is gone.
    pf::registry::Key key;
    ASSERT_EQ(pf::registry::Status::Ok, pf::registry::Key::RootKey(pf::registry::Root::CurrentUser)
                                            .Open("RemoteAccess\\Profile\\The Internet (1)", &key));
    for (const char* name : {"EnableAutodisconnect", "EnableExitDisconnect"}) {
        std::uint32_t type = 0;
        std::string data;
        ASSERT_EQ(pf::registry::Status::Ok, key.QueryValue(name, &type, &data)) << name;
        EXPECT_EQ(pf::registry::kTypeBinary, type);
        // Four zero bytes, given as a count and a character so that the length is compared as
        // well; an empty value would not pass.
        EXPECT_EQ(std::string(4, '\0'), data);
    }
}

TEST_F(AdapterInterfaceTest, DialEventsCarryTheAddressAndTheEntryGoesAfterConnect) {
    mivtest::wan::FakePppd fake;
    fake.logLines = {"Using interface ppp0", "local  IP address 10.64.0.2", "remote IP address 10.64.0.1"};
    UseFake(fake);
    ASSERT_EQ(OXAResult_NoError, adapter.Connect(0));
    ASSERT_TRUE(collector.WaitState(0x2000, 5000ms));
    const RasStatusRecord up = collector.Event(0x2000);
    EXPECT_EQ(0u, up.error);
    // A direct dial has a connection handle. Through the service it is 0, as
    // TheServiceDialsWhenTheDirectDialCannot checks.
    EXPECT_NE(0u, up.connection);
    // 0xCCCD is WM_RASDIALEVENT, the message number the RAS API uses for dial events.
    EXPECT_EQ(0xCCCDu, up.message);
    EXPECT_EQ("10.64.0.2", collector.addressAtConnect);
    // No Disconnect has been called: the entry is already gone while the connection is up.
    pf::ras::EntryRecord entry{};
    entry.size = sizeof entry;
    std::uint32_t size = sizeof entry;
    EXPECT_EQ(pf::ras::kErrorCannotFindEntry,
              pf::ras::RasGetEntryProperties(nullptr, "The Internet (1)", &entry, &size, nullptr, nullptr));
}

TEST_F(AdapterInterfaceTest, PppdExitCodesBecomeDialErrors) {
    // pppd's exit code and the RAS error it becomes. For example, 19 is pppd's failed
    // authentication and turns into 691, access denied.
    const std::pair<int, std::uint32_t> table[] = {{19, 691}, {10, 718}, {15, 629}, {17, 737}, {6, 633}};
    for (const auto& [code, error] : table) {
        {
            std::lock_guard<std::mutex> l(collector.lock);
            // WaitState looks through old events as well, so the previous code's 0x2001 would
            // otherwise end the wait early.
            collector.dialEvents.clear();
        }
        mivtest::wan::FakePppd fake;
        fake.exitCode = code;
        // The delay lets Connect return success before pppd exits, so the error arrives as an
        // event. The next test covers the exit that comes at once.
        fake.exitAfterMs = 300;
        UseFake(fake, "fake-" + std::to_string(code));
        ASSERT_EQ(OXAResult_NoError, adapter.Connect(0)) << code;
        ASSERT_TRUE(collector.WaitState(0x2001, 10000ms)) << code;
        EXPECT_EQ(error, collector.Event(0x2001).error) << code;
        EXPECT_EQ(error, adapter.GetDialError());
        adapter.Disconnect();
    }
}

TEST_F(AdapterInterfaceTest, AnEarlyDialErrorFailsTheConnectWithTheMappedCode) {
    mivtest::wan::FakePppd fake;
    fake.exitCode = 19;  // at once: the error arrives while the dial is still being checked
    UseFake(fake);
    // Hold the status poll until the error has arrived, whatever the machine's speed.
    std::atomic<bool> errorSeen{false};
    // The filter sees each entry point's name and address and returns what the adapter shall use
    // instead: the same address, a replacement, or null for a missing one.
    pf::ras::SetDialupProcFilterForTest([&](std::string_view name, void* proc) -> void* {
        if (name != "RasGetConnectStatusA") return proc;
        // The replacement has to be a plain function pointer, and only a lambda without captures
        // converts to one, so errorSeen is reached through a static pointer.
        static std::atomic<bool>* seen;
        seen = &errorSeen;
        return reinterpret_cast<void*>(+[](pf::ras::RasConnHandle h, pf::ras::ConnStatus* s) -> std::uint32_t {
            // Waits at most 500 * 2 ms = 1 s, then asks the real function, so a lost event leads
            // to a failed check and not to a hang.
            for (int i = 0; i < 500 && !seen->load(); ++i) std::this_thread::sleep_for(2ms);
            return pf::ras::RasGetConnectStatus(h, s);
        });
    });
    // Waits on a thread of its own, because Connect blocks this one until the status poll gets its
    // answer.
    std::thread watcher([&] {
        collector.WaitState(0x2001, 10000ms);
        errorSeen = true;
    });
    // Made after the filter is set, since the entry points are looked up at construction; the
    // fixture's adapter already holds the unfiltered ones.
    CAdapterInterface fresh;
    fresh.SetCallback(&Collector::Callback, &collector);
    // RAS errors count from 600 and are added to the base without that: 691 - 600 = 91.
    EXPECT_EQ(OXAResult_DorvWanAdapterDUNBase + 91, fresh.Connect(0));
    errorSeen = true;
    watcher.join();
    EXPECT_FALSE(pf::wan::Line(0).IsOpen());
}

TEST_F(AdapterInterfaceTest, ThePasswordAppearsInNoCommandLineAndNoLogLine) {
    const std::string secret = "Tr0ub4dor&3-Pw";
    mivtest::wan::FakePppd fake;
    fake.logLines = {"Connect: ppp0 <--> /dev/pts/1", "PAP authentication succeeded", "local  IP address 10.64.0.2",
                     "remote IP address 10.64.0.1"};
    UseFake(fake);
    // Debug output is switched on and captured before the password is set, so every later line is
    // covered.
    mivtest::DebugKey debug(true);
    mivtest::LogCapture capture;
    adapter.SetUserName("guest@vekaro");
    adapter.SetPassword(secret.c_str());
    ASSERT_EQ(OXAResult_NoError, adapter.Connect(0));
    ASSERT_TRUE(collector.WaitState(0x2000, 5000ms));
    ASSERT_TRUE(box.WaitFor("pid", 5000ms));
    const int pid = std::stoi(box.Read("pid").value_or("0"));
    const std::string cmdline = mivtest::ReadProcFile("/proc/" + std::to_string(pid) + "/cmdline");
    // The user name shows that the command line was really read and that a login is in use;
    // without it, the missing password would prove nothing.
    EXPECT_NE(std::string::npos, cmdline.find("guest@vekaro"));
    EXPECT_EQ(std::string::npos, cmdline.find(secret));
    // The password did reach pppd, just not as an argument.
    EXPECT_EQ(secret, box.Read("password").value_or(""));
    adapter.Disconnect();
    const std::string out = capture.Stdout();
    EXPECT_NE(std::string::npos, out.find("PAP authentication succeeded"));  // pppd's lines were logged
    EXPECT_EQ(std::string::npos, out.find(secret));
    for (const auto& text : capture.DebugTexts()) EXPECT_EQ(std::string::npos, text.find(secret));
}

TEST_F(AdapterInterfaceTest, HangUpEndsPppdWithin20Seconds) {
    ASSERT_EQ(OXAResult_NoError, adapter.Connect(0));
    ASSERT_TRUE(box.WaitFor("pid", 5000ms));
    // The path is worked out while the process is alive, and its existence checked, so its absence
    // later means that it ended.
    const std::string proc = ProcOfFake(box);
    ASSERT_EQ(0, access(proc.c_str(), F_OK));
    const auto start = std::chrono::steady_clock::now();
    adapter.Disconnect();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    // Up to 2 s more for the entry to vanish from /proc. A process that has exited stays listed
    // there until its parent has reaped it, so this checks the reaping as well.
    for (int i = 0; i < 200 && access(proc.c_str(), F_OK) == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_NE(0, access(proc.c_str(), F_OK));
}

// ---- credentials

std::atomic<std::uint32_t> g_credentialMask{0};
// Written by the fake below; global, because the fakes are bare function pointers and cannot carry
// state.
std::string g_credentialUser;
// Stores nothing but the mask and the user name for the test to inspect, and reports success with
// 0.
std::uint32_t FakeSetCredentials(const char*, const char*, const pf::ras::Credentials* c, int) {
    g_credentialMask = c->mask;
    g_credentialUser = c->userName;
    return 0;
}
// Answers with the mask last set, so an adapter that reads its credentials back finds what it
// stored.
std::uint32_t FakeGetCredentials(const char*, const char*, pf::ras::Credentials* c) {
    c->mask = g_credentialMask;
    return 0;
}

TEST_F(AdapterInterfaceTest, CredentialsAreNeverStoredAsDefaultsForAllUsers) {
    pf::ras::SetDialupProcFilterForTest([](std::string_view name, void* proc) -> void* {
        if (name == "RasSetCredentialsA") return reinterpret_cast<void*>(&FakeSetCredentials);
        if (name == "RasGetCredentialsA") return reinterpret_cast<void*>(&FakeGetCredentials);
        return proc;
    });
    CAdapterInterface withCredentials;
    ASSERT_EQ(OXAResult_NoError, withCredentials.Connect(0));
    // Compared for equality, so any further bit, such as one for defaults shared by all users,
    // would fail the test.
    EXPECT_EQ(pf::ras::kCredentialUserName | pf::ras::kCredentialPassword, g_credentialMask.load());
    // No user name was set on this adapter, so this is the one it starts with.
    EXPECT_EQ("User Name", g_credentialUser);
    ASSERT_TRUE(box.WaitFor("args", 5000ms));
    // The option and its value are two separate arguments, and the space inside the name does not
    // split the second.
    EXPECT_NE(std::string::npos, ArgsOfFake(box).find("user\nUser Name\n"));
    withCredentials.Disconnect();
}

TEST_F(AdapterInterfaceTest, WithoutCredentialEntryPointsTheLoginIsLeftAlone) {
    // The fixture's adapter was made with no filter in place, so it has no replaced credential
    // functions, and pppd gets no user argument.
    ASSERT_EQ(OXAResult_NoError, adapter.Connect(0));
    ASSERT_TRUE(box.WaitFor("args", 5000ms));
    EXPECT_EQ(std::string::npos, ArgsOfFake(box).find("\nuser\n"));
}

TEST_F(AdapterInterfaceTest, MissingEntryPointsMeanTheDialUpLibraryIsNotInstalled) {
    pf::SetOsPersonalityForTest(nullptr);
    pf::OsPersonality win98;
    ASSERT_TRUE(pf::ParseOsPersonality("1:4.10.2222: A ", &win98));
    pf::SetOsPersonalityForTest(&win98);  // no service to fall back on
    // Hides one function at a time, RasDialA here and RasEnumDevicesA below, and makes a new
    // adapter after each change, because the lookup happens at construction.
    pf::ras::SetDialupProcFilterForTest([](std::string_view name, void* proc) -> void* {
        return name == "RasDialA" ? nullptr : proc;
    });
    CAdapterInterface lacking;
    EXPECT_EQ(OXAResult_DorvWanAdapterRasNotInstalled, lacking.Connect(0));
    pf::ras::SetDialupProcFilterForTest([](std::string_view name, void* proc) -> void* {
        return name == "RasEnumDevicesA" ? nullptr : proc;
    });
    CAdapterInterface lacking2;
    EXPECT_EQ(OXAResult_DorvWanAdapterRasNotInstalled, lacking2.Connect(0));
}

// ---- the VPN entry

std::atomic<std::uint32_t> g_runningConnections{2};
// Guards the list below: RecordingSetEntry runs inside the adapter's calls, while the test clears
// and reads the list.
std::mutex g_vpnLock;
std::vector<std::string> g_writtenPhones;

// Follows the RAS size protocol. The count is reported in any case; if the buffer is too small,
// the needed size goes into *bytes and nothing is written. With n = 2 and room for one record,
// *bytes becomes two records' size and the caller has to come back.
std::uint32_t FakeEnumConnections(pf::ras::ConnRecord* records, std::uint32_t* bytes, std::uint32_t* count) {
    const std::uint32_t n = g_runningConnections;
    *count = n;
    if (*bytes < n * sizeof *records) {
        *bytes = n * sizeof *records;
        return pf::ras::kErrorBufferTooSmall;
    }
    for (std::uint32_t i = 0; i < n; ++i) {
        records[i] = pf::ras::ConnRecord{};
        records[i].size = sizeof *records;
        std::snprintf(records[i].entryName, sizeof records[i].entryName, "Other %u", i);
    }
    return 0;
}
// The real list with one VPN device added at the end. With two real devices it needs room for
// three records; a buffer for two satisfies the real call but is still refused here, with the
// count raised to 3.
std::uint32_t FakeEnumDevices(pf::ras::DeviceRecord* records, std::uint32_t* bytes, std::uint32_t* count) {
    // Kept aside, because the real call overwrites *bytes with its own figure.
    std::uint32_t room = *bytes;
    std::uint32_t error = pf::ras::RasEnumDevices(records, bytes, count);
    const std::uint32_t needed = (*count + 1) * sizeof *records;
    if (error == pf::ras::kErrorBufferTooSmall || room < needed) {
        *bytes = needed;
        *count += 1;
        return pf::ras::kErrorBufferTooSmall;
    }
    records[*count] = pf::ras::DeviceRecord{sizeof *records, "vpn", "WAN Miniport (PPTP)"};
    *count += 1;
    *bytes = needed;
    return 0;
}
// Notes the phone number of every entry written. Ordinary entries go on to the real function, so
// the dial works as usual; a VPN entry ends here with success.
std::uint32_t RecordingSetEntry(const char* pb, const char* name, const pf::ras::EntryRecord* e, std::uint32_t size,
                                const void* info, std::uint32_t infoSize) {
    {
        std::lock_guard<std::mutex> l(g_vpnLock);
        g_writtenPhones.push_back(e->localPhoneNumber);
    }
    if (!std::strcmp(e->deviceType, "vpn")) return 0;  // no such device here: only note it
    return pf::ras::RasSetEntryProperties(pb, name, e, size, info, infoSize);
}

TEST_F(AdapterInterfaceTest, VpnEntryOnlyWithTwoConnectionsAVpnDeviceAndNoDisableSetting) {
    mivtest::wan::FakePppd fake;
    fake.logLines = {"local  IP address 10.64.0.2", "remote IP address 10.64.0.1"};
    UseFake(fake);
    pf::ras::SetDialupProcFilterForTest([](std::string_view name, void* proc) -> void* {
        if (name == "RasEnumConnectionsA") return reinterpret_cast<void*>(&FakeEnumConnections);
        if (name == "RasEnumDevicesA") return reinterpret_cast<void*>(&FakeEnumDevices);
        if (name == "RasSetEntryPropertiesA") return reinterpret_cast<void*>(&RecordingSetEntry);
        return proc;
    });
    struct Case {
        std::uint32_t connections;
        const char* ini;
        bool vpn;
    };
    // The first case has all that is needed. The second and third each take one thing away,
    // through the setting or through a single connection; the fourth shows that Disable with the
    // value 0 does not switch the VPN entry off.
    const Case cases[] = {{2, nullptr, true}, {2, "[VPN]\nDisable=1\n", false}, {1, nullptr, false},
                          {3, "[vpn]\n disable = 0\n", true}};
    for (const Case& c : cases) {
        g_runningConnections = c.connections;
        // Removed in each round, so the third case does not inherit the second one's Disable=1.
        std::remove((box.Path() + "/program/wan.ini").c_str());
        if (c.ini) std::ofstream(box.Path() + "/program/wan.ini") << c.ini;
        {
            std::lock_guard<std::mutex> l(g_vpnLock);
            g_writtenPhones.clear();
        }
        {
            std::lock_guard<std::mutex> l(collector.lock);
            collector.dialEvents.clear();
        }
        CAdapterInterface vpnTest;
        vpnTest.SetCallback(&Collector::Callback, &collector);
        ASSERT_EQ(OXAResult_NoError, vpnTest.Connect(0));
        ASSERT_TRUE(collector.WaitState(0x2000, 5000ms));
        // Declared after vpnTest and therefore released before that adapter is destroyed, so a
        // write to an entry during its clean-up could still take the lock.
        std::lock_guard<std::mutex> l(g_vpnLock);
        // The VPN entry is recognised by its phone number. It has to be written exactly once where
        // it is expected; a second write counts as a failure too.
        EXPECT_EQ(c.vpn, std::count(g_writtenPhones.begin(), g_writtenPhones.end(), "192.168.0.1") == 1)
            << c.connections << " " << (c.ini ? c.ini : "-");
    }
}

// ---- the outside services

class ServiceTest : public AdapterInterfaceTest {
protected:
    void SetUp() override {
        AdapterInterfaceTest::SetUp();
        // The direct dial fails, so the dial-up service is tried.
        pf::ras::SetDialupProcFilterForTest([](std::string_view name, void* proc) -> void* {
            return name == "RasDialA" ? nullptr : proc;
        });
        // Made after the filter: the library's entry points are looked up at construction.
        client = std::make_unique<CAdapterInterface>();
        client->SetCallback(&Collector::Callback, &collector);
        collector.owner = client.get();
    }
    // The client goes before the base clears the hooks, so it hangs up under the same filter and
    // with the collector it calls still alive.
    void TearDown() override {
        client.reset();
        AdapterInterfaceTest::TearDown();
    }
    std::unique_ptr<CAdapterInterface> client;
};

TEST_F(ServiceTest, TheServiceDialsWhenTheDirectDialCannot) {
    mivtest::wan::FakePppd fake;
    fake.logLines = {"local  IP address 10.64.0.7", "remote IP address 10.64.0.1"};
    UseFake(fake);
    pf::pipes::Server server;
    // Listening before Connect, so the client finds the pipe; RootOrSelf lets in this same
    // process.
    ASSERT_EQ(pf::pipes::Status::Ok,
              pf::pipes::Server::Listen(pf::ras::kRasServicePipe1, pf::pipes::PeerPolicy::RootOrSelf(), &server));
    std::atomic<bool> stop{false};
    pf::ras::RasService service(0);
    std::thread serving([&] { service.Serve(server, stop, [](const std::string&) {}); });

    client->SetPassword("svc-pass");
    ASSERT_EQ(OXAResult_NoError, client->Connect(0));
    ASSERT_TRUE(collector.WaitState(0x2000, 5000ms));
    EXPECT_EQ("10.64.0.7", collector.addressAtConnect);
    // The dial was made by the service, so the client has no connection handle of its own.
    EXPECT_EQ(0u, collector.Event(0x2000).connection);
    EXPECT_EQ("svc-pass", box.Read("password").value_or(""));
    const std::string proc = ProcOfFake(box);
    client->Disconnect();
    // Allows up to 20 s, as the service has to notice the closed pipe before it ends pppd.
    for (int i = 0; i < 2000 && access(proc.c_str(), F_OK) == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_NE(0, access(proc.c_str(), F_OK)) << "closing the pipe hangs up";
    // Set before the join, since Serve runs until it sees the flag.
    stop = true;
    serving.join();
}

TEST_F(ServiceTest, AServerOfAnotherUserIsRefusedAndNeverReceivesTheRequest) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
    const std::string path = pf::pipes::PipePath(pf::ras::kRasServicePipe1);
    ASSERT_FALSE(path.empty());
    // Two pipes between test and child: report carries the ready byte and then the counts to the
    // test; done carries no data, its closing tells the child to finish.
    int report[2], done[2];
    ASSERT_EQ(0, pipe(report));
    ASSERT_EQ(0, pipe(done));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        // The child must not keep its own copy of this end, or closing it in the test would never
        // show up as a hang-up on done[0].
        close(done[1]);
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        unlink(path.c_str());
        // Bound while still root and listening after the change of user: Linux records a listening
        // socket's credentials at listen(), so the client sees user 65534 as its peer.
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(2);
        // The group goes first, because once the user is no longer root the group could not be
        // changed any more.
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(3);
        if (listen(fd, 4) != 0) _exit(4);
        const char ready = 'r';
        if (write(report[1], &ready, 1) != 1) _exit(5);
        // Whatever arrives until the test is done is counted and reported. A connection that is
        // queued when the test says it is done was made before: it is taken first.
        long counts[2] = {0, 0};  // connections, bytes
        long& received = counts[1];
        for (;;) {
            pollfd p[2] = {{fd, POLLIN, 0}, {done[0], POLLIN, 0}};
            // Ends after 20 s without anything, or when done is closed and no connection is
            // waiting; a waiting connection is taken even if done is closed at the same time.
            if (poll(p, 2, 20000) <= 0 || !(p[0].revents & POLLIN)) break;
            const int c = accept(fd, nullptr, nullptr);
            if (c < 0) break;
            ++counts[0];
            char buffer[1024];
            // Reads until the client closes, an error comes or 2 s pass in silence, so bytes sent
            // late are counted as well.
            for (;;) {
                pollfd q{c, POLLIN, 0};
                if (poll(&q, 1, 2000) <= 0) break;
                const ssize_t n = read(c, buffer, sizeof buffer);
                if (n <= 0) break;
                received += n;
            }
            close(c);
        }
        if (write(report[1], counts, sizeof counts) != sizeof counts) _exit(6);
        _exit(0);
    }
    // With this end closed here, a child that exits early makes the read below return 0 instead of
    // blocking for ever.
    close(report[1]);
    close(done[0]);
    char ready = 0;
    // The ready byte is written after listen() has succeeded, so the client cannot arrive too
    // early.
    ASSERT_EQ(1, read(report[0], &ready, 1));

    mivtest::LogCapture capture;
    client->SetPassword("must-not-leave");
    EXPECT_EQ(OXAResult_DorvWanAdapterRasNotInstalled, client->Connect(0));
    EXPECT_NE(std::string::npos, capture.Stdout().find("Connection to the service failed"));
    close(done[1]);
    long counts[2] = {-1, -1};
    ASSERT_EQ(static_cast<ssize_t>(sizeof counts), read(report[0], counts, sizeof counts));
    // Both counts are needed: zero bytes would mean little if the client had never connected.
    EXPECT_GE(counts[0], 1) << "the client did reach the server";
    EXPECT_EQ(0, counts[1]) << "and sent it nothing";
    int status = 0;
    waitpid(child, &status, 0);
    close(report[0]);
}

TEST_F(ServiceTest, OnWindows98TheServicesAreNeverAsked) {
    pf::OsPersonality win98;
    ASSERT_TRUE(pf::ParseOsPersonality("1:4.10.2222: A ", &win98));
    pf::SetOsPersonalityForTest(&win98);
    // Both services are offered and would be reachable, so a missing connection can only mean that
    // the client did not ask.
    pf::pipes::Server ras, tapi;
    ASSERT_EQ(pf::pipes::Status::Ok,
              pf::pipes::Server::Listen(pf::ras::kRasServicePipe1, pf::pipes::PeerPolicy::RootOrSelf(), &ras));
    ASSERT_EQ(pf::pipes::Status::Ok,
              pf::pipes::Server::Listen(pf::ras::kTapiServicePipe, pf::pipes::PeerPolicy::RootOrSelf(), &tapi));
    EXPECT_EQ(OXAResult_DorvWanAdapterRasNotInstalled, client->Connect(0));
    pf::pipes::Connection c;
    // With a timeout of 0 Accept does not wait; Timeout means that no connection was queued.
    EXPECT_EQ(pf::pipes::Status::Timeout, ras.Accept(0, &c));
    EXPECT_EQ(pf::pipes::Status::Timeout, tapi.Accept(0, &c));
    // The telephony locations got their one entry instead.
    pf::registry::Key key;
    ASSERT_EQ(pf::registry::Status::Ok,
              pf::registry::Key::RootKey(pf::registry::Root::LocalMachine)
                  .Open("Software\\Microsoft\\Windows\\CurrentVersion\\Telephony\\Locations", &key));
    std::string data;
    std::uint32_t type = 0;
    ASSERT_EQ(pf::registry::Status::Ok, key.QueryValue("NumEntries", &type, &data));
    // The number 1 as four little-endian bytes. The length is given because the text would
    // otherwise end at the first zero.
    EXPECT_EQ(std::string("\x01\0\0\0", 4), data);
}

TEST_F(ServiceTest, TelephonyServiceRepliesAreCheckedUntilOneSettlesIt) {
    pf::pipes::Server server;
    ASSERT_EQ(pf::pipes::Status::Ok,
              pf::pipes::Server::Listen(pf::ras::kTapiServicePipe, pf::pipes::PeerPolicy::RootOrSelf(), &server));
    std::thread serving([&] {
        pf::pipes::Connection c;
        if (server.Accept(5000, &c) != pf::pipes::Status::Ok) return;
        std::uint8_t request[16];
        std::size_t size = 0;
        c.Read(request, sizeof request, &size, 5000);
        // Four replies in rising order of validity: 2 bytes, too short for a code; 4 bytes, a 0
        // with no return code after it; 12 bytes starting with 7, for which no log line is
        // checked; and 8 bytes, a 0 followed by the return code 0x1234, which settles it.
        const std::uint8_t shortOne[2] = {0, 0};
        const std::uint32_t shortCode[1] = {0};
        const std::uint32_t other[3] = {7, 1, 2};
        const std::uint32_t code[2] = {0, 0x1234};
        c.Write(shortOne, sizeof shortOne);
        c.Write(shortCode, sizeof shortCode);
        c.Write(other, sizeof other);
        c.Write(code, sizeof code);
        std::size_t n = 0;
        c.Read(request, sizeof request, &n, 5000);  // until the client hangs up
    });
    mivtest::LogCapture capture;
    // Called directly, without a dial, and it returns once the fourth reply is handled, so the log
    // is complete when it is read.
    client->SvcInitTapi();
    const std::string out = capture.Stdout();
    serving.join();
    EXPECT_NE(std::string::npos, out.find("Invalid response - 2 bytes"));
    EXPECT_NE(std::string::npos, out.find("Invalid return code packet - 4 bytes"));
    EXPECT_NE(std::string::npos, out.find("Return code = 0x00001234"));
    EXPECT_NE(std::string::npos, out.find("Disconnected the TAPI pipe"));
}

}  // namespace
