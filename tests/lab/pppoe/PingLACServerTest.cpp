// MivoryPingLAC against the real pppoe-server (Debian package pppoe) in namespaces of the test's
// own: once through the engine library loaded as the wizard loads it, and through the engine
// linked into this program.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "oxaBoxDorvPppoe.h"
#include "mivoryDrivers.h"
#include "mivorydll.h"
#include "tests/support/pppoe_lab.h"

namespace {

using mivtest::PppoeLab;

const std::string kLibrary = std::string(MIV_BINARY_DIR) + "/bin/mivorydll.so";


std::string Field(const char* field, std::size_t size) { return std::string(field, strnlen(field, size)); }

bool AllBytes(const void* p, std::size_t n, unsigned char value) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i)
        if (b[i] != value) return false;
    return true;
}

class PingLACServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!lab.Problem().empty()) GTEST_SKIP() << lab.Problem();
        // The engine linked into this program holds only the files it uses: the PPPoE box
        // fills its factory slot.
        ASSERT_NE(OXABoxDorvPppoe::ClassPropertyTable(), nullptr);
    }
    mivtest::PrivateRuntime runtime;
    PppoeLab lab;
};

TEST_F(PingLACServerTest, TheLoadedLibraryFindsTheConcentrator) {
    ASSERT_TRUE(lab.AddLink("cl0", "ac0"));
    ASSERT_TRUE(lab.SetAlias("cl0", "Onboard Ethernet (DSL)"));
    std::string error;
    const pid_t server = lab.StartPppoeServer("ac0", "VEK-BRAS-Lab-07", "", &error);
    ASSERT_GT(server, 0) << error;
    const mivtest::Mac acMac = lab.AcMac("ac0");

    _s_Result_PINGLAC record;
    std::memset(&record, 0x5A, sizeof record);
    int ran = -1;
    ASSERT_TRUE(lab.RunInClient([&] {
        void* library = dlopen(kLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        auto startup = reinterpret_cast<void (*)()>(dlsym(library, MivoryEntryPointNames[0]));
        auto shutdown = reinterpret_cast<void (*)()>(dlsym(library, MivoryEntryPointNames[1]));
        auto ping = reinterpret_cast<int (*)(_s_Result_PINGLAC*)>(dlsym(library, MivoryEntryPointNames[2]));
        ASSERT_TRUE(startup && shutdown && ping);
        startup();
        ran = ping(&record);
        shutdown();
        EXPECT_EQ(dlclose(library), 0);
    }));
    lab.StopPppoeServer(server);

    EXPECT_EQ(ran, 0);
    EXPECT_EQ(static_cast<OXAResult>(record.result), OXAResult_NoError);
    EXPECT_EQ(Field(record.acName, sizeof record.acName), "VEK-BRAS-Lab-07");
    EXPECT_TRUE(AllBytes(record.acName + 15, sizeof record.acName - 15, 0));
    EXPECT_EQ(0, std::memcmp(record.acAddress, acMac.data(), 6)) << mivtest::MacText(acMac);
    EXPECT_EQ(Field(record.adapterName, sizeof record.adapterName), "Onboard Ethernet (DSL)");
    EXPECT_TRUE(AllBytes(record.padding, sizeof record.padding, 0x5A));
}

TEST_F(PingLACServerTest, OfTwoAdaptersTheOneThatHeardTheConcentratorIsNamed) {
    // The adapter without DSL comes first in the driver's list.
    ASSERT_TRUE(lab.AddDeadLink("cl0"));
    ASSERT_TRUE(lab.AddLink("cl1", "ac1"));
    ASSERT_TRUE(lab.SetAlias("cl0", "Port without DSL"));
    ASSERT_TRUE(lab.SetAlias("cl1", "Port with DSL"));
    std::string error;
    const pid_t server = lab.StartPppoeServer("ac1", "VEK-BRAS-Lab-08", "", &error);
    ASSERT_GT(server, 0) << error;
    const mivtest::Mac acMac = lab.AcMac("ac1");

    _s_Result_PINGLAC record;
    std::memset(&record, 0x5A, sizeof record);
    ASSERT_TRUE(lab.RunInClient([&] {
        OxaMivoryStartup();
        EXPECT_EQ(OxaMivoryPingLAC(&record), 0);
        OxaMivoryShutdown();
    }));
    lab.StopPppoeServer(server);

    EXPECT_EQ(static_cast<OXAResult>(record.result), OXAResult_NoError);
    EXPECT_EQ(Field(record.adapterName, sizeof record.adapterName), "Port with DSL");
    EXPECT_EQ(Field(record.acName, sizeof record.acName), "VEK-BRAS-Lab-08");
    EXPECT_EQ(0, std::memcmp(record.acAddress, acMac.data(), 6));
}

TEST_F(PingLACServerTest, WithoutAConcentratorThePingTimesOutAfterThreePadis) {
    ASSERT_TRUE(lab.AddLink("cl0", "ac0"));
    // Nothing answers on the far end; a listener there counts what arrives.
    mivtest::FakeAcScript silent;
    silent.answerPadi = false;
    mivtest::FakeAc listener(lab.Ac(), "ac0", silent);
    ASSERT_TRUE(listener.Ok());

    _s_Result_PINGLAC record;
    std::memset(&record, 0x5A, sizeof record);
    std::int64_t started = 0;
    std::int64_t ended = 0;
    ASSERT_TRUE(lab.RunInClient([&] {
        OxaMivoryStartup();
        started = mivtest::NowMs();
        EXPECT_EQ(OxaMivoryPingLAC(&record), 0) << "a ping that found nothing still ran";
        ended = mivtest::NowMs();
        OxaMivoryShutdown();
    }));

    EXPECT_EQ(static_cast<OXAResult>(record.result), OXAResult_PPPoEDiscoveryTimedOut);
    EXPECT_TRUE(AllBytes(reinterpret_cast<const unsigned char*>(&record) + 4, sizeof record - 4, 0x5A))
        << "only the code is written";
    std::vector<std::int64_t> padis;
    for (const mivtest::SeenFrame& f : listener.Frames())
        if (f.EtherType() == 0x8863 && f.Code() == 0x09) padis.push_back(f.atMs);
    ASSERT_EQ(padis.size(), 3u);
    for (std::size_t i = 1; i < padis.size(); ++i) {
        EXPECT_GE(padis[i] - padis[i - 1], 4000) << "PADI " << i;
        EXPECT_LE(padis[i] - padis[i - 1], 7000) << "PADI " << i;
    }
    EXPECT_GE(ended - started, 14000);
    EXPECT_LE(ended - started, 20000);
}

}  // namespace
