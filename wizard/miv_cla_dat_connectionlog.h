#pragma once

#include "wizard/miv_cla_dat_custom.h"

// The progress and error lines that the connect page showed while the test ran
// ("Verbindungsprotokoll"): information items without a title. Hidden from the HTML quick
// overview.
class TMivDataConnectionLog : public TMivDataCustom {
public:
    TMivDataConnectionLog();
    void ResetData() override;

protected:
    void WriteSection(TMivStrings& lines) override;
};
