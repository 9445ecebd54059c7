#pragma once
// The application object for GUI tests: the form layer on Qt's offscreen platform, made once
// per test process. Header only: only the tests that drive the form layer include it.
#include <QApplication>

#include <cstdlib>

#include "platform/gui/application.h"

namespace mivtest {

inline void EnsureGuiApplication() {
    if (pf::gui::Application::Initialized()) return;
    // Never a real display: the tests draw into memory.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "mivtests";
    static char* argv[] = {name, nullptr};
    pf::gui::Application::Initialize(argc, argv);
    // A test shows and closes windows without running the program's message loop.
    QApplication::setQuitOnLastWindowClosed(false);
}

}  // namespace mivtest
