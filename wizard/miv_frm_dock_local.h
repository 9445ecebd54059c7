#pragma once
#include <string>

#include "wizard/miv_frm_dock_custom.h"

class TMivDataPingLAC;

// Step 2, "Schritt 2 : Hardwareverbindungstest": the network adapters that were found. It owns
// the adapter detection (TASK_LOCAL, run by the main window at start) and the access-concentrator
// ping (TASK_PINGLAC, run by "Weiter" on this page), marks each adapter with the ping's outcome
// and keeps per adapter the lines that explain it.
class TMivFrmDockLocal : public TMivFrmDockCustom {
public:
    TMivFrmDockLocal();

    bool IsComplete() override;
    bool CanEnter() override { return true; }
    void BeforeEnter() override {}
    void OnLeave() override {}
    void AfterEnter() override {}
    void RunTasks() override;
    bool NeedsRun() override;
    void ResetPage() override;
    void ShowEnding(const std::string& text) override;

    // Also run by the main window's start sequence.
    void RunAdapterTask();
    void RunPingTask();
    void MarkDslAdapter(const std::string& adapterName, const std::string& concentratorName);
    void MarkPingFailure(TMivDataPingLAC* ping);
    void lv_AdaptersSelectItem(int item, bool selected);

    pf::gui::Label lbl_AdapterListFound;
    pf::gui::ListView lv_Adapters;
    pf::gui::Label lbl_SheetAdapter_Status;
    pf::gui::Panel pnl_Status_PageAdapters;
    pf::gui::Memo memo_Status;
    pf::gui::Label lbl_SheetAdapter_Info;
    pf::gui::Panel pnl_Memo_PageAdapter;
    pf::gui::Memo memo_Comments;
};

extern TMivFrmDockLocal* MivFrmDockLocal;
