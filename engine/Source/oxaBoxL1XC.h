#pragma once
#include <atomic>
#include <cstdint>

#include "OxaBoxDARE/oxaBoxDARE.h"
#include "oxaThreadCommon.h"
#include "oxaTypes.h"

class DAREFrame;
class OXAConduit;

// The layer-1 crossover (box type 0x05200500): it joins two conduits at their bottom, as a wire
// would. Every frame written down into the crossover box of one conduit comes up out of the
// crossover box of the other after a short delay.
//
// Linking: the user sets L1XCPeerConduit of each box to the other conduit before Open; at Open a
// box writes itself into the other conduit as its peer box (L1XCPeerL1XCBox), at Close it takes
// itself out again. Frames toward a side that is not open are dropped.
//
// Both control threads run asynchronously, so the delay and the hand-off run on the box's own
// workers. The hand-off is safe against the other side closing or being destroyed at the same
// moment: a peer box is reached only while it is known to be alive, and a box that goes waits
// until no hand-off into it is running.
class OXABoxL1XC : public OXABoxDARE {
public:
    static constexpr std::uint32_t kDefaultDelayMs = 1;
    static constexpr std::uint32_t kCopyGrowthStep = 20;

    explicit OXABoxL1XC(OXAConduit* conduit);
    ~OXABoxL1XC() override;

    const char* GetClassName() const override;
    OXAPropertyHierarchy GetPropertySearchHierarchy() const override;
    const OXAPropertyRow* GetPropertyTable() const override;
    static OXAPropertyHierarchy ClassSearchHierarchy();

    std::uint32_t GetDiagKind() override;
    OXAResult OnGetProperty(std::uint32_t id, OxaInt* value, char* text, bool integer) override;
    OXAResult OnSetProperty(std::uint32_t id, OxaInt value, const char* text, bool integer) override;
    void OnProtocolClose() override;
    void OnProtocolOpen() override;
    int OnProcessIncomingFrame(DAREFrame* frame) override;
    int OnProcessOutgoingFrame(DAREFrame* frame) override;

    std::uint32_t GetCrossoverDelay() const { return mDelay.load(); }
    OXAConduit* GetPeerConduit() const { return mPeerConduit.load(); }
    OXABoxL1XC* GetPeerBox();

private:
    class Registry;

    // Sleeps the crossover delay; false when the box began to close or go meanwhile.
    bool SleepDelay();
    // Hands the bytes to the peer box's receive thread. False when there was no peer to take
    // them; `failed` tells a peer that refused them.
    bool HandOff(const void* data, std::uint32_t length, bool* failed);

    static const OXAPropertyRow kPropertyTable[];

    std::atomic<std::uint32_t> mDelay{kDefaultDelayMs};
    std::atomic<OXAConduit*> mPeerConduit{nullptr};
    // Under the registry lock: the peer box (always a live crossover box or none), whether
    // frames of a peer are taken, and the hand-offs and calls that rely on this box being alive.
    OXABoxL1XC* mPeerBox = nullptr;
    bool mAccepting = false;
    std::uint32_t mUses = 0;
    // Set when the box closes or goes: a frame waiting out its delay is dropped.
    OXAEvent mStop{true};
};
