/*
 * Drives a serial port as a box of a conduit. Open opens the port, applies the stored settings and
 * starts one reader thread. That thread polls the carrier line, reads blocks into its own buffer
 * and announces each by notification, during which Read or ReadPtr can fetch the bytes; Write goes
 * straight to the port from the caller's thread. The threads share mPortValid as the open flag,
 * and each user works on its own reference to the port. Close and PortGone both clear the flag,
 * which ends the reader loop, but only Close also cancels the port and gives up mPort.
 */
#include "oxaBoxSerialWin32.h"

#include <cerrno>
#include <cstring>

#include "oxaConduit.h"
#include "oxaCore.h"
#include "oxaLog.h"
#include "oxaNames.h"
#include "oxaPlatform.h"
#include "oxaThreadCommon.h"
#include "platform/kernel/thread_id.h"
#include "platform/serial/serial_port.h"

OXA_BOX_FACTORY(OXABoxType_Serial, OXABoxSerial);

namespace {

using pf::serial::Status;

// The most bytes one data notification can carry, as it sizes the reader's buffer.
constexpr std::uint32_t kReadBlock = 3200;
// The longest a read waits. It takes effect once the port has reported that it has no carrier
// line; until then the next carrier check, at most 100 ms away, ends the wait sooner.
constexpr std::uint32_t kReadTimeoutMs = 500;
constexpr std::uint32_t kCarrierPeriodMs = 100;  // a tenth of the tick rate
// Write time-outs: per byte and constant.
constexpr std::uint32_t kWritePerByteMs = 10;
// A write of 1500 bytes thus gets 10 * 1500 + 100 = 15100 ms, and an empty one 100 ms.
constexpr std::uint32_t kWriteConstantMs = 100;

}  // namespace

// Speed, flow control, buffer sizes, pending bytes, DTR and the bounce are absent here because the
// switches in GetProperty and SetProperty handle them; ids those switches don't know go on to
// OXABox.
const OXAPropertyRow OXABoxSerial::kPropertyTable[] = {
    OxaStringProperty<&OXABoxSerial::mPortName>(OXAProperty_SerialPort, OXAAccess_ReadOnly | OXAAccess_WriteClosed),
    OxaIntegerProperty<&OXABoxSerial::mOpenDelay>(OXAProperty_SerialOpenDelay, OXAAccess_Always),
    OxaEndOfProperties,
};

OXABoxSerial::OXABoxSerial(OXAConduit* conduit) : OXABox(OXABoxType_Serial, conduit) {
    OXA_WHISPER("new OXABoxSerial()");
}

// Close leaves the reader's thread object in place when it runs on the reader thread itself, so
// the delete after it collects what Close could not. Otherwise the pointer is already null and the
// delete does nothing.
OXABoxSerial::~OXABoxSerial() {
    OXA_WHISPER("delete OXABoxSerial()");
    Close();
    delete mWorkerThread;
    mWorkerThread = nullptr;
}

// The list is built once, on the first call, with this class's table joined to the tables of
// OXABox.
OXAPropertyHierarchy OXABoxSerial::ClassSearchHierarchy() {
    static const OXAPropertyTableList tables(kPropertyTable, OXABox::ClassSearchHierarchy());
    return tables.Tables();
}

const OXAPropertyRow* OXABoxSerial::ClassPropertyTable() { return kPropertyTable; }
OXAPropertyHierarchy OXABoxSerial::GetPropertySearchHierarchy() const { return ClassSearchHierarchy(); }
const OXAPropertyRow* OXABoxSerial::GetPropertyTable() const { return kPropertyTable; }

// Hands out a counted reference, so the caller can go on using the port after the lock is
// released, even if Close empties mPort meanwhile. The result is null when no port is held, and a
// non-null one may already be invalid, which is why callers also test mPortValid.
std::shared_ptr<pf::serial::Port> OXABoxSerial::Port() {
    std::lock_guard<std::mutex> lock(mPortLock);
    return mPort;
}

// Tells whether the caller runs inside the reader, for instance in a notification handler. Open
// and Close ask this so that the reader never deletes its own thread object.
bool OXABoxSerial::OnReaderThread() const {
    return mWorkerThread && mReaderThreadId.load() == pf::CurrentThreadId();
}

