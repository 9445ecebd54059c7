/*
 * Splits an ISDN call between two sides that share state under m_lock: callers queue requests
 * through connect, sendData and disconnect, while messageThread polls the library and moves state
 * and phase on as answers come. CONNECT_CONF brings the PLCI, CONNECT_ACTIVE_IND triggers the B3
 * request, and CONNECT_B3_ACTIVE_IND brings the NCCI that sendData needs. DISCONNECT_IND or a
 * failed CONNECT_CONF leads back to idle. Each data block occupies a numbered slot from its
 * request to its DATA_B3_CONF, and m_sendEvent holds senders back while all slots are taken.
 * Callbacks run on the message thread.
 */
#include "Capi/Capi.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "oxaLog.h"
#include "oxaPlatform.h"
#include "platform/kernel/thread.h"
#include "platform/kernel/waitable.h"

namespace {

constexpr const char* kLibrary = "capi2032";
// Only decides when a slow stop is reported; the destructor then goes on waiting without a limit.
constexpr std::uint32_t kStopWaitMs = 5000;
// The message thread polls, so this pause bounds how long a new message can lie unnoticed in an
// empty queue.
constexpr std::uint32_t kPauseAfterEmptyMs = 5;
// A failing binding (released for good, for example) answers at once; the thread then looks
// again less often.
constexpr std::uint32_t kPauseAfterFailureMs = 100;

// The source file as the texts name it: its last 32 characters at most.
const char* SourceName() {
    // Worked out once, on first use. The pointer stays valid because it points into the __FILE__
    // literal.
    static const char* const name = [] {
        const char* file = __FILE__;
        const char* slash = std::strrchr(file, '/');
        const char* base = slash ? slash + 1 : file;
        const std::size_t length = std::strlen(base);
        return length > 32 ? base + length - 32 : base;
    }();
    return name;
}

// Clears the whole field and copies at most 127 characters, so the text is terminated even when
// the input is longer. A null input gives an empty string.
void CopyNumber(char (&to)[128], const char* from) {
    std::memset(to, 0, sizeof to);
    if (from) std::strncpy(to, from, sizeof to - 1);
}

}  // namespace

// Only reasons with the high byte 0x34 carry a network cause; others give 0. The mask drops bit 7
// of the low byte: 0x3491 gives 0x11, which is 17, and so returns 2, while 0x3301 returns 0.
std::uint32_t CapiCauseCode(std::uint16_t disconnectReason) {
    if ((disconnectReason >> 8) != 0x34) return 0;
    switch (disconnectReason & 0x7F) {
        case 0:
        case 16:
        case 31: return 1;
        case 17: return 2;
        case 22: return 3;
        case 1: return 4;
        case 18:
        case 19: return 5;
        case 34: return 6;
        case 28: return 7;
        case 42: return 8;
        case 21: return 9;
        case 88: return 10;
        case 27: return 11;
        case 127: return 12;
        case 6:
        case 44: return 13;
        case 63:
        case 65: return 14;
        case 96:
        case 97:
        case 98:
        case 99:
        case 100:
        case 101:
        case 102:
        case 111: return 15;
        default: return 0;
    }
}

int createCapi(ICapi** place, CapiEventCallback callback, CapiTextSink sink, void* userData) {
    if (!place) return CAPI_RC_ERROR;
    *place = nullptr;
    auto* capi = new (std::nothrow) Capi(callback, sink, userData);
    if (!capi) return CAPI_RC_ERROR;
    unsigned count = 0;
    // A constructor cannot return a result, so this query serves as the test of whether the
    // library is usable, and its code becomes the caller's answer.
    const int rc = capi->getControllerCount(&count);
    if (rc != CAPI_RC_OK) {
        if (sink) {
            char text[160];
            std::snprintf(text, sizeof text, "file: %s line: %d, (*ppCapi)->getControllerCount(), rc:0x%X\n",
                          SourceName(), __LINE__, static_cast<unsigned>(rc));
            sink(text);
        }
        // The half-built object is freed here, and *place is still null, so the caller has nothing
        // to release after an error.
        capi->destroy();
        return rc;
    }
    *place = capi;
    return CAPI_RC_OK;
}

