// The connection information page: one activation (device list, tree, panes and the report
// section, all asked of the daemon fixture) with 10 locations of 10 connections and 10 devices.
#include <benchmark/benchmark.h>

#include <QWidget>

#include <cstdlib>
#include <string>

#include "conninfo/ConPage.h"
#include "conninfo/Zur/Daemon/Win32/zurIPCProtocolWin32.h"
#include "conninfo/Zur/Source/Core/Win32/zurUtilsWin32.h"
#include "platform/gui/property_page.h"
#include "tests/support/gui_app.h"
#include "tests/support/zur_fixture.h"

namespace {

// Builds the fixture's JSON by hand, with a comma before each element but the first. Devices must
// not be zero when there are connections, because the device number is a remainder by it.
std::string Scenario(int locations, int connections, int devices) {
    static const char* const kTypes[] = {"0x80010000", "0x40080001", "0x40040000", "0x40100002"};
    std::string s = R"({"features": 1, "adapter_check": 0, "query_state": 0, "locations": [)";
    for (int l = 0; l < locations; ++l) {
        if (l) s += ",";
        s += R"({"name": "Standort )" + std::to_string(l) + R"(", "tries": )" + std::to_string(l) +
             R"(, "last_use": )" + std::to_string(1000 + l) + R"(, "last_connections": "A,B", "connections": [)";
        for (int c = 0; c < connections; ++c) {
            if (c) s += ",";
            // With 10 devices, connection 7 gets kTypes[3], 0x40100002, and "Geraet 7". The
            // remainder stays below the device count, so the name is found in the device list
            // written further down.
            s += R"({"name": "Verbindung )" + std::to_string(c) + R"(", "tries": 1, "type": ")" + kTypes[c % 4] +
                 R"(", "device": "Geraet )" + std::to_string(c % devices) + R"(", "descriptor": [{"box": "0x04200100"},
                 {"uint": "0x84200001", "value": 57600}, {"string": "0xA4200118", "value": "030"},
                 {"string": "0x24200100", "value": "123456"}, {"string": "0x24200101", "value": "ATZ"}]})";
        }
        s += "]}";
    }
    s += R"(], "devices": [)";
    for (int d = 0; d < devices; ++d) {
        if (d) s += ",";
        s += R"({"name": "Geraet )" + std::to_string(d) + R"(", "type": ")" + kTypes[d % 4] +
             R"(", "state": 1, "available": "0x0", "descriptor": [{"box": "0x04200100"}, {"uint": "0x84200001", "value": 115200}, {"string": "0x24200101", "value": "ATZ1"}]})";
    }
    return s + "]}";
}

void BM_ConPageActivation10x10(benchmark::State& state) {
    mivtest::EnsureGuiApplication();
    ZURResetDataPathsForTest();
    ZURIPCResetLaunchStateForTest();
    ZURIPCSetPollPauseForTest(20);
    mivtest::ZurWorld world(Scenario(10, 10, 10));
    unsetenv("ZURD_FIXTURE_RECORD");  // no request log while measuring
    if (!world.StartDaemon()) {
        state.SkipWithError("the fixture daemon did not start");
        return;
    }
    // Answers the page's messages with Ok, as nobody is there to do it; set before the page
    // exists.
    pf::gui::SetPageMessageHandlerForTest([](const pf::gui::PageMessage&) { return pf::gui::MessageAnswer::Ok; });
    {
        // The inner scope destroys the page first and its host second, both while the message
        // handler is still set.
        QWidget host;
        CConPage page(0);
        page.m_strProfileFile = world.Root() + "/Velsa.ini";
        page.CreatePage(&host);
        // The window is created once, outside the timing; later activations run on the page as the
        // earlier ones left it.
        for (auto _ : state) page.OnSetActive();
        page.DestroyWindow();
    }
    pf::gui::SetPageMessageHandlerForTest({});
    ZURIPCSetPollPauseForTest(0);
    ZURResetDataPathsForTest();
}
// Three iterations are fixed because one activation is long. Real time is used since waiting for
// the daemon would not show up as CPU time of this thread.
BENCHMARK(BM_ConPageActivation10x10)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

