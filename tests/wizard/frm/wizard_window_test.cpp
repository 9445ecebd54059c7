// The wizard's window through its five steps on the fake engine: the start, the page protocol of
// the buttons, each page's texts and pictures, the failures and "Wiederholen", the live progress
// of the connect test, closing during a test, and the report windows.
#include <QAbstractScrollArea>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/dynlib/dynamic_library.h"
#include "platform/services/service_manager.h"
#include "platform/system/os_version.h"
#include "platform/text/cp1252.h"
#include "tests/wizard/frm/wizard_fixture.h"
#include "wizard/miv_cla_bas_adapter.h"
#include "wizard/miv_cla_bas_const.h"
#include "wizard/miv_cla_bas_executors.h"
#include "wizard/miv_cla_bas_reportfile.h"
#include "wizard/miv_cla_dat_adapter.h"
#include "wizard/miv_cla_dat_connectionlog.h"
#include "wizard/miv_cla_dat_pingLAC.h"
#include "wizard/miv_dmo_images.h"
#include "wizard/miv_dmo_resulttree.h"
#include "wizard/miv_frm_dis_browser.h"
#include "wizard/miv_frm_dis_report.h"
#include "wizard/miv_frm_dock_connectvek.h"
#include "wizard/miv_frm_dock_final.h"
#include "wizard/miv_frm_dock_init.h"
#include "wizard/miv_frm_dock_local.h"
#include "wizard/miv_frm_dock_pinglac.h"

using namespace pf::cp1252_literals;

