/*
 * Drives a box's protocol from tables and holds the frames that wait for their turn or for an
 * acknowledgement. An event goes through the queue to ProcessPendingEvents, which looks up the row
 * for the current phase and state, calls the box once per action bit and then moves to the row's
 * next state. The box supplies the phase array in Initialize, and a phase must be selected with
 * SetCurrentPhase before an event can match. The machine lock guards the tables and stays held
 * during calls into the box; a separate lock guards the two wait queues and is taken second where
 * both are needed.
 */
#include "OxaBoxDARE/DAREStateMachine.h"

#include <new>

#include "OxaBoxDARE/DAREControlThread.h"
#include "OxaBoxDARE/DAREFrame.h"
#include "OxaBoxDARE/oxaBoxDARE.h"
#include "oxaLog.h"
#include "oxaNames.h"

namespace {

// Destroys the frames outright. A plain Release could offer a frame marked for the wait queue to
// the box again while the queue is being emptied.
void FreeFrames(OXAQueue& queue) {
    while (OXAQueueItem* item = queue.PopFront()) static_cast<DAREFrame*>(item)->Release(true);
}

}  // namespace

DAREStateMachine::DAREStateMachine() = default;

DAREStateMachine::~DAREStateMachine() {
    // Normally Terminate has freed the frames and the array; what is left is freed here, and so
    // are the events nobody processed.
    {
        OXAMutexLock lock(mWaitQueueLock);
        FreeFrames(mReceiveWaitQueue);
        FreeFrames(mSendWaitQueue);
    }
    while (OXAQueueItem* item = PopFront()) delete static_cast<DAREStateEvent*>(item);
    delete[] mPhases;
}

const char* DAREStateMachine::GetClassName() const { return "DAREStateMachine"; }

// An owner that is none or not a DARE box leaves the phases as they are; only the base class sees
// it. The box pointer is stored before the array is fetched, so Box() already answers during that
// call.
bool DAREStateMachine::Initialize(DAREObjectOwner* owner) {
    if (auto* box = dynamic_cast<OXABoxDARE*>(owner)) {
        OXAMutexLock lock(mMachineLock);
        mBox.store(box);
        SetProtocolPhaseArray(box->GetProtocolPhaseArray(this));
    }
    return DAREObject::Initialize(owner);
}

// Frames and phases go first, under the machine lock, so no event is processed halfway through;
// the owner is unbound last. Queued events are not freed here: they stay until a later run of the
// queue or the destructor.
bool DAREStateMachine::Terminate() {
    {
        OXAMutexLock lock(mMachineLock);
        {
            OXAMutexLock queues(mWaitQueueLock);
            FreeFrames(mReceiveWaitQueue);
            FreeFrames(mSendWaitQueue);
        }
        delete[] mPhases;
        mPhases = nullptr;
        mPhaseCount.store(0);
        mBox.store(nullptr);
    }
    return DAREObject::Terminate();
}

void DAREStateMachine::SetProtocolPhaseArray(DAREPhaseEntry* phases) {
    OXAMutexLock lock(mMachineLock);
    // Setting the array already in use must not free it; it only starts over, with its saved
    // states cleared.
    if (phases != mPhases) delete[] mPhases;
    mPhases = phases;
    std::uint32_t count = 0;
    if (phases) {
        // Counts the entries up to the one without state names and marks each as not yet run: two
        // named entries and the end entry give a count of 2.
        for (; phases[count].stateNames != nullptr; ++count) phases[count].savedState = -1;
    } else {
        DARE_LOG(this, OXADiagKind_Whisper, 0,
                 "NOTE: DAREStateMachine::SetProtocolPhaseArray(): There will be no protocol state machine for this "
                 "box");
    }
    mPhaseCount.store(count);
    // No real phase id matches -1, so the next SetCurrentPhase is not mistaken for a repeat and
    // skipped.
    mCurrentPhaseId.store(-1);
    mCurrentState.store(-1);
}

// None before a phase is selected (index -1) or when the index lies outside the present array. The
// pointer leads into the array, so use it only while holding the machine lock.
DAREPhaseEntry* DAREStateMachine::GetCurrentPhase() {
    OXAMutexLock lock(mMachineLock);
    const std::int32_t index = mCurrentPhaseIndex.load();
    if (!mPhases || index < 0 || static_cast<std::uint32_t>(index) >= mPhaseCount.load()) return nullptr;
    return &mPhases[index];
}

