#pragma once
#include <atomic>
#include <cstdint>

#include "OxaBoxDARE/oxaBoxDARE.h"
#include "oxaTypes.h"

class DAREFrame;
class OXAConduit;
class OXABoxDataFlowTracker;

// Told of every frame that passes the tracker: the box, the direction (1 incoming from below,
// 0 outgoing from above), the frame's data and its length. Called on the thread that processes
// the frame; the data is valid only until the call returns.
using OXADataFlowCallback = void (*)(OXABoxDataFlowTracker* box, std::uint32_t direction, const void* data,
                                     std::uint32_t length);

// A tap (box type 0x05040100): passes every frame unchanged in both directions and reports each
// one, with its direction, to a callback.
class OXABoxDataFlowTracker : public OXABoxDARE {
public:
    static constexpr std::uint32_t kIncoming = 1;
    static constexpr std::uint32_t kOutgoing = 0;

    explicit OXABoxDataFlowTracker(OXAConduit* conduit);
    ~OXABoxDataFlowTracker() override;

    const char* GetClassName() const override;
    OXAPropertyHierarchy GetPropertySearchHierarchy() const override;
    const OXAPropertyRow* GetPropertyTable() const override;
    static OXAPropertyHierarchy ClassSearchHierarchy();

    std::uint32_t GetDiagKind() override;
    int OnProcessIncomingFrame(DAREFrame* frame) override;
    int OnProcessOutgoingFrame(DAREFrame* frame) override;

    void ReportFrame(DAREFrame* frame, std::uint32_t direction);

    std::atomic<OXADataFlowCallback> m_DataFlowCallback{nullptr};

private:
    static const OXAPropertyRow kPropertyTable[];
};
