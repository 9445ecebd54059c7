#include "platform/tapi/tapi.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/kernel/waitable.h"
#include "platform/messages/message_queue.h"
#include "platform/wan/miniport.h"

namespace pf::tapi {
namespace {

struct App {
    ThreadId thread = 0;
    LineCallback callback = nullptr;
};

struct OpenLine {
    HLineApp app = 0;
    std::uint32_t deviceId = 0;
    int miniportLine = -1;  // -1: one of the extra test lines
    std::uintptr_t instance = 0;
    std::uint32_t statusMask = 0;
    bool notifyPending = false;
};

struct Registry {
    std::mutex lock;
    std::map<HLineApp, App> apps;
    std::map<HLine, OpenLine> lines;
    std::uintptr_t nextHandle = 0x7A000;
    std::uint32_t failNextInitialize = 0;
    std::vector<std::string> extraLines;
};

Registry& TheRegistry() {
    static Registry* registry = new Registry;
    return *registry;
}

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

void ThreadBegun(ThreadId) {}
void ThreadEnding(ThreadId thread) {
    WakeEvents& w = TheWakeEvents();
    std::lock_guard<std::mutex> lock(w.lock);
    w.events.erase(thread);
}
const bool g_listening = (AddThreadListener(&ThreadBegun, &ThreadEnding), true);

std::shared_ptr<Event> WakeEventOf(ThreadId thread) {
    WakeEvents& w = TheWakeEvents();
    std::lock_guard<std::mutex> lock(w.lock);
    auto& event = w.events[thread];
    if (!event) event = Event::Create(false);
    return event;
}

// Device ids: the extra lines first, then the miniport's lines while it is installed.
std::uint32_t DeviceCountLocked(const Registry& r) {
    return static_cast<std::uint32_t>(r.extraLines.size()) + (wan::MiniportPresent() ? wan::kLineCount : 0);
}

// The miniport line of a device id (-1 for an extra line), or -2 for no such device.
int MiniportLineOfLocked(const Registry& r, std::uint32_t deviceId) {
    if (deviceId >= DeviceCountLocked(r)) return -2;
    if (deviceId < r.extraLines.size()) return -1;
    return static_cast<int>(deviceId - r.extraLines.size());
}

std::string DeviceNameLocked(const Registry& r, std::uint32_t deviceId) {
    const int line = MiniportLineOfLocked(r, deviceId);
    if (line == -1) return r.extraLines[deviceId];
    return line >= 0 ? wan::LineName(static_cast<unsigned>(line)) : std::string();
}

// Runs on the miniport's reader thread when frames wait: tells the owner of the line.
void DataReady(HLine handle) {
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
            it->second.notifyPending = false;
            auto app = reg.apps.find(it->second.app);
            if (app == reg.apps.end()) return;
            callback = app->second.callback;
            instance = it->second.instance;
        }
        callback(handle, kLineMessageLineDevState, instance, kLineDevStateDevSpecific, 0, 0);
    });
}

std::uint32_t CloseLines(std::vector<std::pair<HLine, OpenLine>> lines) {
    for (const auto& [handle, line] : lines)
        if (line.miniportLine >= 0) wan::Line(static_cast<unsigned>(line.miniportLine)).Close();
    return 0;
}

}  // namespace

std::uint32_t lineInitialize(HLineApp* app, void*, LineCallback callback, const char*, std::uint32_t* numDevices) {
    if (!app || !callback || !numDevices) return kErrInvalPointer;
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.lock);
    if (r.failNextInitialize) {
        const std::uint32_t error = r.failNextInitialize;
        r.failNextInitialize = 0;
        return error;
    }
    const HLineApp handle = r.nextHandle++;
    r.apps[handle] = App{CurrentThreadId(), callback};
    *app = handle;
    *numDevices = DeviceCountLocked(r);
    return 0;
}

