#include "platform/gui/display_check.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace pf::gui {
namespace {

std::string Variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

// The value of a toolkit argument ("-platform xcb" or "--platform xcb"), the last one given.
std::string Argument(int argc, char** argv, const char* name) {
    std::string value;
    for (int i = 1; i + 1 < argc; ++i) {
        std::string argument = argv[i] ? argv[i] : "";
        if (argument.rfind("--", 0) == 0) argument.erase(0, 1);
        if (argument == name) value = argv[++i] ? argv[i] : "";
    }
    return value;
}

// An X server that accepts this user on the display, as the toolkit's xcb platform connects.
bool XServerAnswers(const std::string& display) {
    xcb_connection_t* connection = xcb_connect(display.empty() ? nullptr : display.c_str(), nullptr);
    const bool answers = connection && xcb_connection_has_error(connection) == 0;
    if (connection) xcb_disconnect(connection);
    return answers;
}

// The socket a Wayland client connects to: WAYLAND_DISPLAY (wayland-0 when empty), under
// XDG_RUNTIME_DIR unless it is a full path.
std::string WaylandSocketPath() {
    std::string name = Variable("WAYLAND_DISPLAY");
    if (name.empty()) name = "wayland-0";
    if (name[0] == '/') return name;
    const std::string runtime = Variable("XDG_RUNTIME_DIR");
    return runtime.empty() ? std::string() : runtime + "/" + name;
}

// A Wayland server listens on the socket. The connect never waits: a server whose queue is full
// still listens.
bool WaylandServerAnswers() {
    if (!Variable("WAYLAND_SOCKET").empty()) return true;  // handed over by whoever started us
    const std::string path = WaylandSocketPath();
    sockaddr_un address{};
    if (path.empty() || path.size() >= sizeof address.sun_path) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int result = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const bool answers = result == 0 || errno == EAGAIN || errno == EINPROGRESS;
    close(fd);
    return answers;
}

bool IsWayland(const std::string& platform) { return platform.rfind("wayland", 0) == 0; }

}  // namespace

std::string MissingDisplay(int argc, char** argv) {
    // The platforms the toolkit will try, in its order.
    std::string requested = Argument(argc, argv, "-platform");
    if (requested.empty()) requested = Variable("QT_QPA_PLATFORM");
    std::vector<std::string> platforms;
    if (!requested.empty()) {
        for (const std::string& entry : Split(requested, ';'))
            if (!entry.empty()) platforms.push_back(Lower(Split(entry, ':').front()));
    } else {
        for (const std::string& session : Split(Variable("XDG_SESSION_TYPE"), ';'))
            if (Lower(session) == "wayland") platforms.push_back("wayland");
    }
    if (requested.empty() || platforms.empty()) platforms.push_back("xcb");

    std::string display = Argument(argc, argv, "-display");
    if (display.empty()) display = Variable("DISPLAY");
    const std::string wayland = Variable("WAYLAND_DISPLAY");
    bool triedX = false, triedWayland = false;
    for (const std::string& platform : platforms) {
        if (platform == "xcb") {
            triedX = true;
            if (!display.empty() && XServerAnswers(display)) return {};
        } else if (IsWayland(platform)) {
            triedWayland = true;
            if (WaylandServerAnswers()) return {};
        } else {
            return {};
        }
    }

    // Why, for each platform tried; two empty variables are said at once.
    if (triedX && display.empty() && wayland.empty()) return "DISPLAY und WAYLAND_DISPLAY sind leer";
    std::string text;
    const auto add = [&](const std::string& reason) { text += (text.empty() ? "" : ", ") + reason; };
    if (triedX) add(display.empty() ? "DISPLAY ist leer" : "die Anzeige DISPLAY=" + display + " ist nicht erreichbar");
    if (triedWayland)
        add(wayland.empty() ? "WAYLAND_DISPLAY ist leer" : "die Wayland-Anzeige " + wayland + " ist nicht erreichbar");
    return text;
}

}  // namespace pf::gui
