/*
 * Holds the bytes of one message, either in its own buffer or as a reference to the caller's
 * memory, and passes them to the next box through the conduit. Readers go through GetDataPtr and
 * GetDataLen, which pick the right source; methods that change the bytes first call MakeDataOwned,
 * so the caller's memory is not written. A frame's life ends in Release, which hands it to the
 * box's wait queue, recycles it through its owning thread, or deletes it.
 */
#include "OxaBoxDARE/DAREFrame.h"

#include <cstring>

#include "OxaBoxDARE/DAREControlThread.h"
#include "OxaBoxDARE/oxaBoxDARE.h"
#include "oxaConduit.h"
#include "oxaLog.h"
#include "oxaNames.h"

DAREFrame::DAREFrame() { Initialize(nullptr); }

DAREFrame::~DAREFrame() {
    // A queue must not keep a link to a destroyed frame.
    if (OXAQueue* queue = GetQueue()) queue->Remove(this);
}

const char* DAREFrame::GetClassName() const { return "DAREFrame"; }

void DAREFrame::ClearFields() {
    mPlaceOnWaitQueue = 0;
    mExternalData = 0;
    mReceivedData = 0;
    mFrameNumber = 0;
    mStamp = 0;
    mOwningThread = nullptr;
    mSequenceNumber = 0;
    mDeliveryCount = 0;
    mExternalPtr = nullptr;
    mExternalLen = 0;
}

bool DAREFrame::Initialize(DAREObjectOwner* owner) {
    bool ok = true;
    // Without an owner, as in the constructor, only the fields and the buffer are reset; the
    // binding and mBox stay as they are.
    if (owner) {
        ok = DAREObject::Initialize(owner);
        mBox = dynamic_cast<OXABoxDARE*>(owner);
    }
    ClearFields();
    if (OXAQueue* queue = GetQueue()) queue->Remove(this);
    mBuffer.ClearData();
    return ok;
}

bool DAREFrame::Terminate() {
    mOwningThread = nullptr;
    mBox = nullptr;
    return DAREObject::Terminate();
}

// Answers 1 when the box kept the frame on its wait queue and 0 when it was recycled or deleted.
// After 0 the caller must not touch the frame.
int DAREFrame::Release(bool destroyNow) {
    if (!destroyNow && mPlaceOnWaitQueue) {
        // Cleared first, so that the next release of a frame from the wait queue recycles or
        // deletes it instead of queueing it again.
        mPlaceOnWaitQueue = 0;
        if (mBox && mBox->OnPlaceFrameOnWaitQueue(this)) return 1;
        DARE_LOG(this, OXADiagKind_Critical, 0,
                 "ERROR: Frame %lu could not be added to wait queue...it will be destroyed instead",
                 static_cast<unsigned long>(mFrameNumber));
    }
    // Must come before recycling, which puts the frame into another queue, the free list.
    if (OXAQueue* queue = GetQueue()) queue->Remove(this);
    if (!destroyNow) {
        DAREControlThread* thread = mOwningThread;
        if (thread && thread->RecycleFrame(this)) return 0;
    }
    Terminate();
    delete this;
    return 0;
}

std::uint8_t* DAREFrame::GetDataPtr() const {
    // The cast only fits the return type: attached bytes belong to the caller and are for reading.
    if (mExternalData) return const_cast<std::uint8_t*>(mExternalPtr);
    return mBuffer.GetDataPtr();
}

std::uint32_t DAREFrame::GetDataLen() const { return mExternalData ? mExternalLen : mBuffer.GetDataLen(); }

bool DAREFrame::CopyData(const void* source, std::uint32_t length) {
    mBuffer.ClearData();
    mExternalData = 0;
    // Nothing to copy is no failure.
    const bool ok = length == 0 || (source != nullptr && mBuffer.AppendData(source, length));
    SetResult(ok ? OXAResult_NoError : OXAResult_OutOfMemory);
    return ok;
}

void DAREFrame::AttachData(const void* data, std::uint32_t length) {
    mExternalPtr = static_cast<const std::uint8_t*>(data);
    mExternalLen = data ? length : 0;
    mExternalData = 1;
}

// Turns an attached frame into one with its own copy. The external pointer and length stay set but
// are ignored from then on.
bool DAREFrame::MakeDataOwned() {
    if (!mExternalData) return true;
    return CopyData(mExternalPtr, mExternalLen);
}

