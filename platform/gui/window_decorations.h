#pragma once
// What the window manager offers in the title bar of a window: on an X11 desktop this is the
// Motif hints property that window managers read (its decorations and its functions). Qt gives
// a window without title-bar buttons every function, maximise and close among them, so many
// window managers show those buttons anyway; a window of ours that has none says so itself.
class QWidget;

namespace pf::gui {

// The Motif hints of a window: title and border, no button, and only moving and minimising
// (which the window system's task bar offers). Needs the window's native handle; on any other
// platform than X11 it does nothing. Called before the window is shown.
void OfferNoTitleBarButtons(QWidget* window);

}  // namespace pf::gui
