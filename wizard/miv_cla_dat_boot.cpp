/*
 * Keeps the facts gathered about the local PC and turns them into one section, in the order
 * system, memory, processors, modems, CAPI files. WriteSection does not look at Status: it prints
 * the stored fields as they are. The three lists own their entries, so ResetData destroys these,
 * and a reference kept from an earlier run must not be used after it.
 */
#include "wizard/miv_cla_dat_boot.h"

#include "wizard/miv_cla_bas_const.h"
#include "wizard/miv_cla_bas_format.h"

TMivDataBoot::TMivDataBoot() : TMivDataCustom(TREE_BOOT, "Lokaler PC", false) { ResetData(); }

void TMivDataBoot::ResetData() {
    Processors.clear();
    Modems.clear();
    CapiFiles.clear();
    OsName.clear();
    // -1 marks a number as not read; 0 would be a legitimate value for a minor version or a
    // service pack.
    PlatformId = MajorVersion = MinorVersion = -1;
    ServicePackMajor = ServicePackMinor = BuildNumber = -1;
    MemorySize = 0;
    ShowsRealSystem = false;
    SystemServicePack.clear();
    SystemBuild.clear();
    ResetBase();
}

void TMivDataBoot::WriteSection(TMivStrings& lines) {
    WriteHeader(lines);
    WriteRow(lines, "Betriebssystem", OsName);
    // Without the real system's data the numbers are joined here, so major 3 and minor 0 give
    // "3.0"; otherwise ready-made texts are printed.
    if (!ShowsRealSystem) {
        WriteRow(lines, "ServicePack", std::to_string(ServicePackMajor) + "." + std::to_string(ServicePackMinor));
        WriteRow(lines, "Build Nummer", std::to_string(BuildNumber));
    } else {
        if (!SystemServicePack.empty()) WriteRow(lines, "ServicePack", SystemServicePack);
        WriteRow(lines, "Build Nummer", SystemBuild);
    }
    // Decimal megabytes, not MiB: 8589934592 bytes become about 8589.93 before formatting.
    WriteRow(lines, "Hauptspeicher", FormatNumber0(static_cast<double>(MemorySize) * 0.000001) + "  MBytes");
    WriteSpacer(lines);

    for (std::size_t i = 0; i < Processors.size(); ++i) {
        const TMivProcessor& cpu = *Processors[i];
        // A clock the system does not report (-1) is unknown, not 4294967295 MHz.
        WriteRow(lines, "Prozessor " + std::to_string(i + 1),
                 cpu.SpeedMHz > 0 ? FormatNumber0(static_cast<double>(cpu.SpeedMHz)) + "  MHz" : std::string("unbekannt"));
        WriteInfoRow(lines, cpu.Identifier);
        WriteInfoRow(lines, cpu.VendorIdentifier);
    }
    WriteSpacer(lines);

    for (std::size_t i = 0; i < Modems.size(); ++i) {
        const TMivModem& modem = *Modems[i];
        WriteRow(lines, "Modem " + std::to_string(i + 1), modem.FriendlyName);
        WriteInfoRow(lines, modem.Port);
        // Byte order: a speed of 0, a negative one and an empty text give no row.
        if (modem.MaxPortSpeed.compare("0") > 0) WriteInfoRow(lines, modem.MaxPortSpeed);
        // A modem without an initialisation string gets no row, as one without a speed.
        if (!modem.InitString.empty()) WriteInfoRow(lines, modem.InitString);
    }
    WriteSpacer(lines);

    // An empty list still gets a row, so the reader can tell "none found" from a missing block;
    // processors and modems get no such row.
    if (CapiFiles.empty()) {
        WriteRow(lines, "Capi-Dateien", "Keine gefunden");
    } else {
        for (const auto& file : CapiFiles) {
            WriteRow(lines, "Capi-Datei", file->FileName);
            WriteRow(lines, "Pfad", file->Path);
            if (!file->Company.empty()) WriteRow(lines, "Hersteller", file->Company);
            WriteRow(lines, "Dateiversion", file->FileVersion);
            WriteRow(lines, "Erstellt", file->Created);
            WriteSpacer(lines);
        }
    }
    WriteFooter(lines);
}
