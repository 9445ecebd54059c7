/*
 * Opens a modem's line through the telephony interface and then uses the serial port behind it as
 * a byte stream. Open starts a worker thread and waits on mOpenDone while that thread finds the
 * line, places a pass-through call and takes over the port's descriptor; the same thread then goes
 * on as the reader and notifies the boxes above. mPortValid tells whether the port may be used,
 * and mPort is a shared pointer, so a thread in the middle of an operation keeps the port alive
 * while Close drops it. Close sets mClosing, wakes and cancels whatever the worker waits for,
 * deletes the thread and then releases the telephony handles.
 */
#include "oxaBoxTAPI.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "oxaConduit.h"
#include "oxaCore.h"
#include "oxaLog.h"
#include "oxaNames.h"
#include "oxaPlatform.h"
#include "platform/kernel/thread_id.h"
#include "platform/serial/serial_port.h"
#include "platform/tapi/tapi.h"

OXA_BOX_FACTORY(OXABoxType_TAPI, OXABoxTAPI);

namespace {

using pf::serial::Status;

constexpr std::uint32_t kReadBlock = 3200;
// The longest read wait, in force once the port has turned out not to report its carrier; until
// then the next carrier check shortens it.
constexpr std::uint32_t kReadTimeoutMs = 500;
constexpr std::uint32_t kCarrierPeriodMs = 100;
// A write may take this long for each byte plus a constant: 50 bytes get 50 * 10 + 100 = 600 ms.
constexpr std::uint32_t kWritePerByteMs = 10;
constexpr std::uint32_t kWriteConstantMs = 100;
constexpr std::uint32_t kApiVersionHighest = 0x00020000u;
// Bounds how long the wait for the call's reply goes on before StopAsked is looked at again.
constexpr std::uint32_t kMessageWaitMs = 20;
constexpr char kApplicationName[] = "oxaBoxTAPI";

// 14400 and 28800 are raised to the next speed in the list, 19200 and 38400. An unknown speed
// becomes 0, which UpdateIOParms hands on to the port.
std::uint32_t MapBaudRate(std::uint32_t speed) {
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
        default:
            OXA_WARNING("OXABoxTAPI::MapBaudRate(): unknown input speed %d", static_cast<int>(speed));
            return 0;
    }
}

// A line identifier of a device class, read into a record that grows until the answer fits.
bool ReadLineId(pf::tapi::HLine line, const char* deviceClass, std::vector<std::uint8_t>& answer) {
    // Starts with just the fixed part of the record, so the first call mainly serves to learn the
    // needed size.
    std::vector<std::uint8_t> buffer(sizeof(pf::tapi::VarString));
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto* record = reinterpret_cast<pf::tapi::VarString*>(buffer.data());
        record->totalSize = static_cast<std::uint32_t>(buffer.size());
        if (pf::tapi::lineGetID(line, 0, 0, pf::tapi::kCallSelectLine, record, deviceClass) != 0) return false;
        if (record->neededSize > record->totalSize) {
            // This limit and the count of attempts keep a size that is wrong or keeps growing from
            // using up memory or looping without end.
            if (record->neededSize > 65536) return false;
            buffer.resize(record->neededSize);
            continue;
        }
        // The size is compared with the room left behind the offset, not as a sum that could
        // overflow: in a buffer of 100 bytes, offset 90 with size 20 is refused because 20 is more
        // than 10.
        if (record->stringOffset < sizeof(pf::tapi::VarString) || record->stringOffset > buffer.size() ||
            record->stringSize > buffer.size() - record->stringOffset)
            return false;
        answer.assign(buffer.begin() + record->stringOffset, buffer.begin() + record->stringOffset + record->stringSize);
        return true;
    }
    return false;
}

// Cuts at the first zero byte; an answer without one is taken whole.
std::string TextOf(const std::vector<std::uint8_t>& bytes) {
    const auto end = std::find(bytes.begin(), bytes.end(), 0);
    return std::string(bytes.begin(), end);
}

}  // namespace

// mPortName is listed under two ids, so setting either one changes the same name. The speed, flow
// control and buffer sizes are absent because GetProperty and SetProperty handle them in code,
// where a change can also be applied to an open port.
const OXAPropertyRow OXABoxTAPI::kPropertyTable[] = {
    OxaStringProperty<&OXABoxTAPI::mPortName>(OXAProperty_TAPISerialPort, OXAAccess_ReadOnly | OXAAccess_WriteClosed),
    OxaStringProperty<&OXABoxTAPI::mDeviceName>(OXAProperty_TAPIDeviceName, OXAAccess_ReadOnly | OXAAccess_WriteClosed),
    OxaStringProperty<&OXABoxTAPI::mPortName>(OXAProperty_SerialPort, OXAAccess_ReadOnly | OXAAccess_WriteClosed),
    OxaIntegerProperty<&OXABoxTAPI::mOpenDelay>(OXAProperty_SerialOpenDelay, OXAAccess_Always),
    OxaEndOfProperties,
};