namespace {

using mivtest::WizardTest;
using Lines = std::vector<std::string>;

std::vector<int> Pictures(const pf::gui::ListView& list) {
    std::vector<int> pictures;
    for (int i = 0; i < list.Count(); ++i) pictures.push_back(list.ImageIndex(i));
    return pictures;
}

std::vector<int> FinalPictures() {
    std::vector<int> pictures;
    for (int i = 0; i < 9; ++i) pictures.push_back(MivFrmDockFinal->Steps(i)->ImageIndex());
    return pictures;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const Lines kPassedClosing = {"", "", "Der Verbindungstest wurde erfolgreich durchgeführt"_cp, "", "",
                              "Mit <Weiter> zur nächsten Seite"_cp};

// The lines of the passing connect test's reports, in the order the engine made them: those of
// its two threads (in turns), then those of the calling thread.
Lines PassingConnectLines() {
    const fake::Connect test = fake::PassingConnect();
    Lines lines;
    for (const auto* reports : {&test.fromThreads, &test.fromCaller})
        for (const fake::Report& r : *reports) {
            const std::string text = TMivFrmDockConnectVEK::ProgressText(r.value);
            if (!text.empty()) lines.push_back("Phase " + std::to_string(r.phase) + " : " + text);
        }
    return lines;
}

void ExpectConnectLines(const Lines& lines) {
    const Lines expected = PassingConnectLines();
    ASSERT_EQ(expected.size(), 15u);  // the two threads' lines and the caller's
    EXPECT_EQ(lines, expected);
}

Lines ConnectionLog() {
    auto* log = MivResultTree->Find<TMivDataConnectionLog>(TREE_CONNECTION_LOG);
    Lines lines;
    for (const auto& info : log->Infos) lines.insert(lines.end(), info->Lines.begin(), info->Lines.end());
    return lines;
}

TEST_F(WizardTest, HappyPathRunsAllFiveStepsToNinePassedChecks) {
    fake::Scenario scenario = fake::Passing();
    TMivFrmAppStart& w = Start(scenario);

    // Step 1 after the start tasks.
    EXPECT_EQ(w.Caption(), "VEK DSL-Test v2.0 (" + pf::Cp1252FromUtf8(pf::SystemProductName()) + ")");
    EXPECT_EQ(Active(), MivFrmDockInit);
    EXPECT_EQ(MivFrmDockInit->memo_Info.Lines(), Lines{"Programm ist startbereit"});
    EXPECT_EQ(fake::EngineCalls().log, Lines{"Startup"});
    EXPECT_TRUE(w.EngineStarted);
    EXPECT_FALSE(w.btn_Prev.Enabled());
    EXPECT_TRUE(w.btn_Next.Enabled());
    EXPECT_TRUE(w.btn_Protocol.Enabled());
    EXPECT_FALSE(w.btn_Repeat.Visible());
    EXPECT_TRUE(w.btn_OK.Enabled());

    // Step 2: the adapters found at start, the active ones first.
    w.btn_Next.Click();
    ASSERT_EQ(Active(), MivFrmDockLocal);
    EXPECT_EQ(MivFrmDockLocal->memo_Status.Lines(),
              (Lines{"Es wurden 2 aktive Adapter gefunden", "", "Klicken Sie auf <Weiter> um den Adaptertest zu starten",
                     "Es wurde ein deaktivierter Adapter gefunden"}));
    EXPECT_EQ(MivFrmDockLocal->memo_Comments.Lines(), Lines{"Aktive Adapter sind gelb - inaktive rot markiert"});
    EXPECT_EQ(Pictures(MivFrmDockLocal->lv_Adapters), (std::vector<int>{5, 5, 9}));
    EXPECT_EQ(MivFrmDockLocal->lv_Adapters.Caption(0), "Intel(R) PRO/1000 MT (eth0)");
    EXPECT_TRUE(w.btn_Prev.Enabled());

    // "Weiter" runs the ping and stays on step 2.
    w.btn_Next.Click();
    ASSERT_EQ(Active(), MivFrmDockLocal);
    EXPECT_EQ(MivFrmDockLocal->memo_Status.Lines(),
              (Lines{"Verbindung zum Breitband PoP vek-bras-frankfurt-01 war erfolgreich",
                     "Intel(R) PRO/1000 MT (eth0) kann für DSL Verbindung benutzt werden"_cp}));
    EXPECT_EQ(Pictures(MivFrmDockLocal->lv_Adapters), (std::vector<int>{13, 12, 12}));
    MivFrmDockLocal->lv_Adapters.SetSelected(0);
    EXPECT_EQ(MivFrmDockLocal->memo_Comments.Lines(),
              Lines{"Verbindung mit Breitband PoP vek-bras-frankfurt-01 wurde hergestellt. Der Adapter ist DSL tauglich"});
    EXPECT_EQ(pf::gui::Application::CurrentCursor(), pf::gui::Cursor::Default);

    // Step 3 shows what the ping found.
    w.btn_Next.Click();
    ASSERT_EQ(Active(), MivFrmDockPingLAC);
    EXPECT_EQ(MivFrmDockPingLAC->lbl_PoPName.Text(), "vek-bras-frankfurt-01");
    EXPECT_EQ(MivFrmDockPingLAC->lbl_PoPMAC.Text(), "00-0A-1B-2C-3D-4E");
    EXPECT_EQ(MivFrmDockPingLAC->lbl_AdapterName.Text(), "Intel(R) PRO/1000 MT (eth0)");

    // Step 4 runs the connect test as soon as it is entered.
    w.btn_Next.Click();
    ASSERT_EQ(Active(), MivFrmDockConnectVEK);
    EXPECT_EQ(fake::EngineCalls().Count("Connect"), 1);
    EXPECT_EQ(MivFrmDockConnectVEK->memo_Status.Lines(), kPassedClosing);
    EXPECT_EQ(MivFrmDockConnectVEK->lbl_Status.Text(), "");
    ExpectConnectLines(ConnectionLog());
    EXPECT_EQ(MivResultTree->GetDataStatus(TREE_CONNECTION_LOG), 1);
    EXPECT_TRUE(w.btn_Next.Enabled());
    EXPECT_TRUE(w.btn_Prev.Enabled());

    // Step 5: nine passed checks.
    w.btn_Next.Click();
    ASSERT_EQ(Active(), MivFrmDockFinal);
    EXPECT_EQ(FinalPictures(), std::vector<int>(9, TMivFrmDockFinal::kSuccessful));
    for (int i = 0; i < 9; ++i) {
        const auto* glyph = Widget(*MivFrmDockFinal->Steps(i))->findChild<QLabel*>(QStringLiteral("glyph"));
        ASSERT_NE(glyph, nullptr);
        EXPECT_EQ(glyph->pixmap().toImage(),
                  pf::gui::NativeImage(MivFrmDockFinal->img_List_Severity.At(TMivFrmDockFinal::kSuccessful)));
    }
    EXPECT_FALSE(w.btn_Next.Enabled());
    EXPECT_TRUE(w.btn_Repeat.Visible());

    // "Weiter" on the last step and "&Beenden".
    w.btn_Next.SetEnabled(true);
    w.btn_Next.Click();
    EXPECT_TRUE(w.btn_OK.Focused());
    w.btn_OK.Click();
    EXPECT_FALSE(w.Showing());
    w.FormDestroy();
    EXPECT_EQ(fake::EngineCalls().log, (Lines{"Startup", "PingLAC", "Connect", "Connect returned", "Shutdown"}));
    EXPECT_EQ(MivGlobal, nullptr);
    EXPECT_TRUE(boxes.empty());
}

TEST_F(WizardTest, FailedPingThenRepeatStartsOverWithoutASecondEngineStart) {
    fake::Scenario scenario = fake::Passing();
    fake::Ping timeout;
    timeout.code = 0x84200207;
    scenario.pings.push_front(timeout);
    TMivFrmAppStart& w = Start(scenario);
    w.btn_Next.Click();
    w.btn_Next.Click();

    ASSERT_EQ(Active(), MivFrmDockLocal);
    EXPECT_EQ(MivFrmDockLocal->memo_Status.Lines(), Lines{"Es wurde kein DSL fähiger Adapter gefunden !"_cp});
    EXPECT_EQ(Pictures(MivFrmDockLocal->lv_Adapters), (std::vector<int>{6, 6, 6}));
    EXPECT_EQ(MivTaskMachine->ErrorState, 1u);
    EXPECT_EQ(MivTaskMachine->GetTaskState(TASK_PINGLAC), 2);
    EXPECT_FALSE(w.btn_Next.Enabled());
    EXPECT_FALSE(w.btn_Prev.Enabled());
    EXPECT_TRUE(w.btn_Protocol.Enabled());
    EXPECT_TRUE(w.btn_Repeat.Visible());

    // One error entry per listed adapter: the two with a cable timed out, and so did the
    // deactivated one, whose cable the packet driver cannot see: nothing is said of its cable.
    auto* ping = MivResultTree->Find<TMivDataPingLAC>(TREE_PINGLAC);
    ASSERT_EQ(ping->Infos.size(), 3u);
    EXPECT_EQ(ping->Infos[0]->Title, ERR_PPPOE_DISCOVERYTIMEOUT);
    EXPECT_EQ(ping->Infos[0]->Lines.front(), "Adapter : Intel(R) PRO/1000 MT (eth0)");
    EXPECT_EQ(ping->Infos[2]->Title, ERR_PPPOE_DISCOVERYTIMEOUT);
    EXPECT_EQ(ping->Infos[2]->Lines.front(), "Adapter : Broadcom NetXtreme (eth2)");

    // Selecting an adapter shows its causes; selecting none empties the memo.
    MivFrmDockLocal->lv_Adapters.SetSelected(2);
    EXPECT_EQ(MivFrmDockLocal->memo_Comments.Lines(),
              (Lines{"Es konnte keine Verbindung zum Breitband POP hergestellt werden", "Mögliche Ursachen :"_cp,
                     "  - Zeitüberschreitung : Bei dem Gerät handelt es sich nicht um ein DSL fähiges Gerät"_cp}));
    MivFrmDockLocal->lv_Adapters.SetSelected(-1);
    EXPECT_TRUE(MivFrmDockLocal->memo_Comments.Lines().empty());

    // "Wiederholen": step 1, everything cleared, the start tasks again, no second engine start.
    w.btn_Repeat.Click();
    EXPECT_EQ(Active(), MivFrmDockInit);
    EXPECT_FALSE(w.RepeatRunning);
    EXPECT_EQ(MivFrmDockInit->memo_Info.Lines(), Lines{"Programm ist startbereit"});
    EXPECT_EQ(MivResultTree->GetDataStatus(TREE_PINGLAC), 0);
    EXPECT_TRUE(MivResultTree->Find<TMivDataPingLAC>(TREE_PINGLAC)->Infos.empty());
    EXPECT_EQ(MivTaskMachine->GetTaskState(TASK_PINGLAC), 0);
    EXPECT_EQ(MivFrmDockLocal->lv_Adapters.Count(), 3);
    EXPECT_EQ(Pictures(MivFrmDockLocal->lv_Adapters), (std::vector<int>{5, 5, 9}));
    EXPECT_EQ(fake::EngineCalls().Count("Startup"), 1);
    EXPECT_FALSE(w.btn_Repeat.Visible());
    EXPECT_TRUE(w.btn_Next.Enabled());
    EXPECT_EQ(pf::gui::Application::CurrentCursor(), pf::gui::Cursor::Default);

    // The second ping passes.
    w.btn_Next.Click();
    w.btn_Next.Click();
    EXPECT_EQ(Pictures(MivFrmDockLocal->lv_Adapters), (std::vector<int>{13, 12, 12}));
    w.btn_Next.Click();
    EXPECT_EQ(Active(), MivFrmDockPingLAC);
    w.btn_Repeat.Click();  // hidden: nothing happens
    EXPECT_EQ(Active(), MivFrmDockPingLAC);
    EXPECT_EQ(fake::EngineCalls().Count("Startup"), 1);
}

struct PingCase {
    const char* name;
    int ret;
    std::uint32_t code;
    bool networkReachable;
    const char* withCable;     // error name for the adapters with a cable
    std::int32_t cableStatus;
    const char* firstCause;
    const char* detail;        // the detail line after the adapter line, for those with a cable
};

void PrintTo(const PingCase& c, std::ostream* out) { *out << c.name; }

class PingFailures : public WizardTest, public testing::WithParamInterface<PingCase> {};

TEST_P(PingFailures, EveryAdapterGetsTheCaseOfThePingAndItsCable) {
    const PingCase& c = GetParam();
    fake::Scenario scenario = fake::Passing();
    scenario.networkReachable = c.networkReachable;
    scenario.active.push_back({"USB LAN (eth3)", false});
    fake::Ping ping;
    ping.ret = c.ret;
    ping.code = c.code;
    scenario.pings = {ping};
    Start(scenario);
    window->btn_Next.Click();
    window->btn_Next.Click();

    auto* ping_ = MivResultTree->Find<TMivDataPingLAC>(TREE_PINGLAC);
    ASSERT_EQ(ping_->Infos.size(), 4u);
    auto* adapters = MivResultTree->Find<TMivDataAdapter>(TREE_ADAPTERS);
    const TMivAdapter* cabled = adapters->ActiveAdapters->Items(0);
    const TMivAdapter* loose = adapters->ActiveAdapters->Items(2);
    EXPECT_EQ(ping_->Infos[0]->Title, c.withCable);
    EXPECT_EQ(cabled->StatusCode, c.cableStatus);
    ASSERT_GE(cabled->Notes.size(), 3u);
    EXPECT_EQ(cabled->Notes[2], c.firstCause);
    ASSERT_GE(ping_->Infos[0]->Lines.size(), 2u);
    EXPECT_EQ(ping_->Infos[0]->Lines[1], c.detail);
    // Without a cable: the no-cable case, unless the engine failed inside.
    const bool internal = c.ret == 1;
    EXPECT_EQ(ping_->Infos[2]->Title, internal ? ERR_OXA_GENERALERROR : ERR_HARDWARE_MEDIANOTCONNECTED);
    EXPECT_EQ(loose->StatusCode, internal ? TMivDataAdapter::kAborted : TMivDataAdapter::kNoCableOrOther);
    EXPECT_EQ(Pictures(MivFrmDockLocal->lv_Adapters), std::vector<int>(4, TMivImages::kAdapterPingFailed));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PingFailures,
    testing::Values(
        PingCase{"TimeOut", 0, 0x84200207, false, ERR_PPPOE_DISCOVERYTIMEOUT, TMivDataAdapter::kTimedOutOrRouter,
                 "  - Zeitüberschreitung : Bei dem Gerät handelt es sich nicht um ein DSL fähiges Gerät"_cp,
                 "Eine Zeitüberschreitung in dieser Testphase weist daraufhin, dass mit dem entsprechenden Gerät keine "
                 "DSL Verbindung möglich ist"_cp},
        PingCase{"Router", 0, 0x84200207, true, ERR_HARDWARE_NETWORKCONNECTED, TMivDataAdapter::kTimedOutOrRouter,
                 "  - Der Adapter ist mit einen Router verbunden",
                 "Der Test kann nicht durchgeführt werden, wenn das Kabel mit "_cp},
        PingCase{"SendFailedRouter", 0, 0x84200218, true, ERR_HARDWARE_NETWORKCONNECTED,
                 TMivDataAdapter::kTimedOutOrRouter, "  - Der Adapter ist mit einen Router verbunden",
                 "Der Test kann nicht durchgeführt werden, wenn das Kabel mit "_cp},
        PingCase{"OtherError", 0, 0x84200213, true, ERR_OXA_SOMEERROR, TMivDataAdapter::kNoCableOrOther,
                 "  - Bei dem Gerät handelt es sich nicht um ein DSL fähiges Gerät"_cp,
                 "PPPoE - Intern - Treiber konnte nicht geöffnet werden"_cp},
        PingCase{"Internal", 1, 0x90000000, false, ERR_OXA_GENERALERROR, TMivDataAdapter::kAborted,
                 "  - Ein interner Fehler führte zu einem Abbruch des Tests"_cp,
                 "Führen Sie den Test erneut aus. Falls das Problem weiterhin besteht, starten Sie Ihren Rechner "
                 "neu"_cp}),
    [](const testing::TestParamInfo<PingCase>& info) { return std::string(info.param.name); });

TEST_F(WizardTest, RefusedPcListsItsReasonsAndStopsWithoutTheEngine) {
    fake::Scenario scenario = fake::Passing();
    scenario.bootStatus = 2;
    scenario.bootReasons = {"Windows NT wird nicht unterstützt"_cp,
                            "Unter Windows 2000 kann das Programm nur von einem Benutzer mit Administratorrechten "
                            "ausgeführt werden"_cp};
    TMivFrmAppStart& w = Start(scenario);
    EXPECT_EQ(MivFrmDockInit->memo_Info.Lines(), scenario.bootReasons);
    EXPECT_EQ(MivTaskMachine->ErrorState, 2u);
    EXPECT_EQ(MivTaskMachine->GetTaskState(TASK_APPINIT), 0) << "the environment check does not run";
    EXPECT_FALSE(w.btn_Protocol.Enabled());
    EXPECT_FALSE(w.btn_Next.Enabled());
    EXPECT_FALSE(w.btn_Prev.Enabled());
    EXPECT_FALSE(w.btn_Repeat.Visible());
    EXPECT_TRUE(w.btn_OK.Enabled());
    EXPECT_FALSE(w.EngineStarted);
    w.FormDestroy();
    EXPECT_TRUE(fake::EngineCalls().log.empty()) << "neither started nor shut down";
}

TEST_F(WizardTest, EnvironmentFailureLandsOnProtocol) {
    fake::Scenario scenario = fake::Passing();
    scenario.appInitOk = false;
    TMivFrmAppStart& w = Start(scenario, false);
    w.Show();
    QWidget* top = Widget(w);
    ASSERT_TRUE(Activate(top));
    EXPECT_EQ(MivFrmDockInit->memo_Info.Lines(),
              (Lines{"Es ist ein Fehler bei der Programminitialisierung aufgetreten",
                     "Eine detaillierte Beschreibung finden Sie im Protokoll",
                     "Das Programm kann nicht weitergeführt werden !"_cp}));
    EXPECT_EQ(MivTaskMachine->ErrorState, 1u);
    EXPECT_TRUE(w.btn_Protocol.Focused());
    EXPECT_FALSE(w.btn_Next.Enabled());
    EXPECT_FALSE(w.EngineStarted);
    EXPECT_EQ(MivTaskMachine->GetTaskState(TASK_LOCAL), 0) << "the adapter detection does not run";
}

TEST_F(WizardTest, ChecksThatAreNotThereFailTheirTask) {
    fake::Scenario scenario = fake::Passing();
    fake::Install(scenario);
    MivExecutors().Boot = nullptr;
    window = std::make_unique<TMivFrmAppStart>();
    EXPECT_EQ(MivTaskMachine->ErrorState, 1u);
    EXPECT_EQ(MivTaskMachine->GetTaskState(TASK_BOOT), 2);
    EXPECT_TRUE(MivFrmDockInit->memo_Info.Lines().empty());
    EXPECT_FALSE(window->EngineStarted);
}

TEST_F(WizardTest, ProgressOfTheConnectTestShowsWhileTheEngineRuns) {
    fake::Scenario scenario = fake::Passing();
    bool checked = false;
    scenario.duringConnect = [&] {
        // Still inside MivoryConnect: the engine threads' reports were handled as it pumped.
        checked = true;
        EXPECT_EQ(MivFrmDockConnectVEK->lbl_Status.Text(),
                  "Verbindung zum VEK Netzwerk wird jetzt aufgebaut ! Bitte warten ...");
        ExpectConnectLines(MivFrmDockConnectVEK->memo_Status.Lines());
        EXPECT_FALSE(window->btn_Next.Enabled());
        EXPECT_FALSE(window->btn_Prev.Enabled());
        EXPECT_FALSE(window->btn_Protocol.Enabled());
        EXPECT_TRUE(window->btn_OK.Enabled());
        EXPECT_EQ(pf::gui::Application::CurrentCursor(), pf::gui::Cursor::Hourglass);
        EXPECT_TRUE(MivFrmDockConnectVEK->Showing());
    };
    TMivFrmAppStart& w = Start(scenario);
    for (int i = 0; i < 4; ++i) w.btn_Next.Click();
    ASSERT_TRUE(checked);
    EXPECT_EQ(MivFrmDockConnectVEK->memo_Status.Lines(), kPassedClosing);
    ExpectConnectLines(ConnectionLog());
    EXPECT_EQ(pf::gui::Application::CurrentCursor(), pf::gui::Cursor::Default);
}

TEST_F(WizardTest, BeendenDuringTheConnectTestClosesWhenTheTestHasReturned) {
    fake::Scenario scenario = fake::Passing();
    scenario.duringConnect = [&] {
        window->btn_OK.Click();
        EXPECT_TRUE(window->Showing()) << "the engine is still running below";
    };
    TMivFrmAppStart& w = Start(scenario);
    for (int i = 0; i < 4; ++i) w.btn_Next.Click();
    EXPECT_FALSE(w.Showing());
    w.FormDestroy();
    EXPECT_EQ(fake::EngineCalls().log, (Lines{"Startup", "PingLAC", "Connect", "Connect returned", "Shutdown"}));
}

// What the window says between "&Beenden" and its end while a test still runs.
const std::string kEnding = "Das Programm wird beendet, sobald der laufende Test abgeschlossen ist. Bitte warten ...";

enum class During { Ping, Connect };

struct EndingCase {
    const char* name;
    During during;
    bool byWindowManager;  // the window manager's close rather than "&Beenden"
};

void PrintTo(const EndingCase& c, std::ostream* out) { *out << c.name; }

class EndingDuringATest : public WizardTest, public testing::WithParamInterface<EndingCase> {};

// The engine cannot be stopped from the window: the window says at once that the program ends,
// keeps its buttons locked, and closes when the engine's call has returned, starting nothing more.
TEST_P(EndingDuringATest, TheWindowSaysSoAtOnceAndClosesWhenTheEngineReturns) {
    const EndingCase& c = GetParam();
    fake::Scenario scenario = fake::Passing();
    bool asked = false;
    const auto end = [&] {
        asked = true;
        if (c.byWindowManager)
            window->Close();
        else
            window->btn_OK.Click();
        EXPECT_TRUE(window->Showing()) << "the engine is still running below";
        EXPECT_EQ(pf::gui::Application::CurrentCursor(), pf::gui::Cursor::Hourglass);
        EXPECT_TRUE(window->Ending());
        for (const pf::gui::Button* button : {&window->btn_Next, &window->btn_Prev, &window->btn_Protocol})
            EXPECT_FALSE(button->Enabled()) << button->Name();
        EXPECT_TRUE(window->btn_OK.Enabled());
        if (c.during == During::Ping)
            EXPECT_EQ(MivFrmDockLocal->memo_Status.Lines().back(), kEnding);
        else
            EXPECT_EQ(MivFrmDockConnectVEK->lbl_Status.Text(), kEnding);
        // A second "&Beenden" changes nothing.
        window->btn_OK.Click();
        if (c.during == During::Ping) {
            EXPECT_EQ(MivFrmDockLocal->memo_Status.Count(), 2);
        }
    };
    if (c.during == During::Ping)
        scenario.duringPing = end;
    else
        scenario.duringConnect = end;
    TMivFrmAppStart& w = Start(scenario);
    for (int i = 0; i < (c.during == During::Ping ? 2 : 4) && w.Showing(); ++i) w.btn_Next.Click();
    ASSERT_TRUE(asked);
    EXPECT_FALSE(w.Showing());
    EXPECT_EQ(pf::gui::Application::CurrentCursor(), pf::gui::Cursor::Default);
    w.FormDestroy();
    const Lines ping = {"Startup", "PingLAC", "Shutdown"};
    const Lines connect = {"Startup", "PingLAC", "Connect", "Connect returned", "Shutdown"};
    EXPECT_EQ(fake::EngineCalls().log, c.during == During::Ping ? ping : connect);
}

INSTANTIATE_TEST_SUITE_P(Cases, EndingDuringATest,
                         testing::Values(EndingCase{"BeendenDuringThePing", During::Ping, false},
                                         EndingCase{"WindowManagerDuringThePing", During::Ping, true},
                                         EndingCase{"BeendenDuringTheConnectTest", During::Connect, false},
                                         EndingCase{"WindowManagerDuringTheConnectTest", During::Connect, true}),
                         [](const testing::TestParamInfo<EndingCase>& info) { return std::string(info.param.name); });

// "Wiederholen" after a failed ping runs the start tasks again; a close asked for in the middle
// of them ends the program before the next check.
TEST_F(WizardTest, BeendenDuringWiederholenStartsNoFurtherCheck) {
    fake::Scenario scenario = fake::Passing();
    fake::Ping timeout;
    timeout.code = 0x84200207;
    scenario.pings.push_front(timeout);
    TMivFrmAppStart& w = Start(scenario);
    w.btn_Next.Click();
    w.btn_Next.Click();
    ASSERT_TRUE(w.btn_Repeat.Visible());
    // The boot check of the new run asks to close (as a click that the engine's pumping let
    // through would).
    TMivExecutors& executors = MivExecutors();
    const auto boot = executors.Boot;
    executors.Boot = [&](TMivDataBoot* result) {
        w.btn_OK.Click();
        return boot(result);
    };
    w.btn_Repeat.Click();
    executors.Boot = boot;
    EXPECT_FALSE(w.Showing());
    EXPECT_EQ(MivTaskMachine->GetTaskState(TASK_BOOT), 2);
    EXPECT_EQ(MivTaskMachine->GetTaskState(TASK_APPINIT), 0) << "no check after the close";
    EXPECT_EQ(MivTaskMachine->GetTaskState(TASK_LOCAL), 0);
    EXPECT_EQ(MivFrmDockInit->memo_Info.Lines(), Lines{kEnding});
}

struct ShowCase {
    const char* name;
    During during;
    bool forceEnabled;  // "Weiter" enabled by force: the window itself refuses a second engine call
};

void PrintTo(const ShowCase& c, std::ostream* out) { *out << c.name; }

class ShowDuringATest : public WizardTest, public testing::WithParamInterface<ShowCase> {};

// Restoring the minimised window shows it again; while a test runs the buttons stay locked, and
// "Weiter" never calls the engine a second time inside the first call.
TEST_P(ShowDuringATest, TheButtonsStayAsTheTaskSetThemAndTheEngineIsCalledOnce) {
    const ShowCase& c = GetParam();
    fake::Scenario scenario = fake::Passing();
    bool ran = false;
    const auto restore = [&] {
        ran = true;
        QWidget* top = Widget(*window);
        top->setWindowState(Qt::WindowMinimized);
        top->setWindowState(Qt::WindowNoState);
        QApplication::processEvents();
        for (const pf::gui::Button* button : {&window->btn_Next, &window->btn_Prev, &window->btn_Protocol})
            EXPECT_FALSE(button->Enabled()) << button->Name();
        if (c.forceEnabled) {
            window->btn_Next.SetEnabled(true);
            window->btn_Prev.SetEnabled(true);
        }
        window->btn_Next.Click();
        window->btn_Prev.Click();
    };
    if (c.during == During::Ping)
        scenario.duringPing = restore;
    else
        scenario.duringConnect = restore;
    TMivFrmAppStart& w = Start(scenario);
    for (int i = 0; i < (c.during == During::Ping ? 2 : 4); ++i) w.btn_Next.Click();
    ASSERT_TRUE(ran);
    // No call into the engine while its test still runs, and one call of each test in all.
    EXPECT_EQ(fake::EngineCalls().nested, 0) << "the engine was entered again inside its own call";
    EXPECT_EQ(fake::EngineCalls().Count("PingLAC"), 1);
    EXPECT_EQ(fake::EngineCalls().Count("Connect"), c.during == During::Connect ? 1 : 0);
    // The task ended as it would have without the show.
    if (c.during == During::Ping) {
        EXPECT_EQ(Active(), MivFrmDockLocal);
        EXPECT_EQ(MivResultTree->GetDataStatus(TREE_PINGLAC), 1);
    } else {
        EXPECT_EQ(Active(), MivFrmDockConnectVEK);
        EXPECT_EQ(MivFrmDockConnectVEK->memo_Status.Lines(), kPassedClosing);
    }
    EXPECT_TRUE(w.btn_Next.Enabled());
}

INSTANTIATE_TEST_SUITE_P(Cases, ShowDuringATest,
                         testing::Values(ShowCase{"RestoredDuringThePing", During::Ping, false},
                                         ShowCase{"RestoredDuringTheConnectTest", During::Connect, false},
                                         ShowCase{"WeiterForcedDuringThePing", During::Ping, true},
                                         ShowCase{"WeiterForcedDuringTheConnectTest", During::Connect, true}),
                         [](const testing::TestParamInfo<ShowCase>& info) { return std::string(info.param.name); });

TEST_F(WizardTest, ClosingTheWindowDuringThePingWaitsForIt) {
    fake::Scenario scenario = fake::Passing();
    scenario.duringPing = [&] {
        window->Close();  // as the window manager asks
        EXPECT_TRUE(window->Showing());
    };
    TMivFrmAppStart& w = Start(scenario);
    w.btn_Next.Click();
    w.btn_Next.Click();
    EXPECT_FALSE(w.Showing());
    EXPECT_EQ(MivResultTree->GetDataStatus(TREE_PINGLAC), 1);
}

struct ConnectFailure {
    const char* name;
    int phase;
    std::uint32_t code;
    bool wanDriverFound;
    const char* line;
};

void PrintTo(const ConnectFailure& c, std::ostream* out) { *out << c.name; }

class ConnectFailures : public WizardTest, public testing::WithParamInterface<ConnectFailure> {};

TEST_P(ConnectFailures, AFailedPhaseShowsItsLineAndStopsTheWizard) {
    const ConnectFailure& c = GetParam();
    fake::Scenario scenario = fake::Passing();
    scenario.wanDriverFound = c.wanDriverFound;
    fake::Connect test;
    test.fromThreads = {{1, 2, 0x04100001}};
    test.fromCaller = {{c.phase, c.code, 0}};
    scenario.connects = {test};
    TMivFrmAppStart& w = Start(scenario);
    for (int i = 0; i < 4; ++i) w.btn_Next.Click();
    ASSERT_EQ(Active(), MivFrmDockConnectVEK);
    EXPECT_EQ(MivFrmDockConnectVEK->memo_Status.Lines(),
              (Lines{"Phase 1 : Aufbau einer PPP Verbindung wird gestartet", c.line, "", "",
                     "Während des Verbindungstest ist Fehler aufgetreten !"_cp,
                     "Weitere Informationen finden Sie im Protokoll !"}));
    EXPECT_EQ(ConnectionLog(), (Lines{"Phase 1 : Aufbau einer PPP Verbindung wird gestartet", c.line}));
    EXPECT_EQ(MivTaskMachine->ErrorState, 1u);
    EXPECT_FALSE(w.btn_Next.Enabled());
    EXPECT_FALSE(w.btn_Prev.Enabled());
    EXPECT_TRUE(w.btn_Protocol.Enabled());
    EXPECT_FALSE(w.btn_Repeat.Visible());
    EXPECT_TRUE(MivFrmDockConnectVEK->IsComplete());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectFailures,
    testing::Values(
        ConnectFailure{"WanWithoutDriver", 2, 0x84100805, false,
                       "Fehlende Netzwerkverbindungskomponente (WAN) - Bitte Protokol lesen"},
        ConnectFailure{"WanWithDriver", 2, 0x84100805, true, "Fehler : 2   WAN - Fehlende Verbindungskomponente"},
        ConnectFailure{"Login", 1, 0x84100003, true,
                       "Fehler : 1   PPP - Falsche Zugangsdaten bei der PPP Authentifizierung"},
        ConnectFailure{"Unknown", 3, 0x8000ABCD, true, "Fehler : 3   Unbekannter Fehler = 0x8000ABCD (-2147439667)"}),
    [](const testing::TestParamInfo<ConnectFailure>& info) { return std::string(info.param.name); });

struct DialFailure {
    const char* name;
    std::uint32_t code;
    bool kernelPpp;
    int pppdExit;
    const char* pppdLine;
    const char* text;    // the error line
    const char* detail;  // the line below it
};

void PrintTo(const DialFailure& c, std::ostream* out) { *out << c.name; }

class DialFailures : public WizardTest, public testing::WithParamInterface<DialFailure> {};

TEST_P(DialFailures, TheLogAndTheDialUpResultSayWhatTheSystemKnowsOfIt) {
    const DialFailure& c = GetParam();
    mivtest::DialupClientStandIn::SetKernelPpp(c.kernelPpp);
    pf::ras::SetLastPppdFailureForTest({c.pppdExit, c.pppdLine});
    fake::Scenario scenario = fake::Passing();
    fake::Connect test;
    test.fromThreads = {{1, 2, 0x04100001}};
    test.fromCaller = {{2, c.code, 0}};
    scenario.connects = {test};
    TMivFrmAppStart& w = Start(scenario);
    for (int i = 0; i < 4; ++i) w.btn_Next.Click();
    ASSERT_EQ(Active(), MivFrmDockConnectVEK);
    EXPECT_EQ(ConnectionLog(), (Lines{"Phase 1 : Aufbau einer PPP Verbindung wird gestartet", c.text,
                                      std::string("    ") + c.detail}));
    // The dial-up result carries the same line below the failure's text.
    const auto* ipt = MivResultTree->FindData(TREE_CONNECTIPT_VEKNET);
    ASSERT_EQ(ipt->Infos.size(), 1u);
    EXPECT_EQ(ipt->Infos[0]->Title, ERR_OXA_SOMEERROR);
    EXPECT_EQ(ipt->Infos[0]->Lines, (Lines{std::string(c.text).substr(std::strlen("Fehler : 2   ")), c.detail}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DialFailures,
    testing::Values(
        DialFailure{"NoKernelPpp", 0x84100805, false, -1, "", "Fehler : 2   WAN - Fehlende Verbindungskomponente",
                    "Dem Linux-Kernel fehlt die PPP-Unterstützung (kein /dev/ppp, Modul ppp_generic)"_cp},
        DialFailure{"PppdRefusedItsOptions", 0x84100853, true, 2,
                    "In file /etc/ppp/peers/mivory: unrecognized option 'passwordfd'",
                    "Fehler : 2   WAN - Das Einwahlgerät ist belegt oder nicht richtig eingerichtet"_cp,
                    "Letzte Meldung von pppd : In file /etc/ppp/peers/mivory: unrecognized option 'passwordfd'"},
        DialFailure{"NoAnswerInPpp", 0x841008A8, true, 10, "LCP: timeout sending Config-Requests",
                    "Fehler : 2   WAN - Zeitüberschreitung bei den PPP Verhandlungen der Einwahl"_cp,
                    "Letzte Meldung von pppd : LCP: timeout sending Config-Requests"}),
    [](const testing::TestParamInfo<DialFailure>& info) { return std::string(info.param.name); });

TEST_F(WizardTest, PhaseReportsWithoutATextOrPhaseAddNoLine) {
    fake::Scenario scenario = fake::Passing();
    Start(scenario);
    const pf::gui::MessageTarget page = MivFrmDockConnectVEK->Target();
    page.Post(WM_PHASE_PROGRESS, 1, 0x02000001);  // a conduit's state change
    page.Post(WM_PHASE_PROGRESS, 2, 0x04200201);
    page.Post(WM_PHASE_PROGRESS, 5, 0x04100001);  // no such phase
    page.Post(WM_PHASE_PROGRESS, 0, 0x04100001);
    page.Post(WM_PHASE_PROGRESS, 4, 0x04008503);
    page.Post(pf::gui::kUserMessage + 3, 1, 0x04100001);  // not a phase report
    pf::gui::Application::ProcessMessages();
    EXPECT_EQ(MivFrmDockConnectVEK->memo_Status.Lines(),
              Lines{"Phase 4 : DNS Suche war erfolgreich. Die IP wurde aufgelöst"_cp});
}

TEST_F(WizardTest, GoingBackRunsNoTaskAgain) {
    fake::Scenario scenario = fake::Passing();
    TMivFrmAppStart& w = Start(scenario);
    for (int i = 0; i < 3; ++i) w.btn_Next.Click();
    ASSERT_EQ(Active(), MivFrmDockPingLAC);
    w.btn_Prev.Click();
    EXPECT_EQ(Active(), MivFrmDockLocal);
    w.btn_Next.Click();
    EXPECT_EQ(Active(), MivFrmDockPingLAC) << "straight on: the ping is done";
    EXPECT_EQ(MivFrmDockPingLAC->lbl_PoPMAC.Text(), "00-0A-1B-2C-3D-4E");
    w.btn_Next.Click();
    w.btn_Next.Click();
    ASSERT_EQ(Active(), MivFrmDockFinal);
    // The final page is not refreshed by going back and forth.
    MivResultTree->FindData(TREE_LOOKUPVEK_VEKNET)->Status = 3;
    w.btn_Prev.Click();
    EXPECT_EQ(Active(), MivFrmDockConnectVEK);
    w.btn_Next.Click();
    EXPECT_EQ(FinalPictures(), std::vector<int>(9, TMivFrmDockFinal::kSuccessful));
    EXPECT_EQ(fake::EngineCalls().Count("PingLAC"), 1);
    EXPECT_EQ(fake::EngineCalls().Count("Connect"), 1);

    // "Zurück" on step 1 only moves the focus to "&Beenden".
    for (int i = 0; i < 4; ++i) w.btn_Prev.Click();
    EXPECT_EQ(Active(), MivFrmDockInit);
    w.btn_Prev.SetEnabled(true);
    w.btn_Prev.Click();
    EXPECT_EQ(Active(), MivFrmDockInit);
    EXPECT_TRUE(w.btn_OK.Focused());
}

TEST_F(WizardTest, FinalPicturesFollowEachCheck) {
    fake::Scenario scenario = fake::Passing();
    Start(scenario);
    EXPECT_EQ(FinalPictures(), std::vector<int>(9, TMivFrmDockFinal::kNotRun));
    MivResultTree->FindData(TREE_PINGLAC)->Status = 2;
    MivResultTree->FindData(TREE_LOOKUPVEK_VEKNET)->Status = 3;
    MivResultTree->FindData(TREE_LOOKUPPROXY_VEKNET)->Status = 7;
    MivFrmDockFinal->ShowSummary();
    EXPECT_EQ(FinalPictures(), (std::vector<int>{3, 3, 3, 0, 2, 2, 2, 1, 2}));
    EXPECT_EQ(MivTaskMachine->ErrorState, 0u);
    MivFrmDockFinal->ResetPage();
    EXPECT_EQ(FinalPictures(), std::vector<int>(9, TMivFrmDockFinal::kNotRun));
}

TEST_F(WizardTest, ExtHelpInAnyCaseAtAnyPosition) {
    fake::Scenario scenario = fake::Passing();
    pf::gui::Application::SetArgumentsForTest({"-foo", "bar", "+ExtHelp"});
    Start(scenario, false);
    EXPECT_EQ(window->ExtHelp, 1);
    EXPECT_TRUE(MivGlobal->DebugOutput);
    window->FormDestroy();
    window.reset();
    pf::gui::Application::SetArgumentsForTest({"exthelp", "+exthelpx"});
    Start(scenario, false);
    EXPECT_EQ(window->ExtHelp, 0);
    EXPECT_FALSE(MivGlobal->DebugOutput);
}

TEST_F(WizardTest, ProtocolShowsTheHtmlReportSavedInThePrivateFolder) {
    fake::Scenario scenario = fake::Passing();
    TMivFrmAppStart& w = Start(scenario);
    ASSERT_NE(MivFrmDisBrowser, nullptr);
    const std::string report = Folder("private") + "/vektmp_HTMLResults.html";
    WhileModal([&] { w.btn_Protocol.Click(); },
               [&](QWidget* modal) {
                   EXPECT_EQ(modal, Widget(*MivFrmDisBrowser));
                   EXPECT_EQ(MivFrmDisBrowser->Caption(), "VEK DSL Verbindungstest");
                   EXPECT_NE(MivFrmDisBrowser->Browser.PlainText().find("Schnellübersicht"_cp), std::string::npos);
                   MivFrmDisBrowser->btn_OK.Click();
               });
    TMivStrings lines;
    MivResultTree->BuildHtmlReport(&lines);
    EXPECT_EQ(ReadFile(report), ReportFileBytes(lines));
    struct stat st{};
    ASSERT_EQ(lstat(report.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(MivFrmDisBrowser->Showing());
}

TEST_F(WizardTest, WithoutAnHtmlViewProtocolShowsTheTextReport) {
    TMivGlobal::SetWebBrowserForTest(0);
    fake::Scenario scenario = fake::Passing();
    TMivFrmAppStart& w = Start(scenario);
    EXPECT_EQ(MivFrmDisBrowser, nullptr);
    TMivStrings expected;
    MivResultTree->BuildTextReport(&expected);
    WhileModal([&] { w.btn_Protocol.Click(); },
               [&](QWidget* modal) {
                   EXPECT_EQ(modal, Widget(*MivFrmDisReport));
                   EXPECT_EQ(MivFrmDisReport->Caption(), "MivFrmDisReport");
                   EXPECT_EQ(MivFrmDisReport->memo_Report.Lines(), expected);
                   EXPECT_TRUE(MivFrmDisReport->memo_Report.ReadOnly());
                   // Neither saves nor prints.
                   MivFrmDisReport->btn_Save.Click();
                   MivFrmDisReport->btn_Print.Click();
                   MivFrmDisReport->btn_OK.Click();
               });
    ASSERT_EQ(boxes.size(), 2u);
    for (const auto& box : boxes) {
        EXPECT_EQ(box.text, "Diese Funktionalität steht erst in der nächsten Version zur Verfügung"_cp);
        EXPECT_EQ(box.caption, "VEK VUD Avev Tool v2");
    }
    EXPECT_EQ(ReadFile(Folder("private") + "/vektmp_HTMLResults.html"), "");
}

TEST_F(WizardTest, SavingThePlainProtocolWritesItBesideTheProgram) {
    fake::Scenario scenario = fake::Passing();
    const std::string program = Folders().Root() + "/program";
    ASSERT_EQ(mkdir(program.c_str(), 0755), 0);
    pf::SetProgramDirectoryForTest(program + "/");
    TMivFrmAppStart& w = Start(scenario);
    const std::string file = program + "/VEKDSLTool_Result.txt";
    for (int round = 0; round < 2; ++round) {
        WhileModal([&] { w.btn_Protocol.Click(); },
                   [&](QWidget*) {
                       MivFrmDisBrowser->btn_SavePlain.Click();
                       MivFrmDisBrowser->btn_OK.Click();
                   });
        TMivStrings lines;
        MivResultTree->BuildTextReport(&lines);
        EXPECT_EQ(ReadFile(file), ReportFileBytes(lines));
        MivResultTree->FindData(TREE_BOOT)->Status = 2;  // the second save replaces the first
    }
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].kind, pf::gui::DialogKind::Information);
    EXPECT_EQ(boxes[0].text, "Protokoll gespeichert unter \n\n" + file);

    // A folder that cannot be written (not even by root): the protocol goes to the user's
    // documents folder, here the home (the test's home names none), and the box says so.
    boxes.clear();
    pf::SetProgramDirectoryForTest(program + "/missing/");
    WhileModal([&] { w.btn_Protocol.Click(); },
               [&](QWidget*) {
                   MivFrmDisBrowser->btn_SavePlain.Click();
                   MivFrmDisBrowser->btn_OK.Click();
               });
    pf::SetProgramDirectoryForTest("");
    const std::string home = std::getenv("HOME");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].kind, pf::gui::DialogKind::Information);
    EXPECT_EQ(boxes[0].caption, "VEK DSL Verbindungstest");
    EXPECT_EQ(boxes[0].text, "Protokoll gespeichert unter \n\n" + home + "/VEKDSLTool_Result.txt\n\nDas Protokoll konnte "
                             "nicht im Programmordner " + program + "/missing (den Ordner gibt es nicht) gespeichert "
                             "werden. Es liegt deshalb in Ihrem persönlichen Ordner."_cp);
    TMivStrings lines;
    MivResultTree->BuildTextReport(&lines);
    EXPECT_EQ(ReadFile(home + "/VEKDSLTool_Result.txt"), ReportFileBytes(lines));
    unlink((home + "/VEKDSLTool_Result.txt").c_str());
    EXPECT_EQ(pf::gui::Application::CurrentCursor(), pf::gui::Cursor::Default);
}

TEST_F(WizardTest, EndRemovesTheDriverServiceAndUnloadsTheEngine) {
    fake::Scenario scenario = fake::Passing();
    TMivFrmAppStart& w = Start(scenario);
    int error = 0;
    auto manager = pf::ServiceManager::Open(&error);
    ASSERT_NE(manager, nullptr) << error;
    ASSERT_EQ(manager->Create("QEVPKTDE", "QEV PPPoE packet driver", "/usr/lib/mivory/qevpktde"), 0);
    const std::string library = std::string(MIV_BINARY_DIR) + "/bin/libmivtestloadable.so";
    MivGlobal->EngineModule = pf::LoadLibraryAt(library);
    ASSERT_NE(MivGlobal->EngineModule, nullptr);
    w.FormDestroy();
    EXPECT_FALSE(manager->Exists("QEVPKTDE"));
    EXPECT_EQ(dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "the engine library is unloaded";
    EXPECT_EQ(fake::EngineCalls().log, (Lines{"Startup", "Shutdown"}));
}

// Makes a folder immutable (no entry can be removed, not even by root) for one scope.
class Immutable {
public:
    explicit Immutable(const std::string& folder) : m_fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        int flags = 0;
        m_set = m_fd >= 0 && ioctl(m_fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                (flags |= FS_IMMUTABLE_FL, ioctl(m_fd, FS_IOC_SETFLAGS, &flags) == 0);
    }
    ~Immutable() {
        int flags = 0;
        if (m_set && ioctl(m_fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            ioctl(m_fd, FS_IOC_SETFLAGS, &flags);
        }
        if (m_fd >= 0) close(m_fd);
    }
    bool Set() const { return m_set; }

private:
    int m_fd;
    bool m_set = false;
};

class ServiceRemovalFails : public WizardTest, public testing::WithParamInterface<bool> {};

// The packet driver's service cannot be deleted at the end: with "+exthelp" the system's error is
// shown and the rest of the end (the engine's shut-down, the unloading) does not run; without
// it the failure is silent and the end goes on.
TEST_P(ServiceRemovalFails, WithExtHelpTheErrorIsShownAndTheEndStops) {
    const bool extHelp = GetParam();
    if (geteuid() != 0) GTEST_SKIP() << "only root can make a folder immutable";
    if (extHelp) pf::gui::Application::SetArgumentsForTest({"+exthelp"});
    fake::Scenario scenario = fake::Passing();
    TMivFrmAppStart& w = Start(scenario);
    int error = 0;
    auto manager = pf::ServiceManager::Open(&error);
    ASSERT_NE(manager, nullptr) << error;
    ASSERT_EQ(manager->Create("QEVPKTDE", "QEV PPPoE packet driver", "/usr/lib/mivory/qevpktde"), 0);
    const std::string library = std::string(MIV_BINARY_DIR) + "/bin/libmivtestloadable.so";
    MivGlobal->EngineModule = pf::LoadLibraryAt(library);
    ASSERT_NE(MivGlobal->EngineModule, nullptr);
    void* const module = MivGlobal->EngineModule;
    {
        Immutable frozen(manager->Folder());
        if (!frozen.Set()) GTEST_SKIP() << "the file system of " << manager->Folder() << " has no immutable folders";
        // As the entry point ends the program.
        pf::gui::Application::Guarded([&] { w.FormDestroy(); });
    }
    EXPECT_TRUE(manager->Exists("QEVPKTDE"));
    if (extHelp) {
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].kind, pf::gui::DialogKind::Error);
        EXPECT_EQ(boxes[0].caption, "VEK VUD Avev Tool v2");
        EXPECT_EQ(boxes[0].text.rfind("Systemfehler. Code: " + std::to_string(EPERM) + ".", 0), 0u) << boxes[0].text;
        EXPECT_EQ(fake::EngineCalls().log, (Lines{"Startup"})) << "the engine is not shut down";
        EXPECT_NE(dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "the engine library is still loaded";
        pf::FreeLibrary(module);
        dlclose(dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD));
    } else {
        EXPECT_TRUE(boxes.empty());
        EXPECT_EQ(fake::EngineCalls().log, (Lines{"Startup", "Shutdown"}));
        EXPECT_EQ(dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "the engine library is unloaded";
    }
    manager->Delete("QEVPKTDE");
}

INSTANTIATE_TEST_SUITE_P(Switch, ServiceRemovalFails, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "WithExtHelp" : "WithoutExtHelp");
                         });

struct LocalCase {
    const char* name;
    std::vector<fake::Adapter> active;
    std::vector<fake::Adapter> deactivated;
    bool detected;  // the adapter detection ran
    Lines status;
    Lines comments;
    std::vector<int> pictures;
};

void PrintTo(const LocalCase& c, std::ostream* out) { *out << c.name; }

class LocalPage : public WizardTest, public testing::WithParamInterface<LocalCase> {};

// What step 2 shows after the adapter detection, and what the user can do next.
TEST_P(LocalPage, ShowsTheAdaptersFoundAndWhatComesNext) {
    const LocalCase& c = GetParam();
    fake::Scenario scenario = fake::Passing();
    scenario.active = c.active;
    scenario.deactivated = c.deactivated;
    scenario.adapterOk = c.detected;
    if (!c.active.empty()) scenario.pings.front().adapter = c.active.front().name;
    TMivFrmAppStart& w = Start(scenario);
    EXPECT_EQ(MivFrmDockLocal->memo_Status.Lines(), c.status);
    EXPECT_EQ(MivFrmDockLocal->memo_Comments.Lines(), c.comments);
    EXPECT_EQ(Pictures(MivFrmDockLocal->lv_Adapters), c.pictures);
    for (std::size_t i = 0; i < c.active.size() && c.detected; ++i)
        EXPECT_EQ(MivFrmDockLocal->lv_Adapters.Caption(static_cast<int>(i)), c.active[i].name);
    if (!c.detected) {
        // The start sequence stopped: the engine is not started, the user stays on step 1.
        EXPECT_EQ(MivTaskMachine->ErrorState, 1u);
        EXPECT_EQ(fake::EngineCalls().log, Lines{});
        EXPECT_FALSE(w.EngineStarted);
        EXPECT_EQ(Active(), MivFrmDockInit);
        EXPECT_FALSE(w.btn_Next.Enabled());
        EXPECT_TRUE(w.btn_Protocol.Enabled());
        return;
    }
    // The ping can be started, also without an active adapter.
    w.btn_Next.Click();
    ASSERT_EQ(Active(), MivFrmDockLocal);
    EXPECT_TRUE(w.btn_Next.Enabled());
    w.btn_Next.Click();
    EXPECT_EQ(fake::EngineCalls().Count("PingLAC"), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LocalPage,
    testing::Values(
        LocalCase{"OneActiveTwoDeactivated",
                  {{"Intel(R) PRO/1000 MT (eth0)", true}},
                  {{"Broadcom NetXtreme (eth2)", false}, {"Realtek RTL8139 (eth3)", false}},
                  true,
                  {"Es wurd ein aktiver Adapter gefunden", "", "Klicken Sie auf <Weiter> um den Adaptertest zu starten",
                   "Es wurden 2 deaktivierte Adapter gefunden"},
                  {"Aktive Adapter sind gelb - inaktive rot markiert"},
                  {TMivImages::kAdapterActive, TMivImages::kAdapterDeactivated, TMivImages::kAdapterDeactivated}},
        LocalCase{"NoActiveAdapter",
                  {},
                  {{"Broadcom NetXtreme (eth2)", false}},
                  true,
                  {"Es wurde keine aktiven Adapter gefunden", "Es wurde ein deaktivierter Adapter gefunden"},
                  {"Weitere Informationen finden Sie im Protokoll", "Aktive Adapter sind gelb - inaktive rot markiert"},
                  {TMivImages::kAdapterDeactivated}},
        LocalCase{"DetectionFailed",
                  {{"Intel(R) PRO/1000 MT (eth0)", true}},
                  {},
                  false,
                  {},
                  {"Adaptererkennung konnte nicht gestartet werden"},
                  {}}),
    [](const testing::TestParamInfo<LocalCase>& info) { return std::string(info.param.name); });

TEST_F(WizardTest, OnWindows98NoServiceIsRemoved) {
    pf::OsPersonality win98;
    ASSERT_TRUE(pf::ParseOsPersonality("1:4.10.2222: A ", &win98));
    pf::SetOsPersonalityForTest(&win98);
    fake::Scenario scenario = fake::Passing();
    TMivFrmAppStart& w = Start(scenario);
    int error = 0;
    auto manager = pf::ServiceManager::Open(&error);
    ASSERT_EQ(manager->Create("QEVPKTDE", "QEV PPPoE packet driver", "/usr/lib/mivory/qevpktde"), 0);
    w.FormDestroy();
    pf::SetOsPersonalityForTest(nullptr);
    EXPECT_TRUE(manager->Exists("QEVPKTDE"));
}

class RefusedVersion : public WizardTest, public testing::WithParamInterface<const char*> {};

// A refused system: the message, and the program just ends; the packet driver's service that
// another user of the driver registered stays.
TEST_P(RefusedVersion, IsRefusedBeforeAnyCheckAndLeavesTheDriverServiceAlone) {
    pf::OsPersonality refused;
    ASSERT_TRUE(pf::ParseOsPersonality(GetParam(), &refused));
    pf::SetOsPersonalityForTest(&refused);
    int error = 0;
    auto manager = pf::ServiceManager::Open(&error);
    ASSERT_NE(manager, nullptr) << error;
    ASSERT_EQ(manager->Create("QEVPKTDE", "QEV PPPoE packet driver", "/usr/lib/mivory/qevpktde"), 0);
    fake::Scenario scenario = fake::Passing();
    Start(scenario, false);
    EXPECT_TRUE(window->Terminated());
    window->FormDestroy();
    pf::SetOsPersonalityForTest(nullptr);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].kind, pf::gui::DialogKind::Error);
    EXPECT_EQ(boxes[0].text, "Die Betriebssysteme Windows 95 und Windows 98 Erste Ausgabe weden nicht unterstützt"_cp);
    EXPECT_TRUE(fake::EngineCalls().log.empty());
    EXPECT_TRUE(manager->Exists("QEVPKTDE"));
    EXPECT_EQ(MivGlobal, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Systems, RefusedVersion,
                         testing::Values("1:4.10.1998:", "2:4.0.1381:Service Pack 6", "1:4.0.950:"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.index == 0 ? "Windows98FirstEdition"
                                                : info.index == 1 ? "WindowsNT4" : "Windows95");
                         });

