/*
 * Answers the page's questions about locations, connections and devices by putting each one to the
 * service's core. Locations and connections go through the core's locality manager, where the
 * callers' zero-based indexes become selectors by adding 1; a first selector of 0 addresses the
 * service as a whole, a second selector of 0 the location itself. Settings inside a connection
 * come from a descriptor that is fetched, read and deleted within one call. Device questions share
 * WithDevice, which enumerates, hands one device to a small function and tears everything down.
 * The core obtained in the constructor serves both paths until the destructor releases it.
 */
#include "conninfo/ConServiceData.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "conninfo/ConResources.h"
#include "conninfo/Zur/Daemon/zurCore.h"
#include "conninfo/Zur/Source/Features/AutoDetection/ZURConduitDescriptor.h"
#include "conninfo/Zur/Source/Features/AutoDetection/ZURDevice.h"
#include "conninfo/Zur/Source/Features/AutoDetection/ZURDeviceList.h"

// The codes do not follow the order of the raw values: modem 0x80010000 gives 1, 0x40080001 gives
// 2 and ISDN 0x80020000 gives 8. A type outside the table keeps its raw value, so callers must be
// ready for numbers above 8.
std::uint32_t ConKindCode(std::uint32_t rawType) {
    switch (rawType) {
        case 0x80010000: return 1;
        case 0x40080001: return 2;
        case 0x40080002: return 3;
        case 0x40080004: return 4;
        case 0x40100002: return 5;
        case 0x40040000: return 6;
        case 0x40100001: return 7;
        case 0x80020000: return 8;
        default: return rawType;
    }
}

namespace {

// Zeroes all CON_TEXT_SIZE bytes, so out must be a whole page buffer and not a shorter one; null
// is let through.
void Clear(char* out) {
    if (out) std::memset(out, 0, CON_TEXT_SIZE);
}

// Copies a text into a page buffer, cut to what the buffer holds.
void CopyText(char* out, const char* text, std::size_t limit) {
    if (!out) return;
    // The limit is how many bytes of the source may be read, so a text without a terminator is not
    // overrun. At most 255 characters are taken, which leaves the last byte for the terminator: a
    // limit of 300 still copies 255.
    const std::size_t n = strnlen(text, limit < CON_TEXT_SIZE - 1 ? limit : CON_TEXT_SIZE - 1);
    std::memcpy(out, text, n);
    out[n] = '\0';
}

}  // namespace

CConServiceData::CConServiceData() : m_strLocale(ConString(IDS_LOCALE)) {
    // The locale is a member rather than a temporary, so the pointer passed here stays valid as
    // long as this object lives.
    m_pCore = ZURCore::Instantiate(nullptr, 0, 0, m_strLocale.c_str(), nullptr, 0);
}

CConServiceData::~CConServiceData() {
    if (m_pCore) m_pCore->Release();
    m_pCore = nullptr;
}

// The value is zeroed before anything can fail, so callers that ignore the result work with 0. The
// result is what tells a failed read from a property that really is 0.
bool CConServiceData::ReadInt(std::uint32_t s1, std::uint32_t s2, std::uint32_t id, std::uint32_t* value) {
    *value = 0;
    if (!m_pCore) return false;
    ZURLocalityManager* manager = m_pCore->GetLocalityManager();
    if (!manager) return false;
    // The request fills a local, so whatever a failed one may have written does not reach the
    // caller.
    std::uint32_t v = 0;
    if (ZURFailed(manager->GetIntProperty(s1, s2, id, &v))) return false;
    *value = v;
    return true;
}

// Callers that want an empty text on failure must clear out first, as GetLocationName and
// GetConnectionText do.
bool CConServiceData::ReadString(std::uint32_t s1, std::uint32_t s2, std::uint32_t id, char* out) {
    if (!m_pCore || !out) return false;
    ZURLocalityManager* manager = m_pCore->GetLocalityManager();
    if (!manager) return false;
    // A failed read leaves the caller's text as it was.
    char answer[CON_TEXT_SIZE] = {};
    if (ZURFailed(manager->GetStringProperty(s1, s2, id, answer))) return false;
    CopyText(out, answer, CON_TEXT_SIZE - 1);
    return true;
}