std::uint32_t OXABoxSerial::MapBaudRate(std::uint32_t speed) {
    switch (speed) {
        case 300:
        case 1200:
        case 2400:
        case 4800:
        case 9600:
        case 19200:
        case 38400:
        case 57600:
        case 115200: return speed;
        case 14400: return 19200;
        case 28800: return 38400;
        // The 0 is passed on to the port by UpdateIOParms and is not treated as an error, so an
        // odd speed doesn't make Open fail.
        default:
            OXA_WARNING("OXABoxSerial::MapBaudRate(): unknown input speed %d", static_cast<int>(speed));
            return 0;
    }
}

OXAResult OXABoxSerial::PortGone() {
    OXA_CRITICAL("GetLastError() returned ERROR_INVALID_HANDLE....this is REALLY bad");
    // The exchange lets just one caller see the change from true to false, so when the reader and
    // a writer both find the port gone, the break is announced once. While Open is still at work
    // the state is not Open, and the failure is reported by its return value instead.
    if (mPortValid.exchange(false) && (GetState() & OXAObjectState_Open))
        Notify(0, OXAResult_ConduitBroken, OXAResult_SerialPortGone, true);
    return OXAResult_SerialPortGone;
}

// Pushes the stored speed and flow control to the port. Without an open port it succeeds and does
// nothing, so properties can be set beforehand: Open calls this again and applies them then.
OXAResult OXABoxSerial::UpdateIOParms() {
    if (!mPortValid.load()) return OXAResult_NoError;
    const std::shared_ptr<pf::serial::Port> port = Port();
    if (!port) return OXAResult_NoError;
    // The queue sizes and the XON/XOFF limits have no counterpart here: the system sizes its
    // own queues, and software flow control stays off.
    const std::uint32_t speed = MapBaudRate(mSpeed.load());
    int error = 0;
    pf::serial::ApplyStep step = pf::serial::ApplyStep::None;
    const Status status = port->Apply(speed, mHardwareFlow.load() != 0, &error, &step);
    if (status == Status::Ok) return OXAResult_NoError;
    if (status == Status::Gone) return PortGone();
    OXA_WARNING("OXABoxSerial::UpdateIOParms(): %s failed, errno = %d",
                step == pf::serial::ApplyStep::GetState ? "GetCommState()" : "SetCommState()", error);
    return OXAResult_GeneralError;
}

void OXABoxSerial::SleepOpenDelay(std::uint32_t ms) {
    // Ticks are whole milliseconds: one more than asked is at least the time asked.
    const std::uint32_t start = OxaGetTicks();
    // The unsigned difference stays right when the tick counter wraps. For ms = 50 with exact
    // sleeps, the steps are 20, 20 and 11, and the loop ends at passed = 51. The steps of at most
    // 20 ms let a close request cut a long delay short.
    for (std::uint32_t passed = 0; passed <= ms; passed = OxaGetTicks() - start) {
        if (OXAConduit* conduit = GetConduit(); conduit && (conduit->GetState() & OXAObjectState_CloseRequested))
            return;
        const std::uint32_t left = ms + 1 - passed;
        OxaSleep(left < 20 ? left : 20);
    }
}

