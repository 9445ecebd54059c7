#include "wizard/miv_dmo_exc_appinit.h"

#include <cstdio>

#include "mivorydll.h"
#include "platform/dynlib/dynamic_library.h"
#include "platform/system/system_facts.h"
#include "platform/services/service_manager.h"
#include "platform/text/cp1252.h"
#include "wizard/miv_cla_bas_const.h"
#include "wizard/miv_cla_dat_custom.h"
#include "wizard/miv_dmo_global.h"

std::string TMivExecAppInit::ProgramFolder() { return pf::ProgramDirectory(); }

bool TMivExecAppInit::Execute(TMivDataCustom* result) {
    if (!result || !MivGlobal) return false;
    const auto fail = [result] {
        result->Status = TMivDataCustom::kFailed;
        return false;
    };
    const std::string folder = ProgramFolder();

    // The packet driver.
    const std::string driver = folder + kDriverFileName;
    if (!pf::FileExists(driver)) {
        result->AddInfoLine(ERR_DRIVER_NOT_FOUND, "Treiberdateiname : " + pf::Cp1252FromUtf8(driver));
        return fail();
    }

    // The engine library, loaded from the path just checked: a name without a folder would be
    // looked for along the system's library path, not beside the program. It runs in this
    // program, so only a file that lies itself beside the program (no link to one elsewhere) and
    // that nobody but root and the user can change, in folders that nobody else can change.
    const std::string engine = folder + kEngineFileName;
    if (!pf::FileExists(engine)) {
        result->AddInfoLine(ERR_DLL_NOT_FOUND, "DLL : " + pf::Cp1252FromUtf8(engine));
        return fail();
    }
    pf::loader::Refusal refusal;
    void* module = pf::LoadTrustedLibraryAt(engine, &refusal, pf::loader::FinalLink::Refuse);
    if (!module) {
        MivGlobal->DebugOut("TMivExecAppInit: " + pf::Cp1252FromUtf8(refusal.English()));
        // The protocol names only the library; why it was not loaded, and what to do, goes where
        // the user looks who started the program from a terminal (or reads the session's log).
        std::fprintf(stderr, "mivory: %s.\n", refusal.German(engine).c_str());
        MivGlobal->EngineModule = nullptr;
        result->AddInfo(ERR_DLL_LOAD_FAILED, {std::string("DLL : ") + kEngineFileName});
        return fail();
    }
    // A run after "Wiederholen" gets the library that is loaded already: one load of it is kept.
    if (MivGlobal->EngineModule == module) pf::FreeLibrary(module);
    MivGlobal->EngineModule = module;

    // The four entry points, in this order; those bound before a missing one stay bound.
    for (int i = 0; i < 4; ++i) {
        void* address = pf::LibrarySymbol(module, MivoryEntryPointNames[i]);
        switch (i) {
            case 0: MivGlobal->MivoryStartupEntry = reinterpret_cast<TMivGlobal::StartupEntry>(address); break;
            case 1: MivGlobal->MivoryShutdownEntry = reinterpret_cast<TMivGlobal::ShutdownEntry>(address); break;
            case 2: MivGlobal->MivoryPingLACEntry = reinterpret_cast<TMivGlobal::PingLACEntry>(address); break;
            default: MivGlobal->MivoryConnectEntry = reinterpret_cast<TMivGlobal::ConnectEntry>(address); break;
        }
        if (!address) {
            result->AddInfoLine(ERR_DLL_IMPORT_FAILED, "Funktion " + std::to_string(i + 1) + " konnte nicht geladen werden");
            return fail();
        }
    }
    result->Status = TMivDataCustom::kSuccessful;
    return true;
}
