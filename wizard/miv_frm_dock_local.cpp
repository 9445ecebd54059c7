/*
 * Detects the network adapters, lists them, then pings for an access concentrator and writes the
 * verdict back to each listed adapter. RunAdapterTask fills lv_Adapters with rows whose data
 * pointer leads to a TMivAdapter of the detection result. RunPingTask later walks the same rows
 * through MarkDslAdapter or MarkPingFailure, which replace pictures, status codes and notes, and
 * selecting a row shows its notes in memo_Comments. Detection therefore has to come before the
 * ping, and the adapters must live as long as the rows that point to them.
 */
#include "wizard/miv_frm_dock_local.h"

#include <iterator>

#include "platform/gui/application.h"
#include "platform/text/cp1252.h"
#include "wizard/miv_cla_bas_adapter.h"
#include "wizard/miv_cla_bas_const.h"
#include "wizard/miv_cla_bas_executors.h"
#include "wizard/miv_cla_dat_adapter.h"
#include "wizard/miv_cla_dat_pingLAC.h"
#include "wizard/miv_dmo_global.h"
#include "wizard/miv_dmo_images.h"
#include "wizard/miv_dmo_resulttree.h"
#include "wizard/miv_dmo_taskmachine.h"
#include "wizard/miv_frm_appstart.h"

using namespace pf::cp1252_literals;
using pf::gui::Layout;
using pf::gui::LayoutAlign;

TMivFrmDockLocal* MivFrmDockLocal = nullptr;

namespace {

// The hourglass while a check runs; the usual cursor again however the check ends.
class Hourglass {
public:
    Hourglass() { pf::gui::Application::SetCursor(pf::gui::Cursor::Hourglass); }
    ~Hourglass() { pf::gui::Application::SetCursor(pf::gui::Cursor::Default); }
    // Not copyable, because the destructor of a copy would bring the usual cursor back while the
    // check is still running.
    Hourglass(const Hourglass&) = delete;
    Hourglass& operator=(const Hourglass&) = delete;
};

// With either of these two codes MarkPingFailure goes on to choose between a router and a
// time-out; other codes lead to the general device error.
constexpr std::uint32_t kNoConcentratorAnswered = 0x84200207;
constexpr std::uint32_t kDiscoverySendFailed = 0x84200218;

// One cause of a failed ping: what the adapter's note list shows, what the ping result records.
// The lists end at the first empty slot.
struct FailureCase {
    // Slots that an initializer leaves out are null, so a case with one note simply names one.
    const char* notes[3];
    const char* details[3];  // after the line that names the adapter
    // Key under which the case is added to the ping result's infos.
    const char* errorName;
    // Becomes the adapter's StatusCode when this case is chosen.
    std::int32_t status;
};

// Null slots are skipped, so a case with two notes adds two lines. The reference to an array of
// three keeps the size in the type, which the range loop needs.
void AddLines(TMivStrings& lines, const char* const (&texts)[3]) {
    for (const char* text : texts)
        if (text) lines.push_back(text);
}

}  // namespace

TMivFrmDockLocal::TMivFrmDockLocal()
    : TMivFrmDockCustom("Schritt 2 : Hardwareverbindungstest"),
      lbl_AdapterListFound(pnl_Main, "Die folgenden Netzwerkadapter wurden auf Ihrem Rechner gefunden"),
      lv_Adapters(pnl_Main, {1, LayoutAlign::Left}),
      lbl_SheetAdapter_Status(pnl_Main, "Status"),
      pnl_Status_PageAdapters(pnl_Main, Layout::Vertical, {0, LayoutAlign::Left}),
      memo_Status(pnl_Status_PageAdapters),
      lbl_SheetAdapter_Info(pnl_Main, "Informationen"),
      pnl_Memo_PageAdapter(pnl_Main, Layout::Vertical, {0, LayoutAlign::Left}),
      memo_Comments(pnl_Memo_PageAdapter) {
    SetName("MivFrmDockLocal");
    // The list uses the shared pictures of MivImages, so that object must exist before this page
    // is constructed.
    lv_Adapters.SetImages(&MivImages->img_Lists);
    lv_Adapters.SetFixedWidth(523);
    lv_Adapters.SetMinimumSize(523, 60);
    // The handler captures this page; the list is a member of it, so the two go together.
    lv_Adapters.OnSelectItem([this](int item, bool selected) { lv_AdaptersSelectItem(item, selected); });
    pnl_Status_PageAdapters.SetFixedSize(523, 67);
    // Both memo panels refuse input while the list accepts it, since selecting a row is what
    // changes the comments.
    pnl_Status_PageAdapters.SetInputEnabled(false);
    pnl_Memo_PageAdapter.SetFixedSize(523, 97);
    pnl_Memo_PageAdapter.SetInputEnabled(false);
    for (pf::gui::Memo* memo : {&memo_Status, &memo_Comments}) {
        memo->SetReadOnly(true);
        memo->SetWordWrap(true);
    }

    lbl_AdapterListFound.SetName("lbl_AdapterListFound");
    lv_Adapters.SetName("lv_Adapters");
    lbl_SheetAdapter_Status.SetName("lbl_SheetAdapter_Status");
    pnl_Status_PageAdapters.SetName("pnl_Status_PageAdapters");
    memo_Status.SetName("memo_Status");
    lbl_SheetAdapter_Info.SetName("lbl_SheetAdapter_Info");
    pnl_Memo_PageAdapter.SetName("pnl_Memo_PageAdapter");
    memo_Comments.SetName("memo_Comments");
}

