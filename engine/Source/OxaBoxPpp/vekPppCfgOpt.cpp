/*
 * Reads, checks and writes PPP configuration options for LCP and IPCP directly in a frame's bytes.
 * On the way in, BindToPacket sets the option region, ParseOptions binds one object to each
 * option, and FindAndMarkInvalidCfgOptions marks what cannot be accepted. BuildConfigureResponse
 * then turns those marks into one Ack, Nak or Reject. Option objects hold a frame pointer, an
 * offset and a byte count rather than values, so each read goes back to the frame. The list may
 * hold more objects than are in use; m_activeCount says how many belong to the current packet.
 */
#include "OxaBoxPpp/vekPppCfgOpt.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "OxaBoxPpp/vekPppFrame.h"
#include "OxaBoxPpp/vekPppMsgMgr.h"
#include "OxaBoxPpp/vekPppOptionSet.h"
#include "oxaLog.h"
#include "oxaWait.h"

// ---------------------------------------------------------------------------------------------
// CPppCfgOptBase

void CPppCfgOptBase::Bind(CVekPppFrame* frame, std::uint32_t offset, std::uint32_t available) {
    // The available count is an upper limit for reads, not the option's length. ParseOptions
    // passes everything left in the region, while WriteOption passes the exact size it wrote.
    m_pParentFrame = frame;
    m_optionOffset = offset;
    m_available = available;
}

// A byte outside the available range or past the frame's end reads as 0, so a caller cannot tell a
// missing byte from a real zero. Checks on a value therefore need a length check first.
std::uint32_t CPppCfgOptBase::Byte(std::uint32_t k) const {
    if (!m_pParentFrame || k >= m_available) return 0;
    const std::uint32_t at = m_optionOffset + k;
    if (at >= m_pParentFrame->GetFrameLength()) return 0;
    return m_pParentFrame->GetFrameData()[at];
}

// Here k counts from the first byte after the type and length. With a length byte of 4 and 10
// bytes available, end is 4: k = 0 and 1 read bytes 2 and 3, and k = 2 gives 0 instead of the next
// option's type byte.
std::uint32_t CPppCfgOptBase::ValueByte(std::uint32_t k) const {
    const std::uint32_t end = std::min(GetOptionLength(), m_available);
    return 2 + k < end ? Byte(2 + k) : 0;
}

// The available count is raised only when the write succeeds, and std::max keeps a larger count
// that an earlier Bind set.
void CPppCfgOptBase::SetOptionType(std::uint32_t type) {
    if (!m_pParentFrame) return;
    const std::uint8_t b = static_cast<std::uint8_t>(type);
    if (m_pParentFrame->WriteFrameBytes(m_optionOffset, &b, 1)) m_available = std::max<std::uint32_t>(m_available, 1);
}

// Changes the length byte alone; no value bytes are moved or cleared. At least 2 bytes count as
// available afterwards, so the new length can be read back.
void CPppCfgOptBase::SetOptionLength(std::uint32_t length) {
    if (!m_pParentFrame) return;
    const std::uint8_t b = static_cast<std::uint8_t>(length);
    if (m_pParentFrame->WriteFrameBytes(m_optionOffset + 1, &b, 1)) m_available = std::max<std::uint32_t>(m_available, 2);
}

// The pointer leads into the frame's own buffer and is not the caller's to free. Read no more than
// GetPresentLength() bytes through it.
const std::uint8_t* CPppCfgOptBase::GetOptionBytes() const {
    const std::uint8_t* data = GetParentFrame()->GetFrameData();
    return data ? data + m_optionOffset : nullptr;
}

// Gives the number of bytes that both belong to the option and really arrived. A declared 10 with
// 6 available gives 6, a declared 0 with 6 available gives 2 because the header always counts, and
// a lone type byte gives 1.
std::uint32_t CPppCfgOptBase::GetPresentLength() const {
    if (m_available < 2) return m_available;
    const std::uint32_t declared = std::max<std::uint32_t>(GetOptionLength(), 2);
    return std::min(declared, m_available);
}

// Callers such as GetOptionBytes use the result without a null check, so an unbound option logs a
// critical message and hands out the emergency frame instead of null.
CVekPppFrame* CPppCfgOptBase::GetParentFrame() const {
    if (!m_pParentFrame) {
        OXA_CRITICAL("IMPLEMENTATION ERROR 048489: CPppCfgOptBase::GetParentFrame(): FATAL ERROR: Returning emergency frame.  PPP operation is not reliable.");
        return CVekPppFrame::EmergencyFrame();
    }
    return m_pParentFrame;
}

// Same principle as GetParentFrame: SetOptionToClosestAcceptableRange dereferences the driver at
// once, so a missing one is reported and replaced by the emergency driver.
CVekPppDriverBase* CPppCfgOptBase::GetParentQPppDriver() const {
    CVekPppDriverBase* driver = GetParentFrame()->GetParentQ()->GetPppDriverAttachedTo();
    if (!driver) {
        CVekPppMsgMgr::ReportError(PPPMSG_CfgOptNoDriver);
        return CVekPppDriverBase::EmergencyDriver();
    }
    return driver;
}

// The listed reasons are those where another value could be accepted, so the answer is a Nak
// carrying a suggestion. Any other reason, such as a bad length or a forbidden option, falls to
// Reject. A reason added to the Nak group needs a matching case in
// SetOptionToClosestAcceptableRange, which supplies the suggested value.
std::uint32_t CPppCfgOptBase::ActionForReason(std::uint32_t reason) {
    switch (reason) {
        case COIR_ValueTooLow:
        case COIR_ValueTooHigh:
        case COIR_AuthMethodUnknown:
        case COIR_AuthPrtclNotSupported:
        case COIR_ZeroedIpAddress:
        case COIR_MustDifferFromLocal:
        case COIR_NotEnforcedAuthType:
        case COIR_OneTimePapNakPending: return CFGOPT_ACTION_Nak;
        default: return CFGOPT_ACTION_Reject;
    }
}

// Either output may be null. The reason is handed out even for a valid option, so the return value
// decides whether it means anything.
bool CPppCfgOptBase::GetInvalidAction(std::uint32_t* reason, std::uint32_t* action) const {
    if (reason) *reason = m_invalidReason;
    if (action) *action = m_bInvalid ? ActionForReason(m_invalidReason) : CFGOPT_ACTION_None;
    return m_bInvalid != 0;
}

