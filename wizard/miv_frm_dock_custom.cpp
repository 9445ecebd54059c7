#include "wizard/miv_frm_dock_custom.h"

namespace {

// What the panel styler gives every page: white, Verdana at 11 pixels, room inside the frame.
void PanelStylerBase(pf::gui::FramedPanel& panel) {
    panel.SetFont(pf::gui::Font{"Verdana", 11, false});
    panel.SetMargins(10, 8, 10, 8);
    panel.SetSpacing(4);
}

}  // namespace

TMivFrmDockCustom::TMivFrmDockCustom(const std::string& stepTitle)
    : pf::gui::Form(Kind::Page), pnl_Main(*this, pf::gui::Layout::Vertical, {1}) {
    pnl_Main.SetName("pnl_Main");
    pnl_Main.SetCaption(stepTitle);
    PanelStylerBase(pnl_Main);
}

TMivFrmDockCustom::~TMivFrmDockCustom() = default;
