/*
 * Starts programs in process groups of their own, collects what they write and turns their wait
 * status into a ProgramOutcome. Both ways in share StartInGroup: RunProgram reads two pipes to
 * their end and then reaps, while StartedProgram keeps the pid, a pidfd and the error pipe so that
 * a test can act in between. Its waits poll those descriptors against a fixed deadline, and
 * ReadError adds to the outcome's error text as they go. Signals go to the negative pid, that is
 * to the whole group, so helpers the program started are reached too.
 */
#include "tests/support/program_run.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

namespace mivtest {

namespace {

// Starts the program as the leader of a process group of its own, with unlimited core dumps, its
// standard output and error on the descriptors given, in the network namespace netns (-1: this
// one) and in the folder cwd ("" for this one); the pid, or -1.
pid_t StartInGroup(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& cwd,
                   int out, int err, int netns) {
    // execve wants arrays of writable char pointers ended by a null. They are built before the
    // fork, because a child forked from a process with threads should not allocate memory. argv
    // must hold at least the program's path, since execve does not search PATH.
    std::vector<std::string> args = argv, vars = env;
    std::vector<char*> argp, envp;
    for (std::string& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    for (std::string& e : vars) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Done here and again by the parent, so the group exists whichever of the two runs first.
        setpgid(0, 0);
        const rlimit cores{RLIM_INFINITY, RLIM_INFINITY};
        setrlimit(RLIMIT_CORE, &cores);
        // The copies on 1 and 2 do not inherit close-on-exec, so they survive execve while the
        // original descriptors close.
        dup2(out, 1);
        dup2(err, 2);
        // A failed step shows up as an ordinary exit status: 125 for the namespace, 126 for the
        // folder, 127 for execve. _exit leaves the stdio buffers copied from the parent unflushed.
        if (netns >= 0 && setns(netns, CLONE_NEWNET) != 0) _exit(125);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        execve(argp[0], argp.data(), envp.data());
        _exit(127);
    }
    return pid;
}

}  // namespace

ProgramOutcome RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const std::string& cwd) {
    ProgramOutcome o;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return o;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return o;
    }
    const pid_t pid = StartInGroup(argv, env, cwd, out[1], err[1], -1);
    // The parent must drop its write ends, or the reads below would never see the end of the
    // pipes.
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        close(out[0]);
        close(err[0]);
        return o;
    }
    setpgid(pid, pid);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* texts[2] = {&o.out, &o.err};
    // Both pipes are served together: reading one to its end first could block the program on the
    // other once that is full. The loop lasts until every holder of the write ends has closed
    // them, including processes the program started.
    for (int open = 2; open > 0;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up without data also sets revents; the read then returns 0 and closes that
            // side. poll skips entries whose fd is -1.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                texts[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (const pollfd& p : fds)
        if (p.fd >= 0) close(p.fd);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // An exit with 3 gives exited and status 3; an abort gives signalled, signal SIGABRT and
    // status -1.
    o.exited = WIFEXITED(status);
    o.status = o.exited ? WEXITSTATUS(status) : -1;
    o.signalled = WIFSIGNALED(status);
    o.signal = o.signalled ? WTERMSIG(status) : 0;
    // The group ends with its last process: one that is left keeps it.
    o.groupLeft = kill(-pid, 0) == 0;
    if (o.groupLeft) kill(-pid, SIGKILL);
    return o;
}

namespace {

// A pidfd becomes readable when its process ends, even before it is reaped, so poll can wait for
// it with a timeout.
int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Waits until the descriptor is readable, at most timeoutMs; true when it is.
bool Readable(int fd, int timeoutMs) {
    // The deadline is fixed once, so an interrupted poll does not extend it: with 500 ms given and
    // a signal after 200, the next poll gets about 300.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        const int n = poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) return false;
    }
}

}  // namespace

