// The program itself while its ping runs, when the session ends under it: its X server ends (a
// logout, a lost session), or SIGTERM or SIGHUP comes, as a session's end sends them (or SIGINT,
// Ctrl+C in its terminal). It ends as
// "&Beenden" ends it, without waiting for the user or for the ping: one German line on its
// standard error, no abort, and nothing left of it once it has ended (the packet driver's
// helper ends, the user's shared folders are tidied); the next start is a normal one.
//
// The program runs as a user starts it, on an X server of the test's own, in a network
// namespace of the test's own whose one adapter leads to a second namespace where nothing
// answers a PADI: the ping waits there, and the test sees its PADIs. The keys of the user go to
// its window as the X server delivers them; what the pointer shows over it (the hourglass while
// it works) the test sees as the user does.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/netns.h"
#include "tests/support/own_x_server.h"
#include "tests/support/program_run.h"
#include "tests/support/temp_folders.h"
#include "tests/support/trusted_files.h"
#include "tests/wizard/frm/wizard_fixture.h"
#include "tests/wizard/frm/wizard_start.h"

namespace fs = std::filesystem;

namespace {

using mivtest::WizardTest;
using namespace std::chrono_literals;

constexpr std::uint32_t kKeyReturn = 0xff0d;  // keysyms
constexpr std::uint32_t kKeyB = 0x62;
constexpr std::uint16_t kAlt = XCB_MOD_MASK_1;

// What the test does to the program while its ping runs.
enum class How { Beenden, XServerEnded, Sigterm, Sighup, Sigint };

struct EndCase {
    const char* name;
    How how;
    const char* why;  // the cause its line on the standard error names, none after "&Beenden"
};

void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

// A client of the X server: it sees the program's window come up, what the pointer shows over
// it, and gives it the user's keys. The pointer rests in the middle of the screen, where the
// window opens.
class XUser {
public:
    explicit XUser(const std::string& display) {
        m_connection = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(m_connection)) return;
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
        const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(m_connection, screen->root, XCB_CW_EVENT_MASK, &mask);
        xcb_warp_pointer(m_connection, XCB_NONE, screen->root, 0, 0, 0, 0,
                         static_cast<std::int16_t>(screen->width_in_pixels / 2),
                         static_cast<std::int16_t>(screen->height_in_pixels / 2));
        // Every change of the cursor shown at the pointer, with the name of its picture.
        const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(m_connection, &xcb_xfixes_id);
        xcb_xfixes_query_version_reply_t* version = xfixes && xfixes->present
            ? xcb_xfixes_query_version_reply(m_connection, xcb_xfixes_query_version(m_connection, 5, 0), nullptr)
            : nullptr;
        if (!version) return;
        std::free(version);
        m_cursorNotify = static_cast<std::uint8_t>(xfixes->first_event + XCB_XFIXES_CURSOR_NOTIFY);
        xcb_xfixes_select_cursor_input(m_connection, screen->root, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
        m_wait = Atom(kWaitCursor);
        m_arrow = Atom(kArrowCursor);
        xcb_flush(m_connection);
        m_root = screen->root;
    }
    ~XUser() { xcb_disconnect(m_connection); }
    XUser(const XUser&) = delete;
    XUser& operator=(const XUser&) = delete;

    bool Ok() const { return m_root != 0 && m_wait != XCB_ATOM_NONE && m_arrow != XCB_ATOM_NONE; }

    // The pictures of the cursor theme that the program is given (WriteCursorTheme), by the names
    // the toolkit asks for first: the hourglass and the arrow.
    static constexpr const char* kWaitCursor = "wait";
    static constexpr const char* kArrowCursor = "left_ptr";

    // Waits until a window whose title begins with the text is mapped; 0 when none came in time.
    xcb_window_t WaitForWindow(const std::string& title, std::chrono::milliseconds timeout) {
        xcb_window_t found = 0;
        Handle(timeout, [&] {
            for (; !found && m_mappedSeen < m_mapped.size(); ++m_mappedSeen)
                if (Title(m_mapped[m_mappedSeen]).rfind(title, 0) == 0) found = m_mapped[m_mappedSeen];
            return found != 0;
        });
        return found;
    }

