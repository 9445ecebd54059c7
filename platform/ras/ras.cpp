/*
 * Dials, watches and ends PPP links behind a table of RAS procedures, and keeps the phonebook
 * entries they are dialled from in the registry. RasDial reads an entry, then either starts pppd
 * on a miniport line within the call or hands a modem dial to a detached thread that talks to the
 * modem first. Each dial is a shared object in a map keyed by its handle: pppd's events and the
 * modem thread change it, the query calls read snapshots of it. A started dial that ends by itself
 * keeps its handle until RasHangUp; one that is hung up earlier loses it when it is over.
 */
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
#include <optional>
#include <vector>

#include "platform/kernel/thread.h"
#include "platform/kernel/waitable.h"
#include "platform/ras/modem_dialogue.h"
#include "platform/ras/pppd_runner.h"
#include "platform/ras/ras_settings.h"
#include "platform/registry/registry_store.h"
#include "platform/serial/serial_port.h"
#include "platform/tapi/tapi.h"
#include "platform/wan/miniport.h"

namespace pf::ras {
namespace {

// Process-wide state that the dials' own threads use. Never destroyed: a dial's thread may
// still report while the process ends.
class Dial;
// Each lock guards just the member declared after it. The code here takes none of them while it
// holds another or a dial's m_lock, so there is no lock order to observe; a change that nests them
// would have to introduce one.
struct Globals {
    std::mutex sinkLock;
    std::function<void(const std::string&)> sink;
    std::mutex dialsLock;
    std::map<RasConnHandle, std::shared_ptr<Dial>> dials;
    std::mutex filterLock;
    std::function<void*(std::string_view, void*)> filter;
    std::mutex failureLock;
    PppdFailure lastFailure;
};
// The language makes the initialisation of a local static thread-safe, so the first calls may come
// from several threads at once.
Globals& G() {
    static Globals* globals = new Globals;
    return *globals;
}

// Both dial functions call this before their own checks, so a dial they refuse clears the record
// too. A call that RasDial itself turns down, for a wrong size or an unknown entry for example,
// leaves the earlier failure readable.
void ForgetPppdFailure() {
    std::lock_guard<std::mutex> lock(G().failureLock);
    G().lastFailure = PppdFailure{};
}

// Calls a copy of the sink after the lock is released: a sink that logs again or sets another sink
// would otherwise block on sinkLock. A line already on its way may therefore still reach a sink
// that has just been replaced.
void Log(const std::string& line) {
    std::function<void(const std::string&)> sink;
    {
        std::lock_guard<std::mutex> lock(G().sinkLock);
        sink = G().sink;
    }
    if (sink) sink(line);
}

// Cuts the text to N - 1 bytes and fills the rest with zeros, so the field is terminated whatever
// comes in and no old bytes stay behind it. "ttyS0" into a char[4] gives n = 3: "tty" and one
// zero.
template <std::size_t N>
void CopyText(char (&to)[N], std::string_view from) {
    const std::size_t n = from.size() < N - 1 ? from.size() : N - 1;
    std::memcpy(to, from.data(), n);
    std::memset(to + n, 0, N - n);
}

// Callers may fill a field to its last byte without a terminator; strnlen then stops at N. The
// view points into the caller's record, so it must be copied before it outlives the call.
template <std::size_t N>
std::string_view TextOf(const char (&field)[N]) {
    return std::string_view(field, strnlen(field, N));
}

// The loop takes the bytes as unsigned: where char is signed, a UTF-8 byte such as 0xC3 would be
// -61, less than 0x20, and would count as a control character.
bool HasControl(std::string_view text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

// Accepts 1 to 256 bytes. The scan limit of 258 lets a length of 257 show as too long without
// reading on through an endless name. A backslash is refused because OpenEntryKey appends the name
// to a key path, where it would lead to a deeper key instead of one entry.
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
    // Declared before the lock, so it is destroyed after the lock is released: this may be the
    // last reference, and the Dial's destructor, which also destroys the caller's event function,
    // must not run under dialsLock. An unknown handle is ignored, so a hang-up and the dial's end
    // may both come here.
    std::shared_ptr<Dial> gone;
    std::lock_guard<std::mutex> lock(G().dialsLock);
    auto it = G().dials.find(handle);
    if (it != G().dials.end()) {
        gone = std::move(it->second);
        G().dials.erase(it);
    }
}

// The returned reference keeps the Dial alive for the caller even when another thread forgets the
// handle in the meantime.
std::shared_ptr<Dial> FindDial(RasConnHandle handle) {
    std::lock_guard<std::mutex> lock(G().dialsLock);
    auto it = G().dials.find(handle);
    return it == G().dials.end() ? nullptr : it->second;
}

// One dial: pppd on a miniport line, or a modem dial (the modem dialogue on a thread of the
// dial, then pppd on the modem's port). A miniport dial is over when pppd has ended; a modem
// dial once the modem is hung up after that.
class Dial final : public PppdEvents {
public:
    // The modem flag decides who ends the dial: without it OnExit does, with it OnExit only wakes
    // the dial's thread, which calls Finish once the modem is hung up.
    struct Device {
        std::string type;
        std::string name;
        bool modem = false;
    };
    Dial(RasConnHandle handle, std::string entryName, Device device, DialEventFunction events)
        : handle(handle),
          entryName(std::move(entryName)),
          device(std::move(device)),
          m_events(std::move(events)),
          m_pppdEnded(Event::Create(true)) {}