// Copies the position and the mark, not the bytes. The given frame must hold the same option bytes
// at the same offset, or the copy will read something else.
void CPppCfgOptBase::CopyOption(const CPppCfgOptBase& other, CVekPppFrame* frame) {
    m_pParentFrame = frame;
    m_optionOffset = other.m_optionOffset;
    m_available = other.m_available;
    m_bInvalid = other.m_bInvalid;
    m_invalidReason = other.m_invalidReason;
}

// With append, the option goes behind the last active one, and this object must be the list entry
// at index m_activeCount, because the count is raised to take it in. Without append, it is
// rewritten where it lies and nothing behind it is shifted, so a change of size suits only the
// last option in the list.
bool CPppCfgOptBase::WriteOption(CPppConfigPktBase* list, bool append, std::uint32_t type,
                                 const std::uint8_t* value, std::uint32_t valueLength) {
    CVekPppFrame* frame = list ? list->GetParentFrameOrNull() : nullptr;
    if (!frame) return false;
    // 253 value bytes plus the 2 header bytes make 255, the most that a one-byte length can state
    // and exactly the size of the local buffer.
    valueLength = std::min<std::uint32_t>(valueLength, 253);
    // Must be worked out before Bind and before the count goes up, since GetOptionsEndOffset looks
    // at the last active option.
    const std::uint32_t at = append ? list->GetOptionsEndOffset() : m_optionOffset;
    std::uint8_t bytes[255];
    bytes[0] = static_cast<std::uint8_t>(type);
    bytes[1] = static_cast<std::uint8_t>(2 + valueLength);
    if (valueLength) std::memcpy(bytes + 2, value, valueLength);
    // A failed write returns before Bind and the count, so the object's binding and the list's
    // count stay as they were.
    if (!frame->WriteFrameBytes(at, bytes, 2 + valueLength)) return false;
    Bind(frame, at, 2 + valueLength);
    ClearInvalid();
    if (append) ++list->m_activeCount;
    list->CoverOptions();
    return true;
}

// ---------------------------------------------------------------------------------------------
// CPppLcpCfgOpt

std::uint32_t CPppLcpCfgOpt::GetOption_AuthentPrtcl(std::uint8_t* data, std::uint32_t* dataMax) const {
    // Taking the smaller of declared and present length keeps a cut-off option from yielding data
    // bytes that never arrived.
    const std::uint32_t length = std::min(GetOptionLength(), GetPresentLength());
    // Four bytes come before the data: type, length and the two-byte protocol. An option of length
    // 5 therefore carries one data byte, which for CHAP is the algorithm.
    const std::uint32_t count = length > 4 ? length - 4 : 0;
    if (dataMax) {
        // On entry dataMax holds the buffer size, on return the bytes copied. If the data does not
        // fit, nothing is copied and the count becomes 0, but the protocol is still returned.
        // Passing null for dataMax asks for the protocol alone and skips the data.
        if (count > *dataMax || (count && !data)) {
            CVekPppMsgMgr::ReportError(PPPMSG_AuthDataTooSmall);
            *dataMax = 0;
        } else {
            for (std::uint32_t i = 0; i < count; ++i) data[i] = static_cast<std::uint8_t>(ValueByte(2 + i));
            *dataMax = count;
        }
    }
    return Value16();
}

// Returns the class from the first value byte and copies the address behind it. The length
// argument is output only, so the address buffer must have room for MaxMedAddress bytes. With a
// null address the reported length is 0.
std::uint32_t CPppLcpCfgOpt::GetOption_MultilnkEndpntDscrmntr(std::uint8_t* address, std::uint32_t* length) const {
    const std::uint32_t optionLength = std::min(GetOptionLength(), GetPresentLength());
    std::uint32_t count = optionLength > 2 ? (optionLength >= 3 ? optionLength - 3 : 0) : 0;
    // This tests the declared length, so an overlong option is reported even if few of its bytes
    // arrived. The copy is cut to MaxMedAddress either way.
    if (GetOptionLength() >= 24) {
        CVekPppMsgMgr::ReportError(PPPMSG_MedGetBadLength);
        count = std::min<std::uint32_t>(count, MaxMedAddress);
    }
    count = std::min<std::uint32_t>(count, MaxMedAddress);
    if (address)
        for (std::uint32_t i = 0; i < count; ++i) address[i] = static_cast<std::uint8_t>(ValueByte(1 + i));
    if (length) *length = address ? count : 0;
    return ValueByte(0);
}

// The value goes out in network byte order: 1500 becomes 05 DC, and with the header the option is
// 4 bytes long.
bool CPppLcpCfgOpt::SetOption_Mru(std::uint32_t mru, CPppConfigPktBase* list, bool append) {
    std::uint8_t v[2];
    PppWriteBE16(v, mru);
    return WriteOption(list, append, CRT_MaxReceiveUnit, v, 2);
}

bool CPppLcpCfgOpt::SetOption_Accm(std::uint32_t accm, CPppConfigPktBase* list, bool append) {
    std::uint8_t v[4];
    PppWriteBE32(v, accm);
    return WriteOption(list, append, CRT_AsyncCtrlCharMap, v, 4);
}

bool CPppLcpCfgOpt::SetOption_AuthentPrtcl(std::uint32_t protocol, const std::uint8_t* data, std::uint32_t dataLength,
                                           CPppConfigPktBase* list, bool append) {
    // A null pointer counts as no data, whatever length came with it, which keeps the memcpy below
    // from reading through null.
    if (!data) dataLength = 0;
    // Data that is too long is reported and cut, and the option is still written. The cut also
    // keeps the copy within the local array.
    if (dataLength > MaxAuthentPrtclData) {
        CVekPppMsgMgr::ReportError(PPPMSG_AuthDataTooLong);
        dataLength = MaxAuthentPrtclData;
    }
    std::uint8_t v[2 + MaxAuthentPrtclData];
    PppWriteBE16(v, protocol);
    if (dataLength) std::memcpy(v + 2, data, dataLength);
    return WriteOption(list, append, CRT_AuthentPrtcl, v, 2 + dataLength);
}

bool CPppLcpCfgOpt::SetOption_MagicNumber(std::uint32_t magic, CPppConfigPktBase* list, bool append) {
    std::uint8_t v[4];
    PppWriteBE32(v, magic);
    return WriteOption(list, append, CRT_MagicNumber, v, 4);
}

// This option has no value: its presence is the whole message, so just the type and a length of 2
// are written.
bool CPppLcpCfgOpt::SetOption_ProtocolFieldCmprshn(CPppConfigPktBase* list, bool append) {
    return WriteOption(list, append, CRT_ProtocolFieldCmprshn, nullptr, 0);
}

