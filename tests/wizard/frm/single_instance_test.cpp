// One copy of the wizard per user: with the program already running (in a network namespace of
// the test's own, offscreen), a second copy brings it to the front and ends before it runs any
// check. The running copy tells what happens through its debug output (+exthelp), which the
// test reads from the debug socket.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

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

// The debug socket, read on a thread of its own from the start: the program never waits for its
// debug reader, so lines sent while the test is busy elsewhere would be dropped once the
// socket's buffer is full.
class DebugSocket {
public:
    explicit DebugSocket(const std::string& path) {
        m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        const bool bound = m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (bound && pipe2(m_stop, O_CLOEXEC) == 0) m_reader = std::thread([this] { Read(); });
    }
    ~DebugSocket() {
        if (m_reader.joinable()) {
            (void)!write(m_stop[1], "x", 1);
            m_reader.join();
        }
        for (int fd : {m_stop[0], m_stop[1], m_fd})
            if (fd >= 0) close(fd);
    }
    bool Bound() const { return m_reader.joinable(); }

    // Waits until a line read so far holds the text; false when none came in time.
    bool WaitFor(const std::string& text, int timeoutMs) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [&] { return m_seen.find(text) != std::string::npos; });
    }
    std::string Seen() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_seen;
    }

private:
    void Read() {
        for (;;) {
            pollfd p[2] = {{m_fd, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
            if (poll(p, 2, -1) < 0) continue;
            if (p[1].revents) return;
            char buffer[2048];
            const ssize_t n = recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) continue;
            {
                std::lock_guard<std::mutex> lock(m_lock);
                m_seen.append(buffer, static_cast<std::size_t>(n)).append("\n");
            }
            m_arrived.notify_all();
        }
    }

    int m_fd = -1;
    int m_stop[2] = {-1, -1};
    std::mutex m_lock;
    std::condition_variable m_arrived;
    std::string m_seen;
    std::thread m_reader;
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
    // Its first line shows it holds the instance (it took it before it wrote any line). Later
    // lines of its start checks may be dropped on a busy machine: debug lines never wait for
    // their reader.
    ASSERT_TRUE(debug.WaitFor("TMivFrmAppStart::", 60000)) << debug.Seen();

    // The second copy, here: it runs nothing and ends.
    fake::Scenario scenario = fake::Passing();
    Start(scenario, false);
    EXPECT_TRUE(window->Terminated());
    EXPECT_TRUE(fake::EngineCalls().log.empty());
    EXPECT_EQ(MivGlobal, nullptr) << "no check ran";
    EXPECT_EQ(MivFrmAppStart, nullptr);
    EXPECT_TRUE(debug.WaitFor("brought to the front by another copy", 60000)) << debug.Seen();

    int status = 0;
    EXPECT_TRUE(ns.Stop(first, &status));

    // With the first copy gone, a new copy runs.
    window.reset();
    Start(scenario, false);
    EXPECT_FALSE(window->Terminated());
    EXPECT_EQ(fake::EngineCalls().Count("Startup"), 1);
}

}  // namespace
