#pragma once
#include <string>

#include "wizard/miv_cla_dat_custom.h"

// Phase 2 of the connect test, the WAN session and the IP relay ("Netzwerk (IP)"). Addresses are
// texts.
class TMivDataConnectIPT : public TMivDataCustom {
public:
    TMivDataConnectIPT();
    void ResetData() override;

    std::string OwnAddress;
    std::string ServerAddress;
    std::string FirstDnsServer;
    std::string SecondDnsServer;

protected:
    void WriteSection(TMivStrings& lines) override;
};
