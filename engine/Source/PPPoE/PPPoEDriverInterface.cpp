/*
 * Brings up the packet driver's helper service, lists the Ethernet adapters it offers and moves
 * raw packets and settings through it. The constructor registers and starts the service, falling
 * back to an outside loading service over a pipe when registration fails, and then fills the
 * adapter table. After that a caller opens an adapter, prepares a packet record with an event and
 * a buffer, and sends or receives with it. Completion of an overlapped operation sets the record's
 * event, which the waiting methods rely on. Failures to open the driver are kept in a last-result
 * value guarded by its own lock.
 */
#include "PPPoE/PPPoEDriverInterface.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "PPPoE/PPPoELog.h"
#include "oxaPlatform.h"
#include "oxaWait.h"
#include "platform/pipes/message_pipe.h"
#include "platform/services/service_manager.h"

namespace {

constexpr OXAResult kUnableToOpenDriver = OXAResult_PPPoEUnableToOpenDriver;
constexpr char kServicePipe[] = "\\\\.\\pipe\\OXA Remote Service Manager";
constexpr std::uint32_t kServicePipeWaitMs = 10000;
constexpr std::uint32_t kServiceStartCommand = 2;
constexpr std::uint32_t kServiceStopCommand = 3;

// The request to the outside driver-loading service.
struct ServiceRequest {
    // The field order and sizes are the message format sent over the pipe, so they must not change
    // on this side alone.
    std::uint32_t command;
    char serviceName[256];
    char imagePath[256];
};
// 4 + 256 + 256 = 516: the asserts make sure that the compiler adds no padding between or after
// the fields.
static_assert(sizeof(ServiceRequest) == 516);
static_assert(offsetof(ServiceRequest, serviceName) == 4);
static_assert(offsetof(ServiceRequest, imagePath) == 260);

// Copies as much as fits and terminates the result whenever there is room for a terminator. A null
// source gives an empty text; with a size of 4, "packet" becomes "pac".
void CopyText(char* destination, std::size_t size, const char* source) {
    if (size == 0) return;
    std::size_t n = source ? std::strlen(source) : 0;
    if (n >= size) n = size - 1;
    if (n) std::memcpy(destination, source, n);
    destination[n] = 0;
}

// Code page 1252 for the UTF-16 texts of the driver's adapter list.
char ToCodePage1252(std::uint16_t unit) {
    // In these two ranges the code page and Unicode agree, so the unit is the byte.
    if (unit < 0x80 || (unit >= 0xA0 && unit <= 0xFF)) return static_cast<char>(unit);
    // Entry i is the Unicode value of byte 0x80 + i, and 0 marks a byte without a character. For
    // example 0x20AC stands at index 0 and gives 0x80, and 0x2019 stands at index 18 and gives
    // 0x92.
    static const std::uint16_t kHigh[32] = {
        0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
    for (int i = 0; i < 32; ++i)
        if (kHigh[i] && kHigh[i] == unit) return static_cast<char>(0x80 + i);
    // A character that the code page lacks, or the first half of a surrogate pair.
    return '?';
}

// Reads one zero-terminated UTF-16LE text from the list buffer at *pos, converting it into
// destination (at most size - 1 characters). False when the text does not end inside the buffer.
bool ReadListText(const unsigned char* buffer, std::size_t end, std::size_t* pos, char* destination,
                  std::size_t size) {
    std::size_t out = 0;
    // Works on a copy of the position, so that a failed read leaves the caller's position where it
    // was. In that case the destination is not terminated and must not be used.
    std::size_t at = *pos;
    for (;;) {
        // A unit needs two bytes; an odd byte left at the end counts as a text without an end.
        if (at + 2 > end) return false;
        // Put together byte by byte, so neither the alignment of the buffer nor the byte order of
        // the machine matters: 0x41 0x00 gives 0x0041.
        const std::uint16_t unit = static_cast<std::uint16_t>(buffer[at] | (buffer[at + 1] << 8));
        at += 2;
        if (unit == 0) break;
        if (unit >= 0xDC00 && unit <= 0xDFFF) continue;  // the second half of a pair: one '?' is enough
        // Characters that do not fit are dropped, but reading goes on to the terminator, so the
        // position ends up at the start of the next text.
        if (out + 1 < size) destination[out++] = ToCodePage1252(unit);
    }
    destination[out] = 0;
    *pos = at;
    return true;
}

}  // namespace

// ---- CPPPoEError

CPPPoEError::CPPPoEError() : m_lock(new (std::nothrow) OXAEvent(false)) {
    // The event serves as a lock: signalled means free, a successful wait takes it and Set gives
    // it back. It starts unsignalled, so it has to be set once here. Without a working event the
    // lock pointer is null, and Get and Set then do nothing.
    if (m_lock && !m_lock->Set()) {
        delete m_lock;
        m_lock = nullptr;
    }
}

CPPPoEError::~CPPPoEError() { delete m_lock; }

// Gives false, with the output untouched, when there is no lock or it does not come free within
// the bounded wait.
bool CPPPoEError::Get(OXAResult* out) {
    if (!out || !m_lock) return false;
    if (m_lock->Wait(1000) != OXAResult_NoError) return false;
    *out = m_value;
    m_lock->Set();
    return true;
}

// The new value is dropped without notice when the lock cannot be had, and the earlier one stays.
void CPPPoEError::Set(OXAResult value) {
    if (!m_lock) return;
    if (m_lock->Wait(1000) != OXAResult_NoError) return;
    m_value = value;
    m_lock->Set();
}

// ---- helpers

char* GetLastErrorText() {
    // Read first, before a library call can change errno.
    const int error = errno;
    char text[256];
    const char* message = strerror_r(error, text, sizeof text);
    // This form of strerror_r may return a fixed string instead of filling the buffer, so the copy
    // is made from the returned pointer.
    const std::size_t n = std::strlen(message);
    // The caller owns the copy and releases it with free; it is null when memory runs out.
    char* copy = static_cast<char*>(std::malloc(n + 1));
    if (copy) std::memcpy(copy, message, n + 1);
    return copy;
}

namespace {
// A log argument for the error text of errno, freed at the end of the statement.
struct ErrorText {
    explicit ErrorText(int error) {
        // GetLastErrorText reads errno, so the wanted error is placed there first. This overwrites
        // the thread's errno.
        errno = error;
        text = GetLastErrorText();
    }
    ~ErrorText() { std::free(text); }
    // An empty text stands in for a failed allocation, since the result goes to a %s.
    const char* c_str() const { return text ? text : ""; }
    char* text;
};
}  // namespace

// The list is a four-byte count followed by two zero-terminated texts for each adapter,
// description and then device name. The return value is the number of complete records stored,
// which may be lower than the count in the list: if that says 5 but the buffer ends inside the
// third record, the result is 2.
std::uint32_t ParseAdapterList(const unsigned char* list, std::size_t size, AdapterTable* table) {
    table->count = 0;
    if (!list || size < 4) return 0;
    std::uint32_t reported;
    std::memcpy(&reported, list, 4);
    // Only whole records inside the buffer count, and no more than the table holds.
    std::uint32_t parsed = 0;
    std::size_t pos = 4;
    while (parsed < reported && parsed < kPPPoEMaxAdapters) {
        char description[128];
        char device[256];
        // The position moves on after both texts have been read, so a half-read record leaves
        // nothing in the table.
        std::size_t at = pos;
        if (!ReadListText(list, size, &at, description, sizeof description)) break;
        // An empty description ends the list; in a buffer that was zeroed beforehand, the unused
        // remainder reads this way.
        if (description[0] == 0) break;
        if (!ReadListText(list, size, &at, device, sizeof device)) break;
        std::memcpy(table->descriptions[parsed], description, sizeof description);
        std::memcpy(table->deviceNames[parsed], device, sizeof device);
        // The list has no address or media state. They start as zero and GetAdapterListNT fills
        // them in by asking the adapter.
        std::memset(table->macAddresses[parsed], 0, 6);
        table->mediaConnected[parsed] = 0;
        table->adapterIds[parsed] = 0;
        pos = at;
        ++parsed;
    }
    table->count = parsed;
    return parsed;
}

// ---- CDriverInterface

CDriverInterface::CDriverInterface(const char* name) {
    std::memset(&m_adapterTable, 0, sizeof m_adapterTable);
    std::memset(m_exportNames, 0, sizeof m_exportNames);
    // Has to exist before OpenDriver, which records its outcome there.
    m_lastResult = new CPPPoEError;
    // One driver serves every system family here; the flag only reports the family.
    m_windows9x = OxaGetPlatformId() == 1 ? 1 : 0;
    if (name) {
        const std::size_t n = std::strlen(name);
        // The object keeps its own copy of the name, because opening adapters and the destructor
        // need it after the caller's text may be gone.
        m_driverName = new (std::nothrow) char[n + 1];
        if (m_driverName) std::memcpy(m_driverName, name, n + 1);
    }
    // The flag remembers a successful open, so that the destructor stops the driver just in that
    // case. The adapter list is asked for either way.
    if (OpenDriver(name)) m_driverOpen = 1;
    // A driver that has just started may not have its adapters yet. A count of 0 is therefore
    // tried again, up to five times with a pause after each, while a failure ends the loop at
    // once.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int count = GetAdapterList();
        if (count != 0) break;  // failed (-1) or found adapters
        // The caller may be a window's thread (the wizard's, for its adapter detection and the
        // engine's ping): its messages move on while it waits, so the window stays live.
        SleepPumpingMessages(1000);
    }
}