// Runs in a fixed order: clear away an earlier reader and port, open the device, wait the open
// delay, apply the settings, purge and raise DTR, and start the reader last. A failure at any of
// these steps ends in Close and the Closed state.
OXAResult OXABoxSerial::Open() {
    if (mPortValid.load()) return OXAResult_ObjectBusy;
    // A reader that is still on its way out cannot start its own successor.
    if (OnReaderThread()) return OXAResult_ObjectBusy;
    // A reader left from a close on its own thread, or from a port that went away, and the
    // descriptor of such a port.
    if (mWorkerThread) {
        delete mWorkerThread;
        mWorkerThread = nullptr;
        mReaderThreadId = 0;
    }
    {
        std::lock_guard<std::mutex> lock(mPortLock);
        mPort.reset();
    }

    SetState(OXAObjectState_Opening, false);
    // PPP over a serial line uses asynchronous framing, so the conduit is told before any data can
    // flow.
    if (OXAConduit* conduit = GetConduit()) conduit->SetProperty(OXAProperty_PPPIsSynchronous, static_cast<OxaInt>(0));
    // Starting from no carrier means that a line which is already up shows as a change from 0 to
    // 1, which is only logged; a loss is reported only after carrier has been seen.
    mCarrier = 0;

    OXAResult result = OXAResult_NoError;
    int error = 0;
    std::shared_ptr<pf::serial::Port> port = pf::serial::Port::Open(mPortName, &error);
    if (!port) {
        OXA_WARNING("OXABoxSerial::Open(): open() failed, errno = %d", error);
        result = OXAResult_SerialCantOpenPort;
    } else {
        {
            std::lock_guard<std::mutex> lock(mPortLock);
            mPort = port;
        }
        // Must be set before UpdateIOParms, which otherwise returns without touching the port, and
        // before the reader starts, whose loop runs only while this is true.
        mPortValid = true;
        if (const std::uint32_t delay = mOpenDelay.load()) SleepOpenDelay(delay);
        if (OxaFailed(UpdateIOParms())) result = OXAResult_SerialCantOpenPort;
        if (!OxaFailed(result)) {
            // Reads and writes carry their time-outs themselves. Discard what waits, then raise
            // DTR; only a port that went away fails these.
            if (port->Purge(&error) == Status::Gone || port->SetDtr(true, &error) == Status::Gone) {
                PortGone();
                result = OXAResult_SerialCantOpenPort;
            }
        }
        // The flag is tested again because the port may have been closed during the open delay; no
        // reader is started for it then.
        if (!OxaFailed(result) && mPortValid.load()) {
            const OXAResult started = OXAThread::CreateThread(&mWorkerThread, &OXABoxSerial::ReadThread, nullptr,
                                                              GetConduit(), this);
            // Executing is the success value here; any other result means that no reader runs.
            if (started != OXAResult_Executing) {
                // A port without its reader would never pass anything up.
                delete mWorkerThread;
                mWorkerThread = nullptr;
                result = OXAResult_SerialThreadError;
            }
        }
        // Undoes the partial open: the flag is cleared, the port is cancelled and this box's
        // reference to it is dropped.
        if (OxaFailed(result)) Close();
    }

    if (!OxaFailed(result)) {
        Callback(0, OXAResult_ProgressIndication, OXAProgress_SerialPortOpen);
        SetState(OXAObjectState_Open, false);
    } else {
        SetState(OXAObjectState_Closed, false);
    }
    return result;
}

// Can be called at any time, also on a closed box or from the reader thread, and returns success
// in each case. Moving mPort out under the lock means that of two concurrent calls only one gets
// the port to cancel.
OXAResult OXABoxSerial::Close() {
    std::shared_ptr<pf::serial::Port> port;
    {
        std::lock_guard<std::mutex> lock(mPortLock);
        port = std::move(mPort);
    }
    // Cleared before Cancel, so a reader or writer that is woken already finds the port closed and
    // doesn't start another round.
    const bool wasValid = mPortValid.exchange(false);
    // Wakes the reader and any writer; the descriptor closes once they let go of it.
    if (port) port->Cancel();
    if (!wasValid) OXA_TRACE("OXABoxSerial::Close(): port not open, continuing without error");
    // A reader that closes its own box (from a notification) runs on to its end by itself; it
    // is collected by the next Open or the destructor.
    if (mWorkerThread && !OnReaderThread()) {
        delete mWorkerThread;
        mWorkerThread = nullptr;
        mReaderThreadId = 0;
    }
    port.reset();
    SetState(OXAObjectState_Closed, false);
    return OXAResult_NoError;
}

// Closes and reopens the port, with the given delay standing in for mOpenDelay during this one
// Open; the configured delay is put back whether or not Open succeeds. A port that isn't open is
// refused, so this can't be used for a first open.
OXAResult OXABoxSerial::BouncePort(std::uint32_t delay) {
    OXA_TRACE("OXABoxSerial::BouncePort()");
    if (!mPortValid.load()) return OXAResult_Error;
    const OXAResult closed = Close();
    if (OxaFailed(closed)) return closed;
    const std::uint32_t saved = mOpenDelay.exchange(delay);
    const OXAResult result = Open();
    mOpenDelay = saved;
    return result;
}

