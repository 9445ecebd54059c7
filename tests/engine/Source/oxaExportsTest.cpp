#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mivoryDrivers.h"
#include "mivorydll.h"
#include "oxaCore.h"
#include "oxaTestBoxes.h"
#include "tests/support/netns.h"
#include "tests/support/pppoe_lab.h"

namespace {

using oxatest::TestBox;

const std::string kLibrary = std::string(MIV_BINARY_DIR) + "/bin/mivorydll.so";

int ThreadCount() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') ++count;
        closedir(dir);
    }
    return count;
}

TEST(Exports, TheLibraryExportsExactlyItsInterface) {
    const std::string command = "nm -D --defined-only '" + kLibrary + "' 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> names;
    char line[1024];
    while (std::fgets(line, sizeof line, pipe)) {
        char address[64], kind[8], name[900];
        if (std::sscanf(line, "%63s %7s %899s", address, kind, name) == 3) names.insert(name);
    }
    ASSERT_EQ(pclose(pipe), 0) << "nm could not read " << kLibrary;
    const std::set<std::string> expected = {
        MivoryEntryPointNames[0], MivoryEntryPointNames[1], MivoryEntryPointNames[2], MivoryEntryPointNames[3],
        "_ZN10CMivoryDllC1Ev",    "_ZN10CMivoryDllC2Ev",    "_ZN10CMivoryDllaSERKS_", "g_MivoryStatus",
    };
    // A sanitizer run time may add its own entry points; none of the engine's may show.
    std::set<std::string> engine;
    for (const std::string& n : names)
        if (n.rfind("__", 0) != 0 && n != "_init" && n != "_fini" && n != "_edata" && n != "_end" &&
            n != "__bss_start")
            engine.insert(n);
    EXPECT_EQ(engine, expected);
}

using StartupFn = void (*)();
using ShutdownFn = void (*)();
using PingFn = int (*)(_s_Result_PINGLAC*);
using ConnectFn = int (*)(_s_Result_CONNECT*, MivoryPhaseCallback, MivoryPhaseCallback, MivoryPhaseCallback,
                          MivoryPhaseCallback);

