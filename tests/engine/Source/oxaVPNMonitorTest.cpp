#include "oxaVPNMonitorWin32.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "oxaBox.h"
#include "platform/kernel/thread.h"
#include "platform/registry/registry_store.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folders.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using pf::registry::Key;
using pf::registry::Root;
using pf::registry::Status;

namespace {

constexpr char kNortelKey[] = "Software\\Nortel Networks\\Extranet Access Client";
constexpr char kCiscoKey[] = "Software\\Cisco Systems\\VPN Client";
// A change shows within one poll (1 s); the rest is room for a loaded machine.
constexpr auto kChangeBound = std::chrono::milliseconds(2500);

// An owner box that records what it is told.
class FakeOwner : public OXABox {
public:
    FakeOwner() : OXABox(OXABoxType_ReconnectHandler, nullptr) {}

    struct Note {
        std::uint32_t event;
        OXAResult result;
        OxaInt parameter;
        bool callUser;
        Clock::time_point when;
    };

    OXAResult Notify(std::uint32_t event, OXAResult result, OxaInt parameter, bool callUser) override {
        std::lock_guard<std::mutex> lock(m_lock);
        m_notes.push_back({event, result, parameter, callUser, Clock::now()});
        m_changed.notify_all();
        return OXAResult_NoError;
    }

    // Waits until there are count notes or the time passes; the notes so far.
    std::vector<Note> WaitFor(std::size_t count, std::chrono::milliseconds within) {
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait_for(lock, within, [&] { return m_notes.size() >= count; });
        return m_notes;
    }
    std::vector<Note> Notes() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_notes;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Note> m_notes;
};

std::size_t ThreadCountNow() {
    std::size_t count = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.') ++count;
        ::closedir(dir);
    }
    return count;
}

// Before counting, one thread is made and joined: a sanitizer runtime starts a helper thread of
// its own with the first thread of the process, which must not count as ours.
std::size_t BaselineThreadCount() {
    std::thread([] {}).join();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return ThreadCountNow();
}

// The threads of the process once the count has settled at the wanted one (a thread that was
// joined may stay listed for a moment), or after half a second.
std::size_t ThreadCount(std::size_t wanted = 0) {
    const auto end = Clock::now() + std::chrono::milliseconds(500);
    std::size_t count = ThreadCountNow();
    while (wanted && count != wanted && Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        count = ThreadCountNow();
    }
    return count;
}

class OXAVPNMonitorTest : public ::testing::Test {
protected:
    mivtest::SavedEnvironment m_savedEnv{"MIV_REGISTRY_MACHINE_DIR"};
    void SetUp() override {
        char pattern[] = "/tmp/miv-vpn-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_folder = pattern;
        ::setenv("MIV_REGISTRY_MACHINE_DIR", m_folder.c_str(), 1);
        m_machine = Key::RootKey(Root::LocalMachine);
        ASSERT_TRUE(m_machine.IsOpen());
    }
    void TearDown() override {
        m_machine.Close();
        std::error_code ignored;
        fs::remove_all(m_folder, ignored);
    }

