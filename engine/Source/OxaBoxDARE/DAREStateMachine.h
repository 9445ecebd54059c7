#pragma once
#include <atomic>
#include <cstdint>

#include "OxaBoxDARE/DAREObject.h"
#include "oxaQueue.h"
#include "oxaThreadCommon.h"
#include "oxaTypes.h"

class DAREFrame;
class OXABoxDARE;

// One row of a phase's table: in `state`, on `event`, run the actions whose bits are set (bit i
// runs action 1 << i, lowest first), then go to `nextState`. A row of four -1 ends the table.
struct DAREFsaRow {
    std::int32_t state;
    std::int32_t event;
    std::int32_t actions;
    std::int32_t nextState;
};

// One phase of a box's protocol. An entry whose state names are none ends the array.
struct DAREPhaseEntry {
    std::int32_t phaseId;
    const char* phaseName;
    const OXANameEntry* stateNames;
    const OXANameEntry* eventNames;
    const OXANameEntry* actionNames;  // keyed by each action's bit value
    const DAREFsaRow* rows;
    std::int32_t savedState;  // the state the phase was last in; -1 before it ran
};

// An event waiting in a state machine's event queue.
class DAREStateEvent : public OXAQueueItem {
public:
    DAREStateEvent(std::uint32_t id, std::uint32_t value) : eventId(id), eventValue(value) {}
    std::uint32_t eventId;
    std::uint32_t eventValue;
};

// The table-driven state machine of a DARE box, and the keeper of its two wait queues (frames
// out of order, frames not yet acknowledged). Events are processed at once, on the thread that
// appends them, under the machine's lock; every action and every change of phase or state is a
// call into the owner box. The lock is recursive, so an action may append an event, which is
// processed inside that action before the outer row sets its next state.
class DAREStateMachine : public DAREObject, public OXAQueue {
public:
    DAREStateMachine();
    ~DAREStateMachine() override;

    const char* GetClassName() const override;
    // Fetches a fresh phase array from the owner box and binds to it.
    bool Initialize(DAREObjectOwner* owner) override;
    // Frees the frames of both wait queues and the phase array.
    bool Terminate() override;

    // Takes ownership of an array made with new[] (or none).
    void SetProtocolPhaseArray(DAREPhaseEntry* phases);
    void AppendEvent(std::uint32_t eventId, std::uint32_t value);
    void ProcessPendingEvents();
    const DAREFsaRow* FindFsaAction(std::int32_t event, std::int32_t state);
    void SetCurrentPhase(std::int32_t phaseId);
    void SetCurrentState(std::int32_t state);
    DAREPhaseEntry* GetCurrentPhase();
    std::int32_t GetCurrentState() const { return mCurrentState; }
    std::int32_t GetCurrentPhaseId() const { return mCurrentPhaseId; }
    std::uint32_t GetPhaseCount() const { return mPhaseCount; }

    // Queues the frame in ascending sequence order on the receive or send wait queue (by the
    // direction of its control thread); refuses it with L2TPPacketNotInRxWindow when the queue
    // already holds `window` frames.
    bool AddFrameToWaitQueue(DAREFrame* frame, std::uint32_t receiveWindow, std::uint32_t sendWindow);
    // The box searches and trims the wait queues under the wait-queue lock, which is never
    // taken around a call into the box.
    OXAQueue& GetReceiveWaitQueue() { return mReceiveWaitQueue; }
    OXAQueue& GetSendWaitQueue() { return mSendWaitQueue; }
    OXAMutex& GetWaitQueueLock() { return mWaitQueueLock; }
    OXAMutex& GetLock() { return mMachineLock; }

private:
    OXABoxDARE* Box() const { return mBox.load(); }
    const char* PhaseName();

    OXAQueue mReceiveWaitQueue;
    OXAQueue mSendWaitQueue;
    OXAMutex mMachineLock;
    OXAMutex mWaitQueueLock;
    // Changed under the machine lock; atomic, since the box may read them from any thread.
    std::atomic<std::int32_t> mCurrentPhaseIndex{-1};
    std::atomic<std::int32_t> mCurrentState{-1};
    std::atomic<std::int32_t> mCurrentPhaseId{-1};
    std::atomic<std::uint32_t> mPhaseCount{0};
    DAREPhaseEntry* mPhases = nullptr;
    std::atomic<OXABoxDARE*> mBox{nullptr};
};
