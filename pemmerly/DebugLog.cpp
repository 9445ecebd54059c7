/*
 * Writes formatted messages to an optional log file, switched on by a marker file. The switch and
 * the path are shared by all threads: initDebugLog sets both under one lock, and debugLog reads
 * them under the same lock. Until initDebugLog has found the marker, messages are dropped.
 */
#include "pemmerly/DebugLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/loader/trusted_library.h"

namespace {

std::mutex g_lock;
bool g_on = false;
std::string g_logPath;

}  // namespace

void initDebugLog() {
    const std::string folder = pf::loader::ProgramFolder();
    // An unknown program folder gives an empty marker, which leaves the log off.
    const std::string marker = folder.empty() ? std::string() : folder + "/debugPemmerly";
    bool on = false;
    if (!marker.empty()) {
        const int fd = open(marker.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            on = true;
            close(fd);
        }
    }
    std::lock_guard<std::mutex> guard(g_lock);
    g_on = on;
    g_logPath = on ? marker + ".log" : std::string();
}

void debugLog(const char* format, ...) {
    char message[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    // A negative count means that formatting failed, so message is not used.
    if (n < 0) return;
    // Held until the write is done, so the path cannot change between the test and the open.
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_on) return;
    // Appended in one write; never through a link. A log that cannot be opened is ignored.
    const int fd = open(g_logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // Measured anew because n is the uncut length: a message of 600 characters gives n = 600, but
    // the buffer holds 511.
    const std::size_t length = strnlen(message, sizeof message - 1);
    if (write(fd, message, length) < 0) {
        // Nothing to do: the log is optional.
    }
    close(fd);
}
