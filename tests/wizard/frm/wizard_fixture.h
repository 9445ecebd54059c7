#pragma once
// The wizard's window on the fake engine, offscreen: its folders point into a temporary folder,
// message boxes are recorded instead of shown, and the test drives the buttons.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/gui/application.h"
#include "platform/gui/qt_access.h"
#include "tests/support/dialup_client_standin.h"
#include "tests/support/gui_app.h"
#include "tests/support/temp_folders.h"
#include "tests/wizard/frm/fake_engine.h"
#include "wizard/miv_cla_bas_format.h"
#include "wizard/miv_dmo_global.h"
#include "wizard/miv_dmo_taskmachine.h"
#include "wizard/miv_frm_appstart.h"
#include "wizard/miv_frm_dock_custom.h"

namespace mivtest {

struct Box {
    pf::gui::DialogKind kind;
    std::string caption;
    std::string text;
};

class WizardTest : public testing::Test {
protected:
    WizardTest()
        : m_folders("miv-wizard",
                    {{"MIV_PRIVATE_DIR", "private"}, {"OXA_NAMED_DIR", "named"}, {"OXA_SERVICES_DIR", "services"},
                     {"OXA_DEBUG_SOCKET", "debug.sock"}},
                    false) {}

    void SetUp() override {
        EnsureGuiApplication();
        pf::gui::Application::SetTitle("VEK VUD Avev Tool v2");
        pf::gui::Application::SetArgumentsForTest({});
        pf::gui::SetMessageBoxObserverForTest([this](pf::gui::DialogKind kind, const std::string& caption,
                                                     const std::string& text) { boxes.push_back({kind, caption, text}); });
        SetThousandsSeparator(".");
    }

    void TearDown() override {
        if (window) {
            window->FormDestroy();
            window.reset();
        }
        fake::Uninstall();
        pf::gui::SetMessageBoxObserverForTest({});
        TMivGlobal::SetWebBrowserForTest(-1);
        pf::gui::Application::SetArgumentsForTest({});
        UseLocaleThousandsSeparator();
    }

    // Makes the main window (which runs the start tasks) on the scenario and shows it.
    TMivFrmAppStart& Start(fake::Scenario& scenario, bool show = true) {
        fake::Install(scenario);
        window = std::make_unique<TMivFrmAppStart>();
        if (show) {
            window->Show();
            QApplication::processEvents();
        }
        return *window;
    }

    TMivFrmDockCustom* Active() const { return window->ActivePage(); }
    QWidget* Widget(const pf::gui::Control& control) const { return pf::gui::NativeWidget(control); }
    // Makes the window the active one, so that keys reach it; false when the desktop did not.
    static bool Activate(QWidget* window) {
        window->activateWindow();
        return QTest::qWaitForWindowActive(window);
    }

    // A key as the window system delivers it to the window: to the control that has the focus,
    // through the window's shortcuts, and not at all while a modal window blocks it.
    static void Key(QWidget* window, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::keyClick(window->windowHandle(), key, modifiers);
    }
    // Tab until the button has the focus; false when it never gets it.
    static bool TabTo(QWidget* window, const pf::gui::Control& button) {
        QWidget* target = pf::gui::NativeWidget(button);
        for (int i = 0; i < 40 && window->focusWidget() != target; ++i) Key(window, Qt::Key_Tab);
        return window->focusWidget() == target;
    }

    // Runs open (which shows a window modally) and, once a modal window is up, inside with it;
    // inside must close it.
    static void WhileModal(const std::function<void()>& open, const std::function<void(QWidget*)>& inside) {
        bool ran = false;
        auto* poll = new QTimer;
        QObject::connect(poll, &QTimer::timeout, poll, [&, poll] {
            QWidget* modal = QApplication::activeModalWidget();
            if (!modal || ran) return;
            ran = true;
            poll->stop();
            inside(modal);
        });
        poll->start(0);
        open();
        poll->stop();
        delete poll;
        EXPECT_TRUE(ran) << "no modal window came up";
    }

    const std::string& Folder(const char* name) const {
        m_path = m_folders.Path(name);
        return m_path;
    }
    const TempFolders& Folders() const { return m_folders; }

    std::unique_ptr<TMivFrmAppStart> window;
    std::vector<Box> boxes;
    // The fake machine has a dial-up client, unless a test takes a piece of it away.
    DialupClientStandIn dialupClient;

private:
    TempFolders m_folders;
    mutable std::string m_path;
};

}  // namespace mivtest