// "Wiederholen" at the right end of the button bar; "V E K" at the top of the step-1 banner, in
// its middle, with the small picture at the banner's top right.
TEST_F(WizardTest, WiederholenAndTheBannerStandWhereTheFormsPutThem) {
    fake::Scenario scenario = fake::Passing();
    scenario.pings.front().code = 0x84200207;
    TMivFrmAppStart& w = Start(scenario);
    QWidget* banner = Widget(MivFrmDockInit->pnl_SheetStart_Banner);
    const QRect company(Widget(MivFrmDockInit->lbl_SheetStart_Company)->mapTo(banner, QPoint(0, 0)),
                        Widget(MivFrmDockInit->lbl_SheetStart_Company)->size());
    const QRect logo(Widget(MivFrmDockInit->Image1)->mapTo(banner, QPoint(0, 0)), Widget(MivFrmDockInit->Image1)->size());
    const QRect name(Widget(MivFrmDockInit->lbl_SheetStart_ProgName)->mapTo(banner, QPoint(0, 0)),
                     Widget(MivFrmDockInit->lbl_SheetStart_ProgName)->size());
    EXPECT_LE(company.top(), 8) << "V E K is not at the top of the banner";
    EXPECT_LT(company.bottom(), name.top());
    EXPECT_LE(std::abs(company.center().x() - banner->width() / 2), 2);
    EXPECT_EQ(logo.top(), company.top());
    EXPECT_GE(logo.right(), banner->width() - 8);

    w.btn_Next.Click();
    w.btn_Next.Click();
    ASSERT_TRUE(w.btn_Repeat.Visible());
    QApplication::processEvents();
    QWidget* bar = Widget(w.pnl_Buttons);
    const QRect repeat(Widget(w.btn_Repeat)->mapTo(bar, QPoint(0, 0)), Widget(w.btn_Repeat)->size());
    const QRect next(Widget(w.btn_Next)->mapTo(bar, QPoint(0, 0)), Widget(w.btn_Next)->size());
    EXPECT_GE(repeat.right(), bar->width() - 10) << "Wiederholen is not at the right end";
    EXPECT_GT(repeat.left(), next.right() + 40);
    EXPECT_GE(repeat.width(), 109);
}

