// The wizard program: refuses the Windows versions it does not support, then runs its one
// window until "&Beenden" closes it.
#include <cstdio>
#include <exception>
#include <string>

#include "oxaLog.h"
#include "platform/gui/application.h"
#include "platform/gui/display_check.h"
#include "platform/text/cp1252.h"
#include "wizard/miv_cla_bas_executors.h"
#include "wizard/miv_cla_bas_winversion.h"
#include "wizard/miv_dmo_global.h"
#include "wizard/miv_frm_appstart.h"

using namespace pf::cp1252_literals;
using pf::gui::Application;

namespace {

// The one line the program says when it has no display to open its window on, in UTF-8 as the
// terminal shows it; why is UTF-8 already. scripts/run-wizard says the same.
std::string NoDisplayLine(const std::string& why) {
    return pf::Cp1252ToUtf8("mivory: Der DSL-Test braucht eine grafische Oberfläche, es ist aber keine da ("_cp) + why +
           "): bitte in einer Desktop-Sitzung starten.";
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything else is made: without a display the toolkit would end the program with
    // its own English lines and an abort.
    if (const std::string why = pf::gui::MissingDisplay(argc, argv); !why.empty()) {
        std::fprintf(stderr, "%s\n", NoDisplayLine(why).c_str());
        return 1;
    }
    Application::Initialize(argc, argv, NoDisplayLine(pf::Cp1252ToUtf8("die Anzeige lässt sich nicht öffnen"_cp)));
    if (IsRefusedWindowsVersion()) {
        pf::gui::MessageBox(pf::gui::DialogKind::Error,
                            "Die Betriebssysteme Windows 95 und Windows 98 Erste Ausgabe werden nicht unterstützt"_cp);
        return 0;
    }
    Application::SetTitle("VEK VUD Avev Tool v2");
    // The wizard's copy of the engine's PPPoE code (the adapter list) writes no diagnostics,
    // and neither do the framework pieces it stands on.
    OxaSetLogEnabled(0);
    UseWizardExecutors();
    try {
        TMivFrmAppStart window;
        // The window shows from the start checks on; "&Beenden" during them has closed it.
        if (!window.Terminated() && window.Showing()) Application::Run(window);
        Application::Guarded([&] { window.FormDestroy(); });
    } catch (const std::exception& error) {
        Application::ShowException(error);
    }
    return 0;
}
