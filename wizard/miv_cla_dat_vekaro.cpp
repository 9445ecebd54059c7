/*
 * Reports one resolved address. An empty one under kSuccessful reads "Nicht gefunden"; for a
 * failed or unrun check WriteStatusBlock writes the rows.
 */
#include "wizard/miv_cla_dat_vekaro.h"

#include "wizard/miv_cla_bas_const.h"

TMivDataVekaro::TMivDataVekaro() : TMivDataCustom(TREE_LOOKUPVEK_VEKNET, "VEK Netzwerk (II)", false) {}

void TMivDataVekaro::ResetData() {
    Address.clear();
    ResetBase();
}

void TMivDataVekaro::WriteSection(TMivStrings& lines) {
    WriteHeader(lines);
    if (Status == kSuccessful) {
        WriteRow(lines, "IP Addresse", Address.empty() ? std::string("Nicht gefunden") : Address);
        WriteSpacer(lines);
    } else {
        WriteStatusBlock(lines);
    }
    WriteFooter(lines);
}
