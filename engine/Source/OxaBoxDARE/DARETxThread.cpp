#include "OxaBoxDARE/DARETxThread.h"

#include "OxaBoxDARE/DAREFrame.h"
#include "OxaBoxDARE/oxaBoxDARE.h"
#include "oxaLog.h"

// The worker must not reach this part of the object once it is being destroyed.
DARETxThread::~DARETxThread() { StopWorker(); }

const char* DARETxThread::GetClassName() const { return "DARETxThread"; }

int DARETxThread::IsTransmitThread() const { return 1; }

void DARETxThread::GetEventList(OXAEvent** events, std::uint32_t* count) {
    events[0] = &FramesQueuedEvent();
    *count = 1;
}

int DARETxThread::ProcessFrame(DAREFrame* frame) {
    OXABoxDARE* box = GetBox();
    if (!box) return 1;
    DARE_LOG(this, OXADiagKind_Whisper, 0, "Sending frame %lu = %lu bytes",
             static_cast<unsigned long>(frame->GetFrameNumber()), static_cast<unsigned long>(frame->GetDataLen()));
    const int consumed = box->OnProcessOutgoingFrame(frame);
    if (IsAbandoned()) {
        // The box is gone: a frame it left is freed without it.
        if (!consumed) frame->Release(true);
        return 0;
    }
    if (consumed) return 0;
    frame->SetResult(box->SendFrameToLowerOXABox(frame));
    return 1;
}
