// The wizard on a PC whose only network device is lo. The engine reads the empty adapter list
// five times, a second apart: in the wizard's adapter detection (at the start and after
// "Wiederholen") and, twice over, in the ping that "Weiter" on step 2 starts. Meanwhile the window
// is on the screen and stays live: at the start it is open on step 1 already, the page shows its
// wait text from the start, "&Beenden" is taken as during a ping with an adapter (the window says
// at once that the program ends and closes when the engine's call has returned), and a second
// click falls on the buttons as the running task set them.
//
// The window's thread, and the packet driver's helper that it starts, live in a network
// namespace of the test's own that holds lo alone.
#include <QEvent>
#include <QPlainTextEdit>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/services/service_manager.h"
#include "platform/text/cp1252.h"
#include "tests/support/log_line_counter.h"
#include "tests/support/netns.h"
#include "tests/support/pppoe_lab.h"
#include "tests/support/trusted_files.h"
#include "tests/support/wait_for.h"
#include "tests/wizard/frm/wizard_fixture.h"
#include "wizard/miv_cla_bas_const.h"
#include "wizard/miv_cla_dat_pingLAC.h"
#include "wizard/miv_dmo_resulttree.h"
#include "wizard/miv_frm_dock_init.h"
#include "wizard/miv_frm_dock_local.h"

using namespace pf::cp1252_literals;

namespace {

using Lines = std::vector<std::string>;

const std::string kPingWait = "Hardware Verbindungstest wird gestartet ! Bitte warten ...";
const std::string kEnding = "Das Programm wird beendet, sobald der laufende Test abgeschlossen ist. Bitte warten ...";
constexpr std::uint32_t kNoAdapters = 0x84200205;

// Where the user waits for the adapter list.
enum class Step { Start, PingOnStep2, Wiederholen };

struct WaitCase {
    const char* name;
    Step step;
    int reads;  // of the adapter list, in all: the driver interface's five, and the session's five in a ping
};

void PrintTo(const WaitCase& c, std::ostream* out) { *out << c.name; }

// Notes how many reads of the adapter list had been made when the memo was first drawn with
// the text.
class DrawnWith : public QObject {
public:
    DrawnWith(pf::gui::Memo& memo, std::string text, const mivtest::LogLineCounter& reads)
        : m_memo(memo), m_text(std::move(text)), m_reads(reads) {
        m_viewport = static_cast<QPlainTextEdit*>(pf::gui::NativeWidget(memo))->viewport();
        m_viewport->installEventFilter(this);
    }
    ~DrawnWith() override { m_viewport->removeEventFilter(this); }
    int ReadsBefore() const { return m_readsBefore; }  // -1: never drawn with it

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint && m_readsBefore < 0 && m_memo.Lines() == Lines{m_text})
            m_readsBefore = m_reads.Count();
        return false;
    }

private:
    pf::gui::Memo& m_memo;
    const std::string m_text;
    const mivtest::LogLineCounter& m_reads;
    QWidget* m_viewport;
    int m_readsBefore = -1;
};

class NoAdapterPc : public mivtest::WizardTest, public testing::WithParamInterface<WaitCase> {
protected:
    void SetUp() override {
        WizardTest::SetUp();
        std::string why;
        if (!mivtest::CanMakeNetNamespaces(&why)) GTEST_SKIP() << why;
        // The engine starts the packet driver's helper beside the program only when it may trust it.
        if (!mivtest::BuildTreeTrusted(geteuid(), getegid(), &why)) GTEST_SKIP() << why;
        m_pc = std::make_unique<mivtest::NetNamespace>();
        ASSERT_TRUE(m_pc->Ok()) << m_pc->Error();
        m_home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(m_home, 0);
        ASSERT_EQ(setns(m_pc->Fd(), CLONE_NEWNET), 0);
        m_inside = true;
    }

    void TearDown() override {
        WizardTest::TearDown();
        if (m_inside) {
            // The helper ends with its last user; it is not left to idle on in the namespace.
            int error = 0;
            if (auto manager = pf::ServiceManager::Open(&error)) manager->Stop("QEVPKTDE");
            EXPECT_TRUE(mivtest::WaitFor([] { return mivtest::ServiceProcess("QEVPKTDE") == 0; }));
            EXPECT_EQ(setns(m_home, CLONE_NEWNET), 0);
        }
        if (m_home >= 0) close(m_home);
    }

    // Clicks as the user does, through the window's events.
    static void Press(const pf::gui::Button& button) { QTest::mouseClick(pf::gui::NativeWidget(button), Qt::LeftButton); }

private:
    std::unique_ptr<mivtest::NetNamespace> m_pc;
    int m_home = -1;
    bool m_inside = false;
};

