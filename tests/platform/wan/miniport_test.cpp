// The WAN miniport substitute against a scripted HDLC peer on its pty.
#include "platform/wan/miniport.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "WanAdapter/WanLineCodec.h"
#include "tests/support/wan_test_support.h"

namespace {

using mivtest::wan::Escaping;
using mivtest::wan::HdlcPeer;
using namespace std::chrono_literals;

// The block the line reported, a data header and the frame: what the engine writes.
std::vector<std::uint8_t> SetData(const std::vector<std::uint8_t>& config, const std::vector<std::uint8_t>& frame,
                                  std::uint32_t marker = pf::wan::kNoFrameMarker) {
    // The order is fixed: configuration block, data header, frame. Other tests count on it when
    // they damage one byte: index 0 falls in the block, index kConfigSize is the first byte of the
    // header.
    std::vector<std::uint8_t> data = config;
    pf::wan::DataHeader h{};
    h.signature = pf::wan::kDataSignature;
    h.version = 1;
    h.noFrame = marker;
    h.length = static_cast<std::uint32_t>(frame.size());
    // The offset counts from the start of the data header, so the header's own size puts the frame
    // directly behind it.
    h.offset = pf::wan::kDataHeaderSize;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&h);
    data.insert(data.end(), bytes, bytes + sizeof h);
    data.insert(data.end(), frame.begin(), frame.end());
    return data;
}

class MiniportTest : public ::testing::Test {
protected:
    void SetUp() override {
        WanInstallLineCodec();
        // Forces the miniport to be present whatever the environment says; with presence 0, Open
        // answers ENODEV.
        pf::wan::SetMiniportPresenceForTest(1);
        // The callback takes the lock because the test reads the notice count under it, and it
        // wakes WaitForQueued.
        ASSERT_EQ(0, line.Open([this] {
            std::lock_guard<std::mutex> l(lock);
            ++notices;
            changed.notify_all();
        }));
        // The peer can only be made after Open, since a closed line has an empty peer path.
        peer = std::make_unique<HdlcPeer>(line.PeerPath());
        ASSERT_TRUE(peer->Ok());
        std::size_t needed = 0, used = 0;
        config.resize(pf::wan::kConfigSize);
        ASSERT_EQ(pf::wan::ConfigStatus::Ok,
                  line.ReadConfig(pf::wan::kClassSize, config.data(), config.size(), &needed, &used));
        ASSERT_EQ(pf::wan::kConfigSize, used);
    }
    // The line must be closed here, or Open in the next test's SetUp would answer EBUSY. Presence
    // -1 hands the decision back to the environment setting.
    void TearDown() override {
        peer.reset();
        line.Close();
        pf::wan::SetMiniportPresenceForTest(-1);
    }

    // The next frame the engine would fetch, or nothing.
    struct Got {
        pf::wan::DataHeader header;
        std::vector<std::uint8_t> frame;
    };
    std::optional<Got> Fetch() {
        // Room for the largest possible answer. With less, the read still says Ok but uses 0 bytes
        // and leaves the frame queued.
        std::vector<std::uint8_t> out(pf::wan::kConfigSize + pf::wan::kDataHeaderSize + pf::wan::kMaxReceiveFrame);
        std::size_t needed = 0, used = 0;
        if (line.ReadConfig(pf::wan::kClassGet, out.data(), out.size(), &needed, &used) != pf::wan::ConfigStatus::Ok)
            return std::nullopt;
        Got g;
        // Copied out because the header lies at a byte offset in a plain buffer, where its
        // alignment is not assured.
        std::memcpy(&g.header, out.data() + pf::wan::kConfigSize, sizeof g.header);
        // Ok does not yet mean a frame was there: an empty queue also answers Ok, with a nonzero
        // marker in the header.
        if (g.header.noFrame != 0) return std::nullopt;
        const auto* f = out.data() + pf::wan::kConfigSize + g.header.offset;
        g.frame.assign(f, f + g.header.length);
        return g;
    }
    bool WaitForQueued(std::size_t count, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (line.QueuedFrames() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::unique_lock<std::mutex> l(lock);
            // The queue is counted without the lock, so a notice can come between the count and
            // this wait and be missed. The wait is therefore cut into slices of 10 ms, after which
            // the loop counts again; a lost notice costs a short delay and not the whole timeout.
            changed.wait_for(l, 10ms);
        }
        return true;
    }

    pf::wan::MiniportLine& line = pf::wan::Line(0);
    std::unique_ptr<HdlcPeer> peer;
    std::vector<std::uint8_t> config;
    std::mutex lock;
    std::condition_variable changed;
    int notices = 0;
};