// A fresh window: the focus is on "Weiter", so Enter moves on and does not end the program.
TEST_F(WizardTest, EnterOnAFreshWindowMovesOn) {
    fake::Scenario scenario = fake::Passing();
    TMivFrmAppStart& w = Start(scenario);
    QWidget* top = Widget(w);
    ASSERT_TRUE(Activate(top));
    EXPECT_TRUE(w.btn_Next.Focused());
    QTest::keyClick(top->focusWidget(), Qt::Key_Return);
    EXPECT_TRUE(w.Showing());
    EXPECT_EQ(Active(), MivFrmDockLocal);
}

// Enter alone goes through the five steps: the focus stays on "Weiter" while a task locks the
// buttons, instead of moving on to "&Beenden".
TEST_F(WizardTest, EnterAloneRunsAllFiveSteps) {
    fake::Scenario scenario = fake::Passing();
    TMivFrmAppStart& w = Start(scenario);
    QWidget* top = Widget(w);
    ASSERT_TRUE(Activate(top));
    for (TMivFrmDockCustom* expected : std::vector<TMivFrmDockCustom*>{MivFrmDockLocal, MivFrmDockLocal, MivFrmDockPingLAC,
                                                                      MivFrmDockConnectVEK, MivFrmDockFinal}) {
        ASSERT_TRUE(w.btn_Next.Focused()) << "the focus is on " << (top->focusWidget() ? top->focusWidget()->objectName().toStdString() : "nothing");
        QTest::keyClick(top->focusWidget(), Qt::Key_Return);
        ASSERT_TRUE(w.Showing());
        EXPECT_EQ(Active(), expected);
    }
    EXPECT_EQ(FinalPictures(), std::vector<int>(9, TMivFrmDockFinal::kSuccessful));
}

