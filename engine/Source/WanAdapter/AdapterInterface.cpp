/*
 * Carries network frames through a WAN miniport that is reached as a telephony line, and dials a
 * PPP connection over it. Connect starts a telephony thread that opens the line, learns the
 * driver's buffer layout and starts the read thread; only then is the connection dialled, locally
 * or, if that fails, through a service behind a pipe. Frames and dial events reach the user
 * through one callback, while outgoing frames go straight to the driver. m_callbackLock guards the
 * buffers, the callback and the pipe; where m_readLock is needed too, it is taken first.
 * Disconnect undoes all of it and also runs at the start of Connect, after a failed Connect and on
 * destruction.
 */
#include "WanAdapter/AdapterInterface.h"

#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "WanAdapter/WanChannelRecords.h"
#include "WanAdapter/WanLineCodec.h"
#include "oxaLog.h"
#include "oxaNames.h"
#include "oxaPlatform.h"
#include "oxaRegistry.h"
#include "platform/kernel/thread.h"
#include "platform/packet/thread_priority.h"
#include "platform/ras/ras_service.h"
#include "platform/services/service_manager.h"
#include "platform/wan/miniport.h"

namespace {

// Line numbers are appended from 1, so line index 0 looks for "WAN Miniport (QEV) 1".
// CreatePhonebookEntry falls back to the bare name when no numbered device exists.
constexpr char kMiniportName[] = "WAN Miniport (QEV)";
constexpr char kEntryBaseName[] = "The Internet";
constexpr char kProfileKey[] = "RemoteAccess\\Profile\\";
constexpr char kLocationsKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Telephony\\Locations";
// The lowest and highest telephony version offered in the negotiation, 1.3 and 1.4, with the major
// number in the high word.
constexpr std::uint32_t kTapiVersionLow = 0x00010003;
constexpr std::uint32_t kTapiVersionHigh = 0x00010004;
constexpr std::uint32_t kDevCapsSize = 4096;
constexpr std::uint32_t kRecordHeader = sizeof(pf::tapi::VarString);
constexpr std::uint32_t kDataHeader = pf::wan::kDataHeaderSize;

// The interfaces of the two lines, for the dial notifier.
std::atomic<CAdapterInterface*> g_interfaces[2] = {nullptr, nullptr};

// All interfaces share one log sink, so only the first one constructed installs it.
std::once_flag g_dialLogOnce;

// Platform 2 is the NT family and major version 5 is Windows 2000; platform 1 is Windows 95, 98
// and ME. The outside services are tried only on the first kind, the telephony location and tray
// icon tasks run only on the second.
bool IsNt5OrLater() { return OxaGetPlatformId() == 2 && OxaGetOSMajorVersion() >= 5; }
bool IsWindows9x() { return OxaGetPlatformId() == 1; }

// Cuts the text to N - 1 characters and terminates it in every case; a null source gives an empty
// text.
template <std::size_t N>
void CopyText(char (&to)[N], const char* from) {
    std::snprintf(to, N, "%s", from ? from : "");
}

// Codes without a result of their own end in the general line-initialize failure, so the caller
// gets a failure for every non-zero error.
OXAResult MapLineInitializeError(std::uint32_t error) {
    switch (error) {
        case 0x8000000E: return OXAResult_DorvWanAdapterLineInitIniFileCorrupt;
        case 0x80000015: return OXAResult_DorvWanAdapterLineInitInvalidAppName;
        case 0x80000035: return OXAResult_DorvWanAdapterLineInitInvalidPointer;
        case 0x80000042: return OXAResult_DorvWanAdapterLineInitNoDevice;
        case 0x80000043: return OXAResult_DorvWanAdapterLineInitNoDriver;
        case 0x80000044: return OXAResult_DorvWanAdapterLineInitNoMem;
        case 0x80000048: return OXAResult_DorvWanAdapterLineInitOperationFailed;
        case 0x8000004B: return OXAResult_DorvWanAdapterLineInitResourceUnavailable;
        case 0x80000052: return OXAResult_DorvWanAdapterLineInitReInit;
        case 0x80000056: return OXAResult_DorvWanAdapterLineInitNoMultipleInstance;
        default: return OXAResult_DorvWanAdapterTapiLineInitFailed;
    }
}

// The line name in a capabilities record, bounded by the record.
std::string LineNameOf(const std::vector<std::uint8_t>& caps) {
    // Copies the fixed part out of the byte buffer before reading it. The buffer must hold at
    // least that part, which the callers' kDevCapsSize bytes provide.
    pf::tapi::LineDevCaps fixed;
    std::memcpy(&fixed, caps.data(), sizeof fixed);
    if (fixed.lineNameSize == 0 || fixed.lineNameOffset < sizeof fixed || fixed.lineNameOffset >= caps.size())
        return {};
    // The driver states both offset and size, so the name is cut at the end of the buffer. In a
    // 4096-byte record, a name at offset 4000 that claims 200 bytes is read for at most 96.
    // strnlen then ends it at its zero, if it has one.
    const std::size_t room = caps.size() - fixed.lineNameOffset;
    const std::size_t size = fixed.lineNameSize < room ? fixed.lineNameSize : room;
    const char* name = reinterpret_cast<const char*>(caps.data() + fixed.lineNameOffset);
    return std::string(name, strnlen(name, size));
}

void PutWord(std::uint8_t* at, std::uint32_t value) { std::memcpy(at, &value, 4); }

// Negotiates a version with one telephony device and reads its line name; false when the device
// does not answer. `caps` is the caller's capabilities buffer of kDevCapsSize bytes.
bool QueryLine(pf::tapi::HLineApp app, std::uint32_t device, std::vector<std::uint8_t>& caps,
               std::uint32_t* version, std::string* name) {
    // The version agreed on here is needed again for the capabilities and for lineOpen, so it is
    // handed back to the caller.
    pf::tapi::LineExtensionId extension{};
    if (pf::tapi::lineNegotiateAPIVersion(app, device, kTapiVersionLow, kTapiVersionHigh, version, &extension) != 0)
        return false;
    // The same buffer serves one device after another. Clearing it keeps the previous device's
    // name from showing through, and the total size must be set again since the driver reads it to
    // learn how much it may write.
    std::fill(caps.begin(), caps.end(), 0);
    PutWord(caps.data(), kDevCapsSize);
    if (pf::tapi::lineGetDevCaps(app, device, *version, 0, reinterpret_cast<pf::tapi::LineDevCaps*>(caps.data())) != 0)
        return false;
    *name = LineNameOf(caps);
    return true;
}

// The miniport's lines are found by the start of their names.
bool LineNameMatches(const std::string& name, const char* wanted) {
    // A name shorter than the wanted text fails before the comparison; whatever follows the wanted
    // text in a longer name is ignored.
    const std::size_t length = std::strlen(wanted);
    return name.size() >= length && name.compare(0, length, wanted) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction

CAdapterInterface::CAdapterInterface() {
    OXA_WHISPER("new CAdapterInterface()");
    m_readWake.Set();
    // Wakes ServiceThread out of its poll. It is non-blocking so that SvcConnectRas can drain it
    // in a loop that ends once it is empty.
    m_serviceStopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    WanInstallLineCodec();
    std::call_once(g_dialLogOnce, [] {
        pf::ras::SetDialLogSink([](const std::string& line) { OXA_TRACE("%s", line.c_str()); });
    });
    LoadDialupLibrary();
}

CAdapterInterface::~CAdapterInterface() {
    OXA_WHISPER("delete CAdapterInterface()");
    // Must come first: the hang-up calls into the dial-up library and signals the service thread
    // through the descriptor, and both are released below.
    Disconnect();
    if (m_dialupLibrary) pf::ras::CloseDialupLibrary(m_dialupLibrary);
    m_dialupLibrary = nullptr;
    if (m_serviceStopFd >= 0) close(m_serviceStopFd);
    // explicit_bzero, because a plain memset of a member that is about to vanish may be optimized
    // away.
    explicit_bzero(m_password, sizeof m_password);
}

void CAdapterInterface::LoadDialupLibrary() {
    m_dialupLibrary = pf::ras::OpenDialupLibrary("RASAPI32.DLL");
    // Without the library the function pointers stay unset; each dial-up method tests the ones it
    // calls before using them.
    if (!m_dialupLibrary) return;
    auto proc = [this](const char* name) { return pf::ras::DialupProc(m_dialupLibrary, name); };
    m_rasDial = reinterpret_cast<pf::ras::RasDialFunction>(proc("RasDialA"));
    m_rasEnumConnections = reinterpret_cast<pf::ras::RasEnumConnectionsFunction>(proc("RasEnumConnectionsA"));
    m_rasGetConnectStatus = reinterpret_cast<pf::ras::RasGetConnectStatusFunction>(proc("RasGetConnectStatusA"));
    m_rasHangUp = reinterpret_cast<pf::ras::RasHangUpFunction>(proc("RasHangUpA"));
    m_rasGetProjectionInfo = reinterpret_cast<pf::ras::RasGetProjectionInfoFunction>(proc("RasGetProjectionInfoA"));
    m_rasEnumDevices = reinterpret_cast<pf::ras::RasEnumDevicesFunction>(proc("RasEnumDevicesA"));
    m_rasGetEntryProperties =
        reinterpret_cast<pf::ras::RasGetEntryPropertiesFunction>(proc("RasGetEntryPropertiesA"));
    m_rasSetEntryProperties =
        reinterpret_cast<pf::ras::RasSetEntryPropertiesFunction>(proc("RasSetEntryPropertiesA"));
    m_rasDeleteEntry = reinterpret_cast<pf::ras::RasDeleteEntryFunction>(proc("RasDeleteEntryA"));
    const std::uint32_t major = OxaGetOSMajorVersion(), minor = OxaGetOSMinorVersion();
    // True for 5.1 and later, false for 5.0 and 4.x. Without the two credential functions DialRas
    // skips storing credentials and passes name and password in the dial parameters alone.
    if (OxaGetPlatformId() == 2 && (major > 5 || (major == 5 && minor != 0))) {
        m_rasGetCredentials = reinterpret_cast<pf::ras::GetCredentialsFunction>(proc("RasGetCredentialsA"));
        m_rasSetCredentials = reinterpret_cast<pf::ras::SetCredentialsFunction>(proc("RasSetCredentialsA"));
    }
}

void CAdapterInterface::SetCallback(WanAdapterCallback callback, void* user) {
    // Callback and user pointer change together, so no event pairs a new callback with an old
    // user. ReadFromMiniport copies the pair and calls it after releasing this lock, so the former
    // callback may still receive one frame after this method returns.
    OXAMutexLock lock(m_callbackLock);
    m_callback = callback;
    m_callbackUser = user;
}

void CAdapterInterface::SetUserName(const char* text) {
    // Clearing first keeps index 254 zero as the terminator and makes a null text an empty name.
    // The whole 255 bytes matter, since SvcConnectRas copies them all into its request.
    std::memset(m_userName, 0, sizeof m_userName);
    if (text) std::strncpy(m_userName, text, 254);
}

void CAdapterInterface::SetPassword(const char* text) {
    explicit_bzero(m_password, sizeof m_password);
    if (text) std::strncpy(m_password, text, 254);
}

void CAdapterInterface::SetIPAddressText(const char* text) {
    // The text is written by the dial notifier or the service thread and read by others, hence the
    // lock.
    OXAMutexLock lock(m_callbackLock);
    CopyText(m_ipAddressText, text);
}

// ---------------------------------------------------------------------------------------------
// Connect and disconnect

OXAResult CAdapterInterface::Connect(unsigned lineIndex) {
    // The name must be set before Disconnect: with no handle of its own, DisconnectRas uses it to
    // find and hang up a connection left over from an earlier run. For index 0 it is "The Internet
    // (1)".
    std::snprintf(m_entryName, sizeof m_entryName, "%s (%u)", kEntryBaseName, lineIndex + 1);
    OXA_TRACE("Phonebook entry is '%s'", m_entryName);

    Disconnect();
    m_framesSent = 0;
    m_framesReceived = 0;
    // Set only after Disconnect, which uses the old index to release its slot in g_interfaces and
    // then resets it to 0.
    m_lineIndex = lineIndex;
    // Built a second time because DisconnectRas emptied it.
    std::snprintf(m_entryName, sizeof m_entryName, "%s (%u)", kEntryBaseName, lineIndex + 1);

    if (lineIndex > 1)
        OXA_WARNING("Invalid line index used:%d", static_cast<int>(lineIndex));
    else
        g_interfaces[lineIndex].store(this);

    // Comes before the line is opened, to let the service initialize telephony first. Its outcome
    // is not consulted; StartTapiThread finds out whether the line works.
    SvcInitTapi();

    OXA_TRACE("Opening TAPI Line");
    OXAResult result = StartTapiThread();
    if (result == OXAResult_NoError) {
        OXA_TRACE("TAPI Line Opened, Connecting RAS");
        result = ConnectRas();
        if (OxaFailed(result)) OXA_WARNING("RAS Connect failed");
    } else {
        OXA_WARNING("TAPI Line failed to open");
    }
    // Cleans up whatever part was started, such as a telephony thread that is still running after
    // its start timed out.
    if (OxaFailed(result)) Disconnect();
    return result;
}

bool CAdapterInterface::Disconnect() {
    OXA_TRACE("CAdapterInterface::Disconnect()");
    // The dial-up side goes first, while the line and the read thread still carry frames for the
    // connection being hung up.
    DisconnectRas();
    Listen(false);
    {
        // Holding both locks means that no read pass, frame callback or write on another thread is
        // under way while the line closes. The order is that of ReadFromMiniport; the reverse
        // could deadlock with it.
        OXAMutexLock readLock(m_readLock);
        OXAMutexLock callbackLock(m_callbackLock);
        const std::int32_t device = m_deviceId.load();
        if (!m_savedConfig.empty() && device >= 0)
            pf::tapi::lineSetDevConfig(static_cast<std::uint32_t>(device), m_savedConfig.data(),
                                       static_cast<std::uint32_t>(m_savedConfig.size()), pf::wan::kClassSize);
        // A negative device makes ReadFromMiniport and WriteToMiniport give up after they get the
        // lock, even if they saw the line open before.
        m_deviceId = -1;
        // Taking the handle with an exchange lets only one caller close it. The zero left behind
        // is also what ends ReadThread.
        if (const pf::tapi::HLine line = m_hLine.exchange(0)) pf::tapi::lineClose(line);
        if (const pf::tapi::HLineApp app = m_hLineApp.exchange(0)) pf::tapi::lineShutdown(app);
    }
    if (const std::uint32_t tapiThread = m_tapiThreadId.exchange(0)) {
        m_tapiQuit = true;
        pf::tapi::PostLineThreadMessage(tapiThread, [this] { m_tapiQuit = true; });
    }
    // Must follow the clearing of m_hLine: the reader then wakes, sees no line and leaves, instead
    // of sleeping out its 2 seconds.
    m_readWake.Set();
    // The telephony thread first: it is the one that starts the read thread.
    if (m_tapiThread) {
        m_tapiThread->Join(5000);
        m_tapiThread.reset();
    }
    if (m_readThread) {
        m_readThread->Join(5000);
        m_readThread.reset();
    }
    // Comes after the joins because ReadFromMiniport parses m_getBuffer without holding
    // m_callbackLock.
    FreeChannelBuffers();
    if (m_lineIndex <= 1) {
        CAdapterInterface* self = this;
        g_interfaces[m_lineIndex].compare_exchange_strong(self, nullptr);
    }
    m_lineIndex = 0;
    return true;
}

void CAdapterInterface::FreeChannelBuffers() {
    OXAMutexLock lock(m_callbackLock);
    // clear() alone would keep the memory; shrink_to_fit asks for its release. The empty vectors
    // also act as the "not ready" sign that reads and writes test for.
    m_getBuffer.clear();
    m_getBuffer.shrink_to_fit();
    m_savedConfig.clear();
    m_savedConfig.shrink_to_fit();
    m_setBuffer.clear();
    m_setBuffer.shrink_to_fit();
    m_getBufferSize = m_setBufferSize = m_configSize = 0;
    m_getHeaderOffset = m_setHeaderOffset = 0;
}

// ---------------------------------------------------------------------------------------------
// The telephony line

OXAResult CAdapterInterface::StartTapiThread() {
    m_tapiReady.Reset();
    // Preset before the thread starts, so a result is defined even if the thread never gets as far
    // as storing its own.
    m_tapiResult = OXAResult_DorvWanAdapterTapiInitTimedOut;
    m_tapiQuit = false;
    m_tapiThread = std::make_unique<pf::Thread>();
    if (!m_tapiThread->Start([this] { TapiThread(); })) {
        m_tapiThread.reset();
        return OXAResult_DorvWanAdapterTapiThreadStartFailed;
    }
    m_tapiThreadId = m_tapiThread->Id();
    // On a timeout the thread is left running and m_tapiThread kept; the Disconnect that Connect
    // makes after a failure stops and joins it.
    if (m_tapiReady.Wait(10000) != OXAResult_NoError) return OXAResult_DorvWanAdapterTapiInitTimedOut;
    return m_tapiResult.load();
}

void CAdapterInterface::TapiThread() {
    OXA_TRACE("CAdapterInterface::TapiThread() - Starting");
    pf::RaiseCurrentThreadPriority();
    // The line is opened in this thread because telephony delivers its messages to the thread that
    // initialized it.
    const OXAResult result = OpenTapiLine();
    // The result is stored before the event is set, so StartTapiThread reads the final value once
    // it wakes.
    m_tapiResult = result;
    m_tapiReady.Set();
    if (result == OXAResult_NoError) {
        // The line's messages run here, in this thread's message loop.
        // The quit message wakes the loop; the flag is looked at once a second as well.
        while (!m_tapiQuit.load()) pf::tapi::WaitLineThreadMessages(1000);
    }
    OXA_TRACE("CAdapterInterface::TapiThread() - Finished");
}

OXAResult CAdapterInterface::OpenTapiLine() {
    char lineName[64];
    std::snprintf(lineName, sizeof lineName, "%s %u", kMiniportName, m_lineIndex + 1);
    OXA_TRACE("Looking for '%s'", lineName);

    std::uint32_t devices = 0;
    pf::tapi::HLineApp app = 0;
    const std::uint32_t error = pf::tapi::lineInitialize(&app, nullptr, &LineCallback, lineName, &devices);
    if (error != 0) {
        OXA_WARNING("CAdapterInterface::OpenTapiLine() - lineInitialize Failed : %d", static_cast<int>(error));
        return MapLineInitializeError(error);
    }
    // Stored as soon as it exists, so that Disconnect can shut it down even when no device matches
    // below.
    m_hLineApp = app;

    OXAResult result = OXAResult_DorvWanAdapterTapiDeviceNotFound;
    std::vector<std::uint8_t> caps(kDevCapsSize);
    // Ends at the first line opened. A device that does not answer or has another name is passed
    // over, and if none is left the result stays "device not found".
    for (std::uint32_t device = 0; device < devices && m_hLine.load() == 0; ++device) {
        std::uint32_t version = 0;
        std::string name;
        if (!QueryLine(app, device, caps, &version, &name)) continue;
        OXA_TRACE("Checking device '%s'", name.c_str());
        if (!LineNameMatches(name, lineName)) continue;
        OXA_TRACE("Match Found");

        pf::tapi::HLine line = 0;
        // `this` travels as the callback instance, which is how the static LineCallback finds its
        // object again.
        const std::uint32_t openError =
            pf::tapi::lineOpen(app, device, &line, version, 0, reinterpret_cast<std::uintptr_t>(this),
                               pf::tapi::kCallPrivilegeOwner, pf::tapi::kMediaModeDataModem, nullptr);
        if (openError != 0 || line == 0) {
            OXA_WARNING("lineOpen() Failed - 0x%08X, m_hLine = 0x%08X", openError, static_cast<unsigned>(line));
            // The search goes on with the next device, but if no other opens, this more precise
            // failure is what the caller gets.
            result = OXAResult_DorvWanAdapterTapiLineOpenFailed;
            continue;
        }
        OXA_TRACE("lineOpen() OK");
        // The device number is set before the line handle, since a non-zero handle tells the other
        // methods that the device may be used.
        m_deviceId = static_cast<std::int32_t>(device);
        m_hLine = line;
        // The sizes come before listening: the read thread needs the get buffer that
        // GetDevConfigSizes allocates. If either step fails, the line stays stored, which ends the
        // loop, and Disconnect closes it.
        result = GetDevConfigSizes();
        if (result == OXAResult_NoError) result = Listen(true);
    }
    return result;
}

// Asks the driver twice: first with a bare header, to learn how large an answer can get, then with
// a buffer of that size, to obtain the driver's own configuration block. That block's length fixes
// where the data header lies in every later read and write.
OXAResult CAdapterInterface::GetDevConfigSizes() {
    const OXAResult failed = OXAResult_DorvWanAdapterTapiInfoGetConfigFailed;
    const auto device = static_cast<std::uint32_t>(m_deviceId.load());

    pf::tapi::VarString probe{};
    // Offering room for the header alone makes the driver report the size it needs in neededSize.
    probe.totalSize = kRecordHeader;
    probe.stringFormat = pf::tapi::kStringFormatBinary;
    std::uint32_t error = pf::tapi::lineGetDevConfig(device, &probe, pf::wan::kClassGet);
    if (error != 0) {
        OXA_TRACE("TAPI size calculation failed: lineGetDevConfig (WAN_STRING_GET) failed with code 0x%08X", error);
        return failed;
    }
    if (probe.neededSize < 25) {
        OXA_TRACE("TAPI size calculation failed:  unexpected needed size (%d)", static_cast<int>(probe.neededSize));
        return failed;
    }

    OXAMutexLock lock(m_callbackLock);
    m_getBufferSize = probe.neededSize;
    OXA_TRACE("%d bytes needed for get buffer", static_cast<int>(m_getBufferSize));
    m_getBuffer.assign(m_getBufferSize, 0);
    auto* record = reinterpret_cast<pf::tapi::VarString*>(m_getBuffer.data());
    record->totalSize = static_cast<std::uint32_t>(m_getBufferSize);
    record->stringFormat = pf::tapi::kStringFormatBinary;
    error = pf::tapi::lineGetDevConfig(device, record, pf::wan::kClassSize);
    if (error != 0) {
        OXA_TRACE("TAPI size calculation failed: lineGetDevConfig (WAN_STRING_SIZE) failed with code 0x%08X", error);
        return failed;
    }
    m_configSize = record->stringSize;
    // The block and the data header behind it must fit the get buffer, and the block must lie
    // where the record says.
    const std::uint64_t blockEnd = static_cast<std::uint64_t>(record->stringOffset) + m_configSize;
    // The driver's offset and size are checked before anything is copied. Their sum is formed in
    // 64 bits, so an offset near the 32-bit limit cannot wrap round and pass.
    if (m_configSize + 2 * kRecordHeader > m_getBufferSize || record->stringOffset < kRecordHeader ||
        blockEnd > m_getBufferSize) {
        OXA_TRACE("TAPI size calculation failed: unexpected tapi data length = %d", static_cast<int>(m_configSize));
        return failed;
    }
    OXA_TRACE("TAPI requires %d bytes for it's internal dev config data", static_cast<int>(m_configSize));
    // Layout of the set buffer: the driver's block, the data header, then room for the largest
    // frame. With a block of 100 bytes the data header starts at 100 in the set buffer. The get
    // buffer has the string record in front, so there it starts at kRecordHeader + 100.
    m_setBufferSize = m_configSize + kDataHeader + kMaxFrame;
    m_setBuffer.assign(m_setBufferSize, 0);
    m_getHeaderOffset = kRecordHeader + m_configSize;
    m_setHeaderOffset = m_configSize;
    const std::uint8_t* block = m_getBuffer.data() + record->stringOffset;
    std::memcpy(m_setBuffer.data(), block, m_configSize);
    // A separate copy, as the block in the set buffer is refreshed by later writes. Disconnect
    // gives this one back to the driver.
    m_savedConfig.assign(block, block + m_configSize);
    return OXAResult_NoError;
}

OXAResult CAdapterInterface::Listen(bool start) {
    const pf::tapi::HLine line = m_hLine.load();
    OXA_TRACE("CAdapterInterface::Listen(%d), m_hLine = 0x%X", start ? 1 : 0, static_cast<unsigned>(line));
    // Disconnect also calls this when no line was ever opened and ignores the failure.
    if (!line) return OXAResult_DorvWanAdapterTapiListenFailed;
    if (start) {
        // The thread is started before the driver is asked for status messages, so there is
        // already a reader when the first one arrives.
        m_readThread = std::make_unique<pf::Thread>();
        if (!m_readThread->Start([this] { ReadThread(); })) {
            m_readThread.reset();
            return OXAResult_DorvWanAdapterTapiListenFailed;
        }
        pf::tapi::lineSetStatusMessages(line, pf::tapi::kLineDevStateDevSpecific, 0);
    } else {
        // Only turns the messages off. The read thread ends when Disconnect clears the line
        // handle.
        pf::tapi::lineSetStatusMessages(line, 0, 0);
    }
    return OXAResult_NoError;
}

void CAdapterInterface::LineCallback(std::uintptr_t, std::uint32_t message, std::uintptr_t instance,
                                     std::uintptr_t param1, std::uintptr_t, std::uintptr_t) {
    // Non-null only for messages of a line opened by OpenTapiLine. Other messages and other state
    // changes are ignored.
    auto* self = reinterpret_cast<CAdapterInterface*>(instance);
    if (!self || message != pf::tapi::kLineMessageLineDevState || !(param1 & pf::tapi::kLineDevStateDevSpecific))
        return;
    // The miniport holds data.
    self->m_newData = true;
    // The flag is set before the wake, so a reader that is woken finds it, and one in the middle
    // of a pass sees it and asks again.
    self->m_readWake.Set();
}

void CAdapterInterface::ReadThread() {
    OXA_TRACE("ReadThread() started");
    m_readWake.Reset();
    pf::RaiseCurrentThreadPriority();
    if (!m_hLine.load()) {
        OXA_TRACE("Invalid m_hLine...exiting Read Thread");
        return;
    }
    while (m_hLine.load()) {
        // The timeout turns the wait into a poll every 2 seconds, so data is fetched even without
        // a message from the driver.
        m_readWake.Wait(2000);
        // Reset before reading, not after: a message that arrives during the read then sets the
        // event again and the next wait returns at once.
        m_readWake.Reset();
        if (!m_hLine.load()) break;
        ReadFromMiniport();
    }
    OXA_TRACE("ReadThread() finished");
}

void CAdapterInterface::ReadFromMiniport() {
    bool again = false;
    do {
        // Taken anew for each frame, so a waiting Disconnect gets a chance between two frames
        // instead of having to wait for the whole backlog.
        OXAMutexLock readLock(m_readLock);
        // Cleared before the driver is asked. A message that comes in during the call sets it
        // again, and the test at the end of the pass then forces another read.
        m_newData = false;
        again = false;
        std::uint32_t error;
        WanAdapterCallback callback;
        void* user;
        {
            // Covers filling the get buffer, because WriteToMiniport copies the driver's block out
            // of it under the same lock.
            OXAMutexLock callbackLock(m_callbackLock);
            if (m_getBuffer.size() < kRecordHeader || m_deviceId.load() < 0) return;
            auto* record = reinterpret_cast<pf::tapi::VarString*>(m_getBuffer.data());
            // Clears the old offset and size, so that an answer the driver did not give cannot be
            // mistaken for the previous one.
            std::memset(record, 0, kRecordHeader);
            record->totalSize = static_cast<std::uint32_t>(m_getBufferSize);
            record->stringFormat = pf::tapi::kStringFormatBinary;
            error = pf::tapi::lineGetDevConfig(static_cast<std::uint32_t>(m_deviceId.load()), record,
                                               pf::wan::kClassGet);
            // Copied so that the callback can run after m_callbackLock is released; other threads
            // can go on writing frames meanwhile. m_readLock stays held during the callback, which
            // keeps frames in order.
            callback = m_callback;
            user = m_callbackUser;
        }
        // A failed read ends the pass: the next wake or poll tries again, so a miniport that
        // keeps failing is never asked in a busy loop.
        if (error != 0) {
            OXA_TRACE("TAPI read error - %0x08X", error);
            break;
        }
        const WanGetResult got = WanParseGetBuffer(m_getBuffer.data(), m_getBufferSize, m_configSize);
        if (got.status == WanGetStatus::TooSmall) {
            OXA_TRACE("TAPI read failed - buffer too small.  Buffer size = %d, needed %d",
                      static_cast<int>(got.totalSize), static_cast<int>(got.neededSize));
            break;
        }
        if (got.status == WanGetStatus::BadSignature) {
            OXA_TRACE("TAPI read failed - header signature did not match");
            break;
        }
        if (got.status == WanGetStatus::BadLength) {
            OXA_TRACE("TAPI read failed - invalid data size.  Offset = %d, length = %d", static_cast<int>(got.offset),
                      static_cast<int>(got.length));
            break;
        }
        if (got.status == WanGetStatus::Frame) {
            if (callback) {
                // Counted before it is handed up: whoever the frame reaches sees it counted.
                ++m_framesReceived;
                callback(kWanAdapterFrame, got.frame, static_cast<int>(got.length), user);
            } else {
                OXA_TRACE("Callback is NULL, can't transfer data");
            }
        }
        again = got.framePresent;
        // Decides whether to ask again. No frame ends the loop, a frame that is not the last
        // continues it, and a last frame continues it only if a new message has come in since the
        // flag was cleared.
        if (got.framePresent && got.lastFrame && !m_newData.load()) again = false;
    } while (again && m_hLine.load());
}

bool CAdapterInterface::WriteToMiniport(const void* data, int length) {
    // A length of zero is allowed and may come with a null pointer; it sends a data header alone.
    if (!m_hLine.load() || length < 0 || static_cast<std::size_t>(length) > kMaxFrame || (!data && length > 0))
        return false;
    // The header and the frame are filled under the lock: writers of several threads never
    // mix their frames in the one set buffer.
    OXAMutexLock lock(m_callbackLock);
    const std::int32_t device = m_deviceId.load();
    // Looks again under the lock, since Disconnect may have freed the buffer or dropped the device
    // after the first test.
    if (m_setBuffer.size() < m_setHeaderOffset + kDataHeader + kMaxFrame || device < 0) return false;
    std::uint8_t* header = m_setBuffer.data() + m_setHeaderOffset;
    pf::wan::DataHeader h{};
    h.signature = pf::wan::kDataSignature;
    h.version = pf::wan::kDataVersion;
    h.noFrame = pf::wan::kNoFrameMarker;
    h.length = static_cast<std::uint32_t>(length);
    // Counted from the start of the data header, so it does not depend on the size of the driver's
    // block in front.
    h.offset = kDataHeader;
    std::memcpy(header, &h, sizeof h);
    if (length > 0) std::memcpy(header + kDataHeader, data, static_cast<std::size_t>(length));
    // The miniport's block as its last answer gave it.
    const auto* record = reinterpret_cast<const pf::tapi::VarString*>(m_getBuffer.data());
    // Takes the block over only if it lies wholly inside the get buffer. After a failed read the
    // header may hold just the zeros ReadFromMiniport put there; the test then fails and the block
    // of the previous write is sent again.
    if (record->stringOffset >= kRecordHeader && record->stringSize >= m_configSize &&
        static_cast<std::uint64_t>(record->stringOffset) + m_configSize <= m_getBuffer.size())
        std::memcpy(m_setBuffer.data(), m_getBuffer.data() + record->stringOffset, m_configSize);
    // Sends only the used part of the buffer: block, data header and the frame's own length, not
    // the full room for kMaxFrame.
    const std::uint32_t error = pf::tapi::lineSetDevConfig(
        static_cast<std::uint32_t>(device), m_setBuffer.data(),
        static_cast<std::uint32_t>(m_setHeaderOffset + kDataHeader + static_cast<std::size_t>(length)),
        pf::wan::kClassSet);
    if (error != 0) {
        OXA_WARNING("TAPI send error - %0x08X", error);
        return false;
    }
    ++m_framesSent;
    return true;
}

bool CAdapterInterface::IsAdapterOK() {
    char lineName[64];
    std::snprintf(lineName, sizeof lineName, "%s 1", kMiniportName);
    pf::tapi::HLineApp app = 0;
    std::uint32_t devices = 0;
    if (pf::tapi::lineInitialize(&app, nullptr, &LineCallback, lineName, &devices) != 0) {
        OXA_TRACE("CAdapterInterface::IsAdapterOK() - lineInitialize Failed");
        return false;
    }
    bool found = false;
    std::vector<std::uint8_t> caps(kDevCapsSize);
    for (std::uint32_t device = 0; device < devices && !found; ++device) {
        std::uint32_t version = 0;
        std::string name;
        if (!QueryLine(app, device, caps, &version, &name)) continue;
        if (LineNameMatches(name, lineName)) {
            OXA_TRACE("Adapter Found");
            found = true;
        }
    }
    // Reached whether or not the line was found, since the loop has no early return; the handle
    // would otherwise stay open.
    pf::tapi::lineShutdown(app);
    return found;
}

// ---------------------------------------------------------------------------------------------
// The dial-up side

OXAResult CAdapterInterface::ConnectRas() {
    // The monitor program's window ("Borvane_MonitorClass") would be asked to close here; this
    // system has no window of another program to reach.
    CheckTapiLocation();
    OXAResult result = CreatePhonebookEntry();
    if (result == OXAResult_NoError) {
        StartTrayIconRemover();
        result = DialRas();
    }
    // Every local failure, from a missing library to a refused dial, is given to the service as a
    // second way. SvcConnectRas hands the same failure back if the service cannot help.
    if (OxaFailed(result)) {
        OXA_TRACE("ConnectRas() failed - 0x%08X....trying SvcConnectRas()", result);
        return SvcConnectRas(result);
    }
    return result;
}

OXAResult CAdapterInterface::CreatePhonebookEntry() {
    if (!m_rasEnumDevices || !m_rasGetEntryProperties || !m_rasSetEntryProperties)
        return OXAResult_DorvWanAdapterRasNotInstalled;

    // One record is offered first. If that is too small, the call reports the bytes it needs and
    // is repeated once. The size member of the first record tells the library which structure
    // layout the caller uses.
    std::vector<pf::ras::DeviceRecord> devices(1);
    devices[0].size = sizeof(pf::ras::DeviceRecord);
    std::uint32_t bytes = sizeof(pf::ras::DeviceRecord), count = 0;
    std::uint32_t error = m_rasEnumDevices(devices.data(), &bytes, &count);
    if (error == pf::ras::kErrorBufferTooSmall && bytes > 0) {
        // The division rounds down, so one record is added to cover a remainder: space for 2.5
        // records gives 3, and space for exactly 3 gives 4.
        devices.assign(bytes / sizeof(pf::ras::DeviceRecord) + 1, pf::ras::DeviceRecord{});
        devices[0].size = sizeof(pf::ras::DeviceRecord);
        bytes = static_cast<std::uint32_t>(devices.size() * sizeof(pf::ras::DeviceRecord));
        error = m_rasEnumDevices(devices.data(), &bytes, &count);
    }
    if (error != 0 || count == 0) return OXAResult_DorvWanAdapterRasNoDevices;
    // The count comes from the library; it is held to the records that really exist before they
    // are indexed.
    if (count > devices.size()) count = static_cast<std::uint32_t>(devices.size());
    for (auto& d : devices) {
        d.deviceName[sizeof d.deviceName - 1] = 0;
        d.deviceType[sizeof d.deviceType - 1] = 0;
    }

    char lineName[64];
    std::snprintf(lineName, sizeof lineName, "%s %u", kMiniportName, m_lineIndex + 1);
    OXA_TRACE("Looking for RAS device '%s'", lineName);
    const pf::ras::DeviceRecord* found = nullptr;
    for (std::uint32_t i = 0; i < count && !found; ++i) {
        OXA_TRACE("Checking RAS device '%s'", devices[i].deviceName);
        // The numbered name is compared without regard to case and must match whole, unlike the
        // prefix match used for telephony lines.
        if (!strcasecmp(devices[i].deviceName, lineName)) {
            OXA_TRACE("Match Found!");
            found = &devices[i];
        }
    }
    if (!found) {
        OXA_TRACE("Specific match not found, trying for RAS device '%s'", kMiniportName);
        for (std::uint32_t i = 0; i < count && !found; ++i)
            if (!std::strcmp(devices[i].deviceName, kMiniportName)) found = &devices[i];
    }
    if (!found) {
        OXA_TRACE("CreatePhonebookEntry() - Device not found");
        return OXAResult_DorvWanAdapterRasDeviceNotFound;
    }

    pf::ras::EntryRecord entry{};
    entry.size = sizeof entry;
    if (IsNt5OrLater()) {
        OXA_TRACE("CAdapterInterface::CreatePhonebookEntry() : Querying defaults from windows");
        std::uint32_t size = sizeof entry;
        // An empty entry name asks for the system's default properties. Only the structure size it
        // reports is kept, so that the entry is written back in the size this system understands;
        // the other defaults are cleared.
        if (m_rasGetEntryProperties(nullptr, "", &entry, &size, nullptr, nullptr) == 0) {
            const std::uint32_t reported = entry.size;
            entry = pf::ras::EntryRecord{};
            entry.size = reported;
        } else {
            entry = pf::ras::EntryRecord{};
            entry.size = sizeof entry;
        }
    }
    OXA_TRACE("Using device '%s' of type '%s'", found->deviceName, found->deviceType);
    CopyText(entry.deviceName, found->deviceName);
    CopyText(entry.deviceType, found->deviceType);
    entry.options = m_setDefaultRoute ? pf::ras::kOptionRemoteDefaultGateway : 0;
    entry.netProtocols = pf::ras::kNetProtocolIp;
    entry.framingProtocol = pf::ras::kFramingPpp;
    // Only fills the entry's number. DialRas supplies the number that is really dialled in its
    // parameters.
    CopyText(entry.localPhoneNumber, "0.0.0.0");
    error = m_rasSetEntryProperties(nullptr, m_entryName, &entry, entry.size, nullptr, 0);
    if (error != 0) {
        OXA_TRACE("RasSetEntryProperties() FAILED!!!");
        switch (error) {
            case 87: return OXAResult_DorvWanAdapterPhoneBookInvalidParameter;
            case 610: return OXAResult_DorvWanAdapterPhoneBookBufferInvalid;
            case 621: return OXAResult_DorvWanAdapterPhoneBookOpenFailed;
            default: return OXAResult_DorvWanAdapterCreatePhoneBookFailed;
        }
    }
    // Comes after the entry was written. A value that cannot be stored does not fail the connect.
    SetProfileValues();
    return OXAResult_NoError;
}

bool CAdapterInterface::SetProfileValue(const char* key, const char* valueName, std::uint32_t value) {
    OXARegistry registry(pf::registry::Root::CurrentUser);
    if (registry.CreateKey(key) != OXAResult_NoError) return false;
    // A 4-byte binary value, as the profile keeps it.
    return registry.WriteValue(nullptr, pf::registry::kTypeBinary, valueName, &value) == OXAResult_NoError;
}

void CAdapterInterface::SetProfileValues() {
    // Gives a key such as "RemoteAccess\Profile\The Internet (1)". Both values are set to 0, to
    // stop the system from ending the connection by itself.
    const std::string key = std::string(kProfileKey) + m_entryName;
    SetProfileValue(key.c_str(), "EnableAutodisconnect", 0);
    SetProfileValue(key.c_str(), "EnableExitDisconnect", 0);
}

OXAResult CAdapterInterface::DialRas() {
    if (!m_rasDial || !m_rasGetConnectStatus || !m_rasHangUp) return OXAResult_DorvWanAdapterRasNotInstalled;

    pf::ras::DialParams params{};
    params.size = sizeof params;
    CopyText(params.entryName, m_entryName);
    std::snprintf(params.phoneNumber, sizeof params.phoneNumber, "%d.0.0.0", static_cast<int>(m_lineIndex + 1));
    CopyText(params.userName, m_userName);
    CopyText(params.password, m_password);

    if (m_rasSetCredentials && m_rasGetCredentials) {
        OXA_TRACE("Setting credentials");
        // Gives the stored credentials a name when the user set none. The dial parameters carry
        // the same text from here on.
        if (!params.userName[0]) CopyText(params.userName, "User Name");
        // The entry's own credentials only: never the machine's defaults for every user.
        pf::ras::Credentials credentials{};
        credentials.size = sizeof credentials;
        credentials.mask = pf::ras::kCredentialUserName | pf::ras::kCredentialPassword;
        CopyText(credentials.userName, params.userName);
        CopyText(credentials.password, params.password);
        if (m_rasSetCredentials(nullptr, m_entryName, &credentials, 0) == 0) {
            OXA_TRACE("RasSetCredentials() OK");
            pf::ras::Credentials back{};
            back.size = sizeof back;
            back.mask = credentials.mask;
            // The returned mask tells which fields were filled. Only when it holds both flags does
            // the password read back replace the one that was set; otherwise the dial uses the
            // original.
            if (m_rasGetCredentials(nullptr, m_entryName, &back) == 0 &&
                (back.mask & pf::ras::kCredentialDefault) && (back.mask & pf::ras::kCredentialPassword)) {
                back.password[sizeof back.password - 1] = 0;
                CopyText(params.password, back.password);
            }
            explicit_bzero(&back, sizeof back);
        }
        explicit_bzero(&credentials, sizeof credentials);
    }

    // The dial call expects a zero handle on entry, and RasDialFunc1 matches events by this
    // handle, so an old value must not remain. The old dial error is cleared for the same reason,
    // as the wait below ends on any non-zero one.
    ConnHandle().store(0);
    m_dialError = 0;
    const std::uint32_t error =
        m_rasDial(nullptr, nullptr, &params, 1, reinterpret_cast<void*>(&CAdapterInterface::RasDialFunc1), &m_hRasConn);
    // The dial call has returned, so the local copy of the password is wiped on success and
    // failure alike.
    explicit_bzero(params.password, sizeof params.password);

    OXAResult result = OXAResult_NoError;
    if (error != 0) {
        m_dialError = error;
        // A failed dial can still leave a handle behind, and that has to be hung up or the port
        // stays in use.
        if (const pf::ras::RasConnHandle handle = ConnHandle().exchange(0)) m_rasHangUp(handle);
        result = OXAResult_DorvWanAdapterRasDialFailed;
    } else {
        // The dial goes on; wait only until its connection handle is valid.
        pf::ras::ConnStatus status{};
        status.size = sizeof status;
        std::uint32_t answer = pf::ras::kErrorInvalidHandle;
        // Asks every 10 ms for about 5 seconds. An answer other than "invalid handle" ends the
        // wait, and so does an error that OnDialEvent stored from the notifier's thread. Success
        // therefore means that the dial is under way; the connected state arrives later as an
        // event.
        for (int waited = 0; waited <= 5000; waited += 10) {
            answer = m_rasGetConnectStatus(ConnHandle().load(), &status);
            if (answer != pf::ras::kErrorInvalidHandle || m_dialError.load() != 0) break;
            OxaSleep(10);
        }
        // Any answer but success is a failure, not only the lasting invalid handle.
        if (answer != 0 || m_dialError.load() != 0) result = OXAResult_DorvWanAdapterRasDialTimedOut;
    }
    // Turns dial-up errors from 600 to 800 into a result range of their own, so an error of 691
    // becomes OXAResult_DorvWanAdapterDUNBase + 91. Errors outside the range keep the general
    // result chosen above.
    const std::uint32_t dialError = m_dialError.load();
    if (OxaFailed(result) && dialError >= 600 && dialError <= 800)
        result = OXAResult_DorvWanAdapterDUNBase + (dialError - 600);
    return result;
}

void CAdapterInterface::RasDialFunc1(pf::ras::RasConnHandle connection, std::uint32_t message, std::uint32_t state,
                                     std::uint32_t error, std::uint32_t extendedError) {
    // The notifier gets no user pointer, so the owner is found by its connection handle. Handle 0
    // is refused because an idle interface holds 0 too, and an event that matches neither slot is
    // dropped.
    for (auto& slot : g_interfaces) {
        CAdapterInterface* self = slot.load();
        if (self && connection != 0 && self->ConnHandle().load() == connection) {
            self->OnDialEvent(connection, message, state, error, extendedError);
            return;
        }
    }
}

bool CAdapterInterface::ServicePipeOpen() {
    // An open pipe means that the service holds the connection. DisconnectRas and OnDialEvent use
    // this to choose between the service and the local library.
    OXAMutexLock lock(m_callbackLock);
    return m_servicePipe.IsOpen();
}

// Handles the events of both ways of dialling: RasDialFunc1 passes on those of the local library,
// and ServiceThread calls it with connection and message 0. It updates the address, the phonebook
// entry and the dial error first and then reports to the callback.
void CAdapterInterface::OnDialEvent(pf::ras::RasConnHandle connection, std::uint32_t message, std::uint32_t state,
                                    std::uint32_t error, std::uint32_t extendedError) {
    if (state == pf::ras::kStateConnected) {
        OXA_TRACE("**** RasDialFunc1, RASCS_Connected, getting IP address");
        // With the service in use, ServiceThread has already stored the address it received, so
        // the local library is not asked.
        if (ServicePipeOpen()) {
            OXAMutexLock lock(m_callbackLock);
            OXA_TRACE("**** RasDialFunc1, RASCS_Connected, IP address: %s", m_ipAddressText);
        } else {
            std::vector<std::uint8_t> buffer(sizeof(pf::ras::PppIpProjection));
            std::uint32_t size = static_cast<std::uint32_t>(buffer.size());
            bool ok = false;
            if (m_rasGetProjectionInfo) {
                // Used for both attempts. It takes the buffer's address anew each time, because
                // enlarging the buffer may move it, and sets the structure size again since the
                // larger buffer starts out zeroed.
                auto ask = [&] {
                    auto* projection = reinterpret_cast<pf::ras::PppIpProjection*>(buffer.data());
                    projection->size = sizeof(pf::ras::PppIpProjection);
                    return m_rasGetProjectionInfo(connection, pf::ras::kProjectionPppIp, buffer.data(), &size);
                };
                std::uint32_t answer = ask();
                // One retry only, and only for a size that has really grown and stays below 65536,
                // so an odd answer cannot cause a huge allocation.
                if (answer == pf::ras::kErrorBufferTooSmall && size > buffer.size() && size < 65536) {
                    buffer.assign(size, 0);
                    answer = ask();
                }
                ok = answer == 0;
            }
            if (ok) {
                const auto* projection = reinterpret_cast<const pf::ras::PppIpProjection*>(buffer.data());
                char text[16];
                // The field is copied and terminated by hand; 16 bytes hold the longest dotted
                // address, 15 characters, and its zero.
                std::memcpy(text, projection->ipAddress, sizeof text);
                text[sizeof text - 1] = 0;
                SetIPAddressText(text);
            } else {
                // An empty text, so that the address of an earlier connection is not shown for
                // this one.
                SetIPAddressText("");
            }
            {
                OXAMutexLock lock(m_callbackLock);
                OXA_TRACE("**** RasDialFunc1, RASCS_Connected, IP address: %s", m_ipAddressText);
            }
            // The running connection no longer needs its phonebook entry. CreateVpnEntry may then
            // write a different entry under the same name.
            if (m_deleteEntryAfterConnect && m_entryName[0] && m_rasDeleteEntry) {
                m_rasDeleteEntry(nullptr, m_entryName);
                CreateVpnEntry();
            }
            SetProfileValues();
        }
    } else if (state == pf::ras::kStateDisconnected) {
        if (m_rasDeleteEntry && m_entryName[0]) m_rasDeleteEntry(nullptr, m_entryName);
        // Only tells the thread to stop. StopTrayIconRemover joins it later, so the notifier is
        // not held up here.
        m_trayIconStop = true;
    }
    // Stored before the callback runs and outside its lock, so DialRas can end its wait without
    // waiting for the user's handler. An event without an error leaves an earlier error in place.
    if (error != 0) m_dialError = error;

    OXAMutexLock lock(m_callbackLock);
    if (m_callback) {
        // The record lives on this stack, so the callback must copy what it wants to keep. Unlike
        // frames, dial events are delivered with m_callbackLock held, and a slow handler therefore
        // holds up writes.
        const RasStatusRecord record{static_cast<std::uint32_t>(connection), message, state, error, extendedError};
        m_callback(kWanAdapterDialEvent, &record, sizeof record, m_callbackUser);
    }
}

// Searches the system's active connections for the current entry name and returns 0 when there is
// none or the list cannot be read. It finds connections that this object did not dial itself.
pf::ras::RasConnHandle CAdapterInterface::FindRasConnection() {
    if (!m_rasEnumConnections) return 0;
    std::vector<pf::ras::ConnRecord> records(100);
    records[0].size = sizeof(pf::ras::ConnRecord);
    std::uint32_t bytes = static_cast<std::uint32_t>(records.size() * sizeof(pf::ras::ConnRecord)), count = 0;
    std::uint32_t error = m_rasEnumConnections(records.data(), &bytes, &count);
    // 100 records are normally enough; a longer list is fetched again with the size the library
    // asked for.
    if (error == pf::ras::kErrorBufferTooSmall) {
        records.assign(bytes / sizeof(pf::ras::ConnRecord) + 1, pf::ras::ConnRecord{});
        records[0].size = sizeof(pf::ras::ConnRecord);
        bytes = static_cast<std::uint32_t>(records.size() * sizeof(pf::ras::ConnRecord));
        error = m_rasEnumConnections(records.data(), &bytes, &count);
    }
    if (error != 0) return 0;
    if (count > records.size()) count = static_cast<std::uint32_t>(records.size());
    for (std::uint32_t i = 0; i < count; ++i) {
        records[i].entryName[sizeof records[i].entryName - 1] = 0;
        if (!strcasecmp(records[i].entryName, m_entryName)) {
            OXA_TRACE("Existing connection found");
            return records[i].handle;
        }
    }
    return 0;
}

void CAdapterInterface::DisconnectRas() {
    if (ServicePipeOpen()) {
        SvcDisconnectRas();
    } else {
        pf::ras::RasConnHandle handle = ConnHandle().load();
        // No handle, but a name: the connection may have been left by an earlier run, so it is
        // looked up by its entry name.
        if (!handle && m_entryName[0]) {
            OXA_TRACE("Looking for an existing connection");
            handle = FindRasConnection();
        }
        if (handle && m_rasHangUp && m_rasGetConnectStatus) {
            OXA_TRACE("Hanging up an existing RAS connection");
            m_rasHangUp(handle);
            pf::ras::ConnStatus status{};
            status.size = sizeof status;
            // Hanging up only starts the disconnection. The handle turns invalid once it is
            // complete, and the port should not be dialled again before that, so this waits up to
            // 20 seconds.
            for (int waited = 0; waited < 20000; waited += 10) {
                if (m_rasGetConnectStatus(handle, &status) == pf::ras::kErrorInvalidHandle) break;
                OxaSleep(10);
            }
        }
    }
    ConnHandle().store(0);
    StopTrayIconRemover();
    if (m_rasDeleteEntry && m_entryName[0]) m_rasDeleteEntry(nullptr, m_entryName);
    // Marks the work as done: a second DisconnectRas neither searches for the connection nor
    // deletes the entry again.
    m_entryName[0] = 0;
    OXA_TRACE("DisconnectRas() - finished");
}

void CAdapterInterface::CreateVpnEntry() {
    const std::string iniPath = pf::ProgramDirectory() + "wan.ini";
    // A non-zero Disable value in the VPN section of wan.ini switches this off.
    if (WanIniFileInteger(iniPath, "VPN", "Disable", 0) != 0) return;
    if (!m_rasEnumConnections || !m_rasEnumDevices || !m_rasSetEntryProperties) return;

    std::vector<pf::ras::ConnRecord> connections(100);
    connections[0].size = sizeof(pf::ras::ConnRecord);
    std::uint32_t bytes = static_cast<std::uint32_t>(connections.size() * sizeof(pf::ras::ConnRecord));
    std::uint32_t running = 0;
    const std::uint32_t error = m_rasEnumConnections(connections.data(), &bytes, &running);
    // Goes on only when at least two connections are active, so one exists besides the one just
    // made. Only the count is used, which is why a buffer too small for the list is no failure
    // here.
    if ((error != 0 && error != pf::ras::kErrorBufferTooSmall) || running < 2) return;

    std::vector<pf::ras::DeviceRecord> devices(1);
    devices[0].size = sizeof(pf::ras::DeviceRecord);
    std::uint32_t deviceBytes = sizeof(pf::ras::DeviceRecord), count = 0;
    std::uint32_t answer = m_rasEnumDevices(devices.data(), &deviceBytes, &count);
    if (answer == pf::ras::kErrorBufferTooSmall && deviceBytes > 0) {
        devices.assign(deviceBytes / sizeof(pf::ras::DeviceRecord) + 1, pf::ras::DeviceRecord{});
        devices[0].size = sizeof(pf::ras::DeviceRecord);
        deviceBytes = static_cast<std::uint32_t>(devices.size() * sizeof(pf::ras::DeviceRecord));
        answer = m_rasEnumDevices(devices.data(), &deviceBytes, &count);
    }
    if (answer != 0) return;
    if (count > devices.size()) count = static_cast<std::uint32_t>(devices.size());
    const pf::ras::DeviceRecord* vpn = nullptr;
    for (std::uint32_t i = 0; i < count && !vpn; ++i) {
        devices[i].deviceType[sizeof devices[i].deviceType - 1] = 0;
        devices[i].deviceName[sizeof devices[i].deviceName - 1] = 0;
        // The first device of type "vpn" is taken, in any case of letters; the device's name does
        // not matter.
        if (!strcasecmp(devices[i].deviceType, "vpn")) vpn = &devices[i];
    }
    if (!vpn) return;

    pf::ras::EntryRecord entry{};
    entry.size = sizeof entry;
    CopyText(entry.deviceName, vpn->deviceName);
    CopyText(entry.deviceType, vpn->deviceType);
    entry.options = m_setDefaultRoute ? pf::ras::kOptionRemoteDefaultGateway : 0;
    entry.netProtocols = pf::ras::kNetProtocolIp;
    entry.framingProtocol = pf::ras::kFramingPpp;
    CopyText(entry.localPhoneNumber, "192.168.0.1");
    // Reuses the name of the dial-up entry, which OnDialEvent deleted just before. The profile
    // values are written only if the entry could be stored.
    if (m_rasSetEntryProperties(nullptr, m_entryName, &entry, entry.size, nullptr, 0) == 0) SetProfileValues();
}

// ---------------------------------------------------------------------------------------------
// The outside services

OXAResult CAdapterInterface::SvcConnectRas(OXAResult result) {
    if (!IsNt5OrLater()) return result;
    const char* name = m_lineIndex == 0 ? pf::ras::kRasServicePipe1 : pf::ras::kRasServicePipe2;
    OXA_TRACE("Connecting to the service at '%s'", name);
    pf::pipes::Connection connection;
    // The password goes to the service: only a server of root or of this user is used.
    const pf::pipes::Status status =
        pf::pipes::Connection::Connect(name, 1000, pf::pipes::PeerPolicy::RootOrSelf(), &connection);
    if (status == pf::pipes::Status::NotFound || status == pf::pipes::Status::Timeout) {
        OXA_TRACE("Service is not available");
        return result;
    }
    if (status != pf::pipes::Status::Ok) {
        OXA_TRACE("Connection to the service failed");
        return result;
    }
    OXA_TRACE("Connected to the service");
    {
        // The pipe becomes visible to the other methods only here, whole and under the lock.
        OXAMutexLock lock(m_callbackLock);
        m_servicePipe = std::move(connection);
    }
    std::uint64_t drained;
    // Empties the stop signal that an earlier SvcDisconnectRas may have left; with it still set,
    // the new service thread would end at its first poll.
    while (read(m_serviceStopFd, &drained, sizeof drained) > 0) {
    }
    m_serviceThread = std::make_unique<pf::Thread>();
    // The thread must run before the command is sent, because it is the one that receives the
    // return code SendServiceCommand waits for.
    if (!m_serviceThread->Start([this] { ServiceThread(); })) {
        m_serviceThread.reset();
        SvcDisconnectRas();
        return result;
    }

    std::uint8_t request[pf::ras::kRasConnectRequestSize] = {};
    PutWord(request, pf::ras::kServiceCommandConnect);
    PutWord(request + 4, m_setDefaultRoute ? 1 : 0);
    // Fixed layout: command at 0, default route flag at 4, user name at 8, password at 264. Each
    // text has 256 bytes (8 + 256 = 264) but only 255 are copied, so the name's last byte at 263
    // stays zero as its terminator.
    std::memcpy(request + 8, m_userName, 255);
    std::memcpy(request + 264, m_password, 255);
    const int code = SendServiceCommand(request, sizeof request);
    // The request holds the password in plain text, so it is wiped as soon as it has been sent.
    explicit_bzero(request, sizeof request);
    if (code == 0) {
        result = OXAResult_NoError;
        OXA_TRACE("Service successfully connected RAS");
    } else {
        OXA_TRACE("Service RAS connect failed");
    }
    if (OxaFailed(result)) SvcDisconnectRas();
    return result;
}

int CAdapterInterface::SendServiceCommand(const void* buffer, std::size_t size) {
    // Both are reset before the write, as the answer may arrive before the wait begins. The preset
    // -1 is also what a timeout returns, so no answer counts as a failure.
    m_serviceReturnEvent.Reset();
    m_serviceReturnCode = -1;
    {
        OXAMutexLock lock(m_callbackLock);
        if (!m_servicePipe.IsOpen()) return -1;
        OXA_TRACE("Sending %d bytes to the service", static_cast<int>(size));
        if (m_servicePipe.Write(buffer, size, 10000) != pf::pipes::Status::Ok) {
            OXA_TRACE("WriteFile to the service failed");
            return -1;
        }
    }
    // Waits outside m_callbackLock: ServiceThread needs that lock to fetch the pipe's descriptor
    // and to deliver dial events, and could not bring the answer otherwise.
    m_serviceReturnEvent.Wait(10000);
    const int code = m_serviceReturnCode.load();
    OXA_TRACE("Command completed with a return code of %d", code);
    return code;
}

void CAdapterInterface::ServiceThread() {
    OXA_TRACE("Service thread started");
    std::uint8_t buffer[pf::ras::kServiceMessageMax];
    for (;;) {
        int fd;
        {
            OXAMutexLock lock(m_callbackLock);
            fd = m_servicePipe.Fd();
        }
        if (fd < 0) break;
        OXA_TRACE("Waiting for data from service");
        // Waits without a time limit for either the pipe or the stop signal; SvcDisconnectRas uses
        // the latter to end the thread. An interrupted poll simply starts over.
        pollfd p[2] = {{fd, POLLIN, 0}, {m_serviceStopFd, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) continue;
        if (p[1].revents) {
            OXA_TRACE("Service thread terminated, disconnecting...");
            break;
        }
        std::size_t size = 0;
        const pf::pipes::Status status = m_servicePipe.Read(buffer, sizeof buffer, &size, 0);
        // MoreData counts as a read that worked: the part that fitted the buffer is parsed like a
        // whole message.
        if (status != pf::pipes::Status::Ok && status != pf::pipes::Status::MoreData) {
            OXA_TRACE("ReadFile from the pipe failed");
            break;
        }
        OXA_TRACE("Received data from service");
        const WanServiceMessage message = WanParseServiceMessage(buffer, size);
        switch (message.kind) {
            case WanServiceKind::TooShort: OXA_TRACE("Invalid service packet - %d bytes", static_cast<int>(size)); break;
            case WanServiceKind::ReturnCode:
                OXA_TRACE("Serivce sent back a return code of %d", static_cast<int>(message.code));
                // The code is stored before the event, so SendServiceCommand reads the new value
                // when it wakes.
                m_serviceReturnCode = static_cast<std::int32_t>(message.code);
                m_serviceReturnEvent.Set();
                break;
            case WanServiceKind::ShortReturnCode:
                OXA_TRACE("Invalid return code packet - %d bytes", static_cast<int>(size));
                break;
            case WanServiceKind::Status: {
                OXA_TRACE("Serivce sent a progress indication.  Status = %d, error = %d",
                          static_cast<int>(message.state), static_cast<int>(message.error));
                const std::uint8_t* a = message.address;
                if (a[0] || a[1] || a[2] || a[3]) SetIPAddressText(WanAddressText(a).c_str());
                OnDialEvent(0, 0, message.state, message.error, message.extendedError);
                break;
            }
            case WanServiceKind::ShortStatus:
                OXA_TRACE("Invalid RAS status packet - %d bytes", static_cast<int>(size));
                break;
            case WanServiceKind::Unknown:
                OXA_TRACE("Unknown incoming service code : %d", static_cast<int>(message.code));
                break;
        }
    }
    {
        OXAMutexLock lock(m_callbackLock);
        // Also runs when the service ends the conversation. From then on ServicePipeOpen is false
        // and the local library is in charge again.
        m_servicePipe.Close();
    }
    OXA_TRACE("Service thread finished");
}

void CAdapterInterface::SvcDisconnectRas() {
    OXA_TRACE("Asking the service to disconnect RAS");
    const std::uint64_t one = 1;
    // Makes the stop descriptor readable and so wakes the thread from its poll; it must be written
    // before the join. If no thread runs, the signal stays set until SvcConnectRas drains it.
    [[maybe_unused]] const ssize_t n = write(m_serviceStopFd, &one, sizeof one);
    if (m_serviceThread) {
        m_serviceThread->Join(5000);
        m_serviceThread.reset();
    }
    {
        // Closing the pipe is the hang-up.
        OXAMutexLock lock(m_callbackLock);
        // The thread closes the pipe itself on its way out; this also covers the case where it
        // could not be started.
        m_servicePipe.Close();
    }
    OXA_TRACE("Disconnect complete");
}

void CAdapterInterface::SvcInitTapi() {
    if (!IsNt5OrLater()) return;
    pf::pipes::Connection pipe;
    // A missing service is no error: the method returns and the connect goes on with telephony as
    // it is.
    if (pf::pipes::Connection::Connect(pf::ras::kTapiServicePipe, 1000, pf::pipes::PeerPolicy::RootOrSelf(), &pipe) !=
        pf::pipes::Status::Ok) {
        OXA_TRACE("TAPI pipe does not exist");
        return;
    }
    OXA_TRACE("Connected to the TAPI pipe");
    OXA_TRACE("Initializing TAPI");
    std::uint8_t request[4];
    PutWord(request, pf::ras::kTapiCommandInitialize);
    if (pipe.Write(request, sizeof request, 10000) != pf::pipes::Status::Ok) {
        OXA_TRACE("Write file failed");
    } else {
        std::uint8_t buffer[pf::ras::kServiceMessageMax];
        // A service that never settles the exchange must not hold up the connect for ever.
        const std::uint32_t start = OxaGetTicks();
        for (;;) {
            // The unsigned difference stays right when the tick counter wraps: from 0xFFFFFFF0 to
            // 0x10 it gives 32. Each read gets only what is left of the 10 seconds, so after 4000
            // ms the next one may take 6000.
            const std::uint32_t spent = OxaGetTicks() - start;
            std::size_t size = 0;
            const pf::pipes::Status status =
                spent < 10000 ? pipe.Read(buffer, sizeof buffer, &size, static_cast<int>(10000 - spent))
                              : pf::pipes::Status::Timeout;
            if (status != pf::pipes::Status::Ok && status != pf::pipes::Status::MoreData) {
                OXA_TRACE("Initialize Tapi failed");
                break;
            }
            const WanServiceMessage message = WanParseServiceMessage(buffer, size);
            // Messages that are too short, or are something other than a return code, do not end
            // the exchange; the loop reads on until the code arrives or the time is up.
            if (message.kind == WanServiceKind::TooShort) {
                OXA_TRACE("Invalid response - %d bytes", static_cast<int>(size));
            } else if (message.kind == WanServiceKind::ShortReturnCode) {
                OXA_TRACE("Invalid return code packet - %d bytes", static_cast<int>(size));
            } else if (message.kind == WanServiceKind::ReturnCode) {
                OXA_TRACE("Return code = 0x%08X", message.code);
                break;
            }
        }
    }
    pipe.Close();
    OXA_TRACE("Disconnected the TAPI pipe");
}

// ---------------------------------------------------------------------------------------------
// Windows 98 and ME tasks

void CAdapterInterface::CheckTapiLocation() {
    if (!IsWindows9x()) return;
    OXA_TRACE("CAdapterInterface::CheckTapiLocation()");
    OXARegistry registry(pf::registry::Root::LocalMachine);
    if (registry.CreateKey(kLocationsKey) != OXAResult_NoError) {
        OXA_TRACE("Could not open/create registry key");
        return;
    }
    std::uint32_t type = 0;
    char* data = nullptr;
    std::uint32_t count = 0;
    // The count is taken only from a double word value. A value that is missing or has another
    // type leaves it at 0 and is treated like an empty list.
    if (registry.ReadValue(nullptr, "NumEntries", &type, &data) == OXAResult_NoError && data &&
        type == pf::registry::kTypeDword)
        std::memcpy(&count, data, 4);
    OXARegistry::FreeBuffer(data);
    OXA_TRACE("Current locations count = %d", static_cast<int>(count));
    // Telephony on these systems expects at least one dialling location, so an empty list is given
    // a count of 1; an existing count is left alone.
    if (count == 0) {
        OXA_TRACE("Setting current locations count to 1");
        const std::uint32_t one = 1;
        registry.WriteValue(nullptr, pf::registry::kTypeDword, "NumEntries", &one);
    }
}

void CAdapterInterface::StartTrayIconRemover() {
    if (!IsWindows9x()) return;
    m_trayIconStop = false;
    m_trayIconThread = std::make_unique<pf::Thread>();
    // A thread that cannot start is dropped without an error, since the dial does not depend on
    // it.
    if (!m_trayIconThread->Start([this] { TrayIconRemoverThread(); })) m_trayIconThread.reset();
}

void CAdapterInterface::TrayIconRemoverThread() {
    // The dial-up status icon belongs to a dialog window titled with the entry name. This
    // system shows no such window, so each walk finds nothing to remove; the task still ends
    // only when told to, as the dial expects.
    while (!m_trayIconStop.load()) OxaSleep(100);
}

void CAdapterInterface::StopTrayIconRemover() {
    // Set even when no thread exists, which does no harm because StartTrayIconRemover clears it
    // before each start.
    m_trayIconStop = true;
    if (m_trayIconThread) {
        m_trayIconThread->Join(5000);
        m_trayIconThread.reset();
    }
}
