#pragma once
#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

// A second, unprivileged local user for tests of what such a user can do to the system: the
// body runs in a child process that became that user (no supplementary groups).
namespace mivtest {

inline constexpr uid_t kOtherUid = 65534;  // nobody
inline constexpr gid_t kOtherGid = 65534;  // nogroup

// True when this process may run code as another user (it runs as root); otherwise the
// reason, for GTEST_SKIP.
bool CanRunAsOtherUser(std::string* why = nullptr);

// Runs body in a child process as uid/gid and waits for it: the body's result as exit code,
// 90 when the child could not become that user, -1 when it died. The child must not use gtest.
// groups are the child's supplementary groups (none by default), as a session's are.
int RunAsOtherUser(const std::function<int()>& body, uid_t uid = kOtherUid, gid_t gid = kOtherGid,
                   const std::vector<gid_t>& groups = {});

// A local account made for a test (useradd, no home folder) and removed again, with the group
// made for it, when the object goes, also when the test fails. Its name holds the test
// process's pid and the tag, so that tests run at the same time do not meet; the accounts of
// test processes that died are removed when the next one is made. Needs root.
struct AccountOptions {
    bool system = false;                      // a uid below UID_MIN
    std::string shell = "/usr/sbin/nologin";
    std::string primaryGroup;                 // empty: a group of its own, named after it
    std::vector<std::string> groups;          // its supplementary groups in the user database

    AccountOptions& System() { return system = true, *this; }
    AccountOptions& Shell(std::string s) { return shell = std::move(s), *this; }
    AccountOptions& PrimaryGroup(std::string g) { return primaryGroup = std::move(g), *this; }
    AccountOptions& Groups(std::vector<std::string> g) { return groups = std::move(g), *this; }
};

class LocalAccount {
public:
    explicit LocalAccount(const std::string& tag, const AccountOptions& options = {});
    ~LocalAccount();
    LocalAccount(const LocalAccount&) = delete;
    LocalAccount& operator=(const LocalAccount&) = delete;

    bool Ok() const { return m_made; }
    const std::string& Error() const { return m_error; }
    const std::string& Name() const { return m_name; }
    uid_t Uid() const { return m_uid; }
    gid_t Gid() const { return m_gid; }

private:
    std::string m_name;
    std::string m_error;
    bool m_made = false;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
};

// Makes a folder that every user may create entries in, as /tmp is (mode 1777), below a folder
// of the test; the folders above it must let others pass (the test's folder is opened to 0755).
bool MakeSharedFolder(const std::string& testFolder, const std::string& path);

}  // namespace mivtest
