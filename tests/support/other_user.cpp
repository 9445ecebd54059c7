/*
 * Runs functions as another user in a forked child, and makes real accounts with the system's
 * account tools. LocalAccount ties an account to an object: the constructor first clears leftovers
 * of dead test processes, then runs useradd, and sets m_made last, which is what lets the
 * destructor remove the account. The tools run through ChangeAccounts, which repeats them while
 * the account files are locked.
 */
#include "tests/support/other_user.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "tests/support/netns.h"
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
        // The user id goes last, because without root the two calls before it would be refused.
        // Setting the real, effective and saved ids together leaves the child no way back to root.
        if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(gid, gid, gid) != 0 ||
            ::setresuid(uid, uid, uid) != 0)
            ::_exit(90);
        ::_exit(body());
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // Only the low eight bits of the body's result arrive, so 256 reads as 0; a body that returns
    // 90 looks like a failed change of user.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

constexpr char kAccountPrefix[] = "mivtu";

// Runs useradd or userdel; while another program holds the account files locked, it tries again.
bool ChangeAccounts(const std::vector<std::string>& argv, std::string* output) {
    int rc = -1;
    const bool done = WaitFor([&] {
        rc = RunHere(argv, output);
        // True ends the retries: on success, or on a failure whose text does not mention a lock,
        // which trying again would not cure. output is read here and must not be null.
        return rc == 0 || output->find("lock") == std::string::npos;
    });
    return done && rc == 0;
}

void RemoveAccount(const std::string& name) {
    std::string output;
    ChangeAccounts({"userdel", name}, &output);
    // userdel keeps a group that is not only the user's own; this one is.
    if (::getgrnam(name.c_str())) ChangeAccounts({"groupdel", name}, &output);
}

// The accounts of test processes that are gone.
void RemoveStaleAccounts() {
    // Collected first, since RemoveAccount changes the user database that getpwent is walking
    // through.
    std::vector<std::string> stale;
    ::setpwent();
    while (const passwd* entry = ::getpwent()) {
        const std::string name = entry->pw_name;
        if (name.rfind(kAccountPrefix, 0) != 0) continue;
        // "mivtu4711-tag" gives 4711: reading starts after the five letters of the prefix and
        // stops at the dash.
        const long pid = std::strtol(name.c_str() + sizeof kAccountPrefix - 1, nullptr, 10);
        if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) stale.push_back(name);
    }
    ::endpwent();
    for (const std::string& name : stale) RemoveAccount(name);
}

}  // namespace

LocalAccount::LocalAccount(const std::string& tag, const AccountOptions& options)
    : m_name(kAccountPrefix + std::to_string(::getpid()) + "-" + tag) {
    if (::geteuid() != 0) {
        m_error = "needs root to make an account";
        return;
    }
    RemoveStaleAccounts();
    std::vector<std::string> argv{"useradd", "--no-create-home", "--home-dir", "/nonexistent", "--shell", options.shell};
    if (options.primaryGroup.empty())
        argv.push_back("--user-group");
    else
        argv.insert(argv.end(), {"--no-user-group", "--gid", options.primaryGroup});
    if (!options.groups.empty()) {
        std::string list;
        // The groups "a" and "b" become "a,b", the single argument that --groups takes.
        for (const std::string& g : options.groups) list += (list.empty() ? "" : ",") + g;
        argv.insert(argv.end(), {"--groups", list});
    }
    if (options.system) argv.push_back("--system");
    argv.push_back(m_name);
    if (!ChangeAccounts(argv, &m_error)) {
        m_error = "useradd " + m_name + ": " + m_error;
        return;
    }
    // The entry lies in storage that the next lookup may overwrite, so both ids are copied out at
    // once.
    const passwd* entry = ::getpwnam(m_name.c_str());
    if (!entry) {
        m_error = "the account " + m_name + " was made but is not found";
        // Removed here, because m_made is still false and the destructor would leave the account.
        RemoveAccount(m_name);
        return;
    }
    m_uid = entry->pw_uid;
    m_gid = entry->pw_gid;
    // The tool's output was collected in m_error and may hold a warning even on success.
    m_error.clear();
    m_made = true;
}

LocalAccount::~LocalAccount() {
    if (m_made) RemoveAccount(m_name);
}

bool MakeSharedFolder(const std::string& testFolder, const std::string& path) {
    if (::chmod(testFolder.c_str(), 0755) != 0) return false;
    // The folder starts closed and is opened by chmod, which unlike mkdir ignores the umask, so
    // the mode is exactly 1777. A folder that already exists is reused.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    return ::chmod(path.c_str(), 01777) == 0;
}

}  // namespace mivtest
