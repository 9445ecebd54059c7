/*
 * Writes the start-up check's section: a single success row for kSuccessful, while any other
 * status is left to the base class's WriteStatusBlock.
 */
#include "wizard/miv_cla_dat_appinit.h"

#include "wizard/miv_cla_bas_const.h"

TMivDataAppInit::TMivDataAppInit() : TMivDataCustom(TREE_APPINIT, "Initialisierung", false) {}

void TMivDataAppInit::ResetData() { ResetBase(); }

void TMivDataAppInit::WriteSection(TMivStrings& lines) {
    WriteHeader(lines);
    if (Status == kSuccessful)
        WriteRow(lines, "Programmumgebung", "Erfolgreich geladen");
    else
        WriteStatusBlock(lines);
    WriteFooter(lines);
}
