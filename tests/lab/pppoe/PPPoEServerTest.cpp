// The PPPoE session against the real pppoe-server (Debian package pppoe), in namespaces of the
// test's own. pppoe-server starts pppd after its PADS; pppd cannot run on a kernel without PPP
// and ends at once, upon which the server sends a PADT: discovery and the PADT are real.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "PPPoE/PPPoESession.h"
#include "tests/support/pppoe_lab.h"

namespace {

using mivtest::PppoeLab;

// Each test builds its links first, then puts a server or a silent listener on the far end, and
// only then runs a session inside the client namespace. Sessions made with 1 just discover the
// concentrator, while the one made with 0 goes on to a PPP session and hands its events to a
// callback. Results are read from the session's state, last result and adapter information, or
// from the frames the listener saw. The whole fixture is skipped when the lab reports a problem at
// set-up.
class PPPoEServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!lab.Problem().empty()) GTEST_SKIP() << lab.Problem();
    }
    mivtest::PrivateRuntime runtime;
    PppoeLab lab;
};

// Stops at the first null or at the field's size, so a name that fills its array without a
// terminator is not read past the end.
std::string Text(const char* field, std::size_t size) { return std::string(field, strnlen(field, size)); }

TEST_F(PPPoEServerTest, PingFindsTheConcentratorAndNamesTheAdapter) {
    ASSERT_TRUE(lab.AddLink("cl0", "ac0"));
    ASSERT_TRUE(lab.SetAlias("cl0", "Office LAN"));
    std::string error;
    const pid_t server = lab.StartPppoeServer("ac0", "LabAC-One", "", &error);
    ASSERT_GT(server, 0) << error;
    const mivtest::Mac acMac = lab.AcMac("ac0");

    ASSERT_TRUE(lab.RunInClient([&] {
        CPPPoESession session(1);
        ASSERT_TRUE(session.IsInitialised()) << std::hex << session.GetLastResult();
        ASSERT_TRUE(session.StartSession()) << std::hex << session.GetLastResult();
        EXPECT_EQ(session.GetState(), PPPOE_STATE_WAITING);
        // Copied out as a whole, so the checks below work on one snapshot.
        const PPPoEMiscInfo info = *session.GetMiscInfo();
        EXPECT_EQ(Text(info.acName, sizeof info.acName), "LabAC-One");
        EXPECT_EQ(0, std::memcmp(info.acMac, acMac.data(), 6));
        EXPECT_EQ(Text(info.adapterDescription, sizeof info.adapterDescription), "Office LAN");
        EXPECT_EQ(Text(info.adapterDeviceName, sizeof info.adapterDeviceName), "cl0");
        EXPECT_EQ(OXAResult{info.lastResult}, 0u);  // a copy: the field is unaligned
        EXPECT_TRUE(session.StopSession());
    }));
    lab.StopPppoeServer(server);
}

}  // namespace