    void SetCisco(char firstByte) {
        Key key;
        ASSERT_EQ(m_machine.Create(kCiscoKey, &key), Status::Ok);
        ASSERT_EQ(key.SetValue("TunnelEstablished", pf::registry::kTypeDword, std::string{firstByte, 0, 0, 0}),
                  Status::Ok);
    }
    void SetNortel(bool present) {
        Key key;
        ASSERT_EQ(m_machine.Create(kNortelKey, &key), Status::Ok);
        if (present)
            ASSERT_EQ(key.SetValue("Flipper", pf::registry::kTypeString, std::string("x\0", 2)), Status::Ok);
        else
            key.DeleteValue("Flipper");
    }
    // Waits for the monitor to reach the flags (it writes them once per poll).
    static bool WaitForFlags(const OXAVPNMonitor& monitor, std::uint32_t flags, std::chrono::milliseconds within) {
        const auto end = Clock::now() + within;
        while (monitor.GetFlags() != flags) {
            if (Clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    fs::path m_folder;
    Key m_machine;
};

TEST_F(OXAVPNMonitorTest, WithoutClientsNothingIsReported) {
    FakeOwner owner;
    OXAVPNMonitor monitor(&owner);
    ASSERT_EQ(monitor.StartMonitor(), OXAResult_NoError);
    EXPECT_TRUE(owner.WaitFor(1, std::chrono::milliseconds(2300)).empty());
    EXPECT_EQ(monitor.GetFlags(), 0u);
    EXPECT_EQ(monitor.Close(), OXAResult_NoError);
}

TEST_F(OXAVPNMonitorTest, ACiscoTunnelGoingAndComingIsReportedOnceEach) {
    SetCisco(1);
    FakeOwner owner;
    OXAVPNMonitor monitor(&owner);
    ASSERT_EQ(monitor.StartMonitor(), OXAResult_NoError);
    ASSERT_TRUE(WaitForFlags(monitor, OXAVPNMonitor::kCiscoFlag, std::chrono::milliseconds(1500)));

    auto changed = Clock::now();
    SetCisco(0);
    std::vector<FakeOwner::Note> notes = owner.WaitFor(1, kChangeBound);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_LT(notes[0].when - changed, kChangeBound);
    EXPECT_EQ(notes[0].event, 0u);
    EXPECT_EQ(notes[0].result, OXAResult_ProgressIndication);
    EXPECT_EQ(notes[0].parameter, OxaInt{OXAProgress_ReconnectVPNIsDown});
    EXPECT_TRUE(notes[0].callUser);
    EXPECT_EQ(monitor.GetFlags(), 0u);

    changed = Clock::now();
    SetCisco(1);
    notes = owner.WaitFor(2, kChangeBound);
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_LT(notes[1].when - changed, kChangeBound);
    EXPECT_EQ(notes[1].parameter, OxaInt{OXAProgress_ReconnectVPNIsUp});
    EXPECT_TRUE(notes[1].callUser);
    EXPECT_EQ(monitor.GetFlags(), OXAVPNMonitor::kCiscoFlag);
    // No further notes while nothing changes.
    EXPECT_EQ(owner.WaitFor(3, std::chrono::milliseconds(1500)).size(), 2u);
    monitor.Close();
}

TEST_F(OXAVPNMonitorTest, ASecondTunnelIsNoNewsAndOnlyTheLastDownIsReported) {
    SetCisco(1);
    FakeOwner owner;
    OXAVPNMonitor monitor(&owner);
    ASSERT_EQ(monitor.StartMonitor(), OXAResult_NoError);
    // The state at start is learnt without a report.
    ASSERT_TRUE(WaitForFlags(monitor, OXAVPNMonitor::kCiscoFlag, std::chrono::milliseconds(1500)));

    SetNortel(true);
    ASSERT_TRUE(WaitForFlags(monitor, OXAVPNMonitor::kCiscoFlag | OXAVPNMonitor::kNortelFlag, kChangeBound));
    // Nortel goes: its bit alone is cleared, and the Cisco tunnel is still up.
    SetNortel(false);
    ASSERT_TRUE(WaitForFlags(monitor, OXAVPNMonitor::kCiscoFlag, kChangeBound));
    // Several passes with the Nortel key present, its value missing and Cisco up: still nothing.
    EXPECT_TRUE(owner.WaitFor(1, std::chrono::milliseconds(2300)).empty());

    SetCisco(0);
    std::vector<FakeOwner::Note> notes = owner.WaitFor(1, kChangeBound);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].parameter, OxaInt{OXAProgress_ReconnectVPNIsDown});
    EXPECT_EQ(monitor.GetFlags(), 0u);
    monitor.Close();
}

TEST_F(OXAVPNMonitorTest, KeysThatCannotBeReadChangeNothing) {
    SetCisco(1);
    FakeOwner owner;
    OXAVPNMonitor monitor(&owner);
    ASSERT_EQ(monitor.StartMonitor(), OXAResult_NoError);
    ASSERT_TRUE(WaitForFlags(monitor, OXAVPNMonitor::kCiscoFlag, std::chrono::milliseconds(1500)));
    // A Cisco value too long to read, then none at all: the tunnel counts as it was.
    Key key;
    ASSERT_EQ(m_machine.Open(kCiscoKey, &key), Status::Ok);
    ASSERT_EQ(key.SetValue("TunnelEstablished", pf::registry::kTypeBinary, std::string(300, '\0')), Status::Ok);
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    ASSERT_EQ(key.DeleteValue("TunnelEstablished"), Status::Ok);
    EXPECT_TRUE(owner.WaitFor(1, std::chrono::milliseconds(1300)).empty());
    EXPECT_EQ(monitor.GetFlags(), OXAVPNMonitor::kCiscoFlag);
    // A Nortel value of any size counts as there.
    Key nortel;
    ASSERT_EQ(m_machine.Create(kNortelKey, &nortel), Status::Ok);
    ASSERT_EQ(nortel.SetValue("Flipper", pf::registry::kTypeBinary, std::string(1000, 'n')), Status::Ok);
    EXPECT_TRUE(WaitForFlags(monitor, OXAVPNMonitor::kCiscoFlag | OXAVPNMonitor::kNortelFlag, kChangeBound));
    monitor.Close();
}

TEST_F(OXAVPNMonitorTest, CloseEndsThePollingThreadPromptly) {
    const std::size_t before = BaselineThreadCount();
    FakeOwner owner;
    OXAVPNMonitor monitor(&owner);
    ASSERT_EQ(monitor.StartMonitor(), OXAResult_NoError);
    EXPECT_EQ(monitor.StartMonitor(), OXAResult_NoError) << "a second start changes nothing";
    EXPECT_EQ(ThreadCount(before + 1), before + 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // inside its pause
    const auto start = Clock::now();
    EXPECT_EQ(monitor.Close(), OXAResult_NoError);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1200));
    EXPECT_EQ(ThreadCount(before), before);
    EXPECT_EQ(monitor.Close(), OXAResult_NoError) << "closing twice is harmless";
}

