/*
 * Reports passing DARE frames to a callback and lets them go on. Both frame hooks call ReportFrame
 * with their direction and then answer 0, whether or not a callback is set. The callback is an
 * atomic pointer shared between the property system and the threads that process frames.
 */
#include "oxaBoxDataFlowTracker.h"

#include "OxaBoxDARE/DAREControlThread.h"
#include "OxaBoxDARE/DAREFrame.h"
#include "oxaCore.h"
#include "oxaLog.h"

OXA_BOX_FACTORY(OXABoxType_DataFlowTracker, OXABoxDataFlowTracker);

// The function pointer is set and read as an integer property, so the caller must pass the address
// of a function with exactly the OXADataFlowCallback signature.
const OXAPropertyRow OXABoxDataFlowTracker::kPropertyTable[] = {
    OxaIntegerProperty<&OXABoxDataFlowTracker::m_DataFlowCallback>(OXAProperty_DataFlowTrackerCallback,
                                                                   OXAAccess_Always),
    OxaEndOfProperties,
};

OXABoxDataFlowTracker::OXABoxDataFlowTracker(OXAConduit* conduit) : OXABoxDARE(OXABoxType_DataFlowTracker, conduit) {}

// The workers have to end here, while m_DataFlowCallback and the overridden hooks still exist; the
// base destructor would be too late.
OXABoxDataFlowTracker::~OXABoxDataFlowTracker() {
    // A worker in asynchronous mode must be out of the hooks before this part of the box goes.
    if (DAREControlThread* tx = GetTxThread()) tx->QuitRunningThread();
    if (DAREControlThread* rx = GetRxThread()) rx->QuitRunningThread();
}

const char* OXABoxDataFlowTracker::GetClassName() const { return "OXABoxDataFlowTracker"; }

OXAPropertyHierarchy OXABoxDataFlowTracker::ClassSearchHierarchy() {
    static const OXAPropertyTableList tables(kPropertyTable, OXABoxDARE::ClassSearchHierarchy());
    return tables.Tables();
}

OXAPropertyHierarchy OXABoxDataFlowTracker::GetPropertySearchHierarchy() const { return ClassSearchHierarchy(); }

const OXAPropertyRow* OXABoxDataFlowTracker::GetPropertyTable() const { return kPropertyTable; }

std::uint32_t OXABoxDataFlowTracker::GetDiagKind() { return OXADiagKind_DFTracker; }

int OXABoxDataFlowTracker::OnProcessIncomingFrame(DAREFrame* frame) {
    ReportFrame(frame, kIncoming);
    return 0;
}

int OXABoxDataFlowTracker::OnProcessOutgoingFrame(DAREFrame* frame) {
    ReportFrame(frame, kOutgoing);
    return 0;
}

void OXABoxDataFlowTracker::ReportFrame(DAREFrame* frame, std::uint32_t direction) {
    // Loaded once into a local: testing and calling the member separately could call null if
    // another thread cleared it in between. A call already under way may still use the old
    // callback after a change.
    const OXADataFlowCallback callback = m_DataFlowCallback.load();
    if (!callback) {
        DARE_LOG(this, OXADiagKind_Whisper, 0,
                 "OXABoxDataFlowTracker => m_DataFlowCallback is NULL...not sending data flow info to callback");
        return;
    }
    if (frame) callback(this, direction, frame->GetDataPtr(), frame->GetDataLen());
}
