/*
 * Runs the connect test once and turns the engine's phase reports into lines of a status memo.
 * RunConnectTask hands the executor a receiver that posts each report to this page; Dispatch picks
 * the reports up when messages are processed and passes them to OnPhaseProgress or OnPhaseError,
 * which write to the memo. When the executor returns, the remaining messages are processed, the
 * memo is copied to the connection log, and only then is the verdict shown. The result goes to
 * MivTaskMachine as two finished tasks and an ErrorState.
 */
#include "wizard/miv_frm_dock_connectvek.h"

#include "platform/gui/application.h"
#include "platform/text/cp1252.h"
#include "wizard/miv_cla_bas_const.h"
#include "wizard/miv_cla_bas_executors.h"
#include "wizard/miv_cla_dat_caches.h"
#include "wizard/miv_cla_dat_connectIPT.h"
#include "wizard/miv_cla_dat_connectPPP.h"
#include "wizard/miv_cla_dat_connectionlog.h"
#include "wizard/miv_cla_dat_terp.h"
#include "wizard/miv_cla_dat_vekaro.h"
#include "wizard/miv_dmo_global.h"
#include "wizard/miv_dmo_resulttree.h"
#include "wizard/miv_dmo_taskmachine.h"

using namespace pf::cp1252_literals;
using pf::gui::Application;
using pf::gui::Font;
using pf::gui::Layout;
using pf::gui::LayoutAlign;

TMivFrmDockConnectVEK* MivFrmDockConnectVEK = nullptr;

namespace {

// The WAN adapter found no telephony line of the service's WAN miniport.
constexpr std::uint32_t kWanTapiDeviceNotFound = 0x84100805;

// Only the pointer is kept, so the text must be a string literal or otherwise outlive the table.
struct ProgressEntry {
    std::uint32_t code;
    const char* text;
};

}  // namespace

// The base class builds pnl_Main first, so it can serve as parent here. pnl_StatusLine and
// pnl_Status must likewise stay declared ahead of the controls inside them.
TMivFrmDockConnectVEK::TMivFrmDockConnectVEK()
    : TMivFrmDockCustom("Schritt 4 : Verbindung zum VEK Netzwerk"),
      lbl_Step1(pnl_Main, "1. Verbinden des Computers mit dem Netzwerk"),
      lbl_Step2(pnl_Main, "2. Verbindung mit dem WAN herstellen"),
      lbl_Step3(pnl_Main, "3. Verbindung mit dem VEK Netzwerk herstellen"),
      pnl_StatusLine(pnl_Main, Layout::Horizontal),
      lbl_StatusHint(pnl_StatusLine, "Status :", {0, LayoutAlign::Top}),
      lbl_Status(pnl_StatusLine, "", {1}),
      pnl_Status(pnl_Main, Layout::Vertical, {0, LayoutAlign::Left}),
      memo_Status(pnl_Status) {
    SetName("MivFrmDockConnectVEK");
    pnl_Main.SetSpacing(6);
    pnl_StatusLine.SetSpacing(8);
    lbl_Status.SetFont(Font{"Verdana", 11, true});
    lbl_Status.SetWordWrap(true);
    pnl_Status.SetFixedSize(523, 245);
    memo_Status.SetReadOnly(true);
    memo_Status.SetWordWrap(true);
    pnl_Main.AddStretch();

    lbl_Step1.SetName("lbl_Step1");
    lbl_Step2.SetName("lbl_Step2");
    lbl_Step3.SetName("lbl_Step3");
    lbl_StatusHint.SetName("lbl_StatusHint");
    lbl_Status.SetName("lbl_Status");
    pnl_Status.SetName("pnl_Status");
    memo_Status.SetName("memo_Status");
}

// This asks about the proxy lookup, while NeedsRun asks about the connect task. RunConnectTask
// marks both done together at its end, even after a failed test, so a failure does not keep the
// page incomplete.
bool TMivFrmDockConnectVEK::IsComplete() { return MivTaskMachine->IsDone(TASK_LOOKUPPROXY_VEKNET); }

bool TMivFrmDockConnectVEK::NeedsRun() { return !MivTaskMachine->IsDone(TASK_CONNECTVEK_VEKNET); }

