/*
 * Carries blocks between the neighbouring boxes through two control threads, and keeps the open,
 * close and failure state of the box. Blocks from below are pulled in Notification and go to the
 * receive thread; blocks from above enter Write and go to the transmit thread. Open starts the
 * threads, calls the protocol hook and waits; a hook reports progress through SetObjectState,
 * which signals the event that WaitForState sleeps on. The first failure is held in the last
 * result and turns into the broken bit until the next Open clears it. Close must come before
 * destruction, as it ends the threads and the ownership set up by Open.
 */
#include "OxaBoxDARE/oxaBoxDARE.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "oxaConduit.h"
#include "oxaCore.h"
#include "oxaLog.h"
#include "oxaNames.h"
#include "oxaPlatform.h"

OXA_BOX_FACTORY(OXABoxType_DARE, OXABoxDARE);

namespace {

// Gives GetName a text to return before SetAlias first runs. It has static storage, so it is not
// kept in the list of allocated aliases.
const char kNoAlias[] = "";

constexpr std::uint32_t kBrokenBit = OXAObjectState_Broken;

}  // namespace

// Holds the terminator alone: the DARE properties are answered by OnGetProperty and OnSetProperty,
// and the search then goes on to the tables of OXABox.
const OXAPropertyRow OXABoxDARE::kPropertyTable[] = {
    OxaEndOfProperties,
};

OXABoxDARE::OXABoxDARE(OXAConduit* conduit) : OXABoxDARE(OXABoxType_DARE, conduit) {}

// A failed thread allocation leaves a null pointer instead of throwing. Code that uses the threads
// therefore tests them, and Open answers OXAResult_DAREControlThreadInitFail.
OXABoxDARE::OXABoxDARE(std::uint32_t boxType, OXAConduit* conduit)
    : OXABox(boxType, conduit),
      mRxThread(new (std::nothrow) DARERxThread),
      mTxThread(new (std::nothrow) DARETxThread),
      mAlias(kNoAlias) {}

OXABoxDARE::~OXABoxDARE() {
    // The workers go first: nothing of the box may be used by them afterwards.
    DAREControlThread::Destroy(mTxThread);
    // Cleared at once, because the rest of the destructor still runs code of this object and must
    // find no pointer to a destroyed thread.
    mTxThread = nullptr;
    DAREControlThread::Destroy(mRxThread);
    mRxThread = nullptr;
    // Said here, while the box can still give its name to the line.
    if (GetOwner()) {
        DARE_LOG(this, OXADiagKind_Critical, 0, "Did not call %s::Terminate().  Please fix this.", "DAREObject");
        DAREObject::Terminate();
    }
}

// ---- names

const char* OXABoxDARE::GetClassName() const { return "OXABoxDARE"; }

// The acquire load pairs with the release store in SetAlias, so a thread that sees a new pointer
// also sees the characters behind it.
const char* OXABoxDARE::GetName() { return mAlias.load(std::memory_order_acquire); }

// Copies at most 49 bytes: a 60-byte text keeps its first 49, with the terminator at index 49.
// Null gives an empty text, and a failed allocation leaves the current alias in place.
void OXABoxDARE::SetAlias(const char* text) {
    std::unique_ptr<char[]> copy(new (std::nothrow) char[kAliasSize]);
    if (!copy) return;
    std::size_t n = text ? std::strlen(text) : 0;
    if (n > kAliasSize - 1) n = kAliasSize - 1;
    if (n) std::memcpy(copy.get(), text, n);
    copy[n] = '\0';
    std::lock_guard<std::mutex> lock(mAliasLock);
    mAlias.store(copy.get(), std::memory_order_release);
    // Moving the owner does not move the characters, so the pointer just published stays valid.
    // Earlier texts remain in the list until the box is destroyed, since another thread may still
    // be printing one.
    mAliasTexts.push_back(std::move(copy));
}

bool OXABoxDARE::IsInitialized() { return GetOwner() != nullptr; }

DARERxThread* OXABoxDARE::GetRxThread() { return mRxThread; }

DARETxThread* OXABoxDARE::GetTxThread() { return mTxThread; }

// Tests one bit, so a box that is open and also broken still counts as open.
bool OXABoxDARE::IsOpen() const { return (GetState() & OXAObjectState_Open) != 0; }

// ---- properties

