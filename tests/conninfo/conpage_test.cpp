// The connection information page against the daemon fixture: what it shows, the report section
// it writes, its two buttons and its answers when the service is missing.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "conninfo/ConResources.h"
#include "conninfo/ConServiceData.h"
#include "platform/text/cp1252.h"
#include "tests/conninfo/page_world.h"
#include "tests/support/trusted_files.h"

namespace mivtest {
namespace {

using pf::gui::ButtonControl;
using pf::gui::EditControl;

// The files are read from the source tree, and the tests compare them byte for byte with the
// report, so an editor that changes their CRLF line ends breaks them.
std::string Golden(const std::string& name) {
    return ReadFileBytes(std::string(MIV_SOURCE_DIR) + "/tests/conninfo/golden/" + name);
}

// The dialer is started detached: its record appears once it has run.
std::string WaitForDialer(const std::string& path) {
    // At least 10 seconds in all, 2000 rounds of 5 milliseconds, before it gives up.
    for (int i = 0; i < 2000; ++i) {
        const std::string text = ReadFileBytes(path);
        // The closing line feed marks a finished record. Without this check a half-written one
        // could be returned.
        if (!text.empty() && text.back() == '\n') return text;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // After the time is up, whatever is there is returned, so the caller's comparison fails and
    // prints it.
    return ReadFileBytes(path);
}

class ConPageTest : public PageWorld {};

// Goes through the three kinds of device in turn on one page. They share the same label and text
// controls, so each selection must overwrite or hide what the one before left.
TEST_F(ConPageTest, ListsTheServicesDevicesAndShowsTheModemSettingsOfTheFirst) {
    CConPage& page = MakePage();
    pf::gui::ListBoxControl& devices = Devices(page);
    ASSERT_EQ(devices.Count(), 3);
    EXPECT_EQ(devices.ItemText(0), "Standardmodem 56k");
    EXPECT_EQ(devices.ItemText(1), "eth0");
    EXPECT_EQ(devices.ItemText(2), "LAN-Verbindung");
    EXPECT_EQ(devices.CurSel(), 0);
    EXPECT_TRUE(Shown(page, IDC_DEVICES));
    EXPECT_TRUE(Shown(page, IDC_GROUP_TYPES));
    // The modem's setup string less its last character; its PPP text is always empty.
    EXPECT_EQ(Text(page, IDC_SETUP_LABEL), "Modem-Einstellungen:");
    EXPECT_EQ(Text(page, IDC_SETUP_TEXT), "ATZ&F");
    EXPECT_TRUE(Shown(page, IDC_SETUP_TEXT));
    // An empty value hides its row, so the PPP text and its label are gone while the setup string
    // above stays visible.
    EXPECT_FALSE(Shown(page, IDC_PPP_TEXT));
    EXPECT_FALSE(Shown(page, IDC_PPP_LABEL));

    // The DSL device: the service finds it available.
    devices.UserSelect(1);
    EXPECT_EQ(Text(page, IDC_SETUP_LABEL), "DSL-Status:");
    EXPECT_EQ(Text(page, IDC_SETUP_TEXT), "Verbindung kann hergestellt werden");
    EXPECT_TRUE(Shown(page, IDC_SETUP_TEXT));
    // No client runs online here, so the status is checked and no notice comes up.
    EXPECT_TRUE(messages.empty());

    // A TCP/IP device has no rows.
    devices.UserSelect(2);
    // Both were visible for the DSL device a moment ago, so this shows that the selection hides
    // them.
    EXPECT_FALSE(Shown(page, IDC_SETUP_TEXT));
    EXPECT_FALSE(Shown(page, IDC_SETUP_LABEL));
}

TEST_F(ConPageTest, TreeHoldsTheLocationsWithTheirConnectionsInReadOrder) {
    CConPage& page = MakePage();
    pf::gui::TreeControl& tree = Tree(page);
    const pf::gui::TreeItem root = tree.RootItem();
    EXPECT_EQ(tree.ItemText(root), "Standorte und Verbindungen");
    // Image 0 serves the root as well as a location that is not the current one.
    EXPECT_EQ(tree.ItemImage(root), 0);
    EXPECT_TRUE(tree.IsExpanded(root));
    const pf::gui::TreeItem home = TreeAt(page, {0});
    const pf::gui::TreeItem office = TreeAt(page, {1});
    ASSERT_TRUE(home && office);
    // A place behind the last child gives an empty item; together with the assertion above this
    // shows that there are exactly two locations.
    EXPECT_FALSE(TreeAt(page, {2}));
    EXPECT_EQ(tree.ItemText(home), "Zuhause");
    EXPECT_EQ(tree.ItemImage(home), 1);  // the current location
    EXPECT_EQ(tree.ItemText(office), "Buero");
    EXPECT_EQ(tree.ItemImage(office), 0);
    // Dial-up connections keep their names; the others take fixed ones.
    EXPECT_EQ(tree.ItemText(TreeAt(page, {0, 0})), "VEK Modem");
    // Image 2 marks a dial-up connection; the DSL and the TCP/IP connection below both have 3.
    EXPECT_EQ(tree.ItemImage(TreeAt(page, {0, 0})), 2);
    EXPECT_EQ(tree.ItemText(TreeAt(page, {0, 1})), "DSL connection");
    EXPECT_EQ(tree.ItemImage(TreeAt(page, {0, 1})), 3);
    EXPECT_FALSE(TreeAt(page, {0, 2}));
    EXPECT_EQ(tree.ItemText(TreeAt(page, {1, 0})), "TCP/IP connection");
    EXPECT_EQ(tree.ItemImage(TreeAt(page, {1, 0})), 3);
    EXPECT_TRUE(Shown(page, IDC_TREE));
    EXPECT_TRUE(Shown(page, IDC_GROUP_LOCATIONS));
    // With the service running and locations present, the page has nothing to complain about.
    EXPECT_TRUE(messages.empty());
}

// What the detail area shows for each kind of item, and which controls it hides.
TEST_F(ConPageTest, DetailPanesFollowTheSelection) {
    CConPage& page = MakePage();
    pf::gui::TreeControl& tree = Tree(page);
    // Checked as shown for the dial-up connection and as hidden for the other kinds, so a control
    // that stays behind after a change of selection is caught.
    const std::vector<int> dialUpOnly = {IDC_NUMBER, IDC_SPEED, IDC_TOUCHTONE, IDC_OUTSIDE_LINE, IDC_CALL_WAITING,
                                         IDC_RECONNECT, IDC_NUMBER_LABEL, IDC_SPEED_LABEL};
    // These are expected hidden for the dial-up and the TCP/IP connection alike, so neither kind
    // brings them up.
    const std::vector<int> neverShown = {IDC_SCRIPT, IDC_SCRIPT_LABEL, IDC_NETWORK_LABEL, IDC_VIA, IDC_HOST, IDC_PORT, IDC_PROXY};

    // The first location is selected after the fill.
    EXPECT_EQ(tree.SelectedItem(), TreeAt(page, {0}));
    // Locations and connections share the tries field; the label says whose tries they are.
    EXPECT_EQ(Text(page, IDC_TRIES_LABEL), "Standort-Versuche:");
    EXPECT_EQ(Text(page, IDC_TRIES), "3");
    EXPECT_FALSE(Shown(page, IDC_DEVICE));
    for (int id : dialUpOnly) EXPECT_FALSE(Shown(page, id)) << id;

    tree.SelectItem(TreeAt(page, {0, 0}));
    EXPECT_EQ(Text(page, IDC_TRIES_LABEL), "Versuche:");
    EXPECT_EQ(Text(page, IDC_TRIES), "2");
    EXPECT_EQ(Text(page, IDC_DEVICE), "Standardmodem 56k");
    EXPECT_EQ(Text(page, IDC_NUMBER_LABEL), "   Nummer:");
    EXPECT_EQ(Text(page, IDC_NUMBER), "030-01910011");
    EXPECT_EQ(Text(page, IDC_SPEED), "115200");  // the dial-up device's speed
    EXPECT_EQ(Text(page, IDC_OUTSIDE_LINE), "");
    EXPECT_EQ(Text(page, IDC_OUTSIDE_LINE_LABEL), "Amt:");
    EXPECT_EQ(Ctl<ButtonControl>(page, IDC_TOUCHTONE)->Check(), 1);
    EXPECT_EQ(Ctl<ButtonControl>(page, IDC_CALL_WAITING)->Check(), 1);
    EXPECT_EQ(Ctl<ButtonControl>(page, IDC_RECONNECT)->Check(), 1);
    // The box shows the state and cannot be changed by the user, so it is ticked and disabled at
    // the same time.
    EXPECT_FALSE(Ctl<ButtonControl>(page, IDC_TOUCHTONE)->IsEnabled());
    for (int id : dialUpOnly) EXPECT_TRUE(Shown(page, id)) << id;
    // The PPP-ready rows are never read from the service: hidden.
    EXPECT_FALSE(Shown(page, IDC_CLIENT_PPP));
    EXPECT_FALSE(Shown(page, IDC_NUMBER_PPP));
    for (int id : neverShown) EXPECT_FALSE(Shown(page, id)) << id;

    // Straight from the dial-up connection to the DSL one, so its number, speed and tick boxes
    // must disappear while the device field stays.
    tree.SelectItem(TreeAt(page, {0, 1}));
    EXPECT_EQ(Text(page, IDC_TRIES), "1");
    EXPECT_EQ(Text(page, IDC_DEVICE), "eth0");
    EXPECT_TRUE(Shown(page, IDC_DEVICE));
    for (int id : dialUpOnly) EXPECT_FALSE(Shown(page, id)) << id;

    tree.SelectItem(TreeAt(page, {1, 0}));
    EXPECT_EQ(Text(page, IDC_TRIES), "4");
    EXPECT_EQ(Text(page, IDC_DEVICE), "LAN-Verbindung");
    for (int id : dialUpOnly) EXPECT_FALSE(Shown(page, id)) << id;
    for (int id : neverShown) EXPECT_FALSE(Shown(page, id)) << id;

    // The root has no details of its own, so even the tries that locations and connections share
    // are hidden.
    tree.SelectItem(tree.RootItem());
    EXPECT_FALSE(Shown(page, IDC_TRIES));
    EXPECT_FALSE(Shown(page, IDC_DEVICE));
    EXPECT_FALSE(Shown(page, IDC_TRIES_LABEL));
}

TEST_F(ConPageTest, ActivationWritesTheReportSectionByteForByte) {
    CConPage& page = MakePage();
    // MakePage activates the page, and that alone writes the section.
    EXPECT_EQ(Report(), Golden("demo_activation.ini"));
    // A second activation clears the section first and leaves nothing of the first behind.
    page.OnSetActive();
    EXPECT_EQ(Report(), Golden("demo_activation.ini"));
    // The controls are emptied before they are filled again: still 3 devices, and still 6 tree
    // items, which are the root, 2 locations and 3 connections. Adding to the old content would
    // give more.
    EXPECT_EQ(Devices(page).Count(), 3);
    EXPECT_EQ(Tree(page).Count(), 6);
}

TEST_F(ConPageTest, ActivationLeavesOtherSectionsOfTheReportAlone) {
    // Written before the page is made, because its first activation already replaces the section.
    WriteFileBytes(profile, "[Other]\r\nKey=Value\r\n[CONNECTIVITY SUMMARY]\r\nStale=1\r\n");
    MakePage();
    const std::string report = Report();
    EXPECT_EQ(report.find("Stale"), std::string::npos);
    // rfind with position 0 can match only at the start, so this asks whether the report begins
    // with the foreign section, unchanged.
    EXPECT_EQ(report.rfind("[Other]\r\nKey=Value\r\n", 0), 0u) << report;
    // The new section must stand in one unbroken piece, the same bytes as in a file of its own.
    EXPECT_NE(report.find(Golden("demo_activation.ini")), std::string::npos);
}

// The host's request: written unless the page has a host value; the firewall lines come with it,
// without a box while the page has no window.
TEST_F(ConPageTest, CollectProfileDataWritesWithoutHostValueOnly) {
    SetFirewalls("0x21");
    // Host value 0 counts as having none, and false leaves out the activation, so what the report
    // holds afterwards comes from the request.
    CConPage& quiet = MakePage(0, false);
    quiet.CollectProfileData();
    std::vector<std::string> lines = ReportLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "[CONNECTIVITY SUMMARY]");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "TotalLocations=TotalLocations=2"), lines.end());
    // The firewall values keep their line feed, which the file shows as a line of its own.
    EXPECT_NE(Report().find("FIREWALL1=FIREWALL1=BlackIce\n"), std::string::npos) << Report();
    EXPECT_NE(Report().find("FIREWALL2=FIREWALL2=Andere Firewall\n"), std::string::npos);
    EXPECT_TRUE(messages.empty());