unsigned CConServiceData::ReadCount(std::uint32_t s1, std::uint32_t id, const char* function, const char* what) {
    std::uint32_t n = 0;
    // The result can be ignored because ReadInt leaves 0 on failure. A count of 5000 is logged
    // under the calling function's name and returned as 1024.
    ReadInt(s1, 0, id, &n);
    if (n <= CON_MAX_COUNT) return n;
    ZURLOG(DiagWarning, function, "The service gives %u %s: only the first %u are read", n, what, CON_MAX_COUNT);
    return CON_MAX_COUNT;
}

unsigned CConServiceData::GetLocationCount() {
    return ReadCount(0, ZURProperty_LocationCount, "CConServiceData::GetLocationCount", "locations");
}

void CConServiceData::GetLocationName(unsigned location, char* out) {
    Clear(out);
    ReadString(location + 1, 0, ZURProperty_LocationName, out);
}

unsigned CConServiceData::GetLocationValue(unsigned location) {
    std::uint32_t n = 0;
    ReadInt(location + 1, 0, ZURProperty_LocationTries, &n);
    return n;
}

unsigned CConServiceData::GetConnectionCount(unsigned location) {
    return ReadCount(location + 1, ZURProperty_ConnectionCount, "CConServiceData::GetConnectionCount", "connections");
}

// The result is true in every case, so only the text shows whether there is a note. Without one,
// out is left untouched and the caller has to pass an initialised buffer.
bool CConServiceData::GetLocationNote(unsigned location, char* out) {
    std::uint32_t has = 0;
    if (ReadInt(location + 1, 0, ZURProperty_HasLastConnections, &has) && has != 0) {
        // Reading into a zeroed local means that a note which is announced but cannot be read
        // comes out as empty text.
        char note[CON_TEXT_SIZE] = {};
        ReadString(location + 1, 0, ZURProperty_LastConnections, note);
        if (out) std::memcpy(out, note, CON_TEXT_SIZE);
    }
    return true;
}

// Picks the location with the greatest last-use value and returns its name. The comparison is
// strict, so the first of equals wins: values 5, 9, 9 give selector 2. True means that a choice
// was made, not that its name could be read.
bool CConServiceData::FindCurrentLocation(unsigned count, char* out) {
    if (!m_pCore || count == 0) return false;
    if (!m_pCore->GetLocalityManager()) return false;
    if (count > CON_MAX_COUNT) count = CON_MAX_COUNT;
    std::uint32_t best = 0;
    ReadInt(1, 0, ZURProperty_LocationLastUse, &best);
    std::uint32_t bestSelector = 1;
    std::uint32_t value = best;
    for (std::uint32_t selector = 2; selector <= count; ++selector) {
        // A failed read leaves the previous location's value in place.
        std::uint32_t v = 0;
        // The value kept after a failed read is never above best, since best has already taken it
        // in, so a location that cannot be read is not chosen.
        if (ReadInt(selector, 0, ZURProperty_LocationLastUse, &v)) value = v;
        if (value > best) {
            best = value;
            bestSelector = selector;
        }
    }
    ReadString(bestSelector, 0, ZURProperty_LocationName, out);
    return true;
}

void CConServiceData::GetCurrentLocationText(char* out) {
    Clear(out);
    const unsigned count = GetLocationCount();
    char current[CON_TEXT_SIZE] = {};
    if (!FindCurrentLocation(count, current)) return;
    for (unsigned i = 0; i < count; ++i) {
        char name[CON_TEXT_SIZE] = {};
        GetLocationName(i, name);
        // FindCurrentLocation yields a name, not an index, so the location is found again by
        // comparing names. Among locations with the same name the last one decides, because
        // GetConnectionText clears out at each match. Item 2 is the connection's device.
        if (std::strcmp(name, current) == 0) GetConnectionText(i, 1, 2, out);
    }
}

