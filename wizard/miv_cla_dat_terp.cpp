/*
 * Reports the address and port that were found. Without an address the port row is omitted too, so
 * the -1 set by ResetData is not printed beside a missing address.
 */
#include "wizard/miv_cla_dat_terp.h"

#include "wizard/miv_cla_bas_const.h"

TMivDataTerp::TMivDataTerp() : TMivDataCustom(TREE_FINDTERP_VEKNET, "VEK Netzwerk (I)", false) {}

void TMivDataTerp::ResetData() {
    Address.clear();
    Port = -1;
    ResetBase();
}

void TMivDataTerp::WriteSection(TMivStrings& lines) {
    WriteHeader(lines);
    if (Status == kSuccessful) {
        if (Address.empty()) {
            WriteRow(lines, "IP Addresse", "Nicht ermittelbar");
        } else {
            WriteRow(lines, "IP Addresse", Address);
            WriteRow(lines, "Port", std::to_string(Port));
        }
    } else {
        WriteStatusBlock(lines);
    }
    WriteFooter(lines);
}