    // Removed so that silence can be told from old content: if the hosted page writes nothing, the
    // report reads as empty.
    unlink(profile.c_str());
    CConPage& hosted = MakePage(7, false);
    hosted.CollectProfileData();
    EXPECT_EQ(Report(), "");
    // ... but it writes when it is activated.
    hosted.CreatePage(&pages.back()->host);
    // The window must be created first. pages.back() is the record of the page made last, which is
    // hosted. The firewall flags are still set, yet the result is the plain activation report: the
    // firewall lines come with the host's request and not with an activation.
    hosted.OnSetActive();
    EXPECT_EQ(Report(), Golden("demo_activation.ini"));
}

// Tells four outcomes apart: names found, flags set but no name found, no flags at all, and no
// file.
TEST_F(ConPageTest, FirewallFinderReportsWhatItFound) {
    struct Case {
        const char* flags;  // null: no FireWall.ini
        std::string message;
        bool firstKey;
    };
    // The value 0x40 is not zero and so takes the list message, with a count of 0 and no names,
    // while 0 gets a sentence of its own. Only the case with names may leave a FIREWALL1 key.
    const std::vector<Case> cases = {
        {"0x21", "VEK hat 2 Firewall(s) auf diesem Computer gefunden.\n\nDie Firewall(s) finden Sie hier aufgelistet: \n BlackIce\nAndere Firewall\n", true},
        {"0x40", "VEK hat 0 Firewall(s) auf diesem Computer gefunden.\n\nDie Firewall(s) finden Sie hier aufgelistet: \n ", false},
        {"0", "VEK kann keine Firewall finden.\n", false},
        {nullptr, "FireWall INI-Datei fehlt", false},
    };
    CConPage& page = MakePage();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags ? c.flags : "none");
        // The file of the case before must go first, or the null case would still find one.
        unlink((VekFolder() + "/FireWall.ini").c_str());
        if (c.flags) SetFirewalls(c.flags);
        // Clears the section, so a FIREWALL1 line from the case before cannot be mistaken for a
        // new one.
        page.OnSetActive();
        messages.clear();
        // The two buttons go by number in these tests: 7067 starts the firewall finder, 7066 the
        // reset.
        Ctl<ButtonControl>(page, 7067)->Click();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].text, c.message);
        EXPECT_EQ(messages[0].caption, "VEK System-Informationen");
        // This box has no owner, unlike the reset question and the DSL notice, which belong to the
        // page.
        EXPECT_EQ(messages[0].owner, nullptr);
        // Compares two truth values, so the key must be present where names were found and absent
        // otherwise.
        EXPECT_EQ(Report().find("FIREWALL1=FIREWALL1=") != std::string::npos, c.firstKey);
    }
}