OXABoxTAPI::OXABoxTAPI(OXAConduit* conduit) : OXABox(OXABoxType_TAPI, conduit) { OXA_WHISPER("new OXABoxTAPI()"); }

OXABoxTAPI::~OXABoxTAPI() {
    OXA_WHISPER("delete OXABoxTAPI()");
    // Run from another thread, Close has already deleted the worker and cleared the pointer, and
    // the delete that follows does nothing.
    Close();
    delete mWorkerThread;
    mWorkerThread = nullptr;
}

OXAPropertyHierarchy OXABoxTAPI::ClassSearchHierarchy() {
    static const OXAPropertyTableList tables(kPropertyTable, OXABox::ClassSearchHierarchy());
    return tables.Tables();
}

const OXAPropertyRow* OXABoxTAPI::ClassPropertyTable() { return kPropertyTable; }
OXAPropertyHierarchy OXABoxTAPI::GetPropertySearchHierarchy() const { return ClassSearchHierarchy(); }
const OXAPropertyRow* OXABoxTAPI::GetPropertyTable() const { return kPropertyTable; }

// Returns a copy of the pointer, so the port object lives on in the caller's hands even if Close
// resets mPort right after.
std::shared_ptr<pf::serial::Port> OXABoxTAPI::Port() {
    std::lock_guard<std::mutex> lock(mPortLock);
    return mPort;
}

// Open and Close ask this because the worker can neither wait for itself nor delete its own thread
// object.
bool OXABoxTAPI::OnTapiThread() const { return mWorkerThread && mTapiThreadId.load() == pf::CurrentThreadId(); }

// A stop can come from Close on this box, from a kill request to the thread or from the conduit as
// it closes. The worker's waits during an open poll this, so they end early for each of the three.
bool OXABoxTAPI::StopAsked() const {
    if (mClosing.load()) return true;
    if (mWorkerThread && mWorkerThread->IsKillRequested()) return true;
    OXAConduit* conduit = GetConduit();
    return conduit && (conduit->GetState() & OXAObjectState_CloseRequested);
}

void OXABoxTAPI::SleepOpenDelay(std::uint32_t ms) {
    // Ticks are whole milliseconds: one more than asked is at least the time asked.
    const std::uint32_t start = OxaGetTicks();
    // The unsigned subtraction stays right when the tick counter wraps. For 50 ms the loop wants
    // 51 ticks and sleeps 20, 20 and then 11; the short naps let a stop asked for end the delay
    // early.
    for (std::uint32_t passed = 0; passed <= ms && !StopAsked(); passed = OxaGetTicks() - start) {
        const std::uint32_t left = ms + 1 - passed;
        OxaSleep(left < 20 ? left : 20);
    }
}

OXAResult OXABoxTAPI::PortGone() {
    OXA_CRITICAL("GetLastError() returned ERROR_INVALID_HANDLE....this is REALLY bad");
    // The reader, a writer and a property call can find the port gone at the same time; the
    // exchange lets only the first of them notify. While the box is still opening no notice goes
    // out, and the failure shows in the result of Open.
    if (mPortValid.exchange(false) && (GetState() & OXAObjectState_Open))
        Notify(0, OXAResult_ConduitBroken, OXAResult_TAPIPortGone, true);
    return OXAResult_TAPIPortGone;
}

OXAResult OXABoxTAPI::UpdateIOParms() {
    // Without a port this is a success: the settings stay in their members, and Open applies them
    // once it has one.
    if (!mPortValid.load()) return OXAResult_NoError;
    const std::shared_ptr<pf::serial::Port> port = Port();
    if (!port) return OXAResult_NoError;
    const std::uint32_t speed = MapBaudRate(mSpeed.load());
    int error = 0;
    pf::serial::ApplyStep step = pf::serial::ApplyStep::None;
    const Status status = port->Apply(speed, mHardwareFlow.load() != 0, &error, &step);
    if (status == Status::Ok) return OXAResult_NoError;
    if (status == Status::Gone) return PortGone();
    OXA_WARNING("OXABoxTAPI::UpdateIOParms(): %s failed, errno = %d",
                step == pf::serial::ApplyStep::GetState ? "GetCommState()" : "SetCommState()", error);
    return OXAResult_GeneralError;
}

