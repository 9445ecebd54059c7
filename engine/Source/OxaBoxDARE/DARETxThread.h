#pragma once
#include "OxaBoxDARE/DAREControlThread.h"

// The transmit control thread of a DARE box: blocks from the box above, and the messages the
// box builds itself, leave the box here and go down unless the box's hook takes them.
class DARETxThread : public DAREControlThread {
public:
    DARETxThread() = default;
    ~DARETxThread() override;

    const char* GetClassName() const override;
    int IsTransmitThread() const override;
    void GetEventList(OXAEvent** events, std::uint32_t* count) override;
    int ProcessFrame(DAREFrame* frame) override;
};