bool CPppLcpCfgOpt::SetOption_AddrAndCtrlFieldCmprshn(CPppConfigPktBase* list, bool append) {
    return WriteOption(list, append, CRT_AddrAndCtrlFieldCmprshn, nullptr, 0);
}

bool CPppLcpCfgOpt::SetOption_MultilnkEndpntDscrmntr(std::uint32_t medClass, const std::uint8_t* address,
                                                     std::uint32_t length, CPppConfigPktBase* list, bool append) {
    if (!address) length = 0;
    // As with the authentication data, a longer address is reported, shortened and still written.
    if (length > MaxMedAddress) {
        CVekPppMsgMgr::ReportError(PPPMSG_MedSetBadLength);
        length = MaxMedAddress;
    }
    std::uint8_t v[1 + MaxMedAddress];
    v[0] = static_cast<std::uint8_t>(medClass);
    if (length) std::memcpy(v + 1, address, length);
    return WriteOption(list, append, CRT_MultilnkEndpntDscrmntr, v, 1 + length);
}

// Replaces the option's value with one this side would accept. The present bytes serve as input,
// so in a reply the peer's option must already have been copied into place.
void CPppLcpCfgOpt::SetOptionToClosestAcceptableRange(CPppConfigPktBase* list, bool append) {
    CVekPppDriverBase* driver = GetParentQPppDriver();
    switch (GetOptionType()) {
        case CRT_MaxReceiveUnit: {
            const std::uint32_t maximum = list ? list->GetMaxAcceptableMru() : CPppOptionSet::kMaxMru;
            std::uint32_t mru = GetOption_Mru();
            if (mru > maximum) mru = maximum;
            // The lower limit is applied last, so kMinMru wins if the configured maximum lies
            // below it.
            if (mru < CPppOptionSet::kMinMru) mru = CPppOptionSet::kMinMru;
            SetOption_Mru(mru, list, append);
            break;
        }
        case CRT_AuthentPrtcl: {
            // An enforced type overrides whatever the peer asked for. Without one, the peer's own
            // protocol is the starting point.
            const std::uint32_t enforced = driver->ConfigSettings().ForceAuthentType();
            std::uint32_t protocol = enforced ? enforced : GetOption_AuthentPrtcl(nullptr, nullptr);
            // The first PAP request is answered once with CHAP. Recording this in the driver makes
            // FindAndMarkInvalidCfgOptions accept PAP when the peer asks for it again; without the
            // record, PAP would be refused each time and the two sides might never agree.
            if (!enforced && protocol == PPP_PROTOCOL_PAP && !driver->OneTimePapNakSent()) {
                protocol = PPP_PROTOCOL_CHAP;
                driver->OneTimePapNakSent(true, true);
            }
            // Only PAP and CHAP are ever suggested.
            if (protocol != PPP_PROTOCOL_PAP) protocol = PPP_PROTOCOL_CHAP;
            // The suggestion must pass this side's own check, which accepts CHAP only with length
            // 5 and algorithm 5.
            const std::uint8_t md5 = 5;
            if (protocol == PPP_PROTOCOL_PAP)
                SetOption_AuthentPrtcl(PPP_PROTOCOL_PAP, nullptr, 0, list, append);
            else
                SetOption_AuthentPrtcl(PPP_PROTOCOL_CHAP, &md5, 1, list, append);
            break;
        }
        case CRT_MagicNumber: {
            // Must be read before SetOption_MagicNumber overwrites it. The peer's number was
            // refused for being equal to the local one, so a draw that differs from it also
            // differs from the local number.
            const std::uint32_t old = GetOption_MagicNumber();
            std::uint32_t magic = 0;
            for (int draws = 0;; ++draws) {
                // Draws 0 to 100 give up to 101 tries. If each yields 0 or the old number, the
                // loop ends and 0 is written instead of running on.
                if (draws > 100) {
                    magic = 0;
                    OXA_CRITICAL("CPppLcpCfgOpt::SetOptionToClosestAcceptableRange(): Busted the loop counter.  Investigate why we couldn't generate a unique Magic Number.");
                    break;
                }
                magic = GenerateMagicNumber();
                if (magic != 0 && magic != old) break;
                OXA_TRACE("CPppLcpCfgOpt::SetOptionToClosestAcceptableRange(): Generation of new Magic Number clashed with local: 0x%.8lX.  Generating new Magic Number for peer.",
                          static_cast<unsigned long>(magic));
            }
            SetOption_MagicNumber(magic, list, append);
            break;
        }
        // No better value can be offered for other types; the option's bytes stay as they are.
        default: CVekPppMsgMgr::ReportError(PPPMSG_LcpNakValueImpossible); break;
    }
}

// ---------------------------------------------------------------------------------------------
// CPppIpcpCfgOpt

std::uint32_t CPppIpcpCfgOpt::GetOption_Address() const {
    // Network order is kept: the bytes are taken as they lie.
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(ValueByte(0)), static_cast<std::uint8_t>(ValueByte(1)),
                               static_cast<std::uint8_t>(ValueByte(2)), static_cast<std::uint8_t>(ValueByte(3))};
    std::uint32_t address;
    std::memcpy(&address, b, 4);
    return address;
}

bool CPppIpcpCfgOpt::SetOption_Address(std::uint32_t type, std::uint32_t address, CPppConfigPktBase* list,
                                       bool append) {
    std::uint8_t v[4];
    std::memcpy(v, &address, 4);
    return WriteOption(list, append, type, v, 4);
}

// The suggestion is the address that the transmit queue's option set holds for this type. For a
// peer's request, a zeroed address with nothing to assign is marked for Reject instead, so it does
// not reach this point.
void CPppIpcpCfgOpt::SetOptionToClosestAcceptableRange(CPppConfigPktBase* list, bool append) {
    CPppOptionSet& assign = GetParentQPppDriver()->TxQ();
    const std::uint32_t type = GetOptionType();
    switch (type) {
        case IPCP_OPT_IpAddress: SetOption_Address(type, assign.IpAddress(), list, append); break;
        case IPCP_OPT_PrimaryDns: SetOption_Address(type, assign.PrimaryDns(), list, append); break;
        case IPCP_OPT_SecondaryDns: SetOption_Address(type, assign.SecondaryDns(), list, append); break;
        default: CVekPppMsgMgr::ReportError(PPPMSG_IpcpNakValueImpossible); break;
    }
}

// ---------------------------------------------------------------------------------------------
// CPppConfigPktBase

CPppConfigPktBase::CPppConfigPktBase() : m_lActiveCfgOptionObjects(OXAList::kGrowthStep) {}