TEST_F(ConPageTest, CancelledResetChangesNothingAndStartsNoDialer) {
    CConPage& page = MakePage();
    // Sets what the message box returns. The tests that let the reset go through leave the
    // fixture's own answer as it is.
    answer = pf::gui::MessageAnswer::Cancel;
    Ctl<ButtonControl>(page, 7066)->Click();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].caption, pf::Cp1252FromUtf8("Standort zurücksetzen"));
    // Cancel has to be offered, because the reset removes the stored locations.
    EXPECT_EQ(messages[0].buttons, pf::gui::MessageButtons::OkCancel);
    EXPECT_EQ(messages[0].icon, pf::gui::MessageIcon::Exclamation);
    EXPECT_EQ(messages[0].owner, &page);
    page.OnSetActive();
    // The report is written afresh from the service, so bytes equal to the first report mean that
    // the locations are still there.
    EXPECT_EQ(Report(), Golden("demo_activation.ini"));
    EXPECT_EQ(DialerRecord(), "");
}

TEST_F(ConPageTest, ResetRemovesTheLocationsConnectsAfreshAndStartsTheDialer) {
    CConPage& page = MakePage();
    Ctl<ButtonControl>(page, 7066)->Click();
    // First the question, then the confirmation. The second comes only when the locations were
    // really removed; the tests where the library is not used expect one message.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].text, pf::Cp1252FromUtf8("Ihre Standortinformationen wurden gelöscht."));
    EXPECT_EQ(messages[1].owner, nullptr);
    EXPECT_EQ(WaitForDialer(ServiceFolder() + "/VEKDial.record"),
              "started\n");
    // The page must come out of the reset with a working connection, since the next activation
    // reads from it.
    ASSERT_NE(page.ServiceData(), nullptr);
    EXPECT_TRUE(page.ServiceData()->IsServiceAvailable());
    // The views show the new state at the next activation: the service runs, but knows no location.
    messages.clear();
    page.OnSetActive();
    EXPECT_FALSE(Shown(page, IDC_TREE));
    EXPECT_FALSE(Shown(page, IDC_GROUP_LOCATIONS));
    // No locations is not the same as no service: this text asks the user to start VEK, while the
    // missing service has a message of its own.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "Der VEK Optimized Dial-In wurde nicht gestartet. Bitte beenden und VEK starten.");
    EXPECT_EQ(messages[0].caption, "VEK-Verbindungsdienst");
    // The reset touches the locations alone; the devices are listed as before.
    EXPECT_EQ(Devices(page).Count(), 3);
    // The total is still written as 0 and not left out, so a reader of the report can tell an
    // empty list from a missing one.
    EXPECT_NE(Report().find("TotalLocations=TotalLocations=0"), std::string::npos);
    EXPECT_EQ(Report().find("Location1"), std::string::npos);
}

