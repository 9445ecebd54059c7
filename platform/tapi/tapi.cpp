/*
 * Serves a TAPI-style line interface from one mutex-guarded registry of applications, open lines
 * and calls, each known by a handle. An application initialises, opens a line by device id, then
 * exchanges configuration with the WAN miniport or makes a pass-through call that opens a modem's
 * serial port. Replies and data notices are queued as tasks to the thread that initialised and run
 * the callback there, with the registry unlocked. Scans of devices, opening of ports and closing
 * of miniport lines happen outside the lock. Functions ending in "Locked" expect the caller to
 * hold it.
 */
#include "platform/tapi/tapi.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/kernel/waitable.h"
#include "platform/messages/message_queue.h"
#include "platform/serial/serial_port.h"
#include "platform/wan/miniport.h"

namespace pf::tapi {
namespace {

// One initialised application. Its entry in the registry is what keeps its callbacks alive: queued
// tasks look it up before they call.
struct App {
    // The thread that called lineInitialize; replies and notices run there, whichever thread
    // caused them.
    ThreadId thread = 0;
    LineCallback callback = nullptr;
    std::vector<ModemLine> modems;  // the modem lines as they were at initialisation
};

// One open handle to a device. Several can exist for the same device id, for example a monitoring
// one beside the one that makes calls.
struct OpenLine {
    HLineApp app = 0;
    std::uint32_t deviceId = 0;
    int miniportLine = -1;  // -1: one of the extra test lines, or a modem line
    // A copy of the application's modem entry, set for modem lines; its presence is the test for
    // "this line can make calls".
    std::optional<ModemLine> modem;
    // The value given to lineOpen, handed back unchanged in callbacks.
    std::uintptr_t instance = 0;
    // The line states asked for through lineSetStatusMessages; 0 after opening, so no data notices
    // are sent until then.
    std::uint32_t statusMask = 0;
    // True while a data notice is queued but not yet delivered, so a burst of frames costs one
    // message.
    bool notifyPending = false;
    // The line's own call, 0 when it has none. Monitor handles are not recorded here, only in the
    // registry's calls.
    HCall call = 0;
};

// Either the line's own call, with monitored 0 and a port once it is up, or a monitor handle, with
// monitored set and no port.
struct Call {
    HLine line = 0;
    std::shared_ptr<serial::Port> port;  // none until the call is up, and again once dropped
    DialupCallId monitored = 0;          // a handle to a dial-up call (lineGetNewCalls)
};

// A connection announced through BeginDialupCall. It belongs to no line; lineGetNewCalls matches
// it to modem lines by port.
struct DialupCall {
    std::string port;  // as resolved
    std::uint32_t rate = 0;
};

struct Registry {
    // Guards every field below. It is not recursive, so callbacks and DataReady must be entered
    // with it released.
    std::mutex lock;
    std::map<HLineApp, App> apps;
    std::map<HLine, OpenLine> lines;
    std::map<HCall, Call> calls;
    // One counter serves applications, lines and calls, so a handle of one kind is not found among
    // the others. It starts above 0, which leaves 0 to mean "no call".
    std::uintptr_t nextHandle = 0x7A000;
    std::int32_t nextRequest = 1;
    // An error for the next lineInitialize, used up by it; 0 lets the call go ahead.
    // failNextMakeCall works the same way for lineMakeCall.
    std::uint32_t failNextInitialize = 0;
    std::uint32_t failNextMakeCall = 0;
    // Chooses how the forced failure shows: true returns it from lineMakeCall itself, false
    // delivers it in the later reply.
    bool failMakeCallAtOnce = false;
    bool holdReplies = false;
    // Replies made while holdReplies is set, in order; HoldCallRepliesForTest(false) posts them.
    std::vector<std::function<void()>> heldReplies;
    std::vector<std::string> extraLines;
    std::map<DialupCallId, DialupCall> dialupCalls;
    // Starts at 1 because 0 in Call::monitored marks a call that is not a monitor handle.
    DialupCallId nextDialupCall = 1;
};

// Created on first use and not deleted, so threads still running while the process ends can go on
// using it.
Registry& TheRegistry() {
    static Registry* registry = new Registry;
    return *registry;
}

// A lock of its own for the hook: lineGetDevConfig copies the hook under it and runs the copy
// unlocked, so the hook may call back into this interface.
std::mutex g_hookLock;
DevConfigHook g_hook;

// The wake events of message loops, one per thread. Never destroyed: threads end (and are
// forgotten here) while the process ends.
struct WakeEvents {
    std::mutex lock;
    std::unordered_map<ThreadId, std::shared_ptr<Event>> events;
};
WakeEvents& TheWakeEvents() {
    static WakeEvents* wake = new WakeEvents;
    return *wake;
}

// Nothing to prepare: WakeEventOf creates a thread's event on first use. The listener is
// registered as a pair, so this half has to exist.
void ThreadBegun(ThreadId) {}
// Drops the map's reference only. A poster that has already fetched the event holds its own shared
// pointer and can still set it.
void ThreadEnding(ThreadId thread) {
    WakeEvents& w = TheWakeEvents();
    std::lock_guard<std::mutex> lock(w.lock);
    w.events.erase(thread);
}
// Registers the listener during static initialisation; the comma expression yields true merely to
// have a value to store.
const bool g_listening = (AddThreadListener(&ThreadBegun, &ThreadEnding), true);

// Whichever comes first, the poster or the waiting thread, creates the event, and both get the
// same one. The pointer is returned by value so that it outlives the lock.
std::shared_ptr<Event> WakeEventOf(ThreadId thread) {
    WakeEvents& w = TheWakeEvents();
    std::lock_guard<std::mutex> lock(w.lock);
    auto& event = w.events[thread];
    if (!event) event = Event::Create(false);
    return event;
}

// Device ids: the extra lines first, then the miniport's lines while it is installed, then the
// modem lines.
std::uint32_t FixedDeviceCountLocked(const Registry& r) {
    // The count depends on whether the miniport is present at this moment, so the ids of the modem
    // lines behind it move when it comes or goes.
    return static_cast<std::uint32_t>(r.extraLines.size()) + (wan::MiniportPresent() ? wan::kLineCount : 0);
}

// The miniport line of a device id (-1 for an extra line), or -2 for no such device. Modem
// lines are no miniport lines either: -3 (their index in *modem).
int MiniportLineOfLocked(const Registry& r, std::uint32_t deviceId, std::size_t modemCount = 0,
                         std::size_t* modem = nullptr) {
    const std::uint32_t fixed = FixedDeviceCountLocked(r);
    if (deviceId >= fixed) {
        // Subtracting first cannot wrap, since deviceId is at least fixed here.
        if (deviceId - fixed >= modemCount) return -2;
        if (modem) *modem = deviceId - fixed;
        return -3;
    }
    if (deviceId < r.extraLines.size()) return -1;
    return static_cast<int>(deviceId - r.extraLines.size());
}

// The modem index refers to the application's own list from initialisation, not to a fresh scan.
// An id of no device gives an empty name.
std::string DeviceNameLocked(const Registry& r, const App& app, std::uint32_t deviceId) {
    std::size_t modem = 0;
    const int line = MiniportLineOfLocked(r, deviceId, app.modems.size(), &modem);
    if (line == -1) return r.extraLines[deviceId];
    if (line == -3) return app.modems[modem].name;
    return line >= 0 ? wan::LineName(static_cast<unsigned>(line)) : std::string();
}

std::uint32_t FixedDeviceCount() {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.lock);
    return FixedDeviceCountLocked(r);
}

// Posts a reply to the owner of a line (or keeps it while replies are held).
void PostReplyLocked(Registry& r, HLine line, std::int32_t request, std::uint32_t result) {
    // A line that was closed before the reply was made has no owner to tell, so the reply is
    // dropped.
    auto it = r.lines.find(line);
    if (it == r.lines.end()) return;
    auto app = r.apps.find(it->second.app);
    if (app == r.apps.end()) return;
    // The values are copied because the line may be closed before the task runs. A reply already
    // queued still arrives after lineClose; only lineShutdown silences it.
    const ThreadId thread = app->second.thread;
    const LineCallback callback = app->second.callback;
    const std::uintptr_t instance = it->second.instance;
    const HLineApp appHandle = it->second.app;
    // The task takes the registry's lock itself, so it has to be queued for the thread and not run
    // on the spot: callers hold that lock here.
    std::function<void()> post = [thread, callback, instance, appHandle, request, result] {
        PostLineThreadMessage(thread, [callback, instance, appHandle, request, result] {
            {
                // An application shut down in the meantime hears nothing more.
                Registry& reg = TheRegistry();
                std::lock_guard<std::mutex> lock(reg.lock);
                if (!reg.apps.count(appHandle)) return;
            }
            // Runs after the inner block has released the lock, so the application may call line
            // functions from its callback.
            callback(0, kLineMessageReply, instance, static_cast<std::uint32_t>(request), result, 0);
        });
    };
    if (r.holdReplies)
        r.heldReplies.push_back(std::move(post));
    else
        post();
}

// Forgets the monitor handles of a line that closes (under the lock).
void DropMonitorCallsLocked(Registry& r, HLine line) {
    // The line's own call has monitored 0 and stays; callers end it through DropCallLocked. erase
    // returns the next iterator, which keeps the loop valid.
    for (auto it = r.calls.begin(); it != r.calls.end();) {
        if (it->second.line == line && it->second.monitored)
            it = r.calls.erase(it);
        else
            ++it;
    }
}

// Ends the call of a line (under the lock); the port closes when the last user lets go.
std::shared_ptr<serial::Port> DropCallLocked(Registry& r, HCall call) {
    // An unknown handle gives a null port. The port is handed back instead of being let go here,
    // so that callers can close it after unlocking.
    auto it = r.calls.find(call);
    if (it == r.calls.end()) return nullptr;
    std::shared_ptr<serial::Port> port = std::move(it->second.port);
    auto line = r.lines.find(it->second.line);
    // Dropping a monitor handle must leave the line's own call alone, hence the comparison before
    // clearing.
    if (line != r.lines.end() && line->second.call == call) line->second.call = 0;
    r.calls.erase(it);
    return port;
}

// ---- the modem lines

std::string Setting(const char* name, const char* fallback) {
    // An override counts only as an absolute path; an unset, empty or relative value gives the
    // fallback.
    const char* value = std::getenv(name);
    return value && value[0] == '/' ? value : fallback;
}

std::string Trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    // Text made only of blanks ends here; substr with npos as its start would throw.
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// A small text file, read whole; nothing when it is missing, not regular or too large.
std::optional<std::string> ReadSmallFile(const std::string& path, std::size_t limit) {
    // O_NONBLOCK keeps the open from waiting on a FIFO, and O_NOCTTY keeps a terminal from
    // becoming the controlling one. The type is then checked on the descriptor, so it is the
    // opened file that is judged.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > limit) {
        close(fd);
        return std::nullopt;
    }
    std::string text(limit, '\0');
    std::size_t got = 0;
    // read may return less than asked, so it is repeated until end of file, an error or the limit;
    // an interrupted read is tried again. What was read before an error is kept.
    while (got < limit) {
        const ssize_t n = read(fd, text.data() + got, limit - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    text.resize(got);
    return text;
}

// readdir gives no fixed order, so sorting keeps line numbering the same between scans of an
// unchanged folder. The order is by bytes: ttyUSB10 comes before ttyUSB2. A folder that cannot be
// opened gives an empty list.
std::vector<std::string> SortedEntries(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (const dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Bounds on what a scan takes in: bytes of a line file, bytes of one value in it, aliases of one
// line, and modem lines in all.
constexpr std::size_t kMaxLineFile = 16384;
constexpr std::size_t kMaxValue = 255;
constexpr std::size_t kMaxAliases = 16;
constexpr std::size_t kMaxModemLines = 256;

// A path that cannot be resolved, such as a device that is unplugged, is returned as it stands, so
// comparisons fall back to its text.
std::string Resolved(const std::string& path) {
    char buffer[PATH_MAX];
    return realpath(path.c_str(), buffer) ? std::string(buffer) : path;
}

// The links of /dev/serial/by-id and by-path that lead to the device.
std::vector<std::string> SystemAliases(const std::string& port) {
    std::vector<std::string> aliases;
    const std::string target = Resolved(port);
    for (const char* folder : {"/dev/serial/by-id", "/dev/serial/by-path"}) {
        for (const std::string& name : SortedEntries(folder)) {
            const std::string link = std::string(folder) + "/" + name;
            // Both sides are resolved, so a link matches however many steps lie between. A
            // dangling link resolves to itself and does not match.
            if (Resolved(link) == target && aliases.size() < kMaxAliases) aliases.push_back(link);
        }
    }
    return aliases;
}

// A tty of sysfs that is a serial device: it has a device behind it, and a UART port says it
// has a UART (type 0 is a placeholder port without one).
bool IsSerialDevice(const std::string& ttyFolder, const std::string& name) {
    if (name == "console" || name == "tty" || name == "ptmx") return false;
    // Matches "tty" followed by digits alone, such as tty1; ttyS0 and ttyUSB0 have a letter there
    // and go on.
    if (name.size() > 3 && name.compare(0, 3, "tty") == 0 &&
        name.find_first_not_of("0123456789", 3) == std::string::npos)
        return false;  // virtual consoles
    struct stat st {};
    if (stat((ttyFolder + "/" + name + "/device").c_str(), &st) != 0) return false;
    if (const auto type = ReadSmallFile(ttyFolder + "/" + name + "/type", 64)) return Trim(*type) != "0";
    return true;
}

// The product text of the device (a USB device's "product"), looked for up to three levels up.
std::string ProductOf(const std::string& deviceFolder) {
    std::string folder = deviceFolder;
    for (int level = 0; level < 3; ++level) {
        if (const auto product = ReadSmallFile(folder + "/product", 512)) {
            std::string text = Trim(*product);
            if (const auto nl = text.find('\n'); nl != std::string::npos) text = Trim(text.substr(0, nl));
            if (!text.empty() && text.size() <= 128) return text;
        }
        // Appended, not cut from the text: "device" is a symbolic link, and ".." after it leads to
        // the parent of the link's target.
        folder += "/..";
    }
    return {};
}

// Reads the files ending in ".line" in name order. One that cannot be read or parsed is passed
// over without affecting the others.
void AddConfiguredLines(std::vector<ModemLine>& lines) {
    const std::string folder = Setting("MIV_TELEPHONY_DIR", "/etc/mivory/telephony");
    for (const std::string& file : SortedEntries(folder)) {
        if (lines.size() >= kMaxModemLines) return;
        const std::string suffix = ".line";
        // The size test comes first because file.size() - suffix.size() would wrap for a shorter
        // name.
        if (file.size() <= suffix.size() || file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        const auto text = ReadSmallFile(folder + "/" + file, kMaxLineFile);
        ModemLine line;
        // The file name without its suffix is the default line name: office.line gives "office"
        // unless the file has a name of its own.
        if (text && ParseLineFile(*text, file.substr(0, file.size() - suffix.size()), &line))
            lines.push_back(std::move(line));
    }
}

// Adds the serial devices that no configured line covers, so it must run after AddConfiguredLines.
void AddSystemLines(std::vector<ModemLine>& lines) {
    const std::string ttyFolder = Setting("MIV_SYSFS_DIR", "/sys") + "/class/tty";
    std::vector<std::string> named;
    // A line file may name its port by a link, such as one in /dev/serial/by-id, so ports are
    // compared by the path behind it.
    for (const ModemLine& line : lines) named.push_back(Resolved(line.port));
    for (const std::string& name : SortedEntries(ttyFolder)) {
        if (lines.size() >= kMaxModemLines) return;
        if (!IsSerialDevice(ttyFolder, name)) continue;
        ModemLine line;
        line.port = "/dev/" + name;
        if (std::find(named.begin(), named.end(), Resolved(line.port)) != named.end()) continue;
        const std::string product = ProductOf(ttyFolder + "/" + name + "/device");
        // The tty name is kept in brackets so that two devices of the same product stay
        // distinguishable, as in "Modem (ttyACM0)" and "Modem (ttyACM1)".
        line.name = product.empty() ? name : product + " (" + name + ")";
        line.aliases = SystemAliases(line.port);
        lines.push_back(std::move(line));
    }
}

// Fills a variable string record with the answer (or only its needed size).
std::uint32_t Answer(VarString* id, const void* data, std::size_t size, std::uint32_t format) {
    // Below the header's size not even neededSize could be written, so this is an error, while a
    // record too small for the data is not.
    if (id->totalSize < sizeof(VarString)) return kErrStructureTooSmall;
    id->neededSize = static_cast<std::uint32_t>(sizeof(VarString) + size);
    id->stringFormat = format;
    // For "/dev/ttyS0" with its null, 11 bytes are needed behind the header. A record with room
    // for 5 returns 0 with stringSize 0 and neededSize at header plus 11, and the caller asks
    // again with more room.
    if (id->totalSize < id->neededSize) {
        id->usedSize = sizeof(VarString);
        id->stringSize = 0;
        id->stringOffset = 0;
        return 0;
    }
    if (data && size) std::memcpy(reinterpret_cast<std::uint8_t*>(id) + sizeof(VarString), data, size);
    id->usedSize = id->neededSize;
    id->stringSize = static_cast<std::uint32_t>(size);
    id->stringOffset = sizeof(VarString);
    return 0;
}

// Runs on the miniport's reader thread when frames wait: tells the owner of the line.
void DataReady(HLine handle) {
    // Also called by lineSetStatusMessages on the application's thread. It takes the registry's
    // lock, so no caller may hold it.
    Registry& r = TheRegistry();
    ThreadId thread = 0;
    {
        std::lock_guard<std::mutex> lock(r.lock);
        auto it = r.lines.find(handle);
        if (it == r.lines.end() || !(it->second.statusMask & kLineDevStateDevSpecific) || it->second.notifyPending)
            return;
        auto app = r.apps.find(it->second.app);
        if (app == r.apps.end()) return;
        thread = app->second.thread;
        // Set under the same lock as the test above, so of two threads arriving together only one
        // posts.
        it->second.notifyPending = true;
    }
    PostLineThreadMessage(thread, [handle] {
        Registry& reg = TheRegistry();
        LineCallback callback = nullptr;
        std::uintptr_t instance = 0;
        {
            std::lock_guard<std::mutex> lock(reg.lock);
            auto it = reg.lines.find(handle);
            if (it == reg.lines.end()) return;
            // Cleared before the callback runs: frames that arrive while the application is
            // reading then cause a new notice.
            it->second.notifyPending = false;
            auto app = reg.apps.find(it->second.app);
            if (app == reg.apps.end()) return;
            callback = app->second.callback;
            instance = it->second.instance;
        }
        callback(handle, kLineMessageLineDevState, instance, kLineDevStateDevSpecific, 0, 0);
    });
}

// Takes lines already removed from the registry and must run without its lock, since a reader
// thread inside DataReady may be waiting for it. Modem, extra and monitoring lines carry -1 and
// are passed over, so a monitor does not close the miniport line another handle uses.
std::uint32_t CloseLines(std::vector<std::pair<HLine, OpenLine>> lines) {
    for (const auto& [handle, line] : lines)
        if (line.miniportLine >= 0) wan::Line(static_cast<unsigned>(line.miniportLine)).Close();
    return 0;
}

}  // namespace

// Makes the calling thread the one that receives callbacks, so that thread has to run a message
// loop. The modem list is fixed here; devices plugged in later need a new initialisation to be
// opened.
std::uint32_t lineInitialize(HLineApp* app, void*, LineCallback callback, const char*, std::uint32_t* numDevices) {
    if (!app || !callback || !numDevices) return kErrInvalPointer;
    // Scans the file system before the lock is taken, so other threads are not held up by it.
    std::vector<ModemLine> modems = ModemLines();
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.lock);
    if (r.failNextInitialize) {
        const std::uint32_t error = r.failNextInitialize;
        // Cleared on use, so just one initialisation fails.
        r.failNextInitialize = 0;
        return error;
    }
    const HLineApp handle = r.nextHandle++;
    App& entry = r.apps[handle];
    entry = App{CurrentThreadId(), callback, std::move(modems)};
    *app = handle;
    *numDevices = FixedDeviceCountLocked(r) + static_cast<std::uint32_t>(entry.modems.size());
    return 0;
}

// Does its own checks before lineInitialize, so a call refused by them leaves no application
// registered.
std::uint32_t lineInitializeEx(HLineApp* app, void* module, LineCallback callback, const char* appName,
                               std::uint32_t* numDevices, std::uint32_t* apiVersion, LineInitializeExParams* params) {
    if (!apiVersion || !params) return kErrInvalPointer;
    if (params->totalSize < sizeof(LineInitializeExParams)) return kErrStructureTooSmall;
    if (params->options != kInitializeExUseHiddenWindow) return kErrInvalParam;
    // Too low a version is refused, whereas one above the highest is accepted and lowered to it on
    // return.
    if (*apiVersion < kApiVersionLowest) return kErrIncompatibleApiVersion;
    const std::uint32_t result = lineInitialize(app, module, callback, appName, numDevices);
    if (result != 0) return result;
    *apiVersion = *apiVersion < kApiVersionHighest ? *apiVersion : kApiVersionHighest;
    params->neededSize = params->usedSize = sizeof(LineInitializeExParams);
    return 0;
}

// Takes the application and everything it has open out of the registry in one locked step, then
// closes ports and miniport lines with the lock released.
std::uint32_t lineShutdown(HLineApp app) {
    Registry& r = TheRegistry();
    std::vector<std::pair<HLine, OpenLine>> closing;
    std::vector<std::shared_ptr<serial::Port>> ports;
    {
        std::lock_guard<std::mutex> lock(r.lock);
        // With the entry gone, replies and data notices still in the queue find no application and
        // return without calling back.
        if (!r.apps.erase(app)) return kErrInvalAppHandle;
        for (auto it = r.lines.begin(); it != r.lines.end();) {
            if (it->second.app == app) {
                // DropCallLocked changes the calls and this line's call field but not the map of
                // lines, so the iterator stays valid.
                if (it->second.call) ports.push_back(DropCallLocked(r, it->second.call));
                DropMonitorCallsLocked(r, it->first);
                closing.emplace_back(*it);
                it = r.lines.erase(it);
            } else {
                ++it;
            }
        }
    }
    ports.clear();
    return CloseLines(std::move(closing));
}

// Picks the lower of the caller's highest version and the highest supported one, provided the two
// ranges overlap. Nothing is remembered: later calls check the version they are given again.
std::uint32_t lineNegotiateAPIVersion(HLineApp app, std::uint32_t deviceId, std::uint32_t lowVersion,
                                      std::uint32_t highVersion, std::uint32_t* apiVersion,
                                      LineExtensionId* extensionId) {
    if (!apiVersion || !extensionId) return kErrInvalPointer;
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.lock);
    auto entry = r.apps.find(app);
    if (entry == r.apps.end()) return kErrInvalAppHandle;
    // Only -2 means "no such device"; -1 and -3 are extra and modem lines and are accepted.
    if (MiniportLineOfLocked(r, deviceId, entry->second.modems.size()) == -2) return kErrBadDeviceId;
    if (highVersion < kApiVersionLowest || lowVersion > kApiVersionHighest || lowVersion > highVersion)
        return kErrIncompatibleApiVersion;
    *apiVersion = highVersion < kApiVersionHighest ? highVersion : kApiVersionHighest;
    std::memset(extensionId, 0, sizeof *extensionId);
    return 0;
}

// Fills the fixed record and, if it fits, the line name directly behind it. With too little room
// it still returns 0, with neededSize telling how much to bring.
std::uint32_t lineGetDevCaps(HLineApp app, std::uint32_t deviceId, std::uint32_t apiVersion, std::uint32_t,
                             LineDevCaps* caps) {
    if (!caps) return kErrInvalPointer;
    if (caps->totalSize < sizeof(LineDevCaps)) return kErrStructureTooSmall;
    if (apiVersion < kApiVersionLowest || apiVersion > kApiVersionHighest) return kErrIncompatibleApiVersion;
    Registry& r = TheRegistry();
    std::string name;
    {
        std::lock_guard<std::mutex> lock(r.lock);
        auto entry = r.apps.find(app);
        if (entry == r.apps.end()) return kErrInvalAppHandle;
        if (MiniportLineOfLocked(r, deviceId, entry->second.modems.size()) == -2) return kErrBadDeviceId;
        name = DeviceNameLocked(r, entry->second, deviceId);
    }
    // Saved because the memset clears the caller's totalSize along with the rest of the header.
    const std::uint32_t total = caps->totalSize;
    std::memset(caps, 0, sizeof *caps);
    caps->totalSize = total;
    caps->permanentLineId = deviceId + 1;
    caps->stringFormat = kStringFormatAscii;
    caps->mediaModes = kMediaModeDataModem;
    caps->numAddresses = 1;
    caps->maxRate = 115200;
    // The terminating null is counted: a name of 7 characters takes 8 bytes.
    const std::uint32_t nameSize = static_cast<std::uint32_t>(name.size() + 1);
    caps->neededSize = static_cast<std::uint32_t>(sizeof(LineDevCaps)) + nameSize;
    caps->usedSize = sizeof(LineDevCaps);
    if (total >= caps->neededSize) {
        char* data = reinterpret_cast<char*>(caps);
        std::memcpy(data + sizeof(LineDevCaps), name.c_str(), nameSize);
        caps->lineNameOffset = sizeof(LineDevCaps);
        caps->lineNameSize = nameSize;
        caps->usedSize = caps->neededSize;
    }
    return 0;
}

// Enters the line in the registry and, for a miniport line opened with call privileges, starts its
// data path. The output handle is written only on success.
std::uint32_t lineOpen(HLineApp app, std::uint32_t deviceId, HLine* line, std::uint32_t apiVersion, std::uint32_t,
                       std::uintptr_t callbackInstance, std::uint32_t privileges, std::uint32_t mediaModes,
                       const void*) {
    // A monitoring open watches calls and does not claim the device, so it needs no media mode and
    // leaves the miniport line unopened.
    const bool monitorOnly = privileges == kCallPrivilegeNone;
    if (!line) return kErrInvalPointer;
    if (apiVersion < kApiVersionLowest || apiVersion > kApiVersionHighest) return kErrIncompatibleApiVersion;
    Registry& r = TheRegistry();
    int miniportLine;
    HLine handle;
    {
        std::lock_guard<std::mutex> lock(r.lock);
        auto entry = r.apps.find(app);
        if (entry == r.apps.end()) return kErrInvalAppHandle;
        std::size_t modem = 0;
        miniportLine = MiniportLineOfLocked(r, deviceId, entry->second.modems.size(), &modem);
        if (miniportLine == -2) return kErrBadDeviceId;
        // Miniport and modem lines carry data only. The extra test lines (-1) take whatever media
        // mode is asked.
        if (!monitorOnly && miniportLine != -1 && !(mediaModes & kMediaModeDataModem)) return kErrInvalMediaMode;
        handle = r.nextHandle++;
        // Entered first, so that the first data notice of the open line finds it.
        OpenLine& line = r.lines[handle];
        // The stored number is -1 unless this handle really opens the miniport line, because
        // closing goes by it.
        line = OpenLine{app,   deviceId, miniportLine < 0 || monitorOnly ? -1 : miniportLine, std::nullopt,
                        callbackInstance, 0, false, 0};
        if (miniportLine == -3) line.modem = entry->second.modems[modem];
    }
    if (miniportLine >= 0 && !monitorOnly) {
        // Opened without the lock, since the data notice passed in takes it on the reader thread.
        // The notice captures the handle, not a pointer, so one that arrives after closing finds
        // nothing and ends.
        const int error = wan::Line(static_cast<unsigned>(miniportLine)).Open([handle] { DataReady(handle); });
        if (error != 0) {
            std::lock_guard<std::mutex> lock(r.lock);
            // The early entry has to be taken back, or a handle the caller never received would
            // stay in the registry.
            r.lines.erase(handle);
            return error == EBUSY ? kErrResourceUnavail : kErrOperationFailed;
        }
    }
    *line = handle;
    return 0;
}

// Works like lineShutdown for a single line: remove under the lock, then release the port and the
// miniport line outside it. The other lines of the application stay open.
std::uint32_t lineClose(HLine line) {
    Registry& r = TheRegistry();
    std::vector<std::pair<HLine, OpenLine>> closing;
    std::shared_ptr<serial::Port> port;
    {
        std::lock_guard<std::mutex> lock(r.lock);
        auto it = r.lines.find(line);
        if (it == r.lines.end()) return kErrInvalLineHandle;
        if (it->second.call) port = DropCallLocked(r, it->second.call);
        DropMonitorCallsLocked(r, line);
        closing.emplace_back(*it);
        r.lines.erase(it);
    }
    port.reset();
    return CloseLines(std::move(closing));
}

std::uint32_t lineSetStatusMessages(HLine line, std::uint32_t lineStates, std::uint32_t) {
    Registry& r = TheRegistry();
    int miniportLine;
    {
        std::lock_guard<std::mutex> lock(r.lock);
        auto it = r.lines.find(line);
        if (it == r.lines.end()) return kErrInvalLineHandle;
        // Stored before the queued frames are looked at. A frame arriving in between is announced
        // by the reader thread, and notifyPending merges the two notices if both happen.
        it->second.statusMask = lineStates;
        miniportLine = it->second.miniportLine;
    }
    // Frames that arrived before the messages were asked for are announced now.
    if ((lineStates & kLineDevStateDevSpecific) && miniportLine >= 0 &&
        wan::Line(static_cast<unsigned>(miniportLine)).QueuedFrames() > 0)
        DataReady(line);
    return 0;
}

// Reads a configuration class of a miniport line into the space behind the record's header. Device
// ids are taken without an application, so modems are counted from a fresh scan.
std::uint32_t lineGetDevConfig(std::uint32_t deviceId, VarString* config, const char* deviceClass) {
    if (!config || !deviceClass) return kErrInvalPointer;
    {
        DevConfigHook hook;
        {
            std::lock_guard<std::mutex> lock(g_hookLock);
            hook = g_hook;
        }
        std::uint32_t result = 0;
        // A hook that returns true has answered the request itself; false lets the normal path go
        // on.
        if (hook && hook(deviceId, config, deviceClass, &result)) return result;
    }
    // Must come before ReadConfig, as the room passed to it is totalSize minus the header and
    // would wrap to a huge value.
    if (config->totalSize < sizeof(VarString)) return kErrStructureTooSmall;
    int miniportLine;
    {
        Registry& r = TheRegistry();
        std::lock_guard<std::mutex> lock(r.lock);
        // No modem count is passed, so a modem's id comes back as -2 here and is sorted out below.
        miniportLine = MiniportLineOfLocked(r, deviceId);
    }
    // The miniport's data path asks here all the time: modem lines are looked for only when the
    // id is none of its lines.
    if (miniportLine == -2 && deviceId - FixedDeviceCount() < ModemLines().size()) miniportLine = -3;
    if (miniportLine == -2) return kErrBadDeviceId;
    // Extra and modem lines exist but have no configuration classes, so the class is refused and
    // not the id.
    if (miniportLine < 0) return kErrInvalDeviceClass;
    std::uint8_t* data = reinterpret_cast<std::uint8_t*>(config) + sizeof(VarString);
    std::size_t needed = 0, used = 0;
    const wan::ConfigStatus status = wan::Line(static_cast<unsigned>(miniportLine))
                                         .ReadConfig(deviceClass, data, config->totalSize - sizeof(VarString), &needed, &used);
    switch (status) {
        case wan::ConfigStatus::Ok: break;
        case wan::ConfigStatus::UnknownClass: return kErrInvalDeviceClass;
        default: return kErrOperationFailed;
    }
    // needed and used are reported separately, so the caller can compare neededSize with what it
    // provided.
    config->neededSize = static_cast<std::uint32_t>(sizeof(VarString) + needed);
    config->usedSize = static_cast<std::uint32_t>(sizeof(VarString) + used);
    config->stringFormat = kStringFormatBinary;
    config->stringSize = static_cast<std::uint32_t>(used);
    config->stringOffset = used ? static_cast<std::uint32_t>(sizeof(VarString)) : 0;
    return 0;
}

// Finds the line in the same way as lineGetDevConfig, but does not consult the test hook.
std::uint32_t lineSetDevConfig(std::uint32_t deviceId, const void* config, std::uint32_t size,
                               const char* deviceClass) {
    if (!config || !deviceClass) return kErrInvalPointer;
    int miniportLine;
    {
        Registry& r = TheRegistry();
        std::lock_guard<std::mutex> lock(r.lock);
        miniportLine = MiniportLineOfLocked(r, deviceId);
    }
    // The miniport's data path asks here all the time: modem lines are looked for only when the
    // id is none of its lines.
    if (miniportLine == -2 && deviceId - FixedDeviceCount() < ModemLines().size()) miniportLine = -3;
    if (miniportLine == -2) return kErrBadDeviceId;
    if (miniportLine < 0) return kErrInvalDeviceClass;
    switch (wan::Line(static_cast<unsigned>(miniportLine))
                .WriteConfig(deviceClass, static_cast<const std::uint8_t*>(config), size)) {
        case wan::ConfigStatus::Ok: return 0;
        case wan::ConfigStatus::UnknownClass: return kErrInvalDeviceClass;
        case wan::ConfigStatus::BadData:
        case wan::ConfigStatus::TooLong: return kErrInvalParam;
        default: return kErrOperationFailed;
    }
}

// Enters the call, opens the modem's port with the lock released, then posts the result as a reply
// under the returned request number. Errors found before the call is entered are returned directly
// and have no reply; a port that fails to open is reported only in the reply.
std::int32_t lineMakeCall(HLine line, HCall* call, const char* destAddress, std::uint32_t,
                          const LineCallParams* params) {
    if (!call) return static_cast<std::int32_t>(kErrInvalPointer);
    // Null parameters pass this check and are refused further down as a wrong bearer mode.
    if (params && params->totalSize < sizeof(LineCallParams)) return static_cast<std::int32_t>(kErrStructureTooSmall);
    Registry& r = TheRegistry();
    std::string port;
    HCall handle = 0;
    std::int32_t request = 0;
    std::uint32_t failure = 0;
    {
        std::lock_guard<std::mutex> lock(r.lock);
        auto it = r.lines.find(line);
        if (it == r.lines.end()) return static_cast<std::int32_t>(kErrInvalLineHandle);
        if (!it->second.modem) return static_cast<std::int32_t>(kErrOperationUnavail);
        // Only pass-through calls: the caller speaks to the modem itself.
        if ((destAddress && *destAddress) || !params || params->bearerMode != kBearerModePassThrough)
            return static_cast<std::int32_t>(kErrInvalBearerMode);
        // One call per line. Since the call is entered before its port opens, a second attempt
        // during the opening is refused here as well.
        if (it->second.call) return static_cast<std::int32_t>(kErrCallUnavail);
        if (r.failNextMakeCall) {
            failure = r.failNextMakeCall;
            r.failNextMakeCall = 0;
            // Returns before a handle or request number is taken, so nothing needs undoing.
            // Otherwise the failure follows the same path as a port that would not open.
            if (r.failMakeCallAtOnce) return static_cast<std::int32_t>(failure);
        }
        port = it->second.modem->port;
        handle = r.nextHandle++;
        request = r.nextRequest++;
        if (r.nextRequest <= 0) r.nextRequest = 1;
        // Line and call point at each other; DropCallLocked undoes both sides.
        it->second.call = handle;
        r.calls[handle] = Call{line, nullptr};
        *call = handle;
    }
    // Declared before the lock below, so a port still held here is closed after the lock has been
    // released.
    std::shared_ptr<serial::Port> opened;
    if (!failure) {
        int error = 0;
        opened = serial::Port::Open(port, &error);
        if (!opened) failure = error == EBUSY ? kErrResourceUnavail : kErrOperationFailed;
    }
    std::lock_guard<std::mutex> lock(r.lock);
    // The call may have been dropped or its line closed while the port was opening. Then the port
    // is not stored and closes on return.
    auto it = r.calls.find(handle);
    if (it != r.calls.end() && !failure) it->second.port = std::move(opened);
    // A call that could not come up is gone: its handle answers nothing more.
    if (failure) DropCallLocked(r, handle);
    // A failure of 0 reports success. If the line has been closed in the meantime, no reply is
    // sent.
    PostReplyLocked(r, line, request, failure);
    return request;
}

// Ends a call and reports it by reply. A monitor handle may be given too: it is forgotten, while
// the dial-up call it watched goes on.
std::int32_t lineDrop(HCall call, const char*, std::uint32_t) {
    Registry& r = TheRegistry();
    std::shared_ptr<serial::Port> port;
    std::int32_t request = 0;
    {
        std::lock_guard<std::mutex> lock(r.lock);
        auto it = r.calls.find(call);
        if (it == r.calls.end()) return static_cast<std::int32_t>(kErrInvalCallHandle);
        // Copied first, because DropCallLocked erases the entry and the reply still needs the
        // line.
        const HLine line = it->second.line;
        port = DropCallLocked(r, call);
        request = r.nextRequest++;
        if (r.nextRequest <= 0) r.nextRequest = 1;
        PostReplyLocked(r, line, request, 0);
    }
    return request;
}

// Ends the call as lineDrop does but posts no reply.
std::uint32_t lineDeallocateCall(HCall call) {
    Registry& r = TheRegistry();
    // Declared before the lock on purpose: locals are destroyed in reverse order, so the mutex is
    // free again when the port closes.
    std::shared_ptr<serial::Port> port;
    std::lock_guard<std::mutex> lock(r.lock);
    if (!r.calls.count(call)) return kErrInvalCallHandle;
    port = DropCallLocked(r, call);
    return 0;
}

// Answers for a modem line with its port name, its aliases, or an open descriptor to the port. The
// line is found through the call or directly, depending on select.
std::uint32_t lineGetID(HLine line, std::uint32_t, HCall call, std::uint32_t select, VarString* id,
                        const char* deviceClass) {
    if (!id || !deviceClass) return kErrInvalPointer;
    if (id->totalSize < sizeof(VarString)) return kErrStructureTooSmall;
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.lock);
    const OpenLine* open = nullptr;
    if (select == kCallSelectCall) {
        auto c = r.calls.find(call);
        if (c == r.calls.end()) return kErrInvalCallHandle;
        auto l = r.lines.find(c->second.line);
        if (l == r.lines.end()) return kErrInvalCallHandle;
        open = &l->second;
    } else if (select == kCallSelectLine || select == kCallSelectAddress) {
        auto l = r.lines.find(line);
        if (l == r.lines.end()) return kErrInvalLineHandle;
        open = &l->second;
    } else {
        return kErrInvalParam;
    }
    if (!open->modem) return kErrInvalDeviceClass;
    const ModemLine& modem = *open->modem;
    if (!std::strcmp(deviceClass, kClassPortName))
        return Answer(id, modem.port.c_str(), modem.port.size() + 1, kStringFormatAscii);
    // The aliases form a list of null-terminated texts closed by one more null: "/dev/a" and
    // "/dev/b" take 7 + 7 + 1 = 15 bytes, and no aliases give a single null.
    if (!std::strcmp(deviceClass, kClassPortAliases)) {
        std::string list;
        for (const std::string& alias : modem.aliases) list.append(alias).push_back('\0');
        list.push_back('\0');
        return Answer(id, list.data(), list.size(), kStringFormatAscii);
    }
    if (!std::strcmp(deviceClass, kClassDataModem)) {
        // Looks at the line's own call even when a monitor handle was passed in. Without a call,
        // or before its port is open, there is no descriptor to give.
        auto c = r.calls.find(open->call);
        if (c == r.calls.end() || !c->second.port) return kErrOperationFailed;
        // A 32-bit descriptor followed by the port name: "/dev/ttyACM0" gives 4 + 12 + 1 = 17
        // bytes.
        const std::size_t size = sizeof(std::int32_t) + modem.port.size() + 1;
        // The descriptor is made only for an answer that fits: asking for the size leaks nothing.
        if (id->totalSize < sizeof(VarString) + size) return Answer(id, nullptr, size, kStringFormatBinary);
        // The caller gets a duplicate and has to close it; it stays valid after the call drops its
        // own port. The minimum of 3 keeps it clear of the standard streams, and close-on-exec
        // keeps it out of started programs.
        const int fd = fcntl(c->second.port->Fd(), F_DUPFD_CLOEXEC, 3);
        if (fd < 0) return kErrResourceUnavail;
        std::vector<std::uint8_t> data(size);
        const std::int32_t value = fd;
        std::memcpy(data.data(), &value, sizeof value);
        std::memcpy(data.data() + sizeof value, modem.port.c_str(), modem.port.size() + 1);
        return Answer(id, data.data(), data.size(), kStringFormatBinary);
    }
    return kErrInvalDeviceClass;
}

// Lists the dial-up calls that run on the modem of this line, creating monitor handles for them as
// needed. Other kinds of line give an empty list.
std::uint32_t lineGetNewCalls(HLine line, std::uint32_t, std::uint32_t select, LineCallList* list) {
    if (!list) return kErrInvalPointer;
    if (list->totalSize < sizeof(LineCallList)) return kErrStructureTooSmall;
    if (select != kCallSelectLine && select != kCallSelectAddress) return kErrInvalParam;
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.lock);
    auto open = r.lines.find(line);
    if (open == r.lines.end()) return kErrInvalLineHandle;
    std::vector<HCall> handles;
    if (open->second.modem) {
        // Dial-up ports are stored resolved, so the line's port and aliases are resolved too
        // before they are compared.
        std::vector<std::string> names = {Resolved(open->second.modem->port)};
        for (const std::string& alias : open->second.modem->aliases) names.push_back(Resolved(alias));
        for (const auto& [id, call] : r.dialupCalls) {
            if (std::find(names.begin(), names.end(), call.port) == names.end()) continue;
            HCall handle = 0;
            for (const auto& [h, c] : r.calls)
                if (c.line == line && c.monitored == id) handle = h;
            if (!handle) {
                handle = r.nextHandle++;
                Call monitor;
                monitor.line = line;
                monitor.monitored = id;
                r.calls[handle] = std::move(monitor);
            }
            handles.push_back(handle);
        }
    }
    const std::uint32_t callsSize = static_cast<std::uint32_t>(handles.size() * sizeof(HCall));
    list->neededSize = static_cast<std::uint32_t>(sizeof(LineCallList)) + callsSize;
    list->callsNum = static_cast<std::uint32_t>(handles.size());
    // Too small a list is no error: it gets the count and the needed size but no handles.
    if (list->totalSize < list->neededSize) {
        list->usedSize = sizeof(LineCallList);
        list->callsSize = 0;
        list->callsOffset = 0;
        return 0;
    }
    if (!handles.empty())
        std::memcpy(reinterpret_cast<std::uint8_t*>(list) + sizeof(LineCallList), handles.data(), callsSize);
    list->usedSize = list->neededSize;
    list->callsSize = callsSize;
    list->callsOffset = handles.empty() ? 0 : static_cast<std::uint32_t>(sizeof(LineCallList));
    return 0;
}

