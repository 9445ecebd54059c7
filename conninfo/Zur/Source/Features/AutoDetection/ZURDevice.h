#pragma once
#include <cstdint>

#include "conninfo/Zur/Source/Core/zurObjects.h"

class ZURConduitDescriptor;
class ZURMemoryBlock;

inline constexpr std::uint32_t ZURDeviceObjectType = 0x01008500;
inline constexpr std::uint32_t ZURDeviceWordA = 0x81008500;
inline constexpr std::uint32_t ZURDeviceWordB = 0x81008501;
inline constexpr std::uint32_t ZURDeviceType = 0x81008502;
inline constexpr std::uint32_t ZURDeviceState = 0x81008503;
inline constexpr std::uint32_t ZURDeviceName = 0x21008504;
inline constexpr std::uint32_t ZURDeviceDescriptor = 0x81008505;

inline constexpr std::uint32_t ZURDeviceNameSize = 266;
inline constexpr std::uint32_t ZURDeviceRecordFixed = 292;  // record length without the blob
inline constexpr std::uint32_t ZURDeviceNameOffset = 16;
inline constexpr std::uint32_t ZURDeviceBlobLengthOffset = 284;
inline constexpr std::uint32_t ZURDeviceBlobOffset = 288;

// A device that the daemon's auto-detection found, with the conduit descriptor that would use it.
class ZURDevice : public ZURObject {
public:
    ZURDevice();
    ~ZURDevice() override;

    const ZURPropertyTable* GetSearchHierarchy() override;
    ZURPropertyTable GetPropertyTable() override;

    ZURResult Heapify(ZURMemoryBlock* block);

    std::uint32_t mWordA = 0;
    std::uint32_t mWordB = 0;
    std::uint32_t mDeviceType = 0;
    std::uint32_t mDeviceState = 0;
    char mName[ZURDeviceNameSize] = {};
    ZURConduitDescriptor* mDescriptor = nullptr;
    // Stands for the descriptor in the integer property: 1 when there is one, else 0.
    std::uint32_t mDescriptorPresent = 0;
};
