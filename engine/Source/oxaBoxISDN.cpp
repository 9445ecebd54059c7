/*
 * Dials an ISDN call through a CAPI connection object and carries a conduit's bytes over it. Open
 * and Close block their caller on mOpenEvent, while the connection's events enter through
 * CapiCallback, which records the outcome in mConnected and mLastResult and then sets the event.
 * Incoming data is lent, not queued: a block can be fetched with Read or ReadPtr only while the
 * upward notification about it is running. Outgoing blocks go straight to the connection, and a
 * hangup during an open call marks the box broken.
 */
#include "oxaBoxISDN.h"

#include <cstring>

#include "oxaConduit.h"
#include "oxaCore.h"
#include "oxaLog.h"
#include "oxaNames.h"
#include "oxaPlatform.h"

OXA_BOX_FACTORY(OXABoxType_ISDN, OXABoxISDN);

namespace {

// The box's connection reports nothing: its texts are dropped.
void DiscardText(const char*) {}

// Copies only the digits, so "+49 (30) 123" becomes "4930123". A null source gives an empty string
// and digits beyond size - 1 are dropped silently. size must be at least 1, because the terminator
// is written in every case.
void KeepDigits(const char* from, char* to, std::size_t size) {
    std::size_t n = 0;
    for (const char* p = from; p && *p && n + 1 < size; ++p)
        if (*p >= '0' && *p <= '9') to[n++] = *p;
    to[n] = '\0';
}

// For log texts only: on a 64-bit build the upper half of the pointer is lost.
unsigned Low32(const void* pointer) { return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(pointer)); }

}  // namespace

// The B protocol row allows access in every state because the SetProperty override itself turns
// away a write while the box is open.
const OXAPropertyRow OXABoxISDN::kPropertyTable[] = {
    OxaIntegerProperty<&OXABoxISDN::mControllerCount>(OXAProperty_ISDNControllerCount, OXAAccess_ReadOnly),
    OxaIntegerProperty<&OXABoxISDN::mController>(OXAProperty_ISDNController, OXAAccess_ReadOnly | OXAAccess_WriteClosed),
    OxaIntegerProperty<&OXABoxISDN::mBProtocol>(OXAProperty_ISDNDefaultP3BProtocol, OXAAccess_Always),
    OxaIntegerProperty<&OXABoxISDN::mUseHDLC>(OXAProperty_ISDNUseHDLC, OXAAccess_ReadOnly | OXAAccess_WriteClosed),
    OxaStringProperty<&OXABoxISDN::mPhoneNumber>(OXAProperty_ModemPhoneNumber, OXAAccess_ReadOnly | OXAAccess_WriteClosed),
    OxaStringProperty<&OXABoxISDN::mCallingNumber>(OXAProperty_ISDNCallingNumber,
                                                   OXAAccess_ReadOnly | OXAAccess_WriteClosed),
    OxaIntegerProperty<&OXABoxISDN::mReportedSpeed>(OXAProperty_ModemReportedSpeed, OXAAccess_ReadOpen),
    OxaEndOfProperties,
};

OXABoxISDN::OXABoxISDN(OXAConduit* conduit) : OXABox(OXABoxType_ISDN, conduit) {
    OXA_TRACE("new OXABoxISDN(0x%08X)", Low32(this));
    // Starts as null, so a createCapi that stores nothing leaves mConnection null, and Open then
    // fails with OXAResult_ModemSetupError. The last argument comes back as userData in
    // CapiCallback.
    ICapi* connection = nullptr;
    createCapi(&connection, &OXABoxISDN::CapiCallback, &DiscardText, this);
    mConnection = connection;
    OXA_TRACE("Capi user data = 0x%08X", Low32(this));
    if (mConnection) {
        unsigned count = 0;
        mConnection->getControllerCount(&count);
        mControllerCount = count;
        OXA_TRACE("%d CAPI devices detected", static_cast<int>(count));
    }
}

OXABoxISDN::~OXABoxISDN() {
    OXA_WHISPER("OXABoxISDN::~OXABoxISDN()");
    if (mConnection) mConnection->destroy();
    mConnection = nullptr;
}

OXAPropertyHierarchy OXABoxISDN::ClassSearchHierarchy() {
    // Built on the first call and kept from then on; it joins this class's rows to those of the
    // base class.
    static const OXAPropertyTableList tables(kPropertyTable, OXABox::ClassSearchHierarchy());
    return tables.Tables();
}