CDriverInterface::~CDriverInterface() {
    // Must come while the last-result object still exists, since CloseDriver writes to it.
    if (m_driverOpen && m_driverName) CloseDriver(m_driverName);
    if (m_servicePipe) {
        PPPOE_TRACE("Disconnecting from the MP service");
        delete m_servicePipe;
        m_servicePipe = nullptr;
    }
    delete[] m_driverName;
    m_driverName = nullptr;
    m_driverOpen = 0;
    delete m_lastResult;
}

// Gives 0 if the stored value cannot be read, for the local result is not touched then.
OXAResult CDriverInterface::GetLastResult() {
    OXAResult result = 0;
    m_lastResult->Get(&result);
    return result;
}

bool CDriverInterface::GetDriverImagePath(char* path, std::size_t size) {
    // The driver's helper program lies beside the running program.
    std::string folder = pf::ProgramDirectory();
    std::string image = folder.empty() ? std::string() : folder + pf::kPacketDriverProgram;
    // A path that is too long becomes empty instead of being cut, as a cut path could name another
    // file. The callers here ignore the return value and pass the empty path on;
    // CreateDriverService refuses it when there is a service name.
    if (image.size() >= size) image.clear();
    CopyText(path, size, image.c_str());
    OxaDebugOutput("%s", path);
    return !image.empty();
}

