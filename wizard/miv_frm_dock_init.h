#pragma once

#include "wizard/miv_frm_dock_custom.h"

// Step 1, "Schritt 1 : Initialisierung": the program's banner and an information memo. It owns
// the two tasks that the main window runs at start: the local PC check (TASK_BOOT) and the
// environment check that loads and binds the engine (TASK_APPINIT).
class TMivFrmDockInit : public TMivFrmDockCustom {
public:
    TMivFrmDockInit();

    bool IsComplete() override;
    bool CanEnter() override { return true; }
    void BeforeEnter() override {}
    void OnLeave() override {}
    void AfterEnter() override {}
    void RunTasks() override;
    bool NeedsRun() override { return false; }
    void ResetPage() override;
    void ShowEnding(const std::string& text) override;

    // Run by the main window's start sequence without the done test.
    void RunBootTask();
    void RunAppInitTask();

    pf::gui::Panel pnl_Sheet;
    pf::gui::Image img_SheetStart;
    pf::gui::Panel pnl_SheetStart_Banner;
    pf::gui::Panel pnl_Banner_Top;
    pf::gui::Label lbl_SheetStart_Company;
    pf::gui::Image Image1;
    pf::gui::Label lbl_SheetStart_ProgName;
    pf::gui::Label lbl_SheetStart_Version;
    pf::gui::Label lbl_SheetStart_Info;
    pf::gui::Panel pnl_Memo_Page_Start;
    pf::gui::Memo memo_Info;
};

extern TMivFrmDockInit* MivFrmDockInit;
