/*
 * Cuts the byte stream of the box below into FLAP frames and wraps outgoing data in them, between
 * a sign-on and a sign-off. Open sends a sign-on and waits until the receiving side has seen the
 * peer's; Write then goes through SendFrame, which numbers the frames. Incoming bytes run from
 * Notification through Receive, which collects one frame at a time, to ProcessFrame, which checks
 * it and offers its data upward through m_pending. Opener and notifying thread meet in the atomic
 * sign-on flags, m_streamFailure and m_signonChanged. A failed frame stops the parsing until Open
 * runs Initialize again.
 */
#include "oxaBoxFLAP.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <vector>

#include "oxaConduit.h"
#include "oxaCore.h"
#include "oxaLog.h"
#include "oxaNames.h"
#include "platform/random/random.h"

OXA_BOX_FACTORY(OXABoxType_FLAP, OXABoxFLAP);

namespace {

// Longest single sleep of Open while it waits for the sign-on, and so about the longest delay
// before it sees a close request, which does not signal m_signonChanged.
constexpr std::uint32_t kStepMs = 100;

unsigned long Address(const void* p) { return static_cast<unsigned long>(reinterpret_cast<OxaInt>(p)); }

// Both 16-bit header fields are big-endian: bytes 0x12 0x34 give 0x1234. The caller must hold a
// full six-byte header.
std::uint16_t FrameSequence(const std::uint8_t* frame) {
    return static_cast<std::uint16_t>((static_cast<unsigned>(frame[2]) << 8) | frame[3]);
}
std::uint16_t FrameLength(const std::uint8_t* frame) {
    return static_cast<std::uint16_t>((static_cast<unsigned>(frame[4]) << 8) | frame[5]);
}

}  // namespace

// ---- OXAFLAPBuffer

std::uint16_t OXAFLAPBuffer::DataLength() {
    // Reads as 0 until the header is complete, because bytes 4 and 5 may not have arrived yet.
    return GetLength() < kHeaderSize ? 0 : FrameLength(GetStart());
}

// Receive takes at most this many bytes at a time, so the buffer never runs into the next frame.
// With 2 bytes held it gives 4, the rest of the header; with the header held and a data length of
// 10 it gives 10; with all 16 bytes held it gives 0.
std::uint32_t OXAFLAPBuffer::BytesNeeded() {
    const std::uint32_t held = GetLength();
    if (held < kHeaderSize) return kHeaderSize - held;
    const std::uint32_t frame = kHeaderSize + DataLength();
    return frame > held ? frame - held : 0;
}

// The header test comes first, since DataLength gives 0 for a partial header. A frame without data
// is complete at 6 bytes.
bool OXAFLAPBuffer::IsComplete() {
    const std::uint32_t held = GetLength();
    return held >= kHeaderSize && held >= kHeaderSize + DataLength();
}

// ---- OXABoxFLAP

const OXAPropertyRow OXABoxFLAP::kPropertyTable[] = {
    OxaIntegerProperty<&OXABoxFLAP::m_signonTimeout>(OXAProperty_FLAPTimeoutSignon,
                                                     OXAAccess_ReadOnly | OXAAccess_WriteClosed),
    OxaEndOfProperties,
};

OXAPropertyHierarchy OXABoxFLAP::ClassSearchHierarchy() {
    // Built on the first call and kept, with this class's table joined to the hierarchy of the
    // base class.
    static const OXAPropertyTableList tables(kPropertyTable, OXABox::ClassSearchHierarchy());
    return tables.Tables();
}

const OXAPropertyRow* OXABoxFLAP::ClassPropertyTable() { return kPropertyTable; }

OXAPropertyHierarchy OXABoxFLAP::GetPropertySearchHierarchy() const { return ClassSearchHierarchy(); }

const OXAPropertyRow* OXABoxFLAP::GetPropertyTable() const { return kPropertyTable; }

OXABoxFLAP::OXABoxFLAP(OXAConduit* conduit) : OXABox(OXABoxType_FLAP, conduit) {
    OXA_WHISPER("new OXABoxFLAP(0x%08lX)", Address(conduit));
    // A failed allocation leaves null here instead of throwing; Open then reports OutOfMemory, and
    // the receive paths check for null.
    m_receiveBuffer = new (std::nothrow) OXAFLAPBuffer;
    Initialize();
}

