#pragma once
#include <string>

#include "platform/gui/form.h"

// The HTML report window: shows the saved HTML report and saves the text protocol beside the
// program ("&Speichern"), or, where the user may not write there (an installed program), in the
// user's documents folder, and says so. Made once by the main window and shown modally by
// "Protokoll".
class TMivFrmDisBrowser : public pf::gui::Form {
public:
    TMivFrmDisBrowser();

    // path: the full file name of the saved HTML report.
    void ShowHtmlReport(const std::u16string& path);
    void btn_OKClick();
    void btn_SavePlainClick();

    pf::gui::Panel pnl_Browser;
    pf::gui::HtmlView Browser;
    pf::gui::Panel pnl_Buttons;
    pf::gui::Button btn_OK;
    pf::gui::Button btn_SavePlain;
};

extern TMivFrmDisBrowser* MivFrmDisBrowser;