TEST(Exports, LoadBindStartAndShutDown) {
    // ThreadSanitizer starts a thread of its own with the first thread of the process: let that
    // happen before counting, so that only the engine's threads are compared.
    std::thread([] {}).join();
    const int threadsBefore = ThreadCount();
    void* library = dlopen(kLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    EXPECT_EQ(ThreadCount(), threadsBefore);  // loading starts nothing

    // Bound by their names, in the wizard's order.
    void* entries[4];
    for (int i = 0; i < 4; ++i) {
        entries[i] = dlsym(library, MivoryEntryPointNames[i]);
        ASSERT_NE(entries[i], nullptr) << MivoryEntryPointNames[i];
    }
    auto startup = reinterpret_cast<StartupFn>(entries[0]);
    auto shutdown = reinterpret_cast<ShutdownFn>(entries[1]);
    auto ping = reinterpret_cast<PingFn>(entries[2]);
    auto connect = reinterpret_cast<ConnectFn>(entries[3]);
    auto* status = static_cast<int*>(dlsym(library, "g_MivoryStatus"));
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(dlsym(library, "_ZN7OXACore6CreateEjjj"), nullptr);  // the engine stays inside

    // Before the start-up there is no core: the ping fails at its first box.
    _s_Result_PINGLAC record;
    std::memset(&record, 0x5A, sizeof record);
    EXPECT_EQ(ping(&record), 0);
    EXPECT_EQ(static_cast<OXAResult>(record.result), OXAResult_InvalidObject);
    EXPECT_EQ(static_cast<unsigned char>(record.acName[0]), 0x5Au);
    EXPECT_EQ(connect(nullptr, nullptr, nullptr, nullptr, nullptr), 1);

    startup();
    startup();
    shutdown();
    shutdown();  // the second use was the last: the core is gone again
    EXPECT_EQ(ping(&record), 0);
    EXPECT_EQ(static_cast<OXAResult>(record.result), OXAResult_InvalidObject);
    EXPECT_EQ(ThreadCount(), threadsBefore);
    EXPECT_EQ(dlclose(library), 0);
    EXPECT_EQ(ThreadCount(), threadsBefore);
}

// The shipped library with its packet driver, in a network namespace without adapters: the ping
// runs and says that there is no adapter.
TEST(Exports, TheShippedLibrarysPingFindsNoAdapterInAnEmptyNamespace) {
    std::string why;
    if (!mivtest::CanMakeNetNamespaces(&why)) GTEST_SKIP() << why;
    mivtest::PrivateRuntime runtime;
    mivtest::NetNamespace empty;
    ASSERT_TRUE(empty.Ok()) << empty.Error();
    _s_Result_PINGLAC record;
    std::memset(&record, 0x5A, sizeof record);
    int ran = -1;
    ASSERT_TRUE(empty.RunInThread([&] {
        void* library = dlopen(kLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        auto startup = reinterpret_cast<StartupFn>(dlsym(library, MivoryEntryPointNames[0]));
        auto shutdown = reinterpret_cast<ShutdownFn>(dlsym(library, MivoryEntryPointNames[1]));
        auto ping = reinterpret_cast<PingFn>(dlsym(library, MivoryEntryPointNames[2]));
        ASSERT_TRUE(startup && shutdown && ping);
        startup();
        ran = ping(&record);
        shutdown();
        EXPECT_EQ(dlclose(library), 0);
    }));
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(static_cast<OXAResult>(record.result), OXAResult_PPPoENoAdapters);
    EXPECT_EQ(record.result, static_cast<std::int32_t>(0x84200205));
    EXPECT_STREQ(OxaResultName(static_cast<OXAResult>(record.result)), "PPPoENoAdapters");
}

// ---- the exports run the two tests

class Slot {
public:
    Slot(std::uint32_t type, OXABoxFactory factory) : m_type(type), m_saved(OxaSetBoxFactory(type, factory)) {}
    ~Slot() { OxaSetBoxFactory(m_type, m_saved); }

private:
    std::uint32_t m_type;
    OXABoxFactory m_saved;
};

// A PPPoE box that opens with the result given, and offers no information record.
std::atomic<OXAResult> g_pppoeOpen{OXAResult_NoError};
OXABox* MakePppoeStub() {
    auto* box = new TestBox("pppoe", nullptr, OXABoxType_DorvPppoe);
    box->openResult = g_pppoeOpen.load();
    return box;
}

TEST(Exports, StartupAndShutdownCountUses) {
    ASSERT_EQ(OXACore::GetUseCount(), 0u);
    OxaMivoryStartup();
    EXPECT_STREQ(OXACore::GetApplicationName(), "VUD Avev");
    ASSERT_NE(OXACore::GetCore(), nullptr);
    EXPECT_STREQ(OXACore::GetCore()->GetName(), "VUD Avev");
    OxaMivoryStartup();
    EXPECT_EQ(OXACore::GetUseCount(), 2u);
    OxaMivoryShutdown();
    EXPECT_NE(OXACore::GetCore(), nullptr);
    OxaMivoryShutdown();
    EXPECT_EQ(OXACore::GetCore(), nullptr);
    OxaMivoryShutdown();  // one too many: harmless
    EXPECT_EQ(OXACore::GetUseCount(), 0u);
}

// The ping behind the export, up to the PPPoE box's open: what reaches the record.
TEST(Exports, ThePingRecordsWhatItsPPPoEBoxFound) {
    struct Case {
        const char* name;
        bool core;
        OXABoxFactory pppoe;
        OXAResult open;
        OXAResult code;
    };
    const Case cases[] = {
        {"no core", false, &MakePppoeStub, OXAResult_NoError, OXAResult_InvalidObject},
        {"no PPPoE box", true, nullptr, OXAResult_NoError, OXAResult_ItemNotFound},
        {"no concentrator answers", true, &MakePppoeStub, OXAResult_PPPoEDiscoveryTimedOut,
         OXAResult_PPPoEDiscoveryTimedOut},
        {"a box that opens without an information record", true, &MakePppoeStub, OXAResult_NoError, OXAResult_NoError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Slot slot(OXABoxType_DorvPppoe, c.pppoe);
        g_pppoeOpen = c.open;
        if (c.core) OxaMivoryStartup();
        _s_Result_PINGLAC record;
        std::memset(&record, 0x5A, sizeof record);
        EXPECT_EQ(OxaMivoryPingLAC(&record), 0);
        EXPECT_EQ(static_cast<OXAResult>(record.result), c.code);
        const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
        if (OxaFailed(c.code)) {
            // A failed ping leaves the other fields as the caller put them.
            for (std::size_t i = 4; i < sizeof record; ++i) ASSERT_EQ(bytes[i], 0x5Au) << i;
        } else {
            // An empty record of the box: empty name and adapter, an address of zeros.
            for (std::size_t i = 4; i < offsetof(_s_Result_PINGLAC, padding); ++i) ASSERT_EQ(bytes[i], 0u) << i;
        }
        if (c.core) OxaMivoryShutdown();
    }
    EXPECT_EQ(OxaMivoryPingLAC(nullptr), 1);
}

std::atomic<int> g_phaseCalls{0};
std::vector<OXAResult> g_phaseFailures;
std::mutex g_phaseLock;
void CountPhase(OXAConduit*, OXABox*, std::uint32_t, OXAResult result, std::uint32_t) {
    ++g_phaseCalls;
    std::lock_guard<std::mutex> lock(g_phaseLock);
    if (OxaFailed(result)) g_phaseFailures.push_back(result);
}

// The connect test behind the export, with a first conduit that has no box to open.
TEST(Exports, TheConnectTestRecordsAFirstStepThatCannotOpen) {
    Slot pppoe(OXABoxType_DorvPppoe, nullptr);
    Slot ppp(OXABoxType_PPP, nullptr);
    Slot redirector(OXABoxType_Redirector, nullptr);
    g_phaseCalls = 0;
    g_phaseFailures.clear();
    EXPECT_EQ(OxaMivoryConnect(nullptr, &CountPhase, &CountPhase, &CountPhase, &CountPhase), 1);
    EXPECT_EQ(g_phaseCalls.load(), 0);

    OxaMivoryStartup();
    _s_Result_CONNECT record;
    std::memset(&record, 0, sizeof record);
    EXPECT_EQ(OxaMivoryConnect(&record, &CountPhase, &CountPhase, &CountPhase, &CountPhase), 0);
    OxaMivoryShutdown();
    // The first conduit has no box to open: step 1 fails at once.
    EXPECT_EQ(static_cast<OXAResult>(record.result), OXAResult_NoObjectsAvailable);
    EXPECT_STREQ(record.errorText, "Schritt 1 : PPPoE Sitzung fehlgeschlagen");
    _s_Result_CONNECT zero;
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(std::memcmp(record.mainHostAddress, zero.mainHostAddress, sizeof record - offsetof(_s_Result_CONNECT, mainHostAddress)), 0);
    EXPECT_EQ(std::memcmp(record.reserved, zero.reserved, sizeof record.reserved), 0);
    std::lock_guard<std::mutex> lock(g_phaseLock);
    EXPECT_EQ(g_phaseFailures, std::vector<OXAResult>{OXAResult_NoObjectsAvailable});  // heard once, by a callback
}

struct Phase {
    OXAConduit* conduit;
    OXABox* box;
    std::uint32_t event;
    OXAResult result;
    std::uint32_t value;
};
std::vector<Phase> g_phases;
void RecordPhase(OXAConduit* conduit, OXABox* box, std::uint32_t event, OXAResult result, std::uint32_t value) {
    g_phases.push_back({conduit, box, event, result, value});
}

TEST(Exports, PhaseCallbacksTakeFiveArguments) {
    g_phases.clear();
    OXAConduit conduit(nullptr);
    auto* box = new TestBox("b0", nullptr, oxatest::kTypeA, &conduit);
    ASSERT_EQ(OxaSetPhaseCallback(&conduit, &RecordPhase), OXAResult_NoError);
    OxaInt refCon = 0, callback = 0;
    conduit.GetProperty(OXAProperty_ConduitRefCon, &refCon);
    conduit.GetProperty(OXAProperty_ConduitCallback, &callback);
    EXPECT_EQ(refCon, reinterpret_cast<OxaInt>(&RecordPhase));
    EXPECT_EQ(callback, reinterpret_cast<OxaInt>(&OxaPhaseCallbackAdapter));
    ASSERT_EQ(conduit.Open(), OXAResult_NoError);
    ASSERT_EQ(g_phases.size(), 5u);
    EXPECT_EQ(g_phases[1].box, box);
    EXPECT_EQ(g_phases[1].value, OXAProgress_ConduitBoxStateChanged);
    EXPECT_EQ(g_phases[4].conduit, &conduit);
    EXPECT_EQ(g_phases[4].box, nullptr);
    EXPECT_EQ(g_phases[4].result, OXAResult_NoError);
    ASSERT_EQ(OxaSetPhaseCallback(&conduit, nullptr), OXAResult_NoError);
    conduit.Close();  // reports to nobody
    EXPECT_EQ(g_phases.size(), 5u);
}

}  // namespace