// Makes sure that the service is registered for this path, whether it is new, already right or has
// to be changed. An empty name means there is nothing to register and counts as success.
bool CDriverInterface::CreateDriverService(const char* name, const char* path) {
    if (!name || !*name) return true;
    int error = 0;
    auto manager = pf::ServiceManager::Open(&error);
    if (!manager) {
        PPPOE_WARNING("OpenSCManager failed for service %s. error %d", name, error);
        return false;
    }
    // Checked before registering, so that no service is created for a program file that is not
    // there.
    struct stat st {};
    if (!path || !*path || stat(path, &st) != 0) {
        PPPOE_WARNING("Unable to create %s driver service because the driver file %s doesn't exist",
                      name, path ? path : "");
        return false;
    }
    error = manager->Create(name, name, path);
    if (error == 0) {
        PPPOE_TRACE("Created driver service %s", name);
        return true;
    }
    if (error == EEXIST) {
        PPPOE_TRACE("Driver service %s already exists", name);
        // The driver is the helper beside this program: a registration that names another file
        // (the program was moved, or another copy of it registered its own helper) is brought
        // up to date, as a service's configuration is changed.
        std::string registered;
        // A failed query counts like a different path: the registration is then written again.
        if (manager->QueryConfig(name, &registered) == 0 && registered == path) return true;
        PPPOE_TRACE("Driver service %s names %s: changed to %s", name, registered.c_str(), path);
        error = manager->ChangeConfig(name, name, path);
        if (error == 0) return true;
        PPPOE_WARNING("Unable to change driver service %s: error %d:", name, error);
        return false;
    }
    PPPOE_WARNING("Unable to create driver service %s: error %d:", name, error);
    return false;
}

namespace {

// How long a helper that runs from a stale program file may take to end, and how long its start
// may take.
constexpr std::uint32_t kStaleServiceEndMs = 5000;
constexpr std::uint32_t kServiceStartMs = 20000;

// 1: the running service runs the file at path; 0: another file (or a program that does not
// say which), whose process is *process when known; -1: it does not run (any more).
int RunsProgram(pf::ServiceManager& manager, const char* name, const char* path, pid_t* process) {
    // Holds the process, device and inode of the running program, as far as the service manager
    // can tell them.
    pf::ServiceProgram running;
    const int asked = manager.QueryProgram(name, &running);
    *process = running.process;
    // This error means that the service is not running, which StartDriverService treats as a
    // reason to try the start again.
    if (asked == ENOTCONN) return -1;
    struct stat st {};
    // Compares device and inode instead of path text. A file replaced under the same path has
    // another inode, so a helper still running from the old file counts as a different program. A
    // query that failed for another reason also gives 0.
    return asked == 0 && stat(path, &st) == 0 && st.st_dev == running.device && st.st_ino == running.inode ? 1 : 0;
}

}  // namespace

bool CDriverInterface::StartDriverService(const char* name, const char* path) {
    // Nothing to start counts as success, as in CreateDriverService.
    if (!name || !*name || !path || !*path) return true;
    int error = 0;
    auto manager = pf::ServiceManager::Open(&error);
    if (!manager || !manager->Exists(name)) {
        PPPOE_WARNING("Could not open service %s", name);
        return false;
    }
    // A helper from a stale program file (one that was moved or replaced, or another copy's)
    // is stopped first; then this program's own is started (once: a stale one that comes back
    // at once is not fought).
    std::string why;  // why a helper that may not be trusted was not started
    // The usual case ends in the first round. With a stale helper, the first start reports
    // EALREADY, the helper is ended, and the second round starts the right one. If the second
    // start reports EALREADY as well and the program is still not this one, the loop runs out and
    // the error is reported below.
    for (int attempt = 0; attempt < 2; ++attempt) {
        error = manager->Start(name, kServiceStartMs, &why);
        if (error != EALREADY) break;
        pid_t stale = 0;
        // A result of -1 means the service ended between the start and this question; the next
        // round simply starts it.
        const int ours = RunsProgram(*manager, name, path, &stale);
        if (ours == 1) {
            PPPOE_TRACE("Service %s already started", name);
            return true;
        }
        if (ours == 0) {
            // Only that process: another start may have put this program's own in its place.
            PPPOE_TRACE("Service %s runs another program file: it is stopped first", name);
            const int ended = manager->End(name, kStaleServiceEndMs, stale);
            // ENOTCONN means that the process had already gone, which is as good as having ended
            // it.
            if (ended != 0 && ended != ENOTCONN) {
                PPPOE_WARNING("Could not stop service %s", name);
                return false;
            }
        }
    }
    // Besides real start errors, this also catches an EALREADY left over from the second round.
    if (error != 0) {
        if (!why.empty()) PPPOE_WARNING("Service %s not started: %s", name, why.c_str());
        PPPOE_WARNING("Could not start service %s: error %d:", name, error);
        return false;
    }
    // Begins as pending so that the loop queries at least once. It waits until the service manager
    // reports another state or the query fails, and the method then returns true in both cases.
    pf::ServiceState state = pf::ServiceState::StartPending;
    while (manager->Query(name, &state) == 0 && state == pf::ServiceState::StartPending) OxaSleep(2000);
    return true;
}