// The list stores plain pointers and this class owns the objects behind them, so they have to be
// deleted here.
CPppConfigPktBase::~CPppConfigPktBase() { ClearOptionList(); }

// Creates objects until the index exists: asking for index 2 of an empty list makes three. They
// start out without being counted in m_activeCount and are reused by later parses. The list keeps
// ownership, and a returned pointer lasts until ClearOptionList.
CPppCfgOptBase* CPppConfigPktBase::GetOption(int index) {
    if (index < 0 || index >= static_cast<int>(OXAList::kMaxItems)) {
        OXA_CRITICAL("IMPLEMENTATION ERROR 929343: CPppConfigPktBase::GetOption(%lu [%ld, 0x%.8lX]): index error.  Investigate",
                     static_cast<unsigned long>(static_cast<std::uint32_t>(index)), static_cast<long>(index),
                     static_cast<unsigned long>(static_cast<std::uint32_t>(index)));
        return nullptr;
    }
    while (m_lActiveCfgOptionObjects.GetCount() <= index) {
        CPppCfgOptBase* option = GetNewCfgOptBaseObjectFromChildClass();
        if (!option) {
            OXA_CRITICAL("MEMORY ERROR: CPppConfigPktBase::GetOption(): Returned NULL from GetNewCfgOptBaseObjectFromChildClass().  PPP operation unreliable.");
            return nullptr;
        }
        if (m_lActiveCfgOptionObjects.Append(option) != 0) {
            OXA_CRITICAL("MEMORY ERROR: CPppConfigPktBase::GetOption(): Could not append a new item.  PPP operation unreliable.");
            // The list did not take the object, so nothing else would free it.
            delete option;
            return nullptr;
        }
    }
    CPppCfgOptBase* option = nullptr;
    if (m_lActiveCfgOptionObjects.GetItemAt(static_cast<std::uint16_t>(index), option) != 0 || !option) {
        OXA_CRITICAL("IMPLEMENTATION ERROR: CLcpConfigPkt::GetOption(): m_lActiveCfgOptionObjects.GetItemAt(index) call failed.  Fix this.");
        return nullptr;
    }
    return option;
}

// Objects are deleted first and their entries removed afterwards. Between the two loops the list
// holds dead pointers, so nothing may read from it there.
void CPppConfigPktBase::ClearOptionList() {
    const std::uint16_t count = m_lActiveCfgOptionObjects.GetCount();
    for (std::uint16_t i = 0; i < count; ++i) {
        CPppCfgOptBase* option = nullptr;
        if (m_lActiveCfgOptionObjects.GetItemAt(i, option) != 0) {
            OXA_CRITICAL("IMPLEMENTATION ERROR: CPppConfigPktBase::ClearOptionList(): m_lActiveCfgOptionObjects.GetItemAt(index) call failed.  Investigate.");
            continue;
        }
        delete option;
    }
    while (m_lActiveCfgOptionObjects.GetCount() > 0) {
        if (m_lActiveCfgOptionObjects.RemoveItemAt(0) != 0) {
            OXA_CRITICAL("IMPLEMENTATION ERROR: CPppConfigPktBase::ClearOptionList(): m_lActiveCfgOptionObjects.RemoveItemAt(0) call failed.  Investigate.");
            // If an entry cannot be removed, the count no longer falls and the loop would never
            // end.
            break;
        }
    }
    m_activeCount = 0;
}

void CPppConfigPktBase::SetState_WasParsed(bool parsed, CVekPppFrame* frame) {
    m_bParsed = parsed ? 1 : 0;
    if (!parsed) {
        m_parsedBufferAddress = nullptr;
        return;
    }
    if (!frame) {
        OXA_CRITICAL("IMPLEMENTATION ERROR: CPppConfigPktBase::SetState_WasParsed(): pParentFrame should never be NULL here.  Fix this.");
        return;
    }
    // The buffer address is kept along with the flag so that WasParsed can notice when the frame
    // has moved to another buffer.
    m_parsedBufferAddress = frame->GetFrameData();
    frame->ClearReparseRequired();
}

// An earlier parse counts only while the frame has not asked for a new one and still uses the
// buffer that was parsed. Option offsets say nothing about a different buffer's contents.
bool CPppConfigPktBase::WasParsed() const {
    return m_pParentFrame && !m_pParentFrame->ReparseRequired() && m_bParsed &&
           m_parsedBufferAddress == m_pParentFrame->GetFrameData();
}

void CPppConfigPktBase::BindToPacket(const CPktPtrBase& packet, std::uint32_t optionBytes) {
    CVekPppFrame* frame = packet.GetParentFrameOrNull();
    // The options begin after the 4-byte packet header: code, identifier and a two-byte length.
    const std::uint32_t offset = packet.GetDataOffset() + 4;
    // Binding again to the same region keeps the parse state; a change in frame, offset or length
    // discards it. The option list itself is left alone, which is why the builders call
    // ClearOptionList after binding.
    if (frame != m_pParentFrame || offset != m_dataOffset || optionBytes != m_dataLength)
        SetState_WasParsed(false, nullptr);
    m_pParentFrame = frame;
    m_dataOffset = offset;
    m_dataLength = optionBytes;
}

// Walks the region by each option's length byte. With 10 bytes holding an MRU option of 4 and a
// Magic Number of 6, the position goes 0, 4, 10 and two options are active. If the second claimed
// 8, the position would reach 12 and that option would be marked as running past the end.
void CPppConfigPktBase::ParseOptions() {
    m_activeCount = 0;
    CVekPppFrame* frame = m_pParentFrame;
    if (!frame) return;
    std::uint32_t position = 0;
    while (position < m_dataLength) {
        CPppCfgOptBase* option = GetOption(static_cast<int>(m_activeCount));
        if (!option) break;
        option->Bind(frame, m_dataOffset + position, m_dataLength - position);
        // Objects are reused between packets, so a mark from an earlier one has to be wiped.
        option->ClearInvalid();
        // Counted before the length checks, so that a malformed option stays in the list and can
        // be sent back in a Reject.
        ++m_activeCount;
        if (m_dataLength - position < 2) {
            // Only the type byte arrived.
            option->MarkInvalid(COIR_ExtendsPastEnd);
            break;
        }
        const std::uint32_t length = option->GetOptionLength();
        // A length below 2 does not even cover its own header, and a length of 0 would keep the
        // position in place forever.
        if (length < 2) {
            option->MarkInvalid(COIR_InvalidLength);
            break;
        }
        position += length;
        if (position > m_dataLength) {
            option->MarkInvalid(COIR_ExtendsPastEnd);
            break;
        }
    }
    SetState_WasParsed(true, frame);
    // Runs last because it needs the complete count and bound options. It passes over malformed
    // ones, so the marks set above survive.
    FindAndMarkInvalidCfgOptions();
}

