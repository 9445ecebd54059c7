// Whether the toolkit will find a display, judged before it starts: the platforms it will try
// (the -platform argument, QT_QPA_PLATFORM, a Wayland session, X11) and for each whether its
// display takes this user: an X server of the test's own, one that lets only holders of its
// cookie in, a display number with no server, Wayland sockets that listen, that nobody listens
// on, and that are missing.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/gui/display_check.h"
#include "tests/support/own_x_server.h"
#include "tests/support/program_run.h"
#include "tests/support/temp_folders.h"

namespace {

using mivtest::OwnXServer;

// A Unix socket on a path: listening with the given backlog, or bound and never listening.
class UnixSocket {
public:
    UnixSocket(const std::string& path, bool listens, int backlog = 8) {
        m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        m_ok = m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
               (!listens || listen(m_fd, backlog) == 0);
    }
    ~UnixSocket() {
        if (m_fd >= 0) close(m_fd);
    }
    bool Ok() const { return m_ok; }
    int Fd() const { return m_fd; }

private:
    int m_fd = -1;
    bool m_ok = false;
};

const char* const kVariables[] = {"DISPLAY",         "WAYLAND_DISPLAY", "WAYLAND_SOCKET", "QT_QPA_PLATFORM",
                                  "XDG_SESSION_TYPE", "XDG_RUNTIME_DIR", "XAUTHORITY"};

class DisplayCheck : public testing::Test {
protected:
    DisplayCheck() {
        for (const char* name : kVariables) unsetenv(name);
        setenv("XDG_RUNTIME_DIR", m_folders.Root().c_str(), 1);
    }

