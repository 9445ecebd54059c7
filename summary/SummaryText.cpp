/*
 * Loads a report file into memory and cuts its bytes into short pieces that a text control can
 * take one at a time. The reader hands over the raw bytes; line ends are converted only when the
 * pieces are made.
 */
#include "summary/SummaryText.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {
constexpr std::size_t kMaxReportBytes = 16 * 1024 * 1024;
constexpr std::size_t kPiece = 255;
}  // namespace

std::vector<std::string> ReportPieces(const std::string& fileBytes) {
    std::string text;
    text.reserve(fileBytes.size());
    for (std::size_t i = 0; i < fileBytes.size(); ++i) {
        // Only a CR directly before an LF is dropped; a lone CR stays, also as the last byte.
        if (fileBytes[i] == '\r' && i + 1 < fileBytes.size() && fileBytes[i + 1] == '\n') continue;
        text.push_back(fileBytes[i]);
    }
    std::vector<std::string> pieces;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t lf = text.find('\n', at);
        std::size_t n = (lf == std::string::npos ? text.size() : lf + 1) - at;
        // A line of 300 characters and its LF gives pieces of 255 and 46. n is at least 1 here, so
        // the loop always moves on.
        if (n > kPiece) n = kPiece;
        pieces.push_back(text.substr(at, n));
        at += n;
    }
    return pieces;
}

bool ReadReportFile(const std::string& path, std::string* bytes) {
    bytes->clear();
    // Only a regular file is a report (a folder or a pipe is not opened as one).
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    // O_NONBLOCK keeps the open from waiting on a pipe that has no writer. The type is checked on
    // the open descriptor, so it holds for the very file that is read.
    if (fd < 0) return false;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // A read error ends the loop as the end of the file does: the bytes before it are kept and
        // the result is true.
        if (n <= 0) break;
        bytes->append(buffer, static_cast<std::size_t>(n));
        if (bytes->size() >= kMaxReportBytes) {
            bytes->resize(kMaxReportBytes);
            break;
        }
    }
    close(fd);
    return true;
}