Capi::Capi(CapiEventCallback callback, CapiTextSink sink, void* userData)
    : m_callback(callback), m_sink(sink), m_userData(userData) {
    // The kind and size of the three event records are fixed here once; later only the cause, data
    // and length fields change.
    m_connectEvent.kind = CapiEvent_Connect;
    m_connectEvent.size = sizeof m_connectEvent;
    m_disconnectEvent.kind = CapiEvent_Disconnect;
    m_disconnectEvent.size = sizeof m_disconnectEvent;
    m_dataEvent.kind = CapiEvent_Data;
    m_dataEvent.size = sizeof m_dataEvent;

    // The event starts signalled because all slots are free; otherwise the first sendData would
    // wait for a confirmation that cannot come.
    if (!m_sendEvent.Set()) report(__LINE__, "CreateEvent(), errNo:0x%X\n", static_cast<unsigned>(errno));
    m_capi.reset(new (std::nothrow) OCapi(kLibrary, kSendSlots, kMaxBlock, sink));
    if (!m_capi) return;
    unsigned count = 0;
    // Without a working library no message thread is started. The object stays valid, and the
    // destructor copes with a missing thread.
    const unsigned orc = m_capi->getControllerCount(&count);
    if (orc != 0) {
        report(__LINE__, "pOCapi->getControllerCount(), orc:0x%X\n", orc);
        return;
    }
    // The creator keeps the thread's handle from the start, so the stop sequence always knows it.
    m_thread.reset(new (std::nothrow) pf::Thread());
    int error = 0;
    // Started last, because messageThread uses m_capi at once. On failure m_thread is cleared, so
    // a non-null m_thread means there is a thread to join.
    if (!m_thread || !m_thread->Start([this] { messageThread(); }, &error)) {
        m_thread.reset();
        report(__LINE__, "_beginthread(), rc:-1\n");
    }
}

Capi::~Capi() {
    if (m_thread) {
        // Set before the wake-up message is put, so that the thread finds the flag already raised
        // when the confirmation arrives.
        m_stop.store(true);
        // Its confirmation wakes the message thread at once; without one the thread's bounded
        // wait lets it see the stop flag.
        ListenReq wake;
        wake.set(1, 0, 1);
        if (const unsigned orc = m_capi->putMessage(&wake); orc != 0)
            report(__LINE__, "pOCapi->putMessage(ListenReq), orc:0x%X\n", orc);
        if (!m_thread->Join(kStopWaitMs)) {
            report(__LINE__, "message thread stop timeout\n");
            // A thread is never ended from outside: it ends with its next wait.
            m_thread->Join(pf::kWaitForever);
        }
        m_thread.reset();
    }
    // The library object goes only after the join, since the message thread calls into it until
    // its last pass.
    if (m_capi) {
        if (const unsigned orc = m_capi->clean(); orc != 0) report(__LINE__, "pOCapi->clean(), orc:0x%X\n", orc);
        m_capi.reset();
    }
}

// Needs an object made with new, and the pointer is dead afterwards. Call it from outside the
// event callback: the destructor joins the message thread, which is the one that runs callbacks.
void Capi::destroy() { delete this; }

void Capi::report(int line, const char* format, ...) {
    if (!m_sink) return;
    char text[512];
    // The prefix is short, with a name of at most 32 characters and a line number, so n stays far
    // below 512 and the remaining size cannot wrap. An overlong message is cut at the end of the
    // buffer.
    int n = std::snprintf(text, sizeof text, "file: %s line: %d, ", SourceName(), line);
    if (n < 0) return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(text + n, sizeof text - static_cast<std::size_t>(n), format, args);
    va_end(args);
    m_sink(text);
}

void Capi::reportPlain(const char* text) {
    if (m_sink) m_sink(text);
}