    const RasConnHandle handle;
    const std::string entryName;
    const Device device;

    // Keeps the started pppd. A hang-up that came while it started is passed on to it now.
    void SetProcess(std::unique_ptr<PppdProcess> process) {
        // A second reference, so that HangUp runs without m_lock: the end of pppd can be reported
        // from the runner's thread meanwhile, and OnExit needs that lock.
        std::shared_ptr<PppdProcess> hangUp;
        {
            std::lock_guard<std::mutex> l(m_lock);
            // A runner may report the end before it returned the process: nothing to keep then.
            if (!m_ended) m_process = std::move(process);
            if (m_hungUp) hangUp = m_process;
        }
        if (hangUp) hangUp->HangUp();
    }

    // A copy taken under one lock, so its fields belong to the same moment. Here ended stands for
    // m_finished, not m_ended: a modem dial whose pppd is gone but whose modem is still being hung
    // up does not count as ended. Look fills the fields by position, so the order here and there
    // must agree.
    struct Snapshot {
        std::uint32_t state, error;
        bool ended, up;
        std::string local, remote, dns1, dns2;
    };
    Snapshot Look() {
        std::lock_guard<std::mutex> l(m_lock);
        return {m_state, m_error, m_finished, m_up, m_local, m_remote, m_dns1, m_dns2};
    }
    bool HungUp() {
        std::lock_guard<std::mutex> l(m_lock);
        return m_hungUp;
    }

    // Marks the dial hung up and asks pppd to end. True when the dial is over already, so the
    // handle can go now; otherwise it goes when the dial is over.
    bool HangUp() {
        std::shared_ptr<PppdProcess> process;
        {
            std::lock_guard<std::mutex> l(m_lock);
            // The flag is set and m_finished is read under one lock; OnExit and Finish set
            // m_finished and read m_hungUp in the same way. So either this call sees the finished
            // dial and RasHangUp drops the handle, or the end of the dial sees the hang-up and
            // drops it. Splitting either pair could leave a handle that nobody removes.
            m_hungUp = true;
            if (m_finished) return true;
            process = m_process;
        }
        if (device.modem) {
            // The dial's thread sees the hang-up within one step of its dialogue, or once pppd
            // has ended.
            if (process) process->HangUp();
            return false;
        }
        // When the process has ended already, or is not known yet, m_ended decides. If OnExit has
        // not run, the result is false and OnExit drops the handle later; for a process still
        // being started, SetProcess passes the hang-up on.
        if (process && process->HangUp()) return false;
        std::lock_guard<std::mutex> l(m_lock);
        return m_ended;
    }

    void OnLog(std::string_view text) override {
        Log("pppd (" + device.name + "): " + std::string(text));
        // Closing lines are passed over so that m_lastLine still holds the message before them,
        // which is the one OnExit records as the cause of a failure.
        if (!IsPppdClosingLine(text)) {
            std::lock_guard<std::mutex> l(m_lock);
            m_lastLine.assign(text.substr(0, kMaxPppdLogLine));
        }
        const PppdLogFacts facts = ParsePppdLogLine(text);
        // A modem's line is connected before pppd starts: pppd's start of the link is the
        // start of the authentication.
        if (facts.kind == PppdLogFacts::Kind::Connected)
            Report(device.modem ? kStateAuthenticate : kStateDeviceConnected, 0, 0);
        else if (facts.kind == PppdLogFacts::Kind::Authenticated)
            Report(kStateAuthenticated, 0, 0);
    }

    // For a runner that reports addresses only: it takes the same path as OnLink, with no name
    // servers from the peer.
    void OnLinkUp(const std::string& interfaceName, const std::string& localAddress,
                  const std::string& remoteAddress) override {
        OnLink(PppdLink{interfaceName, localAddress, remoteAddress, {}, {}});
    }

    void OnLink(const PppdLink& link) override {
        {
            std::lock_guard<std::mutex> l(m_lock);
            m_up = true;
            m_local = link.localAddress;
            m_remote = link.remoteAddress;
            if (m_dns1.empty() && m_dns2.empty()) {
                m_dns1 = link.primaryDns;
                m_dns2 = link.secondaryDns;
            }
        }
        // Reported after the addresses are stored and the lock is released, so a notifier can ask
        // for the projection from within this call and get them.
        Report(kStateConnected, 0, 0);
    }

