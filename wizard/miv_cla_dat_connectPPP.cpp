/*
 * Reports the CHAP challengers collected in ChapHosts, first their number and then one numbered
 * row for each. Repeated names are counted and listed again, and an empty list still gives the row
 * with 0.
 */
#include "wizard/miv_cla_dat_connectPPP.h"

#include "wizard/miv_cla_bas_const.h"

TMivDataConnectPPP::TMivDataConnectPPP() : TMivDataCustom(TREE_CONNECTPPP_VEKNET, "Netzwerk (PPP)", false) {}

void TMivDataConnectPPP::ResetData() {
    ChapHosts.clear();
    ResetBase();
}

void TMivDataConnectPPP::WriteSection(TMivStrings& lines) {
    WriteHeader(lines);
    if (Status == kSuccessful) {
        WriteRow(lines, "Anzahl CHAP Zugangsverhandlungen", std::to_string(ChapHosts.size()));
        for (std::size_t i = 0; i < ChapHosts.size(); ++i)
            WriteRow(lines, "Server " + std::to_string(i + 1), ChapHosts[i]);
        WriteSpacer(lines);
    } else {
        WriteStatusBlock(lines);
    }
    WriteFooter(lines);
}
