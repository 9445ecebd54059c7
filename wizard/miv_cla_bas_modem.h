#pragma once
#include <string>

// One installed modem of the local PC, as the boot check describes it. Texts are code page 1252.
class TMivModem {
public:
    TMivModem() = default;
    virtual ~TMivModem() = default;

    std::string FriendlyName;
    std::string Port;          // the port the modem is attached to
    std::string InitString;    // the user's initialisation string
    std::string MaxPortSpeed;  // the maximum port speed in decimal, without a unit
};