// ---- open and close

OXAResult OXABoxTAPI::Open() {
    // A port that is still valid must be closed first.
    if (mPortValid.load()) return OXAResult_ObjectBusy;
    // On the worker thread, Open would wait for an event that this very thread has to set.
    if (OnTapiThread()) return OXAResult_ObjectBusy;
    mCarrier = 0;
    // If no line matches, OpenSynchronously returns this value unchanged, so it has to start out
    // as an error.
    mOpenResult = OXAResult_Error;
    // Must come before the thread is created; a reset afterwards could wipe out its signal and
    // leave Open waiting.
    mOpenDone.Reset();
    // A previous Close left this set, and StopAsked would end the new open at once.
    mClosing = false;
    // A worker whose loop ended by itself, for instance because the port went away, is still here
    // as an object and is deleted before a new one takes its place.
    if (mWorkerThread) {
        delete mWorkerThread;
        mWorkerThread = nullptr;
        mTapiThreadId = 0;
    }
    {
        std::lock_guard<std::mutex> lock(mPortLock);
        mPort.reset();
    }
    ReleaseTelephony();

    OXAResult result = OXAResult_NoError;
    const OXAResult started =
        OXAThread::CreateThread(&mWorkerThread, &OXABoxTAPI::TapiThread, nullptr, GetConduit(), this);
    // A started thread is reported as Executing, not as NoError.
    if (started != OXAResult_Executing) {
        OXA_WARNING("OXABoxTAPI::Open(): open() failed to create its thread, errno: %d", EAGAIN);
        delete mWorkerThread;
        mWorkerThread = nullptr;
        result = OXAResult_TAPICantOpenPort;
    } else {
        // Has no timeout of its own: EventHandler sets the event after success and failure alike,
        // and Close sets it as well. The open delay is part of this wait.
        mOpenDone.Wait();
        result = mOpenResult.load();
    }

    if (!OxaFailed(result) && mPortValid.load()) {
        // The port is configured first, then emptied of bytes from before the open, and DTR is
        // raised last, so the modem sees a ready port.
        result = UpdateIOParms();
        if (!OxaFailed(result)) {
            const std::shared_ptr<pf::serial::Port> port = Port();
            int error = 0;
            const Status purged = port ? port->Purge(&error) : Status::Gone;
            if (purged == Status::Gone) {
                result = PortGone();
            } else if (purged == Status::Ok) {
                if (port->SetDtr(true, &error) == Status::Gone) result = PortGone();
            }
        }
        // The worker may already be in ReaderLoop, so a failure at this point needs the full Close
        // to end it.
        if (OxaFailed(result)) Close();
    }
    // The port can be lost between the worker's signal and this line, through the reader or a
    // Close on another thread.
    if (!OxaFailed(result) && !mPortValid.load()) result = OXAResult_TAPICantOpenPort;

    if (OxaFailed(result)) {
        // Callers get this one code for whatever went wrong; the more exact result is replaced
        // here.
        result = OXAResult_TAPICantOpenPort;
        SetState(OXAObjectState_Closed, false);
    } else {
        Callback(0, OXAResult_ProgressIndication, OXAProgress_TAPIPortOpen);
        SetState(OXAObjectState_Open, false);
    }
    return result;
}

OXAResult OXABoxTAPI::Close() {
    OXA_TRACE("OXABoxTAPI::Close()");
    // Set before the wake-ups below, so that a thread they wake finds the stop when it looks.
    mClosing = true;
    // Frees an Open on another thread that still waits for the worker.
    mOpenDone.Set();
    // Wake the telephony thread at once if it waits for its call.
    if (const std::uint32_t thread = mTapiThreadId.load()) pf::tapi::PostLineThreadMessage(thread, [] {});
    std::shared_ptr<pf::serial::Port> port;
    {
        std::lock_guard<std::mutex> lock(mPortLock);
        // Moved out under the lock, so Port() gives null to later callers while this function
        // still holds the object it has to cancel.
        port = std::move(mPort);
    }
    const bool wasValid = mPortValid.exchange(false);
    // A read or write in progress returns as cancelled, which lets ReaderLoop end; without it,
    // deleting the thread would have to wait for the read to time out.
    if (port) port->Cancel();
    if (!wasValid) OXA_TRACE("OXABoxTAPI::Close(): port not open, continuing without error");
    // When a notification leads back here on the worker's own thread, the thread object is left
    // for the next Open or the destructor.
    if (mWorkerThread && !OnTapiThread()) {
        delete mWorkerThread;
        mWorkerThread = nullptr;
        mTapiThreadId = 0;
    }
    port.reset();
    // Whatever the open left of the telephony goes, with or without a port.
    if (!OnTapiThread()) ReleaseTelephony();
    SetState(OXAObjectState_Closed, false);
    OXA_TRACE("OXABoxTAPI::Close(): closed");
    return OXAResult_NoError;
}

