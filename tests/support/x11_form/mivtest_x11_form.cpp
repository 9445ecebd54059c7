// A window of the form layer on a real X server ($DISPLAY): it shows a fixed window without
// title-bar buttons, as the wizard's main window is, and prints what a window manager reads of
// it: "motif FLAGS FUNCTIONS DECORATIONS" (hexadecimal; "motif none" without the property) and
// "sizes MINW MINH MAXW MAXH" from WM_NORMAL_HINTS.
//
// With the argument "run" it runs the window as a program runs its main window instead and
// prints "focus yes" once the window holds the keyboard, or "focus no" when it has not after
// ten seconds. With "drawn" it shows the window as a program shows its main window before it
// works on this thread (ShowMainForm), handles no further event, and prints "drawn yes" when
// the X server has the window's picture by then (the middle of the window has its colour), else
// "drawn no" and the pixel there.
#include <QApplication>
#include <QGuiApplication>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/gui/application.h"
#include "platform/gui/form.h"
#include "platform/gui/qt_access.h"

namespace {

// The window's colour, which the screen has nowhere else.
constexpr pf::gui::Color kColour{0xc0, 0x30, 0xa0};

class Window : public pf::gui::Form {
public:
    Window() : pf::gui::Form(Kind::Window) {
        SetClientSize(300, 200);
        SetFixedBorderWithoutButtons();
    }
};

xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(r);
    return atom;
}

// The 32-bit words of a window property; count 0 when it is not there.
int Words(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property, std::uint32_t* out, int max) {
    xcb_get_property_reply_t* r =
        xcb_get_property_reply(c, xcb_get_property(c, 0, w, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 32), nullptr);
    int n = 0;
    if (r && r->format == 32) {
        n = xcb_get_property_value_length(r) / 4;
        if (n > max) n = max;
        std::memcpy(out, xcb_get_property_value(r), static_cast<std::size_t>(n) * 4);
    }
    std::free(r);
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    pf::gui::Application::Initialize(argc, argv);
    Window window;
    if (argc > 1 && std::strcmp(argv[1], "run") == 0) {
        QObject::connect(qGuiApp, &QGuiApplication::focusWindowChanged, qGuiApp, [&window](QWindow* focus) {
            if (!focus || focus != pf::gui::NativeWidget(window)->windowHandle()) return;
            std::printf("focus yes\n");
            std::fflush(stdout);
            QCoreApplication::quit();
        });
        QTimer::singleShot(10000, qGuiApp, [] {
            std::printf("focus no\n");
            std::fflush(stdout);
            QCoreApplication::quit();
        });
        return pf::gui::Application::Run(window);
    }
    const bool drawn = argc > 1 && std::strcmp(argv[1], "drawn") == 0;
    if (drawn) {
        window.SetBackground(kColour);
        pf::gui::Application::ShowMainForm(window);
    } else {
        window.Show();
        QApplication::processEvents();
    }
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11) {
        std::printf("no x11\n");
        return 1;
    }
    xcb_connection_t* c = x11->connection();
    const auto id = static_cast<xcb_window_t>(pf::gui::NativeWidget(window)->winId());
    if (drawn) {
        // Asked on the window's own connection: the server has done all that it was sent before.
        xcb_get_image_reply_t* image = xcb_get_image_reply(
            c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, id, 150, 100, 1, 1, ~0u), nullptr);
        std::uint32_t pixel = 0;
        if (image && xcb_get_image_data_length(image) >= 4) std::memcpy(&pixel, xcb_get_image_data(image), 4);
        std::free(image);
        const std::uint32_t expected = (std::uint32_t{kColour.r} << 16) | (std::uint32_t{kColour.g} << 8) | kColour.b;
        if ((pixel & 0xffffff) == expected)
            std::printf("drawn yes\n");
        else
            std::printf("drawn no %06x\n", pixel & 0xffffff);
        std::fflush(stdout);
        return 0;
    }
    std::uint32_t motif[5] = {};
    if (Words(c, id, Atom(c, "_MOTIF_WM_HINTS"), motif, 5) >= 3)
        std::printf("motif %x %x %x\n", motif[0], motif[1], motif[2]);
    else
        std::printf("motif none\n");
    std::uint32_t sizes[18] = {};
    if (Words(c, id, XCB_ATOM_WM_NORMAL_HINTS, sizes, 18) >= 9)
        std::printf("sizes %u %u %u %u\n", sizes[5], sizes[6], sizes[7], sizes[8]);
    std::fflush(stdout);
    return 0;
}