    // Waits until the window waits for the user: the hourglass that its program showed over it
    // while it worked has given way to the arrow. False when that did not happen in time.
    bool WaitForTheUsersTurn(std::chrono::milliseconds timeout) {
        return Handle(timeout, [&] { return m_busySeen && m_cursor == m_arrow; });
    }

    // Waits until the window has the keyboard focus (its program made it the active window,
    // which its shortcuts ask for); false when it did not get it in time.
    bool WaitForFocus(xcb_window_t window, std::chrono::milliseconds timeout) {
        const std::uint32_t mask = XCB_EVENT_MASK_FOCUS_CHANGE;
        xcb_change_window_attributes(m_connection, window, XCB_CW_EVENT_MASK, &mask);
        // Watched from now on: it may have it already.
        xcb_get_input_focus_reply_t* focus =
            xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr);
        const bool has = focus && focus->focus == window;
        std::free(focus);
        if (has) return true;
        return Handle(timeout, [&] { return m_focused == window; });
    }

    // A key pressed and let go, as the server sends it to the window that has the focus.
    void Press(xcb_window_t window, std::uint32_t keysym, std::uint16_t modifiers = 0) {
        const xcb_keycode_t code = KeyCode(keysym);
        for (const std::uint8_t type : {XCB_KEY_PRESS, XCB_KEY_RELEASE}) {
            xcb_key_press_event_t key{};
            key.response_type = type;
            key.detail = code;
            key.time = XCB_CURRENT_TIME;
            key.root = m_root;
            key.event = window;
            key.state = modifiers;
            key.same_screen = 1;
            xcb_send_event(m_connection, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&key));
        }
        xcb_flush(m_connection);
    }

private:
    // Takes the server's events as they come until done() holds; false when it did not in time.
    bool Handle(std::chrono::milliseconds timeout, const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        const int fd = xcb_get_file_descriptor(m_connection);
        for (;;) {
            while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection)) {
                Take(event);
                std::free(event);
            }
            if (done()) return true;
            if (xcb_connection_has_error(m_connection)) return false;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd, POLLIN, 0};
            poll(&p, 1, static_cast<int>(left.count()));
        }
    }

    void Take(const xcb_generic_event_t* event) {
        const std::uint8_t type = event->response_type & 0x7f;
        if (type == XCB_MAP_NOTIFY) {
            m_mapped.push_back(reinterpret_cast<const xcb_map_notify_event_t*>(event)->window);
        } else if (type == XCB_FOCUS_IN) {
            m_focused = reinterpret_cast<const xcb_focus_in_event_t*>(event)->event;
        } else if (type == m_cursorNotify) {
            m_cursor = reinterpret_cast<const xcb_xfixes_cursor_notify_event_t*>(event)->name;
            if (m_cursor == m_wait) m_busySeen = true;
        }
    }

    xcb_atom_t Atom(const char* name) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            m_connection, xcb_intern_atom(m_connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return atom;
    }

    std::string Title(xcb_window_t window) {
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            m_connection, xcb_get_property(m_connection, 0, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 256),
            nullptr);
        std::string title;
        if (reply)
            title.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                         static_cast<std::size_t>(xcb_get_property_value_length(reply)));
        std::free(reply);
        return title;
    }

    xcb_keycode_t KeyCode(std::uint32_t keysym) {
        const xcb_setup_t* setup = xcb_get_setup(m_connection);
        const int count = setup->max_keycode - setup->min_keycode + 1;
        xcb_get_keyboard_mapping_reply_t* map = xcb_get_keyboard_mapping_reply(
            m_connection, xcb_get_keyboard_mapping(m_connection, setup->min_keycode, static_cast<std::uint8_t>(count)),
            nullptr);
        xcb_keycode_t code = 0;
        if (map) {
            const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
            for (int i = 0; i < count * map->keysyms_per_keycode && !code; ++i)
                if (syms[i] == keysym) code = static_cast<xcb_keycode_t>(setup->min_keycode + i / map->keysyms_per_keycode);
        }
        std::free(map);
        return code;
    }

    xcb_connection_t* m_connection = nullptr;
    xcb_window_t m_root = 0;
    std::vector<xcb_window_t> m_mapped;
    std::size_t m_mappedSeen = 0;
    xcb_window_t m_focused = 0;
    std::uint8_t m_cursorNotify = 0;
    xcb_atom_t m_wait = XCB_ATOM_NONE, m_arrow = XCB_ATOM_NONE;
    xcb_atom_t m_cursor = XCB_ATOM_NONE;  // the name of the cursor shown now
    bool m_busySeen = false;
};