    // Runs on the runner's thread, as the last event of pppd. What happens next depends on the
    // dial: a modem dial wakes its own thread, a miniport dial that was hung up drops its handle,
    // and any other miniport dial reports the disconnection and stays in the map so that its error
    // can still be read.
    void OnExit(int exitCode) override {
        const std::uint32_t error = DialErrorOfPppdExit(exitCode);
        bool hungUp;
        std::shared_ptr<PppdProcess> ended;
        {
            std::lock_guard<std::mutex> l(m_lock);
            m_ended = true;
            m_up = false;
            m_exitError = error;
            m_exitCode = exitCode;
            // For a modem dial the error stays in m_exitError until Finish. Setting m_finished
            // here would let a hang-up drop the handle while the modem still holds the line.
            if (!device.modem) {
                m_finished = true;
                m_error = error;
            }
            hungUp = m_hungUp;
            // The process object may hold these events: letting it go here ends that cycle.
            ended = std::move(m_process);
        }
        Log("pppd (" + device.name + ") ended with " + std::to_string(exitCode));
        if (error != 0) {
            // Kept before the end is reported: whoever hears of the failure can read its cause.
            PppdFailure failure;
            failure.exitCode = exitCode;
            {
                std::lock_guard<std::mutex> l(m_lock);
                failure.lastLine = m_lastLine;
            }
            std::lock_guard<std::mutex> lock(G().failureLock);
            G().lastFailure = std::move(failure);
        }
        if (device.modem) {
            m_pppdEnded->Set();  // the dial's thread hangs the modem up and reports the end
            return;
        }
        if (hungUp) {
            ForgetDial(handle);
            return;
        }
        // The extended value is unsigned, so -1, which means a signal or an unknown code, is
        // passed as 0; an exit code of 19 goes through as 19.
        Report(kStateDisconnected, error, exitCode < 0 ? 0u : static_cast<std::uint32_t>(exitCode));
    }

    // ---- for a modem dial's thread

    // The entry's own name servers, which stand for those of the peer.
    void SetNameServers(std::string dns1, std::string dns2) {
        std::lock_guard<std::mutex> l(m_lock);
        m_dns1 = std::move(dns1);
        m_dns2 = std::move(dns2);
    }
    // Waits without a limit for the event that OnExit sets, so it may be called only after a
    // runner's Start has succeeded.
    void WaitPppdEnded() { m_pppdEnded->Wait(kWaitForever); }
    // pppd's end: the error its exit code stands for, and the code.
    std::pair<std::uint32_t, int> PppdExit() {
        std::lock_guard<std::mutex> l(m_lock);
        return {m_exitError, m_exitCode};
    }
    // The dial is over: the caller hears of it, or, after a hang-up, the handle goes.
    void Finish(std::uint32_t error, std::uint32_t extended) {
        // Read in the same locked step that sets m_finished, as the counterpart of HangUp.
        bool hungUp;
        {
            std::lock_guard<std::mutex> l(m_lock);
            m_finished = true;
            m_up = false;
            m_error = error;
            hungUp = m_hungUp;
        }
        if (hungUp) {
            ForgetDial(handle);
            return;
        }
        Report(kStateDisconnected, error, extended);
    }

