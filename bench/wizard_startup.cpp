// The wizard from its start to its first window. The program itself is started, offscreen, in a
// network namespace of its own (so that no check it runs reaches a network) with its folders in a
// temporary folder; its debug output (+exthelp) tells when the window is shown.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Callback for nftw. ::remove takes both files and empty folders, and its nonzero result on
// failure ends the walk.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

// Owns the temporary folder, the debug socket in it and the environment for the started program.
// m_ok is set only at the end of the constructor, and the destructor checks the folder and the
// socket separately, so a half-built sandbox is cleaned up too.
class Sandbox {
public:
    Sandbox() {
        char root[] = "/tmp/miv-bench-wizard-XXXXXX";
        if (!mkdtemp(root)) return;
        m_root = root;
        m_socket = m_root + "/debug.sock";
        // A datagram socket keeps the debug messages apart, so one recv gives one message. It is
        // bound before any program starts, so even the first lines find a receiver.
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address was zeroed and one byte is left out of the copy, so the path stays
        // terminated.
        std::strncpy(address.sun_path, m_socket.c_str(), sizeof address.sun_path - 1);
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
        // The root goes in just behind the equals sign: with the root /tmp/x, "HOME=/home" becomes
        // "HOME=/tmp/x/home".
        for (const char* entry : {"MIV_PRIVATE_DIR=/private", "OXA_NAMED_DIR=/named", "OXA_SERVICES_DIR=/services",
                                  "MIV_REGISTRY_USER_DIR=/registry", "HOME=/home"}) {
            const std::string text(entry);
            const std::size_t eq = text.find('=');
            m_env.push_back(text.substr(0, eq + 1) + m_root + text.substr(eq + 1));
        }
        m_env.push_back("OXA_DEBUG_SOCKET=" + m_socket);
        m_env.push_back("QT_QPA_PLATFORM=offscreen");
        m_env.push_back("XDG_RUNTIME_DIR=" + m_root);
        // The environment is built from nothing, and PATH is the only variable taken over from the
        // caller.
        if (const char* path = std::getenv("PATH")) m_env.push_back(std::string("PATH=") + path);
        m_ok = true;
    }
    ~Sandbox() {
        if (m_fd >= 0) ::close(m_fd);
        // FTW_DEPTH visits a folder's contents before the folder, which must be empty to be
        // removed. FTW_PHYS removes symbolic links themselves instead of following them out of the
        // sandbox.
        if (!m_root.empty()) ::nftw(m_root.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
    bool Ok() const { return m_ok; }

    // Starts the program; its process id, or 0.
    pid_t Start(const std::string& program) {
        // Both arrays are built before the fork, so the child has nothing to allocate between fork
        // and execve.
        std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("+exthelp"), nullptr};
        std::vector<char*> envp;
        for (std::string& e : m_env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Only the child changes its namespace; the benchmark keeps its own. If this fails,
            // the child exits and the parent notices it only because the awaited line never comes.
            if (::unshare(CLONE_NEWNET) != 0) ::_exit(126);
            ::execve(program.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        return pid > 0 ? pid : 0;
    }

    // Waits for a debug line that holds the text.
    bool WaitFor(const char* text, int timeoutMs) {
        // The deadline is fixed once, so other debug lines that arrive in between do not prolong
        // the wait.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
            if (left <= 0) return false;
            pollfd p{m_fd, POLLIN, 0};
            // A time-out and an interrupted poll both go back to the top, where the remaining time
            // decides whether to go on.
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char buffer[2048];
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n > 0 && std::string(buffer, static_cast<std::size_t>(n)).find(text) != std::string::npos) return true;
        }
    }

private:
    std::string m_root;
    std::string m_socket;
    std::vector<std::string> m_env;
    int m_fd = -1;
    bool m_ok = false;
};

void BM_WizardStartToFirstWindow(benchmark::State& state) {
    const std::string program = std::string(MIV_BINARY_DIR) + "/bin/mivory";
    Sandbox sandbox;
    if (!sandbox.Ok() || ::access(program.c_str(), X_OK) != 0) {
        state.SkipWithError("no sandbox or no program");
        return;
    }
    // One sandbox serves all passes, so only the first start finds the folders empty.
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const pid_t pid = sandbox.Start(program);
        const bool shown = pid > 0 && sandbox.WaitFor("TMivFrmAppStart::FormShow()", 30000);
        const auto end = std::chrono::steady_clock::now();
        // The program is killed and reaped outside the measured time. Waiting for its end keeps it
        // from running on beside the next one, which uses the same folders and socket.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        if (!shown) {
            state.SkipWithError("the window was not shown (a network namespace needs root)");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
}

BENCHMARK(BM_WizardStartToFirstWindow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
