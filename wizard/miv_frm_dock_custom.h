#pragma once
#include <string>

#include "platform/gui/form.h"

// The base of the wizard's five step pages: a borderless form that fills the page host, framed
// by pnl_Main, whose caption bar carries the step title. The main window's buttons drive a page
// through the eight operations below (see TMivFrmAppStart).
class TMivFrmDockCustom : public pf::gui::Form {
public:
    explicit TMivFrmDockCustom(const std::string& stepTitle);
    ~TMivFrmDockCustom() override;

    // The page's work is done: "Weiter" may move on.
    virtual bool IsComplete() = 0;
    // The page may become the active page.
    virtual bool CanEnter() = 0;
    // The page is about to become the active page (going forward and going back).
    virtual void BeforeEnter() = 0;
    // The active page is left forward.
    virtual void OnLeave() = 0;
    // "Weiter" has made the page the active page.
    virtual void AfterEnter() = 0;
    // Runs the page's tasks that are not done yet.
    virtual void RunTasks() = 0;
    // A long task of the page is still to run: the buttons are locked while the page runs it.
    virtual bool NeedsRun() = 0;
    // Clears what the page shows, for a new run.
    virtual void ResetPage() = 0;

    // The program ends as soon as the task that runs now has returned: the page says so where
    // it shows the task's progress.
    virtual void ShowEnding(const std::string&) {}

protected:
    // The frame of every page; the page's controls go inside it.
    pf::gui::FramedPanel pnl_Main;
};