const OXAPropertyRow* OXABoxISDN::ClassPropertyTable() { return kPropertyTable; }
OXAPropertyHierarchy OXABoxISDN::GetPropertySearchHierarchy() const { return ClassSearchHierarchy(); }
const OXAPropertyRow* OXABoxISDN::GetPropertyTable() const { return kPropertyTable; }

OXAResult OXABoxISDN::GetProperty(std::uint32_t id, OxaInt* value) {
    if (id == OXAProperty_ISDNDefaultP3BProtocol) {
        // A null value pointer is tolerated and still reports success.
        if (value) *value = mBProtocol.load();
        return OXAResult_NoError;
    }
    return OXABox::GetProperty(id, value);
}

// An unsupported B protocol is not an error to the caller: X75 is stored instead and the result is
// OXAResult_NoError. HDLC is therefore not selected here but through mUseHDLC, which Open looks at
// first.
OXAResult OXABoxISDN::SetProperty(std::uint32_t id, OxaInt value) {
    OXAResult result = OXAResult_NoError;
    if (id == OXAProperty_ISDNDefaultP3BProtocol) {
        if (GetState() == OXAObjectState_Open) {
            result = OXAResult_ObjectBusy;
        } else if (value == Capi::CPROT_X75 || value == Capi::CPROT_V120) {
            mBProtocol = static_cast<std::uint32_t>(value);
        } else {
            OXA_WHISPER("Incorrect Value: OXABoxISDN::SetProperty(0x%X, %d)", id, static_cast<int>(value));
            OXA_WHISPER("Property set to Capi::CPROT_X75");
            mBProtocol = Capi::CPROT_X75;
        }
    } else {
        result = OXABox::SetProperty(id, value);
    }
    OXA_WHISPER("0x%X = OXABoxISDN::SetProperty(0x%X, %d)", result, id, static_cast<int>(value));
    return result;
}

// Turns the cause of a disconnect event into the result that a failed Open returns. Cause 9, for
// example, becomes OXAResult_ModemBusy, while a cause not listed, such as 3, becomes
// OXAResult_ModemNoCarrier.
OXAResult OXABoxISDN::ResultForCause(std::uint32_t cause) {
    switch (cause) {
        case 1: return OXAResult_ModemLostCarrier;
        case 2:
        case 8:
        case 9:
        case 12: return OXAResult_ModemBusy;
        case 6:
        case 7:
        case 13: return OXAResult_ModemDialError;
        case 10:
        case 14:
        case 15: return OXAResult_ModemVoice;
        default: return OXAResult_ModemNoCarrier;
    }
}

