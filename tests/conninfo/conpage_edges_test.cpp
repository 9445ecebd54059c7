// The connection information page on the edges of what the service may give it: empty and
// odd names, the outside line "No", a modem without setup string, a DSL device listed first
// while a client is online, counts far beyond what the service can hold; and the page's values
// of the host's contract.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "conninfo/ConResources.h"
#include "conninfo/ConServiceData.h"
#include "conninfo/Zur/Source/Core/zurDiag.h"
#include "platform/text/cp1252.h"
#include "tests/conninfo/page_world.h"

namespace mivtest {
namespace {

using pf::gui::ButtonControl;

// Edges of a service: three locations (one without a name, one named like the tree's root),
// dial-up connections whose outside line is "No" and "9", and three devices (the first without
// a name, a modem without setup string, a DSL device).
constexpr const char* kEdgesScenario = R"({
  "features": 1, "adapter_check": 0, "query_state": 0,
  "locations": [
    {
      "name": "Zuhause", "tries": 3, "last_use": 300,
      "connections": [
        {
          "name": "Amt Nein", "tries": 2, "type": "0x80010000", "device": "Standardmodem 56k",
          "descriptor": [{"box": "0x04200100"}, {"uint": "0xA4200119", "value": 1}, {"string": "0xA4200119", "value": "No"}]
        },
        {
          "name": "Amt Neun", "tries": 1, "type": "0x80010000", "device": "Modem ohne Init",
          "descriptor": [{"box": "0x04200100"}, {"uint": "0xA4200119", "value": 9}, {"string": "0xA4200119", "value": "9"}]
        }
      ]
    },
    {
      "name": "", "tries": 5, "last_use": 200,
      "connections": [
        {"name": "Versteckt", "tries": 1, "type": "0x40080001", "device": "eth0", "descriptor": [{"box": "0x05000100"}]}
      ]
    },
    {
      "name": "Standorte und Verbindungen", "tries": 7, "last_use": 100,
      "connections": [
        {"name": "VEK DSL", "tries": 4, "type": "0x40080001", "device": "eth0", "descriptor": [{"box": "0x05000100"}]}
      ]
    }
  ],
  "devices": [
    {"name": "", "type": "0x40080001", "state": 1, "available": "0x0", "descriptor": [{"box": "0x05000100"}]},
    {"name": "Modem ohne Init", "type": "0x80010000", "state": 1,
     "descriptor": [{"box": "0x04200100"}, {"string": "0x24200101", "value": ""}]},
    {"name": "eth0", "type": "0x40080001", "state": 1, "available": "0x81008410", "descriptor": [{"box": "0x05000100"}]}
  ]
})";

// The tests address the locations by their place: 0 is Zuhause, 1 the one without a name, 2 the
// one named like the root. A change in the scenario's order moves these indexes.
class EdgesTest : public PageWorld {
protected:
    EdgesTest() : PageWorld(kEdgesScenario) {}
};

// Two numberings meet here. The list box closes the gap, so "Modem ohne Init" is item 0, while the
// report keeps the place in the service's list and calls the same device Device2.
TEST_F(EdgesTest, AnEmptyDeviceNameLeavesTheDeviceOutOfListAndReport) {
    CConPage& page = MakePage();
    pf::gui::ListBoxControl& devices = Devices(page);
    ASSERT_EQ(devices.Count(), 2);
    EXPECT_EQ(devices.ItemText(0), "Modem ohne Init");
    EXPECT_EQ(devices.ItemText(1), "eth0");
    const std::vector<std::string> lines = ReportLines();
    // The lines are indexed below, so a report that is too short has to stop the test here.
    ASSERT_GE(lines.size(), 3u) << Report();
    // The device lines count the device without a name, but do not name it.
    EXPECT_EQ(lines[0], "[CONNECTIVITY SUMMARY]");
    // The default mark falls on the modem although the device without a name stands before it. Its
    // empty setup string is written as an empty value and does not drop the field.
    EXPECT_EQ(lines[1],
              "Device2=Device2=Modem ohne Init, Default Device, ModemSetupString: , PPPSetupString: , AlwaysReconnect: ");
    EXPECT_EQ(lines[2], "Device3=Device3=eth0");
    EXPECT_EQ(Report().find("Device1="), std::string::npos);
}