OXAPropertyHierarchy OXABoxDARE::ClassSearchHierarchy() {
    // Built on the first call and shared by later ones; the table of this class is joined with the
    // hierarchy of the base.
    static const OXAPropertyTableList tables(kPropertyTable, OXABox::ClassSearchHierarchy());
    return tables.Tables();
}

const OXAPropertyRow* OXABoxDARE::ClassPropertyTable() { return kPropertyTable; }

OXAPropertyHierarchy OXABoxDARE::GetPropertySearchHierarchy() const { return ClassSearchHierarchy(); }

const OXAPropertyRow* OXABoxDARE::GetPropertyTable() const { return kPropertyTable; }

// Unimplemented alone passes the request on to OXABox. A type mismatch or other failure from the
// hook is final.
OXAResult OXABoxDARE::GetProperty(std::uint32_t id, char (&value)[OXAPropertyStringSize]) {
    const OXAResult result = OnGetProperty(id, nullptr, value, false);
    return result == OXAResult_Unimplemented ? OXABox::GetProperty(id, value) : result;
}

OXAResult OXABoxDARE::GetProperty(std::uint32_t id, OxaInt* value) {
    const OXAResult result = OnGetProperty(id, value, nullptr, true);
    return result == OXAResult_Unimplemented ? OXABox::GetProperty(id, value) : result;
}

OXAResult OXABoxDARE::SetProperty(std::uint32_t id, const char* value) {
    const OXAResult result = OnSetProperty(id, 0, value, false);
    return result == OXAResult_Unimplemented ? OXABox::SetProperty(id, value) : result;
}

OXAResult OXABoxDARE::SetProperty(std::uint32_t id, OxaInt value) {
    const OXAResult result = OnSetProperty(id, value, nullptr, true);
    return result == OXAResult_Unimplemented ? OXABox::SetProperty(id, value) : result;
}

// The id is examined before the type, so an unknown id yields Unimplemented through either
// overload and OXABox still gets its turn. A known id asked for in the wrong type yields a
// mismatch.
OXAResult OXABoxDARE::OnGetProperty(std::uint32_t id, OxaInt* value, char* text, bool integer) {
    // The alias is a text, the others are integers; the other overload does not reach them.
    if (id == OXAProperty_DAREAliasName) {
        if (integer || !text) return OXAResult_PropertyTypeMismatch;
        OxaCopyPropertyString(text, OXAPropertyStringSize, GetName(), kAliasSize);
        return OXAResult_NoError;
    }
    OxaInt answer = 0;
    switch (id) {
        case OXAProperty_DAREEnableFrameDiags: answer = mFrameDiags.load(); break;
        case OXAProperty_DARERunUnitTest: return integer ? OXAResult_PropertyNotGettable : OXAResult_PropertyTypeMismatch;
        case OXAProperty_DARETimeoutClose: answer = mCloseTimeout.load(); break;
        case OXAProperty_DARETimeoutOpen: answer = mOpenTimeout.load(); break;
        // UseAsync with a first argument of 0 queries the mode; OnSetProperty passes 1 to change
        // it. A missing thread reads as 0.
        case OXAProperty_DAREUseAsyncRX: answer = mRxThread ? static_cast<OxaInt>(mRxThread->UseAsync(0, 0)) : 0; break;
        case OXAProperty_DAREUseAsyncTX: answer = mTxThread ? static_cast<OxaInt>(mTxThread->UseAsync(0, 0)) : 0; break;
        default: return OXAResult_Unimplemented;
    }
    if (!integer) return OXAResult_PropertyTypeMismatch;
    if (!value) return OXAResult_InvalidObject;
    *value = answer;
    return OXAResult_NoError;
}

