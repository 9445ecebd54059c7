#include "wizard/miv_frm_dis_browser.h"

#include "platform/gui/application.h"
#include "platform/services/service_manager.h"
#include "platform/text/cp1252.h"
#include "wizard/miv_cla_bas_reportfile.h"
#include "wizard/miv_dmo_resulttree.h"

using pf::gui::Application;
using pf::gui::Layout;
using pf::gui::LayoutAlign;

TMivFrmDisBrowser* MivFrmDisBrowser = nullptr;

TMivFrmDisBrowser::TMivFrmDisBrowser()
    : pf::gui::Form(Kind::Window),
      pnl_Browser(*this, Layout::Vertical, {1}),
      Browser(pnl_Browser, {1}),
      pnl_Buttons(*this, Layout::Horizontal, {}, true),
      btn_OK(pnl_Buttons, "&OK"),
      btn_SavePlain(pnl_Buttons, "&Speichern") {
    SetFont(pf::gui::Font{"MS Sans Serif", 11, false});
    SetClientSize(870, 650);
    CentreOnScreen();
    pnl_Buttons.SetFixedHeight(37);
    pnl_Buttons.SetMargins(8, 6, 8, 6);
    pnl_Buttons.SetSpacing(8);
    pnl_Buttons.AddStretch();
    for (pf::gui::Button* button : {&btn_OK, &btn_SavePlain}) button->SetMinimumSize(75, 25);
    btn_OK.OnClick([this] { btn_OKClick(); });
    btn_OK.SetCancel(true);
    btn_SavePlain.OnClick([this] { btn_SavePlainClick(); });

    SetName("MivFrmDisBrowser");
    pnl_Browser.SetName("pnl_Browser");
    Browser.SetName("Browser");
    pnl_Buttons.SetName("pnl_Buttons");
    btn_OK.SetName("btn_OK");
    btn_SavePlain.SetName("btn_SavePlain");
}

void TMivFrmDisBrowser::ShowHtmlReport(const std::u16string& path) {
    SetCaption("VEK DSL Verbindungstest");
    Browser.Navigate(path);
    // The report under the keys: they scroll it.
    Browser.SetFocus();
    ShowModal();
}

void TMivFrmDisBrowser::btn_OKClick() { Close(); }

void TMivFrmDisBrowser::btn_SavePlainClick() {
    // Beside the program, as the user expects to find it.
    std::string folder = pf::ProgramDirectory();
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    std::string path, error;
    bool saved = false;
    {
        Application::SetCursor(pf::gui::Cursor::Hourglass);
        saved = SaveTextReport(*MivResultTree, folder, &path, &error);
        Application::SetCursor(pf::gui::Cursor::Default);
    }
    if (!saved)
        throw pf::gui::EFCreateError(pf::Cp1252FromUtf8(folder + "/" + FILE_TEXTRESULTS), pf::Cp1252FromUtf8(error));
    pf::gui::MessageBox(pf::gui::DialogKind::Information, "Protokoll gespeichert unter \n\n" + pf::Cp1252FromUtf8(path));
}