// Reduces all marks to one action for the packet, with Reject ranking above Nak. One good option,
// one for Nak and one for Reject give Reject. An empty list gives true and no action, which leads
// to an Ack.
bool CPppConfigPktBase::AllOptionsAcceptable(std::uint32_t* action) const {
    bool all = true;
    std::uint32_t result = CFGOPT_ACTION_None;
    for (std::uint32_t i = 0; i < m_activeCount; ++i) {
        void* item = nullptr;
        if (const_cast<OXAList&>(m_lActiveCfgOptionObjects).GetItemAt(static_cast<std::uint16_t>(i), item) != 0) break;
        std::uint32_t reason = 0, optionAction = 0;
        if (!static_cast<CPppCfgOptBase*>(item)->GetInvalidAction(&reason, &optionAction)) continue;
        all = false;
        if (optionAction == CFGOPT_ACTION_Reject) {
            result = CFGOPT_ACTION_Reject;
            // Nothing outranks Reject, so the remaining options cannot change the result.
            break;
        }
        result = CFGOPT_ACTION_Nak;
    }
    if (action) *action = result;
    return all;
}

// Taken from the last active option rather than m_dataLength, so new options land directly behind
// it. A cut-off option counts only with the bytes that arrived, and an empty list ends where it
// starts.
std::uint32_t CPppConfigPktBase::GetOptionsEndOffset() const {
    if (m_activeCount == 0) return m_dataOffset;
    void* item = nullptr;
    if (const_cast<OXAList&>(m_lActiveCfgOptionObjects).GetItemAt(static_cast<std::uint16_t>(m_activeCount - 1), item) != 0 ||
        !item)
        return m_dataOffset;
    const auto* last = static_cast<CPppCfgOptBase*>(item);
    return last->GetOptionOffset() + last->GetPresentLength();
}

std::uint32_t CPppConfigPktBase::GetOptionsLength() const { return GetOptionsEndOffset() - m_dataOffset; }

// Only ever widens the region. The builders bind with a length of 0 and rely on this as each
// option is written.
void CPppConfigPktBase::CoverOptions() { m_dataLength = std::max(m_dataLength, GetOptionsLength()); }

// Writes a copy behind the last active option and returns its index, or -1 if there is no option,
// frame, object or room for the write. On failure the count is unchanged.
int CPppConfigPktBase::AppendOptionCopy(const CPppCfgOptBase* option) {
    CVekPppFrame* frame = m_pParentFrame;
    if (!option || !frame) return -1;
    const int index = static_cast<int>(m_activeCount);
    CPppCfgOptBase* copy = GetOption(index);
    if (!copy) return -1;

    // Only the bytes that arrived are echoed; the copy's length byte says how many there are.
    std::uint8_t bytes[255];
    std::uint32_t count = std::min<std::uint32_t>(option->GetPresentLength(), sizeof bytes);
    const std::uint8_t* source = count ? option->GetOptionBytes() : nullptr;
    if (source) std::memcpy(bytes, source, count);
    // If only the type byte arrived there is no length to echo, so the copy becomes a bare 2-byte
    // header.
    if (count < 2) {
        bytes[0] = static_cast<std::uint8_t>(option->GetOptionType());
        count = 2;
    }
    // An option that declared 10 bytes but delivered 6 goes back with length 6, and one that
    // declared 0 goes back with length 2. The reply can thus be walked to its end.
    bytes[1] = static_cast<std::uint8_t>(count);

    const std::uint32_t at = GetOptionsEndOffset();
    if (!frame->WriteFrameBytes(at, bytes, count)) return -1;
    copy->Bind(frame, at, count);
    copy->ClearInvalid();
    ++m_activeCount;
    CoverOptions();
    return index;
}

// Answers with a single kind of packet and returns its code, or 0 without a reply packet. The
// marks must already be set by ParseOptions.
std::uint32_t CPppConfigPktBase::BuildConfigureResponse(CVekPppCfgOptsPktBase* reply, std::uint32_t,
                                                        std::uint32_t identifier) {
    if (!reply) return 0;
    std::uint32_t action = CFGOPT_ACTION_None;
    AllOptionsAcceptable(&action);
    const std::uint32_t code = action == CFGOPT_ACTION_None     ? LPC_ConfigureAck
                               : action == CFGOPT_ACTION_Reject ? LPC_ConfigureReject
                                                                : LPC_ConfigureNak;
    // The code first: the Nak values depend on what kind of packet the reply is.
    reply->SetPdlPktCodeField(code);
    reply->SetPdlPktIdentifier(identifier);
    CPppConfigPktBase* out = reply->GetConfigPkt();
    // Binds with no option bytes; the region grows as options are appended. This has to come
    // before the first append, which writes to the bound frame and offset.
    out->BindToPacket(*reply, 0);
    out->ClearOptionList();

    for (std::uint32_t i = 0; i < m_activeCount; ++i) {
        void* item = nullptr;
        if (m_lActiveCfgOptionObjects.GetItemAt(static_cast<std::uint16_t>(i), item) != 0 || !item) break;
        std::uint32_t reason = 0, optionAction = 0;
        static_cast<CPppCfgOptBase*>(item)->GetInvalidAction(&reason, &optionAction);
        // An Ack takes all options, while a Nak or Reject takes just those with that action. If a
        // request holds an MRU that is too low and a forbidden option, the Reject lists only the
        // forbidden one, and the MRU gets its Nak if the peer sends it again.
        if (optionAction != action) continue;
        const int index = out->AppendOptionCopy(static_cast<CPppCfgOptBase*>(item));
        // The copy is already in place and counted, so it is rewritten there rather than appended.
        // It is also the last option, so a new size, such as CHAP with 5 bytes becoming PAP with
        // 4, disturbs nothing behind it.
        if (index >= 0 && action == CFGOPT_ACTION_Nak)
            out->GetOption(index)->SetOptionToClosestAcceptableRange(out, false);
    }
    // The packet length includes the 4 header bytes: options of 4 and 6 bytes give 14.
    reply->SetPdlPktLength(out->GetOptionsLength() + 4);
    // The reply's options were written, not parsed and checked, so a later reader has to parse
    // them from the bytes.
    out->SetState_WasParsed(false, nullptr);
    return code;
}