OXAResult OXABoxSerial::GetProperty(std::uint32_t id, OxaInt* value) {
    switch (id) {
        case OXAProperty_SerialSpeed:
            if (!value) return OXAResult_GeneralError;
            *value = mSpeed.load();
            return OXAResult_NoError;
        case OXAProperty_SerialHardwareFlow:
            if (!value) return OXAResult_GeneralError;
            *value = mHardwareFlow.load() ? 1 : 0;
            return OXAResult_NoError;
        case OXAProperty_SerialBufferSizeInput:
            if (!value) return OXAResult_GeneralError;
            *value = mInputBufferSize.load();
            return OXAResult_NoError;
        case OXAProperty_SerialBufferSizeOutput:
            if (!value) return OXAResult_GeneralError;
            *value = mOutputBufferSize.load();
            return OXAResult_NoError;
        // Asks the port itself rather than a stored value. The output is zeroed first, so a closed
        // or failing port leaves 0 there along with the error.
        case OXAProperty_SerialBytesPending: {
            if (!value) return OXAResult_GeneralError;
            *value = 0;
            const std::shared_ptr<pf::serial::Port> port = Port();
            if (!mPortValid.load() || !port) return OXAResult_ObjectNotOpen;
            std::uint32_t count = 0;
            int error = 0;
            const Status status = port->BytesPending(&count, &error);
            if (status == Status::Ok) {
                *value = count;
                return OXAResult_NoError;
            }
            if (status == Status::Gone) return PortGone();
            OXA_WARNING("OXABoxSerial::GetProperty(): ClearCommError() failed, errno = %d", error);
            return OXAResult_GeneralError;
        }
        default: return OXABox::GetProperty(id, value);
    }
}

// Speed, flow and buffer sizes are stored before they are applied, so a new value stays for the
// next Open even if the port rejects it now.
OXAResult OXABoxSerial::SetProperty(std::uint32_t id, OxaInt value) {
    OXAResult result = OXAResult_NoError;
    switch (id) {
        case OXAProperty_SerialSpeed:
            mSpeed = static_cast<std::uint32_t>(value);
            result = UpdateIOParms();
            break;
        case OXAProperty_SerialHardwareFlow:
            // Only the value 1 turns flow control on; 2 or -1 turns it off.
            mHardwareFlow = value == 1 ? 1u : 0u;
            result = UpdateIOParms();
            break;
        // The size is kept for GetProperty to return; UpdateIOParms doesn't pass it to the port.
        case OXAProperty_SerialBufferSizeInput:
            mInputBufferSize = static_cast<std::uint32_t>(value);
            result = UpdateIOParms();
            break;
        case OXAProperty_SerialBufferSizeOutput:
            mOutputBufferSize = static_cast<std::uint32_t>(value);
            result = UpdateIOParms();
            break;
        // Writing 0 discards the bytes that wait, and other values are refused. On a closed port,
        // writing 0 succeeds because there is nothing to discard.
        case OXAProperty_SerialBytesPending: {
            if (value != 0) {
                OXA_WARNING("OXABoxSerial::SetProperty(): attempt to set SerialBytesPending to %d",
                            static_cast<int>(value));
                result = OXAResult_PropertyNotSettable;
                break;
            }
            const std::shared_ptr<pf::serial::Port> port = Port();
            if (!mPortValid.load() || !port) break;
            int error = 0;
            const Status status = port->Purge(&error);
            if (status == Status::Gone)
                result = PortGone();
            else if (status != Status::Ok)
                result = OXAResult_GeneralError;
            break;
        }
        // DTR isn't stored, so unlike speed or flow it can't be set ahead of Open, and a closed
        // port refuses it.
        case OXAProperty_SerialSetDTR: {
            const std::shared_ptr<pf::serial::Port> port = Port();
            if (!mPortValid.load() || !port) {
                result = OXAResult_PropertyNotSettable;
                break;
            }
            int error = 0;
            const Status status = port->SetDtr(value != 0, &error);
            if (status == Status::Gone)
                result = PortGone();
            else if (status != Status::Ok)
                result = OXAResult_GeneralError;
            break;
        }
        case OXAProperty_SerialBouncePort: result = BouncePort(static_cast<std::uint32_t>(value)); break;
        default: result = OXABox::SetProperty(id, value); break;
    }
    OXA_WHISPER("0x%X = OXABoxSerial::SetProperty(0x%X, %d)", result, id, static_cast<int>(value));
    return result;
}

