/*
 * Runs the two start tasks and reports their course in the memo. Each task body is a lambda handed
 * to MivTaskMachine->RunTask: it takes an executor from MivExecutors(), looks up its result object
 * in MivResultTree, lets the executor work on that object and returns an outcome code. RunTasks
 * keeps the order, boot check before application init, and the machine's ErrorState decides
 * whether the second one starts. The page counts as complete when the machine reports both as
 * done.
 */
#include "wizard/miv_frm_dock_init.h"

#include "platform/text/cp1252.h"
#include "wizard/miv_cla_bas_const.h"
#include "wizard/miv_cla_bas_executors.h"
#include "wizard/miv_cla_dat_appinit.h"
#include "wizard/miv_cla_dat_boot.h"
#include "wizard/miv_dmo_images.h"
#include "wizard/miv_dmo_resulttree.h"
#include "wizard/miv_dmo_taskmachine.h"

using namespace pf::cp1252_literals;
using pf::gui::Font;
using pf::gui::Layout;
using pf::gui::LayoutAlign;

TMivFrmDockInit* MivFrmDockInit = nullptr;

// Each child receives its parent panel by reference, so the class must declare a panel before
// whatever sits in it: members are constructed in declaration order, whatever the order of this
// list.
TMivFrmDockInit::TMivFrmDockInit()
    : TMivFrmDockCustom("Schritt 1 : Initialisierung"),
      pnl_Sheet(pnl_Main, Layout::Horizontal),
      img_SheetStart(pnl_Sheet, TMivImages::SheetStart(), {0, LayoutAlign::Top}),
      pnl_SheetStart_Banner(pnl_Sheet, Layout::Vertical, {0, LayoutAlign::Top}, true),
      pnl_Banner_Top(pnl_SheetStart_Banner, Layout::Horizontal),
      lbl_SheetStart_Company(pnl_Banner_Top, "V E K", {1}),
      Image1(pnl_Banner_Top, TMivImages::BannerLogo(), {0, LayoutAlign::Top}),
      lbl_SheetStart_ProgName(pnl_SheetStart_Banner, "DSL Verbindungstest"),
      lbl_SheetStart_Version(pnl_SheetStart_Banner, "Version 2.0"),
      lbl_SheetStart_Info(pnl_Main, "Informationen"),
      pnl_Memo_Page_Start(pnl_Main, Layout::Vertical, {0, LayoutAlign::Left}),
      memo_Info(pnl_Memo_Page_Start) {
    SetName("MivFrmDockInit");
    pnl_Sheet.AddStretch();
    pnl_SheetStart_Banner.SetFixedSize(355, 241);
    pnl_SheetStart_Banner.SetMargins(6, 6, 6, 6);
    pnl_Banner_Top.SetName("pnl_Banner_Top");
    // "V E K" at the top of the banner, in its middle, and "Image1" at its top right: the row
    // keeps as much room on the left as the picture takes on the right.
    pnl_Banner_Top.SetMargins(TMivImages::BannerLogo().Width(), 0, 0, 0);
    for (pf::gui::Label* label : {&lbl_SheetStart_Company, &lbl_SheetStart_ProgName, &lbl_SheetStart_Version})
        label->SetAlignment(pf::gui::TextAlign::Center);
    lbl_SheetStart_Company.SetFont(Font{"Tahoma", 32, true});
    lbl_SheetStart_Company.SetRaised3D(true);
    lbl_SheetStart_ProgName.SetFont(Font{"Tahoma", 13, true});
    lbl_SheetStart_Version.SetFont(Font{"Tahoma", 13, true});
    pnl_SheetStart_Banner.AddStretch();
    pnl_Memo_Page_Start.SetFixedSize(541, 88);
    // The panel takes no input and the memo in it is read-only, so the text there comes from the
    // tasks and ShowEnding alone.
    pnl_Memo_Page_Start.SetInputEnabled(false);
    memo_Info.SetReadOnly(true);
    memo_Info.SetWordWrap(true);
    pnl_Main.AddStretch();

    img_SheetStart.SetName("img_SheetStart");
    pnl_SheetStart_Banner.SetName("pnl_SheetStart_Banner");
    Image1.SetName("Image1");
    lbl_SheetStart_Company.SetName("lbl_SheetStart_Company");
    lbl_SheetStart_ProgName.SetName("lbl_SheetStart_ProgName");
    lbl_SheetStart_Version.SetName("lbl_SheetStart_Version");
    lbl_SheetStart_Info.SetName("lbl_SheetStart_Info");
    pnl_Memo_Page_Start.SetName("pnl_Memo_Page_Start");
    memo_Info.SetName("memo_Info");
}