// Task states are left alone, so clearing the memo does not by itself make the test run again.
void TMivFrmDockConnectVEK::ResetPage() { memo_Status.Clear(); }

// The running state's line, not the memo: the memo's lines go into the connection log.
void TMivFrmDockConnectVEK::ShowEnding(const std::string& text) {
    // This text lasts until RunConnectTask empties the label after the executor has returned.
    lbl_Status.SetText(text);
    lbl_Status.Redraw();
}

void TMivFrmDockConnectVEK::RunConnectTask() {
    if (MivTaskMachine->IsDone(TASK_CONNECTVEK_VEKNET)) return;
    MivTaskMachine->SetTaskState(TASK_CONNECTVEK_VEKNET, TMivTask::kRunning);
    // Failure is the starting value, so a missing executor or result node also ends as kFailed.
    // Just a test that passes changes it.
    std::uint32_t outcome = TMivTaskMachine::kFailed;
    lbl_Status.SetText("Verbindung zum VEK Netzwerk wird jetzt aufgebaut ! Bitte warten ...");
    // Lets the window show the waiting text before the long executor call begins.
    Application::ProcessMessages();

    if (const auto executor = MivExecutors().ConnectVEK) {
        auto* ppp = MivResultTree->Find<TMivDataConnectPPP>(TREE_CONNECTPPP_VEKNET);
        auto* ipt = MivResultTree->Find<TMivDataConnectIPT>(TREE_CONNECTIPT_VEKNET);
        auto* terp = MivResultTree->Find<TMivDataTerp>(TREE_FINDTERP_VEKNET);
        auto* caches = MivResultTree->Find<TMivDataCaches>(TREE_LOOKUPPROXY_VEKNET);
        auto* vekaro = MivResultTree->Find<TMivDataVekaro>(TREE_LOOKUPVEK_VEKNET);
        auto* log = MivResultTree->Find<TMivDataConnectionLog>(TREE_CONNECTION_LOG);
        // The log is not required here: without it the test still runs, and only the copying of
        // the memo is left out.
        if (ppp && ipt && terp && caches && vekaro) {
            memo_Status.Clear();
            Application::SetCursor(pf::gui::Cursor::Hourglass);
            // The destructor restores the cursor on leaving this block, also when the executor
            // throws.
            struct Restore {
                ~Restore() { Application::SetCursor(pf::gui::Cursor::Default); }
            } restore;
            // The receiver holds its own copy of the target and only posts, so the memo is changed
            // in Dispatch and not from inside the engine's callback.
            const pf::gui::MessageTarget target = Target();
            const TMivPhaseReceiver receiver = [target](std::uint32_t message, std::uintptr_t wParam,
                                                        std::intptr_t lParam) {
                return target.Post(message, wParam, lParam);
            };
            const bool passed = executor(receiver, ppp, ipt, terp, vekaro, caches);

            lbl_Status.SetText("");
            // Every phase report posted during the test is handled here at the latest.
            Application::ProcessMessages();
            memo_Status.Redraw();
            // The copy is made before the verdict lines are added, so the log holds the phase
            // reports alone. Its status says that the log has content, not that the test passed: a
            // failed test with reports also sets it.
            if (log && memo_Status.Count() > 0) {
                log->AddInfoLines(memo_Status.Lines());
                log->Status = TMivDataCustom::kSuccessful;
            }
            if (passed) {
                outcome = TMivTaskMachine::kSuccess;
                memo_Status.Clear();
                static constexpr const char* kPassed[] = {
                    "", "", "Der Verbindungstest wurde erfolgreich durchgeführt"_cp, "", "",
                    "Mit <Weiter> zur nächsten Seite"_cp};
                for (const char* line : kPassed) memo_Status.Add(line);
            } else {
                static constexpr const char* kFailed[] = {
                    "", "", "Während des Verbindungstest ist Fehler aufgetreten !"_cp,
                    "Weitere Informationen finden Sie im Protokoll !"};
                // Unlike after a success, the memo is not cleared first, so the error lines stay
                // visible above the verdict.
                for (const char* line : kFailed) memo_Status.Add(line);
            }
        }
    }
    MivTaskMachine->SetTaskState(TASK_CONNECTVEK_VEKNET, TMivTask::kDone);
    MivTaskMachine->SetTaskState(TASK_LOOKUPPROXY_VEKNET, TMivTask::kDone);
    MivTaskMachine->ErrorState = outcome;
}