OXABoxFLAP::~OXABoxFLAP() {
    OXA_WHISPER("delete OXABoxFLAP");
    delete m_receiveBuffer;
    m_receiveBuffer = nullptr;
}

// Runs in the constructor and again in each Open, before the sign-on goes out. The sign-on timeout
// is a setting and keeps its value.
void OXABoxFLAP::Initialize() {
    OXA_WHISPER("OXABoxFLAP::Initialize()");
    m_receivedSequence.store(0);
    // Each open starts at a sequence number that a peer cannot guess.
    m_sendSequence.store(static_cast<std::uint16_t>(pf::Random32()));
    m_signedOn.store(false);
    m_waitingForSignon.store(false);
    m_signoffSent.store(false);
    m_signonAnnounced.store(false);
    // Receive may be running on the notifying thread, so the failure and the buffer are reset
    // together under its lock. Otherwise it could add bytes to a buffer that is being emptied.
    std::lock_guard<std::mutex> lock(m_receiveLock);
    m_streamFailure.store(OXAResult_NoError);
    if (m_receiveBuffer) m_receiveBuffer->Reset(false);
}

// ---- sending

OXAResult OXABoxFLAP::SendFrame(std::uint8_t type, const void* data, std::uint32_t length) {
    OXA_WHISPER("OXABoxFLAP::SendFrame(%d, 0x%8lX, %d)", static_cast<int>(type), Address(data),
                static_cast<int>(length));
    OXAResult result = OXAResult_NoError;
    // The length field has 16 bits, so 65535 is the most a frame can carry. A larger write is
    // refused before a sequence number is used up, and is not split.
    if (length > kMaxData) {
        OXA_WARNING("OXABoxFLAP::SendFrame(): can't send via FLAP: buf size = %d, max = 65535",
                    static_cast<int>(length));
        result = OXAResult_FLAPFrameTooLarge;
    } else {
        OXAConduit* conduit = GetConduit();
        // One write per frame: a stream gets the same bytes, a box that keeps writes apart
        // gets whole frames, and a frame that a box below answers at once while it is written
        // is followed by the answer, never cut by it.
        std::vector<std::uint8_t> frame(OXAFLAPBuffer::kHeaderSize + length);
        if (length) std::memcpy(frame.data() + OXAFLAPBuffer::kHeaderSize, data, length);
        // Held from taking the number until WriteNext returns, so that two threads cannot put
        // their frames on the stream in the wrong order.
        std::lock_guard<std::recursive_mutex> lock(m_sendLock);
        // The cast makes the number wrap from 65535 to 0. It is stored before the write, so a
        // frame sent from within WriteNext on this thread takes the next number.
        const std::uint16_t sequence = static_cast<std::uint16_t>(m_sendSequence.load() + 1);
        m_sendSequence.store(sequence);
        frame[0] = kAsterisk;
        frame[1] = type;
        frame[2] = static_cast<std::uint8_t>(sequence >> 8);
        frame[3] = static_cast<std::uint8_t>(sequence);
        // High byte first, as the receiving side reads it: a length of 300 goes out as 0x01 0x2C.
        frame[4] = static_cast<std::uint8_t>(length >> 8);
        frame[5] = static_cast<std::uint8_t>(length);
        result = conduit ? conduit->WriteNext(this, frame.data(), static_cast<std::uint32_t>(frame.size()))
                         : OXAResult_NoObjectsAvailable;
    }
    if (OxaFailed(result))
        OXA_DIAG_RESULT(result, "OXABoxFLAP::SendFrame(%d, 0x%8lX, %d)", static_cast<int>(type), Address(data),
                        static_cast<int>(length));
    return result;
}

void OXABoxFLAP::SendSignoffOnce() {
    // The exchange lets one caller through when Close and the answer to the peer's sign-off
    // coincide. Initialize clears the flag for the next open.
    if (!m_signoffSent.exchange(true)) SendFrame(Signoff, nullptr, 0);
}

OXAResult OXABoxFLAP::Write(const void* buffer, std::uint32_t length) {
    OXA_WHISPER("OXABoxFLAP::Write(0x%8lX, %d)", Address(buffer), static_cast<int>(length));
    // Data is refused while the sign-on is still under way; the sign-on and sign-off frames go
    // through SendFrame directly and skip this test.
    if ((GetState() & OXAObjectState_Open) == 0) return OXAResult_ObjectNotOpen;
    return SendFrame(Data, buffer, length);
}