OXAResult OXABoxDARE::OnSetProperty(std::uint32_t id, OxaInt value, const char* text, bool integer) {
    if (id == OXAProperty_DAREAliasName) {
        if (integer) return OXAResult_PropertyTypeMismatch;
        SetAlias(text);
        return OXAResult_NoError;
    }
    // This first switch sorts out unknown ids before the type check. Without it, a text property
    // that belongs to OXABox would end as a type mismatch here. An id added to the second switch
    // must be listed in this one too.
    switch (id) {
        case OXAProperty_DAREEnableFrameDiags:
        case OXAProperty_DARERunUnitTest:
        case OXAProperty_DARETimeoutClose:
        case OXAProperty_DARETimeoutOpen:
        case OXAProperty_DAREUseAsyncRX:
        case OXAProperty_DAREUseAsyncTX: break;
        default: return OXAResult_Unimplemented;
    }
    if (!integer) return OXAResult_PropertyTypeMismatch;
    switch (id) {
        case OXAProperty_DAREEnableFrameDiags: mFrameDiags.store(static_cast<std::uint32_t>(value)); break;
        // Writing the property is the trigger; the value itself is ignored.
        case OXAProperty_DARERunUnitTest: RunUnitTest(); break;
        // The cast wraps negative values: -1 is stored as 4294967295 seconds. A new timeout takes
        // effect at the next Close, because WaitForState receives it as an argument.
        case OXAProperty_DARETimeoutClose: mCloseTimeout.store(static_cast<std::uint32_t>(value)); break;
        case OXAProperty_DARETimeoutOpen: mOpenTimeout.store(static_cast<std::uint32_t>(value)); break;
        case OXAProperty_DAREUseAsyncRX:
            if (mRxThread) mRxThread->UseAsync(1, value != 0 ? 1 : 0);
            break;
        case OXAProperty_DAREUseAsyncTX:
            if (mTxThread) mTxThread->UseAsync(1, value != 0 ? 1 : 0);
            break;
        default: break;
    }
    return OXAResult_NoError;
}

// ---- state

void OXABoxDARE::SetState(std::uint32_t, bool) {}

// The one path by which this class changes its state. It adds the broken bit where due, stores the
// state, wakes a waiter and reports a break to the conduit. Zero is ignored.
void OXABoxDARE::SetObjectState(std::uint32_t state) {
    if (state == 0) return;
    if (state != GetState())
        DARE_LOG(this, OXADiagKind_Whisper, 0, "%s state change = %s", GetClassName(), OxaObjectStateName(state));
    if (state & OXAObjectState_Open) mHasBeenOpen.store(1);
    // While a failure is held, a new state gains the broken bit: Opening becomes Opening plus
    // Broken. Closed is left as given, so a failed box can still reach a plain closed state.
    if (!(state & OXAObjectState_Closed) && OxaFailed(mLastResult.load())) state |= kBrokenBit;
    // The qualified call is needed, since this class overrides SetState with an empty body.
    OXABox::SetState(state, false);
    // Opening and Closing do not signal. A failure during them is noticed by WaitForState when it
    // tests the broken bit after a wait slice.
    if (state & (OXAObjectState_Closed | OXAObjectState_Open)) mStateChange.Set();
    // The exchange lets one thread send the notification, once per Open. A box that breaks before
    // it has been open sends none; its failure comes back as the result of Open.
    if (mHasBeenOpen.load() && (state & kBrokenBit) && mBrokenNotified.exchange(1) == 0)
        Notify(0, OXAResult_ConduitBroken, static_cast<OxaInt>(mLastResult.load()), true);
}

// Stores a failure only while none is held. If another thread changes the value first, the
// exchange fails, reloads it into `last`, and the loop decides again, so the earlier failure wins.
int OXABoxDARE::SetLastResult(OXAResult result) {
    OXAResult last = mLastResult.load();
    for (;;) {
        if (OxaFailed(last)) return 1;
        if (!OxaFailed(result)) return 0;
        if (mLastResult.compare_exchange_weak(last, result)) break;
    }
    // Applying the current state again makes SetObjectState add the broken bit and send the
    // notification now that a failure is held.
    SetObjectState(GetState());
    return 1;
}