// A cursor theme of the test's own, for the toolkit's cursor library (XCURSOR_PATH,
// XCURSOR_THEME): one small picture for each of the two cursors, under the names that the
// toolkit asks for first, so that the server names the cursor it shows. In the library's file
// format: a header, a table of contents with one image, the image (ARGB).
bool WriteCursorTheme(const std::string& path, const std::string& theme) {
    const std::string folder = path + "/" + theme + "/cursors";
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return false;
    int size = 6;
    for (const char* name : {XUser::kWaitCursor, XUser::kArrowCursor}) {
        const auto n = static_cast<std::uint32_t>(size);
        std::vector<std::uint32_t> words = {0x72756358u /* "Xcur" */, 16, 0x10000, 1,  // file header
                                            0xfffd0002u, n, 28,                         // its image, at byte 28
                                            36, 0xfffd0002u, n, 1, n, n, 0, 0, 0};      // image header
        words.resize(words.size() + n * n, 0xff000000u);
        std::ofstream file(folder + "/" + name, std::ios::binary);
        file.write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(words.size() * 4));
        if (!file) return false;
        size += 2;
    }
    return true;
}

// The concentrator's side of the lab's one segment: every PADI that reaches it.
class PadiSeen {
public:
    PadiSeen(const mivtest::NetNamespace& ns, const std::string& device) {
        const unsigned index = ns.InterfaceIndex(device);
        ns.RunInThread([&] {
            m_fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_PPP_DISC));
            sockaddr_ll at{};
            at.sll_family = AF_PACKET;
            at.sll_protocol = htons(ETH_P_PPP_DISC);
            at.sll_ifindex = static_cast<int>(index);
            if (m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
                close(m_fd);
                m_fd = -1;
            }
        });
    }
    ~PadiSeen() {
        if (m_fd >= 0) close(m_fd);
    }
    bool Ok() const { return m_fd >= 0; }

    // Waits until the count of PADIs has reached n; false when it did not in time.
    bool WaitFor(int n, std::chrono::milliseconds timeout) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (Count() < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{m_fd, POLLIN, 0};
            poll(&p, 1, static_cast<int>(left.count()));
        }
        return true;
    }
    // The PADIs that came so far.
    int Count() {
        unsigned char frame[1600];
        for (ssize_t n; (n = recv(m_fd, frame, sizeof frame, 0)) > 0;)
            if (n > ETH_HLEN + 1 && frame[ETH_HLEN + 1] == 0x09) ++m_count;
        return m_count;
    }

private:
    int m_fd = -1;
    int m_count = 0;
};

// The process of the build's program `name` that runs in the namespace (its inode), or 0.
pid_t ProcessOf(const std::string& name, ino_t netns) {
    return mivtest::ProcessOfProgram(std::string(MIV_BINARY_DIR) + "/bin/" + name, netns);
}

