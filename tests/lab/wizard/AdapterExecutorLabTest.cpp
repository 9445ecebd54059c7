// The adapter detection on real interfaces, in a namespace of the test's own: the packet driver's
// helper lists the Ethernet interfaces, the registry scan finds the one that is switched off, and
// with the debug switch the detection writes its trace lines.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/system/system_facts.h"
#include "platform/text/cp1252.h"
#include "tests/support/log_capture.h"
#include "tests/support/pppoe_lab.h"
#include "wizard/miv_cla_bas_adapter.h"
#include "wizard/miv_cla_bas_adapterlist.h"
#include "wizard/miv_cla_dat_adapter.h"
#include "wizard/miv_dmo_exc_adapter.h"
#include "wizard/miv_dmo_global.h"

using namespace pf::cp1252_literals;

namespace {

// Counts a failure and carries on, so one run shows all the broken checks. It needs an int named
// failed in the enclosing scope, and its message must begin with a string literal, because the
// prefix is joined to it at compile time.
#define CHILD_CHECK(condition, ...)                           \
    do {                                                      \
        if (!(condition)) {                                   \
            std::fprintf(stderr, "adapter detection: " __VA_ARGS__); \
            std::fprintf(stderr, "\n");                       \
            ++failed;                                         \
        }                                                     \
    } while (0)

// The sysfs of the calling process's network namespace, mounted in a mount namespace of its own
// (the machine's sysfs shows the machine's interfaces), without the machine's PCI controllers.
// Its mount point lies in the test's own temporary folder, which goes when the test program ends.
bool MountOwnSysfs(std::string* root) {
    // An empty TMPDIR counts as unset, so both cases fall back to /tmp.
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/mivt-sysfs-XXXXXX";
    // mkdtemp replaces the X's inside pattern itself, so from here on pattern holds the real
    // folder name.
    if (!mkdtemp(pattern.data())) return false;
    *root = pattern;
    // Private propagation has to be set before the mounts below; with shared propagation they
    // would also appear in the mount namespace this process came from.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    // A new sysfs mount shows the network namespace of the process that mounts it, so this must
    // run inside the client's namespace.
    if (mount("sysfs", pattern.c_str(), "sysfs", MS_RDONLY, nullptr) != 0) return false;
    // An empty read-only tmpfs over the device list hides the PCI entries. The folder must already
    // exist in sysfs, otherwise the mount fails and so does the function.
    const std::string pci = *root + "/bus/pci/devices";
    return mount("tmpfs", pci.c_str(), "tmpfs", MS_RDONLY, "size=4k") == 0;
}

// Compares whole lines; a line that merely contains the text does not count.
bool Has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(AdapterExecutorLab, TwoLinksUpOneWithoutCarrierAndOneSwitchedOff) {
    mivtest::PppoeLab lab;
    if (!lab.Problem().empty()) GTEST_SKIP() << lab.Problem();
    ASSERT_TRUE(lab.AddLink("cl0", "ac0"));
    ASSERT_TRUE(lab.SetAlias("cl0", "Onboard Ethernet (DSL)"));
    // A pair of the client's own: cl1 is up, its peer cl2 is down, so cl1 has no carrier.
    ASSERT_TRUE(lab.Client().AddVethPair("cl1", "cl2"));
    // The detection is expected to report the alias as an adapter's Name and the interface name,
    // such as cl1, as its Description.
    ASSERT_TRUE(lab.SetAlias("cl1", "USB Ethernet"));
    ASSERT_TRUE(lab.SetAlias("cl2", "PCI Ethernet"));
    // This one step sets up two cases: cl2 becomes the switched-off adapter, and cl1 loses its
    // carrier.
    ASSERT_TRUE(lab.Client().Ip({"link", "set", "cl2", "down"}));

    // The lambda's own failed hides the outer one; only its return value carries the result out to
    // the final check.
    const int failed = lab.Client().RunInChild([&]() -> int {
        int failed = 0;
        std::string sys;
        // At most 20 checks can fail below, so 100 cannot be mistaken for a count of failures.
        if (!MountOwnSysfs(&sys)) return 100;
        pf::SystemFactsRoots roots;
        roots.sys = sys;
        // roots and global live on this lambda's stack, so both registrations are withdrawn before
        // it returns.
        pf::SetSystemFactsRootsForTest(&roots);
        TMivGlobal global;
        MivGlobal = &global;
        global.DebugOutput = true;  // "+exthelp"
        // Capturing has to start before Execute, or the trace lines would be missed.
        mivtest::LogCapture capture;
        TMivDataAdapter result;
        const bool ran = TMivExecAdapter().Execute(&result);
        const std::vector<std::string> debug = capture.DebugTexts();
        capture.Stop();
        CHILD_CHECK(ran, "the detection failed");
        CHILD_CHECK(result.Status == TMivDataCustom::kSuccessful, "status %d", result.Status);
        CHILD_CHECK(result.ActiveAdapters->Count() == 2, "%zu active adapters", result.ActiveAdapters->Count());
        // The wrong count is already recorded above; this guard only keeps Items(0) and Items(1)
        // within the list.
        if (result.ActiveAdapters->Count() == 2) {
            const TMivAdapter& dsl = *result.ActiveAdapters->Items(0);
            const TMivAdapter& loose = *result.ActiveAdapters->Items(1);
            CHILD_CHECK(dsl.Name == "Onboard Ethernet (DSL)" && dsl.Description == "cl0", "first %s", dsl.Name.c_str());
            CHILD_CHECK(loose.Name == "USB Ethernet" && loose.Description == "cl1", "second %s", loose.Name.c_str());
            // StatusCode is 4 for the switched-off adapter too; Tested is what tells the two kinds
            // apart.
            for (const TMivAdapter* a : {&dsl, &loose})
                CHILD_CHECK(a->Tested && a->StatusCode == 4 && a->Notes.empty() && a->ExtraNotes.empty(), "record %s",
                            a->Name.c_str());
            CHILD_CHECK(dsl.MediaConnected, "cl0 has a cable");
            CHILD_CHECK(!loose.MediaConnected, "cl1 has no cable");
        }
        CHILD_CHECK(result.DeactivatedAdapters->Count() == 1, "%zu deactivated adapters",
                    result.DeactivatedAdapters->Count());
        if (result.DeactivatedAdapters->Count() == 1) {
            const TMivAdapter& off = *result.DeactivatedAdapters->Items(0);
            CHILD_CHECK(off.Name == "PCI Ethernet", "deactivated %s", off.Name.c_str());
            CHILD_CHECK(!off.Tested && off.StatusCode == 4 && !off.MediaConnected, "deactivated record");
            // Both notes must match exactly and in this order. The _cp suffix on the last piece
            // applies to the whole joined literal.
            CHILD_CHECK(off.Notes == (TMivStrings{"Dieser Adapter ist nicht aktiv. Eine VUD Avevverbindung kann daher "
                                                  "nicht durchgeführt werden"_cp,
                                                  "Überprüfen Sie im Gerätemanager die Einträge in der Sektion "
                                                  "\"Netzwerkkarten\""_cp}),
                        "deactivated notes");
        }
        // Each line only has to be present; their order is not checked.
        for (const char* line : {"l_getAdapters::New PPPoE Session created", "l_getAdapters::started",
                                 "l_getAdapters::PPPoE Session initialized - Adapters read", "GetInactiveAdapters returned",
                                 "main::Number of inactive adapters found : 1", "main::Inactive Adapter 1 : PCI Ethernet"})
            CHILD_CHECK(Has(debug, line), "no debug line \"%s\"", line);
        CHILD_CHECK(Has(debug, "l_getAdapters::Adapter : Onboard Ethernet (DSL)") &&
                        Has(debug, "l_getAdapters::Adapter : USB Ethernet"),
                    "no debug line for the active adapters");
        // The full trace is printed only after a failure, to keep passing runs quiet.
        if (failed)
            for (const std::string& line : debug) std::fprintf(stderr, "debug: %s\n", line.c_str());
        MivGlobal = nullptr;
        pf::SetSystemFactsRootsForTest(nullptr);
        return failed;
    });
    EXPECT_EQ(failed, 0);
}

}  // namespace