// Reduces the binding's codes to four results; the exact code survives only in the text the caller
// reports.
int Capi::mapBindingCode(unsigned code) const {
    if (code == 0) return CAPI_RC_OK;
    if (code == CAPI_INFO_NOT_INSTALLED || code == CAPI_INFO_MSG_NOT_INSTALLED) return CAPI_RC_NOT_INSTALLED;
    if (code == CAPI_ERR_NOT_FOUND) return CAPI_RC_NOT_FOUND;
    return CAPI_RC_ERROR;
}

// A snapshot: the message thread may change the state as soon as the lock is released.
std::uint32_t Capi::currentState() {
    OXAMutexLock lock(m_lock);
    return m_state;
}

std::uint32_t Capi::currentPhase() {
    OXAMutexLock lock(m_lock);
    return m_phase;
}

// Takes no lock itself, as connect calls it with m_lock held. The record is cleared first, so the
// bounded copies below stay terminated, and after a failure the fields read so far remain while
// the rest are zero.
int Capi::getInfo(CapiInfo* info) {
    if (!info) return CAPI_RC_ERROR;
    std::memset(info, 0, sizeof *info);
    if (!m_capi) return CAPI_RC_ERROR;
    const char* text = nullptr;
    unsigned orc = m_capi->getManufacturer(&text);
    if (orc != 0) {
        report(__LINE__, "pOCapi->getManufacturer(), orc:0x%X\n", orc);
        return mapBindingCode(orc);
    }
    if (text) std::strncpy(info->manufacturer, text, sizeof info->manufacturer - 1);
    orc = m_capi->getSerialNumber(&text);
    if (orc != 0) {
        report(__LINE__, "pOCapi->getSerialNumber(), orc:0x%X\n", orc);
        return mapBindingCode(orc);
    }
    if (text) std::strncpy(info->serialNumber, text, sizeof info->serialNumber - 1);
    orc = m_capi->getVersion(&info->capiMajor, &info->capiMinor, &info->manufacturerMajor, &info->manufacturerMinor);
    if (orc != 0) {
        report(__LINE__, "pOCapi->getVersion(), orc:0x%X\n", orc);
        return mapBindingCode(orc);
    }
    return CAPI_RC_OK;
}

int Capi::getControllerCount(unsigned* count) {
    if (count) *count = 0;
    if (!m_capi) return CAPI_RC_ERROR;
    const unsigned orc = m_capi->getControllerCount(count);
    if (orc != 0) {
        // Cleared again in case the failed call wrote something, so an error always goes with a
        // count of 0.
        if (count) *count = 0;
        report(__LINE__, "pOCapi->getControllerCount(), orc:0x%X\n", orc);
    }
    return mapBindingCode(orc);
}

// Builds the request purely from members that connect has filled, which lets handleConnectConf
// send the same call again in the older format. The caller must hold m_lock.
unsigned Capi::putConnectReq(bool olderFormat) {
    ConnectReq request;
    request.set(m_controller, 2, m_number, m_msn, m_protocolCode, 0, olderFormat);
    return m_capi->putMessage(&request);
}

