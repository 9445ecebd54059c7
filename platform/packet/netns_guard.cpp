#include "platform/packet/netns_guard.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

namespace pf {
namespace {
// The kernel gives the initial network namespace this fixed inode number.
constexpr ino_t kInitialNetNamespaceInode = 0xEFFFFFF9u;
}  // namespace

bool InInitialNetNamespace() {
    struct stat mine {};
    if (stat("/proc/thread-self/ns/net", &mine) != 0) return true;
    if (mine.st_ino == kInitialNetNamespaceInode) return true;
    // In a container the machine's own namespace is that of its first process, when we may
    // look at it.
    struct stat first {};
    if (stat("/proc/1/ns/net", &first) == 0 && first.st_ino == mine.st_ino &&
        first.st_dev == mine.st_dev)
        return true;
    return false;
}

bool RawPortsRefusedHere() {
    const char* armed = std::getenv(kNetnsGuardVariable);
    if (!armed || std::strcmp(armed, "1") != 0) return false;
    return InInitialNetNamespace();
}

}  // namespace pf
