/*
 * Keeps the values one direction of a PPP link negotiates and the settings of a layer-2 service,
 * through accessors that store on request and then answer with the current state. Several setters
 * clamp, cut or replace out-of-range input silently, so the caller learns the effective value from
 * the result. Construction, assignment and reset all run through CopyOptions and CopySettings,
 * which go field by field. The ACCM is copied through its virtual accessor, so a derived queue
 * takes part in a copy or reset made after its construction.
 */
#include "OxaBoxPpp/vekPppOptionSet.h"

#include <algorithm>
#include <cstring>

#include "OxaBoxPpp/vekPppEnums.h"

namespace {

// Gives the number of bytes to copy from text, from 0 to maximum; null gives 0, and a negative
// length means zero-terminated. "abc" with length 10 gives 3, while 600 characters with maximum
// 499 give 499.
int CutLength(const char* text, int length, int maximum) {
    if (!text) return 0;
    std::size_t n = length < 0 ? std::strlen(text) : static_cast<std::size_t>(length);
    if (length >= 0) n = strnlen(text, n);  // never past a zero inside the given length
    return static_cast<int>(std::min<std::size_t>(n, static_cast<std::size_t>(maximum)));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// CPppOptionSet

CPppOptionSet::CPppOptionSet() { CopyOptions(nullptr); }

// During base construction the virtual Accm call reaches this class's version, not an override. A
// derived class that builds something from the ACCM must do so in its own constructor.
CPppOptionSet::CPppOptionSet(const CPppOptionSet& other) { CopyOptions(&other); }

CPppOptionSet& CPppOptionSet::operator=(const CPppOptionSet& other) {
    if (this != &other) CopyOptions(&other);
    return *this;
}

std::uint32_t CPppOptionSet::Accm(bool set, std::uint32_t value) {
    if (set) m_accm = value;
    return m_accm;
}

// The protocol affects only the answer, never what is stored. Setting 50 for LCP stores 100, yet
// returns 1500.
std::uint32_t CPppOptionSet::Mru(std::uint32_t protocol, bool set, std::uint32_t value) {
    if (set) m_mru = static_cast<std::uint16_t>(std::clamp(value, kMinMru, kMaxMru));
    // Only the low 16 bits select the protocol, so 0x10000 counts as protocol 0.
    const std::uint32_t p = protocol & 0xFFFFu;
    if (p == 0 || IsCarriedProtocol(p)) return m_mru;
    return kDefaultMru;
}

std::uint32_t CPppOptionSet::AuthProtocol(bool set, std::uint32_t value) {
    // The comparison uses all 32 bits before the value is narrowed, so 0x1C023 stores 0 and is not
    // taken for PAP. The authentication data is left as it was.
    if (set)
        m_authProtocol = (value == PPP_PROTOCOL_PAP || value == PPP_PROTOCOL_CHAP)
                             ? static_cast<std::uint16_t>(value)
                             : 0;
    return m_authProtocol;
}

const std::uint8_t* CPppOptionSet::AuthProtocolData(int* length, bool set, const std::uint8_t* data) {
    if (set) {
        // On a set, length is both input and output: 300 stores 255 bytes and reports 255 back. A
        // negative length, or a null length or data, stores no bytes.
        const int n = (data && length) ? std::clamp(*length, 0, kMaxAuthData) : 0;
        // Bytes past n keep their earlier contents, so a reader must go by the reported length.
        if (n > 0) std::memcpy(m_authData, data, static_cast<std::size_t>(n));
        m_authDataLength = static_cast<std::uint32_t>(n);
    }
    if (length) *length = static_cast<int>(m_authDataLength);
    return m_authData;
}

std::uint32_t CPppOptionSet::MagicNumber(bool set, std::uint32_t value) {
    if (set) m_magicNumber = value;
    return m_magicNumber;
}

// The flag is stored whatever the protocol, but the answer also depends on it: a set to true for
// LCP is kept and still returns false.
bool CPppOptionSet::ProtocolFieldCompression(std::uint32_t protocol, bool set, bool value) {
    if (set) m_pfc = value ? 1 : 0;
    const std::uint32_t p = protocol & 0xFFFFu;
    return m_pfc != 0 && (p == 0 || IsIpProtocol(p));
}

bool CPppOptionSet::AddrCtrlFieldCompression(std::uint32_t protocol, bool set, bool value) {
    if (set) m_acfc = value ? 1 : 0;
    const std::uint32_t p = protocol & 0xFFFFu;
    return m_acfc != 0 && (p == 0 || IsCarriedProtocol(p));
}

std::uint32_t CPppOptionSet::MedClass(bool set, std::uint32_t value) {
    // Testing before narrowing to a byte makes 258 store 0; narrowed first, it would pass as class
    // 2.
    if (set) m_medClass = static_cast<std::uint8_t>(value < 6 ? value : 0);
    return m_medClass;
}

// Follows the same length contract as AuthProtocolData, with a limit of 20 bytes.
const std::uint8_t* CPppOptionSet::MedAddress(int* length, bool set, const std::uint8_t* data) {
    if (set) {
        const int n = (data && length) ? std::clamp(*length, 0, kMaxMedAddress) : 0;
        if (n > 0) std::memcpy(m_medAddress, data, static_cast<std::size_t>(n));
        m_medAddressLength = static_cast<std::uint32_t>(n);
    }
    if (length) *length = static_cast<int>(m_medAddressLength);
    return m_medAddress;
}

bool CPppOptionSet::UseFcs32(bool set, bool value) {
    if (set) m_fcs32 = value ? 1 : 0;
    return m_fcs32 != 0;
}
bool CPppOptionSet::UseFcs(bool set, bool value) {
    if (set) m_useFcs = value ? 1 : 0;
    return m_useFcs != 0;
}
bool CPppOptionSet::UseFlagSequences(bool set, bool value) {
    if (set) m_useFlagSequences = value ? 1 : 0;
    return m_useFlagSequences != 0;
}
bool CPppOptionSet::UseByteStuffing(bool set, bool value) {
    if (set) m_useByteStuffing = value ? 1 : 0;
    return m_useByteStuffing != 0;
}

std::uint32_t CPppOptionSet::IpAddress(bool set, std::uint32_t value) {
    if (set) m_ipAddress = value;
    return m_ipAddress;
}
std::uint32_t CPppOptionSet::PrimaryDns(bool set, std::uint32_t value) {
    if (set) m_primaryDns = value;
    return m_primaryDns;
}
std::uint32_t CPppOptionSet::SecondaryDns(bool set, std::uint32_t value) {
    if (set) m_secondaryDns = value;
    return m_secondaryDns;
}

// Fills the whole slot: the text, then zeros to the end. With at most 499 characters in 501 bytes
// the slot stays terminated, and no tail of a longer earlier text survives. The slot is a direct
// array index, so callers pass only 0 or 1.
void CPppOptionSet::StoreIdentification(int slot, const char* text, int length) {
    const int n = CutLength(text, length, kMaxIdentMessage);
    if (n > 0) std::memcpy(m_identMessages[slot], text, static_cast<std::size_t>(n));
    std::memset(m_identMessages[slot] + n, 0, kIdentMessageSize - static_cast<std::size_t>(n));
}

// A slot counts as used when its first byte is not zero; there is no separate counter to keep in
// step.
int CPppOptionSet::IdentificationMessageCount() const {
    return (m_identMessages[0][0] ? 1 : 0) + (m_identMessages[1][0] ? 1 : 0);
}

// With "A" and "B" stored, appending "C" leaves "B" and "C" and returns the second slot.
const char* CPppOptionSet::IdentificationMessage(int index, bool set, const char* text, int length) {
    if (set) {
        if (index == 0 || index == 1) {
            StoreIdentification(index, text, length);
            if (index == 0) StoreIdentification(1, nullptr, 0);
        } else if (index == -1) {
            // An empty append must leave before the slots are shifted, or it would drop the older
            // message for nothing.
            if (CutLength(text, length, kMaxIdentMessage) == 0) return nullptr;
            if (!m_identMessages[0][0]) {
                index = 0;
            } else if (!m_identMessages[1][0]) {
                index = 1;
            } else {
                std::memcpy(m_identMessages[0], m_identMessages[1], kIdentMessageSize);
                index = 1;
            }
            StoreIdentification(index, text, length);
        }
    }
    // After an append, index names the slot just written. A read with -1, or another index outside
    // 0 and 1, ends here with null.
    if (index != 0 && index != 1) return nullptr;
    return m_identMessages[index][0] ? m_identMessages[index] : nullptr;
}

// Both branches name each field, so a new field needs a line in each or it survives a reset or is
// lost in a copy.
void CPppOptionSet::CopyOptions(const CPppOptionSet* other) {
    if (!other) {
        m_mru = kDefaultMru;
        // A reset reaches an override of Accm too. The override runs while the fields below still
        // hold their earlier values, so it must not depend on them.
        Accm(true, kDefaultAccm);
        m_authProtocol = 0;
        std::memset(m_authData, 0, sizeof m_authData);
        m_authDataLength = 0;
        m_magicNumber = 0;
        m_pfc = 0;
        m_acfc = 0;
        m_medClass = 0;
        std::memset(m_medAddress, 0, sizeof m_medAddress);
        m_medAddressLength = 0;
        m_fcs32 = 0;
        m_useFcs = 1;
        m_useFlagSequences = 1;
        m_useByteStuffing = 1;
        std::memset(m_identMessages, 0, sizeof m_identMessages);
        CopyIpOptions(nullptr);
        return;
    }
    if (other == this) return;
    m_mru = other->m_mru;
    // Through the virtual accessor, so that a queue rebuilds its escape map.
    Accm(true, other->m_accm);
    m_magicNumber = other->m_magicNumber;
    m_pfc = other->m_pfc;
    m_acfc = other->m_acfc;
    m_fcs32 = other->m_fcs32;
    m_useFcs = other->m_useFcs;
    m_useFlagSequences = other->m_useFlagSequences;
    m_useByteStuffing = other->m_useByteStuffing;
    std::memcpy(m_identMessages, other->m_identMessages, sizeof m_identMessages);
    m_authProtocol = other->m_authProtocol;
    std::memcpy(m_authData, other->m_authData, sizeof m_authData);
    m_authDataLength = other->m_authDataLength;
    m_medClass = other->m_medClass;
    std::memcpy(m_medAddress, other->m_medAddress, sizeof m_medAddress);
    m_medAddressLength = other->m_medAddressLength;
    CopyIpOptions(other);
}

// Kept apart so that the three addresses can be copied or cleared without touching the link-level
// options.
void CPppOptionSet::CopyIpOptions(const CPppOptionSet* other) {
    m_ipAddress = other ? other->m_ipAddress : kAddressNotSet;
    m_primaryDns = other ? other->m_primaryDns : kAddressNotSet;
    m_secondaryDns = other ? other->m_secondaryDns : kAddressNotSet;
}

// ---------------------------------------------------------------------------------------------
// CPppConfigSettings

CPppConfigSettings::CPppConfigSettings() { ResetSettings(); }

// The option sets are copied in the initialiser list because CopySettings leaves them out.
CPppConfigSettings::CPppConfigSettings(const CPppConfigSettings& other)
    : m_localOptions(other.m_localOptions), m_peerOptions(other.m_peerOptions) {
    CopySettings(&other);
}

CPppConfigSettings& CPppConfigSettings::operator=(const CPppConfigSettings& other) {
    if (this != &other) {
        CopySettings(&other);
        m_localOptions.CopyOptions(&other.m_localOptions);
        m_peerOptions.CopyOptions(&other.m_peerOptions);
    }
    return *this;
}

bool CPppConfigSettings::RestartOption(bool set, bool value) {
    if (set) m_restartOption = value ? 1 : 0;
    return m_restartOption != 0;
}
std::uint32_t CPppConfigSettings::ForceAuthentType(bool set, std::uint32_t value) {
    if (set) m_forceAuthentType = value;
    return m_forceAuthentType;
}
std::uint32_t CPppConfigSettings::MaxConfigure(bool set, std::uint32_t value) {
    if (set) m_maxConfigure = value;
    return m_maxConfigure;
}
std::uint32_t CPppConfigSettings::MaxFailure(bool set, std::uint32_t value) {
    if (set) m_maxFailure = value;
    return m_maxFailure;
}
std::uint32_t CPppConfigSettings::MaxTerminate(bool set, std::uint32_t value) {
    if (set) m_maxTerminate = value;
    return m_maxTerminate;
}
// The field has 16 bits and holds values up to 65535 exactly; the 100 to 1948 range of
// CPppOptionSet::Mru is not applied.
std::uint32_t CPppConfigSettings::MaxMru(bool set, std::uint32_t value) {
    if (set) m_maxMru = static_cast<std::uint16_t>(value);
    return m_maxMru;
}
std::uint32_t CPppConfigSettings::RestartTimerSeconds(bool set, std::uint32_t value) {
    if (set) m_restartTimerSeconds = value;
    return m_restartTimerSeconds;
}
bool CPppConfigSettings::FinishOnTimeout(bool set, bool value) {
    if (set) m_finishOnTimeout = value ? 1 : 0;
    return m_finishOnTimeout != 0;
}
bool CPppConfigSettings::WaitForTermAck(bool set, bool value) {
    if (set) m_waitForTermAck = value ? 1 : 0;
    return m_waitForTermAck != 0;
}

const char* CPppConfigSettings::AuthentErrorText(bool set, const char* text, int length) {
    if (set) {
        const int n = CutLength(text, length, kAuthErrorTextSize - 1);
        // The accessor hands out this buffer's address, so the text may come from the buffer
        // itself; memmove allows that overlap.
        if (n > 0) std::memmove(m_authentErrorText, text, static_cast<std::size_t>(n));
        // n is at most 499, which keeps the terminator inside the 500 bytes. Null text gives n = 0
        // and so the empty string.
        m_authentErrorText[n] = '\0';
    }
    return m_authentErrorText;
}

// Neither branch touches the local and peer option sets, so a reset of the settings keeps what
// they hold. The defaults repeat the member initialisers in the class and must change together
// with them.
void CPppConfigSettings::CopySettings(const CPppConfigSettings* other) {
    if (other == this) return;
    if (!other) {
        m_restartOption = 1;
        m_forceAuthentType = 0;
        m_maxConfigure = 10;
        m_maxFailure = 5;
        m_maxTerminate = 2;
        m_maxMru = CPppOptionSet::kMaxMru;
        m_restartTimerSeconds = 3;
        m_authentErrorText[0] = '\0';
        m_finishOnTimeout = 1;
        m_waitForTermAck = 0;
        return;
    }
    m_restartOption = other->m_restartOption;
    m_forceAuthentType = other->m_forceAuthentType;
    m_maxConfigure = other->m_maxConfigure;
    m_maxFailure = other->m_maxFailure;
    m_maxTerminate = other->m_maxTerminate;
    m_maxMru = other->m_maxMru;
    m_restartTimerSeconds = other->m_restartTimerSeconds;
    std::memcpy(m_authentErrorText, other->m_authentErrorText, sizeof m_authentErrorText);
    m_finishOnTimeout = other->m_finishOnTimeout;
    m_waitForTermAck = other->m_waitForTermAck;
}
