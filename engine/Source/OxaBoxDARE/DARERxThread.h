#pragma once
#include "OxaBoxDARE/DAREControlThread.h"

// The receive control thread of a DARE box: blocks from the box below enter the box here and
// go up unless the box's hook takes them. Its worker also handles the box's timer expiries and
// deferred results.
class DARERxThread : public DAREControlThread {
public:
    DARERxThread() = default;
    ~DARERxThread() override;

    const char* GetClassName() const override;
    int IsTransmitThread() const override;
    void GetEventList(OXAEvent** events, std::uint32_t* count) override;
    int ProcessFrame(DAREFrame* frame) override;
};
