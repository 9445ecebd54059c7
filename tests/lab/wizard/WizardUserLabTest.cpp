// The wizard's checks of step 2 as an ordinary user, against the real pppoe-server in namespaces
// of the test's own: the environment check binds the engine, the adapter detection lists the
// adapters through the packet driver's helper, and the ping names the concentrator. The user
// has no right to raw frames; only the helper it starts holds CAP_NET_RAW, as `setcap` gives it.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/kernel/thread_id.h"
#include "platform/messages/message_queue.h"
#include "tests/support/pppoe_lab.h"
#include "tests/support/temp_folders.h"
#include "tests/support/trusted_files.h"
#include "wizard/miv_cla_bas_adapter.h"
#include "wizard/miv_cla_bas_adapterlist.h"
#include "wizard/miv_cla_dat_adapter.h"
#include "wizard/miv_cla_dat_appinit.h"
#include "wizard/miv_cla_dat_pingLAC.h"
#include "wizard/miv_dmo_exc_adapter.h"
#include "wizard/miv_dmo_exc_appinit.h"
#include "wizard/miv_dmo_exc_pinglac.h"
#include "wizard/miv_dmo_global.h"

namespace {

constexpr uid_t kUser = 61998;  // a spare uid with no account

bool SetCapabilities(std::uint32_t permitted, std::uint32_t effective, std::uint32_t inheritable) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    data[0].permitted = permitted;
    data[0].effective = effective;
    data[0].inheritable = inheritable;
    return syscall(SYS_capset, &header, data) == 0;
}

#define USER_CHECK(condition, ...)                           \
    do {                                                     \
        if (!(condition)) {                                  \
            std::fprintf(stderr, "ordinary user: " __VA_ARGS__); \
            std::fprintf(stderr, "\n");                      \
            ++failed;                                        \
        }                                                    \
    } while (0)

class WizardAsUser : public ::testing::Test {
protected:
    void SetUp() override {
        if (!lab.Problem().empty()) GTEST_SKIP() << lab.Problem();
        // The user loads the engine from the build's folder, as the wizard does from its own.
        std::string why;
        if (!mivtest::BuildTreeTrusted(kUser, kUser, &why)) GTEST_SKIP() << why;
        char pattern[] = "/tmp/mivt-wizard-user-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        ASSERT_EQ(chown(folder.c_str(), kUser, kUser), 0);
    }
    void TearDown() override {
        if (!folder.empty()) mivtest::RemoveTree(folder);
    }

    // Runs body in the client namespace as the ordinary user, with the wizard's folders of its
    // own; the helpers it starts get CAP_NET_RAW. The child's exit code: 0, or how many of its
    // checks failed (printed on its standard error).
    int AsUser(const std::function<int()>& body) {
        const std::string root = folder;
        return lab.Client().RunInChild([&]() -> int {
            const std::uint32_t raw = 1u << CAP_NET_RAW;
            if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || setgroups(0, nullptr) != 0 ||
                setresgid(kUser, kUser, kUser) != 0 || setresuid(kUser, kUser, kUser) != 0)
                return 100;
            for (const char* sub : {"/named", "/services", "/pipes", "/private", "/home"})
                if (mkdir((root + sub).c_str(), 0700) != 0) return 101;
            setenv("OXA_NAMED_DIR", (root + "/named").c_str(), 1);
            setenv("OXA_SERVICES_DIR", (root + "/services").c_str(), 1);
            setenv("MIV_PIPE_DIR", (root + "/pipes").c_str(), 1);
            setenv("MIV_PRIVATE_DIR", (root + "/private").c_str(), 1);
            setenv("HOME", (root + "/home").c_str(), 1);
            // Not in effect for the user itself: only programs it starts receive the right, as a
            // file capability of the helper gives it to the helper alone.
            if (!SetCapabilities(raw, 0, raw) || prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_RAW, 0, 0) != 0)
                return 102;
            const int own = socket(AF_PACKET, SOCK_RAW, 0);
            if (own >= 0 || errno != EPERM) return 103;
            return body();
        });
    }

    mivtest::PrivateRuntime runtime;
    mivtest::PppoeLab lab;
    std::string folder;
};

