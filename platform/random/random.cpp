/*
 * Fills buffers with kernel random bytes by calling getrandom in a loop, and hands the part still
 * unfilled to /dev/urandom when the kernel answers ENOSYS. Both loops move the pointer and shorten
 * the length by what arrived, so a short read costs only another turn. Errors other than an
 * interruption or that ENOSYS end in Fatal, so a normal return means a full buffer.
 */
#include "platform/random/random.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pf {
namespace {

[[noreturn]] void Fatal(const char* what, int error) {
    std::fprintf(stderr, "random: %s: %s; no random bytes can be produced, stopping\n", what,
                 std::strerror(error));
    std::abort();
}

// For kernels without getrandom: the same generator through its device file.
void FillFromDevice(unsigned char* out, std::size_t length) {
    int fd;
    do {
        fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) Fatal("cannot open /dev/urandom", errno);
    while (length > 0) {
        const ssize_t n = read(fd, out, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            // close may overwrite errno, so the error of the read is kept first for the message.
            const int error = errno;
            close(fd);
            Fatal("cannot read /dev/urandom", error);
        }
        // End of file sets no errno, and going on would loop for ever because length stops
        // shrinking.
        if (n == 0) {
            close(fd);
            Fatal("/dev/urandom ended", EIO);
        }
        out += n;
        length -= static_cast<std::size_t>(n);
    }
    close(fd);
}

}  // namespace

void RandomBytes(void* buffer, std::size_t length) {
    auto* out = static_cast<unsigned char*>(buffer);
    while (length > 0) {
        // Requests above 256 bytes may come back short when a signal arrives; continue them.
        const ssize_t n = getrandom(out, length, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == ENOSYS) {
                FillFromDevice(out, length);
                return;
            }
            Fatal("getrandom failed", errno);
        }
        if (n == 0) Fatal("getrandom returned nothing", EIO);
        out += n;
        length -= static_cast<std::size_t>(n);
    }
}

std::uint32_t Random32() {
    std::uint32_t value;
    RandomBytes(&value, sizeof value);
    return value;
}

}  // namespace pf