void TMivFrmDockConnectVEK::Dispatch(const pf::gui::Message& message) {
    // The cast keeps the low 32 bits, so a code with its top bit set still compares equal after
    // sign extension: 0xFFFFFFFF84100805 becomes 0x84100805.
    const auto code = static_cast<std::uint32_t>(message.lParam);
    if (message.msg == WM_PHASE_PROGRESS)
        OnPhaseProgress(message.wParam, code);
    else if (message.msg == WM_PHASE_ERROR)
        OnPhaseError(message.wParam, code);
}

void TMivFrmDockConnectVEK::OnPhaseProgress(std::uintptr_t phase, std::uint32_t code) {
    const std::string text = ProgressText(code);
    // Codes without a text and phases outside 1 to 4 add no line. Phase 2 with 0x04100003 gives
    // "Phase 2 : IP Protocol wird aufgebaut".
    if (text.empty() || phase < 1 || phase > 4) return;
    memo_Status.Add("Phase " + std::to_string(phase) + " : " + text);
}

void TMivFrmDockConnectVEK::OnPhaseError(std::uintptr_t phase, std::uint32_t code) {
    // The hint about the missing component needs both this code and WanDriverFound being false.
    // With the driver present, the same code gets the general line with phase number and result
    // text.
    if (code == kWanTapiDeviceNotFound && MivGlobal && !MivGlobal->WanDriverFound)
        memo_Status.Add("Fehlende Netzwerkverbindungskomponente (WAN) - Bitte Protokol lesen");
    else
        memo_Status.Add("Fehler : " + std::to_string(phase) + "   " + (MivGlobal ? MivGlobal->ResultText(code) : ""));
    // What the system knows of it (pppd's last word, a missing piece) goes into the log as well.
    if (MivGlobal)
        for (const std::string& line : MivGlobal->ResultDetails(code)) memo_Status.Add("    " + line);
}

std::string TMivFrmDockConnectVEK::ProgressText(std::uint32_t code) {
    static constexpr ProgressEntry kTexts[] = {
        {0x04008001, "Verbindung zum VEK Netzwerk wird gestartet"},
        {0x04008002, "Verbindungsanfrage zum VEK Netzwerk wurde gestellt"},
        {0x04008003, "Addresse des VEK Netzwerks aufgelöst"_cp},
        {0x04008201, "Datenaustausch über IP hat begonnen"_cp},
        {0x04008501, "DNS Suche wird gestartet"},
        {0x04008502, "DNS Suchanfrage wurde gestellt"},
        {0x04008503, "DNS Suche war erfolgreich. Die IP wurde aufgelöst"_cp},
        {0x04100001, "Aufbau einer PPP Verbindung wird gestartet"},
        {0x04100002, "CHAP Zugangsverhandlungen haben begonnen"},
        {0x04100003, "IP Protocol wird aufgebaut"},
        {0x04100004, "IP Protocol ist verfügbar"_cp},
        {0x04100008, "CHAP Verhandlungen erfolgreich beendet"},
        {0x04100101, "Das IP Protokoll wird gestartet"},
        {0x04100102, "Verbindung über IP hergestellt"_cp},
        {0x04100103, "Verbindungsaufbau über IP wird gestartet"_cp},
        {0x04100301, "FLAP Zugangsverhandlungen begonnen"},
        {0x04100302, "FLAP Zugangsverhandlungen erfolgreich beendet"},
        {0x04200202, "Verbunden mit Breitband PoP"},
    };
    // The match is exact and the order of rows does not matter. An unknown code yields an empty
    // string, which OnPhaseProgress takes as nothing to show, so a new code needs a row here to
    // become visible.
    for (const ProgressEntry& entry : kTexts)
        if (entry.code == code) return entry.text;
    return {};
}