    // MissingDisplay with the variables set (all others unset) and these arguments.
    static std::string Missing(const std::vector<std::pair<const char*, std::string>>& variables,
                               std::vector<std::string> arguments = {}) {
        for (const auto& [name, value] : variables) setenv(name, value.c_str(), 1);
        arguments.insert(arguments.begin(), "mivory");
        std::vector<char*> argv;
        for (std::string& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string answer = pf::gui::MissingDisplay(static_cast<int>(arguments.size()), argv.data());
        for (const auto& [name, value] : variables)
            if (std::strcmp(name, "XDG_RUNTIME_DIR") != 0) unsetenv(name);
        return answer;
    }

    std::string Path(const char* name) const { return m_folders.Path(name); }

    mivtest::SavedEnvironment m_saved{"DISPLAY",         "WAYLAND_DISPLAY", "WAYLAND_SOCKET", "QT_QPA_PLATFORM",
                                      "XDG_SESSION_TYPE", "XDG_RUNTIME_DIR", "XAUTHORITY"};
    mivtest::TempFolders m_folders{"miv-display", {}, false};
};

TEST_F(DisplayCheck, NoVariableAndADisplayNumberWithoutAServer) {
    EXPECT_EQ(Missing({}), "DISPLAY und WAYLAND_DISPLAY sind leer");
    EXPECT_EQ(Missing({{"DISPLAY", ""}}), "DISPLAY und WAYLAND_DISPLAY sind leer");
    const std::string none = mivtest::DisplayWithoutServer();
    EXPECT_EQ(Missing({{"DISPLAY", none}}), "die Anzeige DISPLAY=" + none + " ist nicht erreichbar");
    EXPECT_EQ(Missing({{"DISPLAY", none}, {"QT_QPA_PLATFORM", "xcb"}}),
              "die Anzeige DISPLAY=" + none + " ist nicht erreichbar");
    // A Wayland display that the toolkit does not try here (no Wayland session) changes nothing.
    EXPECT_EQ(Missing({{"WAYLAND_DISPLAY", "wayland-0"}}), "DISPLAY ist leer");
}

TEST_F(DisplayCheck, AnXServerThatTakesTheUserAndOneThatRefusesIt) {
    if (access(OwnXServer::kXvfb, X_OK) != 0) {
        if (std::getenv("CI")) FAIL() << "Xvfb is missing (scripts/install-deps installs it)";
        GTEST_SKIP() << "Xvfb is not installed";
    }
    const OwnXServer open;
    ASSERT_FALSE(open.Display().empty()) << "Xvfb did not start";
    const std::string noCookie = Path("no-cookie");
    mivtest::TempFolders keys{"miv-display-keys", {}, false};
    EXPECT_EQ(Missing({{"DISPLAY", open.Display()}, {"XAUTHORITY", noCookie}}), "");
    EXPECT_EQ(Missing({{"DISPLAY", open.Display() + ".0"}, {"XAUTHORITY", noCookie}}), "");
    // The "-display" argument comes before DISPLAY, as the toolkit takes it.
    const std::string none = mivtest::DisplayWithoutServer();
    EXPECT_EQ(Missing({{"DISPLAY", open.Display()}}, {"-display", none}),
              "die Anzeige DISPLAY=" + none + " ist nicht erreichbar");
    EXPECT_EQ(Missing({{"DISPLAY", none}}, {"+exthelp", "-display", open.Display()}), "");

    // A server that lets in only the holders of its cookie: this user holds none.
    const OwnXServer locked(keys.Path("access"));
    ASSERT_FALSE(locked.Display().empty()) << "Xvfb did not start";
    EXPECT_EQ(Missing({{"DISPLAY", locked.Display()}, {"XAUTHORITY", noCookie}}),
              "die Anzeige DISPLAY=" + locked.Display() + " ist nicht erreichbar");
}

TEST_F(DisplayCheck, APlatformThatNeedsNoDisplayIsTakenAsItIs) {
    const std::string none = mivtest::DisplayWithoutServer();
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, std::string>> variables;
        std::vector<std::string> arguments;
    };
    const Case cases[] = {
        {"offscreen", {{"QT_QPA_PLATFORM", "offscreen"}}, {}},
        {"offscreen beside a display of no server", {{"QT_QPA_PLATFORM", "offscreen"}, {"DISPLAY", none}}, {}},
        {"minimal with options", {{"QT_QPA_PLATFORM", "minimal:enable_fonts"}}, {}},
        {"upper case", {{"QT_QPA_PLATFORM", "OFFSCREEN"}}, {}},
        {"a list whose second entry needs no display", {{"QT_QPA_PLATFORM", "xcb;offscreen"}}, {}},
        {"the argument before the variable", {{"QT_QPA_PLATFORM", "xcb"}}, {"-platform", "offscreen"}},
        {"the argument with two dashes", {}, {"--platform", "vnc"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Missing(c.variables, c.arguments), "");
    }
    // The argument decides also the other way.
    EXPECT_EQ(Missing({{"QT_QPA_PLATFORM", "offscreen"}}, {"-platform", "xcb"}),
              "DISPLAY und WAYLAND_DISPLAY sind leer");
    // "-platform" as the last argument names nothing.
    EXPECT_EQ(Missing({{"QT_QPA_PLATFORM", "offscreen"}}, {"-platform"}), "");
}

TEST_F(DisplayCheck, WaylandSocketsThatListenThatNobodyListensOnAndThatAreMissing) {
    const UnixSocket server(Path("wayland-mivt"), true);
    const UnixSocket stale(Path("wayland-stale"), false);
    ASSERT_TRUE(server.Ok());
    ASSERT_TRUE(stale.Ok());
    const std::pair<const char*, std::string> session = {"XDG_SESSION_TYPE", "wayland"};
    EXPECT_EQ(Missing({session, {"WAYLAND_DISPLAY", "wayland-mivt"}}), "");
    EXPECT_EQ(Missing({{"QT_QPA_PLATFORM", "wayland"}, {"WAYLAND_DISPLAY", "wayland-mivt"}}), "");
    EXPECT_EQ(Missing({{"QT_QPA_PLATFORM", "wayland-egl"}, {"WAYLAND_DISPLAY", Path("wayland-mivt")}}), "");
    EXPECT_EQ(Missing({session, {"WAYLAND_DISPLAY", "wayland-stale"}}),
              "DISPLAY ist leer, die Wayland-Anzeige wayland-stale ist nicht erreichbar");
    EXPECT_EQ(Missing({session, {"WAYLAND_DISPLAY", "wayland-missing"}}),
              "DISPLAY ist leer, die Wayland-Anzeige wayland-missing ist nicht erreichbar");
    EXPECT_EQ(Missing({{"QT_QPA_PLATFORM", "wayland"}, {"WAYLAND_DISPLAY", "wayland-missing"}}),
              "die Wayland-Anzeige wayland-missing ist nicht erreichbar");
    // Without WAYLAND_DISPLAY the toolkit tries wayland-0, which is not there either.
    EXPECT_EQ(Missing({{"QT_QPA_PLATFORM", "wayland"}}), "WAYLAND_DISPLAY ist leer");
    EXPECT_EQ(Missing({session}), "DISPLAY und WAYLAND_DISPLAY sind leer");
    // Without XDG_RUNTIME_DIR a name finds no socket.
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(Missing({{"QT_QPA_PLATFORM", "wayland"}, {"WAYLAND_DISPLAY", "wayland-mivt"}}),
              "die Wayland-Anzeige wayland-mivt ist nicht erreichbar");
    // A socket handed over by whoever started the program.
    EXPECT_EQ(Missing({{"QT_QPA_PLATFORM", "wayland"}, {"WAYLAND_SOCKET", "3"}}), "");
}

// A server whose queue of new connections is full keeps a blocking connect waiting: the check
// does not wait for it, and counts the server as there.
TEST_F(DisplayCheck, AWaylandServerWithAFullQueueIsThereAndTheCheckDoesNotWait) {
    const UnixSocket server(Path("wayland-full"), true, 0);
    ASSERT_TRUE(server.Ok());
    // Fill the queue: connects that never block, until one is refused for want of room.
    std::vector<int> waiting;
    for (int i = 0; i < 64; ++i) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = Path("wayland-full");
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        const bool queued = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        waiting.push_back(fd);
        if (!queued) break;
    }
    EXPECT_EQ(Missing({{"QT_QPA_PLATFORM", "wayland"}, {"WAYLAND_DISPLAY", "wayland-full"}}), "");
    for (const int fd : waiting) close(fd);
}

// The form layer's start for a program that names its line: when the toolkit cannot start, the
// program says that line alone and ends with 1, without the toolkit's abort; when it starts, what
// the toolkit said meanwhile is passed on, before what it says later.
TEST(GuiStart, AToolkitThatCannotStartGivesTheProgramsLineAndOneThatStartsItsOwnLines) {
    const std::string program = std::string(MIV_BINARY_DIR) + "/bin/mivtest_gui_start";
    const mivtest::TempFolders folders{"miv-gui-start", {}, false};
    const std::vector<std::string> base = {"PATH=/usr/bin:/bin", "HOME=" + folders.Root(),
                                           "XDG_RUNTIME_DIR=" + folders.Root()};
    const auto with = [&](const std::string& variable) {
        std::vector<std::string> env = base;
        env.push_back(variable);
        return env;
    };

    const mivtest::ProgramOutcome failed = mivtest::RunProgram({program}, with("QT_QPA_PLATFORM=mivtest-none"));
    EXPECT_FALSE(failed.signalled);
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err, "mivtest_gui_start: keine Anzeige\n");

    // X11 first, which finds no display, then offscreen: the toolkit's lines of the first try
    // come out once it has started on the second, and its later lines after them.
    const mivtest::ProgramOutcome started = mivtest::RunProgram({program}, with("QT_QPA_PLATFORM=xcb;offscreen"));
    EXPECT_EQ(started.status, 0) << started.err;
    const std::size_t tried = started.err.find("could not connect to display");
    const std::size_t later = started.err.find("mivtest_gui_start: started on offscreen");
    EXPECT_NE(tried, std::string::npos) << started.err;
    EXPECT_NE(later, std::string::npos) << started.err;
    EXPECT_LT(tried, later) << started.err;
    EXPECT_EQ(started.err.find("keine Anzeige"), std::string::npos) << started.err;
}

}  // namespace
