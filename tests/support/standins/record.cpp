/*
 * Appends one formatted line to the file that an environment variable names, and does nothing when
 * the variable is unset or empty.
 */
#include "tests/support/standins/record.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

__attribute__((visibility("hidden"))) void RecordLine(const char* variable, const char* format, ...) {
    const char* path = std::getenv(variable);
    if (!path || !*path) return;
    char line[2048];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    if (n < 0) return;
    // vsnprintf's result counts uncut text, so the buffer is measured instead: at most 2046
    // characters, then the newline.
    std::size_t length = std::strlen(line);
    line[length++] = '\n';
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (write(fd, line, length) < 0) {
        // a lost line shows in the test
    }
    close(fd);
}
