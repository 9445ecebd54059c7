#include "tests/support/other_user.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "tests/support/program_run.h"
#include "tests/support/wait_for.h"

namespace mivtest {

bool CanRunAsOtherUser(std::string* why) {
    if (::geteuid() == 0) return true;
    if (why) *why = "needs root to act as a second local user";
    return false;
}

int RunAsOtherUser(const std::function<int()>& body, uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(gid, gid, gid) != 0 ||
            ::setresuid(uid, uid, uid) != 0)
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

namespace {

// Runs an account tool with its arguments (no shell); its exit status, its output in *output.
int RunTool(const std::vector<std::string>& argv, std::string* output) {
    const ProgramOutcome o = RunProgram(argv, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C"});
    *output = o.err + o.out;
    return o.status;
}

// The account files are locked while another tool of the machine changes them: the change is
// tried again until the lock is free.
bool RunToolWhenFree(const std::vector<std::string>& argv, std::string* error) {
    std::string output;
    int status = -1;
    mivtest::WaitFor([&] {
        status = RunTool(argv, &output);
        return status == 0 || output.find("lock") == std::string::npos;
    });
    if (status != 0) *error = argv[0] + " failed (" + std::to_string(status) + "): " + output;
    return status == 0;
}

}  // namespace

TemporaryUser::TemporaryUser(const std::string& role, const std::vector<std::string>& groups,
                             const std::string& primary)
    : m_name("mivt-" + role + "-" + std::to_string(::getpid())) {
    if (::geteuid() != 0) {
        m_error = "needs root to make an account";
        return;
    }
    std::vector<std::string> argv = {"/usr/sbin/useradd", "--no-create-home", "--no-user-group",
                                     "--shell",           "/usr/sbin/nologin", "--gid",
                                     primary.empty() ? "nogroup" : primary};
    if (!groups.empty()) {
        std::string list;
        for (const std::string& g : groups) list += (list.empty() ? "" : ",") + g;
        argv.insert(argv.end(), {"--groups", list});
    }
    argv.push_back(m_name);
    if (!RunToolWhenFree(argv, &m_error)) return;
    m_made = true;
    const passwd* entry = ::getpwnam(m_name.c_str());
    if (!entry) {
        m_error = "useradd made no entry for " + m_name;
        return;
    }
    m_uid = entry->pw_uid;
    m_gid = entry->pw_gid;
}

TemporaryUser::~TemporaryUser() {
    if (!m_made) return;
    std::string error;
    RunToolWhenFree({"/usr/sbin/userdel", m_name}, &error);
}

}  // namespace mivtest
