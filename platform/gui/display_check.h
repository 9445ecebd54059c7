#pragma once
#include <string>

// Whether the toolkit will find a display to open its windows on, asked before the application
// object is made: without one the toolkit ends the process with English lines of its own and an
// abort. The platforms are the toolkit's: the "-platform" argument, else QT_QPA_PLATFORM, else
// Wayland when XDG_SESSION_TYPE names it, then X11. X11 (xcb) needs a server on DISPLAY (or the
// "-display" argument) that accepts this user; Wayland a server on WAYLAND_DISPLAY (or
// WAYLAND_SOCKET); every other platform (offscreen, minimal, vnc, ...) needs no display here.
namespace pf::gui {

// Empty when one of the platforms finds its display; else why none does, in German (UTF-8), for
// instance "DISPLAY und WAYLAND_DISPLAY sind leer" or "die Anzeige DISPLAY=:99 ist nicht
// erreichbar".
std::string MissingDisplay(int argc, char** argv);

}  // namespace pf::gui