TEST_F(MiniportTest, SentFrameCarriesGoodFcsAndEscapesEveryControlCharacter) {
    std::vector<std::uint8_t> frame;
    // Every byte value once, so the flag 0x7E, the escape 0x7D and all 32 control characters are
    // in the frame.
    for (int i = 0; i < 256; ++i) frame.push_back(static_cast<std::uint8_t>(i));
    // The two calls build separate but equal blocks, one for the pointer and one for the size;
    // both temporaries live until WriteConfig has returned.
    ASSERT_EQ(pf::wan::ConfigStatus::Ok, line.WriteConfig(pf::wan::kClassSet, SetData(config, frame).data(),
                                                          SetData(config, frame).size()));
    auto got = peer->ReadFrame(2000ms);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->fcsGood);
    EXPECT_EQ(frame, got->frame);
    // An escaped octet goes out as 0x7D and the octet XOR 0x20, so 0x05 becomes 0x7D 0x25 and no
    // byte below 0x20 remains on the wire.
    for (std::uint8_t b : got->raw) {
        EXPECT_FALSE(b < 0x20) << "control byte 0x" << std::hex << int(b) << " sent unescaped";
        EXPECT_NE(0x7E, b);
    }
    EXPECT_GE(line.Stats().framesSent, 1u);
}

TEST_F(MiniportTest, ReceivedFramesAreAcceptedWhateverTheEscaping) {
    struct Case {
        Escaping escaping;
        std::uint8_t id;
    };
    const Case cases[] = {{Escaping::Minimal, 1}, {Escaping::Controls, 2}, {Escaping::All, 3}};
    for (const Case& c : cases) ASSERT_TRUE(peer->SendFrame(mivtest::wan::LcpConfigureRequest(c.id, 40), c.escaping));
    // All three must be queued before the first fetch, otherwise lastFrame could be 1 on an
    // earlier frame than the third.
    ASSERT_TRUE(WaitForQueued(3, 2000ms));
    for (const Case& c : cases) {
        auto got = Fetch();
        ASSERT_TRUE(got);
        EXPECT_EQ(mivtest::wan::LcpConfigureRequest(c.id, 40), got->frame);
        EXPECT_EQ(pf::wan::kDataSignature, got->header.signature);
        EXPECT_EQ(pf::wan::kDataHeaderSize, got->header.offset);
        EXPECT_EQ(c.id == 3 ? 1 : 0, got->header.lastFrame);
    }
    EXPECT_FALSE(Fetch());
}

TEST_F(MiniportTest, FrameWithBadFcsIsDroppedAndCounted) {
    auto bytes = mivtest::wan::HdlcEncode(mivtest::wan::LcpConfigureRequest(9), Escaping::Controls);
    // The last byte is the closing flag, so the one before it belongs to the FCS.
    bytes[bytes.size() - 2] ^= 0x01;  // a changed FCS octet
    // The counter may hold counts from earlier tests, so only the difference is checked.
    const std::uint64_t badBefore = line.Stats().badFrames;
    ASSERT_TRUE(peer->SendRaw(bytes));
    // The good frame follows the bad one on the same stream. Once it is queued, the bad one has
    // been dealt with and the counter can be read without another wait.
    ASSERT_TRUE(peer->SendFrame(mivtest::wan::LcpConfigureRequest(10)));
    ASSERT_TRUE(WaitForQueued(1, 2000ms));
    auto got = Fetch();
    ASSERT_TRUE(got);
    EXPECT_EQ(mivtest::wan::LcpConfigureRequest(10), got->frame);
    EXPECT_EQ(badBefore + 1, line.Stats().badFrames);
}

TEST_F(MiniportTest, SendsAFrameOf1532BytesAndRefuses1533) {
    const std::vector<std::uint8_t> largest(1532, 0x55), over(1533, 0x55);
    auto data = SetData(config, largest);
    EXPECT_EQ(pf::wan::ConfigStatus::Ok, line.WriteConfig(pf::wan::kClassSet, data.data(), data.size()));
    auto got = peer->ReadFrame(2000ms);
    ASSERT_TRUE(got);
    EXPECT_EQ(largest, got->frame);
    data = SetData(config, over);
    EXPECT_EQ(pf::wan::ConfigStatus::TooLong, line.WriteConfig(pf::wan::kClassSet, data.data(), data.size()));
    // A refused frame must not reach the peer even in part; the short wait would show it.
    EXPECT_FALSE(peer->ReadFrame(100ms));
}

