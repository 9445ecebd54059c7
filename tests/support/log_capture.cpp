/*
 * Diverts fd 1 into a pipe and the debugger output into a vector, and puts both back in Stop().
 * The two getters stop the capture first, so nothing written after the first of them is caught.
 * The vector belongs to the file and not to the object: a new LogCapture empties it, so fetch the
 * texts before making another.
 */
#include "tests/support/log_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "platform/debug/debug_key.h"
#include "platform/debug/debug_output.h"

namespace mivtest {
namespace {
std::mutex g_debugLock;
std::vector<std::string> g_debugTexts;

void CollectDebug(const char* text, std::size_t length, void*) {
    std::lock_guard<std::mutex> lock(g_debugLock);
    g_debugTexts.emplace_back(text, length);
}
}  // namespace

LogCapture::LogCapture() {
    // Text buffered before the capture has to reach the real output, not the pipe.
    std::fflush(stdout);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        // The pipe is not read before Stop(), and a writer blocks once it is full; hence the
        // request for 1 MiB.
        fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);
        m_savedStdout = dup(STDOUT_FILENO);
        dup2(fds[1], STDOUT_FILENO);
        close(fds[1]);
        m_readEnd = fds[0];
    }
    {
        std::lock_guard<std::mutex> lock(g_debugLock);
        g_debugTexts.clear();
    }
    pf::SetDebugOutputSinkForTest(&CollectDebug, nullptr);
}

LogCapture::~LogCapture() { Stop(); }

void LogCapture::Stop() {
    if (m_stopped) return;
    m_stopped = true;
    pf::SetDebugOutputSinkForTest(nullptr, nullptr);
    // Flushed while fd 1 is still the pipe, or the last buffered text would miss the capture.
    std::fflush(stdout);
    if (m_savedStdout >= 0) {
        dup2(m_savedStdout, STDOUT_FILENO);
        close(m_savedStdout);
    }
    if (m_readEnd >= 0) {
        char buf[65536];
        // Ends at the end of the pipe, or, if a child process still holds its write end, when the
        // non-blocking read finds nothing more.
        for (;;) {
            ssize_t n = read(m_readEnd, buf, sizeof buf);
            if (n <= 0) break;
            m_stdout.append(buf, static_cast<std::size_t>(n));
        }
        close(m_readEnd);
    }
}

std::string LogCapture::Stdout() {
    Stop();
    return m_stdout;
}

std::vector<std::string> LogCapture::DebugTexts() {
    Stop();
    std::lock_guard<std::mutex> lock(g_debugLock);
    return g_debugTexts;
}

DebugKey::DebugKey(bool on) { pf::SetDebugKeyForTest(on ? 1 : 0); }
DebugKey::~DebugKey() { pf::SetDebugKeyForTest(-1); }

}  // namespace mivtest
