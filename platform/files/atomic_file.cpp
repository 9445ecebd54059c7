/*
 * Replaces a file by writing a hidden, randomly named temporary in the same folder, flushing it
 * and renaming it over the target. The folder is held as a descriptor, so creating, renaming and
 * cleaning up act on one directory even if its path changes meanwhile. The version that takes a
 * path only opens the folder and puts its name before the reason. On failure errno is the first
 * error, saved before clean-up can change it.
 */
#include "platform/files/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/random/random.h"

namespace pf {
namespace {

bool PlainName(const char* name) {
    return name && *name && std::strchr(name, '/') == nullptr && std::strcmp(name, ".") != 0 &&
           std::strcmp(name, "..") != 0;
}

std::string Reason(const char* name, const char* what, int err) {
    return std::string(name ? name : "") + ": " + what + ": " + std::strerror(err);
}

bool WriteAll(int fd, const void* data, std::size_t length) {
    const auto* bytes = static_cast<const char*>(data);
    // write may take fewer bytes than asked: when 4 of 10 are taken, the loop goes on at offset 4
    // with 6 left.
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

bool ReplaceFileAt(int folderFd, const char* name, const void* data, std::size_t length, mode_t mode,
                   std::string* error) {
    if (!PlainName(name)) {
        if (error) *error = std::string(name ? name : "") + ": not a plain file name";
        errno = EINVAL;
        return false;
    }
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        std::uint64_t tag = 0;
        RandomBytes(&tag, sizeof tag);
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, ".%016llx", static_cast<unsigned long long>(tag));
        temporary = std::string(".") + name + suffix;
        fd = ::openat(folderFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        // Only a name that is already taken is worth another tag; with other errors a new name
        // would not help.
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        const int err = errno;
        if (error) *error = Reason(name, "cannot create", err);
        errno = err;
        return false;
    }
    int err = 0;
    const char* what = nullptr;
    // openat lowers the mode by the umask (0666 under 022 becomes 0644), so the exact bits are set
    // here.
    if (::fchmod(fd, mode) != 0) {
        err = errno;
        what = "cannot set its mode";
    } else if (length > 0 && !WriteAll(fd, data, length)) {
        err = errno;
        // The bytes are flushed before the rename, so that after a crash the name does not stand
        // for content that never reached the disk.
        what = "cannot write";
    } else if (::fsync(fd) != 0) {
        err = errno;
        what = "cannot write";
    }
    // close can still report a failed write; an earlier failure keeps its own reason.
    if (::close(fd) != 0 && !what) {
        err = errno;
        what = "cannot write";
    }
    if (!what && ::renameat(folderFd, temporary.c_str(), folderFd, name) != 0) {
        err = errno;
        what = "cannot replace";
    }
    if (what) {
        ::unlinkat(folderFd, temporary.c_str(), 0);
        if (error) *error = Reason(name, what, err);
        errno = err;
        return false;
    }
    return true;
}

bool ReplaceFileIn(const std::string& folder, const char* name, const void* data, std::size_t length, mode_t mode,
                   std::string* error) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (error) *error = folder + ": cannot open the folder: " + std::strerror(err);
        errno = err;
        return false;
    }
    std::string reason;
    const bool ok = ReplaceFileAt(fd, name, data, length, mode, &reason);
    const int err = errno;
    ::close(fd);
    if (!ok && error) *error = folder + "/" + reason;
    errno = err;
    return ok;
}

}  // namespace pf