TEST_F(ConPageTest, ResetWithoutInstallerLibraryOnlyStartsTheDialer) {
    // Taken away before the page is made, so the page meets a folder without the library from the
    // start.
    unlink((ServiceFolder() + "/ZurInstall.dll").c_str());
    CConPage& page = MakePage();
    Ctl<ButtonControl>(page, 7066)->Click();
    EXPECT_EQ(messages.size(), 1u);  // the question only
    // The dialer does not depend on the removal: it starts although no location could be deleted.
    EXPECT_EQ(WaitForDialer(ServiceFolder() + "/VEKDial.record"), "started\n");
    page.OnSetActive();
    // All locations are still reported, which fits the missing confirmation.
    EXPECT_EQ(Report(), Golden("demo_activation.ini"));
}

// An installer library that someone else could have replaced is not loaded.
TEST_F(ConPageTest, ResetRefusesAnInstallerLibraryOthersCanWrite) {
    // Mode 0777 lets users other than the owner write to the file, and that alone is enough for
    // the page to refuse it.
    chmod((ServiceFolder() + "/ZurInstall.dll").c_str(), 0777);
    CConPage& page = MakePage();
    Ctl<ButtonControl>(page, 7066)->Click();
    EXPECT_EQ(messages.size(), 1u);
    page.OnSetActive();
    // The locations are untouched, so refusing the library has the same effect on them as not
    // having it.
    EXPECT_EQ(Report(), Golden("demo_activation.ini"));
}

