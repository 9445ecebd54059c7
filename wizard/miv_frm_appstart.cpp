#include "wizard/miv_frm_appstart.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "platform/dynlib/dynamic_library.h"
#include "platform/gui/application.h"
#include "platform/kernel/thread_id.h"
#include "platform/messages/message_queue.h"
#include "platform/ras/ras.h"
#include "platform/services/service_manager.h"
#include "platform/system/os_version.h"
#include "platform/text/cp1252.h"
#include "wizard/miv_cla_bas_const.h"
#include "wizard/miv_cla_bas_dateformat.h"
#include "wizard/miv_cla_bas_reportfile.h"
#include "wizard/miv_dmo_global.h"
#include "wizard/miv_dmo_images.h"
#include "wizard/miv_dmo_resulttree.h"
#include "wizard/miv_dmo_stringhandler.h"
#include "wizard/miv_dmo_taskmachine.h"
#include "wizard/miv_frm_dis_browser.h"
#include "wizard/miv_frm_dis_report.h"
#include "wizard/miv_frm_dock_connectvek.h"
#include "wizard/miv_frm_dock_final.h"
#include "wizard/miv_frm_dock_init.h"
#include "wizard/miv_frm_dock_local.h"
#include "wizard/miv_frm_dock_pinglac.h"

using namespace pf::cp1252_literals;
using pf::gui::Application;
using pf::gui::Layout;

TMivFrmAppStart* MivFrmAppStart = nullptr;

namespace {

// The packet driver's service, which the engine (or the wizard's adapter detection) created.
constexpr char kDriverService[] = "QEVPKTDE";
// How long the end waits for the driver's helper to finish stopping, and how often it looks.
constexpr int kStopWaitMs = 5000;
constexpr int kStopPollMs = 20;
// The name under which the running copy of the program is found.
constexpr char kInstanceName[] = "mivory";

// What the window says between "&Beenden" and its end while a test still runs.
constexpr char kEndingText[] = "Das Programm wird beendet, sobald der laufende Test abgeschlossen ist. Bitte warten ...";

// The line on the standard error when the session ends under the program, in UTF-8 as the
// terminal (or the session's log) shows it.
std::string SessionEndLine(pf::gui::SessionEnd end, bool testRunning) {
    using pf::gui::SessionEnd;
    const char* why = "";
    switch (end) {
        case SessionEnd::DisplayLost:
            why = "Die Verbindung zur Anzeige ist verloren gegangen (die Sitzung wurde beendet)";
            break;
        case SessionEnd::Terminated: why = "Das Programm soll sich beenden (SIGTERM)"; break;
        case SessionEnd::HungUp: why = "Die Sitzung wurde beendet (SIGHUP)"; break;
        case SessionEnd::Interrupted: why = "Das Programm wurde unterbrochen (SIGINT)"; break;
    }
    return std::string("mivory: ") + why +
           (testRunning ? ": der laufende Test wird abgebrochen und das Programm beendet.\n"
                        : ": das Programm wird beendet.\n");
}

constexpr int kButtonWidth = 82;
constexpr int kRepeatWidth = 109;
constexpr int kButtonHeight = 25;

std::string AsciiLower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

class Hourglass {
public:
    Hourglass() { Application::SetCursor(pf::gui::Cursor::Hourglass); }
    ~Hourglass() { Application::SetCursor(pf::gui::Cursor::Default); }
    Hourglass(const Hourglass&) = delete;
    Hourglass& operator=(const Hourglass&) = delete;
};

}  // namespace

class TMivFrmAppStart::TaskScope {
public:
    explicit TaskScope(TMivFrmAppStart& window) : m_window(window) { ++m_window.m_taskDepth; }
    ~TaskScope() {
        if (--m_window.m_taskDepth == 0) m_window.CloseIfAsked();
    }
    TaskScope(const TaskScope&) = delete;
    TaskScope& operator=(const TaskScope&) = delete;

private:
    TMivFrmAppStart& m_window;
};