OXAResult OXABoxISDN::Open() {
    OXAResult result = OXAResult_ModemSetupError;
    OXA_TRACE("OXABoxISDN::Open() - Number = '%s', MSN = '%s', controller = %d, HDLC = %d", mPhoneNumber,
              mCallingNumber, static_cast<int>(mController.load()), static_cast<int>(mUseHDLC.load()));
    // Remembers that this call reached the Opening state. Without it, the check at the end would
    // take an early failure, where the state was never Opening, for a cancellation.
    bool setOpening = false;
    if (!mConnection || mControllerCount.load() == 0) {
        OXA_TRACE("CAPI not initialized or no devices present");
    } else {
        if (mConnected.load()) {
            // A call that is still up is hung up first. The reset comes before disconnect so that
            // an event arriving at once is not wiped out before the wait.
            mOpenEvent.Reset();
            if (mConnection->disconnect() == CAPI_RC_OK) mOpenEvent.Wait(kDisconnectWaitMs);
        }
        Callback(0, OXAResult_ProgressIndication, OXAProgress_ModemInitializing);
        OxaSleep(kDialPauseMs);
        // The PPP side is told before dialing whether the line will carry synchronous HDLC
        // framing, so both ends of the conduit agree once data flows.
        if (OXAConduit* conduit = GetConduit())
            conduit->SetProperty(OXAProperty_PPPIsSynchronous, static_cast<OxaInt>(mUseHDLC.load() ? 1 : 0));
        SetState(OXAObjectState_Opening, false);
        setOpening = true;

        // param keeps pointers to these two buffers, so they must outlive connect. The digits are
        // filtered into copies, which leaves the configured numbers as the user wrote them.
        char number[OXAPropertyStringSize];
        char msn[OXAPropertyStringSize];
        KeepDigits(mPhoneNumber, number, sizeof number);
        KeepDigits(mCallingNumber, msn, sizeof msn);
        CONN_PARAM param{};
        param.size = 20;
        param.controller = mController.load();
        param.number = number;
        param.msn = msn;
        // HDLC takes precedence: mBProtocol counts only when mUseHDLC is 0.
        if (mUseHDLC.load()) {
            param.protocol = Capi::CPROT_HDLC;
        } else {
            param.protocol = mBProtocol.load();
            if (param.protocol == Capi::CPROT_X75)
                OXA_TRACE("B2 channel set to X75");
            else
                OXA_TRACE("B2 channel set to V.120");
        }

        // Both are cleared before connect. A leftover signal would end the wait at once, a
        // leftover result would be reported as the reason of this attempt, and clearing them later
        // could erase an event of the new call.
        mOpenEvent.Reset();
        mLastResult = 0;
        Notify(0, OXAResult_ProgressIndication, OXAProgress_ModemDialing, true);
        if (mConnection->connect(&param) != CAPI_RC_OK) {
            OXA_TRACE("CAPI connect request failed");
            result = OXAResult_ModemDialError;
        } else {
            Notify(0, OXAResult_ProgressIndication, OXAProgress_ModemWaitingToConnect, true);
            // The wait ends on a connect event, a disconnect event or the timeout. Its own result
            // is not used; mConnected tells whether the call came up.
            mOpenEvent.Wait(kConnectWaitMs);
            OXA_TRACE("CAPI connection try with %d", static_cast<int>(param.protocol));
            if (mConnected.load()) {
                OXA_TRACE("CAPI successfully connected via %d", static_cast<int>(param.protocol));
                result = OXAResult_NoError;
                SetState(OXAObjectState_Open, false);
                Notify(0, OXAResult_ProgressIndication, OXAProgress_ModemConnected, true);
            } else {
                OXA_TRACE("CAPI connection failed");
                const OXAResult last = mLastResult.load();
                // A disconnect event left its reason in mLastResult, so a busy line (cause 9)
                // gives OXAResult_ModemBusy. If the time ran out with no event, mLastResult is
                // still 0 and the result is OXAResult_ModemNoAnswer.
                result = OxaFailed(last) ? last : OXAResult_ModemNoAnswer;
                // An attempt that failed is not left to come up later: an ISDN call costs money.
                mConnection->disconnect();
            }
        }
    }
    OXA_TRACE("Establishing CAPI connection ended.");
    if (!OxaFailed(result)) return result;
    // If something else moved the state on during the attempt, for instance a Close from another
    // thread, the failure is reported as a cancellation and not as a dial error.
    if (setOpening && GetState() != OXAObjectState_Opening) result = OXAResult_OperationCancelled;
    SetState(OXAObjectState_Closed, false);
    return result;
}

OXAResult OXABoxISDN::Close() {
    OXA_TRACE("OXABoxISDN::Close()");
    if (mConnection) {
        SetState(OXAObjectState_Closing, false);
        Notify(0, OXAResult_ProgressIndication, OXAProgress_ModemDisconnecting, true);
        // The event is reset only when a hangup is still to come. If the far end has already hung
        // up, OnDisconnect left the event set, and the wait below returns without using up its
        // timeout.
        if (mConnected.load()) mOpenEvent.Reset();
        if (mConnection->disconnect() == CAPI_RC_OK) {
            mOpenEvent.Wait(kDisconnectWaitMs);
            Notify(0, OXAResult_ProgressIndication, OXAProgress_ModemDisconnected, true);
        }
    }
    // The box ends up Closed even if disconnect failed or its event did not come in time.
    SetState(OXAObjectState_Closed, false);
    return OXAResult_NoError;
}

// length is the buffer's capacity on entry and the packet's size on return. With 1500 bytes
// waiting and room for 512, length becomes 1500, the result is OXAResult_OutOfMemory and the
// packet stays, so the caller can try again with a larger buffer during the same notification.
OXAResult OXABoxISDN::Read(void* buffer, std::uint32_t& length) {
    const std::uint32_t n = mReceivedData ? mReceivedLength : 0;
    if (n == 0) {
        length = 0;
        return OXAResult_NoObjectsAvailable;
    }
    if (!buffer || length < n) {
        OXA_WARNING("OXABoxISDN::Read(0x%X, %d): insufficient buffer to copy %d byte packet", Low32(buffer),
                    static_cast<int>(length), static_cast<int>(n));
        length = n;
        return OXAResult_OutOfMemory;
    }
    std::memcpy(buffer, mReceivedData, n);
    length = n;
    mReceivedData = nullptr;
    mReceivedLength = 0;
    return OXAResult_NoError;
}

