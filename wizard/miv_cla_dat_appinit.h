#pragma once

#include "wizard/miv_cla_dat_custom.h"

// The outcome of the environment check and the engine binding ("Initialisierung").
class TMivDataAppInit : public TMivDataCustom {
public:
    TMivDataAppInit();
    void ResetData() override;

protected:
    void WriteSection(TMivStrings& lines) override;
};