bool TMivFrmDockInit::IsComplete() {
    return MivTaskMachine->IsDone(TASK_BOOT) && MivTaskMachine->IsDone(TASK_APPINIT);
}

void TMivFrmDockInit::RunTasks() {
    // The done tests let a repeated run skip what has already been finished and do only the rest.
    if (!MivTaskMachine->IsDone(TASK_BOOT)) RunBootTask();
    // Read after the boot task, so a refused or failed PC check keeps the application init from
    // starting. An error state that was already set before this call has the same effect.
    if (MivTaskMachine->ErrorState != TMivTaskMachine::kSuccess) return;
    if (!MivTaskMachine->IsDone(TASK_APPINIT)) RunAppInitTask();
}

void TMivFrmDockInit::ResetPage() { memo_Info.Clear(); }

void TMivFrmDockInit::ShowEnding(const std::string& text) {
    memo_Info.Add(text);
    // Redrawn explicitly, so that the line does not depend on a later paint event to become
    // visible.
    memo_Info.Redraw();
}

void TMivFrmDockInit::RunBootTask() {
    MivTaskMachine->RunTask(
        TASK_BOOT,
        [this] {
            // Failure is the starting value: a missing executor, a missing result object, an
            // executor that returns false and a status that is neither successful nor failed all
            // end as kFailed.
            std::uint32_t outcome = TMivTaskMachine::kFailed;
            const auto executor = MivExecutors().Boot;
            if (!executor) return outcome;
            TMivDataBoot* result = MivResultTree->Find<TMivDataBoot>(TREE_BOOT);
            // Two questions are kept apart. The executor's return value tells whether the check
            // could be carried out, and Status tells what it found: true together with a failed
            // status gives kPcRefused, while false gives kFailed and adds no reasons to the memo.
            if (result && executor(result)) {
                if (result->Status == TMivDataCustom::kSuccessful) {
                    outcome = TMivTaskMachine::kSuccess;
                } else if (result->Status == TMivDataCustom::kFailed) {
                    // The reasons the check recorded, each a German sentence.
                    for (const auto& info : result->Infos) memo_Info.Add(info->Title);
                    outcome = TMivTaskMachine::kPcRefused;
                }
            }
            return outcome;
        },
        false);
}

void TMivFrmDockInit::RunAppInitTask() {
    MivTaskMachine->RunTask(
        TASK_APPINIT,
        [this] {
            std::uint32_t outcome = TMivTaskMachine::kFailed;
            const auto executor = MivExecutors().AppInit;
            if (!executor) return outcome;
            TMivDataAppInit* result = MivResultTree->Find<TMivDataAppInit>(TREE_APPINIT);
            if (!result) return outcome;
            // Unlike in the boot task, the executor's return value alone decides here; the
            // result's Status is not consulted.
            if (executor(result)) {
                outcome = TMivTaskMachine::kSuccess;
                memo_Info.Add("Programm ist startbereit");
            } else {
                memo_Info.Add("Es ist ein Fehler bei der Programminitialisierung aufgetreten");
                memo_Info.Add("Eine detaillierte Beschreibung finden Sie im Protokoll");
                memo_Info.Add("Das Programm kann nicht weitergeführt werden !"_cp);
            }
            return outcome;
        },
        false);
}
