/*
 * Keeps the user's files in one folder and opens them by name relative to the folder's descriptor,
 * not by full path. The operations open the folder afresh through OpenFolder, which finds, creates
 * and checks it; OpenFile then checks the file in the same way before a byte is read or written.
 * No descriptor outlives a call, and the environment is read again each time. ReplacePrivateFile
 * leaves the writing to ReplaceFileAt.
 */
#include "platform/files/private_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/files/atomic_file.h"
#include "platform/files/scoped_fd.h"
#include "platform/files/user_folder.h"

namespace pf {
namespace {

// lstat looks at the link itself, so a link to a directory of the user's does not count; an unset
// variable arrives as null and gives false.
bool OwnDirectory(const char* path) {
    struct stat st {};
    return path && *path && ::lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// The first rule that fits wins, and create matters only for the last one. The explicit path is
// returned as it stands; its owner and type are tested when OpenFolder opens it.
std::string FolderPath(bool create) {
    if (const char* explicitPath = std::getenv("MIV_PRIVATE_DIR"); explicitPath && *explicitPath)
        return explicitPath;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); OwnDirectory(runtime))
        return std::string(runtime) + "/mivory";
    // The report and other files the user keeps after the program: never tidied.
    return UserTemporaryFolder("mivory", create);
}

// The folder, opened; -1 when it cannot be used.
int OpenFolder(std::string* path, std::string* error) {
    const std::string folder = FolderPath(true);
    // The path is handed out before the checks, so a caller has it even when the result is -1.
    if (path) *path = folder;
    // A folder that exists already is fine here and is judged below. mkdir makes the last part of
    // the path only, so the parent has to exist.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        if (error) *error = folder + ": cannot create: " + std::strerror(errno);
        return -1;
    }
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (error) *error = folder + ": not a directory of its own (" + std::strerror(errno) + ")";
        return -1;
    }
    struct stat st {};
    // The checks look at the open descriptor, not the path, so they hold for the very directory
    // that is used afterwards.
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        if (error) *error = folder + ": not the user's own folder";
        ::close(fd);
        return -1;
    }
    // The mask picks the bits of group and others: 0755 gives 055 and is narrowed to 0700, while
    // 0700 gives 0 and is left alone.
    if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
        if (error) *error = folder + ": others may enter it, and it cannot be closed to them";
        ::close(fd);
        return -1;
    }
    return fd;
}

bool PlainName(const char* name) {
    return name && *name && std::strchr(name, '/') == nullptr && std::strcmp(name, ".") != 0 &&
           std::strcmp(name, "..") != 0;
}

