/*
 * Turns the stored outcomes of nine checks into nine pictures. The constructor builds the lines
 * and ResetPage puts them all on "not run"; when the page is entered, BeforeEnter runs TASK_FINAL,
 * whose body asks MivResultTree for one status per line and translates it to a picture index. The
 * key table, Steps and the line captions share one order, so an index means the same check in all
 * of them. No check is run from here.
 */
#include "wizard/miv_frm_dock_final.h"

#include "platform/gui/application.h"
#include "platform/text/cp1252.h"
#include "wizard/miv_cla_bas_const.h"
#include "wizard/miv_dmo_images.h"
#include "wizard/miv_dmo_resulttree.h"
#include "wizard/miv_dmo_taskmachine.h"

using namespace pf::cp1252_literals;
using pf::gui::Font;
using pf::gui::Layout;

TMivFrmDockFinal* MivFrmDockFinal = nullptr;

namespace {

// Entry i belongs to Steps(i): index 3 pairs TREE_PINGLAC with lbl_Step4. Reordering one side
// alone would put a check's picture on another check's line.
constexpr const char* kStepResults[9] = {
    TREE_BOOT,          TREE_APPINIT,           TREE_ADAPTERS,         TREE_PINGLAC,           TREE_CONNECTPPP_VEKNET,
    TREE_CONNECTIPT_VEKNET, TREE_FINDTERP_VEKNET, TREE_LOOKUPVEK_VEKNET, TREE_LOOKUPPROXY_VEKNET,
};

}  // namespace

// The nine lines take the address of img_List_Severity, so the class declares it ahead of them: it
// is constructed first and destroyed last.
TMivFrmDockFinal::TMivFrmDockFinal()
    : TMivFrmDockCustom("Schritt 5 : Testergebnis"),
      img_List_Severity(TMivImages::SeverityList()),
      pnl_Header(pnl_Main, Layout::Horizontal),
      img_Final(pnl_Header, TMivImages::FinalPicture()),
      lbl_Header_Final(pnl_Header, "Ergebnisübersicht"_cp, {1}),
      lbl_Step1(pnl_Main, "  1. Setup lokaler PC", &img_List_Severity, kNotRun),
      lbl_Step2(pnl_Main, "  2. Initialisierung", &img_List_Severity, kNotRun),
      lbl_Step3(pnl_Main, "  3. Netzwerkadapter", &img_List_Severity, kNotRun),
      lbl_Step4(pnl_Main, "  4. Hardwareverbindung", &img_List_Severity, kNotRun),
      lbl_Step5(pnl_Main, "  5. Netzwerk (PPP)", &img_List_Severity, kNotRun),
      lbl_Step6(pnl_Main, "  6. Netzwerk (IP)", &img_List_Severity, kNotRun),
      lbl_Step7(pnl_Main, "  7. VEK Netzwerk (I)", &img_List_Severity, kNotRun),
      lbl_Step8(pnl_Main, "  8. VEK Netzwerk (II)", &img_List_Severity, kNotRun),
      lbl_Step9(pnl_Main, "  9. VEK Netzwerk (III)", &img_List_Severity, kNotRun) {
    SetName("MivFrmDockFinal");
    pnl_Header.SetSpacing(12);
    lbl_Header_Final.SetFont(Font{"Verdana", 16, true});
    pnl_Main.AddSpacing(6);
    pnl_Main.SetSpacing(6);
    pnl_Main.AddStretch();
    ResetPage();

    img_Final.SetName("img_Final");
    lbl_Header_Final.SetName("lbl_Header_Final");
    for (int i = 0; i < 9; ++i) Steps(i)->SetName("lbl_Step" + std::to_string(i + 1));
}

pf::gui::GlyphLabel* TMivFrmDockFinal::Steps(int index) {
    pf::gui::GlyphLabel* steps[9] = {&lbl_Step1, &lbl_Step2, &lbl_Step3, &lbl_Step4, &lbl_Step5,
                                     &lbl_Step6, &lbl_Step7, &lbl_Step8, &lbl_Step9};
    // An index outside 0 to 8 gives null; the loops in this class stay within the range and use
    // the pointer untested.
    return index >= 0 && index < 9 ? steps[index] : nullptr;
}

const char* TMivFrmDockFinal::StepResult(int index) { return index >= 0 && index < 9 ? kStepResults[index] : nullptr; }

bool TMivFrmDockFinal::IsComplete() { return MivTaskMachine->IsDone(TASK_FINAL); }

void TMivFrmDockFinal::BeforeEnter() {
    ShowSummary();
    pf::gui::Application::ProcessMessages();
}

void TMivFrmDockFinal::ResetPage() {
    for (int i = 0; i < 9; ++i) Steps(i)->SetImageIndex(kNotRun);
}

void TMivFrmDockFinal::ShowSummary() {
    MivTaskMachine->RunTask(TASK_FINAL, [this] {
        for (int i = 0; i < 9; ++i) {
            const std::int32_t status = MivResultTree->GetDataStatus(kStepResults[i]);
            // A status other than the three named ones falls through to kNotRun, so a check
            // without a verdict looks the same as one that never started.
            const int picture = status == TMivDataCustom::kSuccessful     ? kSuccessful
                                : status == TMivDataCustom::kFailed        ? kFailed
                                : status == TMivDataCustom::kNotDeterminable ? kNotDeterminable
                                                                          : kNotRun;
            Steps(i)->SetImageIndex(picture);
        }
        // The task succeeds even when checks have failed: its outcome says that the summary was
        // drawn, not how the checks went.
        return TMivTaskMachine::kSuccess;
    });
}