    // Stores the state even after a hang-up, so a status query on a handle that still exists
    // follows the dial to its end. The event function runs outside m_lock because it may call back
    // into RasGetConnectStatus or RasHangUp, which take that lock.
    void Report(std::uint32_t state, std::uint32_t error, std::uint32_t extended) {
        {
            std::lock_guard<std::mutex> l(m_lock);
            m_state = state;
            // After the caller hung up it hears nothing more of the dial.
            if (m_hungUp) return;
        }
        if (m_events) m_events(handle, state, error, extended);
    }

private:
    std::mutex m_lock;
    // Null until SetProcess and again after OnExit. It is shared because a hang-up works on its
    // own reference while OnExit may let this one go.
    std::shared_ptr<PppdProcess> m_process;
    DialEventFunction m_events;
    const std::shared_ptr<Event> m_pppdEnded;
    std::uint32_t m_state = 0;
    std::uint32_t m_error = 0;
    // Kept apart from m_error, which status queries show: a modem dial takes pppd's result over
    // only in Finish.
    std::uint32_t m_exitError = 0;
    int m_exitCode = -1;
    bool m_ended = false;     // pppd ended
    bool m_finished = false;  // the dial is over
    bool m_up = false;
    bool m_hungUp = false;
    std::string m_local, m_remote, m_dns1, m_dns2;
    std::string m_lastLine;  // pppd's last line that says more than that it ends
};

// ---- the phonebook

using pf::registry::Key;
using pf::registry::Root;
using pf::registry::Status;

// The name must have passed ValidEntryName, since it becomes the last part of the key path.
// Without create, a missing entry gives false.
bool OpenEntryKey(const char* entryName, bool create, Key* key) {
    Key root = Key::RootKey(Root::CurrentUser);
    if (!root.IsOpen()) return false;
    const std::string path = std::string(kPhonebookKey) + "\\" + entryName;
    return (create ? root.Create(path, key) : root.Open(path, key)) == Status::Ok;
}

// A missing value and one of another type both read as empty text, so callers cannot tell them
// from a stored empty string.
std::string ReadText(const Key& key, const char* name) {
    std::string data;
    std::uint32_t type = 0;
    if (key.QueryValue(name, &type, &data) != Status::Ok || type != pf::registry::kTypeString) return {};
    return data;
}

// Gives 0 for a missing value, another type or a length other than four bytes. The bytes are
// copied in the machine's own order, as WriteWord stores them; memcpy avoids reading an unaligned
// word out of the string.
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

// Clears the whole record first, so text fields are empty and terminated and whatever is not set
// below is 0.
void DefaultEntry(EntryRecord* entry) {
    std::memset(entry, 0, sizeof *entry);
    entry->size = sizeof *entry;
    entry->netProtocols = kNetProtocolIp;
    entry->framingProtocol = kFramingPpp;
}

// Wraps a plain function pointer of notifier type 1, the one type RasDial lets through, and adds
// the fixed message number that this signature expects as its second argument. For a null notifier
// RasDial skips this and leaves the event function empty, which Report allows.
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

// Maps the exported names with their A suffix to the functions here. DialupProc compares them
// exactly, case included.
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
// Has no content that matters: its address is the handle that OpenDialupLibrary gives out and
// DialupProc checks.
const DialupLibrary g_library{};
}  // namespace

// ---- operations

namespace {
// Starts pppd within the call and returns 0 once it has been started; whether the link comes up is
// told later through the events. Each failure before that closes the descriptors made so far and
// leaves no handle behind.
std::uint32_t DialLineForEntry(unsigned line, std::string_view user, std::string_view password, bool defaultRoute,
                               DialEventFunction events, RasConnHandle* connection, const std::string& entryName) {
    ForgetPppdFailure();
    if (!connection) return kErrorInvalidParameter;
    if (line >= wan::kLineCount) return kErrorDeviceDoesNotExist;
    // The user name is checked for control characters because it becomes an argument of pppd. The
    // limit on the password also keeps the write below from blocking: 256 bytes fit an empty pipe.
    if (user.size() > 256 || password.size() > 256 || HasControl(user)) return kErrorInvalidParameter;
    wan::MiniportLine& port = wan::Line(line);
    const std::string tty = port.PeerPath();
    if (tty.empty()) return kErrorPortNotAvailable;

    int passwordPipe[2];
    // O_CLOEXEC keeps both ends out of other programs that this process may start at the same
    // time; a copy of the write end there would hold back the end of file that pppd reads up to.
    if (pipe2(passwordPipe, O_CLOEXEC) != 0) return kErrorPortNotAvailable;
    // The whole password fits the pipe's buffer: written and closed before pppd starts.
    const ssize_t written = password.empty() ? 0 : write(passwordPipe[1], password.data(), password.size());
    close(passwordPipe[1]);
    if (written != static_cast<ssize_t>(password.size())) {
        close(passwordPipe[0]);
        return kErrorPortNotAvailable;
    }

    // The counter is shared by both kinds of dial, so their handles do not clash, and it starts
    // above 0, which stands for no connection.
    const RasConnHandle handle = g_nextHandle.fetch_add(1);
    auto dial = std::make_shared<Dial>(handle, entryName, Dial::Device{kDeviceTypeMiniport, wan::LineName(line), false},
                                       std::move(events));

    PppdLaunch launch;
    launch.program = PppdProgram();
    launch.ttyPath = tty;
    launch.ttyFd = port.DuplicatePeer();
    launch.user = std::string(user);
    launch.passwordFd = passwordPipe[0];
    launch.defaultRoute = defaultRoute;
    // Process id and handle together tell this dial from others on the machine: process 812 with
    // handle 0x5A00 gives "mivras-812-23040".
    launch.marker = "mivras-" + std::to_string(getpid()) + "-" + std::to_string(handle);
    launch.arguments = PppdArguments(launch.ttyPath, launch.user, defaultRoute, launch.passwordChildFd,
                                     launch.logChildFd, launch.marker);
    {
        // Entered in the map before the start, because the runner's thread may report events, or
        // even the end, before Start returns. A notifier must then be able to find the dial by its
        // handle.
        std::lock_guard<std::mutex> lock(G().dialsLock);
        G().dials[handle] = dial;
    }
    *connection = handle;

    int error = 0;
    auto process = CurrentPppdRunner()->Start(launch, dial, &error);
    // Closed whether or not the start worked, and so is the pty descriptor. A runner therefore has
    // to pass on or duplicate both before Start returns.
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
// ---- modem dials

constexpr std::uint32_t kModemCommandMs = 4000;
// Both limits are in milliseconds: 4 seconds for the reset, 90 for the call to connect. Running
// out of time counts as a hardware failure in the first case and as no answer in the second.
constexpr std::uint32_t kModemDialMs = 90000;

std::string AddressText(std::uint32_t networkOrder) {
    if (networkOrder == 0) return {};
    const auto* b = reinterpret_cast<const unsigned char*>(&networkOrder);
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

// The IP MTU that the machine store sets for dial-up links (0: none).
std::uint32_t DialupLinkMtu() {
    // The value is stored as text. Leading digits count and the first other character ends the
    // number: "1500" gives 1500, "576x" gives 576. Results under 128 or over 65535 give 0; testing
    // the upper bound after each digit also keeps the product far from overflowing 32 bits.
    Key root = Key::RootKey(Root::LocalMachine);
    Key key;
    if (!root.IsOpen() || root.Open(kDialupAdapterKey, &key) != Status::Ok) return 0;
    std::string text = ReadText(key, kDialupAdapterMtuValue);
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') break;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return 0;
    }
    return value >= 128 ? value : 0;
}

// Holds its own copies of what the thread needs, because the caller's parameters and the entry's
// key may be gone before the thread reads them.
struct ModemDialPlan {
    tapi::ModemLine line;
    std::string number;
    std::string user;
    int passwordFd = -1;  // read end of a pipe that holds the password; the dial closes it
    bool defaultRoute = false;
    std::uint32_t mtu = 0;
};

// The body of a modem dial's thread.
void RunModemDial(const std::shared_ptr<Dial>& dial, ModemDialPlan plan) {
    // Closes the read end on each early return below. Once pppd has been started, or its start has
    // failed, the descriptor is closed by hand and set to -1 so that this does not close the same
    // number a second time.
    struct PasswordPipe {
        int fd;
        ~PasswordPipe() {
            if (fd >= 0) close(fd);
        }
    } password{plan.passwordFd};

    // The dialogue gets this to ask whether the caller has hung up; the thread also asks it
    // between the larger steps.
    const auto stop = [&dial] { return dial->HungUp(); };
    dial->Report(kStateOpenPort, 0, 0);
    int error = 0;
    std::unique_ptr<serial::Port> port = serial::Port::Open(plan.line.port, &error);
    if (!port) {
        Log("modem (" + plan.line.name + "): its port " + plan.line.port + " cannot be opened: error " +
            std::to_string(error));
        dial->Finish(error == EBUSY ? kErrorPortNotAvailable : kErrorHardwareFailure, 0);
        return;
    }
    // The port is let go before the end is reported: the caller may dial the line again at once.
    if (port->Apply(kModemPortSpeed, true, &error) != serial::Status::Ok) {
        port.reset();
        dial->Finish(kErrorHardwareFailure, 0);
        return;
    }
    // The results of these two calls are not looked at: a modem that does not respond shows itself
    // at the reset.
    port->Purge(nullptr);
    port->SetDtr(true, nullptr);
    dial->Report(kStatePortOpened, 0, 0);

    ModemDialogue modem(*port, stop);
    // The error a failed step stands for; 0 when the caller hung up.
    const auto failure = [&](const ModemDialogue::Result& r, const char* step, std::uint32_t silent) -> std::uint32_t {
        switch (r.outcome) {
            case ModemDialogue::Outcome::Stopped: return 0;
            case ModemDialogue::Outcome::Reply:
                Log("modem (" + plan.line.name + "): " + step + ": " + ModemReplyName(r.reply));
                return DialErrorOfModemReply(r.reply);
            case ModemDialogue::Outcome::TimedOut:
                Log("modem (" + plan.line.name + "): " + step + ": no answer");
                return silent;
            case ModemDialogue::Outcome::PortFailed: break;
        }
        Log("modem (" + plan.line.name + "): " + step + ": the port failed");
        return kErrorHardwareFailure;
    };

    const ModemDialogue::Result reset = modem.Reset(kModemCommandMs);
    if (reset.outcome != ModemDialogue::Outcome::Reply || reset.reply != ModemReply::Ok) {
        // The modem never went off hook: nothing to hang up.
        const std::uint32_t e = failure(reset, "reset", kErrorHardwareFailure);
        // A modem that cannot be reset is a failed device, whatever it said.
        port.reset();
        dial->Finish(e == 0 ? 0 : kErrorHardwareFailure, 0);
        return;
    }
    // A hang-up may have come as the reset was answered; without this test the modem would still
    // dial the number. Error 0 is enough, since Finish drops the handle without a report after a
    // hang-up.
    if (stop()) {
        port.reset();
        dial->Finish(0, 0);
        return;
    }
    dial->Report(kStateConnectDevice, 0, 0);
    const ModemDialogue::Result call = modem.Dial(plan.number, true, kModemDialMs);
    // Just a reply that says the call is connected counts as success. Any other reply, silence, a
    // failed port or a hang-up ends the dial here.
    if (call.outcome != ModemDialogue::Outcome::Reply || call.reply != ModemReply::Connect) {
        const std::uint32_t e = failure(call, "dial", kErrorNoAnswer);
        // Unlike after a failed reset, the modem may be off hook by now. It has to be hung up
        // while the port is still open, because the dialogue works through it.
        modem.HangUp(false);
        port.reset();
        dial->Finish(e, 0);
        return;
    }
    Log("modem (" + plan.line.name + "): connected at " + std::to_string(call.speed));
    // From here on each way out must go through hangUpModem, so that the telephony call begun here
    // is ended as well.
    const tapi::DialupCallId telephonyCall = tapi::BeginDialupCall(plan.line.port, call.speed);
    // The order matters: the dialogue uses the port, so the port goes last, and modem must not be
    // used after this has run.
    const auto hangUpModem = [&] {
        modem.HangUp(true);
        tapi::EndDialupCall(telephonyCall);
        port.reset();
    };
    if (stop()) {
        hangUpModem();
        dial->Finish(0, 0);
        return;
    }
    dial->Report(kStateDeviceConnected, 0, 0);
    dial->Report(kStateAllDevicesConnected, 0, 0);

    PppdLaunch launch;
    launch.program = PppdProgram();
    launch.ttyPath = plan.line.port;
    // Asks for a duplicate numbered 3 or higher, which keeps it clear of standard input, output
    // and error. It is a second descriptor of the same open port, so closing it after the start
    // leaves the modem's port open.
    launch.ttyFd = fcntl(port->Fd(), F_DUPFD_CLOEXEC, 3);
    launch.user = plan.user;
    launch.passwordFd = password.fd;
    launch.defaultRoute = plan.defaultRoute;
    launch.marker = "mivras-" + std::to_string(getpid()) + "-" + std::to_string(dial->handle);
    launch.arguments = PppdModemArguments(launch.ttyPath, launch.user, plan.defaultRoute, plan.mtu,
                                          launch.passwordChildFd, launch.logChildFd, launch.marker);
    auto process = CurrentPppdRunner()->Start(launch, dial, &error);
    if (launch.ttyFd >= 0) close(launch.ttyFd);
    close(password.fd);
    password.fd = -1;
    if (!process) {
        Log("pppd could not be started: error " + std::to_string(error));
        hangUpModem();
        dial->Finish(kErrorPortNotAvailable, 0);
        return;
    }
    dial->SetProcess(std::move(process));
    // The port stays open in this thread while pppd uses it, because the modem has to be hung up
    // through it afterwards. If pppd ended before SetProcess, OnExit has set the event already.
    dial->WaitPppdEnded();
    hangUpModem();
    // Read after the modem is hung up and passed to Finish last, so a caller that hears of the end
    // finds the line free to dial again.
    const auto [exitError, exitCode] = dial->PppdExit();
    dial->Finish(exitError, exitCode < 0 ? 0u : static_cast<std::uint32_t>(exitCode));
}

std::uint32_t DialModemForEntry(const Key& key, const DialParams& params, DialEventFunction events,
                                RasConnHandle* connection, const std::string& entryName) {
    ForgetPppdFailure();
    const std::string deviceName = ReadText(key, "DeviceName");
    std::optional<tapi::ModemLine> line;
    // The entry stores the modem by name, and the first line of that name is taken. A modem that
    // has gone since the entry was written gives the device error below.
    for (tapi::ModemLine& l : tapi::ModemLines())
        if (l.name == deviceName) {
            line = std::move(l);
            break;
        }
    if (!line) return kErrorDeviceDoesNotExist;

    const std::string_view user = TextOf(params.userName);
    const std::string_view password = TextOf(params.password);
    if (user.size() > 256 || password.size() > 256 || HasControl(user)) return kErrorInvalidParameter;
    // A number given with the call takes precedence over the one stored in the entry.
    std::string number(TextOf(params.phoneNumber));
    if (number.empty()) number = ReadText(key, "LocalPhoneNumber");
    if (!IsDialString(number)) return kErrorInvalidParameter;

    int passwordPipe[2];
    if (pipe2(passwordPipe, O_CLOEXEC) != 0) return kErrorPortNotAvailable;
    // The whole password fits the pipe's buffer: written and closed before the dial starts.
    const ssize_t written = password.empty() ? 0 : write(passwordPipe[1], password.data(), password.size());
    close(passwordPipe[1]);
    if (written != static_cast<ssize_t>(password.size())) {
        close(passwordPipe[0]);
        return kErrorPortNotAvailable;
    }

    const RasConnHandle handle = g_nextHandle.fetch_add(1);
    auto dial = std::make_shared<Dial>(handle, entryName, Dial::Device{kDeviceTypeModem, line->name, true},
                                       std::move(events));
    const std::uint32_t options = ReadWord(key, "Options");
    // Must come before the thread starts, so that OnLink finds these addresses in place. A stored
    // 0 becomes empty text; if both are 0, the peer's name servers are used after all.
    if (options & kOptionSpecificNameServers)
        dial->SetNameServers(AddressText(ReadWord(key, "DnsAddress")), AddressText(ReadWord(key, "DnsAddressAlt")));
    ModemDialPlan plan;
    // The modem line is moved out here, so the Dial above has to copy its name first.
    plan.line = std::move(*line);
    plan.number = std::move(number);
    plan.user = std::string(user);
    plan.passwordFd = passwordPipe[0];
    plan.defaultRoute = (options & kOptionRemoteDefaultGateway) != 0;
    plan.mtu = DialupLinkMtu();
    {
        // Entered before the thread starts, as the thread may finish the dial, and drop its
        // handle, before this function returns.
        std::lock_guard<std::mutex> lock(G().dialsLock);
        G().dials[handle] = dial;
    }
    *connection = handle;

    Thread thread;
    int error = 0;
    // The thread holds its own reference to the Dial, so the object lasts until the body returns
    // even after the handle has been forgotten.
    if (!thread.Start([dial, plan = std::move(plan)]() mutable { RunModemDial(dial, std::move(plan)); }, &error)) {
        // The body never ran: the plan with the password's pipe went with the failed start.
        ForgetDial(handle);
        *connection = 0;
        Log("the dial's thread could not be started: error " + std::to_string(error));
        return kErrorPortNotAvailable;
    }
    // Nobody joins the thread; its end shows through the disconnected event or the handle's
    // disappearance.
    thread.Detach();
    return 0;
}

}  // namespace

std::uint32_t DialLine(unsigned line, std::string_view user, std::string_view password, bool defaultRoute,
                       DialEventFunction events, RasConnHandle* connection) {
    return DialLineForEntry(line, user, password, defaultRoute, std::move(events), connection, "");
}

// A return of 0 means that the dial is under way, not that it is connected. The phone number in
// the parameters matters to modem entries alone; a miniport entry ignores it.
std::uint32_t RasDial(const void*, const char* phonebook, const DialParams* params, std::uint32_t notifierType,
                      void* notifier, RasConnHandle* connection) {
    if (!params || !connection) return kErrorBufferInvalid;
    if (params->size != sizeof(DialParams)) return kErrorInvalidSize;
    // There is just the one phonebook in the registry, so any path to a phonebook file is refused.
    if (phonebook) return kErrorCannotOpenPhonebook;
    if (notifier && notifierType != 1) return kErrorInvalidParameter;
    const std::string entryName(TextOf(params->entryName));
    if (!ValidEntryName(entryName.c_str())) return kErrorCannotFindEntry;
    Key key;
    if (!OpenEntryKey(entryName.c_str(), false, &key)) return kErrorCannotFindEntry;
    if (ReadText(key, "DeviceType") == kDeviceTypeModem) {
        DialEventFunction events;
        if (notifier) DialNotifierAdapter(notifier, &events);
        return DialModemForEntry(key, *params, std::move(events), connection, entryName);
    }
    // Entries whose device type is not the modem's come here, whatever type they name. An unknown
    // device name gives a negative index, which must be caught before the cast to unsigned.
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
        // Takes references under the map's lock and looks at the dials afterwards, so that lock is
        // never held together with a dial's own.
        std::lock_guard<std::mutex> lock(G().dialsLock);
        for (const auto& [handle, dial] : G().dials) live.push_back(dial);  // handles grow with each dial
    }
    std::vector<std::string> servers;
    for (const auto& dial : live) {
        const Dial::Snapshot s = dial->Look();
        // Name servers count from the moment the link is up until it ends or the caller hangs up,
        // even if pppd is still closing. Older dials come first, and an address that two dials
        // share is listed twice.
        if (s.ended || !s.up || dial->HungUp()) continue;
        for (const std::string* server : {&s.dns1, &s.dns2})
            if (!server->empty()) servers.push_back(*server);
    }
    return servers;
}

std::uint32_t RasEnumConnections(ConnRecord* records, std::uint32_t* bytes, std::uint32_t* count) {
    if (!records || !bytes || !count) return kErrorBufferInvalid;
    // The size in the first record is an input, so the caller sets it even when asking how much
    // room is needed. The other records need no preparation.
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
        CopyText(r.deviceType, dial->device.type);
        CopyText(r.deviceName, dial->device.name);
        out.push_back(r);
    }
    const std::uint64_t needed = out.size() * sizeof(ConnRecord);
    *count = static_cast<std::uint32_t>(out.size());
    // The count is set in both cases. With two dials and room for one record, nothing is copied,
    // *count is 2, *bytes is the size of two records and the call reports a small buffer. Without
    // dials, 0 bytes are enough and the call succeeds.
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
    // The dial is marked finished before Report stores the disconnected state, so a query in
    // between would show the older state without this choice.
    status->state = s.ended ? kStateDisconnected : s.state;
    status->error = s.error;
    CopyText(status->deviceType, dial->device.type);
    CopyText(status->deviceName, dial->device.name);
    return 0;
}

