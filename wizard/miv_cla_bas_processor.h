#pragma once
#include <cstdint>
#include <string>

// One processor of the local PC, as the boot check describes it. Texts are code page 1252.
class TMivProcessor {
public:
    TMivProcessor() = default;
    virtual ~TMivProcessor() = default;

    // The clock speed in MHz as the system reports it; -1 when it does not.
    std::int32_t SpeedMHz = 0;
    std::string Identifier;
    std::string VendorIdentifier;
};
