// The window keeps its size in every font family the system has, and every text of every page and
// report window fits its place: no label or button is cut, no two controls overlap.
#include <QAbstractScrollArea>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>

#include <sstream>

#include "tests/wizard/frm/wizard_fixture.h"
#include "wizard/miv_frm_dis_browser.h"
#include "wizard/miv_frm_dis_report.h"
#include "wizard/miv_frm_dock_connectvek.h"
#include "wizard/miv_frm_dock_final.h"
#include "wizard/miv_frm_dock_init.h"
#include "wizard/miv_frm_dock_local.h"
#include "wizard/miv_frm_dock_pinglac.h"

namespace {

using mivtest::WizardTest;

// Many widgets carry no object name, so the loop climbs to the nearest ancestor that has one, or
// gives "?" when even the topmost has none. The text of a label or button is added because several
// of them can share that ancestor.
std::string Describe(const QWidget* w) {
    std::ostringstream out;
    const QWidget* named = w;
    while (named && named->objectName().isEmpty()) named = named->parentWidget();
    out << w->metaObject()->className() << " in " << (named ? named->objectName().toStdString() : "?");
    if (const auto* label = qobject_cast<const QLabel*>(w)) out << " \"" << label->text().toStdString() << "\"";
    if (const auto* button = qobject_cast<const QPushButton*>(w)) out << " \"" << button->text().toStdString() << "\"";
    return out.str();
}

// The walk starts at the parent, so a scroll area itself does not count as inside one, while its
// viewport and contents do. Those may be larger than what is shown, since the user can scroll.
bool InsideScrollArea(const QWidget* w) {
    for (const QWidget* p = w->parentWidget(); p; p = p->parentWidget())
        if (qobject_cast<const QAbstractScrollArea*>(p)) return true;
    return false;
}

// What does not fit in the window as it is shown now.
std::vector<std::string> Problems(QWidget* window) {
    std::vector<std::string> problems;
    const auto problem = [&](const QWidget* w, const std::string& what) { problems.push_back(Describe(w) + ": " + what); };
    for (QWidget* w : window->findChildren<QWidget*>()) {
        // Widgets on a page that is not shown are invisible too, so one call judges the current
        // page only and the caller has to bring up each page first.
        if (!w->isVisible() || InsideScrollArea(w)) continue;
        const QRect inParent = w->geometry();
        // Both rectangles are in the parent's coordinates: geometry() is relative to the parent,
        // and rect() starts at 0,0.
        if (w->parentWidget() && !w->parentWidget()->rect().contains(inParent)) problem(w, "outside its parent");
        if (auto* label = qobject_cast<QLabel*>(w); label && !label->text().isEmpty()) {
            if (label->wordWrap()) {
                // The height of wrapped text depends on the width it gets, so it is asked for the
                // label's present width instead of taken from the size hint.
                if (label->heightForWidth(label->width()) > label->height()) problem(w, "wrapped text is cut");
            } else if (label->sizeHint().width() > label->width() || label->sizeHint().height() > label->height()) {
                problem(w, "text is cut");
            }
        }
        if (auto* button = qobject_cast<QPushButton*>(w)) {
            // The width is held against the full size hint, but the height only against the font,
            // so a button lower than its style prefers still passes while its caption fits.
            if (button->sizeHint().width() > button->width() || button->fontMetrics().height() > button->height())
                problem(w, "caption is cut");
        }
        if (auto* box = qobject_cast<QGroupBox*>(w)) {
            // A title 100 pixels wide passes from a box width of 116 on.
            if (box->fontMetrics().horizontalAdvance(box->title()) + 16 > box->width()) problem(w, "title is cut");
        }
    }
    // Siblings laid out side by side or one below the other never overlap.
    QList<QWidget*> parents = window->findChildren<QWidget*>();
    // findChildren leaves out the window itself, and without this line its direct children would
    // not be compared with each other.
    parents << window;
    for (QWidget* parent : parents) {
        if (!parent->isVisible() || InsideScrollArea(parent) || qobject_cast<QAbstractScrollArea*>(parent) ||
            qobject_cast<QStackedWidget*>(parent))
            continue;
        std::vector<QWidget*> children;
        // Only direct children are taken, as their geometries share one coordinate system. A child
        // that is a window of its own is placed on the screen instead and would give false
        // overlaps.
        for (QObject* o : parent->children())
            if (auto* c = qobject_cast<QWidget*>(o); c && c->isVisible() && !c->isWindow()) children.push_back(c);
        // Starting j behind i reports each pair once. Controls that merely touch do not intersect:
        // one covering x 0 to 99 is clear of one starting at 100.
        for (std::size_t i = 0; i < children.size(); ++i)
            for (std::size_t j = i + 1; j < children.size(); ++j)
                if (children[i]->geometry().intersects(children[j]->geometry()))
                    problems.push_back(Describe(children[i]) + " overlaps " + Describe(children[j]));
    }
    return problems;
}

void Expect(QWidget* window, const std::string& family, const char* where) {
    // ADD_FAILURE does not end the test, so one run lists the problems of all pages and families.
    for (const std::string& p : Problems(window)) ADD_FAILURE() << family << ", " << where << ": " << p;
}

TEST_F(WizardTest, EveryPageFitsInEveryFontFamilyOfTheSystem) {
    const std::vector<std::string> families = pf::gui::SystemFontFamilies();
    ASSERT_FALSE(families.empty());
    for (const std::string& family : families) {
        SCOPED_TRACE(family);
        pf::gui::SetFontFamilyForTest(family);
        fake::Scenario scenario = fake::Passing();
        // Long names as the system may give them.
        scenario.active = {{"Intel Corporation 82574L Gigabit Network Connection (enp3s0)", true},
                           {"Realtek Semiconductor RTL8111/8168/8411 PCI Express (enp4s0)", true}};
        scenario.pings.front().adapter = scenario.active.front().name;
        scenario.pings.front().concentrator = "BRAS-FFM-DE-0042.vekaro-access.net";
        // The window is captured by reference and looked up only when the connect test runs, so
        // the hook can be set before Start.
        scenario.duringConnect = [&] { Expect(Widget(*window), family, "during the connect test"); };
        TMivFrmAppStart& w = Start(scenario);
        QWidget* top = Widget(w);
        EXPECT_EQ(top->size(), QSize(606, 489)) << family;
        Expect(top, family, "step 1");
        // Five presses lead from step 1 to step 5, because the second one stays on step 2 for the
        // ping.
        for (int i = 0; i < 5; ++i) {
            w.btn_Next.Click();
            QApplication::processEvents();
            Expect(top, family, ("after press " + std::to_string(i + 1)).c_str());
        }
        EXPECT_EQ(Active(), MivFrmDockFinal);
        w.btn_Repeat.SetVisible(true);
        QApplication::processEvents();
        Expect(top, family, "step 5 with every button");
        EXPECT_EQ(top->size(), QSize(606, 489)) << family;

        for (pf::gui::Form* report : {static_cast<pf::gui::Form*>(MivFrmDisBrowser),
                                      static_cast<pf::gui::Form*>(MivFrmDisReport)}) {
            report->Show();
            QApplication::processEvents();
            Expect(Widget(*report), family, report->Name().c_str());
            report->Hide();
        }
        // The fake keeps the scenario by reference, and the scenario ends with this round. The
        // window goes first, then the fake is uninstalled, so neither outlives what it uses; w
        // must not be touched after the reset.
        window->FormDestroy();
        window.reset();
        fake::Uninstall();
    }
    pf::gui::SetFontFamilyForTest("");
}

}  // namespace