TMivFrmAppStart::TMivFrmAppStart()
    : pf::gui::Form(Kind::Window),
      pnl_FormDisplay(*this, Layout::Vertical, {1}),
      FormDisplay(pnl_FormDisplay, {1}),
      pnl_Buttons(*this, Layout::Horizontal, {}, true),
      btn_OK(pnl_Buttons, "&Beenden"),
      btn_Protocol(pnl_Buttons, "Protokoll"),
      btn_Prev(pnl_Buttons, "Zurück"_cp),
      btn_Next(pnl_Buttons, "Weiter"),
      // At the right end of the bar: its cell takes the room that the other buttons leave.
      btn_Repeat(pnl_Buttons, "Wiederholen", {1, pf::gui::LayoutAlign::Right}) {
    // The form itself: Tahoma at 11 pixels, a fixed 606 x 489 client area in the middle of the
    // screen, no title-bar buttons (it closes through "&Beenden").
    SetFont(pf::gui::Font{"Tahoma", 11, false});
    SetClientSize(606, 489);
    SetFixedBorderWithoutButtons();
    CentreOnScreen();
    pnl_Buttons.SetFixedHeight(40);
    pnl_Buttons.SetMargins(8, 7, 8, 7);
    pnl_Buttons.SetSpacing(6);
    for (pf::gui::Button* button : {&btn_OK, &btn_Protocol, &btn_Prev, &btn_Next}) {
        button->SetMinimumSize(kButtonWidth, kButtonHeight);
        button->SetFixedHeight(kButtonHeight);
    }
    btn_Repeat.SetMinimumSize(kRepeatWidth, kButtonHeight);
    btn_Repeat.SetFixedHeight(kButtonHeight);
    btn_OK.SetGlyph(TMivImages::GlyphExit());
    btn_Protocol.SetGlyph(TMivImages::GlyphProtocol());
    const pf::gui::Picture prevOff = TMivImages::GlyphPrev(false), nextOff = TMivImages::GlyphNext(false);
    btn_Prev.SetGlyph(TMivImages::GlyphPrev(true), &prevOff);
    btn_Next.SetGlyph(TMivImages::GlyphNext(true), &nextOff);
    btn_Repeat.SetGlyph(TMivImages::GlyphRepeat());
    btn_OK.OnClick([this] { btn_OKClick(); });
    btn_Protocol.OnClick([this] { btn_ProtocolClick(); });
    btn_Prev.OnClick([this] { btn_PrevClick(); });
    btn_Next.OnClick([this] { btn_NextClick(); });
    btn_Repeat.OnClick([this] { btn_RepeatClick(); });
    SetName("MivFrmAppStart");
    pnl_FormDisplay.SetName("pnl_FormDisplay");
    FormDisplay.SetName("FormDisplay");
    pnl_Buttons.SetName("pnl_Buttons");
    btn_OK.SetName("btn_OK");
    btn_Protocol.SetName("btn_Protocol");
    btn_Prev.SetName("btn_Prev");
    btn_Next.SetName("btn_Next");
    btn_Repeat.SetName("btn_Repeat");

    // A copy that already runs is brought to the front, and this one ends before it runs any
    // check: two copies would share the packet driver and its service.
    if (!OneInstance.Acquire(kInstanceName, [this] {
            BringToFront();
            if (MivGlobal) MivGlobal->DebugOut("TMivFrmAppStart: brought to the front by another copy");
        })) {
        m_terminated = true;
        return;
    }
    MivFrmAppStart = this;
    Application::WatchSessionEnd([this](pf::gui::SessionEnd end) { EndSession(end); });

    try {
        SetDisplayFormats(TMivDisplayFormats{"dd.mm.yyyy", "hh:mm:ss", "hh:mm:ss"});

        m_global = std::make_unique<TMivGlobal>();
        MivGlobal = m_global.get();
        if (MivGlobal->IsRefusedWindowsVersion()) {
            pf::gui::MessageBox(pf::gui::DialogKind::Error,
                                "Die Betriebssysteme Windows 95 und Windows 98 Erste Ausgabe weden nicht unterstützt"_cp);
            // The program just ends: it started nothing, so it removes nothing either (the
            // packet driver's service belongs to whoever uses it).
            m_global.reset();
            MivGlobal = nullptr;
            m_destroyed = true;
            m_terminated = true;
            return;
        }
        SetCaption("VEK DSL-Test v2.0 (" + MivGlobal->WindowsInfo.ProductName + ")");
        ExtHelp = 0;
        RepeatRunning = false;
        EngineStarted = false;
        ReadCommandLine();

        m_images = std::make_unique<TMivImages>();
        MivImages = m_images.get();
        MivStringHandler = &TMivStringHandler::Shared();
        m_resultTree = std::make_unique<TMivResultTree>([] { return MivGlobal && MivGlobal->NetworkReachable; });
        MivResultTree = m_resultTree.get();
        m_taskMachine = std::make_unique<TMivTaskMachine>();
        MivTaskMachine = m_taskMachine.get();

        if (MivGlobal->HasWebBrowser()) {
            m_browser = std::make_unique<TMivFrmDisBrowser>();
            MivFrmDisBrowser = m_browser.get();
        }
        m_report = std::make_unique<TMivFrmDisReport>();
        MivFrmDisReport = m_report.get();

        m_init = std::make_unique<TMivFrmDockInit>();
        MivFrmDockInit = m_init.get();
        m_local = std::make_unique<TMivFrmDockLocal>();
        MivFrmDockLocal = m_local.get();
        m_pingLAC = std::make_unique<TMivFrmDockPingLAC>();
        MivFrmDockPingLAC = m_pingLAC.get();
        m_connectVEK = std::make_unique<TMivFrmDockConnectVEK>();
        MivFrmDockConnectVEK = m_connectVEK.get();
        m_final = std::make_unique<TMivFrmDockFinal>();
        MivFrmDockFinal = m_final.get();
        FormDisplay.Add(*m_init, true);
        FormDisplay.Add(*m_local, false);
        FormDisplay.Add(*m_pingLAC, false);
        FormDisplay.Add(*m_connectVEK, false);
        FormDisplay.Add(*m_final, false);

        // The network probe of the boot check draws random address fields.
        std::srand(static_cast<unsigned>(std::time(nullptr)));

        // While the engine waits on this thread it pumps its messages; the hook lets the
        // window's events run then, so that the window is drawn and shows progress live.
        pf::SetPumpHook(pf::CurrentThreadId(), [this] {
            ++m_pumpDepth;
            Application::ProcessMessages();
            --m_pumpDepth;
        });

        // The window opens now, on step 1, and the start checks run while it shows, as every
        // long check does: the buttons locked, the hourglass; "&Beenden" meanwhile ends the
        // program once the running check has returned.
        TaskScope scope(*this);
        Hourglass hourglass;
        UpdateButtons(true);
        // Not "&Beenden" either, or an Enter during the checks would end the program.
        FocusNoControl();
        Application::ShowMainForm(*this);
        if (!Ending()) RunStartTasks();
        UpdateButtons(false);
        // What the first show does once no check runs (FormShow): after a failed start task the
        // user lands on "Protokoll", else on "Weiter".
        FocusWayOn();
    } catch (...) {
        FormDestroy();
        throw;
    }
}