bool DAREFrame::GetDataAtOffset(std::uint32_t offset, std::uint32_t size, void* destination, bool raw) {
    // With 10 bytes held, offset 8 and size 4 fail because only 2 remain. Testing offset + size
    // instead would let size 0xFFFFFFFF through, as the sum wraps to 7.
    const std::uint32_t length = GetDataLen();
    // Written so that no sum can wrap.
    if (offset > length || size > length - offset) {
        SetResult(OXAResult_DAREDataSizeInvalid);
        return false;
    }
    const std::uint8_t* at = GetDataPtr() + offset;
    if (destination && size) {
        // Raw copies the bytes as they lie. Otherwise they are read high byte first, so 0x12 0x34
        // becomes the number 0x1234 on any host; sizes other than 1, 2 and 4 leave the destination
        // unchanged.
        if (raw) {
            std::memcpy(destination, at, size);
        } else if (size == 1) {
            *static_cast<std::uint8_t*>(destination) = at[0];
        } else if (size == 2) {
            const std::uint16_t value = static_cast<std::uint16_t>((at[0] << 8) | at[1]);
            std::memcpy(destination, &value, sizeof value);
        } else if (size == 4) {
            const std::uint32_t value = (static_cast<std::uint32_t>(at[0]) << 24) |
                                        (static_cast<std::uint32_t>(at[1]) << 16) |
                                        (static_cast<std::uint32_t>(at[2]) << 8) | at[3];
            std::memcpy(destination, &value, sizeof value);
        }
    }
    SetResult(OXAResult_NoError);
    return true;
}

bool DAREFrame::SetValueAtOffset(const DAREValueAtOffset& value) {
    std::uint8_t bytes[4];
    switch (value.size) {
        case 1: bytes[0] = static_cast<std::uint8_t>(value.value); break;
        case 2:
            // High byte first, the counterpart of GetDataAtOffset: 0x1234 is stored as 0x12, 0x34.
            bytes[0] = static_cast<std::uint8_t>(value.value >> 8);
            bytes[1] = static_cast<std::uint8_t>(value.value);
            break;
        case 4:
            bytes[0] = static_cast<std::uint8_t>(value.value >> 24);
            bytes[1] = static_cast<std::uint8_t>(value.value >> 16);
            bytes[2] = static_cast<std::uint8_t>(value.value >> 8);
            bytes[3] = static_cast<std::uint8_t>(value.value);
            break;
        default: SetResult(OXAResult_NoError); return true;
    }
    return SetDataAtOffset(value.offset, bytes, value.size);
}

bool DAREFrame::SetDataAtOffset(std::uint32_t offset, const void* source, std::uint32_t length) {
    if (SetBytesAtOffset(offset, source, length)) return true;
    SetResult(OXAResult_OutOfMemory);
    return false;
}

bool DAREFrame::SetBytesAtOffset(std::uint32_t offset, const void* source, std::uint32_t length) {
    if (!MakeDataOwned()) return false;
    // With 4 bytes held and a write at offset 10, the 6 bytes from 4 to 9 are overwritten first.
    const std::uint32_t end = mBuffer.GetDataLen();
    // A recycled buffer still holds an earlier frame's bytes: a gap never shows them.
    if (length != 0 && offset > end && !mBuffer.SetDataAtOffset(end, nullptr, offset - end)) return false;
    if (!mBuffer.SetDataAtOffset(offset, source, length)) return false;
    SetResult(OXAResult_NoError);
    return true;
}

bool DAREFrame::DiscardFront(std::uint32_t count) {
    if (!MakeDataOwned()) return false;
    mBuffer.DiscardFront(count);
    return true;
}

bool DAREFrame::ShiftDataRight(std::uint32_t count) {
    if (!MakeDataOwned()) return false;
    // Tested after MakeDataOwned, so even a shift by 0 leaves the frame with its own copy.
    if (count == 0) return true;
    if (!mBuffer.ShiftDataRight(count)) {
        SetResult(OXAResult_OutOfMemory);
        return false;
    }
    return true;
}

bool DAREFrame::SendToLowerBox() {
    OXABoxDARE* box = mBox;
    if (!box) {
        SetResult(OXAResult_InvalidObject);
        return false;
    }
    const std::uint32_t length = GetDataLen();
    OXAResult result = OXAResult_NoError;
    // An empty frame counts as sent without reaching the conduit, even when the box has none.
    if (length != 0) {
        OXAConduit* conduit = box->GetConduit();
        result = conduit ? conduit->WriteNext(box, GetDataPtr(), length) : OXAResult_NoObjectsAvailable;
    }
    SetResult(result);
    return !OxaFailed(result);
}
