// The form layer's start, with the line a program says when the toolkit cannot start: prints
// "started on PLATFORM" as a toolkit message once it has started and ends with 0, or ends with
// the line (and 1) when it could not.
#include <QGuiApplication>

#include "platform/gui/application.h"

int main(int argc, char** argv) {
    pf::gui::Application::Initialize(argc, argv, "mivtest_gui_start: keine Anzeige");
    qWarning("mivtest_gui_start: started on %s", qPrintable(QGuiApplication::platformName()));
    return 0;
}
