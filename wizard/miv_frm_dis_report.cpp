/*
 * Shows a list of text lines in a read-only memo inside a modal window. The one window serves
 * repeated calls: ShowTextReport replaces the memo's contents each time and then waits in
 * ShowModal until btn_OKClick closes it. Saving and printing both end in the same notice and touch
 * no file or printer.
 */
#include "wizard/miv_frm_dis_report.h"

#include "platform/gui/application.h"
#include "platform/text/cp1252.h"

using namespace pf::cp1252_literals;
using pf::gui::Layout;

TMivFrmDisReport* MivFrmDisReport = nullptr;

TMivFrmDisReport::TMivFrmDisReport()
    : pf::gui::Form(Kind::Window),
      pnl_Memo(*this, Layout::Vertical, {1}),
      memo_Report(pnl_Memo, {1}),
      pnl_Buttons(*this, Layout::Horizontal, {}, true),
      btn_OK(pnl_Buttons, "&OK"),
      btn_Save(pnl_Buttons, "&Speichern"),
      btn_Print(pnl_Buttons, "&Drucken") {
    SetFont(pf::gui::Font{"MS Sans Serif", 11, false});
    SetCaption("MivFrmDisReport");
    SetClientSize(827, 600);
    CentreOnScreen();
    memo_Report.SetFont(pf::gui::Font{"Courier New", 11, false});
    memo_Report.SetReadOnly(true);
    memo_Report.SetFlat(true);
    // Without wrapping, and in a fixed-width font, text aligned in columns keeps its alignment;
    // long lines run on to the right.
    memo_Report.SetWordWrap(false);
    pnl_Buttons.SetFixedHeight(40);
    pnl_Buttons.SetMargins(8, 7, 8, 7);
    pnl_Buttons.SetSpacing(8);
    pnl_Buttons.AddStretch();
    for (pf::gui::Button* button : {&btn_OK, &btn_Save, &btn_Print}) button->SetMinimumSize(75, 25);
    btn_OK.OnClick([this] { btn_OKClick(); });
    btn_OK.SetCancel(true);
    btn_Save.OnClick([this] { btn_SaveClick(); });
    btn_Print.OnClick([this] { btn_PrintClick(); });

    SetName("MivFrmDisReport");
    pnl_Memo.SetName("pnl_Memo");
    memo_Report.SetName("memo_Report");
    pnl_Buttons.SetName("pnl_Buttons");
    btn_OK.SetName("btn_OK");
    btn_Save.SetName("btn_Save");
    btn_Print.SetName("btn_Print");
}

// A null list returns before the memo is touched, so no window opens; an empty list opens an empty
// one. Read-only is lifted just while the memo is filled, and BeginUpdate must be matched by
// EndUpdate before the window is shown.
void TMivFrmDisReport::ShowTextReport(const TMivStrings* lines) {
    if (!lines) return;
    memo_Report.SetReadOnly(false);
    memo_Report.Clear();
    memo_Report.BeginUpdate();
    for (const std::string& line : *lines) memo_Report.Add(line);
    memo_Report.EndUpdate();
    memo_Report.SetReadOnly(true);
    // From its first line, under the keys: they scroll it.
    memo_Report.ScrollToTop();
    memo_Report.SetFocus();
    ShowModal();
}

void TMivFrmDisReport::btn_OKClick() { Close(); }

void TMivFrmDisReport::btn_SaveClick() {
    pf::gui::MessageBox(pf::gui::DialogKind::Plain,
                        "Diese Funktionalität steht erst in der nächsten Version zur Verfügung"_cp);
}

void TMivFrmDisReport::btn_PrintClick() { btn_SaveClick(); }
