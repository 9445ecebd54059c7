/*
 * Fills a result's two adapter lists from two sources, the PPPoE driver's table and the registry.
 * Execute runs the driver part first and the registry part second, and sets the final status from
 * both. The driver part holds its session only while it copies the table, and frees it on its
 * failure path as well as at the end. Trace output goes through MivGlobal, which the registry part
 * also needs to learn the Windows family.
 */
#include "wizard/miv_dmo_exc_adapter.h"

#include <cstring>
#include <memory>

#include "PPPoE/PPPoESession.h"
#include "platform/system/network_devices.h"
#include "platform/system/os_version.h"
#include "platform/text/cp1252.h"
#include "wizard/miv_cla_bas_adapter.h"
#include "wizard/miv_cla_bas_adapterlist.h"
#include "wizard/miv_cla_bas_const.h"
#include "wizard/miv_cla_bas_registry32.h"
#include "wizard/miv_cla_bas_registry9x.h"
#include "wizard/miv_cla_dat_adapter.h"
#include "wizard/miv_dmo_global.h"

using namespace pf::cp1252_literals;

namespace {

// Text is dropped while MivGlobal is not set, so the driver part can trace without checking for
// it.
void DebugOut(const std::string& text) {
    if (MivGlobal) MivGlobal->DebugOut(text);
}

// The table's texts sit in fixed-size arrays; strnlen stops at the array's end if no terminator is
// found.
std::string Field(const char* text, std::size_t size) { return std::string(text, strnlen(text, size)); }

// Ends the session and frees it: the driver's service stops with it.
void FreeSession(std::unique_ptr<CPPPoESession>& session) {
    // Only an initialised session is stopped. The pointer is taken by reference, so the caller's
    // is null afterwards.
    if (session->IsInitialised()) session->StopSession();
    session.reset();
}

}  // namespace

bool TMivExecAdapter::Execute(TMivDataAdapter* result) {
    if (!result) return false;
    // The registry is not scanned once the driver part has failed. If only the scan fails, the
    // active adapters already added stay in the result. Nothing here empties the lists, so the
    // caller should pass a freshly reset result.
    if (!l_getAdapters(result) || !GetInactiveAdapters(result)) {
        result->Status = TMivDataCustom::kFailed;
        return false;
    }
    result->Status = TMivDataCustom::kSuccessful;
    return true;
}

bool TMivExecAdapter::l_getAdapters(TMivDataAdapter* result) {
    if (!result) return false;
    // Ping mode: the session only opens the driver and reads its adapters, and leaves the
    // driver alone while another PPPoE session runs.
    std::unique_ptr<CPPPoESession> session(new (std::nothrow) CPPPoESession(1));
    // The nothrow form of new reports lack of memory as null, which makes this test meaningful.
    if (!session) {
        result->AddInfoTitle(ERR_PPPOE_SESSIONFAILED);
        DebugOut("l_getAdapters::PPPoE Session could not be created");
        result->Status = TMivDataCustom::kFailed;
        return false;
    }
    DebugOut("l_getAdapters::New PPPoE Session created");
    DebugOut("l_getAdapters::started");
    const AdapterTable* table = session->IsInitialised() ? session->GetAdapterTable() : nullptr;
    if (!table) {
        result->AddInfoTitle(ERR_PPPOE_SESSIONINITFAILED);
        DebugOut("l_getAdapters::PPPoE Session could not be created");
        result->Status = TMivDataCustom::kFailed;
        FreeSession(session);
        return false;
    }
    DebugOut("l_getAdapters::PPPoE Session initialized - Adapters read");
    // Limits the driver's count to kPPPoEMaxAdapters, so the index used on the table's arrays
    // stays below that constant.
    const std::uint32_t count = table->count < kPPPoEMaxAdapters ? table->count : static_cast<std::uint32_t>(kPPPoEMaxAdapters);
    for (std::uint32_t i = 0; i < count; ++i) {
        auto adapter = std::make_unique<TMivAdapter>();
        // The assignment is crosswise: Name takes the table's description, and Description takes
        // the device name, which InterfaceIsUp needs below.
        adapter->Name = Field(table->descriptions[i], sizeof table->descriptions[i]);
        adapter->Description = Field(table->deviceNames[i], sizeof table->deviceNames[i]);
        if (!pf::InterfaceIsUp(adapter->Description)) {
            DebugOut("l_getAdapters::switched off, left to the deactivated adapters : " + adapter->Name);
            continue;
        }
        adapter->Tested = true;
        adapter->StatusCode = 4;
        adapter->MediaConnected = table->mediaConnected[i] != 0;
        adapter->MediaKnown = true;
        DebugOut("l_getAdapters::Adapter : " + adapter->Name);
        result->ActiveAdapters->AddAdapter(std::move(adapter));
    }
    // The table was obtained from the session, so the session is released only after the last
    // entry has been copied.
    FreeSession(session);
    return true;
}

bool TMivExecAdapter::GetInactiveAdapters(TMivDataAdapter* result) {
    if (!result || !MivGlobal) return false;
    const std::int32_t debug = MivGlobal->DebugOutput ? 1 : 0;
    std::unique_ptr<TMivStrings> names;
    switch (MivGlobal->WindowsInfo.PlatformId) {
        case pf::kPlatformWindowsNT: names = TMivRegistry32(debug).GetInactiveAdapters(); break;
        case pf::kPlatformWindows9x: names = TMivRegistry9x(debug).GetInactiveAdapters(); break;
        // An unknown platform fails without adding an info item, unlike the failures in
        // l_getAdapters.
        default: return false;
    }
    DebugOut("GetInactiveAdapters returned");
    // No list counts as nothing to add, not as a failure.
    if (!names) return true;
    DebugOut("main::Number of inactive adapters found : " + std::to_string(names->size()));
    for (std::size_t i = 0; i < names->size(); ++i) {
        const std::string& name = (*names)[i];
        DebugOut("main::Inactive Adapter " + std::to_string(i + 1) + " : " + name);
        auto adapter = std::make_unique<TMivAdapter>();
        adapter->Name = name;
        // These adapters come from the registry alone, so they are marked untested and MediaKnown
        // is not set here.
        adapter->Tested = false;
        adapter->StatusCode = 4;
        adapter->MediaConnected = false;
        adapter->Notes = {"Dieser Adapter ist nicht aktiv. Eine VUD Avevverbindung kann daher nicht durchgeführt werden"_cp,
                          "Überprüfen Sie im Gerätemanager die Einträge in der Sektion \"Netzwerkkarten\""_cp};
        result->DeactivatedAdapters->AddAdapter(std::move(adapter));
    }
    return true;
}
