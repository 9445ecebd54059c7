// The host program with both plug-ins, and the summary page showing what the connection
// information page wrote.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "summary/SummaryPage.h"
#include "tests/conninfo/page_world.h"

extern "C" const char* __tsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions();

namespace mivtest {
namespace {

// The host runs under the test's sanitizer: it takes the test's suppressions through the
// sanitizers' settings.
void AppendOption(const char* name, const std::string& option) {
    const char* old = std::getenv(name);
    setenv(name, (old && *old ? std::string(old) + ":" : std::string()).append(option).c_str(), 1);
}

class HostTest : public PageWorld {
protected:
    // Runs velsahost to its end; its exit status.
    int RunHost(const std::vector<std::string>& arguments) {
        std::vector<std::string> args = {std::string(MIV_BINARY_DIR) + "/bin/velsahost", "--profile", profile};
        args.insert(args.end(), arguments.begin(), arguments.end());
        const std::string tsan = zur.Root() + "/tsan.supp", lsan = zur.Root() + "/lsan.supp";
        WriteFileBytes(tsan, __tsan_default_suppressions());
        WriteFileBytes(lsan, __lsan_default_suppressions());
        const pid_t pid = fork();
        if (pid == 0) {
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
            AppendOption("TSAN_OPTIONS", "suppressions=" + tsan);
            AppendOption("LSAN_OPTIONS", "suppressions=" + lsan);
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    static std::string Screenshots() {
        const std::string folder = std::string(MIV_BINARY_DIR) + "/screenshots";
        mkdir(folder.c_str(), 0755);
        mkdir((folder + "/conninfo").c_str(), 0755);
        return folder + "/conninfo/";
    }
    static std::string Golden() {
        return ReadFileBytes(std::string(MIV_SOURCE_DIR) + "/tests/conninfo/golden/demo_activation.ini");
    }
};

TEST_F(HostTest, LoadsBothPlugInsThroughGetPageAndShowsTheirPages) {
    const std::string bin = std::string(MIV_BINARY_DIR) + "/bin/";
    const std::string shotInfo = Screenshots() + "velsahost-zurconn.png";
    const std::string shotSummary = Screenshots() + "velsahost-summary.png";
    unlink(shotInfo.c_str());
    unlink(shotSummary.c_str());
    ASSERT_EQ(RunHost({"--activate", "0", "--screenshot", shotInfo, "--activate", "Überblick (alles)", "--screenshot",
                       shotSummary, "--quit", bin + "zurconn.vpg", bin + "summary.vpg"}),
              0);
    // The connection page wrote its section on activation.
    EXPECT_EQ(Report(), Golden());
    struct stat st {};
    EXPECT_EQ(stat(shotInfo.c_str(), &st), 0);
    EXPECT_EQ(stat(shotSummary.c_str(), &st), 0);
}

TEST_F(HostTest, HostValueKeepsCollectFromWritingButNotActivation) {
    const std::string bin = std::string(MIV_BINARY_DIR) + "/bin/";
    SetFirewalls("0x02");
    // Shown but never activated (the summary tab is first): the collect writes nothing.
    ASSERT_EQ(RunHost({"--host-param", "1", "--collect", "--quit", bin + "summary.vpg", bin + "zurconn.vpg"}), 0);
    EXPECT_EQ(Report(), "");
    ASSERT_EQ(RunHost({"--collect", "--quit", bin + "summary.vpg", bin + "zurconn.vpg"}), 0);
    EXPECT_NE(Report().find("FIREWALL1=FIREWALL1=McAfee\n"), std::string::npos) << Report();
    EXPECT_NE(Report().find("TotalLocations=TotalLocations=2\r\n"), std::string::npos);
}

// A host may make the connection page through its run-time class, once the module is loaded:
// that page has no host value and writes on the host's request. The summary page is made only
// by GetPage.
TEST_F(HostTest, PageMadeThroughTheRunTimeClassOfALoadedModule) {
    const std::string bin = std::string(MIV_BINARY_DIR) + "/bin/";
    ASSERT_EQ(RunHost({"--host-param", "1", "--page-class", "CConPage", "--collect", "--quit", bin + "zurconn.vpg"}), 0);
    EXPECT_NE(Report().find("TotalLocations=TotalLocations=2\r\n"), std::string::npos) << Report();
    unlink(profile.c_str());
    EXPECT_EQ(RunHost({"--page-class", "CSummaryPage", "--quit", bin + "summary.vpg"}), 1);
    EXPECT_EQ(RunHost({"--page-class", "CConPage", "--quit", bin + "summary.vpg"}), 1) << "not loaded";
}

TEST_F(HostTest, AMissingPlugInIsSkipped) {
    const std::string bin = std::string(MIV_BINARY_DIR) + "/bin/";
    EXPECT_EQ(RunHost({"--quit", zur.Root() + "/none.vpg", bin + "summary.vpg"}), 0);
    EXPECT_EQ(RunHost({"--quit", zur.Root() + "/none.vpg"}), 1);
    // Without names it loads the host's modules beside itself.
    EXPECT_EQ(RunHost({"--activate", "Verbindungsübersicht", "--quit"}), 0);
    EXPECT_EQ(Report(), Golden());
}

// The summary page shows the section that the connection information page wrote, and copies it
// with its line ends.
TEST_F(HostTest, SummaryPageShowsAndCopiesTheConnectionReport) {
    MakePage();
    QWidget host;
    CSummaryPage summary(0);
    summary.m_strProfileFile = profile;
    ASSERT_TRUE(summary.CreatePage(&host));
    summary.OnSetActive();
    EXPECT_EQ(summary.Item<pf::gui::EditControl>(IDC_SUMMARY_TEXT)->Text(), Golden() + " ");
    summary.OnCopy();
    EXPECT_EQ(pf::gui::ClipboardText(), Golden() + " ");
    summary.DestroyWindow();
}

}  // namespace
}  // namespace mivtest