std::uint32_t RasHangUp(RasConnHandle connection) {
    auto dial = FindDial(connection);
    if (!dial) return kErrorInvalidHandle;
    // True means that the dial was over already. Otherwise the handle stays valid until pppd, and
    // the modem where there is one, has ended, so a caller can query the status until the handle
    // is refused.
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
    // The size the caller wrote into the record chooses between the short layout and the one with
    // name servers. The buffer's length is then checked again, as the test above covered the short
    // one alone.
    const bool withNameServers = out->size == sizeof(PppIpProjectionNameServers);
    if (out->size != sizeof(PppIpProjection) && !withNameServers) return kErrorInvalidSize;
    if (withNameServers && *size < sizeof(PppIpProjectionNameServers)) {
        *size = sizeof(PppIpProjectionNameServers);
        return kErrorBufferTooSmall;
    }
    const Dial::Snapshot s = dial->Look();
    // The flag is set by OnLink and cleared when pppd ends, so addresses of a link that is gone
    // are not handed out.
    if (!s.up) return kErrorProjectionNotComplete;
    out->error = 0;
    CopyText(out->ipAddress, s.local);
    CopyText(out->serverIpAddress, s.remote);
    if (withNameServers) {
        // The same buffer is written through both types, so the longer record must begin with the
        // fields of the shorter one.
        auto* full = static_cast<PppIpProjectionNameServers*>(buffer);
        CopyText(full->dnsAddress, s.dns1);
        CopyText(full->dnsAddressAlt, s.dns2);
    }
    return 0;
}

