// Device-list heaps from the daemon, and a device written back.
#include <cstddef>
#include <cstdint>

#include "conninfo/Zur/Source/Core/zurMemory.h"
#include "conninfo/Zur/Source/Features/AutoDetection/ZURConduitDescriptor.h"
#include "conninfo/Zur/Source/Features/AutoDetection/ZURDevice.h"
#include "conninfo/Zur/Source/Features/AutoDetection/ZURDeviceList.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The shift binds before the comparison: inputs above 1048576 bytes are skipped, and the cast
    // below keeps the full size.
    if (size > 1 << 20) return 0;
    ZURDeviceList list;
    list.UnHeapify(data, static_cast<std::uint32_t>(size));
    for (std::uint32_t i = 0; i < list.GetCount(); ++i) {
        ZURDevice* device = list.At(i);
        char name[256];
        device->GetProperty(ZURDeviceName, name);
        // A device may have no descriptor; it is then neither written back nor asked for commands,
        // as the call below goes through this pointer.
        if (device->mDescriptor) {
            // Made anew for each device, so nothing written for one device is carried over to the
            // next.
            ZURMemoryBlock block(0, 1);
            device->Heapify(&block);
            ZURConduitCommandList commands;
            device->mDescriptor->BuildCommandList(&commands);
        }
    }
    return 0;
}
