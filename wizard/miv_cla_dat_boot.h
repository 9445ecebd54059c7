#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "wizard/miv_cla_bas_capifile.h"
#include "wizard/miv_cla_bas_modem.h"
#include "wizard/miv_cla_bas_processor.h"
#include "wizard/miv_cla_dat_custom.h"

// What the boot check found out about the local PC ("Lokaler PC"). A refused PC's reasons are
// information items whose titles the Init page shows; the section does not print them.
class TMivDataBoot : public TMivDataCustom {
public:
    TMivDataBoot();
    void ResetData() override;

    std::vector<std::unique_ptr<TMivProcessor>> Processors;
    std::vector<std::unique_ptr<TMivModem>> Modems;
    std::vector<std::unique_ptr<TMivCapiFile>> CapiFiles;
    std::string OsName;             // the full product name of the running system
    std::int32_t PlatformId = -1;   // 1 Windows 9x and ME, 2 NT family
    std::int32_t MajorVersion = -1;
    std::int32_t MinorVersion = -1;
    std::int32_t ServicePackMajor = -1;
    std::int32_t ServicePackMinor = -1;
    std::int32_t BuildNumber = -1;
    // Total physical memory in bytes; 64 bits, so that a PC with more than 4 GiB is shown right.
    std::uint64_t MemorySize = 0;
    // The version numbers above are those the version rules ran on (the personality). Once the
    // boot check has filled the result, the report shows the real system instead: its service
    // pack (Linux has none: the row is left out) and its build, the kernel's release.
    bool ShowsRealSystem = false;
    std::string SystemServicePack;
    std::string SystemBuild;

protected:
    void WriteSection(TMivStrings& lines) override;
};
