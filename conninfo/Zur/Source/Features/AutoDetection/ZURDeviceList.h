#pragma once
#include <cstdint>

#include "conninfo/Zur/Source/Core/zurList.h"

class ZURDevice;

// The devices of one enumeration; the list owns them.
class ZURDeviceList : public ZURList {
public:
    ZURDeviceList() : ZURList(64) {}
    ~ZURDeviceList() override;

    // Reads a device-list heap of at most available bytes (the payload that carries it).
    ZURResult UnHeapify(const std::uint8_t* heap, std::uint32_t available);
    ZURDevice* At(std::uint32_t index);
};
