// The report window's "&Speichern" in a process of its own, for the tests that run it as an
// ordinary user: the report window (offscreen) holds the text protocol of one of the report
// scenarios, the program's folder is the first argument, and every message box the save shows
// is printed on the standard output, one line each: "<kind> <caption> <text>", caption and
// text in hexadecimal (code page 1252 bytes).
//
//   mivtest_report_save PROGRAM-FOLDER SCENARIO
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/gui/application.h"
#include "platform/services/service_manager.h"
#include "tests/wizard/report_scenarios.h"
#include "wizard/miv_dmo_resulttree.h"
#include "wizard/miv_frm_dis_browser.h"

namespace {

std::string Hex(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char c : bytes) {
        hex += kDigits[c >> 4];
        hex += kDigits[c & 15];
    }
    return hex.empty() ? "-" : hex;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s PROGRAM-FOLDER SCENARIO\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    const std::string name = argv[2];
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    pf::gui::Application::Initialize(argc, argv);
    pf::gui::Application::SetTitle("VEK VUD Avev Tool v2");
    pf::gui::SetMessageBoxObserverForTest([](pf::gui::DialogKind kind, const std::string& caption,
                                             const std::string& text) {
        std::printf("%d %s %s\n", static_cast<int>(kind), Hex(caption).c_str(), Hex(text).c_str());
        std::fflush(stdout);
    });
    pf::SetProgramDirectoryForTest(folder + "/");

    std::unique_ptr<TMivResultTree> tree;
    for (const mivtest::ReportScenario& scenario : mivtest::ReportScenarios())
        if (name == scenario.name) tree = mivtest::MakeScenarioTree(scenario);
    if (!tree) {
        std::fprintf(stderr, "no scenario %s\n", name.c_str());
        return 2;
    }
    MivResultTree = tree.get();
    int status = 0;
    {
        TMivFrmDisBrowser window;
        MivFrmDisBrowser = &window;
        window.Show();
        pf::gui::Application::ProcessMessages();
        window.btn_SavePlain.Click();
        window.btn_OK.Click();
        if (window.Showing()) status = 3;
        MivFrmDisBrowser = nullptr;
    }
    MivResultTree = nullptr;
    return status;
}
