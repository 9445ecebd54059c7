/*
 * Dials a connection through RAS and keeps it as a box: once the link is up, other code reads its
 * handle, addresses, name servers and speed as properties, while Read and Write carry no data.
 * Open clears a left-over connection, sets the IP MTU, writes the phonebook entry and starts the
 * dial, then waits. RAS reports progress to DunCallback, which finds the box by its connection
 * handle and lets OnDialEvent store the outcome in mDialResult. Open reads that result and the
 * link's addresses; Close hangs up and puts the MTU back. One lock, shared by the boxes of the
 * process, orders the notifier against Open, Close and destruction.
 */
#include "oxaBoxDUN.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "oxaConduit.h"
#include "oxaCore.h"
#include "oxaKeyedList.h"
#include "oxaLog.h"
#include "oxaNames.h"
#include "oxaPlatform.h"
#include "oxaRegistry.h"
#include "oxaThreadCommon.h"
#include "platform/ras/ras.h"
#include "platform/tapi/tapi.h"

OXA_BOX_FACTORY(OXABoxType_DUN, OXABoxDUN);

namespace {

// Used both for the wait in Open and for the hang-up loop, so a close request made during a dial
// is noticed at most about half a second late.
constexpr std::uint32_t kPollMs = 500;
constexpr std::uint32_t kLockPollMs = 5;
// A hang-up waits for the connection to be gone; the dial-up ends its client within about 20 s
// (pppd is killed when it does not end its link in time), so a wait this long means it is stuck.
constexpr std::uint32_t kHangUpLimitMs = 60000;
// Major version in the high word, minor in the low: TAPI 2.2. It is passed as both the lowest and
// the highest version, so a line device that cannot speak exactly this one is passed over.
constexpr std::uint32_t kTapiVersion = 0x00020002u;
constexpr std::uint32_t kConnRecordSize = 412;
constexpr std::uint32_t kEntryOptions = pf::ras::kOptionRemoteDefaultGateway | pf::ras::kOptionNetworkLogon;
constexpr char kNdisWanKey[] = "System\\CurrentControlSet\\Services\\NdisWan\\Parameters";
constexpr char kClassNetKey[] = "System\\CurrentControlSet\\Services\\Class\\Net";
constexpr char kIPMTUValue[] = "IPMTU";
// Stands in for a missing registry value. Open saves what ReadIPMTU gives, so in that case Close
// writes 1500.
constexpr std::uint32_t kDefaultIPMTU = 1500;

// The boxes of the process by their connection handle, and the lock that guards the list and
// keeps the notifier out while an open puts its box in. Made when the library loads, gone when
// it unloads (the notifier goes with it).
struct DunGlobals {
    OXAKeyedList instances;
    OXASemaphore lock;
};
DunGlobals g_dun;
DunGlobals& Dun() { return g_dun; }

// Holds the lock for a scope, so the early return in DunCallback releases it too. A copy would
// unlock a second time, hence no copying.
class InstancesLock {
public:
    InstancesLock() { Dun().lock.Lock(); }
    ~InstancesLock() { Dun().lock.Unlock(); }
    InstancesLock(const InstancesLock&) = delete;
    InstancesLock& operator=(const InstancesLock&) = delete;
};

// Copies a text into a field, cut to the field's width.
template <std::size_t N>
void CopyField(char (&to)[N], const char* from) {
    // At most N - 1 characters are taken, so the field always ends in a zero; a null source gives
    // an empty text. Filling the whole rest with zeros also removes what a longer earlier text
    // left behind.
    const std::size_t n = from ? strnlen(from, N - 1) : 0;
    if (n) std::memcpy(to, from, n);
    std::memset(to + n, 0, N - n);
}

std::uint32_t AddressOf(const char* text) {
    // inet_addr's answer: the address in network order, 0xFFFFFFFF for a text that is none.
    return static_cast<std::uint32_t>(inet_addr(text));
}

// lineInitializeEx is given this callback because it runs with the hidden-window option; the speed
// query asks for all it needs directly, so the messages can be dropped.
void IgnoreLineMessage(std::uintptr_t, std::uint32_t, std::uintptr_t, std::uintptr_t, std::uintptr_t,
                       std::uintptr_t) {}

// A telephony record that grows until the answer fits: `call` fills it, the record's first
// two words are its total and needed size.
template <class Call>
bool GrowingRecord(std::vector<std::uint8_t>& buffer, std::size_t first, Call call) {
    // `first` must cover at least the two leading words, as both are accessed. A caller starting
    // with 1292 bytes whose record needs 2000 gets a second call with a zeroed buffer of 2000
    // bytes and that number in the first word.
    buffer.assign(first, 0);
    // The needed size can grow between two calls, so one retry may not be enough; the limit of
    // eight keeps a record that keeps growing from holding the caller forever.
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto* words = reinterpret_cast<std::uint32_t*>(buffer.data());
        words[0] = static_cast<std::uint32_t>(buffer.size());
        if (call(buffer.data()) != 0) return false;
        const std::uint32_t needed = words[1];
        if (needed <= buffer.size()) return true;
        // Bounds the allocation, since the size comes from the answer and not from this code.
        if (needed > 65536) return false;
        buffer.assign(needed, 0);
    }
    return false;
}

}  // namespace

