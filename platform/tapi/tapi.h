#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/kernel/thread_id.h"

// Telephony: the line devices of this machine and the calls that open them, read their
// capabilities and read or write their device configuration. The lines are those of the
// service's WAN miniport (platform/wan/miniport.h) while it is installed, whose device
// configuration under the miniport's private classes is its data channel, and then one line for
// each modem of the machine (ModemLines below): a pass-through call on a modem line opens its
// serial port for the caller alone, and the line hands out the port ("comm/datamodem").
//
// Line messages go to the callback given at initialisation, on the thread that initialised:
// they are posted to that thread, which receives them while it waits in
// WaitLineThreadMessages (its message loop).
namespace pf::tapi {

using HLineApp = std::uintptr_t;
using HLine = std::uintptr_t;
using HCall = std::uintptr_t;

// device: the line handle; instance: the value given to lineOpen.
using LineCallback = void (*)(std::uintptr_t device, std::uint32_t message, std::uintptr_t instance,
                              std::uintptr_t param1, std::uintptr_t param2, std::uintptr_t param3);

// Error numbers (0 is success).
inline constexpr std::uint32_t kErrAllocated = 0x80000001u;
inline constexpr std::uint32_t kErrBadDeviceId = 0x80000002u;
inline constexpr std::uint32_t kErrCallUnavail = 0x80000007u;
inline constexpr std::uint32_t kErrIncompatibleApiVersion = 0x8000000Cu;
inline constexpr std::uint32_t kErrIniFileCorrupt = 0x8000000Eu;
inline constexpr std::uint32_t kErrInvalBearerMode = 0x80000017u;
inline constexpr std::uint32_t kErrInvalCallHandle = 0x80000018u;
inline constexpr std::uint32_t kErrInvalAppHandle = 0x80000014u;
inline constexpr std::uint32_t kErrInvalAppName = 0x80000015u;
inline constexpr std::uint32_t kErrInvalDeviceClass = 0x80000023u;
inline constexpr std::uint32_t kErrInvalLineHandle = 0x8000002Bu;
inline constexpr std::uint32_t kErrInvalMediaMode = 0x8000002Fu;
inline constexpr std::uint32_t kErrInvalParam = 0x80000032u;
inline constexpr std::uint32_t kErrInvalPointer = 0x80000035u;
inline constexpr std::uint32_t kErrNoDevice = 0x80000042u;
inline constexpr std::uint32_t kErrNoDriver = 0x80000043u;
inline constexpr std::uint32_t kErrNoMem = 0x80000044u;
inline constexpr std::uint32_t kErrOperationFailed = 0x80000048u;
inline constexpr std::uint32_t kErrOperationUnavail = 0x80000049u;
inline constexpr std::uint32_t kErrResourceUnavail = 0x8000004Bu;
inline constexpr std::uint32_t kErrStructureTooSmall = 0x8000004Du;
inline constexpr std::uint32_t kErrReInit = 0x80000052u;
inline constexpr std::uint32_t kErrNoMultipleInstance = 0x80000056u;

// Line messages and their parameters.
inline constexpr std::uint32_t kLineMessageClose = 3;
inline constexpr std::uint32_t kLineMessageLineDevState = 8;
// The answer to an asynchronous request: param1 the request id, param2 its result (0: done).
inline constexpr std::uint32_t kLineMessageReply = 12;
inline constexpr std::uint32_t kLineDevStateDevSpecific = 0x00020000u;

inline constexpr std::uint32_t kCallPrivilegeNone = 1;
inline constexpr std::uint32_t kCallPrivilegeOwner = 4;
inline constexpr std::uint32_t kMediaModeDataModem = 0x10;
inline constexpr std::uint32_t kBearerModePassThrough = 0x40;

// What lineGetID reads: the line, an address of it, or a call.
inline constexpr std::uint32_t kCallSelectLine = 1;
inline constexpr std::uint32_t kCallSelectAddress = 2;
inline constexpr std::uint32_t kCallSelectCall = 4;

// Device classes of a modem line's lineGetID. "comm/datamodem" needs a call: a descriptor of
// the call's port (32 bits, the caller's to close) followed by the port name, zero-terminated;
// a fresh descriptor for each answer that fits. "comm/datamodem/portname": the port name.
// "comm/datamodem/aliases": the port's other names (links to the same device), each
// zero-terminated, and one more zero at the end.
inline constexpr char kClassDataModem[] = "comm/datamodem";
inline constexpr char kClassPortName[] = "comm/datamodem/portname";
inline constexpr char kClassPortAliases[] = "comm/datamodem/aliases";

inline constexpr std::uint32_t kStringFormatAscii = 1;
inline constexpr std::uint32_t kStringFormatBinary = 4;

// The API versions this telephony offers.
inline constexpr std::uint32_t kApiVersionLowest = 0x00010003u;
inline constexpr std::uint32_t kApiVersionHighest = 0x00020002u;

// A variable-length string record: this header, then the string at stringOffset.
struct VarString {
    std::uint32_t totalSize;   // set by the caller: the whole buffer
    std::uint32_t neededSize;  // what the answer needs
    std::uint32_t usedSize;
    std::uint32_t stringFormat;
    std::uint32_t stringSize;
    std::uint32_t stringOffset;
};
static_assert(sizeof(VarString) == 24);

struct LineExtensionId {
    std::uint32_t id[4];
};

// A line's capabilities: this fixed part, then the variable data it points into.
struct LineDevCaps {
    std::uint32_t totalSize;
    std::uint32_t neededSize;
    std::uint32_t usedSize;
    std::uint32_t providerInfoSize;
    std::uint32_t providerInfoOffset;
    std::uint32_t permanentLineId;
    std::uint32_t lineNameSize;    // with its terminating zero
    std::uint32_t lineNameOffset;
    std::uint32_t stringFormat;
    std::uint32_t mediaModes;
    std::uint32_t numAddresses;
    std::uint32_t maxRate;
};

// The parameters of a call: this fixed part (the rest of its 112 bytes is not looked at).
struct LineCallParams {
    std::uint32_t totalSize;
    std::uint32_t bearerMode;
    std::uint32_t minRate;
    std::uint32_t maxRate;
    std::uint32_t mediaMode;
    std::uint32_t reserved[23];
};
static_assert(sizeof(LineCallParams) == 112);

std::uint32_t lineInitialize(HLineApp* app, void* module, LineCallback callback, const char* appName,
                             std::uint32_t* numDevices);

// How lineInitializeEx delivers line messages: only as lineInitialize does (to the callback on
// the initialising thread, the "hidden window" way) is offered.
inline constexpr std::uint32_t kInitializeExUseHiddenWindow = 1;
inline constexpr std::uint32_t kInitializeExUseEvent = 2;
inline constexpr std::uint32_t kInitializeExUseCompletionPort = 3;
struct LineInitializeExParams {
    std::uint32_t totalSize;
    std::uint32_t neededSize;
    std::uint32_t usedSize;
    std::uint32_t options;
};
// lineInitialize with the highest API version the caller knows in *apiVersion, which receives
// the version this telephony offers up to it.
std::uint32_t lineInitializeEx(HLineApp* app, void* module, LineCallback callback, const char* appName,
                               std::uint32_t* numDevices, std::uint32_t* apiVersion, LineInitializeExParams* params);
std::uint32_t lineShutdown(HLineApp app);
std::uint32_t lineNegotiateAPIVersion(HLineApp app, std::uint32_t deviceId, std::uint32_t lowVersion,
                                      std::uint32_t highVersion, std::uint32_t* apiVersion,
                                      LineExtensionId* extensionId);
std::uint32_t lineGetDevCaps(HLineApp app, std::uint32_t deviceId, std::uint32_t apiVersion,
                             std::uint32_t extVersion, LineDevCaps* caps);
// With kCallPrivilegeNone the line is opened only to look at its calls (no media mode needed,
// no data path of a miniport line opened).
std::uint32_t lineOpen(HLineApp app, std::uint32_t deviceId, HLine* line, std::uint32_t apiVersion,
                       std::uint32_t extVersion, std::uintptr_t callbackInstance, std::uint32_t privileges,
                       std::uint32_t mediaModes, const void* callParams);
std::uint32_t lineClose(HLine line);
// Which line-state changes are reported (kLineDevStateDevSpecific: the miniport holds data).
std::uint32_t lineSetStatusMessages(HLine line, std::uint32_t lineStates, std::uint32_t addressStates);
std::uint32_t lineGetDevConfig(std::uint32_t deviceId, VarString* config, const char* deviceClass);

// Places a call on a modem line. Only pass-through calls exist (no destination, bearer mode
// pass-through): the line's port is opened for the caller. A positive request id whose reply
// (kLineMessageReply, to the line's callback instance on the initialising thread) says whether
// the port could be opened, or a refusal at once (one of the errors, negative as a 32-bit
// signed number) after which no reply comes.
std::int32_t lineMakeCall(HLine line, HCall* call, const char* destAddress, std::uint32_t countryCode,
                          const LineCallParams* params);
// Ends a call (its port closes; descriptors handed out stay the caller's): a positive request
// id whose reply follows, or an error.
std::int32_t lineDrop(HCall call, const char* userUserInfo, std::uint32_t size);
std::uint32_t lineDeallocateCall(HCall call);
// Reads an identifier of a device class of the line (select kCallSelectLine, with its current
// call where the class needs one) or of the call (kCallSelectCall). A record too small for the
// answer gets only its neededSize.
std::uint32_t lineGetID(HLine line, std::uint32_t addressId, HCall call, std::uint32_t select, VarString* id,
                        const char* deviceClass);

// ---- the calls on a line and what they carry

// A list of calls: this header, then callsNum handles (HCall each) at callsOffset.
struct LineCallList {
    std::uint32_t totalSize;
    std::uint32_t neededSize;
    std::uint32_t usedSize;
    std::uint32_t callsNum;
    std::uint32_t callsSize;
    std::uint32_t callsOffset;
};
static_assert(sizeof(LineCallList) == 24);

// What a call is (the fixed part; nothing variable follows).
struct LineCallInfo {
    std::uint32_t totalSize;
    std::uint32_t neededSize;
    std::uint32_t usedSize;
    std::uint32_t lineDeviceId;
    std::uint32_t addressId;
    std::uint32_t bearerMode;
    std::uint32_t rate;       // bits per second of the connection, 0 when unknown
    std::uint32_t mediaMode;
    std::uint32_t callState;  // kCallStateConnected while the call is up, else kCallStateIdle
    std::uint32_t reserved;
    HLine line;
};
inline constexpr std::uint32_t kCallStateIdle = 0x1;
inline constexpr std::uint32_t kCallStateConnected = 0x100;
inline constexpr std::uint32_t kBearerModeData = 0x10;

// Handles (for this application, with monitor rights) to the calls on the line that it did not
// place: the dial-up calls on a modem line's port. A list too small gets only neededSize.
std::uint32_t lineGetNewCalls(HLine line, std::uint32_t addressId, std::uint32_t select, LineCallList* list);
std::uint32_t lineGetCallInfo(HCall call, LineCallInfo* info);

// The dial-up places its calls on a modem line's port itself (platform/ras): it tells the
// telephony of each call that is up, with the connection's rate, and of its end.
using DialupCallId = std::uint64_t;
DialupCallId BeginDialupCall(const std::string& port, std::uint32_t rate);
void EndDialupCall(DialupCallId call);

// ---- the machine's modems

struct ModemLine {
    std::string name;                  // the line name
    std::string port;                  // the serial device
    std::vector<std::string> aliases;  // other names of the device
};

// The modem lines, in device-id order after the miniport's: first those of the configuration
// folder (setting MIV_TELEPHONY_DIR, default /etc/mivory/telephony), one file "<x>.line" each,
// in the order of the file names; then the system's serial devices (sysfs, setting
// MIV_SYSFS_DIR, default /sys) that the folder does not name, by device name. Each
// lineInitialize takes a fresh list for its application.
std::vector<ModemLine> ModemLines();

// A line file: "key = value" lines, "#" comments. "name" (default: the file's name without
// ".line"), "port" (an absolute path, required) and "alias" (any number). False, with *line
// unchanged, when the text is no line (no port, a key it does not know, an over-long value).
bool ParseLineFile(const std::string& text, const std::string& defaultName, ModemLine* line);
std::uint32_t lineSetDevConfig(std::uint32_t deviceId, const void* config, std::uint32_t size,
                               const char* deviceClass);

// The message loop of a thread: posts a task to it and wakes it; and, on the thread itself,
// waits up to ms for a task (or a wake) and runs the tasks that wait. Returns how many ran.
bool PostLineThreadMessage(ThreadId thread, std::function<void()> task);
int WaitLineThreadMessages(std::uint32_t ms);

// Tests: the next lineMakeCall is refused with this error: at once, or (atOnce false) in its
// reply. 0: none.
void FailNextMakeCallForTest(std::uint32_t error, bool atOnce);
// Tests: while held, call replies wait; releasing sends them.
void HoldCallRepliesForTest(bool hold);

// Tests: the next lineInitialize fails with this error (0: none).
void FailNextInitializeForTest(std::uint32_t error);
// Tests: further line devices, listed before the miniport's, with these names; they open but
// have no device configuration.
void SetExtraLinesForTest(std::vector<std::string> names);

// Tests: every lineGetDevConfig goes to the hook first; it answers by returning true (with
// *result), or lets the call go on by returning false. An empty hook ends it.
using DevConfigHook = std::function<bool(std::uint32_t deviceId, VarString* config, const char* deviceClass,
                                         std::uint32_t* result)>;
void SetDevConfigHookForTest(DevConfigHook hook);

}  // namespace pf::tapi
