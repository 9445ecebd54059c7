// Where Enter goes: with keys as the window system delivers them to the wizard's window, the
// button that moves the user on holds the focus whenever a page is shown (also after "Zurück",
// "Wiederholen" and a failed test), and Enter never ends the program; only "&Beenden" does.
#include <QTest>

#include <functional>
#include <ostream>
#include <vector>

#include "tests/wizard/frm/wizard_fixture.h"
#include "wizard/miv_frm_dis_browser.h"
#include "wizard/miv_frm_dock_connectvek.h"
#include "wizard/miv_frm_dock_final.h"
#include "wizard/miv_frm_dock_init.h"
#include "wizard/miv_frm_dock_local.h"
#include "wizard/miv_frm_dock_pinglac.h"

namespace {

using mivtest::WizardTest;

enum class Page { Init, Local, PingLAC, ConnectVEK, Final };
enum class Focus { Weiter, Wiederholen, Protokoll, NoButton };
// Enter on whatever has the focus, or the user tabs to a button and presses Enter on it.
enum class Press { Enter, Zurueck, Wiederholen };

const char* Name(Page page) {
    switch (page) {
        case Page::Init: return "step 1";
        case Page::Local: return "step 2";
        case Page::PingLAC: return "step 3";
        case Page::ConnectVEK: return "step 4";
        case Page::Final: return "step 5";
    }
    return "?";
}

TMivFrmDockCustom* PageOf(Page page) {
    switch (page) {
        case Page::Init: return MivFrmDockInit;
        case Page::Local: return MivFrmDockLocal;
        case Page::PingLAC: return MivFrmDockPingLAC;
        case Page::ConnectVEK: return MivFrmDockConnectVEK;
        case Page::Final: return MivFrmDockFinal;
    }
    return nullptr;
}

struct Stop {
    Press press;
    Page page;    // shown afterwards
    Focus focus;  // what holds the focus then
};

struct RoadCase {
    const char* name;
    std::function<void(fake::Scenario&)> change;  // what differs from a passing run
    Focus first;                                  // on the fresh window
    std::vector<Stop> stops;
};

void PrintTo(const RoadCase& c, std::ostream* out) { *out << c.name; }

class EnterOnTheRoad : public WizardTest, public testing::WithParamInterface<RoadCase> {
protected:
    pf::gui::Button* ButtonOf(Focus focus) const {
        switch (focus) {
            case Focus::Weiter: return &window->btn_Next;
            case Focus::Wiederholen: return &window->btn_Repeat;
            case Focus::Protokoll: return &window->btn_Protocol;
            case Focus::NoButton: return nullptr;
        }
        return nullptr;
    }

    std::string Holder(QWidget* top) const {
        QWidget* focus = top->focusWidget();
        return focus ? focus->objectName().toStdString() : std::string("nothing");
    }

    void ExpectFocus(QWidget* top, Focus focus, const std::string& where) const {
        EXPECT_FALSE(window->btn_OK.Focused()) << where << ": Enter would end the program";
        if (pf::gui::Button* button = ButtonOf(focus)) {
            EXPECT_TRUE(button->Focused()) << where << ": the focus is on " << Holder(top) << ", not on "
                                           << button->Name();
        } else {
            for (const pf::gui::Button* any : {&window->btn_OK, &window->btn_Protocol, &window->btn_Prev,
                                                &window->btn_Next, &window->btn_Repeat})
                EXPECT_FALSE(any->Focused()) << where << ": " << any->Name() << " takes Enter";
        }
    }