TMivFrmAppStart::~TMivFrmAppStart() {
    if (!m_destroyed) Application::Guarded([this] { FormDestroy(); });
    if (MivFrmAppStart == this) {
        Application::WatchSessionEnd({});
        pf::SetPumpHook(pf::CurrentThreadId(), {});
        MivFrmAppStart = nullptr;
        MivFrmDockInit = nullptr;
        MivFrmDockLocal = nullptr;
        MivFrmDockPingLAC = nullptr;
        MivFrmDockConnectVEK = nullptr;
        MivFrmDockFinal = nullptr;
        MivFrmDisBrowser = nullptr;
        MivFrmDisReport = nullptr;
        MivTaskMachine = nullptr;
        MivResultTree = nullptr;
        MivStringHandler = nullptr;
        MivImages = nullptr;
        MivGlobal = nullptr;
    }
}

void TMivFrmAppStart::ReadCommandLine() {
    for (const std::string& argument : Application::Arguments()) {
        if (AsciiLower(argument) == "+exthelp") {
            ExtHelp = 1;
            MivGlobal->DebugOutput = true;
        }
    }
}

void TMivFrmAppStart::RunStartTasks() {
    MivGlobal->DebugOut("TMivFrmAppStart::RunStartTasks()");
    // A program that is ending starts no further check.
    MivFrmDockInit->RunBootTask();
    if (MivTaskMachine->ErrorState != TMivTaskMachine::kSuccess || Ending()) return;
    MivFrmDockInit->RunAppInitTask();
    if (MivTaskMachine->ErrorState != TMivTaskMachine::kSuccess || Ending()) return;
    MivFrmDockLocal->RunAdapterTask();
    if (MivTaskMachine->ErrorState != TMivTaskMachine::kSuccess || Ending()) return;
    if (!EngineStarted && MivGlobal->MivoryStartupEntry) {
        MivGlobal->MivoryStartupEntry();
        EngineStarted = true;
    }
}