// ---- open and close

bool OXABoxFLAP::CheckSignonStatus() {
    // Both the peer's sign-on and our own waiting are required. A sign-on that arrives while Open
    // is still sending its own frame gives false here, and Open finds it on its first pass through
    // the loop.
    if (!m_signedOn.load() || !m_waitingForSignon.load()) return false;
    // Open and the notifying thread can both get here; the exchange leaves the announcement to
    // whichever comes first, while both get true.
    if (!m_signonAnnounced.exchange(true)) {
        OXA_TRACE("OXABoxFLAP::CheckSignonStatus(): FLAP signed on");
        if ((GetState() & OXAObjectState_Open) == 0) {
            Callback(0, OXAResult_ProgressIndication, OXAProgress_FLAPSignedOn);
            SetState(OXAObjectState_Open, false);
        }
    }
    return true;
}

OXAResult OXABoxFLAP::Open() {
    OXA_WHISPER("OXABoxFLAP::Open()");
    // Compares the whole state, not one bit: a box marked broken has to be closed before it can be
    // opened again.
    if (GetState() != OXAObjectState_Closed) return OXAResult_ObjectBusy;
    if (!m_receiveBuffer || m_receiveBuffer->GetSize() < OXAFLAPBuffer::kSize) return OXAResult_OutOfMemory;

    SetState(OXAObjectState_Opening, false);
    Callback(0, OXAResult_ProgressIndication, OXAProgress_FLAPSigningOn);
    // Must come before SendFrame, because it picks the starting sequence number and clears the
    // sign-on flags and the failure left by the last connection.
    Initialize();
    OXAResult result = SendFrame(Signon, m_signonData, sizeof m_signonData);
    bool signedOn = false;
    if (!OxaFailed(result)) {
        m_waitingForSignon.store(true);
        // The steady clock keeps the timeout right when the system time is changed.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::seconds(m_signonTimeout.load());
        for (;;) {
            // Tested before failure, cancellation and timeout, so a sign-on that has arrived wins
            // over them. With a timeout of 0 this test still runs once.
            if (CheckSignonStatus()) {
                signedOn = true;
                break;
            }
            // A faulty frame from the peer ends the wait: it will not sign on any more.
            if (OxaFailed(m_streamFailure.load())) {
                result = m_streamFailure.load();
                break;
            }
            OXAConduit* conduit = GetConduit();
            if (conduit && (conduit->GetState() & OXAObjectState_CloseRequested)) {
                result = OXAResult_OperationCancelled;
                break;
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                result = OXAResult_FLAPSignonTimeout;
                break;
            }
            // Sleeps for the shorter of the remaining time and one step: with 40 ms left it waits
            // 40 ms, not 100.
            const auto step = std::min<std::chrono::steady_clock::duration>(deadline - now,
                                                                            std::chrono::milliseconds(kStepMs));
            std::unique_lock<std::mutex> lock(m_signonLock);
            // The result of the wait is not needed, since the loop tests every condition again.
            // The predicate ends the sleep early on a sign-on or a stream failure.
            m_signonChanged.wait_for(lock, step, [this] {
                return (m_signedOn.load() && m_waitingForSignon.load()) || OxaFailed(m_streamFailure.load());
            });
        }
    }
    if (signedOn)
        SetState(OXAObjectState_Open, false);
    else
        SetState(OXAObjectState_Closed, false);
    if (OxaFailed(result)) OXA_DIAG_RESULT(result, "OXABoxFLAP::Open()");
    return signedOn ? OXAResult_NoError : result;
}

OXAResult OXABoxFLAP::Close() {
    OXA_WHISPER("OXABoxFLAP::Close()");
    // The Open bit can still be set next to Broken. If the sign-off was already sent in answer to
    // the peer's, SendSignoffOnce sends nothing here.
    if (GetState() & OXAObjectState_Open) {
        SetState(OXAObjectState_Closing, true);
        SendSignoffOnce();
    }
    SetState(OXAObjectState_Closed, false);
    return OXAResult_NoError;
}

// ---- receiving