TEST_F(WizardAsUser, BindsTheEngineListsTheAdaptersAndPingsTheConcentrator) {
    ASSERT_TRUE(lab.AddLink("cl0", "ac0"));
    ASSERT_TRUE(lab.SetAlias("cl0", "Onboard Ethernet (DSL)"));
    // A second adapter that is switched off: not among the active ones.
    ASSERT_TRUE(lab.AddLink("cl1", "ac1"));
    ASSERT_TRUE(lab.Client().Ip({"link", "set", "cl1", "down"}));
    std::string error;
    const pid_t server = lab.StartPppoeServer("ac0", "VEK-BRAS-User-01", "", &error);
    ASSERT_GT(server, 0) << error;
    const std::string acMac = TMivExecPingLAC::AddressText(lab.AcMac("ac0").data());

    const int failed = AsUser([&]() -> int {
        int failed = 0;
        MivGlobal = new TMivGlobal;
        TMivDataAppInit appInit;
        USER_CHECK(TMivExecAppInit().Execute(&appInit), "the environment check failed");
        USER_CHECK(MivGlobal->MivoryStartupEntry && MivGlobal->MivoryPingLACEntry, "entry points not bound");
        if (failed) return failed;
        MivGlobal->MivoryStartupEntry();

        TMivDataAdapter adapters;
        USER_CHECK(TMivExecAdapter().Execute(&adapters), "the adapter detection failed");
        USER_CHECK(adapters.ActiveAdapters->Count() == 1, "%zu active adapters", adapters.ActiveAdapters->Count());
        if (adapters.ActiveAdapters->Count() == 1) {
            const TMivAdapter& a = *adapters.ActiveAdapters->Items(0);
            USER_CHECK(a.Name == "Onboard Ethernet (DSL)", "adapter %s", a.Name.c_str());
            USER_CHECK(a.Description == "cl0", "device %s", a.Description.c_str());
            USER_CHECK(a.Tested && a.StatusCode == 4 && a.MediaConnected, "adapter record");
        }

        TMivDataPingLAC ping;
        USER_CHECK(TMivExecPingLAC().Execute(&ping), "the ping failed: %d 0x%08X", ping.CallResult,
                   static_cast<unsigned>(ping.ResultCode));
        USER_CHECK(ping.ConcentratorName == "VEK-BRAS-User-01", "concentrator %s", ping.ConcentratorName.c_str());
        USER_CHECK(ping.ConcentratorAddress == acMac, "address %s", ping.ConcentratorAddress.c_str());
        USER_CHECK(ping.AdapterName == "Onboard Ethernet (DSL)", "adapter %s", ping.AdapterName.c_str());
        MivGlobal->MivoryShutdownEntry();
        return failed;
    });
    lab.StopPppoeServer(server);
    EXPECT_EQ(failed, 0);
}

// While nobody answers the ping, the window's thread keeps its messages moving: the engine runs
// the pump hook the window sets (as the wizard's form layer does) while it waits for discovery.
TEST_F(WizardAsUser, TheWindowStaysLiveWhileThePingWaitsForAnAnswer) {
    ASSERT_TRUE(lab.AddDeadLink("cl0"));
    int pumps = 0;
    bool bound = false, answered = true;
    ASSERT_TRUE(lab.RunInClient([&] {
        TMivGlobal global;
        MivGlobal = &global;
        TMivDataAppInit appInit;
        bound = TMivExecAppInit().Execute(&appInit);
        if (bound) {
            global.MivoryStartupEntry();
            pf::SetPumpHook(pf::CurrentThreadId(), [&] { ++pumps; });
            TMivDataPingLAC ping;
            answered = TMivExecPingLAC().Execute(&ping);
            pf::SetPumpHook(pf::CurrentThreadId(), {});
            global.MivoryShutdownEntry();
        }
        MivGlobal = nullptr;
    }));
    ASSERT_TRUE(bound);
    EXPECT_FALSE(answered);
    EXPECT_GT(pumps, 0);
}

}  // namespace