TMivFrmDockCustom* TMivFrmAppStart::ActivePage() const {
    return dynamic_cast<TMivFrmDockCustom*>(FormDisplay.ActiveForm());
}

void TMivFrmAppStart::UpdateButtons(bool busy) {
    if (!MivTaskMachine) return;
    const std::uint32_t error = MivTaskMachine->ErrorState;
    // A program that is ending keeps its buttons locked until the window closes.
    if (busy || m_closeAsked) {
        // Locking the button that has the focus would move the focus on (to "&Beenden", say),
        // and an Enter during the task would end the program: the window holds the focus
        // itself until the task is over.
        for (const pf::gui::Button* button : {&btn_Next, &btn_Prev, &btn_Protocol, &btn_Repeat})
            if (button->Focused()) FocusNoControl();
        btn_Prev.SetEnabled(false);
        btn_Next.SetEnabled(false);
        btn_Protocol.SetEnabled(false);
        btn_Repeat.SetVisible(RepeatRunning);
        return;
    }
    const TMivFrmDockCustom* page = ActivePage();
    const bool noError = error == TMivTaskMachine::kSuccess;
    btn_Prev.SetEnabled(page != m_init.get() && noError);
    btn_Next.SetEnabled(page != m_final.get() && noError);
    btn_Protocol.SetEnabled(error != TMivTaskMachine::kPcRefused);
    btn_Repeat.SetVisible(page == m_final.get() || (page == m_local.get() && !noError));
}

void TMivFrmAppStart::FocusWayOn() {
    if (m_closeAsked) return;
    // "Wiederholen" is the way on only where a failed ping left no other; on step 5 it would
    // throw the results away, and what the user reads there next is the report.
    const bool last = ActivePage() == m_final.get();
    for (pf::gui::Button* button : {&btn_Next, last ? nullptr : &btn_Repeat, &btn_Protocol})
        if (button && button->CanFocus()) {
            button->SetFocus();
            return;
        }
    FocusNoControl();
}

void TMivFrmAppStart::FormShow() {
    if (MivGlobal) MivGlobal->DebugOut("TMivFrmAppStart::FormShow()");
    // While a task runs the buttons stay as the task set them.
    if (m_taskDepth > 0) return;
    UpdateButtons(false);
    if (!MivTaskMachine) return;
    // After a failed start task the user lands on "Protokoll"; otherwise on "Weiter", so that
    // Enter moves on rather than ending the program.
    FocusWayOn();
}

