#pragma once

#include "platform/gui/picture.h"
#include "wizard/miv_frm_dock_custom.h"

// Step 5, "Schritt 5 : Testergebnis": the nine checks in nine lines, each with a picture that
// tells whether the check succeeded, failed, was not determinable or did not run. Its task
// TASK_FINAL sets the pictures when the page is entered.
class TMivFrmDockFinal : public TMivFrmDockCustom {
public:
    // Pictures of img_List_Severity.
    static constexpr int kFailed = 0;
    static constexpr int kNotDeterminable = 1;
    static constexpr int kNotRun = 2;
    static constexpr int kSuccessful = 3;

    TMivFrmDockFinal();

    bool IsComplete() override;
    bool CanEnter() override { return true; }
    void BeforeEnter() override;
    void OnLeave() override {}
    void AfterEnter() override {}
    void RunTasks() override { ShowSummary(); }
    bool NeedsRun() override { return false; }
    void ResetPage() override;

    void ShowSummary();

    pf::gui::ImageList img_List_Severity;
    pf::gui::Panel pnl_Header;
    pf::gui::Image img_Final;
    pf::gui::Label lbl_Header_Final;
    pf::gui::GlyphLabel lbl_Step1;
    pf::gui::GlyphLabel lbl_Step2;
    pf::gui::GlyphLabel lbl_Step3;
    pf::gui::GlyphLabel lbl_Step4;
    pf::gui::GlyphLabel lbl_Step5;
    pf::gui::GlyphLabel lbl_Step6;
    pf::gui::GlyphLabel lbl_Step7;
    pf::gui::GlyphLabel lbl_Step8;
    pf::gui::GlyphLabel lbl_Step9;

    // The nine lines in order, and the result object each one shows.
    pf::gui::GlyphLabel* Steps(int index);
    static const char* StepResult(int index);
};

extern TMivFrmDockFinal* MivFrmDockFinal;
