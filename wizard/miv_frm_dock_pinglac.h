#pragma once

#include "wizard/miv_frm_dock_custom.h"

// Step 3, "Schritt 3 : Ergebnis Hardwareverbindungstest": what the ping found (the broadband
// point of presence's name and hardware address and the adapter that heard it), and that the
// next step starts the connection test. Its task TASK_PINGLACRESULT fills the page.
class TMivFrmDockPingLAC : public TMivFrmDockCustom {
public:
    TMivFrmDockPingLAC();

    bool IsComplete() override;
    bool CanEnter() override { return true; }
    void BeforeEnter() override { ShowPingResult(); }
    void OnLeave() override {}
    void AfterEnter() override {}
    void RunTasks() override { ShowPingResult(); }
    bool NeedsRun() override { return false; }
    void ResetPage() override;

    void ShowPingResult();

    pf::gui::Panel pnl_Header;
    pf::gui::Image img_Info;
    pf::gui::Label lbl_Header;
    pf::gui::GroupBox grpbox_PoP;
    pf::gui::Label lbl_PoPNameHint;
    pf::gui::Label lbl_PoPName;
    pf::gui::Label lbl_PoPMACHint;
    pf::gui::Label lbl_PoPMAC;
    pf::gui::Label lbl_AdapterNameHint;
    pf::gui::Label lbl_AdapterName;
    pf::gui::Label lbl_NextStep;
};

extern TMivFrmDockPingLAC* MivFrmDockPingLAC;