// The same registration and start that OpenDriver tries first, but without the outside service as
// a fallback and without changing the last result.
bool CDriverInterface::PreloadDriver(const char* name) {
    char path[256];
    GetDriverImagePath(path, sizeof path);
    return CreateDriverService(name, path) && StartDriverService(name, path);
}

// Best effort: neither a missing service manager nor a failed end is reported to the caller.
void CDriverInterface::ReleasePreloadedDriver(const char* name) {
    if (!name || !*name) return;
    int error = 0;
    if (auto manager = pf::ServiceManager::Open(&error)) manager->End(name, 0);
}

// Stops the service and leaves its registration in place, so that a later open can start it again.
// An empty name counts as success.
bool CDriverInterface::StopDriverService(const char* name) {
    if (!name || !*name) return true;
    int error = 0;
    auto manager = pf::ServiceManager::Open(&error);
    if (!manager) {
        PPPOE_WARNING("OpenSCManager failed during stop for service %s", name);
        return false;
    }
    if (!manager->Exists(name)) {
        PPPOE_WARNING("Could not open service %s", name);
        return false;
    }
    if (manager->Stop(name) != 0) {
        PPPOE_WARNING("Could not stop service %s", name);
        return false;
    }
    return true;
}

// Sends one request on the pipe that AskServiceManager has stored and waits for the return code.
// m_servicePipe must be connected before the call.
bool CDriverInterface::SendServiceRequest(const void* request, std::size_t size) {
    if (m_servicePipe->Write(request, size, 10000) != pf::pipes::Status::Ok) {
        PPPOE_WARNING("Write to MP service failed");
        return false;
    }
    unsigned char reply[1000];
    for (;;) {
        std::size_t got = 0;
        // The time limit applies to a single read, so messages that are skipped extend the total
        // wait. A partial message is accepted, because no more than the first eight bytes are
        // looked at.
        const pf::pipes::Status status = m_servicePipe->Read(reply, sizeof reply, &got, 30000);
        if (status != pf::pipes::Status::Ok && status != pf::pipes::Status::MoreData) {
            PPPOE_WARNING("MP service request failed");
            return false;
        }
        // A message too short to carry its kind is reported and passed over; the real answer may
        // still follow.
        if (got < 4) {
            PPPOE_WARNING("Invalid service response - %d bytes", static_cast<int>(got));
            continue;
        }
        std::uint32_t kind;
        std::memcpy(&kind, reply, 4);
        if (kind != 0) continue;  // a message to skip
        // A return-code message needs four bytes of kind and four of code.
        if (got < 8) {
            PPPOE_WARNING("Invalid return code packet - %d bytes", static_cast<int>(got));
            continue;
        }
        std::uint32_t code;
        std::memcpy(&code, reply + 4, 4);
        PPPOE_TRACE("Return code = 0x%08X", code);
        // Zero is success. A different code ends the exchange as a failure, without waiting for
        // more messages.
        if (code == 0) {
            PPPOE_TRACE("MP service request completed");
            return true;
        }
        return false;
    }
}