bool TMivFrmDockLocal::IsComplete() {
    return MivTaskMachine->IsDone(TASK_LOCAL) && MivTaskMachine->IsDone(TASK_PINGLAC);
}

void TMivFrmDockLocal::RunTasks() {
    // Normally a no-op when the detection has already run at start. If it is still open it is made
    // up here, because the ping marks the rows that it creates.
    if (!MivTaskMachine->IsDone(TASK_LOCAL)) RunAdapterTask();
    // A program that is ending starts no ping.
    if (MivTaskMachine->ErrorState != TMivTaskMachine::kSuccess || (MivFrmAppStart && MivFrmAppStart->Ending())) return;
    if (!MivTaskMachine->IsDone(TASK_PINGLAC)) RunPingTask();
}

// Asks about the ping alone; should the detection still be open, RunTasks takes care of that
// first.
bool TMivFrmDockLocal::NeedsRun() { return !MivTaskMachine->IsDone(TASK_PINGLAC); }

void TMivFrmDockLocal::ShowEnding(const std::string& text) {
    memo_Status.Add(text);
    memo_Status.Redraw();
}

void TMivFrmDockLocal::ResetPage() {
    lv_Adapters.Clear();
    memo_Status.Clear();
    memo_Comments.Clear();
}

void TMivFrmDockLocal::RunAdapterTask() {
    MivTaskMachine->RunTask(TASK_LOCAL, [this] {
        std::uint32_t outcome = TMivTaskMachine::kFailed;
        const auto executor = MivExecutors().Adapter;
        if (!executor) return outcome;
        TMivDataAdapter* result = MivResultTree->Find<TMivDataAdapter>(TREE_ADAPTERS);
        if (!result) return outcome;
        // On failure the method leaves before the clearing below, so earlier rows and status lines
        // stay and only this comment is added.
        if (!executor(result)) {
            memo_Comments.Add("Adaptererkennung konnte nicht gestartet werden");
            return outcome;
        }
        outcome = TMivTaskMachine::kSuccess;
        lv_Adapters.Clear();
        memo_Status.Clear();
        memo_Comments.Clear();

        // The two kinds are counted and reported separately. With no active and two deactivated
        // adapters the status says that no active one was found, then that two deactivated ones
        // were, and the invitation to press <Weiter> is left out.
        const std::size_t active = result->ActiveAdapters->Count();
        if (active == 1) {
            memo_Status.Add("Es wurd ein aktiver Adapter gefunden");
        } else if (active > 1) {
            memo_Status.Add("Es wurden " + std::to_string(active) + " aktive Adapter gefunden");
        } else {
            memo_Status.Add("Es wurde keine aktiven Adapter gefunden");
            memo_Comments.Add("Weitere Informationen finden Sie im Protokoll");
        }
        if (active > 0) {
            memo_Status.Add("");
            memo_Status.Add("Klicken Sie auf <Weiter> um den Adaptertest zu starten");
            for (std::size_t i = 0; i < active; ++i) {
                TMivAdapter* adapter = result->ActiveAdapters->Items(i);
                // The third argument ties the row to its adapter. The marking methods and the
                // selection handler read it back through Data, so it has to be a TMivAdapter
                // pointer.
                lv_Adapters.AddItem(adapter->Name, TMivImages::kAdapterActive, adapter);
            }
        }
        const std::size_t deactivated = result->DeactivatedAdapters->Count();
        if (deactivated == 1)
            memo_Status.Add("Es wurde ein deaktivierter Adapter gefunden");
        else if (deactivated > 1)
            memo_Status.Add("Es wurden " + std::to_string(deactivated) + " deaktivierte Adapter gefunden");
        // Deactivated adapters are appended after the active ones: with two active and one
        // deactivated, the deactivated one is row 2.
        for (std::size_t i = 0; i < deactivated; ++i) {
            TMivAdapter* adapter = result->DeactivatedAdapters->Items(i);
            lv_Adapters.AddItem(adapter->Name, TMivImages::kAdapterDeactivated, adapter);
        }
        memo_Comments.Add("Aktive Adapter sind gelb - inaktive rot markiert");
        // Finding no active adapter is still a success, since the outcome only tells that the
        // detection ran.
        return outcome;
    });
}