const char* DAREStateMachine::PhaseName() {
    const DAREPhaseEntry* phase = GetCurrentPhase();
    return phase && phase->phaseName ? phase->phaseName : "UNKNOWN";
}

// The event has been processed, or ignored for want of a row, by the time this returns. Without a
// phase array or memory it is dropped with a log line.
void DAREStateMachine::AppendEvent(std::uint32_t eventId, std::uint32_t value) {
    OXAMutexLock lock(mMachineLock);
    if (!mPhases) {
        DARE_LOG(this, OXADiagKind_Critical, 0, "AppendEvent => There is no protocol state machine for this box");
        return;
    }
    auto* event = new (std::nothrow) DAREStateEvent(eventId, value);
    if (!event) {
        DARE_LOG(this, OXADiagKind_Critical, 0, "DAREStateMachine::AppendEvent(): Out of memory, discarding event!");
        return;
    }
    PushBack(event);
    ProcessPendingEvents();
}

void DAREStateMachine::ProcessPendingEvents() {
    OXAMutexLock lock(mMachineLock);
    if (!mPhases) {
        DARE_LOG(this, OXADiagKind_Critical, 0,
                 "ProcessPendingEvents => There is no protocol state machine for this box");
        return;
    }
    // An action may end the machine (Terminate): the events left wait for the next one.
    while (mPhases) {
        auto* event = static_cast<DAREStateEvent*>(PopFront());
        if (!event) break;
        const std::int32_t state = mCurrentState.load();
        if (const DAREFsaRow* found = FindFsaAction(static_cast<std::int32_t>(event->eventId), state)) {
            const DAREFsaRow row = *found;  // the actions may replace the array
            const auto bits = static_cast<std::uint32_t>(row.actions);
            // Example: actions 5 has bits 0 and 2 set, so the box is called with 1 and then with
            // 4, both times with the event's value.
            for (std::uint32_t bit = 0; bit < 32; ++bit) {
                if ((bits & (1u << bit)) == 0) continue;
                // The box is read anew for each bit: an action that terminates the machine clears
                // it, and the row's remaining actions are then skipped.
                if (OXABoxDARE* box = Box()) box->OnStateMachineAction(this, 1u << bit, event->eventValue);
            }
            // After a Terminate inside an action there is no state left to set. Otherwise the
            // outer row has the last word: if its next state is 3 and an action appended an event
            // that led to state 5, the machine ends in 3.
            if (GetOwner()) SetCurrentState(row.nextState);
        } else {
            const DAREPhaseEntry* phase = GetCurrentPhase();
            DARE_LOG(this, OXADiagKind_Whisper, 0, "NOTE =>  Ignoring %s event: %s (current state = %s)", PhaseName(),
                     OxaNameFromId(event->eventId, phase ? phase->eventNames : nullptr, "Event UNDEFINED"),
                     OxaNameFromId(static_cast<std::uint32_t>(state), phase ? phase->stateNames : nullptr,
                                   "State UNDEFINED"));
        }
        delete event;
    }
}

// Scans the current phase's rows in order, so the first match wins if a pair occurs twice. None
// means the event is ignored. Only four -1 together end the scan; a row with a single -1 is an
// ordinary row.
const DAREFsaRow* DAREStateMachine::FindFsaAction(std::int32_t event, std::int32_t state) {
    OXAMutexLock lock(mMachineLock);
    if (!mPhases) {
        DARE_LOG(this, OXADiagKind_Critical, 0, "FindFsaAction => There is no protocol state machine for this box");
        return nullptr;
    }
    const DAREPhaseEntry* phase = GetCurrentPhase();
    if (!phase) {
        DARE_LOG(this, OXADiagKind_Critical, 0,
                 "FindFsaAction => The current phase should not be NULL at this point.  Investigate and fix!");
        return nullptr;
    }
    if (!phase->rows) return nullptr;
    for (const DAREFsaRow* row = phase->rows;
         !(row->state == -1 && row->event == -1 && row->actions == -1 && row->nextState == -1); ++row) {
        if (row->state == state && row->event == event) return row;
    }
    return nullptr;
}