// Carries out one command over a connection of its own. The connected flag lets a caller tell an
// absent service from one that refused: OpenDriver goes by the return value, CloseDriver by the
// flag.
bool CDriverInterface::AskServiceManager(std::uint32_t command, const char* name, const char* path,
                                         bool* connected) {
    *connected = false;
    auto* pipe = new (std::nothrow) pf::pipes::Connection;
    if (!pipe) return false;
    const pf::pipes::Status status = pf::pipes::Connection::Connect(
        kServicePipe, kServicePipeWaitMs, pf::pipes::PeerPolicy::RootOrSelf(), pipe);
    if (status != pf::pipes::Status::Ok) {
        delete pipe;
        // These two outcomes mean that no one serves the pipe, which gets its own log text; others
        // are reported as a general failure.
        if (status == pf::pipes::Status::NotFound || status == pf::pipes::Status::Timeout)
            PPPOE_WARNING("Connection to the MP service failed - service pipe not available");
        else
            PPPOE_WARNING("Connection to the MP service failed");
        return false;
    }
    // From here on the object owns the connection, and SendServiceRequest finds it in this member.
    m_servicePipe = pipe;
    *connected = true;
    PPPOE_TRACE("Connected to the MP service");
    // Zeroed so that the bytes behind the two texts go out as zeros and not as old stack contents.
    ServiceRequest request{};
    request.command = command;
    CopyText(request.serviceName, sizeof request.serviceName, name);
    CopyText(request.imagePath, sizeof request.imagePath, path);
    const bool ok = SendServiceRequest(&request, sizeof request);
    PPPOE_TRACE("Disconnecting from the MP service");
    delete m_servicePipe;
    // Cleared so that the destructor does not delete the connection a second time.
    m_servicePipe = nullptr;
    return ok;
}

// The outside service is asked just when the registration fails. If the service is registered but
// does not start, the open fails at once, because asking elsewhere is meant for a service manager
// that could not do the work.
bool CDriverInterface::OpenDriver(const char* name) {
    m_lastResult->Set(0);
    char path[256];
    GetDriverImagePath(path, sizeof path);
    if (CreateDriverService(name, path)) {
        if (StartDriverService(name, path)) return true;
        m_lastResult->Set(kUnableToOpenDriver);
        return false;
    }
    // The service manager could not do it: ask the outside driver-loading service.
    bool connected = false;
    if (!AskServiceManager(kServiceStartCommand, name, path, &connected)) {
        m_lastResult->Set(kUnableToOpenDriver);
        return false;
    }
    return true;
}

// Tries the service manager first and the outside service after that. The last result becomes an
// error when no connection is made; a refusal by the connected service leaves it at 0.
void CDriverInterface::CloseDriver(const char* name) {
    m_lastResult->Set(0);
    char path[256];
    GetDriverImagePath(path, sizeof path);
    if (StopDriverService(name)) return;
    bool connected = false;
    AskServiceManager(kServiceStopCommand, name, path, &connected);
    if (!connected) m_lastResult->Set(kUnableToOpenDriver);
}

void CDriverInterface::ReadNetClassExports() {
    // The driver lists the Ethernet interfaces of the caller's network namespace itself; there
    // are no binding names to hand it.
    if (m_exportCount != 0) return;
    std::memset(m_exportNames, 0, sizeof m_exportNames);
}

int CDriverInterface::GetAdapterList() { return GetAdapterListNT(); }

