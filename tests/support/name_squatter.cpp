/*
 * Holds abstract socket names from a forked child that has become another user, and computes names
 * that can be worked out in advance. The child binds what it can, reports the number through one
 * pipe and then waits on a second one until the destructor closes it. The functions after the
 * class only build strings, from the effective uid and a hash of a folder path, and leave out the
 * leading zero byte, as the constructor expects.
 */
#include "tests/support/name_squatter.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "platform/ipc/shared_objects.h"
#include "platform/messages/window_messages.h"
#include "platform/named/named_objects.h"
#include "tests/support/other_user.h"

namespace mivtest {

AbstractNameSquatter::AbstractNameSquatter(const std::vector<std::string>& names, int type, Queue queue) {
    // The addresses are made before the fork: the child only makes system calls.
    std::vector<sockaddr_un> addresses;
    std::vector<socklen_t> lengths;
    for (const std::string& name : names) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // The first byte of sun_path stays zero, which marks the name as abstract; a name too long
        // for the rest is cut to fit.
        const std::size_t n = name.size() < sizeof a.sun_path - 1 ? name.size() : sizeof a.sun_path - 1;
        std::memcpy(a.sun_path + 1, name.data(), n);
        addresses.push_back(a);
        // Every byte within the length belongs to an abstract name, so the length must end with
        // the text: "abc" counts 1 + 3 bytes after the family. Passing the size of the whole
        // structure would bind a different name, padded with zeroes.
        lengths.push_back(static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n));
    }
    int report[2], release[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return;
    if (::pipe2(release, O_CLOEXEC) != 0) {
        ::close(report[0]);
        ::close(report[1]);
        return;
    }
    m_pid = ::fork();
    if (m_pid == 0) {
        ::close(report[0]);
        ::close(release[1]);
        // The order matters: once the uid is given up, the process may no longer change its
        // groups.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kOtherGid, kOtherGid, kOtherGid) != 0 ||
            ::setresuid(kOtherUid, kOtherUid, kOtherUid) != 0)
            ::_exit(90);
        int held = 0;
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
            // A name that cannot be bound, for instance because it is taken, is passed over and
            // not counted, so Held() can be less than the number of names.
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addresses[i]), lengths[i]) != 0 ||
                ::listen(fd, queue == Queue::Full ? 0 : 16) != 0)
                continue;
            if (queue == Queue::Full) {
                // The one connection that a queue of none takes before it counts as full.
                const int filler = ::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                const int probe = ::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                // The filler must get in and the probe must then fail with EAGAIN, which shows
                // that the queue is full; otherwise the name does not count as held.
                if (filler < 0 || ::connect(filler, reinterpret_cast<sockaddr*>(&addresses[i]), lengths[i]) != 0 ||
                    probe < 0 || ::connect(probe, reinterpret_cast<sockaddr*>(&addresses[i]), lengths[i]) == 0 ||
                    errno != EAGAIN)
                    continue;
                ::close(probe);
            }
            ++held;
        }
        (void)!::write(report[1], &held, sizeof held);
        char byte;
        // Nothing is ever written to this pipe: the read returns 0 when the parent closes its end
        // or dies, so the child does not outlive the test process.
        while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {
        }
        ::_exit(0);
    }
    ::close(report[1]);
    ::close(release[0]);
    m_release = release[1];
    if (m_pid < 0) {
        ::close(report[0]);
        return;
    }
    int held = -1;
    ssize_t n;
    do {
        // Waits until the child has tried all names, so they are held by the time the constructor
        // returns. If the child leaves early, as with status 90, its end of the pipe closes, the
        // read gives 0 and Held() is -1.
        n = ::read(report[0], &held, sizeof held);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    m_held = n == static_cast<ssize_t>(sizeof held) ? held : -1;
}

AbstractNameSquatter::~AbstractNameSquatter() {
    // Closed before the wait, since this is what lets the child go; the other way round waitpid
    // would never return.
    if (m_release >= 0) ::close(m_release);
    if (m_pid > 0) {
        while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

unsigned long long Fnv1a64(const std::string& text, unsigned long long basis) {
    unsigned long long hash = basis;
    // Taken as unsigned char so that bytes above 127 are not sign-extended into the upper bits;
    // the product wraps at 64 bits, and an empty text gives the basis itself.
    for (const unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
    return hash;
}

const std::vector<std::string>& ServicePresenceNames() {
    static const std::vector<std::string> names = {
        "Global\\VekZurd",        "Global\\VEK Real-Time Diag", "Global\\_VEK_OnlineMutex",
        "Global\\_VEK_AppMutex",  "Global\\_VEKT_AppMutex",     "Global\\_Pym_AppMutex",
    };
    return names;
}

std::vector<std::string> GuessablePresenceNames() {
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "vek-zur/%u/%016llx/", static_cast<unsigned>(::geteuid()),
                  Fnv1a64(pf::ipc::ObjectFolder(), 1469598103934665603ull));
    std::vector<std::string> names;
    for (const std::string& name : ServicePresenceNames()) names.push_back(prefix + pf::ipc::ObjectFileName(name));
    return names;
}

std::vector<std::string> GuessableFolderLockNames(const std::string& base, const std::vector<std::string>& tempBases) {
    const std::string uid = std::to_string(::geteuid());
    std::vector<std::string> names;
    for (const std::string& tempBase : tempBases) {
        char hash[17];
        // With base "/tmp", temporary base "oxa-named" and uid 1000, the text hashed is
        // "/tmp/oxa-named-1000" and the name is "mivory-folder/1000/" with 16 hex digits,
        // zero-padded.
        std::snprintf(hash, sizeof hash, "%016llx", Fnv1a64(base + "/" + tempBase + "-" + uid, 1469598103934665603ull));
        names.push_back("mivory-folder/" + uid + "/" + hash);
    }
    return names;
}

std::vector<std::string> GuessableWindowNames(const std::string& className) {
    char scope[17];
    std::snprintf(scope, sizeof scope, "%016llx", Fnv1a64(pf::NamedObjectsDirectory(), 0xcbf29ce484222325ull));
    std::vector<std::string> names;
    // One name for each number a window of the class can have, so that holding them all leaves
    // none free.
    for (int n = 0; n < pf::win::kMaxWindowsPerClass; ++n)
        names.push_back("mivwin/" + std::to_string(::geteuid()) + "/" + scope + "/" + className + "/" + std::to_string(n));
    return names;
}

}  // namespace mivtest