TEST_P(NoAdapterPc, TheWindowTakesItsClicksWhileTheAdapterListIsRead) {
    const WaitCase& c = GetParam();
    fake::Scenario scenario = fake::Passing();
    scenario.active.clear();
    scenario.deactivated.clear();
    fake::Ping timeout;
    timeout.code = 0x84200207;
    scenario.pings = {timeout};
    scenario.inProcessEngine = c.step == Step::PingOnStep2;
    // At the start the wizard detects this PC's adapters itself.
    scenario.ownAdapterDetection = c.step == Step::Start;
    if (c.step != Step::Start) {
        TMivFrmAppStart& w = Start(scenario);
        w.btn_Next.Click();
        ASSERT_EQ(Active(), MivFrmDockLocal);
        ASSERT_EQ(MivFrmDockLocal->memo_Status.Lines(), Lines{"Es wurde keine aktiven Adapter gefunden"});
    }
    if (c.step == Step::Wiederholen) {
        // A failed ping leaves "Wiederholen"; the new run detects this PC's adapters itself.
        window->btn_Next.Click();
        ASSERT_TRUE(window->btn_Repeat.Visible());
        scenario.ownAdapterDetection = true;
    }

    mivtest::LogLineCounter reads("There are 0 adapters");
    std::unique_ptr<DrawnWith> drawn;
    if (c.step == Step::PingOnStep2) drawn = std::make_unique<DrawnWith>(MivFrmDockLocal->memo_Status, kPingWait, reads);
    const char* const task = c.step == Step::PingOnStep2 ? TASK_PINGLAC : TASK_LOCAL;
    // What the window was like when its events first ran during the reads.
    bool ran = false;
    int readsThen = -1;
    const TMivFrmDockCustom* pageThen = nullptr;
    Lines waitThen, endingThen;
    bool showingThen = false, exposedThen = false, endingAsked = false, nextThen = true, protocolThen = true,
         beendenFocusedThen = true;
    pf::gui::Cursor cursorThen = pf::gui::Cursor::Default;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // At the start the window is still being made: the page protocol reaches it through the
        // program-wide references.
        TMivFrmAppStart* w = MivFrmAppStart;
        if (ran || !w || !MivTaskMachine || MivTaskMachine->GetTaskState(task) != 1) return;
        ran = true;
        readsThen = reads.Count();
        pageThen = w->ActivePage();
        waitThen = MivFrmDockLocal->memo_Status.Lines();
        cursorThen = pf::gui::Application::CurrentCursor();
        QWidget* top = pf::gui::NativeWidget(*w);
        exposedThen = top->windowHandle() && top->windowHandle()->isExposed();
        // Enter would end the program.
        beendenFocusedThen = w->btn_OK.Focused();
        // The click that seemed to do nothing, again; then "&Beenden".
        Press(c.step == Step::Wiederholen ? w->btn_Repeat : w->btn_Next);
        Press(w->btn_OK);
        showingThen = w->Showing();
        endingAsked = w->Ending();
        nextThen = w->btn_Next.Enabled();
        protocolThen = w->btn_Protocol.Enabled();
        endingThen = c.step == Step::PingOnStep2 ? MivFrmDockLocal->memo_Status.Lines() : MivFrmDockInit->memo_Info.Lines();
    });
    poll.start(0);
    switch (c.step) {
        // The constructor shows the window and runs the start checks.
        case Step::Start: Start(scenario, false); break;
        case Step::PingOnStep2: window->btn_Next.Click(); break;
        case Step::Wiederholen: window->btn_Repeat.Click(); break;
    }
    poll.stop();
    TMivFrmAppStart& w = *window;

    ASSERT_TRUE(ran) << "the window took no event while the adapter list was read";
    EXPECT_LT(readsThen, 5) << "the window took its events only after the driver interface's five reads";
    EXPECT_EQ(reads.Count(), c.reads) << "the reads of the adapter list stay as they were";
    EXPECT_TRUE(exposedThen) << "the window was not on the screen while the adapter list was read";
    EXPECT_EQ(cursorThen, pf::gui::Cursor::Hourglass);
    EXPECT_FALSE(beendenFocusedThen) << "Enter during the reads would have ended the program";
    // "&Beenden" was taken at once: the window said so and locked its buttons, and it closed
    // when the engine's call had returned.
    EXPECT_TRUE(showingThen) << "the window closed under the running call";
    EXPECT_TRUE(endingAsked);
    EXPECT_FALSE(nextThen);
    EXPECT_FALSE(protocolThen);
    EXPECT_FALSE(w.Showing());
    EXPECT_EQ(fake::EngineCalls().nested, 0) << "the second click entered the engine again";
    if (c.step == Step::PingOnStep2) {
        EXPECT_EQ(pageThen, MivFrmDockLocal);
        EXPECT_EQ(waitThen, Lines{kPingWait});
        EXPECT_EQ(drawn->ReadsBefore(), 0) << "the wait text was drawn only once the engine waited";
        EXPECT_EQ(endingThen, (Lines{kPingWait, kEnding}));
        EXPECT_EQ(Active(), MivFrmDockLocal) << "the second Weiter moved on";
        EXPECT_EQ(fake::EngineCalls().Count("PingLAC"), 1);
        const auto* ping = MivResultTree->Find<TMivDataPingLAC>(TREE_PINGLAC);
        EXPECT_EQ(ping->ResultCode, kNoAdapters);
        EXPECT_EQ(MivFrmDockLocal->memo_Status.Lines(), (Lines{"Es wurde kein DSL fähiger Adapter gefunden !"_cp}));
    } else {
        // Step 1 while the start tasks run, at the start and again.
        EXPECT_EQ(pageThen, MivFrmDockInit);
        EXPECT_EQ(endingThen, (Lines{"Programm ist startbereit", kEnding}));
        EXPECT_EQ(Active(), MivFrmDockInit);
        EXPECT_EQ(MivTaskMachine->GetTaskState(TASK_LOCAL), 2);
        // A program that ends at its start starts no engine.
        EXPECT_EQ(fake::EngineCalls().Count("Startup"), c.step == Step::Start ? 0 : 1);
        EXPECT_EQ(fake::EngineCalls().Count("PingLAC"), c.step == Step::Start ? 0 : 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, NoAdapterPc,
                         testing::Values(WaitCase{"Start", Step::Start, 5},
                                         WaitCase{"PingOnStep2", Step::PingOnStep2, 10},
                                         WaitCase{"Wiederholen", Step::Wiederholen, 5}),
                         [](const testing::TestParamInfo<WaitCase>& info) { return std::string(info.param.name); });

}  // namespace
