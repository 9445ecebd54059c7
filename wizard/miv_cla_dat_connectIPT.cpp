/*
 * Holds the four addresses of the IP phase and lists them when the status is kSuccessful;
 * otherwise WriteStatusBlock explains the outcome.
 */
#include "wizard/miv_cla_dat_connectIPT.h"

#include "wizard/miv_cla_bas_const.h"

TMivDataConnectIPT::TMivDataConnectIPT() : TMivDataCustom(TREE_CONNECTIPT_VEKNET, "Netzwerk (IP)", false) {}

void TMivDataConnectIPT::ResetData() {
    OwnAddress.clear();
    ServerAddress.clear();
    FirstDnsServer.clear();
    SecondDnsServer.clear();
    ResetBase();
}

void TMivDataConnectIPT::WriteSection(TMivStrings& lines) {
    WriteHeader(lines);
    if (Status == kSuccessful) {
        WriteRow(lines, "Eigene IP Addresse", OwnAddress);
        WriteRow(lines, "Server IP Addresse", ServerAddress);
        // A server the dial-up did not give has no row, as every other missing value.
        if (!FirstDnsServer.empty()) WriteRow(lines, "Erster DNS Server", FirstDnsServer);
        // Tested apart from the first server, so a second server appears even when the first is
        // empty. The two addresses above get their rows even when empty.
        if (!SecondDnsServer.empty()) WriteRow(lines, "Zweiter DNS Server", SecondDnsServer);
        WriteSpacer(lines);
    } else {
        WriteStatusBlock(lines);
    }
    WriteFooter(lines);
}