OXAResult OXABoxTAPI::BouncePort(std::uint32_t delay) {
    OXA_TRACE("OXABoxSerial::BouncePort()");
    if (!mPortValid.load()) return OXAResult_Error;
    const OXAResult closed = Close();
    if (OxaFailed(closed)) return closed;
    // EventHandler reads mOpenDelay, so the delay is lent to this one Open. With 200 stored and a
    // delay of 1000, the reopened port waits 1000 ms and the member is then 200 again, also if
    // Open failed.
    const std::uint32_t saved = mOpenDelay.exchange(delay);
    const OXAResult result = Open();
    mOpenDelay = saved;
    return result;
}

void OXABoxTAPI::ReleaseTelephony() {
    // Goes backward through what the open built up: call, line, application. Each exchange with 0
    // hands a handle to one caller only, so it is released once even if two threads get here
    // together.
    if (const pf::tapi::HCall call = mCall.exchange(0)) pf::tapi::lineDrop(call, nullptr, 0);
    if (const pf::tapi::HLine line = mLine.exchange(0)) pf::tapi::lineClose(line);
    if (const pf::tapi::HLineApp app = mLineApp.exchange(0)) pf::tapi::lineShutdown(app);
    // Accepted requests have positive numbers, so a reply that comes late no longer matches.
    mRequestId = -1;
}

// ---- the telephony thread

OXAResult OXABoxTAPI::TapiThread(void* conduit, void* box) {
    return static_cast<OXABoxTAPI*>(box)->EventHandler(reinterpret_cast<OxaInt>(conduit), reinterpret_cast<OxaInt>(box), 0);
}

void OXABoxTAPI::LineCallback(std::uintptr_t, std::uint32_t message, std::uintptr_t instance, std::uintptr_t param1,
                              std::uintptr_t param2, std::uintptr_t) {
    // The instance value is the box pointer given to lineOpen. Replies to requests other than the
    // awaited call are ignored, and a zero second parameter means that the call succeeded.
    auto* box = reinterpret_cast<OXABoxTAPI*>(instance);
    if (!box || message != pf::tapi::kLineMessageReply) return;
    if (static_cast<std::int32_t>(param1) != box->mRequestId.load()) return;
    box->mOpenResult = param2 == 0 ? OXAResult_NoError : OXAResult_Error;
}

std::string OXABoxTAPI::LineName(std::uint32_t index, std::uint32_t version) {
    // Grows like the record in ReadLineId but starts larger. A failure gives an empty name.
    std::vector<std::uint8_t> buffer(1024);
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto* caps = reinterpret_cast<pf::tapi::LineDevCaps*>(buffer.data());
        caps->totalSize = static_cast<std::uint32_t>(buffer.size());
        if (pf::tapi::lineGetDevCaps(mLineApp.load(), index, version, 0, caps) != 0) return {};
        if (caps->neededSize > caps->totalSize) {
            if (caps->neededSize > 65536) return {};
            buffer.resize(caps->neededSize);
            continue;
        }
        if (!caps->lineNameSize || caps->lineNameOffset > buffer.size() ||
            caps->lineNameSize > buffer.size() - caps->lineNameOffset)
            return {};
        const char* name = reinterpret_cast<const char*>(buffer.data() + caps->lineNameOffset);
        // The stored name may or may not end in a zero byte; strnlen copes with both and stays
        // within its size.
        return std::string(name, strnlen(name, caps->lineNameSize));
    }
    return {};
}