// A group shared with another user lets that user replace the installer library or the firewall
// finder: neither is loaded then; a group of the user's alone changes nothing.
TEST_F(ConPageTest, CompanionLibrariesThatAnotherMemberOfTheirGroupMayChangeAreNotLoaded) {
    // Both files are group-writable for the whole test. What changes between the two halves is who
    // else belongs to the group.
    ASSERT_TRUE(mivtest::AllowGroupWrite(ServiceFolder() + "/ZurInstall.dll"));
    ASSERT_TRUE(mivtest::AllowGroupWrite(VekFolder() + "/VEKFirewallMgr.dll"));
    // Gives the finder a fixed answer, so that a run of it can be recognised by its text at the
    // end.
    SetFirewalls("0");
    CConPage& page = MakePage();
    {
        // In force for this block, where the group counts as shared with another user.
        mivtest::GroupAccounts shared(true);
        Ctl<ButtonControl>(page, 7066)->Click();
        EXPECT_EQ(messages.size(), 1u) << "the question only";
        messages.clear();
        Ctl<ButtonControl>(page, 7067)->Click();
        // The refusal is silent: no message comes up, not even the one for a missing file.
        EXPECT_TRUE(messages.empty()) << "the firewall finder ran";
        page.OnSetActive();
        EXPECT_EQ(Report(), Golden("demo_activation.ini")) << "the locations were removed";
    }
    // The same page, files and modes as before, but now with a group of the user's own. The check
    // is made at the click, so the page need not be made again.
    mivtest::GroupAccounts alone(false);
    messages.clear();
    Ctl<ButtonControl>(page, 7067)->Click();
    ASSERT_EQ(messages.size(), 1u);
    // The finder runs now, which shows that it was the group's membership and not the write bit
    // that stopped it above.
    EXPECT_EQ(messages[0].text, "VEK kann keine Firewall finden.\n");
}

