#pragma once

#include "wizard/miv_cla_dat_custom.h"

// Phase 1 of the connect test, the PPPoE and PPP session ("Netzwerk (PPP)").
class TMivDataConnectPPP : public TMivDataCustom {
public:
    TMivDataConnectPPP();
    void ResetData() override;

    // The CHAP challenger names of the last test, in file order; kept but not written after a
    // failed test.
    TMivStrings ChapHosts;

protected:
    void WriteSection(TMivStrings& lines) override;
};