bool OXABoxTAPI::MatchPortName(std::uint32_t index, std::uint32_t version) {
    // The port's name can be asked only of an open line, so the line is opened for the question
    // and closed again; OpenSynchronously opens the matching one anew.
    pf::tapi::HLine line = 0;
    if (pf::tapi::lineOpen(mLineApp.load(), index, &line, version, 0, reinterpret_cast<std::uintptr_t>(this),
                           pf::tapi::kCallPrivilegeNone, pf::tapi::kMediaModeDataModem, nullptr) != 0)
        return false;
    bool match = false;
    std::vector<std::uint8_t> answer;
    if (ReadLineId(line, pf::tapi::kClassPortName, answer)) match = OxaCompareStrings(TextOf(answer).c_str(), mPortName) == 0;
    // The port's other names (the device's links) stand in for the hardware tree's entries of
    // the line's device.
    if (!match && ReadLineId(line, pf::tapi::kClassPortAliases, answer)) {
        // The names lie one after another, each ended by a zero, and an empty one ends the list.
        // For "ttyS0", "modem" and the closing zero, start goes 0, 6, 12 and stops there.
        std::size_t start = 0;
        while (!match && start < answer.size() && answer[start]) {
            std::size_t end = start;
            while (end < answer.size() && answer[end]) ++end;
            match = OxaCompareStrings(std::string(answer.begin() + start, answer.begin() + end).c_str(), mPortName) == 0;
            start = end + 1;
        }
    }
    pf::tapi::lineClose(line);
    return match;
}

OXAResult OXABoxTAPI::OpenSynchronously() {
    OXA_TRACE("OXABoxTAPI::OpenSynchronously()");
    pf::tapi::HLineApp app = 0;
    std::uint32_t devices = 0;
    if (pf::tapi::lineInitialize(&app, nullptr, &OXABoxTAPI::LineCallback, kApplicationName, &devices) != 0) {
        OXA_WARNING("lineInitialize Failed!");
        return OXAResult_Error;
    }
    // Stored at once, so ReleaseTelephony can shut the application down however the rest of the
    // open turns out.
    mLineApp = app;
    OXA_TRACE("%d TAPI devices present", static_cast<int>(devices));

    // Storing a line in mLine ends the search, even if the call on it is then refused; a line that
    // can't be opened is skipped.
    for (std::uint32_t index = 0; index < devices && mLine.load() == 0 && !StopAsked(); ++index) {
        OXA_TRACE("Checking device %d", static_cast<int>(index));
        std::uint32_t version = 0;
        pf::tapi::LineExtensionId extension{};
        if (pf::tapi::lineNegotiateAPIVersion(app, index, 0, kApiVersionHighest, &version, &extension) != 0) {
            OXA_TRACE("lineNegotiateAPIVersion Failed.");
            continue;
        }
        bool wanted;
        // A port name takes precedence over a device name, and that over a device id. With none of
        // them set no line matches, and mDeviceIdSet tells an id of 0 from one not given.
        if (mPortName[0])
            wanted = MatchPortName(index, version);
        else if (mDeviceName[0])
            wanted = OxaCompareStrings(LineName(index, version).c_str(), mDeviceName) == 0;
        else
            wanted = mDeviceIdSet.load() && mDeviceId.load() == index;
        if (!wanted) {
            OXA_TRACE("Not a match.");
            continue;
        }
        pf::tapi::HLine line = 0;
        if (pf::tapi::lineOpen(app, index, &line, version, 0, reinterpret_cast<std::uintptr_t>(this),
                               pf::tapi::kCallPrivilegeNone, pf::tapi::kMediaModeDataModem, nullptr) != 0) {
            OXA_WARNING("lineOpen Failed!");
            continue;
        }
        mLine = line;
        mApiVersion = version;
        mOpenResult = OXAResult_Executing;
        pf::tapi::LineCallParams params{};
        params.totalSize = sizeof params;
        // Pass-through leaves the modem alone: nothing is dialled, and the call merely gives
        // access to the port behind the line.
        params.bearerMode = pf::tapi::kBearerModePassThrough;
        params.mediaMode = pf::tapi::kMediaModeDataModem;
        pf::tapi::HCall call = 0;
        const std::int32_t request = pf::tapi::lineMakeCall(line, &call, nullptr, 0, &params);
        if (request <= 0) {
            // Refused at once: no reply will come.
            OXA_WARNING("lineMakeCall Failed! 0x%08X", static_cast<unsigned>(request));
            mOpenResult = OXAResult_Error;
        } else {
            mCall = call;
            // Storing the number after the call was made is early enough, because the reply is
            // delivered on this thread, in the message loop below.
            mRequestId = request;
        }
    }

    // The reply arrives in this thread's message loop; a close asked for ends the wait too.
    while (mRequestId.load() != 0 && mOpenResult.load() == OXAResult_Executing && !StopAsked())
        pf::tapi::WaitLineThreadMessages(kMessageWaitMs);
    // Still Executing when a stop cut the wait short; EventHandler goes on only with NoError, so
    // that counts as a failure too.
    return mOpenResult.load();
}

