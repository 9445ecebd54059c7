// Step 1 of a user refused the rights because the session lacks the group dip: the sentence of
// the rights, and beneath it why and what to do, in the memo, which the user can neither focus
// nor scroll: both stand in it whole, in every proportional font family of the system.
#include <QFontDatabase>
#include <QPlainTextEdit>
#include <QScrollBar>

#include "platform/text/cp1252.h"
#include "tests/wizard/frm/wizard_fixture.h"
#include "wizard/miv_cla_bas_executors.h"
#include "wizard/miv_dmo_exc_boot.h"
#include "wizard/miv_frm_dock_init.h"

using namespace pf::cp1252_literals;

namespace {

using mivtest::WizardTest;

// A user's PC refused the rights, with the given standing in dip; nothing leaves the machine.
class RefusedSession : public TMivBootSystem {
public:
    explicit RefusedSession(pf::GroupStanding standing) : m_standing(standing) {}
    pf::OsPersonality WindowsVersion() override { return pf::OsPersonality{}; }  // Windows XP Professional
    std::string ProductName() override { return "Debian GNU/Linux 12 (bookworm)"; }
    bool IsConnectedToNet(const std::string&, std::uint16_t, std::uint16_t, std::uint8_t) override { return false; }
    bool IsAdministrator() override { return false; }
    pf::GroupStandingFacts DialupGroupStanding() override { return {m_standing, "christiane.meyer"}; }

private:
    pf::GroupStanding m_standing;
};

class SessionGroupTest : public WizardTest, public testing::WithParamInterface<pf::GroupStanding> {};

TEST_P(SessionGroupTest, StepOneSaysWhyBeneathTheRightsSentenceAndShowsAllOfIt) {
    RefusedSession pc(GetParam());
    const std::vector<std::string> expected = {
        "Unter Debian GNU/Linux 12 (bookworm) kann das Programm nur von einem Benutzer mit Administratorrechten "
        "ausgeführt werden"_cp,
        DialupGroupSentence(pc.DialupGroupStanding())};
    ASSERT_FALSE(expected[1].empty());
    const std::vector<std::string> families = pf::gui::SystemFontFamilies();
    ASSERT_FALSE(families.empty());
    for (const std::string& family : families) {
        // The memo's font (Verdana) is never replaced by one of fixed pitch.
        if (QFontDatabase::isFixedPitch(QString::fromStdString(family))) continue;
        SCOPED_TRACE(family);
        pf::gui::SetFontFamilyForTest(family);
        fake::Scenario scenario = fake::Passing();
        fake::Install(scenario);
        // The real boot check, on the refused session.
        MivExecutors().Boot = [&](TMivDataBoot* result) {
            return TMivExecBoot(MivGlobal->WanDriverFound, MivGlobal->NetworkReachable, pc).Execute(result);
        };
        window = std::make_unique<TMivFrmAppStart>();
        window->Show();
        QApplication::processEvents();

        EXPECT_EQ(Active(), MivFrmDockInit);
        EXPECT_EQ(MivFrmDockInit->memo_Info.Lines(), expected);
        EXPECT_EQ(MivTaskMachine->ErrorState, 2u);
        EXPECT_FALSE(window->btn_Next.Enabled());
        auto* memo = qobject_cast<QPlainTextEdit*>(Widget(MivFrmDockInit->memo_Info));
        ASSERT_NE(memo, nullptr);
        EXPECT_EQ(memo->verticalScrollBar()->maximum(), 0) << "the memo's text goes on below what it shows";
        window->FormDestroy();
        window.reset();
        fake::Uninstall();
        EXPECT_TRUE(fake::EngineCalls().log.empty()) << "the engine is neither started nor shut down";
    }
    pf::gui::SetFontFamilyForTest("");
}

INSTANTIATE_TEST_SUITE_P(Cases, SessionGroupTest,
                         testing::Values(pf::GroupStanding::MemberNotInSession, pf::GroupStanding::NotMember),
                         [](const testing::TestParamInfo<pf::GroupStanding>& info) {
                             return info.param == pf::GroupStanding::MemberNotInSession ? "MemberWhoseSessionLacksDip"
                                                                                        : "NoMemberOfDip";
                         });

}  // namespace