// Copies option positions and marks but no frame bytes, so the given frame must already hold the
// same contents at the same offsets.
void CPppConfigPktBase::CopyConfigPkt(const CPppConfigPktBase& other, CVekPppFrame* frame) {
    CopyPktPtr(other, frame);
    ClearOptionList();
    for (std::uint32_t i = 0; i < other.m_activeCount; ++i) {
        void* item = nullptr;
        if (const_cast<OXAList&>(other.m_lActiveCfgOptionObjects).GetItemAt(static_cast<std::uint16_t>(i), item) != 0 ||
            !item)
            break;
        CPppCfgOptBase* copy = GetOption(static_cast<int>(i));
        if (!copy) break;
        copy->CopyOption(*static_cast<CPppCfgOptBase*>(item), frame);
        // Raised step by step, so an early break leaves only fully copied options active.
        m_activeCount = i + 1;
    }
    m_bParsed = other.m_bParsed;
    // This is the source's buffer address, so WasParsed holds for the copy only if its frame uses
    // that same buffer. Otherwise the copy is due for its own parse.
    m_parsedBufferAddress = other.m_parsedBufferAddress;
    m_pOwnerPkt = other.m_pOwnerPkt;
}

// The code byte lies 4 bytes before the options. An offset below 4 has no header in front of it,
// and 0 is returned, which matches none of the Configure codes.
std::uint32_t CPppConfigPktBase::GetPacketCode() const {
    if (!m_pParentFrame || m_dataOffset < 4) return 0;
    const std::uint32_t at = m_dataOffset - 4;
    return at < m_pParentFrame->GetFrameLength() ? m_pParentFrame->GetFrameData()[at] : 0;
}

// True when the options are the peer's proposals: in a received request, or in this side's Ack,
// Nak or Reject, which echoes them. A sent request and a received answer carry this side's own
// options, so limits meant for the peer do not apply to them.
bool CPppConfigPktBase::IsPeerRequestPacket() const {
    if (!m_pParentFrame) return false;
    const std::uint32_t type = m_pParentFrame->GetParentQ()->GetQueueType();
    const std::uint32_t code = GetPacketCode();
    if (type == CVekPppFrameQ::Receive) return code == LPC_ConfigureRequest;
    if (type == CVekPppFrameQ::Send)
        return code == LPC_ConfigureAck || code == LPC_ConfigureNak || code == LPC_ConfigureReject;
    return false;
}

// Narrower than IsPeerRequestPacket: it leaves out the answers this side sends. The one-time PAP
// refusal depends on this, since a PAP option in an outgoing reply must not set it off.
bool CPppConfigPktBase::IsReceivedConfigureRequest() const {
    return m_pParentFrame && m_pParentFrame->GetParentQ()->GetQueueType() == CVekPppFrameQ::Receive &&
           GetPacketCode() == LPC_ConfigureRequest;
}

// The configured limit applies to the peer's proposals only. In a reply this depends on the packet
// code, which BuildConfigureResponse therefore sets before it asks for suggestions.
std::uint32_t CPppConfigPktBase::GetMaxAcceptableMru() const {
    if (IsPeerRequestPacket())
        return m_pParentFrame->GetParentQ()->GetPppDriverAttachedTo()->ConfigSettings().MaxMru();
    return CPppOptionSet::kMaxMru;
}

// ---------------------------------------------------------------------------------------------
// CLcpConfigPkt

CPppCfgOptBase* CLcpConfigPkt::GetNewCfgOptBaseObjectFromChildClass() { return new (std::nothrow) CPppLcpCfgOpt; }

// Gives each option at most one new mark, so the order of the tests decides between Nak and
// Reject. Length comes before value because missing bytes read as 0: a short MRU option would
// otherwise look like a value that is too low and get a Nak instead of a Reject.
void CLcpConfigPkt::FindAndMarkInvalidCfgOptions() {
    if (!m_pParentFrame) {
        CVekPppMsgMgr::ReportError(PPPMSG_LcpMarkInvalidImpossible);
        return;
    }
    CVekPppDriverBase* driver = m_pParentFrame->GetParentQ()->GetPppDriverAttachedTo();
    const bool peerRequest = IsPeerRequestPacket();
    const bool receivedRequest = IsReceivedConfigureRequest();
    const std::uint32_t enforced = driver->ConfigSettings().ForceAuthentType();
    const std::uint32_t maximumMru = GetMaxAcceptableMru();

    for (std::uint32_t i = 0; i < m_activeCount; ++i) {
        CPppLcpCfgOpt* option = GetLcpOption(static_cast<int>(i));
        if (!option || option->IsMalformed()) continue;
        const std::uint32_t type = option->GetOptionType();
        const std::uint32_t length = option->GetOptionLength();
        // A type that may not be negotiated is refused whatever its value, but only when the peer
        // proposes it.
        if (peerRequest && !driver->OptionNegotiationPermitted(type, PPP_PROTOCOL_LCP)) {
            option->MarkInvalid(COIR_Forbidden);
            continue;
        }
        switch (type) {
            case CRT_MaxReceiveUnit:
                if (length != 4)
                    option->MarkInvalid(COIR_InvalidLength);
                else if (option->GetOption_Mru() < CPppOptionSet::kMinMru)
                    option->MarkInvalid(COIR_ValueTooLow);
                else if (option->GetOption_Mru() > maximumMru)
                    option->MarkInvalid(COIR_ValueTooHigh);
                break;
            case CRT_AsyncCtrlCharMap:
                if (length != 6) option->MarkInvalid(COIR_InvalidLength);
                break;
            case CRT_AuthentPrtcl: {
                if (length < CPppCfgOptBase::OptionLength_AuthentPrtcl_LO) {
                    option->MarkInvalid(COIR_InvalidLength);
                    break;
                }
                const std::uint32_t protocol = option->GetOption_AuthentPrtcl(nullptr, nullptr);
                if (protocol == PPP_PROTOCOL_PAP) {
                    // With no enforced type, the first received PAP request ends in the last
                    // branch and gets a Nak that suggests CHAP. That reply sets OneTimePapNakSent,
                    // so a second PAP request of length 4 passes all three tests.
                    if (enforced == PPP_PROTOCOL_CHAP && peerRequest)
                        option->MarkInvalid(COIR_NotEnforcedAuthType);
                    else if (length > 4)
                        option->MarkInvalid(COIR_AuthMethodUnknown);
                    else if (receivedRequest && enforced == 0 && !driver->OneTimePapNakSent())
                        option->MarkInvalid(COIR_OneTimePapNakPending);
                } else if (protocol == PPP_PROTOCOL_CHAP) {
                    std::uint8_t algorithm = 0;
                    // On the way in this is the buffer size: one algorithm byte. With a length
                    // other than 5 the call is skipped, algorithm stays 0, and the test below
                    // marks the option.
                    std::uint32_t count = 1;
                    if (length == 5) option->GetOption_AuthentPrtcl(&algorithm, &count);
                    if (enforced == PPP_PROTOCOL_PAP && peerRequest)
                        option->MarkInvalid(COIR_NotEnforcedAuthType);
                    else if (length != 5 || algorithm != 5)
                        option->MarkInvalid(COIR_AuthMethodUnknown);
                } else {
                    // Leads to a Nak rather than a Reject, since PAP or CHAP can be offered
                    // instead.
                    option->MarkInvalid(COIR_AuthPrtclNotSupported);
                }
                break;
            }
            case CRT_MagicNumber:
                if (length != 6)
                    option->MarkInvalid(COIR_InvalidLength);
                else if (peerRequest && option->GetOption_MagicNumber() != 0 &&
                         option->GetOption_MagicNumber() == driver->RxQ().MagicNumber())
                    option->MarkInvalid(COIR_MustDifferFromLocal);
                break;
            case CRT_ProtocolFieldCmprshn:
            case CRT_AddrAndCtrlFieldCmprshn:
                if (length != 2) option->MarkInvalid(COIR_InvalidLength);
                break;
            case CRT_MultilnkEndpntDscrmntr: {
                // The shortest form is the header and a class byte; 23 allows 20 address bytes
                // after those three.
                if (length < 3 || length > 23) {
                    option->MarkInvalid(COIR_InvalidLength);
                    break;
                }
                std::uint32_t addressLength = 0;
                // Without an address buffer the call yields just the class. Classes 0 to 5 pass; a
                // higher one is marked and ends in a Reject.
                if (option->GetOption_MultilnkEndpntDscrmntr(nullptr, &addressLength) >= 6)
                    option->MarkInvalid(COIR_ValueUndefined);
                break;
            }
            default: option->MarkOptionNotSupported(); break;
        }
    }
}