void TMivFrmDockLocal::RunPingTask() {
    MivTaskMachine->RunTask(TASK_PINGLAC, [this] {
        std::uint32_t outcome = TMivTaskMachine::kFailed;
        const auto executor = MivExecutors().PingLAC;
        if (!executor) return outcome;
        TMivDataPingLAC* result = MivResultTree->Find<TMivDataPingLAC>(TREE_PINGLAC);
        if (!result) return outcome;
        memo_Status.Clear();
        memo_Status.Add("Hardware Verbindungstest wird gestartet ! Bitte warten ...");
        // Drawn now: the engine lets the window's events run only once it waits.
        memo_Status.Redraw();
        // Created after the early returns and alive until the lambda returns, so it also covers
        // the marking of the rows.
        Hourglass hourglass;
        // The concentrator and adapter names are used only in the successful branch; the other one
        // hands the whole result over so that its codes can be interpreted.
        if (executor(result)) {
            outcome = TMivTaskMachine::kSuccess;
            memo_Status.Clear();
            memo_Status.Add("Verbindung zum Breitband PoP " + result->ConcentratorName + " war erfolgreich");
            memo_Status.Add(result->AdapterName + " kann für DSL Verbindung benutzt werden"_cp);
            MarkDslAdapter(result->AdapterName, result->ConcentratorName);
        } else {
            memo_Status.Clear();
            memo_Status.Add("Es wurde kein DSL fähiger Adapter gefunden !"_cp);
            MarkPingFailure(result);
        }
        return outcome;
    });
}

// Rows are matched by caption, which RunAdapterTask took from the adapter's name. With rows A, B
// and C and the name B, row 1 gets the DSL picture, and rows 0 and 2 are marked as not examined,
// deactivated adapters included.
void TMivFrmDockLocal::MarkDslAdapter(const std::string& adapterName, const std::string& concentratorName) {
    for (int i = 0; i < lv_Adapters.Count(); ++i) {
        auto* adapter = static_cast<TMivAdapter*>(lv_Adapters.Data(i));
        const bool dsl = lv_Adapters.Caption(i) == adapterName;
        lv_Adapters.SetImageIndex(i, dsl ? TMivImages::kAdapterDsl : TMivImages::kAdapterNotExamined);
        if (adapter) {
            // Set for each listed adapter, even those the ping did not examine; StatusCode is what
            // tells them apart.
            adapter->Tested = true;
            adapter->StatusCode = dsl ? TMivDataAdapter::kDslAdapter : TMivDataAdapter::kNotExamined;
            // Emptied first, so that a further run replaces the earlier explanation instead of
            // adding to it.
            adapter->Notes.clear();
            adapter->ExtraNotes.clear();
            adapter->Notes.push_back(dsl ? "Verbindung mit Breitband PoP " + concentratorName +
                                               " wurde hergestellt. Der Adapter ist DSL tauglich"
                                         : std::string("Der Adapter wurde nicht untersucht, da bereits ein DSL Adapter "
                                                       "gefunden wurde"));
        }
        lv_Adapters.RedrawItem(i);
    }
}

