#include "tests/support/other_user.h"

#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

extern char** environ;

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

namespace {

// Runs an administration program with a fixed argument list and waits: true when it ended with 0.
bool RunTool(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

LocalAccount::LocalAccount()
    : m_name("mivtu" + std::to_string(::getpid())), m_group("mivtg" + std::to_string(::getpid())) {
    if (!CanRunAsOtherUser(&m_problem)) return;
    m_madeGroup = RunTool({"/usr/sbin/groupadd", m_group});
    if (!m_madeGroup) {
        m_problem = "groupadd " + m_group + " failed";
        return;
    }
    m_madeUser = RunTool({"/usr/sbin/useradd", "--no-create-home", "--home-dir", "/nonexistent", "--shell",
                          "/usr/sbin/nologin", "--gid", m_group, "--no-user-group", m_name});
    if (!m_madeUser) {
        m_problem = "useradd " + m_name + " failed";
        return;
    }
    char buffer[4096];
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwnam_r(m_name.c_str(), &entry, buffer, sizeof buffer, &found) != 0 || !found) {
        m_problem = "the account " + m_name + " is not known after useradd";
        return;
    }
    m_uid = found->pw_uid;
    m_gid = found->pw_gid;
}

LocalAccount::~LocalAccount() {
    if (m_madeUser) RunTool({"/usr/sbin/userdel", m_name});
    if (m_madeGroup) RunTool({"/usr/sbin/groupdel", m_group});
}

bool MakeSharedFolder(const std::string& testFolder, const std::string& path) {
    if (::chmod(testFolder.c_str(), 0755) != 0) return false;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    return ::chmod(path.c_str(), 01777) == 0;
}

}  // namespace mivtest
