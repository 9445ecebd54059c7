#pragma once
#include <cstdint>

#include "OxaBoxDARE/DAREObject.h"
#include "oxaDynamicBuffer.h"
#include "oxaQueue.h"
#include "oxaTypes.h"

class DAREControlThread;
class OXABoxDARE;

// A number to write into a frame: `size` bytes (1, 2 or 4) of `value`, in network order, at
// `offset`.
struct DAREValueAtOffset {
    std::uint32_t offset;
    std::uint32_t size;
    std::uint32_t value;
};

// The unit of data in a DARE box: a block of bytes from the box below or above, or a message the
// box builds itself. A frame sits in at most one queue at a time (a control thread's free list
// or delivery queue, or a state machine's wait queue) and belongs to one thread at a time.
//
// Its data is either the caller's memory (attached, never written) or its own buffer; every
// writer first makes the data its own.
class DAREFrame : public DAREObject, public OXAQueueItem {
public:
    // The most idle frames a control thread keeps for reuse.
    static constexpr std::uint32_t kMaxFreeFrames = 10;
    static constexpr std::uint32_t kBufferStep = 20;

    DAREFrame();
    ~DAREFrame() override;

    const char* GetClassName() const override;
    // Binds the frame to its box (with one) and clears every field and the data.
    bool Initialize(DAREObjectOwner* owner) override;
    bool Terminate() override;

    // Done with the frame: offered to the box's wait queue when marked for it (1 when the box
    // took it), else kept on its control thread's free list or destroyed (0). With destroyNow it
    // is always destroyed. The frame must not be used afterwards.
    int Release(bool destroyNow);

    // The data. Writing through the pointer is for frames whose data is their own (after
    // MakeDataOwned); attached memory belongs to the caller.
    std::uint8_t* GetDataPtr() const;
    std::uint32_t GetDataLen() const;

    bool CopyData(const void* source, std::uint32_t length);
    void AttachData(const void* data, std::uint32_t length);
    bool MakeDataOwned();
    // Reads `size` bytes at `offset`: raw, or as a number in network order (sizes 1, 2 and 4)
    // written in host order. Fails with DAREDataSizeInvalid, copying nothing, past the end.
    bool GetDataAtOffset(std::uint32_t offset, std::uint32_t size, void* destination, bool raw);
    bool SetValueAtOffset(const DAREValueAtOffset& value);
    // Writes the bytes at the offset, growing the data; a gap behind the old end is zeroed.
    bool SetDataAtOffset(std::uint32_t offset, const void* source, std::uint32_t length);
    // The same write; a failure leaves the result word as the write left it.
    bool SetBytesAtOffset(std::uint32_t offset, const void* source, std::uint32_t length);
    bool DiscardFront(std::uint32_t count);
    // Makes room for a header of `count` bytes in front of the data.
    bool ShiftDataRight(std::uint32_t count);
    // Writes the data into the box below the owner box.
    bool SendToLowerBox();

    OXABoxDARE* GetOwnerBox() const { return mBox; }

    bool GetPlaceOnWaitQueue() const { return mPlaceOnWaitQueue != 0; }
    void SetPlaceOnWaitQueue(bool place) { mPlaceOnWaitQueue = place ? 1 : 0; }
    bool IsExternalData() const { return mExternalData != 0; }
    bool IsReceivedData() const { return mReceivedData != 0; }
    void SetReceivedData(bool received) { mReceivedData = received ? 1 : 0; }
    std::uint32_t GetFrameNumber() const { return mFrameNumber; }
    void SetFrameNumber(std::uint32_t number) { mFrameNumber = number; }
    std::uint32_t GetStamp() const { return mStamp; }
    void SetStamp(std::uint32_t stamp) { mStamp = stamp; }
    DAREControlThread* GetOwningThread() const { return mOwningThread; }
    void SetOwningThread(DAREControlThread* thread) { mOwningThread = thread; }
    std::uint32_t GetSequenceNumber() const { return mSequenceNumber; }
    void SetSequenceNumber(std::uint32_t number) { mSequenceNumber = number; }
    std::uint32_t GetDeliveryCount() const { return mDeliveryCount; }
    void IncrementDeliveryCount() { ++mDeliveryCount; }

private:
    void ClearFields();

    std::uint32_t mPlaceOnWaitQueue = 0;
    std::uint32_t mExternalData = 0;
    std::uint32_t mReceivedData = 0;
    std::uint32_t mFrameNumber = 0;
    std::uint32_t mStamp = 0;
    DAREControlThread* mOwningThread = nullptr;
    std::uint32_t mSequenceNumber = 0;
    std::uint32_t mDeliveryCount = 0;
    const std::uint8_t* mExternalPtr = nullptr;
    std::uint32_t mExternalLen = 0;
    OXADynamicBuffer mBuffer{kBufferStep, false};
    OXABoxDARE* mBox = nullptr;  // the owner as a DARE box, or none
};
