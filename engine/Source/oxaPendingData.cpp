/*
 * Fetches incoming data from a box, first asking ReadPtr for a pointer and, if that does not
 * succeed, having Read fill the caller's buffer.
 */
#include "oxaPendingData.h"

#include "oxaBox.h"

OXAResult OxaTakeIncoming(OXABox* box, std::uint8_t* buffer, std::uint32_t size, std::uint8_t** data,
                          std::uint32_t* length) {
    *data = nullptr;
    *length = 0;
    if (!box) return OXAResult_InvalidObject;
    void* pointer = nullptr;
    std::uint32_t count = 0;
    if (box->ReadPtr(pointer, count) == OXAResult_NoError) {
        *data = static_cast<std::uint8_t*>(pointer);
        *length = pointer ? count : 0;
        return OXAResult_NoError;
    }
    // Goes in as the capacity; a reply of 300 for a 256-byte buffer yields length 0.
    count = size;
    const OXAResult read = box->Read(buffer, count);
    if (OxaFailed(read)) return read;
    *data = buffer;
    *length = count <= size ? count : 0;
    return OXAResult_NoError;
}