// An empty setup string hides the label along with the text, so no caption is left standing alone.
TEST_F(EdgesTest, AModemWithoutSetupStringShowsNoDeviceRows) {
    CConPage& page = MakePage();
    EXPECT_EQ(Devices(page).CurSel(), 0);
    for (int id : {IDC_SETUP_TEXT, IDC_SETUP_LABEL, IDC_PPP_TEXT, IDC_PPP_LABEL}) EXPECT_FALSE(Shown(page, id)) << id;
    // The DSL device behind it still shows its status.
    Devices(page).UserSelect(1);
    // The scenario's value 0x81008410 for eth0 leads to the "no connection" text; a device with
    // 0x0 gets "Verbindung kann hergestellt werden", as the tests on the DSL-first scenario
    // expect.
    EXPECT_EQ(Text(page, IDC_SETUP_LABEL), "DSL-Status:");
    EXPECT_EQ(Text(page, IDC_SETUP_TEXT), "Es konnte keine Verbindung zum Netzwerk hergestellt werden.");
    // Both kinds of device use the same two controls, so going back to the modem must hide what
    // the DSL device had shown.
    Devices(page).UserSelect(0);
    EXPECT_FALSE(Shown(page, IDC_SETUP_TEXT));
}

TEST_F(EdgesTest, TreeAndReportOfEmptyAndRootLikeLocationNames) {
    CConPage& page = MakePage();
    pf::gui::TreeControl& tree = Tree(page);
    // TreeAt takes places counted from 0 below the root: {1} is the second location, {2, 0} the
    // first connection of the third.
    const pf::gui::TreeItem unnamed = TreeAt(page, {1});
    const pf::gui::TreeItem rootLike = TreeAt(page, {2});
    ASSERT_TRUE(unnamed && rootLike);
    // A location without a name keeps its place, with nothing read of it.
    EXPECT_EQ(tree.ItemText(unnamed), "");
    // Image 0 is that of a location which is not the current one; the current one has image 1.
    EXPECT_EQ(tree.ItemImage(unnamed), 0);
    // The scenario does give this location a connection, "Versteckt". It must not show up, because
    // the page reads nothing of a location whose name is empty.
    EXPECT_FALSE(tree.ItemHasChildren(unnamed));
    EXPECT_EQ(tree.ItemText(rootLike), "Standorte und Verbindungen");
    // The service calls this connection "VEK DSL". Only dial-up connections keep their own names
    // in the tree.
    EXPECT_EQ(tree.ItemText(TreeAt(page, {2, 0})), "DSL connection");
    const std::vector<std::string> lines = ReportLines();
    // Cuts off the device lines. If the total is missing, find returns the end, the vector is
    // empty and the comparison below fails with the whole report printed.
    const std::vector<std::string> locations(std::find(lines.begin(), lines.end(), "TotalLocations=TotalLocations=3"),
                                             lines.end());
    // The report numbers the connections against the tree's order: "Amt Neun" is Connection1 here
    // but place 1, the second, in the tree. The unnamed location has 0 connections and 0 tries
    // although the scenario gives it 1 and 5. Since the list is compared to its end, a line for
    // "Versteckt" would be noticed too.
    const std::vector<std::string> expected = {
        "TotalLocations=TotalLocations=3",
        "Location1=Location1=TotalConnections: 2, Name: Zuhause, Tries: 3,Current Location",
        "Connection1 at Location1=Connection1 at Location1=Name: Amt Neun, Tries: 1, Device: Modem ohne Init , Number: , "
        "Network: , ClientPPPReady: 2, NumberPPPReady: 2, Speed: 0, Touchtone: 0, OutsideLine: 9, CallWaiting: 1, "
        "AlwaysReconnect: 1",
        "Connection2 at Location1=Connection2 at Location1=Name: Amt Nein, Tries: 2, Device: Standardmodem 56k , Number: , "
        "Network: , ClientPPPReady: 2, NumberPPPReady: 2, Speed: 0, Touchtone: 0, OutsideLine: , CallWaiting: 1, "
        "AlwaysReconnect: 1",
        "Location2=Location2=TotalConnections: 0, Name: , Tries: 0",
        "Location3=Location3=TotalConnections: 1, Name: Standorte und Verbindungen, Tries: 7",
        "Connection1 at Location3=Connection1 at Location3=Name: DSL connection, Tries: 4, Device: eth0 ",
    };
    EXPECT_EQ(locations, expected) << Report();
}

