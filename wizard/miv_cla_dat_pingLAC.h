#pragma once
#include <string>

#include "wizard/miv_cla_dat_custom.h"

// What the access-concentrator ping found ("Hardwareverbindung"). CallResult and ResultCode carry
// the engine's return value and result code of a failed ping.
class TMivDataPingLAC : public TMivDataCustom {
public:
    TMivDataPingLAC();
    void ResetData() override;

    std::string ConcentratorName;     // as the concentrator sent it
    std::string ConcentratorAddress;  // its hardware address, "00-0A-1B-2C-3D-4E"
    std::string AdapterName;          // the adapter that received the answer
    std::string DeviceName;           // shown in the section; nothing sets it

protected:
    void WriteSection(TMivStrings& lines) override;
};