// Waits in short slices so that a broken box or a closing conduit ends the wait early. The answer
// goes through SetLastResult, so a timeout or cancellation here also breaks the box.
OXAResult OXABoxDARE::WaitForState(std::uint32_t seconds, std::uint32_t wantedState) {
    OXAResult answer = OXAResult_DARETimeout;
    OXAResult lastWait = OXAResult_NoError;
    bool signalled = false;
    bool cancelled = false;
    // 15 seconds make 150 slices of 100 ms. The 64-bit product cannot overflow for a 32-bit number
    // of seconds. Zero seconds skip the loop, and the state is judged as it stands.
    const std::uint64_t slices = static_cast<std::uint64_t>(seconds) * 10u;
    for (std::uint64_t i = 1; i <= slices; ++i) {
        lastWait = mStateChange.Wait(kWaitSliceMs);
        if (lastWait == OXAResult_NoError) {
            signalled = true;
            break;
        }
        OXAConduit* conduit = GetConduit();
        const std::uint32_t conduitState = conduit ? conduit->GetState() : 0;
        // Reached when a slice ended without the event. A box without a conduit is judged by its
        // own state alone.
        if ((GetState() & kBrokenBit) || (conduitState & (kBrokenBit | OXAObjectState_CloseRequested))) {
            answer = OXAResult_OperationCancelled;
            cancelled = true;
            break;
        }
        if (i % 10 == 0)
            DARE_LOG(this, OXADiagKind_Whisper, 0, "Have waited %lu sec for %s state to occur",
                     static_cast<unsigned long>(i / 10), OxaObjectStateName(wantedState));
        OxaPumpMessages(0);
    }
    // Compares the whole state, not one bit: Open together with Broken does not satisfy a wait for
    // Open. The wanted state wins even when the loop was cancelled.
    if (GetState() == wantedState) {
        answer = OXAResult_NoError;
    } else if (!cancelled) {
        if (lastWait == OXAResult_EventTimeout) {
            DARE_LOG(this, OXADiagKind_Critical, 0, "Timed out waiting for the %s driver to complete it's %s attempt.",
                     GetClassName(), OxaObjectStateName(wantedState));
            answer = OXAResult_EventTimeout;
        } else if (signalled) {
            answer = OXAResult_DARETimeout;
        }
    }
    SetLastResult(answer);
    // Returns the held failure rather than the local answer. If the protocol recorded an error
    // while opening, the wait is cancelled, yet the caller receives the protocol's error and not
    // OperationCancelled.
    return GetLastResult();
}

// The open lock is held through the wait. Close takes a different lock, so it can run while an
// Open is still waiting.
OXAResult OXABoxDARE::Open() {
    OXAMutexLock lock(mOpenLock);
    const std::uint32_t state = GetState();
    if (state & OXAObjectState_Open) return OXAResult_NoError;
    if (state & OXAObjectState_Opening) return OXAResult_Executing;
    if (state & OXAObjectState_Closing) return OXAResult_ObjectBusy;

    if (GetName()[0] == '\0') {
        // Reached when no alias was set beforehand. The address is padded to at least eight hex
        // digits, so 0x12ABCD ends the alias with ":0012ABCD]". SetAlias then applies its own
        // length limit.
        char alias[128];
        const int n = std::snprintf(alias, sizeof alias, "[%.*s:%.8lX]", DAREObject::kMaxPrefixName, GetClassName(),
                                    static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(this)));
        if (n > 0) SetAlias(alias);
    }

    OXAResult result = OXAResult_NoError;
    // The chain stops at the first failure and keeps its result. The box itself comes last, so
    // IsInitialized does not report true before both threads are ready.
    if (!mTxThread || !mRxThread) {
        result = OXAResult_DAREControlThreadInitFail;
    } else if (!mTxThread->Initialize(this)) {
        result = mTxThread->GetResult();
    } else if (!mRxThread->Initialize(this)) {
        result = mRxThread->GetResult();
    } else if (!DAREObject::Initialize(this)) {
        result = DAREObject::GetResult();
    }

    if (!OxaFailed(result)) {
        // The remains of the last session must go before the state changes: an old failure would
        // mark Opening as broken. The event must be reset before OnProtocolOpen, since the plain
        // box signals it inside that call and a later reset would lose the signal.
        mStateChange.Reset();
        mBrokenNotified.store(0);
        mLastResult.store(OXAResult_NoError);
        mHasBeenOpen.store(0);
        {
            OXAMutexLock stamp(mStampLock);
            mNextFrameNumber = 1;
        }
        SetObjectState(OXAObjectState_Opening);
        OnProtocolOpen();
        // For the plain box the event is already set here, so the first slice ends the wait.
        result = WaitForState(mOpenTimeout.load(), OXAObjectState_Open);
    }
    if (OxaFailed(result)) DARE_LOG(this, OXADiagKind_DiagResult, result, "%s::Open()", GetClassName());
    return result;
}

