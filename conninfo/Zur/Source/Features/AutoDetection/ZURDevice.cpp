/*
 * Exposes a device's fields through property tables and flattens the device into one record. The
 * tables name accessors in Members that turn a ZURObject into pointers to the device's own
 * storage, and the search hierarchy places them ahead of the base object's table. Heapify writes
 * the fixed fields followed by the blob of the descriptor, which the device owns.
 */
#include "conninfo/Zur/Source/Features/AutoDetection/ZURDevice.h"

#include <cstring>

#include "conninfo/Zur/Source/Core/zurMemory.h"
#include "conninfo/Zur/Source/Features/AutoDetection/ZURConduitDescriptor.h"

namespace {

struct Members {
    // The cast is unchecked, so these accessors may be used only with objects that really are
    // ZURDevice instances.
    static ZURDevice* D(ZURObject* o) { return static_cast<ZURDevice*>(o); }
    static std::uint32_t* A(ZURObject* o) { return &D(o)->mWordA; }
    static std::uint32_t* B(ZURObject* o) { return &D(o)->mWordB; }
    static std::uint32_t* Type(ZURObject* o) { return &D(o)->mDeviceType; }
    static std::uint32_t* State(ZURObject* o) { return &D(o)->mDeviceState; }
    static char* Name(ZURObject* o) { return D(o)->mName; }
    static std::uint32_t* Descriptor(ZURObject* o) {
        // The flag is refreshed on each access because it only mirrors whether a descriptor is
        // set. Reading mDescriptorPresent directly could give an old answer.
        D(o)->mDescriptorPresent = D(o)->mDescriptor ? 1 : 0;
        return &D(o)->mDescriptorPresent;
    }
};

// The name member holds 266 bytes; the string property rule copies at most 256 of them.
const ZURPropertyRow kDeviceTable[] = {
    {ZURDeviceWordA, 0xF, &Members::A, nullptr, nullptr, 0},
    {ZURDeviceWordB, 0xF, &Members::B, nullptr, nullptr, 0},
    {ZURDeviceType, 0xF, &Members::Type, nullptr, nullptr, 0},
    {ZURDeviceState, 0xF, &Members::State, nullptr, nullptr, 0},
    {ZURDeviceName, 0xF, nullptr, &Members::Name, nullptr, 0},
    {ZURDeviceDescriptor, 0x3, &Members::Descriptor, nullptr, nullptr, 0},
    {0, 0, nullptr, nullptr, nullptr, 0},
};

const ZURPropertyTable* Hierarchy() {
    // The device's own table comes first, and the null entry marks the end.
    static const ZURPropertyTable hierarchy[] = {kDeviceTable, ZURObject::ObjectTable(), nullptr};
    return hierarchy;
}

}  // namespace

ZURDevice::ZURDevice() : ZURObject(ZURDeviceObjectType) {
    ZURLOG(DiagWhisper, "ZURDevice::ZURDevice", "ZURDevice constructior");
}

ZURDevice::~ZURDevice() {
    ZURLOG(DiagWhisper, "ZURDevice::~ZURDevice", "ZURDevice destructor\n");
    delete mDescriptor;
}

const ZURPropertyTable* ZURDevice::GetSearchHierarchy() { return Hierarchy(); }
ZURPropertyTable ZURDevice::GetPropertyTable() { return kDeviceTable; }

ZURResult ZURDevice::Heapify(ZURMemoryBlock* block) {
    if (!block || !mDescriptor) {
        const ZURResult r = ZUR_REPORT(ZURResult_ItemNotFound, nullptr);
        ZURLOG(DiagWarning, "ZURDevice::Heapify", "ZURDevice::Heapify - missing required data");
        return r;
    }
    // A descriptor without a blob is accepted: n is 0 and the record ends after its fixed part.
    const std::uint32_t n = mDescriptor->GetBlobLength();
    if (!block->Extend(ZURDeviceRecordFixed + n)) {
        const ZURResult r = ZUR_REPORT(ZURResult_OutOfMemory, nullptr);
        ZURLOG(DiagWarning, "ZURDevice::Heapify", "ZURDevice::Heapify failed to grow memory block to add device");
        return r;
    }
    std::uint8_t* p = block->GetDataPointer();
    // Clearing the whole record gives any gaps between the fixed fields a defined value.
    std::memset(p, 0, ZURDeviceRecordFixed + n);
    const std::uint32_t words[4] = {mWordA, mWordB, mDeviceType, mDeviceState};
    std::memcpy(p, words, sizeof words);
    std::memcpy(p + ZURDeviceNameOffset, mName, ZURDeviceNameSize);
    // The name is copied at its full field size, so the last byte is forced to zero to guarantee
    // termination.
    p[ZURDeviceNameOffset + ZURDeviceNameSize - 1] = '\0';
    std::memcpy(p + ZURDeviceBlobLengthOffset, &n, 4);
    if (n) std::memcpy(p + ZURDeviceBlobOffset, mDescriptor->GetBlob(), n);
    return 0;
}