OXAResult OXABoxFLAP::Read(void* buffer, std::uint32_t& length) {
    const void* data = nullptr;
    std::uint32_t size = 0;
    if (!m_pending.Get(&data, &size)) {
        length = 0;
        return OXAResult_NoObjectsAvailable;
    }
    if (!buffer || size > length) {
        OXA_WARNING("OXABoxFLAP::Read(0x%lX, %d): insufficient buffer to copy %d byte packet", Address(buffer),
                    static_cast<int>(length), static_cast<int>(size));
        // Reports the size needed and leaves the data pending, so the caller can try again with a
        // larger buffer during the same notification.
        length = size;
        return OXAResult_OutOfMemory;
    }
    std::memcpy(buffer, data, size);
    length = size;
    m_pending.Clear();
    return OXAResult_NoError;
}

OXAResult OXABoxFLAP::Notification(OXAConduit*, OXABox* box, std::uint32_t, OXAResult result, OxaInt parameter) {
    if (result != OXAResult_IncomingDataAvailable) return OXAResult_NoError;
    if (!m_receiveBuffer || !box) return OXAResult_StopNotification;
    // At most the announced bytes are taken, however the box below answers its reads.
    const std::uint64_t announced = parameter;
    std::uint64_t taken = 0;
    std::vector<std::uint8_t> copy;
    // An announcement of 0 means the amount is unknown: the loop then reads until the box below
    // has nothing more to give.
    while (announced == 0 || taken < announced) {
        void* pointer = nullptr;
        std::uint32_t length = 0;
        const std::uint8_t* data = nullptr;
        // Borrowing the box's own memory saves a copy; Read into a local buffer is the fallback
        // when ReadPtr does not succeed.
        if (box->ReadPtr(pointer, length) == OXAResult_NoError) {
            data = static_cast<const std::uint8_t*>(pointer);
        } else {
            const std::uint64_t room = announced ? announced - taken : OXAFLAPBuffer::kSize;
            copy.resize(static_cast<std::size_t>(room));
            length = static_cast<std::uint32_t>(room);
            if (OxaFailed(box->Read(copy.data(), length)) || length > room) break;
            data = copy.data();
        }
        if (!data || length == 0) break;
        // With 100 bytes announced and 60 taken, a block of 50 is cut to 40.
        if (announced && length > announced - taken) length = static_cast<std::uint32_t>(announced - taken);
        taken += length;
        if (OxaFailed(Receive(data, length))) break;
    }
    return OXAResult_StopNotification;
}

OXAResult OXABoxFLAP::Receive(const std::uint8_t* data, std::uint32_t length) {
    if (!m_receiveBuffer) return OXAResult_OutOfMemory;
    std::vector<std::uint8_t> frame;
    while (length > 0) {
        {
            std::lock_guard<std::mutex> lock(m_receiveLock);
            // After a faulty frame the stream's framing is lost: what follows is not read as frames.
            if (OxaFailed(m_streamFailure.load())) return m_streamFailure.load();
            // A block holding two frames of 10 bytes each is taken as 6, 4, 6 and 4 bytes, with a
            // frame processed after each 4. The result is not 0 here, because a completed frame is
            // reset before the lock is released.
            std::uint32_t take = m_receiveBuffer->BytesNeeded();
            if (take > length) take = length;
            m_receiveBuffer->AddData(data, take);
            data += take;
            length -= take;
            // A partial frame stays in the buffer, and the next call goes on where this one ran
            // out of bytes.
            if (!m_receiveBuffer->IsComplete()) continue;
            // The frame is handled outside the lock: handling it reports upward and may send,
            // and a box below may deliver again while it is written to.
            frame.assign(m_receiveBuffer->GetStart(), m_receiveBuffer->GetStart() + m_receiveBuffer->GetLength());
            // Emptied before the lock is released, so a nested delivery during ProcessFrame starts
            // on a fresh frame.
            m_receiveBuffer->Reset(false);
        }
        const OXAResult processed = ProcessFrame(frame.data());
        if (!OxaFailed(processed)) continue;

        // Stored before the waiting Open is woken, because its predicate reads this value.
        m_streamFailure.store(processed);
        SetState(GetState() | OXAObjectState_Broken, false);
        // A sign-off has told the conduit already.
        if (processed != OXAResult_ConduitBroken) Notify(0, OXAResult_ConduitBroken, processed, true);
        {
            // Looks empty but is needed: Open may have tested its predicate and not yet gone to
            // sleep. Passing through the lock puts the notify after that moment, so the wake-up is
            // not lost.
            std::lock_guard<std::mutex> signon(m_signonLock);
        }
        m_signonChanged.notify_all();
        return processed;
    }
    return OXAResult_NoError;
}