bool TMivFrmAppStart::CloseQuery() {
    // The engine may be running below this handler (it pumps the window's events while it
    // waits) and cannot be stopped from here: the window closes as soon as that call has
    // returned, and until then it says that the program is ending.
    if (m_taskDepth > 0) {
        if (!m_closeAsked) {
            m_closeAsked = true;
            ShowEnding();
        }
        return false;
    }
    return true;
}

void TMivFrmAppStart::ShowEnding() {
    Application::SetCursor(pf::gui::Cursor::Hourglass);
    UpdateButtons(true);
    if (TMivFrmDockCustom* page = ActivePage()) page->ShowEnding(kEndingText);
}

void TMivFrmAppStart::CloseIfAsked() {
    if (!m_closeAsked) return;
    Close();
    Application::SetCursor(pf::gui::Cursor::Default);
}

void TMivFrmAppStart::FormDestroy() {
    if (m_destroyed) return;
    m_destroyed = true;
    pf::SetPumpHook(pf::CurrentThreadId(), {});
    if (!MivGlobal) return;
    if (MivGlobal->WindowsInfo.PlatformId == pf::kPlatformWindowsNT) RemoveDriverService();
    if (EngineStarted && MivGlobal->MivoryShutdownEntry) MivGlobal->MivoryShutdownEntry();
    if (MivGlobal->EngineModule) {
        pf::FreeLibrary(MivGlobal->EngineModule);
        MivGlobal->EngineModule = nullptr;
    }
    m_global.reset();
    MivGlobal = nullptr;
}

void TMivFrmAppStart::RemoveDriverService() {
    int error = 0;
    const std::unique_ptr<pf::ServiceManager> manager = pf::ServiceManager::Open(&error);
    if (!manager) return;
    if (!manager->Exists(kDriverService)) return;
    // The engine asked the driver's helper to stop when it closed the driver; the helper ends a
    // moment after its last user has gone. The program waits for that (a few seconds at most),
    // so that it leaves no helper running when it has ended.
    pf::ServiceState state = pf::ServiceState::Stopped;
    for (int waited = 0; waited < kStopWaitMs && manager->Query(kDriverService, &state) == 0 &&
                         state == pf::ServiceState::StopPending;
         waited += kStopPollMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(kStopPollMs));
    const int result = manager->Delete(kDriverService);
    if (result != 0 && ExtHelp == 1) throw pf::gui::EOSError(result);
}

void TMivFrmAppStart::EndSession(pf::gui::SessionEnd end) {
    const bool displayLost = end == pf::gui::SessionEnd::DisplayLost;
    // One end is enough; a lost display still comes after another one: nothing can go on then.
    if (m_sessionEnding && !displayLost) return;
    // A test whose engine call waits below this handler cannot be left through that call.
    const bool testRunning = m_pumpDepth > 0;
    if (!m_sessionEnding) {
        m_sessionEnding = true;
        std::fputs(SessionEndLine(end, testRunning).c_str(), stderr);
        std::fflush(stderr);
    }
    if (!displayLost && !testRunning) {
        // As "&Beenden", without waiting for the user: the report windows and boxes close, and
        // the window closes (once the handler below this one has returned, when one runs).
        Application::CloseModalWindows();
        btn_OKClick();
        return;
    }
    if (testRunning)
        EndRunningTest();
    else
        Application::Guarded([this] { FormDestroy(); });
    OneInstance.Release();
    Application::QuickExit(0);
}

