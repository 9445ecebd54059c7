#include "platform/io/stdout.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace pf {
namespace {

std::mutex g_lock;
// A private non-blocking open of what fd 1 refers to, so that the flag never touches the
// file description that fd 1 shares with other processes.
int g_privateFd = -1;
dev_t g_dev = 0;
ino_t g_ino = 0;
mode_t g_mode = 0;

// Writes with SIGPIPE held back on this thread, then takes away a SIGPIPE it caused.
ssize_t WriteWithoutSigpipe(int fd, const char* text, std::size_t length) {
    sigset_t pipeSet, oldSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    const bool alreadyPending = sigismember(&pending, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
    ssize_t n = write(fd, text, length);
    const int savedErrno = errno;
    if (n < 0 && savedErrno == EPIPE && !alreadyPending) {
        timespec zero{0, 0};
        sigtimedwait(&pipeSet, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
    errno = savedErrno;
    return n;
}

}  // namespace

bool WriteStdoutNonBlocking(const char* text, std::size_t length) {
    std::lock_guard<std::mutex> lock(g_lock);
    struct stat st {};
    if (fstat(STDOUT_FILENO, &st) != 0) return false;

    if (S_ISSOCK(st.st_mode))
        return send(STDOUT_FILENO, text, length, MSG_DONTWAIT | MSG_NOSIGNAL) ==
               static_cast<ssize_t>(length);

    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
        if (g_privateFd < 0 || st.st_dev != g_dev || st.st_ino != g_ino || st.st_mode != g_mode) {
            if (g_privateFd >= 0) close(g_privateFd);
            g_privateFd = open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
            g_dev = st.st_dev;
            g_ino = st.st_ino;
            g_mode = st.st_mode;
        }
        if (g_privateFd >= 0) {
            // Pipe writes up to PIPE_BUF are all or nothing, so a full pipe drops the text whole.
            return WriteWithoutSigpipe(g_privateFd, text, length) == static_cast<ssize_t>(length);
        }
    }
    // Regular files (and anything that could not be reopened) take the write directly.
    return WriteWithoutSigpipe(STDOUT_FILENO, text, length) == static_cast<ssize_t>(length);
}

}  // namespace pf
