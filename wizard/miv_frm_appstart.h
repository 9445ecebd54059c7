#pragma once
#include <cstdint>
#include <memory>

#include "platform/gui/application.h"
#include "platform/gui/form.h"
#include "platform/gui/single_instance.h"

class TMivFrmDisBrowser;
class TMivFrmDisReport;
class TMivFrmDockConnectVEK;
class TMivFrmDockCustom;
class TMivFrmDockFinal;
class TMivFrmDockInit;
class TMivFrmDockLocal;
class TMivFrmDockPingLAC;
class TMivGlobal;
class TMivImages;
class TMivResultTree;
class TMivTaskMachine;

// The wizard's one window: the page host with the five step pages above a button bar. Its
// constructor makes the program-wide data modules, the report windows and the pages in a fixed
// order, shows the window on step 1 and runs the start tasks while it shows (as a page runs its
// long tasks); "&Beenden" ends the program through FormDestroy, which shuts the engine down and
// unloads it.
//
// The buttons drive the pages through the page protocol of TMivFrmDockCustom. While a page runs
// a task (the engine pumps the window's events meanwhile, so that progress shows), a request to
// close the window ("&Beenden", or the window manager's) waits until the task has returned.
class TMivFrmAppStart : public pf::gui::Form {
public:
    TMivFrmAppStart();
    ~TMivFrmAppStart() override;

    // True when another copy of the program runs: it was brought to the front, and this copy
    // ends without running anything.
    bool Terminated() const { return m_terminated; }

    std::int32_t ExtHelp = 0;   // 1 when the command line holds "+exthelp"
    bool RepeatRunning = false; // while the "Wiederholen" handler runs
    bool EngineStarted = false; // MivoryStartup has been called; never cleared

    void ReadCommandLine();
    void RunStartTasks();
    void UpdateButtons(bool busy);
    // Once a page is shown, Enter presses the button that moves the user on: "Weiter", or
    // "Wiederholen" where a failed ping left only that; else "Protokoll" (step 5, a failed
    // test). Never "&Beenden": without any of them no button takes the keys.
    void FocusWayOn();
    // Removes the packet driver's service, shuts the engine down and unloads it, frees the
    // global data module. Runs once; the entry point calls it when the message loop has ended.
    void FormDestroy();
    void RemoveDriverService();

    void btn_OKClick();
    void btn_ProtocolClick();
    void btn_PrevClick();
    void btn_NextClick();
    void btn_RepeatClick();

    // "&Beenden" (or the window manager) asked to close the window while a task runs: the
    // program ends as soon as the task has returned and starts nothing more.
    bool Ending() const { return m_closeAsked; }

    // The session ended under the program: its display went, or SIGTERM, SIGHUP or SIGINT came.
    // It ends as "&Beenden" ends it, without waiting for the user, and says so in one line on its
    // standard error. A test that runs is stopped: the engine's call cannot return early, so
    // what the test started outside the program ends (the dial-up's pppd hangs up, the packet
    // driver's helper is asked to end), the program's shared folders are tidied and the program
    // ends at once. Without a display it cannot go on either, and ends so as well.
    void EndSession(pf::gui::SessionEnd end);

    // The page host's pages in their order, as the page protocol sees them.
    TMivFrmDockCustom* ActivePage() const;

    pf::gui::Panel pnl_FormDisplay;
    pf::gui::PageHost FormDisplay;
    pf::gui::Panel pnl_Buttons;
    pf::gui::Button btn_OK;
    pf::gui::Button btn_Protocol;
    pf::gui::Button btn_Prev;
    pf::gui::Button btn_Next;
    pf::gui::Button btn_Repeat;
    pf::gui::SingleInstance OneInstance;

protected:
    void FormShow() override;
    bool CloseQuery() override;

private:
    // Marks a handler that runs tasks; a close asked for meanwhile happens when the last one ends.
    class TaskScope;
    void CloseIfAsked();
    void ShowEnding();
    // What the running test started outside the program ends with the program.
    void EndRunningTest();

    bool m_terminated = false;
    bool m_destroyed = false;
    int m_taskDepth = 0;
    bool m_closeAsked = false;
    // The engine (or the adapter detection) waits below: it pumps the window's events.
    int m_pumpDepth = 0;
    bool m_sessionEnding = false;

    std::unique_ptr<TMivGlobal> m_global;
    std::unique_ptr<TMivImages> m_images;
    std::unique_ptr<TMivResultTree> m_resultTree;
    std::unique_ptr<TMivTaskMachine> m_taskMachine;
    std::unique_ptr<TMivFrmDisBrowser> m_browser;
    std::unique_ptr<TMivFrmDisReport> m_report;
    std::unique_ptr<TMivFrmDockInit> m_init;
    std::unique_ptr<TMivFrmDockLocal> m_local;
    std::unique_ptr<TMivFrmDockPingLAC> m_pingLAC;
    std::unique_ptr<TMivFrmDockConnectVEK> m_connectVEK;
    std::unique_ptr<TMivFrmDockFinal> m_final;
};

extern TMivFrmAppStart* MivFrmAppStart;