// Only queues the request: CAPI_RC_OK means that the call is under way, and the outcome arrives
// later as a connect or disconnect event. A second call before the state is idle again is refused.
int Capi::connect(const CONN_PARAM* param) {
    OXAMutexLock lock(m_lock);
    if (m_state != StateIdle) {
        reportPlain("connect(), invalid state");
        return CAPI_RC_INVALID_STATE;
    }
    if (!param || !m_capi) return CAPI_RC_ERROR;
    switch (param->protocol) {
        case CPROT_HDLC: m_protocolCode = 3; break;
        case CPROT_X75: m_protocolCode = 2; break;
        case CPROT_V120: m_protocolCode = 4; break;
        default:
            // An unknown protocol is reported but not refused; the call goes on with the code used
            // for X.75.
            reportPlain("invalid CONN_PARAM protocol");
            m_protocolCode = 2;
            break;
    }
    m_maxBlock = kMaxBlock;
    m_controller = param->controller;
    CopyNumber(m_number, param->number);
    CopyNumber(m_msn, param->msn);

    CapiInfo info{};
    // The result is not examined. If the manufacturer could not be read, its text is empty and the
    // call takes the ordinary path.
    getInfo(&info);
    std::string manufacturer(info.manufacturer);
    // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
    // plain char above 0x7F can have.
    std::transform(manufacturer.begin(), manufacturer.end(), manufacturer.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    bool olderFormat = false;
    if (manufacturer.find("hagenuk") != std::string::npos) {
        OXA_TRACE("CAPI::Connect, Hagenuk special treatment");
        // Only an empty own number is replaced; one given by the caller is kept.
        if (!m_msn[0]) {
            OXA_TRACE("CAPI::Connect, No MSN defined for Hagenuk, we will set it to 0");
            CopyNumber(m_msn, "0");
        }
        olderFormat = true;
    } else {
        OXA_TRACE("CAPI::Connect, CAPI needs no special treatment");
    }
    // The state moves only after the request was accepted, so a failed put leaves the object idle
    // and ready for another connect. m_lock is held throughout, so handleConnectConf cannot
    // process a quick confirmation before the new state and phase are set.
    if (const unsigned orc = putConnectReq(olderFormat); orc != 0) {
        report(__LINE__, "pOCapi->putMessage(ConnectReq), orc:0x%X\n", orc);
        return CAPI_RC_ERROR;
    }
    m_state = StateConnecting;
    m_phase = PhaseConnectRequested;
    return CAPI_RC_OK;
}

// Chooses by phase, not by state, and does not wait for the call to end: the disconnect event
// follows with DISCONNECT_IND. The result is CAPI_RC_OK on every path, and a failed put is only
// reported.
int Capi::disconnect() {
    OXAMutexLock lock(m_lock);
    switch (m_phase) {
        // No PLCI is known yet, so nothing can be named in a request. The wish is noted, and
        // handleConnectConf carries it out once the PLCI arrives.
        case PhaseConnectRequested: m_disconnectPending = true; break;
        // Either there is no call or its clearing is already confirmed, so another request would
        // have no purpose.
        case PhaseNone:
        case PhaseDisconnectConfirmed: break;
        default: {
            DisconnectReq request;
            request.set(m_plci);
            if (const unsigned orc = m_capi->putMessage(&request); orc != 0)
                report(__LINE__, "pOCapi->putMessage(DisconnectReq), orc:0x%X\n", orc);
            m_state = StateDisconnecting;
            break;
        }
    }
    return CAPI_RC_OK;
}

// Cuts the data into blocks and returns once the last is put, not once it is confirmed. With a
// block limit of 2048, 5000 bytes go out as 2048, 2048 and 904. The timeout applies to each
// block's wait, not to the whole call, and an error can come after earlier blocks were already
// put. Null data or length 0 succeeds without looking at the state.
int Capi::sendData(const void* data, std::uint32_t length, std::uint32_t timeoutMs) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::uint32_t remaining = data ? length : 0;
    while (remaining > 0) {
        const OXAResult waited = m_sendEvent.Wait(timeoutMs);
        if (waited == OXAResult_EventTimeout) {
            OXA_TRACE("CAPI: Wait Timeout for Event");
            reportPlain("WaitForSingleObject(), timeout");
            return CAPI_RC_TIMEOUT;
        }
        if (waited != OXAResult_NoError) {
            report(__LINE__, "WaitForSingleObject(), errNo:0x%X\n", static_cast<unsigned>(errno));
            return CAPI_RC_ERROR;
        }
        int slot = -1;
        std::uint32_t ncci = 0;
        std::uint16_t maxBlock = kMaxBlock;
        {
            OXAMutexLock lock(m_lock);
            // Checked after the wait and for each block, because the call may have ended
            // meanwhile; handleDisconnectInd also sets the event so that a waiting sender gets
            // here.
            if (m_state != StateConnected) return CAPI_RC_NOT_CONNECTED;
            // Counts the block before it is put. When the eighth slot is taken the count reaches
            // kSendSlots and the event is reset, so the next wait lasts until a confirmation.
            if (++m_sendDataQCount >= kSendSlots && !m_sendEvent.Reset()) {
                OXA_TRACE("CAPI: ResetEvent(), errNo:0x%X", static_cast<unsigned>(errno));
                report(__LINE__, "ResetEvent(), errNo:0x%X\n", static_cast<unsigned>(errno));
            }
            for (int i = 0; i < kSendSlots; ++i) {
                if (!m_sendDataArray[i].used) {
                    slot = i;
                    break;
                }
            }
            if (slot < 0) {
                OXA_TRACE("CAPI:No free buffer found");
                reportPlain("no free buffer found ?!?");
                // The block was never put: its count goes back.
                if (--m_sendDataQCount < kSendSlots) m_sendEvent.Set();
                return CAPI_RC_ERROR;
            }
            // Marking the slot under the lock reserves it, so the copy and the put below can run
            // unlocked without another sender choosing the same buffer.
            m_sendDataArray[slot].used = true;
            ncci = m_ncci;
            if (m_maxBlock) maxBlock = m_maxBlock;
        }
        SendSlot& s = m_sendDataArray[slot];
        const std::uint16_t block = static_cast<std::uint16_t>(std::min<std::uint32_t>(maxBlock, remaining));
        std::memcpy(s.data, bytes, block);
        // The slot index travels as the data handle, which is how handleDataB3Conf finds the slot
        // to free. The data must stay in the slot, not in the caller's buffer, as the request
        // points to it after sendData has returned.
        s.request.set(ncci, s.data, block, static_cast<std::uint16_t>(slot), 0);
        if (const unsigned orc = m_capi->putMessage(&s.request); orc != 0) {
            OXA_TRACE("CAPI: ->putMessage Call failed");
            report(__LINE__, "pOCapi->putMessage(DataB3Req), orc:0x%X\n", orc);
            // No confirmation will come for a block that was not put: its slot and count go back
            // (unless the call's end gave them back meanwhile).
            OXAMutexLock lock(m_lock);
            if (s.used) {
                s.used = false;
                if (m_sendDataQCount > 0) --m_sendDataQCount;
            }
            if (m_sendDataQCount < kSendSlots) m_sendEvent.Set();
            return CAPI_RC_ERROR;
        }
        bytes += block;
        remaining -= block;
    }
    return CAPI_RC_OK;
}

