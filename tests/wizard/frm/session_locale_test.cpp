// The report and the protocol of a German session, the locale the program is made for, are
// those of a C session: the machine's data reads alike in both, and the numbers the report
// formats for the reader ("2.596  MHz", "25.270  MBytes") keep their form.
#include <QApplication>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>

#include "platform/services/service_manager.h"
#include "platform/system/system_facts.h"
#include "tests/support/session_locale.h"
#include "tests/support/sysfs_fixture.h"
#include "tests/wizard/frm/wizard_fixture.h"
#include "wizard/miv_cla_bas_executors.h"
#include "wizard/miv_cla_dat_custom.h"
#include "wizard/miv_dmo_exc_boot.h"
#include "wizard/miv_dmo_global.h"
#include "wizard/miv_frm_dis_browser.h"

namespace {

using mivtest::WizardTest;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The PC's own components, but for the probe, which must not leave the machine, and the rights,
// which the test's user may lack.
class FixturePc : public TMivBootSystem {
public:
    bool IsConnectedToNet(const std::string&, std::uint16_t, std::uint16_t, std::uint8_t) override { return false; }
    bool IsAdministrator() override { return true; }
};

// Points the system-facts readers at the fixture PC and the program's folder at a test folder,
// for one scope.
struct FixtureFolders {
    FixtureFolders(const mivtest::SysfsFixture& pc, const std::string& program) {
        pf::SystemFactsRoots roots;
        roots.sys = pc.Sys();
        roots.proc = pc.Proc();
        pf::SetSystemFactsRootsForTest(&roots);
        pf::SetProgramDirectoryForTest(program + "/");
    }
    ~FixtureFolders() {
        pf::SetProgramDirectoryForTest("");
        pf::SetSystemFactsRootsForTest(nullptr);
    }
};

// Whether a line of the text protocol is the row with that name and value.
bool HasRow(const std::string& protocol, const std::string& name, const std::string& value) {
    return protocol.find("\n" + TMivDataCustom::TextRowLine(name, value, false) + "\r\n") != std::string::npos;
}

TEST_F(WizardTest, AGermanSessionsReportAndProtocolAreThoseOfACSession) {
    if (!mivtest::HasLocale(mivtest::kGermanLocale)) {
        if (std::getenv("CI")) FAIL() << "the locale de_DE.UTF-8 is missing (scripts/install-deps makes it)";
        GTEST_SKIP() << "the locale de_DE.UTF-8 is missing (scripts/install-deps makes it)";
    }
    // A PC without cpufreq, as virtual machines are: the clock comes from cpuinfo's "cpu MHz".
    const mivtest::SysfsFixture pc(Folders().Root() + "/pc");
    const std::string block = "vendor_id\t: AuthenticAMD\ncpu family\t: 23\nmodel\t\t: 49\n"
                              "model name\t: AMD EPYC 7H12\nstepping\t: 0\ncpu MHz\t\t: 2596.122\nflags\t\t: fpu lm\n\n";
    ASSERT_TRUE(pc.WriteFile("proc/cpuinfo", "processor\t: 0\n" + block + "processor\t: 1\n" + block));
    ASSERT_TRUE(pc.WriteFile("proc/meminfo", "MemTotal:       24677734 kB\n"));
    ASSERT_TRUE(pc.MakeFolder("sys/devices/system/cpu/cpu0"));
    const std::string program = Folders().Root() + "/program";
    ASSERT_EQ(mkdir(program.c_str(), 0755), 0);
    const FixtureFolders folders(pc, program);
    // The thousands separator of the session's own locale, as in the program.
    UseLocaleThousandsSeparator();

    FixturePc system;
    std::map<std::string, std::string> report, protocol;
    for (const char* locale : {"C.UTF-8", mivtest::kGermanLocale}) {
        SCOPED_TRACE(locale);
        const mivtest::SessionLocale session(locale);
        ASSERT_TRUE(session.Ok());
        fake::Scenario scenario = fake::Passing();
        fake::Install(scenario);
        // The wizard's own boot check on the fixture PC.
        MivExecutors().Boot = [&system](TMivDataBoot* result) {
            TMivExecBoot executor(MivGlobal->WanDriverFound, MivGlobal->NetworkReachable, system);
            return executor.Execute(result);
        };
        window = std::make_unique<TMivFrmAppStart>();
        window->Show();
        QApplication::processEvents();
        ASSERT_NE(MivFrmDisBrowser, nullptr);
        WhileModal([&] { window->btn_Protocol.Click(); },
                   [&](QWidget*) {
                       MivFrmDisBrowser->btn_SavePlain.Click();
                       MivFrmDisBrowser->btn_OK.Click();
                   });
        report[locale] = ReadFile(Folder("private") + "/vektmp_HTMLResults.html");
        protocol[locale] = ReadFile(program + "/VEKDSLTool_Result.txt");
        window->FormDestroy();
        window.reset();
        fake::Uninstall();
    }

    const std::string& german = protocol[mivtest::kGermanLocale];
    for (const char* name : {"Prozessor 1", "Prozessor 2"}) EXPECT_TRUE(HasRow(german, name, "2.596  MHz")) << name;
    EXPECT_TRUE(HasRow(german, "Hauptspeicher", "25.270  MBytes"));
    EXPECT_EQ(german, protocol["C.UTF-8"]);
    EXPECT_FALSE(report["C.UTF-8"].empty());
    EXPECT_EQ(report[mivtest::kGermanLocale], report["C.UTF-8"]);
}

}  // namespace