// Any failure before the fork leaves m_pid at -1, so Started() is false. If only the pidfd fails,
// Started() is false as well, but the destructor still kills and reaps the child.
StartedProgram::StartedProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                               const std::string& cwd, const std::string& outputFile, int netns) {
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) return;
    const int out = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        close(err[0]);
        close(err[1]);
        return;
    }
    m_pid = StartInGroup(argv, env, cwd, out, err[1], netns);
    close(out);
    close(err[1]);
    if (m_pid < 0) {
        close(err[0]);
        return;
    }
    setpgid(m_pid, m_pid);
    m_err = err[0];
    // The drain in WaitForEnd relies on this: a process left behind may hold the write end open,
    // and a blocking read would then wait for it.
    fcntl(m_err, F_SETFL, O_NONBLOCK);
    // The child cannot be reaped before this wait, so its pid still names it.
    m_pidfd = PidfdOpen(m_pid);
}

// Before the end was seen, the child is still unreaped and must be killed and waited for.
// Afterwards only the rest of its group can remain.
StartedProgram::~StartedProgram() {
    if (m_pid > 0) {
        if (!m_ended) {
            kill(-m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        } else if (kill(-m_pid, 0) == 0) {
            kill(-m_pid, SIGKILL);
        }
    }
    if (m_pidfd >= 0) close(m_pidfd);
    if (m_err >= 0) close(m_err);
}

bool StartedProgram::WaitForEnd(int timeoutMs) {
    if (m_ended) return true;
    if (!Started()) return false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Its standard error is read as it comes, so that the program never waits for the test.
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        pollfd fds[2] = {{m_pidfd, POLLIN, 0}, {m_err, POLLIN, 0}};
        // Once the error pipe is closed only the pidfd is polled. A timeout of 0 still checks
        // once.
        const int n = poll(fds, m_err >= 0 ? 2 : 1, left > 0 ? static_cast<int>(left) : 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (m_err >= 0 && fds[1].revents) ReadError();
        if (fds[0].revents) break;
    }
    int status = 0;
    while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_ended = true;
    // What it wrote before it ended (or what a process it left behind writes: the group).
    if (m_err >= 0) {
        char buffer[4096];
        // Stops at the end of the pipe or when nothing is waiting.
        for (ssize_t got; (got = read(m_err, buffer, sizeof buffer)) > 0;)
            m_outcome.err.append(buffer, static_cast<std::size_t>(got));
    }
    m_outcome.exited = WIFEXITED(status);
    m_outcome.status = m_outcome.exited ? WEXITSTATUS(status) : -1;
    m_outcome.signalled = WIFSIGNALED(status);
    m_outcome.signal = m_outcome.signalled ? WTERMSIG(status) : 0;
    // Only recorded here; the group is killed by the destructor.
    m_outcome.groupLeft = kill(-m_pid, 0) == 0;
    return true;
}

// Searches all the text gathered so far, so a match split over two reads is found, and one that
// came earlier returns at once.
bool StartedProgram::WaitForError(const std::string& text, int timeoutMs) {
    if (!Started()) return false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (m_outcome.err.find(text) == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0 || m_err < 0) return false;
        if (Readable(m_err, static_cast<int>(left))) ReadError();
    }
    return true;
}

// An interrupted or empty read leaves the pipe open for the next call.
void StartedProgram::ReadError() {
    char buffer[4096];
    const ssize_t got = read(m_err, buffer, sizeof buffer);
    if (got > 0) {
        m_outcome.err.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        close(m_err);
        m_err = -1;
    }
}

bool WaitForProcessGone(pid_t pid, int timeoutMs) {
    const int fd = PidfdOpen(pid);
    // ESRCH means no such process is left; any other failure says nothing about its end and gives
    // false.
    if (fd < 0) return errno == ESRCH;
    const bool gone = Readable(fd, timeoutMs);
    close(fd);
    return gone;
}

pid_t ProcessOfProgram(const std::string& program, ino_t netns) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code error;
        // The error_code form keeps a process that ends meanwhile, or whose link may not be read,
        // from throwing; it just does not match.
        if (std::filesystem::read_symlink(entry.path() / "exe", error) != program) continue;
        struct stat st {};
        // stat follows the link to the namespace itself, whose inode number is the same for every
        // process in it.
        if (stat((entry.path() / "ns/net").c_str(), &st) == 0 && st.st_ino == netns)
            return static_cast<pid_t>(std::stol(pid));
    }
    return 0;
}

}  // namespace mivtest