// Several ids lead to the same field: the DUN and PPP user name, for instance, are both mUserName,
// and the DUN and modem phone number both mPhoneNumber. Setting one id therefore changes what the
// other reads. The end marker must stay the last row.
const OXAPropertyRow OXABoxDUN::kPropertyTable[] = {
    OxaStringProperty<&OXABoxDUN::mPhoneNumber>(OXAProperty_DUNPhoneNumber, OXAAccess_ReadOnly | OXAAccess_WriteClosed),
    OxaStringProperty<&OXABoxDUN::mUserName>(OXAProperty_DUNUserName, OXAAccess_ReadOnly | OXAAccess_WriteClosed),
    OxaStringProperty<&OXABoxDUN::mPassword>(OXAProperty_DUNPassword, OXAAccess_ReadOnly | OXAAccess_WriteClosed),
    OxaStringProperty<&OXABoxDUN::mDeviceType>(OXAProperty_DUNDeviceType, OXAAccess_ReadOnly | OXAAccess_WriteClosed),
    OxaStringProperty<&OXABoxDUN::mDeviceName>(OXAProperty_DUNDeviceName, OXAAccess_ReadOnly | OXAAccess_WriteClosed),
    OxaStringProperty<&OXABoxDUN::mEntryName>(OXAProperty_DUNEntryName, OXAAccess_ReadOnly | OXAAccess_WriteClosed),
    OxaIntegerProperty<&OXABoxDUN::mConnectionHandle>(OXAProperty_DUNConnectionHandle, OXAAccess_ReadOpen),
    OxaIntegerProperty<&OXABoxDUN::mMyIPAddress>(OXAProperty_DUNMyIPAddress, OXAAccess_ReadOpen),
    OxaIntegerProperty<&OXABoxDUN::mPeerIPAddress>(OXAProperty_DUNPeerIPAddress, OXAAccess_ReadOpen),
    OxaIntegerProperty<&OXABoxDUN::mMTU>(OXAProperty_DUNMTU, OXAAccess_ReadOnly | OXAAccess_WriteClosed),
    OxaIntegerProperty<&OXABoxDUN::mReportedSpeed>(OXAProperty_DUNReportedSpeed, OXAAccess_ReadOnly),
    OxaIntegerProperty<&OXABoxDUN::mPeerDNS1>(OXAProperty_DUNPeerDNS1, OXAAccess_ReadOpen | OXAAccess_WriteClosed),
    OxaIntegerProperty<&OXABoxDUN::mPeerDNS2>(OXAProperty_DUNPeerDNS2, OXAAccess_ReadOpen | OXAAccess_WriteClosed),
    OxaIntegerProperty<&OXABoxDUN::mMyIPAddress>(OXAProperty_PPPMyIPAddress, OXAAccess_ReadOpen),
    OxaIntegerProperty<&OXABoxDUN::mPeerIPAddress>(OXAProperty_PPPPeerIPAddress, OXAAccess_ReadOpen),
    OxaStringProperty<&OXABoxDUN::mUserName>(OXAProperty_PPPUserName, OXAAccess_ReadOnly | OXAAccess_WriteClosed),
    OxaStringProperty<&OXABoxDUN::mPassword>(OXAProperty_PPPPassword, OXAAccess_ReadOnly | OXAAccess_WriteClosed),
    OxaIntegerProperty<&OXABoxDUN::mMTU>(OXAProperty_PPPMTU, OXAAccess_ReadOnly | OXAAccess_WriteClosed),
    OxaIntegerProperty<&OXABoxDUN::mMRU>(OXAProperty_PPPMRU, OXAAccess_ReadOnly | OXAAccess_WriteClosed),
    OxaIntegerProperty<&OXABoxDUN::mPeerDNS1>(OXAProperty_PPPPeerDNS1, OXAAccess_ReadOpen | OXAAccess_WriteClosed),
    OxaIntegerProperty<&OXABoxDUN::mPeerDNS2>(OXAProperty_PPPPeerDNS2, OXAAccess_ReadOpen | OXAAccess_WriteClosed),
    OxaIntegerProperty<&OXABoxDUN::mIsSynchronous>(OXAProperty_PPPIsSynchronous,
                                                   OXAAccess_ReadOnly | OXAAccess_WriteClosed),
    OxaStringProperty<&OXABoxDUN::mPhoneNumber>(OXAProperty_ModemPhoneNumber, OXAAccess_ReadOnly | OXAAccess_WriteClosed),
    OxaIntegerProperty<&OXABoxDUN::mReportedSpeed>(OXAProperty_ModemReportedSpeed, OXAAccess_ReadOnly),
    OxaEndOfProperties,
};