namespace {

// Filled by the session's callback and read by the test, which may be on different threads, so
// access goes through the lock.
struct Seen {
    std::mutex lock;
    std::vector<std::vector<std::uint8_t>> payloads;
    int terminated = 0;
};

// A termination is only counted, and returns before data and length are looked at. Payload bytes
// are copied, so they remain usable after the callback has returned.
void Collect(int kind, const void* data, int length, void* user) {
    auto* seen = static_cast<Seen*>(user);
    std::lock_guard<std::mutex> guard(seen->lock);
    if (kind == PPPoEDataKind_Terminated) {
        ++seen->terminated;
        return;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    seen->payloads.emplace_back(bytes, bytes + length);
}

TEST_F(PPPoEServerTest, ConnectGetsASessionAndThePADTEndsIt) {
    ASSERT_TRUE(lab.AddLink("cl0", "ac0"));
    std::string error;
    const pid_t server = lab.StartPppoeServer("ac0", "LabAC-Two", "inet", &error);
    ASSERT_GT(server, 0) << error;

    ASSERT_TRUE(lab.RunInClient([&] {
        // Declared before the session, so it is destroyed after it and the callback's user pointer
        // stays valid for the session's whole life.
        Seen seen;
        CPPPoESession session(0);
        ASSERT_TRUE(session.IsInitialised()) << std::hex << session.GetLastResult();
        ASSERT_TRUE(session.SetServiceName("inet", 4));
        // Set before the start because the PADT can follow at once; a later registration could
        // miss it.
        session.SetCallback(&Collect, &seen);
        ASSERT_TRUE(session.StartSession()) << std::hex << session.GetLastResult();
        // A PPPoE session that has been granted carries a non-zero id.
        EXPECT_GE(session.GetSessionId(), 1);
        // pppd cannot run here, so the server ends the session right away with a PADT.
        for (int i = 0; i < 200 && session.GetState() == PPPOE_STATE_PPP_SESSION; ++i) usleep(50 * 1000);
        // The loop above polls for at most 200 × 50 ms, that is 10 s, and leaves as soon as the
        // state changes. If no PADT came, this check fails.
        EXPECT_EQ(session.GetState(), PPPOE_STATE_ERROR);
        EXPECT_EQ(session.GetLastResult(), OXAResult_PPPoEReceivedPADT);
        {
            std::lock_guard<std::mutex> guard(seen.lock);
            EXPECT_EQ(seen.terminated, 1);
        }
        // An LCP packet of six bytes, with the length passed explicitly because the data contains
        // a zero byte. Once the session has ended, sending must be refused.
        EXPECT_FALSE(session.SendDataDown("\xC0\x21\x01\x01\x00\x04", 6));
        EXPECT_TRUE(session.StopSession());
    }));
    lab.StopPppoeServer(server);
}

}  // namespace

namespace {

// The dead link is added first and has an alias of its own, so naming the first adapter instead of
// the one that got the answer would fail here.
TEST_F(PPPoEServerTest, OfTwoAdaptersTheOneThatReachesTheConcentratorIsNamed) {
    ASSERT_TRUE(lab.AddDeadLink("cl0"));
    ASSERT_TRUE(lab.AddLink("cl1", "ac1"));
    ASSERT_TRUE(lab.SetAlias("cl0", "Port without DSL"));
    ASSERT_TRUE(lab.SetAlias("cl1", "Port with DSL"));
    std::string error;
    const pid_t server = lab.StartPppoeServer("ac1", "LabAC-Three", "", &error);
    ASSERT_GT(server, 0) << error;
    const mivtest::Mac acMac = lab.AcMac("ac1");
    ASSERT_TRUE(lab.RunInClient([&] {
        CPPPoESession session(1);
        ASSERT_TRUE(session.IsInitialised()) << std::hex << session.GetLastResult();
        // Both adapters must be in the table before discovery starts; otherwise the right one
        // could be named merely for being alone.
        ASSERT_EQ(session.GetAdapterTable()->count, 2u);
        ASSERT_TRUE(session.StartSession()) << std::hex << session.GetLastResult();
        const PPPoEMiscInfo info = *session.GetMiscInfo();
        EXPECT_EQ(Text(info.adapterDescription, sizeof info.adapterDescription), "Port with DSL");
        EXPECT_EQ(Text(info.adapterDeviceName, sizeof info.adapterDeviceName), "cl1");
        EXPECT_EQ(Text(info.acName, sizeof info.acName), "LabAC-Three");
        EXPECT_EQ(0, std::memcmp(info.acMac, acMac.data(), 6));
        session.StopSession();
    }));
    lab.StopPppoeServer(server);
}

TEST_F(PPPoEServerTest, WithoutAConcentratorThreePadisGoOutAndDiscoveryTimesOut) {
    ASSERT_TRUE(lab.AddLink("cl0", "ac0"));
    // Nothing answers on the far end; a listener there counts what arrives.
    mivtest::FakeAcScript silent;
    silent.answerPadi = false;
    // Listening starts before the session does, so the first PADI is counted as well.
    mivtest::FakeAc listener(lab.Ac(), "ac0", silent);
    ASSERT_TRUE(listener.Ok());
    std::int64_t started = 0;
    std::int64_t ended = 0;
    ASSERT_TRUE(lab.RunInClient([&] {
        CPPPoESession session(1);
        ASSERT_TRUE(session.IsInitialised());
        // The clock is read right around StartSession, which blocks until discovery gives up;
        // setting up the session is not part of the measured time.
        started = mivtest::NowMs();
        EXPECT_FALSE(session.StartSession());
        ended = mivtest::NowMs();
        EXPECT_EQ(session.GetLastResult(), OXAResult_PPPoEDiscoveryTimedOut);
        EXPECT_EQ(OXAResult{session.GetMiscInfo()->lastResult}, OXAResult_PPPoEDiscoveryTimedOut);
        session.StopSession();
    }));
    std::vector<std::int64_t> padis;
    // EtherType 0x8863 is PPPoE discovery and code 0x09 is the PADI; other frames on the link are
    // not counted.
    for (const mivtest::SeenFrame& f : listener.Frames())
        if (f.EtherType() == 0x8863 && f.Code() == 0x09) padis.push_back(f.atMs);
    ASSERT_EQ(padis.size(), 3u);
    EXPECT_LT(padis[0] - started, 2000);
    for (int i = 1; i < 3; ++i) {
        // Bounds each gap between neighbouring PADIs to 4 to 7 s, leaving room for a slow machine.
        EXPECT_GE(padis[i] - padis[i - 1], 4000) << "PADI " << i;
        EXPECT_LE(padis[i] - padis[i - 1], 7000) << "PADI " << i;
    }
    // The total includes the wait after the last PADI. With PADIs at 0, 5 and 10 s and the end at
    // 15 s it passes; giving up right after the third, at 10 s, would not.
    EXPECT_GE(ended - started, 14000);
    EXPECT_LE(ended - started, 20000);
}

}  // namespace
