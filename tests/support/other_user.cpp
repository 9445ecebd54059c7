#include "tests/support/other_user.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace mivtest {

bool CanRunAsOtherUser(std::string* why) {
    if (::geteuid() == 0) return true;
    if (why) *why = "needs root to act as a second local user";
    return false;
}

int RunAsOtherUser(const std::function<int()>& body, uid_t uid, gid_t gid) {
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
            ::_exit(90);
        ::_exit(body());
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool MakeSharedFolder(const std::string& testFolder, const std::string& path) {
    if (::chmod(testFolder.c_str(), 0755) != 0) return false;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    return ::chmod(path.c_str(), 01777) == 0;
}

}  // namespace mivtest