class WizardSessionEnd : public testing::TestWithParam<EndCase> {
protected:
    void SetUp() override {
        std::string why;
        if (!mivtest::CanMakeNetNamespaces(&why)) GTEST_SKIP() << why;
        if (access(mivtest::OwnXServer::kXvfb, X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed (package xvfb)";
        // The program starts the packet driver's helper beside it only when it may trust it.
        if (!mivtest::BuildTreeTrusted(geteuid(), getegid(), &why)) GTEST_SKIP() << why;
        for (const char* folder : {"home", "run", "tmp", "cwd", "registry", "pipes"})
            ASSERT_EQ(mkdir(m_folders.Path(folder).c_str(), 0700), 0) << folder;
        ASSERT_TRUE(WriteCursorTheme(m_folders.Path("cursors"), "mivtest"));
        ASSERT_TRUE(m_pc.Ok() && m_ac.Ok()) << m_pc.Error() << m_ac.Error();
        ASSERT_TRUE(m_pc.AddVethPair("eth0", "eth-ac", &m_ac)) << m_pc.Error();
        struct stat st {};
        ASSERT_EQ(fstat(m_pc.Fd(), &st), 0);
        m_netns = st.st_ino;
    }

    std::unique_ptr<mivtest::StartedProgram> Start(const std::string& display) {
        std::vector<std::string> env = mivtest::SessionEnvironment(m_folders, display);
        env.push_back("XCURSOR_PATH=" + m_folders.Path("cursors"));
        env.push_back("XCURSOR_THEME=mivtest");
        return std::make_unique<mivtest::StartedProgram>(std::vector<std::string>{std::string(MIV_BINARY_DIR) + "/bin/mivory"},
                                                         env, m_folders.Path("cwd"), m_folders.Path("out.txt"), m_pc.Fd());
    }

    // What is left in the user's folders: the program's private folder, empty, as after every end.
    void ExpectNothingLeft(const std::string& when) {
        std::vector<std::string> left;
        for (const char* folder : {"run", "tmp", "home", "cwd"})
            for (const auto& entry : fs::recursive_directory_iterator(m_folders.Path(folder)))
                left.push_back(fs::relative(entry.path(), m_folders.Root()));
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, std::vector<std::string>{"run/mivory"}) << when;
    }

    mivtest::TempFolders m_folders{"miv-session-end", {}, false};
    mivtest::NetNamespace m_pc, m_ac;
    ino_t m_netns = 0;
};

constexpr char kTitle[] = "VEK DSL-Test v2.0";

// The program's line on its standard error after the end, by what it was doing.
std::string LineAfter(const EndCase& c, bool testRunning) {
    if (c.how == How::Beenden) return {};
    return std::string(c.why) + (testRunning ? ": der laufende Test wird abgebrochen und das Programm beendet.\n"
                                             : ": das Programm wird beendet.\n");
}

// Ends the program as the case says: the user's "&Beenden" (Alt+B), its X server's end (which
// the caller's user and server are gone with), a signal.
void End(How how, mivtest::StartedProgram& program, std::unique_ptr<XUser>& user, xcb_window_t window,
         std::unique_ptr<mivtest::OwnXServer>& x) {
    switch (how) {
        case How::Beenden:
            EXPECT_TRUE(user->WaitForFocus(window, 60s)) << "the window never became the active one";
            user->Press(window, kKeyB, kAlt);
            break;
        case How::XServerEnded:
            user.reset();
            x.reset();
            break;
        case How::Sigterm: kill(program.Pid(), SIGTERM); break;
        case How::Sighup: kill(program.Pid(), SIGHUP); break;
        case How::Sigint: kill(program.Pid(), SIGINT); break;
    }
}

// The end during the ping, then the end of the next start while it waits for the user on step
// 1: both the same way.
TEST_P(WizardSessionEnd, DuringThePingTheProgramEndsAtOnceAndLeavesNothing) {
    const EndCase& c = GetParam();
    PadiSeen padis(m_ac, "eth-ac");
    ASSERT_TRUE(padis.Ok());
    auto x = std::make_unique<mivtest::OwnXServer>();
    ASSERT_FALSE(x->Display().empty());
    auto user = std::make_unique<XUser>(x->Display());
    ASSERT_TRUE(user->Ok());

    auto program = Start(x->Display());
    ASSERT_TRUE(program->Started());
    // The window opens on step 1 while the start checks run, with the hourglass over it. Once
    // they are over, "Weiter" has the keys: Enter moves to step 2, and there Enter starts the
    // ping.
    xcb_window_t window = user->WaitForWindow(kTitle, 120s);
    ASSERT_NE(window, 0u) << "the window did not come up";
    ASSERT_TRUE(user->WaitForTheUsersTurn(120s)) << "no hourglass over the window that gave way to the arrow";
    user->Press(window, kKeyReturn);
    user->Press(window, kKeyReturn);
    ASSERT_TRUE(padis.WaitFor(1, 60s)) << "the ping did not start";
    const pid_t helper = ProcessOf("qevpktde", m_netns);
    ASSERT_GT(helper, 0) << "the packet driver's helper does not run";

    End(c.how, *program, user, window, x);
    ASSERT_TRUE(program->WaitForEnd(60000)) << "the program did not end";
    const mivtest::ProgramOutcome& o = program->Outcome();
    EXPECT_FALSE(o.signalled) << "ended by signal " << o.signal;
    EXPECT_TRUE(o.exited);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, LineAfter(c, true));
    EXPECT_FALSE(o.groupLeft) << "a process of the program still runs";
    // "&Beenden" waits for the ping's three PADIs; an ended session ends it before its second.
    EXPECT_EQ(padis.Count(), c.how == How::Beenden ? 3 : 1);
    EXPECT_TRUE(mivtest::WaitForProcessGone(helper, 5000)) << "the packet driver's helper runs on";
    ExpectNothingLeft("after the end during the ping");