// ---- the message thread

void Capi::messageThread() {
    while (!m_stop.load()) {
        CapiMsg* message = nullptr;
        const unsigned orc = m_capi->getMessage(&message);
        if (orc != 0) {
            // An empty queue is the normal case when polling and is not worth a report.
            if (orc != CAPI_INFO_QUEUE_EMPTY) report(__LINE__, "pOCapi->getMessage(), orc:0x%X\n", orc);
            // Looked at again before the pause, so that a stop does not cost another sleep.
            if (m_stop.load()) break;
            OxaSleep(orc == CAPI_INFO_QUEUE_EMPTY ? kPauseAfterEmptyMs : kPauseAfterFailureMs);
            continue;
        }
        // An application should receive only confirmations and indications. Anything else is
        // reported but still passed on, where the type switch decides.
        if (message->getSubCommand() != CAPI_SUB_CONF && message->getSubCommand() != CAPI_SUB_IND)
            reportPlain("invalid CAPI subcommand");
        handleMessage(message);
    }
}

// The caller must hold m_lock. Besides state and phase it drops a noted disconnect and allows the
// format retry again for the next call. The old PLCI and NCCI stay, but the state and phase checks
// keep them from being used while idle.
void Capi::returnToIdleLocked() {
    m_state = StateIdle;
    m_phase = PhaseNone;
    m_disconnectPending = false;
    m_retryAllowed = true;
}

