// The connect test's conduit A as far as its boxes exist: the PPPoE box under the PPP box as
// client, against the lab's access concentrator (pppoe-server with pppd, CHAP, in user-mode
// Linux; tests/support/uml_lab.h). The session reaches IPCP with what the server assigns, and
// when the server goes its PADT reaches the conduit.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "OxaBoxPpp/oxaBoxPPP.h"
#include "oxaBoxDorvPppoe.h"
#include "oxaConduit.h"
#include "tests/engine/Source/oxaTestBoxes.h"
#include "tests/support/temp_folders.h"
#include "tests/support/pppoe_lab.h"
#include "tests/support/uml_lab.h"

using namespace std::chrono_literals;
namespace lab = mivtest::lab;

namespace {

// Runs one login from boot to hang-up. Boot() joins two network namespaces with a veth pair and
// starts the concentrator guest on the far end; the test then opens the conduit in a thread inside
// the client namespace. Properties go in through the conduit before Open, and addresses, adapter
// data and counters are read back through it afterwards. A recorder on the conduit collects the
// boxes' reports, from which the test checks the order of discovery and later the loss of the
// link.
constexpr auto kBootTimeout = 45s;
// The guest login of the connect test: 58 characters, empty password.
const std::string kGuestLogin = "vekdsl1/dsl.adl.guest.00010002000300040005DE0006.0001.test";

std::uint32_t Ipv4(const char* text) {
    unsigned a, b, c, d;
    std::sscanf(text, "%u.%u.%u.%u", &a, &b, &c, &d);
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b),
                                   static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(d)};
    std::uint32_t value;
    std::memcpy(&value, bytes, 4);
    return value;  // network order
}

// Members are destroyed in reverse order, so the guest goes before the namespace its interface
// lives in, and the runtime outlives both namespaces.
class PPPoEBoxPppLab : public testing::Test {
protected:

    // The steps build on each other: the veth pair needs both namespaces, and the guest is booted
    // on "lab-ac", which exists only once the pair does. The first step that fails records its
    // reason and ends the boot.
    bool Boot() {
        lab::GuestConfig cfg;
        cfg.name = "lab-bras";
        cfg.role = lab::Role::AccessConcentrator;
        cfg.interface = "lab-ac";
        cfg.ac.acName = "VEK-LAB-BRAS";
        cfg.ac.serviceNames = {"vek-dsl"};
        cfg.ac.auth = lab::Auth::Chap;
        cfg.ac.authenticatorName = "bras-box";
        // The secret is empty to match the empty password the test sets; CHAP would fail if the
        // two differed.
        cfg.ac.secrets = {{kGuestLogin, "*", "", "*"}};
        cfg.ac.msDns = {"10.64.0.53", "10.64.0.54"};
        cfg.ac.localIp = "10.64.0.1";
        // The test is the only caller, so it expects exactly this first address as its own.
        cfg.ac.remoteIpStart = "10.64.0.23";
        if (!client.Ok() || !acSide.Ok()) return Failed("namespaces: " + client.Error() + acSide.Error());
        if (!client.AddVethPair("lab-host", "lab-ac", &acSide)) return Failed("veth pair");
        if (!lab::SilenceIpv6(client, {"lab-host"}) || !lab::SilenceIpv6(acSide, {"lab-ac"})) return Failed("ipv6");
        std::string error;
        ac = lab::Guest::Boot(acSide, cfg, &error);
        if (!ac || !ac->WaitReady(kBootTimeout, &error)) return Failed(error);
        return true;
    }
    // Records a non-fatal failure and returns false, so Boot can report and leave in one statement
    // while ASSERT_TRUE in the test does the stopping.
    bool Failed(const std::string& why) {
        ADD_FAILURE() << why;
        return false;
    }
    std::string Diagnostics() { return ac ? ac->Diagnostics() : ""; }

    mivtest::PrivateRuntime runtime;
    mivtest::NetNamespace client;
    mivtest::NetNamespace acSide;
    std::unique_ptr<lab::Guest> ac;
    mivtest::TempFolders m_private{"miv-pppoebox", {{"MIV_PRIVATE_DIR", "private"}}, false};
};