std::uint32_t lineShutdown(HLineApp app) {
    Registry& r = TheRegistry();
    std::vector<std::pair<HLine, OpenLine>> closing;
    {
        std::lock_guard<std::mutex> lock(r.lock);
        if (!r.apps.erase(app)) return kErrInvalAppHandle;
        for (auto it = r.lines.begin(); it != r.lines.end();) {
            if (it->second.app == app) {
                closing.emplace_back(*it);
                it = r.lines.erase(it);
            } else {
                ++it;
            }
        }
    }
    return CloseLines(std::move(closing));
}

std::uint32_t lineNegotiateAPIVersion(HLineApp app, std::uint32_t deviceId, std::uint32_t lowVersion,
                                      std::uint32_t highVersion, std::uint32_t* apiVersion,
                                      LineExtensionId* extensionId) {
    if (!apiVersion || !extensionId) return kErrInvalPointer;
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.lock);
    if (!r.apps.count(app)) return kErrInvalAppHandle;
    if (MiniportLineOfLocked(r, deviceId) == -2) return kErrBadDeviceId;
    if (highVersion < kApiVersionLowest || lowVersion > kApiVersionHighest || lowVersion > highVersion)
        return kErrIncompatibleApiVersion;
    *apiVersion = highVersion < kApiVersionHighest ? highVersion : kApiVersionHighest;
    std::memset(extensionId, 0, sizeof *extensionId);
    return 0;
}

