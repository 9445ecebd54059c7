#pragma once

#include "platform/gui/form.h"
#include "wizard/miv_cla_bas_types.h"

// The text report window: shows the text protocol in a read-only memo; used when there is no
// HTML view. Its "&Speichern" and "&Drucken" only say that they come with the next version.
class TMivFrmDisReport : public pf::gui::Form {
public:
    TMivFrmDisReport();

    void ShowTextReport(const TMivStrings* lines);
    void btn_OKClick();
    void btn_SaveClick();
    void btn_PrintClick();

    pf::gui::Panel pnl_Memo;
    pf::gui::Memo memo_Report;
    pf::gui::Panel pnl_Buttons;
    pf::gui::Button btn_OK;
    pf::gui::Button btn_Save;
    pf::gui::Button btn_Print;
};

extern TMivFrmDisReport* MivFrmDisReport;