TEST_F(PPPoEBoxPppLab, ConduitAReachesIpcpAndLearnsOfThePadt) {
    MIV_LAB_REQUIRE();
    ASSERT_TRUE(Boot());
    ASSERT_TRUE(client.RunInThread([&] {
        OXAConduit conduit(nullptr, "A");
        // The lower box is created first, then the PPP box that runs on top of it.
        auto* pppoe = new OXABoxDorvPppoe(&conduit);
        auto* ppp = new OXABoxPPP(&conduit);
        oxatest::Recorder recorder;
        recorder.Attach(&conduit);
        ASSERT_EQ(conduit.SetProperty(OXAProperty_PPPoEServiceName, "vek-dsl"), OXAResult_NoError);
        ASSERT_EQ(ppp->SetProperty(OXAProperty_PPPIsSynchronous, 1), OXAResult_NoError);  // no HDLC over PPPoE
        ASSERT_EQ(conduit.SetProperty(OXAProperty_PPPUserName, kGuestLogin.c_str()), OXAResult_NoError);
        ASSERT_EQ(conduit.SetProperty(OXAProperty_PPPPassword, ""), OXAResult_NoError);

        ASSERT_EQ(conduit.Open(), OXAResult_NoError) << Diagnostics();
        EXPECT_EQ(pppoe->GetState(), OXAObjectState_Open);
        EXPECT_EQ(ppp->GetState(), OXAObjectState_Open);
        // Reads a number through the conduit, not from a particular box. A failed read is reported
        // with the property's id and yields the initial 0, which then fails the address comparison
        // as well.
        auto get = [&](std::uint32_t id) {
            OxaInt value = 0;
            EXPECT_EQ(conduit.GetProperty(id, &value), OXAResult_NoError) << id;
            return value;
        };
        EXPECT_EQ(get(OXAProperty_PPPMyIPAddress), Ipv4("10.64.0.23"));
        EXPECT_EQ(get(OXAProperty_PPPPeerIPAddress), Ipv4("10.64.0.1"));
        EXPECT_EQ(get(OXAProperty_PPPPeerDNS1), Ipv4("10.64.0.53"));

        // Only these two progress steps are kept, as others may be reported too. Comparing whole
        // vectors checks the order and also that neither step came twice.
        std::vector<OxaInt> progress;
        for (const auto& r : recorder.Reports())
            if (r.box == pppoe && r.result == OXAResult_ProgressIndication &&
                (r.parameter == OXAProgress_PPPoEStartingDiscovery || r.parameter == OXAProgress_PPPoEACFound))
                progress.push_back(r.parameter);
        EXPECT_EQ(progress, (std::vector<OxaInt>{OXAProgress_PPPoEStartingDiscovery, OXAProgress_PPPoEACFound}));

        // Structures are fetched by passing the address of a pointer to the buffer together with
        // the buffer's size, hence the extra variable, which is pointed at the second structure
        // further down.
        PPPoEMiscInfo info{};
        void* at = &info;
        ASSERT_EQ(conduit.GetProperty(OXAProperty_PPPoEMiscInfo, &at, sizeof info), OXAResult_NoError);
        EXPECT_STREQ(info.acName, "VEK-LAB-BRAS");
        EXPECT_STREQ(info.adapterDeviceName, "lab-host");
        PPPoESessionStats stats{};
        at = &stats;
        ASSERT_EQ(conduit.GetProperty(OXAProperty_PPPoESessionStats, &at, sizeof stats), OXAResult_NoError);
        EXPECT_GT(stats.payloadsPassedUp, 3u) << "LCP, CHAP and IPCP came up through the box";
        EXPECT_GT(stats.framesSent, 3u);

        // The concentrator goes away: it ends its session with a PADT, and the conduit learns
        // that its link is gone.
        ac->SignalDaemon("pppoe-server");
        // The PADT arrives asynchronously, so the reports are scanned again every 50 ms for up to
        // 20 s. Once found, the flag stays set and ends the loop.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        bool padt = false;
        while (!padt && std::chrono::steady_clock::now() < deadline) {
            for (const auto& r : recorder.Reports())
                padt = padt || (r.box == pppoe && r.result == OXAResult_ConduitBroken &&
                                r.parameter == static_cast<OxaInt>(OXAResult_PPPoEReceivedPADT));
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(padt) << Diagnostics();
        // Broken is a flag within the state, so it is tested as a bit and not by equality.
        EXPECT_NE(conduit.GetState() & OXAObjectState_Broken, 0u);

        EXPECT_EQ(conduit.Close(), OXAResult_NoError);
        EXPECT_EQ(pppoe->GetState(), OXAObjectState_Closed);
        EXPECT_EQ(ppp->GetState(), OXAObjectState_Closed);
        // The recorder is declared after the conduit and so is destroyed first. Clearing the
        // callback keeps the conduit's own destruction from reporting to a recorder that is gone.
        conduit.SetProperty(OXAProperty_ConduitCallback, 0);
    }));
}

}  // namespace
