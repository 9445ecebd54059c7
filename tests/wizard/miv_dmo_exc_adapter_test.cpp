// The adapter detection while another PPPoE session holds the packet driver: the session of the
// detection is not initialised, the run fails with the one error entry and leaves no descriptor
// open. (The detection on real adapters, as an ordinary user, is tests/lab/wizard.)
#include <dirent.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/named/named_objects.h"
#include "wizard/miv_cla_bas_adapterlist.h"
#include "wizard/miv_cla_bas_const.h"
#include "wizard/miv_cla_dat_adapter.h"
#include "wizard/miv_dmo_exc_adapter.h"
#include "wizard/miv_dmo_global.h"

namespace {

// What the process's descriptors lead to.
std::vector<std::string> OpenDescriptors() {
    std::vector<std::string> open;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return open;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == dirfd(dir)) continue;
        char target[512] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        open.push_back(std::string(entry->d_name) + " " + (n > 0 ? std::string(target, static_cast<std::size_t>(n)) : ""));
    }
    closedir(dir);
    std::sort(open.begin(), open.end());
    return open;
}

TEST(AdapterExecutorTest, AnotherSessionHoldingTheDriverFailsTheDetectionAndLeavesNothingOpen) {
    TMivGlobal global;
    MivGlobal = &global;
    bool existed = true;
    auto other = pf::NamedMutex::CreateOrOpen("QEVPPPoEMutex", &existed);
    ASSERT_TRUE(other);
    ASSERT_FALSE(existed);

    // A first run opens what the process keeps for its whole life (the diagnostics' sink); no
    // run after it leaves anything more open.
    TMivDataAdapter first;
    EXPECT_FALSE(TMivExecAdapter().Execute(&first));
    TMivDataAdapter result;
    const std::vector<std::string> before = OpenDescriptors();
    EXPECT_FALSE(TMivExecAdapter().Execute(&result));
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_EQ(result.Status, TMivDataCustom::kFailed);
    ASSERT_EQ(result.Infos.size(), 1u);
    EXPECT_EQ(result.Infos[0]->Title, ERR_PPPOE_SESSIONINITFAILED);
    EXPECT_TRUE(result.Infos[0]->Lines.empty());
    EXPECT_EQ(result.ActiveAdapters->Count(), 0u);
    EXPECT_EQ(result.DeactivatedAdapters->Count(), 0u);
    MivGlobal = nullptr;
}

TEST(AdapterExecutorTest, WithoutAResultNothingIsDone) {
    EXPECT_FALSE(TMivExecAdapter().Execute(nullptr));
}

}  // namespace