    // Presses Enter where the focus is; on "Protokoll" the report comes up, and Escape closes it.
    void Enter(QWidget* top) {
        if (!window->btn_Protocol.Focused()) {
            Key(top, Qt::Key_Return);
            return;
        }
        WhileModal([&] { Key(top, Qt::Key_Return); },
                   [&](QWidget* modal) {
                       EXPECT_EQ(modal, Widget(*MivFrmDisBrowser)) << "Enter on Protokoll shows the report";
                       EXPECT_TRUE(Activate(modal));
                       Key(modal, Qt::Key_Escape);
                       if (!QTest::qWaitFor([&] { return !modal->isVisible(); }, 10000)) {
                           ADD_FAILURE() << "Escape did not close the report";
                           MivFrmDisBrowser->Close();
                       }
                   });
        EXPECT_TRUE(QTest::qWaitForWindowActive(top));
    }
};

TEST_P(EnterOnTheRoad, TheWayOnHoldsTheFocusOnEveryPage) {
    const RoadCase& c = GetParam();
    fake::Scenario scenario = fake::Passing();
    if (c.change) c.change(scenario);
    TMivFrmAppStart& w = Start(scenario);
    QWidget* top = Widget(w);
    ASSERT_TRUE(Activate(top));
    ExpectFocus(top, c.first, "the fresh window");
    int n = 0;
    for (const Stop& stop : c.stops) {
        const std::string where = "stop " + std::to_string(++n) + " (" + Name(stop.page) + ")";
        switch (stop.press) {
            case Press::Enter: Enter(top); break;
            case Press::Zurueck:
                ASSERT_TRUE(TabTo(top, w.btn_Prev)) << where;
                Key(top, Qt::Key_Return);
                break;
            case Press::Wiederholen:
                ASSERT_TRUE(TabTo(top, w.btn_Repeat)) << where;
                Key(top, Qt::Key_Return);
                break;
        }
        ASSERT_TRUE(w.Showing()) << where << ": the program ended";
        ASSERT_FALSE(w.Ending()) << where << ": the program is ending";
        ASSERT_EQ(Active(), PageOf(stop.page)) << where;
        ExpectFocus(top, stop.focus, where);
    }
}

void FailFirstPing(fake::Scenario& s) {
    fake::Ping timeout;
    timeout.code = 0x84200207;
    s.pings.push_front(timeout);
}

void FailConnectTest(fake::Scenario& s) {
    fake::Connect refused;
    refused.fromThreads = {{1, 2, 0x04100001}};
    refused.fromCaller = {{1, 0x84100003, 0}};  // wrong credentials
    s.connects = {refused};
}

// A second run (after "Wiederholen") passes its ping as well.
void PingTwice(fake::Scenario& s) { s.pings.push_back(s.pings.front()); }

void RefusePc(fake::Scenario& s) {
    s.bootStatus = 2;
    s.bootReasons = {"Windows NT wird nicht unterstützt"};
}

void FailEnvironment(fake::Scenario& s) { s.appInitOk = false; }

using P = Press;
using G = Page;
using F = Focus;

// Enter from step 1 to step 5, where the report is what comes next.
const std::vector<Stop> kToTheEnd = {{P::Enter, G::Local, F::Weiter},      {P::Enter, G::Local, F::Weiter},
                                     {P::Enter, G::PingLAC, F::Weiter},    {P::Enter, G::ConnectVEK, F::Weiter},
                                     {P::Enter, G::Final, F::Protokoll}};

std::vector<Stop> Then(std::vector<Stop> road, const std::vector<Stop>& more) {
    road.insert(road.end(), more.begin(), more.end());
    return road;
}

INSTANTIATE_TEST_SUITE_P(
    Roads, EnterOnTheRoad,
    testing::Values(
        RoadCase{"EnterAloneToTheReport", nullptr, F::Weiter,
                 Then(kToTheEnd, {{P::Enter, G::Final, F::Protokoll}, {P::Enter, G::Final, F::Protokoll}})},
        // "Zurück" from every page, and Enter forward again from where it led.
        RoadCase{"ZurueckFromEveryPage", nullptr, F::Weiter,
                 Then(kToTheEnd, {{P::Zurueck, G::ConnectVEK, F::Weiter},
                                  {P::Enter, G::Final, F::Protokoll},
                                  {P::Zurueck, G::ConnectVEK, F::Weiter},
                                  {P::Zurueck, G::PingLAC, F::Weiter},
                                  {P::Enter, G::ConnectVEK, F::Weiter},
                                  {P::Zurueck, G::PingLAC, F::Weiter},
                                  {P::Zurueck, G::Local, F::Weiter},
                                  {P::Enter, G::PingLAC, F::Weiter},
                                  {P::Zurueck, G::Local, F::Weiter},
                                  {P::Zurueck, G::Init, F::Weiter},
                                  {P::Enter, G::Local, F::Weiter}})},
        RoadCase{"FailedPingThenWiederholen", FailFirstPing, F::Weiter,
                 {{P::Enter, G::Local, F::Weiter},
                  {P::Enter, G::Local, F::Wiederholen},
                  {P::Enter, G::Init, F::Weiter},
                  {P::Enter, G::Local, F::Weiter},
                  {P::Enter, G::Local, F::Weiter},
                  {P::Enter, G::PingLAC, F::Weiter}}},
        RoadCase{"WiederholenOnTheLastStep", PingTwice, F::Weiter,
                 Then(kToTheEnd, {{P::Wiederholen, G::Init, F::Weiter},
                                  {P::Enter, G::Local, F::Weiter},
                                  {P::Enter, G::Local, F::Weiter},
                                  {P::Enter, G::PingLAC, F::Weiter}})},
        // No way on after a failed connect test: the page points to the report.
        RoadCase{"FailedConnectTest", FailConnectTest, F::Weiter,
                 {{P::Enter, G::Local, F::Weiter},
                  {P::Enter, G::Local, F::Weiter},
                  {P::Enter, G::PingLAC, F::Weiter},
                  {P::Enter, G::ConnectVEK, F::Protokoll},
                  {P::Enter, G::ConnectVEK, F::Protokoll}}},
        RoadCase{"FailedEnvironmentCheck", FailEnvironment, F::Protokoll, {{P::Enter, G::Init, F::Protokoll}}},
        // Nothing to go on to and no report: no button takes Enter.
        RoadCase{"RefusedPc", RefusePc, F::NoButton, {{P::Enter, G::Init, F::NoButton}}}),
    [](const testing::TestParamInfo<RoadCase>& info) { return std::string(info.param.name); });

enum class During { Ping, Connect };

class EnterDuringATest : public WizardTest, public testing::WithParamInterface<During> {};

// While a test runs the buttons that move on are locked: Enter then presses nothing, and the
// way on has the focus again when the test is over.
TEST_P(EnterDuringATest, PressesNothingAndTheWayOnHasTheFocusAfterwards) {
    const During during = GetParam();
    fake::Scenario scenario = fake::Passing();
    bool ran = false;
    const auto enter = [&] {
        ran = true;
        QWidget* top = Widget(*window);
        EXPECT_FALSE(window->btn_OK.Focused()) << "Enter would end the program";
        Key(top, Qt::Key_Return);
        EXPECT_FALSE(window->Ending()) << "Enter during the test ends the program";
    };
    if (during == During::Ping)
        scenario.duringPing = enter;
    else
        scenario.duringConnect = enter;
    TMivFrmAppStart& w = Start(scenario);
    QWidget* top = Widget(w);
    ASSERT_TRUE(Activate(top));
    for (int i = 0; i < (during == During::Ping ? 2 : 4); ++i) Key(top, Qt::Key_Return);
    ASSERT_TRUE(ran);
    EXPECT_TRUE(w.Showing());
    EXPECT_EQ(Active(), during == During::Ping ? static_cast<TMivFrmDockCustom*>(MivFrmDockLocal)
                                               : static_cast<TMivFrmDockCustom*>(MivFrmDockConnectVEK));
    EXPECT_TRUE(w.btn_Next.Focused());
    EXPECT_EQ(fake::EngineCalls().Count("PingLAC"), 1);
    EXPECT_EQ(fake::EngineCalls().Count("Connect"), during == During::Connect ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, EnterDuringATest, testing::Values(During::Ping, During::Connect),
                         [](const testing::TestParamInfo<During>& info) {
                             return std::string(info.param == During::Ping ? "ThePing" : "TheConnectTest");
                         });

// "&Beenden" is still there for the keyboard: Tab reaches it, and Enter on it ends the program.
TEST_F(WizardTest, EnterOnBeendenChosenByTabEndsTheProgram) {
    fake::Scenario scenario = fake::Passing();
    RefusePc(scenario);
    TMivFrmAppStart& w = Start(scenario);
    QWidget* top = Widget(w);
    ASSERT_TRUE(Activate(top));
    ASSERT_TRUE(TabTo(top, w.btn_OK));
    Key(top, Qt::Key_Return);
    EXPECT_FALSE(w.Showing());
}

}  // namespace
