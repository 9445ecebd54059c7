#pragma once
#include <sys/types.h>

#include <string>

#include "tests/support/temp_folders.h"

// What the rule of trusted files (platform/loader/trusted_library.h) needs from a test: account
// files that make this process's group shared with another user or its own alone, and whether
// the build's own programs serve a test that runs them as another identity.
namespace mivtest {

// Account files for pf::loader::SetAccountFilesForTest while the object lives; the real ones
// come back when it goes. The rule asks the name service as well, which reads the real ones.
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

private:
    TempFolders m_folders;
};

// This process's group, shared with another member (or the process's own alone).
class GroupAccounts : public AccountFiles {
public:
    explicit GroupAccounts(bool shared) : AccountFiles(Passwd(), Group(shared)) {}
};

// Adds the group's write right to a file or folder (its group is this process's).
bool AllowGroupWrite(const std::string& path);

// Whether the build's programs and libraries (MIV_BINARY_DIR/bin) serve a test that runs them as
// uid/gid: Reachable when that identity can reach and run them, Trusted when it also loads them
// by the rule. A clone of another user is not trusted, one in a home that only its owner may
// enter not reachable; then why (for GTEST_SKIP).
bool BuildTreeReachable(uid_t uid, gid_t gid, std::string* why);
bool BuildTreeTrusted(uid_t uid, gid_t gid, std::string* why);

}  // namespace mivtest