// Every path ends the box object and both threads, even when the box was closed already.
OXAResult OXABoxDARE::Close() {
    OXAMutexLock lock(mCloseLock);
    const std::uint32_t state = GetState();
    OXAResult result = OXAResult_NoError;
    if (state & OXAObjectState_Closed) {
        result = OXAResult_NoError;
    } else if (state & OXAObjectState_Closing) {
        result = OXAResult_Executing;
    } else {
        SetObjectState(OXAObjectState_Closing);
        // Reset before the hook for the same reason as in Open: OnProtocolClose may reach Closed
        // and signal before it returns.
        mStateChange.Reset();
        OnProtocolClose();
        result = WaitForState(mCloseTimeout.load(), OXAObjectState_Closed);
        // WaitForState returns a failure held from earlier, so a broken box would seem to fail its
        // close. Reaching Closed is what counts here.
        if (GetState() & OXAObjectState_Closed) result = OXAResult_NoError;
    }
    // The threads end after the wait, not before it, so that a protocol can still exchange frames
    // while closing.
    DAREObject::Terminate();
    if (mRxThread) mRxThread->Terminate();
    if (mTxThread) mTxThread->Terminate();
    if (OxaFailed(result)) DARE_LOG(this, OXADiagKind_DiagResult, result, "%s::Close()", GetClassName());
    return result;
}

// ---- data

OXAResult OXABoxDARE::Write(const void* buffer, std::uint32_t length) {
    OXAResult result = OXAResult_NoError;
    if (!IsOpen() || !mTxThread)
        result = OXAResult_ObjectNotOpen;
    else
        mTxThread->ReceiveBytes(buffer, length, &result);
    if (OxaFailed(result)) DARE_LOG(this, OXADiagKind_DiagResult, result, "%s::Write()", GetClassName());
    return result;
}

// Copies the offered block and consumes it. A null or short buffer consumes nothing: for 3000
// bytes and room for 2048, `length` becomes 3000 with OutOfMemory, and the caller may read again
// with more room.
OXAResult OXABoxDARE::Read(void* buffer, std::uint32_t& length) {
    if (!IsOpen()) {
        length = 0;
        return OXAResult_ObjectNotOpen;
    }
    OXAMutexLock lock(mUpperLock);
    if (!mUpperReadPtr) {
        length = 0;
        return OXAResult_NoObjectsAvailable;
    }
    if (!buffer || length < mUpperReadLen) {
        length = mUpperReadLen;
        return OXAResult_OutOfMemory;
    }
    if (mUpperReadLen) std::memcpy(buffer, mUpperReadPtr, mUpperReadLen);
    length = mUpperReadLen;
    // Marks the block as taken. SendFrameToUpperOXABox checks this pointer after its notification
    // to learn whether the box above has read.
    mUpperReadPtr = nullptr;
    mUpperReadLen = 0;
    return OXAResult_NoError;
}

// Hands out the frame's own data without a copy and consumes it in the same step, so a second call
// finds nothing.
OXAResult OXABoxDARE::ReadPtr(void*& data, std::uint32_t& length) {
    data = nullptr;
    if (!IsOpen()) {
        length = 0;
        return OXAResult_ObjectNotOpen;
    }
    OXAMutexLock lock(mUpperLock);
    if (!mUpperReadPtr) {
        length = 0;
        return OXAResult_NoObjectsAvailable;
    }
    data = const_cast<std::uint8_t*>(mUpperReadPtr);
    length = mUpperReadLen;
    mUpperReadPtr = nullptr;
    mUpperReadLen = 0;
    return OXAResult_NoError;
}