// Fills the set with defaults first and then lays the packet's options over them, because an
// option missing from a PPP request means its default. A wrong length leaves the default in place,
// and if a type occurs twice the later one wins.
void CLcpConfigPkt::CopyOptionsToOptionSet(CPppOptionSet* set) {
    if (!set) return;
    int none = 0;
    set->Mru(0, true, CPppOptionSet::kDefaultMru);
    set->Accm(true, CPppOptionSet::kDefaultAccm);
    set->AuthProtocol(true, 0);
    set->AuthProtocolData(&none, true, nullptr);
    set->MagicNumber(true, 0);
    set->ProtocolFieldCompression(0, true, false);
    set->AddrCtrlFieldCompression(0, true, false);
    set->MedClass(true, 0);
    set->MedAddress(&none, true, nullptr);

    for (std::uint32_t i = 0; i < m_activeCount; ++i) {
        CPppLcpCfgOpt* option = GetLcpOption(static_cast<int>(i));
        if (!option || option->IsMalformed()) continue;
        const std::uint32_t length = option->GetOptionLength();
        switch (option->GetOptionType()) {
            case CRT_MaxReceiveUnit:
                if (length == 4) set->Mru(0, true, option->GetOption_Mru());
                break;
            case CRT_AsyncCtrlCharMap:
                if (length == 6) set->Accm(true, option->GetOption_Accm());
                break;
            case CRT_AuthentPrtcl:
                if (length >= 4) {
                    std::uint8_t data[CPppCfgOptBase::MaxAuthentPrtclData];
                    // Goes in as the buffer size and comes back as the number of bytes copied,
                    // which is what the set is given.
                    std::uint32_t count = sizeof data;
                    set->AuthProtocol(true, option->GetOption_AuthentPrtcl(data, &count));
                    int n = static_cast<int>(count);
                    set->AuthProtocolData(&n, true, data);
                }
                break;
            case CRT_MagicNumber:
                if (length == 6) set->MagicNumber(true, option->GetOption_MagicNumber());
                break;
            case CRT_ProtocolFieldCmprshn:
                // Presence alone switches the compression on, as the option has no value to read.
                if (length == 2) set->ProtocolFieldCompression(0, true, true);
                break;
            case CRT_AddrAndCtrlFieldCmprshn:
                if (length == 2) set->AddrCtrlFieldCompression(0, true, true);
                break;
            case CRT_MultilnkEndpntDscrmntr:
                if (length >= 3 && length <= 23) {
                    std::uint8_t address[CPppCfgOptBase::MaxMedAddress];
                    std::uint32_t count = 0;
                    set->MedClass(true, option->GetOption_MultilnkEndpntDscrmntr(address, &count));
                    int n = static_cast<int>(count);
                    set->MedAddress(&n, true, address);
                }
                break;
            default: break;
        }
    }
}

// Writes this side's Configure-Request into the frame and returns its length with the header, or 0
// without a frame.
std::uint32_t CLcpConfigPkt::BuildConfigureRequest(CVekPppFrame* frame, std::uint32_t identifier) {
    if (!frame) return 0;
    auto* packet = static_cast<CVekPppCfgOptsPktBase*>(frame->GetPppPacket(PPP_PROTOCOL_LCP));
    // This side's requests are what the receive queue holds: the options asked of the peer.
    CPppOptionSet local;
    local.CopyOptions(&frame->GetParentQ()->GetPppDriverAttachedTo()->RxQ());

    // Comes before the first option, since the append writes take their frame and offset from this
    // binding.
    BindToPacket(*packet, 0);
    ClearOptionList();
    // Yields the object at index m_activeCount, which is the one an append counts in. If a write
    // fails, the next call returns the same object and no gap appears.
    auto next = [this] { return GetLcpOption(static_cast<int>(m_activeCount)); };
    // Values equal to the default are left out, since the peer assumes them anyway. The tests
    // against 0 below work the same way for options that are simply not wanted.
    if (local.Mru(0) != CPppOptionSet::kDefaultMru)
        if (CPppLcpCfgOpt* o = next()) o->SetOption_Mru(local.Mru(0), this, true);
    if (local.Accm() != CPppOptionSet::kDefaultAccm)
        if (CPppLcpCfgOpt* o = next()) o->SetOption_Accm(local.Accm(), this, true);
    if (local.AuthProtocol() != 0) {
        int length = 0;
        const std::uint8_t* data = local.AuthProtocolData(&length);
        if (CPppLcpCfgOpt* o = next())
            o->SetOption_AuthentPrtcl(local.AuthProtocol(), data, static_cast<std::uint32_t>(length), this, true);
    }
    if (local.MagicNumber() != 0)
        if (CPppLcpCfgOpt* o = next()) o->SetOption_MagicNumber(local.MagicNumber(), this, true);
    if (local.ProtocolFieldCompression(0))
        if (CPppLcpCfgOpt* o = next()) o->SetOption_ProtocolFieldCmprshn(this, true);
    if (local.AddrCtrlFieldCompression(0))
        if (CPppLcpCfgOpt* o = next()) o->SetOption_AddrAndCtrlFieldCmprshn(this, true);
    if (local.MedClass() != 0) {
        int length = 0;
        const std::uint8_t* address = local.MedAddress(&length);
        if (CPppLcpCfgOpt* o = next())
            o->SetOption_MultilnkEndpntDscrmntr(local.MedClass(), address, static_cast<std::uint32_t>(length), this,
                                                true);
    }
    packet->SetPdlPktCodeField(LPC_ConfigureRequest);
    packet->SetPdlPktIdentifier(identifier);
    // Must follow the last append. An MRU and a Magic Number, for example, make 4 + 6 + 4 = 14.
    packet->SetPdlPktLength(GetOptionsLength() + 4);
    SetState_WasParsed(false, nullptr);
    return GetOptionsLength() + 4;
}