// Shows that the page tells the root from a location by the item's text, not by its place in the
// tree.
TEST_F(EdgesTest, SelectingEdgeLocationsAndTheirConnections) {
    CConPage& page = MakePage();
    pf::gui::TreeControl& tree = Tree(page);
    // The location without a name: its record as made, tries 0.
    tree.SelectItem(TreeAt(page, {1}));
    EXPECT_EQ(Text(page, IDC_TRIES_LABEL), "Standort-Versuche:");
    // The scenario says 5 tries; 0 is what the record holds when nothing was read into it.
    EXPECT_EQ(Text(page, IDC_TRIES), "0");
    EXPECT_TRUE(Shown(page, IDC_TRIES));
    // The location named like the root is taken for the root: the detail area goes.
    tree.SelectItem(TreeAt(page, {2}));
    // Its 7 tries are therefore not shown anywhere in the detail area.
    EXPECT_FALSE(Shown(page, IDC_TRIES));
    EXPECT_FALSE(Shown(page, IDC_TRIES_LABEL));
    EXPECT_FALSE(Shown(page, IDC_DEVICE));
    // ... but its connection is a connection.
    tree.SelectItem(TreeAt(page, {2, 0}));
    // The label tells the kinds apart: "Versuche:" belongs to a connection, "Standort-Versuche:"
    // to a location.
    EXPECT_EQ(Text(page, IDC_TRIES_LABEL), "Versuche:");
    EXPECT_EQ(Text(page, IDC_TRIES), "4");
    EXPECT_EQ(Text(page, IDC_DEVICE), "eth0");
    EXPECT_TRUE(Shown(page, IDC_DEVICE));
}

TEST_F(EdgesTest, TheOutsideLineNoShowsEmpty) {
    CConPage& page = MakePage();
    // The index is the place in the tree, which follows the scenario's order: 0 is "Amt Nein" with
    // the value "No", 1 is "Amt Neun" with "9".
    struct Case {
        int connection;
        const char* outsideLine;
    } cases[] = {{0, ""}, {1, "9"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.connection);
        Tree(page).SelectItem(TreeAt(page, {0, c.connection}));
        // The control stays visible in both cases; "No" empties its text and does not hide it.
        EXPECT_TRUE(Shown(page, IDC_OUTSIDE_LINE));
        EXPECT_EQ(Text(page, IDC_OUTSIDE_LINE), c.outsideLine);
    }
}

// A DSL device listed first: the list selects it at every activation, so while a client runs
// online every activation says that DSL is checked offline only.
constexpr const char* kDslFirstScenario = R"({
  "features": 1, "adapter_check": 0, "query_state": 0,
  "locations": [{"name": "Zuhause", "tries": 1, "last_use": 1, "connections": []}],
  "devices": [
    {"name": "eth0", "type": "0x40080001", "state": 1, "available": "0x0", "descriptor": [{"box": "0x05000100"}]},
    {"name": "Standardmodem 56k", "type": "0x80010000", "state": 1,
     "descriptor": [{"box": "0x04200100"}, {"string": "0x24200101", "value": "ATZ1"}]}
  ]
})";