TEST_F(MiniportTest, TheNoFrameMarkerOfSentFramesIsIgnored) {
    // The engine marks what it sends "no frame"; the length decides.
    for (std::uint32_t marker : {0u, pf::wan::kNoFrameMarker}) {
        const auto frame = mivtest::wan::LcpConfigureRequest(static_cast<std::uint8_t>(marker & 7));
        const auto data = SetData(config, frame, marker);
        ASSERT_EQ(pf::wan::ConfigStatus::Ok, line.WriteConfig(pf::wan::kClassSet, data.data(), data.size()));
        auto got = peer->ReadFrame(2000ms);
        ASSERT_TRUE(got);
        EXPECT_EQ(frame, got->frame);
    }
}

TEST_F(MiniportTest, MalformedWritesAreRefused) {
    const auto frame = mivtest::wan::LcpConfigureRequest(1);
    // Each of the four blocks is a valid one with a single thing wrong, so each refusal has one
    // cause.
    auto badMagic = SetData(config, frame);
    badMagic[0] ^= 0xFF;
    auto badSignature = SetData(config, frame);
    badSignature[pf::wan::kConfigSize] ^= 0xFF;
    auto overlong = SetData(config, frame);  // the length claims more than is there
    // This is the low byte of the length, and the test relies on the frame size plus one fitting
    // in it.
    overlong[pf::wan::kConfigSize + 12] = static_cast<std::uint8_t>(frame.size() + 1);
    auto truncated = SetData(config, {});
    truncated.resize(pf::wan::kConfigSize + 10);
    for (const auto* data : {&badMagic, &badSignature, &overlong, &truncated})
        EXPECT_EQ(pf::wan::ConfigStatus::BadData, line.WriteConfig(pf::wan::kClassSet, data->data(), data->size()));
    EXPECT_EQ(pf::wan::ConfigStatus::UnknownClass, line.WriteConfig("wanqev/other", frame.data(), frame.size()));
    EXPECT_FALSE(peer->ReadFrame(100ms));
}

TEST_F(MiniportTest, BurstOfFiftyFramesIsQueuedAndFetchedInOrder) {
    std::vector<std::uint8_t> burst;
    for (int i = 0; i < 50; ++i) {
        // The identifier and the second argument both change with i, so a frame out of order fails
        // the comparison below.
        const auto bytes = mivtest::wan::HdlcEncode(mivtest::wan::LcpConfigureRequest(static_cast<std::uint8_t>(i), i),
                                                    Escaping::Controls);
        burst.insert(burst.end(), bytes.begin(), bytes.end());
    }
    ASSERT_TRUE(peer->SendRaw(burst));
    ASSERT_TRUE(WaitForQueued(50, 5000ms));
    for (int i = 0; i < 50; ++i) {
        auto got = Fetch();
        ASSERT_TRUE(got) << i;
        EXPECT_EQ(mivtest::wan::LcpConfigureRequest(static_cast<std::uint8_t>(i), i), got->frame);
        EXPECT_EQ(i == 49 ? 1 : 0, got->header.lastFrame) << i;
    }
    std::lock_guard<std::mutex> l(lock);
    // One notice is enough, since a single one may stand for several frames.
    EXPECT_GE(notices, 1);
}

TEST_F(MiniportTest, ConfigurationBlockReadsRestoresAndRefusesForeignBlocks) {
    EXPECT_EQ(pf::wan::kConfigMagic, *reinterpret_cast<const std::uint32_t*>(config.data()));
    // This local hides the fixture's condition variable of the same name.
    auto changed = config;
    changed[12] = 0x42;
    EXPECT_EQ(pf::wan::ConfigStatus::Ok, line.WriteConfig(pf::wan::kClassSize, changed.data(), changed.size()));
    std::vector<std::uint8_t> now(pf::wan::kConfigSize);
    std::size_t needed = 0, used = 0;
    ASSERT_EQ(pf::wan::ConfigStatus::Ok, line.ReadConfig(pf::wan::kClassSize, now.data(), now.size(), &needed, &used));
    EXPECT_EQ(changed, now);
    auto foreign = config;
    foreign[0] = 0;
    EXPECT_EQ(pf::wan::ConfigStatus::BadData, line.WriteConfig(pf::wan::kClassSize, foreign.data(), foreign.size()));
    // The magic is intact in these 8 bytes; the block is refused for being short.
    EXPECT_EQ(pf::wan::ConfigStatus::BadData, line.WriteConfig(pf::wan::kClassSize, config.data(), 8));
}