void Capi::signalSendEvent() {
    if (!m_sendEvent.Set()) {
        report(__LINE__, "SetEvent(), errNo:0x%X\n", static_cast<unsigned>(errno));
        OXA_TRACE("CAPI Receive: SetEvent(), errNo:0x%X", static_cast<unsigned>(errno));
    }
}

// Only reports; a failed confirmation handled here changes neither state nor phase.
void Capi::reportConfError(const char* name, CapiConfMsg* conf) {
    if (conf->getInfo() != 0) report(__LINE__, "%s, error %s\n", name, capiInfoText(conf->getInfo()));
}

// Ends the wait for the PLCI in one of three ways: the call goes on, the request is repeated once
// in the older format, or the object returns to idle and a disconnect event is sent.
void Capi::handleConnectConf(ConnectConf* conf) {
    const std::uint16_t info = conf->getInfo();
    bool pending = false;
    {
        OXAMutexLock lock(m_lock);
        if (info == 0) {
            m_plci = conf->getAddress();
            m_phase = PhasePlciAssigned;
        } else {
            if (info == CAPI_INFO_ILLEGAL_CODING && m_retryAllowed) {
                report(__LINE__, "CONNECT_CONF, invalid parameter coding, try older message format ...\n");
                // Cleared before the second attempt, so another coding error ends the call instead
                // of looping.
                m_retryAllowed = false;
                const unsigned orc = putConnectReq(true);
                // The phase is still PhaseConnectRequested, so the next CONNECT_CONF comes back
                // here, and a disconnect noted in the meantime is kept.
                if (orc == 0) return;
                report(__LINE__, "pOCapi->putMessage(ConnectReq), orc:0x%X\n", orc);
            }
            returnToIdleLocked();
        }
        // Read after the branch above: on failure the return to idle has cleared it, so no
        // disconnect is tried for a call that never came about.
        pending = m_disconnectPending;
    }
    if (info != 0) {
        report(__LINE__, "CONNECT_CONF, error %s\n", capiInfoText(info));
        if (m_callback) m_callback(&m_disconnectEvent, m_userData);
    }
    // Runs after the lock is released, because disconnect takes m_lock itself. The phase is now
    // PhasePlciAssigned, so this time the request is really sent.
    if (pending) {
        if (const int rc = disconnect(); rc != 0) report(__LINE__, "this->disconnect(), rc:0x%X\n", static_cast<unsigned>(rc));
    }
}

// Frees the slot named by the data handle and lets senders go on. A confirmation with an error
// frees it too, since the block is no longer outstanding either way.
void Capi::handleDataB3Conf(DataB3Conf* conf) {
    if (conf->getInfo() != 0) {
        OXA_TRACE("CAPI: DATA_B3_CONF error");
        report(__LINE__, "DATA_B3_CONF, error %s\n", capiInfoText(conf->getInfo()));
    }
    OXAMutexLock lock(m_lock);
    const std::uint16_t handle = conf->getDataHandle();
    // The range check comes first because the handle arrives from outside and is used as an array
    // index.
    if (handle < kSendSlots && m_sendDataArray[handle].used) {
        m_sendDataArray[handle].used = false;
    } else {
        OXA_TRACE("CAPI: Data confirmed, but sendDataArray[dataHandle].used is not true");
        reportPlain("data confirmed, but sendDataArray[dataHandle].used is not true ?!?");
    }
    // Kept from going below zero: a negative count would let more than eight blocks through before
    // the event is reset.
    if (--m_sendDataQCount < 0) {
        OXA_TRACE("CAPI: sendDataQCount<0");
        m_sendDataQCount = 0;
        reportPlain("sendDataQCount<0 ?!?");
    }
    signalSendEvent();
}

