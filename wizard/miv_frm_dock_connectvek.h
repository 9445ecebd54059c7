#pragma once
#include <cstdint>
#include <string>

#include "wizard/miv_frm_dock_custom.h"

// Step 4, "Schritt 4 : Verbindung zum VEK Netzwerk": runs the connect test as soon as it becomes
// the active page and shows every phase report of the engine as a line of its status memo; when
// the test is over, the memo goes into the connection log for the report.
class TMivFrmDockConnectVEK : public TMivFrmDockCustom {
public:
    TMivFrmDockConnectVEK();

    bool IsComplete() override;
    bool CanEnter() override { return true; }
    void BeforeEnter() override {}
    void OnLeave() override {}
    void AfterEnter() override { RunTasks(); }
    void RunTasks() override { RunConnectTask(); }
    bool NeedsRun() override;
    void ResetPage() override;
    void ShowEnding(const std::string& text) override;

    void RunConnectTask();
    void OnPhaseProgress(std::uintptr_t phase, std::uint32_t code);
    void OnPhaseError(std::uintptr_t phase, std::uint32_t code);
    // The German text of an engine progress code; empty for a code without one.
    static std::string ProgressText(std::uint32_t code);

    pf::gui::Label lbl_Step1;
    pf::gui::Label lbl_Step2;
    pf::gui::Label lbl_Step3;
    pf::gui::Panel pnl_StatusLine;
    pf::gui::Label lbl_StatusHint;
    pf::gui::Label lbl_Status;
    pf::gui::Panel pnl_Status;
    pf::gui::Memo memo_Status;

protected:
    void Dispatch(const pf::gui::Message& message) override;
};

extern TMivFrmDockConnectVEK* MivFrmDockConnectVEK;