TEST_F(MiniportTest, AGetIntoTooSmallARoomTakesNoFrame) {
    ASSERT_TRUE(peer->SendFrame(mivtest::wan::LcpConfigureRequest(5)));
    ASSERT_TRUE(WaitForQueued(1, 2000ms));
    std::uint8_t small[30];
    std::size_t needed = 0, used = 0;
    // The status alone does not tell a caller that nothing was delivered; used is 0 and needed
    // gives the room to come back with.
    EXPECT_EQ(pf::wan::ConfigStatus::Ok, line.ReadConfig(pf::wan::kClassGet, small, sizeof small, &needed, &used));
    EXPECT_EQ(pf::wan::kConfigSize + pf::wan::kDataHeaderSize + pf::wan::kMaxReceiveFrame, needed);
    EXPECT_EQ(0u, used);
    EXPECT_EQ(1u, line.QueuedFrames());
    EXPECT_TRUE(Fetch());
}

TEST(MiniportLineTest, OpenTwiceIsBusyAndAbsentMiniportCannotOpen) {
    WanInstallLineCodec();
    pf::wan::MiniportLine& line = pf::wan::Line(1);
    pf::wan::SetMiniportPresenceForTest(0);
    EXPECT_EQ(ENODEV, line.Open(nullptr));
    pf::wan::SetMiniportPresenceForTest(1);
    ASSERT_EQ(0, line.Open(nullptr));
    EXPECT_EQ(EBUSY, line.Open(nullptr));
    EXPECT_FALSE(line.PeerPath().empty());
    line.Close();
    EXPECT_TRUE(line.PeerPath().empty());
    std::uint8_t buffer[64];
    std::size_t needed = 0, used = 0;
    EXPECT_EQ(pf::wan::ConfigStatus::NotOpen, line.ReadConfig(pf::wan::kClassSize, buffer, sizeof buffer, &needed, &used));
    pf::wan::SetMiniportPresenceForTest(-1);
}

// In a mount namespace of its own, on a devpts like Debian's stock one (group tty may write to
// a new pty): the line's far end is the user's alone. Exit code 0, or the mode found.
void OpenOnAStockDevpts() {
    // The order matters. The private remount keeps the following mounts from spreading to the
    // parent namespace, and the bind makes /dev/ptmx allocate from the new devpts instance.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("devpts", "/dev/pts", "devpts", 0, "newinstance,gid=5,mode=0620,ptmxmode=0666") != 0 ||
        mount("/dev/pts/ptmx", "/dev/ptmx", nullptr, MS_BIND, nullptr) != 0) {
        std::fprintf(stderr, "no mount namespace: %s\n", std::strerror(errno));
        std::_Exit(2);
    }
    WanInstallLineCodec();
    pf::wan::SetMiniportPresenceForTest(1);
    pf::wan::MiniportLine& line = pf::wan::Line(0);
    if (line.Open(nullptr) != 0) std::_Exit(3);
    struct stat st {};
    if (stat(line.PeerPath().c_str(), &st) != 0) std::_Exit(4);
    // Keeps the permission bits only. A pty left at the mount's default would give 0620, print
    // "mode 620" and exit with 1.
    const unsigned mode = st.st_mode & 0777;
    line.Close();
    std::fprintf(stderr, "mode %o\n", mode);
    std::_Exit(mode == 0600 ? 0 : 1);
}

TEST(MiniportLineTest, ThePtysFarEndIsTheUsersAlone) {
    if (geteuid() != 0) GTEST_SKIP() << "needs a mount namespace of its own";
    // This style runs the test binary afresh for the child instead of continuing from a fork, so
    // threads of earlier tests do not matter, and the mounts stay in the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(OpenOnAStockDevpts(), testing::ExitedWithCode(0), "mode 600");
}

TEST(MiniportLineTest, DeviceNamesMapToLines) {
    EXPECT_EQ("WAN Miniport (QEV) 1", pf::wan::LineName(0));
    EXPECT_EQ("WAN Miniport (QEV) 2", pf::wan::LineName(1));
    // Names count from 1 and indexes from 0, and case is ignored.
    EXPECT_EQ(0, pf::wan::LineIndexOfDevice("wan miniport (qev) 1"));
    EXPECT_EQ(1, pf::wan::LineIndexOfDevice("WAN Miniport (QEV) 2"));
    EXPECT_EQ(-1, pf::wan::LineIndexOfDevice("WAN Miniport (QEV)"));
    EXPECT_EQ(-1, pf::wan::LineIndexOfDevice("WAN Miniport (QEV) 10"));
}

TEST(MiniportLineTest, PresenceFollowsTheSetting) {
    pf::wan::SetMiniportPresenceForTest(-1);
    setenv("MIV_WAN_MINIPORT", "off", 1);
    EXPECT_FALSE(pf::wan::MiniportPresent());
    // The answer changes within one process, so the setting has to be read at each call and not
    // kept from the first.
    setenv("MIV_WAN_MINIPORT", "1", 1);
    EXPECT_TRUE(pf::wan::MiniportPresent());
    unsetenv("MIV_WAN_MINIPORT");
}

}  // namespace