// Static entry point for the thread: it turns the box pointer back into the object and enters
// EventHandler, which ignores its three arguments and works from the members.
OXAResult OXABoxSerial::ReadThread(void* conduit, void* box) {
    const OXAResult result =
        static_cast<OXABoxSerial*>(box)->EventHandler(reinterpret_cast<OxaInt>(conduit), reinterpret_cast<OxaInt>(box), 0);
    OXA_TRACE("OXABoxSerial_ReadThread(..): Reader Thread Closing");
    return result;
}

OXAResult OXABoxSerial::EventHandler(OxaInt, OxaInt, OxaInt) {
    // Stored before anything can be notified, so that a handler calling Close or Open from within
    // a notification is recognised by OnReaderThread.
    mReaderThreadId = pf::CurrentThreadId();
    // This reference is held for the whole loop, so the descriptor can't close under a read in
    // progress.
    const std::shared_ptr<pf::serial::Port> port = Port();
    if (!port) return OXAResult_NoError;
    std::uint8_t buffer[kReadBlock];
    std::uint32_t nextCheck = OxaGetTicks();
    bool watchCarrier = true;  // until the port says it has no carrier line
    while (mPortValid.load()) {
        // The signed difference copes with a wrapping tick counter: with nextCheck at 0xFFFFFFF0
        // and the clock at 0x00000010 it is 32, so the check is due; at 0xFFFFFFE0 it is -16, so
        // it is not.
        if (watchCarrier && static_cast<std::int32_t>(OxaGetTicks() - nextCheck) >= 0) {
            // From the last check time, not from now: the checks keep their beat.
            nextCheck += kCarrierPeriodMs;
            bool on = false;
            int error = 0;
            const Status status = port->Carrier(&on, &error);
            if (status == Status::Gone) {
                PortGone();
                break;
            }
            // Without a carrier line the polling stops for good and the reads use the full 500 ms
            // wait. Other failures just leave the check to the next beat.
            if (status == Status::Unsupported) {
                watchCarrier = false;
            } else if (status == Status::Ok) {
                const std::uint32_t now = on ? 1u : 0u;
                const std::uint32_t before = mCarrier.exchange(now);
                if (now != before) {
                    OXA_TRACE("CD changed from %d to %d", static_cast<int>(before), static_cast<int>(now));
                    if (!now) {
                        OXA_TRACE("Carrier Lost");
                        Notify(0, OXAResult_ProgressIndication, OXAProgress_SerialCDLost, true);
                    }
                }
            }
        }
        // Wait for input, at most until the next carrier check.
        std::uint32_t wait = kReadTimeoutMs;
        if (watchCarrier) {
            // With 60 ms left the read waits 60 ms. A check that is overdue gives a negative
            // number, which becomes 0, so the read only polls and the loop gets back to the check.
            const std::int32_t left = static_cast<std::int32_t>(nextCheck - OxaGetTicks());
            wait = left <= 0 ? 0u : (static_cast<std::uint32_t>(left) < wait ? static_cast<std::uint32_t>(left) : wait);
        }
        std::size_t count = 0;
        int error = 0;
        const Status status = port->Read(buffer, sizeof buffer, wait, &count, &error);
        if (status == Status::Ok) {
            // Close may have run while the read was returning; its bytes are then not announced.
            if (!mPortValid.load()) break;
            {
                std::lock_guard<std::mutex> lock(mPendingLock);
                mPendingData = buffer;
                mPendingLength = static_cast<std::uint32_t>(count);
            }
            // The pending lock is released before this call because the handler fetches the bytes
            // through Read or ReadPtr, which take the same non-recursive mutex.
            Notify(0, OXAResult_IncomingDataAvailable, static_cast<OxaInt>(count), true);
            // Bytes that nobody fetched are dropped.
            std::lock_guard<std::mutex> lock(mPendingLock);
            // The next read reuses the buffer, so a pointer left here would expose bytes that are
            // being overwritten.
            mPendingData = nullptr;
            mPendingLength = 0;
        } else if (status == Status::Gone) {
            PortGone();
            break;
        } else if (status == Status::Cancelled) {
            break;
        } else if (status == Status::Failed) {
            OXA_WARNING("ReadFile() failed with error code 0x%08X", static_cast<unsigned>(error));
            // Keeps a port that fails at once, again and again, from spinning this thread at full
            // load.
            OxaSleep(1);
        }
    }
    return OXAResult_NoError;
}