// Describes a line's own call or a monitor handle; the state is worked out at the time of asking.
std::uint32_t lineGetCallInfo(HCall call, LineCallInfo* info) {
    if (!info) return kErrInvalPointer;
    if (info->totalSize < sizeof(LineCallInfo)) return kErrStructureTooSmall;
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.lock);
    auto it = r.calls.find(call);
    if (it == r.calls.end()) return kErrInvalCallHandle;
    auto line = r.lines.find(it->second.line);
    // Kept across the memset, which clears the whole record.
    const std::uint32_t total = info->totalSize;
    std::memset(info, 0, sizeof *info);
    info->totalSize = total;
    info->neededSize = info->usedSize = sizeof(LineCallInfo);
    info->line = it->second.line;
    info->lineDeviceId = line != r.lines.end() ? line->second.deviceId : 0;
    info->mediaMode = kMediaModeDataModem;
    if (it->second.monitored) {
        // The dial-up call may have ended while its monitor handle lives on; the handle then
        // reports idle and rate 0.
        auto dialup = r.dialupCalls.find(it->second.monitored);
        info->bearerMode = kBearerModeData;
        info->rate = dialup != r.dialupCalls.end() ? dialup->second.rate : 0;
        info->callState = dialup != r.dialupCalls.end() ? kCallStateConnected : kCallStateIdle;
    } else {
        info->bearerMode = kBearerModePassThrough;
        // A call has no port while it is still being opened, so it shows as idle until then.
        info->callState = it->second.port ? kCallStateConnected : kCallStateIdle;
    }
    return 0;
}