TEST_F(OXAVPNMonitorTest, DestroyingARunningMonitorEndsItsThread) {
    const std::size_t before = BaselineThreadCount();
    {
        FakeOwner owner;
        OXAVPNMonitor monitor(&owner);
        ASSERT_EQ(monitor.StartMonitor(), OXAResult_NoError);
    }
    EXPECT_EQ(ThreadCount(before), before);
}

TEST_F(OXAVPNMonitorTest, WithoutAnOwnerChangesAreOnlyFlags) {
    OXAVPNMonitor monitor(nullptr);
    ASSERT_EQ(monitor.StartMonitor(), OXAResult_NoError);
    SetCisco(1);
    EXPECT_TRUE(WaitForFlags(monitor, OXAVPNMonitor::kCiscoFlag, kChangeBound));
    monitor.Close();
}

TEST_F(OXAVPNMonitorTest, AThreadThatCannotStartIsReported) {
    mivtest::LogCapture capture;
    FakeOwner owner;
    OXAVPNMonitor monitor(&owner);
    pf::FailThreadStartsForTest(1, EAGAIN);
    EXPECT_EQ(monitor.StartMonitor(), OXAResult_Error);
    EXPECT_EQ(monitor.GetFlags(), 0u);
    EXPECT_EQ(monitor.Close(), OXAResult_NoError);
    bool warned = false;
    for (const std::string& line : capture.DebugTexts())
        warned |= line.find("OXAVPNMonitor::StartMonitor() failed to create the monitor thread for VPN tunnel.") !=
                  std::string::npos;
    EXPECT_TRUE(warned);
}

}  // namespace