int OXABoxTAPI::TakePortHandle() {
    std::vector<std::uint8_t> answer;
    // The answer starts with the descriptor as a 32-bit number; what follows it is ignored. The
    // result -1 makes EventHandler skip the adoption.
    if (!ReadLineId(mLine.load(), pf::tapi::kClassDataModem, answer) || answer.size() < sizeof(std::int32_t)) return -1;
    std::int32_t fd = -1;
    std::memcpy(&fd, answer.data(), sizeof fd);
    return fd;
}

OXAResult OXABoxTAPI::EventHandler(OxaInt, OxaInt, OxaInt) {
    // Recorded before anything else, because Close needs the id to wake this thread and
    // OnTapiThread to recognise it.
    mTapiThreadId = pf::CurrentThreadId();
    if (!mPortValid.load()) {
        // Only a call that is up hands out its port; one given up on hands out nothing.
        if (OpenSynchronously() == OXAResult_NoError && !StopAsked()) {
            const int fd = TakePortHandle();
            int error = 0;
            if (std::shared_ptr<pf::serial::Port> port = fd >= 0 ? pf::serial::Port::Adopt(fd, &error) : nullptr) {
                {
                    std::lock_guard<std::mutex> lock(mPortLock);
                    mPort = std::move(port);
                }
                // Set after mPort, so a thread that sees the port as valid also finds one there.
                mPortValid = true;
            }
        }
    }
    // A stop asked for while the line was opening ends here too, even if the port was already
    // adopted.
    if (!mPortValid.load() || OxaFailed(mOpenResult.load()) || StopAsked()) {
        OXA_WARNING("OXABoxTAPI::Open(): open() failed, errno = %d", EIO);
        mPortValid = false;
        {
            std::lock_guard<std::mutex> lock(mPortLock);
            mPort.reset();
        }
        mOpenResult = OXAResult_TAPICantOpenPort;
        // Nothing of a failed open stays behind.
        ReleaseTelephony();
    } else if (const std::uint32_t delay = mOpenDelay.load()) {
        SleepOpenDelay(delay);
    }
    // Set on failure as well, or Open would wait forever. The thread then ends unless there is a
    // port to read.
    mOpenDone.Set();
    if (mPortValid.load()) ReaderLoop();
    return OXAResult_NoError;
}

