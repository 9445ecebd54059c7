/*
 * Logs packets as text and hex while passing them on. Write dumps a packet and sends it to the
 * next box. Notification takes an arriving packet from the box below, dumps it, keeps it in
 * m_pending and announces it again, and the box above collects it with Read or ReadPtr. Both paths
 * call FillLabels before Dump, because Dump copies labels that must already be there. The labels
 * are shared by both directions and guarded by m_labelLock.
 */
#include "oxaBoxDiagData.h"

#include <cstdio>
#include <cstring>

#include "oxaConduit.h"
#include "oxaCore.h"
#include "oxaLog.h"
#include "oxaNames.h"

OXA_BOX_FACTORY(OXABoxType_DiagData, OXABoxDiagData);

namespace {

unsigned long Address(const void* p) { return static_cast<unsigned long>(reinterpret_cast<OxaInt>(p)); }

// The row without a name ends the table, so new types go above it. These names also make up the
// dump labels.
constexpr OXANameEntry kBoxTypeNames[] = {
    {0x04008000u, "TFEP Finder"},
    {0x04008100u, "Redirector"},
    {0x04008200u, "IP Filter"},
    {0x04008300u, "Blocking Open"},
    {0x04008500u, "DNS Finder"},
    {0x04008600u, "TFEP Info"},
    {0x04008700u, "Pump"},
    {0x04008800u, "ReconnectHandler"},
    {0x04040000u, "Data Diagnostics"},
    {0x04040200u, "Data Scope"},
    {0x04100000u, "PPP"},
    {0x04100100u, "IP"},
    {0x04100200u, "DUN"},
    {0x04100300u, "FLAP"},
    {0x04100400u, "PPPoverTCP"},
    {0x04100500u, "P3"},
    {0x04100600u, "SNAC"},
    {0x04100700u, "Socks"},
    {0x04100800u, "WAN Adapter"},
    {0x04100C00u, "VULL"},
    {0x04200000u, "Serial Port"},
    {0x04200100u, "Modem"},
    {0x04200200u, "PPPoE"},
    {0x04200300u, "TAPI"},
    {0x04200400u, "Modem Detection"},
    {0x04200600u, "ISDN"},
    {0x05008700u, "DARE"},
    {0x05008800u, "IPNAT"},
    {0x05100900u, "L2TP"},
    {0x05100A00u, "Dare Security"},
    {0x05100B00u, "DARE Peer-to-Peer"},
    {0x05200500u, "L1XC"},
    {0x08000001u, "Box Registrar"},
    {0, nullptr},
};

// The type name of a neighbour, "?" when there is none or its type cannot be read.
const char* NeighbourName(OXABox* box) {
    if (!box) return "?";
    OxaInt type = 0;
    if (box->GetProperty(OXAProperty_ObjectType, &type) != OXAResult_NoError) return "?";
    return OxaBoxTypeName(static_cast<std::uint32_t>(type));
}

}  // namespace

const char* OxaBoxTypeName(std::uint32_t boxType, const OXANameEntry** table) {
    if (table) *table = kBoxTypeNames;
    return OxaNameFromId(boxType, kBoxTypeNames, "Unknown Object ID");
}

const OXAPropertyRow OXABoxDiagData::kPropertyTable[] = {
    OxaEndOfProperties,
};

OXAPropertyHierarchy OXABoxDiagData::ClassSearchHierarchy() {
    static const OXAPropertyTableList tables(kPropertyTable, OXABox::ClassSearchHierarchy());
    return tables.Tables();
}

const OXAPropertyRow* OXABoxDiagData::ClassPropertyTable() { return kPropertyTable; }

OXAPropertyHierarchy OXABoxDiagData::GetPropertySearchHierarchy() const { return ClassSearchHierarchy(); }

const OXAPropertyRow* OXABoxDiagData::GetPropertyTable() const { return kPropertyTable; }

OXABoxDiagData::OXABoxDiagData(OXAConduit* conduit) : OXABox(OXABoxType_DiagData, conduit) {
    OXA_WHISPER("new OXABoxDiagData(0x%08lX)", Address(conduit));
}

OXABoxDiagData::~OXABoxDiagData() { OXA_WHISPER("OXABoxDiagData::~OXABoxDiagData()"); }

OXAResult OXABoxDiagData::Open() {
    SetState(OXAObjectState_Open, false);
    return OXAResult_NoError;
}

OXAResult OXABoxDiagData::Close() {
    SetState(OXAObjectState_Closed, false);
    return OXAResult_NoError;
}

// The first packet in either direction fixes both labels for the life of the box; a neighbour that
// was "?" then stays "?". With PPP above and PPPoE below they read "PPP<-PPPoE" for upward and
// "PPP->PPPoE" for downward data. The mutex is not recursive, so nothing called while it is held
// may come back into FillLabels or Dump.
void OXABoxDiagData::FillLabels() {
    std::lock_guard<std::mutex> lock(m_labelLock);
    if (m_upLabel[0] || m_downLabel[0]) return;
    OXAConduit* conduit = GetConduit();
    const char* above = NeighbourName(conduit ? conduit->PrevBox(this) : nullptr);
    const char* below = NeighbourName(conduit ? conduit->NextBox(this) : nullptr);
    std::snprintf(m_upLabel, sizeof m_upLabel, "%s<-%s", above, below);
    std::snprintf(m_downLabel, sizeof m_downLabel, "%s->%s", above, below);
}