OXABoxDUN::OXABoxDUN(OXAConduit* conduit) : OXABox(OXABoxType_DUN, conduit) {
    OXA_WHISPER("new OXABoxDUN()");
    // The phonebook entry used unless another name is set. HangUpStaleConnection looks for the
    // same name, which is how a connection left over from an earlier run is recognised.
    CopyField(mEntryName, "VEK");
}

OXABoxDUN::~OXABoxDUN() {
    OXA_WHISPER("delete OXABoxDUN()");
    // A box that goes without its Close: the notifier must not find it any more, and its
    // connection must not outlive it.
    {
        // Taking the lock also waits for a notifier call that is already using this box, so the
        // object does not vanish under it.
        InstancesLock lock;
        Dun().instances.Remove(this, 0);
    }
    // The exchange clears the handle as it is read, so it is hung up once. Unlike HangUp, this
    // does not wait for the connection to be gone.
    if (const std::uintptr_t handle = mConnectionHandle.exchange(0)) pf::ras::RasHangUp(handle);
    // explicit_bzero is used because a plain memset on an object about to die may be optimised
    // away.
    explicit_bzero(mPassword, sizeof mPassword);
}

OXAPropertyHierarchy OXABoxDUN::ClassSearchHierarchy() {
    // Built on the first call and kept for the life of the process, so the tables handed out stay
    // valid.
    static const OXAPropertyTableList tables(kPropertyTable, OXABox::ClassSearchHierarchy());
    return tables.Tables();
}

const OXAPropertyRow* OXABoxDUN::ClassPropertyTable() { return kPropertyTable; }
OXAPropertyHierarchy OXABoxDUN::GetPropertySearchHierarchy() const { return ClassSearchHierarchy(); }
const OXAPropertyRow* OXABoxDUN::GetPropertyTable() const { return kPropertyTable; }

void OXABoxDUN::DumpProperties(std::uint32_t kind) { OxaDumpProperties(*this, kind, "OXABoxDUN"); }

// ---- properties

OXAResult OXABoxDUN::GetProperty(std::uint32_t id, OxaInt* value) {
    // The speed is looked up on demand: 0 means not known yet. If the query ends with 0 again,
    // which LimitReportedSpeed allows for a device that is neither ISDN nor modem, the next read
    // asks once more.
    if ((id == OXAProperty_DUNReportedSpeed || id == OXAProperty_ModemReportedSpeed) && mReportedSpeed.load() == 0)
        QueryReportedSpeed();
    return OXABox::GetProperty(id, value);
}

// Ends the texts whose RAS fields are narrower than a property text. It must run after each change
// of these fields, since the property code knows only the common width.
void OXABoxDUN::CutTexts() {
    mPhoneNumber[kPhoneNumberWidth - 1] = '\0';
    mDeviceType[kDeviceTypeWidth - 1] = '\0';
    mDeviceName[kDeviceNameWidth - 1] = '\0';
    // The other texts are as wide as a property text already.
    static_assert(kUserNameWidth - 1 >= OXAPropertyStringSize - 1 && kPasswordWidth - 1 >= OXAPropertyStringSize - 1 &&
                  kEntryNameWidth - 1 >= OXAPropertyStringSize - 1);
}

// The cut is made whatever the id and the result, which is harmless for texts that already fit.
OXAResult OXABoxDUN::SetProperty(std::uint32_t id, const char* value) {
    const OXAResult result = OXABox::SetProperty(id, value);
    CutTexts();
    return result;
}

OXAResult OXABoxDUN::SetProperty(std::uint32_t id, const void* value, std::uint32_t size) {
    const OXAResult result = OXABox::SetProperty(id, value, size);
    CutTexts();
    return result;
}

// ---- small helpers

bool OXABoxDUN::ConduitCloseRequested() const {
    const OXAConduit* conduit = GetConduit();
    return conduit && (conduit->GetState() & OXAObjectState_CloseRequested);
}

// Wider than ConduitCloseRequested: it also counts a conduit whose closing has already begun.
// OnDialEvent uses it to cancel a dial.
bool OXABoxDUN::ConduitClosing() const {
    const OXAConduit* conduit = GetConduit();
    return conduit && (conduit->GetState() & (OXAObjectState_CloseRequested | OXAObjectState_Closing));
}

