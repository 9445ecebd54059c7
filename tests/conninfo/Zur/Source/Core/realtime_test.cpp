// The real-time switch of the client's diagnostics: on in a process that loads the library
// while another process holds the presence name "VEK Real-Time Diag", off otherwise.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/ipc/shared_objects.h"
#include "tests/support/temp_folders.h"

namespace {

// A viewer of the debugger output: a datagram socket at the path the client's sink sends to.
class DebugViewer {
public:
    // The member m_saved is set up before this body changes OXA_DEBUG_SOCKET. A failed bind is
    // only recorded with EXPECT, since a constructor cannot use the fatal ASSERT form.
    explicit DebugViewer(const std::string& path) : m_saved({"OXA_DEBUG_SOCKET"}) {
        m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        EXPECT_EQ(bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
        // Must be set before RunClient forks, because the client learns the path from the
        // environment it inherits.
        setenv("OXA_DEBUG_SOCKET", path.c_str(), 1);
    }
    ~DebugViewer() { close(m_fd); }
    std::vector<std::string> Lines() {
        std::vector<std::string> lines;
        char buffer[2048];
        for (;;) {
            // Takes what is already queued, one datagram per entry, and stops at the first error,
            // normally the one for an empty queue. It does not wait, so call it after the client
            // has ended.
            const ssize_t n = recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0) break;
            lines.emplace_back(buffer, static_cast<std::size_t>(n));
        }
        return lines;
    }

private:
    mivtest::SavedEnvironment m_saved;
    int m_fd = -1;
};

// Runs the client's host stand-in with a text; its standard output and exit status.
std::pair<std::string, int> RunClient(const std::string& text) {
    const std::string program = std::string(MIV_BINARY_DIR) + "/standins/diag/zur-diag-client";
    int out[2];
    if (pipe(out) != 0) return {"", -1};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        execl(program.c_str(), program.c_str(), text.c_str(), static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit keeps the forked copy of the test process from
        // running exit handlers or flushing inherited output buffers.
        _exit(127);
    }
    // The parent has to drop its own write end, or the read loop below would never see the end of
    // the output.
    close(out[1]);
    std::string output;
    char buffer[256];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A client ended by a signal gives -1, as does a pipe that could not be made, so neither can
    // pass for exit status 0.
    return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(ZurDiagRealTime, AHolderOfTheNameTurnsTheClientsLinesOn) {
    for (const bool held : {true, false}) {
        SCOPED_TRACE(held ? "held" : "not held");
        mivtest::TempFolders folders("zurrealtime", {{"ZUR_IPC_DIR", "ipc"}, {"VEK_COMMON_APPDATA", "data"}}, true);
        ASSERT_EQ(mkdir(folders.Path("debug").c_str(), 0700), 0);
        DebugViewer viewer(folders.Path("debug") + "/viewer.sock");
        std::unique_ptr<pf::ipc::Presence> holder;
        if (held) {
            // The holder lives outside this block so that the name stays held while the client
            // runs, and it is released before folders goes at the end of the round.
            holder = pf::ipc::Presence::Hold("Global\\VEK Real-Time Diag");
            ASSERT_NE(holder, nullptr);
        }
        const std::string text = held ? "seen in real time" : "never seen";
        const auto [output, status] = RunClient(text);
        EXPECT_EQ(output, held ? "realtime=1\n" : "realtime=0\n");
        EXPECT_EQ(status, 0);
        std::size_t sunk = 0;
        // RunClient has already waited for the client to exit, so whatever it sent is queued by
        // now.
        for (const auto& line : viewer.Lines())
            if (line.find("DiagWarning : ") != std::string::npos && line.find(": ZurDiagClient::main : " + text + "\n") != std::string::npos)
                ++sunk;
        EXPECT_EQ(sunk, held ? 1u : 0u);
        const std::string log = folders.Path("data") + "/VEK/ZUR/1.0/diaglog";
        EXPECT_EQ(access(log.c_str(), F_OK) == 0, held) << "the diagnostic file log is made only with diagnostics on";
    }
}

}  // namespace
