/*
 * Flips the data of DARE frames in place, with the same code for both directions. The two frame
 * hooks lead to ProcessFrame, which looks at the method and calls ComplementFrame when it is 1.
 * The method arrives through the property hooks and is atomic, so it can change while a worker
 * thread is processing frames. A frame that should have been changed but could not be is released
 * here and goes no further.
 */
#include "oxaBoxDareSecurity.h"

#include <cstring>

#include "OxaBoxDARE/DAREControlThread.h"
#include "OxaBoxDARE/DAREFrame.h"
#include "oxaCore.h"
#include "oxaLog.h"

OXA_BOX_FACTORY(OXABoxType_DareSecurity, OXABoxDareSecurity);

// Holds no rows of its own: the method property is answered by OnGetProperty and OnSetProperty,
// which pass every other id to the base class.
const OXAPropertyRow OXABoxDareSecurity::kPropertyTable[] = {
    OxaEndOfProperties,
};

OXABoxDareSecurity::OXABoxDareSecurity(OXAConduit* conduit) : OXABoxDARE(OXABoxType_DareSecurity, conduit) {}

// Stopping the workers must stay in this destructor: by the time the base destructor runs, mMethod
// and the overridden hooks no longer exist.
OXABoxDareSecurity::~OXABoxDareSecurity() {
    // A worker in asynchronous mode must be out of the hooks before this part of the box goes.
    if (DAREControlThread* tx = GetTxThread()) tx->QuitRunningThread();
    if (DAREControlThread* rx = GetRxThread()) rx->QuitRunningThread();
}

const char* OXABoxDareSecurity::GetClassName() const { return "OXABoxDareSecurity"; }

OXAPropertyHierarchy OXABoxDareSecurity::ClassSearchHierarchy() {
    static const OXAPropertyTableList tables(kPropertyTable, OXABoxDARE::ClassSearchHierarchy());
    return tables.Tables();
}

OXAPropertyHierarchy OXABoxDareSecurity::GetPropertySearchHierarchy() const { return ClassSearchHierarchy(); }

const OXAPropertyRow* OXABoxDareSecurity::GetPropertyTable() const { return kPropertyTable; }

std::uint32_t OXABoxDareSecurity::GetDiagKind() { return OXADiagKind_Security; }

OXAResult OXABoxDareSecurity::OnGetProperty(std::uint32_t id, OxaInt* value, char* text, bool integer) {
    if (id != OXAProperty_DareSecurityMethod) return OXABoxDARE::OnGetProperty(id, value, text, integer);
    if (!integer) return OXAResult_PropertyTypeMismatch;
    if (!value) return OXAResult_InvalidObject;
    *value = mMethod.load();
    return OXAResult_NoError;
}

OXAResult OXABoxDareSecurity::OnSetProperty(std::uint32_t id, OxaInt value, const char* text, bool integer) {
    if (id != OXAProperty_DareSecurityMethod) return OXABoxDARE::OnSetProperty(id, value, text, integer);
    if (!integer) return OXAResult_PropertyTypeMismatch;
    // Any number is accepted; one other than 1 turns the change off from the next frame on.
    mMethod.store(static_cast<std::uint32_t>(value));
    return OXAResult_NoError;
}

int OXABoxDareSecurity::OnProcessIncomingFrame(DAREFrame* frame) { return ProcessFrame(frame); }

int OXABoxDareSecurity::OnProcessOutgoingFrame(DAREFrame* frame) { return ProcessFrame(frame); }

int OXABoxDareSecurity::ProcessFrame(DAREFrame* frame) {
    // The method is read once per frame, so a frame is changed whole or not at all. A null frame
    // also answers 0.
    if (!frame || mMethod.load() != kMethodComplement || ComplementFrame(frame)) return 0;
    // Unchanged bytes would reach the other side as garbage: the frame is dropped instead.
    frame->Release(false);
    return 1;
}

int OXABoxDareSecurity::ComplementFrame(DAREFrame* frame) {
    // The data may still be the sender's memory: the frame takes a copy to change.
    if (!frame->MakeDataOwned()) {
        DARE_LOG(this, OXADiagKind_Critical, OXAResult_OutOfMemory,
                 "OXABoxDareSecurity::ComplementFrame(): out of memory, frame dropped");
        return 0;
    }
    std::uint8_t* data = frame->GetDataPtr();
    const std::uint32_t length = frame->GetDataLen();
    std::uint32_t i = 0;
    // Whole words first, through memcpy because the data may not be aligned. With 10 bytes the
    // words at 0 and 4 are done, i stops at 8 and the byte loop finishes 8 and 9.
    for (; i + 4 <= length; i += 4) {
        std::uint32_t word = 0;
        std::memcpy(&word, data + i, sizeof word);
        word = ~word;
        std::memcpy(data + i, &word, sizeof word);
    }
    for (; i < length; ++i) data[i] = static_cast<std::uint8_t>(~data[i]);
    return 1;
}
