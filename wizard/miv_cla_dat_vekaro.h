#pragma once
#include <string>

#include "wizard/miv_cla_dat_custom.h"

// Phase 4 of the connect test: the name look-up of the main service host ("VEK Netzwerk (II)"). A host that was not
// resolved is "not determinable" (status 3), and its section holds only header and footer.
class TMivDataVekaro : public TMivDataCustom {
public:
    TMivDataVekaro();
    void ResetData() override;

    std::string Address;  // the resolved address as text

protected:
    void WriteSection(TMivStrings& lines) override;
};