// The reset button is disabled while a service client, the sibling product or the online mutex
// is there, or while the locality manager answers a state; the firewall button never is.
class ResetDisableTest : public PageWorld {
protected:
    // Takes the scenario as a parameter so that a derived fixture can change the state answered,
    // while the tests without such a need use the demo scenario.
    explicit ResetDisableTest(const std::string& scenario = DemoScenario()) : PageWorld(scenario) {}
};

// Changes the one number in the demo scenario. If the key were written differently there, replace
// would throw and no test would run on the wrong state.
std::string WithQueryState(int state) {
    std::string s = DemoScenario();
    const std::string key = "\"query_state\": 0";
    s.replace(s.find(key), key.size(), "\"query_state\": " + std::to_string(state));
    return s;
}

class QueryStateTest : public ResetDisableTest {
protected:
    QueryStateTest() : ResetDisableTest(WithQueryState(1)) {}
};

TEST_F(ResetDisableTest, EachHolderDisablesTheResetButton) {
    // Besides the four names that count there is one case without a mutex and one with a foreign
    // name, which must leave the button enabled.
    struct Case {
        const char* mutex;
        bool disabled;
    };
    const std::vector<Case> cases = {
        {nullptr, false},
        {"Global\\_VEK_AppMutex", true},
        {"Global\\_VEKT_AppMutex", true},
        {"Global\\_Pym_AppMutex", true},
        {"Global\\_VEK_OnlineMutex", true},
        {"Global\\_Other_AppMutex", false},
    };
    CConPage& page = MakePage();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mutex ? c.mutex : "none");
        // Let go at the end of the pass, so a case never sees the holder of the one before.
        std::unique_ptr<pf::ipc::Presence> held;
        if (c.mutex) {
            held = pf::ipc::Presence::Hold(c.mutex);
            ASSERT_TRUE(held);
        }
        // The button's state is settled at the activation; taking or releasing a mutex has no
        // effect on a page that is already shown. The last case follows four disabled ones and
        // shows that the button is enabled again.
        page.OnSetActive();
        EXPECT_EQ(Ctl<ButtonControl>(page, 7066)->IsEnabled(), !c.disabled);
        EXPECT_TRUE(Ctl<ButtonControl>(page, 7067)->IsEnabled());
    }
}

