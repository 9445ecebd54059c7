// One copy of the wizard per user: with the program already running (in a network namespace of
// the test's own, offscreen), a second copy brings it to the front and ends before it runs any
// check. The running copy tells what happens through its debug output (+exthelp), which the
// test reads from the debug socket.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>

#include "tests/support/netns.h"
#include "tests/wizard/frm/wizard_fixture.h"

extern "C" const char* __tsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions();

namespace {

using mivtest::WizardTest;

// The program started by the test runs under the same sanitizer as the test: it gets the test's
// suppressions through the sanitizers' settings, which the test's environment passes on.
class ChildSanitizerSettings {
public:
    explicit ChildSanitizerSettings(const std::string& folder) {
        const std::string tsan = folder + "/tsan.supp", lsan = folder + "/lsan.supp";
        std::ofstream(tsan) << __tsan_default_suppressions();
        std::ofstream(lsan) << __lsan_default_suppressions();
        Append("TSAN_OPTIONS", "suppressions=" + tsan);
        Append("LSAN_OPTIONS", "suppressions=" + lsan);
    }
    ~ChildSanitizerSettings() {
        for (const auto& [name, value] : m_saved) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

private:
    void Append(const char* name, const std::string& option) {
        const char* old = std::getenv(name);
        m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        setenv(name, (old && *old ? std::string(old) + ":" : std::string()).append(option).c_str(), 1);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

class DebugSocket {
public:
    explicit DebugSocket(const std::string& path) {
        m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        m_bound = m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~DebugSocket() {
        if (m_fd >= 0) close(m_fd);
    }
    bool Bound() const { return m_bound; }

    // Reads debug lines until one holds the text; false when none came in time.
    bool WaitFor(const std::string& text, int timeoutMs) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[2048];
            const ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0) continue;
            const std::string line(buffer, static_cast<std::size_t>(n));
            seen += line + "\n";
            if (line.find(text) != std::string::npos) return true;
        }
    }
    std::string seen;

private:
    int m_fd = -1;
    bool m_bound = false;
};

TEST_F(WizardTest, ASecondCopyRaisesTheFirstAndEndsBeforeAnyCheck) {
    std::string why;
    if (!mivtest::CanMakeNetNamespaces(&why)) GTEST_SKIP() << why;
    DebugSocket debug(Folder("debug.sock"));
    ASSERT_TRUE(debug.Bound());

    // The first copy: the program itself.
    const ChildSanitizerSettings sanitizers(Folders().Root());
    mivtest::NetNamespace ns;
    ASSERT_TRUE(ns.Ok()) << ns.Error();
    const pid_t first = ns.Spawn({std::string(MIV_BINARY_DIR) + "/bin/mivory", "+exthelp"});
    ASSERT_GT(first, 0);
    ASSERT_TRUE(debug.WaitFor("TMivFrmAppStart::FormShow()", 60000)) << debug.seen;

    // The second copy, here: it runs nothing and ends.
    fake::Scenario scenario = fake::Passing();
    Start(scenario, false);
    EXPECT_TRUE(window->Terminated());
    EXPECT_TRUE(fake::EngineCalls().log.empty());
    EXPECT_EQ(MivGlobal, nullptr) << "no check ran";
    EXPECT_EQ(MivFrmAppStart, nullptr);
    EXPECT_TRUE(debug.WaitFor("brought to the front by another copy", 60000)) << debug.seen;

    int status = 0;
    EXPECT_TRUE(ns.Stop(first, &status));

    // With the first copy gone, a new copy runs.
    window.reset();
    Start(scenario, false);
    EXPECT_FALSE(window->Terminated());
    EXPECT_EQ(fake::EngineCalls().Count("Startup"), 1);
}

}  // namespace