void DAREStateMachine::SetCurrentPhase(std::int32_t phaseId) {
    OXAMutexLock lock(mMachineLock);
    if (!mPhases) {
        DARE_LOG(this, OXADiagKind_Critical, 0, "SetCurrentPhase => There is no protocol state machine for this box");
        return;
    }
    if (phaseId == mCurrentPhaseId.load()) return;
    const std::uint32_t count = mPhaseCount.load();
    for (std::uint32_t i = 0; i < count; ++i) {
        if (mPhases[i].phaseId != phaseId) continue;
        mCurrentPhaseIndex.store(static_cast<std::int32_t>(i));
        mCurrentPhaseId.store(phaseId);
        // The phase resumes in the state it was last in, or -1 on its first run. The box gets no
        // separate state report for this.
        mCurrentState.store(mPhases[i].savedState);
        break;
    }
    // The second argument tells the box what changed: 0 for the phase, 1 for the state. The
    // machine lock is held here, but being recursive it lets the box call back on this thread.
    if (OXABoxDARE* box = Box()) box->OnStateMachineProgress(this, 0, static_cast<std::uint32_t>(phaseId));
}

void DAREStateMachine::SetCurrentState(std::int32_t state) {
    OXAMutexLock lock(mMachineLock);
    if (!mPhases) {
        DARE_LOG(this, OXADiagKind_Critical, 0, "SetCurrentState => There is no protocol state machine for this box");
        return;
    }
    // A row that leads back to its own state still runs its actions, but the box gets no progress
    // call.
    if (state == mCurrentState.load()) return;
    mCurrentState.store(state);
    // Without a current phase the state is kept but remembered by no phase.
    if (DAREPhaseEntry* phase = GetCurrentPhase()) phase->savedState = state;
    if (OXABoxDARE* box = Box()) box->OnStateMachineProgress(this, 1, static_cast<std::uint32_t>(state));
}

bool DAREStateMachine::AddFrameToWaitQueue(DAREFrame* frame, std::uint32_t receiveWindow,
                                           std::uint32_t sendWindow) {
    if (!frame) {
        SetResult(OXAResult_InvalidObject);
        return false;
    }
    // A frame can be linked in one queue only, so it leaves its present one first. If it is
    // refused below, it is in no queue at all.
    if (OXAQueue* queue = frame->GetQueue()) queue->Remove(frame);

    const DAREControlThread* thread = frame->GetOwningThread();
    // A frame without a control thread counts as received.
    const bool send = thread && thread->IsTransmitThread();
    OXAQueue& queue = send ? mSendWaitQueue : mReceiveWaitQueue;
    const std::uint32_t window = send ? sendWindow : receiveWindow;
    const char* name = send ? "Send" : "Receive";

    OXAResult result = OXAResult_NoError;
    {
        OXAMutexLock lock(mWaitQueueLock);
        // With a window of 4, a queue of 3 frames takes one more and a queue of 4 refuses; a
        // window of 0 refuses every frame.
        if (queue.GetCount() < window) {
            const std::uint32_t number = frame->GetSequenceNumber();
            OXAQueueItem* later = nullptr;
            // Finds the first frame with a higher number: 5 goes between 3 and 8, and a second 5
            // goes behind the first, since equal numbers are kept. If none is higher, the frame
            // goes to the end.
            for (OXAQueueItem* item = queue.First(); item; item = queue.Next(item)) {
                if (static_cast<DAREFrame*>(item)->GetSequenceNumber() > number) {
                    later = item;
                    break;
                }
            }
            const bool linked = later ? queue.InsertBefore(later, frame) : queue.PushBack(frame);
            if (!linked) result = OXAResult_GeneralError;
        } else {
            result = OXAResult_L2TPPacketNotInRxWindow;
        }
    }
    // Logged after the wait-queue lock is released, because a log line asks the owner box for its
    // name.
    if (result == OXAResult_L2TPPacketNotInRxWindow)
        DARE_LOG(this, OXADiagKind_Warning, 0,
                 "Cannot add frame %lu to the %s wait queue, will exceed the maximum %s window size of %lu",
                 static_cast<unsigned long>(frame->GetFrameNumber()), name, name, static_cast<unsigned long>(window));
    SetResult(result);
    return IsOk();
}