void TMivFrmAppStart::EndRunningTest() {
    // The dial-up's pppd hangs up; the dial-up's routes go with its link.
    pf::ras::ConnRecord connections[8]{};
    connections[0].size = sizeof connections[0];
    std::uint32_t bytes = sizeof connections, count = 0;
    if (pf::ras::RasEnumConnections(connections, &bytes, &count) == 0)
        for (std::uint32_t i = 0; i < count; ++i) pf::ras::RasHangUp(connections[i].handle);
    // The packet driver's helper is asked to end as soon as its users are gone, which this
    // program's end is; on the NT family its service goes as at every end.
    int error = 0;
    const std::unique_ptr<pf::ServiceManager> manager = pf::ServiceManager::Open(&error);
    if (!manager || !manager->Exists(kDriverService)) return;
    manager->Stop(kDriverService);
    if (MivGlobal && MivGlobal->WindowsInfo.PlatformId == pf::kPlatformWindowsNT) manager->Delete(kDriverService);
}

void TMivFrmAppStart::btn_OKClick() { Close(); }

void TMivFrmAppStart::btn_ProtocolClick() {
    if (m_taskDepth > 0) return;
    TaskScope scope(*this);
    if (MivFrmDisBrowser) {
        std::string path, error;
        if (!SaveHtmlReport(*MivResultTree, &path, &error))
            throw pf::gui::EFCreateError(pf::Cp1252FromUtf8(MivGlobal->WindowsInfo.TempFolder + "/" + FILE_HTMLRESULTS),
                                         pf::Cp1252FromUtf8(error));
        MivFrmDisBrowser->ShowHtmlReport(pf::gui::FileNameToWide(path));
    } else {
        TMivStrings lines;
        MivResultTree->BuildTextReport(&lines);
        MivFrmDisReport->ShowTextReport(&lines);
    }
}

void TMivFrmAppStart::btn_PrevClick() {
    // The engine may not be entered again while a task runs below this click.
    if (m_taskDepth > 0) return;
    TaskScope scope(*this);
    TMivFrmDockCustom* page = ActivePage();
    if (!page) return;
    if (page == m_init.get()) {
        btn_OK.SetFocus();
        return;
    }
    auto* previous = dynamic_cast<TMivFrmDockCustom*>(FormDisplay.PrevForm(page));
    if (previous && previous->CanEnter()) {
        previous->BeforeEnter();
        FormDisplay.SetActiveForm(previous);
        UpdateButtons(false);
        FocusWayOn();
    }
}

void TMivFrmAppStart::btn_NextClick() {
    if (m_taskDepth > 0) return;
    TaskScope scope(*this);
    TMivFrmDockCustom* page = ActivePage();
    if (!page) return;
    if (page == m_final.get()) {
        btn_OK.SetFocus();
    } else if (page->IsComplete()) {
        page->OnLeave();
        auto* next = dynamic_cast<TMivFrmDockCustom*>(FormDisplay.NextForm(page));
        if (next && next->CanEnter()) {
            if (next->NeedsRun()) UpdateButtons(true);
            next->BeforeEnter();
            FormDisplay.SetActiveForm(next);
            next->AfterEnter();
            UpdateButtons(false);
            FocusWayOn();
        }
    } else {
        // The page stays; the user presses "Weiter" again to move on.
        if (page->NeedsRun()) UpdateButtons(true);
        page->RunTasks();
        UpdateButtons(false);
        FocusWayOn();
        return;
    }
    UpdateButtons(false);
}

void TMivFrmAppStart::btn_RepeatClick() {
    // The button stays visible while the run it started goes on; a second press waits for it.
    if (RepeatRunning || m_taskDepth > 0) return;
    TaskScope scope(*this);
    Hourglass hourglass;
    struct RepeatFlag {
        bool& flag;
        ~RepeatFlag() { flag = false; }
    } repeatFlag{RepeatRunning};
    RepeatRunning = true;
    UpdateButtons(true);
    FormDisplay.SetActiveForm(m_init.get());
    Application::ProcessMessages();
    MivResultTree->ResetAll();
    MivTaskMachine->ResetTasks();
    for (int i = 0; i < FormDisplay.Count(); ++i)
        if (auto* page = dynamic_cast<TMivFrmDockCustom*>(FormDisplay.At(i))) page->ResetPage();
    RunStartTasks();
    UpdateButtons(false);
    FocusWayOn();
}