std::uint32_t lineGetDevCaps(HLineApp app, std::uint32_t deviceId, std::uint32_t apiVersion, std::uint32_t,
                             LineDevCaps* caps) {
    if (!caps) return kErrInvalPointer;
    if (caps->totalSize < sizeof(LineDevCaps)) return kErrStructureTooSmall;
    if (apiVersion < kApiVersionLowest || apiVersion > kApiVersionHighest) return kErrIncompatibleApiVersion;
    Registry& r = TheRegistry();
    std::string name;
    {
        std::lock_guard<std::mutex> lock(r.lock);
        if (!r.apps.count(app)) return kErrInvalAppHandle;
        if (MiniportLineOfLocked(r, deviceId) == -2) return kErrBadDeviceId;
        name = DeviceNameLocked(r, deviceId);
    }
    const std::uint32_t total = caps->totalSize;
    std::memset(caps, 0, sizeof *caps);
    caps->totalSize = total;
    caps->permanentLineId = deviceId + 1;
    caps->stringFormat = kStringFormatAscii;
    caps->mediaModes = kMediaModeDataModem;
    caps->numAddresses = 1;
    caps->maxRate = 115200;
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

std::uint32_t lineOpen(HLineApp app, std::uint32_t deviceId, HLine* line, std::uint32_t apiVersion, std::uint32_t,
                       std::uintptr_t callbackInstance, std::uint32_t, std::uint32_t mediaModes, const void*) {
    if (!line) return kErrInvalPointer;
    if (apiVersion < kApiVersionLowest || apiVersion > kApiVersionHighest) return kErrIncompatibleApiVersion;
    Registry& r = TheRegistry();
    int miniportLine;
    HLine handle;
    {
        std::lock_guard<std::mutex> lock(r.lock);
        if (!r.apps.count(app)) return kErrInvalAppHandle;
        miniportLine = MiniportLineOfLocked(r, deviceId);
        if (miniportLine == -2) return kErrBadDeviceId;
        if (miniportLine >= 0 && !(mediaModes & kMediaModeDataModem)) return kErrInvalMediaMode;
        handle = r.nextHandle++;
        // Entered first, so that the first data notice of the open line finds it.
        r.lines[handle] = OpenLine{app, deviceId, miniportLine, callbackInstance, 0, false};
    }
    if (miniportLine >= 0) {
        const int error = wan::Line(static_cast<unsigned>(miniportLine)).Open([handle] { DataReady(handle); });
        if (error != 0) {
            std::lock_guard<std::mutex> lock(r.lock);
            r.lines.erase(handle);
            return error == EBUSY ? kErrResourceUnavail : kErrOperationFailed;
        }
    }
    *line = handle;
    return 0;
}

std::uint32_t lineClose(HLine line) {
    Registry& r = TheRegistry();
    std::vector<std::pair<HLine, OpenLine>> closing;
    {
        std::lock_guard<std::mutex> lock(r.lock);
        auto it = r.lines.find(line);
        if (it == r.lines.end()) return kErrInvalLineHandle;
        closing.emplace_back(*it);
        r.lines.erase(it);
    }
    return CloseLines(std::move(closing));
}

std::uint32_t lineSetStatusMessages(HLine line, std::uint32_t lineStates, std::uint32_t) {
    Registry& r = TheRegistry();
    int miniportLine;
    {
        std::lock_guard<std::mutex> lock(r.lock);
        auto it = r.lines.find(line);
        if (it == r.lines.end()) return kErrInvalLineHandle;
        it->second.statusMask = lineStates;
        miniportLine = it->second.miniportLine;
    }
    // Frames that arrived before the messages were asked for are announced now.
    if ((lineStates & kLineDevStateDevSpecific) && miniportLine >= 0 &&
        wan::Line(static_cast<unsigned>(miniportLine)).QueuedFrames() > 0)
        DataReady(line);
    return 0;
}

std::uint32_t lineGetDevConfig(std::uint32_t deviceId, VarString* config, const char* deviceClass) {
    if (!config || !deviceClass) return kErrInvalPointer;
    {
        DevConfigHook hook;
        {
            std::lock_guard<std::mutex> lock(g_hookLock);
            hook = g_hook;
        }
        std::uint32_t result = 0;
        if (hook && hook(deviceId, config, deviceClass, &result)) return result;
    }
    if (config->totalSize < sizeof(VarString)) return kErrStructureTooSmall;
    int miniportLine;
    {
        Registry& r = TheRegistry();
        std::lock_guard<std::mutex> lock(r.lock);
        miniportLine = MiniportLineOfLocked(r, deviceId);
    }
    if (miniportLine == -2) return kErrBadDeviceId;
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
    config->neededSize = static_cast<std::uint32_t>(sizeof(VarString) + needed);
    config->usedSize = static_cast<std::uint32_t>(sizeof(VarString) + used);
    config->stringFormat = kStringFormatBinary;
    config->stringSize = static_cast<std::uint32_t>(used);
    config->stringOffset = used ? static_cast<std::uint32_t>(sizeof(VarString)) : 0;
    return 0;
}

std::uint32_t lineSetDevConfig(std::uint32_t deviceId, const void* config, std::uint32_t size,
                               const char* deviceClass) {
    if (!config || !deviceClass) return kErrInvalPointer;
    int miniportLine;
    {
        Registry& r = TheRegistry();
        std::lock_guard<std::mutex> lock(r.lock);
        miniportLine = MiniportLineOfLocked(r, deviceId);
    }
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

bool PostLineThreadMessage(ThreadId thread, std::function<void()> task) {
    if (!PostThreadTask(thread, std::move(task))) return false;
    WakeEventOf(thread)->Set();
    return true;
}

int WaitLineThreadMessages(std::uint32_t ms) {
    const std::shared_ptr<Event> wake = WakeEventOf(CurrentThreadId());
    if (!HasThreadMessages()) wake->Wait(ms);
    return PumpThreadMessages(true);
}

void FailNextInitializeForTest(std::uint32_t error) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.lock);
    r.failNextInitialize = error;
}

void SetDevConfigHookForTest(DevConfigHook hook) {
    std::lock_guard<std::mutex> lock(g_hookLock);
    g_hook = std::move(hook);
}

void SetExtraLinesForTest(std::vector<std::string> names) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.lock);
    r.extraLines = std::move(names);
}

}  // namespace pf::tapi