// ---------------------------------------------------------------------------------------------
// CIpcpConfigPkt

CPppCfgOptBase* CIpcpConfigPkt::GetNewCfgOptBaseObjectFromChildClass() { return new (std::nothrow) CPppIpcpCfgOpt; }

// Marks IPCP options for the caller's answer. Unlike LCP there is no range to check: any address
// other than 0 is accepted as it is.
void CIpcpConfigPkt::FindAndMarkInvalidCfgOptions() {
    if (!m_pParentFrame) {
        CVekPppMsgMgr::ReportError(PPPMSG_IpcpMarkInvalidImpossible);
        return;
    }
    CVekPppDriverBase* driver = m_pParentFrame->GetParentQ()->GetPppDriverAttachedTo();
    const bool peerRequest = IsPeerRequestPacket();
    for (std::uint32_t i = 0; i < m_activeCount; ++i) {
        CPppIpcpCfgOpt* option = GetIpcpOption(static_cast<int>(i));
        if (!option || option->IsMalformed()) continue;
        const std::uint32_t type = option->GetOptionType();
        // Only the peer's proposals are held to the permitted types; this side's own options skip
        // the test.
        if (peerRequest && !driver->OptionNegotiationPermitted(type, PPP_PROTOCOL_IPCP)) {
            option->MarkInvalid(COIR_Forbidden);
            continue;
        }
        std::uint32_t assign = CPppOptionSet::kAddressNotSet;
        switch (type) {
            case IPCP_OPT_IpAddress: assign = driver->TxQ().IpAddress(); break;
            case IPCP_OPT_PrimaryDns: assign = driver->TxQ().PrimaryDns(); break;
            case IPCP_OPT_SecondaryDns: assign = driver->TxQ().SecondaryDns(); break;
            // The continue skips the length and address tests, which would otherwise replace this
            // mark.
            default: option->MarkOptionNotSupported(); continue;
        }
        // 2 header bytes and a 4-byte address. The length has to be right first, because a short
        // option could read as address 0 and be taken for a request.
        if (option->GetOptionLength() != 6) {
            option->MarkInvalid(COIR_InvalidLength);
        } else if (option->GetOption_Address() == 0) {
            // A zero address is how a peer asks to be given one. If the transmit queue's set has
            // an address, the mark leads to a Nak that carries it; if not, there is nothing to
            // suggest and the option is rejected.
            option->MarkInvalid(peerRequest && assign == CPppOptionSet::kAddressNotSet ? COIR_NoAddressToAssign
                                                                                         : COIR_ZeroedIpAddress);
        }
    }
}

// Unlike the LCP version, this does not reset the set first: an address missing from the packet
// keeps its earlier value.
void CIpcpConfigPkt::CopyOptionsToOptionSet(CPppOptionSet* set) {
    if (!set) return;
    for (std::uint32_t i = 0; i < m_activeCount; ++i) {
        CPppIpcpCfgOpt* option = GetIpcpOption(static_cast<int>(i));
        if (!option || option->IsMalformed() || option->GetOptionLength() != 6) continue;
        switch (option->GetOptionType()) {
            case IPCP_OPT_IpAddress: set->IpAddress(true, option->GetOption_Address()); break;
            case IPCP_OPT_PrimaryDns: set->PrimaryDns(true, option->GetOption_Address()); break;
            case IPCP_OPT_SecondaryDns: set->SecondaryDns(true, option->GetOption_Address()); break;
            default: break;
        }
    }
}

// Works like the LCP request, but reads the receive queue's addresses in place instead of copying
// the whole set.
std::uint32_t CIpcpConfigPkt::BuildConfigureRequest(CVekPppFrame* frame, std::uint32_t identifier) {
    if (!frame) return 0;
    auto* packet = static_cast<CVekPppCfgOptsPktBase*>(frame->GetPppPacket(PPP_PROTOCOL_IPCP));
    CVekPppFrameQ& local = frame->GetParentQ()->GetPppDriverAttachedTo()->RxQ();
    BindToPacket(*packet, 0);
    ClearOptionList();
    // The table order is the order in the packet. Entries equal to kAddressNotSet are passed over,
    // so with all three present the options take 18 bytes and the packet 22.
    const struct {
        std::uint32_t type;
        std::uint32_t value;
    } addresses[] = {{IPCP_OPT_IpAddress, local.IpAddress()},
                     {IPCP_OPT_PrimaryDns, local.PrimaryDns()},
                     {IPCP_OPT_SecondaryDns, local.SecondaryDns()}};
    for (const auto& a : addresses)
        if (a.value != CPppOptionSet::kAddressNotSet)
            if (CPppIpcpCfgOpt* o = GetIpcpOption(static_cast<int>(m_activeCount))) o->SetOption_Address(a.type, a.value, this, true);
    packet->SetPdlPktCodeField(LPC_ConfigureRequest);
    packet->SetPdlPktIdentifier(identifier);
    packet->SetPdlPktLength(GetOptionsLength() + 4);
    // The options were written rather than parsed, so the next reader must parse the packet before
    // relying on their marks.
    SetState_WasParsed(false, nullptr);
    return GetOptionsLength() + 4;
}
