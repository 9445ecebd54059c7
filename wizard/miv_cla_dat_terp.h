#pragma once
#include <cstdint>
#include <string>

#include "wizard/miv_cla_dat_custom.h"

// Phase 3 of the connect test, the search for the service's front end ("VEK Netzwerk (I)").
class TMivDataTerp : public TMivDataCustom {
public:
    TMivDataTerp();
    void ResetData() override;

    std::string Address;     // the front end's address as text
    std::int32_t Port = -1;  // its port

protected:
    void WriteSection(TMivStrings& lines) override;
};