// Hands out the pointer that OnData received, without a copy, and forgets it, so a second call
// finds nothing. Use it only until the notification returns.
OXAResult OXABoxISDN::ReadPtr(void*& data, std::uint32_t& length) {
    data = nullptr;
    length = 0;
    OXAResult result = OXAResult_NoObjectsAvailable;
    if (mReceivedData && mReceivedLength > 0) {
        data = const_cast<std::uint8_t*>(mReceivedData);
        length = mReceivedLength;
        result = OXAResult_NoError;
    }
    mReceivedData = nullptr;
    mReceivedLength = 0;
    return result;
}

OXAResult OXABoxISDN::Write(const void* buffer, std::uint32_t length) {
    OXA_TRACE("OXABoxISDN::Write() - %d bytes", static_cast<int>(length));
    // Nothing to send, or no connection object, counts as success.
    if (!buffer || length == 0 || !mConnection) return OXAResult_NoError;
    // A block that did not go out is reported to the writer.
    switch (mConnection->sendData(buffer, length, kSendTimeoutMs)) {
        case CAPI_RC_ERROR:
            OXA_TRACE("ISDN: Capi->sendData failed with Internal Error");
            return OXAResult_GeneralError;
        case CAPI_RC_TIMEOUT:
            OXA_TRACE("ISDN: Capi->sendData failed with TimeOut");
            return OXAResult_EventTimeout;
        case CAPI_RC_NOT_CONNECTED: return OXAResult_ObjectNotOpen;
        default: break;
    }
    OXAConduit* conduit = GetConduit();
    // Reached only after the send succeeded, so a block that failed is not passed on to the next
    // box.
    if (conduit && conduit->IsSnifferEnabled()) return conduit->WriteNext(this, buffer, length);
    return OXAResult_NoError;
}

// Runs when the connection has an event; userData is the box given to createCapi. The kind decides
// which derived event type the pointer is cast to, so the two must match. Unknown kinds are
// ignored.
int OXABoxISDN::CapiCallback(const CapiEvent* event, void* userData) {
    OXA_TRACE("CapiCallback() - pUserData = 0x%08X", Low32(userData));
    auto* box = static_cast<OXABoxISDN*>(userData);
    if (!box || !event) return 0;
    switch (event->kind) {
        case CapiEvent_Connect: box->OnConnect(); break;
        case CapiEvent_Disconnect: box->OnDisconnect(static_cast<const CapiDisconnectEvent*>(event)->cause); break;
        case CapiEvent_Data: {
            const auto* data = static_cast<const CapiDataEvent*>(event);
            box->OnData(data->data, data->length);
            break;
        }
        default: break;
    }
    return 0;
}

void OXABoxISDN::OnConnect() {
    OXA_TRACE("CAPI Connect Event received");
    // Set before the event, so that an Open woken by it already sees the call as connected.
    mConnected = 1;
    mOpenEvent.Set();
}

void OXABoxISDN::OnDisconnect(std::uint32_t cause) {
    OXA_TRACE("CAPI Disconnect Event received - cause = %d", static_cast<int>(cause));
    // The reason and the flag are stored before the event is set, because Open reads both as soon
    // as it wakes.
    mLastResult = ResultForCause(cause);
    mConnected = 0;
    mOpenEvent.Set();
    // Only the loss of an established call is announced as broken. While dialing, Open returns the
    // reason itself, and during Close the state is Closing, so the expected hangup stays quiet.
    if (GetState() == OXAObjectState_Open) {
        SetState(OXAObjectState_Open | OXAObjectState_Broken, false);
        Notify(0, OXAResult_ConduitBroken, OXAResult_ModemLostCarrier, true);
    }
}

void OXABoxISDN::OnData(const std::uint8_t* data, std::uint32_t length) {
    mReceivedData = data;
    // A null block counts as empty and causes no notification.
    mReceivedLength = data ? length : 0;
    OXA_TRACE("CAPI data notification - %d bytes incoming", static_cast<int>(length));
    // The reader has to fetch the block inside this call; whatever is left unread is dropped right
    // after it.
    if (mReceivedLength != 0) Notify(0, OXAResult_IncomingDataAvailable, mReceivedLength, true);
    mReceivedData = nullptr;
    mReceivedLength = 0;
}