// Turns RAS error numbers into results a caller can act on. Error 676 becomes ModemBusy, for
// example, and 629 is counted as a failed login along with 691 and 705. Numbers not listed give
// the general error.
OXAResult OXABoxDUN::DialResultOfError(std::uint32_t error) {
    switch (error) {
        case 629:  // the port was disconnected
        case 691:  // authentication failure
        case 705:  // invalid authentication state
            return OXAResult_DUNAuthenticationFailed;
        case 676: return OXAResult_ModemBusy;
        case 677: return OXAResult_ModemVoice;
        case 678: return OXAResult_ModemNoAnswer;
        case 679: return OXAResult_ModemNoCarrier;
        case 680: return OXAResult_ModemNoDialTone;
        case 692: return OXAResult_ModemDialError;
        case 718: return OXAResult_PPPTimeout;
        default: return OXAResult_Error;
    }
}

// Unknown (0) and too high speeds both become the device type's ceiling: a modem reporting 115200
// or 0 gives 57600, one reporting 33600 keeps it, and ISDN at 128000 gives 64000. Other types pass
// unchanged, 0 included.
std::uint32_t OXABoxDUN::LimitReportedSpeed(const char* deviceType, std::uint32_t speed) {
    if (!OxaCompareStrings(deviceType, "isdn")) return speed == 0 || speed > 64000 ? 64000 : speed;
    if (!OxaCompareStrings(deviceType, "modem")) return speed == 0 || speed > 57600 ? 57600 : speed;
    return speed;
}

// ---- the IP MTU of the dial-up adapter

std::uint32_t OXABoxDUN::ReadIPMTU() {
    OXARegistry registry(pf::registry::Root::LocalMachine);
    std::uint32_t type = 0;
    char* data = nullptr;
    OXAResult result;
    // With platform id 1 the value belongs to the adapter's own key, which has to be found by its
    // description first; the null key in the read then refers to the key that was found. Other
    // platforms have one fixed key.
    if (OxaGetPlatformId() == 1) {
        result = registry.FindFirstValueMatch(kClassNetKey, "DriverDesc", &type, "Dial-Up Adapter");
        if (!OxaFailed(result)) result = registry.ReadValue(nullptr, kIPMTUValue, &type, &data);
    } else {
        result = registry.ReadValue(kNdisWanKey, kIPMTUValue, &type, &data);
    }
    if (OxaFailed(result) || !data) {
        OXARegistry::FreeBuffer(data);
        return kDefaultIPMTU;
    }
    // The value is stored as decimal text. Text without leading digits gives 0, and Close takes a
    // saved 0 to mean that there is nothing to put back.
    const std::uint32_t value = static_cast<std::uint32_t>(std::strtoul(data, nullptr, 10));
    OXARegistry::FreeBuffer(data);
    return value;
}

// The counterpart of ReadIPMTU, with the same choice of key. Failures are not reported, so a dial
// goes ahead even when the value could not be written.
void OXABoxDUN::WriteIPMTU(std::uint32_t mtu) {
    OXARegistry registry(pf::registry::Root::LocalMachine);
    char text[16];
    std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(mtu));
    if (OxaGetPlatformId() == 1) {
        std::uint32_t type = 0;
        if (OxaFailed(registry.FindFirstValueMatch(kClassNetKey, "DriverDesc", &type, "Dial-Up Adapter"))) return;
        registry.WriteValue(nullptr, pf::registry::kTypeString, kIPMTUValue, text);
    } else {
        registry.WriteValue(kNdisWanKey, pf::registry::kTypeString, kIPMTUValue, text);
    }
}

// ---- the steps of a dial

void OXABoxDUN::HangUpStaleConnection() {
    // Room for one connection record: only a lone connection is looked at.
    std::vector<pf::ras::ConnRecord> records(1);
    // RAS reads the size of the first record to learn which layout the caller uses, so it must be
    // set before the call.
    records[0].size = sizeof(pf::ras::ConnRecord);
    static_assert(kConnRecordSize >= 412);
    std::uint32_t bytes = sizeof(pf::ras::ConnRecord);
    std::uint32_t count = 0;
    const std::uint32_t error = pf::ras::RasEnumConnections(records.data(), &bytes, &count);
    if (error == pf::ras::kErrorBufferTooSmall) {
        OXA_TRACE("OXABoxDUN::HangUpStaleConnection(): %u connections, none of them looked at",
                  static_cast<unsigned>(count));
        return;
    }
    if (error != 0 || count == 0) return;
    records[0].entryName[sizeof records[0].entryName - 1] = '\0';
    // A connection of another entry belongs to somebody else and is left alone.
    if (OxaCompareStrings(records[0].entryName, mEntryName) != 0) return;
    OXA_TRACE("OXABoxDUN::HangUpStaleConnection(): hanging up the connection of entry \"%s\"", mEntryName);
    // HangUp works on mConnectionHandle, so the found handle is lent to it and cleared afterwards.
    // The result is not looked at: the new dial is tried even if the old connection stays.
    mConnectionHandle = records[0].handle;
    HangUp();
    mConnectionHandle = 0;
}