class DslFirstTest : public PageWorld {
protected:
    DslFirstTest() : PageWorld(kDslFirstScenario) {}
};

// The notice is tied to the selection made by the activation itself, so it has to come back on
// later activations and is not a one-time message.
TEST_F(DslFirstTest, EveryActivationWhileOnlineShowsTheNotice) {
    // The notice needs both a client's mutex and the online mutex. The last two cases leave out
    // one of them each and expect the normal status. The sibling product's mutex counts as a
    // client here.
    struct Case {
        const char* client;  // null: none
        bool online;
        bool notice;
    } cases[] = {
        {"Global\\_VEK_AppMutex", true, true},   {"Global\\_VEKT_AppMutex", true, true},
        {"Global\\_Pym_AppMutex", true, true},   {"Global\\_VEK_AppMutex", false, false},
        {nullptr, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.client ? c.client : "no client") + (c.online ? ", online" : ""));
        // Taken before the page is made and kept for the whole case, so the three activations see
        // the same holders.
        std::unique_ptr<pf::ipc::Presence> client, online;
        if (c.client) client = pf::ipc::Presence::Hold(c.client);
        if (c.online) online = pf::ipc::Presence::Hold("Global\\_VEK_OnlineMutex");
        ASSERT_EQ(static_cast<bool>(client), c.client != nullptr);
        ASSERT_EQ(static_cast<bool>(online), c.online);
        // The list belongs to the fixture and still has the messages of the case before; the count
        // below starts from zero.
        messages.clear();
        CConPage& page = MakePage();
        for (int activation = 1; activation <= 3; ++activation) {
            SCOPED_TRACE(activation);
            // MakePage has already activated the page once, so OnSetActive is called from the
            // second round on.
            if (activation > 1) page.OnSetActive();
            EXPECT_EQ(Devices(page).CurSel(), 0);
            EXPECT_EQ(Text(page, IDC_SETUP_LABEL), "DSL-Status:");
            if (c.notice) {
                // One more message per activation: 1, 2, 3. A larger number would mean that an
                // activation selects the device more than once.
                ASSERT_EQ(messages.size(), static_cast<std::size_t>(activation));
                const pf::gui::PageMessage& m = messages.back();
                EXPECT_EQ(m.caption, "HINWEIS!");
                EXPECT_EQ(m.text, pf::Cp1252FromUtf8("Sie können den DSL-Status nur offline prüfen.\nBitte melden Sie sich ab, "
                                                     "bevor Sie auf VEK Breitband mit DSL klicken."));
                EXPECT_EQ(m.owner, &page);
                EXPECT_EQ(m.buttons, pf::gui::MessageButtons::Ok);
                // The status text is emptied, so no result of an earlier check stands beside the
                // notice.
                EXPECT_EQ(Text(page, IDC_SETUP_TEXT), "");
            } else {
                EXPECT_TRUE(messages.empty());
                EXPECT_EQ(Text(page, IDC_SETUP_TEXT), "Verbindung kann hergestellt werden");
            }
        }
        // Drops the page of this case while the mutexes are still held. The reference page must
        // not be used after this line.
        pages.clear();
    }
}

// --- the host's contract ---------------------------------------------------------------------

