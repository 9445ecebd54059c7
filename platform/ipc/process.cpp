/*
 * Looks at, starts and reaps processes through /proc, pidfds, fork and posix_spawn. SpawnDetached
 * sets up the attributes, has SetSpawnSignals add the signal state, and hands the started child to
 * ReapWhenItEnds. ForkForExec gives the same signal state to a forked child, but leaves the exec
 * and the reaping to its caller.
 */
#include "platform/ipc/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>

extern char** environ;

namespace pf::ipc {

ProcessState QueryProcess(pid_t pid) {
    if (pid <= 0) return ProcessState::Ended;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return ProcessState::Ended;
        // The file could not be opened for another reason, so signal 0 tests the pid without
        // sending anything; EPERM still proves that the process exists.
        return kill(pid, 0) == 0 || errno == EPERM ? ProcessState::Running : ProcessState::Ended;
    }
    char buffer[512];
    const ssize_t n = read(fd, buffer, sizeof buffer - 1);
    close(fd);
    if (n <= 0) return ProcessState::Unknown;
    buffer[n] = '\0';
    // "pid (comm) S ...": the state follows the last ')' (comm may hold parentheses).
    const char* close = std::strrchr(buffer, ')');
    // For "12 (a) b) Z 1" the last parenthesis is the one before " Z", so the state is Z and the
    // process has ended.
    if (!close || close[1] != ' ' || close[2] == '\0') return ProcessState::Unknown;
    const char state = close[2];
    return state == 'Z' || state == 'X' ? ProcessState::Ended : ProcessState::Running;
}

int OpenProcessHandle(pid_t pid) {
    if (pid <= 0) {
        errno = ESRCH;
        return -1;
    }
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

pid_t ForkForExec() {
    // Every signal waits until the child's dispositions are the defaults: a handler of this
    // process must not run in the child.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid = fork();
    if (pid == 0) {
        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        sigemptyset(&standard.sa_mask);
        // SIGKILL and SIGSTOP cannot be changed, nor the C library's own: those calls fail.
        for (int signal = 1; signal < NSIG; ++signal) sigaction(signal, &standard, nullptr);
        // Unblocking comes last: a signal that arrived since the fork is delivered here and meets
        // the default action.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        return 0;
    }
    const int error = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = error;
    return pid;
}

int SetSpawnSignals(posix_spawnattr_t* attributes) {
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    short flags = 0;
    if (int rc = posix_spawnattr_getflags(attributes, &flags); rc != 0) return rc;
    if (int rc = posix_spawnattr_setsigmask(attributes, &none); rc != 0) return rc;
    if (int rc = posix_spawnattr_setsigdefault(attributes, &all); rc != 0) return rc;
    return posix_spawnattr_setflags(attributes, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
}

bool SpawnDetached(const std::string& path, const std::vector<std::string>& arguments,
                   pid_t* pidOut) {
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    // argv only borrows the strings, which must live until posix_spawn has returned; the list ends
    // with a null pointer.
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) return false;
    // The session flag goes in first: SetSpawnSignals reads the flags and adds its own, while a
    // plain setflags after it would overwrite them.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    SetSpawnSignals(&attributes);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, path.c_str(), nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) {
        // posix_spawn returns the error instead of setting errno.
        errno = rc;
        return false;
    }
    ReapWhenItEnds(pid);
    if (pidOut) *pidOut = pid;
    return true;
}

// The thread takes the exit status, so a caller that needs it, or waits for this pid itself, must
// not use this function.
void ReapWhenItEnds(pid_t pid) {
    // The child is ours until it ends; a waiter reaps it so that it leaves no zombie.
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

std::string SelfExecutablePath() {
    char buffer[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    // readlink adds no terminating zero, so the length it returns bounds the string.
    return std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace pf::ipc