OXAResult OXABoxDUN::HangUp() {
    // Works on a copy of the handle and leaves the member as it is; clearing it is up to the
    // caller.
    const std::uintptr_t handle = mConnectionHandle.load();
    if (pf::ras::RasHangUp(handle) != 0) return OXAResult_Error;
    Callback(0, OXAResult_ProgressIndication, OXAProgress_ModemDisconnecting);
    const std::uint32_t start = OxaGetTicks();
    // RasHangUp can return before the connection has ended. It counts as gone only when RAS no
    // longer knows the handle, so the status is polled until that error comes back.
    for (;;) {
        pf::ras::ConnStatus status{};
        status.size = sizeof status;
        if (pf::ras::RasGetConnectStatus(handle, &status) == pf::ras::kErrorInvalidHandle) break;
        // The unsigned difference stays right when the tick counter wraps: from 0xFFFFFF00 to
        // 0x00000100 it gives 512.
        if (OxaGetTicks() - start >= kHangUpLimitMs) {
            OXA_WARNING("OXABoxDUN::HangUp(): the connection is still there after %u ms, giving up",
                        static_cast<unsigned>(kHangUpLimitMs));
            return OXAResult_Error;
        }
        OxaSleep(kPollMs);
    }
    Callback(0, OXAResult_ProgressIndication, OXAProgress_ModemDisconnected);
    return OXAResult_NoError;
}

// Picks the first RAS device of the wanted type, and of the wanted name if one is set, and stores
// its full name. Without a match mDeviceName stays as it was and goes into the phonebook entry
// like that.
void OXABoxDUN::ChooseDevice() {
    std::uint32_t bytes = 0;
    std::uint32_t count = 0;
    // Called without a buffer, this only fetches the size needed. The extra record allocated below
    // leaves room for a device that appears between the two calls.
    pf::ras::RasEnumDevices(nullptr, &bytes, &count);
    if (bytes == 0) return;
    std::vector<pf::ras::DeviceRecord> devices(bytes / sizeof(pf::ras::DeviceRecord) + 1);
    devices[0].size = sizeof(pf::ras::DeviceRecord);
    bytes = static_cast<std::uint32_t>(devices.size() * sizeof(pf::ras::DeviceRecord));
    if (pf::ras::RasEnumDevices(devices.data(), &bytes, &count) != 0) return;
    if (count > devices.size()) count = static_cast<std::uint32_t>(devices.size());
    // This pass also puts a zero at the end of each text, so it has to come before the comparisons
    // in the next loop.
    for (std::uint32_t i = 0; i < count; ++i) {
        pf::ras::DeviceRecord& d = devices[i];
        d.deviceName[sizeof d.deviceName - 1] = '\0';
        d.deviceType[sizeof d.deviceType - 1] = '\0';
        OXA_TRACE("RAS Device Name: %s Type: %s", d.deviceName, d.deviceType);
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        const pf::ras::DeviceRecord& d = devices[i];
        if (OxaCompareStrings(d.deviceType, mDeviceType) != 0) continue;
        if (mDeviceName[0] && OxaCompareStrings(d.deviceName, mDeviceName) != 0) continue;
        CopyField(mDeviceName, d.deviceName);
        CutTexts();
        return;
    }
}

OXAResult OXABoxDUN::WritePhonebookEntry() {
    pf::ras::EntryRecord entry{};
    entry.size = sizeof entry;
    entry.options = kEntryOptions;
    // The option is set only when at least one server is configured; otherwise the name servers
    // are left to the link, and ReadProjection picks them up afterwards.
    if (mPeerDNS1.load() || mPeerDNS2.load()) {
        entry.options |= pf::ras::kOptionSpecificNameServers;
        entry.dnsAddress = mPeerDNS1.load();
        entry.dnsAddressAlt = mPeerDNS2.load();
    }
    CopyField(entry.localPhoneNumber, mPhoneNumber);
    CopyField(entry.deviceType, mDeviceType);
    CopyField(entry.deviceName, mDeviceName);
    entry.netProtocols = pf::ras::kNetProtocolIp;
    entry.framingProtocol = pf::ras::kFramingPpp;
    const std::uint32_t error =
        pf::ras::RasSetEntryProperties(nullptr, mEntryName, &entry, sizeof entry, nullptr, 0);
    if (error != 0) {
        OXA_TRACE("OXABoxDUN::Open(): RasSetEntryProperties() failed, error %u", static_cast<unsigned>(error));
        return OXAResult_Error;
    }
    return OXAResult_NoError;
}

