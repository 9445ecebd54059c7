/*
 * Shows the outcome of the earlier ping without repeating it. Entering the page and running its
 * tasks both lead to ShowPingResult, which runs TASK_PINGLACRESULT; its body finds the object
 * under TREE_PINGLAC and copies two names and an address into the value labels. The ping must
 * therefore have filled that object before the page is entered. ResetPage empties the same three
 * labels.
 */
#include "wizard/miv_frm_dock_pinglac.h"

#include "platform/text/cp1252.h"
#include "wizard/miv_cla_bas_const.h"
#include "wizard/miv_cla_dat_pingLAC.h"
#include "wizard/miv_dmo_images.h"
#include "wizard/miv_dmo_resulttree.h"
#include "wizard/miv_dmo_taskmachine.h"

using namespace pf::cp1252_literals;
using pf::gui::Font;
using pf::gui::Layout;
using pf::gui::LayoutAlign;

TMivFrmDockPingLAC* MivFrmDockPingLAC = nullptr;

// Hint and value labels alternate, so that each pair shares a row of the two-column grid. Their
// declaration order in the class decides this, not the order in the list below.
TMivFrmDockPingLAC::TMivFrmDockPingLAC()
    : TMivFrmDockCustom("Schritt 3 : Ergebnis Hardwareverbindungstest"),
      pnl_Header(pnl_Main, Layout::Horizontal),
      img_Info(pnl_Header, TMivImages::InfoPicture()),
      lbl_Header(pnl_Header, "Hardwareverbindungstest war erfolgreich !", {1}),
      grpbox_PoP(pnl_Main, "Breitband - PoP Informationen", Layout::Grid, {}, 2),
      lbl_PoPNameHint(grpbox_PoP, "Name", {0, LayoutAlign::Top}),
      lbl_PoPName(grpbox_PoP, ""),
      lbl_PoPMACHint(grpbox_PoP, "Addresse", {0, LayoutAlign::Top}),
      lbl_PoPMAC(grpbox_PoP, ""),
      lbl_AdapterNameHint(grpbox_PoP, "Adapter", {0, LayoutAlign::Top}),
      lbl_AdapterName(grpbox_PoP, "", {0, LayoutAlign::Top}),
      lbl_NextStep(pnl_Main,
                   "Im nächsten Schritt wird ein Verbindungsaufbau zum VEK Netzwerk durchgeführt.\n"
                   "\n"
                   "Dieser Test kann einige Sekunden dauern.\n"
                   "\n"
                   "Drücken Sie auf <Weiter> um den Test jetzt zu starten"_cp) {
    SetName("MivFrmDockPingLAC");
    pnl_Header.SetSpacing(12);
    lbl_Header.SetFont(Font{"Verdana", 16, true});
    lbl_Header.SetWordWrap(true);
    for (pf::gui::Label* value : {&lbl_PoPName, &lbl_PoPMAC, &lbl_AdapterName}) {
        value->SetFont(Font{"Verdana", 11, false});
        value->SetTextColor(pf::gui::colors::Navy);
        value->SetWordWrap(true);
    }
    // The adapter's name gets a fixed area and starts at its top, so a long name can wrap without
    // pushing the text beneath it down.
    lbl_AdapterName.SetFixedSize(373, 43);
    lbl_AdapterName.SetAlignment(pf::gui::TextAlign::TopLeft);
    lbl_NextStep.SetWordWrap(true);
    pnl_Main.AddSpacing(8);
    pnl_Main.AddStretch();
    ResetPage();

    img_Info.SetName("img_Info");
    lbl_Header.SetName("lbl_Header");
    grpbox_PoP.SetName("grpbox_PoP");
    lbl_PoPNameHint.SetName("lbl_PoPNameHint");
    lbl_PoPName.SetName("lbl_PoPName");
    lbl_PoPMACHint.SetName("lbl_PoPMACHint");
    lbl_PoPMAC.SetName("lbl_PoPMAC");
    lbl_AdapterNameHint.SetName("lbl_AdapterNameHint");
    lbl_AdapterName.SetName("lbl_AdapterName");
    lbl_NextStep.SetName("lbl_NextStep");
}

bool TMivFrmDockPingLAC::IsComplete() { return MivTaskMachine->IsDone(TASK_PINGLACRESULT); }

void TMivFrmDockPingLAC::ResetPage() {
    lbl_PoPName.SetText("");
    lbl_PoPMAC.SetText("");
    lbl_AdapterName.SetText("");
}

void TMivFrmDockPingLAC::ShowPingResult() {
    MivTaskMachine->RunTask(TASK_PINGLACRESULT, [this] {
        TMivDataPingLAC* result = MivResultTree->Find<TMivDataPingLAC>(TREE_PINGLAC);
        // Without a result object there is nothing to show, and the task fails with the labels
        // untouched.
        if (!result) return TMivTaskMachine::kFailed;
        // Names are copied only from a successful ping. With another status the labels keep their
        // text, which is empty after ResetPage.
        if (result->Status == TMivDataCustom::kSuccessful) {
            lbl_PoPName.SetText(result->ConcentratorName);
            lbl_PoPMAC.SetText(result->ConcentratorAddress);
            lbl_AdapterName.SetText(result->AdapterName);
        }
        // Reached with an unsuccessful ping too: the outcome tells that the result was read, not
        // that the ping worked.
        return TMivTaskMachine::kSuccess;
    });
}