// Makes a dial-up connection visible to lines that watch the same port. The caller keeps the id
// and passes it to EndDialupCall when the connection ends.
DialupCallId BeginDialupCall(const std::string& port, std::uint32_t rate) {
    // Resolved before locking, as it goes to the file system.
    const std::string resolved = Resolved(port);
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.lock);
    const DialupCallId id = r.nextDialupCall++;
    r.dialupCalls[id] = DialupCall{resolved, rate};
    return id;
}

void EndDialupCall(DialupCallId call) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.lock);
    // Monitor handles are left in place so that their owners can still see the call turn idle. An
    // unknown id changes nothing.
    r.dialupCalls.erase(call);
}

// Scans afresh each time. Configured lines have to come first: the system scan skips their ports,
// and the order decides the device ids.
std::vector<ModemLine> ModemLines() {
    std::vector<ModemLine> lines;
    AddConfiguredLines(lines);
    AddSystemLines(lines);
    return lines;
}

// Reads "key = value" rows, with # for comments. It is strict: one bad row or unknown key rejects
// the whole file, and *line is written only when everything has passed.
bool ParseLineFile(const std::string& text, const std::string& defaultName, ModemLine* line) {
    if (!line || text.size() > kMaxLineFile) return false;
    ModemLine parsed;
    parsed.name = defaultName;
    std::size_t start = 0;
    // The "<=" lets a last row without a newline be read: once end is text.size(), start becomes
    // one more and the loop ends. A text ending in a newline merely gives one empty row.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string row = Trim(text.substr(start, end - start));
        start = end + 1;
        if (row.empty() || row[0] == '#') continue;
        // Split at the first "=", so a value may contain more of them.
        const auto eq = row.find('=');
        if (eq == std::string::npos) return false;
        const std::string key = Trim(row.substr(0, eq));
        const std::string value = Trim(row.substr(eq + 1));
        // An embedded null would cut the value short wherever it is later used as a C string.
        if (value.empty() || value.size() > kMaxValue || value.find('\0') != std::string::npos) return false;
        if (key == "name") {
            // A repeated name or port replaces the earlier one, while alias rows add up to
            // kMaxAliases; one more rejects the file.
            parsed.name = value;
        } else if (key == "port") {
            if (value[0] != '/') return false;
            parsed.port = value;
        } else if (key == "alias") {
            if (parsed.aliases.size() >= kMaxAliases) return false;
            parsed.aliases.push_back(value);
        } else {
            return false;
        }
    }
    // The port has no default and must be given. The length is checked again because the default
    // name did not go through the check on values.
    if (parsed.port.empty() || parsed.name.empty() || parsed.name.size() > kMaxValue) return false;
    *line = std::move(parsed);
    return true;
}