OXAResult OXABoxDUN::ReadProjection() {
    pf::ras::PppIpProjectionNameServers projection{};
    projection.size = sizeof projection;
    std::uint32_t size = sizeof projection;
    // The projection exists only for an established link, so Open calls this after the dial has
    // succeeded. A failure here makes the whole open fail.
    if (pf::ras::RasGetProjectionInfo(mConnectionHandle.load(), pf::ras::kProjectionPppIp, &projection, &size) != 0)
        return OXAResult_Error;
    projection.ipAddress[sizeof projection.ipAddress - 1] = '\0';
    projection.serverIpAddress[sizeof projection.serverIpAddress - 1] = '\0';
    projection.dnsAddress[sizeof projection.dnsAddress - 1] = '\0';
    projection.dnsAddressAlt[sizeof projection.dnsAddressAlt - 1] = '\0';
    // Both addresses are stored even if the text was no address; they then hold 0xFFFFFFFF, the
    // value Close also gives them.
    mMyIPAddress = AddressOf(projection.ipAddress);
    mPeerIPAddress = AddressOf(projection.serverIpAddress);
    // The link's name servers where none were configured.
    if (mPeerDNS1.load() == 0 && projection.dnsAddress[0]) {
        const std::uint32_t dns = AddressOf(projection.dnsAddress);
        if (dns != 0xFFFFFFFFu) {
            mPeerDNS1 = dns;
            mDNS1FromLink = true;
        }
    }
    if (mPeerDNS2.load() == 0 && projection.dnsAddressAlt[0]) {
        const std::uint32_t dns = AddressOf(projection.dnsAddressAlt);
        if (dns != 0xFFFFFFFFu) {
            mPeerDNS2 = dns;
            mDNS2FromLink = true;
        }
    }
    return OXAResult_NoError;
}

// Finds the line device named like mDeviceName, takes the first call on it and reads that call's
// rate. Each step that fails leaves the speed at 0, which LimitReportedSpeed may then replace by a
// ceiling. It runs on the notifier's thread after connecting and on the reader's thread from
// GetProperty.
void OXABoxDUN::QueryReportedSpeed() {
    mReportedSpeed = 0;
    std::uint32_t speed = 0;
    pf::tapi::HLineApp app = 0;
    std::uint32_t devices = 0;
    std::uint32_t version = kTapiVersion;
    pf::tapi::LineInitializeExParams params{};
    params.totalSize = sizeof params;
    params.options = pf::tapi::kInitializeExUseHiddenWindow;
    if (pf::tapi::lineInitializeEx(&app, nullptr, &IgnoreLineMessage, nullptr, &devices, &version, &params) == 0) {
        pf::tapi::HCall call = 0;
        std::vector<std::uint8_t> buffer;
        for (std::uint32_t id = 0; id < devices && !call; ++id) {
            std::uint32_t api = 0;
            pf::tapi::LineExtensionId extension{};
            if (pf::tapi::lineNegotiateAPIVersion(app, id, kTapiVersion, kTapiVersion, &api, &extension) != 0) continue;
            if (!GrowingRecord(buffer, 1292, [&](std::uint8_t* data) {
                    return pf::tapi::lineGetDevCaps(app, id, api, 0, reinterpret_cast<pf::tapi::LineDevCaps*>(data));
                }))
                continue;
            const auto* caps = reinterpret_cast<const pf::tapi::LineDevCaps*>(buffer.data());
            // Offset and size come from the record itself. The name must lie behind the fixed part
            // and inside the buffer; the offset is tested before it is subtracted, as the unsigned
            // difference would wrap otherwise.
            if (caps->lineNameSize == 0 || caps->lineNameOffset < sizeof(pf::tapi::LineDevCaps) ||
                caps->lineNameOffset > buffer.size() || caps->lineNameSize > buffer.size() - caps->lineNameOffset)
                continue;
            const char* name = reinterpret_cast<const char*>(buffer.data() + caps->lineNameOffset);
            // The name may or may not have its zero within the given size, so its length is
            // bounded before the comparison.
            if (std::string(name, strnlen(name, caps->lineNameSize)) != mDeviceName) continue;
            pf::tapi::HLine line = 0;
            if (pf::tapi::lineOpen(app, id, &line, api, 0, 0, pf::tapi::kCallPrivilegeNone, 0, nullptr) != 0) continue;
            // The buffer is filled anew from here on, so `caps` and `name` are no longer valid.
            if (!GrowingRecord(buffer, 152, [&](std::uint8_t* data) {
                    return pf::tapi::lineGetNewCalls(line, 0, pf::tapi::kCallSelectLine,
                                                     reinterpret_cast<pf::tapi::LineCallList*>(data));
                }))
                continue;
            const auto* list = reinterpret_cast<const pf::tapi::LineCallList*>(buffer.data());
            if (list->callsNum > 0 && list->callsOffset >= sizeof(pf::tapi::LineCallList) &&
                list->callsOffset <= buffer.size() && buffer.size() - list->callsOffset >= sizeof(pf::tapi::HCall))
                std::memcpy(&call, buffer.data() + list->callsOffset, sizeof call);
        }
        if (call && GrowingRecord(buffer, 452, [&](std::uint8_t* data) {
                return pf::tapi::lineGetCallInfo(call, reinterpret_cast<pf::tapi::LineCallInfo*>(data));
            }))
            speed = reinterpret_cast<const pf::tapi::LineCallInfo*>(buffer.data())->rate;
        // Ends the whole TAPI session, and with it the lines opened in the loop, which are not
        // closed one by one. The rate must therefore be read before this.
        pf::tapi::lineShutdown(app);
    }
    mReportedSpeed = LimitReportedSpeed(mDeviceType, speed);
}