    // The next start is a normal one: it runs (no copy of the program holds its place) with a
    // helper of its own, and ends in the same way while it waits for the user.
    if (!x) {
        x = std::make_unique<mivtest::OwnXServer>();
        ASSERT_FALSE(x->Display().empty());
    }
    user = std::make_unique<XUser>(x->Display());
    ASSERT_TRUE(user->Ok());
    auto next = Start(x->Display());
    ASSERT_TRUE(next->Started());
    window = user->WaitForWindow(kTitle, 120s);
    ASSERT_NE(window, 0u) << "the next start did not come up";
    ASSERT_TRUE(user->WaitForTheUsersTurn(120s)) << "the next start's checks did not end";
    const pid_t nextHelper = ProcessOf("qevpktde", m_netns);
    ASSERT_GT(nextHelper, 0);
    EXPECT_NE(nextHelper, helper);
    End(c.how, *next, user, window, x);
    ASSERT_TRUE(next->WaitForEnd(60000)) << "the next start did not end";
    EXPECT_FALSE(next->Outcome().signalled) << "ended by signal " << next->Outcome().signal;
    EXPECT_TRUE(next->Outcome().exited);
    EXPECT_EQ(next->Outcome().status, 0);
    EXPECT_EQ(next->Outcome().err, LineAfter(c, false));
    EXPECT_TRUE(mivtest::WaitForProcessGone(nextHelper, 5000)) << "the packet driver's helper runs on";
    ExpectNothingLeft("after the end of the next start");
}

INSTANTIATE_TEST_SUITE_P(
    Ends, WizardSessionEnd,
    testing::Values(EndCase{"Beenden", How::Beenden, ""},
                    EndCase{"XServerEnded", How::XServerEnded,
                            "mivory: Die Verbindung zur Anzeige ist verloren gegangen (die Sitzung wurde beendet)"},
                    EndCase{"Sigterm", How::Sigterm, "mivory: Das Programm soll sich beenden (SIGTERM)"},
                    EndCase{"Sighup", How::Sighup, "mivory: Die Sitzung wurde beendet (SIGHUP)"},
                    // Ctrl+C in the terminal it was started from.
                    EndCase{"Sigint", How::Sigint, "mivory: Das Programm wurde unterbrochen (SIGINT)"}),
    [](const testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

// A signal while the user reads the report: the report window closes and the program's window
// with it, as after "&Beenden", without a box and without waiting for the user. The signals are
// the program's only while its window is there.
TEST_F(WizardTest, ASignalWhileTheReportIsOpenClosesItAndTheWindow) {
    fake::Scenario scenario = fake::Passing();
    TMivFrmAppStart& w = Start(scenario);
    ASSERT_TRUE(w.Showing());
    testing::internal::CaptureStderr();
    bool reportClosed = false;
    WhileModal([&] { w.btn_Protocol.Click(); },
               [&](QWidget* report) {
                   kill(getpid(), SIGTERM);
                   // The signal is taken while events are handled, and closes the report.
                   QTRY_VERIFY_WITH_TIMEOUT(!report->isVisible(), 60000);
                   reportClosed = true;
               });
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(reportClosed);
    EXPECT_FALSE(w.Showing()) << "the window stayed open";
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(said, "mivory: Das Programm soll sich beenden (SIGTERM): das Programm wird beendet.\n");
    EXPECT_TRUE(pf::gui::Application::SessionEnded());

    window->FormDestroy();
    window.reset();
    struct sigaction action {};
    for (const int signal : {SIGTERM, SIGHUP, SIGINT}) {
        ASSERT_EQ(sigaction(signal, nullptr, &action), 0);
        EXPECT_EQ(action.sa_handler, SIG_DFL) << signal;
    }
    EXPECT_FALSE(pf::gui::Application::SessionEnded());
}

}  // namespace