TEST_F(EdgesTest, PageOfGetPageCarriesTypeFlagsAndTitle) {
    // GetPage makes the page with the host value.
    CConPage& page = MakePage(3, false);
    // The type is the page's own: it is 5 with the host value 3 here, and 5 again in the next
    // test, where there is no host value.
    EXPECT_EQ(page.GetPageType(), 5);
    EXPECT_EQ(page.PageFlags() & pf::gui::kPspHasHelp, 0u);
    EXPECT_NE(page.PageFlags() & pf::gui::kPspUseTitle, 0u);
    // The title is held in code page 1252 while this source is UTF-8, so the umlaut has to be
    // converted before comparing.
    EXPECT_EQ(page.SheetTitle(), pf::Cp1252FromUtf8("Verbindungsübersicht"));
    EXPECT_STREQ(page.GetRuntimeClass()->m_lpszClassName, "CConPage");
    EXPECT_TRUE(page.IsKindOf(&CVekVelsaPage::classCVekVelsaPage));
}

// The second way to a page is by class name. It skips GetPage, so what depends on the host value,
// such as the title and its flag, is not set.
TEST_F(EdgesTest, PageMadeByItsRunTimeClassHasNoHostValueAndNoTitle) {
    const CVekRuntimeClass* runtimeClass = CVekRuntimeClass::FromName("CConPage");
    ASSERT_NE(runtimeClass, nullptr);
    EXPECT_EQ(runtimeClass, &CConPage::classCConPage);
    EXPECT_TRUE(runtimeClass->IsDerivedFrom(&CVekVelsaPage::classCVekVelsaPage));
    // The lookup needs the full name: one letter more finds nothing, and a null name is answered
    // with null.
    EXPECT_EQ(CVekRuntimeClass::FromName("CConPageX"), nullptr);
    EXPECT_EQ(CVekRuntimeClass::FromName(nullptr), nullptr);
    // CreateObject hands over a new object, and the unique_ptr takes charge of deleting it.
    std::unique_ptr<CVekVelsaPage> page(runtimeClass->CreateObject());
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(page->IsKindOf(&CConPage::classCConPage));
    EXPECT_EQ(page->GetPageType(), 5);
    EXPECT_EQ(page->PageFlags() & pf::gui::kPspHasHelp, 0u);
    EXPECT_EQ(page->PageFlags() & pf::gui::kPspUseTitle, 0u);
    EXPECT_EQ(page->SheetTitle(), "");
    // Without a host value it writes on the host's request.
    page->m_strProfileFile = profile;
    // The profile path had to be set by hand first, because this page did not come from MakePage.
    // It writes although it has no window and was not activated.
    page->CollectProfileData();
    EXPECT_NE(Report().find("Location1=Location1=TotalConnections: 2, Name: Zuhause, Tries: 3,Current Location\r\n"),
              std::string::npos)
        << Report();
}

// --- counts beyond what the service can hold -------------------------------------------------

std::mutex g_linesLock;
// Signalled after a line is added; DiagLines::WaitFor sleeps on it.
std::condition_variable g_linesChanged;
// Filled on the diagnostics' thread and read on the test's, so g_linesLock must be held for each
// access.
std::vector<std::string> g_lines;

// Copies the text into a string of its own, so the pointer is needed only during the call. The
// lock is released before the notify, so the woken thread does not run straight into it.
void CaptureLine(std::uint32_t, const char* line) {
    {
        std::lock_guard<std::mutex> lock(g_linesLock);
        g_lines.emplace_back(line);
    }
    g_linesChanged.notify_all();
}

// The client's diagnostics on, their lines captured.
class DiagLines {
public:
    // The order matters: the old lines go first, then the sink is set, and the output is turned on
    // last. Clearing later could throw away a line that a test waits for.
    DiagLines() {
        {
            std::lock_guard<std::mutex> lock(g_linesLock);
            g_lines.clear();
        }
        ZURDiagSetSinkForTest(&CaptureLine);
        ZURDiagSetRealTime(1);
    }
    // Undoes the constructor in reverse: the output is stopped before its sink is taken away.
    ~DiagLines() {
        ZURDiagSetRealTime(0);
        ZURDiagSetSinkForTest(nullptr);
    }
    // Waits for a line that holds text; the lines reach the sink on the diagnostics' own thread.
    bool WaitFor(const std::string& text) {
        // The condition is tested before the first wait, so a line that arrived earlier is found
        // at once. After 60 seconds without a match the result is false, which fails the test
        // instead of hanging it.
        std::unique_lock<std::mutex> lock(g_linesLock);
        return g_linesChanged.wait_for(lock, std::chrono::seconds(60), [&] {
            return std::any_of(g_lines.begin(), g_lines.end(),
                               [&](const std::string& l) { return l.find(text) != std::string::npos; });
        });
    }
};