// Copies the whole pending block or nothing, and consumes it on success, so a second call in the
// same notification finds none.
OXAResult OXABoxSerial::Read(void* buffer, std::uint32_t& length) {
    if (!mPortValid.load()) {
        OXA_TRACE("OXABoxSerial::Read(): object not open");
        return OXAResult_ObjectNotOpen;
    }
    std::lock_guard<std::mutex> lock(mPendingLock);
    if (!mPendingData) {
        length = 0;
        return OXAResult_NoObjectsAvailable;
    }
    if (!buffer || length < mPendingLength) {
        OXA_TRACE("OXABoxSerial::Read(0x%X, %d): insufficient buffer to copy %d byte packet",
                  static_cast<unsigned>(reinterpret_cast<OxaInt>(buffer)), static_cast<int>(length),
                  static_cast<int>(mPendingLength));
        // Reports the size needed and keeps the block pending, so the caller can retry. With 2000
        // bytes pending and room for 1600, length becomes 2000; OXABoxRedirector::Notification
        // reads it that way and comes back with a larger buffer.
        length = mPendingLength;
        return OXAResult_OutOfMemory;
    }
    std::memcpy(buffer, mPendingData, mPendingLength);
    length = mPendingLength;
    mPendingData = nullptr;
    mPendingLength = 0;
    return OXAResult_NoError;
}

// Gives out the reader's own buffer without copying. The pointer is good only until the
// notification handler returns, as the next read overwrites the buffer. The block counts as
// fetched after this call, and on a closed port it is dropped.
OXAResult OXABoxSerial::ReadPtr(void*& data, std::uint32_t& length) {
    std::lock_guard<std::mutex> lock(mPendingLock);
    OXAResult result = OXAResult_NoError;
    if (!mPortValid.load()) {
        OXA_TRACE("OXABoxSerial::ReadPtr(): object not open");
        data = nullptr;
        length = 0;
        result = OXAResult_ObjectNotOpen;
    } else if (mPendingData) {
        data = const_cast<std::uint8_t*>(mPendingData);
        length = mPendingLength;
    } else {
        data = nullptr;
        length = 0;
        result = OXAResult_NoObjectsAvailable;
    }
    mPendingData = nullptr;
    mPendingLength = 0;
    return result;
}

// Blocks the caller until the port has taken the bytes or the time-out ends. A null buffer is
// accepted only with length 0.
OXAResult OXABoxSerial::Write(const void* buffer, std::uint32_t length) {
    const std::shared_ptr<pf::serial::Port> port = Port();
    if (!mPortValid.load() || !port) {
        OXA_TRACE("OXABoxSerial::Write(): object not open");
        return OXAResult_ObjectNotOpen;
    }
    if (length && !buffer) return OXAResult_GeneralError;
    Status status;
    std::size_t written = 0;
    int error = 0;
    {
        // Held for the port write alone, so blocks from different threads don't mix, while
        // PortGone and the tap below run without it.
        std::lock_guard<std::mutex> lock(mWriteLock);
        status = port->Write(buffer, length, kWritePerByteMs * length + kWriteConstantMs, &written, &error);
    }
    switch (status) {
        case Status::Ok: break;
        case Status::Gone: return PortGone();
        case Status::Cancelled: return OXAResult_ObjectNotOpen;  // closed meanwhile
        case Status::TimedOut:
            // A write that ran out of time with bytes left is a failure, never a success.
            OXA_WARNING("OXABoxSerial::Write(): written = %d, size = %d", static_cast<int>(written),
                        static_cast<int>(length));
            return OXAResult_GeneralError;
        default:
            OXA_WARNING("OXABoxSerial::Write(): WriteFile() failed, errnon = %d", error);
            return OXAResult_GeneralError;
    }
    // A diagnostic tap below sees what went out; with nothing below that is no failure.
    if (OXAConduit* conduit = GetConduit(); conduit && conduit->IsSnifferEnabled()) {
        // Runs only after the port took the whole block. Any result other than NoObjectsAvailable
        // is returned as it is, so an error from the tap reaches the caller although the bytes
        // have gone out.
        const OXAResult sniffed = conduit->WriteNext(this, buffer, length);
        return sniffed == OXAResult_NoObjectsAvailable ? OXAResult_NoError : sniffed;
    }
    return OXAResult_NoError;
}