// Drains the box below into the receive thread when it announces data. Other results pass with
// NoError; the data announcement stops here, as this box makes its own to the box above once a
// frame is ready.
OXAResult OXABoxDARE::Notification(OXAConduit* conduit, OXABox*, std::uint32_t, OXAResult result, OxaInt) {
    if (result != OXAResult_IncomingDataAvailable) return OXAResult_NoError;
    if (!conduit) conduit = GetConduit();
    OXABox* below = conduit ? conduit->NextBox(this) : nullptr;
    DARERxThread* rx = mRxThread;
    if (!below || !rx) return OXAResult_StopNotification;

    for (;;) {
        void* data = nullptr;
        std::uint32_t length = 0;
        // Tried afresh for each block; the copying path is taken when the box below answers
        // Unimplemented.
        const OXAResult got = below->ReadPtr(data, length);
        if (got == OXAResult_Unimplemented) {
            // The box below copies instead; the frame refers to the read buffer while it is
            // processed, so the buffer is held until then.
            OXAMutexLock hold(mReadBufferLock);
            length = mReadBuffer.GetBufferSize();
            // `length` goes in as the room available and comes back as the block's size. With room
            // for 2048 and a block of 3000, the buffer is asked to grow by 952 before the second
            // read.
            OXAResult read = below->Read(mReadBuffer.GetDataPtr(), length);
            if (read == OXAResult_OutOfMemory && length > mReadBuffer.GetBufferSize() &&
                mReadBuffer.GrowBuffer(length - mReadBuffer.GetBufferSize())) {
                // A block larger than the buffer: the buffer grows to it and the block is read again.
                length = mReadBuffer.GetBufferSize();
                read = below->Read(mReadBuffer.GetDataPtr(), length);
            }
            if (read == OXAResult_OutOfMemory)
                DARE_LOG(this, OXADiagKind_Critical, 0, "%s() => Implementation Error: %s", "OXABoxDARE::Notification",
                         "lower layer box returned OXAResult_OutOfMemory");
            // A failure, which includes having no more data, or an empty block ends the loop.
            if (OxaFailed(read) || length == 0) break;
            rx->ReceiveBytes(mReadBuffer.GetDataPtr(), length);
            continue;
        }
        if (OxaFailed(got) || length == 0 || !data) break;
        rx->ReceiveBytes(data, length);
    }
    return OXAResult_StopNotification;
}

// Refuses frames in the closed state alone. Opening and Closing are let through, so a protocol can
// send its own messages before the box is open and while it closes.
OXAResult OXABoxDARE::SendFrameToLowerOXABox(DAREFrame* frame) {
    OXAResult result = OXAResult_NoError;
    if (GetState() & OXAObjectState_Closed)
        result = OXAResult_ObjectNotOpen;
    else if (!frame->SendToLowerBox())
        result = frame->GetResult();
    if (OxaFailed(result))
        DARE_LOG(this, OXADiagKind_DiagResult, result, "%s::SendFrameToLowerOXABox()", GetClassName());
    return result;
}

// Lends the frame's data to the box above for the length of one notification. The frame stays with
// the caller, and NoError is returned even if the data was not read.
OXAResult OXABoxDARE::SendFrameToUpperOXABox(DAREFrame* frame) {
    if (GetState() & OXAObjectState_Closed) {
        DARE_LOG(this, OXADiagKind_DiagResult, OXAResult_ObjectNotOpen, "%s::SendFrameToUpperOXABox()", GetClassName());
        return OXAResult_ObjectNotOpen;
    }
    std::uint32_t length = 0;
    {
        OXAMutexLock lock(mUpperLock);
        mUpperReadPtr = frame->GetDataPtr();
        mUpperReadLen = frame->GetDataLen();
        length = mUpperReadLen;
    }
    // Sent without the upper lock, because the box above answers by calling Read or ReadPtr, which
    // take that lock.
    Notify(0, OXAResult_IncomingDataAvailable, length, true);
    bool left = false;
    {
        OXAMutexLock lock(mUpperLock);
        // Still set means that neither Read nor ReadPtr took the block. The pointer is cleared in
        // either case, since the frame may be released after this call.
        left = mUpperReadPtr != nullptr;
        mUpperReadPtr = nullptr;
        mUpperReadLen = 0;
    }
    if (left)
        DARE_LOG(this, OXADiagKind_Critical, 0, "Upper box did not correctly read data, frame %lu discarded",
                 static_cast<unsigned long>(frame->GetFrameNumber()));
    return OXAResult_NoError;
}

// The lock keeps two threads from drawing the same frame number. Open restarts the count at 1, and
// after 4294967295 it continues at 0.
void OXABoxDARE::StampFrame(DAREFrame* frame) {
    OXAMutexLock lock(mStampLock);
    frame->SetFrameNumber(mNextFrameNumber++);
    frame->IncrementDeliveryCount();
    frame->SetStamp(OxaUniqueId());
}

// 0xFFFFFFFF means there is nothing to report and makes no callback.
void OXABoxDARE::ReportProgress(std::uint32_t value) {
    if (value != 0xFFFFFFFFu) Callback(0, OXAResult_ProgressIndication, value);
}

// ---- the hooks of the plain box

std::uint32_t OXABoxDARE::GetDiagKind() { return OXADiagKind_DAREBox; }

int OXABoxDARE::OnPlaceFrameOnWaitQueue(DAREFrame*) { return 0; }

