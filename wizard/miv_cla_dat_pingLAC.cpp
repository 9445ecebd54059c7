/*
 * Reports the search for an access concentrator. Status tells whether the check itself succeeded,
 * and ConcentratorName whether anything answered.
 */
#include "wizard/miv_cla_dat_pingLAC.h"

#include "wizard/miv_cla_bas_const.h"

TMivDataPingLAC::TMivDataPingLAC() : TMivDataCustom(TREE_PINGLAC, "Hardwareverbindung", false) {}

void TMivDataPingLAC::ResetData() {
    ConcentratorName.clear();
    ConcentratorAddress.clear();
    AdapterName.clear();
    DeviceName.clear();
    ResetBase();
}

void TMivDataPingLAC::WriteSection(TMivStrings& lines) {
    WriteHeader(lines);
    if (Status == kSuccessful) {
        // The name decides, not the address: with an empty name the search is shown as failed and
        // the other three fields are left out, even if they are filled.
        if (ConcentratorName.empty()) {
            WriteRow(lines, "Suche nach Breitband-PoP", "Fehlgeschlagen");
        } else {
            WriteRow(lines, "Suche nach Breitband-PoP", "Erfolgreich");
            WriteSpacer(lines);
            WriteRow(lines, "Name", ConcentratorName);
            WriteRow(lines, "MAC Addresse", ConcentratorAddress);
            WriteRow(lines, "Adaptername", AdapterName);
            WriteRow(lines, "Device", DeviceName);
            WriteSpacer(lines);
        }
    } else {
        WriteStatusBlock(lines);
    }
    WriteFooter(lines);
}
