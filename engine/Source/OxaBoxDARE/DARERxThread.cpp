#include "OxaBoxDARE/DARERxThread.h"

#include "OxaBoxDARE/DAREFrame.h"
#include "OxaBoxDARE/oxaBoxDARE.h"
#include "oxaLog.h"

// The worker must not reach this part of the object once it is being destroyed.
DARERxThread::~DARERxThread() { StopWorker(); }

const char* DARERxThread::GetClassName() const { return "DARERxThread"; }

int DARERxThread::IsTransmitThread() const { return 0; }

void DARERxThread::GetEventList(OXAEvent** events, std::uint32_t* count) {
    events[0] = &FramesQueuedEvent();
    events[1] = &GetTimerEvent();
    events[2] = &DeferredResultEvent();
    *count = 3;
}

int DARERxThread::ProcessFrame(DAREFrame* frame) {
    OXABoxDARE* box = GetBox();
    if (!box) return 1;
    DARE_LOG(this, OXADiagKind_Whisper, 0, "Received frame %lu = %lu bytes",
             static_cast<unsigned long>(frame->GetFrameNumber()), static_cast<unsigned long>(frame->GetDataLen()));
    const int consumed = box->OnProcessIncomingFrame(frame);
    if (IsAbandoned()) {
        // The box is gone: a frame it left is freed without it.
        if (!consumed) frame->Release(true);
        return 0;
    }
    if (consumed) return 0;
    frame->SetResult(box->SendFrameToUpperOXABox(frame));
    return 1;
}