// The end of a call, whichever side cleared it: the object turns idle, the indication is answered,
// and the library registration is renewed before the event goes out.
void Capi::handleDisconnectInd(DisconnectInd* ind) {
    {
        OXAMutexLock lock(m_lock);
        returnToIdleLocked();
        DisconnectResp response;
        // The answer and the cause are taken from the indication before release() below ends the
        // registration it came through.
        response.set(ind->getPLCI());
        const std::uint16_t number = ind->getMessageNumber();
        if (const unsigned orc = m_capi->putMessage(&response, &number); orc != 0)
            report(__LINE__, "pOCapi->putMessage(DisconnectResp), orc:0x%X\n", orc);
        m_disconnectEvent.cause = CapiCauseCode(ind->getReason());
        // The call's blocks are gone with it: no confirmation comes for them any more.
        for (SendSlot& slot : m_sendDataArray) slot.used = false;
        m_sendDataQCount = 0;
        unsigned orc = m_capi->release();
        if (orc != 0) {
            report(__LINE__, "pOCapi->release(), orc:0x%X\n", orc);
        } else if ((orc = m_capi->initialize()) != 0) {
            // With the registration renewed, the event is set so that a sender blocked on full
            // slots wakes, finds the state idle and returns CAPI_RC_NOT_CONNECTED.
            report(__LINE__, "pOCapi->initialize(), orc:0x%X\n", orc);
        } else if (!m_sendEvent.Set()) {
            report(__LINE__, "SetEvent(), errNo:0x%X\n", static_cast<unsigned>(errno));
            m_sendDataQCount = 0;
        }
    }
    // Called without the lock and after the return to idle, so the callback may start the next
    // call with connect.
    if (m_callback) m_callback(&m_disconnectEvent, m_userData);
}