std::uint32_t RasEnumDevices(DeviceRecord* records, std::uint32_t* bytes, std::uint32_t* count) {
    if (!bytes || !count) return kErrorBufferInvalid;
    // Null records ask for the size; they get the small-buffer error with the count and the bytes
    // filled in, even when there is no device.
    if (records && records[0].size != sizeof(DeviceRecord)) return kErrorInvalidSize;
    // The miniport's lines while it is installed, then the modem lines.
    std::vector<std::pair<std::string, std::string>> devices;
    if (wan::MiniportPresent())
        for (unsigned i = 0; i < wan::kLineCount; ++i) devices.emplace_back(kDeviceTypeMiniport, wan::LineName(i));
    for (const tapi::ModemLine& line : tapi::ModemLines()) devices.emplace_back(kDeviceTypeModem, line.name);
    const std::uint32_t n = static_cast<std::uint32_t>(devices.size());
    const std::uint32_t needed = n * static_cast<std::uint32_t>(sizeof(DeviceRecord));
    *count = n;
    if (!records || *bytes < needed) {
        *bytes = needed;
        return kErrorBufferTooSmall;
    }
    for (std::uint32_t i = 0; i < n; ++i) {
        records[i].size = sizeof(DeviceRecord);
        CopyText(records[i].deviceType, devices[i].first);
        CopyText(records[i].deviceName, devices[i].second);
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
    // An empty name asks for the values of a new entry, not for a stored one; it must be handled
    // before ValidEntryName, which would refuse it.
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
    entry->dnsAddress = ReadWord(key, "DnsAddress");
    entry->dnsAddressAlt = ReadWord(key, "DnsAddressAlt");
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
    // RasDial finds the device by its name, so an entry without one is refused, as is any framing
    // other than PPP. These checks come before the key is created, so a refused entry leaves
    // nothing in the registry.
    if (device.empty() || HasControl(device) || HasControl(TextOf(entry->deviceType)) ||
        HasControl(TextOf(entry->localPhoneNumber)) || entry->framingProtocol != kFramingPpp)
        return kErrorInvalidParameter;
    Key key;
    if (!OpenEntryKey(entryName, true, &key)) return kErrorCannotOpenPhonebook;
    const auto text = [&](const char* name, std::string_view value) {
        return key.SetValue(name, pf::registry::kTypeString, value) == Status::Ok;
    };
    // The chain stops at the first value that cannot be written; those before it stay in the key.
    if (!text("DeviceType", TextOf(entry->deviceType)) || !text("DeviceName", device) ||
        !text("LocalPhoneNumber", TextOf(entry->localPhoneNumber)) || !WriteWord(key, "Options", entry->options) ||
        !WriteWord(key, "NetProtocols", entry->netProtocols) ||
        !WriteWord(key, "FramingProtocol", entry->framingProtocol) ||
        !WriteWord(key, "DnsAddress", entry->dnsAddress) || !WriteWord(key, "DnsAddressAlt", entry->dnsAddressAlt))
        return kErrorCannotOpenPhonebook;
    return 0;
}

std::uint32_t RasDeleteEntry(const char* phonebook, const char* entryName) {
    if (phonebook) return kErrorCannotOpenPhonebook;
    // DeleteTree removes a key with all that is below it, so an empty name or one with a backslash
    // must not reach it: the call is meant for one direct child of the phonebook.
    if (!ValidEntryName(entryName)) return kErrorInvalidName;
    Key root = Key::RootKey(Root::CurrentUser);
    if (!root.IsOpen()) return kErrorCannotOpenPhonebook;
    Key phonebook_;
    if (root.Open(kPhonebookKey, &phonebook_) != Status::Ok) return kErrorCannotFindEntry;
    const Status s = phonebook_.DeleteTree(entryName);
    if (s == Status::NotFound) return kErrorCannotFindEntry;
    return s == Status::Ok ? 0 : kErrorCannotOpenPhonebook;
}

PppdFailure LastPppdFailure() {
    std::lock_guard<std::mutex> lock(G().failureLock);
    return G().lastFailure;
}

void SetLastPppdFailureForTest(const PppdFailure& failure) {
    std::lock_guard<std::mutex> lock(G().failureLock);
    G().lastFailure = failure;
}

// Matches the lines with which pppd closes a session. "Connect time 2.5 minutes." and "Sent 120
// bytes, received 340 bytes." match; another line that begins with "Sent " does not, because the
// second part is missing. A line shorter than the head compares unequal, since substr stops at its
// end.
bool IsPppdClosingLine(std::string_view line) {
    const auto starts = [line](std::string_view head) { return line.substr(0, head.size()) == head; };
    return line == "Exit." || line == "Connection terminated." || starts("Connect time ") ||
           (starts("Sent ") && line.find(" bytes, received ") != std::string_view::npos);
}

void SetDialLogSink(std::function<void(const std::string& line)> sink) {
    std::lock_guard<std::mutex> lock(G().sinkLock);
    G().sink = std::move(sink);
}

// The name is compared without regard to case, and each successful call returns the same handle,
// so CloseDialupLibrary has nothing to release.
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
    // The filter also sees names that are not in the table, with a null procedure, so it can
    // supply one as well as hide one. It runs on a copy outside the lock and may therefore set
    // another filter.
    return filter ? filter(name, proc) : proc;
}

void SetDialupProcFilterForTest(std::function<void*(std::string_view name, void* proc)> filter) {
    std::lock_guard<std::mutex> lock(G().filterLock);
    G().filter = std::move(filter);
}

}  // namespace pf::ras