// ---- the notifier

void OXABoxDUN::DunCallback(std::uintptr_t connection, std::uint32_t, std::uint32_t state, std::uint32_t error,
                            std::uint32_t) {
    {
        // Held for the whole event, not just the search: Close and the destructor need the same
        // lock to take the box off the list, so the box stays alive until the event is dealt with.
        InstancesLock lock;
        const std::uint16_t index = Dun().instances.FindByKey(connection);
        auto* box = index == OXAKeyedList::kNotFound ? nullptr : static_cast<OXABoxDUN*>(Dun().instances.GetObjectAt(index));
        if (!box) {
            OXA_TRACE("OXABoxDUN::DunCallback(..) : DUN Instantiation not found.");
            return;
        }
        // The result has to be stored before the event is set, or the woken Open would still find
        // Executing and go back to waiting.
        box->OnDialEvent(state, error);
        // An open that waits for the dial looks again.
        box->mDialEvent.Set();
    }
}

// Runs on the notifier's thread with the instances lock held by DunCallback. It reports progress
// to the conduit and settles mDialResult, on which Open waits.
void OXABoxDUN::OnDialEvent(std::uint32_t state, std::uint32_t error) {
    if (error != 0) {
        SetState(OXAObjectState_Broken, false);
        mDialResult = DialResultOfError(error);
        OXA_TRACE("OXABoxDUN::DunCallback(): state %u, error %u", static_cast<unsigned>(state),
                  static_cast<unsigned>(error));
        return;
    }
    // A close during the dial is handled as a disconnect. As the result is no longer Executing,
    // the case below keeps OperationCancelled and does not mark the box as broken; it also takes
    // the box off the list, so later events find no box.
    if (ConduitClosing()) {
        mDialResult = OXAResult_OperationCancelled;
        state = pf::ras::kStateDisconnected;
    }
    switch (state) {
        case pf::ras::kStateOpenPort: Callback(0, OXAResult_ProgressIndication, OXAProgress_ModemInitializing); break;
        case pf::ras::kStatePortOpened: Callback(0, OXAResult_ProgressIndication, OXAProgress_ModemInitialized); break;
        case pf::ras::kStateConnectDevice: Callback(0, OXAResult_ProgressIndication, OXAProgress_ModemDialing); break;
        case pf::ras::kStateAllDevicesConnected:
            Callback(0, OXAResult_ProgressIndication, OXAProgress_ModemConnected);
            break;
        case pf::ras::kStateAuthenticate: Callback(0, OXAResult_ProgressIndication, OXAProgress_DUNAuthenticating); break;
        case pf::ras::kStateAuthenticated: Callback(0, OXAResult_ProgressIndication, OXAProgress_DUNAuthenticated); break;
        case pf::ras::kStateConnected:
            // Connected may be reported more than once; only the first report after an Open
            // counts.
            if (mConnectedReported.exchange(true)) break;
            mDialResult = OXAResult_NoError;
            QueryReportedSpeed();
            Callback(0, OXAResult_ProgressIndication, OXAProgress_DUNConnected);
            break;
        case pf::ras::kStateDisconnected:
            // The connection ended while it was being made, without an error: the dial failed
            // all the same, and the open must not wait for a result that never comes.
            if (mDialResult.load() == OXAResult_Executing) {
                mDialResult = OXAResult_Error;
                SetState(OXAObjectState_Broken, false);
            }
            Callback(0, OXAResult_ProgressIndication, OXAProgress_ModemDisconnected);
            // The lock is already held by the caller, so it is not taken here.
            Dun().instances.Remove(this, mConnectionHandle.load());
            break;
        default: break;
    }
}

// ---- box operations

