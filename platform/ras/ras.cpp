#include "platform/ras/ras.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/ras/pppd_runner.h"
#include "platform/ras/ras_settings.h"
#include "platform/registry/registry_store.h"
#include "platform/wan/miniport.h"

namespace pf::ras {
namespace {

// Process-wide state that the dials' own threads use. Never destroyed: a dial's thread may
// still report while the process ends.
class Dial;
struct Globals {
    std::mutex sinkLock;
    std::function<void(const std::string&)> sink;
    std::mutex dialsLock;
    std::map<RasConnHandle, std::shared_ptr<Dial>> dials;
    std::mutex filterLock;
    std::function<void*(std::string_view, void*)> filter;
};
Globals& G() {
    static Globals* globals = new Globals;
    return *globals;
}

void Log(const std::string& line) {
    std::function<void(const std::string&)> sink;
    {
        std::lock_guard<std::mutex> lock(G().sinkLock);
        sink = G().sink;
    }
    if (sink) sink(line);
}

template <std::size_t N>
void CopyText(char (&to)[N], std::string_view from) {
    const std::size_t n = from.size() < N - 1 ? from.size() : N - 1;
    std::memcpy(to, from.data(), n);
    std::memset(to + n, 0, N - n);
}

template <std::size_t N>
std::string_view TextOf(const char (&field)[N]) {
    return std::string_view(field, strnlen(field, N));
}

bool HasControl(std::string_view text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

bool ValidEntryName(const char* name) {
    if (!name) return false;
    const std::size_t length = strnlen(name, 258);
    if (length == 0 || length > 256 || name[0] == '.') return false;
    const std::string_view text(name, length);
    return !HasControl(text) && text.find('\\') == std::string_view::npos;
}

// ---- dials

std::atomic<RasConnHandle> g_nextHandle{0x5A00};

void ForgetDial(RasConnHandle handle) {
    std::shared_ptr<Dial> gone;
    std::lock_guard<std::mutex> lock(G().dialsLock);
    auto it = G().dials.find(handle);
    if (it != G().dials.end()) {
        gone = std::move(it->second);
        G().dials.erase(it);
    }
}

std::shared_ptr<Dial> FindDial(RasConnHandle handle) {
    std::lock_guard<std::mutex> lock(G().dialsLock);
    auto it = G().dials.find(handle);
    return it == G().dials.end() ? nullptr : it->second;
}

class Dial final : public PppdEvents {
public:
    Dial(RasConnHandle handle, unsigned line, std::string entryName, DialEventFunction events)
        : handle(handle), line(line), entryName(std::move(entryName)), m_events(std::move(events)) {}

    const RasConnHandle handle;
    const unsigned line;
    const std::string entryName;

    void SetProcess(std::unique_ptr<PppdProcess> process) {
        std::lock_guard<std::mutex> l(m_lock);
        // A runner may report the end before it returned the process: nothing to keep then.
        if (!m_ended) m_process = std::move(process);
    }

    struct Snapshot {
        std::uint32_t state, error;
        bool ended, up;
        std::string local, remote;
        std::vector<std::string> dns;  // primary, then secondary
    };
    Snapshot Look() {
        std::lock_guard<std::mutex> l(m_lock);
        std::vector<std::string> dns;
        for (const std::string* server : {&m_primaryDns, &m_secondaryDns})
            if (!server->empty()) dns.push_back(*server);
        return {m_state, m_error, m_ended, m_up, m_local, m_remote, dns};
    }
    bool HungUp() {
        std::lock_guard<std::mutex> l(m_lock);
        return m_hungUp;
    }

    // Marks the dial hung up and asks pppd to end. True when pppd has ended already, so the
    // handle can go now.
    bool HangUp() {
        std::shared_ptr<PppdProcess> process;
        {
            std::lock_guard<std::mutex> l(m_lock);
            m_hungUp = true;
            if (m_ended) return true;
            process = m_process;
        }
        if (process && process->HangUp()) return false;
        std::lock_guard<std::mutex> l(m_lock);
        return m_ended;
    }

    void OnLog(std::string_view text) override {
        Log("pppd (" + wan::LineName(line) + "): " + std::string(text));
        const PppdLogFacts facts = ParsePppdLogLine(text);
        if (facts.kind == PppdLogFacts::Kind::Connected)
            Report(kStateDeviceConnected, 0, 0);
        else if (facts.kind == PppdLogFacts::Kind::Authenticated)
            Report(kStateAuthenticated, 0, 0);
        else if (facts.kind == PppdLogFacts::Kind::PrimaryDns || facts.kind == PppdLogFacts::Kind::SecondaryDns) {
            std::lock_guard<std::mutex> l(m_lock);
            (facts.kind == PppdLogFacts::Kind::PrimaryDns ? m_primaryDns : m_secondaryDns) = facts.value;
        }
    }

    void OnLinkUp(const std::string&, const std::string& localAddress, const std::string& remoteAddress) override {
        {
            std::lock_guard<std::mutex> l(m_lock);
            m_up = true;
            m_local = localAddress;
            m_remote = remoteAddress;
        }
        Report(kStateConnected, 0, 0);
    }

    void OnExit(int exitCode) override {
        const std::uint32_t error = DialErrorOfPppdExit(exitCode);
        bool hungUp;
        std::shared_ptr<PppdProcess> ended;
        {
            std::lock_guard<std::mutex> l(m_lock);
            m_ended = true;
            m_up = false;
            m_error = error;
            hungUp = m_hungUp;
            // The process object may hold these events: letting it go here ends that cycle.
            ended = std::move(m_process);
        }
        Log("pppd (" + wan::LineName(line) + ") ended with " + std::to_string(exitCode));
        if (hungUp) {
            ForgetDial(handle);
            return;
        }
        Report(kStateDisconnected, error, exitCode < 0 ? 0u : static_cast<std::uint32_t>(exitCode));
    }

private:
    void Report(std::uint32_t state, std::uint32_t error, std::uint32_t extended) {
        {
            std::lock_guard<std::mutex> l(m_lock);
            m_state = state;
            // After the caller hung up it hears nothing more of the dial.
            if (m_hungUp) return;
        }
        if (m_events) m_events(handle, state, error, extended);
    }

    std::mutex m_lock;
    std::shared_ptr<PppdProcess> m_process;
    DialEventFunction m_events;
    std::uint32_t m_state = 0;
    std::uint32_t m_error = 0;
    bool m_ended = false;
    bool m_up = false;
    bool m_hungUp = false;
    std::string m_local, m_remote;
    std::string m_primaryDns, m_secondaryDns;
};

// ---- the phonebook

using pf::registry::Key;
using pf::registry::Root;
using pf::registry::Status;

bool OpenEntryKey(const char* entryName, bool create, Key* key) {
    Key root = Key::RootKey(Root::CurrentUser);
    if (!root.IsOpen()) return false;
    const std::string path = std::string(kPhonebookKey) + "\\" + entryName;
    return (create ? root.Create(path, key) : root.Open(path, key)) == Status::Ok;
}

std::string ReadText(const Key& key, const char* name) {
    std::string data;
    std::uint32_t type = 0;
    if (key.QueryValue(name, &type, &data) != Status::Ok || type != pf::registry::kTypeString) return {};
    return data;
}

std::uint32_t ReadWord(const Key& key, const char* name) {
    std::string data;
    std::uint32_t type = 0;
    if (key.QueryValue(name, &type, &data) != Status::Ok || type != pf::registry::kTypeDword || data.size() != 4)
        return 0;
    std::uint32_t value;
    std::memcpy(&value, data.data(), 4);
    return value;
}

bool WriteWord(const Key& key, const char* name, std::uint32_t value) {
    return key.SetValue(name, pf::registry::kTypeDword, std::string_view(reinterpret_cast<const char*>(&value), 4)) ==
           Status::Ok;
}

void DefaultEntry(EntryRecord* entry) {
    std::memset(entry, 0, sizeof *entry);
    entry->size = sizeof *entry;
    entry->netProtocols = kNetProtocolIp;
    entry->framingProtocol = kFramingPpp;
}

std::uint32_t DialNotifierAdapter(void* notifier, DialEventFunction* out) {
    auto function = reinterpret_cast<DialNotifier1>(notifier);
    *out = [function](RasConnHandle handle, std::uint32_t state, std::uint32_t error, std::uint32_t extended) {
        function(handle, kDialEventMessage, state, error, extended);
    };
    return 0;
}

// ---- the library table

struct ProcEntry {
    const char* name;
    void* proc;
};

const ProcEntry kProcs[] = {
    {"RasDialA", reinterpret_cast<void*>(&RasDial)},
    {"RasEnumConnectionsA", reinterpret_cast<void*>(&RasEnumConnections)},
    {"RasGetConnectStatusA", reinterpret_cast<void*>(&RasGetConnectStatus)},
    {"RasHangUpA", reinterpret_cast<void*>(&RasHangUp)},
    {"RasGetProjectionInfoA", reinterpret_cast<void*>(&RasGetProjectionInfo)},
    {"RasEnumDevicesA", reinterpret_cast<void*>(&RasEnumDevices)},
    {"RasGetEntryPropertiesA", reinterpret_cast<void*>(&RasGetEntryProperties)},
    {"RasSetEntryPropertiesA", reinterpret_cast<void*>(&RasSetEntryProperties)},
    {"RasDeleteEntryA", reinterpret_cast<void*>(&RasDeleteEntry)},
};

struct LibraryTag {};
}  // namespace

struct DialupLibrary {
    LibraryTag tag;
};

namespace {
const DialupLibrary g_library{};
}  // namespace

// ---- operations

namespace {
std::uint32_t DialLineForEntry(unsigned line, std::string_view user, std::string_view password, bool defaultRoute,
                               DialEventFunction events, RasConnHandle* connection, const std::string& entryName) {
    if (!connection) return kErrorInvalidParameter;
    if (line >= wan::kLineCount) return kErrorDeviceDoesNotExist;
    if (user.size() > 256 || password.size() > 256 || HasControl(user)) return kErrorInvalidParameter;
    wan::MiniportLine& port = wan::Line(line);
    const std::string tty = port.PeerPath();
    if (tty.empty()) return kErrorPortNotAvailable;

    int passwordPipe[2];
    if (pipe2(passwordPipe, O_CLOEXEC) != 0) return kErrorPortNotAvailable;
    // The whole password fits the pipe's buffer: written and closed before pppd starts.
    const ssize_t written = password.empty() ? 0 : write(passwordPipe[1], password.data(), password.size());
    close(passwordPipe[1]);
    if (written != static_cast<ssize_t>(password.size())) {
        close(passwordPipe[0]);
        return kErrorPortNotAvailable;
    }

    const RasConnHandle handle = g_nextHandle.fetch_add(1);
    auto dial = std::make_shared<Dial>(handle, line, entryName, std::move(events));

    PppdLaunch launch;
    launch.program = PppdProgram();
    launch.ttyPath = tty;
    launch.ttyFd = port.DuplicatePeer();
    launch.user = std::string(user);
    launch.passwordFd = passwordPipe[0];
    launch.defaultRoute = defaultRoute;
    launch.marker = "mivras-" + std::to_string(getpid()) + "-" + std::to_string(handle);
    launch.arguments = PppdArguments(launch.ttyPath, launch.user, defaultRoute, launch.passwordChildFd,
                                     launch.logChildFd, launch.marker);
    {
        std::lock_guard<std::mutex> lock(G().dialsLock);
        G().dials[handle] = dial;
    }
    *connection = handle;

    int error = 0;
    auto process = CurrentPppdRunner()->Start(launch, dial, &error);
    close(passwordPipe[0]);
    if (launch.ttyFd >= 0) close(launch.ttyFd);
    if (!process) {
        ForgetDial(handle);
        *connection = 0;
        Log("pppd could not be started: error " + std::to_string(error));
        return kErrorPortNotAvailable;
    }
    dial->SetProcess(std::move(process));
    return 0;
}
}  // namespace

std::uint32_t DialLine(unsigned line, std::string_view user, std::string_view password, bool defaultRoute,
                       DialEventFunction events, RasConnHandle* connection) {
    return DialLineForEntry(line, user, password, defaultRoute, std::move(events), connection, "");
}

std::uint32_t RasDial(const void*, const char* phonebook, const DialParams* params, std::uint32_t notifierType,
                      void* notifier, RasConnHandle* connection) {
    if (!params || !connection) return kErrorBufferInvalid;
    if (params->size != sizeof(DialParams)) return kErrorInvalidSize;
    if (phonebook) return kErrorCannotOpenPhonebook;
    if (notifier && notifierType != 1) return kErrorInvalidParameter;
    const std::string entryName(TextOf(params->entryName));
    if (!ValidEntryName(entryName.c_str())) return kErrorCannotFindEntry;
    Key key;
    if (!OpenEntryKey(entryName.c_str(), false, &key)) return kErrorCannotFindEntry;
    const int line = wan::LineIndexOfDevice(ReadText(key, "DeviceName"));
    if (line < 0 || !wan::MiniportPresent()) return kErrorDeviceDoesNotExist;
    const bool defaultRoute = (ReadWord(key, "Options") & kOptionRemoteDefaultGateway) != 0;

    DialEventFunction events;
    if (notifier) DialNotifierAdapter(notifier, &events);
    return DialLineForEntry(static_cast<unsigned>(line), TextOf(params->userName), TextOf(params->password),
                            defaultRoute, std::move(events), connection, entryName);
}

std::vector<std::string> ConnectedDnsServers() {
    std::vector<std::shared_ptr<Dial>> live;
    {
        std::lock_guard<std::mutex> lock(G().dialsLock);
        for (const auto& [handle, dial] : G().dials) live.push_back(dial);  // handles grow with each dial
    }
    std::vector<std::string> servers;
    for (const auto& dial : live) {
        const Dial::Snapshot s = dial->Look();
        if (s.ended || !s.up || dial->HungUp()) continue;
        servers.insert(servers.end(), s.dns.begin(), s.dns.end());
    }
    return servers;
}

std::uint32_t RasEnumConnections(ConnRecord* records, std::uint32_t* bytes, std::uint32_t* count) {
    if (!records || !bytes || !count) return kErrorBufferInvalid;
    if (records[0].size != sizeof(ConnRecord)) return kErrorInvalidSize;
    std::vector<std::shared_ptr<Dial>> live;
    {
        std::lock_guard<std::mutex> lock(G().dialsLock);
        for (const auto& [handle, dial] : G().dials) live.push_back(dial);
    }
    std::vector<ConnRecord> out;
    for (const auto& dial : live) {
        const Dial::Snapshot s = dial->Look();
        if (s.ended || dial->HungUp()) continue;
        ConnRecord r{};
        r.size = sizeof r;
        r.handle = dial->handle;
        CopyText(r.entryName, dial->entryName);
        CopyText(r.deviceType, kDeviceTypeMiniport);
        CopyText(r.deviceName, wan::LineName(dial->line));
        out.push_back(r);
    }
    const std::uint64_t needed = out.size() * sizeof(ConnRecord);
    *count = static_cast<std::uint32_t>(out.size());
    if (*bytes < needed) {
        *bytes = static_cast<std::uint32_t>(needed);
        return kErrorBufferTooSmall;
    }
    if (!out.empty()) std::memcpy(records, out.data(), needed);
    *bytes = static_cast<std::uint32_t>(needed);
    return 0;
}

std::uint32_t RasGetConnectStatus(RasConnHandle connection, ConnStatus* status) {
    if (!status) return kErrorBufferInvalid;
    if (status->size != sizeof(ConnStatus)) return kErrorInvalidSize;
    auto dial = FindDial(connection);
    if (!dial) return kErrorInvalidHandle;
    const Dial::Snapshot s = dial->Look();
    status->state = s.ended ? kStateDisconnected : s.state;
    status->error = s.error;
    CopyText(status->deviceType, kDeviceTypeMiniport);
    CopyText(status->deviceName, wan::LineName(dial->line));
    return 0;
}

std::uint32_t RasHangUp(RasConnHandle connection) {
    auto dial = FindDial(connection);
    if (!dial) return kErrorInvalidHandle;
    if (dial->HangUp()) ForgetDial(connection);
    return 0;
}

std::uint32_t RasGetProjectionInfo(RasConnHandle connection, std::uint32_t projection, void* buffer,
                                   std::uint32_t* size) {
    if (!size) return kErrorBufferInvalid;
    auto dial = FindDial(connection);
    if (!dial) return kErrorInvalidHandle;
    if (projection != kProjectionPppIp) return kErrorProtocolNotConfigured;
    if (*size < sizeof(PppIpProjection) || !buffer) {
        *size = sizeof(PppIpProjection);
        return kErrorBufferTooSmall;
    }
    auto* out = static_cast<PppIpProjection*>(buffer);
    if (out->size != sizeof(PppIpProjection)) return kErrorInvalidSize;
    const Dial::Snapshot s = dial->Look();
    if (!s.up) return kErrorProjectionNotComplete;
    out->error = 0;
    CopyText(out->ipAddress, s.local);
    CopyText(out->serverIpAddress, s.remote);
    return 0;
}

std::uint32_t RasEnumDevices(DeviceRecord* records, std::uint32_t* bytes, std::uint32_t* count) {
    if (!bytes || !count) return kErrorBufferInvalid;
    if (records && records[0].size != sizeof(DeviceRecord)) return kErrorInvalidSize;
    const std::uint32_t n = wan::MiniportPresent() ? wan::kLineCount : 0;
    const std::uint32_t needed = n * static_cast<std::uint32_t>(sizeof(DeviceRecord));
    *count = n;
    if (!records || *bytes < needed) {
        *bytes = needed;
        return kErrorBufferTooSmall;
    }
    for (std::uint32_t i = 0; i < n; ++i) {
        records[i].size = sizeof(DeviceRecord);
        CopyText(records[i].deviceType, kDeviceTypeMiniport);
        CopyText(records[i].deviceName, wan::LineName(i));
    }
    *bytes = needed;
    return 0;
}

std::uint32_t RasGetEntryProperties(const char* phonebook, const char* entryName, EntryRecord* entry,
                                    std::uint32_t* size, void*, std::uint32_t* deviceInfoSize) {
    if (!size) return kErrorBufferInvalid;
    if (phonebook) return kErrorCannotOpenPhonebook;
    if (deviceInfoSize) *deviceInfoSize = 0;
    if (!entry || *size < sizeof(EntryRecord)) {
        *size = sizeof(EntryRecord);
        return kErrorBufferTooSmall;
    }
    if (entry->size != sizeof(EntryRecord)) return kErrorInvalidSize;
    if (!entryName || !*entryName) {
        DefaultEntry(entry);
        return 0;
    }
    if (!ValidEntryName(entryName)) return kErrorInvalidName;
    Key key;
    if (!OpenEntryKey(entryName, false, &key)) return kErrorCannotFindEntry;
    DefaultEntry(entry);
    entry->options = ReadWord(key, "Options");
    entry->netProtocols = ReadWord(key, "NetProtocols");
    entry->framingProtocol = ReadWord(key, "FramingProtocol");
    CopyText(entry->localPhoneNumber, ReadText(key, "LocalPhoneNumber"));
    CopyText(entry->deviceType, ReadText(key, "DeviceType"));
    CopyText(entry->deviceName, ReadText(key, "DeviceName"));
    return 0;
}

std::uint32_t RasSetEntryProperties(const char* phonebook, const char* entryName, const EntryRecord* entry,
                                    std::uint32_t size, const void*, std::uint32_t) {
    if (phonebook) return kErrorCannotOpenPhonebook;
    if (!entry) return kErrorBufferInvalid;
    if (size < sizeof(EntryRecord) || entry->size != sizeof(EntryRecord)) return kErrorInvalidSize;
    if (!ValidEntryName(entryName)) return kErrorInvalidName;
    const std::string_view device = TextOf(entry->deviceName);
    if (device.empty() || HasControl(device) || HasControl(TextOf(entry->deviceType)) ||
        HasControl(TextOf(entry->localPhoneNumber)) || entry->framingProtocol != kFramingPpp)
        return kErrorInvalidParameter;
    Key key;
    if (!OpenEntryKey(entryName, true, &key)) return kErrorCannotOpenPhonebook;
    const auto text = [&](const char* name, std::string_view value) {
        return key.SetValue(name, pf::registry::kTypeString, value) == Status::Ok;
    };
    if (!text("DeviceType", TextOf(entry->deviceType)) || !text("DeviceName", device) ||
        !text("LocalPhoneNumber", TextOf(entry->localPhoneNumber)) || !WriteWord(key, "Options", entry->options) ||
        !WriteWord(key, "NetProtocols", entry->netProtocols) ||
        !WriteWord(key, "FramingProtocol", entry->framingProtocol))
        return kErrorCannotOpenPhonebook;
    return 0;
}

std::uint32_t RasDeleteEntry(const char* phonebook, const char* entryName) {
    if (phonebook) return kErrorCannotOpenPhonebook;
    if (!ValidEntryName(entryName)) return kErrorInvalidName;
    Key root = Key::RootKey(Root::CurrentUser);
    if (!root.IsOpen()) return kErrorCannotOpenPhonebook;
    Key phonebook_;
    if (root.Open(kPhonebookKey, &phonebook_) != Status::Ok) return kErrorCannotFindEntry;
    const Status s = phonebook_.DeleteTree(entryName);
    if (s == Status::NotFound) return kErrorCannotFindEntry;
    return s == Status::Ok ? 0 : kErrorCannotOpenPhonebook;
}

void SetDialLogSink(std::function<void(const std::string& line)> sink) {
    std::lock_guard<std::mutex> lock(G().sinkLock);
    G().sink = std::move(sink);
}

const DialupLibrary* OpenDialupLibrary(const char* name) {
    if (!name || strcasecmp(name, "RASAPI32.DLL") != 0) return nullptr;
    return &g_library;
}

void CloseDialupLibrary(const DialupLibrary*) {}

void* DialupProc(const DialupLibrary* library, const char* name) {
    if (library != &g_library || !name) return nullptr;
    void* proc = nullptr;
    for (const ProcEntry& e : kProcs)
        if (!std::strcmp(e.name, name)) proc = e.proc;
    std::function<void*(std::string_view, void*)> filter;
    {
        std::lock_guard<std::mutex> lock(G().filterLock);
        filter = G().filter;
    }
    return filter ? filter(name, proc) : proc;
}

void SetDialupProcFilterForTest(std::function<void*(std::string_view name, void* proc)> filter) {
    std::lock_guard<std::mutex> lock(G().filterLock);
    G().filter = std::move(filter);
}

}  // namespace pf::ras
