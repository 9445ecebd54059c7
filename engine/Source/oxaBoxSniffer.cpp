/*
 * Relays traffic between the boxes around it without changing it. Writes go straight on to the
 * next box. Incoming data is taken from the notifying box in Notification, kept in m_pending while
 * a new notification goes out, and handed over by Read or ReadPtr until that notification returns.
 */
#include "oxaBoxSniffer.h"

#include <cstring>

#include "oxaConduit.h"
#include "oxaCore.h"
#include "oxaLog.h"
#include "oxaNames.h"

OXA_BOX_FACTORY(OXABoxType_Sniffer, OXABoxSniffer);

namespace {
unsigned long Address(const void* p) { return static_cast<unsigned long>(reinterpret_cast<OxaInt>(p)); }
}  // namespace

const OXAPropertyRow OXABoxSniffer::kPropertyTable[] = {
    OxaEndOfProperties,
};

OXAPropertyHierarchy OXABoxSniffer::ClassSearchHierarchy() {
    static const OXAPropertyTableList tables(kPropertyTable, OXABox::ClassSearchHierarchy());
    return tables.Tables();
}

const OXAPropertyRow* OXABoxSniffer::ClassPropertyTable() { return kPropertyTable; }

OXAPropertyHierarchy OXABoxSniffer::GetPropertySearchHierarchy() const { return ClassSearchHierarchy(); }

const OXAPropertyRow* OXABoxSniffer::GetPropertyTable() const { return kPropertyTable; }

OXABoxSniffer::OXABoxSniffer(OXAConduit* conduit) : OXABox(OXABoxType_Sniffer, conduit) {}

OXAResult OXABoxSniffer::Open() {
    OXA_TRACE("OXABoxSniffer::Open()");
    SetState(OXAObjectState_Open, false);
    return OXAResult_NoError;
}

OXAResult OXABoxSniffer::Close() {
    OXA_TRACE("OXABoxSniffer::Close()");
    SetState(OXAObjectState_Closed, false);
    return OXAResult_NoError;
}

OXAResult OXABoxSniffer::Read(void* buffer, std::uint32_t& length) {
    const void* data = nullptr;
    std::uint32_t size = 0;
    if (!m_pending.Get(&data, &size)) {
        length = 0;
        return OXAResult_NoObjectsAvailable;
    }
    // A refused read keeps the packet pending and reports its size, so the caller can retry with a
    // larger buffer: with length 100 and 300 bytes pending, length becomes 300.
    if (!buffer || size > length) {
        OXA_WARNING("OXABoxSniffer::Read(0x%lX, %d): insufficient buffer to copy %d byte packet", Address(buffer),
                    static_cast<int>(length), static_cast<int>(size));
        length = size;
        return OXAResult_OutOfMemory;
    }
    std::memcpy(buffer, data, size);
    length = size;
    m_pending.Clear();
    return OXAResult_NoError;
}

OXAResult OXABoxSniffer::ReadPtr(void*& data, std::uint32_t& length) {
    const void* pending = nullptr;
    std::uint32_t size = 0;
    const bool has = m_pending.Get(&pending, &size);
    // Handing out the pointer consumes the packet, so a second read finds nothing.
    m_pending.Clear();
    if (!has) return OXAResult_NoObjectsAvailable;
    data = const_cast<void*>(pending);
    length = size;
    return OXAResult_NoError;
}

OXAResult OXABoxSniffer::Write(const void* buffer, std::uint32_t length) {
    if (OXAConduit* conduit = GetConduit()) conduit->WriteNext(this, buffer, length);
    return OXAResult_NoError;
}

OXAResult OXABoxSniffer::Notification(OXAConduit*, OXABox* box, std::uint32_t, OXAResult result, OxaInt) {
    if (result != OXAResult_IncomingDataAvailable) return OXAResult_NoError;
    std::uint8_t* data = nullptr;
    std::uint32_t length = 0;
    if (OxaTakeIncoming(box, m_relayBuffer, sizeof m_relayBuffer, &data, &length) == OXAResult_NoError && data &&
        length > 0) {
        // The packet is on offer until Notify returns; the Clear after it drops one that nobody
        // read, so a later read can't return stale bytes.
        m_pending.Set(data, length);
        Notify(0, OXAResult_IncomingDataAvailable, length, true);
        m_pending.Clear();
    }
    // The relayed notification replaces the incoming one, which therefore ends here, also when
    // nothing could be taken.
    return OXAResult_StopNotification;
}
