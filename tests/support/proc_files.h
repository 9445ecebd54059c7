#pragma once
// Reading a process's files under /proc (stat, cmdline, ...) while the process may end: its
// read then fails with ESRCH, which a stream-buffer iterator would throw out of the test.
#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace mivtest {

// The file's bytes (a command line keeps its zero bytes); what was read before a failure, or
// nothing when the file cannot be opened.
inline std::string ReadProcFile(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

}  // namespace mivtest