// A file of the folder, opened with the flags; -1 when it is refused.
int OpenFile(const char* name, int flags) {
    if (!PlainName(name)) return -1;
    // The folder's descriptor closes when this function returns; the file's stays valid without it
    // and belongs to the caller.
    Fd folder(OpenFolder(nullptr, nullptr));
    if (folder.fd < 0) return -1;
    const int fd = ::openat(folder.fd, name, flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return -1;
    struct stat st {};
    // A file of the wrong type or owner is refused, but one that is merely open to others is
    // narrowed to 0600 and used.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0)) {
        ::close(fd);
        return -1;
    }
    // Regular files never block; the flag only kept a planted FIFO from stalling the open.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool WriteAll(int fd, const void* data, std::size_t length) {
    const auto* bytes = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t n = ::write(fd, bytes, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool PrivateFolderPath(std::string* path, std::string* error) {
    const int fd = OpenFolder(path, error);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

std::string PrivateFolderLocation() { return FolderPath(false); }

std::string PrivateFilePath(const char* name) {
    std::string folder;
    // The name is tested first, so a bad one does not create the folder.
    if (!PlainName(name) || !PrivateFolderPath(&folder)) return {};
    return folder + "/" + name;
}

bool AppendPrivateFile(const char* name, const void* data, std::size_t length) {
    Fd file(OpenFile(name, O_WRONLY | O_APPEND | O_CREAT));
    return file.fd >= 0 && (length == 0 || WriteAll(file.fd, data, length));
}

PrivateLineResult AppendPrivateLineOnce(const char* name, const std::string& line, std::size_t maxSize) {
    // Each call opens the file itself and flock belongs to that opening, so threads of one process
    // exclude each other just as processes do. The lock ends when the descriptor closes, on every
    // return path.
    Fd file(OpenFile(name, O_RDWR | O_APPEND | O_CREAT));
    if (file.fd < 0) return PrivateLineResult::Failed;
    // Writers of other threads and processes wait for each other, so a line is never doubled.
    while (::flock(file.fd, LOCK_EX) != 0) {
        if (errno != EINTR) return PrivateLineResult::Failed;
    }
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return PrivateLineResult::Failed;
    const auto size = static_cast<std::size_t>(st.st_size);
    // At most the bound is read: a larger file was not written by us and takes no line.
    std::string content(size < maxSize ? size : maxSize, '\0');
    std::size_t at = 0;
    while (at < content.size()) {
        const ssize_t n = ::pread(file.fd, content.data() + at, content.size() - at, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes before the expected end means the file has shrunk since fstat, which counts
        // as a failure.
        if (n <= 0) return PrivateLineResult::Failed;
        at += static_cast<std::size_t>(n);
    }
    // Pieces are compared with their line ends: "a\nb\n" is tested as "a\n" from 0 and "b\n" from
    // 2. So "a\n" does not match a stored "a\r\n".
    for (std::size_t start = 0; start < content.size();) {
        const std::size_t end = content.find('\n', start);
        const std::size_t next = end == std::string::npos ? content.size() : end + 1;
        if (content.compare(start, next - start, line) == 0) return PrivateLineResult::Present;
        start = next;
    }
    // The bound itself may be reached: with maxSize 100 and 95 bytes in the file, a line of 5 fits
    // and one of 6 is Full.
    if (size + line.size() > maxSize) return PrivateLineResult::Full;
    // A file that lost its last line end gets one, so that the new line stands on its own.
    if (!content.empty() && content.back() != '\n') {
        // The two extra bytes are counted before anything is written, so a line that does not fit
        // leaves the file untouched.
        if (size + 2 + line.size() > maxSize) return PrivateLineResult::Full;
        if (!WriteAll(file.fd, "\r\n", 2)) return PrivateLineResult::Failed;
    }
    return line.empty() || WriteAll(file.fd, line.data(), line.size()) ? PrivateLineResult::Written
                                                                       : PrivateLineResult::Failed;
}

bool WritePrivateFile(const char* name, const void* data, std::size_t length) {
    Fd file(OpenFile(name, O_WRONLY | O_CREAT));
    // The file is emptied only after OpenFile has accepted it; O_TRUNC among the flags would empty
    // it before its owner and type were known.
    return file.fd >= 0 && ::ftruncate(file.fd, 0) == 0 && (length == 0 || WriteAll(file.fd, data, length));
}

bool ReadPrivateFile(const char* name, std::string* content) {
    Fd file(OpenFile(name, O_RDONLY));
    if (file.fd < 0) return false;
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    // The result is handed over only after the whole read, so a failure leaves the caller's string
    // as it was.
    if (content) *content = std::move(text);
    return true;
}

bool RemovePrivateFile(const char* name) {
    if (!PlainName(name)) return false;
    Fd folder(OpenFolder(nullptr, nullptr));
    if (folder.fd < 0) return false;
    return ::unlinkat(folder.fd, name, 0) == 0 || errno == ENOENT;
}

bool ReplacePrivateFile(const char* name, const void* data, std::size_t length, std::string* error) {
    Fd folder(OpenFolder(nullptr, error));
    return folder.fd >= 0 && ReplaceFileAt(folder.fd, name, data, length, 0600, error);
}

}  // namespace pf