// Explains one failed ping separately for each adapter, because the cable state belongs to the
// adapter while the call result and the code belong to the ping. The first matching case wins, in
// the order internal error, no cable, other error, router, time-out. The case then supplies the
// notes, the status code and an info entry in the ping result.
void TMivFrmDockLocal::MarkPingFailure(TMivDataPingLAC* ping) {
    static const FailureCase kInternal = {
        {"  - Ein interner Fehler führte zu einem Abbruch des Tests"_cp},
        {"Führen Sie den Test erneut aus. Falls das Problem weiterhin besteht, starten Sie Ihren Rechner neu"_cp},
        ERR_OXA_GENERALERROR, TMivDataAdapter::kAborted};
    static const FailureCase kNoCable = {
        {"  - Vermutlich ist kein Kabel angeschlossen", "  - Oder das Modem ist ausgeschaltet",
         "  - Oder das Modem sollte aus- und wieder eingeschaltet werden"},
        {"Überprüfen Sie die Verkabelung zwischen Ihrem PC und der Peripherie"_cp},
        ERR_HARDWARE_MEDIANOTCONNECTED, TMivDataAdapter::kNoCableOrOther};
    static const FailureCase kOtherError = {
        {"  - Bei dem Gerät handelt es sich nicht um ein DSL fähiges Gerät"_cp,
         "  - Überprüfen Sie das Testprotokoll auf weitere Hinweise"_cp},
        {nullptr},  // the result text of the ping's code
        ERR_OXA_SOMEERROR, TMivDataAdapter::kNoCableOrOther};
    static const FailureCase kRouter = {
        {"  - Der Adapter ist mit einen Router verbunden", "  - oder mit einem anderen Netzwerk"},
        {"Der Test kann nicht durchgeführt werden, wenn das Kabel mit "_cp,
         "einem Router im Routermode oder einem anderen Netzwerk", "verbunden ist "},
        ERR_HARDWARE_NETWORKCONNECTED, TMivDataAdapter::kTimedOutOrRouter};
    static const FailureCase kTimeOut = {
        {"  - Zeitüberschreitung : Bei dem Gerät handelt es sich nicht um ein DSL fähiges Gerät"_cp},
        {"Eine Zeitüberschreitung in dieser Testphase weist daraufhin, dass mit dem entsprechenden Gerät keine DSL "
         "Verbindung möglich ist"_cp},
        ERR_PPPOE_DISCOVERYTIMEOUT, TMivDataAdapter::kTimedOutOrRouter};

    // Compared as unsigned because the two constants above have their top bit set and do not fit a
    // signed 32-bit value. Without a ping result the code is 0, which matches neither, so an
    // adapter not known to lack a cable gets kOtherError.
    const auto code = static_cast<std::uint32_t>(ping ? ping->ResultCode : 0);
    for (int i = 0; i < lv_Adapters.Count(); ++i) {
        lv_Adapters.SetImageIndex(i, TMivImages::kAdapterPingFailed);
        if (auto* adapter = static_cast<TMivAdapter*>(lv_Adapters.Data(i))) {
            adapter->Tested = true;
            // Provisional; the status of the chosen case replaces it below.
            adapter->StatusCode = TMivDataAdapter::kNotExamined;
            adapter->Notes.clear();
            adapter->ExtraNotes.clear();
            adapter->Notes.push_back("Es konnte keine Verbindung zum Breitband POP hergestellt werden");
            adapter->Notes.push_back("Mögliche Ursachen :"_cp);

            // Stands when no test below applies. For example, CallResult 0, a connected cable and
            // code 0x84200207 give kRouter if NetworkReachable is set and kTimeOut if it is not.
            // With the cable known to be unplugged the same code gives kNoCable, since that test
            // comes earlier.
            const FailureCase* failure = &kTimeOut;
            if (ping && ping->CallResult == 1)
                failure = &kInternal;
            // Only the packet driver knows a cable: of an adapter it does not see, nothing is said.
            else if (adapter->MediaKnown && !adapter->MediaConnected)
                failure = &kNoCable;
            else if (code != kNoConcentratorAnswered && code != kDiscoverySendFailed)
                failure = &kOtherError;
            else if (MivGlobal && MivGlobal->NetworkReachable)
                failure = &kRouter;

            AddLines(adapter->Notes, failure->notes);
            // The first line names the adapter, because the infos of all adapters end up in the
            // same ping result.
            TMivStrings details = {"Adapter : " + adapter->Name};
            // This case has no fixed details: its text is looked up from the code, and is an empty
            // line when MivGlobal is null.
            if (failure == &kOtherError)
                details.push_back(MivGlobal ? MivGlobal->ResultText(code) : std::string());
            else
                AddLines(details, failure->details);
            adapter->StatusCode = failure->status;
            // Runs once per adapter, so three listed adapters leave three infos. The details are
            // moved and must not be used afterwards.
            if (ping) ping->AddInfo(failure->errorName, std::move(details));
        }
        lv_Adapters.RedrawItem(i);
    }
}

void TMivFrmDockLocal::lv_AdaptersSelectItem(int item, bool selected) {
    // Cleared before the tests, so deselecting a row, or selecting one without an adapter, leaves
    // the memo empty.
    memo_Comments.Clear();
    auto* adapter = selected ? static_cast<TMivAdapter*>(lv_Adapters.Data(item)) : nullptr;
    if (!adapter) return;
    for (const std::string& line : adapter->Notes) memo_Comments.Add(line);
    for (const std::string& line : adapter->ExtraNotes) memo_Comments.Add(line);
}