// Only the claimed counts change; the demo scenario still holds two locations. If one of the
// searched texts were no longer in it, find would give npos and replace would throw out_of_range,
// so the test cannot run on unchanged counts.
std::string WithHugeCounts() {
    std::string s = DemoScenario();
    const std::string features = "\"features\": 1,";
    s.replace(s.find(features), features.size(), features + " \"location_count\": \"0xFFFFFFFF\",");
    const std::string home = "\"name\": \"Zuhause\",";
    s.replace(s.find(home), home.size(), home + " \"connection_count\": \"0xFFFFFFFF\",");
    return s;
}

class HugeCountsTest : public PageWorld {
protected:
    HugeCountsTest() : PageWorld(WithHugeCounts()) {}
};

// Both counts claim 4294967295, which is 0xFFFFFFFF, the largest 32-bit value. The page has to
// stop at 1024 for locations and connections alike, and report both cuts.
TEST_F(HugeCountsTest, ThePageReadsNoMoreThanItsBoundAndSaysSo) {
    // Must stand before MakePage, since the lines are produced while the page reads the service.
    DiagLines diag;
    CConPage& page = MakePage();
    EXPECT_TRUE(diag.WaitFor("The service gives 4294967295 locations: only the first 1024 are read"));
    EXPECT_TRUE(diag.WaitFor("The service gives 4294967295 connections: only the first 1024 are read"));
    pf::gui::TreeControl& tree = Tree(page);
    int locations = 0;
    // Walks the siblings below the root until an empty item comes back. The tree's own Count would
    // include the root and the connections.
    for (pf::gui::TreeItem i = tree.ChildItem(tree.RootItem()); i; i = tree.NextSiblingItem(i)) ++locations;
    EXPECT_EQ(locations, 1024);
    // The two locations the service has, with their connections; the others are empty.
    EXPECT_EQ(tree.ItemText(TreeAt(page, {0})), "Zuhause");
    EXPECT_EQ(tree.ItemImage(TreeAt(page, {0})), 1);
    EXPECT_EQ(tree.ItemText(TreeAt(page, {0, 1})), "DSL connection");
    // The connection count was read up to its bound as well, but the entries without a connection
    // behind them do not become tree items.
    EXPECT_FALSE(TreeAt(page, {0, 2}));
    EXPECT_EQ(tree.ItemText(TreeAt(page, {1})), "Buero");
    // Places count from 0, so 1023 is the last of the 1024 locations.
    EXPECT_EQ(tree.ItemText(TreeAt(page, {1023})), "");
    const std::string report = Report();
    EXPECT_NE(report.find("TotalLocations=TotalLocations=1024\r\n"), std::string::npos);
    EXPECT_NE(report.find("Location1=Location1=TotalConnections: 2, Name: Zuhause, Tries: 3,Current Location\r\n"),
              std::string::npos);
    EXPECT_NE(report.find("Location1024=Location1024=TotalConnections: 0, Name: , Tries: 0\r\n"), std::string::npos);
    // The written lines end at the same bound that the key-by-key removal uses, so a report of
    // this size can be removed in full.
    EXPECT_EQ(report.find("Location1025="), std::string::npos);
    // The default device is found among them.
    EXPECT_NE(report.find("Device2=Device2=eth0, Default Device\r\n"), std::string::npos) << report.substr(0, 400);
}

}  // namespace
}  // namespace mivtest