// After a failed ping the focus goes to "Wiederholen", the way on.
TEST_F(WizardTest, AfterAFailedPingEnterRepeats) {
    fake::Scenario scenario = fake::Passing();
    scenario.pings.front().code = 0x84200207;
    TMivFrmAppStart& w = Start(scenario);
    QWidget* top = Widget(w);
    ASSERT_TRUE(Activate(top));
    QTest::keyClick(top->focusWidget(), Qt::Key_Return);
    QTest::keyClick(top->focusWidget(), Qt::Key_Return);
    ASSERT_TRUE(w.btn_Repeat.Visible());
    EXPECT_TRUE(w.btn_Repeat.Focused());
    QTest::keyClick(top->focusWidget(), Qt::Key_Return);
    EXPECT_TRUE(w.Showing());
    EXPECT_EQ(Active(), MivFrmDockInit);
}

// A button that the Tab key reaches is drawn with a mark that says it has the focus.
TEST_F(WizardTest, TabShowsWhereTheFocusIs) {
    fake::Scenario scenario = fake::Passing();
    TMivFrmAppStart& w = Start(scenario);
    QWidget* top = Widget(w);
    ASSERT_TRUE(Activate(top));
    QWidget* protocol = Widget(w.btn_Protocol);
    const QImage without = protocol->grab().toImage();
    ASSERT_TRUE(TabTo(top, w.btn_Protocol));
    EXPECT_NE(protocol->grab().toImage(), without) << "the focused button looks as before";
}