void OXABoxTAPI::ReaderLoop() {
    // This copy keeps the port alive for the whole loop, also after Close has emptied mPort.
    const std::shared_ptr<pf::serial::Port> port = Port();
    if (!port) return;
    std::uint8_t buffer[kReadBlock];
    std::uint32_t nextCheck = OxaGetTicks();
    bool watchCarrier = true;
    while (mPortValid.load()) {
        // The signed difference survives a wrap of the counter: with nextCheck at 0xFFFFFFF0 and
        // the ticks at 0x10 it is 32, so the check is due.
        if (watchCarrier && static_cast<std::int32_t>(OxaGetTicks() - nextCheck) >= 0) {
            // Moved on by one period rather than set from the current time, so the checks keep
            // their pace; after a long notification the missed ones follow quickly.
            nextCheck += kCarrierPeriodMs;
            bool on = false;
            int error = 0;
            const Status status = port->Carrier(&on, &error);
            if (status == Status::Gone) {
                PortGone();
                break;
            }
            if (status == Status::Unsupported) {
                // A port that can't report its carrier isn't asked again, and the reads then use
                // the full timeout.
                watchCarrier = false;
            } else if (status != Status::Ok) {
                OXA_WARNING("GetCommModemStatus() failed");
            } else {
                const std::uint32_t now = on ? 1u : 0u;
                // Open sets mCarrier to 0, so a line without carrier at the start is no change. A
                // notice goes out on the step from 1 to 0; the opposite step is just traced.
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
        std::uint32_t wait = kReadTimeoutMs;
        if (watchCarrier) {
            // The read must not outlast the next check: 40 ms before it the wait is 40, and when
            // it is overdue the wait is 0.
            const std::int32_t left = static_cast<std::int32_t>(nextCheck - OxaGetTicks());
            wait = left <= 0 ? 0u : (static_cast<std::uint32_t>(left) < wait ? static_cast<std::uint32_t>(left) : wait);
        }
        std::size_t count = 0;
        int error = 0;
        const Status status = port->Read(buffer, sizeof buffer, wait, &count, &error);
        if (status == Status::Ok) {
            // Close may have come in during the read; its data is then dropped.
            if (!mPortValid.load()) break;
            {
                // Held while the pointer is set but not during Notify, since Read and ReadPtr take
                // the same lock.
                std::lock_guard<std::mutex> lock(mPendingLock);
                mPendingData = buffer;
                mPendingLength = static_cast<std::uint32_t>(count);
            }
            Notify(0, OXAResult_IncomingDataAvailable, static_cast<OxaInt>(count), true);
            std::lock_guard<std::mutex> lock(mPendingLock);
            // The next read overwrites the buffer, so data not fetched during the notification is
            // dropped, and a pointer from ReadPtr is good only until then.
            mPendingData = nullptr;
            mPendingLength = 0;
        } else if (status == Status::Gone) {
            PortGone();
            break;
        } else if (status == Status::Cancelled) {
            // Close caused this, so no broken connection is reported.
            break;
        } else if (status == Status::Failed) {
            OXA_WARNING("ReadFile() failed with error code 0x%08X", static_cast<unsigned>(error));
            // Keeps a port that fails at once each time from turning the loop into a busy one. A
            // status not listed here simply leads to the next pass.
            OxaSleep(1);
        }
    }
}

// ---- data

OXAResult OXABoxTAPI::Read(void* buffer, std::uint32_t& length) {
    if (!mPortValid.load()) {
        OXA_TRACE("OXABoxTAPI::Read(): object not open");
        return OXAResult_ObjectNotOpen;
    }
    std::lock_guard<std::mutex> lock(mPendingLock);
    if (!mPendingData) {
        length = 0;
        return OXAResult_NoObjectsAvailable;
    }
    // The packet stays pending after this refusal and length gives the size needed, so the caller
    // can try again within the same notification.
    if (!buffer || length < mPendingLength) {
        OXA_TRACE("OXABoxTAPI::Read(0x%X, %d): insufficient buffer to copy %d byte packet",
                  static_cast<unsigned>(reinterpret_cast<OxaInt>(buffer)), static_cast<int>(length),
                  static_cast<int>(mPendingLength));
        length = mPendingLength;
        return OXAResult_OutOfMemory;
    }
    std::memcpy(buffer, mPendingData, mPendingLength);
    length = mPendingLength;
    // Marks the packet as consumed; a second read finds nothing.
    mPendingData = nullptr;
    mPendingLength = 0;
    return OXAResult_NoError;
}

OXAResult OXABoxTAPI::ReadPtr(void*& data, std::uint32_t& length) {
    std::lock_guard<std::mutex> lock(mPendingLock);
    OXAResult result = OXAResult_NoError;
    if (!mPortValid.load()) {
        OXA_TRACE("OXABoxTAPI::ReadPtr(): object not open");
        data = nullptr;
        length = 0;
        result = OXAResult_ObjectNotOpen;
    } else if (mPendingData) {
        // Points into the reader's own buffer without copying. The pending entry is cleared below
        // on each path, so the packet is handed out once.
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

OXAResult OXABoxTAPI::Write(const void* buffer, std::uint32_t length) {
    // The copy is taken before the validity check, so the port can't disappear between that check
    // and the write.
    const std::shared_ptr<pf::serial::Port> port = Port();
    if (!mPortValid.load() || !port) {
        OXA_TRACE("OXABoxTAPI::Write(): object not open");
        return OXAResult_ObjectNotOpen;
    }
    if (length && !buffer) return OXAResult_GeneralError;
    Status status;
    std::size_t written = 0;
    int error = 0;
    {
        // Lets one writer in at a time, so the bytes of two packets don't mix on the line; reading
        // goes on meanwhile.
        std::lock_guard<std::mutex> lock(mWriteLock);
        status = port->Write(buffer, length, kWritePerByteMs * length + kWriteConstantMs, &written, &error);
    }
    switch (status) {
        case Status::Ok: return OXAResult_NoError;
        case Status::Gone: return PortGone();
        case Status::Cancelled: return OXAResult_ObjectNotOpen;
        // Part of the data may have gone out by now; the count appears in the log, and the caller
        // learns only of the failure.
        case Status::TimedOut:
            OXA_WARNING("OXABoxTAPI::Write(): written = %d, size = %d", static_cast<int>(written),
                        static_cast<int>(length));
            return OXAResult_GeneralError;
        default:
            OXA_WARNING("OXABoxTAPI::Write(): WriteFile() failed, errnon = %d", error);
            return OXAResult_GeneralError;
    }
}

// ---- properties

OXAResult OXABoxTAPI::GetProperty(std::uint32_t id, OxaInt* value) {
    OXAResult result = OXAResult_NoError;
    switch (id) {
        case OXAProperty_SerialSpeed:
        case OXAProperty_SerialHardwareFlow:
        case OXAProperty_SerialBufferSizeInput:
        case OXAProperty_SerialBufferSizeOutput:
            if (!value) return OXAResult_GeneralError;
            *value = id == OXAProperty_SerialSpeed            ? mSpeed.load()
                     : id == OXAProperty_SerialHardwareFlow   ? (mHardwareFlow.load() ? 1u : 0u)
                     : id == OXAProperty_SerialBufferSizeInput ? mInputBufferSize.load()
                                                               : mOutputBufferSize.load();
            break;
        case OXAProperty_SerialBytesPending: {
            if (!value) return OXAResult_GeneralError;
            *value = 0;
            const std::shared_ptr<pf::serial::Port> port = Port();
            // The value was set to 0 above, so a caller without an open port reads 0 along with
            // the error.
            if (!mPortValid.load() || !port) {
                result = OXAResult_ObjectNotOpen;
                break;
            }
            std::uint32_t count = 0;
            int error = 0;
            const Status status = port->BytesPending(&count, &error);
            if (status == Status::Ok) {
                *value = count;
            } else if (status == Status::Gone) {
                result = PortGone();
            } else {
                OXA_WARNING("OXABoxTAPI::GetProperty(): ClearCommError() failed, errno = %d", error);
                result = OXAResult_GeneralError;
            }
            break;
        }
        default: result = OXABox::GetProperty(id, value); break;
    }
    OXA_WHISPER("0x%X = OXABoxTAPI::GetProperty(0x%X, %d)", result, id, value ? static_cast<int>(*value) : 0);
    return result;
}

OXAResult OXABoxTAPI::SetProperty(std::uint32_t id, OxaInt value) {
    OXAResult result = OXAResult_NoError;
    switch (id) {
        case OXAProperty_SerialSpeed:
            // Stored before it is applied, so the new speed remains for the next open even if the
            // port refuses it now.
            mSpeed = static_cast<std::uint32_t>(value);
            result = UpdateIOParms();
            break;
        case OXAProperty_SerialHardwareFlow:
            // Only the exact value 1 turns flow control on; 2, for example, turns it off.
            mHardwareFlow = value == 1 ? 1u : 0u;
            result = UpdateIOParms();
            break;
        case OXAProperty_SerialBufferSizeInput:
            mInputBufferSize = static_cast<std::uint32_t>(value);
            result = UpdateIOParms();
            break;
        case OXAProperty_SerialBufferSizeOutput:
            mOutputBufferSize = static_cast<std::uint32_t>(value);
            result = UpdateIOParms();
            break;
        case OXAProperty_SerialBytesPending: {
            // The one allowed value is 0, which means to discard what is pending.
            if (value != 0) {
                OXA_WARNING("OXABoxTAPI::SetProperty(): attempt to set SerialBytesPending to %d", static_cast<int>(value));
                result = OXAResult_PropertyNotSettable;
                break;
            }
            const std::shared_ptr<pf::serial::Port> port = Port();
            // Without a port nothing is pending, so the request counts as done.
            if (!mPortValid.load() || !port) break;
            int error = 0;
            const Status status = port->Purge(&error);
            if (status == Status::Gone)
                result = PortGone();
            else if (status != Status::Ok)
                result = OXAResult_GeneralError;
            break;
        }
        case OXAProperty_SerialSetDTR: {
            const std::shared_ptr<pf::serial::Port> port = Port();
            // Unlike the speed, DTR is not remembered for a later open, so setting it needs an
            // open port.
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
        // The value is the open delay in milliseconds for this one reopening.
        case OXAProperty_SerialBouncePort: result = BouncePort(static_cast<std::uint32_t>(value)); break;
        case OXAProperty_TAPIDeviceId:
            mDeviceId = static_cast<std::uint32_t>(value);
            // Needed because 0 is a valid device id and can't stand for one that was not given.
            mDeviceIdSet = 1;
            break;
        default: result = OXABox::SetProperty(id, value); break;
    }
    OXA_WHISPER("0x%X = OXABoxTAPI::SetProperty(0x%X, %d)", result, id, static_cast<int>(value));
    return result;
}
