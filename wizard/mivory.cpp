// The wizard program: refuses the Windows versions it does not support, then runs its one
// window until "&Beenden" closes it.
#include <exception>

#include "platform/gui/application.h"
#include "platform/text/cp1252.h"
#include "wizard/miv_cla_bas_executors.h"
#include "wizard/miv_cla_bas_winversion.h"
#include "wizard/miv_dmo_exc_boot.h"
#include "wizard/miv_dmo_global.h"
#include "wizard/miv_frm_appstart.h"

using namespace pf::cp1252_literals;
using pf::gui::Application;

int main(int argc, char** argv) {
    Application::Initialize(argc, argv);
    if (IsRefusedWindowsVersion()) {
        pf::gui::MessageBox(pf::gui::DialogKind::Error,
                            "Die Betriebssysteme Windows 95 und Windows 98 Erste Ausgabe werden nicht unterstützt"_cp);
        return 0;
    }
    Application::SetTitle("VEK VUD Avev Tool v2");
    // The checks run through the executors of MivExecutors(); one that is not set makes its
    // task fail, and the window shows that.
    MivExecutors().Boot = [](TMivDataBoot* result) {
        TMivExecBoot executor(MivGlobal->WanDriverFound, MivGlobal->NetworkReachable);
        return executor.Execute(result);
    };
    try {
        TMivFrmAppStart window;
        if (!window.Terminated()) Application::Run(window);
        Application::Guarded([&] { window.FormDestroy(); });
    } catch (const std::exception& error) {
        Application::ShowException(error);
    }
    return 0;
}
