// The form layer's watch for the end of the session: each signal of a session's end reaches the
// program's handler through the event loop, a write into a broken pipe fails instead of ending
// the program while it watches (the display's connection writes so), no message box waits for
// a user who is gone, and the signals' former handling comes back when the watch stops.
#include <gtest/gtest.h>

#include <QTest>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/gui/application.h"
#include "tests/support/gui_app.h"

namespace {

using pf::gui::Application;
using pf::gui::SessionEnd;

void Recorded(int) {}

struct SignalCase {
    int signal;
    SessionEnd end;
};

TEST(SessionWatch, EachSignalOfASessionsEndReachesTheHandlerAndTheFormerHandlingComesBack) {
    mivtest::EnsureGuiApplication();
    // A handling of the program's own before the watch, which it gets back; SIGPIPE as the
    // system has it (it would end the program).
    struct sigaction own {}, saved[4];
    own.sa_handler = &Recorded;
    sigemptyset(&own.sa_mask);
    const int watched[] = {SIGTERM, SIGHUP, SIGINT, SIGPIPE};
    for (int i = 0; i < 3; ++i) ASSERT_EQ(sigaction(watched[i], &own, &saved[i]), 0);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    ASSERT_EQ(sigaction(SIGPIPE, &standard, &saved[3]), 0);

    std::vector<SessionEnd> ends;
    std::vector<std::string> boxes;
    pf::gui::SetMessageBoxObserverForTest(
        [&](pf::gui::DialogKind, const std::string&, const std::string& text) { boxes.push_back(text); });
    Application::WatchSessionEnd([&](SessionEnd end) { ends.push_back(end); });
    EXPECT_FALSE(Application::SessionEnded());
    pf::gui::MessageBox(pf::gui::DialogKind::Information, "before");

    // A write into a pipe whose reader has gone fails, and the program goes on.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    EXPECT_EQ(write(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(fds[1]);

    const SignalCase cases[] = {{SIGTERM, SessionEnd::Terminated},
                                {SIGHUP, SessionEnd::HungUp},
                                {SIGINT, SessionEnd::Interrupted}};
    for (const SignalCase& c : cases) {
        SCOPED_TRACE(c.signal);
        const std::size_t before = ends.size();
        ASSERT_EQ(kill(getpid(), c.signal), 0);
        QTRY_COMPARE_WITH_TIMEOUT(ends.size(), before + 1, 60000);
        EXPECT_EQ(ends.back(), c.end);
    }
    EXPECT_TRUE(Application::SessionEnded());
    pf::gui::MessageBox(pf::gui::DialogKind::Information, "after");
    EXPECT_EQ(boxes, std::vector<std::string>{"before"});

    Application::WatchSessionEnd({});
    EXPECT_FALSE(Application::SessionEnded());
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(watched[i]);
        struct sigaction now {};
        ASSERT_EQ(sigaction(watched[i], &saved[i], &now), 0);
        EXPECT_EQ(now.sa_handler, watched[i] == SIGPIPE ? SIG_DFL : &Recorded);
    }
    pf::gui::SetMessageBoxObserverForTest({});
}

}  // namespace
