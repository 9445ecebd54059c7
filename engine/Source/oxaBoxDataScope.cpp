/*
 * Sits between two boxes and can hand packets to Capture on their way through. Downward data goes
 * through Write to the next box. Upward data, while capturing, is taken from the box below in
 * Notification, kept in m_pending and announced again, so that the box above fetches it here with
 * Read or ReadPtr. While not capturing, Notification leaves the event alone and m_pending is not
 * filled.
 */
#include "oxaBoxDataScope.h"

#include <cstring>

#include "oxaConduit.h"
#include "oxaCore.h"
#include "oxaLog.h"
#include "oxaNames.h"

OXA_BOX_FACTORY(OXABoxType_DataScope, OXABoxDataScope);

namespace {
// Gives a pointer the type that %lX expects. The result serves log text only, so it does not
// matter if unsigned long is narrower than a pointer.
unsigned long Address(const void* p) { return static_cast<unsigned long>(reinterpret_cast<OxaInt>(p)); }
}  // namespace

const OXAPropertyRow OXABoxDataScope::kPropertyTable[] = {
    OxaEndOfProperties,
};

OXAPropertyHierarchy OXABoxDataScope::ClassSearchHierarchy() {
    static const OXAPropertyTableList tables(kPropertyTable, OXABox::ClassSearchHierarchy());
    return tables.Tables();
}

const OXAPropertyRow* OXABoxDataScope::ClassPropertyTable() { return kPropertyTable; }

OXAPropertyHierarchy OXABoxDataScope::GetPropertySearchHierarchy() const { return ClassSearchHierarchy(); }

const OXAPropertyRow* OXABoxDataScope::GetPropertyTable() const { return kPropertyTable; }

OXABoxDataScope::OXABoxDataScope(OXAConduit* conduit) : OXABox(OXABoxType_DataScope, conduit) {
    OXA_WHISPER("new OXABoxDataScope(0x%08lX)", Address(conduit));
}

OXABoxDataScope::~OXABoxDataScope() { OXA_WHISPER("OXABoxDataScope::~OXABoxDataScope()"); }

OXAResult OXABoxDataScope::Open() {
    SetState(OXAObjectState_Open, false);
    return OXAResult_NoError;
}

OXAResult OXABoxDataScope::Close() {
    SetState(OXAObjectState_Closed, false);
    return OXAResult_NoError;
}

void OXABoxDataScope::Capture(const void*, std::uint32_t, Direction) {}

OXAResult OXABoxDataScope::Read(void* buffer, std::uint32_t& length) {
    const void* data = nullptr;
    std::uint32_t size = 0;
    if (!m_pending.Get(&data, &size)) {
        length = 0;
        return OXAResult_NoObjectsAvailable;
    }
    // The packet stays pending when it does not fit, so the caller can try again with the size
    // returned: 1500 bytes pending and room for 1000 gives OutOfMemory with length set to 1500.
    if (!buffer || size > length) {
        OXA_WARNING("OXABoxDataScope::Read(0x%lX, %d): insufficient buffer to copy %d byte packet", Address(buffer),
                    static_cast<int>(length), static_cast<int>(size));
        length = size;
        return OXAResult_OutOfMemory;
    }
    std::memcpy(buffer, data, size);
    length = size;
    m_pending.Clear();
    return OXAResult_NoError;
}

OXAResult OXABoxDataScope::ReadPtr(void*& data, std::uint32_t& length) {
    const void* pending = nullptr;
    std::uint32_t size = 0;
    const bool has = m_pending.Get(&pending, &size);
    // Pointer and size were fetched before this, as the slot is emptied on either outcome. With
    // nothing pending, data and length keep the caller's values, whereas Read sets length to 0.
    m_pending.Clear();
    if (!has) return OXAResult_NoObjectsAvailable;
    data = const_cast<void*>(pending);
    length = size;
    return OXAResult_NoError;
}

OXAResult OXABoxDataScope::Write(const void* buffer, std::uint32_t length) {
    if (IsCaptureActive()) Capture(buffer, length, Direction::Down);
    if (OXAConduit* conduit = GetConduit()) conduit->WriteNext(this, buffer, length);
    return OXAResult_NoError;
}

OXAResult OXABoxDataScope::Notification(OXAConduit*, OXABox* box, std::uint32_t, OXAResult result, OxaInt) {
    // Not capturing: the data rises past the box, which reads none of it.
    if (!IsCaptureActive() || result != OXAResult_IncomingDataAvailable) return OXAResult_NoError;
    std::uint8_t* data = nullptr;
    std::uint32_t length = 0;
    // Taking the packet removes the need for the box above to see the original event: it gets the
    // one raised below, with this box as the source to read from.
    if (OxaTakeIncoming(box, m_relayBuffer, sizeof m_relayBuffer, &data, &length) == OXAResult_NoError && data &&
        length > 0) {
        Capture(data, length, Direction::Up);
        m_pending.Set(data, length);
        Notify(0, OXAResult_IncomingDataAvailable, length, true);
        // Cleared even if nobody read the packet: its bytes may lie in m_relayBuffer, which the
        // next packet reuses.
        m_pending.Clear();
    }
    return OXAResult_StopNotification;
}