OXAResult OXABoxDUN::Open() {
    OXA_TRACE("OXABoxDUN::Open()");
    OXAResult result = OXAResult_Error;
    // These three are reset before the dial, because events can arrive as soon as RasDial has been
    // called, and a result left from an earlier open would end the wait at once.
    mDialResult = OXAResult_Executing;
    mDialEvent.Reset();
    mConnectedReported = false;

    HangUpStaleConnection();

    // Read before the write below, as Close needs the old value. The new MTU goes in before the
    // dial so that it is in place when the link comes up.
    mSavedIPMTU = ReadIPMTU();
    WriteIPMTU(mMTU.load());

    ChooseDevice();
    bool dialled = false;
    if (!OxaFailed(WritePhonebookEntry())) {
        pf::ras::DialParams params{};
        params.size = sizeof params;
        CopyField(params.entryName, mEntryName);
        CopyField(params.phoneNumber, mPhoneNumber);
        CopyField(params.userName, mUserName);
        CopyField(params.password, mPassword);
        {
            // An event that came before Add would find no box and be lost, and Open could wait for
            // a result that had already been reported.
            InstancesLock lock;
            std::uintptr_t handle = 0;
            // With a notifier RasDial returns at once and the dial goes on in the background. The
            // 1 selects the callback form with five arguments, which DunCallback has.
            const std::uint32_t error = pf::ras::RasDial(nullptr, nullptr, &params, 1,
                                                         reinterpret_cast<void*>(&OXABoxDUN::DunCallback), &handle);
            if (error != 0) {
                OXA_TRACE("Error on RasDial()");
                // RasDial can fail and still hand out a handle, which has to be hung up like a
                // good one.
                if (handle) pf::ras::RasHangUp(handle);
            } else {
                mConnectionHandle = handle;
                Dun().instances.Add(this, handle);
                dialled = true;
            }
        }
        // The password copy on the stack is wiped on success and on failure alike.
        explicit_bzero(params.password, sizeof params.password);
    }

    if (dialled) {
        if (!ConduitCloseRequested()) SetState(OXAObjectState_Opening, false);
        for (;;) {
            // The timeout matters: a close request on the conduit does not set mDialEvent, so it
            // is seen only when the wait runs out.
            const bool dialing = !ConduitCloseRequested() && mDialResult.load() == OXAResult_Executing;
            if (dialing) {
                mDialEvent.Wait(kPollMs);
            } else if (Dun().lock.GetLockCount() != 0) {
                OxaSleep(kLockPollMs);  // a notifier call is still under way
            } else {
                break;
            }
        }
        // State and result are both tested. An error event may arrive before the Opening set
        // above, which then overwrites Broken, and only the result still tells of the failure.
        if (GetState() == OXAObjectState_Opening && !OxaFailed(mDialResult.load()) && !OxaFailed(ReadProjection()))
            result = OXAResult_NoError;
    }

    const OXAConduit* conduit = GetConduit();
    // Compares the whole state, not one bit as ConduitCloseRequested does: it is true only when
    // CloseRequested is the sole bit set.
    const bool exactlyCloseRequested = conduit && conduit->GetState() == OXAObjectState_CloseRequested;
    if (result == OXAResult_NoError && GetState() == OXAObjectState_Opening && !exactlyCloseRequested) {
        SetState(OXAObjectState_Open, false);
        return OXAResult_NoError;
    }
    // An open cut short by a close ends Closed rather than Broken and returns the hang-up's
    // result. The saved MTU and the handle are reset in Close.
    if (ConduitCloseRequested()) {
        const OXAResult hungUp = HangUp();
        SetState(OXAObjectState_Closed, false);
        return hungUp;
    }
    SetState(OXAObjectState_Broken, false);
    const OXAResult dial = mDialResult.load();
    // The dial's own failure takes precedence, so error 676 reaches the caller as ModemBusy and
    // not as the general error `result` starts with.
    return OxaFailed(dial) ? dial : result;
}

OXAResult OXABoxDUN::Close() {
    OXA_TRACE("OXABoxDUN::Close()");
    SetState(OXAObjectState_Closing, true);
    {
        // Once off the list the box gets no more events, including those its own hang-up causes.
        // The lock is released before HangUp, which can poll for up to a minute and would keep the
        // notifier waiting for the other boxes too.
        InstancesLock lock;
        Dun().instances.Remove(this, 0);
    }
    // The result is dropped: the fields are reset and the box becomes Closed even if the
    // connection did not end in time.
    HangUp();
    if (mSavedIPMTU) WriteIPMTU(mSavedIPMTU);
    mConnectionHandle = 0;
    // Back to the values of a box without a link, so that it can be opened again.
    mDialResult = OXAResult_Executing;
    mMyIPAddress = 0xFFFFFFFFu;
    mPeerIPAddress = 0xFFFFFFFFu;
    mSavedIPMTU = 0;
    mReportedSpeed = 0;
    if (mDNS1FromLink.exchange(false)) mPeerDNS1 = 0;
    if (mDNS2FromLink.exchange(false)) mPeerDNS2 = 0;
    SetState(OXAObjectState_Closed, true);
    return OXAResult_NoError;
}

// The connection serves the system's IP stack, so there is no byte stream to read here. `length`
// is left as given.
OXAResult OXABoxDUN::Read(void* buffer, std::uint32_t& length) {
    OXA_TRACE("OXABoxDUN::Read(0x%08X, %d) unhandled", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(buffer)),
              static_cast<int>(length));
    return OXAResult_Unimplemented;
}

OXAResult OXABoxDUN::Write(const void* buffer, std::uint32_t length) {
    OXA_TRACE("OXABoxDUN::Write(0x%08X, %d) unhandled", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(buffer)),
              static_cast<int>(length));
    return OXAResult_Unimplemented;
}