// Asks twice: with a null buffer for the size, then for the bytes themselves. The caller owns the
// descriptor and must delete it.
ZURConduitDescriptor* CConServiceData::FetchDescriptor(unsigned location, unsigned connection) {
    if (!m_pCore) return nullptr;
    ZURLocalityManager* manager = m_pCore->GetLocalityManager();
    if (!manager) return nullptr;
    std::uint32_t size = 0;
    if (ZURFailed(manager->GetBlobProperty(location + 1, connection + 1, ZURProperty_ConnectionDescriptor, nullptr, &size)))
        return nullptr;
    if (size <= 2) return nullptr;
    std::vector<std::uint8_t> bytes;
    // The size comes from the service, so a failed allocation is treated like a descriptor that
    // cannot be had.
    try {
        bytes.resize(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    std::uint32_t length = size;
    if (ZURFailed(manager->GetBlobProperty(location + 1, connection + 1, ZURProperty_ConnectionDescriptor, bytes.data(), &length)))
        return nullptr;
    // The blob can change between the two requests. A length beyond the allocated size would make
    // the descriptor read past the vector.
    if (length > size) return nullptr;
    return new (std::nothrow) ZURConduitDescriptor(bytes.data(), length);
}

unsigned CConServiceData::GetConnectionValue(unsigned location, unsigned connection, unsigned item) {
    // The descriptor is needed for every item, even for 3 and 4, which are read from the locality
    // manager: without one the answer is 0.
    ZURConduitDescriptor* descriptor = FetchDescriptor(location, connection);
    if (!descriptor) return 0;
    std::uint32_t value = 0;
    switch (item) {
        case 3: ReadInt(location + 1, connection + 1, ZURProperty_ConnectionTries, &value); break;
        case 4:
            if (ReadInt(location + 1, connection + 1, ZURProperty_ConnectionType, &value)) value = ConKindCode(value);
            break;
        case 10: descriptor->GetProperty(SerialSpeed, &value); break;
        case 11: descriptor->GetProperty(ModemTouchTone, &value); break;
        case 12: descriptor->GetProperty(ModemOutsideLinePrefix, &value); break;
        case 13: {
            std::uint32_t prefix = 0;
            descriptor->GetProperty(ModemCallWaitingPrefix, &prefix);
            // Items 13 and 14 are inverted: a stored 0 gives 1 and any other value gives 0.
            value = prefix == 0 ? 1 : 0;
            break;
        }
        case 14: {
            std::uint32_t check = 0;
            descriptor->GetProperty(ReconnectHandlerCheckVPNTunnel, &check);
            value = check == 0 ? 1 : 0;
            break;
        }
        default: break;
    }
    delete descriptor;
    return value;
}

void CConServiceData::GetConnectionText(unsigned location, unsigned connection, unsigned item, char* out) {
    Clear(out);
    if (!out) return;
    ZURConduitDescriptor* descriptor = FetchDescriptor(location, connection);
    if (!descriptor) return;
    switch (item) {
        case 1: ReadString(location + 1, connection + 1, ZURProperty_ConnectionName, out); break;
        case 2: ReadString(location + 1, connection + 1, ZURProperty_ConnectionDevice, out); break;
        case 5:
            descriptor->GetProperty(ModemAreaCodePrefix, out, CON_TEXT_SIZE);
            if (out[0] != '\0') {
                const std::size_t n = std::strlen(out);
                // The dash needs room for itself and a new terminator: "040" becomes "040-", while
                // a text of 255 characters stays as it is. An empty prefix gets no dash.
                if (n + 1 < CON_TEXT_SIZE) {
                    out[n] = '-';
                    out[n + 1] = '\0';
                }
            }
            break;
        case 6:
            // The complete number first; the plain number, when there is one, replaces it.
            descriptor->GetProperty(ModemCompletePhoneNumber, out, CON_TEXT_SIZE);
            descriptor->GetProperty(ModemPhoneNumber, out, CON_TEXT_SIZE);
            break;
        // GetConnectionValue reads the same property under the same item number, but as a number.
        case 12: descriptor->GetProperty(ModemOutsideLinePrefix, out, CON_TEXT_SIZE); break;
        case 19: descriptor->GetProperty(IPRemotePort, out, CON_TEXT_SIZE); break;
        case 25: descriptor->GetProperty(ModemSetupString1, out, CON_TEXT_SIZE); break;
        default: break;
    }
    delete descriptor;
}

// The return type is deduced, so this definition must stand before the readers that use it. The
// answer function must return a value, which is why those with nothing to report return 0.
template <typename Answer>
auto CConServiceData::WithDevice(unsigned device, Answer answer) {
    auto* agent = new (std::nothrow) ZURDeviceDetectionAgent(m_pCore);
    auto* list = new (std::nothrow) ZURDeviceList;
    ZURDevice* found = nullptr;
    std::uint32_t count = 0;
    if (agent && list) {
        agent->EnumerateDevices(list, 0);
        count = list->GetCount();
        void* item = nullptr;
        if (!ZURFailed(list->GetItemAt(device, &item))) found = static_cast<ZURDevice*>(item);
    }
    // Runs even when an allocation failed, so agent and device may both be null. The device comes
    // from the list deleted next, so the answer function must take out what it needs and keep no
    // pointer.
    auto result = answer(agent, found, count);
    delete list;
    delete agent;  // sends the agent's deletion
    return result;
}

unsigned CConServiceData::GetDeviceCount() {
    if (!m_pCore) return 0;
    // Device 0 is only a placeholder index; the count is valid whatever that lookup finds.
    return WithDevice(0, [](ZURDeviceDetectionAgent*, ZURDevice*, std::uint32_t count) { return static_cast<unsigned>(count); });
}

void CConServiceData::GetDeviceName(unsigned device, char* out) {
    Clear(out);
    if (!m_pCore || !out) return;
    WithDevice(device, [out](ZURDeviceDetectionAgent*, ZURDevice* d, std::uint32_t) {
        // Device names may be longer than the page's buffer: they are cut to it.
        if (d) CopyText(out, d->mName, ZURDeviceNameSize);
        return 0;
    });
}

unsigned CConServiceData::GetDeviceKind(unsigned device) {
    if (!m_pCore) return 0;
    return WithDevice(device, [](ZURDeviceDetectionAgent*, ZURDevice* d, std::uint32_t) {
        return d ? static_cast<unsigned>(ConKindCode(d->mDeviceType)) : 0u;
    });
}

// The speed passed in is the default, returned when there is no core, device or descriptor, or
// when the type is neither modem nor ISDN.
unsigned CConServiceData::GetDeviceSpeed(unsigned device, unsigned speed) {
    if (!m_pCore) return speed;
    return WithDevice(device, [speed](ZURDeviceDetectionAgent*, ZURDevice* d, std::uint32_t) {
        std::uint32_t value = speed;
        if (d && d->mDescriptor) {
            if (d->mDeviceType == ZURConnectionType_Modem)
                d->mDescriptor->GetProperty(SerialSpeed, &value);
            else if (d->mDeviceType == ZURConnectionType_Isdn)
                d->mDescriptor->GetProperty(ModemReportedSpeed, &value);
        }
        return static_cast<unsigned>(value);
    });
}

// Only a modem with a descriptor changes out. It is not cleared here, so the caller must
// initialise it.
void CConServiceData::GetDeviceSetupString(unsigned device, char* out) {
    if (!m_pCore || !out) return;
    WithDevice(device, [out](ZURDeviceDetectionAgent*, ZURDevice* d, std::uint32_t) {
        if (d && d->mDeviceType == ZURConnectionType_Modem && d->mDescriptor) {
            d->mDescriptor->GetProperty(ModemSetupString1, out, CON_TEXT_SIZE);
            const std::size_t n = strnlen(out, CON_TEXT_SIZE - 1);
            // Drops the last character of the setup string, so "ABCD" is handed out as "ABC". An
            // empty string has none to drop and is skipped.
            if (n > 0) out[n - 1] = '\0';
        }
        return 0;
    });
}

ZURResult CConServiceData::CheckDeviceAvailable(unsigned device) {
    if (!m_pCore) return 0;
    return WithDevice(device, [](ZURDeviceDetectionAgent* agent, ZURDevice* d, std::uint32_t) -> ZURResult {
        if (!d || !agent) return 0;
        // Only devices in state 1, 3 or 4 are put to the agent. The others give 0, the same answer
        // as a missing device or service.
        if (d->mDeviceState != 1 && d->mDeviceState != 3 && d->mDeviceState != 4) return 0;
        return agent->IsDeviceAvailable(d, 2);
    });
}