struct ReportCase {
    const char* name;
    bool html;
};

void PrintTo(const ReportCase& c, std::ostream* out) { *out << c.name; }

class ReportKeys : public WizardTest, public testing::WithParamInterface<ReportCase> {};

// The report window opens with its report under the keys: they scroll it, and Escape closes it.
TEST_P(ReportKeys, TheKeysScrollTheReportAndEscapeClosesIt) {
    const ReportCase& c = GetParam();
    TMivGlobal::SetWebBrowserForTest(c.html ? 1 : 0);
    fake::Scenario scenario = fake::Passing();
    TMivFrmAppStart& w = Start(scenario);
    for (int i = 0; i < 5; ++i) w.btn_Next.Click();  // a long report
    QWidget* top = Widget(w);
    ASSERT_TRUE(Activate(top));
    bool closed = false;
    WhileModal([&] { w.btn_Protocol.Click(); },
               [&](QWidget* modal) {
                   EXPECT_TRUE(Activate(modal));
                   QWidget* view = c.html ? Widget(MivFrmDisBrowser->Browser) : Widget(MivFrmDisReport->memo_Report);
                   EXPECT_EQ(modal->focusWidget(), view);
                   auto* area = qobject_cast<QAbstractScrollArea*>(view);
                   ASSERT_NE(area, nullptr);
                   QScrollBar* bar = area->verticalScrollBar();
                   ASSERT_GT(bar->maximum(), 0) << "the report fits: nothing to scroll";
                   EXPECT_EQ(bar->value(), 0);
                   QTest::keyClick(modal->focusWidget(), Qt::Key_PageDown);
                   const int page = bar->value();
                   EXPECT_GT(page, 0);
                   QTest::keyClick(modal->focusWidget(), Qt::Key_Down);
                   EXPECT_GT(bar->value(), page);
                   QTest::keyClick(modal->focusWidget(), Qt::Key_End);
                   EXPECT_EQ(bar->value(), bar->maximum());
                   QTest::keyClick(modal->focusWidget(), Qt::Key_Home);
                   EXPECT_EQ(bar->value(), 0);
                   QTest::keyClick(modal->focusWidget(), Qt::Key_Escape);
                   closed = QTest::qWaitFor([&] { return !modal->isVisible(); }, 10000);
                   if (!closed) modal->close();
               });
    EXPECT_TRUE(closed) << "Escape did not close the report window";
    EXPECT_TRUE(w.Showing());
}

