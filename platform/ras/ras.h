#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// The dial-up networking library: a phonebook of entries on dial-up devices, kept in the
// registry store of the current user, and dials that run the dial-up client (pppd, see
// platform/ras/pppd_runner.h) on the service's WAN miniport lines (platform/wan/miniport.h) or
// on the machine's modem lines (platform/tapi/tapi.h, ModemLines). A modem dial first brings
// the call up with a modem dialogue of our own (platform/ras/modem_dialogue.h) and hands the
// line to pppd once the modem has connected; it hangs the modem up after pppd has ended.
// Callers reach the operations by name through the library table (OpenDialupLibrary,
// DialupProc), as on systems where the library is loaded at run time and may lack some of
// them. The credential store operations are absent on purpose: no password is kept at rest.
//
// Every operation returns 0 or a dial-up error number (the constants below).
namespace pf::ras {

using RasConnHandle = std::uintptr_t;

// Error numbers.
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorInvalidName = 123;
inline constexpr std::uint32_t kErrorBufferTooSmall = 603;
inline constexpr std::uint32_t kErrorDeviceDoesNotExist = 608;
inline constexpr std::uint32_t kErrorBufferInvalid = 610;
inline constexpr std::uint32_t kErrorCannotOpenPhonebook = 621;
inline constexpr std::uint32_t kErrorCannotFindEntry = 623;
inline constexpr std::uint32_t kErrorPortDisconnected = 629;
inline constexpr std::uint32_t kErrorInvalidSize = 632;
inline constexpr std::uint32_t kErrorPortNotAvailable = 633;
inline constexpr std::uint32_t kErrorLineBusy = 676;
inline constexpr std::uint32_t kErrorVoiceAnswer = 677;
inline constexpr std::uint32_t kErrorNoAnswer = 678;
inline constexpr std::uint32_t kErrorNoCarrier = 679;
inline constexpr std::uint32_t kErrorNoDialtone = 680;
inline constexpr std::uint32_t kErrorAuthenticationFailure = 691;
inline constexpr std::uint32_t kErrorHardwareFailure = 692;
inline constexpr std::uint32_t kErrorPppTimeout = 718;
inline constexpr std::uint32_t kErrorProjectionNotComplete = 730;
inline constexpr std::uint32_t kErrorProtocolNotConfigured = 731;
inline constexpr std::uint32_t kErrorPppLoopback = 737;
inline constexpr std::uint32_t kErrorUnableToAuthenticateServer = 778;

// Connection states reported to the notifier. A modem dial goes through 0, 1, 2 (the modem
// dialogue), 3 and 4 (the modem connected), 5 (pppd took the line), 14, 0x2000 and 0x2001; a
// miniport dial reports 3, 14, 0x2000 and 0x2001.
inline constexpr std::uint32_t kStateOpenPort = 0;
inline constexpr std::uint32_t kStatePortOpened = 1;
inline constexpr std::uint32_t kStateConnectDevice = 2;
inline constexpr std::uint32_t kStateDeviceConnected = 3;
inline constexpr std::uint32_t kStateAllDevicesConnected = 4;
inline constexpr std::uint32_t kStateAuthenticate = 5;
inline constexpr std::uint32_t kStateAuthenticated = 14;
inline constexpr std::uint32_t kStateConnected = 0x2000;
inline constexpr std::uint32_t kStateDisconnected = 0x2001;

// The message word of dial events.
inline constexpr std::uint32_t kDialEventMessage = 0xCCCD;

// Entry options, protocols and framing.
inline constexpr std::uint32_t kOptionSpecificNameServers = 0x4;  // the entry's DNS addresses, not the peer's
inline constexpr std::uint32_t kOptionRemoteDefaultGateway = 0x10;
inline constexpr std::uint32_t kOptionNetworkLogon = 0x2000;
inline constexpr std::uint32_t kNetProtocolIp = 4;
inline constexpr std::uint32_t kFramingPpp = 1;

inline constexpr std::uint32_t kProjectionPppIp = 0x8021;

// The device type of the miniport's lines, and of the modem lines (named as the telephony
// names them).
inline constexpr char kDeviceTypeMiniport[] = "GENERIC";
inline constexpr char kDeviceTypeModem[] = "modem";

// The IP MTU of dial-up links over modems: this value of the machine store, a decimal text;
// without it pppd's own.
inline constexpr char kDialupAdapterKey[] = "System\\CurrentControlSet\\Services\\NdisWan\\Parameters";
inline constexpr char kDialupAdapterMtuValue[] = "IPMTU";

// Records; each begins with its size, which the caller sets to sizeof the record.
struct DeviceRecord {
    std::uint32_t size;
    char deviceType[17];
    char deviceName[129];
};
static_assert(sizeof(DeviceRecord) == 152);

struct EntryRecord {
    std::uint32_t size;
    std::uint32_t options;
    char localPhoneNumber[129];
    char deviceType[17];
    char deviceName[129];
    std::uint32_t netProtocols;
    std::uint32_t framingProtocol;
    // With kOptionSpecificNameServers: the name servers of the connection (IPv4 in network
    // order, 0 none).
    std::uint32_t dnsAddress;
    std::uint32_t dnsAddressAlt;
};

struct DialParams {
    std::uint32_t size;
    char entryName[257];
    char phoneNumber[129];
    char callbackNumber[129];
    char userName[257];
    char password[257];
    char domain[16];
};
static_assert(sizeof(DialParams) == 1052);

struct ConnRecord {
    std::uint32_t size;
    RasConnHandle handle;
    char entryName[257];
    char deviceType[17];
    char deviceName[129];
};

struct ConnStatus {
    std::uint32_t size;
    std::uint32_t state;
    std::uint32_t error;
    char deviceType[17];
    char deviceName[129];
};

struct PppIpProjection {
    std::uint32_t size;
    std::uint32_t error;
    char ipAddress[16];
    char serverIpAddress[16];
};
static_assert(sizeof(PppIpProjection) == 40);
// The same with the connection's name servers: the entry's specific ones, else those the peer
// gave ("" none). A caller asks for it by setting size to its size.
struct PppIpProjectionNameServers {
    std::uint32_t size;
    std::uint32_t error;
    char ipAddress[16];
    char serverIpAddress[16];
    char dnsAddress[16];
    char dnsAddressAlt[16];
};
static_assert(sizeof(PppIpProjectionNameServers) == 72);

// Credentials of an entry, for callers that keep them. This library offers no credential
// store: a password is never kept at rest.
inline constexpr std::uint32_t kCredentialUserName = 0x1;
inline constexpr std::uint32_t kCredentialPassword = 0x2;
inline constexpr std::uint32_t kCredentialDefault = 0x8;  // for every user of the machine
struct Credentials {
    std::uint32_t size;
    std::uint32_t mask;
    char userName[257];
    char password[257];
    char domain[16];
};
using SetCredentialsFunction = std::uint32_t (*)(const char* phonebook, const char* entryName,
                                                 const Credentials* credentials, int clearCredentials);
using GetCredentialsFunction = std::uint32_t (*)(const char* phonebook, const char* entryName,
                                                 Credentials* credentials);

// Notifier type 1: called on the dial's own thread with each event.
using DialNotifier1 = void (*)(RasConnHandle connection, std::uint32_t message, std::uint32_t state,
                               std::uint32_t error, std::uint32_t extendedError);

// ---- the operations (the library's entry points)

// Starts a dial of an entry of the default phonebook (phonebook must be null) and returns at
// once; the events follow on the dial's thread. *connection receives the handle before the
// dial can report anything. The handle stays valid until RasHangUp, also after the dial ended.
// A modem entry dials params' phone number, or the entry's when that is empty; a number outside
// the dial alphabet is refused.
std::uint32_t RasDial(const void* extensions, const char* phonebook, const DialParams* params,
                      std::uint32_t notifierType, void* notifier, RasConnHandle* connection);
// Connections not yet hung up whose dial still runs. *bytes is the room and then the bytes
// needed; records[0].size must be set.
std::uint32_t RasEnumConnections(ConnRecord* records, std::uint32_t* bytes, std::uint32_t* count);
std::uint32_t RasGetConnectStatus(RasConnHandle connection, ConnStatus* status);
// Hangs up (pppd ends its link and exits; a modem dial then hangs the modem up); the handle
// goes once that is done. Only dials of this process are known here.
std::uint32_t RasHangUp(RasConnHandle connection);
std::uint32_t RasGetProjectionInfo(RasConnHandle connection, std::uint32_t projection, void* buffer,
                                   std::uint32_t* size);
std::uint32_t RasEnumDevices(DeviceRecord* records, std::uint32_t* bytes, std::uint32_t* count);
// A null or empty entry name gives the defaults of a new entry.
std::uint32_t RasGetEntryProperties(const char* phonebook, const char* entryName, EntryRecord* entry,
                                    std::uint32_t* size, void* deviceInfo, std::uint32_t* deviceInfoSize);
std::uint32_t RasSetEntryProperties(const char* phonebook, const char* entryName, const EntryRecord* entry,
                                    std::uint32_t size, const void* deviceInfo, std::uint32_t deviceInfoSize);
std::uint32_t RasDeleteEntry(const char* phonebook, const char* entryName);

// The types of the entry points.
using RasDialFunction = decltype(&RasDial);
using RasEnumConnectionsFunction = decltype(&RasEnumConnections);
using RasGetConnectStatusFunction = decltype(&RasGetConnectStatus);
using RasHangUpFunction = decltype(&RasHangUp);
using RasGetProjectionInfoFunction = decltype(&RasGetProjectionInfo);
using RasEnumDevicesFunction = decltype(&RasEnumDevices);
using RasGetEntryPropertiesFunction = decltype(&RasGetEntryProperties);
using RasSetEntryPropertiesFunction = decltype(&RasSetEntryProperties);
using RasDeleteEntryFunction = decltype(&RasDeleteEntry);

// ---- dialling a line directly (the dial-up service uses it)

using DialEventFunction = std::function<void(RasConnHandle connection, std::uint32_t state, std::uint32_t error,
                                             std::uint32_t extendedError)>;
// Dials miniport line `line` (0 or 1) with no phonebook entry.
std::uint32_t DialLine(unsigned line, std::string_view user, std::string_view password, bool defaultRoute,
                       DialEventFunction events, RasConnHandle* connection);

// The DNS servers of the dial-up connections that are up, as their peers gave them (what pppd
// was told in IPCP), dotted texts: dial by dial in the order they were made, each one's
// primary server before its secondary.
std::vector<std::string> ConnectedDnsServers();

// Where the dial-up client's log lines go (one call per line, prefixed with the line); by
// default nowhere. Lines are pppd's own, which never shows the password.
void SetDialLogSink(std::function<void(const std::string& line)> sink);

// How the last dial of this process whose pppd ended with a failure ended: pppd's exit code and
// the last line of its log that says more than that pppd ended ("Exit." and its closing
// statistics are passed over). Empty (exit code -1, no line) until such a dial, and again when
// a new dial starts, so that a caller who asks after a failure reads that dial's end.
struct PppdFailure {
    int exitCode = -1;
    std::string lastLine;  // UTF-8 as pppd wrote it, at most kMaxPppdLogLine bytes
};
PppdFailure LastPppdFailure();
// Tests set what LastPppdFailure answers until the next dial.
void SetLastPppdFailureForTest(const PppdFailure& failure);
// Whether a line of pppd's log only says that pppd ends ("Exit.", "Connection terminated.",
// "Connect time ...", "Sent ... bytes, received ... bytes.").
bool IsPppdClosingLine(std::string_view line);

// ---- the library table

struct DialupLibrary;
// "RASAPI32.DLL" (any case): the library; any other name: null.
const DialupLibrary* OpenDialupLibrary(const char* name);
void CloseDialupLibrary(const DialupLibrary* library);
// The entry point of that name ("RasDialA", "RasHangUpA", ...), or null.
void* DialupProc(const DialupLibrary* library, const char* name);

// Tests see every look-up: the filter gets the name and what the library has (null when
// none) and returns what the caller gets. An empty filter ends it.
void SetDialupProcFilterForTest(std::function<void*(std::string_view name, void* proc)> filter);

// The phonebook key of the current user's store, below which each entry is a key.
inline constexpr char kPhonebookKey[] = "RemoteAccess\\Phonebook";

}  // namespace pf::ras