// No mutex is held here, so the state 1 from the service is the sole reason for the disabled
// button.
TEST_F(QueryStateTest, AStateOfTheLocalityManagerDisablesTheResetButton) {
    CConPage& page = MakePage();
    EXPECT_FALSE(Ctl<ButtonControl>(page, 7066)->IsEnabled());
    EXPECT_TRUE(Ctl<ButtonControl>(page, 7067)->IsEnabled());
}

// A DSL device is checked only offline: while a client runs online, the page says so instead.
TEST_F(ResetDisableTest, DslStatusWhileOnlineShowsTheNotice) {
    auto client = pf::ipc::Presence::Hold("Global\\_VEK_AppMutex");
    auto online = pf::ipc::Presence::Hold("Global\\_VEK_OnlineMutex");
    ASSERT_TRUE(client && online);
    CConPage& page = MakePage();
    Devices(page).UserSelect(1);
    // Exactly one: the demo scenario lists the modem first, so the activation itself gives no
    // notice and the one here comes from the selection above.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].caption, "HINWEIS!");
    EXPECT_EQ(messages[0].owner, &page);
    EXPECT_EQ(Text(page, IDC_SETUP_LABEL), "DSL-Status:");
    EXPECT_EQ(Text(page, IDC_SETUP_TEXT), "");
}

class NoServiceTest : public PageWorld {
protected:
    void SetUp() override {
        // The base class has to build its folders and the daemon first; only then is there
        // something to remove.
        PageWorld::SetUp();
        RemoveDaemon();
    }
};

TEST_F(NoServiceTest, ShowsTheServiceMessageAndWritesNoLines) {
    SetFirewalls("0x21");
    CConPage& page = MakePage();
    // The page still has a service object, which can be asked; it just reports that the service is
    // not there.
    EXPECT_FALSE(page.ServiceData()->IsServiceAvailable());
    EXPECT_FALSE(Shown(page, IDC_DEVICES));
    EXPECT_FALSE(Shown(page, IDC_GROUP_TYPES));
    EXPECT_FALSE(Shown(page, IDC_TREE));
    EXPECT_FALSE(Shown(page, IDC_GROUP_LOCATIONS));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "Der VEK-Verbindungsdienst ist nicht aktiv. Es wird keine Information bereitgestellt.");
    EXPECT_EQ(messages[0].caption, "VEK-Verbindungsdienst");
    // The section may have its header but no key, so there is not a single "=" in the report.
    EXPECT_EQ(Report().find('='), std::string::npos) << Report();
    // Without the service the status is 2, whatever device there might be.
    EXPECT_EQ(page.GetDslStatus(), 2u);
    messages.clear();
    // The firewall lines do not need the service.
    page.CollectProfileData();
    const std::string report = Report();
    const std::size_t first = report.find("FIREWALL1=FIREWALL1=BlackIce\n");
    const std::size_t second = report.find("FIREWALL2=FIREWALL2=Andere Firewall\n");
    // The header is written before the lines although no device or location line comes between
    // them.
    EXPECT_EQ(report.rfind("[CONNECTIVITY SUMMARY]\r\n", 0), 0u) << report;
    EXPECT_NE(first, std::string::npos) << report;
    EXPECT_NE(second, std::string::npos) << report;
    EXPECT_LT(first, second);
    // Each line repeats its key and so has two "=". Four of them are the two firewall lines and
    // nothing else.
    EXPECT_EQ(std::count(report.begin(), report.end(), '='), 4) << report;
}