const char* OXABoxDiagData::FormatDumpLine(char* line, std::size_t size, const char* label,
                                           const std::uint8_t* data, std::uint32_t count) {
    // The limit protects both local buffers and keeps the padding width, 16 minus count, from
    // going below zero.
    if (count > kBytesPerLine) count = kBytesPerLine;
    char printable[kBytesPerLine + 1];
    // Only printable ASCII is kept. Control bytes such as line feeds become dots, so that a packet
    // cannot break up the log line.
    for (std::uint32_t i = 0; i < count; ++i) printable[i] = data[i] >= 0x20 && data[i] <= 0x7E ? static_cast<char>(data[i]) : '.';
    printable[count] = '\0';
    // Exactly large enough for a full line: 16 bytes at three characters are 48, the gap in the
    // middle adds 2 and the terminating zero 1, which makes 51.
    char hex[kBytesPerLine * 3 + 3] = "";
    std::size_t at = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        at += static_cast<std::size_t>(std::snprintf(hex + at, sizeof hex - at, "%02X ", data[i]));
        // A wider gap after the eighth byte splits the hex into two halves.
        if (i == 7) at += static_cast<std::size_t>(std::snprintf(hex + at, sizeof hex - at, "  "));
    }
    // Padding after the closing quote lines up the hex of short lines. The three bytes 48 69 0A
    // give 'Hi.', 13 spaces, a dash and "48 69 0A ".
    std::snprintf(line, size, "%s:'%s'%*s-%s", label, printable, static_cast<int>(kBytesPerLine - count), "", hex);
    return line;
}

void OXABoxDiagData::Dump(const std::uint8_t* data, std::uint32_t length, bool upward) {
    char label[kLabelSize];
    {
        // The label is copied so that the lock is not held while the log is written.
        std::lock_guard<std::mutex> lock(m_labelLock);
        std::memcpy(label, upward ? m_upLabel : m_downLabel, sizeof label);
    }
    char line[kLineSize];
    for (std::uint32_t at = 0; at < length; at += kBytesPerLine) {
        // The loop condition keeps at below length, so the subtraction cannot wrap. A packet of 40
        // bytes gives lines of 16, 16 and 8.
        const std::uint32_t count = length - at < kBytesPerLine ? length - at : kBytesPerLine;
        // Each line is formed only when the log writes it, and always as text, never a format.
        OXA_DIAG_DATA("%s", FormatDumpLine(line, sizeof line, label, data + at, count));
    }
}

OXAResult OXABoxDiagData::Read(void* buffer, std::uint32_t& length) {
    const void* data = nullptr;
    std::uint32_t size = 0;
    if (!m_pending.Get(&data, &size)) {
        length = 0;
        return OXAResult_NoObjectsAvailable;
    }
    // A packet that does not fit stays pending and length tells the size needed, so a second call
    // with a larger buffer gets it. A null buffer can be used to ask for the size.
    if (!buffer || size > length) {
        OXA_WARNING("OXABoxDiagData::Read(0x%lX, %d): insufficient buffer to copy %d byte packet", Address(buffer),
                    static_cast<int>(length), static_cast<int>(size));
        length = size;
        return OXAResult_OutOfMemory;
    }
    std::memcpy(buffer, data, size);
    length = size;
    m_pending.Clear();
    return OXAResult_NoError;
}

OXAResult OXABoxDiagData::ReadPtr(void*& data, std::uint32_t& length) {
    const void* pending = nullptr;
    std::uint32_t size = 0;
    const bool has = m_pending.Get(&pending, &size);
    // A packet is handed out once: the slot is emptied here, and a second call finds nothing and
    // leaves data and length untouched.
    m_pending.Clear();
    if (!has) return OXAResult_NoObjectsAvailable;
    data = const_cast<void*>(pending);
    length = size;
    return OXAResult_NoError;
}

OXAResult OXABoxDiagData::Write(const void* buffer, std::uint32_t length) {
    FillLabels();
    // Dumped before it is sent on, so the packet stands in the log ahead of anything the boxes
    // below write about it. An empty write is not dumped but is still passed down.
    if (buffer && length) Dump(static_cast<const std::uint8_t*>(buffer), length, false);
    if (OXAConduit* conduit = GetConduit()) conduit->WriteNext(this, buffer, length);
    return OXAResult_NoError;
}

OXAResult OXABoxDiagData::Notification(OXAConduit*, OXABox* box, std::uint32_t, OXAResult result, OxaInt) {
    // Other events go on unchanged; only arriving data is taken over.
    if (result != OXAResult_IncomingDataAvailable) return OXAResult_NoError;
    std::uint8_t* data = nullptr;
    std::uint32_t length = 0;
    if (OxaTakeIncoming(box, m_relayBuffer, sizeof m_relayBuffer, &data, &length) == OXAResult_NoError && data &&
        length > 0) {
        FillLabels();
        Dump(data, length, true);
        // The packet must be pending before Notify, since the box above may read it from within
        // that call. It is cleared afterwards because the data may lie in m_relayBuffer, which the
        // next packet overwrites.
        m_pending.Set(data, length);
        Notify(0, OXAResult_IncomingDataAvailable, length, true);
        m_pending.Clear();
    }
    // The original event ends here in every case; the box above is told of the packet by the
    // Notify call instead.
    return OXAResult_StopNotification;
}