OXAResult OXABoxFLAP::ValidateFrameHeader(const std::uint8_t* frame) {
    const std::uint8_t type = frame[1];
    if (frame[0] != kAsterisk) {
        OXA_WARNING("OXABoxFLAP::ValidateFrameHeader(): asterisk field had 0x%02X", static_cast<unsigned>(frame[0]));
        return OXAResult_FLAPBadFrameHeader;
    }
    if (type == 0 || type > KeepAlive) {
        OXA_WARNING("OXABoxFLAP::ValidateFrameHeader(): got unknown frame type %d", static_cast<int>(type));
        return OXAResult_FLAPBadFrameType;
    }
    // Sign-off and keep-alive may come without data; the other types must carry at least one byte.
    if (FrameLength(frame) == 0 && type != Signoff && type != KeepAlive) {
        OXA_WARNING("OXABoxFLAP::ValidateFrameHeader(): no data in frame type %d", static_cast<int>(type));
        return OXAResult_FLAPNoFrameData;
    }
    if (m_signedOn.load()) {
        if (type == Signon) {
            OXA_WARNING("OXABoxFLAP::ValidateFrameHeader(): received second signon frame");
            return OXAResult_FLAPUnexpectedSignon;
        }
        // Wraps like the sender's number: after 65535 the next frame must carry 0. The peer's
        // sign-on is not compared with anything, as its number sets the start.
        const std::uint16_t expected = static_cast<std::uint16_t>(m_receivedSequence.load() + 1);
        if (FrameSequence(frame) != expected) {
            OXA_WARNING("OXABoxFLAP::ValidateFrameHeader(): received seq %d, expected seq %d",
                        static_cast<int>(FrameSequence(frame)), static_cast<int>(expected));
            return OXAResult_FLAPSequenceError;
        }
    } else if (type != Signon) {
        OXA_WARNING("OXABoxFLAP::ValidateFrameHeader(): expected signon frame, instead received frame type %d",
                    static_cast<int>(type));
        return OXAResult_FLAPExpectedSignon;
    }
    return OXAResult_NoError;
}

OXAResult OXABoxFLAP::ProcessFrame(const std::uint8_t* frame) {
    OXA_WHISPER("OXABoxFLAP::ProcessFrame(0x%lX)", Address(frame));
    const OXAResult valid = ValidateFrameHeader(frame);
    if (OxaFailed(valid)) return valid;
    // Done after validation, so a rejected frame does not move the expected number. Frames of each
    // accepted type count, keep-alives included.
    m_receivedSequence.store(FrameSequence(frame));
    const std::uint16_t length = FrameLength(frame);
    switch (frame[1]) {
        case Signon:
            {
                // Setting the flag under the lock keeps it from slipping in between Open's test of
                // the predicate and its sleep.
                std::lock_guard<std::mutex> lock(m_signonLock);
                m_signedOn.store(true);
            }
            m_signonChanged.notify_all();
            CheckSignonStatus();
            return OXAResult_NoError;
        case Data:
            // The data can be read while Notify runs. It points into Receive's frame, which the
            // next frame overwrites, so what nobody has read is dropped by the Clear afterwards.
            m_pending.Set(frame + OXAFLAPBuffer::kHeaderSize, length);
            Notify(0, OXAResult_IncomingDataAvailable, length, true);
            m_pending.Clear();
            return OXAResult_IncomingDataAvailable;
        case Error:
            OXA_WARNING("OXABoxFLAP::ProcessFrame(): received ERROR frame");
            return OXAResult_FLAPReceivedErrorFrame;
        case Signoff:
            // Answers the peer's sign-off while the stream is still usable, unless Close has
            // already sent ours.
            SendSignoffOnce();
            if (GetState() & OXAObjectState_Open) {
                SetState(GetState() | OXAObjectState_Broken, false);
                Notify(0, OXAResult_ConduitBroken, 0, true);
                // Returned as a result so that Receive stops parsing; Receive knows this value and
                // does not notify a second time.
                return OXAResult_ConduitBroken;
            }
            return OXAResult_NoError;
        default: return OXAResult_NoError;  // keep-alive
    }
}