// Names from the service with line breaks in them stay on their report lines.
std::string WithLineBreaksInNames() {
    std::string s = DemoScenario();
    // Replaces the first hit only, and leaves the scenario as it is when the text is not found.
    auto replace = [&](const std::string& from, const std::string& to) {
        const std::size_t at = s.find(from);
        if (at != std::string::npos) s.replace(at, from.size(), to);
    };
    // The doubled backslashes put the JSON escapes \r and \n into the scenario, so the line breaks
    // arise when it is parsed. The piece in the middle looks like a section header and would open
    // a new section if it came to stand at the start of a line.
    replace("\"name\": \"Zuhause\"", "\"name\": \"Zu\\r\\n[Injected]\\r\\nhause\"");
    // The text up to "type" singles out the entry in the device list; the connections name eth0
    // under a different key.
    replace("\"name\": \"eth0\", \"type\"", "\"name\": \"eth\\n0=x\", \"type\"");
    replace("\"device\": \"Standardmodem 56k\"", "\"device\": \"Standard\\rmodem 56k\"");
    return s;
}

class LineBreakNamesTest : public PageWorld {
protected:
    LineBreakNamesTest() : PageWorld(WithLineBreaksInNames()) {}
};

TEST_F(LineBreakNamesTest, AddNoReportLines) {
    MakePage();
    const std::vector<std::string> lines = ReportLines();
    std::vector<std::string> golden;
    {
        std::istringstream in(Golden("demo_activation.ini"));
        // These lines keep their carriage returns, which does no harm, because only their number
        // is used.
        for (std::string line; std::getline(in, line);) golden.push_back(line);
    }
    const std::string report = Report();
    ASSERT_EQ(lines.size(), golden.size()) << report;
    EXPECT_EQ(report.find("\n[Injected]"), std::string::npos);
    // Counted in the raw bytes as well, so a line break cannot hide behind the way the report is
    // split into lines.
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), static_cast<long>(golden.size()));
    // A lone carriage return inside a line would be left over here; the device name with \r in it
    // is the case for that.
    for (const std::string& line : lines) EXPECT_EQ(line.find('\r'), std::string::npos);
    // Each control character turns into one blank, so the \r\n on either side of "[Injected]"
    // becomes two blanks.
    EXPECT_NE(report.find("Location1=Location1=TotalConnections: 2, Name: Zu  [Injected]  hause, Tries: 3,Current Location\r\n"),
              std::string::npos)
        << report;
}

// Saved for the eye, under the build folder.
TEST_F(ConPageTest, ScreenshotOfTheDialUpConnection) {
    CConPage& page = MakePage();
    Tree(page).SelectItem(TreeAt(page, {0, 0}));
    const std::string folder = std::string(MIV_BINARY_DIR) + "/screenshots";
    // mkdir makes one level at a time, so the parent comes first. The results are not looked at,
    // since the folders may exist from an earlier run; if one is really missing, saving the
    // picture fails below.
    mkdir(folder.c_str(), 0755);
    mkdir((folder + "/conninfo").c_str(), 0755);
    const std::string path = folder + "/conninfo/zurconn.png";
    ASSERT_TRUE(pf::gui::SavePageScreenshot(page, path));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // A rough lower limit that rules out an empty file. The picture itself is not compared with
    // anything.
    EXPECT_GT(st.st_size, 1000);
}

}  // namespace
}  // namespace mivtest
