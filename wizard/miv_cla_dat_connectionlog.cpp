/*
 * Prints the collected log lines at full width, with a blank row after each item. Item titles are
 * not printed.
 */
#include "wizard/miv_cla_dat_connectionlog.h"

#include "platform/text/cp1252.h"
#include "wizard/miv_cla_bas_const.h"

using namespace pf::cp1252_literals;

TMivDataConnectionLog::TMivDataConnectionLog() : TMivDataCustom(TREE_CONNECTION_LOG, "Verbindungsprotokoll", true) {}

void TMivDataConnectionLog::ResetData() { ResetBase(); }

void TMivDataConnectionLog::WriteSection(TMivStrings& lines) {
    WriteHeader(lines);
    // Both conditions must hold: lines collected under another status stay in Infos, but the
    // section shows the "empty" row instead.
    if (Status == kSuccessful && !Infos.empty()) {
        for (const auto& item : Infos) {
            for (const std::string& line : item->Lines) WriteWideRow(lines, line);
            WriteSpacer(lines);
        }
    } else {
        WriteRow(lines, "Keine Daten verfügbar"_cp, "Verbindungsprotokoll ist leer");
    }
    WriteFooter(lines);
}