void Capi::handleMessage(CapiMsg* message) {
    // A CAPI response must carry the message number of its indication, so the number is read once
    // here and passed along by respond.
    const std::uint16_t number = message->getMessageNumber();
    auto respond = [&](CapiMsg* response, const char* name) {
        if (const unsigned orc = m_capi->putMessage(response, &number); orc != 0)
            report(__LINE__, "pOCapi->putMessage(%s), orc:0x%X\n", name, orc);
    };
    switch (message->getType()) {
        case CapiType_ConnectConf: handleConnectConf(static_cast<ConnectConf*>(message)); break;
        case CapiType_DisconnectConf: {
            auto* conf = static_cast<DisconnectConf*>(message);
            reportConfError("DISCONNECT_CONF", conf);
            OXAMutexLock lock(m_lock);
            // Set even if the confirmation reports an error. From here disconnect does nothing
            // more, and only DISCONNECT_IND brings the object back to idle.
            m_phase = PhaseDisconnectConfirmed;
            break;
        }
        case CapiType_AlertConf: reportConfError("ALERT_CONF", static_cast<CapiConfMsg*>(message)); break;
        case CapiType_InfoConf: reportConfError("INFO_CONF", static_cast<CapiConfMsg*>(message)); break;
        case CapiType_ConnectB3Conf: reportConfError("CONNECT_B3_CONF", static_cast<CapiConfMsg*>(message)); break;
        case CapiType_DisconnectB3Conf:
            reportConfError("DISCONNECT_B3_CONF", static_cast<CapiConfMsg*>(message));
            break;
        case CapiType_ResetB3Conf: reportConfError("RESET_B3_CONF", static_cast<CapiConfMsg*>(message)); break;
        case CapiType_ListenConf: reportConfError("LISTEN_CONF", static_cast<CapiConfMsg*>(message)); break;
        case CapiType_FacilityConf: reportConfError("FACILITY_CONF", static_cast<CapiConfMsg*>(message)); break;
        case CapiType_SelectBProtocolConf:
            reportConfError("SELECT_B_PROTOCOL_CONF", static_cast<CapiConfMsg*>(message));
            break;
        case CapiType_DataB3Conf: handleDataB3Conf(static_cast<DataB3Conf*>(message)); break;
        case CapiType_ConnectInd: {
            // Incoming calls are never taken: reject 1 lets another application answer.
            ConnectResp response;
            response.set(static_cast<ConnectInd*>(message)->getPLCI(), 1);
            respond(&response, "ConnectResp");
            break;
        }
        case CapiType_ConnectActiveInd: {
            auto* ind = static_cast<ConnectActiveInd*>(message);
            ConnectActiveResp response;
            response.set(ind->getPLCI());
            respond(&response, "ConnectActiveResp");
            // The failure is only noted under the lock, as disconnect locks m_lock itself and so
            // has to follow the block.
            bool failed = false;
            {
                OXAMutexLock lock(m_lock);
                m_phase = PhaseCallActive;
                ConnectB3Req request;
                // The physical connection stands now, so the data connection is requested on the
                // same PLCI with the protocol chosen in connect.
                request.set(ind->getPLCI(), m_protocolCode);
                if (const unsigned orc = m_capi->putMessage(&request); orc != 0) {
                    report(__LINE__, "pOCapi->putMessage(ConnectB3Req), orc:0x%X\n", orc);
                    failed = true;
                }
            }
            if (failed) {
                if (const int rc = disconnect(); rc != 0)
                    report(__LINE__, "this->disconnect(), rc:0x%X\n", static_cast<unsigned>(rc));
            }
            break;
        }
        case CapiType_ConnectB3Ind: {
            ConnectB3Resp response;
            // The 0 accepts the data connection; the call counts as connected only with the active
            // indication that follows.
            response.set(static_cast<ConnectB3Ind*>(message)->getNCCI(), 0);
            respond(&response, "ConnectB3Resp");
            break;
        }
        case CapiType_ConnectB3ActiveInd: {
            auto* ind = static_cast<ConnectB3ActiveInd*>(message);
            // State and NCCI change under one lock, so sendData cannot see StateConnected with the
            // NCCI of an earlier call. The lock is still held during the connect callback.
            OXAMutexLock lock(m_lock);
            m_state = StateConnected;
            ConnectB3ActiveResp response;
            response.set(ind->getNCCI());
            respond(&response, "ConnectB3ActiveResp");
            m_ncci = ind->getNCCI();
            if (m_callback) m_callback(&m_connectEvent, m_userData);
            break;
        }
        case CapiType_DataB3Ind: {
            auto* ind = static_cast<DataB3Ind*>(message);
            m_dataEvent.data = ind->getData();
            m_dataEvent.length = ind->getDataLength();
            if (m_callback) m_callback(&m_dataEvent, m_userData);
            // The pointer is valid only during the callback, so it is cleared before the buffer
            // goes back to the library.
            m_dataEvent.data = nullptr;
            m_dataEvent.length = 0;
            // The response gives the library its buffer back: only after the data was taken.
            DataB3Resp response;
            response.set(ind->getNCCI(), ind->getDataHandle());
            respond(&response, "DataB3Resp");
            break;
        }
        case CapiType_DisconnectB3Ind: {
            DisconnectB3Resp response;
            response.set(static_cast<DisconnectB3Ind*>(message)->getNCCI());
            respond(&response, "DisconnectB3Resp");
            // Without its data connection the call has no further use, so the whole call is
            // cleared. If that is already confirmed, disconnect does nothing.
            if (const int rc = disconnect(); rc != 0)
                report(__LINE__, "this->disconnect(), rc:0x%X\n", static_cast<unsigned>(rc));
            break;
        }
        case CapiType_DisconnectInd: handleDisconnectInd(static_cast<DisconnectInd*>(message)); break;
        case CapiType_InfoInd: {
            InfoResp response;
            // Information messages are acknowledged and otherwise ignored.
            response.set(static_cast<InfoInd*>(message)->getAddress());
            respond(&response, "InfoResp");
            break;
        }
        case CapiType_ResetB3Ind: {
            ResetB3Resp response;
            response.set(static_cast<ResetB3Ind*>(message)->getNCCI());
            respond(&response, "ResetB3Resp");
            break;
        }
        case CapiType_FacilityInd: {
            auto* ind = static_cast<FacilityInd*>(message);
            FacilityResp response;
            // The selector is sent back so that the response names the same facility as the
            // indication.
            response.set(ind->getAddress(), ind->getSelector());
            respond(&response, "FacilityResp");
            break;
        }
        default: reportPlain("unhandled CAPI message type"); break;
    }
}
