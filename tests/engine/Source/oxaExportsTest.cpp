#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "mivoryDrivers.h"
#include "mivorydll.h"
#include "oxaCore.h"
#include "oxaTestBoxes.h"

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

// ---- what the exports do before their tests are built

class NoDrivers {
public:
    NoDrivers() : m_ping(OxaSetPingLACDriver(nullptr)), m_connect(OxaSetConnectDriver(nullptr)) {}
    ~NoDrivers() {
        OxaSetPingLACDriver(m_ping);
        OxaSetConnectDriver(m_connect);
    }

private:
    OxaPingLACDriver m_ping;
    OxaConnectDriver m_connect;
};

class Slot {
public:
    Slot(std::uint32_t type, OXABoxFactory factory) : m_type(type), m_saved(OxaSetBoxFactory(type, factory)) {}
    ~Slot() { OxaSetBoxFactory(m_type, m_saved); }

private:
    std::uint32_t m_type;
    OXABoxFactory m_saved;
};

OXABox* MakePppoeStub() { return new TestBox("pppoe", nullptr, OXABoxType_DorvPppoe); }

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

TEST(Exports, PingBeforeItsBoxesAreBuilt) {
    NoDrivers none;
    struct Case {
        const char* name;
        bool core;
        OXABoxFactory pppoe;
        OXAResult code;
    };
    const Case cases[] = {
        {"no core", false, nullptr, OXAResult_InvalidObject},
        {"no PPPoE box", true, nullptr, OXAResult_ItemNotFound},
        {"PPPoE box but no ping", true, &MakePppoeStub, OXAResult_Unimplemented},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Slot slot(OXABoxType_DorvPppoe, c.pppoe);
        if (c.core) OxaMivoryStartup();
        _s_Result_PINGLAC record;
        std::memset(&record, 0x5A, sizeof record);
        EXPECT_EQ(OxaMivoryPingLAC(&record), 0);
        EXPECT_EQ(static_cast<OXAResult>(record.result), c.code);
        // A failed ping leaves the other fields as the caller put them.
        for (std::size_t i = 4; i < sizeof record; ++i)
            ASSERT_EQ(reinterpret_cast<unsigned char*>(&record)[i], 0x5Au) << i;
        if (c.core) OxaMivoryShutdown();
    }
    EXPECT_EQ(OxaMivoryPingLAC(nullptr), 1);
}

std::atomic<int> g_phaseCalls{0};
void CountPhase(OXAConduit*, OXABox*, std::uint32_t, OXAResult, std::uint32_t) { ++g_phaseCalls; }

TEST(Exports, ConnectBeforeItsBoxesAreBuilt) {
    NoDrivers none;
    Slot pppoe(OXABoxType_DorvPppoe, nullptr);
    Slot ppp(OXABoxType_PPP, nullptr);
    Slot redirector(OXABoxType_Redirector, nullptr);
    g_phaseCalls = 0;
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
    EXPECT_EQ(g_phaseCalls.load(), 1);  // the first callback hears of the failure
}

int g_driverCalls = 0;
int FakePing(_s_Result_PINGLAC* record) {
    ++g_driverCalls;
    record->result = 0;
    return 7;
}
int FakeConnect(_s_Result_CONNECT* record, MivoryPhaseCallback a, MivoryPhaseCallback b, MivoryPhaseCallback c,
                MivoryPhaseCallback d) {
    ++g_driverCalls;
    a(nullptr, nullptr, 0, OXAResult_ProgressIndication, 1);
    b(nullptr, nullptr, 0, OXAResult_ProgressIndication, 2);
    c(nullptr, nullptr, 0, OXAResult_ProgressIndication, 3);
    d(nullptr, nullptr, 0, OXAResult_ProgressIndication, 4);
    record->tfepPort = 5;
    return 8;
}

TEST(Exports, DriversPlugIn) {
    NoDrivers none;
    g_driverCalls = 0;
    g_phaseCalls = 0;
    OxaSetPingLACDriver(&FakePing);
    OxaSetConnectDriver(&FakeConnect);
    _s_Result_PINGLAC ping;
    _s_Result_CONNECT connect{};
    EXPECT_EQ(OxaMivoryPingLAC(&ping), 7);
    EXPECT_EQ(OxaMivoryConnect(&connect, &CountPhase, &CountPhase, &CountPhase, &CountPhase), 8);
    EXPECT_EQ(connect.tfepPort, 5);
    EXPECT_EQ(g_driverCalls, 2);
    EXPECT_EQ(g_phaseCalls.load(), 4);
    EXPECT_EQ(OxaMivoryConnect(nullptr, &CountPhase, &CountPhase, &CountPhase, &CountPhase), 1);
    EXPECT_EQ(g_driverCalls, 2);  // no record: the test does not run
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
