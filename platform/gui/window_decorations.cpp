/*
 * Sets the Motif hints property on a top-level window through Qt's own X11 connection, asking the
 * window manager for a border and title without buttons. Child windows, and platforms other than
 * X11, are left alone.
 */
#include "platform/gui/window_decorations.h"

#include <QGuiApplication>
#include <QWidget>

#include <xcb/xcb.h>

#include <cstdint>
#include <cstring>

namespace pf::gui {
namespace {

// The Motif window manager hints (_MOTIF_WM_HINTS): five 32-bit words.
constexpr std::uint32_t kHintsFunctions = 1u << 0;
constexpr std::uint32_t kHintsDecorations = 1u << 1;
constexpr std::uint32_t kFunctionMove = 1u << 2;
constexpr std::uint32_t kFunctionMinimize = 1u << 3;
constexpr std::uint32_t kDecorBorder = 1u << 1;
constexpr std::uint32_t kDecorTitle = 1u << 3;

xcb_atom_t Atom(xcb_connection_t* connection, const char* name) {
    const xcb_intern_atom_cookie_t cookie =
        xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
    // Waits for the server's answer. The zero passed as only_if_exists creates a missing atom, so
    // XCB_ATOM_NONE here means the request failed. The caller must free the reply.
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    if (!reply) return XCB_ATOM_NONE;
    const xcb_atom_t atom = reply->atom;
    std::free(reply);
    return atom;
}

}  // namespace

void OfferNoTitleBarButtons(QWidget* window) {
    if (!window || !window->isWindow()) return;
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection()) return;
    xcb_connection_t* connection = x11->connection();
    const xcb_atom_t hints = Atom(connection, "_MOTIF_WM_HINTS");
    if (hints == XCB_ATOM_NONE) return;
    // Qt writes the property when it makes the native window: this one goes after it.
    const auto id = static_cast<xcb_window_t>(window->winId());
    // The words are 3, 12, 10, 0, 0: flags, functions, decorations, input mode, status. The flags
    // mark the second and third words as valid.
    const std::uint32_t value[5] = {kHintsFunctions | kHintsDecorations, kFunctionMove | kFunctionMinimize,
                                    kDecorBorder | kDecorTitle, 0, 0};
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, hints, hints, 32, 5, value);
    // xcb only queues the change; the flush sends it now.
    xcb_flush(connection);
}

}  // namespace pf::gui