// Reaches Closed within the call, so the wait in Close finds its event already set. A derived box
// may return first and set the state later, within the close timeout.
void OXABoxDARE::OnProtocolClose() { SetObjectState(OXAObjectState_Closed); }

void OXABoxDARE::OnProtocolOpen() { SetObjectState(OXAObjectState_Open); }

int OXABoxDARE::OnProcessIncomingFrame(DAREFrame*) { return 0; }

// Zero leaves the frame to the transmit thread, which then sends it to the box below.
int OXABoxDARE::OnProcessOutgoingFrame(DAREFrame*) { return 0; }

void OXABoxDARE::OnDeferredResult(OXAResult) {}

void OXABoxDARE::OnTimerExpired(DARETimer*) {}

DAREPhaseEntry* OXABoxDARE::GetProtocolPhaseArray(DAREStateMachine*) { return nullptr; }

// Writes log lines and changes no state. The thread modes and the sample line of each kind appear
// only while the box is closed.
void OXABoxDARE::RunUnitTest() {
    DARE_LOG(this, OXADiagKind_Trace, 0, "DARE box name = %s", GetClassName());
    DARE_LOG(this, OXADiagKind_Trace, 0, "OXA Object State = %s", OxaObjectStateName(GetState()));
    if (GetState() & OXAObjectState_Closed) {
        const bool asyncRx = mRxThread && mRxThread->UseAsync(0, 0);
        const bool asyncTx = mTxThread && mTxThread->UseAsync(0, 0);
        DARE_LOG(this, OXADiagKind_Trace, 0, "Receive thread is running in %s mode", asyncRx ? "Async" : "Sync");
        DARE_LOG(this, OXADiagKind_Trace, 0, "Send thread is running in %s mode", asyncTx ? "Async" : "Sync");
        DARE_LOG(this, OXADiagKind_Trace, 0, "(1) DareTrace ================BEGIN================");
        DARE_LOG(this, OXADiagKind_Whisper, 0, "(2) DareWhisper");
        if (!OxaIsDebugKeyOn())
            DARE_LOG(this, OXADiagKind_Trace, 0, "[2] Note: DareWhisper call skipped because CAPS-lock is not on");
        DARE_LOG(this, OXADiagKind_Warning, 0, "(3) DareWarning");
        if (!OxaIsDebugKeyOn())
            DARE_LOG(this, OXADiagKind_Trace, 0,
                     "[5] Note: if CAPS-lock in on, DareAssert will isssue an assertion here instead of this message.");
        DARE_LOG(this, OXADiagKind_Critical, 0, "(6) DareCritical ================END================");
    }
    DARE_LOG(this, OXADiagKind_Trace, 0, "OXABoxDARE Unit Test => %s", "Passed");
}

// Logs the action by name. Without a machine or a current phase there is no name table, and the
// text falls back to UNKNOWN.
void OXABoxDARE::OnStateMachineAction(DAREStateMachine* machine, std::uint32_t action, std::uint32_t) {
    const DAREPhaseEntry* phase = machine ? machine->GetCurrentPhase() : nullptr;
    DARE_LOG(this, OXADiagKind_Whisper, 0, "State machine action = %s",
             OxaNameFromId(action, phase ? phase->actionNames : nullptr, "UNKNOWN"));
}

void OXABoxDARE::OnStateMachineProgress(DAREStateMachine* machine, std::uint32_t kind, std::uint32_t value) {
    const DAREPhaseEntry* phase = machine ? machine->GetCurrentPhase() : nullptr;
    // Covers a missing machine, a missing phase and a phase without a name, so the format string
    // below gets no null text.
    const char* phaseName = phase && phase->phaseName ? phase->phaseName : "UNKNOWN";
    switch (kind) {
        case 0: DARE_LOG(this, OXADiagKind_Whisper, 0, "The %s phase is active", phaseName); break;
        case 1:
            DARE_LOG(this, OXADiagKind_Whisper, 0, "%s state is now %s", phaseName,
                     OxaNameFromId(value, phase ? phase->stateNames : nullptr, "UNKNOWN"));
            break;
        default:
            DARE_LOG(this, OXADiagKind_Critical, 0,
                     "OXABoxDARE::OnStateMachineProgress(): UNDEFINED CASE.  This shouldn't happen--fix this!");
            break;
    }
}
