// Pictures of the wizard for people to look at: a PNG of every step, of the connect test while it
// runs, of a failed ping, and of both report windows, written under the build folder
// (build/<preset>/screenshots/wizard).
#include <sys/stat.h>

#include <QImage>

#include "platform/gui/controls.h"
#include "tests/wizard/frm/wizard_fixture.h"
#include "wizard/miv_frm_dis_browser.h"
#include "wizard/miv_frm_dis_report.h"
#include "wizard/miv_frm_dock_connectvek.h"
#include "wizard/miv_frm_dock_final.h"
#include "wizard/miv_frm_dock_local.h"

namespace {

using mivtest::WizardTest;

std::string ShotFolder() {
    const std::string root = std::string(MIV_BINARY_DIR) + "/screenshots";
    // mkdir makes one level at a time, so the root comes first. The results are ignored because
    // the folders usually exist from an earlier shot; a real failure shows when the picture cannot
    // be saved.
    mkdir(root.c_str(), 0755);
    const std::string folder = root + "/wizard";
    mkdir(folder.c_str(), 0755);
    return folder;
}

void Shoot(const pf::gui::Control& control, const std::string& name) {
    const std::string path = ShotFolder() + "/" + name + ".png";
    // A failed ASSERT leaves only this function, so the test goes on with its remaining pictures.
    ASSERT_TRUE(pf::gui::SaveScreenshot(control, path)) << path;
    // The file is read back from disk: an unreadable picture gives an empty size and fails the
    // comparison with the widget.
    const QImage image(QString::fromStdString(path));
    EXPECT_EQ(image.size(), pf::gui::NativeWidget(control)->size()) << path;
}

TEST_F(WizardTest, ScreenshotsOfEveryStepAndBothReportWindows) {
    fake::Scenario scenario = fake::Passing();
    scenario.duringConnect = [&] { Shoot(*window, "step4_connect_running"); };
    TMivFrmAppStart& w = Start(scenario);
    Shoot(w, "step1_init");
    w.btn_Next.Click();
    Shoot(w, "step2_local");
    w.btn_Next.Click();
    MivFrmDockLocal->lv_Adapters.SetSelected(0);
    // Lets the window handle the events of the new selection before its picture is taken.
    QApplication::processEvents();
    Shoot(w, "step2_local_ping_passed");
    w.btn_Next.Click();
    Shoot(w, "step3_pinglac");
    w.btn_Next.Click();
    Shoot(w, "step4_connect");
    w.btn_Next.Click();
    Shoot(w, "step5_final");

    // The click opens the report as a modal window, so the picture is taken from the second
    // function, which must also press OK to let the click return.
    WhileModal([&] { w.btn_Protocol.Click(); },
               [&](QWidget*) {
                   Shoot(*MivFrmDisBrowser, "report_html");
                   MivFrmDisBrowser->btn_OK.Click();
               });
    window->FormDestroy();
    window.reset();

    // With this setting the same protocol button opens the text report instead of the browser one.
    TMivGlobal::SetWebBrowserForTest(0);
    fake::Scenario failing = fake::Passing();
    // Only the record's result code changes; the ping call's own return value stays as in the
    // passing scenario.
    failing.pings.front().code = 0x84200207;
    TMivFrmAppStart& again = Start(failing);
    again.btn_Next.Click();
    again.btn_Next.Click();
    MivFrmDockLocal->lv_Adapters.SetSelected(1);
    QApplication::processEvents();
    Shoot(again, "step2_local_ping_failed");
    WhileModal([&] { again.btn_Protocol.Click(); },
               [&](QWidget*) {
                   Shoot(*MivFrmDisReport, "report_text");
                   MivFrmDisReport->btn_OK.Click();
               });
}

}  // namespace