// Fills the adapter table in two stages: one control handle fetches the names, then each adapter
// is opened in turn for its address and media state. Returns the number of adapters, 0 for none,
// or -1 when the driver cannot be opened or a list request fails.
int CDriverInterface::GetAdapterListNT() {
    m_lastResult->Set(0);
    int error = 0;
    // Without a device name the handle addresses the driver itself and not an adapter.
    pf::PacketHandle* control = pf::PacketOpen(m_driverName ? m_driverName : "", nullptr, &error);
    if (!control) {
        PPPOE_WARNING("Unable to open driver");
        m_lastResult->Set(kUnableToOpenDriver);
        return -1;
    }
    ReadNetClassExports();
    for (std::uint32_t i = 0; i < m_exportCount && i < kPPPoEMaxExportNames; ++i) {
        unsigned char name[130] = {};
        // At most 127 characters are taken, and the zeroed 130-byte buffer leaves room for the two
        // zero bytes sent after them. "eth0" has n = 4 and goes out as 6 bytes.
        const std::size_t n = strnlen(m_exportNames[i], 127);
        std::memcpy(name, m_exportNames[i], n);
        std::uint32_t returned = 0;
        if (pf::PacketDeviceIoControl(control, pf::kPacketSetExportName, name,
                                      static_cast<std::uint32_t>(n + 2), name,
                                      static_cast<std::uint32_t>(n + 2), &returned) != 0) {
            PPPOE_WARNING("IOCTL failed to set list of adapters");
            pf::PacketClose(control);
            return -1;
        }
    }
    unsigned char list[pf::kAdapterListSize];
    // With zeros, the count read below is 0 if the driver writes nothing, and the texts end
    // cleanly behind the last record.
    std::memset(list, 0, sizeof list);
    std::uint32_t returned = 0;
    if (pf::PacketDeviceIoControl(control, pf::kPacketGetAdapterList, nullptr, 0, list, sizeof list,
                                  &returned) != 0) {
        PPPOE_WARNING("IOCTL failed to get list of adapters");
        pf::PacketClose(control);
        return -1;
    }
    std::uint32_t reported;
    std::memcpy(&reported, list, 4);
    PPPOE_TRACE("There are %d adapters", static_cast<int>(reported));
    // Parsing is limited to the bytes that the driver says it returned, and never goes beyond the
    // local buffer even if that number is larger.
    const std::uint32_t parsed =
        ParseAdapterList(list, returned < sizeof list ? returned : sizeof list, &m_adapterTable);
    for (std::uint32_t i = 0; i < parsed; ++i)
        PPPOE_TRACE("Adapter %d: %s", static_cast<int>(i), m_adapterTable.descriptions[i]);
    pf::PacketClose(control);

    for (std::uint32_t i = 0; i < parsed; ++i) {
        // May be null. QueryOid then returns -1 with no request and CloseAdapter does nothing, so
        // the loop needs no test: the adapter stays in the table with a zero address and a media
        // state of 0.
        AdapterInstance* instance = OpenAdapter(m_adapterTable.deviceNames[i]);
        OidRequest* request = nullptr;
        // Exactly six bytes are needed for an address; a shorter answer is treated as a failure.
        if (QueryOid(instance, pf::kOidCurrentAddress, &request, 6) == 6) {
            std::memcpy(m_adapterTable.macAddresses[i], request->data, 6);
            const std::uint8_t* m = m_adapterTable.macAddresses[i];
            PPPOE_TRACE("  MACAddr: %02X-%02X-%02X-%02X-%02X-%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
        } else {
            PPPOE_WARNING("Unable to get physical addr of %s", m_adapterTable.deviceNames[i]);
        }
        // Needed on both paths, because QueryOid leaves the block with its caller even when the
        // request fails.
        std::free(request);
        request = nullptr;
        if (QueryOid(instance, pf::kOidMediaConnectStatus, &request, 4) == 4) {
            // The driver reports 0 for a connected medium, so the value is turned round: 1 in the
            // table means connected.
            m_adapterTable.mediaConnected[i] = request->data[0] == 0 ? 1 : 0;
        } else {
            PPPOE_WARNING("Unable to retrieve media status of %s", m_adapterTable.deviceNames[i]);
        }
        std::free(request);
        CloseAdapter(instance);
    }
    return static_cast<int>(parsed);
}

// Gives a handle block that must go back through CloseAdapter, or null when the name is missing or
// does not fit, memory runs out or the driver refuses.
AdapterInstance* CDriverInterface::OpenAdapter(const char* deviceName) {
    PPPOE_WHISPER("CDriverInterface: OpenAdapter");
    if (!deviceName) return nullptr;
    // Zeroed memory makes the handle null, which the test below relies on when the open is
    // skipped.
    auto* instance = static_cast<AdapterInstance*>(std::calloc(1, sizeof(AdapterInstance)));
    if (!instance) {
        PPPOE_WARNING("CDriverInterface: OpenAdapter calloc failed");
        return nullptr;
    }
    // The device name is the adapter's interface name; it is opened as it is.
    const std::size_t n = std::strlen(deviceName);
    // Preset for the case where the name is empty or does not fit and the driver is not asked at
    // all.
    int error = ENAMETOOLONG;
    if (n > 0 && n < sizeof instance->fileName) {
        std::memcpy(instance->fileName, deviceName, n + 1);
        instance->handle = pf::PacketOpen(m_driverName ? m_driverName : "", deviceName, &error);
    }
    if (!instance->handle) {
        PPPOE_WARNING("OpenAdapter failed: %s", ErrorText(error).c_str());
        std::free(instance);
        return nullptr;
    }
    return instance;
}

// Closes the handle before freeing the block that holds it. The block came from calloc, hence
// free. Neither a read nor a write may still be using the instance.
void CDriverInterface::CloseAdapter(AdapterInstance* instance) {
    if (!instance) return;
    pf::PacketClose(instance->handle);
    std::free(instance);
}

// True means that the request was issued for an existing instance; the driver's own answer is not
// passed on.
bool CDriverInterface::CancelReadsOnAdapter(AdapterInstance* instance) {
    if (!instance) return false;
    unsigned char buffer[pf::kCancelBufferSize] = {};
    std::uint32_t returned = 0;
    pf::PacketDeviceIoControl(instance->handle, pf::kPacketCancelReads, buffer, sizeof buffer, buffer,
                              sizeof buffer, &returned);
    return true;
}

namespace {
// The completion callback of an overlapped operation. The context is the record's event, so the
// event must live until the operation has completed.
void SignalPacketEvent(pf::PacketOverlapped*, void* context) {
    static_cast<OXAEvent*>(context)->Set();
}
}  // namespace

// Gives the record an event of its own and ties the completion callback to it. The record owns
// this event until ReleasePacketRecord; on failure the pointer is null, which the send and receive
// methods refuse.
bool CDriverInterface::InitPacketRecord(PacketRecord* packet) {
    if (!packet) return false;
    packet->overlapped.event = new (std::nothrow) OXAEvent(true);
    if (!packet->overlapped.event || !packet->overlapped.event->GetHandle()) {
        delete packet->overlapped.event;
        packet->overlapped.event = nullptr;
        return false;
    }
    packet->overlapped.operation.complete = &SignalPacketEvent;
    packet->overlapped.operation.context = packet->overlapped.event;
    return true;
}

// Uses an event supplied by the caller and does not free one that the record already had.
// FreePacket and ReleasePacketRecord delete the event they find, so they suit a bound record only
// if the event may be deleted with it.
void CDriverInterface::BindPacketRecord(PacketRecord* packet, OXAEvent* event) {
    if (!packet) return;
    packet->overlapped.event = event;
    packet->overlapped.operation.complete = &SignalPacketEvent;
    packet->overlapped.operation.context = event;
}

// Must not be called while an operation is pending, since its completion would set the deleted
// event. Calling it twice does no harm, because the pointer is cleared.
void CDriverInterface::ReleasePacketRecord(PacketRecord* packet) {
    if (!packet) return;
    delete packet->overlapped.event;
    packet->overlapped.event = nullptr;
}

PacketRecord* CDriverInterface::AllocatePacket() {
    auto* packet = new (std::nothrow) PacketRecord{};
    if (!packet) return nullptr;
    if (!InitPacketRecord(packet)) {
        delete packet;
        return nullptr;
    }
    return packet;
}

// The record just points to the buffer. The caller keeps ownership and must leave it in place
// until the operation that uses it has completed.
void CDriverInterface::SetPacketBuffer(PacketRecord* packet, void* buffer, unsigned length) {
    if (!packet) return;
    packet->buffer = buffer;
    packet->length = length;
}

// Frees the record and its event, but not the data buffer.
void CDriverInterface::FreePacket(PacketRecord* packet) {
    if (!packet) return;
    ReleasePacketRecord(packet);
    delete packet;
}

// Writes the record's buffer to the adapter. With wait off, true may mean that the write is merely
// under way; record and buffer must then stay untouched until the event is set.
bool CDriverInterface::SendPacket(AdapterInstance* instance, PacketRecord* packet, bool wait) {
    if (!instance || !packet || !packet->overlapped.event) return false;
    packet->overlapped.offset = 0;
    packet->overlapped.offsetHigh = 0;
    // Has to come before the write: a signal left from the last use would end the wait below at
    // once, and a reset after the write could wipe out the new completion.
    if (!packet->overlapped.event->Reset()) return false;
    pf::PacketOverlapped& op = packet->overlapped.operation;
    switch (pf::PacketWrite(instance->handle, packet->buffer, packet->length, &op)) {
    case pf::PacketIo::Done:
        return true;
    case pf::PacketIo::Pending:
        if (!wait) {
            PPPOE_WHISPER("WriteFile done as overlapped");
            return true;
        }
        packet->overlapped.event->Wait();
        // The event says that the write has ended, not that it worked; the status tells which,
        // with 0 for success.
        if (op.status.load() != 0) {
            PPPOE_WARNING("SendPacket failed: GetOverlappedResult last error = %08x",
                          static_cast<unsigned>(op.status.load()));
            return false;
        }
        return true;
    case pf::PacketIo::Failed:
        break;
    }
    PPPOE_WARNING("SendPacket failed: WriteFile last error = %08x", static_cast<unsigned>(op.status.load()));
    return false;
}

// Starts a read into the record's buffer. The byte count is set when data is there at once or
// after a wait; with wait off and the read pending it is left alone, and WaitPacket gives it
// later.
bool CDriverInterface::ReceivePacket(AdapterInstance* instance, PacketRecord* packet, bool wait,
                                     unsigned* bytes) {
    if (!instance || !packet || !packet->overlapped.event) return false;
    packet->overlapped.offset = 0;
    packet->overlapped.offsetHigh = 0;
    if (!packet->overlapped.event->Reset()) return false;
    pf::PacketOverlapped& op = packet->overlapped.operation;
    switch (pf::PacketRead(instance->handle, packet->buffer, packet->length, &op)) {
    case pf::PacketIo::Done:
        if (bytes) *bytes = op.bytes.load();
        return true;
    case pf::PacketIo::Pending:
        if (!wait) return true;
        return WaitPacket(instance, packet, bytes);
    case pf::PacketIo::Failed:
        break;
    }
    return false;
}

// Second half of a read that ReceivePacket left pending. Waits without a time limit until the
// completion callback sets the event, then reports 0 bytes for a failed read.
bool CDriverInterface::WaitPacket(AdapterInstance* instance, PacketRecord* packet, unsigned* bytes) {
    if (!instance || !packet || !packet->overlapped.event) return false;
    if (packet->overlapped.event->Wait() != OXAResult_NoError) return false;
    const pf::PacketOverlapped& op = packet->overlapped.operation;
    // Acquire keeps the read of the byte count behind this one, so the count seen belongs to the
    // finished operation; that is why the count itself can be read relaxed.
    if (op.status.load(std::memory_order_acquire) != 0) {
        if (bytes) *bytes = 0;
        return false;
    }
    if (bytes) *bytes = op.bytes.load(std::memory_order_relaxed);
    return true;
}

bool CDriverInterface::ReceivePacketHere(AdapterInstance* instance, PacketRecord* packet, unsigned* bytes,
                                         bool* woken) {
    *woken = false;
    // Set before the tests, so that the caller finds 0 bytes on failure and on a wake-up as well.
    if (bytes) *bytes = 0;
    if (!instance || !packet) return false;
    pf::PacketOverlapped& op = packet->overlapped.operation;
    // Does not touch the record's event, so unlike ReceivePacket it neither needs nor resets one.
    // There is no time limit: without a packet, the wait relies on WakeReceiver to end it.
    switch (pf::PacketReadHere(instance->handle, packet->buffer, packet->length, &op, pf::kPacketWaitForever)) {
        case pf::PacketIo::Done:
            if (bytes) *bytes = op.bytes.load(std::memory_order_relaxed);
            return true;
        case pf::PacketIo::Pending:
            *woken = true;
            // A wake-up is not an error: the result is true with 0 bytes, so a caller must look at
            // the woken flag before it treats the buffer as a packet.
            return true;
        case pf::PacketIo::Failed:
            break;
    }
    return false;
}

void CDriverInterface::WakeReceiver(AdapterInstance* instance) {
    if (instance) pf::PacketWakeReader(instance->handle);
}

// One block serves as input and output: the header with its OID and length, then the data. The
// length field must match the room behind the header, as it sets the size given to the driver.
bool CDriverInterface::Request(AdapterInstance* instance, bool set, OidRequest* request) {
    if (!instance || !request) return false;
    const std::uint32_t size = static_cast<std::uint32_t>(kOidRequestHeader) + request->length;
    std::uint32_t returned = 0;
    const int rc = pf::PacketDeviceIoControl(instance->handle, set ? pf::kPacketSetOid : pf::kPacketQueryOid,
                                             request, size, request, size, &returned);
    return rc == 0;
}

// Asks the adapter for one value. Returns the number of data bytes, 0 when the driver fails the
// request, or -1 for bad arguments or lack of memory. Whenever *out is not null the caller must
// free it, also after a result of 0.
int CDriverInterface::QueryOid(AdapterInstance* instance, unsigned oid, OidRequest** out, int length) {
    if (!out) return -1;
    *out = nullptr;
    if (length <= 0 || !instance) return -1;
    auto* request = static_cast<OidRequest*>(std::calloc(1, kOidRequestHeader + static_cast<std::size_t>(length)));
    if (!request) return -1;
    *out = request;
    request->oid = oid;
    request->length = static_cast<std::uint32_t>(length);
    PPPOE_WHISPER("QueryOid OID:%lx Length:%ld", static_cast<unsigned long>(oid), static_cast<long>(length));
    if (Request(instance, false, request)) {
        PPPOE_WHISPER("%-20s: %08lx      Length : %lx", "DevIoctl Oid", static_cast<unsigned long>(oid),
                      static_cast<unsigned long>(request->length));
        // The driver's word for the length never reaches past what was asked for.
        return request->length <= static_cast<std::uint32_t>(length) ? static_cast<int>(request->length) : length;
    }
    PPPOE_WHISPER("%-20s: %08lx      Status : %08lx", "DevIoctl Oid", static_cast<unsigned long>(oid),
                  static_cast<unsigned long>(errno));
    return 0;
}

// Sets which kinds of packets the adapter delivers. The request is built in a small local buffer,
// which must hold the header and the four-byte value; a null instance is refused by Request.
bool CDriverInterface::SetFilter(AdapterInstance* instance, unsigned filter) {
    unsigned char buffer[16] = {};
    auto* request = reinterpret_cast<OidRequest*>(buffer);
    request->oid = pf::kOidCurrentPacketFilter;
    request->length = 4;
    const std::uint32_t value = filter;
    std::memcpy(buffer + kOidRequestHeader, &value, 4);
    return Request(instance, true, request);
}

// Leaves the statistics in the packet's data buffer, which must have at least the driver's fixed
// size. The call is synchronous and uses neither the event nor the record's length beyond this
// test.
bool CDriverInterface::GetStats(AdapterInstance* instance, PacketRecord* packet) {
    if (!instance || !packet || !packet->buffer || packet->length < pf::kStatsBufferSize) return false;
    std::uint32_t returned = 0;
    if (pf::PacketDeviceIoControl(instance->handle, pf::kPacketGetStats, packet->buffer, pf::kStatsBufferSize,
                                  packet->buffer, pf::kStatsBufferSize, &returned) != 0) {
        PPPOE_WARNING("Unable to get stats via IOCTL");
        return false;
    }
    return true;
}

// Has the same needs as GetStats, since the packet's buffer is again passed for both input and
// output; its earlier contents should not be relied on afterwards.
bool CDriverInterface::ResetStats(AdapterInstance* instance, PacketRecord* packet) {
    if (!instance || !packet || !packet->buffer || packet->length < pf::kStatsBufferSize) return false;
    std::uint32_t returned = 0;
    if (pf::PacketDeviceIoControl(instance->handle, pf::kPacketResetStats, packet->buffer, pf::kStatsBufferSize,
                                  packet->buffer, pf::kStatsBufferSize, &returned) != 0) {
        PPPOE_WARNING("Unable to reset stats via IOCTL");
        return false;
    }
    return true;
}
