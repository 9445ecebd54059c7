#pragma once
#include <sys/types.h>

#include <functional>
#include <string>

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
int RunAsOtherUser(const std::function<int()>& body, uid_t uid = kOtherUid, gid_t gid = kOtherGid);

// A real account that the system knows (useradd), with a group of its own as its primary group
// (groupadd) that is not named after it: a group that a test can share with another identity.
// The names carry the process id ("mivtu<pid>", "mivtg<pid>"); both are removed when the object
// goes, also when the test failed.
class LocalAccount {
public:
    LocalAccount();
    ~LocalAccount();
    LocalAccount(const LocalAccount&) = delete;
    LocalAccount& operator=(const LocalAccount&) = delete;

    // Empty when the account exists, else why not (for GTEST_SKIP or a failure).
    const std::string& Problem() const { return m_problem; }
    const std::string& Name() const { return m_name; }
    const std::string& GroupName() const { return m_group; }
    uid_t Uid() const { return m_uid; }
    gid_t Gid() const { return m_gid; }

private:
    std::string m_name;
    std::string m_group;
    std::string m_problem;
    bool m_madeGroup = false;
    bool m_madeUser = false;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
};

// Makes a folder that every user may create entries in, as /tmp is (mode 1777), below a folder
// of the test; the folders above it must let others pass (the test's folder is opened to 0755).
bool MakeSharedFolder(const std::string& testFolder, const std::string& path);

}  // namespace mivtest