INSTANTIATE_TEST_SUITE_P(Windows, ReportKeys, testing::Values(ReportCase{"Html", true}, ReportCase{"Text", false}),
                         [](const testing::TestParamInfo<ReportCase>& info) { return std::string(info.param.name); });

TEST_F(WizardTest, KeyboardAloneRunsAllFiveSteps) {
    fake::Scenario scenario = fake::Passing();
    TMivFrmAppStart& w = Start(scenario);
    QWidget* top = Widget(w);
    ASSERT_TRUE(Activate(top));
    const auto next = [&] {
        ASSERT_TRUE(TabTo(top, w.btn_Next));
        QTest::keyClick(top->focusWidget(), Qt::Key_Return);
    };
    next();
    EXPECT_EQ(Active(), MivFrmDockLocal);
    next();  // the ping
    EXPECT_EQ(MivResultTree->GetDataStatus(TREE_PINGLAC), 1);
    next();
    EXPECT_EQ(Active(), MivFrmDockPingLAC);
    next();  // the connect test
    EXPECT_EQ(Active(), MivFrmDockConnectVEK);
    EXPECT_EQ(MivFrmDockConnectVEK->memo_Status.Lines(), kPassedClosing);
    next();
    ASSERT_EQ(Active(), MivFrmDockFinal);
    EXPECT_EQ(FinalPictures(), std::vector<int>(9, TMivFrmDockFinal::kSuccessful));

    // Back and the report by keyboard, then "&Beenden" by its accelerator.
    ASSERT_TRUE(TabTo(top, w.btn_Prev));
    QTest::keyClick(top->focusWidget(), Qt::Key_Space);
    EXPECT_EQ(Active(), MivFrmDockConnectVEK);
    ASSERT_TRUE(TabTo(top, w.btn_Protocol));
    WhileModal([&] { QTest::keyClick(top->focusWidget(), Qt::Key_Return); },
               [&](QWidget* modal) {
                   EXPECT_EQ(modal, Widget(*MivFrmDisBrowser));
                   EXPECT_TRUE(Activate(modal));
                   QTest::keyClick(modal, Qt::Key_O, Qt::AltModifier);
                   if (!QTest::qWaitFor([&] { return !modal->isVisible(); }, 10000)) {
                       ADD_FAILURE() << "Alt+O did not close the report window";
                       MivFrmDisBrowser->Close();
                   }
               });
    // The report window gave the input back to the main window.
    EXPECT_TRUE(QTest::qWaitForWindowActive(top));
    QTest::keyClick(top, Qt::Key_B, Qt::AltModifier);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !w.Showing(); }, 10000));
}

}  // namespace