// The task is queued before the event is set, so a thread that wakes finds it. When queuing fails,
// no event is created or set.
bool PostLineThreadMessage(ThreadId thread, std::function<void()> task) {
    if (!PostThreadTask(thread, std::move(task))) return false;
    WakeEventOf(thread)->Set();
    return true;
}

int WaitLineThreadMessages(std::uint32_t ms) {
    const std::shared_ptr<Event> wake = WakeEventOf(CurrentThreadId());
    // Waits only with an empty queue; messages already there are handled at once. The outcome of
    // the wait is not needed, since the queue is pumped after a timeout as well.
    if (!HasThreadMessages()) wake->Wait(ms);
    return PumpThreadMessages(true);
}

// Passing 0 takes back a failure that has not been used yet.
void FailNextInitializeForTest(std::uint32_t error) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.lock);
    r.failNextInitialize = error;
}

void FailNextMakeCallForTest(std::uint32_t error, bool atOnce) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.lock);
    r.failNextMakeCall = error;
    r.failMakeCallAtOnce = atOnce;
}

// While holding, finished calls give no replies, which lets a test act between a request and its
// reply.
void HoldCallRepliesForTest(bool hold) {
    std::vector<std::function<void()>> release;
    {
        Registry& r = TheRegistry();
        std::lock_guard<std::mutex> lock(r.lock);
        r.holdReplies = hold;
        // Swapped out under the lock and posted after it, so the registry is free while the
        // replies go out in their order.
        if (!hold) release.swap(r.heldReplies);
    }
    for (auto& post : release) post();
}

// An empty hook turns the interception off, since lineGetDevConfig tests it before calling.
void SetDevConfigHookForTest(DevConfigHook hook) {
    std::lock_guard<std::mutex> lock(g_hookLock);
    g_hook = std::move(hook);
}

// Extra lines take the lowest ids, so each name added moves the ids of miniport and modem lines up
// by one, for applications already initialised too.
void SetExtraLinesForTest(std::vector<std::string> names) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.lock);
    r.extraLines = std::move(names);
}

}  // namespace pf::tapi
