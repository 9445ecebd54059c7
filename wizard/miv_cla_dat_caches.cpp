/*
 * Stores one looked-up address and reports it; success with an empty address reads "Nicht
 * gefunden", and other statuses go to WriteStatusBlock, which adds nothing for kNotDeterminable.
 */
#include "wizard/miv_cla_dat_caches.h"

#include "wizard/miv_cla_bas_const.h"

TMivDataCaches::TMivDataCaches() : TMivDataCustom(TREE_LOOKUPPROXY_VEKNET, "VEK Netzwerk (III)", false) {}

void TMivDataCaches::ResetData() {
    Address.clear();
    ResetBase();
}

void TMivDataCaches::WriteSection(TMivStrings& lines) {
    WriteHeader(lines);
    if (Status == kSuccessful) {
        WriteRow(lines, "IP Addresse", Address.empty() ? std::string("Nicht gefunden") : Address);
        WriteSpacer(lines);
    } else {
        WriteStatusBlock(lines);
    }
    WriteFooter(lines);
}
