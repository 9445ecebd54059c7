/*
 * Turns the byte heap of a device enumeration into ZURDevice objects and frees them with the list.
 * UnHeapify walks the records in order, checks each length against the bytes left before it reads
 * further, and hands every finished device to AddItem. A record that does not fit ends the walk,
 * and the devices added before it stay in the list.
 */
#include "conninfo/Zur/Source/Features/AutoDetection/ZURDeviceList.h"

#include <cstring>
#include <new>

#include "conninfo/Zur/Source/Features/AutoDetection/ZURConduitDescriptor.h"
#include "conninfo/Zur/Source/Features/AutoDetection/ZURDevice.h"

namespace {
// Copies the bytes because a record can start at any offset, where a direct 32-bit read could be
// misaligned.
std::uint32_t Word(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
}  // namespace

ZURDeviceList::~ZURDeviceList() {
    const std::uint32_t n = GetCount();
    for (std::uint32_t i = 0; i < n; ++i) {
        void* item = nullptr;
        if (ZURFailed(GetItemAt(i, &item))) {
            ZURLOG(DiagWarning, "ZURDeviceList::~ZURDeviceList", "ZURDeviceList::~ZURDeviceList unable to retrive device %d",
                   static_cast<int>(i));
            continue;
        }
        // The list stores untyped pointers, so the devices are deleted here by index before
        // RemoveAllItems drops the entries.
        delete static_cast<ZURDevice*>(item);
    }
    RemoveAllItems();
}

ZURDevice* ZURDeviceList::At(std::uint32_t index) {
    void* item = nullptr;
    if (ZURFailed(GetItemAt(index, &item))) return nullptr;
    return static_cast<ZURDevice*>(item);
}

ZURResult ZURDeviceList::UnHeapify(const std::uint8_t* heap, std::uint32_t available) {
    if (!heap || available < 8) return 0;
    // The heap's own length is believed only as far as the payload reaches.
    std::uint32_t end = Word(heap + 4);
    if (end > available) end = available;
    std::uint32_t start = 8;
    // 300 is the 8-byte record header plus the 292 fixed bytes. Testing end > 300 first keeps the
    // unsigned end - 300 from wrapping.
    while (end > 300 && start < end - 300) {
        const std::uint8_t* record = heap + start;
        const std::uint32_t body = Word(record + 4);
        // The body length leaves out the record's 8-byte header: with end 400 and start 8, at most
        // 384 fits.
        if (body < ZURDeviceRecordFixed || body > end - start - 8) {
            ZURLOG(DiagWarning, "ZURDeviceList::UnHeapify", "ZURDeviceList::UnHeapify Device record of %u bytes does not fit", body);
            break;
        }
        const std::uint8_t* p = record + 8;
        const std::uint32_t n = Word(p + ZURDeviceBlobLengthOffset);
        if (body != n + ZURDeviceRecordFixed)
            ZURLOG(DiagWarning, "ZURDeviceList::UnHeapify", "ZURDeviceList::UnHeapify Device record size mismatch: header = %d record = %d",
                   static_cast<int>(body), static_cast<int>(n + ZURDeviceRecordFixed));
        // A size mismatch is only logged; this is the hard limit. A body of 300 leaves 12 bytes
        // after offset 288.
        if (n > body - ZURDeviceBlobOffset) {
            ZURLOG(DiagWarning, "ZURDeviceList::UnHeapify", "ZURDeviceList::UnHeapify descriptor of %u bytes passes its record", n);
            break;
        }
        auto* device = new (std::nothrow) ZURDevice;
        if (!device) return ZUR_REPORT(ZURResult_OutOfMemory, nullptr);
        device->mWordA = Word(p);
        device->mWordB = Word(p + 4);
        device->mDeviceType = Word(p + 8);
        device->mDeviceState = Word(p + 12);
        std::memcpy(device->mName, p + ZURDeviceNameOffset, ZURDeviceNameSize);
        // The name may fill all 266 bytes, so its last one is forced to a terminator.
        device->mName[ZURDeviceNameSize - 1] = '\0';
        if (n != 0) {
            device->mDescriptor = new (std::nothrow) ZURConduitDescriptor(p + ZURDeviceBlobOffset, n);
            if (!device->mDescriptor || device->mDescriptor->GetBlobLength() != n) {
                ZURLOG(DiagWarning, "ZURDeviceList::UnHeapify", "ZURDeviceList::UnHeapify - failed new for commands\n");
                delete device;
                return ZUR_REPORT(ZURResult_OutOfMemory, nullptr);
            }
        }
        if (ZURFailed(AddItem(device))) {
            delete device;
        } else {
            ZURLOG(DiagWhisper, "ZURDeviceList::UnHeapify", "ZURDeviceList::UnHeapify Added entry to device list from IPC Call");
        }
        // Steps by the body length from the header, so a mismatched blob length does not shift the
        // next record.
        start += 8 + body;
    }
    return 0;
}
