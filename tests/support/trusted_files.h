#pragma once
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/loader/posix_acl.h"
#include "tests/support/temp_folders.h"

// What the rule of trusted files (platform/loader/trusted_library.h) needs from a test: account
// files that make this process's group shared with another user or its own alone, a child with
// accounts and a name service of the test's own, ACLs, and whether the build's own programs
// serve a test that runs them as another identity.
namespace mivtest {

// Account files for pf::loader::SetAccountFilesForTest while the object lives; the real ones
// come back when it goes. The rule asks the name service as well, which reads the machine's
// own (unless in RunWithAccounts).
class AccountFiles {
public:
    // Files with the given lines (an empty /etc/gshadow unless given).
    AccountFiles(const std::string& passwdLines, const std::string& groupLines, const std::string& gshadowLines = "");
    ~AccountFiles();
    AccountFiles(const AccountFiles&) = delete;
    AccountFiles& operator=(const AccountFiles&) = delete;

    // This user's name as the name service gives it.
    static std::string Me();
    // This user with this process's group as primary group, and that group as the user's private
    // group (named as the user): with shared, another user ("other") is a member of it as well.
    static std::string Passwd();
    static std::string Group(bool shared);

    // The file given for "passwd", "group" or "gshadow", as a refusal names it.
    std::string Path(const char* file) const { return m_folders.Path(file); }

private:
    TempFolders m_folders;
};

// This process's group, shared with another member (or the process's own alone).
class GroupAccounts : public AccountFiles {
public:
    explicit GroupAccounts(bool shared) : AccountFiles(Passwd(), Group(shared)) {}
};

// The lines of the three account files.
struct AccountTexts {
    std::string passwd;
    std::string group;
    std::string gshadow;
};

// Runs body in a child process whose account files and name service are the test's own, so
// that no account of the machine, nor one added or removed while it runs, has a say: the child
// has a mount namespace and a root folder of its own (a tmpfs), whose /etc holds only the given
// passwd, group and gshadow, an nsswitch.conf that asks those files alone (which the child's C
// library asks too) and the machine's ld.so.cache. /usr, /proc and /dev are the machine's, /lib
// and its kin the machine's links (or folders), /tmp an empty folder as the machine's (1777),
// /bin a folder of the child's own with a copy of the system's sh (so that a script's
// "#!/bin/sh" passes the rule), and each of the folders (the test's; they must exist) is bound
// at its own path. Root's child keeps root's rights; an ordinary user's child is in a user
// namespace of its own in which the user keeps their uid and gid and has no capability, and
// files of the machine's other users and of root (such as those under /usr) look as nobody's
// there, as do the ids of an ACL but the user's own. The body must not use gtest: it returns
// its findings as text, which said gets. False (and why) when the child could not be made so.
bool RunWithAccounts(const AccountTexts& accounts, const std::vector<std::string>& folders,
                     const std::function<std::string()>& body, std::string* said, std::string* why);

// Whether RunWithAccounts works here (root, or a kernel that lets an ordinary user have a user
// namespace of their own); otherwise why, for GTEST_SKIP.
bool CanRunWithAccounts(std::string* why);

// Gives the file or folder a POSIX ACL of the entries (in the kernel's order: owner, named users,
// owning group, named groups, mask, other): its access ACL, or with defaults its default ACL,
// which the files and folders made in it then get. False when the kernel refuses it.
bool SetAcl(const std::string& path, const std::vector<pf::loader::AclEntry>& entries, bool defaults = false);

// Adds the group's write right to a file or folder (its group is this process's).
bool AllowGroupWrite(const std::string& path);

// Whether the build's programs and libraries (MIV_BINARY_DIR/bin) serve a test that runs them as
// uid/gid: Reachable when that identity can reach and run them, Trusted when it also loads them
// by the rule. A clone of another user is not trusted, one in a home that only its owner may
// enter not reachable; then why (for GTEST_SKIP).
bool BuildTreeReachable(uid_t uid, gid_t gid, std::string* why);
bool BuildTreeTrusted(uid_t uid, gid_t gid, std::string* why);

}  // namespace mivtest
